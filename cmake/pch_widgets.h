// Precompiled for the targets that build widgets.
#pragma once

#include "pch_core.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

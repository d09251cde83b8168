#pragma once

// What the recordings screens open until the full screens exist: the
// hotspot pairing dialog. It takes the arguments its full screen will take.

#include "models/tesla_clip_group.h"
#include "recordings/playback_sibling.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>

class QLabel;

// Pairs with the device over its hotspot; true when it paired. Until the
// dialog exists it opens the hotspot stand-in page and answers false.
QCoro::Task<bool> showHotspotPairDialog(QWidget *from, QString uid);

#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// The capture time of a recording as its summaries and lists write it:
// "2024-05-01  08:30:00" (two blanks), or "未知时间" (translated) without one.
QString clipGroupTimeText(const std::optional<QDateTime> &time);

#pragma once

#include <QDateTime>
#include <QString>

// How the log view and the log files write a local time.
namespace LogView {

// "2026-03-04 05:06:07", or "2026-03-04 05:06" without seconds: every field
// but the year two digits; the local time.
QString _fmtDateTime(const QDateTime &local, bool seconds = true);

// "2026-03-04_050607": the stamp of log file names and saved logs.
QString fileStamp(const QDateTime &local);

}  // namespace LogView

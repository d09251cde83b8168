#pragma once

#include "core/epoch_notifier.h"

#include <QString>
#include <QStringList>

// The most recent printed lines, for the log view and log uploads.
class LogBuffer final {
public:
    LogBuffer() = delete;

    static constexpr int kMaxLines = 2000;

    // Prefixes the text with the local time "[HH:MM:SS.mmm] " and keeps it.
    static void add(const QString &text);
    // A copy of the kept lines, oldest first.
    static QStringList snapshot();
    // The same, with how many lines were ever added when it was taken: a
    // view that appends new lines counts them by it (the revision is raised
    // after the lock, so another thread's line can be in a snapshot before
    // its raise).
    static QStringList snapshot(qint64 *added);
    // Raised by one for every added line.
    static EpochNotifier &revision();

    static void resetForTests();
};

// "[HH:MM:SS.mmm] " for the local time of `msSinceEpoch`: the prefix of every
// line in the in-memory log and in the log file.
QString logTimePrefix(qint64 msSinceEpoch);

#pragma once

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <optional>

// The log file: applog_<stamp>.txt under <documents>/ravo_logs, lines written
// in batches, a new file once about 4 MiB have been written.
class FileLogger final {
public:
    FileLogger() = delete;

    static constexpr qint64 kRotateAt = 4194304;
    static constexpr int kFlushLines = 40;
    static constexpr qint64 kFlushIntervalMs = 2000;
    static constexpr qint64 kRecentWindowMs = 2400 * 1000;

    // Opens the first file. The path of that file, or none when file logging
    // could not start (it then stays off for the whole process).
    static std::optional<QString> init();
    // Never fails; dropped while file logging is off.
    static void write(const QString &text);
    // The lines of the last 40 minutes from the log files, read on a worker;
    // none when there are none.
    static QCoro::Task<std::optional<QStringList>> recentLines();

    // Writes every buffered line now and waits for it: the exit paths and
    // fatal lines use it.
    static void flushNow();

    static bool enabled();
    // The file being written, empty when none.
    static QString currentPath();
    // The log folder, empty before init.
    static QString directory();

    static void resetForTests();
};

// Reads the given log files (oldest first) and returns the lines written at or
// after `cutoffMs` (ms since the epoch), keeping at most 6,291,456 UTF-16 code
// units plus one per line, the newest first kept. Pure apart from reading.
QStringList collectRecentLogLines(const QStringList &paths, qint64 cutoffMs);

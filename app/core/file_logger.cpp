#include "core/file_logger.h"

#include "core/app_clock.h"
#include "core/app_paths.h"
#include "core/local_time_text.h"
#include "core/log_buffer.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QSysInfo>
#include <QTime>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <atomic>
#include <memory>

namespace {

constexpr qint64 kRecentCap = 6291456;
constexpr qint64 kDayRollOverMs = 3600000;
constexpr qint64 kDayMs = 86400000;

// Two locks, always taken in this order: `g_io` for the open file and its
// counter (held while bytes go to disk), `g_state` for everything a printing
// thread touches (held only to copy or swap a few values). A thread that
// prints therefore never waits for the disk unless it is the one flushing.
QMutex g_io;
QMutex g_state;

// Guarded by g_state.
std::optional<QString> _dir;
std::optional<QString> _file;
QStringList _buf;
// Read without a lock by `write` to drop lines cheaply while off; changed
// under g_state.
std::atomic<bool> _enabled{false};

// Guarded by g_io.
std::unique_ptr<QFile> _sink;
qint64 _written = 0;
bool _rotating = false;

// Main thread only.
ClockTimer *g_timer = nullptr;

// A Qt warning raised while the file is written comes back through the print
// hook into `write`; it must not start a flush inside the running one.
thread_local bool t_inFlush = false;

const QRegularExpression &nameRe() {
    static const QRegularExpression re(QRegularExpression::anchoredPattern(
        QStringLiteral(R"(applog_(\d{4})-(\d{2})-(\d{2})_(\d{2})(\d{2})(\d{2})(?:_\d+)?\.txt)")));
    return re;
}


QString platformLine() {
#if defined(Q_OS_WIN)
    const QString os = QStringLiteral("windows");
#elif defined(Q_OS_LINUX)
    const QString os = QStringLiteral("linux");
#else
    const QString os = QSysInfo::kernelType();
#endif
    QString version = QSysInfo::prettyProductName();
    if (version.isEmpty()) version = QSysInfo::kernelVersion();
    return QStringLiteral("platform: ") + os + QLatin1Char(' ') + version;
}

struct OpenedFile {
    QString path;
    std::unique_ptr<QFile> file;
};

// Creates the next free applog_<stamp>[_n].txt in `dir` and writes its header.
std::optional<OpenedFile> _openNewFile(const QString &dir) {
    const QString stamp = LogView::fileStamp(AppClock::localNow());
    const QString base = dir + QStringLiteral("/applog_") + stamp;
    for (int n = 1;; ++n) {
        const QString path = n == 1 ? base + QStringLiteral(".txt") : base + QLatin1Char('_') + QString::number(n) + QStringLiteral(".txt");
        if (QFileInfo::exists(path)) continue;
        auto file = std::make_unique<QFile>(path);
        // NewOnly: another process that took the same name between the check
        // and the open moves us on to the next suffix instead of being
        // overwritten.
        if (!file->open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            if (QFileInfo::exists(path)) continue;
            return std::nullopt;
        }
        const QString header = QStringLiteral("==== ravo_app log start ") + stamp + QStringLiteral(" ====\n")
                               + platformLine() + QLatin1Char('\n') + QStringLiteral("path: ") + path
                               + QLatin1Char('\n') + QString(39, QLatin1Char('=')) + QLatin1Char('\n');
        const QByteArray bytes = header.toUtf8();
        if (file->write(bytes) != bytes.size() || !file->flush()) {
            file->close();
            return std::nullopt;
        }
        return OpenedFile{path, std::move(file)};
    }
}

// Caller holds g_io. Synchronous: old file flushed and closed, the next one
// opened with its header before this returns. Lines printed meanwhile by other
// threads wait in _buf and go to the new file after its header.
void _rotate() {
    _rotating = true;
    std::unique_ptr<QFile> old = std::move(_sink);
    old->flush();
    old->close();
    old.reset();

    QString dir;
    {
        QMutexLocker lock(&g_state);
        dir = _dir.value_or(QString());
    }
    std::optional<OpenedFile> next = _openNewFile(dir);
    if (next) {
        _sink = std::move(next->file);
        _written = 0;
        QMutexLocker lock(&g_state);
        _file = next->path;
    } else {
        // No retry: a folder that refused one file will likely refuse the next.
        QMutexLocker lock(&g_state);
        _enabled = false;
        _file.reset();
        _buf.clear();
    }
    _rotating = false;
}

void _flush() {
    if (t_inFlush || !_enabled.load()) return;
    QMutexLocker io(&g_io);
    t_inFlush = true;
    struct Reset {
        ~Reset() { t_inFlush = false; }
    } reset;
    if (!_enabled.load() || !_sink) return;

    QStringList batch;
    {
        QMutexLocker lock(&g_state);
        batch.swap(_buf);
    }
    if (batch.isEmpty()) return;
    qsizetype handed = 0;
    for (const QString &line : std::as_const(batch)) {
        const QByteArray bytes = line.toUtf8() + '\n';
        if (_sink->write(bytes) != bytes.size()) break;
        _written += line.size() + 1;
        ++handed;
    }
    if (handed < batch.size()) {
        // Whatever did not go out goes first next time, ahead of lines that
        // were printed while this flush ran.
        QMutexLocker lock(&g_state);
        _buf = batch.mid(handed) + _buf;
    }
    _sink->flush();

    if (_written >= FileLogger::kRotateAt && !_rotating) _rotate();
}

}  // namespace

std::optional<QString> FileLogger::init() {
    QMutexLocker io(&g_io);
    {
        QMutexLocker lock(&g_state);
        if (_enabled.load() && _file) return _file;
    }
    auto fail = []() -> std::optional<QString> {
        _sink.reset();
        QMutexLocker lock(&g_state);
        _enabled = false;
        _file.reset();
        return std::nullopt;
    };

    const QString documents = AppPaths::documentsDir();
    if (documents.isEmpty()) return fail();
    const QString dir = documents + QStringLiteral("/ravo_logs");
    if (!QDir().mkpath(dir)) return fail();
    {
        QMutexLocker lock(&g_state);
        _dir = dir;
    }
    std::optional<OpenedFile> opened = _openNewFile(dir);
    if (!opened) return fail();

    _sink = std::move(opened->file);
    _written = 0;
    {
        QMutexLocker lock(&g_state);
        _file = opened->path;
        _enabled = true;
    }
    if (!g_timer) {
        g_timer = new ClockTimer;
        QObject::connect(g_timer, &ClockTimer::timeout, [] { _flush(); });
    }
    g_timer->setSingleShot(false);
    g_timer->start(kFlushIntervalMs);
    return opened->path;
}

void FileLogger::write(const QString &text) {
    if (!_enabled.load()) return;
    const QString line = logTimePrefix(AppClock::nowMs()) + text;
    qsizetype pending;
    {
        QMutexLocker lock(&g_state);
        if (!_enabled.load()) return;
        _buf.append(line);
        pending = _buf.size();
    }
    if (pending >= kFlushLines) _flush();
}

void FileLogger::flushNow() { _flush(); }

QCoro::Task<std::optional<QStringList>> FileLogger::recentLines() {
    QString dir;
    {
        QMutexLocker lock(&g_state);
        if (!_enabled.load() || !_dir) co_return std::nullopt;
        dir = *_dir;
    }
    _flush();

    const qint64 cutoff = AppClock::nowMs() - kRecentWindowMs;
    QStringList paths;
    const QFileInfoList entries = QDir(dir).entryInfoList(QDir::Files, QDir::Unsorted);
    for (const QFileInfo &info : entries) {
        if (!nameRe().match(info.fileName()).hasMatch()) continue;
        if (info.lastModified().toMSecsSinceEpoch() < cutoff) continue;
        paths << dir + QLatin1Char('/') + info.fileName();
    }
    if (paths.isEmpty()) co_return std::nullopt;
    // Plain code-unit order: the stamp sorts by time, "x.txt" before "x_2.txt".
    std::sort(paths.begin(), paths.end());

    QStringList lines;
    try {
        lines = co_await QtConcurrent::run(collectRecentLogLines, paths, cutoff);
    } catch (...) {
        co_return std::nullopt;
    }
    if (lines.isEmpty()) co_return std::nullopt;
    co_return lines;
}

bool FileLogger::enabled() { return _enabled.load(); }

QString FileLogger::currentPath() {
    QMutexLocker lock(&g_state);
    return _file.value_or(QString());
}

QString FileLogger::directory() {
    QMutexLocker lock(&g_state);
    return _dir.value_or(QString());
}

void FileLogger::resetForTests() {
    delete g_timer;
    g_timer = nullptr;
    QMutexLocker io(&g_io);
    if (_sink) _sink->close();
    _sink.reset();
    _written = 0;
    _rotating = false;
    QMutexLocker lock(&g_state);
    _enabled = false;
    _dir.reset();
    _file.reset();
    _buf.clear();
}

namespace {
// "[HH:MM:SS.mmm]" at the start of `line`, ASCII digits only.
bool parseTimePrefix(QStringView line, QTime *out) {
    if (line.size() < 14) return false;
    auto digit = [&](int i) { return line[i] >= u'0' && line[i] <= u'9'; };
    auto num = [&](int i, int len) {
        int v = 0;
        for (int k = 0; k < len; ++k) v = v * 10 + (line[i + k].unicode() - u'0');
        return v;
    };
    if (line[0] != u'[' || line[3] != u':' || line[6] != u':' || line[9] != u'.' || line[13] != u']') return false;
    for (int i : {1, 2, 4, 5, 7, 8, 10, 11, 12}) {
        if (!digit(i)) return false;
    }
    // 25:61:99 is no time of day; such a line counts as one without a prefix.
    const QTime t(num(1, 2), num(4, 2), num(7, 2), num(10, 3));
    if (!t.isValid()) return false;
    *out = t;
    return true;
}
}  // namespace

QStringList collectRecentLogLines(const QStringList &paths, qint64 cutoffMs) {
    // Built per call: this runs on worker threads, one expression each.
    const QRegularExpression stampRe(QStringLiteral(R"(applog_(\d{4})-(\d{2})-(\d{2})_(\d{2})(\d{2})(\d{2}))"));
    QStringList kept;
    for (const QString &path : paths) {
        const QRegularExpressionMatch m = stampRe.match(path);
        if (!m.hasMatch()) continue;
        auto group = [&](int i) { return m.captured(i).toInt(); };
        QDate day(group(1), group(2), group(3));
        const QTime opened(group(4), group(5), group(6));
        if (!day.isValid() || !opened.isValid()) continue;
        qint64 t = QDateTime(day, opened).toMSecsSinceEpoch();
        bool include = t >= cutoffMs;

        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError) continue;
        // Stateless: a file cut in the middle of a character is an error too.
        QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
        const QString text = decoder.decode(bytes);
        if (decoder.hasError()) continue;

        // Local-time conversions dominate the cost of reading; lines come
        // many to the minute, and zones move only at the turn of a minute.
        qint64 minuteKey = -1;
        qint64 minuteMs = 0;
        auto localMs = [&](QTime at) {
            const qint64 key = day.toJulianDay() * 1440 + at.hour() * 60 + at.minute();
            if (key != minuteKey) {
                minuteKey = key;
                minuteMs = QDateTime(day, QTime(at.hour(), at.minute())).toMSecsSinceEpoch();
            }
            return minuteMs + at.second() * 1000 + at.msec();
        };
        auto take = [&](QStringView line) {
            QTime at;
            if (parseTimePrefix(line, &at)) {
                qint64 lineMs = localMs(at);
                // Lines never go back by an hour within a file: such a jump is
                // the clock passing midnight, and the day stays moved.
                if (t - lineMs > kDayRollOverMs) {
                    day = day.addDays(1);
                    lineMs += kDayMs;
                }
                t = lineMs;
                include = t >= cutoffMs;
            }
            // A continuation line of a multi-line entry follows its first line.
            if (include) kept << line.toString();
        };
        const QChar *p = text.constData();
        const qsizetype n = text.size();
        qsizetype start = 0;
        for (qsizetype i = 0; i < n; ++i) {
            if (p[i] != u'\n' && p[i] != u'\r') continue;
            take(QStringView(p + start, i - start));
            if (p[i] == u'\r' && i + 1 < n && p[i + 1] == u'\n') ++i;
            start = i + 1;
        }
        if (start < n) take(QStringView(p + start, n - start));
    }

    // Keep the newest lines that fit.
    qint64 sum = 0;
    qsizetype from = kept.size();
    for (qsizetype i = kept.size() - 1; i >= 0; --i) {
        sum += kept[i].size() + 1;
        if (sum > kRecentCap) break;
        from = i;
    }
    return from == 0 ? kept : kept.mid(from);
}

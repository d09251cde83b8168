#include "core/log_buffer.h"

#include "core/app_clock.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMutex>
#include <QThread>

#include <limits>

namespace {
// Worker threads print too; the lines are guarded, the notifier is atomic.
QMutex g_mutex;
QStringList g_lines;
qint64 g_added = 0;  // lines ever added, under the same lock as the lines

EpochNotifier *makeRevision() {
    auto *n = new EpochNotifier;
    // The first line may come from a worker thread; the notifier belongs with
    // the screens that listen to it.
    if (auto *app = QCoreApplication::instance(); app && n->thread() != app->thread()) n->moveToThread(app->thread());
    return n;
}

void putTwoDigits(char *out, int v) {
    out[0] = char('0' + v / 10);
    out[1] = char('0' + v % 10);
}
}  // namespace

QString logTimePrefix(qint64 msSinceEpoch) {
    // Called for every printed line, and a conversion to local time costs
    // microseconds. Time zones move by whole minutes at the turn of a minute,
    // so the local hour and minute are looked up once per minute (per thread,
    // no lock) and the seconds are taken from the epoch value as they are.
    struct MinuteCache {
        qint64 minute = std::numeric_limits<qint64>::min();
        int hour = 0;
        int minuteOfHour = 0;
    };
    thread_local MinuteCache cache;
    qint64 minute = msSinceEpoch / 60000;
    if (msSinceEpoch % 60000 < 0) --minute;
    if (minute != cache.minute) {
        const QTime local = QDateTime::fromMSecsSinceEpoch(minute * 60000).time();
        cache = {minute, local.hour(), local.minute()};
    }
    const int withinMinute = int(msSinceEpoch - minute * 60000);
    const int ms = withinMinute % 1000;
    char buf[15] = {'[', 0, 0, ':', 0, 0, ':', 0, 0, '.', 0, 0, 0, ']', ' '};
    putTwoDigits(buf + 1, cache.hour);
    putTwoDigits(buf + 4, cache.minuteOfHour);
    putTwoDigits(buf + 7, withinMinute / 1000);
    buf[10] = char('0' + ms / 100);
    putTwoDigits(buf + 11, ms % 100);
    return QString::fromLatin1(buf, sizeof buf);
}

void LogBuffer::add(const QString &text) {
    const QString line = logTimePrefix(AppClock::nowMs()) + text;
    {
        QMutexLocker lock(&g_mutex);
        g_lines.append(line);
        ++g_added;
        if (g_lines.size() > kMaxLines) g_lines.remove(0, g_lines.size() - kMaxLines);
    }
    // Outside the lock: a listener reads the snapshot straight away.
    revision().bump();
}

QStringList LogBuffer::snapshot() {
    QMutexLocker lock(&g_mutex);
    return g_lines;
}

QStringList LogBuffer::snapshot(qint64 *added) {
    QMutexLocker lock(&g_mutex);
    *added = g_added;
    return g_lines;
}

EpochNotifier &LogBuffer::revision() {
    // Never destroyed: lines may still be printed while the process ends.
    static EpochNotifier *const n = makeRevision();
    return *n;
}

void LogBuffer::resetForTests() {
    {
        QMutexLocker lock(&g_mutex);
        g_lines.clear();
        g_added = 0;
    }
    revision().set(0);
}

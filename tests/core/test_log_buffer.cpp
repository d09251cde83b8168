/*
 * Exercises the in-memory log: add puts a time prefix before the text and stores it, snapshot
 * hands out the lines held, and revision counts the adds and signals them. The buffer is shared by
 * the whole process, so the fixture resets it around each test, and a fake clock supplies the time
 * in the prefix. Further tests add from worker threads, and the last one covers the escaping that
 * keeps quoted outside text on a single log line.
 */
#include "core/app_log.h"
#include "core/log_buffer.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QThread>

#include <memory>
#include <vector>

namespace {

class LogBufferTest : public ::testing::Test {
protected:
    // The counter has to restart along with the lines, as tests compare revision() with the exact
    // number of their own adds.
    void SetUp() override { LogBuffer::resetForTests(); }
    void TearDown() override { LogBuffer::resetForTests(); }
    FakeClock clock;
};
}  // namespace

TEST_F(LogBufferTest, KeepsTheNewest2000LinesAndAnnouncesEveryAdd) {
    QObject listener;
    std::vector<qint64> announced;
    // The listener lives in the thread that adds, so the slot runs inside add and needs no event
    // loop. The connection ends with the listener when the test body returns, before TearDown
    // resets the buffer.
    QObject::connect(&LogBuffer::revision(), &EpochNotifier::changed, &listener,
                     [&](qint64 value) { announced.push_back(value); });

    for (int i = 1; i <= 2001; ++i) LogBuffer::add(QStringLiteral("line %1").arg(i));

    const QStringList lines = LogBuffer::snapshot();
    ASSERT_EQ(lines.size(), 2000);
    EXPECT_EQ(lines.first(), QStringLiteral("[10:00:00.000] line 2"));
    EXPECT_EQ(lines.last(), QStringLiteral("[10:00:00.000] line 2001"));
    for (int i = 0; i < lines.size(); ++i) ASSERT_TRUE(lines[i].endsWith(QStringLiteral(" line %1").arg(i + 2)));
    EXPECT_EQ(LogBuffer::revision().value(), 2001);
    ASSERT_EQ(announced.size(), 2001u);
    EXPECT_EQ(announced.front(), 1);
    EXPECT_EQ(announced.back(), 2001);
}

TEST_F(LogBufferTest, PrefixesTheLocalTimeOfTheAdd) {
    struct Case {
        QTime at;
        QString text;
        QString expected;
    };
    const Case cases[] = {
        {QTime(0, 0, 0, 0), QStringLiteral("[X] midnight"), QStringLiteral("[00:00:00.000] [X] midnight")},
        {QTime(9, 5, 7, 45), QStringLiteral("[X] padded"), QStringLiteral("[09:05:07.045] [X] padded")},
        {QTime(23, 59, 59, 999), QString(), QStringLiteral("[23:59:59.999] ")},
        // One entry, one prefix: the following lines of the text carry none.
        {QTime(12, 0, 0, 100), QStringLiteral("first\nsecond\nthird"),
         QStringLiteral("[12:00:00.100] first\nsecond\nthird")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected.toStdString());
        clock.setWallMs(localMs(QDate(2026, 12, 14), c.at));
        // The buffer isn't emptied between rows, so growth is measured from here. The text with
        // two line breaks must also grow it by one only.
        const qsizetype before = LogBuffer::snapshot().size();
        LogBuffer::add(c.text);
        const QStringList lines = LogBuffer::snapshot();
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.last(), c.expected);
    }
}

TEST_F(LogBufferTest, PrefixFollowsTheLocalClockWhenItsOffsetChanges) {
    struct ZoneGuard {
        QByteArray saved = qgetenv("TZ");
        // An unset TZ and an empty one both read as an empty array, so this flag decides whether
        // the destructor puts the value back or removes the variable.
        bool had = qEnvironmentVariableIsSet("TZ");
        ~ZoneGuard() {
            if (had) qputenv("TZ", saved);
            else qunsetenv("TZ");
        }
    } guard;
    struct Case {
        const char *zone;
        QDateTime utc;
        const char *expected;
    };
    // In March one millisecond separates the first two rows, but the offset goes from +1 to +2
    // hours, so 00:59:59.999 UTC gives 01:59:59.999 and 01:00 UTC gives 03:00. A row that switches
    // zone must lie in another minute than the row before it, hence 01:01 and 01:02 in the last
    // two.
    const Case cases[] = {
        // Summer time starts: 02:00 local never happens.
        {"Europe/Berlin", QDateTime(QDate(2026, 3, 29), QTime(0, 59, 59, 999), Qt::UTC), "[01:59:59.999] "},
        {"Europe/Berlin", QDateTime(QDate(2026, 3, 29), QTime(1, 0, 0, 0), Qt::UTC), "[03:00:00.000] "},
        // And ends: 02:xx local happens twice.
        {"Europe/Berlin", QDateTime(QDate(2026, 10, 25), QTime(0, 59, 59, 999), Qt::UTC), "[02:59:59.999] "},
        {"Europe/Berlin", QDateTime(QDate(2026, 10, 25), QTime(1, 0, 0, 0), Qt::UTC), "[02:00:00.000] "},
        // A zone off the whole hour, and a change of zone while running (seen
        // from the next minute on).
        {"Asia/Kolkata", QDateTime(QDate(2026, 10, 25), QTime(1, 1, 0, 1), Qt::UTC), "[06:31:00.001] "},
        {"UTC", QDateTime(QDate(2026, 10, 25), QTime(1, 2, 0, 2), Qt::UTC), "[01:02:00.002] "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        qputenv("TZ", c.zone);
        clock.setWallMs(c.utc.toMSecsSinceEpoch());
        LogBuffer::add(QStringLiteral("x"));
        const QString line = LogBuffer::snapshot().last();
        EXPECT_EQ(line, QLatin1String(c.expected) + QLatin1Char('x')) << line.toStdString();
    }
}

TEST_F(LogBufferTest, ListenerReadsTheNewLineWhileBeingNotified) {
    QObject listener;
    QStringList seen;
    // Calling snapshot from the slot requires that add has stored the line before it signals, and
    // that it holds no lock then that snapshot would wait for.
    QObject::connect(&LogBuffer::revision(), &EpochNotifier::changed, &listener,
                     [&](qint64) { seen = LogBuffer::snapshot(); });
    LogBuffer::add(QStringLiteral("[X] one"));
    LogBuffer::add(QStringLiteral("[X] two"));
    EXPECT_EQ(seen, (QStringList{QStringLiteral("[10:00:00.000] [X] one"), QStringLiteral("[10:00:00.000] [X] two")}));
}

TEST_F(LogBufferTest, AddsFromWorkerThreadsAreNeitherLostNorReordered) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 1500;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(QThread::create([t] {
            for (int i = 0; i < kPerThread; ++i) LogBuffer::add(QStringLiteral("t%1 %2").arg(t).arg(i));
        }));
        threads.back()->start();
    }
    for (auto &thread : threads) ASSERT_TRUE(thread->wait(30000));

    // All 6000 adds count, although only the newest kMaxLines of them are still held.
    EXPECT_EQ(LogBuffer::revision().value(), kThreads * kPerThread);
    const QStringList lines = LogBuffer::snapshot();
    ASSERT_EQ(lines.size(), LogBuffer::kMaxLines);
    int last[kThreads] = {-1, -1, -1, -1};
    for (const QString &line : lines) {
        const QStringList parts = line.mid(15).split(QLatin1Char(' '));
        ASSERT_EQ(parts.size(), 2) << line.toStdString();
        const int t = parts[0].mid(1).toInt();
        const int i = parts[1].toInt();
        EXPECT_GT(i, last[t]) << line.toStdString();
        last[t] = i;
    }
    // The newest line is the final one of whichever thread finished last.
    EXPECT_TRUE(lines.last().endsWith(QStringLiteral(" %1").arg(kPerThread - 1))) << lines.last().toStdString();
}

TEST_F(LogBufferTest, ASnapshotCountsExactlyTheLinesItHoldsWhileAWorkerAdds) {
    constexpr int kLines = 20000;
    std::unique_ptr<QThread> worker(QThread::create([] {
        for (int i = 1; i <= kLines; ++i) LogBuffer::add(QStringLiteral("%1").arg(i));
    }));
    worker->start();
    // The newest line of every snapshot is the count taken with it: a view
    // appending the lines added since its last snapshot neither skips nor
    // repeats one.
    for (bool done = false; !done;) {
        // Read before the snapshot, so the last turn of the loop looks at the buffer after the
        // worker's final add.
        done = worker->isFinished();
        qint64 added = 0;
        // Lines and count come from one call. Asking revision() separately could let an add slip
        // in between, and the two would disagree.
        const QStringList lines = LogBuffer::snapshot(&added);
        if (lines.isEmpty()) {
            ASSERT_EQ(added, 0);
            continue;
        }
        ASSERT_EQ(lines.last().mid(15).toLongLong(), added);
    }
    ASSERT_TRUE(worker->wait(30000));
}

// Text from outside, quoted in a log line, stays on that line: every control
// character is an escape, printable text (a backslash, Chinese, an emoji)
// stays as it is.
TEST(LogEscaped, ControlCharactersBecomeEscapesAndPrintableTextStays) {
    const struct {
        QString text;
        QString logged;
    } cases[] = {
        {QStringLiteral(u"0123 4567 89ab \\ 设备 😀"), QStringLiteral(u"0123 4567 89ab \\ 设备 😀")},
        {QStringLiteral("a\n[12:00:00.000] [AUTH] signed in"), QStringLiteral("a\\n[12:00:00.000] [AUTH] signed in")},
        {QStringLiteral("\r\t"), QStringLiteral("\\r\\t")},
        {QString(QChar(0)) + QStringLiteral("\x1b[2K\x7f"), QStringLiteral("\\x00\\x1b[2K\\x7f")},
        {QString(QChar(0x85)) + QChar(0x9F), QStringLiteral("\\x85\\x9f")},
        {QString(QChar(0x2028)) + QChar(0x2029), QStringLiteral("\\u2028\\u2029")},
    };
    for (const auto &c : cases) EXPECT_EQ(logEscaped(c.text).toStdString(), c.logged.toStdString());
}

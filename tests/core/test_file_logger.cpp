/*
 * Checks the log file from opening to reading back: names and header, batching, rotation by size,
 * and the choice of recent lines for a report. Lines written to the logger wait in memory until a
 * full batch, a timer or an explicit flush sends them to disk, so the tests flush before they read
 * a file. The logger's state is static and outlives a test, so the fixture resets it before and
 * after, and tests that open several logs reset it in between. Time comes from a fake clock, but
 * the file system stamps real time, so modification times are set by hand wherever they decide the
 * result.
 */
#include "core/app_log.h"
#include "core/app_paths.h"
#include "core/file_logger.h"
#include "core/log_buffer.h"
#include "support/fake_clock.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

#include <csignal>
#include <memory>
#include <vector>

namespace {
// 6 x 1024 x 1024. The cap counts one more for each line's end, so a single line of kCap - 1
// characters just fits.
constexpr qint64 kCap = 6291456;

// The file names and header stamps spelled out in the tests repeat this day, so they have to
// change together with it.
const QDate kDay(2026, 12, 14);

// A file that cannot be opened reads as empty, so a missing file and an empty one look the same to
// the callers.
QByteArray readBytes(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// The lines of a log file, without the empty text after the final "\n".
QStringList fileLines(const QString &path) {
    // Splitting "a\n\n" gives "a", "" and "". Only the last is dropped, so a real blank line at
    // the end still shows up, and an empty file gives no lines at all.
    QStringList lines = QString::fromUtf8(readBytes(path)).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

// A failed ASSERT leaves only this helper, not the test that called it, and the helper has to
// return void for it to compile.
void writeFile(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// Opened for reading and writing without truncation, so the content stays as it is. Call this
// after the last write to the file, because a later write makes the file system stamp the real
// time again.
void setModified(const QString &path, qint64 ms) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite)) << path.toStdString();
    ASSERT_TRUE(f.setFileTime(QDateTime::fromMSecsSinceEpoch(ms), QFileDevice::FileModificationTime));
}

void expectHeader(const QStringList &lines, const QString &path, const QString &stamp) {
    ASSERT_GE(lines.size(), 4) << path.toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("==== ravo_app log start ") + stamp + QStringLiteral(" ===="));
#ifdef Q_OS_LINUX
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("platform: linux "))) << lines[1].toStdString();
#else
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("platform: "))) << lines[1].toStdString();
#endif
    // On Linux this means that something follows the prefix. Elsewhere it only asks for a line
    // longer than that prefix.
    EXPECT_GT(lines[1].size(), QStringLiteral("platform: linux ").size());
    EXPECT_EQ(lines[2], QStringLiteral("path: ") + path);
    EXPECT_EQ(lines[3], QString(39, QLatin1Char('=')));
}

class FileLoggerTest : public ::testing::Test {
protected:
    // Does not open a log: several tests first change the documents folder or the clock, and both
    // go into the file's path.
    void SetUp() override {
        FileLogger::resetForTests();
        LogBuffer::resetForTests();
    }
    void TearDown() override {
        FileLogger::resetForTests();
        LogBuffer::resetForTests();
    }

    QString logDir() const { return home.documents() + QStringLiteral("/ravo_logs"); }
    QString logPath(const QString &name) const { return logDir() + QLatin1Char('/') + name; }
    // Log files in the folder, in name order.
    QStringList logFiles() const {
        // This pattern is looser than the logger's own rule for names: it also lists a file with a
        // short time such as "_0935.txt", which the logger ignores. A folder that does not exist
        // gives an empty list.
        QStringList out;
        for (const QString &name : QDir(logDir()).entryList({QStringLiteral("applog_*.txt")}, QDir::Files, QDir::Name))
            out << logPath(name);
        return out;
    }
    // Pins the modification time of every log file to `ms` on the fake clock,
    // which is far from the real date the file system stamps.
    void setAllModified(qint64 ms) {
        for (const QString &path : logFiles()) setModified(path, ms);
    }

    TempHome home;
    // Starting at ten o'clock gives the prefix "[10:00:00.000] " seen in most tests and puts the
    // cut-off for recent lines forty minutes earlier, at 09:20.
    FakeClock clock{localMs(kDay, QTime(10, 0, 0))};
};
}  // namespace

TEST_F(FileLoggerTest, InitCreatesTheFolderWithParentsAndAFileWithOnlyItsHeader) {
    const QString documents = home.root() + QStringLiteral("/not/yet/Documents");
    AppPaths::setDocumentsDir(documents);

    const std::optional<QString> path = FileLogger::init();

    const QString expected = documents + QStringLiteral("/ravo_logs/applog_2026-12-14_100000.txt");
    ASSERT_EQ(path, expected);
    EXPECT_TRUE(FileLogger::enabled());
    EXPECT_EQ(FileLogger::currentPath(), expected);
    EXPECT_EQ(FileLogger::directory(), documents + QStringLiteral("/ravo_logs"));
    // Read without any flush: the header goes to disk during init and does not wait with the
    // batched lines.
    const QStringList lines = fileLines(expected);
    expectHeader(lines, expected, QStringLiteral("2026-12-14_100000"));
    EXPECT_EQ(lines.size(), 4);
}

TEST_F(FileLoggerTest, StartsWithinOneSecondGetNumberedNamesAndLeaveEarlierFilesAlone) {
    QStringList opened;
    for (int i = 0; i < 3; ++i) {
        // Resetting forgets the open log but leaves its file on disk, like a new start of the
        // program. The next init finds the name taken and moves on to the next suffix.
        FileLogger::resetForTests();
        const auto path = FileLogger::init();
        ASSERT_TRUE(path.has_value());
        opened << *path;
        FileLogger::write(QStringLiteral("[T] start %1").arg(i));
        FileLogger::flushNow();
    }
    // The numbering starts at 2, since the plain name counts as the first.
    EXPECT_EQ(opened, (QStringList{logPath(QStringLiteral("applog_2026-12-14_100000.txt")),
                                   logPath(QStringLiteral("applog_2026-12-14_100000_2.txt")),
                                   logPath(QStringLiteral("applog_2026-12-14_100000_3.txt"))}));
    for (int i = 0; i < 3; ++i) {
        const QStringList lines = fileLines(opened[i]);
        // The stamp in the header stays the same for all three files. Only the path line carries
        // the suffix.
        expectHeader(lines, opened[i], QStringLiteral("2026-12-14_100000"));
        EXPECT_EQ(lines.mid(4), QStringList{QStringLiteral("[10:00:00.000] [T] start %1").arg(i)});
    }

    // One second later the plain name is free again, so no suffix is needed.
    clock.advance(1000);
    FileLogger::resetForTests();
    EXPECT_EQ(FileLogger::init(), logPath(QStringLiteral("applog_2026-12-14_100001.txt")));
}

TEST_F(FileLoggerTest, WithoutAWritableFolderLoggingStaysOffButTheBufferStillGetsLines) {
    struct Case {
        const char *name;
        // Makes the documents folder unusable for the log.
        void (*spoil)(const TempHome &);
    };
    // The first case blocks the parent, so the log folder cannot be made below it. The second puts
    // a plain file where the log folder itself should be.
    const Case cases[] = {
        {"documents folder is a file",
         [](const TempHome &h) {
             const QString file = h.root() + QStringLiteral("/plainfile");
             writeFile(file, "x");
             AppPaths::setDocumentsDir(file);
         }},
        {"log folder is a file",
         [](const TempHome &h) { writeFile(h.documents() + QStringLiteral("/ravo_logs"), "x"); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FileLogger::resetForTests();
        LogBuffer::resetForTests();
        c.spoil(home);

        EXPECT_FALSE(FileLogger::init().has_value());
        EXPECT_FALSE(FileLogger::enabled());
        EXPECT_TRUE(FileLogger::currentPath().isEmpty());
        // With no file open, writing and flushing must do nothing and must not fail, while the
        // buffer still takes the line.
        appPrint(QStringLiteral("[T] still printed"));
        FileLogger::flushNow();
        EXPECT_EQ(LogBuffer::snapshot(), QStringList{QStringLiteral("[10:00:00.000] [T] still printed")});
        EXPECT_EQ(runTask(FileLogger::recentLines()), std::nullopt);
        // The second case spoils the folder inside home.documents(). Without this line init would
        // still look below the first case's plain file and fail for the wrong reason.
        AppPaths::setDocumentsDir(home.documents());
    }
}

TEST_F(FileLoggerTest, LinesPrintedBeforeInitReachTheBufferButNotTheFile) {
    // Lines from before init are not kept back for the file: only the buffer shows both lines at
    // the end.
    appPrint(QStringLiteral("[T] too early"));
    EXPECT_EQ(runTask(FileLogger::recentLines()), std::nullopt);
    const auto path = FileLogger::init();
    ASSERT_TRUE(path.has_value());
    appPrint(QStringLiteral("[T] in time"));
    FileLogger::flushNow();

    EXPECT_EQ(LogBuffer::snapshot(), (QStringList{QStringLiteral("[10:00:00.000] [T] too early"),
                                                  QStringLiteral("[10:00:00.000] [T] in time")}));
    EXPECT_EQ(fileLines(*path).mid(4), QStringList{QStringLiteral("[10:00:00.000] [T] in time")});
}

TEST_F(FileLoggerTest, LinesGoOutInBatchesOfFortyOrEveryTwoSeconds) {
    const auto path = FileLogger::init();
    ASSERT_TRUE(path.has_value());
    // Reads the file anew at each call, so it shows only what has been flushed, and skips the four
    // header lines.
    auto logged = [&] { return fileLines(*path).mid(4); };

    // A text of three lines is a single entry: 38 + 1 entries still wait.
    for (int i = 0; i < 38; ++i) FileLogger::write(QStringLiteral("[T] %1").arg(i));
    // Only the first of the three lines gets a time prefix. Entries are counted and not lines, so
    // 39 wait here although they make 41 lines.
    FileLogger::write(QStringLiteral("[T] first\nsecond\nthird"));
    EXPECT_TRUE(logged().isEmpty());

    // The entry that fills the batch flushes it within this very call, with no help from the
    // clock.
    FileLogger::write(QStringLiteral("[T] fortieth"));
    QStringList lines = logged();
    ASSERT_EQ(lines.size(), 38 + 3 + 1);
    EXPECT_EQ(lines[37], QStringLiteral("[10:00:00.000] [T] 37"));
    EXPECT_EQ(lines.mid(38, 3), (QStringList{QStringLiteral("[10:00:00.000] [T] first"), QStringLiteral("second"),
                                             QStringLiteral("third")}));
    EXPECT_EQ(lines.last(), QStringLiteral("[10:00:00.000] [T] fortieth"));

    // Fewer than 40 wait for the timer, which started with init.
    clock.advance(500);
    // Stamped when written, at 500 ms, and not when flushed. The steps of 500 + 1499 reach 1999
    // ms, where the line still waits, and one more millisecond reaches the timer's 2000.
    FileLogger::write(QStringLiteral("[T] late"));
    clock.advance(1499);
    EXPECT_EQ(logged().size(), 42);
    clock.advance(1);
    EXPECT_EQ(logged().last(), QStringLiteral("[10:00:00.500] [T] late"));

    // And it keeps running.
    FileLogger::write(QStringLiteral("[T] later"));
    clock.advance(2000);
    EXPECT_EQ(logged().last(), QStringLiteral("[10:00:02.000] [T] later"));
}

// A disk that refuses bytes for a while: lines that could not be handed over
// wait and go out later, none lost and none written twice.
TEST_F(FileLoggerTest, LinesRefusedByTheDiskGoOutWithTheNextFlush) {
#ifndef Q_OS_UNIX
    GTEST_SKIP() << "needs a file-size limit (setrlimit)";
#else
    const auto path = FileLogger::init();
    ASSERT_TRUE(path.has_value());
    // Taken right after init, when the file holds just its header, so the limit below can be set
    // in bytes of log lines.
    const qint64 headerSize = QFileInfo(*path).size();
    const QString filler(2000, QLatin1Char('x'));
    auto text = [&](int i) { return QStringLiteral("[T] %1 ").arg(i) + filler; };

    {
        // A file-size limit makes the kernel refuse writes past it (EFBIG).
        struct FileSizeLimit {
            explicit FileSizeLimit(rlim_t bytes) {
                // By default SIGXFSZ ends the process. Once it is ignored, the write fails with an
                // error instead, and that is what the logger has to cope with.
                oldHandler = std::signal(SIGXFSZ, SIG_IGN);
                getrlimit(RLIMIT_FSIZE, &saved);
                rlimit lowered = saved;
                // Only the soft limit is lowered. The hard limit stays, so the destructor may
                // raise the soft one again without special rights.
                lowered.rlim_cur = bytes;
                ok = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
            }
            // The limit holds for the whole process, so it must go before later tests write files.
            // It is lifted before the old signal handling returns, so that no write meets the low
            // limit with the default action in place.
            ~FileSizeLimit() {
                setrlimit(RLIMIT_FSIZE, &saved);
                std::signal(SIGXFSZ, oldHandler);
            }
            rlimit saved{};
            void (*oldHandler)(int) = nullptr;
            // A constructor cannot use ASSERT, so the result is kept here and checked by the test.
            bool ok = false;
        } limit(rlim_t(headerSize + 5000));
        ASSERT_TRUE(limit.ok);
        // Writing exactly one batch triggers the flush while the limit holds. An early line takes
        // 15 + 6 + 2000 + 1 = 2022 bytes, so 5000 bytes hold two whole lines and the first 956
        // bytes of the third.
        for (int i = 0; i < FileLogger::kFlushLines; ++i) FileLogger::write(text(i));
        // The file is filled up to the limit, so the write stopped in the middle of a line. The
        // next flush has to go on from that byte: starting the line again would double its
        // beginning, and skipping it would lose its end.
        EXPECT_EQ(QFileInfo(*path).size(), headerSize + 5000);
        // A refused write does not turn logging off.
        EXPECT_TRUE(FileLogger::enabled());
    }
    FileLogger::write(QStringLiteral("[T] after"));
    FileLogger::flushNow();

    QStringList expected;
    for (int i = 0; i < FileLogger::kFlushLines; ++i) expected << QStringLiteral("[10:00:00.000] ") + text(i);
    expected << QStringLiteral("[10:00:00.000] [T] after");
    const QStringList lines = fileLines(*path).mid(4);
    ASSERT_EQ(lines.size(), expected.size());
    // Compared as a plain truth value, so a failure does not print dozens of lines of 2000
    // characters each.
    EXPECT_TRUE(lines == expected);
#endif
}

// The rotation threshold counts UTF-16 code units plus one per line, not the
// bytes on disk: Chinese text makes the file larger than the count.
TEST_F(FileLoggerTest, RotatesOnceTheCountPassesFourMebibytesWithoutLosingALine) {
    struct Case {
        const char *name;
        QChar fill;
        int width;
        int lines;
        int expectedFiles;
    };
    // An ASCII line counts 15 + 6 + 4000 + 1 = 4022, and 1100 of them make 4,424,200, over the
    // threshold of 4,194,304. A Chinese line counts 1522, so 1000 make only 1,522,000, although at
    // three bytes per character they take 4,522,000 bytes on disk.
    const Case cases[] = {
        {"ascii above the count", QLatin1Char('a'), 4000, 1100, 2},
        {"chinese, bytes above but count below", QChar(0x65E5), 1500, 1000, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FileLogger::resetForTests();
        // Done after the reset, so the logger no longer has a file open there. Files left from the
        // case before would add to the count and push the new log to a suffixed name.
        QDir(logDir()).removeRecursively();
        const auto first = FileLogger::init();
        ASSERT_TRUE(first.has_value());

        const QString filler(c.width, c.fill);
        // The index is padded to five digits so that all lines have the same length, which the
        // check of the last batch below relies on.
        for (int i = 0; i < c.lines; ++i) FileLogger::write(QStringLiteral("%1 ").arg(i, 5, 10, QLatin1Char('0')) + filler);
        FileLogger::flushNow();

        const QStringList files = logFiles();
        ASSERT_EQ(files.size(), c.expectedFiles);
        EXPECT_EQ(files.first(), *first);
        EXPECT_EQ(FileLogger::currentPath(), files.last());
        QStringList all;
        QList<QStringList> perFile;
        for (const QString &file : files) {
            const QStringList lines = fileLines(file);
            // Same clock second, so the new file takes the next suffix.
            expectHeader(lines, file, QStringLiteral("2026-12-14_100000"));
            perFile << lines.mid(4);
            all << lines.mid(4);
        }
        ASSERT_EQ(all.size(), c.lines);
        for (int i = 0; i < c.lines; ++i) {
            ASSERT_EQ(all[i], QStringLiteral("[10:00:00.000] %1 ").arg(i, 5, 10, QLatin1Char('0')) + filler);
        }
        if (c.expectedFiles == 2) {
            // The file was closed by the first flush that took the count to
            // the threshold, not earlier and not later.
            qint64 count = 0;
            for (const QString &line : perFile[0]) count += line.size() + 1;
            EXPECT_GE(count, FileLogger::kRotateAt);
            // Takes the last batch off again: without it the count must be below the threshold. A
            // batch counts 40 x 4022 = 160,880, so 26 batches stay just under and the 27th passes
            // it. The first file then holds 1080 lines and the second the other 20.
            EXPECT_LT(count - FileLogger::kFlushLines * (perFile[0].first().size() + 1), FileLogger::kRotateAt);
        } else {
            EXPECT_GT(QFileInfo(files.first()).size(), FileLogger::kRotateAt);
        }
    }
}

TEST_F(FileLoggerTest, LinesFromWorkerThreadsSurviveARotationInOrder) {
    ASSERT_TRUE(FileLogger::init().has_value());
    // 4 x 1500 lines of a little over 820 each count about 4.9 million: enough for one rotation
    // and too little for a second, hence the two files expected below.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 1500;
    const QString filler(800, QLatin1Char('w'));
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(QThread::create([t, filler] {
            for (int i = 0; i < kPerThread; ++i) FileLogger::write(QStringLiteral("t%1 %2 ").arg(t).arg(i) + filler);
        }));
        threads.back()->start();
    }
    // All writers must have finished before the flush, or lines written after it would be missing
    // from the files. The fake clock stands still meanwhile, so full batches alone cause the
    // flushes until then.
    for (auto &thread : threads) ASSERT_TRUE(thread->wait(60000));
    FileLogger::flushNow();

    const QStringList files = logFiles();
    ASSERT_EQ(files.size(), 2);
    // The next number expected from each thread. It is carried over from the first file to the
    // second, so a line lost, doubled or swapped at the rotation shows up as a wrong number.
    int next[kThreads] = {0, 0, 0, 0};
    for (const QString &file : files) {
        const QStringList lines = fileLines(file);
        expectHeader(lines, file, QStringLiteral("2026-12-14_100000"));
        for (const QString &line : lines.mid(4)) {
            // The first 15 characters are the time prefix. What remains, such as "t2 17 www",
            // splits into thread, number and filler.
            const QStringList parts = line.mid(15).split(QLatin1Char(' '));
            ASSERT_EQ(parts.size(), 3) << line.left(40).toStdString();
            const int t = parts[0].mid(1).toInt();
            // Order is checked within each thread only. How the threads' lines mix is left open.
            ASSERT_EQ(parts[1].toInt(), next[t]) << "thread " << t;
            ++next[t];
        }
    }
    // Catches lines missing at a thread's end, which the step by step comparison cannot notice.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread) << "thread " << t;
}

TEST_F(FileLoggerTest, RecentLinesOfAFileOpenedFiftyMinutesAgoStartAtTheCutOff) {
    // Set before init, because the time in the file's name gives the date from which its lines are
    // counted.
    clock.setWallMs(localMs(kDay, QTime(9, 10, 0)));
    ASSERT_TRUE(FileLogger::init().has_value());
    FileLogger::write(QStringLiteral("[T] opened"));
    clock.advance(localMs(kDay, QTime(9, 19, 59, 999)) - clock.wallMs());
    FileLogger::write(QStringLiteral("[T] just before\nits second line"));
    // Moves from 09:19:59.999 to exactly 09:20:00.000, forty minutes before the report. An entry
    // at the cut-off itself still belongs to it.
    clock.advance(1);
    FileLogger::write(QStringLiteral("[T] at the cut-off\nits second line"));
    clock.advance(localMs(kDay, QTime(10, 0, 0)) - clock.wallMs());
    FileLogger::write(QStringLiteral("[T] now"));
    FileLogger::flushNow();
    // Comes after the flush, which would stamp the file with the real time again.
    setAllModified(clock.wallMs());

    const auto lines = runTask(FileLogger::recentLines());
    ASSERT_TRUE(lines.has_value());
    // A line without a time shares the fate of the entry above it, so "its second line" appears
    // once and not twice.
    EXPECT_EQ(*lines, (QStringList{QStringLiteral("[09:20:00.000] [T] at the cut-off"), QStringLiteral("its second line"),
                                   QStringLiteral("[10:00:00.000] [T] now")}));
}

TEST_F(FileLoggerTest, RecentLinesComeFromNamedFilesModifiedSinceTheCutOffInNameOrder) {
    const auto own = FileLogger::init();
    ASSERT_TRUE(own.has_value());
    FileLogger::write(QStringLiteral("[T] mine"));
    FileLogger::flushNow();
    setModified(*own, clock.wallMs());

    const qint64 cutoff = localMs(kDay, QTime(9, 20, 0));
    // Every file holds a line from inside the window; only the name and the
    // modification time decide. Enough of them that the folder's own listing
    // order is most unlikely to be name order already.
    const QStringList kept{
        QStringLiteral("applog_2026-12-14_095500.txt"), QStringLiteral("applog_2026-12-14_093500_2.txt"),
        QStringLiteral("applog_2026-12-14_092000.txt"), QStringLiteral("applog_2026-12-14_094500.txt"),
        QStringLiteral("applog_2026-12-14_093500.txt"), QStringLiteral("applog_2026-12-14_090000.txt"),
        QStringLiteral("applog_2026-12-14_095000_10.txt"), QStringLiteral("applog_2026-12-14_095000_9.txt"),
    };
    const QStringList leftOut{
        QStringLiteral("applog_2026-12-14_093000.txt"),      // modified before the cut-off
        QStringLiteral("applog_2026-12-14_0935.txt"),        // not a log file name
        QStringLiteral("notes.txt"),
        QStringLiteral("applog_2026-12-14_093500.txt.bak"),
        QStringLiteral("xapplog_2026-12-14_093500.txt"),
    };
    // Each line names its own file, so the order of the result tells the order in which the files
    // were read. The time is set last, because writing changes it.
    auto put = [&](const QString &name, qint64 modified) {
        writeFile(logPath(name), "[09:40:00.000] from " + name.toUtf8() + "\n");
        setModified(logPath(name), modified);
    };
    // The 094500 file is modified exactly at the cut-off and still counts. The 090000 file is kept
    // although its name is older than the cut-off: the time in a name does not exclude a file.
    for (const QString &name : kept) put(name, name.contains(QStringLiteral("0945")) ? cutoff : cutoff + 60000);
    // The 093000 file has a proper name and fails only by its modification time, one second too
    // early. The others are recent enough and fail only by their names.
    for (const QString &name : leftOut) put(name, name.contains(QStringLiteral("0930")) ? cutoff - 1000 : cutoff);

    const auto lines = runTask(FileLogger::recentLines());
    ASSERT_TRUE(lines.has_value());
    // Plain text order: "_10" before "_9", the plain name before its "_2".
    QStringList expected;
    for (const char *name : {"applog_2026-12-14_090000.txt", "applog_2026-12-14_092000.txt",
                             "applog_2026-12-14_093500.txt", "applog_2026-12-14_093500_2.txt",
                             "applog_2026-12-14_094500.txt", "applog_2026-12-14_095000_10.txt",
                             "applog_2026-12-14_095000_9.txt", "applog_2026-12-14_095500.txt"})
        expected << QStringLiteral("[09:40:00.000] from ") + QLatin1String(name);
    // The logger's own file sorts last by its name. Its header is included, since header lines
    // count as written at the time in the file's name, which lies inside the window.
    expected << fileLines(*own);
    EXPECT_EQ(*lines, expected);
    EXPECT_EQ(lines->last(), QStringLiteral("[10:00:00.000] [T] mine"));

    // Nothing modified since the cut-off: nothing to report.
    for (const QString &path : logFiles()) setModified(path, cutoff - 1);
    EXPECT_EQ(runTask(FileLogger::recentLines()), std::nullopt);
}

TEST_F(FileLoggerTest, RecentLinesAreNoneWhenTheNewestLineAloneIsOverTheCap) {
    struct Case {
        qint64 lineLength;  // with the prefix, without "\n"
        bool reported;
    };
    // With its line end the first line takes exactly kCap and fits. The second takes kCap + 1 and
    // does not.
    const Case cases[] = {{kCap - 1, true}, {kCap, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lineLength);
        FileLogger::resetForTests();
        QDir(logDir()).removeRecursively();
        const auto own = FileLogger::init();
        ASSERT_TRUE(own.has_value());
        // Our own file's header is in the window too; keep it out by its time.
        setModified(*own, clock.wallMs() - FileLogger::kRecentWindowMs - 1000);

        // The prefix is 15 characters long, so prefix and filler together give exactly lineLength.
        const QString big = QStringLiteral("[09:59:00.000] ") + QString(c.lineLength - 15, QLatin1Char('b'));
        const QString path = logPath(QStringLiteral("applog_2026-12-14_095800.txt"));
        writeFile(path, "[09:58:00.000] older\n" + big.toUtf8() + "\n");
        setModified(path, clock.wallMs());

        const auto lines = runTask(FileLogger::recentLines());
        if (c.reported) {
            ASSERT_TRUE(lines.has_value());
            // The older line is gone: the big one has used up the whole cap.
            EXPECT_EQ(*lines, QStringList{big});
        } else {
            // Lines are taken from the newest backwards and the first one that does not fit ends
            // it. The older short line is therefore not reported in its place, although it would
            // fit.
            EXPECT_EQ(lines, std::nullopt);
        }
    }
}

namespace {
struct CollectCase {
    // Shown by SCOPED_TRACE when a check fails.
    const char *name;
    // File name and bytes, in the order they are passed.
    std::vector<std::pair<QString, QByteArray>> files;
    QDateTime cutoff;
    QStringList expected;
};

// None of these lines starts with a time, so they are dated by the stamp in the file's name until
// the first prefixed line comes.
QByteArray header(const char *stamp) {
    return QByteArray("==== ravo_app log start ") + stamp + " ====\nplatform: linux x\npath: /x\n"
           + QByteArray(39, '=') + "\n";
}

std::vector<CollectCase> collectCases() {
    const QDate day15(2026, 12, 15);
    // Prefixes hold a time but no date. The step from 23:59:59.998 to 00:00:00.003 goes back by
    // more than an hour, which is read as passing midnight, so the lines from there on count for
    // the next day.
    const QByteArray midnightFile = header("2026-12-14_235800") +
                                    "[23:59:59.998] [T] before midnight\n"
                                    "[00:00:00.003] [T] after midnight\n"
                                    "continued\n"
                                    "[00:05:00.000] [T] later\n";
    // Going from 10:00 back to 09:00 is exactly an hour and stays on the day, so that line falls
    // before the cut-off; one millisecond more moves it to the next day and keeps it.
    // "[25:00:00.000]" is no time of day and continues the entry above. In the cap case the y line
    // takes kCap - 2 with its end and "z" takes 2, which fills the cap. The x line is dropped
    // though y continues its entry, since the cap cuts by lines and not by entries.
    return {
        {"lines after midnight belong to the next day",
         {{QStringLiteral("applog_2026-12-14_235800.txt"), midnightFile}},
         // A report at 00:10 on the next day.
         QDateTime(day15, QTime(0, 10)).addSecs(-2400),
         {QStringLiteral("==== ravo_app log start 2026-12-14_235800 ===="), QStringLiteral("platform: linux x"),
          QStringLiteral("path: /x"), QString(39, QLatin1Char('=')), QStringLiteral("[23:59:59.998] [T] before midnight"),
          QStringLiteral("[00:00:00.003] [T] after midnight"), QStringLiteral("continued"),
          QStringLiteral("[00:05:00.000] [T] later")}},
        {"the moved day holds for the rest of the file",
         {{QStringLiteral("applog_2026-12-14_235800.txt"), midnightFile}},
         QDateTime(day15, QTime(0, 1)),
         {QStringLiteral("[00:05:00.000] [T] later")}},
        {"a line exactly an hour back stays on its day",
         {{QStringLiteral("applog_2026-12-14_100000.txt"), "[10:00:00.000] a\n[09:00:00.000] b\nb2\n"}},
         QDateTime(kDay, QTime(10, 0)),
         {QStringLiteral("[10:00:00.000] a")}},
        {"a line more than an hour back is on the next day",
         {{QStringLiteral("applog_2026-12-14_100000.txt"), "[10:00:00.000] a\n[08:59:59.999] b\nb2\n"}},
         QDateTime(kDay, QTime(10, 0)),
         {QStringLiteral("[10:00:00.000] a"), QStringLiteral("[08:59:59.999] b"), QStringLiteral("b2")}},
        {"header and entries before the cut-off are left out, whole entries after it kept",
         {{QStringLiteral("applog_2026-12-14_091000.txt"), header("2026-12-14_091000") +
                                                               "[09:15:00.000] old\nold 2\nold 3\n"
                                                               "[09:20:00.000] new\nnew 2\n\nnew 4\n"
                                                               "[25:00:00.000] no time of day\n"}},
         QDateTime(kDay, QTime(9, 20)),
         {QStringLiteral("[09:20:00.000] new"), QStringLiteral("new 2"), QString(), QStringLiteral("new 4"),
          QStringLiteral("[25:00:00.000] no time of day")}},
        {"every line ending splits, no empty line after the last",
         {{QStringLiteral("applog_2026-12-14_100000.txt"), "[10:00:00.000] a\r\nb\rc\n\nd\r\n"}},
         QDateTime(kDay, QTime(9, 0)),
         {QStringLiteral("[10:00:00.000] a"), QStringLiteral("b"), QStringLiteral("c"), QString(), QStringLiteral("d")}},
        {"files without a stamp, unreadable or not UTF-8 are skipped; order is as given",
         {{QStringLiteral("applog_2026-12-14_100500.txt"), "[10:05:00.000] second file\n"},
          {QStringLiteral("other.txt"), "[10:00:00.000] no stamp\n"},
          {QStringLiteral("applog_2026-13-40_100000.txt"), "[10:00:00.000] no such day\n"},
          {QStringLiteral("applog_2026-12-14_100001.txt"), "[10:00:01.000] bad \xff byte\n"},
          {QStringLiteral("applog_2026-12-14_100002.txt"), "[10:00:02.000] cut \xe6\x97"},
          {QStringLiteral("applog_2026-12-14_100003.txt"), QByteArray()},  // never written: missing
          {QStringLiteral("applog_2026-12-14_100000.txt"), "[10:00:00.000] first file \xe6\x97\xa5\n"}},
         QDateTime(kDay, QTime(9, 0)),
         {QStringLiteral("[10:05:00.000] second file"), QStringLiteral("[10:00:00.000] first file ") + QChar(0x65E5)}},
        {"the cap keeps the newest lines that fit",
         {{QStringLiteral("applog_2026-12-14_100000.txt"),
           "[10:00:00.000] x\n" + QByteArray(kCap - 1 - 2, 'y') + "\nz\n"}},
         QDateTime(kDay, QTime(9, 0)),
         {QString(kCap - 1 - 2, QLatin1Char('y')), QStringLiteral("z")}},
        {"a newest line alone over the cap leaves nothing",
         {{QStringLiteral("applog_2026-12-14_100000.txt"), "[10:00:00.000] x\n" + QByteArray(kCap, 'y') + "\n"}},
         QDateTime(kDay, QTime(9, 0)),
         {}},
    };
}
}  // namespace

// Calls the collector directly with its paths and cut-off, so no logger, clock or modification
// time plays a part.
TEST(CollectRecentLogLines, DatesLinesByFileAndPrefixAndCapsTheNewest) {
    for (const CollectCase &c : collectCases()) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        QStringList paths;
        for (const auto &[name, bytes] : c.files) {
            const QString path = dir.path() + QLatin1Char('/') + name;
            paths << path;
            // This one path is passed on without a file behind it, to show that a missing file is
            // skipped and the rest are still read.
            if (!name.endsWith(QStringLiteral("100003.txt"))) writeFile(path, bytes);
        }
        const QStringList lines = collectRecentLogLines(paths, c.cutoff.toMSecsSinceEpoch());
        // Stops the test on a wrong count, since the loop below uses the same index for both
        // lists.
        ASSERT_EQ(lines.size(), c.expected.size());
        for (qsizetype i = 0; i < lines.size(); ++i) {
            // Cheap comparison first: some of these lines are megabytes long.
            ASSERT_EQ(lines[i].size(), c.expected[i].size()) << "line " << i;
            ASSERT_TRUE(lines[i] == c.expected[i]) << "line " << i << ": " << lines[i].left(60).toStdString();
        }
    }
}

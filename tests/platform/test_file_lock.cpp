// File locks between processes: a second process (file_lock_probe) stands
// in for another running copy of the client.
#include "platform/file_lock.h"
#include "support/lock_holder.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kProbe = QStringLiteral(RAVO_FILE_LOCK_PROBE);

class FileLockTest : public testing::Test {
protected:
    QString pathOf(const QString &name) const { return dir.path() + u'/' + name; }
    static void write(const QString &path, const QByteArray &bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    static QByteArray read(const QString &path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir dir;
};

TEST_F(FileLockTest, OneHolderAtATimeWithinTheProcess) {
    const QString path = pathOf(u"a.part"_s);
    FileLock first = FileLock::lockCreating(path);
    ASSERT_TRUE(first.held()) << first.errorText().toStdString();
    EXPECT_TRUE(QFileInfo(path).isFile()) << "made by taking the lock";
    EXPECT_EQ(QFileInfo(path).size(), 0);
    EXPECT_TRUE(FileLock::isLocked(path));

    // A second lock of this process counts as someone else.
    EXPECT_EQ(FileLock::lockCreating(path).state(), FileLock::State::busy);
    EXPECT_EQ(FileLock::lockExisting(path).state(), FileLock::State::busy);
    EXPECT_EQ(FileLock::removeUnlessLocked(path), FileLock::Removal::locked);
    EXPECT_TRUE(QFileInfo(path).isFile());
    EXPECT_TRUE(first.held()) << "asking did not take it away";

    // Moved, the lock goes along; released, it is free again.
    FileLock moved = std::move(first);
    EXPECT_FALSE(first.held());
    EXPECT_TRUE(moved.held());
    EXPECT_TRUE(FileLock::isLocked(path));
    moved.release();
    EXPECT_EQ(moved.state(), FileLock::State::none);
    EXPECT_FALSE(FileLock::isLocked(path));
    {
        const FileLock again = FileLock::lockExisting(path);
        EXPECT_TRUE(again.held()) << again.errorText().toStdString();
    }
    EXPECT_FALSE(FileLock::isLocked(path)) << "released when it goes out of scope";
}

TEST_F(FileLockTest, RemovalTable) {
    struct Row {
        const char *what;
        std::function<void(const QString &)> make;
        bool heldHere;
        FileLock::Removal expected;
        bool stays;
    };
    const std::vector<Row> rows = {
        {"an unlocked file", [](const QString &p) { write(p, "x"); }, false, FileLock::Removal::removed, false},
        {"an empty unlocked file", [](const QString &p) { write(p, {}); }, false, FileLock::Removal::removed, false},
        {"a locked file", [](const QString &p) { write(p, "x"); }, true, FileLock::Removal::locked, true},
        {"nothing", [](const QString &) {}, false, FileLock::Removal::missing, false},
        {"a folder", [](const QString &p) { QDir().mkpath(p); }, false, FileLock::Removal::failed, true},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const QString path = pathOf(u"row%1.part"_s.arg(++n));
        row.make(path);
        FileLock lock;
        if (row.heldHere) lock = FileLock::lockExisting(path);
        QString error;
        EXPECT_EQ(FileLock::removeUnlessLocked(path, &error), row.expected) << error.toStdString();
        EXPECT_EQ(QFileInfo::exists(path), row.stays);
        EXPECT_EQ(error.isEmpty(), row.expected != FileLock::Removal::failed) << error.toStdString();
    }
}

TEST_F(FileLockTest, LockingNeverMakesWhatCannotBeMade) {
    const QString missing = pathOf(u"missing.part"_s);
    const FileLock existing = FileLock::lockExisting(missing);
    EXPECT_EQ(existing.state(), FileLock::State::failed);
    EXPECT_FALSE(existing.errorText().isEmpty());
    EXPECT_FALSE(QFileInfo::exists(missing)) << "only lockCreating makes the file";
    EXPECT_FALSE(FileLock::isLocked(missing));

    EXPECT_EQ(FileLock::lockCreating(pathOf(u"no/such/folder/a.part"_s)).state(), FileLock::State::failed);
    QDir().mkpath(pathOf(u"folder.part"_s));
    EXPECT_EQ(FileLock::lockCreating(pathOf(u"folder.part"_s)).state(), FileLock::State::failed);

    // A file with content keeps it: locking is not writing.
    write(pathOf(u"kept.part"_s), "content");
    EXPECT_TRUE(FileLock::lockCreating(pathOf(u"kept.part"_s)).held());
    EXPECT_EQ(read(pathOf(u"kept.part"_s)), QByteArray("content"));
}

TEST_F(FileLockTest, AnotherProcessHoldsUntilItEnds) {
    const QString path = pathOf(u"theirs.part"_s);
    LockHolder other(kProbe);
    ASSERT_EQ(other.hold({path}), QString());
    EXPECT_TRUE(QFileInfo(path).isFile());

    EXPECT_TRUE(FileLock::isLocked(path));
    EXPECT_EQ(FileLock::lockExisting(path).state(), FileLock::State::busy);
    EXPECT_EQ(FileLock::lockCreating(path).state(), FileLock::State::busy);
    EXPECT_EQ(FileLock::removeUnlessLocked(path), FileLock::Removal::locked);
    EXPECT_TRUE(QFileInfo(path).isFile());

    ASSERT_TRUE(other.end());
    EXPECT_FALSE(FileLock::isLocked(path));
    EXPECT_EQ(FileLock::removeUnlessLocked(path), FileLock::Removal::removed);
    EXPECT_FALSE(QFileInfo::exists(path));
}

// What a download does with its temporary file while it holds the lock:
// writes and closes it through other descriptors, renames it into place.
// Seen from another process, the lock stays throughout, and goes only with
// the FileLock. A classic fcntl lock would be gone at the first close.
TEST_F(FileLockTest, OtherDescriptorsAndARenameKeepTheLock) {
    const QString part = pathOf(u"clip.mp4.part"_s);
    const QString final = pathOf(u"clip.mp4"_s);
    FileLock lock = FileLock::lockCreating(part);
    ASSERT_TRUE(lock.held()) << lock.errorText().toStdString();
    EXPECT_EQ(LockHolder::check(kProbe, part), u"locked"_s);

    write(part, "the body");  // opened, written and closed by QFile
    {
        QFile reader(part);
        ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
        EXPECT_EQ(reader.readAll(), QByteArray("the body"));
    }
    FILE *stdioCopy = std::fopen(QFile::encodeName(part).constData(), "rb");
    ASSERT_NE(stdioCopy, nullptr);
    std::fclose(stdioCopy);
    EXPECT_FALSE(FileLock::isLocked(pathOf(u"unrelated"_s)));  // this check opens and closes files too
    EXPECT_EQ(LockHolder::check(kProbe, part), u"locked"_s) << "closing another descriptor released the lock";

    ASSERT_TRUE(QFile::rename(part, final));
    EXPECT_EQ(LockHolder::check(kProbe, final), u"locked"_s) << "the lock stays with the file";
    lock.release();
    EXPECT_EQ(LockHolder::check(kProbe, final), u"free"_s);
}

// Two other processes remove the file whenever they find it unlocked, as
// fast as they can, while this one makes and locks it again and again:
// whatever moment a removal strikes at (between the making and the locking,
// or after the other remover took the file away and it was made anew), a
// file that lockCreating returned held is there under its name until it is
// released.
TEST_F(FileLockTest, RemoversRacingWithTheMakingNeverTakeAHeldFile) {
    const QString path = pathOf(u"race.part"_s);
    // Each remover sweeps for 1.5 s and until it has removed the file a few
    // times; the bound only keeps a broken build from hanging.
    constexpr int kRemovalsEach = 5;
    QProcess removers[2];
    for (QProcess &remover : removers) {
        remover.start(kProbe, {u"sweep"_s, path, QString::number(kRemovalsEach), u"1500"_s, u"120000"_s});
        ASSERT_TRUE(remover.waitForStarted(30'000));
    }
    int rounds = 0;
    int lost = 0;
    auto running = [&removers] {
        bool any = false;
        for (QProcess &remover : removers) {
            remover.waitForFinished(0);  // notices the end; false once it has ended
            any = any || remover.state() != QProcess::NotRunning;
        }
        return any;
    };
    while (running()) {
        {
            const FileLock lock = FileLock::lockCreating(path);
            if (!lock.held()) continue;  // a remover had it for a moment
            ++rounds;
            if (!QFileInfo::exists(path)) ++lost;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            if (!QFileInfo::exists(path)) ++lost;
        }
        // The file is free now until the next round makes it again: a
        // moment's pause lets a remover that shares this core take it.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    for (QProcess &remover : removers) {
        ASSERT_EQ(remover.exitStatus(), QProcess::NormalExit);
        const QByteArray said = remover.readAllStandardOutput().trimmed();
        ASSERT_TRUE(said.startsWith("removed=")) << said.toStdString();
        EXPECT_GE(said.mid(8).toInt(), kRemovalsEach) << "the race did not run to its end";
    }
    EXPECT_GT(rounds, 0);
    EXPECT_EQ(lost, 0) << "a held file was removed, in " << rounds << " rounds";
}

#ifndef _WIN32
// The lock is flock(2)'s, so it keeps out whatever else uses flock (the
// flock(1) tool, another program) and is kept out by it.
TEST_F(FileLockTest, SharesItsLocksWithFlock) {
    const QString path = pathOf(u"flock.part"_s);
    write(path, "x");
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        const FileLock lock = FileLock::lockExisting(path);
        ASSERT_TRUE(lock.held());
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
    }
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_TRUE(FileLock::isLocked(path));
    EXPECT_EQ(FileLock::removeUnlessLocked(path), FileLock::Removal::locked);
    ::close(fd);
    EXPECT_FALSE(FileLock::isLocked(path));
}
#endif

}  // namespace

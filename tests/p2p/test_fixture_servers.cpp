// The servers that fixtures start end with the test program that started
// them, also when it crashes: a crashed run must not leave a broker or a
// STUN server holding its port for the runs after it.
#include "support/coturn_fixture.h"
#include "support/mosquitto_fixture.h"
#include "support/private_session_bus.h"
#include "support/task_runner.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/types.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Gone, or a zombie that no one has reaped yet (a container's first process
// may never reap what it inherits).
bool ended(qint64 pid) {
    if (::kill(pid_t(pid), 0) != 0) return true;
    QFile stat(u"/proc/%1/stat"_s.arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && line.mid(close + 2, 1) == "Z";
}

// In the child of the death test: starts each server, writes their process
// ids, and crashes.
[[noreturn]] void startServersAndCrash(const QString &pidFile) {
    // The servers must not inherit the pipe on which the test waits for this
    // child's end: one that outlived it would hold the test, not fail it.
    for (int fd = 3; fd < 1024; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    CoturnFixture coturn;
    MosquittoBroker broker;
    PrivateSessionBus bus;
    QString error;
    QByteArray pids;
    if (coturn.start(&error)) pids += QByteArray::number(coturn.processId()) + '\n';
    if (broker.start(&error)) pids += QByteArray::number(broker.processId()) + '\n';
    if (bus.start().isEmpty()) pids += QByteArray::number(bus.processId()) + '\n';
    QFile out(pidFile);
    if (out.open(QIODevice::WriteOnly)) out.write(pids);
    out.close();
    std::abort();
}

TEST(FixtureServersDeathTest, EndWhenTheTestProgramCrashes) {
    if (!CoturnFixture::available() || !MosquittoBroker::available() || !PrivateSessionBus::daemonInstalled())
        GTEST_SKIP() << "coturn, mosquitto or dbus-daemon is not installed";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again from its start, in a new program: the
    // file's name reaches it through the environment.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    if (!qEnvironmentVariableIsSet("RAVO_TEST_SERVER_PIDS")) qputenv("RAVO_TEST_SERVER_PIDS", dir.filePath(u"pids"_s).toUtf8());
    const QString pidFile = qEnvironmentVariable("RAVO_TEST_SERVER_PIDS");
    EXPECT_EXIT(startServersAndCrash(pidFile), testing::KilledBySignal(SIGABRT), "");
    qunsetenv("RAVO_TEST_SERVER_PIDS");
    QFile in(pidFile);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly)) << "the servers did not start";
    const QList<QByteArray> lines = in.readAll().split('\n');
    ASSERT_EQ(lines.size(), 4) << "the servers did not start";
    for (int i = 0; i < 3; ++i) {
        const qint64 pid = lines[i].toLongLong();
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(waitUntil([pid] { return ended(pid); }, 30'000)) << "process " << pid << " outlived its test";
    }
}

}  // namespace

/*
 * Checks that an exception escaping a detached task or a timer callback is reported and logged as
 * a [FATAL] line while other work goes on. Tasks sleep on the fake clock, so advancing it resumes
 * them and makes them throw inside the test's own call. The fixture resets the static logger and
 * line buffer around each test and opens a log file, which the tests then read back from disk. The
 * last test needs none of this and looks only at the text made from an exception.
 */
#include "core/app_clock.h"
#include "core/error_guard.h"
#include "core/file_logger.h"
#include "core/log_buffer.h"
#include "support/fake_clock.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <stdexcept>

namespace {
QString readAll(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

// The throw comes after a suspension, so it happens when the clock resumes the task and not inside
// the startDetached call.
QCoro::Task<> failAfter(qint64 ms) {
    co_await AppClock::sleep(ms);
    throw AppException(QStringLiteral("the task broke"));
}

QCoro::Task<> markAfter(qint64 ms, bool *ran) {
    co_await AppClock::sleep(ms);
    *ran = true;
}

class ErrorGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        FileLogger::resetForTests();
        LogBuffer::resetForTests();
        ASSERT_TRUE(FileLogger::init().has_value());
    }
    void TearDown() override {
        FileLogger::resetForTests();
        LogBuffer::resetForTests();
    }
    // Members are built before SetUp and destroyed after TearDown, so the logger is reset while
    // its folder still exists.
    TempHome home;
    FakeClock clock;
};
}  // namespace

TEST_F(ErrorGuardTest, ThrowingTaskIsLoggedToTheFileNotTheBufferAndTheNextTaskRuns) {
    // The count is not reset by the fixture, so only its growth is compared.
    const int before = ErrorGuard::reportedCount();
    bool laterRan = false;
    startDetached(failAfter(10));
    startDetached(markAfter(20, &laterRan));
    clock.advance(30);

    EXPECT_EQ(ErrorGuard::reportedCount(), before + 1);
    EXPECT_TRUE(laterRan);
    // The fatal line is on disk at once, without waiting for the flush timer.
    const QString file = readAll(FileLogger::currentPath());
    EXPECT_TRUE(file.contains(QStringLiteral("] [FATAL] the task broke\n"))) << file.toStdString();
    // The trace names the frames of the place that threw.
    EXPECT_TRUE(file.contains(QStringLiteral("\n#0 "))) << file.toStdString();
    for (const QString &line : LogBuffer::snapshot()) EXPECT_FALSE(line.contains(QStringLiteral("[FATAL]")));
}

TEST_F(ErrorGuardTest, ThrowingTimerCallbackIsReportedAndTheTimerKeepsGoing) {
    int calls = 0;
    ClockTimer timer;
    QObject::connect(&timer, &ClockTimer::timeout, [&] {
        ++calls;
        throw std::runtime_error("timer callback failed");
    });
    timer.start(100);
    // A period of 100 passes 100, 200 and 300 within 350, hence three calls although each one
    // throws.
    clock.advance(350);
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(readAll(FileLogger::currentPath()).contains(QStringLiteral("[FATAL] timer callback failed")));
}

TEST(ErrorGuardText, ForeignErrorsAndUnknownThrowsGetATextAndATrace) {
    struct Case {
        std::exception_ptr error;
        QString firstLine;
    };
    // The thrown int is no std::exception and has no text of its own, so it gets a fixed one.
    const Case cases[] = {
        {std::make_exception_ptr(AppException(QStringLiteral("服务器繁忙"))), QStringLiteral("[FATAL] 服务器繁忙")},
        {std::make_exception_ptr(std::runtime_error("plain")), QStringLiteral("[FATAL] plain")},
        {std::make_exception_ptr(42), QStringLiteral("[FATAL] unknown error")},
    };
    for (const Case &c : cases) {
        const QStringList lines = ErrorGuard::fatalText(c.error).split(QLatin1Char('\n'));
        ASSERT_GE(lines.size(), 2);
        EXPECT_EQ(lines.first(), c.firstLine);
        EXPECT_TRUE(lines.at(1).startsWith(QStringLiteral("#0 ")));
    }
}

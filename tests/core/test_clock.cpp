#include "core/app_clock.h"
#include "core/error_guard.h"
#include "support/fake_clock.h"
#include "support/task_runner.h"

#include <gtest/gtest.h>

#include <QPointer>

namespace {
QCoro::Task<int> sleepThenReturn(qint64 ms, int value) {
    co_await AppClock::sleep(ms);
    co_return value;
}
}  // namespace

TEST(FakeClockTest, FiresTimersInDueOrderAndMovesBothClocks) {
    FakeClock clock;
    const qint64 wall0 = clock.wallMs();
    QStringList order;
    ClockTimer a, b, repeating;
    a.setSingleShot(true);
    b.setSingleShot(true);
    QObject::connect(&a, &ClockTimer::timeout, [&] {
        order << QStringLiteral("a@%1").arg(AppClock::nowMs() - wall0);
    });
    QObject::connect(&b, &ClockTimer::timeout, [&] {
        order << QStringLiteral("b@%1").arg(AppClock::nowMs() - wall0);
    });
    QObject::connect(&repeating, &ClockTimer::timeout, [&] {
        order << QStringLiteral("r@%1").arg(AppClock::nowMs() - wall0);
    });
    b.start(300);
    a.start(100);
    repeating.start(200);
    clock.advance(450);
    EXPECT_EQ(order, (QStringList{"a@100", "r@200", "b@300", "r@400"}));
    EXPECT_EQ(clock.wallMs() - wall0, 450);
    EXPECT_FALSE(a.isActive());
    EXPECT_TRUE(repeating.isActive());
    // Single-shot timers are counted by their delay; periodic ones are not.
    EXPECT_EQ(clock.singleShotsArmed(100), 1);
    EXPECT_EQ(clock.singleShotsArmed(300), 1);
    EXPECT_EQ(clock.singleShotsArmed(200), 0);
    repeating.stop();
    EXPECT_EQ(clock.armedTimers(), 0);
}

TEST(FakeClockTest, RestartingATimerReplacesItsDueTime) {
    FakeClock clock;
    int fired = 0;
    ClockTimer t;
    t.setSingleShot(true);
    QObject::connect(&t, &ClockTimer::timeout, [&] { ++fired; });
    t.start(100);
    clock.advance(60);
    t.start(100);
    clock.advance(60);
    EXPECT_EQ(fired, 0);
    clock.advance(40);
    EXPECT_EQ(fired, 1);
}

TEST(FakeClockTest, SleepingCoroutineResumesWhenTheClockPassesItsTime) {
    FakeClock clock;
    bool done = false;
    int result = 0;
    auto task = [](bool *done, int *result) -> QCoro::Task<> {
        *result = co_await sleepThenReturn(240'000, 7);
        *done = true;
    }(&done, &result);
    EXPECT_EQ(clock.singleShotsArmed(240'000), 1);
    clock.advance(239'999);
    EXPECT_FALSE(done);
    clock.advance(1);
    EXPECT_TRUE(done);
    EXPECT_EQ(result, 7);
}

TEST(FakeClockTest, SingleShotIsDroppedWithItsContext) {
    FakeClock clock;
    int fired = 0;
    auto *context = new QObject;
    ClockTimer::singleShot(50, context, [&] { ++fired; });
    ClockTimer::singleShot(50, nullptr, [&] { ++fired; });
    delete context;
    clock.advance(100);
    EXPECT_EQ(fired, 1);
}

TEST(SystemClockTest, RealTimerFiresOnTheEventLoop) {
    EXPECT_EQ(runTask(sleepThenReturn(5, 3), 5000), 3);
}

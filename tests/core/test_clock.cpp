#include "core/app_clock.h"
#include "core/error_guard.h"
#include "support/fake_clock.h"
#include "support/task_runner.h"

#include <gtest/gtest.h>

#include <QNetworkDatagram>
#include <QPointer>
#include <QSemaphore>
#include <QThread>
#include <QUdpSocket>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <poll.h>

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

// A program kept busy for a second finds, when it gets to run again, the
// answer that came meanwhile and its own time limit passed. The answer is
// read first, as the event loop reads ready sockets before due timers: a
// test whose clock follows real time must not end the wait in between.
TEST(FakeClockTest, CatchingUpReadsWhatReachedASocketBeforeFiringTheTimersItPasses) {
    FakeClock clock;
    const qint64 mono0 = clock.monotonicMs();
    QStringList order;
    QUdpSocket receiver, sender;
    ASSERT_TRUE(receiver.bind(QHostAddress(QHostAddress::LocalHost), 0));
    QObject::connect(&receiver, &QUdpSocket::readyRead, [&] {
        while (receiver.hasPendingDatagrams()) {
            receiver.receiveDatagram();
            order << QStringLiteral("answer@%1").arg(AppClock::monotonicMs() - mono0);
        }
    });
    ClockTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &ClockTimer::timeout, [&] {
        order << QStringLiteral("limit@%1").arg(AppClock::monotonicMs() - mono0);
    });
    limit.start(800);
    ASSERT_EQ(sender.writeDatagram("answer", QHostAddress(QHostAddress::LocalHost), receiver.localPort()), 6);
    // In the socket, not yet read: the loop has not turned since.
    pollfd waiting{int(receiver.socketDescriptor()), POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 10'000), 1);
    clock.catchUp(1'000);
    EXPECT_EQ(order.join(QLatin1Char(' ')).toStdString(), "answer@0 limit@800");
    EXPECT_EQ(clock.monotonicMs() - mono0, 1'000);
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

// Timers that live on another thread: a worker's, armed, fired and destroyed
// there while the test's thread moves the clock.
namespace {

class Worker {
public:
    Worker() {
        _thread.start();
        _context.moveToThread(&_thread);
    }
    ~Worker() {
        _thread.quit();
        _thread.wait();
    }
    // Runs `fn` on the worker's thread and waits for it.
    template <typename Fn>
    void run(Fn fn) {
        QMetaObject::invokeMethod(&_context, std::move(fn), Qt::BlockingQueuedConnection);
    }
    // Runs `fn` there without waiting.
    template <typename Fn>
    void post(Fn fn) {
        QMetaObject::invokeMethod(&_context, std::move(fn), Qt::QueuedConnection);
    }

private:
    QThread _thread;
    QObject _context;
};

}  // namespace

TEST(FakeClockTest, WorkerTimersDestroyedWhileTheClockFiresThemAreNeverTouched) {
    FakeClock clock;
    Worker worker;
    std::atomic<bool> churning{true};
    std::atomic<int> fired{0};
    worker.post([&] {
        // Made, armed and destroyed again and again; now and then the
        // worker takes the fires the clock posted to it.
        std::vector<std::unique_ptr<ClockTimer>> previous;
        for (int round = 0; round < 4000; ++round) {
            std::vector<std::unique_ptr<ClockTimer>> made;
            for (int i = 0; i < 6; ++i) {
                auto t = std::make_unique<ClockTimer>();
                t->setSingleShot(i % 2 == 0);
                QObject::connect(t.get(), &ClockTimer::timeout, [&fired] { ++fired; });
                t->start(i % 3);
                made.push_back(std::move(t));
            }
            if (round % 8 == 0) QCoreApplication::processEvents();
            previous = std::move(made);  // the round before's timers go
        }
        previous.clear();
        QCoreApplication::processEvents();
        churning = false;
    });
    int advances = 0;
    while (churning) {
        clock.advance(1);
        ++advances;
    }
    worker.run([] {});
    EXPECT_GT(advances, 0);
    EXPECT_EQ(clock.armedTimers(), 0) << "every timer was destroyed and so disarmed";
}

TEST(FakeClockTest, AFireOverTakenByARestartOnTheTimersThreadIsDropped) {
    FakeClock clock;
    Worker worker;
    std::unique_ptr<ClockTimer> timer;
    std::atomic<int> fired{0};
    worker.run([&] {
        timer = std::make_unique<ClockTimer>();
        timer->setSingleShot(true);
        QObject::connect(timer.get(), &ClockTimer::timeout, [&fired] { ++fired; });
        timer->start(10);
    });
    // The worker is busy while the clock posts the fire; the restart it then
    // makes comes before the fire reaches it.
    QSemaphore busy;
    worker.post([&] {
        busy.acquire();
        timer->start(100);
    });
    clock.advance(10);
    busy.release();
    worker.run([] {});
    EXPECT_EQ(fired, 0) << "the fire of the first arming came after the restart";
    clock.advance(99);
    worker.run([] {});
    EXPECT_EQ(fired, 0);
    clock.advance(1);
    worker.run([] {});
    EXPECT_EQ(fired, 1);
    worker.run([&] { timer.reset(); });
}

TEST(FakeClockTest, EndingStopsAWorkersTimersOnTheirOwnThread) {
    auto clock = std::make_unique<FakeClock>();
    Worker worker;
    std::unique_ptr<ClockTimer> waiting, posted;
    std::atomic<int> fired{0};
    worker.run([&] {
        waiting = std::make_unique<ClockTimer>();
        posted = std::make_unique<ClockTimer>();
        QObject::connect(waiting.get(), &ClockTimer::timeout, [&fired] { ++fired; });
        QObject::connect(posted.get(), &ClockTimer::timeout, [&fired] { ++fired; });
        waiting->start(1000);
        posted->start(10);  // periodic: a late fire would arm it again on the clock
    });
    QSemaphore busy;
    worker.post([&] { busy.acquire(); });
    clock->advance(10);  // the fire of `posted` waits behind the busy worker
    // The worker goes on once the clock has begun to end (it puts the system
    // clock back as it does).
    const ClockSource *fake = clock.get();
    std::thread release([&] {
        while (&AppClock::source() == fake) std::this_thread::yield();
        busy.release();
    });
    clock.reset();  // waits until the worker has stopped both
    release.join();
    bool active = true;
    worker.run([&] {
        active = waiting->isActive() || posted->isActive();
        // Armed again, they go on the system clock.
        posted->start(60'000);
    });
    EXPECT_FALSE(active);
    EXPECT_EQ(fired, 0) << "a timer fired on a clock that had ended";
    worker.run([&] {
        waiting.reset();
        posted.reset();
    });
}

// The stop that an ending clock posts to a worker's timer may come after the
// worker has stopped that timer itself and the clock has gone.
TEST(FakeClockTest, AStopPostedAsTheClockEndsIsSafeAfterTheClockHasGone) {
    auto clock = std::make_unique<FakeClock>();
    Worker worker;
    std::unique_ptr<ClockTimer> timer;
    worker.run([&] {
        timer = std::make_unique<ClockTimer>();
        timer->start(1000);
    });
    // Busy while the clock ends and posts its stop; then it stops the timer
    // itself, ahead of that stop, and takes that stop only once the clock
    // has gone.
    QSemaphore busy;
    std::atomic<bool> gone{false};
    worker.post([&] {
        busy.acquire();
        timer->stop();
        while (!gone) std::this_thread::yield();
    });
    const ClockSource *fake = clock.get();
    std::thread release([&] {
        while (&AppClock::source() == fake) std::this_thread::yield();
        // The stop is posted right after the system clock is back.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        busy.release();
    });
    clock.reset();  // ends once the worker has stopped the timer
    gone = true;
    release.join();
    worker.run([] {});  // the clock's stop has come by now
    EXPECT_FALSE(timer->isActive());
    worker.run([&] { timer.reset(); });
}

namespace {

// A source that takes its time to answer, and tells whether it was read
// after it had been destroyed.
class SlowSource final : public ClockSource {
public:
    SlowSource(std::atomic<bool> &inside, std::atomic<bool> &ended, std::atomic<bool> &readAfterEnd)
        : _inside(inside), _ended(ended), _readAfterEnd(readAfterEnd) {}
    ~SlowSource() override { _ended = true; }
    qint64 wallMs() const override { return slowly(_wall); }
    qint64 monotonicMs() const override { return slowly(_mono); }
    void arm(ClockTimer *, qint64) override {}
    void disarm(ClockTimer *) override {}

private:
    qint64 slowly(const qint64 &value) const {
        _inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (_ended) _readAfterEnd = true;
        return value;
    }
    std::atomic<bool> &_inside;
    std::atomic<bool> &_ended;
    std::atomic<bool> &_readAfterEnd;
    qint64 _wall = 1'000;
    qint64 _mono = 2'000;
};

}  // namespace

// Threads read the time while a test puts its clock away and destroys it:
// putting it away waits until none of them is still inside it.
TEST(AppClockTest, ASourceIsPutAwayOnlyOnceNoThreadIsStillReadingIt) {
    std::atomic<bool> inside{false}, ended{false}, readAfterEnd{false};
    auto source = std::make_unique<SlowSource>(inside, ended, readAfterEnd);
    AppClock::install(source.get());
    std::atomic<qint64> read{0};
    std::thread reader([&read] { read = AppClock::nowMs(); });
    while (!inside) std::this_thread::yield();
    AppClock::install(nullptr);
    source.reset();
    reader.join();
    EXPECT_FALSE(readAfterEnd) << "a thread was still reading a clock that had been put away and destroyed";
    EXPECT_EQ(read.load(), 1'000);
    EXPECT_NE(AppClock::nowMs(), 1'000);
}

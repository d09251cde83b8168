#pragma once

#include "core/app_clock.h"

#include <QDateTime>

#include <atomic>
#include <memory>
#include <optional>

// A clock that moves only when the test says so. Installs itself on
// construction and puts the system clock back when destroyed.
//
// Timers of other threads (a worker's) may be armed, disarmed and destroyed
// by their own thread at any time. The clock never calls into such a timer
// once its lock is let go: the timer may be gone by then. It posts to it
// under the lock instead (a destroyed timer drops what was posted to it), and
// its destructor waits until each of them has been stopped on its own thread.
// The destructor first puts the system clock back, which waits until no
// other thread is inside a reading or an arming of this one any more.
class FakeClock final : public ClockSource {
public:
    // Starts at the given wall time (ms since the epoch); the default is
    // 2026-12-14 10:00:00 local time.
    explicit FakeClock(qint64 wallStartMs = defaultStart());
    ~FakeClock() override;

    static qint64 defaultStart();

    qint64 wallMs() const override { return _wall; }
    qint64 monotonicMs() const override { return _mono; }
    // Called on the timer's own thread.
    void arm(ClockTimer *timer, qint64 ms) override;
    void disarm(ClockTimer *timer) override;

    // Moves both clocks forward by `ms`, firing every timer that comes due on
    // the way, in order of due time (and of arming for equal times). A timer
    // of another thread fires there, once that thread takes the fire; one
    // restarted or stopped there before then does not fire.
    void advance(qint64 ms);
    // Moves the clock on by `ms` as time passes for a program that was kept
    // busy that long: what reached its sockets meanwhile is handled before
    // the timers that come due then. A turn of the event loop comes before
    // each step of at most kCatchUpStepMs. A test whose clock follows real
    // time moves it on this way: advance() fires every due timer with no
    // turn of the loop between them, so after a stall of the loop one step
    // of the whole stall's share would end a wait whose answer already lies
    // unread in a socket (a STUN round did, with all its answers waiting).
    static constexpr qint64 kCatchUpStepMs = 50;
    void catchUp(qint64 ms);
    // Sets the wall clock only (a change of the system time).
    void setWallMs(qint64 ms) { _wall = ms; }
    int armedTimers() const;
    // How many single-shot timers (a coroutine's sleep, a one-off) have been
    // armed to fire `ms` after their arming. A flow that pauses on the clock
    // after a peer's reply has read that reply once its pause is armed: a
    // test moves the clock on only then, or the pause begins after the
    // advance and never comes due.
    int singleShotsArmed(qint64 ms) const;

    // How long until the single-shot timer armed last of those armed to fire
    // `ms` after their arming comes due (none when no such one is armed). A
    // flow's pause is that timer just after the flow armed it; moving the
    // clock on by exactly this passes the pause without also passing the
    // short limits of whatever the flow starts the moment the pause ends.
    std::optional<qint64> dueInMs(qint64 ms) const;
    // How long until the next armed timer of any kind comes due.
    std::optional<qint64> dueInMs() const;

private:
    struct State;
    // On the timer's own thread: the fire posted as `post` reaches `timer`.
    // The state outlives the clock for a stale fire; while the fire is not
    // stale the timer is among the posted ones, and the clock does not end
    // before it leaves them.
    static void deliver(const std::shared_ptr<State> &state, ClockTimer *timer, quint64 post);

    std::atomic<qint64> _wall;
    std::atomic<qint64> _mono = 1'000'000;
    // The timers and their lock. Shared with the fires and the stops posted
    // to timers of other threads, which may come after the clock has ended
    // (stale ones, for a timer stopped or restarted since).
    std::shared_ptr<State> _state;
};

// Wall time (ms since the epoch) of a local date and time, where the fake
// clock starts or is set to.
inline qint64 localMs(QDate day, QTime time) { return QDateTime(day, time).toMSecsSinceEpoch(); }

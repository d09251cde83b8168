#pragma once

#include "core/app_clock.h"

#include <QDateTime>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

// A clock that moves only when the test says so. Installs itself on
// construction and puts the system clock back when destroyed.
class FakeClock final : public ClockSource {
public:
    // Starts at the given wall time (ms since the epoch); the default is
    // 2026-12-14 10:00:00 local time.
    explicit FakeClock(qint64 wallStartMs = defaultStart());
    ~FakeClock() override;

    static qint64 defaultStart();

    qint64 wallMs() const override { return _wall; }
    qint64 monotonicMs() const override { return _mono; }
    // Timers of other threads (a worker's) may be armed and disarmed from
    // their own thread at any time; they fire on their own thread too.
    void arm(ClockTimer *timer, qint64 ms) override;
    void disarm(ClockTimer *timer) override;

    // Moves both clocks forward by `ms`, firing every timer that comes due on
    // the way, in order of due time (and of arming for equal times).
    void advance(qint64 ms);
    // Sets the wall clock only (a change of the system time).
    void setWallMs(qint64 ms) { _wall = ms; }
    int armedTimers() const {
        const std::lock_guard lock(_mutex);
        return int(_armed.size());
    }
    // How many single-shot timers (a coroutine's sleep, a one-off) have been
    // armed to fire `ms` after their arming. A flow that pauses on the clock
    // after a peer's reply has read that reply once its pause is armed: a
    // test moves the clock on only then, or the pause begins after the
    // advance and never comes due.
    int singleShotsArmed(qint64 ms) const {
        const std::lock_guard lock(_mutex);
        const auto it = _singleShotsArmed.find(ms);
        return it == _singleShotsArmed.end() ? 0 : it->second;
    }

    // How long until the single-shot timer armed last of those armed to fire
    // `ms` after their arming comes due (none when no such one is armed). A
    // flow's pause is that timer just after the flow armed it; moving the
    // clock on by exactly this passes the pause without also passing the
    // short limits of whatever the flow starts the moment the pause ends.
    std::optional<qint64> dueInMs(qint64 ms) const;
    // How long until the next armed timer of any kind comes due.
    std::optional<qint64> dueInMs() const;

private:
    std::atomic<qint64> _wall;
    std::atomic<qint64> _mono = 1'000'000;
    mutable std::mutex _mutex;  // guards _seq, _armed and _singleShotsArmed
    quint64 _seq = 0;
    std::map<ClockTimer *, std::pair<qint64, quint64>> _armed;
    std::map<qint64, int> _singleShotsArmed;
    std::map<ClockTimer *, qint64> _armedMs;  // what each armed timer was armed for
};

// Wall time (ms since the epoch) of a local date and time, where the fake
// clock starts or is set to.
inline qint64 localMs(QDate day, QTime time) { return QDateTime(day, time).toMSecsSinceEpoch(); }

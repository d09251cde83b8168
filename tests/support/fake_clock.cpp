#include "support/fake_clock.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QPointer>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

struct FakeClock::State {
    mutable std::mutex mutex;  // guards everything below
    std::condition_variable settled;  // a timer left `armed` or `posted`
    bool ending = false;
    quint64 seq = 0;
    std::map<ClockTimer *, std::pair<qint64, quint64>> armed;  // due time, arming order
    std::map<ClockTimer *, qint64> armedMs;  // what each armed single shot was armed for
    std::map<qint64, int> singleShotsArmed;
    // Timers of other threads whose fire is posted and not yet taken, with
    // the number of that post. While a timer is here (or in `armed`), it
    // points at the clock, and the clock does not end.
    std::map<ClockTimer *, quint64> posted;
    quint64 posts = 0;

    bool holds(ClockTimer *timer) const { return armed.count(timer) > 0 || posted.count(timer) > 0; }
};

namespace {

// Whether another thread may be running `timer`'s code at this moment. A
// timer whose thread has ended (or never began) is touched only by the
// thread that owns what is left of it: the test's.
bool livesOnAnotherRunningThread(const ClockTimer *timer) {
    QThread *thread = timer->thread();
    return thread && thread != QThread::currentThread() && thread->isRunning();
}

}  // namespace

FakeClock::FakeClock(qint64 wallStartMs) : _wall(wallStartMs), _state(std::make_shared<State>()) {
    AppClock::install(this);
}

FakeClock::~FakeClock() {
    State &s = *_state;
    {
        // From here on a fire that reaches its timer stops it instead.
        const std::lock_guard lock(s.mutex);
        s.ending = true;
    }
    // Outside the lock, which an arming in progress waits for: once this
    // returns no other thread is inside a reading or an arming of this
    // clock, and none begins one. The timers armed here are all in `armed`
    // now; from now on only a fire already under way arms one again, and it
    // stops that timer itself.
    AppClock::install(nullptr);
    std::vector<ClockTimer *> ours;
    {
        const std::lock_guard lock(s.mutex);
        for (const auto &entry : s.armed) {
            ClockTimer *timer = entry.first;
            if (!livesOnAnotherRunningThread(timer)) {
                ours.push_back(timer);
                continue;
            }
            // Posted under the lock that the timer's destructor takes to
            // disarm it: a timer destroyed meanwhile drops the call. One
            // stopped by its thread meanwhile does not: the clock may have
            // ended by the time the call comes, so the call keeps the state
            // it reads alive itself.
            QMetaObject::invokeMethod(
                timer,
                [state = _state, timer] {
                    bool here = false;
                    {
                        const std::lock_guard lock(state->mutex);
                        here = state->holds(timer);
                    }
                    // Only this thread arms or destroys the timer.
                    if (here) timer->stop();
                },
                Qt::QueuedConnection);
        }
        // A posted fire stops its timer instead of firing it when it comes;
        // one posted to a thread that has ended since never comes.
        for (auto it = s.posted.begin(); it != s.posted.end();) {
            if (livesOnAnotherRunningThread(it->first)) {
                ++it;
            } else {
                ours.push_back(it->first);
                it = s.posted.erase(it);
            }
        }
    }
    for (ClockTimer *timer : ours) timer->stop();
    // The bound only ends a hang: a thread that no longer takes its events
    // while its timers are armed here.
    std::unique_lock lock(s.mutex);
    if (!s.settled.wait_for(lock, std::chrono::minutes(2), [&s] { return s.armed.empty() && s.posted.empty(); }))
        qFatal("FakeClock: %d timer(s) of another thread were never stopped; end that thread's work before the clock",
               int(s.armed.size() + s.posted.size()));
}

qint64 FakeClock::defaultStart() {
    return QDateTime(QDate(2026, 12, 14), QTime(10, 0, 0)).toMSecsSinceEpoch();
}

void FakeClock::arm(ClockTimer *timer, qint64 ms) {
    State &s = *_state;
    const std::lock_guard lock(s.mutex);
    s.posted.erase(timer);  // a fire still on its way is stale now
    s.armed[timer] = {_mono + qMax<qint64>(0, ms), s.seq++};
    if (timer->isSingleShot()) {
        s.armedMs[timer] = ms;
        ++s.singleShotsArmed[ms];
    } else {
        s.armedMs.erase(timer);
    }
}

void FakeClock::disarm(ClockTimer *timer) {
    State &s = *_state;
    const std::lock_guard lock(s.mutex);
    s.armed.erase(timer);
    s.armedMs.erase(timer);
    s.posted.erase(timer);
    s.settled.notify_all();
}

int FakeClock::armedTimers() const {
    const std::lock_guard lock(_state->mutex);
    return int(_state->armed.size());
}

int FakeClock::singleShotsArmed(qint64 ms) const {
    const std::lock_guard lock(_state->mutex);
    const auto it = _state->singleShotsArmed.find(ms);
    return it == _state->singleShotsArmed.end() ? 0 : it->second;
}

std::optional<qint64> FakeClock::dueInMs(qint64 ms) const {
    const State &s = *_state;
    const std::lock_guard lock(s.mutex);
    std::optional<std::pair<qint64, quint64>> last;  // due time, arming order
    for (const auto &[timer, due] : s.armed) {
        const auto it = s.armedMs.find(timer);
        if (it == s.armedMs.end() || it->second != ms) continue;
        if (!last || due.second > last->second) last = due;
    }
    if (!last) return std::nullopt;
    return qMax<qint64>(0, last->first - _mono);
}

std::optional<qint64> FakeClock::dueInMs() const {
    const State &s = *_state;
    const std::lock_guard lock(s.mutex);
    std::optional<qint64> soonest;
    for (const auto &entry : s.armed)
        if (!soonest || entry.second.first < *soonest) soonest = entry.second.first;
    if (!soonest) return std::nullopt;
    return qMax<qint64>(0, *soonest - _mono);
}

void FakeClock::advance(qint64 ms) {
    State &s = *_state;
    const qint64 target = _mono + qMax<qint64>(0, ms);
    for (;;) {
        ClockTimer *timer = nullptr;
        {
            const std::lock_guard lock(s.mutex);
            auto next = s.armed.end();
            for (auto it = s.armed.begin(); it != s.armed.end(); ++it) {
                if (it->second.first > target) continue;
                if (next == s.armed.end() || it->second < next->second) next = it;
            }
            if (next == s.armed.end()) break;
            _wall += next->second.first - _mono;
            _mono = next->second.first;
            ClockTimer *due = next->first;
            s.armedMs.erase(due);
            s.armed.erase(next);
            // Alive here: its destructor waits for this lock to disarm it.
            // Once the lock is let go, a timer of another thread may be gone
            // at any moment, so it is only posted to, under the lock.
            if (due->thread() == QThread::currentThread()) {
                timer = due;
            } else {
                const quint64 post = ++s.posts;
                s.posted[due] = post;
                QMetaObject::invokeMethod(
                    due, [state = _state, due, post] { deliver(state, due, post); }, Qt::QueuedConnection);
            }
        }
        // Only this thread destroys a timer of its own.
        if (timer) timer->fire();
        // Coroutines waiting on a timer resume through queued calls; run them
        // now so that a flow moves on within the same advance.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    _wall += target - _mono;
    _mono = target;
}

void FakeClock::catchUp(qint64 ms) {
    // No step at all still fires what is due now, as advance(0) does.
    do {
        const qint64 step = qBound<qint64>(0, ms, kCatchUpStepMs);
        QCoreApplication::processEvents();
        advance(step);
        ms -= step;
    } while (ms > 0);
}

void FakeClock::deliver(const std::shared_ptr<State> &state, ClockTimer *timer, quint64 post) {
    State &s = *state;
    bool ending = false;
    {
        const std::lock_guard lock(s.mutex);
        const auto it = s.posted.find(timer);
        // Stopped or restarted since the post: that fire is stale.
        if (it == s.posted.end() || it->second != post) return;
        ending = s.ending;
    }
    if (ending) {
        // The stop takes the timer out of `posted`, and only then may the
        // clock it points at end.
        timer->stop();
        return;
    }
    const QPointer<ClockTimer> alive(timer);
    timer->fire();
    bool stop = false;
    {
        const std::lock_guard lock(s.mutex);
        const auto it = s.posted.find(timer);
        if (it != s.posted.end() && it->second == post) s.posted.erase(it);
        // A periodic timer armed itself again during the fire, as the clock
        // began to end.
        stop = s.ending && alive && s.armed.count(timer) > 0;
        s.settled.notify_all();
    }
    if (stop) timer->stop();
}

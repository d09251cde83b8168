#include "support/fake_clock.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QThread>

#include <vector>

FakeClock::FakeClock(qint64 wallStartMs) : _wall(wallStartMs) { AppClock::install(this); }

FakeClock::~FakeClock() {
    std::vector<ClockTimer *> armed;
    {
        const std::lock_guard lock(_mutex);
        for (auto &entry : _armed) armed.push_back(entry.first);
    }
    for (ClockTimer *t : armed) t->stop();
    AppClock::install(nullptr);
}

qint64 FakeClock::defaultStart() {
    return QDateTime(QDate(2026, 12, 14), QTime(10, 0, 0)).toMSecsSinceEpoch();
}

void FakeClock::arm(ClockTimer *timer, qint64 ms) {
    const std::lock_guard lock(_mutex);
    _armed[timer] = {_mono + qMax<qint64>(0, ms), _seq++};
    if (timer->isSingleShot())
        _armedMs[timer] = ms;
    else
        _armedMs.erase(timer);
    if (timer->isSingleShot()) ++_singleShotsArmed[ms];
}

void FakeClock::disarm(ClockTimer *timer) {
    const std::lock_guard lock(_mutex);
    _armed.erase(timer);
    _armedMs.erase(timer);
}

std::optional<qint64> FakeClock::dueInMs(qint64 ms) const {
    const std::lock_guard lock(_mutex);
    std::optional<std::pair<qint64, quint64>> last;  // due time, arming order
    for (const auto &[timer, due] : _armed) {
        const auto it = _armedMs.find(timer);
        if (it == _armedMs.end() || it->second != ms) continue;
        if (!last || due.second > last->second) last = due;
    }
    if (!last) return std::nullopt;
    return qMax<qint64>(0, last->first - _mono);
}

std::optional<qint64> FakeClock::dueInMs() const {
    const std::lock_guard lock(_mutex);
    std::optional<qint64> soonest;
    for (const auto &entry : _armed)
        if (!soonest || entry.second.first < *soonest) soonest = entry.second.first;
    if (!soonest) return std::nullopt;
    return qMax<qint64>(0, *soonest - _mono);
}

void FakeClock::advance(qint64 ms) {
    const qint64 target = _mono + qMax<qint64>(0, ms);
    for (;;) {
        ClockTimer *timer = nullptr;
        {
            const std::lock_guard lock(_mutex);
            auto next = _armed.end();
            for (auto it = _armed.begin(); it != _armed.end(); ++it) {
                if (it->second.first > target) continue;
                if (next == _armed.end() || it->second < next->second) next = it;
            }
            if (next == _armed.end()) break;
            timer = next->first;
            _wall += next->second.first - _mono;
            _mono = next->second.first;
            _armedMs.erase(next->first);
            _armed.erase(next);
        }
        if (timer->thread() == QThread::currentThread()) {
            timer->fire();
        } else {
            // Fired where it lives; a timer destroyed before then is skipped.
            QMetaObject::invokeMethod(timer, [timer] { timer->fire(); }, Qt::QueuedConnection);
        }
        // Coroutines waiting on a timer resume through queued calls; run them
        // now so that a flow moves on within the same advance.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    _wall += target - _mono;
    _mono = target;
}

#include "core/app_clock.h"

#include "core/error_guard.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <thread>
#include <qcoro/qcorosignal.h>

class SystemClockSource final : public ClockSource {
public:
    SystemClockSource() { _elapsed.start(); }
    qint64 wallMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
    qint64 monotonicMs() const override { return _elapsed.elapsed(); }
    void arm(ClockTimer *timer, qint64 ms) override {
        if (!timer->_qtimer) {
            timer->_qtimer = new QTimer(timer);
            timer->_qtimer->setSingleShot(true);
            timer->_qtimer->setTimerType(Qt::PreciseTimer);
            QObject::connect(timer->_qtimer, &QTimer::timeout, timer, &ClockTimer::fire);
        }
        timer->_qtimer->start(static_cast<int>(std::clamp<qint64>(ms, 0, INT_MAX)));
    }
    void disarm(ClockTimer *timer) override {
        if (timer->_qtimer) timer->_qtimer->stop();
    }

private:
    QElapsedTimer _elapsed;
};

namespace {
SystemClockSource &systemSource() {
    static SystemClockSource s;
    return s;
}
// Read by every thread that reads the time or arms a timer (the presence
// worker's, pool threads that print) while a test may put its own clock in
// and then destroy it.
std::atomic<ClockSource *> g_source{nullptr};

// A thread takes the installed source and then calls it; the source must not
// go in between. Each call is counted on one of two counters, the one that
// `g_phase` names when the call begins. install() puts the new source in,
// then twice switches the phase and waits until the counter of the phase it
// left is back at zero. A call that took the old source was counted before
// the new one went in, on one of the two counters, and has returned by then;
// a call that begins later takes the new one. Each wait is only for calls
// that began before its switch, so a thread that keeps reading the time
// cannot keep an install waiting for ever. Installs are rare (tests) and go
// one at a time.
std::atomic<int> g_phase{0};
std::atomic<int> g_inCall[2];
std::mutex g_installing;

template <typename Fn>
decltype(auto) callSource(Fn &&fn) {
    const int phase = g_phase.load();
    g_inCall[phase].fetch_add(1);
    struct Leave {
        int phase;
        ~Leave() { g_inCall[phase].fetch_sub(1); }
    } leave{phase};
    ClockSource *installed = g_source.load();
    return fn(installed ? *installed : systemSource());
}
}  // namespace

ClockSource &AppClock::source() {
    ClockSource *installed = g_source.load(std::memory_order_acquire);
    return installed ? *installed : systemSource();
}

void AppClock::install(ClockSource *source) {
    const std::lock_guard lock(g_installing);
    g_source.store(source);
    for (int round = 0; round < 2; ++round) {
        const int left = g_phase.load();
        g_phase.store(1 - left);
        while (g_inCall[left].load() != 0) std::this_thread::yield();
    }
}

qint64 AppClock::nowMs() {
    return callSource([](ClockSource &s) { return s.wallMs(); });
}

qint64 AppClock::monotonicMs() {
    return callSource([](ClockSource &s) { return s.monotonicMs(); });
}

QDateTime AppClock::localNow() { return QDateTime::fromMSecsSinceEpoch(nowMs()); }

QCoro::Task<> AppClock::sleep(qint64 ms) {
    ClockTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await qCoro(&timer, &ClockTimer::timeout);
}

ClockTimer::ClockTimer(QObject *parent) : QObject(parent) {}

ClockTimer::~ClockTimer() { stop(); }

void ClockTimer::start() { start(_interval); }

void ClockTimer::start(qint64 ms) {
    stop();
    _interval = ms;
    _active = true;
    callSource([this, ms](ClockSource &s) {
        _armedOn = &s;
        s.arm(this, ms);
    });
}

void ClockTimer::stop() {
    if (_armedOn) _armedOn->disarm(this);
    _armedOn = nullptr;
    _active = false;
}

void ClockTimer::fire() {
    if (!_active) return;
    if (_singleShot) {
        _active = false;
        _armedOn = nullptr;
    } else {
        _armedOn->arm(this, _interval);
    }
    ErrorGuard::run([this] { emit timeout(); });
}

void ClockTimer::singleShot(qint64 ms, QObject *context, std::function<void()> fn) {
    auto *timer = new ClockTimer(context);
    timer->setSingleShot(true);
    QObject::connect(timer, &ClockTimer::timeout, timer, [timer, fn = std::move(fn)] {
        timer->deleteLater();
        fn();
    });
    timer->start(ms);
}

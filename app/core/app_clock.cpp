#include "core/app_clock.h"

#include "core/error_guard.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <climits>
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
// Read by every thread that arms a timer (the presence worker's among them)
// while a test may put its own clock in.
std::atomic<ClockSource *> g_source{nullptr};
}  // namespace

ClockSource &AppClock::source() {
    ClockSource *installed = g_source.load(std::memory_order_acquire);
    return installed ? *installed : systemSource();
}

void AppClock::install(ClockSource *source) { g_source.store(source, std::memory_order_release); }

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
    _armedOn = &AppClock::source();
    _armedOn->arm(this, ms);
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

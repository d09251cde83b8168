#include "messaging/app_presence_heartbeat.h"

#include "cloud/cloud_http.h"
#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/error_guard.h"

#include <QCoreApplication>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <coroutine>
#include <utility>
#include <vector>

using namespace Qt::Literals::StringLiterals;

// The one-shot completion of a start: settled when the worker announced
// itself, when the start failed, or when a restart dropped the start. Waiters
// resume inside settle(), so a restart replays the connects before anything
// else can reach the new worker.
class AppPresenceHeartbeat::ReadyGate {
public:
    enum class State { Pending, Ready, Failed, Dropped };
    State state = State::Pending;
    QString error;

    void settle(State s, const QString &why = {}) {
        if (state != State::Pending) return;
        state = s;
        error = why;
        auto waiters = std::move(_waiters);
        _waiters.clear();
        for (auto h : waiters) h.resume();
    }

    struct Awaiter {
        ReadyGate *gate;
        bool await_ready() const noexcept { return gate->state != State::Pending; }
        void await_suspend(std::coroutine_handle<> h) { gate->_waiters.push_back(h); }
        void await_resume() const noexcept {}
    };
    Awaiter operator co_await() { return Awaiter{this}; }

private:
    std::vector<std::coroutine_handle<>> _waiters;
};

namespace {

// The main side's end of a worker thread's port: a queued signal into the
// worker's receive slot, so Qt drops messages to a worker that is gone.
class PresencePort : public QObject {
    Q_OBJECT
signals:
    void toWorker(const OrderedJson &message);
    void stopWorker();
};

class ThreadWorkerHandle final : public PresenceWorkerHandle {
public:
    explicit ThreadWorkerHandle(const PresenceWorkerStart &s) {
        qRegisterMetaType<OrderedJson>("OrderedJson");
        _thread = new QThread;
        _thread->setObjectName(u"presence-worker-%1"_s.arg(s.generation));
        // Prefs are read here, on the main side: the worker only takes copies.
        auto *worker = new PresenceWorker(PresenceWorkerConfig{.generation = s.generation,
                                                               .fence = s.fence,
                                                               .linkFactory = {},
                                                               .caBundlePath = CloudHttp::caBundlePath()});
        worker->moveToThread(_thread);
        _port = new PresencePort;
        _relay = new QObject;

        QObject::connect(_thread, &QThread::started, worker, &PresenceWorker::start);
        QObject::connect(_port, &PresencePort::toWorker, worker, &PresenceWorker::receive);
        QObject::connect(_port, &PresencePort::stopWorker, worker, &PresenceWorker::stop);
        _links << QObject::connect(worker, &PresenceWorker::announced, _relay,
                                   [cb = s.onAnnounced](quint64) { cb(); });
        _links << QObject::connect(worker, &PresenceWorker::send, _relay,
                                   [cb = s.onMessage](const OrderedJson &m) { cb(m); });
        _links << QObject::connect(worker, &PresenceWorker::failed, _relay,
                                   [cb = s.onError](const QString &e) { cb(e); });
        // "shutdown" ends the worker like any other exit; stop() once its
        // links are closed. Direct: quit() is thread-safe, and the main
        // thread may be the one waiting for the end.
        QObject::connect(worker, &PresenceWorker::ended, _thread, &QThread::quit, Qt::DirectConnection);
        QObject::connect(worker, &PresenceWorker::stopped, _thread, &QThread::quit, Qt::DirectConnection);
        // The exit listener outlives stop(): the main side logs a superseded
        // generation's exit and otherwise restarts.
        QObject::connect(_thread, &QThread::finished, _relay, [cb = s.onExit] { cb(); });
        QObject::connect(_thread, &QThread::finished, worker, &QObject::deleteLater);
        QObject::connect(_thread, &QThread::finished, _thread, &QObject::deleteLater);
        QObject::connect(_thread, &QThread::finished, _relay, &QObject::deleteLater);
        _thread->start();
    }

    ~ThreadWorkerHandle() override {
        stop();
        delete _port;
    }

    void send(const OrderedJson &message) override {
        if (_port) emit _port->toWorker(message);
    }

    void stop() override {
        if (_stopped) return;
        _stopped = true;
        for (const auto &c : std::as_const(_links)) QObject::disconnect(c);
        _links.clear();
        // The worker closes its links cleanly and then ends its thread. A
        // stalled one does so when it wakes, if ever; until then the fence
        // keeps its links off the broker.
        emit _port->stopWorker();
        QObject::disconnect(_port, nullptr, nullptr, nullptr);
    }

    bool waitStopped(int ms) override {
        if (!_thread) return true;
        return _thread->wait(QDeadlineTimer(ms));
    }

private:
    QPointer<QThread> _thread;
    PresencePort *_port = nullptr;
    QPointer<QObject> _relay;
    QList<QMetaObject::Connection> _links;
    bool _stopped = false;
};

PresenceWorkerFactory &factoryOverride() {
    static PresenceWorkerFactory f;
    return f;
}

QString uidList(const OrderedJson &connects) { return connects.keys().join(u','); }

}  // namespace

AppPresenceHeartbeat &AppPresenceHeartbeat::instance() {
    // Never destroyed: the program ends without teardown, and its timers must
    // not outlive the clock they are armed on.
    static AppPresenceHeartbeat *self = new AppPresenceHeartbeat;
    return *self;
}

AppPresenceHeartbeat::AppPresenceHeartbeat()
    : _context(std::make_unique<QObject>()), _fence(std::make_shared<std::atomic<quint64>>(0)) {}

AppPresenceHeartbeat::~AppPresenceHeartbeat() = default;

qint64 AppPresenceHeartbeat::_now() const { return AppClock::monotonicMs(); }

void AppPresenceHeartbeat::_send(const OrderedJson &message) {
    if (_sendPort) _sendPort->send(message);
}

// ---- start ------------------------------------------------------------------

QCoro::Task<bool> AppPresenceHeartbeat::_ensureStarted() {
    for (;;) {
        if (_sendPort) co_return true;
        if (!_ready) {
            _start();
            continue;
        }
        auto gate = _ready;
        if (gate->state == ReadyGate::State::Pending) co_await *gate;
        if (gate->state == ReadyGate::State::Failed) co_return false;
        // A ready start always set the send port; never spin on one that did not.
        if (gate->state == ReadyGate::State::Ready && !_sendPort && _ready == gate) co_return false;
        // Ready (the send port is set), or dropped by a restart: look again.
    }
}

void AppPresenceHeartbeat::_start() {
    auto gate = std::make_shared<ReadyGate>();
    _ready = gate;
    const quint64 g = ++_generation;
    // From here on every link of an older worker is stale.
    _fence->store(g);

    PresenceWorkerStart s;
    s.generation = g;
    s.fence = _fence;
    s.onAnnounced = [this, g] { _onAnnounced(g); };
    s.onMessage = [this, g](const OrderedJson &m) { _onMessage(g, m); };
    s.onExit = [this, g] { _onExit(g); };
    s.onError = [this, g](const QString &e) { _onError(g, e); };

    try {
        const PresenceWorkerFactory &f = _factory ? _factory : factoryOverride();
        _worker = f ? f(s) : std::make_unique<ThreadWorkerHandle>(s);
        if (!_worker) throw AppException(u"no worker"_s);
    } catch (const std::exception &e) {
        const QString error = QString::fromUtf8(e.what());
        appPrint(u"[PRESENCE] worker start failed generation=%1 err=%2 (the watchdog tries again)"_s.arg(
            QString::number(g), error));
        _worker.reset();
        gate->settle(ReadyGate::State::Failed, error);
        // Not left dead for the rest of the run: the supervisor finds the
        // silence and starts again, no sooner than 10 s after this attempt.
        _lastRestartAt = _now();
        _lastAliveAt = _now() - kSilenceMs;
        _startSupervisor();
        return;
    }

    _liveGeneration = g;
    _lastAliveAt = _now();
    _startSupervisor();
    // A worker that never announces itself would keep every waiter waiting.
    const std::weak_ptr<ReadyGate> weak = gate;
    ClockTimer::singleShot(kStartLimitMs, _context.get(), [weak, g] {
        auto gt = weak.lock();
        if (!gt || gt->state != ReadyGate::State::Pending) return;
        appPrint(u"[PRESENCE] worker generation=%1 did not announce itself within %2ms"_s.arg(
            QString::number(g), QString::number(kStartLimitMs)));
        gt->settle(ReadyGate::State::Failed, u"start timed out"_s);
    });
}

void AppPresenceHeartbeat::_onAnnounced(quint64 g) {
    if (g != _liveGeneration || !_ready || _ready->state != ReadyGate::State::Pending) return;
    _sendPort = _worker.get();
    appPrint(u"[PRESENCE] worker ready generation=%1"_s.arg(QString::number(g)));
    _ready->settle(ReadyGate::State::Ready);
}

void AppPresenceHeartbeat::_onMessage(quint64 g, const OrderedJson &message) {
    if (g != _liveGeneration) return;
    const auto type = PresenceMessage::typeOf(message);
    if (!type) return;
    const QString uid = PresenceMessage::uid(message);
    switch (*type) {
    case PresenceMessageType::Alive: _lastAliveAt = _now(); break;
    case PresenceMessageType::McuOffline:
        if (onMcuOffline) onMcuOffline(uid, PresenceMessage::elapsedMs(message));
        break;
    case PresenceMessageType::McuAlive:
        if (onMcuAlive) onMcuAlive(uid);
        break;
    case PresenceMessageType::CssReady:
        if (onCssReady) onCssReady(uid);
        break;
    default: break;
    }
}

void AppPresenceHeartbeat::_onExit(quint64 g) {
    if (g != _liveGeneration) {
        appPrint(u"[PRESENCE] worker generation=%1 exited, superseded by generation=%2"_s.arg(
            QString::number(g), QString::number(_generation)));
        return;
    }
    appPrint(u"[PRESENCE] worker generation=%1 exited -> restart"_s.arg(QString::number(g)));
    _restart(u"worker exited"_s);
}

void AppPresenceHeartbeat::_onError(quint64 g, const QString &error) {
    if (g != _liveGeneration) return;
    appPrint(u"[PRESENCE] worker generation=%1 failed: %2 -> restart"_s.arg(QString::number(g), error));
    _restart(u"worker failed: "_s + error);
}

// ---- supervisor and restart ---------------------------------------------------

void AppPresenceHeartbeat::_startSupervisor() {
    _stopSupervisor();
    _supervisor = std::make_unique<ClockTimer>();
    _supervisor->setInterval(kSupervisorMs);
    QObject::connect(_supervisor.get(), &ClockTimer::timeout, _context.get(), [this] { _superviseOnce(); });
    _supervisor->start();
}

void AppPresenceHeartbeat::_stopSupervisor() {
    if (!_supervisor) return;
    _supervisor->stop();
    // Possibly inside its own timeout.
    _supervisor.release()->deleteLater();
}

void AppPresenceHeartbeat::_superviseOnce() {
    if (!_lastAliveAt) return;
    const qint64 silent = _now() - *_lastAliveAt;
    if (silent < kSilenceMs) return;
    appPrint(u"[PRESENCE] alive beacon silent for %1ms"_s.arg(QString::number(silent)));
    _restart(u"alive beacon timeout"_s);
}

void AppPresenceHeartbeat::_restart(const QString &reason) { startDetached(_restartTask(reason)); }

void AppPresenceHeartbeat::_killWorker(bool forGood) {
    if (_worker) {
        _worker->stop();
        _worker.reset();
    }
    // Its reports are ignored from now on, and its links are stale: no
    // generation is allowed on the broker until the next start.
    _liveGeneration = 0;
    _fence->store(0);
    _sendPort = nullptr;
    _lastAliveAt.reset();
    // Settled last: a waiter resumes inside settle() and may start the next
    // worker at once (a dropped start), or gives up (for good).
    if (auto gate = std::move(_ready)) {
        _ready.reset();
        gate->settle(forGood ? ReadyGate::State::Failed : ReadyGate::State::Dropped, u"presence stopped"_s);
    }
}

QCoro::Task<> AppPresenceHeartbeat::_restartTask(QString reason) {
    if (_restarting) co_return;
    const qint64 t = _now();
    if (_lastRestartAt && t - *_lastRestartAt < kRestartSpacingMs) {
        if (!_deferredRestart) {
            const qint64 age = t - *_lastRestartAt;
            const qint64 wait = kRestartSpacingMs - age;
            appPrint(u"[PRESENCE] restart deferred %1ms (reason=%2, last restart %3ms ago)"_s.arg(
                QString::number(wait), reason, QString::number(age)));
            _deferredRestart = std::make_unique<ClockTimer>();
            _deferredRestart->setSingleShot(true);
            QObject::connect(_deferredRestart.get(), &ClockTimer::timeout, _context.get(), [this, reason] {
                _deferredRestart.release()->deleteLater();
                _restart(u"deferred: "_s + reason);
            });
            _deferredRestart->start(wait);
        }
        co_return;
    }

    _lastRestartAt = t;
    _restarting = true;
    // This restart answers a deferred request too.
    if (_deferredRestart) {
        _deferredRestart->stop();
        _deferredRestart.release()->deleteLater();
    }
    appPrint(u"[PRESENCE] restart worker reason=%1 uids=[%2]"_s.arg(reason, uidList(_connects)));

    bool ok = false;
    QString failure;
    try {
        _stopSupervisor();
        _killWorker(false);
        const bool started = co_await _ensureStarted();
        if (!started || !_sendPort) {
            failure = _ready ? _ready->error : u"worker did not start"_s;
        } else {
            for (const auto &[uid, connect] : _connects.toObject()) _sendPort->send(connect);
            _flushPendingState(std::nullopt);
            appPrint(u"[PRESENCE] restart done: %1 device(s) restored"_s.arg(QString::number(_connects.size())));
            ok = true;
        }
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!ok) {
        appPrint(u"[PRESENCE] restart failed: %1 (the watchdog tries again after 5s)"_s.arg(failure));
        _lastAliveAt = _now() - kSilenceMs;
        _startSupervisor();
    }
    _restarting = false;
}

// ---- requests of the main side ---------------------------------------------

QCoro::Task<> AppPresenceHeartbeat::connect(PresenceConnect c) {
    c.clientId += u"_hb"_s;
    const OrderedJson message = PresenceMessage::connect(c);
    const quint64 disconnects = _disconnects.value(c.uid);
    const bool started = co_await _ensureStarted();
    // The device was let go while the worker started: opening its link now
    // would tell it that an app watches it again.
    if (_disconnects.value(c.uid) != disconnects) {
        appPrint(u"[PRESENCE] connect uid=%1 dropped: disconnected while the worker started"_s.arg(c.uid));
        co_return;
    }
    // Kept even when the start failed: the next start replays it.
    _connects.insert(c.uid, message);
    if (!started) {
        appPrint(u"[PRESENCE] connect uid=%1 waits: worker start failed (%2); replayed at the next start"_s.arg(
            c.uid, _ready ? _ready->error : QString()));
        co_return;
    }
    _send(message);
    _flushPendingState(c.uid);
}

bool AppPresenceHeartbeat::updateState(const QString &uid, const OrderedJson &state) {
    if (!_sendPort) {
        _pendingStates.insert(uid, state);
        if (AppPresenceFrame::_payloadIsRequest(state))
            appPrint(u"[PRESENCE-ISO] state deferred (worker not ready) uid=%1 payload=%2"_s.arg(
                uid, AppPresenceFrame::_payloadTag(state)));
        return false;
    }
    if (_lastAliveAt && _now() - *_lastAliveAt >= kSilenceMs) {
        appPrint(u"[PRESENCE] updateState uid=%1: alive beacon %2ms old, state kept"_s.arg(
            uid, QString::number(_now() - *_lastAliveAt)));
        _pendingStates.insert(uid, state);
        _restart(u"updateState saw stale beacon"_s);
        return false;
    }
    _send(PresenceMessage::state(uid, state));
    return true;
}

void AppPresenceHeartbeat::_flushPendingState(const std::optional<QString> &uid) {
    if (!_sendPort || _pendingStates.size() == 0) return;
    const QStringList uids = uid ? QStringList{*uid} : _pendingStates.keys();
    for (const QString &u : uids) {
        if (!_pendingStates.contains(u)) continue;
        const OrderedJson state = _pendingStates.value(u);
        _pendingStates.remove(u);
        // A device that was disconnected meanwhile has no link to take it.
        if (!_connects.contains(u)) continue;
        appPrint(u"[PRESENCE-ISO] flushing pending state uid=%1 payload=%2"_s.arg(u, AppPresenceFrame::_payloadTag(state)));
        _send(PresenceMessage::state(u, state));
    }
}

void AppPresenceHeartbeat::disconnect(const QString &uid, bool announceOffline) {
    _connects.remove(uid);
    _disconnects[uid] += 1;
    _send(PresenceMessage::disconnect(uid, announceOffline));
}

bool AppPresenceHeartbeat::reconnectUid(const QString &uid, const QString &reason) {
    if (!_sendPort || !_connects.contains(uid)) return false;
    appPrint(u"[PRESENCE] reconnect uid=%1 reason=%2"_s.arg(uid, reason));
    _send(_connects.value(uid));
    return true;
}

void AppPresenceHeartbeat::noteStatusSeenElsewhere(const QString &uid) {
    _send(PresenceMessage::statusSeenElsewhere(uid));
}

void AppPresenceHeartbeat::noteMediaSeen(const QString &uid) { _send(PresenceMessage::mediaSeen(uid)); }

void AppPresenceHeartbeat::monitorExitGrace(const QString &uid) { _send(PresenceMessage::monitorExitGrace(uid)); }

// ---- tests ---------------------------------------------------------------------

void AppPresenceHeartbeat::_reset() {
    _stopSupervisor();
    if (_deferredRestart) {
        _deferredRestart->stop();
        _deferredRestart.release()->deleteLater();
    }
    if (_worker) {
        _worker->stop();
        _worker->waitStopped(5000);
    }
    _killWorker(true);
    _connects = OrderedJson::object();
    _pendingStates = OrderedJson::object();
    _disconnects.clear();
    _restarting = false;
    _lastRestartAt.reset();
    // Timers made for earlier workers die with their context.
    _context = std::make_unique<QObject>();
    onMcuOffline = nullptr;
    onMcuAlive = nullptr;
    onCssReady = nullptr;
    _factory = factoryOverride();
}

void AppPresenceHeartbeat::resetForTests() {
    AppPresenceHeartbeat &self = instance();
    self._reset();
    factoryOverride() = nullptr;
    self._factory = nullptr;
    // Let stopped threads, their objects and timers go.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void AppPresenceHeartbeat::setWorkerFactoryForTests(PresenceWorkerFactory factory) {
    factoryOverride() = factory;
    instance()._factory = std::move(factory);
}

#include "app_presence_heartbeat.moc"

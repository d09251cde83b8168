#pragma once

#include "core/ordered_json.h"
#include "messaging/app_presence_state.h"
#include "messaging/presence_worker.h"

#include <QHash>
#include <QString>
#include <QtGlobal>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class ClockTimer;
class QObject;

// What the main side holds of a started worker.
class PresenceWorkerHandle {
public:
    virtual ~PresenceWorkerHandle() = default;
    // Posts one message to the worker.
    virtual void send(const OrderedJson &message) = 0;
    // Asks the worker to end and cuts it off: nothing it sends afterwards
    // arrives. A stalled worker may go on running for a while; the fence of
    // its links keeps it off the broker.
    virtual void stop() = 0;
    // Waits up to `ms` for a stopped worker to end (tests).
    virtual bool waitStopped(int ms) { return ms >= 0; }
};

// What a worker is started with. The callbacks run on the main loop; the
// main side has already bound them to this generation.
struct PresenceWorkerStart {
    quint64 generation = 0;
    PresenceFence fence;
    std::function<void()> onAnnounced;  // the worker runs and takes messages
    std::function<void(const OrderedJson &message)> onMessage;
    std::function<void()> onExit;
    std::function<void(const QString &error)> onError;
};

// Starts a worker; throws when it cannot.
using PresenceWorkerFactory = std::function<std::unique_ptr<PresenceWorkerHandle>(const PresenceWorkerStart &)>;

// The main-side half of the presence worker: one object for the process.
// The worker runs on its own thread with one MQTT link per device and is
// reached only through messages (the PresenceMessage schema); this half starts
// it, watches its alive beacon, restarts it when it falls silent, dies or
// fails, keeps every device's connect message and any undelivered state, and
// hands the worker's reports to the callbacks below on the main loop.
class AppPresenceHeartbeat final {
public:
    static AppPresenceHeartbeat &instance();

    // Opens (or reopens) the device's presence link. `c.clientId` is the main
    // session's client id; the link uses it followed by "_hb".
    QCoro::Task<> connect(PresenceConnect c);
    // True when the state went to the worker; false when it is kept for later.
    bool updateState(const QString &uid, const OrderedJson &state);
    void disconnect(const QString &uid, bool announceOffline = true);

    bool reconnectUid(const QString &uid, const QString &reason);
    void noteStatusSeenElsewhere(const QString &uid);
    void noteMediaSeen(const QString &uid);
    void monitorExitGrace(const QString &uid);

    std::function<void(const QString &uid, qint64 elapsedMs)> onMcuOffline;
    std::function<void(const QString &uid)> onMcuAlive;
    std::function<void(const QString &uid)> onCssReady;

    // Stops the worker and forgets everything (tests).
    static void resetForTests();
    // Replaces how a worker is started (tests); none: a real thread.
    static void setWorkerFactoryForTests(PresenceWorkerFactory factory);
    // Read-outs for tests.
    quint64 generation() const { return _generation; }
    bool isWorkerReady() const { return _sendPort != nullptr; }
    bool hasConnect(const QString &uid) const { return _connects.contains(uid); }
    bool hasPendingState(const QString &uid) const { return _pendingStates.contains(uid); }

    static constexpr qint64 kSupervisorMs = 5000;
    static constexpr qint64 kSilenceMs = 10'000;
    static constexpr qint64 kRestartSpacingMs = 10'000;
    // A started worker that has not announced itself by then counts as failed.
    static constexpr qint64 kStartLimitMs = 10'000;

private:
    class ReadyGate;

    AppPresenceHeartbeat();
    ~AppPresenceHeartbeat();

    QCoro::Task<bool> _ensureStarted();
    void _start();
    void _onAnnounced(quint64 generation);
    void _onMessage(quint64 generation, const OrderedJson &message);
    void _onExit(quint64 generation);
    void _onError(quint64 generation, const QString &error);
    void _startSupervisor();
    void _stopSupervisor();
    void _superviseOnce();
    void _restart(const QString &reason);
    QCoro::Task<> _restartTask(QString reason);
    void _killWorker(bool forGood);
    void _flushPendingState(const std::optional<QString> &uid);
    void _send(const OrderedJson &message);
    void _reset();
    qint64 _now() const;

    std::unique_ptr<QObject> _context;
    std::unique_ptr<PresenceWorkerHandle> _worker;
    PresenceWorkerHandle *_sendPort = nullptr;
    std::shared_ptr<ReadyGate> _ready;
    OrderedJson _connects = OrderedJson::object();       // uid -> connect message, in first-connect order
    OrderedJson _pendingStates = OrderedJson::object();  // uid -> state not yet delivered
    QHash<QString, quint64> _disconnects;                // uid -> disconnects so far
    std::optional<qint64> _lastAliveAt;
    std::unique_ptr<ClockTimer> _supervisor;
    bool _restarting = false;
    std::optional<qint64> _lastRestartAt;
    std::unique_ptr<ClockTimer> _deferredRestart;
    quint64 _generation = 0;      // of the last start
    quint64 _liveGeneration = 0;  // of the worker whose reports count; 0: none
    std::shared_ptr<std::atomic<quint64>> _fence;
    PresenceWorkerFactory _factory;
};

#pragma once

#include "core/ordered_json.h"
#include "messaging/app_presence_state.h"
#include "messaging/mqtt_link.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class ClockTimer;

// The generation of the presence worker that may use the broker right now.
// The main side raises it before it starts a new worker; every worker keeps
// the value it was started with. A thread cannot be killed, so a worker that
// stalled and was replaced may wake up later with links that carry the same
// client ids as its successor's: on the broker, each connect of the old one
// would push the new one off. Its links therefore compare the two values
// before every connect, automatic reconnect and publish, and close themselves
// for good (cleanly, so no last will goes out) once they are stale.
using PresenceFence = std::shared_ptr<const std::atomic<quint64>>;

// One presence link to the broker, as the worker sees it. The fence checks
// live here, in front of whatever carries the bytes (MqttLink in production,
// a scripted stand-in in tests).
class PresenceLink : public QObject {
    Q_OBJECT
public:
    explicit PresenceLink(QObject *parent = nullptr);
    ~PresenceLink() override;

    // `generation`: the worker's; the link is stale once `current` differs.
    void setFence(PresenceFence current, quint64 generation);
    // True once the link found itself stale and closed for good.
    bool isFencedOff() const { return _fencedOff; }
    // Closes the link for good when it is stale; true when it is (or was).
    bool closeIfStale();

    // Starts a connect; connectFinished() follows (perhaps at once).
    void connectToBroker(qint64 timeLimitMs);
    bool publish(const QString &topic, const QByteArray &payload, int qos, bool retain, QString *error);
    bool subscribe(const QString &topic, int qos, QString *error);
    // Sends DISCONNECT (the broker drops the will) and closes.
    void disconnectFromBroker();
    // Closes the link cleanly and deletes it once what it queued (a last
    // frame, the DISCONNECT) has left, or after kRetireLimitMs.
    virtual void retire();
    static constexpr qint64 kRetireLimitMs = 2000;

    virtual bool isConnected() const = 0;
    virtual QString stateName() const = 0;
    virtual QString clientId() const = 0;

signals:
    void connectFinished(const MqttConnectOutcome &outcome);
    void messageReceived(const QString &topic, const QByteArray &payload, bool retained);
    void dropped(const MqttDrop &drop);
    // The link dropped and reconnects by itself.
    void reconnecting();
    // The automatic reconnect succeeded; subscriptions are renewed.
    void reconnected();

protected:
    virtual void doConnect(qint64 timeLimitMs) = 0;
    virtual bool doPublish(const QString &topic, const QByteArray &payload, int qos, bool retain,
                           QString *error) = 0;
    virtual bool doSubscribe(const QString &topic, int qos, QString *error) = 0;
    virtual void doDisconnect() = 0;

    // Implementations report through these, so a stale link never announces
    // a reconnect or a connect it was not allowed to keep.
    void finishConnect(const MqttConnectOutcome &outcome);
    void noteReconnecting();
    void noteReconnected();
    void noteMessage(const QString &topic, const QByteArray &payload, bool retained);
    void noteDropped(const MqttDrop &drop);

private:
    PresenceFence _fence;
    quint64 _generation = 0;
    bool _fencedOff = false;
};

using PresenceLinkFactory = std::function<std::unique_ptr<PresenceLink>(const MqttLinkOptions &options)>;

struct PresenceWorkerConfig {
    quint64 generation = 1;
    // Shared with the main side; none: never stale (tests of single workers).
    PresenceFence fence;
    // None: real MQTT links.
    PresenceLinkFactory linkFactory;
    // The CA bundle for TLS links, read on the main side (Prefs stay there).
    QString caBundlePath;
};

// The presence worker: one per process, on a thread of its own with its own
// event loop, reached only through messages of the PresenceMessage schema.
// It keeps one presence link per device, publishes the device's frame in
// force once a second (retained when it changes), and times the silence of
// the device's status topic, not counting its own stalls.
class PresenceWorker : public QObject {
    Q_OBJECT
public:
    // The device's presence link, its frame in force and its silence timers.
    struct HbConn;

    explicit PresenceWorker(PresenceWorkerConfig config, QObject *parent = nullptr);
    ~PresenceWorker() override;

    quint64 generation() const { return _config.generation; }
    // The worker was replaced (its generation is no longer the current one).
    bool isStale() const;

    // The options of a device's link: keep-alive 30 s, ping answer 15 s,
    // automatic reconnect, connect time-out 10 s, clean session, and the
    // offline frame as retained last will on the presence topic.
    static MqttLinkOptions linkOptions(const PresenceConnect &c, const QString &caBundlePath);
    // Real MQTT links.
    static PresenceLinkFactory mqttLinkFactory();

    static constexpr qint64 kTickMs = 1000;
    static constexpr qint64 kAliveMs = 2000;
    static constexpr qint64 kRetryMs = 3000;
    static constexpr qint64 kStallMs = 2500;
    static constexpr qint64 kSilenceMs = 15'000;
    static constexpr qint64 kSilenceWatchingMs = 30'000;
    static constexpr qint64 kGraceMs = 10'000;
    static constexpr qint64 kQuietMs = 15'000;
    static constexpr qint64 kConnectLimitMs = 10'000;

    // Read-outs for tests and diagnostics.
    bool hasLink(const QString &uid) const;
    std::optional<OrderedJson> frameOf(const QString &uid) const;
    PresenceLink *linkOf(const QString &uid) const;
    bool isMcuOffline(const QString &uid) const;
    // No offline verdict before this monotonic time.
    std::optional<qint64> graceUntilOf(const QString &uid) const;
    // The link's 1 s tick (tests delay it to act out a stalled worker).
    ClockTimer *tickOf(const QString &uid) const;

public slots:
    // Announces the worker and starts its alive beacon.
    void start();
    // One message of the main side.
    void receive(const OrderedJson &message);
    // Closes every link cleanly (no announcement, no will) and stops; emits
    // stopped() once they are closed.
    void stop();

signals:
    // The worker runs and takes messages (its "send port").
    void announced(quint64 generation);
    // A message to the main side.
    void send(const OrderedJson &message);
    // Handling a message failed; the main side replaces the worker.
    void failed(const QString &error);
    // "shutdown" finished: the worker has ended.
    void ended();
    // stop() finished.
    void stopped();

private:
    void dispatch(const OrderedJson &message);
    void connectUid(const PresenceConnect &c);
    void onConnectFinished(const std::shared_ptr<HbConn> &conn, PresenceLink *link,
                           const MqttConnectOutcome &outcome);
    void updateState(const QString &uid, const OrderedJson &state);
    void disconnectUid(const QString &uid, bool announce);
    void monitorExitGrace(const QString &uid);
    void mediaSeen(const QString &uid);
    void statusSeenElsewhere(const QString &uid);
    void shutdown();

    void onMessage(HbConn &conn, const QString &topic, const QByteArray &payload, bool retained);
    void heartbeatTick(HbConn &conn);
    void tickBody(HbConn &conn);
    void publish(HbConn &conn, const OrderedJson &frame, bool retain);
    // Takes the device's link out of the table and closes it; `announce`
    // publishes the offline frame retained first.
    void closeConn(const std::shared_ptr<HbConn> &conn, bool announce);
    // Drops every link and timer of a worker that was replaced.
    void retireIfStale();
    // Emits stopped() once this thread's pending connect attempts have ended
    // and its cleanly closed connections no longer linger.
    void _finishStop();
    static constexpr qint64 kConnectDrainLimitMs = 12'000;

    std::shared_ptr<HbConn> find(const QString &uid) const;
    qint64 now() const;

    PresenceWorkerConfig _config;
    std::map<QString, std::shared_ptr<HbConn>> _links;
    std::unique_ptr<ClockTimer> _alive;
    bool _closing = false;
    bool _retired = false;
    bool _stopping = false;
    int _retiring = 0;
};

/*
 * Keeps one MQTT link for each uid and sends the app's presence frame over it on a timer, while
 * watching the device's status messages to judge whether the device is still alive. Messages enter
 * through receive(), change a connection in the _links table, and results go back out through the
 * send signal. A shared fence holds the generation in force: once it differs from the worker's
 * own, links refuse further use and the worker closes them without announcing offline. Signal
 * handlers look their connection up in the table again before acting, so removing an entry is what
 * silences its link. Stopping needs a running event loop until stopped() is emitted.
 */
#include "messaging/presence_worker.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/model_json.h"
#include "messaging/device_status.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <utility>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {
// Connect attempts of this thread's links still waiting for their outcome. A
// worker that ends its thread before they resume would strand them, so it
// lets them finish first (they end within the connect limit).
thread_local int t_connectsInFlight = 0;
}  // namespace

namespace {

const QString kAppOnline = u"app_online"_s;
const QString kWatchingMonitor = u"watching_monitor"_s;


bool frameOnline(const OrderedJson &frame) { return model_json::isTrue(frame, kAppOnline); }

// Used both for the published frames and for the will, so the broker's will message lands on the
// same topic as the frames and replaces the retained one.
QString presenceTopic(const QString &deviceId) { return u"devices/%1/down/app_presence"_s.arg(deviceId); }
QString statusTopic(const QString &deviceId) { return u"devices/%1/up/status"_s.arg(deviceId); }
QString pushTopic(const QString &deviceId) { return u"devices/%1/down/push"_s.arg(deviceId); }

QString connectResultName(MqttConnectResult r) {
    switch (r) {
    case MqttConnectResult::Accepted: return u"accepted"_s;
    case MqttConnectResult::Refused: return u"refused"_s;
    case MqttConnectResult::TlsFailure: return u"tls"_s;
    case MqttConnectResult::SocketFailure: return u"socket"_s;
    case MqttConnectResult::TimedOut: return u"timeout"_s;
    case MqttConnectResult::Failed: return u"failed"_s;
    }
    // Reached only by a value outside the listed cases; it is named like a general failure.
    return u"failed"_s;
}

// Closes a link that is no longer wanted. Deleted later rather than now: the
// call may come from inside one of the link's own signals, and the DISCONNECT
// (or the offline frame published just before it) must leave first.
void retireLink(std::unique_ptr<PresenceLink> link) {
    // Ownership passes from the unique_ptr to the link itself, which arranges its own deletion in
    // retire(). A null pointer is normal here: closeConn() has already moved the client out by the
    // time ~HbConn runs.
    if (!link) return;
    link.release()->retire();
}

}  // namespace

// ---- PresenceLink -----------------------------------------------------------

PresenceLink::PresenceLink(QObject *parent) : QObject(parent) {}

PresenceLink::~PresenceLink() = default;

// Has to be set before connectToBroker(), because a link without a fence never counts as stale.
// The generation is the worker's own number, compared later with whatever the fence then holds.
void PresenceLink::setFence(PresenceFence current, quint64 generation) {
    _fence = std::move(current);
    _generation = generation;
}

// Returns true once the link must not be used any more. The answer is latched: after the first
// mismatch it stays true without reading the fence again. With generation 4 and a fence at 4 the
// link stays open; when the fence moves to 5 the next call closes it, and later calls return true
// without another log line or disconnect.
bool PresenceLink::closeIfStale() {
    if (_fencedOff) return true;
    if (!_fence) return false;
    const quint64 current = _fence->load();
    if (current == _generation) return false;
    // Latched before doDisconnect(), so that a signal raised during the disconnect already finds
    // the link fenced off and does not close it a second time.
    _fencedOff = true;
    appPrint(u"[PRESENCE-ISO] clientId=%1 worker generation %2 superseded by %3 -> link closed for good"_s.arg(
        clientId(), QString::number(_generation), QString::number(current)));
    // A clean DISCONNECT: the broker drops the will, so the replaced worker
    // cannot overwrite the retained frame of its successor either.
    doDisconnect();
    return true;
}

void PresenceLink::connectToBroker(qint64 timeLimitMs) {
    if (closeIfStale()) {
        // The outcome is emitted from within this call, so a caller must have connected its
        // handlers and finished its own setup before asking for a connect.
        emit connectFinished({.result = MqttConnectResult::Failed, .error = u"worker superseded"_s});
        return;
    }
    doConnect(timeLimitMs);
}

bool PresenceLink::publish(const QString &topic, const QByteArray &payload, int qos, bool retain, QString *error) {
    // The fence is read on each publish, so a replaced worker is stopped at its next heartbeat
    // even if nothing else tells it. The error pointer is optional.
    if (closeIfStale()) {
        if (error) *error = u"worker superseded"_s;
        return false;
    }
    return doPublish(topic, payload, qos, retain, error);
}

bool PresenceLink::subscribe(const QString &topic, int qos, QString *error) {
    if (closeIfStale()) {
        if (error) *error = u"worker superseded"_s;
        return false;
    }
    return doSubscribe(topic, qos, error);
}

// Not fenced, because closing must stay possible for a link whose worker has been superseded.
void PresenceLink::disconnectFromBroker() { doDisconnect(); }

// Base form for a link with nothing left to flush. After this call the link belongs to the event
// loop, and the caller must hold no owning pointer to it.
void PresenceLink::retire() {
    doDisconnect();
    deleteLater();
}

// The generation may have moved on while the connect was running, so an accepted connect is
// checked once more and turned into a failure if the worker is stale. Failed outcomes pass through
// unchanged, as there is no open connection to take down.
void PresenceLink::finishConnect(const MqttConnectOutcome &outcome) {
    if (outcome.result == MqttConnectResult::Accepted && closeIfStale()) {
        MqttConnectOutcome refused = outcome;
        refused.result = MqttConnectResult::Failed;
        refused.error = u"worker superseded"_s;
        emit connectFinished(refused);
        return;
    }
    emit connectFinished(outcome);
}

void PresenceLink::noteReconnecting() {
    if (closeIfStale()) return;
    emit reconnecting();
}

void PresenceLink::noteReconnected() {
    // The library may have reconnected on its own before this link could
    // object; take the link down again at once.
    if (_fencedOff) {
        doDisconnect();
        return;
    }
    if (closeIfStale()) return;
    emit reconnected();
}

void PresenceLink::noteMessage(const QString &topic, const QByteArray &payload, bool retained) {
    // Looks only at the latch and not at the fence, so messages still pass until some other call
    // has noticed the new generation.
    if (_fencedOff) return;
    emit messageReceived(topic, payload, retained);
}

// Passed on even when fenced off, since a drop also tells that a closing link is done.
void PresenceLink::noteDropped(const MqttDrop &drop) { emit dropped(drop); }

// ---- the real link ----------------------------------------------------------

namespace {

// Adapts MqttLink to PresenceLink: library signals go through the note functions, where the fence
// is applied, and the do functions hand calls to the library. The MqttLink has no parent and is
// owned here until the destructor deletes it.
class MqttPresenceLink final : public PresenceLink {
public:
    explicit MqttPresenceLink(const MqttLinkOptions &options) : _link(new MqttLink(options)) {
        QObject::connect(_link, &MqttLink::messageReceived, this,
                         [this](const QString &topic, const QByteArray &payload, bool retained, int) {
                             noteMessage(topic, payload, retained);
                         });
        QObject::connect(_link, &MqttLink::dropped, this, [this](const MqttDrop &d) { noteDropped(d); });
        QObject::connect(_link, &MqttLink::reconnecting, this, [this] { noteReconnecting(); });
        QObject::connect(_link, &MqttLink::reconnected, this, [this] { noteReconnected(); });
    }
    ~MqttPresenceLink() override {
        // Cut before the delete: signals raised while the MqttLink goes down would otherwise reach
        // this object when it is already half destroyed.
        QObject::disconnect(_link, nullptr, this, nullptr);
        // A connect still running completes as failed when the link goes.
        delete _link;
    }

    bool isConnected() const override { return _link->isConnected(); }
    QString stateName() const override { return _link->stateName(); }
    QString clientId() const override { return _link->options().clientId; }

    // The library writes through the socket notifiers: what was queued last
    // (the offline frame, the DISCONNECT) leaves only while the link lives.
    // Without the DISCONNECT the broker would send the will.
    void retire() override {
        // Without a connection there is no frame or DISCONNECT to flush and no drop to wait for,
        // so the base version deletes the link on the next pass of the event loop.
        if (!_link->isConnected()) {
            PresenceLink::retire();
            return;
        }
        // Connected before the disconnect is sent, so a drop that is signalled at once is not
        // missed.
        QObject::connect(_link, &MqttLink::dropped, this, [this] { deleteLater(); });
        // Upper limit in case the drop is never reported. If both this and the drop fire, the
        // second deleteLater() has no further effect.
        ClockTimer::singleShot(kRetireLimitMs, this, [this] { deleteLater(); });
        disconnectFromBroker();
    }

protected:
    void doConnect(qint64 timeLimitMs) override {
        startDetached(runConnect(QPointer<MqttPresenceLink>(this), QPointer<MqttLink>(_link), timeLimitMs));
    }
    bool doPublish(const QString &topic, const QByteArray &payload, int qos, bool retain, QString *error) override {
        return _link->publish(topic, payload, qos, retain, error);
    }
    bool doSubscribe(const QString &topic, int qos, QString *error) override {
        return _link->subscribe(topic, qos, error);
    }
    void doDisconnect() override { _link->disconnectFromBroker(); }

private:
    // Static, with guarded pointers passed by value, because the coroutine can outlive the link
    // that started it. Parameters are copied into the coroutine frame, while a captured this could
    // dangle after the co_await.
    static QCoro::Task<> runConnect(QPointer<MqttPresenceLink> self, QPointer<MqttLink> link, qint64 limit) {
        if (!link) co_return;
        ++t_connectsInFlight;
        const MqttConnectOutcome outcome = co_await link->connectToBroker(limit);
        // Counted down before looking at self, so the count returns to its old value even when the
        // link was deleted during the wait. _finishStop() polls this count and would otherwise
        // wait until its limit.
        --t_connectsInFlight;
        if (self) self->finishConnect(outcome);
    }

    MqttLink *_link;
};

}  // namespace

// ---- the worker ---------------------------------------------------------------

struct PresenceWorker::HbConn {
    QString uid;
    QString deviceId;
    QString clientId;
    qint64 appSessionId = 0;
    // The full request is kept so that a failed first connect can be repeated with the same
    // values.
    PresenceConnect connect;
    std::unique_ptr<PresenceLink> client;
    // The frame in force, sent again on each tick. It starts as the opening frame and takes in the
    // states merged by updateState().
    OrderedJson frame = AppPresenceFrame::openingFrame();
    // Null until the first connect is accepted, so no heartbeat runs and no silence is counted
    // before that.
    std::unique_ptr<ClockTimer> tick;
    // Time of the previous tick, used to tell a stalled worker from a silent device.
    std::optional<qint64> lastTickAt;
    // Start of the current silence count. Besides status messages it is moved forward by a
    // connect, a reconnect, live media, a status seen elsewhere and a detected stall.
    std::optional<qint64> lastStatusAt;
    // Set when the silence limit is reached and kept until the device shows life, so that one
    // silence gives one offline report rather than one per tick.
    bool mcuOffline = false;
    // No offline verdict before this time. Set when the monitor state goes from busy to not busy,
    // and on request by monitorExitGrace().
    std::optional<qint64> graceUntil;
    // True from a drop or the start of a reconnect until the link is back. The silence check
    // pauses meanwhile, because no status could arrive.
    bool linkDown = false;
    // No offline verdict before this time either; set after an automatic reconnect to give the
    // device time to be heard again.
    std::optional<qint64> quietUntil;
    std::optional<QString> monitorState;
    // Only used to log how long the app has been offline.
    std::optional<qint64> appOfflineSince;
    std::optional<qint64> lastPublishLogAt;
    std::optional<qint64> lastDropLogAt;
    std::optional<qint64> lastOfflineLogAt;

    void stopTick() {
        // May be called repeatedly: the timer is released on the first call, and later calls, such
        // as the one from ~HbConn, find nothing to do.
        if (!tick) return;
        tick->stop();
        // Possibly inside its own timeout: delete it later.
        tick.release()->deleteLater();
    }

    ~HbConn() {
        stopTick();
        retireLink(std::move(client));
    }
};

PresenceWorker::PresenceWorker(PresenceWorkerConfig config, QObject *parent)
    : QObject(parent), _config(std::move(config)) {
    if (!_config.linkFactory) _config.linkFactory = mqttLinkFactory();
}

PresenceWorker::~PresenceWorker() {
    // Set first, so that handlers triggered by the disconnects below return without touching a
    // worker that is being destroyed.
    _closing = true;
    _alive.reset();
    // Clean closes, at once (the thread may be ending): a worker that goes
    // away must not leave its last will behind over a successor's frame.
    auto links = std::move(_links);
    _links.clear();
    for (auto &[uid, conn] : links) {
        // Deleted directly instead of through stopTick(), which relies on an event loop that may
        // not run again. Clearing the timer and client here also leaves ~HbConn with nothing to
        // retire.
        conn->tick.reset();
        if (conn->client) {
            conn->client->disconnectFromBroker();
            conn->client.reset();
        }
    }
}

bool PresenceWorker::isStale() const {
    // Any difference counts, not just a higher number. Without a fence the worker is never stale.
    return _config.fence && _config.fence->load() != _config.generation;
}

MqttLinkOptions PresenceWorker::linkOptions(const PresenceConnect &c, const QString &caBundlePath) {
    MqttLinkOptions o;
    o.host = c.host;
    o.port = int(c.port);
    o.tls = c.tls;
    o.caBundlePath = caBundlePath;
    o.clientId = c.clientId;
    o.username = c.username;
    o.password = c.password;
    o.keepAliveSeconds = 30;
    o.pingAnswerLimitMs = 15'000;
    o.connectTimeoutMs = kConnectLimitMs;
    o.cleanSession = true;
    o.autoReconnect = true;
    // The will carries this session's id and is stored with the broker at connect time. It is sent
    // only if the connection ends without a DISCONNECT, which is why the closing paths here take
    // care to send one.
    o.will = MqttWill{presenceTopic(c.deviceId), AppPresenceFrame::lastWillPayload(c.appSessionId), 1, true};
    return o;
}

PresenceLinkFactory PresenceWorker::mqttLinkFactory() {
    return [](const MqttLinkOptions &o) -> std::unique_ptr<PresenceLink> {
        return std::make_unique<MqttPresenceLink>(o);
    };
}

qint64 PresenceWorker::now() const { return AppClock::monotonicMs(); }

std::shared_ptr<PresenceWorker::HbConn> PresenceWorker::find(const QString &uid) const {
    auto it = _links.find(uid);
    return it == _links.end() ? nullptr : it->second;
}

bool PresenceWorker::hasLink(const QString &uid) const { return find(uid) != nullptr; }

std::optional<OrderedJson> PresenceWorker::frameOf(const QString &uid) const {
    if (auto c = find(uid)) return c->frame;
    return std::nullopt;
}

// The pointer stays owned by the table entry and is valid only until that entry is closed,
// replaced or retired.
PresenceLink *PresenceWorker::linkOf(const QString &uid) const {
    auto c = find(uid);
    return c ? c->client.get() : nullptr;
}

bool PresenceWorker::isMcuOffline(const QString &uid) const {
    auto c = find(uid);
    return c && c->mcuOffline;
}

std::optional<qint64> PresenceWorker::graceUntilOf(const QString &uid) const {
    auto c = find(uid);
    return c ? c->graceUntil : std::nullopt;
}

ClockTimer *PresenceWorker::tickOf(const QString &uid) const {
    auto c = find(uid);
    return c ? c->tick.get() : nullptr;
}

void PresenceWorker::start() {
    // Announced before the first alive message, so the receiver learns the generation first.
    emit announced(_config.generation);
    _alive = std::make_unique<ClockTimer>();
    _alive->setInterval(kAliveMs);
    QObject::connect(_alive.get(), &ClockTimer::timeout, this, [this] {
        // The alive timer doubles as a regular fence check, so a worker with no connected links
        // and no incoming messages still finds out that it was replaced.
        if (isStale()) {
            retireIfStale();
            return;
        }
        emit send(PresenceMessage::alive());
    });
    _alive->start();
}

void PresenceWorker::receive(const OrderedJson &message) {
    // A stopping worker has already emptied its table; accepting a connect now would open a link
    // that stop() does not wait for.
    if (_closing || _stopping) return;
    if (isStale()) {
        retireIfStale();
        return;
    }
    // Errors are turned into the failed signal here because an exception must not escape into Qt's
    // event delivery.
    try {
        dispatch(message);
    } catch (const std::exception &e) {
        appPrint(u"[PRESENCE] worker failed on a message: %1"_s.arg(QString::fromUtf8(e.what())));
        emit failed(QString::fromUtf8(e.what()));
    } catch (...) {
        appPrint(u"[PRESENCE] worker failed on a message: unknown error"_s);
        emit failed(u"unknown error"_s);
    }
}

void PresenceWorker::dispatch(const OrderedJson &message) {
    const auto type = PresenceMessage::typeOf(message);
    if (!type) return;
    const QString uid = PresenceMessage::uid(message);
    switch (*type) {
    case PresenceMessageType::Connect: connectUid(PresenceMessage::readConnect(message)); break;
    case PresenceMessageType::State: updateState(uid, PresenceMessage::stateOf(message)); break;
    case PresenceMessageType::Disconnect: disconnectUid(uid, PresenceMessage::announce(message)); break;
    case PresenceMessageType::StatusSeenElsewhere: statusSeenElsewhere(uid); break;
    case PresenceMessageType::MediaSeen: mediaSeen(uid); break;
    case PresenceMessageType::MonitorExitGrace: monitorExitGrace(uid); break;
    case PresenceMessageType::Shutdown: shutdown(); break;
    default: break;  // reports of the worker itself are not for it
    }
}

void PresenceWorker::connectUid(const PresenceConnect &c) {
    // A second connect for the same uid replaces the first. The old link is closed without an
    // offline frame, since the app is not going away and the new link publishes its own frame.
    if (auto old = find(c.uid)) closeConn(old, false);

    auto conn = std::make_shared<HbConn>();
    conn->uid = c.uid;
    conn->deviceId = c.deviceId;
    conn->clientId = c.clientId;
    conn->appSessionId = c.appSessionId;
    conn->connect = c;
    // In the table at once: a state that arrives while it connects is merged
    // into its frame and goes out with the first publication.
    _links[c.uid] = conn;

    MqttLinkOptions options = linkOptions(c, _config.caBundlePath);
    // Asked on the pool thread too, as a connect call returns while this
    // thread stalls: the call is then ended there, and the id left free for
    // the successor.
    if (_config.fence) {
        // Copies the fence and the number rather than capturing this: the check runs on another
        // thread and may be asked after the worker is gone.
        options.superseded = [fence = _config.fence, generation = _config.generation] {
            return fence->load() != generation;
        };
    }
    conn->client = _config.linkFactory(options);
    PresenceLink *link = conn->client.get();
    link->setFence(_config.fence, _config.generation);

    // Weak, because the connection owns the link and the link's handlers hold this pointer. A
    // shared pointer here would form a cycle that keeps both alive.
    const std::weak_ptr<HbConn> weak = conn;
    const QPointer<PresenceWorker> self(this);
    // Handlers run only for the link the table still holds.
    auto live = [self, weak]() -> std::shared_ptr<HbConn> {
        if (!self || self->_closing) return nullptr;
        auto c = weak.lock();
        // Comparing the pointers, not just the uid, matters after a second connect: the uid is
        // still in the table then, but it belongs to the newer connection.
        if (!c || self->find(c->uid) != c) return nullptr;
        return c;
    };

    QObject::connect(link, &PresenceLink::reconnecting, link, [live] {
        auto c = live();
        if (!c) return;
        appPrint(u"[PRESENCE-ISO] uid=%1 auto reconnecting (pause mcu watchdog)"_s.arg(c->uid));
        c->linkDown = true;
    });
    QObject::connect(link, &PresenceLink::reconnected, link, [this, live] {
        auto c = live();
        if (!c) return;
        appPrint(u"[PRESENCE-ISO] uid=%1 auto reconnected -> republish frame, quiet %2ms"_s.arg(
            c->uid, QString::number(kQuietMs)));
        c->linkDown = false;
        // The time spent disconnected must not count as device silence, so the count starts again
        // from now.
        c->lastStatusAt = now();
        c->quietUntil = now() + kQuietMs;
        // The broker may have stored the will while the link was down; the retained copy puts the
        // current frame back in its place.
        publish(*c, c->frame, true);
        publish(*c, c->frame, false);
    });
    QObject::connect(link, &PresenceLink::dropped, link, [live, link](const MqttDrop &d) {
        auto c = live();
        if (!c) return;
        appPrint(u"[PRESENCE-ISO] uid=%1 link dropped origin=%2 state=%3 returnCode=%4 clientId=%5"_s.arg(
            c->uid, d.origin, link->stateName(), QString::number(d.returnCode), c->clientId));
        c->linkDown = true;
    });
    QObject::connect(link, &PresenceLink::messageReceived, link,
                     [this, live](const QString &topic, const QByteArray &payload, bool retained) {
                         auto c = live();
                         if (!c) return;
                         onMessage(*c, topic, payload, retained);
                     });
    // Handled without live() because a late outcome needs an action of its own: the unwanted
    // connection has to be closed, not just ignored. The uid is copied since the connection may no
    // longer exist by then.
    QObject::connect(link, &PresenceLink::connectFinished, link,
                     [self, weak, link, uid = c.uid](const MqttConnectOutcome &outcome) {
                         if (!self || self->_closing) return;
                         auto c = weak.lock();
                         if (!c || self->find(uid) != c) {
                             appPrint(u"[PRESENCE-ISO] uid=%1 superseded during connect -> drop this connection"_s
                                          .arg(uid));
                             link->disconnectFromBroker();
                             return;
                         }
                         self->onConnectFinished(c, link, outcome);
                     });

    appPrint(u"[PRESENCE-ISO] connect uid=%1 clientId=%2 (len=%3) username=%4 host=%5 port=%6 tls=%7"_s.arg(
        c.uid, c.clientId, QString::number(c.clientId.size()), c.username, c.host, QString::number(c.port),
        logFlag(c.tls)));
    // Comes last, as the outcome can be emitted before this call returns when the worker is
    // already stale.
    link->connectToBroker(kConnectLimitMs);
}

void PresenceWorker::onConnectFinished(const std::shared_ptr<HbConn> &conn, PresenceLink *link,
                                       const MqttConnectOutcome &outcome) {
    if (outcome.result == MqttConnectResult::Accepted) {
        conn->linkDown = false;
        // Starts the silence count at the connect, so a device that never sends a status is still
        // reported after the full limit.
        conn->lastStatusAt = now();
        conn->quietUntil.reset();
        appPrint(u"[PRESENCE-ISO] uid=%1 connected clientId=%2 in %3ms"_s.arg(conn->uid, conn->clientId,
                                                                           QString::number(outcome.elapsedMs)));
        publish(*conn, conn->frame, true);
        publish(*conn, conn->frame, false);
        for (const QString &topic : {statusTopic(conn->deviceId), pushTopic(conn->deviceId)}) {
            QString error;
            // A failed subscription is logged and the connection goes on: the heartbeat still
            // runs, and the remaining topic is still tried.
            if (!link->subscribe(topic, 1, &error))
                appPrint(u"[PRESENCE-ISO] uid=%1 subscribe failed topic=%2 err=%3"_s.arg(conn->uid, topic, error));
        }
        conn->tick = std::make_unique<ClockTimer>();
        conn->tick->setInterval(kTickMs);
        // The connection owns this timer, so the handler holds it weakly. Locking it for the
        // length of a tick keeps the connection alive even if the tick removes it from the table.
        const std::weak_ptr<HbConn> weak = conn;
        QObject::connect(conn->tick.get(), &ClockTimer::timeout, this, [this, weak] {
            if (auto c = weak.lock()) heartbeatTick(*c);
        });
        conn->tick->start();
        return;
    }

    // A superseded link also reports a failed connect. Checking here keeps a replaced worker from
    // starting the retry below.
    if (isStale()) {
        retireIfStale();
        return;
    }
    appPrint(u"[PRESENCE-ISO] uid=%1 connect failed result=%2 returnCode=%3 err=%4"_s.arg(
        conn->uid, connectResultName(outcome.result), QString::number(outcome.returnCode), outcome.error));
    appPrint(u"[PRESENCE-ISO] uid=%1 initial connect failed, retry in 3s"_s.arg(conn->uid));
    const std::weak_ptr<HbConn> weak = conn;
    ClockTimer::singleShot(kRetryMs, this, [this, weak] {
        auto c = weak.lock();
        // During the pause the uid may have been disconnected or connected anew; only the entry
        // that failed may retry, or it would push out its successor.
        if (!c || _closing || find(c->uid) != c) return;
        if (isStale()) {
            retireIfStale();
            return;
        }
        // The retry goes through the whole connect path and builds a new connection and link. The
        // local c keeps the old entry alive while its request is read by reference, although
        // connectUid() erases it from the table.
        connectUid(c->connect);
    });
}

void PresenceWorker::onMessage(HbConn &conn, const QString &topic, const QByteArray &payload, bool retained) {
    // Push messages are handled apart and return early, so they do not count as a sign of life
    // from the device.
    if (topic == pushTopic(conn.deviceId)) {
        const auto doc = OrderedJson::parse(payload);
        if (!doc || !doc->isObject()) return;
        if (model_json::text(*doc, u"msg_type"_s) != u"css_ready"_s) return;
        QString uid = model_json::text(*doc, u"uid"_s).value_or(QString());
        // A missing or empty uid in the payload falls back to the uid this link belongs to.
        if (uid.isEmpty()) uid = conn.uid;
        emit send(PresenceMessage::cssReady(uid));
        return;
    }

    if (retained) {
        // An old stored status says nothing about now, unless the device was
        // judged offline: then any stored status that does not itself say
        // offline is taken as the device being back.
        if (!conn.mcuOffline) return;
        const auto doc = OrderedJson::parse(payload);
        if (!doc) return;
        if (doc->isObject()) {
            const OrderedJson &online = doc->value(u"online"_s);
            // With the device judged offline, a stored {"online":false} is ignored, while
            // {"online":true} or an object without a boolean online value goes on and marks it
            // alive.
            if (online.isBool() && !online.toBool()) return;
        }
        appPrint(u"[PRESENCE-ISO] uid=%1 retained up/status accepted while offline"_s.arg(conn.uid));
    }

    const bool wasOffline = conn.mcuOffline;
    // Done before the payload is read for its state: a live message shows that the device is
    // talking, even if its content cannot be parsed.
    conn.lastStatusAt = now();
    conn.mcuOffline = false;

    QString error;
    const auto doc = OrderedJson::parse(payload, &error);
    if (!doc) {
        appPrint(u"[PRESENCE-ISO] parse up/status failed uid=%1 err=%2"_s.arg(conn.uid, error));
    } else if (doc->isObject()) {
        const std::optional<QString> state = model_json::text(*doc, u"monitor_state"_s);
        // Compared before monitorState is overwritten. Leaving a busy state opens the grace time;
        // going from idle to idle or from idle to busy does not.
        if (isMcuMonitorStateBusy(conn.monitorState) && !isMcuMonitorStateBusy(state))
            conn.graceUntil = now() + kGraceMs;
        conn.monitorState = state;
    }

    // Reported only on the change from offline to alive, not for each status.
    if (wasOffline) {
        appPrint(u"[PRESENCE-ISO] uid=%1 up/status resumed, MCU alive again"_s.arg(conn.uid));
        emit send(PresenceMessage::mcuAlive(conn.uid));
    }
}

void PresenceWorker::heartbeatTick(HbConn &conn) {
    // One failing tick is logged and the timer keeps running, so the next tick tries again.
    try {
        tickBody(conn);
    } catch (const AppException &e) {
        appPrint(u"[PRESENCE-ISO] heartbeat tick threw uid=%1 err=%2\n%3"_s.arg(conn.uid, e.message(), e.trace()));
    } catch (const std::exception &e) {
        appPrint(u"[PRESENCE-ISO] heartbeat tick threw uid=%1 err=%2\n%3"_s.arg(
            conn.uid, QString::fromUtf8(e.what()), currentStackTrace()));
    }
}

void PresenceWorker::tickBody(HbConn &conn) {
    if (isStale()) {
        retireIfStale();
        return;
    }
    // Published before any of the device checks, because the early returns further down must not
    // hold back the app's own heartbeat.
    publish(conn, conn.frame, false);

    const qint64 t = now();
    if (!frameOnline(conn.frame)) {
        if (!conn.lastOfflineLogAt || t - *conn.lastOfflineLogAt >= 5000) {
            conn.lastOfflineLogAt = t;
            // An age of -1 means that no change from online to offline was recorded for this
            // connection.
            const qint64 age = conn.appOfflineSince ? t - *conn.appOfflineSince : -1;
            appPrint(u"[PRESENCE-ISO] heartbeat carrying app_online=false uid=%1 age=%2ms payload=%3"_s.arg(
                conn.deviceId, QString::number(age), AppPresenceFrame::_payloadTag(conn.frame)));
        }
    } else {
        // Cleared while online, so the next offline period logs its first tick at once instead of
        // waiting out the 5 seconds.
        conn.lastOfflineLogAt.reset();
    }

    const std::optional<qint64> previous = conn.lastTickAt;
    conn.lastTickAt = t;
    // Status messages that arrived during a stall may still be queued behind this tick, so judging
    // the silence now could report a live device as offline.
    if (previous && t - *previous > kStallMs) {
        // The worker itself did not run: that silence is ours, not the device's.
        appPrint(u"[PRESENCE-ISO] uid=%1 tick gap=%2ms, worker stalled -> silence count restarted"_s.arg(
            conn.uid, QString::number(t - *previous)));
        if (conn.lastStatusAt) conn.lastStatusAt = t;
        return;
    }

    // Silence means something only while the link is up, and an offline device is not reported
    // twice. The quiet and grace times below postpone the verdict but do not restart the count.
    if (!conn.lastStatusAt || conn.mcuOffline || conn.linkDown || !conn.client || !conn.client->isConnected())
        return;
    if (conn.quietUntil && t < *conn.quietUntil) return;
    if (conn.graceUntil && t < *conn.graceUntil) return;

    const qint64 elapsed = t - *conn.lastStatusAt;
    const bool watching = model_json::isTrue(conn.frame, kWatchingMonitor);
    // The limit depends on the watching flag at this tick, so a change of the flag applies at once
    // to silence already counted. Reaching the limit exactly is enough.
    const qint64 threshold = watching ? kSilenceWatchingMs : kSilenceMs;
    if (elapsed >= threshold) {
        conn.mcuOffline = true;
        appPrint(u"[PRESENCE-ISO] uid=%1 up/status timeout elapsed=%2ms threshold=%3ms -> mcu_offline"_s.arg(
            conn.uid, QString::number(elapsed), QString::number(threshold)));
        emit send(PresenceMessage::mcuOffline(conn.uid, elapsed));
    } else if (watching && elapsed >= 10'000 && elapsed <= 10'999) {
        appPrint(u"[PRESENCE-ISO] uid=%1 up/status congestion elapsed=%2ms during live — not offline yet"_s.arg(
            conn.uid, QString::number(elapsed)));
    }
}

// Sends one frame, or drops it if the link is not connected. The frame is passed separately from
// conn.frame because a merge hands over the frames it wants sent.
void PresenceWorker::publish(HbConn &conn, const OrderedJson &frame, bool retain) {
    const bool request = AppPresenceFrame::_payloadIsRequest(frame);
    const qint64 t = now();
    if (conn.client && conn.client->isConnected()) {
        QString error;
        if (!conn.client->publish(presenceTopic(conn.deviceId), AppPresenceFrame::payload(frame, conn.appSessionId),
                                  1, retain, &error)) {
            appPrint(u"[PRESENCE-ISO] publish failed deviceId=%1 err=%2"_s.arg(conn.deviceId, error));
            return;
        }
        // Requests are logged each time and do not move the limiter's clock. An ordinary frame
        // logged at 0 ms is followed by silence up to 59'999 ms, and the next one from 60'000 ms
        // on is logged again.
        if (request || !conn.lastPublishLogAt || t - *conn.lastPublishLogAt >= 60'000) {
            if (!request) conn.lastPublishLogAt = t;
            appPrint(u"[PRESENCE-ISO] publish OK deviceId=%1 retain=%2 payload=%3"_s.arg(
                conn.deviceId, logFlag(retain), AppPresenceFrame::_payloadTag(frame)));
        }
        return;
    }
    // Not kept: the frame in force goes out with the next tick or state once
    // the link is back.
    if (request || !conn.lastDropLogAt || t - *conn.lastDropLogAt >= 5000) {
        if (!request) conn.lastDropLogAt = t;
        const QString reason = conn.client ? u"state="_s + conn.client->stateName() : u"client==null"_s;
        appPrint(u"[PRESENCE-ISO] publish DROPPED deviceId=%1 reason=%2 retain=%3 payload=%4"_s.arg(
            conn.deviceId, reason, logFlag(retain), AppPresenceFrame::_payloadTag(frame)));
    }
}

void PresenceWorker::updateState(const QString &uid, const OrderedJson &state) {
    auto conn = find(uid);
    if (!conn) {
        appPrint(u"[PRESENCE-ISO] state dropped: uid=%1 not connected yet"_s.arg(uid));
        return;
    }
    // Read before the merge, which may change conn->frame; afterwards the old value could no
    // longer be compared.
    const bool wasOnline = frameOnline(conn->frame);
    // The merge decides which frames go out and whether they are retained; this callback only
    // sends them. While the link is still connecting, publish() drops them, but the merge itself
    // still takes place.
    const PresenceMergeResult r = AppPresenceFrame::merge(
        conn->frame, state, uid, [this, conn](const OrderedJson &frame, bool retain) { publish(*conn, frame, retain); });
    const bool isOnline = frameOnline(r.merged);
    if (isOnline != wasOnline) {
        if (isOnline)
            conn->appOfflineSince.reset();
        else
            conn->appOfflineSince = now();
        const QString reason = model_json::text(state, u"dbg_reason"_s).value_or(u"?"_s);
        appPrint(u"[PRESENCE-ISO] app_online FLIP %1 -> %2 uid=%3 explicit_in_frame=%4 reason=%5 payload=%6"_s.arg(
            logFlag(wasOnline), logFlag(isOnline), uid, logFlag(state.contains(kAppOnline)), reason,
            AppPresenceFrame::_payloadTag(r.merged)));
    }
    if (!r.logLine.isEmpty()) appPrint(r.logLine);
}

void PresenceWorker::closeConn(const std::shared_ptr<HbConn> &conn, bool announce) {
    // Erased first, so signals raised while closing no longer find the connection. The table's
    // reference ends here, so callers must pass a shared pointer of their own and not the table's
    // element.
    _links.erase(conn->uid);
    conn->stopTick();
    if (announce) {
        conn->frame = AppPresenceFrame::offlineFrame();
        // Retained, so a later subscriber also sees the app as offline. It must go out before the
        // link is retired, because nothing can be published after the DISCONNECT.
        publish(*conn, conn->frame, true);
    }
    retireLink(std::move(conn->client));
}

void PresenceWorker::disconnectUid(const QString &uid, bool announce) {
    auto conn = find(uid);
    if (!conn) return;
    appPrint(u"[PRESENCE-ISO] disconnect uid=%1 announce=%2"_s.arg(uid, logFlag(announce)));
    closeConn(conn, announce);
}

void PresenceWorker::monitorExitGrace(const QString &uid) {
    if (auto conn = find(uid)) conn->graceUntil = now() + kGraceMs;
}

// Live media proves the device is alive just as a status does. The mcuAlive message is sent only
// if the device had been judged offline.
void PresenceWorker::mediaSeen(const QString &uid) {
    auto conn = find(uid);
    if (!conn) return;
    conn->lastStatusAt = now();
    if (!conn->mcuOffline) return;
    conn->mcuOffline = false;
    appPrint(u"[PRESENCE-ISO] uid=%1 live media seen -> mcu_alive"_s.arg(uid));
    emit send(PresenceMessage::mcuAlive(uid));
}

// Clears the offline verdict without sending mcuAlive, unlike mediaSeen(): the status was seen by
// another part, which needs no message back.
void PresenceWorker::statusSeenElsewhere(const QString &uid) {
    auto conn = find(uid);
    if (!conn) return;
    conn->lastStatusAt = now();
    conn->mcuOffline = false;
}

void PresenceWorker::shutdown() {
    appPrint(u"[PRESENCE] worker shutdown: %1 link(s) announced offline"_s.arg(QString::number(_links.size())));
    std::vector<std::shared_ptr<HbConn>> all;
    // Copied out first, since closeConn() erases from _links and would invalidate a running
    // iteration. The copies also keep the connections alive through the call.
    for (const auto &[uid, conn] : _links) all.push_back(conn);
    for (const auto &conn : all) closeConn(conn, true);
    _alive.reset();
    emit ended();
}

// Closes the links without an offline frame, unlike shutdown(), and emits stopped() once they are
// gone. Further calls do nothing.
void PresenceWorker::stop() {
    if (_stopping) return;
    _stopping = true;
    if (_alive) {
        _alive->stop();
        _alive.release()->deleteLater();
    }
    auto links = std::move(_links);
    _links.clear();
    for (auto &[uid, conn] : links) {
        conn->stopTick();
        if (!conn->client) continue;
        PresenceLink *link = conn->client.release();
        // Counts links that still have to be destroyed. With two links the count goes to 2, the
        // first destroyed signal brings it to 1, and the second to 0, which starts _finishStop().
        ++_retiring;
        QObject::connect(link, &QObject::destroyed, this, [this] {
            if (--_retiring == 0) _finishStop();
        });
        link->retire();
    }
    appPrint(u"[PRESENCE] worker generation %1 stopping, %2 link(s) closing"_s.arg(
        QString::number(_config.generation), QString::number(_retiring)));
    // With no link to wait for, no destroyed signal will come, so the last step is started
    // directly.
    if (_retiring == 0) _finishStop();
}

void PresenceWorker::_finishStop() {
    // A cleanly closed link's connection lingers until the broker has read
    // its DISCONNECT (at most 2 s); ending the thread before would cut it,
    // and a broker that lags would then send the will after all. Connect
    // calls of links still here are waited for as well, so that they end
    // through their links; past the limit, a call that comes back after the
    // thread has ended is ended by its pool thread.
    auto pending = [] {
        // These counts belong to the current thread, so this has to run on the worker's own thread
        // to see its links.
        return t_connectsInFlight > 0 || MqttLink::lingeringSocketsOnThisThread() > 0
            || MqttLink::connectCallsOnThisThread() > 0;
    };
    if (!pending()) {
        emit stopped();
        return;
    }
    // Real time on purpose: this only waits for the library's own answers.
    auto *poll = new QTimer(this);
    auto *waited = new QElapsedTimer();
    waited->start();
    QObject::connect(poll, &QTimer::timeout, this, [this, poll, waited, pending] {
        // Ends on whichever comes first, nothing pending or the limit reached, so a broker that
        // does not answer cannot hold up stopped() for good.
        if (pending() && waited->elapsed() < kConnectDrainLimitMs) return;
        poll->stop();
        poll->deleteLater();
        delete waited;
        emit stopped();
    });
    poll->start(10);
}

void PresenceWorker::retireIfStale() {
    // Called from several places, and only the first call on a stale worker does the work. Callers
    // return right afterwards, because the table is empty from then on.
    if (_retired || !isStale()) return;
    _retired = true;
    appPrint(u"[PRESENCE] worker generation %1 superseded by %2 -> closing its %3 link(s)"_s.arg(
        QString::number(_config.generation), QString::number(_config.fence->load()),
        QString::number(_links.size())));
    if (_alive) {
        // The call may come from this timer's own timeout, so it is stopped now and deleted later.
        _alive->stop();
        _alive.release()->deleteLater();
    }
    auto links = std::move(_links);
    _links.clear();
    for (auto &[uid, conn] : links) {
        conn->stopTick();
        // Latches each link and sends its DISCONNECT. The links themselves are retired by ~HbConn
        // when the last reference goes, which for a connection in the middle of its tick is after
        // that tick returns.
        if (conn->client) conn->client->closeIfStale();
    }
}

/*
 * Runs an MQTT 5 client whose callbacks arrive on libmosquitto's network thread and only write
 * into a State guarded by its mutex. The calling thread sends a request, then pumps the Qt event
 * loop until the State shows the answer: a CONNACK code, an acknowledged message id or a matching
 * message. connect() has to come first, since it starts the network thread that everything else
 * relies on.
 */
#include "support/mqtt_probe.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSet>
#include <QThread>
#include <QUuid>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <mutex>

// What the network thread and the caller share. It lives on the heap because libmosquitto keeps
// its address and hands it to each callback as `obj`.
struct MqttProbe::State {
    mutable std::mutex mutex;
    QList<ProbeMessage> messages;
    int connack = -1;      // reason code of the last CONNACK
    bool connected = false;
    QSet<int> acked;       // SUBACK / PUBACK message ids
};

namespace {
void initOnce() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

extern "C" void probeOnConnect(mosquitto *, void *obj, int rc, int, const mosquitto_property *) {
    auto *st = static_cast<MqttProbe::State *>(obj);
    std::lock_guard lock(st->mutex);
    st->connack = rc;
    // Code 0 is acceptance; any other code is a refusal, which connect() reports.
    st->connected = rc == 0;
}
extern "C" void probeOnDisconnect(mosquitto *, void *obj, int, const mosquitto_property *) {
    auto *st = static_cast<MqttProbe::State *>(obj);
    std::lock_guard lock(st->mutex);
    st->connected = false;
}
extern "C" void probeOnMessage(mosquitto *, void *obj, const mosquitto_message *m, const mosquitto_property *) {
    auto *st = static_cast<MqttProbe::State *>(obj);
    ProbeMessage msg;
    msg.topic = QString::fromUtf8(m->topic);
    // Deep copy: the library frees the message once the callback returns.
    msg.payload = QByteArray(static_cast<const char *>(m->payload), m->payloadlen);
    msg.qos = m->qos;
    msg.retain = m->retain;
    // Taken before the lock, so that waiting for a reader does not shift the time.
    msg.receivedAtMs = QDateTime::currentMSecsSinceEpoch();
    std::lock_guard lock(st->mutex);
    st->messages.append(msg);
}
extern "C" void probeOnSubscribe(mosquitto *, void *obj, int mid, int, const int *, const mosquitto_property *) {
    auto *st = static_cast<MqttProbe::State *>(obj);
    std::lock_guard lock(st->mutex);
    st->acked.insert(mid);
}
extern "C" void probeOnPublish(mosquitto *, void *obj, int mid, int, const mosquitto_property *) {
    auto *st = static_cast<MqttProbe::State *>(obj);
    std::lock_guard lock(st->mutex);
    // SUBACK and PUBACK ids can share one set because the client draws both from the same sequence
    // of message ids.
    st->acked.insert(mid);
}
}  // namespace

// Without a given id the client gets "probe-" and 12 hex digits of a fresh UUID, so several probes
// do not push each other off the broker, which allows one connection per id.
MqttProbe::MqttProbe(QString host, int port, QString user, QString password, QString clientId)
    : _host(std::move(host)),
      _port(port),
      _user(std::move(user)),
      _password(std::move(password)),
      _clientId(clientId.isEmpty() ? QStringLiteral("probe-") + QUuid::createUuid().toString(QUuid::Id128).left(12)
                                   : std::move(clientId)),
      _state(std::make_unique<State>()) {
    initOnce();
    _mosq = mosquitto_new(_clientId.toUtf8().constData(), true, _state.get());
    mosquitto_int_option(_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(_mosq, probeOnConnect);
    mosquitto_disconnect_v5_callback_set(_mosq, probeOnDisconnect);
    mosquitto_message_v5_callback_set(_mosq, probeOnMessage);
    mosquitto_subscribe_v5_callback_set(_mosq, probeOnSubscribe);
    mosquitto_publish_v5_callback_set(_mosq, probeOnPublish);
    if (!_user.isEmpty())
        mosquitto_username_pw_set(_mosq, _user.toUtf8().constData(), _password.toUtf8().constData());
}

MqttProbe::~MqttProbe() {
    // Ends the network thread first, so no callback can touch the client or the State while they
    // are destroyed.
    disconnect();
    mosquitto_destroy(_mosq);
}

// The predicate is tested before the clock, so a condition that already holds succeeds even with a
// timeout of 0. The predicates take the State's mutex themselves; calling this with it held would
// deadlock.
bool MqttProbe::pumpUntil(const std::function<bool()> &predicate, int timeoutMs) const {
    QElapsedTimer t;
    t.start();
    while (!predicate()) {
        if (t.elapsed() >= timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents returns at once when nothing is pending; the short sleep keeps the wait
        // from spinning.
        QThread::msleep(1);
    }
    return true;
}

bool MqttProbe::connect(int timeoutMs, QString *error) {
    {
        std::lock_guard lock(_state->mutex);
        // Forgets the answer to an earlier connection, which would otherwise end the wait below
        // immediately.
        _state->connack = -1;
    }
    if (!_loopStarted) {
        // Reconnects by itself while the loop runs (a broker restart).
        mosquitto_reconnect_delay_set(_mosq, 1, 1, false);
        if (mosquitto_loop_start(_mosq) != MOSQ_ERR_SUCCESS) {
            if (error) *error = QStringLiteral("loop_start failed");
            return false;
        }
        // The thread keeps running after a refusal or a timeout, so another connect() goes
        // straight to the connection request.
        _loopStarted = true;
    }
    // Only starts the connection, with a keepalive of 30 seconds; the broker's answer comes
    // through probeOnConnect.
    const int rc = mosquitto_connect_async(_mosq, _host.toUtf8().constData(), _port, 30);
    if (rc != MOSQ_ERR_SUCCESS) {
        if (error) *error = QString::fromUtf8(mosquitto_strerror(rc));
        return false;
    }
    const bool answered = pumpUntil(
        [this] {
            std::lock_guard lock(_state->mutex);
            return _state->connack >= 0;
        },
        timeoutMs);
    std::lock_guard lock(_state->mutex);
    if (!answered) {
        if (error) *error = QStringLiteral("no CONNACK");
        return false;
    }
    // A client that is not authorised, for example, gets code 135 in MQTT 5 and the error
    // "refused: 135".
    if (_state->connack != 0) {
        if (error) *error = QStringLiteral("refused: %1").arg(_state->connack);
        return false;
    }
    return true;
}

void MqttProbe::disconnect() {
    if (!_loopStarted) return;
    mosquitto_disconnect(_mosq);
    // Without force this waits for the thread to finish, which it does only because
    // mosquitto_disconnect was called before.
    mosquitto_loop_stop(_mosq, false);
    _loopStarted = false;
}

bool MqttProbe::isConnected() const {
    std::lock_guard lock(_state->mutex);
    return _state->connected;
}

bool MqttProbe::subscribe(const QString &filter, int timeoutMs) {
    int mid = 0;
    // QoS 1 is the ceiling for delivery: a message published with QoS 2 arrives with 1, one with
    // QoS 0 stays at 0.
    if (mosquitto_subscribe_v5(_mosq, &mid, filter.toUtf8().constData(), 1, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr)
        != MOSQ_ERR_SUCCESS)
        return false;
    // An acknowledgement that arrives before the wait begins is not lost, since its id stays in
    // the set.
    return pumpUntil(
        [this, mid] {
            std::lock_guard lock(_state->mutex);
            return _state->acked.contains(mid);
        },
        timeoutMs);
}

bool MqttProbe::publish(const QString &topic, const QByteArray &payload, int qos, bool retain, int timeoutMs) {
    int mid = 0;
    if (mosquitto_publish_v5(_mosq, &mid, topic.toUtf8().constData(), int(payload.size()), payload.constData(), qos,
                             retain, nullptr)
        != MOSQ_ERR_SUCCESS)
        return false;
    // QoS 0 has no acknowledgement: true means that the library took the message, not that the
    // broker has it.
    if (qos == 0) return true;
    return pumpUntil(
        [this, mid] {
            std::lock_guard lock(_state->mutex);
            return _state->acked.contains(mid);
        },
        timeoutMs);
}

QList<ProbeMessage> MqttProbe::messages() const {
    std::lock_guard lock(_state->mutex);
    return _state->messages;
}

QList<ProbeMessage> MqttProbe::messagesOn(const QString &topic) const {
    QList<ProbeMessage> out;
    for (const auto &m : messages())
        if (m.topic == topic) out.append(m);
    return out;
}

void MqttProbe::clear() {
    std::lock_guard lock(_state->mutex);
    // Drops the messages only; the connection state and the acknowledged ids stay.
    _state->messages.clear();
}

bool MqttProbe::waitFor(const std::function<bool(const QList<ProbeMessage> &)> &predicate, int timeoutMs) const {
    // Each round tests a fresh copy with the lock already released, so the predicate may call
    // messages() itself. Messages from before the call count too; clear() first to wait for a new
    // one.
    return pumpUntil([&] { return predicate(messages()); }, timeoutMs);
}

bool MqttProbe::waitForTopic(const QString &topic, int timeoutMs) const {
    return waitFor(
        [&](const QList<ProbeMessage> &all) {
            return std::any_of(all.begin(), all.end(), [&](const ProbeMessage &m) { return m.topic == topic; });
        },
        timeoutMs);
}

/*
 * Wraps one libmosquitto handle in a Qt object and turns what its network thread reports into
 * signals on the owner's thread. start() configures a fresh handle and launches the thread last;
 * stop() ends the session and frees the handle. The static callbacks update the link flag and the
 * set of awaited SUBACKs under the mutex, then pass the rest to post(), which drops it when the
 * session has changed. A session becomes ready in steps: connect accepted, remembered
 * subscriptions sent, last SUBACK received, connected() emitted.
 */
#include "sim_mqtt_client.h"

#include <QDateTime>
#include <QFile>
#include <QHostAddress>
#include <QMutexLocker>
#include <QPointer>

#include <mosquitto.h>
#include <sys/socket.h>

#include <mutex>

namespace simmqtt {

namespace {

void initLibrary() {
    static std::once_flag once;
    // The library has to be initialised before its other functions are used, and several clients
    // may be created, so the first one does it for all.
    std::call_once(once, [] { mosquitto_lib_init(); });
}

bool isLoopbackHost(const QString &host) {
    if (host.compare(u"localhost", Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// Runs `f` on the thread of `self` once the network thread's callback has
// returned; dropped when `self` is gone by then.

}  // namespace

Client::Client(QObject *parent) : QObject(parent) {
    initLibrary();
}

Client::~Client() {
    stop();
}

bool Client::start(const Options &options, QString *error) {
    auto fail = [error](const QString &text) {
        if (error) *error = text;
        return false;
    };
    // Comes before the checks, so a start that is refused still ends the previous session.
    stop();
    // A stand-in only ever talks to the local machine.
    if (!isLoopbackHost(options.host)) return fail(QStringLiteral("%1 is not a loopback address").arg(options.host));
    if (options.tls && !QFile::exists(options.caPath))
        return fail(QStringLiteral("CA file %1 not found").arg(options.caPath));

    _options = options;
    // Callbacks that ran during the stop() above captured the number it had already raised.
    // Raising it again makes their queued calls stale as well: running at 1, stop() makes it 2,
    // onDisconnect captures 2, and the new session is 3.
    ++_generation;
    const QByteArray id = options.clientId.toUtf8();
    // An empty id becomes null, which lets the library generate one; that is allowed only with a
    // clean session, the `true` here. `this` comes back as `obj` in the callbacks.
    _mosq = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), true, this);
    if (!_mosq) return fail(QStringLiteral("mosquitto_new failed"));
    mosquitto_int_option(_mosq, MOSQ_OPT_PROTOCOL_VERSION,
                         options.protocolLevel == 3 ? MQTT_PROTOCOL_V31 : MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(_mosq, &Client::onConnect);
    mosquitto_disconnect_callback_set(_mosq, &Client::onDisconnect);
    mosquitto_message_callback_set(_mosq, &Client::onMessage);
    mosquitto_publish_callback_set(_mosq, &Client::onPublish);
    mosquitto_subscribe_callback_set(_mosq, &Client::onSubscribe);
    mosquitto_reconnect_delay_set(_mosq, 1, 2, false);

    // From here on a failure has to free the handle and null it, or isStarted() would report a
    // session that never began.
    auto bail = [&](const QString &text) {
        mosquitto_destroy(_mosq);
        _mosq = nullptr;
        return fail(text);
    };
    if (!options.username.isEmpty()) {
        const QByteArray user = options.username.toUtf8();
        // A password counts only together with a user name; an empty one is passed as null,
        // meaning no password at all.
        const QByteArray pass = options.password.toUtf8();
        if (mosquitto_username_pw_set(_mosq, user.constData(), pass.isEmpty() ? nullptr : pass.constData()) !=
            MOSQ_ERR_SUCCESS)
            return bail(QStringLiteral("bad user name"));
    }
    // The will travels inside the CONNECT packet, so it has to be set before connecting.
    if (options.will) {
        const QByteArray topic = options.will->topic.toUtf8();
        if (mosquitto_will_set(_mosq, topic.constData(), int(options.will->payload.size()),
                               options.will->payload.constData(), options.will->qos,
                               options.will->retain) != MOSQ_ERR_SUCCESS)
            return bail(QStringLiteral("bad will"));
    }
    if (options.tls) {
        const QByteArray ca = QFile::encodeName(options.caPath);
        if (mosquitto_tls_set(_mosq, ca.constData(), nullptr, nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS)
            return bail(QStringLiteral("cannot use CA file %1").arg(options.caPath));
        mosquitto_tls_opts_set(_mosq, 1 /* verify the peer */, "tlsv1.2", nullptr);
        mosquitto_tls_insecure_set(_mosq, false);  // the host name is checked too
    }
    const QByteArray host = options.host.toUtf8();
    // An unreachable broker or a failed handshake is not an error here: the
    // network thread keeps trying, as a device does.
    const int rc = mosquitto_connect_async(_mosq, host.constData(), options.port, options.keepAliveS);
    // Trying again cannot cure these three; other codes are left to the network thread.
    if (rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_NOMEM || rc == MOSQ_ERR_NOT_SUPPORTED)
        return bail(QStringLiteral("connect: %1").arg(QString::fromUtf8(mosquitto_strerror(rc))));
    // Started last, so that the thread finds callbacks, credentials, will and TLS already in
    // place.
    if (mosquitto_loop_start(_mosq) != MOSQ_ERR_SUCCESS) return bail(QStringLiteral("cannot start network thread"));
    return true;
}

// Remembered subscriptions survive, so a later start() renews them. The order matters: the
// generation moves first to make queued calls stale, the disconnect lets the thread finish, and
// the handle is freed only once the thread has been joined.
void Client::stop() {
    if (!_mosq) return;
    ++_generation;
    mosquitto_disconnect(_mosq);
    // Without force this waits for the thread to end, which needs the disconnect before it. The
    // mutex must not be held here: onDisconnect takes it on that thread, and both would wait for
    // each other.
    mosquitto_loop_stop(_mosq, false);
    mosquitto_destroy(_mosq);
    _mosq = nullptr;
    {
        QMutexLocker lock(&_mutex);
        _pendingSubacks.clear();
        _linkUp = false;
    }
    // The call queued by onDisconnect is dropped after a stop, so the signal is sent from here,
    // and only if connected() had been announced.
    if (_ready) {
        _ready = false;
        emit disconnected(0);
    }
}

void Client::dropConnection() {
    if (!_mosq) return;
    const int fd = mosquitto_socket(_mosq);
    // Shuts the socket down but does not close it, as the descriptor belongs to the library. The
    // network thread notices the dead link, runs onDisconnect and reconnects.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void Client::subscribe(const QString &topic, int qos) {
    QMutexLocker lock(&_mutex);
    // A topic that is already known keeps its first QoS, even when asked for with another.
    for (const auto &[t, q] : _subscriptions)
        if (t == topic) return;
    _subscriptions.append({topic, qos});
    // Without a link the entry just stays in the list, and subscribeAllLocked() sends it after the
    // next accepted connect.
    if (_mosq && _linkUp) {
        const QByteArray t = topic.toUtf8();
        mosquitto_subscribe(_mosq, nullptr, t.constData(), qos);
    }
}

bool Client::isLinkUp() const {
    QMutexLocker lock(&_mutex);
    return _mosq && _linkUp;
}

QStringList Client::subscriptions() const {
    QMutexLocker lock(&_mutex);
    QStringList out;
    for (const auto &[t, q] : _subscriptions) out.append(t);
    return out;
}

int Client::publish(const QString &topic, const QByteArray &payload, int qos, bool retain) {
    if (!_mosq) return -1;
    // Filled in by the library with the id it later gives to onPublish, so a caller can match the
    // return value with published(mid).
    int mid = 0;
    const QByteArray t = topic.toUtf8();
    const int rc = mosquitto_publish(_mosq, &mid, t.constData(), int(payload.size()), payload.constData(), qos, retain);
    return rc == MOSQ_ERR_SUCCESS ? mid : -1;
}

// The generation is read on the calling thread, when the callback happens, and compared again when
// the queued call runs. Work captured at 3 and run at 4 is skipped, so an old session cannot
// change the state of a new one.
template <typename F>
void Client::post(F &&f) {
    // Dropped when the client was stopped or restarted meanwhile (or is gone:
    // Qt discards calls queued for a destroyed object).
    const int generation = _generation.load();
    QMetaObject::invokeMethod(
        this,
        [this, generation, f = std::forward<F>(f)]() mutable {
            // The null check covers callbacks that ran inside stop(): their number still matches,
            // but the handle is gone.
            if (generation == _generation.load() && _mosq) f();
        },
        Qt::QueuedConnection);
}

// Called with _mutex held.
void Client::subscribeAllLocked() {
    for (const auto &[topic, qos] : _subscriptions) {
        int mid = 0;
        const QByteArray t = topic.toUtf8();
        // Only requests the library accepted are awaited; one that was never sent gets no SUBACK
        // and would hold back connected().
        if (mosquitto_subscribe(_mosq, &mid, t.constData(), qos) == MOSQ_ERR_SUCCESS) _pendingSubacks.insert(mid);
    }
}

void Client::onConnect(struct mosquitto *, void *obj, int rc) {
    auto *self = static_cast<Client *>(obj);
    if (rc != 0) {
        self->post([self, rc] {
            self->_lastRefusal = rc;
            emit self->connectRefused(rc);
        });
        return;
    }
    bool readyNow = false;
    {
        QMutexLocker lock(&self->_mutex);
        self->_linkUp = true;
        // Ids from an earlier link are not acknowledged on this one.
        self->_pendingSubacks.clear();
        self->subscribeAllLocked();
        // Without subscriptions there is no SUBACK to wait for, so the client is ready at once.
        readyNow = self->_pendingSubacks.isEmpty();
    }
    if (readyNow) self->post([self] {
            if (self->_ready) return;
            self->_ready = true;
            ++self->_connectCount;
            emit self->connected();
        });
}

void Client::onSubscribe(struct mosquitto *, void *obj, int mid, int, const int *) {
    auto *self = static_cast<Client *>(obj);
    bool readyNow = false;
    {
        QMutexLocker lock(&self->_mutex);
        // remove() is false for ids that are not awaited, such as those sent by subscribe(). With
        // {4, 5} pending, the answer to 4 leaves {5}, and the answer to 5 empties the set and
        // makes the client ready.
        readyNow = self->_pendingSubacks.remove(mid) && self->_pendingSubacks.isEmpty() && self->_linkUp;
    }
    if (readyNow) self->post([self] {
            if (self->_ready) return;
            self->_ready = true;
            ++self->_connectCount;
            emit self->connected();
        });
}

void Client::onDisconnect(struct mosquitto *, void *obj, int rc) {
    auto *self = static_cast<Client *>(obj);
    {
        QMutexLocker lock(&self->_mutex);
        self->_linkUp = false;
        self->_pendingSubacks.clear();
    }
    self->post([self, rc] {
        // A link lost before it was ready was never announced, so its end is not announced either.
        if (!self->_ready) return;
        self->_ready = false;
        emit self->disconnected(rc);
    });
}

void Client::onMessage(struct mosquitto *, void *obj, const struct mosquitto_message *m) {
    auto *self = static_cast<Client *>(obj);
    Message message;
    message.topic = QString::fromUtf8(m->topic);
    // Copied, because the library frees its message after the callback while the signal is emitted
    // later.
    message.payload = QByteArray(static_cast<const char *>(m->payload), m->payloadlen);
    message.qos = m->qos;
    message.retain = m->retain;
    // Taken on the network thread, so time spent in the Qt event queue does not count.
    message.receivedAtMs = QDateTime::currentMSecsSinceEpoch();
    self->post([self, message] { emit self->messageReceived(message); });
}

void Client::onPublish(struct mosquitto *, void *obj, int mid) {
    auto *self = static_cast<Client *>(obj);
    self->post([self, mid] { emit self->published(mid); });
}

}  // namespace simmqtt

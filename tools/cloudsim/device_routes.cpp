// The device side of the simulated cloud: the bootstrap that hands an app the
// broker, credentials and topics of a bound device, and the cloud's push
// messages on the device's push topic.
#include "cloud_sim.h"
#include "sim_mqtt_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>

namespace cloudsim {

namespace {

// Hands a signed-in account the MQTT details of a device it holds, and keeps one cloud-side MQTT
// link that carries pushes, device commands and presence notices. Outgoing messages wait in
// _pushQueue, move to _pushInFlight once the client accepts them, and leave it when the client
// reports them published. The queue outlives a missing or dropped connection, and a new connection
// triggers another flush. With presence announcing on, the same link follows the devices' status
// topics and turns a change in their reports into a retained notice. Device numbers are keys in
// trimmed upper case throughout.
const QString kBootstrapPath = QStringLiteral("/api/app/device/bootstrap");

// Each byte becomes two hex digits, so randomHex(12) gives 24 characters. The buffer may start
// uninitialized because the loop overwrites each byte with a value from 0 to 255.
QString randomHex(int bytes) {
    QByteArray raw(bytes, Qt::Uninitialized);
    for (char &c : raw) c = char(QRandomGenerator::system()->bounded(256));
    return QString::fromLatin1(raw.toHex());
}

// The device number as the app's default MQTT names use it: letters and
// digits only, lower-cased, at most 20 characters.
QString uidSuffix(const QString &uid) {
    // The ranges are plain ASCII, so accented letters and full-width digits are dropped as well.
    // "AB-12 c" becomes "ab12c", and a number with no usable character falls back to "device" so
    // that the names built from it are not left without a suffix.
    QString s;
    for (const QChar c : uid)
        if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9')) s.append(c.toLower());
    if (s.isEmpty()) return QStringLiteral("device");
    return s.left(20);
}

QJsonObject defaultBuild() {
    return {
        {QStringLiteral("py_version"), QStringLiteral("2.4.1")},
        {QStringLiteral("py_build_time"), QStringLiteral("20261201093000")},
        {QStringLiteral("mcu_version"), QStringLiteral("1.8.0")},
        {QStringLiteral("mcu_build_time"), QStringLiteral("20261120180000")},
        {QStringLiteral("vehicle_model"), QStringLiteral("tesla_model_y")},
    };
}

}  // namespace

void CloudSim::setBroker(const QString &host, quint16 port, bool tls, const QString &caPath) {
    _broker = {host, port, tls};
    _brokerCaPath = caPath;
    // A publisher on the old address is of no use any more; what it had not
    // delivered is dropped with it, what still waits goes to the new one.
    _push.reset();
    // Entries here are keyed by message ids of the client just dropped. A new client's ids could
    // match them and report the wrong message as delivered.
    _pushInFlight.clear();
    // The old client must be gone by now, because ensurePushLink does nothing while _push is set.
    // A new link is opened only if messages wait or there are device statuses to follow.
    if (!_pushQueue.isEmpty() || (_announcesMcuPresence && !_deviceMqtt.isEmpty())) ensurePushLink();
}

const DeviceMqtt &CloudSim::bindDevice(const QString &phone, const QString &uid, DeviceMqtt mqtt) {
    // Stored keys have to be in this form, since the bootstrap and deviceMqtt compare them
    // exactly: " ab12 " is kept as "AB12".
    const QString id = uid.trimmed().toUpper();
    // Blank fields are filled in order, as the user name is built from the device id: "AB-12"
    // gives "dev_ab12" and then "device_dev_ab12". Binding again with a blank password draws a new
    // one and replaces the old entry.
    if (mqtt.deviceId.isEmpty()) mqtt.deviceId = QStringLiteral("dev_") + uidSuffix(id).left(12);
    if (mqtt.device.username.isEmpty()) mqtt.device.username = QStringLiteral("device_") + mqtt.deviceId;
    if (mqtt.device.password.isEmpty()) mqtt.device.password = randomHex(12);
    // An unknown phone gets no binding here, yet the MQTT entry below is stored all the same. The
    // contains tests keep a repeated bind from adding duplicates.
    if (SimUser *u = user(phone)) {
        if (!u->boundUids.contains(id)) u->boundUids.append(id);
    }
    for (SimDevice &d : _devices)
        if (d.uid == id && !d.binders.contains(phone)) d.binders.append(phone);
    _deviceMqtt.insert(id, mqtt);
    // This has to follow the insert, because followDeviceStatus walks _deviceMqtt to find the
    // topics. ensurePushLink calls it by itself when it opens a link.
    if (_announcesMcuPresence) {
        if (_push)
            followDeviceStatus();
        else
            ensurePushLink();
    }
    // The reference points at the stored entry, not a copy, so do not hold it across later changes
    // to _deviceMqtt.
    return _deviceMqtt[id];
}

// The number is looked up as given; unlike bindDevice, this does not trim or upper-case it. The
// result is null for an unknown device and otherwise points into the table.
const DeviceMqtt *CloudSim::deviceMqtt(const QString &uid) const {
    const auto it = _deviceMqtt.constFind(uid);
    return it == _deviceMqtt.cend() ? nullptr : &*it;
}

MqttCredentials CloudSim::appMqttCredentials(const QString &phone) {
    auto it = _appMqtt.find(phone);
    // Credentials are made at the first request and then kept, so repeated bootstraps of one
    // account hand out the same password.
    if (it == _appMqtt.end()) it = _appMqtt.insert(phone, {QStringLiteral("app_") + phone, randomHex(12)});
    return *it;
}

void CloudSim::setAppMqttCredentials(const QString &phone, const MqttCredentials &credentials) {
    _appMqtt.insert(phone, credentials);
}

QJsonObject CloudSim::bootstrapPayload(const QString &phone, const QString &uid) {
    const DeviceMqtt *d = deviceMqtt(uid);
    if (!d) return {};
    const MqttCredentials app = appMqttCredentials(phone);
    const QString base = QStringLiteral("devices/") + d->deviceId;
    QJsonObject mqtt{
        {QStringLiteral("host"), _broker.host},
        {QStringLiteral("port"), int(_broker.port)},
        {QStringLiteral("tls"), _broker.tls},
        {QStringLiteral("client_id"),
         d->appClientId.isEmpty() ? QStringLiteral("ravo_vyr_app_") + uidSuffix(uid) : d->appClientId},
        {QStringLiteral("username"), app.username},
        {QStringLiteral("password"), app.password},
    };
    // Three cases: unset topics take the default lists, a set value is sent as it is, and an
    // undefined one keeps "topics" out of the reply altogether.
    const QJsonValue topics = d->topics.value_or(QJsonObject{
        {QStringLiteral("subscribe"),
         QJsonArray{base + QStringLiteral("/up/status"), base + QStringLiteral("/up/event"),
                    base + QStringLiteral("/up/filelist"), base + QStringLiteral("/up/wifi"),
                    base + QStringLiteral("/up/p2p"), base + QStringLiteral("/down/push")}},
        {QStringLiteral("publish"), QJsonArray{base + QStringLiteral("/down/cmd")}},
    });
    QJsonObject out{
        {QStringLiteral("mqtt"), mqtt},
        {QStringLiteral("device_id"), d->deviceId},
        {QStringLiteral("build"), d->build.isEmpty() ? defaultBuild() : d->build},
        {QStringLiteral("features"),
         d->features.isEmpty() ? QJsonObject{{QStringLiteral("p2p"), true}} : d->features},
    };
    if (!topics.isUndefined()) out.insert(QStringLiteral("topics"), topics);
    return out;
}

void CloudSim::installDeviceRoutes() {
    addRoute("POST", kBootstrapPath, [this](const HttpRequest &req) {
        AuthCheck auth = authorize(req);
        if (!auth.user) {
            // The bootstrap answers a missing token like an unknown one.
            if (auth.refusal.status == 401)
                return HttpResponse::envelope(403, codes::tokenInvalid, QStringLiteral("登录已失效，请重新登录"));
            // Refusals other than 401 go out unchanged.
            return auth.refusal;
        }
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(req.body, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            return HttpResponse::envelope(400, codes::badRequest, QStringLiteral("请求格式错误"));
        const QJsonValue uidValue = doc.object().value(QStringLiteral("uid"));
        if (!uidValue.isString() || uidValue.toString().isEmpty())
            return HttpResponse::envelope(400, codes::badRequest, QStringLiteral("缺少参数 uid"));
        // Taken exactly as sent: device numbers are stored upper-case, so a
        // client that forgets to normalise finds no binding.
        const QString uid = uidValue.toString();
        if (!auth.user->boundUids.contains(uid))
            return HttpResponse::envelope(403, codes::deviceNotBound, QStringLiteral("该设备未绑定到本账号"));
        // A binding and an MQTT entry are separate records, so an account can hold a device that
        // has no entry; that case gets the 404 and not the 403.
        if (!deviceMqtt(uid))
            return HttpResponse::envelope(404, codes::deviceNotRegistered, QStringLiteral("设备未登记"));
        return HttpResponse::ok(bootstrapPayload(auth.user->phone, uid));
    });
}

QJsonObject CloudSim::pushMessage(const QString &msgType, const QString &uid) {
    QJsonObject o{{QStringLiteral("msg_type"), msgType}};
    if (!uid.isEmpty()) o.insert(QStringLiteral("uid"), uid);
    return o;
}

bool CloudSim::pushLinkUp() const {
    return _push && _push->isConnected();
}

void CloudSim::publishPush(const QString &deviceId, const QJsonObject &message) {
    _pushQueue.append({QStringLiteral("devices/") + deviceId + QStringLiteral("/down/push"),
                       QJsonDocument(message).toJson(QJsonDocument::Compact), false});
    // The message is queued before the link is touched. If the link is up, the flush sends it now;
    // if it is still connecting, the flush returns and the connected signal runs it again.
    ensurePushLink();
    flushPushes();
}

void CloudSim::publishDeviceCommand(const QString &deviceId, const QJsonObject &command) {
    // Commands share the queue with the pushes and so keep their order among them, but their topic
    // keeps them out of the delivered-push count.
    _pushQueue.append({QStringLiteral("devices/") + deviceId + QStringLiteral("/down/cmd"),
                       QJsonDocument(command).toJson(QJsonDocument::Compact), false});
    ensurePushLink();
    flushPushes();
}

void CloudSim::ensurePushLink() {
    // An existing client is kept even while it is disconnected; setBroker is what replaces it.
    if (_push) return;
    _push = std::make_unique<simmqtt::Client>();
    connect(_push.get(), &simmqtt::Client::connected, this, &CloudSim::flushPushes);
    connect(_push.get(), &simmqtt::Client::published, this, [this](int mid) {
        const auto it = _pushInFlight.find(mid);
        if (it == _pushInFlight.end()) return;
        // Copied because erasing the entry would leave the iterator invalid while topic and
        // payload are still needed.
        const Outgoing sent = *it;
        _pushInFlight.erase(it);
        // Retained: the main unit's presence, which is not a push.
        if (!sent.topic.endsWith(QStringLiteral("/down/push")) || sent.retain) return;
        ++_pushesDelivered;
        emit pushDelivered(sent.topic, sent.payload);
    });
    connect(_push.get(), &simmqtt::Client::messageReceived, this, &CloudSim::onLinkMessage);
    // The signals are connected and the topics registered before start, so the first connect
    // already finds both in place.
    if (_announcesMcuPresence) followDeviceStatus();
    simmqtt::Options o;
    o.host = _broker.host;
    o.port = _broker.port;
    o.tls = _broker.tls;
    o.caPath = _brokerCaPath;
    // The random part keeps two simulators on one broker apart: an MQTT broker drops the older
    // connection when a second one uses the same client id.
    o.clientId = QStringLiteral("ravo_cloudsim_") + randomHex(4);
    o.username = _cloudMqtt.username;
    o.password = _cloudMqtt.password;
    QString error;
    if (!_push->start(o, &error)) qWarning("cloudsim: push link not started: %s", qPrintable(error));
}

void CloudSim::flushPushes() {
    if (!_push || !_push->isConnected()) return;
    while (!_pushQueue.isEmpty()) {
        // A message leaves the queue only after publish accepts it, so a failure keeps it at the
        // head and the order holds. It is published at QoS 1 and then tracked by its message id
        // for the published handler.
        const Outgoing next = _pushQueue.first();
        const int mid = _push->publish(next.topic, next.payload, 1, next.retain);
        if (mid < 0) return;  // the link went down meanwhile; the next connect sends it
        _pushQueue.removeFirst();
        _pushInFlight.insert(mid, next);
    }
}

void CloudSim::setAnnouncesMcuPresence(bool on) {
    _announcesMcuPresence = on;
    // Switching off leaves the link and its subscriptions alone; onLinkMessage then ignores what
    // arrives. Switching on with no device bound opens nothing, and the next bindDevice does so.
    if (!on) return;
    if (_push)
        followDeviceStatus();
    else if (!_deviceMqtt.isEmpty())
        ensurePushLink();
}

std::optional<bool> CloudSim::mcuOnline(const QString &uid) const {
    // Empty until a first report has been judged. value() reads without adding an entry for an
    // unknown device.
    return _mcuPresence.value(uid.trimmed().toUpper()).online;
}

qint64 CloudSim::serverSessionId(const QString &uid) const {
    // The number stays readable after the device goes offline, since only the next change to
    // online replaces it.
    return _mcuPresence.value(uid.trimmed().toUpper()).session;
}

// The link remembers its subscriptions and renews them after each connect;
// one already held is not asked for again.
void CloudSim::followDeviceStatus() {
    const QStringList held = _push->subscriptions();
    for (const DeviceMqtt &d : std::as_const(_deviceMqtt)) {
        const QString topic = QStringLiteral("devices/") + d.deviceId + QStringLiteral("/up/status");
        if (!held.contains(topic)) _push->subscribe(topic, 1);
    }
}

void CloudSim::onLinkMessage(const simmqtt::Message &message) {
    if (!_announcesMcuPresence) return;
    const QString prefix = QStringLiteral("devices/");
    const QString suffix = QStringLiteral("/up/status");
    if (!message.topic.startsWith(prefix) || !message.topic.endsWith(suffix)) return;
    // Cuts out what lies between prefix and suffix: for "devices/dev_ab12/up/status" that is 26 -
    // 8 - 10 = 8 characters from position 8, "dev_ab12".
    const QString deviceId = message.topic.mid(prefix.size(), message.topic.size() - prefix.size() - suffix.size());
    QString uid;
    for (auto it = _deviceMqtt.cbegin(); it != _deviceMqtt.cend(); ++it)
        if (it->deviceId == deviceId) uid = it.key();
    if (uid.isEmpty()) return;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(message.payload, &error);
    // A report that cannot be read says nothing about presence, so the last known state stands.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return;
    const QJsonObject report = doc.object();
    announceMcuPresence(uid, deviceId, report);
}

// Online comes with the report that showed it, under "status", as the
// status call gives it.
void CloudSim::announceMcuPresence(const QString &uid, const QString &deviceId, const QJsonObject &report) {
    const auto saysOff = [&report](const QString &key) {
        // Only an explicit false or 0 counts as off. A missing member, null or the string "0" does
        // not, so {} means online while {"online":1,"mcu_online":0} means offline.
        const QJsonValue v = report.value(key);
        return (v.isBool() && !v.toBool()) || (v.isDouble() && v.toDouble() == 0);
    };
    const bool online = !saysOff(QStringLiteral("online")) && !saysOff(QStringLiteral("mcu_online"));
    McuPresence &p = _mcuPresence[uid];
    // An empty optional equals neither true nor false, so the first report is announced even when
    // it says offline. After that, repeated reports of the same state stay quiet.
    if (p.online == online) return;
    p.online = online;
    // A session number is drawn only on coming online, and the offline notice repeats the number
    // of the session that ended. If the last number was 4, on, off, on gives 5, 5, 6.
    if (online) p.session = ++_lastServerSession;
    QJsonObject message{
        {QStringLiteral("msg_type"), QStringLiteral("mcu_presence")},
        {QStringLiteral("uid"), uid},
        {QStringLiteral("mcu_online"), online},
        {QStringLiteral("server_session_id"), double(p.session)},
    };
    if (online) message.insert(QStringLiteral("status"), report);
    // Queued here directly because publishPush does not set the retain flag. Retained, the latest
    // notice also reaches an app that subscribes later.
    _pushQueue.append({QStringLiteral("devices/") + deviceId + QStringLiteral("/down/push"),
                       QJsonDocument(message).toJson(QJsonDocument::Compact), true});
    flushPushes();
}

}  // namespace cloudsim

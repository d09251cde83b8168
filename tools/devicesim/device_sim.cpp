/*
 * Plays the device's end of the MQTT link: an incoming message is journalled and signalled first,
 * then a command or presence frame changes the one shared DeviceState or draws a reply. What the
 * device publishes passes through publishRaw, which drops it while the device is silent or the
 * link is down and records what the client took. Status reports are built afresh from the state,
 * so a handler changes the state first and publishes afterwards. It all runs on Qt signals and
 * timers, so a caller that waits for something has to keep the event loop turning, as pumpUntil
 * does.
 */
#include "device_sim.h"
#include "filelist_pages.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QRandomGenerator>

#include <cmath>

namespace devicesim {

namespace {

// Malformed text, an array and a literal {} all come back as the same empty object, so callers
// cannot tell a parse failure from an object without members.
QJsonObject parseObject(const QByteArray &payload) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &error);
    return error.error == QJsonParseError::NoError && doc.isObject() ? doc.object() : QJsonObject();
}

// A JSON number that is a whole number, else none.
std::optional<qint64> wholeNumber(const QJsonValue &v) {
    // Text is not converted: the string "5" gives none, as a missing key does.
    if (!v.isDouble()) return std::nullopt;
    const double d = v.toDouble();
    // The bound lies just below 2^53 (about 9.007e15), up to which a double holds whole numbers
    // exactly, so the cast below neither overflows nor meets a rounded value.
    if (!std::isfinite(d) || std::fabs(d) > 9.0e15) return std::nullopt;
    return qint64(std::trunc(d));
}

// 8 characters from a set without look-alikes, as the device's hotspot
// hands them out.
QString newPairCode() {
    static const char kSet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    QString code;
    // The bound has to follow the length of kSet: 24 letters (no I, no O) and 8 digits (no 0, no
    // 1) make 32, and bounded(32) yields 0 to 31. One more would reach the terminating zero.
    for (int i = 0; i < 8; ++i) code += QLatin1Char(kSet[QRandomGenerator::system()->bounded(32)]);
    return code;
}

// The merge is one level deep: a nested object in `changes` replaces the whole nested object in
// `target`. Merging {"wifi": {"en": true}} into a status leaves a "wifi" with "en" alone, and
// {"wifi": null} takes the key out.
void mergeInto(QJsonObject &target, const QJsonObject &changes) {
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.value().isNull())
            target.remove(it.key());
        else
            target.insert(it.key(), it.value());
    }
}

}  // namespace

QJsonObject ReceivedMessage::json() const {
    return parseObject(payload);
}

// For "devices/x/down/cmd" this gives "cmd"; a topic without a slash comes back whole.
QString ReceivedMessage::kind() const {
    return topic.section(u'/', -1);
}

QJsonObject SentMessage::json() const {
    return parseObject(payload);
}

// The length is tested after all white space is gone, so a number written in groups works too:
// "ab12 cd34 ef56" becomes AB12CD34EF56 and then VYR_CD34EF56.
QString DeviceSim::factoryHotspotName(const QString &uid) {
    const QString number = uid.simplified().remove(u' ').toUpper();
    return number.size() < 8 ? QStringLiteral("VYR_********") : QStringLiteral("VYR_") + number.right(8);
}

// Cleans the number exactly as factoryHotspotName does; the two have to stay alike, or the
// password would no longer match the end of the hotspot name.
QString DeviceSim::factoryHotspotPassword(const QString &uid) {
    return uid.simplified().remove(u' ').toUpper().right(8);
}

QString ackModeName(AckMode mode) {
    switch (mode) {
        case AckMode::Normal: return QStringLiteral("normal");
        case AckMode::Silent: return QStringLiteral("silent");
        case AckMode::Foreign: return QStringLiteral("foreign");
        case AckMode::NoId: return QStringLiteral("noid");
        case AckMode::None: return QStringLiteral("none");
    }
    // Reached only with a value that is none of the enumerators.
    return {};
}

std::optional<AckMode> parseAckMode(const QString &name) {
    // Compares against ackModeName, so the spelling lives in one place. A new mode has to be added
    // to this list as well, or its name will not be recognised.
    for (AckMode m : {AckMode::Normal, AckMode::Silent, AckMode::Foreign, AckMode::NoId, AckMode::None})
        if (name.compare(ackModeName(m), Qt::CaseInsensitive) == 0) return m;
    return std::nullopt;
}

// The peer side gets a callback instead of the client, so its answers on up/p2p obey the same
// silence and link checks as other messages and show up in sent(). No connection is made before
// start().
DeviceSim::DeviceSim(const QString &uid, const QString &deviceId, QObject *parent)
    : QObject(parent),
      _uid(uid),
      _deviceId(deviceId),
      _peer([this](const QJsonObject &answer) { return publishJson(QStringLiteral("up/p2p"), answer); }) {
    _state.wifiSsid = factoryHotspotName(uid);
    _state.wifiPsk = factoryHotspotPassword(uid);
    _state.localCode = newPairCode();
    _heartbeat.setInterval(_heartbeatMs);
    connect(&_heartbeat, &QTimer::timeout, this, &DeviceSim::heartbeat);
    connect(&_client, &simmqtt::Client::messageReceived, this, &DeviceSim::onMessage);
    // Runs on each new connection, reconnects included. The signal goes out before the first
    // heartbeat, so a directly connected slot can still change the state that this report will
    // carry.
    connect(&_client, &simmqtt::Client::connected, this, [this] {
        emit connected();
        if (_heartbeatMs > 0) {
            heartbeat();
            _heartbeat.start();
        }
    });
    // Only the timer stops here; _heartbeatMs keeps the interval, from which the connected handler
    // decides whether to start it again.
    connect(&_client, &simmqtt::Client::disconnected, this, [this] {
        _heartbeat.stop();
        emit disconnected();
    });
}

DeviceSim::~DeviceSim() {
    // Sessions are closed before the client stops, because the peer's callback publishes through
    // that client.
    _peer.closeAll();
    stop();
}

QString DeviceSim::topic(const QString &suffix) const {
    return QStringLiteral("devices/") + _deviceId + u'/' + suffix;
}

bool DeviceSim::start(QString *error) {
    simmqtt::Options o;
    o.host = _broker.host;
    o.port = _broker.port;
    o.tls = _broker.tls;
    o.caPath = _broker.caPath;
    o.username = _broker.username;
    o.password = _broker.password;
    o.clientId = _broker.clientId.isEmpty() ? QStringLiteral("dev_") + _deviceId : _broker.clientId;
    o.protocolLevel = _broker.protocolLevel;
    o.keepAliveS = _broker.keepAliveS;
    // The will's text is fixed here. Version texts changed later, or a later setStatusWill(), do
    // not reach it until start() is called again.
    if (_statusWill) {
        o.will = simmqtt::Will{topic(QStringLiteral("up/status")),
                               QJsonDocument(offlineStatusObject()).toJson(QJsonDocument::Compact), 1, true};
    }
    // These are the two topics onMessage acts on; a message on another one would get no further
    // than the journal and the signal.
    _client.subscribe(topic(QStringLiteral("down/cmd")), 1);
    _client.subscribe(topic(QStringLiteral("down/app_presence")), 1);
    return _client.start(o, error);
}

void DeviceSim::stop() {
    _heartbeat.stop();
    _client.stop();
}

void DeviceSim::dropConnection() {
    _client.dropConnection();
}

bool DeviceSim::isConnected() const {
    return _client.isConnected();
}

int DeviceSim::connectCount() const {
    return _client.connectCount();
}

bool DeviceSim::waitConnected(int timeoutMs) {
    return pumpUntil([this] { return isConnected(); }, timeoutMs);
}

void DeviceSim::setHeartbeatInterval(int ms) {
    // Kept apart from the timer because the connected handler reads it: while the link is down,
    // the timer is not started here but by that handler.
    _heartbeatMs = ms;
    if (ms <= 0) {
        _heartbeat.stop();
        return;
    }
    _heartbeat.setInterval(ms);
    // A running timer takes the new interval by itself. start() is for one that was stopped, as
    // after an interval of 0, and the next report then comes after a full interval, not at once.
    if (isConnected() && !_heartbeat.isActive()) _heartbeat.start();
}

void DeviceSim::heartbeat() {
    publishStatus();
}

// Carries seq + 1 without storing it, so that looking at the next report does not use up its
// number; publishStatus advances the counter.
QJsonObject DeviceSim::statusObject() const {
    const DeviceState &s = _state;
    QJsonObject o{
        {QStringLiteral("uid"), _uid},
        {QStringLiteral("online"), s.online},
        {QStringLiteral("mcu_online"), s.mcuOnline},
        {QStringLiteral("mcu_session_id"), double(s.mcuSessionId)},
        {QStringLiteral("seq"), double(s.seq + 1)},
        {QStringLiteral("mcu_version"), s.mcuVersion},
        {QStringLiteral("mcu_build_time"), s.mcuBuildTime},
        {QStringLiteral("py_version"), s.pyVersion},
        {QStringLiteral("py_build_time"), s.pyBuildTime},
        {QStringLiteral("vehicle_model"), s.vehicleModel},
        {QStringLiteral("tf_present"), s.tfPresent},
        {QStringLiteral("usb_present"), s.usbPresent},
        {QStringLiteral("bridge_mode"), s.bridgeMode},
        {QStringLiteral("bridge_prefer"), s.bridgePrefer},
        {QStringLiteral("capacity_mb"), double(s.capacityMb)},
        {QStringLiteral("disk_warn"), s.diskWarn},
        {QStringLiteral("monitor_state"), s.monitorState},
        {QStringLiteral("monitor_codec"), s.monitorCodec},
        {QStringLiteral("live_ready"), s.liveReady},
        {QStringLiteral("live_prebuf_kb"), s.livePrebufKb},
        {QStringLiteral("csq"), s.csq},
        {QStringLiteral("rp"), s.rp},
    };
    // An empty upJob hides all five upload keys, whatever the counters still hold, so clearing the
    // job alone is enough to end the upload in the reports.
    if (!s.upJob.isEmpty()) {
        o.insert(QStringLiteral("up_job"), s.upJob);
        o.insert(QStringLiteral("up_sent"), double(s.upSent));
        o.insert(QStringLiteral("up_total"), double(s.upTotal));
        o.insert(QStringLiteral("up_kbps"), double(s.upKbps));
        o.insert(QStringLiteral("up_progress"), double(s.upProgress));
    }
    if (s.liveOwner > 0) o.insert(QStringLiteral("live_owner"), double(s.liveOwner));
    if (s.dlOwner > 0) o.insert(QStringLiteral("dl_owner"), double(s.dlOwner));
    if (s.v6) o.insert(QStringLiteral("v6"), *s.v6);
    // A missing module leaves the key out altogether, while a module that is switched off is still
    // reported, with "en" false.
    if (s.wifiPresent) {
        o.insert(QStringLiteral("wifi"), QJsonObject{
                                             {QStringLiteral("en"), s.wifiEnabled},
                                             {QStringLiteral("st"), s.wifiSt},
                                             {QStringLiteral("ssid"), s.wifiSsid},
                                             {QStringLiteral("ch"), s.wifiChannel},
                                             {QStringLiteral("sta"), s.wifiClients},
                                             {QStringLiteral("ip"), s.wifiIp},
                                             {QStringLiteral("pol"), s.wifiPolicy},
                                         });
    }
    o.insert(QStringLiteral("bk"), QJsonObject{
                                       {QStringLiteral("ok"), s.backupOffered},
                                       {QStringLiteral("on"), s.backupOn},
                                       {QStringLiteral("st"), s.backupSt},
                                       {QStringLiteral("why"), QString()},
                                       {QStringLiteral("q"), 0},
                                       {QStringLiteral("n"), 0},
                                       {QStringLiteral("fmb"), 0},
                                       {QStringLiteral("last"), QString()},
                                       {QStringLiteral("slow"), false},
                                   });
    // Has to come last, so that `extra` can replace or remove any key set above, the conditional
    // ones included.
    mergeInto(o, s.extra);
    return o;
}

// An offline report in the form of a status report: msg_type "online" with
// online false, and the version texts a status carries. Without msg_type and
// versions the app takes it for a status it cannot read, which it counts as a
// heartbeat. No seq and no mcu_session_id: the will is fixed when the device
// connects, and by the time it fires those would be older than the reports
// sent since, and the app drops an offline report older than what it knows.
QJsonObject DeviceSim::offlineStatusObject() const {
    // Takes neither `online` nor `extra` from the state, so values a test puts there to distort
    // status reports do not change the offline report.
    const DeviceState &s = _state;
    return {
        {QStringLiteral("msg_type"), QStringLiteral("online")},
        {QStringLiteral("uid"), _uid},
        {QStringLiteral("online"), false},
        {QStringLiteral("mcu_version"), s.mcuVersion},
        {QStringLiteral("mcu_build_time"), s.mcuBuildTime},
        {QStringLiteral("py_version"), s.pyVersion},
        {QStringLiteral("py_build_time"), s.pyBuildTime},
    };
}

bool DeviceSim::publishStatus(const QJsonObject &extra) {
    // publishRaw makes the same check, but by then the counter would have moved: a heartbeat while
    // silent must not use up a sequence number.
    if (silent() || !_client.isLinkUp()) return false;
    QJsonObject o = statusObject();
    // Must follow statusObject(), which already wrote seq + 1. With seq 7 the report carries 8 and
    // the state then holds 8; counting first would send 9 and skip a number.
    ++_state.seq;
    // Merged after the state's own `extra`, so the keys of this one call win over it;
    // acknowledge() hands in its cmd_ack keys this way.
    mergeInto(o, extra);
    return publishJson(QStringLiteral("up/status"), o, 1, _statusRetained);
}

bool DeviceSim::publishEvent(const QString &media, const QString &event, std::optional<qint64> capacityMb) {
    QJsonObject o{{QStringLiteral("uid"), _uid}, {QStringLiteral("media"), media}, {QStringLiteral("event"), event}};
    if (capacityMb) o.insert(QStringLiteral("capacity_mb"), double(*capacityMb));
    return publishJson(QStringLiteral("up/event"), o);
}

// Differs from the "wifi" part of a status: it has the password, but no client count or address.
// "ok" and "why" start out as success, and publishWifiReply overwrites them for a refusal.
QJsonObject DeviceSim::wifiCfgObject() const {
    const DeviceState &s = _state;
    return {
        {QStringLiteral("built"), s.wifiBuilt},
        {QStringLiteral("en"), s.wifiEnabled},
        {QStringLiteral("ssid"), s.wifiSsid},
        {QStringLiteral("psk"), s.wifiPsk},
        {QStringLiteral("ch"), s.wifiChannel},
        {QStringLiteral("st"), s.wifiSt},
        {QStringLiteral("err"), QString()},
        {QStringLiteral("pol"), s.wifiPolicy},
        {QStringLiteral("ok"), true},
        {QStringLiteral("why"), QString()},
    };
}

bool DeviceSim::publishWifiCfg(std::optional<qint64> localSid) {
    return publishWifiReply(localSid, {});
}

// A refusal changes only "ok" and "why"; the other values still show the settings in force.
// Without `localSid` the key is left out rather than sent as 0.
bool DeviceSim::publishWifiReply(std::optional<qint64> localSid, const QString &refusal) {
    QJsonObject o{{QStringLiteral("msg_type"), QStringLiteral("wifi_cfg")}, {QStringLiteral("uid"), _uid}};
    if (localSid) o.insert(QStringLiteral("local_sid"), double(*localSid));
    if (!_state.localCode.isEmpty()) o.insert(QStringLiteral("local_code"), _state.localCode);
    QJsonObject cfg = wifiCfgObject();
    if (!refusal.isEmpty()) {
        cfg.insert(QStringLiteral("ok"), false);
        cfg.insert(QStringLiteral("why"), refusal);
    }
    o.insert(QStringLiteral("wifi_cfg"), cfg);
    return publishJson(QStringLiteral("up/wifi"), o);
}

bool DeviceSim::publishFilelistReply(const FilelistRequest &request) {
    const QList<QJsonObject> replies =
        _filelistResponder ? _filelistResponder(request) : filelistReplies(request);
    bool ok = true;
    // The call stands before "&& ok" so that the remaining replies are still tried after one has
    // failed; the other way round, the first failure would end the publishing. An empty list
    // counts as success.
    for (const QJsonObject &reply : replies) ok = publishJson(QStringLiteral("up/filelist"), reply) && ok;
    return ok;
}

bool DeviceSim::publishJson(const QString &suffix, const QJsonObject &object, int qos, bool retain) {
    return publishRaw(suffix, QJsonDocument(object).toJson(QJsonDocument::Compact), qos, retain);
}

bool DeviceSim::publishRaw(const QString &suffix, const QByteArray &payload, int qos, bool retain) {
    if (silent() || !_client.isLinkUp()) return false;
    const QString t = topic(suffix);
    // A negative result means the client did not take the message, so _sent lists only messages it
    // accepted, in order.
    if (_client.publish(t, payload, qos, retain) < 0) return false;
    _sent.append({t, payload, qos, retain});
    return true;
}

// Page numbers: -2 outline of everything, -3/-4/-5 outlines of the recent,
// saved and Sentry clips; below -15 one sub-page of `_pageSize` files of an
// outline row, page -(row * 256) - sub - 16 (row indices counted over the
// outline of everything), eof on the row's last; any other a plain page of
// `_pageSize` files (negative ones read as page 0).
QList<QJsonObject> DeviceSim::filelistReplies(const FilelistRequest &request) const {
    // A source without files set gives an empty list, so the request is still answered from that
    // list rather than ignored.
    return buildFilelistReplies(_uid, _files.value(request.source), _pageSize, request);
}

void DeviceSim::onMessage(const simmqtt::Message &m) {
    ReceivedMessage r;
    r.topic = m.topic;
    r.payload = m.payload;
    r.qos = m.qos;
    r.retain = m.retain;
    r.receivedAtMs = m.receivedAtMs;
    // Counted before the entry is stored, so the first message is 1 and lastSeq() is the number of
    // the newest one received, even after the journal was cleared.
    r.seq = ++_lastSeq;
    _journal.append(r);
    // Listeners hear of a message before the device acts on it: the state is still the old one and
    // no reply has gone out. `r` is a local copy, so a slot may clear the journal.
    emit messageReceived(r);

    const QJsonObject o = r.json();
    // Payloads that are no JSON object, and empty ones, end here, already journalled.
    if (o.isEmpty()) return;
    if (m.topic == topic(QStringLiteral("down/cmd")))
        handleCommand(o);
    else if (m.topic == topic(QStringLiteral("down/app_presence")))
        handlePresence(o);
}

void DeviceSim::handleCommand(const QJsonObject &c) {
    const QString cmd = c.value(QStringLiteral("cmd")).toString();
    // The asking terminal's id, handed back as local_sid in Wi-Fi replies; none when it is missing
    // or not a number.
    const std::optional<qint64> sid = wholeNumber(c.value(QStringLiteral("app_session_id")));
    if (cmd == u"filelist") {
        FilelistRequest req;
        req.reqId = c.value(QStringLiteral("req_id")).toString();
        req.source = c.value(QStringLiteral("source")).toString(QStringLiteral("tf"));
        req.page = int(wholeNumber(c.value(QStringLiteral("page"))).value_or(0));
        _filelistRequests.append(req);
        publishFilelistReply(req);
    } else if (cmd == u"get_wifi") {
        publishWifiCfg(sid);
    } else if (cmd == u"set_wifi") {
        // With a refusal set, both this return and the branch below are skipped, so the reply
        // carries ok false and unchanged settings. OldValues skips them too, but answers ok true.
        if (_wifiRefusal.isEmpty() && _wifiSetAnswer == WifiSetAnswer::None) return;
        if (_wifiRefusal.isEmpty() && _wifiSetAnswer == WifiSetAnswer::Apply) {
            // A missing or non-boolean "enable" keeps the present setting.
            _state.wifiEnabled = c.value(QStringLiteral("enable")).toBool(_state.wifiEnabled);
            const QString ssid = c.value(QStringLiteral("ssid")).toString();
            if (!ssid.isEmpty()) _state.wifiSsid = ssid;
            // The password is taken whenever the key is there, even when empty, while an empty
            // name above keeps the old one.
            if (c.contains(QStringLiteral("psk"))) _state.wifiPsk = c.value(QStringLiteral("psk")).toString();
            _state.wifiSt = _state.wifiEnabled ? QStringLiteral("ap_up") : QStringLiteral("off");
        }
        publishWifiReply(sid, _wifiRefusal);
    } else if (cmd == u"set_usb_bridge") {
        const QString mode = c.value(QStringLiteral("mode")).toString();
        // Another mode, even "emmc", changes nothing, but the status below still goes out and
        // shows the mode in force.
        if (mode == u"tf" || mode == u"usb") {
            _state.bridgeMode = mode;
            _state.bridgePrefer = mode;
        }
        publishStatus();
    } else if (cmd == u"set_backup") {
        _state.backupOn = c.value(QStringLiteral("enable")).toBool(_state.backupOn);
        _state.backupSt = _state.backupOn ? QStringLiteral("idle") : QStringLiteral("off");
        publishStatus();
    } else if ((cmd == u"p2p_live" || cmd == u"p2p_get") && _peerEnabled) {
        _peer.handleRequest(c);
    }
    // upload_log and anything else: only the journal keeps them (a
    // CloudUploader follows "upload_media" through the journal's signal).
}

void DeviceSim::handlePresence(const QJsonObject &frame) {
    _lastPresence = frame;
    const std::optional<qint64> cmdId = wholeNumber(frame.value(QStringLiteral("cmd_id")));
    // Each frame with a positive cmd_id is acknowledged, repeats included, unlike the file-list
    // request below.
    if (cmdId && *cmdId > 0) acknowledge(frame);
    // Comes after the acknowledgement, so that report can still name the job; later ones leave the
    // upload keys out while upJob stays empty.
    if (frame.value(QStringLiteral("cancel_upload")).toBool()) _state.upJob.clear();

    const QJsonValue req = frame.value(QStringLiteral("filelist_req_id"));
    // A frame without this key leaves the remembered request alone. Only an empty string clears
    // it, after which the same request would be answered anew.
    if (req.isString()) {
        FilelistRequest r;
        r.reqId = req.toString();
        r.source = frame.value(QStringLiteral("filelist_source")).toString(QStringLiteral("tf"));
        r.page = int(wholeNumber(frame.value(QStringLiteral("filelist_page"))).value_or(0));
        r.viaPresence = true;
        if (r.reqId.isEmpty()) {
            _lastPresenceRequestKey.clear();  // the app ended its request
        } else {
            // The request stays in every repeat of the frame; it is answered once.
            const QString key = r.reqId + u'\n' + r.source + u'\n' + QString::number(r.page);
            // Source and page count as well as the id: "a" with page 0 and then "a" with page 1
            // are two requests, each answered.
            if (key != _lastPresenceRequestKey) {
                _lastPresenceRequestKey = key;
                _filelistRequests.append(r);
                publishFilelistReply(r);
            }
        }
    }
}

void DeviceSim::acknowledge(const QJsonObject &frame) {
    if (_ackMode == AckMode::None || _ackMode == AckMode::Silent) return;
    // cmd_id and cmd are echoed as the JSON values that came in, without conversion; a frame
    // without "cmd" reports cmd_last 0.
    QJsonObject ack{
        {QStringLiteral("cmd_ack"), frame.value(QStringLiteral("cmd_id"))},
        {QStringLiteral("cmd_last"), frame.value(QStringLiteral("cmd")).isUndefined() ? QJsonValue(0)
                                                                                      : frame.value(QStringLiteral("cmd"))},
    };
    const std::optional<qint64> sid = wholeNumber(frame.value(QStringLiteral("app_session_id")));
    // A frame without a usable app_session_id gets no cmd_ack_sid, so its acknowledgement looks
    // like one in NoId mode.
    if (_ackMode == AckMode::Normal && sid) ack.insert(QStringLiteral("cmd_ack_sid"), double(*sid));
    if (_ackMode == AckMode::Foreign) {
        // Without a set id the result stays within 1 to 65535 and differs from the frame's own id
        // in that range: 7 gives 8, 65534 gives 65535, 65535 wraps to 1, and a missing id gives 1.
        const qint64 other = _foreignSid > 0 ? _foreignSid : (sid.value_or(0) % 65535) + 1;
        ack.insert(QStringLiteral("cmd_ack_sid"), double(other));
    }
    // An acknowledgement is a full status report with the keys added, so it advances seq like a
    // heartbeat.
    publishStatus(ack);
}

QList<ReceivedMessage> DeviceSim::journal(const QString &kind) const {
    QList<ReceivedMessage> out;
    for (const ReceivedMessage &m : _journal)
        if (m.kind() == kind) out.append(m);
    return out;
}

// Turns a nested event loop in steps of 5 ms, so timers, sockets and slots run during the wait and
// may change state the caller holds. The condition is tested before the clock, and once more at
// the deadline, so a time-out of 0 still gives a true condition its chance.
bool DeviceSim::pumpUntil(const std::function<bool()> &condition, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() >= timeoutMs) return condition();
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

std::optional<ReceivedMessage> DeviceSim::waitFor(const std::function<bool(const ReceivedMessage &)> &match,
                                                  int timeoutMs, quint64 fromSeq) {
    std::optional<ReceivedMessage> found;
    pumpUntil(
        [&] {
            // The whole journal is searched at each step, so an entry that came before the call
            // also matches. To wait for a new one, take lastSeq() before causing it: with 12 only
            // entries from 13 on count. `match` runs during this walk and must not clear the
            // journal.
            for (const ReceivedMessage &m : _journal) {
                if (m.seq > fromSeq && match(m)) {
                    found = m;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

std::optional<ReceivedMessage> DeviceSim::waitForKind(const QString &kind, int timeoutMs, quint64 fromSeq) {
    return waitFor([&kind](const ReceivedMessage &m) { return m.kind() == kind; }, timeoutMs, fromSeq);
}

}  // namespace devicesim

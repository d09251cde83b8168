/*
 * Keeps one device's MQTT link for the app: it asks the cloud for broker credentials over HTTPS,
 * connects, subscribes, hands parsed device messages to the owner's sink and publishes commands to
 * the device. A connect runs _connectImpl, then _bootstrapFromServer unless credentials are
 * cached, then up to three broker attempts, and ends in _afterConnect, which binds, subscribes and
 * starts presence. Presence frames travel through AppPresenceHeartbeat and not through this link,
 * but they need the device id a bootstrap brings. The sessions share one ProcessState with the
 * instance tag, the peer-to-peer flag, the event buses and the tuning. The rest builds client ids
 * and topic lists, and passes device events to watchers by device number.
 */
#include "messaging/app_mqtt_session.h"

#include "cloud/app_auth_api.h"
#include "cloud/app_server_failover.h"
#include "cloud/app_terminal.h"
#include "cloud/cloud_clients.h"
#include "cloud/cloud_http.h"
#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "messaging/app_presence_heartbeat.h"
#include "messaging/mqtt_link.h"
#include "models/device_item.h"

#include <cstdio>
#include <QHash>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QStringDecoder>

#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {

// Applies to one bootstrap request. A timeout ends the whole connect at once and is not tried
// again within it.
constexpr qint64 kBootstrapTimeoutMs = 10'000;
// Applies to one broker attempt. The log line in _connectImpl and the timeout message shown to the
// user both spell out 8 seconds, so they have to change together with this value.
constexpr qint64 kConnectLimitMs = 8'000;
// With the 8 s limit and the pauses of 500 ms and 1500 ms between attempts, a silent broker holds
// a connect for about 3 * 8 + 2 = 26 s, the bootstrap not counted.
constexpr int kConnectAttempts = 3;
// A parked log-upload request of exactly this age is still sent; one millisecond more and it is
// dropped.
constexpr qint64 kParkedUploadLogMaxAgeMs = 120'000;
constexpr qint64 kBackupLoginProbeGapMs = 10'000;

// State shared by the sessions of this process, reached only through state(). What one session's
// bootstrap writes here is seen by the others.
struct ProcessState {
    // Made on first use by appMqttInstanceTag and kept from then on; the test reset leaves it
    // alone, so client ids stay the same within one process.
    std::optional<QString> instanceTag;
    // Holds the answer of the latest successful bootstrap, whichever session made it.
    bool p2pFeatureEnabled = false;
    qint64 lastBackupLoginProbeAt = 0;  // the epoch: the first probe is never held back
    // Owns the buses. They are keyed by the device number exactly as the caller spells it, so
    // watch and publish must use the same spelling to meet.
    QHash<QString, AppDeviceEventBus *> buses;
    AppMqttSessionTuning tuning;
};

ProcessState &state() {
    // A function-local static is built at the first call, so code that runs during static
    // initialisation elsewhere can already use it.
    static ProcessState s;
    return s;
}


QString textOrNull(const std::optional<QString> &value) { return value ? *value : u"null"_s; }

// A device number as devices and the cloud compare it.

// `code` of a reply: a number taken as an integer; anything else is -1.
qint64 replyCode(const OrderedJson &reply) {
    // A missing code also ends as -1. As success is exactly 0, a reply without a usable code
    // counts as a failure.
    const OrderedJson &code = reply.value(u"code"_s);
    return code.isNumber() ? code.toInteger(-1) : -1;
}

// What of a bootstrap reply may reach the log: never the MQTT password, and
// nothing else the reply might carry besides the broker address, the
// identities and the topics.
QString bootstrapLogForm(const QByteArray &body) {
    const std::optional<OrderedJson> parsed = OrderedJson::parse(body);
    if (!parsed) return u"<not json>"_s;
    if (!parsed->isObject()) return u"<not an object>"_s;
    OrderedJson out = OrderedJson::object();
    // Fields are copied by name into a new object instead of being removed from the reply, so a
    // field the server adds later stays out of the log until it is listed here.
    for (const char *key : {"code", "message", "device_id", "topics"}) {
        const QString k = QString::fromLatin1(key);
        if (parsed->contains(k)) out.insert(k, parsed->value(k));
    }
    const OrderedJson &mqtt = parsed->value(u"mqtt"_s);
    if (mqtt.isObject()) {
        OrderedJson m = OrderedJson::object();
        for (const char *key : {"host", "port", "tls", "client_id", "username"}) {
            const QString k = QString::fromLatin1(key);
            if (mqtt.contains(k)) m.insert(k, mqtt.value(k));
        }
        // Written only when the reply has a password, so the log still tells a reply without one
        // from a complete one.
        if (mqtt.contains(u"password"_s)) m.insert(u"password"_s, u"***"_s);
        out.insert(u"mqtt"_s, m);
    }
    QString text = QString::fromUtf8(out.toJson());
    if (text.size() > 600) text = text.left(600);
    return text;
}

// The device reads the file-list, bridge, log-upload and peer-to-peer
// commands as one byte per character. Every character above U+007F goes as a
// JSON escape (a pair of escapes above U+FFFF), so a path such as "丢" or "最"
// cannot put a quote, a backslash or a control byte into the string the
// device reads, and any JSON reader decodes the same text. Outside strings
// JSON text is ASCII already.
QByteArray asciiJson(const QByteArray &utf8Json) {
    const QString text = QString::fromUtf8(utf8Json);
    QByteArray out;
    out.reserve(utf8Json.size());
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        if (unit < 0x80) {
            out.append(char(unit));
        } else {
            // Six characters and the closing zero. One unit is at most 0xFFFF, so four hex digits
            // are enough; the zero is left out when appending.
            char escaped[7];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(unit));
            out.append(escaped, 6);
        }
    }
    return out;
}

// A missing key and a JSON null both give none, while an empty string stays a value. Anything else
// is returned as its JSON text, so the number 12 becomes "12".
std::optional<QString> optionalText(const OrderedJson &object, const QString &key) {
    const OrderedJson *v = object.find(key);
    if (!v || v->isNull()) return std::nullopt;
    if (v->isString()) return v->toString();
    return QString::fromUtf8(v->toJson());
}

QString elapsedText(const std::optional<qint64> &since) {
    if (!since) return u"n/a"_s;
    return u"%1ms"_s.arg(AppClock::nowMs() - *since);
}

// A failed subscription: the link went away between connect and subscribe.
class MqttConnectionError : public AppException {
public:
    using AppException::AppException;
};

// The coroutine methods can outlive the object, since the owner may delete it while one waits.
// Those that touch members after a wait hold a QPointer to it and test that first; a new co_await
// needs the same test, and a look at _releases as well if the owner may have let the session go.
class IoAppMqttSession final : public AppMqttSession {
public:
    // The host, client id and username set here only hold until the first bootstrap replaces them.
    // The fail-over listener is not removed when the session dies, so it captures a QPointer and
    // does nothing once the object is gone.
    IoAppMqttSession(const QString &uid, AppMqttEventSink onEvent, std::function<void()> onStatusSeen,
                     QObject *parent)
        : AppMqttSession(parent),
          _failoverEpoch(AppServerFailover::instance().switchCount()),
          _uid(uid),
          _onEvent(std::move(onEvent)),
          _onStatusSeen(std::move(onStatusSeen)),
          _host(CloudHttp::primary().host),
          _clientId(buildAppMqttClientId(uid)),
          _username(buildAppMqttUsername(uid)) {
        QPointer<IoAppMqttSession> self(this);
        AppServerFailover::instance().addListener([self] {
            if (self) self->_onServerSwitched();
        });
        _ensureFailoverProbeTimer();
    }

    ~IoAppMqttSession() override {
        // The signals are cut before the delete, so nothing the link emits while it is being
        // destroyed can call into a session that is itself half destroyed.
        if (_client) {
            QObject::disconnect(_client, nullptr, this, nullptr);
            delete _client.data();
        }
    }

    QString uid() const override { return _uid; }

    bool isConnected() const override { return _client && _client->isConnected(); }

    // Only one connect runs at a time. A second call returns at once with the state of the link at
    // that moment; it does not wait for the running one, so "not connected" here can simply mean
    // "not yet".
    QCoro::Task<AppMqttStatus> connect() override {
        if (_connecting) {
            appPrint(u"[MQTT-IO] connect() 已在进行中,忽略重入调用"_s);
            const bool up = isConnected();
            co_return AppMqttStatus{.connected = up, .message = up ? ::tr(u"已连接"_s) : ::tr(u"连接进行中"_s)};
        }
        // Set before the first wait, as another call can come in during it.
        _connecting = true;
        QPointer<IoAppMqttSession> self(this);
        AppMqttStatus status;
        try {
            // Exceptions do come through here, for example when _subscribeToTopics finds the link
            // gone. The flag has to be cleared on that path too, or each later connect would be
            // turned away as already running.
            status = co_await _connectImpl();
        } catch (...) {
            if (self) _connecting = false;
            throw;
        }
        if (!self) co_return status;
        // A connect given up because the owner let the session go learnt
        // nothing about the host.
        if (!status.abandoned)
            co_await AppServerFailover::instance().noteConnectOutcome(status.connected, status.loginExpired);
        // Cleared only after the fail-over bookkeeping has finished, so no new connect starts
        // while this outcome is still being noted.
        if (self) _connecting = false;
        co_return status;
    }

    QCoro::Task<> disconnect(bool tearDownPresence) override {
        // The owner lets the link go (a device removed, the screen closed, a
        // sign-out): a connect running now must not bring it back, nor the
        // presence link with it, once its reply or its broker answers.
        ++_releases;
        // There is no wait in this method, so the link is already dropped when the call returns.
        // With tearDownPresence false the presence link is left running, which _onServerSwitched
        // uses.
        _dropClient();
        if (tearDownPresence) AppPresenceHeartbeat::instance().disconnect(_uid);
        co_return;
    }

    QCoro::Task<AppMqttCommandResult> publishAppOnline(bool online, QString reason) override {
        // The device id arrives with the bootstrap, so no presence can be published before the
        // first successful one, whatever the caller passes.
        if (_deviceId.isEmpty()) co_return AppMqttCommandResult{false, ::tr(u"尚未获取 device_id，无法发布 presence"_s)};
        OrderedJson frame = AppPresenceState{.online = online}.toJson();
        frame.insert(u"dbg_reason"_s, reason);
        if (AppPresenceHeartbeat::instance().updateState(_uid, frame))
            co_return AppMqttCommandResult{true, ::tr(u"app_presence 已发布"_s)};
        co_return AppMqttCommandResult{false, ::tr(u"presence 通道尚未就绪，恢复后自动补发"_s)};
    }

    QCoro::Task<AppMqttCommandResult> publishPresenceState(AppPresenceState presence) override {
        if (_deviceId.isEmpty()) co_return AppMqttCommandResult{false, ::tr(u"尚未获取 device_id，无法发布 presence"_s)};
        if (AppPresenceHeartbeat::instance().updateState(_uid, presence.toJson()))
            co_return AppMqttCommandResult{true, ::tr(u"presence 已发布"_s)};
        co_return AppMqttCommandResult{false, ::tr(u"presence 通道尚未就绪，恢复后自动补发"_s)};
    }

    void resumePresence() override {
        // Without a device id there has been no successful bootstrap that named one, and the
        // credentials for the presence link would be incomplete.
        if (_deviceId.isEmpty()) return;
        // The resumed link carries the terminal id like the first one, so its
        // frames and last will still say which terminal speaks.
        startDetached(AppPresenceHeartbeat::instance().connect(_presenceConnect()));
        appPrint(u"[PRESENCE] resumed uid="_s + _uid);
    }

    QCoro::Task<AppMqttCommandResult> publishFilelistCommand(qint64 page, QString requestId,
                                                             QString source) override {
        OrderedJson command = OrderedJson::object();
        command.insert(u"cmd"_s, u"filelist"_s);
        command.insert(u"req_id"_s, requestId);
        command.insert(u"source"_s, source);
        command.insert(u"page"_s, page);
        // The offline text also serves when the publish itself fails. Both texts are only marked
        // here; _publishCommand translates the one it returns.
        co_return _publishCommand(command, 1, trMark(u"Broker 未连接，无法发送文件列表命令。"_s), trMark(u"文件列表命令已发送"_s),
                                  LogForm::filelist, Wire::ascii);
    }

    QCoro::Task<AppMqttCommandResult> publishGetWifiCommand() override {
        OrderedJson command = OrderedJson::object();
        command.insert(u"cmd"_s, u"get_wifi"_s);
        co_return _publishCommand(command, 1, trMark(u"Broker 未连接，无法读取热点设置。"_s), trMark(u"已请求设备的热点设置"_s),
                                  LogForm::plain, Wire::utf8);
    }

    QCoro::Task<AppMqttCommandResult> publishSetWifiCommand(bool enable, QString psk, QString ssid) override {
        OrderedJson command = OrderedJson::object();
        command.insert(u"cmd"_s, u"set_wifi"_s);
        command.insert(u"enable"_s, enable);
        command.insert(u"ssid"_s, ssid);
        command.insert(u"psk"_s, psk);
        // LogForm::wifi is what keeps the hotspot password out of the log; with LogForm::plain the
        // payload would be logged as it is.
        co_return _publishCommand(command, 1, trMark(u"Broker 未连接，无法发送热点设置命令。"_s),
                                  trMark(u"热点设置已发送，等待设备确认"_s), LogForm::wifi, Wire::utf8);
    }

    QCoro::Task<AppMqttCommandResult> publishBridgeModeCommand(AppBridgeMode mode) override {
        const bool tf = mode == AppBridgeMode::tfCard;
        OrderedJson command = OrderedJson::object();
        command.insert(u"cmd"_s, u"set_usb_bridge"_s);
        command.insert(u"mode"_s, tf ? u"tf"_s : u"usb"_s);
        // Sent with QoS 0, unlike the other commands: the broker does not acknowledge it, so
        // success means only that the link took the message.
        co_return _publishCommand(command, 0, trMark(u"Broker 未连接，无法发送桥接切换命令。"_s),
                                  tf ? trMark(u"已提交：TF卡优先，等待设备确认"_s) : trMark(u"已提交：U盘优先，等待设备确认"_s),
                                  LogForm::plain, Wire::ascii);
    }

    QCoro::Task<AppMqttCommandResult> publishDeviceCommand(OrderedJson command) override {
        co_return _publishCommand(command, 1, trMark(u"设备离线，请等设备上线后再设置。"_s), trMark(u"已发送，等待设备确认"_s),
                                  LogForm::plain, Wire::utf8);
    }

    QCoro::Task<AppMqttCommandResult> publishUploadLogCommand() override {
        // Tested before the topic, because the topic is unknown until a bootstrap has run. Success
        // on this path means parked and not sent: _flushPendingUploadLog sends it after the next
        // accepted connect, if that comes within two minutes.
        if (!isConnected()) {
            // One request waits for the link; a later one only moves its time.
            _parkedUploadLogAt = AppClock::nowMs();
            appPrint(u"[LOGUP] upload_log 暂存：主连接未连上，重连后补发 uid="_s + _uid);
            co_return AppMqttCommandResult{true, ::tr(u"连接恢复后会自动通知设备上传日志。"_s)};
        }
        if (_commandTopic.isEmpty()) co_return AppMqttCommandResult{false, ::tr(u"服务端未提供下行命令主题。"_s)};
        if (!_publishUploadLog(_client))
            co_return AppMqttCommandResult{false, ::tr(u"Broker 未连接，无法发送命令。"_s)};
        co_return AppMqttCommandResult{true, ::tr(u"已通知设备上传日志，设备联网后会自动传到服务器。"_s)};
    }

    QCoro::Task<AppMqttCommandResult> publishP2pCommand(OrderedJson command) override {
        co_return _publishCommand(command, 1, trMark(u"Broker 未连接，无法发送 P2P 命令。"_s), trMark(u"P2P 命令已发送"_s),
                                  LogForm::p2p, Wire::ascii);
    }

    // Hands over an object with a JSON null for each key. An empty list still makes the call, with
    // an empty object. False before the device id is known, or when the presence channel does not
    // take the update.
    bool clearPresenceKeys(const QStringList &keys) override {
        if (_deviceId.isEmpty()) return false;
        OrderedJson withdraw = OrderedJson::object();
        for (const QString &key : keys) withdraw.insert(key, nullptr);
        return AppPresenceHeartbeat::instance().updateState(_uid, withdraw);
    }

    // Closes and forgets the current client, as a disconnect does, without
    // telling a running connect that the owner let the session go: the
    // connect sequence itself drops its clients this way.
    void _dropClient() {
        // Stays true until _afterConnect sees an accepted link. While it is set, _onClientDropped
        // notes the reason of a drop but neither logs it as unexpected nor emits linkChanged.
        _closing = true;
        // The member is cleared before the link is closed, so isConnected() already says no for
        // anything that runs during the close.
        QPointer<MqttLink> client = _client;
        _client.clear();
        // The listener goes first, so nothing of the old link reaches the
        // sink once disconnect has begun.
        if (client) QObject::disconnect(client, nullptr, this, nullptr);
        _incomingBound = false;
        if (client) {
            // Deletion is put off to the event loop, since this can run while a call of the client
            // itself is still on the stack. _afterConnect also relies on it: it still tests its
            // pointer to the client after dropping it.
            client->disconnectFromBroker();
            client->deleteLater();
        }
    }

    // What a connect returns once the owner has let the session go while it
    // waited.
    AppMqttStatus _abandoned() const {
        appPrint(u"[MQTT-IO] connect abandoned: session released uid="_s + _uid);
        return AppMqttStatus{.message = ::tr(u"连接已取消"_s), .abandoned = true};
    }

    // ---- bootstrap ---------------------------------------------------------

    QCoro::Task<AppMqttStatus> _bootstrapFromServer() {
        // Sets the credentials, identities, topics and device versions from one reply, or returns
        // a status that says why not. Failures come back as a status with connected false;
        // `refused`, `deviceUnbound` and `loginExpired` tell the caller what kind.
        const QString upperUid = _uid.toUpper();
        const QUrl uri = buildAppBootstrapUri();
        appPrint(u"[APP-BOOT] request uid="_s + upperUid + u" url="_s + uri.toString());

        QNetworkRequest request(uri);
        request.setRawHeader("Content-Type", "application/json");
        const QString token = CloudHttp::userToken();
        // Without a sign-in the request goes out with no Authorization header, and the answer of
        // the server decides.
        if (!token.isEmpty()) request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        OrderedJson body = OrderedJson::object();
        body.insert(u"uid"_s, upperUid);

        QPointer<IoAppMqttSession> self(this);
        // A reply that comes after the session was let go is not acted on:
        // its credentials are not kept, and a refusal signs nobody out.
        const quint64 releases = _releases;
        CloudReply reply;
        try {
            // Only hands out what the cloud holds for the device: Qt may
            // send it again on a new connection.
            reply = co_await CloudHttp::send(CloudClients::_client(), "POST", request, body.toJson(),
                                             kBootstrapTimeoutMs, CloudHttp::Resend::allowed);
        } catch (const CloudTlsError &e) {
            const QString error = QString::fromUtf8(e.what());
            appPrint(u"[APP-BOOT] handshake aborted err="_s + error);
            // _connectImpl searches the message for "TLS handshake aborted" to end the connect
            // without another attempt. Translating or rewording this prefix would turn that off.
            co_return AppMqttStatus{.message = u"TLS handshake aborted: "_s + error};
        } catch (const CloudTimeoutError &e) {
            const QString error = QString::fromUtf8(e.what());
            appPrint(u"[APP-BOOT] request timeout err="_s + error);
            // "bootstrap timeout" is matched by _connectImpl in the same way, so the wording is
            // part of the logic.
            co_return AppMqttStatus{.message = u"bootstrap timeout: "_s + error};
        } catch (const std::exception &e) {
            const QString error = QString::fromUtf8(e.what());
            appPrint(u"[APP-BOOT] request failed err="_s + error);
            co_return AppMqttStatus{.message = trf(u"请求服务端失败: {0}"_s, {error})};
        }
        // The object is tested before _releases is read; the other way round would read a member
        // of a deleted session.
        if (!self) co_return AppMqttStatus{};
        if (_releases != releases) co_return AppMqttStatus{.abandoned = true};

        const QString bodyText = QString::fromUtf8(reply.body);
        appPrint(u"[APP-BOOT] response status=%1 len=%2 body="_s.arg(reply.status).arg(bodyText.size()) +
                 bootstrapLogForm(reply.body));

        QString parseError;
        const std::optional<OrderedJson> parsed = OrderedJson::parse(reply.body, &parseError);
        const bool isObject = parsed && parsed->isObject();
        // A body that is no JSON object is replaced by an empty value here, so a 403 with an HTML
        // page, say, has no code and ends as "no access to this device".
        const OrderedJson json = isObject ? *parsed : OrderedJson();

        if (reply.status == 403) {
            // Code 1001 alone does not prove that the sign-in is dead. On the backup host it leads
            // to _backupWithoutLogin; on the primary the token is probed first. Code 1003 means
            // the device is no longer in this account, and any other code is a plain refusal.
            const qint64 code = replyCode(json);
            AppServerFailover &failover = AppServerFailover::instance();
            if (code == 1001 && failover.onBackup()) co_return co_await _backupWithoutLogin();
            if (code == 1001) {
                const AppTokenProbe probe = co_await AppAuthApi::probeToken();
                // The probe was a wait of its own, so both tests are needed again. Otherwise a
                // session already let go could sign the user out further down.
                if (!self || _releases != releases) co_return AppMqttStatus{.abandoned = true};
                if (probe == AppTokenProbe::valid) {
                    appPrint(u"[APP-BOOT] 1001 but token still valid -> device unbound, not a logout"_s);
                    co_return AppMqttStatus{.message = ::tr(u"该设备已不在本账号名下"_s), .deviceUnbound = true,
                                            .refused = true};
                }
                // An inconclusive probe must not cost the user the sign-in, so the result is
                // neither `refused` nor `loginExpired`.
                if (probe == AppTokenProbe::unknown) {
                    appPrint(u"[APP-BOOT] 1001 and token probe inconclusive -> keep session, retry later"_s);
                    co_return AppMqttStatus{.message = ::tr(u"登录状态待确认(网络不通)"_s)};
                }
                // Reached only when the probe came back neither valid nor unknown; this ends the
                // sign-in for the whole app and not just for this device.
                AppAuthApi::clearSession();
                co_return AppMqttStatus{.message = ::tr(u"登录已失效，请重新登录"_s), .loginExpired = true};
            }
            if (code == 1003)
                co_return AppMqttStatus{.message = ::tr(u"该设备已不在本账号名下"_s), .deviceUnbound = true,
                                        .refused = true};
            co_return AppMqttStatus{.message = ::tr(u"当前账号无权访问该设备"_s), .refused = true};
        }
        if (reply.status != 200) {
            // Only 4xx counts as a refusal: 404 sets the flag, while 502 leaves it off because it
            // says nothing about the device.
            co_return AppMqttStatus{.message = trf(u"服务端拒绝(uid无效或未登记): HTTP {0}"_s, {reply.status}),
                                    .refused = reply.status >= 400 && reply.status <= 499};
        }
        if (!parsed) co_return AppMqttStatus{.message = ::tr(u"服务端返回格式错误(JSON解析失败)"_s)};
        if (!isObject) co_return AppMqttStatus{.message = ::tr(u"服务端返回格式错误"_s)};

        const qint64 code = replyCode(json);
        if (code != 0) {
            appPrint(u"[APP-BOOT] server code=%1 body="_s.arg(code) + bootstrapLogForm(reply.body));
            const QString message = json.value(u"message"_s).isString() ? json.value(u"message"_s).toString()
                                                                         : QString();
            // The server's own message wins. A missing, blank or non-string one falls back to a
            // text with the code, which is -1 when the reply had none.
            if (!message.trimmed().isEmpty()) co_return AppMqttStatus{.message = message};
            co_return AppMqttStatus{.message = trf(u"服务端返回错误 code={0}"_s, {code})};
        }

        const OrderedJson &mqtt = json.value(u"mqtt"_s);
        if (!mqtt.isObject()) co_return AppMqttStatus{.message = ::tr(u"服务端未返回 mqtt 参数"_s)};
        const QString host = mqtt.value(u"host"_s).toString();
        const QString clientId = mqtt.value(u"client_id"_s).toString();
        const QString username = mqtt.value(u"username"_s).toString();
        const QString password = mqtt.value(u"password"_s).toString();
        const OrderedJson &port = mqtt.value(u"port"_s);
        // Only a JSON true turns TLS on; a missing field, a number or a string counts as false.
        const bool tls = mqtt.value(u"tls"_s).isBool() && mqtt.value(u"tls"_s).toBool();
        if (host.isEmpty() || clientId.isEmpty() || username.isEmpty() || password.isEmpty() || !port.isNumber())
            co_return AppMqttStatus{.message = ::tr(u"服务端 mqtt 参数不完整"_s)};

        // Members are written only from here on, after the checks, so a failed bootstrap leaves
        // the earlier credentials whole. No wait follows either, so no other code sees a
        // half-changed set.
        _host = host;
        _port = int(port.toInteger());
        _tls = tls;
        // A broker ends the existing connection when a second client appears with the same client
        // id. The tag of this process keeps two running copies of the app apart when the server
        // gives both the same id.
        _clientId = withAppInstanceTag(clientId);
        _username = username;
        _password = password;
        // Registered as soon as it is known, ahead of the log lines below.
        LogMask::registerSecret(password);
        // A numeric id is accepted as its text, 42 as "42". Missing or null leaves it empty: the
        // link still works with the topics the server lists, but presence is not started. The
        // topic parsers below need this value, so it is set first.
        _deviceId = json.value(u"device_id"_s).isNull() ? QString() : optionalText(json, u"device_id"_s).value_or(QString());
        const OrderedJson &topics = json.value(u"topics"_s);
        _subscribeTopics = AppMqttSessionInternals::_parseSubscribeTopics(topics, _deviceId);
        _commandTopic = AppMqttSessionInternals::_parsePublishTopic(topics, _deviceId);
        const OrderedJson &build = json.value(u"build"_s);
        // A reply without build data gives an empty object, so the five fields below are reset to
        // none instead of keeping the versions of an earlier bootstrap.
        const OrderedJson buildObject = build.isObject() ? build : OrderedJson::object();
        _pyVersion = optionalText(buildObject, u"py_version"_s);
        _pyBuildTime = optionalText(buildObject, u"py_build_time"_s);
        _mcuVersion = optionalText(buildObject, u"mcu_version"_s);
        _mcuBuildTime = optionalText(buildObject, u"mcu_build_time"_s);
        _vehicleModel = optionalText(buildObject, u"vehicle_model"_s);
        const OrderedJson &features = json.value(u"features"_s);
        state().p2pFeatureEnabled = features.isObject() && features.value(u"p2p"_s).isBool() &&
                                    features.value(u"p2p"_s).toBool();

        appPrint(u"[APP-BOOT] parsed mqtt host="_s + host + u" port="_s + QString::number(_port) + u" tls="_s +
                 logFlag(tls) + u" clientId="_s + clientId + u" username="_s + username + u" deviceId="_s +
                 _deviceId + u" sub=["_s + _subscribeTopics.join(u", "_s) + u"] pub="_s + _commandTopic +
                 u" build_mcu="_s + textOrNull(_mcuVersion) + u" build_mcu_time="_s + textOrNull(_mcuBuildTime) +
                 u" build_py="_s + textOrNull(_pyVersion) + u" build_vehicle="_s + textOrNull(_vehicleModel));
        bool filelistTopic = false;
        // Only for the log.
        for (const QString &t : std::as_const(_subscribeTopics)) filelistTopic |= t.endsWith(u"/up/filelist"_s);
        appPrint(u"[APP-BOOT] filelist topic subscribed="_s + logFlag(filelistTopic));
        co_return _successStatus(::tr(u"服务端凭据获取成功"_s));
    }

    // A 403 with 1001 from the backup host: the backup has not heard of this
    // sign-in yet. At most every 10 s, see whether the primary is back.
    QCoro::Task<AppMqttStatus> _backupWithoutLogin() {
        // Uses no member of the session after its wait, so it needs no test whether the session
        // still lives.
        ProcessState &s = state();
        const qint64 now = AppClock::nowMs();
        if (now - s.lastBackupLoginProbeAt < kBackupLoginProbeGapMs)
            co_return AppMqttStatus{.message = ::tr(u"备用服务器尚未同步本次登录"_s)};
        // Stamped before the wait and shared by the sessions, so when several devices are refused
        // together only the first one probes the primary. With a probe at t = 50 000 ms, the next
        // is allowed from 60 000 ms.
        s.lastBackupLoginProbeAt = now;
        AppServerFailover &failover = AppServerFailover::instance();
        const bool healthy = co_await failover.serverHealthOk(CloudHttp::primary());
        // Asked again after the wait, since another session may have switched back meanwhile and a
        // second switch would only drop links once more.
        if (healthy && failover.onBackup()) {
            // False selects the primary. The fail-over listeners of the sessions answer a switch
            // with _onServerSwitched, which forgets the cached credentials.
            failover.switchTo(false, ::tr(u"备机不认本次登录且主机可用"_s));
            co_return AppMqttStatus{.message = ::tr(u"正在切回主服务器"_s)};
        }
        co_return AppMqttStatus{.message = ::tr(u"备用服务器尚未同步本次登录"_s)};
    }

    // Serves both stages. From _bootstrapFromServer, `connected` means only that credentials were
    // obtained; from _afterConnect it means that the broker link is up.
    AppMqttStatus _successStatus(const QString &message) const {
        return AppMqttStatus{.connected = true,
                             .message = message,
                             .pyVersion = _pyVersion,
                             .pyBuildTime = _pyBuildTime,
                             .mcuVersion = _mcuVersion,
                             .mcuBuildTime = _mcuBuildTime,
                             .vehicleModel = _vehicleModel};
    }

    // ---- connect sequence --------------------------------------------------

    QCoro::Task<AppMqttStatus> _connectImpl() {
        appPrint(u"[MQTT-IO] ===== connect() START ====="_s);
        QPointer<IoAppMqttSession> self(this);
        // Asked after every wait: the session may have been let go meanwhile.
        const quint64 releases = _releases;
        // Gives false when the session is gone, so it does not replace the test of `self`, which
        // comes first at each use.
        const auto released = [&self, this, releases] { return self && _releases != releases; };
        AppServerFailover &failover = AppServerFailover::instance();
        // Cached credentials belong to the server that issued them. _onServerSwitched clears the
        // flag too, but a bootstrap in flight at that moment would set it again; comparing the
        // count catches that at the next connect.
        if (_failoverEpoch != failover.switchCount()) {
            _failoverEpoch = failover.switchCount();
            _bootstrapped = false;
        }

        // A link lost after it was up leaves the credentials cached, so connecting again skips the
        // HTTP request. A refusal or a used-up series of attempts clears them.
        if (_bootstrapped) {
            appPrint(u"[MQTT-IO] step1: skipped (credentials cached)"_s);
        } else {
            appPrint(u"[MQTT-IO] step1: bootstrap ..."_s);
            AppMqttStatus result;
            for (int attempt = 1; attempt <= 3; ++attempt) {
                result = co_await _bootstrapFromServer();
                if (!self) co_return result;
                if (released() || result.abandoned) co_return _abandoned();
                appPrint(u"[MQTT-IO] step1 attempt=%1 done: connected=%2, msg=%3"_s.arg(attempt).arg(
                    logFlag(result.connected), result.message));
                if (result.connected) break;
                // Decided by the message text that _bootstrapFromServer sets. Such failures can be
                // slow: three timeouts of 10 s and the pauses of 2 s and 4 s would keep this
                // connect busy for 36 s, so the caller gets the result after the first.
                if (result.message.contains(u"HandshakeException"_s) ||
                    result.message.contains(u"TLS handshake aborted"_s) ||
                    result.message.contains(u"bootstrap timeout"_s)) {
                    appPrint(u"[MQTT-IO] step1 transient, yield to outer reconnect"_s);
                    co_return result;
                }
                if (attempt < 3) {
                    // Waits 2 s after the first attempt and 4 s after the second; none follows the
                    // third.
                    co_await AppClock::sleep(attempt * 2'000);
                    if (!self) co_return result;
                    if (released()) co_return _abandoned();
                }
            }
            if (!result.connected) co_return result;
            _bootstrapped = true;
        }

        appPrint(u"[MQTT-IO] step2: host=%1 port=%2 tls=%3"_s.arg(_host).arg(_port).arg(logFlag(_tls)));
        appPrint(u"[MQTT-IO] step2: clientId=%1 username=%2 passwordLen=%3"_s.arg(_clientId, _username).arg(
            _password.size()));
        if (_password.isEmpty() || _username.isEmpty()) {
            _bootstrapped = false;
            co_return AppMqttStatus{.message = ::tr(u"未取得服务端下发的 MQTT 凭据"_s)};
        }

        AppMqttStatus lastFailure;
        for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
            // Each attempt gets a new MqttLink. The drop also sets _closing again, so a link that
            // dies while connecting is not reported as an unexpected loss.
            _dropClient();
            QPointer<MqttLink> client = _buildClient();
            _client = client;
            // Forgotten here so that the reason logged in step 4 belongs to this client and not to
            // the one before it.
            _lastDrop.reset();
            appPrint(u"[MQTT-IO] step3: attempt=%1/%2 calling client.connect() with 8s timeout ..."_s.arg(attempt).arg(
                kConnectAttempts));
            const MqttConnectOutcome outcome = co_await client->connectToBroker(kConnectLimitMs);
            // lastFailure is a local of the coroutine and may be returned although the session is
            // gone; it is still empty if this was the first attempt.
            if (!self) co_return lastFailure;
            // The release closed this client already, whatever the broker said.
            if (released()) co_return _abandoned();
            const qint64 ms = outcome.elapsedMs;
            bool transient = false;
            switch (outcome.result) {
            case MqttConnectResult::Accepted:
            // A refusal goes to _afterConnect as well, which tells it from an accepted link by the
            // link's state and turns the return code into the message.
            case MqttConnectResult::Refused:
                appPrint(u"[MQTT-IO] step3 done: connect() returned in %1ms"_s.arg(ms));
                co_return co_await _afterConnect(client);
            case MqttConnectResult::TimedOut:
                appPrint(u"[MQTT-IO] step3 TIMEOUT after %1ms (attempt=%2)"_s.arg(ms).arg(attempt));
                lastFailure = AppMqttStatus{.message = trf(u"连接超时({0}ms): Broker 未在 8 秒内完成握手/认证"_s, {ms})};
                transient = true;
                break;
            case MqttConnectResult::TlsFailure:
                // Treated like a timeout: the credentials are kept and the next attempt uses them
                // again.
                appPrint(u"[MQTT-IO] step3 HANDSHAKE-FAIL after %1ms (attempt=%2): %3"_s.arg(ms).arg(attempt).arg(
                    outcome.error));
                lastFailure = AppMqttStatus{.message = trf(u"连接失败({0}ms): {1}"_s, {ms, outcome.error})};
                transient = true;
                break;
            case MqttConnectResult::SocketFailure:
                appPrint(u"[MQTT-IO] step3 SOCKET-FAIL after %1ms (attempt=%2): %3"_s.arg(ms).arg(attempt).arg(
                    outcome.error));
                lastFailure = AppMqttStatus{.message = trf(u"连接失败({0}ms): {1}"_s, {ms, outcome.error})};
                transient = true;
                break;
            case MqttConnectResult::Failed:
                appPrint(u"[MQTT-IO] step3 EXCEPTION after %1ms (attempt=%2): %3"_s.arg(ms).arg(attempt).arg(
                    outcome.error));
                // This kind is not retried. The next connect starts with a new bootstrap in case
                // the credentials were the cause.
                _bootstrapped = false;
                _dropClient();
                co_return AppMqttStatus{.message = trf(u"连接失败({0}ms): {1}"_s, {ms, outcome.error})};
            }
            Q_ASSERT(transient);
            if (attempt < kConnectAttempts) {
                // 500 ms after the first attempt and 1500 ms after the second. The failed client
                // is dropped before the pause, so it does not linger through it.
                const qint64 wait = attempt == 1 ? 500 : 1'500;
                appPrint(u"[MQTT-IO] step3 retry attempt=%1/%2 in %3ms (transient)"_s.arg(attempt + 1).arg(
                    kConnectAttempts).arg(wait));
                _dropClient();
                co_await AppClock::sleep(wait);
                if (!self) co_return lastFailure;
                if (released()) co_return _abandoned();
            }
        }
        // After the last attempt the cached credentials go too, so the next connect asks the
        // server again and picks up a changed broker address or password.
        _bootstrapped = false;
        _dropClient();
        co_return lastFailure;
    }

    // Has no wait in it, so the steps run as one piece. An exception from the subscriptions passes
    // through _connectImpl to connect, which clears its flag and throws it on.
    QCoro::Task<AppMqttStatus> _afterConnect(QPointer<MqttLink> client) {
        const bool up = client && client->isConnected();
        // Read before _dropClient, as is the state above, since closing the link could change
        // both.
        const int rc = client ? client->returnCode() : -1;
        appPrint(u"[MQTT-IO] step4: state=%1, returnCode=%2"_s.arg(client ? client->stateName() : u"none"_s).arg(rc));
        if (!up) {
            _bootstrapped = false;
            _dropClient();
            // Accepted, then gone before this step (the broker or the
            // network ended it meanwhile): that is no refusal.
            if (client && rc == 0) {
                appPrint(u"[MQTT-IO] step4: accepted, then ended origin=%1 returnCode=%2 reason=%3 clientId=%4"_s.arg(
                    _lastDrop ? _lastDrop->origin : u"unknown"_s,
                    _lastDrop ? QString::number(_lastDrop->returnCode) : u"-"_s,
                    _lastDrop ? _lastDrop->reason : QString(), _clientId));
                co_return AppMqttStatus{.message = ::tr(u"MQTT 连接建立后随即断开"_s)};
            }
            // Here the return code is the broker's answer to the connect, or -1 when the client
            // object no longer exists.
            co_return AppMqttStatus{.message = trf(u"Broker 拒绝连接: {0}"_s, {MqttLink::connackName(rc)})};
        }
        // From here on a drop is unexpected. This has to come before the steps below, because a
        // link lost during them should be logged and reported.
        _closing = false;
        _connectedAt = AppClock::nowMs();
        // A pong from the previous link must not count for this one; until the first new pong,
        // _onClientDropped measures from _connectedAt.
        _lastPongAt.reset();
        appPrint(u"[MQTT-IO] main connected clientId=%1 (len=%2) user=%3"_s.arg(_clientId).arg(_clientId.size()).arg(
            _username));
        emit linkChanged();
        // Bound before subscribing: a broker sends retained messages right after a subscription,
        // and without a listener they would be lost.
        _bindIncomingMessages(client);
        _subscribeToTopics(client);
        // Comes last of the uses of the main link, so the subscriptions for the device's answers
        // are asked for before the command goes out.
        _flushPendingUploadLog(client);
        if (!_deviceId.isEmpty()) startDetached(AppPresenceHeartbeat::instance().connect(_presenceConnect()));
        co_return _successStatus(trf(u"MQTT TLS 已连接，账号: {0}"_s, {verbatim(_username)}));
    }

    // Takes the credentials as they stand. Both callers check _deviceId first, which is set in the
    // same step as the credentials.
    PresenceConnect _presenceConnect() const {
        return PresenceConnect{.uid = _uid,
                               .host = _host,
                               .port = _port,
                               .tls = _tls,
                               .clientId = _clientId,
                               .username = _username,
                               .password = _password,
                               .deviceId = _deviceId,
                               .appSessionId = AppTerminal::_appSessionId()};
    }

    MqttLink *_buildClient() {
        // Read for each new client, so a changed tuning reaches the next attempt and not a link
        // that already exists.
        const AppMqttSessionTuning &tuning = state().tuning;
        MqttLinkOptions options;
        options.host = _host;
        options.port = _port;
        options.tls = _tls;
        options.caBundlePath = CloudHttp::caBundlePath();
        options.clientId = _clientId;
        options.username = _username;
        options.password = _password;
        options.keepAliveSeconds = tuning.keepAliveSeconds;
        options.pingAnswerLimitMs = tuning.pingAnswerLimitMs;
        options.connectTimeoutMs = 10'000;
        // With a clean session the broker keeps no subscriptions from an earlier link, which is
        // why _afterConnect subscribes after each connect.
        options.cleanSession = true;
        // Reconnecting has to go through connect(), which renews the credentials, watches for a
        // release and tells the fail-over about the outcome.
        options.autoReconnect = false;
        auto *client = new MqttLink(options, this);
        QPointer<MqttLink> weak(client);
        QObject::connect(client, &MqttLink::pongReceived, this, [this] { _lastPongAt = AppClock::nowMs(); });
        // The lambda holds a weak pointer, and _onClientDropped compares it with the current
        // client, so a late signal cannot be taken for the new link.
        QObject::connect(client, &MqttLink::dropped, this, [this, weak](const MqttDrop &drop) {
            if (weak) _onClientDropped(weak, drop);
        });
        return client;
    }

    void _onClientDropped(MqttLink *client, const MqttDrop &drop) {
        if (client != _client) return;
        // Also while a connect runs (_closing is set then): a link that ends
        // between the broker's acceptance and the next step says why.
        _lastDrop = drop;
        if (!_closing) {
            // The age of the last pong in the log; a link that has had none yet is measured from
            // the moment it connected.
            const std::optional<qint64> pongBase = _lastPongAt ? _lastPongAt : _connectedAt;
            appPrint(u"[MQTT-IO] onDisconnected: 主连接意外断开，等待看门狗重连 origin="_s + drop.origin +
                     u" state="_s + client->stateName() + u" returnCode="_s + QString::number(drop.returnCode) +
                     u" clientId="_s + _clientId + u" alive="_s + elapsedText(_connectedAt) +
                     u" last_pong_age="_s + elapsedText(pongBase));
            emit linkChanged();
        }
        _connectedAt.reset();
    }

    void _subscribeToTopics(MqttLink *client) {
        for (const QString &topic : std::as_const(_subscribeTopics)) {
            if (topic.isEmpty()) continue;
            appPrint(u"[MQTT-IO] subscribe "_s + topic);
            // Tested for each topic, because the link can end between two of them. The exception
            // ends the connect, so a session is not reported as connected with only part of its
            // topics.
            if (!client->isConnected())
                throw MqttConnectionError(u"MQTT connection lost while subscribing (state=%1)"_s.arg(client->stateName()));
            // A topic the server lists twice is subscribed once.
            if (client->subscriptions().contains(topic)) continue;
            QString error;
            if (!client->subscribe(topic, 1, &error))
                throw MqttConnectionError(u"MQTT subscribe failed (state=%1): %2"_s.arg(client->stateName(), error));
        }
    }

    void _bindIncomingMessages(MqttLink *client) {
        // Takes away an earlier binding first, so a second call cannot make each message arrive
        // twice.
        QObject::disconnect(client, &MqttLink::messageReceived, this, nullptr);
        QObject::connect(client, &MqttLink::messageReceived, this,
                         [this](const QString &topic, const QByteArray &payload, bool retained, int) {
                             _onIncoming(topic, payload, retained);
                         });
        _incomingBound = true;
    }

    void _onIncoming(const QString &topic, const QByteArray &payload, bool retained) {
        // Stateless makes a character cut off at the end of the payload an error instead of a rest
        // kept for the next call.
        auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = decoder.decode(payload);
        // One bad byte empties the whole text. The message still counts, and on a live status
        // topic still reports the device as seen, before the parser gets the empty text.
        if (decoder.hasError()) text.clear();
        ++_receivedCount;
        const bool statusTopic = topic.endsWith(u"/up/status"_s);
        // Retained messages are left out: the broker stored them earlier, so they do not show that
        // the device is there now. Called before parsing, so even a status the parser rejects
        // counts.
        if (!retained && statusTopic && _onStatusSeen) _onStatusSeen();
        if (topic == _lastLoggedTopic || statusTopic) {
            // The count runs over all topics. A status arriving as message 14 is silent and one
            // arriving as message 15 is logged; a repeated topic is thinned out in the same way.
            if (_receivedCount % 15 == 0)
                appPrint(u"[MQTT-IO] topic=%1 received messages count=%2"_s.arg(topic).arg(_receivedCount));
        } else {
            // Masked before it is shortened: a cut through the middle of the JSON could leave a
            // password that the masking no longer recognises.
            QString shown = topic.endsWith(u"/up/wifi"_s) ? maskWifiPsk(text) : text;
            if (shown.size() > 100) shown = shown.left(100) + u"..."_s;
            appPrint(u"[MQTT-IO] incoming topic=%1 retained=%2 payload=%3"_s.arg(topic, logFlag(retained), shown));
            // Status messages do not come here, so one arriving between two events of the same
            // topic does not make the second event be logged in full.
            _lastLoggedTopic = topic;
        }
        const AppDeviceCloudParseResult parsed = parseAppDeviceCloudEvent(text, topic, retained);
        if (!parsed.event) return;  // the parser logged why
        const AppDeviceCloudEvent &event = *parsed.event;
        // A device speaks only for itself: a message naming another device
        // must not reach that device's state through this session.
        if (event.uid && !event.uid->trimmed().isEmpty() && normalizedDeviceUid(*event.uid) != normalizedDeviceUid(_uid)) {
            appPrint(u"[MQTT-IO] dropped message naming another device topic=%1 uid=%2 session_uid=%3"_s.arg(
                topic, *event.uid, _uid));
            return;
        }
        if (_onEvent) _onEvent(event);
    }

    void _flushPendingUploadLog(MqttLink *client) {
        if (!_parkedUploadLogAt) return;
        const qint64 ageMs = AppClock::nowMs() - *_parkedUploadLogAt;
        // Cleared before the decision, so a parked request is used up whether it is sent, too old
        // or without a topic.
        _parkedUploadLogAt.reset();
        // For the log only, rounded down: 61 500 ms shows as 61. The age limit is checked in
        // milliseconds.
        const qint64 seconds = ageMs / 1000;
        if (ageMs <= kParkedUploadLogMaxAgeMs && !_commandTopic.isEmpty()) {
            appPrint(u"[LOGUP] upload_log 补发(暂存 %1s)"_s.arg(seconds));
            _publishUploadLog(client);
        } else {
            appPrint(u"[LOGUP] upload_log 暂存已作废 age=%1s topic_empty=%2"_s.arg(seconds).arg(
                logFlag(_commandTopic.isEmpty())));
        }
    }

    bool _publishUploadLog(MqttLink *client) {
        OrderedJson command = OrderedJson::object();
        command.insert(u"cmd"_s, u"upload_log"_s);
        const QByteArray payload = AppMqttSessionInternals::_withAppFlag(command).toJson();
        appPrint(u"[MQTT-IO] publish command topic="_s + _commandTopic + u" payload="_s + QString::fromUtf8(payload));
        // A null client gives false instead of a crash. The payload goes out in the ASCII form,
        // with QoS 1 and not retained, so a device that subscribes later does not find an old
        // request.
        return client && client->publish(_commandTopic, asciiJson(payload), 1, false);
    }

    // How a command may appear in the log; the form does not change what is sent. A command that
    // carries a secret needs a form that masks it.
    enum class LogForm { plain, filelist, wifi, p2p };

    // The form on the wire: `ascii` for the commands the device reads byte by byte (see
    // asciiJson), `utf8` for the rest.
    enum class Wire { utf8, ascii };

    // The common path of the commands other than upload_log: checks link and topic, stamps the app
    // session id, logs, then publishes. True means the link took the message; whether the device
    // acted on it comes back as an incoming message, if at all.
    AppMqttCommandResult _publishCommand(const OrderedJson &command, int qos, const QString &offlineMessage,
                                         const QString &sentMessage, LogForm form, Wire wire) {
        if (!isConnected()) return AppMqttCommandResult{false, ::tr(offlineMessage)};
        if (_commandTopic.isEmpty()) return AppMqttCommandResult{false, ::tr(u"服务端未提供下行命令主题。"_s)};
        const OrderedJson stamped = AppMqttSessionInternals::_withAppFlag(command);
        const QByteArray payload = stamped.toJson();
        switch (form) {
        case LogForm::filelist:
            appPrint(u"[MQTT-IO] publish filelist cmd topic="_s + _commandTopic + u" payload="_s +
                     QString::fromUtf8(payload));
            break;
        case LogForm::plain:
            appPrint(u"[MQTT-IO] publish command topic="_s + _commandTopic + u" payload="_s +
                     QString::fromUtf8(payload));
            break;
        case LogForm::wifi: {
            // The mask goes into a copy, as `stamped` must stay as it was sent. The length of the
            // password is logged beside it, which is enough to notice an empty or shortened one.
            OrderedJson shown = stamped;
            const QString psk = stamped.value(u"psk"_s).toString();
            shown.insert(u"psk"_s, u"***"_s);
            appPrint(u"[MQTT-IO] publish command topic="_s + _commandTopic + u" payload="_s +
                     QString::fromUtf8(shown.toJson()) + u" psk_len="_s + QString::number(psk.size()));
            break;
        }
        case LogForm::p2p: {
            // Built from the command before stamping, so this log line lacks the app session id
            // that the payload carries.
            OrderedJson shown = command;
            if (shown.contains(u"k"_s)) shown.insert(u"k"_s, u"***"_s);
            appPrint(u"[MQTT-IO] publish p2p cmd topic="_s + _commandTopic + u" payload="_s +
                     QString::fromUtf8(shown.toJson()));
            break;
        }
        }
        QString error;
        // _client cannot be null here: isConnected() was true above and nothing has waited since.
        if (!_client->publish(_commandTopic, wire == Wire::ascii ? asciiJson(payload) : payload, qos, false, &error)) {
            appPrint(u"[MQTT-IO] publish failed topic="_s + _commandTopic + u" err="_s + error);
            return AppMqttCommandResult{false, ::tr(offlineMessage)};
        }
        return AppMqttCommandResult{true, ::tr(sentMessage)};
    }

    // ---- fail-over -----------------------------------------------------------

    static void _ensureFailoverProbeTimer() { AppServerFailover::instance().startPrimaryProbeTimer(); }

    void _onServerSwitched() {
        // Cleared even when no link is up, so the next connect asks the new server for
        // credentials.
        _bootstrapped = false;
        if (isConnected()) {
            appPrint(u"[SRV-FO] 断开 uid="_s + _uid + u", 改连 "_s + appServerHost());
            // Goes through the owner's disconnect and so raises _releases too. Presence is not
            // torn down.
            startDetached(disconnect(false));
        }
    }

    // Fields in the order of the session's description.
    int _failoverEpoch = 0;
    // Kept as the caller gave it; the bootstrap sends it in upper case, and comparisons with a
    // message's uid normalise both sides.
    QString _uid;
    AppMqttEventSink _onEvent;
    std::function<void()> _onStatusSeen;
    QString _host;
    int _port = 8883;
    bool _tls = false;
    QString _clientId;
    QString _username;
    QString _password;
    std::optional<QString> _pyVersion, _pyBuildTime, _mcuVersion, _mcuBuildTime, _vehicleModel;
    QString _deviceId;
    QStringList _subscribeTopics;
    // Empty until a bootstrap supplies it; the command methods refuse to publish while it is.
    QString _commandTopic;
    QPointer<MqttLink> _client;
    bool _incomingBound = false;
    bool _bootstrapped = false;
    bool _closing = false;
    // Set only while an accepted link is up, and reset by _onClientDropped.
    std::optional<qint64> _connectedAt;
    std::optional<qint64> _lastPongAt;
    std::optional<MqttDrop> _lastDrop;  // of the current client
    // When the waiting log-upload request was last made; none means nothing waits.
    std::optional<qint64> _parkedUploadLogAt;
    QString _lastLoggedTopic;
    qint64 _receivedCount = 0;
    bool _connecting = false;
    // Counts the owner's disconnects; a connect that sees it change while it
    // waits ends there (see disconnect).
    quint64 _releases = 0;
};

}  // namespace

// ---- identity ----------------------------------------------------------------

QString appMqttInstanceTag() {
    std::optional<QString> &tag = state().instanceTag;
    if (!tag) {
        QString text;
        // Three random bytes as two hex digits each, with a leading zero where needed: 7, 171 and
        // 255 give "07abff".
        for (int i = 0; i < 3; ++i)
            text += u"%1"_s.arg(QRandomGenerator::system()->bounded(256u), 2, 16, QChar(u'0'));
        tag = text;
    }
    return *tag;
}

// Keeps only ASCII letters and digits, in lower case and at most 20 of them: "AB-12 cd" gives
// "ab12cd". A number with none of them gives "device", so the id does not end in a bare
// underscore.
QString buildAppMqttSuffix(const QString &uid) {
    QString suffix;
    for (const QChar c : uid) {
        if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')) suffix += c;
    }
    suffix = suffix.toLower();
    if (suffix.isEmpty()) return u"device"_s;
    return suffix.left(20);
}

QString buildAppMqttUsername(const QString &uid) { return u"ravo_vyr_app_"_s + buildAppMqttSuffix(uid); }

QString buildAppMqttClientId(const QString &uid) {
    return withAppInstanceTag(u"ravo_vyr_app_"_s + buildAppMqttSuffix(uid));
}

QString withAppInstanceTag(const QString &id) {
    const QString ending = u"_"_s + appMqttInstanceTag();
    // Makes a repeated call harmless: with the tag 07abff, "x" becomes "x_07abff", and that stays
    // as it is when passed in again.
    if (id.endsWith(ending)) return id;
    return id + ending;
}

QUrl buildAppBootstrapUri() { return buildAppApiUri(u"/api/app/device/bootstrap"_s); }

// False until a bootstrap has turned it on; a later bootstrap of any session can change it.
bool appP2pFeatureEnabled() { return state().p2pFeatureEnabled; }

AppMqttSession *createAppMqttSession(const QString &uid, AppMqttEventSink onEvent, std::function<void()> onStatusSeen,
                                     QObject *parent) {
    return new IoAppMqttSession(uid, std::move(onEvent), std::move(onStatusSeen), parent);
}

// ---- topics and stamping -------------------------------------------------------

QStringList AppMqttSessionInternals::_parseSubscribeTopics(const OrderedJson &topics, const QString &deviceId) {
    QStringList list;
    const OrderedJson &subscribe = topics.isObject() ? topics.value(u"subscribe"_s) : OrderedJson();
    if (subscribe.isArray()) {
        for (const OrderedJson &entry : subscribe.toArray()) {
            // A non-string entry is taken as its JSON text; null and empty entries are dropped.
            const QString text = entry.isString() ? entry.toString() : QString::fromUtf8(entry.toJson());
            if (!entry.isNull() && !text.isEmpty()) list.append(text);
        }
    }
    if (!list.isEmpty()) {
        if (!deviceId.isEmpty()) {
            // A server list may lack these two topics, and without them the answers to the hotspot
            // and peer-to-peer commands would not arrive. For device 42, a list with only
            // devices/42/up/status grows to three entries.
            for (const QString &tail : {u"/up/p2p"_s, u"/up/wifi"_s}) {
                const QString topic = u"devices/"_s + deviceId + tail;
                if (!list.contains(topic)) list.append(topic);
            }
        }
        return list;
    }
    // No usable list and no device id leaves nothing to build topics from; the session then
    // connects without subscribing.
    if (deviceId.isEmpty()) return {};
    const QString base = u"devices/"_s + deviceId;
    return {base + u"/up/status"_s, base + u"/up/event"_s, base + u"/up/filelist"_s,
            base + u"/up/wifi"_s,   base + u"/up/p2p"_s,   base + u"/down/push"_s};
}

QString AppMqttSessionInternals::_parsePublishTopic(const OrderedJson &topics, const QString &deviceId) {
    const OrderedJson &publish = topics.isObject() ? topics.value(u"publish"_s) : OrderedJson();
    if (publish.isArray() && publish.size() > 0) {
        // Only the first entry is used. If it is null or an empty string, the default built from
        // the device id applies, even when more entries follow.
        const OrderedJson &first = publish.at(0);
        const QString text = first.isString() ? first.toString()
                                              : (first.isNull() ? QString() : QString::fromUtf8(first.toJson()));
        if (!text.isEmpty()) return text;
    }
    if (!deviceId.isEmpty()) return u"devices/"_s + deviceId + u"/down/cmd"_s;
    // An empty result makes the command methods answer that the server gave no command topic.
    return {};
}

OrderedJson AppMqttSessionInternals::_withAppFlag(const OrderedJson &command) {
    // Stamps a copy, so the caller's command stays unchanged. Anything that is not an object is
    // replaced by an empty one.
    OrderedJson copy = command.isObject() ? command : OrderedJson::object();
    copy.insert(u"app_session_id"_s, AppTerminal::_appSessionId());
    return copy;
}

// ---- event bus ---------------------------------------------------------------

AppDeviceEventBus *AppDeviceEventBus::watch(const QString &uid) {
    // A reference into the hash: operator[] adds a null entry for a new device, and the assignment
    // below fills that entry in place.
    AppDeviceEventBus *&bus = state().buses[uid];
    // Has no parent and stays until resetForTests, so a watcher may keep the pointer; calling
    // again for the same device gives the same bus.
    if (!bus) bus = new AppDeviceEventBus();
    return bus;
}

void AppDeviceEventBus::publish(const QString &uid, const AppDeviceCloudEvent &event) {
    // Looks up with value() and not with operator[], so an event for a device nobody watches adds
    // no entry and is simply dropped.
    AppDeviceEventBus *bus = state().buses.value(uid);
    if (bus) emit bus->published(event);
}

void AppDeviceEventBus::resetForTests() {
    // Pointers handed out by watch are dead after this, so watchers must not use them any more.
    for (AppDeviceEventBus *bus : std::as_const(state().buses)) delete bus;
    state().buses.clear();
}

// Returns the shared object itself; a change applies to the clients built afterwards.
AppMqttSessionTuning &appMqttSessionTuning() { return state().tuning; }

void resetAppMqttSessionForTests() {
    AppDeviceEventBus::resetForTests();
    ProcessState &s = state();
    s.p2pFeatureEnabled = false;
    // Back to the epoch, so the first backup probe of the next test is not held back by the last
    // one.
    s.lastBackupLoginProbeAt = 0;
    s.tuning = AppMqttSessionTuning{};
}

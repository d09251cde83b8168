#pragma once

// Stand-in for a device on the MQTT side: it signs in to the broker with the
// device credentials the cloud stand-in hands out, reports its status every
// few seconds, answers commands on devices/<id>/down/cmd and the app's
// presence frames on devices/<id>/down/app_presence, and keeps a journal of
// everything it received. Written from the description of the device's side
// of the wire; it never includes or links the client's code.

#include "peer_sim.h"
#include "sim_mqtt_client.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

namespace devicesim {

struct BrokerSettings {
    QString host = QStringLiteral("127.0.0.1");  // loopback only
    quint16 port = 1883;
    bool tls = false;
    QString caPath;  // PEM of the CA that signed the broker's certificate
    QString username;
    QString password;
    QString clientId;       // empty: "dev_" + the device id
    int protocolLevel = 4;  // 4: MQTT 3.1.1, 3: MQTT 3.1
    int keepAliveS = 30;
};

// A message as the device received it.
struct ReceivedMessage {
    QString topic;
    QByteArray payload;
    int qos = 0;
    bool retain = false;
    qint64 receivedAtMs = 0;  // real wall time
    quint64 seq = 0;          // 1, 2, ... in order of arrival; goes on counting after clearJournal()

    // The payload as a JSON object (empty when it is none).
    QJsonObject json() const;
    // The last part of the topic: "cmd", "app_presence", ...
    QString kind() const;
};

// A message the device published.
struct SentMessage {
    QString topic;
    QByteArray payload;
    int qos = 0;
    bool retain = false;
    QJsonObject json() const;
};

// How the device answers numbered presence commands.
enum class AckMode {
    Normal,   // cmd_ack_sid = the frame's app_session_id
    Silent,   // publishes nothing at all, heartbeats and replies included
    Foreign,  // cmd_ack_sid = another terminal's id (`foreignSid`)
    NoId,     // no cmd_ack_sid key
    None,     // never acknowledges; everything else as usual
};

// How the device answers set_wifi (a refusal set with setWifiRefusal wins).
enum class WifiSetAnswer {
    Apply,      // takes the values and reports them
    OldValues,  // keeps its settings and reports them, ok true
    None,       // neither applies nor answers
};

// A file the device lists.
struct SimFile {
    QString path;  // as listed, e.g. "TeslaCam/RecentClips/2026-12-14_10-05-00-front.mp4"
    qint64 size = 0;
    int kind = 1;  // 1 recent, 2 saved, 4 sentry
    QString hour;  // the outline row it belongs to, e.g. "2026-12-14 10"
};

// A file-list request as the device understood it.
struct FilelistRequest {
    QString reqId;
    QString source;  // "tf" or "usb"
    int page = 0;
    bool viaPresence = false;  // from a presence frame, else the "filelist" command
};

// Everything a status report carries. `extra` is merged in last: its keys
// replace or add members (a JSON null removes one), so tests can send any
// value, also wrong ones.
struct DeviceState {
    bool online = true;
    bool mcuOnline = true;
    qint64 mcuSessionId = 1;
    qint64 seq = 0;  // incremented by every status report
    QString mcuVersion = QStringLiteral("1.8.0");
    QString mcuBuildTime = QStringLiteral("20261120180000");
    QString pyVersion = QStringLiteral("2.4.1");
    QString pyBuildTime = QStringLiteral("20261201093000");
    QString vehicleModel = QStringLiteral("tesla_model_y");
    bool tfPresent = true;
    bool usbPresent = false;
    QString bridgeMode = QStringLiteral("tf");  // "tf", "usb" or "emmc"
    QString bridgePrefer = QStringLiteral("tf");
    qint64 capacityMb = 30535;
    QString diskWarn;
    QString monitorState = QStringLiteral("idle");
    QString monitorCodec = QStringLiteral("h264");
    bool liveReady = false;
    int livePrebufKb = 0;
    int csq = 24;
    QString upJob;  // the running upload to cloud storage; empty: none
    qint64 upSent = 0, upTotal = 0, upKbps = 0, upProgress = 0;
    QString rp;
    qint64 liveOwner = 0, dlOwner = 0;  // 0: left out
    // Peer-to-peer capability ("v6"): a device that can open peer-to-peer
    // sessions reports the key, 1 when it has IPv6. None: an older device
    // without the key.
    std::optional<int> v6;
    // Wi-Fi ("wifi" in status reports, the "wifi_cfg" reply).
    bool wifiPresent = true;  // a Wi-Fi module is plugged in
    bool wifiBuilt = true;
    bool wifiEnabled = false;
    // The factory name, "VYR_" and the last 8 digits of the device number,
    // and the factory password, those 8 digits; DeviceSim sets both from its
    // number.
    QString wifiSsid;
    QString wifiPsk;
    int wifiChannel = 6;
    QString wifiSt = QStringLiteral("off");
    int wifiClients = 0;
    QString wifiIp = QStringLiteral("192.0.2.1");  // a documentation address: nothing is ever sent to it
    int wifiPolicy = 1;
    // The hotspot pair code, handed with wifi_cfg to the terminal that asked
    // (local_sid); DeviceSim makes one of 8 characters, as a device has from
    // the start. Empty: left out.
    QString localCode;
    // Backup ("bk").
    bool backupOffered = true;
    bool backupOn = true;
    QString backupSt = QStringLiteral("idle");
    QJsonObject extra;
};

class DeviceSim : public QObject {
    Q_OBJECT
public:
    // `uid`: the device number (32 hex digits, upper-case); `deviceId`: the
    // broker-side id its topics are built from.
    DeviceSim(const QString &uid, const QString &deviceId, QObject *parent = nullptr);
    // The hotspot name a device leaves the factory with: "VYR_" and the last
    // 8 characters of its number, upper-cased ("VYR_********" for a number
    // shorter than that).
    static QString factoryHotspotName(const QString &uid);
    // Its hotspot password from the factory: the last 8 characters of its
    // number, upper-cased (the whole number when shorter).
    static QString factoryHotspotPassword(const QString &uid);
    ~DeviceSim() override;

    QString uid() const { return _uid; }
    QString deviceId() const { return _deviceId; }
    QString topic(const QString &suffix) const;  // "devices/<id>/" + suffix

    // --- link ---
    void setBroker(const BrokerSettings &broker) { _broker = broker; }
    const BrokerSettings &broker() const { return _broker; }
    // When set, the broker publishes the offline report (offlineStatusObject)
    // retained on up/status if the device vanishes without a clean disconnect.
    void setStatusWill(bool on) { _statusWill = on; }
    // Connects (and reconnects by itself whenever the link drops).
    bool start(QString *error = nullptr);
    void stop();
    // Cuts the TCP link as a lost network would (the will fires), then
    // reconnects by itself.
    void dropConnection();
    bool isConnected() const;
    int connectCount() const;
    // CONNACK code of the last refused connect (5: not authorised), 0 when none.
    int lastRefusal() const { return _client.lastRefusal(); }
    bool waitConnected(int timeoutMs = 5000);

    // --- behaviour ---
    DeviceState &state() { return _state; }
    // Status reports every `ms` while connected (0: none). The first goes
    // out as soon as the link is up.
    void setHeartbeatInterval(int ms);
    void setStatusRetained(bool retained) { _statusRetained = retained; }
    void setAckMode(AckMode mode) { _ackMode = mode; }
    AckMode ackMode() const { return _ackMode; }
    // The id used by AckMode::Foreign; 0: the frame's id + 1 (wrapping within 1..65535).
    void setForeignSid(int sid) { _foreignSid = sid; }
    void setFiles(const QString &source, const QList<SimFile> &files) { _files[source] = files; }
    void setPageSize(int files) { _pageSize = qMax(1, files); }
    // Replaces the built-in file-list answers: the objects returned are
    // published on up/filelist in order (none: no answer).
    void setFilelistResponder(std::function<QList<QJsonObject>(const FilelistRequest &)> responder) {
        _filelistResponder = std::move(responder);
    }
    // The peer-to-peer side: answers "p2p_live" and "p2p_get" on up/p2p.
    PeerSim &peer() { return _peer; }
    // Off: "p2p_live" and "p2p_get" go to the journal only, as on a device
    // without the peer-to-peer side (leave `state().v6` unset too).
    void setPeerEnabled(bool on) { _peerEnabled = on; }
    // set_wifi answers ok false with this reason while it is not empty.
    void setWifiRefusal(const QString &why) { _wifiRefusal = why; }
    void setWifiSetAnswer(WifiSetAnswer answer) { _wifiSetAnswer = answer; }

    // --- publishing (nothing while silent or disconnected; false then) ---
    QJsonObject statusObject() const;  // the next status report, without advancing seq
    // What the device leaves on up/status when it goes away: its will, and
    // the retained report of a device that has gone (the program's --offline).
    QJsonObject offlineStatusObject() const;
    bool publishStatus(const QJsonObject &extra = {});
    bool publishEvent(const QString &media, const QString &event, std::optional<qint64> capacityMb = std::nullopt);
    bool publishWifiCfg(std::optional<qint64> localSid = std::nullopt);
    bool publishFilelistReply(const FilelistRequest &request);
    bool publishJson(const QString &suffix, const QJsonObject &object, int qos = 1, bool retain = false);
    bool publishRaw(const QString &suffix, const QByteArray &payload, int qos = 1, bool retain = false);

    // --- journal ---
    QList<ReceivedMessage> journal() const { return _journal; }
    QList<ReceivedMessage> journal(const QString &kind) const;  // by the topic's last part
    void clearJournal() { _journal.clear(); }
    QList<SentMessage> sent() const { return _sent; }
    void clearSent() { _sent.clear(); }
    QList<FilelistRequest> filelistRequests() const { return _filelistRequests; }
    // The presence frame last received (empty before any).
    QJsonObject lastPresence() const { return _lastPresence; }

    // Pump the Qt event loop until a condition holds or `timeoutMs` pass.
    static bool pumpUntil(const std::function<bool()> &condition, int timeoutMs);
    // The first journal entry after `fromSeq` (see lastSeq()) that matches;
    // none after the time-out.
    std::optional<ReceivedMessage> waitFor(const std::function<bool(const ReceivedMessage &)> &match,
                                           int timeoutMs = 5000, quint64 fromSeq = 0);
    std::optional<ReceivedMessage> waitForKind(const QString &kind, int timeoutMs = 5000, quint64 fromSeq = 0);
    quint64 lastSeq() const { return _lastSeq; }

signals:
    void messageReceived(const devicesim::ReceivedMessage &message);
    void connected();
    void disconnected();

private:
    void onMessage(const simmqtt::Message &message);
    void handleCommand(const QJsonObject &command);
    void handlePresence(const QJsonObject &frame);
    void acknowledge(const QJsonObject &frame);
    void heartbeat();
    QList<QJsonObject> filelistReplies(const FilelistRequest &request) const;
    QJsonObject wifiCfgObject() const;
    bool publishWifiReply(std::optional<qint64> localSid, const QString &refusal);
    bool silent() const { return _ackMode == AckMode::Silent; }

    QString _uid;
    QString _deviceId;
    BrokerSettings _broker;
    bool _statusWill = false;
    simmqtt::Client _client;
    QTimer _heartbeat;
    int _heartbeatMs = 5000;
    bool _statusRetained = false;
    AckMode _ackMode = AckMode::Normal;
    int _foreignSid = 0;
    DeviceState _state;
    QHash<QString, QList<SimFile>> _files;
    int _pageSize = 20;
    std::function<QList<QJsonObject>(const FilelistRequest &)> _filelistResponder;
    QString _wifiRefusal;
    WifiSetAnswer _wifiSetAnswer = WifiSetAnswer::Apply;
    bool _peerEnabled = true;
    QString _lastPresenceRequestKey;  // req id, source and page of the last answered presence request

    QList<ReceivedMessage> _journal;
    quint64 _lastSeq = 0;
    QList<SentMessage> _sent;
    QList<FilelistRequest> _filelistRequests;
    QJsonObject _lastPresence;
    PeerSim _peer;
};

QString ackModeName(AckMode mode);
std::optional<AckMode> parseAckMode(const QString &name);

}  // namespace devicesim

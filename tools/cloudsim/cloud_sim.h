#pragma once

#include "http_wire.h"

#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QSslSocket;

namespace simmqtt {
class Client;
struct Message;
}

namespace cloudsim {

class TlsListener;
class Connection;
class DeviceCallState;
class LiveJobStore;
class MediaJobStore;

// A request as the journal keeps it: the request itself plus where and when
// it came in.
struct JournalEntry : HttpRequest {
    quint64 seq = 0;           // 1, 2, ... in order of arrival
    quint64 connectionId = 0;  // the same for requests on one kept-alive connection
    qint64 receivedAtMs = 0;   // real wall time
};

// A scripted misbehaviour of one route. `delayMs` applies before the action;
// the action `Delay` then answers normally.
struct Fault {
    enum class Kind {
        Delay,  // wait, then answer as usual
        Reply,  // answer `reply` instead of the route's answer
        Drop,   // abort the connection without an answer
        Close,  // read the request, then close the connection in good order (TLS close, FIN) without an answer
        Hang,   // never answer; the connection stays open until the client gives up
    };
    Kind kind = Kind::Delay;
    int delayMs = 0;
    HttpResponse reply;
    int times = -1;  // number of requests it applies to; -1: every request

    static Fault delay(int ms);
    static Fault status(int status, const QByteArray &body,
                        const QByteArray &contentType = "application/json; charset=utf-8");
    // A body that is no JSON (an HTML error page by default).
    static Fault notJson(int status = 200, const QByteArray &body = "<html><body><h1>Service Error</h1></body></html>",
                         const QByteArray &contentType = "text/html; charset=utf-8");
    static Fault drop();
    static Fault close();
    static Fault hang();

    Fault &count(int n) {
        times = n;
        return *this;
    }
    Fault &after(int ms) {
        delayMs = ms;
        return *this;
    }
};

// What GET /api/health answers.
enum class Health { Ok, Unavailable /* 503 */, Drop /* connection closed */ };

struct SimUser {
    QString phone;  // also the account's user name
    QString password;
    QString displayName;  // the phone when empty
    QString role = QStringLiteral("user");
    QStringList boundUids;
    // Placed verbatim into replies under "membership"; none leaves the member out.
    std::optional<QJsonObject> membership;
    bool disabled = false;  // authorised calls answer 403 with code 1003
    QStringList tokens;     // every user token that is valid for this account

    // --- bound devices (bound_device_routes.cpp) ---
    QHash<QString, QString> deviceNames{};  // the custom names last uploaded: device number -> name
};

// One share of a device to a phone number (bound_device_routes.cpp). Whether
// it is "invited" or "active" follows from whether the number has an account.
struct SimShare {
    QString phone{};
    qint64 at = 0;         // Unix seconds
    qint64 expiresAt = 0;  // Unix seconds
};

struct SimDevice {
    QString uid;  // 32 upper-case hex digits
    QString password;
    int seatsTotal = 4;
    QStringList binders;  // phones of the accounts bound to it

    // --- bound-device list and administration (bound_device_routes.cpp) ---
    QString owner{};  // phone of the owning account; empty: the first binder
    // Members written over the defaults of the device's entry in the
    // bound-device list ("online", "member", "notices", "sentry", versions...).
    QJsonObject listEntry{};
    QList<SimShare> shares{};
    int maxShares = 2;
};

// MQTT user name and password (the broker's password file holds them).
struct MqttCredentials {
    QString username;
    QString password;
};

// Where the cloud tells apps to find the broker.
struct BrokerAddress {
    QString host = QStringLiteral("127.0.0.1");
    quint16 port = 1883;
    bool tls = false;
};

// The broker side of a bound device, as the device bootstrap hands it out.
struct DeviceMqtt {
    QString deviceId;  // topics are devices/<deviceId>/...
    // The "client_id" handed to apps; empty: "ravo_vyr_app_" + the first 20
    // digits of the device number, lower-cased.
    QString appClientId;
    // What the device itself signs in with; made by bindDevice when empty.
    MqttCredentials device;
    // Placed verbatim under "topics"; none: {"subscribe": the six device
    // topics, "publish": [devices/<id>/down/cmd]}.
    std::optional<QJsonValue> topics;
    // "build" (empty: a fixed set of versions) and "features" (empty:
    // {"p2p": true}).
    QJsonObject build;
    QJsonObject features;
};

// Failure codes of the simulated cloud (tools/cloudsim/README.md lists them).
namespace codes {
constexpr int ok = 0;
constexpr int tokenInvalid = 1001;
constexpr int notSignedIn = 1002;
constexpr int accountDisabled = 1003;
constexpr int badRequest = 1400;
constexpr int methodNotAllowed = 1405;
constexpr int unavailable = 1503;
constexpr int wrongCredentials = 2001;
constexpr int smsCodeWrong = 2002;
constexpr int smsTooSoon = 2003;
constexpr int phoneTaken = 2004;
constexpr int phoneUnknown = 2005;
constexpr int phoneInvalid = 2006;
constexpr int ticketInvalid = 2007;
constexpr int deviceWrong = 2008;
constexpr int deviceFull = 2009;
constexpr int devicePasswordNeeded = 2010;
constexpr int passwordWrong = 2011;
constexpr int passwordWeak = 2012;
constexpr int displayNameInvalid = 2013;
constexpr int noShareInvite = 2014;
constexpr int deviceNotBound = 1003;  // bootstrap of a device the account does not hold
constexpr int deviceNotRegistered = 1404;
}  // namespace codes

// The stand-in for the cloud service: HTTPS on a loopback address, a route
// table, an in-memory account store, a journal of every request and scripted
// faults. Lives on the thread that creates it; needs that thread's event loop.
class CloudSim : public QObject {
    Q_OBJECT
public:
    // 32 hex digits of the system's randomness: tokens, tickets, upload
    // secrets and push keys.
    static QString newToken();

    using Handler = std::function<HttpResponse(const HttpRequest &)>;

    explicit CloudSim(QObject *parent = nullptr);
    ~CloudSim() override;

    // Listens with TLS on a loopback address (other addresses are refused);
    // port 0 takes a free port. The key may be EC or RSA, PEM.
    bool listen(const QHostAddress &address, quint16 port, const QString &certPath, const QString &keyPath,
                QString *error = nullptr);
    bool listen(const QHostAddress &address, quint16 port, const QList<QSslCertificate> &chain, const QSslKey &key,
                QString *error = nullptr);
    // Stops listening and closes every open connection.
    void close();
    bool isListening() const;
    QHostAddress serverAddress() const;
    quint16 serverPort() const;

    // Route table: exact method and path (percent-decoded, without query).
    // A later route for the same method and path replaces the earlier one.
    void addRoute(const QByteArray &method, const QString &path, Handler handler);
    // A route whose path has "*" segments, each matching one whole path
    // segment (e.g. "/api/app/device/*/get_status"). Exact routes win;
    // among patterns the one added last wins.
    void addPatternRoute(const QByteArray &method, const QString &pattern, Handler handler);
    // The segments that the "*"s of `pattern` matched in `path`, in order;
    // none when it does not match.
    static std::optional<QStringList> matchPattern(const QString &pattern, const QString &path);

    // --- journal ---
    QList<JournalEntry> journal() const { return _journal; }
    QList<JournalEntry> journal(const QString &path) const;  // those for one path
    void clearJournal() { _journal.clear(); }
    int connectionsAccepted() const { return _connectionsAccepted; }
    int handshakeFailures() const { return _handshakeFailures; }

    // --- faults ---
    // Method empty: any method. Path "*": every path. Faults of a route are
    // used in the order they were added; one that has used up its count
    // gives way to the next.
    void addFault(const QByteArray &method, const QString &path, const Fault &fault);
    void addFault(const QString &path, const Fault &fault) { addFault({}, path, fault); }
    void clearFaults() { _faults.clear(); }

    void setHealth(Health health) { _health = health; }
    void setHealthy(bool healthy) { _health = healthy ? Health::Ok : Health::Unavailable; }
    Health health() const { return _health; }

    // --- accounts ---
    // Adds (or replaces, by phone) an account; returns its first token,
    // making one when the user has none.
    QString addUser(SimUser user);
    SimUser *user(const QString &phone);
    const SimUser *user(const QString &phone) const;
    const SimUser *userByToken(const QString &token) const;
    QList<SimUser> users() const { return _users; }
    void addDevice(const SimDevice &device);
    const SimDevice *device(const QString &uid) const;
    // A device shared to a phone that has no account yet.
    void addShareInvite(const QString &phone, const QString &uid);

    // The last SMS code sent for a phone and purpose, or none.
    std::optional<QString> lastSmsCode(const QString &phone, const QString &purpose) const;
    // Every code sent from now on is this one (empty: random six digits).
    void setFixedSmsCode(const QString &code) { _fixedSmsCode = code; }
    // Seconds before the same phone and purpose may ask again (0: no limit).
    void setSmsResendSeconds(int seconds) { _smsResendS = seconds; }
    // When set (the default), registration needs the SMS code.
    void setRegisterNeedsSmsCode(bool needed) { _registerNeedsSms = needed; }

    static QJsonObject defaultMembership();

    // --- device bootstrap and broker ---
    // The broker address the bootstrap hands out; the push publisher uses it
    // too (with `caPath` for TLS).
    void setBroker(const QString &host, quint16 port, bool tls, const QString &caPath = {});
    BrokerAddress broker() const { return _broker; }
    // Binds the device to the account (its "bound_uids") and records its
    // broker side. Returns the stored record (device credentials filled in).
    const DeviceMqtt &bindDevice(const QString &phone, const QString &uid, DeviceMqtt mqtt);
    const DeviceMqtt *deviceMqtt(const QString &uid) const;
    QList<QString> mqttDevices() const { return _deviceMqtt.keys(); }
    // The app's broker credentials of an account (made on first use, stable).
    MqttCredentials appMqttCredentials(const QString &phone);
    void setAppMqttCredentials(const QString &phone, const MqttCredentials &credentials);
    // The cloud's own broker account (for the push publisher).
    MqttCredentials cloudMqttCredentials() const { return _cloudMqtt; }
    void setCloudMqttCredentials(const MqttCredentials &credentials) { _cloudMqtt = credentials; }
    // The success reply of the bootstrap for this account and device, as the
    // route would send it (without "code" and "message"); tests edit it and
    // script it back with a Fault.
    QJsonObject bootstrapPayload(const QString &phone, const QString &uid);

    // --- push messages on devices/<id>/down/push ---
    // Publishes one JSON object at QoS 1, not retained, through the cloud's
    // own broker link (connected on first use; messages wait for the link).
    void publishPush(const QString &deviceId, const QJsonObject &message);
    // A command of the cloud's own to the device on devices/<id>/down/cmd
    // (the same link; not counted as a push).
    void publishDeviceCommand(const QString &deviceId, const QJsonObject &command);
    // {"msg_type": type, "uid": uid} ("uid" left out when empty).
    static QJsonObject pushMessage(const QString &msgType, const QString &uid = {});
    int pushesDelivered() const { return _pushesDelivered; }  // acknowledged by the broker
    int pushesWaiting() const { return int(_pushQueue.size()); }
    bool pushLinkUp() const;

    // --- the device's main unit as the cloud sees it ---
    // When on, the cloud follows each bound device's status topic on its own
    // broker link and tells the apps, on the device's push topic, each time
    // the main unit comes online (a new server session) or goes offline:
    // {"msg_type": "mcu_presence", "uid", "mcu_online", "server_session_id"}
    // and, when online, "status": the report that showed it; retained, so
    // that an app subscribing later learns where it stands. A
    // report with "online" or "mcu_online" false (the device's will too)
    // is offline, any other report online. Not counted as pushes.
    void setAnnouncesMcuPresence(bool on);
    bool announcesMcuPresence() const { return _announcesMcuPresence; }
    // What the cloud last told of the device's main unit; none before that.
    std::optional<bool> mcuOnline(const QString &uid) const;
    // The server session of the device's main unit; 0 before its first.
    qint64 serverSessionId(const QString &uid) const;

    // Checks the bearer token of an authorised call: the user, or the
    // refusal to answer (401/1002, 403/1001, 403/1003).
    struct AuthCheck {
        SimUser *user = nullptr;
        HttpResponse refusal;
    };
    AuthCheck authorize(const HttpRequest &request);

    // --- bound devices and device administration (bound_device_routes.cpp) ---
    // The stored device record, to change (`listEntry`, `shares`, `owner`...);
    // none for an unknown number.
    SimDevice *editDevice(const QString &uid);
    // The phone of the device's owner: `owner`, else the first binder; empty
    // when it has none.
    QString deviceOwner(const QString &uid) const;
    // The device's entry of the bound-device list as `phone` gets it.
    QJsonObject boundListEntry(const QString &phone, const QString &uid) const;

    // --- device calls, live-monitor jobs and media jobs ---
    // Their state and scripting live in their own classes
    // (device_call_state.h, media_jobs.h).
    DeviceCallState &deviceCalls() { return *_deviceCalls; }
    MediaJobStore &mediaJobs() { return *_mediaJobs; }
    // The live service behind the live-monitor jobs (live_jobs.h).
    LiveJobStore &liveJobs() { return *_liveJobs; }

signals:
    void requestReceived(const cloudsim::JournalEntry &entry);
    void smsSent(const QString &phone, const QString &purpose, const QString &code);
    void pushDelivered(const QString &topic, const QByteArray &payload);
    // An account's tokens may have changed: a sign-in issued one, a reset
    // revoked them, an account came, went or took another phone. Changes
    // that tests make through `user(phone)` are not told.
    void tokensChanged();

private:
    friend class TlsListener;
    friend class Connection;
    struct SmsRecord {
        QString code;
        qint64 sentAtMs = 0;
        bool used = false;
    };
    struct Ticket {
        QString uid;         // device registration: the device
        QString sharePhone;  // share registration: the invited phone
        qint64 expiresAtMs = 0;
    };
    struct FaultSlot {
        QByteArray method;
        QString path;
        Fault fault;
    };

    void incoming(qintptr descriptor);
    void dispatch(Connection *connection, const HttpRequest &request);
    HttpResponse route(const HttpRequest &request);
    std::optional<Fault> takeFault(const HttpRequest &request);
    void installAccountRoutes();
    void installDeviceRoutes();
    void installDeviceCallRoutes();  // device_call_state.cpp
    void installMediaRoutes();       // media_jobs.cpp
    void installLiveRoutes();        // live_jobs.cpp
    void installBoundDeviceRoutes(); // bound_device_routes.cpp
    void installSentryRoutes();      // sentry_routes.cpp
    void ensurePushLink();
    void flushPushes();
    void followDeviceStatus();
    void onLinkMessage(const simmqtt::Message &message);
    void announceMcuPresence(const QString &uid, const QString &deviceId, const QJsonObject &report);

    // account helpers
    QString sendSms(const QString &phone, const QString &purpose);
    bool consumeSms(const QString &phone, const QString &purpose, const QString &code);
    QJsonObject sessionPayload(const SimUser &user, const QString &token) const;
    QJsonObject profilePayload(const SimUser &user) const;

    std::unique_ptr<TlsListener> _listener;
    QSslConfiguration _tls;
    QList<QPointer<QSslSocket>> _sockets;
    quint64 _nextConnectionId = 1;
    quint64 _lastSeq = 0;
    int _connectionsAccepted = 0;
    int _handshakeFailures = 0;

    QHash<QByteArray, QHash<QString, Handler>> _routes;  // method -> path -> handler
    struct PatternRoute {
        QByteArray method;
        QString pattern;
        Handler handler;
    };
    QList<PatternRoute> _patternRoutes;
    std::unique_ptr<DeviceCallState> _deviceCalls;
    std::unique_ptr<MediaJobStore> _mediaJobs;
    std::unique_ptr<LiveJobStore> _liveJobs;
    QList<JournalEntry> _journal;
    QList<FaultSlot> _faults;
    Health _health = Health::Ok;

    QList<SimUser> _users;
    QList<SimDevice> _devices;
    QHash<QString, QString> _shareInvites;  // phone -> uid
    QHash<QString, SmsRecord> _sms;         // phone + '\n' + purpose -> last code
    QHash<QString, Ticket> _tickets;
    QString _fixedSmsCode;
    int _smsResendS = 60;
    bool _registerNeedsSms = true;

    BrokerAddress _broker;
    QString _brokerCaPath;
    QHash<QString, DeviceMqtt> _deviceMqtt;           // uid -> broker side
    QHash<QString, MqttCredentials> _appMqtt;         // phone -> app credentials
    MqttCredentials _cloudMqtt;
    std::unique_ptr<simmqtt::Client> _push;
    struct Outgoing {
        QString topic;
        QByteArray payload;
        bool retain = false;
    };
    QList<Outgoing> _pushQueue;
    QHash<int, Outgoing> _pushInFlight;  // message id -> what it carries
    int _pushesDelivered = 0;
    struct McuPresence {
        std::optional<bool> online;
        qint64 session = 0;
    };
    bool _announcesMcuPresence = false;
    QHash<QString, McuPresence> _mcuPresence;  // uid -> what was told
    qint64 _lastServerSession = 0;
};

}  // namespace cloudsim

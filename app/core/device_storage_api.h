#pragma once

#include "core/cloud_http.h"
#include "core/epoch_notifier.h"
#include "core/error_guard.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QNetworkRequest>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QtGlobal>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AppMqttSession;
class QNetworkAccessManager;

// The numeric "cmd" of a numbered presence command.
enum class PresenceCmdCode : int {
    monOn = 1,         // watching_monitor true, with the live-push job
    monOff = 2,        // watching_monitor false
    cancelUpload = 3,  // cancel_upload true
    mediaStop = 4,     // watching_monitor false and cancel_upload true
};

// The named arguments of a presence frame. Everything left unset stays out of
// the frame, unless the device's pending command fills it.
struct PresencePing {
    std::optional<bool> watchingMonitor{};
    std::optional<bool> watchingStorage{};
    std::optional<QString> monitorJobId{};
    std::optional<qint64> monitorMediaSeq{};
    std::optional<QString> monitorRtmpUrl{};
    std::optional<QString> monitorCam{};
    std::optional<qint64> monitorFrames{};
    bool cancelUpload = false;
    std::optional<qint64> cmdId{};
    std::optional<qint64> cmd{};
    std::optional<QString> filelistReqId{};
    std::optional<QString> filelistSource{};
    std::optional<qint64> filelistPage{};
    std::optional<qint64> maxDelayMs{};
};

// The named arguments of a numbered presence command.
struct PresenceCmdOptions {
    std::optional<QString> monitorJobId{};
    std::optional<qint64> monitorMediaSeq{};
    std::optional<QString> monitorRtmpUrl{};
    bool online = true;
    qint64 timeoutMs = 8'000;
};

// Announces, synchronously, a device that another terminal has taken over.
class DeviceOwnershipChannel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void lost(const QString &uid);
};

// A 2xx cloud reply whose body is no JSON at all: the parser's own error.
class ReplyFormatError : public AppException {
public:
    using AppException::AppException;
};

// The process-wide hub of device services. It grows with the services that
// use it; at start-up it reads this installation's terminal id.
class DeviceStorageApi final {
public:
    DeviceStorageApi() = delete;

    static constexpr const char *kTerminalIdKey = "app.flag.terminal_id";
    // A client idle for longer than this is replaced on its next use.
    static constexpr qint64 kClientRenewMs = 20'000;

    // This installation's terminal id, 1..65535, drawn from a secure random
    // source on first use.
    static int _appSessionId();
    // Replaces the drawn id by the stored one, or stores the drawn one.
    static void loadAppFlag();

    // A cloud address on the current host: the path as given (a '?' or '#'
    // in it is encoded into the path, already percent-encoded segments stay
    // as they are) and the query pairs in order.
    static QUrl _uri(const QString &path, const QList<QPair<QString, QString>> &queryParameters = {});
    // The address of a media URL the cloud handed out: an http(s) URL as it
    // stands, anything else a path on the current cloud host, which then
    // carries `user_token` while a user is signed in.
    static QUrl absoluteUri(const QString &url);
    // "Content-Type: application/json" when `json`, and the bearer token while
    // signed in.
    static QMap<QString, QString> _authHeaders(bool json = false);
    // A request to `url` with these headers. CloudHttp::send drops an
    // "Authorization" header on its way to any address but a cloud host.
    static QNetworkRequest _request(const QUrl &url, const QMap<QString, QString> &headers);
    // The reply envelope of a complete reply, or the failure it stands for:
    // HubException (plain), DeviceBusyException, ReplyFormatError.
    static QJsonObject _decode(const CloudReply &response);

    // The shared client for ordinary calls and the one for quick probes. One
    // idle for more than 20 s is replaced; the one replaced stays alive until
    // the requests running on it have finished.
    static QNetworkAccessManager *_client();
    static QNetworkAccessManager *_pingClient();

    // ---- presence commands and device ownership ---------------------------
    //
    // Per-device state is keyed by the device number exactly as the caller
    // passes it. Everything runs on the main loop.

    // The session of each device of the home screen. A registered session
    // that has been destroyed counts as not registered.
    static void registerMqttSession(const QString &uid, AppMqttSession *session);
    // Leaves the registry when the home screen is torn down.
    static void unregisterMqttSession(const QString &uid);
    static AppMqttSession *mqttSessionFor(const QString &uid);
    static bool isMqttLinkUp(const QString &uid);
    // Some device's MQTT link is up and the computer's own network is not down.
    static bool appLinkUp();
    static bool localNetworkDown();
    // A change bumps appLinkEpoch; setting the same value does nothing.
    static void setLocalNetworkDown(bool down);
    static void noteAppLinkChanged();
    // Bumped whenever the app's link state may have changed.
    static EpochNotifier &appLinkEpoch();

    // Hands a presence frame for the device to its session; the device's
    // pending command rides along. True when the session took the frame.
    static QCoro::Task<bool> pingPresence(QString uid, bool online, PresencePing args = {});
    // The next command id of a device: 1..63, wrapping.
    static int _nextCmdId(const QString &uid);
    // Sends a numbered command with every frame of the device until the
    // device acknowledges it (true) or the time-out passes (false). A newer
    // command of the same device replaces it at once.
    static QCoro::Task<bool> issuePresenceCmd(QString uid, PresenceCmdCode code, PresenceCmdOptions options = {});
    // An acknowledgement from the device's status: completes the pending
    // command with this id, unless another terminal acknowledged it.
    static void noteCmdAck(const QString &uid, std::optional<qint64> ackId, std::optional<qint64> lastCode,
                           std::optional<qint64> ackTerminal);
    // Tells the device to stop live video and uploads; one plain stop frame
    // follows when it does not acknowledge and no newer command exists.
    static QCoro::Task<> signalMcuStopMedia(QString uid, bool online, QString reason);
    // The media stop for every registered device at once (without any: the
    // devices last pinged online).
    static QCoro::Task<> signalAllDevicesStopMedia(bool online, QString reason);

    static void pauseAllPresence(bool announceOffline, const QString &reason);
    // Every registered device that no other terminal has taken over.
    static void resumeAllPresence();
    static void broadcastAppOnline(bool online, const QString &reason);

    static void claimOwnership(const QString &uid, const QString &reason);
    static void clearOwnership(const QString &uid);
    static bool isTakenOver(const QString &uid);
    // Marks a device as taken over by another terminal and announces it on
    // ownershipLost, once per take-over.
    static void noteTakenOver(const QString &uid);
    static DeviceOwnershipChannel &ownershipLost();

    static constexpr qint64 kConnectGraceMs = 30'000;
    static void startConnectGrace();
    // The first reading starts a grace period when none was started.
    static bool inConnectGrace();

    // ---- live-monitor intent ----------------------------------------------
    using MonitorStopRoutine = std::function<QCoro::Task<>()>;
    // The device whose live view (cloud, peer-to-peer or hotspot) is running.
    static inline std::optional<QString> activeMonitorUid;
    // How to stop a running peer-to-peer or hotspot live view.
    static inline MonitorStopRoutine p2pMonitorStop;
    // Wall-clock milliseconds at which each device's current live view began.
    static inline QHash<QString, qint64> monitorSessionStartedAt;

    static bool isMonitoring();
    static bool isWatchingMonitor(const QString &uid);
    // Withdraws the live-view keys from the device's presence frame.
    static void clearMonitorIntent(const QString &uid, const QString &reason);
    static void clearActiveMonitor(const QString &uid);
    static QCoro::Task<> stopActiveMonitor();
    static void registerP2pMonitor(const QString &uid, MonitorStopRoutine stop);
    // While the app watches a device, the camera last noted for it wins over
    // the one asked for.
    static std::optional<QString> resolveMonitorCam(const QString &uid, const std::optional<QString> &requested,
                                                    bool preferStored);
    static void notifyMonitorExitGrace(const QString &uid);

    // Ends the device's live view: a registered peer-to-peer stop runs once.
    // Until the cloud live-monitor calls exist there is no cloud push to end.
    static QCoro::Task<> stopMonitor(QString uid);

    // The camera each device streams live, keyed by the trimmed device
    // number. Kept here until the live-view state cache exists.
    static std::optional<QString> lastMonitorCam(const QString &uid);
    static void setLastMonitorCam(const QString &uid, const QString &cam);
    static void removeLastMonitorCam(const QString &uid);

    // Asks every registered device to upload its own log, one after the
    // other; the number of sessions that accepted.
    static QCoro::Task<int> requestDeviceLogUpload();

    static void resetForTests();
    static void _resetPresenceForTests();
};

#pragma once

#include "core/epoch_notifier.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QtGlobal>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AppMqttSession;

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

namespace DeviceStorageApi {

// ---- presence commands and device ownership ---------------------------
//
// Per-device state is keyed by the device number exactly as the caller
// passes it. Everything runs on the main loop.

// The session of each device of the home screen. A registered session
// that has been destroyed counts as not registered.
void registerMqttSession(const QString &uid, AppMqttSession *session);
// Leaves the registry when the home screen is torn down.
void unregisterMqttSession(const QString &uid);
AppMqttSession *mqttSessionFor(const QString &uid);
bool isMqttLinkUp(const QString &uid);
// Some device's MQTT link is up and the computer's own network is not down.
bool appLinkUp();
bool localNetworkDown();
// A change bumps appLinkEpoch; setting the same value does nothing.
void setLocalNetworkDown(bool down);
void noteAppLinkChanged();
// Bumped whenever the app's link state may have changed.
EpochNotifier &appLinkEpoch();

// Hands a presence frame for the device to its session; the device's
// pending command rides along. True when the session took the frame.
QCoro::Task<bool> pingPresence(QString uid, bool online, PresencePing args = {});
// The next command id of a device: 1..63, wrapping.
int _nextCmdId(const QString &uid);
// Sends a numbered command with every frame of the device until the
// device acknowledges it (true) or the time-out passes (false). A newer
// command of the same device replaces it at once.
QCoro::Task<bool> issuePresenceCmd(QString uid, PresenceCmdCode code, PresenceCmdOptions options = {});
// An acknowledgement from the device's status: completes the pending
// command with this id, unless another terminal acknowledged it.
void noteCmdAck(const QString &uid, std::optional<qint64> ackId, std::optional<qint64> lastCode,
                std::optional<qint64> ackTerminal);
// Tells the device to stop live video and uploads; one plain stop frame
// follows when it does not acknowledge and no newer command exists.
QCoro::Task<> signalMcuStopMedia(QString uid, bool online, QString reason);
// The media stop for every registered device at once (without any: the
// devices last pinged online).
QCoro::Task<> signalAllDevicesStopMedia(bool online, QString reason);
// Ends every pending numbered command as not acknowledged, with no fallback
// frame: the account they were sent for has signed out, and no later frame
// is to carry them.
void dropPresenceCmds();

void pauseAllPresence(bool announceOffline, const QString &reason);
// Every registered device that no other terminal has taken over.
void resumeAllPresence();
void broadcastAppOnline(bool online, const QString &reason);

void claimOwnership(const QString &uid, const QString &reason);
void clearOwnership(const QString &uid);
bool isTakenOver(const QString &uid);
// Marks a device as taken over by another terminal and announces it on
// ownershipLost, once per take-over.
void noteTakenOver(const QString &uid);
DeviceOwnershipChannel &ownershipLost();

inline constexpr qint64 kConnectGraceMs = 30'000;
void startConnectGrace();
// The first reading starts a grace period when none was started.
bool inConnectGrace();

// ---- live-monitor intent ----------------------------------------------
using MonitorStopRoutine = std::function<QCoro::Task<>()>;
// The device whose live view (cloud, peer-to-peer or hotspot) is running.
extern std::optional<QString> activeMonitorUid;
// How to stop a running peer-to-peer or hotspot live view.
extern MonitorStopRoutine p2pMonitorStop;
// Wall-clock milliseconds at which each device's current live view began.
extern QHash<QString, qint64> monitorSessionStartedAt;

bool isMonitoring();
bool isWatchingMonitor(const QString &uid);
// Withdraws the live-view keys from the device's presence frame.
void clearMonitorIntent(const QString &uid, const QString &reason);
void clearActiveMonitor(const QString &uid);
QCoro::Task<> stopActiveMonitor();
void registerP2pMonitor(const QString &uid, MonitorStopRoutine stop);
// While the app watches a device, the camera last noted for it wins over
// the one asked for.
std::optional<QString> resolveMonitorCam(const QString &uid, const std::optional<QString> &requested,
                                         bool preferStored);
void notifyMonitorExitGrace(const QString &uid);

// Asks every registered device to upload its own log, one after the
// other; the number of sessions that accepted.
QCoro::Task<int> requestDeviceLogUpload();

void _resetPresenceForTests();

}  // namespace DeviceStorageApi

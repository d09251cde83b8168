#pragma once

#include "core/cloud_http.h"
#include "core/device_media_asset.h"
#include "core/device_member.h"
#include "core/device_storage_state.h"
#include "core/transfer_errors.h"
#include "core/device_storage_source.h"
#include "core/device_state_records.h"
#include "core/epoch_notifier.h"
#include "core/error_guard.h"
#include "core/hook_slot.h"
#include "core/media_filelist.h"
#include "library/filelist_request_manager.h"
#include "messaging/filelist_reply.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QNetworkRequest>
#include <QSet>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtGlobal>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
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

// Upload progress of every device, delivered synchronously: listeners have
// the sample before the note returns. Without a listener a sample is dropped.
class UploadProgressChannel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool hasListener() const;
    void add(const UploadProgressSample &sample) { emit received(sample); }

signals:
    void received(const UploadProgressSample &sample);
};

// One device's hotspot configuration reports, delivered later on the loop to
// whoever listens then. A report that arrives while nobody listens is
// dropped.
class WifiCfgChannel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool hasListener() const;
    void add(const AppWifiCfg &cfg);

signals:
    void received(const AppWifiCfg &cfg);
};

// A 2xx cloud reply whose body is no JSON at all: the parser's own error.
class ReplyFormatError : public AppException {
public:
    using AppException::AppException;
};

// One received page of a device's file list, or the empty result of a fetch
// that timed out.
struct MediaFilelistResult {
    QList<MediaFilelistItem> items;
    qint64 total = 0;  // files the device reports in all
    // Cloud jobs by file key; the hub always leaves it empty.
    QMap<QString, DeviceMediaAsset> jobsByKey;
    std::optional<qint64> fetchedAtSec;  // seconds since the Unix epoch
    // False only in an empty result while some device's MCU is long offline.
    bool online = true;
    qint64 page = 0;
    std::optional<qint64> totalFiles;
    std::optional<bool> eof;
    DeviceStorageSource source = DeviceStorageSource::tf;
};

// What a successful start of a cloud live job gives; only a "css" reply with
// a play URL gives one, so `isCss` is always true.
struct MonitorStartResult {
    bool isCss = true;
    QString jobId;
    qint64 lebMaxSeconds = 0;
    qint64 mediaSeq = 0;
    QString rtmpUrl;  // the push URL the device is to use; empty when absent
    QUrl uri;         // the play URL: absolute and https
};

// The progress of one download: bytes written so far and the expected total
// (none when there is none).
using DownloadProgress = std::function<void(qint64 received, std::optional<qint64> total)>;

// The named arguments of downloadMediaToLocal.
struct LocalDownloadOptions {
    QMap<QString, QString> extraHeaders{};
    // A file the caller chose, written in place (its caller plays it while it
    // grows); none: the downloads folder, through temporary names.
    std::optional<QString> outputOverride{};
    bool writeMeta = true;  // the cloud path only; the hotspot path always writes it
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


    // ---- cloud device calls and live-monitor jobs ---------------------------

    // The reply object whatever the status; {"device_online": false} for JSON
    // that is no object. Raises on a time-out, a network failure, no JSON.
    static QCoro::Task<QJsonObject> getStatusHandshake(QString uid);
    static QCoro::Task<DeviceStorageState> fetchStorageState(QString uid);
    // Never fail; the outcome is only logged.
    static QCoro::Task<> reportNetInfo(QString uid, QString netType, bool hasGlobalV6);
    // The report goes out as given, its members in their order.
    static QCoro::Task<> reportP2p(QString uid, OrderedJson report);
    // Any reply within 3 s, whatever its status.
    static QCoro::Task<bool> probeLocalNetwork();
    static QCoro::Task<std::optional<DeviceMember>> setCloudDeleteAfterDownload(QString uid, bool deleteAfterDownload);
    // False only when the cloud says "prompt": false; any failure gives true.
    static QCoro::Task<bool> appUpdatePromptAllowed(QString latestVersion, QString platform);

    // Raised by every startMonitor that gets past its link check.
    static inline qint64 _monitorStartGen = 0;
    static QCoro::Task<MonitorStartResult> startMonitor(QString uid);
    // Ends the device's live view: a registered peer-to-peer stop runs once
    // (no cloud request); otherwise the cloud job is stopped.
    static QCoro::Task<> stopMonitor(QString uid);
    // A new push session for a running cloud live view; callerGone tells
    // when the caller no longer wants the result (RestartPushStale).
    static QCoro::Task<MonitorStartResult> restartMonitorPush(QString uid, std::function<bool()> callerGone);
    // http becomes https, an explicit port kept; anything else unchanged.
    static QUrl lockLivePlayHttps(const QUrl &uri);

    // ---- cloud media jobs and cloud-save tracking ---------------------------

    static QCoro::Task<DeviceMediaAsset> requestMediaCache(QString uid, DeviceStorageSource source,
                                                           DeviceStorageEntry entry,
                                                           std::optional<QString> purpose = std::nullopt);
    static QCoro::Task<std::optional<DeviceMediaAsset>> fetchMediaStatus(QString uid, DeviceStorageSource source,
                                                                         QString path);
    static QCoro::Task<std::optional<DeviceMediaAsset>> fetchMediaById(QString uid, QString jobId);
    static QCoro::Task<QList<DeviceMediaAsset>> listMediaJobs(QString uid);
    static QCoro::Task<DeviceMediaAsset> cancelMediaJob(QString uid, QString jobId);
    static QCoro::Task<> deleteMediaJob(QString uid, QString jobId);
    static QCoro::Task<> markMediaDownloaded(QString uid, QString jobId);

    struct CloudSaveRecord {
        QString key;
        QString uid;  // trimmed, upper case
    };
    static inline QHash<QString, CloudSaveRecord> _cloudSaves;     // job id -> record
    static inline QHash<QString, int> _cloudSaveRequesting;        // normalised uid -> count >= 1
    static inline qint64 cloudSavePollStepMs = 3'000;
    static inline qint64 cloudSavePollMaxMs = 1'800'000;
    static QString _normUid(const QString &uid);
    static bool noteCloudSave(const QString &uid, const QString &jobId, const QString &key);
    static void trackCloudSave(const QString &uid, const QString &jobId, const QString &key);
    static QCoro::Task<> _pollCloudSave(QString uid, QString jobId);
    static void endCloudSave(const QString &jobId);
    static void beginCloudSaveRequest(const QString &uid);
    static void endCloudSaveRequest(const QString &uid);
    static bool cloudSaveBusy(const QString &uid, const std::optional<QString> &exceptKey);
    static int cancelCloudSavesForLive(const QString &uid);

    // ---- local downloads ----------------------------------------------------

    // The folder "downloads" in the user's documents folder (absolute, cleaned),
    // made with its parents when missing. Raises HubException when it cannot
    // be had: no file may ever land beside it by accident.
    static QCoro::Task<QString> getLocalDownloadDirectory();
    // The same, synchronously (the folder is local; nothing waits).
    static QString localDownloadDirectory();
    static QString _sanitizeLocalFileName(const QString &name);
    // Never cuts between the two halves of a surrogate pair.
    static QString _shortenFileNamePreservingExtension(const QString &name);
    // The one naming routine: every download path and hasLocalDownloadedFile
    // use it, and it always gives one safe path component. A name that would
    // be empty, ".", "..", a reserved device name (CON, NUL.mp4...), hold a
    // separator, a control character or half a surrogate pair, or end in a
    // temporary or sidecar suffix (".part", ".meta.json") becomes
    // "download_" + 12 hex digits of SHA-256 of the name (its sanitised
    // form; the fallback when that is empty) + its extension when that is
    // plain: the same device file always maps to the same local name. Every
    // other name is kept as the sanitising and shortening make it, except
    // that it is cut further (extension kept) until the name plus the
    // longest suffix added beside it (kDownloadMetaSuffixMaxBytes) fits the
    // file system's limit for one name.
    static QString _localDownloadFileNameFor(const QString &name, const QString &fallback);
    static QString localDownloadFileName(const DeviceMediaAsset &asset);
    static QCoro::Task<QString> localDownloadFile(DeviceMediaAsset asset);
    static QCoro::Task<QString> localDownloadFileForName(QString name);
    // The cleaned absolute path when it lies strictly inside the downloads
    // folder (not the folder itself), or none when it would lie outside or
    // the folder cannot be had. Checked before any write or delete there.
    static std::optional<QString> _insideDownloads(const QString &path);
    static QString localDownloadMetaFile(const QString &file);
    static QString localDownloadSignature(const DeviceMediaAsset &asset);
    // The sidecar object in its written order (the peer-to-peer download adds
    // "via" before "uid", and then always writes "uid").
    static OrderedJson _downloadMetaJson(const DeviceMediaAsset &asset, const QString &uid,
                                         const std::optional<QString> &via = std::nullopt);
    // "downloaded_at": yyyy-MM-ddTHH:mm:ss.mmm of the local time, followed by
    // three more digits when the microseconds (0..999) are not zero.
    static QString _downloadedAtText(const QDateTime &local, int microseconds = 0);
    // Writes the sidecar of `file`: to its temporary name, synced, then
    // renamed over an earlier sidecar. Raises HubException on failure.
    static QCoro::Task<> _writeDownloadMeta(QString file, DeviceMediaAsset asset, QString uid);
    static QCoro::Task<bool> hasLocalDownloadedFile(QString fileName, QString path, DeviceStorageSource source,
                                                    qint64 totalSize);
    static QCoro::Task<bool> hasLocalDownloadedMedia(DeviceMediaAsset asset);

    // Temporary names of a download into the downloads folder, for a final
    // file F: the data is written to F + kDownloadPartSuffix ("F.part"), the
    // sidecar to F + kDownloadMetaPartSuffix ("F.meta.part"). Neither ends in
    // ".meta.json", so no reader of sidecars ever takes a half-written one;
    // the naming routine never gives a final name ending in either suffix.
    // A caller-chosen output file (outputOverride) is written in place.
    static constexpr const char *kDownloadPartSuffix = ".part";
    static constexpr const char *kDownloadMetaPartSuffix = ".meta.part";
    static constexpr const char *kDownloadMetaSuffix = ".meta.json";
    // The longest suffix ever added to a final name (".meta.json",
    // ".meta.part"): final names leave room for it.
    static constexpr int kDownloadMetaSuffixMaxBytes = 10;
    static QString _downloadPartFile(const QString &finalFile);
    static QString _downloadMetaPartFile(const QString &finalFile);
    // Puts a finished download in place: writes the sidecar `meta` (when
    // given) to its temporary name and syncs it, renames `partFile` over
    // `finalFile`, then the sidecar over finalFile's sidecar. On failure the
    // temporary files are removed (and the final file, when it was already
    // renamed but its sidecar could not be), and HubException is raised.
    // Without `meta` an earlier sidecar of finalFile is left as it is.
    static void _commitDownload(const QString &partFile, const QString &finalFile,
                                const std::optional<OrderedJson> &meta);
    // Removes the temporary files that downloads left directly in the
    // downloads folder when they never finished; the number removed. A
    // ".part" file with a sidecar of its own is a finished download of a
    // device file of that name and stays. Meant for start-up, before any
    // download runs.
    static int sweepDownloadLeftovers();

    static QCoro::Task<QString> downloadMediaToLocal(DeviceMediaAsset asset, std::shared_ptr<DownloadCancelToken> cancel,
                                                     DownloadProgress onProgress, QString uid,
                                                     LocalDownloadOptions options = {});
    // -1 when the header is missing or does not start with "bytes <n>-".
    static qint64 _contentRangeStart(const QByteArray &header);
    // Asked before every hotspot resumption; by default the hotspot probe.
    static inline std::function<QCoro::Task<bool>()> hotspotStillReachable;

    static bool beginDownload(const QString &uid);
    static void endDownload(const QString &uid);
    static std::optional<QString> blockIfMonitoring();
    static std::optional<QString> blockIfDownloading();
    static std::optional<QString> blockIfTransferBusy(const QString &uid, const std::optional<QString> &exceptKey,
                                                      bool includeCloudSaves);
    static QCoro::Task<std::optional<QString>> diagnoseBeforeCommand(QString uid);

    // The camera each device streams live, keyed by the trimmed device
    // number (see the live view state below).
    static std::optional<QString> lastMonitorCam(const QString &uid);
    // Stores the camera as given under the trimmed device number, without
    // the checks and the notification of noteMonitorCam.
    static void setLastMonitorCam(const QString &uid, const QString &cam);
    static void removeLastMonitorCam(const QString &uid);

    // Asks every registered device to upload its own log, one after the
    // other; the number of sessions that accepted.
    static QCoro::Task<int> requestDeviceLogUpload();

    // ---- live view state ----------------------------------------------------
    //
    // What each device reports of its live picture, one status message at a
    // time. Keyed by the device number exactly as the caller passes it (the
    // camera excepted); times are wall-clock milliseconds. Values live until
    // the process ends.

    // The live push state last reported ("css_ready", "css_stopped", "idle"...).
    static inline QHash<QString, QString> lastMonitorState;
    static inline QHash<QString, qint64> lastMonitorStateAt;
    // The gate of the cloud live stream: true only after a pushed "css_ready";
    // false after "css_stopped", and set false by whoever starts a cloud live
    // view or finds its stream dead.
    static inline QHash<QString, bool> cdnReady;
    static inline QHash<QString, QString> lastMonitorCodec;
    static inline QHash<QString, bool> lastLiveReady;
    // When live media of the device last arrived.
    static inline QHash<QString, qint64> lastLiveMediaAt;
    // The recorded clip the device plays instead of live; absent while live.
    static inline QHash<QString, QString> lastReplayName;
    static inline QHash<QString, QString> lastTeslaLiveClipName;
    static inline QHash<QString, qint64> lastTeslaLivePtsMs;
    static inline QHash<QString, TeslaSessionPts> lastTeslaLiveSessionPts;
    static inline QHash<QString, QString> lastTeslaLiveSt;
    // The car cameras of the live feed, in bit order; absent means all.
    static inline QHash<QString, QStringList> lastTeslaLiveCams;
    // Changes when the device restarts.
    static inline QHash<QString, qint64> lastMcuSessionId;

    // Camera names by bit of the camera mask (bits 0..5).
    static const QStringList &teslaCameraNames();

    static void noteMonitorState(const QString &uid, const QString &state, bool pushed);
    static void noteMonitorCodec(const QString &uid, const QString &codec);
    static void noteMonitorCam(const QString &uid, const QString &camera);
    static void noteLiveReady(const QString &uid, std::optional<bool> ready, std::optional<qint64> prebufKb);
    // Runs for every piece of live media: stores the time and passes the
    // arrival on at most once a second per device.
    static void noteLiveMediaSeen(const QString &uid);
    static constexpr qint64 kLiveMediaRecentMs = 8'000;
    static constexpr qint64 kLiveMediaNotifyEveryMs = 1'000;
    static bool liveMediaSeenRecently(const QString &uid);
    static void noteReplay(const QString &uid, const std::optional<QString> &name);
    static void noteTeslaLiveClip(const QString &uid, const std::optional<QString> &name,
                                  std::optional<qint64> clipPosMs, std::optional<qint64> sessionPtsMs);
    static constexpr qint64 kSessionPtsFreshMs = 5'000;
    // The live session's presentation time now, from a report at most 5 s old.
    static std::optional<qint64> liveSessionPtsNowMs(const QString &uid);
    static void noteTeslaLiveCams(const QString &uid, std::optional<qint64> mask);
    static void noteTeslaLiveSt(const QString &uid, const QString &state);
    static void noteMcuSession(const QString &uid, std::optional<qint64> id);

    // Bumped when the live camera, the car's live state or cameras change, and
    // when live media arrives (at most once a second per device).
    static EpochNotifier &teslaLiveUiTick();

    // Screen hooks. A screen installs its routine and keeps the registration
    // until it closes; see HookSlot.
    static inline HookSlot<const QString & /*uid*/, const QString & /*state*/> onMonitorState;
    static inline HookSlot<const QString & /*uid*/, bool /*ready*/, qint64 /*prebufKb*/> onLiveReady;
    static inline HookSlot<const QString & /*uid*/, qint64 /*sessionId*/> onMcuSession;

    // ---- device health and status -------------------------------------------

    // When an MCU went offline with no MCU online report of any device since.
    static inline std::optional<qint64> mcuOfflineSince;
    // The busy flag last noted, whichever device it came from.
    static inline std::optional<bool> lastMcuBusy;
    // Terminal ids holding each device's live view and download (0: nobody).
    static inline QHash<QString, qint64> liveOwnerByUid;
    static inline QHash<QString, qint64> dlOwnerByUid;
    // Show the CSQ number next to the signal icon; off until the device list
    // says otherwise.
    static inline bool showSignalValue = false;
    // The device holding the application's single download slot.
    static inline std::optional<QString> downloadingUid;

    static void notifyMcuOnline(const QString &uid, bool online);
    // Looked up under the trimmed, upper-case device number.
    static std::optional<bool> mcuOnline(const QString &uid);
    // How many times the device came back online.
    static qint64 mcuAliveGen(const QString &uid);
    static constexpr qint64 kLongOfflineMs = 180'000;
    static bool mcuLongOffline();
    static EpochNotifier &mcuOnlineEpoch();

    static void noteMcuBusy(const QString &uid, bool busy);
    static void noteResourceOwners(const QString &uid, std::optional<qint64> liveOwner,
                                   std::optional<qint64> downloadOwner);
    // "live" or "download" when another terminal holds it, else none.
    static std::optional<QString> otherTerminalBusy(const QString &uid);

    static constexpr qint64 kSignalFreshMs = 600'000;
    static constexpr qint64 kLinkPoorFreshMs = 600'000;
    static void noteSignal(const QString &uid, qint64 csq);
    static std::optional<qint64> lastCsq(const QString &uid);
    static bool isWeakSignal(const QString &uid);
    static QString weakSignalMessage();
    static void setShowSignalValue(bool show);
    static void noteLinkPoor(const QString &uid, bool poor);
    static bool linkPoor(const QString &uid);
    static void noteRebootHint(const QString &uid, bool hint);
    static bool rebootHint(const QString &uid);
    // Bumped on signal, poor-link, restart-hint and show-signal changes.
    static EpochNotifier &signalTick();

    static void noteWifiCfg(const QString &uid, const AppWifiCfg &cfg);
    // The device's channel, made on first request and kept.
    static WifiCfgChannel &wifiCfgStream(const QString &uid);
    static void noteWifiStatus(const QString &uid, const std::optional<AppWifiStatus> &status);
    static std::optional<AppWifiStatus> lastWifiStatus(const QString &uid);
    // The device reported, even that it has no Wi-Fi part.
    static bool wifiStatusKnown(const QString &uid);
    static void noteBackupStatus(const QString &uid, const std::optional<AppBackupStatus> &status);
    static std::optional<AppBackupStatus> lastBackupStatus(const QString &uid);

    static constexpr qint64 kUploadLogEveryMs = 3'000;
    static void noteUploadProgress(const QString &job, qint64 sent, qint64 total, qint64 rate, qint64 progress);
    static UploadProgressChannel &uploadProgressStream();

    // ---- file-list requests and caches ------------------------------------
    //
    // Page numbers: -2 outline of everything, -3/-4/-5 outline of category
    // 1/2/4, below -15 an hour of an outline, anything else a plain page.
    // Outline keys are "<uid>/<tf|usb>/<attr or 0>" with the uid as passed.

    static constexpr int kOutlineAttrMapCap = 32;
    static constexpr int kOutlineTries = 20;
    static constexpr qint64 kOutlineRetryMs = 300;
    static constexpr int kFetchLooks = 32;
    static constexpr qint64 kFetchLookEveryMs = 250;
    static constexpr qint64 kHotspotFetchTimeoutMs = 12'000;

    static FilelistRequestKind _kindOf(qint64 page);
    // The category an outline page asks for: 1, 2, 4 or none.
    static std::optional<int> _outlineAttrOfPage(qint64 page);
    static QString _outlineKey(const QString &uid, DeviceStorageSource source, std::optional<int> attr);
    // This terminal's id in four lower-case hex digits and "-".
    static QString _filelistReqPrefix();
    // The prefix, the wall time in base 36, "_" and the medium word; never
    // the same as the previous id made in this process.
    static QString _newFilelistReqId(DeviceStorageSource source);

    // Sends the request over the hotspot, else the MQTT command, else inside a
    // presence frame; true when it went out. Never throws.
    static QCoro::Task<bool> requestFilelistPage(QString uid, DeviceStorageSource source, qint64 page, bool forceNew,
                                                 bool quiet = false);
    // Fetches the page over the hotspot and stores it; false (the link noted
    // as failed where it is its fault) when the request has to go another way.
    static QCoro::Task<bool> _localFilelistFetch(QString uid, DeviceStorageSource source, qint64 page, QString reqId);
    // Up to 20 tries 300 ms apart; outlineRequestSent turns true either way.
    static QCoro::Task<> requestFilelistOutline(QString uid, DeviceStorageSource source, std::optional<int> attr);
    // Requests the page and waits about 8 s for it; the empty result after that.
    static QCoro::Task<MediaFilelistResult> fetchMediaFilelist(QString uid, bool forceRefresh, qint64 page,
                                                               DeviceStorageSource source);

    static FilelistRequestManager &managerFor(const QString &uid);
    // None or empty counts as own.
    static bool isOwnFilelistReq(const std::optional<QString> &reqId);
    static std::optional<int> outlineAttrForReq(const std::optional<QString> &reqId);
    // At most 32 are kept, the oldest dropped first.
    static void noteOutlineRequest(const QString &reqId, std::optional<int> attr);
    // Sends the device's open request again under a new id.
    static void notifyMqttReconnected(const QString &uid);
    static void endFilelistRequest(const QString &uid, const QString &reason);
    static std::optional<QString> openFilelistReqId(const QString &uid);
    static std::optional<qint64> openFilelistPage(const QString &uid);

    static void noteFilelistPage(const QString &uid, DeviceStorageSource source, const QList<OrderedJson> &rawItems,
                                 qint64 total, qint64 page, bool eof);
    static void noteFilelistOutline(const QString &uid, DeviceStorageSource source,
                                    const QList<TeslaOutlineRow> &rows, qint64 total, std::optional<int> attr);
    static void noteFilelistItems(const QString &uid, DeviceStorageSource source,
                                  const QList<MediaFilelistItem> &items, std::optional<int> attr);
    // Fills only what nothing has filled yet: live data wins over disk.
    static void seedFilelistCaches(const QString &uid, DeviceStorageSource source, std::optional<int> attr,
                                   const QList<MediaFilelistItem> &items,
                                   const std::optional<QList<TeslaOutlineRow>> &rows);
    static std::optional<MediaFilelistResult> lastFilelistPage(const QString &uid);
    static std::optional<QList<MediaFilelistItem>> cachedFilelistItems(const QString &uid, DeviceStorageSource source,
                                                                       std::optional<int> attr);
    static std::optional<QList<TeslaOutlineRow>> cachedFilelistOutline(const QString &uid, DeviceStorageSource source,
                                                                       std::optional<int> attr);
    static bool outlineSeen(const QString &uid, DeviceStorageSource source, std::optional<int> attr);
    static bool outlineRequestSent(const QString &uid);
    // Drops the device's caches in memory and on disk; its open request stays.
    static void forgetFilelistCaches(const QString &uid);

    static inline HookSlot<const QString & /*uid*/, const MediaFilelistResult &> onFilelistPage;
    static inline HookSlot<const QString & /*uid*/, DeviceStorageSource, const QList<TeslaOutlineRow> & /*rows*/,
                           qint64 /*total*/, std::optional<int> /*attr*/>
        onFilelistOutline;

    static void resetForTests();
    static void _resetPresenceForTests();
    static void _resetStateCachesForTests();
    static void _resetLiveStateForTests();
    static void _resetHealthStateForTests();
    static void _resetFilelistForTests();
    static void _resetMonitorJobsForTests();
    static void _resetMediaJobsForTests();
    static void _resetDownloadsForTests();
};

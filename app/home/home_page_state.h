#pragma once

// The home screen's state without its widgets: the device cards, one MQTT
// session per card with the bookkeeping around it, the screen's timers and
// its start-up and teardown. The screens are thin views over this object:
// they read its fields, call its operations and rebuild on `changed`.
//
// Field names. The bookkeeping of the device sessions is described in more
// than one place under different names; this object keeps one field for each
// and these are the other names it goes by:
//
//   field here              also called
//   _mcuSessionIds          _knownMcuSession
//   _mcuSeqs                _knownMcuSeq
//   _lastStatusAt           _lastMainLinkAt
//   _connectRetryTimers     _reconnectTimers
//   _deviceBusy             _mcuBusy
//   _localPairRequested     _localPairAsked
//   _offlineProbeSeq        _offlineProbeCounter
//   _weakSignalShownAt      _weakNoticeShownAt
//   _weakSignalSnack        _weakNotice
//   _weakSignalCardId       _weakNoticeCardId
//
// Times in the maps are wall-clock milliseconds of AppClock.

#include "core/app_auth_api.h"
#include "core/app_settings_store.h"
#include "core/app_user_session.h"
#include "core/device_item.h"
#include "home/home_collaborators.h"
#include "home/log_feedback_context.h"
#include "messaging/device_cloud_event.h"
#include "messaging/device_status.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class AppMqttSession;
class ClockTimer;

// What the sign-in gate hands the home screen.
struct HomePage {
    AppUserSession session;
    // The gate's sign-out; completes when the user is signed out.
    std::function<QCoro::Task<>()> onLogout{};
};

// The application's lifecycle states as the platform reports them.
enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

// A transient notice the view shows; without a duration the platform's
// default applies.
struct HomeNotice {
    QString text{};
    std::optional<qint64> durationMs{};
};

// One entry of the device message list; only the list's length is ever read.
struct DeviceMessageItem {
    QString cardId{};
    qint64 at = 0;
};

// What the cloud's last bound-device list says per device, for the cards.
// Shared by every home screen of the process; each list refresh replaces the
// content of each map.
class HomeServerMaps final {
public:
    HomeServerMaps() = delete;
    // "sim_block_message" of the devices whose entry has "sim_blocked" true
    // and a message.
    static inline QHash<QString, QString> _simBlockMsgByUid;
    static inline QHash<QString, bool> _serverOnlineByUid;
    static inline QHash<QString, QList<DeviceNotice>> _serverNoticesByUid;
    static void resetForTests();
};

class HomePageState : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kPresenceTickMs = 1'000;
    static constexpr qint64 kStatusRefreshMs = 60'000;
    static constexpr qint64 kFirstStatusRefreshMs = 2'000;
    static constexpr qint64 kUpdateCheckDelayMs = 3'000;
    static constexpr qint64 kWatchdogMs = 5'000;
    static constexpr qint64 kRetryConnectMs = 500;
    static constexpr qint64 kRefusedRetryMs = 60'000;
    static constexpr int kFailuresBeforeNotice = 3;
    static constexpr qint64 kSlowConnectNoticeMs = 5'000;
    static constexpr qint64 kHandshakeEveryMs = 1'000;
    static constexpr qint64 kDisconnectLimitMs = 2'000;
    static constexpr int kMaxMessages = 200;

    explicit HomePageState(HomePage page, HomeCollaborators collaborators = HomeCollaborators::standard(),
                           QObject *parent = nullptr);
    // Disposes first when that has not happened.
    ~HomePageState() override;

    const HomePage &page() const { return _page; }

    // ---- lifecycle --------------------------------------------------------
    // Listeners, hooks and presence handlers; the view calls onFirstFrame
    // once it has shown its first frame.
    void initState();
    // Runs the start-up as one task, without waiting for it.
    void onFirstFrame();
    void didChangeAppLifecycleState(AppLifecycleState state);
    // Timers, listeners and hooks released; sessions disconnected with their
    // presence, each living until its disconnect has finished.
    void dispose();

    // Between initState and dispose.
    bool mounted() const { return _mounted; }
    // The first-frame start-up has finished (its status-refresh timer runs).
    bool startedUp() const { return _statusRefreshTimer != nullptr; }

    // ---- readers ----------------------------------------------------------
    QString _username() const;
    QString _displayName() const;
    LogFeedbackContext _feedbackContextProvider() const;
    std::optional<DeviceItem> card(const QString &cardId) const;
    // The card of `_currentDeviceId`, else none.
    std::optional<DeviceItem> _currentDevice() const;
    AppMqttSession *session(const QString &cardId) const { return _sessions.value(cardId); }
    bool hasRetryTimer(const QString &cardId) const { return _connectRetryTimers.count(cardId) != 0; }
    bool isRunning(const ClockTimer *timer) const;
    const ClockTimer *presenceTimer() const { return _presenceTimer.get(); }
    const ClockTimer *statusRefreshTimer() const { return _statusRefreshTimer.get(); }
    const ClockTimer *mqttWatchdogTimer() const { return _mqttWatchdogTimer.get(); }

    // ---- cards ------------------------------------------------------------
    // A new card for a bound device, "正在连接云端..." until its session
    // says more; its card id.
    QString _addBoundDevice(const QString &uid, const QString &name = {});
    // The current card is one of the cards, or none when there are none.
    void _ensureCurrentDeviceValid();

    // ---- device connection and online state ---------------------------------
    QCoro::Task<> _connectDevice(QString cardId, QString uid);
    void _startStatusHandshake(const QString &cardId);
    void _cancelOfflineProbe(const QString &cardId);
    void _applyMcuOnline(const QString &cardId, const QJsonValue &status);
    void _recordMcuFreshness(const QString &cardId, std::optional<qint64> sessionId, std::optional<qint64> seq);
    static QString _onlineStatusMessage(std::optional<AppBridgeMode> bridgeMode = std::nullopt,
                                        std::optional<AppBridgeMode> bridgePrefer = std::nullopt);
    static QString _bridgeModeLabel(AppBridgeMode mode);
    static QString _bridgeModeWord(AppBridgeMode mode);
    void _dismissWeakSignalNotice(const QString &cardId);
    QCoro::Task<> _teardownDevice(QString cardId, QString uid);
    QCoro::Task<> _disconnectAllSessions();
    QCoro::Task<> _refreshDeviceOnlineStatus();

    // ---- device events (home_device_events.cpp) -----------------------------

    // ---- offline marking, offline probe and watchdogs (home_watchdogs.cpp) --

    // ---- cloud status snapshots on the cards (home_cloud_snapshots.cpp) ------

    // ---- shell ------------------------------------------------------------
    int _section = 1;  // 0 Video, 1 Devices, 2 Services, 3 Me
    int _tabIndex = 0;
    QString _tabId = QStringLiteral("live");
    QStringList _tabIds{QStringLiteral("live")};
    std::optional<bool> _loggedLandscape;
    std::optional<int> _loggedLayoutKey;
    AppLanguage _language = AppLanguage::zhHans;
    std::optional<QString> _displayNameOverride;
    std::optional<QString> _usernameOverride;
    int _lastUnreadCount = 0;

    // ---- device list ------------------------------------------------------
    QList<DeviceItem> _devices;
    std::optional<QString> _currentDeviceId;
    std::optional<QString> _lastDeviceUid;
    int _cardSeq = 0;
    QStringList _deviceOrder;
    QHash<QString, QString> _customDeviceNames;  // device number -> name
    QStringList _uidHistory;                     // newest first
    QHash<QString, AppDeviceBuildSnapshot> _buildSnapshots;  // device number ->
    bool _loadingBoundDevices = true;
    QHash<QString, qint64> _missingSince;  // device number -> time

    // ---- per-device sessions and presence (keyed by card id unless noted) ---
    bool _loginExpired = false;
    bool _connectGraceShown = true;
    QHash<QString, qint64> _connectNotBefore;
    QHash<QString, int> _connectFailures;
    QSet<QString> _watchdogReconnecting;
    qint64 _handshakeSeq = 0;
    QHash<QString, qint64> _handshakeIds;
    QHash<QString, qint64> _handshakeSentAt;  // device number -> time
    qint64 _offlineProbeSeq = 0;
    QHash<QString, qint64> _offlineProbeIds;
    QHash<QString, qint64> _mcuSessionIds;
    QHash<QString, qint64> _mcuSeqs;
    QHash<QString, qint64> _lastStatusAt;
    QHash<QString, bool> _deviceBusy;
    QHash<QString, qint64> _presenceRebuiltAt;  // device number -> time
    QSet<QString> _localPairRequested;          // device numbers
    std::optional<quint64> _weakSignalSnack;    // handle of the notice on screen
    std::optional<QString> _weakSignalCardId;
    QHash<QString, qint64> _weakSignalShownAt;
    QList<DeviceMessageItem> _messages;  // newest first, at most 200

    // ---- fields of the device events (home_device_events.cpp) ---------------

    // ---- fields of the watchdogs and the offline probe (home_watchdogs.cpp) -

    // ---- fields of the cloud status snapshots (home_cloud_snapshots.cpp) -----

signals:
    // The screen is to be rebuilt from the fields.
    void changed();
    void noticeRequested(const HomeNotice &notice);
    // The notice with this handle is to be closed.
    void noticeDismissed(quint64 handle);
    // The navigator is to return to its first screen.
    void popToFirstRequested();

private:
    static QCoro::Task<> _startUp(QPointer<HomePageState> self);
    static QCoro::Task<> _connectDeviceTask(QPointer<HomePageState> self, QString cardId, QString uid);
    static QCoro::Task<> _statusHandshakeLoop(QPointer<HomePageState> self, QString cardId, QString uid,
                                              qint64 handshakeId);
    static QCoro::Task<> _teardownDeviceTask(QPointer<HomePageState> self, QString cardId, QString uid);
    static QCoro::Task<> _refreshDeviceOnlineStatusTask(QPointer<HomePageState> self);

    // Start-up steps the device list fills in.
    QCoro::Task<> _loadCustomDeviceNames();
    void _uploadDeviceNames();
    QCoro::Task<> _loadUidHistory();
    static QCoro::Task<> _bootstrapBoundDevices(QPointer<HomePageState> self);

    void _startAppPresenceHeartbeat();
    void _presenceTick();
    void _reconnectDeadMainSessions();
    void _reprobeOfflineDevices(const QString &reason);
    void _sentryAckIfViewing();
    void _onAppLinkEpoch();
    void _handleCloudEvent(const QString &cardId, const AppDeviceCloudEvent &event);
    void _onMcuOffline(const QString &uid, qint64 elapsedMs);
    void _onMcuAlive(const QString &uid);
    void _onCssReady(const QString &uid);

    // Replaces the card with this id by `update(card)`; false when none has it.
    bool _updateCard(const QString &cardId, const std::function<DeviceItem(const DeviceItem &)> &update);
    void _cancelRetryTimer(const QString &cardId);
    void _armRetryTimer(const QString &cardId, const QString &uid);
    void _notice(const QString &text, std::optional<qint64> durationMs = std::nullopt);

    HomePage _page;
    HomeCollaborators _collab;
    bool _mounted = false;
    bool _disposed = false;
    bool _observingLifecycle = false;
    QMetaObject::Connection _appLinkListener;

    // The sessions are this object's own; they are not its children, so that
    // one being disconnected at teardown outlives the screen.
    QHash<QString, AppMqttSession *> _sessions;
    // Cards whose connect this object has started and not yet seen finish.
    QSet<QString> _connectsInFlight;

    std::unique_ptr<ClockTimer> _presenceTimer;
    std::unique_ptr<ClockTimer> _statusRefreshTimer;
    std::unique_ptr<ClockTimer> _mqttWatchdogTimer;
    std::unique_ptr<ClockTimer> _localNetRecoveryTimer;
    std::map<QString, std::unique_ptr<ClockTimer>> _connectRetryTimers;
};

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

#include "cloud/app_auth_api.h"
#include "cloud/app_user_session.h"
#include "cloud/feedback_api.h"
#include "cloud/sentry_state.h"
#include "core/app_lifecycle.h"
#include "home/app_update.h"
#include "home/home_collaborators.h"
#include "home/log_feedback_context.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/device_cloud_event.h"
#include "messaging/device_status.h"
#include "models/app_settings_store.h"
#include "models/device_item.h"
#include "models/device_member.h"
#include "models/device_storage_source.h"

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QSize>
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


// A transient notice the view shows; without a duration the platform's
// default applies.
struct HomeNotice {
    QString text{};
    std::optional<qint64> durationMs{};
    // Stays up for its time after the home screen has gone: it explains why
    // the user is back at sign-in.
    bool outlivesScreen = false;
};

// One entry of the device message list; only the list's length is ever read.
struct DeviceMessageItem {
    QString cardId{};
    qint64 at = 0;
};

// One tab of the Video section, made anew on every build.
struct ShellTab {
    QString id{};     // "live", "recent", "saved", "sentry", "cloud" or "backup"
    QString label{};  // in the screen's language
    bool cloud = false;
    std::optional<int> category{};                // 1 recent, 2 saved, 4 sentry
    std::optional<DeviceStorageSource> source{};  // recordings tabs only
};

// One entry of the bottom bar.
struct HomeNavItem {
    QString label{};
    QString icon{};        // resource path, outlined
    QString activeIcon{};  // resource path, filled
    bool dot = false;
    bool blink = false;
    QString dotColor{};    // "#RRGGBB"
};

// What the add-device dialog gives back.
struct DeviceDraft {
    QString name{};
    QString uid{};       // normalised
    QString password{};  // to bind with
};

// The dialogs the home screen's flows wait for. The view installs its own;
// tests install answers. An unset entry answers as if cancelled.
struct HomeDialogs {
    std::function<QCoro::Task<std::optional<DeviceDraft>>()> showAddDeviceDialog{};
    // The new device password the first binder sets (device number given).
    std::function<QCoro::Task<std::optional<QString>>(QString uid)> showNewDevicePasswordDialog{};
    // The trimmed new name, or none.
    std::function<QCoro::Task<std::optional<QString>>(QString name, QString title)> showNameDialog{};
    // True when the user confirmed removing the device (name, number).
    std::function<QCoro::Task<bool>(QString name, QString uid)> confirmRemove{};
    // The update check's dialogs and notices over the home screen.
    std::shared_ptr<AppUpdateContext> updateContext{};
};

// What the cloud's last bound-device list says per device, for the cards.
// Shared by every home screen of the process; each list refresh replaces the
// content of each map.
class HomeServerMaps final {
public:
    HomeServerMaps() = delete;
    // "sim_block_message" of the devices whose entry has "sim_blocked" true
    // and a message.
    static QHash<QString, QString> _simBlockMsgByUid;
    static QHash<QString, bool> _serverOnlineByUid;
    static QHash<QString, QList<DeviceNotice>> _serverNoticesByUid;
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
    // Sign-out asked for on a screen of the home screen: every session
    // disconnected first, then back to the first screen, then the gate's
    // sign-out. Nothing is signed out when the home screen went meanwhile.
    QCoro::Task<> _logoutFromSubpage();

    // Between initState and dispose.
    bool mounted() const { return _mounted; }
    // The screen still works for the account it was made for: it is open,
    // no sign-out of it has begun (from a sub-screen, or after the sign-in
    // was found expired), and no sign-out has ended that sign-in. Every
    // step of the start-up, and all it starts, asks this after each wait;
    // once it is false nothing more goes to the cloud or to a device on the
    // account's behalf but the offline messages of the sign-out itself.
    bool _servesAccount() const;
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
    // The event's MCU session id and seq, as the newest known when newer.
    void _noteMcuFreshness(const QString &cardId, const AppDeviceCloudEvent &event);
    // An offline report older than what the card's device last said.
    bool _isStaleMcuMessage(const QString &cardId, const AppDeviceCloudEvent &event) const;
    // Asks the device once per screen life for its hotspot pair code
    // (get_wifi) when none is held; a failed send is asked again next time.
    void _maybeRequestLocalPair(const QString &cardId, const QString &uid);
    // A new entry (only counted, it carries nothing a view reads).
    static DeviceMessageItem _buildMessage(qint64 at, const QString &cardId);
    // A new entry for the card at the head of `_messages`, keeping the newest
    // kMaxMessages.
    void _pushMessage(const QString &cardId);
    // The handler's work; it may raise, the handler catches and logs.
    void _applyCloudEvent(const QString &cardId, const AppDeviceCloudEvent &event);
    // Tests reach the private message handler through this.
    friend struct HomeDeviceEventsAccess;

    // ---- offline marking, offline probe and watchdogs (home_watchdogs.cpp) --
    // The card offline with `reason` as its line (the weak-signal text when
    // the reason is the device's silence and its signal is weak); its live
    // view, if running, stops; a bounded probe then looks for it.
    void _markDeviceOffline(const QString &cardId, const QString &reason);
    // Up to three rounds, 3 s apart, of presence ping and cloud status.
    void _startOfflineProbeLoop(const QString &cardId);
    void _cancelStatusHandshake(const QString &cardId);
    // One 3 s probe of the computer's network for the whole screen.
    void _startLocalNetRecoveryProbe(const QString &cardId);
    const ClockTimer *localNetRecoveryTimer() const { return _localNetRecoveryTimer.get(); }
    static constexpr qint64 kOfflineProbeEveryMs = 3'000;
    static constexpr int kOfflineProbeRounds = 3;
    static constexpr qint64 kOfflineProbeMaxDelayMs = 5'000;
    static constexpr qint64 kMainLinkFreshMs = 15'000;
    static constexpr qint64 kPresenceRebuildEveryMs = 30'000;
    static constexpr qint64 kLocalNetRecoveryMs = 3'000;
    static QCoro::Task<> _offlineProbeRounds(QPointer<HomePageState> self, QString cardId, QString uid,
                                             qint64 probeId);
    static QCoro::Task<> _watchdogReconnect(QPointer<HomePageState> self, QString cardId, QString uid,
                                            AppMqttSession *session);
    static QCoro::Task<> _mcuOfflineVerdict(QPointer<HomePageState> self, QString cardId, QString uid,
                                            QString seconds);
    static QCoro::Task<> _localNetRecoveryTick(QPointer<HomePageState> self, QString cardId);

    // ---- cloud status snapshots on the cards (home_cloud_snapshots.cpp) ------
    // The main link outranks the cloud's list for this long after a status
    // message, and live media for this long after it arrived.
    static constexpr qint64 kStatusOutranksListMs = 15'000;
    static constexpr qint64 kLiveMediaOutranksListMs = 8'000;
    static constexpr qint64 kWeakNoticeEveryMs = 60'000;
    static constexpr qint64 kWeakNoticeShowMs = 30'000;
    // What one bound-device list says, keyed by the upper-case device number.
    struct ServerSnapshotInputs {
        QHash<QString, bool> onlineByUid{};
        QHash<QString, QString> simBlockMsgByUid{};  // blocked with a message only
        QHash<QString, QString> wifiPolicyByUid{};
        QHash<QString, AppDeviceBuildSnapshot> snapshotByUid{};
        QHash<QString, QDateTime> serviceExpiresByUid{};
        QHash<QString, DeviceMember> memberByUid{};
    };
    static ServerSnapshotInputs _serverSnapshotInputs(const QList<AppDeviceBuildSnapshot> &list);
    // Writes the list's values into the cards in one rebuild; the ids of the
    // cards it found offline on a weak signal, in display order.
    QStringList _applyServerSnapshots(const ServerSnapshotInputs &inputs);
    // Keeps hotspot pair codes only for the listed devices; an empty list
    // keeps them all.
    void _noteLocalTokens(const QList<AppDeviceBuildSnapshot> &list);
    void _showWeakSignalNotice(const QString &cardId);
    // The view reports that the notice with this handle has closed.
    void _onWeakSignalNoticeClosed(quint64 handle);
    // The card's storage medium from the cloud; never raises.
    QCoro::Task<> _refreshDeviceStorageState(QString cardId, QString uid);
    static QCoro::Task<> _refreshDeviceStorageStateTask(QPointer<HomePageState> self, QString cardId, QString uid);
    // Started by a connect without waiting: the collaborators' stand-in when
    // one is set, else the routine above.
    void _startRefreshDeviceStorageState(const QString &cardId, const QString &uid);
    // The floating weak-signal notice (30 s, close button, signal icon);
    // shown only while a view listens to this signal.
    Q_SIGNAL void weakSignalNoticeRequested(quint64 handle, const HomeNotice &notice);

    // ---- device cards, names and order (home_device_list.cpp) ---------------
    // Device numbers: white space removed, upper case; valid when exactly 32
    // upper-case hexadecimal digits.
    static QString _normalizeDeviceNumber(const QString &text);
    static bool _isValidDeviceNumber(const QString &text);
    // "Veyra_" and the number's last six characters.
    static QString _deviceNameSuffix(const QString &number);
    static QString _defaultDeviceNameFromNumber(const QString &number);
    static QString _legacyDeviceNameSuffix6(const QString &number);
    static QString _legacyDeviceNameSuffix12(const QString &number);
    static bool _isLegacyAutoDeviceName(const QString &number, const QString &name);
    QString _resolvedDeviceName(const QString &number) const;
    static std::optional<DeviceMember> _seedMember(const QString &number, const std::optional<DeviceMember> &member);
    static std::optional<QString> _seedVehicle(const QString &number, const std::optional<QString> &text);
    // The card for a number of the bound-device list, inserted at its saved
    // place; none for an invalid number, a number that has a card, or a
    // full list.
    std::optional<DeviceItem> _addBoundCard(const QString &raw);
    // A new card (next card id) for a number, with the cloud's snapshot and
    // the cached member and vehicle; not yet in the list.
    DeviceItem _makeCard(const QString &number, const QString &name);
    int _devicePositionFor(const QString &number) const;
    static constexpr int kMaxCards = 16;
    static constexpr qint64 kMissingGraceMs = 50'000;
    QCoro::Task<> _syncBoundDeviceCards(QList<AppDeviceBuildSnapshot> snapshots);
    static QCoro::Task<> _syncBoundDeviceCardsTask(QPointer<HomePageState> self, QList<AppDeviceBuildSnapshot> snapshots);
    // The cards in turn, each connect finished before the next starts.
    static QCoro::Task<> _connectInTurn(QPointer<HomePageState> self, QList<QPair<QString, QString>> cards);
    bool _awaitingBoundDevices() const;
    void _rememberCurrentDevice();
    void _selectDevice(const QString &cardId);
    // Saved names, order and used numbers.
    static inline const QString kDeviceOrderKey = QStringLiteral("app.device.order");
    static inline const QString kCustomNamesKey = QStringLiteral("app.device.custom_names");
    static inline const QString kNamesUploadedKey = QStringLiteral("custom_device_names_uploaded_v1");
    static inline const QString kUidHistoryKey = QStringLiteral("app.device.uid_history");
    static constexpr int kMaxUidHistory = 20;
    static constexpr int kNameUploadRetries = 4;
    static constexpr qint64 kNameUploadRetryMs = 30'000;
    QCoro::Task<> _dropLegacyAutoDeviceNames();
    QCoro::Task<> _persistCustomDeviceName(QString number, QString name);
    // The names as JSON, keys in the order they were first stored.
    QString _customDeviceNamesJson() const;
    static QCoro::Task<> _uploadDeviceNamesTask(QPointer<HomePageState> self, int attempt);
    void _reorderDevices(int oldIndex, int newIndex);
    QCoro::Task<> _rememberUid(QString number);
    QCoro::Task<> _forgetUid(QString number);
    // Tests reach the private start-up steps of the list through this.
    friend struct HomeDeviceListAccess;


    // ---- home shell and its notices (home_shell.cpp) -------------------------
    // The Video tabs for the current card, in order.
    QList<ShellTab> _shellTabs() const;
    // Index of `id` in `ids`; else of "recent"; else 0.
    static int resolveShellTab(const QStringList &ids, const QString &id);
    // Steps of every build before the widgets: the tabs, the reselect of a
    // vanished tab, `_tabIds`; the layout log line when it changed.
    QList<ShellTab> _prepareShellBuild(bool landscape, QSize size);
    // The live tab is on screen.
    bool _onLive() const { return _section == 0 && _tabIndex == 0; }
    // The tab bar's tap, and its index changing by itself (swipe, keys).
    void _onTabTap(int index);
    void _onTabControllerChanged(int index, bool animating);
    void _selectShellTab(int index);
    void _onSectionTap(int index);
    // Which tab lists the state's new clips: "cloud" or "sentry".
    QString _sentryTabIdFor(const SentryState &state) const;
    bool _sentryCurrentHasNew() const;
    bool _sentryOtherDeviceHasNew() const;
    // Schedules the acknowledgement check after the change being applied.
    void _sentryAckIfViewing();
    void _onSentryStates();
    void _onSentryOpenRequest();
    void _onFeedbackUnread();
    VehicleModel _uiVehicle(const std::optional<DeviceItem> &card) const;
    // The bottom bar's items.
    QList<HomeNavItem> _navItems() const;
    // What recordings tabs show without a current device.
    QString _videoPlaceholderText() const;
    // A label of the shell in the screen's language.
    QString _shellText(const QString &en, const QString &zhHans,
                       const std::optional<QString> &zhHant = std::nullopt) const;
    // The newest unread reply is to be shown (the view's dialog).
    Q_SIGNAL void feedbackReplyRequested(const FeedbackTicket &ticket, const FeedbackReply &reply);
    // The Video tab whose label blinks for the current card's new Sentry
    // clips (app notifications on), after the build's tab list; else none.
    std::optional<QString> _sentryBlinkTabId() const;
    // The acknowledgement check itself (what _sentryAckIfViewing schedules).
    void _sentryAckCheck();
    // The listeners of the Sentry and feedback notifiers (initState, dispose).
    void _listenShellNotices();
    void _unlistenShellNotices();
    // Stops the live view being left.
    static void _stopLiveView();

    // ---- device cards: texts and commands (home_device_cards.cpp) ------------
    // What the card's state line says, as a value the views can compare
    // whatever the language.
    enum class CardState { connected, connecting, weakSignal, hotspot, offline };
    CardState _cardState(const DeviceItem &card) const;
    // The card's state line: "设备在线", "信号弱，正在重连", "热点直连",
    // "设备离线" or "正在连接设备…" (translated).
    QString _cardStateText(const DeviceItem &card) const;
    bool _isKnownOffline(const DeviceItem &card) const;
    QList<DeviceNotice> _noticesFor(const DeviceItem &card, bool online) const;
    // The Sentry line's text when the card shows one.
    std::optional<QString> _sentryCardLine(const DeviceItem &card) const;
    // The Sentry line's tap: asks the home screen to open the clips.
    void _openSentryFromCard(const DeviceItem &card);
    std::optional<QString> _storageAlertText(const DeviceItem &card) const;
    // Whether the storage alert is of a medium that cannot be read (red).
    static bool _storageAlertIsError(const DeviceItem &card);
    std::optional<QString> _backupSlowText(const DeviceItem &card) const;
    QString _storageLine(const DeviceItem &card) const;
    QString _deviceSpecificInfo(const DeviceItem &card) const;
    QList<int> _deviceDisplayOrder() const;
    QCoro::Task<> _pullRefresh();
    // Asks the view to open the device settings screen of the card.
    void _openDeviceSettings(const DeviceItem &card);
    Q_SIGNAL void deviceSettingsRequested(const QString &cardId);
    // A session that is down is reconnected first. The result is ok only when
    // the request left the app; a screen closed meanwhile sends nothing.
    QCoro::Task<AppMqttCommandResult> _sendBridgeModeCommand(QString cardId, AppBridgeMode mode);
    static QCoro::Task<AppMqttCommandResult> _sendBridgeModeCommandTask(QPointer<HomePageState> self, QString cardId,
                                                                        AppBridgeMode mode);
    // {"cmd":"set_backup","enable":...} when the card's session is up.
    QCoro::Task<AppMqttCommandResult> _sendBackupCommand(QString cardId, bool enable);
    // Tests put a session of their own behind a card through this.
    friend struct HomeDeviceCardsAccess;

    // ---- adding, renaming and removing devices (home_device_edits.cpp) -------
    static inline const QString kNeedNewDevicePassword = QString(QChar(0)) + QStringLiteral("need_new_device_password");
    void setDialogs(HomeDialogs dialogs) { _dialogs = std::move(dialogs); }
    const HomeDialogs &dialogs() const { return _dialogs; }
    QCoro::Task<> _addDevice();
    void _showLimitTip();
    QCoro::Task<> _renameDevice(QString cardId);
    // True when the device was unbound and its card removed.
    QCoro::Task<bool> _removeDevice(DeviceItem card);
    void _replaceDevice(const DeviceItem &card);
    // The installed dialogs, or none when the entry is unset. The name
    // dialog's title is a source text; the dialog translates it.
    QCoro::Task<std::optional<DeviceDraft>> _showAddDeviceDialog();
    QCoro::Task<std::optional<QString>> _showNameDialog(QString name, QString title);
    static QCoro::Task<> _addDeviceTask(QPointer<HomePageState> self);
    static QCoro::Task<> _renameDeviceTask(QPointer<HomePageState> self, QString cardId);
    static QCoro::Task<bool> _removeDeviceTask(QPointer<HomePageState> self, DeviceItem card);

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

    // ---- fields of the device cards, names and order (home_device_list.cpp) -
    QStringList _customDeviceNameOrder;  // keys of _customDeviceNames, first stored first

    // ---- fields of the device events (home_device_events.cpp) ---------------

    // ---- fields of the watchdogs and the offline probe (home_watchdogs.cpp) -

    // ---- fields of the cloud status snapshots (home_cloud_snapshots.cpp) -----
    quint64 _weakSignalNoticeSeq = 0;  // handles of weak-signal notices

    // ---- fields of the home shell and its notices (home_shell.cpp) ----------
    QMetaObject::Connection _feedbackUnreadListener;
    QMetaObject::Connection _sentryStatesListener;
    QMetaObject::Connection _sentryOpenListener;

    // ---- fields of the device cards (home_device_cards.cpp) ------------------

    // ---- fields of the device edits (home_device_edits.cpp) ------------------
    HomeDialogs _dialogs;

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
    // The connect outcomes that end more than the attempt: an expired login
    // signs out, a device unbound elsewhere loses its card. True when `r` was
    // one of them. First connects and watchdog reconnects answer them alike.
    static QCoro::Task<bool> _applyFinalConnectOutcome(QPointer<HomePageState> self, QString cardId, QString uid,
                                                       AppMqttStatus r);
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
    void _onAppLinkEpoch();
    void _handleCloudEvent(const QString &cardId, const AppDeviceCloudEvent &event);
    void _onMcuOffline(const QString &uid, qint64 elapsedMs);
    void _onMcuAlive(const QString &uid);
    void _onCssReady(const QString &uid);

    // Replaces the card with this id by `update(card)`; false when none has it.
    bool _updateCard(const QString &cardId, const std::function<DeviceItem(const DeviceItem &)> &update);
    void _cancelRetryTimer(const QString &cardId);
    void _armRetryTimer(const QString &cardId, const QString &uid);
    void _notice(const QString &text, std::optional<qint64> durationMs = std::nullopt, bool outlivesScreen = false);
    // `_servesAccount` without the screen being open: a screen not yet
    // mounted may already connect its cards.
    bool _accountInUse() const;
    // A sign-out has begun: the screen's timers stop and its per-card loops
    // end at their next look; the sessions stay for the sign-out to close.
    void _standDown();

    HomePage _page;
    HomeCollaborators _collab;
    bool _mounted = false;
    bool _disposed = false;
    bool _signingOut = false;
    // AppAuthApi::signOuts when the screen was made.
    quint64 _signOutsAtStart = 0;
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

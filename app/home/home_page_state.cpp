/*
 * Keeps device cards in step with one MQTT session per card, from start-up to teardown. initState
 * must run before onFirstFrame, whose task loads names and bound devices and then starts the
 * periodic timers. A connect opens or reuses the card's session; its result signs the user out,
 * removes the card, schedules another try, or starts a handshake loop that marks the card online
 * once the device answers. Coroutines hold the screen by weak pointer and check it after a wait.
 * Handshake loops are cancelled by removing or replacing their id in a map, and card changes reach
 * the view through the changed signal.
 */
#include "home/home_page_state.h"

#include "core/app_build.h"
#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "home/session_release.h"
#include "hub/device_cloud_calls.h"
#include "hub/device_health_state.h"
#include "hub/device_presence.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/app_presence_heartbeat.h"

#include <exception>

using namespace Qt::Literals::StringLiterals;

QHash<QString, QString> HomeServerMaps::_simBlockMsgByUid;
QHash<QString, bool> HomeServerMaps::_serverOnlineByUid;
QHash<QString, QList<DeviceNotice>> HomeServerMaps::_serverNoticesByUid;

namespace {

// The home screen whose handlers the presence heartbeat calls; a screen
// closing clears them only while they are still its own.
const void *g_presenceHandlersOwner = nullptr;

QString flagText(bool b) { return b ? u"true"_s : u"false"_s; }

// A JSON number is held as a double, so a fraction is cut towards zero: 7.9 gives 7. A number sent
// as text, such as "7", gives none, as does a missing key.
std::optional<qint64> intOf(const QJsonObject &o, const QString &key) {
    const QJsonValue v = o.value(key);
    if (!v.isDouble()) return std::nullopt;
    return qint64(v.toDouble());
}

// None means "not reported", which callers must keep apart from false: a missing tf_present leaves
// room for a guess, a false one does not.
std::optional<bool> boolOf(const QJsonObject &o, const QString &key) {
    const QJsonValue v = o.value(key);
    if (!v.isBool()) return std::nullopt;
    return v.toBool();
}

// Scalars are accepted in whatever type they arrive: 2 becomes "2" and true becomes "true". Null,
// arrays, objects and missing keys give none.
std::optional<QString> textOf(const QJsonObject &o, const QString &key) {
    const QJsonValue v = o.value(key);
    if (v.isString()) return v.toString();
    if (v.isDouble()) return QString::number(v.toDouble());
    if (v.isBool()) return flagText(v.toBool());
    return std::nullopt;
}

}  // namespace

// The maps are static and outlive any one screen, so without this the entries of one test would
// still be there in the next.
void HomeServerMaps::resetForTests() {
    _simBlockMsgByUid.clear();
    _serverOnlineByUid.clear();
    _serverNoticesByUid.clear();
}

// The sign-out count is read here, at construction, because _accountInUse later compares against
// it. Reading it later, in initState say, would miss a sign-out that fell in between.
HomePageState::HomePageState(HomePage page, HomeCollaborators collaborators, QObject *parent)
    : QObject(parent),
      _page(std::move(page)),
      _collab(std::move(collaborators)),
      _signOutsAtStart(AppAuthApi::signOuts()) {}

HomePageState::~HomePageState() { dispose(); }

// ---- lifecycle ------------------------------------------------------------

void HomePageState::initState() {
    // A second call would connect the listeners twice. _disposed is not reset, so a disposed
    // screen cannot be opened again; a new object is needed.
    if (_mounted || _disposed) return;
    _mounted = true;
    _observingLifecycle = true;
    _appLinkListener =
        QObject::connect(&DeviceStorageApi::appLinkEpoch(), &EpochNotifier::changed, this, [this] { _onAppLinkEpoch(); });
    // The hook and the heartbeat handlers below are stored outside this object, so they capture a
    // weak pointer. With a plain this, a call arriving after the screen is deleted would use freed
    // memory.
    QPointer<HomePageState> self(this);
    LogFeedbackContextHook::set(this, [self]() -> LogFeedbackContext {
        return self ? self->_feedbackContextProvider() : LogFeedbackContext{};
    });
    _listenShellNotices();
    _collab.feedbackRefresh();
    _collab.sentryCheckPendingOpen();
    _collab.sentryDismissShownFromLastRun();

    AppPresenceHeartbeat &hb = AppPresenceHeartbeat::instance();
    hb.onMcuOffline = [self](const QString &uid, qint64 elapsedMs) {
        if (self) self->_onMcuOffline(uid, elapsedMs);
    };
    hb.onMcuAlive = [self](const QString &uid) {
        if (self) self->_onMcuAlive(uid);
    };
    hb.onCssReady = [self](const QString &uid) {
        if (self) self->_onCssReady(uid);
    };
    // Taking ownership also takes it away from an earlier screen. If screen B opens before screen
    // A closes, A's dispose finds B here and leaves B's handlers in place.
    g_presenceHandlersOwner = this;
}

void HomePageState::onFirstFrame() {
    if (!_mounted) return;
    startDetached(_startUp(QPointer<HomePageState>(this)));
}

// Static and given a weak pointer because the coroutine can outlive the screen: a member coroutine
// resuming after deletion would run on a dangling this. That is why self is tested again after
// every co_await here, before a field is touched.
QCoro::Task<> HomePageState::_startUp(QPointer<HomePageState> self) {
    // A sign-out begun on the way (from a sub-screen, or because a connect
    // found the sign-in expired) has sent the user back to the sign-in
    // screen or is doing so; this screen only waits to be deleted and must
    // not command the signed-out account's devices or start its timers.
    const AppLanguage language = AppSettingsStore::loadLanguage();
    if (!self || !self->_servesAccount()) co_return;
    self->_language = language;
    emit self->changed();

    co_await self->_loadCustomDeviceNames();
    if (!self || !self->_servesAccount()) co_return;
    self->_uploadDeviceNames();
    co_await self->_loadUidHistory();
    if (!self || !self->_servesAccount()) co_return;
    co_await _bootstrapBoundDevices(self);
    if (!self || !self->_servesAccount()) co_return;

    // No device keeps streaming or uploading for an earlier run of the app.
    self->_collab.signalAllDevicesStopMedia(true, u"cold-start-cleanup"_s);
    // The single shots have no handle that _standDown could stop, so they ask _servesAccount
    // themselves when they fire.
    ClockTimer::singleShot(kUpdateCheckDelayMs, self.data(), [self] {
        if (self && self->_servesAccount()) self->_collab.updateAutoCheckOnce(self->_dialogs.updateContext);
    });
    self->_startAppPresenceHeartbeat();

    // Creating this timer is what makes startedUp() true, so it must stay behind the awaited steps
    // above. Made earlier, a resume during loading would already probe and refresh a half-filled
    // card list.
    self->_statusRefreshTimer = std::make_unique<ClockTimer>();
    self->_statusRefreshTimer->setInterval(kStatusRefreshMs);
    // The raw pointer is enough here: the timer belongs to the screen, and the screen is also the
    // connection's context object, so the slot cannot run once the screen has gone.
    QObject::connect(self->_statusRefreshTimer.get(), &ClockTimer::timeout, self.data(),
                     [s = self.data()] { startDetached(s->_refreshDeviceOnlineStatus()); });
    self->_statusRefreshTimer->start();
    // The repeating timer first fires after a full 60 s. This extra shot gives the cards a first
    // refresh 2 s after start-up.
    ClockTimer::singleShot(kFirstStatusRefreshMs, self.data(), [self] {
        if (self && self->_servesAccount()) startDetached(self->_refreshDeviceOnlineStatus());
    });

    self->_mqttWatchdogTimer = std::make_unique<ClockTimer>();
    self->_mqttWatchdogTimer->setInterval(kWatchdogMs);
    QObject::connect(self->_mqttWatchdogTimer.get(), &ClockTimer::timeout, self.data(),
                     [s = self.data()] { s->_reconnectDeadMainSessions(); });
    self->_mqttWatchdogTimer->start();
    appPrint(u"[HOME] start-up finished cards=%1"_s.arg(self->_devices.size()));
}

void HomePageState::didChangeAppLifecycleState(AppLifecycleState state) {
    // Other lifecycle changes are ignored; sessions and timers are not paused when the app leaves
    // the foreground.
    if (!_observingLifecycle || state != AppLifecycleState::resumed) return;
    // Before start-up has finished there is nothing to bring up to date, and
    // after a sign-out has begun nothing is to be brought up to date.
    if (!startedUp() || !_servesAccount()) return;
    _reprobeOfflineDevices(u"resume"_s);
    _collab.feedbackRefresh();
    startDetached(_refreshDeviceOnlineStatus());
    _collab.sentryCheckPendingOpen();
    _sentryAckIfViewing();
}

void HomePageState::dispose() {
    // Runs once even though the destructor calls it again. The flags are set before anything is
    // released, so a callback arriving during the teardown already sees a closed screen.
    if (_disposed) return;
    _disposed = true;
    _mounted = false;
    _observingLifecycle = false;
    _unlistenShellNotices();
    LogFeedbackContextHook::clearIfOwnedBy(this);
    QObject::disconnect(_appLinkListener);

    _statusRefreshTimer.reset();
    _presenceTimer.reset();
    _mqttWatchdogTimer.reset();
    if (g_presenceHandlersOwner == this) {
        AppPresenceHeartbeat &hb = AppPresenceHeartbeat::instance();
        hb.onMcuOffline = nullptr;
        hb.onMcuAlive = nullptr;
        hb.onCssReady = nullptr;
        g_presenceHandlersOwner = nullptr;
    }

    _connectRetryTimers.clear();
    // Running handshake and probe loops end at their next look at their id.
    _handshakeIds.clear();
    _offlineProbeIds.clear();
    _handshakeSentAt.clear();
    _localNetRecoveryTimer.reset();

    // Nothing waits for this group, since dispose is a plain function that may be running inside
    // the destructor. With deleteAfter set, the release itself deletes the session, so the map can
    // be cleared at once.
    auto group = std::make_shared<SessionRelease>();
    for (auto it = _sessions.cbegin(); it != _sessions.cend(); ++it) {
        AppMqttSession *s = it.value();
        bool ownsPresence = true;
        if (const std::optional<DeviceItem> c = card(it.key())) {
            // A newer home screen may already have registered its own session
            // for the device: that entry stays, and so does the device's
            // presence link, which is one per device and serves that session.
            AppMqttSession *registered = DeviceStorageApi::mqttSessionFor(c->uid);
            if (registered == s) DeviceStorageApi::unregisterMqttSession(c->uid);
            // Three cases: this session is registered, so it is unregistered and its presence goes
            // too; no session is registered, so presence still goes; another session is
            // registered, so both the entry and the presence stay.
            ownsPresence = registered == s || registered == nullptr;
        }
        SessionRelease::start(group, s, /*tearDownPresence=*/ownsPresence, /*deleteAfter=*/true);
    }
    _sessions.clear();
    _connectsInFlight.clear();
}

// False once any one of the endings has happened, and the screen has no way back from it. Example:
// a screen made at sign-out count 3 serves nobody once the count reads 4, even if its own flags
// are untouched.
bool HomePageState::_accountInUse() const {
    if (_disposed || _signingOut || _loginExpired) return false;
    // The gate makes a new screen for every sign-in: a sign-out since this
    // one was made ended its account's.
    return AppAuthApi::signOuts() == _signOutsAtStart;
}

bool HomePageState::_servesAccount() const { return _mounted && _accountInUse(); }

void HomePageState::_standDown() {
    // The timers are made at different moments, so some may still be null. They are stopped rather
    // than destroyed, so startedUp() stays true after a sign-out has begun; callers need
    // _servesAccount as well.
    for (ClockTimer *timer : {_statusRefreshTimer.get(), _presenceTimer.get(), _mqttWatchdogTimer.get(),
                              _localNetRecoveryTimer.get()})
        if (timer) timer->stop();
    // The entries stay in the map, so hasRetryTimer still answers true for a stopped timer until
    // it is cancelled or the screen is disposed.
    for (const auto &entry : _connectRetryTimers) entry.second->stop();
    // Running handshake and probe loops end at their next look at their id.
    _handshakeIds.clear();
    _offlineProbeIds.clear();
    _handshakeSentAt.clear();
    // A command still waiting for its device's answer (the start-up's media
    // stop, say) would ride along with the next presence frames and end in a
    // stop frame of its own.
    DeviceStorageApi::dropPresenceCmds();
}

// ---- readers --------------------------------------------------------------

QString HomePageState::_username() const { return _usernameOverride.value_or(_page.session.username()); }

// An override wins as soon as it is set, even if it holds an empty string; value_or falls back to
// the session only when there is none.
QString HomePageState::_displayName() const { return _displayNameOverride.value_or(_page.session.displayName()); }

// Called through the hook at a time this object does not choose, so it reads the fields afresh.
// The device part is left out when there is no card or the number normalises to nothing.
LogFeedbackContext HomePageState::_feedbackContextProvider() const {
    LogFeedbackContext ctx;
    if (const std::optional<DeviceItem> c = _currentDevice()) {
        const QString uid = normalizedDeviceUid(c->uid);
        if (!uid.isEmpty())
            ctx.device = LogFeedbackDevice{.uid = uid, .name = c->name, .firmware = c->mcuVersion.value_or(QString())};
    }
    ctx.username = _username();
    ctx.appVersion = AppEntry::appVersionLabel.value_or(QString());
    return ctx;
}

// Returns a copy, which stays valid across a wait while the list changes. Changing the copy does
// not change the card; that goes through _updateCard.
std::optional<DeviceItem> HomePageState::card(const QString &cardId) const {
    for (const DeviceItem &d : _devices)
        if (d.id == cardId) return d;
    return std::nullopt;
}

// A current id whose card has been removed does not end the search: it falls through to the
// remembered device, where the value in memory goes before the stored one, and then to the first
// card. None comes back only from an empty list.
std::optional<DeviceItem> HomePageState::_currentDevice() const {
    if (_currentDeviceId) {
        if (std::optional<DeviceItem> c = card(*_currentDeviceId)) return c;
    }
    // No current card yet: the remembered device, else the first card.
    const std::optional<QString> remembered = _lastDeviceUid ? _lastDeviceUid : AppSettingsStore::lastDeviceUid();
    if (remembered) {
        const QString number = normalizedDeviceUid(*remembered);
        for (const DeviceItem &d : _devices)
            if (d.uid == number) return d;
    }
    if (!_devices.isEmpty()) return _devices.first();
    return std::nullopt;
}

bool HomePageState::isRunning(const ClockTimer *timer) const { return timer && timer->isActive(); }

// ---- cards ----------------------------------------------------------------

bool HomePageState::_updateCard(const QString &cardId, const std::function<DeviceItem(const DeviceItem &)> &update) {
    // d refers into the list, so update must not add or remove cards. The return directly after
    // the signal matters too: a slot may change the list, and the loop must not go on over it.
    for (DeviceItem &d : _devices) {
        if (d.id != cardId) continue;
        d = update(d);
        emit changed();
        return true;
    }
    return false;
}

void HomePageState::_notice(const QString &text, std::optional<qint64> durationMs, bool outlivesScreen) {
    emit noticeRequested(HomeNotice{.text = text, .durationMs = durationMs, .outlivesScreen = outlivesScreen});
}

// ---- device connection ----------------------------------------------------

QCoro::Task<> HomePageState::_connectDevice(QString cardId, QString uid) {
    // Not a coroutine itself: it turns this into a weak pointer and hands over to the static task.
    // The strings are taken by value because references would not survive the first suspension.
    return _connectDeviceTask(QPointer<HomePageState>(this), std::move(cardId), std::move(uid));
}

QCoro::Task<> HomePageState::_connectDeviceTask(QPointer<HomePageState> self, QString cardId, QString uid) {
    if (!self || !self->_accountInUse() || !AppAuthApi::signedIn()) co_return;
    // Comes before the in-flight check, so asking again during a running connect still refreshes
    // the storage state.
    self->_startRefreshDeviceStorageState(cardId, uid);

    AppMqttSession *session = self->_sessions.value(cardId);
    // Both conditions are needed: a session that exists but is not connecting is one whose earlier
    // attempt has ended, and it is connected again below instead of being replaced.
    if (session && self->_connectsInFlight.contains(cardId)) {
        appPrint(u"[HOME] _connectDevice: connect already in flight device="_s + cardId);
        co_return;
    }
    if (!session) {
        // The sink and the status callback hold the screen weakly: a session
        // being disconnected at teardown may still deliver.
        session = createAppMqttSession(
            uid,
            [self, cardId, uid](const AppDeviceCloudEvent &event) {
                if (self) self->_handleCloudEvent(cardId, event);
                // Published whether or not the screen still exists, as the bus has its own
                // subscribers. The screen's handler comes first when there is one.
                AppDeviceEventBus::publish(uid, event);
            },
            [self, cardId] {
                if (self && self->_mounted) self->_lastStatusAt.insert(cardId, AppClock::nowMs());
            });
        self->_sessions.insert(cardId, session);
    }
    // Done on every attempt, also for a reused session, so the latest connect holds the device's
    // entry. Teardown compares against this entry before it unregisters anything.
    DeviceStorageApi::registerMqttSession(uid, session);
    self->_collab.p2pAttach(uid);

    // Must be set before the co_await; a second call that comes in during the wait would otherwise
    // start another connect on the same session.
    self->_connectsInFlight.insert(cardId);
    QPointer<AppMqttSession> guard(session);
    const AppMqttStatus r = co_await session->connect();
    if (!self) co_return;
    // While this waited, the card may have been torn down and given a new session with its own
    // connect running. Clearing the mark without comparing sessions would let a third connect
    // start beside that one.
    if (guard && self->_sessions.value(cardId) == guard.data()) self->_connectsInFlight.remove(cardId);

    appPrint(u"[DEBUG] App MQTT connect result: connected="_s + flagText(r.connected) + u", message="_s + r.message);
    // Let go meanwhile (the card removed, the screen closed, a sign-out
    // begun, or another card found the sign-in expired): what the connect
    // learnt is no longer anybody's business, and nothing follows from it.
    if (r.abandoned || self->_disposed || self->_signingOut || self->_loginExpired) co_return;
    if (r.connected) self->_collab.p2pStartNetInfoReports(uid);
    const QString unknown = u"unknown"_s;
    appPrint(u"[DEBUG] build info device="_s + uid + u" mcu="_s + r.mcuVersion.value_or(unknown) + u" mcu_time="_s +
             r.mcuBuildTime.value_or(unknown) + u" py="_s + r.pyVersion.value_or(unknown) + u" py_time="_s +
             r.pyBuildTime.value_or(unknown));

    // True means the outcome has been dealt with and the retry logic must not run. False still
    // needs the check below, as the call is awaited.
    if (co_await _applyFinalConnectOutcome(self, cardId, uid, r)) co_return;
    if (!self || !self->_servesAccount()) co_return;
    // A successful connect proves the link to the cloud, not that the device is there, so
    // isConnected stays false and the text says it is being confirmed. _applyMcuOnline sets it to
    // true after the handshake.
    self->_updateCard(cardId, [&r](const DeviceItem &d) {
        DeviceItemChanges ch{.isConnected = false,
                             .isRegistered = r.connected,
                             .cloudStatusMessage = r.connected ? ::tr(u"云已连接，正在确认设备…"_s)
                                                               : ::tr(u"正在连接…"_s)};
        if (r.connected) {
            ch.pyVersion = r.pyVersion;
            ch.pyBuildTime = r.pyBuildTime;
        }
        return d.copyWith(ch);
    });

    // Success wipes the history of failures: the pending retry, the earliest next attempt and the
    // count. A later outage therefore starts again at failure 1.
    if (r.connected) {
        self->_cancelRetryTimer(cardId);
        self->_connectNotBefore.remove(cardId);
        self->_connectFailures.remove(cardId);
        self->_startStatusHandshake(cardId);
        self->_startRefreshDeviceStorageState(cardId, uid);
        co_return;
    }

    const int failures = self->_connectFailures.value(cardId) + 1;
    self->_connectFailures.insert(cardId, failures);
    // Compared with == so that one run of failures shows one notice: failures 1 and 2 are silent,
    // 3 shows it, and 4 onwards are silent until a successful connect removes the count. Refused
    // connects count too.
    if (failures == kFailuresBeforeNotice)
        self->_notice(::tr(u"连接设备超时，正在持续重试…请检查手机/电脑网络"_s), kSlowConnectNoticeMs);
    // No retry timer is armed on this path, so the 500 ms cycle pauses. A refusal at clock time
    // 100 000 sets the earliest next attempt to 160 000.
    if (r.refused) {
        // The connection watchdog tries again once this time has passed.
        self->_connectNotBefore.insert(cardId, AppClock::nowMs() + kRefusedRetryMs);
        appPrint(u"[HOME] connect refused permanently device="_s + cardId + u" msg="_s + r.message +
                 u" -> retry in 60s"_s);
        co_return;
    }
    // Failure arms the timer, its timeout calls _connectDevice, and a new failure arms it again,
    // so attempts repeat at a fixed 500 ms after each failure.
    self->_armRetryTimer(cardId, uid);
}

QCoro::Task<bool> HomePageState::_applyFinalConnectOutcome(QPointer<HomePageState> self, QString cardId, QString uid,
                                                         AppMqttStatus r) {
    if (r.loginExpired) {
        // Every card's connect learns it at about the same moment: the user
        // is signed out once.
        if (self->_loginExpired) co_return true;
        // Set before the first wait, so that another card's connect returning during the
        // disconnect finds it and does not sign out a second time. It also makes _servesAccount
        // false, which stops the other loops.
        self->_loginExpired = true;
        self->_standDown();
        if (!self->_mounted) co_return true;
        appPrint(u"[HOME] login expired -> back to sign-in"_s);
        self->_notice(::tr(u"登录已失效，请重新登录"_s), std::nullopt, /*outlivesScreen=*/true);
        // The sessions are closed while the gate's sign-out has not yet run. The wait is limited
        // to kDisconnectLimitMs, so an unresponsive session cannot hold the user here.
        co_await self->_disconnectAllSessions();
        if (!self) co_return true;
        emit self->popToFirstRequested();
        if (self->_page.onLogout) {
            // Kept apart from the screen: signing out may close it.
            const std::function<QCoro::Task<>()> onLogout = self->_page.onLogout;
            co_await onLogout();
        }
        co_return true;
    }

    if (r.deviceUnbound) {
        appPrint(u"[HOME] device unbound on server uid="_s + uid + u" -> remove card "_s + cardId);
        self->_collab.notePairCode(uid, QString());
        self->_collab.forgetMemberForUid(uid);
        // The session, timers and loops go before the card does, so nothing is left running for a
        // card id that is no longer in the list.
        co_await _teardownDeviceTask(self, cardId, uid);
        if (!self || !self->_servesAccount()) co_return true;
        // Looked up after the wait and before the removal: the card may have been renamed or
        // removed meanwhile, and after removeIf its name would be lost. Without a card the notice
        // shows the device number.
        const std::optional<DeviceItem> gone = self->card(cardId);
        const QString name = gone ? gone->name : uid;
        self->_devices.removeIf([&cardId](const DeviceItem &d) { return d.id == cardId; });
        self->_ensureCurrentDeviceValid();
        emit self->changed();
        self->_notice(trf(u"「{0}」已在别处解绑，已从列表移除"_s, {verbatim(name)}));
        self->_collab.refreshBoundUidsFromServer();
        co_return true;
    }
    co_return false;
}

// Does nothing for a card without a timer, so callers need not check first.
void HomePageState::_cancelRetryTimer(const QString &cardId) {
    const auto it = _connectRetryTimers.find(cardId);
    if (it == _connectRetryTimers.end()) return;
    it->second->stop();
    // The timer may be the one whose signal is running.
    it->second.release()->deleteLater();
    _connectRetryTimers.erase(it);
}

// Cancelling first keeps it to one timer per card; arming again restarts the 500 ms.
void HomePageState::_armRetryTimer(const QString &cardId, const QString &uid) {
    _cancelRetryTimer(cardId);
    auto timer = std::make_unique<ClockTimer>();
    timer->setSingleShot(true);
    ClockTimer *raw = timer.get();
    QObject::connect(raw, &ClockTimer::timeout, this, [this, raw, cardId, uid] {
        const auto it = _connectRetryTimers.find(cardId);
        // The map entry is compared with the timer that fired, so a late timeout cannot cancel a
        // newer timer. The entry goes before the connect starts, leaving room for that connect to
        // arm the next retry. The captured values stay valid because the timer is deleted later,
        // not here.
        if (it != _connectRetryTimers.end() && it->second.get() == raw) _cancelRetryTimer(cardId);
        if (_servesAccount()) startDetached(_connectDevice(cardId, uid));
    });
    _connectRetryTimers[cardId] = std::move(timer);
    raw->start(kRetryConnectMs);
}

// ---- status handshake -------------------------------------------------------

void HomePageState::_startStatusHandshake(const QString &cardId) {
    // The offline probe and the handshake both look for the device, so starting one ends the
    // other.
    _cancelOfflineProbe(cardId);
    const std::optional<DeviceItem> c = card(cardId);
    if (!c) return;
    const QString uid = c->uid.trimmed();
    if (uid.isEmpty()) return;
    // A new id replaces the card's old one, which ends an older loop: if loop 4 is running and 5
    // is stored here, loop 4 sees 5 at its next check and returns. Ids start at 1, so the -1 used
    // for a missing entry matches no loop.
    const qint64 id = ++_handshakeSeq;
    _handshakeIds.insert(cardId, id);
    startDetached(_statusHandshakeLoop(QPointer<HomePageState>(this), cardId, uid, id));
}

QCoro::Task<> HomePageState::_statusHandshakeLoop(QPointer<HomePageState> self, QString cardId, QString uid,
                                                  qint64 handshakeId) {
    auto stillOurs = [&] {
        return self && self->_servesAccount() && self->_handshakeIds.value(cardId, -1) == handshakeId;
    };
    QJsonObject reply;
    // There is no limit on the rounds: a silent device is asked until it answers, the id changes
    // or the screen stops serving the account.
    for (;;) {
        if (!stillOurs()) co_return;
        appPrint(u"[HOME] status handshake send deviceId=%1 uid=%2 handshakeId=%3"_s.arg(cardId, uid).arg(handshakeId));
        self->_handshakeSentAt.insert(uid, AppClock::nowMs());
        // Emptied on every round, so a request that throws leaves no device_online and counts as
        // "not online" instead of ending the loop.
        reply = QJsonObject();
        try {
            reply = co_await DeviceStorageApi::getStatusHandshake(uid);
        } catch (const std::exception &e) {
            appPrint(u"[HOME] status handshake error deviceId="_s + cardId + u" err="_s + QString::fromUtf8(e.what()));
        }
        // Asked again because the wait may have been long: an answer arriving after a teardown or
        // a newer handshake must not mark the card online.
        if (!stillOurs()) co_return;
        if (reply.value(u"device_online"_s).toBool(false)) break;
        // The pause starts after the answer, so a request that takes 400 ms gives a round of about
        // 1.4 s and requests of one loop do not overlap.
        co_await AppClock::sleep(kHandshakeEveryMs);
    }
    appPrint(u"[HOME] status handshake confirmed online deviceId="_s + cardId);
    // Removed before the result is applied, so the map lists only handshakes that are still
    // looking for their device.
    self->_handshakeIds.remove(cardId);
    self->_applyMcuOnline(cardId, reply.value(u"status"_s));
}

void HomePageState::_cancelOfflineProbe(const QString &cardId) { _offlineProbeIds.remove(cardId); }

// ---- online state ---------------------------------------------------------

void HomePageState::_applyMcuOnline(const QString &cardId, const QJsonValue &status) {
    // These two steps come before the mounted check, so the probe and the weak-signal notice end
    // even when the card itself is not updated.
    _cancelOfflineProbe(cardId);
    _dismissWeakSignalNotice(cardId);
    if (!_mounted) return;
    const std::optional<DeviceItem> c = card(cardId);
    if (!c) return;
    DeviceStorageApi::notifyMcuOnline(c->uid, true);

    // A status that is missing or not an object becomes an empty one: the fields below are then
    // none, and the card goes online with the general text and no storage details.
    const QJsonObject o = status.isObject() ? status.toObject() : QJsonObject();
    const std::optional<AppBridgeMode> mode = parseAppBridgeMode(textOf(o, u"bridge_mode"_s));
    const std::optional<AppBridgeMode> prefer = parseAppBridgeMode(textOf(o, u"bridge_prefer"_s));
    const std::optional<bool> tf = boolOf(o, u"tf_present"_s);
    const std::optional<bool> usb = boolOf(o, u"usb_present"_s);
    _recordMcuFreshness(cardId, intOf(o, u"mcu_session_id"_s), intOf(o, u"seq"_s));

    _updateCard(cardId, [&](const DeviceItem &d) {
        DeviceItemChanges ch{.isConnected = true, .isRegistered = true};
        // The known flag is set together with the value, and only when the device reported it; an
        // absent field must not turn into "no card inserted".
        if (tf) {
            ch.tfCardPresent = *tf;
            ch.tfCardKnown = true;
        }
        if (usb) {
            ch.usbStoragePresent = *usb;
            ch.usbStorageKnown = true;
        }
        if (prefer) ch.bridgePrefer = _bridgeModeWord(*prefer);
        if (!mode) {
            ch.cloudStatusMessage = _onlineStatusMessage();
        } else {
            ch.bridgeMode = _bridgeModeWord(*mode);
            ch.bridgeModeKnown = true;
            // The medium in use must be present, so the mode fills in what the device did not
            // report; an explicit report wins. Example: usbDisk mode with tf_present false and no
            // usb_present gives TF known and absent, USB storage known and present. eMMC mode
            // counts as USB storage here.
            if (!tf && *mode == AppBridgeMode::tfCard) {
                ch.tfCardPresent = true;
                ch.tfCardKnown = true;
            }
            if (!usb && *mode != AppBridgeMode::tfCard) {
                ch.usbStoragePresent = true;
                ch.usbStorageKnown = true;
            }
            ch.cloudStatusMessage = _onlineStatusMessage(mode, prefer);
        }
        return d.copyWith(ch);
    });
}

void HomePageState::_recordMcuFreshness(const QString &cardId, std::optional<qint64> sessionId,
                                        std::optional<qint64> seq) {
    // A seq means nothing without the session it belongs to, so a report lacking the session id is
    // dropped whole.
    if (!sessionId) return;
    // Numbers are compared within one session only, and any different id starts a new one.
    // Example: with session 7 at seq 40, a report of session 8 and seq 2 forgets 40 and stores 2;
    // seq 1 of session 8 is then ignored. Keeping 40 would make the new session's reports look
    // old.
    if (!_mcuSessionIds.contains(cardId) || _mcuSessionIds.value(cardId) != *sessionId) {
        _mcuSessionIds.insert(cardId, *sessionId);
        _mcuSeqs.remove(cardId);
    }
    if (seq && (!_mcuSeqs.contains(cardId) || _mcuSeqs.value(cardId) < *seq)) _mcuSeqs.insert(cardId, *seq);
}

// The longer text appears only when the mode in use differs from the preferred one. With usbDisk
// in use and tfCard preferred, it names the U disk as current and says the TF card is preferred,
// not inserted, and was switched away from.
QString HomePageState::_onlineStatusMessage(std::optional<AppBridgeMode> bridgeMode,
                                            std::optional<AppBridgeMode> bridgePrefer) {
    if (!bridgeMode) return ::tr(u"MQTT 已连接，设备在线"_s);
    if (!bridgePrefer || *bridgePrefer == *bridgeMode)
        return trf(u"MQTT 已连接，当前存储设备: {0}"_s, {_bridgeModeLabel(*bridgeMode)});
    return trf(u"MQTT 已连接，当前存储设备: {0}（{1}优先，未插入，已自动切换）"_s,
               {_bridgeModeLabel(*bridgeMode), _bridgeModeLabel(*bridgePrefer)});
}

// For display, in the user's language; eMMC is the same in every language and is not translated.
QString HomePageState::_bridgeModeLabel(AppBridgeMode mode) {
    switch (mode) {
    case AppBridgeMode::emmc: return u"eMMC"_s;
    case AppBridgeMode::usbDisk: return ::tr(u"U盘"_s);
    case AppBridgeMode::tfCard: return ::tr(u"TF 卡"_s);
    }
    return QString();
}

// Fixed words for the card's bridgeMode and bridgePrefer fields. They must not be translated, or
// the stored value would change with the language.
QString HomePageState::_bridgeModeWord(AppBridgeMode mode) {
    switch (mode) {
    case AppBridgeMode::tfCard: return u"tf"_s;
    case AppBridgeMode::usbDisk: return u"usb"_s;
    case AppBridgeMode::emmc: return u"emmc"_s;
    }
    return QString();
}

void HomePageState::_dismissWeakSignalNotice(const QString &cardId) {
    // There is one notice for the whole screen, so a card coming online may close it only when it
    // is the card the notice is about.
    if (_weakSignalCardId != cardId) return;
    if (_weakSignalSnack) emit noticeDismissed(*_weakSignalSnack);
    _weakSignalSnack.reset();
    _weakSignalCardId.reset();
}

// ---- teardown of devices ----------------------------------------------------

QCoro::Task<> HomePageState::_teardownDevice(QString cardId, QString uid) {
    return _teardownDeviceTask(QPointer<HomePageState>(this), std::move(cardId), std::move(uid));
}

QCoro::Task<> HomePageState::_teardownDeviceTask(QPointer<HomePageState> self, QString cardId, QString uid) {
    if (!self) co_return;
    self->_cancelRetryTimer(cardId);
    self->_handshakeIds.remove(cardId);
    self->_offlineProbeIds.remove(cardId);
    self->_lastStatusAt.remove(cardId);
    self->_deviceBusy.remove(cardId);
    self->_connectsInFlight.remove(cardId);
    // Taking the session out of the map makes this task its sole owner: a dispose during the wait
    // below cannot release it a second time, and a connect for the same card makes a new session.
    AppMqttSession *s = self->_sessions.take(cardId);
    if (!s) co_return;
    // Another session may have registered for this device since; its entry must stay.
    if (DeviceStorageApi::mqttSessionFor(uid) == s) DeviceStorageApi::unregisterMqttSession(uid);
    auto group = std::make_shared<SessionRelease>();
    SessionRelease::start(group, s, /*tearDownPresence=*/true, /*deleteAfter=*/true);
    const bool done = co_await SessionRelease::waitAtMost(group, kDisconnectLimitMs);
    // A failed or slow disconnect is logged and the caller goes on. "timeout" is written only when
    // no error was collected; otherwise the errors are listed, even if the limit was reached too.
    if (!done || !group->errors.isEmpty()) {
        const QString error = group->errors.isEmpty() ? u"timeout"_s : group->errors.join(u"; "_s);
        appPrint(u"[HOME] _teardownDevice disconnect err="_s + error + u" (放行)"_s);
    }
}

QCoro::Task<> HomePageState::_logoutFromSubpage() {
    QPointer<HomePageState> self(this);
    // From here on the screen works for nobody: its start-up, its timers and
    // its loops end where they are, and only the sign-out's own offline
    // messages reach the account's devices.
    _signingOut = true;
    _standDown();
    co_await _disconnectAllSessions();
    if (!self) co_return;
    if (self->_mounted) emit self->popToFirstRequested();
    // The signal runs directly connected slots before it returns, and one of them may have deleted
    // the screen, so self is tested again before the page is read.
    if (!self || !self->_page.onLogout) co_return;
    // Kept apart from the screen: signing out may close it.
    const std::function<QCoro::Task<>()> onLogout = self->_page.onLogout;
    co_await onLogout();
}

QCoro::Task<> HomePageState::_disconnectAllSessions() {
    if (_sessions.isEmpty()) co_return;
    auto group = std::make_shared<SessionRelease>();
    // With deleteAfter false the sessions stay in _sessions and alive; dispose releases them later
    // and has them deleted.
    for (AppMqttSession *s : std::as_const(_sessions))
        SessionRelease::start(group, s, /*tearDownPresence=*/true, /*deleteAfter=*/false);
    const bool done = co_await SessionRelease::waitAtMost(group, kDisconnectLimitMs);
    // From here on only local values are used, because the screen may have gone during the wait.
    // Code that needs a member at this point would first have to check that the screen still
    // exists.
    if (!done || !group->errors.isEmpty()) {
        const QString error = group->errors.isEmpty() ? u"timeout"_s : group->errors.join(u"; "_s);
        appPrint(u"[HOME] _disconnectAllSessions timeout/error err="_s + error + u" (放行，避免卡住登出)"_s);
    }
}


// ---- periodic work ------------------------------------------------------------

void HomePageState::_onAppLinkEpoch() {
    // The signal brings no data of its own; the view reads the current values when it rebuilds.
    if (_mounted) emit changed();
}

// The home shell's logic: the Video tabs, the sections, and the Sentry and
// feedback notices of the home screen.
#include "home/home_page_state.h"

#include "cloud/sentry_alerts.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "hub/device_presence.h"

#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {

QString flagText(bool b) { return b ? u"true"_s : u"false"_s; }

const QString kLive = u"live"_s;
const QString kRecent = u"recent"_s;
const QString kSaved = u"saved"_s;
const QString kSentry = u"sentry"_s;
const QString kCloud = u"cloud"_s;
const QString kBackup = u"backup"_s;

const QString kOrange = u"#F07A3A"_s;
const QString kRed = u"#F23B30"_s;

// A missing state, a switched-off app notification and a count of zero all give false, so callers
// can pass the lookup result straight in. This drives the dots and the blinking tab; acknowledging
// in _sentryAckCheck() deliberately tests only the count.
bool hasNewForApp(const std::optional<SentryState> &state) {
    return state && state->notifyApp && state->newCount > 0;
}

// The medium a present other medium is known for.
bool mediumKnownPresent(const DeviceItem &card, DeviceStorageSource source) {
    // Both flags must hold: a medium whose presence has not been reported counts as absent, so no
    // Backup tab appears on a guess.
    if (source == DeviceStorageSource::tf) return card.tfCardKnown && card.tfCardPresent;
    return card.usbStorageKnown && card.usbStoragePresent;
}

}  // namespace

// ---- Video tabs -------------------------------------------------------------------

QString HomePageState::_shellText(const QString &en, const QString &zhHans, const std::optional<QString> &zhHant) const {
    return AppLanguageUi::tr(_language, en, zhHans, zhHant);
}

// The shell spells its few labels in each language itself, Traditional
// with the vocabulary its readers use (裝置, 影片), not a character-wise
// conversion.
QList<ShellTab> HomePageState::_shellTabs() const {
    const std::optional<DeviceItem> current = _currentDevice();
    // Without a card, or before the device has said which medium it
    // presents to the car, the TF card is the one every device has.
    DeviceStorageSource active = DeviceStorageSource::tf;
    // The mode is trimmed and compared in lower case, so " TF " selects the TF card. Any other
    // non-blank value selects USB, while a missing or blank one leaves the TF default in place.
    if (current && current->bridgeModeKnown && current->bridgeMode && !current->bridgeMode->trimmed().isEmpty())
        active = current->bridgeMode->trimmed().toLower() == u"tf"_s ? DeviceStorageSource::tf : DeviceStorageSource::usb;
    const DeviceStorageSource other = active == DeviceStorageSource::tf ? DeviceStorageSource::usb : DeviceStorageSource::tf;
    const bool cloud = current && current->member && current->member->cloudQuotaBytes > 0;
    const bool backup = current && mediumKnownPresent(*current, other);

    QList<ShellTab> tabs;
    // The first four tabs are always added in this order, so their indexes 0 to 3 are stable. The
    // tap handlers rely on Latest being index 0 when they decide to stop the live view.
    tabs << ShellTab{.id = kLive, .label = _shellText(u"Latest"_s, u"最新"_s, u"最新"_s)};
    tabs << ShellTab{.id = kRecent, .label = _shellText(u"Recent"_s, u"循环"_s, u"循環"_s), .category = 1, .source = active};
    tabs << ShellTab{.id = kSaved, .label = _shellText(u"Saved"_s, u"锁存"_s, u"鎖存"_s), .category = 2, .source = active};
    tabs << ShellTab{.id = kSentry, .label = _shellText(u"Sentry"_s, u"哨兵"_s, u"哨兵"_s), .category = 4, .source = active};
    // The optional tabs come last, and Backup's index depends on Cloud: it is 5 when both are
    // present but 4 without Cloud. That is why the selection is tracked by id as well as by index.
    if (cloud) tabs << ShellTab{.id = kCloud, .label = _shellText(u"Cloud"_s, u"云盘"_s, u"雲端空間"_s), .cloud = true};
    if (backup) tabs << ShellTab{.id = kBackup, .label = _shellText(u"Backup"_s, u"备份"_s, u"備份"_s), .source = other};
    return tabs;
}

// Finds the index of id, falling back to "recent", then to 0. With live, recent, saved and sentry
// listed, a vanished "cloud" gives 1; an empty list gives 0, so callers must not index it
// unchecked.
int HomePageState::resolveShellTab(const QStringList &ids, const QString &id) {
    qsizetype i = ids.indexOf(id);
    if (i < 0) i = ids.indexOf(kRecent);
    return i < 0 ? 0 : int(i);
}

// Reconciles the selection with the tabs the current device offers and returns those tabs. It
// writes _tabIndex, _tabId and _tabIds without emitting changed().
QList<ShellTab> HomePageState::_prepareShellBuild(bool landscape, QSize size) {
    const QList<ShellTab> tabs = _shellTabs();
    QStringList ids;
    for (const ShellTab &t : tabs) ids << t.id;

    // A tab that went away (plan ended, backup medium removed, another card)
    // gives way to "recent" without a word to the user.
    const int resolved = resolveShellTab(ids, _tabId);
    // Both tests are needed. If Cloud disappears while Backup is selected, the id still exists but
    // its index moves from 5 to 4. If a vanished id falls back to the index already held, only the
    // id test notices.
    if (resolved != _tabIndex || !ids.contains(_tabId)) {
        // value() yields an empty string for an index outside the list, where at() would assert.
        const QString newId = ids.value(resolved);
        appPrint(u"[TAB] reselect %1@%2 -> %3@%4 ids=%5"_s.arg(_tabId)
                     .arg(_tabIndex)
                     .arg(newId)
                     .arg(resolved)
                     .arg(ids.join(u',')));
        _tabIndex = resolved;
        _tabId = newId;
    }
    // Kept for use between builds: _selectShellTab() maps an index to an id through this list, and
    // _sentryTabIdFor() looks here for the Cloud tab.
    _tabIds = ids;

    // Packs section and tab into one number, so section 2 with tab 3 gives 203. With at most six
    // tabs, two different pairs cannot collide.
    const int layoutKey = _section * 100 + _tabIndex;
    // Repeated builds with the same orientation, section and tab log nothing. A change of size
    // alone is not logged either.
    if (_loggedLandscape != landscape || _loggedLayoutKey != layoutKey) {
        _loggedLandscape = landscape;
        _loggedLayoutKey = layoutKey;
        const bool onLive = _onLive();
        appPrint(u"[TAB] build landscape=%1 section=%2 tab=%3 onLive=%4 yieldToStorage=%5 tabs=%6 size=%7x%8"_s
                     .arg(flagText(landscape))
                     .arg(_section)
                     .arg(_tabIndex)
                     .arg(flagText(onLive))
                     .arg(flagText(!onLive))
                     .arg(tabs.size())
                     .arg(size.width())
                     .arg(size.height()));
    }
    return tabs;
}

// Names the tab that should blink, or nothing when there is no current device, its uid normalizes
// to empty, or it has no new clips to announce.
std::optional<QString> HomePageState::_sentryBlinkTabId() const {
    const std::optional<DeviceItem> current = _currentDevice();
    if (!current) return std::nullopt;
    const QString uid = normalizedDeviceUid(current->uid);
    if (uid.isEmpty()) return std::nullopt;
    const std::optional<SentryState> state = SentryAlerts::of(uid);
    if (!hasNewForApp(state)) return std::nullopt;
    return _sentryTabIdFor(*state);
}

QString HomePageState::_videoPlaceholderText() const {
    if (_awaitingBoundDevices()) return _shellText(u"Connecting to device..."_s, u"设备正在连接中…"_s, u"裝置正在連線中…"_s);
    return _shellText(u"No device bound"_s, u"还没有绑定设备"_s, u"還沒有綁定裝置"_s);
}

// Tries the card's own model, then the model stored for a uid, then Tesla, so the result is never
// unknown.
VehicleModel HomePageState::_uiVehicle(const std::optional<DeviceItem> &card) const {
    if (card) {
        const VehicleModel own = card->vehicle();
        if (own != VehicleModel::unknown) return own;
    }
    std::optional<QString> number;
    // A card with a blank uid ends the search for a number here. The last device's uid is used
    // only when there is no card at all, so one device does not take on another's stored vehicle.
    if (card) {
        if (!card->uid.trimmed().isEmpty()) number = card->uid;
    } else if (_lastDeviceUid && !_lastDeviceUid->trimmed().isEmpty()) {
        number = _lastDeviceUid;
    } else {
        // What the settings store loaded at start (or saved since).
        number = AppSettingsStore::lastDeviceUid();
    }
    if (number) {
        const VehicleModel cached = parseVehicleModel(AppSettingsStore::vehicleForUid(*number));
        if (cached != VehicleModel::unknown) return cached;
    }
    return VehicleModel::tesla;
}

// ---- switching tabs and sections ---------------------------------------------------

void HomePageState::_stopLiveView() { startDetached(DeviceStorageApi::stopActiveMonitor()); }

void HomePageState::_onTabTap(int index) {
    appPrint(u"[TAB] onTap %1 -> %2 (用户点击)"_s.arg(_tabIndex).arg(index));
    // Has to run before _selectShellTab(), which overwrites the index being left. Tapping Latest
    // while already on it does not stop the view.
    if (_tabIndex == 0 && index != 0) _stopLiveView();
    _selectShellTab(index);
    emit changed();
}

void HomePageState::_onTabControllerChanged(int index, bool animating) {
    // A tap reports the same change first; the equality makes this a no-op.
    if (animating || index == _tabIndex) return;
    appPrint(u"[TAB] controller 自行改变 %1 -> %2 (滑动/动画)"_s.arg(_tabIndex).arg(index));
    if (_tabIndex == 0 && index != 0) _stopLiveView();
    _selectShellTab(index);
    emit changed();
}

// Shared by taps and controller changes. It does not emit changed() itself; both callers do so
// afterwards.
void HomePageState::_selectShellTab(int index) {
    const QString old = _tabId;
    _tabIndex = index;
    // An index off the list keeps the id; the next build puts the index back
    // in step with it.
    if (index >= 0 && index < _tabIds.size()) _tabId = _tabIds.at(index);
    // Compares ids rather than indexes, so choosing the same tab again leaves a shown Sentry
    // notice alone. The callback is optional and is tested before each call.
    if (_tabId != old && _collab.sentryDismissShownNow) _collab.sentryDismissShownNow();
    _sentryAckIfViewing();
}

void HomePageState::_onSectionTap(int index) {
    if (index == _section) return;
    appPrint(u"[TAB] section %1 -> %2 (用户点击)"_s.arg(_section).arg(index));
    if (_onLive()) _stopLiveView();
    // This tests the section being left, so it must come before _section is assigned.
    if (_section == 0 && _collab.sentryDismissShownNow) _collab.sentryDismissShownNow();
    _section = index;
    emit changed();
    _sentryAckIfViewing();
}

// ---- bottom bar ---------------------------------------------------------------------

QList<HomeNavItem> HomePageState::_navItems() const {
    QList<HomeNavItem> items;
    // This dot covers the current device only; the Devices dot covers the others, so one device's
    // new clips never light both.
    items << HomeNavItem{.label = _shellText(u"Video"_s, u"视频"_s, u"影片"_s),
                         .icon = u"video"_s,
                         .activeIcon = u"video_filled"_s,
                         .dot = _sentryCurrentHasNew(),
                         .blink = true,
                         .dotColor = kOrange};
    items << HomeNavItem{.label = _shellText(u"Devices"_s, u"设备"_s, u"裝置"_s),
                         .icon = u"devices"_s,
                         .activeIcon = u"devices_filled"_s,
                         .dot = _sentryOtherDeviceHasNew(),
                         .blink = true,
                         .dotColor = kOrange};
    items << HomeNavItem{.label = _shellText(u"Services"_s, u"服务"_s, u"服務"_s),
                         .icon = u"shopping_bag"_s,
                         .activeIcon = u"shopping_bag_filled"_s,
                         .dot = false,
                         .blink = false,
                         .dotColor = kRed};
    items << HomeNavItem{.label = _shellText(u"Me"_s, u"我的"_s, u"我的"_s),
                         .icon = u"smile"_s,
                         .activeIcon = u"smile_filled"_s,
                         .dot = FeedbackApi::unread() > 0,
                         .blink = true,
                         .dotColor = kRed};
    return items;
}

// ---- Sentry notices -------------------------------------------------------------------

QString HomePageState::_sentryTabIdFor(const SentryState &state) const {
    // Cloud is chosen only if the state asks for it and the last build listed that tab. Before the
    // first build the list is empty and the answer is Sentry.
    return state.tab == kCloud && _tabIds.contains(kCloud) ? kCloud : kSentry;
}

bool HomePageState::_sentryCurrentHasNew() const {
    const std::optional<DeviceItem> current = _currentDevice();
    if (!current) return false;
    const QString uid = normalizedDeviceUid(current->uid);
    return !uid.isEmpty() && hasNewForApp(SentryAlerts::of(uid));
}

bool HomePageState::_sentryOtherDeviceHasNew() const {
    const std::optional<DeviceItem> current = _currentDevice();
    // Without a current device this stays empty. Since empty uids are skipped in the loop, every
    // device with a usable uid is then checked.
    const QString currentUid = current ? normalizedDeviceUid(current->uid) : QString();
    for (const DeviceItem &d : _devices) {
        const QString uid = normalizedDeviceUid(d.uid);
        if (uid.isEmpty() || uid == currentUid) continue;
        if (hasNewForApp(SentryAlerts::of(uid))) return true;
    }
    return false;
}

void HomePageState::_sentryAckIfViewing() {
    // Runs once the change of section or tab under way has been applied.
    QMetaObject::invokeMethod(this, [this] { _sentryAckCheck(); }, Qt::QueuedConnection);
}

// Runs from the event loop, so it reads section, tab, device and count afresh instead of trusting
// what held when it was queued. It acknowledges only if the tab that holds the new clips is
// selected.
void HomePageState::_sentryAckCheck() {
    if (!_mounted || _section != 0) return;
    // The source reads resumed until the platform reports otherwise, so "not
    // known yet" counts as resumed.
    if (AppLifecycle::source().state() != AppLifecycleState::resumed) return;
    const std::optional<DeviceItem> current = _currentDevice();
    if (!current) return;
    const QString uid = normalizedDeviceUid(current->uid);
    if (uid.isEmpty()) return;
    const std::optional<SentryState> state = SentryAlerts::of(uid);
    if (!state || state->newCount <= 0) return;
    // The app-notification switch only hides the hints; the clips on screen
    // are seen all the same.
    const QString tab = _sentryTabIdFor(*state);
    if (_tabId != tab) return;
    appPrint(u"[SENTRY] ack uid=%1 tab=%2 count=%3"_s.arg(uid, tab).arg(state->newCount));
    startDetached(SentryAlerts::ack(uid));
}

void HomePageState::_onSentryStates() {
    if (!_mounted) return;
    emit changed();
    // New clips can arrive while their tab is already open, with no tap to trigger the
    // acknowledgement.
    _sentryAckIfViewing();
}

void HomePageState::_onSentryOpenRequest() {
    const std::optional<SentryOpenTarget> request = SentryAlerts::openRequest();
    if (!request || !_mounted) return;
    const QString uid = normalizedDeviceUid(request->uid);
    const QString requestText = request->toString();

    std::optional<DeviceItem> target;
    for (const DeviceItem &d : std::as_const(_devices)) {
        if (normalizedDeviceUid(d.uid) == uid) {
            target = d;
            break;
        }
    }
    if (!target) {
        // Left pending: the next pending-open check sets it again.
        appPrint(u"[SENTRY] open "_s + requestText + u": 设备还没在列表里,等刷新"_s);
        return;
    }
    // The quota is read from the target device because _tabIds still describes the tabs built for
    // the device shown until now.
    const bool cloud = request->tab == kCloud && target->member && target->member->cloudQuotaBytes > 0;
    const QString tab = cloud ? kCloud : kSentry;
    appPrint(u"[SENTRY] open "_s + requestText + u" -> device="_s + target->id + u" tab="_s + tab);

    if (_onLive()) _stopLiveView();
    if (_collab.sentryDismissShownNow) _collab.sentryDismissShownNow();
    // The build moves the tab index to this tab.
    _currentDeviceId = target->id;
    _section = 0;
    // Only the id is set, so _tabIndex and _tabIds stay out of date until _prepareShellBuild()
    // runs.
    _tabId = tab;
    emit changed();
    _rememberCurrentDevice();
    // The highlight joins the normalized uid and the clip key with a bar: uid "A1" and key "k7"
    // give "A1|k7". A request without a key leaves the highlight as it was.
    if (!request->key.isEmpty()) SentryAlerts::setHighlight(uid + u'|' + request->key);
    // Consumed; the notifier's announcement of none ends at the first step.
    SentryAlerts::setOpenRequest(std::nullopt);
    // After the rebuild the tab is on screen, and its new clips are seen.
    QMetaObject::invokeMethod(this, [this] { _sentryAckIfViewing(); }, Qt::QueuedConnection);
}

// ---- feedback notice -----------------------------------------------------------------

void HomePageState::_onFeedbackUnread() {
    const int count = FeedbackApi::unread();
    // Stored before the mounted check, so a rise that happens while unmounted is not mistaken for
    // a new one later.
    const int previous = std::exchange(_lastUnreadCount, count);
    if (!_mounted) return;
    // The Me item's dot follows the count.
    emit changed();
    // Only a rise asks for the reply to be shown: going from 1 to 3 does, from 3 to 2 does not. An
    // open feedback page suppresses it too.
    if (count <= previous || feedbackPageOpen) return;
    if (const auto latest = FeedbackApi::latestUnread()) emit feedbackReplyRequested(latest->first, latest->second);
}

// ---- listeners --------------------------------------------------------------------------

void HomePageState::_listenShellNotices() {
    // The connection handles are kept for _unlistenShellNotices(). Calling this twice without that
    // in between would overwrite them and leave the earlier connections delivering as well.
    _feedbackUnreadListener = QObject::connect(&FeedbackApi::unreadNotifier(), &EpochNotifier::changed, this,
                                               [this] { _onFeedbackUnread(); });
    _sentryStatesListener = QObject::connect(&SentryAlerts::statesNotifier(), &EpochNotifier::changed, this,
                                             [this] { _onSentryStates(); });
    _sentryOpenListener = QObject::connect(&SentryAlerts::openRequestNotifier(), &EpochNotifier::changed, this,
                                           [this] { _onSentryOpenRequest(); });
}

// Disconnecting a handle that was never connected or is already disconnected does nothing, so this
// may be called repeatedly.
void HomePageState::_unlistenShellNotices() {
    QObject::disconnect(_feedbackUnreadListener);
    QObject::disconnect(_sentryStatesListener);
    QObject::disconnect(_sentryOpenListener);
}

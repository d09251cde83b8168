/*
 * Carries what the cloud says about the account's devices into the home page's cards. A refresh
 * fetches the list, reconciles the cards with it, replaces the server maps shared outside the
 * page, updates the cards and finally shows a weak-signal notice for cards it has just taken
 * offline. A separate task fills in which storage medium a device uses. Both tasks hold the page
 * through a QPointer and, after waiting, check again that it exists and still serves the account,
 * because a screen may close or a user sign out meanwhile.
 */
#include "home/home_page_state.h"

#include "cloud/app_auth_api.h"
#include "cloud/sentry_alerts.h"
#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "hub/device_cloud_calls.h"
#include "hub/device_health_state.h"
#include "hub/device_live_state.h"
#include "models/app_settings_store.h"
#include "models/device_storage_state.h"

#include <QMetaMethod>

using namespace Qt::Literals::StringLiterals;

namespace {

QString flagWord(bool b) { return b ? u"true"_s : u"false"_s; }

}  // namespace

// ---- the bound-device list --------------------------------------------------

QCoro::Task<> HomePageState::_refreshDeviceOnlineStatus() {
    // The task gets a guarded pointer by value, which lives in the coroutine's frame. It turns
    // null when the page is destroyed, whereas `this` would be left dangling across a suspension.
    return _refreshDeviceOnlineStatusTask(QPointer<HomePageState>(this));
}

QCoro::Task<> HomePageState::_refreshDeviceOnlineStatusTask(QPointer<HomePageState> self) {
    if (!self || !self->_servesAccount()) co_return;
    const std::optional<QList<AppDeviceBuildSnapshot>> list = co_await AppAuthApi::fetchDeviceBuildSnapshotsOrNull();
    // A failed fetch changes nothing at all, nor does one that comes after a
    // sign-out (it is the signed-out account's list).
    if (!self || !self->_servesAccount() || !list) co_return;
    {
        // Kept apart from the screen: the reconciliation may close it.
        const std::function<QCoro::Task<>(QList<AppDeviceBuildSnapshot>)> sync = self->_collab.syncBoundDeviceCards;
        // An empty list gets this far too; only the steps after the next check are skipped for it.
        // Reconciling first means the values below are applied to the cards as they stand after
        // it.
        if (sync) co_await sync(*list); else co_await self->_syncBoundDeviceCards(*list);
    }
    // An empty list may be a hiccup of the account store: the maps, the pair
    // codes and the card values keep what the last full list said.
    if (!self || !self->_servesAccount() || list->isEmpty()) co_return;

    self->_noteLocalTokens(*list);
    const ServerSnapshotInputs inputs = _serverSnapshotInputs(*list);

    // The notices, sentry states and build snapshots are keyed by the uid as the list spells it,
    // while the maps in `inputs` use the normalised form. A lookup has to use the form of the map
    // it reads.
    QHash<QString, QList<DeviceNotice>> notices;
    bool anySigNum = false;
    QMap<QString, SentryState> sentry;
    for (const AppDeviceBuildSnapshot &s : *list) {
        if (!s.notices.isEmpty()) notices.insert(s.uid, s.notices);
        // One switch for all devices: a single entry with sigNum set turns the signal value on.
        anySigNum = anySigNum || s.sigNum;
        if (s.sentry) sentry.insert(s.uid, *s.sentry);
        self->_buildSnapshots.insert(s.uid, s);
    }
    // Assigned whole, not merged, so a block message or notice that is no longer in the list
    // disappears from these maps.
    HomeServerMaps::_simBlockMsgByUid = inputs.simBlockMsgByUid;
    HomeServerMaps::_serverNoticesByUid = notices;
    DeviceStorageApi::setShowSignalValue(anySigNum);
    SentryAlerts::replaceAll(sentry);
    // Looked at after replaceAll, so the handler finds the sentry states of this list already in
    // place.
    if (SentryAlerts::openRequest()) {
        if (self->_collab.sentryOnOpenRequest) self->_collab.sentryOnOpenRequest(); else self->_onSentryOpenRequest();
    }
    // The handler above may run code that closes the page or ends the session, so the check is
    // repeated before the page is used again.
    if (!self || !self->_servesAccount()) co_return;
    HomeServerMaps::_serverOnlineByUid = inputs.onlineByUid;

    const QStringList weak = self->_applyServerSnapshots(inputs);
    for (const QString &cardId : weak) {
        // Showing a notice emits signals, and a receiver may destroy the page between two rounds.
        // `weak` is a local copy and stays valid.
        if (!self) co_return;
        self->_showWeakSignalNotice(cardId);
    }
}

// Regroups the list by normalised uid, the key _applyServerSnapshots looks cards up with. Optional
// values are inserted only when present, so a missing key later means "leave the card as it is".
// If two entries normalise to the same uid, the later value overwrites the earlier one.
HomePageState::ServerSnapshotInputs HomePageState::_serverSnapshotInputs(const QList<AppDeviceBuildSnapshot> &list) {
    ServerSnapshotInputs in;
    for (const AppDeviceBuildSnapshot &s : list) {
        const QString key = normalizedDeviceUid(s.uid);
        in.onlineByUid.insert(key, s.online);
        // A block without a message has nothing to show and is left out.
        if (s.simBlocked && !s.simBlockMessage.isEmpty()) in.simBlockMsgByUid.insert(key, s.simBlockMessage);
        in.wifiPolicyByUid.insert(key, s.wifiPolicy);
        in.snapshotByUid.insert(key, s);
        if (s.serviceExpiresAt) in.serviceExpiresByUid.insert(key, *s.serviceExpiresAt);
        if (s.member) in.memberByUid.insert(key, *s.member);
    }
    return in;
}

// Collects the differences of a card in one change set and copies the card once at the end. It can
// take a card offline but never marks one connected. The ids returned are those of cards taken
// offline with a weak signal, so that the caller can show notices after the loop over _devices has
// ended.
QStringList HomePageState::_applyServerSnapshots(const ServerSnapshotInputs &in) {
    QStringList weakCards;
    const qint64 now = AppClock::nowMs();
    bool touched = false;
    for (DeviceItem &card : _devices) {
        const QString key = normalizedDeviceUid(card.uid);
        DeviceItemChanges ch;
        bool changed = false;

        // Stands before the offline test, which overwrites this message if it takes the same card
        // offline in this pass.
        if (const auto it = in.simBlockMsgByUid.constFind(key);
            it != in.simBlockMsgByUid.cend() && card.cloudStatusMessage != *it) {
            ch.cloudStatusMessage = *it;
            changed = true;
        }
        if (const auto it = in.wifiPolicyByUid.constFind(key); it != in.wifiPolicyByUid.cend() && card.wifiPolicy != *it) {
            appPrint(u"[HOME] wifi_policy "_s + card.wifiPolicy + u" -> "_s + *it + u" deviceId="_s + card.id);
            ch.wifiPolicy = *it;
            changed = true;
        }
        // The two owner fields are written together even if only one differs, so they come from
        // the same snapshot.
        if (const auto it = in.snapshotByUid.constFind(key);
            it != in.snapshotByUid.cend() && (card.isOwner != it->isOwner || card.ownerMasked != it->ownerMasked)) {
            ch.isOwner = it->isOwner;
            ch.ownerMasked = it->ownerMasked;
            changed = true;
        }
        if (const auto it = in.serviceExpiresByUid.constFind(key);
            it != in.serviceExpiresByUid.cend() && (!card.cloudStorageExpiresAt || *card.cloudStorageExpiresAt != *it)) {
            ch.cloudStorageExpiresAt = *it;
            changed = true;
        }
        if (const auto it = in.memberByUid.constFind(key); it != in.memberByUid.cend()) {
            // Only the card's update depends on a difference; the plan is saved below in either
            // case.
            if (card.member != *it) {
                ch.member = *it;
                changed = true;
            }
            // The stored plan seeds the device's card at the next start.
            AppSettingsStore::saveMemberForUid(key, *it);
        }

        // Only an explicit offline of a card shown connected counts; the
        // device's own link, when recent, knows better than the cloud.
        const auto online = in.onlineByUid.constFind(key);
        const bool listedOffline = online != in.onlineByUid.cend() && !*online;
        if (listedOffline && card.isConnected) {
            const auto status = _lastStatusAt.constFind(card.id);
            // Either a recent status or recent live media is enough to keep the card connected. An
            // age exactly equal to the limit no longer counts as recent.
            const bool recentStatus = status != _lastStatusAt.cend() && now - *status < kStatusOutranksListMs;
            std::optional<qint64> media;
            // Media times may be stored under the card's own spelling of the uid or the normalised
            // one. The normalised key is tried only when the first has no entry.
            if (DeviceStorageApi::lastLiveMediaAt.contains(card.uid))
                media = DeviceStorageApi::lastLiveMediaAt.value(card.uid);
            else if (DeviceStorageApi::lastLiveMediaAt.contains(key))
                media = DeviceStorageApi::lastLiveMediaAt.value(key);
            const bool recentMedia = media && now - *media < kLiveMediaOutranksListMs;
            if (!recentStatus && !recentMedia) {
                const std::optional<qint64> csq = DeviceStorageApi::lastCsq(card.uid);
                const bool weak = DeviceStorageApi::isWeakSignal(card.uid);
                appPrint(u"[HOME] isConnected -> false by server snapshot deviceId="_s + card.id + u" weak_signal="_s +
                         flagWord(weak) + u" csq="_s + (csq ? QString::number(*csq) : u"null"_s));
                // The branch needs a connected card, so this happens once per loss: the next
                // refresh finds the card offline already and neither logs nor reports it again.
                ch.isConnected = false;
                ch.cloudStatusMessage = weak ? DeviceStorageApi::weakSignalMessage() : ::tr(u"设备已离线"_s);
                changed = true;
                if (weak) weakCards << card.id;
            }
        }

        if (changed) {
            card = card.copyWith(ch);
            touched = true;
        }
    }
    // Emitted once, after the loop. A receiver that altered _devices while it was being walked
    // would invalidate the reference `card`.
    if (touched) emit changed();
    return weakCards;
}

void HomePageState::_noteLocalTokens(const QList<AppDeviceBuildSnapshot> &list) {
    // An empty or failed list never removes pair codes.
    if (list.isEmpty()) return;
    QSet<QString> uids;
    for (const AppDeviceBuildSnapshot &s : list) uids.insert(normalizedDeviceUid(s.uid));
    if (_collab.prunePairCodes) _collab.prunePairCodes(uids);
}

// ---- the weak-signal notice -----------------------------------------------------

void HomePageState::_showWeakSignalNotice(const QString &cardId) {
    // These tests come before the time is noted, so a notice dropped because another card is
    // current does not use up this card's interval.
    if (!_mounted || _currentDeviceId != cardId) return;
    const std::optional<DeviceItem> c = card(cardId);
    if (!c) return;
    const qint64 now = AppClock::nowMs();
    // The interval runs per card, so a notice for one device does not hold back one for another.
    if (const auto it = _weakSignalShownAt.constFind(cardId);
        it != _weakSignalShownAt.cend() && now - *it < kWeakNoticeEveryMs)
        return;
    // Counted as shown even when no view can show it: the next chance comes
    // a minute later, as it would have.
    _weakSignalShownAt.insert(cardId, now);
    if (!isSignalConnected(QMetaMethod::fromSignal(&HomePageState::weakSignalNoticeRequested))) return;

    const QString device = ::tr(u"设备"_s);
    // With a single device the general word is enough. With several, a card named A turns the
    // first "设备" of the message into "「A」"; a message without that word stays unchanged.
    const QString name = _devices.size() <= 1 ? device : u"「"_s + c->name + u"」"_s;
    QString text = DeviceStorageApi::weakSignalMessage();
    if (const qsizetype at = text.indexOf(device); at >= 0) text.replace(at, device.size(), name);
    appPrint(u"[HOME] weak-signal notice deviceId="_s + cardId + u" text="_s + text);

    // The old notice goes first. Its receiver may answer at once through
    // _onWeakSignalNoticeClosed, which clears both fields, so the new card id and handle must be
    // set after this emit.
    if (_weakSignalSnack) emit noticeDismissed(*_weakSignalSnack);
    _weakSignalCardId = cardId;
    const quint64 handle = ++_weakSignalNoticeSeq;
    // Stored before the request is emitted, so that a view closing the notice immediately already
    // matches the current handle.
    _weakSignalSnack = handle;
    emit weakSignalNoticeRequested(handle, HomeNotice{.text = text, .durationMs = kWeakNoticeShowMs});
}

void HomePageState::_onWeakSignalNoticeClosed(quint64 handle) {
    // A notice that was replaced meanwhile says nothing about the current one.
    if (_weakSignalSnack != handle) return;
    _weakSignalSnack.reset();
    _weakSignalCardId.reset();
}

// ---- the storage state ----------------------------------------------------------

void HomePageState::_startRefreshDeviceStorageState(const QString &cardId, const QString &uid) {
    // A collaborator, when set, takes over the whole refresh. Otherwise the page's own task runs
    // detached, with nobody awaiting its result.
    if (_collab.refreshDeviceStorageState) {
        _collab.refreshDeviceStorageState(cardId, uid);
        return;
    }
    startDetached(_refreshDeviceStorageState(cardId, uid));
}

QCoro::Task<> HomePageState::_refreshDeviceStorageState(QString cardId, QString uid) {
    // Both strings are passed by value because the fetch can outlast the caller's own.
    return _refreshDeviceStorageStateTask(QPointer<HomePageState>(this), std::move(cardId), std::move(uid));
}

QCoro::Task<> HomePageState::_refreshDeviceStorageStateTask(QPointer<HomePageState> self, QString cardId,
                                                            QString uid) {
    std::optional<DeviceStorageState> state;
    try {
        state = co_await DeviceStorageApi::fetchStorageState(uid);
    } catch (...) {
        // The next connect asks again.
        co_return;
    }
    // The card may have been removed while the fetch was running, so it is looked up again.
    if (!self || !self->_servesAccount() || !state || !self->card(cardId)) co_return;
    // A device that never reported its storage to the cloud: the cloud's
    // defaults say nothing about it.
    if (!state->lastSyncAt) co_return;
    const bool tf = state->actualSource == DeviceStorageSource::tf;
    self->_updateCard(cardId, [&](const DeviceItem &d) {
        // The mode is always written, and any source other than tf becomes "usb". Presence is
        // written only when the cloud has a value, so an unreported medium keeps its earlier state
        // and is not shown as missing.
        DeviceItemChanges ch{.bridgeMode = tf ? u"tf"_s : u"usb"_s, .bridgeModeKnown = true};
        if (state->tfPresent) {
            ch.tfCardPresent = *state->tfPresent;
            ch.tfCardKnown = true;
        }
        if (state->usbPresent) {
            ch.usbStoragePresent = *state->usbPresent;
            ch.usbStorageKnown = true;
        }
        // An offline card keeps the message that explains why it is offline.
        if (d.isConnected)
            ch.cloudStatusMessage = _onlineStatusMessage(tf ? AppBridgeMode::tfCard : AppBridgeMode::usbDisk);
        return d.copyWith(ch);
    });
}

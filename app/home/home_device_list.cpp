/*
 * Keeps the home page's device cards in step with the account's bound devices, along with their
 * names, their order and the numbers used before. The first fill and the later sync both make
 * cards through _addBoundCard, which draws on the stored names, order and snapshots, then hand the
 * new cards to _connectInTurn. Names and order therefore have to be loaded, and a device's
 * snapshot stored, before its card is made. Static coroutines hold the page through a QPointer and
 * test it again after a suspension before they touch its members.
 */
#include "home/home_page_state.h"

#include "cloud/app_auth_api.h"
#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "core/ordered_json.h"
#include "core/prefs.h"
#include "models/app_settings_store.h"
#include "models/device_member.h"

#include <QRegularExpression>

using namespace Qt::Literals::StringLiterals;

// ---- device numbers and names -------------------------------------------------

QString HomePageState::_normalizeDeviceNumber(const QString &text) {
    // Whitespace goes from inside the text as well as from its ends, so " 0a1b 2c3d " becomes
    // "0A1B2C3D".
    static const QRegularExpression space(u"\\s+"_s);
    QString out = text;
    out.remove(space);
    return out.toUpper();
}

// Expects normalized text: lowercase hex digits or inner spaces make it fail, so callers run
// _normalizeDeviceNumber first.
bool HomePageState::_isValidDeviceNumber(const QString &text) {
    static const QRegularExpression valid(u"^[0-9A-F]{32}$"_s);
    return valid.match(text).hasMatch();
}

QString HomePageState::_deviceNameSuffix(const QString &number) { return number.right(6).toUpper(); }

// Built from the end of the number: one that ends in A1B2C3 gives "Veyra_A1B2C3". The legacy names
// used the start of the number instead.
QString HomePageState::_defaultDeviceNameFromNumber(const QString &number) {
    return u"Veyra_"_s + _deviceNameSuffix(number);
}

QString HomePageState::_legacyDeviceNameSuffix6(const QString &number) { return number.left(6); }

QString HomePageState::_legacyDeviceNameSuffix12(const QString &number) { return number.left(12); }

// Compares in lowercase. For a number starting 0123456789AB it matches "ravo_012345",
// "Veyra_012345" and "Veyra_0123456789AB". The longer prefix counts with any hex tail, whether or
// not it belongs to this number, but not with an empty tail.
bool HomePageState::_isLegacyAutoDeviceName(const QString &number, const QString &name) {
    static const QRegularExpression hex(u"^[0-9a-f]+$"_s);
    const QString n = name.trimmed().toLower();
    const QString prefix = u"ravo_hpm6400_"_s;
    if (n.startsWith(prefix) && hex.match(n.mid(prefix.size())).hasMatch()) return true;
    const QString num = number.toLower();
    return n == u"ravo_"_s + _legacyDeviceNameSuffix6(num) || n == u"veyra_"_s + _legacyDeviceNameSuffix6(num)
           || n == u"veyra_"_s + _legacyDeviceNameSuffix12(num);
}

// A stored name wins over the default. Keys are uppercase, so the number is normalized before the
// lookup.
QString HomePageState::_resolvedDeviceName(const QString &number) const {
    const QString n = _normalizeDeviceNumber(number);
    const auto it = _customDeviceNames.constFind(n);
    if (it != _customDeviceNames.constEnd()) return *it;
    return _defaultDeviceNameFromNumber(n);
}

// A member that came with a snapshot is written to the cache and used; without one the cached
// member stands in, so a card made without a server answer can still show it.
std::optional<DeviceMember> HomePageState::_seedMember(const QString &number,
                                                       const std::optional<DeviceMember> &member) {
    if (member) {
        AppSettingsStore::saveMemberForUid(number, *member);
        return member;
    }
    return AppSettingsStore::cachedMemberForUid(number);
}

// Only text that parses to a known model may replace the cached one. Empty or unrecognized text
// yields to the cache, and is handed back unchanged when nothing is cached.
std::optional<QString> HomePageState::_seedVehicle(const QString &number, const std::optional<QString> &text) {
    const QString trimmed = text.value_or(QString()).trimmed();
    if (!trimmed.isEmpty() && parseVehicleModel(trimmed) != VehicleModel::unknown) {
        AppSettingsStore::saveVehicleForUid(number, trimmed);
        return trimmed;
    }
    if (std::optional<QString> cached = AppSettingsStore::vehicleForUid(number)) return cached;
    return text;
}

// ---- cards ----------------------------------------------------------------

std::optional<DeviceItem> HomePageState::_addBoundCard(const QString &raw) {
    // An empty result means that no new card was made: the number is invalid, it already has a
    // card, or the list is full. Callers connect only the cards returned here, so a device already
    // listed is not connected a second time.
    const QString number = _normalizeDeviceNumber(raw);
    if (!_isValidDeviceNumber(number)) {
        appPrint(u"[HOME] skip invalid bound uid=\""_s + raw + u"\" (normalized=\""_s + number + u"\" len="_s
                 + QString::number(number.size()) + u") —— 合法 UID 应为 32 位十六进制"_s);
        return std::nullopt;
    }
    for (const DeviceItem &d : std::as_const(_devices))
        if (d.uid == number) return std::nullopt;
    if (_devices.size() >= kMaxCards) return std::nullopt;

    // Name and position are settled at this moment from the loaded names and _deviceOrder.
    const DeviceItem item = _makeCard(number, _resolvedDeviceName(number));
    _devices.insert(_devicePositionFor(number), item);
    emit changed();
    return item;
}

// Card ids come from a running counter, so a device that is removed and added again gets a new id.
// Anything that must recognize it across that goes by uid.
DeviceItem HomePageState::_makeCard(const QString &number, const QString &name) {
    const QString id = DeviceItem::cardId(++_cardSeq);
    const auto found = _buildSnapshots.constFind(number);
    const std::optional<AppDeviceBuildSnapshot> snap =
        found == _buildSnapshots.constEnd() ? std::nullopt : std::optional<AppDeviceBuildSnapshot>(*found);
    // Without a snapshot, only member and vehicle can be filled, from their caches; the other
    // details keep their defaults.
    BoundDeviceDetails details;
    details.member = _seedMember(number, snap ? snap->member : std::nullopt);
    details.vehicleModel = _seedVehicle(number, snap ? snap->vehicleModel : std::nullopt);
    if (snap) {
        details.cloudStorageExpiresAt = snap->serviceExpiresAt;
        details.mcuVersion = snap->mcuVersion;
        details.mcuBuildTime = snap->mcuBuildTime;
        details.pyVersion = snap->pyVersion;
        details.pyBuildTime = snap->pyBuildTime;
        details.wifiPolicy = snap->wifiPolicy;
        details.isOwner = snap->isOwner;
        details.ownerMasked = snap->ownerMasked;
    }
    return DeviceItem::forBoundDevice(id, name, number, details);
}

// Returns the new card's id, or an empty string when _addBoundCard made none. The given name goes
// onto the card only; storing it is the work of _persistCustomDeviceName.
QString HomePageState::_addBoundDevice(const QString &uid, const QString &name) {
    std::optional<DeviceItem> item = _addBoundCard(uid);
    if (!item) return {};
    // A name given by hand outranks the stored or default one; a device added
    // this way is the one the user is looking at when nothing else is.
    if (!name.trimmed().isEmpty()) _updateCard(item->id, [&name](const DeviceItem &d) { return d.copyWith({.name = name}); });
    if (!_currentDeviceId) {
        _currentDeviceId = item->id;
        _lastDeviceUid = item->uid;
    }
    return item->id;
}

// Finds the slot that agrees with the saved order. With order A, B, C and cards A, C, device B has
// rank 1: it passes A (0) and stops at C (2), giving index 1. A number without a rank goes to the
// end, and a ranked one goes before the first unranked card.
int HomePageState::_devicePositionFor(const QString &number) const {
    const qsizetype p = _deviceOrder.indexOf(number.toUpper());
    if (p < 0) return int(_devices.size());
    for (int i = 0; i < _devices.size(); ++i) {
        const qsizetype q = _deviceOrder.indexOf(_devices.at(i).uid.toUpper());
        if (q < 0 || p < q) return i;
    }
    return int(_devices.size());
}

// Keeps a selection that still has a card, then tries the last used uid, then takes the first
// card. It neither emits nor saves, so callers emit changed() themselves.
void HomePageState::_ensureCurrentDeviceValid() {
    if (_devices.isEmpty()) {
        _currentDeviceId.reset();
        // _lastDeviceUid is left alone, so the same device can be selected again once its card
        // returns.
        return;
    }
    if (_currentDeviceId && card(*_currentDeviceId)) return;
    if (_lastDeviceUid) {
        for (const DeviceItem &d : std::as_const(_devices)) {
            if (d.uid == *_lastDeviceUid) {
                _currentDeviceId = d.id;
                return;
            }
        }
    }
    _currentDeviceId = _devices.first().id;
}

// An account with no bound numbers is not waiting for anything, even while the loading flag is
// set.
bool HomePageState::_awaitingBoundDevices() const {
    return _loadingBoundDevices && !_page.session.boundUids().isEmpty();
}

void HomePageState::_rememberCurrentDevice() {
    // The weak signal notice belongs to one card, so it goes when another card becomes current.
    if (_weakSignalCardId && _weakSignalCardId != _currentDeviceId) _dismissWeakSignalNotice(*_weakSignalCardId);
    const std::optional<DeviceItem> current = _currentDevice();
    if (!current || current->uid.isEmpty()) return;
    _lastDeviceUid = current->uid;
    AppSettingsStore::saveLastDeviceUid(current->uid);
}

void HomePageState::_selectDevice(const QString &cardId) {
    if (_currentDeviceId == cardId) return;
    // Runs while _currentDeviceId still names the card being left; after the assignment the hook
    // would find the new one.
    if (_collab.sentryDismissShownNow) _collab.sentryDismissShownNow();
    _currentDeviceId = cardId;
    emit changed();
    // Has to follow the assignment, because it reads the current device to save its uid.
    _rememberCurrentDevice();
}

// Awaits each connection before starting the next. The list is taken by value so that it lives in
// the coroutine across those waits.
QCoro::Task<> HomePageState::_connectInTurn(QPointer<HomePageState> self, QList<QPair<QString, QString>> cards) {
    for (const auto &[cardId, uid] : std::as_const(cards)) {
        if (!self || !self->_servesAccount()) co_return;
        // The hook is copied into a local so that the callable outlives the await even if the
        // page, and _collab with it, is destroyed meanwhile.
        const std::function<QCoro::Task<>(QString, QString)> connect = self->_collab.connectBoundDevice;
        if (connect)
            co_await connect(cardId, uid);
        else
            co_await self->_connectDevice(cardId, uid);
    }
}

// ---- the first fill and the cloud's list --------------------------------------

QCoro::Task<> HomePageState::_bootstrapBoundDevices(QPointer<HomePageState> self) {
    // The list's cards ask the hotspot link for held pair codes: they are
    // restored first.
    if (self->_collab.loadLocalLink) {
        QCoro::Task<> loading = self->_collab.loadLocalLink();
        co_await std::move(loading);
        if (!self || !self->_servesAccount()) co_return;
    }
    const std::optional<QList<AppDeviceBuildSnapshot>> fetched = co_await AppAuthApi::fetchDeviceBuildSnapshotsOrNull();
    // A list that comes after a sign-out is the signed-out account's: it
    // goes neither into the session nor into the cards.
    if (!self || !self->_servesAccount()) co_return;
    QList<AppDeviceBuildSnapshot> list;
    QStringList numbers;
    // No answer and an empty list are different cases. Without an answer the cards come from the
    // numbers the session already holds; an empty list is a real answer and yields no cards.
    if (fetched) {
        list = *fetched;
        for (const AppDeviceBuildSnapshot &s : std::as_const(list)) numbers << s.uid;
        AppAuthApi::applyServerBoundUids(list);
    } else {
        numbers = self->_page.session.boundUids();
    }
    self->_noteLocalTokens(list);
    // Both maps are rebuilt before the first _addBoundCard, since _makeCard reads the snapshot.
    // After a failed fetch they stay empty and the cards fall back on cached data.
    HomeServerMaps::_serverOnlineByUid.clear();
    self->_buildSnapshots.clear();
    for (const AppDeviceBuildSnapshot &s : std::as_const(list)) {
        const QString n = _normalizeDeviceNumber(s.uid);
        HomeServerMaps::_serverOnlineByUid.insert(n, s.online);
        self->_buildSnapshots.insert(n, s);
    }
    // Needed before _ensureCurrentDeviceValid, which would otherwise settle on the first card. A
    // uid already set in this page is kept.
    if (!self->_lastDeviceUid) {
        self->_lastDeviceUid = AppSettingsStore::lastDeviceUid();
        if (!self->_lastDeviceUid) self->_lastDeviceUid = AppSettingsStore::loadLastDeviceUid();
    }

    QList<DeviceItem> made;
    for (const QString &n : std::as_const(numbers))
        if (std::optional<DeviceItem> item = self->_addBoundCard(n)) made << *item;
    if (!self->_mounted) co_return;
    // Cleared before changed() is emitted, so that listeners no longer find the page waiting.
    self->_loadingBoundDevices = false;
    self->_ensureCurrentDeviceValid();
    emit self->changed();

    // The current device connects first and the rest follow in list order: with cards 1, 2, 3 and
    // 2 current, the order is 2, 1, 3.
    QList<QPair<QString, QString>> order;
    for (const DeviceItem &d : std::as_const(made))
        if (d.id == self->_currentDeviceId) order.append({d.id, d.uid});
    for (const DeviceItem &d : std::as_const(made))
        if (d.id != self->_currentDeviceId) order.append({d.id, d.uid});
    co_await _connectInTurn(self, order);
}

// Wraps this in a QPointer, because the page may be gone by the time an await inside the task
// resumes.
QCoro::Task<> HomePageState::_syncBoundDeviceCards(QList<AppDeviceBuildSnapshot> snapshots) {
    return _syncBoundDeviceCardsTask(QPointer<HomePageState>(this), std::move(snapshots));
}

QCoro::Task<> HomePageState::_syncBoundDeviceCardsTask(QPointer<HomePageState> self,
                                                        QList<AppDeviceBuildSnapshot> snapshots) {
    if (!self || !self->_servesAccount()) co_return;
    QSet<QString> listed;
    for (const AppDeviceBuildSnapshot &s : std::as_const(snapshots)) listed.insert(_normalizeDeviceNumber(s.uid));
    // The session takes the new list at once, while the card of a dropped device stays until its
    // grace period is over.
    AppAuthApi::applyServerBoundUids(snapshots);

    QList<DeviceItem> added;
    for (const AppDeviceBuildSnapshot &s : std::as_const(snapshots)) {
        const QString n = _normalizeDeviceNumber(s.uid);
        bool known = false;
        for (const DeviceItem &d : std::as_const(self->_devices)) known = known || d.uid == n;
        // A device with a card keeps the snapshot and online entry it has; this loop stores them
        // for newcomers only.
        if (known) continue;
        // Stored before the card is made, because _makeCard looks the snapshot up by number.
        self->_buildSnapshots.insert(n, s);
        HomeServerMaps::_serverOnlineByUid.insert(n, s.online);
        if (std::optional<DeviceItem> item = self->_addBoundCard(n)) added << *item;
    }

    // A device must stay off the list for kMissingGraceMs before its card goes, so one short
    // answer does not remove it. If the grace were 60000 ms, a device first missed at 1000 would
    // be removed by a sync at 61000 or later. No timer runs here; the check happens only during a
    // sync.
    const qint64 now = AppClock::nowMs();
    QList<DeviceItem> doomed;
    const QList<DeviceItem> cards = self->_devices;
    for (const DeviceItem &d : cards) {
        if (listed.contains(d.uid)) {
            // Being listed again resets the clock, so separate short absences do not add up.
            self->_missingSince.remove(d.uid);
            continue;
        }
        if (!self->_missingSince.contains(d.uid)) self->_missingSince.insert(d.uid, now);
        if (now - self->_missingSince.value(d.uid) >= kMissingGraceMs) doomed << d;
    }

    QList<DeviceItem> removed;
    for (const DeviceItem &d : std::as_const(doomed)) {
        self->_missingSince.remove(d.uid);
        appPrint(u"[HOME] device no longer on server list uid="_s + d.uid + u" -> remove card "_s + d.id);
        self->_collab.notePairCode(d.uid, QString());
        self->_collab.forgetMemberForUid(d.uid);
        // The card is still in _devices during the teardown and leaves it afterwards. The wait can
        // outlast the page or the sign-in, hence the check that follows.
        co_await _teardownDeviceTask(self, d.id, d.uid);
        if (!self || !self->_servesAccount()) co_return;
        // Removed by id, not by index, since the list may have changed during the await.
        self->_devices.removeIf([&d](const DeviceItem &c) { return c.id == d.id; });
        self->_ensureCurrentDeviceValid();
        emit self->changed();
        removed << d;
    }

    // A sync that changed no cards ends here, without a signal or a notice.
    if ((added.isEmpty() && removed.isEmpty()) || !self || !self->_servesAccount()) co_return;
    self->_loadingBoundDevices = false;
    self->_ensureCurrentDeviceValid();
    emit self->changed();

    QStringList addedUids, removedUids, addedNames, removedNames;
    for (const DeviceItem &d : std::as_const(added)) {
        addedUids << d.uid;
        addedNames << d.name;
    }
    for (const DeviceItem &d : std::as_const(removed)) {
        removedUids << d.uid;
        removedNames << d.name;
    }
    appPrint(u"[HOME] device list synced added="_s + addedUids.join(u","_s) + u" removed="_s
             + removedUids.join(u","_s));
    QStringList lines;
    if (!added.isEmpty()) lines << trf(u"新增设备：{0}"_s, {verbatim(addedNames.join(u"、"_s))});
    if (!removed.isEmpty()) lines << trf(u"已从列表移除：{0}"_s, {verbatim(removedNames.join(u"、"_s))});
    self->_notice(lines.join(u"\n"_s));

    // Only the new cards are connected, in the order the server listed them.
    QList<QPair<QString, QString>> order;
    for (const DeviceItem &d : std::as_const(added)) order.append({d.id, d.uid});
    co_await _connectInTurn(self, order);
}

// ---- names ------------------------------------------------------------------

QCoro::Task<> HomePageState::_loadCustomDeviceNames() {
    // The order is read before the names and on its own, so an unreadable name store does not cost
    // the user the card order.
    _deviceOrder.clear();
    for (const QString &entry : Prefs::getStringList(kDeviceOrderKey).value_or(QStringList())) {
        const QString n = entry.trimmed().toUpper();
        if (!n.isEmpty()) _deviceOrder << n;
    }
    const QString text = Prefs::getString(kCustomNamesKey).value_or(QString());
    if (text.isEmpty()) co_return;
    const std::optional<OrderedJson> json = OrderedJson::parse(text);
    if (!json || !json->isObject()) co_return;
    _customDeviceNames.clear();
    _customDeviceNameOrder.clear();
    for (const QString &key : json->keys()) {
        const OrderedJson &v = json->value(key);
        // Keys that differ only in case fold into one entry: with "ab12" and then "AB12", the
        // later name wins but the first position is kept.
        const QString k = key.toUpper();
        if (!_customDeviceNames.contains(k)) _customDeviceNameOrder << k;
        // A value that is not a string is kept as its JSON text, so the number 42 becomes the name
        // "42".
        _customDeviceNames.insert(k, v.isString() ? v.toString() : QString::fromUtf8(v.toJson()));
    }
    try {
        co_await _dropLegacyAutoDeviceNames();
    } catch (const std::exception &) {
        // As a damaged store: the names stay as loaded.
    }
}

QCoro::Task<> HomePageState::_dropLegacyAutoDeviceNames() {
    // Collected first and removed afterwards, because the loop walks the very list that the
    // removal changes.
    QStringList legacy;
    for (const QString &k : std::as_const(_customDeviceNameOrder))
        if (_isLegacyAutoDeviceName(k, _customDeviceNames.value(k))) legacy << k;
    if (legacy.isEmpty()) co_return;
    for (const QString &k : std::as_const(legacy)) {
        _customDeviceNames.remove(k);
        _customDeviceNameOrder.removeAll(k);
    }
    appPrint(u"[MIGRATE] 清理旧自动设备名 "_s + QString::number(legacy.size()) + u" 条 -> 回落到 Veyra_<12位>"_s);
    // With the entries gone, _resolvedDeviceName gives these devices the default made from the
    // last six characters.
    Prefs::setString(kCustomNamesKey, _customDeviceNamesJson());
}

// Walks the order list, so the text does not depend on how the map sorts its keys. The same names
// in the same order give the same text, which the upload relies on to detect a change.
QString HomePageState::_customDeviceNamesJson() const {
    OrderedJson obj = OrderedJson::object();
    for (const QString &k : _customDeviceNameOrder) obj.insert(k, _customDeviceNames.value(k));
    return QString::fromUtf8(obj.toJson());
}

// A blank name is ignored and does not clear a stored one. Renaming a device keeps its place in
// the stored order.
QCoro::Task<> HomePageState::_persistCustomDeviceName(QString number, QString name) {
    const QString n = _normalizeDeviceNumber(number);
    const QString trimmed = name.trimmed();
    if (n.isEmpty() || trimmed.isEmpty()) co_return;
    if (!_customDeviceNames.contains(n)) _customDeviceNameOrder << n;
    _customDeviceNames.insert(n, trimmed);
    Prefs::setString(kCustomNamesKey, _customDeviceNamesJson());
    _uploadDeviceNames();
}

// Started detached, so saving a name does not wait for the network or its retries.
void HomePageState::_uploadDeviceNames() { startDetached(_uploadDeviceNamesTask(QPointer<HomePageState>(this), 0)); }

QCoro::Task<> HomePageState::_uploadDeviceNamesTask(QPointer<HomePageState> self, int attempt) {
    // The names are the account's: they go up only while it is signed in here.
    if (!self || !self->_accountInUse() || self->_customDeviceNames.isEmpty()) co_return;
    // Taken before the await together with the names sent. If a name changes during the upload,
    // the text recorded is the one that went up, and the next call sees a difference and sends
    // again.
    const QString text = self->_customDeviceNamesJson();
    if (Prefs::getString(kNamesUploadedKey) == text) co_return;
    QMap<QString, QString> names;
    for (auto it = self->_customDeviceNames.cbegin(); it != self->_customDeviceNames.cend(); ++it)
        names.insert(it.key(), it.value());
    const bool ok = co_await AppAuthApi::uploadDeviceNames(names);
    if (ok) {
        Prefs::setString(kNamesUploadedKey, text);
        appPrint(u"[NAMES] 设备名已上报 "_s + QString::number(names.size()) + u" 台"_s);
        co_return;
    }
    // Attempts count from 0, so there is one first try plus kNameUploadRetries more; a value of 2
    // would allow three in total.
    if (attempt >= kNameUploadRetries || !self || !self->_servesAccount()) co_return;
    co_await AppClock::sleep(kNameUploadRetryMs);
    if (!self || !self->_servesAccount()) co_return;
    // The retry builds the text and the names afresh, so it sends whatever is current by then.
    co_await _uploadDeviceNamesTask(self, attempt + 1);
}

// ---- order --------------------------------------------------------------------

void HomePageState::_reorderDevices(int oldIndex, int newIndex) {
    const int count = int(_devices.size());
    if (oldIndex < 0 || oldIndex >= count) return;
    // newIndex is a slot counted before the card is taken out. In A, B, C, moving index 0 to slot
    // 2 becomes index 1 and gives B, A, C.
    if (oldIndex < newIndex) --newIndex;
    // The list has at least one card here, since oldIndex passed the check above, so the upper
    // bound is never below 0.
    newIndex = std::clamp(newIndex, 0, count - 1);
    if (newIndex == oldIndex) return;
    const DeviceItem moved = _devices.takeAt(oldIndex);
    _devices.insert(newIndex, moved);
    emit changed();
    // Rebuilt from the cards now present. A number without a card loses its rank, and its device
    // joins at the end if it comes back.
    _deviceOrder.clear();
    for (const DeviceItem &d : std::as_const(_devices)) _deviceOrder << d.uid.toUpper();
    Prefs::setStringList(kDeviceOrderKey, _deviceOrder);
}

// ---- used numbers ---------------------------------------------------------------

QCoro::Task<> HomePageState::_loadUidHistory() {
    // With nothing stored, the history in memory stays as it is.
    if (std::optional<QStringList> stored = Prefs::getStringList(kUidHistoryKey)) _uidHistory = *stored;
    co_return;
}

QCoro::Task<> HomePageState::_rememberUid(QString number) {
    const QString n = _normalizeDeviceNumber(number);
    if (!_isValidDeviceNumber(n)) co_return;
    // Removing before prepending keeps each number once and puts the latest first: A, B becomes B,
    // A when B is used again. The oldest fall off beyond kMaxUidHistory.
    _uidHistory.removeAll(n);
    _uidHistory.prepend(n);
    if (_uidHistory.size() > kMaxUidHistory) _uidHistory = _uidHistory.mid(0, kMaxUidHistory);
    Prefs::setStringList(kUidHistoryKey, _uidHistory);
}

QCoro::Task<> HomePageState::_forgetUid(QString number) {
    // Matches the text exactly and does not normalize it, so the caller passes the number as it
    // stands in the history.
    _uidHistory.removeAll(number);
    Prefs::setStringList(kUidHistoryKey, _uidHistory);
    co_return;
}

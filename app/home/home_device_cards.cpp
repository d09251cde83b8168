// What a device card of the Devices section says, and the two device
// commands the settings screen sends through the home screen.
#include "home/home_page_state.h"

#include "cloud/sentry_alerts.h"
#include "core/app_build.h"
#include "core/l10n.h"
#include "core/ordered_json.h"
#include "devices/local_device_link.h"
#include "hub/device_health_state.h"
#include "hub/device_presence.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// Cards keep their numbers normalised already; the maps are keyed the same.
QString numberOf(const DeviceItem &card) { return normalizedDeviceUid(card.uid); }

QString tfLabel() { return ::tr(u"TF卡"_s); }
QString usbLabel() { return ::tr(u"U盘"_s); }

// The medium a bridge mode presents: USB for "usb", TF for anything else.
bool isUsb(const std::optional<QString> &mode) { return mode == u"usb"_s; }
// Without a mode the answer is the TF label. A caller that must tell "unknown" apart tests the
// value first, as _storageLine does.
QString mediumLabel(const std::optional<QString> &mode) { return isUsb(mode) ? usbLabel() : tfLabel(); }

// A slot the device has not reported on counts as not present, the same as an empty one. Code that
// must tell the two apart reads the known flag itself.
bool tfPresent(const DeviceItem &c) { return c.tfCardKnown && c.tfCardPresent; }
bool usbPresent(const DeviceItem &c) { return c.usbStorageKnown && c.usbStoragePresent; }

}  // namespace

// The first match wins, so the order is the priority: a card that is both on a weak signal and the
// active hotspot device shows the weak signal.
HomePageState::CardState HomePageState::_cardState(const DeviceItem &card) const {
    if (card.isConnected) return CardState::connected;
    // Not being connected is not enough to be called offline. Until _isKnownOffline agrees, the
    // card says it is connecting, and neither the signal nor the hotspot is looked at.
    if (!_isKnownOffline(card)) return CardState::connecting;
    const QString number = numberOf(card);
    if (DeviceStorageApi::isWeakSignal(number)) return CardState::weakSignal;
    const std::optional<QString> active = LocalDeviceLink::activeUid();
    if (active && normalizedDeviceUid(*active) == number) return CardState::hotspot;
    return CardState::offline;
}

// There is no default label, so a compiler with switch warnings on can point out a state added
// later without a text. Offline leaves the switch and takes the final return.
QString HomePageState::_cardStateText(const DeviceItem &card) const {
    switch (_cardState(card)) {
    case CardState::connected: return ::tr(u"设备在线"_s);
    case CardState::connecting: return ::tr(u"正在连接设备…"_s);
    case CardState::weakSignal: return ::tr(u"信号弱，正在重连"_s);
    case CardState::hotspot: return ::tr(u"热点直连"_s);
    case CardState::offline: break;
    }
    return ::tr(u"设备离线"_s);
}

// Offline needs evidence: the cloud's explicit "false" or a card that is not registered. A
// registered card missing from the cloud map is not known to be offline, so _cardState shows it as
// connecting.
bool HomePageState::_isKnownOffline(const DeviceItem &card) const {
    // During the grace period even an explicit "false" from the cloud does not count.
    if (DeviceStorageApi::inConnectGrace()) return false;
    // Looked up with constFind because a missing entry and a stored false mean different things
    // here; value() would give false for both and turn unlisted devices offline.
    const auto online = HomeServerMaps::_serverOnlineByUid.constFind(numberOf(card));
    const bool cloudSaysOffline = online != HomeServerMaps::_serverOnlineByUid.constEnd() && !*online;
    return cloudSaysOffline || !card.isRegistered;
}

// Keeps the server's order and lets through notices marked "any" or marked with the state asked
// for. A notice with another word in `when` is shown in neither state.
QList<DeviceNotice> HomePageState::_noticesFor(const DeviceItem &card, bool online) const {
    const QString state = online ? u"online"_s : u"offline"_s;
    QList<DeviceNotice> out;
    for (const DeviceNotice &n : HomeServerMaps::_serverNoticesByUid.value(numberOf(card))) {
        if (n.when == u"any"_s || n.when == state) out << n;
    }
    return out;
}

std::optional<QString> HomePageState::_sentryCardLine(const DeviceItem &card) const {
    const std::optional<SentryState> state = SentryAlerts::of(numberOf(card));
    // A line appears only when there is a state, it may notify the app, it counts at least one new
    // item and it brings a text. With newCount 0 the text is held back even if present.
    if (!state || !state->notifyApp || state->newCount <= 0 || state->cardText.isEmpty()) return std::nullopt;
    return state->cardText;
}

void HomePageState::_openSentryFromCard(const DeviceItem &card) {
    const QString number = card.uid.trimmed().toUpper();
    // Only a card that shows the line has a state to take the tab from.
    const std::optional<SentryState> state = SentryAlerts::of(number);
    if (!state) return;
    SentryAlerts::setOpenRequest(SentryOpenTarget{.uid = number, .key = QString(), .tab = state->tab});
}

// The cases run from the most specific to the least: both media at fault, then one with the other
// still usable, then one alone. Moving a single-medium test up would hide the combined texts below
// it.
std::optional<QString> HomePageState::_storageAlertText(const DeviceItem &card) const {
    // In eMMC mode neither medium warnings nor the slow-backup hint are shown.
    if (card.bridgesEmmc()) return std::nullopt;
    // Without a disk warning only the backup can still have something to say.
    if (card.diskWarn.isEmpty()) return _backupSlowText(card);
    const bool tfGone = card.tfBroken();
    const bool usbGone = card.usbBroken();
    const bool tfBad = card.tfErrors();
    const bool usbBad = card.usbErrors();
    if (tfGone && usbGone) return ::tr(u"TF卡和U盘都读不出来，车辆无法录像，请更换"_s);
    if (tfGone && usbBad) return ::tr(u"TF卡读不出来，U盘读写异常，请都更换"_s);
    if (usbGone && tfBad) return ::tr(u"U盘读不出来，TF卡读写异常，请都更换"_s);
    // "Switched to USB" is said only if the bridge really runs on USB. With the USB drive present
    // but another mode active, the next line asks to reseat the card; with no USB drive known, the
    // one after it says recording is impossible.
    if (tfGone && usbPresent(card) && card.bridgeMode == u"usb"_s) return ::tr(u"TF卡读不出来，已改用U盘，请更换TF卡"_s);
    if (tfGone && usbPresent(card)) return ::tr(u"TF卡读不出来，请重新插拔或更换"_s);
    if (tfGone) return ::tr(u"TF卡读不出来，车辆无法录像，请更换"_s);
    if (usbGone && tfPresent(card)) return ::tr(u"U盘读不出来，请重新插拔或更换"_s);
    if (usbGone) return ::tr(u"U盘读不出来，车辆无法录像，请更换"_s);
    if (tfBad && usbBad) return ::tr(u"TF卡和U盘读写异常，录像可能损坏，请更换"_s);
    if (tfBad) return ::tr(u"TF卡读写异常，录像可能损坏，请更换TF卡"_s);
    if (usbBad) return ::tr(u"U盘读写异常，录像可能损坏，请更换U盘"_s);
    // Reached when the warning names none of the faults above, so an unfamiliar word in it does
    // not hide a slow backup.
    return _backupSlowText(card);
}

// Only an unreadable medium is an error; read/write errors and a slow backup stay at the milder
// level. eMMC is not tested here, so the answer has a meaning only beside a text from
// _storageAlertText.
bool HomePageState::_storageAlertIsError(const DeviceItem &card) { return card.tfBroken() || card.usbBroken(); }

std::optional<QString> HomePageState::_backupSlowText(const DeviceItem &card) const {
    const std::optional<AppBackupStatus> backup = DeviceStorageApi::lastBackupStatus(numberOf(card));
    if (!backup || !backup->ok || !backup->on || !backup->slow) return std::nullopt;
    // The backup writes to the medium the car is not using.
    const QString other = isUsb(card.bridgeMode) ? tfLabel() : usbLabel();
    return trf(u"备份{0}写入太慢，跟不上录像，建议换高速{0}"_s, {other});
}

// Empty while the mode is unknown, and _deviceSpecificInfo then leaves the part out. Otherwise a
// missing active medium is reported before an automatic switch, since the active one matters
// first.
QString HomePageState::_storageLine(const DeviceItem &card) const {
    if (!card.bridgeModeKnown || !card.bridgeMode) return QString();
    if (card.bridgesEmmc()) return ::tr(u"eMMC存储"_s);
    const bool usbActive = isUsb(card.bridgeMode);
    const QString active = mediumLabel(card.bridgeMode);
    // While the active slot is unreported, the "not inserted" test is skipped and the line just
    // names the medium.
    const bool activeKnown = usbActive ? card.usbStorageKnown : card.tfCardKnown;
    const bool activePresent = usbActive ? card.usbStoragePresent : card.tfCardPresent;
    if (activeKnown && !activePresent) {
        const bool unreadable = usbActive ? card.usbBroken() : card.tfBroken();
        return unreadable ? trf(u"{0}读不出来"_s, {active}) : trf(u"{0}未插入"_s, {active});
    }
    // An empty preference is no preference.
    if (card.bridgePrefer && !card.bridgePrefer->isEmpty() && card.bridgePrefer != card.bridgeMode) {
        // The device runs on something other than what is preferred. With "usb" preferred and TF
        // active, the text names TF as the storage and gives USB's fault as the reason for the
        // switch.
        const bool usbPreferred = isUsb(card.bridgePrefer);
        const QString preferred = mediumLabel(card.bridgePrefer);
        const bool preferredUnreadable = usbPreferred ? card.usbBroken() : card.tfBroken();
        return preferredUnreadable ? trf(u"{0}存储（{1}读不出来，已自动切换）"_s, {active, preferred})
                                   : trf(u"{0}存储（{1}未插入，已自动切换）"_s, {active, preferred});
    }
    return trf(u"{0}存储"_s, {active});
}

QString HomePageState::_deviceSpecificInfo(const DeviceItem &card) const {
    const QString number = numberOf(card);
    const QString vehicle = displayName(parseVehicleModel(card.vehicleModel));
    const QString firmware = AppEntry::_trimSeconds(card.mcuVersion.value_or(QString()));
    const bool weak = DeviceStorageApi::isWeakSignal(number);

    QString firmwarePart;
    // Without a version the part reads as connecting, whatever the connection state is.
    if (firmware.isEmpty()) {
        firmwarePart = ::tr(u"固件 连接中…"_s);
    } else if (card.isConnected) {
        firmwarePart = trf(u"固件 {0}"_s, {firmware});
    } else {
        // The last known version stays visible with the reason it may be old; a weak signal is
        // named before the grace period.
        const QString suffix = weak                                ? ::tr(u"（信号弱·重连中）"_s)
                               : DeviceStorageApi::inConnectGrace() ? ::tr(u"（连接中）"_s)
                                                                    : ::tr(u"（离线）"_s);
        firmwarePart = trf(u"固件 {0}{1}"_s, {firmware, suffix});
    }
    const QString uid = card.uid;
    // Up to 12 characters are shown whole. A 15-character number becomes the ellipsis and its last
    // 12.
    const QString numberPart = uid.size() <= 12 ? uid : u"…"_s + uid.right(12);
    // The storage fields of an unconnected card are only the last ones heard, so they are left
    // out.
    const QString storagePart = card.isConnected ? _storageLine(card) : QString();

    QStringList first{vehicle, numberPart, firmwarePart};
    if (!storagePart.isEmpty()) first << storagePart;
    QString text = first.join(u" · "_s);

    QString second;
    // A SIM block message takes the second line even on a connected card, and wins over the
    // weak-signal text.
    if (const auto sim = HomeServerMaps::_simBlockMsgByUid.constFind(number);
        sim != HomeServerMaps::_simBlockMsgByUid.constEnd()) {
        second = *sim;
    } else if (!card.isConnected && weak) {
        second = DeviceStorageApi::weakSignalMessage();
    }
    if (!second.isEmpty()) text += u'\n' + second;
    return text;
}

// The cards are shown in list order: three cards give 0, 1, 2, and no cards give an empty list.
// The numbers are indexes into _devices and go stale once that list changes.
QList<int> HomePageState::_deviceDisplayOrder() const {
    QList<int> order;
    order.reserve(_devices.size());
    for (int i = 0; i < _devices.size(); ++i) order << i;
    return order;
}

// Nothing after the wait touches this object. Code added there would need a QPointer, as
// _sendBridgeModeCommandTask uses, because the screen may close meanwhile.
QCoro::Task<> HomePageState::_pullRefresh() {
    // The probes run on by themselves; the indicator waits for the list only.
    _reprobeOfflineDevices(u"pull"_s);
    QCoro::Task<> refresh = _refreshDeviceOnlineStatus();
    co_await std::move(refresh);
}

void HomePageState::_openDeviceSettings(const DeviceItem &card) { emit deviceSettingsRequested(card.id); }

// The task gets a QPointer instead of `this`, and its own copy of the id, so it can notice after
// each wait that the screen is gone.
QCoro::Task<AppMqttCommandResult> HomePageState::_sendBridgeModeCommand(QString cardId, AppBridgeMode mode) {
    return _sendBridgeModeCommandTask(QPointer<HomePageState>(this), std::move(cardId), mode);
}

// Reconnects first if needed, then publishes. An ok result means the request went out, not that
// the device has switched.
QCoro::Task<AppMqttCommandResult> HomePageState::_sendBridgeModeCommandTask(QPointer<HomePageState> self,
                                                                           QString cardId, AppBridgeMode mode) {
    QPointer<AppMqttSession> session = self ? self->_sessions.value(cardId) : nullptr;
    if (!session) co_return AppMqttCommandResult{false, ::tr(u"当前设备没有可用的 MQTT 会话。"_s)};

    if (!session->isConnected()) {
        const AppMqttStatus status = co_await session->connect();
        // Whatever the reconnect gave, a closed screen sends nothing, and
        // saying "ok" here would tell the settings screen the switch went out.
        if (!self || !self->_mounted)
            co_return AppMqttCommandResult{false, ::tr(u"页面已关闭，未发送切换请求"_s)};
        // The card may have been removed while the reconnect was pending; its
        // session object lives on until its own disconnect ends, and a switch
        // through it would reach a device that is no longer on the screen.
        if (!session || self->_sessions.value(cardId) != session.data() || !self->card(cardId))
            co_return AppMqttCommandResult{false, ::tr(u"当前设备没有可用的 MQTT 会话。"_s)};
        // Found again by its id: the list may have been reordered meanwhile.
        self->_updateCard(cardId, [&status](const DeviceItem &d) {
            DeviceItemChanges ch;
            ch.isRegistered = status.connected;
            ch.isConnected = status.connected;
            ch.cloudStatusMessage = status.connected ? ::tr(u"MQTT 已重连"_s) : status.message;
            // After a failed reconnect the version fields stay unset, so the card keeps the ones
            // it had.
            if (status.connected) {
                ch.mcuVersion = status.mcuVersion;
                ch.mcuBuildTime = status.mcuBuildTime;
                ch.pyVersion = status.pyVersion;
                ch.pyBuildTime = status.pyBuildTime;
            }
            return d.copyWith(ch);
        });
        // Tested after the card update, so that the card shows the failure too.
        if (!status.connected)
            co_return AppMqttCommandResult{false, trf(u"Broker 当前未连接，重连失败: {0}"_s, {status.message})};
        self->_startStatusHandshake(cardId);
    }

    // No wait lies between the last look at the session and this call, so the pointer still refers
    // to the object just checked.
    const AppMqttCommandResult result = co_await session->publishBridgeModeCommand(mode);
    // A screen closed during the publish is not touched, but the caller still gets the real
    // result.
    if (self && self->_mounted && result.ok) {
        self->_pushMessage(cardId);
        // The card takes the requested mode before the device confirms it; the device's next
        // report of its mode overwrites it.
        const bool found = self->_updateCard(cardId, [mode](const DeviceItem &d) {
            return d.copyWith({.bridgeMode = _bridgeModeWord(mode),
                               .bridgeModeKnown = true,
                               .cloudStatusMessage = trf(u"已向 Broker 提交切换到{0}的请求，等待设备确认"_s,
                                                         {_bridgeModeLabel(mode)})});
        });
        // The card is gone, but a message was still added above, so listeners are told here.
        if (!found) emit self->changed();
    }
    co_return result;
}

// Unlike the bridge-mode command this one does not try to reconnect; an offline device is refused
// at once.
QCoro::Task<AppMqttCommandResult> HomePageState::_sendBackupCommand(QString cardId, bool enable) {
    AppMqttSession *session = _sessions.value(cardId);
    if (!session || !session->isConnected())
        co_return AppMqttCommandResult{false, ::tr(u"设备离线，请等设备上线后再设置。"_s)};
    OrderedJson command = OrderedJson::object();
    command.insert(u"cmd"_s, u"set_backup"_s);
    command.insert(u"enable"_s, enable);
    // The command lives in the coroutine until the publish ends, and no member is used after the
    // wait.
    co_return co_await session->publishDeviceCommand(command);
}

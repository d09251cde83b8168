/*
 * Builds the settings screen of one device and the dialog that changes its password. The page
 * makes its widgets once; rebuild() then fills them from the live card, the cached Sentry state
 * and the page's own flags, and runs on the clock tick, on a Sentry or language change, and around
 * the user's actions. Slow work runs in detached static coroutines holding a QPointer to the page:
 * they read what they need, wait, check that the page still exists, then store the result and
 * rebuild. The flags for saving and deleting are set before the wait and cleared after it, so they
 * both disable the control and stop a second run.
 */
#include "screens/devices/device_settings_page.h"

#include "cloud/app_auth_api.h"
#include "cloud/sentry_alerts.h"
#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/epoch_notifier.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "home/device_settings_rules.h"
#include "home/home_page_state.h"
#include "hub/device_cloud_calls.h"
#include "hub/device_health_state.h"
#include "models/app_settings_store.h"
#include "models/device_password_rule.h"
#include "screens/devices/device_reboot_flow.h"
#include "screens/devices/device_sharing_page.h"
#include "screens/devices/device_storage_choices.h"
#include "screens/devices/new_device_password_dialog.h"
#include "screens/devices/settings_widgets.h"
#include "screens/devices/wifi_hotspot_page.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/navigator.h"
#include "screens/widgets/password_eye_icon.h"
#include "screens/widgets/password_field.h"
#include "screens/widgets/sign_in_widgets.h"

#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;
using namespace DeviceSettingsRules;

namespace {

// A card that has left the list still gives a usable item: only the id is filled in and the other
// fields keep their defaults.
DeviceItem openedCard(const HomePageState &state, const QString &cardId) {
    if (std::optional<DeviceItem> card = state.card(cardId)) return *card;
    DeviceItem gone;
    gone.id = cardId;
    return gone;
}

QWidget *divider(QWidget *parent) {
    auto *line = new QWidget(parent);
    line->setFixedHeight(1);
    AppTheme::fillBackground(line, AppTheme::divider());
    return line;
}

// The result is used unchecked, so the card must already have its layout when it comes here.
QLayout *cardLayout(QWidget *card) { return card->layout(); }

constexpr int kCardTitleWeight = QFont::DemiBold;

// The answer of a command whose home screen has gone: nothing was sent.
QCoro::Task<AppMqttCommandResult> notSent() { co_return AppMqttCommandResult{}; }

}  // namespace

QWidget *makeDeviceSettingsPage(HomePageState &state, const QString &cardId) {
    return new DeviceSettingsPage(state, openedCard(state, cardId));
}

// Order matters here. The widget pointers other than _storage have no initial value, so rebuild()
// may run only after the whole tree is made; that is why the signals, the timer and the first
// rebuild() come at the end.
DeviceSettingsPage::DeviceSettingsPage(HomePageState &state, DeviceItem device)
    : _state(&state), _device(std::move(device)) {
    setObjectName(u"DeviceSettingsPage"_s);
    QVBoxLayout *col = settingsColumn(this, trMark(u"设备设置"_s));
    QWidget *column = col->parentWidget();

    // The device.
    QFrame *head = settingsCard(u"deviceCard"_s, column);
    _renameRow = new SettingsRow(u"renameRow"_s, head);
    _renameRow->setClickable(true);
    _renameRow->setChevron(true);
    // The name and number labels belong to the row. The page only restyles them and gives them
    // object names; their text arrives through the row's setTexts() in rebuild().
    _name = _renameRow->title();
    _name->setObjectName(u"deviceName"_s);
    _name->setFont(AppTheme::font(AppTheme::kTextTitle, QFont::Weight(kCardTitleWeight)));
    _number = _renameRow->subtitle();
    _number->setObjectName(u"deviceNumber"_s);
    _number->setFont(AppTheme::font(AppTheme::kTextSmall));
    _number->setTextInteractionFlags(Qt::TextSelectableByMouse);
    cardLayout(head)->addWidget(_renameRow);
    cardLayout(head)->addWidget(divider(head));
    _firmwareRow = new SettingsRow(u"firmwareRow"_s, head);
    cardLayout(head)->addWidget(_firmwareRow);
    col->addWidget(head);

    // Management.
    _manageCaption = settingsCaption(column);
    col->addWidget(_manageCaption);
    QFrame *manage = settingsCard(u"manageCard"_s, column);
    _ownerRow = new SettingsRow(u"ownerRow"_s, manage);
    _sharedInfoRow = new SettingsRow(u"sharedInfoRow"_s, manage);
    _sharedInfoRow->setLeadingIcon(style()->standardIcon(QStyle::SP_MessageBoxInformation));
    _passwordRow = new SettingsRow(u"passwordRow"_s, manage);
    _eye = new PasswordEyeButton(_passwordRow);
    _eye->setObjectName(u"passwordEye"_s);
    _passwordRow->addTrailing(_eye);
    _changePasswordRow = new SettingsRow(u"changePasswordRow"_s, manage);
    _shareRow = new SettingsRow(u"shareRow"_s, manage);
    _wifiRow = new SettingsRow(u"wifiRow"_s, manage);
    for (SettingsRow *row : {_changePasswordRow, _shareRow, _wifiRow}) {
        row->setClickable(true);
        row->setChevron(true);
    }
    for (SettingsRow *row : {_ownerRow, _sharedInfoRow, _passwordRow, _changePasswordRow, _shareRow, _wifiRow})
        cardLayout(manage)->addWidget(row);
    col->addWidget(manage);

    // Sentry alerts.
    _sentrySection = new QWidget(column);
    _sentrySection->setObjectName(u"sentrySection"_s);
    auto *sentryCol = new QVBoxLayout(_sentrySection);
    sentryCol->setContentsMargins(0, 0, 0, 0);
    sentryCol->setSpacing(AppTheme::kSpaceS);
    _sentryCaption = settingsCaption(_sentrySection);
    sentryCol->addWidget(_sentryCaption);
    QFrame *sentryCard = settingsCard(u"sentryCard"_s, _sentrySection);
    _sentryRow = new SettingsRow(u"sentryRow"_s, sentryCard);
    _sentrySwitch = new SettingsSwitch(_sentryRow);
    _sentrySwitch->setObjectName(u"sentrySwitch"_s);
    _sentryRow->addTrailing(_sentrySwitch);
    cardLayout(sentryCard)->addWidget(_sentryRow);
    sentryCol->addWidget(sentryCard);
    _sentryNote = settingsCaption(_sentrySection);
    sentryCol->addWidget(_sentryNote);
    col->addWidget(_sentrySection);

    // Made before the storage section because DeviceStorageChoices takes it as an argument and
    // shares this one message bar with the page.
    _notice = new SignInSnackBar(this);

    // Storage.
    _storageCaption = settingsCaption(column);
    col->addWidget(_storageCaption);
    QFrame *storage = settingsCard(u"storageCard"_s, column);
    HomePageState *home = &state;
    // The home screen can go while the storage widget still holds these callbacks, so they capture
    // a guarded pointer instead of the reference. Both lambdas are plain functions that hand back
    // a task, not coroutines, so the captured pointer is read only during the call itself and not
    // after a suspension.
    QPointer<HomePageState> homeRef(home);
    _storage = new DeviceStorageChoices(
        _device,
        [homeRef](QString cardId, AppBridgeMode mode) -> QCoro::Task<AppMqttCommandResult> {
            if (!homeRef) return notSent();
            return homeRef->_sendBridgeModeCommand(std::move(cardId), mode);
        },
        [homeRef](QString cardId, bool enable) -> QCoro::Task<AppMqttCommandResult> {
            if (!homeRef) return notSent();
            return homeRef->_sendBackupCommand(std::move(cardId), enable);
        },
        _notice, storage);
    cardLayout(storage)->addWidget(_storage);
    _storageDivider = divider(storage);
    cardLayout(storage)->addWidget(_storageDivider);
    _cloudRow = new SettingsRow(u"cloudDeleteRow"_s, storage);
    _cloudSwitch = new SettingsSwitch(_cloudRow);
    _cloudSwitch->setObjectName(u"cloudDeleteSwitch"_s);
    _cloudRow->addTrailing(_cloudSwitch);
    cardLayout(storage)->addWidget(_cloudRow);
    _cloudDivider = divider(storage);
    cardLayout(storage)->addWidget(_cloudDivider);
    _tfRow = new SettingsRow(u"tfRow"_s, storage);
    _usbRow = new SettingsRow(u"usbRow"_s, storage);
    _usbRow->setClickable(true);
    cardLayout(storage)->addWidget(_tfRow);
    cardLayout(storage)->addWidget(_usbRow);
    col->addWidget(storage);

    // Reboot and delete.
    col->addSpacing(AppTheme::kSpaceS);
    QFrame *rebootCard = settingsCard(u"rebootCard"_s, column);
    _rebootRow = new SettingsRow(u"rebootRow"_s, rebootCard);
    _rebootRow->setClickable(true);
    _rebootRow->setLeadingIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    _rebootRow->setChevron(true);
    cardLayout(rebootCard)->addWidget(_rebootRow);
    col->addWidget(rebootCard);
    col->addSpacing(AppTheme::kSpaceS);
    _remove = new QPushButton(column);
    _remove->setObjectName(u"removeButton"_s);
    _remove->setAutoDefault(false);
    _remove->setCursor(Qt::PointingHandCursor);
    _remove->setMinimumHeight(AppTheme::kButtonHeight);
    // Each arg() replaces the lowest numbered marker left, everywhere it occurs. The danger colour
    // therefore fills both uses of %1 (text and focus border), the next call fills the hover
    // background, and the last one the disabled text. Reordering the calls would swap the colours.
    _remove->setStyleSheet(u"QPushButton { background: white; color: %1; border: none; border-radius: 12px; }"
                           "QPushButton:hover, QPushButton:pressed { background: %2; }"
                           "QPushButton:disabled { color: %3; }"
                           "QPushButton:focus { border: 2px solid %1; }"_s.arg(AppTheme::css(AppTheme::danger()))
                               .arg(AppTheme::css(QColor(0xFD, 0xEC, 0xEC)))
                               .arg(AppTheme::css(AppTheme::textMuted())));
    col->addWidget(_remove);
    col->addStretch(1);
    // Puts the message bar above the page's other direct children, so that they cannot cover it.
    _notice->raise();

    connect(_renameRow, &SettingsRow::activated, this, [this] { startDetached(renameTask(this)); });
    // Only the flag changes here; rebuild() derives the password text, the icon and the tooltip
    // from it, so the three cannot disagree.
    connect(_eye, &QToolButton::clicked, this, [this] {
        _showPassword = !_showPassword;
        rebuild();
    });
    connect(_changePasswordRow, &SettingsRow::activated, this, [this] { startDetached(changePasswordTask(this)); });
    connect(_shareRow, &SettingsRow::activated, this, [this] { openSharing(); });
    connect(_wifiRow, &SettingsRow::activated, this, [this] { openWifi(); });
    // A click while a save is running starts no second one. rebuild() then sets the switch from
    // the stored preference again, in case the click has already moved it.
    connect(_sentrySwitch, &SettingsSwitch::clicked, this, [this](bool on) {
        if (_savingSentryPref) return rebuild();
        startDetached(sentryTask(this, on));
    });
    connect(_cloudSwitch, &SettingsSwitch::clicked, this, [this](bool on) {
        if (_savingCloudPref) return rebuild();
        startDetached(cloudPrefTask(this, on));
    });
    connect(_usbRow, &SettingsRow::activated, this,
            [this] { toast(::tr(u"USB 录像文件请在录像列表中查看与下载"_s)); });
    connect(_rebootRow, &SettingsRow::activated, this, [this] { startDetached(rebootTask(this)); });
    // The flag is checked as well as the button being disabled, so a removal in progress cannot be
    // started twice.
    connect(_remove, &QPushButton::clicked, this, [this] {
        if (!_deleting) startDetached(deleteTask(this));
    });
    // The page is the receiver, so Qt drops this connection when the page is destroyed.
    connect(&SentryAlerts::statesNotifier(), &EpochNotifier::changed, this, [this] { rebuild(); });
    // The live list is read again every second: that is what brings the
    // card's changes here.
    _tick = new ClockTimer(this);
    _tick->setInterval(kRefreshMs);
    connect(_tick, &ClockTimer::timeout, this, [this] { rebuild(); });
    _tick->start();

    // The rows are filled before the cloud is asked, so the page opens with the card's data and
    // "获取中..." for the owner and the password. loadDevicePassword() rebuilds once more when its
    // answer arrives.
    rebuild();
    startDetached(loadDevicePassword(this));
}

void DeviceSettingsPage::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) rebuild();
    QWidget::changeEvent(event);
}

// Matches on the uid, not on the card id. When the home screen or the card has gone, the answer is
// _device, which cloudPrefTask() keeps up to date with the membership it saved.
DeviceItem DeviceSettingsPage::liveDevice() const {
    if (_state)
        for (const DeviceItem &d : std::as_const(_state->_devices))
            if (d.uid == _device.uid) return d;
    return _device;
}

// A set _devicePassword counts as the cloud's answer; loadDevicePassword() sets it together with
// _isOwner. If that request brings nothing, the card's own flag goes on deciding.
bool DeviceSettingsPage::owner() const { return _devicePassword ? _isOwner : liveDevice().isOwner; }

void DeviceSettingsPage::toast(const QString &text) {
    if (!text.isEmpty()) _notice->showMessage(FieldText{text});
}

// Safe to repeat at any time after construction: it creates nothing and sends nothing, it only
// copies state into widgets. It takes one snapshot of the card at the start, so all rows of a pass
// describe the same moment. A new piece of state needs to be shown here, or the next tick will not
// reflect it.
void DeviceSettingsPage::rebuild() {
    const DeviceItem live = liveDevice();
    const bool isOwner = owner();
    const QString fetching = ::tr(u"获取中..."_s);

    _renameRow->setTexts(live.name, trf(u"设备号: {0}"_s, {verbatim(_device.uid)}), ::tr(u"改名"_s));
    _firmwareRow->setTexts(::tr(u"固件版本"_s), {}, _firmwareText(live.mcuVersion));

    _manageCaption->setText(::tr(u"设备管理"_s));
    // Tested in this order: no answer yet, this account, then another account. For example, with
    // an answer, _isOwner false and an empty _ownerMasked, the row says "其他账号"; with a masked name
    // it shows that name.
    const QString ownerText = !_devicePassword ? fetching
                              : _isOwner       ? ::tr(u"本账号"_s)
                              : _ownerMasked.isEmpty() ? ::tr(u"其他账号"_s)
                                                       : _ownerMasked;
    _ownerRow->setTexts(::tr(u"主账号"_s), {}, ownerText);
    _sharedInfoRow->setVisible(!isOwner);
    _sharedInfoRow->setTexts(::tr(u"主账号分享给本账号的设备"_s),
                             ::tr(u"可查看最新视频、录像和下载；设备设置由主账号管理"_s));
    for (QWidget *row : {(QWidget *)_passwordRow, (QWidget *)_changePasswordRow, (QWidget *)_shareRow})
        row->setVisible(isOwner);
    // The mask is six dots whatever the real length, so it does not give the length away.
    const QString password = !_devicePassword ? fetching
                             : _showPassword  ? *_devicePassword
                                              : u"••••••"_s;
    _passwordRow->setTexts(::tr(u"设备密码"_s), password);
    _eye->setOpen(_showPassword);
    _eye->setToolTip(_showPassword ? ::tr(u"隐藏密码"_s) : ::tr(u"显示密码"_s));
    _eye->setEnabled(_devicePassword.has_value());
    _changePasswordRow->setTexts(::tr(u"修改设备密码"_s), ::tr(u"设备密码只用于主账号绑定，修改后不影响已分享的账号"_s));
    _shareRow->setTexts(::tr(u"分享"_s), ::tr(u"让家人朋友查看视频，不能修改设置"_s));
    // Three outcomes: hidden removes the row, enabled makes it clickable with a chevron, and
    // anything else leaves it visible but grey, with the rule's reason as its subtitle. An account
    // that is not the owner does not see the row in any mode.
    const WifiEntryState wifi = wifiEntryFor(live);
    _wifiRow->setVisible(isOwner && wifi.mode != WifiEntryMode::hidden);
    const bool wifiUsable = wifi.mode == WifiEntryMode::enabled;
    _wifiRow->setClickable(wifiUsable);
    _wifiRow->setChevron(wifiUsable);
    _wifiRow->setTitleColour(wifiUsable ? AppTheme::textPrimary() : AppTheme::textMuted());
    _wifiRow->setTexts(::tr(u"WiFi 热点"_s),
                       !wifiUsable                  ? wifi.reason
                       : live.wifiPolicy == u"share" ? ::tr(u"设置热点名称、密码和开关（可共享设备 4G 上网）"_s)
                                                     : ::tr(u"设置热点名称、密码和开关（仅热点，不能上网）"_s));

    // No state for this device hides the whole section, and the switch then keeps its last
    // position, since there is no preference to show.
    const std::optional<SentryState> sentry = SentryAlerts::of(_device.uid);
    _sentrySection->setVisible(sentry.has_value());
    _sentryCaption->setText(::tr(u"哨兵录像提醒"_s));
    _sentryRow->setTexts(::tr(u"App 里闪烁提示"_s),
                         ::tr(u"有新的哨兵录像时，底部「视频」和顶部标签出现闪烁的提示点；关闭后只在列表里标「新」"_s));
    if (sentry) _sentrySwitch->setChecked(sentry->notifyApp);
    _sentrySwitch->setEnabled(!_savingSentryPref);
    _sentrySwitch->setAccessibleName(_sentryRow->title()->text());
    _sentryNote->setText(::tr(u"只提醒哨兵录像，手动保存的不提醒。这台设备绑定的每个账号各自设置，互不影响。"_s));

    _storageCaption->setText(::tr(u"存储"_s));
    // A device in "emmc" mode has no medium choice here, even for the owner. While the choices are
    // hidden they are not given the new card; they get the current one on the first pass that
    // shows them again.
    const bool showStorage = isOwner && live.bridgeMode != u"emmc"_s;
    _storage->setVisible(showStorage);
    _storageDivider->setVisible(showStorage);
    if (showStorage) _storage->setDevice(live);
    // The membership is read from the page's own copy, not from the live card, which is why
    // cloudPrefTask() must write its answer into _device. No membership, or a quota of 0, hides
    // the row.
    const bool showCloud = isOwner && _device.member && _device.member->cloudQuotaBytes > 0;
    _cloudRow->setVisible(showCloud);
    _cloudDivider->setVisible(showCloud);
    _cloudRow->setTexts(::tr(u"下载到手机后删除云端文件"_s),
                        ::tr(u"只管「下载到云空间」存的文件。打开：下载到手机后自动删除云端那份，省出空间；关闭：云端继续保留，到期或空间满了自动删除最早的。这一项跟着设备走，绑定的所有账号共用。"_s));
    // This shows the stored value, not the clicked one. After a click the switch goes back to the
    // old position while the save runs, and moves only once the cloud's answer is in _device.
    if (showCloud) _cloudSwitch->setChecked(_device.member->cloudDeleteAfterDownload);
    _cloudSwitch->setEnabled(!_savingCloudPref);
    _cloudSwitch->setAccessibleName(_cloudRow->title()->text());

    // The title comes in translated, while the fallback is passed as marked source text. Any tone
    // other than good gets the danger colour.
    auto media = [&live](SettingsRow *row, const QString &title, const QString &fallback, bool known, bool present) {
        const MediaStatus s = _mediaStatus(live.isConnected, fallback, known, present);
        row->setTexts(title, {}, s.text);
        row->setValueColour(s.tone == MediaTone::good ? QColor(0x2E, 0x9D, 0x4E) : AppTheme::danger());
    };
    media(_tfRow, ::tr(u"TF卡录像"_s), trMark(u"无TF卡"_s), live.tfCardKnown, live.tfCardPresent);
    media(_usbRow, ::tr(u"USB 录像"_s), trMark(u"未检测到"_s), live.usbStorageKnown, live.usbStoragePresent);

    _rebootRow->setTexts(::tr(u"重启设备"_s), ::tr(u"直播一直打不开、下载不动时可以试试，约 1–3 分钟恢复"_s));
    _remove->setText(::tr(u"删除设备"_s));
    _remove->setFont(AppTheme::font(16, QFont::DemiBold));
    _remove->setEnabled(!_deleting);
}

// The QPointer parameter lives in the coroutine's frame and turns null when the page is deleted,
// so it must be tested after the wait before any member is touched. Without an answer nothing
// changes and the rows keep saying "获取中...".
QCoro::Task<> DeviceSettingsPage::loadDevicePassword(QPointer<DeviceSettingsPage> self) {
    auto fetched = AppAuthApi::fetchDevicePassword(self->_device.uid);
    const std::optional<DevicePasswordInfo> info = co_await std::move(fetched);
    if (!self || !info) co_return;
    self->_devicePassword = info->password;
    self->_isOwner = info->isOwner;
    self->_ownerMasked = info->ownerMasked;
    self->rebuild();
}

// The home screen does the renaming and is addressed by card id here, not by uid. The result is
// not looked at: rebuild() shows whatever name the live card has afterwards.
QCoro::Task<> DeviceSettingsPage::renameTask(QPointer<DeviceSettingsPage> self) {
    if (!self->_state) co_return;
    auto renamed = self->_state->_renameDevice(self->_device.id);
    co_await std::move(renamed);
    if (self) self->rebuild();
}

QCoro::Task<> DeviceSettingsPage::sentryTask(QPointer<DeviceSettingsPage> self, bool value) {
    // Setting the flag and rebuilding before the request disables the switch at once.
    self->_savingSentryPref = true;
    self->rebuild();
    bool saved = false;
    try {
        auto sent = SentryAlerts::setPrefs(self->_device.uid, value);
        saved = co_await std::move(sent);
    } catch (...) {
        // The flag must be cleared on this path too, or the switch would stay disabled for the
        // life of the page. The page may have gone during the wait, so it is tested even here; the
        // exception then travels on.
        if (self) {
            self->_savingSentryPref = false;
            self->rebuild();
        }
        throw;
    }
    if (!self) co_return;
    self->_savingSentryPref = false;
    self->rebuild();
    if (!saved) self->toast(::tr(u"设置没有保存成功，请稍后再试"_s));
}

QCoro::Task<> DeviceSettingsPage::cloudPrefTask(QPointer<DeviceSettingsPage> self, bool value) {
    self->_savingCloudPref = true;
    self->rebuild();
    std::optional<DeviceMember> member;
    try {
        auto sent = DeviceStorageApi::setCloudDeleteAfterDownload(self->_device.uid, value);
        member = co_await std::move(sent);
    } catch (const AppException &e) {
        // An AppException counts as an ordinary failed save: it is logged, member stays empty, and
        // the code below clears the flag and shows the message. Other exceptions clear the flag
        // and are thrown on.
        appPrint(u"[CLOUD] set delete_after_download failed: "_s + e.message());
    } catch (...) {
        if (self) {
            self->_savingCloudPref = false;
            self->rebuild();
        }
        throw;
    }
    if (!self) co_return;
    self->_savingCloudPref = false;
    if (!member) {
        self->rebuild();
        self->toast(::tr(u"设置没有保存成功，请稍后再试"_s));
        co_return;
    }
    // The page's copy comes first, because rebuild() and the fallback of liveDevice() read it. The
    // home list then gets the live card with only the membership replaced, so a name or status
    // that changed during the wait is not overwritten by the card as opened. The settings store is
    // written even when the home screen has gone.
    self->_device = self->_device.copyWith({.member = *member});
    if (self->_state) self->_state->_replaceDevice(self->liveDevice().copyWith({.member = *member}));
    AppSettingsStore::saveMemberForUid(self->_device.uid, *member);
    self->rebuild();
}

QCoro::Task<> DeviceSettingsPage::deleteTask(QPointer<DeviceSettingsPage> self) {
    if (!self->_state) co_return;
    self->_deleting = true;
    self->rebuild();
    bool removed = false;
    try {
        // The live card is handed over rather than the one opened. A false answer leaves the page
        // open with the button enabled again.
        auto removing = self->_state->_removeDevice(self->liveDevice());
        removed = co_await std::move(removing);
    } catch (...) {
        if (self) {
            self->_deleting = false;
            self->rebuild();
        }
        throw;
    }
    if (!self) co_return;
    self->_deleting = false;
    self->rebuild();
    // The device is gone, so is its page, even under one pushed meanwhile.
    if (removed) Navigator::removeFrom(self);
}

QCoro::Task<> DeviceSettingsPage::rebootTask(QPointer<DeviceSettingsPage> self) {
    // The flow watches the page itself and stops when it goes. Nothing of the page is used after
    // the wait, so no check follows, and the flow's answer is not needed.
    auto flow = showDeviceRebootFlow(self, self->liveDevice().uid);
    co_await std::move(flow);
}

// The sharing page starts from the card as it is at the moment of the click.
void DeviceSettingsPage::openSharing() { Navigator::pushFrom(this, new DeviceSharingPage(liveDevice())); }

void DeviceSettingsPage::openWifi() {
    // The hotspot page takes a reference to the home state, so it cannot be opened once that has
    // gone.
    if (!_state) return;
    Navigator::pushFrom(this, new WifiHotspotPage(*_state, _device.uid));
}

QCoro::Task<> DeviceSettingsPage::changePasswordTask(QPointer<DeviceSettingsPage> self) {
    // The dialog is a child of the page and is deleted with it, hence a guarded pointer of its
    // own. If the password has not arrived yet, the current password field starts empty.
    QPointer<DevicePasswordChangeDialog> dialog =
        new DevicePasswordChangeDialog(self->_device.uid, self->_devicePassword.value_or(QString()), self);
    auto closed = waitForDialog(QPointer<QDialog>(dialog.data()));
    const int code = co_await std::move(closed);
    if (!dialog) co_return;
    // Copied out before the dialog is disposed of. The dialog is disposed of on every result, and
    // only an accepted one changes the page.
    const QString changedTo = dialog->changedTo();
    disposeAfterDialog(dialog);
    if (!self || code != QDialog::Accepted) co_return;
    // The new password is taken from the dialog, so the page shows it without asking the cloud
    // again.
    self->_devicePassword = changedTo;
    self->rebuild();
    self->toast(::tr(u"设备密码已修改"_s));
}

// ---- the password change dialog ----------------------------------------------------

DevicePasswordChangeDialog::DevicePasswordChangeDialog(QString uid, QString current, QWidget *parent)
    : QDialog(parent), _uid(std::move(uid)) {
    setObjectName(u"DevicePasswordChangeDialog"_s);
    setModal(true);
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceL);
    col->setSpacing(AppTheme::kSpaceM);
    _title = new QLabel(this);
    col->addWidget(_title);
    // Builds one hidden password field with its own eye and adds it to the layout, so the order of
    // the calls is the order on screen. Each eye flips the shared _shown, so a click on one
    // reveals or hides all three fields.
    auto field = [this, col](const QString &name, const QString &label) {
        auto *f = new LabeledTextField(FieldText{label}, FieldBorder::underline, this);
        f->setObjectName(name);
        f->edit()->setEchoMode(QLineEdit::Password);
        f->edit()->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
        auto *eye = new PasswordEyeButton(f);
        f->setTrailingButton(eye);
        connect(eye, &QToolButton::clicked, this, [this] { setShown(!_shown); });
        _eyes << eye;
        col->addWidget(f);
        return f;
    };
    _current = field(u"currentPassword"_s, trMark(u"当前密码"_s));
    _current->setPlaceholder(FieldText{trMark(u"初始为设备 ID 后 6 位"_s)});
    _current->edit()->setText(current);
    _new = field(u"newPassword"_s, trMark(u"新密码"_s));
    _new->setPlaceholder(FieldText{trMark(u"至少 6 位"_s)});
    _confirm = field(u"confirmPassword"_s, trMark(u"确认新密码"_s));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _cancel = new QPushButton(this);
    _cancel->setObjectName(u"cancel"_s);
    _cancel->setAutoDefault(false);
    _ok = new QPushButton(this);
    _ok->setObjectName(u"ok"_s);
    // Enter submits. Cancel has autoDefault off, so it does not become the default button when it
    // gets the focus.
    _ok->setDefault(true);
    buttons->addWidget(_cancel);
    buttons->addWidget(_ok);
    col->addLayout(buttons);
    _notice = new SignInSnackBar(this);
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_ok, &QPushButton::clicked, this, [this] {
        if (!_submitting) startDetached(submit(this));
    });
    setShown(false);
    retranslate();
}

void DevicePasswordChangeDialog::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QDialog::changeEvent(event);
}

// Also runs when a submission starts and ends, because the OK button's text depends on
// _submitting. The height is fitted last, once the texts and the title font are in place.
void DevicePasswordChangeDialog::retranslate() {
    const QString title = ::tr(u"修改设备密码"_s);
    setWindowTitle(title);
    _title->setText(title);
    _title->setFont(AppTheme::font(AppTheme::kTextTitle + 1, QFont::DemiBold));
    _cancel->setText(::tr(u"取消"_s));
    _ok->setText(_submitting ? ::tr(u"提交中..."_s) : ::tr(u"确定"_s));
    for (PasswordEyeButton *eye : std::as_const(_eyes))
        eye->setToolTip(_shown ? ::tr(u"隐藏密码"_s) : ::tr(u"显示密码"_s));
    AppTheme::fitDialogHeight(this, 420);
}

// The one place that changes _shown, which keeps the fields, the icons and the tooltips in step.
// It uses all three field pointers, so the constructor calls it only after they are made.
void DevicePasswordChangeDialog::setShown(bool shown) {
    _shown = shown;
    for (LabeledTextField *f : {_current, _new, _confirm})
        f->edit()->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    for (PasswordEyeButton *eye : std::as_const(_eyes)) {
        eye->setOpen(shown);
        eye->setToolTip(shown ? ::tr(u"隐藏密码"_s) : ::tr(u"显示密码"_s));
    }
}

QCoro::Task<> DevicePasswordChangeDialog::submit(QPointer<DevicePasswordChangeDialog> self) {
    // Spaces at both ends are dropped from all three inputs, so " abc123 " and "abc123" count as
    // equal and "abc123" is what would be sent. The current password is not checked here; that is
    // left to the request.
    const QString current = self->_current->text().trimmed();
    const QString next = self->_new->text().trimmed();
    // Both local checks return before _submitting is set, so a rejected input leaves the dialog
    // ready for another try and sends nothing.
    if (const std::optional<QString> problem = validateNewDevicePassword(self->_uid, next)) {
        self->_notice->showMessage(FieldText{*problem});
        co_return;
    }
    if (self->_confirm->text().trimmed() != next) {
        self->_notice->showMessage(FieldText{trMark(u"两次输入的新密码不一致"_s)});
        co_return;
    }
    self->_submitting = true;
    self->_ok->setEnabled(false);
    self->retranslate();
    // The new password goes first, then the current one, then the uid. All three are strings, so
    // the compiler would not notice a swap.
    auto changing = AppAuthApi::changeDevicePassword(next, current, self->_uid);
    const QString error = co_await std::move(changing);
    if (!self) co_return;
    self->_submitting = false;
    self->_ok->setEnabled(true);
    self->retranslate();
    // An empty string means success; anything else is the message to show, and the dialog stays
    // open with the input kept.
    if (!error.isEmpty()) {
        self->_notice->showMessage(FieldText{error});
        co_return;
    }
    // Must be stored before accept(), which closes the dialog: changePasswordTask() is waiting for
    // that and reads changedTo() next.
    self->_changedTo = next;
    self->accept();
}

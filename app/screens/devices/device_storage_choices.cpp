/*
 * Lets the user choose the preferred storage medium of a device and switch the automatic backup of
 * its recordings. User actions start coroutines that send the command through the two callbacks
 * given at construction and show the reply as a message. rebuild() derives the controls from the
 * device, the preferred medium and the last backup status, and runs after each change to them made
 * here. _switching locks both controls while a medium command is under way, and _pendingBackup
 * holds the switch at the requested value until the device's status agrees.
 */
#include "screens/devices/device_storage_choices.h"

#include "core/app_clock.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "home/device_settings_rules.h"
#include "hub/device_health_state.h"
#include "models/app_settings_store.h"
#include "screens/devices/settings_widgets.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/password_field.h"
#include "screens/widgets/sign_in_widgets.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;
using namespace DeviceSettingsRules;

DeviceStorageChoices::DeviceStorageChoices(DeviceItem device, BridgeModeCallback onBridgeMode,
                                           BackupCallback onBackup, SignInSnackBar *notice, QWidget *parent)
    : QWidget(parent),
      _device(std::move(device)),
      _onBridgeMode(std::move(onBridgeMode)),
      _onBackup(std::move(onBackup)),
      _notice(notice) {
    setObjectName(u"storageChoices"_s);
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceM, AppTheme::kSpaceL, AppTheme::kSpaceM);
    col->setSpacing(AppTheme::kSpaceS);
    _mediumLabel = new QLabel(this);
    _mediumLabel->setFont(AppTheme::font(AppTheme::kTextBody + 1));
    col->addWidget(_mediumLabel);
    _medium = new QComboBox(this);
    _medium->setObjectName(u"mediumChoice"_s);
    _medium->setMinimumHeight(36);
    // In the page's face: a drop-down left alone draws in the platform's.
    _medium->setFont(AppTheme::font(AppTheme::kTextBody));
    // The items start without text, which rebuild() fills in by language. The stored value is what
    // onMediumChosen() reads back.
    _medium->addItem(QString(), int(AppBridgeMediumPreference::tfCard));
    _medium->addItem(QString(), int(AppBridgeMediumPreference::usbDisk));
    _mediumLabel->setBuddy(_medium);
    col->addWidget(_medium);
    _helper = new QLabel(this);
    _helper->setObjectName(u"mediumHelper"_s);
    _helper->setTextFormat(Qt::PlainText);
    _helper->setWordWrap(true);
    _helper->setFont(AppTheme::font(AppTheme::kTextSmall));
    _helper->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textSecondary())));
    col->addWidget(_helper);

    _backupBlock = new QWidget(this);
    _backupBlock->setObjectName(u"backupBlock"_s);
    auto *bl = new QVBoxLayout(_backupBlock);
    bl->setContentsMargins(0, AppTheme::kSpaceS, 0, 0);
    bl->setSpacing(AppTheme::kSpaceM);
    auto *divider = new QWidget(_backupBlock);
    divider->setFixedHeight(1);
    AppTheme::fillBackground(divider, AppTheme::divider());
    bl->addWidget(divider);
    auto *row = new QHBoxLayout;
    auto *texts = new QVBoxLayout;
    _backupTitle = new QLabel(_backupBlock);
    _backupTitle->setFont(AppTheme::font(AppTheme::kTextBody + 1));
    _backupSubtitle = new QLabel(_backupBlock);
    _backupSubtitle->setObjectName(u"backupSubtitle"_s);
    // What the device reports of its backup, as it says it.
    _backupSubtitle->setTextFormat(Qt::PlainText);
    _backupSubtitle->setWordWrap(true);
    _backupSubtitle->setFont(AppTheme::font(AppTheme::kTextSmall));
    _backupSubtitle->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textSecondary())));
    texts->addWidget(_backupTitle);
    texts->addWidget(_backupSubtitle);
    row->addLayout(texts, 1);
    _backupSwitch = new SettingsSwitch(_backupBlock);
    _backupSwitch->setObjectName(u"backupSwitch"_s);
    row->addWidget(_backupSwitch, 0, Qt::AlignTop);
    bl->addLayout(row);
    col->addWidget(_backupBlock);

    // activated is emitted for the user's picks only, not when rebuild() sets the index.
    connect(_medium, &QComboBox::activated, this, [this](int index) { onMediumChosen(index); });
    connect(_backupSwitch, &SettingsSwitch::clicked, this, [this](bool on) {
        // A click during a medium change sends nothing; rebuild() sets the switch back to the
        // value held here.
        if (_switching) {
            rebuild();
            return;
        }
        startDetached(backupTask(this, on));
    });

    // The choice stored on this computer for this device, once the block is
    // shown.
    QPointer<DeviceStorageChoices> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self) return;
        self->_preferred = AppSettingsStore::loadBridgeMedium(self->_device.uid);
        self->rebuild();
    });
    // Runs before the timer above can fire, so the first view is built without the stored choice
    // and the timer's rebuild adds it.
    rebuild();
}

// Also the point where a waiting backup request is compared with the latest status, since
// rebuild() does that check.
void DeviceStorageChoices::setDevice(const DeviceItem &device) {
    _device = device;
    rebuild();
}

void DeviceStorageChoices::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) rebuild();
    QWidget::changeEvent(event);
}

void DeviceStorageChoices::rebuild() {
    const AppLanguage language = L10n::language();
    _mediumLabel->setText(::tr(u"存储设备优先"_s));
    // While this is set onMediumChosen() returns at once, so filling the box cannot be taken for a
    // choice.
    _filling = true;
    _medium->setItemText(0, AppBridgeMediumPreferenceUi::label(AppBridgeMediumPreference::tfCard, language));
    _medium->setItemText(1, AppBridgeMediumPreferenceUi::label(AppBridgeMediumPreference::usbDisk, language));
    const std::optional<AppBridgeMediumPreference> effective = _effectiveMedium(_device, _preferred);
    // The enumerator's number serves as the row index, so the items must be added in the order of
    // the enumeration. Without an effective medium the index is -1 and the box shows no selection.
    _medium->setCurrentIndex(effective ? int(*effective) : -1);
    _filling = false;
    _medium->setEnabled(_device.isConnected && !_switching);
    _helper->setText(_mediumHelper(_device, language));

    const std::optional<AppBackupStatus> status =
        DeviceStorageApi::lastBackupStatus(normalizedDeviceUid(_device.uid));
    // The backup block appears only after the device has given a good status. Without one the rest
    // is skipped and a pending request is left as it is.
    const bool offered = status && status->ok;
    _backupBlock->setVisible(offered);
    if (!offered) return;
    // Ends the wait once the status agrees or kPendingBackupMs has passed. If the user switched on
    // and the status still says off, the switch stays on; when the time is up it falls back to
    // off. The limit is looked at only when rebuild() runs.
    if (_pendingBackup) {
        if (*_pendingBackup == status->on)
            _pendingBackup.reset();
        else if (_pendingBackupAt && AppClock::monotonicMs() - *_pendingBackupAt > kPendingBackupMs)
            _pendingBackup.reset();
    }
    _backupSwitch->setChecked(_pendingBackup.value_or(status->on));
    const QString medium = _backupMediumName(_device.bridgeMode);
    const QString description =
        trf(u"插上{0}后，车新录的录像自动复制一份过去；{0}始终留 2 GB 空间，满了删最早的备份；看直播、下载时暂停。"_s,
            {medium});
    const QString state =
        _device.isConnected ? _backupStatusText(*status, _device.bridgeMode) : ::tr(u"设备离线，上线后可设置。"_s);
    _backupTitle->setText(::tr(u"录像自动备份"_s));
    _backupSwitch->setAccessibleName(_backupTitle->text());
    // The state takes the first line when there is one; an empty state leaves the description
    // alone, without a blank line above it.
    _backupSubtitle->setText(state.isEmpty() ? description : state + u'\n' + description);
    _backupSwitch->setEnabled(_device.isConnected && !_switching);
}

void DeviceStorageChoices::toast(const QString &text) {
    if (_notice && !text.isEmpty()) _notice->showMessage(FieldText{text});
}

void DeviceStorageChoices::onMediumChosen(int index) {
    if (_filling) return;
    const QVariant data = _medium->itemData(index);
    // A negative index or an item without data is no choice.
    if (index < 0 || !data.isValid()) return;
    const auto choice = AppBridgeMediumPreference(data.toInt());
    const std::optional<AppBridgeMediumPreference> effective = _effectiveMedium(_device, _preferred);
    // The dropdown shows the effective medium until the device reports the
    // new preference.
    rebuild();
    // With the card in effect, picking the card again ends here, while picking the disk goes on to
    // the question.
    if (_switching || choice == effective) return;
    startDetached(mediumTask(this, choice));
}

// Asks first if the device is connected, then stores the choice and sends the command. For an
// offline device the question is skipped: the choice is kept on this computer and the user is told
// to wait.
QCoro::Task<> DeviceStorageChoices::mediumTask(QPointer<DeviceStorageChoices> self, AppBridgeMediumPreference choice) {
    if (self->_device.isConnected) {
        QPointer<SettingsQuestionDialog> dialog = new SettingsQuestionDialog(
            u"SwitchMediumDialog"_s, trMark(u"切换存储设备"_s),
            trMark(u"切换后，新录像从现在开始备份到另一张存储设备。原存储设备上已有的录像会保留，空间不足时从最早的开始清理。"_s),
            {}, trMark(u"取消"_s), trMark(u"确定"_s), self);
        const bool yes = co_await askQuestion(dialog);
        if (!yes || !self) co_return;
    }
    self->_preferred = choice;
    // From here each way out must clear the flag again, or both controls would stay locked. Only
    // when the block itself is gone is there nothing to clear.
    self->_switching = true;
    self->rebuild();
    try {
        AppSettingsStore::saveBridgeMedium(self->_device.uid, choice);
    } catch (const std::exception &) {
        // The choice still holds while the screen is open; the command goes
        // out all the same.
    }
    // The card may have changed while the question was open.
    const DeviceItem card = self->_device;
    if (!card.isConnected) {
        self->_switching = false;
        self->rebuild();
        self->toast(::tr(u"设备离线，请等设备上线后再设置。"_s));
        co_return;
    }
    const AppBridgeMode mode = choice == AppBridgeMediumPreference::usbDisk ? AppBridgeMode::usbDisk
                                                                            : AppBridgeMode::tfCard;
    // Uses the device as copied after the question, so the command matches the state that was just
    // checked.
    auto sent = self->_onBridgeMode(card.id, mode);
    const AppMqttCommandResult result = co_await std::move(sent);
    if (!self) co_return;
    self->_switching = false;
    self->rebuild();
    self->toast(result.message);
}

QCoro::Task<> DeviceStorageChoices::backupTask(QPointer<DeviceStorageChoices> self, bool value) {
    // Set before rebuild(), which would otherwise put the switch back to the last reported value.
    // A monotonic time is stored so that changing the system clock cannot stretch or cut the wait.
    self->_pendingBackup = value;
    self->_pendingBackupAt = AppClock::monotonicMs();
    self->rebuild();
    auto sent = self->_onBackup(self->_device.id, value);
    const AppMqttCommandResult result = co_await std::move(sent);
    if (!self) co_return;
    // A refused command returns the switch to the reported value at once. After a success the
    // request stays pending, because the status may still hold the old value.
    if (!result.ok) self->_pendingBackup.reset();
    self->rebuild();
    self->toast(result.message);
}

#include "screens/devices/device_settings_page.h"

#include "core/app_clock.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "home/home_page_state.h"
#include "hub/device_health_state.h"
#include "models/device_item.h"
#include "screens/me/about_page.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/navigator.h"
#include "screens/widgets/sign_in_widgets.h"

#include <QButtonGroup>
#include <QAbstractButton>
#include <QPainter>
#include <QEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qint64 kRefreshMs = 1'000;

QFrame *whiteGroup(const QString &name, QWidget *parent) {
    auto *group = new QFrame(parent);
    group->setObjectName(name);
    group->setStyleSheet(u"QFrame#%1 { background: white; border-radius: 12px; }"_s.arg(name));
    return group;
}

QLabel *sectionCaption(const QString &source, QWidget *parent) {
    auto *label = new TranslatedLabel(source, {}, parent);
    label->setFont(AppTheme::font(AppTheme::kTextSmall));
    label->setStyleSheet(u"color: %1; padding-left: %2px;"_s.arg(AppTheme::css(AppTheme::textSecondary()))
                             .arg(AppTheme::kSpaceL));
    return label;
}

// One of the two storage media, as a segment of a pill-shaped choice.
QPushButton *segment(const QString &name, QWidget *parent) {
    auto *b = new QPushButton(parent);
    b->setObjectName(name);
    b->setCheckable(true);
    b->setAutoDefault(false);
    b->setCursor(Qt::PointingHandCursor);
    b->setMinimumHeight(36);
    b->setMinimumWidth(96);
    QColor tint = AppTheme::accent();
    tint.setAlpha(28);
    b->setStyleSheet(u"QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 18px;"
                     " padding: 0 18px; }"
                     "QPushButton:checked { background: %4; color: %5; border-color: %5; }"
                     "QPushButton:disabled { color: %6; }"
                     "QPushButton:focus { border-width: 2px; }"_s.arg(
                         AppTheme::css(AppTheme::surface()), AppTheme::css(AppTheme::textPrimary()),
                         AppTheme::css(AppTheme::divider()), AppTheme::css(tint), AppTheme::css(AppTheme::accent()),
                         AppTheme::css(AppTheme::textMuted())));
    return b;
}

DeviceItem openedCard(const HomePageState &state, const QString &cardId) {
    if (std::optional<DeviceItem> card = state.card(cardId)) return *card;
    DeviceItem gone;
    gone.id = cardId;
    return gone;
}

// An on/off switch: a pill with a knob, orange while on.
class SwitchButton : public QAbstractButton {
public:
    explicit SwitchButton(QWidget *parent = nullptr) : QAbstractButton(parent) {
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }
    QSize sizeHint() const override { return QSize(46, 28); }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF track = QRectF(rect()).adjusted(1, 3, -1, -3);
        QColor on = AppTheme::accent();
        if (!isEnabled()) on = AppTheme::accentDisabled();
        p.setPen(hasFocus() ? QPen(AppTheme::accentPressed(), 2) : Qt::NoPen);
        p.setBrush(isChecked() ? on : AppTheme::divider().darker(108));
        p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
        const qreal d = track.height() - 4;
        const qreal x = isChecked() ? track.right() - 2 - d : track.left() + 2;
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(x, track.top() + 2, d, d));
    }
};

// Until the full settings screen exists: the device's name and number, its
// rename and removal, and the storage medium and backup commands.
class DeviceSettingsStandIn : public QWidget {
public:
    DeviceSettingsStandIn(HomePageState &state, const QString &cardId)
        : _state(&state), _device(openedCard(state, cardId)) {
        setObjectName(u"DeviceSettingsPage"_s);
        QScrollArea *scroll = AppTopBar::framePage(this, trMark(u"设备设置"_s), true, AppTheme::background());
        auto *canvas = new QWidget;
        AppTheme::fillBackground(canvas, AppTheme::background());
        auto *centre = new QHBoxLayout(canvas);
        centre->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceXl, AppTheme::kSpaceL, AppTheme::kSpaceXl);
        auto *column = new QWidget(canvas);
        column->setMaximumWidth(560);
        auto *col = new QVBoxLayout(column);
        col->setContentsMargins(0, 0, 0, 0);
        col->setSpacing(AppTheme::kSpaceS);
        centre->addWidget(column, 1);
        scroll->setWidget(canvas);

        // The device.
        QFrame *head = whiteGroup(u"deviceHead"_s, column);
        auto *headLayout = new QVBoxLayout(head);
        headLayout->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceL);
        headLayout->setSpacing(AppTheme::kSpaceXs);
        _name = new QLabel(head);
        _name->setObjectName(u"deviceName"_s);
        _name->setFont(AppTheme::font(AppTheme::kTextLarge - 2, QFont::DemiBold));
        _name->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textPrimary())));
        _number = new QLabel(head);
        _number->setObjectName(u"deviceNumber"_s);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPixelSize(AppTheme::kTextSmall);
        _number->setFont(mono);
        _number->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textSecondary())));
        _number->setTextInteractionFlags(Qt::TextSelectableByMouse);
        headLayout->addWidget(_name);
        headLayout->addWidget(_number);
        col->addWidget(head);
        col->addSpacing(AppTheme::kSpaceS);

        QFrame *rows = whiteGroup(u"deviceRows"_s, column);
        auto *rowsLayout = new QVBoxLayout(rows);
        // Far enough from the rounded corners that the row's square ones hide.
        rowsLayout->setContentsMargins(0, 8, 0, 8);
        _rename = new AboutDocRow(trMark(u"编辑设备名"_s), rows);
        _rename->setObjectName(u"renameRow"_s);
        rowsLayout->addWidget(_rename);
        col->addWidget(rows);
        col->addSpacing(AppTheme::kSpaceS);

        // Storage.
        col->addWidget(sectionCaption(trMark(u"存储介质"_s), column));
        QFrame *storage = whiteGroup(u"storageBlock"_s, column);
        auto *storageLayout = new QVBoxLayout(storage);
        storageLayout->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceM, AppTheme::kSpaceL, AppTheme::kSpaceM);
        storageLayout->setSpacing(AppTheme::kSpaceM);
        auto *media = new QHBoxLayout;
        media->setSpacing(AppTheme::kSpaceS);
        _tf = segment(u"tfCardChoice"_s, storage);
        _usb = segment(u"usbDiskChoice"_s, storage);
        auto *group = new QButtonGroup(this);
        group->setExclusive(false);
        group->addButton(_tf);
        group->addButton(_usb);
        media->addWidget(_tf);
        media->addWidget(_usb);
        media->addStretch(1);
        storageLayout->addLayout(media);
        // The backup row, with the line above it: only for a device that
        // reports it offers the backup.
        _backupBlock = new QWidget(storage);
        _backupBlock->setObjectName(u"backupBlock"_s);
        auto *backupLayout = new QVBoxLayout(_backupBlock);
        backupLayout->setContentsMargins(0, 0, 0, 0);
        backupLayout->setSpacing(AppTheme::kSpaceM);
        auto *divider = new QWidget(_backupBlock);
        divider->setFixedHeight(1);
        AppTheme::fillBackground(divider, AppTheme::divider());
        backupLayout->addWidget(divider);
        auto *backupRow = new QHBoxLayout;
        _backupLabel = new QLabel(_backupBlock);
        _backupLabel->setFont(AppTheme::font(16));
        _backupLabel->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(AppTheme::textPrimary())));
        _backup = new SwitchButton(_backupBlock);
        _backup->setObjectName(u"backupSwitch"_s);
        _backupLabel->setBuddy(_backup);
        backupRow->addWidget(_backupLabel, 1);
        backupRow->addWidget(_backup);
        backupLayout->addLayout(backupRow);
        storageLayout->addWidget(_backupBlock);
        col->addWidget(storage);
        col->addSpacing(AppTheme::kSpaceXl);

        _remove = new QPushButton(column);
        _remove->setObjectName(u"removeButton"_s);
        _remove->setAutoDefault(false);
        _remove->setCursor(Qt::PointingHandCursor);
        _remove->setMinimumHeight(AppTheme::kButtonHeight);
        _remove->setStyleSheet(u"QPushButton { background: white; color: %1; border: 1px solid %1;"
                               " border-radius: %2px; }"
                               "QPushButton:hover, QPushButton:pressed { background: %3; }"
                               "QPushButton:disabled { color: %4; border-color: %4; }"
                               "QPushButton:focus { border-width: 2px; }"_s.arg(AppTheme::css(AppTheme::danger()))
                                   .arg(AppTheme::kButtonHeight / 2)
                                   .arg(AppTheme::css(QColor(0xFD, 0xEC, 0xEC)))
                                   .arg(AppTheme::css(AppTheme::textMuted())));
        col->addWidget(_remove);
        col->addStretch(1);

        _notice = new SignInSnackBar(this);

        connect(_rename, &AboutDocRow::activated, this, [this] {
            if (_state) startDetached(_state->_renameDevice(_device.id));
        });
        connect(_remove, &QPushButton::clicked, this, [this] { startDetached(removeTask(this)); });
        connect(_tf, &QPushButton::clicked, this, [this] { chooseMedium(AppBridgeMode::tfCard); });
        connect(_usb, &QPushButton::clicked, this, [this] { chooseMedium(AppBridgeMode::usbDisk); });
        connect(_backup, &SwitchButton::clicked, this, [this](bool on) { startDetached(backupTask(this, on)); });
        connect(&state, &HomePageState::changed, this, [this] { refresh(); });
        // The live list is read again every second as well: a card changed
        // without a rebuild shows here all the same.
        _tick = new ClockTimer(this);
        _tick->setInterval(kRefreshMs);
        connect(_tick, &ClockTimer::timeout, this, [this] { refresh(); });
        _tick->start();

        retranslate();
        refresh();
    }

protected:
    void changeEvent(QEvent *event) override {
        if (event->type() == QEvent::LanguageChange) retranslate();
        QWidget::changeEvent(event);
    }

private:
    // The card as the home screen holds it now; the one opened when it has
    // gone from the list.
    DeviceItem liveDevice() const {
        if (_state)
            for (const DeviceItem &d : std::as_const(_state->_devices))
                if (d.uid == _device.uid) return d;
        return _device;
    }

    void refresh() {
        const DeviceItem live = liveDevice();
        _name->setText(live.name);
        _number->setText(_device.uid);
        const std::optional<AppBridgeMode> mode = parseAppBridgeMode(live.bridgeMode);
        _tf->setChecked(mode == AppBridgeMode::tfCard);
        _usb->setChecked(mode == AppBridgeMode::usbDisk);
        _tf->setEnabled(!_busy);
        _usb->setEnabled(!_busy);
        _backup->setEnabled(!_busy);
        const std::optional<AppBackupStatus> backup =
            DeviceStorageApi::lastBackupStatus(normalizedDeviceUid(_device.uid));
        const bool offered = backup && backup->ok;
        _backupBlock->setVisible(offered);
        if (offered) {
            // A switch asked for shows as asked until the device reports it.
            if (_backupRequested && !_busy && backup->on == *_backupRequested) _backupRequested.reset();
            _backup->setChecked(_backupRequested.value_or(backup->on));
        }
        _remove->setEnabled(!_removing);
    }

    void retranslate() {
        _tf->setText(::tr(u"TF卡"_s));
        _tf->setFont(AppTheme::font(AppTheme::kTextBody));
        _usb->setText(::tr(u"U盘"_s));
        _usb->setFont(AppTheme::font(AppTheme::kTextBody));
        _backupLabel->setText(::tr(u"自动备份"_s));
        _backup->setAccessibleName(_backupLabel->text());
        _remove->setText(::tr(u"删除设备"_s));
        _remove->setFont(AppTheme::font(16, QFont::DemiBold));
    }

    void showResult(const AppMqttCommandResult &result) {
        if (!result.message.isEmpty()) _notice->showMessage(FieldText{result.message});
    }

    void chooseMedium(AppBridgeMode mode) {
        // The choice shows what the device reports, not what was pressed.
        refresh();
        if (_busy) return;
        startDetached(mediumTask(this, mode));
    }

    static QCoro::Task<> mediumTask(QPointer<DeviceSettingsStandIn> self, AppBridgeMode mode) {
        if (!self || !self->_state) co_return;
        self->_busy = true;
        self->refresh();
        const AppMqttCommandResult result = co_await self->_state->_sendBridgeModeCommand(self->_device.id, mode);
        if (!self) co_return;
        self->_busy = false;
        self->refresh();
        self->showResult(result);
    }

    static QCoro::Task<> backupTask(QPointer<DeviceSettingsStandIn> self, bool enable) {
        if (!self || !self->_state) co_return;
        self->_busy = true;
        self->_backupRequested = enable;
        self->refresh();
        const AppMqttCommandResult result = co_await self->_state->_sendBackupCommand(self->_device.id, enable);
        if (!self) co_return;
        self->_busy = false;
        // A refused command leaves the switch as the device reports it.
        if (!result.ok) self->_backupRequested.reset();
        self->refresh();
        self->showResult(result);
    }

    static QCoro::Task<> removeTask(QPointer<DeviceSettingsStandIn> self) {
        if (!self || !self->_state) co_return;
        self->_removing = true;
        self->refresh();
        const DeviceItem card = self->liveDevice();
        const bool removed = co_await self->_state->_removeDevice(card);
        if (!self) co_return;
        self->_removing = false;
        self->refresh();
        // The device is gone, so is its page, even under one pushed meanwhile.
        if (removed) Navigator::removeFrom(self);
    }

    QPointer<HomePageState> _state;
    DeviceItem _device;
    bool _busy = false;
    bool _removing = false;
    QLabel *_name;
    QLabel *_number;
    AboutDocRow *_rename;
    QPushButton *_tf;
    QPushButton *_usb;
    QWidget *_backupBlock;
    QLabel *_backupLabel;
    // The backup state last asked for, until the device reports it.
    std::optional<bool> _backupRequested;
    SwitchButton *_backup;
    QPushButton *_remove;
    SignInSnackBar *_notice;
    ClockTimer *_tick;
};

}  // namespace

QWidget *makeDeviceSettingsPage(HomePageState &state, const QString &cardId) {
    return new DeviceSettingsStandIn(state, cardId);
}

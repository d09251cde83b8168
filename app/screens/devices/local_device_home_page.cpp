/*
 * Lays out the home of one device reached over its own hotspot: a title bar with a menu, a link
 * banner, a stacked body and two tab buttons. The constructor makes the widgets once, and
 * rebuild() then derives the banner, live view, recordings page and tab look from _tab and the
 * link's current state, so a state change is made by setting the field and calling it. The live
 * view exists for the page's whole life, while the recordings page exists only while its tab is
 * selected. Link checks and the password dialog run as detached coroutines that hold the page
 * through a QPointer, because it may close while they wait.
 */
#include "screens/devices/local_device_home_page.h"

#include "core/error_guard.h"
#include "core/l10n.h"
#include "devices/local_device_link.h"
#include "models/device_storage_source.h"
#include "screens/devices/device_password_dialogs.h"
#include "screens/home/home_shell.h"
#include "screens/player/live_monitor_page.h"
#include "screens/recordings/media_filelist_page.h"
#include "screens/recordings/recordings_icons.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/navigator.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

// Starts from the generic hotspot record and overrides what no account or server has told this
// page. The storage and bridge flags are marked not known, rather than known to be absent.
DeviceItem LocalDeviceHomePage::deviceRecord(const QString &uid, const QString &vehicle) {
    DeviceItem card = DeviceItem::forHotspotDevice(uid, vehicle);
    card.isOwner = true;
    card.ownerMasked.clear();
    card.diskWarn.clear();
    card.tfCardPresent = false;
    card.tfCardKnown = false;
    card.usbStoragePresent = false;
    card.usbStorageKnown = false;
    card.bridgeModeKnown = false;
    card.wifiPolicy = u"off"_s;
    return card;
}

// The constructor and rebuild() both pass the vehicle through here, so the live view is never
// handed the unknown model.
VehicleModel LocalDeviceHomePage::liveVehicle(const QString &vehicle) {
    const VehicleModel model = parseVehicleModel(vehicle);
    return model == VehicleModel::unknown ? VehicleModel::tesla : model;
}

// The number is trimmed and upper-cased once here, so the link calls, the title and the recordings
// key all use one spelling; the vehicle word is kept as given.
LocalDeviceHomePage::LocalDeviceHomePage(QString uid, QString vehicle, QWidget *parent)
    : QWidget(parent), _uid(uid.trimmed().toUpper()), _vehicle(std::move(vehicle)) {
    setObjectName(u"LocalDeviceHomePage"_s);
    AppTheme::fillBackground(this, AppTheme::background());
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The title gives up its stretch and the suffix takes it, so the suffix follows the title
    // directly and the menu button is pushed to the far end. The cast relies on the bar's layout
    // being a horizontal box.
    auto *bar = new AppTopBar(u"热点直连"_s, false, this);
    auto *barRow = static_cast<QHBoxLayout *>(bar->layout());
    barRow->setStretchFactor(bar->titleLabel(), 0);
    // A number ending in 12345678 shows as " · VYR_12345678"; one shorter than eight characters is
    // shown whole.
    _titleSuffix = new QLabel(u" · VYR_"_s + _uid.right(8), bar);
    // The number is shown literally, never read as rich text.
    _titleSuffix->setTextFormat(Qt::PlainText);
    _titleSuffix->setObjectName(u"titleSuffix"_s);
    _titleSuffix->setFont(bar->titleLabel()->font());
    _titleSuffix->setStyleSheet(bar->titleLabel()->styleSheet());
    barRow->addWidget(_titleSuffix, 1);
    _menu = new QToolButton(bar);
    _menu->setObjectName(u"homeMenu"_s);
    _menu->setText(u"⋮"_s);
    _menu->setFont(AppTheme::font(AppTheme::kTextTitle, QFont::Bold));
    _menu->setAutoRaise(true);
    _menu->setPopupMode(QToolButton::InstantPopup);
    _menu->setCursor(Qt::PointingHandCursor);
    auto *menu = new QMenu(_menu);
    // Made without a text; retranslate() fills it in, as it does for the banner, the retry button
    // and the tabs.
    _changePassword = menu->addAction(QString());
    _menu->setMenu(menu);
    barRow->addWidget(_menu);
    column->addWidget(bar);

    _banner = new QWidget(this);
    _banner->setObjectName(u"linkBanner"_s);
    AppTheme::fillBackground(_banner, QColor(0xFFFFF3E0));
    auto *bannerRow = new QHBoxLayout(_banner);
    bannerRow->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceS, AppTheme::kSpaceM, AppTheme::kSpaceS);
    bannerRow->setSpacing(AppTheme::kSpaceS);
    auto *wifiOff = new QLabel(_banner);
    wifiOff->setPixmap(recordingsIcon(RecIcon::wifiOff, QColor(0xFFE65100), 18));
    bannerRow->addWidget(wifiOff, 0, Qt::AlignTop);
    _bannerText = new QLabel(_banner);
    _bannerText->setObjectName(u"linkBannerText"_s);
    _bannerText->setWordWrap(true);
    _bannerText->setFont(AppTheme::font(AppTheme::kTextSmall));
    _bannerText->setStyleSheet(u"color: #E65100;"_s);
    bannerRow->addWidget(_bannerText, 1);
    _retry = new QPushButton(_banner);
    _retry->setObjectName(u"retryButton"_s);
    _retry->setFlat(true);
    _retry->setCursor(Qt::PointingHandCursor);
    bannerRow->addWidget(_retry, 0, Qt::AlignVCenter);
    column->addWidget(_banner);

    auto *bodyHost = new QWidget(this);
    _body = new QStackedLayout(bodyHost);
    // The flags match what rebuild() passes for tab 0: false in seventh place and true in eighth.
    // Both calls must keep the same order of arguments.
    _live = new LiveMonitorPage(L10n::language(), {deviceRecord(_uid, _vehicle)}, _uid, nullptr, liveVehicle(_vehicle),
                                true, false, true, false, QString(), bodyHost);
    _body->addWidget(_live);
    // Stands where the recordings go while the live tab shows: they are made
    // anew on each visit.
    _placeholder = new QWidget(bodyHost);
    _body->addWidget(_placeholder);
    column->addWidget(bodyHost, 1);

    auto *nav = new QWidget(this);
    nav->setObjectName(u"homeTabs"_s);
    AppTheme::fillBackground(nav, AppTheme::surface());
    auto *navRow = new QHBoxLayout(nav);
    navRow->setContentsMargins(0, AppTheme::kSpaceXs, 0, AppTheme::kSpaceXs);
    // The buttons are checkable but not in an exclusive group, so a click on the selected tab
    // unchecks it; the rebuild() that follows sets both checks again.
    const auto tabButton = [nav](const QString &name, RecIcon icon) {
        auto *b = new QToolButton(nav);
        b->setObjectName(name);
        b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        b->setAutoRaise(true);
        b->setCheckable(true);
        b->setIcon(recordingsQIcon(icon, AppTheme::textSecondary(), 24));
        b->setIconSize(QSize(24, 24));
        b->setCursor(Qt::PointingHandCursor);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        return b;
    };
    _liveTab = tabButton(u"liveTab"_s, RecIcon::movie);
    _recordingsTab = tabButton(u"recordingsTab"_s, RecIcon::videoCollection);
    navRow->addWidget(_liveTab);
    navRow->addWidget(_recordingsTab);
    column->addWidget(nav);

    // Handed by value to the coroutines, which can then tell after a wait whether the page still
    // exists.
    QPointer<LocalDeviceHomePage> self(this);
    connect(_liveTab, &QToolButton::clicked, this, [this] { setTab(0); });
    connect(_recordingsTab, &QToolButton::clicked, this, [this] { setTab(1); });
    connect(_retry, &QPushButton::clicked, this, [self] { startDetached(askReady(self)); });
    connect(_changePassword, &QAction::triggered, this, [self] { startDetached(changePassword(self)); });
    new LanguageHook(this, [this] {
        retranslate();
        rebuild();
    });
    // Only now, as both functions dereference the widgets made above. The first link check comes
    // last, so its answer finds a complete page.
    retranslate();
    rebuild();
    startDetached(askReady(self));
}

// Values other than 1 fall back to the live view. There is no early return for an unchanged tab,
// because the rebuild restores the check mark that a click has just toggled.
void LocalDeviceHomePage::setTab(int tab) {
    _tab = tab == 1 ? 1 : 0;
    rebuild();
}

QCoro::Task<> LocalDeviceHomePage::askReady(QPointer<LocalDeviceHomePage> self) {
    const QString uid = self->_uid;
    // Clears the former answer, so readiness() gives none until the new one arrives.
    self->_readiness.reset();
    const bool ready = co_await LocalDeviceLink::ready(uid);
    // The page may have closed during the wait; nothing of it may be touched before this check.
    if (!self) co_return;
    self->_readiness = ready;
    // The answer does not set the banner directly: rebuild() asks the link again. The signal goes
    // out last, so its listeners see the updated page.
    self->rebuild();
    emit self->readinessAnswered(ready);
}

QCoro::Task<> LocalDeviceHomePage::changePassword(QPointer<LocalDeviceHomePage> self) {
    co_await showChangeDevicePasswordDialog(self.data(), self->_uid);
}

// Can be called repeatedly: with the tab unchanged it keeps the recordings page it has and only
// refreshes what is shown.
void LocalDeviceHomePage::rebuild() {
    _banner->setVisible(!LocalDeviceLink::isActive(_uid));
    // The live view stays, told to give way while the recordings show.
    _live->configure(L10n::language(), {deviceRecord(_uid, _vehicle)}, _uid, nullptr, liveVehicle(_vehicle), true,
                     _tab == 1, _tab == 0, false, QString());
    if (_tab == 1 && !_recordings) {
        _recordings = new MediaFilelistPage(_uid, DeviceStorageSource::tf, std::nullopt, true, _body->parentWidget());
        // Its own identity: never the signed-in home's list of this device.
        _recordings->setProperty("identityKey", QString(u"local|"_s + _uid));
        // Joins the stack before setCurrentWidget() below, which can only select a widget the
        // layout holds.
        _body->addWidget(_recordings);
    } else if (_tab == 0 && _recordings) {
        MediaFilelistPage *old = _recordings;
        // The field is cleared first, so recordings() already gives null when leave() runs. Taking
        // a widget out of a layout does not delete it, and the page is not deleted here either.
        _recordings = nullptr;
        _body->removeWidget(old);
        old->leave();
    }
    // Must follow the block above, which guarantees a recordings page on tab 1. The cast gives
    // both branches the common type QWidget.
    _body->setCurrentWidget(_tab == 1 ? static_cast<QWidget *>(_recordings) : _live);
    _liveTab->setChecked(_tab == 0);
    _recordingsTab->setChecked(_tab == 1);
    // The colour is drawn into the icon, so a change of tab needs new icons rather than a style
    // change.
    _liveTab->setIcon(recordingsQIcon(RecIcon::movie, _tab == 0 ? AppTheme::accent() : AppTheme::textSecondary(), 24));
    _recordingsTab->setIcon(
        recordingsQIcon(RecIcon::videoCollection, _tab == 1 ? AppTheme::accent() : AppTheme::textSecondary(), 24));
}

void LocalDeviceHomePage::retranslate() {
    _changePassword->setText(::tr(u"修改设备密码"_s));
    _menu->setToolTip(::tr(u"修改设备密码"_s));
    _bannerText->setText(::tr(u"手机没连在设备热点上,列表和直播都拿不到;连上后自动恢复。"_s));
    _retry->setText(::tr(u"重试"_s));
    _liveTab->setText(::tr(u"直播"_s));
    _recordingsTab->setText(::tr(u"录像"_s));
}

void LocalDeviceHomePage::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    // A null _retry means the constructor has not got that far, and retranslate() would
    // dereference widgets that do not exist yet.
    if (event->type() == QEvent::LanguageChange && _retry) {
        retranslate();
        // The live view is told the language it shows.
        rebuild();
    }
}

#include "screens/devices/devices_section.h"

#include "core/error_guard.h"
#include "core/l10n.h"
#include "home/home_page_state.h"
#include "screens/devices/device_card.h"
#include "screens/devices/hotspot_pair_page.h"
#include "screens/devices/throttle_badge.h"
#include "screens/signin/login_page.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/navigator.h"
#include "screens/widgets/sign_in_widgets.h"

#include <QApplication>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

using namespace Qt::Literals::StringLiterals;

namespace {

// The column of the section never grows wider than this; wider windows get
// even margins on both sides.
constexpr int kColumnWidth = 760;
constexpr int kIndicatorSide = 28;
// A pointer this close to the list's top or bottom edge scrolls it while a
// card is dragged.
constexpr int kAutoScrollEdge = 40;
// Wheel steps further apart than this belong to separate gestures.
constexpr int kWheelGestureGapMs = 350;

void styleBlueButton(QPushButton *button, int height) {
    button->setFixedHeight(height);
    button->setCursor(Qt::PointingHandCursor);
    button->setIcon(QIcon(deviceIcon(DeviceIcon::plus, Qt::white, 16)));
    button->setIconSize(QSize(16, 16));
    const QColor blue = devicesBlue();
    button->setStyleSheet(u"QPushButton { background: %1; color: white; border: none; border-radius: %2px;"
                          " padding: 0 14px 0 10px; }"
                          "QPushButton:hover, QPushButton:focus { background: %3; }"
                          "QPushButton:pressed { background: %4; }"_s.arg(AppTheme::css(blue))
                              .arg(height / 2)
                              .arg(AppTheme::css(blue.darker(108)))
                              .arg(AppTheme::css(blue.darker(120))));
}

void setLabelStyle(QLabel *label, int px, QFont::Weight weight, const QColor &colour) {
    label->setFont(AppTheme::font(px, weight));
    label->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(colour)));
}

}  // namespace

DevicesSection::DevicesSection(HomePageState &state, QWidget *parent) : QWidget(parent), _state(state) {
    setObjectName(u"DevicesSection"_s);
    AppTheme::fillBackground(this, AppTheme::background());

    // The column is placed by hand rather than by a layout of the section:
    // its side margins grow with a wide window, and a layout would turn them
    // into a minimum width that keeps the window from narrowing again.
    _column = new QWidget(this);
    _column->setObjectName(u"devicesColumn"_s);
    auto *layout = new QVBoxLayout(_column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_buildHeader());
    layout->addSpacing(AppTheme::kSpaceM);
    auto *divider = new QFrame(this);
    divider->setFixedHeight(1);
    divider->setStyleSheet(u"background: %1; border: none;"_s.arg(AppTheme::css(AppTheme::divider())));
    layout->addWidget(divider);
    layout->addSpacing(AppTheme::kSpaceS);

    auto *countRow = new QHBoxLayout;
    countRow->setSpacing(AppTheme::kSpaceM);
    _count = new QLabel(this);
    _count->setObjectName(u"deviceCount"_s);
    countRow->addWidget(_count);
    _current = new ElidedLabel(this);
    _current->setObjectName(u"currentDeviceName"_s);
    _current->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    countRow->addWidget(_current, 1);
    layout->addLayout(countRow);
    layout->addSpacing(AppTheme::kSpaceS);

    _bodies = new QStackedWidget(this);
    layout->addWidget(_bodies, 1);

    // Waiting for the first list.
    _waiting = new QWidget(_bodies);
    auto *waiting = new QVBoxLayout(_waiting);
    waiting->addStretch(1);
    _waitingSpinner = new BusySpinner(32, devicesBlue(), _waiting);
    waiting->addWidget(_waitingSpinner, 0, Qt::AlignHCenter);
    waiting->addSpacing(AppTheme::kSpaceM);
    _waitingText = new QLabel(_waiting);
    _waitingText->setObjectName(u"waitingText"_s);
    _waitingText->setAlignment(Qt::AlignCenter);
    waiting->addWidget(_waitingText);
    waiting->addStretch(2);
    _bodies->addWidget(_waiting);

    // The list, or the empty state, under the pull indicator.
    _listPage = new QWidget(_bodies);
    auto *listLayout = new QVBoxLayout(_listPage);
    listLayout->setContentsMargins(0, 0, 0, 0);
    _scroll = new QScrollArea(_listPage);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The list's own bar would take its width from the cards, which then
    // end short of the header's right edge; a bar of the section's own runs
    // in the margin beside the list instead and drives the list's.
    _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->viewport()->setAutoFillBackground(false);
    _bar = new QScrollBar(Qt::Vertical, this);
    _bar->setObjectName(u"deviceListScrollBar"_s);
    _bar->setStyleSheet(
        u"QScrollBar:vertical { background: transparent; width: 8px; margin: 2px 1px; }"
        "QScrollBar::handle:vertical { background: rgba(0,0,0,56); border-radius: 3px; min-height: 32px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"_s);
    _bar->hide();
    QScrollBar *inner = _scroll->verticalScrollBar();
    connect(inner, &QScrollBar::rangeChanged, this, [this](int min, int max) {
        _bar->setRange(min, max);
        _placeBar();
    });
    connect(inner, &QScrollBar::valueChanged, _bar, &QScrollBar::setValue);
    connect(_bar, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
    _listContent = new QWidget;
    _listContent->setObjectName(u"deviceList"_s);
    _listContent->setAutoFillBackground(false);
    auto *content = new QVBoxLayout(_listContent);
    content->setContentsMargins(0, AppTheme::kSpaceXs, 0, AppTheme::kSpaceL);
    content->setSpacing(0);
    _cardsHolder = new QWidget(_listContent);
    _cardsBox = new QVBoxLayout(_cardsHolder);
    _cardsBox->setContentsMargins(0, 0, 0, 0);
    _cardsBox->setSpacing(8);
    // As high as the cards need at the list's width; the room below stays
    // empty rather than stretching the cards.
    content->addWidget(_cardsHolder, 0, Qt::AlignTop);
    _empty = _buildEmptyState();
    content->addWidget(_empty, 1);
    content->addStretch(0);
    _scroll->setWidget(_listContent);
    listLayout->addWidget(_scroll);
    _bodies->addWidget(_listPage);

    _indicator = new BusySpinner(kIndicatorSide, devicesBlue(), _listPage);
    _indicator->setObjectName(u"pullIndicator"_s);
    _indicator->setAttribute(Qt::WA_TransparentForMouseEvents);
    _indicator->hide();

    _listContent->installEventFilter(this);
    _scroll->viewport()->installEventFilter(this);
    _listPage->installEventFilter(this);

    _longPress.setSingleShot(true);
    _longPress.setInterval(kLongPressMs);
    connect(&_longPress, &QTimer::timeout, this, [this] { _lift(); });
    _wheelIdle.setSingleShot(true);
    _wheelIdle.setInterval(kWheelGestureGapMs);
    connect(&_wheelIdle, &QTimer::timeout, this, [this] {
        _wheelPull = 0;
        if (!_refreshing && !_panning) _hideIndicator();
    });

    auto *f5 = new QShortcut(QKeySequence(Qt::Key_F5), this);
    f5->setContext(Qt::WindowShortcut);
    connect(f5, &QShortcut::activated, this, [this] { pullRefresh(); });

    connect(&L10n::notifier(), &L10nNotifier::languageChanged, this, [this] {
        _forceCards = true;
        rebuild();
    });
    rebuild();
}

DevicesSection::~DevicesSection() = default;

QSize DevicesSection::sizeHint() const {
    const QSize column = _column->sizeHint();
    return {std::min(column.width(), kColumnWidth) + 2 * AppTheme::kSpaceL, column.height() + AppTheme::kSpaceL};
}

QSize DevicesSection::minimumSizeHint() const {
    const QSize column = _column->minimumSizeHint();
    return {column.width() + 2 * AppTheme::kSpaceL, column.height() + AppTheme::kSpaceL};
}

LiftedDeviceCard *DevicesSection::liftedCard() const { return _lifted.data(); }

QWidget *DevicesSection::_buildHeader() {
    auto *header = new QWidget(this);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(AppTheme::kSpaceS);

    auto *titleColumn = new QVBoxLayout;
    titleColumn->setSpacing(4);
    _title = new QLabel(header);
    _title->setObjectName(u"devicesTitle"_s);
    titleColumn->addWidget(_title);
    auto *bar = new QFrame(header);
    bar->setFixedSize(22, 4);
    bar->setStyleSheet(u"background: %1; border: none; border-radius: 2px;"_s.arg(AppTheme::css(devicesBlue())));
    titleColumn->addWidget(bar);
    row->addLayout(titleColumn);
    row->addStretch(1);

    _hotspot = new QToolButton(header);
    _hotspot->setObjectName(u"hotspotButton"_s);
    _hotspot->setAutoRaise(true);
    _hotspot->setCursor(Qt::PointingHandCursor);
    _hotspot->setIcon(signInIcon(SignInIcon::hotspot, AppTheme::textPrimary(), 22));
    _hotspot->setIconSize(QSize(22, 22));
    _hotspot->setFixedSize(38, 38);
    connect(_hotspot, &QToolButton::clicked, this, [this] { _openHotspot(); });
    row->addWidget(_hotspot);

    _add = new QPushButton(header);
    _add->setObjectName(u"addDeviceButton"_s);
    styleBlueButton(_add, 34);
    connect(_add, &QPushButton::clicked, this, [this] { _addDevice(); });
    row->addWidget(_add);
    return header;
}

QWidget *DevicesSection::_buildEmptyState() {
    auto *empty = new QWidget(_listContent);
    empty->setObjectName(u"emptyState"_s);
    auto *column = new QVBoxLayout(empty);
    // The section's own margins are the sides: the hotspot link's English
    // text needs the width of a phone-wide window.
    column->setContentsMargins(0, AppTheme::kSpaceXl, 0, AppTheme::kSpaceXl);
    column->setSpacing(0);
    column->addStretch(1);
    auto *icon = new QLabel(empty);
    icon->setPixmap(deviceIcon(DeviceIcon::devices, AppTheme::textMuted(), 72));
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    column->addSpacing(AppTheme::kSpaceM);
    _emptyTitle = new QLabel(empty);
    _emptyTitle->setObjectName(u"emptyTitle"_s);
    _emptyTitle->setAlignment(Qt::AlignCenter);
    column->addWidget(_emptyTitle);
    column->addSpacing(AppTheme::kSpaceL);
    _emptyAdd = new QPushButton(empty);
    _emptyAdd->setObjectName(u"emptyAddButton"_s);
    styleBlueButton(_emptyAdd, 40);
    connect(_emptyAdd, &QPushButton::clicked, this, [this] { _addDevice(); });
    column->addWidget(_emptyAdd, 0, Qt::AlignHCenter);
    column->addSpacing(AppTheme::kSpaceS);
    _emptyHotspot = new QPushButton(empty);
    _emptyHotspot->setObjectName(u"emptyHotspotButton"_s);
    _emptyHotspot->setFlat(true);
    _emptyHotspot->setCursor(Qt::PointingHandCursor);
    _emptyHotspot->setIcon(signInIcon(SignInIcon::hotspot, devicesBlue(), 18));
    _emptyHotspot->setIconSize(QSize(18, 18));
    _emptyHotspot->setStyleSheet(u"QPushButton { background: transparent; color: %1; border: none; border-radius: 8px;"
                                 " padding: 6px 12px; }"
                                 "QPushButton:hover, QPushButton:focus { background: %2; }"_s
                                     .arg(AppTheme::css(devicesBlue()))
                                     .arg(AppTheme::css(AppTheme::divider())));
    connect(_emptyHotspot, &QPushButton::clicked, this, [this] { _openHotspot(); });
    column->addWidget(_emptyHotspot, 0, Qt::AlignHCenter);
    column->addSpacing(AppTheme::kSpaceS);
    _emptyHint = new QLabel(empty);
    _emptyHint->setObjectName(u"emptyHint"_s);
    _emptyHint->setAlignment(Qt::AlignCenter);
    _emptyHint->setWordWrap(true);
    column->addWidget(_emptyHint);
    column->addStretch(1);
    return empty;
}

void DevicesSection::_retranslate() {
    _title->setText(::tr(u"我的设备"_s));
    setLabelStyle(_title, AppTheme::kTextLarge, QFont::Bold, AppTheme::textPrimary());
    _hotspot->setToolTip(::tr(u"热点直连"_s));
    _add->setText(::tr(u"添加设备"_s));
    _add->setFont(AppTheme::font(14, QFont::DemiBold));
    setLabelStyle(_count, AppTheme::kTextSmall, QFont::Normal, AppTheme::textSecondary());
    setLabelStyle(_current, AppTheme::kTextSmall, QFont::Medium, devicesBlue());
    _waitingText->setText(::tr(u"设备正在连接中…"_s));
    setLabelStyle(_waitingText, AppTheme::kTextBody, QFont::Normal, AppTheme::textSecondary());
    _emptyTitle->setText(::tr(u"当前没有设备"_s));
    setLabelStyle(_emptyTitle, AppTheme::kTextTitle, QFont::Bold, AppTheme::textPrimary());
    _emptyAdd->setText(::tr(u"添加设备"_s));
    _emptyAdd->setFont(AppTheme::font(15, QFont::DemiBold));
    _emptyHotspot->setText(::tr(u"热点直连（设备不插卡也能看）"_s));
    _emptyHotspot->setFont(AppTheme::font(14, QFont::Medium));
    _emptyHint->setText(::tr(u"别人分享给你的设备，下拉即可刷新出来"_s));
    setLabelStyle(_emptyHint, AppTheme::kTextSmall, QFont::Normal, AppTheme::textSecondary());
}

void DevicesSection::rebuild() {
    // Style sheets are dear to set again: only when the language changed.
    if (_shownLanguage != L10n::current()) {
        _shownLanguage = L10n::current();
        _retranslate();
    }
    const int n = int(_state._devices.size());
    _count->setText(trf(u"设备数 {0}/{1}"_s, {n, HomePageState::kMaxCards}));
    const std::optional<DeviceItem> current = _state._currentDevice();
    // The name as bytes: a name is the user's own words, never looked up
    // in the phrase tables (a card named "设置" stays "设置").
    _current->setFullText(current ? trf(u"当前：{0}"_s, {verbatim(current->name)}) : QString());
    _current->setVisible(current.has_value());

    if (n == 0 && _state._awaitingBoundDevices()) {
        _body = Body::waiting;
        _bodies->setCurrentWidget(_waiting);
    } else {
        _body = n == 0 ? Body::empty : Body::cards;
        _bodies->setCurrentWidget(_listPage);
        _empty->setVisible(n == 0);
        _cardsHolder->setVisible(n != 0);
    }
    _syncCards();
}

void DevicesSection::_syncCards() {
    QStringList ids;
    for (const DeviceItem &d : std::as_const(_state._devices)) ids << d.id;
    // A drag only survives rebuilds that keep the list as it was lifted from.
    if (!_dragId.isEmpty() && ids != _order) _cancelDrag();
    for (auto it = _cards.begin(); it != _cards.end();) {
        if (ids.contains(it.key())) {
            ++it;
            continue;
        }
        DeviceCard *gone = it.value();
        _cardsBox->removeWidget(gone);
        gone->hide();
        gone->deleteLater();
        it = _cards.erase(it);
    }
    for (const DeviceItem &d : std::as_const(_state._devices)) {
        DeviceCard *card = _cards.value(d.id);
        if (!card) {
            card = new DeviceCard(_state, d.id, _cardsHolder);
            card->installEventFilter(this);
            _cards.insert(d.id, card);
        }
        card->showCard(d, _forceCards);
    }
    _forceCards = false;
    if (_dragId.isEmpty()) {
        _order = ids;
        _placeCards();
    }
}

void DevicesSection::_placeCards() {
    for (int i = 0; i < _order.size(); ++i) {
        DeviceCard *card = _cards.value(_order[i]);
        if (!card) continue;
        if (_cardsBox->indexOf(card) != i) {
            _cardsBox->removeWidget(card);
            _cardsBox->insertWidget(i, card);
        }
        card->show();
    }
}

QList<DeviceCard *> DevicesSection::cardWidgets() const {
    QList<DeviceCard *> out;
    for (int i = 0; i < _cardsBox->count(); ++i)
        if (auto *card = qobject_cast<DeviceCard *>(_cardsBox->itemAt(i)->widget())) out << card;
    return out;
}

DevicesSection::Body DevicesSection::body() const { return _body; }

void DevicesSection::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    const int side = std::max(AppTheme::kSpaceL, (width() - kColumnWidth) / 2);
    _column->setGeometry(side, AppTheme::kSpaceL, std::max(0, width() - 2 * side),
                         std::max(0, height() - AppTheme::kSpaceL));
    _placeIndicator();
}

void DevicesSection::_placeBar() {
    if (!_bar) return;
    QScrollBar *inner = _scroll->verticalScrollBar();
    _bar->setPageStep(inner->pageStep());
    _bar->setSingleStep(inner->singleStep());
    const bool shown = _listPage->isVisible() && inner->maximum() > inner->minimum();
    if (!shown) {
        _bar->hide();
        return;
    }
    // In the right margin, just beside the list (centred in a narrow margin).
    const QRect list(_listPage->mapTo(this, QPoint(0, 0)), _listPage->size());
    const int margin = width() - list.right() - 1;
    const int w = _bar->sizeHint().width();
    const int gap = std::clamp((margin - w) / 2, 0, AppTheme::kSpaceXs);
    _bar->setGeometry(list.right() + 1 + gap, list.top(), w, list.height());
    _bar->show();
    _bar->raise();
}

void DevicesSection::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    // A release that happens elsewhere would never reach the list: whatever
    // the pointer was doing ends here.
    _longPress.stop();
    _press.reset();
    _panning = false;
    if (!_dragId.isEmpty()) _cancelDrag();
    if (!_refreshing) _hideIndicator();
}

void DevicesSection::_openHotspot() { Navigator::pushFrom(this, new HotspotPairPage); }

void DevicesSection::_addDevice() { startDetached(_state._addDevice()); }

// ---- pull to refresh ----------------------------------------------------------------

void DevicesSection::pullRefresh() {
    if (_refreshing) return;
    _refreshing = true;
    _pull = 0;
    _placeIndicator();
    emit refreshStarted();
    startDetached(_runPull(QPointer<DevicesSection>(this), QPointer<HomePageState>(&_state)));
}

QCoro::Task<> DevicesSection::_runPull(QPointer<DevicesSection> self, QPointer<HomePageState> state) {
    try {
        if (state) {
            QCoro::Task<> refresh = state->_pullRefresh();
            co_await refresh;
        }
    } catch (...) {
        // The indicator must not turn for ever; the failure itself is
        // reported by the detached start.
        if (self) self->_endRefresh();
        throw;
    }
    if (self) self->_endRefresh();
}

void DevicesSection::_endRefresh() {
    if (!_refreshing) return;
    _refreshing = false;
    _hideIndicator();
    emit refreshFinished();
}

void DevicesSection::_showPull(qreal distance) {
    _pull = distance;
    if (_refreshing) return;
    _indicator->setProgress(std::min<qreal>(1.0, distance / kPullTriggerPx));
    _placeIndicator();
}

void DevicesSection::_placeIndicator() {
    if (!_indicator) return;
    const bool shown = _refreshing || _pull > 0;
    if (!shown) {
        _indicator->hide();
        return;
    }
    if (_refreshing) _indicator->setProgress(std::nullopt);
    const qreal travel = _refreshing ? kPullTriggerPx : std::min<qreal>(_pull, kPullTriggerPx * 1.25);
    const int y = int(-kIndicatorSide + travel * 0.75);
    _indicator->move((_listPage->width() - kIndicatorSide) / 2, y);
    _indicator->show();
    _indicator->raise();
}

void DevicesSection::_hideIndicator() {
    _pull = 0;
    _placeIndicator();
}

void DevicesSection::_panBy(int dy) {
    QScrollBar *bar = _scroll->verticalScrollBar();
    if (!_refreshing && (_pull > 0 || (bar->value() == bar->minimum() && dy > 0))) {
        // Past the top the list resists: half the pointer's travel.
        _showPull(std::max<qreal>(0, _pull + dy * 0.5));
        return;
    }
    bar->setValue(bar->value() - dy);
}

void DevicesSection::_endPan() {
    const bool pulled = _pull >= kPullTriggerPx;
    _hideIndicator();
    if (pulled) pullRefresh();
}

bool DevicesSection::_onWheel(QWheelEvent *event) {
    if (_lifted || event->modifiers() != Qt::NoModifier) return false;
    QScrollBar *bar = _scroll->verticalScrollBar();
    const bool atTop = bar->value() == bar->minimum();
    if (!_wheelIdle.isActive() || event->phase() == Qt::ScrollBegin) {
        // Only a gesture that starts at the top pulls; one that merely
        // scrolls up to the top stops there.
        _wheelFromTop = atTop;
        _wheelPull = 0;
    }
    _wheelIdle.start();
    if (event->phase() == Qt::ScrollMomentum) return _wheelPull > 0;
    const int dy = event->pixelDelta().isNull() ? event->angleDelta().y() / 4 : event->pixelDelta().y();
    if (!_wheelFromTop || !atTop || _refreshing) return false;
    if (dy <= 0 && _wheelPull <= 0) return false;
    _wheelPull = std::max<qreal>(0, _wheelPull + dy);
    if (_wheelPull >= kPullTriggerPx) {
        _wheelFromTop = false;
        _wheelPull = 0;
        _pull = 0;
        pullRefresh();
    } else if (_wheelPull > 0) {
        _showPull(_wheelPull);
    } else {
        _hideIndicator();
    }
    event->accept();
    return true;
}

// ---- pointer: tap, pan, long press and drag ---------------------------------------------------

bool DevicesSection::eventFilter(QObject *watched, QEvent *event) {
    if (watched == _listPage) {
        switch (event->type()) {
        case QEvent::Resize:
        case QEvent::Move:
        case QEvent::Show:
        case QEvent::Hide:
            _placeBar();
            break;
        default:
            break;
        }
        return false;
    }
    if (watched == _scroll->viewport()) {
        if (event->type() == QEvent::Wheel) return _onWheel(static_cast<QWheelEvent *>(event));
        return false;
    }
    auto *surface = qobject_cast<QWidget *>(watched);
    if (!surface || (surface != _listContent && !qobject_cast<DeviceCard *>(surface))) return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
        return _onPointer(surface, static_cast<QMouseEvent *>(event));
    default:
        return false;
    }
}

bool DevicesSection::_pressOnOwnControl(QWidget *surface, const QPoint &pos) const {
    // The throttle badge explains itself on a tap; the press is its own.
    for (QWidget *w = surface->childAt(pos); w && w != surface; w = w->parentWidget())
        if (qobject_cast<ThrottleBadge *>(w) || qobject_cast<QAbstractButton *>(w)) return true;
    return false;
}

bool DevicesSection::_onPointer(QWidget *surface, QMouseEvent *event) {
    const QPoint global = event->globalPosition().toPoint();
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        if (event->button() != Qt::LeftButton) return false;
        if (_lifted) return true;
        if (_pressOnOwnControl(surface, event->position().toPoint())) return false;
        auto *card = qobject_cast<DeviceCard *>(surface);
        _press = Press{card ? card->cardId() : QString(), global, card ? event->position().toPoint() : QPoint()};
        _pointerGlobal = global;
        _panning = false;
        if (card) _longPress.start();
        event->accept();
        return true;
    }
    case QEvent::MouseMove: {
        if (!_press) return false;
        _pointerGlobal = global;
        if (_lifted) {
            _dragTo(global);
            return true;
        }
        if (!_panning) {
            if ((global - _press->global).manhattanLength() < QApplication::startDragDistance()) return true;
            _longPress.stop();
            _panning = true;
            _panLastY = _press->global.y();
        }
        _panBy(global.y() - _panLastY);
        _panLastY = global.y();
        return true;
    }
    case QEvent::MouseButtonRelease: {
        if (!_press || event->button() != Qt::LeftButton) return false;
        _longPress.stop();
        const Press press = *_press;
        _press.reset();
        if (_lifted) {
            _drop();
        } else if (_panning) {
            _panning = false;
            _endPan();
        } else if (!press.cardId.isEmpty() && _cards.contains(press.cardId)) {
            _state._selectDevice(press.cardId);
        }
        return true;
    }
    default:
        return false;
    }
}

void DevicesSection::_lift() {
    if (!_press || _press->cardId.isEmpty() || _panning || _lifted) return;
    DeviceCard *card = _cards.value(_press->cardId);
    const int from = int(_order.indexOf(_press->cardId));
    if (!card || from < 0) return;
    _dragId = _press->cardId;
    _dragFrom = from;
    _grabOffset = _press->inCard;
    const QPixmap picture = card->grab();
    _lifted = new LiftedDeviceCard(picture, from > 0, from < _order.size() - 1, _scroll->viewport());
    // The card itself stays in the list, unseen, as the gap that moves.
    auto *ghost = new QGraphicsOpacityEffect(card);
    ghost->setOpacity(0.0);
    card->setGraphicsEffect(ghost);
    _lifted->show();
    _lifted->raise();
    _dragTo(_pointerGlobal);
}

void DevicesSection::_dragTo(const QPoint &global) {
    DeviceCard *card = _cards.value(_dragId);
    if (!_lifted || !card) return;
    QWidget *viewport = _scroll->viewport();
    QPoint at = viewport->mapFromGlobal(global);
    QScrollBar *bar = _scroll->verticalScrollBar();
    if (at.y() < kAutoScrollEdge) bar->setValue(bar->value() - (kAutoScrollEdge - at.y()) / 2);
    else if (at.y() > viewport->height() - kAutoScrollEdge)
        bar->setValue(bar->value() + (at.y() - viewport->height() + kAutoScrollEdge) / 2);

    const QPoint cardTopLeft(card->mapTo(viewport, QPoint(0, 0)).x(), at.y() - _grabOffset.y());
    _lifted->move(cardTopLeft - _lifted->cardOffset());

    // The gap goes below every other card whose middle the lifted card's
    // middle has passed.
    const int middle = _cardsHolder->mapFrom(viewport, QPoint(0, cardTopLeft.y() + card->height() / 2)).y();
    int slot = 0;
    for (const QString &id : std::as_const(_order)) {
        if (id == _dragId) continue;
        if (const DeviceCard *other = _cards.value(id); other && other->geometry().center().y() < middle) ++slot;
    }
    if (_cardsBox->indexOf(card) != slot) {
        _cardsBox->removeWidget(card);
        _cardsBox->insertWidget(slot, card);
        _cardsBox->activate();
    }
}

void DevicesSection::_drop() {
    DeviceCard *card = _cards.value(_dragId);
    const QString id = _dragId;
    const int slot = card ? _cardsBox->indexOf(card) : -1;
    _cancelDrag();
    int oldIndex = -1;
    for (int i = 0; i < _state._devices.size(); ++i)
        if (_state._devices[i].id == id) oldIndex = i;
    if (oldIndex >= 0 && slot >= 0 && slot != oldIndex) {
        // The index counted before the card is taken out, as the reorder
        // expects.
        _state._reorderDevices(oldIndex, slot > oldIndex ? slot + 1 : slot);
    }
    rebuild();
}

void DevicesSection::_cancelDrag() {
    if (DeviceCard *card = _cards.value(_dragId)) card->setGraphicsEffect(nullptr);
    if (_lifted) delete _lifted.data();
    _dragId.clear();
    _dragFrom = -1;
    _placeCards();
}

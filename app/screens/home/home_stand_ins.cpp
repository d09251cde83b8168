/*
 * Builds the live, services, feedback and personal pages of the home screen, plus the strip that
 * lets a row of cards be dragged or wheeled sideways. The live and services pages keep the state
 * handed to them and redraw in one refresh step, making their device buttons anew only when a text
 * signature of the row changes. Taps travel back out through the stored callbacks, so the owner
 * changes its state and configures the page again. The feedback page instead draws the tickets
 * held by the feedback API and redraws on its notifier. The personal page reads the home
 * controller directly, pushes further screens on the navigator and runs sign-out as a detached
 * coroutine.
 */
#include "screens/home/home_stand_ins.h"

#include "cloud/feedback_api.h"
#include "core/app_build.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "home/home_page_state.h"
#include "screens/me/about_page.h"
#include "screens/me/log_view_page.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/dot_badge.h"
#include "screens/widgets/navigator.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QScrollBar>
#include <QWheelEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

// Makes a themed label that wraps by default; callers that need a single line turn wrapping off
// afterwards. The name becomes the object name, by which the label can be found.
QLabel *styledLabel(QWidget *parent, int pixels, QFont::Weight weight, const QColor &colour, const QString &name) {
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    label->setFont(AppTheme::font(pixels, weight));
    label->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(colour)));
    label->setWordWrap(true);
    return label;
}

// A white rounded card in the middle of the page, with room for a few lines.
QVBoxLayout *centredCard(QWidget *page, QWidget **cardOut = nullptr) {
    AppTheme::fillBackground(page, AppTheme::background());
    auto *outer = new QVBoxLayout(page);
    outer->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceL);
    outer->addStretch(1);
    auto *card = new QWidget(page);
    card->setObjectName(u"standInCard"_s);
    card->setMaximumWidth(520);
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(u"#standInCard { background: %1; border-radius: %2px; }"_s.arg(
        AppTheme::css(AppTheme::surface()), QString::number(AppTheme::kCardRadius)));
    outer->addWidget(card, 0, Qt::AlignHCenter);
    outer->addStretch(2);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceXl, AppTheme::kSpaceXl);
    column->setSpacing(AppTheme::kSpaceS);
    if (cardOut) *cardOut = card;
    return column;
}

// The last eight characters: enough to tell devices apart at a glance.
QString shortUid(const QString &uid) { return uid.size() > 8 ? uid.right(8) : uid; }

// What a row of device buttons shows of each card; the row is made anew
// only when this changes. The live view's chips show no online state.
QString deviceRowSignature(const QList<DeviceItem> &devices, const std::optional<QString> &currentId,
                           bool withOnline) {
    // Joins the shown fields of each card with 0x1f, the cards with 0x1e, and ends with "#" and
    // the count. One selected online device with id a, name Cam and uid u1 gives a, Cam, 1, u1, 1
    // and then "#1". An empty list gives "#0", so the result is never empty. Whatever a row newly
    // shows of a card must be added here, or a change of it will not redraw the row.
    QStringList parts;
    for (const DeviceItem &card : devices) {
        // Without the online state the field stays empty, so a device going on or off line does
        // not make the live view's chips anew.
        const QString online = withOnline ? (card.isConnected ? u"1"_s : u"0"_s) : QString();
        parts << card.id + QChar(0x1f) + card.name + QChar(0x1f) + online + QChar(0x1f) +
                     card.uid + QChar(0x1f) + (currentId && *currentId == card.id ? u"1"_s : u"0"_s);
    }
    return parts.join(QChar(0x1e)) + u"#"_s + QString::number(devices.size());
}

}  // namespace

// ---- SideScrollStrip ------------------------------------------------------

SideScrollStrip::SideScrollStrip(QWidget *parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    // The row keeps its own width.
    setWidgetResizable(false);
    // The bars are hidden but still hold the range and position; the event filter moves the row
    // through the horizontal one.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    AppTheme::fillBackground(viewport(), AppTheme::background());
    // Presses and wheel turns beside the row land on the viewport, those between the cards on the
    // row, and those on a card on the card itself, so all three kinds of widget are filtered.
    viewport()->installEventFilter(this);
}

// The scroll area takes ownership of the row, which is why callers create it without a parent.
void SideScrollStrip::setRow(QWidget *row) {
    setWidget(row);
    row->installEventFilter(this);
}

// A button accepts its own mouse press, so the press would not travel up to the row. Each new card
// has to be passed here, or a drag that starts on it does not move the strip.
void SideScrollStrip::watch(QWidget *child) { child->installEventFilter(this); }

// Turns wheel and left-button events of the viewport, the row and the watched cards into movement
// of the hidden scroll bar. Returning true swallows the event; returning false lets the widget
// under the pointer handle it as usual.
bool SideScrollStrip::eventFilter(QObject *watched, QEvent *event) {
    QScrollBar *bar = horizontalScrollBar();
    switch (event->type()) {
    case QEvent::Wheel: {
        // Either wheel direction moves the row while it has somewhere to go;
        // at its ends the page around it scrolls.
        auto *wheel = static_cast<QWheelEvent *>(event);
        // Pixel deltas come from devices that scroll finely, such as touchpads, and are used when
        // present. Otherwise the angle counts: a usual wheel notch is 120, which halves to 60
        // pixels.
        const QPoint pixels = wheel->pixelDelta();
        const QPoint angle = wheel->angleDelta();
        int delta = 0;
        // The larger of the two axes wins, so a mostly vertical gesture with a little sideways
        // drift counts as vertical.
        if (!pixels.isNull()) delta = std::abs(pixels.x()) > std::abs(pixels.y()) ? pixels.x() : pixels.y();
        else delta = (std::abs(angle.x()) > std::abs(angle.y()) ? angle.x() : angle.y()) / 2;
        if (delta == 0 || bar->maximum() == 0) return false;
        // A positive delta moves towards the start. At position 30 a delta of 60 gives -30, held
        // to 0; the next such turn changes nothing and is passed on below.
        const int next = std::clamp(bar->value() - delta, bar->minimum(), bar->maximum());
        if (next == bar->value()) return false;
        bar->setValue(next);
        return true;
    }
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton) return false;
        _tracking = true;
        _dragging = false;
        // Global coordinates are used because the watched card moves with the row during the drag;
        // positions relative to it would shift under the pointer.
        _pressX = qRound(mouse->globalPosition().x());
        _startValue = bar->value();
        // A press beside the cards is the strip's own: it holds the drag.
        if (!qobject_cast<QAbstractButton *>(watched)) return true;
        // The button gets its press as usual, because it is not yet known whether this becomes a
        // tap or a drag.
        return false;
    }
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (!_tracking || !(mouse->buttons() & Qt::LeftButton)) return false;
        const int dx = qRound(mouse->globalPosition().x()) - _pressX;
        if (!_dragging) {
            // Movement under the platform's drag distance still counts as a tap, so a slightly
            // unsteady finger or mouse opens the card. A row that fits entirely never starts a
            // drag.
            if (std::abs(dx) < QApplication::startDragDistance() || bar->maximum() == 0) return false;
            _dragging = true;
            // The card under the press lets go: the release will not tap it.
            if (auto *button = qobject_cast<QAbstractButton *>(watched)) button->setDown(false);
        }
        // The position is worked out from where the press began, not from the last move, so
        // rounding does not add up. Starting at 100 and moving 40 pixels left gives 140; the
        // scroll bar holds the value to its range.
        bar->setValue(_startValue - dx);
        // The move is kept from the button, which would otherwise put itself down again while the
        // pointer is over it and then tap on release.
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton) return false;
        // Copied before the flags are reset, since the release still has to be told apart from a
        // tap.
        const bool dragged = _dragging;
        _tracking = false;
        _dragging = false;
        // A released card that is no longer down does not tap; let it see
        // the release so it ends its press.
        if (dragged) {
            if (auto *button = qobject_cast<QAbstractButton *>(watched)) button->setDown(false);
        }
        return false;
    }
    default:
        return false;
    }
}

// ---- LiveMonitorPage ------------------------------------------------------

LiveMonitorPage::LiveMonitorPage(AppLanguage language, QList<DeviceItem> devices,
                                 std::optional<QString> selectedCardId,
                                 std::function<void(const QString &)> onSelectDevice, VehicleModel vehicle,
                                 bool hasDevices, bool yieldToStorage, bool onLiveTab, bool extraFlag,
                                 QString idleText, QWidget *parent)
    : QWidget(parent), _language(language), _vehicle(vehicle), _hasDevices(hasDevices),
      _yieldToStorage(yieldToStorage), _onLiveTab(onLiveTab), _extraFlag(extraFlag), _idleText(std::move(idleText)) {
    setObjectName(u"LiveMonitorPage"_s);
    AppTheme::fillBackground(this, AppTheme::background());
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceM, AppTheme::kSpaceL, AppTheme::kSpaceL);
    column->setSpacing(AppTheme::kSpaceM);
    // Many devices make a row wider than a narrow window: it scrolls.
    _chipScroll = new SideScrollStrip(this);
    _chipScroll->setObjectName(u"liveDeviceChips"_s);
    // Created without a parent; setRow() below hands it to the scroll area.
    _chips = new QWidget;
    AppTheme::fillBackground(_chips, AppTheme::background());
    _chipRow = new QHBoxLayout(_chips);
    _chipRow->setContentsMargins(0, 0, 0, 0);
    _chipRow->setSpacing(AppTheme::kSpaceS);
    _chipScroll->setRow(_chips);
    column->addWidget(_chipScroll);
    // The video area is painted; the two lines sit in its middle.
    column->addStretch(1);
    _title = styledLabel(this, AppTheme::kTextTitle, QFont::DemiBold, Qt::white, u"liveDeviceName"_s);
    _title->setAlignment(Qt::AlignCenter);
    column->addWidget(_title);
    _note = styledLabel(this, AppTheme::kTextSmall, QFont::Normal, QColor(0xC9, 0xCD, 0xD4), u"liveNote"_s);
    _note->setAlignment(Qt::AlignCenter);
    column->addWidget(_note);
    column->addStretch(1);
    _devices = std::move(devices);
    _selectedCardId = std::move(selectedCardId);
    _onSelectDevice = std::move(onSelectDevice);
    // Has to come last: it writes to the title, the note and the chip row, and reads the devices
    // and the selection set just above.
    refresh();
}

// Replaces the whole state in one go and redraws once at the end, so the page does not show a
// mixture of old and new values. Calling it with unchanged devices and selection keeps the
// existing chips.
void LiveMonitorPage::configure(AppLanguage language, QList<DeviceItem> devices,
                                std::optional<QString> selectedCardId,
                                std::function<void(const QString &)> onSelectDevice, VehicleModel vehicle,
                                bool hasDevices, bool yieldToStorage, bool onLiveTab, bool extraFlag,
                                QString idleText) {
    _idleText = std::move(idleText);
    _language = language;
    _devices = std::move(devices);
    _selectedCardId = std::move(selectedCardId);
    _onSelectDevice = std::move(onSelectDevice);
    _vehicle = vehicle;
    _hasDevices = hasDevices;
    _yieldToStorage = yieldToStorage;
    _onLiveTab = onLiveTab;
    _extraFlag = extraFlag;
    refresh();
}

// Gives an empty name when nothing is selected or when the selected id is no longer in the list;
// refresh() then shows the idle text instead.
QString LiveMonitorPage::deviceName() const {
    for (const DeviceItem &card : _devices)
        if (_selectedCardId && card.id == *_selectedCardId) return card.name;
    return {};
}

QString LiveMonitorPage::titleText() const { return _title->text(); }

// Reads the chips from the layout, not from the children of the row, so chips already taken out
// but still waiting for deletion are not returned.
QList<QPushButton *> LiveMonitorPage::deviceChips() const {
    QList<QPushButton *> out;
    for (int i = 0; i < _chipRow->count(); ++i)
        if (auto *b = qobject_cast<QPushButton *>(_chipRow->itemAt(i)->widget())) out << b;
    return out;
}

void LiveMonitorPage::refresh() {
    // One chip per device when there is a choice; the selected one is filled.
    // The chips are made anew only when what they show changes: a chip kept
    // across rebuilds keeps its hover and focus, and its tap reads the
    // callback of the latest rebuild.
    const QString signature = _devices.size() > 1 ? deviceRowSignature(_devices, _selectedCardId, false) : QString();
    // The signature is empty for no device or one, and a real signature always ends in "#" and a
    // count. Going from two devices to one therefore counts as a change and clears the old chips.
    if (signature != _chipSignature) {
        _chipSignature = signature;
        // The chip being tapped may be the one that brought this rebuild: it
        // goes once its click has been handled.
        while (QLayoutItem *item = _chipRow->takeAt(0)) {
            if (QWidget *w = item->widget()) {
                // Deletion waits for the event loop, so the old chip is hidden now; otherwise it
                // would stay visible among the new ones until then.
                w->hide();
                w->deleteLater();
            }
            // takeAt() hands over the layout item, and deleting that item does not delete the
            // widget it refers to.
            delete item;
        }
        if (_devices.size() > 1) {
            for (const DeviceItem &card : std::as_const(_devices)) {
                auto *chip = new QPushButton(card.name, _chips);
                chip->setObjectName(u"liveDeviceChip"_s);
                chip->setCursor(Qt::PointingHandCursor);
                chip->setFont(AppTheme::font(AppTheme::kTextSmall));
                const bool selected = _selectedCardId && card.id == *_selectedCardId;
                chip->setStyleSheet(
                    u"QPushButton { border-radius: 14px; padding: 5px 14px; background: %1; color: %2; "
                    u"border: 1px solid %3; }"_s.arg(
                        selected ? AppTheme::css(AppTheme::accent()) : AppTheme::css(AppTheme::surface()),
                        selected ? u"white"_s : AppTheme::css(AppTheme::textPrimary()),
                        AppTheme::css(selected ? AppTheme::accent() : AppTheme::divider())));
                const QString id = card.id;
                // The id is copied because the list may be replaced before the tap. The selected
                // state can be fixed at creation, since a change of selection alters the signature
                // and makes new chips. The callback is read from the page at tap time.
                connect(chip, &QPushButton::clicked, this, [this, id, selected] {
                    if (!selected && _onSelectDevice) _onSelectDevice(id);
                });
                _chipRow->addWidget(chip);
                _chipScroll->watch(chip);
                // A child added to a parent already on screen starts hidden, and a hidden chip
                // would be left out of the size hint taken after the loop.
                chip->show();
            }
            // The scroll area does not resize its row, so the row gets its size here; the strip
            // then takes the height of the chips.
            _chips->setFixedSize(_chipRow->sizeHint());
            _chipScroll->setFixedHeight(_chips->height());
        }
    }
    _chipScroll->setVisible(_devices.size() > 1);
    const QString name = deviceName();
    if (!name.isEmpty()) {
        _title->setText(name);
        _note->setText(::tr(u"实时画面将在后续版本提供"_s));
    } else {
        _title->setText(_idleText);
        _note->clear();
    }
    // An empty note is hidden so that it takes no room and the idle text sits alone between the
    // two stretches.
    _note->setVisible(!_note->text().isEmpty());
    // The video area is painted from the position and visibility of the chip strip, which may have
    // changed, so the page itself is repainted too.
    update();
}

void LiveMonitorPage::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        // Clearing the signature makes refresh() build the chips again when there are several
        // devices; the title and note are set again either way.
        _chipSignature.clear();
        refresh();
    }
    QWidget::changeEvent(event);
}

void LiveMonitorPage::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), AppTheme::background());
    // The video area: 16:9, as large as the page allows below the chips.
    const int top =
        _chipScroll->isVisible() ? _chipScroll->geometry().bottom() + AppTheme::kSpaceM : AppTheme::kSpaceM;
    const QRectF room(AppTheme::kSpaceL, top, width() - 2 * AppTheme::kSpaceL, height() - top - AppTheme::kSpaceL);
    qreal w = room.width();
    // Starts from the full width and falls back to the full height when that is too tall. Room of
    // 800 by 300 would need a height of 450, so it becomes about 533 by 300; room of 320 by 400
    // keeps its width and gets a height of 180.
    qreal h = w * 9 / 16;
    if (h > room.height()) {
        h = room.height();
        w = h * 16 / 9;
    }
    const QRectF area(room.center().x() - w / 2, room.center().y() - h / 2, w, h);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1C, 0x1F, 0x24));
    p.drawRoundedRect(area, 12, 12);
}

// ---- ServicePage ----------------------------------------------------------

ServicePage::ServicePage(QList<DeviceItem> devices, std::optional<DeviceItem> currentDevice,
                         std::function<void(const QString &)> onSelectDevice, std::function<void()> onAddDevice,
                         QWidget *parent)
    : QWidget(parent) {
    setObjectName(u"ServicePage"_s);
    AppTheme::fillBackground(this, AppTheme::background());
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, AppTheme::kSpaceL);
    column->setSpacing(AppTheme::kSpaceM);
    auto *band = new QWidget(this);
    AppTheme::fillBackground(band, AppTheme::surface());
    band->setFixedHeight(AppTheme::kTopBarHeight);
    auto *bandRow = new QHBoxLayout(band);
    _header = styledLabel(band, AppTheme::kTextTitle, QFont::DemiBold, AppTheme::textPrimary(), u"serviceHeader"_s);
    _header->setAlignment(Qt::AlignCenter);
    bandRow->addWidget(_header);
    column->addWidget(band);

    auto *body = new QVBoxLayout;
    body->setContentsMargins(AppTheme::kSpaceL, 0, AppTheme::kSpaceL, 0);
    body->setSpacing(AppTheme::kSpaceS);
    _barTitle = styledLabel(this, AppTheme::kTextBody, QFont::DemiBold, AppTheme::textPrimary(), u"serviceBarTitle"_s);
    body->addWidget(_barTitle);
    // The strip keeps its own width and scrolls sideways when the cards do
    // not fit.
    _scroll = new SideScrollStrip(this);
    _scroll->setObjectName(u"serviceDeviceStrip"_s);
    _scroll->setFixedHeight(80);
    _strip = new QWidget;
    AppTheme::fillBackground(_strip, AppTheme::background());
    _stripRow = new QHBoxLayout(_strip);
    _stripRow->setContentsMargins(0, 0, 0, 0);
    _stripRow->setSpacing(AppTheme::kSpaceS);
    _scroll->setRow(_strip);
    body->addWidget(_scroll);
    _note = styledLabel(this, AppTheme::kTextSmall, QFont::Normal, AppTheme::textSecondary(), u"serviceNote"_s);
    body->addWidget(_note);
    body->addStretch(1);
    column->addLayout(body, 1);
    // The first filling takes the same path as later updates, and runs only now because it needs
    // the labels and the strip built above.
    configure(std::move(devices), std::move(currentDevice), std::move(onSelectDevice), std::move(onAddDevice));
}

// Stores the latest state and callbacks before redrawing. Cards kept from an earlier call read the
// callbacks from the page, so they use the new ones without being connected again.
void ServicePage::configure(QList<DeviceItem> devices, std::optional<DeviceItem> currentDevice,
                            std::function<void(const QString &)> onSelectDevice, std::function<void()> onAddDevice) {
    _devices = std::move(devices);
    _current = std::move(currentDevice);
    _onSelectDevice = std::move(onSelectDevice);
    _onAddDevice = std::move(onAddDevice);
    refresh();
}

QList<QPushButton *> ServicePage::deviceButtons() const {
    QList<QPushButton *> out;
    for (int i = 0; i < _stripRow->count(); ++i)
        if (auto *b = qobject_cast<QPushButton *>(_stripRow->itemAt(i)->widget())) out << b;
    return out;
}

// The three texts are set on each call, before the early return, so the device count and the
// language are current even when the cards stay as they are.
void ServicePage::refresh() {
    _header->setText(::tr(u"服务"_s));
    _barTitle->setText(_devices.isEmpty() ? ::tr(u"我的设备"_s)
                                          : trf(u"选择设备({0} 台)"_s, {qlonglong(_devices.size())}));
    _note->setText(::tr(u"套餐与用量将在后续版本提供"_s));
    // The cards are made anew only when what they show changes; otherwise
    // they stay (hover, focus and a press under way with them) and their
    // taps read the callbacks of the latest rebuild.
    const QString signature =
        deviceRowSignature(_devices, _current ? std::optional<QString>(_current->id) : std::nullopt, true);
    // A null add button means the row has to be built whatever the signature says: this is so on
    // the first pass and after a language change.
    if (_add && signature == _stripSignature) return;
    _stripSignature = signature;
    // The card being tapped may be the one that brought this rebuild: it
    // goes once its click has been handled.
    while (QLayoutItem *item = _stripRow->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    // The old add button was among the widgets just queued for deletion, so the pointer must not
    // be kept.
    _add = nullptr;
    const QString cardStyle = u"QPushButton { text-align: left; padding: 8px 12px; border-radius: 12px; "
                              u"background: %1; border: %2px solid %3; color: %4; }"_s;
    for (const DeviceItem &card : std::as_const(_devices)) {
        const bool current = _current && _current->id == card.id;
        const QString line = card.name + u"\n"_s + (card.isConnected ? ::tr(u"在线"_s) : ::tr(u"离线"_s)) + u" · "_s +
                             shortUid(card.uid);
        auto *button = new QPushButton(line, _strip);
        button->setObjectName(u"serviceDevice"_s);
        button->setCursor(Qt::PointingHandCursor);
        button->setFont(AppTheme::font(AppTheme::kTextSmall));
        // The fixed size keeps the cards equal whatever the length of the name; at 64 high they
        // fit in the strip's height of 80.
        button->setFixedSize(180, 64);
        button->setStyleSheet(cardStyle.arg(current ? u"#FFF7EF"_s : u"white"_s, current ? u"1.2"_s : u"1"_s,
                                            current ? u"rgba(240,122,58,0.7)"_s : u"#DADDE2"_s,
                                            AppTheme::css(AppTheme::textPrimary())));
        const QString id = card.id;
        // Tapping the current device does nothing. The flag can be captured because the current id
        // is part of the signature, so a new current device brings new cards.
        connect(button, &QPushButton::clicked, this, [this, id, current] {
            if (!current && _onSelectDevice) _onSelectDevice(id);
        });
        _stripRow->addWidget(button);
        _scroll->watch(button);
    }
    // The add button follows the devices in the same row. With no device it carries the longer
    // text and the width of a device card, 180; otherwise it is 90 wide.
    _add = new QPushButton(_devices.isEmpty() ? u"+ "_s + ::tr(u"添加设备"_s) : u"+ "_s + ::tr(u"添加"_s), _strip);
    _add->setObjectName(u"serviceAdd"_s);
    _add->setCursor(Qt::PointingHandCursor);
    _add->setFont(AppTheme::font(AppTheme::kTextSmall));
    _add->setFixedSize(_devices.isEmpty() ? 180 : 90, 64);
    // The shared style aligns text to the left. A later rule with the same selector wins, so the
    // appended one centres the text and leaves the rest of the style as it is.
    _add->setStyleSheet(cardStyle.arg(u"white"_s, u"1"_s, u"#DADDE2"_s, AppTheme::css(AppTheme::textPrimary())) +
                        u" QPushButton { text-align: center; }"_s);
    connect(_add, &QPushButton::clicked, this, [this] {
        if (_onAddDevice) _onAddDevice();
    });
    _stripRow->addWidget(_add);
    _scroll->watch(_add);
    // Children made while the strip is on screen are hidden until shown,
    // and hidden ones take no room in the size worked out below.
    for (QPushButton *b : deviceButtons()) b->show();
    // The strip does not resize its row. With two devices the width is 180 + 180 + 90 plus the two
    // gaps between them; beyond the window's width the row scrolls.
    _strip->setFixedSize(_stripRow->sizeHint());
}

void ServicePage::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        // The words on the cards are translated but are not part of the signature, so an unchanged
        // list would keep the old language. Setting the add button to null gets past the early
        // return; the button itself is still in the layout, and refresh() removes it from there.
        _stripSignature.clear();
        _add = nullptr;
        refresh();
    }
    QWidget::changeEvent(event);
}

// ---- FeedbackPage ---------------------------------------------------------

namespace {
// A page being replaced can still exist while its successor is open: the
// flag follows the number of pages, not the last one to go.
int g_feedbackPages = 0;
}  // namespace

// Raises the page count and the open flag first, then draws the tickets already held, so the
// screen has content while the fetch is still under way.
FeedbackPage::FeedbackPage(QWidget *parent) : QWidget(parent) {
    setObjectName(u"FeedbackPage"_s);
    ++g_feedbackPages;
    feedbackPageOpen = true;
    QScrollArea *scroll = AppTopBar::framePage(this, trMark(u"客服与反馈"_s), true, AppTheme::background());
    _listHost = new QWidget;
    AppTheme::fillBackground(_listHost, AppTheme::background());
    _list = new QVBoxLayout(_listHost);
    _list->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceL, AppTheme::kSpaceL);
    _list->setSpacing(AppTheme::kSpaceM);
    scroll->setWidget(_listHost);
    _ticketsListener =
        connect(&FeedbackApi::ticketsNotifier(), &EpochNotifier::changed, this, [this] { refresh(); });
    refresh();
    // Opening the screen is reading the replies.
    startDetached(open());
}

// Fetches first and marks as read afterwards, so replies that arrive with this fetch are covered
// too. It runs detached and the page may be closed while it waits; it uses no member of the page,
// and anything added after an await must not rely on the page still existing.
QCoro::Task<> FeedbackPage::open() {
    // A successful fetch redraws the page through the tickets' notifier.
    co_await FeedbackApi::refresh();
    co_await FeedbackApi::markAllRead();
}

FeedbackPage::~FeedbackPage() {
    // Cut before the child widgets are destroyed, so a late change of the tickets cannot redraw a
    // page that is being torn down.
    QObject::disconnect(_ticketsListener);
    // When a second page opens before the first has gone, the count is 2; the first one leaving
    // brings it to 1 and the flag stays set. Only the last page to go clears it.
    if (--g_feedbackPages <= 0) {
        g_feedbackPages = 0;
        feedbackPageOpen = false;
    }
}

// Counts the cards by object name, so the name given to them in refresh() has to stay the same as
// here.
int FeedbackPage::ticketCount() const { return _listHost->findChildren<QWidget *>(u"feedbackTicket"_s).size(); }

// Rebuilds the whole list from the tickets held by the feedback API. Old cards can be deleted at
// once instead of later, because they hold only labels and no click handler of theirs can be
// running. If a card ever gets a button that leads here, that no longer holds.
void FeedbackPage::refresh() {
    while (QLayoutItem *item = _list->takeAt(0)) {
        // Spacings and the closing stretch have no widget; deleting the null pointer does nothing.
        delete item->widget();
        delete item;
    }
    const QList<FeedbackTicket> tickets = FeedbackApi::tickets();
    if (tickets.isEmpty()) {
        auto *empty = styledLabel(_listHost, AppTheme::kTextBody, QFont::Normal, AppTheme::textSecondary(),
                                  u"feedbackEmpty"_s);
        empty->setAlignment(Qt::AlignCenter);
        empty->setText(::tr(u"暂无反馈"_s));
        _list->addSpacing(60);
        _list->addWidget(empty);
    }
    for (const FeedbackTicket &ticket : tickets) {
        auto *card = new QWidget(_listHost);
        card->setObjectName(u"feedbackTicket"_s);
        card->setAttribute(Qt::WA_StyledBackground);
        card->setStyleSheet(u"#feedbackTicket { background: white; border-radius: 12px; }"_s);
        card->setMaximumWidth(AppTheme::kReadableWidth);
        auto *column = new QVBoxLayout(card);
        column->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceM, AppTheme::kSpaceL, AppTheme::kSpaceM);
        column->setSpacing(AppTheme::kSpaceXs);
        auto *when = styledLabel(card, AppTheme::kTextSmall, QFont::Normal, AppTheme::textSecondary(), u"ticketWhen"_s);
        when->setText(trf(u"{0} 提交"_s, {ticket.createdAt.toString(u"yyyy-MM-dd HH:mm"_s)}));
        column->addWidget(when);
        auto *text = styledLabel(card, AppTheme::kTextBody, QFont::Normal, AppTheme::textPrimary(), u"ticketText"_s);
        text->setText(ticket.text);
        column->addWidget(text);
        for (const FeedbackReply &reply : ticket.replies) {
            auto *line = styledLabel(card, AppTheme::kTextSmall, QFont::Normal,
                                     reply.fromCustomer ? AppTheme::textBody() : AppTheme::accent(), u"ticketReply"_s);
            // The reply's side chooses both the translated pattern here and the colour above. The
            // text itself goes in as an argument and is not part of what is translated.
            line->setText(trf(reply.fromCustomer ? u"我：{0}"_s : u"客服：{0}"_s, {QVariant(reply.text)}));
            column->addWidget(line);
        }
        _list->addWidget(card, 0, Qt::AlignHCenter);
        // Centring stops the layout from stretching the card, so a short ticket would shrink to
        // its text. The lower bound prevents this, and taking the smaller of the two values keeps
        // it from exceeding the maximum width set above.
        card->setMinimumWidth(std::min(AppTheme::kReadableWidth, 360));
    }
    // Keeps the cards at the top when they do not fill the page. It is a layout item like the
    // others, so the next refresh() removes it before adding a new one.
    _list->addStretch(1);
}

void FeedbackPage::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) refresh();
    QWidget::changeEvent(event);
}

// ---- MeRow ----------------------------------------------------------------

namespace {

// Draws the icon of a row with the painter, in fixed coordinates made for a square of 22 by 22. An
// icon kind without a branch of its own gets the information mark.
class MeIcon : public QWidget {
public:
    explicit MeIcon(MeRow::Icon icon) : _icon(icon) {
        setFixedSize(22, 22);
        // Presses on the icon fall through to what lies under it, so the row can handle the
        // release over its icon as well.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor colour(0x4B, 0x55, 0x63);
        p.setPen(QPen(colour, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        if (_icon == MeRow::Icon::feedback) {
            // A speech bubble with three dots.
            QPainterPath bubble;
            bubble.addRoundedRect(QRectF(2.5, 3.5, 17, 12.5), 3, 3);
            p.drawPath(bubble);
            p.drawLine(QPointF(7, 16), QPointF(5.5, 19.5));
            p.drawLine(QPointF(5.5, 19.5), QPointF(10.5, 16));
            p.setPen(Qt::NoPen);
            p.setBrush(colour);
            for (qreal x : {7.0, 11.0, 15.0}) p.drawEllipse(QPointF(x, 9.8), 1.2, 1.2);
        } else if (_icon == MeRow::Icon::report) {
            // A page with lines of text and a warning mark.
            QPainterPath page;
            page.addRoundedRect(QRectF(3.5, 2.5, 15, 17), 2.5, 2.5);
            p.drawPath(page);
            for (qreal y : {7.0, 11.0}) p.drawLine(QPointF(7, y), QPointF(15, y));
            p.drawLine(QPointF(7, 15), QPointF(11, 15));
        } else {
            // An information mark in a circle.
            p.drawEllipse(QRectF(2.5, 2.5, 17, 17));
            p.drawLine(QPointF(11, 10), QPointF(11, 15.5));
            p.setPen(Qt::NoPen);
            p.setBrush(colour);
            p.drawEllipse(QPointF(11, 7), 1.2, 1.2);
        }
    }

private:
    MeRow::Icon _icon;
};

}  // namespace

// Keeps the untranslated title, so the row can translate it again by itself when the language
// changes. Callers pass text marked for translation, not text already translated.
MeRow::MeRow(QString titleSource, Icon icon, QWidget *parent) : QWidget(parent), _titleSource(std::move(titleSource)) {
    setObjectName(u"meRow"_s);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setMinimumHeight(54);
    auto *row = new QHBoxLayout(this);
    // The right margin of 36 keeps the title clear of the chevron, which is painted between 22 and
    // 17 pixels from the right edge.
    row->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceM, 36, AppTheme::kSpaceM);
    row->setSpacing(AppTheme::kSpaceM);
    _badge = new DotBadge(new MeIcon(icon), false, false, 10, QColor(0xF2, 0x3B, 0x30), this);
    row->addWidget(_badge);
    _title = styledLabel(this, AppTheme::kTextBody, QFont::Normal, AppTheme::textPrimary(), u"meRowTitle"_s);
    _title->setWordWrap(false);
    _title->setText(::tr(_titleSource));
    row->addWidget(_title, 1);
}

void MeRow::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) _title->setText(::tr(_titleSource));
    QWidget::changeEvent(event);
}

// Activation happens on release and only inside the row, so a press can be taken back by sliding
// off before letting go.
void MeRow::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit activated();
}

// Gives the keyboard the same activation as the mouse; the row can receive keys because its focus
// policy is set in the constructor. Other keys go on to the base class.
void MeRow::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        emit activated();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MeRow::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A focused row gets a light grey fill, which is its only sign of keyboard focus.
    p.fillRect(rect(), hasFocus() ? QColor(0xF5, 0xF6, 0xF8) : AppTheme::surface());
    // The chevron.
    p.setPen(QPen(AppTheme::textMuted(), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // In a row 300 wide the chevron starts at 278 and its tip reaches 283.
    const qreal x = width() - 22;
    const qreal y = height() / 2.0;
    p.drawLine(QPointF(x, y - 5), QPointF(x + 5, y));
    p.drawLine(QPointF(x + 5, y), QPointF(x, y + 5));
}

// ---- MePage ---------------------------------------------------------------

MePage::MePage(HomePageState &state, QWidget *parent) : QWidget(parent), _state(state) {
    // The page keeps a reference to the controller, not a copy, and reads it in each rebuild(), so
    // the controller has to live at least as long as the page.
    setObjectName(u"MePage"_s);
    AppTheme::fillBackground(this, AppTheme::background());
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceXl, AppTheme::kSpaceL, AppTheme::kSpaceL);
    outer->setSpacing(AppTheme::kSpaceL);
    auto *column = new QWidget(this);
    column->setMaximumWidth(560);
    auto *col = new QVBoxLayout(column);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(AppTheme::kSpaceL);
    auto *centre = new QHBoxLayout;
    centre->setContentsMargins(0, 0, 0, 0);
    // The column has the only stretch factor and takes the width up to its maximum of 560; beyond
    // that the two empty stretches share the rest. With 760 to fill, about 100 stays free on each
    // side.
    centre->addStretch(0);
    centre->addWidget(column, 1);
    centre->addStretch(0);
    outer->addLayout(centre);
    outer->addStretch(1);

    // The header: an avatar, the display name and, below it when it differs,
    // the user name.
    auto *header = new QWidget(column);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(AppTheme::kSpaceXs, 0, 0, 0);
    headerRow->setSpacing(AppTheme::kSpaceM);
    auto *avatar = new QLabel(header);
    avatar->setFixedSize(52, 52);
    {
        // Twice as many pixels as the label's 52, with a ratio of 2: the drawing below uses
        // coordinates from 0 to 52 and stays sharp on dense screens.
        QPixmap face(104, 104);
        face.setDevicePixelRatio(2);
        face.fill(Qt::transparent);
        QPainter p(&face);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xE3, 0xE7, 0xEE));
        p.drawEllipse(QRectF(0, 0, 52, 52));
        p.setBrush(QColor(0x9A, 0xA3, 0xB2));
        p.drawEllipse(QRectF(18, 11, 16, 16));
        // Angles are in sixteenths of a degree, so this fills the upper half of the ellipse, from
        // y 30 to 44, as the shoulders.
        p.drawPie(QRectF(10, 30, 32, 28), 0, 180 * 16);
        // Painting has to end before the pixmap is handed to the label.
        p.end();
        avatar->setPixmap(face);
    }
    headerRow->addWidget(avatar);
    auto *names = new QVBoxLayout;
    names->setSpacing(2);
    _name = styledLabel(header, AppTheme::kTextLarge, QFont::DemiBold, AppTheme::textPrimary(), u"meName"_s);
    _name->setWordWrap(false);
    names->addWidget(_name);
    _username = styledLabel(header, AppTheme::kTextSmall, QFont::Normal, AppTheme::textSecondary(), u"meUsername"_s);
    names->addWidget(_username);
    headerRow->addLayout(names, 1);
    col->addWidget(header);

    auto *card = new QWidget(column);
    card->setObjectName(u"meCard"_s);
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(u"#meCard { background: white; border-radius: 14px; }"_s);
    auto *rows = new QVBoxLayout(card);
    rows->setContentsMargins(0, 6, 0, 6);
    rows->setSpacing(0);
    _feedback = new MeRow(trMark(u"客服与反馈"_s), MeRow::Icon::feedback, card);
    // Replaces the common name set by the row's own constructor, so that each of the three rows
    // can be found separately.
    _feedback->setObjectName(u"meFeedbackRow"_s);
    rows->addWidget(_feedback);
    _report = new MeRow(trMark(u"故障报告"_s), MeRow::Icon::report, card);
    _report->setObjectName(u"meReportRow"_s);
    rows->addWidget(_report);
    _about = new MeRow(trMark(u"关于"_s), MeRow::Icon::about, card);
    _about->setObjectName(u"meAboutRow"_s);
    rows->addWidget(_about);
    col->addWidget(card);

    _logout = new QPushButton(column);
    _logout->setObjectName(u"homeLogoutButton"_s);
    _logout->setCursor(Qt::PointingHandCursor);
    _logout->setFixedHeight(AppTheme::kButtonHeight);
    _logout->setFont(AppTheme::font(AppTheme::kTextBody, QFont::DemiBold));
    _logout->setStyleSheet(u"QPushButton { background: white; border: none; border-radius: 14px; color: %1; }"
                           u"QPushButton:pressed { background: #F5F6F8; }"_s.arg(AppTheme::css(AppTheme::danger())));
    col->addWidget(_logout);

    connect(_feedback, &MeRow::activated, this, [this] { Navigator::pushFrom(this, new FeedbackPage); });
    connect(_report, &MeRow::activated, this, [this] { Navigator::pushFrom(this, new LogViewPage); });
    connect(_about, &MeRow::activated, this, [this] {
        Navigator::pushFrom(this, new AboutPage(AppEntry::appVersionLabel.value_or(QString())));
    });
    connect(_logout, &QPushButton::clicked, this, [this] {
        if (!_logout->isEnabled()) return;
        // Disabled before the coroutine starts, so a second click cannot begin another sign-out
        // while the first is under way; signOut() enables it again.
        _logout->setEnabled(false);
        // Signing out can take this page away while the coroutine waits. The guarded pointers turn
        // null in that case, whereas a plain pointer to the button or the controller would dangle.
        startDetached(signOut(QPointer<QPushButton>(_logout), QPointer<HomePageState>(&_state)));
    });
    connect(&FeedbackApi::unreadNotifier(), &EpochNotifier::changed, this, [this] { rebuild(); });
    rebuild();
}

// Works from its guarded arguments and no member of the page. The controller is used only before
// the wait, and the button is checked after it: if the page is still there once the sign-out has
// ended, the user can try again.
QCoro::Task<> MePage::signOut(QPointer<QPushButton> button, QPointer<HomePageState> state) {
    if (state) {
        QCoro::Task<> task = state->_logoutFromSubpage();
        co_await task;
    }
    if (button) button->setEnabled(true);
}

// Copies the controller's names and the unread state into the widgets. It runs on construction, on
// a change of the unread count and on a language change, and can be repeated freely because it
// only sets values.
void MePage::rebuild() {
    const QString display = _state._displayName();
    const QString user = _state._username();
    // Leaves 120 pixels for the avatar and margins, but allows the name at least 120: a page 400
    // wide gives 280, one 200 wide gives 120. The lower bound also covers the first call, made
    // before the page has been laid out. The tooltip holds the full name.
    _name->setText(QFontMetrics(_name->font()).elidedText(display, Qt::ElideRight, std::max(120, width() - 120)));
    _name->setToolTip(display);
    _username->setText(user);
    // The user name is shown only when it adds something: it is hidden when empty or equal to the
    // display name.
    _username->setVisible(!user.isEmpty() && user != display);
    _feedback->badge()->setDot(FeedbackApi::unread() > 0, false, QColor(0xF2, 0x3B, 0x30));
    _feedback->badge()->update();
    _logout->setText(::tr(u"退出登录"_s));
}

void MePage::changeEvent(QEvent *event) {
    // The rows translate their own titles; this call is for the text of the sign-out button.
    if (event->type() == QEvent::LanguageChange) rebuild();
    QWidget::changeEvent(event);
}

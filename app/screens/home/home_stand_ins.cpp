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

// What a row of device buttons shows of each card; the row is made anew
// only when this changes. The live view's chips show no online state.
QString deviceRowSignature(const QList<DeviceItem> &devices, const std::optional<QString> &currentId,
                           bool withOnline) {
    QStringList parts;
    for (const DeviceItem &card : devices) {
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
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    AppTheme::fillBackground(viewport(), AppTheme::background());
    viewport()->installEventFilter(this);
}

void SideScrollStrip::setRow(QWidget *row) {
    setWidget(row);
    row->installEventFilter(this);
}

void SideScrollStrip::watch(QWidget *child) { child->installEventFilter(this); }

bool SideScrollStrip::eventFilter(QObject *watched, QEvent *event) {
    QScrollBar *bar = horizontalScrollBar();
    switch (event->type()) {
    case QEvent::Wheel: {
        // Either wheel direction moves the row while it has somewhere to go;
        // at its ends the page around it scrolls.
        auto *wheel = static_cast<QWheelEvent *>(event);
        const QPoint pixels = wheel->pixelDelta();
        const QPoint angle = wheel->angleDelta();
        int delta = 0;
        if (!pixels.isNull()) delta = std::abs(pixels.x()) > std::abs(pixels.y()) ? pixels.x() : pixels.y();
        else delta = (std::abs(angle.x()) > std::abs(angle.y()) ? angle.x() : angle.y()) / 2;
        if (delta == 0 || bar->maximum() == 0) return false;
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
        _pressX = qRound(mouse->globalPosition().x());
        _startValue = bar->value();
        // A press beside the cards is the strip's own: it holds the drag.
        if (!qobject_cast<QAbstractButton *>(watched)) return true;
        return false;
    }
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (!_tracking || !(mouse->buttons() & Qt::LeftButton)) return false;
        const int dx = qRound(mouse->globalPosition().x()) - _pressX;
        if (!_dragging) {
            if (std::abs(dx) < QApplication::startDragDistance() || bar->maximum() == 0) return false;
            _dragging = true;
            // The card under the press lets go: the release will not tap it.
            if (auto *button = qobject_cast<QAbstractButton *>(watched)) button->setDown(false);
        }
        bar->setValue(_startValue - dx);
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton) return false;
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
    refresh();
}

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

QString LiveMonitorPage::deviceName() const {
    for (const DeviceItem &card : _devices)
        if (_selectedCardId && card.id == *_selectedCardId) return card.name;
    return {};
}

QString LiveMonitorPage::titleText() const { return _title->text(); }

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
    if (signature != _chipSignature) {
        _chipSignature = signature;
        // The chip being tapped may be the one that brought this rebuild: it
        // goes once its click has been handled.
        while (QLayoutItem *item = _chipRow->takeAt(0)) {
            if (QWidget *w = item->widget()) {
                w->hide();
                w->deleteLater();
            }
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
                connect(chip, &QPushButton::clicked, this, [this, id, selected] {
                    if (!selected && _onSelectDevice) _onSelectDevice(id);
                });
                _chipRow->addWidget(chip);
                _chipScroll->watch(chip);
                chip->show();
            }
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
    _note->setVisible(!_note->text().isEmpty());
    update();
}

void LiveMonitorPage::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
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

// ---- CloudStoragePage -----------------------------------------------------

CloudStoragePage::CloudStoragePage(QList<DeviceItem> cards, QWidget *parent)
    : QWidget(parent), _cards(std::move(cards)) {
    setObjectName(u"CloudStoragePage"_s);
    QVBoxLayout *column = centredCard(this);
    _title = styledLabel(this, AppTheme::kTextTitle, QFont::DemiBold, AppTheme::textPrimary(), u"cloudTitle"_s);
    _title->setAlignment(Qt::AlignCenter);
    column->addWidget(_title);
    _names = styledLabel(this, AppTheme::kTextBody, QFont::Normal, AppTheme::textBody(), u"cloudDevices"_s);
    _names->setAlignment(Qt::AlignCenter);
    column->addWidget(_names);
    _note = styledLabel(this, AppTheme::kTextSmall, QFont::Normal, AppTheme::textSecondary(), u"cloudNote"_s);
    _note->setAlignment(Qt::AlignCenter);
    column->addWidget(_note);
    retranslate();
}

void CloudStoragePage::retranslate() {
    _title->setText(::tr(u"云盘"_s));
    QStringList names;
    for (const DeviceItem &card : std::as_const(_cards)) names << card.name;
    _names->setText(names.join(u" · "_s));
    _note->setText(::tr(u"云盘内容将在后续版本提供"_s));
}

void CloudStoragePage::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

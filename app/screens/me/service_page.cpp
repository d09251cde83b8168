/*
 * Shows the devices as a sideways strip of cards and, below it, what the service of the current
 * device covers: status, plan, usage and notes. Data comes in through configure(), which stores it
 * and calls refresh(); that updates the strip and builds the lower cards anew. The two parts
 * differ: the strip is kept while its signature is unchanged, because it is tapped, and the lower
 * cards are replaced every time. A tap changes nothing here; it goes out through the stored
 * callbacks, and the strip marks another device only after the owner has called configure() again.
 */
#include "screens/me/service_page.h"

#include "core/l10n.h"
#include "home/me_rules.h"
#include "screens/widgets/side_scroll_strip.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/plain_text.h"

#include <QEvent>
#include <QFile>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

const QColor kGreen(0x22, 0xC5, 0x5E);
const QColor kOrange(0xF0, 0x7A, 0x3A);
const QColor kGrey(0x8A, 0x90, 0x99);
const QColor kDotGrey(0xC4, 0xC8, 0xCE);

QColor planColour(const DeviceMember &member) {
    const MemberColor c = member.color();
    // The plan's colour has its channels as fractions from 0 to 1, which is the range fromRgbF()
    // takes.
    return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha));
}

QLabel *textLabel(QWidget *parent, int pixels, QFont::Weight weight, const QColor &colour, const QString &name) {
    auto *label = new QLabel(parent);
    label->setObjectName(name);
    label->setFont(AppTheme::font(pixels, weight));
    label->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(colour)));
    label->setTextFormat(Qt::PlainText);
    return label;
}

// A label that keeps to one line and cuts its text with an ellipsis; plain
// text, like the tooltip with the whole line (plan names and dates come from
// the cloud).
class ElidedLabel : public QLabel {
public:
    // Rich text is off, so markup inside a cloud text is shown as typed.
    explicit ElidedLabel(QWidget *parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }
    void setFullText(const QString &text) {
        // The whole text is kept apart from the shown one, because text() holds the cut version
        // after refresh(). A label that grows wider gets its missing end back from here.
        _full = text;
        setToolTip(plainToolTip(text));
        refresh();
    }
    // A minimum width of zero lets a layout squeeze the label. The usual hint would hold it at the
    // width of its text, and nothing would ever be cut.
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent *event) override {
        QLabel::resizeEvent(event);
        refresh();
    }

private:
    void refresh() { setText(fontMetrics().elidedText(_full, Qt::ElideRight, std::max(0, width()))); }
    QString _full;
};

ElidedLabel *elided(QWidget *parent, int pixels, QFont::Weight weight, const QColor &colour, const QString &name,
                    const QString &text) {
    auto *label = new ElidedLabel(parent);
    label->setObjectName(name);
    label->setFont(AppTheme::font(pixels, weight));
    label->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(colour)));
    // With the hint ignored, the width comes from the layout alone. Otherwise cutting the text
    // would change the hint, and with it the width the text is cut for.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Comes after the font, since the text is measured with the label's font as soon as it is set.
    label->setFullText(text);
    return label;
}

// What a row of device cards shows of each card; the row is made anew only
// when this changes.
QString stripSignature(const QList<DeviceItem> &devices, const std::optional<DeviceItem> &current) {
    QStringList parts;
    for (const DeviceItem &card : devices) {
        const bool tier = card.member && card.member->visible();
        // The two control characters, the ASCII unit and record separators, keep neighbours apart:
        // id "ab" with name "c" differs from id "a" with name "bc". The current device is matched
        // by its id, as in refreshStrip().
        parts << card.id + QChar(0x1f) + card.name + QChar(0x1f) + (card.isConnected ? u"1"_s : u"0"_s) +
                     QChar(0x1f) + card.uid + QChar(0x1f) + (current && current->id == card.id ? u"1"_s : u"0"_s) +
                     QChar(0x1f) + (tier ? card.member->iconAsset() + planColour(*card.member).name() : QString());
    }
    // The count makes even an empty list give a text, "#0", which differs from a cleared
    // signature.
    return parts.join(QChar(0x1e)) + u"#"_s + QString::number(devices.size());
}

// A drawn outline icon for the card rows.
class RowIcon : public QWidget {
public:
    enum class Kind { cloudDownload, arrows, cloud };
    RowIcon(Kind kind, QColor colour, QWidget *parent) : QWidget(parent), _kind(kind), _colour(colour) {
        setFixedSize(18, 18);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Drawn on a grid of 24 units and shown at 18 pixels, a factor of 0.75, so the pen of 2
        // units becomes 1.5 pixels.
        p.scale(width() / 24.0, height() / 24.0);
        p.setPen(QPen(_colour, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        if (_kind == Kind::arrows) {
            p.drawLine(QPointF(8, 20), QPointF(8, 4));
            p.drawPolyline(QPolygonF{QPointF(4, 8), QPointF(8, 4), QPointF(12, 8)});
            p.drawLine(QPointF(16, 4), QPointF(16, 20));
            p.drawPolyline(QPolygonF{QPointF(12, 16), QPointF(16, 20), QPointF(20, 16)});
            // The two cloud kinds share the outline below; the arrows have nothing in common with
            // it and end here.
            return;
        }
        QPainterPath cloud;
        cloud.moveTo(7, 18);
        cloud.cubicTo(2, 18, 2, 11, 7, 11);
        cloud.cubicTo(7.5, 5, 16.5, 5, 17, 10);
        cloud.cubicTo(22, 10, 22, 18, 17, 18);
        cloud.closeSubpath();
        p.drawPath(cloud);
        if (_kind == Kind::cloudDownload) {
            p.drawLine(QPointF(12, 11), QPointF(12, 21));
            p.drawPolyline(QPolygonF{QPointF(9, 18), QPointF(12, 21), QPointF(15, 18)});
        }
    }

private:
    Kind _kind;
    QColor _colour;
};

class UsageBar : public QWidget {
public:
    UsageBar(double fraction, QWidget *parent) : QWidget(parent), _fraction(fraction) {
        setObjectName(u"usageBar"_s);
        setFixedHeight(6);
        // The properties let other code read the bar's value and colour without looking at pixels.
        setProperty("fraction", fraction);
        setProperty("colour", QColor::fromRgb(MeRules::_usageBarColor(fraction)).name());
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xED, 0xEF, 0xF3));
        p.drawRoundedRect(rect(), 3, 3);
        // Only the length is clamped. A fraction of 1.3 fills the bar to the end, while its colour
        // is still chosen for 1.3. At 0.25 a bar 200 pixels wide is filled for 50.
        const double shown = std::clamp(_fraction, 0.0, 1.0);
        // Nothing used leaves only the grey track, without a coloured sliver at the left.
        if (shown <= 0) return;
        p.setBrush(QColor::fromRgb(MeRules::_usageBarColor(_fraction)));
        p.drawRoundedRect(QRectF(0, 0, width() * shown, height()), 3, 3);
    }

private:
    double _fraction;
};

}  // namespace

// ---- TierBadge -------------------------------------------------------------------

TierBadge::TierBadge(QString asset, QColor colour, int side, QWidget *parent)
    : QWidget(parent), _asset(std::move(asset)), _colour(std::move(colour)) {
    setObjectName(u"tierBadge"_s);
    setFixedSize(side, side);
    setAttribute(Qt::WA_TranslucentBackground);
}

// Static and free of widget state, because the device cards paint the same picture without having
// a TierBadge. The size is in device pixels; the caller sets the pixel ratio on the result.
QImage TierBadge::tierImage(const QString &asset, const QColor &colour, int pixels) {
    const QString resource = u":/"_s + asset;
    if (QFile::exists(resource)) {
        QImage image(resource);
        // A picture that exists but cannot be read falls through to the drawn medal as well. A
        // readable one is scaled until its shorter side fits, so one that is not square comes out
        // longer than asked on the other side.
        if (!image.isNull())
            return image.scaled(pixels, pixels, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    }
    // No picture shipped: a medal in the plan's colour carrying the tier's
    // number, so that tiers still differ at a glance.
    int tier = 0;
    // The last digit in the whole path wins: "a/level3.png" gives 3, "a/level12.png" gives 2. A
    // path without a digit gives 0, which is drawn in grey instead of the plan's colour.
    for (QChar c : asset) {
        if (c.isDigit()) tier = c.digitValue();
    }
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The outline is given in fractions of the side, so the medal keeps its shape at any size.
    const qreal s = pixels;
    const QColor base = tier == 0 ? QColor(0x9A, 0xA1, 0xAB) : colour;
    QLinearGradient fill(0, 0, s, s);
    fill.setColorAt(0, base.lighter(130));
    fill.setColorAt(1, base.darker(115));
    QPainterPath shield;
    shield.moveTo(s * 0.5, s * 0.04);
    shield.lineTo(s * 0.92, s * 0.2);
    shield.cubicTo(s * 0.92, s * 0.6, s * 0.75, s * 0.84, s * 0.5, s * 0.97);
    shield.cubicTo(s * 0.25, s * 0.84, s * 0.08, s * 0.6, s * 0.08, s * 0.2);
    shield.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawPath(shield);
    p.setPen(Qt::white);
    // Half the side, but at least 6, so the number does not shrink to nothing on a tiny badge.
    QFont font = AppTheme::font(std::max(6, int(s * 0.5)), QFont::Bold);
    p.setFont(font);
    p.drawText(QRectF(0, s * 0.02, s, s * 0.9), Qt::AlignCenter, QString::number(tier));
    return image;
}

void TierBadge::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const qreal ratio = devicePixelRatioF();
    // The picture is made at the screen's real resolution and then marked with the ratio. A badge
    // of 32 on a screen with ratio 1.5 gets 48 pixels and still covers 32 units.
    QImage image = tierImage(_asset, _colour, int(std::ceil(width() * ratio)));
    image.setDevicePixelRatio(ratio);
    p.drawImage(QPointF(0, 0), image);
}

// ---- ServiceDeviceCard -----------------------------------------------------------

ServiceDeviceCard::ServiceDeviceCard(const DeviceItem &device, bool current, QWidget *parent)
    : QPushButton(parent), _name(device.name), _online(device.isConnected), _current(current) {
    setObjectName(u"serviceDevice"_s);
    setCursor(current ? Qt::ArrowCursor : Qt::PointingHandCursor);
    // Set only for a visible plan, so the tests of _tier below, for the width and for painting,
    // need no second look at visible().
    if (device.member && device.member->visible()) _tier = device.member;
    _second = (_online ? ::tr(u"在线"_s) : ::tr(u"离线"_s)) + u" · "_s + MeRules::_shortUid(device.uid);
    // Wide enough for the state and the whole short number, and for the
    // name up to a limit (a longer name is elided); never narrower than the
    // card was meant to be.
    const auto advance = [](const QFont &font, const QString &text) {
        // Rounded up with one pixel to spare, so that the whole-number metrics used for painting
        // do not cut a text that just fits.
        return int(std::ceil(QFontMetricsF(font).horizontalAdvance(text))) + 1;
    };
    const int secondWidth = kSecondLeft + advance(secondFont(), _second) + kRightPadding;
    const int nameWidth = kLeftPadding + (_tier ? kTierSide + kTierGap : 0) + advance(nameFont(), _name) + kRightPadding;
    // The limit applies to the name alone. A long second line widens the card beyond kMaxNameWidth
    // if it has to, while a name past the limit is cut in paintEvent().
    setFixedSize(std::max({kMinWidth, secondWidth, std::min(nameWidth, kMaxNameWidth)}), kHeight);
    // This text is not painted by the button, since paintEvent() draws both lines itself; it gives
    // the button a text that screen readers can use.
    setText(_name + u"\n"_s + _second);
    setToolTip(plainToolTip(device.name + u"\n"_s + device.uid));
}

void ServiceDeviceCard::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Moved in by 0.6, half of the 1.2 pen of the current card, so that the border is not clipped
    // at the widget's edge.
    const QRectF frame = QRectF(rect()).adjusted(0.6, 0.6, -0.6, -0.6);
    if (_current) {
        p.setBrush(QColor(0xFF, 0xF7, 0xEF));
        QColor border = kOrange;
        border.setAlphaF(0.7f);
        p.setPen(QPen(border, 1.2));
    } else {
        // Only a card that is not current shows a press, in keeping with its click: tapping the
        // current one does nothing.
        p.setBrush(isDown() ? QColor(0xF5, 0xF6, 0xF8) : QColor(Qt::white));
        p.setPen(QPen(QColor(0xDA, 0xDD, 0xE2), 1));
    }
    p.drawRoundedRect(frame, 12, 12);
    if (hasFocus()) {
        p.setPen(QPen(AppTheme::accent(), 1, Qt::DotLine));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(frame.adjusted(2, 2, -2, -2), 10, 10);
    }
    // The name starts at x, which moves right only when a tier medal is drawn. The width worked
    // out in the constructor adds the same kTierSide and kTierGap; keep the two in step.
    qreal x = kLeftPadding;
    const qreal top = 12;
    if (_tier) {
        const int side = kTierSide;
        QImage image = TierBadge::tierImage(_tier->iconAsset(), planColour(*_tier), int(side * devicePixelRatioF()));
        image.setDevicePixelRatio(devicePixelRatioF());
        p.drawImage(QPointF(x, top + 1), image);
        x += side + kTierGap;
    }
    const QFont name = nameFont();
    p.setFont(name);
    p.setPen(AppTheme::textPrimary());
    const QFontMetrics nameMetrics(name);
    p.drawText(QPointF(x, top + nameMetrics.ascent()),
               nameMetrics.elidedText(_name, Qt::ElideRight, int(width() - x - kRightPadding)));
    const QFont small = secondFont();
    const QFontMetrics smallMetrics(small);
    // The second line is placed from the height of the name's font, so it moves along if that font
    // changes.
    const qreal lineY = top + nameMetrics.height() + 6;
    p.setPen(Qt::NoPen);
    p.setBrush(_online ? kGreen : kDotGrey);
    p.drawEllipse(QPointF(15, lineY + smallMetrics.height() / 2.0), 3.5, 3.5);
    p.setFont(small);
    p.setPen(kGrey);
    p.drawText(QPointF(kSecondLeft, lineY + smallMetrics.ascent()),
               smallMetrics.elidedText(_second, Qt::ElideRight, width() - kSecondLeft - kRightPadding));
}

bool ServiceDeviceCard::secondLineFits() const {
    const QFontMetrics metrics(secondFont());
    // Cuts the text with the same font and width as paintEvent() and compares: an unchanged text
    // means that nothing was lost. A change to either calculation must be made in both.
    return metrics.elidedText(_second, Qt::ElideRight, width() - kSecondLeft - kRightPadding) == _second;
}

// Measuring in the constructor and painting both take their fonts from these two functions. A font
// changed in only one of those places would no longer match the card's size.
QFont ServiceDeviceCard::nameFont() { return AppTheme::font(AppTheme::kTextBody, QFont::DemiBold); }
QFont ServiceDeviceCard::secondFont() { return AppTheme::font(12); }

// ---- ServicePage -----------------------------------------------------------------

ServicePage::ServicePage(QList<DeviceItem> devices, std::optional<DeviceItem> currentDevice,
                         std::function<void(const QString &)> onSelectDevice, std::function<void()> onAddDevice,
                         QWidget *parent)
    : QWidget(parent) {
    setObjectName(u"ServicePage"_s);
    AppTheme::fillBackground(this, AppTheme::background());
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *band = new QWidget(this);
    AppTheme::fillBackground(band, AppTheme::surface());
    band->setFixedHeight(AppTheme::kTopBarHeight);
    auto *bandRow = new QHBoxLayout(band);
    _header = textLabel(band, AppTheme::kTextTitle, QFont::DemiBold, AppTheme::textPrimary(), u"serviceHeader"_s);
    _header->setAlignment(Qt::AlignCenter);
    bandRow->addWidget(_header);
    column->addWidget(band);

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The content takes the width of the viewport, so only the height scrolls and the wrapped
    // lines know where to break.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    AppTheme::fillBackground(scroll->viewport(), AppTheme::background());
    column->addWidget(scroll, 1);
    auto *host = new QWidget;
    AppTheme::fillBackground(host, AppTheme::background());
    scroll->setWidget(host);
    auto *body = new QVBoxLayout(host);
    body->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceM, AppTheme::kSpaceL, AppTheme::kSpaceL);
    body->setSpacing(12);

    // The device bar: its strip keeps its own width and scrolls sideways.
    QWidget *bar = card(u"serviceBarCard"_s);
    bar->setParent(host);
    // The cast relies on card() giving each card a QVBoxLayout; the cards in rebuildCards() rely
    // on it too.
    auto *barColumn = static_cast<QVBoxLayout *>(bar->layout());
    _barTitle = textLabel(bar, AppTheme::kTextBody, QFont::DemiBold, AppTheme::textPrimary(), u"serviceBarTitle"_s);
    barColumn->addWidget(_barTitle);
    _scroll = new SideScrollStrip(bar);
    _scroll->setObjectName(u"serviceDeviceStrip"_s);
    // A little taller than the "add" button, which is 64 high.
    _scroll->setFixedHeight(68);
    _strip = new QWidget;
    AppTheme::fillBackground(_strip, AppTheme::surface());
    _stripRow = new QHBoxLayout(_strip);
    _stripRow->setContentsMargins(0, 0, 0, 0);
    _stripRow->setSpacing(AppTheme::kSpaceS);
    _scroll->setRow(_strip);
    // White like the card it sits in, also beside the last card. Under the
    // card's style sheet a palette of the strip's own is replaced by the
    // default one when the strip is polished: the strip gets a rule instead.
    _scroll->setStyleSheet(u"#serviceDeviceStrip { background: %1; }"_s.arg(AppTheme::css(AppTheme::surface())));
    barColumn->addWidget(_scroll);
    body->addWidget(bar);

    // The lower cards have a host of their own, so rebuildCards() can empty its layout without
    // touching the device bar.
    _cardsHost = new QWidget(host);
    _cards = new QVBoxLayout(_cardsHost);
    _cards->setContentsMargins(0, 0, 0, 0);
    _cards->setSpacing(12);
    body->addWidget(_cardsHost);
    body->addStretch(1);
    // Comes last, because it leads to refresh(), which writes to the header, the strip and the
    // card layout made above.
    configure(std::move(devices), std::move(currentDevice), std::move(onSelectDevice), std::move(onAddDevice));
}

// The name serves twice: as the style sheet selector, which keeps the white background off the
// child widgets, and as the key by which statusCard() and its siblings find the card.
QWidget *ServicePage::card(const QString &name) {
    auto *card = new QWidget;
    card->setObjectName(name);
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(u"#%1 { background: white; border-radius: 14px; }"_s.arg(name));
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(AppTheme::kSpaceL, AppTheme::kSpaceM, AppTheme::kSpaceL, AppTheme::kSpaceM);
    column->setSpacing(AppTheme::kSpaceS);
    return card;
}

// Replaces all four inputs together and refreshes at once. The callbacks take effect even when the
// strip is kept, since the buttons read them from the page at the time of the click.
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
    // The "add" button is a QPushButton in the same row, so it is part of the result, as the last
    // entry: two devices give three buttons.
    for (int i = 0; i < _stripRow->count(); ++i)
        if (auto *b = qobject_cast<QPushButton *>(_stripRow->itemAt(i)->widget())) out << b;
    return out;
}

// The four lookups give null when the card was not built, as happens with the plan and usage
// cards. A pointer from here holds only until the next refresh, which deletes the cards.
QWidget *ServicePage::statusCard() const { return _cardsHost->findChild<QWidget *>(u"serviceStatusCard"_s); }
QWidget *ServicePage::planCard() const { return _cardsHost->findChild<QWidget *>(u"servicePlanCard"_s); }
QWidget *ServicePage::usageCard() const { return _cardsHost->findChild<QWidget *>(u"serviceUsageCard"_s); }
QWidget *ServicePage::notesCard() const { return _cardsHost->findChild<QWidget *>(u"serviceNotesCard"_s); }

void ServicePage::refresh() {
    _header->setText(::tr(u"服务"_s));
    _barTitle->setText(_devices.isEmpty() ? ::tr(u"我的设备"_s)
                                          : trf(u"选择设备({0} 台)"_s, {qlonglong(_devices.size())}));
    refreshStrip();
    rebuildCards();
}

void ServicePage::refreshStrip() {
    // The cards are made anew only when what they show changes; otherwise
    // they stay (hover, focus and a press under way with them) and their
    // taps read the callbacks of the latest rebuild.
    const QString signature = stripSignature(_devices, _current);
    // A null _add means that the strip has not been built yet or was given up by changeEvent(), so
    // it is built whatever the signature says.
    if (_add && signature == _stripSignature) return;
    _stripSignature = signature;
    // The card being tapped may be the one that brought this rebuild: it
    // goes once its click has been handled.
    while (QLayoutItem *item = _stripRow->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            // Taking an item out of the layout does not remove its widget, which is still a child
            // of the strip and has to be disposed of here. The layout item itself belongs to the
            // caller after takeAt().
            w->deleteLater();
        }
        delete item;
    }
    _add = nullptr;
    for (const DeviceItem &device : std::as_const(_devices)) {
        const bool current = _current && _current->id == device.id;
        auto *button = new ServiceDeviceCard(device, current, _strip);
        // The lambda outlives this loop and the list may be replaced meanwhile, so it keeps a copy
        // of the id rather than a reference to the device.
        const QString id = device.id;
        connect(button, &QPushButton::clicked, this, [this, id, current] {
            // The captured flag cannot go stale: which device is current is part of the signature,
            // so a change replaces the card together with this lambda.
            if (!current && _onSelectDevice) _onSelectDevice(id);
        });
        _stripRow->addWidget(button);
        _scroll->watch(button);
    }
    _add = new QPushButton(_devices.isEmpty() ? u"+\n"_s + ::tr(u"添加设备"_s) : u"+\n"_s + ::tr(u"添加"_s), _strip);
    _add->setObjectName(u"serviceAdd"_s);
    _add->setCursor(Qt::PointingHandCursor);
    _add->setFont(AppTheme::font(AppTheme::kTextSmall));
    // Without any device the button stands alone and is twice as wide, to hold its longer text.
    _add->setFixedSize(_devices.isEmpty() ? 180 : 90, 64);
    _add->setStyleSheet(u"QPushButton { background: white; border: 1px solid #DADDE2; border-radius: 12px; color: %1; }"
                        u"QPushButton:pressed { background: #F5F6F8; }"_s.arg(AppTheme::css(AppTheme::textPrimary())));
    connect(_add, &QPushButton::clicked, this, [this] {
        if (_onAddDevice) _onAddDevice();
    });
    _stripRow->addWidget(_add);
    _scroll->watch(_add);
    // Children made while the strip is on screen are hidden until shown,
    // and hidden ones take no room in the size worked out below.
    for (QPushButton *b : deviceButtons()) b->show();
    _strip->setFixedSize(_stripRow->sizeHint());
}

QWidget *ServicePage::usageBar(double fraction, QWidget *parent) { return new UsageBar(fraction, parent); }

void ServicePage::rebuildCards() {
    // Nothing on these cards is tapped: the old ones go at once.
    while (QLayoutItem *item = _cards->takeAt(0)) {
        // Deleting at once also matters for the lookups by name: with a delayed deletion
        // findChild() could return an old card beside the new one of the same name.
        delete item->widget();
        delete item;
    }
    // Without a current device there is no member either, so the plan and usage cards are left
    // out; status and notes are built in any case.
    const std::optional<DeviceMember> member = _current ? _current->member : std::nullopt;
    const bool planVisible = member && member->visible();

    // Status.
    {
        QWidget *status = card(u"serviceStatusCard"_s);
        auto *column = static_cast<QVBoxLayout *>(status->layout());
        auto *tag = textLabel(status, 12, QFont::Normal, kGrey, u"serviceStatusTag"_s);
        tag->setText(::tr(u"联网服务"_s));
        column->addWidget(tag);
        const MeRules::ServiceStatus s = MeRules::_serviceStatus(_current);
        auto *titleRow = new QHBoxLayout;
        auto *title = textLabel(status, AppTheme::kTextTitle, QFont::DemiBold, AppTheme::textPrimary(),
                                u"serviceStatusTitle"_s);
        title->setText(s.title);
        titleRow->addWidget(title);
        if (!s.detail.isEmpty()) {
            // The detail takes the rest of the row and is cut when it is too long; without one, a
            // stretch takes its place so that the title stays at the left.
            titleRow->addWidget(
                elided(status, AppTheme::kTextSmall, QFont::Normal, kGrey, u"serviceStatusDetail"_s, s.detail), 1);
        } else {
            titleRow->addStretch(1);
        }
        column->addLayout(titleRow);
        auto *line = textLabel(status, AppTheme::kTextSmall, QFont::Normal, AppTheme::textSecondary(),
                               u"serviceStatusLine"_s);
        line->setWordWrap(true);
        line->setText(s.line);
        column->addWidget(line);
        _cards->addWidget(status);
    }

    // Plan.
    if (planVisible) {
        const QColor colour = planColour(*member);
        QWidget *plan = card(u"servicePlanCard"_s);
        auto *column = static_cast<QVBoxLayout *>(plan->layout());
        auto *row = new QHBoxLayout;
        row->setSpacing(AppTheme::kSpaceS);
        row->addWidget(new TierBadge(member->iconAsset(), colour, 32, plan));
        auto *name = textLabel(plan, AppTheme::kTextTitle, QFont::Bold, colour, u"servicePlanName"_s);
        name->setText(member->name);
        row->addWidget(name);
        if (!member->edition.isEmpty()) {
            auto *pill = textLabel(plan, 12, QFont::DemiBold, colour, u"servicePlanEdition"_s);
            pill->setText(member->edition);
            // This replaces the style sheet set by textLabel(), so the text colour is given again.
            // The background is the same colour at a tenth of its strength.
            pill->setStyleSheet(u"color: %1; background: rgba(%2,%3,%4,0.1); border-radius: 8px; padding: 2px 8px;"_s
                                    .arg(AppTheme::css(colour))
                                    .arg(colour.red())
                                    .arg(colour.green())
                                    .arg(colour.blue()));
            row->addWidget(pill);
        }
        if (member->until) {
            // The date has the only stretch in the row, so when space is short it is cut before
            // the plan's name and edition.
            row->addWidget(elided(plan, AppTheme::kTextSmall, QFont::Normal, kGrey, u"servicePlanUntil"_s,
                                  trf(u"有效期至 {0}"_s, {verbatim(MeRules::_ymd(*member->until))})),
                           1);
        } else {
            row->addStretch(1);
        }
        column->addLayout(row);
        if (member->cloudDownload) {
            auto *cloud = new QHBoxLayout;
            cloud->setSpacing(AppTheme::kSpaceS);
            cloud->addWidget(new RowIcon(RowIcon::Kind::cloudDownload, colour, plan));
            auto *label = textLabel(plan, AppTheme::kTextBody, QFont::Normal, AppTheme::textPrimary(),
                                    u"servicePlanCloud"_s);
            label->setText(::tr(u"云下载"_s));
            cloud->addWidget(label);
            cloud->addStretch(1);
            auto *value = textLabel(plan, AppTheme::kTextSmall, QFont::Normal, colour, u"servicePlanCloudDays"_s);
            value->setText(trf(u"已开通 · 云端保留 {0} 天"_s, {member->cloudDays}));
            cloud->addWidget(value);
            column->addLayout(cloud);
        }
        _cards->addWidget(plan);
    }

    // Usage.
    if (member && member->tier > 0) {
        QWidget *usage = card(u"serviceUsageCard"_s);
        auto *column = static_cast<QVBoxLayout *>(usage->layout());
        auto *title = textLabel(usage, AppTheme::kTextBody, QFont::DemiBold, AppTheme::textPrimary(),
                                u"serviceUsageTitle"_s);
        title->setText(::tr(u"使用情况"_s));
        column->addWidget(title);
        // Builds one line of icon, label and figure. It captures the card and its column by
        // reference, so it can be used only inside this block.
        const auto figureRow = [&](RowIcon::Kind kind, const QString &labelSource, const QString &figure,
                                   const QString &name) {
            auto *row = new QHBoxLayout;
            row->setSpacing(AppTheme::kSpaceS);
            row->addWidget(new RowIcon(kind, AppTheme::textSecondary(), usage));
            auto *label = textLabel(usage, AppTheme::kTextBody, QFont::Normal, AppTheme::textPrimary(), name + u"Label"_s);
            label->setText(::tr(labelSource));
            row->addWidget(label);
            row->addWidget(elided(usage, AppTheme::kTextSmall, QFont::Normal, AppTheme::textSecondary(), name, figure), 1);
            // Index 2 is the figure, after the icon and the label. The cast is unchecked, so a
            // widget added before it must move this index too.
            static_cast<ElidedLabel *>(row->itemAt(2)->widget())->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            column->addLayout(row);
        };
        figureRow(RowIcon::Kind::arrows, trMark(u"本月流量"_s), MeRules::_trafficLine(*member), u"serviceTraffic"_s);
        // The bar needs an amount to measure against; with none, the figure stands without a bar.
        if (member->trafficBytes > 0) column->addWidget(usageBar(MeRules::_trafficFraction(*member), usage));
        if (member->trafficAddonTotalBytes > 0) {
            auto *addon = textLabel(usage, AppTheme::kTextSmall, QFont::Normal, kGrey, u"serviceAddon"_s);
            addon->setWordWrap(true);
            addon->setText(trf(u"含加量包 {0},剩余 {1}(优先使用)"_s,
                               {verbatim(MeRules::_gbText(member->trafficAddonTotalBytes)),
                                verbatim(MeRules::_gbText(member->trafficAddonLeftBytes))}));
            column->addWidget(addon);
        }
        if (member->throttled) {
            auto *throttled = textLabel(usage, AppTheme::kTextSmall, QFont::Normal, kOrange, u"serviceThrottled"_s);
            throttled->setWordWrap(true);
            throttled->setText(::tr(u"本月流量已用完,已降速,下月 1 日自动恢复。"_s));
            column->addWidget(throttled);
        }
        // The whole cloud part hangs on a positive quota, so _cloudFraction() is not asked about a
        // quota of zero.
        if (member->cloudQuotaBytes > 0) {
            figureRow(RowIcon::Kind::cloud, trMark(u"云空间"_s),
                      trf(u"已用 {0} / 共 {1}"_s, {verbatim(MeRules::_gbText(member->cloudUsedBytes)),
                                                  verbatim(MeRules::_gbText(member->cloudQuotaBytes))}),
                      u"serviceCloud"_s);
            column->addWidget(usageBar(MeRules::_cloudFraction(*member), usage));
            auto *note = textLabel(usage, 12, QFont::Normal, kGrey, u"serviceCloudNote"_s);
            note->setText(::tr(u"空间满时自动删除最早的哨兵片段"_s));
            column->addWidget(note);
        }
        _cards->addWidget(usage);
    }

    // Notes.
    {
        QWidget *notes = card(u"serviceNotesCard"_s);
        auto *column = static_cast<QVBoxLayout *>(notes->layout());
        auto *title = textLabel(notes, AppTheme::kTextBody, QFont::DemiBold, AppTheme::textPrimary(),
                                u"serviceNotesTitle"_s);
        title->setText(::tr(u"服务说明"_s));
        column->addWidget(title);
        // The notes depend on whether a plan is visible, the same flag that decides about the plan
        // card, so the two agree.
        for (const QString &text : MeRules::_serviceNotes(planVisible)) {
            auto *row = new QHBoxLayout;
            row->setSpacing(AppTheme::kSpaceS);
            auto *dot = textLabel(notes, AppTheme::kTextSmall, QFont::Normal, kDotGrey, u"serviceNoteDot"_s);
            dot->setText(u"●"_s);
            dot->setAlignment(Qt::AlignTop);
            // Aligned to the top, the dot stays beside the first line when the note wraps onto
            // several.
            row->addWidget(dot, 0, Qt::AlignTop);
            auto *line = textLabel(notes, AppTheme::kTextSmall, QFont::Normal, AppTheme::textSecondary(),
                                   u"serviceNote"_s);
            line->setWordWrap(true);
            line->setText(text);
            row->addWidget(line, 1);
            column->addLayout(row);
        }
        _cards->addWidget(notes);
    }
    // A child added to a parent already on screen stays hidden until shown, so a rebuild on a
    // visible page would leave a gap. Showing the cards themselves is enough, since their contents
    // appear with them.
    for (QWidget *w : _cardsHost->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) w->show();
}

void ServicePage::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        // The device cards hold texts translated when they were made, and the signature does not
        // change with the language. Dropping it and _add makes refreshStrip() build the strip
        // again; the old button is still in the row and is removed there.
        _stripSignature.clear();
        _add = nullptr;
        refresh();
    }
    QWidget::changeEvent(event);
}

/*
 * Builds and paints a device's card from what HomePageState reports: a header, a state row, a slot
 * for alerts and the device's facts. DeviceCard::showCard joins the shown data into a signature
 * and replaces the contents through _build only when that signature changes or the caller forces
 * it. Texts come from the state and taps go back to it with the card last given, so the state must
 * outlive the card. The icons are drawn in code by deviceIcon at the size asked for.
 * LiftedDeviceCard paints a pixmap of a card with a pulsing glow and optional arrows.
 */
#include "screens/devices/device_card.h"

#include "core/l10n.h"
#include "home/home_page_state.h"
#include "screens/devices/throttle_badge.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/marquee_text.h"
#include "screens/widgets/plain_text.h"

#include <QEnterEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

const QColor kOrange(0xF0, 0x7A, 0x3A);
const QColor kGreen(0x22, 0xB3, 0x5E);
const QColor kWarn(0xF0, 0x8A, 0x24);
const QColor kInfo(0x60, 0x7D, 0x8B);  // blue-grey
const QColor kPaleOrange(0xFF, 0xF6, 0xF0);
const QColor kBodyOffline(0xF1, 0xF2, 0xF4);
const QColor kBodyOnline(0xF8, 0xF9, 0xFB);
// An alert row keeps this height even when it has nothing to say, so an alert that comes or goes
// in a single-row slot does not move the lines below it.
constexpr int kAlertRowHeight = 30;
constexpr int kBodyMinHeight = 100;

// Paints on a 24 x 24 grid, scaled to the pixmap.
void drawIcon(QPainter &p, DeviceIcon kind, const QColor &colour) {
    // The starting pen draws outlines only. Cases that end with filled dots switch to no pen and a
    // solid brush and do not switch back, which works because a call draws a single icon; strokes
    // added to such a case must come before that switch.
    QPen pen(colour, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (kind) {
    case DeviceIcon::router: {
        p.drawRoundedRect(QRectF(3, 12.5, 18, 7.5), 2, 2);
        p.drawLine(QPointF(7, 12.5), QPointF(5, 5));
        p.drawLine(QPointF(17, 12.5), QPointF(19, 5));
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(QPointF(7.5, 16.25), 1.2, 1.2);
        p.drawEllipse(QPointF(11, 16.25), 1.2, 1.2);
        break;
    }
    case DeviceIcon::devices: {
        // A router in front of a phone: the phone's outline stops where the
        // router's body begins, as if hidden behind it.
        p.drawRoundedRect(QRectF(13, 3, 8, 14), 1.6, 1.6);
        p.drawLine(QPointF(16, 14.5), QPointF(18, 14.5));
        const QRectF router(2.5, 13, 15, 7);
        p.save();
        // Clear mode erases to transparent whatever the black brush covers, cutting the phone's
        // outline 1.4 units around the router. It needs a pixmap with an alpha channel, as
        // deviceIcon provides; painted straight onto a widget it would wipe out the background.
        // The restore brings back the outline pen and the normal mode for the router itself.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawRoundedRect(router.adjusted(-1.4, -1.4, 1.4, 1.4), 3, 3);
        p.restore();
        p.drawRoundedRect(router, 2, 2);
        p.drawLine(QPointF(6, 13), QPointF(4.5, 8));
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(QPointF(6.5, 16.5), 1.1, 1.1);
        p.drawEllipse(QPointF(9.8, 16.5), 1.1, 1.1);
        break;
    }
    case DeviceIcon::settings: {
        for (int i = 0; i < 8; ++i) {
            // Eight teeth, 45 degrees apart. For i = 0 the tooth runs from (19, 12) to (21.5, 12).
            // The ring of radius 6.5 is drawn with a pen 2 wide and so reaches 7.5, which covers
            // the teeth's inner ends at 7 and leaves no gap.
            const qreal a = i * M_PI / 4;
            p.drawLine(QPointF(12 + 7 * std::cos(a), 12 + 7 * std::sin(a)),
                       QPointF(12 + 9.5 * std::cos(a), 12 + 9.5 * std::sin(a)));
        }
        p.drawEllipse(QPointF(12, 12), 6.5, 6.5);
        p.drawEllipse(QPointF(12, 12), 2.6, 2.6);
        break;
    }
    case DeviceIcon::chevron:
        p.drawPolyline(QPolygonF({QPointF(9, 5.5), QPointF(15.5, 12), QPointF(9, 18.5)}));
        break;
    case DeviceIcon::shield: {
        QPainterPath path;
        path.moveTo(12, 2.5);
        path.lineTo(19.5, 5.5);
        path.lineTo(19.5, 11);
        path.cubicTo(19.5, 16, 16, 19.8, 12, 21.5);
        path.cubicTo(8, 19.8, 4.5, 16, 4.5, 11);
        path.lineTo(4.5, 5.5);
        path.closeSubpath();
        p.drawPath(path);
        p.drawPolyline(QPolygonF({QPointF(8.8, 11.8), QPointF(11.2, 14.2), QPointF(15.4, 9.6)}));
        break;
    }
    case DeviceIcon::info:
    case DeviceIcon::error: {
        p.drawEllipse(QPointF(12, 12), 9, 9);
        // Both icons are a circle with a stroke and a dot, one the other upside down: info has its
        // dot at 7.5 above a stroke from 11 to 16.5, error has a stroke from 7 to 13 above a dot
        // at 16.5.
        const bool info = kind == DeviceIcon::info;
        p.drawLine(QPointF(12, info ? 11 : 7), QPointF(12, info ? 16.5 : 13));
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(QPointF(12, info ? 7.5 : 16.5), 1.3, 1.3);
        break;
    }
    case DeviceIcon::warning: {
        QPainterPath path;
        path.moveTo(12, 3);
        path.lineTo(21.5, 20);
        path.lineTo(2.5, 20);
        path.closeSubpath();
        p.drawPath(path);
        p.drawLine(QPointF(12, 9.5), QPointF(12, 14));
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawEllipse(QPointF(12, 17), 1.3, 1.3);
        break;
    }
    case DeviceIcon::plus:
        p.setPen(QPen(colour, 2.4, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(12, 5), QPointF(12, 19));
        p.drawLine(QPointF(5, 12), QPointF(19, 12));
        break;
    case DeviceIcon::arrowUp:
    case DeviceIcon::arrowDown: {
        p.save();
        if (kind == DeviceIcon::arrowDown) {
            // Turns the up arrow half a circle around the grid's centre (12, 12), so its tip at
            // (12, 6) lands at (12, 18). The translations read in reverse for the points: to the
            // origin, turn, and back.
            p.translate(12, 12);
            p.rotate(180);
            p.translate(-12, -12);
        }
        p.setPen(QPen(colour, 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawLine(QPointF(12, 19), QPointF(12, 6));
        p.drawPolyline(QPolygonF({QPointF(6.5, 11.5), QPointF(12, 6), QPointF(17.5, 11.5)}));
        p.restore();
        break;
    }
    }
}

// Scrolling lines take the room the row leaves them, however long the text.
MarqueeText *marquee(const QString &text, const QColor &colour, QWidget *parent) {
    auto *line = new MarqueeText(text, AppTheme::font(13), colour, 48, 32, 2000, parent);
    line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    line->setMinimumWidth(0);
    return line;
}

QLabel *iconLabel(DeviceIcon kind, const QColor &colour, int side, QWidget *parent) {
    auto *label = new QLabel(parent);
    label->setPixmap(deviceIcon(kind, colour, side));
    label->setFixedSize(side, side);
    return label;
}

QColor withAlpha(QColor c, qreal alpha) {
    // The colour is taken by value, so the shared constants above keep their own alpha.
    c.setAlphaF(float(alpha));
    return c;
}

QString colourCss(const QColor &c) { return AppTheme::css(c); }

// A row of the alert slot: always 30 px high.
QWidget *alertRow(QWidget *parent) {
    auto *row = new QWidget(parent);
    row->setFixedHeight(kAlertRowHeight);
    // Callers get this layout back with a static_cast to QHBoxLayout, so it must stay that type. A
    // row returned without children is still a valid, empty alert row.
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    return row;
}

// A rounded fill behind its children.
class CardBodyFrame : public QWidget {
public:
    CardBodyFrame(QColor fill, QWidget *parent) : QWidget(parent), _fill(fill) {}

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(_fill);
        p.drawRoundedRect(QRectF(rect()), 10, 10);
    }

private:
    QColor _fill;
};

// A small filled circle.
class Dot : public QWidget {
public:
    Dot(QColor colour, int side, QWidget *parent) : QWidget(parent), _colour(colour) { setFixedSize(side, side); }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(_colour);
        p.drawEllipse(QRectF(rect()));
    }

private:
    QColor _colour;
};

// The tappable Sentry row: its children are only drawn, the tap is the row's.
class SentryRow : public QAbstractButton {
public:
    explicit SentryRow(QWidget *parent) : QAbstractButton(parent) { setCursor(Qt::PointingHandCursor); }
    // The row takes its size from the icon, text and link laid out in it; the fixed size stands in
    // only while no layout is set.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(100, kAlertRowHeight); }

protected:
    void paintEvent(QPaintEvent *) override {
        // At rest nothing is painted, so the body's fill shows through. Hovering gives a faint
        // tint and pressing one twice as strong.
        if (!isDown() && !underMouse()) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(devicesBlue(), isDown() ? 0.14 : 0.07));
        p.drawRoundedRect(QRectF(rect()), 6, 6);
    }
};

}  // namespace

QColor devicesBlue() { return QColor(0x2F, 0x7C, 0xF6); }

QPixmap deviceIcon(DeviceIcon kind, const QColor &colour, int side, qreal pixelRatio) {
    // The pixmap holds side times pixelRatio real pixels but reports `side` as its logical size:
    // side 20 at ratio 2 gives 40 x 40 pixels that still take up 20 x 20. The ratio is set before
    // the painter opens, so the painter works in logical units.
    QPixmap pm(QSize(side, side) * pixelRatio);
    pm.setDevicePixelRatio(pixelRatio);
    // A new pixmap's contents are undefined until filled. The transparent fill also gives it the
    // alpha channel that the Clear step in drawIcon depends on.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // Maps the 24-unit grid onto the logical side. Pen widths scale with it: at side 20 the factor
    // is about 0.83, so a pen of 2 comes out about 1.67 wide.
    p.scale(side / 24.0, side / 24.0);
    drawIcon(p, kind, colour);
    return pm;
}

// ---- ElidedLabel --------------------------------------------------------------------

ElidedLabel::ElidedLabel(QWidget *parent) : QLabel(parent) {
    // With the Ignored policy a long text cannot widen the row; the label takes what the layout
    // gives it and cuts the text to fit. Plain text format keeps markup in a name from being
    // interpreted.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTextFormat(Qt::PlainText);
}

// Texts must be set here and not through setText: the next resize or font change cuts _full again
// and would overwrite anything set directly. updateGeometry is called because the size hint
// follows _full, even when the visible, cut text stays the same.
void ElidedLabel::setFullText(const QString &text) {
    _full = text;
    setToolTip(QString());
    _elide();
    updateGeometry();
}

// Measured from the whole text, not the visible one. A label that was once cut would otherwise ask
// only for its cut width and would not grow back when there is room.
QSize ElidedLabel::sizeHint() const {
    const QFontMetrics fm(font());
    return {fm.horizontalAdvance(_full) + 2, fm.height()};
}

QSize ElidedLabel::minimumSizeHint() const { return {0, QFontMetrics(font()).height()}; }

void ElidedLabel::resizeEvent(QResizeEvent *event) {
    QLabel::resizeEvent(event);
    _elide();
}

void ElidedLabel::changeEvent(QEvent *event) {
    QLabel::changeEvent(event);
    // A new font changes where the text has to be cut without any resize happening, so the cut is
    // made again here.
    if (event->type() == QEvent::FontChange) _elide();
}

void ElidedLabel::_elide() {
    const QString shown = QFontMetrics(font()).elidedText(_full, Qt::ElideRight, std::max(0, width()));
    // This runs on each resize, and most small changes of width may leave the cut as it was, so
    // the text is set only when it differs.
    if (shown != text()) QLabel::setText(shown);
    // The whole text stays reachable when it had to be cut, as plain text
    // like the label: it is often a device's name.
    setToolTip(shown == _full ? QString() : plainToolTip(_full));
}

// ---- BusySpinner ----------------------------------------------------------------------

BusySpinner::BusySpinner(int side, QColor colour, QWidget *parent) : QWidget(parent), _colour(colour) {
    setFixedSize(side, side);
    _turn = new QVariantAnimation(this);
    _turn->setStartValue(0.0);
    _turn->setEndValue(360.0);
    _turn->setDuration(900);
    // Loops without end; it stops when the spinner is hidden or when setProgress gives it a share
    // to show.
    _turn->setLoopCount(-1);
    connect(_turn, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        _angle = v.toReal();
        update();
    });
}

void BusySpinner::setProgress(std::optional<qreal> progress) {
    _progress = progress;
    // A known share is drawn as a still arc, so the turning stops. Without one the animation
    // starts only if the spinner is visible; a hidden spinner is started by showEvent, so it does
    // not tick while nobody can see it.
    if (_progress) _turn->stop();
    else if (isVisible()) _turn->start();
    update();
}

bool BusySpinner::turning() const { return _turn->state() == QAbstractAnimation::Running; }

void BusySpinner::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (!_progress) _turn->start();
}

void BusySpinner::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    _turn->stop();
}

void BusySpinner::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal pen = std::max(2.0, width() / 10.0);
    // The stroke is centred on the ellipse's edge, so half of it falls outside. Moving the
    // rectangle in by a full pen width keeps it clear of the widget's border.
    const QRectF r = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
    p.setPen(QPen(withAlpha(_colour, 0.15), pen));
    p.drawEllipse(r);
    p.setPen(QPen(_colour, pen, Qt::SolidLine, Qt::RoundCap));
    if (_progress) {
        const qreal share = std::clamp(*_progress, 0.0, 1.0);
        // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock, so 90 * 16
        // starts at the top and a negative span runs clockwise. A share of 0.5 gives -2640, or 165
        // degrees; a full share gives 330 degrees and leaves the ring slightly open.
        p.drawArc(r, 90 * 16, -int(share * 330 * 16));
    } else {
        // A fixed arc of 100 degrees. Its start is 90 minus the angle, so a growing angle moves it
        // clockwise from the top.
        p.drawArc(r, int((90 - _angle) * 16), -100 * 16);
    }
}

// ---- DeviceTextButton ---------------------------------------------------------------------

DeviceTextButton::DeviceTextButton(DeviceIcon icon, QColor colour, bool chevron, int textPx, QWidget *parent)
    : QAbstractButton(parent), _icon(icon), _colour(colour), _chevron(chevron), _textPx(textPx) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

// Adds up the same steps paintEvent walks through, so the two must change together. With 14 px
// text the icon is 16, giving 8 + 16 + 4 + text + 8, and the chevron adds 14. Both measure with
// AppTheme::font(_textPx), so setFont has no effect on this button.
QSize DeviceTextButton::sizeHint() const {
    const QFontMetrics fm(AppTheme::font(_textPx));
    const int icon = _textPx + 2;
    int w = 8 + icon + 4 + fm.horizontalAdvance(text()) + 8;
    if (_chevron) w += icon - 2;
    return {w, std::max(28, fm.height() + 10)};
}

void DeviceTextButton::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Keyboard focus gets the same tint as hovering, so the focused button can be told from the
    // others; pressing doubles the strength.
    if (_hover || isDown() || hasFocus()) {
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(_colour, isDown() ? 0.16 : 0.08));
        p.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    const QFont f = AppTheme::font(_textPx);
    const QFontMetrics fm(f);
    const int icon = _textPx + 2;
    int x = 8;
    const int cy = height() / 2;
    p.drawPixmap(x, cy - icon / 2, deviceIcon(_icon, _colour, icon));
    x += icon + 4;
    p.setFont(f);
    p.setPen(_colour);
    const int tw = fm.horizontalAdvance(text());
    p.drawText(QRect(x, 0, tw + 2, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    x += tw;
    if (_chevron) p.drawPixmap(x, cy - (icon - 2) / 2, deviceIcon(DeviceIcon::chevron, _colour, icon - 2));
}

void DeviceTextButton::enterEvent(QEnterEvent *event) {
    _hover = true;
    update();
    QAbstractButton::enterEvent(event);
}

void DeviceTextButton::leaveEvent(QEvent *event) {
    _hover = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// ---- DeviceFactsText ----------------------------------------------------------------------

namespace {

// linesFor both splits and joins with this exact string. Facts that use another separator count as
// one long part and break wherever the words allow.
const QString kPartSeparator = u" · "_s;

// `text` broken into lines no wider than `width`, at word boundaries where
// it has them (Chinese text has one between any two characters).
QStringList wrapped(const QString &text, const QFont &font, qreal width) {
    // An empty text yields no lines at all, so facts without a second half get no blank row under
    // them.
    if (text.isEmpty()) return {};
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList out;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width decides where the line ends, so it must be set before the line's length is
        // read and before the next line is created. It is at least 1 because the width left after
        // margins can be zero or negative. Trimming drops the space left at a break.
        line.setLineWidth(std::max<qreal>(1, width));
        out << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return out;
}

}  // namespace

DeviceFactsText::DeviceFactsText(QColor colour, QWidget *parent) : QWidget(parent), _colour(colour) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The widget has no layout of its own, so this flag is what makes the layout around it ask
    // heightForWidth and give it more height when the facts wrap.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void DeviceFactsText::setFacts(const QString &facts) {
    _facts = facts;
    // The new facts may need another number of lines, so the layout is asked again; the separate
    // update repaints them when the size stays the same.
    updateGeometry();
    update();
}

// Rounded up to whole pixels and used for both the height and the painting, so the last line is
// not cut off by fractions adding up.
int DeviceFactsText::_lineHeight() const { return int(std::ceil(fontMetrics().height() * kLineHeight)); }

// Both heightForWidth and paintEvent take their lines from here, which keeps the reserved height
// and the painted lines in step. What stands before the first line break is laid out part by part;
// what follows it is wrapped as ordinary text on lines of its own.
QStringList DeviceFactsText::linesFor(int width) const {
    const QFontMetricsF fm(font());
    const qsizetype br = _facts.indexOf(u'\n');
    const QString first = br < 0 ? _facts : _facts.left(br);
    const QString second = br < 0 ? QString() : _facts.mid(br + 1);
    QStringList lines;
    // Parts fill a line while they fit; the next one starts the next line.
    QString row;
    const auto flush = [&] {
        if (row.isEmpty()) return;
        // Only a part wider than the whole row gets here too wide.
        lines << (fm.horizontalAdvance(row) <= width ? QStringList{row} : wrapped(row, font(), width));
        row.clear();
    };
    for (const QString &part : first.split(kPartSeparator, Qt::SkipEmptyParts)) {
        // With a width of 100, parts of 40, 50 and 30 and a separator of 10, the first two join to
        // exactly 100 and share a line; adding the third would make 140, so it starts the next. A
        // part is accepted into an empty row even if too wide, and flush then wraps it.
        const QString joined = row.isEmpty() ? part : row + kPartSeparator + part;
        if (row.isEmpty() || fm.horizontalAdvance(joined) <= width) {
            row = joined;
        } else {
            flush();
            row = part;
        }
    }
    flush();
    lines << wrapped(second, font(), width);
    return lines;
}

int DeviceFactsText::heightForWidth(int width) const {
    const QMargins m = contentsMargins();
    return int(linesFor(width - m.left() - m.right()).size()) * _lineHeight() + m.top() + m.bottom();
}

QSize DeviceFactsText::sizeHint() const {
    const QFontMetrics fm(font());
    int widest = 0;
    // The integer metrics round, while linesFor compares exact widths. The extra pixel keeps a
    // line from wrapping at its own preferred width because its advance was rounded down.
    for (const QString &line : _facts.split(u'\n')) widest = std::max(widest, fm.horizontalAdvance(line) + 1);
    const QMargins m = contentsMargins();
    const int w = widest + m.left() + m.right();
    return {w, heightForWidth(w)};
}

// Any width will do: the lines break between parts, and inside one only
// when it alone is wider than the row.
QSize DeviceFactsText::minimumSizeHint() const { return {0, _lineHeight()}; }

void DeviceFactsText::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) updateGeometry();
}

void DeviceFactsText::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setFont(font());
    p.setPen(_colour);
    const QRect area = contentsRect();
    const int step = _lineHeight();
    int y = area.top();
    for (const QString &line : linesFor(area.width())) {
        p.drawText(QRect(area.left(), y, area.width(), step), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += step;
    }
}

// ---- DeviceCard ---------------------------------------------------------------------------

DeviceCard::DeviceCard(HomePageState &state, const QString &cardId, QWidget *parent)
    : QWidget(parent), _state(state), _cardId(cardId) {
    setObjectName(u"deviceCard"_s);
    setCursor(Qt::PointingHandCursor);
    _layout = new QVBoxLayout(this);
    // The widget includes the room for its shadow, so the margins start with kShadow and the rest
    // is the padding inside the painted frame.
    _layout->setContentsMargins(kShadow + 12, kShadow + 10, kShadow + 12, kShadow + 12);
    _layout->setSpacing(0);
    // As high as its contents need at its width (the facts may take more
    // lines in a narrow window); the list's stretch takes the rest.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// The top gives up one pixel less than the other sides. LiftedDeviceCard::paintEvent repeats these
// insets to find the frame inside its pixmap, so both must change together.
QRect DeviceCard::frameRect() const { return rect().adjusted(kShadow, kShadow - 1, -kShadow, -kShadow); }

QString DeviceCard::_signature(const DeviceItem &card, bool current) const {
    // Everything the contents show, so a rebuild that changes none of it
    // leaves the widgets (and their running animations) alone.
    QStringList parts{storedWord(L10n::current()), card.name, current ? u"c"_s : u"-"_s,
                      card.isConnected ? u"on"_s : u"off"_s, _state._cardStateText(card)};
    if (card.member && card.member->throttled) parts << u"throttled"_s << card.member->limitLabel;
    // The notices for both states are listed, and an absent sentry or storage text leaves a "-" in
    // its place. Whatever _build newly shows must be added to this list, or a change in it will
    // not reach the screen until something else changes.
    for (bool online : {true, false})
        for (const DeviceNotice &n : _state._noticesFor(card, online)) parts << n.level << n.when << n.text;
    parts << _state._sentryCardLine(card).value_or(u"-"_s);
    parts << _state._storageAlertText(card).value_or(u"-"_s)
          << (HomePageState::_storageAlertIsError(card) ? u"e"_s : u"w"_s);
    parts << _state._deviceSpecificInfo(card);
    // A control character that ordinary text does not contain keeps neighbouring fields apart:
    // without it "ab" and "c" would give the same signature as "a" and "bc".
    return parts.join(QChar(0x1F));
}

void DeviceCard::showCard(const DeviceItem &card, bool force) {
    const bool current = _state._currentDeviceId == card.id;
    const QString signature = _signature(card, current);
    // Stored even when the widgets are kept, because the click handlers read _card at the moment
    // of the tap and must pass on the latest data, not the data of the last build.
    _card = card;
    const bool currentChanged = current != _current;
    _current = current;
    // The card's own paintEvent draws the current device's frame, so it needs a repaint of its
    // own; replacing the contents would not ask for the whole frame.
    if (currentChanged) update();
    // The first call always builds, as there are no contents yet.
    if (!force && _content && signature == _shown) return;
    _shown = signature;
    _build();
}

void DeviceCard::_build() {
    ++_builds;
    if (_content) {
        _layout->removeWidget(_content);
        _content->hide();
        // Deleted later, not at once, because a rebuild may be started by a tap on a button inside
        // these contents, whose handler must be able to finish. Until then the old contents are
        // still a child of the card, so they are taken out of the layout and hidden first.
        _content->deleteLater();
    }
    _content = new QWidget(this);
    auto *column = new QVBoxLayout(_content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    column->addWidget(_buildHeader());
    column->addWidget(_buildBody());
    _layout->addWidget(_content);
    // A child added to a parent that is already visible starts out hidden, so it is shown here, in
    // the same step that hid the old contents.
    _content->show();
}

QWidget *DeviceCard::_buildHeader() {
    auto *row = new QWidget(_content);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    auto *box = new QLabel(row);
    box->setFixedSize(32, 32);
    box->setAlignment(Qt::AlignCenter);
    box->setPixmap(deviceIcon(DeviceIcon::router, devicesBlue(), 20));
    box->setStyleSheet(u"background: %1; border-radius: 8px;"_s.arg(colourCss(withAlpha(devicesBlue(), 0.10))));
    layout->addWidget(box);

    auto *name = new ElidedLabel(row);
    name->setObjectName(u"cardName"_s);
    name->setFont(AppTheme::font(AppTheme::kTextBody + 1, QFont::DemiBold));
    name->setStyleSheet(u"color: %1;"_s.arg(colourCss(AppTheme::textPrimary())));
    name->setFullText(_card.name);
    layout->addWidget(name, 1);

    auto *settings = new DeviceTextButton(DeviceIcon::settings, AppTheme::textSecondary(), true, 14, row);
    settings->setObjectName(u"cardSettings"_s);
    // Translated once, while building. The language is part of the signature, so the next showCard
    // after a switch rebuilds the texts.
    settings->setText(::tr(u"设置"_s));
    connect(settings, &QAbstractButton::clicked, this, [this] { _state._openDeviceSettings(_card); });
    _settings = settings;
    layout->addWidget(settings);
    return row;
}

QWidget *DeviceCard::_buildBody() {
    auto *body = new CardBodyFrame(_card.isConnected ? kBodyOnline : kBodyOffline, _content);
    body->setObjectName(u"cardBody"_s);
    // Cards with little to show keep a common minimum height; the stretch at the end takes up the
    // spare room below the facts.
    body->setMinimumHeight(kBodyMinHeight);
    auto *layout = new QVBoxLayout(body);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(4);

    const QString stateText = _state._cardStateText(_card);
    layout->addWidget(_stateRow(stateText));
    if (_card.isConnected) {
        _alertSlot = _onlineAlertSlot();
    } else {
        // Not connected does not have to mean offline. In any other state the slot gets neither
        // offline notices nor the reminder about sentry mode, only a sentry line if there is one.
        const bool offline = _state._cardState(_card) == HomePageState::CardState::offline;
        _alertSlot = _offlineHintSlot(offline);
    }
    layout->addWidget(_alertSlot);
    layout->addWidget(_deviceSpecificInfoText());
    layout->addStretch(1);
    return body;
}

QWidget *DeviceCard::_stateRow(const QString &stateText) {
    auto *row = new QWidget(_content);
    row->setObjectName(u"cardStateRow"_s);
    row->setMinimumHeight(24);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    if (_card.isConnected) layout->addWidget(new Dot(kGreen, 8, row), 0, Qt::AlignVCenter);
    auto *text = new ElidedLabel(row);
    text->setObjectName(u"cardState"_s);
    text->setFont(AppTheme::font(14, QFont::Medium));
    text->setStyleSheet(
        u"color: %1;"_s.arg(colourCss(_card.isConnected ? QColor(0x1A, 0x8A, 0x4A) : AppTheme::textSecondary())));
    text->setFullText(stateText);
    // Replaces the Ignored policy set by ElidedLabel: the text takes no more than its own width,
    // so the badge sits right beside it, yet it can still shrink and be cut in a narrow card.
    text->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    layout->addWidget(text, 0, Qt::AlignVCenter);
    if (_card.isConnected && _card.member && _card.member->throttled) {
        auto *badge = new ThrottleBadge(_card.member->limitLabel, row);
        layout->addWidget(badge, 0, Qt::AlignVCenter);
    }
    // The stretch pushes the current device's tag to the right edge.
    layout->addStretch(1);
    if (_current) layout->addWidget(_currentDeviceTag(), 0, Qt::AlignVCenter);
    return row;
}

QWidget *DeviceCard::_currentDeviceTag() {
    auto *tag = new QLabel(::tr(u"当前设备"_s), _content);
    tag->setObjectName(u"currentDeviceTag"_s);
    tag->setFont(AppTheme::font(11, QFont::DemiBold));
    tag->setStyleSheet(
        u"color: white; background: %1; border-radius: 4px; padding: 1px 6px;"_s.arg(colourCss(kOrange)));
    return tag;
}

QWidget *DeviceCard::_offlineHintSlot(bool offline) {
    const QList<DeviceNotice> notices = offline ? _state._noticesFor(_card, false) : QList<DeviceNotice>{};
    const std::optional<QString> sentry = _state._sentryCardLine(_card);
    // With nothing to list, the slot is a single 30 px row. Otherwise the rows stack, sentry line
    // first: offline with a sentry line and no notices gives that line and the reminder, 60 px;
    // with two notices it gives three rows, 90 px, and no reminder.
    if (notices.isEmpty() && !sentry) return _sentryHintSlot(offline);
    auto *column = new QWidget(_content);
    column->setObjectName(u"cardAlerts"_s);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (sentry) layout->addWidget(_sentryLine(*sentry));
    if (offline && notices.isEmpty()) layout->addWidget(_sentryHintSlot(true));
    for (const DeviceNotice &n : notices) layout->addWidget(_noticeLine(n.text, n.level));
    return column;
}

QWidget *DeviceCard::_onlineAlertSlot() {
    const QList<DeviceNotice> notices = _state._noticesFor(_card, true);
    const std::optional<QString> sentry = _state._sentryCardLine(_card);
    // With no notices and no sentry line the storage row stands alone and may be empty, which
    // holds the slot at 30 px. In the column below it is added only when it has text, so a single
    // notice also takes just 30 px.
    if (notices.isEmpty() && !sentry) return _storageAlertSlot();
    auto *column = new QWidget(_content);
    column->setObjectName(u"cardAlerts"_s);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (_state._storageAlertText(_card)) layout->addWidget(_storageAlertSlot());
    if (sentry) layout->addWidget(_sentryLine(*sentry));
    for (const DeviceNotice &n : notices) layout->addWidget(_noticeLine(n.text, n.level));
    return column;
}

QWidget *DeviceCard::_storageAlertSlot() {
    QWidget *row = alertRow(_content);
    row->setObjectName(u"storageAlert"_s);
    const std::optional<QString> text = _state._storageAlertText(_card);
    // Returns the bare row, not null, so the slot keeps its height and callers can add the result
    // without a check.
    if (!text) return row;
    const bool error = HomePageState::_storageAlertIsError(_card);
    const QColor colour = error ? AppTheme::danger() : kWarn;
    auto *layout = static_cast<QHBoxLayout *>(row->layout());
    layout->addWidget(iconLabel(error ? DeviceIcon::error : DeviceIcon::warning, colour, 16, row));
    auto *label = new ElidedLabel(row);
    label->setFont(AppTheme::font(13));
    label->setStyleSheet(u"color: %1;"_s.arg(colourCss(colour)));
    label->setFullText(*text);
    layout->addWidget(label, 1);
    return row;
}

QWidget *DeviceCard::_sentryHintSlot(bool offline) {
    QWidget *row = alertRow(_content);
    row->setObjectName(u"sentryHint"_s);
    // The empty row keeps the slot's height for a device that is not connected but not offline
    // either.
    if (!offline) return row;
    auto *layout = static_cast<QHBoxLayout *>(row->layout());
    layout->addWidget(iconLabel(DeviceIcon::info, kWarn, 16, row));
    auto *label = new ElidedLabel(row);
    label->setFont(AppTheme::font(13));
    label->setStyleSheet(u"color: %1;"_s.arg(colourCss(kWarn)));
    label->setFullText(::tr(u"请确认哨兵模式已经开启"_s));
    layout->addWidget(label, 1);
    return row;
}

QWidget *DeviceCard::_sentryLine(const QString &text) {
    auto *row = new SentryRow(_content);
    row->setObjectName(u"sentryLine"_s);
    row->setFixedHeight(kAlertRowHeight);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(iconLabel(DeviceIcon::shield, devicesBlue(), 16, row));
    layout->addWidget(marquee(text, devicesBlue(), row), 1);
    auto *look = new QLabel(::tr(u"查看"_s), row);
    look->setFont(AppTheme::font(13, QFont::Medium));
    look->setStyleSheet(u"color: %1;"_s.arg(colourCss(devicesBlue())));
    layout->addWidget(look);
    layout->addWidget(iconLabel(DeviceIcon::chevron, devicesBlue(), 14, row));
    // The labels in the row leave mouse presses to it, so a tap anywhere on the line ends up here.
    connect(row, &QAbstractButton::clicked, this, [this] { _state._openSentryFromCard(_card); });
    return row;
}

QWidget *DeviceCard::_noticeLine(const QString &text, const QString &level) {
    QWidget *row = alertRow(_content);
    row->setObjectName(u"noticeLine"_s);
    // Any level other than "error" and "warn", an empty one included, is shown as plain
    // information. The colour below makes the same choice, so a new level has to be added in both
    // places.
    const DeviceIcon icon = level == u"error"_s  ? DeviceIcon::error
                            : level == u"warn"_s ? DeviceIcon::warning
                                                 : DeviceIcon::info;
    const QColor colour = level == u"error"_s ? AppTheme::danger() : level == u"warn"_s ? kWarn : kInfo;
    auto *layout = static_cast<QHBoxLayout *>(row->layout());
    layout->addWidget(iconLabel(icon, colour, 16, row));
    layout->addWidget(marquee(text, colour, row), 1);
    return row;
}

QWidget *DeviceCard::_deviceSpecificInfoText() {
    auto *facts = new DeviceFactsText(AppTheme::textSecondary(), _content);
    facts->setObjectName(u"cardFacts"_s);
    facts->setFont(AppTheme::font(11));
    const QString text = _state._deviceSpecificInfo(_card);
    facts->setFacts(text);
    // Hidden when empty, so the layout leaves out its spacing as well as its height.
    facts->setVisible(!text.isEmpty());
    _facts = facts;
    return facts;
}

void DeviceCard::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF frame = QRectF(frameRect());
    // A soft shadow: a few widening translucent outlines, a pixel lower.
    p.setBrush(Qt::NoBrush);
    for (int i = 1; i <= kShadow; ++i) {
        // The alpha falls as the outline widens: 12, 8 and 4 for i = 1, 2 and 3. It reaches 0 at i
        // = 4 and would turn negative beyond that, so a kShadow above 4 needs another formula.
        p.setPen(QPen(QColor(0, 0, 0, 14 - 4 * i + 2), 1.0));
        p.drawRoundedRect(frame.adjusted(-i + 0.5, -i + 1.5, i - 0.5, i + 0.5), kRadius + i, kRadius + i);
    }
    if (_current) {
        p.setBrush(kPaleOrange);
        p.setPen(QPen(withAlpha(kOrange, 0.7), 1.2));
        // The inset is half the pen's width, here and in the branch below, so the whole border
        // stays inside the frame. The fill is opaque and goes over the shadow, which must be drawn
        // first.
        p.drawRoundedRect(frame.adjusted(0.6, 0.6, -0.6, -0.6), kRadius, kRadius);
    } else {
        p.setBrush(AppTheme::surface());
        p.setPen(QPen(AppTheme::divider(), 1.0));
        p.drawRoundedRect(frame.adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
    }
}

// ---- LiftedDeviceCard -----------------------------------------------------------------------

LiftedDeviceCard::LiftedDeviceCard(const QPixmap &card, bool showUp, bool showDown, QWidget *parent)
    : QWidget(parent), _card(card), _showUp(showUp), _showDown(showDown) {
    // Mouse events pass through to the widgets beneath, so this overlay does not interrupt
    // whatever is following the pointer.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setObjectName(u"liftedDeviceCard"_s);
    // The logical size, not the pixel count: a pixmap 600 pixels wide at ratio 2 counts as 300.
    // The margin added around it gives the glow and the arrows room to be painted outside the
    // card.
    const QSize cardSize = card.deviceIndependentSize().toSize();
    resize(cardSize + QSize(2 * kMargin, 2 * kMargin));
    _blink = new QVariantAnimation(this);
    _blink->setDuration(2 * kBlinkMs);
    // One loop goes from 0 up to 1 and back to 0, so the repeat has no jump. Each half lasts
    // kBlinkMs.
    _blink->setKeyValueAt(0, 0.0);
    _blink->setKeyValueAt(0.5, 1.0);
    _blink->setKeyValueAt(1, 0.0);
    _blink->setLoopCount(-1);
    connect(_blink, &QVariantAnimation::valueChanged, this, [this] { update(); });
    _blink->start();
}

qreal LiftedDeviceCard::blink() const { return _blink->currentValue().toReal(); }

void LiftedDeviceCard::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.drawPixmap(cardOffset(), _card);
    const qreal v = blink();
    const QRectF frame = QRectF(QPointF(kMargin, kMargin), _card.deviceIndependentSize())
                             .adjusted(DeviceCard::kShadow, DeviceCard::kShadow - 1, -DeviceCard::kShadow,
                                       -DeviceCard::kShadow);
    // The glow: spread 1, then a fading band as wide as the blur.
    const qreal glow = 0.1 + 0.2 * v;
    // The pulse changes the glow's strength from 0.1 to 0.3 and its width from 10 to 16 rings. At
    // its peak the first ring has alpha 0.18 and the ninth, where fade is 0.5, has 0.045. The
    // outermost ring then lies 16.5 beyond the frame, which kMargin has to allow for.
    const int blur = int(std::lround(10 + 6 * v));
    p.setBrush(Qt::NoBrush);
    for (int i = 0; i < blur; ++i) {
        const qreal fade = 1.0 - qreal(i) / blur;
        p.setPen(QPen(withAlpha(kOrange, glow * fade * fade * 0.6), 1.0));
        const qreal grow = 1 + i + 0.5;
        p.drawRoundedRect(frame.adjusted(-grow, -grow, grow, grow), 12 + grow, 12 + grow);
    }
    // The border pulses along with the glow but does not drop below 0.35, so the lifted card stays
    // outlined throughout.
    p.setPen(QPen(withAlpha(kOrange, 0.35 + 0.65 * v), 2.0));
    p.drawRoundedRect(frame.adjusted(1, 1, -1, -1), 12, 12);

    const auto arrow = [&](qreal y, DeviceIcon icon) {
        const QPointF centre(frame.center().x(), y);
        p.setPen(Qt::NoPen);
        p.setBrush(kOrange);
        p.drawEllipse(centre, 12, 12);
        p.drawPixmap(QPointF(centre.x() - 8, centre.y() - 8), deviceIcon(icon, Qt::white, 16));
    };
    // The arrows are centred on the frame's edges, half on the card and half outside it, and are
    // painted last so that the glow and border do not cross them.
    if (_showUp) arrow(frame.top(), DeviceIcon::arrowUp);
    if (_showDown) arrow(frame.bottom(), DeviceIcon::arrowDown);
}

/*
 * Animates a looping tap hint over a cached drawing of a car. A looping animation feeds `_tick`,
 * which compares the new progress with `_shown`, stores it and marks just the boxes where the hand
 * or ripple differ. `paintEvent` then draws from `_shown`, not from the animation, so the picture
 * agrees with the region that was marked. The geometry comes from `scaleFor` and `toCell`, shared
 * by the car, the ripple and the hand, which keeps them aligned at any cell size. The bounds used
 * for marking must stay in step with what is painted, or old pixels stay behind.
 */
#include "screens/player/tesla_car_direction_cell.h"

#include <QEasingCurve>
#include <QLinearGradient>
#include <QPainter>
#include <QPaintEvent>
#include <QPainterPath>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace {

QColor argb(quint32 value) { return QColor::fromRgba(value); }

QColor withAlpha(QColor colour, double alpha) {
    colour.setAlphaF(std::clamp(alpha, 0.0, 1.0));
    return colour;
}

// `to` may lie above `from`: the front beams run upwards. Outside the two ends the gradient holds
// its end colours, so the part of a side beam behind its start takes the strongest blue.
QBrush beamPaint(double from, double to) {
    QLinearGradient gradient(QPointF(90, from), QPointF(90, to));
    gradient.setColorAt(0, argb(0xE04C78FF));
    gradient.setColorAt(0.55, argb(0x403667FF));
    gradient.setColorAt(1, argb(0x003667FF));
    return gradient;
}

// CSS ease-in and ease-out: cubic Bezier (0.42, 0, 1, 1) and (0, 0, 0.58, 1).
double cubicBezier(double x1, double y1, double x2, double y2, double x) {
    // One coordinate of a Bezier curve whose end points are fixed at 0 and 1, so the two middle
    // control values are enough.
    const auto bez = [](double a, double b, double u) {
        return 3 * a * u * (1 - u) * (1 - u) + 3 * b * u * u * (1 - u) + u * u * u;
    };
    // Finds the curve parameter u whose x is the wanted one by halving the interval, then reads y
    // there. This needs x to grow with u, which holds while x1 and x2 lie within 0 to 1.
    double lo = 0, hi = 1, u = x;
    for (int i = 0; i < 60; ++i) {
        u = (lo + hi) / 2;
        if (bez(x1, x2, u) < x)
            lo = u;
        else
            hi = u;
    }
    return bez(y1, y2, u);
}

double easeIn(double x) { return cubicBezier(0.42, 0, 1, 1, x); }
double easeOut(double x) { return cubicBezier(0, 0, 0.58, 1, x); }

// The fingertip within the hand glyph's box, as shares of its side.
constexpr double kTipX = 23.0 / 48;
constexpr double kTipY = 11.0 / 48;

// A hand with the index finger raised, in a 48-unit box whose fingertip is
// at (23, 11).
QPainterPath handShape() {
    QPainterPath hand;
    hand.addRoundedRect(QRectF(19, 9, 8, 22), 4, 4);         // index finger
    hand.addRoundedRect(QRectF(27, 21, 7, 12), 3.5, 3.5);    // middle
    hand.addRoundedRect(QRectF(34, 23, 6.5, 11), 3.2, 3.2);  // ring
    hand.addRoundedRect(QRectF(13, 26, 7, 10), 3.5, 3.5);    // thumb
    hand.addRoundedRect(QRectF(16, 27, 24, 16), 6, 6);       // palm
    // The parts overlap. With the default odd-even rule the overlaps would become holes.
    hand.setFillRule(Qt::WindingFill);
    return hand;
}

// What a repaint of `area` must cover: whole pixels and a pixel around for
// the soft edges.
QRect dirtyBox(const QRectF &area) {
    // An empty area must stay empty: growing it would mark pixels for a ripple that is not there.
    // A 4 by 4 box at (10.2, 5.5) aligns to 5 by 5 at (10, 5) and ends as 7 by 7 at (9, 4).
    if (area.isEmpty()) return {};
    return area.toAlignedRect().adjusted(-1, -1, 1, 1);
}

}  // namespace

// The tighter side decides. A 280 by 240 cell gives min(2, 1) * 0.98 = 0.98 pixels per design
// unit.
double CarDirectionPainter::scaleFor(QSizeF size) {
    return 0.98 * std::min(size.width() / 140.0, size.height() / 240.0);
}

// 132 - 116 = 16 units below the centre. In a 140 by 240 cell that is (70, 120 + 15.68).
QPointF CarDirectionPainter::toCell(QSizeF size) {
    const double s = scaleFor(size);
    return {size.width() / 2, size.height() / 2 + 16 * s};
}

void CarDirectionPainter::paint(QPainter &painter, QSizeF size) const {
    if (size.width() <= 0 || size.height() <= 0) return;
    const double s = scaleFor(size);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Points go through these calls from the last to the first: the design centre moves to the
    // origin, is scaled, then lands in the middle of the cell.
    painter.translate(size.width() / 2, size.height() / 2);
    painter.scale(s, s);
    painter.translate(-90, -116);
    // The beams go first so that the car's body covers their inner ends.
    _paintSensors(painter);
    _paintCar(painter);
    painter.restore();
}

void CarDirectionPainter::_paintSensors(QPainter &painter) const {
    const double y0 = _rear ? 179 : 75;
    // The direction along y: 1 sends the beams down from the back, -1 up from the front. A front
    // centre beam thus runs from 75 to 23, a rear one from 179 to 231.
    const double d = _rear ? 1 : -1;
    painter.setPen(Qt::NoPen);
    painter.setBrush(beamPaint(y0, y0 + 52 * d));
    painter.drawPolygon(QPolygonF{{79, y0}, {101, y0}, {128, y0 + 52 * d}, {52, y0 + 52 * d}});
    const double m = _rear ? 132 : 112;
    for (const double v : {-1.0, 1.0}) {
        // 64 or 116, the body's widest edges, where the side beams start.
        const double u = 90 + 26 * v;
        painter.setBrush(beamPaint(m, m + 62 * d));
        painter.drawPolygon(
            QPolygonF{{u, m - 9 * d}, {u, m + 9 * d}, {90 + 72 * v, m + 62 * d}, {90 + 34 * v, m + 62 * d}});
    }
}

void CarDirectionPainter::_paintCar(QPainter &painter) {
    QPen outline(argb(0xFFF6E8E6), 3.2);
    outline.setJoinStyle(Qt::RoundJoin);
    QPainterPath body(QPointF(74, 81));
    body.quadTo(90, 72, 106, 81);
    body.quadTo(116, 88, 116, 101);
    body.lineTo(113, 161);
    body.quadTo(112, 176, 90, 180);
    body.quadTo(68, 176, 67, 161);
    body.lineTo(64, 101);
    body.quadTo(64, 88, 74, 81);
    body.closeSubpath();
    painter.setPen(outline);
    painter.setBrush(argb(0xFF171719));
    painter.drawPath(body);
    QPainterPath glass(QPointF(72, 99));
    glass.quadTo(90, 92, 108, 99);
    glass.lineTo(105, 168);
    glass.quadTo(90, 172, 75, 168);
    glass.closeSubpath();
    painter.setBrush(argb(0xFF201F22));
    painter.drawPath(glass);
    QPen line(argb(0xFFF6E8E6), 2);
    line.setCapStyle(Qt::RoundCap);
    painter.setPen(line);
    painter.drawLine(QPointF(73, 119), QPointF(107, 119));
    painter.drawLine(QPointF(75, 152), QPointF(105, 152));
}

// Grows from 4 to 24 design units while t runs from 0.3, when the finger is fully down, to 0.95.
// At t = 0.625, u is 0.5 and the radius 14 units. Zero means no ripple, and both `paint` and
// `_rippleBounds` rely on that.
double TapRipplePainter::radius() const {
    if (_t < 0.3 || _t > 0.95 || _scale <= 0) return 0;
    const double u = (_t - 0.3) / 0.65;
    return (4 + 20 * u) * _scale;
}

double TapRipplePainter::alpha() const {
    if (_t < 0.3 || _t > 0.95 || _scale <= 0) return 0;
    const double u = (_t - 0.3) / 0.65;
    return 0.8 * (1 - u);
}

void TapRipplePainter::paint(QPainter &painter) const {
    const double r = radius();
    if (r <= 0) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(withAlpha(argb(0xFF6E92FF), alpha()), 2.5 * _scale));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(_tap, r, r);
    painter.restore();
}

// The widget is declared opaque, so `paintEvent` has to fill every pixel of the region it is
// given; the car layer with its black ground does that.
TeslaCarDirectionCell::TeslaCarDirectionCell(bool rear, QWidget *parent) : QWidget(parent), _rear(rear) {
    setObjectName(QStringLiteral("carDirectionCell"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    _tap = new QVariantAnimation(this);
    _tap->setStartValue(0.0);
    _tap->setEndValue(1.0);
    _tap->setDuration(1000);
    _tap->setLoopCount(-1);
    connect(_tap, &QVariantAnimation::valueChanged, this, [this] { _tick(); });
    _tap->start();
    _shown = progress();
}

// The animation is a child object, deleted only by the base class after this cell's own members
// are gone, so its ticks end here.
TeslaCarDirectionCell::~TeslaCarDirectionCell() { _tap->stop(); }

void TeslaCarDirectionCell::setRear(bool rear) {
    if (_rear != rear) {
        // The full update is needed because the beams lie outside the boxes a tick marks.
        // `_carLayer` notices the changed `_rear` when it paints.
        _rear = rear;
        update();
    }
    // A new configuration restarts a stopped hand, never a running one.
    if (_tap->state() != QAbstractAnimation::Running && _tap->property("frozen").isNull()) _tap->start();
}

double TeslaCarDirectionCell::progress() const { return _tap->currentValue().toDouble(); }

bool TeslaCarDirectionCell::running() const { return _tap->state() == QAbstractAnimation::Running; }

void TeslaCarDirectionCell::freezeAt(double t) {
    // The mark outlasts the stop, so a later `setRear` does not set a held hand moving again.
    _tap->setProperty("frozen", true);
    _tap->stop();
    // Setting the time of a stopped animation still reports the new value, which brings `_tick` to
    // mark the change. The remainder turns t = 1 into 0, the start of the cycle.
    _tap->setCurrentTime(int(std::lround(t * 1000)) % 1000);
}

// Of the 1000 ms cycle, 300 press down, 150 hold, 300 lift and 250 rest.
double TeslaCarDirectionCell::_pressAt(double t) {
    if (t < 0.3) return easeIn(t / 0.3);
    if (t < 0.45) return 1;
    if (t < 0.75) return 1 - easeOut((t - 0.45) / 0.3);
    return 0;
}

void TeslaCarDirectionCell::_tick() {
    const double t = progress();
    const QRegion changed = _changedBetween(_shown, t);
    _shown = t;
    if (!changed.isEmpty()) update(changed);
}

// Where the picture differs between two ticks: the hand's boxes if it moved,
// the ripple's if it changed. A lifted hand with no ripple changes nothing.
QRegion TeslaCarDirectionCell::_changedBetween(double from, double to) const {
    QRegion changed;
    const double pressedFrom = _pressAt(from);
    const double pressedTo = _pressAt(to);
    if (pressedFrom != pressedTo) {
        // Both the old and the new place: the first to erase, the second to draw.
        changed += dirtyBox(_handBounds(pressedFrom));
        changed += dirtyBox(_handBounds(pressedTo));
    }
    const QRectF rippleFrom = _rippleBounds(from);
    const QRectF rippleTo = _rippleBounds(to);
    if (rippleFrom != rippleTo) {
        changed += dirtyBox(rippleFrom);
        changed += dirtyBox(rippleTo);
    }
    return changed & rect();
}

QRect TeslaCarDirectionCell::handLayerBox(double t) const {
    return dirtyBox(_handBounds(_pressAt(t)) | _rippleBounds(t)) & rect();
}

QRectF TeslaCarDirectionCell::_rippleBounds(double t) const {
    const QSizeF size = this->size();
    const double s = CarDirectionPainter::scaleFor(size);
    const double r = TapRipplePainter({}, t, s).radius();
    if (r <= 0) return {};
    // The ring's pen is 2.5 s wide and centred on the radius, so half of it lies outside. With s =
    // 1 and r = 14 the box is 30.5 wide.
    const double reach = r + 1.25 * s;
    const QPointF tap = CarDirectionPainter::toCell(size);
    return {tap - QPointF(reach, reach), QSizeF(2 * reach, 2 * reach)};
}

// Works out the geometry alone and leaves the image null, so `_handBounds` can call it on each
// tick without painting a glyph.
TeslaCarDirectionCell::HandGlyph TeslaCarDirectionCell::_handPlace() const {
    HandGlyph place;
    place.size = size();
    place.dpr = devicePixelRatioF();
    const double s = CarDirectionPainter::scaleFor(place.size);
    const QPointF tap = CarDirectionPainter::toCell(place.size);
    const double box = 52 * s;
    // The lifted fingertip hovers 8 units straight above the tap point; a full press covers that
    // distance.
    place.lifted = QPointF(tap.x() - kTipX * box, tap.y() - kTipY * box - 8 * s);
    place.tip = place.lifted + QPointF(kTipX * box, kTipY * box);
    // The widest shadow ring reaches 3 s beyond the glyph, its soft edge a
    // pixel more.
    const double margin = 3 * s + 1;
    const QPointF corner = place.lifted - QPointF(margin, margin);
    // Rounded down, never up, so the margin at the top left is not cut. With a ratio of 1.5, a
    // corner at 10.5 is device pixel 15.75, becomes 15 and goes back to 10.
    place.origin = QPointF(std::floor(corner.x() * place.dpr), std::floor(corner.y() * place.dpr)) / place.dpr;
    // One device pixel more for the part of a pixel the corner moved by.
    const double side = std::ceil((box + 2 * margin) * place.dpr) + 1;
    place.extent = QSizeF(side / place.dpr, side / place.dpr);
    return place;
}

const TeslaCarDirectionCell::HandGlyph &TeslaCarDirectionCell::_handGlyph() {
    // A new size or pixel ratio makes the picture again. The null check covers the first call.
    if (!_hand.image.isNull() && _hand.size == size() && _hand.dpr == devicePixelRatioF()) return _hand;
    _hand = _handPlace();
    const double s = CarDirectionPainter::scaleFor(_hand.size);
    const double box = 52 * s;
    _hand.image = QImage((_hand.extent * _hand.dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
    _hand.image.setDevicePixelRatio(_hand.dpr);
    _hand.image.fill(Qt::transparent);
    QPainter painter(&_hand.image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF at = _hand.lifted - _hand.origin;
    const QTransform toBox = QTransform::fromTranslate(at.x(), at.y()).scale(box / 48, box / 48);
    // Merges fingers and palm into one outline; otherwise the strokes below would also trace the
    // edges inside the hand.
    const QPainterPath placed = toBox.map(handShape()).simplified();
    // The shadow: a few widening rings of the blur colour.
    for (int i = 3; i >= 1; --i) {
        // Pens 6, 4 and 2 s wide reach 3, 2 and 1 s outwards. Their faint blacks add up near the
        // hand and thin out at the rim; the white fill drawn later hides the inner halves.
        painter.setPen(QPen(QColor::fromRgba(0x26000000), i * 2.0 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(placed);
    }
    painter.setPen(QPen(QColor(0x30, 0x30, 0x30), 0.8 * s));
    painter.setBrush(Qt::white);
    painter.drawPath(placed);
    return _hand;
}

// Read from the last call to the first: the picture is put at its origin and lowered by 8 s * p,
// then shrunk about the lowered fingertip, which therefore stays put. At p = 1 the tip is on the
// tap point and the hand at 92 % of its size; at p = 0 this is a plain move to the origin.
QTransform TeslaCarDirectionCell::_handPlacement(const HandGlyph &place, double p) const {
    const double s = CarDirectionPainter::scaleFor(place.size);
    const double k = 1 - 0.08 * p;
    const QPointF tip = place.tip + QPointF(0, 8 * s * p);
    QTransform placement;
    placement.translate(tip.x(), tip.y());
    placement.scale(k, k);
    placement.translate(-tip.x(), -tip.y());
    placement.translate(place.origin.x(), place.origin.y() + 8 * s * p);
    return placement;
}

QRectF TeslaCarDirectionCell::_handBounds(double p) const {
    if (size().isEmpty()) return {};
    const HandGlyph place = _handPlace();
    return _handPlacement(place, p).mapRect(QRectF(QPointF(), place.extent));
}

// Anything that changes the car's look must be part of this comparison, or a stale picture stays
// on screen.
const QPixmap &TeslaCarDirectionCell::_carLayer() {
    const qreal dpr = devicePixelRatioF();
    if (!_car.isNull() && _carRear == _rear && _carSize == size() && _carDpr == dpr) return _car;
    // Rounded up so that a fractional pixel ratio leaves no uncovered edge: 101 pixels at 1.25
    // need 127.
    _car = QPixmap(std::ceil(width() * dpr), std::ceil(height() * dpr));
    _car.setDevicePixelRatio(dpr);
    _car.fill(Qt::black);
    QPainter painter(&_car);
    CarDirectionPainter(_rear).paint(painter, size());
    _carRear = _rear;
    _carSize = size();
    _carDpr = dpr;
    ++_carRenders;
    return _car;
}

void TeslaCarDirectionCell::paintEvent(QPaintEvent *event) {
    QPainter painter(this);
    if (size().isEmpty()) return;
    const QPixmap &car = _carLayer();
    const qreal dpr = car.devicePixelRatio();
    // Copies just the exposed rectangles. The source rectangle is in the pixmap's own pixels,
    // hence the factor `dpr`; the target is in the cell's.
    for (const QRect &area : event->region())
        painter.drawPixmap(area.topLeft(), car, QRectF(QPointF(area.topLeft()) * dpr, QSizeF(area.size()) * dpr));
    const QSizeF size = this->size();
    TapRipplePainter(CarDirectionPainter::toCell(size), _shown, CarDirectionPainter::scaleFor(size)).paint(painter);
    const HandGlyph &hand = _handGlyph();
    const double p = _pressAt(_shown);
    // Lifted, the picture lies on the pixel grid as it was drawn; pressed,
    // it moves and shrinks smoothly.
    if (p > 0) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Combined with the painter's present transform instead of replacing it. The placement
        // already includes the origin, so the image is drawn at (0, 0).
        painter.setTransform(_handPlacement(hand, p), true);
        painter.drawImage(QPointF(), hand.image);
    } else {
        painter.drawImage(hand.origin, hand.image);
    }
}

#include "screens/player/tesla_car_direction_cell.h"

#include <QEasingCurve>
#include <QLinearGradient>
#include <QPainter>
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

QBrush beamPaint(double from, double to) {
    QLinearGradient gradient(QPointF(90, from), QPointF(90, to));
    gradient.setColorAt(0, argb(0xE04C78FF));
    gradient.setColorAt(0.55, argb(0x403667FF));
    gradient.setColorAt(1, argb(0x003667FF));
    return gradient;
}

// CSS ease-in and ease-out: cubic Bezier (0.42, 0, 1, 1) and (0, 0, 0.58, 1).
double cubicBezier(double x1, double y1, double x2, double y2, double x) {
    const auto bez = [](double a, double b, double u) {
        return 3 * a * u * (1 - u) * (1 - u) + 3 * b * u * u * (1 - u) + u * u * u;
    };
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

}  // namespace

double CarDirectionPainter::scaleFor(QSizeF size) {
    return 0.98 * std::min(size.width() / 140.0, size.height() / 240.0);
}

QPointF CarDirectionPainter::toCell(QSizeF size) {
    const double s = scaleFor(size);
    return {size.width() / 2, size.height() / 2 + 16 * s};
}

void CarDirectionPainter::paint(QPainter &painter, QSizeF size) const {
    if (size.width() <= 0 || size.height() <= 0) return;
    const double s = scaleFor(size);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(size.width() / 2, size.height() / 2);
    painter.scale(s, s);
    painter.translate(-90, -116);
    _paintSensors(painter);
    _paintCar(painter);
    painter.restore();
}

void CarDirectionPainter::_paintSensors(QPainter &painter) const {
    const double y0 = _rear ? 179 : 75;
    const double d = _rear ? 1 : -1;
    painter.setPen(Qt::NoPen);
    painter.setBrush(beamPaint(y0, y0 + 52 * d));
    painter.drawPolygon(QPolygonF{{79, y0}, {101, y0}, {128, y0 + 52 * d}, {52, y0 + 52 * d}});
    const double m = _rear ? 132 : 112;
    for (const double v : {-1.0, 1.0}) {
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

TeslaCarDirectionCell::TeslaCarDirectionCell(bool rear, QWidget *parent) : QWidget(parent), _rear(rear) {
    setObjectName(QStringLiteral("carDirectionCell"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    _tap = new QVariantAnimation(this);
    _tap->setStartValue(0.0);
    _tap->setEndValue(1.0);
    _tap->setDuration(1000);
    _tap->setLoopCount(-1);
    connect(_tap, &QVariantAnimation::valueChanged, this, [this] { update(); });
    _tap->start();
}

TeslaCarDirectionCell::~TeslaCarDirectionCell() { _tap->stop(); }

void TeslaCarDirectionCell::setRear(bool rear) {
    if (_rear != rear) {
        _rear = rear;
        update();
    }
    // A new configuration restarts a stopped hand, never a running one.
    if (_tap->state() != QAbstractAnimation::Running && _tap->property("frozen").isNull()) _tap->start();
}

double TeslaCarDirectionCell::progress() const { return _tap->currentValue().toDouble(); }

bool TeslaCarDirectionCell::running() const { return _tap->state() == QAbstractAnimation::Running; }

void TeslaCarDirectionCell::freezeAt(double t) {
    _tap->setProperty("frozen", true);
    _tap->stop();
    _tap->setCurrentTime(int(std::lround(t * 1000)) % 1000);
    update();
}

double TeslaCarDirectionCell::_pressAt(double t) {
    if (t < 0.3) return easeIn(t / 0.3);
    if (t < 0.45) return 1;
    if (t < 0.75) return 1 - easeOut((t - 0.45) / 0.3);
    return 0;
}

void TeslaCarDirectionCell::_paintHand(QPainter &painter, QPointF tap, double s, double t) const {
    const double p = _pressAt(t);
    const double box = 52 * s;
    const QRectF rect(tap.x() - 23.0 / 48 * box, tap.y() - 11.0 / 48 * box - (1 - p) * 8 * s, box, box);
    const QPointF tip(rect.left() + 23.0 / 48 * box, rect.top() + 11.0 / 48 * box);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(tip);
    painter.scale(1 - 0.08 * p, 1 - 0.08 * p);
    painter.translate(-tip);
    // A hand with the index finger raised, drawn in a 48-unit box whose
    // fingertip is at (23, 11).
    QPainterPath hand;
    hand.addRoundedRect(QRectF(19, 9, 8, 22), 4, 4);   // index finger
    hand.addRoundedRect(QRectF(27, 21, 7, 12), 3.5, 3.5);  // middle
    hand.addRoundedRect(QRectF(34, 23, 6.5, 11), 3.2, 3.2);  // ring
    hand.addRoundedRect(QRectF(13, 26, 7, 10), 3.5, 3.5);  // thumb
    hand.addRoundedRect(QRectF(16, 27, 24, 16), 6, 6);  // palm
    hand.setFillRule(Qt::WindingFill);
    const QTransform toBox = QTransform::fromTranslate(rect.left(), rect.top()).scale(box / 48, box / 48);
    const QPainterPath placed = toBox.map(hand).simplified();
    // The shadow: a few widening rings of the blur colour.
    for (int i = 3; i >= 1; --i) {
        painter.setPen(QPen(QColor::fromRgba(0x26000000), i * 2.0 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(placed);
    }
    painter.setPen(QPen(QColor(0x30, 0x30, 0x30), 0.8 * s));
    painter.setBrush(Qt::white);
    painter.drawPath(placed);
    painter.restore();
}

void TeslaCarDirectionCell::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    const QSizeF size = this->size();
    if (size.width() <= 0 || size.height() <= 0) return;
    CarDirectionPainter(_rear).paint(painter, size);
    const double s = CarDirectionPainter::scaleFor(size);
    const QPointF tap = CarDirectionPainter::toCell(size);
    const double t = progress();
    TapRipplePainter(tap, t, s).paint(painter);
    _paintHand(painter, tap, s, t);
}

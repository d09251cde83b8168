/*
 * Draws a small camera figure whose whole pose follows from one number between 0 and 1. A looping
 * animation feeds that number to setT, which stores it and asks for a repaint; paintEvent then
 * passes it to the static painter, which keeps no state of its own and so can draw the same moment
 * on another painter too. freeze stops the loop before it sets its value, since the next tick
 * would overwrite it.
 */
#include "screens/player/live_switching_cam.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace {

QColor argb(quint32 value) { return QColor::fromRgba(value); }

void roundedRect(QPainter &p, QRectF r, double radius) { p.drawRoundedRect(r, radius, radius); }

}  // namespace

LiveSwitchingCam::LiveSwitchingCam(double size, bool shadow, QWidget *parent)
    : QWidget(parent), _size(size), _shadow(shadow) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(sizeHint());
    _c = new QVariantAnimation(this);
    _c->setStartValue(0.0);
    _c->setEndValue(1.0);
    _c->setDuration(900);
    _c->setLoopCount(-1);
    connect(_c, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) { setT(v.toDouble()); });
    _c->start();
}

// Rounded up so that the drawing, 100 x 85 units before scaling, isn't cut off: a size of 50 gives
// 50 x 43, from 42.5.
QSize LiveSwitchingCam::sizeHint() const { return {int(std::ceil(_size)), int(std::ceil(_size * 0.85))}; }

void LiveSwitchingCam::setT(double t) {
    if (_t == t) return;
    _t = t;
    update();
}

void LiveSwitchingCam::freeze(double t) {
    _c->stop();
    setT(t);
}

void LiveSwitchingCam::paintEvent(QPaintEvent *) {
    QPainter p(this);
    paint(p, _size, _t, _shadow);
}

void LiveSwitchingCam::paint(QPainter &p, double size, double t, bool shadow) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 100.0, size / 100.0);
    p.translate(50, 45);
    // One sine period per loop, zero at both ends, so the restart doesn't jump. At t = 0.25 the
    // left foot is up by 3, the body by 1.4 and the pupil is 3.2 to the right; at 0.75 the right
    // foot is up and the pupil left, with the body up again because bob is the absolute value.
    const double s = std::sin(2 * M_PI * t);
    const double bob = std::abs(s);
    const double blink = (t > 0.46 && t < 0.56) ? 0.12 : 1.0;
    const double leftStep = std::max(s, 0.0);
    const double rightStep = std::max(-s, 0.0);
    const QPen outline(argb(0xFF8FA0B5), 1);

    if (shadow) {
        p.setPen(Qt::NoPen);
        p.setBrush(argb(0x59000000));
        p.drawEllipse(QPointF(0, 34.5), 20, 2.6);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(argb(0xFF8FA0B5));
    roundedRect(p, QRectF(QPointF(-11, 27 - 3 * leftStep), QPointF(-3, 32 - 3 * leftStep)), 2.5);
    roundedRect(p, QRectF(QPointF(3, 27 - 3 * rightStep), QPointF(11, 32 - 3 * rightStep)), 2.5);

    // Moves only what is drawn from here on: the shadow and feet are already painted and don't bob
    // with the body.
    p.translate(0, -1.4 * bob);
    p.setPen(outline);
    p.setBrush(argb(0xFFDCE3EC));
    roundedRect(p, QRectF(QPointF(-6, -27), QPointF(8, -20)), 3);
    p.setBrush(argb(0xFFF4F6F8));
    roundedRect(p, QRectF(QPointF(-25, -21), QPointF(25, 25)), 13);
    p.setPen(Qt::NoPen);
    p.setBrush(argb(t < 0.5 ? 0xFF22C55E : 0xFF8FDDB0));
    p.drawEllipse(QPointF(17, -13.5), 2.2, 2.2);
    p.setPen(outline);
    p.setBrush(argb(0xFF2A3441));
    p.drawEllipse(QPointF(0, 3), 14.5, 14.5);

    p.save();
    p.translate(3.2 * s, 3);
    p.scale(1, blink);
    p.setPen(Qt::NoPen);
    p.setBrush(argb(0xFF111820));
    p.drawEllipse(QPointF(0, 0), 9, 9);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(-3, -3), 2.8, 2.8);
    p.setBrush(QColor(255, 255, 255, 178));
    p.drawEllipse(QPointF(3, 2.5), 1.2, 1.2);
    p.restore();

    p.setPen(Qt::NoPen);
    p.setBrush(argb(0x8CF08C8C));
    p.drawEllipse(QPointF(-18, 15), 3, 1.9);
    p.drawEllipse(QPointF(18, 15), 3, 1.9);
    p.restore();
}

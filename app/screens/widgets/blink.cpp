/*
 * Fades a child widget with a graphics opacity effect driven by a looping animation. The first
 * show creates both; later hides and shows only pause and resume the animation, so the fade
 * carries on from where it stopped. Each tick reads the time within the loop and passes it to
 * opacityAt(), which depends on nothing but its arguments.
 */
#include "screens/widgets/blink.h"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>

namespace {

// The ease-in-out of the mobile apps: a cubic Bézier through (0.42, 0) and
// (0.58, 1).
const QEasingCurve &easeInOut() {
    static const QEasingCurve curve = [] {
        QEasingCurve c(QEasingCurve::BezierSpline);
        c.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
        return c;
    }();
    return curve;
}

}  // namespace

Blink::Blink(QWidget *child, qreal minOpacity, int periodMs, QWidget *parent)
    : QWidget(parent), _child(child), _minOpacity(std::clamp(minOpacity, 0.0, 1.0)), _periodMs(std::max(1, periodMs)) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (_child) {
        layout->addWidget(_child);
        setSizePolicy(_child->sizePolicy());
    }
}

qreal Blink::opacityAt(qint64 tMs, qreal minOpacity, int periodMs) {
    periodMs = std::max(1, periodMs);
    // The second modulo brings a negative time into the cycle too. With a period of 600, tMs = 900
    // gives phase 900 and forward (1200 - 900) / 600 = 0.5; the curve is 0.5 there, so a minimum
    // of 0.15 yields 1 - 0.85 * 0.5 = 0.575.
    const qint64 phase = ((tMs % (2 * qint64(periodMs))) + 2 * qint64(periodMs)) % (2 * qint64(periodMs));
    // Forward over the first period, backward over the second.
    const qreal forward = phase <= periodMs ? qreal(phase) / periodMs : qreal(2 * periodMs - phase) / periodMs;
    return 1.0 - (1.0 - minOpacity) * easeInOut().valueForProgress(forward);
}

qreal Blink::opacity() const { return _effect ? _effect->opacity() : 1.0; }

bool Blink::running() const { return _c && _c->state() == QAbstractAnimation::Running; }

void Blink::apply() {
    if (_effect && _c) _effect->setOpacity(opacityAt(_c->currentLoopTime(), _minOpacity, _periodMs));
}

void Blink::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (!_child) return;
    if (!_c) {
        // Made on first display; owned by the part, so removing the part
        // ends it.
        _effect = new QGraphicsOpacityEffect(_child);
        _effect->setOpacity(1.0);
        _child->setGraphicsEffect(_effect);
        _c = new QVariantAnimation(this);
        _c->setStartValue(0.0);
        _c->setEndValue(1.0);
        // One loop covers the way down and back, matching the cycle in opacityAt(). The animated
        // value itself is not read: it runs from 0 to 1 only so that valueChanged keeps firing.
        _c->setDuration(2 * _periodMs);
        _c->setLoopCount(-1);
        connect(_c, &QVariantAnimation::valueChanged, this, [this] { apply(); });
        _c->start();
    } else if (_c->state() == QAbstractAnimation::Paused) {
        _c->resume();
    }
}

void Blink::hideEvent(QHideEvent *event) {
    // Nobody sees it fade: no frames for it until it is back.
    if (_c && _c->state() == QAbstractAnimation::Running) _c->pause();
    QWidget::hideEvent(event);
}

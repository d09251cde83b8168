#include "screens/widgets/marquee_text.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

MarqueeText::MarqueeText(QString text, QFont font, QColor color, qreal gap, qreal velocity, int pauseMs,
                         QWidget *parent)
    : QWidget(parent), _text(std::move(text)), _font(font), _color(color), _gap(gap),
      _velocity(velocity > 0 ? velocity : 32), _pauseMs(std::max(0, pauseMs)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void MarqueeText::setText(QString text) {
    if (text == _text) return;
    _text = std::move(text);
    updateGeometry();
    measure();
    update();
}

void MarqueeText::setTextStyle(QFont font, QColor color) {
    _font = std::move(font);
    _color = color;
    updateGeometry();
    measure();
    update();
}

qreal MarqueeText::textWidth() const { return QFontMetricsF(_font).horizontalAdvance(_text); }

int MarqueeText::cycleDurationMs(qreal cycle, qreal velocity, int pauseMs) {
    if (velocity <= 0) velocity = 32;
    return int(std::lround(cycle / velocity * 1000)) + pauseMs;
}

qreal MarqueeText::offsetAt(qreal cycle, qint64 tMs, qreal velocity, int pauseMs) {
    if (cycle <= 0 || tMs <= pauseMs) return 0;
    const int duration = cycleDurationMs(cycle, velocity, pauseMs);
    if (duration <= pauseMs) return 0;
    const qint64 t = std::min<qint64>(tMs, duration);
    return qreal(t - pauseMs) / qreal(duration - pauseMs) * cycle;
}

bool MarqueeText::scrolling() const { return _c && _c->state() == QAbstractAnimation::Running; }

int MarqueeText::elapsedInCycleMs() const { return _c ? _c->currentLoopTime() : 0; }

qreal MarqueeText::offset() const {
    if (_cycle <= 0 || !_c) return 0;
    return offsetAt(_cycle, _c->currentLoopTime(), _velocity, _pauseMs);
}

QSize MarqueeText::sizeHint() const {
    const QFontMetricsF fm(_font);
    return QSize(int(std::ceil(fm.horizontalAdvance(_text))), int(std::ceil(fm.height())));
}

QSize MarqueeText::minimumSizeHint() const { return QSize(0, int(std::ceil(QFontMetricsF(_font).height()))); }

void MarqueeText::measure() {
    // A widget always has a bounded width: the text scrolls whenever it is
    // wider than that.
    const qreal textW = textWidth();
    if (textW > width()) _setCycle(textW + _gap);
    else _setCycle(0);
}

void MarqueeText::_setCycle(qreal cycle) {
    // Layout passes that differ by a rounding error must not restart the
    // scrolling text.
    if (std::abs(cycle - _cycle) < 0.5) return;
    _cycle = cycle;
    update();
    // After the frame being built: a layout pass may still change the width.
    if (_applyPending) return;
    _applyPending = true;
    QTimer::singleShot(0, this, [this] {
        _applyPending = false;
        applyCycle();
    });
}

void MarqueeText::applyCycle() {
    if (!isVisible()) return;  // showEvent starts it when the part appears
    if (_cycle > 0) {
        const int duration = cycleDurationMs(_cycle, _velocity, _pauseMs);
        if (scrolling() && _c->duration() == duration) return;  // already this cycle
        if (!_c) {
            // The controller exists from the first scroll on; its duration
            // follows the cycle.
            _c = new QVariantAnimation(this);
            _c->setStartValue(0.0);
            _c->setEndValue(1.0);
            connect(_c, &QVariantAnimation::valueChanged, this, [this] { update(); });
        }
        // Repeating from where it stands, as far into the new cycle as it was
        // into the old one.
        const qreal progress =
            _c->state() != QAbstractAnimation::Stopped && _c->duration() > 0 ? qreal(_c->currentLoopTime()) / _c->duration() : 0;
        _c->stop();
        _c->setDuration(duration);
        _c->setLoopCount(-1);
        _c->start();
        _c->setCurrentTime(int(std::lround(progress * duration)) % std::max(1, duration));
        ++_restarts;
    } else if (_c) {
        _c->stop();
        _c->setCurrentTime(0);
        update();
    }
}

void MarqueeText::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(_font);
    p.setPen(_color);
    const QFontMetricsF fm(_font);
    // The line box sits in the middle of whatever height the layout gave.
    const qreal top = std::floor((height() - fm.height()) / 2);
    const qreal baseline = top + fm.ascent();
    if (_cycle <= 0) {
        p.drawText(QPointF(0, baseline), _text);
        return;
    }
    p.setClipRect(rect());
    const qreal off = offset();
    p.drawText(QPointF(-off, baseline), _text);
    p.drawText(QPointF(_cycle - off, baseline), _text);
}

void MarqueeText::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    measure();
}

void MarqueeText::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    const bool paused = _c && _c->state() == QAbstractAnimation::Paused;
    if (paused && _cycle > 0 && _c->duration() == cycleDurationMs(_cycle, _velocity, _pauseMs)) {
        _c->resume();
    } else if (_applyPending) {
        // The change being applied after this frame starts it.
    } else if ((_cycle > 0 && !scrolling()) || paused) {
        // The width changed while it was hidden.
        applyCycle();
    }
}

void MarqueeText::hideEvent(QHideEvent *event) {
    if (_c && _c->state() == QAbstractAnimation::Running) _c->pause();
    QWidget::hideEvent(event);
}

void MarqueeText::changeEvent(QEvent *event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::LanguageChange) measure();
    QWidget::changeEvent(event);
}

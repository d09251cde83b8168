#include "screens/player/zoom_views.h"

#include "core/l10n.h"
#include "playback/device_video_player_page_state.h"

#include <QLabel>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

QPoint alignedIn(const QRect &area, QSize size, Qt::Alignment alignment, int margin) {
    int x = area.left() + (area.width() - size.width()) / 2;
    if (alignment & Qt::AlignLeft) x = area.left() + margin;
    if (alignment & Qt::AlignRight) x = area.right() + 1 - margin - size.width();
    int y = area.top() + margin;
    if (alignment & Qt::AlignBottom) y = area.bottom() + 1 - margin - size.height();
    if (alignment & Qt::AlignVCenter) y = area.top() + (area.height() - size.height()) / 2;
    return {x, y};
}

}  // namespace

// ---- PinchZoom -------------------------------------------------------------

PinchZoom::PinchZoom(QWidget *child, double maxScale, ZoomNotifier *notifier, Qt::Alignment badgeAlignment,
                     QWidget *parent)
    : QWidget(parent), _child(child), _maxScale(maxScale), _notifier(notifier), _badgeAlignment(badgeAlignment) {
    setObjectName(u"PinchZoom"_s);
    _child->setParent(this);
    _child->show();
    // The picture never leaves the view.
    setAttribute(Qt::WA_AcceptTouchEvents, false);
    if (!_notifier) {
        auto *badge = new ZoomBadge(this);
        badge->setAttribute(Qt::WA_TransparentForMouseEvents);
        badge->hide();
        _badge = badge;
    }
    _place();
}

QPointF PinchZoom::clamp(QPointF offset, double scale) const {
    if (width() <= 0 || height() <= 0 || scale <= 1) return {0, 0};
    return {std::clamp(offset.x(), width() * (1 - scale), 0.0), std::clamp(offset.y(), height() * (1 - scale), 0.0)};
}

void PinchZoom::pinchStep(double factor, QPointF focal) {
    const double next = std::clamp(_scale * factor, 1.0, _maxScale);
    const QPointF content = (focal - _offset) / _scale;
    _apply(next, clamp(focal - content * next, next));
}

void PinchZoom::pinchEnded() {
    if (_scale > 1 && _scale < 1.05) reset();
}

void PinchZoom::reset() {
    _scale = 1;
    _offset = {0, 0};
    _place();
    if (_notifier) _notifier->set(1.0);
}

void PinchZoom::_apply(double scale, QPointF offset) {
    if (scale == _scale && offset == _offset) return;  // no redraw
    _scale = scale;
    _offset = offset;
    _place();
    if (_notifier) _notifier->set(scale);
}

void PinchZoom::_place() {
    if (auto *target = dynamic_cast<ZoomTarget *>(_child)) {
        _child->setGeometry(rect());
        target->setViewTransform(_scale, _offset);
    } else {
        _child->setGeometry(QRectF(_offset, QSizeF(size()) * _scale).toRect());
    }
    if (_badge) {
        auto *badge = static_cast<ZoomBadge *>(_badge);
        badge->setValues(_scale, _maxScale, width() >= 480);
        badge->resize(badge->sizeHint());
        badge->move(alignedIn(rect(), badge->size(), _badgeAlignment, 8));
        badge->setVisible(_scale > 1);
        badge->raise();
    }
}

bool PinchZoom::event(QEvent *event) {
    if (event->type() == QEvent::NativeGesture) {
        auto *gesture = static_cast<QNativeGestureEvent *>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            pinchStep(1 + gesture->value(), gesture->position());
            event->accept();
            return true;
        }
        if (gesture->gestureType() == Qt::EndNativeGesture) {
            pinchEnded();
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

void PinchZoom::resizeEvent(QResizeEvent *) {
    _offset = clamp(_offset, _scale);
    _place();
}

// At scale 1 presses, drags and double taps reach the parts underneath.
void PinchZoom::mousePressEvent(QMouseEvent *event) {
    if (_scale <= 1) {
        event->ignore();
        return;
    }
    _dragFrom = event->position();
    event->accept();
}

void PinchZoom::mouseMoveEvent(QMouseEvent *event) {
    if (_scale <= 1 || !_dragFrom) {
        event->ignore();
        return;
    }
    const QPointF moved = event->position() - *_dragFrom;
    _dragFrom = event->position();
    _apply(_scale, clamp(_offset + moved, _scale));
    event->accept();
}

void PinchZoom::mouseReleaseEvent(QMouseEvent *event) {
    if (!_dragFrom) {
        event->ignore();
        return;
    }
    _dragFrom.reset();
    event->accept();
}

void PinchZoom::mouseDoubleClickEvent(QMouseEvent *event) {
    if (_scale <= 1) {
        event->ignore();
        return;
    }
    reset();
    event->accept();
}

// ---- badges ----------------------------------------------------------------

ZoomBadge::ZoomBadge(QWidget *parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

void ZoomBadge::setValues(double scale, double maxScale, bool wide) {
    if (_scale == scale && _maxScale == maxScale && _wide == wide) return;
    _scale = scale;
    _maxScale = maxScale;
    _wide = wide;
    updateGeometry();
    update();
}

double ZoomBadge::fill() const {
    if (_maxScale <= 1) return 1;
    return std::clamp((_scale - 1) / (_maxScale - 1), 0.0, 1.0);
}

QSize ZoomBadge::sizeHint() const {
    QFont f = font();
    f.setPixelSize(12);
    const QFontMetrics metrics(f);
    int w = 10 + 14 + 4 + metrics.horizontalAdvance(u"5.0×"_s) + 6 + 36 + 10;
    if (_wide) w += 8 + metrics.horizontalAdvance(::tr(u"双击复原"_s));
    return {w, 24};
}

void ZoomBadge::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 150));
    p.drawRoundedRect(rect(), height() / 2.0, height() / 2.0);
    // The zoom-in icon: a lens with a plus.
    p.setPen(QPen(Qt::white, 1.6));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(10, 6, 10, 10));
    p.drawLine(QPointF(18.5, 14.5), QPointF(22, 18));
    p.drawLine(QPointF(12.5, 11), QPointF(17.5, 11));
    p.drawLine(QPointF(15, 8.5), QPointF(15, 13.5));
    QFont f = font();
    f.setPixelSize(12);
    p.setFont(f);
    const QString text = QString::number(_scale, 'f', 1) + u"×"_s;
    const int textX = 28;
    const int textW = QFontMetrics(f).horizontalAdvance(u"5.0×"_s);
    p.drawText(QRect(textX, 0, textW, height()), Qt::AlignVCenter | Qt::AlignLeft, text);
    const QRectF bar(textX + textW + 6, height() / 2.0 - 1.5, 36, 3);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 70));
    p.drawRoundedRect(bar, 1.5, 1.5);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(bar.topLeft(), QSizeF(bar.width() * fill(), bar.height())), 1.5, 1.5);
    if (_wide) {
        p.setPen(QColor(255, 255, 255, 200));
        p.drawText(QRect(int(bar.right()) + 8, 0, width(), height()), Qt::AlignVCenter | Qt::AlignLeft,
                   ::tr(u"双击复原"_s));
    }
}

PinchZoomBadge::PinchZoomBadge(ZoomNotifier *notifier, double maxScale, Qt::Alignment alignment, QWidget *parent)
    : QWidget(parent), _notifier(notifier), _maxScale(maxScale), _alignment(alignment), _badge(new ZoomBadge(this)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(_notifier, &ZoomNotifier::changed, this, [this] { _update(); });
    _update();
}

void PinchZoomBadge::resizeEvent(QResizeEvent *) { _update(); }

void PinchZoomBadge::_update() {
    const double value = _notifier->value();
    _badge->setVisible(value > 1);
    if (value <= 1) return;
    _badge->setValues(value, _maxScale, width() >= 480);
    _badge->resize(_badge->sizeHint());
    _badge->move(alignedIn(rect(), _badge->size(), _alignment, 8));
}

// ---- QuadRegionViewport --------------------------------------------------

QString quadRegionText(QuadRegion region) {
    switch (region) {
    case QuadRegion::topLeft: return u"QuadRegion.topLeft"_s;
    case QuadRegion::topRight: return u"QuadRegion.topRight"_s;
    case QuadRegion::bottomLeft: return u"QuadRegion.bottomLeft"_s;
    case QuadRegion::bottomRight: return u"QuadRegion.bottomRight"_s;
    }
    return {};
}

QuadRegionViewport::QuadRegionViewport(QWidget *child, QString hintLabel, QString backLabel, bool enabled,
                                       QWidget *parent)
    : QWidget(parent), _child(child), _hintLabel(std::move(hintLabel)), _backLabel(std::move(backLabel)),
      _tapEnabled(enabled), _chip(new QLabel(this)) {
    setObjectName(u"QuadRegionViewport"_s);
    _child->setParent(this);
    _child->installEventFilter(this);
    _chip->installEventFilter(this);
    _chip->setStyleSheet(
        u"QLabel { background: rgba(0,0,0,150); color: white; border-radius: 6px; padding: 4px 8px;"
        " font-size: 13px; font-weight: 600; }"_s);
    _place();
}

void QuadRegionViewport::setEnabledForTaps(bool enabled) {
    if (_tapEnabled == enabled) return;
    _tapEnabled = enabled;
    _place();
}

void QuadRegionViewport::_setFocused(std::optional<QuadRegion> region) {
    _focused = region;
    _place();
}

QString QuadRegionViewport::chipText() const { return _chip->isHidden() ? QString() : _chip->text(); }

void QuadRegionViewport::_onPointerDown(QPointF at) {
    if (_tapEnabled || _focused) _downAt = at;
    else _downAt.reset();
}

void QuadRegionViewport::_onPointerUp(QPointF at) {
    const std::optional<QPointF> down = std::exchange(_downAt, std::nullopt);
    if (!down) return;
    const QPointF moved = at - *down;
    if (std::hypot(moved.x(), moved.y()) > 18) return;  // a drag
    if (_focused) {
        _setFocused(std::nullopt);
        return;
    }
    if (!_tapEnabled || width() <= 0 || height() <= 0) return;
    const bool right = at.x() >= width() / 2.0;
    const bool bottom = at.y() >= height() / 2.0;
    _setFocused(bottom ? (right ? QuadRegion::bottomRight : QuadRegion::bottomLeft)
                       : (right ? QuadRegion::topRight : QuadRegion::topLeft));
}

bool QuadRegionViewport::eventFilter(QObject *watched, QEvent *event) {
    if (watched == _chip && event->type() == QEvent::MouseButtonRelease && _focused) {
        _setFocused(std::nullopt);
        return true;
    }
    if (watched == _child) {
        if (event->type() == QEvent::MouseButtonPress) {
            _onPointerDown(mapFromGlobal(static_cast<QMouseEvent *>(event)->globalPosition()));
        } else if (event->type() == QEvent::MouseButtonRelease) {
            _onPointerUp(mapFromGlobal(static_cast<QMouseEvent *>(event)->globalPosition()));
        }
    }
    return false;
}

void QuadRegionViewport::resizeEvent(QResizeEvent *) { _place(); }

void QuadRegionViewport::_place() {
    // The focused quadrant, doubled about its own corner, fills the view.
    QRect area = rect();
    if (_focused) {
        const bool right = *_focused == QuadRegion::topRight || *_focused == QuadRegion::bottomRight;
        const bool bottom = *_focused == QuadRegion::bottomLeft || *_focused == QuadRegion::bottomRight;
        area = QRect(right ? -width() : 0, bottom ? -height() : 0, width() * 2, height() * 2);
    }
    _child->setGeometry(area);
    if (_focused) {
        _chip->setText(u"▦ "_s + ::tr(_backLabel));
        _chip->setAttribute(Qt::WA_TransparentForMouseEvents, false);
        _chip->show();
    } else if (_tapEnabled) {
        _chip->setText(u"⊕ "_s + ::tr(_hintLabel));
        _chip->setAttribute(Qt::WA_TransparentForMouseEvents, true);
        _chip->show();
    } else {
        _chip->hide();
    }
    _chip->adjustSize();
    _chip->move(10, 10);
    _chip->raise();
}

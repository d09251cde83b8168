/*
 * Magnifies a child widget by pinch, drags the magnified picture about, shows the scale in a
 * badge, and in a separate viewport doubles one quadrant of a mosaic on a tap. Touchpad gestures,
 * touch points and mouse drags are turned into a new scale and a clamped offset, which PinchZoom
 * stores, hands to the child through _place and reports to the notifier. The first finger of a
 * touch is also replayed as mouse events, so the mouse handlers here and the event filter of
 * QuadRegionViewport serve touch and mouse alike. A second finger emits tapCancelled, which makes
 * the viewport forget the press it was watching.
 */
#include "screens/player/zoom_views.h"

#include "core/app_clock.h"
#include "core/l10n.h"
#include "playback/device_video_player_page_state.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLineF>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleHints>
#include <QTouchEvent>

#include <algorithm>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

// Centres horizontally and sticks to the top unless the flags say otherwise. QRect::right() and
// bottom() are one less than the true edge, hence the + 1: in an area from 0 to 399, a 100 wide
// badge with margin 8 and AlignRight lands at 399 + 1 - 8 - 100 = 292.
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
    // A touch screen's fingers come here whole, as a pinch needs them; the
    // first finger goes on as a mouse (see _touch).
    setAttribute(Qt::WA_AcceptTouchEvents);
    // With a notifier no badge is made here and _badge stays null, which _place tests; the scale
    // can then be shown elsewhere by a PinchZoomBadge on the same notifier.
    if (!_notifier) {
        auto *badge = new ZoomBadge(this);
        badge->setAttribute(Qt::WA_TransparentForMouseEvents);
        badge->hide();
        _badge = badge;
    }
    _place();
}

// Keeps the magnified picture covering the view. At width 400 and scale 2 the picture is 800 wide,
// so x may run from -400 (right edges meet) to 0 (left edges meet). The early return also keeps
// std::clamp valid, since a scale below 1 would put its lower bound above 0.
QPointF PinchZoom::clamp(QPointF offset, double scale) const {
    if (width() <= 0 || height() <= 0 || scale <= 1) return {0, 0};
    return {std::clamp(offset.x(), width() * (1 - scale), 0.0), std::clamp(offset.y(), height() * (1 - scale), 0.0)};
}

// Solves offset + scale * p = focal for the picture point p under the fingers, then picks the
// offset that keeps p there at the new scale. From scale 1 and offset 0, factor 2 about (100, 50)
// gives offset (-100, -50). _maxScale must be at least 1, or the clamp has no valid range.
void PinchZoom::pinchStep(double factor, QPointF focal) {
    const double next = std::clamp(_scale * factor, 1.0, _maxScale);
    const QPointF content = (focal - _offset) / _scale;
    _apply(next, clamp(focal - content * next, next));
}

// A scale of 1.04 goes back to 1 and 1.05 stays. At exactly 1 nothing is done, so lifting a finger
// from an unzoomed picture neither places the child again nor sets the notifier.
void PinchZoom::pinchEnded() {
    if (_scale > 1 && _scale < 1.05) reset();
}

// Does not go through _apply, so the child is placed and the notifier set even when nothing
// changed.
void PinchZoom::reset() {
    _scale = 1;
    _offset = {0, 0};
    _place();
    if (_notifier) _notifier->set(1.0);
}

// The members are stored before _place, which reads them, and the notifier comes last, so that a
// listener asking for scale() or offset() gets the new values.
void PinchZoom::_apply(double scale, QPointF offset) {
    if (scale == _scale && offset == _offset) return;  // no redraw
    _scale = scale;
    _offset = offset;
    _place();
    if (_notifier) _notifier->set(scale);
}

// A ZoomTarget keeps the size of the view and draws the transform itself. It is no QObject, so
// dynamic_cast is needed to find it where qobject_cast would not do.
void PinchZoom::_place() {
    if (auto *target = dynamic_cast<ZoomTarget *>(_child)) {
        _child->setGeometry(rect());
        target->setViewTransform(_scale, _offset);
    } else {
        // The geometry alone does the zoom: a 400 x 225 view at scale 2 and offset (-100, -50)
        // gives the child 800 x 450 at (-100, -50), and the view cuts off what lies outside it.
        _child->setGeometry(QRectF(_offset, QSizeF(size()) * _scale).toRect());
    }
    if (_badge) {
        auto *badge = static_cast<ZoomBadge *>(_badge);
        // The order matters: the values decide the size hint, the hint decides the size, and
        // alignedIn needs the size to find the corner.
        badge->setValues(_scale, _maxScale, width() >= 480);
        badge->resize(badge->sizeHint());
        badge->move(alignedIn(rect(), badge->size(), _badgeAlignment, 8));
        badge->setVisible(_scale > 1);
        badge->raise();
    }
}

bool PinchZoom::event(QEvent *event) {
    switch (event->type()) {
    case QEvent::NativeGesture: {
        auto *gesture = static_cast<QNativeGestureEvent *>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            // The gesture's value is the change since its last event, so 0.1 means a factor of
            // 1.1.
            pinchStep(1 + gesture->value(), gesture->position());
            event->accept();
            return true;
        }
        if (gesture->gestureType() == Qt::EndNativeGesture) {
            pinchEnded();
            event->accept();
            return true;
        }
        break;
    }
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel: {
        auto *touch = static_cast<QTouchEvent *>(event);
        // A touchpad's fingers are not on the picture; its pinch comes as the
        // native gesture.
        if (touch->device()->type() != QInputDevice::DeviceType::TouchScreen) break;
        _touch(touch);
        event->accept();
        return true;
    }
    default:
        break;
    }
    return QWidget::event(event);
}

// The permitted offsets depend on the size. At scale 2 an offset of -400 is the limit for width
// 400, but after shrinking to 300 it would leave a gap at the right, so it is pulled to -300.
void PinchZoom::resizeEvent(QResizeEvent *) {
    _offset = clamp(_offset, _scale);
    _place();
}

// Taking the touch keeps Qt from making mouse events of it. The first finger
// is therefore passed on as the mouse it would have been (a press, moves, a
// release, and a double click for a quick second tap), so the drag and the
// double tap below and the taps of the parts underneath work alike for both.
// The pinch follows every finger: one step for the moves of an event, then a
// new start for each finger that left or came.
void PinchZoom::_touch(QTouchEvent *event) {
    if (event->type() == QEvent::TouchCancel) {
        _touchCancelled();
        return;
    }
    // The mouse events sent below run handlers at once, and one of them may delete this view. Each
    // send is therefore followed by a test of self before a member is touched.
    const QPointer<PinchZoom> self(this);
    const QPointingDevice *device = event->pointingDevice();
    bool moved = false;
    std::optional<QPointF> mouseMove;
    // Gathers the moves of the whole event first, so that two fingers moving together make one
    // pinch step and not two half ones.
    for (const QEventPoint &point : event->points()) {
        Pointer *pointer = _pointer(point.id());
        if (point.state() != QEventPoint::State::Updated || !pointer || pointer->at == point.position()) continue;
        pointer->at = point.position();
        moved = true;
        if (point.id() == _mouseFinger) mouseMove = point.globalPosition();
    }
    // The pinch goes before the mouse move: with two fingers down, the move then only carries
    // _dragFrom along.
    if (moved) _update();
    if (mouseMove) {
        _mouse(QEvent::MouseMove, *mouseMove, device);
        if (!self) return;
    }
    // Releases are handled before presses, so a finger that lands in the same event as the last
    // one lifts finds _pointers empty and counts as a first finger.
    for (const QEventPoint &point : event->points()) {
        if (point.state() != QEventPoint::State::Released || !_pointer(point.id())) continue;
        _pointerGone(point.id());
        if (point.id() != _mouseFinger) continue;
        _mouseFinger.reset();
        // _press holds the time and place of the press, so the double tap interval runs from press
        // to press. A second finger, or being the second press of a double tap, has cleared
        // _pressIsTap by now.
        if (_pressIsTap) _lastTap = _press;
        else _lastTap.reset();
        _mouse(QEvent::MouseButtonRelease, point.globalPosition(), device);
        if (!self) return;
    }
    for (const QEventPoint &point : event->points()) {
        if (point.state() != QEventPoint::State::Pressed) continue;
        // Only a finger landing on an otherwise untouched view becomes the mouse. If it lifts
        // while another stays down, the remaining one sends no mouse events.
        const bool first = _pointers.empty();
        _pointerDown(point.id(), point.position());
        if (!first) continue;
        _mouseFinger = point.id();
        _mousePress(point.position(), point.globalPosition(), device);
        if (!self) return;
    }
}

// The result points into the vector, so it is valid only until a finger is added or removed.
PinchZoom::Pointer *PinchZoom::_pointer(int id) {
    const auto it = std::find_if(_pointers.begin(), _pointers.end(), [id](const Pointer &p) { return p.id == id; });
    return it == _pointers.end() ? nullptr : &*it;
}

// A known id only gets its new position, so a finger is never listed twice and keeps its place in
// the order.
void PinchZoom::_pointerDown(int id, QPointF at) {
    if (Pointer *pointer = _pointer(id)) pointer->at = at;
    else _pointers.push_back({id, at});
    _begin();
    if (_pointers.size() < 2) return;
    _pressIsTap = false;
    emit tapCancelled();
}

// _begin takes the present scale and offset as the new start, so when one of three fingers lifts,
// the other two carry on without a jump. The snap back waits until fewer than two are left.
void PinchZoom::_pointerGone(int id) {
    std::erase_if(_pointers, [id](const Pointer &p) { return p.id == id; });
    _begin();
    if (_pointers.size() < 2) pinchEnded();
}

// The first two fingers by the order they went down pinch; the pinch starts
// anew whenever a finger comes or goes.
void PinchZoom::_begin() {
    if (_pointers.size() < 2) {
        _pinchFirst.reset();
        _pinchSecond.reset();
        return;
    }
    const Pointer &first = _pointers[0];
    const Pointer &second = _pointers[1];
    _pinchFirst = first.id;
    _pinchSecond = second.id;
    // Two fingers reported at the same point give 0, and _update then does nothing until the next
    // _begin, as it would divide by this distance.
    _startDistance = QLineF(first.at, second.at).length();
    _startScale = _scale;
    _startFocal = (first.at + second.at) / 2;
    _startOffset = _offset;
}

// The point of the picture that lay under the middle of the two fingers at
// the start stays under their middle: the zoom goes about the fingers, and
// moving both moves the picture.
void PinchZoom::_update() {
    if (!_pinchFirst || !_pinchSecond || _startDistance <= 0) return;
    const Pointer *first = _pointer(*_pinchFirst);
    const Pointer *second = _pointer(*_pinchSecond);
    if (!first || !second) return;
    // Measured from the start of the pinch, not from the last step, so going past a limit loses
    // nothing: from scale 1 and distance 100, a spread to 600 is held at 5, and closing to 300
    // gives 3.
    const double next =
        std::clamp(_startScale * QLineF(first->at, second->at).length() / _startDistance, 1.0, _maxScale);
    const QPointF focal = (first->at + second->at) / 2;
    const QPointF content = (_startFocal - _startOffset) / _startScale;
    _apply(next, clamp(focal - content * next, next));
}

// The widget under the finger is looked up once and kept for the moves and the release, wherever
// the finger goes. The QPointer turns null if that widget is deleted, and _mouse then falls back
// to this view.
void PinchZoom::_mousePress(QPointF at, QPointF global, const QPointingDevice *device) {
    QWidget *under = childAt(at.toPoint());
    _mouseTarget = under ? under : this;
    const qint64 now = AppClock::monotonicMs();
    const QStyleHints *hints = QGuiApplication::styleHints();
    const int reach = hints->touchDoubleTapDistance();
    const bool second = _lastTap && now - _lastTap->ms < hints->mouseDoubleClickInterval() &&
                        std::abs(global.x() - _lastTap->global.x()) <= reach &&
                        std::abs(global.y() - _lastTap->global.y()) <= reach;
    _lastTap.reset();
    // The second press of a double tap starts no third.
    _pressIsTap = !second;
    _press = Press{now, global};
    _mouse(second ? QEvent::MouseButtonDblClick : QEvent::MouseButtonPress, global, device);
}

void PinchZoom::_mouse(QEvent::Type type, QPointF global, const QPointingDevice *device) {
    QWidget *target = _mouseTarget ? _mouseTarget.data() : this;
    // A move names no button of its own but has the left one held; a release names the left button
    // and holds none, as in Qt's own mouse events.
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent mouse(type, target->mapFromGlobal(global), target->window()->mapFromGlobal(global), global, button,
                      buttons, QGuiApplication::keyboardModifiers(), device);
    // Delivered at once. An event that the target ignores climbs to its parents, which is how a
    // press aimed at a child reaches the handlers of this class.
    QCoreApplication::sendEvent(target, &mouse);
}

// The system took the touch away (a gesture of its own): every finger is
// gone, and the press under way ends without a release, so nothing takes it
// for a tap.
void PinchZoom::_touchCancelled() {
    const bool pressed = _mouseFinger.has_value();
    _mouseFinger.reset();
    _lastTap.reset();
    _dragFrom.reset();
    _pointers.clear();
    _begin();
    pinchEnded();
    if (pressed) emit tapCancelled();
}

// At scale 1 presses, drags and double taps reach the parts underneath. The
// drag is followed from the press on, so that the finger left on the picture
// after a pinch from scale 1 moves it.
void PinchZoom::mousePressEvent(QMouseEvent *event) {
    _dragFrom = event->position();
    if (_scale <= 1) {
        event->ignore();
        return;
    }
    event->accept();
}

void PinchZoom::mouseMoveEvent(QMouseEvent *event) {
    if (!_dragFrom) {
        event->ignore();
        return;
    }
    const QPointF moved = event->position() - *_dragFrom;
    // Moved on even when the scale is 1. Otherwise the first drag step after a pinch would jump by
    // the whole way the finger went during it.
    _dragFrom = event->position();
    if (_scale <= 1) {
        event->ignore();
        return;
    }
    // While two fingers are down the pinch alone moves the picture.
    if (_pointers.size() < 2) _apply(_scale, clamp(_offset + moved, _scale));
    event->accept();
}

void PinchZoom::mouseReleaseEvent(QMouseEvent *event) {
    const bool pressed = _dragFrom.has_value();
    _dragFrom.reset();
    if (!pressed || _scale <= 1) {
        event->ignore();
        return;
    }
    event->accept();
}

// A double click arrives in place of a press, so _dragFrom stays unset, and the moves and the
// release after it are ignored here and passed on.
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

// Scale 1 is empty and the maximum full: 3 of 5 gives (3 - 1) / (5 - 1) = 0.5. A maximum of 1 or
// less would divide by zero or turn the sign, so it counts as full.
double ZoomBadge::fill() const {
    if (_maxScale <= 1) return 1;
    return std::clamp((_scale - 1) / (_maxScale - 1), 0.0, 1.0);
}

// Adds up what paintEvent lays out from left to right: padding, icon, gap, number, gap, 36 for the
// bar, padding. The two must change together. The number's room is measured on a fixed text, so
// the pill keeps its width while the scale changes.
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

// The notifier is used without a null test and is not owned. The first _update picks up a zoom
// that is already in force.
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
    // A pinch on the zoom inside is no tap, whatever its first finger did.
    if (auto *zoom = qobject_cast<PinchZoom *>(_child))
        connect(zoom, &PinchZoom::tapCancelled, this, [this] { _onPointerCancel(); });
    _chip->installEventFilter(this);
    _chip->setStyleSheet(
        u"QLabel { background: rgba(0,0,0,150); color: white; border-radius: 6px; padding: 4px 8px;"
        " font-size: 13px; font-weight: 600; }"_s);
    _place();
}

// Switching taps off leaves a focused quadrant as it is; a tap still leads back, because
// _onPointerDown also accepts a press while one is focused.
void QuadRegionViewport::setEnabledForTaps(bool enabled) {
    if (_tapEnabled == enabled) return;
    _tapEnabled = enabled;
    _place();
}

void QuadRegionViewport::_setFocused(std::optional<QuadRegion> region) {
    _focused = region;
    _place();
}

// isHidden() tells whether the chip itself was hidden, so the text is right even before the window
// is shown.
QString QuadRegionViewport::chipText() const { return _chip->isHidden() ? QString() : _chip->text(); }

void QuadRegionViewport::_onPointerDown(QPointF at) {
    if (_tapEnabled || _focused) _downAt = at;
    else _downAt.reset();
}

void QuadRegionViewport::_onPointerUp(QPointF at) {
    // Taking the press out makes it serve one release only; a release without a recorded press
    // does nothing.
    const std::optional<QPointF> down = std::exchange(_downAt, std::nullopt);
    if (!down) return;
    const QPointF moved = at - *down;
    // A move of (10, 14) is about 17.2 long and still a tap; (12, 14) is about 18.4 and a drag.
    if (std::hypot(moved.x(), moved.y()) > 18) return;  // a drag
    if (_focused) {
        _setFocused(std::nullopt);
        return;
    }
    if (!_tapEnabled || width() <= 0 || height() <= 0) return;
    // The middle line belongs to the right and the bottom: at width 400, x = 200 is right.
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
            // Goes through global coordinates because a focused child is twice as large as this
            // view and shifted, so its own positions would not fit the 18 pixel limit or the
            // halves.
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
        // In a 400 x 225 view bottomRight puts an 800 x 450 child at (-400, -225), so its lower
        // right quarter lies exactly over the view.
        area = QRect(right ? -width() : 0, bottom ? -height() : 0, width() * 2, height() * 2);
    }
    _child->setGeometry(area);
    if (_focused) {
        _chip->setText(u"▦ "_s + ::tr(_backLabel));
        // With a quadrant focused the chip is a button that leads back. As a hint it lets the
        // mouse through, so a tap on it still picks the quadrant beneath.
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

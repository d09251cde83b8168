/*
 * Wraps one child widget in a padded box and keeps a round mark at the child's upper right corner.
 * The constructor and setDot both end in rebuildDot, which creates the mark's widget if there is
 * none and has place fit it to the child's current geometry. Moves and resizes of the child, seen
 * through an event filter, and resizes of the badge itself run place again.
 */
#include "screens/widgets/dot_badge.h"

#include "screens/widgets/blink.h"

#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

// The dot itself: a filled circle with a white rim, at a fractional place
// inside its whole-pixel widget.
class DotCircle : public QWidget {
public:
    explicit DotCircle(QWidget *parent = nullptr) : QWidget(parent) {
        setAttribute(Qt::WA_TranslucentBackground);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    void set(QColor colour, QRectF circle) {
        _colour = colour;
        _circle = circle;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(_circle);
        const qreal rim = 1.5;
        p.setBrush(_colour);
        // Drawn over the white disc, inset by the rim: a 10 pixel dot shows 7 pixels of colour.
        p.drawEllipse(_circle.adjusted(rim, rim, -rim, -rim));
    }

private:
    QColor _colour;
    QRectF _circle;
};

DotBadge::DotBadge(QWidget *child, bool show, bool blink, int size, QColor color, QWidget *parent)
    : QWidget(parent), _child(child), _show(show), _blink(blink), _size(size), _color(color) {
    setAttribute(Qt::WA_TranslucentBackground);
    auto *layout = new QVBoxLayout(this);
    // Room for the dot where it leaves the child, mirrored on the other sides.
    const int side = int(std::ceil(kRight));
    const int top = int(std::ceil(kAbove));
    // Rounded up to whole pixels: 4.5 gives 5 left and right, 3 gives 3 above and below.
    layout->setContentsMargins(side, top, side, top);
    layout->setSpacing(0);
    if (_child) {
        layout->addWidget(_child);
        setSizePolicy(_child->sizePolicy());
        _child->installEventFilter(this);
    }
    rebuildDot();
}

void DotBadge::setDot(bool show, bool blink, QColor color) {
    const bool rewrap = blink != _blink;
    _show = show;
    _blink = blink;
    _color = color;
    // A blinking dot sits inside a Blink and a steady one stands alone, so only a change of blink
    // needs new widgets.
    if (rewrap) {
        delete _dot;
        _dot = nullptr;
        _circle = nullptr;
    }
    rebuildDot();
}

// For a 24 wide child at (5, 3) and size 10, the right edge is 5 + 24 + 4.5 = 33.5, so the circle
// starts at (23.5, 0).
QRectF DotBadge::dotRect() const {
    const QRect c = _child ? _child->geometry() : contentsRect();
    const qreal right = c.x() + c.width() + kRight;
    const qreal top = c.y() - kAbove;
    return QRectF(right - _size, top, _size, _size);
}

void DotBadge::rebuildDot() {
    if (!_dot) {
        _circle = new DotCircle;
        if (_blink) _dot = new Blink(_circle, 0.15, 600, this);
        else (_dot = _circle)->setParent(this);
        _dot->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    place();
    _dot->setVisible(_show);
    _dot->raise();
}

void DotBadge::place() {
    if (!_dot) return;
    const QRectF circle = dotRect();
    // Widgets need whole pixels: a circle from 23.5 to 33.5 gets a box from 23 to 34 and is drawn
    // 0.5 inside it.
    const QRect box = circle.toAlignedRect();
    _dot->setGeometry(box);
    _circle->set(_color, circle.translated(-box.topLeft()));
}

bool DotBadge::eventFilter(QObject *watched, QEvent *event) {
    if (watched == _child && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) place();
    return QWidget::eventFilter(watched, event);
}

void DotBadge::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    place();
}

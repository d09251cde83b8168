/*
 * Draws a floating navigation bar whose highlight slides between items, and reports taps to its
 * owner. One fractional position, `_pill`, drives the look: the animation changes it, selection()
 * turns it into a strength per item, and the highlight, the labels and the icon widgets are drawn
 * from that. A tap by mouse or keyboard just calls the callback; the current item changes when the
 * owner answers through setItems. The keyboard's item is tracked apart from the current one, so
 * arrows can move without switching.
 */
#include "screens/home/home_bottom_nav.h"

#include "screens/widgets/app_theme.h"
#include "screens/widgets/dot_badge.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int kIconSide = 24;
constexpr int kLabelPixels = 12;
constexpr qreal kBarRadius = 22;
// Applied on all four sides, so the widget is 20 pixels taller than the bar; barRect takes the
// same margin off again.
constexpr int kOuterMargin = 10;

QColor mix(const QColor &a, const QColor &b, qreal t) {
    // Keeps the weight between the two colours: 0 gives `a`, 1 gives `b`. Alpha is not mixed, so
    // the result is opaque.
    t = std::clamp(t, 0.0, 1.0);
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                            a.blueF() + (b.blueF() - a.blueF()) * t);
}

QColor idleColour() { return QColor(0x6B, 0x72, 0x80); }

// One drawn icon of the bar; it asks the bar how selected its item is.
class NavIcon : public QWidget {
public:
    // The bar is kept as a plain pointer; the icon sits in a badge that is the bar's child, so it
    // is destroyed no later than the bar's child widgets.
    NavIcon(const HomeBottomNav *nav, int index) : _nav(nav), _index(index) {
        setFixedSize(kIconSide, kIconSide);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal t = _nav->selection(_index);
        const QColor colour = mix(idleColour(), HomeBottomNav::selectedColour(), t);
        // The shape switches from outline to filled halfway, while the colour blends gradually.
        // With the highlight at 0.3, item 0 has t = 0.7 and is filled, item 1 has 0.3 and is an
        // outline.
        const bool filled = t >= 0.5;
        QPen pen(colour, 1.8);
        pen.setJoinStyle(Qt::RoundJoin);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        p.setBrush(filled ? QBrush(colour) : QBrush(Qt::NoBrush));
        const QColor inner = filled ? QColor(Qt::white) : colour;
        switch (_index) {
        case 0: {  // a video player: a screen with a play mark
            p.drawRoundedRect(QRectF(2.5, 4.5, 19, 15), 3.5, 3.5);
            QPainterPath play;
            play.moveTo(10, 8.5);
            play.lineTo(15.5, 12);
            play.lineTo(10, 15.5);
            play.closeSubpath();
            p.setPen(Qt::NoPen);
            p.setBrush(inner);
            p.drawPath(play);
            break;
        }
        case 1: {  // devices: a tablet with a phone in front of it
            p.drawRoundedRect(QRectF(2.5, 3.5, 14, 17), 2.5, 2.5);
            // The front shape is filled in both states, so it covers the part of the tablet's
            // outline that lies behind it.
            p.setBrush(filled ? QBrush(colour) : QBrush(Qt::white));
            QPen front(filled ? QColor(Qt::white) : colour, 1.8);
            p.setPen(front);
            p.drawRoundedRect(QRectF(13, 9, 9, 12.5), 2, 2);
            if (filled) {
                p.setPen(Qt::NoPen);
                p.setBrush(colour);
                p.drawRoundedRect(QRectF(14.2, 10.2, 6.6, 10.1), 1.4, 1.4);
            }
            break;
        }
        case 2: {  // a shopping bag with its handle
            QPainterPath bag;
            bag.moveTo(4.5, 8);
            bag.lineTo(19.5, 8);
            bag.lineTo(20.5, 20.5);
            bag.lineTo(3.5, 20.5);
            bag.closeSubpath();
            p.drawPath(bag);
            p.setBrush(Qt::NoBrush);
            p.setPen(pen);
            // Angles are in sixteenths of a degree, counter-clockwise from three o'clock: from 0
            // over 180 degrees is the upper half, the handle.
            p.drawArc(QRectF(8, 3, 8, 9), 0, 180 * 16);
            if (filled) {
                p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap));
                p.drawArc(QRectF(8.5, 7, 7, 6), 180 * 16, 180 * 16);
            }
            break;
        }
        default: {  // a smiling face
            p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
            p.setPen(Qt::NoPen);
            p.setBrush(inner);
            p.drawEllipse(QPointF(9, 10), 1.5, 1.5);
            p.drawEllipse(QPointF(15, 10), 1.5, 1.5);
            p.setBrush(Qt::NoBrush);
            p.setPen(QPen(inner, 1.8, Qt::SolidLine, Qt::RoundCap));
            // From 200 to 340 degrees, passing the lowest point at 270, which curves the mouth
            // upwards at its ends.
            p.drawArc(QRectF(7.5, 9, 9, 7.5), 200 * 16, 140 * 16);
            break;
        }
        }
    }

private:
    const HomeBottomNav *_nav;
    int _index;
};

}  // namespace

HomeBottomNav::HomeBottomNav(QList<HomeNavItem> items, int currentIndex, std::function<void(int)> onTap,
                             QColor background, QWidget *parent)
    : QWidget(parent), _onTap(std::move(onTap)), _background(std::move(background)) {
    setObjectName(u"HomeBottomNav"_s);
    setFixedHeight(kBarHeight + 2 * kOuterMargin);
    setFocusPolicy(Qt::StrongFocus);
    // The hand shows over the items only, not over the margin around the bar.
    setMouseTracking(true);
    _slide = new QVariantAnimation(this);
    _slide->setDuration(kAnimationMs);
    _slide->setEasingCurve(QEasingCurve::OutCubic);
    connect(_slide, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        _pill = v.toReal();
        update();
        // The icons are separate widgets that read selection() when they paint, so repainting the
        // bar is not relied on: badges and icons are asked to repaint as well.
        for (DotBadge *b : std::as_const(_badges)) b->update();
        for (DotBadge *b : std::as_const(_badges))
            if (b->child()) b->child()->update();
    });
    _items = std::move(items);
    // An out-of-range index goes to the nearest item; with no items the upper bound is held at 0,
    // so the result is 0.
    _current = std::clamp(currentIndex, 0, std::max<int>(0, int(_items.size()) - 1));
    // Starts level with the current item, so the first display has no slide.
    _pill = _current;
    _focusItem = _current;
    rebuildBadges();
    describe();
}

QColor HomeBottomNav::selectedColour() { return QColor(0x2F, 0x6B, 0xFF); }
QColor HomeBottomNav::pillColour() { return QColor(0xE8, 0xF0, 0xFF); }

void HomeBottomNav::setItems(QList<HomeNavItem> items, int currentIndex) {
    const bool sameCount = items.size() == _items.size();
    _items = std::move(items);
    const int next = std::clamp(currentIndex, 0, std::max<int>(0, int(_items.size()) - 1));
    // Another count changes every item's width and the number of badges, so these are rebuilt and
    // the highlight jumps. With the same count the badges are kept and updated, which lets the
    // highlight slide.
    if (!sameCount) {
        rebuildBadges();
        _slide->stop();
        _pill = next;
    } else {
        for (int i = 0; i < _items.size(); ++i)
            _badges[i]->setDot(_items[i].dot, _items[i].blink, QColor(_items[i].dotColor));
    }
    if (next != _current && sameCount) {
        _slide->stop();
        // Starts from where the highlight is, not from the old item. If a slide from 0 to 2 has
        // reached 1.2 when item 0 is asked for, it turns back from 1.2 without a jump.
        _slide->setStartValue(_pill);
        _slide->setEndValue(qreal(next));
        _slide->start();
    }
    // Must run before `_current` is overwritten, as it compares the old value. A refresh with the
    // same current item leaves the keyboard's place alone unless that item no longer exists.
    if (_current != next || _focusItem >= _items.size()) _focusItem = next;
    _current = next;
    describe();
    update();
}

void HomeBottomNav::describe() {
    // Each item is named by its badge (the widget over its icon); the bar
    // names the item the keyboard is on.
    for (int i = 0; i < _badges.size() && i < _items.size(); ++i) {
        _badges[i]->setAccessibleName(_items[i].label);
        _badges[i]->setAccessibleDescription(i == _current ? _items[i].label : QString());
    }
    // value() returns a default item for an index outside the list, so an empty bar is handled
    // without a separate test.
    setAccessibleName(_items.value(_focusItem).label);
    setAccessibleDescription(_items.value(_current).label);
}

// Falls linearly from 1 to 0 over a distance of one item: at 1.25, item 1 gets 0.75, item 2 gets
// 0.25 and the others 0.
qreal HomeBottomNav::selection(int index) const { return std::max(0.0, 1.0 - std::abs(_pill - index)); }

QSize HomeBottomNav::sizeHint() const { return {kMaxBarWidth, kBarHeight + 2 * kOuterMargin}; }

QRectF HomeBottomNav::barRect() const {
    const qreal width = std::min<qreal>(kMaxBarWidth, this->width() - 2 * kOuterMargin);
    return QRectF((this->width() - width) / 2, kOuterMargin, width, kBarHeight);
}

QRect HomeBottomNav::itemRect(int index) const {
    if (_items.isEmpty() || index < 0 || index >= _items.size()) return {};
    // The 6 pixels at each end are the same inset paintEvent uses; change both together, or clicks
    // and icons drift from the highlight. A bar 320 wide with four items gives (320 - 12) / 4 = 77
    // per item.
    const QRectF bar = barRect().adjusted(6, 0, -6, 0);
    const qreal w = bar.width() / _items.size();
    return QRectF(bar.left() + w * index, bar.top(), w, bar.height()).toRect();
}

void HomeBottomNav::rebuildBadges() {
    // Deletes the badges at once, and their icons with them; the list is cleared straight after,
    // so nothing can reach the dead pointers.
    qDeleteAll(_badges);
    _badges.clear();
    for (int i = 0; i < _items.size(); ++i) {
        const HomeNavItem &item = _items[i];
        auto *badge = new DotBadge(new NavIcon(this, i), item.dot, item.blink, 10, QColor(item.dotColor), this);
        badge->setObjectName(u"navBadge%1"_s.arg(i));
        // Presses pass through badge and icon to the bar, which does its own hit test.
        badge->setAttribute(Qt::WA_TransparentForMouseEvents);
        // The badge keeps room for its dot around the icon; it sizes itself.
        badge->adjustSize();
        // A child added to a parent that is already visible stays hidden until shown, as happens
        // when setItems rebuilds.
        badge->show();
        _badges.append(badge);
    }
    placeBadges();
}

void HomeBottomNav::placeBadges() {
    for (int i = 0; i < _badges.size(); ++i) {
        // The icon's centre lies 9 + 24 / 2 = 21 pixels below the item's top; the label position
        // in paintEvent counts on the same 9.
        const QRect r = itemRect(i);
        // The icon sits in the middle of its badge.
        const QPoint iconCentre(r.center().x(), r.top() + 9 + kIconSide / 2);
        _badges[i]->move(iconCentre - QPoint(_badges[i]->width() / 2, _badges[i]->height() / 2));
    }
}

void HomeBottomNav::resizeEvent(QResizeEvent *event) {
    // Item positions depend on the widget's width, so the badges must be moved again.
    placeBadges();
    QWidget::resizeEvent(event);
}

void HomeBottomNav::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), _background);
    const QRectF bar = barRect();
    // A soft shadow under the floating bar.
    for (int i = 3; i >= 1; --i) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 10));
        // Shifted down by 2: the widest layer reaches 5 pixels below the bar and 1 above. The
        // faint layers add up where they overlap, so the shadow is darkest near the bar.
        p.drawRoundedRect(bar.adjusted(-i, -i + 2, i, i + 2), kBarRadius + i, kBarRadius + i);
    }
    p.setBrush(AppTheme::surface());
    p.drawRoundedRect(bar, kBarRadius, kBarRadius);
    // The empty bar is still drawn; leaving here avoids dividing by zero below.
    if (_items.isEmpty()) return;

    const qreal w = (bar.width() - 12) / _items.size();
    // `_pill` may be fractional, which places the highlight between items. With w = 77 and `_pill`
    // = 1.5 it starts 6 + 115.5 + 4 = 125.5 pixels from the bar's left and is 69 wide.
    const QRectF pill(bar.left() + 6 + w * _pill + 4, bar.top() + 5, w - 8, bar.height() - 10);
    p.setBrush(pillColour());
    p.drawRoundedRect(pill, 16, 16);
    if (hasFocus() && _focusItem >= 0 && _focusItem < _items.size()) {
        // The keyboard's item: a ring around where its pill would be.
        const QRectF ring(bar.left() + 6 + w * _focusItem + 4, bar.top() + 5, w - 8, bar.height() - 10);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(selectedColour(), 1.5));
        p.drawRoundedRect(ring.adjusted(1, 1, -1, -1), 15, 15);
        p.setPen(Qt::NoPen);
    }

    for (int i = 0; i < _items.size(); ++i) {
        const QRect r = itemRect(i);
        const qreal t = selection(i);
        // The weight changes at the same halfway point as the icon's fill, so both switch
        // together.
        QFont font = AppTheme::font(kLabelPixels, t >= 0.5 ? QFont::DemiBold : QFont::Normal);
        p.setFont(font);
        p.setPen(mix(idleColour(), selectedColour(), t));
        // Starts 9 + 24 + 3 = 36 pixels below the item's top, just under the icon.
        const QRect label(r.left() + 2, r.top() + 9 + kIconSide + 3, r.width() - 4, kLabelPixels + 6);
        p.drawText(label, Qt::AlignHCenter | Qt::AlignTop,
                   QFontMetrics(font).elidedText(_items[i].label, Qt::ElideRight, label.width()));
    }
}

int HomeBottomNav::itemAt(const QPoint &pos) const {
    for (int i = 0; i < _items.size(); ++i)
        if (itemRect(i).contains(pos)) return i;
    return -1;
}

void HomeBottomNav::tap(int index) {
    if (index < 0 || index >= _items.size()) return;
    _focusItem = index;
    // Called last, because the owner may answer at once with setItems and replace the list.
    // `_current` is left alone here, so the highlight stays put if the owner does not switch.
    if (_onTap) _onTap(index);
}

void HomeBottomNav::mousePressEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    // Holds -1 when the press misses the items, which the release then treats as no tap.
    _pressed = itemAt(event->position().toPoint());
    event->accept();
}

void HomeBottomNav::mouseMoveEvent(QMouseEvent *event) {
    if (itemAt(event->position().toPoint()) >= 0) setCursor(Qt::PointingHandCursor);
    else unsetCursor();
    QWidget::mouseMoveEvent(event);
}

void HomeBottomNav::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    // A tap is a press and a release on the same item: sliding off an item
    // (or onto one) before letting go taps nothing.
    const int pressed = std::exchange(_pressed, -1);
    const int released = itemAt(event->position().toPoint());
    // The first test matters when both ends miss the items: -1 equals -1, yet nothing was tapped.
    if (pressed >= 0 && pressed == released) tap(released);
}

void HomeBottomNav::keyPressEvent(QKeyEvent *event) {
    // Without items the clamp below would have an upper bound of -1 under a lower bound of 0,
    // which std::clamp does not allow.
    if (_items.isEmpty()) return QWidget::keyPressEvent(event);
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Right: {
        const int step = event->key() == Qt::Key_Right ? 1 : -1;
        const int next = std::clamp(_focusItem + (layoutDirection() == Qt::RightToLeft ? -step : step), 0,
                                    int(_items.size()) - 1);
        // The clamp stops at the first and last item instead of wrapping round. Moving changes the
        // ring and the spoken name; switching takes Return, Enter or Space.
        if (next != _focusItem) {
            _focusItem = next;
            describe();
            update();
        }
        return;
    }
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        tap(_focusItem);
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void HomeBottomNav::focusInEvent(QFocusEvent *event) {
    // The keyboard starts on the item shown.
    if (event->reason() != Qt::MouseFocusReason && event->reason() != Qt::ActiveWindowFocusReason) {
        // Skipped for focus gained by mouse, where a tap sets the item itself, and for a window
        // becoming active again, which keeps the keyboard's earlier place.
        _focusItem = _current;
        describe();
    }
    update();
    QWidget::focusInEvent(event);
}

void HomeBottomNav::focusOutEvent(QFocusEvent *event) {
    // The ring is painted just while the bar has focus, so losing it needs a repaint.
    update();
    QWidget::focusOutEvent(event);
}

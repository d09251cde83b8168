/*
 * Strokes an eye, open or closed, from fixed curves and wraps it in a widget and a button. The
 * widget holds the state and builds a fresh painter value from it to paint or to compare. The
 * setters for openness, colour and opacity take that value before the change and ask for a repaint
 * only if the new one differs. The button has one such icon as its child, recolours it on hover
 * and keeps it centred.
 */
#include "screens/widgets/password_eye_icon.h"

#include "screens/widgets/app_theme.h"

#include <QEvent>
#include <QPainter>
#include <QPen>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

// Offsets of the control points of a quarter circle of radius 5 drawn as one
// cubic curve (5 × 0.55228).
constexpr qreal kPupilRadius = 5;
constexpr qreal kPupilControl = 2.7614;

QPainterPath line(QPointF from, QPointF to) {
    QPainterPath path(from);
    path.lineTo(to);
    return path;
}

}  // namespace

QList<QPainterPath> PasswordEyePainter::openPaths() {
    // The almond: each quarter runs flat through the top or bottom point and
    // ends pointed in the corner, where its second control point sits.
    QPainterPath eye(QPointF(24, 36));
    // The first control point lies 0.55228 of the way to the corner: 24 + 20 × 0.55228 = 35.0457.
    eye.cubicTo(QPointF(35.0457, 36), QPointF(44, 24), QPointF(44, 24));
    eye.cubicTo(QPointF(44, 24), QPointF(35.0457, 12), QPointF(24, 12));
    eye.cubicTo(QPointF(12.9543, 12), QPointF(4, 24), QPointF(4, 24));
    eye.cubicTo(QPointF(4, 24), QPointF(12.9543, 36), QPointF(24, 36));
    eye.closeSubpath();

    const qreal c = 24, r = kPupilRadius, k = kPupilControl;
    QPainterPath pupil(QPointF(c, c + r));
    // Runs from the bottom (24, 29) by way of the right, the top and the left. Each control point
    // lies on the tangent of its own end, so the quarters join without a kink.
    pupil.cubicTo(QPointF(c + k, c + r), QPointF(c + r, c + k), QPointF(c + r, c));
    pupil.cubicTo(QPointF(c + r, c - k), QPointF(c + k, c - r), QPointF(c, c - r));
    pupil.cubicTo(QPointF(c - k, c - r), QPointF(c - r, c - k), QPointF(c - r, c));
    pupil.cubicTo(QPointF(c - r, c + k), QPointF(c - k, c + r), QPointF(c, c + r));
    pupil.closeSubpath();
    return {eye, pupil};
}

QList<QPainterPath> PasswordEyePainter::closedPaths() {
    QPainterPath lid(QPointF(6, 16));
    // The right half mirrors the left about x = 24: 8.8228 and 39.1772 add up to 48. A change on
    // one side needs its twin on the other.
    lid.cubicTo(QPointF(6.6347, 17.2193), QPointF(7.5965, 18.3504), QPointF(8.8228, 19.3554));
    lid.cubicTo(QPointF(12.261, 22.1733), QPointF(17.779, 24), QPointF(24, 24));
    lid.cubicTo(QPointF(30.221, 24), QPointF(35.739, 22.1733), QPointF(39.1772, 19.3554));
    lid.cubicTo(QPointF(40.4035, 18.3504), QPointF(41.3653, 17.2193), QPointF(42, 16));
    return {
        lid,
        // 15 degrees out from the vertical, 8 long...
        line(QPointF(28.9775, 24), QPointF(31.048, 31.7274)),
        line(QPointF(18.9983, 24.0001), QPointF(16.9278, 31.7276)),
        // ... and 45 degrees out at the corners.
        line(QPointF(37.3535, 21.3536), QPointF(43.0103, 27.0104)),
        line(QPointF(10.6569, 21.3534), QPointF(5.00004, 27.0103)),
    };
}

void PasswordEyePainter::paint(QPainter &painter, const QSizeF &size) const {
    const qreal s = std::min(size.width(), size.height()) / kDesignSide;
    // Leaves before save(), so that save() and restore() stay paired.
    if (s <= 0) return;
    painter.save();
    // The shift is in canvas pixels and so has to come before the scaling. A 32 × 20 canvas has a
    // scale of 20 / 48 and is shifted by 6 across and 0 down.
    painter.translate((size.width() - kDesignSide * s) / 2, (size.height() - kDesignSide * s) / 2);
    painter.scale(s, s);
    painter.setRenderHint(QPainter::Antialiasing, true);
    QPen pen(_colour, kStrokeWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    for (const QPainterPath &path : _open ? openPaths() : closedPaths()) painter.drawPath(path);
    painter.restore();
}

// The size is no part of the painter, so setIconSide() asks for its own update.
bool PasswordEyePainter::shouldRepaint(const PasswordEyePainter &previous) const {
    return previous._open != _open || previous._colour != _colour;
}

// ---- PasswordEyeIcon ----------------------------------------------------------

PasswordEyeIcon::PasswordEyeIcon(bool open, QWidget *parent) : QWidget(parent), _open(open) {
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// `before` must be taken ahead of the change, because painter() reads the current fields. Setting
// the default colour where none was set gives an equal painter and no repaint.
void PasswordEyeIcon::repaintIfChanged(const PasswordEyePainter &before) {
    if (painter().shouldRepaint(before)) update();
}

void PasswordEyeIcon::setOpen(bool open) {
    const PasswordEyePainter before = painter();
    _open = open;
    repaintIfChanged(before);
}

void PasswordEyeIcon::setIconSide(std::optional<int> side) {
    if (_side == side) return;
    _side = side;
    // The size policy is Fixed, so a layout goes by sizeHint() and has to be told that it changed.
    updateGeometry();
    update();
}

void PasswordEyeIcon::setColour(std::optional<QColor> colour) {
    const PasswordEyePainter before = painter();
    _colour = colour;
    repaintIfChanged(before);
}

void PasswordEyeIcon::setOpacity(qreal opacity) {
    const PasswordEyePainter before = painter();
    _opacity = std::clamp(opacity, 0.0, 1.0);
    repaintIfChanged(before);
}

QColor PasswordEyeIcon::strokeColour() const {
    QColor c = _colour.value_or(defaultColour());
    qreal opacity = _opacity;
    if (!isEnabled()) opacity *= kDisabledOpacity;
    // The factors multiply: an opaque colour at opacity 0.5 in a disabled icon ends at 0.5 × 0.38
    // = 0.19.
    if (opacity < 1.0) c.setAlphaF(c.alphaF() * opacity);
    return c;
}

QSize PasswordEyeIcon::sizeHint() const { return QSize(iconSide(), iconSide()); }

void PasswordEyeIcon::paintEvent(QPaintEvent *) {
    QPainter p(this);
    painter().paint(p, QSizeF(size()));
}

void PasswordEyeIcon::changeEvent(QEvent *event) {
    // The fade is worked out while painting, and enabling or disabling passes through none of the
    // setters above.
    if (event->type() == QEvent::EnabledChange) update();
    QWidget::changeEvent(event);
}

// ---- PasswordEyeButton --------------------------------------------------------

PasswordEyeButton::PasswordEyeButton(QWidget *parent) : QToolButton(parent), _eye(new PasswordEyeIcon(false, this)) {
    setAutoRaise(true);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedSize(kSide, kSide);
    // A radius of 16 on a side of 32 makes the backgrounds circles. The pressed rule stands last
    // because the hover rule matches too while the mouse is down, and the later one wins.
    setStyleSheet(u"QToolButton { border: none; border-radius: %1px; background: transparent; }"
                  "QToolButton:hover { background: %2; }"
                  "QToolButton:pressed { background: %3; }"_s
                      .arg(kSide / 2)
                      .arg(AppTheme::css(AppTheme::background()))
                      .arg(AppTheme::css(AppTheme::divider())));
    // The button takes the presses; the eye only shows.
    _eye->setAttribute(Qt::WA_TransparentForMouseEvents);
    _eye->setIconSide(kIconSide);
    _eye->setColour(AppTheme::textSecondary());
    _eye->setGeometry((kSide - kIconSide) / 2, (kSide - kIconSide) / 2, kIconSide, kIconSide);
}

void PasswordEyeButton::enterEvent(QEnterEvent *event) {
    // A colour set from outside through eye() lasts only until the next enter or leave.
    _eye->setColour(AppTheme::textPrimary());
    QToolButton::enterEvent(event);
}

void PasswordEyeButton::leaveEvent(QEvent *event) {
    _eye->setColour(AppTheme::textSecondary());
    QToolButton::leaveEvent(event);
}

void PasswordEyeButton::resizeEvent(QResizeEvent *event) {
    QToolButton::resizeEvent(event);
    // The eye shrinks with a smaller button but does not grow past 20. Its painting goes by this
    // geometry and not by iconSide().
    const int side = std::min({width(), height(), kIconSide});
    _eye->setGeometry((width() - side) / 2, (height() - side) / 2, side, side);
}

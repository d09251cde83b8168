/*
 * Draws a small clickable badge for a reduced network speed and explains it in a dialog. A left
 * click or a confirming key emits tapped() and then opens the explanation, which the badge tracks
 * through a QPointer so that a second one is not opened meanwhile. The speed text is fixed at
 * construction and copied into the dialog, so the dialog can outlive the badge. An empty speed
 * text leaves out the label and selects a sentence without a figure.
 */
#include "screens/devices/throttle_badge.h"

#include "core/l10n.h"
#include "screens/widgets/app_theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int kRing = 18;
constexpr qreal kRingWidth = 1.5;
constexpr int kGlyph = 12;
constexpr int kRadius = 12;

// The ring with a speedometer inside.
class ThrottleRing : public QWidget {
public:
    explicit ThrottleRing(QWidget *parent) : QWidget(parent) {
        setObjectName(u"throttle-ring"_s);
        setFixedSize(kRing, kRing);
        // Presses on the ring go straight to the badge, with positions in the badge's coordinates.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor orange = ThrottleBadge::colour();
        const qreal half = kRingWidth / 2;
        p.setPen(QPen(orange, kRingWidth));
        p.setBrush(Qt::NoBrush);
        // The pen is centred on its path, so the ellipse is inset by half its width: from 0.75 to
        // 17.25, with the outer edge just filling 0 to 18.
        p.drawEllipse(QRectF(half, half, kRing - kRingWidth, kRing - kRingWidth));

        // The speedometer: a dial open at the bottom, its needle leaning to
        // the slow side of the top.
        const QRectF glyph((kRing - kGlyph) / 2.0, (kRing - kGlyph) / 2.0, kGlyph, kGlyph);
        // The glyph box is centred on (9, 9); the dial sits one lower, at (9, 10), with a radius
        // of 5.04. Arc angles are in sixteenths of a degree: from -30 degrees, 240
        // counterclockwise over the top, leaving 120 open below.
        const QPointF centre = glyph.center() + QPointF(0, 1);
        const qreal r = kGlyph * 0.42;
        QPen dial(orange, 1.4, Qt::SolidLine, Qt::RoundCap);
        p.setPen(dial);
        p.drawArc(QRectF(centre.x() - r, centre.y() - r, 2 * r, 2 * r), -30 * 16, 240 * 16);
        // Straight up is 90 degrees, so 125 leans 35 to the left. The sine is negated because y
        // grows downwards; the tip lands near (6.7, 6.7).
        const qreal angle = qDegreesToRadians(125.0);
        const QPointF tip = centre + QPointF(std::cos(angle) * r * 0.8, -std::sin(angle) * r * 0.8);
        p.setPen(QPen(orange, 1.4, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(centre, tip);
        p.setPen(Qt::NoPen);
        p.setBrush(orange);
        p.drawEllipse(centre, 1.3, 1.3);
    }
};

// Screen readers announce the badge as a button.
QAccessibleInterface *throttleAccessible(const QString &key, QObject *object) {
    // Qt passes the class name as the key, so this string must stay equal to the name of the
    // Q_OBJECT class. Null lets Qt try its other factories.
    if (key == u"ThrottleBadge"_s && object && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Button);
    return nullptr;
}

}  // namespace

ThrottleBadge::ThrottleBadge(QString speedText, QWidget *parent) : QWidget(parent), _speedText(std::move(speedText)) {
    // A static initialiser runs once per process, so the factory is installed with the first badge
    // and not again for later ones.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(throttleAccessible);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    setObjectName(u"throttleBadge"_s);
    setAttribute(Qt::WA_TranslucentBackground);
    setCursor(Qt::PointingHandCursor);
    // Focus comes by Tab and not by click, so a click leaves no focus highlight behind.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    row->addWidget(new ThrottleRing(this), 0, Qt::AlignVCenter);
    if (!_speedText.isEmpty()) {
        _label = new QLabel(_speedText, this);
        _label->setObjectName(u"throttleSpeed"_s);
        _label->setTextFormat(Qt::PlainText);
        _label->setFont(AppTheme::font(12, QFont::DemiBold));
        _label->setStyleSheet(u"color: %1;"_s.arg(AppTheme::css(colour())));
        row->addWidget(_label, 0, Qt::AlignVCenter);
    }
    setAccessibleName(::tr(u"已降速"_s));
}

QColor ThrottleBadge::colour() { return QColor(0xF0, 0x7A, 0x3A); }

QString ThrottleBadge::explain(const QString &speedText) {
    if (!speedText.isEmpty())
        return trf(u"本月流量已用完,网速已降为 {0},下月 1 日自动恢复。用量可在「服务」页查看。"_s, {speedText});
    return ::tr(u"本月流量已用完,网速已降低,下月 1 日自动恢复。用量可在「服务」页查看。"_s);
}

void ThrottleBadge::mousePressEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) {
        _pressed = true;
        update();
    }
    event->accept();
}

void ThrottleBadge::mouseReleaseEvent(QMouseEvent *event) {
    // A release outside the badge cancels the tap but still clears the highlight.
    const bool tap = event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    _pressed = false;
    update();
    event->accept();
    if (!tap) return;
    // The badge is used again right after this signal, so a connected slot must not delete it
    // directly; deleteLater is fine.
    emit tapped();
    _showExplain();
}

void ThrottleBadge::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        emit tapped();
        _showExplain();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ThrottleBadge::paintEvent(QPaintEvent *) {
    if (!_pressed && !hasFocus()) return;
    // The tap's highlight, rounded like the row it belongs to.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor wash = colour();
    // Pressed wins over focused: alpha 51 of 255, about 20 percent, against 26, about 10 percent.
    wash.setAlpha(_pressed ? 0x33 : 0x1A);
    p.setPen(Qt::NoPen);
    p.setBrush(wash);
    p.drawRoundedRect(QRectF(rect()), kRadius, kRadius);
}

void ThrottleBadge::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        setAccessibleName(::tr(u"已降速"_s));
        if (_label) _label->setFont(AppTheme::font(12, QFont::DemiBold));
    }
    QWidget::changeEvent(event);
}

void ThrottleBadge::_showExplain() {
    if (_dialog) return;  // one explanation at a time
    // The card holding the badge is rebuilt whenever its summary changes,
    // which deletes the badge: the explanation belongs to the window so it
    // stays until the user closes it.
    auto *dialog = new ThrottleExplainDialog(_speedText, window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    _dialog = dialog;
    // open() returns at once, unlike exec(). Closing deletes the dialog, which nulls the pointer
    // and allows the next tap to open a new one.
    dialog->open();
}

ThrottleExplainDialog::ThrottleExplainDialog(QString speedText, QWidget *parent)
    : AnswerDialog(u"throttleExplainDialog"_s, 360, parent), _speedText(std::move(speedText)) {
    // One answer only: the plain one is not needed.
    _plain->hide();
    _default->setObjectName(u"okButton"_s);
    connect(_default, &QPushButton::clicked, this, &QDialog::accept);
    retranslate();
}

void ThrottleExplainDialog::retranslate() {
    // The empty text belongs to the plain button hidden in the constructor.
    setTexts(::tr(u"已降速"_s), ThrottleBadge::explain(_speedText), QString(), ::tr(u"知道了"_s));
}

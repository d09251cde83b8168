/*
 * Shows the logo clipped to a rounded square. On each paint the widget asks logoImage() for a
 * picture in device pixels, which comes from the bundled resource or, if that is absent or
 * unreadable, from paintedLogo().
 */
#include "screens/widgets/app_logo_box.h"

#include "screens/widgets/app_theme.h"

#include <QFile>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

// The mark: a lens on the orange square, its ring open at the top right like
// a "V" of Veyra, with a small recording dot.
QImage paintedLogo(int pixels) {
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Every length below is a fraction of this side, so the mark keeps its proportions at any
    // size.
    const qreal s = pixels;
    QLinearGradient bg(0, 0, s, s);
    bg.setColorAt(0, QColor(0xFF, 0x9A, 0x3D));
    bg.setColorAt(1, QColor(0xF2, 0x5F, 0x0C));
    p.fillRect(QRectF(0, 0, s, s), bg);

    const QPointF c(s * 0.5, s * 0.5);
    // Outer ring of the lens.
    p.setPen(QPen(Qt::white, s * 0.075, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    const QRectF ring(c.x() - s * 0.29, c.y() - s * 0.29, s * 0.58, s * 0.58);
    // Angles are in sixteenths of a degree, counter-clockwise from three o'clock. The arc runs
    // from 70° to 370°, which leaves the gap between 10° and 70°.
    p.drawArc(ring, 70 * 16, 300 * 16);
    // Glass.
    QRadialGradient glass(c - QPointF(s * 0.05, s * 0.05), s * 0.2);
    glass.setColorAt(0, QColor(0x4A, 0x55, 0x68));
    glass.setColorAt(1, QColor(0x1F, 0x23, 0x29));
    p.setPen(Qt::NoPen);
    p.setBrush(glass);
    p.drawEllipse(c, s * 0.17, s * 0.17);
    // Highlight on the glass.
    p.setBrush(QColor(255, 255, 255, 170));
    p.drawEllipse(c - QPointF(s * 0.06, s * 0.06), s * 0.045, s * 0.045);
    // Recording dot in the ring's opening.
    p.setBrush(Qt::white);
    // 50° lies inside that gap. The sine is subtracted because y grows downwards: for a side of
    // 100 the dot's centre is at about (68.6, 27.8).
    const qreal a = 50.0 * M_PI / 180.0;
    p.drawEllipse(QPointF(c.x() + std::cos(a) * s * 0.29, c.y() - std::sin(a) * s * 0.29), s * 0.05, s * 0.05);
    return image;
}

}  // namespace

AppLogoBox::AppLogoBox(qreal size, QWidget *parent) : QWidget(parent), _size(size) {
    setObjectName(u"AppLogoBox"_s);
    // Rounded up so that a fractional size is not cut off: 64.5 gives a widget of 65.
    const int side = int(std::ceil(size));
    setFixedSize(side, side);
    setAttribute(Qt::WA_TranslucentBackground);
}

QSize AppLogoBox::sizeHint() const {
    const int side = int(std::ceil(_size));
    return {side, side};
}

QImage AppLogoBox::logoImage(int pixels) {
    static const QString resource = u":/assets/images/app_logo.png"_s;
    if (QFile::exists(resource)) {
        QImage image(resource);
        if (!image.isNull()) {
            // Cover the square: scale the shorter side to it, crop the rest.
            image = image.scaled(pixels, pixels, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
            // Takes the middle: a 200 × 100 picture for 50 pixels is scaled to 100 × 50 and cut
            // from x = 25.
            return image.copy((image.width() - pixels) / 2, (image.height() - pixels) / 2, pixels, pixels);
        }
    }
    return paintedLogo(pixels);
}

void AppLogoBox::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const qreal dpr = devicePixelRatioF();
    const QRectF box(0, 0, _size, _size);
    QPainterPath clip;
    clip.addRoundedRect(box, _size * 0.24, _size * 0.24);
    p.setClipPath(clip);
    // The box is in logical units and the picture in device pixels, which keeps it sharp: size 64
    // at a ratio of 1.5 asks for 96 pixels.
    p.drawImage(box, logoImage(int(std::ceil(_size * dpr))));
}

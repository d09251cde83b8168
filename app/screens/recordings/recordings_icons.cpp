/*
 * Draws the glyphs and clip-kind pictures with QPainter on transparent pixmaps. Each drawing
 * function gets its pixmap from the same helper and places its shapes as fractions of the side
 * length, so one set of numbers serves every size. The button icon builder calls the glyph
 * function twice, for the normal and the disabled look. Glyphs take the caller's colour, while
 * clip-kind pictures have fixed colours of their own.
 */
#include "screens/recordings/recordings_icons.h"

#include <QPainter>
#include <QPainterPath>

using namespace Qt::Literals::StringLiterals;

namespace {

// Allocates side times ratio physical pixels but lets painters work in logical units: side 24 at
// ratio 2 gives 48 by 48 pixels, painted with coordinates 0 to 24. The ratio must be set before a
// painter opens on the pixmap. The fill is needed because a new pixmap's contents are
// uninitialised.
QPixmap canvas(int side, qreal ratio) {
    QPixmap pixmap(QSize(side, side) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// Uses whatever pen and brush the caller has set. The shape spans 0.14 to 0.86 across and 0.24 to
// 0.72 down, and the slash and arrow of the cloud glyphs are placed to match.
void drawCloud(QPainter &p, qreal s) {
    QPainterPath cloud;
    cloud.addEllipse(QRectF(s * 0.18, s * 0.38, s * 0.32, s * 0.32));
    cloud.addEllipse(QRectF(s * 0.34, s * 0.24, s * 0.38, s * 0.38));
    cloud.addRoundedRect(QRectF(s * 0.14, s * 0.5, s * 0.72, s * 0.22), s * 0.11, s * 0.11);
    p.drawPath(cloud.simplified());
}

}  // namespace

QPixmap recordingsIcon(RecIcon kind, const QColor &colour, int side, qreal pixelRatio) {
    QPixmap pixmap = canvas(side, pixelRatio);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = side;
    // The stroke is a twelfth of the side but at least 1.5: side 24 gives 2, and anything below 18
    // stays at 1.5 so that small glyphs keep visible lines.
    QPen pen(colour, std::max<qreal>(1.5, s / 12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    // Outlines are the default; a case that needs a solid shape sets the brush itself, and the
    // solid triangle and square also drop the pen so the stroke does not enlarge them.
    p.setBrush(Qt::NoBrush);
    switch (kind) {
    case RecIcon::play: {
        p.setBrush(colour);
        p.setPen(Qt::NoPen);
        QPolygonF tri{QPointF(s * 0.32, s * 0.2), QPointF(s * 0.8, s * 0.5), QPointF(s * 0.32, s * 0.8)};
        p.drawPolygon(tri);
        break;
    }
    case RecIcon::share:
        p.drawEllipse(QPointF(s * 0.72, s * 0.24), s * 0.1, s * 0.1);
        p.drawEllipse(QPointF(s * 0.26, s * 0.5), s * 0.1, s * 0.1);
        p.drawEllipse(QPointF(s * 0.72, s * 0.76), s * 0.1, s * 0.1);
        // The connecting lines end about 0.103 from the circle centres, just beyond the 0.1
        // radius, so they meet the rings without crossing their hollow middles.
        p.drawLine(QPointF(s * 0.35, s * 0.45), QPointF(s * 0.63, s * 0.29));
        p.drawLine(QPointF(s * 0.35, s * 0.55), QPointF(s * 0.63, s * 0.71));
        break;
    case RecIcon::download:
    case RecIcon::downloadDone:
        p.drawLine(QPointF(s * 0.5, s * 0.16), QPointF(s * 0.5, s * 0.62));
        p.drawPolyline(QPolygonF{QPointF(s * 0.3, s * 0.44), QPointF(s * 0.5, s * 0.64), QPointF(s * 0.7, s * 0.44)});
        p.drawLine(QPointF(s * 0.2, s * 0.82), QPointF(s * 0.8, s * 0.82));
        // The finished state is the same arrow and tray plus a solid dot at the top right. The
        // brush changes only after the shared strokes are drawn.
        if (kind == RecIcon::downloadDone) {
            p.setBrush(colour);
            p.drawEllipse(QPointF(s * 0.78, s * 0.22), s * 0.1, s * 0.1);
        }
        break;
    case RecIcon::close:
    case RecIcon::cancel:
        if (kind == RecIcon::cancel) p.drawEllipse(QRectF(s * 0.12, s * 0.12, s * 0.76, s * 0.76));
        p.drawLine(QPointF(s * 0.32, s * 0.32), QPointF(s * 0.68, s * 0.68));
        p.drawLine(QPointF(s * 0.68, s * 0.32), QPointF(s * 0.32, s * 0.68));
        break;
    case RecIcon::stop:
        p.setBrush(colour);
        p.setPen(Qt::NoPen);
        p.drawRoundedRect(QRectF(s * 0.34, s * 0.34, s * 0.32, s * 0.32), s * 0.04, s * 0.04);
        break;
    case RecIcon::expandMore:
        p.drawPolyline(QPolygonF{QPointF(s * 0.28, s * 0.4), QPointF(s * 0.5, s * 0.62), QPointF(s * 0.72, s * 0.4)});
        break;
    case RecIcon::expandLess:
        // The expandMore chevron mirrored top to bottom: each height y becomes 1 - y, so 0.4 turns
        // into 0.6 and 0.62 into 0.38.
        p.drawPolyline(QPolygonF{QPointF(s * 0.28, s * 0.6), QPointF(s * 0.5, s * 0.38), QPointF(s * 0.72, s * 0.6)});
        break;
    case RecIcon::chevron:
        p.drawPolyline(QPolygonF{QPointF(s * 0.4, s * 0.26), QPointF(s * 0.64, s * 0.5), QPointF(s * 0.4, s * 0.74)});
        break;
    case RecIcon::back:
        p.drawPolyline(QPolygonF{QPointF(s * 0.46, s * 0.24), QPointF(s * 0.2, s * 0.5), QPointF(s * 0.46, s * 0.76)});
        p.drawLine(QPointF(s * 0.22, s * 0.5), QPointF(s * 0.82, s * 0.5));
        break;
    case RecIcon::cloudOff:
    case RecIcon::cloudUpload:
        drawCloud(p, s);
        if (kind == RecIcon::cloudOff) {
            p.drawLine(QPointF(s * 0.14, s * 0.14), QPointF(s * 0.86, s * 0.86));
        } else {
            p.drawLine(QPointF(s * 0.5, s * 0.66), QPointF(s * 0.5, s * 0.44));
            p.drawPolyline(QPolygonF{QPointF(s * 0.4, s * 0.52), QPointF(s * 0.5, s * 0.42), QPointF(s * 0.6, s * 0.52)});
        }
        break;
    case RecIcon::deleteBin:
        p.drawLine(QPointF(s * 0.2, s * 0.26), QPointF(s * 0.8, s * 0.26));
        p.drawLine(QPointF(s * 0.4, s * 0.16), QPointF(s * 0.6, s * 0.16));
        p.drawRoundedRect(QRectF(s * 0.28, s * 0.3, s * 0.44, s * 0.54), s * 0.05, s * 0.05);
        break;
    case RecIcon::clock:
        p.drawEllipse(QRectF(s * 0.14, s * 0.14, s * 0.72, s * 0.72));
        p.drawLine(QPointF(s * 0.5, s * 0.5), QPointF(s * 0.5, s * 0.28));
        p.drawLine(QPointF(s * 0.5, s * 0.5), QPointF(s * 0.66, s * 0.58));
        break;
    case RecIcon::wifiOff:
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so
        // this runs from 45 to 135 degrees: the top quarter of the circle.
        p.drawArc(QRectF(s * 0.1, s * 0.22, s * 0.8, s * 0.8), 45 * 16, 90 * 16);
        p.drawArc(QRectF(s * 0.25, s * 0.38, s * 0.5, s * 0.5), 45 * 16, 90 * 16);
        p.setBrush(colour);
        p.drawEllipse(QPointF(s * 0.5, s * 0.74), s * 0.05, s * 0.05);
        p.drawLine(QPointF(s * 0.16, s * 0.16), QPointF(s * 0.84, s * 0.84));
        break;
    case RecIcon::movie:
    case RecIcon::videoCollection:
        p.drawRoundedRect(QRectF(s * 0.14, s * 0.26, s * 0.5, s * 0.48), s * 0.06, s * 0.06);
        p.drawPolygon(QPolygonF{QPointF(s * 0.66, s * 0.42), QPointF(s * 0.86, s * 0.3), QPointF(s * 0.86, s * 0.7),
                                QPointF(s * 0.66, s * 0.58)});
        // The collection glyph differs from the single movie only by this bar above the camera
        // body.
        if (kind == RecIcon::videoCollection) p.drawLine(QPointF(s * 0.2, s * 0.16), QPointF(s * 0.7, s * 0.16));
        break;
    case RecIcon::file:
        // The outline cuts the top right corner diagonally; the two lines after it complete the
        // folded flap.
        p.drawPolygon(QPolygonF{QPointF(s * 0.26, s * 0.14), QPointF(s * 0.58, s * 0.14), QPointF(s * 0.76, s * 0.32),
                                QPointF(s * 0.76, s * 0.86), QPointF(s * 0.26, s * 0.86)});
        p.drawLine(QPointF(s * 0.58, s * 0.14), QPointF(s * 0.58, s * 0.32));
        p.drawLine(QPointF(s * 0.58, s * 0.32), QPointF(s * 0.76, s * 0.32));
        break;
    }
    return pixmap;
}

QIcon recordingsQIcon(RecIcon kind, const QColor &colour, int side) {
    QIcon icon(recordingsIcon(kind, colour, side));
    // The disabled look keeps the red, green and blue but replaces the colour's own alpha with 90
    // of 255, about 35 percent. Supplying it here keeps QIcon from generating a greyed version
    // itself.
    icon.addPixmap(recordingsIcon(kind, QColor(colour.red(), colour.green(), colour.blue(), 90), side), QIcon::Disabled);
    return icon;
}

QPixmap clipKindPicture(const QString &name, int side, qreal pixelRatio) {
    // Names are matched exactly, case included. Since others leave here, the last branch below can
    // only mean tesla_recent; a new kind needs adding both here and as a branch.
    if (name != u"tesla_saved"_s && name != u"tesla_sentry"_s && name != u"tesla_recent"_s) return {};
    QPixmap pixmap = canvas(side, pixelRatio);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = side;
    if (name == u"tesla_saved"_s) {
        // A bookmark: a recording kept on purpose.
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xFF2E7D32));
        p.drawPolygon(QPolygonF{QPointF(s * 0.24, s * 0.1), QPointF(s * 0.76, s * 0.1), QPointF(s * 0.76, s * 0.9),
                                QPointF(s * 0.5, s * 0.68), QPointF(s * 0.24, s * 0.9)});
    } else if (name == u"tesla_sentry"_s) {
        // A shield with an eye: the car watched while parked.
        QPainterPath shield;
        shield.moveTo(s * 0.5, s * 0.06);
        shield.lineTo(s * 0.86, s * 0.2);
        shield.cubicTo(s * 0.86, s * 0.6, s * 0.7, s * 0.8, s * 0.5, s * 0.94);
        // The second curve mirrors the first around the vertical middle and ends at the upper left
        // corner, from where closing the path draws the edge back to the top point.
        shield.cubicTo(s * 0.3, s * 0.8, s * 0.14, s * 0.6, s * 0.14, s * 0.2);
        shield.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xFFD32F2F));
        p.drawPath(shield);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(s * 0.5, s * 0.46), s * 0.18, s * 0.11);
        // The pupil reuses the shield's red, so it looks like a hole in the white eye; change both
        // colours together.
        p.setBrush(QColor(0xFFD32F2F));
        p.drawEllipse(QPointF(s * 0.5, s * 0.46), s * 0.07, s * 0.07);
    } else {
        // A clock face: the rolling recording of the last hour.
        p.setPen(QPen(QColor(0xFF1565C0), s * 0.1, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(s * 0.12, s * 0.12, s * 0.76, s * 0.76));
        p.drawLine(QPointF(s * 0.5, s * 0.5), QPointF(s * 0.5, s * 0.28));
        p.drawLine(QPointF(s * 0.5, s * 0.5), QPointF(s * 0.68, s * 0.6));
    }
    return pixmap;
}

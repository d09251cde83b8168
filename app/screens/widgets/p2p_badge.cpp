#include "screens/widgets/p2p_badge.h"

#include "screens/widgets/app_theme.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

P2pBadge::P2pBadge(QString text, int size, QWidget *parent) : QWidget(parent), _text(std::move(text)), _size(size) {
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFixedSize(sizeHint());
}

QSize P2pBadge::sizeHint() const {
    const int width = _text.size() <= 1 ? _size : int(std::lround(_size * 1.7));
    return QSize(width, _size);
}

void P2pBadge::paintEvent(QPaintEvent *) {
    // "P" is a direct link, "W" the device's own hotspot; anything else is a
    // relayed or unusual path worth noticing.
    QColor fill(0xFF, 0x8A, 0x1F);
    if (_text == u"P"_s) fill = QColor(0x2E, 0xB8, 0x5C);
    else if (_text == u"W"_s) fill = QColor(0x3D, 0x7E, 0xFF);

    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    const qreal radius = box.height() * 0.28;
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(box, radius, radius);

    QFont font = AppTheme::font(std::max(6, int(std::lround(_size * 0.62))), QFont::Bold);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(box, Qt::AlignCenter, _text);
}

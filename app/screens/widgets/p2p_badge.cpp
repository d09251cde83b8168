/*
 * Paints a short text centred on a coloured rounded box. The text's length picks the box's width
 * and the font size, its exact value picks the fill, and the constructor fixes the widget at the
 * box's size rounded up. Painting asks the same helpers, so box and type both follow the one size
 * given.
 */
#include "screens/widgets/p2p_badge.h"

#include "screens/widgets/app_theme.h"

#include <QPainter>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

P2pBadge::P2pBadge(QString text, qreal size, QWidget *parent)
    : QWidget(parent), _text(std::move(text)), _size(size) {
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFixedSize(sizeHint());
}

QSizeF P2pBadge::badgeSize() const {
    // At size 16 one letter gets 16 × 16 and "4G" gets 27.2 × 16.
    return {_text.size() >= 2 ? _size * 1.7 : _size, _size};
}

qreal P2pBadge::fontPixelSize() const {
    return _text.size() >= 2 ? _size * 0.55 : _size * 0.65;
}

QColor P2pBadge::fill() const {
    if (_text == u"P"_s) return QColor(0x2E, 0x7D, 0x32);
    if (_text == u"W"_s) return QColor(0x15, 0x65, 0xC0);
    return QColor(0xEF, 0x6C, 0x00);
}

QSize P2pBadge::sizeHint() const {
    const QSizeF s = badgeSize();
    // A hair of tolerance: 1.7 × 20 is 34.000000000000004 in binary.
    return QSize(int(std::ceil(s.width() - 1e-9)), int(std::ceil(s.height() - 1e-9)));
}

void P2pBadge::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(QPointF(0, 0), badgeSize());
    p.setPen(Qt::NoPen);
    p.setBrush(fill());
    p.drawRoundedRect(box, cornerRadius(), cornerRadius());

    // Pixel sizes of fonts are whole numbers; the type is drawn at 100 px
    // and scaled so that 8.8 px stays 8.8 px.
    QFont font = AppTheme::font(100, QFont::ExtraBold);
    p.setFont(font);
    p.setPen(Qt::white);
    // At size 16 "4G" gives 0.088; dividing the box by it cancels the painter's scaling.
    const qreal scale = fontPixelSize() / 100.0;
    p.scale(scale, scale);
    p.drawText(QRectF(box.topLeft() / scale, box.size() / scale), Qt::AlignCenter, _text);
}

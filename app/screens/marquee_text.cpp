/*
 * Keeps the text, font, colour and scroll settings it is given and hints at a fixed size of 100 by
 * 16 pixels, while the minimum width of 0 lets a layout squeeze the widget down to nothing.
 */
#include "screens/marquee_text.h"

MarqueeText::MarqueeText(QString text, QFont font, QColor color, qreal gap, qreal velocity, int pauseMs,
                         QWidget *parent)
    : QWidget(parent), _text(std::move(text)), _font(font), _color(color), _gap(gap), _velocity(velocity),
      _pauseMs(pauseMs) {}
void MarqueeText::setText(QString text) { _text = std::move(text); }
bool MarqueeText::scrolling() const { return false; }
int MarqueeText::cycleDurationMs(qreal, qreal, int pauseMs) { return pauseMs; }
qreal MarqueeText::offsetAt(qreal, qint64, qreal, int) { return 0; }
QSize MarqueeText::sizeHint() const { return QSize(100, 16); }
QSize MarqueeText::minimumSizeHint() const { return QSize(0, 16); }
void MarqueeText::paintEvent(QPaintEvent *) {}
void MarqueeText::resizeEvent(QResizeEvent *) {}
void MarqueeText::_setCycle(qreal cycle) { _cycle = cycle; }

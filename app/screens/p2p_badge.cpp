/*
 * Keeps a text and a side length, and asks layouts for that square.
 */
#include "screens/p2p_badge.h"

P2pBadge::P2pBadge(QString text, int size, QWidget *parent) : QWidget(parent), _text(std::move(text)), _size(size) {}
QSize P2pBadge::sizeHint() const { return QSize(_size, _size); }
void P2pBadge::paintEvent(QPaintEvent *) {}

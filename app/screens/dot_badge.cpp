/*
 * Makes the child part of its own widget tree and keeps the dot's settings, which setDot replaces
 * together.
 */
#include "screens/dot_badge.h"

DotBadge::DotBadge(QWidget *child, bool show, bool blink, int size, QColor color, QWidget *parent)
    : QWidget(parent), _child(child), _show(show), _blink(blink), _size(size), _color(color) {
    if (_child) _child->setParent(this);
}
void DotBadge::setDot(bool show, bool blink, QColor color) {
    _show = show;
    _blink = blink;
    _color = color;
}
void DotBadge::place() {}

/*
 * Reparents the given child, if there is one, and stores the fade's settings.
 */
#include "screens/blink.h"

Blink::Blink(QWidget *child, qreal minOpacity, int periodMs, QWidget *parent)
    : QWidget(parent), _child(child), _minOpacity(minOpacity), _periodMs(periodMs) {
    if (_child) _child->setParent(this);
}
qreal Blink::opacity() const { return 1; }

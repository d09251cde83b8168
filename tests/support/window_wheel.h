#pragma once

// A mouse wheel step as the window system delivers it. Qt hands a wheel event
// on to the parents of a widget that ignores it only when the event came
// from the window system (a spontaneous one); an event sent to a widget
// directly stops there. Widgets only: include it from WIDGETS suites, which
// link Qt's private Gui module for this.

#include <QCoreApplication>
#include <QPoint>
#include <QWidget>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

// One notch (`notches` < 0: towards the user, the page moves down) at the
// middle of `target`, through the window it sits in; delivered before the
// call returns. False when the widget has no window on screen.
inline bool wheelOver(QWidget *target, int notches = -1) {
    QWidget *top = target->window();
    QWindow *window = top->windowHandle();
    if (!window || !target->isVisible()) return false;
    const QPoint local = target->mapTo(top, target->rect().center());
    const QPoint global = target->mapToGlobal(target->rect().center());
    if (!QWindowSystemInterface::handleWheelEvent(window, local, global, QPoint(), QPoint(0, 120 * notches)))
        return false;
    QWindowSystemInterface::flushWindowSystemEvents();
    return true;
}

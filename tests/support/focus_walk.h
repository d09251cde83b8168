#pragma once

// The stops of the keyboard's focus on a screen as Tab takes it round, for
// checks that a key does what it should wherever the user has put the focus.
// Widgets only: include it from WIDGETS suites.

#include <QApplication>
#include <QList>
#include <QPointer>
#include <QTest>
#include <QWidget>

#include <functional>

// Presses Tab from wherever the focus is until it comes to a widget it has
// already stopped on (at most `maxStops` presses), and calls `atStop` with
// the focus widget at each stop inside `screen` (the screen itself counts).
// `atStop` may move the focus, or open and close pages: the walk goes on from
// where the focus then is. Returns the stops inside `screen`, in order; the
// window of `screen` must be the active one.
inline QList<QPointer<QWidget>> walkFocusWithTab(QWidget *screen, const std::function<void(QWidget *)> &atStop,
                                                 int maxStops = 40) {
    QList<QPointer<QWidget>> seen;
    QList<QPointer<QWidget>> inside;
    for (int i = 0; i < maxStops; ++i) {
        QWidget *focus = QApplication::focusWidget();
        if (!focus || seen.contains(focus)) break;
        seen << focus;
        if (focus == screen || screen->isAncestorOf(focus)) {
            inside << focus;
            const QPointer<QWidget> guard(screen);
            atStop(focus);
            if (!guard) break;
        }
        if (QWidget *now = QApplication::focusWidget()) QTest::keyClick(now, Qt::Key_Tab);
        QApplication::processEvents();
    }
    return inside;
}

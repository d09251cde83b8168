#include "screens/widgets/side_scroll_strip.h"

#include "screens/widgets/app_theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cstdlib>

SideScrollStrip::SideScrollStrip(QWidget *parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    // The row keeps its own width.
    setWidgetResizable(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    AppTheme::fillBackground(viewport(), AppTheme::background());
    viewport()->installEventFilter(this);
}

void SideScrollStrip::setRow(QWidget *row) {
    setWidget(row);
    row->installEventFilter(this);
}

void SideScrollStrip::watch(QWidget *child) { child->installEventFilter(this); }

bool SideScrollStrip::eventFilter(QObject *watched, QEvent *event) {
    QScrollBar *bar = horizontalScrollBar();
    switch (event->type()) {
    case QEvent::Wheel: {
        // Either wheel direction moves the row while it has somewhere to go;
        // at its ends the page around it scrolls.
        auto *wheel = static_cast<QWheelEvent *>(event);
        const QPoint pixels = wheel->pixelDelta();
        const QPoint angle = wheel->angleDelta();
        int delta = 0;
        if (!pixels.isNull()) delta = std::abs(pixels.x()) > std::abs(pixels.y()) ? pixels.x() : pixels.y();
        else delta = (std::abs(angle.x()) > std::abs(angle.y()) ? angle.x() : angle.y()) / 2;
        if (delta == 0 || bar->maximum() == 0) return false;
        const int next = std::clamp(bar->value() - delta, bar->minimum(), bar->maximum());
        if (next == bar->value()) return false;
        bar->setValue(next);
        return true;
    }
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton) return false;
        _tracking = true;
        _dragging = false;
        _pressX = qRound(mouse->globalPosition().x());
        _startValue = bar->value();
        // A press beside the cards is the strip's own: it holds the drag.
        if (!qobject_cast<QAbstractButton *>(watched)) return true;
        return false;
    }
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (!_tracking || !(mouse->buttons() & Qt::LeftButton)) return false;
        const int dx = qRound(mouse->globalPosition().x()) - _pressX;
        if (!_dragging) {
            if (std::abs(dx) < QApplication::startDragDistance() || bar->maximum() == 0) return false;
            _dragging = true;
            // The card under the press lets go: the release will not tap it.
            if (auto *button = qobject_cast<QAbstractButton *>(watched)) button->setDown(false);
        }
        bar->setValue(_startValue - dx);
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton) return false;
        const bool dragged = _dragging;
        _tracking = false;
        _dragging = false;
        // A released card that is no longer down does not tap; let it see
        // the release so it ends its press.
        if (dragged) {
            if (auto *button = qobject_cast<QAbstractButton *>(watched)) button->setDown(false);
        }
        return false;
    }
    default:
        return false;
    }
}

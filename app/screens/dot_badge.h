#pragma once

#include <QColor>
#include <QWidget>

// A child (an icon) with, when shown, a small dot over its upper right
// corner, blinking when asked. Takes over the child.
class DotBadge : public QWidget {
    Q_OBJECT
public:
    DotBadge(QWidget *child, bool show, bool blink, int size = 10, QColor color = QColor(0xF2, 0x3B, 0x30),
             QWidget *parent = nullptr);
    void setDot(bool show, bool blink, QColor color);
    bool dotShown() const { return _show; }
    bool dotBlinks() const { return _blink; }
    QColor dotColour() const { return _color; }
    QWidget *child() const { return _child; }

private:
    void place();
    QWidget *_child;
    bool _show;
    bool _blink;
    int _size;
    QColor _color;
    QWidget *_dot = nullptr;
};

#pragma once

#include <QColor>
#include <QRectF>
#include <QWidget>

// A child (an icon) with, when shown, a small dot over its upper right
// corner, blinking when asked. Takes over the child.
//
// The dot reaches past the child's top and right edges, so the badge keeps
// that much room around the child (on both sides, which leaves the child
// centred where the badge is centred); the dot is never cut off.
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

    // How far the dot's top edge lies above the child's, and its right edge
    // right of the child's.
    static constexpr qreal kAbove = 3;
    static constexpr qreal kRight = 4.5;
    // The dot's circle in the badge's coordinates.
    QRectF dotRect() const;
    // The widget that draws the dot (a Blink around it while it blinks).
    QWidget *dotWidget() const { return _dot; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void rebuildDot();
    void place();
    QWidget *_child;
    bool _show;
    bool _blink;
    int _size;
    QColor _color;
    QWidget *_dot = nullptr;
    class DotCircle *_circle = nullptr;
};

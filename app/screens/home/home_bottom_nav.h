#pragma once

#include "home/home_page_state.h"

#include <QColor>
#include <QList>
#include <QWidget>

#include <functional>

class DotBadge;
class QVariantAnimation;

// The home screen's bottom bar: a rounded bar floating over `background`,
// split into equal items. The selected item sits on a light pill with a blue
// icon and a heavier label; the pill slides to a newly selected item. Each
// icon carries a dot badge for its item's dot. The icons are drawn, by
// position: video player, devices, shopping bag, smiling face (outlined, and
// filled when selected).
class HomeBottomNav : public QWidget {
    Q_OBJECT
public:
    static constexpr int kAnimationMs = 180;
    static constexpr int kBarHeight = 62;
    static constexpr int kMaxBarWidth = 640;

    HomeBottomNav(QList<HomeNavItem> items, int currentIndex, std::function<void(int)> onTap, QColor background,
                  QWidget *parent = nullptr);

    // Shows new items and a new selection; the dot badges are kept and
    // updated in place while the number of items stays.
    void setItems(QList<HomeNavItem> items, int currentIndex);

    const QList<HomeNavItem> &items() const { return _items; }
    int currentIndex() const { return _current; }
    DotBadge *badge(int index) const { return _badges.value(index); }
    // Where the item is drawn, in this widget's coordinates.
    QRect itemRect(int index) const;
    QSize sizeHint() const override;

    // The blue of the selected item and the pill behind it.
    static QColor selectedColour();
    static QColor pillColour();
    // How far (0..1) the pill is over the item now; the icon and label take
    // the selected look in proportion.
    qreal selection(int index) const;
    // The item the keyboard is on (Left/Right move it, Enter/Space tap it).
    int focusItem() const { return _focusItem; }
    // The item under the pointer's press, or -1.
    int pressedItem() const { return _pressed; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    int itemAt(const QPoint &pos) const;
    void tap(int index);
    void describe();
    QRectF barRect() const;
    void rebuildBadges();
    void placeBadges();

    QList<HomeNavItem> _items;
    int _current = 0;
    std::function<void(int)> _onTap;
    QColor _background;
    qreal _pill = 0;  // the pill's position as a fractional item index
    QVariantAnimation *_slide = nullptr;
    QList<DotBadge *> _badges;
    int _pressed = -1;
    int _focusItem = 0;
};

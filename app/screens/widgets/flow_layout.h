/*
 * Places items from left to right at their size hints and breaks the row before one that would
 * pass the right edge. The same pass in arrange serves heightForWidth, which only measures, and
 * setGeometry, which also moves the items, so the height reported and the rows laid out agree.
 */
#pragma once

#include <QLayout>
#include <QList>

#include <algorithm>

// Lays its items out in rows, wrapping to the next row when one is full
// (chips).
class FlowLayout : public QLayout {
public:
    FlowLayout(QWidget *parent, int spacing) : QLayout(parent), _spacing(spacing) { setContentsMargins(0, 0, 0, 0); }
    // The layout owns its items; takeAt returns null once the list is empty, which ends the loop.
    ~FlowLayout() override {
        while (QLayoutItem *item = takeAt(0)) delete item;
    }
    void addItem(QLayoutItem *item) override { _items.append(item); }
    int count() const override { return int(_items.size()); }
    QLayoutItem *itemAt(int index) const override { return _items.value(index); }
    QLayoutItem *takeAt(int index) override {
        return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    void setGeometry(const QRect &rect) override {
        QLayout::setGeometry(rect);
        arrange(rect, true);
    }
    QSize sizeHint() const override { return minimumSize(); }
    QSize minimumSize() const override {
        QSize size;
        for (QLayoutItem *item : _items) size = size.expandedTo(item->minimumSize());
        return size;
    }

private:
    int arrange(const QRect &rect, bool place) const {
        int x = rect.x(), y = rect.y(), rowHeight = 0;
        for (QLayoutItem *item : _items) {
            const QSize hint = item->sizeHint();
            // QRect::right() is x + width - 1, hence the + 1. With width 100, spacing 8 and items
            // 40 wide, the third would span 96 to 136 and wraps. The first test keeps an item
            // wider than the whole row from wrapping off an empty one.
            if (x > rect.x() && x + hint.width() > rect.right() + 1) {
                x = rect.x();
                y += rowHeight + _spacing;
                rowHeight = 0;
            }
            if (place) item->setGeometry(QRect(QPoint(x, y), hint));
            x += hint.width() + _spacing;
            rowHeight = std::max(rowHeight, hint.height());
        }
        return y + rowHeight - rect.y();
    }
    QList<QLayoutItem *> _items;
    int _spacing;
};

#pragma once

#include <QScrollArea>

// A row of cards wider than its room: it scrolls sideways by the wheel or by
// dragging, without a scroll bar of its own (arrows on a row of cards cut
// the last card and read as part of it). A drag that moves a card's press
// away scrolls instead of tapping the card.
class SideScrollStrip : public QScrollArea {
    Q_OBJECT
public:
    explicit SideScrollStrip(QWidget *parent = nullptr);
    // The row's widget; buttons in it are watched for drags when added
    // through `watch`.
    void setRow(QWidget *row);
    void watch(QWidget *child);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool _tracking = false;
    bool _dragging = false;
    int _pressX = 0;
    int _startValue = 0;
};


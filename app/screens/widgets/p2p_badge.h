#pragma once

#include <QSizeF>
#include <QWidget>

// The small letter badge over the live video that tells its transport: "P"
// (peer-to-peer) on green, "W" (the device's hotspot) on blue, anything else
// ("4G": the cloud) on orange. One letter is a circle of `size`; two or more
// make a pill 1.7 × `size` wide.
class P2pBadge : public QWidget {
    Q_OBJECT
public:
    P2pBadge(QString text, qreal size, QWidget *parent = nullptr);
    const QString &text() const { return _text; }
    // The badge's own geometry in logical pixels; the widget is that,
    // rounded up to whole pixels, and paints it from the top left.
    QSizeF badgeSize() const;
    qreal fontPixelSize() const;
    qreal cornerRadius() const { return _size / 2; }
    QColor fill() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _text;
    qreal _size;
};

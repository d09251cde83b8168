#pragma once

#include <QWidget>

class QVariantAnimation;

// A small animated camera on two feet, shown while a live picture is
// awaited: it bobs, looks from side to side, blinks, steps and flashes its
// lamp, once every 900 ms.
class LiveSwitchingCam : public QWidget {
    Q_OBJECT
public:
    LiveSwitchingCam(double size, bool shadow, QWidget *parent = nullptr);
    QSize sizeHint() const override;
    // The animation value 0..1 (tests pin it to draw one moment).
    double t() const { return _t; }
    void setT(double t);
    // Stops the animation (screenshots).
    void freeze(double t);

    // The painter of one moment, in a box of `size` x 0.85 `size`.
    static void paint(QPainter &p, double size, double t, bool shadow);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double _size;
    bool _shadow;
    double _t = 0;
    QVariantAnimation *_c = nullptr;
};

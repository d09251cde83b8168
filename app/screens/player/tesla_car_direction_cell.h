#pragma once

// The small black cell between the side tiles of a three-camera grid: a car
// seen from above with three blue beams at its front (front cameras) or at
// its back (rear cameras), and a hand that presses on the car once a second
// and leaves a blue ripple, inviting a tap. The grid handles the tap.

#include <QPointF>
#include <QSizeF>
#include <QWidget>

class QPainter;
class QVariantAnimation;

// Beams and car, in design units: the design point (90, 116) lies at the
// centre of the cell.
class CarDirectionPainter {
public:
    explicit CarDirectionPainter(bool rear) : _rear(rear) {}
    static double scaleFor(QSizeF size);
    // Where the finger presses: the design point (90, 132) on screen.
    static QPointF toCell(QSizeF size);
    void paint(QPainter &painter, QSizeF size) const;

private:
    void _paintSensors(QPainter &painter) const;
    static void _paintCar(QPainter &painter);
    bool _rear;
};

// The ring left by the press.
class TapRipplePainter {
public:
    TapRipplePainter(QPointF tap, double t, double scale) : _tap(tap), _t(t), _scale(scale) {}
    void paint(QPainter &painter) const;
    // The radius and alpha drawn at this progress; radius 0 when nothing.
    double radius() const;
    double alpha() const;

private:
    QPointF _tap;
    double _t;
    double _scale;
};

class TeslaCarDirectionCell : public QWidget {
    Q_OBJECT
public:
    explicit TeslaCarDirectionCell(bool rear, QWidget *parent = nullptr);
    ~TeslaCarDirectionCell() override;

    bool rear() const { return _rear; }
    void setRear(bool rear);
    // The animation's value, 0 to 1.
    double progress() const;
    bool running() const;
    // Holds the hand at one point of its cycle (screenshots).
    void freezeAt(double t);
    // How far the finger is pressed at progress t, 0 (up) to 1 (down).
    static double _pressAt(double t);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _paintHand(QPainter &painter, QPointF tap, double s, double t) const;
    bool _rear;
    QVariantAnimation *_tap;
};

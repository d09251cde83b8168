#pragma once

// The small black cell between the side tiles of a three-camera grid: a car
// seen from above with three blue beams at its front (front cameras) or at
// its back (rear cameras), and a hand that presses on the car once a second
// and leaves a blue ripple, inviting a tap. The grid handles the tap.
//
// The cell ticks all the time a group plays, on the same UI thread as the
// players' pictures, so it draws in two layers: the car (background, beams
// and car) is drawn into a picture of its own once per `rear`, size and
// device pixel ratio, and a tick repaints only the box of the hand and the
// ripple over that picture. The hand itself is a picture made once per size
// and moved and scaled per tick.

#include <QImage>
#include <QPixmap>
#include <QPointF>
#include <QRegion>
#include <QSizeF>
#include <QTransform>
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
    // How many times the car layer has been drawn.
    int carLayerRenders() const { return _carRenders; }
    // What the hand and the ripple cover at progress t, in the cell's pixels.
    QRect handLayerBox(double t) const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // The hand's picture for one size and device pixel ratio, and where it
    // goes while the finger is lifted.
    struct HandGlyph {
        QSize size;
        qreal dpr = 0;
        // The picture's corner: on the device's pixel grid, so that the lifted
        // hand is copied, not resampled.
        QPointF origin;
        // The top-left of the glyph's box and its fingertip, lifted.
        QPointF lifted;
        QPointF tip;
        // The picture's size in the cell's pixels.
        QSizeF extent;
        QImage image;
    };
    HandGlyph _handPlace() const;
    const HandGlyph &_handGlyph();
    // Where the hand's picture goes at press p, moved down and scaled about
    // the fingertip.
    QTransform _handPlacement(const HandGlyph &place, double p) const;
    QRectF _handBounds(double p) const;
    QRectF _rippleBounds(double t) const;
    QRegion _changedBetween(double from, double to) const;
    void _tick();
    const QPixmap &_carLayer();
    bool _rear;
    QVariantAnimation *_tap;
    // The progress whose hand and ripple are on screen or marked for it.
    double _shown = 0;
    QPixmap _car;
    bool _carRear = false;
    QSize _carSize;
    qreal _carDpr = 0;
    int _carRenders = 0;
    HandGlyph _hand;
};

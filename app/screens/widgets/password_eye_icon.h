#pragma once

#include <QColor>
#include <QList>
#include <QPainterPath>
#include <QSizeF>
#include <QToolButton>
#include <QWidget>

#include <optional>

class QPainter;

// Draws the eye of the show/hide password buttons: open while the password
// is visible, closed while it is hidden. The outlines are stroked, never
// filled, on a 48 by 48 design square that is scaled by the shorter side of
// the canvas and centred, so the eye stays sharp at any size and pixel ratio.
class PasswordEyePainter {
public:
    static constexpr qreal kDesignSide = 48;
    static constexpr qreal kStrokeWidth = 4;  // design units

    PasswordEyePainter(bool open, QColor colour) : _open(open), _colour(colour) {}

    bool open() const { return _open; }
    QColor colour() const { return _colour; }

    // The outlines in design units, y pointing down: the almond and the
    // pupil (closed outlines)...
    static QList<QPainterPath> openPaths();
    // ... and the lid with its four lashes (open outlines).
    static QList<QPainterPath> closedPaths();

    // Strokes the outlines onto `painter` over a canvas of `size`, leaving the
    // painter's state as it found it.
    void paint(QPainter &painter, const QSizeF &size) const;
    // Whether a canvas painted by `previous` has to be painted again.
    bool shouldRepaint(const PasswordEyePainter &previous) const;

private:
    bool _open = false;
    QColor _colour;
};

// The painted eye as a square widget. Its side, colour and opacity are those
// the place it sits in asks for ("ambient"); unset, the side is 24 and the
// colour a dark grey. A disabled icon is drawn faded.
class PasswordEyeIcon : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDefaultSide = 24;
    static QColor defaultColour() { return QColor(85, 91, 102); }
    // How much of the colour a disabled icon keeps.
    static constexpr qreal kDisabledOpacity = 0.38;

    explicit PasswordEyeIcon(bool open = false, QWidget *parent = nullptr);

    bool isOpen() const { return _open; }
    void setOpen(bool open);

    // The ambient icon size; none gives 24.
    void setIconSide(std::optional<int> side);
    int iconSide() const { return _side.value_or(kDefaultSide); }
    // The ambient icon colour; none gives the default dark grey.
    void setColour(std::optional<QColor> colour);
    // The ambient icon opacity, 0 to 1: multiplies the colour's alpha.
    void setOpacity(qreal opacity);
    qreal opacity() const { return _opacity; }

    // The colour the eye is stroked with now: the ambient colour with the
    // ambient opacity (and the faded look while disabled) applied to its alpha.
    QColor strokeColour() const;
    PasswordEyePainter painter() const { return PasswordEyePainter(_open, strokeColour()); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void repaintIfChanged(const PasswordEyePainter &before);

    bool _open = false;
    std::optional<int> _side;
    std::optional<QColor> _colour;
    qreal _opacity = 1.0;
};

// A flat square button that shows a PasswordEyeIcon and nothing else. What
// a press does and the tooltip are the owner's. It stays out of the Tab
// chain: typing moves from field to field, the mouse reveals.
class PasswordEyeButton : public QToolButton {
    Q_OBJECT
public:
    static constexpr int kSide = 32;
    static constexpr int kIconSide = 20;

    explicit PasswordEyeButton(QWidget *parent = nullptr);

    PasswordEyeIcon *eye() const { return _eye; }
    bool isOpen() const { return _eye->isOpen(); }
    void setOpen(bool open) { _eye->setOpen(open); }

    QSize sizeHint() const override { return QSize(kSide, kSide); }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    PasswordEyeIcon *_eye;
};

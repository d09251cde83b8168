#pragma once

// The zoom views around a video picture: a pinch magnifies it (1 to 5
// times) about the fingers, one finger moves the magnified picture, a double
// tap returns to the whole picture; a badge shows the magnification; a
// four-in-one mosaic magnifies one quadrant on a tap. A touchpad's pinch
// arrives as the native zoom gesture; on a touch screen the zoom follows the
// touch points themselves. There is no zoom by mouse wheel or keyboard.

#include <QEvent>
#include <QPointF>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <vector>

class ZoomNotifier;
class QLabel;
class QPointingDevice;
class QTouchEvent;

// Where a zoomed picture goes: a point p of the picture is drawn at
// offset + scale * p. A widget that draws its picture itself (a video
// surface) takes the transform; any other child is resized and moved.
class ZoomTarget {
public:
    virtual ~ZoomTarget() = default;
    virtual void setViewTransform(double scale, QPointF offset) = 0;
};

class PinchZoom : public QWidget {
    Q_OBJECT
public:
    PinchZoom(QWidget *child, double maxScale = 5, ZoomNotifier *notifier = nullptr,
              Qt::Alignment badgeAlignment = Qt::AlignTop | Qt::AlignHCenter, QWidget *parent = nullptr);

    double scale() const { return _scale; }
    QPointF offset() const { return _offset; }
    QWidget *child() const { return _child; }

    // One pinch step of `factor` (new scale = scale x factor) about `focal`.
    void pinchStep(double factor, QPointF focal);
    // The gesture ended: below 1.05 it snaps back to the whole picture.
    void pinchEnded();
    void reset();
    QPointF clamp(QPointF offset, double scale) const;

signals:
    // A second finger went down, or the system took the touch away: the
    // press under way is no tap, and whoever watches this view for taps
    // forgets it.
    void tapCancelled();

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    struct Pointer {
        int id;
        QPointF at;
    };
    struct Press {
        qint64 ms;
        QPointF global;
    };

    void _apply(double scale, QPointF offset);
    void _place();
    void _touch(QTouchEvent *event);
    void _pointerDown(int id, QPointF at);
    void _pointerGone(int id);
    void _begin();
    void _update();
    Pointer *_pointer(int id);
    void _mousePress(QPointF at, QPointF global, const QPointingDevice *device);
    void _mouse(QEvent::Type type, QPointF global, const QPointingDevice *device);
    void _touchCancelled();

    QWidget *_child;
    double _maxScale;
    ZoomNotifier *_notifier;
    Qt::Alignment _badgeAlignment;
    QWidget *_badge = nullptr;
    double _scale = 1;
    QPointF _offset;
    std::optional<QPointF> _dragFrom;

    // The fingers on the view, in the order they went down, and the pinch
    // of the first two.
    std::vector<Pointer> _pointers;
    std::optional<int> _pinchFirst;
    std::optional<int> _pinchSecond;
    double _startDistance = 0;
    double _startScale = 1;
    QPointF _startFocal;
    QPointF _startOffset;

    // The first finger of a touch is also a mouse, as it would be for a view
    // that took no touches: the drag, the double tap and the taps of the
    // parts underneath come from there.
    std::optional<int> _mouseFinger;
    QPointer<QWidget> _mouseTarget;
    bool _pressIsTap = false;
    std::optional<Press> _press;
    std::optional<Press> _lastTap;
};

// The magnification as a pill: icon, "2.5×", a level bar, and when wide the
// reset hint.
class ZoomBadge : public QWidget {
    Q_OBJECT
public:
    explicit ZoomBadge(QWidget *parent = nullptr);
    void setValues(double scale, double maxScale, bool wide);
    QSize sizeHint() const override;
    double fill() const;
    bool wide() const { return _wide; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double _scale = 1;
    double _maxScale = 5;
    bool _wide = false;
};

// A badge over a whole area, fed by a notifier; shown only above 1.
class PinchZoomBadge : public QWidget {
    Q_OBJECT
public:
    PinchZoomBadge(ZoomNotifier *notifier, double maxScale = 5,
                   Qt::Alignment alignment = Qt::AlignTop | Qt::AlignHCenter, QWidget *parent = nullptr);
    ZoomBadge *badge() const { return _badge; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _update();
    ZoomNotifier *_notifier;
    double _maxScale;
    Qt::Alignment _alignment;
    ZoomBadge *_badge;
};

enum class QuadRegion { topLeft, topRight, bottomLeft, bottomRight };
QString quadRegionText(QuadRegion region);

class QuadRegionViewport : public QWidget {
    Q_OBJECT
public:
    QuadRegionViewport(QWidget *child, QString hintLabel, QString backLabel, bool enabled, QWidget *parent = nullptr);
    void setEnabledForTaps(bool enabled);
    std::optional<QuadRegion> _effective() const { return _focused; }
    void _setFocused(std::optional<QuadRegion> region);
    // The chip's text, empty when there is none.
    QString chipText() const;

    // Raw pointer handling (also fed from the child's events).
    void _onPointerDown(QPointF at);
    void _onPointerUp(QPointF at);
    void _onPointerCancel() { _downAt.reset(); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void _place();
    QWidget *_child;
    QString _hintLabel;
    QString _backLabel;
    bool _tapEnabled;
    std::optional<QuadRegion> _focused;
    std::optional<QPointF> _downAt;
    QLabel *_chip;
};

#pragma once

// The picture of a player on screen: libmpv's render API into a
// QOpenGLWidget where there is OpenGL, its software renderer into an image
// elsewhere (the offscreen platform of tests and screenshots). One render
// context per player: a surface claims it when it is made and gives it back
// when it goes, so the shared live player's surface can move between
// screens.

#include "screens/player/zoom_views.h"

#include <QPointer>
#include <QWidget>

class MpvPlayer;

class MpvVideoSurface : public ZoomTarget {
public:
    ~MpvVideoSurface() override = default;
    // A surface for `player` that suits this display.
    static QWidget *create(MpvPlayer *player, QWidget *parent = nullptr);
    static MpvVideoSurface *of(QWidget *widget) { return dynamic_cast<MpvVideoSurface *>(widget); }
    // Show the whole picture (bars where the ratios differ) or fill the area.
    virtual void setContain(bool contain) = 0;
    // The error of the render context, empty when it draws.
    virtual QString surfaceError() const = 0;
    // The OpenGL framebuffer it draws into, -1 for the software renderers.
    virtual int framebufferId() const { return -1; }
    // How many picture buffers it has made so far (the surface that draws on
    // a thread of its own; the others draw in place and say 0).
    virtual int pictureBuffersMade() const { return 0; }

protected:
    // The view's zoom becomes libmpv's zoom and pan, and the fit its aspect
    // rule, so the picture is drawn at the view's size whatever the
    // magnification.
    static void applyView(MpvPlayer *player, bool contain, double scale, QPointF offset, QSize size);
};

// The OpenGL surface (a QOpenGLWidget) is a library of its own beside the app
// library, data/libgl_video.so, opened when a first picture is drawn through
// OpenGL: Qt OpenGL Widgets, loaded and relocated with the app library,
// held back the first frame of every start by over a millisecond. It
// exports `QWidget *ravo_mpv_gl_surface(MpvPlayer *, QWidget *parent)`.
inline constexpr const char *kMpvGlSurfaceEntry = "ravo_mpv_gl_surface";
using MpvGlSurfaceEntry = QWidget *(*)(MpvPlayer *player, QWidget *parent);

// Software renderer: the frame read back and painted scaled.
class MpvSoftwareSurface : public QWidget, public MpvVideoSurface {
    Q_OBJECT
public:
    explicit MpvSoftwareSurface(MpvPlayer *player, QWidget *parent = nullptr);
    ~MpvSoftwareSurface() override;
    void setContain(bool contain) override;
    void setViewTransform(double scale, QPointF offset) override;
    QString surfaceError() const override { return _error; }
    int framesShown() const { return _frames; }
    // The picture last read back from libmpv (what the tests and the delay
    // bench compare with the source).
    const QImage &lastFrame() const { return _frame; }

signals:
    // A new picture was read back (before it is painted).
    void frameShown();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPointer<MpvPlayer> _player;
    QImage _frame;
    QString _error;
    bool _contain = true;
    double _scale = 1;
    QPointF _offset;
    int _frames = 0;
};

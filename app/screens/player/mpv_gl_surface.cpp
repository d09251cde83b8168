// The OpenGL surface's library (data/libgl_video.so): see mpv_video_surface.h.
#include "screens/player/mpv_video_surface.h"

#include "playback/mpv_library.h"
#include "playback/mpv_player.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>

namespace {

// The render API into the widget's framebuffer. The zoom becomes libmpv's
// zoom and pan, so the picture is drawn at the view's size whatever the
// magnification.
class MpvGlSurface : public QOpenGLWidget, public MpvVideoSurface {
public:
    MpvGlSurface(MpvPlayer *player, QWidget *parent) : QOpenGLWidget(parent), _player(player) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        if (_player) QObject::connect(_player, &MpvPlayer::frameReady, this, [this] { update(); });
    }
    ~MpvGlSurface() override {
        // The base class destroys the context after this: nothing of this
        // object may run then.
        QObject::disconnect(_contextSub);
        if (_claimed && _player) {
            makeCurrent();
            _player->releaseRenderContext();
            doneCurrent();
        }
    }
    void setContain(bool contain) override {
        _contain = contain;
        _applyView();
    }
    void setViewTransform(double scale, QPointF offset) override {
        _scale = scale;
        _offset = offset;
        _applyView();
    }
    QString surfaceError() const override { return _error; }
    int framebufferId() const override { return int(defaultFramebufferObject()); }

protected:
    void initializeGL() override {
        if (!_player || _claimed) return;
        static const auto procAddress = [](void *, const char *name) -> void * {
            QOpenGLContext *current = QOpenGLContext::currentContext();
            return current ? reinterpret_cast<void *>(current->getProcAddress(name)) : nullptr;
        };
        mpv_opengl_init_params init{procAddress, nullptr};
        const char *apiType = MPV_RENDER_API_TYPE_OPENGL;
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_API_TYPE, const_cast<char *>(apiType)},
            {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &init},
            {MPV_RENDER_PARAM_INVALID, nullptr},
        };
        _claimed = _player->createRenderContext(params, &_error) != nullptr;
        // A move to another window gives the widget a new GL context: the
        // render context goes with the old one and is made again.
        QObject::disconnect(_contextSub);
        _contextSub = QObject::connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, [this] {
            if (!_claimed || !_player) return;
            makeCurrent();
            _player->releaseRenderContext();
            doneCurrent();
            _claimed = false;
        });
        _applyView();
    }
    void paintGL() override {
        if (!_claimed || !_player) {
            QOpenGLFunctions *gl = context()->functions();
            gl->glClearColor(0, 0, 0, 1);
            gl->glClear(GL_COLOR_BUFFER_BIT);
            return;
        }
        const qreal ratio = devicePixelRatioF();
        mpv_opengl_fbo fbo{int(defaultFramebufferObject()), int(width() * ratio), int(height() * ratio), 0};
        int flipY = 1;
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
            {MPV_RENDER_PARAM_FLIP_Y, &flipY},
            {MPV_RENDER_PARAM_INVALID, nullptr},
        };
        const MpvApi *api = MpvLibrary::api();
        if (api && _player->renderContext()) api->renderRender(_player->renderContext(), params);
    }

private:
    void _applyView() { MpvVideoSurface::applyView(_player, _contain, _scale, _offset, size()); }

    QPointer<MpvPlayer> _player;
    QMetaObject::Connection _contextSub;
    QString _error;
    bool _claimed = false;
    bool _contain = true;
    double _scale = 1;
    QPointF _offset;
};

}  // namespace

extern "C" Q_DECL_EXPORT QWidget *ravo_mpv_gl_surface(MpvPlayer *player, QWidget *parent) {
    return new MpvGlSurface(player, parent);
}

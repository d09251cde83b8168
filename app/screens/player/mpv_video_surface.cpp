#include "screens/player/mpv_video_surface.h"

#include "playback/mpv_library.h"
#include "playback/mpv_player.h"

#include <QGuiApplication>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QPainter>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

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
    void _applyView() {
        if (!_player) return;
        _player->setProperty("keepaspect", _contain ? u"yes"_s : u"no"_s);
        const double w = std::max(1, width()), h = std::max(1, height());
        _player->setProperty("video-zoom", QString::number(std::log2(_scale), 'f', 6));
        // mpv zooms about the centre; the view about its top-left corner.
        const double panX = (_offset.x() - w / 2 * (1 - _scale)) / (w * _scale);
        const double panY = (_offset.y() - h / 2 * (1 - _scale)) / (h * _scale);
        _player->setProperty("video-pan-x", QString::number(panX, 'f', 6));
        _player->setProperty("video-pan-y", QString::number(panY, 'f', 6));
    }

    QPointer<MpvPlayer> _player;
    QMetaObject::Connection _contextSub;
    QString _error;
    bool _claimed = false;
    bool _contain = true;
    double _scale = 1;
    QPointF _offset;
};

}  // namespace

QWidget *MpvVideoSurface::create(MpvPlayer *player, QWidget *parent) {
    const QString platform = QGuiApplication::platformName();
    if (platform == u"offscreen"_s || platform == u"minimal"_s || qEnvironmentVariableIsSet("RAVO_SOFTWARE_VIDEO"))
        return new MpvSoftwareSurface(player, parent);
    return new MpvGlSurface(player, parent);
}

MpvSoftwareSurface::MpvSoftwareSurface(MpvPlayer *player, QWidget *parent) : QWidget(parent), _player(player) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    if (!_player) return;
    _error = _player->attachSoftwareRenderer();
    QObject::connect(_player, &MpvPlayer::frameReady, this, [this] {
        if (!_player) return;
        const MpvFrame frame = _player->renderSoftware();
        if (frame.isNull()) return;
        _frame = QImage(reinterpret_cast<const uchar *>(frame.rgb0.constData()), frame.width, frame.height,
                        frame.stride, QImage::Format_RGBX8888)
                     .copy();
        ++_frames;
        update();
        emit frameShown();
    });
}

MpvSoftwareSurface::~MpvSoftwareSurface() {
    if (_player && _error.isEmpty()) _player->releaseRenderContext();
}

void MpvSoftwareSurface::setContain(bool contain) {
    _contain = contain;
    update();
}

void MpvSoftwareSurface::setViewTransform(double scale, QPointF offset) {
    _scale = scale;
    _offset = offset;
    update();
}

void MpvSoftwareSurface::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (_frame.isNull()) return;
    p.translate(_offset);
    p.scale(_scale, _scale);
    QRectF target(rect());
    if (_contain) {
        const QSizeF fitted = QSizeF(_frame.size()).scaled(size(), Qt::KeepAspectRatio);
        target = QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    }
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.drawImage(target, _frame);
}

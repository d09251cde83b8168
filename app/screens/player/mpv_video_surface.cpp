#include "screens/player/mpv_video_surface.h"

#include "core/app_log.h"
#include "core/app_module.h"
#include "playback/mpv_player.h"

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QList>
#include <QPainter>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {


// libmpv's software renderer on a thread of its own, drawing at the
// surface's pixel size, for displays whose OpenGL is itself rasterised on
// the CPU (Xvfb, a machine without a GPU driver): there the render API
// would convert, scale and rasterise every picture on the UI thread, and
// four players take the UI loop's whole time. Here the UI thread only
// copies finished pictures to the screen.
class MpvThreadedSurface : public QWidget, public MpvVideoSurface {
public:
    MpvThreadedSurface(MpvPlayer *player, QWidget *parent) : QWidget(parent), _player(player) {
        setAttribute(Qt::WA_OpaquePaintEvent);
        if (!_player) return;
        _error = _player->attachSoftwareRenderer();
        if (!_error.isEmpty()) return;
        _context = _player->renderContext();
        QObject::connect(_player, &MpvPlayer::frameReady, this, [this] { _request(false); });
        // The player may free the context (dispose, a hand-over) while a
        // picture is being drawn: the thread ends before it goes.
        QObject::connect(
            _player, &MpvPlayer::renderContextReleasing, this,
            [this] {
                _stopWorker();
                _context = nullptr;
            },
            Qt::DirectConnection);
        _worker = std::thread([this] { _run(); });
        _applyView();
    }
    ~MpvThreadedSurface() override {
        _stopWorker();
        if (_player && _context) _player->releaseRenderContext();
    }
    void setContain(bool contain) override {
        _contain = contain;
        _applyView();
        _request(true);
    }
    void setViewTransform(double scale, QPointF offset) override {
        _scale = scale;
        _offset = offset;
        _applyView();
        _request(true);
    }
    QString surfaceError() const override { return _error; }
    int pictureBuffersMade() const override { return _buffersMade.load(std::memory_order_relaxed); }

protected:
    void resizeEvent(QResizeEvent *event) override {
        QWidget::resizeEvent(event);
        _applyView();
        _request(true);
    }
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        {
            std::lock_guard lock(_mutex);
            if (_ready) {
                // The picture shown until now is drawn into again.
                _keepSpare(std::move(_shown));
                _shown = std::move(_latest);
                _latest = QImage();
                _ready = false;
            }
        }
        if (_shown.isNull()) {
            p.fillRect(rect(), Qt::black);
            return;
        }
        // A picture of the size before a resize is stretched until the next
        // one arrives.
        p.drawImage(rect(), _shown);
    }

private:
    void _applyView() { MpvVideoSurface::applyView(_player, _contain, _scale, _offset, size()); }

    // With the lock held.
    void _keepSpare(QImage picture) {
        if (!picture.isNull() && _spares.size() < 2) _spares.append(std::move(picture));
    }

    void _request(bool redraw) {
        std::lock_guard lock(_mutex);
        if (!_running) return;
        const qreal ratio = devicePixelRatioF();
        _target = QSize(qRound(width() * ratio), qRound(height() * ratio));
        _wanted = true;
        _redraw = _redraw || redraw;
        _wake.notify_one();
    }

    void _stopWorker() {
        {
            std::lock_guard lock(_mutex);
            _running = false;
            _wake.notify_one();
        }
        if (_worker.joinable()) _worker.join();
    }

    void _run() {
        std::unique_lock lock(_mutex);
        for (;;) {
            _wake.wait(lock, [this] { return !_running || _wanted; });
            if (!_running) return;
            const QSize target = _target;
            const bool redraw = _redraw;
            _wanted = _redraw = false;
            mpv_render_context *context = _context;
            QImage picture = _spares.isEmpty() ? QImage() : _spares.takeLast();
            lock.unlock();
            const bool drawn = _draw(context, target, redraw, picture);
            lock.lock();
            if (!drawn) {
                _keepSpare(std::move(picture));
                continue;
            }
            // A picture replaced before it was shown is drawn into later.
            _keepSpare(std::exchange(_latest, std::move(picture)));
            const bool posted = _ready;
            _ready = true;
            // One pending paint at a time: a slow UI loop gets the newest
            // picture, not a queue of old ones.
            if (!posted) QMetaObject::invokeMethod(this, [this] { update(); }, Qt::QueuedConnection);
        }
    }

    // Draws the newest picture into `into`, in place when it has the size
    // and nobody else holds it: a picture is megabytes, and a new one for
    // every frame cost the allocator a block of that size 25 times a second
    // per surface (a mapping of its own, or room in a heap that outlives
    // the player: docs/performance.md). False when nothing was drawn.
    bool _draw(mpv_render_context *context, QSize target, bool redraw, QImage &into) {
        if (!context || target.isEmpty()) return false;
        if (into.size() != target || !into.isDetached()) {
            // Lines on 64-byte boundaries suit libmpv's scalers.
            const size_t stride = (size_t(target.width()) * 4 + 63) & ~size_t(63);
            void *pixels = std::aligned_alloc(64, stride * size_t(target.height()));
            if (!pixels) return false;
            into = QImage(static_cast<uchar *>(pixels), target.width(), target.height(), qsizetype(stride),
                          QImage::Format_RGBX8888, [](void *data) { std::free(data); }, pixels);
            _buffersMade.fetch_add(1, std::memory_order_relaxed);
        }
        return MpvPlayer::renderSoftwareInto(context, target.width(), target.height(), into.bits(),
                                             size_t(into.bytesPerLine()), !redraw);
    }

    QPointer<MpvPlayer> _player;
    mpv_render_context *_context = nullptr;
    QString _error;
    bool _contain = true;
    double _scale = 1;
    QPointF _offset;
    QImage _shown;

    std::mutex _mutex;
    std::condition_variable _wake;
    std::thread _worker;
    bool _running = true;
    bool _wanted = false;
    bool _redraw = false;
    bool _ready = false;
    QSize _target;
    QImage _latest;
    // Pictures to draw into: those taken off the screen, or replaced before
    // they were shown. Two, so that a UI loop late with its paints does not
    // have one freed and another made.
    QList<QImage> _spares;
    std::atomic<int> _buffersMade{0};
};

// Whether this display's OpenGL is a rasteriser on the CPU, asked once.
bool openGlOnCpu() {
    static const bool onCpu = [] {
        QOffscreenSurface surface;
        surface.create();
        QOpenGLContext context;
        if (!context.create() || !context.makeCurrent(&surface)) return true;
        const auto *text = reinterpret_cast<const char *>(context.functions()->glGetString(GL_RENDERER));
        const QByteArray renderer = QByteArray(text ? text : "").toLower();
        context.doneCurrent();
        return renderer.contains("llvmpipe") || renderer.contains("softpipe") || renderer.contains("swrast") ||
               renderer.contains("software");
    }();
    return onCpu;
}

// The OpenGL surface's library, opened by the first surface that draws
// through OpenGL; none, with the reason logged once, when it cannot be.
MpvGlSurfaceEntry glSurfaceEntry() {
    static const MpvGlSurfaceEntry entry = [] {
        QString error;
        auto resolved = reinterpret_cast<MpvGlSurfaceEntry>(appModuleEntry(u"gl_video"_s, kMpvGlSurfaceEntry, &error));
        if (!resolved) appPrint(u"[MPV] OpenGL 画面模块加载失败，改用软件绘制: "_s + error);
        return resolved;
    }();
    return entry;
}

// The render API into a QOpenGLWidget, or libmpv's software renderer on a
// thread where that cannot be had.
QWidget *makeGlSurface(MpvPlayer *player, QWidget *parent) {
    if (MpvGlSurfaceEntry entry = glSurfaceEntry()) return entry(player, parent);
    return new MpvThreadedSurface(player, parent);
}

}  // namespace

void MpvVideoSurface::applyView(MpvPlayer *player, bool contain, double scale, QPointF offset, QSize size) {
    if (!player) return;
    player->setProperty("keepaspect", contain ? u"yes"_s : u"no"_s);
    const double w = std::max(1, size.width()), h = std::max(1, size.height());
    player->setProperty("video-zoom", QString::number(std::log2(scale), 'f', 6));
    // mpv zooms about the centre; the view about its top-left corner.
    const double panX = (offset.x() - w / 2 * (1 - scale)) / (w * scale);
    const double panY = (offset.y() - h / 2 * (1 - scale)) / (h * scale);
    player->setProperty("video-pan-x", QString::number(panX, 'f', 6));
    player->setProperty("video-pan-y", QString::number(panY, 'f', 6));
}

QWidget *MpvVideoSurface::create(MpvPlayer *player, QWidget *parent) {
    // The two variables choose a surface for measurements and tests.
    if (qEnvironmentVariableIsSet("RAVO_OPENGL_VIDEO")) return makeGlSurface(player, parent);
    if (qEnvironmentVariableIsSet("RAVO_SOFTWARE_VIDEO")) return new MpvThreadedSurface(player, parent);
    // The offscreen platform of tests and screenshots draws each picture as
    // it comes, on the UI thread, so a test reads exactly what was shown.
    const QString platform = QGuiApplication::platformName();
    if (platform == u"offscreen"_s || platform == u"minimal"_s) return new MpvSoftwareSurface(player, parent);
    if (openGlOnCpu()) return new MpvThreadedSurface(player, parent);
    return makeGlSurface(player, parent);
}

MpvSoftwareSurface::MpvSoftwareSurface(MpvPlayer *player, QWidget *parent) : QWidget(parent), _player(player) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    if (!_player) return;
    _error = _player->attachSoftwareRenderer();
    QObject::connect(_player, &MpvPlayer::frameReady, this, [this] {
        if (!_player || !_player->renderSoftware(_frame)) return;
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

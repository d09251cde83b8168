#pragma once

// One libmpv player: a handle whose events are drained on the UI loop, the
// properties the screens watch, one render context (a video surface or the
// software renderer), and the per-source network rules (protocols, TLS).

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QString>

#include <atomic>
#include <span>
#include <utility>

struct mpv_handle;
struct mpv_render_context;
struct mpv_render_param;
struct MpvApi;

// A picture of the software renderer: 4 bytes per pixel, R, G, B, unused.
struct MpvFrame {
    int width = 0;
    int height = 0;
    int stride = 0;
    QByteArray rgb0;
    bool isNull() const { return width <= 0 || height <= 0; }
    // The pixel as 0xRRGGBB.
    quint32 rgb(int x, int y) const {
        const auto *p = reinterpret_cast<const uchar *>(rgb0.constData()) + qsizetype(y) * stride + x * 4;
        return (quint32(p[0]) << 16) | (quint32(p[1]) << 8) | p[2];
    }
};

// What a live player sets so that a loopback stream starts at once and stays
// near its head: a small probe, no cache, no audio, FLV read directly. Test
// players of a live stream use the same list.
std::span<const std::pair<const char *, const char *>> mpvLowLatencyLiveSettings();

// The lavf options ("demuxer-lavf-o") of a live opening with a probe window of
// `probeSize` bytes and no analysis beyond what the stream needs. FLV skips
// the buffering of what the probe reads: its sequence header tells the
// decoder everything before the first picture. MPEG-TS keeps it: there the
// probe has to read the first key frame to learn the picture size, and
// without the buffer that frame never reaches the decoder, which then shows
// pictures without their reference until the next key frame.
QString mpvLiveLavfOptions(int probeSize, bool transportStream);

struct MpvPlayerSettings {
    // libmpv's log messages at this level and above ("warn", "error").
    QString logLevel = QStringLiteral("warn");
};

class MpvPlayer : public QObject {
    Q_OBJECT
public:
    explicit MpvPlayer(const MpvPlayerSettings &settings = {}, QObject *parent = nullptr);
    ~MpvPlayer() override;
    MpvPlayer(const MpvPlayer &) = delete;
    MpvPlayer &operator=(const MpvPlayer &) = delete;

    // False when libmpv could not be loaded or started; `error` says why.
    bool ok() const { return _mpv != nullptr; }
    const QString &error() const { return _error; }
    mpv_handle *handle() const { return _mpv; }
    const QString &logLevel() const { return _settings.logLevel; }

    // Sets a property; returns libmpv's error text, empty on success.
    // `demuxer-lavf-o` keeps the current source's protocol list.
    QString setProperty(const char *name, const QString &value);
    QString property(const char *name) const;

    // The network rules of one location, set before its `loadfile`.
    struct SourceRules {
        QString protocols;  // ffmpeg protocol names, comma separated
        bool tlsVerify = false;
        QString caFile;  // empty: the system's store
    };
    static SourceRules rulesFor(const QString &location);

    // Applies the rules of `location` and loads it, playing unless
    // `startPaused`. Returns the error text, empty on success.
    QString open(const QString &location, bool startPaused = false);
    void stop();
    void setPaused(bool paused);
    void seekMs(qint64 ms);
    // Destroys the engine now; every later call does nothing.
    void dispose();

    // What the player reported last.
    int videoWidth() const { return _width; }
    int videoHeight() const { return _height; }
    qint64 positionMs() const { return _positionMs; }
    qint64 durationMs() const { return _durationMs; }
    bool paused() const { return _paused; }
    bool eofReached() const { return _eof; }
    bool initialised() const { return _initialised; }
    // The protocols the current source may use (folded into demuxer-lavf-o).
    const QString &protocols() const { return _protocols; }

    // One render context per handle: a second one is refused with an error.
    // The player frees it before the engine; `releaseRenderContext` gives it
    // back (the shared player's surface moves between screens).
    mpv_render_context *createRenderContext(mpv_render_param *params, QString *errorText);
    void releaseRenderContext();
    bool hasRenderContext() const { return _render != nullptr; }
    mpv_render_context *renderContext() const { return _render; }

    // The software renderer: no GL, frames read back as images.
    QString attachSoftwareRenderer();
    // The current picture at its display size; null before the first frame.
    MpvFrame renderSoftware();
    // The same into `into`, drawn in place when it already has that size
    // (a picture of a clip is megabytes: a new buffer per frame costs a page
    // fault per 4 KiB). False before the first frame.
    bool renderSoftware(QImage &into);
    int framesRendered() const { return _framesRendered; }
    // Draws the current picture of the software renderer `context` into
    // `pixels` (rgb0, `stride` bytes a line) at w x h, placed as the player's
    // aspect, zoom and pan properties say. Callable from any thread, one call
    // at a time per context, never while the context is being released.
    // With `onlyNew`, draws nothing and returns false unless libmpv has a
    // new picture.
    static bool renderSoftwareInto(mpv_render_context *context, int w, int h, void *pixels, size_t stride,
                                   bool onlyNew);

signals:
    void ready();
    void logLine(const QString &level, const QString &prefix, const QString &text);
    void errorOccurred(const QString &text);
    void eofReachedChanged(bool value);
    void widthChanged(int width);
    void positionChanged(qint64 ms);
    void durationChanged(qint64 ms);
    void pausedChanged(bool paused);
    void fileLoaded();
    void playbackRestarted();
    // The render context has a new frame to draw (any render context).
    void frameReady();
    // The render context is about to be freed: a surface that renders on a
    // thread of its own stops that thread first.
    void renderContextReleasing();

private:
    void _drain();
    void _scheduleDrain();
    void _scheduleFrame();
    static void _wakeup(void *self);
    static void _renderUpdate(void *self);

    const MpvApi *_api = nullptr;
    mpv_handle *_mpv = nullptr;
    mpv_render_context *_render = nullptr;
    MpvPlayerSettings _settings;
    QString _error;
    QString _lavfOptions;
    QString _protocols;
    std::atomic<bool> _drainPending{false};
    std::atomic<bool> _framePending{false};
    bool _initialised = false;
    bool _softwareRender = false;
    int _framesRendered = 0;
    int _width = 0;
    int _height = 0;
    qint64 _positionMs = 0;
    qint64 _durationMs = 0;
    bool _paused = true;
    bool _eof = false;
};

#pragma once

// One libmpv player: a handle whose events are drained on the UI loop, the
// properties the screens watch, one render context (a video surface or the
// software renderer), and the per-source network rules (protocols, TLS).
// The engine is made and ended on a worker thread, and what is asked of it
// without needing an answer goes as a request that nothing waits for:
// libmpv's creation, its end and its synchronous calls wait for the core,
// and a grid of players waiting on the UI thread froze the window.

#include <QByteArray>
#include <QFuture>
#include <QFutureWatcher>
#include <QHash>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPromise>
#include <QString>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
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
    MpvPlayerSettings(QString level = QStringLiteral("warn"), QList<std::pair<QByteArray, QByteArray>> set = {})
        : logLevel(std::move(level)), options(std::move(set)) {}
    // libmpv's log messages at this level and above ("warn", "error").
    QString logLevel;
    // Options set before the engine starts, after the player's own (so
    // these win).
    QList<std::pair<QByteArray, QByteArray>> options;
};

// An answer that coroutines await as a QFuture. It is given once; one that
// goes away unanswered gives `fallback`, so no waiter is left waiting.
template <typename T>
class MpvAnswer {
public:
    explicit MpvAnswer(T fallback = T()) : _fallback(std::move(fallback)) { _promise.start(); }
    ~MpvAnswer() { give(_fallback); }
    MpvAnswer(const MpvAnswer &) = delete;
    MpvAnswer &operator=(const MpvAnswer &) = delete;
    QFuture<T> future() { return _promise.future(); }
    bool given() const { return _given; }
    void give(T value) {
        if (_given) return;
        _given = true;
        _promise.addResult(std::move(value));
        _promise.finish();
    }

private:
    QPromise<T> _promise;
    T _fallback;
    bool _given = false;
};

class MpvPlayer : public QObject {
    Q_OBJECT
public:
    // The player without its engine: `start` makes that.
    explicit MpvPlayer(const MpvPlayerSettings &settings = {}, QObject *parent = nullptr);
    // Ends the engine as `dispose` does, without waiting for it.
    ~MpvPlayer() override;
    MpvPlayer(const MpvPlayer &) = delete;
    MpvPlayer &operator=(const MpvPlayer &) = delete;

    // Makes the engine on the players' worker thread (libmpv's creation,
    // options and initialisation wait for its core) and takes it in on this
    // thread, where its events are drained; `ready` is emitted then. The
    // answer is `ok()`; every call gives the same one. A player disposed
    // before its engine was there answers false.
    QFuture<bool> start();
    // Started and not yet answered.
    bool starting() const { return _creation.isValid() && !_started.given(); }
    // False until the engine is made, and when libmpv could not be loaded or
    // started (`error` says why) or the player was disposed.
    bool ok() const { return _mpv != nullptr; }
    const QString &error() const { return _error; }
    mpv_handle *handle() const { return _mpv; }
    const QString &logLevel() const { return _settings.logLevel; }

    // Sets a property without waiting for the engine. The engine carries out
    // the requests of a player (these, `setPropertyChecked`, `open`, `stop`,
    // `setPaused`, `seekTo`, `settled`) in the order they were made; a
    // synchronous call (`property`) may overtake them. Returns what libmpv
    // refused at once, empty once the request is queued; a failure the
    // engine reports later is logged. `demuxer-lavf-o` keeps the current
    // source's protocol list.
    QString setProperty(const char *name, const QString &value);
    // The same, with the engine's answer: libmpv's error text, empty on
    // success.
    QFuture<QString> setPropertyChecked(const char *name, const QString &value);
    // Finished once the engine has carried out every request made before.
    QFuture<void> settled();
    // Reads a property; waits for the engine's answer.
    QString property(const char *name) const;

    // The network rules of one location, set before its `loadfile`.
    struct SourceRules {
        QString protocols;  // ffmpeg protocol names, comma separated
        bool tlsVerify = false;
        QString caFile;  // empty: the system's store
    };
    static SourceRules rulesFor(const QString &location);

    // Applies the rules of `location` and loads it, playing unless
    // `startPaused`, all as requests. The answer is the load command's error
    // text, empty when the engine took it; the load's own failure (a file
    // it cannot read) comes as `errorOccurred`, and so does a refused load
    // command.
    QFuture<QString> open(const QString &location, bool startPaused = false);
    // Unloads what plays. The answer comes once the engine plays nothing
    // (idle, its video chain gone), or after `kStopLimitMs`: a render
    // context let go of then costs no rebuilding of a video chain.
    QFuture<QString> stop();
    static constexpr int kStopLimitMs = 3000;
    void setPaused(bool paused);
    void seekMs(qint64 ms) { seekTo(double(ms)); }
    // Milliseconds from the start, fractions kept (four decimals of a
    // second reach libmpv).
    void seekTo(double ms);
    // Ends the engine. A render context its surface still holds is freed
    // here first (the `vo` switch before it and the free are the only engine
    // work left on this thread); the engine is destroyed on the worker
    // thread, after its making when that is still under way. The future
    // finishes when the engine is gone; every later call does nothing.
    QFuture<void> dispose();

    // How many engines of all players exist now (made and not yet ended).
    static int enginesAlive();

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
    struct Made {
        mpv_handle *handle = nullptr;
        // Why there is none: "load", "create" or "initialize".
        QByteArray failedAt;
    };
    static Made _makeEngine(MpvPlayerSettings settings);
    static void _endEngine(mpv_handle *handle);
    void _adopt();
    // What a call without an engine answers.
    QString _noEngine() const;
    // A request with an id, remembered until the engine answers it.
    quint64 _request(const char *what, bool answered, bool load = false);
    void _answer(quint64 id, int error);
    void _answerAllGone();
    // A request whose answer is awaited; `send` makes the call with its id.
    QFuture<QString> _answered(const char *what, bool load, const std::function<QString(quint64)> &send);
    // The value written for `name` (`demuxer-lavf-o` with the protocols).
    QByteArray _written(const char *name, const QString &value);
    QString _setAsync(const char *name, const QByteArray &value, quint64 id);
    QString _commandAsync(std::initializer_list<const char *> args, quint64 id);
    void _drain();
    void _scheduleDrain();
    void _scheduleFrame();
    static void _wakeup(void *self) noexcept;
    static void _renderUpdate(void *self) noexcept;

    const MpvApi *_api = nullptr;
    mpv_handle *_mpv = nullptr;
    mpv_render_context *_render = nullptr;
    MpvPlayerSettings _settings;
    QString _error;
    QString _lavfOptions;
    QString _protocols;
    QFuture<Made> _creation;
    QFutureWatcher<Made> *_creationWatch = nullptr;
    MpvAnswer<bool> _started{false};
    bool _disposed = false;
    QFuture<void> _ended;
    struct Pending {
        QByteArray what;
        bool load = false;
        std::shared_ptr<MpvAnswer<QString>> answer;
    };
    QHash<quint64, Pending> _pending;
    quint64 _nextRequest = 1;
    // The switch to libmpv's output while it is queued.
    quint64 _voRequest = 0;
    // Stops answered by the engine, waiting for it to be idle.
    QList<std::shared_ptr<MpvAnswer<QString>>> _stopWaiters;
    bool _idle = true;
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

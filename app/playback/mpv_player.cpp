#include "playback/mpv_player.h"

#include "cloud/cloud_http.h"
#include "core/app_log.h"
#include "core/l10n.h"
#include "playback/mpv_library.h"

#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>
#include <QVarLengthArray>
#include <QtConcurrent/QtConcurrentRun>

#include <clocale>
#include <cmath>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {

enum Observed : uint64_t { obsWidth = 1, obsHeight, obsPosition, obsDuration, obsPause, obsEof, obsIdle };

QString levelText(const char *level) { return level ? QString::fromUtf8(level) : QString(); }

// The thread that makes and ends engines: libmpv's creation and its end wait
// for the core's threads, tens to hundreds of milliseconds each. Two, so a
// player ending does not hold up the making of the next; a change makes and
// ends them one after another anyway.
QThreadPool &enginePool() {
    static QThreadPool *pool = [] {
        auto *made = new QThreadPool;
        made->setMaxThreadCount(2);
        return made;
    }();
    return *pool;
}

std::atomic<int> g_enginesAlive{0};

}  // namespace

MpvPlayer::MpvPlayer(const MpvPlayerSettings &settings, QObject *parent) : QObject(parent), _settings(settings) {
    for (const auto &[name, value] : std::as_const(_settings.options))
        if (name == "demuxer-lavf-o") _lavfOptions = QString::fromUtf8(value);
}

MpvPlayer::~MpvPlayer() { dispose(); }

int MpvPlayer::enginesAlive() { return g_enginesAlive.load(); }

MpvPlayer::Made MpvPlayer::_makeEngine(MpvPlayerSettings settings) {
    Made made;
    const MpvApi *api = MpvLibrary::api();
    if (!api) {
        made.failedAt = "load";
        return made;
    }
    mpv_handle *mpv = api->create();
    if (!mpv) {
        made.failedAt = "mpv_create";
        return made;
    }
    const std::pair<const char *, const char *> options[] = {
        {"terminal", "no"},
        {"config", "no"},
        {"input-default-bindings", "no"},
        // No user scripts (nor the ytdl hook): nothing runs that the app did
        // not ask for.
        {"load-scripts", "no"},
        {"idle", "yes"},
        {"pause", "yes"},
        {"keep-open", "yes"},
        {"hr-seek", "yes"},
        // Drawn only through a render context; until one attaches, nothing.
        {"vo", "null"},
        {"demuxer-max-bytes", "33554432"},
        {"demuxer-max-back-bytes", "33554432"},
        // A grid of players must never block the UI thread waiting for a
        // vsync of its own.
        {"video-timing-offset", "0"},
        {"tls-verify", "yes"},
    };
    for (const auto &[name, value] : options) api->setOptionString(mpv, name, value);
    for (const auto &[name, value] : std::as_const(settings.options))
        api->setOptionString(mpv, name.constData(), value.constData());
    api->requestLogMessages(mpv, settings.logLevel.toUtf8().constData());
    if (api->initialize(mpv) < 0) {
        api->terminateDestroy(mpv);
        made.failedAt = "mpv_initialize";
        return made;
    }
    api->setPropertyString(mpv, "cache-on-disk", "no");
    api->observeProperty(mpv, obsWidth, "video-params/w", MPV_FORMAT_INT64);
    api->observeProperty(mpv, obsHeight, "video-params/h", MPV_FORMAT_INT64);
    api->observeProperty(mpv, obsPosition, "time-pos", MPV_FORMAT_DOUBLE);
    api->observeProperty(mpv, obsDuration, "duration", MPV_FORMAT_DOUBLE);
    api->observeProperty(mpv, obsPause, "pause", MPV_FORMAT_FLAG);
    api->observeProperty(mpv, obsEof, "eof-reached", MPV_FORMAT_FLAG);
    api->observeProperty(mpv, obsIdle, "idle-active", MPV_FORMAT_FLAG);
    g_enginesAlive.fetch_add(1);
    made.handle = mpv;
    return made;
}

void MpvPlayer::_endEngine(mpv_handle *handle) {
    if (!handle) return;
    MpvLibrary::api()->terminateDestroy(handle);
    g_enginesAlive.fetch_sub(1);
}

QFuture<bool> MpvPlayer::start() {
    if (!_creation.isValid() && !_disposed) {
        // libmpv refuses to start under a numeric locale whose decimal point
        // is not '.'; start-up sets it, and a player made elsewhere must not
        // fail. Set here: the locale is the process's, not the worker's.
        std::setlocale(LC_NUMERIC, "C");
        _creation = QtConcurrent::run(&enginePool(), &MpvPlayer::_makeEngine, _settings);
        _creationWatch = new QFutureWatcher<Made>(this);
        connect(_creationWatch, &QFutureWatcherBase::finished, this, [this] { _adopt(); });
        _creationWatch->setFuture(_creation);
    }
    return _started.future();
}

void MpvPlayer::_adopt() {
    delete std::exchange(_creationWatch, nullptr);
    // Only a player that is not disposed gets here: disposing takes the
    // engine's making over.
    const Made made = _creation.result();
    if (!made.handle) {
        _error = made.failedAt == "load" ? trf(u"无法加载播放组件: {0}"_s, {verbatim(MpvLibrary::error())})
                                         : trf(u"无法打开视频: {0}"_s, {verbatim(QString::fromLatin1(made.failedAt))});
        _started.give(false);
        return;
    }
    _api = MpvLibrary::api();
    _mpv = made.handle;
    _initialised = true;
    // Called at once when events are already waiting.
    _api->setWakeupCallback(_mpv, &MpvPlayer::_wakeup, this);
    _started.give(true);
    emit ready();
}

QFuture<void> MpvPlayer::dispose() {
    if (_disposed) return _ended;
    _disposed = true;
    _answerAllGone();
    if (_creationWatch) {
        // Still being made: it ends on the worker as soon as it is there.
        delete std::exchange(_creationWatch, nullptr);
        _started.give(false);
        _ended = _creation.then(&enginePool(), [](Made made) { _endEngine(made.handle); });
        return _ended;
    }
    _started.give(false);
    if (!_mpv) {
        _ended = QtFuture::makeReadyFuture();
        return _ended;
    }
    // The render context goes first, here: the engine must not outlive its
    // place to draw, and a surface that draws on its own thread stops that
    // first.
    releaseRenderContext();
    // No callback runs once this returns; what it posted finds no engine.
    _api->setWakeupCallback(_mpv, nullptr, nullptr);
    mpv_handle *handle = std::exchange(_mpv, nullptr);
    _ended = QtConcurrent::run(&enginePool(), &MpvPlayer::_endEngine, handle);
    return _ended;
}

QString MpvPlayer::_noEngine() const {
    if (!_error.isEmpty()) return _error;
    return _disposed ? u"the player has ended"_s : u"the player's engine is not made yet"_s;
}

quint64 MpvPlayer::_request(const char *what, bool answered, bool load) {
    const quint64 id = _nextRequest++;
    Pending pending;
    pending.what = what;
    pending.load = load;
    if (answered) pending.answer = std::make_shared<MpvAnswer<QString>>(u"the player has ended"_s);
    _pending.insert(id, std::move(pending));
    return id;
}

void MpvPlayer::_answer(quint64 id, int error) {
    auto found = _pending.find(id);
    if (found == _pending.end()) return;
    Pending pending = std::move(found.value());
    _pending.erase(found);
    const QString text = error < 0 ? QString::fromUtf8(_api->errorString(error)) : QString();
    if (pending.answer && !text.isEmpty()) {
        pending.answer->give(text);
    } else if (pending.answer && pending.what == "stop" && !_idle) {
        // Taken: answered once the engine has unloaded the file.
        _stopWaiters.append(pending.answer);
    } else if (pending.answer) {
        pending.answer->give(text);
    } else if (error < 0 && !pending.load) {
        appPrint(u"[MPV] "_s + QString::fromUtf8(pending.what) + u": "_s + text);
    }
    if (error < 0 && pending.load) emit errorOccurred(text);
}

void MpvPlayer::_answerAllGone() {
    // Each answer not given says the player has ended.
    QHash<quint64, Pending> pending = std::exchange(_pending, {});
    pending.clear();
    _stopWaiters.clear();
}

QString MpvPlayer::_setAsync(const char *name, const QByteArray &value, quint64 id) {
    const char *text = value.constData();
    const int rc = _api->setPropertyAsync(_mpv, id, name, MPV_FORMAT_STRING, &text);
    if (rc >= 0) return {};
    _pending.remove(id);
    return QString::fromUtf8(_api->errorString(rc));
}

QString MpvPlayer::_commandAsync(std::initializer_list<const char *> args, quint64 id) {
    QVarLengthArray<const char *, 8> list(args.begin(), args.end());
    list.append(nullptr);
    const int rc = _api->commandAsync(_mpv, id, list.data());
    if (rc >= 0) return {};
    _pending.remove(id);
    return QString::fromUtf8(_api->errorString(rc));
}

QByteArray MpvPlayer::_written(const char *name, const QString &value) {
    if (qstrcmp(name, "demuxer-lavf-o") != 0) return value.toUtf8();
    // A write replaces the whole list: the source's protocols go into every
    // one.
    _lavfOptions = value;
    QString written = value;
    if (!_protocols.isEmpty())
        written += (written.isEmpty() ? u""_s : u","_s) + u"protocol_whitelist=["_s + _protocols + u"]"_s;
    return written.toUtf8();
}

QFuture<QString> MpvPlayer::_answered(const char *what, bool load, const std::function<QString(quint64)> &send) {
    const quint64 id = _request(what, true, load);
    const std::shared_ptr<MpvAnswer<QString>> answer = _pending[id].answer;
    if (const QString refused = send(id); !refused.isEmpty()) return QtFuture::makeReadyFuture(refused);
    return answer->future();
}

QString MpvPlayer::setProperty(const char *name, const QString &value) {
    if (!_mpv) return _noEngine();
    return _setAsync(name, _written(name, value), _request(name, false));
}

QFuture<QString> MpvPlayer::setPropertyChecked(const char *name, const QString &value) {
    if (!_mpv) return QtFuture::makeReadyFuture(_noEngine());
    const QByteArray written = _written(name, value);
    return _answered(name, false, [&](quint64 id) { return _setAsync(name, written, id); });
}

QFuture<void> MpvPlayer::settled() {
    if (!_mpv) return QtFuture::makeReadyFuture();
    // Answered in turn after every request before it.
    return QFuture<void>(_answered("ignore", false, [&](quint64 id) { return _commandAsync({"ignore"}, id); }));
}

QString MpvPlayer::property(const char *name) const {
    if (!_mpv) return {};
    char *text = _api->getPropertyString(_mpv, name);
    if (!text) return {};
    const QString out = QString::fromUtf8(text);
    _api->free(text);
    return out;
}

MpvPlayer::SourceRules MpvPlayer::rulesFor(const QString &location) {
    SourceRules rules;
    const QUrl url(location);
    const QString scheme = url.scheme().toLower();
    if (scheme.isEmpty() || scheme == u"file"_s) {
        rules.protocols = u"file"_s;
        return rules;
    }
    rules.protocols = u"http,https,tcp,tls,crypto"_s;
    if (scheme == u"https"_s) {
        rules.tlsVerify = true;
        if (CloudHttp::isCloudUrl(url)) rules.caFile = CloudHttp::caBundlePath();
    }
    return rules;
}

QFuture<QString> MpvPlayer::open(const QString &location, bool startPaused) {
    if (!_mpv) return QtFuture::makeReadyFuture(_noEngine());
    const SourceRules rules = rulesFor(location);
    _protocols = rules.protocols;
    const QString listed = u"protocol_whitelist=["_s + _protocols + u"]"_s;
    // mpv's own network streams go through ffmpeg's protocols (stream-lavf-o);
    // what the demuxer opens itself (segments, nested files) through the
    // demuxer's list.
    setProperty("stream-lavf-o", listed);
    setProperty("demuxer-lavf-o", _lavfOptions);
    setProperty("tls-verify", u"yes"_s);
    setProperty("tls-ca-file", rules.caFile);
    _eof = false;
    const QByteArray target = location.toUtf8();
    // Paused before the load when asked, so not one frame plays ahead.
    if (startPaused) setProperty("pause", u"yes"_s);
    const QFuture<QString> answer =
        _answered("loadfile", true, [&](quint64 id) { return _commandAsync({"loadfile", target.constData()}, id); });
    if (!startPaused) setProperty("pause", u"no"_s);
    return answer;
}

QFuture<QString> MpvPlayer::stop() {
    if (!_mpv) return QtFuture::makeReadyFuture(QString());
    const quint64 id = _request("stop", true);
    std::shared_ptr<MpvAnswer<QString>> answer = _pending[id].answer;
    if (const QString refused = _commandAsync({"stop"}, id); !refused.isEmpty())
        return QtFuture::makeReadyFuture(refused);
    // An engine that never comes to rest is not waited for without end.
    QTimer::singleShot(kStopLimitMs, this, [weak = std::weak_ptr(answer)] {
        if (const auto left = weak.lock()) left->give(u"the engine did not stop in time"_s);
    });
    return answer->future();
}

void MpvPlayer::setPaused(bool paused) {
    if (!_mpv) return;
    setProperty("pause", paused ? u"yes"_s : u"no"_s);
}

void MpvPlayer::seekTo(double ms) {
    if (!_mpv) return;
    const QByteArray seconds = QByteArray::number(ms / 1000.0, 'f', 4);
    _commandAsync({"seek", seconds.constData(), "absolute"}, _request("seek", false));
}

mpv_render_context *MpvPlayer::createRenderContext(mpv_render_param *params, QString *errorText) {
    const auto fail = [&](const QString &why) -> mpv_render_context * {
        if (errorText) *errorText = why;
        return nullptr;
    };
    if (!_mpv) return fail(_noEngine());
    if (_render) return fail(u"the player already has a video surface"_s);
    mpv_render_context *made = nullptr;
    const int rc = _api->renderCreate(&made, _mpv, params);
    if (rc < 0) return fail(QString::fromUtf8(_api->errorString(rc)));
    _render = made;
    _api->renderSetUpdateCallback(_render, &MpvPlayer::_renderUpdate, this);
    // The picture now has a place to go, in turn with the other requests (a
    // load asked for before it finds the output in place).
    _voRequest = _request("vo", false);
    _setAsync("vo", "libmpv", _voRequest);
    return _render;
}

void MpvPlayer::releaseRenderContext() {
    if (!_render) return;
    emit renderContextReleasing();
    if (!_render) return;
    // Back to no output before the context goes, so the engine never draws
    // into a freed one: synchronous, as the free after it, since both belong
    // to the surface's context. The switch to libmpv's output of a context
    // made moments ago may still be queued: it is put right when it comes.
    _api->setPropertyString(_mpv, "vo", "null");
    _api->renderSetUpdateCallback(_render, nullptr, nullptr);
    _api->renderFree(_render);
    _render = nullptr;
    _softwareRender = false;
}

QString MpvPlayer::attachSoftwareRenderer() {
    const char *apiType = MPV_RENDER_API_TYPE_SW;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_API_TYPE, const_cast<char *>(apiType)},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    QString failure;
    if (!createRenderContext(params, &failure)) return failure;
    _softwareRender = true;
    return {};
}

MpvFrame MpvPlayer::renderSoftware() {
    if (!_render || !_softwareRender) return {};
    const int w = property("dwidth").toInt();
    const int h = property("dheight").toInt();
    if (w <= 0 || h <= 0) return {};
    MpvFrame image;
    image.width = w;
    image.height = h;
    image.stride = w * 4;
    image.rgb0.resize(qsizetype(image.stride) * h);
    if (!renderSoftwareInto(_render, w, h, image.rgb0.data(), size_t(image.stride), false)) return {};
    ++_framesRendered;
    return image;
}

bool MpvPlayer::renderSoftware(QImage &into) {
    if (!_render || !_softwareRender) return false;
    const QSize size(property("dwidth").toInt(), property("dheight").toInt());
    if (size.isEmpty()) return false;
    // A new size needs a new picture; the old one stays until it is drawn.
    QImage fresh;
    const bool reuse = into.size() == size && into.format() == QImage::Format_RGBX8888;
    if (!reuse) fresh = QImage(size, QImage::Format_RGBX8888);
    QImage &target = reuse ? into : fresh;
    // bits() detaches a picture that someone still holds a copy of.
    if (!renderSoftwareInto(_render, size.width(), size.height(), target.bits(), size_t(target.bytesPerLine()), false))
        return false;
    if (!reuse) into = std::move(fresh);
    ++_framesRendered;
    return true;
}

bool MpvPlayer::renderSoftwareInto(mpv_render_context *context, int w, int h, void *pixels, size_t stride,
                                   bool onlyNew) {
    const MpvApi *api = MpvLibrary::api();
    if (!api || !context || w <= 0 || h <= 0 || !pixels) return false;
    const uint64_t flags = api->renderUpdate(context);
    if (onlyNew && !(flags & MPV_RENDER_UPDATE_FRAME)) return false;
    int size[2] = {w, h};
    const char *format = "rgb0";
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_SW_SIZE, size},
        {MPV_RENDER_PARAM_SW_FORMAT, const_cast<char *>(format)},
        {MPV_RENDER_PARAM_SW_STRIDE, &stride},
        {MPV_RENDER_PARAM_SW_POINTER, pixels},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    return api->renderRender(context, params) >= 0;
}

// libmpv's threads call these; the work is posted to the UI loop, at most
// one pending post each, so a burst of events costs one drain. Nothing may
// leave them into libmpv's C frames.
void MpvPlayer::_wakeup(void *self) noexcept {
    try {
        static_cast<MpvPlayer *>(self)->_scheduleDrain();
    } catch (...) {
    }
}

void MpvPlayer::_renderUpdate(void *self) noexcept {
    try {
        static_cast<MpvPlayer *>(self)->_scheduleFrame();
    } catch (...) {
    }
}

void MpvPlayer::_scheduleDrain() {
    if (_drainPending.exchange(true)) return;
    QMetaObject::invokeMethod(this, [this] { _drain(); }, Qt::QueuedConnection);
}

void MpvPlayer::_scheduleFrame() {
    if (_framePending.exchange(true)) return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            _framePending = false;
            emit frameReady();
        },
        Qt::QueuedConnection);
}

void MpvPlayer::_drain() {
    _drainPending = false;
    if (!_mpv) return;
    QPointer<MpvPlayer> alive(this);
    // Property changes are gathered over the whole batch and reported once:
    // a playing clip reports its position many times a second.
    bool widthSeen = false, positionSeen = false, durationSeen = false, pauseSeen = false, eofSeen = false;
    while (alive && _mpv) {
        mpv_event *event = _api->waitEvent(_mpv, 0);
        if (!event || event->event_id == MPV_EVENT_NONE) break;
        switch (event->event_id) {
        case MPV_EVENT_LOG_MESSAGE: {
            const auto *msg = static_cast<mpv_event_log_message *>(event->data);
            emit logLine(levelText(msg->level), QString::fromUtf8(msg->prefix), QString::fromUtf8(msg->text).trimmed());
            break;
        }
        case MPV_EVENT_END_FILE: {
            const auto *end = static_cast<mpv_event_end_file *>(event->data);
            if (end->reason == MPV_END_FILE_REASON_ERROR)
                emit errorOccurred(QString::fromUtf8(_api->errorString(end->error)));
            break;
        }
        case MPV_EVENT_FILE_LOADED:
            emit fileLoaded();
            break;
        case MPV_EVENT_SET_PROPERTY_REPLY:
        case MPV_EVENT_COMMAND_REPLY: {
            const quint64 id = event->reply_userdata;
            const int error = event->error;
            if (id == _voRequest) {
                _voRequest = 0;
                // The context it was for went before the switch came: no
                // output without one.
                if (error >= 0 && !_render) setProperty("vo", u"null"_s);
            }
            _answer(id, error);
            break;
        }
        case MPV_EVENT_PLAYBACK_RESTART:
            emit playbackRestarted();
            break;
        case MPV_EVENT_PROPERTY_CHANGE: {
            const auto *prop = static_cast<mpv_event_property *>(event->data);
            const bool has = prop->format != MPV_FORMAT_NONE && prop->data;
            switch (event->reply_userdata) {
            case obsWidth:
                _width = has ? int(*static_cast<int64_t *>(prop->data)) : 0;
                widthSeen = true;
                break;
            case obsHeight:
                _height = has ? int(*static_cast<int64_t *>(prop->data)) : 0;
                break;
            case obsPosition:
                if (has) {
                    _positionMs = qint64(std::llround(*static_cast<double *>(prop->data) * 1000.0));
                    positionSeen = true;
                }
                break;
            case obsDuration:
                _durationMs = has ? qint64(std::llround(*static_cast<double *>(prop->data) * 1000.0)) : 0;
                durationSeen = true;
                break;
            case obsPause:
                if (has) {
                    _paused = *static_cast<int *>(prop->data) != 0;
                    pauseSeen = true;
                }
                break;
            case obsIdle:
                _idle = has && *static_cast<int *>(prop->data) != 0;
                if (_idle) {
                    // Every stop asked for has taken hold.
                    for (const auto &waiter : std::exchange(_stopWaiters, {})) waiter->give({});
                }
                break;
            case obsEof:
                _eof = has && *static_cast<int *>(prop->data) != 0;
                eofSeen = true;
                break;
            default:
                break;
            }
            break;
        }
        default:
            break;
        }
    }
    if (!alive || !_mpv) return;
    if (widthSeen) emit widthChanged(_width);
    if (!alive) return;
    if (durationSeen) emit durationChanged(_durationMs);
    if (!alive) return;
    if (positionSeen) emit positionChanged(_positionMs);
    if (!alive) return;
    if (pauseSeen) emit pausedChanged(_paused);
    if (!alive) return;
    if (eofSeen) emit eofReachedChanged(_eof);
}

QString mpvLiveLavfOptions(int probeSize, bool transportStream) {
    return u"probesize="_s + QString::number(probeSize) + u",analyzeduration=0,fpsprobesize=0"_s +
           (transportStream ? QString() : u",fflags=+nobuffer"_s);
}

std::span<const std::pair<const char *, const char *>> mpvLowLatencyLiveSettings() {
    static const std::pair<const char *, const char *> settings[] = {
        {"demuxer-lavf-o", "probesize=64000,analyzeduration=0,fpsprobesize=0,fflags=+nobuffer"},
        {"demuxer-lavf-probesize", "64000"},
        {"demuxer-lavf-analyzeduration", "0"},
        {"demuxer-readahead-secs", "0"},
        {"cache", "no"},
        {"cache-pause", "no"},
        {"aid", "no"},
        {"video-sync", "desync"},
        {"network-timeout", "60"},
        {"ytdl", "no"},
        {"force-seekable", "no"},
        {"demuxer", "lavf"},
        {"demuxer-lavf-format", "flv"},
        // Frame threads each hold a picture back: with one decoder thread a
        // live picture shows about 300 ms sooner (docs/performance.md).
        {"vd-lavc-threads", "1"},
    };
    return settings;
}

#include "playback/mpv_player.h"

#include "cloud/cloud_http.h"
#include "core/l10n.h"
#include "playback/mpv_library.h"

#include <QMetaObject>
#include <QPointer>
#include <QUrl>

#include <clocale>
#include <cmath>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {

enum Observed : uint64_t { obsWidth = 1, obsHeight, obsPosition, obsDuration, obsPause, obsEof };

QString levelText(const char *level) { return level ? QString::fromUtf8(level) : QString(); }

}  // namespace

MpvPlayer::MpvPlayer(const MpvPlayerSettings &settings, QObject *parent) : QObject(parent), _settings(settings) {
    _api = MpvLibrary::api();
    if (!_api) {
        _error = trf(u"无法加载播放组件: {0}"_s, {verbatim(MpvLibrary::error())});
        return;
    }
    // libmpv refuses to start under a numeric locale whose decimal point is
    // not '.'; start-up sets it, and a player made elsewhere must not fail.
    std::setlocale(LC_NUMERIC, "C");
    _mpv = _api->create();
    if (!_mpv) {
        _error = trf(u"无法打开视频: {0}"_s, {verbatim(u"mpv_create"_s)});
        return;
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
    for (const auto &[name, value] : options) _api->setOptionString(_mpv, name, value);
    _api->requestLogMessages(_mpv, _settings.logLevel.toUtf8().constData());
    _api->setWakeupCallback(_mpv, &MpvPlayer::_wakeup, this);
    if (_api->initialize(_mpv) < 0) {
        _api->setWakeupCallback(_mpv, nullptr, nullptr);
        _api->terminateDestroy(_mpv);
        _mpv = nullptr;
        _error = trf(u"无法打开视频: {0}"_s, {verbatim(u"mpv_initialize"_s)});
        return;
    }
    _api->setPropertyString(_mpv, "cache-on-disk", "no");
    _api->observeProperty(_mpv, obsWidth, "video-params/w", MPV_FORMAT_INT64);
    _api->observeProperty(_mpv, obsHeight, "video-params/h", MPV_FORMAT_INT64);
    _api->observeProperty(_mpv, obsPosition, "time-pos", MPV_FORMAT_DOUBLE);
    _api->observeProperty(_mpv, obsDuration, "duration", MPV_FORMAT_DOUBLE);
    _api->observeProperty(_mpv, obsPause, "pause", MPV_FORMAT_FLAG);
    _api->observeProperty(_mpv, obsEof, "eof-reached", MPV_FORMAT_FLAG);
    _initialised = true;
    QMetaObject::invokeMethod(this, [this] { emit ready(); }, Qt::QueuedConnection);
}

MpvPlayer::~MpvPlayer() { dispose(); }

void MpvPlayer::dispose() {
    if (!_mpv) return;
    releaseRenderContext();
    _api->setWakeupCallback(_mpv, nullptr, nullptr);
    _api->terminateDestroy(_mpv);
    _mpv = nullptr;
}

QString MpvPlayer::setProperty(const char *name, const QString &value) {
    if (!_mpv) return _error;
    QString written = value;
    if (qstrcmp(name, "demuxer-lavf-o") == 0) {
        // A write replaces the whole list: the source's protocols go into
        // every one.
        _lavfOptions = value;
        written = value;
        if (!_protocols.isEmpty())
            written += (written.isEmpty() ? u""_s : u","_s) + u"protocol_whitelist=["_s + _protocols + u"]"_s;
    }
    const int rc = _api->setPropertyString(_mpv, name, written.toUtf8().constData());
    return rc < 0 ? QString::fromUtf8(_api->errorString(rc)) : QString();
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

QString MpvPlayer::open(const QString &location, bool startPaused) {
    if (!_mpv) return _error;
    const SourceRules rules = rulesFor(location);
    _protocols = rules.protocols;
    const QString listed = u"protocol_whitelist=["_s + _protocols + u"]"_s;
    // mpv's own network streams go through ffmpeg's protocols (stream-lavf-o);
    // what the demuxer opens itself (segments, nested files) through the
    // demuxer's list.
    if (const int rc = _api->setPropertyString(_mpv, "stream-lavf-o", listed.toUtf8().constData()); rc < 0)
        return QString::fromUtf8(_api->errorString(rc));
    if (QString failure = setProperty("demuxer-lavf-o", _lavfOptions); !failure.isEmpty()) return failure;
    _api->setPropertyString(_mpv, "tls-verify", "yes");
    _api->setPropertyString(_mpv, "tls-ca-file", rules.caFile.toUtf8().constData());
    _eof = false;
    const QByteArray target = location.toUtf8();
    // Paused before the load when asked, so not one frame plays ahead.
    if (startPaused) _api->setPropertyString(_mpv, "pause", "yes");
    const char *cmd[] = {"loadfile", target.constData(), nullptr};
    const int rc = _api->command(_mpv, cmd);
    if (rc < 0) return QString::fromUtf8(_api->errorString(rc));
    if (!startPaused) _api->setPropertyString(_mpv, "pause", "no");
    return {};
}

void MpvPlayer::stop() {
    if (!_mpv) return;
    const char *cmd[] = {"stop", nullptr};
    _api->command(_mpv, cmd);
}

void MpvPlayer::setPaused(bool paused) {
    if (!_mpv) return;
    _api->setPropertyString(_mpv, "pause", paused ? "yes" : "no");
}

void MpvPlayer::seekMs(qint64 ms) {
    if (!_mpv) return;
    const QByteArray seconds = QByteArray::number(double(ms) / 1000.0, 'f', 4);
    const char *cmd[] = {"seek", seconds.constData(), "absolute", nullptr};
    _api->command(_mpv, cmd);
}

mpv_render_context *MpvPlayer::createRenderContext(mpv_render_param *params, QString *errorText) {
    const auto fail = [&](const QString &why) -> mpv_render_context * {
        if (errorText) *errorText = why;
        return nullptr;
    };
    if (!_mpv) return fail(_error);
    if (_render) return fail(u"the player already has a video surface"_s);
    mpv_render_context *made = nullptr;
    const int rc = _api->renderCreate(&made, _mpv, params);
    if (rc < 0) return fail(QString::fromUtf8(_api->errorString(rc)));
    _render = made;
    _api->renderSetUpdateCallback(_render, &MpvPlayer::_renderUpdate, this);
    // The picture now has a place to go.
    _api->setPropertyString(_mpv, "vo", "libmpv");
    return _render;
}

void MpvPlayer::releaseRenderContext() {
    if (!_render) return;
    emit renderContextReleasing();
    if (!_render) return;
    // Back to no output before the context goes, so the engine never draws
    // into a freed one.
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
// one pending post each, so a burst of events costs one drain.
void MpvPlayer::_wakeup(void *self) { static_cast<MpvPlayer *>(self)->_scheduleDrain(); }

void MpvPlayer::_renderUpdate(void *self) { static_cast<MpvPlayer *>(self)->_scheduleFrame(); }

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

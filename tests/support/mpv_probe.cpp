/*
 * Plays a stream through libmpv and renders each picture into a buffer in memory. The constructor
 * makes the core, sets its options, initialises it and only then attaches the software renderer; a
 * failure on the way leaves a text in the error and no renderer. After that poll() does all the
 * work on the caller's thread: it empties the event queue, then renders when a new picture is due.
 */
#include "support/mpv_probe.h"

#include "playback/mpv_player.h"

#include <mpv/client.h>
#include <mpv/render.h>

#include <clocale>

using namespace Qt::Literals::StringLiterals;

MpvProbe::MpvProbe(bool live) {
    // libmpv refuses to start under any other numeric locale.
    std::setlocale(LC_NUMERIC, "C");
    _mpv = mpv_create();
    if (!_mpv) {
        _error = u"mpv_create failed"_s;
        return;
    }
    const std::pair<const char *, const char *> options[] = {
        {"vo", "libmpv"},
        {"hwdec", "no"},
        {"audio", "no"},
        {"terminal", "no"},
        {"idle", "yes"},
        {"demuxer-max-bytes", "32MiB"},
        {"video-timing-offset", "0"},
    };
    for (const auto &[name, value] : options) mpv_set_option_string(_mpv, name, value);
    // Set after the fixed options, so a live setting of the same name wins, and before
    // mpv_initialize, so the core starts with them.
    if (live) {
        for (const auto &[name, value] : mpvLowLatencyLiveSettings()) mpv_set_option_string(_mpv, name, value);
    }
    mpv_request_log_messages(_mpv, "warn");
    if (mpv_initialize(_mpv) < 0) {
        _error = u"mpv_initialize failed"_s;
        return;
    }
    const char *api = MPV_RENDER_API_TYPE_SW;
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_API_TYPE, const_cast<char *>(api)},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    const int rc = mpv_render_context_create(&_render, _mpv, params);
    if (rc < 0) {
        _error = u"software renderer: "_s + QString::fromUtf8(mpv_error_string(rc));
        _render = nullptr;
    }
}

MpvProbe::~MpvProbe() {
    // libmpv requires the render context to be freed before the core it belongs to.
    if (_render) mpv_render_context_free(_render);
    if (_mpv) mpv_terminate_destroy(_mpv);
}

bool MpvProbe::set(const char *name, const char *value) {
    return _mpv && mpv_set_property_string(_mpv, name, value) >= 0;
}

void MpvProbe::load(const QString &url) {
    if (!_mpv) return;
    const QByteArray u = url.toUtf8();
    const char *cmd[] = {"loadfile", u.constData(), nullptr};
    mpv_command(_mpv, cmd);
}

QString MpvProbe::property(const char *name) const {
    if (!_mpv) return {};
    char *text = mpv_get_property_string(_mpv, name);
    if (!text) return {};
    const QString out = QString::fromUtf8(text);
    // The text was allocated by libmpv, so it is copied first and must go back through mpv_free.
    mpv_free(text);
    return out;
}

void MpvProbe::poll() {
    if (!_mpv) return;
    // With a timeout of 0 the call returns at once; an empty queue gives MPV_EVENT_NONE rather
    // than null, and that ends the loop.
    while (mpv_event *event = mpv_wait_event(_mpv, 0)) {
        if (event->event_id == MPV_EVENT_NONE) break;
        if (event->event_id == MPV_EVENT_LOG_MESSAGE) {
            const auto *msg = static_cast<mpv_event_log_message *>(event->data);
            _log << QString::fromUtf8(msg->prefix) + u": "_s + QString::fromUtf8(msg->text).trimmed();
        } else if (event->event_id == MPV_EVENT_END_FILE) {
            _ended = true;
        }
    }
    if (!_render) return;
    if (!(mpv_render_context_update(_render) & MPV_RENDER_UPDATE_FRAME)) return;
    const QString w = property("dwidth");
    const QString h = property("dheight");
    if (w.isEmpty() || h.isEmpty()) return;
    _frame.width = w.toInt();
    _frame.height = h.toInt();
    if (_frame.width <= 0 || _frame.height <= 0) return;
    _frame.stride = _frame.width * 4;
    // Rows are packed without padding: 640 x 360 gives a stride of 2560 and 921600 bytes.
    _frame.rgb0.resize(qsizetype(_frame.stride) * _frame.height);
    int size[2] = {_frame.width, _frame.height};
    size_t stride = size_t(_frame.stride);
    const char *format = "rgb0";
    mpv_render_param params[] = {
        {MPV_RENDER_PARAM_SW_SIZE, size},
        {MPV_RENDER_PARAM_SW_FORMAT, const_cast<char *>(format)},
        {MPV_RENDER_PARAM_SW_STRIDE, &stride},
        {MPV_RENDER_PARAM_SW_POINTER, _frame.rgb0.data()},
        {MPV_RENDER_PARAM_INVALID, nullptr},
    };
    if (mpv_render_context_render(_render, params) < 0) return;
    ++_frames;
    // The same buffer serves every frame, so a receiver that wants to keep a picture copies it
    // before the next poll().
    if (onFrame) onFrame(_frame);
}

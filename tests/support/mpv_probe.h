#pragma once

// A libmpv player for tests and benchmarks, until the application has its
// own binding: the software renderer into memory, no window, the live
// options the player uses for low-latency FLV. Driven from the caller's
// event loop through `poll`, so the same thread can serve the stream.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

struct mpv_handle;
struct mpv_render_context;

class MpvProbe {
public:
    struct Frame {
        int width = 0;
        int height = 0;
        int stride = 0;
        QByteArray rgb0;  // 4 bytes per pixel: R, G, B, unused
    };

    // `live`: the low-latency options of the live player.
    explicit MpvProbe(bool live = true);
    ~MpvProbe();
    MpvProbe(const MpvProbe &) = delete;
    MpvProbe &operator=(const MpvProbe &) = delete;

    bool ok() const { return _render != nullptr; }
    const QString &error() const { return _error; }

    // Sets an mpv property (an option of the running player); false when mpv refuses.
    bool set(const char *name, const char *value);
    void load(const QString &url);
    // Handles pending events and renders a new frame when there is one;
    // calls `onFrame` for each frame rendered. Never blocks.
    void poll();
    std::function<void(const Frame &)> onFrame;

    int framesRendered() const { return _frames; }
    bool ended() const { return _ended; }
    // mpv's error and warning lines so far.
    const QStringList &log() const { return _log; }
    // An mpv property as text ("" when unavailable).
    QString property(const char *name) const;

private:
    mpv_handle *_mpv = nullptr;
    mpv_render_context *_render = nullptr;
    QString _error;
    QStringList _log;
    int _frames = 0;
    bool _ended = false;
    Frame _frame;
};

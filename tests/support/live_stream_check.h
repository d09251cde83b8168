#pragma once

// Checks of a live stream served on loopback by real tools: a clip whose
// pictures carry their own frame number, and ffprobe run against a URL while
// the test's event loop keeps serving it.

#include <QByteArray>
#include <QString>

#include <functional>

namespace livecheck {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFrames = 250;
// The frame number is written into the top band of every picture: 8 blocks
// of 40 x 32 pixels, bit i (1 = white, 0 = black) in block i from the left.
constexpr int kBandHeight = 32;
constexpr int kBlockWidth = 40;

// An H.264 elementary stream made by ffmpeg: 320x240, 25 fps, 250 frames, an
// IDR picture every 25 with its parameter sets, grey (chroma 128), the
// number in the band. Empty when ffmpeg failed (media::lastError()). With
// `hevc` the same pictures in H.265 (x265), a key picture every 25 with its
// parameter sets.
QString numberedClip(bool hevc = false);
// The same numbers with noise below the band: pictures as large as a
// recorder's (tens of kilobytes), so a player's probe window fills within a
// second as it does with a device.
QString deviceSizedClip(bool hevc = false);

// The number read from a decoded picture's luma plane (`stride` bytes per
// row); -1 when a block is neither clearly white nor clearly black.
int frameNumber(const unsigned char *luma, int stride);

// The luma plane of picture `n` of the (H.264 or H.265) numbered clip,
// decoded by ffmpeg (cached).
QByteArray clipLuma(int n, bool hevc = false);

// The mean absolute difference of two grey pictures (one byte per pixel)
// below the number band.
double meanDifference(const QByteArray &sourceLuma, const QByteArray &shown, int width, int height);

struct ProbeResult {
    bool ok = false;
    QString error;
    QString codec;
    int width = 0;
    int height = 0;
};
// Runs ffprobe on `url`; `pump(ms)` must run the caller's event loop for
// about `ms` (the server lives on it) and returns nothing useful.
ProbeResult probeUrl(const QString &url, const std::function<bool(int ms)> &pump, int limitMs = 20000);

}  // namespace livecheck

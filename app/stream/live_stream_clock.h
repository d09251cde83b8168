#pragma once

#include <QtGlobal>

#include <cstdint>

// The media time of a live stream in milliseconds, 0 at its first emitted
// frame, from the device's frame times. It follows the device's clock, but a
// clock that runs backwards, restarts or jumps by more than 3 s moves it on
// by one frame interval instead, so a player never sees time go back or leap.
// Each live muxer keeps one.
class LiveStreamClock {
public:
    static constexpr qint64 kMaxStepMs = 3000;
    static constexpr qint64 kRepairStepMs = 40;

    // The time of the next frame that produces output.
    qint64 next(std::uint32_t deviceMs) {
        const qint64 d = deviceMs;
        if (!_started) {
            _started = true;
            _baseMs = d;
            _lastMs = 0;
            return 0;
        }
        qint64 t = d - _baseMs;
        if (t < _lastMs || t - _lastMs > kMaxStepMs) {
            t = _lastMs + kRepairStepMs;
            _baseMs = d - t;
        }
        _lastMs = t;
        return t;
    }

    bool started() const { return _started; }
    // The time of the latest frame (0 before the first).
    qint64 lastMs() const { return _lastMs; }

private:
    bool _started = false;
    qint64 _baseMs = 0;  // the device time of media time 0, moved by each repair
    qint64 _lastMs = 0;
};

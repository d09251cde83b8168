#pragma once

// The gaps between the turns of a 16 ms timer on the UI loop: how long the
// loop was kept from its next turn while the players played.

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <vector>

class TickGaps {
public:
    TickGaps() {
        _tick.setTimerType(Qt::PreciseTimer);
        _tick.setInterval(16);
        QObject::connect(&_tick, &QTimer::timeout, [this] {
            const qint64 now = _clock.nsecsElapsed();
            if (_last >= 0) _gaps.push_back(double(now - _last) / 1e6);
            _last = now;
        });
        _clock.start();
    }
    // From now on; what came before is dropped.
    void start() {
        _gaps.clear();
        _last = -1;
        _tick.start();
    }
    // Sorts what was measured; false when nothing was.
    bool finish() {
        _tick.stop();
        std::sort(_gaps.begin(), _gaps.end());
        return !_gaps.empty();
    }
    // After finish().
    double at(double q) const { return _gaps[std::min(_gaps.size() - 1, size_t(q * double(_gaps.size())))]; }
    double max() const { return _gaps.back(); }
    long over(double ms) const { return long(std::count_if(_gaps.begin(), _gaps.end(), [ms](double g) { return g > ms; })); }
    size_t count() const { return _gaps.size(); }

private:
    QTimer _tick;
    QElapsedTimer _clock;
    qint64 _last = -1;
    std::vector<double> _gaps;
};

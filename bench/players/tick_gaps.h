#pragma once

// The gaps between the turns of a 16 ms timer on the UI loop: how long the
// loop was kept from its next turn while the players played.

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

// Steady-clock nanoseconds: the clock libmpv's call times are taken on.
inline qint64 steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class TickGaps {
public:
    // One gap: the turn that ended it and its length.
    struct Gap {
        qint64 endNs = 0;
        double ms = 0;
        qint64 startNs() const { return endNs - qint64(ms * 1e6); }
    };

    TickGaps() {
        _tick.setTimerType(Qt::PreciseTimer);
        _tick.setInterval(16);
        QObject::connect(&_tick, &QTimer::timeout, [this] {
            const qint64 now = steadyNowNs();
            if (_last >= 0) _gaps.push_back({now, double(now - _last) / 1e6});
            _last = now;
            if (onTick) onTick(now);
        });
    }
    // Called at every turn, after the gap is taken.
    std::function<void(qint64 nowNs)> onTick;
    // From now on; what came before is dropped.
    void start() {
        _gaps.clear();
        _sorted.clear();
        _last = -1;
        _tick.start();
    }
    // Sorts what was measured; false when nothing was.
    bool finish() {
        _tick.stop();
        _sorted.clear();
        for (const Gap &gap : _gaps) _sorted.push_back(gap.ms);
        std::sort(_sorted.begin(), _sorted.end());
        return !_sorted.empty();
    }
    // After finish().
    double at(double q) const { return _sorted[std::min(_sorted.size() - 1, size_t(q * double(_sorted.size())))]; }
    double max() const { return _sorted.back(); }
    long over(double ms) const {
        return long(std::count_if(_sorted.begin(), _sorted.end(), [ms](double g) { return g > ms; }));
    }
    size_t count() const { return _sorted.size(); }
    // Every gap in the order they came.
    const std::vector<Gap> &inOrder() const { return _gaps; }

private:
    QTimer _tick;
    qint64 _last = -1;
    std::vector<Gap> _gaps;
    std::vector<double> _sorted;
};

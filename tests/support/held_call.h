#pragma once

// A slow call of the system (listing the interfaces, encoding a picture) as
// a test stands it in: a worker that makes it stays inside until the test
// lets it go. Should the caller make it on the event loop's own thread and
// wait for it there, it lets itself go after a few seconds, so that the test
// fails instead of hanging. The destructor lets it go and waits until no
// thread is inside any more, so that the stand-in outlives every call of it.

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class HeldCall {
public:
    HeldCall() = default;
    HeldCall(const HeldCall &) = delete;
    HeldCall &operator=(const HeldCall &) = delete;
    ~HeldCall() {
        release();
        while (_inside.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // Called by the stand-in: returns once the test lets it go.
    void hold() {
        ++_inside;
        {
            std::unique_lock lock(_mutex);
            _held = true;
            _changed.wait_for(lock, std::chrono::seconds(4), [this] { return _released; });
            _held = false;
        }
        --_inside;
    }
    void release() {
        {
            const std::lock_guard lock(_mutex);
            _released = true;
        }
        _changed.notify_all();
    }
    // Whether a call is inside now.
    bool held() {
        const std::lock_guard lock(_mutex);
        return _held;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _held = false;
    bool _released = false;
    std::atomic<int> _inside{0};
};

#pragma once

// A slow call of the system (listing the interfaces, encoding a picture) as
// a test stands it in: a worker that makes it stays inside until the test
// lets it go. Should the caller make it on the event loop's own thread and
// wait for it there, it lets itself go after a few seconds, so that the test
// fails instead of hanging.
//
// The stand-in is installed where workers take a copy of it and call it
// later, so a call may begin after the test has ended (a worker that was
// slow to start, a test that gave up early). The stand-in therefore holds
// what it waits on itself, through holder(); once the test has let go or
// ended, a call returns at once.

#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class HeldCall {
public:
    HeldCall() : _state(std::make_shared<State>()) {}
    HeldCall(const HeldCall &) = delete;
    HeldCall &operator=(const HeldCall &) = delete;
    ~HeldCall() { release(); }

    // What the stand-in calls: returns once the test lets it go.
    std::function<void()> holder() const {
        return [state = _state] { state->hold(); };
    }
    void release() { _state->release(); }
    // Whether a call is inside now.
    bool held() { return _state->held(); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int inside = 0;
        bool released = false;

        void hold() {
            std::unique_lock lock(mutex);
            ++inside;
            changed.wait_for(lock, std::chrono::seconds(4), [this] { return released; });
            --inside;
        }
        void release() {
            {
                const std::lock_guard lock(mutex);
                released = true;
            }
            changed.notify_all();
        }
        bool held() {
            const std::lock_guard lock(mutex);
            return inside > 0;
        }
    };
    std::shared_ptr<State> _state;
};

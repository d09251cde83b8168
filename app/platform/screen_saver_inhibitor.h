#pragma once

#include "platform/wake_lock.h"

#include <QDBusConnection>

#include <memory>

// The display wake lock on Linux desktops: the screen-saver inhibit service
// (org.freedesktop.ScreenSaver) on a D-Bus connection. Inhibit hands out a
// cookie and UnInhibit with that cookie ends the inhibition; the service
// also ends it when our connection closes, so one left by a crash never
// outlives the process.
class ScreenSaverInhibitor final {
public:
    explicit ScreenSaverInhibitor(QDBusConnection bus);

    // WakeLock::set on this connection. The answer comes from the event loop
    // (a call still unanswered after kCallTimeoutMs fails). A desktop without
    // the service has no screen saver of this kind to hold off, so that
    // counts as done. One switch at a time: a second one while the first is
    // unanswered fails at once rather than leave a cookie nobody returns.
    void set(bool on, WakeLock::Done done);

    // Whether an inhibition of ours is in force.
    bool holding() const;

    static constexpr int kCallTimeoutMs = 5000;

private:
    struct State;
    QDBusConnection _bus;
    std::shared_ptr<State> _state;
};

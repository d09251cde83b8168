#pragma once

// The libmpv calls made while a test runs, in the order they returned, as
// libmpv's table times them: which function, the property or command it
// named, and whether the test's own thread (the UI thread) made it. One log
// at a time. It can also hold every engine's initialisation on the worker
// thread that makes it, until the test lets it go, so that a test acts
// while an engine is still being made.

#include <string>
#include <vector>

class MpvCallLog {
public:
    struct Entry {
        std::string function;
        std::string what;
        bool uiThread = false;
    };

    MpvCallLog();
    ~MpvCallLog();
    MpvCallLog(const MpvCallLog &) = delete;
    MpvCallLog &operator=(const MpvCallLog &) = delete;

    std::vector<Entry> entries() const;
    // The position of the last entry of `function` (on any thread), -1 when none.
    int lastOf(const std::string &function) const;
    // From now on, a worker that has initialised an engine stays inside the
    // call until `release` (or four seconds pass).
    void holdInitialisation();
    void release();
    // Whether a worker is held inside now.
    bool holding() const;
    // Whether a call of libmpv waits for the engine's core (a synchronous
    // set, a command, the making and the end of an engine).
    static bool waitsForTheCore(const std::string &function);
};

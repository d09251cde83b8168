// The display wake lock on Windows: the execution state of the calling
// thread. ES_CONTINUOUS makes the state stay until it is set again, so one
// call switches the lock on and one switches it off; it ends by itself with
// the thread (the UI thread, which lives as long as the process).
#include "platform/wake_lock.h"

#include <windows.h>

#include <string>

namespace {

bool displayHeld = false;

}  // namespace

void WakeLock::set(bool on, Done done) {
    if (on == displayHeld) {
        done({});
        return;
    }
    const EXECUTION_STATE wanted = on ? (ES_CONTINUOUS | ES_DISPLAY_REQUIRED) : ES_CONTINUOUS;
    // The call returns the previous state, or NULL when it failed; it sets no
    // last-error code to read.
    if (SetThreadExecutionState(wanted) == 0) {
        done(std::string("SetThreadExecutionState(") + (on ? "ES_CONTINUOUS | ES_DISPLAY_REQUIRED" : "ES_CONTINUOUS") +
             ") failed");
        return;
    }
    displayHeld = on;
    done({});
}

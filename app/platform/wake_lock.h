#pragma once

// The platform's display wake lock, one small set of calls per system:
// wake_lock_posix.cpp (the desktop's screen-saver inhibit service) and
// win32/wake_lock_win32.cpp (the thread's execution state). KeepScreenOn
// decides when to switch it; nothing else should. Only standard C++ types
// cross here, so the Windows file needs nothing but the system's headers.
// Error texts are UTF-8. UI thread only.

#include <functional>
#include <string>

namespace WakeLock {

// The outcome of one switch: empty when it took effect, else why not.
using Done = std::function<void(std::string error)>;

// Keeps the display on (`on`) or lets it turn off again. `done` is called
// exactly once, possibly before `set` returns. Asking for the state that is
// already in force succeeds without a system call.
void set(bool on, Done done);

}  // namespace WakeLock

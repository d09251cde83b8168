#pragma once

// The Windows form of the watchdog (crash_watchdog.h) watches the main
// window itself: it sends it the null message, which the window answers when
// its thread gets back to its message loop. The window's destruction, or the
// end of the event loop, starts the exit count.

#include "crash_watchdog.h"

#include <windows.h>

namespace crashwatch {

// Starts the watchdog thread for `window` once; does nothing for no window
// or when a window is watched already.
void StartHangWatchdog(HWND window, const WatchdogTimes &times = {});

// The unhandled-exception filter that InstallCrashHandler installs.
LONG WINAPI CrashFilter(EXCEPTION_POINTERS *pointers);

}  // namespace crashwatch

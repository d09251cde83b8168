#pragma once

// What the program and its two libraries hand each other at start. The
// program loads the first library, which draws the first screen, and calls
// its entry; then it loads the app library, which links the first, and calls
// its entry with the same context: before its first frame when the first
// screen is one of the app library's own, after it otherwise.

#include <QStringList>

#include <exception>
#include <functional>

class QWidget;

struct AppHostContext {
    // Filled by the program.
    QStringList arguments;                       // after the program name, UTF-8
    std::function<void(QWidget *)> setContent;   // puts the root screen into the main window
    std::function<void()> showWindow;            // the root screen is ready to be drawn

    // Filled by the first library's entry.
    std::function<void()> flushLogs;                         // synchronous, for the exit paths
    std::function<void(std::exception_ptr)> reportUncaught;  // errors escaping Qt's event handlers
    // Runs a piece of work once, after the window's first frame.
    std::function<void(std::function<void()>)> afterFirstFrame;
    // Whether the first screen comes from the app library (the user agreed
    // to the privacy policy at an earlier start, so the sign-in screen shows
    // at once): the program then loads it before the first frame.
    bool appNeededFirst = false;
};

using AppEntryFunction = void (*)(AppHostContext *);
inline constexpr const char *kAppFirstEntrySymbol = "ravo_app_first";
inline constexpr const char *kAppEntrySymbol = "ravo_app_main";

// Test-only: a fault inside the app library, so that the host's tests can
// read what a crash report says about the library's own frames.
using AppTestCrashFunction = void (*)(int how);
inline constexpr const char *kAppTestCrashSymbol = "ravo_app_test_crash";
inline constexpr int kAppTestCrashFault = 0;        // a write to address 0
inline constexpr int kAppTestCrashBrokenStack = 1;  // the same, with the stack pointer thrown away first

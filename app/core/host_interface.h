#pragma once

// What the program and the app library hand each other at start. The program
// loads the library at run time and calls its entry with this context.

#include <QStringList>

#include <exception>
#include <functional>

class QWidget;

struct AppHostContext {
    // Filled by the program.
    QStringList arguments;                       // after the program name, UTF-8
    std::function<void(QWidget *)> setContent;   // puts the root screen into the main window
    std::function<void()> showWindow;            // the root screen is ready to be drawn

    // Filled by the library's entry.
    std::function<void()> flushLogs;                         // synchronous, for the exit paths
    std::function<void(std::exception_ptr)> reportUncaught;  // errors escaping Qt's event handlers
};

using AppEntryFunction = void (*)(AppHostContext *);
inline constexpr const char *kAppEntrySymbol = "ravo_app_main";

// Test-only: a fault inside the app library, so that the host's tests can
// read what a crash report says about the library's own frames.
using AppTestCrashFunction = void (*)(int how);
inline constexpr const char *kAppTestCrashSymbol = "ravo_app_test_crash";
inline constexpr int kAppTestCrashFault = 0;        // a write to address 0
inline constexpr int kAppTestCrashBrokenStack = 1;  // the same, with the stack pointer thrown away first

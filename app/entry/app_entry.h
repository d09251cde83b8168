#pragma once

#include "core/app_build.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// The application's start: the start-up sequence and the upload of the app's
// log when the cloud asks for it. The build identity (appBuildStamp,
// appVersionLabel) is declared in core/app_build.h.
namespace AppEntry {

inline constexpr qint64 kLogUploadTimeoutMs = 60'000;

// Uploads this run's in-memory log when the cloud asks for it. Never raises.
QCoro::Task<> _uploadLogsOnDemand(QString uid);

// Installs the print hook for Qt's own lines. Call once, before anything logs.
void installPrintHook();

// What the first screen needs of the start-up: the log file, which comes
// first so that everything after it is on disk, then the language the screen
// speaks. The first library's entry runs this before it draws the first
// screen, and `startUp` finds it done; it runs once, and a later call gives
// the first call's log file path (none when file logging is off).
std::optional<QString> prepareFirstScreen();
// Runs a piece of work once the root screen has been drawn.
using AfterFirstFrame = std::function<void(std::function<void()> work)>;

// The start-up body up to the root screen; `showRoot` is its last step.
// Returns the log file path (none when file logging is off). It runs
// `prepareFirstScreen` unless that is done, and installs the routines the
// device-message parser calls for the cloud's own requests.
// With `afterFirstFrame`, what the first screen does not need waits for it
// (the store of a terminal id drawn on a first start); without, it is done
// in its place.
QCoro::Task<std::optional<QString>> startUp(std::function<void()> showRoot, AfterFirstFrame afterFirstFrame = {});

void resetForTests();
// What resetForTests does of `prepareFirstScreen`.
void _resetFirstScreenForTests();

}  // namespace AppEntry

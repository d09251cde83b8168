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
// Runs a piece of work once the root screen has been drawn.
using AfterFirstFrame = std::function<void(std::function<void()> work)>;

// The start-up body up to the root screen; `showRoot` is its last step.
// Returns the log file path (none when file logging is off). It installs the
// routines the device-message parser calls for the cloud's own requests.
// With `afterFirstFrame`, what the first screen does not need waits for it
// (the store of a terminal id drawn on a first start); without, it is done
// in its place.
QCoro::Task<std::optional<QString>> startUp(std::function<void()> showRoot, AfterFirstFrame afterFirstFrame = {});

void resetForTests();

}  // namespace AppEntry

#pragma once

#include "core/error_guard.h"

#include <QString>

// A recording whose writer was cut off (the car switched off, power failed,
// or it is still being written) cannot be played; these are the texts that
// say so and the recogniser of the device's and the cloud's message for it.

// The long explanation, translated.
QString brokenMediaMessage();
// The short one, translated (behind a file size on the storage entry tile).
QString brokenMediaShortMessage();
// A media job's failure message that means the clip on the device is
// incomplete. Case matters: the device writes the phrase in small letters.
bool isIncompleteClipMessage(const QString &text);

// A transfer asked the cloud for a clip that is incomplete. Its text is
// `brokenMediaMessage()` in the language current when it is raised.
class IncompleteClipException : public AppException {
public:
    IncompleteClipException();
};

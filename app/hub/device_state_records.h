#pragma once

#include "messaging/device_status.h"

#include <QString>
#include <QtGlobal>

// The live session's presentation time of a device and when it arrived
// (wall-clock milliseconds).
struct TeslaSessionPts {
    qint64 atMs = 0;
    qint64 ptsMs = 0;

    friend bool operator==(const TeslaSessionPts &, const TeslaSessionPts &) = default;
};

// One upload-progress report of a device's upload job.
struct UploadProgressSample {
    QString jobId;         // "up_job"
    qint64 sent = 0;       // "up_sent", bytes
    qint64 total = 0;      // "up_total", bytes
    qint64 rate = 0;       // "up_kbps", as the device reports it
    qint64 progress = -1;  // "up_progress", percent; -1 when not reported
    qint64 receivedAtMs = 0;

    friend bool operator==(const UploadProgressSample &, const UploadProgressSample &) = default;
};

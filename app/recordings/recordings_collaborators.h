#pragma once

// What the recordings screen's controller reaches in parts built apart from
// it through one seam: the cloud-job reconciliation and watch, the download
// lanes that run a task, and the opening of a downloaded file. Tests replace
// any entry, or take the recording set and read the journal.

#include "models/device_media_asset.h"
#include "models/media_clip_group.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class DownloadTask;
class MediaFilelistPageState;

struct RecordingsCollaborators {
    // Reconciles the screen's cloud jobs with the cloud's list of the device.
    std::function<void(MediaFilelistPageState &screen)> syncCloudJobs;
    // Watches one cloud job until it ends (storage key, job, whether to tell
    // the outcome).
    std::function<void(MediaFilelistPageState &screen, const QString &key, const DeviceMediaAsset &job,
                       bool announce)>
        watchCloudJob;
    // Downloads the files of a clip group that are not here yet.
    std::function<QCoro::Task<>(MediaFilelistPageState *screen, MediaClipGroup group)> downloadGroup;
    // Runs a task to its end: guards, the download slot, one lane per file.
    std::function<QCoro::Task<>(MediaFilelistPageState *screen, std::shared_ptr<DownloadTask> task, QString label)>
        runTask;
    // Opens a downloaded file (the player for a video, else the system's
    // application); completes when that screen closes.
    std::function<QCoro::Task<>(MediaFilelistPageState *screen, QString file)> openLocalFile;

    // What exists today: each entry logs that its part is not there yet.
    static RecordingsCollaborators standard();
    // Every entry only appends one line to `journal` ("runTask <files>").
    static RecordingsCollaborators recording(std::shared_ptr<QStringList> journal);
};

#pragma once

// The recordings screen's seam: the cloud-job reconciliation and watch, the
// group download, the run of a task and the opening of a downloaded file.
// An empty entry runs the screen's own operation; tests replace any entry,
// or take the recording set and read the journal.

#include "models/device_media_asset.h"
#include "models/media_clip_group.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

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
    // Copies a finished download to the pictures folder: the folder, or none
    // when nothing was copied.
    std::function<QCoro::Task<std::optional<QString>>(QString file)> exportToGallery;

    // An empty entry: the screen's own operation. Only the opening of a
    // file is handed out: the player lives above this layer.
    static RecordingsCollaborators standard();
    // Every entry only appends one line to `journal` ("runTask <files>").
    static RecordingsCollaborators recording(std::shared_ptr<QStringList> journal);
};

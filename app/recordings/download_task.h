#pragma once

// One download run of the recordings screen: the camera files of one clip
// group that are not on this computer yet, or one single file. It holds the
// files, the counters, the progress of the lane that runs, what the device
// uploads ahead for later files, and the cancel flag. The screen owns the
// task while it runs and marks itself for rebuild around every change.
//
// Field names. The task is described from two sides under different names;
// it keeps one field for each and these are the other names it goes by:
//
//   field here        also called
//   doneLanes         done
//   okLanes           ok
//   failedLanes       failed
//   exportedCount     exported
//   exportFolder      exportNote (the note is made from the folder)
//   currentKey        laneKey
//   phaseFraction     phaseProgress
//   jobToKey          prefetchJobs
//   busyMessage       message
//   cancelJobSent     cancelRequested

#include "core/transfer_errors.h"
#include "models/media_filelist.h"

#include <QHash>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

class DownloadTask {
public:
    DownloadTask(QList<MediaFilelistItem> items, int alreadyDone, std::optional<QString> groupKey = std::nullopt);

    QList<MediaFilelistItem> items;
    int alreadyDone = 0;  // files of the group already here when the task began
    std::optional<QString> groupKey;  // none: a single-file task
    std::shared_ptr<DownloadCancelToken> cancelToken = std::make_shared<DownloadCancelToken>();
    int doneLanes = 0;
    int okLanes = 0;
    int failedLanes = 0;
    int exportedCount = 0;
    std::optional<QString> exportFolder;
    // 0..1: the first 0.8 stand for the device's upload, the rest for saving here.
    double laneFraction = 0;
    std::optional<QString> currentKey;  // storage key of the running lane's file
    std::optional<QString> phase;
    std::optional<double> phaseFraction;  // none: an undetermined ring
    std::optional<QString> jobId;         // cloud job of the running lane
    bool skipP2p = false;
    QHash<QString, QString> jobToKey;        // job id -> storage key, uploads started ahead
    QHash<QString, double> prefetchProgress;  // storage key -> best upload fraction
    QHash<QString, double> jobProgress;       // job id -> best fraction, not tied to a file yet
    bool cancelled = false;
    std::optional<QString> busyMessage;
    bool cancelJobSent = false;  // the running lane's job was cancelled once; never twice

    // (alreadyDone + doneLanes + laneFraction) / (alreadyDone + items), 0..1.
    double progress() const;
    void startLane(const QString &key);
    void completeLane(bool ok);
    void cancel();
    void abortBusy(const QString &message);
    void noteUploadProgress(double x);
    void noteSaveStarted();
    void noteSaveProgress(std::optional<double> x);
    // The stored fractions only ever rise: late reports cannot move progress back.
    void noteJobProgress(const QString &jobId, double x);
    void notePrefetchProgress(const QString &key, double x);
    void claimJobProgress(const QString &jobId, const QString &key);
};

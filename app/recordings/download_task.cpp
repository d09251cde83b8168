/*
 * Tracks a batch of lanes handled one at a time: startLane opens one, the note calls move its
 * fraction, and completeLane folds it into the counters. Progress reported ahead of a lane is kept
 * per job or per key, so that lane can open part-way.
 */
#include "recordings/download_task.h"

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

DownloadTask::DownloadTask(QList<MediaFilelistItem> items_, int alreadyDone_, std::optional<QString> groupKey_)
    : items(std::move(items_)), alreadyDone(alreadyDone_), groupKey(std::move(groupKey_)) {}

double DownloadTask::progress() const {
    // With 2 items already done, 3 listed, one lane finished and laneFraction 0.4, the result is
    // 3.4 / 5 = 0.68.
    const qsizetype total = alreadyDone + items.size();
    if (total <= 0) return 0;
    return std::clamp((double(alreadyDone) + doneLanes + laneFraction) / double(total), 0.0, 1.0);
}

void DownloadTask::startLane(const QString &key) {
    currentKey = key;
    cancelJobSent = false;
    const double ahead = prefetchProgress.value(key, 0);
    if (ahead > 0) {
        phaseFraction = ahead;
        laneFraction = 0.8 * ahead;
        phase = u"上传中"_s;
    } else {
        phaseFraction.reset();
        laneFraction = 0;
        phase = u"缓存中"_s;
    }
}

void DownloadTask::completeLane(bool ok) {
    ++doneLanes;
    if (ok)
        ++okLanes;
    else
        ++failedLanes;
    // Drops every job mapped to this key, so it must run before currentKey is reset below.
    if (currentKey) {
        prefetchProgress.remove(*currentKey);
        for (auto it = jobToKey.begin(); it != jobToKey.end();) {
            if (it.value() == *currentKey)
                it = jobToKey.erase(it);
            else
                ++it;
        }
    }
    laneFraction = 0;
    phaseFraction.reset();
    currentKey.reset();
    phase.reset();
    jobId.reset();
}

void DownloadTask::cancel() {
    cancelled = true;
    // Only flags are raised here; counters and lane state stay untouched.
    cancelToken->cancelled = true;
}

void DownloadTask::abortBusy(const QString &message) {
    busyMessage = message;
    cancel();
}

void DownloadTask::noteUploadProgress(double x) {
    phaseFraction = x;
    laneFraction = 0.8 * x;
}

void DownloadTask::noteSaveStarted() {
    phaseFraction = 0;
    laneFraction = 0.8;
}

void DownloadTask::noteSaveProgress(std::optional<double> x) {
    phaseFraction = x;
    // Saving fills the last fifth: 0.5 gives 0.9. Without a value, laneFraction holds its
    // position.
    if (x) laneFraction = 0.8 + (1.0 - 0.8) * *x;
}

void DownloadTask::noteJobProgress(const QString &job, double x) {
    // Keeps the highest value, so late or repeated reports can't move progress backwards.
    if (x > jobProgress.value(job, 0)) jobProgress.insert(job, x);
}

void DownloadTask::notePrefetchProgress(const QString &key, double x) {
    if (x > prefetchProgress.value(key, 0)) prefetchProgress.insert(key, x);
}

void DownloadTask::claimJobProgress(const QString &job, const QString &key) {
    const double held = jobProgress.value(job, 0);
    if (held > 0) notePrefetchProgress(key, held);
}

// The recordings screen's cloud media jobs: a cache attempt waits for its job
// to become ready, the device's jobs on the server are merged into the
// screen's job map, and saves to the cloud space are watched to their end.

#include "recordings/media_filelist_page_state.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/broken_media.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "hub/device_health_state.h"
#include "hub/device_media_jobs.h"

#include <exception>

using namespace Qt::Literals::StringLiterals;

namespace {

// Percent with one decimal, for log lines: 0.4567 gives "45.7".
QString percent1(double fraction) { return QString::number(fraction * 100, 'f', 1); }
// Whole percent, also used in the stall message shown to the user: 0.456 gives "46".
QString percent0(double fraction) { return QString::number(fraction * 100, 'f', 0); }
QString boolText(bool value) { return value ? u"true"_s : u"false"_s; }

}  // namespace

// Cancels a job that nobody waits for any more. It is started detached, so the strings are taken
// by value to outlive the caller, and a failure ends here in the log. The body uses no page state,
// and why only fills the log text.
QCoro::Task<> MediaFilelistPageState::_cancelDroppedJob(QString uid, QString jobId, QString why) {
    try {
        const DeviceMediaAsset cancelled = co_await DeviceStorageApi::cancelMediaJob(uid, jobId);
        appPrint(u"[DOWNLOAD] cancelled "_s + why + u" job="_s + jobId + u" status="_s + cancelled.status);
    } catch (const std::exception &e) {
        const auto *app = dynamic_cast<const AppException *>(&e);
        appPrint(u"[DOWNLOAD] cancel "_s + why + u" job failed job="_s + jobId + u" err="_s +
                 (app ? app->message() : QString::fromUtf8(e.what())));
    }
}

// A hook set in _collab takes the place of the page's own coroutine; the same holds for
// _startCloudJobWatch.
void MediaFilelistPageState::_startCloudJobSync() {
    if (_collab.syncCloudJobs)
        _collab.syncCloudJobs(*this);
    else
        startDetached(_syncCloudJobs());
}

void MediaFilelistPageState::_startCloudJobWatch(const QString &key, const DeviceMediaAsset &job, bool notify) {
    if (_collab.watchCloudJob)
        _collab.watchCloudJob(*this, key, job, notify);
    else
        startDetached(_watchCloudJob(key, job, notify));
}

// ---- the poll of a cache attempt ----------------------------------------------------------

QCoro::Task<std::optional<DeviceMediaAsset>> MediaFilelistPageState::_pollMediaUntilReady(
    std::shared_ptr<DownloadTask> task, QString key, MediaFilelistItem item, DeviceMediaAsset job,
    std::shared_ptr<std::optional<DeviceMediaAsset>> attemptJob) {
    // Three ways out: the ready job, none when the lane was stopped, or an exception when the
    // upload failed, stalled or took too long. The caller must not treat none as a failure.
    if (job.isDownloadReady()) co_return job;
    // The page can be destroyed during any co_await, so later access goes through this pointer,
    // and the uid is copied before the first suspension.
    QPointer<MediaFilelistPageState> self(this);
    const QString uid = _page.uid;
    appPrint(u"[DOWNLOAD] media not ready yet, starting poll loop. status="_s + job.status + u" progress="_s +
             percent1(job.progress) + u'%');
    // The generation seen at the start. A different value later on means that the device came back
    // online in between.
    qint64 gen = DeviceStorageApi::mcuAliveGen(uid);
    // -1 stands for no measure yet. A job with no bytes received and no phaseFraction measures -1
    // as well, so it counts as stale from its first poll.
    double lastMeasure = -1;
    int stale = 0;
    std::optional<QString> lastStatus;
    // Adds up the sleeps alone, not the time the requests take, so the real wait can be longer
    // than kPollMaxMs.
    qint64 elapsed = 0;
    int polls = 0;
    int failures = 0;
    // The lane is over when the page is gone or unmounted, the task was cancelled, or the task
    // moved on to another file. The pointer is tested first because the next test reads through
    // it.
    const auto stopped = [&] { return !self || !self->_mounted || task->cancelled || task->currentKey != key; };
    const auto logCancelled = [&] {
        appPrint(u"[DOWNLOAD] poll cancelled: mounted="_s + boolText(self && self->_mounted) + u" cancelled="_s +
                 boolText(task->cancelled) + u" currentKey="_s + task->currentKey.value_or(u"null"_s));
    };
    while (true) {
        // Tested ahead of the sleep, so a ready answer ends the loop without one more step of
        // waiting.
        if ((job.hasDownloadUrl() && job.status == u"ready"_s) || elapsed >= kPollMaxMs) break;
        co_await AppClock::sleep(kPollStepMs);
        if (stopped()) {
            logCancelled();
            co_return std::nullopt;
        }
        const qint64 now = DeviceStorageApi::mcuAliveGen(uid);
        if (now != gen) {
            // The device came back online and lost the upload it was making.
            appPrint(u"[DOWNLOAD] MCU back online, re-request cache job="_s + job.jobId + u" path="_s + item.path);
            try {
                const DeviceStorageEntry entry = item.toStorageEntry();
                const DeviceMediaAsset renewed = co_await DeviceStorageApi::requestMediaCache(uid, item.source, entry);
                if (!self || !self->_mounted || task->currentKey != key) {
                    // The lane's cancel knows only the old job: the new one
                    // would run on with nobody to fetch it.
                    if (!renewed.jobId.isEmpty() && renewed.jobId != job.jobId && renewed.isActive())
                        startDetached(_cancelDroppedJob(uid, renewed.jobId, u"superseded"_s));
                    co_return std::nullopt;
                }
                if (!renewed.jobId.isEmpty()) {
                    // From here on a cancel of the lane has to reach the new job, and attemptJob
                    // tells the caller of this attempt about the same change.
                    task->jobId = renewed.jobId;
                    *attemptJob = renewed;
                }
                // The replaced job would otherwise stay queued on the server;
                // the cloud may answer with the very same job, which stays.
                const DeviceMediaAsset &old = job;
                // old is a reference to job, so this comparison has to come before job is
                // overwritten below.
                if (!old.jobId.isEmpty() && old.jobId != renewed.jobId && !old.isDownloadReady() &&
                    old.status != u"ready"_s)
                    startDetached(_cancelDroppedJob(uid, old.jobId, u"superseded"_s));
                job = renewed;
                self->_cloudAssets.insert(key, job);
                task->phase = ::tr(u"设备已恢复，正在重新上传"_s);
                self->_rebuild();
                // The new upload starts from nothing, so the stall count of the old one must not
                // carry over. elapsed is kept: the whole attempt shares one time limit.
                stale = 0;
                lastMeasure = -1;
            } catch (const AppException &e) {
                // The old job stays in place and polling goes on with it.
                appPrint(u"[DOWNLOAD] MCU-alive re-request failed: "_s + e.message());
            }
            // Moved on even after a failed request, so one return of the device leads to one new
            // request and not to one in each step.
            gen = now;
        }
        elapsed += kPollStepMs;
        polls += 1;
        // stalled and leave are set inside the try and acted on after it, so the handlers below
        // never see the exception that a stall raises.
        bool stalled = false;
        QString stallText;
        bool leave = false;
        try {
            std::optional<DeviceMediaAsset> fresh;
            // A job without an id can only be looked up by its source and path.
            if (!job.jobId.isEmpty()) {
                const QString jobId = job.jobId;
                fresh = co_await DeviceStorageApi::fetchMediaById(uid, jobId);
            } else {
                const QString path = item.path;
                fresh = co_await DeviceStorageApi::fetchMediaStatus(uid, item.source, path);
            }
            // When the server knows nothing, the log line falls back on the last known job.
            const DeviceMediaAsset &shown = fresh ? *fresh : job;
            appPrint(u"[DOWNLOAD] poll#"_s + QString::number(polls) + u" elapsed="_s + QString::number(elapsed) +
                     u"ms: updated="_s + boolText(fresh.has_value()) + u", status="_s + shown.status + u" ready="_s +
                     boolText(shown.isReady()) + u" progress="_s + (fresh ? percent1(fresh->progress) : u"?"_s) +
                     u"% received="_s + QString::number(shown.receivedBytes) + u'/' +
                     QString::number(shown.totalSize) + u" message="_s + shown.message);
            if (stopped()) {
                logCancelled();
                co_return std::nullopt;
            }
            if (!fresh) {
                // No answer changes neither the job nor the counters. The loop ends here only if
                // the job had already failed or been cancelled.
                if (job.status == u"failed"_s || job.status == u"cancelled"_s) {
                    appPrint(u"[DOWNLOAD] poll stopped: status="_s + job.status);
                    leave = true;
                }
            } else {
                job = *fresh;
                if (!job.isDownloadReady()) {
                    // Logged once per change; lastStatus is empty at first, so the first status is
                    // logged too.
                    if (job.status != lastStatus) {
                        appPrint(u"[DOWNLOAD-DIAG] status changed job="_s + job.jobId + u" old="_s +
                                 lastStatus.value_or(u"<none>"_s) + u" new="_s + job.status + u" progress="_s +
                                 percent1(job.progress) + u"% received="_s + QString::number(job.receivedBytes) +
                                 u'/' + QString::number(job.totalSize));
                        lastStatus = job.status;
                    }
                    // While the server reports no bytes of a known total, the fraction in the task
                    // is the only sign of movement. With 0 of 50000000 bytes and a phaseFraction
                    // of 0.4 the measure is 0.4; once 3000000 bytes are in, it is 3000000. Any
                    // change between two polls, whichever of the two it comes from, resets the
                    // stall count.
                    const double measure = job.receivedBytes == 0 && job.totalSize > 0
                                               ? task->phaseFraction.value_or(-1)
                                               : double(job.receivedBytes);
                    if (measure == lastMeasure) {
                        stale += 1;
                    } else {
                        stale = 0;
                        lastMeasure = measure;
                    }
                    if (stale >= kPollStaleLog)
                        appPrint(u"[DOWNLOAD-DIAG] stalled job="_s + job.jobId + u" polls="_s +
                                 QString::number(polls) + u" stale="_s + QString::number(stale) + u" elapsed="_s +
                                 QString::number(elapsed) + u"ms status="_s + job.status + u" received="_s +
                                 QString::number(job.receivedBytes) + u'/' + QString::number(job.totalSize) +
                                 u" mqttProgress="_s +
                                 (task->phaseFraction ? percent0(*task->phaseFraction) : u"none"_s) +
                                 u"% message="_s + job.message);
                    // Giving up needs an upload under way and a known fraction. A job that waits
                    // in another status, or one without a fraction, may stand still until the time
                    // limit.
                    if (stale >= kPollStaleGiveUp && job.status == u"uploading"_s && task->phaseFraction) {
                        const QString at = percent0(*task->phaseFraction);
                        // The text counts 5 s for each stale poll, so 12 of them print 60s.
                        appPrint(u"[DOWNLOAD] upload stalled "_s + QString::number(stale * 5) + u"s at "_s + at +
                                 u"% -> 放弃这次,重新下单"_s);
                        stalled = true;
                        stallText = trf(u"设备上传中断(进度停在 {0}%),正在重试"_s, {at});
                    }
                }
                // A stalled job is not stored in the map, since this attempt is about to end with
                // an exception.
                if (!stalled) {
                    self->_cloudAssets.insert(key, job);
                    task->phase = job.isDownloadReady() ? ::tr(u"正在保存到本地"_s) : ::tr(u"设备上传中"_s);
                    self->_rebuild();
                    // Only failures in a row count, so an answer with a job starts the count
                    // again.
                    failures = 0;
                    // The ended job is stored and shown first; which exception it becomes is
                    // decided after the loop.
                    if (job.status == u"failed"_s || job.status == u"cancelled"_s) {
                        appPrint(u"[DOWNLOAD] poll stopped: status="_s + job.status);
                        leave = true;
                    }
                }
            }
        } catch (const DownloadCancelledException &) {
            // Stands ahead of the AppException handler so that a cancel leaves at once instead of
            // being counted as a failed poll.
            throw;
        } catch (const AppException &e) {
            failures += 1;
            appPrint(u"[DOWNLOAD] poll#"_s + QString::number(polls) + u" fetch failed (consecutive: "_s +
                     QString::number(failures) + u'/' + e.message() + u")\nStacktrace: "_s + e.trace());
            // The comparison is strict: kPollMaxFailures failures in a row are tolerated, and the
            // next one ends the attempt.
            if (failures > kPollMaxFailures) {
                appPrint(u"[DOWNLOAD] giving up after 15 consecutive failures"_s);
                throw HubException(::tr(u"网络连接失败，请检查设备连接后重试"_s));
            }
        }
        if (stalled) throw HubException(stallText);
        if (leave) break;
    }
    // A poll that failed skipped its own stop check, and the time limit may have ended the loop
    // right after it.
    if (stopped()) co_return std::nullopt;
    if (job.isDownloadReady()) co_return job;
    appPrint(u"[DOWNLOAD] poll ended: ready="_s + boolText(job.isReady()) + u" status="_s + job.status +
             u" elapsed="_s + QString::number(elapsed) + u"ms polls="_s + QString::number(polls) + u" message="_s +
             job.message);
    // Below the limit the job itself ended the loop, so its own message is the best explanation. A
    // clip the device recorded incompletely gets its own exception type, which lets the caller
    // tell it from an ordinary failure.
    if (elapsed < kPollMaxMs) {
        if (job.status == u"failed"_s && isIncompleteClipMessage(job.message)) throw IncompleteClipException();
        throw HubException(job.message.isEmpty() ? ::tr(u"文件尚未缓存完成"_s) : job.message);
    }
    throw HubException(trf(u"上传超时 (已等待 {0} 分钟)，{1}"_s,
                           {30, job.message.isEmpty() ? ::tr(u"请检查设备连接"_s) : job.message}));
}

// ---- the server's jobs -------------------------------------------------------------------

QCoro::Task<> MediaFilelistPageState::_syncCloudJobs() {
    QPointer<MediaFilelistPageState> self(this);
    const QString uid = _page.uid;
    QList<DeviceMediaAsset> jobs;
    try {
        jobs = co_await DeviceStorageApi::listMediaJobs(uid);
    } catch (const AppException &e) {
        // A failed listing leaves the job map as it is.
        appPrint(u"[CLOUD-JOB] list failed: "_s + e.message());
        co_return;
    }
    if (!self || !self->_mounted || jobs.isEmpty()) co_return;
    // Seconds, because expireAt is compared in seconds.
    const qint64 now = AppClock::nowMs() / 1000;
    QHash<QString, DeviceMediaAsset> byKey;
    // QHash has no fixed order; this list keeps the files in the order the server named them.
    QStringList order;
    for (const DeviceMediaAsset &job : jobs) {
        const QString backend = job.storageBackend.toLower();
        // An expireAt of 0 counts as no expiry. With now at 1700000100, a copy that expired at
        // 1700000000 is dropped, while one with 0 stays.
        const bool cloudReady = job.isReady() && (backend == u"oss"_s || backend == u"cos"_s) &&
                                (job.expireAt == 0 || job.expireAt > now);
        if (!cloudReady && !job.isActive()) continue;
        const QString k = storageMediaKey(job.source, job.path);
        const auto held = byKey.constFind(k);
        if (held == byKey.cend()) {
            byKey.insert(k, job);
            order.append(k);
        } else if (job.isActive() && !held->isActive()) {
            // An active job displaces a finished one for the same file; otherwise the first one
            // listed stays. Ready followed by uploading keeps uploading, and of two active jobs
            // the first is kept.
            byKey.insert(k, job);
        }
    }
    const std::optional<QString> running = self->_task ? self->_task->currentKey : std::nullopt;
    QList<std::pair<QString, DeviceMediaAsset>> fresh;
    for (const QString &k : order) {
        // An entry the screen already holds wins over the listing, and the running lane's file is
        // left to its own poll.
        if (self->_cloudAssets.contains(k) || running == k) continue;
        fresh.append({k, byKey.value(k)});
    }
    if (fresh.isEmpty()) co_return;
    int readyCount = 0;
    for (const auto &[k, job] : fresh)
        if (job.isReady()) ++readyCount;
    appPrint(u"[CLOUD-JOB] merged "_s + QString::number(fresh.size()) + u" job(s) from server (ready="_s +
             QString::number(readyCount) + u')');
    for (const auto &[k, job] : fresh) self->_cloudAssets.insert(k, job);
    self->_rebuild();
    // Watches start last, when the whole map is filled and has been shown with a single rebuild.
    for (const auto &[k, job] : fresh) self->_maybeWatchOrphanJob(k, job);
}

// Takes over the server's answer to a cancel. It is dropped when the map has no entry for the file
// or already names another job, so a late answer cannot overwrite a newer upload.
void MediaFilelistPageState::_takeCancelledJob(const QString &key, const DeviceMediaAsset &job) {
    if (!_mounted || job.jobId.isEmpty()) return;
    const auto known = _cloudAssets.constFind(key);
    if (known == _cloudAssets.cend() || known->jobId != job.jobId) return;
    _cloudAssets.insert(key, job);
    // A job that is still active keeps its progress figures; only its entry is replaced.
    if (!job.isActive()) {
        _cloudSaveProgress.remove(key);
        _cloudSaveRate.remove(key);
        // An upload the running task had started ahead for this file: its
        // lane asks anew when it comes.
        if (_task && _task->jobToKey.value(job.jobId) == key) {
            _task->jobToKey.remove(job.jobId);
            _task->prefetchProgress.remove(key);
        }
    }
    _rebuild();
}

// Starts a silent watch for an active job that nobody follows: one the task owns, or one for the
// file of the running lane, is already followed there.
void MediaFilelistPageState::_maybeWatchOrphanJob(const QString &key, const DeviceMediaAsset &job) {
    if (!job.isActive() || job.jobId.isEmpty() || _taskOwnsJob(job.jobId)) return;
    if (_task && _task->currentKey == key) return;
    _startCloudJobWatch(key, job, false);
}

// Follows one job until it ends, the time limit passes, too many polls fail or the page goes away.
// The entry in _cloudSaveJobKeys prevents a second watch on the same job and also counts towards
// kMaxWatches. Every exit after the insert therefore has to be a break that reaches the removal at
// the end; a co_return would keep the slot taken.
QCoro::Task<> MediaFilelistPageState::_watchCloudJob(QString key, DeviceMediaAsset job, bool notify) {
    if (job.jobId.isEmpty() || !job.isActive()) co_return;
    // Over the limit the job is simply not watched, and nobody is told.
    if (_cloudSaveJobKeys.contains(job.jobId) || _cloudSaveJobKeys.size() >= kMaxWatches) co_return;
    QPointer<MediaFilelistPageState> self(this);
    const QString uid = _page.uid;
    const QString jobId = job.jobId;
    _cloudSaveJobKeys.insert(jobId, key);
    const bool trackSave = !job.isSentry();
    // Sentry jobs are not tracked as saves. endCloudSave follows only when the job is seen to end,
    // so a watch that gives up leaves the save tracked.
    if (trackSave) DeviceStorageApi::trackCloudSave(uid, jobId, key);
    qint64 elapsed = 0;
    int failures = 0;
    bool gaveUp = false;
    while (true) {
        if (elapsed >= kWatchMaxMs) {
            gaveUp = true;
            break;
        }
        co_await AppClock::sleep(kWatchStepMs);
        if (!self || !self->_mounted) break;
        elapsed += kWatchStepMs;
        std::optional<DeviceMediaAsset> fresh;
        bool failed = false;
        try {
            fresh = co_await DeviceStorageApi::fetchMediaById(uid, jobId);
        } catch (const AppException &e) {
            failed = true;
            failures += 1;
            appPrint(u"[CLOUD-JOB] poll failed job="_s + jobId + u" ("_s + QString::number(failures) + u"/20): "_s +
                     e.message());
        }
        // Checked again because the page may also have gone away during the request.
        if (!self || !self->_mounted) break;
        if (failed) {
            // The comparison is not strict here: failure number kWatchMaxFailures in a row already
            // ends the watch.
            if (failures >= kWatchMaxFailures) {
                gaveUp = true;
                break;
            }
            // Skips the reset at the bottom of the loop, which would otherwise wipe out the count
            // of failures in a row.
            continue;
        }
        if (fresh && !fresh->isActive()) {
            appPrint(u"[CLOUD-JOB] done job="_s + jobId + u" status="_s + fresh->status + u" after "_s +
                     QString::number(elapsed / 1000) + u's');
            if (trackSave) DeviceStorageApi::endCloudSave(jobId);
            self->_cloudAssets.insert(key, *fresh);
            self->_cloudSaveProgress.remove(key);
            self->_cloudSaveRate.remove(key);
            self->_rebuild();
            // When the task works on this file or owns the job, a notice from here would speak
            // over it, so the watch stays quiet.
            const bool taskOnIt = self->_task && (self->_task->currentKey == key || self->_taskOwnsJob(jobId));
            if (notify && !taskOnIt) {
                if (fresh->status == u"ready"_s)
                    self->_notice(::tr(u"已存到云空间,可以下载到手机"_s), 4'000);
                else if (fresh->isCancelled())
                    self->_notice(::tr(u"存到云空间已取消"_s), 4'000);
                else if (fresh->status == u"failed"_s && isIncompleteClipMessage(fresh->message))
                    self->_notice(brokenMediaMessage(), 5'000);
                else
                    self->_notice(trf(u"存到云空间失败: {0}"_s,
                                      {fresh->message.isEmpty() ? ::tr(u"请稍后重试"_s) : fresh->message}),
                                  4'000);
            }
            break;
        }
        // An answer without a job changes nothing on the screen but still counts as a successful
        // poll.
        if (fresh) {
            self->_cloudAssets.insert(key, *fresh);
            self->_rebuild();
        }
        failures = 0;
    }
    // Giving up ends the watch, not the job: the last known entry stays in the map, and only the
    // progress figures go, as nothing would update them from here.
    if (gaveUp && self && self->_mounted) {
        self->_cloudSaveProgress.remove(key);
        self->_cloudSaveRate.remove(key);
        self->_rebuild();
        if (notify) self->_notice(::tr(u"存到云空间还没完成,稍后下拉刷新查看"_s));
    }
    // Frees the slot for another watch. If the page was destroyed, the map went with it.
    if (self) self->_cloudSaveJobKeys.remove(jobId);
}

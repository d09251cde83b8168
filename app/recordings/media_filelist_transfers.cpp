// The recordings screen's transfer guards, save to cloud space, upload
// progress and the cancel of a lane attempt's cloud job.

#include "recordings/media_filelist_page_state.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "hub/device_health_state.h"
#include "hub/device_media_jobs.h"
#include "hub/local_downloads.h"
#include "recordings/transfer_link.h"

#include <algorithm>
#include <exception>

using namespace Qt::Literals::StringLiterals;

namespace {

// An AppException supplies its own message(); other exceptions fall back to what(), read as UTF-8.
// Both catch blocks below use this, one for a notice and one for the log.
QString failureText(const std::exception &e) {
    if (const auto *app = dynamic_cast<const AppException *>(&e)) return app->message();
    return QString::fromUtf8(e.what());
}

}  // namespace

// Only the hub answers "live" and "download" produce a text. Another answer, or none, gives
// nullopt, which callers treat as no objection.
std::optional<QString> MediaFilelistPageState::_otherTerminalBusyMessage() const {
    const std::optional<QString> busy = DeviceStorageApi::otherTerminalBusy(_page.uid);
    if (busy == u"live"_s) return ::tr(u"另一台终端正在直播,等它结束再下载"_s);
    if (busy == u"download"_s) return ::tr(u"另一台终端正在下载录像,等它下完再试"_s);
    return std::nullopt;
}

// True tells the caller to stop. The refusal holds even when the screen is not mounted; only the
// notice is left out then.
bool MediaFilelistPageState::_blockDownloadForMonitor() {
    const std::optional<QString> text = DeviceStorageApi::blockIfMonitoring();
    if (!text) return false;
    if (_mounted) _notice(*text);
    return true;
}

// A transfer of this app comes first: this screen's task, or a downloadingUid set for whichever
// device. In that case the hub is not asked, so onlyKey and needsDevice cannot lift the block.
bool MediaFilelistPageState::_blockForBusyTransfer(const std::optional<QString> &onlyKey, bool needsDevice) {
    const bool busyHere = _task || DeviceStorageApi::downloadingUid.has_value();
    std::optional<QString> text;
    if (busyHere)
        text = ::tr(u"正在下载文件，请等待当前下载完成后再操作"_s);
    else
        text = DeviceStorageApi::blockIfTransferBusy(_page.uid, onlyKey, needsDevice);
    if (!text) return false;
    // The other terminal's message only replaces the text of a block the hub has already raised;
    // it cannot raise one itself. That is why _cacheFileToCloud asks for it again after this guard
    // has passed.
    if (!busyHere) {
        if (const std::optional<QString> other = _otherTerminalBusyMessage()) text = other;
    }
    appPrint(u"[DOWNLOAD] not started, transfer busy: "_s + *text);
    if (_mounted) _notice(*text);
    return true;
}

std::optional<DeviceMediaAsset> MediaFilelistPageState::_cloudReadyAsset(const QString &key) const {
    const auto it = _cloudAssets.constFind(key);
    if (it == _cloudAssets.cend()) return std::nullopt;
    const DeviceMediaAsset &job = *it;
    if (job.jobId.isEmpty() || !job.isDownloadReady() || !job.isCloudBacked()) return std::nullopt;
    // expireAt is in seconds and the clock in milliseconds; zero means no expiry. An expireAt of
    // 1000 becomes 1000000 ms, and the copy counts as expired from exactly that instant.
    if (job.expireAt != 0 && job.expireAt * 1000 <= AppClock::nowMs()) return std::nullopt;
    return job;
}

// jobToKey is searched as well as the current jobId, so uploads started ahead for later files also
// belong to the task.
bool MediaFilelistPageState::_taskOwnsJob(const QString &jobId) const {
    return _task && (_task->jobId == jobId || _task->jobToKey.contains(jobId));
}

QCoro::Task<> MediaFilelistPageState::_cacheFileToCloud(MediaFilelistItem item) {
    QPointer<MediaFilelistPageState> self(this);
    const QString uid = _page.uid;
    const QString key = storageMediaKey(item.source, item.path);
    const auto known = _cloudAssets.constFind(key);
    bool needsRequest = true;
    // A failed or cancelled job is requested again, and so is a ready one that is neither kept nor
    // of kind "sentry". With any other known job no request goes out: it is only watched again and
    // its state announced.
    if (known != _cloudAssets.cend()) {
        const DeviceMediaAsset &j = *known;
        needsRequest = j.status == u"failed"_s || j.status == u"cancelled"_s ||
                       (j.status == u"ready"_s && !j.kept && j.kind != u"sentry"_s);
    }
    std::optional<DeviceMediaAsset> job;
    if (known != _cloudAssets.cend()) job = *known;
    // The guards are skipped for a usable cloud copy, yet the request is still sent. For example,
    // a ready, cloud-backed, unexpired job with kept false has needsRequest true and goes straight
    // to requestMediaCache.
    if (needsRequest && !_cloudReadyAsset(key)) {
        if (const std::optional<QString> monitoring = DeviceStorageApi::blockIfMonitoring()) {
            if (_mounted) _notice(*monitoring);
            co_return;
        }
        if (_blockForBusyTransfer(key)) co_return;
        if (const std::optional<QString> other = _otherTerminalBusyMessage()) {
            appPrint(u"[CLOUD-JOB] not started, other terminal busy: "_s + *other);
            if (_mounted) _notice(*other);
            co_return;
        }
    }
    if (needsRequest) {
        // The begin must be matched by one end, on success and in the catch alike. The local uid
        // is used for both because the screen may be destroyed during the await.
        DeviceStorageApi::beginCloudSaveRequest(uid);
        try {
            const DeviceStorageEntry entry = item.toStorageEntry();
            const QString purpose = u"cloud"_s;
            job = co_await DeviceStorageApi::requestMediaCache(uid, item.source, entry, purpose);
        } catch (const std::exception &e) {
            DeviceStorageApi::endCloudSaveRequest(uid);
            if (self && self->_mounted) self->_notice(trf(u"缓存到云端失败: {0}"_s, {failureText(e)}));
            co_return;
        }
        DeviceStorageApi::endCloudSaveRequest(uid);
    }
    // From here on members are reached through self only, since the await may have outlived the
    // screen. Without a request, job is still the copy taken from _cloudAssets above.
    if (!self || !self->_mounted || !job) co_return;
    self->_cloudAssets.insert(key, *job);
    self->_rebuild();
    self->_startCloudJobWatch(key, *job, true);
    QString text;
    if (job->isDownloadReady()) {
        text = !job->message.isEmpty()      ? job->message
               : job->isCloudBacked()      ? u"文件已缓存到云端，可继续下载到本地"_s
                                           : u"文件已缓存，可继续下载到本地"_s;
    } else if (job->isActive()) {
        text = job->message.isEmpty() ? u"已请求设备缓存文件"_s : job->message;
    } else {
        text = job->message.isEmpty() ? u"文件缓存状态已更新"_s : job->message;
    }
    self->_notice(::tr(text));
}

// Wraps the file in a task holding a list of one, so that _runTask does the work, and finishes
// when that does.
QCoro::Task<> MediaFilelistPageState::_downloadSingle(MediaFilelistItem item) {
    auto task = std::make_shared<DownloadTask>(QList<MediaFilelistItem>{item}, 0);
    co_await _runTask(task);
}

// Without an openLocalFile collaborator this completes and does nothing.
QCoro::Task<> MediaFilelistPageState::_openLocalFile(QString file) {
    if (_collab.openLocalFile) co_await _collab.openLocalFile(this, std::move(file));
}

void MediaFilelistPageState::_onUploadProgressSample(const UploadProgressSample &sample) {
    if (!_mounted) return;
    // -1 stands for no usable fraction. A progress of 45 gives 0.45; a negative progress with 300
    // of 1200 sent gives 0.25; with total 0 as well, f stays -1.
    double f = -1;
    if (sample.progress >= 0)
        f = std::clamp(double(sample.progress) / 100.0, 0.0, 1.0);
    else if (sample.total >= 1)
        f = std::clamp(double(sample.sent) / double(sample.total), 0.0, 1.0);
    const auto keyIt = _cloudSaveJobKeys.constFind(sample.jobId);
    const bool saveJob = keyIt != _cloudSaveJobKeys.cend();

    // The running task takes precedence: a job registered as a cloud save that the task also owns
    // updates the task, not the save's row.
    if (!saveJob || _taskOwnsJob(sample.jobId)) {
        if (!_task || f < 0) return;
        DownloadTask &task = *_task;
        if (task.jobId == sample.jobId) {
            // Progress only moves forward. A sample at or below the present fraction is dropped
            // whole, so its rate does not reach the phase text either.
            if (f <= task.phaseFraction.value_or(0)) return;
            task.noteUploadProgress(f);
            task.phase = sample.rate < 1
                             ? ::tr(u"上传中"_s)
                             : trf(u"上传中 {0}"_s, {formatBitRateFromKBps(kibPerSecondFromKbit(sample.rate),
                                                                          TransferLink::mobileTcp)});
            _rebuild();
        } else if (const auto ahead = task.jobToKey.constFind(sample.jobId); ahead != task.jobToKey.cend()) {
            task.notePrefetchProgress(*ahead, f);
            _rebuild();
        } else {
            task.noteJobProgress(sample.jobId, f);
        }
        return;
    }

    const QString key = *keyIt;
    std::optional<QString> rate;
    if (sample.rate >= 1) rate = formatBitRateFromKBps(kibPerSecondFromKbit(sample.rate), TransferLink::mobileTcp);
    // The default of -1 lets a first sample of 0 count as a rise. With 0.40 stored, a sample of
    // 0.35 leaves the fraction alone but may still update the rate; if neither changes, no rebuild
    // is made.
    const bool rises = f >= 0 && f > _cloudSaveProgress.value(key, -1);
    if (!rises && (!rate || _cloudSaveRate.value(key) == *rate)) return;
    if (rises) _cloudSaveProgress.insert(key, f);
    if (rate) _cloudSaveRate.insert(key, *rate);
    _rebuild();
}

// Not a coroutine itself: it copies the uid and a guarded pointer at the call, so the static task
// can go on after this object is gone.
QCoro::Task<> MediaFilelistPageState::_cancelAttemptJob(std::shared_ptr<DownloadTask> task, QString key,
                                                        std::shared_ptr<std::optional<DeviceMediaAsset>> attemptJob,
                                                        QString reason) {
    return _cancelAttemptJobTask(QPointer<MediaFilelistPageState>(this), _page.uid, std::move(task), std::move(key),
                                 std::move(attemptJob), std::move(reason));
}

QCoro::Task<> MediaFilelistPageState::_cancelAttemptJobTask(
    QPointer<MediaFilelistPageState> self, QString uid, std::shared_ptr<DownloadTask> task, QString key,
    std::shared_ptr<std::optional<DeviceMediaAsset>> attemptJob, QString reason) {
    if (task->cancelJobSent) {
        appPrint(u"[DOWNLOAD] skip duplicate cancelJob reason="_s + reason);
        co_return;
    }
    // Emptied before the await, so a second call sharing this pointer finds no job and sends no
    // second cancel.
    const std::optional<DeviceMediaAsset> job = std::exchange(*attemptJob, std::nullopt);
    if (!job || job->jobId.isEmpty()) co_return;
    if (job->isDownloadReady() || job->status == u"ready"_s) {
        appPrint(u"[DOWNLOAD] skip cancelJob (already on server) job="_s + job->jobId + u" reason="_s + reason);
        co_return;
    }
    // Also when the screen has gone meanwhile: a job whose answer came after
    // the screen closed is cancelled here or nowhere.
    try {
        const QString jobId = job->jobId;
        const DeviceMediaAsset cancelled = co_await DeviceStorageApi::cancelMediaJob(uid, jobId);
        appPrint(u"[DOWNLOAD] cancelled attempt job="_s + jobId + u" reason="_s + reason + u" status="_s +
                 cancelled.status);
        // The row is updated only while the task is still on this key; once it has moved on, the
        // late answer is only logged.
        if (!self || !self->_mounted || task->currentKey != key) co_return;
        // A job that had already failed before the cancel keeps its entry, so the failure is not
        // replaced by the cancelled state.
        if (job->status == u"failed"_s) co_return;
        self->_cloudAssets.insert(key, cancelled);
        self->_rebuild();
    } catch (const std::exception &e) {
        // A failed cancel ends in the log and _cloudAssets stays as it was, so the awaiting lane
        // does not have to handle it.
        appPrint(u"[DOWNLOAD] cancel attempt failed job="_s + job->jobId + u" reason="_s + reason + u" err="_s +
                 failureText(e));
    }
}

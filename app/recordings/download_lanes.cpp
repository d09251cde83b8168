// The recordings screen's downloads: a clip group's missing files or one
// file as a task, the task's run with its guards, the download slot and
// keep-awake, and one lane per file that takes the first source delivering
// it (a ready cloud copy, the hotspot, the peer link, a device upload to the
// cloud), with its progress, rates, the "P" mark and the closing messages.

#include "recordings/media_filelist_page_state.h"

#include "cloud/cloud_http.h"
#include "core/app_clock.h"
#include "core/app_lifecycle.h"
#include "core/app_log.h"
#include "core/broken_media.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "devices/local_device_link.h"
#include "hub/device_health_state.h"
#include "hub/device_live_state.h"
#include "hub/device_media_jobs.h"
#include "hub/device_presence.h"
#include "hub/local_downloads.h"
#include "hub/p2p_downloads.h"
#include "messaging/app_mqtt_session.h"
#include "p2p/p2p_download.h"
#include "p2p/p2p_session.h"
#include "platform/keep_screen_on.h"
#include "recordings/clip_group_time_text.h"
#include "recordings/gallery_export.h"
#include "recordings/transfer_link.h"

#include <algorithm>
#include <exception>

using namespace Qt::Literals::StringLiterals;

namespace {

// Which source a lane's transfer comes from, for its phase text and rate.
enum class LaneSource { cloud, hotspot, p2p };

// Bytes per second of one source, sampled at most once a second.
struct RateSampler {
    // Sampling times count from this creation moment on the monotonic clock, so a change of the
    // wall clock cannot distort the rate.
    qint64 startMs = AppClock::monotonicMs();
    std::optional<qint64> sampleAt;
    qint64 sampleBytes = 0;
    qint64 kBps = 0;

    // The first report only sets the baseline, so kBps stays 0 until a report at least 1000 ms
    // later. With 100000 bytes at 200 ms and 2148000 at 2200 ms, 2048000 * 1000 / 2000 / 1024
    // gives 1000 kB/s. Reports in between are ignored, and the last rate stands until the next
    // sample.
    void note(qint64 received) {
        const qint64 now = AppClock::monotonicMs() - startMs;
        if (!sampleAt) {
            sampleAt = now;
            sampleBytes = received;
        } else if (now - *sampleAt >= 1000) {
            // The elapsed time is at least 1000 here, so the division cannot meet zero;
            // multiplying before dividing keeps the integer precision.
            kBps = ((received - sampleBytes) * 1000 / (now - *sampleAt)) / 1024;
            sampleAt = now;
            sampleBytes = received;
        }
    }
};

// A rate below 1 is left out of the text, which also covers the start of a transfer, before the
// sampler has two samples. The link kind handed to the formatter differs per source.
QString phaseOf(LaneSource source, qint64 kBps) {
    switch (source) {
    case LaneSource::cloud:
        if (kBps < 1) return ::tr(u"从云端下载"_s);
        return trf(u"从云端下载 {0}"_s, {formatBitRateFromKBps(kBps, TransferLink::mobileTcp)});
    case LaneSource::hotspot:
        if (kBps < 1) return ::tr(u"热点直连"_s);
        return trf(u"热点直连 {0}"_s, {formatBitRateFromKBps(kBps, TransferLink::wifiTcp)});
    case LaneSource::p2p:
        // Peer-to-peer leaves the switch and uses the returns below it, so the function has a
        // result on every path.
        break;
    }
    if (kBps < 1) return ::tr(u"P2P 直连"_s);
    return trf(u"P2P 直连 {0}"_s, {formatBitRateFromKBps(kBps, TransferLink::mobileUdp)});
}

// An unknown state counts as idle, so a device that has reported nothing does not hold a lane
// back.
bool liveBusy(const std::optional<QString> &state) {
    static const QStringList busy{u"requested"_s, u"rtmp_connecting"_s, u"css_ready"_s, u"rtmp_streaming"_s,
                                  u"waiting_source"_s};
    return state && busy.contains(*state);
}

std::optional<QString> monitorStateOf(const QString &uid) {
    const auto it = DeviceStorageApi::lastMonitorState.constFind(uid);
    if (it == DeviceStorageApi::lastMonitorState.cend()) return std::nullopt;
    return *it;
}

// One decimal: 0.4567 becomes "45.7"; the caller adds the percent sign.
QString percent1(double fraction) { return QString::number(fraction * 100, 'f', 1); }

// Whether a hotspot download's failure says the link itself is gone: the
// connection failed (its socket or the HTTP client), nothing came in time, or
// the body ended short. Anything else (this computer's disk, a refusal
// before any request, a device that answered busy) leaves the link as it is;
// a back-off after it would send the next files the slow way for nothing.
bool losesTheLink(const std::exception_ptr &error) {
    // Rethrowing lets the handlers sort the stored exception by its type. The pointer must not be
    // null; the caller passes std::current_exception() from inside a handler.
    try {
        std::rethrow_exception(error);
    } catch (const CloudTransportError &) {
        return true;
    } catch (const CloudTimeoutError &) {
        return true;
    } catch (const HotspotTruncated &) {
        return true;
    } catch (...) {
        return false;
    }
}

// Runs detached after the file is saved, so it takes its strings by value and outlives the lane. A
// failure is logged and does not undo the download.
QCoro::Task<> markDownloaded(QString uid, QString jobId) {
    try {
        co_await DeviceStorageApi::markMediaDownloaded(uid, jobId);
    } catch (const AppException &e) {
        appPrint(u"[DOWNLOAD] mark downloaded failed job="_s + jobId + u": "_s + e.message());
    }
}

}  // namespace

// ---- entry points ----------------------------------------------------------------------

QCoro::Task<> MediaFilelistPageState::_downloadGroup(MediaClipGroup group) {
    if (_collab.downloadGroup) {
        co_await _collab.downloadGroup(this, std::move(group));
        co_return;
    }
    // The page can be destroyed during any co_await below, so it is reached through this guarded
    // pointer and checked again after each wait before it is touched.
    QPointer<MediaFilelistPageState> self(this);
    // A running task of this page or a held download slot of any device ends the call here. The
    // helper's result is not needed, because the method returns either way.
    if (_task || DeviceStorageApi::downloadingUid) {
        _blockForBusyTransfer(std::nullopt, /*needsDevice=*/false);
        co_return;
    }
    QList<MediaFilelistItem> missing;
    for (const MediaFilelistItem &file : group.items) {
        const QString key = storageMediaKey(file.source, file.path);
        if (!self) co_return;
        // A key absent from _downloaded has not been looked up yet, which is different from one
        // stored as false; the local check is awaited just for the absent ones. A file still
        // without a mark afterwards counts as missing.
        if (!self->_downloaded.contains(key)) co_await _flagForItemTask(self, key, file, false);
        if (!self) co_return;
        if (!self->_downloaded.value(key, false)) missing.append(file);
    }
    if (missing.isEmpty()) {
        if (self->_mounted) self->_notice(::tr(u"这一组各路都已下载到本地"_s));
        co_return;
    }
    // The second argument is the number of files already local: a group of four with one
    // downloaded gives three items and 1. The group key makes this a group task, and that later
    // decides who shows the closing message.
    auto task = std::make_shared<DownloadTask>(missing, int(group.items.size() - missing.size()), group.key);
    const QString label = clipGroupTimeText(group.time);
    co_await self->_runTask(task, label);
}

// Runs the lanes strictly one after another. The guards come first and return without having
// claimed anything; from beginDownload on, every way out has to pass endDownload and the
// keep-awake release, which is why the loop's exceptions are held back until both are done.
QCoro::Task<> MediaFilelistPageState::_runTask(std::shared_ptr<DownloadTask> task, QString label) {
    if (_collab.runTask) {
        co_await _collab.runTask(this, std::move(task), std::move(label));
        co_return;
    }
    QPointer<MediaFilelistPageState> self(this);
    const QString uid = _page.uid;
    if (_blockDownloadForMonitor()) co_return;
    // One file without a ready cloud copy makes this false for the entire task, and the device is
    // then needed. The lambda may use `this` because it runs before the first co_await.
    const bool allInCloud = std::all_of(task->items.cbegin(), task->items.cend(), [this](const MediaFilelistItem &i) {
        return _cloudReadyAsset(storageMediaKey(i.source, i.path)).has_value();
    });
    std::optional<QString> onlyKey;
    // A one-file task names its key to the busy check; a task with several files passes none.
    if (task->items.size() == 1) onlyKey = storageMediaKey(task->items.front().source, task->items.front().path);
    if (_blockForBusyTransfer(onlyKey, !allInCloud)) co_return;
    bool hotspot = false;
    if (!allInCloud) {
        hotspot = co_await LocalDeviceLink::ready(uid);
        if (!self || !self->_mounted) co_return;
    }
    if (allInCloud) {
        appPrint(u"[DOWNLOAD] 全部已在云端,跳过离线体检和他端占用检查"_s);
    } else if (hotspot) {
        appPrint(u"[DOWNLOAD] 热点直取就绪,跳过离线体检和他端占用检查"_s);
    } else {
        // The offline diagnosis and the check for other terminals matter when the device must be
        // reached without the hotspot. Both run before the slot is taken, so a refusal here has
        // nothing to give back.
        const std::optional<QString> problem = co_await DeviceStorageApi::diagnoseBeforeCommand(uid);
        if (!self || !self->_mounted) co_return;
        if (problem) {
            appPrint(u"[DOWNLOAD] task not started, offline: "_s + *problem);
            self->_notice(trf(u"{0}。暂时无法下载，已下载到本地的仍可播放"_s, {*problem}));
            co_return;
        }
        if (const std::optional<QString> busy = self->_otherTerminalBusyMessage()) {
            appPrint(u"[DOWNLOAD] task not started, other terminal busy: "_s + *busy);
            self->_notice(*busy);
            co_return;
        }
    }
    // The slot is claimed after the waits above, since another download or a live view may have
    // started meanwhile and the earlier busy check is then out of date. On refusal the monitoring
    // reason is preferred over the general text.
    if (!DeviceStorageApi::beginDownload(uid)) {
        if (self->_mounted)
            self->_notice(DeviceStorageApi::blockIfMonitoring().value_or(
                ::tr(u"正在下载文件，请等待当前下载完成后再操作"_s)));
        co_return;
    }
    self->_task = task;
    self->_rebuild();
    // The task's address makes the tag unique among living tasks. This coroutine holds the task
    // until the release below, so the address cannot be reused while the tag is in use.
    const QString tag = u"download:"_s + QString::number(quintptr(task.get()), 16);
    startDetached(KeepScreenOn::acquire(tag));
    // Keeps an exception from the loop until the slot, the keep-awake hold and _task have been
    // given back; it is rethrown after that.
    std::exception_ptr raised;
    try {
        for (qsizetype i = 0; i < task->items.size(); ++i) {
            // Cancelling takes effect between lanes here; inside a lane the cancel token and the
            // lane's own checks do that work.
            if (task->cancelled || !self || !self->_mounted) break;
            // The following item goes along so the lane can ask for its upload ahead of time. With
            // three items, the lane of index 0 gets item 1 and the lane of index 2 gets none.
            std::optional<MediaFilelistItem> next;
            if (i + 1 < task->items.size()) next = task->items.at(i + 1);
            const MediaFilelistItem item = task->items.at(i);
            const bool ok = co_await self->_runLane(task, item, next);
            if (!self || !self->_mounted) break;
            task->completeLane(ok);
            self->_rebuild();
        }
    } catch (...) {
        raised = std::current_exception();
    }
    // The slot and the keep-awake hold are given back on every way out.
    DeviceStorageApi::endDownload(uid);
    startDetached(KeepScreenOn::release(tag));
    // The slot above is released even when the page is gone, because that call does not need the
    // page. _task is cleared just when it still is this task, so another one is not wiped.
    if (self && self->_mounted && self->_task == task) {
        self->_task.reset();
        self->_rebuild();
    }
    if (raised) std::rethrow_exception(raised);
    if (!self || !self->_mounted) co_return;
    // A task stopped because another terminal is busy tells that reason in place of the totals;
    // for a group the lanes already finished are added, if there are any.
    if (!task->busyMessage) {
        self->_reportTaskResult(*task, label);
    } else {
        QString text = *task->busyMessage;
        if (task->groupKey && task->okLanes >= 1) text += trf(u"(这一组已下好 {0} 路)"_s, {task->okLanes});
        self->_notice(text);
    }
}

// A single-file task returns at once, since its lane has already told the outcome. Cancellation is
// tested before failures, so a cancelled group with failed lanes reads as cancelled: one good lane
// of four items gives "1/4".
void MediaFilelistPageState::_reportTaskResult(const DownloadTask &task, const QString &label) {
    if (!task.groupKey) return;
    const QString prefix = label.isEmpty() ? QString() : label + u' ';
    QString text;
    if (task.cancelled)
        text = trf(u"已取消：{0}完成 {1}/{2} 路"_s, {prefix, task.okLanes, int(task.items.size())});
    else if (task.failedLanes > 0)
        text = trf(u"{0}完成 {1} 路，{2} 路失败"_s, {prefix, task.okLanes, task.failedLanes});
    else
        text = trf(u"{0}全部 {1} 路已下载到本地"_s, {prefix, task.okLanes});
    // The folder is the one of the last lane that exported something, as each export overwrites
    // it; the count covers the task's exports.
    if (task.exportedCount >= 1 && task.exportFolder)
        text += trf(u"，{0} 路{1}"_s, {task.exportedCount, GalleryExport::galleryExportNote(*task.exportFolder)});
    _notice(text);
}

// ---- one lane ----------------------------------------------------------------------------

QCoro::Task<bool> MediaFilelistPageState::_runLane(std::shared_ptr<DownloadTask> task, MediaFilelistItem item,
                                                   std::optional<MediaFilelistItem> next) {
    // The lane writes its result through a pointer to this local. That holds because this frame
    // stays alive until the awaited lane has finished; the lane must not be started detached with
    // this pointer.
    bool ok = false;
    co_await _laneTask(QPointer<MediaFilelistPageState>(this), std::move(task), std::move(item), std::move(next),
                       &ok);
    co_return ok;
}

QCoro::Task<> MediaFilelistPageState::_laneTask(QPointer<MediaFilelistPageState> self,
                                                std::shared_ptr<DownloadTask> task, MediaFilelistItem item,
                                                std::optional<MediaFilelistItem> next, bool *ok) {
    *ok = false;
    // Device id, key and export function are copied before the first wait, so later steps, the
    // cleanup and the export do not depend on the page still existing.
    const QString uid = self->_page.uid;
    const QString key = storageMediaKey(item.source, item.path);
    const QString medium = deviceStorageSourceWord(item.source);
    const auto exportFn = self->_collab.exportToGallery;
    appPrint(u"[DOWNLOAD] start key="_s + key + u" source="_s + medium + u" path="_s + item.path + u" size="_s +
             QString::number(item.size));

    // This is what the page knows about a cloud copy. It is enough to skip the checks on the
    // device, but the job is fetched again below before it is used.
    const std::optional<DeviceMediaAsset> ready = self->_cloudReadyAsset(key);
    const bool hotspotActive = LocalDeviceLink::isActive(uid);
    if (!ready && !hotspotActive) {
        // Asked again for each lane, because another terminal may have taken the device since the
        // task started. It aborts the task before startLane, so the lane is not begun.
        if (const std::optional<QString> busy = self->_otherTerminalBusyMessage()) {
            appPrint(u"[DOWNLOAD] blocked key="_s + key + u" other terminal busy live_owner="_s +
                     QString::number(DeviceStorageApi::liveOwnerByUid.value(uid)) + u" dl_owner="_s +
                     QString::number(DeviceStorageApi::dlOwnerByUid.value(uid)));
            task->abortBusy(*busy);
            co_return;
        }
    }
    task->startLane(key);
    self->_rebuild();

    // The upload job of the current attempt, shared with the polling and the cleanup, so that they
    // work on the job this lane holds at that moment.
    auto attemptJob = std::make_shared<std::optional<DeviceMediaAsset>>();
    bool viaP2p = false;
    bool viaHotspot = false;
    // current() tells that the page is there and the task is still on this file; live() also
    // demands that the task is not cancelled. These lambdas capture by reference and so must stay
    // inside this coroutine, while the progress handlers below copy what they need.
    const auto current = [&] { return self && self->_mounted && task->currentKey == key; };
    const auto live = [&] { return current() && !task->cancelled; };
    // This just writes the closing log line; the result was already set to false at the top and
    // becomes true at the delivery alone.
    const auto endFalse = [&] { appPrint(u"[DOWNLOAD] lane finally: key="_s + key + u" ok=false"_s); };
    const auto dropP2pKey = [&] {
        if (self && self->_p2pReceivingKey == key) self->_p2pReceivingKey.reset();
    };
    // The progress handler of a cloud, hotspot or peer-to-peer transfer.
    const auto progressFor = [self, task, key](LaneSource source) {
        // Each transfer gets its own sampler, so the rate of a failed source does not show up in
        // the next one. It is shared because the handler may be copied, and the copies must keep
        // one baseline.
        auto sampler = std::make_shared<RateSampler>();
        return [self, task, key, source, sampler](qint64 received, std::optional<qint64> total) {
            // A late report from a finished transfer is dropped, or it would write its phase and
            // progress onto the next file.
            if (!self || !self->_mounted || task->currentKey != key) return;
            sampler->note(received);
            task->phase = phaseOf(source, sampler->kBps);
            std::optional<double> fraction;
            // A missing or zero total leaves the fraction unknown. Otherwise 3 of 4 MB gives 0.75,
            // and more bytes than announced are held at 1.0.
            if (total && *total >= 1) fraction = std::clamp(double(received) / double(*total), 0.0, 1.0);
            if (source == LaneSource::p2p) {
                // Peer-to-peer bytes count as the upload part of the lane, with an unknown total
                // shown as 0; cloud and hotspot bytes count as the saving part.
                task->noteUploadProgress(fraction.value_or(0));
                if (received > 0) self->_p2pReceivingKey = key;
            } else {
                task->noteSaveProgress(fraction);
            }
            self->_rebuild();
        };
    };

    // The sources below run in order, and an empty `file` is what hands the lane on to the next
    // one. An exception that leaves the try block ends the lane without trying further sources.
    std::optional<QString> file;
    // These flags carry the outcome out of the handlers, because C++ does not allow co_await
    // inside a catch block and the cleanup after a cancel has to wait.
    bool cancelled = false;
    bool incomplete = false;
    std::optional<QString> failure;
    QString failureTrace;
    try {
        // The device cannot upload while its live stream is starting.
        if (!ready && !hotspotActive) {
            std::optional<QString> state = monitorStateOf(uid);
            if (liveBusy(state)) {
                appPrint(u"[DOWNLOAD] wait MCU live idle state="_s + *state);
                // The wait is bounded: after kLiveSettleSteps pauses the lane goes on even if the
                // state still reads busy.
                for (int i = 0; i < kLiveSettleSteps; ++i) {
                    if (!current()) {
                        endFalse();
                        co_return;
                    }
                    state = monitorStateOf(uid);
                    if (!liveBusy(state)) break;
                    co_await AppClock::sleep(kLiveSettleStepMs);
                }
            }
        }

        // 1: a copy already in the cloud.
        if (ready) {
            std::optional<DeviceMediaAsset> fresh;
            try {
                const QString jobId = ready->jobId;
                fresh = co_await DeviceStorageApi::fetchMediaById(uid, jobId);
            } catch (const DownloadCancelledException &) {
                // A cancel is passed on ahead of the general handler, so it ends the lane and is
                // not taken for a failed lookup that would lead to the next source.
                throw;
            } catch (const AppException &e) {
                appPrint(u"[DOWNLOAD] cloud copy lookup failed job="_s + ready->jobId + u": "_s + e.message());
            }
            if (!live()) {
                endFalse();
                co_return;
            }
            // Both conditions must hold for the freshly read job. If the lookup failed or the copy
            // is no longer usable, the lane goes on to the hotspot.
            if (fresh && fresh->isDownloadReady() && fresh->isCloudBacked()) {
                *attemptJob = *fresh;
                appPrint(u"[DOWNLOAD] already in cloud job="_s + fresh->jobId + u" -> 直接从云端下载,不找设备"_s);
                self->_cloudAssets.insert(key, *fresh);
                task->phase = ::tr(u"从云端下载"_s);
                task->noteSaveStarted();
                self->_rebuild();
                bool fetchFailed = false;
                try {
                    const DeviceMediaAsset asset = *fresh;
                    file = co_await DeviceStorageApi::downloadMediaToLocal(asset, task->cancelToken,
                                                                           progressFor(LaneSource::cloud), uid);
                    // The cloud is told in the background; the local file is complete and need not
                    // wait for it.
                    startDetached(markDownloaded(uid, asset.jobId));
                } catch (const DownloadCancelledException &) {
                    throw;
                } catch (const AppException &e) {
                    appPrint(u"[DOWNLOAD] cloud download failed job="_s + fresh->jobId + u": "_s + e.message());
                    file.reset();
                    fetchFailed = true;
                }
                if (fetchFailed && !live()) {
                    endFalse();
                    co_return;
                }
            }
            // The remaining sources all need the device, so with the device offline the lane fails
            // here with a clear reason and does not run through them.
            if (!file && self->_offline()) throw HubException(::tr(u"从云端下载失败，设备离线，请稍后重试"_s));
        }

        // 2: HTTP over the hotspot link.
        bool hotspot = false;
        // The link is checked afresh, as the snapshot from the start of the lane may be out of
        // date by now; a file already delivered skips the check.
        if (!file) hotspot = co_await LocalDeviceLink::ready(uid);
        if (!live()) {
            endFalse();
            co_return;
        }
        if (hotspot && !file) {
            // The downloader works on an asset record, so one is built for the file on the device:
            // no job id, status ready, and a URL pointing at the device itself. No cloud job
            // exists for this transfer.
            DeviceMediaAsset local;
            local.jobId = QString();
            local.source = item.source;
            local.path = item.path;
            local.status = u"ready"_s;
            local.totalSize = item.size;
            local.receivedBytes = 0;
            local.progress = 0;
            local.fileName = item.name;
            local.isVideo = item.isVideo();
            local.storageBackend = u"local"_s;
            local.downloadUrl = LocalDeviceLink::fileUrl(item.path, medium);
            local.kind = u"download"_s;
            local.expireAt = 0;
            task->phase = ::tr(u"热点直连"_s);
            task->noteUploadProgress(0);
            task->noteSaveStarted();
            self->_rebuild();
            bool fetchFailed = false;
            try {
                LocalDownloadOptions options;
                options.extraHeaders = LocalDeviceLink::headers(uid);
                file = co_await DeviceStorageApi::downloadMediaToLocal(local, task->cancelToken,
                                                                       progressFor(LaneSource::hotspot), uid, options);
                LocalDeviceLink::noteSuccess(uid);
                viaHotspot = true;
            } catch (const DownloadCancelledException &) {
                throw;
            } catch (const DownloadHttpException &e) {
                if (e.statusCode() == 404) {
                    appPrint(u"[DOWNLOAD] local: device has no such file -> skip cloud"_s);
                    // A 404 is final: the device itself says the file is missing, so the slower
                    // sources would look for it in vain. The words "open media file failed" are
                    // searched for at the end of the lane and must stay the same in both places.
                    throw HubException(u"open media file failed (设备上没有这个文件)"_s);
                }
                appPrint(u"[DOWNLOAD] local HTTP "_s + QString::number(e.statusCode()) + u' ' + e.body() +
                         u" -> cloud fallback"_s);
                // Among the other HTTP statuses 403 alone is counted against the link; the device
                // did answer, so the hotspot stays usable for the next file.
                if (e.statusCode() == 403) LocalDeviceLink::noteFailure(uid, u"file 403"_s);
                fetchFailed = true;
            } catch (const DownloadSaveError &e) {
                // This computer's disk, not the link: the hotspot stays the
                // link for the next file.
                appPrint(u"[DOWNLOAD] local save failed "_s + e.message() + u" -> cloud fallback, hotspot kept"_s);
                fetchFailed = true;
            } catch (const AppException &e) {
                appPrint(u"[DOWNLOAD] local error "_s + e.message() + u" -> cloud fallback"_s);
                if (losesTheLink(std::current_exception())) LocalDeviceLink::noteFailure(uid, u"file "_s + e.message());
                fetchFailed = true;
            }
            if (fetchFailed) {
                file.reset();
                if (!live()) {
                    endFalse();
                    co_return;
                }
            }
        }

        // 3: the peer-to-peer download.
        int backgroundRestarts = 0;
        // Restarts after a background pause and the single retry after a data timeout are counted
        // separately and begin at zero for each file. skipP2p, in contrast, belongs to the task
        // and lasts for its remaining files.
        int timeoutRetries = 0;
        // The loop comes round again just through a restart; success and final failure both reach
        // the break at its end.
        while (!file && appP2pFeatureEnabled() && !task->skipP2p) {
            // Taken anew for each attempt, so a pause of the app during an earlier attempt does
            // not excuse a failure of this one.
            const qint64 attemptStart = AppClock::nowMs();
            task->phase = ::tr(u"P2P 直连"_s);
            task->noteUploadProgress(0);
            self->_rebuild();
            bool restart = false;
            try {
                // This covers a closed page or a lane that has moved on; the user's cancel reaches
                // the transfer through the token.
                std::function<bool()> isCancelled = [self, task, key] {
                    return !self || !self->_mounted || task->currentKey != key;
                };
                auto progress = progressFor(LaneSource::p2p);
                P2pDownloadProgress onProgress = [progress](qint64 received, qint64 total) {
                    progress(received, total);
                };
                P2pDownloadHooks hooks = DeviceStorageApi::p2pDownloadHooks();
                file = co_await P2pDownload::run(task->cancelToken, isCancelled, item, onProgress, uid, hooks);
                // The bytes were already shown as the upload part, so the saving part jumps to
                // complete in one step.
                if (current()) {
                    task->noteSaveStarted();
                    task->noteSaveProgress(1.0);
                    self->_rebuild();
                }
            } catch (const P2pFailure &e) {
                // The counterpart of the hotspot's 404: the device has no such file, so no upload
                // is asked for, and the same searched phrase is used.
                if (e.code == u"answer_nofile"_s) {
                    appPrint(u"[DOWNLOAD] p2p: device has no such file -> skip COS"_s);
                    throw HubException(u"open media file failed (设备上没有这个文件)"_s);
                }
                // A pause since the attempt began explains the broken link, so the attempt is
                // repeated and not held against P2P, up to kP2pBackgroundRestarts times. Started
                // at 10000 and paused at 12000 restarts; a pause at 9000 came before the attempt
                // and does not.
                if (lastAppPausedAtMs >= attemptStart && backgroundRestarts < kP2pBackgroundRestarts) {
                    ++backgroundRestarts;
                    appPrint(u"[DOWNLOAD] p2p "_s + e.code + u" 期间手机进过后台(iPhone 挂起会话) -> 重开 P2P #"_s +
                             QString::number(backgroundRestarts) + u",不算失败"_s);
                    restart = true;
                } else if (e.code == u"data_timeout"_s && timeoutRetries == 0) {
                    appPrint(u"[DOWNLOAD] p2p data_timeout -> 重试 P2P 一次"_s);
                    ++timeoutRetries;
                    restart = true;
                } else {
                    // Later files of this task go straight past P2P, which saves them the same
                    // failed wait and also allows their uploads to be asked for ahead.
                    task->skipP2p = true;
                    appPrint(u"[DOWNLOAD] p2p "_s + e.code + u" -> COS fallback (rest of task skips p2p)"_s);
                }
            } catch (const DownloadCancelledException &) {
                throw;
            } catch (const AppException &e) {
                task->skipP2p = true;
                appPrint(u"[DOWNLOAD] p2p error "_s + e.message() + u" -> COS fallback (rest of task skips p2p)"_s);
            }
            if (restart) {
                dropP2pKey();
                file.reset();
                if (!current()) {
                    endFalse();
                    co_return;
                }
                continue;
            }
            viaP2p = file.has_value();
            dropP2pKey();
            if (!file && !current()) {
                endFalse();
                co_return;
            }
            break;
        }

        // 4: the device uploads the file to the cloud; at most three attempts.
        if (!file) {
            // The text and the exception are set together and survive from one attempt to the
            // next, so the last failure can be logged and rethrown after the loop.
            std::optional<QString> lastFailure;
            std::exception_ptr lastError;
            for (int attempt = 1; attempt <= kCacheAttempts && !file; ++attempt) {
                // True once an attempt ended without an exception, with or without a file; either
                // way no further attempt follows.
                bool returned = false;
                std::optional<QString> busyMessage;
                bool attemptFailed = false;
                // The previous attempt's job is forgotten first; if the new request throws, the
                // cleanup then does not act on the old job a second time.
                try {
                    // One cache attempt.
                    *attemptJob = std::nullopt;
                    const DeviceStorageEntry entry = item.toStorageEntry();
                    const DeviceMediaAsset job = co_await DeviceStorageApi::requestMediaCache(uid, item.source, entry);
                    *attemptJob = job;
                    task->jobId = job.jobId.isEmpty() ? std::nullopt : std::optional<QString>(job.jobId);
                    appPrint(u"[DOWNLOAD] requestCache: status="_s + job.status + u" ready="_s +
                             (job.isDownloadReady() ? u"true"_s : u"false"_s) + u" job="_s + job.jobId +
                             u" progress="_s + percent1(job.progress) + u'%');
                    if (current()) {
                        self->_cloudAssets.insert(key, job);
                        // The shown progress is raised but not lowered here: a job at 0.3 leaves a
                        // shown 0.4 alone. An unknown fraction counts as -1, so even a job at 0 is
                        // noted.
                        if (job.progress > task->phaseFraction.value_or(-1)) task->noteUploadProgress(job.progress);
                        self->_rebuild();
                        co_await _flagForJobTask(self, key, job, false);
                        std::optional<DeviceMediaAsset> readyJob;
                        if (self) readyJob = co_await self->_pollMediaUntilReady(task, key, item, job, attemptJob);
                        if (readyJob) {
                            *attemptJob = *readyJob;
                            if (current()) {
                                task->phase = ::tr(u"正在保存到本地"_s);
                                task->noteSaveStarted();
                                self->_rebuild();
                                appPrint(u"[DOWNLOAD] media ready, starting download: job="_s + readyJob->jobId);
                                // This file's upload is finished and just the saving remains, so
                                // the device can begin the next one meanwhile. That pays off when
                                // the next file would also go through the cloud, hence not with
                                // P2P still in use or the hotspot active.
                                if ((!appP2pFeatureEnabled() || task->skipP2p) && !LocalDeviceLink::isActive(uid))
                                    self->_prefetchNext(task, next);
                                DownloadProgress onSave = [self, task, key](qint64 received,
                                                                            std::optional<qint64> total) {
                                    if (!self || !self->_mounted || task->currentKey != key) return;
                                    std::optional<double> fraction;
                                    if (total && *total >= 1)
                                        fraction = std::clamp(double(received) / double(*total), 0.0, 1.0);
                                    // Without a known total there is no percentage, so the phase
                                    // shows the amount saved so far.
                                    task->phase = fraction ? ::tr(u"正在保存到本地"_s)
                                                           : trf(u"正在保存到本地 {0}"_s, {formatStorageSize(received)});
                                    task->noteSaveProgress(fraction);
                                    self->_rebuild();
                                };
                                const DeviceMediaAsset asset = *readyJob;
                                file = co_await DeviceStorageApi::downloadMediaToLocal(asset, task->cancelToken,
                                                                                       onSave, uid);
                                startDetached(markDownloaded(uid, asset.jobId));
                                returned = true;
                            }
                        }
                    }
                    // Polling gave no ready job, or the lane is no longer the current one. The job
                    // is cancelled, as nobody will fetch its file, and the attempt counts as ended
                    // so that no retry follows.
                    if (!returned) {
                        co_await _cancelAttemptJobTask(self, uid, task, key, attemptJob, u"page closed"_s);
                        returned = true;
                    }
                } catch (const DeviceBusyException &e) {
                    busyMessage = e.busyMessage();
                } catch (const IncompleteClipException &e) {
                    appPrint(u"[DOWNLOAD] device says clip is incomplete (no moov), not retrying"_s);
                    // The clip itself is unfinished, so another upload would bring the same data.
                    // The break leaves the attempt loop at once, and the stored exception is
                    // rethrown below.
                    incomplete = true;
                    lastFailure = e.message();
                    lastError = std::current_exception();
                    break;
                } catch (const DownloadCancelledException &) {
                    throw;
                } catch (const AppException &e) {
                    attemptFailed = true;
                    lastFailure = e.message();
                    lastError = std::current_exception();
                }
                // Another terminal holds the device, which would refuse the following files too,
                // so the whole task is aborted and not just this attempt.
                if (busyMessage) {
                    appPrint(u"[DOWNLOAD] refused by server, other terminal busy: "_s + *busyMessage);
                    task->abortBusy(*busyMessage);
                    endFalse();
                    co_return;
                }
                if (returned) break;
                if (attemptFailed) {
                    incomplete = false;
                    appPrint(u"[DOWNLOAD] cache attempt "_s + QString::number(attempt) + u'/' +
                             QString::number(kCacheAttempts) + u" failed: "_s + *lastFailure);
                    // The failed attempt's job is cancelled before a new one is requested, so the
                    // old upload is not left behind.
                    co_await _cancelAttemptJobTask(self, uid, task, key, attemptJob,
                                                   u"cache attempt "_s + QString::number(attempt) + u" failed: "_s +
                                                       *lastFailure);
                    // The pause lies between attempts; after the last one the lane goes straight
                    // to its error.
                    if (attempt < kCacheAttempts && current()) co_await AppClock::sleep(kCacheRetryGapMs);
                    // A task stopped or a screen closed meanwhile asks the
                    // device for no further upload.
                    if (!live()) {
                        endFalse();
                        co_return;
                    }
                }
            }
            // No file and no stored error means that the attempt ended quietly because the page or
            // the lane was gone, so there is nothing to report.
            if (!file && !lastError) {
                endFalse();
                co_return;
            }
            if (!file) {
                appPrint(u"[DOWNLOAD] cache failed after retries, no fallback. lastError="_s + *lastFailure);
                // Rethrowing the original exception keeps its type, so the handlers below can
                // still tell an incomplete clip from other failures.
                std::rethrow_exception(lastError);
            }
            if (!current()) {
                endFalse();
                co_return;
            }
        }

        // Delivered.
        if (!file || !current()) {
            endFalse();
            co_return;
        }
        self->_markDownloaded(key, true);
        // The mark follows the latest delivery: a file first fetched by P2P and later from the
        // cloud loses it.
        if (viaP2p)
            _p2pDownloadedKeys.insert(self->_p2pMarkKey(key));
        else
            _p2pDownloadedKeys.remove(self->_p2pMarkKey(key));
        task->noteSaveProgress(1.0);
        task->phase = ::tr(u"正在保存到本地"_s);
        self->_rebuild();
        appPrint(u"[DOWNLOAD] success: downloaded to "_s + *file + (viaHotspot ? u" (热点直连)"_s : QString()));
        // The export uses the copied function and may take a while, so the page is checked again
        // before each use below. The task is safe to update, as this coroutine shares its
        // ownership.
        std::optional<QString> folder;
        if (exportFn) folder = co_await exportFn(*file);
        if (folder) {
            task->exportedCount += 1;
            task->exportFolder = folder;
        }
        if (!task->groupKey) {
            if (folder && self && self->_mounted)
                self->_notice(trf(u"已下载到本地，{0}"_s, {GalleryExport::galleryExportNote(*folder)}));
            // With a live view running, the file is announced and not opened over it. Otherwise
            // opening is awaited as part of the lane, so the task and its download slot are held
            // until that call completes.
            if (DeviceStorageApi::activeMonitorUid && !DeviceStorageApi::activeMonitorUid->isEmpty()) {
                if (self && self->_mounted) self->_notice(trf(u"{0} 已下载到本地"_s, {item.name}));
            } else if (self) {
                co_await self->_openLocalFile(*file);
            }
        }
        appPrint(u"[DOWNLOAD] lane finally: key="_s + key + u" ok=true"_s);
        *ok = true;
        co_return;
    } catch (const DownloadCancelledException &) {
        // Exceptions outside these three handlers leave the lane and reach _runTask, which gives
        // back the slot before passing them on.
        cancelled = true;
    } catch (const IncompleteClipException &e) {
        incomplete = true;
        failure = e.message();
        failureTrace = e.trace();
    } catch (const AppException &e) {
        failure = e.message();
        failureTrace = e.trace();
    }

    // A cancelled lane shows no message of its own, but its upload job still has to be cancelled,
    // even when the page is already gone.
    if (cancelled) {
        appPrint(u"[DOWNLOAD] cancelled by user (page closed)"_s);
        co_await _cancelAttemptJobTask(self, uid, task, key, attemptJob, u"page closed"_s);
        endFalse();
        co_return;
    }
    appPrint(u"[DOWNLOAD] error: "_s + *failure);
    appPrint(u"[DOWNLOAD] stacktrace: "_s + failureTrace);
    if (!self || !self->_mounted) {
        endFalse();
        co_return;
    }
    // The phrase comes from the hotspot's 404 and the P2P answer above, or from any other failure
    // whose message contains it; it is matched as text, so it must not be translated.
    const bool deleted = failure->contains(u"open media file failed"_s);
    // A group stays silent here and gets one summary at the end of the task, so several failed
    // lanes do not raise several notices.
    if (!task->groupKey) {
        if (deleted)
            self->_notice(::tr(u"该文件已在设备上被删除"_s), 5'000);
        else if (incomplete)
            self->_notice(brokenMediaMessage(), 5'000);
        else
            self->_notice(trf(u"下载失败: {0}"_s, {*failure}), 3'000);
    }
    // The list is reloaded for groups as well, so the vanished file leaves the screen. It runs
    // detached, and the next lane does not wait for it.
    if (deleted) {
        appPrint(u"[DOWNLOAD] file deleted on device, refreshing filelist"_s);
        startDetached(self->_refresh());
    }
    endFalse();
}

// ---- the next file's upload ahead ----------------------------------------------------------

void MediaFilelistPageState::_prefetchNext(std::shared_ptr<DownloadTask> task, std::optional<MediaFilelistItem> next) {
    // Nothing is asked for after the last file, for a cancelled task, or for a file that is
    // already local, since each would cost the device an upload nobody needs.
    if (!next || task->cancelled) return;
    const QString nextKey = storageMediaKey(next->source, next->path);
    if (_downloaded.value(nextKey, false)) return;
    appPrint(u"[DOWNLOAD] prefetch next lane path="_s + next->path);
    // The request runs beside the current lane. It gets a guarded page pointer and shares the
    // task, because either the page or the task may end before the cloud answers.
    startDetached(_prefetchTask(QPointer<MediaFilelistPageState>(this), std::move(task), *next));
}

QCoro::Task<> MediaFilelistPageState::_prefetchTask(QPointer<MediaFilelistPageState> self,
                                                    std::shared_ptr<DownloadTask> task, MediaFilelistItem next) {
    // A QCoro task starts running at once, so the page still exists here; after the request it has
    // to be checked again.
    const QString uid = self->_page.uid;
    const QString nextKey = storageMediaKey(next.source, next.path);
    try {
        const DeviceStorageEntry entry = next.toStorageEntry();
        const DeviceMediaAsset job = co_await DeviceStorageApi::requestMediaCache(uid, next.source, entry);
        if (!self || !self->_mounted || task->cancelled) {
            // The task ended while the cloud answered: nobody will fetch
            // this upload, and nobody else knows of it to cancel it.
            if (!job.jobId.isEmpty() && job.isActive()) {
                appPrint(u"[DOWNLOAD] prefetch came after the task ended, cancel job="_s + job.jobId);
                co_await _cancelDroppedJob(uid, job.jobId, u"left"_s);
            }
            co_return;
        }
        self->_cloudAssets.insert(nextKey, job);
        if (!job.jobId.isEmpty()) {
            // The job is tied to the next file before that file's lane starts, so progress
            // reported for the job is credited to the right key and not to the file being saved
            // now.
            task->jobToKey.insert(job.jobId, nextKey);
            task->claimJobProgress(job.jobId, nextKey);
        }
        self->_rebuild();
        appPrint(u"[DOWNLOAD] prefetch ok path="_s + next.path + u" status="_s + job.status + u" job="_s + job.jobId);
    } catch (const AppException &e) {
        // A failed request is just logged: the next lane asks for its own upload when its turn
        // comes, so only the head start is lost.
        appPrint(u"[DOWNLOAD] prefetch failed path="_s + next.path + u" err="_s + e.message());
    }
}

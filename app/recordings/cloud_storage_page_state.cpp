/*
 * Holds the state of a cloud recordings screen: the uploaded files of each device, their
 * downloaded marks, and the actions that download, play or delete them. `_refresh` asks the
 * devices side by side and swaps in lists and marks together. Downloading a file or playing it
 * online first looks its job up again through `_freshCloudAsset`, since the listed entry may be
 * outdated. A download joins a transfer coroutine and a dialog through one `CloudDownloadRun` and
 * gives its result after both have ended. After a wait, the methods check that the screen still
 * exists and is mounted before they touch it.
 */
#include "recordings/cloud_storage_page_state.h"

#include "cloud/app_auth_api.h"
#include "cloud/sentry_alerts.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "hub/device_media_jobs.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "hub/local_downloads.h"
#include "models/device_storage_source.h"
#include "models/tesla_clip_name.h"
#include "platform/keep_screen_on.h"
#include "recordings/clip_group_time_text.h"
#include "recordings/gallery_export.h"
#include "recordings/media_filelist_view_values.h"
#include "stream/cloud_h264_playback.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <vector>
#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace {

// ---- the local lookups: the one place that asks the hub about local copies.

// The hub's lookups answer for one device: another car's file of the same
// name is never this car's copy.
QCoro::Task<bool> localHasMedia(QString uid, DeviceMediaAsset asset) {
    co_return co_await DeviceStorageApi::hasLocalDownloadedMedia(std::move(uid), std::move(asset));
}
QCoro::Task<QString> localFileOfAsset(QString uid, DeviceMediaAsset asset) {
    co_return co_await DeviceStorageApi::localDownloadFile(std::move(uid), std::move(asset));
}
QCoro::Task<QString> localFileOfName(QString uid, QString name) {
    co_return co_await DeviceStorageApi::localDownloadFileForName(std::move(uid), std::move(name));
}

QString errorText(const std::exception &e) { return QString::fromUtf8(e.what()); }

// A one-shot gate on a timer of its own: it may be opened before anyone
// waits, and a waiter resumes from the event loop.
class Gate {
public:
    Gate() {
        _timer.setSingleShot(true);
        // Runs from the start with the longest interval an int allows, because QCoro does not
        // suspend on a timer that is not active: `wait` would return at once on a closed gate.
        _timer.start(std::numeric_limits<int>::max());
    }
    void open() {
        _open = true;
        // Restarting with 0 lets the timeout fire from the event loop and not inside `open`, so
        // the opener finishes its own steps first.
        _timer.start(0);
    }
    QCoro::Task<> wait() {
        // A gate opened early may already have had its only timeout, and waiting for another would
        // never end.
        if (_open) co_return;
        co_await qCoro(_timer).waitForTimeout();
    }

private:
    QTimer _timer;
    bool _open = false;
};

// Runs every task at once and waits for all; raises the first failure once
// all have ended.
template <typename T>
struct AllState {
    // Optional, so T needs no default value and the slot of a failed task simply stays empty.
    QList<std::optional<T>> values;
    std::exception_ptr failure;
    int left = 0;
    Gate gate;
};

template <typename T>
QCoro::Task<> collectOne(QCoro::Task<T> task, std::shared_ptr<AllState<T>> st, int index) {
    try {
        // Stored by index, so the results keep the order of the tasks whichever ends first.
        st->values[index] = co_await std::move(task);
    } catch (...) {
        // Later failures are dropped, but a failed task still counts down below; otherwise the
        // gate would stay shut.
        if (!st->failure) st->failure = std::current_exception();
    }
    if (--st->left == 0) st->gate.open();
}

template <typename T>
QCoro::Task<QList<T>> awaitAll(std::vector<QCoro::Task<T>> tasks) {
    // Shared with the detached collectors, so the state lives until the last of them has ended,
    // even if the waiting coroutine is gone.
    auto st = std::make_shared<AllState<T>>();
    st->values.resize(tasks.size());
    // Set in full before the first task is started: counting up one by one, a task that ends at
    // once would bring it to 0 too early.
    st->left = int(tasks.size());
    // With no tasks, no collector would ever open the gate.
    if (st->left == 0) st->gate.open();
    for (int i = 0; i < int(tasks.size()); ++i) startDetached(collectOne<T>(std::move(tasks[i]), st, i));
    co_await st->gate.wait();
    if (st->failure) std::rethrow_exception(st->failure);
    QList<T> out;
    // Past the failure check each slot has been filled, so the dereference is valid.
    for (auto &v : st->values) out.append(std::move(*v));
    co_return out;
}

QCoro::Task<QList<DeviceMediaAsset>> listOf(QString uid) {
    co_return co_await DeviceStorageApi::listMediaJobs(uid);
}

// The downloaded mark of one file, with its key.
QCoro::Task<std::pair<QString, bool>> markOf(QString uid, DeviceMediaAsset asset) {
    // The key is taken first, because the lookup below moves `asset` away.
    const QString key = CloudStoragePageState::markKey(uid, asset);
    const bool here = co_await localHasMedia(uid, std::move(asset));
    co_return std::pair<QString, bool>(key, here);
}

// Runs beside the refresh and only logs a failure, so the file list does not depend on the
// profile. Listeners are told only if a membership came back and the screen is still mounted.
QCoro::Task<> refreshProfileQuietly(QPointer<CloudStoragePageState> self) {
    try {
        const std::optional<AppMembership> membership = co_await AppAuthApi::refreshProfile();
        if (membership && self && self->mounted()) emit self->changed();
    } catch (const std::exception &e) {
        appPrint(u"[CLOUD] refresh profile failed: "_s + errorText(e));
    }
}

// Telling the server comes after the file is in place; a failure here is logged and the download
// still counts as done.
QCoro::Task<> markDownloadedQuietly(QString uid, QString jobId) {
    try {
        co_await DeviceStorageApi::markMediaDownloaded(uid, jobId);
    } catch (const std::exception &e) {
        appPrint(u"[CLOUD] mark downloaded failed job="_s + jobId + u": "_s + errorText(e));
    }
}

// The download itself; always ends by closing the run's dialog once.
QCoro::Task<> runTransfer(std::shared_ptr<CloudDownloadRun> run, DeviceMediaAsset fresh, QString uid,
                          std::shared_ptr<Gate> done) {
    const QString tag = run->keepAwakeTag();
    startDetached(KeepScreenOn::acquire(tag));
    try {
        // Held weakly, so a progress callback kept by the downloader does not keep the run alive;
        // a report after the run's end goes nowhere.
        const std::weak_ptr<CloudDownloadRun> weak = run;
        DownloadProgress onProgress = [weak](qint64 received, std::optional<qint64> total) {
            if (auto r = weak.lock()) r->onProgress(received, total);
        };
        const QString file = co_await DeviceStorageApi::downloadMediaToLocal(fresh, run->token(), onProgress, uid);
        run->setFile(file);
        startDetached(markDownloadedQuietly(uid, fresh.jobId));
    } catch (const DownloadCancelledException &) {
    } catch (const std::exception &e) {
        run->setError(errorText(e));
    }
    startDetached(KeepScreenOn::release(tag));
    // File or error is set before this point. Closing ends the dialog, and the gate then lets
    // `_downloadToLocal` read the final outcome.
    run->closeOnce();
    done->open();
}

QCoro::Task<> waitForClose(std::shared_ptr<CloudDownloadRun> run) {
    // A signal sent before the wait began would be missed and the wait would not end, so the flag
    // is looked at first.
    if (run->closed()) co_return;
    co_await qCoro(run.get(), &CloudDownloadRun::closeRequested);
}

std::optional<qint64> groupTimeOrder(const CloudClipGroup &g) {
    // An invalid time counts as none, so such a group is sorted behind the timed ones.
    if (!g.time || !g.time->isValid()) return std::nullopt;
    return g.time->toMSecsSinceEpoch();
}

}  // namespace

// ---- groups and texts ---------------------------------------------------------

qint64 CloudClipGroup::totalSize() const {
    qint64 sum = 0;
    for (const DeviceMediaAsset &f : files) sum += f.totalSize;
    return sum;
}

bool CloudClipGroup::isSentry() const {
    return std::any_of(files.cbegin(), files.cend(), [](const DeviceMediaAsset &f) { return f.isSentry(); });
}

bool cloudListable(const QString &name) {
    return TeslaClipName::tryParse(name).has_value() || isLeapDvrFileName(name);
}

QList<CloudClipGroup> cloudClipGroups(const QList<DeviceMediaAsset> &files) {
    QList<CloudClipGroup> clips;
    QHash<QString, qsizetype> indexByKey;
    QList<CloudClipGroup> singles;
    for (const DeviceMediaAsset &f : files) {
        const std::optional<TeslaClipName> name = TeslaClipName::tryParse(f.fileName);
        if (!name) {
            // A name that does not parse makes a group of its own, keyed by the job id and without
            // a time. These go behind the clips in list order.
            singles.append(CloudClipGroup{f.jobId, std::nullopt, {f}});
            continue;
        }
        // Files with the same base key share one group, placed and timed by the first of them. The
        // stored indexes stay right because `clips` only grows at its end until the sort.
        const auto it = indexByKey.constFind(name->baseKey);
        if (it != indexByKey.cend()) {
            clips[*it].files.append(f);
            continue;
        }
        indexByKey.insert(name->baseKey, clips.size());
        std::optional<QDateTime> time;
        if (name->time.isValid()) time = name->time;
        clips.append(CloudClipGroup{name->baseKey, time, {f}});
    }
    // Newest first; a group without a time after every timed one. Both rules
    // together are a strict weak order, and the stable sort keeps list order
    // among equals.
    std::stable_sort(clips.begin(), clips.end(), [](const CloudClipGroup &a, const CloudClipGroup &b) {
        const std::optional<qint64> ta = groupTimeOrder(a), tb = groupTimeOrder(b);
        if (ta && tb) return *ta > *tb;
        return ta.has_value() && !tb.has_value();
    });
    clips.append(singles);
    return clips;
}

QString cloudFileLabel(const DeviceMediaAsset &asset) {
    return asset.fileName.isEmpty() ? asset.path : asset.fileName;
}

bool isRawH264(const DeviceMediaAsset &asset) {
    // Lower case first, so "CLIP.H264" counts too. With an empty file name, the label is the path,
    // and its ending decides.
    const QString name = cloudFileLabel(asset).toLower();
    return name.endsWith(u".h264"_s) || name.endsWith(u".264"_s);
}

QString cloudStatusText(const DeviceMediaAsset &asset, bool downloaded) {
    // The order of the checks is the ranking: a local copy outweighs whatever state the server
    // reports.
    if (downloaded) return ::tr(u"本地已下载"_s);
    if (asset.status == u"ready"_s) {
        // Online play is not offered for a file that is no video, nor for raw H.264 without a
        // download URL, because `_playRawH264Online` plays from the download.
        if (!asset.isVideo || (isRawH264(asset) && !asset.hasDownloadUrl())) return ::tr(u"已上传，可下载"_s);
        return ::tr(u"已上传，可在线播放或下载"_s);
    }
    if (asset.isActive()) {
        // Progress is a fraction: 0.456 shows as 46%, and 0 gives the text without a number.
        if (asset.progress > 0) return trf(u"上传处理中 {0}%"_s, {qRound(asset.progress * 100)});
        return ::tr(u"上传处理中"_s);
    }
    return asset.message.isEmpty() ? asset.status : asset.message;
}

QString cloudProgressHintText(const DeviceMediaAsset &asset) {
    if (asset.receivedBytes > 0 && asset.totalSize > 0)
        return trf(u"服务器已接收 {0} / {1}"_s,
                   {formatStorageSize(asset.receivedBytes), formatStorageSize(asset.totalSize)});
    return ::tr(u"按服务器处理进度估算，显示可能略有滞后"_s);
}

CloudQuotaView CloudQuotaView::of(const DeviceItem &device) {
    CloudQuotaView v;
    if (device.member) {
        v.quota = device.member->cloudQuotaBytes;
        v.used = device.member->cloudUsedBytes;
        v.days = device.member->cloudDays;
    }
    // A quota of 0 skips the division. 95 used of 100 gives 0.95, which also sets `warn`; use
    // beyond the quota is cut to 1.0.
    if (v.quota >= 1) v.share = std::clamp(double(v.used) / double(v.quota), 0.0, 1.0);
    v.showUsage = v.quota > 0;
    v.warn = v.share >= 0.9;
    v.usageText = trf(u"{0} / 共 {1}"_s, {formatStorageSize(v.used), formatStorageSize(v.quota)});
    // With less than one day of storage time, the text leaves the number of days out.
    v.note = v.days < 1
                 ? ::tr(u"哨兵触发时，自动把触发那一分钟、触发那一路的录像上传到云盘；空间满了自动删除最早的片段。"_s)
                 : trf(u"哨兵触发时，自动把触发那一分钟、触发那一路的录像上传到云盘，保存 {0} 天；空间满了自动删除最早的片段。"_s,
                       {v.days});
    return v;
}

// ---- the download run ---------------------------------------------------------

CloudDownloadRun::CloudDownloadRun(std::optional<QString> step, QObject *parent)
    : QObject(parent), _step(std::move(step)) {}

QString CloudDownloadRun::title() const {
    const QString base = ::tr(u"下载到本地"_s);
    return _step ? base + u"  "_s + *_step : base;
}

QString CloudDownloadRun::statusText() const {
    // An error outranks progress. Without a known total the progress stays 0, so the received
    // amount is shown once there is some: 5242880 bytes read as "5.0 MB".
    if (_error) return *_error;
    if (_progress >= 1) return ::tr(u"下载完成"_s);
    if (_progress > 0 || _received < 1) return ::tr(u"正在下载..."_s);
    return trf(u"正在下载... {0} MB"_s, {QString::number(double(_received) / 1048576.0, 'f', 1)});
}

QString CloudDownloadRun::keepAwakeTag() const {
    // The token's address tells runs apart, so one that ends does not release the screen for
    // another still loading.
    return u"cloud_download:"_s + QString::number(quintptr(_token.get()), 16);
}

void CloudDownloadRun::cancel() {
    // The transfer may still be running when this returns, which is why `_downloadToLocal` also
    // waits for its gate.
    _token->cancelled = true;
    closeOnce();
}

void CloudDownloadRun::dialogGone() {
    if (_dialogGone) return;
    _dialogGone = true;
    _closed = true;
    // A dialog that goes away before there is a file or an error counts as a cancel; after either,
    // the token is left alone.
    if (!_file && !_error) _token->cancelled = true;
}

void CloudDownloadRun::closeOnce() {
    if (_closed) return;
    // Set before the signal, so a listener that calls back finds the run closed and the signal is
    // not sent twice.
    _closed = true;
    if (!_dialogGone) emit closeRequested();
}

void CloudDownloadRun::onProgress(qint64 received, std::optional<qint64> total) {
    if (_closed) return;
    _received = received;
    // A total that is unknown or 0 gives 0 and no division by zero; 25 of 100 bytes gives 0.25.
    _progress = total && *total >= 1 ? double(received) / double(*total) : 0;
    emit changed();
}

void CloudDownloadRun::setFile(QString file) {
    _file = std::move(file);
    emit changed();
}

void CloudDownloadRun::setError(QString text) {
    _error = std::move(text);
    emit changed();
}

// ---- the screen -------------------------------------------------------------

CloudStoragePageState::CloudStoragePageState(QList<DeviceItem> devices, CloudStorageSeam seam, QObject *parent)
    : QObject(parent), _devices(std::move(devices)), _seam(std::move(seam)) {
    // Unset hooks get a default here, so the methods can call them unchecked. The default dialog
    // only waits for the run to close, and the default answer to a deletion is no.
    if (!_seam.showDownloadDialog) _seam.showDownloadDialog = waitForClose;
    if (!_seam.exportToGallery) _seam.exportToGallery = GalleryExport::exportToGallery;
    if (!_seam.openLocalFile)
        _seam.openLocalFile = [](QString) -> QCoro::Task<> { co_return; };
    if (!_seam.playUrl)
        _seam.playUrl = [](QUrl, QString) -> QCoro::Task<> { co_return; };
    if (!_seam.playGroup)
        _seam.playGroup = [](TeslaClipGroup, QString) -> QCoro::Task<> { co_return; };
    if (!_seam.confirmDelete)
        _seam.confirmDelete = [](QString) -> QCoro::Task<bool> { co_return false; };
}

CloudStoragePageState::~CloudStoragePageState() { dispose(); }

void CloudStoragePageState::initState() {
    _listeners << connect(&SentryAlerts::statesNotifier(), &EpochNotifier::changed, this,
                          [this] { _onSentryChanged(); });
    _listeners << connect(&SentryAlerts::highlightNotifier(), &EpochNotifier::changed, this,
                          [this] { _onSentryChanged(); });
    startDetached(_refresh());
}

void CloudStoragePageState::dispose() {
    // Lowered first, so coroutines that are still waiting see it and leave the screen alone.
    // Calling this again does no harm, as the destructor does so after an owner's own call.
    _mounted = false;
    for (const QMetaObject::Connection &c : std::as_const(_listeners)) disconnect(c);
    _listeners.clear();
}

void CloudStoragePageState::_rebuild() {
    if (_mounted) emit changed();
}

void CloudStoragePageState::_notice(const QString &text) {
    if (_mounted) emit noticeRequested(text);
}

QString CloudStoragePageState::markKey(const QString &uid, const DeviceMediaAsset &asset) {
    // The device is part of the key, so the same file on two devices has two separate marks.
    return normalizedDeviceUid(uid) + u'|' + DeviceStorageApi::localDownloadSignature(asset);
}

bool CloudStoragePageState::isDownloaded(const QString &uid, const DeviceMediaAsset &asset) const {
    // A file that has not been looked up counts as not downloaded.
    return _downloaded.value(markKey(uid, asset), false);
}

bool CloudStoragePageState::canDownload(const QString &uid, const DeviceMediaAsset &asset) const {
    return !isDownloaded(uid, asset) && asset.hasDownloadUrl();
}

QString CloudStoragePageState::statusText(const QString &uid, const DeviceMediaAsset &asset) const {
    return cloudStatusText(asset, isDownloaded(uid, asset));
}

QCoro::Task<QString> CloudStoragePageState::localFileOf(QString uid, DeviceMediaAsset asset) {
    co_return co_await localFileOfAsset(std::move(uid), std::move(asset));
}

// Loads every device's jobs, keeps the listable ones and their downloaded
// marks, and replaces both as a whole. The first failing device aborts the
// whole load: every device keeps its previous list and marks.
QCoro::Task<> CloudStoragePageState::_refresh() {
    if (!_mounted) co_return;
    const QPointer<CloudStoragePageState> self(this);
    _loading = true;
    _error.reset();
    // Refreshes may overlap, and `_loading` ends with the last one: of two running, the first to
    // finish leaves the count at 1 and loading stays on.
    ++_refreshesRunning;
    _rebuild();
    startDetached(refreshProfileQuietly(self));
    const QList<DeviceItem> devices = _devices;
    std::exception_ptr other;
    try {
        std::vector<QCoro::Task<QList<DeviceMediaAsset>>> lists;
        for (const DeviceItem &d : devices) lists.push_back(listOf(d.uid));
        const QList<QList<DeviceMediaAsset>> all = co_await awaitAll(std::move(lists));
        QMap<QString, QList<DeviceMediaAsset>> kept;
        std::vector<QCoro::Task<std::pair<QString, bool>>> checks;
        // `awaitAll` keeps the order of its tasks, so `all[i]` belongs to `devices[i]`.
        for (int i = 0; i < devices.size(); ++i) {
            QList<DeviceMediaAsset> files;
            for (const DeviceMediaAsset &f : all[i])
                if (cloudListable(f.fileName)) files.append(f);
            for (const DeviceMediaAsset &f : std::as_const(files)) checks.push_back(markOf(devices[i].uid, f));
            kept.insert(devices[i].uid, files);
        }
        const QList<std::pair<QString, bool>> marks = co_await awaitAll(std::move(checks));
        if (!self || !self->_mounted) co_return;
        QHash<QString, bool> downloaded;
        for (const auto &[key, here] : marks) downloaded.insert(key, here);
        // Both are assigned without a wait between them, so a redraw cannot pair the new list with
        // the old marks.
        _filesByDevice = kept;
        _downloaded = downloaded;
        _rebuild();
    } catch (const std::exception &e) {
        if (self && self->_mounted) {
            appPrint(u"[CLOUD] refresh failed: "_s + errorText(e));
            _error = errorText(e);
            _rebuild();
        }
    } catch (...) {
        // Kept aside until the counter below has been lowered; raised here, it would leave
        // `_loading` on for good.
        other = std::current_exception();
    }
    if (!self) co_return;
    --_refreshesRunning;
    _loading = _refreshesRunning > 0;
    _rebuild();
    if (other) std::rethrow_exception(other);
}

void CloudStoragePageState::_onSentryChanged() {
    if (!_mounted) return;
    const QMap<QString, SentryState> states = SentryAlerts::states();
    QStringList missing;
    for (const DeviceItem &d : std::as_const(_devices)) {
        const auto it = states.constFind(d.uid.toUpper());
        // Only a device whose state is for the cloud tab and has new keys can call for a reload.
        if (it == states.cend() || it->tab != u"cloud"_s || it->newKeys.isEmpty()) continue;
        QSet<QString> listed;
        for (const DeviceMediaAsset &f : _filesByDevice.value(d.uid))
            if (const std::optional<QString> key = SentryAlerts::keyFromPath(f.path)) listed.insert(*key);
        for (const QString &key : it->newKeys)
            if (!listed.contains(key)) missing << d.uid + u'|' + key;
    }
    // Sorted, so the same missing keys give the same text and can be compared with the last one,
    // whatever order they came in.
    missing.sort();
    const QString joined = missing.join(u',');
    // One reload per set of missing recordings: if they are still not listed afterwards, the
    // unchanged text prevents an endless round of reloads. During a running refresh the set is not
    // remembered, so a later change can still trigger one.
    if (!joined.isEmpty() && joined != _lastMissingSentry && _refreshesRunning == 0) {
        _lastMissingSentry = joined;
        appPrint(u"[CLOUD] 有新的哨兵录像不在列表里,重新拉: "_s + joined);
        startDetached(_refresh());
        return;
    }
    _rebuild();
}

// ---- downloads, playback and deletion -------------------------------------------

QCoro::Task<std::optional<DeviceMediaAsset>> CloudStoragePageState::_freshCloudAsset(QString uid,
                                                                                     DeviceMediaAsset asset,
                                                                                     bool needStream) {
    const QPointer<CloudStoragePageState> self(this);
    std::optional<DeviceMediaAsset> fresh;
    // Stays true when the server has answered, even without the job. It picks between the two
    // messages at the end.
    bool reached = true;
    bool lookupFailed = false;
    try {
        fresh = co_await DeviceStorageApi::fetchMediaById(uid, asset.jobId);
    } catch (const std::exception &e) {
        appPrint(u"[CLOUD] job lookup failed job="_s + asset.jobId + u": "_s + errorText(e));
        lookupFailed = true;
    }
    // Only a lookup that threw falls back to searching the whole list; an answer without a job is
    // taken as final.
    if (lookupFailed) {
        try {
            const QList<DeviceMediaAsset> jobs = co_await DeviceStorageApi::listMediaJobs(uid);
            for (const DeviceMediaAsset &j : jobs)
                if (j.jobId == asset.jobId) {
                    fresh = j;
                    break;
                }
        } catch (const std::exception &e) {
            appPrint(u"[CLOUD] job list failed: "_s + errorText(e));
            reached = false;
        }
    }
    if (!self || !self->_mounted) co_return std::nullopt;
    // A ready job serves what the caller needs: the stream of a video played
    // online, else the download.
    if (fresh && fresh->status == u"ready"_s &&
        (needStream && !isRawH264(*fresh) ? fresh->hasStreamUrl() : fresh->hasDownloadUrl()))
        co_return fresh;
    if (reached) {
        _notice(::tr(u"这段录像在云端已删除或已过期"_s));
        // The list showed a file that cannot be served as asked, so it is loaded again.
        startDetached(_refresh());
    } else {
        _notice(::tr(u"连不上服务器，请稍后再试"_s));
    }
    co_return std::nullopt;
}

QCoro::Task<CloudDownloadResult> CloudStoragePageState::_downloadToLocal(QString uid, DeviceMediaAsset asset,
                                                                         bool openAfter,
                                                                         std::optional<QString> step) {
    const QPointer<CloudStoragePageState> self(this);
    const std::optional<DeviceMediaAsset> fresh = co_await _freshCloudAsset(uid, asset);
    // `_freshCloudAsset` has already told the user why there is no job, so the error is returned
    // without a second notice.
    if (!self || !self->_mounted || !fresh) co_return CloudDownloadResult{CloudDownloadKind::error, std::nullopt};
    // Checked after the lookup's wait and right before the transfer, since monitoring may have
    // begun in the meantime.
    if (const std::optional<QString> block = DeviceStorageApi::blockIfMonitoring()) {
        _notice(*block);
        co_return CloudDownloadResult{CloudDownloadKind::blocked, std::nullopt};
    }
    auto run = std::make_shared<CloudDownloadRun>(step);
    auto done = std::make_shared<Gate>();
    // The dialog is up before the transfer starts, and the transfer is over
    // (its file in place or its leftovers gone) before the result is told.
    QCoro::Task<> dialog = _seam.showDownloadDialog(run);
    startDetached(runTransfer(run, *fresh, uid, done));
    // Either side may end first. If the user closes the dialog, `dialogGone` cancels the token and
    // the gate is waited for until the transfer has wound down; if the transfer ends first, it
    // closes the run itself.
    co_await std::move(dialog);
    run->dialogGone();
    co_await done->wait();
    if (!self || !self->_mounted) {
        // Without a screen there is nothing to mark or show, but the caller still learns how the
        // transfer ended.
        if (run->file()) co_return CloudDownloadResult{CloudDownloadKind::ok, run->file()};
        co_return CloudDownloadResult{run->error() ? CloudDownloadKind::error : CloudDownloadKind::cancel,
                                      std::nullopt};
    }
    if (const std::optional<QString> file = run->file()) {
        _downloaded.insert(markKey(uid, *fresh), true);
        _rebuild();
        if (openAfter) {
            const QStringList copies{*file};
            const std::optional<QString> folder = co_await _seam.exportToGallery(copies);
            if (!self || !self->_mounted) co_return CloudDownloadResult{CloudDownloadKind::ok, file};
            if (folder) _notice(trf(u"已下载到本地，{0}"_s, {GalleryExport::galleryExportNote(*folder)}));
            // Read only after the export, because a monitor may have started during that wait; the
            // copy is then kept but not opened.
            const std::optional<QString> monitor = DeviceStorageApi::activeMonitorUid;
            if (!monitor || monitor->isEmpty()) co_await _seam.openLocalFile(*file);
        }
        co_return CloudDownloadResult{CloudDownloadKind::ok, file};
    }
    // Neither a file nor an error is how `runTransfer` leaves a cancelled run.
    if (!run->error()) co_return CloudDownloadResult{CloudDownloadKind::cancel, std::nullopt};
    _notice(trf(u"下载失败: {0}"_s, {*run->error()}));
    co_return CloudDownloadResult{CloudDownloadKind::error, std::nullopt};
}

QCoro::Task<> CloudStoragePageState::_downloadGroup(QString uid, QList<DeviceMediaAsset> files) {
    const QPointer<CloudStoragePageState> self(this);
    QList<DeviceMediaAsset> pending;
    for (const DeviceMediaAsset &f : std::as_const(files))
        if (!isDownloaded(uid, f) && f.hasDownloadUrl()) pending.append(f);
    if (pending.isEmpty()) co_return;
    QStringList got;
    for (int i = 0; i < pending.size(); ++i) {
        if (!self || !self->_mounted) break;
        std::optional<QString> step;
        // Three pending files are titled "1/3", "2/3" and "3/3"; a single one gets no step.
        if (pending.size() > 1) step = QString::number(i + 1) + u'/' + QString::number(pending.size());
        const DeviceMediaAsset file = pending[i];
        // Opening is turned off, which also skips the export in there: the files are exported
        // together after the loop.
        const CloudDownloadResult result = co_await _downloadToLocal(uid, file, false, step);
        // The first cancel, block or error ends the batch, but the files fetched before it are
        // still exported and counted.
        if (result.kind != CloudDownloadKind::ok) break;
        if (result.file) got.append(*result.file);
    }
    if (got.isEmpty() || !self || !self->_mounted) co_return;
    const std::optional<QString> folder = co_await _seam.exportToGallery(got);
    if (!self || !self->_mounted) co_return;
    co_await _refresh();
    if (!self || !self->_mounted) co_return;
    // With 2 of 4 files fetched, the text names 2 as downloaded and 2 as left.
    QString text = got.size() == pending.size()
                       ? trf(u"已下载 {0} 路到本地"_s, {qint64(got.size())})
                       : trf(u"已下载 {0} 路，还有 {1} 路没下"_s, {qint64(got.size()), qint64(pending.size() - got.size())});
    if (folder) text += u"，"_s + GalleryExport::galleryExportNote(*folder);
    _notice(text);
}

QCoro::Task<> CloudStoragePageState::_playVideo(QString uid, DeviceMediaAsset asset) {
    const QPointer<CloudStoragePageState> self(this);
    // Asks for a stream, which `_freshCloudAsset` waives for raw H.264, as that plays from its
    // download URL.
    const std::optional<DeviceMediaAsset> fresh = co_await _freshCloudAsset(uid, asset, true);
    if (!self || !self->_mounted || !fresh) co_return;
    if (isRawH264(*fresh)) {
        co_await _playRawH264Online(uid, *fresh);
        co_return;
    }
    if (!fresh->streamUrl || fresh->streamUrl->isEmpty()) co_return;
    const QUrl url = DeviceStorageApi::absoluteUri(*fresh->streamUrl);
    const QString title = cloudFileLabel(*fresh);
    co_await _seam.playUrl(url, title);
}

QCoro::Task<> CloudStoragePageState::_playRawH264Online(QString uid, DeviceMediaAsset asset) {
    const QPointer<CloudStoragePageState> self(this);
    if (const std::optional<QString> block = DeviceStorageApi::blockIfMonitoring()) {
        _notice(*block);
        co_return;
    }
    if (!asset.hasDownloadUrl()) co_return;
    const QString name = cloudFileLabel(asset);
    std::optional<double> length;
    // A raw H.264 stream has no container to state its duration, so the file name is asked. If it
    // gives none, the playback starts without a length.
    if (const auto d = durationFromFileName(name)) length = double(d->count());
    std::unique_ptr<CloudH264Playback> playback;
    try {
        CloudH264Download download = [](DeviceMediaAsset a, std::shared_ptr<DownloadCancelToken> cancel,
                                        CloudH264Progress onProgress, QString id,
                                        QString outputFile) -> QCoro::Task<QString> {
            LocalDownloadOptions options;
            options.outputOverride = outputFile;
            options.writeMeta = false;
            co_return co_await DeviceStorageApi::downloadMediaToLocal(std::move(a), std::move(cancel),
                                                                      std::move(onProgress), std::move(id), options);
        };
        playback = CloudH264Playback::start(asset, length, uid, download);
    } catch (const std::exception &e) {
        _notice(errorText(e));
        co_return;
    }
    const QString tag = u"cloud_h264_play:"_s + QString::number(quintptr(playback.get()), 16);
    startDetached(KeepScreenOn::acquire(tag));
    try {
        const QUrl url(playback->localUri());
        // The player reads from the playback's local address, so the playback is stopped only
        // after this wait has ended.
        co_await _seam.playUrl(url, name);
    } catch (const std::exception &e) {
        appPrint(u"[CLOUD] raw H.264 player failed: "_s + errorText(e));
    }
    // Taken while the playback still exists and before `stop`, so it tells how the download stood
    // during playing.
    const std::exception_ptr failure = playback->downloadError();
    co_await playback->stop();
    playback.reset();
    // Also reached after a player error, because the catch above does not leave the method; the
    // screen would otherwise stay held on.
    startDetached(KeepScreenOn::release(tag));
    // The screen is checked only now, as stopping the playback and releasing the tag are due even
    // when it is gone.
    if (!failure || !self || !self->_mounted) co_return;
    try {
        std::rethrow_exception(failure);
    } catch (const DownloadCancelledException &) {
    } catch (const std::exception &e) {
        _notice(errorText(e));
    }
}

QCoro::Task<> CloudStoragePageState::_playCloudGroup(QString uid, CloudClipGroup group) {
    const QPointer<CloudStoragePageState> self(this);
    const std::optional<QString> monitor = DeviceStorageApi::activeMonitorUid;
    if (monitor && !monitor->isEmpty()) {
        _notice(::tr(u"正在播放最新视频，请先停止再回放"_s));
        co_return;
    }
    QList<std::pair<TeslaCamera, QString>> files;
    QSet<TeslaCamera> cameras;
    for (const DeviceMediaAsset &f : std::as_const(group.files)) {
        const std::optional<TeslaClipName> name = TeslaClipName::tryParse(f.fileName);
        if (!name) continue;
        const std::optional<TeslaCamera> camera = teslaCameraForSuffix(name->camera);
        if (!camera) continue;
        // Counted before the local lookup, so the group also knows the cameras whose clip has not
        // been downloaded.
        cameras.insert(*camera);
        const QString file = co_await localFileOfName(uid, f.fileName);
        if (!self || !self->_mounted) co_return;
        if (file.isEmpty() || !QFileInfo(file).isFile()) continue;
        // A later file of the same camera replaces an earlier one.
        auto it = std::find_if(files.begin(), files.end(), [&](const auto &p) { return p.first == *camera; });
        if (it != files.end())
            it->second = file;
        else
            files.append({*camera, file});
    }
    if (files.isEmpty()) {
        _notice(::tr(u"这一组还没有下载到本地，先下载再回放"_s));
        co_return;
    }
    const qint64 missing = group.files.size() - files.size();
    // Playing goes on with what is there: four cameras with three local copies give 1 missing and
    // 3 playable.
    if (missing > 0) _notice(trf(u"有 {0} 路未下载，先播已下载的 {1} 路"_s, {missing, qint64(files.size())}));
    TeslaClipGroup clip;
    clip.stamp = group.key;
    clip.cameras = cameras;
    clip.files = files;
    const QString title = clipGroupTimeText(group.time);
    co_await _seam.playGroup(clip, title);
}

QCoro::Task<> CloudStoragePageState::_deleteMedia(QString uid, DeviceMediaAsset asset) {
    const QPointer<CloudStoragePageState> self(this);
    const bool yes = co_await _seam.confirmDelete(cloudFileLabel(asset));
    if (!yes || !self || !self->_mounted) co_return;
    try {
        co_await DeviceStorageApi::deleteMediaJob(uid, asset.jobId);
    } catch (const AppException &e) {
        if (self && self->_mounted) _notice(trf(u"删除失败: {0}"_s, {e.message()}));
        co_return;
    }
    if (!self || !self->_mounted) co_return;
    // Read again after the waits, because a refresh may have replaced the list since the dialog
    // opened. Only the cloud entry goes; a local copy and its mark are not touched.
    QList<DeviceMediaAsset> files = _filesByDevice.value(uid);
    files.removeIf([&](const DeviceMediaAsset &f) { return f.jobId == asset.jobId; });
    _filesByDevice.insert(uid, files);
    _rebuild();
    _notice(::tr(u"已删除云文件"_s));
}

QCoro::Task<> CloudStoragePageState::_deleteLocalCopy(QString uid, DeviceMediaAsset asset) {
    const QPointer<CloudStoragePageState> self(this);
    const QString file = co_await localFileOfAsset(uid, asset);
    if (!self || !self->_mounted) co_return;
    // Only a copy that is really gone is reported as deleted; the marks stay
    // while it is still there.
    try {
        FilelistView::removeLocalCopy(file);
    } catch (const AppException &e) {
        _notice(trf(u"删除本地文件失败: {0}"_s, {e.message()}));
        co_return;
    }
    // The refresh looks the local copies up again, and that is what clears the mark; the notice
    // follows once the list agrees with it.
    co_await _refresh();
    if (!self || !self->_mounted) co_return;
    _notice(::tr(u"本地文件已删除"_s));
}

// The recordings screen's listing: opening, outline and its fallback, pages,
// the presence ping, the refreshes and the teardown.

#include "recordings/media_filelist_page_state.h"

#include "cloud/sentry_alerts.h"
#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "devices/local_device_link.h"
#include "hub/device_health_state.h"
#include "hub/device_media_jobs.h"
#include "hub/device_presence.h"
#include "hub/local_downloads.h"
#include "models/device_item.h"
#include "models/tesla_clip_attr.h"

#include <exception>

using namespace Qt::Literals::StringLiterals;

// Shared by the screens of the class, so it outlives each of them: dispose() stores the open hour
// under _memoryKey(), and onFirstFrame() of a later screen with the same key reads it back.
QHash<QString, std::optional<QString>> MediaFilelistPageState::_openHourMemory;
QSet<QString> MediaFilelistPageState::_p2pDownloadedKeys;
// Counts mounted screens per normalized uid. initState() adds one and dispose() takes one away,
// dropping the entry at zero, which tells dispose() whether it closes the device's last screen.
QHash<QString, int> MediaFilelistPageState::_openScreens;

namespace {

QString word(DeviceStorageSource source) { return deviceStorageSourceWord(source); }

QString boolText(bool b) { return b ? u"true"_s : u"false"_s; }

// An AppException already carries its text as a QString; the what() bytes of other exceptions are
// read as UTF-8.
QString failureText(const std::exception &e) {
    if (const auto *app = dynamic_cast<const AppException *>(&e)) return app->message();
    return QString::fromUtf8(e.what());
}

// The arguments are taken by value because the coroutine runs detached: its frame must own them
// after the caller has returned.
QCoro::Task<> outlineDetached(QString uid, DeviceStorageSource source, std::optional<int> attr) {
    co_await DeviceStorageApi::requestFilelistOutline(uid, source, attr);
}

}  // namespace

// A timer may be dropped from its own handler: it goes after the handler.
void dropClockTimer(std::unique_ptr<ClockTimer> &timer) {
    if (!timer) return;
    timer->stop();
    timer->disconnect();
    // release() leaves the caller's pointer null at once, so a new timer can be assigned while the
    // old one waits for the event loop to delete it.
    timer.release()->deleteLater();
}

std::unique_ptr<ClockTimer> makeClockTimer(QObject *context, qint64 ms, bool singleShot, std::function<void()> fn) {
    auto timer = std::make_unique<ClockTimer>();
    timer->setSingleShot(singleShot);
    // The connection is bound to context, so Qt drops it when that object is destroyed and a
    // handler that captures the screen can't run after it.
    QObject::connect(timer.get(), &ClockTimer::timeout, context, std::move(fn));
    timer->start(ms);
    return timer;
}

namespace {

QCoro::Task<> pingDetached(QString uid, bool watching) {
    PresencePing args;
    args.watchingStorage = watching;
    co_await DeviceStorageApi::pingPresence(uid, true, args);
}

}  // namespace

QString toString(OutlineDegradeState state) {
    switch (state) {
    case OutlineDegradeState::waiting: return u"OutlineDegradeState.waiting"_s;
    case OutlineDegradeState::retrying: return u"OutlineDegradeState.retrying"_s;
    case OutlineDegradeState::failed: return u"OutlineDegradeState.failed"_s;
    case OutlineDegradeState::ok: return u"OutlineDegradeState.ok"_s;
    }
    // Reached only by a value outside the enumerators; the result is then a null string.
    return {};
}

MediaFilelistPageState::MediaFilelistPageState(MediaFilelistPageConfig page, RecordingsCollaborators collaborators,
                                               QObject *parent)
    : QObject(parent), _page(std::move(page)), _collab(std::move(collaborators)) {}

// Covers an owner that deletes the screen without calling dispose(); after a proper dispose()
// _mounted is false and nothing runs twice.
MediaFilelistPageState::~MediaFilelistPageState() {
    if (_mounted) dispose();
}

int MediaFilelistPageState::openScreensOf(const QString &uid) {
    return _openScreens.value(normalizedDeviceUid(uid), 0);
}

// Clears the state that instances share, which would otherwise carry over from one test to the
// next.
void MediaFilelistPageState::resetForTests() {
    _openHourMemory.clear();
    _p2pDownloadedKeys.clear();
    _openScreens.clear();
}

void MediaFilelistPageState::_notice(const QString &text, std::optional<qint64> durationMs) {
    emit noticeRequested(MediaFilelistNotice{.text = text, .durationMs = durationMs});
}

// ---- keys and derived values ------------------------------------------------

QString MediaFilelistPageState::_memoryKey() const {
    // Uses the medium in _source at the time of the call, so dispose() files the hour under the
    // medium shown at the close, not the one the screen opened with.
    return _page.uid + u'|' + word(_source) + u'|' + QString::number(_attrOrZero());
}

// Builds the key in local time: 5 March 2024, 07:42 local gives "2024-03-05 07". The zero padding
// makes text order equal time order, which the maps sorted by this key depend on.
QString MediaFilelistPageState::_hourKey(const QDateTime &time) {
    const QDateTime local = time.toLocalTime();
    const QDate d = local.date();
    return u"%1-%2-%3 %4"_s.arg(d.year())
        .arg(d.month(), 2, 10, QLatin1Char('0'))
        .arg(d.day(), 2, 10, QLatin1Char('0'))
        .arg(local.time().hour(), 2, 10, QLatin1Char('0'));
}

// Brings an outline label into the form of _hourKey(), so rows and clips of one hour meet under
// one key: "2024-03-05_07" becomes "2024-03-05 07". Only the first underscore is replaced, and a
// label without one is returned as it is.
QString MediaFilelistPageState::_hourKeyOfRow(const TeslaOutlineRow &row) {
    QString key = row.label;
    const qsizetype at = key.indexOf(u'_');
    if (at >= 0) key[at] = u' ';
    return key;
}

// The medium and attr are part of the mark, so the same hour on two media, or under two filters,
// gives two different marks.
QString MediaFilelistPageState::_hourMark(const QString &hour) const {
    return word(_source) + u'/' + QString::number(_attrOrZero()) + u'/' + hour;
}

QList<MediaFilelistItem> MediaFilelistPageState::_currentItems() const {
    const QList<MediaFilelistItem> all = _items.value(_source);
    // The memo holds its own copy of the source list. That keeps the data block alive, so its
    // address can't be reused, and forces a later write to _items to detach into a new block,
    // which this check then sees as a change.
    if (_currentItemsMemo && _sameList(_currentItemsMemo->first, all)) return _currentItemsMemo->second;
    QList<MediaFilelistItem> videos;
    for (const MediaFilelistItem &item : all)
        if (item.isVideo()) videos.append(item);
    _currentItemsMemo = std::make_pair(all, videos);
    return videos;
}

// Compares identity, not content: equal lists built separately count as different, which costs the
// memos a recomputation but never gives a stale result.
bool MediaFilelistPageState::_sameList(const QList<MediaFilelistItem> &a, const QList<MediaFilelistItem> &b) {
    // Lists are shared on copy: one list object is one block of data.
    return a.size() == b.size() && a.constData() == b.constData();
}

// Returns the outline of the current medium, narrowed to the page's attr if there is one. A medium
// without an outline gives an empty map, just as an outline without rows does; _outlineArrived()
// tells the two apart.
std::map<QString, QList<TeslaOutlineRow>> MediaFilelistPageState::_currentOutline() const {
    const auto it = _outlineByHour.constFind(_source);
    if (it == _outlineByHour.cend()) return {};
    if (!_page.attr) return *it;
    const int attr = *_page.attr;
    std::map<QString, QList<TeslaOutlineRow>> narrowed;
    for (const auto &[hour, rows] : *it) {
        QList<TeslaOutlineRow> kept;
        for (const TeslaOutlineRow &row : rows) {
            const int bits = int(row.kinds);
            // One common bit is enough: with attr 4 a row of kinds 6 is kept, as 6 & 4 is 4, and a
            // row of kinds 3 is not. A row without bits passes only when attr is exactly 1.
            if ((bits & attr) != 0 || (bits == 0 && attr == 1)) kept.append(row);
        }
        // An hour whose rows were all filtered out gets no entry, so callers don't meet empty
        // hours under a filter.
        if (!kept.isEmpty()) narrowed.emplace(hour, kept);
    }
    return narrowed;
}

// With a filter the total is summed from the narrowed outline. A row that matches adds its full
// count, even if it also has bits outside the filter.
qint64 MediaFilelistPageState::_currentTypeTotalFiles() const {
    if (!_page.attr) return _currentTotalFiles();
    qint64 sum = 0;
    for (const auto &[hour, rows] : _currentOutline())
        for (const TeslaOutlineRow &row : rows) sum += row.count;
    return sum;
}

// An outline counts as arrived once this screen has applied one or the hub has seen one for the
// same medium and attr. An empty outline counts too, since _applyOutline() records the medium
// whatever the number of rows.
bool MediaFilelistPageState::_outlineArrived() const {
    return _outlineSources.contains(_source) || DeviceStorageApi::outlineSeen(_page.uid, _source, _page.attr);
}

// Sources are asked in order of weight: an active local link means reachable, then the hub's state
// decides if it has one, and the flag from the last page result is used only when neither answers.
bool MediaFilelistPageState::_offline() const {
    if (LocalDeviceLink::isActive(_page.uid)) return false;
    if (const std::optional<bool> online = DeviceStorageApi::mcuOnline(_page.uid)) return !*online;
    return _lastOnline == false;
}

// Read when a timer is armed, so a change in the other terminal's state affects the next wait, not
// the one already running.
qint64 MediaFilelistPageState::_listTimeoutMs() const {
    return DeviceStorageApi::otherTerminalBusy(_page.uid) ? kBusyListTimeoutMs : kListTimeoutMs;
}

qint64 MediaFilelistPageState::_pingInterval() const {
    return DeviceStorageApi::mcuLongOffline() ? kLongOfflinePingMs : kPingMs;
}

// Compares path and size position by position, so the same clips in another order count as a
// change. Other fields are not looked at.
bool MediaFilelistPageState::_sameItems(const QList<MediaFilelistItem> &a, const QList<MediaFilelistItem> &b) {
    if (_sameList(a, b)) return true;
    if (a.size() != b.size()) return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i].path != b[i].path || a[i].size != b[i].size) return false;
    return true;
}

QList<MediaClipGroup> MediaFilelistPageState::_groupsFor(const QList<MediaFilelistItem> &items) const {
    // The memo is matched by the item list alone. The attr filter is baked into the stored groups,
    // so the memo holds only while _page.attr stays the same.
    if (_groupsMemo && _sameList(_groupsMemo->first, items)) return _groupsMemo->second;
    QList<MediaClipGroup> groups = MediaClipGroup::groupAll(items);
    if (_page.attr) {
        const int attr = *_page.attr;
        QList<MediaClipGroup> kept;
        for (const MediaClipGroup &g : groups) {
            if (g.items.isEmpty()) continue;
            // The first item's path decides for the whole group. The test follows the one for
            // outline rows: a group whose path yields 0 passes only when attr is exactly 1.
            const int k = TeslaClipAttr::fromPath(g.items.front().path);
            if ((k != 0 && (k & attr) != 0) || (k == 0 && attr == 1)) kept.append(g);
        }
        groups = kept;
    }
    _groupsMemo = std::make_pair(items, groups);
    return groups;
}

// Sorts groups into hours, with the hours in ascending order and the groups of an hour in their
// incoming order. A group without a time goes into no bucket.
QMap<QString, QList<MediaClipGroup>> MediaFilelistPageState::_hourBuckets(const QList<MediaClipGroup> &groups) {
    QMap<QString, QList<MediaClipGroup>> buckets;
    for (const MediaClipGroup &g : groups)
        if (g.time) buckets[_hourKey(*g.time)].append(g);
    return buckets;
}

// ---- lifecycle ----------------------------------------------------------------

void MediaFilelistPageState::initState() {
    // Mounting happens once: a second call does nothing, and a disposed screen can't be mounted
    // again.
    if (_mounted || _disposed) return;
    _mounted = true;
    const QString uid = _page.uid;
    _openScreens[normalizedDeviceUid(uid)] += 1;

    // 1, 2: the medium, then the Sentry listeners.
    _source = _page.source.value_or(DeviceStorageSource::tf);
    _sentryStatesListener = connect(&SentryAlerts::statesNotifier(), &EpochNotifier::changed, this,
                                    [this] { _onSentryStatesChanged(); });
    _sentryHighlightListener = connect(&SentryAlerts::highlightNotifier(), &EpochNotifier::changed, this,
                                       [this] { _onSentryHighlightChanged(); });
    // 3 runs after the first frame (onFirstFrame).
    // 4, 5, 6.
    _startPresencePing();
    _startCloudJobSync();
    _uploadSub = connect(&DeviceStorageApi::uploadProgressStream(), &UploadProgressChannel::received, this,
                         [this](const UploadProgressSample &sample) { _onUploadProgressSample(sample); });
    // 7: the hooks.
    _pageHook = DeviceStorageApi::onFilelistPage.install(
        [this](const QString &u, const MediaFilelistResult &r) { _onPageHook(u, r); });
    _outlineHook = DeviceStorageApi::onFilelistOutline.install(
        [this](const QString &u, DeviceStorageSource m, const QList<TeslaOutlineRow> &rows, qint64 total,
               std::optional<int> attr) { _onOutlineHook(u, m, rows, total, attr); });
    // 8, 9, 10: what the hub's memory holds, else the disk cache.
    bool shown = false;
    if (const auto rows = DeviceStorageApi::cachedFilelistOutline(uid, _source, _page.attr)) {
        _applyOutline(_source, *rows);
        _initialLoading = false;
        shown = true;
    }
    // An empty cached list is treated as no cache, whereas an empty cached outline above is
    // accepted as a result and ends the initial loading.
    if (const auto items = DeviceStorageApi::cachedFilelistItems(uid, _source, _page.attr); items && !items->isEmpty()) {
        _items[_source] = *items;
        _initialLoading = false;
        // Marks the list as old: the first hour page or later page that arrives starts from an
        // empty list instead of merging into these items.
        _showingCached = true;
        shown = true;
        appPrint(u"[FLIST-DBG] 详情缓存命中 "_s + QString::number(items->size()) + u" 条 attr="_s +
                 QString::number(_attrOrZero()) + u" —— 先显示,后台再刷新"_s);
    }
    if (!shown) _restoreFromDisk();
    // 11, 12, 13.
    _mcuListener = connect(&DeviceStorageApi::mcuOnlineEpoch(), &EpochNotifier::changed, this,
                           [this] { _onMcuOnlineEpoch(); });
    if (_offline()) _mergeLocalDownloads();
    _ownershipSub = connect(&DeviceStorageApi::ownershipLost(), &DeviceOwnershipChannel::lost, this,
                            [this](const QString &lostUid) {
                                // The channel reports lost devices by uid, so other devices are
                                // filtered out. The screen only asks to be closed; the teardown
                                // still runs through dispose().
                                if (_mounted && lostUid == _page.uid) emit closeRequested();
                            });
    // 14, 15, 16: a new generation, the outline, its fallback.
    DeviceStorageApi::managerFor(uid).bumpGeneration();
    _requestOutline();
    // Armed even if a cached outline is already shown, because _onOutlineFallback() returns at
    // once when there is an outline or there are videos.
    _scheduleOutlineFallback();
    // 17, 18.
    _linkListener = connect(&DeviceStorageApi::appLinkEpoch(), &EpochNotifier::changed, this,
                            [this] { _onAppLinkEpoch(); });
    _refreshTimer = makeClockTimer(this, kRefreshMs, false, [this] { _onRefreshTick(); });
}

// A pending Sentry highlight takes precedence over the remembered hour. The hour is restored only
// if no hour has been opened in the meantime.
void MediaFilelistPageState::onFirstFrame() {
    if (!_mounted) return;
    const std::optional<QString> highlight = SentryAlerts::highlight();
    if (highlight) {
        _onSentryHighlightChanged();
        return;
    }
    const std::optional<QString> remembered = _openHourMemory.value(_memoryKey());
    if (remembered && !_openHour) {
        _fetchHour(*remembered);
        _openHour = remembered;
        _rebuild();
    }
}

void MediaFilelistPageState::dispose() {
    // Safe to repeat, and valid before initState(): the screen is then only marked as disposed, so
    // a later initState() does nothing.
    if (_disposed) return;
    _disposed = true;
    const bool wasMounted = _mounted;
    // Cleared before the teardown steps, so handlers and coroutines that still get to run stop at
    // their _mounted check.
    _mounted = false;
    if (!wasMounted) return;
    const QString uid = _page.uid;
    const QString norm = normalizedDeviceUid(uid);
    // With two screens open, left becomes 1 and the entry stays; with one it becomes 0 and the
    // entry is removed. A missing entry is read as 1, which also gives 0.
    const int left = std::max(0, _openScreens.value(norm, 1) - 1);
    if (left == 0)
        _openScreens.remove(norm);
    else
        _openScreens.insert(norm, left);

    // 1, 2, 3.
    _openHourMemory.insert(_memoryKey(), _openHour);
    disconnect(_sentryStatesListener);
    disconnect(_sentryHighlightListener);
    disconnect(_linkListener);
    disconnect(_mcuListener);
    // 4, 5, 6: this screen's task; the slot only when that task holds it
    // (the slot is taken before a task becomes the screen's).
    std::optional<QString> jobId;
    // The local shared pointer keeps the task alive through the steps below, whatever happens to
    // _task meanwhile.
    const std::shared_ptr<DownloadTask> task = _task;
    if (task) {
        // A download the user stopped has been reported already; one that
        // goes with the screen has not.
        const bool stoppedHere = !task->cancelled;
        task->cancel();
        jobId = task->jobId;
        if (DeviceStorageApi::downloadingUid == uid) DeviceStorageApi::endDownload(uid);
        if (jobId && !jobId->isEmpty() && !task->cancelJobSent) {
            // Set before the detached cancel starts, so code that checks the flag doesn't send a
            // second cancel for the same job.
            task->cancelJobSent = true;
            startDetached(_cancelDroppedJob(uid, *jobId, u"exit"_s));
        }
        _cancelUploadsAhead(*task, u"exit"_s);
        if (stoppedHere) {
            appPrint(u"[DOWNLOAD] screen closed, download cancelled attr=%1 src=%2 done=%3/%4"_s.arg(_attrOrZero())
                         .arg(word(_source))
                         .arg(task->okLanes)
                         .arg(task->items.size()));
            QString text = ::tr(u"已离开录像列表，下载已取消"_s);
            // Only a group download with at least one finished lane gets the addition: okLanes of
            // 2 puts 2 into the text, while 0 leaves the plain notice.
            if (task->groupKey && task->okLanes >= 1) text += trf(u"(这一组已下好 {0} 路)"_s, {task->okLanes});
            _notice(text, kClosedNoticeMs);
        }
    }
    // 7, 8, 9.
    _pageHook.release();
    _outlineHook.release();
    disconnect(_uploadSub);
    disconnect(_ownershipSub);
    DeviceStorageApi::clearOwnership(uid);
    // 10.
    dropClockTimer(_pingTimer);
    dropClockTimer(_refreshTimer);
    dropClockTimer(_outlineFallbackTimer);
    dropClockTimer(_hourRetryTimer);
    dropClockTimer(_downloadedFlushTimer);
    _pendingDownloaded.clear();
    // 11, 12: the device's request and its watch end with the last
    // recordings screen of the device; a newer one still open keeps both.
    if (left > 0) {
        appPrint(u"[FILELIST] dispose attr=%1 src=%2: %3 other screen(s) of the device still open, request kept"_s
                     .arg(_attrOrZero())
                     .arg(word(_source))
                     .arg(left));
        return;
    }
    DeviceStorageApi::endFilelistRequest(uid, u"dispose attr="_s + QString::number(_attrOrZero()) + u" src="_s +
                                                  word(_source));
    // The last ping says that nobody is watching the storage any more. It owns its copy of the uid
    // and doesn't touch the screen, so it may finish after the screen is gone.
    startDetached(pingDetached(uid, false));
}

// ---- presence ping --------------------------------------------------------------

void MediaFilelistPageState::_startPresencePing() {
    // Recorded before the first _ping(), which compares against it. That first call finds no timer
    // yet and so can't restart one.
    _pingIntervalInUse = _pingInterval();
    _ping();
    _pingTimer = makeClockTimer(this, _pingIntervalInUse, false, [this] { _ping(); });
}

void MediaFilelistPageState::_ping() {
    if (!_mounted) return;
    startDetached(pingDetached(_page.uid, true));
    const qint64 interval = _pingInterval();
    // The timer repeats by itself and is restarted only when the wanted interval has changed, for
    // instance when the long offline state begins or ends. The new interval then counts from this
    // ping.
    if (_pingTimer && interval != _pingIntervalInUse) {
        _pingIntervalInUse = interval;
        _pingTimer->stop();
        _pingTimer->start(interval);
    }
}

// ---- hooks ------------------------------------------------------------------------

void MediaFilelistPageState::_onPageHook(const QString &uid, const MediaFilelistResult &result) {
    if (!_mounted || uid != _page.uid) return;
    if (result.source != _source) return;
    // Only the page last asked for on this medium is accepted; until one is recorded, that is page
    // 0. Answers to another page request are ignored here.
    if (result.page != _pageBySource.value(result.source, 0)) return;
    _applyPageResult(result.source, result);
}

void MediaFilelistPageState::_onOutlineHook(const QString &uid, DeviceStorageSource medium,
                                            const QList<TeslaOutlineRow> &rows, qint64 total,
                                            std::optional<int> attr) {
    if (!_mounted || uid != _page.uid) return;
    // An outline that names no attr is accepted; one that names a different attr belongs to
    // another listing of the same device.
    if (attr && *attr != _attrOrZero()) {
        appPrint(u"[FLIST-DBG] 摘要类型不匹配,本页忽略 (收到 attr="_s + QString::number(*attr) + u" 本页="_s +
                 QString::number(_attrOrZero()) + u")"_s);
        return;
    }
    _applyOutline(medium, rows);
    // A total of 0 doesn't overwrite a total already known.
    if (total > 0) _totalBySource.insert(medium, total);
    // An outline for another medium is stored above but leaves the loading state, the retry count
    // and the fallback timer alone. One for the current medium also clears a failed state if it
    // comes late.
    if (medium == _source) {
        _initialLoading = false;
        _outlineState = OutlineDegradeState::ok;
        _outlineRetries = 0;
        dropClockTimer(_outlineFallbackTimer);
    }
    _rebuild();
    appPrint(u"[FLIST-DBG] outline 回调进入本页 attr="_s + (attr ? QString::number(*attr) : u"null"_s) + u" src="_s +
             word(medium) + u" rows="_s + QString::number(rows.size()) + u" 本页源="_s + word(_source));
    if (medium == _source)
        _schedulePrefetch();
    else
        appPrint(u"[FLIST-DBG] 摘要源不匹配,本页不预取 (src="_s + word(medium) + u" 本页="_s + word(_source) + u")"_s);
}

// Replaces what was known of the medium instead of merging, so hours that are gone from the
// device's answer disappear here too.
void MediaFilelistPageState::_applyOutline(DeviceStorageSource medium, const QList<TeslaOutlineRow> &rows) {
    std::map<QString, QList<TeslaOutlineRow>> byHour;
    for (const TeslaOutlineRow &row : rows) byHour[_hourKeyOfRow(row)].append(row);
    _outlineByHour.insert(medium, byHour);
    _outlineRows.insert(medium, rows);
    _outlineSources.insert(medium);
}

// ---- outline request and fallback --------------------------------------------------

void MediaFilelistPageState::_requestOutline() {
    startDetached(outlineDetached(_page.uid, _source, _page.attr));
}

void MediaFilelistPageState::_scheduleOutlineFallback() {
    // Dropping the old timer first keeps at most one fallback pending, however often this is
    // called.
    dropClockTimer(_outlineFallbackTimer);
    _outlineFallbackTimer = makeClockTimer(this, _listTimeoutMs(), true, [this] { _onOutlineFallback(); });
}

void MediaFilelistPageState::_onOutlineFallback() {
    if (!_mounted || _outlineArrived() || !_currentItems().isEmpty()) return;
    const QString uid = _page.uid;
    // While the link is down or the request hasn't gone out, the wait is extended without using up
    // a retry: the device has had nothing to answer yet.
    if (!DeviceStorageApi::appLinkUp() || !DeviceStorageApi::outlineRequestSent(uid)) {
        appPrint(u"[FILELIST] 摘要请求尚未发出,兜底推迟"_s);
        _scheduleOutlineFallback();
        return;
    }
    appPrint(u"[FLIST-DBG] 摘要超时: attr="_s + QString::number(_attrOrZero()) + u" src="_s + word(_source) +
             u" 本地seen="_s + boolText(_outlineSources.contains(_source)) + u" 全局seen="_s +
             boolText(DeviceStorageApi::outlineSeen(uid, _source, _page.attr)) + u" 第"_s +
             QString::number(_outlineRetries + 1) + u"次"_s);
    if (_outlineRetries >= kOutlineRetries) {
        appPrint(u"[FILELIST] 摘要重试 2 次仍未到,转人工重试(不自动拉全卡)"_s);
        // No timer is left armed from here, and no full listing starts by itself. _retryOutline(),
        // _fullScan() or an outline that arrives late moves the state on.
        _outlineState = OutlineDegradeState::failed;
        dropClockTimer(_outlineFallbackTimer);
        _rebuild();
        return;
    }
    _outlineRetries += 1;
    _outlineState = OutlineDegradeState::retrying;
    _rebuild();
    appPrint(u"[FILELIST] 摘要超时,第 "_s + QString::number(_outlineRetries) + u" 次重试(换新 req_id)"_s);
    _requestOutline();
    // The same handler, a little later each time.
    dropClockTimer(_outlineFallbackTimer);
    // The count was raised above, so after the first retry the wait is the list timeout plus one
    // kOutlineRetryStepMs, and after the second it is the timeout plus two.
    _outlineFallbackTimer = makeClockTimer(this, _listTimeoutMs() + _outlineRetries * kOutlineRetryStepMs, true,
                                           [this] { _onOutlineFallback(); });
}

void MediaFilelistPageState::_retryOutline() {
    _outlineState = OutlineDegradeState::waiting;
    // Resetting the count gives a manual retry the full set of automatic retries again.
    _outlineRetries = 0;
    _initialLoading = true;
    _rebuild();
    _requestOutline();
    _scheduleOutlineFallback();
}

void MediaFilelistPageState::_fullScan() {
    appPrint(u"[FILELIST] 用户显式要求完整扫描 -> 全卡分页"_s);
    _outlineState = OutlineDegradeState::waiting;
    _outlineRetries = 0;
    _initialLoading = true;
    _rebuild();
    // Needs no outline fallback: a failing page load ends the loading state itself and reports
    // through _error.
    startDetached(_loadPage(0));
}

void MediaFilelistPageState::_loadNextPage() {
    // Paging serves only a listing without an outline. It goes on only after a page has said
    // explicitly that more follows; an unknown eof stops it like a true one.
    if (_outlineArrived() || _loading) return;
    const auto eof = _eofBySource.constFind(_source);
    if (eof == _eofBySource.cend() || *eof) return;
    const qint64 now = AppClock::monotonicMs();
    // Limits how fast repeated calls can start loads. The monotonic clock keeps the gap correct
    // when the system time is changed.
    if (_lastNextPageAt && now - *_lastNextPageAt < kNextPageGapMs) return;
    _lastNextPageAt = now;
    startDetached(_loadPage(_currentPage() + 1));
}

// ---- pages -----------------------------------------------------------------------------

QCoro::Task<> MediaFilelistPageState::_loadPage(qint64 page, bool forceRefresh) {
    return _loadPageTask(QPointer<MediaFilelistPageState>(this), page, forceRefresh);
}

// Works through a QPointer instead of this, because the screen may be destroyed during the
// co_await; the pointer then reads as null.
QCoro::Task<> MediaFilelistPageState::_loadPageTask(QPointer<MediaFilelistPageState> self, qint64 page,
                                                    bool forceRefresh) {
    if (!self || !self->_mounted) co_return;
    const QString uid = self->_page.uid;
    const DeviceStorageSource medium = self->_source;
    // The newest load wins. If load 1 is still waiting when load 2 starts, _loadSeq is 2, so the
    // late answer or error of load 1 fails the comparison below and is dropped.
    const qint64 seq = ++self->_loadSeq;
    appPrint(u"[FILELIST] load page device="_s + uid + u" source="_s + word(medium) + u" page="_s +
             QString::number(page));
    // Recorded before the fetch so that _onPageHook() recognises the page if it is delivered
    // through the hook.
    self->_pageBySource.insert(medium, page);
    self->_loading = true;
    self->_loadingMore = page > 0;
    self->_error.reset();
    self->_rebuild();
    try {
        const MediaFilelistResult result = co_await DeviceStorageApi::fetchMediaFilelist(uid, forceRefresh, page, medium);
        appPrint(u"[FILELIST] page result device="_s + uid + u" source="_s + word(medium) + u" page="_s +
                 QString::number(page) + u" count="_s + QString::number(result.items.size()) + u" total="_s +
                 QString::number(result.total) + u" eof="_s + (result.eof ? boolText(*result.eof) : u"null"_s) +
                 u" online="_s + boolText(result.online));
        // Everything about the screen is checked again after the wait. medium was copied at the
        // start, so the result is filed under the medium it was asked for even if _source has
        // changed.
        if (!self || !self->_mounted || self->_loadSeq != seq || result.page != page) co_return;
        self->_applyPageResult(medium, result);
    } catch (const std::exception &e) {
        const QString error = failureText(e);
        appPrint(u"[FILELIST] load failed device="_s + uid + u" error="_s + error);
        if (!self || !self->_mounted || self->_loadSeq != seq) co_return;
        self->_error = trf(u"加载失败：{0}"_s, {error});
        self->_loading = self->_loadingMore = self->_initialLoading = false;
        self->_rebuild();
    }
}

void MediaFilelistPageState::_applyPageResult(DeviceStorageSource medium, const MediaFilelistResult &result) {
    if (!_mounted) return;
    QList<MediaFilelistItem> items;
    for (const MediaFilelistItem &item : result.items)
        if (item.source == medium) items.append(item);
    const qint64 page = result.page;
    // The limit is inclusive: page -16 is an hour page and is merged, while -15 would replace the
    // list as page 0 does.
    const bool hourPage = page <= -16;

    // An offline answer without content leaves the list, totals and page position untouched, so
    // clips already shown stay visible. Local downloads are merged in only if _offline() agrees,
    // since a local link or the hub may say otherwise.
    if (!result.online && items.isEmpty() && result.total == 0) {
        _loading = _loadingMore = _initialLoading = false;
        _lastOnline = false;
        _rebuild();
        if (_offline()) _mergeLocalDownloads();
        return;
    }

    _loading = _loadingMore = _initialLoading = false;
    _lastOnline = result.online;
    if (result.fetchedAtSec) _updatedAt = *result.fetchedAtSec;
    const QList<MediaFilelistItem> old = _items.value(medium);
    if (hourPage || page > 0) {
        QList<MediaFilelistItem> merged;
        if (_showingCached)
            _showingCached = false;
        else
            merged = old;
        QSet<QString> paths;
        // as_const keeps the loop from detaching merged, which still shares its data block with
        // old at this point.
        for (const MediaFilelistItem &item : std::as_const(merged)) paths.insert(item.path);
        for (const MediaFilelistItem &item : items) {
            // Items already listed keep their place and their data, and new ones go to the end.
            // With a and b listed, a page of b and c gives a, b, c; the same page arriving again
            // adds nothing.
            if (paths.contains(item.path)) continue;
            paths.insert(item.path);
            merged.append(item);
        }
        // Leaving the old list object in place when nothing was added keeps its data block, and
        // with it the memos of _currentItems() and _groupsFor().
        if (!_sameItems(old, merged)) _items.insert(medium, merged);
    } else {
        _items.insert(medium, items);
    }
    // The hub receives the whole list as it now stands, not just the page that arrived.
    DeviceStorageApi::noteFilelistItems(_page.uid, medium, _items.value(medium), _page.attr);
    // Hour pages are fetched out of sequence, so they must not move the page position, total or
    // eof that _loadNextPage() and _onRefreshTick() rely on.
    if (!hourPage) {
        _pageBySource.insert(medium, page);
        if (result.totalFiles) _totalBySource.insert(medium, *result.totalFiles);
        if (result.eof) _eofBySource.insert(medium, *result.eof);
    }
    _rebuild();

    // An hour page without an eof flag is treated as the last one for its hour. Only this page's
    // items are handed on, not the merged list.
    if (hourPage) _onHourPageArrived(medium, page, result.eof.value_or(true), items);
    for (const MediaFilelistItem &item : items)
        _updateLocalDownloadedFlagForItem(storageMediaKey(item.source, item.path), item, true);
}

// ---- refreshes and listeners ----------------------------------------------------------

QCoro::Task<> MediaFilelistPageState::_refresh() { return _refreshTask(QPointer<MediaFilelistPageState>(this)); }

QCoro::Task<> MediaFilelistPageState::_refreshTask(QPointer<MediaFilelistPageState> self) {
    if (!self || !self->_mounted) co_return;
    self->_startCloudJobSync();
    // Forgets which hours were fetched, along with the fetch and retry in progress, so that hours
    // can be fetched anew after the refresh.
    self->_fetchedHours.clear();
    self->_hourRows.clear();
    self->_fetchingHour.reset();
    dropClockTimer(self->_hourRetryTimer);
    self->_hourRetries = 0;
    if (!self->_outlineArrived()) {
        // Without an outline, page 0 is reloaded with a forced refresh and awaited before the
        // outline is requested. The screen may close during that wait, hence the second check.
        co_await _loadPageTask(self, 0, true);
        if (!self || !self->_mounted) co_return;
    }
    self->_requestOutline();
}

void MediaFilelistPageState::_onRefreshTick() {
    // A tick is skipped during a load or a download, and also once the user has paged on:
    // reloading page 0 would replace the list and drop the later pages.
    if (!_mounted || _loading || _task || _currentPage() != 0) return;
    if (_outlineArrived())
        _requestOutline();
    else
        startDetached(_loadPage(0));
}

void MediaFilelistPageState::_onAppLinkEpoch() {
    if (!_mounted) return;
    _rebuild();
    // A request made while the link was down may have had no answer, so it is repeated once the
    // link is up, and the fallback starts a fresh wait.
    if (!_outlineArrived() && DeviceStorageApi::appLinkUp()) {
        appPrint(u"[FILELIST] 链路变化,补发摘要请求 attr="_s + QString::number(_attrOrZero()));
        _requestOutline();
        _scheduleOutlineFallback();
    }
}

void MediaFilelistPageState::_onMcuOnlineEpoch() {
    if (!_mounted) return;
    _rebuild();
    // _offline() decides, not the event itself, so a device with an active local link counts as
    // reachable even if the hub reports it offline.
    if (_offline())
        _mergeLocalDownloads();
    else
        _localMerged = false;
}

void MediaFilelistPageState::_cancelUploadsAhead(DownloadTask &task, const QString &why) {
    // The jobs are collected first, because removing entries from jobToKey inside the loop would
    // invalidate its iterator.
    QStringList ahead;
    for (auto it = task.jobToKey.cbegin(); it != task.jobToKey.cend(); ++it) {
        // The task's current job is left out; dispose() cancels that one itself, guarded by
        // cancelJobSent.
        if (it.key().isEmpty() || it.key() == task.jobId) continue;
        const auto known = _cloudAssets.constFind(it.value());
        // A finished upload is kept: progress of 1.0 or a ready asset counts, while 0.4 without
        // such an asset is cancelled. The asset must carry this very job id, so one left by
        // another job for the same clip doesn't count.
        const bool uploaded = task.prefetchProgress.value(it.value(), 0) >= 1.0 ||
                              (known != _cloudAssets.cend() && known->jobId == it.key() &&
                               (known->isDownloadReady() || known->status == u"ready"_s));
        if (!uploaded) ahead << it.key();
    }
    for (const QString &jobId : std::as_const(ahead)) {
        // Removed before its cancel starts, so a second call for the same task doesn't cancel the
        // job again.
        task.jobToKey.remove(jobId);
        startDetached(_cancelDroppedJob(_page.uid, jobId, why));
    }
}

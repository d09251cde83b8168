// The recordings screen's hour fetch, its cached listing, the merge of local
// downloads, the downloaded flags and the Sentry marks.

#include "recordings/media_filelist_page_state.h"

#include "cloud/sentry_alerts.h"
#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "hub/local_downloads.h"
#include "library/filelist_disk_cache.h"
#include "library/local_downloads_index.h"

#include <QRegularExpression>

#include <algorithm>
#include <exception>

using namespace Qt::Literals::StringLiterals;

namespace {

QString word(DeviceStorageSource source) { return deviceStorageSourceWord(source); }

// An AppException carries its own message; for other exceptions what() is read as UTF-8.
QString failureText(const std::exception &e) {
    if (const auto *app = dynamic_cast<const AppException *>(&e)) return app->message();
    return QString::fromUtf8(e.what());
}

// For log lines: 3, 4 and 7 become "[3, 4, 7]".
QString joinInts(const QList<int> &values) {
    QStringList parts;
    for (int v : values) parts << QString::number(v);
    return u"["_s + parts.join(u", "_s) + u"]"_s;
}

// Lets the outline request run detached. The arguments are held by value in the coroutine, so the
// page may close meanwhile.
QCoro::Task<> outlineDetached(QString uid, DeviceStorageSource source, std::optional<int> attr) {
    co_await DeviceStorageApi::requestFilelistOutline(uid, source, attr);
}

}  // namespace

// ---- hour fetch ---------------------------------------------------------------------

void MediaFilelistPageState::_schedulePrefetch() {
    // Done ahead of the early returns, so the fallback timer is gone even when the prefetch is
    // skipped.
    dropClockTimer(_outlineFallbackTimer);
    if (_task) {
        appPrint(u"[FLIST-DBG] 预取跳过: 正在下载"_s);
        return;
    }
    QStringList hours;
    for (const auto &[hour, rows] : _currentOutline()) hours.prepend(hour);  // newest first
    appPrint(u"[FLIST-DBG] 预取: attr="_s + QString::number(_attrOrZero()) + u" 过滤后小时数="_s +
             QString::number(hours.size()) + u" 原始行数="_s + QString::number(_outlineRows.value(_source).size()) +
             u" hours=["_s + hours.join(u", "_s) + u"]"_s);
    if (hours.isEmpty()) return;
    // _fetchHour would push aside an hour that is still loading. A prefetch must not do that, so
    // it stops here.
    if (!_hourRows.isEmpty() && _fetchingHour) {
        appPrint(u"[FLIST-DBG] 预取跳过: 正在拉 "_s + *_fetchingHour);
        return;
    }
    // The hour the user has open goes first, as long as the filtered outline still has it;
    // otherwise the newest one.
    _fetchHour(_openHour && hours.contains(*_openHour) ? *_openHour : hours.front());
}

// Queues the rows of one hour and starts with the first. The mark is set at the start, not at the
// end, so repeated calls do not queue the hour again. In return, whatever breaks a fetch off must
// remove the mark, or the hour could not be fetched again.
void MediaFilelistPageState::_fetchHour(const QString &hour) {
    const QString mark = _hourMark(hour);
    if (_fetchedHours.contains(mark)) {
        appPrint(u"[FLIST-DBG] _fetchHour 跳过: 已拉过 mark="_s + mark);
        return;
    }
    // Returns before the mark is set, so a later call can try again once the outline has usable
    // rows.
    const QList<int> rows = _hourRowIndices(_source, hour);
    if (rows.isEmpty()) {
        appPrint(u"[FLIST-DBG] _fetchHour 跳过: 行号为空 hour="_s + hour + u" (rowIndex 没解析到?)"_s);
        return;
    }
    // One hour is loaded at a time, and the newer request wins. Replies for the old hour's rows
    // are then ignored by _onHourPageArrived, since they do not match the front of the new queue.
    if (!_hourRows.isEmpty() && _fetchingHour && *_fetchingHour != hour) {
        _fetchedHours.remove(_hourMark(*_fetchingHour));
        appPrint(u"[FLIST-DBG] _fetchHour 顶掉还没拉完的 "_s + *_fetchingHour + u",撤掉它的标记(之后点它会重拉)"_s);
    }
    appPrint(u"[FLIST-DBG] _fetchHour hour="_s + hour + u" 行号="_s + joinInts(rows));
    _fetchedHours.insert(mark);
    // The queue and the hour must be in place before _fetchNextHourRow, which reads the front of
    // the queue.
    _hourRows = rows;
    _fetchingHour = hour;
    _fetchNextHourRow();
}

QList<int> MediaFilelistPageState::_hourRowIndices(DeviceStorageSource medium, const QString &hour) const {
    QList<int> indices;
    const QList<TeslaOutlineRow> rows = _outlineRows.value(medium);
    // A row without its own rowIndex goes by its position in the outline, counted from 0: the
    // third row gives 2.
    for (qsizetype i = 0; i < rows.size(); ++i)
        if (_hourKeyOfRow(rows[i]) == hour) indices.append(int(rows[i].rowIndex.value_or(i)));
    return indices;
}

// Starts the row at the front of the queue from its first sub-page, with a full set of retries.
// Row and sub-page travel as one page number, from which rowOfHourPage reads the row back when the
// reply comes.
void MediaFilelistPageState::_fetchNextHourRow() {
    if (_hourRows.isEmpty()) return;
    const int row = _hourRows.front();
    _hourSub = 0;
    _hourRetries = 0;
    startDetached(_loadPage(hourPage(row, 0)));
    _armHourRetry(row, 0);
}

// Waits for the reply to one sub-page. There is a single retry timer, so arming it replaces the
// one before.
void MediaFilelistPageState::_armHourRetry(int row, int sub) {
    dropClockTimer(_hourRetryTimer);
    _hourRetryTimer = makeClockTimer(this, _listTimeoutMs(), true, [this, row, sub] {
        // The timer may fire for a request that is no longer the current one; it then does
        // nothing, and the newer request has its own timer.
        if (!_mounted || _hourRows.isEmpty() || _hourRows.front() != row || _hourSub != sub) return;
        // The same sub-page is asked for at most kHourRetries + 1 times, the first request
        // included.
        if (_hourRetries < kHourRetries) {
            _hourRetries += 1;
            appPrint(u"[FILELIST] 小时详情无回包,第 %1 次重试 row=%2 sub=%3"_s.arg(_hourRetries).arg(row).arg(sub));
            startDetached(_loadPage(hourPage(row, sub)));
            _armHourRetry(row, sub);
            return;
        }
        appPrint(u"[FILELIST] 小时详情重试 %1 次仍无回包 row=%2 sub=%3,放弃并解除标记(允许用户重进重拉)"_s
                     .arg(kHourRetries)
                     .arg(row)
                     .arg(sub));
        _fetchedHours.remove(_hourMark(_fetchingHour.value_or(QString())));
        // The whole queue is given up, not just this row, because the mark covers the hour as a
        // whole.
        _hourRows.clear();
        _fetchingHour.reset();
        _hourRetries = 0;
        dropClockTimer(_hourRetryTimer);
        _rebuild();
    });
}

// Handles the reply to one sub-page: it asks for the next sub-page, moves on to the next row,
// finishes the hour, or throws the queue away when the row number turns out to be outdated. Pages
// of another source, or of a row that is not at the front of the queue, are ignored.
void MediaFilelistPageState::_onHourPageArrived(DeviceStorageSource medium, qint64 page, bool eof,
                                                const QList<MediaFilelistItem> &items) {
    if (!_mounted || medium != _source || _hourRows.isEmpty()) return;
    const int row = rowOfHourPage(page);
    if (row != _hourRows.front()) return;
    // The count belongs to one hour. _staleRowHour survives the reset of _fetchingHour below, so
    // the count goes on when the same hour is fetched again after a new outline.
    if (_fetchingHour != _staleRowHour) {
        _staleRowHour = _fetchingHour;
        _staleRowRefetches = 0;
    }
    // Once the refetches are used up, the page is accepted as it is. Without this bound, an
    // outline that keeps disagreeing with the listing would be requested over and over.
    if (_fetchingHour && _staleRowRefetches < kStaleRowRefetches) {
        const QString hour = *_fetchingHour;
        bool matched = false;
        bool timed = false;
        for (const MediaClipGroup &g : MediaClipGroup::groupAll(items)) {
            // A group without a time proves nothing either way, so it neither confirms the row nor
            // makes it outdated.
            if (!g.time) continue;
            timed = true;
            if (_hourKey(*g.time) == hour) matched = true;
        }
        const auto outline = _currentOutline();
        // An empty first sub-page is suspicious when the outline lists the hour. An empty later
        // one can simply be the end of the row.
        const bool expected = items.isEmpty() && _hourSub == 0 && outline.find(hour) != outline.end();
        if (matched) {
            // A page that fits clears the count, so the hour has its full number of refetches for
            // a later change of the outline.
            _staleRowRefetches = 0;
        } else if (timed || expected) {
            _staleRowRefetches += 1;
            appPrint(u"[FILELIST] 小时 "_s + hour + u" 行号过期(row="_s + QString::number(row) + u" 回来 "_s +
                     QString::number(items.size()) + u" 个都不是这个小时),第 "_s +
                     QString::number(_staleRowRefetches) + u" 次重要摘要后重拉"_s);
            // All traces of the fetch go before the new outline is requested: timer, retries,
            // mark, queue and hour. Otherwise _fetchHour would skip the hour as already fetched.
            dropClockTimer(_hourRetryTimer);
            _hourRetries = 0;
            _fetchedHours.remove(_hourMark(hour));
            _hourRows.clear();
            _fetchingHour.reset();
            startDetached(outlineDetached(_page.uid, medium, _page.attr));
            return;
        }
    }
    dropClockTimer(_hourRetryTimer);
    _hourRetries = 0;
    // The mark stays when the last row is done, which keeps a completed hour from being fetched
    // again.
    if (eof) {
        _hourRows.removeFirst();
        if (_hourRows.isEmpty()) {
            appPrint(u"[FILELIST] 小时 "_s + _fetchingHour.value_or(QString()) + u" 拉取完成"_s);
            _fetchingHour.reset();
        } else {
            _fetchNextHourRow();
        }
        return;
    }
    // The row has more to come. The retry count was set to 0 above, so each sub-page has its own
    // retries.
    _hourSub += 1;
    startDetached(_loadPage(hourPage(row, _hourSub)));
    _armHourRetry(row, _hourSub);
}

// ---- disk restore -------------------------------------------------------------------

void MediaFilelistPageState::_restoreFromDisk() {
    // Set before the coroutine starts, because _mergeLocalDownloads reads it to decide whether it
    // has to wait.
    _diskRestore = DiskRestore::running;
    _diskRestoreError.reset();
    startDetached(_restoreFromDiskTask(QPointer<MediaFilelistPageState>(this)));
}

QCoro::Task<> MediaFilelistPageState::_restoreFromDiskTask(QPointer<MediaFilelistPageState> self) {
    // Read before the first await, while the page surely exists. The results are then stored under
    // this source, even if the page shows another one by that time.
    const QString uid = self->_page.uid;
    const DeviceStorageSource medium = self->_source;
    const std::optional<int> attr = self->_page.attr;
    std::optional<FilelistSnapshot> snapshot;
    std::optional<QString> error;
    try {
        snapshot = co_await FilelistDiskCache::load(uid, medium, attr);
    } catch (const std::exception &e) {
        // Kept instead of passed on: a broken cache must not stop the merge, which logs this text
        // and continues.
        error = failureText(e);
    }
    if (!self) co_return;
    self->_diskRestore = DiskRestore::finished;
    self->_diskRestoreError = error;
    // Live data wins: a snapshot is used only while neither an outline nor any item has arrived
    // for the page.
    if (self->_mounted && snapshot && !self->_outlineArrived() && self->_currentItems().isEmpty()) {
        DeviceStorageApi::seedFilelistCaches(uid, medium, attr, snapshot->items, snapshot->outline);
        appPrint(u"[FLIST-DBG] 磁盘缓存命中 rows="_s +
                 (snapshot->outline ? QString::number(snapshot->outline->size()) : u"null"_s) + u" items="_s +
                 QString::number(snapshot->items.size()) + u" attr="_s + QString::number(attr.value_or(0)) +
                 u" saved="_s + QString::number(snapshot->savedAt));
        if (snapshot->outline) self->_applyOutline(medium, *snapshot->outline);
        if (snapshot->totalFiles > 0) self->_totalBySource.insert(medium, snapshot->totalFiles);
        if (!snapshot->items.isEmpty()) {
            self->_items.insert(medium, snapshot->items);
            self->_showingCached = true;
        }
        // savedAt is in milliseconds and _updatedAt in seconds: 1700000000000 becomes 1700000000.
        // A time that is already set stays.
        if (!self->_updatedAt) self->_updatedAt = snapshot->savedAt / 1000;
        self->_initialLoading = false;
        self->_rebuild();
        // One disk check per item; coalescing gathers the answers into few rebuilds instead of one
        // for each file.
        for (const MediaFilelistItem &item : snapshot->items)
            self->_updateLocalDownloadedFlagForItem(storageMediaKey(item.source, item.path), item, true);
    }
    // Runs whether or not the snapshot was used, since a merge that came during the restore left
    // only this flag behind.
    if (self->_mergeAfterRestore) {
        self->_mergeAfterRestore = false;
        if (self->_mounted) startDetached(_mergeLocalTask(self));
    }
}

// ---- offline merge of local downloads ----------------------------------------------------

void MediaFilelistPageState::_mergeLocalDownloads() {
    if (_localMerged) return;
    // Set ahead of the work, so a second call does nothing even while the first still waits for
    // the restore.
    _localMerged = true;
    if (_diskRestore == DiskRestore::running) {
        // Goes on once the restore has finished.
        _mergeAfterRestore = true;
        return;
    }
    startDetached(_mergeLocalTask(QPointer<MediaFilelistPageState>(this)));
}

QCoro::Task<> MediaFilelistPageState::_mergeLocalTask(QPointer<MediaFilelistPageState> self) {
    if (!self || !self->_mounted) co_return;
    if (self->_diskRestoreError)
        appPrint(u"[FLIST-DBG] 磁盘缓存恢复失败,照样并本机文件: "_s + *self->_diskRestoreError);
    const QString uid = self->_page.uid;
    const DeviceStorageSource medium = self->_source;
    const QList<MediaFilelistItem> local = co_await LocalDownloadsIndex::itemsFor(uid, medium);
    if (!self || !self->_mounted) co_return;
    appPrint(u"[FLIST-DBG] 离线合并本机文件 "_s + QString::number(local.size()) + u" 个 src="_s + word(medium) +
             u" attr="_s + QString::number(self->_attrOrZero()));
    if (local.isEmpty()) co_return;
    // Read after the await, so items that arrived during the disk search are part of the merge and
    // are not overwritten.
    const QList<MediaFilelistItem> list = self->_items.value(medium);
    QSet<QString> paths;
    for (const MediaFilelistItem &item : list) paths.insert(item.path);
    QList<MediaFilelistItem> fresh;
    for (const MediaFilelistItem &item : local) {
        if (paths.contains(item.path)) continue;
        // Also keeps out a second local file with the same path.
        paths.insert(item.path);
        fresh.append(item);
    }
    std::optional<QList<MediaFilelistItem>> merged;
    if (!fresh.isEmpty()) {
        QList<MediaFilelistItem> all = list + fresh;
        // Descending by name, then by path, so items of the same name have a fixed order whichever
        // side they came from.
        std::stable_sort(all.begin(), all.end(), [](const MediaFilelistItem &a, const MediaFilelistItem &b) {
            if (a.name != b.name) return a.name > b.name;
            return a.path > b.path;
        });
        merged = all;
    }
    // Applies to all local files, including those the list already had.
    for (const MediaFilelistItem &item : local) self->_downloaded.insert(storageMediaKey(item.source, item.path), true);
    if (merged) {
        // True only when the device has supplied neither items nor an outline, so everything on
        // show comes from this computer.
        self->_localOnly = list.isEmpty() && self->_currentOutline().empty();
        self->_items.insert(medium, *merged);
        self->_showingCached = true;
        self->_initialLoading = false;
    }
    // Needed even when nothing was merged, because the downloaded flags above have changed.
    self->_rebuild();
}

// ---- downloaded flags ---------------------------------------------------------------------

void MediaFilelistPageState::_updateLocalDownloadedFlagForItem(const QString &key, const MediaFilelistItem &item,
                                                               bool coalesce) {
    startDetached(_flagForItemTask(QPointer<MediaFilelistPageState>(this), key, item, coalesce));
}

void MediaFilelistPageState::_updateLocalDownloadedFlag(const QString &key, const DeviceMediaAsset &job, bool coalesce) {
    startDetached(_flagForJobTask(QPointer<MediaFilelistPageState>(this), key, job, coalesce));
}

QCoro::Task<> MediaFilelistPageState::_flagForItemTask(QPointer<MediaFilelistPageState> self, QString key,
                                                       MediaFilelistItem item, bool coalesce) {
    std::optional<bool> flag;
    // Taken before the disk check begins. _noteDownloadedFlag compares it with the mark at the end
    // to notice a change made in between.
    const quint64 mark = self ? self->_downloadedMark(key) : 0;
    try {
        const QString uid = self ? self->uid() : QString();
        flag = co_await DeviceStorageApi::hasLocalDownloadedFile(uid, item.name, item.path, item.source, item.size);
    } catch (const std::exception &e) {
        appPrint(u"[FLIST-DBG] 本地已下载检查失败 key="_s + key + u": "_s + failureText(e));
    }
    // A failed check arrives as no value, which removes the flag instead of setting it to false.
    if (self && self->_mounted) self->_noteDownloadedFlag(key, flag, coalesce, mark);
}

QCoro::Task<> MediaFilelistPageState::_flagForJobTask(QPointer<MediaFilelistPageState> self, QString key,
                                                      DeviceMediaAsset job, bool coalesce) {
    std::optional<bool> flag;
    // Same guard as in _flagForItemTask: the mark has to be read before the await.
    const quint64 mark = self ? self->_downloadedMark(key) : 0;
    try {
        const QString uid = self ? self->uid() : QString();
        flag = co_await DeviceStorageApi::hasLocalDownloadedMedia(uid, job);
    } catch (const std::exception &e) {
        appPrint(u"[FLIST-DBG] 本地已下载检查失败 key="_s + key + u": "_s + failureText(e));
    }
    if (self && self->_mounted) self->_noteDownloadedFlag(key, flag, coalesce, mark);
}

// Example: a check starts at mark 0, then _markDownloaded sets the mark to 7. When the check
// returns, 7 differs from 0, and its outdated answer is dropped.
void MediaFilelistPageState::_noteDownloadedFlag(const QString &key, std::optional<bool> flag, bool coalesce,
                                                 quint64 markAtStart) {
    // A check that began before the screen delivered or deleted the file
    // read the disk as it was then.
    if (_downloadedMarks.value(key) != markAtStart) return;
    if (coalesce) {
        _pendingDownloaded.insert(key, flag);
        _scheduleDownloadedFlush();
        return;
    }
    if (flag)
        _downloaded.insert(key, *flag);
    else
        _downloaded.remove(key);
    _rebuild();
}

// Records what the screen itself has just done to a file. It does not rebuild, so that is left to
// the caller.
void MediaFilelistPageState::_markDownloaded(const QString &key, bool downloaded) {
    // Each call gives a new number, so a check still running for this file no longer matches.
    _downloadedMarks.insert(key, ++_downloadedMarkSeq);
    // An answer already waiting for the flush would otherwise overwrite this newer state.
    _pendingDownloaded.remove(key);
    if (downloaded)
        _downloaded.insert(key, true);
    else
        _downloaded.remove(key);
}

void MediaFilelistPageState::_scheduleDownloadedFlush() {
    // The first waiting flag starts the timer and later ones join it without moving it, so a
    // steady stream of checks cannot delay the flush for ever.
    if (_downloadedFlushTimer) return;
    _downloadedFlushTimer = makeClockTimer(this, kFlagFlushMs, true, [this] { _flushDownloadedFlags(); });
}

void MediaFilelistPageState::_flushDownloadedFlags() {
    // Dropped first, since _scheduleDownloadedFlush starts no new timer while this one is set.
    dropClockTimer(_downloadedFlushTimer);
    if (_mounted && !_pendingDownloaded.isEmpty()) {
        for (auto it = _pendingDownloaded.cbegin(); it != _pendingDownloaded.cend(); ++it) {
            if (*it)
                _downloaded.insert(it.key(), **it);
            else
                _downloaded.remove(it.key());
        }
        _pendingDownloaded.clear();
        _rebuild();
        return;
    }
    // On a page that is no longer mounted, the waiting flags are discarded without a rebuild.
    _pendingDownloaded.clear();
}

// ---- Sentry marks -----------------------------------------------------------------------------

bool MediaFilelistPageState::_sentryMarksHere() const {
    if (_page.attr != 4) return false;
    const std::optional<SentryState> state = SentryAlerts::of(_page.uid);
    // Without a known state for this device there are no marks.
    return state && state->tab != u"cloud"_s;
}

QSet<QString> MediaFilelistPageState::_sentryNewKeys() const {
    if (!_sentryMarksHere()) return {};
    const std::optional<SentryState> state = SentryAlerts::of(_page.uid);
    return state ? QSet<QString>(state->newKeys.cbegin(), state->newKeys.cend()) : QSet<QString>();
}

// Reads both spellings, "2024-03-05_14-07-09" and "20240305_140709", as local time.
std::optional<QDateTime> MediaFilelistPageState::_sentryKeyTime(const QString &key) {
    static const QRegularExpression re(u"^(\\d{4})-?(\\d{2})-?(\\d{2})_(\\d{2})-?(\\d{2})-?(\\d{2})$"_s);
    const QRegularExpressionMatch m = re.match(key);
    if (!m.hasMatch()) return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    // The pattern checks digits alone, so a month 13 or an hour 25 gets this far and is refused
    // here.
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    return QDateTime(date, time, Qt::LocalTime);
}

// Answers with the group's event key if it is among the given keys and fits the recording's time.
// The path of the first item stands for the whole group.
std::optional<QString> MediaFilelistPageState::_sentryEventKeyOf(const MediaClipGroup &group,
                                                                 const QSet<QString> &keys) {
    if (keys.isEmpty() || group.items.isEmpty()) return std::nullopt;
    const std::optional<QString> key = SentryAlerts::keyFromPath(group.items.front().path);
    if (!key || !keys.contains(*key)) return std::nullopt;
    const std::optional<QDateTime> at = _sentryKeyTime(*key);
    // With a time missing on either side there is nothing to compare, and the matching key is
    // enough.
    if (!at || !group.time) return key;
    // A Sentry event names a moment up to 65 s after the recording began, or 5 s before.
    const qint64 d = group.time->msecsTo(*at) / 1000;
    // For a recording that began at 14:00:00, an event at 14:01:05 gives 65 and belongs to it,
    // while 14:01:06 gives 66 and does not. The division cuts towards zero, so 65.9 s still counts
    // as 65.
    if (d >= -5 && d <= 65) return key;
    return std::nullopt;
}

bool MediaFilelistPageState::_groupIsNewSentry(const MediaClipGroup &group) const {
    return _sentryEventKeyOf(group, _sentryNewKeys()).has_value();
}

// The highlight has the form UID|key with the UID in capitals: "AB12|20240305_140709" matches on
// the page of ab12. The part after the bar is then tested as a set of one key.
bool MediaFilelistPageState::_groupIsSentryTarget(const MediaClipGroup &group) const {
    const std::optional<QString> v = SentryAlerts::highlight();
    if (!v || !_sentryMarksHere()) return false;
    const QString prefix = _page.uid.toUpper() + u'|';
    if (!v->startsWith(prefix)) return false;
    return _sentryEventKeyOf(group, {v->mid(prefix.size())}).has_value();
}

void MediaFilelistPageState::_onSentryHighlightChanged() {
    if (!_mounted) return;
    const std::optional<QString> v = SentryAlerts::highlight();
    const QString prefix = _page.uid.toUpper() + u'|';
    // A highlight that was cleared or belongs to another device still needs a rebuild, so that an
    // earlier mark disappears.
    if (!v || !_sentryMarksHere() || !v->startsWith(prefix)) {
        _rebuild();
        return;
    }
    const std::optional<QDateTime> at = _sentryKeyTime(v->mid(prefix.size()));
    if (!at) {
        _rebuild();
        return;
    }
    const QString hour = _hourKey(*at);
    appPrint(u"[FILELIST] 公众号点进来,打开小时 "_s + hour);
    // _fetchHour may return without doing anything, for instance while the outline has no rows for
    // this hour. The hour is opened all the same, and _schedulePrefetch then prefers it once the
    // outline lists it.
    _fetchHour(hour);
    _openHour = hour;
    _rebuild();
}

void MediaFilelistPageState::_onSentryStatesChanged() {
    if (_mounted) _rebuild();
}

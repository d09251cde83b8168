/*
 * Turns the state of one recordings page into plain values that widgets can draw: enum choices,
 * finished texts, counts and flags. Most functions read a MediaFilelistPageState and change
 * nothing in it, so calling them again on the same state gives the same answer. The body is chosen
 * in two steps, bodyFlagsOf condensing the state into flags and bodyFor ranking them. Hour rows,
 * group cards and file tiles all rest on two shared keys, the hour key and the storage media key.
 * The coroutines near the end look up downloaded files on this machine, and settleDownloadedFlag
 * is the one that writes a result back to the page.
 */
#include "recordings/media_filelist_view_values.h"

#include "core/app_log.h"
#include "core/broken_media.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "devices/local_device_link.h"
#include "hub/local_downloads.h"
#include "models/app_settings_store.h"
#include "models/tesla_clip_attr.h"
#include "models/tesla_clip_name.h"
#include "recordings/media_filelist_page_state.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

// Rounds to a whole percent without the sign, so 0.376 gives "38" and anything from 0.995 up
// already reads "100".
QString percentText(double fraction) { return QString::number(qRound(fraction * 100)); }

// Pads to two digits with a leading zero, so 7 becomes "07"; longer numbers are not cut.
QString two(int v) { return u"%1"_s.arg(v, 2, 10, QLatin1Char('0')); }

}  // namespace

QString toString(FilelistBody body) {
    // There is no default label, so a compiler can warn when a new enumerator lacks a name here.
    switch (body) {
    case FilelistBody::connecting: return u"connecting"_s;
    case FilelistBody::loadError: return u"loadError"_s;
    case FilelistBody::outlineHours: return u"outlineHours"_s;
    case FilelistBody::outlineFailed: return u"outlineFailed"_s;
    case FilelistBody::readingUndetermined: return u"readingUndetermined"_s;
    case FilelistBody::noVideo: return u"noVideo"_s;
    case FilelistBody::readingCounts: return u"readingCounts"_s;
    case FilelistBody::flatList: return u"flatList"_s;
    case FilelistBody::hourList: return u"hourList"_s;
    case FilelistBody::openHour: return u"openHour"_s;
    }
    // Reached only by a value outside the enumerators, which yields an empty string.
    return {};
}

// ---- the body -------------------------------------------------------------------

int FilelistView::clipGroupCount(const QList<MediaClipGroup> &groups) {
    return int(std::count_if(groups.cbegin(), groups.cend(), [](const MediaClipGroup &g) { return isClipGroup(g); }));
}

// Gathers everything bodyFor needs in one pass, so that bodyFor itself stays a pure function of
// its flags and can be tested without a page.
FilelistBodyFlags FilelistView::bodyFlagsOf(const MediaFilelistPageState &s) {
    FilelistBodyFlags f;
    const QList<MediaFilelistItem> items = s._currentItems();
    const std::map<QString, QList<TeslaOutlineRow>> outline = s._currentOutline();
    f.loading = s._loading;
    f.loadingMore = s._loadingMore;
    f.hasItems = !items.isEmpty();
    f.hasError = s._error.has_value();
    f.outlineRows = !outline.empty();
    f.outlineFailed = s._outlineState == OutlineDegradeState::failed;
    f.firstLoad = s._initialLoading;
    f.outlineArrived = s._outlineArrived();
    // A source with no entry yet counts as complete, so a missing entry alone does not lead
    // bodyFor to readingCounts.
    f.eof = s._eofBySource.value(s._source, true);
    // Loose files are left out here, so they count neither towards the 12-group limit nor towards
    // the hour buckets.
    QList<MediaClipGroup> timed;
    if (f.hasItems) {
        for (const MediaClipGroup &g : s._groupsFor(items))
            if (isClipGroup(g)) timed.append(g);
    }
    f.clipGroups = int(timed.size());
    // An open hour is known when it has loaded groups or when the outline lists it. The second
    // case lets an hour be opened before any of its files has been loaded.
    if (s._openHour) {
        const QMap<QString, QList<MediaClipGroup>> buckets = MediaFilelistPageState::_hourBuckets(timed);
        f.openHourKnown = buckets.contains(*s._openHour) || outline.count(*s._openHour) > 0;
    }
    return f;
}

// The first matching rule wins, so the order of the tests is the priority of the bodies. Moving a
// line changes which body shows when several flags are set at once.
FilelistBody FilelistView::bodyFor(const FilelistBodyFlags &f) {
    // A reload with items already held skips this rule, so the list stays up instead of giving way
    // to the spinner.
    if (f.loading && !f.loadingMore && !f.hasItems) return FilelistBody::connecting;
    // An error outranks held items: the list is replaced by the error line even if files were
    // loaded before.
    if (f.hasError) return FilelistBody::loadError;
    // Nothing is listed yet, but the outline can already supply the hours, so the user may browse
    // them. This also means a failed outline that still holds rows shows hours and not the failure
    // panel.
    if (!f.hasItems && f.outlineRows) return f.openHourKnown ? FilelistBody::openHour : FilelistBody::outlineHours;
    if (f.outlineFailed && !f.hasItems) return FilelistBody::outlineFailed;
    if (f.hasItems) {
        // Hours are used once the outline has arrived or when there are more than 12 clip groups.
        // With no outline, 12 groups go on to the rules below and 13 are split by hour.
        if (f.outlineArrived || f.clipGroups > 12) return f.openHourKnown ? FilelistBody::openHour : FilelistBody::hourList;
        // With few groups and no outline, the list may still grow past the limit, so the counts
        // are shown until the listing is complete and no further page is loading.
        if (!f.eof || f.loadingMore) return FilelistBody::readingCounts;
        return FilelistBody::flatList;
    }
    // No items, no error and no outline: before the first load has finished this means "not known
    // yet", and only afterwards "no video".
    return f.firstLoad ? FilelistBody::readingUndetermined : FilelistBody::noVideo;
}

// ---- texts ------------------------------------------------------------------------

QString FilelistView::_hourTitle(const QString &hourKey) {
    // An hour key is a date and an hour parted by one space, so "2026-12-14 10" becomes "10:00 -
    // 10:59".
    const QStringList parts = hourKey.split(u' ');
    // A key of another shape is shown unchanged, which also keeps parts[1] from being read out of
    // range.
    if (parts.size() != 2) return hourKey;
    return parts[1] + u":00 - "_s + parts[1] + u":59"_s;
}

// Takes the text before the first space; a key without a space comes back whole.
QString FilelistView::_hourDate(const QString &hourKey) { return hourKey.section(u' ', 0, 0); }

QString FilelistView::_scrollKey(const MediaFilelistPageState &s, const std::optional<QString> &hourKey) {
    // The "*" stands for the view with no hour open, so that view and each hour get scroll keys of
    // their own.
    return u"flist|"_s + s._memoryKey() + u'|' + hourKey.value_or(u"*"_s);
}

QString FilelistView::_formatClockTime(const std::optional<QDateTime> &time) {
    if (!time) return ::tr(u"未知时间"_s);
    const QTime t = time->toLocalTime().time();
    return two(t.hour()) + u':' + two(t.minute()) + u':' + two(t.second());
}

QString FilelistView::_formatTs(std::optional<qint64> seconds) {
    // Here a missing time gives an empty string, unlike _formatClockTime and _fmtTime, which give
    // a placeholder text.
    if (!seconds) return {};
    const QDateTime local = QDateTime::fromSecsSinceEpoch(*seconds).toLocalTime();
    const QDate d = local.date();
    const QTime t = local.time();
    return QString::number(d.year()) + u'-' + two(d.month()) + u'-' + two(d.day()) + u' ' + two(t.hour()) + u':' +
           two(t.minute()) + u':' + two(t.second());
}

QString FilelistView::_fmtTime(const std::optional<QDateTime> &time) {
    if (!time) return ::tr(u"未知时间"_s);
    const QDateTime local = time->toLocalTime();
    const QDate d = local.date();
    const QTime t = local.time();
    // The year is filled in first because it needs a width of 4. The second call then replaces the
    // five remaining markers in one pass, the lowest number taking the first argument.
    return u"%1-%2-%3  %4:%5:%6"_s.arg(d.year(), 4, 10, QLatin1Char('0'))
        .arg(two(d.month()), two(d.day()), two(t.hour()), two(t.minute()), two(t.second()));
}

QString FilelistView::_offlineBannerText(const MediaFilelistPageState &s) {
    // The text is picked from the emptiest case to the fullest: nothing to show, local files only,
    // a held list of unknown age, then a held list with its time. The later texts speak of files
    // below, so the empty case has to be tested first.
    if (s._items.value(s._source).isEmpty() && s._currentOutline().empty())
        return ::tr(u"设备离线，本机也没有这台设备已下载的文件；设备上线后会自动刷新"_s);
    if (s._localOnly) return ::tr(u"设备离线，下面是已下载到本机的文件"_s);
    if (!s._updatedAt) return ::tr(u"设备离线，显示的是上次获取的列表；灰色文件尚未下载，已下载的可直接播放"_s);
    return trf(u"设备离线，显示的是 {0} 获取的列表；灰色文件尚未下载，已下载的可直接播放"_s, {_formatTs(s._updatedAt)});
}

QString FilelistView::headerLine(const MediaFilelistPageState &s) {
    // Empty until a listing time is known, and also while offline, where _offlineBannerText gives
    // the time instead.
    if (!s._updatedAt || s._offline()) return {};
    QString line;
    if (LocalDeviceLink::isActive(s.uid())) line = ::tr(u"热点直连"_s) + u" · "_s;
    const QString at = _formatTs(s._updatedAt);
    // A complete listing shows only the total. An incomplete one shows loaded and total, for
    // instance 200 loaded of 950.
    if (s._currentEof())
        line += trf(u"最后更新：{0}  共 {1} 个文件"_s, {at, s._currentTypeTotalFiles()});
    else
        line += trf(u"最后更新：{0}  已加载 {1} / 共 {2} 个文件"_s,
                    {at, qint64(s._currentItems().size()), s._currentTypeTotalFiles()});
    return line;
}

// Judges by loaded items alone, which is stricter than openHourKnown in bodyFlagsOf. An hour that
// only the outline lists gives false, and so does a listing of 12 or fewer clip groups.
bool FilelistView::_isDrilledIntoHour(const MediaFilelistPageState &s) {
    if (!s._openHour) return false;
    const QList<MediaFilelistItem> items = s._currentItems();
    if (items.isEmpty()) return false;
    QList<MediaClipGroup> timed;
    for (const MediaClipGroup &g : s._groupsFor(items))
        if (isClipGroup(g)) timed.append(g);
    if (timed.size() <= 12) return false;
    return MediaFilelistPageState::_hourBuckets(timed).contains(*s._openHour);
}

QStringList FilelistView::_sentryNewKeysInHour(const MediaFilelistPageState &s, const QString &hourKey) {
    QStringList keys;
    for (const QString &key : s._sentryNewKeys()) {
        const std::optional<QDateTime> at = MediaFilelistPageState::_sentryKeyTime(key);
        // Keys from which no time can be read belong to no hour and are dropped.
        if (at && MediaFilelistPageState::_hourKey(*at) == hourKey) keys.append(key);
    }
    // Sorting makes the result independent of the order in which the page holds the keys.
    keys.sort();
    return keys;
}

// ---- the hour view ------------------------------------------------------------

DrillDownValues FilelistView::drillDown(const MediaFilelistPageState &s, const QList<MediaClipGroup> &timed) {
    DrillDownValues v;
    const QMap<QString, QList<MediaClipGroup>> buckets = MediaFilelistPageState::_hourBuckets(timed);
    const std::map<QString, QList<TeslaOutlineRow>> outline = s._currentOutline();
    // The hours are the union of those with loaded groups and those the outline lists; the
    // contains check keeps an hour found in both from appearing twice.
    QStringList hours = buckets.keys();
    for (const auto &[hour, rows] : outline)
        if (!hours.contains(hour)) hours.append(hour);
    // Descending text order equals newest first because the date comes before the hour in the key,
    // as in "2026-12-14 10" before "2026-12-14 09". Keys without fixed-width numbers would break
    // this.
    std::sort(hours.begin(), hours.end(), std::greater<QString>());
    v.hours = hours;
    // An open hour that neither source knows leaves open unset, and with it the group list, both
    // counts and the floating progress.
    if (s._openHour && (buckets.contains(*s._openHour) || outline.count(*s._openHour) > 0)) v.open = s._openHour;
    // The time has to be checked even on a group that passed isClipGroup, since a multi-camera
    // group passes without one.
    if (!timed.isEmpty() && timed.last().time) v.lastHour = MediaFilelistPageState::_hourKey(*timed.last().time);
    v.moreToLoad = !s._currentEof() || s._loadingMore;
    if (v.open) {
        v.openGroups = buckets.value(*v.open);
        // An hour may have several outline rows, so their counts are added up; rows of 4 and 6
        // files give 10 expected.
        if (const auto it = outline.find(*v.open); it != outline.end())
            for (const TeslaOutlineRow &row : it->second) v.expected += row.count;
        for (const MediaClipGroup &g : v.openGroups) v.loaded += g.items.size();
        // Progress needs a total to measure against, so it stays off when the outline gave no
        // count for the hour.
        v.floatingProgress = s._fetchingHour == *v.open && v.expected > 0;
    }
    return v;
}

HourRowValues FilelistView::hourRow(const MediaFilelistPageState &s,
                                     const QMap<QString, QList<MediaClipGroup>> &buckets, const QString &hour) {
    HourRowValues v;
    v.hour = hour;
    const QList<MediaClipGroup> groups = buckets.value(hour);
    // Loaded files are counted when there are some, and the outline count serves only while the
    // hour has none. The two are never added, which would count the same files twice.
    if (!groups.isEmpty()) {
        for (const MediaClipGroup &g : groups) v.fileCount += g.items.size();
    } else {
        const std::map<QString, QList<TeslaOutlineRow>> outline = s._currentOutline();
        if (const auto it = outline.find(hour); it != outline.end())
            for (const TeslaOutlineRow &row : it->second) v.fileCount += row.count;
    }
    const bool offline = s._offline();
    // Local files are counted only while offline. Online the count stays 0, which does not mean
    // that nothing was downloaded.
    if (offline)
        for (const MediaClipGroup &g : groups) v.localCount += localCount(s, g);
    // Offline, an hour with no downloaded file has nothing to play locally, so its row is greyed.
    v.dimmed = offline && v.localCount == 0;
    v.newKeys = _sentryNewKeysInHour(s, hour);
    v.title = _hourTitle(hour);
    if (offline && v.localCount > 0)
        v.subtitle = trf(u"{0}  ·  {1} 个文件  ·  本机 {2} 个"_s, {_hourDate(hour), v.fileCount, v.localCount});
    else
        v.subtitle = trf(u"{0}  ·  {1} 个文件"_s, {_hourDate(hour), v.fileCount});
    return v;
}

ReadProgressValues FilelistView::readProgress(qint64 read, qint64 total) {
    ReadProgressValues v;
    // A total of zero or less means the size is unknown; fraction and percent then stay 0, and the
    // texts speak of reading without a ratio. This also avoids a division by zero.
    v.known = total > 0;
    v.total = int(total);
    // A known total caps the count, so 130 read of 120 shows as 120 and 100%. Without a total only
    // negative counts are raised to 0. Reading 30 of 120 gives a fraction of 0.25 and 25%.
    v.read = v.known ? int(std::clamp<qint64>(read, 0, total)) : int(std::max<qint64>(read, 0));
    v.fraction = v.known ? double(v.read) / double(total) : 0;
    v.percent = qRound(v.fraction * 100);
    v.centre = v.known ? QString::number(v.percent) + u'%' : ::tr(u"读取中"_s);
    v.caption = v.known ? trf(u"正在读取 {0} / {1} 个文件"_s, {v.read, v.total}) : ::tr(u"正在读取文件列表…"_s);
    v.pill = v.known ? trf(u"读取中 {0} / {1}"_s, {v.read, v.total}) : ::tr(u"读取中…"_s);
    return v;
}

// ---- group cards --------------------------------------------------------------

int FilelistView::localCount(const MediaFilelistPageState &s, const MediaClipGroup &group) {
    int n = 0;
    // A file with no recorded flag counts as not downloaded.
    for (const MediaFilelistItem &item : group.items)
        if (s._downloaded.value(storageMediaKey(item.source, item.path), false)) ++n;
    return n;
}

bool FilelistView::groupActive(const MediaFilelistPageState &s, const MediaClipGroup &group) {
    // Needs one file to be current. For a task as a whole, use taskRunsFor, which compares group
    // keys and holds even if no file is current.
    if (!s._task || !s._task->currentKey) return false;
    for (const MediaFilelistItem &item : group.items)
        if (storageMediaKey(item.source, item.path) == *s._task->currentKey) return true;
    return false;
}

bool FilelistView::taskRunsFor(const MediaFilelistPageState &s, const MediaClipGroup &group) {
    // A true result guarantees that s._task is set, and callers rely on this when they dereference
    // it.
    return s._task && s._task->groupKey == group.key;
}

QString FilelistView::_groupSubtitle(const MediaFilelistPageState &s, const MediaClipGroup &group, bool active) {
    const QString base = trf(u"{0} 路  ·  {1}"_s, {qint64(group.items.size()), formatStorageSize(group.totalSize())});
    if (taskRunsFor(s, group)) {
        const DownloadTask &t = *s._task;
        // Files that were already here count on both sides of the ratio. With 2 already done, 4 in
        // the task and 1 of those finished, it reads 3/6.
        return trf(u"{0}  ·  下载中 {1}/{2} 路{3}"_s,
                   {base, t.alreadyDone + t.doneLanes, t.alreadyDone + int(t.items.size()),
                    u" "_s + percentText(t.progress()) + u'%'});
    }
    if (active) {
        // The caller supplies active, so the task may be absent here and has to be checked.
        // Without a phase fraction the text carries no percentage.
        const std::optional<double> phase = s._task ? s._task->phaseFraction : std::nullopt;
        return trf(u"{0}  ·  下载中{1}"_s, {base, phase ? u" "_s + percentText(*phase) + u'%' : QString()});
    }
    return base;
}

QString FilelistView::_siblingSubtitle(const MediaFilelistPageState &s, const MediaClipGroup &group) {
    const int k = localCount(s, group);
    const qint64 n = group.items.size();
    const QString size = formatStorageSize(group.totalSize());
    // Tested first, so an empty group also reads as not downloaded. For 6 files, 0 local ends
    // here, 2 local reads "2/6", and 6 local falls through to the plain count.
    if (k == 0) return trf(u"{0} 路 · {1} · 未下载"_s, {n, size});
    if (k < n) return trf(u"{0}/{1} 路 · {2}"_s, {k, n, size});
    return trf(u"{0} 路 · {1}"_s, {n, size});
}

QString FilelistView::groupPicture(const MediaClipGroup &group) {
    // The first file stands for the whole group; an empty group has no bits set and so gets no
    // picture.
    const int kind = group.items.isEmpty() ? 0 : TeslaClipAttr::fromPath(group.items.front().path);
    // The order settles paths that carry several bits: saved beats sentry, and sentry beats
    // recent.
    if (kind & TeslaClipAttr::saved) return u"tesla_saved"_s;
    if (kind & TeslaClipAttr::sentry) return u"tesla_sentry"_s;
    if (kind & TeslaClipAttr::recent) return u"tesla_recent"_s;
    return {};
}

QString FilelistView::groupActionTooltip(const MediaFilelistPageState &s, const MediaClipGroup &group) {
    if (taskRunsFor(s, group)) return trf(u"取消整组下载  {0}%"_s, {percentText(s._task->progress())});
    return trf(u"下载这一组全部 {0} 路"_s, {qint64(group.channelCount())});
}

// One task runs at a time, so any running task disables the button for every group, not just its
// own.
bool FilelistView::groupDownloadEnabled(const MediaFilelistPageState &s) { return !s._task && !s._offline(); }

// ---- file tiles -----------------------------------------------------------------

std::optional<double> StorageEntryValues::_pipelineUpload() const {
    if (!uploadProgress) return std::nullopt;
    // A figure may remain after a job has failed or was cancelled. Dropping it lets _subtitle go
    // on to the failure or cancel text.
    if (asset && (asset->status == u"failed"_s || asset->status == u"cancelled"_s)) return std::nullopt;
    // A ready job counts as fully uploaded, whatever the last reported figure was.
    if (asset && asset->status == u"ready"_s) return 1.0;
    // From 0.999 up the upload counts as finished, so _subtitle uses the completed wording; 0.998
    // is still shown as in progress.
    if (*uploadProgress >= 0.999) return 1.0;
    return *uploadProgress;
}

QString StorageEntryValues::_speedTail() const {
    // An empty rate adds nothing, so no separator is left hanging at the end of the line.
    return rateText && !rateText->isEmpty() ? u"  ·  "_s + *rateText : QString();
}

QString StorageEntryValues::_subtitle() const {
    const QString size = formatStorageSize(entry.size);
    // States are tested from the most immediate to the least: running download, local copy,
    // offline, upload figure, then the cloud job. _trailing tests them in the same order, and the
    // two must stay in step or the text and the control beside it will disagree.
    if (downloading) {
        const QString phase = phaseText ? phaseText->trimmed() : QString();
        QString line = size + u"  ·  "_s + (phase.isEmpty() ? ::tr(u"下载中"_s) : phase);
        if (downloadProgress) line += u" "_s + percentText(*downloadProgress) + u'%';
        return line;
    }
    if (downloaded) return trf(u"{0}  ·  已下载到本地"_s, {size});
    if (offlineUnavailable) return trf(u"{0}  ·  未下载（设备离线）"_s, {size});
    // A figure of exactly 0 means that the upload has begun without measurable progress, so the
    // text leaves out the percentage.
    if (const std::optional<double> up = _pipelineUpload()) {
        if (*up >= 1.0) return trf(u"{0}  ·  设备上传 100%"_s, {size});
        if (*up > 0) return trf(u"{0}  ·  设备上传中 {1}%"_s, {size, percentText(*up)}) + _speedTail();
        return trf(u"{0}  ·  设备上传中"_s, {size}) + _speedTail();
    }
    if (asset) {
        const DeviceMediaAsset &a = *asset;
        if (a.isReady() && a.isCloudBacked()) {
            // Only a copy that is neither kept nor of the sentry kind is described as cached; the
            // others are described as stored in the cloud space. sheetValues uses the same test to
            // offer saving.
            if (!a.kept && a.kind != u"sentry"_s) return trf(u"{0}  ·  已缓存到云端，可下载"_s, {size});
            return trf(u"{0}  ·  已存到云空间，可下载"_s, {size});
        }
        if (a.isActive()) {
            if (uploadProgress && *uploadProgress > 0)
                return trf(u"{0}  ·  设备上传中 {1}%"_s, {size, percentText(*uploadProgress)}) + _speedTail();
            return trf(u"{0}  ·  设备上传中"_s, {size}) + _speedTail();
        }
        const QString m = a.message.trimmed();
        if (a.status == u"failed"_s) {
            // An incomplete clip gets a fixed short explanation in place of the raw message.
            if (isIncompleteClipMessage(m)) return trf(u"{0}  ·  {1}"_s, {size, brokenMediaShortMessage()});
            if (!m.isEmpty()) return trf(u"{0}  ·  缓存失败: {1}"_s, {size, m});
            return trf(u"{0}  ·  缓存失败"_s, {size});
        }
        if (a.status == u"cancelled"_s) {
            if (!m.isEmpty()) return trf(u"{0}  ·  已取消: {1}"_s, {size, m});
            return trf(u"{0}  ·  已取消"_s, {size});
        }
    }
    return trf(u"{0}  ·  点击选择下载方式"_s, {size});
}

StorageEntryValues::Trailing StorageEntryValues::_trailing(bool hasLocalActions) const {
    if (downloading) return Trailing::progress;
    if (downloaded) return hasLocalActions ? Trailing::localButtons : Trailing::doneIcon;
    if (offlineUnavailable) return Trailing::cloudOff;
    if (const std::optional<double> up = _pipelineUpload()) return Trailing::uploadProgress;
    // A job that is ready and backed by the cloud gets the download icon even if it still counts
    // as active, matching _subtitle, which tests readiness before activity.
    if (asset && asset->isActive() && !(asset->isReady() && asset->isCloudBacked())) return Trailing::uploadSpinner;
    return Trailing::downloadIcon;
}

bool StorageEntryValues::previewIsThumbnail() const {
    return entry.isVideo() && asset && asset->thumbnailUrl && !asset->thumbnailUrl->isEmpty();
}

StorageEntryValues FilelistView::tileValues(const MediaFilelistPageState &s, const MediaFilelistItem &item,
                                            const std::optional<QString> &cameraLabel) {
    StorageEntryValues v;
    // The same key, built from source and path, looks up every per-file map below.
    const QString key = storageMediaKey(item.source, item.path);
    v.entry = item.toStorageEntry();
    // Only the tile's copy is renamed; item keeps its real file name for later lookups.
    if (cameraLabel) v.entry.name = *cameraLabel;
    if (const auto it = s._cloudAssets.constFind(key); it != s._cloudAssets.cend()) v.asset = *it;
    v.downloaded = s._downloaded.value(key, false);
    // Being offline does not rule out a file whose cloud copy is ready, so such a file is not
    // marked unavailable.
    v.offlineUnavailable = s._offline() && !v.downloaded && !s._cloudReadyAsset(key);
    const DownloadTask *task = s._task.get();
    // An unset currentKey compares unequal to any key, so a task between files marks no tile.
    v.downloading = task && task->currentKey == key;
    // The badge shows during a peer-to-peer transfer and stays on files fetched that way. The set
    // of finished keys is static and shared by all pages, so the device uid is put in front to
    // keep equal paths on two devices apart.
    v.showP2pBadge = (v.downloading && s._p2pReceivingKey == key) ||
                     (v.downloaded && MediaFilelistPageState::_p2pDownloadedKeys.contains(s.uid() + u'|' + key));
    // A tile carries either download or upload figures. The branch relies on downloading being
    // true only when task is set.
    if (v.downloading) {
        v.downloadProgress = task->phaseFraction;
        v.phaseText = task->phase;
    } else {
        // The running task's prefetch figure wins over a separate cloud save of the same file.
        if (task && task->prefetchProgress.contains(key))
            v.uploadProgress = task->prefetchProgress.value(key);
        else if (s._cloudSaveProgress.contains(key))
            v.uploadProgress = s._cloudSaveProgress.value(key);
        if (s._cloudSaveRate.contains(key)) v.rateText = s._cloudSaveRate.value(key);
    }
    return v;
}

// ---- clip actions -------------------------------------------------------------

QString FilelistView::_sourceLabel(DeviceStorageSource medium) {
    return medium == DeviceStorageSource::tf ? ::tr(u"TF卡"_s) : ::tr(u"U盘"_s);
}

QString FilelistView::_mediaActionHint(const DeviceMediaAsset &asset, bool local) {
    // A local copy settles the hint, whatever state the cloud job is in.
    if (local) return ::tr(u"该文件已经下载到当前设备本地，可以直接播放或删除本地副本。"_s);
    if (asset.isDownloadReady()) return ::tr(u"该文件已经缓存到云端，但还没有下载到当前设备本地。"_s);
    if (asset.isActive())
        return ::tr(u"当前显示的进度是设备上传到云端缓存的进度，不是本地下载进度；完成前无法打开本地文件。"_s);
    const QString m = asset.message.trimmed();
    if (asset.status == u"cancelled"_s) {
        if (!m.isEmpty()) return trf(u"本次缓存已取消：{0}"_s, {m});
        return ::tr(u"本次缓存已取消，当前设备本地还没有下载完成的文件。"_s);
    }
    // Past this line the job has failed, and the tests go from the recognised causes to the
    // generic text.
    if (asset.status != u"failed"_s) return ::tr(u"当前设备本地还没有该文件，如需使用请先缓存并下载。"_s);
    if (isIncompleteClipMessage(asset.message)) return brokenMediaMessage();
    // This matches the untranslated text inside the job's message, so the literal must stay as it
    // is and must not be localised.
    if (asset.message.contains(u"open media file failed"_s))
        return ::tr(u"设备上找不到这个文件（可能已被删除或移动），请刷新列表后再试。"_s);
    if (!m.isEmpty()) return trf(u"缓存失败：{0}"_s, {m});
    return ::tr(u"缓存失败，当前设备本地还没有下载完成的文件。"_s);
}

bool FilelistView::_hasCloudSpace(const QString &uid) {
    const std::optional<DeviceMember> member = AppSettingsStore::cachedMemberForUid(uid);
    // An unknown member and a quota of zero both mean no cloud space.
    return member && member->cloudQuotaBytes > 0;
}

FileSheetValues FilelistView::sheetValues(const MediaFilelistItem &item, const std::optional<DeviceMediaAsset> &asset,
                                          bool local, bool hasCloudSpace) {
    using Kind = FileSheetButton::Kind;
    FileSheetValues v;
    v.title = item.name;
    v.sourceLine = _sourceLabel(item.source) + u" · "_s + formatStorageSize(item.size);
    // Without a cloud job the hint stays unset.
    if (asset) v.hint = _mediaActionHint(*asset, local);
    if (!local)
        v.buttons.append({Kind::download, asset && asset->isActive() ? ::tr(u"继续下载"_s) : ::tr(u"下载到本地"_s), true,
                          true});
    // Saving to the cloud is offered if the device has cloud space and there is no job, or an idle
    // job whose file is not ready in the cloud or is there only as a cached copy. A ready,
    // cloud-backed file with kept false is offered it, but not if its kind is sentry.
    const bool cloudSave =
        hasCloudSpace && (!asset || (!asset->isActive() && (!asset->isReady() || !asset->isCloudBacked() ||
                                                            (!asset->kept && asset->kind != u"sentry"_s))));
    if (cloudSave) v.buttons.append({Kind::cloudSave, ::tr(u"下载到云空间"_s), true, false});
    if (asset && asset->isReady() && asset->isCloudBacked())
        v.buttons.append({Kind::deleteCloud, ::tr(u"删除云端文件"_s), true, false});
    if (asset && asset->isActive()) v.buttons.append({Kind::cancelCaching, ::tr(u"取消缓存"_s), true, false});
    // The three local actions are listed in either case and merely disabled without a local copy,
    // so the sheet keeps them in the same order.
    v.buttons.append({Kind::play, ::tr(u"播放本地文件"_s), local, true});
    v.buttons.append({Kind::share, ::tr(u"分享到微信/QQ"_s), local, false});
    v.buttons.append({Kind::deleteLocal, ::tr(u"删除本地文件"_s), local, false});
    v.buttons.append({Kind::cancel, ::tr(u"取消"_s), true, false});
    return v;
}

bool FilelistView::_groupFullyLocal(const MediaFilelistPageState &s, const MediaClipGroup &group) {
    return localCount(s, group) > 0;
}

QCoro::Task<std::optional<TeslaClipGroup>> FilelistView::_localGroupFor(QString uid, MediaClipGroup group) {
    // Both parameters are taken by value because the coroutine outlives the call that starts it;
    // references could dangle after the first co_await.
    QSet<TeslaCamera> cameras;
    QList<std::pair<TeslaCamera, QString>> files;
    for (const MediaFilelistItem &item : group.items) {
        const std::optional<TeslaClipName> name = TeslaClipName::tryParse(item.name);
        if (!name) continue;
        const std::optional<TeslaCamera> camera = teslaCameraForSuffix(name->camera);
        if (!camera) continue;
        // The camera is recorded before the local lookup, so cameras names each recognised camera
        // of the group while files holds only those found on disk.
        cameras.insert(*camera);
        const QString wanted = item.name;
        const QString file = co_await DeviceStorageApi::localDownloadFileForName(uid, wanted);
        // A returned path is used only if it still names a regular file.
        if (file.isEmpty() || !QFileInfo(file).isFile()) continue;
        // There is one entry per camera: a later file for the same camera replaces the path but
        // keeps the position of the first.
        const auto same = std::find_if(files.begin(), files.end(), [&](const auto &p) { return p.first == *camera; });
        if (same != files.end())
            same->second = file;
        else
            files.append({*camera, file});
    }
    if (files.isEmpty()) co_return std::nullopt;
    co_return TeslaClipGroup{.cameras = cameras, .stamp = group.key, .files = files};
}

QList<MediaClipGroup> FilelistView::siblingsOf(const MediaFilelistPageState &s, const MediaClipGroup &group) {
    if (!group.time) return {group};
    const QString hour = MediaFilelistPageState::_hourKey(*group.time);
    QList<MediaClipGroup> out;
    // Requiring a time here is what allows the sort below to dereference it without a check.
    for (const MediaClipGroup &g : MediaClipGroup::groupAll(s._currentItems()))
        if (g.isMultiCamera && g.time && MediaFilelistPageState::_hourKey(*g.time) == hour) out.append(g);
    // The stable sort keeps groups with equal times in their listing order.
    std::stable_sort(out.begin(), out.end(),
                     [](const MediaClipGroup &a, const MediaClipGroup &b) { return *a.time > *b.time; });
    return out;
}

QCoro::Task<QString> FilelistView::localFileFor(QString uid, std::optional<DeviceMediaAsset> asset,
                                                MediaFilelistItem item) {
    if (asset) {
        // The named copy lives in the coroutine frame and so outlasts the wait.
        const DeviceMediaAsset job = *asset;
        co_return co_await DeviceStorageApi::localDownloadFile(uid, job);
    }
    const QString name = item.name;
    co_return co_await DeviceStorageApi::localDownloadFileForName(uid, name);
}

QCoro::Task<> FilelistView::settleDownloadedFlag(QPointer<MediaFilelistPageState> s, QString key,
                                                std::optional<DeviceMediaAsset> asset, MediaFilelistItem item) {
    std::optional<bool> flag;
    // Both values are read before the first co_await, since the page may be gone when the
    // coroutine resumes.
    const QString uid = s ? s->uid() : QString();
    // The mark is taken before the check starts and handed back with the answer, so it stands for
    // the moment the check began and not when it ended.
    const quint64 mark = s ? s->_downloadedMark(key) : 0;
    try {
        if (asset) {
            const DeviceMediaAsset job = *asset;
            flag = co_await DeviceStorageApi::hasLocalDownloadedMedia(uid, job);
        } else {
            flag = co_await DeviceStorageApi::hasLocalDownloadedFile(uid, item.name, item.path, item.source, item.size);
        }
    } catch (const std::exception &e) {
        // The failure is logged and not passed on; flag stays empty, which is distinct from a
        // definite false.
        appPrint(u"[FLIST-DBG] local downloaded check failed key="_s + key + u": "_s + QString::fromUtf8(e.what()));
    }
    // The page may have been destroyed or unmounted during the wait. QPointer turns null on
    // destruction, so it has to be tested again before use.
    if (s && s->mounted()) s->_noteDownloadedFlag(key, flag, false, mark);
}

void FilelistView::removeLocalCopy(const QString &file) {
    // A missing file is already the wanted result, so it is not an error.
    if (file.isEmpty() || !QFileInfo::exists(file)) return;
    QFile::remove(file);
    // Success is judged by whether the file is gone, not by the return value of remove, so a file
    // that vanished by other means also counts as deleted.
    if (QFileInfo::exists(file)) throw AppException(::tr(u"文件仍未删除"_s));
}

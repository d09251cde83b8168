#pragma once

// The recordings screen's state without its widgets: the listing of one
// device on one medium (optionally one clip kind), how it is filled from the
// hub's caches, the disk cache, the device's outline and hour pages and the
// local downloads, the downloaded flags, the Sentry marks, the transfer
// guards and the screen's start-up and teardown. The view reads the fields,
// calls the operations and rebuilds on `changed`.
//
// Field names. The screen's state is described from two sides under
// different names; this object keeps one field for each and these are the
// other names it goes by:
//
//   field here              also called
//   _pageBySource           _pages
//   _totalBySource          _totals
//   _eofBySource            _eof
//   _downloaded             _localDownloaded
//   _pendingDownloaded      _pendingDownloadedFlags
//   _outlineByHour          _hourRows (the outline rows of each medium by hour)
//   _outlineRows            _outlineRowsBySource
//   _outlineSources         _outlineArrivedSources
//   _openHour               _drillHour
//   _fetchedHours           _hourMarks
//   _hourRows               _hourQueue (the row indices still to fetch)
//   _fetchingHour           _hourInFlight
//   _hourSub                _hourSubPage
//   _hourRetries            _hourRetryCount
//   _staleRowRefetches      _staleOutlineCount
//   _staleRowHour           _lastStaleHour
//   _error                  _loadError
//   _initialLoading         _firstLoad
//   _showingCached          _showingCache
//   _lastOnline             _lastPageOnline
//   _updatedAt              _savedAtSec
//   _localOnly              _showingLocalOnly
//   _linkListener           _appLinkListener
//   _mcuListener            _mcuOnlineListener
//   _uploadSub              _uploadProgressSub
//   _ownershipSub           _ownershipLostSub
//   _cloudAssets            _mediaJobs
//   _cloudSaveJobKeys       _watchedJobs
//
// `_pageBySource` and `_loading` follow every page load, hour pages
// included: the page hook takes only the page last asked for.

#include "hub/device_filelist.h"
#include "hub/device_state_records.h"
#include "models/device_media_asset.h"
#include "models/device_storage_source.h"
#include "models/media_clip_group.h"
#include "models/media_filelist.h"
#include "recordings/download_task.h"
#include "recordings/recordings_collaborators.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class ClockTimer;

// Stops the timer and deletes it once its handler has returned.
void dropClockTimer(std::unique_ptr<ClockTimer> &timer);
std::unique_ptr<ClockTimer> makeClockTimer(QObject *context, qint64 ms, bool singleShot, std::function<void()> fn);

inline size_t qHash(DeviceStorageSource source, size_t seed = 0) noexcept { return ::qHash(int(source), seed); }

// Progress of the screen's outline request.
enum class OutlineDegradeState { waiting, retrying, failed, ok };
// "OutlineDegradeState.waiting", ...
QString toString(OutlineDegradeState state);

// What the home screen hands a recordings tab (the screen's configuration;
// the widget that shows it is MediaFilelistPage).
struct MediaFilelistPageConfig {
    QString uid;
    std::optional<DeviceStorageSource> source{};  // tf when none
    std::optional<int> attr{};                    // 1 recent, 2 saved, 4 Sentry; none: every kind
};

// A transient notice at the bottom of the screen; without a duration the
// platform's default applies.
struct MediaFilelistNotice {
    QString text{};
    std::optional<qint64> durationMs{};
};

class MediaFilelistPageState : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kListTimeoutMs = 2'500;
    static constexpr qint64 kBusyListTimeoutMs = 6'000;
    static constexpr qint64 kOutlineRetryStepMs = 1'500;
    static constexpr int kOutlineRetries = 2;
    static constexpr int kHourRetries = 2;
    static constexpr int kStaleRowRefetches = 2;
    static constexpr qint64 kPingMs = 1'000;
    static constexpr qint64 kLongOfflinePingMs = 5'000;
    static constexpr qint64 kRefreshMs = 300'000;
    static constexpr qint64 kFlagFlushMs = 60;
    static constexpr qint64 kNextPageGapMs = 300;
    static constexpr qint64 kLiveSettleStepMs = 500;
    static constexpr int kLiveSettleSteps = 20;
    static constexpr int kCacheAttempts = 3;
    static constexpr qint64 kCacheRetryGapMs = 3'000;
    static constexpr int kP2pBackgroundRestarts = 5;
    static constexpr qint64 kPollStepMs = 5'000;
    static constexpr qint64 kPollMaxMs = 1'800'000;
    static constexpr int kPollStaleLog = 6;
    static constexpr int kPollStaleGiveUp = 24;
    static constexpr int kPollMaxFailures = 15;
    static constexpr qint64 kWatchStepMs = 3'000;
    static constexpr qint64 kWatchMaxMs = 1'800'000;
    static constexpr int kWatchMaxFailures = 20;
    static constexpr int kMaxWatches = 4;
    // How long the notice of a download that went with the screen stays.
    static constexpr qint64 kClosedNoticeMs = 4'000;

    explicit MediaFilelistPageState(MediaFilelistPageConfig page,
                                    RecordingsCollaborators collaborators = RecordingsCollaborators::standard(),
                                    QObject *parent = nullptr);
    // Disposes first when that has not happened.
    ~MediaFilelistPageState() override;

    const MediaFilelistPageConfig &page() const { return _page; }
    QString uid() const { return _page.uid; }
    std::optional<int> attr() const { return _page.attr; }

    // ---- lifecycle --------------------------------------------------------
    // The opening sequence: listeners, hooks, caches, the outline request.
    void initState();
    // The view has shown its first frame: the remembered or highlighted hour
    // opens now.
    void onFirstFrame();
    void dispose();
    bool mounted() const { return _mounted; }
    // Recordings screens of the device between initState and dispose.
    static int openScreensOf(const QString &uid);

    // ---- keys and derived values --------------------------------------------
    QString _memoryKey() const;
    static QString _hourKey(const QDateTime &time);
    static QString _hourKeyOfRow(const TeslaOutlineRow &row);
    QString _hourMark(const QString &hour) const;
    static qint64 hourPage(int row, int sub) { return -(qint64(row) * 256) - sub - 16; }
    static int rowOfHourPage(qint64 page) { return int((-page - 16) >> 8); }
    QList<MediaFilelistItem> _currentItems() const;
    std::map<QString, QList<TeslaOutlineRow>> _currentOutline() const;
    qint64 _currentPage() const { return _pageBySource.value(_source, 0); }
    bool _currentEof() const { return _eofBySource.value(_source, true); }
    qint64 _currentTotalFiles() const { return _totalBySource.value(_source, 0); }
    qint64 _currentTypeTotalFiles() const;
    bool _outlineArrived() const;
    bool _offline() const;
    qint64 _listTimeoutMs() const;
    qint64 _pingInterval() const;
    static bool _sameItems(const QList<MediaFilelistItem> &a, const QList<MediaFilelistItem> &b);
    // The groups of `items`, narrowed to the clip kind; the same result while
    // given the very same list.
    QList<MediaClipGroup> _groupsFor(const QList<MediaFilelistItem> &items) const;
    static QMap<QString, QList<MediaClipGroup>> _hourBuckets(const QList<MediaClipGroup> &groups);

    // ---- listing ----------------------------------------------------------
    void _applyOutline(DeviceStorageSource medium, const QList<TeslaOutlineRow> &rows);
    void _applyPageResult(DeviceStorageSource medium, const MediaFilelistResult &result);
    QCoro::Task<> _loadPage(qint64 page, bool forceRefresh = false);
    void _scheduleOutlineFallback();
    QCoro::Task<> _refresh();
    void _startPresencePing();
    void _loadNextPage();
    void _fullScan();
    void _retryOutline();

    // ---- hour fetch -------------------------------------------------------
    void _schedulePrefetch();
    void _fetchHour(const QString &hour);
    QList<int> _hourRowIndices(DeviceStorageSource medium, const QString &hour) const;
    void _fetchNextHourRow();
    void _armHourRetry(int row, int sub);
    void _onHourPageArrived(DeviceStorageSource medium, qint64 page, bool eof, const QList<MediaFilelistItem> &items);

    // ---- cache, local downloads, downloaded flags ---------------------------
    void _restoreFromDisk();
    void _mergeLocalDownloads();
    void _updateLocalDownloadedFlagForItem(const QString &key, const MediaFilelistItem &item, bool coalesce = false);
    void _updateLocalDownloadedFlag(const QString &key, const DeviceMediaAsset &job, bool coalesce = false);
    // `markAtStart`: the key's mark when the check of the disk began; a
    // newer mark (the screen delivered or deleted the file meanwhile) wins
    // over the check's older answer.
    void _noteDownloadedFlag(const QString &key, std::optional<bool> flag, bool coalesce, quint64 markAtStart);
    // What the screen itself just did to a file: a download delivered it
    // (true) or the local copy was deleted (false).
    void _markDownloaded(const QString &key, bool downloaded);
    quint64 _downloadedMark(const QString &key) const { return _downloadedMarks.value(key); }
    void _scheduleDownloadedFlush();
    void _flushDownloadedFlags();

    // ---- Sentry marks -------------------------------------------------------
    bool _sentryMarksHere() const;
    QSet<QString> _sentryNewKeys() const;
    static std::optional<QDateTime> _sentryKeyTime(const QString &key);
    static std::optional<QString> _sentryEventKeyOf(const MediaClipGroup &group, const QSet<QString> &keys);
    bool _groupIsNewSentry(const MediaClipGroup &group) const;
    bool _groupIsSentryTarget(const MediaClipGroup &group) const;
    void _onSentryHighlightChanged();
    void _onSentryStatesChanged();

    // ---- transfers ----------------------------------------------------------
    std::optional<QString> _otherTerminalBusyMessage() const;
    bool _blockDownloadForMonitor();
    bool _blockForBusyTransfer(const std::optional<QString> &onlyKey = std::nullopt, bool needsDevice = true);
    std::optional<DeviceMediaAsset> _cloudReadyAsset(const QString &key) const;
    bool _taskOwnsJob(const QString &jobId) const;
    QCoro::Task<> _cacheFileToCloud(MediaFilelistItem item);
    QCoro::Task<> _downloadSingle(MediaFilelistItem item);
    QCoro::Task<> _downloadGroup(MediaClipGroup group);
    QCoro::Task<> _runTask(std::shared_ptr<DownloadTask> task, QString label = {});
    void _reportTaskResult(const DownloadTask &task, const QString &label);
    // One file of a task from the first source that delivers it: a ready
    // cloud copy, the hotspot, the peer link, a device upload to the cloud.
    QCoro::Task<bool> _runLane(std::shared_ptr<DownloadTask> task, MediaFilelistItem item,
                               std::optional<MediaFilelistItem> next);
    // The device starts uploading `next` while the current file is saved.
    void _prefetchNext(std::shared_ptr<DownloadTask> task, std::optional<MediaFilelistItem> next);
    QString _p2pMarkKey(const QString &key) const { return _page.uid + u'|' + key; }

    // ---- cloud media jobs ---------------------------------------------------
    // Waits for a cache job to become download-ready. `attemptJob` is the
    // lane's attempt job: a job requested again after the device came back
    // replaces it there, so the lane's cancel reaches the job that runs.
    QCoro::Task<std::optional<DeviceMediaAsset>> _pollMediaUntilReady(
        std::shared_ptr<DownloadTask> task, QString key, MediaFilelistItem item, DeviceMediaAsset job,
        std::shared_ptr<std::optional<DeviceMediaAsset>> attemptJob);
    QCoro::Task<> _syncCloudJobs();
    // The answer to the cancel of the job a row showed: the row shows it at
    // once (no spinner for a job that has ended), unless the file has a
    // newer job by now.
    void _takeCancelledJob(const QString &key, const DeviceMediaAsset &job);
    void _maybeWatchOrphanJob(const QString &key, const DeviceMediaAsset &job);
    QCoro::Task<> _watchCloudJob(QString key, DeviceMediaAsset job, bool notify);
    QCoro::Task<> _openLocalFile(QString file);
    void _onUploadProgressSample(const UploadProgressSample &sample);
    // The cancel of a lane attempt's cloud job (`attemptJob` is taken and
    // forgotten), for the lane of `key`; never raises.
    QCoro::Task<> _cancelAttemptJob(std::shared_ptr<DownloadTask> task, QString key,
                                    std::shared_ptr<std::optional<DeviceMediaAsset>> attemptJob, QString reason);
    // The same, for a lane whose screen may have gone (`self` null).
    static QCoro::Task<> _cancelAttemptJobTask(QPointer<MediaFilelistPageState> self, QString uid,
                                               std::shared_ptr<DownloadTask> task, QString key,
                                               std::shared_ptr<std::optional<DeviceMediaAsset>> attemptJob,
                                               QString reason);
    // The cancel of a job nobody will fetch (replaced, left behind by a
    // task that ended, dropped with the screen), logged with `why`; never
    // raises.
    static QCoro::Task<> _cancelDroppedJob(QString uid, QString jobId, QString why);
    // The cancels of the device's uploads started ahead for later files of a
    // cancelled `task` (not its current job, which has a cancel of its own):
    // nobody will fetch them, and a screen opened later would show them
    // running. Each is sent once.
    void _cancelUploadsAhead(DownloadTask &task, const QString &why);

    // ---- fields -------------------------------------------------------------
    DeviceStorageSource _source = DeviceStorageSource::tf;
    QHash<DeviceStorageSource, QList<MediaFilelistItem>> _items{{DeviceStorageSource::tf, {}},
                                                                {DeviceStorageSource::usb, {}}};
    QHash<DeviceStorageSource, qint64> _pageBySource{{DeviceStorageSource::tf, 0}, {DeviceStorageSource::usb, 0}};
    QHash<DeviceStorageSource, qint64> _totalBySource{{DeviceStorageSource::tf, 0}, {DeviceStorageSource::usb, 0}};
    QHash<DeviceStorageSource, bool> _eofBySource{{DeviceStorageSource::tf, true}, {DeviceStorageSource::usb, true}};
    QHash<QString, bool> _downloaded;                        // storage key ->
    QHash<QString, std::optional<bool>> _pendingDownloaded;  // none removes the key
    QHash<QString, quint64> _downloadedMarks;                // storage key -> its last mark
    quint64 _downloadedMarkSeq = 0;
    std::unique_ptr<ClockTimer> _downloadedFlushTimer;
    // Hour key -> that hour's rows, in row order (std::map: hour keys sort as text).
    QHash<DeviceStorageSource, std::map<QString, QList<TeslaOutlineRow>>> _outlineByHour;
    QHash<DeviceStorageSource, QList<TeslaOutlineRow>> _outlineRows;
    QSet<DeviceStorageSource> _outlineSources;
    OutlineDegradeState _outlineState = OutlineDegradeState::waiting;
    int _outlineRetries = 0;
    std::unique_ptr<ClockTimer> _outlineFallbackTimer;
    std::optional<QString> _openHour;
    QSet<QString> _fetchedHours;
    QList<int> _hourRows;
    std::optional<QString> _fetchingHour;
    int _hourSub = 0;
    std::unique_ptr<ClockTimer> _hourRetryTimer;
    int _hourRetries = 0;
    int _staleRowRefetches = 0;
    std::optional<QString> _staleRowHour;
    bool _loading = false;
    bool _loadingMore = false;
    qint64 _loadSeq = 0;
    std::optional<QString> _error;
    bool _initialLoading = true;
    bool _showingCached = false;
    std::optional<bool> _lastOnline;
    std::optional<qint64> _updatedAt;  // seconds since the epoch
    bool _localMerged = false;
    bool _localOnly = false;
    // The disk restore: none before it starts; it then runs until finished.
    enum class DiskRestore { running, finished };
    std::optional<DiskRestore> _diskRestore;
    std::optional<QString> _diskRestoreError;
    bool _mergeAfterRestore = false;  // a merge waits for the restore
    std::unique_ptr<ClockTimer> _pingTimer;
    std::unique_ptr<ClockTimer> _refreshTimer;
    qint64 _pingIntervalInUse = 0;
    std::optional<qint64> _lastNextPageAt;  // monotonic ms
    std::shared_ptr<DownloadTask> _task;
    QHash<QString, DeviceMediaAsset> _cloudAssets;  // storage key ->
    QHash<QString, QString> _cloudSaveJobKeys;      // job id -> storage key
    QHash<QString, double> _cloudSaveProgress;      // storage key -> 0..1
    QHash<QString, QString> _cloudSaveRate;         // storage key -> rate text
    QSet<QString> _expandedGroups;
    std::optional<QString> _p2pReceivingKey;

    // Process-wide: the hour open when a screen of a memory key closed.
    static QHash<QString, std::optional<QString>> _openHourMemory;
    // Device number, "|" and the storage key of files fetched over the peer link.
    static QSet<QString> _p2pDownloadedKeys;
    static void resetForTests();

signals:
    // The screen is to be rebuilt from the fields.
    void changed();
    void noticeRequested(const MediaFilelistNotice &notice);
    // Another terminal took the device over: the screen asks to be closed as
    // the back action would.
    void closeRequested();

private:
    void _rebuild() { emit changed(); }
    // The very same list object (copies share their data until changed).
    static bool _sameList(const QList<MediaFilelistItem> &a, const QList<MediaFilelistItem> &b);
    void _notice(const QString &text, std::optional<qint64> durationMs = std::nullopt);
    void _onPageHook(const QString &uid, const MediaFilelistResult &result);
    void _onOutlineHook(const QString &uid, DeviceStorageSource medium, const QList<TeslaOutlineRow> &rows,
                        qint64 total, std::optional<int> attr);
    void _onOutlineFallback();
    void _ping();
    void _onRefreshTick();
    void _onAppLinkEpoch();
    void _onMcuOnlineEpoch();
    void _requestOutline();
    static QCoro::Task<> _loadPageTask(QPointer<MediaFilelistPageState> self, qint64 page, bool forceRefresh);
    static QCoro::Task<> _restoreFromDiskTask(QPointer<MediaFilelistPageState> self);
    static QCoro::Task<> _mergeLocalTask(QPointer<MediaFilelistPageState> self);
    static QCoro::Task<> _flagForItemTask(QPointer<MediaFilelistPageState> self, QString key, MediaFilelistItem item,
                                          bool coalesce);
    static QCoro::Task<> _flagForJobTask(QPointer<MediaFilelistPageState> self, QString key, DeviceMediaAsset job,
                                         bool coalesce);
    static QCoro::Task<> _refreshTask(QPointer<MediaFilelistPageState> self);
    static QCoro::Task<> _laneTask(QPointer<MediaFilelistPageState> self, std::shared_ptr<DownloadTask> task,
                                   MediaFilelistItem item, std::optional<MediaFilelistItem> next, bool *ok);
    static QCoro::Task<> _prefetchTask(QPointer<MediaFilelistPageState> self, std::shared_ptr<DownloadTask> task,
                                       MediaFilelistItem next);
    void _startCloudJobSync();
    void _startCloudJobWatch(const QString &key, const DeviceMediaAsset &job, bool notify);

    MediaFilelistPageConfig _page;
    RecordingsCollaborators _collab;
    bool _mounted = false;
    bool _disposed = false;
    int _attrOrZero() const { return _page.attr.value_or(0); }

    decltype(DeviceStorageApi::onFilelistPage)::Registration _pageHook;
    decltype(DeviceStorageApi::onFilelistOutline)::Registration _outlineHook;
    QMetaObject::Connection _sentryStatesListener;
    QMetaObject::Connection _sentryHighlightListener;
    QMetaObject::Connection _linkListener;
    QMetaObject::Connection _mcuListener;
    QMetaObject::Connection _uploadSub;
    QMetaObject::Connection _ownershipSub;

    // Memos of _currentItems and _groupsFor: the input list and the result.
    mutable std::optional<std::pair<QList<MediaFilelistItem>, QList<MediaFilelistItem>>> _currentItemsMemo;
    mutable std::optional<std::pair<QList<MediaFilelistItem>, QList<MediaClipGroup>>> _groupsMemo;

    static QHash<QString, int> _openScreens;  // normalised device number -> screens open
};

#pragma once

// What the recordings screen's widgets show, worked out from the
// controller's fields without any widget: which body the screen shows, the
// texts of its banner, header line, hour rows, group cards and file tiles,
// the action sheet of a file, and the local files that stand for a clip
// group. The widgets (screens/recordings) only lay these values out, so the
// rules can be checked without a display.

#include "models/device_media_asset.h"
#include "models/device_storage_source.h"
#include "models/media_clip_group.h"
#include "models/media_filelist.h"
#include "models/tesla_clip_group.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

class MediaFilelistPageState;

// What the body of the screen shows, in the order the screen decides it.
enum class FilelistBody {
    connecting,           // spinner: the first page is being fetched, nothing to show
    loadError,            // the load error line
    outlineHours,         // the list of hours from the outline alone
    outlineFailed,        // the outline-failed panel with retry and full scan
    readingUndetermined,  // the reading figure without counts
    noVideo,              // "当前源没有视频文件"
    readingCounts,        // the reading figure with counts
    flatList,             // the flat list of groups under the header line
    hourList,             // the list of hours under the header line
    openHour,             // one open hour
};
QString toString(FilelistBody body);

// The flags of the controller that decide the body.
struct FilelistBodyFlags {
    bool loading = false;
    bool loadingMore = false;
    bool hasItems = false;         // the current items are not empty
    bool hasError = false;         // a load error text is held
    bool outlineRows = false;      // the outline of the medium (narrowed to the kind) has rows
    bool outlineFailed = false;
    bool firstLoad = false;
    bool outlineArrived = false;
    int clipGroups = 0;            // clip groups among the current items
    bool eof = true;               // the flat listing of the medium is complete
    bool openHourKnown = false;    // the open hour is one the hour view knows
};

// The values of one file tile (StorageEntryTile), without its actions.
struct StorageEntryValues {
    DeviceStorageEntry entry;
    std::optional<DeviceMediaAsset> asset;
    bool downloaded = false;
    bool offlineUnavailable = false;
    bool showP2pBadge = false;
    bool downloading = false;
    std::optional<double> downloadProgress;
    std::optional<QString> phaseText;
    std::optional<double> uploadProgress;
    std::optional<QString> rateText;

    enum class Trailing { progress, doneIcon, localButtons, cloudOff, downloadIcon, uploadSpinner, uploadProgress };

    std::optional<double> _pipelineUpload() const;
    QString _speedTail() const;
    QString _subtitle() const;
    // The trailing control, given whether the list offers local actions.
    Trailing _trailing(bool hasLocalActions) const;
    // The cancel button follows the upload progress or spinner.
    bool previewIsThumbnail() const;
};

// The figures of the two read-progress indicators.
struct ReadProgressValues {
    bool known = false;
    int read = 0;
    int total = 0;
    double fraction = 0;
    int percent = 0;
    QString centre;   // "37%" or "读取中"
    QString caption;  // below the ring
    QString pill;     // the floating pill's text
};

// One row of the list of hours.
struct HourRowValues {
    QString hour;
    QString title;
    QString subtitle;
    qint64 fileCount = 0;
    int localCount = 0;
    bool dimmed = false;
    QStringList newKeys;  // new Sentry keys of the hour: the row shows the pill
};

// The hour view of the current listing.
struct DrillDownValues {
    QStringList hours;                 // newest first
    std::optional<QString> open;       // the open hour, when the view knows it
    std::optional<QString> lastHour;   // hour of the last timed group
    QList<MediaClipGroup> openGroups;  // the open hour's bucket
    qint64 expected = 0;               // files the outline expects in the open hour
    qint64 loaded = 0;                 // files of openGroups
    bool moreToLoad = false;           // a loading row may be drawn
    bool floatingProgress = false;     // the open hour is being fetched
};

// One button of the file action sheet.
struct FileSheetButton {
    enum class Kind { download, cloudSave, deleteCloud, cancelCaching, play, share, deleteLocal, cancel };
    Kind kind = Kind::cancel;
    QString text;  // translated
    bool enabled = true;
    bool filled = false;
};

struct FileSheetValues {
    QString title;
    QString sourceLine;
    std::optional<QString> hint;
    QList<FileSheetButton> buttons;
};

// The rules of the recordings screen's view, named as the screen's own
// operations.
class FilelistView final {
public:
    FilelistView() = delete;

    static FilelistBodyFlags bodyFlagsOf(const MediaFilelistPageState &s);
    static FilelistBody bodyFor(const FilelistBodyFlags &flags);

    // A clip group is multi-camera or has a capture time; the rest are loose files.
    static bool isClipGroup(const MediaClipGroup &group) { return group.isMultiCamera || group.time.has_value(); }
    static int clipGroupCount(const QList<MediaClipGroup> &groups);

    static QString _hourTitle(const QString &hourKey);
    static QString _hourDate(const QString &hourKey);
    static QString _scrollKey(const MediaFilelistPageState &s, const std::optional<QString> &hourKey);
    static QString _formatClockTime(const std::optional<QDateTime> &time);
    static QString _formatTs(std::optional<qint64> seconds);
    // The date and time of a clip group: "2026-12-14  10:01:02", "未知时间" without one.
    static QString _fmtTime(const std::optional<QDateTime> &time);

    static QString _offlineBannerText(const MediaFilelistPageState &s);
    static QString headerLine(const MediaFilelistPageState &s);
    static bool _isDrilledIntoHour(const MediaFilelistPageState &s);
    static QStringList _sentryNewKeysInHour(const MediaFilelistPageState &s, const QString &hourKey);

    static DrillDownValues drillDown(const MediaFilelistPageState &s, const QList<MediaClipGroup> &timed);
    static HourRowValues hourRow(const MediaFilelistPageState &s, const QMap<QString, QList<MediaClipGroup>> &buckets,
                                 const QString &hour);
    static ReadProgressValues readProgress(qint64 read, qint64 total);

    // Files of the group whose downloaded flag is true.
    static int localCount(const MediaFilelistPageState &s, const MediaClipGroup &group);
    // The group's file is the running lane.
    static bool groupActive(const MediaFilelistPageState &s, const MediaClipGroup &group);
    static bool taskRunsFor(const MediaFilelistPageState &s, const MediaClipGroup &group);
    static QString _groupSubtitle(const MediaFilelistPageState &s, const MediaClipGroup &group, bool active);
    static QString _siblingSubtitle(const MediaFilelistPageState &s, const MediaClipGroup &group);
    // "tesla_saved", "tesla_sentry", "tesla_recent", or empty for no picture.
    static QString groupPicture(const MediaClipGroup &group);
    static QString groupActionTooltip(const MediaFilelistPageState &s, const MediaClipGroup &group);
    static bool groupDownloadEnabled(const MediaFilelistPageState &s);

    static StorageEntryValues tileValues(const MediaFilelistPageState &s, const MediaFilelistItem &item,
                                         const std::optional<QString> &cameraLabel);

    // ---- clip actions -------------------------------------------------------
    static QString _sourceLabel(DeviceStorageSource medium);
    static QString _mediaActionHint(const DeviceMediaAsset &asset, bool local);
    static bool _hasCloudSpace(const QString &uid);
    static FileSheetValues sheetValues(const MediaFilelistItem &item, const std::optional<DeviceMediaAsset> &asset,
                                       bool local, bool hasCloudSpace);
    static bool _groupFullyLocal(const MediaFilelistPageState &s, const MediaClipGroup &group);
    // Device `uid`'s downloaded camera files of a group, or none when no camera file is here.
    static QCoro::Task<std::optional<TeslaClipGroup>> _localGroupFor(QString uid, MediaClipGroup group);
    // The multi-camera recordings of the group's hour, latest first; the group
    // alone when it has no time.
    static QList<MediaClipGroup> siblingsOf(const MediaFilelistPageState &s, const MediaClipGroup &group);
    // The local file that stands for a device file: the cloud job's name when
    // the screen knows a job, else the file's own name; device `uid`'s copy.
    static QCoro::Task<QString> localFileFor(QString uid, std::optional<DeviceMediaAsset> asset,
                                             MediaFilelistItem item);
    // Settles the downloaded flag of one file now (a failed check stores no
    // value), for a screen that must know it before it goes on.
    static QCoro::Task<> settleDownloadedFlag(QPointer<MediaFilelistPageState> s, QString key,
                                              std::optional<DeviceMediaAsset> asset, MediaFilelistItem item);
    // Deletes the file itself (its sidecar stays); raises AppException
    // "文件仍未删除" when it is still there afterwards.
    static void removeLocalCopy(const QString &file);
};

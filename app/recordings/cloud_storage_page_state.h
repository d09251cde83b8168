#pragma once

// The cloud storage screen's state without its widgets: the cloud files of
// every device of the page (only recognised clip names), their local-download
// marks, the clip groups of one device, the texts of a file's row and of the
// quota header, and the operations behind the buttons (downloads with a
// progress dialog, online play, grouped playback, deletion). The view reads
// the fields, calls the operations and rebuilds on `changed`; what needs a
// widget (the dialog, the player, the question) goes through the seam.

#include "core/transfer_errors.h"
#include "models/device_item.h"
#include "models/device_media_asset.h"
#include "models/tesla_clip_group.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

// One recording moment of a device (the camera files that share a clip key),
// or one single file keyed by its job id.
struct CloudClipGroup {
    QString key;
    std::optional<QDateTime> time;  // none for a single file
    QList<DeviceMediaAsset> files;

    qint64 totalSize() const;
    bool isSentry() const;
};

// The file name is a multi-camera clip name or a Leap recorder's name; no
// other file is shown on this screen.
bool cloudListable(const QString &name);

// The clip groups of one device's files: recordings by clip key, newest
// first, then each other file on its own, in list order. The order is a
// strict weak one (a group without a time, which a clip name cannot give
// today, goes after the timed ones and before the single files), and stable.
QList<CloudClipGroup> cloudClipGroups(const QList<DeviceMediaAsset> &files);

// The file's name, or its path when the name is empty.
QString cloudFileLabel(const DeviceMediaAsset &asset);
// The file holds a raw H.264 stream (".h264" or ".264", any case).
bool isRawH264(const DeviceMediaAsset &asset);
// The row's status line; `downloaded` is the file's local mark.
QString cloudStatusText(const DeviceMediaAsset &asset, bool downloaded);
// The line under an active job's progress bar.
QString cloudProgressHintText(const DeviceMediaAsset &asset);

// The quota header of a device, from its plan (no plan counts as zero).
struct CloudQuotaView {
    qint64 quota = 0;
    qint64 used = 0;
    qint64 days = 0;
    double share = 0;        // used / quota in 0..1; 0 without a quota
    bool showUsage = false;  // quota > 0
    bool warn = false;       // share >= 0.9
    QString usageText;       // "{0} / 共 {1}"
    QString note;            // the retention note
    static CloudQuotaView of(const DeviceItem &device);
};

// One download with its progress dialog: shared by the dialog and the
// transfer. The dialog shows `title()`, the bar and `statusText()` on every
// `changed`, offers cancel while `cancellable()`, and closes itself on
// `closeRequested`; when it has gone by any way it calls `dialogGone()`.
class CloudDownloadRun : public QObject {
    Q_OBJECT
public:
    explicit CloudDownloadRun(std::optional<QString> step, QObject *parent = nullptr);

    QString title() const;
    QString statusText() const;
    // 0..1 when the total is known; 0 shows a running bar.
    double progress() const { return _progress; }
    qint64 received() const { return _received; }
    bool cancellable() const { return !_file && !_error; }
    const std::optional<QString> &error() const { return _error; }
    const std::optional<QString> &file() const { return _file; }
    bool closed() const { return _closed; }
    const std::shared_ptr<DownloadCancelToken> &token() const { return _token; }
    QString keepAwakeTag() const;

    // The user's cancel: stops the transfer and closes the dialog.
    void cancel();
    // The dialog has left the screen.
    void dialogGone();
    // Close once.
    void closeOnce();

    // The transfer's side.
    void onProgress(qint64 received, std::optional<qint64> total);
    void setFile(QString file);
    void setError(QString text);

signals:
    void changed();
    void closeRequested();

private:
    std::optional<QString> _step;
    double _progress = 0;
    qint64 _received = 0;
    bool _closed = false;
    bool _dialogGone = false;
    std::optional<QString> _error;
    std::optional<QString> _file;
    std::shared_ptr<DownloadCancelToken> _token = std::make_shared<DownloadCancelToken>();
};

// "ok" with the file, "cancel", "blocked" (a live view runs) or "error".
enum class CloudDownloadKind { ok, cancel, blocked, error };
struct CloudDownloadResult {
    CloudDownloadKind kind = CloudDownloadKind::error;
    std::optional<QString> file;
};

class CloudStoragePageState;

// What the screen needs of widgets and of the layers above: each entry
// completes when what it opened has closed. Tests replace any entry.
struct CloudStorageSeam {
    // Shows the modal download dialog of `run`; completes when it is gone.
    std::function<QCoro::Task<>(std::shared_ptr<CloudDownloadRun> run)> showDownloadDialog;
    // Plays a URL in the player screen (title and file label given).
    std::function<QCoro::Task<>(QUrl url, QString title)> playUrl;
    // Opens a downloaded file (player or system application).
    std::function<QCoro::Task<>(QString file)> openLocalFile;
    // Opens grouped playback of the downloaded camera files.
    std::function<QCoro::Task<>(TeslaClipGroup group, QString title)> playGroup;
    // Asks whether to delete the cloud file (the file's label).
    std::function<QCoro::Task<bool>(QString label)> confirmDelete;
    // Copies finished downloads to the pictures folder; the folder or none.
    std::function<QCoro::Task<std::optional<QString>>(QStringList files)> exportToGallery;
};

class CloudStoragePageState : public QObject {
    Q_OBJECT
public:
    explicit CloudStoragePageState(QList<DeviceItem> devices, CloudStorageSeam seam = {}, QObject *parent = nullptr);
    ~CloudStoragePageState() override;

    // Adds the Sentry listeners and starts the first refresh.
    void initState();
    // The screen has closed: listeners go, no further change is made.
    void dispose();
    bool mounted() const { return _mounted; }

    const QList<DeviceItem> &devices() const { return _devices; }
    // A device's listed files; empty when there are none.
    QList<DeviceMediaAsset> filesOf(const QString &uid) const { return _filesByDevice.value(uid); }
    QList<CloudClipGroup> groupsOf(const QString &uid) const { return cloudClipGroups(filesOf(uid)); }
    bool hasLists() const { return !_filesByDevice.isEmpty(); }

    bool isDownloaded(const QString &uid, const DeviceMediaAsset &asset) const;
    bool canDownload(const QString &uid, const DeviceMediaAsset &asset) const;
    QString statusText(const QString &uid, const DeviceMediaAsset &asset) const;
    // The key of a downloaded mark: the device number and the file's local
    // signature (the signature alone names no device).
    static QString markKey(const QString &uid, const DeviceMediaAsset &asset);

    // Loads every device's jobs and marks again; see the .cpp.
    QCoro::Task<> _refresh();
    void _onSentryChanged();

    // The job as the cloud holds it now, ready to use; none (after telling
    // why) when it is gone or the cloud cannot be reached.
    QCoro::Task<std::optional<DeviceMediaAsset>> _freshCloudAsset(QString uid, DeviceMediaAsset asset,
                                                                   bool needStream = false);
    QCoro::Task<CloudDownloadResult> _downloadToLocal(QString uid, DeviceMediaAsset asset, bool openAfter = true,
                                                      std::optional<QString> step = std::nullopt);
    QCoro::Task<> _downloadGroup(QString uid, QList<DeviceMediaAsset> files);
    QCoro::Task<> _playVideo(QString uid, DeviceMediaAsset asset);
    QCoro::Task<> _playRawH264Online(QString uid, DeviceMediaAsset asset);
    QCoro::Task<> _playCloudGroup(QString uid, CloudClipGroup group);
    QCoro::Task<> _deleteMedia(QString uid, DeviceMediaAsset asset);
    // Deletes the local copy (checked), refreshes, tells the outcome.
    QCoro::Task<> _deleteLocalCopy(QString uid, DeviceMediaAsset asset);
    // The local download file of a job (the one place that asks the hub).
    static QCoro::Task<QString> localFileOf(QString uid, DeviceMediaAsset asset);

    // Fields (the view reads them).
    QList<DeviceItem> _devices;
    QMap<QString, QList<DeviceMediaAsset>> _filesByDevice;
    QHash<QString, bool> _downloaded;
    bool _loading = true;
    std::optional<QString> _error;
    QString _lastMissingSentry;
    int _refreshesRunning = 0;

    CloudStorageSeam _seam;

signals:
    void changed();
    void noticeRequested(const QString &text);

private:
    void _rebuild();
    void _notice(const QString &text);
    bool _mounted = true;
    QList<QMetaObject::Connection> _listeners;
};

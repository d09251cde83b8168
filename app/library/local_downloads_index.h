#pragma once

#include "models/device_storage_source.h"
#include "models/media_filelist.h"

#include <QList>
#include <QString>
#include <QtGlobal>
#include <qcoro/qcorotask.h>

#include <optional>

// One usable sidecar of a finished download.
struct LocalDownloadRecord {
    QString uid;  // trimmed, upper case; empty when the sidecar names no device
    DeviceStorageSource source = DeviceStorageSource::tf;
    QString path;      // the file's path on the device, normalised
    QString fileName;  // trimmed
    qint64 totalSize = 0;

    friend bool operator==(const LocalDownloadRecord &, const LocalDownloadRecord &) = default;
};

// Which recordings of a device are already on this computer, read back from
// the ".meta.json" sidecars that every finished download leaves beside its
// file. Holds no state: every call scans the download folder anew, so a file
// the user deleted disappears at once.
class LocalDownloadsIndex final {
public:
    LocalDownloadsIndex() = delete;

    static inline const QString kMetaSuffix = QStringLiteral(".meta.json");
    // A sidecar is a few hundred bytes; anything far bigger is not one, and is
    // not read into memory.
    static constexpr qint64 kMaxSidecarBytes = 64 * 1024;

    // The folder "downloads" in the user's documents folder (absolute,
    // cleaned), made with its parents when missing. Raises HubException when
    // it cannot be had: no file may ever land beside it by accident. The
    // hub's downloads write into it (DeviceStorageApi::localDownloadDirectory).
    static QString requireDownloadDirectory();
    // The same; none when it cannot be had, with the reason in `error`.
    static std::optional<QString> downloadDirectory(QString *error = nullptr);

    // The records of the download folder's own sidecars (not those in its
    // subfolders), in listing order. A sidecar without its file, without a
    // device path or without a file name is skipped; a broken one is logged
    // and skipped. Empty when the folder cannot be had.
    static QCoro::Task<QList<LocalDownloadRecord>> scan();
    static QList<LocalDownloadRecord> scanNow();

    // The subfolder of the download folder that holds a device's own copies
    // of files whose name the folder itself already gives to another car's
    // file: the device number without blanks, in upper case, kept to 0-9
    // and A-Z. Empty when nothing is left.
    static QString deviceFolderName(const QString &uid);
    // Whether `name` (one path segment) is such a subfolder's name; any
    // other subfolder is the user's and never looked into.
    static bool isDeviceFolderName(const QString &name);

    // The local downloads of one device and medium, by file name descending,
    // equal names by device path descending. A sidecar without a device
    // number counts for every device unless the device's vehicle setting and
    // the vehicle its path points to are both known and differ. The device's
    // own subfolder (deviceFolderName) is read too; a file found in both
    // places is listed once.
    static QCoro::Task<QList<MediaFilelistItem>> itemsFor(QString uid, DeviceStorageSource source);
    static QList<MediaFilelistItem> itemsForNow(const QString &uid, DeviceStorageSource source);

    // The vehicle kind a device path belongs to ("tesla", "leap", "li"), by
    // the folders each kind of car writes; none when the path names none.
    static std::optional<QString> vehicleOfPath(const QString &path);
};

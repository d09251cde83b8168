#pragma once

#include "core/ordered_json.h"
#include "core/transfer_errors.h"
#include "models/device_media_asset.h"
#include "models/device_storage_source.h"

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <QtGlobal>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

// The progress of one download: bytes written so far and the expected total
// (none when there is none).
using DownloadProgress = std::function<void(qint64 received, std::optional<qint64> total)>;

// The named arguments of downloadMediaToLocal.
struct LocalDownloadOptions {
    QMap<QString, QString> extraHeaders{};
    // A file the caller chose, written in place (its caller plays it while it
    // grows); none: the downloads folder, through temporary names.
    std::optional<QString> outputOverride{};
    bool writeMeta = true;  // the cloud path only; the hotspot path always writes it
};

namespace DeviceStorageApi {

// ---- local downloads ----------------------------------------------------

// The folder "downloads" in the user's documents folder (absolute, cleaned),
// made with its parents when missing. Raises HubException when it cannot
// be had: no file may ever land beside it by accident.
QCoro::Task<QString> getLocalDownloadDirectory();
// The same, synchronously (the folder is local; nothing waits).
QString localDownloadDirectory();
QString _sanitizeLocalFileName(const QString &name);
// Never cuts between the two halves of a surrogate pair.
QString _shortenFileNamePreservingExtension(const QString &name);
// The one naming routine: every download path and hasLocalDownloadedFile
// use it, and it always gives one safe path component. A name that would
// be empty, ".", "..", a reserved device name (CON, NUL.mp4...), hold a
// separator, a control character or half a surrogate pair, or end in a
// temporary or sidecar suffix (".part", ".meta.json") becomes
// "download_" + 12 hex digits of SHA-256 of the name (its sanitised
// form; the fallback when that is empty) + its extension when that is
// plain: the same device file always maps to the same local name. Every
// other name is kept as the sanitising and shortening make it, except
// that it is cut further (extension kept) until the name plus the
// longest suffix added beside it (kDownloadMetaSuffixMaxBytes) fits the
// file system's limit for one name.
QString _localDownloadFileNameFor(const QString &name, const QString &fallback);
QString localDownloadFileName(const DeviceMediaAsset &asset);
// Tesla names are time and camera, the same in every car, so two devices'
// files can share one local name. The downloads folder keeps the name; a
// device's copy goes to the subfolder "<UID>"
// (LocalDownloadsIndex::deviceFolderName) only when the folder's own file
// of that name may be another car's.
//
// Where every writer puts device `uid`'s file `name` (a path inside the
// downloads folder, made with its subfolder): the device's subfolder when
// it already holds the name; else the folder itself when it holds no file
// of that name or that file's sidecar names this device; else (the file there has no
// sidecar, one without a device number, or another device's) the
// subfolder, so that no download ever replaces a file that may be another
// car's. Without a device number: the folder itself. Raises HubException
// when the folder cannot be had.
QString _localDownloadWriteFileFor(const QString &uid, const QString &name, const QString &fallback);
QCoro::Task<QString> localDownloadWriteFileForName(QString uid, QString name);
// What every reader looks at for device `uid`'s file: the device's
// subfolder first; then the folder's own file when it counts for the
// device (its sidecar names the device, names none, or is missing, so
// downloads made before the subfolders stay visible to all). A file of
// another device is never answered: the path then is the subfolder's,
// which does not exist. The path may not exist; raises HubException when
// the folder cannot be had.
QString _localDownloadReadFileFor(const QString &uid, const QString &name, const QString &fallback);
QCoro::Task<QString> localDownloadFile(QString uid, DeviceMediaAsset asset);
QCoro::Task<QString> localDownloadFileForName(QString uid, QString name);
// The cleaned absolute path when it lies strictly inside the downloads
// folder (not the folder itself), or none when it would lie outside or
// the folder cannot be had. Checked before any write or delete there.
std::optional<QString> _insideDownloads(const QString &path);
QString localDownloadMetaFile(const QString &file);
QString localDownloadSignature(const DeviceMediaAsset &asset);
// The sidecar object in its written order (the peer-to-peer download adds
// "via" before "uid", and then always writes "uid").
OrderedJson _downloadMetaJson(const DeviceMediaAsset &asset, const QString &uid,
                              const std::optional<QString> &via = std::nullopt);
// "downloaded_at": yyyy-MM-ddTHH:mm:ss.mmm of the local time, followed by
// three more digits when the microseconds (0..999) are not zero.
QString _downloadedAtText(const QDateTime &local, int microseconds = 0);
// Writes the sidecar of `file`: to its temporary name, synced, then
// renamed over an earlier sidecar. Raises HubException on failure.
QCoro::Task<> _writeDownloadMeta(QString file, DeviceMediaAsset asset, QString uid);
QCoro::Task<bool> hasLocalDownloadedFile(QString uid, QString fileName, QString path, DeviceStorageSource source,
                                         qint64 totalSize);
QCoro::Task<bool> hasLocalDownloadedMedia(QString uid, DeviceMediaAsset asset);

// Temporary names of a download into the downloads folder, for a final
// file F: the data is written to F + kDownloadPartSuffix ("F.part"), the
// sidecar to F + kDownloadMetaPartSuffix ("F.meta.part"). Neither ends in
// ".meta.json", so no reader of sidecars ever takes a half-written one;
// the naming routine never gives a final name ending in either suffix.
// A caller-chosen output file (outputOverride) is written in place.
inline constexpr const char *kDownloadPartSuffix = ".part";
inline constexpr const char *kDownloadMetaPartSuffix = ".meta.part";
inline constexpr const char *kDownloadMetaSuffix = ".meta.json";
// The longest suffix ever added to a final name (".meta.json",
// ".meta.part"): final names leave room for it.
inline constexpr int kDownloadMetaSuffixMaxBytes = 10;
QString _downloadPartFile(const QString &finalFile);
QString _downloadMetaPartFile(const QString &finalFile);
// Puts a finished download in place: writes the sidecar `meta` (when
// given) to its temporary name and syncs it, renames `partFile` over
// `finalFile`, then the sidecar over finalFile's sidecar. On failure the
// temporary files are removed (and the final file, when it was already
// renamed but its sidecar could not be), and HubException is raised.
// Without `meta` an earlier sidecar of finalFile is left as it is.
// The caller holds the lock (FileLock) of `partFile` from before it wrote
// it until this returns; the sidecar's temporary name is locked here, from
// before it is made until it is gone. A sidecar temporary that someone else
// holds is left alone and fails the commit.
void _commitDownload(const QString &partFile, const QString &finalFile,
                     const std::optional<OrderedJson> &meta);
// Puts a download received whole in memory into the downloads folder as
// `file` (a name of the naming routine), through the same temporary names,
// locks and commit as a streamed one, with the sidecar of `asset` (`via`
// added when given). On failure only the temporary files are removed, so an
// earlier copy of `file` and its sidecar stay; raises HubException.
void _commitDownloadBytes(const QString &file, const QByteArray &bytes, const DeviceMediaAsset &asset,
                          const QString &uid, const std::optional<QString> &via = std::nullopt);
// Removes the temporary files that downloads left directly in the
// downloads folder or in a device's subfolder ("<UID>") when they never
// finished; the number removed. Other subfolders are the user's. A
// ".part" file with a sidecar of its own is a finished download of a
// device file of that name and stays. So does one whose lock (FileLock) is
// held: a running download holds the lock of each of its temporary files
// until they are gone, so another running copy of the client (or this one)
// loses nothing to the sweep. Meant for start-up.
int sweepDownloadLeftovers();

QCoro::Task<QString> downloadMediaToLocal(DeviceMediaAsset asset, std::shared_ptr<DownloadCancelToken> cancel,
                                          DownloadProgress onProgress, QString uid,
                                          LocalDownloadOptions options = {});
// -1 when the header is missing or does not start with "bytes <n>-".
qint64 _contentRangeStart(const QByteArray &header);
// Asked before every hotspot resumption; by default the hotspot probe.
extern std::function<QCoro::Task<bool>()> hotspotStillReachable;

bool beginDownload(const QString &uid);
void endDownload(const QString &uid);
std::optional<QString> blockIfMonitoring();
std::optional<QString> blockIfDownloading();
std::optional<QString> blockIfTransferBusy(const QString &uid, const std::optional<QString> &exceptKey,
                                           bool includeCloudSaves);
QCoro::Task<std::optional<QString>> diagnoseBeforeCommand(QString uid);

// The device holding the application's single download slot.
extern std::optional<QString> downloadingUid;

void _resetDownloadsForTests();

}  // namespace DeviceStorageApi

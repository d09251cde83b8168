#include "hub/local_downloads.h"
#include "hub/device_cloud_calls.h"
#include "hub/device_health_state.h"
#include "hub/device_media_jobs.h"
#include "hub/device_presence.h"
#include "library/local_downloads_index.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/app_paths.h"
#include "core/l10n.h"
#include "platform/file_lock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <array>
#include <filesystem>
#include <system_error>

#if defined(Q_OS_WIN)
#include <io.h>
#else
#include <unistd.h>
#endif

using namespace Qt::Literals::StringLiterals;

namespace DeviceStorageApi {

std::function<QCoro::Task<bool>()> hotspotStillReachable;
std::optional<QString> downloadingUid;

}  // namespace DeviceStorageApi

namespace {

constexpr qint64 kMiB = 1'048'576;
// A name of at most this many UTF-16 code units is never shortened.
constexpr qsizetype kNameChars = 120;
// A sidecar is a few hundred bytes; anything far bigger is not one.
constexpr qint64 kMaxSidecarBytes = 64 * 1024;

// White space as the device names were always trimmed and collapsed: the
// JavaScript set (ECMAScript WhiteSpace and LineTerminator).
bool isBlankChar(char16_t c) {
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Trimming also drops U+0085 at either end, as the platform's trim did.
bool isTrimChar(char16_t c) { return isBlankChar(c) || c == 0x85; }

QString trimText(const QString &text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimChar(text.at(begin).unicode())) ++begin;
    while (end > begin && isTrimChar(text.at(end - 1).unicode())) --end;
    return text.mid(begin, end - begin);
}

bool isForbiddenChar(char16_t c) {
    switch (c) {
    case u'<': case u'>': case u':': case u'"': case u'/': case u'\\': case u'|': case u'?': case u'*':
        return true;
    default:
        return c <= 0x1F;
    }
}

bool hasLoneSurrogate(const QString &text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isHighSurrogate()) {
            if (i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
                ++i;
                continue;
            }
            return true;
        }
        if (c.isLowSurrogate()) return true;
    }
    return false;
}

// The first `n` code units of `text`, one fewer when the cut would split a
// surrogate pair.
QString leftWhole(const QString &text, qsizetype n) {
    if (n <= 0) return {};
    if (n >= text.size()) return text;
    if (text.at(n - 1).isHighSurrogate() && text.at(n).isLowSurrogate()) --n;
    return text.left(n);
}

// Names that Windows maps onto devices whatever follows the first dot; a
// download under one of them would write to the device, not to a file.
bool isReservedDeviceName(const QString &name) {
    QString stem = name.section(u'.', 0, 0);
    while (stem.endsWith(u' ')) stem.chop(1);
    stem = stem.toUpper();
    static const std::array<QString, 6> plain = {u"CON"_s, u"PRN"_s, u"AUX"_s, u"NUL"_s, u"CONIN$"_s, u"CONOUT$"_s};
    for (const QString &p : plain)
        if (stem == p) return true;
    if (stem.size() == 4 && (stem.startsWith(u"COM"_s) || stem.startsWith(u"LPT"_s))) {
        const char16_t d = stem.at(3).unicode();
        // Digits, and the superscript ones Windows also reserves.
        return (d >= u'0' && d <= u'9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
    }
    return false;
}

// Suffixes of the files a download puts beside its final name; a final
// name ending in one would be taken for them (swept, or read as a sidecar).
bool hasReservedSuffix(const QString &name) {
    return name.endsWith(QLatin1String(DeviceStorageApi::kDownloadPartSuffix), Qt::CaseInsensitive) ||
           name.endsWith(QLatin1String(DeviceStorageApi::kDownloadMetaSuffix), Qt::CaseInsensitive);
}

bool isUnsafeName(const QString &name) {
    if (name.isEmpty() || name == u"."_s || name == u".."_s) return true;
    for (const QChar c : name)
        if (isForbiddenChar(c.unicode())) return true;
    return hasLoneSurrogate(name) || isReservedDeviceName(name) || hasReservedSuffix(name);
}

// The extension of a name (from its last dot, which stands neither first
// nor last), or empty.
QString extensionOf(const QString &name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0 || dot >= name.size() - 1) return {};
    return name.mid(dot);
}

// An extension plain enough to carry over onto a generated name.
bool isPlainExtension(const QString &ext) {
    if (ext.size() < 2 || ext.size() > 17 || hasReservedSuffix(ext)) return false;
    for (qsizetype i = 1; i < ext.size(); ++i) {
        const char16_t c = ext.at(i).unicode();
        const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                        c == u'_' || c == u'-';
        if (!ok) return false;
    }
    return true;
}

QString generatedName(const QString &basis) {
    const QByteArray digest = QCryptographicHash::hash(basis.toUtf8(), QCryptographicHash::Sha256).toHex();
    const QString ext = extensionOf(DeviceStorageApi::_sanitizeLocalFileName(basis));
    return u"download_"_s + QString::fromLatin1(digest.left(12)) + (isPlainExtension(ext) ? ext : QString());
}

// The size of a name as the file system counts it.
qsizetype nameUnits(const QString &name) {
#if defined(Q_OS_WIN)
    return name.size();  // UTF-16 code units
#else
    return name.toUtf8().size();
#endif
}

// What the file system allows for one name, less the longest suffix that is
// ever added beside a final name.
constexpr qsizetype kNameLimit = 255 - DeviceStorageApi::kDownloadMetaSuffixMaxBytes;

// The longest whole-character prefix of `text` within `limit` units.
QString cutToUnits(const QString &text, qsizetype limit) {
    qsizetype used = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype step = (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
                                   ? 2 : 1;
        const qsizetype units = nameUnits(text.mid(i, step));
        if (used + units > limit) break;
        used += units;
        i += step;
    }
    return text.left(i);
}

// Cuts a name that is too long for the file system, keeping its extension
// when something of the name stays before it.
QString fitName(const QString &name) {
    if (nameUnits(name) <= kNameLimit) return name;
    const QString ext = extensionOf(name);
    if (!ext.isEmpty() && ext.size() < kNameChars) {
        const qsizetype extUnits = nameUnits(ext);
        if (extUnits < kNameLimit) {
            const QString stem = cutToUnits(name.left(name.size() - ext.size()), kNameLimit - extUnits);
            if (!stem.isEmpty()) return stem + ext;
        }
    }
    return cutToUnits(name, kNameLimit);
}

struct DownloadsRoot {
    QString dir;
    Qt::CaseSensitivity cs = Qt::CaseSensitive;
};

DownloadsRoot downloadsRoot() {
#if defined(Q_OS_WIN)
    return {DeviceStorageApi::localDownloadDirectory(), Qt::CaseInsensitive};
#else
    return {DeviceStorageApi::localDownloadDirectory(), Qt::CaseSensitive};
#endif
}

bool syncToDisk(QFile &file) {
    if (!file.flush()) return false;
#if defined(Q_OS_WIN)
    const int fd = file.handle();
    return fd < 0 || ::_commit(fd) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

// Writes `bytes` to `path` in one piece and syncs it; the error text, or
// empty on success.
QString writeSynced(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return f.errorString();
    if (f.write(bytes) != bytes.size() || !syncToDisk(f)) {
        const QString error = f.errorString();
        f.close();
        QFile::remove(path);
        return error;
    }
    f.close();
    return {};
}

// Replaces `to` by `from` in one step (rename(2); MoveFileEx with
// replacement on Windows); the error text, or empty on success.
QString replaceFile(const QString &from, const QString &to) {
    std::error_code code;
    std::filesystem::rename(QFileInfo(from).filesystemFilePath(), QFileInfo(to).filesystemFilePath(), code);
    return code ? QString::fromLocal8Bit(code.message().c_str()) : QString();
}

QString signatureOf(DeviceStorageSource source, const QString &path, const QString &fileName, qint64 totalSize) {
    return deviceStorageSourceWord(source) + u'|' + normalizeStoragePath(path) + u'|' + trimText(fileName) + u'|' +
           QString::number(totalSize);
}

// A sidecar member as text: a text as it stands, absent or null as empty,
// anything else in its JSON form.
QString memberText(const OrderedJson &meta, const QString &key) {
    const OrderedJson *v = meta.find(key);
    if (!v || v->isNull()) return {};
    if (v->isString()) return v->toString();
    return QString::fromUtf8(v->toJson());
}

// The sidecar of `file` when it is readable JSON; none otherwise.
std::optional<OrderedJson> readSidecar(const QString &sidecar) {
    QFile f(sidecar);
    if (!QFileInfo(sidecar).isFile() || !f.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = f.read(kMaxSidecarBytes + 1);
    if (bytes.size() > kMaxSidecarBytes || f.error() != QFileDevice::NoError) return std::nullopt;
    return OrderedJson::parse(bytes);
}

}  // namespace

// ---- folder and names -------------------------------------------------------

QString DeviceStorageApi::localDownloadDirectory() { return LocalDownloadsIndex::requireDownloadDirectory(); }

QCoro::Task<QString> DeviceStorageApi::getLocalDownloadDirectory() { co_return localDownloadDirectory(); }

QString DeviceStorageApi::_sanitizeLocalFileName(const QString &name) {
    QString replaced = name;
    for (QChar &c : replaced)
        if (isForbiddenChar(c.unicode())) c = u'_';
    // Runs of white space become one blank.
    QString collapsed;
    collapsed.reserve(replaced.size());
    bool inBlank = false;
    for (const QChar c : replaced) {
        if (isBlankChar(c.unicode())) {
            if (!inBlank) collapsed.append(u' ');
            inBlank = true;
        } else {
            collapsed.append(c);
            inBlank = false;
        }
    }
    QString out = trimText(collapsed);
    // Windows drops trailing dots and blanks itself; two names that differ
    // only there would be one file.
    while (!out.isEmpty() && (out.endsWith(u'.') || out.endsWith(u' '))) out.chop(1);
    return out;
}

QString DeviceStorageApi::_shortenFileNamePreservingExtension(const QString &name) {
    if (name.size() <= kNameChars) return name;
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot > 0 && dot < name.size() - 1) {
        const QString ext = name.mid(dot);
        if (ext.size() < kNameChars) return leftWhole(name, kNameChars - ext.size()) + ext;
    }
    return leftWhole(name, kNameChars);
}

QString DeviceStorageApi::_localDownloadFileNameFor(const QString &name, const QString &fallback) {
    const QString sanitized = _sanitizeLocalFileName(name);
    const QString &basis = sanitized.isEmpty() ? fallback : sanitized;
    QString result = _shortenFileNamePreservingExtension(basis);
    if (result.isEmpty()) result = fallback;
    if (isUnsafeName(result)) return generatedName(basis);
    result = fitName(result);
    // Cutting may end the name in a suffix of ours or leave a device name.
    if (isUnsafeName(result)) return generatedName(basis);
    return result;
}

QString DeviceStorageApi::localDownloadFileName(const DeviceMediaAsset &asset) {
    return _localDownloadFileNameFor(asset.fileName, asset.jobId);
}

namespace {

QString fileInDownloads(const QString &localName) {
    const QString file = DeviceStorageApi::localDownloadDirectory() + u'/' + localName;
    // The naming routine never gives anything else; this keeps it that way.
    if (!DeviceStorageApi::_insideDownloads(file)) throw HubException(trf(u"下载文件名无效：{0}"_s, {verbatim(localName)}));
    return file;
}

}  // namespace

namespace {

// The device a file of the downloads folder was fetched from, by its
// sidecar, in the subfolder's form; empty when the sidecar is missing,
// unreadable or names no device.
QString sidecarOwner(const QString &file) {
    const std::optional<OrderedJson> meta = readSidecar(DeviceStorageApi::localDownloadMetaFile(file));
    if (!meta || !meta->isObject()) return {};
    return LocalDownloadsIndex::deviceFolderName(memberText(*meta, u"uid"_s));
}

struct NamedPlaces {
    QString flat;     // in the downloads folder itself
    QString own;      // in the device's subfolder; empty without a device number
    QString ownDir;
};

NamedPlaces placesFor(const QString &uid, const QString &name, const QString &fallback) {
    const QString localName = DeviceStorageApi::_localDownloadFileNameFor(name, fallback);
    NamedPlaces places;
    places.flat = fileInDownloads(localName);
    const QString folder = LocalDownloadsIndex::deviceFolderName(uid);
    if (!folder.isEmpty()) {
        places.ownDir = DeviceStorageApi::localDownloadDirectory() + u'/' + folder;
        places.own = fileInDownloads(folder + u'/' + localName);
    }
    return places;
}

}  // namespace

QString DeviceStorageApi::_localDownloadWriteFileFor(const QString &uid, const QString &name, const QString &fallback) {
    const NamedPlaces places = placesFor(uid, name, fallback);
    if (places.own.isEmpty()) return places.flat;
    if (QFileInfo(places.own).isFile()) return places.own;
    // Only a file there may be another car's; anything else under the name
    // fails the commit as it always did.
    if (!QFileInfo(places.flat).isFile()) return places.flat;
    if (sidecarOwner(places.flat) == LocalDownloadsIndex::deviceFolderName(uid)) return places.flat;
    if (!QDir().mkpath(places.ownDir) || !QFileInfo(places.ownDir).isDir())
        throw DownloadSaveError(trf(u"无法创建下载文件夹：{0}"_s, {places.ownDir}));
    return places.own;
}

QCoro::Task<QString> DeviceStorageApi::localDownloadWriteFileForName(QString uid, QString name) {
    co_return _localDownloadWriteFileFor(uid, name, name);
}

QString DeviceStorageApi::_localDownloadReadFileFor(const QString &uid, const QString &name, const QString &fallback) {
    const NamedPlaces places = placesFor(uid, name, fallback);
    if (places.own.isEmpty()) return places.flat;
    if (QFileInfo(places.own).isFile()) return places.own;
    if (!QFileInfo(places.flat).isFile()) return places.flat;
    const QString owner = sidecarOwner(places.flat);
    if (owner.isEmpty() || owner == LocalDownloadsIndex::deviceFolderName(uid)) return places.flat;
    return places.own;
}

QCoro::Task<QString> DeviceStorageApi::localDownloadFile(QString uid, DeviceMediaAsset asset) {
    co_return _localDownloadReadFileFor(uid, asset.fileName, asset.jobId);
}

QCoro::Task<QString> DeviceStorageApi::localDownloadFileForName(QString uid, QString name) {
    co_return _localDownloadReadFileFor(uid, name, name);
}

std::optional<QString> DeviceStorageApi::_insideDownloads(const QString &path) {
    if (path.isEmpty()) return std::nullopt;
    DownloadsRoot root;
    try {
        root = downloadsRoot();
    } catch (const AppException &) {
        return std::nullopt;
    }
    const QString cleaned = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (cleaned.size() <= root.dir.size() + 1) return std::nullopt;
    if (!cleaned.startsWith(root.dir, root.cs) || cleaned.at(root.dir.size()) != u'/') return std::nullopt;
    return cleaned;
}

// ---- sidecar ----------------------------------------------------------------

QString DeviceStorageApi::localDownloadMetaFile(const QString &file) {
    return file + QLatin1String(kDownloadMetaSuffix);
}

QString DeviceStorageApi::localDownloadSignature(const DeviceMediaAsset &asset) {
    return signatureOf(asset.source, asset.path, asset.fileName, asset.totalSize);
}

QString DeviceStorageApi::_downloadedAtText(const QDateTime &local, int microseconds) {
    QString text = local.toString(u"yyyy-MM-ddTHH:mm:ss.zzz"_s);
    if (microseconds > 0) text += u"%1"_s.arg(microseconds % 1000, 3, 10, QLatin1Char('0'));
    return text;
}

OrderedJson DeviceStorageApi::_downloadMetaJson(const DeviceMediaAsset &asset, const QString &uid,
                                                const std::optional<QString> &via) {
    OrderedJson meta = OrderedJson::object();
    meta.insert(u"signature"_s, localDownloadSignature(asset));
    meta.insert(u"source"_s, deviceStorageSourceWord(asset.source));
    meta.insert(u"path"_s, asset.path);
    meta.insert(u"file_name"_s, asset.fileName);
    meta.insert(u"total_size"_s, asset.totalSize);
    // The clock counts whole milliseconds, so the microsecond digits of the
    // layout never appear in what this client writes.
    meta.insert(u"downloaded_at"_s, _downloadedAtText(AppClock::localNow()));
    const QString device = uid.trimmed().toUpper();
    if (via) {
        meta.insert(u"via"_s, *via);
        meta.insert(u"uid"_s, device);
    } else if (!device.isEmpty()) {
        meta.insert(u"uid"_s, device);
    }
    return meta;
}

QString DeviceStorageApi::_downloadPartFile(const QString &finalFile) {
    return finalFile + QLatin1String(kDownloadPartSuffix);
}

QString DeviceStorageApi::_downloadMetaPartFile(const QString &finalFile) {
    return finalFile + QLatin1String(kDownloadMetaPartSuffix);
}

QCoro::Task<> DeviceStorageApi::_writeDownloadMeta(QString file, DeviceMediaAsset asset, QString uid) {
    const QByteArray bytes = _downloadMetaJson(asset, uid).toJson();
    const QString temporary = _downloadMetaPartFile(file);
    // Held until the temporary name is gone, so that another copy of the
    // client sweeping its leftovers leaves it alone.
    const FileLock lock = FileLock::lockCreating(temporary);
    QString error = lock.errorText();
    if (lock.held()) {
        error = writeSynced(temporary, bytes);
        if (error.isEmpty()) {
            error = replaceFile(temporary, localDownloadMetaFile(file));
            if (!error.isEmpty()) QFile::remove(temporary);
        }
    }
    if (!error.isEmpty()) throw DownloadSaveError(trf(u"无法写入下载记录：{0}"_s, {error}));
    co_return;
}

void DeviceStorageApi::_commitDownload(const QString &partFile, const QString &finalFile,
                                       const std::optional<OrderedJson> &meta) {
    const QString metaPart = _downloadMetaPartFile(finalFile);
    // The sidecar's temporary name is locked from before it exists on disk
    // until it is renamed into place or removed: another copy of the client
    // sweeping its leftovers meanwhile keeps its hands off.
    FileLock metaLock;
    if (meta) {
        metaLock = FileLock::lockCreating(metaPart);
        if (!metaLock.held()) {
            // Not ours to remove: someone else holds it, or it could not be made.
            QFile::remove(partFile);
            throw DownloadSaveError(trf(u"无法写入下载记录：{0}"_s, {metaLock.errorText()}));
        }
        if (const QString error = writeSynced(metaPart, meta->toJson()); !error.isEmpty()) {
            QFile::remove(partFile);
            throw DownloadSaveError(trf(u"无法写入下载记录：{0}"_s, {error}));
        }
    }
    if (const QString error = replaceFile(partFile, finalFile); !error.isEmpty()) {
        QFile::remove(partFile);
        if (meta) QFile::remove(metaPart);
        throw DownloadSaveError(trf(u"无法保存下载文件：{0}"_s, {error}));
    }
    if (!meta) return;
    if (const QString error = replaceFile(metaPart, localDownloadMetaFile(finalFile)); !error.isEmpty()) {
        QFile::remove(metaPart);
        // A finished download is its file and its sidecar; without the
        // sidecar it would pass for something it may not be.
        QFile::remove(finalFile);
        throw DownloadSaveError(trf(u"无法写入下载记录：{0}"_s, {error}));
    }
}

// ---- already on the computer? -----------------------------------------------

QCoro::Task<bool> DeviceStorageApi::hasLocalDownloadedFile(QString uid, QString fileName, QString path,
                                                           DeviceStorageSource source, qint64 totalSize) {
    QString file;
    try {
        file = co_await localDownloadFileForName(uid, fileName);
    } catch (const AppException &) {
        co_return false;
    }
    const QFileInfo info(file);
    if (!info.isFile()) co_return false;

    if (const std::optional<OrderedJson> meta = readSidecar(localDownloadMetaFile(file)); meta && meta->isObject()) {
        if (memberText(*meta, u"signature"_s) == signatureOf(source, path, fileName, totalSize)) co_return true;
        if (memberText(*meta, u"file_name"_s) == fileName && memberText(*meta, u"path"_s) == path) {
            if (totalSize < 1) co_return true;
            // A size that is not a number matches nothing; the length decides.
            const OrderedJson &size = meta->value(u"total_size"_s);
            if (size.isNumber() && size.toInteger(-1) == totalSize) co_return true;
        }
    }

    if (totalSize > 0) {
        const qint64 length = info.size();
        if (length == totalSize) co_return true;
        // Device sizes that are a whole number of MiB are often rounded.
        if (totalSize % kMiB != 0) co_return false;
        co_return qAbs(length - totalSize) <= kMiB;
    }
    co_return false;
}

QCoro::Task<bool> DeviceStorageApi::hasLocalDownloadedMedia(QString uid, DeviceMediaAsset asset) {
    co_return co_await hasLocalDownloadedFile(uid, asset.fileName, asset.path, asset.source, asset.totalSize);
}

// ---- leftovers ----------------------------------------------------------------

int DeviceStorageApi::sweepDownloadLeftovers() {
    QString dir;
    try {
        dir = localDownloadDirectory();
    } catch (const AppException &e) {
        appPrint(u"[APP-MEDIA] download leftovers not swept: "_s + e.message());
        return 0;
    }
    int removed = 0;
    QFileInfoList entries = QDir(dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    // The devices' own subfolders hold downloads too; any other is the user's.
    const QFileInfoList folders = QDir(dir).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo &folder : folders)
        if (LocalDownloadsIndex::isDeviceFolderName(folder.fileName()))
            entries += QDir(folder.absoluteFilePath()).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        if (!name.endsWith(QLatin1String(kDownloadPartSuffix))) continue;
        // A finished download of a device file that is itself named so.
        if (QFileInfo(localDownloadMetaFile(entry.absoluteFilePath())).isFile()) continue;
        const std::optional<QString> inside = _insideDownloads(entry.absoluteFilePath());
        if (!inside) continue;
        // A download of another running copy of the client (or of this one)
        // holds the lock on each of its temporary files until they are gone.
        switch (FileLock::removeUnlessLocked(*inside)) {
        case FileLock::Removal::removed:
            ++removed;
            break;
        case FileLock::Removal::locked:
            appPrint(u"[APP-MEDIA] download leftover in use, kept: "_s + *inside);
            break;
        case FileLock::Removal::missing:
            break;  // put into place or removed by its download meanwhile
        case FileLock::Removal::failed:
            appPrint(u"[APP-MEDIA] download leftover not removed: "_s + *inside);
            break;
        }
    }
    if (removed > 0) appPrint(u"[APP-MEDIA] download leftovers removed n="_s + QString::number(removed));
    return removed;
}

// ---- download slot and guards ---------------------------------------------------

bool DeviceStorageApi::beginDownload(const QString &uid) {
    if (isMonitoring() || downloadingUid) return false;
    downloadingUid = uid;
    return true;
}

void DeviceStorageApi::endDownload(const QString &uid) {
    if (downloadingUid && *downloadingUid == uid) downloadingUid.reset();
}

std::optional<QString> DeviceStorageApi::blockIfMonitoring() {
    if (isMonitoring()) return tr(u"正在播放最新视频，请先退出再下载文件"_s);
    return std::nullopt;
}

std::optional<QString> DeviceStorageApi::blockIfDownloading() {
    if (downloadingUid) return tr(u"正在下载文件，请等下载完成或退出下载页面后再播放最新视频"_s);
    return std::nullopt;
}

std::optional<QString> DeviceStorageApi::blockIfTransferBusy(const QString &uid,
                                                             const std::optional<QString> &exceptKey,
                                                             bool includeCloudSaves) {
    if (downloadingUid) return tr(u"正在下载文件，请等待当前下载完成后再操作"_s);
    if (includeCloudSaves && cloudSaveBusy(uid, exceptKey)) return tr(u"有文件正在存到云空间，请等待完成或取消后再操作"_s);
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> DeviceStorageApi::diagnoseBeforeCommand(QString uid) {
    if (localNetworkDown()) co_return tr(u"本机网络已断开，请检查手机/电脑的网络后重试"_s);
    // Awaited as a statement of its own: g++ 12 miscompiles a co_await
    // inside a condition.
    const bool reachable = co_await probeLocalNetwork();
    if (!reachable) co_return tr(u"本机网络不通，请检查手机/电脑的网络后重试"_s);
    // A state never reported does not count as offline.
    if (mcuOnline(uid) == false) co_return tr(u"设备当前不在线，请确认设备已通电且 4G 正常"_s);
    co_return std::nullopt;
}

void DeviceStorageApi::_resetDownloadsForTests() {
    hotspotStillReachable = nullptr;
    downloadingUid.reset();
}

#include "library/local_downloads_index.h"

#include "core/app_log.h"
#include "core/app_paths.h"
#include "core/l10n.h"
#include "core/transfer_errors.h"
#include "models/app_settings_store.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <stdexcept>

using namespace Qt::Literals::StringLiterals;

namespace {

// Why a sidecar cannot be used; the text goes into the log line.
struct BadMeta {
    QString reason;
};

// A text member; absent and null read as empty. Any other kind means the
// sidecar was not written by us, and nothing in it can be trusted.
QString textMember(const QJsonObject &meta, const QString &key) {
    const QJsonValue v = meta.value(key);
    if (v.isUndefined() || v.isNull()) return {};
    if (!v.isString()) throw BadMeta{key + u" is not text"_s};
    return v.toString();
}

// The integer part of `total_size`; absent and null read as 0.
qint64 sizeMember(const QJsonObject &meta) {
    const QJsonValue v = meta.value(u"total_size"_s);
    if (v.isUndefined() || v.isNull()) return 0;
    if (!v.isDouble()) throw BadMeta{u"total_size is not a number"_s};
    const QVariant n = v.toVariant();
    if (n.typeId() == QMetaType::LongLong) return n.toLongLong();
    const double d = std::trunc(v.toDouble());
    // Past ±2^63 the conversion is undefined; such a size is no file's size.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) throw BadMeta{u"total_size out of range"_s};
    return qint64(d);
}

QByteArray readSidecar(const QString &file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) throw BadMeta{f.errorString()};
    if (f.size() > LocalDownloadsIndex::kMaxSidecarBytes) throw BadMeta{u"too large (%1 bytes)"_s.arg(f.size())};
    QByteArray bytes = f.read(LocalDownloadsIndex::kMaxSidecarBytes + 1);
    if (bytes.size() > LocalDownloadsIndex::kMaxSidecarBytes) throw BadMeta{u"too large"_s};
    if (f.error() != QFileDevice::NoError) throw BadMeta{f.errorString()};
    return bytes;
}

// The record of one sidecar, or none when it is to be skipped quietly.
std::optional<LocalDownloadRecord> readRecord(const QString &sidecar, const QString &dataFile) {
    const QByteArray bytes = readSidecar(sidecar);
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError) throw BadMeta{parseError.errorString()};
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject meta = doc.object();

    LocalDownloadRecord r;
    r.path = normalizeStoragePath(textMember(meta, u"path"_s));
    r.fileName = textMember(meta, u"file_name"_s).trimmed();
    if (r.path == u"/"_s || r.fileName.isEmpty()) return std::nullopt;
    r.totalSize = sizeMember(meta);
    r.uid = textMember(meta, u"uid"_s).trimmed().toUpper();
    r.source = textMember(meta, u"source"_s) == u"usb"_s ? DeviceStorageSource::usb : DeviceStorageSource::tf;
    if (r.totalSize < 1) {
        const QFileInfo data(dataFile);
        if (!data.isFile()) throw BadMeta{u"file length unavailable"_s};
        r.totalSize = data.size();
    }
    return r;
}

}  // namespace

QString LocalDownloadsIndex::requireDownloadDirectory() {
    const QString documents = AppPaths::documentsDir();
    if (documents.isEmpty()) throw HubException(trf(u"无法创建下载文件夹：{0}"_s, {u"downloads"_s}));
    const QString dir = QDir::cleanPath(QFileInfo(documents).absoluteFilePath() + u"/downloads"_s);
    if (!QDir().mkpath(dir) || !QFileInfo(dir).isDir()) throw HubException(trf(u"无法创建下载文件夹：{0}"_s, {dir}));
    return dir;
}

std::optional<QString> LocalDownloadsIndex::downloadDirectory(QString *error) {
    try {
        return requireDownloadDirectory();
    } catch (const AppException &e) {
        if (error) *error = e.message();
        return std::nullopt;
    }
}

namespace {

// The records of one folder's own sidecars.
QList<LocalDownloadRecord> scanFolder(const QString &dir) {
    QList<LocalDownloadRecord> out;
    // Direct entries only: a subfolder is the user's, not a download.
    QDirIterator it(dir, QDir::Files | QDir::Hidden);
    while (it.hasNext()) {
        const QString sidecar = it.next();
        // Only finished sidecars: the temporary ones (".meta.part") and the
        // data of unfinished downloads (".part") never end so.
        if (!sidecar.endsWith(LocalDownloadsIndex::kMetaSuffix)) continue;
        // The data file is named after the sidecar itself, never after what
        // the sidecar says, so nothing outside the folder is ever looked at.
        const QString dataFile = sidecar.chopped(LocalDownloadsIndex::kMetaSuffix.size());
        if (!QFileInfo(dataFile).isFile()) continue;
        try {
            if (std::optional<LocalDownloadRecord> r = readRecord(sidecar, dataFile)) out.append(std::move(*r));
        } catch (const BadMeta &bad) {
            appPrint(u"[LOCAL-IDX] bad meta "_s + sidecar + u": "_s + bad.reason);
        }
    }
    return out;
}

}  // namespace

QString LocalDownloadsIndex::deviceFolderName(const QString &uid) {
    QString out;
    for (const QChar c : uid.toUpper()) {
        const char16_t u = c.unicode();
        if ((u >= u'0' && u <= u'9') || (u >= u'A' && u <= u'Z')) out.append(c);
    }
    return out;
}

bool LocalDownloadsIndex::isDeviceFolderName(const QString &name) {
    return !name.isEmpty() && deviceFolderName(name) == name;
}

QList<LocalDownloadRecord> LocalDownloadsIndex::scanNow() {
    QString error;
    const std::optional<QString> dir = downloadDirectory(&error);
    if (!dir) {
        appPrint(u"[LOCAL-IDX] download dir unavailable: "_s + error);
        return {};
    }
    return scanFolder(*dir);
}

QCoro::Task<QList<LocalDownloadRecord>> LocalDownloadsIndex::scan() { co_return scanNow(); }

QList<MediaFilelistItem> LocalDownloadsIndex::itemsForNow(const QString &uid, DeviceStorageSource source) {
    const QString device = uid.trimmed().toUpper();
    const std::optional<QString> vehicle = AppSettingsStore::vehicleForUid(device);
    const bool vehicleKnown = vehicle && !vehicle->isEmpty();

    QList<MediaFilelistItem> items;
    qsizetype ownCount = 0;
    // Whether the device's own subfolder already gave this file.
    const auto listed = [&items, &ownCount](const LocalDownloadRecord &r) {
        return std::any_of(items.cbegin(), items.cbegin() + ownCount, [&r](const MediaFilelistItem &i) {
            return i.source == r.source && i.path == r.path && i.name == r.fileName;
        });
    };
    // The device's own copies first: where a flat file of the same device
    // file is there too, the list shows one row.
    const QString folder = deviceFolderName(device);
    if (const std::optional<QString> dir = downloadDirectory(); dir && !folder.isEmpty()) {
        const QString own = *dir + u'/' + folder;
        if (QFileInfo(own).isDir()) {
            for (const LocalDownloadRecord &r : scanFolder(own)) {
                if (r.source != source || (!r.uid.isEmpty() && r.uid != device) || listed(r)) continue;
                items.append(MediaFilelistItem(r.source, r.path, r.fileName, r.totalSize));
                ownCount = items.size();
            }
        }
    }
    for (const LocalDownloadRecord &r : scanNow()) {
        if (r.source != source) continue;
        if (!r.uid.isEmpty()) {
            if (r.uid != device) continue;
        } else if (vehicleKnown) {
            const std::optional<QString> pathVehicle = vehicleOfPath(r.path);
            if (pathVehicle && *pathVehicle != *vehicle) continue;
        }
        if (listed(r)) continue;
        items.append(MediaFilelistItem(r.source, r.path, r.fileName, r.totalSize));
    }
    std::sort(items.begin(), items.end(), [](const MediaFilelistItem &a, const MediaFilelistItem &b) {
        if (a.name != b.name) return QString::compare(a.name, b.name, Qt::CaseSensitive) > 0;
        return QString::compare(a.path, b.path, Qt::CaseSensitive) > 0;
    });
    return items;
}

QCoro::Task<QList<MediaFilelistItem>> LocalDownloadsIndex::itemsFor(QString uid, DeviceStorageSource source) {
    co_return itemsForNow(uid, source);
}

std::optional<QString> LocalDownloadsIndex::vehicleOfPath(const QString &path) {
    if (path.contains(u"/TeslaCam/"_s)) return u"tesla"_s;
    if (path.contains(u"/driverecord/"_s)) return u"leap"_s;
    if (path.contains(u"/sentinel/"_s)) return u"leap"_s;
    if (path.contains(u"/DVR/"_s)) return u"li"_s;
    // Li's Sentry folder also appears as a path of its own without the
    // leading separator.
    if (path.contains(u"/SEN/"_s) || path.startsWith(u"SEN/"_s)) return u"li"_s;
    return std::nullopt;
}

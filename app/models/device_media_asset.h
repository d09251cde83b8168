#pragma once

#include "core/ordered_json.h"
#include "models/device_storage_source.h"

#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <optional>

// One cloud media job for one device file: the cloud asks the device to upload
// the file, then serves the copy for streaming or download.
struct DeviceMediaAsset {
    QString jobId;
    DeviceStorageSource source = DeviceStorageSource::tf;
    QString path = QStringLiteral("/");  // as the cloud gives it
    // "queued", "uploading", "processing", "ready", "failed", "cancelled"
    QString status = QStringLiteral("queued");
    qint64 totalSize = 0;      // bytes
    qint64 receivedBytes = 0;  // bytes the cloud has received
    double progress = 0;       // 0..1
    QString message;
    QString fileName;
    bool isVideo = false;
    // "oss" or "cos" (cloud object storage), "local" (served by the device over its hotspot)
    QString storageBackend = QStringLiteral("cos");
    std::optional<QString> streamUrl;
    std::optional<QString> downloadUrl;
    std::optional<QString> thumbnailUrl;
    QString kind = QStringLiteral("download");  // "sentry": a Sentry recording the cloud saved
    qint64 expireAt = 0;                         // seconds since the epoch; 0: never
    bool kept = false;  // stays in the device's cloud space, not only cached for a download

    // Every field from its key, with the defaults above for absent or null
    // keys. `progress` is receivedBytes / totalSize when the size is known,
    // else the reported "progress", clamped to 0..1 either way. Raises
    // MediaFormatError when `object` is not an object or a number field holds
    // another kind.
    static DeviceMediaAsset fromJson(const OrderedJson &object);
    static DeviceMediaAsset fromJson(const QJsonObject &object);

    // Queued, uploading or processing.
    bool isActive() const;
    // Ready, with the URL the file needs: the stream for a video, else the download.
    bool isReady() const;
    bool isDownloadReady() const;
    bool isCancelled() const;
    // The copy lies in cloud object storage ("oss" or "cos", any case).
    bool isCloudBacked() const;
    bool isSentry() const;
    bool hasStreamUrl() const;
    bool hasDownloadUrl() const;

    friend bool operator==(const DeviceMediaAsset &, const DeviceMediaAsset &) = default;
};

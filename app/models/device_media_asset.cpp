/*
 * Builds a media job record from a cloud reply and answers questions about its stage and its URLs.
 * The checking is done while parsing: the QJsonObject overload converts its argument and hands it
 * to the OrderedJson one, which raises MediaFormatError instead of returning a half-filled record.
 * The queries then only read stored fields; status and kind are compared exactly, so an unknown
 * status is neither active, ready nor cancelled.
 */
#include "models/device_media_asset.h"

#include "core/model_json.h"

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {
// A URL that is set but empty counts as no URL, so a ready job with a blank link is not offered.
bool nonEmpty(const std::optional<QString> &url) { return url && !url->isEmpty(); }
}  // namespace

DeviceMediaAsset DeviceMediaAsset::fromJson(const OrderedJson &object) {
    using namespace model_json;
    const QString record = u"media job"_s;
    requireObject<MediaFormatError>(object, record);
    const auto number = [&](const QString &key) { return integer<MediaFormatError>(object, key, record).value_or(0); };

    DeviceMediaAsset a;
    a.jobId = text(object, u"job_id"_s).value_or(QString());
    a.source = parseDeviceStorageSource(text(object, u"source"_s));
    a.path = text(object, u"path"_s).value_or(u"/"_s);
    a.status = text(object, u"status"_s).value_or(u"queued"_s);
    a.totalSize = number(u"total_size"_s);
    a.receivedBytes = number(u"received_bytes"_s);
    // The byte counts are the cloud's own measure; its "progress" is only
    // used while the size is not known yet. It is read (and checked) either
    // way, so a broken reply is refused whatever stage the job is at.
    const double reported = real<MediaFormatError>(object, u"progress"_s, record).value_or(0);
    // With 50 of 200 bytes received this gives 0.25, whatever progress was reported. Asking for a
    // size of at least 1 also keeps zero and negative sizes out of the division.
    const double fraction = a.totalSize >= 1 ? double(a.receivedBytes) / double(a.totalSize) : reported;
    // A count that overshoots the size, say 210 of 200, gives 1.05 and is stored as 1.
    a.progress = std::clamp(fraction, 0.0, 1.0);
    a.message = text(object, u"message"_s).value_or(QString());
    a.fileName = text(object, u"file_name"_s).value_or(QString());
    a.isVideo = isTrue(object, u"is_video"_s);
    a.storageBackend = text(object, u"storage_backend"_s).value_or(u"cos"_s);
    a.streamUrl = text(object, u"stream_url"_s);
    a.downloadUrl = text(object, u"download_url"_s);
    a.thumbnailUrl = text(object, u"thumbnail_url"_s);
    a.kind = text(object, u"kind"_s).value_or(u"download"_s);
    a.expireAt = number(u"expire_at"_s);
    a.kept = isTrue(object, u"kept"_s);
    return a;
}

DeviceMediaAsset DeviceMediaAsset::fromJson(const QJsonObject &object) {
    return fromJson(OrderedJson::fromQJsonValue(object));
}

bool DeviceMediaAsset::isActive() const {
    return status == u"queued"_s || status == u"uploading"_s || status == u"processing"_s;
}

bool DeviceMediaAsset::isReady() const {
    // A video that has only a download URL is not ready here, though isDownloadReady() accepts it.
    return status == u"ready"_s && (isVideo ? hasStreamUrl() : hasDownloadUrl());
}

bool DeviceMediaAsset::isDownloadReady() const { return status == u"ready"_s && hasDownloadUrl(); }

bool DeviceMediaAsset::isCancelled() const { return status == u"cancelled"_s; }

bool DeviceMediaAsset::isCloudBacked() const {
    const QString backend = storageBackend.toLower();
    return backend == u"oss"_s || backend == u"cos"_s;
}

bool DeviceMediaAsset::isSentry() const { return kind == u"sentry"_s; }

bool DeviceMediaAsset::hasStreamUrl() const { return nonEmpty(streamUrl); }

bool DeviceMediaAsset::hasDownloadUrl() const { return nonEmpty(downloadUrl); }

#pragma once

#include "core/error_guard.h"

#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include <optional>

// A storage or media record from the cloud or a device holds a value of the
// wrong kind where a number belongs. The record cannot be trusted, so whoever
// asked for it hears about it instead of getting a made-up number.
class MediaFormatError : public AppException {
public:
    using AppException::AppException;
};

// The medium a device file lives on. The order is the index.
enum class DeviceStorageSource { tf, usb };

// "usb" gives `usb`; anything else (other case, blanks, none) gives `tf`,
// which every device has.
DeviceStorageSource parseDeviceStorageSource(const std::optional<QString> &text);
// The wire word: "tf" or "usb".
QString deviceStorageSourceWord(DeviceStorageSource source);
// "DeviceStorageSource.tf" or "DeviceStorageSource.usb".
QString toString(DeviceStorageSource source);

// The canonical form of a path on a device medium: trimmed, one leading "/",
// single separators, no trailing "/"; blank and "/" give "/". A backslash is
// an ordinary character of a device file name, not a separator.
QString normalizeStoragePath(const QString &path);
// "tf|/a/b.mp4": the key under which per-file state (downloads, cloud jobs,
// local copies) is kept, the same however the path was written.
QString storageMediaKey(DeviceStorageSource source, const QString &path);

// The name ends, in any case, with one of the video endings the devices write.
bool isVideoStorageFile(const QString &name);
// "512 B", "1.5 KB", "12.3 MB", "1.25 GB" (binary multiples, rounded).
QString formatStorageSize(qint64 bytes);
// "2024-03-05 07:08:09" from the date-time's own fields, without zone conversion.
QString formatClipClock(const QDateTime &time);

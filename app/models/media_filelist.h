#pragma once

#include "core/ordered_json.h"
#include "models/device_storage_source.h"

#include <QJsonObject>
#include <QString>
#include <QtGlobal>

// The record of one device file that the cloud-cache and transfer calls take.
// Where a file is shown inside a clip group, `name` is the camera label shown
// in its place.
struct DeviceStorageEntry {
    QString name;
    QString path;
    qint64 size = 0;  // bytes

    // isVideoStorageFile(name), or else of the part of `path` after its last "/".
    bool isVideo() const;

    friend bool operator==(const DeviceStorageEntry &, const DeviceStorageEntry &) = default;
};

// One file of a device's file list.
struct MediaFilelistItem {
    DeviceStorageSource source = DeviceStorageSource::tf;
    QString path = QStringLiteral("/");  // always in the form of normalizeStoragePath
    QString name;
    qint64 size = 0;  // bytes

    MediaFilelistItem() = default;
    // Keeps the path invariant whoever builds the item: `path` is normalised.
    MediaFilelistItem(DeviceStorageSource source, const QString &path, QString name, qint64 size);

    // From one item object of a file-list page (the caller puts the page's
    // medium under "source"). "path" defaults to "/", "name" to the last
    // piece of the path as received, "size" to 0. Raises MediaFormatError when
    // `object` is not an object or "size" holds something other than a number.
    static MediaFilelistItem fromJson(const OrderedJson &object);
    static MediaFilelistItem fromJson(const QJsonObject &object);
    // {"source", "path", "name", "size"} in that order; fromJson of it gives
    // an equal item. The file-list disk cache stores items in this form.
    OrderedJson toJson() const;

    // isVideoStorageFile(name), or else of the part of `path` after its last "/".
    bool isVideo() const;
    DeviceStorageEntry toStorageEntry() const;

    friend bool operator==(const MediaFilelistItem &, const MediaFilelistItem &) = default;
};

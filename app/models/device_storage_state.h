#pragma once

#include "core/ordered_json.h"
#include "models/device_storage_source.h"

#include <QJsonObject>
#include <QtGlobal>

#include <optional>

// A device's storage as the cloud's storage-source call reports it.
struct DeviceStorageState {
    DeviceStorageSource desiredSource = DeviceStorageSource::tf;  // the medium the device was asked to use
    DeviceStorageSource actualSource = DeviceStorageSource::tf;   // the medium it uses
    std::optional<bool> tfPresent;   // none: the cloud does not know
    std::optional<bool> usbPresent;  // none: the cloud does not know
    std::optional<qint64> lastSyncAt;  // when the device last reported, as the cloud gives it

    // The source words default to `tf`. A presence flag is none when its key
    // is absent or null, else true only for the JSON value true. Raises
    // MediaFormatError when `object` is not an object or "last_sync_at" holds
    // something other than a number.
    static DeviceStorageState fromJson(const OrderedJson &object);
    static DeviceStorageState fromJson(const QJsonObject &object);

    friend bool operator==(const DeviceStorageState &, const DeviceStorageState &) = default;
};

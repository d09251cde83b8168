/*
 * Reads the storage state from JSON, raising MediaFormatError for a reply that is not an object,
 * while a missing or unknown source word falls back to tf.
 */
#include "models/device_storage_state.h"

#include "core/model_json.h"

using namespace Qt::Literals::StringLiterals;

namespace {
// Keeps "not reported" apart from "no": a key without a value gives none, whereas isTrue() alone
// would give false.
std::optional<bool> presence(const OrderedJson &object, const QString &key) {
    if (!model_json::present(object, key)) return std::nullopt;
    return model_json::isTrue(object, key);
}
}  // namespace

DeviceStorageState DeviceStorageState::fromJson(const OrderedJson &object) {
    const QString record = u"storage state"_s;
    model_json::requireObject<MediaFormatError>(object, record);
    DeviceStorageState state;
    state.desiredSource = parseDeviceStorageSource(model_json::text(object, u"desired_source"_s));
    state.actualSource = parseDeviceStorageSource(model_json::text(object, u"actual_source"_s));
    state.tfPresent = presence(object, u"tf_present"_s);
    state.usbPresent = presence(object, u"usb_present"_s);
    // No default is applied, so a missing time stays unset instead of becoming 0.
    state.lastSyncAt = model_json::integer<MediaFormatError>(object, u"last_sync_at"_s, record);
    return state;
}

DeviceStorageState DeviceStorageState::fromJson(const QJsonObject &object) {
    return fromJson(OrderedJson::fromQJsonValue(object));
}

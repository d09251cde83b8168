#pragma once

#include "core/error_guard.h"
#include "core/ordered_json.h"

#include <QDateTime>
#include <QHashFunctions>
#include <QJsonValue>
#include <QString>
#include <QtGlobal>

#include <optional>

// A plan record whose JSON holds a value of the wrong kind where a number
// belongs. The record cannot be trusted, so its maker hears about it.
class DeviceMemberFormatError : public AppException {
public:
    using AppException::AppException;
};

// A display colour with every channel scaled to 0..1 (sRGB).
struct MemberColor {
    double alpha = 0;
    double red = 0;
    double green = 0;
    double blue = 0;
    friend bool operator==(const MemberColor &, const MemberColor &) = default;
};

// A device's service plan as the cloud reports it; also cached per device in
// the settings, in the JSON form of toJson().
struct DeviceMember {
    static constexpr quint32 kFallbackColor = 0xFF8C95A3;

    qint64 tier = 0;
    QString source;
    QString name;
    QString edition;
    QString icon;
    quint32 colorValue = kFallbackColor;  // ARGB
    std::optional<QDateTime> until;       // local time
    QString month;
    qint64 usedBytes = 0;
    qint64 trafficBytes = 0;
    bool cloudDownload = false;
    qint64 cloudDays = 0;
    bool throttled = false;
    QString limitLabel;
    bool cloudDeleteAfterDownload = false;
    qint64 trafficAddonTotalBytes = 0;
    qint64 trafficAddonLeftBytes = 0;
    qint64 cloudQuotaBytes = 0;
    qint64 cloudUsedBytes = 0;

    // None when `value` is not an object. Raises DeviceMemberFormatError when
    // a number field holds a text, a flag, an array or an object.
    static std::optional<DeviceMember> fromJson(const OrderedJson &value);
    static std::optional<DeviceMember> fromJson(const QJsonValue &value);

    // The nineteen keys in their fixed order; "color" as "#RRGGBB",
    // "until" as seconds since the epoch (0 when none).
    OrderedJson toJson() const;

    // "assets/images/tiers/tier_N.png"; tier_0 unless there is a plan and a
    // known icon name.
    QString iconAsset() const;
    MemberColor color() const;
    // Only a plan the user bought is shown.
    bool visible() const;

    friend bool operator==(const DeviceMember &a, const DeviceMember &b);
};

size_t qHash(const DeviceMember &member, size_t seed = 0) noexcept;

// The make of car a device is installed in. The order is the index.
enum class VehicleModel { tesla, leap, li, unknown };

// The text trimmed and lower-cased; anything unrecognised (none included) is
// `unknown`.
VehicleModel parseVehicleModel(const std::optional<QString> &text);
// The wire and settings word: "tesla", "leap", "li", "unknown".
QString vehicleModelWord(VehicleModel model);
// "VehicleModel.tesla" and so on.
QString toString(VehicleModel model);
// The make as the user reads it, in the current language.
QString displayName(VehicleModel model);

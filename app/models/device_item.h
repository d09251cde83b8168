#pragma once

#include "models/device_member.h"

#include <QDateTime>
#include <QString>
#include <QtGlobal>

#include <optional>

// A device number as devices and the cloud compare it: trimmed, upper case.
inline QString normalizedDeviceUid(const QString &uid) { return uid.trimmed().toUpper(); }

// The fields a copy of a card may replace; an unset field keeps the card's
// value (so a field cannot be set back to none this way). The members follow
// the order of DeviceItem, which designated initialisers must keep:
// `card.copyWith({.name = u"x"_s, .isConnected = true})`. The explicit
// "= std::nullopt" keeps -Wmissing-field-initializers quiet about the fields
// such an initialiser leaves out.
struct DeviceItemChanges {
    std::optional<QString> name = std::nullopt;
    std::optional<QDateTime> cloudStorageExpiresAt = std::nullopt;
    std::optional<bool> tfCardPresent = std::nullopt;
    std::optional<bool> tfCardKnown = std::nullopt;
    std::optional<bool> usbStoragePresent = std::nullopt;
    std::optional<bool> usbStorageKnown = std::nullopt;
    std::optional<QString> bridgeMode = std::nullopt;
    std::optional<bool> bridgeModeKnown = std::nullopt;
    std::optional<QString> bridgePrefer = std::nullopt;
    std::optional<bool> isConnected = std::nullopt;
    std::optional<bool> isRegistered = std::nullopt;
    std::optional<QString> cloudStatusMessage = std::nullopt;
    std::optional<QString> mcuVersion = std::nullopt;
    std::optional<QString> mcuBuildTime = std::nullopt;
    std::optional<QString> pyVersion = std::nullopt;
    std::optional<QString> pyBuildTime = std::nullopt;
    std::optional<QString> vehicleModel = std::nullopt;
    std::optional<QString> wifiPolicy = std::nullopt;
    std::optional<DeviceMember> member = std::nullopt;
    std::optional<bool> isOwner = std::nullopt;
    std::optional<QString> ownerMasked = std::nullopt;
    std::optional<QString> diskWarn = std::nullopt;
};

// What the cloud's bound-device list (or, for the plan and the vehicle, the
// settings cache) tells about a device when its card is made. Unset fields
// take the card's defaults.
struct BoundDeviceDetails {
    std::optional<QDateTime> cloudStorageExpiresAt = std::nullopt;
    std::optional<QString> mcuVersion = std::nullopt;
    std::optional<QString> mcuBuildTime = std::nullopt;
    std::optional<QString> pyVersion = std::nullopt;
    std::optional<QString> pyBuildTime = std::nullopt;
    std::optional<QString> vehicleModel = std::nullopt;
    std::optional<QString> wifiPolicy = std::nullopt;  // "off" when unset
    std::optional<DeviceMember> member = std::nullopt;
    std::optional<bool> isOwner = std::nullopt;          // true when unset
    std::optional<QString> ownerMasked = std::nullopt;   // "" when unset
};

// The record behind one device card on the home screen. A changed card is a
// new record made with copyWith; `id` and `uid` never change.
struct DeviceItem {
    QString id;    // "dev-001"...; for a card reached only over the hotspot, the device number
    QString name;
    QString uid;   // the device number
    std::optional<QDateTime> cloudStorageExpiresAt;  // end of the device's cloud service
    bool tfCardPresent = false;
    bool tfCardKnown = false;       // the device has reported whether a TF card is in
    bool usbStoragePresent = false;
    bool usbStorageKnown = false;   // the device has reported whether a USB disk is attached
    std::optional<QString> bridgeMode;    // medium presented to the car: "tf", "usb" or "emmc"
    bool bridgeModeKnown = false;
    std::optional<QString> bridgePrefer;  // medium the device prefers to present
    bool isConnected = false;   // the device's own messages arrive
    bool isRegistered = false;  // the application's cloud link for the device is up
    std::optional<QString> cloudStatusMessage;  // the card's status line
    std::optional<QString> mcuVersion;
    std::optional<QString> mcuBuildTime;
    std::optional<QString> pyVersion;
    std::optional<QString> pyBuildTime;
    std::optional<QString> vehicleModel;  // the vehicle word, see VehicleModel
    QString wifiPolicy = QStringLiteral("off");  // hotspot policy: "ap", "share" or "off"
    std::optional<DeviceMember> member;
    bool isOwner = true;   // owned by the signed-in account, not merely shared with it
    QString ownerMasked;   // the owner's phone number, masked by the cloud
    QString diskWarn;      // comma-separated "tf!", "usb!", "tf", "usb"

    // "dev-" and the running number, zero-padded to three digits.
    static QString cardId(int runningNumber);
    // The card of a device bound to the account, before the device or its
    // cloud link has said anything: status "正在连接云端..." (translated).
    static DeviceItem forBoundDevice(const QString &id, const QString &name, const QString &uid,
                                     const BoundDeviceDetails &details = {});
    // The card of a device reached only over its hotspot: id and uid the
    // device number, name "VYR_" and the number from its 25th character on,
    // connected and registered, status "热点直连" (translated).
    static DeviceItem forHotspotDevice(const QString &deviceNumber,
                                       const std::optional<QString> &vehicleModel = std::nullopt);

    DeviceItem copyWith(const DeviceItemChanges &changes = {}) const;

    VehicleModel vehicle() const;

    // The pieces of `diskWarn` between commas, compared as they are (a blank
    // after a comma is part of the piece): "tf!" / "usb!" the medium cannot be
    // read at all, "tf" / "usb" reading or writing it fails at times.
    bool tfBroken() const;
    bool usbBroken() const;
    bool tfErrors() const;
    bool usbErrors() const;
    bool bridgesEmmc() const;

    // The cloud service ends after the present moment (AppClock).
    bool cloudStorageActive() const;
    // Whole days (rounded down) from now until the end of the cloud service;
    // 0 when there is none or it has passed.
    qint64 cloudRemainingDays() const;

    // Every field equal; the end of the cloud service as the same moment in
    // the same kind of zone (local, UTC...), as DeviceMember compares `until`,
    // because the card shows it in that zone.
    friend bool operator==(const DeviceItem &a, const DeviceItem &b);
};

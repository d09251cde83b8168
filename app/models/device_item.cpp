/*
 * Builds device cards, derives changed copies of them and answers questions about their state. A
 * card starts from one of the two factories, for a bound device or a hotspot device, and
 * copyWith() then lays a set of optional changes over a copy, leaving the original as it was.
 * Warnings are read from the comma-separated diskWarn, and the cloud service is judged against
 * AppClock at each call, so those answers can change while the card does not.
 */
#include "models/device_item.h"

#include "core/model_json.h"

#include "core/app_clock.h"
#include "core/l10n.h"

#include <QStringList>

#include <limits>
#include <tuple>

using namespace Qt::Literals::StringLiterals;

namespace {
// For fields that always hold a value: no change given means the current value, or the default of
// a new card, stays.
template <class T>
void replace(T &field, const std::optional<T> &change) {
    if (change) field = *change;
}

// Compares whole list items, not substrings, so "tf" does not match "tf!". With "tf!,usb",
// tfBroken() and usbErrors() are true, tfErrors() and usbBroken() false.
bool warns(const QString &diskWarn, const QString &word) { return diskWarn.split(u',').contains(word); }

// Milliseconds since the epoch of the end of the cloud service that lies
// ahead of `nowMs`; none when there is none, it is not a real moment, or it
// has come.
std::optional<qint64> endAhead(const std::optional<QDateTime> &end, qint64 nowMs) {
    if (!end || !end->isValid()) return std::nullopt;
    const qint64 endMs = end->toMSecsSinceEpoch();
    // An end equal to the current time has already come, so a returned value is strictly greater
    // than nowMs. cloudRemainingDays() relies on this.
    if (endMs <= nowMs) return std::nullopt;
    return endMs;
}

// Every field but the end of the cloud service; a field added to DeviceItem
// belongs here too.
auto comparable(const DeviceItem &c) {
    // std::tie holds references, so nothing is copied, but the result is valid only as long as the
    // card it was made from.
    return std::tie(c.id, c.name, c.uid, c.tfCardPresent, c.tfCardKnown, c.usbStoragePresent, c.usbStorageKnown,
                    c.bridgeMode, c.bridgeModeKnown, c.bridgePrefer, c.isConnected, c.isRegistered,
                    c.cloudStatusMessage, c.mcuVersion, c.mcuBuildTime, c.pyVersion, c.pyBuildTime, c.vehicleModel,
                    c.wifiPolicy, c.member, c.isOwner, c.ownerMasked, c.diskWarn);
}
}  // namespace

// The end of the cloud service is compared apart from the tuple, through sameMoment(). A field
// missing from both would let two different cards count as equal.
bool operator==(const DeviceItem &a, const DeviceItem &b) {
    return model_json::sameMoment(a.cloudStorageExpiresAt, b.cloudStorageExpiresAt) && comparable(a) == comparable(b);
}

QString DeviceItem::cardId(int runningNumber) {
    // Pads to at least three digits and does not cut longer numbers: 7 gives "dev-007", 1234 gives
    // "dev-1234".
    return u"dev-"_s + QString::number(runningNumber).rightJustified(3, u'0');
}

DeviceItem DeviceItem::forBoundDevice(const QString &id, const QString &name, const QString &uid,
                                      const BoundDeviceDetails &details) {
    DeviceItem card;
    card.id = id;
    card.name = name;
    card.uid = uid;
    card.cloudStorageExpiresAt = details.cloudStorageExpiresAt;
    card.cloudStatusMessage = tr(u"正在连接云端..."_s);
    card.mcuVersion = details.mcuVersion;
    card.mcuBuildTime = details.mcuBuildTime;
    card.pyVersion = details.pyVersion;
    card.pyBuildTime = details.pyBuildTime;
    card.vehicleModel = details.vehicleModel;
    // Details that may be absent but whose card field always has a value go through replace(),
    // which keeps the card's default. The direct assignments around it carry an absent value over
    // as absent.
    replace(card.wifiPolicy, details.wifiPolicy);
    card.member = details.member;
    replace(card.isOwner, details.isOwner);
    replace(card.ownerMasked, details.ownerMasked);
    return card;
}

DeviceItem DeviceItem::forHotspotDevice(const QString &deviceNumber, const std::optional<QString> &vehicleModel) {
    DeviceItem card;
    // The device number serves as both id and uid here, unlike a bound device, whose id is passed
    // in separately.
    card.id = deviceNumber;
    card.uid = deviceNumber;
    // mid() of a shorter number is empty: the caller has validated it, and a
    // card must not fail over its label.
    card.name = u"VYR_"_s + deviceNumber.mid(24);
    card.isConnected = true;
    card.isRegistered = true;
    card.cloudStatusMessage = tr(u"热点直连"_s);
    card.vehicleModel = vehicleModel;
    return card;
}

// An absent change means "leave as it is", so this cannot set an optional field such as member or
// bridgeMode back to none. The id and uid are carried over unchanged.
DeviceItem DeviceItem::copyWith(const DeviceItemChanges &c) const {
    DeviceItem card = *this;
    replace(card.name, c.name);
    if (c.cloudStorageExpiresAt) card.cloudStorageExpiresAt = c.cloudStorageExpiresAt;
    replace(card.tfCardPresent, c.tfCardPresent);
    replace(card.tfCardKnown, c.tfCardKnown);
    replace(card.usbStoragePresent, c.usbStoragePresent);
    replace(card.usbStorageKnown, c.usbStorageKnown);
    if (c.bridgeMode) card.bridgeMode = c.bridgeMode;
    replace(card.bridgeModeKnown, c.bridgeModeKnown);
    if (c.bridgePrefer) card.bridgePrefer = c.bridgePrefer;
    replace(card.isConnected, c.isConnected);
    replace(card.isRegistered, c.isRegistered);
    if (c.cloudStatusMessage) card.cloudStatusMessage = c.cloudStatusMessage;
    if (c.mcuVersion) card.mcuVersion = c.mcuVersion;
    if (c.mcuBuildTime) card.mcuBuildTime = c.mcuBuildTime;
    if (c.pyVersion) card.pyVersion = c.pyVersion;
    if (c.pyBuildTime) card.pyBuildTime = c.pyBuildTime;
    if (c.vehicleModel) card.vehicleModel = c.vehicleModel;
    replace(card.wifiPolicy, c.wifiPolicy);
    if (c.member) card.member = c.member;
    replace(card.isOwner, c.isOwner);
    replace(card.ownerMasked, c.ownerMasked);
    replace(card.diskWarn, c.diskWarn);
    return card;
}

VehicleModel DeviceItem::vehicle() const { return parseVehicleModel(vehicleModel); }

bool DeviceItem::tfBroken() const { return warns(diskWarn, u"tf!"_s); }
bool DeviceItem::usbBroken() const { return warns(diskWarn, u"usb!"_s); }
bool DeviceItem::tfErrors() const { return warns(diskWarn, u"tf"_s); }
bool DeviceItem::usbErrors() const { return warns(diskWarn, u"usb"_s); }
bool DeviceItem::bridgesEmmc() const { return bridgeMode == u"emmc"_s; }

bool DeviceItem::cloudStorageActive() const { return endAhead(cloudStorageExpiresAt, AppClock::nowMs()).has_value(); }

qint64 DeviceItem::cloudRemainingDays() const {
    // The clock is read once, so the check for an end ahead and the subtraction use the same
    // moment and the distance cannot turn negative.
    const qint64 nowMs = AppClock::nowMs();
    const std::optional<qint64> endMs = endAhead(cloudStorageExpiresAt, nowMs);
    if (!endMs) return 0;
    constexpr qint64 dayMs = 24LL * 60 * 60 * 1000;
    qint64 aheadMs = 0;
    // Both ends are arbitrary 64-bit readings (a far-off date, a clock set
    // before 1970); the distance saturates rather than wrapping.
    if (qSubOverflow(*endMs, nowMs, &aheadMs)) return std::numeric_limits<qint64>::max() / dayMs;
    // Counts whole days, rounded down: 36 hours ahead gives 1, and 23 hours gives 0 although
    // cloudStorageActive() is still true. Zero alone therefore does not mean that the service has
    // ended.
    return aheadMs / dayMs;
}

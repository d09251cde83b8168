#pragma once

#include "cloud/app_auth_api.h"
#include "core/app_setting_values.h"
#include "messaging/device_status.h"
#include "models/device_item.h"

#include <QString>

#include <optional>

// The rules of the device settings screen and its sub-screens that need no
// widget: what a row says, which rows show, what a field accepts. Every text
// they return is already translated for the current language.

namespace DeviceSettingsRules {

// The firmware row: trimmed; "获取中..." when empty; a build stamp of twelve
// digits, two more digits and an optional capital keeps the twelve and the
// letter; anything else as it is.
QString _firmwareText(const std::optional<QString> &version);

enum class MediaTone { none, good, bad };
struct MediaStatus {
    QString text;  // empty: nothing on the right
    MediaTone tone = MediaTone::none;
};
// The TF card and USB disk rows. `fallbackSource` is the untranslated text
// shown when the medium is missing.
MediaStatus _mediaStatus(bool connected, const QString &fallbackSource, bool known, bool present);

// The medium that receives the backup copies: the TF card while the car uses
// the USB disk, else the USB disk (untranslated source text).
QString _backupMediumName(const std::optional<QString> &bridgeMode);
// The state line of the backup switch for a status the device reported.
QString _backupStatusText(const AppBackupStatus &status, const std::optional<QString> &bridgeMode);

// The medium the dropdown shows: the device's own reported preference,
// else the one chosen on this computer for this device.
std::optional<AppBridgeMediumPreference> _effectiveMedium(const DeviceItem &device,
                                                          std::optional<AppBridgeMediumPreference> preferred);
// The explanation under the dropdown.
QString _mediumHelper(const DeviceItem &device, AppLanguage language);

}  // namespace DeviceSettingsRules

namespace DeviceSharingRules {

// "2026-03-04 05:06" in local time.
QString _fmtTime(qint64 seconds);
// "03-04" within the current year (application clock), else "2027-03-04".
QString _fmtDay(qint64 seconds);
// The lines under a share's phone number.
QString entrySubtitle(const DeviceShareEntry &entry);
// The invitation help's text and the text copied for the invited person;
// both name the download site as the preferences set it.
QString _inviteHelpText(const QString &phone);
QString _inviteText(const QString &phone);

}  // namespace DeviceSharingRules

// ---- the Wi-Fi hotspot -------------------------------------------------------

enum class WifiEntryMode { hidden, disabled, enabled };
struct WifiEntryState {
    WifiEntryMode mode = WifiEntryMode::hidden;
    QString reason;  // translated; empty unless disabled
};
// The settings screen's Wi-Fi row for a card, from the card and the last
// Wi-Fi part of its heartbeat.
WifiEntryState wifiEntryFor(const DeviceItem &device);

// An error text, or none when the name / password may be sent.
std::optional<QString> validateWifiSsid(const QString &text);
std::optional<QString> validateWifiPsk(const QString &text);

namespace WifiHotspotRules {

inline constexpr int kSsidMaxBytes = 32;
inline constexpr int kPskMinLength = 8;
inline constexpr int kPskMaxLength = 63;

// The status row's title. `device` is none once the card has left the list;
// `statusKnown` whether the heartbeat ever said anything about Wi-Fi.
QString _statusText(const std::optional<DeviceItem> &device, bool statusKnown,
                    const std::optional<AppWifiStatus> &status, const std::optional<AppWifiCfg> &lastCfg);
// The status row's subtitle; `label` names the device.
QString _statusDetail(const std::optional<DeviceItem> &device, const QString &uid, bool statusKnown,
                      const std::optional<AppWifiStatus> &status);
// The hotspot is up on a present, online device.
bool hotspotUp(const std::optional<DeviceItem> &device, bool statusKnown, const std::optional<AppWifiStatus> &status);
bool hotspotFailed(const std::optional<DeviceItem> &device, bool statusKnown,
                   const std::optional<AppWifiStatus> &status);

}  // namespace WifiHotspotRules

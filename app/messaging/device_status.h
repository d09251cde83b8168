#pragma once

#include "core/ordered_json.h"

#include <QString>
#include <QtGlobal>

#include <optional>

// The records the application keeps of what a device reports about its
// hotspot, its Wi-Fi module and its backup job, with the lenient readers they
// share. Devices of many firmware versions write these objects, so none of
// the readers fails: a missing key, a null or a value of the wrong kind gives
// the field's default.

// ---- Numbers from device JSON -------------------------------------------

// A JSON number truncated toward zero, when the result fits 64 bits; none for
// any other kind and for numbers outside that range (1e300), which are
// treated like a value of the wrong kind.
std::optional<qint64> truncatedInteger(const OrderedJson &value);

// The reading of a field that must hold a number when it is there. `value` is
// none for null (and for an absent key, which callers pass as null);
// `wrongKind` is set for anything that is not a number or does not fit 64
// bits, which makes the whole message untrustworthy.
struct StrictInteger {
    std::optional<qint64> value;
    bool wrongKind = false;
};
StrictInteger readStrictInteger(const OrderedJson &value);

// A text read as a decimal integer: an optional sign and digits, nothing
// else, fitting 64 bits; none otherwise.
std::optional<qint64> parseDecimalInteger(const QString &text);

// A JSON flag unchanged; a number: true unless it is zero; anything else
// (null, text, list, object) gives `fallback`.
bool wifiFlag(const OrderedJson &value, bool fallback);
// A number truncated toward zero; otherwise the value's text form (empty for
// null) read as a decimal integer; none when it is not one.
std::optional<qint64> wifiInt(const OrderedJson &value);

// ---- Records -----------------------------------------------------------

// The device's hotspot configuration, from a "wifi_cfg" message. Field names
// are the wire keys.
struct AppWifiCfg {
    std::optional<qint64> local_sid;  // the terminal id the pairing code is meant for
    QString local_code;               // pairing code of the hotspot link, trimmed
    bool built = true;                // the firmware has the hotspot function
    bool en = false;                  // the hotspot is switched on
    QString ssid;
    QString psk;
    std::optional<qint64> ch;
    QString st;
    QString err;
    std::optional<qint64> pol;  // not 0: the administrator allows the hotspot
    bool ok = true;             // the last setting was accepted
    QString why;                // why a setting was refused

    // `object` is the value under "wifi_cfg"; the code and the terminal id
    // come from the message's top level. The code is trimmed here.
    static AppWifiCfg fromJson(const OrderedJson &object, const QString &localCode,
                               std::optional<qint64> localSid);
    // From a whole message: "wifi_cfg" when it holds an object (else none),
    // with the top-level "local_code" (text form, null: empty) and
    // "local_sid" (wifiInt).
    static std::optional<AppWifiCfg> fromMessage(const OrderedJson &message);

    // The form logs show: the password only by its length, the pairing code
    // not at all; "pair_sid=" only when a pairing code came with it.
    QString logText() const;

    friend bool operator==(const AppWifiCfg &, const AppWifiCfg &) = default;
};

// The device's Wi-Fi state, from the object under "wifi" in a status report.
struct AppWifiStatus {
    bool en = false;
    QString st;  // "ap_up", "off", "absent", "msc", "found", "fw", "ready", "err", or other words
    QString ssid;
    std::optional<qint64> ch;
    qint64 sta = 0;  // connected clients
    QString ip;
    std::optional<qint64> pol;

    static AppWifiStatus fromJson(const OrderedJson &object);

    friend bool operator==(const AppWifiStatus &, const AppWifiStatus &) = default;
};

// The device's automatic backup to its other medium, from the object under
// "bk" in a status report.
struct AppBackupStatus {
    bool ok = true;  // the device offers the backup function
    bool on = true;  // backup is switched on
    QString st;
    QString why;
    qint64 q = 0;    // files waiting
    qint64 n = 0;    // files backed up
    qint64 fmb = 0;  // free space on the backup medium, MB
    QString last;
    bool slow = false;  // the backup medium cannot keep up

    static AppBackupStatus fromJson(const OrderedJson &object);

    friend bool operator==(const AppBackupStatus &, const AppBackupStatus &) = default;
};

// The medium the device presents to the car. The order is the index.
enum class AppBridgeMode { tfCard, usbDisk, emmc };

// Exactly "tf", "usb" or "emmc"; anything else, another case included, is none.
std::optional<AppBridgeMode> parseAppBridgeMode(const std::optional<QString> &text);
// "AppBridgeMode.tfCard", "AppBridgeMode.usbDisk", "AppBridgeMode.emmc".
QString toString(AppBridgeMode mode);

// ---- Helpers -------------------------------------------------------------

// Replaces every "psk" value in a JSON-like text by "***", so that the hotspot
// password never reaches a log or an event's payload: "psk", optional blanks,
// ":", optional blanks, and a quoted value (escaped pairs included, to the end
// of the text when the closing quote is missing) become exactly "psk":"***".
QString maskWifiPsk(const QString &text);

// The device's live-view state word says it is busy: present, not empty and
// not "idle".
bool isMcuMonitorStateBusy(const std::optional<QString> &monitorState);

#pragma once

#include "core/app_setting_values.h"
#include "models/device_member.h"

#include <QString>

#include <optional>

// The application's own settings ("app.settings.*" in the preferences store)
// and the in-memory copies other parts read without touching the store.
//
// Every in-memory copy changes before the store is written, so a failed write
// still leaves the process with the new value. The member cache and the fit
// setting deal with store failures themselves; every other operation passes
// PrefsError on to its caller. Main thread only.
class AppSettingsStore final {
public:
    AppSettingsStore() = delete;

    static inline const QString kLanguageKey = QStringLiteral("app.settings.language");
    static inline const QString kIsChineseKey = QStringLiteral("app.settings.is_chinese");
    static inline const QString kLastDeviceUidKey = QStringLiteral("app.settings.last_device_uid");
    static inline const QString kVehicleByUidKey = QStringLiteral("app.settings.vehicle_by_uid");
    static inline const QString kMemberByUidKey = QStringLiteral("app.settings.member_by_uid");
    static inline const QString kLiveStreamModeKey = QStringLiteral("app.settings.live_stream_mode");
    static inline const QString kFileFitContainKey = QStringLiteral("app.settings.file_fit_contain");
    static inline const QString kBridgeMediumKey = QStringLiteral("app.settings.bridge_medium");

    // The stored language; without one, the earlier Chinese/English flag;
    // without that, Simplified Chinese.
    static AppLanguage loadLanguage();
    static void saveLanguage(AppLanguage language);

    // The device shown as current last time; none when absent or empty. Also
    // becomes lastDeviceUid().
    static std::optional<QString> loadLastDeviceUid();
    // An empty uid is ignored.
    static void saveLastDeviceUid(const QString &uid);
    static std::optional<QString> lastDeviceUid();

    // Vehicle model word per device number. Entries load as stored; lookups
    // and saves use the number trimmed and upper-cased, saves the word
    // trimmed and lower-cased. Saving an empty word or "unknown", or the word
    // already held, writes nothing.
    static void loadVehicleByUid();
    static std::optional<QString> vehicleForUid(const QString &uid);
    static void saveVehicleForUid(const QString &uid, const std::optional<QString> &model);

    // Plan record per device number. These never raise: failures are logged
    // as "[MEMBER] ..." lines and the in-memory map stays authoritative.
    static void loadMemberByUid();
    // None when nothing is cached or the cached plan has ended.
    static std::optional<DeviceMember> cachedMemberForUid(const QString &uid);
    // A record equal to the cached one writes nothing.
    static void saveMemberForUid(const QString &uid, const DeviceMember &member);
    static void forgetMemberForUid(const QString &uid);

    static AppLiveStreamMode loadLiveStreamMode();
    static void saveLiveStreamMode(AppLiveStreamMode mode);
    // What the player starts with.
    static AppLiveStreamMode liveStreamModeCache();

    // Read from the store once per process; later calls answer from memory.
    // Store failures are swallowed by both.
    static bool loadFileFitContain();
    static void saveFileFitContain(bool contain);
    static bool fileFitContainCache();
    static bool fileFitContainLoaded();

    // The choice of earlier versions, one for all devices: still read, as the
    // default of every device without a choice of its own, never written.
    static AppBridgeMediumPreference loadBridgeMedium();
    // The choice per device, under kBridgeMediumKey + "." + the device number
    // (trimmed, upper case): one device's choice never shows for another.
    // A number that is not letters and digits only loads tfCard and saves
    // nothing.
    static QString bridgeMediumKeyFor(const QString &uid);
    static AppBridgeMediumPreference loadBridgeMedium(const QString &uid);
    static void saveBridgeMedium(const QString &uid, AppBridgeMediumPreference preference);

    // Forgets every in-memory copy, as in a fresh process.
    static void resetForTests();
};

/*
 * Loads and saves the app's settings through Prefs and keeps, in one process-wide State, the
 * copies that are read without going to the store. The load functions fill these copies, so the
 * plain getters give defaults until a load or save has run. Vehicle models and member records each
 * share one key for all devices: a change to one device writes the whole collection, so loading
 * must come before the first save or the other devices' stored entries are lost. The bridge medium
 * has a key per device and no copy in memory. For language, stream mode and medium, an unknown
 * stored word ends in a default.
 */
#include "models/app_settings_store.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/l10n.h"
#include "core/prefs.h"
#include "models/device_item.h"

#include <QList>

#include <utility>

namespace {
struct State {
    // Insertion order is kept: the list is written back in this order.
    QList<std::pair<QString, QString>> vehicleByUid;
    // Kept as JSON, not as records: an entry this version cannot read, or one
    // with fields it does not know, is written back as it was stored until
    // that device's record is replaced.
    OrderedJson memberByUid = OrderedJson::object();
    // Not an empty string at any time: loading turns an empty value into none, and saving ignores
    // one.
    std::optional<QString> lastDeviceUid;
    AppLiveStreamMode liveStreamModeCache = AppLiveStreamMode::fullFrames;
    bool fileFitContainCache = false;
    // Tells a cached false that was read or chosen from the initial false, and keeps
    // loadFileFitContain() from going to the store again.
    bool fileFitContainLoaded = false;
};

State &state() {
    // Built on the first call, so it does not depend on the order in which statics of other source
    // files are initialised.
    static State s;
    return s;
}


// An AppException carries its text as a QString; what() of anything else is taken as UTF-8. The
// cast needs the exception by reference, as a copy to the base class would lose its real type.
QString errorText(const std::exception &e) {
    if (const auto *app = dynamic_cast<const AppException *>(&e)) return app->message();
    return QString::fromUtf8(e.what());
}

void logMemberReadFailure(const QString &error) {
    appPrint(QStringLiteral("[MEMBER] 本机会员缓存读不出,忽略: ") + error);
}

void logMemberWriteFailure(const QString &error) {
    appPrint(QStringLiteral("[MEMBER] 本机会员缓存写不进,忽略: ") + error);
}

// The pointer leads into the list itself, so use it before the next append or clear, which can
// invalidate it. The search is linear and the uid must already be in its stored form, because
// nothing is normalised here.
QString *vehicleEntry(const QString &uid) {
    for (auto &entry : state().vehicleByUid) {
        if (entry.first == uid) return &entry.second;
    }
    return nullptr;
}

// A known uid keeps its place and only its model changes. Loading "A=x", "B=y", "A=z" therefore
// gives A=z, B=y: the last value at the first position.
void setVehicleEntry(const QString &uid, const QString &model) {
    if (QString *existing = vehicleEntry(uid)) {
        *existing = model;
    } else {
        state().vehicleByUid.append({uid, model});
    }
}

// Writes the whole list as "uid=model" strings, the form loadVehicleByUid() splits again. A
// PrefsError passes through to the caller.
void writeVehicles() {
    QStringList entries;
    for (const auto &[uid, model] : std::as_const(state().vehicleByUid)) entries << uid + QLatin1Char('=') + model;
    Prefs::setStringList(AppSettingsStore::kVehicleByUidKey, entries);
}

// Raises PrefsError; the member operations turn that into their log line.
void writeMembers() {
    Prefs::setString(AppSettingsStore::kMemberByUidKey, QString::fromUtf8(state().memberByUid.toJson()));
}
}  // namespace

// ---- language ----------------------------------------------------------------

AppLanguage AppSettingsStore::loadLanguage() {
    // An absent word equals none of the literals, so both a missing and an unknown word fall
    // through to the older flag.
    const std::optional<QString> word = Prefs::getString(kLanguageKey);
    if (word == QLatin1String("zh_hans")) return AppLanguage::zhHans;
    if (word == QLatin1String("zh_hant")) return AppLanguage::zhHant;
    if (word == QLatin1String("en")) return AppLanguage::en;
    // Versions before the three-language choice kept only this flag.
    if (const std::optional<bool> chinese = Prefs::getBool(kIsChineseKey))
        return *chinese ? AppLanguage::zhHans : AppLanguage::en;
    return AppLanguage::zhHans;
}

// The word written must be one of those loadLanguage() compares with, otherwise the next start
// falls back to the flag. Once it is there, it outranks the flag, which stays untouched.
void AppSettingsStore::saveLanguage(AppLanguage language) { Prefs::setString(kLanguageKey, storedWord(language)); }

// ---- last device ---------------------------------------------------------------

std::optional<QString> AppSettingsStore::loadLastDeviceUid() {
    std::optional<QString> uid = Prefs::getString(kLastDeviceUidKey);
    if (uid && uid->isEmpty()) uid.reset();
    state().lastDeviceUid = uid;
    return uid;
}

// The uid is kept exactly as given, without the normalising that the per-device maps apply to
// their keys.
void AppSettingsStore::saveLastDeviceUid(const QString &uid) {
    if (uid.isEmpty()) return;
    state().lastDeviceUid = uid;
    Prefs::setString(kLastDeviceUidKey, uid);
}

std::optional<QString> AppSettingsStore::lastDeviceUid() { return state().lastDeviceUid; }

// ---- vehicle model per device --------------------------------------------------

void AppSettingsStore::loadVehicleByUid() {
    state().vehicleByUid.clear();
    const QStringList entries = Prefs::getStringList(kVehicleByUidKey).value_or(QStringList{});
    for (const QString &entry : entries) {
        // The first '=' separates the parts, so a model may contain further ones: "A1=b=c" gives
        // uid "A1" and model "b=c".
        const qsizetype eq = entry.indexOf(QLatin1Char('='));
        // Skips entries with no '=' (-1), with an empty uid (0) or with an empty model ('=' in
        // last place). Skipped entries are not kept, so the next writeVehicles() drops them from
        // the store.
        if (eq <= 0 || eq == entry.size() - 1) continue;
        setVehicleEntry(entry.left(eq), entry.mid(eq + 1));
    }
}

std::optional<QString> AppSettingsStore::vehicleForUid(const QString &uid) {
    if (const QString *model = vehicleEntry(normalizedDeviceUid(uid))) return *model;
    return std::nullopt;
}

void AppSettingsStore::saveVehicleForUid(const QString &uid, const std::optional<QString> &model) {
    const QString key = normalizedDeviceUid(uid);
    const QString value = model.value_or(QString()).trimmed().toLower();
    // "unknown" is what a device says before it knows its car: it must not
    // overwrite a model learnt earlier.
    if (key.isEmpty() || value.isEmpty() || value == QLatin1String("unknown")) return;
    // Devices can report the same model again and again; only a real change costs a write of the
    // full list.
    if (const QString *current = vehicleEntry(key); current && *current == value) return;
    setVehicleEntry(key, value);
    writeVehicles();
}

// ---- plan record per device ----------------------------------------------------

void AppSettingsStore::loadMemberByUid() {
    // Emptied first, so that every early return and every exception below leaves an empty map and
    // not records from an earlier load.
    state().memberByUid = OrderedJson::object();
    try {
        const std::optional<QString> text = Prefs::getString(kMemberByUidKey);
        if (!text || text->isEmpty()) return;
        QString error;
        const std::optional<OrderedJson> doc = OrderedJson::parse(*text, &error);
        if (!doc) {
            logMemberReadFailure(error);
            return;
        }
        OrderedJson::Object entries;
        for (const auto &[uid, member] : doc->toObject()) {
            // Only the outer shape is checked here; fields are parsed when a record is asked for.
            // Entries that are not objects are left out and vanish from the store with the next
            // write.
            if (member.isObject()) entries.emplace_back(uid, member);
        }
        state().memberByUid = OrderedJson(std::move(entries));
    } catch (const std::exception &e) {
        logMemberReadFailure(errorText(e));
    }
}

std::optional<DeviceMember> AppSettingsStore::cachedMemberForUid(const QString &uid) {
    const OrderedJson *entry = state().memberByUid.find(normalizedDeviceUid(uid));
    if (!entry) return std::nullopt;
    try {
        std::optional<DeviceMember> member = DeviceMember::fromJson(*entry);
        // An ended plan is hidden, not removed: the entry stays in the map and is still written
        // back. A plan without an end does not expire, and one ending in this very millisecond
        // still counts.
        if (member && member->until && member->until->toMSecsSinceEpoch() < AppClock::nowMs()) return std::nullopt;
        return member;
    } catch (const std::exception &e) {
        logMemberReadFailure(errorText(e));
        return std::nullopt;
    }
}

void AppSettingsStore::saveMemberForUid(const QString &uid, const DeviceMember &member) {
    const QString key = normalizedDeviceUid(uid);
    if (key.isEmpty()) return;
    try {
        if (const OrderedJson *entry = state().memberByUid.find(key)) {
            std::optional<DeviceMember> current;
            // The inner try covers only the format error of the old entry. Any other exception
            // reaches the outer handler, which logs it and leaves the old entry in place.
            try {
                current = DeviceMember::fromJson(*entry);
            } catch (const DeviceMemberFormatError &) {
                // A broken entry is simply replaced.
            }
            if (current && *current == member) return;
        }
        // The map changes before the write, so if writeMembers() throws, this process still
        // answers with the new record.
        state().memberByUid.insert(key, member.toJson());
        writeMembers();
    } catch (const std::exception &e) {
        logMemberWriteFailure(errorText(e));
    }
}

void AppSettingsStore::forgetMemberForUid(const QString &uid) {
    try {
        // remove() reports whether there was an entry; without one the store is left alone.
        if (!state().memberByUid.remove(normalizedDeviceUid(uid))) return;
        writeMembers();
    } catch (const std::exception &e) {
        logMemberWriteFailure(errorText(e));
    }
}

// ---- live-stream mode ----------------------------------------------------------

AppLiveStreamMode AppSettingsStore::loadLiveStreamMode() {
    const std::optional<QString> word = Prefs::getString(kLiveStreamModeKey);
    // Only "key_only" selects keyframes; an absent or unknown word means full frames.
    const AppLiveStreamMode mode =
        word == QLatin1String("key_only") ? AppLiveStreamMode::keyframesOnly : AppLiveStreamMode::fullFrames;
    state().liveStreamModeCache = mode;
    return mode;
}

void AppSettingsStore::saveLiveStreamMode(AppLiveStreamMode mode) {
    state().liveStreamModeCache = mode;
    Prefs::setString(kLiveStreamModeKey, storedWord(mode));
}

AppLiveStreamMode AppSettingsStore::liveStreamModeCache() { return state().liveStreamModeCache; }

// ---- fit of recorded video -----------------------------------------------------

bool AppSettingsStore::loadFileFitContain() {
    State &s = state();
    if (s.fileFitContainLoaded) return s.fileFitContainCache;
    try {
        s.fileFitContainCache = Prefs::getBool(kFileFitContainKey).value_or(false);
    } catch (const std::exception &) {
        // The players start with the default fit; nothing worth stopping for.
    }
    // Set after a failed read too, so the store is not asked again in this process and the cached
    // value stands.
    s.fileFitContainLoaded = true;
    return s.fileFitContainCache;
}

void AppSettingsStore::saveFileFitContain(bool contain) {
    State &s = state();
    s.fileFitContainCache = contain;
    // Marks the value as loaded, so a later loadFileFitContain() cannot replace the user's choice
    // with an older stored one, even when the write below fails.
    s.fileFitContainLoaded = true;
    try {
        Prefs::setBool(kFileFitContainKey, contain);
    } catch (const std::exception &) {
        // The choice still holds for this process.
    }
}

bool AppSettingsStore::fileFitContainCache() { return state().fileFitContainCache; }
bool AppSettingsStore::fileFitContainLoaded() { return state().fileFitContainLoaded; }

// ---- preferred medium ----------------------------------------------------------

AppBridgeMediumPreference AppSettingsStore::loadBridgeMedium() {
    return Prefs::getString(kBridgeMediumKey) == QLatin1String("usb") ? AppBridgeMediumPreference::usbDisk
                                                                      : AppBridgeMediumPreference::tfCard;
}

// An empty result means "no usable number", and callers must check for it before using the key.
// The check runs after normalising, so "ab12" passes as "AB12" while "AB-12" gives no key.
QString AppSettingsStore::bridgeMediumKeyFor(const QString &uid) {
    const QString number = normalizedDeviceUid(uid);
    if (number.isEmpty()) return {};
    for (const QChar c : number)
        if (!(c.isDigit() || (c >= u'A' && c <= u'Z'))) return {};
    return kBridgeMediumKey + u'.' + number;
}

AppBridgeMediumPreference AppSettingsStore::loadBridgeMedium(const QString &uid) {
    const QString key = bridgeMediumKeyFor(uid);
    if (key.isEmpty()) return AppBridgeMediumPreference::tfCard;
    const std::optional<QString> own = Prefs::getString(key);
    // The shared choice applies only when the device has no word of its own. An own word other
    // than "usb" means tfCard, whatever the shared choice says.
    if (!own) return loadBridgeMedium();
    return *own == QLatin1String("usb") ? AppBridgeMediumPreference::usbDisk : AppBridgeMediumPreference::tfCard;
}

void AppSettingsStore::saveBridgeMedium(const QString &uid, AppBridgeMediumPreference preference) {
    const QString key = bridgeMediumKeyFor(uid);
    if (key.isEmpty()) return;
    // Writes the device's own key only, so devices without a choice keep following the shared one.
    Prefs::setString(key, storedWord(preference));
}

// The preferences store is not cleared; the load functions must run again to bring its values
// back.
void AppSettingsStore::resetForTests() { state() = State{}; }

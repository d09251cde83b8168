/*
 * Translates setting values into stored words, text forms and screen labels. Each function is a
 * pure choice on its enum value, with a fallback for a value outside the enum, such as one cast
 * from a bad number. Label texts come from pickLabel or AppLanguageUi::tr according to the
 * interface language.
 */
#include "core/app_setting_values.h"

#include "core/l10n.h"

// ---- enumerations ------------------------------------------------------------

QString storedWord(AppLanguage value) {
    // No default label, so that the compiler can warn when a new language is left out; the return
    // after the switch serves values outside the enum.
    switch (value) {
    case AppLanguage::zhHans: return QStringLiteral("zh_hans");
    case AppLanguage::zhHant: return QStringLiteral("zh_hant");
    case AppLanguage::en: return QStringLiteral("en");
    }
    return QStringLiteral("zh_hans");
}

QString storedWord(AppLiveStreamMode value) {
    // Only keyframesOnly is tested, so any other value, including one added later, is stored as
    // "full".
    return value == AppLiveStreamMode::keyframesOnly ? QStringLiteral("key_only") : QStringLiteral("full");
}

QString storedWord(AppBridgeMediumPreference value) {
    return value == AppBridgeMediumPreference::usbDisk ? QStringLiteral("usb") : QStringLiteral("tf");
}

QString toString(AppLanguage value) {
    switch (value) {
    case AppLanguage::zhHans: return QStringLiteral("AppLanguage.zhHans");
    case AppLanguage::zhHant: return QStringLiteral("AppLanguage.zhHant");
    case AppLanguage::en: return QStringLiteral("AppLanguage.en");
    }
    return QStringLiteral("AppLanguage.zhHans");
}

QString toString(AppLiveStreamMode value) {
    return value == AppLiveStreamMode::keyframesOnly ? QStringLiteral("AppLiveStreamMode.keyframesOnly")
                                                     : QStringLiteral("AppLiveStreamMode.fullFrames");
}

QString toString(AppBridgeMediumPreference value) {
    return value == AppBridgeMediumPreference::usbDisk ? QStringLiteral("AppBridgeMediumPreference.usbDisk")
                                                       : QStringLiteral("AppBridgeMediumPreference.tfCard");
}

QString AppLanguageUi::tr(AppLanguage language, const QString &en, const QString &zhHans,
                          const std::optional<QString> &zhHant) {
    switch (language) {
    case AppLanguage::en: return en;
    case AppLanguage::zhHans: return zhHans;
    // Conversion happens only when the Traditional text is absent. An empty but present text is
    // returned as it is: tr(zhHant, "Disk", "U盘", "") gives "", while leaving out the last
    // argument converts "U盘".
    case AppLanguage::zhHant: return zhHant ? *zhHant : l10nToHant(zhHans);
    }
    return zhHans;
}

namespace {
// Takes all three spellings as UTF-8 literals and builds a QString from the chosen one alone.
// Unlike tr(), it never converts, so the Traditional text must be given even where it equals the
// Simplified one, as with "TF卡".
QString pickLabel(AppLanguage language, const char *en, const char *zhHans, const char *zhHant) {
    switch (language) {
    case AppLanguage::en: return QString::fromUtf8(en);
    case AppLanguage::zhHans: return QString::fromUtf8(zhHans);
    case AppLanguage::zhHant: return QString::fromUtf8(zhHant);
    }
    return QString::fromUtf8(zhHans);
}
}  // namespace

QString AppBridgeMediumPreferenceUi::label(AppBridgeMediumPreference preference, AppLanguage language) {
    if (preference == AppBridgeMediumPreference::usbDisk) return pickLabel(language, "USB disk first", "U盘优先", "U盤優先");
    return pickLabel(language, "TF card first", "TF卡优先", "TF卡優先");
}

QString AppBridgeMediumPreferenceUi::mediumLabel(AppBridgeMediumPreference preference, AppLanguage language) {
    if (preference == AppBridgeMediumPreference::usbDisk) return pickLabel(language, "USB disk", "U盘", "U盤");
    return pickLabel(language, "TF card", "TF卡", "TF卡");
}

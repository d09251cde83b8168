#pragma once

#include <QString>

#include <optional>

// The values of the application's settings: their stored words and the
// labels screens show for them. The interface language lives here, below the
// settings store, because the localisation service reads it.

// The interface language. The order is the index.
enum class AppLanguage { zhHans, zhHant, en };
// The picture mode of live viewing: every frame, or key frames only.
enum class AppLiveStreamMode { fullFrames, keyframesOnly };
// The medium the user prefers the device to expose to the car.
enum class AppBridgeMediumPreference { tfCard, usbDisk };

// The words the settings store: "zh_hans", "full", "tf" and so on.
QString storedWord(AppLanguage value);
QString storedWord(AppLiveStreamMode value);
QString storedWord(AppBridgeMediumPreference value);
// The text form: "AppLanguage.zhHans", "AppLiveStreamMode.fullFrames", ...
QString toString(AppLanguage value);
QString toString(AppLiveStreamMode value);
QString toString(AppBridgeMediumPreference value);

class AppLanguageUi final {
public:
    AppLanguageUi() = delete;
    // For texts a screen spells in every language itself. Without a
    // Traditional text, the Simplified one is converted.
    static QString tr(AppLanguage language, const QString &en, const QString &zhHans,
                      const std::optional<QString> &zhHant = std::nullopt);
};

class AppBridgeMediumPreferenceUi final {
public:
    AppBridgeMediumPreferenceUi() = delete;
    // "TF card first" / "TF卡优先" / ...: fixed texts, not translated.
    static QString label(AppBridgeMediumPreference preference, AppLanguage language);
    // "TF card" / "TF卡" / ...
    static QString mediumLabel(AppBridgeMediumPreference preference, AppLanguage language);
};

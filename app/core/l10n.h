#pragma once

#include "core/app_settings_store.h"

#include <QString>

// The interface language. The phrase tables come with the translations; until
// then every text is shown as written.
class L10n final {
public:
    L10n() = delete;
    static AppLanguage language();
    static void setLanguage(AppLanguage language);
    static void resetForTests();
};

// The Traditional Chinese form of a Simplified Chinese text.
QString l10nToHant(const QString &text);

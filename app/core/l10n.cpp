#include "core/l10n.h"

namespace {
AppLanguage g_language = AppLanguage::zhHans;
}

AppLanguage L10n::language() { return g_language; }
void L10n::setLanguage(AppLanguage language) { g_language = language; }
void L10n::resetForTests() { g_language = AppLanguage::zhHans; }

QString l10nToHant(const QString &text) { return text; }

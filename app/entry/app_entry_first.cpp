// The start-up's steps that the first screen needs. They sit in the first
// library with the screen, which is drawn before the app library is loaded.

#include "core/app_log.h"
#include "core/file_logger.h"
#include "core/l10n.h"
#include "entry/app_entry.h"
#include "models/app_settings_store.h"

namespace {
struct FirstScreenSteps {
    bool done = false;
    std::optional<QString> logPath;
};
FirstScreenSteps &firstScreenSteps() {
    static FirstScreenSteps steps;
    return steps;
}
}  // namespace

void AppEntry::installPrintHook() { installQtMessageRouting(); }

std::optional<QString> AppEntry::prepareFirstScreen() {
    FirstScreenSteps &steps = firstScreenSteps();
    if (steps.done) return steps.logPath;
    steps.done = true;
    steps.logPath = FileLogger::init();
    // No screen exists yet, so nothing is rebuilt.
    L10n::setLanguage(AppSettingsStore::loadLanguage());
    return steps.logPath;
}

void AppEntry::_resetFirstScreenForTests() { firstScreenSteps() = {}; }

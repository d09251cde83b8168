#include "support/temp_home.h"

#include "core/app_paths.h"
#include "core/prefs.h"

#include <QDir>

TempHome::TempHome() {
    QDir().mkpath(documents());
    QDir().mkpath(pictures());
    QDir().mkpath(temp());
    AppPaths::setDocumentsDir(documents());
    AppPaths::setPicturesDir(pictures());
    AppPaths::setTempDir(temp());
    AppPaths::setSettingsFile(settingsFile());
    Prefs::reopen();
}

TempHome::~TempHome() {
    Prefs::reopen();
    AppPaths::resetForTests();
}

#include "support/temp_home.h"

#include "core/app_paths.h"
#include "core/prefs.h"
#include "platform/secret_store.h"

#include <QDir>

TempHome::TempHome() {
    QDir().mkpath(documents());
    QDir().mkpath(pictures());
    QDir().mkpath(temp());
    AppPaths::setDocumentsDir(documents());
    AppPaths::setPicturesDir(pictures());
    AppPaths::setTempDir(temp());
    AppPaths::setSettingsFile(settingsFile());
    // Secrets go to the file under this home, never to a real keyring.
    SecretStore::pinBackendForTests(SecretStore::Backend::file);
    Prefs::reopen();
}

TempHome::~TempHome() {
    Prefs::reopen();
    AppPaths::resetForTests();
}

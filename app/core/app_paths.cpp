/*
 * Works out the application's folders and settings file, letting an override held in
 * function-local statics win over the platform's answer. Each getter reads its override on every
 * call, so a setter takes effect at once, but paths handed out earlier do not change. Nothing here
 * creates a folder or takes a lock.
 */
#include "core/app_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace {
struct Overrides {
    QString documents, pictures, temp, settings;
};
Overrides &overrides() {
    static Overrides o;
    return o;
}
// Kept apart from Overrides so that resetForTests(), which replaces that whole struct, leaves the
// module folder as it was set.
QString &moduleDirOverride() {
    static QString path;
    return path;
}
QString pick(const QString &over, QStandardPaths::StandardLocation location) {
    if (!over.isEmpty()) return over;
    return QStandardPaths::writableLocation(location);
}
}  // namespace

QString AppPaths::documentsDir() { return pick(overrides().documents, QStandardPaths::DocumentsLocation); }
QString AppPaths::picturesDir() { return pick(overrides().pictures, QStandardPaths::PicturesLocation); }
QString AppPaths::tempDir() { return pick(overrides().temp, QStandardPaths::TempLocation); }

QString AppPaths::settingsFile() {
    if (!overrides().settings.isEmpty()) return overrides().settings;
    // The order is override, then environment, then the platform's folder; an empty variable
    // counts as unset.
    const QString env = qEnvironmentVariable("RAVO_SETTINGS");
    if (!env.isEmpty()) return env;
    QString base = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.config/ravo_app");
    return base + QStringLiteral("/settings.ini");
}

QString AppPaths::moduleDir() {
    if (!moduleDirOverride().isEmpty()) return moduleDirOverride();
#if !defined(_WIN32)
    Dl_info info{};
    // Asks the dynamic loader which binary contains this very function. With the code in
    // /opt/x/lib/libapp.so the result is /opt/x/lib, wherever the main program lies.
    if (dladdr(reinterpret_cast<void *>(&AppPaths::moduleDir), &info) != 0 && info.dli_fname)
        return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absolutePath();
#endif
    return QCoreApplication::applicationDirPath() + QStringLiteral("/data");
}

void AppPaths::setDocumentsDir(const QString &path) { overrides().documents = path; }
void AppPaths::setPicturesDir(const QString &path) { overrides().pictures = path; }
void AppPaths::setTempDir(const QString &path) { overrides().temp = path; }
void AppPaths::setSettingsFile(const QString &path) { overrides().settings = path; }
void AppPaths::setModuleDir(const QString &path) { moduleDirOverride() = path; }
void AppPaths::resetForTests() { overrides() = {}; }

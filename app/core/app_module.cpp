/*
 * Resolves functions by name from libraries in the module folder, keeping one QLibrary per name
 * under a mutex.
 */
#include "core/app_module.h"

#include "core/app_paths.h"

#include <QHash>
#include <QLibrary>
#include <QMutex>

#include <memory>

QFunctionPointer appModuleEntry(const QString &name, const char *entry, QString *error) {
    static QMutex mutex;
    // Never unloaded: a QLibrary unloads only when asked.
    static QHash<QString, std::shared_ptr<QLibrary>> libraries;
    const QMutexLocker lock(&mutex);
    std::shared_ptr<QLibrary> &library = libraries[name];
    if (!library) library = std::make_shared<QLibrary>(AppPaths::moduleDir() + QLatin1Char('/') + name);
    // Loads the library when it is not loaded yet, so a name whose load failed is tried again on
    // the next call.
    const QFunctionPointer found = library->resolve(entry);
    if (!found && error) *error = library->errorString();
    return found;
}

#pragma once

#include <QString>
#include <QtGlobal>

// A function that one of the libraries beside the app library exports (the
// QR camera, the QR reader, the OpenGL picture; see AppPaths::moduleDir):
// the library `name` is opened the first time and stays loaded for the rest
// of the run, as the objects it makes may. Null, with the reason in `error`,
// when the library or the function is missing. Safe from any thread.
QFunctionPointer appModuleEntry(const QString &name, const char *entry, QString *error = nullptr);

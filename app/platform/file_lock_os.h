#pragma once

// What FileLock needs of the operating system, one small set of calls per
// system: file_lock_posix.cpp and win32/file_lock_win32.cpp. The rules
// (open, lock, check the name, retry) are written once, in file_lock.cpp.

#include <QString>
#include <QtGlobal>

namespace FileLockOs {

inline constexpr qintptr kNoHandle = -1;

enum class Opened { ok, missing, failed };

// Opens `path` for locking (made when missing and `create`); the handle goes
// to `handle`. Never inherited by child processes.
Opened open(const QString &path, bool create, qintptr *handle, QString *error);

enum class Locked { ok, busy, failed };

// Takes the exclusive lock on an open handle without waiting.
Locked tryLock(qintptr handle, QString *error);

// Whether `path` still names the file open as `handle`.
bool stillNames(qintptr handle, const QString &path);

// Removes the name `path`; the error text, or empty on success.
QString remove(const QString &path);

// Closes the handle, which gives up its lock.
void close(qintptr handle) noexcept;

}  // namespace FileLockOs

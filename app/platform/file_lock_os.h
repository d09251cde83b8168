#pragma once

// What FileLock needs of the operating system, one small set of calls per
// system: file_lock_posix.cpp and win32/file_lock_win32.cpp. The rules
// (open, lock, check the name, retry) are written once, in file_lock.cpp.
// Only standard C++ types cross here, so the system files need nothing but
// the system's own headers. Error texts are UTF-8.

#include <cstdint>
#include <filesystem>
#include <string>

namespace FileLockOs {

inline constexpr std::intptr_t kNoHandle = -1;

enum class Opened { ok, missing, failed };

// Opens `path` for locking (made when missing and `create`); the handle goes
// to `handle`. Never inherited by child processes.
Opened open(const std::filesystem::path &path, bool create, std::intptr_t *handle, std::string *error);

enum class Locked { ok, busy, failed };

// Takes the exclusive lock on an open handle without waiting.
Locked tryLock(std::intptr_t handle, std::string *error);

// Whether `path` still names the file open as `handle`.
bool stillNames(std::intptr_t handle, const std::filesystem::path &path);

// Removes the name `path`; the error text, or empty on success.
std::string remove(const std::filesystem::path &path);

// Closes the handle, which gives up its lock.
void close(std::intptr_t handle) noexcept;

}  // namespace FileLockOs

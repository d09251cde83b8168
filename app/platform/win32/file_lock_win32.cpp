// FileLock on Windows: LockFileEx on a handle of its own. Such locks are
// per handle (closing another handle of the file keeps them) and mandatory
// for the range they cover, so the range is one byte far past any data:
// the download's own handle keeps writing, and other handles see only the
// lock. Every handle here shares reading, writing and deleting, so a file
// held this way can still be renamed into place.
#include "platform/file_lock_os.h"

#include <windows.h>

#include <string>

namespace {

// The byte that stands for the whole file.
constexpr DWORD kLockOffsetLow = 0xFFFFFFFEu;
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFFu;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::wstring native(const std::filesystem::path &path) { return path.lexically_normal().make_preferred().wstring(); }

// UTF-8 of a wide text.
std::string utf8(const wchar_t *text, int length) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(size_t(size > 0 ? size : 0), '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

std::string lastErrorText(DWORD code) {
    wchar_t *text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string out = n ? utf8(text, int(n)) : "error " + std::to_string(code);
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return out;
}

bool identityOf(HANDLE h, BY_HANDLE_FILE_INFORMATION *info) { return GetFileInformationByHandle(h, info) != 0; }

}  // namespace

FileLockOs::Opened FileLockOs::open(const std::filesystem::path &path, bool create, std::intptr_t *handle,
                                    std::string *error) {
    HANDLE h = CreateFileW(native(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                           create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && !create && GetLastError() == ERROR_ACCESS_DENIED)
        h = CreateFileW(native(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (error) *error = lastErrorText(code);
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? Opened::missing : Opened::failed;
    }
    *handle = reinterpret_cast<std::intptr_t>(h);
    return Opened::ok;
}

FileLockOs::Locked FileLockOs::tryLock(std::intptr_t handle, std::string *error) {
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    if (LockFileEx(reinterpret_cast<HANDLE>(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &at))
        return Locked::ok;
    const DWORD code = GetLastError();
    if (error) *error = lastErrorText(code);
    return code == ERROR_LOCK_VIOLATION ? Locked::busy : Locked::failed;
}

bool FileLockOs::stillNames(std::intptr_t handle, const std::filesystem::path &path) {
    HANDLE named = CreateFileW(native(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
    if (named == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    const bool same = identityOf(reinterpret_cast<HANDLE>(handle), &a) && identityOf(named, &b) &&
                      a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                      a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(named);
    return same;
}

std::string FileLockOs::remove(const std::filesystem::path &path) {
    return DeleteFileW(native(path).c_str()) ? std::string() : lastErrorText(GetLastError());
}

void FileLockOs::close(std::intptr_t handle) noexcept { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

#include "platform/file_lock.h"
#include "platform/file_lock_os.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {

// The name as the system's calls take it.
std::filesystem::path osPath(const QString &path) { return std::filesystem::path(path.toStdU16String()); }

// A file found busy may be held by a remover for a moment, or be swapped by
// one; a few tries tell that from a holder that stays. A holder that stays
// costs the caller at most this many pauses.
constexpr int kAttempts = 10;
constexpr auto kBusyPause = std::chrono::milliseconds(10);

}  // namespace

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock &&other) noexcept
    : _handle(std::exchange(other._handle, FileLockOs::kNoHandle)),
      _state(std::exchange(other._state, State::none)),
      _error(std::move(other._error)) {}

FileLock &FileLock::operator=(FileLock &&other) noexcept {
    if (this != &other) {
        release();
        _handle = std::exchange(other._handle, FileLockOs::kNoHandle);
        _state = std::exchange(other._state, State::none);
        _error = std::move(other._error);
    }
    return *this;
}

void FileLock::release() noexcept {
    if (_handle != FileLockOs::kNoHandle) FileLockOs::close(std::exchange(_handle, FileLockOs::kNoHandle));
    if (_state == State::held) _state = State::none;
}

FileLock FileLock::lockCreating(const QString &path) { return lockPath(path, true); }

FileLock FileLock::lockExisting(const QString &path) { return lockPath(path, false); }

FileLock FileLock::lockPath(const QString &path, bool create) {
    FileLock out;
    auto fail = [&out](State state, QString error) {
        out._state = state;
        out._error = std::move(error);
        return std::move(out);
    };
    for (int attempt = 1;; ++attempt) {
        std::intptr_t handle = FileLockOs::kNoHandle;
        std::string error;
        const std::filesystem::path os = osPath(path);
        const FileLockOs::Opened opened = FileLockOs::open(os, create, &handle, &error);
        if (opened != FileLockOs::Opened::ok) return fail(State::failed, QString::fromStdString(error));
        const FileLockOs::Locked locked = FileLockOs::tryLock(handle, &error);
        // Between the open and the lock, a remover may have taken the file
        // away or someone put another one under the name: the lock is only
        // worth anything on the file the name stands for.
        if (locked == FileLockOs::Locked::ok && FileLockOs::stillNames(handle, os)) {
            out._handle = handle;
            out._state = State::held;
            return out;
        }
        FileLockOs::close(handle);
        if (locked == FileLockOs::Locked::failed) return fail(State::failed, QString::fromStdString(error));
        if (attempt >= kAttempts) {
            return locked == FileLockOs::Locked::busy ? fail(State::busy, u"the file is locked by another program"_s)
                                                      : fail(State::failed, u"the file kept being replaced"_s);
        }
        if (locked == FileLockOs::Locked::busy) std::this_thread::sleep_for(kBusyPause);
    }
}

bool FileLock::isLocked(const QString &path) {
    std::intptr_t handle = FileLockOs::kNoHandle;
    std::string error;
    if (FileLockOs::open(osPath(path), false, &handle, &error) != FileLockOs::Opened::ok) return false;
    const bool busy = FileLockOs::tryLock(handle, &error) == FileLockOs::Locked::busy;
    FileLockOs::close(handle);
    return busy;
}

FileLock::Removal FileLock::removeUnlessLocked(const QString &path, QString *error) {
    std::string why;
    const std::filesystem::path os = osPath(path);
    auto done = [&](Removal removal) {
        if (error) *error = removal == Removal::failed ? QString::fromStdString(why) : QString();
        return removal;
    };
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        std::intptr_t handle = FileLockOs::kNoHandle;
        switch (FileLockOs::open(os, false, &handle, &why)) {
        case FileLockOs::Opened::missing: return done(Removal::missing);
        case FileLockOs::Opened::failed: return done(Removal::failed);
        case FileLockOs::Opened::ok: break;
        }
        const FileLockOs::Locked locked = FileLockOs::tryLock(handle, &why);
        if (locked != FileLockOs::Locked::ok) {
            FileLockOs::close(handle);
            return done(locked == FileLockOs::Locked::busy ? Removal::locked : Removal::failed);
        }
        // Another file under the name by now: that one is the one to judge.
        if (!FileLockOs::stillNames(handle, os)) {
            FileLockOs::close(handle);
            continue;
        }
        // Removed while held: whoever locks the name next finds it gone and
        // makes a new file.
        why = FileLockOs::remove(os);
        FileLockOs::close(handle);
        return done(why.empty() ? Removal::removed : Removal::failed);
    }
    why = "the file kept being replaced";
    return done(Removal::failed);
}

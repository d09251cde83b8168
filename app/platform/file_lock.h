#pragma once

#include <QString>
#include <QtGlobal>

#include <cstdint>

// An exclusive advisory lock on a whole file, seen by every process: while
// one FileLock holds a file, any other attempt (from another process, or
// another FileLock of this one) fails at once rather than waiting. Nothing
// stops a program that never asks; the lock only keeps cooperating copies of
// this client apart.
//
// The lock belongs to a descriptor the FileLock opens for itself. Closing
// other descriptors of the same file (the QFile a download writes through,
// a reader's) never releases it, and it stays on the file through a rename.
// Linux: flock(2), not classic fcntl record locks, which any close of the file
// in the process would drop. Windows: LockFileEx on one byte far beyond any
// data, so that writes through other handles are not refused.
class FileLock final {
public:
    enum class State {
        none,    // nothing asked, or released
        held,    // this FileLock holds the file
        busy,    // someone else holds it
        failed,  // the file could not be opened or locked (errorText)
    };

    FileLock() noexcept = default;
    ~FileLock();
    FileLock(FileLock &&other) noexcept;
    FileLock &operator=(FileLock &&other) noexcept;
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    // Locks the file at `path`, made (empty) when missing. It does not wait
    // for a holder that stays: a busy file is asked again a few times within
    // about a tenth of a second (a remover holds a file only for a moment),
    // then it is busy. On return the path names the locked file: a file that
    // was removed or replaced between being opened and being locked is
    // opened again. With removeUnlessLocked holding the lock while it
    // removes, a file can therefore never be taken from under the one who
    // made it.
    static FileLock lockCreating(const QString &path);
    // The same for a file that exists; a missing one fails.
    static FileLock lockExisting(const QString &path);

    State state() const { return _state; }
    bool held() const { return _state == State::held; }
    // Why it is not held (busy or failed); empty otherwise.
    QString errorText() const { return _error; }
    // Gives the lock up (closes its descriptor); nothing when not held.
    void release() noexcept;

    // Whether someone holds a lock on the file at `path`. False for a file
    // that is missing or cannot be opened.
    static bool isLocked(const QString &path);

    enum class Removal { removed, locked, missing, failed };
    // Removes the file at `path` unless someone holds its lock; it holds the
    // lock itself while it removes, so the file cannot be locked meanwhile.
    // `error` gets the reason of a failure.
    static Removal removeUnlessLocked(const QString &path, QString *error = nullptr);

private:
    static FileLock lockPath(const QString &path, bool create);

    std::intptr_t _handle = -1;  // a descriptor, or a Windows HANDLE
    State _state = State::none;
    QString _error;
};

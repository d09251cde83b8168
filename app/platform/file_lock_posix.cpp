// FileLock on Linux and other POSIX systems: flock(2). Its lock belongs to
// the open file description, so it is not given up when the process closes
// some other descriptor of the file, as a classic fcntl record lock would be,
// and two descriptions in one process exclude each other as two processes do.
#include "platform/file_lock_os.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string errnoText(int code) { return std::strerror(code); }

int openRetrying(const char *path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

FileLockOs::Opened FileLockOs::open(const std::filesystem::path &path, bool create, std::intptr_t *handle,
                                    std::string *error) {
    const char *native = path.c_str();
    // Non-blocking: a FIFO under the name must not hang the caller.
    const int common = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = openRetrying(native, O_RDWR | common | (create ? O_CREAT : 0), 0666);
    // A file one may not write can still be locked (and its name removed);
    // some network file systems lock only what is open for writing, hence
    // that try first.
    if (fd < 0 && !create && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY))
        fd = openRetrying(native, O_RDONLY | common, 0);
    if (fd < 0) {
        const int code = errno;
        if (error) *error = errnoText(code);
        return code == ENOENT ? Opened::missing : Opened::failed;
    }
    // Back to blocking, for whoever reads the file through this descriptor.
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    *handle = fd;
    return Opened::ok;
}

FileLockOs::Locked FileLockOs::tryLock(std::intptr_t handle, std::string *error) {
    int rc;
    do {
        rc = ::flock(int(handle), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return Locked::ok;
    const int code = errno;
    if (error) *error = errnoText(code);
    return code == EWOULDBLOCK ? Locked::busy : Locked::failed;
}

bool FileLockOs::stillNames(std::intptr_t handle, const std::filesystem::path &path) {
    struct stat open {};
    struct stat named {};
    if (::fstat(int(handle), &open) != 0 || ::stat(path.c_str(), &named) != 0) return false;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

std::string FileLockOs::remove(const std::filesystem::path &path) {
    return ::unlink(path.c_str()) == 0 ? std::string() : errnoText(errno);
}

void FileLockOs::close(std::intptr_t handle) noexcept { ::close(int(handle)); }

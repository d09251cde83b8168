/*
 * Writes the bytes to a sibling file and carries one errno value through write, close and rename,
 * so the target is replaced only after each byte was accepted and the descriptor closed without
 * error; a failure after the open removes the sibling.
 */
#include "owner_only_file.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cloudsim {

bool writeOwnerOnly(const QString &path, const QByteArray &data, QString *error) {
    const QByteArray target = QFile::encodeName(path);
    const QByteArray temporary = target + ".part";
    ::unlink(temporary.constData());
    // O_EXCL refuses a name that reappeared after the unlink, so mode 0600 applies to a file
    // created here.
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    int failure = 0;
    qsizetype done = 0;
    while (!failure && done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 sets no errno, so EIO stands in and ends the loop.
        if (n <= 0) failure = n < 0 ? errno : EIO;
        else done += n;
    }
    if (::close(fd) != 0 && !failure) failure = errno;
    if (!failure && ::rename(temporary.constData(), target.constData()) != 0) failure = errno;
    if (failure) {
        ::unlink(temporary.constData());
        *error = QString::fromLocal8Bit(std::strerror(failure));
        return false;
    }
    return true;
}

}  // namespace cloudsim

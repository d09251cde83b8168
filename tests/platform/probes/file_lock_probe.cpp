// Started by the tests as a child process: another running copy of the
// client, as far as file locks go.
//   file_lock_probe hold PATH...  locks each file (made when missing) as a
//                                 download locks its temporary files, prints
//                                 "HELD", and keeps the locks until its
//                                 standard input ends
//   file_lock_probe check PATH    prints "locked" or "free"
//   file_lock_probe sweep PATH N MS removes the file whenever it is not
//                                 locked, as fast as it can, until it has
//                                 removed it N times or MS milliseconds have
//                                 passed, then prints how often it removed it

#include "platform/file_lock.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    if (std::strcmp(argv[1], "check") == 0) {
        std::printf("%s\n", FileLock::isLocked(QString::fromLocal8Bit(argv[2])) ? "locked" : "free");
        return 0;
    }
    if (std::strcmp(argv[1], "sweep") == 0 && argc >= 5) {
        const QString path = QString::fromLocal8Bit(argv[2]);
        const int wanted = QByteArray(argv[3]).toInt();
        const qint64 ms = QByteArray(argv[4]).toLongLong();
        int removed = 0;
        QElapsedTimer clock;
        clock.start();
        // A count, not a span of time: on a busy machine the racing process
        // may get the processor rarely, and the race must still have run.
        while (removed < wanted && clock.elapsed() < ms)
            if (FileLock::removeUnlessLocked(path) == FileLock::Removal::removed) ++removed;
        std::printf("removed=%d\n", removed);
        return 0;
    }
    if (std::strcmp(argv[1], "hold") != 0) return 2;
    std::vector<FileLock> held;
    for (int i = 2; i < argc; ++i) {
        FileLock lock = FileLock::lockCreating(QString::fromLocal8Bit(argv[i]));
        if (!lock.held()) {
            std::printf("FAILED %s: %s\n", argv[i], qPrintable(lock.errorText()));
            return 1;
        }
        held.push_back(std::move(lock));
    }
    std::printf("HELD\n");
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
}

// Started by the tests as a child process: another running copy of the
// client, as far as file locks go.
//   file_lock_probe hold PATH...  locks each file (made when missing) as a
//                                 download locks its temporary files, prints
//                                 "HELD", and keeps the locks until its
//                                 standard input ends
//   file_lock_probe check PATH    prints "locked" or "free"
//   file_lock_probe sweep PATH N MIN MAX
//                                 removes the file whenever it is not locked,
//                                 as fast as it can, for at least MIN ms and
//                                 until it has removed it N times, but no
//                                 longer than MAX ms; then prints how often
//                                 it removed it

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
    if (std::strcmp(argv[1], "sweep") == 0 && argc >= 6) {
        const QString path = QString::fromLocal8Bit(argv[2]);
        const int wanted = QByteArray(argv[3]).toInt();
        const qint64 minMs = QByteArray(argv[4]).toLongLong();
        const qint64 maxMs = QByteArray(argv[5]).toLongLong();
        int removed = 0;
        QElapsedTimer clock;
        clock.start();
        // A span of time, for the thousands of rounds a quiet machine races
        // in it, and a count: on a busy machine the racing process may get
        // the processor rarely, and the race must still have run.
        for (qint64 elapsed = 0; elapsed < maxMs && (elapsed < minMs || removed < wanted); elapsed = clock.elapsed())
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

// Started by the tests as a child process: records one item list for the
// device given as argv[2] into the documents folder given as argv[1] and
// writes it at once. When the temporary file is complete and synced, it
// prints "READY <path of the temporary file>" and stops before the rename
// until the test kills it, which is a crash at the worst moment.

#include "core/app_paths.h"
#include "library/filelist_disk_cache.h"

#include <QCoreApplication>
#include <QThread>

#include <cstdio>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) return 2;
    AppPaths::setDocumentsDir(QString::fromLocal8Bit(argv[1]));
    const QString uid = QString::fromLocal8Bit(argv[2]);
    FilelistDiskCache::setBeforeReplaceHookForTests([](const QString &tmpPath) {
        std::printf("READY %s\n", qPrintable(tmpPath));
        std::fflush(stdout);
        for (;;) QThread::sleep(1);
    });
    FilelistDiskCache::recordItems(uid, DeviceStorageSource::tf, 1,
                                   {MediaFilelistItem(DeviceStorageSource::tf, QStringLiteral("/new/written-by-probe.mp4"),
                                                      QStringLiteral("written-by-probe.mp4"), 7)});
    FilelistDiskCache::flushAll();
    return 3;  // the hook never returns
}

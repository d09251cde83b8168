// Started by the tests as a child process: logs a few lines into the
// documents folder given as argv[1], lets a task fail, then kills itself
// before any flush timer could run.

#include "core/app_log.h"
#include "core/app_paths.h"
#include "core/error_guard.h"
#include "core/file_logger.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>

namespace {
QCoro::Task<> failingTask() {
    if (qEnvironmentVariableIsEmpty("RAVO_PROBE_NEVER_SET")) throw AppException(QStringLiteral("probe task failed"));
    co_return;
}
}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) return 2;
    AppPaths::setDocumentsDir(QString::fromLocal8Bit(argv[1]));
    const auto path = FileLogger::init();
    if (!path) return 3;
    std::printf("LOGFILE %s\n", qPrintable(*path));
    appPrint(QStringLiteral("[PROBE] before the failure"));
    startDetached(failingTask());
    std::fflush(stdout);
    std::raise(SIGKILL);
    return 0;
}

// The library's entry, called once by the program on the UI thread.

#include "core/error_guard.h"
#include "core/file_logger.h"
#include "core/host_interface.h"
#include "entry/app_entry.h"
#include "entry/my_app.h"

namespace {
QCoro::Task<> runStartUp(AppHostContext *host) {
    co_await AppEntry::startUp([host] {
        auto *root = new MyApp();
        host->setContent(root);
        host->showWindow();
    });
}
}  // namespace

extern "C" __attribute__((visibility("default"))) void ravo_app_main(AppHostContext *host) {
    host->flushLogs = [] { FileLogger::flushNow(); };
    host->reportUncaught = [](std::exception_ptr error) { ErrorGuard::report(error); };
    AppEntry::installPrintHook();
    // The arguments reach the entry but nothing reads them.
    startDetached(runStartUp(host));
}

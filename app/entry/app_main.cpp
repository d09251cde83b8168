// The library's entry, called once by the program on the UI thread.

#include "core/error_guard.h"
#include "core/file_logger.h"
#include "core/host_interface.h"
#include "entry/app_entry.h"
#include "entry/my_app.h"
#include "platform/gui/desktop_clipboard.h"
#include "platform/gui/desktop_share_backend.h"
#include "platform/gui/desktop_url_opener.h"
#include "screens/devices/qr_scan_desktop_page.h"
#include "screens/widgets/sign_in_widgets.h"
#include "screens/widgets/wheel_guard.h"

#include <memory>

namespace {
QCoro::Task<> runStartUp(AppHostContext *host) {
    // Made by the start-up's last step; never destroyed before the process ends.
    auto root = std::make_shared<MyApp *>(nullptr);
    // Named first: g++ 12 destroys temporaries inside a co_await expression twice.
    std::function<void()> showRoot = [host, root] {
        *root = new MyApp();
        host->setContent(*root);
        host->showWindow();
    };
    AppEntry::AfterFirstFrame afterFirstFrame = [root](std::function<void()> work) {
        (*root)->afterFirstFrame(std::move(work));
    };
    co_await AppEntry::startUp(std::move(showRoot), std::move(afterFirstFrame));
}
}  // namespace

extern "C" __attribute__((visibility("default"))) void ravo_app_main(AppHostContext *host) {
    host->flushLogs = [] { FileLogger::flushNow(); };
    host->reportUncaught = [](std::exception_ptr error) { ErrorGuard::report(error); };
    AppEntry::installPrintHook();
    installDesktopUrlOpener();
    installDesktopClipboard();
    installDesktopShare();
    WheelGuard::install();
    // Every scan button (add a device, registration) opens the one scanner.
    qrScannerOpener() = &openQrScanner;
    // The arguments reach the entry but nothing reads them.
    startDetached(runStartUp(host));
}

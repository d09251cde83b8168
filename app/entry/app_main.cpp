// The app library's entry, called once by the program on the UI thread after
// the first library's (first_main.cpp) has drawn the first screen.

#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/host_interface.h"
#include "entry/app_entry.h"
#include "entry/my_app.h"
#include "platform/gui/desktop_clipboard.h"
#include "platform/gui/desktop_share_backend.h"
#include "platform/gui/desktop_url_opener.h"
#include "screens/devices/qr_scan_desktop_page.h"
#include "screens/signin/auth_gate.h"
#include "screens/widgets/sign_in_widgets.h"
#include "screens/widgets/wheel_guard.h"

namespace {
QCoro::Task<> runStartUp(AppHostContext *host) {
    // The root screen is up: what it lacks is what the consent gate shows
    // once the user has agreed, handed in when everything before is done.
    // Named first: g++ 12 destroys temporaries inside a co_await expression twice.
    std::function<void()> showRoot = [] { MyApp::setSignInGate([] { return new AuthGate(); }); };
    AppEntry::AfterFirstFrame afterFirstFrame = host->afterFirstFrame;
    co_await AppEntry::startUp(std::move(showRoot), std::move(afterFirstFrame));
}
}  // namespace

extern "C" __attribute__((visibility("default"))) void ravo_app_main(AppHostContext *host) {
    installDesktopUrlOpener();
    installDesktopClipboard();
    installDesktopShare();
    WheelGuard::install();
    // Every scan button (add a device, registration) opens the one scanner.
    qrScannerOpener() = &openQrScanner;
    // The arguments reach the entry but nothing reads them; a test of the
    // program asks to see them.
    if (qEnvironmentVariableIsSet("RAVO_HOST_TEST_ARGUMENTS")) {
        QString line = QStringLiteral("[ENTRY] arguments count=%1").arg(host->arguments.size());
        for (const QString &argument : host->arguments) line += QStringLiteral(" [") + argument + QLatin1Char(']');
        appPrint(line);
    }
    startDetached(runStartUp(host));
}

// The first library's entry, called once by the program on the UI thread
// before the app library is loaded: it draws the first screen. The app
// library links this one and goes on from there (app_main.cpp).

#include "core/allocator_settings.h"
#include "core/error_guard.h"
#include "core/file_logger.h"
#include "core/host_interface.h"
#include "entry/app_entry.h"
#include "entry/my_app.h"
#include "screens/signin/privacy_consent_gate.h"

#include <QPointer>

extern "C" __attribute__((visibility("default"))) void ravo_app_first(AppHostContext *host) {
    // Before the first player: the pictures it frees must go back.
    AllocatorSettings::apply();
    host->flushLogs = [] { FileLogger::flushNow(); };
    host->reportUncaught = [](std::exception_ptr error) { ErrorGuard::report(error); };
    AppEntry::installPrintHook();
    try {
        AppEntry::prepareFirstScreen();
    } catch (...) {
        // The window still shows, in the language it starts with.
        ErrorGuard::report(std::current_exception());
    }
    // Never destroyed before the process ends.
    auto *root = new MyApp();
    host->setContent(root);
    host->showWindow();
    host->afterFirstFrame = [root = QPointer<MyApp>(root)](std::function<void()> work) {
        if (root) root->afterFirstFrame(std::move(work));
    };
    host->appNeededFirst = PrivacyConsentGate::isAccepted(PrivacyConsentGate::storedVersion());
}

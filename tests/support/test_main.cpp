// The main of every test executable: Qt on the offscreen platform, then
// GoogleTest.
#include <gtest/gtest.h>

#include "core/app_paths.h"
#include "support/loopback_stun.h"

#include <QDir>
#include <QHostAddress>
#include <QString>

#include <openssl/crypto.h>

#ifdef RAVO_TEST_WIDGETS
#include "screens/widgets/wheel_guard.h"

#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

// The leaks of the libraries below that the sanitizer build reports are the
// same whether a suite runs under ctest (which names the file too) or by hand.
extern "C" const char *__lsan_default_options() { return "suppressions=" RAVO_LSAN_SUPPRESSIONS ":print_suppressions=0"; }

QString screenShotDir() {
#ifdef RAVO_SCREENSHOT_DIR
    return QStringLiteral(RAVO_SCREENSHOT_DIR);
#else
    return QDir::tempPath() + QStringLiteral("/ravo_screens");
#endif
}

int main(int argc, char **argv) {
    // OpenSSL 3.0 frees every thread's state at exit, while a network thread
    // of Qt that is still ending frees its own again: a double free when the
    // suite returns (the program itself ends without exit handlers). Asked
    // first, OpenSSL registers no such handler; what it holds stays
    // reachable, so the leak check is unchanged.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    TestApplication app(argc, argv);
    TestApplication::setApplicationName(QStringLiteral("ravo_app_tests"));
    // Suites that link the code themselves are not beside the data folder.
    AppPaths::setModuleDir(QStringLiteral(RAVO_MODULE_DIR));
    // Flows that attach the peer-to-peer gate warm the STUN cache.
    installLoopbackStunLookup();
#ifdef RAVO_TEST_WIDGETS
    // The screens are made here, not through the library's entry: what that
    // installs on the application for every screen is installed here too.
    WheelGuard::install();
#endif
    return RUN_ALL_TESTS();
}

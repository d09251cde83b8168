// The main of every test executable: Qt on the offscreen platform, then
// GoogleTest.
#include <gtest/gtest.h>

#include "p2p/p2p_stun.h"

#include <QHostAddress>

#ifdef RAVO_TEST_WIDGETS
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    TestApplication app(argc, argv);
    TestApplication::setApplicationName(QStringLiteral("ravo_app_tests"));
    // Flows that attach the peer-to-peer gate warm the STUN cache, whose
    // servers are public names by default: no test may look them up. Only
    // loopback literals resolve; a test that wants more installs its own.
    P2pStunServers::setLookupForTests([](const QString &host, std::function<void(QList<QHostAddress>)> done) {
        const QHostAddress literal(host);
        done(literal.isLoopback() ? QList<QHostAddress>{literal} : QList<QHostAddress>{});
    });
    return RUN_ALL_TESTS();
}

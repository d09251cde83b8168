// The Secret Service backend against a private D-Bus daemon: libsecret and
// GIO are opened on first use, and the answers come from a real bus.
#ifndef _WIN32
#include "platform/secret_service_backend.h"
#include "support/private_session_bus.h"
#include "support/task_runner.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <memory>

using namespace Qt::Literals::StringLiterals;

TEST(SecretServiceBackendTest, AsksTheBusWhetherAServiceRunsAndFailsCleanlyWithoutOne) {
    if (!PrivateSessionBus::daemonInstalled()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/deps installs it)";
    auto bus = std::make_unique<PrivateSessionBus>();
    const QString failed = bus->start();
    ASSERT_TRUE(failed.isEmpty()) << failed.toStdString();
    const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus->address().toUtf8());

    EXPECT_FALSE(secret_service::available()) << "nobody owns org.freedesktop.secrets";
    // With no service (and no activation on this bus) nothing is kept and
    // nothing hangs.
    std::string error;
    EXPECT_FALSE(secret_service::store("token", "Veyra token", "s3cret", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(secret_service::lookup("token"), std::nullopt);
    secret_service::clear("token");

    QDBusConnection owner = QDBusConnection::connectToBus(bus->address(), u"secrets-owner"_s);
    ASSERT_TRUE(owner.isConnected());
    ASSERT_TRUE(owner.interface()->registerService(u"org.freedesktop.secrets"_s).isValid());
    EXPECT_TRUE(secret_service::available()) << "the name is owned";
    owner.interface()->unregisterService(u"org.freedesktop.secrets"_s);
    QDBusConnection::disconnectFromBus(u"secrets-owner"_s);
    EXPECT_FALSE(secret_service::available()) << "and given up again";

    // The bus goes away under GIO's shared connection: the next question
    // is answered no, and the run goes on.
    bus.reset();
    waitUntil([] { return false; }, 500);
    EXPECT_FALSE(secret_service::available());

    if (saved.isNull()) {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    } else {
        qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
    }
}
#endif

/*
 * Checks that libmosquitto's functions are resolved at run time, and that links fail with a clear
 * reason while the library cannot be used and connect once it can. The loaded library is shared by
 * the whole process, so the tests steer it through resetForTests: with a file name the next api()
 * tries that file, without one the installed library. The log buffer is shared as well and is
 * emptied before lines are counted.
 */
#include "messaging/mosquitto_library.h"

#include "core/log_buffer.h"
#include "messaging/mqtt_link.h"
#include "support/mosquitto_fixture.h"
#include "support/task_runner.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Counts lines, not occurrences: a line holding the text twice adds one.
int linesContaining(const QString &text) {
    int n = 0;
    for (const QString &line : LogBuffer::snapshot()) n += line.contains(text) ? 1 : 0;
    return n;
}

// Whatever a test opens, the suite goes on with the installed library.
class MosquittoLibraryTest : public ::testing::Test {
protected:
    void SetUp() override { LogBuffer::resetForTests(); }
    // Runs even after a failed ASSERT, so a test that stops halfway does not leave a wrong file
    // name to the next one.
    void TearDown() override { MosquittoLibrary::resetForTests(); }
};

TEST_F(MosquittoLibraryTest, ResolvesEveryFunctionFromTheInstalledLibrary) {
    MosquittoLibrary::resetForTests();
    const MosquittoApi *api = MosquittoLibrary::api();
    ASSERT_NE(api, nullptr) << MosquittoLibrary::error().toStdString();
    EXPECT_TRUE(api->complete());
    EXPECT_TRUE(MosquittoLibrary::error().isEmpty());
    EXPECT_EQ(MosquittoLibrary::api(), api);  // opened once
    // A successful load logs nothing that names the library.
    EXPECT_EQ(linesContaining(u"libmosquitto"_s), 0);

    // The table reaches the library itself, initialised: a client object is
    // made, has no socket before a connect, and goes.
    mosquitto *m = api->create("table-check", true, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(api->socket(m), -1);
    EXPECT_EQ(api->publish(m, nullptr, "t", 1, "x", 0, false), MOSQ_ERR_NO_CONN);
    EXPECT_STRNE(api->strerror(MOSQ_ERR_NO_CONN), "");
    api->destroy(m);
}

TEST_F(MosquittoLibraryTest, WithoutTheLibraryALinkFailsWithTheReasonAndTheNextOneConnects) {
    RAVO_REQUIRE_MOSQUITTO();
    MosquittoBroker broker;
    ASSERT_TRUE(broker.addUser(u"app-user"_s, u"app-secret"_s));
    QString error;
    // The broker is up and the credentials are valid before any failure is provoked, so the
    // failures below come from the client library. The same options connect at the end.
    ASSERT_TRUE(broker.start(&error)) << error.toStdString();
    MqttLinkOptions options;
    options.host = broker.host();
    options.port = broker.port();
    options.clientId = u"library-check"_s;
    options.username = u"app-user"_s;
    options.password = u"app-secret"_s;

    struct Case {
        const char *name;
        QString fileName;
        // Only the beginning is compared; whatever follows it in the message is left open.
        QString reason;  // how MosquittoLibrary::error() begins
    };
    // The rows fail at different stages: the first file cannot be opened, the second opens but has
    // no mosquitto_lib_init.
    const Case cases[] = {
        {"absent", u"libmosquitto-absent.so.1"_s, u"libmosquitto could not be opened: libmosquitto-absent.so.1"_s},
        // A library of that name that is not libmosquitto.
        {"another library", u"libc.so.6"_s, u"libmosquitto lacks mosquitto_lib_init (libc.so.6)"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogBuffer::resetForTests();
        // Must come before api(), because the outcome of opening is kept until the next reset.
        MosquittoLibrary::resetForTests(c.fileName);
        EXPECT_EQ(MosquittoLibrary::api(), nullptr);
        const QString reason = MosquittoLibrary::error();
        EXPECT_TRUE(reason.startsWith(c.reason)) << reason.toStdString();

        // Twice: the links fail alike, the log says it once.
        for (int i = 0; i < 2; ++i) {
            MqttLink link(options);
            const MqttConnectOutcome out = runTask(link.connectToBroker(5000), 10000);
            EXPECT_EQ(out.result, MqttConnectResult::Failed);
            EXPECT_EQ(out.error, u"the MQTT client could not be created: "_s + reason);
            EXPECT_FALSE(link.isConnected());
            QString why;
            EXPECT_FALSE(link.publish(u"t/x"_s, "x", 1, false, &why));
            EXPECT_EQ(why, u"not connected"_s);
            EXPECT_FALSE(link.subscribe(u"t/#"_s, 1, &why));
            // Ending a link that never got a client has to be harmless, in both ways of ending it.
            link.abort();
            link.disconnectFromBroker();
        }
        // Both counts are 1, so the single line with the reason is the one tagged [MQTT-IO],
        // although api() and two links met the same failure.
        EXPECT_EQ(linesContaining(reason), 1) << LogBuffer::snapshot().join(u'\n').toStdString();
        EXPECT_EQ(linesContaining(u"[MQTT-IO] "_s + reason), 1);
    }

    // Pointed back at the installed library, a new link connects.
    MosquittoLibrary::resetForTests();
    MqttLink link(options);
    const MqttConnectOutcome out = runTask(link.connectToBroker(5000), 10000);
    EXPECT_EQ(out.result, MqttConnectResult::Accepted) << out.error.toStdString();
    link.disconnectFromBroker();
}

}  // namespace

// The device session's bootstrap with the cloud stand-in: every reply the
// cloud may give, the number of attempts and their spacing on the app clock,
// and what reaches the log.

#include "cloud/app_auth_api.h"
#include "cloud/app_server_failover.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/log_buffer.h"
#include "messaging/app_mqtt_session.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/fake_clock.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QTcpServer>

#include <memory>
#include <optional>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// Drives AppMqttSession::connect() against a simulated cloud and checks the AppMqttStatus that
// comes back. Most tests replace the bootstrap reply with a fault; the result lands in a shared
// optional, and as long as that is empty the connect is still running. Time moves only when a test
// advances the fake clock, so event pumping and clock steps must alternate. Printed log lines
// serve as the marks that tell a test how far the session has got. Sign-in, session and log state
// outlive a single test, which is why the fixture resets them.
const QString kPhone = u"13800138000"_s;
// Lower case here, while the cloud is given kUid.toUpper(). The check that the request carries the
// upper-cased form would prove nothing if this were already upper case.
const QString kUid = u"0123456789abcdef0123456789abcdef"_s;
const QString kBootstrap = u"/api/app/device/bootstrap"_s;

// The parameters are taken by value so that the coroutine keeps its own copies after
// startDetached() has returned. The shared optional also stays alive if a failed ASSERT leaves the
// test while the connect is still running.
QCoro::Task<> connectInto(QPointer<AppMqttSession> session, std::shared_ptr<std::optional<AppMqttStatus>> out) {
    AppMqttStatus status = co_await session->connect();
    *out = status;
}

class MqttBootstrapTest : public ::testing::Test {
protected:
    // The token exists only after addUser(), so signIn(token) has to follow this. The user is
    // added before bindDevice() refers to its phone.
    void SetUp() override {
        LogBuffer::resetForTests();
        resetAppMqttSessionForTests();
        AppAuthApi::resetForTests();
        cloudsim::SimUser user;
        user.phone = kPhone;
        user.password = u"demo1234"_s;
        user.boundUids = {kUid.toUpper()};
        token = sim().addUser(user);
        cloudsim::DeviceMqtt mqtt;
        mqtt.deviceId = u"dev-x"_s;
        sim().bindDevice(kPhone, kUid.toUpper(), mqtt);
        // No broker listens here: a bootstrap that succeeds ends in socket
        // failures, which these tests do not look at.
        sim().setBroker(u"127.0.0.1"_s, closedPort(), false);
    }
    void TearDown() override {
        AppAuthApi::resetForTests();
        resetAppMqttSessionForTests();
    }

    // Port 0 lets the system pick a free port. The server is destroyed on return, which closes
    // that port again.
    static quint16 closedPort() {
        QTcpServer s;
        s.listen(QHostAddress::LocalHost, 0);
        return s.serverPort();
    }

    cloudsim::CloudSim &sim() { return cloud.sim(); }
    // Counts since the last clearJournal(), so a test that connects a second time has to clear the
    // journal first.
    int bootstraps() { return int(sim().journal(kBootstrap).size()); }

    // Takes the token as a parameter so that a test can also sign in with one the cloud does not
    // know.
    void signIn(const QString &withToken) {
        AppAuthApi::setCurrent(AppUserSession(withToken, kPhone, kPhone, u"user"_s, {kUid}, AppMembership::defaults()));
    }

    // Runs connect() to its end, moving the app clock through the bootstrap
    // retries: `attempts` requests are expected, 2 s and then 4 s apart.
    AppMqttStatus connectExpecting(int attempts) {
        // The waits below look for "attempt=n done"; a line left by an earlier connect would
        // satisfy them at once.
        LogBuffer::resetForTests();
        QPointer<AppMqttSession> session = createAppMqttSession(kUid, {}, {});
        auto out = std::make_shared<std::optional<AppMqttStatus>>();
        startDetached(connectInto(session, out));
        for (int n = 1; n <= attempts; ++n) {
            const QString done = u"[MQTT-IO] step1 attempt=%1 done"_s.arg(n);
            // A result that comes early also ends the wait; the request count at the end then
            // shows the missing attempts.
            EXPECT_TRUE(waitUntil([&] { return printed(done) || out->has_value(); })) << "attempt " << n;
            if (n < attempts && !out->has_value()) {
                // The next attempt waits for n × 2 s, not a millisecond less.
                pumpEvents(5);
                // The pump before this lets the session get from its log line into the pause,
                // since time moved earlier would not count towards it. For three attempts the
                // steps are 1999 + 1 ms, then 3999 + 1 ms.
                clock.advance(n * 2'000 - 1);
                // Gives a request sent too early the time to show up in the journal before the
                // count is checked.
                pumpEvents(20);
                EXPECT_EQ(bootstraps(), n);
                clock.advance(1);
            }
        }
        // Past the bootstrap, a connect to the closed broker port retries
        // after 500 ms and 1500 ms.
        for (int i = 0; i < 50 && !out->has_value(); ++i) {
            pumpEvents(5);
            clock.advance(500);
        }
        EXPECT_TRUE(waitUntil([&] { return out->has_value(); }));
        EXPECT_EQ(bootstraps(), attempts);
        delete session.data();
        // ASSERT macros need a function returning void, so the checks above let the code run on;
        // value_or() keeps a missing result from being read.
        return out->value_or(AppMqttStatus{});
    }

    // Members are built in this order and destroyed in reverse. env is constructed from cloud, so
    // cloud has to stand before it.
    TempHome home;
    FakeClock clock;
    CloudSimInstance cloud;
    CloudTestEnv env{cloud};
    QString token;
};

TEST_F(MqttBootstrapTest, RefusalsAndBadRepliesGiveTheirTextsAndFlagsAfterThreeAttempts) {
    struct Case {
        const char *name;
        cloudsim::Fault fault;
        QString message;
        bool refused = false;
        bool unbound = false;
    };
    // The 200 rows show what is checked: JSON, object, code, mqtt object, then its fields. A
    // missing code counts as -1. A message is passed on with its outer blanks, but one of blanks
    // only gives way to the code, as with code 7. The port "1883" as a string counts as missing.
    const std::vector<Case> cases = {
        {"403 with 1003", cloudsim::Fault::status(403, R"({"code":1003,"message":"x"})"), u"该设备已不在本账号名下"_s,
         true, true},
        {"403 with another code", cloudsim::Fault::status(403, R"({"code":2001})"), u"当前账号无权访问该设备"_s, true},
        {"403 without a code", cloudsim::Fault::status(403, "oops", "text/plain"), u"当前账号无权访问该设备"_s, true},
        {"404", cloudsim::Fault::status(404, R"({"code":0})"), u"服务端拒绝(uid无效或未登记): HTTP 404"_s, true},
        {"500", cloudsim::Fault::status(500, R"({})"), u"服务端拒绝(uid无效或未登记): HTTP 500"_s, false},
        {"200 with no JSON", cloudsim::Fault::notJson(), u"服务端返回格式错误(JSON解析失败)"_s},
        {"200 with an array", cloudsim::Fault::status(200, "[1,2]"), u"服务端返回格式错误"_s},
        {"200 with a message and no code", cloudsim::Fault::status(200, R"({"message":" 设备维护中 "})"),
         u" 设备维护中 "_s},
        {"200 with an empty object", cloudsim::Fault::status(200, "{}"), u"服务端返回错误 code=-1"_s},
        {"200 with a blank message and code 7", cloudsim::Fault::status(200, R"({"code":7,"message":"  "})"),
         u"服务端返回错误 code=7"_s},
        {"code 0 without mqtt", cloudsim::Fault::status(200, R"({"code":0,"mqtt":"x"})"), u"服务端未返回 mqtt 参数"_s},
        {"mqtt without a port",
         cloudsim::Fault::status(200, R"({"code":0,"mqtt":{"host":"h","client_id":"c","username":"u","password":"p","port":"1883"}})"),
         u"服务端 mqtt 参数不完整"_s},
        {"mqtt without a password",
         cloudsim::Fault::status(200, R"({"code":0,"mqtt":{"host":"h","client_id":"c","username":"u","port":1883}})"),
         u"服务端 mqtt 参数不完整"_s},
    };
    signIn(token);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the previous row's fault would remain, and its three requests would be
        // added to this row's count.
        sim().clearFaults();
        sim().clearJournal();
        sim().addFault(kBootstrap, c.fault);
        const AppMqttStatus status = connectExpecting(3);
        EXPECT_FALSE(status.connected);
        EXPECT_EQ(status.message, c.message);
        EXPECT_EQ(status.refused, c.refused);
        EXPECT_EQ(status.deviceUnbound, c.unbound);
        EXPECT_FALSE(status.loginExpired);
        EXPECT_FALSE(status.mcuVersion.has_value());
    }
}

TEST_F(MqttBootstrapTest, TransientFailuresReturnAfterOneAttempt) {
    signIn(token);
    sim().addFault(kBootstrap, cloudsim::Fault::hang());
    QPointer<AppMqttSession> session = createAppMqttSession(kUid, {}, {});
    auto out = std::make_shared<std::optional<AppMqttStatus>>();
    startDetached(connectInto(session, out));
    // The request must have reached the cloud before the clock moves, so that its time-out is
    // already running; it ends at 9,999 + 1 = 10,000 ms.
    ASSERT_TRUE(waitUntil([&] { return bootstraps() == 1; }));
    clock.advance(9'999);
    pumpEvents(20);
    EXPECT_FALSE(out->has_value());
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return out->has_value(); }));
    EXPECT_TRUE((*out)->message.startsWith(u"bootstrap timeout: "_s)) << (*out)->message.toStdString();
    EXPECT_TRUE(printed(u"[MQTT-IO] step1 transient, yield to outer reconnect"_s));
    // A refusal is tried three times, but a time-out ends the connect after this one request.
    EXPECT_EQ(bootstraps(), 1);
    delete session.data();
}

TEST_F(MqttBootstrapTest, ACloudCertificateOfAnotherCaIsATransientTlsFailure) {
    TestCa other(u"Other CA"_s);
    CloudTestEnv::trust(other);
    signIn(token);
    QPointer<AppMqttSession> session = createAppMqttSession(kUid, {}, {});
    auto out = std::make_shared<std::optional<AppMqttStatus>>();
    startDetached(connectInto(session, out));
    // The clock is not advanced in this test, so a 2 s retry pause could not end. That a result
    // arrives shows there was none.
    ASSERT_TRUE(waitUntil([&] { return out->has_value(); }));
    EXPECT_TRUE((*out)->message.startsWith(u"TLS handshake aborted: "_s)) << (*out)->message.toStdString();
    EXPECT_TRUE((*out)->message.contains(u"证书校验失败("_s));
    delete session.data();
}

TEST_F(MqttBootstrapTest, ExpiredSignInIsClearedButAValidTokenMeansTheDeviceLeft) {
    // This fault stays in force for both halves; only the token differs, and it decides between an
    // unbound device and an expired sign-in.
    sim().addFault(kBootstrap, cloudsim::Fault::status(403, R"({"code":1001})"));
    signIn(token);
    AppMqttStatus status = connectExpecting(3);
    EXPECT_EQ(status.message, u"该设备已不在本账号名下"_s);
    EXPECT_TRUE(status.deviceUnbound);
    EXPECT_TRUE(status.refused);
    EXPECT_TRUE(printed(u"[APP-BOOT] 1001 but token still valid -> device unbound, not a logout"_s));
    EXPECT_TRUE(AppAuthApi::current().has_value());

    signIn(u"not-a-token-of-this-cloud"_s);
    // Otherwise the first half's three requests would count, and the check after attempt 1 would
    // find 4.
    sim().clearJournal();
    status = connectExpecting(3);
    EXPECT_EQ(status.message, u"登录已失效，请重新登录"_s);
    EXPECT_TRUE(status.loginExpired);
    EXPECT_FALSE(status.refused);
    EXPECT_FALSE(AppAuthApi::current().has_value()) << "the saved sign-in is cleared";
}

TEST_F(MqttBootstrapTest, RequestCarriesTheUpperCasedNumberAndTheLogNeverThePassword) {
    signIn(token);
    const QJsonObject payload = sim().bootstrapPayload(kPhone, kUid.toUpper());
    const QString password = payload.value(u"mqtt"_s).toObject().value(u"password"_s).toString();
    // Every string contains the empty one, so with an empty password the log check below would
    // fail on every line.
    ASSERT_FALSE(password.isEmpty());
    const AppMqttStatus status = connectExpecting(1);
    EXPECT_FALSE(status.connected);  // nobody listens on the broker port
    const cloudsim::JournalEntry request = sim().journal(kBootstrap).value(0);
    EXPECT_EQ(QJsonDocument::fromJson(request.body).object().value(u"uid"_s).toString(), kUid.toUpper());
    EXPECT_EQ(request.header("authorization").value_or(QByteArray()), "Bearer " + token.toUtf8());
    EXPECT_TRUE(printed(u"[APP-BOOT] request uid="_s + kUid.toUpper()));
    EXPECT_TRUE(printed(u"[APP-BOOT] parsed mqtt host=127.0.0.1"_s));
    EXPECT_TRUE(printed(u"[MQTT-IO] step2: clientId="_s));
    EXPECT_TRUE(printed(u"[MQTT-IO] step3 SOCKET-FAIL"_s));
    for (const QString &line : LogBuffer::snapshot())
        EXPECT_FALSE(line.contains(password)) << line.toStdString();
    EXPECT_TRUE(appP2pFeatureEnabled());
}

TEST_F(MqttBootstrapTest, OnTheBackupAnUnknownSignInProbesThePrimaryAtMostEveryTenSeconds) {
    signIn(token);
    AppServerFailover::instance().switchTo(true, u"test"_s);
    sim().setHealth(cloudsim::Health::Unavailable);
    sim().addFault(kBootstrap, cloudsim::Fault::status(403, R"({"code":1001})"));
    // The attempts fall at 0, 2 and 6 s on the app clock, all within the ten seconds that one
    // probe covers.
    const AppMqttStatus status = connectExpecting(3);
    EXPECT_EQ(status.message, u"备用服务器尚未同步本次登录"_s);
    EXPECT_FALSE(status.refused);
    EXPECT_FALSE(status.loginExpired);
    EXPECT_EQ(sim().journal(u"/api/health"_s).size(), 1) << "three attempts within 6 s, one probe";
    EXPECT_TRUE(AppServerFailover::instance().onBackup());

    // Once the primary answers, the next refusal switches back to it.
    sim().setHealth(cloudsim::Health::Ok);
    // Takes the clock past the probe interval, so that the next refusal may ask the primary again.
    clock.advance(10'000);
    sim().clearJournal();
    LogBuffer::resetForTests();
    // Started by hand instead of through connectExpecting(), because the switch has to be checked
    // right after the first attempt.
    QPointer<AppMqttSession> session = createAppMqttSession(kUid, {}, {});
    auto out = std::make_shared<std::optional<AppMqttStatus>>();
    startDetached(connectInto(session, out));
    ASSERT_TRUE(waitUntil([&] { return printed(u"step1 attempt=1 done"_s); }));
    EXPECT_TRUE(printed(u"msg=正在切回主服务器"_s));
    EXPECT_FALSE(AppServerFailover::instance().onBackup());
    // The connect goes on with its attempts on the primary; let it end.
    for (int n = 2; n <= 3; ++n) {
        pumpEvents(5);
        // The same spacing as before: 2 s ahead of attempt 2, 4 s ahead of attempt 3.
        clock.advance((n - 1) * 2'000);
        const QString done = u"step1 attempt=%1 done"_s.arg(n);
        ASSERT_TRUE(waitUntil([&] { return printed(done); }));
    }
    // The session may be deleted only once its connect() has ended.
    ASSERT_TRUE(waitUntil([&] { return out->has_value(); }));
    delete session.data();
}

}  // namespace

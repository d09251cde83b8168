// The home controller's life from end to end, against a real broker, the
// cloud stand-in and the device stand-in: what a closed screen leaves on the
// broker, a new screen taking over from one being closed, and how a device
// the account may not use is knocked at again only after its minute.

#include "cloud/app_auth_api.h"
#include "core/app_clock.h"
#include "core/log_buffer.h"
#include "devices/local_device_link.h"
#include "home/home_page_state.h"
#include "hub/device_presence.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/app_presence_heartbeat.h"
#include "home_test_support.h"
#include "support/cloud_test_env.h"
#include "support/devicesim_fixture.h"
#include "support/fake_clock.h"
#include "support/mqtt_probe.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>

#include <memory>
#include <optional>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

using home_test::bootstrapRefusal;
using home_test::brokerClients;
using home_test::kBootstrapPath;

// The retained presence frame on the device's "down/app_presence" topic as a
// fresh subscriber sees it: its "app_online", or none before it arrives.
std::optional<bool> retainedAppOnline(const QList<ProbeMessage> &messages) {
    std::optional<bool> online;
    for (const ProbeMessage &m : messages) {
        if (!m.retain || !m.topic.endsWith(u"/down/app_presence"_s)) continue;
        const QJsonValue v = QJsonDocument::fromJson(m.payload).object().value(u"app_online"_s);
        if (v.isBool()) online = v.toBool();
    }
    return online;
}

class HomeLifecycleE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        home_test::resetHomeServices();
    }
    void TearDown() override {
        states.clear();
        pumpEvents(50);
        home_test::resetHomeServicesAfterTest();
    }

    void useQuietPresenceWorker() { home_test::useQuietPresenceWorker(presenceContext); }

    void startWorld() {
        QString error;
        ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) << error.toStdString();
        env = std::make_unique<CloudTestEnv>(world.cloudInstance());
        session = home_test::signIn(world.token(), world.phone(), {world.uid()});
    }

    HomePageState &makeState() {
        HomePage page{.session = *session, .onLogout = []() -> QCoro::Task<> { co_return; }};
        states.push_back(std::make_unique<HomePageState>(page, HomeCollaborators::recording(journal)));
        return *states.back();
    }

    // Mounts the controller as the view does and waits for its start-up and
    // its one card.
    QString startUp(HomePageState &s) {
        s.initState();
        s.onFirstFrame();
        EXPECT_TRUE(waitUntil([&] { return s.startedUp(); }, 20'000)) << printedLines().join(u'\n').toStdString();
        EXPECT_EQ(s._devices.size(), 1);
        return s._devices.isEmpty() ? QString() : s._devices.front().id;
    }

    std::string describeClients(const QSet<QString> &baseline) {
        return (QStringList(brokerClients(world.broker()).values()).join(u' ') + u"\nbaseline "_s +
                QStringList(baseline.values()).join(u' '))
            .toStdString();
    }

    static int bootstrapAttempts() { return printedCount(u"[MQTT-IO] step1 attempt="_s); }

    TempHome home;
    DeviceWorld world;
    std::unique_ptr<CloudTestEnv> env;
    std::optional<AppUserSession> session;
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    std::vector<std::unique_ptr<HomePageState>> states;
    std::shared_ptr<QObject> presenceContext = std::make_shared<QObject>();
};

// On the real clock, with the real presence worker and its links.
TEST_F(HomeLifecycleE2eTest, AfterDisposeTheBrokerHasItsBaselineClientsAndKeepsTheAppOfflineForNewcomers) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    const QSet<QString> baseline = brokerClients(world.broker());

    HomePageState &s = makeState();
    const QString c = startUp(s);
    ASSERT_FALSE(c.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return s.card(c)->isConnected; }, 20'000));
    // The device's session and its presence link are on the broker, and the
    // presence link has said the app is watching.
    ASSERT_TRUE(waitUntil([&] { return brokerClients(world.broker()).size() == baseline.size() + 2; }, 20'000))
        << describeClients(baseline);
    {
        const std::unique_ptr<MqttProbe> before = world.probe({u"devices/#"_s});
        ASSERT_TRUE(before);
        EXPECT_TRUE(before->waitFor([](const QList<ProbeMessage> &m) { return retainedAppOnline(m) == true; }, 10'000));
    }

    s.dispose();
    ASSERT_TRUE(waitUntil([&] { return brokerClients(world.broker()) == baseline; }, 20'000))
        << describeClients(baseline);
    EXPECT_EQ(DeviceStorageApi::mqttSessionFor(world.uid()), nullptr);

    // Whoever subscribes later learns from the retained frame that no app
    // watches the device any more.
    const std::unique_ptr<MqttProbe> after = world.probe({u"devices/#"_s});
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->waitFor([](const QList<ProbeMessage> &m) { return retainedAppOnline(m).has_value(); }, 10'000));
    EXPECT_EQ(retainedAppOnline(after->messages()), false);
}

// A new home screen is built while the old one is still up, the old one is
// closed, and only then does the new one mount: it must not lose anything to
// the old one's late teardown. Real clock and presence worker.
TEST_F(HomeLifecycleE2eTest, AControllerBuiltBeforeTheOldOneIsDisposedAndStartedAfterWorksFully) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    const QSet<QString> baseline = brokerClients(world.broker());

    HomePageState &older = makeState();
    const QString a = startUp(older);
    ASSERT_FALSE(a.isEmpty());
    ASSERT_TRUE(waitUntil([&] { return older.card(a)->isConnected; }, 20'000));

    HomePageState &newer = makeState();
    older.dispose();
    newer.initState();
    newer.onFirstFrame();
    ASSERT_TRUE(waitUntil([&] { return newer.startedUp(); }, 20'000)) << printedLines().join(u'\n').toStdString();
    ASSERT_EQ(newer._devices.size(), 1);
    const QString b = newer._devices.front().id;
    ASSERT_TRUE(waitUntil([&] { return newer.card(b)->isConnected; }, 20'000))
        << printedLines().join(u'\n').toStdString();
    EXPECT_EQ(newer.card(b)->cloudStatusMessage, u"MQTT 已连接，设备在线"_s);

    AppMqttSession *mine = newer.session(b);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(DeviceStorageApi::mqttSessionFor(world.uid()), mine);
    EXPECT_EQ(older.session(a), nullptr);
    EXPECT_TRUE(LogFeedbackContextHook::isOwnedBy(&newer));
    EXPECT_TRUE(bool(AppPresenceHeartbeat::instance().onMcuAlive));

    // The old screen's session has left the broker; the new one's session and
    // the device's presence link are there, and the link says the app watches.
    ASSERT_TRUE(waitUntil([&] { return brokerClients(world.broker()).size() == baseline.size() + 2; }, 20'000))
        << describeClients(baseline);
    EXPECT_TRUE(AppPresenceHeartbeat::instance().hasConnect(world.uid()));
    const std::unique_ptr<MqttProbe> probe = world.probe({u"devices/#"_s});
    ASSERT_TRUE(probe);
    EXPECT_TRUE(probe->waitFor([](const QList<ProbeMessage> &m) { return retainedAppOnline(m).has_value(); }, 10'000));
    EXPECT_EQ(retainedAppOnline(probe->messages()), true);
    // Still so a little later, once anything the old screen left running
    // has had its turn.
    pumpEvents(300);
    EXPECT_TRUE(mine->isConnected());
    EXPECT_TRUE(AppPresenceHeartbeat::instance().hasConnect(world.uid()));
    EXPECT_EQ(DeviceStorageApi::mqttSessionFor(world.uid()), mine);

    newer.dispose();
    ASSERT_TRUE(waitUntil([&] { return brokerClients(world.broker()).size() == baseline.size() + 1; }, 20'000))
        << describeClients(baseline);  // only the probe is left
}

// A device the account may not use: its connect is refused, and the
// connection watchdog, although it looks every 5 s, knocks again only once
// the refused connect's minute has passed.
TEST_F(HomeLifecycleE2eTest, ARefusedDeviceIsAskedForAgainByTheFirstWatchdogPassAfterSixtySeconds) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    useQuietPresenceWorker();
    FakeClock clock;
    world.cloud().addFault(kBootstrapPath, bootstrapRefusal(403, 1400, "no").count(3));

    HomePageState &s = makeState();
    s.initState();
    s.onFirstFrame();
    // Start-up's connect makes the session's three tries, 2 s and 4 s apart.
    for (int i = 1; i <= 2; ++i) {
        ASSERT_TRUE(waitUntil([&] { return bootstrapAttempts() >= i; }, 20'000));
        pumpEvents(10);
        clock.advance(i * 2'000);
    }
    ASSERT_TRUE(waitUntil([&] { return s.startedUp(); }, 20'000)) << printedLines().join(u'\n').toStdString();
    ASSERT_EQ(s._devices.size(), 1);
    const QString c = s._devices.front().id;
    const qint64 refusedAt = AppClock::nowMs();
    ASSERT_TRUE(s.isRunning(s.mqttWatchdogTimer()));
    EXPECT_EQ(world.cloud().journal(kBootstrapPath).size(), 3);
    EXPECT_EQ(bootstrapAttempts(), 3);
    EXPECT_EQ(s._connectNotBefore.value(c), refusedAt + HomePageState::kRefusedRetryMs);
    EXPECT_FALSE(s.hasRetryTimer(c));
    EXPECT_FALSE(s.card(c)->isRegistered);

    const QString reconnectLine = u"[MQTT-WD] 主连接断开 device="_s + c;
    // Eleven watchdog passes, each finding the session down.
    for (qint64 at = HomePageState::kWatchdogMs; at < HomePageState::kRefusedRetryMs; at += HomePageState::kWatchdogMs) {
        clock.advance(HomePageState::kWatchdogMs);
        pumpEvents(20);
    }
    clock.advance(HomePageState::kWatchdogMs - 1);  // 59.999 s after the refusal
    pumpEvents(50);
    EXPECT_EQ(AppClock::nowMs(), refusedAt + HomePageState::kRefusedRetryMs - 1);
    EXPECT_EQ(world.cloud().journal(kBootstrapPath).size(), 3);
    EXPECT_EQ(bootstrapAttempts(), 3);
    EXPECT_EQ(printedCount(reconnectLine), 0);

    // The pass at 60 s reconnects; the cloud lets the device in this time.
    clock.advance(1);
    EXPECT_EQ(printedCount(reconnectLine), 1);
    ASSERT_TRUE(waitUntil([&] { return printed(u"[MQTT-WD] 重连结果 device="_s + c + u" connected=true"_s); }, 20'000))
        << printedLines().join(u'\n').toStdString();
    EXPECT_EQ(world.cloud().journal(kBootstrapPath).size(), 4);
    ASSERT_TRUE(waitUntil([&] { return s.card(c)->isConnected; }, 20'000));
    EXPECT_FALSE(s._connectNotBefore.contains(c));

    s.dispose();
    pumpEvents(20);
    // Lets the loops the reconnect started see the closed screen and end.
    for (int i = 0; i < 4; ++i) {
        clock.advance(HomePageState::kOfflineProbeEveryMs);
        pumpEvents(20);
    }
}

}  // namespace

// The sign-in gate's lifecycle rules seen from the device's side of a real
// broker: the signed-in home screen runs over the cloud stand-in and the
// device stand-in with the real presence worker and its links, and the test
// reads what reached the device and what the broker keeps for newcomers.

#include "cloud/app_auth_api.h"
#include "cloud/sentry_alerts.h"
#include "core/app_clock.h"
#include "core/app_lifecycle.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "devices/local_device_link.h"
#include "home/home_page_state.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/app_presence_heartbeat.h"
#include "screens/home/home_shell.h"
#include "screens/signin/auth_gate.h"
#include "support/cloud_test_env.h"
#include "support/devicesim_fixture.h"
#include "support/fake_clock.h"
#include "support/mqtt_probe.h"
#include "support/printed_lines.h"
#include "support/signed_in_services.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <memory>
#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {

using devicesim::ReceivedMessage;

// The "app_online" of a presence frame the device received; none for other
// messages and for frames without it.
std::optional<bool> appOnline(const ReceivedMessage &m) {
    if (m.kind() != u"app_presence"_s) return std::nullopt;
    const QJsonValue v = m.json().value(u"app_online"_s);
    if (!v.isBool()) return std::nullopt;
    return v.toBool();
}

bool isMediaStop(const ReceivedMessage &m) {
    return m.json().value(u"cmd"_s).toInt(-1) == int(PresenceCmdCode::mediaStop);
}

// The retained presence frame as a fresh subscriber sees it.
std::optional<bool> retainedAppOnline(const QList<ProbeMessage> &messages) {
    std::optional<bool> online;
    for (const ProbeMessage &m : messages) {
        if (!m.retain || !m.topic.endsWith(u"/down/app_presence"_s)) continue;
        const QJsonValue v = QJsonDocument::fromJson(m.payload).object().value(u"app_online"_s);
        if (v.isBool()) online = v.toBool();
    }
    return online;
}

std::string describe(const QList<ReceivedMessage> &messages) {
    QStringList lines;
    for (const ReceivedMessage &m : messages)
        lines.append(QString::number(m.seq) + u' ' + m.topic + u' ' + QString::fromUtf8(m.payload));
    return lines.join(u'\n').toStdString();
}

class AuthGateLifecycleBrokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        resetAll();
    }
    void TearDown() override {
        pumpEvents(50);
        AppPresenceHeartbeat::resetForTests();
        resetAll();
    }
    static void resetAll() {
        resetSignedInServicesForTests();
        HomeServerMaps::resetForTests();
    }

    // The standard gate with a home screen over the real home controller and
    // refreshes that end at once; the home screen's outside calls are noted.
    AuthGateServices services() {
        AuthGateServices s = AuthGateServices::standard();
        s.makeSignedOutPage = [](AuthGateServices::LoggedIn) -> QWidget * { return new QWidget; };
        s.makeHomePage = [j = homeJournal](HomePage page) -> QWidget * {
            return new HomeShell(std::move(page), HomeCollaborators::recording(j));
        };
        s.refreshBoundUids = []() -> QCoro::Task<> { co_return; };
        s.refreshProfile = []() -> QCoro::Task<> { co_return; };
        return s;
    }

    // Moves the fake clock in short steps and lets real I/O and the presence
    // worker's thread run in between, so that neither side's supervision
    // sees a silence the test made up.
    void advance(qint64 ms) {
        while (ms > 0) {
            const qint64 step = qMin<qint64>(ms, kStepMs);
            clock->advance(step);
            pumpEvents(kPumpMs);
            ms -= step;
        }
    }

    static constexpr qint64 kStepMs = 250;
    static constexpr int kPumpMs = 15;

    TempHome home;
    DeviceWorld world;
    std::unique_ptr<CloudTestEnv> env;
    std::shared_ptr<QStringList> homeJournal = std::make_shared<QStringList>();
    std::optional<FakeClock> clock;
};

// One signed-in run through a short blip, a long stay in the background and
// the end of the process, as the device and the broker see it.
TEST_F(AuthGateLifecycleBrokerTest, PauseResumeAndDetachReachTheDeviceAsTheRulesSay) {
    QString error;
    // The device reports often, so the links see it alive between the steps.
    ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/100)) << error.toStdString();
    env = std::make_unique<CloudTestEnv>(world.cloudInstance());
    AppAuthApi::saveSession(AppUserSession(world.token(), world.phone(), u"张三"_s, u"user"_s, {world.uid()},
                                           AppMembership::defaults()));
    AppAuthApi::resetForTests();
    clock.emplace();
    devicesim::DeviceSim &device = world.device();
    const QString uid = world.uid();

    auto gate = std::make_unique<AuthGate>(services());
    ASSERT_TRUE(waitUntil([&] { return gate->session().has_value(); }, 20'000));
    auto *homePage = dynamic_cast<HomeShell *>(gate->page());
    ASSERT_NE(homePage, nullptr);
    HomePageState &state = homePage->state();
    ASSERT_TRUE(waitUntil([&] { return state.startedUp(); }, 20'000)) << printedLines().join(u'\n').toStdString();
    ASSERT_EQ(state._devices.size(), 1);
    const QString card = state._devices.front().id;
    ASSERT_TRUE(waitUntil([&] { return state.card(card)->isConnected; }, 20'000))
        << printedLines().join(u'\n').toStdString();
    ASSERT_TRUE(waitUntil([&] { return AppPresenceHeartbeat::instance().hasConnect(uid); }, 20'000));
    ASSERT_TRUE(device.waitFor([](const ReceivedMessage &m) { return appOnline(m) == true; }, 10'000))
        << describe(device.journal());

    // The grace period of the first connect is over before the blips.
    DeviceStorageApi::inConnectGrace();
    advance(DeviceStorageApi::kConnectGraceMs + 1'000);
    ASSERT_FALSE(DeviceStorageApi::inConnectGrace());
    ASSERT_TRUE(AppPresenceHeartbeat::instance().hasConnect(uid));

    {
        SCOPED_TRACE("paused, back after 1.5 s");
        const quint64 from = device.lastSeq();
        gate->didChangeAppLifecycleState(AppLifecycleState::paused);
        advance(1'500);
        gate->didChangeAppLifecycleState(AppLifecycleState::resumed);
        EXPECT_FALSE(DeviceStorageApi::inConnectGrace());
        EXPECT_FALSE(gate->backgroundTimerRunning());
        EXPECT_FALSE(gate->presencePausedInBackground());
        // The online announcement of the resume reaches the device.
        EXPECT_TRUE(device.waitFor([](const ReceivedMessage &m) { return appOnline(m) == true; }, 5'000, from))
            << describe(device.journal());
        advance(DeviceStorageApi::kConnectGraceMs);  // past any 60 s timer that should not run
        EXPECT_EQ(printedCount(u"[PRESENCE] pauseAllPresence"_s), 0);
        EXPECT_TRUE(AppPresenceHeartbeat::instance().hasConnect(uid));
        for (const ReceivedMessage &m : device.journal()) {
            if (m.seq <= from) continue;
            EXPECT_NE(appOnline(m), std::optional<bool>(false)) << describe({m});
            EXPECT_FALSE(isMediaStop(m)) << describe({m});
        }
    }

    {
        SCOPED_TRACE("paused for 70 s");
        const quint64 from = device.lastSeq();
        gate->didChangeAppLifecycleState(AppLifecycleState::paused);
        advance(AuthGate::kBackgroundPresenceMs - kStepMs);
        EXPECT_EQ(printedCount(u"[PRESENCE] pauseAllPresence"_s), 0);
        advance(70'000 - AuthGate::kBackgroundPresenceMs + kStepMs);
        EXPECT_TRUE(printed(u"[PRESENCE] pauseAllPresence reason=background 60s sessions=1"_s))
            << printedLines().join(u'\n').toStdString();
        EXPECT_TRUE(gate->presencePausedInBackground());
        EXPECT_FALSE(AppPresenceHeartbeat::instance().hasConnect(uid));
        // The link closes quietly: no offline frame, no last will, no stop.
        pumpEvents(300);
        const quint64 pausedAt = device.lastSeq();
        for (const ReceivedMessage &m : device.journal()) {
            if (m.seq <= from) continue;
            EXPECT_NE(appOnline(m), std::optional<bool>(false)) << describe({m});
            EXPECT_FALSE(isMediaStop(m)) << describe({m});
        }

        gate->didChangeAppLifecycleState(AppLifecycleState::resumed);
        EXPECT_TRUE(DeviceStorageApi::inConnectGrace());
        EXPECT_FALSE(gate->presencePausedInBackground());
        EXPECT_TRUE(device.waitFor([](const ReceivedMessage &m) { return appOnline(m) == true; }, 10'000, pausedAt))
            << describe(device.journal());
        EXPECT_TRUE(waitUntil([&] { return AppPresenceHeartbeat::instance().hasConnect(uid); }, 10'000));
        advance(2'000);
    }

    {
        SCOPED_TRACE("detached");
        const quint64 from = device.lastSeq();
        gate->didChangeAppLifecycleState(AppLifecycleState::detached);
        EXPECT_TRUE(gate->presencePausedInBackground());
        EXPECT_TRUE(device.waitFor(isMediaStop, 10'000, from)) << describe(device.journal());
        // The stop's wait for its acknowledgement ends either way.
        advance(5'000);
        const std::unique_ptr<MqttProbe> probe = world.probe({u"devices/#"_s});
        ASSERT_TRUE(probe);
        EXPECT_TRUE(
            probe->waitFor([](const QList<ProbeMessage> &m) { return retainedAppOnline(m).has_value(); }, 10'000));
        EXPECT_EQ(retainedAppOnline(probe->messages()), false);
        EXPECT_FALSE(AppPresenceHeartbeat::instance().hasConnect(uid));
    }

    gate.reset();
    pumpEvents(50);
    // Lets what the closed home screen left running see it and end.
    advance(20'000);
}

}  // namespace

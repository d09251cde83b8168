// Sign-out from the security centre against a real broker, the cloud
// stand-in and the device stand-in: what the broker and the hotspot link keep
// afterwards.

#include "cloud/app_auth_api.h"
#include "cloud/sentry_alerts.h"
#include "core/app_clock.h"
#include "core/app_lifecycle.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "devices/local_device_link.h"
#include "home/home_page_state.h"
#include "home/log_feedback_context.h"
#include "hub/device_storage_api.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/app_presence_heartbeat.h"
#include "screens/home/home_shell.h"
#include "screens/me/account_pages.h"
#include "screens/me/me_page.h"
#include "screens/signin/auth_gate.h"
#include "support/cloud_test_env.h"
#include "support/devicesim_fixture.h"
#include "support/printed_lines.h"
#include "support/signed_in_services.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonObject>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// The client ids the broker's log shows connected now.
QSet<QString> brokerClients(const MosquittoBroker &broker) {
    // Both patterns are static, so they are compiled once although the tests poll this function
    // again and again. The space at the end makes the pattern match only if more text follows the
    // id.
    static const QRegularExpression connected(u"New client connected from \\S+ as (\\S+) "_s);
    // A line matches just one of the two alternatives, so the id lands in group 1 for a client
    // that left or timed out and in group 2 for a socket error.
    static const QRegularExpression gone(u"(?:Client (\\S+) (?:disconnected|closed its connection|has exceeded "
                                         u"timeout)|Socket error on client (\\S+), disconnecting)"_s);
    QSet<QString> ids;
    // The log is replayed from its start and the last event for an id wins. Connect a, connect b,
    // a disconnected gives {b}; if a connects again, it is back in the set.
    for (const QString &line : broker.log().split(u'\n')) {
        if (const auto m = connected.match(line); m.hasMatch()) {
            ids.insert(m.captured(1));
        } else if (const auto g = gone.match(line); g.hasMatch()) {
            // The group of the alternative that did not match is empty, which tells which one
            // holds the id. Removing an id that is not in the set does nothing.
            ids.remove(g.captured(1).isEmpty() ? g.captured(2) : g.captured(1));
        }
    }
    return ids;
}

// Fixture that runs the real AuthGate and HomeShell against a DeviceWorld. The test body starts
// the world and creates env from its cloud, while services() replaces only the parts of the gate
// that would get in the way. The gate is local to the test, so it is gone before TearDown resets
// the process-wide state.
class SecurityCentreBrokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        resetAll();
    }
    void TearDown() override {
        // Lets work still queued by the destroyed gate run before the state it may touch is reset.
        pumpEvents(50);
        AppPresenceHeartbeat::resetForTests();
        resetAll();
    }
    static void resetAll() {
        resetSignedInServicesForTests();
    }

    // Starts from the standard services and replaces four of them; the others, which the sign-out
    // relies on, stay as they are.
    AuthGateServices services() {
        AuthGateServices s = AuthGateServices::standard();
        // A bare named widget is enough here: the test recognises the signed-out page by its
        // object name.
        s.makeSignedOutPage = [](AuthGateServices::LoggedIn) -> QWidget * {
            auto *page = new QWidget;
            page->setObjectName(u"signedOut"_s);
            return page;
        };
        // The journal is captured by value as a shared pointer, so the page factory keeps it alive
        // by itself.
        s.makeHomePage = [j = homeJournal](HomePage page) -> QWidget * {
            HomeCollaborators c = HomeCollaborators::recording(j);
            // Pair codes go to the hotspot link itself: the sign-out is to
            // clear what the device handed over.
            const HomeCollaborators standard = HomeCollaborators::standard();
            c.notePairCode = standard.notePairCode;
            c.hasPairCode = standard.hasPairCode;
            return new HomeShell(std::move(page), std::move(c));
        };
        // Both refreshes finish at once and change nothing, so the session keeps the uid list and
        // profile the test saved.
        s.refreshBoundUids = []() -> QCoro::Task<> { co_return; };
        s.refreshProfile = []() -> QCoro::Task<> { co_return; };
        return s;
    }

    TempHome home;
    DeviceWorld world;
    // Created in the test body, since it needs the cloud of a world that has already started.
    // Declared after world, it is destroyed before it.
    std::unique_ptr<CloudTestEnv> env;
    std::shared_ptr<QStringList> homeJournal = std::make_shared<QStringList>();
};

TEST_F(SecurityCentreBrokerTest, SignOutReturnsTheBrokerToItsBaselineAndLeavesNoPairCode) {
    QString error;
    ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) << error.toStdString();
    env = std::make_unique<CloudTestEnv>(world.cloudInstance());
    // Taken before the gate exists, so it holds the clients that are there without the app. The
    // end of the test compares with this set, not with an empty one.
    const QSet<QString> baseline = brokerClients(world.broker());
    // The device reports once it is up: the cloud sees its main unit online
    // and keeps saying so on the device's push topic.
    ASSERT_TRUE(world.device().publishStatus());
    ASSERT_TRUE(waitUntil([&] { return world.cloud().mcuOnline(world.uid()) == true; }, 10'000));
    // The session is saved before the reset. The gate then has to find it without any sign-in
    // step, which the first wait below checks.
    AppAuthApi::saveSession(AppUserSession(world.token(), world.phone(), u"张三"_s, u"user"_s, {world.uid()},
                                           AppMembership::defaults()));
    AppAuthApi::resetForTests();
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
    // Proves that the app did connect. Without this step the final comparison with the baseline
    // would also pass if no connection had ever been made.
    ASSERT_TRUE(waitUntil([&] { return brokerClients(world.broker()).size() > baseline.size(); }, 20'000));
    // Told that the main unit is online, the home screen asks the device for
    // a hotspot pair code, which the device hands to this terminal.
    ASSERT_TRUE(waitUntil([&] { return LocalDeviceLink::hasPairCode(uid); }, 20'000))
        << printedLines().join(u'\n').toStdString();
    EXPECT_EQ(LocalDeviceLink::headers(uid).value(u"X-Local-Token"_s), world.pairCode());
    // Exactly one get_wifi may reach the device, and it has to carry this process's session id. A
    // missing field reads as -1.
    QList<QJsonObject> asked;
    for (const devicesim::ReceivedMessage &m : world.device().journal(u"cmd"_s))
        if (m.json().value(u"cmd"_s) == u"get_wifi"_s) asked.append(m.json());
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked.front().value(u"app_session_id"_s).toInteger(-1), qint64(DeviceStorageApi::_appSessionId()));

    SecurityCenterPage *security = homePage->mePage()->_openSecurityCenter();
    ASSERT_NE(homePage->logoutButton(), nullptr);
    homePage->logoutButton()->click();
    pumpEvents();
    LogoutConfirmDialog *ask = nullptr;
    // The dialog may hang below the gate's window or below the security page, so both are
    // searched. Hidden dialogs are passed over.
    for (LogoutConfirmDialog *d : gate->window()->findChildren<LogoutConfirmDialog *>())
        if (d->isVisible()) ask = d;
    if (!ask) {
        for (LogoutConfirmDialog *d : security->findChildren<LogoutConfirmDialog *>())
            if (d->isVisible()) ask = d;
    }
    ASSERT_NE(ask, nullptr);
    // Started right before the click so that only the sign-out is measured. The wait allows 10 s,
    // but the limit that counts is 2.5 s, half a second above the cap.
    QElapsedTimer took;
    took.start();
    ask->confirmButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !gate->session().has_value(); }, 10'000));
    EXPECT_LT(took.elapsed(), 2'500) << "the disconnects are capped at 2 s";
    // Polled, because the broker may log a disconnect a little after the app has finished. Equal
    // sets also mean that no baseline client was lost.
    ASSERT_TRUE(waitUntil([&] { return brokerClients(world.broker()) == baseline; }, 5'000))
        << QStringList(brokerClients(world.broker()).values()).join(u' ').toStdString();
    EXPECT_FALSE(LocalDeviceLink::hasPairCode(uid));
    ASSERT_NE(gate->page(), nullptr);
    EXPECT_EQ(gate->page()->objectName(), u"signedOut"_s);
}

}  // namespace

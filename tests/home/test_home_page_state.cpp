// The home controller against a real broker, the cloud stand-in and the
// device stand-in: a card from "connecting" to online, the outcomes of a
// failed connect, retries on the application clock, start-up and teardown
// (timers, hooks, the hub's registry, the broker's clients), and two
// controllers overlapping.

#include "device_call_state.h"
#include "cloud/app_auth_api.h"
#include "core/app_build.h"
#include "core/app_clock.h"
#include "core/error_guard.h"
#include "core/log_buffer.h"
#include "devices/local_device_link.h"
#include "home/home_page_state.h"
#include "hub/device_health_state.h"
#include "hub/device_presence.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/app_presence_heartbeat.h"
#include "home_test_support.h"
#include "support/cloud_test_env.h"
#include "support/devicesim_fixture.h"
#include "support/fake_clock.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

using home_test::bootstrapRefusal;
using home_test::brokerClients;
using home_test::kBootstrapPath;

// Everything the controller asks of the view.
struct PageViewLog {
    // Kept in order of arrival, so a test can check both how many notices the view was asked to
    // show and what they said.
    std::vector<HomeNotice> notices;
    int popsToFirst = 0;
    QStringList statusLines;  // each status line of the watched card as it changed

    // Attach after the card exists and before its connect starts, because only changes from then
    // on are recorded. The connections use the controller as their context and end with it; the
    // log itself must stay alive as long as the controller can still emit.
    void attach(HomePageState &state, const QString &cardId) {
        // Seeds the list with the line shown now, so the recorded sequence starts from the card's
        // initial text and not from its first change.
        if (const std::optional<DeviceItem> c = state.card(cardId)) statusLines << c->cloudStatusMessage.value_or(QString());
        QObject::connect(&state, &HomePageState::noticeRequested, &state,
                         [this](const HomeNotice &n) { notices.push_back(n); });
        QObject::connect(&state, &HomePageState::popToFirstRequested, &state, [this] { ++popsToFirst; });
        // changed is emitted for other changes too, so a line is added only when it differs from
        // the last one. A removed card is recorded as <gone>.
        QObject::connect(&state, &HomePageState::changed, &state, [this, &state, cardId] {
            const std::optional<DeviceItem> c = state.card(cardId);
            const QString line = c ? c->cloudStatusMessage.value_or(QString()) : u"<gone>"_s;
            if (statusLines.isEmpty() || statusLines.back() != line) statusLines << line;
        });
    }
};

// A test starts the world, then chooses the quiet presence worker and a fake clock if it needs
// them, and only then makes a controller, which copies the sign-in and runs on the clock in force.
// Progress is read from the controller's public maps, the printed lines and the cloud's journal of
// requests.
class HomePageStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        home_test::resetHomeServices();
    }
    void TearDown() override {
        // The controllers go first, and the loop then runs for 50 ms so that work they left queued
        // can finish before the services it uses are reset.
        states.clear();
        pumpEvents(50);
        home_test::resetHomeServicesAfterTest();
    }

    // Presence goes to a QuietPresenceWorker; its messages land in
    // `presenceInbox`.
    void useQuietPresenceWorker() { home_test::useQuietPresenceWorker(presenceContext, presenceInbox); }

    // The cloud environment needs a running cloud, and the sign-in needs the world's token, hence
    // the order. A failed ASSERT only leaves this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void startWorld() {
        QString error;
        ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) << error.toStdString();
        env = std::make_unique<CloudTestEnv>(world.cloudInstance());
        signIn(world.token());
    }
    // Replaces the sign-in that makeState() hands to the next controller. A wrong token given here
    // is how the tests produce an expired sign-in.
    void signIn(const QString &token) {
        session = home_test::signIn(token, world.phone(), {world.uid()});
    }

    // Needs a sign-in, since it dereferences session. The returned reference stays valid when a
    // second controller is added, because the vector moves its pointers and not the controllers
    // they own.
    HomePageState &makeState() {
        HomePage page{.session = *session, .onLogout = [this]() -> QCoro::Task<> {
                          ++logouts;
                          co_return;
                      }};
        states.push_back(std::make_unique<HomePageState>(page, HomeCollaborators::recording(journal)));
        return *states.back();
    }

    // Counts printed lines, so the number grows over the whole test and covers all controllers and
    // cards. Callers note the value before a connect and compare against that.
    static int bootstrapAttempts() { return printedCount(u"[MQTT-IO] step1 attempt="_s); }
    // The session tries its bootstrap three times, pausing 2 s and 4 s on the
    // application clock; this moves the clock over both pauses of one connect
    // whose first attempt comes after `before` attempts.
    void passBootstrapPauses(FakeClock &clock, int before) {
        // With before = 3 this waits for attempt 4 and moves 2 s, waits for attempt 5 and moves 4
        // s, and then waits for attempt 6.
        for (int i = 1; i <= 2; ++i) {
            ASSERT_TRUE(waitUntil([&] { return bootstrapAttempts() >= before + i; }, 20'000));
            // The line is printed when an attempt starts, but its pause begins only after the
            // reply. Running the loop first lets the pause be armed; a clock moved too early would
            // not end it.
            pumpEvents(10);
            clock.advance(i * 2'000);
        }
        ASSERT_TRUE(waitUntil([&] { return bootstrapAttempts() >= before + 3; }, 20'000));
    }
    // A connect that fails, run to its end.
    void failingConnect(FakeClock &clock, HomePageState &state, const QString &cardId) {
        // Shared with the detached coroutine, which may still be running when a failed assertion
        // leaves this function. A local bool would be gone by then.
        auto done = std::make_shared<bool>(false);
        // Read before the connect starts, or its first attempt could already be included and the
        // waits would be one attempt off.
        const int before = bootstrapAttempts();
        startDetached(flagWhenDone(state._connectDevice(cardId, world.uid()), done));
        ASSERT_NO_FATAL_FAILURE(passBootstrapPauses(clock, before));
        ASSERT_TRUE(waitUntil([&] { return *done; }, 20'000));
    }
    // Takes the task and the flag by value so that both live in the coroutine's own frame.
    // References would dangle once the caller's full expression ends.
    static QCoro::Task<> flagWhenDone(QCoro::Task<> task, std::shared_ptr<bool> done) {
        co_await std::move(task);
        *done = true;
    }

    // Drives a detached connect until the controller's card shows `done`.
    void connectAndWait(HomePageState &state, const QString &cardId, const std::function<bool()> &done,
                        int timeoutMs = 20'000) {
        // Waits for a condition on the card or the cloud, not for the end of the connect, because
        // tests often want an intermediate state. On a timeout the printed lines are added to the
        // failure.
        startDetached(state._connectDevice(cardId, world.uid()));
        ASSERT_TRUE(waitUntil(done, timeoutMs)) << printedLines().join(u'\n').toStdString();
    }

    TempHome home;
    // Declared before env: members are destroyed in reverse order, so the environment made from
    // this world's cloud goes before the world itself.
    DeviceWorld world;
    std::unique_ptr<CloudTestEnv> env;
    std::optional<AppUserSession> session;
    // Shared with the recording collaborators, which append a line for each call the controller
    // makes to them. This lets a test check calls that have no visible effect here.
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    std::vector<std::unique_ptr<HomePageState>> states;
    int logouts = 0;
    // Holds the raw messages sent to the presence worker when the quiet one is used, so that a
    // disconnect can be found without a real presence link.
    std::shared_ptr<QList<QByteArray>> presenceInbox = std::make_shared<QList<QByteArray>>();
    std::shared_ptr<QObject> presenceContext = std::make_shared<QObject>();
};

// Follows one card through its three status lines. The cloud connection registers the card, but
// only a status reply that reports the device online marks it connected.
TEST_F(HomePageStateTest, ACardGoesFromConnectingToCloudConnectedToOnlineWhenTheCloudConfirmsTheDevice) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    useQuietPresenceWorker();
    FakeClock clock;
    // Keeps the card in its middle state: the MQTT connect succeeds, while the handshake is told
    // that the device is not online yet.
    world.cloud().deviceCalls().setDeviceOnline(world.uid(), false);
    // These values return at the end of the test: the media choose the final status line, and 7
    // and 12 end up in the freshness maps.
    world.cloud().deviceCalls().setStatusExtra(
        world.uid(), QJsonObject{{u"status"_s, QJsonObject{{u"bridge_mode"_s, u"tf"_s},
                                                            {u"bridge_prefer"_s, u"usb"_s},
                                                            {u"mcu_session_id"_s, 7},
                                                            {u"seq"_s, 12}}}});

    HomePageState &state = makeState();
    state.initState();
    const QString c = state._addBoundDevice(world.uid(), u"我的车"_s);
    EXPECT_EQ(c, u"dev-001"_s);
    EXPECT_EQ(state.card(c)->cloudStatusMessage, u"正在连接云端..."_s);
    PageViewLog view;
    view.attach(state, c);
    // The clock counts all pauses of this length armed so far, so the rounds below are measured
    // from this starting value.
    const int pauses = clock.singleShotsArmed(HomePageState::kHandshakeEveryMs);

    // Waiting for isRegistered stops at the cloud connection; isConnected would wait for a
    // confirmation that the cloud is still withholding.
    ASSERT_NO_FATAL_FAILURE(connectAndWait(state, c, [&] { return state.card(c)->isRegistered; }));
    EXPECT_FALSE(state.card(c)->isConnected);
    EXPECT_EQ(state.card(c)->cloudStatusMessage, u"云已连接，正在确认设备…"_s);
    EXPECT_EQ(DeviceStorageApi::mqttSessionFor(world.uid()), state.session(c));
    EXPECT_TRUE(printed(u"[DEBUG] App MQTT connect result: connected=true, message="_s));
    EXPECT_TRUE(printed(u"[DEBUG] build info device="_s + world.uid() + u" mcu="_s));
    EXPECT_TRUE(journal->contains(u"p2p.attach "_s + world.uid()));
    EXPECT_TRUE(journal->contains(u"p2p.startNetInfoReports "_s + world.uid()));

    // The cloud says "not yet": the handshake asks again every second.
    const QString send = u"[HOME] status handshake send deviceId=dev-001 uid="_s + world.uid();
    // Each round waits for the request to be printed, to reach the cloud, and for its reply to be
    // read. Only then is the next reply set and the clock moved, so a reply cannot slip into the
    // wrong round.
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(waitUntil([&] { return world.cloud().journal().size() > 0 && printedCount(send) == round; }));
        ASSERT_TRUE(waitUntil([&] {
            int asked = 0;
            for (const auto &e : world.cloud().journal()) asked += e.path.endsWith(u"/get_status"_s);
            return asked == round;
        }));
        // The round has read the cloud's answer once its pause has begun.
        ASSERT_TRUE(waitUntil([&] { return clock.singleShotsArmed(HomePageState::kHandshakeEveryMs) == pauses + round; }));
        EXPECT_FALSE(state.card(c)->isConnected) << "round " << round;
        // This takes effect with the next request, since the current round has already read its
        // reply. It becomes true in round 3, so the fourth request is the one that confirms the
        // device.
        world.cloud().deviceCalls().setDeviceOnline(world.uid(), round == 3);
        clock.advance(HomePageState::kHandshakeEveryMs);
    }
    ASSERT_TRUE(waitUntil([&] { return state.card(c)->isConnected; }));
    // Three rounds without confirmation and the fourth that brought it, all under one id: asking
    // again does not start a new handshake.
    EXPECT_EQ(printedCount(u"handshakeId=1"_s), 4);
    EXPECT_TRUE(printed(u"[HOME] status handshake confirmed online deviceId=dev-001"_s));
    const DeviceItem online = *state.card(c);
    EXPECT_TRUE(online.isRegistered);
    EXPECT_EQ(online.bridgeMode, u"tf"_s);
    EXPECT_EQ(online.bridgePrefer, u"usb"_s);
    EXPECT_TRUE(online.tfCardPresent && online.tfCardKnown);
    EXPECT_EQ(online.cloudStatusMessage, u"MQTT 已连接，当前存储设备: TF 卡（U盘优先，未插入，已自动切换）"_s);
    EXPECT_EQ(state._mcuSessionIds.value(c), 7);
    EXPECT_EQ(state._mcuSeqs.value(c), 12);
    // The entry marks a handshake as running, so it must be gone once the device is confirmed.
    EXPECT_FALSE(state._handshakeIds.contains(c));
    EXPECT_EQ(DeviceStorageApi::mcuOnline(world.uid()), true);

    // Comparing the whole list also proves that no other text appeared in between, such as a
    // return to "connecting".
    EXPECT_EQ(view.statusLines,
              (QStringList{u"正在连接云端..."_s, u"云已连接，正在确认设备…"_s,
                           u"MQTT 已连接，当前存储设备: TF 卡（U盘优先，未插入，已自动切换）"_s}));
    EXPECT_TRUE(view.notices.empty());
    state.dispose();
    pumpEvents(50);
}

// Each way a connect can fail, against the cloud's scripted bootstrap
// replies. The application clock stands still, so no retry runs by itself.
TEST_F(HomePageStateTest, EachConnectOutcomeLeavesTheCardTheTimersAndTheViewAsItShould) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    useQuietPresenceWorker();
    FakeClock clock;

    // arrange runs before the controller is made, so it may change the sign-in or script the
    // cloud. check runs after the connect has failed and before the controller is disposed.
    struct Case {
        const char *name;
        std::function<void()> arrange;
        std::function<void(HomePageState &, const QString &, const PageViewLog &)> check;
    };
    // The refusals are scripted three times because one connect makes three bootstrap tries. With
    // fewer, a later try would get through and the connect would not fail.
    const std::vector<Case> cases = {
        {"server error: retried in 500 ms",
         [&] { world.cloud().addFault(kBootstrapPath, bootstrapRefusal(500, 1500, "busy").count(3)); },
         [&](HomePageState &s, const QString &c, const PageViewLog &view) {
             // A server error is taken as temporary: the card keeps its "connecting" text, the
             // failure is counted and a timer is armed, all without a notice after just one
             // failure.
             EXPECT_FALSE(s.card(c)->isRegistered);
             EXPECT_EQ(s.card(c)->cloudStatusMessage, u"正在连接…"_s);
             EXPECT_EQ(s._connectFailures.value(c), 1);
             EXPECT_TRUE(s.hasRetryTimer(c));
             EXPECT_FALSE(s._connectNotBefore.contains(c));
             EXPECT_TRUE(view.notices.empty());
             // The retry connects, and a success forgets the failures.
             clock.advance(HomePageState::kRetryConnectMs);
             // The three scripted refusals are used up, so the retry gets through on its first try
             // and there are no pauses to step over.
             ASSERT_TRUE(waitUntil([&] { return s.card(c)->isConnected; }, 20'000));
             EXPECT_FALSE(s.hasRetryTimer(c));
             EXPECT_FALSE(s._connectFailures.contains(c));
         }},
        {"refused: the watchdog may try again in 60 s, no timer",
         [&] { world.cloud().addFault(kBootstrapPath, bootstrapRefusal(403, 1400, "no").count(3)); },
         [&](HomePageState &s, const QString &c, const PageViewLog &view) {
             // A permanent refusal shows the same text as a temporary one. The difference lies in
             // the bookkeeping: a time before which no new try is due, and no retry timer.
             EXPECT_FALSE(s.card(c)->isRegistered);
             EXPECT_EQ(s.card(c)->cloudStatusMessage, u"正在连接…"_s);
             // An exact comparison works because the clock has not moved since the last attempt
             // was refused.
             EXPECT_EQ(s._connectNotBefore.value(c), AppClock::nowMs() + 60'000);
             EXPECT_FALSE(s.hasRetryTimer(c));
             EXPECT_EQ(s._connectFailures.value(c), 1);
             EXPECT_TRUE(printed(u"[HOME] connect refused permanently device="_s + c +
                                 u" msg=当前账号无权访问该设备 -> retry in 60s"_s));
             EXPECT_TRUE(view.notices.empty());
         }},
        {"unbound elsewhere: the card goes",
         [&] { world.cloud().addFault(kBootstrapPath, bootstrapRefusal(403, 1003, "gone").count(3)); },
         [&](HomePageState &s, const QString &c, const PageViewLog &view) {
             // When the server says the device is no longer bound, the card, its session and its
             // entry in the hub all go, and the current device is cleared because no other card is
             // left.
             EXPECT_FALSE(s.card(c));
             EXPECT_EQ(s._currentDeviceId, std::nullopt);
             EXPECT_EQ(s.session(c), nullptr);
             EXPECT_EQ(DeviceStorageApi::mqttSessionFor(world.uid()), nullptr);
             ASSERT_EQ(view.notices.size(), 1u);
             EXPECT_EQ(view.notices[0].text, u"「我的车」已在别处解绑，已从列表移除"_s);
             EXPECT_TRUE(journal->contains(u"pairCode.note "_s + world.uid() + u" ''"_s));
             EXPECT_TRUE(journal->contains(u"settings.forgetMemberForUid "_s + world.uid()));
             EXPECT_TRUE(journal->contains(u"auth.refreshBoundUidsFromServer"_s));
             EXPECT_TRUE(printed(u"[HOME] device unbound on server uid="_s + world.uid() + u" -> remove card "_s + c));
         }},
        {"sign-in expired: sessions down, back to the first screen, signed out", [&] { signIn(u"no-such-token"_s); },
         [&](HomePageState &s, const QString &c, const PageViewLog &view) {
             // An expired sign-in concerns the whole screen and not one card, so it sets a flag on
             // the controller, returns the view to its first screen and calls onLogout.
             EXPECT_TRUE(s._loginExpired);
             ASSERT_EQ(view.notices.size(), 1u);
             EXPECT_EQ(view.notices[0].text, u"登录已失效，请重新登录"_s);
             EXPECT_EQ(view.popsToFirst, 1);
             EXPECT_EQ(logouts, 1);
             // Nothing connects for the rest of the screen's life.
             signIn(world.token());
             // A valid token is in place again, so a request would reach a willing cloud. An
             // unchanged count shows that the controller itself turned the connect away.
             const int asked = int(world.cloud().journal(kBootstrapPath).size());
             runTask(s._connectDevice(c, world.uid()));
             EXPECT_EQ(world.cloud().journal(kBootstrapPath).size(), asked);
         }},
    };

    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Undoes what the previous case left: unused refusals, a wrong token and the logout count.
        // arrange comes afterwards, since the expired case replaces the sign-in set here.
        world.cloud().clearFaults();
        signIn(world.token());
        logouts = 0;
        tc.arrange();
        HomePageState &s = makeState();
        s.initState();
        const QString c = s._addBoundDevice(world.uid(), u"我的车"_s);
        PageViewLog view;
        view.attach(s, c);
        ASSERT_NO_FATAL_FAILURE(failingConnect(clock, s, c));
        tc.check(s, c, view);
        s.dispose();
        pumpEvents(20);
        clock.advance(HomePageState::kHandshakeEveryMs);  // lets a waiting handshake end
        pumpEvents(20);
    }
}

// Both connects learn of the expired sign-in, but the first to do so sets _loginExpired. The
// second must then add no notice, no return to the first screen and no second logout.
TEST_F(HomePageStateTest, AnExpiredSignInSeenByEveryCardSignsOutOnce) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    useQuietPresenceWorker();
    FakeClock clock;
    signIn(u"no-such-token"_s);
    HomePageState &s = makeState();
    s.initState();
    const QString first = s._addBoundDevice(world.uid(), u"车A"_s);
    const QString second = s._addBoundDevice(u"FEDCBA9876543210FEDCBA9876543210"_s, u"车B"_s);
    PageViewLog view;
    view.attach(s, first);
    // Each connect has its own flag: the counts below mean something only after both have ended,
    // since the second is the one that could repeat the sign-out.
    auto doneA = std::make_shared<bool>(false);
    auto doneB = std::make_shared<bool>(false);
    const int before = bootstrapAttempts();
    startDetached(flagWhenDone(s._connectDevice(first, world.uid()), doneA));
    startDetached(flagWhenDone(s._connectDevice(second, u"FEDCBA9876543210FEDCBA9876543210"_s), doneB));
    // Both connects make their three tries side by side.
    for (int i = 1; i <= 2; ++i) {
        // The attempt count covers both cards, so it must reach 2 before the first move of the
        // clock and 4 before the second. Moving after just one card's attempt could leave the
        // other waiting in its pause.
        ASSERT_TRUE(waitUntil([&] { return bootstrapAttempts() >= before + 2 * i; }, 20'000));
        pumpEvents(10);
        clock.advance(i * 2'000);
    }
    ASSERT_TRUE(waitUntil([&] { return *doneA && *doneB; }, 20'000));
    EXPECT_TRUE(s._loginExpired);
    EXPECT_FALSE(AppAuthApi::current()) << "the saved sign-in was cleared";
    EXPECT_EQ(logouts, 1);
    EXPECT_EQ(view.popsToFirst, 1);
    ASSERT_EQ(view.notices.size(), 1u);
    EXPECT_EQ(view.notices[0].text, u"登录已失效，请重新登录"_s);
    s.dispose();
    pumpEvents(20);
}

// The first connect is started by hand and the others by the retry timer. The count of failures in
// a row decides on the notice: none after one or two, one after the third, and no second one after
// the fourth.
TEST_F(HomePageStateTest, FailedConnectsRetryEvery500MsAndTheThirdInARowShowsOneNotice) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    useQuietPresenceWorker();
    FakeClock clock;
    // Four connects fail (each after the session's three bootstrap tries).
    world.cloud().addFault(kBootstrapPath, bootstrapRefusal(502, 1502, "down").count(12));
    HomePageState &s = makeState();
    s.initState();
    const QString c = s._addBoundDevice(world.uid());
    PageViewLog view;
    view.attach(s, c);

    ASSERT_NO_FATAL_FAILURE(failingConnect(clock, s, c));
    for (int failures = 1; failures <= 4; ++failures) {
        SCOPED_TRACE(failures);
        // Waits for the count and the timer together, so the step below starts from an armed retry
        // and the 500 ms are measured from a known moment.
        ASSERT_TRUE(waitUntil([&] { return s._connectFailures.value(c) == failures && s.hasRetryTimer(c); }, 20'000));
        EXPECT_EQ(view.notices.size(), failures >= 3 ? 1u : 0u);
        // One millisecond short of the retry nothing may be sent. The cloud has then seen three
        // requests per failure, for example 6 after the second.
        clock.advance(HomePageState::kRetryConnectMs - 1);
        pumpEvents(20);
        EXPECT_EQ(world.cloud().journal(kBootstrapPath).size(), 3 * failures);
        // Taken before the last millisecond, because moving the clock fires the retry, which may
        // print its first attempt at once.
        const int before = bootstrapAttempts();
        clock.advance(1);
        // After the fourth failure the 12 scripted refusals are spent. The next connect succeeds
        // on its first try, so waiting for a second attempt would run into the timeout.
        if (failures < 4) {
            ASSERT_NO_FATAL_FAILURE(passBootstrapPauses(clock, before));
        }
    }
    ASSERT_TRUE(waitUntil([&] { return s.card(c)->isConnected; }, 20'000));
    ASSERT_EQ(view.notices.size(), 1u);
    EXPECT_EQ(view.notices[0].text, u"连接设备超时，正在持续重试…请检查手机/电脑网络"_s);
    EXPECT_EQ(view.notices[0].durationMs, 5'000);
    EXPECT_FALSE(s._connectFailures.contains(c));
    s.dispose();
    pumpEvents(20);
}

// Walks one controller through its life on a clock the test moves: the state right after
// initState, the first frame's start-up, the timed work, a resume and a pause, and dispose.
// Request counts at the cloud show whether a timer fired.
TEST_F(HomePageStateTest, StartUpConnectsTheBoundDevicesRunsItsTimersOnTheClockAndDisposeStopsThem) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    useQuietPresenceWorker();
    FakeClock clock;

    HomePageState &s = makeState();
    s.initState();
    EXPECT_EQ(s._section, 1);
    EXPECT_EQ(s._tabId, u"live"_s);
    EXPECT_EQ(s._tabIds, QStringList{u"live"_s});
    EXPECT_TRUE(s._loadingBoundDevices);
    EXPECT_TRUE(LogFeedbackContextHook::isOwnedBy(&s));
    EXPECT_TRUE(bool(AppPresenceHeartbeat::instance().onMcuAlive));
    // The whole list is compared, so both the order of these calls and the absence of others are
    // checked. Dismissing what the last run left belongs to start-up only; the resume further down
    // must not repeat it.
    EXPECT_EQ(*journal, (QStringList{u"feedback.refresh"_s, u"sentry.checkPendingOpen"_s,
                                     u"sentry.dismissShownFromLastRun"_s}));

    // Resuming before start-up has finished brings nothing up to date.
    s.didChangeAppLifecycleState(AppLifecycleState::resumed);
    EXPECT_FALSE(printed(u"[HOME] reprobe offline devices"_s));

    // initState only prepares the controller; the first frame starts the loading of the bound
    // devices, which runs on in the background. startedUp() turns true when it is through.
    s.onFirstFrame();
    ASSERT_TRUE(waitUntil([&] { return s.startedUp(); }, 20'000));
    EXPECT_FALSE(s._loadingBoundDevices);
    // The sign-in carries one uid, so exactly one card is expected, and it becomes the current one
    // without being chosen.
    ASSERT_EQ(s._devices.size(), 1);
    const QString c = s._devices.front().id;
    EXPECT_EQ(s._currentDeviceId, c);
    EXPECT_TRUE(journal->contains(u"hub.signalAllDevicesStopMedia true cold-start-cleanup"_s));
    EXPECT_TRUE(s.isRunning(s.presenceTimer()));
    EXPECT_TRUE(s.isRunning(s.statusRefreshTimer()));
    EXPECT_TRUE(s.isRunning(s.mqttWatchdogTimer()));
    ASSERT_TRUE(waitUntil([&] { return s.card(c) && s.card(c)->isConnected; }, 20'000));
    EXPECT_EQ(s.card(c)->cloudStatusMessage, u"MQTT 已连接，设备在线"_s);

    // The feedback context reads the current card.
    const std::optional<LogFeedbackContext> ctx = LogFeedbackContextHook::read();
    // The provider is reached through the global hook and not through the controller, which proves
    // that the hook leads to this screen's data.
    ASSERT_TRUE(ctx && ctx->device);
    EXPECT_EQ(ctx->device->uid, world.uid());
    EXPECT_EQ(ctx->username, world.phone());

    // The first list refresh 2 s after start-up, the update check after 3 s,
    // then the list every 60 s.
    const QString list = u"/api/app/device/list"_s;
    // Counts the requests the cloud received for the device list, so a refresh is noticed even if
    // it changes nothing on the card.
    const auto listAsks = [&] { return int(world.cloud().journal(list).size()); };
    ASSERT_EQ(listAsks(), 1);  // the first fill
    // The steps add up from the end of start-up: 1,999 ms and still one request, 2,000 ms the
    // second, 3,000 ms the update check, 59,999 ms no more, 60,000 ms the third.
    clock.advance(1'999);
    pumpEvents(50);
    EXPECT_EQ(listAsks(), 1);
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return listAsks() == 2; }));
    EXPECT_FALSE(journal->contains(u"update.autoCheckOnce"_s));
    clock.advance(1'000);
    EXPECT_EQ(journal->count(u"update.autoCheckOnce"_s), 1);
    clock.advance(56'999);
    pumpEvents(50);
    EXPECT_EQ(listAsks(), 2);
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return listAsks() == 3; }));

    // Each resume after start-up runs its steps.
    journal->clear();
    s.didChangeAppLifecycleState(AppLifecycleState::resumed);
    EXPECT_TRUE(printed(u"[HOME] reprobe offline devices reason=resume"_s));
    // The journal was cleared just before, so these two entries belong to the resume alone.
    EXPECT_EQ(*journal, (QStringList{u"feedback.refresh"_s, u"sentry.checkPendingOpen"_s}));
    ASSERT_TRUE(waitUntil([&] { return listAsks() == 4; }));
    // Going to the background does none of the resume's work, so the journal keeps its two
    // entries.
    s.didChangeAppLifecycleState(AppLifecycleState::paused);
    pumpEvents(20);
    EXPECT_EQ(journal->size(), 2);

    // Emptied so that the disconnect message found below can only have been sent after this point.
    presenceInbox->clear();
    // The expectations follow without running the loop: timers, session, registry entry and hooks
    // must be gone when dispose() returns. Only the offline announcement may come later.
    s.dispose();
    EXPECT_FALSE(s.mounted());
    EXPECT_EQ(s.presenceTimer(), nullptr);
    EXPECT_EQ(s.statusRefreshTimer(), nullptr);
    EXPECT_EQ(s.mqttWatchdogTimer(), nullptr);
    EXPECT_EQ(s.session(c), nullptr);
    EXPECT_EQ(DeviceStorageApi::mqttSessionFor(world.uid()), nullptr);
    EXPECT_FALSE(LogFeedbackContextHook::isSet());
    EXPECT_FALSE(bool(AppPresenceHeartbeat::instance().onMcuAlive));
    // The device's presence link is closed with an offline announcement.
    ASSERT_TRUE(waitUntil([&] {
        // Looks for the uid as well as the word, so a disconnect for some other device would not
        // satisfy the check.
        for (const QByteArray &m : *presenceInbox)
            if (m.contains("disconnect") && m.contains(world.uid().toUtf8())) return true;
        return false;
    }));
    // Nothing due later runs for a closed screen.
    clock.advance(120'000);
    pumpEvents(50);
    // The 120 s would hold two more periodic refreshes. The count stays at 4: the first fill, the
    // one at 2 s, the one at 60 s and the one from the resume.
    EXPECT_EQ(listAsks(), 4);
    EXPECT_EQ(journal->count(u"update.autoCheckOnce"_s), 0);
}

// On the real clock, with the real presence worker and its links.
TEST_F(HomePageStateTest, DisposeReturnsTheBrokersConnectedClientsToTheirBaseline) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    const QSet<QString> baseline = brokerClients(world.broker());
    const auto describe = [&] {
        return (QStringList(brokerClients(world.broker()).values()).join(u' ') + u"\nbaseline "_s +
                QStringList(baseline.values()).join(u' '))
            .toStdString();
    };

    HomePageState &s = makeState();
    s.initState();
    s.onFirstFrame();
    // Waits in real time here, since the presence links need a running clock; the 20 s are an
    // upper limit and not a delay.
    ASSERT_TRUE(waitUntil([&] { return s.startedUp(); }, 20'000));
    ASSERT_EQ(s._devices.size(), 1);
    const QString c = s._devices.front().id;
    ASSERT_TRUE(waitUntil([&] { return s.card(c)->isConnected; }, 20'000));
    // The device's session and its presence link are on the broker.
    ASSERT_TRUE(waitUntil([&] { return brokerClients(world.broker()).size() == baseline.size() + 2; }, 20'000))
        << describe();

    s.dispose();
    // Compares the sets of clients and not just their sizes, so a leftover client cannot be hidden
    // by another that has left.
    ASSERT_TRUE(waitUntil([&] { return brokerClients(world.broker()) == baseline; }, 20'000)) << describe();
    EXPECT_EQ(DeviceStorageApi::mqttSessionFor(world.uid()), nullptr);
}

// Both controllers serve the same uid, so they compete for the same entry in the hub and the same
// global hooks. Closing one may release only what is still its own.
TEST_F(HomePageStateTest, DisposingTheOlderOfTwoOverlappingControllersLeavesTheNewerOnesHooksAndSession) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    useQuietPresenceWorker();
    FakeClock clock;
    HomePageState &older = makeState();
    older.initState();
    const QString a = older._addBoundDevice(world.uid());
    ASSERT_NO_FATAL_FAILURE(connectAndWait(older, a, [&] { return older.card(a)->isConnected; }));

    HomePageState &newer = makeState();
    newer.initState();
    const QString b = newer._addBoundDevice(world.uid());
    ASSERT_NO_FATAL_FAILURE(connectAndWait(newer, b, [&] { return newer.card(b)->isConnected; }));
    AppMqttSession *newSession = newer.session(b);
    ASSERT_NE(newSession, nullptr);
    // Checked before the older one closes: the newer session must already have taken over the
    // registry entry, or the test would not cover the overlap.
    ASSERT_EQ(DeviceStorageApi::mqttSessionFor(world.uid()), newSession);

    // The older controller's session is no longer the registered one, and the feedback hook has a
    // new owner. An unconditional clean-up here would cut the newer screen off from both.
    older.dispose();
    pumpEvents(50);
    EXPECT_EQ(DeviceStorageApi::mqttSessionFor(world.uid()), newSession);
    EXPECT_TRUE(LogFeedbackContextHook::isOwnedBy(&newer));
    EXPECT_TRUE(bool(AppPresenceHeartbeat::instance().onMcuAlive));
    EXPECT_TRUE(AppPresenceHeartbeat::instance().hasConnect(world.uid()));

    // Now the owner itself closes, so the same entries must be cleared. This shows that the
    // earlier result was not simply a dispose that releases nothing.
    newer.dispose();
    pumpEvents(50);
    EXPECT_EQ(DeviceStorageApi::mqttSessionFor(world.uid()), nullptr);
    EXPECT_FALSE(LogFeedbackContextHook::isSet());
    EXPECT_FALSE(bool(AppPresenceHeartbeat::instance().onMcuAlive));
}

}  // namespace

namespace {

// ---- Online state of a card, without any peer ------------------------------------

class HomeOnlineStateTest : public ::testing::Test {
protected:
    // No world is started and no connect is made; the tests hand status reports straight to the
    // controller. initState comes before the card is added, as in the tests against the broker,
    // and it also sets the feedback hook that one test reads.
    void SetUp() override {
        home_test::resetHomeServices();
        state = std::make_unique<HomePageState>(
            HomePage{.session = home_test::offlineSession()},
            HomeCollaborators::recording(journal));
        state->initState();
        cardId = state->_addBoundDevice(kUid, u"车一"_s);
    }
    void TearDown() override {
        // The controller goes before the services are reset, since its teardown may still use
        // them. The version label is global and is set by the feedback test, so it is cleared for
        // the tests that follow.
        state.reset();
        home_test::resetHomeServicesAfterTest();
        AppEntry::appVersionLabel.reset();
    }

    const QString kUid = u"00112233445566778899AABBCCDDEEFF"_s;
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    std::unique_ptr<HomePageState> state;
    QString cardId;
};

// Without a reported medium the line stays general, even if a preference is known. The part on the
// fallback appears only when both are known and differ: tf with usb preferred has it, usb with usb
// preferred does not.
TEST_F(HomeOnlineStateTest, TheOnlineLineNamesTheMediumAndTheFallbackFromThePreferredOne) {
    using M = AppBridgeMode;
    struct Case {
        std::optional<M> mode;
        std::optional<M> prefer;
        QString text;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, u"MQTT 已连接，设备在线"_s},
        {std::nullopt, M::usbDisk, u"MQTT 已连接，设备在线"_s},
        {M::tfCard, std::nullopt, u"MQTT 已连接，当前存储设备: TF 卡"_s},
        {M::usbDisk, M::usbDisk, u"MQTT 已连接，当前存储设备: U盘"_s},
        {M::tfCard, M::usbDisk, u"MQTT 已连接，当前存储设备: TF 卡（U盘优先，未插入，已自动切换）"_s},
        {M::emmc, M::tfCard, u"MQTT 已连接，当前存储设备: eMMC（TF 卡优先，未插入，已自动切换）"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(HomePageState::_onlineStatusMessage(c.mode, c.prefer), c.text);
    }
}

TEST_F(HomeOnlineStateTest, AnOnlineReportSetsTheCardFromWhatTheStatusSays) {
    // What the card held before each report: a medium reported earlier.
    const DeviceItem before = state->card(cardId)->copyWith({.bridgeMode = u"tf"_s, .bridgeModeKnown = true});
    // status is a QJsonValue and not an object because one row passes a plain string, which must
    // be treated like an empty report.
    struct Case {
        const char *name;
        QJsonValue status;
        std::function<void(const DeviceItem &)> check;
    };
    // Presence comes from the report's own boolean if there is one, and otherwise follows from the
    // medium in use. So tf with tf_present false is absent but known, while usb_present "yes"
    // leaves the USB disk unknown.
    const std::vector<Case> cases = {
        {"emmc without usb_present: the USB disk counts as present",
         QJsonObject{{u"bridge_mode"_s, u"emmc"_s}},
         [](const DeviceItem &d) {
             EXPECT_EQ(d.bridgeMode, u"emmc"_s);
             EXPECT_TRUE(d.usbStoragePresent && d.usbStorageKnown);
             EXPECT_FALSE(d.tfCardKnown);
             EXPECT_EQ(d.cloudStatusMessage, u"MQTT 已连接，当前存储设备: eMMC"_s);
         }},
        {"no bridge_mode: the medium stays as it was",
         QJsonObject{{u"tf_present"_s, true}},
         [](const DeviceItem &d) {
             EXPECT_EQ(d.bridgeMode, u"tf"_s);
             EXPECT_TRUE(d.bridgeModeKnown);
             EXPECT_TRUE(d.tfCardPresent && d.tfCardKnown);
             // The status line is made from this report alone: the card still holds tf from
             // earlier, yet the line does not name it.
             EXPECT_EQ(d.cloudStatusMessage, u"MQTT 已连接，设备在线"_s);
         }},
        {"a status that is no object counts as empty", QJsonValue(u"online"_s),
         [](const DeviceItem &d) {
             EXPECT_FALSE(d.tfCardKnown || d.usbStorageKnown);
             EXPECT_EQ(d.cloudStatusMessage, u"MQTT 已连接，设备在线"_s);
         }},
        {"reported presence wins over the medium's",
         QJsonObject{{u"bridge_mode"_s, u"tf"_s}, {u"tf_present"_s, false}, {u"usb_present"_s, u"yes"_s}},
         [](const DeviceItem &d) {
             EXPECT_FALSE(d.tfCardPresent);
             EXPECT_TRUE(d.tfCardKnown);
             EXPECT_FALSE(d.usbStorageKnown);  // not a JSON boolean
         }},
        {"an unknown preference word is none",
         QJsonObject{{u"bridge_mode"_s, u"usb"_s}, {u"bridge_prefer"_s, u"sd"_s}},
         [](const DeviceItem &d) {
             EXPECT_EQ(d.bridgePrefer, std::nullopt);
             EXPECT_EQ(d.cloudStatusMessage, u"MQTT 已连接，当前存储设备: U盘"_s);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every row starts from the same card, so what one report set cannot pass for the result
        // of the next. The uid and id stay the same, which keeps cardId valid.
        state->_devices = {before};
        state->_applyMcuOnline(cardId, c.status);
        const DeviceItem after = *state->card(cardId);
        EXPECT_TRUE(after.isConnected && after.isRegistered);
        c.check(after);
    }
    EXPECT_EQ(DeviceStorageApi::mcuOnline(kUid), true);
}

// A sequence number has meaning only within one device session. Without a session number the
// report is ignored; in session 5 the late 2 does not replace 3; and session 6 drops the old 3, so
// numbers that start low again are not taken as outdated.
TEST_F(HomeOnlineStateTest, FreshnessKeepsTheHighestSeqOfTheCurrentDeviceSession) {
    state->_recordMcuFreshness(cardId, std::nullopt, 9);
    EXPECT_FALSE(state->_mcuSessionIds.contains(cardId));
    state->_recordMcuFreshness(cardId, 5, 3);
    state->_recordMcuFreshness(cardId, 5, 2);
    EXPECT_EQ(state->_mcuSessionIds.value(cardId), 5);
    EXPECT_EQ(state->_mcuSeqs.value(cardId), 3);
    state->_recordMcuFreshness(cardId, 6, std::nullopt);
    EXPECT_EQ(state->_mcuSessionIds.value(cardId), 6);
    EXPECT_FALSE(state->_mcuSeqs.contains(cardId));
}

// The notice remembers which card it is about. A report from this card while the notice belongs to
// dev-999 must leave it open; once the ids match, the report closes it.
TEST_F(HomeOnlineStateTest, AnOnlineReportClosesTheWeakSignalNoticeOfItsCardOnly) {
    std::vector<quint64> closed;
    QObject::connect(state.get(), &HomePageState::noticeDismissed, state.get(),
                     [&](quint64 handle) { closed.push_back(handle); });
    // Any number will do as the handle; it only has to come back through noticeDismissed so the
    // view knows which notice to close.
    state->_weakSignalSnack = 4;
    state->_weakSignalCardId = u"dev-999"_s;
    state->_applyMcuOnline(cardId, QJsonObject());
    EXPECT_TRUE(closed.empty());
    state->_weakSignalCardId = cardId;
    // Stands for a running offline probe. The online report must remove the entry, since there is
    // nothing left to probe for.
    state->_offlineProbeIds.insert(cardId, 3);
    state->_applyMcuOnline(cardId, QJsonObject());
    EXPECT_EQ(closed, std::vector<quint64>{4});
    EXPECT_EQ(state->_weakSignalSnack, std::nullopt);
    EXPECT_EQ(state->_weakSignalCardId, std::nullopt);
    EXPECT_FALSE(state->_offlineProbeIds.contains(cardId));
}

// Reads the context three times: with a normal card, with a card whose uid is blank, and with no
// current device. Only the first yields a device; the user name is filled in regardless of that.
TEST_F(HomeOnlineStateTest, TheFeedbackContextCarriesTheCurrentDeviceOnlyWhenItHasANumber) {
    AppEntry::appVersionLabel = u"20261214.1030"_s;
    state->_devices = {state->card(cardId)->copyWith({.mcuVersion = u"1.8.0"_s})};
    LogFeedbackContext ctx = *LogFeedbackContextHook::read();
    ASSERT_TRUE(ctx.device);
    EXPECT_EQ(ctx.device->uid, kUid);
    EXPECT_EQ(ctx.device->name, u"车一"_s);
    EXPECT_EQ(ctx.device->firmware, u"1.8.0"_s);
    EXPECT_EQ(ctx.username, u"13900000000"_s);
    EXPECT_EQ(ctx.appVersion, u"20261214.1030"_s);

    // The override takes precedence over the name from the sign-in, which the first read returned.
    state->_usernameOverride = u"13700000000"_s;
    // Keeps the same card id, so the card is still the current one and only its blank uid can be
    // what removes the device from the context.
    state->_devices = {DeviceItem::forBoundDevice(cardId, u"无号"_s, u"  "_s)};
    AppEntry::appVersionLabel.reset();
    ctx = *LogFeedbackContextHook::read();
    EXPECT_FALSE(ctx.device);
    EXPECT_EQ(ctx.username, u"13700000000"_s);
    EXPECT_EQ(ctx.appVersion, QString());

    state->_currentDeviceId.reset();
    EXPECT_FALSE(state->_feedbackContextProvider().device);
}

// The fake clock stands still, so a wait on the application clock would not end and the task would
// exceed its 1 s limit. The missing line shows that the function left before its real work.
TEST_F(HomeOnlineStateTest, DisconnectingAllWithoutSessionsReturnsAtOnce) {
    FakeClock clock;
    runTask(state->_disconnectAllSessions(), 1'000);
    EXPECT_FALSE(printed(u"[HOME] _disconnectAllSessions"_s));
}

// ---- Handshakes, connects in flight and the teardown of one device -------------

TEST_F(HomePageStateTest, OfTwoHandshakesForOneCardOnlyTheNewerOneRunsOnAndAppliesTheReport) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    useQuietPresenceWorker();
    FakeClock clock;
    // Without this the first handshake would be confirmed at once and there would be no waiting
    // one for the second to replace.
    world.cloud().deviceCalls().setDeviceOnline(world.uid(), false);
    HomePageState &s = makeState();
    s.initState();
    const QString c = s._addBoundDevice(world.uid());
    // Counts the status requests that reached the cloud. The printed lines carry the handshake
    // ids, so the two together tell how many requests were made and by which handshake.
    const auto asked = [&] { return int(world.cloud().journal(u"/api/app/device/"_s + world.uid() + u"/get_status"_s).size()); };
    // Each handshake reads the cloud's answer and then pauses on the clock:
    // the clock moves on only once the newer one has paused (on a busy
    // machine the answer comes later than a few turns of the loop).
    const auto paused = [&] { return clock.singleShotsArmed(HomePageState::kHandshakeEveryMs); };
    ASSERT_NO_FATAL_FAILURE(connectAndWait(s, c, [&] { return asked() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return paused() >= 1; }, 20'000));  // the first now waits its second
    const int pausedBefore = paused();

    // Starting a handshake gives the card a new id and asks at once, which makes the second
    // request. The older one is still in its pause and finds out only when it wakes.
    s._startStatusHandshake(c);
    ASSERT_TRUE(waitUntil([&] { return asked() == 2; }));
    ASSERT_TRUE(waitUntil([&] { return paused() > pausedBefore; }, 20'000));
    world.cloud().deviceCalls().setDeviceOnline(world.uid(), true);
    // Ends both pauses together. The older handshake sees that its id is no longer the card's and
    // stops; the newer one asks a third time and gets the confirmation.
    clock.advance(HomePageState::kHandshakeEveryMs);
    ASSERT_TRUE(waitUntil([&] { return s.card(c)->isConnected; }));
    // Gives the older handshake time to send a request if it were going to, so that the exact
    // counts below would catch it.
    pumpEvents(50);
    EXPECT_EQ(asked(), 3);
    EXPECT_EQ(printedCount(u"handshakeId=1"_s), 1);
    EXPECT_EQ(printedCount(u"handshakeId=2"_s), 2);
    EXPECT_EQ(printedCount(u"[HOME] status handshake confirmed online deviceId="_s + c), 1);
    s.dispose();
    pumpEvents(20);
}

TEST_F(HomePageStateTest, AConnectForACardWhoseConnectIsRunningLogsAndStartsNoOther) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    useQuietPresenceWorker();
    FakeClock clock;
    // Holds the first bootstrap back for 300 ms, which keeps the first connect running while the
    // second one is called.
    world.cloud().addFault(kBootstrapPath, cloudsim::Fault::delay(300).count(1));
    HomePageState &s = makeState();
    s.initState();
    const QString c = s._addBoundDevice(world.uid());
    startDetached(s._connectDevice(c, world.uid()));
    // Runs the second call to its end while the first is still waiting: it must return at once and
    // not wait for, or join, the running connect.
    runTask(s._connectDevice(c, world.uid()));
    EXPECT_TRUE(printed(u"[HOME] _connectDevice: connect already in flight device="_s + c));
    ASSERT_TRUE(waitUntil([&] { return s.card(c)->isConnected; }, 20'000));
    // One bootstrap request and one printed result confirm that the second call did not merely
    // start late but did nothing.
    EXPECT_EQ(world.cloud().journal(kBootstrapPath).size(), 1);
    EXPECT_EQ(printedCount(u"[DEBUG] App MQTT connect result:"_s), 1);
    s.dispose();
    pumpEvents(20);
}

// Teardown ends what is running for a device: its loops, busy mark and session. It keeps what is
// known about it, and it leaves the card in place.
TEST_F(HomePageStateTest, TearingDownOneDeviceEndsItsLoopsAndSessionAndKeepsTheOtherBookkeeping) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    useQuietPresenceWorker();
    FakeClock clock;
    world.cloud().deviceCalls().setDeviceOnline(world.uid(), false);
    HomePageState &s = makeState();
    s.initState();
    const QString c = s._addBoundDevice(world.uid());
    const QString statusPath = u"/api/app/device/"_s + world.uid() + u"/get_status"_s;
    ASSERT_NO_FATAL_FAILURE(connectAndWait(s, c, [&] { return world.cloud().journal(statusPath).size() == 1; }));
    pumpEvents(20);  // the handshake now waits its second
    ASSERT_TRUE(s._handshakeIds.contains(c));
    // A QPointer turns null when the object is deleted, so the test can see the deletion without
    // touching a dead session.
    QPointer<AppMqttSession> session = s.session(c);
    // These entries are planted so that each map has something to lose or keep; an empty map would
    // pass the checks below without proving anything.
    s._offlineProbeIds.insert(c, 1);
    s._lastStatusAt.insert(c, 1);
    s._deviceBusy.insert(c, true);
    s._connectNotBefore.insert(c, 2);
    s._mcuSessionIds.insert(c, 3);

    presenceInbox->clear();
    runTask(s._teardownDevice(c, world.uid()));
    EXPECT_EQ(s.session(c), nullptr);
    EXPECT_EQ(DeviceStorageApi::mqttSessionFor(world.uid()), nullptr);
    // A loop runs only while its id is in the map, so removing the entries is what stops the
    // handshake and the probe.
    for (const auto *map : {&s._handshakeIds, &s._offlineProbeIds, &s._lastStatusAt})
        EXPECT_FALSE(map->contains(c));
    EXPECT_FALSE(s._deviceBusy.contains(c));
    // The waiting time after a refusal and the last device session number outlast the teardown.
    EXPECT_TRUE(s._connectNotBefore.contains(c));
    EXPECT_TRUE(s._mcuSessionIds.contains(c));
    EXPECT_TRUE(s.card(c));  // the card itself is the device list's to remove
    EXPECT_FALSE(printed(u"[HOME] _teardownDevice disconnect err="_s));
    // Deleted once disconnected (deferred deletes wait for the loop a test
    // helper does not return to).
    ASSERT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return session.isNull();
    }));
    EXPECT_TRUE(std::any_of(presenceInbox->cbegin(), presenceInbox->cend(), [](const QByteArray &m) {
        return m.contains("disconnect");
    }));

    // The waiting handshake ends without asking again.
    clock.advance(HomePageState::kHandshakeEveryMs);
    pumpEvents(50);
    // The handshake's pause is over and its id is gone, so it must end without a second request to
    // the cloud.
    EXPECT_EQ(world.cloud().journal(statusPath).size(), 1);
    s.dispose();
}

TEST_F(HomePageStateTest, TheCloudListRefreshReplacesTheSharedMapsAndAFailedFetchChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    HomePageState &s = makeState();
    s.initState();
    // A leftover for a device that is not on the account's list. It must disappear with the
    // refresh, which shows that the map is replaced and not merged.
    HomeServerMaps::_simBlockMsgByUid.insert(u"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"_s, u"old"_s);
    // The cloud may hold no record of the device yet. The new one names the signed-in phone as
    // binder, so that the device appears in this account's list.
    if (!world.cloud().editDevice(world.uid())) {
        cloudsim::SimDevice record;
        record.uid = world.uid();
        record.password = u"123456"_s;
        record.binders = {world.phone()};
        world.cloud().addDevice(record);
    }
    ASSERT_NE(world.cloud().editDevice(world.uid()), nullptr);
    // These fields are what the list returns for the device. Each one feeds a different target:
    // the online map, the block message, the notices and the switch for showing the signal value.
    world.cloud().editDevice(world.uid())->listEntry =
        QJsonObject{{u"online"_s, false}, {u"sim_blocked"_s, true}, {u"sim_block_message"_s, u"SIM 卡已停机"_s},
                    {u"sig_num"_s, true},
                    {u"notices"_s, QJsonArray{QJsonObject{{u"text"_s, u"维护中"_s}, {u"level"_s, u"info"_s}}}}};

    runTask(s._refreshDeviceOnlineStatus(), 20'000);
    // Compares the complete map, so the planted entry would be noticed as well as a missing new
    // one.
    EXPECT_EQ(HomeServerMaps::_simBlockMsgByUid, (QHash<QString, QString>{{world.uid(), u"SIM 卡已停机"_s}}));
    EXPECT_EQ(HomeServerMaps::_serverOnlineByUid, (QHash<QString, bool>{{world.uid(), false}}));
    ASSERT_EQ(HomeServerMaps::_serverNoticesByUid.value(world.uid()).size(), 1);
    EXPECT_EQ(HomeServerMaps::_serverNoticesByUid.value(world.uid()).front().text, u"维护中"_s);
    EXPECT_TRUE(DeviceStorageApi::showSignalValue);
    EXPECT_TRUE(s._buildSnapshots.contains(world.uid()));

    world.cloud().addFault(u"/api/app/device/list"_s, cloudsim::Fault::status(500, "{}").count(-1));
    runTask(s._refreshDeviceOnlineStatus(), 20'000);
    // After a failed fetch the last known values stay. Clearing them would make a short outage
    // look like a device with no block message and no online state.
    EXPECT_EQ(HomeServerMaps::_serverOnlineByUid, (QHash<QString, bool>{{world.uid(), false}}));
    EXPECT_EQ(HomeServerMaps::_simBlockMsgByUid.size(), 1);
    s.dispose();
}

}  // namespace

// The home controller's offline marking, its bounded offline probe against
// the cloud stand-in, the presence worker's silence reports with the
// computer's network up or down, and the connection watchdog against a
// broker that goes away and comes back.

#include "device_call_state.h"
#include "cloud/app_auth_api.h"
#include "cloud/app_server_failover.h"
#include "cloud/cloud_http.h"
#include "core/app_clock.h"
#include "core/error_guard.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "devices/local_device_link.h"
#include "home/home_page_state.h"
#include "hub/device_filelist.h"
#include "hub/device_health_state.h"
#include "hub/device_live_state.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/app_presence_heartbeat.h"
#include "home_test_support.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/devicesim_fixture.h"
#include "support/fake_clock.h"
#include "support/mosquitto_fixture.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

using home_test::bootstrapRefusal;
using home_test::kBootstrapPath;

// ---- against the broker, the cloud and the device --------------------------------

class HomeWatchdogTest : public ::testing::Test {
protected:
    // Order matters here: the services are reset before anything is started, and `env` and
    // `session` are built last because both take their values (cloud instance, token, phone, uid)
    // from the running world.
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        home_test::resetHomeServices();
        home_test::useQuietPresenceWorker(presenceContext, presenceInbox);
        QString error;
        ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) << error.toStdString();
        env = std::make_unique<CloudTestEnv>(world.cloudInstance());
        session = home_test::signIn(world.token(), world.phone(), {world.uid()});
    }
    void TearDown() override {
        // However far a test moved the clock, the presence worker beaconed.
        EXPECT_FALSE(printed(u"[PRESENCE] restart worker"_s));
        // Disposing comes before the clock moves, so the loops woken below find a closed page and
        // end instead of starting another round.
        if (state) state->dispose();
        pumpEvents(20);
        // Loops waiting on the clock look at their ids once more and end.
        for (int i = 0; i < 4; ++i) {
            clock.advance(HomePageState::kOfflineProbeEveryMs);
            pumpEvents(20);
        }
        // The page is freed only after those loops have been given their turns; destroying it
        // earlier would let a suspended probe resume on a dead object.
        state.reset();
        pumpEvents(50);
        home_test::resetHomeServicesAfterTest();
    }

    // Builds a page on the fixture's session and returns it after `initState`. A second call in
    // the same test disposes the earlier page first, and the assignment to `state` then destroys
    // it. The counters and `notices` are not cleared here, so a test that makes several pages has
    // to clear them itself.
    HomePageState &makeState() {
        if (state) state->dispose();
        pumpEvents(20);
        HomePage page{.session = *session, .onLogout = [this]() -> QCoro::Task<> {
                          ++logouts;
                          co_return;
                      }};
        state = std::make_unique<HomePageState>(page, HomeCollaborators::recording(journal));
        // The signals are connected before `initState` runs, so a notice raised during start-up is
        // recorded too.
        QObject::connect(state.get(), &HomePageState::noticeRequested, state.get(),
                         [this](const HomeNotice &n) { notices << n.text; });
        QObject::connect(state.get(), &HomePageState::popToFirstRequested, state.get(), [this] { ++popsToFirst; });
        state->initState();
        return *state;
    }
    QStringList notices;
    int popsToFirst = 0;
    int logouts = 0;
    QString statusPath() const { return u"/api/app/device/"_s + world.uid() + u"/get_status"_s; }
    // Counts the requests in the cloud's own journal, which a log reset does not empty. Callers
    // therefore take a reading first and compare against it.
    int statusAsks() { return int(world.cloud().journal(statusPath()).size()); }
    // Counts printed lines, so unlike `statusAsks` it starts from zero again after
    // `LogBuffer::resetForTests`.
    static int probeAsks() { return printedCount(u"[OFFLINE-PROBE] get_status uid="_s); }
    // The offline probe's pauses so far. A round has read the cloud's answer
    // once the pause after it has begun; the clock may move on only then, or
    // the pause begins after the advance and never comes due.
    int probePauses() const { return clock.singleShotsArmed(HomePageState::kOfflineProbeEveryMs); }

    // A card whose device the cloud confirmed online.
    QString onlineCard(HomePageState &s) {
        const QString c = s._addBoundDevice(world.uid(), u"我的车"_s);
        // The connect runs detached while `waitUntil` pumps events, because the cloud's answer can
        // only arrive through the event loop.
        startDetached(s._connectDevice(c, world.uid()));
        EXPECT_TRUE(waitUntil([&] { return s.card(c)->isConnected; }, 20'000))
            << printedLines().join(u'\n').toStdString();
        pumpEvents(20);
        return c;
    }

    // Start-up with its timers; the watchdog's passes come every 5 s from now.
    void startUp(HomePageState &s) {
        // The assertions in this helper only leave the helper itself, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        s.onFirstFrame();
        ASSERT_TRUE(waitUntil([&] { return s.startedUp(); }, 20'000));
        // This is the zero point for `passAt`. It is read as soon as start-up is done and before
        // anything here moves the fake clock, so it matches the moment from which the watchdog
        // counts.
        watchdogFrom = AppClock::nowMs();
        ASSERT_EQ(s._devices.size(), 1);
        const QString c = s._devices.front().id;
        ASSERT_TRUE(waitUntil([&] { return s.card(c)->isConnected; }, 20'000));
        ASSERT_NE(s.session(c), nullptr);
    }
    // Absolute times keep the passes from drifting, however the clock was moved in between: with 5
    // s passes, pass 3 is due 15 s after `watchdogFrom`.
    qint64 passAt(int n) const { return watchdogFrom + n * HomePageState::kWatchdogMs; }
    // Moves the clock to the n-th pass, which logs `down` once more.
    void toPass(int n, const QString &down, int before) {
        // Stops 1 ms short of the pass to prove that it does not come early, then takes the last
        // millisecond. From 7 s after `watchdogFrom`, pass 2 means an advance of 2,999 ms and then
        // 1 ms. The clock must still be before that point, and `before` must count the `down`
        // lines printed since the last log reset.
        clock.advance(passAt(n) - 1 - AppClock::nowMs());
        pumpEvents(20);
        ASSERT_EQ(printedCount(down), before);
        clock.advance(1);
        ASSERT_TRUE(waitUntil([&] { return printedCount(down) == before + 1; }));
    }
    // A session connect to a closed broker port tries three times, pausing
    // 500 ms and 1.5 s on the clock.
    // `before`: the failed connects printed earlier.
    void passRefusedTries(int before) {
        // Three tries print two retry lines, so each earlier failed connect left two behind. With
        // `before` at 1 the helper waits for the third line, advances 500 ms, and then waits for
        // the fourth.
        const int retries = 2 * before;
        ASSERT_TRUE(waitUntil([&] { return printedCount(u"[MQTT-IO] step3 retry attempt="_s) == retries + 1; }, 20'000));
        // The line is printed before the pause is known to have begun. Pumping first lets the
        // pause be armed; otherwise it could start after the advance and not come due.
        pumpEvents(10);
        clock.advance(500);
        ASSERT_TRUE(waitUntil([&] { return printedCount(u"[MQTT-IO] step3 retry attempt="_s) == retries + 2; }, 20'000));
        pumpEvents(10);
        // Nothing is awaited after the last pause; callers wait for the watchdog's result line.
        // The pauses add up to 2 s, which leaves the attempt finished before the next 5 s pass.
        clock.advance(1'500);
    }
    // The uid is taken by value so that the coroutine's frame owns it while it runs detached.
    static QCoro::Task<> openFilelist(QString uid) {
        co_await DeviceStorageApi::requestFilelistPage(uid, DeviceStorageSource::tf, 1, true, false);
    }

    qint64 watchdogFrom = 0;
    // Members are destroyed in reverse order, so the clock and the temporary home, declared first,
    // outlive the world, the cloud environment and the page that use them.
    FakeClock clock;
    TempHome home;
    DeviceWorld world;
    std::unique_ptr<CloudTestEnv> env;
    std::optional<AppUserSession> session;
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    std::unique_ptr<HomePageState> state;
    // Shared with the quiet presence worker, which puts the frames it would send here. Tests clear
    // it and then search the raw payloads.
    std::shared_ptr<QList<QByteArray>> presenceInbox = std::make_shared<QList<QByteArray>>();
    std::shared_ptr<QObject> presenceContext = std::make_shared<QObject>();
};

// Each round's answer is set at the cloud before the clock reaches that round, so the list in
// `cloudSays` alone decides the outcome. The device is stopped and cannot confirm the card by
// itself.
TEST_F(HomeWatchdogTest, TheOfflineProbeAsksAtMostThreeRoundsThreeSecondsApart) {
    struct Case {
        const char *name;
        QList<bool> cloudSays;  // device_online of each round's reply
        bool online;            // the card ends online
    };
    const std::vector<Case> cases = {
        {"online in the third round", {false, false, true}, true},
        {"never online: three rounds, then the card waits", {false, false, false}, false},
    };
    HomePageState &s = makeState();
    const QString c = onlineCard(s);
    // The device falls silent; only the cloud's answers decide.
    world.device().stop();
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        // Emptying the log makes `probeAsks` count from zero for each case; the cloud's journal
        // and the armed pauses go on counting, hence the readings taken below.
        LogBuffer::resetForTests();
        // The first round asks without waiting for the clock, so its answer has to be in place
        // before the card is marked offline.
        world.cloud().deviceCalls().setDeviceOnline(world.uid(), tc.cloudSays[0]);
        presenceInbox->clear();
        const int before = statusAsks();
        const int pauses = probePauses();
        // Probe ids count up over the page's life, so the second case expects a higher id than the
        // first.
        const qint64 probeId = s._offlineProbeSeq + 1;

        s._markDeviceOffline(c, u"设备已离线"_s);
        // The copy is taken before any event is pumped, so the checks below see what
        // `_markDeviceOffline` does by itself: the card loses its connection and storage flags but
        // stays registered.
        const DeviceItem offline = *s.card(c);
        EXPECT_FALSE(offline.isConnected);
        EXPECT_TRUE(offline.isRegistered);
        EXPECT_EQ(offline.cloudStatusMessage, u"设备已离线"_s);
        EXPECT_FALSE(offline.tfCardPresent || offline.usbStoragePresent);
        EXPECT_EQ(DeviceStorageApi::mcuOnline(world.uid()), false);
        EXPECT_EQ(s._offlineProbeIds.value(c), probeId);
        EXPECT_TRUE(printed(u"[OFFLINE-PROBE] start deviceId=%1 uid=%2 probeId=%3"_s.arg(c, world.uid()).arg(probeId)));

        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            ASSERT_TRUE(waitUntil([&] { return statusAsks() == before + round + 1; }));
            EXPECT_EQ(probeAsks(), round + 1);
            EXPECT_EQ(printedCount(u"[OFFLINE-PROBE] ping presence uid="_s + world.uid() + u" deviceId="_s + c), round + 1);
            if (round + 1 < 3) {
                // The round has used its answer once its pause is armed. Changing the cloud's
                // answer before that could hand the next round's value to this one.
                ASSERT_TRUE(waitUntil([&] { return probePauses() == pauses + round + 1; }));
                EXPECT_FALSE(s.card(c)->isConnected);
                world.cloud().deviceCalls().setDeviceOnline(world.uid(), tc.cloudSays[round + 1]);
                // 2,999 ms must not bring the next request and the following 1 ms must, which pins
                // the pause to exactly 3 s.
                clock.advance(HomePageState::kOfflineProbeEveryMs - 1);
                pumpEvents(30);
                EXPECT_EQ(statusAsks(), before + round + 1) << "asked before 3 s had passed";
                clock.advance(1);
            }
        }
        // The probe's presence frames ask the device to answer within 5 s.
        EXPECT_TRUE(std::any_of(presenceInbox->cbegin(), presenceInbox->cend(), [](const QByteArray &m) {
            return m.contains("\"app_max_delay_ms\":5000");
        })) << QString::fromUtf8(presenceInbox->join('\n')).toStdString();

        if (tc.online) {
            // A confirming answer ends the probe at once, so the clock is not moved after the
            // third round.
            ASSERT_TRUE(waitUntil([&] { return s.card(c)->isConnected; }));
            EXPECT_TRUE(printed(u"[OFFLINE-PROBE] MCU confirmed online deviceId="_s + c));
            EXPECT_EQ(s.card(c)->cloudStatusMessage, u"MQTT 已连接，设备在线"_s);
        } else {
            // Even the last round is followed by a pause, and the probe gives up only when it is
            // over: with three rounds that answer false, the stop line comes 9 s after the card
            // was marked offline.
            ASSERT_TRUE(waitUntil([&] { return probePauses() == pauses + 3; }));
            clock.advance(HomePageState::kOfflineProbeEveryMs);
            ASSERT_TRUE(waitUntil([&] { return printed(u"[OFFLINE-PROBE] stop after 3 rounds deviceId="_s + c +
                                                       u", wait for device heartbeat"_s); }));
            EXPECT_FALSE(s.card(c)->isConnected);
            // Nothing more is asked, however long the card stays offline.
            for (int i = 0; i < 3; ++i) clock.advance(HomePageState::kOfflineProbeEveryMs);
            pumpEvents(50);
            EXPECT_EQ(statusAsks(), before + 3);
            EXPECT_EQ(probeAsks(), 3);
        }
        // Both endings drop the id. An id left behind would make the card look as if its probe
        // were still running.
        EXPECT_FALSE(s._offlineProbeIds.contains(c));
        // Back online for the next case.
        world.cloud().deviceCalls().setDeviceOnline(world.uid(), true);
        // The stopped device cannot report itself, so the card is put back online by hand; the
        // next case has to start from a connected card.
        s._applyMcuOnline(c, QJsonObject());
    }
}

// The passes fall into four phases: one whose connect is refused by the closed port, one that is
// still in flight when the following pass comes due, one that succeeds after the broker's return,
// and one that finds a live session and does nothing.
TEST_F(HomeWatchdogTest, TheWatchdogReconnectsADeadSessionOnceAtATimeEveryFiveSecondsUntilTheBrokerIsBack) {
    HomePageState &s = makeState();
    ASSERT_NO_FATAL_FAILURE(startUp(s));
    const QString c = s._devices.front().id;
    AppMqttSession *mqtt = s.session(c);
    // The device's file list is open: a reconnect has to ask for it again.
    startDetached(openFilelist(world.uid()));
    ASSERT_TRUE(DeviceStorageApi::openFilelistReqId(world.uid()));

    world.broker().stop();
    ASSERT_TRUE(waitUntil([&] { return !mqtt->isConnected(); }, 20'000));
    // The card is taken offline by hand so that the end of the test can see the reconnect bring it
    // back online.
    s._markDeviceOffline(c, u"设备已离线"_s);
    const QString down = u"[MQTT-WD] 主连接断开 device=%1 uid=%2，看门狗重连"_s.arg(c, world.uid());
    const QString failed = u"[MQTT-WD] 重连结果 device=%1 connected=false message="_s.arg(c);

    // First pass: the broker's port refuses; the session's own three tries
    // run to their end well before the next pass.
    ASSERT_NO_FATAL_FAILURE(toPass(1, down, 0));
    // The card's id stays in this set while the watchdog's attempt runs. A connect asked for
    // meanwhile, as on the next line, returns at once and only logs that one is in flight.
    EXPECT_TRUE(s._watchdogReconnecting.contains(c));
    runTask(s._connectDevice(c, world.uid()));
    EXPECT_TRUE(printed(u"[HOME] _connectDevice: connect already in flight device="_s + c));
    ASSERT_NO_FATAL_FAILURE(passRefusedTries(0));
    ASSERT_TRUE(waitUntil([&] { return printedCount(failed) == 1; }));
    EXPECT_FALSE(s._watchdogReconnecting.contains(c));
    EXPECT_FALSE(s.hasRetryTimer(c));  // the watchdog is the retry

    // Second pass: its bootstrap is slow, and the third pass comes while it
    // is still in flight: that pass starts nothing.
    world.cloud().addFault(kBootstrapPath, cloudsim::Fault::delay(1'500).count(1));
    ASSERT_NO_FATAL_FAILURE(toPass(2, down, 1));
    const int bootstraps = int(world.cloud().journal(kBootstrapPath).size());
    // The clock is moved directly instead of through `toPass`, because `toPass` demands another
    // `down` line and this pass must not print one.
    clock.advance(passAt(3) - AppClock::nowMs());
    pumpEvents(20);
    EXPECT_EQ(printedCount(down), 2);
    ASSERT_TRUE(waitUntil([&] { return printedCount(u"[MQTT-IO] step1 attempt="_s) > 0 &&
                                       world.cloud().journal(kBootstrapPath).size() > bootstraps; },
                          20'000));
    // The first connect already left two retry lines, so this one waits for the third and fourth.
    // It ends 2 s after the third pass, leaving 3 s before the fourth.
    ASSERT_NO_FATAL_FAILURE(passRefusedTries(1));
    ASSERT_TRUE(waitUntil([&] { return printedCount(failed) == 2; }));

    // The broker is back: the next pass reconnects, handshakes, probes and
    // asks for the open file list again, in that order.
    QString error;
    ASSERT_TRUE(world.broker().start(&error)) << error.toStdString();
    // Without this reset the result lines of the failed attempts would be found first by `at`, and
    // the order checked below would be measured from the wrong attempt.
    LogBuffer::resetForTests();
    ASSERT_NO_FATAL_FAILURE(toPass(4, down, 0));
    ASSERT_TRUE(waitUntil([&] { return printed(u"[MQTT-WD] 重连结果 device=%1 connected=true"_s.arg(c)); }, 20'000))
        << printedLines().join(u'\n').toStdString();
    EXPECT_TRUE(mqtt->isConnected());
    ASSERT_TRUE(waitUntil([&] { return printed(u"[APP-FLIST] mqtt reconnected, re-request filelist uid="_s); }));
    const QStringList lines = printedLines();
    // Gives the index of the first matching line or -1. Because `result` must be at least 0 and
    // each index must be larger than the one before, a line that was not printed fails the
    // comparison too.
    const auto at = [&](const QString &text) {
        for (int i = 0; i < lines.size(); ++i)
            if (lines[i].contains(text)) return i;
        return -1;
    };
    const int result = at(u"[MQTT-WD] 重连结果 device="_s);
    const int handshake = at(u"[HOME] status handshake send deviceId="_s + c);
    const int probe = at(u"[OFFLINE-PROBE] start deviceId="_s + c);
    const int filelist = at(u"[APP-FLIST] mqtt reconnected, re-request filelist uid="_s + world.uid());
    EXPECT_TRUE(result >= 0 && result < handshake && handshake < probe && probe < filelist)
        << lines.join(u'\n').toStdString();
    // The handshake's answer confirms the card, unless the file list's reply,
    // a live message of the device, came first and ended the handshake (the
    // order on a busy machine): then the device's own status does.
    const QString listed = u"[FLIST] page received uid="_s + world.uid();
    ASSERT_TRUE(waitUntil([&] { return s.card(c)->isConnected || printed(listed); }, 20'000));
    // The published status stands in for the handshake's answer, which no longer counts once a
    // live message has ended the handshake.
    if (!s.card(c)->isConnected) ASSERT_TRUE(world.device().publishStatus());
    ASSERT_TRUE(waitUntil([&] { return s.card(c)->isConnected; }, 20'000));

    // A live session is left alone.
    clock.advance(passAt(5) - AppClock::nowMs());
    // The count is still the 1 printed for pass 4, since the log was reset just before that pass.
    pumpEvents(50);
    EXPECT_EQ(printedCount(down), 1);
}

// The first failure, a closed port, is retried at the next pass; the second, a refusal by the
// cloud, sets a waiting time for the card that the watchdog has to respect.
TEST_F(HomeWatchdogTest, AReconnectTheCloudRefusesWaitsSixtySecondsBeforeTheNextTry) {
    HomePageState &s = makeState();
    ASSERT_NO_FATAL_FAILURE(startUp(s));
    const QString c = s._devices.front().id;
    AppMqttSession *mqtt = s.session(c);
    world.broker().stop();
    ASSERT_TRUE(waitUntil([&] { return !mqtt->isConnected(); }, 20'000));
    const QString down = u"[MQTT-WD] 主连接断开 device=%1"_s.arg(c);
    ASSERT_NO_FATAL_FAILURE(toPass(1, down, 0));
    ASSERT_NO_FATAL_FAILURE(passRefusedTries(0));
    ASSERT_TRUE(waitUntil([&] { return printed(u"[MQTT-WD] 重连结果 device=%1 connected=false"_s.arg(c)); }));
    QString error;
    // With the broker reachable again, the coming attempt can fail only on the cloud's refusal and
    // not on the closed port.
    ASSERT_TRUE(world.broker().start(&error)) << error.toStdString();

    // Meanwhile the account lost its access to the device: the next pass's
    // bootstrap is refused, three times with the session's 2 s and 4 s pauses.
    world.cloud().addFault(kBootstrapPath, bootstrapRefusal(403, 1400, "no").count(-1));
    // Attempts made during start-up and by the first pass are already in the log, so the loop
    // below counts from here.
    const int bootstrapsBefore = printedCount(u"[MQTT-IO] step1 attempt="_s);
    ASSERT_NO_FATAL_FAILURE(toPass(2, down, 1));
    for (int i = 1; i <= 2; ++i) {
        ASSERT_TRUE(waitUntil(
            [&] { return printedCount(u"[MQTT-IO] step1 attempt="_s) >= bootstrapsBefore + i; }, 20'000));
        pumpEvents(10);
        // Yields the session's two pauses in order: 2,000 ms for the first turn and 4,000 ms for
        // the second.
        clock.advance(i * 2'000);
    }
    ASSERT_TRUE(waitUntil([&] { return printed(u"[HOME] connect refused permanently device="_s + c); }, 20'000))
        << printedLines().join(u'\n').toStdString();
    // The clock has not moved since the refusal was logged, so this reading is the very moment
    // from which the waiting time is counted.
    const qint64 refusedAt = AppClock::nowMs();
    EXPECT_EQ(s._connectNotBefore.value(c), refusedAt + HomePageState::kRefusedRetryMs);
    // There is no separate timer for the next try: the passes go on, and the first one after
    // `_connectNotBefore` is the retry. The card itself stays in the list.
    EXPECT_FALSE(s.hasRetryTimer(c));
    EXPECT_TRUE(s.card(c));
    EXPECT_EQ(printedCount(down), 2);

    // No pass tries again inside the window; the first one after it does.
    int pass = 3;
    while (passAt(pass) <= refusedAt + HomePageState::kRefusedRetryMs) {
        clock.advance(passAt(pass) - AppClock::nowMs());
        pumpEvents(10);
        ++pass;
    }
    EXPECT_EQ(printedCount(down), 2);
    world.cloud().clearFaults();
    // Traced from `watchdogFrom`: pass 2 comes at 10 s and the refusal after 2 s and 4 s of
    // pauses, at 16 s. A 60 s wait ends at 76 s, so pass 15 at 75 s is still silent and pass 16 at
    // 80 s reconnects.
    ASSERT_NO_FATAL_FAILURE(toPass(pass, down, 2));
    ASSERT_TRUE(waitUntil([&] { return printed(u"[MQTT-WD] 重连结果 device=%1 connected=true"_s.arg(c)); }, 20'000))
        << printedLines().join(u'\n').toStdString();
    // A successful connect clears the waiting time, so a later break is not held back by this
    // refusal.
    EXPECT_FALSE(s._connectNotBefore.contains(c));
    ASSERT_TRUE(waitUntil([&] { return s.card(c)->isConnected; }));
}

// The reports are made by calling the worker's callback directly, each time with a main-link
// status only 2 s old. The device therefore counts as online throughout, and only the choice
// between rebuilding the presence link and resetting its timer varies.
TEST_F(HomeWatchdogTest, ASilentPresenceLinkBesideAFreshMainLinkIsRebuiltAtMostOnceIn30Seconds) {
    HomePageState &s = makeState();
    ASSERT_NO_FATAL_FAILURE(startUp(s));
    const QString c = s._devices.front().id;
    // The presence worker must already hold a connection for this uid, or there would be nothing
    // to rebuild.
    ASSERT_TRUE(waitUntil([&] { return AppPresenceHeartbeat::instance().hasConnect(world.uid()); }));
    const auto seenElsewhere = [&] {
        return int(std::count_if(presenceInbox->cbegin(), presenceInbox->cend(), [](const QByteArray &m) {
            return m.contains("status_seen_elsewhere");
        }));
    };
    const QString rebuilt = u"ms 前刚收到 — 设备在线,不判离线,已重建 presence 连接 uid="_s + world.uid();
    const QString reset = u"ms 前刚收到 — 设备在线,不判离线,只重置判定计时 uid="_s + world.uid();
    presenceInbox->clear();

    struct Step {
        qint64 advanceMs;  // before the report
        bool rebuilds;
    };
    // The first report rebuilds, the one 29,999 ms later only resets, and 1 ms after that the full
    // 30,000 ms since the rebuild have passed. The reset in between does not restart the 30 s.
    const std::vector<Step> steps = {{0, true}, {29'999, false}, {1, true}};
    int rebuilds = 0;
    int resets = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.advanceMs);
        clock.advance(step.advanceMs);
        // Written anew after each advance; a time stored before the 29,999 ms step would be too
        // old to count as fresh.
        s._lastStatusAt.insert(c, AppClock::nowMs() - 2'000);
        AppPresenceHeartbeat::instance().onMcuOffline(world.uid(), 15'000);
        (step.rebuilds ? rebuilds : resets) += 1;
        EXPECT_EQ(printedCount(rebuilt), rebuilds);
        EXPECT_EQ(printedCount(reset), resets);
        // The "seen elsewhere" frame goes with a reset only; a rebuild sends none.
        EXPECT_EQ(seenElsewhere(), resets);
        EXPECT_TRUE(s.card(c)->isConnected);
    }
    EXPECT_EQ(printedCount(u"[PRESENCE] reconnect uid="_s + world.uid() +
                           u" reason=status silent 15.0s but main link fresh"_s),
              2);
    // The card was not marked offline by these reports, so no probe may have started.
    EXPECT_FALSE(printed(u"[OFFLINE-PROBE]"_s));
}

TEST_F(HomeWatchdogTest, AResumeReprobesOnlyTheOfflineCardsWithoutARunningProbe) {
    HomePageState &s = makeState();
    ASSERT_NO_FATAL_FAILURE(startUp(s));
    const QString c = s._devices.front().id;
    world.device().stop();
    // Set before the card is marked offline, because the first round asks straight away.
    world.cloud().deviceCalls().setDeviceOnline(world.uid(), false);
    const int pauses = probePauses();
    const int asked = statusAsks();
    s._markDeviceOffline(c, u"设备已离线"_s);
    const QString reprobe = u"[OFFLINE-PROBE] reprobe (resume) deviceId="_s + c;

    s.didChangeAppLifecycleState(AppLifecycleState::resumed);
    EXPECT_FALSE(printed(reprobe));  // its probe still runs
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // As in the probe test, the clock moves only after the round's pause is armed. The third
        // advance ends the last pause and with it the probe.
        ASSERT_TRUE(waitUntil([&] { return probePauses() == pauses + round + 1; }));
        EXPECT_EQ(probeAsks(), round + 1);
        EXPECT_EQ(statusAsks(), asked + round + 1);
        clock.advance(HomePageState::kOfflineProbeEveryMs);
    }
    ASSERT_TRUE(waitUntil([&] { return printed(u"[OFFLINE-PROBE] stop after 3 rounds deviceId="_s + c); }));

    s.didChangeAppLifecycleState(AppLifecycleState::resumed);
    // Two resumes but one reprobe line: the first resume found the probe running and left it
    // alone. The id 2 below shows that a second probe really began.
    EXPECT_EQ(printedCount(reprobe), 1);
    EXPECT_TRUE(s._offlineProbeIds.contains(c));
    EXPECT_TRUE(printed(u"[OFFLINE-PROBE] start deviceId=%1 uid=%2 probeId=2"_s.arg(c, world.uid())));
}

// A reconnect learns what a first connect can learn, and ends the same way.
TEST_F(HomeWatchdogTest, AReconnectThatFindsTheDeviceUnboundOrTheSignInExpiredEndsLikeAFirstConnect) {
    struct Case {
        const char *name;
        // Runs between the first failed reconnect and the second pass, so start-up and the first
        // reconnect still see a bound device and a valid sign-in.
        std::function<void()> arrange;
        std::function<void(HomePageState &, const QString &)> check;
    };
    const std::vector<Case> cases = {
        {"unbound elsewhere: the card goes",
         [&] { world.cloud().addFault(kBootstrapPath, bootstrapRefusal(403, 1003, "gone").count(3)); },
         [&](HomePageState &s, const QString &c) {
             // An unbound device takes everything of its card along: the session, the place as
             // current device and the session known to the storage calls. The user stays signed
             // in, as the logout count shows.
             EXPECT_FALSE(s.card(c));
             EXPECT_EQ(s.session(c), nullptr);
             EXPECT_EQ(s._currentDeviceId, std::nullopt);
             EXPECT_EQ(DeviceStorageApi::mqttSessionFor(world.uid()), nullptr);
             ASSERT_EQ(notices.size(), 1u);
             EXPECT_EQ(notices[0], u"「我的车」已在别处解绑，已从列表移除"_s);
             EXPECT_TRUE(journal->contains(u"pairCode.note "_s + world.uid() + u" ''"_s));
             EXPECT_TRUE(journal->contains(u"settings.forgetMemberForUid "_s + world.uid()));
             EXPECT_TRUE(journal->contains(u"auth.refreshBoundUidsFromServer"_s));
             EXPECT_EQ(logouts, 0);
         }},
        {"sign-in expired: signed out, and no pass runs again",
         [&] {
             // The page has already connected with the good token; only the next bootstrap meets
             // one that the cloud does not know.
             AppAuthApi::setCurrent(AppUserSession(u"no-such-token"_s, world.phone(), u"张三"_s, u"user"_s,
                                                   {world.uid()}, AppMembership::defaults()));
         },
         [&](HomePageState &s, const QString &c) {
             EXPECT_TRUE(s._loginExpired);
             ASSERT_EQ(notices.size(), 1u);
             EXPECT_EQ(notices[0], u"登录已失效，请重新登录"_s);
             EXPECT_EQ(popsToFirst, 1);
             EXPECT_EQ(logouts, 1);
             // Unlike the unbound case the card stays, because an expired sign-in says nothing
             // about the device's binding.
             EXPECT_TRUE(s.card(c));
         }},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        LogBuffer::resetForTests();
        world.cloud().clearFaults();
        // The state shared through the fixture is put back for each case, so that neither a
        // replaced sign-in nor a leftover fault or count reaches the next page.
        AppAuthApi::setCurrent(*session);
        notices.clear();
        popsToFirst = 0;
        logouts = 0;
        journal->clear();
        HomePageState &s = makeState();
        ASSERT_NO_FATAL_FAILURE(startUp(s));
        const QString c = s._devices.front().id;
        // The removal notice quotes the card's name, so the card gets a known one before the check
        // compares the whole text.
        s._devices = {s.card(c)->copyWith({.name = u"我的车"_s})};
        LogBuffer::resetForTests();

        // Every second each registered device is told that the app watches it.
        presenceInbox->clear();
        // This puts the clock 1 s past `watchdogFrom`. `toPass` works with absolute times, so it
        // then advances 3,999 ms and 1 ms to reach the first pass.
        clock.advance(HomePageState::kPresenceTickMs);
        ASSERT_TRUE(waitUntil([&] { return !presenceInbox->isEmpty(); }));

        world.broker().stop();
        ASSERT_TRUE(waitUntil([&] { return !s.session(c)->isConnected(); }, 20'000));
        const QString down = u"[MQTT-WD] 主连接断开 device=%1"_s.arg(c);
        ASSERT_NO_FATAL_FAILURE(toPass(1, down, 0));
        ASSERT_NO_FATAL_FAILURE(passRefusedTries(0));
        ASSERT_TRUE(waitUntil([&] { return printed(u"[MQTT-WD] 重连结果 device=%1 connected=false"_s.arg(c)); }));
        QString error;
        ASSERT_TRUE(world.broker().start(&error)) << error.toStdString();

        tc.arrange();
        const int bootstrapsBefore = printedCount(u"[MQTT-IO] step1 attempt="_s);
        ASSERT_NO_FATAL_FAILURE(toPass(2, down, 1));
        for (int i = 1; i <= 2; ++i) {
            ASSERT_TRUE(waitUntil(
                [&] { return printedCount(u"[MQTT-IO] step1 attempt="_s) >= bootstrapsBefore + i; }, 20'000));
            pumpEvents(10);
            clock.advance(i * 2'000);
        }
        // The search text leaves out the outcome, so the first pass's failure counts as one and
        // this attempt's result makes two.
        ASSERT_TRUE(waitUntil([&] { return printedCount(u"[MQTT-WD] 重连结果 device="_s) == 2; }, 20'000))
            << printedLines().join(u'\n').toStdString();
        pumpEvents(50);
        tc.check(s, c);

        // Nothing is tried again.
        for (int pass = 3; pass <= 4; ++pass) {
            clock.advance(passAt(pass) - AppClock::nowMs());
            pumpEvents(20);
        }
        // The two lines are those of passes 1 and 2; the later passes add none, even in the
        // sign-in case where the card is still listed.
        EXPECT_EQ(printedCount(down), 2);
        EXPECT_FALSE(printed(u"[DEBUG] App MQTT connect result:"_s));
        // Closes this page before the next case resets the log, so its timers cannot print into
        // that case's counts.
        s.dispose();
        pumpEvents(20);
    }
}

// ---- the presence worker's reports, with the cloud stand-in only -----------------

class HomePresenceReportTest : public ::testing::Test {
protected:
    // Neither a broker nor a device is started, so the card has no session. It is put online by
    // hand, and the bridge mode passed along is what makes `tfCardPresent` true in the checks.
    void SetUp() override {
        home_test::resetHomeServices();
        env = std::make_unique<CloudTestEnv>(cloud);
        state = std::make_unique<HomePageState>(
            HomePage{.session = home_test::offlineSession()},
            HomeCollaborators::recording(journal));
        state->initState();
        cardId = state->_addBoundDevice(kUid, u"车一"_s);
        state->_applyMcuOnline(cardId, QJsonObject{{u"bridge_mode"_s, u"tf"_s}});
    }
    void TearDown() override {
        state->dispose();
        for (int i = 0; i < 4; ++i) {
            clock.advance(HomePageState::kOfflineProbeEveryMs);
            pumpEvents(20);
        }
        state.reset();
        pumpEvents(20);
        home_test::resetHomeServicesAfterTest();
    }

    // The cloud's address now names a port where nothing listens.
    void cutCloud() {
        // Both the primary and the backup port point to the closed one, so failing over finds no
        // server either. The failover state is reset last, so that nothing remembered about the
        // old ports is used.
        const quint16 closed = MosquittoBroker::freePort();
        Prefs::setInt(QString::fromLatin1(CloudHttp::kPrimaryPortKey), closed);
        Prefs::setInt(QString::fromLatin1(CloudHttp::kBackupPortKey), closed);
        AppServerFailover::resetForTests();
    }
    void restoreCloud() {
        Prefs::setInt(QString::fromLatin1(CloudHttp::kPrimaryPortKey), cloud.port());
        Prefs::setInt(QString::fromLatin1(CloudHttp::kBackupPortKey), cloud.port());
        AppServerFailover::resetForTests();
    }
    void reportSilence(qint64 elapsedMs) {
        ASSERT_TRUE(bool(AppPresenceHeartbeat::instance().onMcuOffline));
        AppPresenceHeartbeat::instance().onMcuOffline(kUid, elapsedMs);
    }
    int statusAsks() { return int(cloud.sim().journal(u"/api/app/device/"_s + kUid + u"/get_status"_s).size()); }

    const QString kUid = u"00112233445566778899AABBCCDDEEFF"_s;
    FakeClock clock;
    TempHome home;
    CloudSimInstance cloud;
    std::unique_ptr<CloudTestEnv> env;
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    std::unique_ptr<HomePageState> state;
    QString cardId;
};

// The verdicts are tried in order: a main-link status younger than 15 s keeps the card online,
// then recent live media does, and otherwise the card goes offline. A weak signal changes only the
// wording and not the verdict.
TEST_F(HomePresenceReportTest, ASilentDeviceIsJudgedByTheMainLinkTheLiveMediaAndTheComputersNetwork) {
    struct Case {
        const char *name;
        std::function<void()> arrange;
        qint64 elapsedMs;
        QString log;          // the verdict's line
        bool stillOnline;
        QString line;         // the card's line when offline
    };
    // Read once for the whole table. The clock first moves at the end of the "nothing seen" case,
    // the last one to use `now`, so a case that needs it must not be placed after an offline one.
    const qint64 now = AppClock::nowMs();
    // The 14,900 ms and 15,000 ms ages sit on either side of the 15 s limit. The silence is shown
    // with one decimal, so 15,250 ms appears as 15.3 s in the log and on the card.
    const std::vector<Case> cases = {
        {"main link 14.9 s ago: online, the silence timer reset",
         [&] { state->_lastStatusAt.insert(cardId, now - 14'900); }, 15'000,
         u"[WATCHDOG] presence 连接 15.0s 没收到 up/status,但主连接 14900ms 前刚收到 — 设备在线,不判离线,只重置判定计时 uid="_s +
             kUid,
         true, {}},
        {"live media within 8 s: congestion",
         [&] {
             // At exactly 15 s the main link no longer counts as fresh, which leaves the live
             // media as the only reason to keep the card online.
             state->_lastStatusAt.insert(cardId, now - 15'000);
             DeviceStorageApi::noteLiveMediaSeen(kUid);
         },
         30'500,
         u"[WATCHDOG] MCU heartbeat stall uid=%1 silent=30.5s liveRecent=true watching=false — congestion, not offline"_s
             .arg(kUid),
         true, {}},
        {"nothing seen: offline",
         [&] { state->_lastStatusAt.insert(cardId, now - 15'000); }, 15'250,
         u"[WATCHDOG] MCU 心跳超时 uid=%1 15.3s — 判断掉线"_s.arg(kUid), false, u"设备已离线（心跳超时 15.3s）"_s},
        {"a weak signal names the signal",
         [&] { DeviceStorageApi::noteSignal(kUid, 12); }, 16'000,
         u"[HOME] offline with weak signal deviceId=dev-001 csq=12 reason=设备已离线（心跳超时 16.0s）"_s, false,
         u"设备所在位置信号弱,正在重新连接…"_s},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        LogBuffer::resetForTests();
        // Forgets the live media and signal notes of the case before; the media seen in the second
        // case would otherwise keep the third one's card online.
        DeviceStorageApi::resetForTests();
        state->_applyMcuOnline(cardId, QJsonObject{{u"bridge_mode"_s, u"tf"_s}});
        // An arbitrary handshake id: it has to survive when the card stays online and be dropped
        // when the card goes offline.
        state->_handshakeIds.insert(cardId, 77);
        // Comes after the card was put online again, so the status time it stores is the one the
        // report finds.
        tc.arrange();
        ASSERT_NO_FATAL_FAILURE(reportSilence(tc.elapsedMs));
        ASSERT_TRUE(waitUntil([&] { return printed(tc.log); })) << printedLines().join(u'\n').toStdString();
        pumpEvents(20);
        const DeviceItem d = *state->card(cardId);
        EXPECT_EQ(d.isConnected, tc.stillOnline);
        EXPECT_FALSE(DeviceStorageApi::localNetworkDown());
        if (tc.stillOnline) {
            EXPECT_TRUE(d.tfCardPresent);
            EXPECT_TRUE(state->_handshakeIds.contains(cardId));
            EXPECT_FALSE(printed(u"[OFFLINE-PROBE]"_s));
        } else {
            EXPECT_EQ(d.cloudStatusMessage, tc.line);
            EXPECT_FALSE(d.tfCardPresent);
            EXPECT_FALSE(state->_handshakeIds.contains(cardId));
            EXPECT_FALSE(state->_lastStatusAt.contains(cardId));
            EXPECT_TRUE(printed(u"[OFFLINE-PROBE] start deviceId="_s + cardId));
            // No session: the probe waits for the link, then gives up.
            for (int i = 0; i < 3; ++i) clock.advance(HomePageState::kOfflineProbeEveryMs);
            ASSERT_TRUE(waitUntil([&] { return printed(u"[OFFLINE-PROBE] stop after 3 rounds"_s); }));
            // Each of the three rounds finds no session and only logs that it waits for the link.
            EXPECT_EQ(printedCount(u"[OFFLINE-PROBE] wait mqtt deviceId="_s + cardId), 3);
        }
    }
    // Only the weak-signal verdict showed the notice (of the current card).
    EXPECT_TRUE(state->_weakSignalShownAt.contains(cardId));

    // Reports of unknown devices change nothing.
    LogBuffer::resetForTests();
    ASSERT_NO_FATAL_FAILURE(reportSilence(20'000));  // the card is offline; no main-link status
    AppPresenceHeartbeat::instance().onMcuOffline(u"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"_s, 20'000);
    // Two reports were made but only the known uid prints a verdict; the extra pumping gives a
    // second line time to show up.
    ASSERT_TRUE(waitUntil([&] { return printedCount(u"[WATCHDOG]"_s) == 1; }));
    pumpEvents(50);
    EXPECT_EQ(printedCount(u"[WATCHDOG]"_s), 1);
}

TEST_F(HomePresenceReportTest, WithTheComputerOfflineOneRecoveryProbeRunsUntilTheNetworkAnswers) {
    // The lower-case, padded number the worker might report still finds the card.
    const QString reported = u" "_s + kUid.toLower();
    // Even a weak signal does not turn the computer's outage into the device's.
    DeviceStorageApi::noteSignal(kUid, 5);
    // 20 s is past the 15 s limit, so the main link cannot keep the card online and the report
    // goes on to the network check.
    state->_lastStatusAt.insert(cardId, AppClock::nowMs() - 20'000);
    cutCloud();
    int epochs = 0;
    QObject::connect(&DeviceStorageApi::appLinkEpoch(), &EpochNotifier::changed, state.get(), [&] { ++epochs; });

    AppPresenceHeartbeat::instance().onMcuOffline(reported, 15'000);
    // The flag is awaited because the verdict depends on an attempt to reach the cloud, which
    // needs the event loop to fail.
    ASSERT_TRUE(waitUntil([&] { return DeviceStorageApi::localNetworkDown(); }));
    EXPECT_TRUE(printed(u"[WATCHDOG] MCU 心跳超时 uid=%1 15.0s — 本机网络不通，判定为本机断网（非设备离线）"_s.arg(reported)));
    // The epoch changes once when the outage begins and once when it ends. The second report below
    // must not add a change, and the count reaches 2 only at recovery.
    EXPECT_EQ(epochs, 1);
    EXPECT_EQ(state->card(cardId)->cloudStatusMessage, u"本机网络已断开，恢复后将自动重连…"_s);
    EXPECT_FALSE(state->card(cardId)->isConnected);
    EXPECT_FALSE(printed(u"offline with weak signal"_s));
    EXPECT_FALSE(state->_weakSignalShownAt.contains(cardId));
    const ClockTimer *recovery = state->localNetRecoveryTimer();
    ASSERT_TRUE(state->isRunning(recovery));

    // A second silent report finds the flag set and keeps one recovery timer.
    AppPresenceHeartbeat::instance().onMcuOffline(kUid, 18'000);
    ASSERT_TRUE(waitUntil([&] { return printed(u"18.0s — 本机网络不通"_s); }));
    pumpEvents(20);
    EXPECT_EQ(epochs, 1);
    EXPECT_TRUE(state->isRunning(state->localNetRecoveryTimer()));

    // Every 3 s it asks; no answer, no change.
    clock.advance(HomePageState::kLocalNetRecoveryMs);
    pumpEvents(100);
    EXPECT_TRUE(DeviceStorageApi::localNetworkDown());
    EXPECT_FALSE(printed(u"[WATCHDOG] 本机网络已恢复"_s));

    restoreCloud();
    // Taken before the recovery round, so that the last check proves a new status request and not
    // an old one.
    const int asked = statusAsks();
    // The failed round is followed by another full 3 s: nothing at 2,999 ms, and the recovery at
    // the next millisecond.
    clock.advance(HomePageState::kLocalNetRecoveryMs - 1);
    pumpEvents(50);
    EXPECT_FALSE(printed(u"[WATCHDOG] 本机网络已恢复"_s));
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return printed(u"[WATCHDOG] 本机网络已恢复，重新握手确认设备在线"_s); }));
    EXPECT_FALSE(DeviceStorageApi::localNetworkDown());
    EXPECT_EQ(epochs, 2);
    EXPECT_EQ(state->localNetRecoveryTimer(), nullptr);
    // The card that found the network down is handshaken again.
    EXPECT_TRUE(state->_handshakeIds.contains(cardId));
    ASSERT_TRUE(waitUntil([&] { return statusAsks() > asked; }));
}

TEST_F(HomePresenceReportTest, TheDeviceAnsweringAgainEndsTheOutageAndConfirmsItsCard) {
    state->_lastStatusAt.insert(cardId, AppClock::nowMs() - 20'000);
    cutCloud();
    AppPresenceHeartbeat::instance().onMcuOffline(kUid, 15'000);
    ASSERT_TRUE(waitUntil([&] { return state->isRunning(state->localNetRecoveryTimer()); }));
    restoreCloud();

    // The clock is not moved in this test, so it is the device's answer and not the 3 s recovery
    // round that ends the outage. The lower-case uid still has to find the card.
    AppPresenceHeartbeat::instance().onMcuAlive(kUid.toLower());
    EXPECT_FALSE(DeviceStorageApi::localNetworkDown());
    EXPECT_EQ(state->localNetRecoveryTimer(), nullptr);
    EXPECT_TRUE(printed(u"[WATCHDOG] MCU up/status 恢复 uid="_s + kUid.toLower()));
    EXPECT_TRUE(state->_handshakeIds.contains(cardId));
    // The card is confirmed by a handshake, which sends the single status request awaited below,
    // and not by an offline probe.
    EXPECT_FALSE(state->_offlineProbeIds.contains(cardId));
    ASSERT_TRUE(waitUntil([&] { return statusAsks() == 1; }));

    AppPresenceHeartbeat::instance().onCssReady(kUid);
    EXPECT_EQ(DeviceStorageApi::lastMonitorState.value(kUid), u"css_ready"_s);
}

TEST_F(HomePresenceReportTest, MarkingOfflineStopsOnlyTheLiveViewOfThatDevice) {
    int stops = 0;
    // Counts the calls and ends without suspending, so nothing of it is left running when `stops`
    // goes out of scope.
    const auto stop = [&stops]() -> QCoro::Task<> {
        ++stops;
        co_return;
    };
    const QString other = u"FFEEDDCCBBAA99887766554433221100"_s;
    // The live view belongs to another device, so marking this card offline must leave it running
    // and only log that it was kept.
    DeviceStorageApi::registerP2pMonitor(other, stop);
    state->_markDeviceOffline(cardId, u"设备已离线"_s);
    pumpEvents(20);
    EXPECT_EQ(stops, 0);
    EXPECT_EQ(DeviceStorageApi::activeMonitorUid, other);
    EXPECT_TRUE(printed(u"[HOME] offline deviceId=%1 uid=%2, keep live of %3"_s.arg(cardId, kUid, other)));

    state->_applyMcuOnline(cardId, QJsonObject());
    // Now the live view is this card's own, and the same call as before has to stop it, exactly
    // once.
    DeviceStorageApi::registerP2pMonitor(kUid, stop);
    state->_markDeviceOffline(cardId, u"设备已离线"_s);
    ASSERT_TRUE(waitUntil([&] { return stops == 1; }));

    // Unknown cards and a closed screen are left alone.
    state->_applyMcuOnline(cardId, QJsonObject());
    LogBuffer::resetForTests();
    state->_markDeviceOffline(u"dev-999"_s, u"设备已离线"_s);
    state->dispose();
    // The card exists and is online, so only the closed page keeps this call from changing it. The
    // checks below cover both the card and the online state held by the storage calls.
    state->_markDeviceOffline(cardId, u"设备已离线"_s);
    EXPECT_TRUE(state->card(cardId)->isConnected);
    EXPECT_FALSE(printed(u"[OFFLINE-PROBE]"_s));
    EXPECT_EQ(DeviceStorageApi::mcuOnline(kUid), true);
}

}  // namespace

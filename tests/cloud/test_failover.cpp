// The choice between the primary and the backup API host: the failure
// counter and its window, switching and its listeners, and, against two
// cloud simulators on 127.0.0.1 and 127.0.0.2, the health probes that decide
// a switch and the periodic probe that brings the client back.
#include "cloud/app_auth_api.h"
#include "cloud/app_server_failover.h"
#include "cloud/cloud_http.h"
#include "core/app_clock.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "hub/device_storage_api.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/fake_clock.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <functional>
#include <memory>
#include <stdexcept>

using namespace Qt::Literals::StringLiterals;

namespace {

// Looked up at each use, so a test that resets the failover midway holds no reference from before
// the reset.
AppServerFailover &fo() { return AppServerFailover::instance(); }

class FailoverTest : public ::testing::Test {
protected:
    // Clears the process-wide state first, then sets the two host names that the log and URL
    // checks of the plain tests expect. A fixture that wants other hosts has to set them after
    // this has run.
    void SetUp() override {
        L10n::resetForTests();
        LogBuffer::resetForTests();
        CloudHttp::resetForTests();
        AppAuthApi::resetForTests();
        AppServerFailover::resetForTests();
        Prefs::setString(QString::fromLatin1(CloudHttp::kPrimaryHostKey), u"primary.test"_s);
        Prefs::setString(QString::fromLatin1(CloudHttp::kBackupHostKey), u"backup.test"_s);
    }
    // The event loop is turned last, while home and clock still exist: gtest destroys the
    // fixture's members only after TearDown.
    void TearDown() override {
        AppServerFailover::resetForTests();
        CloudHttp::resetForTests();
        AppAuthApi::resetForTests();
        DeviceStorageApi::resetForTests();
        pumpEvents(0);
    }
    // Matches part of a line, so a test can give just the telling piece of a message. It is static
    // so that a lambda without a capture can call it inside waitUntil.
    static bool logHas(const QString &text) {
        for (const QString &line : LogBuffer::snapshot())
            if (line.contains(text)) return true;
        return false;
    }
    TempHome home;
    // Time moves in these tests by advance(), so minutes of waiting cost nothing and limits can be
    // hit to the millisecond.
    FakeClock clock;
};

// Both conditions must hold together: at least 5 failures, and at least 180 s from the first to
// the latest. noteFailure() only returns the advice; it neither probes nor switches.
TEST_F(FailoverTest, SwitchIsAdvisedAfterFiveFailuresSpanningThreeMinutes) {
    struct Step {
        qint64 advanceMs;  // before this failure
        bool advised;
    };
    // The third row adds up to the limit itself: 0 + 1 + 1 + 1 + 179,997 = 180,000 ms, so the
    // window check includes equality. In the last row nine gaps of 6 s make 54 s, too short
    // whatever the count.
    const QList<QList<Step>> cases = {
        // four failures over ten minutes advise nothing; the fifth does
        {{0, false}, {200'000, false}, {200'000, false}, {200'000, false}, {1, true}},
        // five within 179 s advise nothing; the sixth, 181 s after the first, does
        {{0, false}, {40'000, false}, {40'000, false}, {40'000, false}, {59'000, false}, {2'000, true}},
        // exactly 180 s is enough
        {{0, false}, {1, false}, {1, false}, {1, false}, {179'997, true}},
        // ten failures in one minute advise nothing
        {{0, false}, {6'000, false}, {6'000, false}, {6'000, false}, {6'000, false}, {6'000, false},
         {6'000, false}, {6'000, false}, {6'000, false}, {6'000, false}},
    };
    for (const auto &steps : cases) {
        // Without this reset a row would inherit the failures of the one before. The clock runs on
        // between rows, which does no harm, since the window is measured from the first failure
        // after the reset.
        AppServerFailover::resetForTests();
        int n = 0;
        for (const Step &s : steps) {
            clock.advance(s.advanceMs);
            EXPECT_EQ(fo().noteFailure(), s.advised) << "failure " << ++n;
        }
        // Giving the advice does not use up the count: in the first row it still stands at 5 after
        // the fifth failure was answered with true.
        EXPECT_EQ(fo().failureCount(), steps.size());
    }
    // Left by the last row, the tenth failure 54 s after the first. The line gives both measures
    // against their limits, 10 of 5 and 54 s of 180 s.
    EXPECT_TRUE(logHas(u"[SRV-FO] primary.test 连接失败 10/5 次, 已持续 54s/180s"_s));
}

// The first argument tells whether the connection came about, the second whether it failed on an
// expired login. Such a failure says nothing about the host, so it must neither add to the count
// nor clear it.
TEST_F(FailoverTest, SuccessResetsAndExpiredLoginCountsNothing) {
    const qint64 start = AppClock::nowMs();
    runTask(fo().noteConnectOutcome(false, false));
    clock.advance(10'000);
    runTask(fo().noteConnectOutcome(false, false));
    EXPECT_EQ(fo().failureCount(), 2);
    // The second failure, 10 s later, must not move the start of the window; otherwise steady
    // failures would keep pushing the threshold away.
    EXPECT_EQ(fo().firstFailureAt(), start);

    runTask(fo().noteConnectOutcome(false, true));
    EXPECT_EQ(fo().failureCount(), 2);

    runTask(fo().noteConnectOutcome(true, false));
    EXPECT_EQ(fo().failureCount(), 0);
    EXPECT_EQ(fo().firstFailureAt(), std::nullopt);

    // The window starts again with the next failure.
    clock.advance(500'000);
    // These four fall at one instant and the fifth 179 s later, so the count is reached but the
    // window is 1 s short. Had the success left the old start in place, the span would be 10 + 500
    // + 179 = 689 s and the switch would be advised.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(fo().noteFailure());
    clock.advance(179'000);
    EXPECT_FALSE(fo().noteFailure());
    EXPECT_EQ(fo().switchCount(), 0);
}

// The second of three listeners throws, so the third being called shows that an error is caught
// for each listener and does not end the round.
TEST_F(FailoverTest, SwitchNotifiesListenersInOrderAndSurvivesTheirErrors) {
    QStringList calls;
    fo().addListener([&] { calls << u"a"_s; });
    fo().addListener([&] {
        calls << u"b"_s;
        throw std::runtime_error("listener broke");
    });
    fo().addListener([&] {
        calls << u"c"_s;
        // A listener added during a switch waits for the next one.
        fo().addListener([&] { calls << u"late"_s; });
    });

    // One failure is on record so that the next call can be seen to leave it alone: switching to
    // the host already in use calls no listener and clears no count. The extra second sets the
    // time of the switch apart from that of the failure.
    fo().noteFailure();
    clock.advance(1'000);
    fo().switchTo(false, u"no-op"_s);
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_EQ(fo().switchCount(), 0);
    EXPECT_EQ(fo().failureCount(), 1);

    // A real switch starts the new host with an empty failure record. It also sets the time of the
    // last primary probe to now, which is what makes the first probe wait its full interval.
    fo().switchTo(true, u"why"_s);
    EXPECT_EQ(calls, (QStringList{u"a"_s, u"b"_s, u"c"_s}));
    EXPECT_TRUE(fo().onBackup());
    EXPECT_EQ(fo().switchCount(), 1);
    EXPECT_EQ(fo().failureCount(), 0);
    EXPECT_EQ(fo().firstFailureAt(), std::nullopt);
    EXPECT_EQ(fo().lastPrimaryProbeAt(), AppClock::nowMs());
    EXPECT_EQ(appServerHost(), u"backup.test"_s);
    EXPECT_EQ(buildAppLoginUri().host(), u"backup.test"_s);
    EXPECT_TRUE(logHas(u"[SRV-FO] ***** 切到备用 backup.test (why) *****"_s));
    EXPECT_TRUE(logHas(u"[SRV-FO] listener error: listener broke"_s));

    // Asking for the backup while on it changes nothing, so the switch count stays at 1.
    fo().switchTo(true, u"again"_s);
    EXPECT_EQ(fo().switchCount(), 1);
    calls.clear();
    fo().switchTo(false, u"back"_s);
    // "late" appears once although the third listener registers another one during this very
    // switch: the newest addition has to wait again.
    EXPECT_EQ(calls, (QStringList{u"a"_s, u"b"_s, u"c"_s, u"late"_s}));
    EXPECT_EQ(fo().switchCount(), 2);
    EXPECT_EQ(appServerHost(), u"primary.test"_s);
    EXPECT_TRUE(logHas(u"[SRV-FO] ***** 切回主用 primary.test (back) *****"_s));
}

// Probing makes sense only on the backup, and the switch itself counts as the first probe time.
// The clock stops 1 ms short of 900 s, then goes on to 901.999 s.
TEST_F(FailoverTest, PrimaryProbeIsDueFifteenMinutesAfterASwitchOrProbe) {
    EXPECT_FALSE(fo().primaryProbeDue());  // on the primary: never
    fo().switchTo(true, u"t"_s);
    EXPECT_FALSE(fo().primaryProbeDue());
    clock.advance(899'999);
    EXPECT_FALSE(fo().primaryProbeDue());
    clock.advance(2'000);
    EXPECT_TRUE(fo().primaryProbeDue());
    // Marking a probe returns its time and starts the wait anew, so the same due moment cannot
    // yield two probes.
    EXPECT_EQ(fo().markProbed(), AppClock::nowMs());
    EXPECT_FALSE(fo().primaryProbeDue());
}

// ---- Against two simulated hosts ----

class FailoverSimTest : public FailoverTest {
protected:
    void SetUp() override {
        FailoverTest::SetUp();
        env = std::make_unique<CloudTestEnv>(primary, &backup);
        fo().addListener([this] { ++switches; });
        AppAuthApi::setCurrent(
            AppUserSession(u"tok-failover-1"_s, u"13800000000"_s, u"U"_s, u"user"_s, {}, AppMembership::defaults()));
    }
    // Undoes SetUp in reverse: the environment goes before the base class resets the services it
    // was built on.
    void TearDown() override {
        env.reset();
        FailoverTest::TearDown();
    }
    // Feeds failures 45 s apart until the threshold, each through the same
    // path a device session takes.
    void failPastThreshold() {
        // The first failure comes without an advance, so the five span 4 x 45 = 180 s, which is
        // just enough.
        for (int i = 0; i < 5; ++i) {
            if (i) clock.advance(45'000);
            runTask(fo().noteConnectOutcome(false, false));
        }
    }
    // Counts whatever asked for /api/health, so a request a test sends there itself is included.
    int healthProbes(CloudSimInstance &sim) { return int(sim.sim().journal(u"/api/health"_s).size()); }

    CloudSimInstance primary{TestCa::shared(), QHostAddress(u"127.0.0.1"_s)};
    CloudSimInstance backup{TestCa::shared(), QHostAddress(u"127.0.0.2"_s)};
    // Held by pointer because it can be built only after the base SetUp and must go before the
    // base TearDown.
    std::unique_ptr<CloudTestEnv> env;
    // Counts calls of the listener, apart from the failover's own switchCount(), so a switch
    // without its notice would show.
    int switches = 0;
};

TEST_F(FailoverSimTest, UnhealthyPrimaryAndHealthyBackupMoveEveryAddressToTheBackup) {
    primary.sim().setHealth(cloudsim::Health::Unavailable);
    for (int i = 0; i < 4; ++i) {
        // Four failures span 135 s, so neither condition is met and no host may be asked yet.
        if (i) clock.advance(45'000);
        runTask(fo().noteConnectOutcome(false, false));
    }
    EXPECT_EQ(healthProbes(primary) + healthProbes(backup), 0) << "probed before the threshold";

    clock.advance(45'000);
    // The fifth failure lands at 180 s. The task ends after the probes and the switch, so the
    // checks below need no waiting.
    runTask(fo().noteConnectOutcome(false, false));
    EXPECT_EQ(healthProbes(primary), 1);
    EXPECT_EQ(healthProbes(backup), 1);
    ASSERT_TRUE(fo().onBackup());
    EXPECT_EQ(fo().switchCount(), 1);
    EXPECT_EQ(switches, 1);
    EXPECT_TRUE(logHas(u"[SRV-FO] 门槛已到: 127.0.0.1 health=false, 127.0.0.2 health=true"_s));
    EXPECT_TRUE(logHas(u"(127.0.0.1 连不上且 /api/health 不通)"_s));
    // The probe is a bare GET: no token goes with it.
    for (const auto &e : backup.sim().journal(u"/api/health"_s)) EXPECT_FALSE(e.header("Authorization"));

    // Every address is now built on the backup, and requests reach it.
    EXPECT_EQ(appServerHost(), u"127.0.0.2"_s);
    // The port is compared too: each simulator has its own, so a builder that changed only the
    // host would still point at the wrong server.
    for (const QUrl &url : {buildAppLoginUri(), buildAppDeviceListUri(), buildAppLogUploadUri({}, {}),
                            buildAppApiUri(u"/api/app/x"_s), DeviceStorageApi::_uri(u"/api/app/y"_s),
                            DeviceStorageApi::absoluteUri(u"/m/1.mp4"_s)}) {
        EXPECT_EQ(url.host(), u"127.0.0.2"_s) << url.toString().toStdString();
        EXPECT_EQ(url.port(), backup.port());
    }
    // Sends a real request through the device client, whose arrival brings the backup's health
    // count to 2: the failover's probe and this one.
    const CloudReply reply = runTask(CloudHttp::send(DeviceStorageApi::_client(), "GET",
                                                     DeviceStorageApi::_request(buildAppApiUri(u"/api/health"_s), {}),
                                                     {}, 15'000));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(healthProbes(backup), 2);
}

// Two sessions that reach the threshold together probe at the same time; the
// one that finishes second must not undo the first one's switch.
TEST_F(FailoverSimTest, ConcurrentThresholdsSwitchOnlyOnce) {
    primary.sim().setHealth(cloudsim::Health::Unavailable);
    // Advancing before each failure puts them at 60, 120, 180 and 240 s, a span of 180 s with only
    // four on record. The next failure from either session therefore crosses the threshold at
    // once.
    for (int i = 0; i < 4; ++i) {
        clock.advance(60'000);
        runTask(fo().noteConnectOutcome(false, false));
    }
    // The counter is shared and passed as a parameter, so the detached coroutine keeps it alive in
    // its own frame even if the test returns early on a failed assertion.
    auto finished = std::make_shared<int>(0);
    auto session = [](std::shared_ptr<int> done) -> QCoro::Task<> {
        co_await AppServerFailover::instance().noteConnectOutcome(false, false);
        ++*done;
    };
    startDetached(session(finished));
    startDetached(session(finished));
    ASSERT_TRUE(waitUntil([&] { return *finished == 2; }));
    // Without two probes the second session might simply have started after the switch, and the
    // single switch below would prove nothing.
    EXPECT_GE(healthProbes(primary), 2);  // both probed
    EXPECT_TRUE(fo().onBackup());
    EXPECT_EQ(fo().switchCount(), 1);
    EXPECT_EQ(switches, 1);
}

TEST_F(FailoverSimTest, HealthyCurrentHostOrTwoSickHostsKeepTheChoice) {
    struct Row {
        cloudsim::Health primaryHealth;
        cloudsim::Health backupHealth;
        // Zero for a healthy primary: the backup is asked only once the current host has failed
        // its own probe.
        int backupProbes;  // per threshold crossing
        bool exact;        // Qt resends a request whose connection closed unanswered
    };
    const QList<Row> rows = {
        {cloudsim::Health::Ok, cloudsim::Health::Ok, 0, true},
        {cloudsim::Health::Unavailable, cloudsim::Health::Unavailable, 1, true},
        {cloudsim::Health::Drop, cloudsim::Health::Drop, 1, false},
    };
    for (const Row &row : rows) {
        AppServerFailover::resetForTests();
        primary.sim().clearJournal();
        backup.sim().clearJournal();
        primary.sim().setHealth(row.primaryHealth);
        backup.sim().setHealth(row.backupHealth);
        // The fifth failure crosses the threshold here and the sixth crosses it again below, hence
        // the factor 2 in the expected probes.
        failPastThreshold();
        // Every further failure probes again until a success or a switch.
        clock.advance(1'000);
        runTask(fo().noteConnectOutcome(false, false));
        EXPECT_FALSE(fo().onBackup());
        EXPECT_EQ(fo().switchCount(), 0);
        // A probe that ends without a switch leaves the failures on record, so the sixth adds to
        // them.
        EXPECT_EQ(fo().failureCount(), 6);
        if (row.exact) {
            EXPECT_EQ(healthProbes(primary), 2);
            EXPECT_EQ(healthProbes(backup), 2 * row.backupProbes);
        } else {
            EXPECT_GE(healthProbes(primary), 2);
            EXPECT_GE(healthProbes(backup), 2 * row.backupProbes);
        }
    }
    EXPECT_EQ(switches, 0);
}

TEST_F(FailoverSimTest, HealthProbeGivesUpAfterSixSecondsOnTheAppClock) {
    primary.sim().addFault(u"/api/health"_s, cloudsim::Fault::hang());
    // An optional keeps "not finished yet" apart from "finished, unhealthy", which a plain bool
    // could not.
    auto done = std::make_shared<std::optional<bool>>();
    auto probe = [](std::shared_ptr<std::optional<bool>> out, CloudEndpoint ep) -> QCoro::Task<> {
        *out = co_await AppServerFailover::instance().serverHealthOk(ep);
    };
    startDetached(probe(done, CloudHttp::primary()));
    // The clock may move only once the request is out; an advance made earlier could fall before
    // the probe's time limit began.
    ASSERT_TRUE(waitUntil([&] { return healthProbes(primary) == 1; }));
    clock.advance(5'999);
    // Gives a probe that ended too early the chance to report it, so the next check does not pass
    // merely because no event was handled.
    pumpEvents(20);
    EXPECT_FALSE(done->has_value());
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return done->has_value(); }));
    EXPECT_FALSE(**done);
}

TEST_F(FailoverSimTest, PeriodicProbeReturnsToThePrimaryOnceItAnswers) {
    primary.sim().setHealth(cloudsim::Health::Unavailable);
    failPastThreshold();
    ASSERT_TRUE(fo().onBackup());
    // Drops the probe that led to the switch, so the counts below hold only those of the timer.
    primary.sim().clearJournal();

    fo().startPrimaryProbeTimer();
    fo().startPrimaryProbeTimer();  // once per process
    ASSERT_TRUE(fo().primaryProbeTimerActive());

    // Ticks every 60 s; the first probe comes at 900 s after the switch.
    for (int tick = 1; tick < 15; ++tick) clock.advance(60'000);
    pumpEvents(20);
    EXPECT_EQ(healthProbes(primary), 0);
    clock.advance(60'000);
    ASSERT_TRUE(waitUntil([&] { return healthProbes(primary) == 1; }));
    // The journal shows only that the request arrived. Waiting for the log line makes sure the
    // client has dealt with the refusal before the primary is made healthy.
    ASSERT_TRUE(waitUntil([] { return logHas(u"[SRV-FO] 主机 127.0.0.1 未恢复, 15 分钟后再探"_s); }));
    EXPECT_TRUE(fo().onBackup());

    // The primary comes back; the next probe, 900 s after the last, returns.
    primary.sim().setHealth(cloudsim::Health::Ok);
    for (int tick = 1; tick < 15; ++tick) clock.advance(60'000);
    pumpEvents(20);
    EXPECT_EQ(healthProbes(primary), 1);
    clock.advance(60'000);
    ASSERT_TRUE(waitUntil([] { return !AppServerFailover::instance().onBackup(); }));
    // One switch to the backup and one back, each of which reached the listener.
    EXPECT_EQ(fo().switchCount(), 2);
    EXPECT_EQ(switches, 2);
    EXPECT_EQ(appServerHost(), u"127.0.0.1"_s);
    EXPECT_EQ(buildAppDeviceBindUri().port(), primary.port());
    EXPECT_TRUE(logHas(u"[SRV-FO] ***** 切回主用 127.0.0.1 (探测主机 /api/health 200) *****"_s));

    // On the primary the timer probes nothing.
    primary.sim().clearJournal();
    // Twenty minutes would be long enough for a probe on the backup, so silence here comes from
    // being on the primary.
    for (int tick = 0; tick < 20; ++tick) clock.advance(60'000);
    pumpEvents(20);
    EXPECT_EQ(healthProbes(primary), 0);
}

}  // namespace

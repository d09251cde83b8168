// The sign-in gate: restoring the saved session (with the two refreshes
// bounded together), signing in and out, the lifecycle rules on the real
// service hub with recording device sessions, and the take-over dialog.
#include "cloud/app_auth_api.h"
#include "cloud/feedback_api.h"
#include "cloud/sentry_alerts.h"
#include "core/app_clock.h"
#include "core/app_lifecycle.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "devices/local_device_link.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/app_presence_heartbeat.h"
#include "screens/devices/devices_section.h"
#include "screens/home/home_shell.h"
#include "screens/me/account_pages.h"
#include "screens/me/me_page.h"
#include "screens/widgets/navigator.h"
#include "screens/signin/auth_gate.h"
#include "playback/device_video_player_page_state.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/fake_clock.h"
#include "support/printed_lines.h"
#include "support/screen_shot.h"
#include "support/stub_mqtt_session.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <functional>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// The three uids differ, so a test can tell which device an effect hit: in the take-over test the
// first is claimed, the second is lost while the dialog is open, and the third is lost after it
// has closed.
const QString kAuthGatePhone = u"13800138000"_s;
const QString kAuthGateUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kAuthGateOther = u"FEDCBA9876543210FEDCBA9876543210"_s;
const QString kThird = u"00112233445566778899AABBCCDDEEFF"_s;
// Faults and the simulated cloud's journal are looked up by these paths, so they have to match
// what the real refreshes request. With a wrong path the fault would not apply and the wait for a
// journal entry would time out.
const QString kProfilePath = u"/api/app/user/profile"_s;
const QString kDeviceListPath = u"/api/app/device/list"_s;

// The sign-in screen's stand-in: it keeps the operation it was given.
class StandInLoginPage : public QWidget {
public:
    explicit StandInLoginPage(AuthGateServices::LoggedIn onLoggedIn) : onLoggedIn(std::move(onLoggedIn)) {
        setObjectName(u"standInLogin"_s);
    }
    // Tests run this by hand to play a sign-in that has just succeeded.
    AuthGateServices::LoggedIn onLoggedIn;
};

// A device session that only records what the hub asks of it.
class RecordingSession : public StubMqttSession {
public:
    using StubMqttSession::StubMqttSession;

    QList<AppPresenceState> states;
    int resumes = 0;
    // The online flag and the reason of each call, in call order.
    QList<std::pair<bool, QString>> onlineCalls;

    // A QCoro task starts running when it is called, and nothing here suspends. The call is
    // therefore recorded before the caller gets the task back, even if the caller does not await
    // it.
    QCoro::Task<AppMqttCommandResult> publishAppOnline(bool online, QString reason) override {
        onlineCalls.append({online, reason});
        co_return AppMqttCommandResult{true, {}};
    }
    QCoro::Task<AppMqttCommandResult> publishPresenceState(AppPresenceState state) override {
        states.append(state);
        co_return AppMqttCommandResult{true, {}};
    }
    void resumePresence() override { ++resumes; }
};

// A refresh that takes `ms` on the app clock and notes its start and end.
QCoro::Task<> slowRefresh(QString name, qint64 ms, std::shared_ptr<QStringList> journal) {
    // Noted before the first suspension, so the start is in the journal as soon as the function
    // returns its task. The name and the journal pointer are held by value in the coroutine, which
    // keeps them alive if the gate is destroyed meanwhile.
    journal->append(u"start "_s + name);
    // With 0 ms there is no suspension at all: start and end are both noted within the call. That
    // lets a gate with a stored session finish restoring inside its constructor.
    if (ms > 0) co_await AppClock::sleep(ms);
    journal->append(u"end "_s + name);
}

// The co_return after the throw is never reached, but it makes this a coroutine. The exception is
// then kept in the task and comes out where the task is awaited, not at the call.
QCoro::Task<> failingRefresh(QString message) {
    throw AppException(message);
    co_return;
}

QCoro::Task<> countStop(std::shared_ptr<int> stops) {
    // Runs during the call itself, so a test can check the count right after the event that
    // triggers the stop.
    ++*stops;
    co_return;
}

// The plan the simulated cloud holds for the user. The saved session carries the default plan
// instead, so a level of gold in a shown session means the profile answer has arrived, and the
// default plan means the cached one is in use.
QJsonObject goldPlan() {
    return QJsonObject{{u"level"_s, u"gold"_s},       {u"name"_s, u"金卡"_s},          {u"expire_at"_s, 1893456000},
                       {u"expired"_s, false},         {u"days_left"_s, 40},           {u"allow_live"_s, true},
                       {u"allow_download"_s, false},  {u"quota_bytes"_s, 1073741824}, {u"retention_days"_s, 30},
                       {u"used_bytes"_s, 512}};
}

// Gives each test a temporary home, a simulated cloud with one user, and services whose outside
// effects can be observed. A test usually stores a session or leaves it out, makes a FakeClock,
// adjusts services() and only then builds the gate, because the gate picks its first page while it
// is constructed. What happened is then read from the journals, the log lines, the page type and
// lastHome.
class AuthGateTest : public testing::Test {
protected:
    TempHome home;
    CloudSimInstance cloud;
    // Built from cloud, so it must be declared after it; destruction runs the other way round and
    // takes env down first.
    CloudTestEnv env{cloud};
    // Shared, because refreshes still running after their gate is gone go on writing to it.
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    // Kept apart from journal, so the home screen's noted calls cannot disturb the exact lists
    // that tests compare with journal.
    std::shared_ptr<QStringList> homeJournal = std::make_shared<QStringList>();
    // A copy of what the gate last handed to makeHomePage; it stays empty until a home page is
    // made. Being a copy, its onLogout can be run even when the page or the gate has gone.
    std::optional<HomePage> lastHome;
    QString token;

    void SetUp() override {
        // The reset covers process-wide state that an earlier test may have left behind, so it
        // precedes everything else.
        resetAll();
        cloudsim::SimUser user;
        user.phone = kAuthGatePhone;
        user.password = u"secret-1"_s;
        user.displayName = u"小明"_s;
        user.membership = goldPlan();
        // The cloud issues the token, so savedSession() gives a session this cloud knows only
        // after SetUp has run.
        token = cloud.sim().addUser(user);
    }
    void TearDown() override {
        // Events the test left queued, such as deferred deletions, run before the shared state
        // beneath them is reset.
        pumpEvents(20);
        resetAll();
    }
    static void resetAll() {
        LogBuffer::resetForTests();
        L10n::resetForTests();
        AppAuthApi::resetForTests();
        DeviceStorageApi::resetForTests();
        LocalDeviceLink::resetForTests();
        SentryAlerts::resetForTests();
        AppLifecycle::resetForTests();
    }

    // Matches the user added in SetUp except for the plan, which is deliberately the default one.
    AppUserSession savedSession(QStringList boundUids = {}) const {
        return AppUserSession(token, kAuthGatePhone, u"小明"_s, u"user"_s, std::move(boundUids),
                              AppMembership::defaults());
    }
    // A stored session, as left by an earlier run: nothing in memory.
    void storeSession(QStringList boundUids = {}) {
        // Saving also leaves a copy in memory, and the reset drops only that one. In the opposite
        // order the gate would find a live session in memory, unlike a real program start.
        AppAuthApi::saveSession(savedSession(std::move(boundUids)));
        AppAuthApi::resetForTests();
    }

    // The standard services with the sign-in stand-in, a home screen whose
    // outside calls are only noted, and refreshes that end at once.
    AuthGateServices services() {
        AuthGateServices s = AuthGateServices::standard();
        s.makeSignedOutPage = [](AuthGateServices::LoggedIn onLoggedIn) -> QWidget * {
            return new StandInLoginPage(std::move(onLoggedIn));
        };
        s.makeHomePage = [this](HomePage page) -> QWidget * {
            // Copied before the next line moves page away.
            lastHome = page;
            return new HomeShell(std::move(page), HomeCollaborators::recording(homeJournal));
        };
        // The lambda is not a coroutine itself: it passes the journal to slowRefresh, whose frame
        // keeps its own copy. A coroutine lambda would reach its captures through the lambda
        // object, which may be gone by the time the task resumes.
        s.refreshBoundUids = [j = journal]() -> QCoro::Task<> { return slowRefresh(u"boundUids"_s, 0, j); };
        s.refreshProfile = [j = journal]() -> QCoro::Task<> { return slowRefresh(u"membership"_s, 0, j); };
        return s;
    }

    // The cast yields null when another kind of page is showing, so this helper and homePage()
    // also serve as checks of which page the gate is on.
    static StandInLoginPage *loginPage(AuthGate &gate) { return dynamic_cast<StandInLoginPage *>(gate.page()); }
    static HomeShell *homePage(AuthGate &gate) { return dynamic_cast<HomeShell *>(gate.page()); }
    // The home screen has had its first frame and finished its start-up.
    static bool homeStartedUp(AuthGate &gate) {
        // Null while the gate is restoring or signed out, which makes this usable as a polling
        // condition from the start.
        HomeShell *h = homePage(gate);
        return h && h->state().startedUp();
    }
};

// ---- restore ------------------------------------------------------------------

TEST_F(AuthGateTest, WithoutASavedSessionTheSignedOutPageShowsAtOnceAndNothingIsRefreshed) {
    // Made before the gate here and in the tests below, so the gate's timers run on it and it
    // outlives the gate.
    FakeClock clock;
    // The player is shared by the whole process and another test may have made it already. In that
    // case the check for its absence below would prove nothing and is skipped.
    const bool warmBefore = DeviceVideoPlayerPageState::sharedPlayerIfMade() != nullptr;
    AuthGate gate(services());
    EXPECT_FALSE(gate.restoring());
    EXPECT_EQ(gate.session(), std::nullopt);
    ASSERT_NE(loginPage(gate), nullptr);
    EXPECT_TRUE(journal->isEmpty()) << journal->join(u", "_s).toStdString();
    EXPECT_TRUE(cloud.sim().journal().isEmpty());
    // The shared live player (and with it libmpv) is warmed after the gate's
    // first frame, not while the gate is made.
    if (!warmBefore) {
        EXPECT_EQ(DeviceVideoPlayerPageState::sharedPlayerIfMade(), nullptr);
        gate.resize(400, 300);
        gate.show();
        // Waits on real time with the event loop running; the fake clock stands still.
        EXPECT_TRUE(QTest::qWaitFor([] { return DeviceVideoPlayerPageState::sharedPlayerIfMade() != nullptr; }, 5000));
    }
}

TEST_F(AuthGateTest, ARestoreStartsBothRefreshesTogetherAndShowsHomeAfterAtMost8s) {
    storeSession();
    FakeClock clock;
    AuthGateServices s = services();
    // Both durations lie beyond the 8 s limit, so only the limit can end the restore. They also
    // differ, which makes the order of the two end entries predictable.
    s.refreshBoundUids = [j = journal]() -> QCoro::Task<> { return slowRefresh(u"boundUids"_s, 20'000, j); };
    s.refreshProfile = [j = journal]() -> QCoro::Task<> { return slowRefresh(u"membership"_s, 30'000, j); };
    AuthGate gate(s);
    EXPECT_TRUE(gate.restoring());
    EXPECT_EQ(gate.page()->objectName(), u"authRestoring"_s);
    EXPECT_EQ(*journal, (QStringList{u"start boundUids"_s, u"start membership"_s})) << "both run at the same time";

    // One millisecond short of the limit the gate must still be waiting; the single step that
    // follows has to bring up home and the log line.
    clock.advance(AuthGate::kRefreshLimitMs - 1);
    EXPECT_TRUE(gate.restoring());
    EXPECT_FALSE(printed(u"启动纠正超过"_s));
    clock.advance(1);
    EXPECT_FALSE(gate.restoring());
    ASSERT_NE(homePage(gate), nullptr);
    ASSERT_TRUE(gate.session());
    EXPECT_EQ(gate.session()->userToken(), token);
    EXPECT_EQ(printedCount(u"[AUTH] 启动纠正超过 8s 未返回,先用本地缓存进主页(后台继续)"_s), 1);

    // The refreshes go on in the background and end on their own.
    clock.advance(30'000);
    EXPECT_EQ(journal->mid(2), (QStringList{u"end boundUids"_s, u"end membership"_s}));
    EXPECT_EQ(printedCount(u"启动纠正超过"_s), 1);
    ASSERT_TRUE(waitUntil([&] { return homeStartedUp(gate); }));
}

TEST_F(AuthGateTest, AGateClosedWhileRestoringShowsNothingAndItsRefreshesStillEnd) {
    storeSession();
    FakeClock clock;
    AuthGateServices s = services();
    s.refreshBoundUids = [j = journal]() -> QCoro::Task<> { return slowRefresh(u"boundUids"_s, 20'000, j); };
    auto gate = std::make_unique<AuthGate>(s);
    // The bound-uid refresh is still asleep at this point, so both it and the time limit are
    // outstanding when the gate is destroyed.
    gate.reset();
    clock.advance(AuthGate::kRefreshLimitMs);
    EXPECT_FALSE(lastHome) << "no home page for a gate that is gone";
    // 28 s in total, past the 20 s the refresh needs. Its end entry shows that destroying the gate
    // did not cancel it.
    clock.advance(20'000);
    EXPECT_EQ(journal->last(), u"end boundUids"_s);
    pumpEvents(5);
}

TEST_F(AuthGateTest, AFailingRefreshIsLoggedAndLetsTheOtherAndTheStartGoOn) {
    storeSession();
    FakeClock clock;
    AuthGateServices s = services();
    s.refreshProfile = []() -> QCoro::Task<> { return failingRefresh(u"HTTP 502"_s); };
    AuthGate gate(s);
    // One refresh ends and the other throws without suspending, so the constructor has already
    // moved on to home; the clock was not advanced.
    EXPECT_FALSE(gate.restoring()) << "no 8 s wait when both have ended";
    EXPECT_NE(homePage(gate), nullptr);
    // The failing refresh replaced the one that writes the membership entries, so only the
    // bound-uid pair remains.
    EXPECT_EQ(*journal, (QStringList{u"start boundUids"_s, u"end boundUids"_s}));
    EXPECT_TRUE(printed(u"[AUTH] refresh membership failed (放行,用本地缓存): HTTP 502"_s));
    EXPECT_FALSE(printed(u"启动纠正超过"_s));
    ASSERT_TRUE(waitUntil([&] { return homeStartedUp(gate); }));
}

TEST_F(AuthGateTest, RealRefreshesAgainstACloudThatHangsGoOutTogetherAndHomeComesAfter8s) {
    storeSession();
    // count(1) limits each fault to one request. The refreshes use them up, and the list request
    // the home screen sends later gets a normal answer.
    cloud.sim().addFault(kProfilePath, cloudsim::Fault::hang().count(1));
    cloud.sim().addFault(kDeviceListPath, cloudsim::Fault::hang().count(1));
    FakeClock clock;
    AuthGateServices s = services();
    const AuthGateServices standard = AuthGateServices::standard();
    s.refreshBoundUids = standard.refreshBoundUids;
    s.refreshProfile = standard.refreshProfile;
    AuthGate gate(s);
    // The fake clock is not advanced during this wait, so the 8 s limit cannot expire before both
    // requests have reached the cloud.
    ASSERT_TRUE(waitUntil([&] {
        return cloud.sim().journal(kProfilePath).size() == 1 && cloud.sim().journal(kDeviceListPath).size() == 1;
    })) << "both requests are out while neither has an answer";
    EXPECT_TRUE(gate.restoring());

    clock.advance(AuthGate::kRefreshLimitMs);
    EXPECT_FALSE(gate.restoring());
    EXPECT_NE(homePage(gate), nullptr);
    // The cloud's user has the gold plan, so finding the default one shows that home opened
    // without the profile answer.
    EXPECT_EQ(gate.session()->membership(), AppMembership::defaults()) << "the cached plan";
    EXPECT_TRUE(printed(u"[AUTH] 启动纠正超过 8s 未返回,先用本地缓存进主页(后台继续)"_s));
    // The hanging requests give up on their own time limit; the home screen's
    // list request is answered.
    clock.advance(AppAuthApi::kRequestTimeoutMs);
    ASSERT_TRUE(waitUntil([&] { return homeStartedUp(gate); }));
}

TEST_F(AuthGateTest, RealRefreshesThatAnswerPutTheFreshPlanIntoTheShownSession) {
    storeSession();
    FakeClock clock;
    AuthGateServices s = services();
    const AuthGateServices standard = AuthGateServices::standard();
    s.refreshBoundUids = standard.refreshBoundUids;
    s.refreshProfile = standard.refreshProfile;
    AuthGate gate(s);
    // The clock stands still, so the limit cannot end the restore; it ends because both refreshes
    // have finished.
    ASSERT_TRUE(waitUntil([&] { return !gate.restoring(); }, 10'000));
    EXPECT_FALSE(printed(u"启动纠正超过"_s));
    ASSERT_TRUE(gate.session());
    EXPECT_EQ(gate.session()->membership().level, u"gold"_s);
    ASSERT_TRUE(lastHome);
    EXPECT_EQ(lastHome->session.membership().level, u"gold"_s) << "the home screen gets the refreshed session";
    ASSERT_TRUE(waitUntil([&] { return homeStartedUp(gate); }));
}

// ---- sign-in and sign-out ---------------------------------------------------------

TEST_F(AuthGateTest, SignInSwapsToHomeAndSignOutRunsItsStepsInOrderBackToTheSignedOutPage) {
    FakeClock clock;
    AuthGateServices s = services();
    const AuthGateServices standard = AuthGateServices::standard();
    // Each step is noted, then done for real.
    s.clearSession = [j = journal, real = standard.clearSession] {
        j->append(u"clearSession"_s);
        real();
    };
    s.clearLocalDeviceLink = [j = journal, real = standard.clearLocalDeviceLink](QStringList uids) {
        j->append(u"clearLocalDeviceLink "_s + uids.join(u","_s));
        return real(uids);
    };
    s.clearSentryAlerts = [j = journal, real = standard.clearSentryAlerts] {
        j->append(u"clearSentryAlerts"_s);
        real();
    };
    s.clearFeedback = [j = journal, real = standard.clearFeedback] {
        j->append(u"clearFeedback"_s);
        real();
    };
    // Only noted: unlike the four steps above, the real one is not run.
    s.appBadgeOnLogout = [j = journal] { j->append(u"appBadgeOnLogout"_s); };
    AuthGate gate(s);
    StandInLoginPage *login = loginPage(gate);
    ASSERT_NE(login, nullptr);

    // The sign-in flows have stored the session before they hand it over.
    const AppUserSession session = savedSession({kAuthGateUid});
    // There was no stored session when the gate was made, which is why it started on the sign-in
    // page; saving now does not change that.
    AppAuthApi::saveSession(session);
    // A successful hand-over replaces the sign-in page, so login must not be used after this call.
    runTask(login->onLoggedIn(session));
    ASSERT_NE(homePage(gate), nullptr);
    EXPECT_EQ(gate.session(), session);
    ASSERT_TRUE(waitUntil([&] { return homeStartedUp(gate); }));

    // The pair code here and the ticket below give the sign-out something to remove. Without them
    // the emptiness checks at the end would pass even if nothing had been cleared.
    LocalDeviceLink::notePairCode(kAuthGateUid, u"PAIR-1234"_s);
    ASSERT_FALSE(LocalDeviceLink::headers(kAuthGateUid).isEmpty());
    FeedbackTicket ticket;
    ticket.id = u"t-1"_s;
    FeedbackApi::_publish({ticket}, 2);
    ASSERT_TRUE(lastHome && lastHome->onLogout);
    // Runs the fixture's copy of onLogout, which stays valid while the gate replaces the page it
    // was given to.
    runTask(lastHome->onLogout());

    // An exact comparison, so it also shows that signing in ran neither refresh, as both would
    // have written here. The uid in the second entry is still known although clearSession ran
    // first, so the bound uids must be taken before the session is cleared.
    EXPECT_EQ(*journal, (QStringList{u"clearSession"_s, u"clearLocalDeviceLink "_s + kAuthGateUid,
                                     u"clearSentryAlerts"_s, u"clearFeedback"_s, u"appBadgeOnLogout"_s}));
    EXPECT_TRUE(FeedbackApi::tickets().isEmpty()) << "the next account must not see these tickets";
    EXPECT_EQ(FeedbackApi::unread(), 0);
    // Checks the copy in memory; the next line checks the stored one, which would otherwise sign
    // the user in again at the next start.
    EXPECT_EQ(AppAuthApi::current(), std::nullopt);
    EXPECT_EQ(AppAuthApi::restoreSession(), std::nullopt) << "the stored session is gone";
    EXPECT_TRUE(LocalDeviceLink::headers(kAuthGateUid).isEmpty()) << "the pair code is gone";
    EXPECT_EQ(gate.session(), std::nullopt);
    EXPECT_FALSE(gate.restoring()) << "a sign-out never passes through restoring";
    EXPECT_NE(loginPage(gate), nullptr);
    pumpEvents(10);
}

TEST_F(AuthGateTest, ASignOutAfterTheGateIsGoneStillCleansUp) {
    FakeClock clock;
    storeSession({kAuthGateUid});
    auto gate = std::make_unique<AuthGate>(services());
    ASSERT_TRUE(lastHome);
    const HomePage home = *lastHome;
    gate.reset();
    pumpEvents(10);
    // The callback was made by a gate that no longer exists, so it must do its clean-up without
    // touching that gate.
    runTask(home.onLogout());
    EXPECT_EQ(AppAuthApi::current(), std::nullopt);
    EXPECT_EQ(AppAuthApi::restoreSession(), std::nullopt);
}

// ---- lifecycle --------------------------------------------------------------------

class AuthGateLifecycleTest : public AuthGateTest {
protected:
    void SetUp() override {
        // The base goes first because it resets the hub; the session is registered on the hub as
        // that reset leaves it.
        AuthGateTest::SetUp();
        session = std::make_unique<RecordingSession>(kAuthGateUid);
        // The hub gets a plain pointer while the fixture keeps ownership, so TearDown has to
        // unregister the session before it is destroyed.
        DeviceStorageApi::registerMqttSession(kAuthGateUid, session.get());
    }
    void TearDown() override {
        // Comes before the base TearDown, which still pumps events that could otherwise reach this
        // session through the hub.
        DeviceStorageApi::unregisterMqttSession(kAuthGateUid);
        AuthGateTest::TearDown();
        AppPresenceHeartbeat::resetForTests();
    }
    // Reports through the application-wide source that the gate listens to, so the gate has to
    // exist first for it to react.
    static void report(AppLifecycleState state) { AppLifecycle::source().report(state); }
    // The grace period a first reading would start is over.
    void settleGrace(FakeClock &clock) {
        // Called for its side effect: the first reading starts the period, and the step below goes
        // 1 ms past its end. With that behind, a grace period seen after a resume must come from
        // the resume itself.
        DeviceStorageApi::inConnectGrace();
        clock.advance(DeviceStorageApi::kConnectGraceMs + 1);
        ASSERT_FALSE(DeviceStorageApi::inConnectGrace());
    }
    std::unique_ptr<RecordingSession> session;
};

TEST_F(AuthGateLifecycleTest, PauseAndResumeFollowTheRulesForEachTimeAway) {
    struct Case {
        const char *name;
        qint64 awayMs;
        bool presencePaused;  // by the 60 s timer, before the resume
        // Away for less than 2 s: the resume is logged as a brief loss of focus and opens no
        // connect grace.
        bool transient;
    };
    // 1.5 s lies under the 2 s bound for a transient change, while 59 s and 61 s stand on either
    // side of the 60 s presence timer. The 70 s case confirms the timer acts once and not again
    // later.
    const Case cases[] = {
        {"back after 1.5 s", 1'500, false, true},
        {"back after 59 s", 59'000, false, false},
        {"back after 61 s", 61'000, true, false},
        {"back after 70 s", 70'000, true, false},
    };
    FakeClock clock;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The log and the gate are new for each case. The line counts then belong to this case
        // alone, and the first change is reported as since_prev=-1ms with no previous state.
        LogBuffer::resetForTests();
        AuthGate gate(services());
        settleGrace(clock);
        // The session outlives the loop's gates, so its records are cleared just before the events
        // under test.
        session->onlineCalls.clear();
        session->resumes = 0;
        session->states.clear();

        report(AppLifecycleState::paused);
        EXPECT_EQ(lastAppPausedAtMs, clock.wallMs());
        EXPECT_TRUE(printed(u"[LIFECYCLE] paused since_prev=-1ms prev=?"_s)) << "the first change of the gate";
        EXPECT_TRUE(printed(
            u"[LIFECYCLE] paused(downloading=false monitoring=false) —— 不发任何停止命令,下载继续 | presence 将在 60s 后停"_s));
        EXPECT_TRUE(gate.backgroundTimerRunning());
        // For 61 s the timer fires at 60 s, inside this step; for 59 s it is still pending and the
        // resume has to cancel it.
        clock.advance(c.awayMs);
        EXPECT_EQ(gate.presencePausedInBackground(), c.presencePaused);
        EXPECT_EQ(printedCount(u"[PRESENCE] pauseAllPresence reason=background 60s sessions=1"_s),
                  c.presencePaused ? 1 : 0);
        EXPECT_TRUE(session->states.isEmpty()) << "no stop command in the background";

        report(AppLifecycleState::resumed);
        // The time away is the gap between the two reports: 59 s gives since_prev=59000ms.
        const QString resumedLine = u"[LIFECYCLE] resumed since_prev=%1ms prev=paused"_s.arg(c.awayMs);
        EXPECT_TRUE(printed(c.transient ? resumedLine + u"  <<< TRANSIENT paused->resumed <2s (H2 命中：瞬时失焦误报 offline)"_s
                                        : resumedLine));
        EXPECT_EQ(printed(u"TRANSIENT"_s), c.transient);
        EXPECT_EQ(DeviceStorageApi::inConnectGrace(), !c.transient) << "the connect grace";
        EXPECT_FALSE(gate.backgroundTimerRunning());
        EXPECT_FALSE(gate.presencePausedInBackground());
        // Presence is resumed only if the timer had paused it, whereas the online announcement on
        // the next line goes out after each of the four absences.
        EXPECT_EQ(session->resumes, c.presencePaused ? 1 : 0);
        EXPECT_EQ(session->onlineCalls, (QList<std::pair<bool, QString>>{{true, u"lifecycle-resumed"_s}}));
        // Nothing fires later.
        clock.advance(AuthGate::kBackgroundPresenceMs);
        EXPECT_EQ(printedCount(u"reason=background 60s"_s), c.presencePaused ? 1 : 0);
        pumpEvents(5);
    }
}

TEST_F(AuthGateLifecycleTest, InactiveAndHiddenOnlyLogAndResumeWithoutPauseResumesNoPresence) {
    FakeClock clock;
    AuthGate gate(services());
    report(AppLifecycleState::inactive);
    // The two gaps differ, 300 ms and 200 ms, so the log shows that each line measures from the
    // change just before it and not from the first one.
    clock.advance(300);
    report(AppLifecycleState::hidden);
    clock.advance(200);
    report(AppLifecycleState::resumed);
    EXPECT_TRUE(printed(u"[LIFECYCLE] inactive since_prev=-1ms prev=?"_s));
    EXPECT_TRUE(printed(u"[LIFECYCLE] hidden since_prev=300ms prev=inactive"_s));
    EXPECT_TRUE(printed(u"[LIFECYCLE] resumed since_prev=200ms prev=hidden"_s));
    EXPECT_FALSE(printed(u"pauseAllPresence"_s));
    EXPECT_EQ(session->resumes, 0);
    EXPECT_EQ(lastAppPausedAtMs, 0);
    pumpEvents(5);
}

TEST_F(AuthGateLifecycleTest, DetachStopsTheLiveViewAndTheMediaAnnouncesOfflineAndPausesPresenceAtOnce) {
    FakeClock clock;
    AuthGate gate(services());
    auto liveStops = std::make_shared<int>(0);
    // The hub counts a device with a registered monitor as being watched; it calls the function to
    // stop the live view.
    DeviceStorageApi::registerP2pMonitor(kAuthGateUid, [liveStops] { return countStop(liveStops); });
    // Pausing first starts the 60 s timer, which gives the detach a pending timer to cancel.
    report(AppLifecycleState::paused);
    EXPECT_TRUE(printed(u"monitoring=true"_s));
    report(AppLifecycleState::detached);

    // Checked without pumping events: the process may be about to end, so the stop has to begin
    // within the report itself.
    EXPECT_EQ(*liveStops, 1) << "the live view stops";
    EXPECT_TRUE(
        printed(u"[PRESENCE] signalMcuStopMedia uid="_s + kAuthGateUid + u" online=false reason=lifecycle-detached"_s));
    ASSERT_FALSE(session->states.isEmpty()) << "the media stop went out";
    // A single entry, so the pause before it announced nothing.
    EXPECT_EQ(session->onlineCalls, (QList<std::pair<bool, QString>>{{false, u"lifecycle-detached"_s}}));
    EXPECT_TRUE(printed(u"[PRESENCE] pauseAllPresence reason=lifecycle-detached sessions=1"_s));
    EXPECT_TRUE(printed(u"[PRESENCE] paused (后台超时) uid="_s + kAuthGateUid + u" announceOffline=true"_s));
    EXPECT_TRUE(gate.presencePausedInBackground());
    EXPECT_FALSE(gate.backgroundTimerRunning()) << "the pause's timer is cancelled";

    // Detached is the end: nothing follows from the source.
    report(AppLifecycleState::resumed);
    EXPECT_FALSE(printed(u"[LIFECYCLE] resumed"_s));
    // The unacknowledged stop ends on its time limit.
    clock.advance(10'000);
    pumpEvents(5);
}

// ---- the lifecycle source ---------------------------------------------------------

TEST(AppLifecycleSourceTest, MapsThePlatformsStatesAndSettlesABurstIntoOneChange) {
    struct Row {
        Qt::ApplicationState app;
        bool background;
        AppLifecycleState expected;
    };
    // The background flag outranks the application state: an active application whose window is in
    // the background counts as paused. Without the flag, each application state has its own
    // result.
    const Row rows[] = {
        {Qt::ApplicationActive, false, AppLifecycleState::resumed},
        {Qt::ApplicationInactive, false, AppLifecycleState::inactive},
        {Qt::ApplicationHidden, false, AppLifecycleState::hidden},
        {Qt::ApplicationSuspended, false, AppLifecycleState::paused},
        {Qt::ApplicationActive, true, AppLifecycleState::paused},
        {Qt::ApplicationInactive, true, AppLifecycleState::paused},
    };
    for (const Row &r : rows)
        EXPECT_EQ(AppLifecycleSource::map(r.app, r.background), r.expected) << int(r.app) << " " << r.background;

    // A separate source, because closing ends it for good and the shared one is needed by other
    // tests.
    AppLifecycleSource source;
    QList<AppLifecycleState> seen;
    QObject::connect(&source, &AppLifecycleSource::changed, [&](AppLifecycleState s) { seen.append(s); });
    // Minimising: focus goes, then the window.
    source.noteApplicationState(Qt::ApplicationInactive);
    // On its own the loss of focus would give inactive. Both notes arrive before events are
    // pumped, so only the settled result, paused, is delivered.
    source.noteWindowInBackground(true);
    pumpEvents(5);
    // Restoring: the window comes back, then the focus, in one burst.
    source.noteWindowInBackground(false);
    // Between these two notes the state would be inactive; the burst settles to resumed and the
    // step between is not seen.
    source.noteApplicationState(Qt::ApplicationActive);
    pumpEvents(5);
    source.noteApplicationState(Qt::ApplicationInactive);
    pumpEvents(5);
    // Closing gives detached, after which neither a platform state nor a direct report gets
    // through.
    source.noteWindowClosing();
    source.noteApplicationState(Qt::ApplicationActive);
    source.report(AppLifecycleState::resumed);
    pumpEvents(5);
    // Eight calls lead to four changes.
    EXPECT_EQ(seen, (QList<AppLifecycleState>{AppLifecycleState::paused, AppLifecycleState::resumed,
                                              AppLifecycleState::inactive, AppLifecycleState::detached}));
    EXPECT_TRUE(source.ended());
}

// ---- devices taken over -------------------------------------------------------------

TEST_F(AuthGateTest, TakeOverDialogShowsOncePerLossAndClaimsTheDeviceOnlyWhenAsked) {
    FakeClock clock;
    AuthGate gate(services());
    DeviceStorageApi::noteTakenOver(kAuthGateUid);
    ASSERT_TRUE(gate.ownershipDialogOpen());
    // A QPointer turns null when the dialog is deleted, which the test uses further down to see
    // that it has gone.
    QPointer<OwnershipLostDialog> first = gate.ownershipDialog();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isModal());
    // A second loss while it is open is dropped, not queued.
    DeviceStorageApi::noteTakenOver(kAuthGateOther);
    EXPECT_EQ(gate.findChildren<OwnershipLostDialog *>().size(), 1);
    EXPECT_EQ(gate.ownershipDialog(), first);

    first->claimButton()->click();
    // Closing takes effect at once, but the object is deleted only when events are pumped; that is
    // why the pointer is checked after the pump.
    EXPECT_FALSE(gate.ownershipDialogOpen());
    EXPECT_FALSE(DeviceStorageApi::isTakenOver(kAuthGateUid));
    EXPECT_TRUE(printed(u"[OWNER] uid="_s + kAuthGateUid + u" 本机重新接管 reason=user-button"_s));
    EXPECT_TRUE(DeviceStorageApi::isTakenOver(kAuthGateOther)) << "the dropped loss is not claimed";
    pumpEvents(5);
    EXPECT_FALSE(first) << "the dialog is gone once closed";

    // The next loss shows it again; "知道了" leaves the device to the other.
    DeviceStorageApi::noteTakenOver(kThird);
    ASSERT_TRUE(gate.ownershipDialogOpen());
    gate.ownershipDialog()->dismissButton()->click();
    EXPECT_FALSE(gate.ownershipDialogOpen());
    EXPECT_TRUE(DeviceStorageApi::isTakenOver(kThird));
    pumpEvents(5);
}

// ---- what a person sees --------------------------------------------------------------

TEST_F(AuthGateTest, EachPageAndTheDialogRenderInEveryLanguage) {
    FakeClock clock;
    storeSession();
    AuthGateServices s = services();
    // The fake clock does not move while rendering, so this 1 s refresh holds the gate in
    // restoring for all three pictures.
    s.refreshBoundUids = [j = journal]() -> QCoro::Task<> { return slowRefresh(u"boundUids"_s, 1'000, j); };
    AuthGate gate(s);
    // The expected texts below are matched by index, so those lists must keep this order.
    const QList<AppLanguage> languages{AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en};
    for (AppLanguage language : languages) ASSERT_TRUE(renderScreen(gate, u"auth_gate_restoring"_s, language));

    clock.advance(1'000);
    ASSERT_TRUE(waitUntil([&] { return homeStartedUp(gate); }));
    HomeShell *homeScreen = homePage(gate);
    const QString cardId = homeScreen->state()._addBoundDevice(kAuthGateUid, u"我的特斯拉"_s);
    const QStringList expectedLogout{u"退出登录"_s, u"登出"_s, u"Sign out"_s};
    for (int i = 0; i < languages.size(); ++i) {
        ASSERT_TRUE(renderScreen(gate, u"auth_gate_home"_s, languages[i]));
        ASSERT_EQ(homeScreen->state()._devices.size(), 1);
        // The device name is the user's own text and stays the same in each language.
        EXPECT_EQ(homeScreen->state()._devices.front().name, u"我的特斯拉"_s);
        EXPECT_NE(homeScreen->devicesSection()->cardWidget(cardId), nullptr) << "the card shows in the Devices section";
    }

    // Sign-out is in the security centre.
    SecurityCenterPage *security = homeScreen->mePage()->_openSecurityCenter();
    for (int i = 0; i < languages.size(); ++i) {
        L10n::setLanguage(languages[i]);
        // The button is fetched again on each pass, since a rebuild may replace the widgets.
        L10n::rebuildAll(&gate);
        ASSERT_NE(homeScreen->logoutButton(), nullptr);
        // With the security centre open, the home screen's accessor has to find the button on that
        // page.
        EXPECT_EQ(homeScreen->logoutButton(), security->logoutButton());
        EXPECT_EQ(homeScreen->logoutButton()->text(), expectedLogout[i]);
    }
    Navigator::popFrom(security);

    DeviceStorageApi::noteTakenOver(kAuthGateUid);
    OwnershipLostDialog *dialog = gate.ownershipDialog();
    ASSERT_NE(dialog, nullptr);
    const QStringList expectedClaim{u"在本机使用"_s, u"在本機使用"_s, u"Use here"_s};
    for (int i = 0; i < languages.size(); ++i) {
        L10n::setLanguage(languages[i]);
        L10n::rebuildAll(&gate);
        // Drawn at the dialog's own size instead of the default screen size.
        ASSERT_TRUE(renderScreen(*dialog, u"auth_gate_ownership_dialog"_s, languages[i], dialog->size()));
        EXPECT_EQ(dialog->claimButton()->text(), expectedClaim[i]);
    }
    dialog->reject();

    // Signed out: the stand-in of the sign-in screen.
    runTask(lastHome->onLogout());
    for (AppLanguage language : languages) ASSERT_TRUE(renderScreen(gate, u"auth_gate_signed_out"_s, language));
    pumpEvents(5);
}

}  // namespace

// The home screen's device cards, more: the current card carried to the next
// screen, an add that lands while the list's reconciliation waits on a
// connect, and a name upload that stops with its screen.

#include "core/app_auth_api.h"
#include "core/app_clock.h"
#include "core/app_settings_store.h"
#include "core/device_storage_api.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "core/sentry_alerts.h"
#include "home/home_page_state.h"
#include "messaging/app_presence_heartbeat.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/fake_clock.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

// The same friend as the first device-list file, spelled identically.
struct HomeDeviceListAccess {
    // These wrappers only forward to private members of HomePageState. The struct sits outside the
    // unnamed namespace because a friend declaration names one particular type, and a same-named
    // struct inside that namespace would be a different one.
    static QCoro::Task<> loadNames(HomePageState &s) { return s._loadCustomDeviceNames(); }
    static QCoro::Task<> loadUidHistory(HomePageState &s) { return s._loadUidHistory(); }
    static QCoro::Task<> bootstrap(HomePageState &s) {
        // The bootstrap is static and takes a QPointer, which turns null once the state is
        // destroyed, so the coroutine can check for a screen that went away while it was
        // suspended.
        return HomePageState::_bootstrapBoundDevices(QPointer<HomePageState>(&s));
    }
    static void uploadNames(HomePageState &s) { s._uploadDeviceNames(); }
};

namespace {

using Access = HomeDeviceListAccess;

const QString kPhone = u"13800138000"_s;
const QString kUidA = u"0123456789ABCDEF0123456789A1B2C3"_s;
const QString kUidB = u"FEDCBA9876543210FEDCBA9876543210"_s;
// Not among the uids SetUp binds to the account, so a card for it comes only from a test's own add
// or list.
const QString kUidC = u"00112233445566778899AABBCCDDEEFF"_s;
const QString kUidD = u"AAAABBBBCCCCDDDDEEEEFFFF00001111"_s;
const QString kNamesPath = u"/api/app/device/names"_s;

AppDeviceBuildSnapshot snap(const QString &uid, bool online = false) {
    AppDeviceBuildSnapshot s;
    s.uid = uid;
    s.online = online;
    return s;
}

QList<AppDeviceBuildSnapshot> snaps(const QStringList &uids) {
    QList<AppDeviceBuildSnapshot> out;
    for (const QString &u : uids) out << snap(u);
    return out;
}

// A connect that takes a little while, noting when it starts and ends.
QCoro::Task<> noteConnect(std::shared_ptr<QStringList> journal, QString cardId, QString uid) {
    // The journal and uid are by-value parameters, so the coroutine frame owns them across the
    // sleep, even if the caller's copies are gone by then.
    journal->append(u"connect.start "_s + uid);
    co_await QCoro::sleepFor(15ms);
    journal->append(u"connect.end "_s + uid);
}

class DeviceListMoreTest : public ::testing::Test {
protected:
    // Process-wide state is cleared before anything is seeded. The user, the simulated devices and
    // the session must all name the same two uids, A and B, or the app and the cloud would
    // disagree about what is bound.
    void SetUp() override {
        L10n::resetForTests();
        LogBuffer::resetForTests();
        AppAuthApi::resetForTests();
        DeviceStorageApi::resetForTests();
        SentryAlerts::resetForTests();
        AppSettingsStore::resetForTests();
        HomeServerMaps::resetForTests();
        cloudsim::SimUser user;
        user.phone = kPhone;
        user.password = u"secret-1"_s;
        user.boundUids = {kUidA, kUidB};
        const QString token = sim().addUser(user);
        sim().addDevice({kUidA, u"Owner-pw1"_s, 4, {kPhone}});
        sim().addDevice({kUidB, u"Owner-pw2"_s, 4, {kPhone}});
        session = AppUserSession(token, kPhone, u"张三"_s, u"user"_s, {kUidA, kUidB}, AppMembership::defaults());
        AppAuthApi::setCurrent(*session);
    }
    void TearDown() override {
        // The screens go first, and the events pumped next let their deferred work finish before
        // the singletons they use are reset.
        states.clear();
        pumpEvents(20);
        AppPresenceHeartbeat::resetForTests();
        HomeServerMaps::resetForTests();
        SentryAlerts::resetForTests();
        DeviceStorageApi::resetForTests();
        AppAuthApi::resetForTests();
        AppSettingsStore::resetForTests();
        L10n::resetForTests();
    }

    cloudsim::CloudSim &sim() { return cloud.sim(); }

    // A shown controller with recorded collaborators, its own reconciliation
    // of the list, and connects that only leave a trace.
    HomePageState &makeState() {
        HomeCollaborators collab = HomeCollaborators::recording(journal);
        collab.syncBoundDeviceCards = nullptr;
        // A plain lambda that calls a coroutine, not a coroutine itself: the captured journal is
        // copied into noteConnect's frame, so nothing depends on the lambda outliving the wait.
        collab.connectBoundDevice = [j = journal](QString cardId, QString uid) {
            return noteConnect(j, std::move(cardId), std::move(uid));
        };
        // Held by unique_ptr so that the returned reference stays valid when a second screen makes
        // the vector grow.
        states.push_back(std::make_unique<HomePageState>(HomePage{.session = *session}, collab));
        states.back()->initState();
        // The state is also the context object, so the connection ends with it. It is made after
        // initState, so notices emitted during that call are not collected.
        QObject::connect(states.back().get(), &HomePageState::noticeRequested, states.back().get(),
                         [this](const HomeNotice &n) { notices << n.text; });
        return *states.back();
    }
    static QStringList uids(const HomePageState &s) {
        QStringList out;
        for (const DeviceItem &d : s._devices) out << d.uid;
        return out;
    }
    // Gives the id of the first card with this uid, or an empty string when there is none. The
    // comparison is exact, so pass the uppercase spelling.
    static QString idOf(const HomePageState &s, const QString &uid) {
        for (const DeviceItem &d : s._devices)
            if (d.uid == uid) return d.id;
        return {};
    }
    QStringList journalWith(const QString &prefix) const {
        QStringList out;
        for (const QString &line : *journal)
            if (line.startsWith(prefix)) out << line;
        return out;
    }
    void sync(HomePageState &s, const QStringList &list) { runTask(s._syncBoundDeviceCards(snaps(list)), 10'000); }
    // Counts requests the simulated cloud received on the names path; its journal is separate from
    // the fixture's list of connect lines.
    qsizetype nameUploads() { return sim().journal(kNamesPath).size(); }

    TempHome home;
    FakeClock clock;
    CloudSimInstance cloud;
    // Members are destroyed in reverse order, so env, which is built on cloud, must be declared
    // after it, and states stays last because its screens write to notices and journal.
    CloudTestEnv env{cloud};
    std::optional<AppUserSession> session;
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    QStringList notices;
    std::vector<std::unique_ptr<HomePageState>> states;
};

// A connect that waits until `open` is set, noting when it starts and ends.
QCoro::Task<> gatedConnect(std::shared_ptr<QStringList> journal, std::shared_ptr<bool> open, QString uid) {
    // The flag is shared, so the test can open the gate after this coroutine has started; it is
    // polled between short sleeps that leave the event loop running.
    journal->append(u"connect.start "_s + uid);
    while (!*open) co_await QCoro::sleepFor(5ms);
    journal->append(u"connect.end "_s + uid);
}

TEST_F(DeviceListMoreTest, TheCurrentCardIsTheSameOnTheNextScreen) {
    HomePageState &s = makeState();
    runTask(Access::loadNames(s));
    runTask(Access::bootstrap(s), 20'000);
    ASSERT_EQ(uids(s), (QStringList{kUidA, kUidB}));
    s._selectDevice(idOf(s, kUidB));
    // Disposed but not destroyed: the first state stays in the vector until TearDown, while the
    // second is built from the same session.
    s.dispose();

    HomePageState &t = makeState();
    runTask(Access::loadNames(t));
    runTask(Access::bootstrap(t), 20'000);
    ASSERT_EQ(uids(t), (QStringList{kUidA, kUidB}));
    // Stops the test here if no card is current, since the next line dereferences the optional.
    ASSERT_TRUE(t._currentDeviceId.has_value());
    EXPECT_EQ(t.card(*t._currentDeviceId)->uid, kUidB);
}

TEST_F(DeviceListMoreTest, AnAddWhileTheListWaitsOnAConnectGivesOneCard) {
    auto open = std::make_shared<bool>(false);
    HomeCollaborators collab = HomeCollaborators::recording(journal);
    collab.syncBoundDeviceCards = nullptr;
    collab.connectBoundDevice = [j = journal, open](QString, QString uid) { return gatedConnect(j, open, std::move(uid)); };
    // Built by hand because makeState installs connects that finish on their own, while this test
    // needs them held at the gate.
    states.push_back(std::make_unique<HomePageState>(HomePage{.session = *session}, collab));
    HomePageState &s = *states.back();
    s.initState();

    bool synced = false;
    // Everything arrives as a parameter and nothing is captured, because captures would live in
    // the lambda object, not in the coroutine frame.
    auto syncing = [](HomePageState *state, QList<AppDeviceBuildSnapshot> list, bool *done) -> QCoro::Task<> {
        co_await state->_syncBoundDeviceCards(std::move(list));
        *done = true;
    };
    // A QCoro task starts running at the call and returns at its first real suspension, so the
    // reconciliation is already under way here.
    QCoro::Task<> running = syncing(&s, snaps({kUidA, kUidB}), &synced);
    ASSERT_TRUE(waitUntil([&] { return !journalWith(u"connect.start"_s).isEmpty(); }, 10'000));
    // Proves the reconciliation is still suspended, so the adds below land in the middle of it.
    ASSERT_FALSE(synced);

    // The add-device flow lands now, with the number spelled its own way.
    EXPECT_TRUE(s._addBoundDevice(u" "_s + kUidB.toLower()).isEmpty());
    // An add answers with the new card's id, or with an empty string when the uid already has a
    // card. B matched above despite the leading space and lowercase letters.
    EXPECT_TRUE(s._addBoundDevice(kUidA).isEmpty());
    const QString addedC = s._addBoundDevice(kUidC, u"我的车"_s);
    EXPECT_FALSE(addedC.isEmpty());

    *open = true;
    ASSERT_TRUE(waitUntil([&] { return synced; }, 10'000));
    runTask(std::move(running));
    // A, B and the added C. The list being reconciled named only A and B, so finishing it must not
    // drop C.
    EXPECT_EQ(s._devices.size(), 3);
    EXPECT_EQ(uids(s).count(kUidA), 1);
    EXPECT_EQ(uids(s).count(kUidB), 1);

    // The next list naming C keeps the added card.
    runTask(s._syncBoundDeviceCards(snaps({kUidA, kUidB, kUidC})), 10'000);
    EXPECT_EQ(s._devices.size(), 3);
    // The same id shows that the card was kept, not removed and made again; the name check below
    // shows its custom name survived too.
    EXPECT_EQ(idOf(s, kUidC), addedC);
    EXPECT_EQ(s.card(addedC)->name, u"我的车"_s);
    // Every connect started here has ended before the screen goes.
    ASSERT_TRUE(waitUntil([&] { return journalWith(u"connect.end"_s).size() == journalWith(u"connect.start"_s).size(); },
                          10'000));
}

TEST_F(DeviceListMoreTest, NoRetryOfTheNameUploadAfterTheScreenWent) {
    sim().addFault(kNamesPath, cloudsim::Fault::status(500, "{}"));
    // Two ways for a screen to go: dispose leaves the object alive, destruction takes it away. A
    // pending retry must stay silent after both.
    for (const bool destroyed : {false, true}) {
        SCOPED_TRACE(destroyed ? "destroyed" : "disposed");
        // Each round expects exactly one upload, so the requests of the round before must not
        // count.
        sim().clearJournal();
        HomePageState &s = makeState();
        // The name differs per round, so the second round stores a real change and not the value
        // left by the first.
        runTask(s._persistCustomDeviceName(kUidA, destroyed ? u"长途"_s : u"通勤"_s));
        ASSERT_TRUE(waitUntil([&] { return nameUploads() == 1; }, 10'000));
        // Gives the 500 reply time to reach the state, which then arms its retry.
        pumpEvents(200);
        // Without an armed timer the final count would hold trivially, with no retry there to
        // suppress.
        ASSERT_GE(clock.armedTimers(), 1);
        if (destroyed) {
            states.clear();
        } else {
            s.dispose();
        }
        // Time moves in two steps, 30'000 and then 120'000 more, with events pumped after each so
        // that a retry that did fire would reach the cloud and raise the count to 2.
        clock.advance(30'000);
        pumpEvents(200);
        clock.advance(120'000);
        pumpEvents(200);
        EXPECT_EQ(nameUploads(), 1);
    }
}

}  // namespace

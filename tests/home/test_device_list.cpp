// The home screen's device cards against the cloud stand-in: device-number
// hygiene, where a new card goes by the saved order, the first fill with its
// connect order, following the cloud's list (the 50 s grace before a missing
// device loses its card, the 16-card cap, the notices), the current card,
// and what the user keeps across runs: custom names with their upload, the
// card order and the used numbers.

#include "cloud/app_auth_api.h"
#include "cloud/sentry_alerts.h"
#include "core/app_clock.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "home/home_page_state.h"
#include "models/app_settings_store.h"
#include "home_test_support.h"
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

// The way by which the tests reach four HomePageState members: loading the names, loading the used
// numbers, the first fill and the name upload. The functions only forward. bootstrap wraps the
// screen in a QPointer because the static member takes one, and a QPointer turns null once its
// object is destroyed. Other members are called on the state directly.
struct HomeDeviceListAccess {
    static QCoro::Task<> loadNames(HomePageState &s) { return s._loadCustomDeviceNames(); }
    static QCoro::Task<> loadUidHistory(HomePageState &s) { return s._loadUidHistory(); }
    static QCoro::Task<> bootstrap(HomePageState &s) {
        return HomePageState::_bootstrapBoundDevices(QPointer<HomePageState>(&s));
    }
    static void uploadNames(HomePageState &s) { s._uploadDeviceNames(); }
};

namespace {

using Access = HomeDeviceListAccess;

// The four device numbers are already in normalised form, 32 upper-case hex digits. Default names
// use the last six, so the notices below speak of Veyra_A1B2C3 (A), Veyra_543210 (B), Veyra_DDEEFF
// (C) and Veyra_001111 (D).
const QString kDeviceListPhone = u"13800138000"_s;
const QString kDeviceListUidA = u"0123456789ABCDEF0123456789A1B2C3"_s;
const QString kDeviceListUidB = u"FEDCBA9876543210FEDCBA9876543210"_s;
const QString kDeviceListUidC = u"00112233445566778899AABBCCDDEEFF"_s;
const QString kDeviceListUidD = u"AAAABBBBCCCCDDDDEEEEFFFF00001111"_s;
const QString kNamesPath = u"/api/app/device/names"_s;

// The i-th of a run of distinct valid numbers.
QString listNumberAt(int i) {
    // The fixed part has 30 digits and the index adds two, which makes 32: 5 gives "05" and 20
    // gives "14". This holds for 0 to 255; a larger index would make the number too long to be
    // valid.
    return u"ABCDEF0123456789ABCDEF01234567"_s + QString::number(i, 16).rightJustified(2, u'0').toUpper();
}

// Only the number and the online flag are set. The other fields keep their defaults, so a test
// that needs a plan, a vehicle or an owner sets it on the result.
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
QCoro::Task<> noteListConnect(std::shared_ptr<QStringList> journal, QString cardId, QString uid) {
    journal->append(u"connect.start "_s + uid);
    co_await QCoro::sleepFor(15ms);
    journal->append(u"connect.end "_s + uid);
}

class DeviceListTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_test::resetHomeServices();
        const QString token = home_test::addUserWithDevices(
            sim(), kDeviceListPhone, {{kDeviceListUidA, u"Owner-pw1"_s}, {kDeviceListUidB, u"Owner-pw2"_s}});
        session = home_test::signIn(token, kDeviceListPhone, {kDeviceListUidA, kDeviceListUidB});
    }
    // The screens go first, then the event loop runs for a moment so that work they left queued
    // can finish before the services under it are reset.
    void TearDown() override {
        states.clear();
        pumpEvents(20);
        home_test::resetHomeServicesAfterTest();
    }

    cloudsim::CloudSim &sim() { return cloud.sim(); }

    // A shown controller with recorded collaborators, its own reconciliation
    // of the list, and connects that only leave a trace.
    HomePageState &makeState() {
        HomeCollaborators collab = HomeCollaborators::recording(journal);
        collab.syncBoundDeviceCards = nullptr;
        // The lambda hands its values to a free coroutine as arguments, so a running connect
        // depends on its own frame and not on the lambda still being there.
        collab.connectBoundDevice = [j = journal](QString cardId, QString uid) {
            return noteListConnect(j, std::move(cardId), std::move(uid));
        };
        states.push_back(std::make_unique<HomePageState>(HomePage{.session = *session}, collab));
        states.back()->initState();
        // Connected after initState(), so a notice sent during initState() itself would not be
        // recorded.
        QObject::connect(states.back().get(), &HomePageState::noticeRequested, states.back().get(),
                         [this](const HomeNotice &n) { notices << n.text; });
        return *states.back();
    }
    static QStringList uids(const HomePageState &s) {
        QStringList out;
        for (const DeviceItem &d : s._devices) out << d.uid;
        return out;
    }
    // Gives an empty string when the number has no card, so an id needed after a removal has to be
    // read before it.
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
    // One pass of the reconciliation, with every listed device offline. A missing device needs two
    // passes to lose its card: one to mark it and one, after the grace, to remove it.
    void sync(HomePageState &s, const QStringList &list) { runTask(s._syncBoundDeviceCards(snaps(list)), 10'000); }
    qsizetype nameUploads() { return sim().journal(kNamesPath).size(); }

    // The members are built in this order and destroyed in reverse. env takes cloud and so must
    // follow it; states comes last, so a screen that is still there goes before the clock, the
    // cloud and the home it works with.
    TempHome home;
    FakeClock clock;
    CloudSimInstance cloud;
    CloudTestEnv env{cloud};
    // Empty until SetUp() has signed in. makeState() copies it into the page, so a test that wants
    // another session must replace it before making its screen.
    std::optional<AppUserSession> session;
    // Shared, so that a connect still waiting keeps the journal alive through its own copy.
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    QStringList notices;
    std::vector<std::unique_ptr<HomePageState>> states;
};

// ---- device numbers and cards -----------------------------------------------

TEST_F(DeviceListTest, DeviceNumbersAreNormalisedAndCheckedBeforeTheyGetACard) {
    // raw is what comes in, normalised what must come out, and valid the verdict on the normalised
    // text. Normalising drops white space, inside too, and raises the letters; it does not mend a
    // wrong length or a G, so those rows come out unchanged and are refused by the check.
    struct Case {
        QString raw;
        QString normalised;
        bool valid;
    };
    const std::vector<Case> cases = {
        {u"0123456789ABCDEF0123456789A1B2C3"_s, kDeviceListUidA, true},
        {u" 0123456789abcdef\t0123 456789a1b2c3\n"_s, kDeviceListUidA, true},
        {u"0123456789ABCDEF0123456789A1B2C"_s, u"0123456789ABCDEF0123456789A1B2C"_s, false},      // 31 digits
        {u"0123456789ABCDEF0123456789A1B2C34"_s, u"0123456789ABCDEF0123456789A1B2C34"_s, false},  // 33
        {u"0123456789ABCDEF0123456789A1B2CG"_s, u"0123456789ABCDEF0123456789A1B2CG"_s, false},    // not hex
        {u"  "_s, u""_s, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.raw.toStdString());
        EXPECT_EQ(HomePageState::_normalizeDeviceNumber(c.raw), c.normalised);
        EXPECT_EQ(HomePageState::_isValidDeviceNumber(c.normalised), c.valid);
    }
    // Validity is of the normalised form only.
    EXPECT_FALSE(HomePageState::_isValidDeviceNumber(kDeviceListUidA.toLower()));

    HomePageState &s = makeState();
    // Six numbers go in: two are spellings of A and four are invalid, which leaves one card.
    for (const Case &c : cases) s._addBoundDevice(c.raw);
    // Both spellings of A give one card, under the normalised number.
    EXPECT_EQ(uids(s), QStringList{kDeviceListUidA});
    // The G has the right length, 32, so the line shows that the digits are checked as well as the
    // count.
    EXPECT_TRUE(printed(u"[HOME] skip invalid bound uid=\"0123456789ABCDEF0123456789A1B2CG\" "
                        "(normalized=\"0123456789ABCDEF0123456789A1B2CG\" len=32) —— 合法 UID 应为 32 位十六进制"_s));
    EXPECT_TRUE(printed(u"[HOME] skip invalid bound uid=\"  \" (normalized=\"\" len=0)"_s));
}

TEST_F(DeviceListTest, ANewCardTakesItsSavedPlaceWithTheDefaultNameAndCachedValues) {
    HomePageState &s = makeState();
    // With the saved order A, C: C comes alone, A has the earlier place and goes before it, and D
    // and B have no place and are appended as they come. The result is A, C, D, B, while the ids
    // follow the adding: C is dev-001 and B dev-004.
    s._deviceOrder = {kDeviceListUidA, kDeviceListUidC};
    s._addBoundDevice(kDeviceListUidC);
    s._addBoundDevice(kDeviceListUidA);  // saved before C
    s._addBoundDevice(kDeviceListUidD);  // no saved place: the end
    s._addBoundDevice(kDeviceListUidB);
    EXPECT_EQ(uids(s), (QStringList{kDeviceListUidA, kDeviceListUidC, kDeviceListUidD, kDeviceListUidB}));

    // A saved newcomer goes before the first card without a saved place.
    HomePageState &t = makeState();
    // D is first on the screen but has no saved place. A goes in front of it, then C in front of
    // A, because the saved order has C before A.
    t._deviceOrder = {kDeviceListUidC, kDeviceListUidA};
    t._addBoundDevice(kDeviceListUidD);
    t._addBoundDevice(kDeviceListUidA);
    t._addBoundDevice(kDeviceListUidC);
    EXPECT_EQ(uids(t), (QStringList{kDeviceListUidC, kDeviceListUidA, kDeviceListUidD}));

    // Ids count per screen from dev-001 in the order the cards were made.
    EXPECT_EQ(idOf(s, kDeviceListUidC), u"dev-001"_s);
    EXPECT_EQ(idOf(s, kDeviceListUidB), u"dev-004"_s);

    const DeviceItem a = *s.card(idOf(s, kDeviceListUidA));
    EXPECT_EQ(a.name, u"Veyra_A1B2C3"_s);
    EXPECT_EQ(a.cloudStatusMessage, u"正在连接云端..."_s);
    EXPECT_TRUE(a.isOwner);
    EXPECT_EQ(a.wifiPolicy, u"off"_s);
    // A number with fewer than six digits is used whole, with its letters raised.
    EXPECT_EQ(HomePageState::_defaultDeviceNameFromNumber(u"ab12"_s), u"Veyra_AB12"_s);

    // The snapshot's plan and a known vehicle are cached for later cards; an
    // unknown vehicle word falls back to the cached one.
    DeviceMember plan;
    plan.tier = 2;
    plan.name = u"黄金会员"_s;
    plan.until = QDateTime::fromSecsSinceEpoch(1'900'000'000);
    AppDeviceBuildSnapshot first = snap(kDeviceListUidC);
    first.member = plan;
    // The spaces are there on purpose: the card must show the trimmed word.
    first.vehicleModel = u" tesla "_s;
    first.isOwner = false;
    first.ownerMasked = u"138****8000"_s;
    first.wifiPolicy = u"ap"_s;
    // A fresh screen, so the card is built from this snapshot. The plan must reach the card and
    // also the settings store, from where the next screen takes it.
    HomePageState &u = makeState();
    runTask(u._syncBoundDeviceCards({first}));
    const DeviceItem c = *u.card(idOf(u, kDeviceListUidC));
    EXPECT_EQ(c.member, plan);
    EXPECT_EQ(c.vehicleModel, u"tesla"_s);
    EXPECT_FALSE(c.isOwner);
    EXPECT_EQ(c.ownerMasked, u"138****8000"_s);
    EXPECT_EQ(c.wifiPolicy, u"ap"_s);
    EXPECT_EQ(AppSettingsStore::cachedMemberForUid(kDeviceListUidC), plan);

    AppDeviceBuildSnapshot later = snap(kDeviceListUidC);
    later.vehicleModel = u"zeppelin"_s;
    // Another fresh screen, whose snapshot sets no plan. The plan on its card can therefore only
    // come from the store.
    HomePageState &v = makeState();
    runTask(v._syncBoundDeviceCards({later}));
    const DeviceItem c2 = *v.card(idOf(v, kDeviceListUidC));
    EXPECT_EQ(c2.member, plan);
    // The two checks together show that the unknown word neither reaches the card nor replaces the
    // stored vehicle: the card equals the store, and the store still says tesla.
    EXPECT_EQ(c2.vehicleModel, AppSettingsStore::vehicleForUid(kDeviceListUidC));
    EXPECT_EQ(c2.vehicleModel, u"tesla"_s);
}

TEST_F(DeviceListTest, TheFirstFillFollowsTheSavedOrderAndConnectsTheRememberedCardFirst) {
    // The stored order is untidy on purpose: B in lower case with a leading space, then a blank
    // entry. Loading normalises the first and drops the second, which leaves B, A.
    Prefs::setStringList(HomePageState::kDeviceOrderKey, {u" "_s + kDeviceListUidB.toLower(), u""_s, kDeviceListUidA});
    // A is remembered but stands second in the saved order, so the card order and the connect
    // order differ and can be told apart.
    AppSettingsStore::saveLastDeviceUid(kDeviceListUidA);
    HomePageState &s = makeState();
    runTask(Access::loadNames(s));
    EXPECT_EQ(s._deviceOrder, (QStringList{kDeviceListUidB, kDeviceListUidA}));
    // Names and order are loaded, but the first fill has not run: the screen still counts as
    // waiting for its devices until bootstrap ends.
    EXPECT_TRUE(s._awaitingBoundDevices());

    runTask(Access::bootstrap(s), 20'000);
    EXPECT_EQ(uids(s), (QStringList{kDeviceListUidB, kDeviceListUidA}));
    EXPECT_FALSE(s._loadingBoundDevices);
    EXPECT_FALSE(s._awaitingBoundDevices());
    EXPECT_EQ(s._currentDeviceId, idOf(s, kDeviceListUidA));
    // One at a time, the current card first.
    EXPECT_EQ(journalWith(u"connect."_s),
              (QStringList{u"connect.start "_s + kDeviceListUidA, u"connect.end "_s + kDeviceListUidA,
                           u"connect.start "_s + kDeviceListUidB, u"connect.end "_s + kDeviceListUidB}));
    // The fallback is true, so a missing entry would fail here; only a stored false passes.
    EXPECT_EQ(HomeServerMaps::_serverOnlineByUid.value(kDeviceListUidA, true), false);
    EXPECT_TRUE(s._buildSnapshots.contains(kDeviceListUidB));
}

TEST_F(DeviceListTest, WithoutTheCloudsListTheSessionsNumbersGiveTheCards) {
    sim().addFault(u"/api/app/device/list"_s, cloudsim::Fault::status(500, "{}"));
    // The token stays the same and only the list of numbers changes: B, A spelled differently, B
    // again and a word that is no number. Two cards must come of it, in the order of first
    // mention.
    session = AppUserSession(session->userToken(), kDeviceListPhone, u"张三"_s, u"user"_s,
                             {kDeviceListUidB, u" "_s + kDeviceListUidA.toLower(), kDeviceListUidB, u"not-a-number"_s},
                             AppMembership::defaults());
    HomePageState &s = makeState();
    runTask(Access::bootstrap(s), 20'000);
    EXPECT_EQ(uids(s), (QStringList{kDeviceListUidB, kDeviceListUidA}));
    EXPECT_EQ(s._currentDeviceId, u"dev-001"_s);  // nothing remembered: the first card
    // The fetch failed, so nothing is known about who is online, and the map must stay empty
    // instead of calling the devices offline.
    EXPECT_TRUE(HomeServerMaps::_serverOnlineByUid.isEmpty());
    EXPECT_TRUE(s.card(u"dev-002"_s)->isOwner);
    EXPECT_TRUE(printed(u"[HOME] skip invalid bound uid=\"not-a-number\""_s));
}

// ---- following the cloud's list ---------------------------------------------

TEST_F(DeviceListTest, AMissingDeviceKeepsItsCardFor50SecondsThenGoesWithANotice) {
    HomePageState &s = makeState();
    sync(s, {kDeviceListUidA, kDeviceListUidB});
    ASSERT_EQ(uids(s), (QStringList{kDeviceListUidA, kDeviceListUidB}));
    // B is made the current and the remembered card, so its removal also tests what becomes the
    // current card afterwards.
    s._selectDevice(idOf(s, kDeviceListUidB));
    const QString cardB = idOf(s, kDeviceListUidB);
    notices.clear();
    journal->clear();

    // The first list without B only notes the time. The card stays, and the grace counts from this
    // pass.
    sync(s, {kDeviceListUidA});
    EXPECT_EQ(uids(s), (QStringList{kDeviceListUidA, kDeviceListUidB}));
    EXPECT_TRUE(s._missingSince.contains(kDeviceListUidB));
    // The limit is met exactly: at 49'999 ms the card is still there, and one millisecond later,
    // at 50'000, the next pass takes it away.
    clock.advance(49'999);
    sync(s, {kDeviceListUidA});
    EXPECT_EQ(uids(s), (QStringList{kDeviceListUidA, kDeviceListUidB}));
    EXPECT_TRUE(notices.isEmpty());

    clock.advance(1);
    sync(s, {kDeviceListUidA});
    EXPECT_EQ(uids(s), QStringList{kDeviceListUidA});
    EXPECT_FALSE(s._missingSince.contains(kDeviceListUidB));
    EXPECT_EQ(notices, QStringList{u"已从列表移除：Veyra_543210"_s});
    EXPECT_TRUE(
        printed(u"[HOME] device no longer on server list uid="_s + kDeviceListUidB + u" -> remove card "_s + cardB));
    EXPECT_TRUE(printed(u"[HOME] device list synced added= removed="_s + kDeviceListUidB));
    // Removal also clears what belongs to the number: its pair code is noted as empty and its
    // cached plan is forgotten.
    EXPECT_TRUE(journal->contains(u"pairCode.note "_s + kDeviceListUidB + u" ''"_s));
    EXPECT_TRUE(journal->contains(u"settings.forgetMemberForUid "_s + kDeviceListUidB));
    // The current card went: the remembered number was its own, so the first.
    EXPECT_EQ(s._currentDeviceId, idOf(s, kDeviceListUidA));

    // Back in between: the mark is cleared and the clock starts again.
    sync(s, {kDeviceListUidA, kDeviceListUidB});
    sync(s, {});  // an empty list misses every device
    clock.advance(30'000);
    // Both devices were marked by the empty list 30 s ago, and being listed again clears both
    // marks.
    sync(s, {kDeviceListUidA, kDeviceListUidB});
    EXPECT_TRUE(s._missingSince.isEmpty());
    clock.advance(30'000);
    // A is missed anew here. A mark kept from the empty list would already be 60 s old; a fresh
    // one needs the full 50 s that follow.
    sync(s, {kDeviceListUidB});
    clock.advance(50'000);
    sync(s, {kDeviceListUidB});
    EXPECT_EQ(uids(s), QStringList{kDeviceListUidB});
    // A card number never comes back.
    EXPECT_EQ(idOf(s, kDeviceListUidB), u"dev-003"_s);

    // This wait does not count towards B's grace, since B was listed in the last pass. The empty
    // list after it only sets the mark, and it takes another 50 s and another pass to remove the
    // card.
    clock.advance(50'000);
    sync(s, {});
    clock.advance(50'000);
    sync(s, {});
    EXPECT_TRUE(s._devices.isEmpty());
    EXPECT_EQ(s._currentDeviceId, std::nullopt);
}

TEST_F(DeviceListTest, TheRefreshReconcilesTheCardsWithTheCloudsList) {
    HomePageState &s = makeState();
    runTask(s._refreshDeviceOnlineStatus(), 20'000);
    EXPECT_EQ(uids(s), (QStringList{kDeviceListUidA, kDeviceListUidB}));
    EXPECT_EQ(notices, QStringList{u"新增设备：Veyra_A1B2C3、Veyra_543210"_s});
    EXPECT_EQ(journalWith(u"connect.start"_s).size(), 2);

    // Changed on the cloud's side only; the screen learns of it with its next refresh.
    sim().user(kDeviceListPhone)->boundUids = {kDeviceListUidA};
    // Two refreshes are needed: this one marks B as missing, and the one after 60 s finds the
    // grace used up.
    runTask(s._refreshDeviceOnlineStatus(), 20'000);
    clock.advance(60'000);
    runTask(s._refreshDeviceOnlineStatus(), 20'000);
    EXPECT_EQ(uids(s), QStringList{kDeviceListUidA});
    EXPECT_EQ(notices.back(), u"已从列表移除：Veyra_543210"_s);

    // A failed fetch never reaches the reconciliation.
    sim().addFault(u"/api/app/device/list"_s, cloudsim::Fault::status(500, "{}"));
    // The account now has no devices, but the failing list hides that. The same two refreshes that
    // removed B would remove A if a failure were taken for an empty list.
    sim().user(kDeviceListPhone)->boundUids = {};
    clock.advance(60'000);
    runTask(s._refreshDeviceOnlineStatus(), 20'000);
    clock.advance(60'000);
    runTask(s._refreshDeviceOnlineStatus(), 20'000);
    EXPECT_EQ(uids(s), QStringList{kDeviceListUidA});
}

TEST_F(DeviceListTest, TheListAddsAtMost16CardsAndOneNoticeNamesAddedAndRemoved) {
    HomePageState &s = makeState();
    QStringList many;
    // Seventeen numbers, one above the cap. The first 16 in list order get cards, and the last
    // gets neither a card nor a connect.
    for (int i = 0; i < 17; ++i) many << listNumberAt(i);
    sync(s, many);
    EXPECT_EQ(uids(s), many.mid(0, 16));
    EXPECT_EQ(journalWith(u"connect.start"_s).size(), 16);

    HomePageState &t = makeState();
    sync(t, {kDeviceListUidA, kDeviceListUidC});
    notices.clear();
    // Starts the grace for C, so that its removal falls into the same pass as the arrival of B and
    // D below.
    sync(t, {kDeviceListUidA});
    clock.advance(50'000);
    sync(t, {kDeviceListUidA, kDeviceListUidB, kDeviceListUidD});
    // One notice for the whole pass: the added names first, joined by 、, then the removed ones on
    // a line of their own.
    EXPECT_EQ(notices, QStringList{u"新增设备：Veyra_543210、Veyra_001111\n已从列表移除：Veyra_DDEEFF"_s});
    EXPECT_TRUE(printed(u"[HOME] device list synced added="_s + kDeviceListUidB + u","_s + kDeviceListUidD +
                        u" removed="_s + kDeviceListUidC));
    // Nothing changed, nothing said.
    notices.clear();
    sync(t, {kDeviceListUidA, kDeviceListUidB, kDeviceListUidD});
    EXPECT_TRUE(notices.isEmpty());
}

TEST_F(DeviceListTest, TheListAndTheAddDeviceFlowGiveOneCardPerNumber) {
    HomePageState &s = makeState();
    // The flow adds the card first and gives it a name. The list then names A in two spellings,
    // and must neither add a card, nor rename this one, nor announce it.
    const QString added = s._addBoundDevice(kDeviceListUidA, u"我的车"_s);
    sync(s, {kDeviceListUidA, kDeviceListUidA.toLower(), kDeviceListUidB});
    EXPECT_EQ(uids(s), (QStringList{kDeviceListUidA, kDeviceListUidB}));
    EXPECT_EQ(s.card(added)->name, u"我的车"_s);
    EXPECT_EQ(notices, QStringList{u"新增设备：Veyra_543210"_s});
    // And the other way round: the list's card is there, the flow adds none.
    EXPECT_TRUE(s._addBoundDevice(kDeviceListUidB).isEmpty());
    EXPECT_EQ(s._devices.size(), 2);
}

TEST_F(DeviceListTest, SelectingACardWithdrawsTheShownAlertsAndIsRemembered) {
    HomePageState &s = makeState();
    sync(s, {kDeviceListUidA, kDeviceListUidB});
    s._ensureCurrentDeviceValid();
    ASSERT_EQ(s._currentDeviceId, idOf(s, kDeviceListUidA));
    journal->clear();

    // Choosing the card that is already current does nothing: the shown alerts stay.
    s._selectDevice(idOf(s, kDeviceListUidA));
    EXPECT_TRUE(journalWith(u"sentry."_s).isEmpty());

    s._selectDevice(idOf(s, kDeviceListUidB));
    EXPECT_EQ(journalWith(u"sentry."_s), QStringList{u"sentry.dismissShownNow"_s});
    EXPECT_EQ(s._currentDeviceId, idOf(s, kDeviceListUidB));
    EXPECT_EQ(s._lastDeviceUid, kDeviceListUidB);
    // The number is remembered, not the card id, since ids are counted anew on each screen.
    EXPECT_EQ(AppSettingsStore::loadLastDeviceUid(), kDeviceListUidB);

    // A lost current card gives way to the remembered number's card.
    s._currentDeviceId = u"dev-999"_s;
    s._ensureCurrentDeviceValid();
    EXPECT_EQ(s._currentDeviceId, idOf(s, kDeviceListUidB));
}

// ---- names ------------------------------------------------------------------

TEST_F(DeviceListTest, LegacyAutomaticNamesAreDroppedWhenTheNamesAreLoaded) {
    // Keys in a deliberate order: the rewrite keeps it.
    const QString stored =
        u"{\"%1\":\" veyra_0123456789ab \",\"%2\":\"家用车\",\"%3\":\"RAVO_HPM6400_ABCDEF09\","
        "\"%4\":\"ravo_hpm6400_xyz\",\"%5\":\"Ravo_abcdef\"}"_s.arg(kDeviceListUidA, kDeviceListUidB, kDeviceListUidC,
                                                                    kDeviceListUidD, listNumberAt(1));
    // Three of the five names are automatic ones, whatever their case or outer spaces: those of A,
    // C and the last number. D's name has the old prefix, but xyz is not hex, so it counts as the
    // user's own and stays with B's.
    Prefs::setString(HomePageState::kCustomNamesKey, stored);
    HomePageState &s = makeState();
    runTask(Access::loadNames(s));
    EXPECT_EQ(s._customDeviceNames.size(), 2);
    EXPECT_EQ(s._customDeviceNames.value(kDeviceListUidB), u"家用车"_s);
    EXPECT_EQ(s._customDeviceNames.value(kDeviceListUidD), u"ravo_hpm6400_xyz"_s);
    EXPECT_TRUE(printed(u"[MIGRATE] 清理旧自动设备名 3 条 -> 回落到 Veyra_<12位>"_s));
    EXPECT_EQ(Prefs::getString(HomePageState::kCustomNamesKey),
              u"{\"%1\":\"家用车\",\"%2\":\"ravo_hpm6400_xyz\"}"_s.arg(kDeviceListUidB, kDeviceListUidD));
    // The dropped device shows its default name.
    EXPECT_EQ(s._resolvedDeviceName(kDeviceListUidA), u"Veyra_A1B2C3"_s);

    struct Case {
        QString name;
        bool legacy;
    };
    // The Veyra_ and ravo_ names that count as legacy carry A's first six or, for Veyra_ only,
    // first twelve digits. Veyra_A1B2C3 is the present default and does not count; five digits are
    // too few, and ravo_hpm6400_ needs at least one digit after it.
    const std::vector<Case> cases = {
        {u"Veyra_012345"_s, true},           {u"  VEYRA_012345 "_s, true},   {u"ravo_012345"_s, true},
        {u"Veyra_0123456789AB"_s, true},     {u"ravo_hpm6400_0f"_s, true},   {u"ravo_hpm6400_"_s, false},
        {u"Veyra_A1B2C3"_s, false},          {u"Veyra_01234"_s, false},      {u"ravo_0123456789AB"_s, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(HomePageState::_isLegacyAutoDeviceName(kDeviceListUidA, c.name), c.legacy);
    }
}

TEST_F(DeviceListTest, ADamagedNamesEntryIsIgnoredAndNotRewritten) {
    // The first text is valid JSON but an array instead of an object, the second is no JSON at
    // all. Both must leave the names in memory and the stored text as they were.
    for (const QString &stored : {u"[\"x\"]"_s, u"{not json"_s}) {
        Prefs::setString(HomePageState::kCustomNamesKey, stored);
        HomePageState &s = makeState();
        s._customDeviceNames.insert(kDeviceListUidA, u"旧的"_s);
        runTask(Access::loadNames(s));
        EXPECT_EQ(s._customDeviceNames.value(kDeviceListUidA), u"旧的"_s);
        EXPECT_EQ(Prefs::getString(HomePageState::kCustomNamesKey), stored);
    }
}

TEST_F(DeviceListTest, ANameIsStoredInItsFirstPlaceAndABlankNameNeverReplacesIt) {
    HomePageState &s = makeState();
    // Number and name are both tidied before storing, so this entry and the later ones for B share
    // one key. Renaming B keeps its first place, and the blank name and the blank number change
    // nothing.
    runTask(s._persistCustomDeviceName(u" "_s + kDeviceListUidB.toLower(), u" 家用车 "_s));
    runTask(s._persistCustomDeviceName(kDeviceListUidA, u"通勤"_s));
    runTask(s._persistCustomDeviceName(kDeviceListUidB, u"新名字"_s));
    runTask(s._persistCustomDeviceName(kDeviceListUidB, u"   "_s));
    runTask(s._persistCustomDeviceName(u" "_s, u"无号"_s));
    // The stored text is compared as a whole, because the order of the keys is part of what is
    // tested.
    EXPECT_EQ(Prefs::getString(HomePageState::kCustomNamesKey),
              u"{\"%1\":\"新名字\",\"%2\":\"通勤\"}"_s.arg(kDeviceListUidB, kDeviceListUidA));
    EXPECT_EQ(s._resolvedDeviceName(kDeviceListUidB), u"新名字"_s);

    // Loaded again, the names keep that order.
    HomePageState &t = makeState();
    runTask(Access::loadNames(t));
    EXPECT_EQ(t._customDeviceNamesJson(), *Prefs::getString(HomePageState::kCustomNamesKey));
    EXPECT_EQ(t._customDeviceNameOrder, (QStringList{kDeviceListUidB, kDeviceListUidA}));
    t._addBoundDevice(kDeviceListUidB);
    EXPECT_EQ(t._devices.front().name, u"新名字"_s);
    // The uploads the three stored names started have all ended (they may
    // finish in any order).
    ASSERT_TRUE(waitUntil([] { return printedCount(u"[NAMES] 设备名已上报"_s) == 3; }, 10'000));
}

TEST_F(DeviceListTest, NamesAreUploadedOnlyWhenTheirTextChanged) {
    HomePageState &s = makeState();
    // The upload is started and not waited for, so the event loop has to run for a while before
    // the count of zero means anything.
    Access::uploadNames(s);  // no names: nothing is sent
    pumpEvents(50);
    EXPECT_EQ(nameUploads(), 0);

    runTask(s._persistCustomDeviceName(kDeviceListUidA, u"通勤"_s));
    ASSERT_TRUE(waitUntil([&] { return printed(u"[NAMES] 设备名已上报 1 台"_s); }, 10'000));
    EXPECT_EQ(nameUploads(), 1);
    EXPECT_EQ(sim().user(kDeviceListPhone)->deviceNames.value(kDeviceListUidA), u"通勤"_s);
    // A successful upload stores the text it sent. The next upload compares the current names with
    // it and stays away when they are equal, which is what the second screen relies on.
    EXPECT_EQ(Prefs::getString(HomePageState::kNamesUploadedKey), s._customDeviceNamesJson());

    // A restart with the same names sends nothing.
    HomePageState &t = makeState();
    runTask(Access::loadNames(t));
    Access::uploadNames(t);
    pumpEvents(200);
    EXPECT_EQ(nameUploads(), 1);
}

TEST_F(DeviceListTest, AFailedUploadIsTriedFourMoreTimes30SecondsApart) {
    sim().addFault(kNamesPath, cloudsim::Fault::status(500, "{}"));
    HomePageState &s = makeState();
    runTask(s._persistCustomDeviceName(kDeviceListUidA, u"通勤"_s));
    // The first try and four retries make five. After each of the first four the test checks that
    // the next one comes at 30'000 ms and not at 29'999; after the fifth no timer may be armed.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        ASSERT_TRUE(waitUntil([&] { return nameUploads() == attempt; }, 10'000)) << attempt;
        if (attempt < 5) {
            // The refusal is read (the exchange's own time-out is gone) and
            // the wait armed.
            pumpEvents(200);
            ASSERT_EQ(clock.armedTimers(), 1) << attempt;
            clock.advance(29'999);
            pumpEvents(20);
            EXPECT_EQ(nameUploads(), attempt);
            clock.advance(1);
        }
    }
    pumpEvents(200);
    EXPECT_EQ(clock.armedTimers(), 0);
    clock.advance(120'000);
    pumpEvents(50);
    EXPECT_EQ(nameUploads(), 5);
    // Nothing was accepted, so nothing is stored as uploaded, and the names still count as unsent.
    EXPECT_EQ(Prefs::getString(HomePageState::kNamesUploadedKey), std::nullopt);

    // A retry that finds the names uploaded meanwhile sends nothing.
    sim().clearFaults();
    // Only the next request fails. The new name starts a sixth upload, and its failure arms a
    // retry again although the earlier tries were used up.
    sim().addFault(kNamesPath, cloudsim::Fault::status(500, "{}").count(1));
    runTask(s._persistCustomDeviceName(kDeviceListUidA, u"长途"_s));
    ASSERT_TRUE(waitUntil([&] { return nameUploads() == 6 && clock.armedTimers() == 1; }, 10'000));
    // This upload, the seventh, succeeds while the retry of the sixth is still waiting. It settles
    // the whole set of names, A's included.
    runTask(s._persistCustomDeviceName(kDeviceListUidB, u"家用车"_s));
    ASSERT_TRUE(waitUntil([&] { return nameUploads() == 7; }, 10'000));
    // The uploaded text must be stored before the clock moves, since the waiting retry decides by
    // it whether there is still something to send.
    ASSERT_TRUE(waitUntil([&] { return Prefs::getString(HomePageState::kNamesUploadedKey) == s._customDeviceNamesJson(); }, 10'000));
    clock.advance(30'000);
    pumpEvents(200);
    EXPECT_EQ(nameUploads(), 7);
}

// ---- order and used numbers ------------------------------------------------------

TEST_F(DeviceListTest, MovingACardStoresTheNewOrder) {
    HomePageState &s = makeState();
    for (const QString &u : {kDeviceListUidA, kDeviceListUidB, kDeviceListUidC}) s._addBoundDevice(u);
    // The target is a gap between cards, counted before the card is taken out. Three cards have
    // the gaps 0 to 3, so 3 is the end.
    s._reorderDevices(0, 3);  // the first card to the end
    EXPECT_EQ(uids(s), (QStringList{kDeviceListUidB, kDeviceListUidC, kDeviceListUidA}));
    EXPECT_EQ(s._deviceOrder, uids(s));
    EXPECT_EQ(Prefs::getStringList(HomePageState::kDeviceOrderKey), uids(s));

    s._reorderDevices(2, 0);
    EXPECT_EQ(uids(s), (QStringList{kDeviceListUidA, kDeviceListUidB, kDeviceListUidC}));
    // The first two pairs have no such card. The other two name the gaps on either side of card 1,
    // so the card would land where it is; none of them may change the order.
    for (const auto &[from, to] : std::vector<std::pair<int, int>>{{-1, 0}, {3, 0}, {1, 2}, {1, 1}}) {
        s._reorderDevices(from, to);
        EXPECT_EQ(uids(s), (QStringList{kDeviceListUidA, kDeviceListUidB, kDeviceListUidC})) << from << "->" << to;
    }
    EXPECT_EQ(Prefs::getStringList(HomePageState::kDeviceOrderKey),
              (QStringList{kDeviceListUidA, kDeviceListUidB, kDeviceListUidC}));

    // The next screen places its cards by it.
    HomePageState &t = makeState();
    runTask(Access::loadNames(t));
    // Added in reverse, so the expected order can only come from the stored one.
    for (const QString &u : {kDeviceListUidC, kDeviceListUidB, kDeviceListUidA}) t._addBoundDevice(u);
    EXPECT_EQ(uids(t), (QStringList{kDeviceListUidA, kDeviceListUidB, kDeviceListUidC}));
}

TEST_F(DeviceListTest, UsedNumbersKeepTheNewest20WithoutDuplicates) {
    HomePageState &s = makeState();
    // Numbers 0 to 20 are 21 entries, newest first, so number 0 drops off the end.
    for (int i = 0; i < 21; ++i) runTask(s._rememberUid(listNumberAt(i)));
    ASSERT_EQ(s._uidHistory.size(), 20);
    EXPECT_EQ(s._uidHistory.front(), listNumberAt(20));
    EXPECT_FALSE(s._uidHistory.contains(listNumberAt(0)));

    // A number used again moves to the front under its normalised form instead of being added
    // twice, so the length stays 20.
    runTask(s._rememberUid(u" "_s + listNumberAt(5).toLower()));
    EXPECT_EQ(s._uidHistory.front(), listNumberAt(5));
    EXPECT_EQ(s._uidHistory.size(), 20);
    EXPECT_EQ(s._uidHistory.count(listNumberAt(5)), 1);
    // Too short to be a valid number, so the history does not change.
    runTask(s._rememberUid(u"1234"_s));
    EXPECT_EQ(s._uidHistory.front(), listNumberAt(5));

    runTask(s._forgetUid(listNumberAt(7).toLower()));  // as shown, not normalised
    EXPECT_TRUE(s._uidHistory.contains(listNumberAt(7)));
    runTask(s._forgetUid(listNumberAt(7)));
    EXPECT_FALSE(s._uidHistory.contains(listNumberAt(7)));
    EXPECT_EQ(Prefs::getStringList(HomePageState::kUidHistoryKey), s._uidHistory);

    HomePageState &t = makeState();
    // A placeholder that shows what loading does: a stored list replaces it, while without a
    // stored list it stays.
    t._uidHistory = {u"kept"_s};
    runTask(Access::loadUidHistory(t));
    EXPECT_EQ(t._uidHistory, s._uidHistory);
    Prefs::remove(HomePageState::kUidHistoryKey);
    t._uidHistory = {u"kept"_s};
    runTask(Access::loadUidHistory(t));
    EXPECT_EQ(t._uidHistory, QStringList{u"kept"_s});
}

// ---- the current card on the next screen, an add during the reconciliation, the upload ending with its screen ----

// A connect that waits until `open` is set, noting when it starts and ends.
QCoro::Task<> gatedConnect(std::shared_ptr<QStringList> journal, std::shared_ptr<bool> open, QString uid) {
    journal->append(u"connect.start "_s + uid);
    while (!*open) co_await QCoro::sleepFor(5ms);
    journal->append(u"connect.end "_s + uid);
}

TEST_F(DeviceListTest, TheCurrentCardIsTheSameOnTheNextScreen) {
    HomePageState &s = makeState();
    runTask(Access::loadNames(s));
    runTask(Access::bootstrap(s), 20'000);
    ASSERT_EQ(uids(s), (QStringList{kDeviceListUidA, kDeviceListUidB}));
    // A would be current by default as the first card, so finding B on the next screen shows that
    // the choice was carried over.
    s._selectDevice(idOf(s, kDeviceListUidB));
    s.dispose();

    HomePageState &t = makeState();
    runTask(Access::loadNames(t));
    runTask(Access::bootstrap(t), 20'000);
    ASSERT_EQ(uids(t), (QStringList{kDeviceListUidA, kDeviceListUidB}));
    ASSERT_TRUE(t._currentDeviceId.has_value());
    EXPECT_EQ(t.card(*t._currentDeviceId)->uid, kDeviceListUidB);
}

TEST_F(DeviceListTest, AnAddWhileTheListWaitsOnAConnectGivesOneCard) {
    auto open = std::make_shared<bool>(false);
    // Built by hand instead of with makeState(), because the connect has to wait on the gate. The
    // notices are not recorded for this screen.
    HomeCollaborators collab = HomeCollaborators::recording(journal);
    collab.syncBoundDeviceCards = nullptr;
    collab.connectBoundDevice = [j = journal, open](QString, QString uid) { return gatedConnect(j, open, std::move(uid)); };
    states.push_back(std::make_unique<HomePageState>(HomePage{.session = *session}, collab));
    HomePageState &s = *states.back();
    s.initState();

    bool synced = false;
    // What the coroutine needs comes in as parameters, which its frame copies; captures would live
    // only as long as the lambda object.
    auto syncing = [](HomePageState *state, QList<AppDeviceBuildSnapshot> list, bool *done) -> QCoro::Task<> {
        co_await state->_syncBoundDeviceCards(std::move(list));
        *done = true;
    };
    QCoro::Task<> running = syncing(&s, snaps({kDeviceListUidA, kDeviceListUidB}), &synced);
    // A started connect means that the reconciliation is now suspended inside its own pass, which
    // is the moment the adds below must hit.
    ASSERT_TRUE(waitUntil([&] { return !journalWith(u"connect.start"_s).isEmpty(); }, 10'000));
    ASSERT_FALSE(synced);

    // The add-device flow lands now, with the number spelled its own way.
    EXPECT_TRUE(s._addBoundDevice(u" "_s + kDeviceListUidB.toLower()).isEmpty());
    // Both listed numbers already have their cards, although the connects have not finished;
    // otherwise one of these adds would make a second card.
    EXPECT_TRUE(s._addBoundDevice(kDeviceListUidA).isEmpty());
    const QString addedC = s._addBoundDevice(kDeviceListUidC, u"我的车"_s);
    EXPECT_FALSE(addedC.isEmpty());

    *open = true;
    ASSERT_TRUE(waitUntil([&] { return synced; }, 10'000));
    runTask(std::move(running));
    EXPECT_EQ(s._devices.size(), 3);
    EXPECT_EQ(uids(s).count(kDeviceListUidA), 1);
    EXPECT_EQ(uids(s).count(kDeviceListUidB), 1);

    // The next list naming C keeps the added card.
    runTask(s._syncBoundDeviceCards(snaps({kDeviceListUidA, kDeviceListUidB, kDeviceListUidC})), 10'000);
    EXPECT_EQ(s._devices.size(), 3);
    // The same id shows that the list kept the card the flow had made and did not put a new one in
    // its place.
    EXPECT_EQ(idOf(s, kDeviceListUidC), addedC);
    EXPECT_EQ(s.card(addedC)->name, u"我的车"_s);
    // Every connect started here has ended before the screen goes.
    ASSERT_TRUE(waitUntil([&] { return journalWith(u"connect.end"_s).size() == journalWith(u"connect.start"_s).size(); },
                          10'000));
}

TEST_F(DeviceListTest, NoRetryOfTheNameUploadAfterTheScreenWent) {
    sim().addFault(kNamesPath, cloudsim::Fault::status(500, "{}"));
    // The screen can end in two ways, by dispose() with the object still there or by its
    // destruction; neither may leave a retry behind.
    for (const bool destroyed : {false, true}) {
        SCOPED_TRACE(destroyed ? "destroyed" : "disposed");
        // The uploads are counted from the cloud's journal, so each round starts again from zero.
        sim().clearJournal();
        HomePageState &s = makeState();
        runTask(s._persistCustomDeviceName(kDeviceListUidA, destroyed ? u"长途"_s : u"通勤"_s));
        ASSERT_TRUE(waitUntil([&] { return nameUploads() == 1; }, 10'000));
        // The refusal has to be read and the wait armed before the screen goes; otherwise no retry
        // would be pending and the test would prove nothing.
        pumpEvents(200);
        ASSERT_GE(clock.armedTimers(), 1);
        if (destroyed) {
            // From here on s refers to a destroyed object, so the rest of the round uses only the
            // clock and the cloud's journal.
            states.clear();
        } else {
            s.dispose();
        }
        // The retry would be due now. The longer wait after it covers the later tries as well.
        clock.advance(30'000);
        pumpEvents(200);
        clock.advance(120'000);
        pumpEvents(200);
        EXPECT_EQ(nameUploads(), 1);
    }
}

}  // namespace

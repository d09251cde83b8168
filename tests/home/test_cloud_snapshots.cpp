// The cloud's view of the devices on the home screen's cards, over real HTTPS
// against the cloud stand-in: the bound-device list applied to the cards and
// to the shared maps (SIM text, hotspot policy, owner, service end, plan, the
// offline verdict the device's own link outranks), the signal-value switch,
// the Sentry states, the plan cache, the pair-code pruning, the weak-signal
// notice, and the storage medium of one device.

#include "device_call_state.h"
#include "cloud/app_auth_api.h"
#include "cloud/sentry_alerts.h"
#include "core/app_clock.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "home/home_page_state.h"
#include "hub/device_health_state.h"
#include "hub/device_live_state.h"
#include "hub/device_storage_api.h"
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

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>
#include <optional>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// The masked form expected for card B, 138****8000, is this number with its middle four digits
// 0013 replaced, so changing the phone means changing that expectation too.
const QString kPhone = u"13800138000"_s;
// A sorts before B, so the binding order used by the sync entry and the sorted order used by the
// pruning entry give the same text in the journal.
const QString kUidA = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kUidB = u"FEDCBA9876543210FEDCBA9876543210"_s;
const QString kListPath = u"/api/app/device/list"_s;
const QString kOfflineText = u"设备已离线"_s;
const QString kWeakText = u"设备所在位置信号弱,正在重新连接…"_s;

// Serves both as the key for faults and as the key for counting requests, so it has to match the
// path the client really asks for.
QString storagePath(const QString &uid) { return u"/api/app/device/"_s + uid + u"/storage/source"_s; }

// Goes through the model's own serialisation and parses the bytes back, which gives an object that
// can be nested in a list entry. The plan read from the list can then be compared with the
// original by equality.
QJsonObject memberJson(const DeviceMember &m) { return QJsonDocument::fromJson(m.toJson().toJson()).object(); }

// The expiry is set in whole seconds, so nothing below a second can get lost on the way through
// JSON and spoil the equality checks on the card and in the cache.
DeviceMember goldPlan() {
    DeviceMember m;
    m.tier = 2;
    m.source = u"paid"_s;
    m.name = u"黄金会员"_s;
    m.edition = u"gold"_s;
    m.until = QDateTime::fromSecsSinceEpoch(1'900'000'000);
    m.cloudDays = 30;
    return m;
}

// The device list's reconciliation, noted with the list's numbers.
QCoro::Task<> noteSync(std::shared_ptr<QStringList> journal, QList<AppDeviceBuildSnapshot> list) {
    // Parameters are taken by value because a coroutine keeps its own copies in its frame, while
    // references could outlive what they point to. The numbers are joined in list order, and an
    // empty list leaves just the prefix with its trailing space.
    QStringList uids;
    for (const AppDeviceBuildSnapshot &s : list) uids << s.uid;
    journal->append(u"cards.syncBoundDeviceCards "_s + uids.join(u","_s));
    co_return;
}

// What the controller asks of the view besides rebuilding.
struct ViewLog {
    // Each notice is kept with the handle it was announced under. Tests match that handle against
    // the dismissals and against the one the controller holds.
    std::vector<std::pair<quint64, HomeNotice>> weakNotices;
    std::vector<quint64> dismissed;
    // Counts the changed signals since attach. Cards written directly by setConnected emit none,
    // so the number reflects the controller's own updates.
    int rebuilds = 0;

    // The lambdas capture this log, so it must neither move nor die while the state can still
    // emit. With showsNotices false the notice signal is left without a receiver, a case the
    // controller treats differently: it keeps no handle and prints no notice line.
    void attach(HomePageState &state, bool showsNotices = true) {
        if (showsNotices)
            QObject::connect(&state, &HomePageState::weakSignalNoticeRequested, &state,
                             [this](quint64 handle, const HomeNotice &n) { weakNotices.emplace_back(handle, n); });
        QObject::connect(&state, &HomePageState::noticeDismissed, &state,
                         [this](quint64 handle) { dismissed.push_back(handle); });
        QObject::connect(&state, &HomePageState::changed, &state, [this] { ++rebuilds; });
    }
};

// Signs in one user with two bound devices at the simulated cloud. A test usually makes a
// controller, adds cards by hand, sets what the list says about each device, runs one refresh, and
// then reads the cards, the shared maps, the printed lines and the journal. Adding a card is a
// separate step from binding, so a listed device may have no card.
class CloudSnapshotsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The home services hold state outside the fixture, so they are reset before the user is
        // created and signed in. The session is filled at the end, and makeState dereferences it.
        home_test::resetHomeServices();
        const QString token =
            home_test::addUserWithDevices(sim(), kPhone, {{kUidA, u"Owner-pw1"_s}, {kUidB, u"Owner-pw2"_s}});
        session = home_test::signIn(token, kPhone, {kUidA, kUidB});
    }
    void TearDown() override {
        // Controllers go first, so the pumped events and the service reset both run with no
        // controller left to react to them.
        states.clear();
        pumpEvents(20);
        home_test::resetHomeServicesAfterTest();
    }

    cloudsim::CloudSim &sim() { return cloud.sim(); }
    // Assigns the members as a whole instead of merging them: a second call for the same device
    // drops each key that the new object does not repeat. Passing an empty object therefore takes
    // back everything set before.
    void entry(const QString &uid, const QJsonObject &members) { sim().editDevice(uid)->listEntry = members; }

    // A shown controller whose collaborators are recorded; the storage state
    // is fetched for real unless `recordStorage`.
    HomePageState &makeState(bool recordStorage = false) {
        // Starts from collaborators that write to the journal. Clearing the storage one makes the
        // controller fetch over HTTPS, and the two replaced below add the device numbers to their
        // entries. The lambdas share ownership of the journal.
        HomeCollaborators collab = HomeCollaborators::recording(journal);
        if (!recordStorage) collab.refreshDeviceStorageState = nullptr;
        collab.syncBoundDeviceCards = [j = journal](QList<AppDeviceBuildSnapshot> list) {
            return noteSync(j, std::move(list));
        };
        collab.prunePairCodes = [j = journal](const QSet<QString> &uids) {
            // A QSet has no fixed iteration order, so the numbers are sorted to give the same
            // journal line on each run.
            QStringList sorted(uids.cbegin(), uids.cend());
            sorted.sort();
            j->append(u"pairCodes.pruneTo "_s + sorted.join(u","_s));
        };
        // The controllers sit behind unique_ptr, so a returned reference stays valid when a second
        // call makes the vector grow. It ends with states.clear(), which the looping tests call
        // after each case.
        states.push_back(std::make_unique<HomePageState>(HomePage{.session = *session}, collab));
        states.back()->initState();
        return *states.back();
    }
    static DeviceItem &cardAt(HomePageState &s, const QString &cardId) {
        // The reference points into the controller's own list and holds until that list changes.
        // An unknown id throws, which fails the test at once instead of editing a wrong card.
        for (DeviceItem &d : s._devices)
            if (d.id == cardId) return d;
        throw std::runtime_error("no such card");
    }
    static void setConnected(HomePageState &s, const QString &cardId, const QString &text) {
        DeviceItem &d = cardAt(s, cardId);
        // Writes the card behind the controller's back: no signal is emitted, no line is printed
        // and no time is noted. The card looks connected while the controller has no recent status
        // for it, which is the starting point of the offline tests.
        d = d.copyWith({.isConnected = true, .isRegistered = true, .cloudStatusMessage = text});
    }
    // Runs the refresh to its end, so the request, the reply and the changes made to the cards are
    // complete when this returns.
    void refresh(HomePageState &s) { runTask(s._refreshDeviceOnlineStatus(), 20'000); }
    int journalCount(const QString &prefix) const {
        int n = 0;
        for (const QString &line : *journal) n += line.startsWith(prefix) ? 1 : 0;
        return n;
    }

    TempHome home;
    FakeClock clock;
    CloudSimInstance cloud;
    // Built from the cloud above, so it must be declared after it. Members are constructed in this
    // order and destroyed in reverse.
    CloudTestEnv env{cloud};
    std::optional<AppUserSession> session;
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    std::vector<std::unique_ptr<HomePageState>> states;
};

// ---- the list's values on the cards ----------------------------------------

TEST_F(CloudSnapshotsTest, TheListsValuesReachTheCardsOfTheirDevices) {
    HomePageState &s = makeState();
    const QString a = s._addBoundDevice(kUidA, u"车A"_s);
    const QString b = s._addBoundDevice(kUidB, u"车B"_s);
    // Remembers the line a fresh card starts with. Device B is listed as blocked with an empty
    // message, and the check below expects this line to survive.
    const QString waiting = s.card(b)->cloudStatusMessage.value_or(QString());
    entry(kUidA, QJsonObject{{u"sim_blocked"_s, true},
                             {u"sim_block_message"_s, u"SIM 卡已停机"_s},
                             {u"wifi_policy"_s, u"share"_s},
                             {u"is_owner"_s, false},
                             {u"owner_masked"_s, u"139****0000"_s},
                             {u"service_expires_at"_s, 1'800'000'000},
                             {u"member"_s, memberJson(goldPlan())}});
    // Blocked without a message, a policy word in the wrong case, no plan.
    entry(kUidB, QJsonObject{{u"sim_blocked"_s, true}, {u"sim_block_message"_s, u""_s}, {u"wifi_policy"_s, u"AP"_s}});

    refresh(s);
    const DeviceItem ca = *s.card(a);
    EXPECT_EQ(ca.cloudStatusMessage, u"SIM 卡已停机"_s);
    EXPECT_EQ(ca.wifiPolicy, u"share"_s);
    EXPECT_FALSE(ca.isOwner);
    EXPECT_EQ(ca.ownerMasked, u"139****0000"_s);
    EXPECT_EQ(ca.cloudStorageExpiresAt, QDateTime::fromSecsSinceEpoch(1'800'000'000));
    // The plan has to arrive in two places, on the card and in the settings cache under the
    // device's number.
    EXPECT_EQ(ca.member, goldPlan());
    EXPECT_EQ(AppSettingsStore::cachedMemberForUid(kUidA), goldPlan());
    EXPECT_TRUE(printed(u"[HOME] wifi_policy off -> share deviceId="_s + a));

    const DeviceItem cb = *s.card(b);
    EXPECT_EQ(cb.cloudStatusMessage, waiting);
    // The policy word is matched by case, so "AP" is not recognised and the card stays at "off".
    // With no change of policy there is no transition line for this card either.
    EXPECT_EQ(cb.wifiPolicy, u"off"_s);
    EXPECT_TRUE(cb.isOwner);
    EXPECT_EQ(cb.ownerMasked, u"138****8000"_s);  // the stand-in masks the owner's phone
    EXPECT_EQ(cb.cloudStorageExpiresAt, std::nullopt);
    EXPECT_EQ(cb.member, std::nullopt);
    EXPECT_FALSE(printed(u"deviceId="_s + b));
    EXPECT_EQ(AppSettingsStore::cachedMemberForUid(kUidB), std::nullopt);
    s.dispose();
}

TEST_F(CloudSnapshotsTest, ASimTextReplacesAnyOtherLineAndAnEqualPlanIsStoredAgainWithoutARebuild) {
    HomePageState &s = makeState();
    const QString a = s._addBoundDevice(kUidA);
    entry(kUidA, QJsonObject{{u"online"_s, true},
                             {u"sim_blocked"_s, true},
                             {u"sim_block_message"_s, u"SIM 卡已停机"_s},
                             {u"member"_s, memberJson(goldPlan())}});
    refresh(s);
    ASSERT_EQ(s.card(a)->cloudStatusMessage, u"SIM 卡已停机"_s);

    // Unchanged list: nothing to rebuild, but the plan goes to the cache again.
    ViewLog view;
    view.attach(s);
    // Empties the cache by hand. The list is the same as before, so a plan found there afterwards
    // can only have been written by the second refresh.
    AppSettingsStore::forgetMemberForUid(kUidA);
    ASSERT_EQ(AppSettingsStore::cachedMemberForUid(kUidA), std::nullopt);
    refresh(s);
    EXPECT_EQ(view.rebuilds, 0);
    EXPECT_EQ(AppSettingsStore::cachedMemberForUid(kUidA), goldPlan());

    // The device came online meanwhile; the SIM text wins again.
    setConnected(s, a, HomePageState::_onlineStatusMessage());
    refresh(s);
    EXPECT_EQ(s.card(a)->cloudStatusMessage, u"SIM 卡已停机"_s);
    EXPECT_TRUE(s.card(a)->isConnected);  // an online entry never decides the connection
    // The one rebuild comes from the SIM text replacing the online line. The direct edit through
    // setConnected did not count.
    EXPECT_EQ(view.rebuilds, 1);
    s.dispose();
}

TEST_F(CloudSnapshotsTest, AnOnlineEntryNeverMarksACardConnectedAndAnUnlistedDevicesCardIsLeftAlone) {
    HomePageState &s = makeState();
    const QString a = s._addBoundDevice(kUidA);
    // A card of a device the list does not name (its removal is the device
    // list's business).
    const QString other = s._addBoundDevice(u"00112233445566778899AABBCCDDEEFF"_s);
    setConnected(s, other, u"online"_s);
    // A copy of the whole card, so a change to any compared field would show and not just one to
    // the connection or the text.
    const DeviceItem otherBefore = *s.card(other);
    entry(kUidA, QJsonObject{{u"online"_s, true}});
    refresh(s);
    EXPECT_FALSE(s.card(a)->isConnected);
    // The list's word is still recorded in the shared map under the device's number, even though
    // the card itself stays unconnected.
    EXPECT_EQ(HomeServerMaps::_serverOnlineByUid.value(kUidA), true);
    EXPECT_EQ(*s.card(other), otherBefore);
    s.dispose();
}

// ---- the offline verdict -------------------------------------------------------

TEST_F(CloudSnapshotsTest, TheCloudsOfflineVerdictYieldsToARecentMainLinkOrLiveMedia) {
    struct Case {
        const char *name;
        // Empty means no signal was ever noted for the device, which is different from a noted
        // value of 0.
        std::optional<qint64> csq;         // noted `csqAgeMs` before the refresh
        qint64 csqAgeMs;
        std::optional<qint64> statusAgeMs;  // last status over the card's session
        std::optional<qint64> mediaAgeMs;   // last live media of the device
        bool connectedBefore;
        bool listedOnline;
        bool connectedAfter;
        const char *text;  // the card's line afterwards
        bool weak;
    };
    // The rows sit on both sides of each limit. A status 10 s old keeps the card and one 15 s old
    // does not; live media does so at 5 s but not at 8 s. A csq of 16 or less counts as weak, 17
    // does not, and 99 counts as weak although it is above 16. A value 601 s old is no longer
    // used.
    const std::vector<Case> cases = {
        {"no news from the device", std::nullopt, 0, std::nullopt, std::nullopt, true, false, false, "设备已离线", false},
        {"status 10 s ago", std::nullopt, 0, 10'000, std::nullopt, true, false, true, "online", false},
        {"status 15 s ago", std::nullopt, 0, 15'000, std::nullopt, true, false, false, "设备已离线", false},
        {"live media 5 s ago", std::nullopt, 0, std::nullopt, 5'000, true, false, true, "online", false},
        {"live media 8 s ago", std::nullopt, 0, std::nullopt, 8'000, true, false, false, "设备已离线", false},
        {"csq 16", 16, 1'000, std::nullopt, std::nullopt, true, false, false, "weak", true},
        {"csq 0", 0, 1'000, std::nullopt, std::nullopt, true, false, false, "weak", true},
        {"csq 99", 99, 1'000, std::nullopt, std::nullopt, true, false, false, "weak", true},
        {"csq 17", 17, 1'000, std::nullopt, std::nullopt, true, false, false, "设备已离线", false},
        {"csq 16 from 601 s ago", 16, 601'000, std::nullopt, std::nullopt, true, false, false, "设备已离线", false},
        {"card already offline", 16, 1'000, std::nullopt, std::nullopt, false, false, false, "before", false},
        {"listed online", 16, 1'000, std::nullopt, std::nullopt, true, true, true, "online", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Signal values, media times and log lines live outside the controller, so a new
        // controller alone would not clear them. Without these resets one case could be decided by
        // what an earlier one noted.
        DeviceStorageApi::resetForTests();
        LogBuffer::resetForTests();
        entry(kUidA, QJsonObject{{u"online"_s, c.listedOnline}});
        if (c.csq) {
            DeviceStorageApi::noteSignal(kUidA, *c.csq);
            // The signal is noted first and then aged by moving the clock. The status and media
            // times below are written straight into their maps instead, already set back from the
            // current time.
            clock.advance(c.csqAgeMs);
        }
        HomePageState &s = makeState();
        ViewLog view;
        view.attach(s);
        const QString a = s._addBoundDevice(kUidA);
        const QString online = HomePageState::_onlineStatusMessage();
        if (c.connectedBefore) setConnected(s, a, online);
        const QString before = s.card(a)->cloudStatusMessage.value_or(QString());
        // Read after the clock has moved, so the two ages are exact. The status map is keyed by
        // the card's id and the media map by the device's number.
        const qint64 now = AppClock::nowMs();
        if (c.statusAgeMs) s._lastStatusAt.insert(a, now - *c.statusAgeMs);
        if (c.mediaAgeMs) DeviceStorageApi::lastLiveMediaAt.insert(kUidA, now - *c.mediaAgeMs);

        refresh(s);
        const DeviceItem after = *s.card(a);
        EXPECT_EQ(after.isConnected, c.connectedAfter);
        const QString text = QString::fromUtf8(c.text);
        // Three words in the table stand for lines known only at run time: the localised online
        // text, the weak-signal text and whatever the card showed before. Anything else is taken
        // literally.
        const QString expected = text == u"online"_s ? online
                                 : text == u"weak"_s ? kWeakText
                                 : text == u"before"_s ? before
                                                       : text;
        EXPECT_EQ(after.cloudStatusMessage, expected);
        // The verdict line belongs to the change from connected to not connected. A card that was
        // already offline keeps its old text and prints nothing, even with a weak signal noted.
        const bool marked = c.connectedBefore && !c.connectedAfter;
        EXPECT_EQ(printed(u"[HOME] isConnected -> false by server snapshot deviceId="_s + a), marked);
        // The only card is the current one: a weak verdict brings the notice.
        EXPECT_EQ(view.weakNotices.size(), c.weak ? 1u : 0u);
        s.dispose();
        // Destroys this case's controller while its log is still in scope; the reference s must
        // not be used after this.
        states.clear();
    }
}

TEST_F(CloudSnapshotsTest, TheVerdictLineNamesTheCardTheSignalAndTheCsq) {
    HomePageState &s = makeState();
    const QString a = s._addBoundDevice(kUidA);
    const QString b = s._addBoundDevice(kUidB);
    setConnected(s, a, HomePageState::_onlineStatusMessage());
    setConnected(s, b, HomePageState::_onlineStatusMessage());
    entry(kUidA, QJsonObject{{u"online"_s, false}});
    entry(kUidB, QJsonObject{{u"online"_s, false}});
    // Only device A gets a signal value. B has none, so its line has to say csq=null and
    // weak_signal=false.
    DeviceStorageApi::noteSignal(kUidA, 16);
    refresh(s);
    const QStringList lines = printedLines();
    EXPECT_TRUE(lines.contains(u"[HOME] isConnected -> false by server snapshot deviceId="_s + a +
                               u" weak_signal=true csq=16"_s))
        << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.contains(u"[HOME] isConnected -> false by server snapshot deviceId="_s + b +
                               u" weak_signal=false csq=null"_s))
        << lines.join(u'\n').toStdString();
    s.dispose();
}

TEST_F(CloudSnapshotsTest, AStatusTenSecondsOldKeepsTheCardUntilItIsTwentySecondsOld) {
    HomePageState &s = makeState();
    const QString a = s._addBoundDevice(kUidA);
    const QString online = HomePageState::_onlineStatusMessage();
    setConnected(s, a, online);
    entry(kUidA, QJsonObject{{u"online"_s, false}});
    // At the first refresh the status is 10 s old and outranks the list. Advancing the clock by 10
    // s makes the same entry 20 s old, past the limit that the case table places between 10 and 15
    // s, so the unchanged list now takes the card offline.
    s._lastStatusAt.insert(a, AppClock::nowMs() - 10'000);
    refresh(s);
    EXPECT_TRUE(s.card(a)->isConnected);
    EXPECT_EQ(s.card(a)->cloudStatusMessage, online);

    clock.advance(10'000);
    refresh(s);
    EXPECT_FALSE(s.card(a)->isConnected);
    EXPECT_EQ(s.card(a)->cloudStatusMessage, kOfflineText);
    s.dispose();
}

// ---- the shared state the list feeds ------------------------------------------

TEST_F(CloudSnapshotsTest, TheSignalValueIsShownWhileAnyDeviceAsksForIt) {
    HomePageState &s = makeState();
    s._addBoundDevice(kUidA);
    for (const bool ask : {true, false, true}) {
        // The device that asks has no card here, so the switch depends on the list and not on the
        // cards. Going true, false, true shows that the value is also taken back when nobody asks
        // any more.
        entry(kUidB, QJsonObject{{u"sig_num"_s, ask}});
        refresh(s);
        EXPECT_EQ(DeviceStorageApi::showSignalValue, ask);
    }
    s.dispose();
}

TEST_F(CloudSnapshotsTest, TheSentryStatesOfTheListReplaceTheOldOnesAndAWaitingOpenRequestIsHandled) {
    HomePageState &s = makeState();
    s._addBoundDevice(kUidA);
    const QJsonObject sentry{{u"tab"_s, u"cloud"_s},
                             {u"new_count"_s, 2},
                             {u"new_keys"_s, QJsonArray{u"2026-12-14_09-00-00"_s, u"2026-12-14_09-05-00"_s}},
                             {u"card_text"_s, u"2 段新哨兵录像"_s}};
    entry(kUidA, QJsonObject{{u"sentry"_s, sentry}});
    refresh(s);
    // This local map hides the fixture's vector of controllers, which has the same name. Inside
    // this test, states means the Sentry states, and it is a copy taken after the first list.
    const QMap<QString, SentryState> states = SentryAlerts::states();
    ASSERT_EQ(states.keys(), QStringList{kUidA});
    EXPECT_EQ(states.value(kUidA).tab, u"cloud"_s);
    EXPECT_EQ(states.value(kUidA).newCount, 2);
    EXPECT_EQ(states.value(kUidA).cardText, u"2 段新哨兵录像"_s);
    EXPECT_EQ(journalCount(u"sentry.onOpenRequest"_s), 0);

    // The device's state is gone from the list: so it is from the alerts.
    // The request names a device without a card, so the screen's listener
    // leaves it waiting for the list.
    entry(kUidA, QJsonObject{});
    SentryAlerts::setOpenRequest(SentryOpenTarget{.uid = kUidB, .key = u"2026-12-14_09-00-00"_s, .tab = u"cloud"_s});
    refresh(s);
    EXPECT_TRUE(SentryAlerts::states().isEmpty());
    EXPECT_EQ(journalCount(u"sentry.onOpenRequest"_s), 1);
    s.dispose();
}

TEST_F(CloudSnapshotsTest, TheListReconcilesTheCardsAndPrunesPairCodesToItsDevices) {
    HomePageState &s = makeState();
    s._addBoundDevice(kUidA);
    refresh(s);
    const QString uids = kUidA + u","_s + kUidB;
    // Compares the whole journal, so an extra call or a changed order fails too. Reconciling the
    // cards comes before pruning the pair codes. Both name device B, which has no card, because
    // they work from the list.
    EXPECT_EQ(*journal, (QStringList{u"feedback.refresh"_s, u"sentry.checkPendingOpen"_s,
                                     u"sentry.dismissShownFromLastRun"_s, u"cards.syncBoundDeviceCards "_s + uids,
                                     u"pairCodes.pruneTo "_s + QStringList{kUidA, kUidB}.join(u","_s)}));
    s.dispose();
}

TEST_F(CloudSnapshotsTest, AFailedOrEmptyListChangesNothingButTheEmptyOneIsReconciled) {
    HomePageState &s = makeState();
    const QString a = s._addBoundDevice(kUidA, u"车A"_s);
    setConnected(s, a, HomePageState::_onlineStatusMessage());
    // Puts a value other than the default into each piece of shared state. If the later failed or
    // empty list wiped one of them, the comparison would notice.
    entry(kUidA, QJsonObject{{u"sim_blocked"_s, true},
                             {u"sim_block_message"_s, u"SIM 卡已停机"_s},
                             {u"sig_num"_s, true},
                             {u"online"_s, true},
                             {u"sentry"_s, QJsonObject{{u"new_count"_s, 1}}},
                             {u"notices"_s, QJsonArray{QJsonObject{{u"text"_s, u"维护中"_s}, {u"level"_s, u"info"_s}}}}});
    refresh(s);
    // These are value copies, taken before the failing refresh, so later changes to the live maps
    // do not reach them.
    const QList<DeviceItem> cards = s._devices;
    const auto simMap = HomeServerMaps::_simBlockMsgByUid;
    const auto onlineMap = HomeServerMaps::_serverOnlineByUid;
    const auto noticeMap = HomeServerMaps::_serverNoticesByUid;
    const auto sentry = SentryAlerts::states();
    ASSERT_EQ(noticeMap.size(), 1);
    ASSERT_EQ(sentry.size(), 1);
    const QStringList journalBefore = *journal;

    const auto expectUnchanged = [&] {
        EXPECT_EQ(s._devices, cards);
        EXPECT_EQ(HomeServerMaps::_simBlockMsgByUid, simMap);
        EXPECT_EQ(HomeServerMaps::_serverOnlineByUid, onlineMap);
        // Only the keys of the notices are compared, so a change inside a notice would not be seen
        // here.
        EXPECT_EQ(HomeServerMaps::_serverNoticesByUid.keys(), noticeMap.keys());
        EXPECT_TRUE(DeviceStorageApi::showSignalValue);
        EXPECT_EQ(SentryAlerts::states(), sentry);
    };

    // Every device of the list now says otherwise, but the list never comes.
    entry(kUidA, QJsonObject{{u"online"_s, false}, {u"wifi_policy"_s, u"share"_s}});
    sim().addFault(kListPath, cloudsim::Fault::status(500, "{}").count(-1));
    refresh(s);
    expectUnchanged();
    // A failed list is not even reconciled: treating it as an empty one would ask the card list to
    // work with no devices at all.
    EXPECT_EQ(*journal, journalBefore);

    // An empty list: reconciled, nothing else.
    sim().clearFaults();
    // The user now has no bound devices, so the request succeeds with nothing in it. The entry set
    // for A stays in the simulator but is no longer listed.
    sim().user(kPhone)->boundUids.clear();
    refresh(s);
    expectUnchanged();
    // Joining no numbers gives an empty string, hence the entry that ends in a space. No pruning
    // entry follows, so an empty list leaves the pair codes alone.
    EXPECT_EQ(*journal, journalBefore + QStringList{u"cards.syncBoundDeviceCards "_s});
    s.dispose();
}

TEST_F(CloudSnapshotsTest, ARefreshThatEndsAfterTheScreenClosedTouchesNothing) {
    HomePageState &s = makeState();
    const QString a = s._addBoundDevice(kUidA);
    setConnected(s, a, HomePageState::_onlineStatusMessage());
    entry(kUidA, QJsonObject{{u"online"_s, false}, {u"sim_blocked"_s, true}, {u"sim_block_message"_s, u"停机"_s}});
    sim().addFault(kListPath, cloudsim::Fault::delay(300));
    // The task starts running when it is created, so the request is already under way when the
    // screen is disposed of. The delay keeps the reply from arriving before that.
    QCoro::Task<> running = s._refreshDeviceOnlineStatus();
    s.dispose();
    runTask(std::move(running), 20'000);
    // Disposing does not destroy the controller, which still sits in the vector, so its cards can
    // be read to prove that the late reply was ignored.
    EXPECT_TRUE(s.card(a)->isConnected);
    EXPECT_TRUE(HomeServerMaps::_simBlockMsgByUid.isEmpty());
    EXPECT_EQ(journalCount(u"cards."_s), 0);
}

// ---- the weak-signal notice ------------------------------------------------------

class WeakNoticeTest : public CloudSnapshotsTest {
protected:
    // Both devices offline in the list, both cards shown connected, weak
    // signal everywhere.
    void weakWorld(HomePageState &s) {
        // The list entries stay in place for the rest of the test. Later rounds need just
        // reconnectAll to bring back the situation in which a refresh takes both cards offline
        // again.
        entry(kUidA, QJsonObject{{u"online"_s, false}});
        entry(kUidB, QJsonObject{{u"online"_s, false}});
        reconnectAll(s);
    }
    void reconnectAll(HomePageState &s) {
        // Noted anew in each round, so the value stays recent however far the test has moved the
        // clock.
        for (const QString &uid : {kUidA, kUidB}) DeviceStorageApi::noteSignal(uid, 99);
        // Loops over a copy, because setConnected assigns to cards in the live list. The copy also
        // keeps the id passed by reference intact during the call.
        for (const DeviceItem &d : QList<DeviceItem>(s._devices)) setConnected(s, d.id, u"online"_s);
    }
};

TEST_F(WeakNoticeTest, OnlyTheCurrentCardGetsItOncePerMinuteNamedWhenThereAreSeveralCards) {
    HomePageState &s = makeState();
    ViewLog view;
    view.attach(s);
    const QString a = s._addBoundDevice(kUidA, u"车A"_s);
    const QString b = s._addBoundDevice(kUidB, u"车B"_s);
    // The first card added becomes the current one, and the expectations below rest on that.
    ASSERT_EQ(s._currentDeviceId, a);
    weakWorld(s);

    refresh(s);
    ASSERT_EQ(view.weakNotices.size(), 1u);  // not for b: it is not the current card
    // The binding copies the pair, so the handle stays usable after the vector grows with the
    // second notice.
    const auto [first, notice] = view.weakNotices.front();
    EXPECT_EQ(notice.text, u"「车A」所在位置信号弱,正在重新连接…"_s);
    EXPECT_EQ(notice.durationMs, HomePageState::kWeakNoticeShowMs);
    EXPECT_TRUE(printedLines().contains(u"[HOME] weak-signal notice deviceId="_s + a + u" text="_s + notice.text));
    EXPECT_EQ(s._weakSignalSnack, first);
    EXPECT_EQ(s._weakSignalCardId, a);
    EXPECT_FALSE(s._weakSignalShownAt.contains(b));

    // Within the minute: the card goes offline again, no second notice.
    clock.advance(59'000);
    reconnectAll(s);
    refresh(s);
    EXPECT_EQ(view.weakNotices.size(), 1u);
    EXPECT_FALSE(s.card(a)->isConnected);

    // A minute after the first: the old notice closes, the new one shows.
    clock.advance(1'000);
    reconnectAll(s);
    refresh(s);
    ASSERT_EQ(view.weakNotices.size(), 2u);
    EXPECT_NE(view.weakNotices.back().first, first);
    EXPECT_EQ(view.dismissed, std::vector<quint64>{first});
    EXPECT_EQ(s._weakSignalSnack, view.weakNotices.back().first);

    // The old notice reports its close late: the new one stays on record.
    s._onWeakSignalNoticeClosed(first);
    EXPECT_EQ(s._weakSignalSnack, view.weakNotices.back().first);
    s._onWeakSignalNoticeClosed(view.weakNotices.back().first);
    EXPECT_EQ(s._weakSignalSnack, std::nullopt);
    EXPECT_EQ(s._weakSignalCardId, std::nullopt);
    s.dispose();
}

TEST_F(WeakNoticeTest, WithOneCardTheNoticeSaysDeviceInEachLanguage) {
    struct Case {
        AppLanguage language;
        QString text;
    };
    const std::vector<Case> cases = {
        {AppLanguage::zhHans, kWeakText},
        {AppLanguage::zhHant, u"裝置所在位置訊號弱,正在重新連線…"_s},
        {AppLanguage::en, u"Weak signal where the device is; reconnecting…"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // Set before the controller and its card exist, so every text of this case is made in the
        // chosen language.
        L10n::setLanguage(c.language);
        // The times of past notices belong to the controller. Each language gets a new one, so a
        // notice is due again although the clock has not moved.
        HomePageState &s = makeState();
        ViewLog view;
        view.attach(s);
        s._addBoundDevice(kUidA);
        weakWorld(s);
        refresh(s);
        ASSERT_EQ(view.weakNotices.size(), 1u);
        EXPECT_EQ(view.weakNotices.front().second.text, c.text);
        s.dispose();
        states.clear();
    }
}

TEST_F(WeakNoticeTest, WithoutAViewTheMinuteStillCountsAndAnOnlineReportClosesTheNotice) {
    HomePageState &s = makeState();
    ViewLog silent;
    silent.attach(s, /*showsNotices=*/false);
    const QString a = s._addBoundDevice(kUidA);
    weakWorld(s);
    refresh(s);
    // The time is recorded although nobody received the notice, while no handle is kept, since
    // there is nothing on screen to close later.
    EXPECT_TRUE(s._weakSignalShownAt.contains(a));
    EXPECT_EQ(s._weakSignalSnack, std::nullopt);
    EXPECT_FALSE(printed(u"[HOME] weak-signal notice"_s));

    // A view arrives; within the minute nothing is shown.
    ViewLog view;
    view.attach(s);
    // The minute runs from the unseen notice: 30 s after it the newly attached view gets nothing,
    // and at 60 s it gets its first one.
    clock.advance(30'000);
    reconnectAll(s);
    refresh(s);
    EXPECT_TRUE(view.weakNotices.empty());

    clock.advance(30'000);
    reconnectAll(s);
    refresh(s);
    ASSERT_EQ(view.weakNotices.size(), 1u);

    // The device reports itself online: its notice closes.
    s._applyMcuOnline(a, QJsonValue());
    EXPECT_EQ(view.dismissed, std::vector<quint64>{view.weakNotices.front().first});
    EXPECT_EQ(s._weakSignalSnack, std::nullopt);
    EXPECT_EQ(s._weakSignalCardId, std::nullopt);
    s.dispose();
}

// ---- the storage state of one device -------------------------------------------

TEST_F(CloudSnapshotsTest, TheStorageStateChangesACardOnlyOnceTheDeviceHasReportedIt) {
    struct Case {
        const char *name;
        // What the simulated cloud returns for the device. The desired and the actual source
        // differ in the USB rows, and the expected mode follows the actual one.
        QJsonObject state;
        bool connected;
        // Expected card afterwards (from a card with nothing known).
        bool tfPresent, tfKnown, usbPresent, usbKnown;
        std::optional<QString> bridgeMode;
        bool bridgeKnown;
        const char *line;  // "before", or the medium's online line
    };
    const QJsonObject usbSynced{{u"desired_source"_s, u"tf"_s},
                                {u"actual_source"_s, u"usb"_s},
                                {u"tf_present"_s, false},
                                {u"usb_present"_s, true},
                                {u"last_sync_at"_s, 1'765'700'000}};
    // Differs from the reported state in the missing sync time alone, so the first two rows show
    // that this one key decides whether the reply is used.
    QJsonObject usbUnsynced = usbSynced;
    usbUnsynced.remove(u"last_sync_at"_s);
    // Without the presence flags the reply settles the mode but not which media are plugged in, so
    // both known flags are expected to stay false.
    QJsonObject tfSyncedNoFlags{{u"actual_source"_s, u"tf"_s}, {u"last_sync_at"_s, 1'765'700'000}};
    const std::vector<Case> cases = {
        {"never reported", usbUnsynced, true, false, false, false, false, std::nullopt, false, "before"},
        {"usb, connected", usbSynced, true, false, true, true, true, u"usb"_s, true, "usb"},
        {"usb, not connected", usbSynced, false, false, true, true, true, u"usb"_s, true, "before"},
        {"tf without presence flags", tfSyncedNoFlags, true, false, false, false, false, u"tf"_s, true, "tf"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim().deviceCalls().setStorageState(kUidA, c.state);
        HomePageState &s = makeState();
        const QString a = s._addBoundDevice(kUidA);
        if (c.connected) setConnected(s, a, u"online"_s);
        // Read after the optional connect, so "before" means the text "online" for a connected
        // card and the initial line for one that is not. In the unconnected USB row the storage
        // fields change but this line stays.
        const QString before = s.card(a)->cloudStatusMessage.value_or(QString());
        runTask(s._refreshDeviceStorageState(a, kUidA), 20'000);
        const DeviceItem d = *s.card(a);
        EXPECT_EQ(d.tfCardPresent, c.tfPresent);
        EXPECT_EQ(d.tfCardKnown, c.tfKnown);
        EXPECT_EQ(d.usbStoragePresent, c.usbPresent);
        EXPECT_EQ(d.usbStorageKnown, c.usbKnown);
        EXPECT_EQ(d.bridgeMode, c.bridgeMode);
        EXPECT_EQ(d.bridgeModeKnown, c.bridgeKnown);
        const QString line = QString::fromUtf8(c.line);
        const QString expected = line == u"before"_s ? before
                                 : line == u"usb"_s  ? u"MQTT 已连接，当前存储设备: U盘"_s
                                                     : u"MQTT 已连接，当前存储设备: TF 卡"_s;
        EXPECT_EQ(d.cloudStatusMessage, expected);
        s.dispose();
        states.clear();
    }
}

TEST_F(CloudSnapshotsTest, AFailedLateOrStrayStorageReplyIsDropped) {
    HomePageState &s = makeState();
    const QString a = s._addBoundDevice(kUidA);
    setConnected(s, a, u"online"_s);
    const DeviceItem before = *s.card(a);

    sim().addFault(storagePath(kUidA), cloudsim::Fault::status(500, "{}").count(1));
    runTask(s._refreshDeviceStorageState(a, kUidA), 20'000);
    EXPECT_EQ(*s.card(a), before);

    // No card with that id.
    runTask(s._refreshDeviceStorageState(u"dev-999"_s, kUidA), 20'000);
    EXPECT_EQ(s._devices, QList<DeviceItem>{before});

    // The screen closes while the reply is on its way.
    sim().addFault(storagePath(kUidA), cloudsim::Fault::delay(300).count(1));
    // Started but not awaited, so the delayed reply is still outstanding when dispose runs.
    // Finishing the task afterwards must leave the card as it was.
    QCoro::Task<> late = s._refreshDeviceStorageState(a, kUidA);
    s.dispose();
    runTask(std::move(late), 20'000);
    EXPECT_EQ(*s.card(a), before);
}

TEST_F(CloudSnapshotsTest, AConnectFetchesTheStorageStateItselfUnlessAStandInIsSet) {
    HomePageState &real = makeState();
    const QString a = real._addBoundDevice(kUidA);
    // Starts the fetch without handing back a task to wait for, so the test polls the card until
    // the mode is known.
    real._startRefreshDeviceStorageState(a, kUidA);
    ASSERT_TRUE(waitUntil([&] { return real.card(a)->bridgeModeKnown; }, 20'000));
    // No storage state was set in this test, so "tf" is what the simulated cloud answers by
    // default.
    EXPECT_EQ(real.card(a)->bridgeMode, u"tf"_s);
    EXPECT_EQ(sim().journal(storagePath(kUidA)).size(), 1);
    EXPECT_EQ(journalCount(u"refreshDeviceStorageState"_s), 0);
    real.dispose();

    HomePageState &recorded = makeState(/*recordStorage=*/true);
    const QString b = recorded._addBoundDevice(kUidA);
    recorded._startRefreshDeviceStorageState(b, kUidA);
    // Gives the event loop time, so a request started by mistake beside the recorded call would
    // have a chance to show up.
    pumpEvents(50);
    EXPECT_EQ(journalCount(u"refreshDeviceStorageState "_s + b + u" "_s + kUidA), 1);
    // The simulator's count runs on across both controllers: the one request is the first
    // controller's, and the second added none.
    EXPECT_EQ(sim().journal(storagePath(kUidA)).size(), 1);
    recorded.dispose();
}

}  // namespace

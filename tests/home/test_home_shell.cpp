// The home shell without its widgets: which Video tabs a card gets and the
// fall-back when the selected one goes, the bottom bar's dots, the Video
// placeholders, leaving the live view by section or tab, and the notices:
// acknowledging new Sentry clips only while their tab is on screen (against
// the cloud stand-in), opening the clips an alert asks for, and the new-reply
// signal of the feedback count.

#include "cloud/app_auth_api.h"
#include "cloud/feedback_api.h"
#include "cloud/sentry_alerts.h"
#include "core/app_lifecycle.h"
#include "core/log_buffer.h"
#include "home/home_page_state.h"
#include "hub/device_presence.h"
#include "models/app_settings_store.h"
#include "home_test_support.h"
#include "messaging/app_presence_heartbeat.h"
#include "sentry_routes.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QJsonObject>

#include <memory>
#include <optional>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using cloudsim::SentryStore;

namespace {

const QString kHomeShellPhone = u"13800138000"_s;
const QString kHomeShellUidA = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kHomeShellUidB = u"FEDCBA9876543210FEDCBA9876543210"_s;
// Neither the account, the default bound list nor a saved setting knows this uid; tests use it for
// a device the app has no record of.
const QString kUnlisted = u"00112233445566778899AABBCCDDEEFF"_s;
// newClips() files its clip under this key and an open request names it, so the highlight expected
// after opening is the uid, a bar and this text.
const QString kKey = u"2024-05-01_12-34-56"_s;

// What a card says about its media and plan.
struct CardShape {
    // Left unset, makeCard() sets neither the mode nor its known flag, and the tabs then treat the
    // card as a TF one.
    std::optional<QString> bridgeMode{};  // known when set
    // Present and known are separate so that a test can build a card that reports a medium it has
    // not confirmed; such a medium must give no backup tab.
    bool tfKnown = false;
    bool tfPresent = false;
    bool usbKnown = false;
    bool usbPresent = false;
    qint64 cloudQuota = 0;  // no plan when 0
};

// Builds a bound card and lays the shape over it with copyWith(). The four media flags are set
// even when false, while bridge mode and plan are set only when the shape has them. Card 1 gets
// the id dev-001, which the open-request tests spell out.
DeviceItem makeCard(int n, const QString &uid, const CardShape &shape = {}) {
    DeviceMember member;
    member.cloudQuotaBytes = shape.cloudQuota;
    DeviceItemChanges ch{.tfCardPresent = shape.tfPresent,
                         .tfCardKnown = shape.tfKnown,
                         .usbStoragePresent = shape.usbPresent,
                         .usbStorageKnown = shape.usbKnown};
    if (shape.bridgeMode) {
        ch.bridgeMode = shape.bridgeMode;
        ch.bridgeModeKnown = true;
    }
    // A zero quota leaves the card without a member record at all, which is how the tests express
    // a plan that has ended.
    if (shape.cloudQuota > 0) ch.member = member;
    return DeviceItem::forBoundDevice(DeviceItem::cardId(n), u"Car %1"_s.arg(n), uid).copyWith(ch);
}

SentryState sentryState(qint64 newCount, bool notifyApp = true, const QString &tab = u"sentry"_s) {
    SentryState s;
    s.tab = tab;
    s.newCount = newCount;
    s.notifyApp = notifyApp;
    return s;
}

QStringList idsOf(const QList<ShellTab> &tabs) {
    QStringList ids;
    for (const ShellTab &t : tabs) ids << t.id;
    return ids;
}

// "-" for none, else "tf"/"usb", one per tab.
QStringList sourcesOf(const QList<ShellTab> &tabs) {
    QStringList out;
    for (const ShellTab &t : tabs) out << (t.source ? deviceStorageSourceWord(*t.source) : u"-"_s);
    return out;
}

class HomeShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The services, the feedback count, the lifecycle and the page flag outlive a single test,
        // so they are put back before signing in. A flag left true, for instance, would silence
        // the reply signal.
        home_test::resetHomeServices();
        FeedbackApi::resetForTests();
        AppLifecycle::resetForTests();
        feedbackPageOpen = false;

        token = home_test::addUserWithDevices(cloud.sim(), kHomeShellPhone,
                                              {{kHomeShellUidA, u"Device-pw1"_s}, {kHomeShellUidB, u"Device-pw2"_s}});
        session = home_test::signIn(token, kHomeShellPhone, {kHomeShellUidA, kHomeShellUidB});
    }
    void TearDown() override {
        // The screen goes before the services are reset, so that the resets do not reach a live
        // screen. The pump between them lets work that is already queued run while the services
        // still hold this test's state.
        state.reset();
        pumpEvents(20);
        feedbackPageOpen = false;
        home_test::resetHomeServicesAfterTest();
        FeedbackApi::resetForTests();
        AppLifecycle::resetForTests();
    }

    // A started screen whose cards are `cards`, the first one current.
    HomePageState &makeState(const QList<DeviceItem> &cards = {},
                             QStringList boundUids = {kHomeShellUidA, kHomeShellUidB}) {
        // Keeps the signed-in token but swaps in the bound list the test wants, which can differ
        // from the cards: a placeholder test binds a device and shows no card.
        session = AppUserSession(token, kHomeShellPhone, u"张三"_s, u"user"_s, boundUids, AppMembership::defaults());
        // When a test calls this repeatedly, the new screen is constructed before the assignment
        // destroys the previous one; initState() runs only after the old one is gone. The journal
        // is shared by all screens of a test, so its counts add up across them.
        state = std::make_unique<HomePageState>(HomePage{.session = *session}, HomeCollaborators::recording(journal));
        // The cards and the current id go in before initState(), so the screen starts with them in
        // place. With no cards, the current id keeps its default.
        state->_devices = cards;
        if (!cards.isEmpty()) state->_currentDeviceId = cards.first().id;
        state->initState();
        return *state;
    }
    // A view: every rebuild runs the build's steps.
    void attachView() {
        // The screen is both sender and context, so the connection ends with it. Both live on this
        // thread, so the call is direct: when an emit returns, the build has already run, and
        // tests can check its result on the next line.
        QObject::connect(state.get(), &HomePageState::changed, state.get(), [this] { build(); });
        build();
    }
    // Besides returning the tabs, the build stores their ids in _tabIds and corrects the selected
    // tab, so tests also call it for that effect alone.
    QList<ShellTab> build(bool landscape = false) { return state->_prepareShellBuild(landscape, QSize(1280, 720)); }
    void setCard(int index, const DeviceItem &card) {
        // Replaces the card without going through the screen's own update path; the signal that
        // follows is what makes an attached view notice.
        state->_devices[index] = card;
        emit state->changed();
    }

    // The device's new clips as the cloud and the client know them.
    void newClips(const QString &uid, const SentryState &local) {
        // The cloud gets the clip first because the client's update can set off an acknowledgement
        // at once, and the cloud must then have something to acknowledge.
        store().addNewClip(uid, kKey, local.tab);
        // Works on a copy of the present states so that replaceAll(), which swaps the whole map,
        // does not drop the other device's entry.
        QMap<QString, SentryState> all = SentryAlerts::states();
        all.insert(uid, local);
        SentryAlerts::replaceAll(all);
    }
    SentryStore &store() { return SentryStore::of(cloud.sim()); }
    // The device's acknowledgements reached the cloud `n` times and the
    // client took the cloud's answer to the last one.
    bool acked(const QString &uid, int n) {
        // The number is the total since the store was last reset, not the increase, and it must
        // match exactly. Comparing the client's state with the cloud's as well makes sure the
        // answer has been taken in, so that it cannot overwrite clips the test adds next.
        return waitUntil([&] {
            return store().ackCount(uid) == n &&
                   SentryAlerts::of(uid) == SentryState::fromJson(OrderedJson::fromQJsonValue(store().state(uid)));
        });
    }
    // Counts over the whole test, so later checks compare with a value taken beforehand.
    int dismissals() const { return int(journal->count(u"sentry.dismissShownNow"_s)); }

    TempHome home;
    CloudSimInstance cloud;
    // Built from the cloud and therefore declared after it; members are constructed in this order
    // and destroyed in reverse.
    CloudTestEnv env{cloud};
    QString token;
    std::optional<AppUserSession> session;
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    std::unique_ptr<HomePageState> state;
};

// Counts the live view's stops: a running live view whose stop routine
// counts.
struct LiveView {
    // Held by shared pointer because each registered stop routine keeps a copy, so a routine still
    // registered when this object goes out of scope has a valid counter.
    std::shared_ptr<int> stops = std::make_shared<int>(0);
    // Registers the stop routine for one device. Tests register again after a stop before they
    // expect the next one.
    void start(const QString &uid) {
        DeviceStorageApi::registerP2pMonitor(uid, [s = stops]() -> QCoro::Task<> {
            ++*s;
            co_return;
        });
    }
    int operator()() const { return *stops; }
};

// ---- Video tabs ----

TEST_F(HomeShellTest, TabsFollowTheCurrentCardsMediaAndPlan) {
    // Each case gives the card's media and plan and the tabs expected from them, as ids and as the
    // storage each tab reads.
    struct Case {
        const char *name;
        std::optional<CardShape> card;  // none: no card at all
        QStringList ids;
        QStringList sources;
    };
    const QStringList base{u"live"_s, u"recent"_s, u"saved"_s, u"sentry"_s};
    // The bridge mode picks the storage of the three recordings tabs, and the backup tab reads the
    // other one. With a usb bridge and a TF card known to be present, recent, saved and sentry
    // read usb and backup reads tf. Known and present must both hold for a backup tab. Cloud comes
    // before backup and, like live, has no local storage.
    const Case cases[] = {
        {"no card", std::nullopt, base, {u"-"_s, u"tf"_s, u"tf"_s, u"tf"_s}},
        {"unknown bridge mode, nothing known", CardShape{}, base, {u"-"_s, u"tf"_s, u"tf"_s, u"tf"_s}},
        {"unknown bridge mode, usb known present",
         CardShape{.usbKnown = true, .usbPresent = true},
         base + QStringList{u"backup"_s},
         {u"-"_s, u"tf"_s, u"tf"_s, u"tf"_s, u"usb"_s}},
        {"unknown bridge mode, usb present but not known", CardShape{.usbPresent = true}, base,
         {u"-"_s, u"tf"_s, u"tf"_s, u"tf"_s}},
        {"unknown bridge mode, usb known absent", CardShape{.usbKnown = true}, base,
         {u"-"_s, u"tf"_s, u"tf"_s, u"tf"_s}},
        {"tf bridge, usb known present",
         CardShape{.bridgeMode = u"tf"_s, .tfKnown = true, .tfPresent = true, .usbKnown = true, .usbPresent = true},
         base + QStringList{u"backup"_s},
         {u"-"_s, u"tf"_s, u"tf"_s, u"tf"_s, u"usb"_s}},
        {"usb bridge, tf known present",
         CardShape{.bridgeMode = u"usb"_s, .tfKnown = true, .tfPresent = true, .usbKnown = true, .usbPresent = true},
         base + QStringList{u"backup"_s},
         {u"-"_s, u"usb"_s, u"usb"_s, u"usb"_s, u"tf"_s}},
        {"usb bridge, tf not known", CardShape{.bridgeMode = u"usb"_s, .tfPresent = true}, base,
         {u"-"_s, u"usb"_s, u"usb"_s, u"usb"_s}},
        {"emmc bridge counts as usb", CardShape{.bridgeMode = u"emmc"_s}, base, {u"-"_s, u"usb"_s, u"usb"_s, u"usb"_s}},
        {"cloud quota", CardShape{.cloudQuota = 1}, base + QStringList{u"cloud"_s},
         {u"-"_s, u"tf"_s, u"tf"_s, u"tf"_s, u"-"_s}},
        {"cloud quota and backup",
         CardShape{.usbKnown = true, .usbPresent = true, .cloudQuota = 5LL << 30},
         base + QStringList{u"cloud"_s, u"backup"_s},
         {u"-"_s, u"tf"_s, u"tf"_s, u"tf"_s, u"-"_s, u"usb"_s}},
    };
    for (const Case &c : cases) {
        QList<DeviceItem> cards;
        if (c.card) cards << makeCard(1, kHomeShellUidA, *c.card);
        // A fresh screen for each case, so no tab list or selection carries over from the previous
        // card.
        makeState(cards);
        const QList<ShellTab> tabs = build();
        EXPECT_EQ(idsOf(tabs), c.ids) << c.name;
        EXPECT_EQ(sourcesOf(tabs), c.sources) << c.name;
        // The ids the screen keeps for later index and fall-back lookups must be the same as those
        // the build handed out.
        EXPECT_EQ(state->_tabIds, c.ids) << c.name;
        for (const ShellTab &t : tabs) {
            EXPECT_EQ(t.cloud, t.id == u"cloud"_s) << c.name;
            // Only the three recordings tabs carry a category number; live, cloud and backup must
            // have none.
            const std::optional<int> category = t.id == u"recent"_s ? 1
                                                : t.id == u"saved"_s ? 2
                                                : t.id == u"sentry"_s ? 4
                                                                       : std::optional<int>();
            EXPECT_EQ(t.category, category) << c.name << " " << t.id.toStdString();
        }
    }
}

TEST_F(HomeShellTest, TabLabelsInEachLanguage) {
    // A card with both a plan and a second medium shows all six tabs, so each label gets checked
    // in each language.
    makeState({makeCard(1, kHomeShellUidA, {.usbKnown = true, .usbPresent = true, .cloudQuota = 1})});
    const struct {
        AppLanguage language;
        QStringList labels;
    } cases[] = {
        {AppLanguage::zhHans, {u"最新"_s, u"循环"_s, u"锁存"_s, u"哨兵"_s, u"云盘"_s, u"备份"_s}},
        {AppLanguage::zhHant, {u"最新"_s, u"循環"_s, u"鎖存"_s, u"哨兵"_s, u"雲端空間"_s, u"備份"_s}},
        {AppLanguage::en, {u"Latest"_s, u"Recent"_s, u"Saved"_s, u"Sentry"_s, u"Cloud"_s, u"Backup"_s}},
    };
    for (const auto &c : cases) {
        // The tabs are asked for directly, without a build, so the labels must follow the language
        // at the moment of the call.
        state->_language = c.language;
        QStringList labels;
        for (const ShellTab &t : state->_shellTabs()) labels << t.label;
        EXPECT_EQ(labels, c.labels) << toString(c.language).toStdString();
    }
}

TEST_F(HomeShellTest, ResolveShellTabFallsBackToRecentThenToTheFirst) {
    const QStringList all{u"live"_s, u"recent"_s, u"saved"_s, u"sentry"_s, u"cloud"_s};
    EXPECT_EQ(HomePageState::resolveShellTab(all, u"cloud"_s), 4);
    // A missing id gives the index of "recent", which is 1 here.
    EXPECT_EQ(HomePageState::resolveShellTab(all, u"backup"_s), 1);
    EXPECT_EQ(HomePageState::resolveShellTab({u"live"_s}, u"backup"_s), 0);
    // An empty list also gives 0, so the result is not proof that a tab exists at that index.
    EXPECT_EQ(HomePageState::resolveShellTab({}, u"live"_s), 0);
}

TEST_F(HomeShellTest, AVanishedCloudTabGivesWayToRecent) {
    makeState({makeCard(1, kHomeShellUidA, {.cloudQuota = 1LL << 30})});
    attachView();
    state->_section = 0;
    // With a plan the order is live 0, recent 1, saved 2, sentry 3, cloud 4, so 4 is the cloud
    // tab.
    state->_onTabTap(4);
    ASSERT_EQ(state->_tabId, u"cloud"_s);
    ASSERT_EQ(state->_tabIndex, 4);
    EXPECT_TRUE(printed(u"[TAB] onTap 0 -> 4 (用户点击)"_s));

    // The plan ends: the next build falls back to "recent" on its own.
    setCard(0, makeCard(1, kHomeShellUidA, {}));
    // No explicit build is needed: the signal from setCard() has already run the attached one.
    EXPECT_EQ(state->_tabIndex, 1);
    EXPECT_EQ(state->_tabId, u"recent"_s);
    EXPECT_EQ(state->_tabIds, (QStringList{u"live"_s, u"recent"_s, u"saved"_s, u"sentry"_s}));
    EXPECT_TRUE(printed(u"[TAB] reselect cloud@4 -> recent@1 ids=live,recent,saved,sentry"_s));
    // The fall-back settles in one step; a second line would mean that the corrected tab was
    // treated as missing again.
    EXPECT_EQ(printedCount(u"[TAB] reselect"_s), 1);

    // An index off the list keeps the id; the build puts the index back.
    state->_selectShellTab(9);
    // The index is taken as given even though the list has four tabs, and the id stays at the last
    // valid choice. Between this call and the next build, the index must not be used to look into
    // the list.
    EXPECT_EQ(state->_tabIndex, 9);
    EXPECT_EQ(state->_tabId, u"recent"_s);
    build();
    // The build finds the index from the id, not the id from the index, which is why an index of 9
    // returns to 1 with the tab unchanged.
    EXPECT_EQ(state->_tabIndex, 1);
    EXPECT_EQ(state->_tabId, u"recent"_s);
}

TEST_F(HomeShellTest, TheLayoutLineIsPrintedOnlyWhenLandscapeSectionOrTabChanged) {
    // No view is attached, so the builds below are the only ones and the printed lines can be
    // counted exactly.
    makeState({makeCard(1, kHomeShellUidA)});
    build();
    build();
    EXPECT_EQ(printedCount(u"[TAB] build "_s), 1);
    EXPECT_TRUE(printed(
        u"[TAB] build landscape=false section=1 tab=0 onLive=false yieldToStorage=true tabs=4 size=1280x720"_s));
    state->_prepareShellBuild(true, QSize(900, 400));
    EXPECT_TRUE(printed(
        u"[TAB] build landscape=true section=1 tab=0 onLive=false yieldToStorage=true tabs=4 size=900x400"_s));
    // Being on the live tab takes section 0 as well as tab 0: the lines above had tab 0 in section
    // 1 and said onLive=false. yieldToStorage turns the other way.
    state->_section = 0;
    state->_prepareShellBuild(true, QSize(900, 400));
    EXPECT_TRUE(printed(
        u"[TAB] build landscape=true section=0 tab=0 onLive=true yieldToStorage=false tabs=4 size=900x400"_s));
    // Only the width differs, so nothing is printed. The three lines are the first build, the turn
    // to landscape and the section change.
    state->_prepareShellBuild(true, QSize(1000, 400));
    EXPECT_EQ(printedCount(u"[TAB] build "_s), 3);
}

// ---- bottom bar and placeholders ----

TEST_F(HomeShellTest, BottomBarDots) {
    struct Case {
        const char *name;
        std::optional<SentryState> current;
        std::optional<SentryState> other;
        int unread;
        bool videoDot, devicesDot, meDot;
    };
    // A dot needs a count above zero and app notices on. The first card is the current one, so its
    // clips light Video and the second card's light Devices; clips filed under the cloud tab count
    // the same way. The feedback count alone lights Me.
    const Case cases[] = {
        {"nothing new", std::nullopt, std::nullopt, 0, false, false, false},
        {"current device has new clips", sentryState(2), std::nullopt, 0, true, false, false},
        {"current device has new clips, app notices off", sentryState(2, false), std::nullopt, 0, false, false, false},
        {"other device has new clips", std::nullopt, sentryState(1), 0, false, true, false},
        {"other device has new clips, app notices off", std::nullopt, sentryState(1, false), 0, false, false, false},
        {"both, cloud tab", sentryState(1, true, u"cloud"_s), sentryState(3), 0, true, true, false},
        {"states without new clips", sentryState(0), sentryState(0), 0, false, false, false},
        {"unread feedback", std::nullopt, std::nullopt, 1, false, false, true},
    };
    makeState({makeCard(1, kHomeShellUidA), makeCard(2, kHomeShellUidB)});
    for (const Case &c : cases) {
        // A device without a state is left out of the map, and replaceAll() drops what the
        // previous case put there.
        QMap<QString, SentryState> states;
        if (c.current) states.insert(kHomeShellUidA, *c.current);
        if (c.other) states.insert(kHomeShellUidB, *c.other);
        SentryAlerts::replaceAll(states);
        FeedbackApi::_publish({}, c.unread);
        const QList<HomeNavItem> items = state->_navItems();
        ASSERT_EQ(items.size(), 4);
        EXPECT_EQ(items[0].dot, c.videoDot) << c.name;
        EXPECT_EQ(items[1].dot, c.devicesDot) << c.name;
        EXPECT_FALSE(items[2].dot) << c.name;
        EXPECT_EQ(items[3].dot, c.meDot) << c.name;
    }

    // The devices dot is about the other cards: choosing the other card
    // swaps the two dots.
    SentryAlerts::replaceAll({{kHomeShellUidB, sentryState(1)}});
    // The second card has the new clips but the first is current, so the dot starts on Devices.
    EXPECT_FALSE(state->_navItems()[0].dot);
    EXPECT_TRUE(state->_navItems()[1].dot);
    state->_selectDevice(DeviceItem::cardId(2));
    EXPECT_TRUE(state->_navItems()[0].dot);
    EXPECT_FALSE(state->_navItems()[1].dot);

    const QList<HomeNavItem> items = state->_navItems();
    const QStringList labels{items[0].label, items[1].label, items[2].label, items[3].label};
    EXPECT_EQ(labels, (QStringList{u"视频"_s, u"设备"_s, u"服务"_s, u"我的"_s}));
    const QStringList colours{items[0].dotColor, items[1].dotColor, items[2].dotColor, items[3].dotColor};
    EXPECT_EQ(colours, (QStringList{u"#F07A3A"_s, u"#F07A3A"_s, u"#F23B30"_s, u"#F23B30"_s}));
    EXPECT_TRUE(items[0].blink && items[1].blink && !items[2].blink && items[3].blink);
    const struct {
        AppLanguage language;
        QStringList labels;
    } languages[] = {
        {AppLanguage::en, {u"Video"_s, u"Devices"_s, u"Services"_s, u"Me"_s}},
        {AppLanguage::zhHant, {u"影片"_s, u"裝置"_s, u"服務"_s, u"我的"_s}},
    };
    for (const auto &l : languages) {
        state->_language = l.language;
        QStringList shown;
        for (const HomeNavItem &i : state->_navItems()) shown << i.label;
        EXPECT_EQ(shown, l.labels) << toString(l.language).toStdString();
    }
}

TEST_F(HomeShellTest, TheBlinkingTabIsTheOneThatListsTheNewClips) {
    makeState({makeCard(1, kHomeShellUidA, {.cloudQuota = 1})});
    // Gives the screen a tab list that includes the cloud tab before the blinking tab is asked
    // for.
    build();
    EXPECT_EQ(state->_sentryBlinkTabId(), std::nullopt);
    SentryAlerts::replaceAll({{kHomeShellUidA, sentryState(1, true, u"cloud"_s)}});
    EXPECT_EQ(state->_sentryBlinkTabId(), u"cloud"_s);
    // One new clip is still there, but with app notices off no tab blinks, in line with the bottom
    // bar's dots.
    SentryAlerts::replaceAll({{kHomeShellUidA, sentryState(1, false, u"cloud"_s)}});
    EXPECT_EQ(state->_sentryBlinkTabId(), std::nullopt);
    // Without the cloud tab the clips are on the sentry tab.
    setCard(0, makeCard(1, kHomeShellUidA));
    // This test attaches no view, so the signal from setCard() runs nothing and the tab list has
    // to be rebuilt by hand.
    build();
    SentryAlerts::replaceAll({{kHomeShellUidA, sentryState(1, true, u"cloud"_s)}});
    EXPECT_EQ(state->_sentryBlinkTabId(), u"sentry"_s);
}

TEST_F(HomeShellTest, VideoPlaceholderTexts) {
    const struct {
        const char *name;
        bool loading;
        QStringList bound;
        AppLanguage language;
        QString text;
    } cases[] = {
        {"loading a bound list", true, {kHomeShellUidA}, AppLanguage::zhHans, u"设备正在连接中…"_s},
        {"loading a bound list, English", true, {kHomeShellUidA}, AppLanguage::en, u"Connecting to device..."_s},
        {"loading without bound devices", true, {}, AppLanguage::zhHans, u"还没有绑定设备"_s},
        {"list applied", false, {kHomeShellUidA}, AppLanguage::zhHans, u"还没有绑定设备"_s},
        {"list applied, English", false, {kHomeShellUidA}, AppLanguage::en, u"No device bound"_s},
        {"loading, Traditional", true, {kHomeShellUidA}, AppLanguage::zhHant, u"裝置正在連線中…"_s},
        {"list applied, Traditional", false, {kHomeShellUidA}, AppLanguage::zhHant, u"還沒有綁定裝置"_s},
    };
    for (const auto &c : cases) {
        makeState({}, c.bound);
        // Set after makeState() so that it replaces whatever the start-up left there.
        state->_loadingBoundDevices = c.loading;
        state->_language = c.language;
        EXPECT_EQ(state->_videoPlaceholderText(), c.text) << c.name;
    }
}

TEST_F(HomeShellTest, VehicleForTheLatestVideoView) {
    // The store is shared between tests, so it is cleared both here and at the end; a leftover
    // last device would change the results without a card.
    AppSettingsStore::resetForTests();
    AppSettingsStore::saveVehicleForUid(kHomeShellUidA, u"leap"_s);
    AppSettingsStore::saveVehicleForUid(kHomeShellUidB, u"li"_s);
    makeState({});
    // The card's own model wins: leap is saved for this uid, yet the card says li and li is used.
    DeviceItem known = makeCard(1, kHomeShellUidA).copyWith({.vehicleModel = u"li"_s});
    EXPECT_EQ(state->_uiVehicle(known), VehicleModel::li);
    // Without a model of its own, the card falls back to the one saved for its uid; the next line
    // has neither and ends at tesla.
    EXPECT_EQ(state->_uiVehicle(makeCard(1, kHomeShellUidA)), VehicleModel::leap);
    EXPECT_EQ(state->_uiVehicle(makeCard(1, kUnlisted)), VehicleModel::tesla);
    // Without a card: the remembered device, else the one the store loaded.
    EXPECT_EQ(state->_uiVehicle(std::nullopt), VehicleModel::tesla);
    AppSettingsStore::saveLastDeviceUid(kHomeShellUidB);
    EXPECT_EQ(state->_uiVehicle(std::nullopt), VehicleModel::li);
    state->_lastDeviceUid = kHomeShellUidA;
    // The screen's remembered device comes before the store's: the store still names the second
    // device (li), but the first one's leap is returned.
    EXPECT_EQ(state->_uiVehicle(std::nullopt), VehicleModel::leap);
    AppSettingsStore::resetForTests();
}

// ---- leaving the live view ----

TEST_F(HomeShellTest, LeavingTheLiveTabStopsTheLiveView) {
    makeState({makeCard(1, kHomeShellUidA)});
    attachView();
    LiveView live;
    // Counted by a connection of its own, made after attachView(), so the first build is not
    // included.
    int rebuilds = 0;
    QObject::connect(state.get(), &HomePageState::changed, state.get(), [&rebuilds] { ++rebuilds; });

    // The section already shown: nothing at all.
    live.start(kHomeShellUidA);
    // The screen starts in section 1, so this tap repeats the current section and must return
    // before it rebuilds or prints.
    state->_onSectionTap(1);
    pumpEvents(20);
    EXPECT_EQ(rebuilds, 0);
    EXPECT_FALSE(printed(u"[TAB] section"_s));

    // Devices -> Video: the live tab comes on screen, nothing stops.
    state->_onSectionTap(0);
    // Stops run asynchronously. Pumping first gives an unwanted stop time to show up, so that a
    // count of 0 means more than having looked too early.
    pumpEvents(20);
    EXPECT_EQ(live(), 0);
    EXPECT_EQ(dismissals(), 0);
    EXPECT_TRUE(printed(u"[TAB] section 1 -> 0 (用户点击)"_s));

    // Video (live tab) -> Devices: the live view stops, the shown clips go.
    state->_onSectionTap(1);
    ASSERT_TRUE(waitUntil([&] { return live() == 1; }));
    EXPECT_TRUE(printed(u"[TAB] section 0 -> 1 (用户点击)"_s));
    EXPECT_TRUE(printed(u"[MONITOR] stop p2p live uid="_s + kHomeShellUidA));
    EXPECT_EQ(dismissals(), 1);
    EXPECT_EQ(state->_section, 1);
    // One rebuild for each real section change, 1 to 0 and 0 to 1; the repeated tap at the start
    // added none.
    EXPECT_EQ(rebuilds, 2);

    // A tab tap away from the live tab stops it; between recordings tabs not.
    live.start(kHomeShellUidA);
    // Section taps leave the tab alone, so returning to Video puts the live tab back on screen and
    // the tap on tab 2 is again a departure from it.
    state->_onSectionTap(0);
    state->_onTabTap(2);
    ASSERT_TRUE(waitUntil([&] { return live() == 2; }));
    EXPECT_EQ(state->_tabId, u"saved"_s);
    // This registration has to survive the next moves, since none of them leaves the live tab. It
    // is used up only by the controller's change from 0 to 1 near the end, which brings the count
    // to 3.
    live.start(kHomeShellUidA);
    state->_onTabTap(3);
    pumpEvents(20);
    EXPECT_EQ(live(), 2);
    // Leaving Video from a recordings tab: no live view to stop.
    state->_onSectionTap(3);
    pumpEvents(20);
    EXPECT_EQ(live(), 2);

    // The tab bar moving by itself: ignored while animating and when it
    // only repeats what the shell holds.
    state->_onSectionTap(0);
    state->_onTabTap(0);
    const int before = dismissals();
    // The index differs from the one held, so only the animating flag can be the reason for
    // ignoring it; the next call is settled but repeats index 0.
    state->_onTabControllerChanged(2, /*animating=*/true);
    state->_onTabControllerChanged(0, false);
    pumpEvents(20);
    EXPECT_EQ(state->_tabIndex, 0);
    EXPECT_EQ(dismissals(), before);
    EXPECT_FALSE(printed(u"[TAB] controller"_s));
    // A settled change to another index is handled like a tap: the live view stops, the shown
    // clips are dismissed once and the id follows.
    state->_onTabControllerChanged(1, false);
    ASSERT_TRUE(waitUntil([&] { return live() == 3; }));
    EXPECT_TRUE(printed(u"[TAB] controller 自行改变 0 -> 1 (滑动/动画)"_s));
    EXPECT_EQ(state->_tabId, u"recent"_s);
    EXPECT_EQ(dismissals(), before + 1);
}

// ---- acknowledging new Sentry clips ----

TEST_F(HomeShellTest, NewClipsAreAcknowledgedOnlyWhileTheirTabIsOnScreen) {
    struct Case {
        const char *name;
        SentryState clips;
        qint64 cloudQuota;
        int section;
        QString tab;
        AppLifecycleState lifecycle;
        bool acked;
    };
    const AppLifecycleState resumed = AppLifecycleState::resumed;
    // An acknowledgement takes four things: Video on screen, the app resumed, a client count above
    // zero, and the tab that lists the clips selected. Switched-off notices do not prevent it.
    // Clips filed under cloud belong to the cloud tab when there is one, else to the sentry tab.
    const Case cases[] = {
        {"sentry tab on screen", sentryState(2), 0, 0, u"sentry"_s, resumed, true},
        {"app notices off", sentryState(2, false), 0, 0, u"sentry"_s, resumed, true},
        {"another section", sentryState(2), 0, 1, u"sentry"_s, resumed, false},
        {"in the background", sentryState(2), 0, 0, u"sentry"_s, AppLifecycleState::paused, false},
        {"inactive", sentryState(2), 0, 0, u"sentry"_s, AppLifecycleState::inactive, false},
        {"another tab", sentryState(2), 0, 0, u"recent"_s, resumed, false},
        {"live tab", sentryState(2), 0, 0, u"live"_s, resumed, false},
        {"cloud clips without a cloud tab", sentryState(1, true, u"cloud"_s), 0, 0, u"sentry"_s, resumed, true},
        {"cloud clips, sentry tab", sentryState(1, true, u"cloud"_s), 1, 0, u"sentry"_s, resumed, false},
        {"cloud clips, cloud tab", sentryState(1, true, u"cloud"_s), 1, 0, u"cloud"_s, resumed, true},
        {"nothing new", sentryState(0), 0, 0, u"sentry"_s, resumed, false},
    };
    for (const Case &c : cases) {
        // The reset comes before the new screen so that it starts in the foreground, not in the
        // paused state an earlier case reported. The store and log are cleared too, so each case
        // counts from zero.
        AppLifecycle::resetForTests();
        SentryAlerts::resetForTests();
        store().reset();
        LogBuffer::resetForTests();
        makeState({makeCard(1, kHomeShellUidA, {.cloudQuota = c.cloudQuota})});
        attachView();
        if (c.lifecycle != resumed) AppLifecycle::source().report(c.lifecycle);
        // The clips arrive while the screen is still in its starting section, so nothing is
        // acknowledged yet. The section is then set directly, which leaves the tab selection as
        // the step that sets off the check.
        newClips(kHomeShellUidA, c.clips);
        pumpEvents(10);
        state->_section = c.section;
        // A tab that is not listed gives -1 here; the assert that follows guards against checking
        // the wrong tab.
        state->_selectShellTab(int(state->_tabIds.indexOf(c.tab)));
        ASSERT_EQ(state->_tabId, c.tab) << c.name;
        if (c.acked) {
            ASSERT_TRUE(acked(kHomeShellUidA, 1)) << c.name;
            EXPECT_TRUE(
                printed(u"[SENTRY] ack uid=%1 tab=%2 count=%3"_s.arg(kHomeShellUidA, c.tab).arg(c.clips.newCount)))
                << c.name;
            // The request names the tab the cloud filed the clips under, while the printed line
            // names the tab on screen. For cloud clips without a cloud tab these are cloud and
            // sentry.
            EXPECT_EQ(store().calls(u"ack"_s).value(0).body.value(u"tab"_s).toString(), c.clips.tab) << c.name;
        } else {
            pumpEvents(50);
            // An acknowledgement clears the count before it is sent.
            EXPECT_EQ(SentryAlerts::of(kHomeShellUidA)->newCount, c.clips.newCount) << c.name;
            EXPECT_FALSE(printed(u"[SENTRY] ack"_s)) << c.name;
        }
        // Closing the screen and pumping once more lets late requests arrive, so the final count
        // also catches a second acknowledgement or one sent where none was expected.
        state.reset();
        pumpEvents(50);
        EXPECT_EQ(store().ackCount(kHomeShellUidA), c.acked ? 1 : 0) << c.name;
    }
}

TEST_F(HomeShellTest, TheCheckRunsAfterSectionTapsStateChangesAndResume) {
    makeState({makeCard(1, kHomeShellUidA)});
    attachView();
    state->_selectShellTab(3);  // sentry, from the Devices section

    // New clips while another section is shown: nothing.
    newClips(kHomeShellUidA, sentryState(1));
    pumpEvents(20);
    EXPECT_EQ(SentryAlerts::of(kHomeShellUidA)->newCount, 1);

    // Back to Video: its sentry tab is on screen.
    state->_onSectionTap(0);
    ASSERT_TRUE(acked(kHomeShellUidA, 1));

    // New clips while the tab is on screen: seen at once.
    newClips(kHomeShellUidA, sentryState(1));
    // No tap this time: the change of the alert states is itself enough to run the check.
    ASSERT_TRUE(acked(kHomeShellUidA, 2));

    // In the background they wait for the return to the foreground.
    AppLifecycle::source().report(AppLifecycleState::paused);
    newClips(kHomeShellUidA, sentryState(4));
    pumpEvents(20);
    EXPECT_EQ(SentryAlerts::of(kHomeShellUidA)->newCount, 4);
    AppLifecycle::source().report(AppLifecycleState::resumed);
    // The check is run directly after the return to the foreground. Whether or not the report has
    // already led to one, there may be just one acknowledgement: the total must be 3 here and
    // still 3 at the end.
    state->_sentryAckIfViewing();
    ASSERT_TRUE(acked(kHomeShellUidA, 3));
    EXPECT_TRUE(printed(u"[SENTRY] ack uid=%1 tab=sentry count=4"_s.arg(kHomeShellUidA)));

    // A closed screen acknowledges nothing.
    state->dispose();
    // The object still exists after dispose(), with its sentry tab selected in the foreground, so
    // only having been closed can keep it from acknowledging.
    newClips(kHomeShellUidA, sentryState(1));
    pumpEvents(50);
    EXPECT_EQ(store().ackCount(kHomeShellUidA), 3);
}

// ---- open requests ----

TEST_F(HomeShellTest, AnOpenRequestOpensTheClipsOfAListedDevice) {
    // The second card has no cloud quota: clips the cloud files under
    // "cloud" open on its sentry tab.
    makeState({makeCard(1, kHomeShellUidA, {.cloudQuota = 1}), makeCard(2, kHomeShellUidB)});
    attachView();
    state->_onSectionTap(0);  // the live tab on screen
    LiveView live;
    live.start(kHomeShellUidA);
    newClips(kHomeShellUidB, sentryState(2, true, u"cloud"_s));
    pumpEvents(20);
    // The taps so far may already have been journalled, so the open request is measured against
    // this value.
    const int dismissedBefore = dismissals();

    const SentryOpenTarget request{.uid = kHomeShellUidB, .key = kKey, .tab = u"cloud"_s};
    // The request is handled inside this call, so the checks up to the wait need no event pumping.
    // It asks for the cloud tab, but the second card has none and the sentry tab is opened.
    SentryAlerts::setOpenRequest(request);
    EXPECT_TRUE(printed(u"[SENTRY] open "_s + request.toString() + u" -> device=dev-002 tab=sentry"_s));
    EXPECT_EQ(state->_currentDeviceId, u"dev-002"_s);
    EXPECT_EQ(state->_section, 0);
    EXPECT_EQ(state->_tabId, u"sentry"_s);
    EXPECT_EQ(state->_tabIndex, 3);
    EXPECT_EQ(SentryAlerts::highlight(), kHomeShellUidB + u"|"_s + kKey);
    // A request that was carried out is cleared, or it would be run again at the next chance.
    EXPECT_EQ(SentryAlerts::openRequest(), std::nullopt);
    EXPECT_EQ(dismissals(), dismissedBefore + 1);
    EXPECT_EQ(AppSettingsStore::lastDeviceUid(), kHomeShellUidB);
    // The stop is for the first device, whose live tab was on screen when the request switched
    // cards.
    ASSERT_TRUE(waitUntil([&] { return live() == 1; }));
    // Opening the clips puts their tab on screen, so the usual check acknowledges them without a
    // further tap.
    ASSERT_TRUE(acked(kHomeShellUidB, 1));
    EXPECT_TRUE(printed(u"[SENTRY] ack uid=%1 tab=sentry count=2"_s.arg(kHomeShellUidB)));

    // A card with cloud space opens its cloud tab; no key, no highlight
    // change; not on the live tab, nothing to stop.
    live.start(kHomeShellUidB);
    newClips(kHomeShellUidA, sentryState(1, true, u"cloud"_s));
    SentryAlerts::setOpenRequest(SentryOpenTarget{.uid = kHomeShellUidA, .key = {}, .tab = u"cloud"_s});
    EXPECT_EQ(state->_currentDeviceId, u"dev-001"_s);
    EXPECT_EQ(state->_tabId, u"cloud"_s);
    EXPECT_EQ(state->_tabIndex, 4);
    EXPECT_EQ(SentryAlerts::highlight(), kHomeShellUidB + u"|"_s + kKey);
    ASSERT_TRUE(acked(kHomeShellUidA, 1));
    // The routine registered for the second device has not run, because the screen left that
    // device's sentry tab and not a live view.
    EXPECT_EQ(live(), 1);
}

TEST_F(HomeShellTest, AnOpenRequestForAnUnlistedDeviceStaysPending) {
    makeState({makeCard(1, kHomeShellUidA)});
    attachView();
    const SentryOpenTarget request{.uid = kUnlisted, .key = kKey, .tab = u"sentry"_s};
    SentryAlerts::setOpenRequest(request);
    EXPECT_TRUE(printed(u"[SENTRY] open "_s + request.toString() + u": 设备还没在列表里,等刷新"_s));
    // The request is kept, not dropped, so it can be carried out once the device is listed; until
    // then section, card, highlight and shown clips stay as they were.
    EXPECT_EQ(SentryAlerts::openRequest(), request);
    EXPECT_EQ(state->_section, 1);
    EXPECT_EQ(state->_currentDeviceId, u"dev-001"_s);
    EXPECT_EQ(SentryAlerts::highlight(), std::nullopt);
    EXPECT_EQ(dismissals(), 0);

    // The device's card arrives and the request comes again.
    state->_devices << makeCard(2, kUnlisted);
    // This request equals the one still pending, so setting an equal value must reach the screen
    // all the same.
    SentryAlerts::setOpenRequest(request);
    EXPECT_EQ(state->_currentDeviceId, u"dev-002"_s);
    EXPECT_EQ(state->_tabId, u"sentry"_s);
    EXPECT_EQ(SentryAlerts::openRequest(), std::nullopt);

    // A closed screen leaves requests alone.
    state->dispose();
    SentryAlerts::setOpenRequest(request);
    // Tries the second way in as well: the handler called directly must also leave the request in
    // place once the screen is closed.
    state->_onSentryOpenRequest();
    EXPECT_EQ(SentryAlerts::openRequest(), request);
}

// ---- feedback replies ----

TEST_F(HomeShellTest, ANewReplyIsSignalledWhenTheUnreadCountGrows) {
    FeedbackTicket ticket;
    ticket.id = u"T-1"_s;
    ticket.replies = {FeedbackReply{.at = QDateTime(QDate(2024, 5, 1), QTime(12, 0)),
                                    .text = u"已为您处理"_s,
                                    .read = false,
                                    .fromCustomer = false}};
    // The ticket's reply is what the service offers as the newest unread one.
    FeedbackApi::_publish({ticket}, 1);
    ASSERT_TRUE(FeedbackApi::latestUnread());
    // Takes the count back before the screen exists; if the screen started from 1, the first step
    // below would not be a rise.
    FeedbackApi::resetForTests();

    makeState({makeCard(1, kHomeShellUidA)});
    std::vector<QString> shown;
    QObject::connect(state.get(), &HomePageState::feedbackReplyRequested, state.get(),
                     [&shown](const FeedbackTicket &t, const FeedbackReply &r) { shown.push_back(t.id + u' ' + r.text); });
    int rebuilds = 0;
    QObject::connect(state.get(), &HomePageState::changed, state.get(), [&rebuilds] { ++rebuilds; });

    // A signal needs a count above the last one and a closed feedback screen. The count is
    // remembered even when nothing is signalled: the fourth step stays silent but stores 2, so the
    // fifth is measured as 2 to 3.
    const struct {
        int unread;
        bool pageOpen;
        size_t shownAfter;
    } steps[] = {
        {1, false, 1},  // 0 -> 1
        {2, false, 2},  // 1 -> 2
        {1, false, 2},  // 2 -> 1: read elsewhere
        {2, true, 2},   // 1 -> 2 while the feedback screen is open
        {3, false, 3},  // 2 -> 3
        {0, false, 3},
    };
    int step = 0;
    for (const auto &s : steps) {
        feedbackPageOpen = s.pageOpen;
        FeedbackApi::_publish({ticket}, s.unread);
        EXPECT_EQ(shown.size(), s.shownAfter) << "step " << step;
        EXPECT_EQ(state->_lastUnreadCount, s.unread) << "step " << step;
        // The Me dot follows the count at once.
        EXPECT_EQ(state->_navItems()[3].dot, s.unread > 0) << "step " << step;
        // Each publish causes exactly one rebuild, including those that lower the count or show no
        // reply.
        EXPECT_EQ(rebuilds, step + 1) << "step " << step;
        ++step;
    }
    EXPECT_EQ(shown.front(), u"T-1 已为您处理"_s);

    // A closed screen shows nothing.
    state->dispose();
    feedbackPageOpen = false;
    // The last step left the count at 0 and the page flag is false, so 5 would be signalled if the
    // screen were still open.
    FeedbackApi::_publish({ticket}, 5);
    EXPECT_EQ(shown.size(), 3u);
}

}  // namespace

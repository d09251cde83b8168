// The signed-in screen as a person sees it: the four sections under the
// bottom bar, the Video tabs over the latest-video view and the recordings,
// the notices and the new-reply dialog, over a home controller whose fields
// the tests set by hand.
#include "cloud/app_auth_api.h"
#include "cloud/app_user_session.h"
#include "cloud/feedback_api.h"
#include "cloud/sentry_alerts.h"
#include "core/app_clock.h"
#include "core/l10n.h"
#include "models/device_item.h"
#include "feedback_routes.h"
#include "hub/device_filelist.h"
#include "hub/local_downloads.h"
#include "home/home_page_state.h"
#include "messaging/app_mqtt_session.h"
#include "screens/devices/device_card.h"
#include "screens/devices/devices_section.h"
#include "screens/home/home_bottom_nav.h"
#include "screens/home/home_shell.h"
#include "screens/player/device_video_player_page_view.h"
#include "screens/recordings/cloud_storage_page.h"
#include "screens/recordings/file_action_sheet.h"
#include "screens/recordings/media_filelist_page.h"
#include "screens/recordings/storage_entry_tile.h"
#include "screens/me/about_page.h"
#include "screens/me/account_pages.h"
#include "screens/me/feedback_page.h"
#include "screens/me/me_page.h"
#include "screens/me/service_page.h"
#include "screens/player/live_monitor_page.h"
#include "screens/widgets/blink.h"
#include "screens/widgets/dot_badge.h"
#include "screens/widgets/navigator.h"
#include "screens/widgets/side_scroll_strip.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/fake_clock.h"
#include "support/home_page_access.h"
#include "support/printed_lines.h"
#include "support/screen_shot.h"
#include "support/stub_mqtt_session.h"
#include "support/task_runner.h"
#include "support/temp_home.h"
#include "support/text_fit.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <QToolButton>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// Builds a HomeShell over a controller that has not been started, writes the controller's fields,
// emits changed() and reads the widgets back. Taps, keys and wheel turns go the other way and must
// arrive in those same fields. Notice times, disconnects and request timeouts run on the fake
// application clock, which moves when a test advances it, while the bottom bar's slide takes real
// time. Pages the shell drops are deleted later, so a test flushes the deletions before asking
// whether one is gone. Tests about pushed pages host the shell in a Navigator, and the last test
// opens a FeedbackPage against a simulated cloud.
const AppLanguage kHomeShellScreenLanguages[] = {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en};
const QString kHomeShellScreenUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
// The first uid's sixteen digits backwards, so the two differ at each position and a mixed-up
// device shows in a failure message.
const QString kOtherUid = u"FEDCBA9876543210FEDCBA9876543210"_s;

// Runs the deletions asked for with deleteLater, which processEvents alone
// leaves for the event loop.
void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// A device session whose disconnect takes 100 ms on the application clock;
// it notes the start and the end of each in `events`.
class SlowDisconnectSession : public StubMqttSession {
public:
    SlowDisconnectSession(QString uid, std::shared_ptr<QStringList> events)
        : StubMqttSession(std::move(uid)), _events(std::move(events)) {}
    static constexpr qint64 kDisconnectMs = 100;

    QCoro::Task<> disconnect(bool) override {
        // Both values are copied into the coroutine's own frame before it suspends. The part after
        // the sleep then uses no member, so it can still write its line if the session has been
        // deleted meanwhile.
        const std::shared_ptr<QStringList> events = _events;
        const QString uid = _uid;
        events->append(u"disconnect "_s + uid);
        co_await AppClock::sleep(kDisconnectMs);
        events->append(u"disconnected "_s + uid);
    }

private:
    std::shared_ptr<QStringList> _events;
};

// The gate's sign-out, taking a second on the application clock.
QCoro::Task<> slowLogout(std::shared_ptr<QStringList> events) {
    // The list is a by-value parameter, which the coroutine frame keeps alive through the sleep. A
    // missing "logged out" line therefore means that the clock was not moved on far enough.
    events->append(u"logout"_s);
    co_await AppClock::sleep(1'000);
    events->append(u"logged out"_s);
}

// `above` lies over `below`, both children of one parent.
bool stackedAbove(const QWidget *above, const QWidget *below) {
    // Qt paints siblings in the order of the children list, later ones on top, so comparing
    // positions gives the stacking. Without a common parent the answer is false, which also
    // catches a notice that stayed inside the shell while the page lies in the navigator.
    const QWidget *parent = above->parentWidget();
    if (!parent || below->parentWidget() != parent) return false;
    const QObjectList &children = parent->children();
    return children.indexOf(above) > children.indexOf(below);
}

// Offers two ways to a shell: makeShell keeps a free-standing one in the shell member, and shellIn
// gives one to a navigator. The show and renderAll helpers work on the member, so navigator tests
// use showSection and set further fields themselves.
class HomeShellScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetAll();
        // Comes after the reset, so the test starts without a reachable cloud. A test that needs
        // one builds its own CloudTestEnv over a simulator.
        CloudTestEnv::pointAtNoCloud();
    }
    void TearDown() override {
        // The shell goes first, so what it does on its way out still meets the services as the
        // test left them; they are reset at the very end.
        shell.reset();
        pumpEvents();
        // The recordings tabs' outline requests, left without a device
        // session, see their end on the application clock.
        for (int i = 0; i < 40; ++i) {
            // Forty steps of one second make 40 s of fake time. It is cut into steps with events
            // pumped in between, so a request that wakes up can start its next wait before the
            // clock moves again.
            clock.advance(1'000);
            pumpEvents();
        }
        resetAll();
    }
    static void resetAll() {
        L10n::resetForTests();
        FeedbackApi::resetForTests();
        SentryAlerts::resetForTests();
        // A plain global flag without a reset function of its own; left true by one test, it would
        // make the next believe a feedback page is open.
        feedbackPageOpen = false;
    }

    static HomePage homePage(std::function<QCoro::Task<>()> onLogout = {}) {
        // The session names one bound device although the controller's own list starts empty. That
        // difference is what the "connecting" placeholder test relies on.
        return HomePage{.session = AppUserSession(u"token"_s, u"13800001234"_s, u"张三"_s, u"user"_s,
                                                  {kHomeShellScreenUid}, AppMembership::defaults()),
                        .onLogout = std::move(onLogout)};
    }

    // A shell over an unstarted controller, shown at `size`.
    HomeShell &makeShell(QSize size = QSize(1280, 720)) {
        // A second call replaces the shell, and references taken from the first one dangle from
        // then on. With startUp off the controller does not begin its own work, so the fields hold
        // what the test writes.
        shell = std::make_unique<HomeShell>(homePage(), HomeCollaborators::recording(journal), nullptr,
                                            /*startUp=*/false);
        shell->resize(size);
        shell->show();
        pumpEvents();
        return *shell;
    }

    static DeviceItem card(int number, const QString &uid, const QString &name) {
        // Connected and registered, but with no plan, no USB disk and no bridge mode: such a card
        // gives the four basic tabs and recordings from the TF card.
        return DeviceItem::forBoundDevice(DeviceItem::cardId(number), name, uid)
            .copyWith({.isConnected = true, .isRegistered = true});
    }

    // One connected device, current, first list loaded.
    void withDevice(HomePageState &s) {
        s._devices = {card(1, kHomeShellScreenUid, u"我的特斯拉"_s)};
        // The current id has to name a card of the list just assigned, so it is read from there.
        // Nothing is emitted here: the shell learns of the device at the next changed(), usually
        // from show().
        s._currentDeviceId = s._devices.front().id;
        s._loadingBoundDevices = false;
    }

    void show(int section, int tabIndex, const QString &tabId) {
        HomePageState &s = shell->state();
        // The fields are written past the controller's own tab handling, so the caller must pass
        // an index and an id that belong together, such as 4 with "cloud" for a card that has a
        // plan.
        s._section = section;
        s._tabIndex = tabIndex;
        s._tabId = tabId;
        emit s.changed();
        // The bottom bar's pill slides over to the section first.
        pumpEvents(HomeBottomNav::kAnimationMs + 40);
    }

    // Every language, wide and narrow.
    void renderAll(const QString &name) {
        for (AppLanguage language : kHomeShellScreenLanguages) {
            // Each call resizes the shell and renders it in the given language, narrow and English
            // coming last. A test that goes on afterwards sets the size or language it needs. The
            // assertions leave just this helper, so a failed render does not end the calling test.
            ASSERT_TRUE(renderScreen(*shell, name + u"_wide"_s, language, QSize(1280, 720)));
            ASSERT_TRUE(renderScreen(*shell, name + u"_narrow"_s, language, QSize(420, 800)));
        }
    }

    // Asked anew each time, because the shell replaces the page in the stack when the tab, the
    // device or the medium changes.
    QWidget *currentVideoPage() const { return shell->videoStack()->currentWidget(); }

    // A shell over an unstarted controller as the first screen of `nav`,
    // shown narrow.
    HomeShell &shellIn(Navigator &nav, std::function<QCoro::Task<>()> onLogout = {}) {
        auto *home = new HomeShell(homePage(std::move(onLogout)), HomeCollaborators::recording(journal), nullptr,
                                   /*startUp=*/false);
        // The navigator takes the shell over, so the shell member stays null in these tests and
        // the returned reference is good until the navigator replaces the shell or goes itself.
        nav.replace(home);
        nav.resize(420, 800);
        nav.show();
        pumpEvents();
        return *home;
    }

    // Takes the state as an argument because a shell inside a navigator is not in the shell
    // member, which show() would dereference.
    static void showSection(HomePageState &s, int section) {
        s._section = section;
        emit s.changed();
        pumpEvents(HomeBottomNav::kAnimationMs + 40);
    }

    // A plan with cloud space.
    static DeviceMember cloudPlan() {
        DeviceMember plan;
        plan.tier = 2;
        plan.source = u"bought"_s;
        // A quota above zero is what brings the cloud tab: the fall-back test sets this same field
        // to 0 and the tab disappears.
        plan.cloudQuotaBytes = 10'000'000'000;
        return plan;
    }
    // A card with a cloud plan whose USB disk is known to be attached (its
    // bridge mode unknown: the TF card is the active medium).
    static DeviceItem fullCard(int number, const QString &uid, const QString &name, const QString &vehicle) {
        return card(number, uid, name)
            .copyWith({.usbStoragePresent = true, .usbStorageKnown = true, .vehicleModel = vehicle,
                       .member = cloudPlan()});
    }

    TempHome home;
    FakeClock clock;
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    // Last of the members, so it would be destroyed before the clock and the journal even if
    // TearDown had not already released it.
    std::unique_ptr<HomeShell> shell;
};

// ---- what a person sees -------------------------------------------------------------

TEST_F(HomeShellScreenTest, TheVideoSectionWithADeviceRendersInEveryLanguage) {
    HomeShell &home = makeShell();
    withDevice(home.state());
    // New Sentry clips of the current device: the Sentry tab blinks.
    SentryState sentry;
    // The tab field keeps its default and the Sentry tab is expected to blink; the cloud test sets
    // the field to "cloud" and the blinking moves to that tab.
    sentry.newCount = 3;
    SentryAlerts::replaceAll({{kHomeShellScreenUid, sentry}});
    show(0, 0, u"live"_s);
    EXPECT_EQ(home.sections()->currentIndex(), 0);
    EXPECT_TRUE(home.videoTopBar()->isVisibleTo(&home));
    ASSERT_EQ(currentVideoPage(), home.liveMonitor());
    EXPECT_EQ(home.liveMonitor()->deviceName(), u"我的特斯拉"_s);
    EXPECT_TRUE(home.liveMonitor()->onLiveTab());
    EXPECT_FALSE(home.liveMonitor()->yieldToStorage());
    ASSERT_EQ(home.blinkingTabId(), u"sentry"_s);
    const int sentryTab = home.state()._tabIds.indexOf(u"sentry"_s);
    // A blinking label is a widget placed on the tab's left side, while a plain one is the tab's
    // own text. That is why a null button means "not blinking" in the checks that follow.
    auto *blink = qobject_cast<Blink *>(home.tabBar()->tabButton(sentryTab, QTabBar::LeftSide));
    ASSERT_NE(blink, nullptr) << "the Sentry tab's label blinks";
    EXPECT_DOUBLE_EQ(blink->minOpacity(), 0.15);
    EXPECT_EQ(blink->periodMs(), 600);
    EXPECT_EQ(home.tabBar()->tabButton(0, QTabBar::LeftSide), nullptr);
    renderAll(u"home_video_live"_s);
    // Landscape tabs are lower than portrait ones.
    home.resize(1280, 720);
    // renderAll left the window narrow, so the wide layout has to be restored and settled before
    // its tab height is measured.
    pumpEvents();
    EXPECT_EQ(home.tabBar()->tabRect(0).height(), 32);
    home.resize(420, 800);
    pumpEvents();
    EXPECT_EQ(home.tabBar()->tabRect(0).height(), 44);

    // Once the clips are seen the label is plain again.
    SentryAlerts::replaceAll({});
    // No changed() is emitted in between: the shell has to hear of the seen clips from
    // SentryAlerts itself.
    EXPECT_TRUE(home.blinkingTabId().isEmpty());
    EXPECT_EQ(home.tabBar()->tabButton(sentryTab, QTabBar::LeftSide), nullptr);
    EXPECT_EQ(home.tabBar()->tabText(sentryTab), home.state()._shellTabs().value(sentryTab).label);

    show(0, 1, u"recent"_s);
    auto *page = qobject_cast<MediaFilelistPage *>(currentVideoPage());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->uid(), kHomeShellScreenUid);
    // Categories are not tab positions: recent is 1 and saved is 2, as their positions are, but
    // sentry, at position 3, has category 4, and the backup list has none.
    EXPECT_EQ(page->category(), 1);
    // Once a recordings tab is selected the live view gives way to storage; on the live tab the
    // same flag was false.
    EXPECT_TRUE(home.liveMonitor()->yieldToStorage());
    EXPECT_FALSE(home.liveMonitor()->onLiveTab());
    renderAll(u"home_video_recent"_s);
}

TEST_F(HomeShellScreenTest, WithoutADeviceTheRecordingsTabsShowThePlaceholder) {
    HomeShell &home = makeShell();
    HomePageState &s = home.state();
    const auto placeholders = [&home] {
        QStringList texts;
        for (int i = 1; i < home.videoStack()->count(); ++i) {
            auto *text = home.videoStack()->widget(i)->findChild<QLabel *>(u"videoPlaceholderText"_s);
            texts << (text ? text->text() : u"<none>"_s);
        }
        return texts;
    };
    // The first device list is still loading and the session names a bound
    // device: the devices are on their way, and the latest-video view counts
    // them as there.
    ASSERT_TRUE(s._loadingBoundDevices);
    // withDevice is left out on purpose: the card list stays empty while the selected tab is one
    // that would need a device.
    show(0, 1, u"recent"_s);
    // The live view plus recent, saved and sentry. Cloud and backup need a plan or a disk on a
    // card, and there is no card, so three placeholders are expected.
    ASSERT_EQ(home.videoStack()->count(), 4);
    EXPECT_EQ(placeholders(), QStringList(3, u"设备正在连接中…"_s));
    EXPECT_TRUE(home.liveMonitor()->hasDevices());
    EXPECT_EQ(home.liveMonitor()->titleText(), u"设备正在连接中…"_s);
    renderAll(u"home_video_connecting"_s);

    L10n::setLanguage(AppLanguage::zhHans);
    // renderAll went through three languages and ended in English, so the texts are brought back
    // to Chinese before they are compared.
    L10n::rebuildAll(&home);
    // The list has now arrived and is empty. The session still names a bound uid, but from here on
    // the list decides, and the text changes from "connecting" to "no device bound".
    s._loadingBoundDevices = false;
    emit s.changed();
    EXPECT_EQ(placeholders(), QStringList(3, u"还没有绑定设备"_s));
    EXPECT_FALSE(home.liveMonitor()->hasDevices());
    EXPECT_EQ(home.liveMonitor()->titleText(), u"还没有绑定设备"_s);
    flushDeletes();
    // Counted after the flush, so a page merely waiting for its deletion would not be mistaken for
    // one the shell keeps.
    EXPECT_EQ(home.videoStack()->findChildren<MediaFilelistPage *>().size(), 0);
    // In English the latest-video view says what the tabs say, not the
    // Devices section's line.
    L10n::setLanguage(AppLanguage::en);
    L10n::rebuildAll(&home);
    EXPECT_EQ(placeholders(), QStringList(3, u"No device bound"_s));
    EXPECT_EQ(home.liveMonitor()->titleText(), u"No device bound"_s);
    renderAll(u"home_video_no_device"_s);
}

TEST_F(HomeShellScreenTest, TheCloudAndBackupTabsGetTheirPagesAndAnotherDeviceAFreshOne) {
    HomeShell &home = makeShell();
    HomePageState &s = home.state();
    // Both cards have a plan and a disk, so changing the current device later leaves the six tabs
    // as they are and the selected tab stays valid. The vehicles differ, to show which card the
    // live view follows.
    s._devices = {fullCard(1, kHomeShellScreenUid, u"我的特斯拉"_s, u"li"_s),
                  fullCard(2, kOtherUid, u"老婆的车"_s, u"leap"_s)};
    s._currentDeviceId = s._devices[0].id;
    s._loadingBoundDevices = false;
    show(0, 4, u"cloud"_s);
    ASSERT_EQ(s._tabIds, (QStringList{u"live"_s, u"recent"_s, u"saved"_s, u"sentry"_s, u"cloud"_s, u"backup"_s}));
    EXPECT_EQ(home.liveMonitor()->vehicle(), VehicleModel::li) << "the current card's vehicle";
    EXPECT_TRUE(home.liveMonitor()->hasDevices());

    // The cloud page is given the current card alone.
    auto *cloud = qobject_cast<CloudStoragePage *>(currentVideoPage());
    ASSERT_NE(cloud, nullptr);
    ASSERT_EQ(cloud->cards().size(), 1);
    EXPECT_EQ(cloud->cards().front().id, s._devices[0].id);
    // The page carries the key it was made for. When the wanted key differs from it, the shell
    // makes another page; for the cloud tab the key is made of the tab and the uid.
    EXPECT_EQ(cloud->property("videoKey").toString(), u"cloud|"_s + kHomeShellScreenUid);

    // New clips in the cloud space make the cloud tab blink; with the app's
    // hints switched off nothing blinks.
    SentryState sentry;
    sentry.tab = u"cloud"_s;
    sentry.newCount = 2;
    SentryAlerts::replaceAll({{kHomeShellScreenUid, sentry}});
    EXPECT_EQ(home.blinkingTabId(), u"cloud"_s);
    EXPECT_NE(qobject_cast<Blink *>(home.tabBar()->tabButton(4, QTabBar::LeftSide)), nullptr);
    // The count of two new clips is left as it was, so it is the switched-off hint alone that
    // stops the blinking.
    sentry.notifyApp = false;
    SentryAlerts::replaceAll({{kHomeShellScreenUid, sentry}});
    EXPECT_TRUE(home.blinkingTabId().isEmpty());
    EXPECT_EQ(home.tabBar()->tabButton(4, QTabBar::LeftSide), nullptr);

    // The backup tab lists the other medium, every clip kind.
    QTest::mouseClick(home.tabBar(), Qt::LeftButton, {}, home.tabBar()->tabRect(5).center());
    flushDeletes();
    ASSERT_EQ(s._tabId, u"backup"_s);
    QPointer<MediaFilelistPage> backup = qobject_cast<MediaFilelistPage *>(currentVideoPage());
    ASSERT_TRUE(backup);
    EXPECT_EQ(backup->uid(), kHomeShellScreenUid);
    EXPECT_EQ(backup->source(), DeviceStorageSource::usb);
    EXPECT_EQ(backup->category(), std::nullopt);
    // The parts are uid, medium and category, with 0 written when the list has no category and
    // shows each clip kind.
    EXPECT_EQ(backup->property("videoKey").toString(), kHomeShellScreenUid + u"|usb|0"_s);
    // Leaving the cloud tab has to remove its page as well; the flush after the tap has already
    // run the deletion.
    EXPECT_EQ(home.videoStack()->findChildren<CloudStoragePage *>().size(), 0);

    // Another current device on the same tab: a fresh page for it.
    s._currentDeviceId = s._devices[1].id;
    emit s.changed();
    flushDeletes();
    EXPECT_EQ(s._tabId, u"backup"_s);
    // The tab is the same, but the uid part of the key has changed, so the first device's page is
    // deleted rather than handed the second device.
    EXPECT_FALSE(backup);
    auto *other = qobject_cast<MediaFilelistPage *>(currentVideoPage());
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->uid(), kOtherUid);
    EXPECT_EQ(other->property("videoKey").toString(), kOtherUid + u"|usb|0"_s);
    EXPECT_EQ(home.liveMonitor()->vehicle(), VehicleModel::leap);
}

TEST_F(HomeShellScreenTest, WhenTheSelectedTabGoesTheBarFollowsTheFallBack) {
    // The quota ends; in the first case the backup disk turns up at the same
    // time, so the bar keeps five tabs and is moved (and says so); in the
    // second it loses one.
    struct Case {
        bool backupAppears;
        int tabsAfter;
        bool syncLine;
    };
    // With a new disk the tabs go from five to five: cloud leaves and backup takes its place at
    // index 4, so the bar must be moved to 1 explicitly and a sync line is printed. Without the
    // disk five become four, index 4 no longer exists, and no sync line is expected.
    for (const Case c : {Case{true, 5, true}, Case{false, 4, false}}) {
        SCOPED_TRACE(c.backupAppears);
        HomeShell &home = makeShell();
        HomePageState &s = home.state();
        s._devices = {card(1, kHomeShellScreenUid, u"我的特斯拉"_s).copyWith({.member = cloudPlan()})};
        s._currentDeviceId = s._devices[0].id;
        s._loadingBoundDevices = false;
        show(0, 4, u"cloud"_s);
        ASSERT_EQ(home.tabBar()->count(), 5);
        ASSERT_EQ(home.tabBar()->currentIndex(), 4);
        ASSERT_TRUE(qobject_cast<CloudStoragePage *>(currentVideoPage()));

        const QString ids = c.backupAppears ? u"live,recent,saved,sentry,backup"_s : u"live,recent,saved,sentry"_s;
        const QString reselect = u"[TAB] reselect cloud@4 -> recent@1 ids="_s + ids;
        // The printed lines pile up over both rounds of the loop, so the counts are taken before
        // the change and compared as differences.
        const int reselects = printedCount(reselect);
        const int syncs = printedCount(u"[TAB] sync controller 4 -> 1"_s);
        // The change is made to the card in place and stays invisible to the shell until changed()
        // is emitted, so a quota that ends and a disk that appears arrive together as one change.
        s._devices[0].member->cloudQuotaBytes = 0;
        if (c.backupAppears) {
            s._devices[0].usbStorageKnown = true;
            s._devices[0].usbStoragePresent = true;
        }
        emit s.changed();
        flushDeletes();
        EXPECT_EQ(printedCount(reselect), reselects + 1);
        EXPECT_EQ(printedCount(u"[TAB] sync controller 4 -> 1"_s), syncs + (c.syncLine ? 1 : 0));
        EXPECT_EQ(s._tabIndex, 1);
        EXPECT_EQ(s._tabId, u"recent"_s);
        EXPECT_EQ(home.tabBar()->count(), c.tabsAfter);
        EXPECT_EQ(home.tabBar()->currentIndex(), 1);
        auto *recent = qobject_cast<MediaFilelistPage *>(currentVideoPage());
        ASSERT_NE(recent, nullptr);
        EXPECT_EQ(recent->category(), 1);
        // The next round calls makeShell again and must not find the old shell's queued work, so
        // the shell is released and the events are pumped here.
        shell.reset();
        pumpEvents();
    }
}

TEST_F(HomeShellScreenTest, AChangeThatKeepsComingDuringABuildIsShownInTheEnd) {
    HomeShell &home = makeShell();
    HomePageState &s = home.state();
    withDevice(s);
    show(0, 1, u"recent"_s);
    // Each time the build moves the tab bar, the state moves on to the other
    // tab, five times in all: more than the passes of one rebuild.
    int moves = 0;
    QObject::connect(home.tabBar(), &QTabBar::currentChanged, &home, [&] {
        // Without this limit the two tabs would alternate for ever, since each rebuild moves the
        // bar and each move changes the state again.
        if (moves >= 5) return;
        ++moves;
        // From index 2 the five moves set the state to 1, 2, 1, 2, 1. The sixth move of the bar,
        // to 1, finds the limit reached and changes nothing, so state and bar can agree.
        const bool toSaved = s._tabIndex == 1;
        s._tabIndex = toSaved ? 2 : 1;
        s._tabId = toSaved ? u"saved"_s : u"recent"_s;
        emit s.changed();
    });
    s._tabIndex = 2;
    s._tabId = u"saved"_s;
    emit s.changed();
    // Changes beyond the passes of one rebuild may be left to the event loop, so it has to turn
    // before the outcome is read.
    pumpEvents();
    flushDeletes();
    EXPECT_EQ(moves, 5);
    EXPECT_EQ(home.tabBar()->currentIndex(), s._tabIndex);
    EXPECT_EQ(home.videoStack()->currentIndex(), s._tabIndex);
    auto *page = qobject_cast<MediaFilelistPage *>(currentVideoPage());
    ASSERT_NE(page, nullptr);
    // Comparing a category with a tab index works here because the state moves just between
    // recent, 1 and 1, and saved, 2 and 2.
    EXPECT_EQ(page->category(), s._tabIndex) << "the page of the tab the state ends on";
}

TEST_F(HomeShellScreenTest, TheOtherSectionsRenderInEveryLanguage) {
    HomeShell &home = makeShell();
    withDevice(home.state());
    // Appended without a signal of its own; the changed() inside the following show() brings both
    // cards to the screen at once.
    home.state()._devices.append(card(2, kOtherUid, u"老婆的车"_s));
    show(1, 0, u"live"_s);
    EXPECT_EQ(home.sections()->currentWidget(), home.devicesSection());
    EXPECT_FALSE(home.videoTopBar()->isVisibleTo(&home)) << "only the Video section has the top bar";
    renderAll(u"home_devices"_s);

    show(2, 0, u"live"_s);
    EXPECT_EQ(home.sections()->currentWidget(), home.servicePage());
    EXPECT_EQ(home.servicePage()->deviceButtons().size(), 3) << "two devices and the add button";
    renderAll(u"home_services"_s);

    FeedbackTicket ticket;
    ticket.id = u"t1"_s;
    ticket.text = u"画面卡顿"_s;
    ticket.replies = {FeedbackReply{.at = QDateTime::currentDateTime(), .text = u"已处理"_s}};
    // The second argument is the unread count, which is what raises the alert; the ticket list
    // beside it supplies the content.
    FeedbackApi::_publish({ticket}, 1);
    show(3, 0, u"live"_s);
    EXPECT_EQ(home.sections()->currentWidget(), home.mePage());
    EXPECT_TRUE(home.mePage()->feedbackItem()->alert());
    ASSERT_NE(home.mePage()->feedbackItem()->blink(), nullptr);
    // blink() returns a more general pointer, so the cast relies on the item wrapping its label in
    // a Blink, which the null check before it does not prove.
    EXPECT_EQ(static_cast<Blink *>(home.mePage()->feedbackItem()->blink())->periodMs(), 600);
    EXPECT_DOUBLE_EQ(static_cast<Blink *>(home.mePage()->feedbackItem()->blink())->minOpacity(), 0.2);
    // The item calls attention to itself by blinking; a dot is used for the same unread count on
    // the bottom bar's Me item instead.
    EXPECT_FALSE(home.mePage()->feedbackItem()->badge()->dotShown());
    renderAll(u"home_me_unread"_s);
}

TEST_F(HomeShellScreenTest, TheNewReplyDialogCutsTheReplyToSixLines) {
    HomeShell &home = makeShell();
    FeedbackTicket ticket;
    ticket.id = u"t1"_s;
    QStringList lines;
    // Twelve numbered lines, twice the limit, each short enough to be one line, so this first part
    // tests a cut by line breaks and the paragraphs further down test a cut by wrapping.
    for (int i = 1; i <= 12; ++i) lines << u"第 %1 行：客服已经收到您的反馈，正在处理。"_s.arg(i);
    FeedbackReply reply{.at = QDateTime::currentDateTime(), .text = lines.join(u'\n')};
    // The signal is emitted in place of the controller, and the shell opens the dialog while
    // handling it, so the dialog can be asked for on the next line.
    emit home.state().feedbackReplyRequested(ticket, reply);
    NewReplyDialog *dialog = home.newReplyDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->shownText().split(u'\n').size(), NewReplyDialog::kMaxLines);
    EXPECT_TRUE(dialog->shownText().endsWith(u"…"_s));
    EXPECT_TRUE(dialog->shownText().startsWith(lines.front()));
    // Same order as the language array, since one index is used for both; the word is written
    // alike in simplified and traditional Chinese.
    const QStringList expectedView{u"查看"_s, u"查看"_s, u"View"_s};
    for (int i = 0; i < 3; ++i) {
        L10n::setLanguage(kHomeShellScreenLanguages[i]);
        L10n::rebuildAll(&home);
        ASSERT_TRUE(renderScreen(*dialog, u"home_new_reply_dialog"_s, kHomeShellScreenLanguages[i], dialog->size()));
        EXPECT_EQ(dialog->viewButton()->text(), expectedView[i]);
    }

    // "知道了" only closes.
    QPointer<NewReplyDialog> first = dialog;
    // The click closes the dialog but its deletion waits for the flush, after which the QPointer
    // reports whether the dialog really went.
    dialog->dismissButton()->click();
    flushDeletes();
    EXPECT_FALSE(first);
    EXPECT_EQ(home.findChild<FeedbackPage *>(), nullptr);

    // One long paragraph is cut where the dialog's own text wraps it.
    for (const QString &paragraph :
         {QString(u"您好，我们已经收到您的反馈并转交给技术同事排查设备离线的原因，"_s).repeated(12),
          QString(u"Thanks for the report, our engineers are looking into why the device went offline. "_s)
              .repeated(12)}) {
        reply.text = paragraph;
        emit home.state().feedbackReplyRequested(ticket, reply);
        NewReplyDialog *cut = home.newReplyDialog();
        ASSERT_NE(cut, nullptr);
        cut->show();
        // The label gets its final width from the layout, and the height check further down
        // depends on that width.
        pumpEvents();
        EXPECT_TRUE(cut->shownText().endsWith(u"…"_s));
        QLabel *label = nullptr;
        // The dialog offers the shown text but not the label that holds it, so the label is found
        // by comparing texts.
        for (QLabel *l : cut->findChildren<QLabel *>())
            if (l->text() == cut->shownText()) label = l;
        ASSERT_NE(label, nullptr);
        // Heights are judged in line spacings with one line of play: more than five and fewer than
        // seven, so six lines pass even when the label's height is not an exact multiple of the
        // font's spacing.
        const int lineHeight = QFontMetrics(label->font()).lineSpacing();
        EXPECT_LT(label->heightForWidth(label->width()), (NewReplyDialog::kMaxLines + 1) * lineHeight)
            << "at most six lines as the label wraps them";
        EXPECT_GT(label->heightForWidth(label->width()), (NewReplyDialog::kMaxLines - 1) * lineHeight)
            << "the room is used";
        cut->dismissButton()->click();
        flushDeletes();
    }

    // A short reply shows whole; "查看" opens the feedback screen.
    reply.text = u"已为您处理。"_s;
    emit home.state().feedbackReplyRequested(ticket, reply);
    ASSERT_NE(home.newReplyDialog(), nullptr);
    // A text of one line is under the limit, so it must come back unchanged, with no ellipsis
    // added.
    EXPECT_EQ(home.newReplyDialog()->shownText(), reply.text);
    home.newReplyDialog()->viewButton()->click();
    pumpEvents();
    auto *feedback = home.findChild<FeedbackPage *>();
    ASSERT_NE(feedback, nullptr);
    EXPECT_TRUE(feedbackPageOpen);
    // A second page over the first: the flag stays until both are gone.
    auto *second = new FeedbackPage;
    // Deleted directly instead of popped, so the flag can be checked at once. The second page was
    // not even shown: constructing a page is enough to count as open.
    delete feedback;
    EXPECT_TRUE(feedbackPageOpen) << "a page is still open";
    delete second;
    EXPECT_FALSE(feedbackPageOpen);
}

// ---- what a tap reaches ---------------------------------------------------------------

TEST_F(HomeShellScreenTest, TappingABottomItemChangesTheSection) {
    HomeShell &home = makeShell();
    withDevice(home.state());
    show(1, 0, u"live"_s);
    HomeBottomNav *nav = home.bottomNav();
    ASSERT_EQ(nav->items().size(), 4);
    // Starting from section 1, the order 3, 0, 2, 1 makes each tap a real change; a tap on the
    // section already shown would pass without proving anything.
    for (int index : {3, 0, 2, 1}) {
        // The bar is a single widget that works out the item from the position, so the click goes
        // to the bar at the item's centre.
        QTest::mouseClick(nav, Qt::LeftButton, {}, nav->itemRect(index).center());
        pumpEvents();
        EXPECT_EQ(home.state()._section, index);
        EXPECT_EQ(home.sections()->currentIndex(), index);
        EXPECT_EQ(nav->currentIndex(), index);
    }
}

TEST_F(HomeShellScreenTest, TappingAVideoTabReachesTheStateAndEachRecordingsTabGetsAFreshPage) {
    HomeShell &home = makeShell();
    HomePageState &s = home.state();
    withDevice(s);
    show(0, 0, u"live"_s);
    QTabBar *tabs = home.tabBar();
    ASSERT_GE(tabs->count(), 4);

    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(2).center());
    pumpEvents();
    EXPECT_EQ(s._tabIndex, 2);
    EXPECT_EQ(s._tabId, u"saved"_s);
    EXPECT_EQ(tabs->currentIndex(), 2);
    QPointer<MediaFilelistPage> saved = qobject_cast<MediaFilelistPage *>(currentVideoPage());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->category(), 2);
    // The card's bridge mode is unknown, and the TF card is then taken as the active medium; the
    // end of this test changes that.
    EXPECT_EQ(saved->source(), DeviceStorageSource::tf);

    // An unrelated rebuild keeps the page; only the selected tab has one.
    emit s.changed();
    flushDeletes();
    // The key is the same after the rebuild, so the very same page must remain, together with
    // whatever it has already loaded.
    EXPECT_EQ(currentVideoPage(), saved.data());
    EXPECT_EQ(home.videoStack()->findChildren<MediaFilelistPage *>().size(), 1);

    // The current index moving without a tap (keys, wheel) reaches the state too.
    tabs->setCurrentIndex(3);
    // The switch came through the bar's index signal instead of a click, so a shell that listened
    // to clicks alone would keep the saved tab and fail here.
    flushDeletes();
    EXPECT_EQ(s._tabIndex, 3);
    EXPECT_FALSE(saved) << "a recordings page lives only while its tab is selected";
    auto *sentry = qobject_cast<MediaFilelistPage *>(currentVideoPage());
    ASSERT_NE(sentry, nullptr);
    EXPECT_EQ(sentry->category(), 4);

    // Another medium is another key: a fresh page.
    QPointer<MediaFilelistPage> before = sentry;
    // A known bridge mode of "usb" makes the disk the active medium. Uid and category stay the
    // same, so the medium part of the key alone calls for the new page.
    s._devices[0] = s._devices[0].copyWith({.bridgeMode = u"usb"_s, .bridgeModeKnown = true});
    emit s.changed();
    flushDeletes();
    EXPECT_FALSE(before);
    auto *usb = qobject_cast<MediaFilelistPage *>(currentVideoPage());
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(usb->source(), DeviceStorageSource::usb);
}

TEST_F(HomeShellScreenTest, LeavingARecordingsTabWhileItDownloadsTellsThatTheDownloadWasCancelled) {
    HomeShell &home = makeShell();
    withDevice(home.state());
    // The four cameras of one moment share the time stamp in their names and differ in the suffix,
    // which makes them one group for the download task.
    const auto item = [](const QString &camera) {
        const QString name = u"2026-12-14_10-00-00-"_s + camera + u".mp4"_s;
        return MediaFilelistItem(DeviceStorageSource::tf, u"/TeslaCam/RecentClips/"_s + name, name, 3'000'000);
    };
    struct Case {
        AppLanguage language;
        bool stoppedByTheUser;  // the stop button already ended it
        QString notice;         // none: the snack bar stays hidden
    };
    const Case cases[] = {
        {AppLanguage::zhHans, true, {}},
        {AppLanguage::zhHans, false, u"已离开录像列表，下载已取消(这一组已下好 2 路)"_s},
        {AppLanguage::zhHant, false, u"已離開錄影清單，下載已取消(這一組已下好 2 路)"_s},
        {AppLanguage::en, false,
         u"You left the recordings list, so the download was cancelled (this group already has 2 channels "
         u"downloaded)"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.language));
        SCOPED_TRACE(c.stoppedByTheUser);
        L10n::setLanguage(c.language);
        // The bar of the previous round would still be visible and would spoil the round that
        // expects none. In the first round there may be no bar yet, hence the check.
        if (home.snackBar()) home.snackBar()->hide();
        // The previous round ended on the saved tab, so this brings up a new recordings page for
        // the task to be attached to.
        show(0, 1, u"recent"_s);
        QPointer<MediaFilelistPage> page = qobject_cast<MediaFilelistPage *>(currentVideoPage());
        ASSERT_TRUE(page);
        // Two of four cameras are here, the third one is on its way.
        auto task = std::make_shared<DownloadTask>(
            QList<MediaFilelistItem>{item(u"front"_s), item(u"back"_s), item(u"left_repeater"_s),
                                     item(u"right_repeater"_s)},
            0, u"2026-12-14_10-00-00"_s);
        // Two lanes completed with success are the 2 that the notices name; the third is then
        // started, so the task is still running when the page is left.
        task->completeLane(true);
        task->completeLane(true);
        task->startLane(storageMediaKey(DeviceStorageSource::tf, item(u"left_repeater"_s).path));
        // A task that is already cancelled has nothing left to stop when the page goes, so leaving
        // must not report it a second time.
        if (c.stoppedByTheUser) task->cancel();
        // Put straight into the page's state: nothing is transferred, yet the page treats the task
        // as its running download.
        page->state()._task = task;

        QTest::mouseClick(home.tabBar(), Qt::LeftButton, {}, home.tabBar()->tabRect(2).center());
        flushDeletes();
        EXPECT_FALSE(page);
        // The test shares ownership of the task, so its cancelled flag can be read after the page
        // that ran it is gone.
        EXPECT_TRUE(task->cancelled);
        HomeSnackBar *snack = home.snackBar();
        if (c.notice.isEmpty()) {
            EXPECT_TRUE(!snack || !snack->isVisible());
            continue;
        }
        ASSERT_TRUE(snack);
        EXPECT_EQ(snack->text(), c.notice);
        // Over the tab the user went to, wide and narrow.
        ASSERT_TRUE(renderScreen(home, u"home_download_left_wide"_s, c.language, QSize(1280, 720)));
        EXPECT_TRUE(snack->isVisible());
        // The notice must lie inside the window at both widths; the English text is by far the
        // longest of the three, which makes the narrow check worth having.
        EXPECT_TRUE(home.rect().contains(snack->geometry()));
        expectLabelsFit(*snack);
        ASSERT_TRUE(renderScreen(home, u"home_download_left_narrow"_s, c.language, QSize(420, 800)));
        EXPECT_TRUE(home.rect().contains(snack->geometry()));
        expectLabelsFit(*snack);
    }
}

TEST_F(HomeShellScreenTest, SwitchingBetweenTwoRecordingsTabsTheNewOneListsItsFiles) {
    // The new tab's page is made first and the old one is deleted once the
    // tap has been handled: what the old page takes down when it goes must
    // not be what the new one listens to.
    HomeShell &home = makeShell();
    withDevice(home.state());
    show(0, 1, u"recent"_s);
    QTabBar *tabs = home.tabBar();
    struct Step {
        int tab;
        int category;
    };
    // Going to saved, back to recent and to saved again lets each of the two tabs be both the one
    // left and the one entered. For these two the tab index and the category are the same number.
    for (const Step step : {Step{2, 2}, Step{1, 1}, Step{2, 2}}) {
        SCOPED_TRACE(step.tab);
        QPointer<MediaFilelistPage> old = qobject_cast<MediaFilelistPage *>(currentVideoPage());
        ASSERT_TRUE(old);
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(step.tab).center());
        // Read right after the click, without pumping events, so the moment in which old and new
        // page exist side by side can be checked.
        QPointer<MediaFilelistPage> page = qobject_cast<MediaFilelistPage *>(currentVideoPage());
        ASSERT_TRUE(page);
        ASSERT_NE(page.data(), old.data());
        EXPECT_EQ(page->category(), step.category);
        EXPECT_TRUE(old) << "the old page goes only after the tap";
        flushDeletes();
        EXPECT_FALSE(old);
        // The new page must still count as alive after the old page has been torn down; had the
        // teardown hit shared registrations, the outline below would not reach it.
        ASSERT_TRUE(page->state().mounted());

        // The device's outline of the new tab's kind arrives: its hours show.
        const QString hour = u"2026-12-14_1%1"_s.arg(step.tab);
        // Passed in as though the device had answered. The hour depends on the tab, ending in 12
        // for tab 2 and in 11 for tab 1, and it reports four clips of the page's own category.
        DeviceStorageApi::onFilelistOutline(kHomeShellScreenUid, DeviceStorageSource::tf, {{hour, 4, step.category, 0}},
                                            4, step.category);
        // Up to 80 steps of 500 ms, 40 s on the fake clock, ending as soon as the hours show. The
        // page pointer is tested in each step, so a page deleted on the way ends the loop instead
        // of being used.
        for (int i = 0; i < 80 && page && page->body() != FilelistBody::outlineHours; ++i) {
            clock.advance(500);
            pumpEvents(5);
        }
        ASSERT_TRUE(page);
        ASSERT_EQ(page->body(), FilelistBody::outlineHours) << toString(page->body()).toStdString();
        int rows = 0;
        // One hour was sent, so one row is expected; rows that exist but are hidden are not
        // counted.
        for (QWidget *row : page->findChildren<QWidget *>(u"hourRow"_s)) rows += row->isVisibleTo(page) ? 1 : 0;
        EXPECT_EQ(rows, 1);
        EXPECT_EQ(home.videoStack()->findChildren<MediaFilelistPage *>().size(), 1);
    }
}

TEST_F(HomeShellScreenTest, AClipPlayedFromItsSheetThenEverySubTabTwiceLeavesTheHeapWhole) {
    // A downloaded clip played from a recordings tab, the player closed, then
    // the tabs switched (each switch deletes the recordings page it leaves).
    // Built by g++ 12, the closure the page once handed to its wait for the
    // player (a QPointer to the page inside) was destroyed twice when the
    // wait ended: the page's guard block was freed while still in use, and
    // the page (in Qt's ~QObject) or the QPointers here touched it later.
    // AddressSanitizer does not see that (Qt is not instrumented); valgrind
    // does, and CI runs this test under it (scripts/memcheck). The cloud
    // calls of the tabs go to the stand-in on loopback.
    CloudSimInstance cloud;
    // Replaces the unreachable cloud that SetUp chose, and is declared after the simulator so that
    // it is destroyed before it.
    CloudTestEnv env{cloud};
    // Local to the test, so the navigator and the shell inside it are gone before TearDown runs.
    Navigator nav;
    HomeShell &home = shellIn(nav);
    HomePageState &s = home.state();
    s._devices = {fullCard(1, kHomeShellScreenUid, u"我的特斯拉"_s, u"li"_s)};
    s._currentDeviceId = s._devices.front().id;
    s._loadingBoundDevices = false;
    // Written by hand because show() works on the shell member, which is null while the shell
    // belongs to the navigator.
    s._section = 0;
    s._tabIndex = 1;
    s._tabId = u"recent"_s;
    emit s.changed();
    pumpEvents(HomeBottomNav::kAnimationMs + 40);
    QTabBar *tabs = home.tabBar();
    ASSERT_EQ(s._tabIds, (QStringList{u"live"_s, u"recent"_s, u"saved"_s, u"sentry"_s, u"cloud"_s, u"backup"_s}));

    QPointer<MediaFilelistPage> page = qobject_cast<MediaFilelistPage *>(home.videoStack()->currentWidget());
    ASSERT_TRUE(page);
    // The size of 4 equals the four bytes of "data" written to the local copy just below, so the
    // file and the list entry agree.
    const MediaFilelistItem clip(DeviceStorageSource::tf, u"/DCIM/clip_0001.mp4"_s, u"clip_0001.mp4"_s, 4);
    {
        QFile copy(QDir(DeviceStorageApi::localDownloadDirectory()).filePath(clip.name));
        ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
        copy.write("data");
    }
    MediaFilelistPageState &list = page->state();
    // These fields describe a list that has finished loading: one clip, the end reached, a total
    // of one, no error and nothing in progress. The downloaded entry is what makes the sheet offer
    // playing the local copy.
    list._items.insert(DeviceStorageSource::tf, {clip});
    list._eofBySource.insert(DeviceStorageSource::tf, true);
    list._totalBySource.insert(DeviceStorageSource::tf, 1);
    list._loading = false;
    list._initialLoading = false;
    list._error.reset();
    list._downloaded.insert(storageMediaKey(clip.source, clip.path), true);
    // The page is not told about fields written from outside, so it is rebuilt explicitly to get a
    // tile for the clip.
    page->rebuild();
    pumpEvents(10);

    QPointer<FileActionSheet> sheet;
    QObject::connect(page.data(), &MediaFilelistPage::sheetOpened, page.data(),
                     [&](FileActionSheet *opened) { sheet = opened; });
    QList<StorageEntryTile *> tiles = page->findChildren<StorageEntryTile *>();
    // findChildren also returns hidden tiles, and clicking one of those would open no sheet.
    tiles.removeIf([&](StorageEntryTile *tile) { return !tile->isVisibleTo(page); });
    ASSERT_EQ(tiles.size(), 1);
    QTest::mouseClick(tiles.front(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !sheet.isNull(); }));
    QPushButton *play = sheet->button(FileSheetButton::Kind::play);
    ASSERT_NE(play, nullptr);
    ASSERT_TRUE(play->isEnabled());
    play->click();
    // Playing pushes the player over the shell, so a depth of 2 is the sign that it has opened.
    ASSERT_TRUE(waitUntil([&] { return nav.depth() == 2; }));
    QPointer<DeviceVideoPlayerPageView> player = qobject_cast<DeviceVideoPlayerPageView *>(nav.top());
    ASSERT_TRUE(player);

    // Back, as a person does it; the player goes, the page's wait ends.
    QTest::keyClick(player, Qt::Key_Escape);
    // Both conditions are needed: the navigator can be back at depth 1 while the player object
    // still waits for its deletion.
    ASSERT_TRUE(waitUntil([&] { return nav.depth() == 1 && player.isNull(); }));
    // Events first, so that the page's wait for the player can resume and end, and then the
    // deletions that this may have asked for.
    pumpEvents(20);
    flushDeletes();
    ASSERT_TRUE(page);
    EXPECT_EQ(nav.top(), &home);

    // The walk enters from recent and goes 0 to 5 twice, so each click selects a tab other than
    // the current one. The second round also covers the step from backup back to live.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < tabs->count(); ++i) {
            SCOPED_TRACE(u"round %1 tab %2"_s.arg(round).arg(i).toStdString());
            QPointer<QWidget> before = home.videoStack()->currentWidget();
            // Noted before the click, since afterwards the page may be gone and can no longer be
            // asked for its type.
            const bool leavesRecordings = qobject_cast<MediaFilelistPage *>(before.data()) != nullptr;
            QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(i).center());
            pumpEvents();
            flushDeletes();
            ASSERT_EQ(s._tabId, s._tabIds.value(i));
            QWidget *now = home.videoStack()->currentWidget();
            const QString id = s._tabIds.value(i);
            if (id == u"live"_s)
                EXPECT_EQ(now, home.liveMonitor());
            else if (id == u"cloud"_s)
                EXPECT_NE(qobject_cast<CloudStoragePage *>(now), nullptr);
            else
                EXPECT_NE(qobject_cast<MediaFilelistPage *>(now), nullptr);
            if (leavesRecordings) EXPECT_TRUE(before.isNull()) << "the recordings page left behind is deleted";
        }
    }
    EXPECT_TRUE(page.isNull());
    EXPECT_EQ(nav.depth(), 1);
}

TEST_F(HomeShellScreenTest, TappingAnotherDeviceOnTheServicesOrTheLivePageSelectsIt) {
    HomeShell &home = makeShell();
    HomePageState &s = home.state();
    withDevice(s);
    s._devices.append(card(2, kOtherUid, u"老婆的车"_s));
    const QString first = s._devices[0].id;
    const QString second = s._devices[1].id;

    // The tapped card is rebuilt away by the change it makes.
    show(2, 0, u"live"_s);
    QTest::mouseClick(home.servicePage()->deviceButtons().at(1), Qt::LeftButton);
    // The buttons were replaced while the click on one of them was being handled; the old ones are
    // deleted here, outside that handling.
    flushDeletes();
    EXPECT_EQ(s._currentDeviceId, second);

    show(0, 0, u"live"_s);
    flushDeletes();
    // Fetched after the flush, because findChildren would still return old chips that wait for
    // their deletion, and the count of two would be off.
    const QList<QPushButton *> chips = home.liveMonitor()->findChildren<QPushButton *>(u"liveDeviceChip"_s);
    ASSERT_EQ(chips.size(), 2);
    QTest::mouseClick(chips.at(0), Qt::LeftButton);
    flushDeletes();
    EXPECT_EQ(s._currentDeviceId, first);
    EXPECT_EQ(home.liveMonitor()->deviceName(), u"我的特斯拉"_s);
}

TEST_F(HomeShellScreenTest, RebuildsKeepTheDeviceButtonsUntilWhatTheyShowChanges) {
    HomeShell &home = makeShell();
    HomePageState &s = home.state();
    withDevice(s);
    s._devices.append(card(2, kOtherUid, u"老婆的车"_s));
    show(2, 0, u"live"_s);
    const QList<QPushButton *> cards = home.servicePage()->deviceButtons();
    // Two devices and the add button, while the live view has a chip for each device and none for
    // adding.
    ASSERT_EQ(cards.size(), 3);
    const QList<QPushButton *> chips = home.liveMonitor()->deviceChips();
    ASSERT_EQ(chips.size(), 2);
    QPointer<QPushButton> second = cards.at(1);
    QPointer<QPushButton> chip = chips.at(1);
    // A widget reports focus only in an active window, so the window is activated before the focus
    // is given.
    home.activateWindow();
    second->setFocus(Qt::TabFocusReason);

    // Rebuilds that change nothing the buttons show keep them, and the focus.
    s._devices[1].mcuVersion = u"2.0.1"_s;
    emit s.changed();
    FeedbackApi::_publish({}, 1);
    flushDeletes();
    ASSERT_TRUE(second);
    ASSERT_TRUE(chip);
    EXPECT_EQ(home.servicePage()->deviceButtons(), cards);
    EXPECT_EQ(home.liveMonitor()->deviceChips(), chips);
    EXPECT_TRUE(second->hasFocus());

    // A kept card taps through the latest rebuild's callback.
    bool replaced = false;
    // Configured directly with the same devices but another callback. The tap must set the flag
    // and leave the current device alone, which shows that the kept button no longer calls the
    // shell's earlier callback.
    home.servicePage()->configure(s._devices, s._currentDevice(), [&replaced](const QString &) { replaced = true; },
                                  nullptr);
    EXPECT_EQ(home.servicePage()->deviceButtons(), cards);
    QTest::mouseClick(second, Qt::LeftButton);
    EXPECT_TRUE(replaced);
    EXPECT_EQ(s._currentDeviceId, s._devices[0].id);

    // A new name, an online state or another current card makes them anew.
    s._devices[1].isConnected = false;
    emit s.changed();
    flushDeletes();
    EXPECT_FALSE(second);
    EXPECT_TRUE(home.servicePage()->deviceButtons().at(1)->text().contains(u"离线"_s));
    EXPECT_TRUE(chip) << "the chips show no online state";
    s._currentDeviceId = s._devices[1].id;
    emit s.changed();
    flushDeletes();
    EXPECT_FALSE(chip);
    EXPECT_EQ(home.liveMonitor()->deviceName(), u"老婆的车"_s);
}

TEST_F(HomeShellScreenTest, TheServicesDeviceStripScrollsWithoutABarInANarrowWindow) {
    HomeShell &home = makeShell(QSize(420, 800));
    HomePageState &s = home.state();
    withDevice(s);
    s._devices.append(card(2, kOtherUid, u"老婆的车"_s));
    show(2, 0, u"live"_s);
    SideScrollStrip *strip = home.servicePage()->deviceStrip();
    QScrollBar *bar = strip->horizontalScrollBar();
    // The rest of the test needs something to scroll; with a maximum of 0 the wheel and the drag
    // would have nothing to move.
    ASSERT_GT(bar->maximum(), 0) << "two cards and the add card are wider than the window";
    EXPECT_FALSE(bar->isVisibleTo(&home));
    QPushButton *add = home.servicePage()->addButton();
    const auto addShown = [&] {
        // The button's corner is translated into the viewport's coordinates, which takes the
        // scroll position into account, and the whole rectangle must fit, not merely a part of it.
        const QRect inView(add->mapTo(strip->viewport(), QPoint(0, 0)), add->size());
        return strip->viewport()->rect().contains(inView);
    };
    EXPECT_FALSE(addShown());

    // The wheel moves the row.
    QWheelEvent wheel(QPointF(50, 30), strip->viewport()->mapToGlobal(QPointF(50, 30)), QPoint(), QPoint(0, -240),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    // A vertical turn of -240, two notches of an ordinary wheel, has to move this horizontal row,
    // since a plain mouse has no sideways wheel.
    QApplication::sendEvent(strip->viewport(), &wheel);
    EXPECT_GT(bar->value(), 0);
    bar->setValue(bar->maximum());
    EXPECT_TRUE(addShown()) << "the add card is reachable whole";
    // The drag check reads the bar's final value as the distance moved, so it has to begin at 0.
    bar->setValue(0);

    // A drag that starts on a card scrolls and does not tap the card.
    QPushButton *second = home.servicePage()->deviceButtons().at(1);
    const QPoint from = second->rect().center();
    // Screen positions of a pointer that moves 80 px while the card under
    // it scrolls away.
    const QPoint origin = second->mapToGlobal(QPoint(0, 0));
    const auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons held) {
        // The global position is built from the card's origin before the drag. Mapping it from the
        // card at each step would add the scrolling to the pointer's path and falsify the
        // distance.
        QMouseEvent e(type, at, origin + at, Qt::LeftButton, held, Qt::NoModifier);
        QApplication::sendEvent(second, &e);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton);
    send(QEvent::MouseMove, from - QPoint(30, 0), Qt::LeftButton);
    // The pointer is now 80 px left of where it was pressed, measured from the start and not from
    // the previous step at 30.
    send(QEvent::MouseMove, from - QPoint(80, 0), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, from - QPoint(80, 0), Qt::NoButton);
    // The row follows the pointer one to one until it reaches its end: with a maximum of 50 the
    // drag of 80 would stop at 50.
    EXPECT_EQ(bar->value(), std::min(80, bar->maximum()));
    EXPECT_EQ(s._currentDeviceId, s._devices[0].id) << "a drag is not a tap";
    // A card left looking pressed would mean that the strip swallowed the release without
    // cancelling the press.
    EXPECT_FALSE(second->isDown());
    // A plain tap still selects.
    QTest::mouseClick(second, Qt::LeftButton);
    EXPECT_EQ(s._currentDeviceId, s._devices[1].id);
}

TEST_F(HomeShellScreenTest, AllSixTabsInANarrowWindow) {
    HomeShell &home = makeShell(QSize(420, 800));
    HomePageState &s = home.state();
    s._devices = {fullCard(1, kHomeShellScreenUid, u"我的特斯拉"_s, u"tesla"_s),
                  fullCard(2, kOtherUid, u"老婆的车"_s, u"leap"_s)};
    s._currentDeviceId = s._devices[0].id;
    s._loadingBoundDevices = false;
    // Backup is the last of the six tabs, so the bar has to bring the far end into play in the
    // narrow window.
    show(0, 5, u"backup"_s);
    ASSERT_EQ(home.tabBar()->count(), 6);
    EXPECT_EQ(home.tabBar()->currentIndex(), 5);
    // What the shell itself asks of the width stays within a narrow window;
    // the Devices section answers for its own.
    for (int i = 0; i < home.sections()->count(); ++i) {
        if (home.sections()->widget(i) == home.devicesSection()) continue;
        // A minimum width above 420 in one section would keep the whole stack, and with it the
        // window, from becoming that narrow.
        EXPECT_LE(home.sections()->widget(i)->minimumSizeHint().width(), 420) << i;
    }
    EXPECT_LE(home.bottomNav()->minimumSizeHint().width(), 420);
    EXPECT_LE(home.videoTopBar()->minimumSizeHint().width(), 420);
    for (AppLanguage language : kHomeShellScreenLanguages) {
        ASSERT_TRUE(renderScreen(home, u"home_video_six_tabs_narrow"_s, language, QSize(420, 800)));
        EXPECT_EQ(home.tabBar()->count(), 6);
    }
    show(0, 0, u"live"_s);
    for (AppLanguage language : kHomeShellScreenLanguages)
        ASSERT_TRUE(renderScreen(home, u"home_video_live_two_devices_narrow"_s, language, QSize(420, 800)));
}

TEST_F(HomeShellScreenTest, TheBottomBarTapsOnPressAndReleaseOfOneItemAndTakesKeys) {
    HomeShell &home = makeShell();
    HomePageState &s = home.state();
    withDevice(s);
    show(1, 0, u"live"_s);
    HomeBottomNav *nav = home.bottomNav();
    ASSERT_EQ(nav->items().size(), 4);

    // Sliding off the pressed item before letting go taps nothing.
    QTest::mousePress(nav, Qt::LeftButton, {}, nav->itemRect(3).center());
    // The press alone is remembered by the bar; whether it becomes a tap is decided on release,
    // when the item under the pointer must be the same one.
    EXPECT_EQ(nav->pressedItem(), 3);
    QTest::mouseRelease(nav, Qt::LeftButton, {}, nav->itemRect(2).center());
    pumpEvents();
    EXPECT_EQ(s._section, 1);
    QTest::mousePress(nav, Qt::LeftButton, {}, QPoint(2, 2));
    QTest::mouseRelease(nav, Qt::LeftButton, {}, nav->itemRect(2).center());
    pumpEvents();
    EXPECT_EQ(s._section, 1) << "a press beside the items taps nothing";
    QTest::mousePress(nav, Qt::LeftButton, {}, nav->itemRect(2).center());
    // Five pixels beside the centre is still the same item, so press and release are compared by
    // item and not by position.
    QTest::mouseRelease(nav, Qt::LeftButton, {}, nav->itemRect(2).center() + QPoint(5, 0));
    pumpEvents();
    EXPECT_EQ(s._section, 2);

    // The pointing hand over an item.
    QTest::mouseMove(nav, nav->itemRect(0).center());
    EXPECT_EQ(nav->cursor().shape(), Qt::PointingHandCursor);

    // Each item is named for assistive tools.
    const QStringList names{u"视频"_s, u"设备"_s, u"服务"_s, u"我的"_s};
    // The names sit on the badges, because the bar itself is one widget whose own name follows the
    // keyboard position.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(nav->badge(i)->accessibleName(), names[i]);

    // The keyboard: Left/Right move, Enter and Space tap.
    EXPECT_EQ(nav->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
    home.activateWindow();
    nav->setFocus(Qt::TabFocusReason);
    // Keyboard movement begins at the selected section, 2 after the last tap, and not at the first
    // item.
    EXPECT_EQ(nav->focusItem(), 2);
    QTest::keyClick(nav, Qt::Key_Right);
    EXPECT_EQ(nav->focusItem(), 3);
    EXPECT_EQ(nav->accessibleName(), u"我的"_s);
    EXPECT_EQ(s._section, 2) << "moving is not tapping";
    QTest::keyClick(nav, Qt::Key_Right);
    // Right at the last item stays there instead of going round to the first.
    EXPECT_EQ(nav->focusItem(), 3);
    QTest::keyClick(nav, Qt::Key_Return);
    pumpEvents();
    EXPECT_EQ(s._section, 3);
    // Three steps from item 3 end at item 0, where Space then has to select the Video section.
    for (int i = 0; i < 3; ++i) QTest::keyClick(nav, Qt::Key_Left);
    EXPECT_EQ(nav->focusItem(), 0);
    QTest::keyClick(nav, Qt::Key_Space);
    pumpEvents();
    EXPECT_EQ(s._section, 0);
    EXPECT_EQ(home.sections()->currentIndex(), 0);
}

TEST_F(HomeShellScreenTest, TheMeDotFollowsTheUnreadCountWithNoOtherChange) {
    HomeShell &home = makeShell();
    withDevice(home.state());
    show(1, 0, u"live"_s);
    DotBadge *me = home.bottomNav()->badge(3);
    ASSERT_NE(me, nullptr);
    EXPECT_FALSE(me->dotShown());
    // An empty ticket list with a count of 1: the dot and the alert depend on the count alone, and
    // no changed() is emitted by the test.
    FeedbackApi::_publish({}, 1);
    EXPECT_TRUE(home.bottomNav()->badge(3)->dotShown());
    EXPECT_TRUE(home.mePage()->feedbackItem()->alert());
    ASSERT_NE(home.mePage()->feedbackItem()->blink(), nullptr);
    EXPECT_EQ(static_cast<Blink *>(home.mePage()->feedbackItem()->blink())->periodMs(), 600);
    EXPECT_DOUBLE_EQ(static_cast<Blink *>(home.mePage()->feedbackItem()->blink())->minOpacity(), 0.2);
    EXPECT_FALSE(home.mePage()->feedbackItem()->badge()->dotShown());
    FeedbackApi::_publish({}, 0);
    EXPECT_FALSE(home.bottomNav()->badge(3)->dotShown());
    EXPECT_FALSE(home.mePage()->feedbackItem()->alert());
}

// ---- notices --------------------------------------------------------------------------

TEST_F(HomeShellScreenTest, NoticesShowForTheirTimeAndTheWeakSignalNoticeReportsItsClose) {
    HomeShell &home = makeShell();
    HomePageState &s = home.state();
    emit s.noticeRequested(HomeNotice{.text = u"设备离线"_s});
    ASSERT_NE(home.snackBar(), nullptr);
    EXPECT_EQ(home.snackBar()->text(), u"设备离线"_s);
    // One millisecond before the end the line must still be there, and the next one must remove
    // it, which pins the duration exactly.
    clock.advance(HomeSnackBar::kDefaultMs - 1);
    EXPECT_TRUE(home.snackBar()->isVisible());
    clock.advance(1);
    EXPECT_FALSE(home.snackBar()->isVisible());
    emit s.noticeRequested(HomeNotice{.text = u"已复制"_s, .durationMs = 1'000});
    EXPECT_TRUE(home.snackBar()->isVisible());
    clock.advance(1'000);
    EXPECT_FALSE(home.snackBar()->isVisible());

    // Closed with its button.
    s._weakSignalSnack = 5;
    // The number plays the part of the controller's handle. It stands both in the state and in the
    // signal, so that the notice, when closed, can be matched with the entry to clear.
    emit s.weakSignalNoticeRequested(5, HomeNotice{.text = u"信号弱"_s, .durationMs = 30'000});
    ASSERT_NE(home.weakSignalNotice(), nullptr);
    EXPECT_TRUE(home.weakSignalNotice()->isVisible());
    // A line that comes meanwhile stands above it, clear of the bottom bar.
    emit s.noticeRequested(HomeNotice{.text = u"设备离线"_s});
    ASSERT_TRUE(renderScreen(home, u"home_weak_signal_notice"_s, AppLanguage::zhHans));
    // From the bottom upwards the order is bar, weak-signal notice, ordinary line; touching edges
    // are allowed, overlaps are not.
    EXPECT_LE(home.weakSignalNotice()->geometry().bottom(), home.bottomNav()->geometry().top());
    EXPECT_LE(home.snackBar()->geometry().bottom(), home.weakSignalNotice()->geometry().top());
    home.weakSignalNotice()->closeButton()->click();
    // The state is cleared during the click itself, before the widget is deleted by the flush.
    EXPECT_EQ(s._weakSignalSnack, std::nullopt);
    flushDeletes();
    EXPECT_EQ(home.weakSignalNotice(), nullptr);

    // Closed by its time.
    s._weakSignalSnack = 6;
    emit s.weakSignalNoticeRequested(6, HomeNotice{.text = u"信号弱"_s, .durationMs = 30'000});
    clock.advance(29'999);
    EXPECT_EQ(s._weakSignalSnack, 6u);
    clock.advance(1);
    EXPECT_EQ(s._weakSignalSnack, std::nullopt);

    // Dismissed by the controller.
    emit s.weakSignalNoticeRequested(7, HomeNotice{.text = u"信号弱"_s, .durationMs = 30'000});
    QPointer<HomeWeakSignalNotice> notice = home.weakSignalNotice();
    // Dismissing goes by number, so the signal has to carry the same 7 that the notice was opened
    // with.
    emit s.noticeDismissed(7);
    flushDeletes();
    EXPECT_FALSE(notice);
}

// ---- over the pages pushed on the home screen -----------------------------------------

TEST_F(HomeShellScreenTest, OverAPushedPageTheNoticesStayInSightAndGoWithTheShell) {
    Navigator nav;
    HomeShell &home = shellIn(nav);
    HomePageState &s = home.state();
    // Inside a navigator the notices are placed in its coordinates, so the bar's top edge is
    // translated into them before the two are compared.
    const auto navTop = [&] { return home.bottomNav()->mapTo(&nav, QPoint(0, 0)).y(); };

    // On the home screen: above its bottom bar.
    emit s.noticeRequested(HomeNotice{.text = u"设备离线"_s});
    ASSERT_NE(home.snackBar(), nullptr);
    EXPECT_TRUE(home.snackBar()->isVisible());
    EXPECT_LE(home.snackBar()->geometry().bottom(), navTop());

    // A page pushed over it: the line stays in sight on top of the page, at
    // the page's bottom now that no bar is there.
    auto *about = new AboutPage(u"1.0"_s);
    nav.push(about);
    pumpEvents();
    ASSERT_NE(home.snackBar(), nullptr);
    EXPECT_TRUE(home.snackBar()->isVisible());
    EXPECT_TRUE(stackedAbove(home.snackBar(), about));
    // Reaching below the hidden bar's top edge proves that the line was moved down and did not
    // keep its old place.
    EXPECT_GT(home.snackBar()->geometry().bottom(), navTop());

    // Lines and the weak-signal notice that come while the page is open.
    emit s.noticeRequested(HomeNotice{.text = u"删除失败: 设备忙"_s});
    EXPECT_EQ(home.snackBar()->text(), u"删除失败: 设备忙"_s);
    EXPECT_TRUE(stackedAbove(home.snackBar(), about));
    s._weakSignalSnack = 3;
    emit s.weakSignalNoticeRequested(3, HomeNotice{.text = u"信号弱"_s, .durationMs = 30'000});
    ASSERT_NE(home.weakSignalNotice(), nullptr);
    EXPECT_TRUE(home.weakSignalNotice()->isVisible());
    EXPECT_TRUE(stackedAbove(home.weakSignalNotice(), about));
    // The order of the two notices holds over a page as well: the ordinary line stays above the
    // weak-signal one.
    EXPECT_LE(home.snackBar()->geometry().bottom(), home.weakSignalNotice()->geometry().top());
    ASSERT_TRUE(renderScreen(nav, u"home_notice_over_page"_s, AppLanguage::zhHans, QSize(420, 800)));

    // A page pushed while they show goes under them too.
    auto *other = new QWidget;
    nav.push(other);
    // Checked straight after the push, with no events pumped, so the notices have to be raised as
    // part of the push.
    EXPECT_TRUE(stackedAbove(home.snackBar(), other));
    EXPECT_TRUE(stackedAbove(home.weakSignalNotice(), other));

    // Back on the home screen: above the bottom bar again.
    nav.popToRoot();
    pumpEvents();
    EXPECT_LE(home.weakSignalNotice()->geometry().bottom(), navTop());

    // They belong to the home screen: gone with it.
    QPointer<HomeSnackBar> snack = home.snackBar();
    QPointer<HomeWeakSignalNotice> weak = home.weakSignalNotice();
    // Replacing the first screen removes the shell. The notices are siblings of the pages and not
    // children of the shell, so they go only if the shell takes them along.
    nav.replace(new QWidget);
    flushDeletes();
    EXPECT_TRUE(snack.isNull());
    EXPECT_TRUE(weak.isNull());
}

// The sign-in expired notice says why the user is back at sign-in: it stays
// in sight on the navigator over the next screen for its whole time, and then
// goes. One shown and already over, or one replaced by an ordinary notice,
// goes with the screen as the others do.
TEST_F(HomeShellScreenTest, TheExpiredSignInNoticeOutlivesTheHomeScreenForItsTime) {
    struct Row {
        const char *name;
        bool replacedByOrdinary;
        qint64 elapsedBeforeSwitchMs;
        bool staysAfterSwitch;
    };
    // The rows take the conditions apart: the mark is set in all three, and staying also needs
    // time left on the notice and no later notice in its place.
    const Row rows[] = {
        {"shown, then the screen goes", false, 0, true},
        {"its time already over", false, HomeSnackBar::kDefaultMs, false},
        {"an ordinary notice came after it", true, 0, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Navigator nav;
        HomeShell &home = shellIn(nav);
        HomePageState &s = home.state();
        emit s.noticeRequested(HomeNotice{.text = u"登录已失效，请重新登录"_s, .outlivesScreen = true});
        if (row.replacedByOrdinary) emit s.noticeRequested(HomeNotice{.text = u"设备离线"_s});
        // For the middle row the time runs out here. The bar is then hidden but still exists while
        // its screen does, as the check on the pointer requires.
        clock.advance(row.elapsedBeforeSwitchMs);
        QPointer<HomeSnackBar> snack = home.snackBar();
        ASSERT_TRUE(snack);

        auto *signIn = new QWidget;
        nav.replace(signIn);
        flushDeletes();
        if (!row.staysAfterSwitch) {
            EXPECT_TRUE(snack.isNull());
            continue;
        }
        ASSERT_FALSE(snack.isNull());
        EXPECT_EQ(snack->text(), u"登录已失效，请重新登录"_s);
        EXPECT_TRUE(stackedAbove(snack, signIn));
        // No time had passed before the switch in this row, so the full duration is still ahead.
        // Once it is over the bar must be deleted, not just hidden, as no screen is left to reuse
        // it.
        clock.advance(HomeSnackBar::kDefaultMs - 1);
        flushDeletes();
        ASSERT_FALSE(snack.isNull());
        EXPECT_TRUE(snack->isVisible());
        clock.advance(1);
        flushDeletes();
        EXPECT_TRUE(snack.isNull());
    }
}

TEST_F(HomeShellScreenTest, ABackToTheFirstScreenPopsEveryPageOverTheShell) {
    Navigator nav;
    HomeShell &home = shellIn(nav);
    nav.push(new AboutPage(u"1.0"_s));
    nav.push(new QWidget);
    ASSERT_EQ(nav.depth(), 3);
    emit home.state().popToFirstRequested();
    EXPECT_EQ(nav.depth(), 1);
    // The shell itself is the first screen and must survive; just the two pages above it are
    // removed.
    EXPECT_EQ(nav.top(), &home);

    // Outside a navigator there is nothing to pop.
    HomeShell &lone = makeShell();
    emit lone.state().popToFirstRequested();
    EXPECT_TRUE(lone.isVisible());
}

TEST_F(HomeShellScreenTest, SignOutDisconnectsEverySessionFirstAndASecondTapDoesNothing) {
    auto events = std::make_shared<QStringList>();
    Navigator nav;
    HomeShell &home = shellIn(nav, [events] { return slowLogout(events); });
    HomePageState &s = home.state();
    // shellIn creates the shell without starting it, so the controller's setup is called by hand
    // before sessions are put into it.
    s.initState();
    s._devices = {card(1, kHomeShellScreenUid, u"甲车"_s), card(2, kOtherUid, u"乙车"_s)};
    // Owned by the controller, which releases them when it goes.
    HomeDeviceCardsAccess::putSession(s, s._devices[0].id, new SlowDisconnectSession(kHomeShellScreenUid, events));
    HomeDeviceCardsAccess::putSession(s, s._devices[1].id, new SlowDisconnectSession(kOtherUid, events));
    // The pop is written into the same list as the session and sign-out lines, so one comparison
    // shows the order of them all.
    QObject::connect(&s, &HomePageState::popToFirstRequested, &s, [events] { events->append(u"pop"_s); });
    showSection(s, 3);
    EXPECT_EQ(home.logoutButton(), nullptr) << "sign-out is in the security centre";
    QTest::mouseClick(home.mePage()->securityItem(), Qt::LeftButton);
    ASSERT_EQ(nav.depth(), 2);
    QPushButton *logout = home.logoutButton();
    ASSERT_NE(logout, nullptr);
    ASSERT_EQ(logout->objectName(), u"homeLogoutButton"_s);

    // Nothing happens before the confirmation; dismissing it does nothing.
    QTest::mouseClick(logout, Qt::LeftButton);
    pumpEvents();
    auto *confirm = home.mePage()->findChild<LogoutConfirmDialog *>();
    // The dialog may hang under the Me page or elsewhere in the navigator, so both places are
    // searched.
    if (!confirm) confirm = nav.findChild<LogoutConfirmDialog *>();
    ASSERT_NE(confirm, nullptr);
    confirm->reject();
    pumpEvents();
    flushDeletes();
    EXPECT_TRUE(events->isEmpty());
    EXPECT_EQ(nav.depth(), 2);

    QTest::mouseClick(logout, Qt::LeftButton);
    pumpEvents();
    // Sent straight to the button while the first dialog is open. The shell has to notice the open
    // question, or a second dialog would be counted below.
    QTest::mouseClick(logout, Qt::LeftButton);
    pumpEvents();
    QList<LogoutConfirmDialog *> open = nav.findChildren<LogoutConfirmDialog *>();
    open.removeIf([](LogoutConfirmDialog *d) { return !d->isVisible(); });
    ASSERT_EQ(open.size(), 1) << "a second tap asks nothing more";
    open.front()->confirmButton()->click();
    pumpEvents();
    // Pushed while the sign-out is under way, so that returning to the first screen has to clear a
    // page that was not there when the user confirmed.
    nav.push(new QWidget);
    EXPECT_FALSE(logout->isEnabled());
    // Both disconnects have started and neither has finished, so they run side by side and 100 ms
    // is enough for the two. Their order is left open, hence the checks with contains.
    ASSERT_EQ(events->size(), 2) << events->join(u", "_s).toStdString();
    EXPECT_TRUE(events->contains(u"disconnect "_s + kHomeShellScreenUid));
    EXPECT_TRUE(events->contains(u"disconnect "_s + kOtherUid));

    // The sign-out waits for both disconnects, then the first screen.
    clock.advance(SlowDisconnectSession::kDisconnectMs);
    pumpEvents();
    // Two lines for starting, two for finishing, then pop and logout. The last two are compared in
    // order: the screens are cleared before the sign-out call begins.
    ASSERT_EQ(events->size(), 6) << events->join(u", "_s).toStdString();
    EXPECT_EQ(events->mid(4), (QStringList{u"pop"_s, u"logout"_s}));
    EXPECT_EQ(nav.depth(), 1);
    clock.advance(1'000);
    pumpEvents();
    // Despite the several taps the callback ran once, and after its one second the last line shows
    // that it was allowed to finish.
    EXPECT_EQ(events->count(u"logout"_s), 1);
    EXPECT_EQ(events->back(), u"logged out"_s);

    // The controller goes with the screen and lets its sessions go once their
    // disconnects have finished.
    nav.replace(new QWidget);
    flushDeletes();
    // The departing controller disconnects its sessions again, so the clock has to move another
    // 100 ms before they can be released.
    clock.advance(SlowDisconnectSession::kDisconnectMs);
    pumpEvents();
    flushDeletes();
}

TEST_F(HomeShellScreenTest, TheMeItemsOpenTheirScreensAndBackReturns) {
    Navigator nav;
    HomeShell &home = shellIn(nav);
    showSection(home.state(), 3);
    struct Case {
        MeGridItem *item;
        QString page;
    };
    MePage *me = home.mePage();
    // The items are looked up once and used in all five rounds, so the Me page must keep them
    // while screens come and go above it.
    const Case cases[] = {{me->securityItem(), u"SecurityCenterPage"_s}, {me->languageItem(), u"LanguagePage"_s},
                          {me->aboutItem(), u"AboutPage"_s},           {me->reportItem(), u"LogViewPage"_s},
                          {me->feedbackItem(), u"FeedbackPage"_s}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.page.toStdString());
        QTest::mouseClick(c.item, Qt::LeftButton);
        ASSERT_EQ(nav.depth(), 2);
        EXPECT_EQ(nav.top()->objectName(), c.page);
        auto *back = nav.top()->findChild<QPushButton *>(u"backButton"_s);
        ASSERT_NE(back, nullptr);
        QTest::mouseClick(back, Qt::LeftButton);
        // The depth is back at 1 as soon as the click returns; deleting the page that was left is
        // done by the flush.
        EXPECT_EQ(nav.depth(), 1);
        EXPECT_EQ(nav.top(), &home);
        flushDeletes();
    }
}

TEST_F(HomeShellScreenTest, ACardsSettingsButtonOpensThatCardsSettings) {
    Navigator nav;
    HomeShell &home = shellIn(nav);
    HomePageState &s = home.state();
    s._devices = {card(1, kHomeShellScreenUid, u"甲车"_s), card(2, kOtherUid, u"乙车"_s)};
    s._currentDeviceId = s._devices.front().id;
    s._loadingBoundDevices = false;
    showSection(s, 1);
    // as_const keeps the loop from detaching the shared list, which would copy the cards and
    // invalidate references into it.
    for (const DeviceItem &item : std::as_const(s._devices)) {
        SCOPED_TRACE(item.name.toStdString());
        DeviceCard *shown = nullptr;
        for (DeviceCard *c : home.devicesSection()->findChildren<DeviceCard *>()) {
            // Matched by id and not by position, since the section is free to order its cards
            // differently from the list.
            if (c->cardId() == item.id) shown = c;
        }
        ASSERT_NE(shown, nullptr);
        ASSERT_NE(shown->settingsButton(), nullptr);
        QTest::mouseClick(shown->settingsButton(), Qt::LeftButton);
        ASSERT_EQ(nav.depth(), 2);
        auto *number = nav.top()->findChild<QLabel *>(u"deviceNumber"_s);
        ASSERT_NE(number, nullptr);
        // The uid tells whose settings were opened; checking the page type alone would pass even
        // if both buttons led to the current device.
        EXPECT_EQ(number->text(), u"设备号: "_s + item.uid);
        nav.pop();
        flushDeletes();
    }
}

// ---- the feedback screen against the cloud stand-in -------------------------------------

TEST(FeedbackPageOpening, FetchesFirstShowsWhatCameAndOnlyThenMarksRead) {
    TempHome home;
    CloudSimInstance cloud;
    CloudTestEnv env{cloud};
    // This test has no fixture, so it resets the shared services itself, here and again at the
    // end.
    AppAuthApi::resetForTests();
    FeedbackApi::resetForTests();
    L10n::resetForTests();
    const QString phone = u"13800138000"_s;
    cloudsim::SimUser user;
    user.phone = phone;
    user.password = u"secret-1"_s;
    const QString token = cloud.sim().addUser(user);
    // The token comes from the simulator's own user, so the requests made with this session are
    // accepted there as that user's.
    AppAuthApi::setCurrent(AppUserSession(token, phone, phone, u"user"_s, {}, AppMembership::defaults()));
    cloudsim::FeedbackStore &store = cloudsim::FeedbackStore::of(cloud.sim());
    const QString ticket = store.addTicket(phone, QJsonObject{{u"text"_s, u"录像断了"_s}});
    // The last fetch knew the ticket without a reply; the reply came after.
    ASSERT_TRUE(runTask(FeedbackApi::refresh(), 20'000));
    // Added after the client's fetch, so the client's copy lacks the reply and the page can show
    // it only by fetching again.
    ASSERT_TRUE(store.addStaffReply(phone, ticket, u"已为您修复"_s));
    // Forgets the calls made by the preparation, so the order checked below consists of the page's
    // own requests.
    store.clearCalls();

    Navigator nav(new QWidget);
    auto *page = new FeedbackPage;
    nav.push(page);
    nav.show();
    // The wait ends when the read request has reached the cloud. The reply is looked for right
    // after it, so it has to be on the page by the time the request is seen.
    ASSERT_TRUE(waitUntil([&] { return !store.calls(u"read"_s).isEmpty(); }, 20'000));
    QStringList replies;
    for (QWidget *reply : page->findChildren<QWidget *>(u"ticketReply"_s))
        replies << reply->findChild<QLabel *>(u"messageText"_s)->text();
    EXPECT_EQ(replies, QStringList{u"已为您修复"_s});
    QStringList order;
    for (const cloudsim::SimFeedbackCall &call : store.calls()) order << call.action;
    // Fetching comes before marking as read. In the opposite order a reply that the user has not
    // been shown could be counted as seen.
    EXPECT_EQ(order, (QStringList{u"mine"_s, u"read"_s}));
    // The client's count is waited for, since the answer to the request may still be on its way;
    // the cloud's own count is then compared directly.
    EXPECT_TRUE(waitUntil([] { return FeedbackApi::unread() == 0; }, 20'000));
    EXPECT_EQ(store.unreadCount(phone), 0);

    nav.pop();
    // Lets the popped page go before the services it uses are reset.
    pumpEvents();
    FeedbackApi::resetForTests();
    AppAuthApi::resetForTests();
}

}  // namespace

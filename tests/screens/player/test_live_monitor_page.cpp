// The latest-video screen: what it shows for each situation (start card,
// banner, chooser, overlays, badges), camera taps, and in three languages;
// then the hotspot's live stream played through it by libmpv.
#include "screens/player/live_monitor_page.h"

#include "core/app_clock.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "devices/local_device_link.h"
#include "hub/device_health_state.h"
#include "hub/device_live_state.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "models/app_settings_store.h"
#include "screens/home/home_shell.h"
#include "screens/player/device_video_player_page_view.h"
#include "screens/player/tesla_car_stage.h"
#include "screens/widgets/cell_signal_badge.h"
#include "screens/widgets/p2p_badge.h"
#include "cloud/app_auth_api.h"
#include "cloud/cloud_http.h"
#include "support/cloud_test_env.h"
#include "support/fake_clock.h"
#include "support/focus_walk.h"
#include "support/hotspot_subnet.h"
#include "support/stub_mqtt_session.h"
#include "support/media_tools.h"
#include "support/overlap.h"
#include "support/printed_lines.h"
#include "support/screen_shot.h"
#include "support/task_runner.h"
#include "support/temp_home.h"
#include "support/text_fit.h"

#include "hotspot_server.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace Qt::Literals::StringLiterals;

namespace {

// Two different uids, because DeviceStorageApi and LocalDeviceLink keep their state per uid and
// the chooser test needs two separate devices.
const QString kLiveMonitorPageUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kLiveMonitorPageOtherUid = u"FEDCBA9876543210FEDCBA9876543210"_s;
const AppLanguage kLiveMonitorPageLanguages[] = {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en};

DeviceItem card(const QString &id, const QString &uid, const QString &name, bool connected = true) {
    DeviceItem d;
    d.id = id;
    d.name = name;
    d.uid = uid;
    d.isConnected = connected;
    return d;
}

// A coroutine that ends without suspending; running() registers it as the stop routine of a view.
QCoro::Task<> nothingToWaitFor() {
    co_return;
}

// Pumps events until the condition holds. The condition is tested before the deadline, so it gets
// at least one try even with ms at 0. The deadline counts real time, so advancing the fake clock
// does not shorten it.
bool spinUntil(const std::function<bool()> &done, int ms = 15000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Clicks the centre of the widget and then runs the events the click queued, so that a check on
// the next line sees their effect.
void click(QWidget *w) {
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    QApplication::processEvents();
}

// Fixture for the page on a fake clock. Tests build a page with make(), then put it into a running
// or idle state by writing the state's fields with running() and idle(), which needs neither a
// network nor a device. The hub, the link and the language are process-wide, so they are reset
// before and after each test.
class LiveMonitorScreen : public ::testing::Test {
protected:
    void SetUp() override {
        LogBuffer::resetForTests();
        DeviceStorageApi::resetForTests();
        LocalDeviceLink::resetForTests();
        L10n::setLanguage(AppLanguage::zhHans);
    }
    void TearDown() override {
        // Clears the session first, so that the page is not destroyed in the middle of a view. A
        // test that never called make() has no page to clear.
        if (page) idle();
        page.reset();
        QApplication::processEvents();
        // The players' last presence commands wait for an answer that never
        // comes here: their time-outs end them.
        for (int i = 0; i < 12; ++i) {
            // Twelve steps of 5 s make one minute of fake time. Events run after each step, so a
            // time-out that leads to further timed work still sees that work end within the loop.
            clock.advance(5000);
            QApplication::processEvents();
        }
        // Reset only now, after the time-outs have run, so that late answers do not write into the
        // state the next test starts from.
        DeviceStorageApi::resetForTests();
        LocalDeviceLink::resetForTests();
        L10n::setLanguage(AppLanguage::zhHans);
    }

    // Replaces the page of an earlier call, so a reference returned before is dead after the next
    // make(). The default size is narrow and gives the column layout; 1200 x 700 gives landscape.
    LiveMonitorPage &make(QList<DeviceItem> devices, VehicleModel vehicle = VehicleModel::tesla,
                          AppLanguage language = AppLanguage::zhHans, bool hasDevices = true,
                          QSize size = QSize(420, 800)) {
        std::optional<QString> selected;
        // The first card is the selected one; an empty list leaves nothing selected, which is the
        // case without a device.
        if (!devices.isEmpty()) selected = devices.first().id;
        page = std::make_unique<LiveMonitorPage>(language, devices, selected,
                                                 [this](const QString &id) { chosen << id; }, vehicle, hasDevices,
                                                 false, true, false);
        page->resize(size);
        page->show();
        QApplication::processEvents();
        return *page;
    }

    // A session as a started view leaves it. Its stop runs a routine of
    // its own, so nothing reaches the cloud.
    void running(LiveSessionKind kind, const QUrl &url = QUrl(u"http://127.0.0.1:9/live.flv"_s)) {
        // Needs a selected device, since its uid becomes the uid of the session. The page must
        // therefore have been made with at least one card.
        LiveMonitorPageState &s = page->state();
        s._monitoring = true;
        s._sessionUid = s._selectedDevice()->uid;
        MonitorStartResult r;
        // Only a cloud view has isCss, a job id and a media sequence number. The badge test
        // expects the same two values in the player's configuration.
        r.isCss = kind == LiveSessionKind::cloud;
        r.uri = url;
        if (kind == LiveSessionKind::cloud) {
            r.jobId = u"lv000001"_s;
            r.mediaSeq = 3;
        }
        s._session = LiveMonitorSession{kind, r};
        DeviceStorageApi::registerP2pMonitor(*s._sessionUid, [] { return nothingToWaitFor(); });
        // The fields were written directly, so the page has to be told. Emitting once, after all
        // of them are set, keeps it from building a player out of a half-filled session.
        emit s.changed();
        QApplication::processEvents();
    }

    // Puts the state back by hand instead of going through the page's stop, so it calls no stop
    // routine. Tests of stopping click the real control.
    void idle() {
        LiveMonitorPageState &s = page->state();
        s._monitoring = false;
        s._starting = false;
        // Session and uid are cleared together, as running() sets them together.
        s._session.reset();
        s._sessionUid.reset();
        emit s.changed();
        QApplication::processEvents();
    }

    TempHome home;
    FakeClock clock;
    // Declared after clock and home, so even without TearDown's reset the page would be destroyed
    // before them.
    std::unique_ptr<LiveMonitorPage> page;
    // The ids the page reported through its selection callback, in order.
    QStringList chosen;
};

}  // namespace

TEST_F(LiveMonitorScreen, WithoutADeviceTheStartCardIsGreyAndATapSaysWhy) {
    struct Case {
        bool hasDevices;
        AppLanguage language;
        QString note;
    };
    // With no devices bound the note says so; with devices bound but an empty card list the page
    // is still connecting. The same text is expected on the card, in the title and in the snack
    // bar.
    for (const Case &c : {Case{false, AppLanguage::en, u"No device bound yet"_s},
                          Case{false, AppLanguage::zhHans, u"还没有绑定设备"_s},
                          Case{true, AppLanguage::zhHant, u"設備正在連接中…"_s}}) {
        SCOPED_TRACE(c.note.toStdString());
        // The language is set both process-wide and on the page, so texts from either source
        // agree.
        L10n::setLanguage(c.language);
        LiveMonitorPage &p = make({}, VehicleModel::tesla, c.language, c.hasDevices);
        EXPECT_FALSE(p.startCard()->values().enabled);
        EXPECT_EQ(p.startCard()->noteLabel()->text(), c.note);
        EXPECT_EQ(p.titleText(), c.note);
        EXPECT_FALSE(p.banner()->isVisible()) << "no device selected: no banner";
        EXPECT_TRUE(p.deviceChips().isEmpty());
        // The card is disabled but still takes the tap, and answers it with the reason.
        click(p.startCard());
        ASSERT_NE(p.snackBar(), nullptr);
        EXPECT_EQ(p.snackBar()->text(), c.note);
    }
}

TEST_F(LiveMonitorScreen, TheBannerTellsConnectingFromOffline) {
    LiveMonitorPage &p =
        make({card(u"a"_s, kLiveMonitorPageUid, u"我的特斯拉"_s, false)}, VehicleModel::tesla, AppLanguage::en);
    // The hub's connect grace begins with its first reading.
    ASSERT_TRUE(DeviceStorageApi::inConnectGrace());
    emit p.state().changed();
    EXPECT_TRUE(p.banner()->isVisible());
    EXPECT_EQ(p.bannerText()->text(), u"Connecting to device..."_s);
    EXPECT_FALSE(p.startCard()->values().enabled);
    // One second beyond the grace, so the result does not hang on how the exact limit is treated.
    clock.advance(DeviceStorageApi::kConnectGraceMs + 1000);
    emit p.state().changed();
    EXPECT_EQ(p.bannerText()->text(), u"Device offline, latest video unavailable for now"_s);
    EXPECT_EQ(p.startCard()->noteLabel()->text(), u"Device offline, latest video unavailable for now"_s);

    // Online: no banner, an enabled card without a note.
    QList<DeviceItem> devices{card(u"a"_s, kLiveMonitorPageUid, u"我的特斯拉"_s, true)};
    // configure() updates the same page rather than making a new one, as happens when a device
    // comes online while the screen is open. With one card there is no chooser, so the callback
    // can be null.
    p.configure(AppLanguage::en, devices, u"a"_s, nullptr, VehicleModel::tesla, true, false, true, false, {});
    EXPECT_FALSE(p.banner()->isVisible());
    EXPECT_TRUE(p.startCard()->values().enabled);
    // isHidden() asks about the label itself, whereas isVisible() would also be false if a parent
    // were hidden.
    EXPECT_TRUE(p.startCard()->noteLabel()->isHidden());
    EXPECT_EQ(p.startCard()->titleLabel()->text(), u"Play latest video"_s);

    // Starting: "Playing…", the note says it opens, a tap does nothing.
    p.state()._starting = true;
    emit p.state().changed();
    EXPECT_EQ(p.startCard()->titleLabel()->text(), u"Playing…"_s);
    EXPECT_EQ(p.startCard()->noteLabel()->text(), u"Opening latest video…"_s);
    EXPECT_TRUE(p.startCard()->values().active);
    EXPECT_TRUE(p.titleStopButton()->isVisible());
    click(p.startCard());
    // The snack bar may never have been created or may exist hidden; both mean that the tap gave
    // no notice.
    EXPECT_TRUE(!p.snackBar() || p.snackBar()->isHidden());
    p.state()._starting = false;

    // Another terminal streams: the card says so in blue.
    DeviceStorageApi::noteResourceOwners(kLiveMonitorPageUid, 987654, std::nullopt);
    emit p.state().changed();
    if (p.state().otherLive()) {
        EXPECT_TRUE(p.startCard()->hintLabel()->isVisible());
        EXPECT_EQ(p.startCard()->hintLabel()->text(), u"Another device is streaming now; wait for it to finish"_s);
    }
}

TEST_F(LiveMonitorScreen, TheChooserShowsFromTwoCardsAndStopsARunningView) {
    LiveMonitorPage &p = make({card(u"a"_s, kLiveMonitorPageUid, u"我的特斯拉"_s)});
    EXPECT_TRUE(p.deviceChips().isEmpty());
    // The chooser's container exists even with one card, it is only hidden. That is why this looks
    // at visibility and not at a null pointer.
    EXPECT_FALSE(p.findChild<QWidget *>(u"liveDeviceChips"_s)->isVisible());
    QList<DeviceItem> two{card(u"a"_s, kLiveMonitorPageUid, u"我的特斯拉"_s),
                          card(u"b"_s, kLiveMonitorPageOtherUid, u"老婆的车"_s)};
    p.configure(AppLanguage::zhHans, two, u"a"_s, [this](const QString &id) { chosen << id; }, VehicleModel::tesla,
                true, false, true, false, {});
    ASSERT_EQ(p.deviceChips().size(), 2);
    // A running view is needed for both taps: the first must leave it alone, the second must end
    // it.
    running(LiveSessionKind::hotspot);
    ASSERT_NE(p.player(), nullptr);
    click(p.deviceChips().at(0));  // the selected one: nothing
    EXPECT_TRUE(chosen.isEmpty());
    EXPECT_TRUE(p.state()._monitoring);
    click(p.deviceChips().at(1));
    // One id means that the tap on the selected chip reported nothing and the other tap reported
    // once. The callback only records the id and does not configure the page again, so the new
    // device name below comes from the page's own change of selection.
    EXPECT_EQ(chosen, QStringList{u"b"_s});
    EXPECT_FALSE(p.state()._monitoring) << "choosing another device stops the view";
    EXPECT_EQ(p.deviceName(), u"老婆的车"_s);
    EXPECT_FALSE(p.playerCard()->isVisible());
}

TEST_F(LiveMonitorScreen, TheMainAreaIsAColumnWhenNarrowAndARowWhenWide) {
    LiveMonitorPage &p = make({card(u"a"_s, kLiveMonitorPageUid, u"我的特斯拉"_s)});
    QWidget *main = p.findChild<QWidget *>(u"liveMain"_s);
    QWidget *video = p.findChild<QWidget *>(u"liveVideoArea"_s);
    ASSERT_TRUE(main && video);
    // Measured from the laid-out widget, so the expected sizes hold whatever height the rows
    // around the main area take.
    const int h = main->height();
    // The stage takes 38 % of the height within 150 to 210. A main area 500 high gives 190, one
    // 600 high would give 228 and is held at 210. The video gets the rest less a gap of 8.
    const int stageHeight = int(std::clamp(h * 0.38, 150.0, 210.0));
    EXPECT_EQ(p.stagePanel()->geometry(), QRect(0, h - stageHeight, main->width(), stageHeight));
    EXPECT_EQ(video->height(), h - stageHeight - 8);
    EXPECT_TRUE(p.titleRow()->isVisible());
    EXPECT_FALSE(p.landscape());

    p.resize(1200, 700);
    // The new layout is in place only after the resize has been processed, so sizes are read after
    // this.
    QApplication::processEvents();
    EXPECT_TRUE(p.landscape());
    EXPECT_FALSE(p.titleRow()->isVisible()) << "landscape: the main area alone";
    const int H = main->height();
    const int W = main->width();
    // In a row the stage is 72 % of the height wide, but at least 110 and at most 30 % of the
    // width. For a main area of 1200 x 700 that is 504, cut to 360, which leaves 1200 - 360 - 8 =
    // 832 for the video.
    const int stageWidth = int(std::clamp(H * 0.72, 110.0, W * 0.3));
    EXPECT_EQ(p.stagePanel()->geometry(), QRect(0, 0, stageWidth, H));
    EXPECT_EQ(video->geometry(), QRect(stageWidth + 8, 0, W - stageWidth - 8, H));

    // A Leap recorder: no stage, the video alone.
    QList<DeviceItem> devices{card(u"a"_s, kLiveMonitorPageUid, u"零跑"_s)};
    p.configure(AppLanguage::zhHans, devices, u"a"_s, nullptr, VehicleModel::leap, true, false, true, false, {});
    EXPECT_FALSE(p.stagePanel()->isVisible());
    // The page keeps its size, so W and H from above still apply: the video takes over the stage's
    // width and the gap as well.
    EXPECT_EQ(video->geometry(), QRect(0, 0, W, H));
    EXPECT_EQ(p.startCard()->values().subtitle, u"四路画面"_s);
}

TEST_F(LiveMonitorScreen, TheBadgeFollowsTheSessionKind) {
    struct Case {
        VehicleModel vehicle;
        LiveSessionKind kind;
        QString letter;
        bool signal;
        bool compact;
    };
    // Noted once for all cases. The hotspot cases thus have a reading too, and still must show no
    // signal badge, because the picture does not come over the cellular link.
    DeviceStorageApi::noteSignal(kLiveMonitorPageUid, 20);
    // Covers both layouts of the badges: compact means that the letter badge sits inside the
    // signal badge, which here happens for a Leap car over the cloud.
    for (const Case &c : {Case{VehicleModel::tesla, LiveSessionKind::peerToPeer, u"P"_s, true, false},
                          Case{VehicleModel::tesla, LiveSessionKind::hotspot, u"W"_s, false, false},
                          Case{VehicleModel::tesla, LiveSessionKind::cloud, u"4G"_s, true, false},
                          Case{VehicleModel::leap, LiveSessionKind::cloud, u"4G"_s, true, true},
                          Case{VehicleModel::leap, LiveSessionKind::hotspot, u"W"_s, false, false}}) {
        SCOPED_TRACE(c.letter.toStdString() + (c.compact ? " compact" : ""));
        LiveMonitorPage &p = make({card(u"a"_s, kLiveMonitorPageUid, u"我的特斯拉"_s)}, c.vehicle);
        running(c.kind);
        ASSERT_NE(p.p2pBadge(), nullptr);
        EXPECT_EQ(p.p2pBadge()->text(), c.letter);
        EXPECT_EQ(p.p2pBadge()->badgeSize().height(), 16);
        // The badge has to be present exactly when the case says so, so an extra one fails as well
        // as a missing one.
        EXPECT_EQ(p.signalBadge() != nullptr, c.signal);
        if (p.signalBadge()) {
            EXPECT_EQ(p.signalBadge()->p2pBadge() != nullptr, c.compact);
            EXPECT_EQ(p.signalBadge()->level().has_value(), true);
        }
        EXPECT_EQ(p.cameraPill()->isVisible(), c.vehicle != VehicleModel::leap);
        // The embedded player is told the kind.
        ASSERT_NE(p.player(), nullptr);
        const DeviceVideoPlayerPage &cfg = p.player()->state().config();
        EXPECT_TRUE(cfg.live);
        EXPECT_TRUE(cfg.embedded);
        // The two flags are independent: peer to peer is direct and cellular, the hotspot is
        // direct only, the cloud is cellular only.
        EXPECT_EQ(cfg.direct, c.kind != LiveSessionKind::cloud);
        EXPECT_EQ(cfg.viaCellular, c.kind != LiveSessionKind::hotspot);
        // A Leap car shows four views in one picture, so it has no single camera in the
        // configuration and no camera pill on the page.
        EXPECT_EQ(cfg.leapQuad, c.vehicle == VehicleModel::leap);
        EXPECT_EQ(cfg.camera.has_value(), c.vehicle != VehicleModel::leap);
        if (c.kind == LiveSessionKind::cloud) {
            EXPECT_EQ(cfg.monitorJobId, std::optional(u"lv000001"_s));
            EXPECT_EQ(cfg.monitorMediaSeq, std::optional(3));
        }
        if (c.kind == LiveSessionKind::peerToPeer && c.vehicle == VehicleModel::tesla) {
            EXPECT_EQ(cfg.title, u"前视 · P2P 直连"_s);
        }
        if (c.kind == LiveSessionKind::hotspot && c.vehicle == VehicleModel::tesla) {
            EXPECT_EQ(cfg.title, u"前视 · 热点直连"_s);
        }
        // Ends the session before the next case replaces the page.
        idle();
    }
}

TEST_F(LiveMonitorScreen, OnePlayerPerSessionToldOfCameraChanges) {
    LiveMonitorPage &p = make({card(u"a"_s, kLiveMonitorPageUid, u"我的特斯拉"_s)});
    running(LiveSessionKind::cloud);
    // A QPointer becomes null when the widget is destroyed, so it can later show that the old
    // player is really gone and not just hidden.
    QPointer<DeviceVideoPlayerPageView> first = p.player();
    ASSERT_TRUE(first);
    // Rebuilds (every second while it runs) keep the player.
    clock.advance(3000);
    QApplication::processEvents();
    EXPECT_EQ(p.player(), first.data());
    // A camera tap reaches the player through its configuration, and the
    // cloud session asks the device over presence (nothing to send here).
    p.state()._onCameraTap(TeslaCamera::back, false);
    QApplication::processEvents();
    EXPECT_EQ(p.player()->state().config().camera, std::optional(TeslaCamera::back));
    // The hub remembers the choice per device under the camera's stored name.
    EXPECT_EQ(DeviceStorageApi::lastMonitorCam(kLiveMonitorPageUid), std::optional(u"back"_s));
    EXPECT_TRUE(printed(u"[LIVE-APP] request cam=back playing=true starting=false same=false"_s))
        << printedLines().join(u'\n').toStdString();
    // The view ends: the start card comes back, the player goes.
    idle();
    QApplication::processEvents();
    // The page drops the player with a deferred delete, which processEvents() alone may leave
    // pending. Sending these events explicitly makes the check below dependable.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first);
    EXPECT_TRUE(p.startCard()->isVisible());
    // A new session gets a new player.
    running(LiveSessionKind::hotspot);
    EXPECT_NE(p.player(), nullptr);
}

TEST_F(LiveMonitorScreen, WaitingForNewFootageAndTheClipClock) {
    LiveMonitorPage &p = make({card(u"a"_s, kLiveMonitorPageUid, u"我的特斯拉"_s)});
    running(LiveSessionKind::cloud);
    LiveMonitorPageState &s = p.state();
    struct Case {
        qint64 waitedMs;
        std::optional<QString> banner;
    };
    // Both limits are tested from each side by one millisecond: the first notice begins at 4500
    // ms, the second replaces it at 75000 ms.
    for (const Case &c : {Case{4499, std::nullopt}, Case{4500, u"等待车辆新录像…"_s},
                          Case{74999, u"等待车辆新录像…"_s},
                          Case{75000, u"车端暂无新录像(车没在录制),画面停在最后一段;有新片段会自动接上"_s}}) {
        SCOPED_TRACE(c.waitedMs);
        // Dated back from the current time instead of advancing the clock, so no timer of the page
        // fires in between. The fake clock stands still, which makes a step of one millisecond
        // exact.
        s._waitSinceMs = AppClock::nowMs() - c.waitedMs;
        emit s.changed();
        EXPECT_EQ(p.waitBanner()->isVisible(), c.banner.has_value());
        if (c.banner) {
            EXPECT_EQ(p.waitBanner()->text(), *c.banner);
        }
    }
    // Ends the waiting state, so the clip clock is checked without the banner.
    s._waitSinceMs.reset();

    // The clip clock: the clip's capture time plus the picture's offset.
    EXPECT_FALSE(p.clipClock()->isVisible());
    // The capture time is read from the clip's name: 10-00-00 is 10:00:00, and an offset of 61000
    // ms makes it 10:01:01. Until a name is noted for the uid, the clock stays hidden.
    DeviceStorageApi::lastTeslaLiveClipName.insert(kLiveMonitorPageUid, u"2024-05-01_10-00-00-front.mp4"_s);
    DeviceStorageApi::lastTeslaLivePtsMs.insert(kLiveMonitorPageUid, 61'000);
    emit s.changed();
    ASSERT_TRUE(p.clipClock()->isVisible());
    const std::optional<QDateTime> at = s._clipWallClock();
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->time(), QTime(10, 1, 1));
    EXPECT_EQ(p.clipClock()->text(), formatClipClock(*at));
    // A Li car shows none.
    QList<DeviceItem> devices{card(u"a"_s, kLiveMonitorPageUid, u"理想"_s)};
    // The clip name and offset are still noted, so only the vehicle model can be what hides the
    // clock.
    p.configure(AppLanguage::zhHans, devices, u"a"_s, nullptr, VehicleModel::li, true, false, true, false, {});
    EXPECT_FALSE(p.clipClock()->isVisible());
}

TEST_F(LiveMonitorScreen, AClosedRebootHintStaysAway) {
    LiveMonitorPage &p = make({card(u"a"_s, kLiveMonitorPageUid, u"我的特斯拉"_s)});
    running(LiveSessionKind::cloud);
    EXPECT_FALSE(p.rebootHint()->isVisible());
    // No changed() is emitted by hand here: noting the hint has to reach the page by itself.
    DeviceStorageApi::noteRebootHint(kLiveMonitorPageUid, true);
    QApplication::processEvents();
    ASSERT_TRUE(p.rebootHint()->isVisible());
    EXPECT_EQ(p.rebootButton()->text(), u"重启设备"_s);
    click(p.rebootClose());
    EXPECT_FALSE(p.rebootHint()->isVisible());
    // The hint is withdrawn and raised again. Once the user has closed it, a new raise must not
    // bring it back on this page.
    DeviceStorageApi::noteRebootHint(kLiveMonitorPageUid, false);
    DeviceStorageApi::noteRebootHint(kLiveMonitorPageUid, true);
    QApplication::processEvents();
    EXPECT_FALSE(p.rebootHint()->isVisible());
    // A hotspot session never shows it.
    LiveMonitorPage &q = make({card(u"a"_s, kLiveMonitorPageUid, u"我的特斯拉"_s)});
    running(LiveSessionKind::hotspot);
    EXPECT_FALSE(q.rebootHint()->isVisible());
}

TEST_F(LiveMonitorScreen, AStageTapSelectsTheCameraAndAMissingOneFallsBackToFront) {
    LiveMonitorPage &p =
        make({card(u"a"_s, kLiveMonitorPageUid, u"我的特斯拉"_s)}, VehicleModel::tesla, AppLanguage::en);
    LiveMonitorPageState &s = p.state();
    // Nothing runs and the device cannot start (no link): the tap only selects.
    s._onCameraTap(TeslaCamera::leftPillar, false);
    EXPECT_EQ(s._camera, TeslaCamera::leftPillar);
    EXPECT_EQ(p.stage()->config().selected, TeslaCamera::leftPillar);
    // The choice is noted for the device even though no view runs.
    EXPECT_EQ(DeviceStorageApi::lastMonitorCam(kLiveMonitorPageUid), std::optional(u"left_pillar"_s));
    EXPECT_EQ(p.startCard()->values().subtitle, s._camLabel(TeslaCamera::leftPillar));

    // The device streams back and front only: within a second, front.
    DeviceStorageApi::lastTeslaLiveCams.insert(kLiveMonitorPageUid, {u"back"_s, u"front"_s});
    // The page compares the selection with the device's list once a second, so one second of fake
    // time brings on exactly that check.
    clock.advance(1000);
    QApplication::processEvents();
    // Front is preferred although back comes first in the list. Only when front is missing does
    // the first entry win, as the next step shows with a list of back alone.
    EXPECT_EQ(s._camera, TeslaCamera::front);
    EXPECT_EQ(p.stage()->config().selected, TeslaCamera::front);
    EXPECT_TRUE(printed(u"[LIVE-APP] cam left_pillar not recorded by this car, select front"_s))
        << printedLines().join(u'\n').toStdString();
    // Back only: the first it records.
    DeviceStorageApi::lastTeslaLiveCams.insert(kLiveMonitorPageUid, {u"back"_s});
    clock.advance(1000);
    EXPECT_EQ(s._camera, TeslaCamera::back);
    // Not while a view runs.
    DeviceStorageApi::lastTeslaLiveCams.insert(kLiveMonitorPageUid, {u"front"_s});
    // The list now lacks the selected camera, the same situation that moved the selection above. A
    // running view suspends that correction, so the picture is not switched under the viewer.
    running(LiveSessionKind::peerToPeer);
    clock.advance(1000);
    EXPECT_EQ(s._camera, TeslaCamera::back);
    // The same camera during a view: logged and noted, nothing sent.
    s._onCameraTap(TeslaCamera::back, false);
    // same=true, because back is already selected, while playing=true comes from the session set
    // above.
    EXPECT_TRUE(printed(u"[LIVE-APP] request cam=back playing=true starting=false same=true"_s));
}

TEST_F(LiveMonitorScreen, LandscapeHasTheStopPill) {
    // Made wide from the start, so the page never had the narrow layout before it shows the pill.
    LiveMonitorPage &p = make({card(u"a"_s, kLiveMonitorPageUid, u"我的特斯拉"_s)}, VehicleModel::tesla,
                              AppLanguage::zhHans, true, QSize(1200, 700));
    running(LiveSessionKind::hotspot);
    EXPECT_TRUE(p.stopPill()->isVisible());
    EXPECT_FALSE(p.titleStopButton()->isVisible()) << "no title row in landscape";
    click(p.stopPill());
    // The click goes through the page's real stop, which runs as a coroutine and may need several
    // turns of the event loop, so the result is waited for.
    ASSERT_TRUE(spinUntil([&] { return !p.state()._monitoring; }, 3000));
    EXPECT_FALSE(p.stopPill()->isVisible());
    EXPECT_TRUE(p.startCard()->isVisible());
}

// Space leaves a running view running wherever the focus is: where the start
// card's tap left it, and at every stop of Tab, on a narrow screen (the
// title row's Stop) and a wide one (the Stop pill over the picture).
TEST_F(LiveMonitorScreen, SpaceNeverStopsTheView) {
    // Each width shows its own stop control, and either could be triggered by Space if it got the
    // focus.
    for (const QSize size : {QSize(420, 800), QSize(1200, 700)}) {
        SCOPED_TRACE(size.width());
        LiveMonitorPage &p = make({card(u"a"_s, kLiveMonitorPageUid, u"我的特斯拉"_s)}, VehicleModel::tesla,
                                  AppLanguage::zhHans, true, size);
        p.activateWindow();
        // Key focus exists only in an active window; without this wait focusWidget() could be
        // null.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&p));
        // Puts the focus where a tap would leave it. When the view starts, the card gives way to
        // the player, and where the focus goes then is up to Qt and the page, which is what the
        // first check is about.
        p.startCard()->setFocus(Qt::MouseFocusReason);
        running(LiveSessionKind::hotspot);
        const QPointer<DeviceVideoPlayerPageView> player = p.player();
        ASSERT_TRUE(player);
        // Some stop control must be on screen, otherwise Space would have nothing to trigger and
        // the test would prove nothing.
        ASSERT_TRUE(p.titleStopButton()->isVisible() || p.stopPill()->isVisible());
        // An ASSERT in this lambda leaves only the lambda, so the walk goes on to the next stop
        // after a failure.
        const auto spaceKeepsItRunning = [&](const QString &where) {
            SCOPED_TRACE(where.toStdString());
            QWidget *focus = QApplication::focusWidget();
            ASSERT_NE(focus, nullptr);
            QTest::keyClick(focus, Qt::Key_Space);
            QApplication::processEvents();
            EXPECT_TRUE(p.state()._monitoring);
            // Besides the flag, the player must be the same object. A view that was stopped and
            // started again would pass the check of the flag but not this one.
            EXPECT_EQ(p.player(), player.data());
        };
        spaceKeepsItRunning(u"as it starts"_s);
        // The check runs at each stop of the walk, with Space pressed on the widget that has the
        // focus at that moment.
        const QList<QPointer<QWidget>> stops = walkFocusWithTab(&p, [&](QWidget *focus) {
            spaceKeepsItRunning(u"on "_s + focus->metaObject()->className() + u" "_s + focus->objectName());
        });
        // With no stops at all the callback would not have run and the walk would have checked
        // nothing.
        EXPECT_GE(stops.size(), 1);
        idle();
    }
}

namespace {

// The pills over the picture (the camera, the clock, the banner, the reboot
// hint, the stop pill and the badges) stay apart and inside the card.
void expectOverlaysApart(LiveMonitorPage &p, const QString &where) {
    // Needs a running session: without a player card there is no picture to lay the pills over.
    QWidget &card = *p.playerCard();
    // Only direct children of the card are searched, so a widget of the same name deeper in the
    // player is not taken.
    const QWidget *topRight = card.findChild<QWidget *>(u"liveTopRight"_s, Qt::FindDirectChildrenOnly);
    const QList<NamedBox> boxes = overlayBoxes(card, p.player(), {topRight});
    expectBoxesApart(boxes, where);
    // Boxes can be apart and still stick out, so the edges are checked separately. A box that just
    // touches the edge counts as inside.
    for (const NamedBox &box : boxes)
        EXPECT_TRUE(QRectF(card.rect()).contains(box.second))
            << where.toStdString() << ": " << boxText(box) << " leaves the card";
}

}  // namespace

TEST_F(LiveMonitorScreen, RendersInEveryLanguage) {
    // Gives the signal badge a level, so it takes part in the check for overlaps.
    DeviceStorageApi::noteSignal(kLiveMonitorPageUid, 18);
    for (const AppLanguage language : kLiveMonitorPageLanguages) {
        SCOPED_TRACE(storedWord(language).toStdString());
        // Two cards bring up the device chooser, so its labels are measured for fit as well.
        LiveMonitorPage &p = make(
            {card(u"a"_s, kLiveMonitorPageUid, u"我的特斯拉"_s), card(u"b"_s, kLiveMonitorPageOtherUid, u"老婆的车"_s)},
            VehicleModel::tesla, language);
        // One page goes through four pictures per language: start card, playing, landscape and
        // offline. Each builds on the state left by the one before.
        ASSERT_TRUE(renderScreen(p, u"live_monitor_start"_s, language, QSize(420, 800)));
        expectLabelsFit(p);
        expectStagePinsApart(*p.stage(), u"live_monitor_start"_s);
        running(LiveSessionKind::peerToPeer);
        // 5000 ms is past the 4500 ms limit, so the waiting banner is shown. Together with the
        // clip clock and the reboot hint this puts as many pills as possible over the picture.
        p.state()._waitSinceMs = AppClock::nowMs() - 5000;
        DeviceStorageApi::lastTeslaLiveClipName.insert(kLiveMonitorPageUid, u"2024-05-01_10-00-00-front.mp4"_s);
        DeviceStorageApi::lastTeslaLivePtsMs.insert(kLiveMonitorPageUid, 1500);
        DeviceStorageApi::noteRebootHint(kLiveMonitorPageUid, true);
        ASSERT_TRUE(renderScreen(p, u"live_monitor_playing"_s, language, QSize(420, 800)));
        // Makes sure the pills are really there; the check for overlaps would otherwise pass with
        // nothing to compare.
        ASSERT_TRUE(p.rebootHint()->isVisible() && p.clipClock()->isVisible() && p.waitBanner()->isVisible());
        expectOverlaysApart(p, u"live_monitor_playing"_s);
        expectStagePinsApart(*p.stage(), u"live_monitor_playing"_s);
        ASSERT_TRUE(renderScreen(p, u"live_monitor_landscape"_s, language, QSize(1200, 700)));
        EXPECT_TRUE(p.stopPill()->isVisible());
        expectOverlaysApart(p, u"live_monitor_landscape"_s);
        expectStagePinsApart(*p.stage(), u"live_monitor_landscape"_s);
        // The hint lives in the hub and not in the page, so it would carry over into the next
        // language.
        DeviceStorageApi::noteRebootHint(kLiveMonitorPageUid, false);
        idle();
        QList<DeviceItem> offline{card(u"a"_s, kLiveMonitorPageUid, u"我的特斯拉"_s, false)};
        // Passes the connect grace, so the offline text is rendered and not the one for
        // connecting.
        clock.advance(DeviceStorageApi::kConnectGraceMs + 1000);
        p.configure(language, offline, u"a"_s, nullptr, VehicleModel::li, true, false, true, false, {});
        ASSERT_TRUE(renderScreen(p, u"live_monitor_offline_li"_s, language, QSize(420, 800)));
        expectLabelsFit(p);
        expectStagePinsApart(*p.stage(), u"live_monitor_offline_li"_s);
        // The clip names outlive the page too. With the list cleared, the next language starts
        // without a clip clock.
        DeviceStorageApi::lastTeslaLiveClipName.clear();
    }
}

namespace {

// An FLV with a moving picture, made once by ffmpeg.
QString liveFlv() {
    // Returns the path of the test video, or an empty string if ffmpeg failed; callers check for
    // that before they use it.
    const QString path = media::workDir() + u"/live_view_320x240.flv"_s;
    // A clip from an earlier test or run is reused, so encoding is paid for once per work
    // directory.
    if (QFile::exists(path)) return path;
    // 20 s at 25 pictures a second are 500 pictures. A key frame every 25 gives one per second, so
    // a player can begin to show the stream quickly.
    const media::ToolRun run = media::runTool(
        u"ffmpeg"_s, {u"-v"_s, u"error"_s, u"-y"_s, u"-f"_s, u"lavfi"_s, u"-i"_s, u"testsrc2=size=320x240:rate=25"_s,
                      u"-t"_s, u"20"_s, u"-c:v"_s, u"libx264"_s, u"-preset"_s, u"ultrafast"_s, u"-tune"_s,
                      u"zerolatency"_s, u"-g"_s, u"25"_s, u"-pix_fmt"_s, u"yuv420p"_s, u"-f"_s, u"flv"_s, path});
    return run.ok() ? path : QString();
}

// Real time, a real hotspot stand-in on loopback and libmpv.
class LiveMonitorEndToEnd : public ::testing::Test {
protected:
    // Same resets as the page fixture, but no fake clock: sockets and libmpv run in real time, so
    // these tests wait with spinUntil().
    void SetUp() override {
        LogBuffer::resetForTests();
        DeviceStorageApi::resetForTests();
        LocalDeviceLink::resetForTests();
        L10n::setLanguage(AppLanguage::zhHans);
    }
    void TearDown() override {
        QApplication::processEvents();
        DeviceStorageApi::resetForTests();
        LocalDeviceLink::resetForTests();
    }
    TempHome home;
};

}  // namespace

TEST_F(LiveMonitorEndToEnd, TheHotspotsLiveStreamPlaysInTheView) {
    // Made before anything else, so a missing or failing ffmpeg ends the test with its own error
    // text.
    const QString flv = liveFlv();
    ASSERT_FALSE(flv.isEmpty()) << media::lastError().toStdString();
    HotspotSubnet subnet;  // this computer on the device's hotspot
    devicesim::HotspotServer hotspot;
    QString error;
    // Port 0 lets the system pick a free one. The chosen port is read back and stored in the
    // preferences below.
    ASSERT_TRUE(hotspot.start(0, QHostAddress(QHostAddress::LocalHost), &error)) << error.toStdString();
    hotspot.info().uid = kLiveMonitorPageUid;
    // The server and LocalDeviceLink have to hold the same code, which is why it is set here and
    // noted again for the uid further down.
    hotspot.setPairCode(u"pair-8ch"_s);
    hotspot.setLiveFile(flv);
    // Host and port must be stored before probe() runs, since they point it at loopback instead of
    // a real hotspot.
    Prefs::setString(QString::fromLatin1(LocalDeviceLink::kHotspotHostKey), u"127.0.0.1"_s);
    Prefs::setInt(QString::fromLatin1(LocalDeviceLink::kHotspotPortKey), hotspot.port());
    LocalDeviceLink::notePairCode(kLiveMonitorPageUid, u"pair-8ch"_s);
    // The probe returns the uid of the device that answered. It has to be the card's uid, or the
    // page would not treat the card as reachable.
    ASSERT_EQ(runTask(LocalDeviceLink::probe()), std::optional<QString>(kLiveMonitorPageUid));

    // The card is offline for the cloud; the hotspot link makes it reachable.
    LiveMonitorPage page(AppLanguage::zhHans, {card(u"a"_s, kLiveMonitorPageUid, u"我的特斯拉"_s, false)}, u"a"_s,
                         nullptr, VehicleModel::tesla, true, false, true, false);
    page.resize(420, 800);
    page.show();
    QApplication::processEvents();
    EXPECT_FALSE(page.banner()->isVisible());
    ASSERT_TRUE(page.startCard()->values().enabled);
    // With true the tap selects the camera and also starts the view, without a click on the start
    // card.
    page.state()._onCameraTap(TeslaCamera::rightRepeater, true);
    ASSERT_TRUE(spinUntil([&] { return page.player() != nullptr; })) << printedLines().join(u'\n').toStdString();
    EXPECT_EQ(page.state().sessionKind(), std::optional(LiveSessionKind::hotspot));
    // One request, for the tapped camera: the view must not ask for front first and switch
    // afterwards.
    EXPECT_EQ(hotspot.cameraRequests(), QStringList{u"right_repeater"_s});
    EXPECT_EQ(page.p2pBadge()->text(), u"W"_s);
    EXPECT_EQ(page.player()->state().config().title, u"右后 · 热点直连"_s);
    EXPECT_EQ(page.player()->state().config().url->path(), u"/live.flv"_s);
    // The player exists well before it shows anything. This flag is set once a picture has
    // arrived, so it shows that the stream was really decoded. The player is tested again each
    // time because it may go away during the wait.
    ASSERT_TRUE(spinUntil([&] { return page.player() && page.player()->state()._everHadFrame; }, 30000))
        << printedLines().join(u'\n').toStdString();
    // A camera tap during the view goes to the hotspot.
    page.state()._onCameraTap(TeslaCamera::back, false);
    // Two in total: the one that started the view and this one.
    ASSERT_TRUE(spinUntil([&] { return hotspot.cameraRequests().size() == 2; }, 5000));
    EXPECT_EQ(hotspot.cameraRequests().last(), u"back"_s);
    EXPECT_EQ(page.player()->state().config().camera, std::optional(TeslaCamera::back));
    // Stopping ends it; no cloud call goes out for a hotspot view.
    click(page.stopPill()->isVisible() ? static_cast<QWidget *>(page.stopPill()) : page.titleStopButton());
    ASSERT_TRUE(spinUntil([&] { return !page.state()._monitoring && page.player() == nullptr; }, 5000));
    EXPECT_TRUE(printed(u"[MONITOR] stop hotspot-local live uid="_s + kLiveMonitorPageUid))
        << printedLines().join(u'\n').toStdString();
}

namespace {

// The cloud's live push: the cloud stand-in starts jobs; the test serves each
// job's play path with the FLV. The device's MQTT side is a session that goes
// nowhere but counts as connected.
class LiveMonitorCloudEndToEnd : public LiveMonitorEndToEnd {
protected:
    void SetUp() override {
        // The base resets come first and the sign-in after all resets, since a reset would throw
        // away the session or the registration made here.
        LiveMonitorEndToEnd::SetUp();
        CloudHttp::resetForTests();
        AppAuthApi::resetForTests();
        CloudTestEnv::signInWithDevice(cloud.sim(), u"13800000000"_s, kLiveMonitorPageUid);
        // The hub is given a pointer to a member of the fixture. TearDown resets the hub while
        // that member is still alive.
        DeviceStorageApi::registerMqttSession(kLiveMonitorPageUid, &session);
    }
    void TearDown() override {
        LiveMonitorEndToEnd::TearDown();
        AppAuthApi::resetForTests();
        CloudHttp::resetForTests();
    }
    // The journal keeps growing during a test, so the counts are totals since its start and not
    // per step.
    QList<cloudsim::JournalEntry> requests(const QString &rest) {
        return cloud.sim().journal(u"/api/app/device/"_s + kLiveMonitorPageUid + rest);
    }
    void serveJob(const QString &job, const QString &flv) {
        QFile f(flv);
        // Read once and captured by value, so each request for the job gets the same bytes. If the
        // file cannot be opened, the body is empty and no picture will arrive.
        const QByteArray body = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        cloud.sim().addRoute("GET", u"/live/"_s + job + u".flv"_s, [body](const cloudsim::HttpRequest &) {
            cloudsim::HttpResponse r;
            r.contentType = "video/x-flv";
            r.body = body;
            return r;
        });
    }
    CloudSimInstance cloud;
    // Built on cloud, so it has to be declared after it; it is also destroyed first.
    CloudTestEnv env{cloud};
    StubMqttSession session{kLiveMonitorPageUid};
};

}  // namespace

TEST_F(LiveMonitorCloudEndToEnd, TheJobsStreamPlaysAndAStopDuringASlowStartStopsTwice) {
    const QString flv = liveFlv();
    ASSERT_FALSE(flv.isEmpty()) << media::lastError().toStdString();
    // The route must exist before the start, because the player opens the address as soon as it
    // has the job. The first job of a fresh cloud is lv000001, as the configuration checked below
    // confirms.
    serveJob(u"lv000001"_s, flv);
    LiveMonitorPage page(AppLanguage::en, {card(u"a"_s, kLiveMonitorPageUid, u"My Tesla"_s, true)}, u"a"_s, nullptr,
                         VehicleModel::tesla, true, false, true, false);
    page.resize(420, 800);
    page.show();
    QApplication::processEvents();
    ASSERT_TRUE(page.startCard()->values().enabled);
    click(page.startCard());
    ASSERT_TRUE(spinUntil([&] { return page.player() != nullptr; })) << printedLines().join(u'\n').toStdString();
    EXPECT_EQ(page.state().sessionKind(), std::optional(LiveSessionKind::cloud));
    EXPECT_EQ(page.p2pBadge()->text(), u"4G"_s);
    ASSERT_NE(page.signalBadge(), nullptr);
    const DeviceVideoPlayerPage &cfg = page.player()->state().config();
    EXPECT_EQ(cfg.url->path(), u"/live/lv000001.flv"_s);
    EXPECT_EQ(cfg.monitorJobId, std::optional(u"lv000001"_s));
    EXPECT_FALSE(cfg.direct);
    EXPECT_TRUE(cfg.viaCellular);
    // The device reports its push and the cloud's "css_ready" opens the gate.
    DeviceStorageApi::noteMonitorState(kLiveMonitorPageUid, u"rtmp_streaming"_s, false);
    DeviceStorageApi::noteMonitorState(kLiveMonitorPageUid, u"css_ready"_s, true);
    ASSERT_TRUE(spinUntil([&] { return page.player() && page.player()->state()._everHadFrame; }, 30000))
        << printedLines().join(u'\n').toStdString();
    click(page.titleStopButton());
    // The first stop of the test, which the later counts include.
    ASSERT_TRUE(spinUntil([&] { return requests(u"/monitor/stop"_s).size() == 1; }, 5000));
    EXPECT_FALSE(page.state()._monitoring);

    // A slow start stopped by the user: the stop goes out at once, and again
    // when the late job arrives; the view stays idle.
    cloud.sim().addFault(u"/api/app/device/"_s + kLiveMonitorPageUid + u"/monitor/start"_s,
                         cloudsim::Fault::delay(600).count(1));
    click(page.startCard());
    // The second start is in the journal while its answer is still held back, so the page is
    // caught in the starting state.
    ASSERT_TRUE(spinUntil([&] { return requests(u"/monitor/start"_s).size() == 2; }, 5000));
    ASSERT_TRUE(page.state()._starting);
    ASSERT_TRUE(page.titleStopButton()->isVisible());
    click(page.titleStopButton());
    // One stop from the first view, one from the click and one when the late job arrives make
    // three.
    ASSERT_TRUE(spinUntil([&] { return requests(u"/monitor/stop"_s).size() == 3; }, 10000));
    // Waits a little longer, so that a fourth stop or a view started late by the answer would
    // still be noticed.
    pumpEvents(200);
    EXPECT_EQ(requests(u"/monitor/stop"_s).size(), 3);
    EXPECT_FALSE(page.state()._monitoring);
    EXPECT_FALSE(page.state()._starting);
    EXPECT_EQ(page.player(), nullptr);
    EXPECT_TRUE(page.startCard()->isVisible());

    // 1409: the server's own text as the notice.
    cloud.sim().addFault(u"/api/app/device/"_s + kLiveMonitorPageUid + u"/monitor/start"_s,
                         cloudsim::Fault::status(409, R"({"code":1409,"message":"设备正在被其他终端使用"})").count(1));
    click(page.startCard());
    ASSERT_TRUE(spinUntil([&] { return page.snackBar() && page.snackBar()->isVisible(); }, 5000));
    EXPECT_EQ(page.snackBar()->text(), u"设备正在被其他终端使用"_s);
    // A refused start must leave no view behind.
    EXPECT_FALSE(page.state()._monitoring);
}

// The latest-video screen's state: the start guards, the hotspot source
// against the device's hotspot stand-in, the hub hooks it holds, the
// device-offline grace and the recovery table of a lost peer-to-peer view,
// on the fake clock.
#include "core/app_lifecycle.h"
#include "core/hook_slot.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "devices/local_device_link.h"
#include "hub/device_health_state.h"
#include "hub/device_live_state.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "p2p/p2p_live_receiver.h"
#include "playback/live_monitor_page_state.h"
#include "device_call_state.h"
#include "hotspot_server.h"
#include "cloud/app_auth_api.h"
#include "cloud/cloud_http.h"
#include "support/hotspot_subnet.h"
#include "support/cloud_test_env.h"
#include "support/fake_clock.h"
#include "support/stub_mqtt_session.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace Qt::Literals::StringLiterals;

namespace {

// One device id is used for the cards, the static registries and the cloud paths. The guard table
// below also spells it out inside an expected log line, so both must change together.
const QString kLiveMonitorPageStateUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kLiveMonitorPageStateCode = u"pair-8ch"_s;

DeviceItem card(const QString &id, const QString &uid, bool connected) {
    DeviceItem d;
    d.id = id;
    d.name = u"Car "_s + id;
    d.uid = uid;
    d.isConnected = connected;
    return d;
}

// One flag moves two fields: with onLive false the config also yields to the storage tab, which
// makes the state refuse to start. The loss table uses this to keep restarts out of its way. The
// hasDevices field stays true even for an empty list.
LiveMonitorConfig configFor(QList<DeviceItem> devices, bool onLive = true) {
    LiveMonitorConfig c;
    c.language = AppLanguage::en;
    c.devices = std::move(devices);
    c.hasDevices = true;
    c.onLive = onLive;
    c.yieldToStorage = !onLive;
    return c;
}

// A finished coroutine for stop routines that have nothing to await.
QCoro::Task<> nothingToWaitFor() {
    co_return;
}

// A peer-to-peer path that goes nowhere: the loss table needs a receiver,
// not a device.
class IdleLink : public P2pLiveLink {
public:
    // Reports each packet as sent and drops it. As listen discards its handlers too, no packet and
    // no close event ever reaches the receiver, so a loss happens only when a test calls for it.
    bool send(P2pPacketType, QByteArrayView) override { return true; }
    qint64 echoDelayMs() const override { return 0; }
    quint32 lastSeq() const override { return 0; }
    bool isClosed() const override { return _closed; }
    void close() override { _closed = true; }
    void listen(std::function<void(const P2pPacket &)>, std::function<void()>) override {}
    void unlisten() override {}

private:
    bool _closed = false;
};

// The state as a running peer-to-peer view leaves it; stopping it only
// drops the receiver, as the real stop routine does first.
void runningP2pView(LiveMonitorPageState &state, P2pLiveReceiver &receiver) {
    // The state only borrows the receiver. It has to outlive the stop routine, which clears this
    // pointer, so callers wait for that before their local receiver goes out of scope.
    state._p2pReceiver = &receiver;
    state._monitoring = true;
    state._sessionUid = kLiveMonitorPageStateUid;
    state._session = LiveMonitorSession{LiveSessionKind::peerToPeer, {}};
    // The registered routine keeps a reference to the state, so the state must still exist when a
    // stop runs it.
    DeviceStorageApi::registerP2pMonitor(kLiveMonitorPageStateUid, [&state] {
        state._p2pReceiver = nullptr;
        return nothingToWaitFor();
    });
}

// Every cloud call (the outcome reports included) goes to the cloud
// stand-in, signed in with the device bound.
class LiveMonitorStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process-wide state is cleared before signing in, so that the sign-in starts from
        // nothing and its result remains for the test.
        LogBuffer::resetForTests();
        DeviceStorageApi::resetForTests();
        LocalDeviceLink::resetForTests();
        CloudHttp::resetForTests();
        AppAuthApi::resetForTests();
        CloudTestEnv::signInWithDevice(cloud.sim(), u"13800000000"_s, kLiveMonitorPageStateUid);
        // Zero stands for "no pause seen"; the loss table below sets it the same way for rows
        // without a pause.
        lastAppPausedAtMs = 0;
    }
    void TearDown() override {
        pumpEvents(0);
        DeviceStorageApi::resetForTests();
        LocalDeviceLink::resetForTests();
        AppAuthApi::resetForTests();
        CloudHttp::resetForTests();
        lastAppPausedAtMs = 0;
        LogBuffer::resetForTests();
    }
    QList<cloudsim::JournalEntry> requests(const QString &rest) {
        return cloud.sim().journal(u"/api/app/device/"_s + kLiveMonitorPageStateUid + rest);
    }

    TempHome home;
    FakeClock clock;
    // Declared before the environment, which takes it by reference; members are destroyed in
    // reverse order, so the cloud goes after its user.
    CloudSimInstance cloud;
    CloudTestEnv env{cloud};
};

}  // namespace

TEST(LiveMonitorRules, LongStallsAndTheDeviceBuffer) {
    struct Stall {
        const char *reason;
        bool longStall;
    };
    // A long stall needs the exact form "stall_<n>s" with n of at least 30. 29 is too short,
    // "stall_30" lacks the unit, "xstall_40s" does not start with the word, and "no_video_40s" is
    // long enough but is another kind of loss.
    for (const Stall &c : {Stall{"stall_29s", false}, Stall{"stall_30s", true}, Stall{"stall_300s", true},
                           Stall{"stall_30", false}, Stall{"xstall_40s", false}, Stall{"no_video_40s", false},
                           Stall{"socket_error", false}}) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(isLongP2pStall(QString::fromLatin1(c.reason)), c.longStall);
    }
    struct Buf {
        OrderedJson value;
        qint64 ms;
    };
    // The result lies between 0 and 30000. 45000 and 1e300 are cut to 30000, -5 becomes 0 and
    // 1200.9 loses its fraction. A string, a boolean or a null counts as 0, even when the string
    // holds digits.
    const QList<Buf> bufs{{OrderedJson(45000), 30000}, {OrderedJson(-5), 0},      {OrderedJson("800"), 0},
                          {OrderedJson(1200.9), 1200},  {OrderedJson(), 0},        {OrderedJson(30000), 30000},
                          {OrderedJson(1e300), 30000},  {OrderedJson(true), 0}};
    for (const Buf &b : bufs) {
        SCOPED_TRACE(b.value.toJson().toStdString());
        EXPECT_EQ(clampDeviceBufMs(b.value), b.ms);
    }
}

TEST_F(LiveMonitorStateTest, HooksChainAndComeBackInEitherOrderOfClosing) {
    QStringList calls;
    // The registrations are held for the whole test. The base handlers go in before the screens,
    // so each screen finds them as the earlier handler to pass the call to.
    HookSlot<const QString &, bool, qint64>::Registration base =
        DeviceStorageApi::onLiveReady.install([&calls](const QString &uid, bool, qint64) { calls << u"base:"_s + uid; });
    auto mcuBase = DeviceStorageApi::onMcuSession.install([&calls](const QString &, qint64 id) {
        calls << u"mcu:"_s + QString::number(id);
    });
    for (const bool firstClosesFirst : {true, false}) {
        SCOPED_TRACE(firstClosesFirst ? "first closes first" : "second closes first");
        calls.clear();
        auto a = std::make_unique<LiveMonitorPageState>(configFor({card(u"a"_s, kLiveMonitorPageStateUid, true)}));
        // The second card has another uid, so calls about the first device must go through this
        // screen without making it rebuild.
        auto b = std::make_unique<LiveMonitorPageState>(configFor({card(u"b"_s, u"B"_s.repeated(32), true)}));
        a->start();
        b->start();
        QSignalSpy aChanged(a.get(), &LiveMonitorPageState::changed);
        QSignalSpy bChanged(b.get(), &LiveMonitorPageState::changed);
        DeviceStorageApi::onLiveReady(kLiveMonitorPageStateUid, true, 64);
        DeviceStorageApi::onMcuSession(kLiveMonitorPageStateUid, 7);
        // Each screen passes the call on first; only the one showing the
        // device rebuilds.
        EXPECT_EQ(calls, (QStringList{u"base:"_s + kLiveMonitorPageStateUid, u"mcu:7"_s}));
        // Both hooks were called once, yet together they raise one change on the first screen.
        EXPECT_EQ(aChanged.size(), 1);
        EXPECT_EQ(bChanged.size(), 0);
        // Each branch closes one screen by destroying it and the other by dispose, so both ways
        // must give the hooks back. The call in between runs with one screen gone and would go
        // wrong if the chain still led to it.
        if (firstClosesFirst) {
            a.reset();
            DeviceStorageApi::onLiveReady(kLiveMonitorPageStateUid, true, 64);
            b->dispose();
        } else {
            b->dispose();
            DeviceStorageApi::onLiveReady(kLiveMonitorPageStateUid, true, 64);
            a.reset();
        }
        // With both screens closed, the base handlers must get each call exactly once, neither
        // lost nor doubled.
        calls.clear();
        DeviceStorageApi::onLiveReady(kLiveMonitorPageStateUid, false, 0);
        DeviceStorageApi::onMcuSession(kLiveMonitorPageStateUid, 8);
        EXPECT_EQ(calls, (QStringList{u"base:"_s + kLiveMonitorPageStateUid, u"mcu:8"_s}));
    }
}

TEST_F(LiveMonitorStateTest, GuardsRefuseAStartAndSayWhy) {
    struct Case {
        const char *name;
        std::function<void(LiveMonitorConfig &)> setUp;
        bool fromMenu;
        const char *logged;  // nullptr: nothing logged
        const char *notice;  // nullptr: no notice
    };
    // The rows also fix the order of the guards. This fixture registers no MQTT session, so the
    // "other terminal" rows would end as "mqtt down" if that check came first. It is also why the
    // "mqtt down" rows need no change to the config. An automatic start is refused silently when
    // the device is missing, unconnected or without MQTT, but another terminal's use is reported
    // in either case.
    const QList<Case> cases{
        {"storage tab", [](LiveMonitorConfig &c) { c.yieldToStorage = true; }, false,
         "[LIVE-APP] tap ignored, storage tab owns the uplink", nullptr},
        {"no device", [](LiveMonitorConfig &c) { c.devices.clear(); }, false,
         "[LIVE-APP] tap ignored, no device selected", nullptr},
        {"no device, automatic", [](LiveMonitorConfig &c) { c.devices.clear(); }, true, nullptr, nullptr},
        {"not connected", [](LiveMonitorConfig &c) { c.devices[0].isConnected = false; }, false,
         "[LIVE-APP] tap blocked, device not connected id=a", "Device still connecting"},
        {"not connected, automatic", [](LiveMonitorConfig &c) { c.devices[0].isConnected = false; }, true, nullptr,
         nullptr},
        {"other terminal live",
         [](LiveMonitorConfig &) { DeviceStorageApi::liveOwnerByUid.insert(kLiveMonitorPageStateUid, 424242); }, true,
         "[LIVE-APP] tap blocked, other terminal busy=live uid=0123456789ABCDEF0123456789ABCDEF live_owner=424242 "
         "dl_owner=null",
         "Another device is already streaming"},
        {"other terminal downloading",
         [](LiveMonitorConfig &) { DeviceStorageApi::dlOwnerByUid.insert(kLiveMonitorPageStateUid, 5); }, false,
         "[LIVE-APP] tap blocked, other terminal busy=download", "Another device is downloading"},
        {"mqtt down", [](LiveMonitorConfig &) {}, false,
         "[LIVE-APP] tap blocked, mqtt down uid=", "Device still connecting"},
        {"mqtt down, automatic", [](LiveMonitorConfig &) {}, true, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogBuffer::resetForTests();
        // Some rows put an owner into static maps, which would otherwise still block the rows
        // after them. The row's own changes come after this reset and before the state is built.
        DeviceStorageApi::resetForTests();
        LiveMonitorConfig config = configFor({card(u"a"_s, kLiveMonitorPageStateUid, true)});
        c.setUp(config);
        LiveMonitorPageState state(config);
        state.start();
        // An open automatic-start window, one second ahead, so the last check can see that another
        // terminal's use closes it.
        state._autoStartUntilMs = clock.wallMs() + 1000;
        QSignalSpy notices(&state, &LiveMonitorPageState::notice);
        runTask(state._startVideoMonitor(c.fromMenu));
        EXPECT_FALSE(state._starting);
        EXPECT_FALSE(state._monitoring);
        // A refused start must not count as a new generation, since nothing was begun that a later
        // reply could belong to.
        EXPECT_EQ(state._generation, 0);
        if (c.logged)
            EXPECT_TRUE(printed(QString::fromUtf8(c.logged))) << printedLines().join(u'\n').toStdString();
        else
            EXPECT_FALSE(printed(u"[LIVE-APP] tap"_s)) << printedLines().join(u'\n').toStdString();
        ASSERT_EQ(notices.size(), c.notice ? 1 : 0);
        if (c.notice) EXPECT_EQ(notices[0][0].toString(), QString::fromUtf8(c.notice));
        if (QString::fromLatin1(c.name).startsWith(u"other terminal"_s)) EXPECT_EQ(state._autoStartUntilMs, 0);
    }
}

TEST_F(LiveMonitorStateTest, HotspotSessionPlaysTheDevicesStreamAndKnowsItsKind) {
    devicesim::HotspotServer hotspot;
    HotspotSubnet subnet;  // this computer on the device's hotspot
    QString error;
    // Port 0 lets the system choose a free port, which is read back and stored in the preferences
    // below.
    ASSERT_TRUE(hotspot.start(0, QHostAddress(QHostAddress::LocalHost), &error)) << error.toStdString();
    hotspot.info().uid = kLiveMonitorPageStateUid;
    hotspot.setPairCode(kLiveMonitorPageStateCode);
    QTemporaryDir dir;
    const QString flv = dir.filePath(u"live.flv"_s);
    {
        QFile f(flv);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The length is given because the header contains zero bytes, at which a plain string
        // would end. Only these nine header bytes are FLV; the filler is not playable, which is
        // enough for a test that only fetches the stream. The enclosing block closes the file
        // before the server is told about it.
        f.write(QByteArray("FLV\x01\x05\0\0\0\x09", 9) + QByteArray(2000, 'v'));
    }
    hotspot.setLiveFile(flv);
    // The hotspot on loopback: its URL's host is the same as a peer-to-peer
    // receiver's, and the session is still a hotspot one.
    Prefs::setString(QString::fromLatin1(LocalDeviceLink::kHotspotHostKey), u"127.0.0.1"_s);
    Prefs::setInt(QString::fromLatin1(LocalDeviceLink::kHotspotPortKey), hotspot.port());
    LocalDeviceLink::notePairCode(kLiveMonitorPageStateUid, kLiveMonitorPageStateCode);
    ASSERT_EQ(runTask(LocalDeviceLink::probe()), std::optional<QString>(kLiveMonitorPageStateUid));

    LiveMonitorConfig config = configFor({card(u"a"_s, kLiveMonitorPageStateUid, false)});  // no MQTT link needed
    config.vehicle = VehicleModel::tesla;
    LiveMonitorPageState state(config);
    state.start();
    // Chosen before the start, so the camera name can be followed through the device request, the
    // remembered camera and the log line.
    state.setCamera(TeslaCamera::leftRepeater);
    runTask(state._startVideoMonitor(false));
    ASSERT_TRUE(state._monitoring);
    EXPECT_FALSE(state._starting);
    ASSERT_TRUE(state._session.has_value());
    EXPECT_EQ(state.sessionKind(), std::optional(LiveSessionKind::hotspot));
    EXPECT_TRUE(state.direct());
    EXPECT_FALSE(state.viaCellular());
    EXPECT_EQ(state.badgeLetter(), u"W"_s);
    EXPECT_EQ(state._sessionUid, std::optional(kLiveMonitorPageStateUid));
    // The host alone cannot tell a hotspot session from a peer-to-peer one here, so the kind has
    // to be kept with the session. The empty job id shows that no cloud job stands behind it.
    EXPECT_EQ(state._session->result.uri.host(), u"127.0.0.1"_s);
    EXPECT_FALSE(state._session->result.isCss);
    EXPECT_TRUE(state._session->result.jobId.isEmpty());
    EXPECT_EQ(hotspot.cameraRequests(), QStringList{u"left_repeater"_s});
    EXPECT_EQ(DeviceStorageApi::lastMonitorCam(kLiveMonitorPageStateUid), std::optional(u"left_repeater"_s));
    EXPECT_TRUE(printed(u"[LIVE-APP] hotspot-local live uid="_s + kLiveMonitorPageStateUid +
                        u" cam=left_repeater vehicle=tesla"_s))
        << printedLines().join(u'\n').toStdString();

    // A plain GET with a separate network manager shows that the address works by itself, without
    // help from the state.
    QNetworkAccessManager nam;
    QNetworkReply *reply = nam.get(QNetworkRequest(state._session->result.uri));
    ASSERT_TRUE(waitUntil([reply] { return reply->isFinished(); }));
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    EXPECT_TRUE(reply->readAll().startsWith("FLV"));
    reply->deleteLater();

    // A second tap is ignored while the view runs.
    runTask(state._startVideoMonitor(false));
    EXPECT_TRUE(printed(u"[LIVE-APP] tap ignored, already monitoring cam=left_repeater"_s));

    // Stopping runs the hotspot stop routine; no cloud stop goes out.
    runTask(state._stopEmbedded());
    EXPECT_FALSE(state._monitoring);
    EXPECT_FALSE(state._session.has_value());
    EXPECT_TRUE(printed(u"[MONITOR] stop hotspot-local live uid="_s + kLiveMonitorPageStateUid +
                        u" (closing the player ends it)"_s));

    // A Leap recorder names no camera to the hotspot.
    LogBuffer::resetForTests();
    config.vehicle = VehicleModel::leap;
    state.updateConfig(config);
    runTask(state._startVideoMonitor(false));
    EXPECT_TRUE(state._monitoring);
    // Still the one request from the Tesla run, so the Leap start sent none.
    EXPECT_EQ(hotspot.cameraRequests().size(), 1);
    EXPECT_TRUE(printed(u"cam=quad vehicle=leap"_s)) << printedLines().join(u'\n').toStdString();
    state.dispose();
}

TEST_F(LiveMonitorStateTest, AnOfflineCardKeepsItsSessionOnlyWhileTheDeviceReportsLiveActivity) {
    struct Case {
        const char *name;
        QString st;
        QString ms;
        std::optional<qint64> ageMs;
        bool keep;
    };
    // A streaming live state keeps the session, and so does a fresh monitor state that reports
    // activity. The age limit is exclusive: 14,999 ms still counts and 15,000 ms does not. In the
    // "fresh p2p_live" row the monitor state wins over an idle live state, while a fresh "stopped"
    // keeps nothing.
    const QList<Case> cases{
        {"live state streaming", u"live"_s, {}, {}, true},
        {"live state stop", u"stop"_s, {}, {}, false},
        {"live state idle", u"idle"_s, {}, {}, false},
        {"live state netdown", u"netdown"_s, {}, {}, false},
        {"nothing known", {}, {}, {}, false},
        {"fresh css_ready", {}, u"css_ready"_s, 14'999, true},
        {"stale css_ready", {}, u"css_ready"_s, 15'000, false},
        {"fresh p2p_live", u"idle"_s, u"p2p_live"_s, 100, true},
        {"fresh but ended", {}, u"stopped"_s, 100, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceStorageApi::resetForTests();
        LogBuffer::resetForTests();
        // A stop routine that ends at once, so rows that give up the session have nothing to wait
        // for.
        DeviceStorageApi::registerP2pMonitor(kLiveMonitorPageStateUid, []() -> QCoro::Task<> { co_return; });
        // Empty fields put nothing into the maps, so those rows test a missing entry and not an
        // empty value.
        if (!c.st.isEmpty()) DeviceStorageApi::lastTeslaLiveSt.insert(kLiveMonitorPageStateUid, c.st);
        if (!c.ms.isEmpty()) DeviceStorageApi::lastMonitorState.insert(kLiveMonitorPageStateUid, c.ms);
        if (c.ageMs) DeviceStorageApi::lastMonitorStateAt.insert(kLiveMonitorPageStateUid, clock.wallMs() - *c.ageMs);
        LiveMonitorConfig config = configFor({card(u"a"_s, kLiveMonitorPageStateUid, true)});
        LiveMonitorPageState state(config);
        // The state starts with a connected card and a session already in place; the update below
        // then makes the change from connected to offline that the grace check reacts to.
        state.start();
        state._monitoring = true;
        state._sessionUid = kLiveMonitorPageStateUid;
        state._session = LiveMonitorSession{LiveSessionKind::hotspot, {}};
        config.devices[0].isConnected = false;
        state.updateConfig(config);
        // The stop runs as a task, so it gets a moment to finish before the session is checked.
        pumpEvents(10);
        EXPECT_EQ(state._monitoring, c.keep);
        EXPECT_EQ(printed(u"keep session"_s), c.keep);
        EXPECT_EQ(printed(u"[LIVE-APP] device offline -> stop live, rearm"_s), !c.keep)
            << printedLines().join(u'\n').toStdString();
        state.dispose();
        pumpEvents(10);
    }
}

TEST_F(LiveMonitorStateTest, ALostPeerToPeerViewFallsBackOrPunchesAgain) {
    struct Loss {
        QString reason;
        qint64 atMs;  // from the start of the row
        qint64 bar;   // expected _p2pBarUntilMs - now (0: cleared)
        int repunches;
    };
    struct Row {
        const char *name;
        std::optional<qint64> pausedAgoMs;  // application paused that long before the first loss
        QList<Loss> losses;
    };
    // In the first row the pause lies 10 s back, so the stalls at 0 and 1 s each punch again; the
    // third finds both tries used and bars peer-to-peer for 30 s. In the second row the loss at 6
    // s sets a bar until 36 s, but the one at 31 s opens a new window: the bar is cleared and the
    // count restarts at 1. A pause counts at 11 s, as the second stall shows, but no longer at 15
    // s.
    const QList<Row> rows{
        {"stall after a pause: two re-punches, then the cloud",
         10'000,
         {{u"stall_29s"_s, 0, 0, 1}, {u"stall_29s"_s, 1000, 0, 2}, {u"stall_29s"_s, 2000, 30'000, 2}}},
        {"socket error without a pause", std::nullopt,
         {{u"socket_error"_s, 0, 0, 1}, {u"socket_error"_s, 5000, 0, 2}, {u"socket_error"_s, 6000, 30'000, 2},
          // A new window after 30 s.
          {u"socket_error"_s, 31'000, 0, 1}}},
        {"stall without a pause falls back", std::nullopt, {{u"stall_5s"_s, 0, 30'000, 0}}},
        {"long stall clears the bar", 1000, {{u"stall_30s"_s, 0, 0, 0}}},
        {"no video falls back", 1000, {{u"no_video_20s"_s, 0, 30'000, 0}}},
        {"peer abort falls back", std::nullopt, {{u"peer_abort_3"_s, 0, 30'000, 0}}},
        {"pause too long ago", 15'000, {{u"stall_10s"_s, 0, 30'000, 0}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        DeviceStorageApi::resetForTests();
        // With onLive false the state yields to the storage tab, so no automatic restart mixes
        // with the decisions checked here.
        LiveMonitorPageState state(configFor({card(u"a"_s, kLiveMonitorPageStateUid, true)}, /*onLive=*/false));
        state.start();
        const qint64 rowStart = clock.wallMs();
        // The request journal is not cleared between rows, so each row counts on from what is
        // already there.
        int reports = int(requests(u"/p2p/report"_s).size());
        lastAppPausedAtMs = row.pausedAgoMs ? rowStart - *row.pausedAgoMs : 0;
        for (const Loss &loss : row.losses) {
            SCOPED_TRACE(loss.reason.toStdString());
            // Moves the clock to a point measured from the start of the row, not by the length of
            // a step: going from the loss at 6000 to the one at 31'000 advances it by 25,000 ms.
            clock.advance(rowStart + loss.atMs - clock.wallMs());
            P2pLiveReceiver receiver(std::make_unique<IdleLink>(), u"front"_s);
            runningP2pView(state, receiver);
            // Set two seconds back, which is where the "ms":2000 in the report comes from. The
            // frame count stays 0 because the idle link delivers nothing.
            state._p2pClockStartMs = clock.wallMs() - 2000;
            state._onP2pLiveLost(kLiveMonitorPageStateUid, loss.reason);
            // Zero means no bar and is handled apart, since subtracting the current time from it
            // would give a large negative number.
            EXPECT_EQ(state._p2pBarUntilMs == 0 ? 0 : state._p2pBarUntilMs - clock.wallMs(), loss.bar);
            EXPECT_EQ(state._repunchCount, loss.repunches);
            // The receiver lives only for this pass of the loop, so the stop must have let go of
            // it before the pass ends.
            ASSERT_TRUE(waitUntil([&] { return !state._monitoring && !state._p2pReceiver; }));
            // The loss report: five entries, in this order.
            ++reports;
            ASSERT_TRUE(waitUntil([&] { return requests(u"/p2p/report"_s).size() == reports; }));
            EXPECT_EQ(requests(u"/p2p/report"_s).last().body,
                      R"({"kind":"live","result":"fail","reason":")" + loss.reason.toUtf8() +
                          R"(","ms":2000,"frames":0})");
            // A repeated callback of the view being stopped is ignored.
            const qint64 bar = state._p2pBarUntilMs;
            // By now the view is stopped and its receiver dropped, so this late socket error must
            // neither set nor clear the bar.
            state._onP2pLiveLost(kLiveMonitorPageStateUid, u"socket_error"_s);
            EXPECT_EQ(state._p2pBarUntilMs, bar);
        }
        state.dispose();
        pumpEvents(5);
    }
}

TEST_F(LiveMonitorStateTest, ALostViewRestartsOnlyWhenNotALongStall) {
    for (const bool longStall : {false, true}) {
        SCOPED_TRACE(longStall ? "long stall" : "ordinary loss");
        DeviceStorageApi::resetForTests();
        LogBuffer::resetForTests();
        // A disconnected card: the automatic restart is refused silently and
        // waits for the link within its 30 s window.
        LiveMonitorPageState state(configFor({card(u"a"_s, kLiveMonitorPageStateUid, false)}));
        state.start();
        P2pLiveReceiver receiver(std::make_unique<IdleLink>(), u"front"_s);
        runningP2pView(state, receiver);
        // 45 s is a long stall and ends the view for good; 3 s is an ordinary loss, which leaves a
        // window open for an automatic restart.
        state._onP2pLiveLost(kLiveMonitorPageStateUid, longStall ? u"stall_45s"_s : u"stall_3s"_s);
        ASSERT_TRUE(waitUntil([&] { return !state._monitoring; }));
        pumpEvents(10);
        EXPECT_EQ(printed(u"[P2P] live lost while the app was in the background -> closed, no auto resume"_s),
                  longStall);
        // The fake clock is not advanced in this test, so the end of the window can be compared
        // exactly: now plus 30,000 ms, or 0 when no restart is wanted.
        EXPECT_EQ(state._autoStartUntilMs, longStall ? 0 : clock.wallMs() + 30'000);
        state.dispose();
        pumpEvents(5);
    }
}

namespace {

// The cloud live push against the cloud stand-in; the device's MQTT side is a
// session that goes nowhere but counts as connected.
class LiveMonitorCloudTest : public LiveMonitorStateTest {
protected:
    void SetUp() override {
        // The base set-up must run first, because it resets the registry that the session is then
        // added to.
        LiveMonitorStateTest::SetUp();
        DeviceStorageApi::registerMqttSession(kLiveMonitorPageStateUid, &session);
    }

    // Registered by pointer. The base TearDown resets the registry before this member is
    // destroyed, so no pointer to it is left behind.
    StubMqttSession session{kLiveMonitorPageStateUid};
};

}  // namespace

TEST_F(LiveMonitorCloudTest, ACloudStartRunsOnTheJobsPlayUrl) {
    LiveMonitorPageState state(configFor({card(u"a"_s, kLiveMonitorPageStateUid, true)}));
    state.start();
    runTask(state._startVideoMonitor(false));
    ASSERT_TRUE(state._monitoring);
    EXPECT_EQ(state.sessionKind(), std::optional(LiveSessionKind::cloud));
    EXPECT_TRUE(state.viaCellular());
    EXPECT_FALSE(state.direct());
    EXPECT_EQ(state.badgeLetter(), u"4G"_s);
    const auto jobs = cloud.sim().deviceCalls().monitorJobs();
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_EQ(state._session->result.jobId, jobs[0].jobId);
    EXPECT_EQ(state._session->result.uri.path(), u"/live/"_s + jobs[0].jobId + u".flv"_s);
    EXPECT_TRUE(printed(u"[LIVE-APP] tap start cam=front vehicle=tesla uid="_s + kLiveMonitorPageStateUid +
                        u" dev=a connected=true"_s))
        << printedLines().join(u'\n').toStdString();
    // The user token is never logged.
    EXPECT_TRUE(printed(u"[LIVE-APP] startMonitor ok uri="_s)) << printedLines().join(u'\n').toStdString();
    EXPECT_TRUE(printed(u"user_token=***"_s)) << printedLines().join(u'\n').toStdString();

    runTask(state._stopEmbedded());
    // One stop for the one job, and the session kind goes with it.
    EXPECT_EQ(requests(u"/monitor/stop"_s).size(), 1);
    EXPECT_FALSE(state.sessionKind().has_value());
}

TEST_F(LiveMonitorCloudTest, StoppingDuringASlowStartStopsTwiceAndStaysIdle) {
    // Only the first start request is held back, by 400 ms, which leaves time to change the config
    // while the reply is pending.
    cloud.sim().addFault(u"/api/app/device/"_s + kLiveMonitorPageStateUid + u"/monitor/start"_s,
                         cloudsim::Fault::delay(400).count(1));
    LiveMonitorConfig config = configFor({card(u"a"_s, kLiveMonitorPageStateUid, true)});
    LiveMonitorPageState state(config);
    state.start();
    // A QCoro task starts running at once and is kept here instead of being awaited, so the test
    // can act in the middle of the start.
    QCoro::Task<> starting = state._startVideoMonitor(false);
    // Only when the request has reached the cloud is the start really under way; a change made
    // earlier would test a start that had sent nothing.
    ASSERT_TRUE(waitUntil([&] { return requests(u"/monitor/start"_s).size() == 1; }));
    EXPECT_TRUE(state._starting);
    // The storage tab takes the uplink while the cloud thinks.
    config.yieldToStorage = true;
    state.updateConfig(config);
    // The state gives up the start right away, although the cloud has not answered yet.
    EXPECT_FALSE(state._starting);
    EXPECT_TRUE(printed(u"[LIVE-APP] storage tab -> stop live"_s));
    // The task can only be moved. Waiting for it lets the delayed reply arrive at a state that has
    // already given up the view.
    runTask(std::move(starting));
    // Two stops for one start: the reply comes after the view was given up, and the job it brings
    // must not keep running. The fields checked below show that it does not revive the session
    // either.
    ASSERT_TRUE(waitUntil([&] { return requests(u"/monitor/stop"_s).size() == 2; }));
    EXPECT_FALSE(state._monitoring);
    EXPECT_FALSE(state._starting);
    EXPECT_FALSE(state._session.has_value());
}

TEST_F(LiveMonitorCloudTest, FailedStartsSayWhy) {
    struct Case {
        const char *name;
        std::optional<cloudsim::Fault> fault;
        bool closedCloud;
        QString notice;
        int startRequests;
    };
    // The cloud's own message for a 409 is shown to the user as it is. A plain 500 gives the
    // general text followed by details, which is why the check compares only the beginning.
    const QList<Case> cases{
        {"another terminal holds the device",
         cloudsim::Fault::status(409, R"({"code":1409,"message":"设备正在被其他终端使用"})").count(1), false,
         u"设备正在被其他终端使用"_s, 1},
        {"server error", cloudsim::Fault::status(500, R"({"code":500,"message":"boom"})").count(1), false,
         u"Failed to open latest video: "_s, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the requests of the previous row, so the count below belongs to this row alone.
        cloud.sim().clearJournal();
        if (c.fault)
            cloud.sim().addFault(u"/api/app/device/"_s + kLiveMonitorPageStateUid + u"/monitor/start"_s, *c.fault);
        LiveMonitorPageState state(configFor({card(u"a"_s, kLiveMonitorPageStateUid, true)}));
        state.start();
        QSignalSpy notices(&state, &LiveMonitorPageState::notice);
        runTask(state._startVideoMonitor(false));
        EXPECT_FALSE(state._starting);
        EXPECT_FALSE(state._monitoring);
        // Other notices may come before, so only the last one is compared.
        ASSERT_GE(notices.size(), 1);
        EXPECT_TRUE(notices.last()[0].toString().startsWith(c.notice)) << notices.last()[0].toString().toStdString();
        // Each fault answers a single request. A second try would therefore get a normal reply,
        // and the count of one shows that a failed start is not repeated.
        EXPECT_EQ(requests(u"/monitor/start"_s).size(), c.startRequests);
        state.dispose();
        pumpEvents(10);
    }
}

// The home controller's handling of device messages: parsed from the JSON a
// device sends and handed to the handler directly, and once end to end over
// the real broker with the device stand-in.

#include "device_call_state.h"
#include "cloud/app_auth_api.h"
#include "core/app_clock.h"
#include "core/error_guard.h"
#include "core/log_buffer.h"
#include "devices/local_device_link.h"
#include "home/home_page_state.h"
#include "hub/device_filelist.h"
#include "hub/device_health_state.h"
#include "hub/device_live_state.h"
#include "hub/device_storage_api.h"
#include "models/app_settings_store.h"
#include "home_test_support.h"
#include "library/filelist_request_manager.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/app_presence_heartbeat.h"
#include "messaging/device_cloud_event.h"
#include "support/cloud_test_env.h"
#include "support/devicesim_fixture.h"
#include "support/fake_clock.h"
#include "support/home_page_access.h"
#include "support/json_fixture.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// The card is bound under this number and statusPayload() writes it, which is what lets the
// handler take a report as the card's own.
const QString kDeviceEventsUid = u"00112233445566778899AABBCCDDEEFF"_s;
// A second well-formed number, used to show that a message naming it is turned away.
const QString kOtherUid = u"FFEEDDCCBBAA99887766554433221100"_s;
const QString kDeviceEventsStatusTopic = u"devices/dev42/up/status"_s;

// A device message as the session hands it over: parsed from its JSON.
AppDeviceCloudEvent parsedEvent(const QString &payload, const QString &topic = kDeviceEventsStatusTopic,
                                bool retained = false) {
    // A text the parser refuses is a broken fixture, not a case under test: it is recorded as a
    // failure and an empty event is returned so that the test can run on. The unreadable reports
    // tested further below do yield an event.
    const AppDeviceCloudParseResult r = parseAppDeviceCloudEvent(payload, topic, retained);
    if (!r.event) {
        ADD_FAILURE() << "fixture refused: " << payload.toStdString() << " " << r.rejection.toStdString();
        return AppDeviceCloudEvent{};
    }
    return *r.event;
}

// A status report of kDeviceEventsUid (versions make it one) with further members.
QString statusPayload(const QString &members = {}) {
    QString s = u"{\"uid\":\"%1\",\"mcu_version\":\"1.8.0\""_s.arg(kDeviceEventsUid);
    if (!members.isEmpty()) s += u","_s + members;
    return s + u"}"_s;
}

// A session that never reaches a broker: it counts the get_wifi commands and
// answers them as told.
class FakeSession final : public AppMqttSession {
public:
    // The session keeps nothing but the uid. isConnected() stays false and the other commands
    // answer ok at once, so the pair-code request is the one exchange whose outcome a test steers.
    explicit FakeSession(QString uid) : _uid(std::move(uid)) {}
    QString uid() const override { return _uid; }
    bool isConnected() const override { return false; }
    QCoro::Task<AppMqttStatus> connect() override { co_return AppMqttStatus{}; }
    QCoro::Task<> disconnect(bool) override { co_return; }
    QCoro::Task<AppMqttCommandResult> publishAppOnline(bool, QString) override { co_return ok(); }
    QCoro::Task<AppMqttCommandResult> publishPresenceState(AppPresenceState) override { co_return ok(); }
    void resumePresence() override {}
    QCoro::Task<AppMqttCommandResult> publishFilelistCommand(qint64, QString, QString) override { co_return ok(); }
    QCoro::Task<AppMqttCommandResult> publishGetWifiCommand() override {
        // Counted before the answer is given, so a request that fails adds to the count as well.
        ++getWifiSent;
        co_return getWifiResult;
    }
    QCoro::Task<AppMqttCommandResult> publishSetWifiCommand(bool, QString, QString) override { co_return ok(); }
    QCoro::Task<AppMqttCommandResult> publishBridgeModeCommand(AppBridgeMode) override { co_return ok(); }
    QCoro::Task<AppMqttCommandResult> publishDeviceCommand(OrderedJson) override { co_return ok(); }
    QCoro::Task<AppMqttCommandResult> publishUploadLogCommand() override { co_return ok(); }
    QCoro::Task<AppMqttCommandResult> publishP2pCommand(OrderedJson) override { co_return ok(); }
    bool clearPresenceKeys(const QStringList &) override { return true; }

    int getWifiSent = 0;
    // Open to change during a test: with ok set to false the next request fails, and the message
    // then appears in the handler's log line.
    AppMqttCommandResult getWifiResult{.ok = true, .message = u"已请求设备的热点设置"_s};

private:
    static AppMqttCommandResult ok() { return AppMqttCommandResult{.ok = true, .message = {}}; }
    QString _uid;
};

// Each test works on one page state with one bound card. Messages go in through handle(), without
// a broker, and the results are read from the card, from the page's maps and from the hub's static
// caches, which is why the services are reset before and after each test.
class HomeDeviceEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_test::resetHomeServices();
        state = makeState();
        cardId = state->_addBoundDevice(kDeviceEventsUid, u"车一"_s);
    }
    void TearDown() override {
        // Offline probes wait on the clock; a closed screen ends them.
        if (state) state->dispose();
        // The state is freed before the clock moves 10 seconds and events are pumped, so work
        // woken by the clock finds the screen closed. Deferred deletions are then delivered by
        // hand, ahead of the last reset.
        state.reset();
        clock.advance(10'000);
        pumpEvents(20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        home_test::resetHomeServicesAfterTest();
    }

    // Builds a screen without binding a card, so a caller that replaces the state must bind again
    // and take the new cardId. Screens made here share one journal.
    std::unique_ptr<HomePageState> makeState() {
        auto s = std::make_unique<HomePageState>(
            HomePage{.session = home_test::offlineSession()},
            HomeCollaborators::recording(journal));
        s->initState();
        return s;
    }

    void handle(const AppDeviceCloudEvent &event) { HomeDeviceEventsAccess::handle(*state, cardId, event); }
    void handle(const QString &payload, const QString &topic = kDeviceEventsStatusTopic, bool retained = false) {
        handle(parsedEvent(payload, topic, retained));
    }
    // A card that is not there shows as a default DeviceItem, so a check on it fails with plain
    // values instead of dereferencing an empty optional.
    DeviceItem cardNow() const { return state->card(cardId).value_or(DeviceItem{}); }
    // The card as the cloud link left it: registered, device not yet seen.
    void setCard(const DeviceItemChanges &changes) { state->_devices = {cardNow().copyWith(changes)}; }

    TempHome home;
    FakeClock clock;
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    std::unique_ptr<HomePageState> state;
    QString cardId;
};

// ---- live and retained status reports ------------------------------------------

TEST_F(HomeDeviceEventsTest, ALiveStatusMarksTheCardOnlineAndCountsAsTheDevicesHeartbeat) {
    setCard({.isRegistered = true, .cloudStatusMessage = u"云已连接，正在确认设备…"_s});
    // The numbers 4 and 2 are mere markers. They must be planted, because the test asks whether
    // the entries are gone afterwards.
    state->_handshakeIds.insert(cardId, 4);
    state->_offlineProbeIds.insert(cardId, 2);
    // Moves the time away from the start, so a heartbeat stamped with an older time would fail the
    // check on _lastStatusAt.
    clock.advance(1'234);

    handle(
        statusPayload(u"\"mcu_session_id\":3,\"seq\":8,\"bridge_mode\":\"usb\",\"bridge_prefer\":\"tf\","
                      "\"py_version\":\"2.4.1\",\"monitor_state\":\"live\",\"csq\":21"_s));
    const DeviceItem d = cardNow();
    EXPECT_TRUE(d.isConnected && d.isRegistered);
    // Medium usb with preference tf: the line names the medium in use and adds that the preferred
    // one is not inserted and that the device switched by itself. When both are the same the
    // addition is left out, as the end-to-end test shows.
    EXPECT_EQ(d.cloudStatusMessage, u"MQTT 已连接，当前存储设备: U盘（TF 卡优先，未插入，已自动切换）"_s);
    EXPECT_EQ(d.bridgeMode, u"usb"_s);
    EXPECT_EQ(d.bridgePrefer, u"tf"_s);
    // The medium presented stands for the medium's presence when that is
    // not reported.
    EXPECT_TRUE(d.usbStoragePresent && d.usbStorageKnown);
    // The medium in use says something about the USB side alone. The TF card stays unknown because
    // the report has no tf_present.
    EXPECT_FALSE(d.tfCardKnown);
    EXPECT_EQ(d.mcuVersion, u"1.8.0"_s);
    EXPECT_EQ(d.pyVersion, u"2.4.1"_s);
    // A live report answers both open questions, the handshake and the offline probe, so both
    // entries are removed.
    EXPECT_FALSE(state->_handshakeIds.contains(cardId));
    EXPECT_FALSE(state->_offlineProbeIds.contains(cardId));
    EXPECT_EQ(state->_lastStatusAt.value(cardId), AppClock::nowMs());
    EXPECT_EQ(state->_mcuSessionIds.value(cardId), 3);
    EXPECT_EQ(state->_mcuSeqs.value(cardId), 8);
    // monitor_state is "live" and not "idle", which makes the device busy for the card and, since
    // the report names its device, for the hub.
    EXPECT_EQ(state->_deviceBusy.value(cardId), true);
    EXPECT_EQ(DeviceStorageApi::mcuOnline(kDeviceEventsUid), true);
    EXPECT_EQ(DeviceStorageApi::lastMcuBusy, true);
    EXPECT_EQ(DeviceStorageApi::lastMonitorState.value(kDeviceEventsUid), u"live"_s);
    EXPECT_EQ(DeviceStorageApi::lastCsq(kDeviceEventsUid), 21);
    // Status reports are not announced one by one.
    EXPECT_FALSE(printed(u"[HOME] _handleCloudEvent"_s));
}

TEST_F(HomeDeviceEventsTest, ARetainedStatusRegistersTheCardAsConfirmingAndTouchesNoLiveBookkeeping) {
    // Both starting values are tried because a retained report must leave isConnected as it was:
    // it may not bring a card online, nor take one offline.
    for (const bool connectedBefore : {false, true}) {
        SCOPED_TRACE(connectedBefore);
        setCard({.isConnected = connectedBefore, .isRegistered = false});
        state->_handshakeIds.insert(cardId, 9);
        state->_offlineProbeIds.insert(cardId, 5);
        // Removed so that the contains() check below can tell whether this report stamped a
        // heartbeat.
        state->_lastStatusAt.remove(cardId);

        // Session and seq are here because a live report would have them noted. bridge_mode tf
        // together with tf_present false also shows that the explicit flag outweighs the presence
        // inferred from the medium.
        handle(statusPayload(u"\"mcu_session_id\":3,\"seq\":8,\"bridge_mode\":\"tf\",\"tf_present\":false"_s),
               kDeviceEventsStatusTopic,
               /*retained=*/true);
        const DeviceItem d = cardNow();
        EXPECT_EQ(d.isConnected, connectedBefore);
        EXPECT_TRUE(d.isRegistered);
        EXPECT_EQ(d.cloudStatusMessage, u"正在确认设备状态…"_s);
        // What it says about the device is kept all the same.
        EXPECT_EQ(d.bridgeMode, u"tf"_s);
        EXPECT_TRUE(d.tfCardKnown);
        EXPECT_FALSE(d.tfCardPresent);
        // Both waits go on with their numbers 9 and 5 unchanged: an old report does not prove that
        // the device is there now.
        EXPECT_EQ(state->_handshakeIds.value(cardId), 9);
        EXPECT_EQ(state->_offlineProbeIds.value(cardId), 5);
        EXPECT_FALSE(state->_lastStatusAt.contains(cardId));
        // No session is kept either. A remembered one would let an earlier run decide whether
        // later offline reports are stale.
        EXPECT_FALSE(state->_mcuSessionIds.contains(cardId));
        EXPECT_FALSE(state->_deviceBusy.contains(cardId));
        EXPECT_EQ(DeviceStorageApi::mcuOnline(kDeviceEventsUid), std::nullopt);
    }
}

// One MCU session: what a later offline report says against what is known.
TEST_F(HomeDeviceEventsTest, AnOfflineReportOlderThanWhatTheDeviceLastSaidIsDroppedAsStale) {
    // stale is also the expected isConnected: a dropped report leaves the card online, an accepted
    // one takes it offline. line is filled where the exact log text is checked as well.
    struct Case {
        const char *name;
        QString offline;
        bool retained;
        bool stale;
        QString line{};  // the stale report's log line
    };
    // Measured against session 1, seq 5. A lower session is stale whatever its seq, so 0 with 99
    // is dropped. In the same session seq must be above 5: 3, 5 and a missing seq are dropped, 6
    // is taken. A newer session, even at seq 1, and a report without a session id are taken
    // although both are retained.
    const std::vector<Case> cases = {
        {"retained, same session, lower seq", statusPayload(u"\"online\":false,\"mcu_session_id\":1,\"seq\":3"_s), true,
         true},
        {"same session, same seq", statusPayload(u"\"online\":false,\"mcu_session_id\":1,\"seq\":5"_s), false, true},
        {"same session, no seq", statusPayload(u"\"online\":false,\"mcu_session_id\":1"_s), true, true},
        {"older session", statusPayload(u"\"online\":false,\"mcu_session_id\":0,\"seq\":99"_s), true, true,
         u"[HOME] drop stale offline deviceId=dev-001 sid=0 seq=99 known_sid=1 known_seq=5"_s},
        {"same session, no seq, as the line says", statusPayload(u"\"online\":false,\"mcu_session_id\":1"_s), false,
         true, u"[HOME] drop stale offline deviceId=dev-001 sid=1 seq=null known_sid=1 known_seq=5"_s},
        {"same session, higher seq", statusPayload(u"\"online\":false,\"mcu_session_id\":1,\"seq\":6"_s), false, false},
        {"newer session, retained", statusPayload(u"\"online\":false,\"mcu_session_id\":2,\"seq\":1"_s), true, false},
        {"no session id", statusPayload(u"\"online\":false,\"seq\":1"_s), true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogBuffer::resetForTests();
        // Cleared so that each case is compared with the baseline report below and not with
        // numbers left by the case before.
        state->_mcuSessionIds.clear();
        state->_mcuSeqs.clear();
        setCard({.isRegistered = true});
        handle(statusPayload(u"\"mcu_session_id\":1,\"seq\":5,\"csq\":25"_s));
        ASSERT_TRUE(cardNow().isConnected);
        // Planted after the baseline report, which is live and would have removed it.
        state->_handshakeIds.insert(cardId, 1);

        handle(c.offline, kDeviceEventsStatusTopic, c.retained);
        EXPECT_EQ(cardNow().isConnected, c.stale);
        EXPECT_EQ(printed(u"[HOME] drop stale offline deviceId="_s + cardId), c.stale);
        if (!c.line.isEmpty()) {
            EXPECT_TRUE(printed(c.line));
        }
        // A dropped report stops before the bookkeeping, so the handshake entry survives. An
        // accepted one settles the handshake, as being offline is an answer too.
        EXPECT_EQ(state->_handshakeIds.contains(cardId), c.stale);
        if (!c.stale) {
            EXPECT_EQ(cardNow().cloudStatusMessage, u"设备已离线"_s);
            EXPECT_TRUE(printed(u"[HOME] device reported offline deviceId="_s + cardId + u" retained="_s +
                                (c.retained ? u"true"_s : u"false"_s)));
            EXPECT_EQ(DeviceStorageApi::mcuOnline(kDeviceEventsUid), false);
        }
    }
}

// ---- presence reports from the server ------------------------------------------------

TEST_F(HomeDeviceEventsTest, AServerPresenceReportMarksTheCardByItsStatusOrOffline) {
    setCard({.isRegistered = true});
    state->_handshakeIds.insert(cardId, 3);
    // Session and medium sit inside the nested status object and are taken from there: 4 turns up
    // in _mcuSessionIds, and emmc makes the card's line.
    handle(
        u"{\"msg_type\":\"mcu_presence\",\"uid\":\"%1\",\"mcu_online\":true,"
        "\"status\":{\"bridge_mode\":\"emmc\",\"mcu_session_id\":4,\"seq\":2}}"_s.arg(kDeviceEventsUid),
        u"devices/dev42/down/push"_s);
    EXPECT_TRUE(printed(u"[HOME] mcu_presence online deviceId=dev-001"_s));
    EXPECT_TRUE(printed(u"[HOME] _handleCloudEvent deviceId=dev-001 type=AppDeviceCloudEventType.mcuPresence"_s));
    EXPECT_TRUE(cardNow().isConnected);
    EXPECT_EQ(cardNow().cloudStatusMessage, u"MQTT 已连接，当前存储设备: eMMC"_s);
    EXPECT_EQ(state->_mcuSessionIds.value(cardId), 4);
    EXPECT_FALSE(state->_handshakeIds.contains(cardId));

    // No status, or no JSON status: online all the same.
    setCard({.isConnected = false, .cloudStatusMessage = u"x"_s});
    // status is plain text here, so there is no medium to name and the line falls back to the
    // general one. The card was put offline first, or the online flag would have nothing to
    // change.
    handle(u"{\"msg_type\":\"mcu_presence\",\"uid\":\"%1\",\"mcu_online\":true,\"status\":\"up\"}"_s.arg(
        kDeviceEventsUid));
    EXPECT_TRUE(cardNow().isConnected);
    EXPECT_EQ(cardNow().cloudStatusMessage, u"MQTT 已连接，设备在线"_s);

    // Without the flag nothing happens.
    setCard({.cloudStatusMessage = u"unchanged"_s});
    // A missing mcu_online is not read as false, which would have put the offline line on the
    // card.
    handle(u"{\"msg_type\":\"mcu_presence\",\"uid\":\"%1\"}"_s.arg(kDeviceEventsUid));
    EXPECT_EQ(cardNow().cloudStatusMessage, u"unchanged"_s);

    // The earlier entry went with the online report, so a new one is planted to see the offline
    // report remove it too.
    state->_handshakeIds.insert(cardId, 8);
    handle(u"{\"msg_type\":\"mcu_presence\",\"uid\":\"%1\",\"mcu_online\":false}"_s.arg(kDeviceEventsUid));
    EXPECT_TRUE(printed(u"[HOME] mcu_presence offline deviceId=dev-001"_s));
    EXPECT_FALSE(cardNow().isConnected);
    EXPECT_EQ(cardNow().cloudStatusMessage, u"设备已离线"_s);
    EXPECT_FALSE(state->_handshakeIds.contains(cardId));
}

// ---- the hotspot pair code ------------------------------------------------------------

TEST_F(HomeDeviceEventsTest, AnOnlineDeviceWithoutPairCodeIsAskedForOneOncePerScreenLife) {
    // No status inside: being reported online is enough to cause the request.
    const QString online =
        u"{\"msg_type\":\"mcu_presence\",\"uid\":\"%1\",\"mcu_online\":true}"_s.arg(kDeviceEventsUid);
    // Without a session nothing is asked, and nothing is marked.
    handle(online);
    EXPECT_TRUE(state->_localPairRequested.isEmpty());

    // QPointer watches the session without owning it and becomes null once the session is deleted,
    // so the counts are not read through a dangling pointer.
    QPointer<FakeSession> session = new FakeSession(kDeviceEventsUid);
    HomeDeviceEventsAccess::putSession(*state, cardId, session);
    // Sent twice: the first report sends get_wifi and marks the uid in _localPairRequested, the
    // second finds the mark and sends nothing, so the count and the log line both stay at one.
    handle(online);
    handle(online);
    EXPECT_EQ(session->getWifiSent, 1);
    EXPECT_EQ(state->_localPairRequested, QSet<QString>{kDeviceEventsUid});
    EXPECT_EQ(printedCount(u"[LOCAL] 本机没有 "_s + kDeviceEventsUid + u" 的热点配对码,设备在线,发 get_wifi 领一个"_s),
              1);

    // A send that fails is asked again at the next online report.
    state->_localPairRequested.clear();
    // With the mark cleared the next report sends again, is refused and leaves no mark behind.
    // That is what lets the report after it ask once more: the count goes from 1 to 2 to 3.
    session->getWifiResult = AppMqttCommandResult{.ok = false, .message = u"Broker 未连接，无法读取热点设置。"_s};
    handle(online);
    EXPECT_EQ(session->getWifiSent, 2);
    EXPECT_TRUE(state->_localPairRequested.isEmpty());
    EXPECT_TRUE(printed(u"[LOCAL] get_wifi 没发出去(Broker 未连接，无法读取热点设置。),下次上线再问"_s));
    session->getWifiResult = AppMqttCommandResult{.ok = true, .message = {}};
    handle(online);
    EXPECT_EQ(session->getWifiSent, 3);

    // A new screen asks again; a held code asks nothing.
    state->dispose();
    // The marks belong to the page state, so a new one starts without them. The card and its
    // session went with the old state and have to be set up again.
    state = makeState();
    cardId = state->_addBoundDevice(kDeviceEventsUid);
    QPointer<FakeSession> second = new FakeSession(kDeviceEventsUid);
    HomeDeviceEventsAccess::putSession(*state, cardId, second);
    handle(online);
    EXPECT_EQ(second->getWifiSent, 1);
    state->dispose();

    HomeCollaborators held = HomeCollaborators::recording(journal);
    // The question whether a code is held goes through the collaborators, so no store has to be
    // filled. This state is built by hand because makeState() takes no collaborators from its
    // caller.
    held.hasPairCode = [](const QString &uid) { return uid == kDeviceEventsUid; };
    state = std::make_unique<HomePageState>(
        HomePage{.session = AppUserSession(u"t0ken"_s, u"1"_s, u"x"_s, u"user"_s, {}, AppMembership::defaults())},
        held);
    state->initState();
    cardId = state->_addBoundDevice(kDeviceEventsUid);
    QPointer<FakeSession> third = new FakeSession(kDeviceEventsUid);
    HomeDeviceEventsAccess::putSession(*state, cardId, third);
    handle(online);
    // A held code ends the matter before anything is marked, so the uid is not in the set either.
    EXPECT_EQ(third->getWifiSent, 0);
    EXPECT_TRUE(state->_localPairRequested.isEmpty());
}

TEST_F(HomeDeviceEventsTest, AHotspotConfigurationKeepsThePairCodeOnlyWhenItIsMeantForThisApp) {
    const qint64 ours = DeviceStorageApi::_appSessionId();
    // For 65535 this is 1, otherwise ours plus one: different from ours in both cases, and not
    // above 65535 as long as ours is within it.
    const qint64 theirs = ours == 65535 ? 1 : ours + 1;
    struct Case {
        const char *name;
        QString members;
        bool kept;
    };
    // The session id decides, and it matches as a number or as text. A missing id is treated like
    // another app's. Blanks around the code are dropped before it is noted.
    const std::vector<Case> cases = {
        {"our session id", u"\"local_sid\":%1,\"local_code\":\"Hs7kP2qa\""_s.arg(ours), true},
        {"our session id as text", u"\"local_sid\":\"%1\",\"local_code\":\" Hs7kP2qa \""_s.arg(ours), true},
        {"another app's", u"\"local_sid\":%1,\"local_code\":\"Hs7kP2qa\""_s.arg(theirs), false},
        {"no session id", u"\"local_code\":\"Hs7kP2qa\""_s, false},
        {"no code", u"\"local_sid\":%1"_s.arg(ours), false},
    };
    // Counts the configurations passed on, which happens for every case of the table: the session
    // id decides about the code, not about the hotspot settings.
    int configs = 0;
    // The page state as context object ties the connection to the screen: it ends when that state
    // is deleted.
    QObject::connect(&DeviceStorageApi::wifiCfgStream(kDeviceEventsUid), &WifiCfgChannel::received, state.get(),
                     [&](const AppWifiCfg &) { ++configs; });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        journal->clear();
        const int before = configs;
        setCard({.cloudStatusMessage = u"unchanged"_s});
        handle(u"{\"msg_type\":\"wifi_cfg\",\"uid\":\"%1\",%2,\"wifi_cfg\":{\"en\":true,\"ssid\":\"RAVO\"}}"_s.arg(
                   kDeviceEventsUid, c.members),
               u"devices/dev42/up/wifi"_s);
        pumpEvents(5);  // the channel delivers on the next turn of the loop
        EXPECT_EQ(configs, before + 1);
        // The entry holds the code in quotes, so a blank left at either end would make it differ.
        EXPECT_EQ(journal->contains(u"pairCode.note "_s + kDeviceEventsUid + u" 'Hs7kP2qa'"_s), c.kept)
            << journal->join(u'|').toStdString();
        // Wider than the check above: no code may be noted at all, in whatever form.
        if (!c.kept) {
            EXPECT_FALSE(journal->join(u'|').contains(u"pairCode.note"_s));
        }
        EXPECT_EQ(cardNow().cloudStatusMessage, u"unchanged"_s);
    }
    // A reply without the configuration object is nobody's business.
    journal->clear();
    // Session id and code would both qualify, but the wifi_cfg object is left out. Without it even
    // a code meant for this app is not kept.
    handle(u"{\"msg_type\":\"wifi_cfg\",\"uid\":\"%1\",\"local_sid\":%2,\"local_code\":\"Hs7kP2qa\"}"_s
               .arg(kDeviceEventsUid)
               .arg(ours),
           u"devices/dev42/up/wifi"_s);
    EXPECT_TRUE(journal->isEmpty());
}

// ---- file-list replies -----------------------------------------------------------------

TEST_F(HomeDeviceEventsTest, FileListPagesAreKeptOnlyForThisAppsRequests) {
    const QString foreignReq = u"zz99-mjq3k_tf"_s;
    struct Case {
        const char *name;
        std::optional<QString> req;  // none: no request id; "<own>": one of ours
        bool kept;
    };
    // A page is turned away when its request id is filled and lacks our prefix. A missing or empty
    // id gives no reason to drop it.
    const std::vector<Case> cases = {
        {"no request id", std::nullopt, true},
        {"empty request id", u""_s, true},
        {"our request", u"<own>"_s, true},
        {"another app's request", foreignReq, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceStorageApi::resetForTests();
        // The terminal id (and so the prefix) is drawn anew after a reset.
        QString reqMember;
        // "<own>" is resolved here and not in the table, because the prefix in force is the one
        // drawn after this round's reset. Without a request id the member stays empty, and the
        // payload is still valid because the comma belongs to the member.
        if (c.req)
            reqMember = u"\"req_id\":\"%1\","_s.arg(
                *c.req == u"<own>"_s ? DeviceStorageApi::_filelistReqPrefix() + u"mjq3k_tf"_s : *c.req);
        LogBuffer::resetForTests();
        setCard({.isConnected = false, .cloudStatusMessage = u"云已连接，正在确认设备…"_s});
        state->_handshakeIds.insert(cardId, 2);
        handle(
            u"{\"msg_type\":\"filelist_page\",\"uid\":\"%1\",%2\"source\":\"tf\",\"page\":1,\"eof\":false,"
            "\"files\":[{\"path\":\"/DCIM/a.mp4\",\"size\":10},{\"path\":\"/DCIM/b.mp4\",\"size\":20}]}"_s.arg(
                kDeviceEventsUid, reqMember),
            u"devices/dev42/up/filelist"_s);
        const std::optional<MediaFilelistResult> page = DeviceStorageApi::lastFilelistPage(kDeviceEventsUid);
        EXPECT_EQ(page.has_value(), c.kept);
        if (page) {
            EXPECT_EQ(page->items.size(), 2);
            EXPECT_EQ(page->total, 2);  // the item count when the total is not given
            EXPECT_EQ(page->eof, false);
        }
        EXPECT_EQ(printed(u"[FLIST] 丢弃别的 App 的列表回包 req="_s + foreignReq + u" page=1"_s), !c.kept);
        // A reply is the device speaking, yet it says nothing for the card.
        EXPECT_FALSE(cardNow().isConnected);
        EXPECT_EQ(cardNow().cloudStatusMessage, u"云已连接，正在确认设备…"_s);
        // Holds for the dropped page too: its content is for another app, but it still came from
        // this device, so the handshake ends and the main unit counts as online.
        EXPECT_FALSE(state->_handshakeIds.contains(cardId));
        EXPECT_EQ(DeviceStorageApi::mcuOnline(kDeviceEventsUid), true);
    }
    // Without a medium or files there is nothing to store.
    DeviceStorageApi::resetForTests();
    handle(u"{\"msg_type\":\"filelist_page\",\"uid\":\"%1\",\"page\":0,\"files\":[]}"_s.arg(kDeviceEventsUid),
           u"devices/dev42/up/filelist"_s);
    EXPECT_EQ(DeviceStorageApi::lastFilelistPage(kDeviceEventsUid), std::nullopt);
}

TEST_F(HomeDeviceEventsTest, AnOutlineIsFiledUnderTheCategoryItsKindOrItsRequestNames) {
    // Three markers: uid, request id and an optional kind member that brings its own comma. The
    // single entry in hh becomes the single row checked below.
    const QString outline = u"{\"msg_type\":\"filelist_outline\",\"uid\":\"%1\",\"req_id\":\"%2\",%3\"source\":\"tf\","
                            "\"total_files\":7,\"hh\":[[\"2026-12-14 10\",7,1]]}"_s;
    struct Case {
        const char *name;
        std::optional<int> pendingAttr;  // the category the pending request asked for
        QString kindMember;
        std::optional<int> filedUnder;
    };
    // A kind in the reply wins over the pending request, and 0 means all categories: the first
    // case asked for 1 and is still filed under none. Without a kind, the pending request tells
    // the category.
    const std::vector<Case> cases = {
        {"kind 0: all categories, whatever was asked", 1, u"\"kind\":0,"_s, std::nullopt},
        {"kind given", std::nullopt, u"\"kind\":4,"_s, 4},
        {"no kind: the pending request's category", 2, QString(), 2},
        {"no kind, nothing pending: all categories", std::nullopt, QString(), std::nullopt},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceStorageApi::resetForTests();
        // Built after the reset, with the prefix then in force. The counter makes the ids differ
        // from case to case: r1, r2 and so on.
        const QString req = DeviceStorageApi::_filelistReqPrefix() + u"r"_s + QString::number(++n);
        // Picks the page number by category, with slot 0 also serving a request that has none: a
        // pending 2 gives -4, no category gives -2.
        const qint64 pagesByAttr[] = {-2, -3, -4, -2, -5};
        // Noted as pending before the reply comes, since a reply without a kind takes its category
        // from here.
        DeviceStorageApi::managerFor(kDeviceEventsUid)
            .note(c.pendingAttr, FilelistRequestKind::outline, pagesByAttr[c.pendingAttr.value_or(0)], req);
        handle(outline.arg(kDeviceEventsUid, req, c.kindMember), u"devices/dev42/up/filelist"_s);
        // Looked up under the expected category, so an outline filed elsewhere leaves this empty.
        // The ASSERT guards the dereference that follows.
        const std::optional<QList<TeslaOutlineRow>> rows =
            DeviceStorageApi::cachedFilelistOutline(kDeviceEventsUid, DeviceStorageSource::tf, c.filedUnder);
        ASSERT_TRUE(rows.has_value());
        EXPECT_EQ(rows->size(), 1);
        EXPECT_EQ(DeviceStorageApi::managerFor(kDeviceEventsUid).pendingCount(), 0);  // retired
        EXPECT_TRUE(printed(u"[FLIST-DBG] outline 归类 kind="_s));
    }

    // Another app's outline is dropped and its request stays pending.
    DeviceStorageApi::resetForTests();
    // Pending for category 1, the same one the foreign reply names, so matching by kind instead of
    // by request id would retire the wrong request.
    DeviceStorageApi::managerFor(kDeviceEventsUid)
        .note(1, FilelistRequestKind::outline, -3, DeviceStorageApi::_filelistReqPrefix() + u"mine"_s);
    handle(outline.arg(kDeviceEventsUid, u"zz99-theirs"_s, u"\"kind\":1,"_s), u"devices/dev42/up/filelist"_s);
    EXPECT_TRUE(printed(u"[FLIST] 丢弃别的 App 的摘要回包 req=zz99-theirs kind=1"_s));
    EXPECT_EQ(DeviceStorageApi::cachedFilelistOutline(kDeviceEventsUid, DeviceStorageSource::tf, 1), std::nullopt);
    EXPECT_EQ(DeviceStorageApi::managerFor(kDeviceEventsUid).pendingCount(), 1);
}

// ---- the vehicle ------------------------------------------------------------------------

TEST_F(HomeDeviceEventsTest, AChangeToAnotherKnownVehicleForgetsTheDevicesListings) {
    struct Case {
        const char *name;
        std::optional<QString> before;
        QString reported;
        bool forgets;
    };
    // The comparison ignores case and outer blanks, so TESLA is still tesla. Going from nothing
    // known to a make counts as a change. tesla_model_y is not taken for a make, so the listings
    // stay although the text itself is stored.
    const std::vector<Case> cases = {
        {"unknown before", std::nullopt, u"tesla"_s, true},
        {"another make", u"tesla"_s, u" Leap "_s, true},
        {"the same make", u"tesla"_s, u"TESLA"_s, false},
        {"a text that is no make", u"li"_s, u"tesla_model_y"_s, false},
    };
    const QList<MediaFilelistItem> items{MediaFilelistItem(DeviceStorageSource::tf, u"/DCIM/a.mp4"_s, u"a.mp4"_s, 1)};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceStorageApi::resetForTests();
        LogBuffer::resetForTests();
        // Built afresh with the earlier vehicle, since the report of the case before has changed
        // the card.
        state->_devices = {DeviceItem::forBoundDevice(cardId, u"车一"_s, kDeviceEventsUid, {.vehicleModel = c.before})};
        // Something must be cached for the report to forget. It is filed under no category and
        // looked up the same way below.
        DeviceStorageApi::seedFilelistCaches(kDeviceEventsUid, DeviceStorageSource::tf, std::nullopt, items,
                                             std::nullopt);
        handle(statusPayload(u"\"vehicle_model\":\"%1\""_s.arg(c.reported)));
        EXPECT_EQ(
            DeviceStorageApi::cachedFilelistItems(kDeviceEventsUid, DeviceStorageSource::tf, std::nullopt).has_value(),
            !c.forgets);
        EXPECT_EQ(printed(u", 列表缓存作废"_s), c.forgets);
        // The card keeps the text as reported without outer blanks, the settings keep it in lower
        // case: " Leap " becomes Leap on the card and leap in the store.
        EXPECT_EQ(cardNow().vehicleModel, c.reported.trimmed());
        EXPECT_EQ(AppSettingsStore::vehicleForUid(kDeviceEventsUid), c.reported.trimmed().toLower());
    }
}

// ---- whose device ---------------------------------------------------------------------------

TEST_F(HomeDeviceEventsTest, AMessageNamingAnotherDeviceChangesNeitherTheCardNorAnyDevicesState) {
    setCard({.isRegistered = true, .cloudStatusMessage = u"云已连接，正在确认设备…"_s});
    // Its members would each leave a trace if taken: a session number, a picture state, a signal
    // value. The twin below differs just in reporting online.
    const QString other = u"{\"uid\":\"%1\",\"mcu_version\":\"1.8.0\",\"mcu_session_id\":2,\"seq\":9,"
                          "\"monitor_state\":\"live\",\"csq\":5,\"online\":false}"_s.arg(kOtherUid);
    const QString otherOnline = QString(other).replace(u"\"online\":false"_s, u"\"online\":true"_s);
    for (const QString &payload :
         {otherOnline, other,
          u"{\"msg_type\":\"filelist_page\",\"uid\":\"%1\",\"source\":\"tf\",\"files\":[{\"path\":\"/a.mp4\"}]}"_s.arg(
              kOtherUid)}) {
        handle(payload);
    }
    EXPECT_FALSE(cardNow().isConnected);
    EXPECT_EQ(cardNow().cloudStatusMessage, u"云已连接，正在确认设备…"_s);
    EXPECT_FALSE(state->_mcuSessionIds.contains(cardId));
    // Both numbers are checked: the data may neither land under the card's device nor be filed
    // under the one the message names.
    for (const QString &uid : {kDeviceEventsUid, kOtherUid}) {
        EXPECT_FALSE(DeviceStorageApi::lastMonitorState.contains(uid));
        EXPECT_EQ(DeviceStorageApi::lastCsq(uid), std::nullopt);
        EXPECT_EQ(DeviceStorageApi::mcuOnline(uid), std::nullopt);
        EXPECT_EQ(DeviceStorageApi::lastFilelistPage(uid), std::nullopt);
    }
    // One line for each of the three payloads, so none of them was passed over in silence.
    EXPECT_EQ(printedCount(u"[HOME] drop event naming another device deviceId=dev-001 uid="_s + kOtherUid), 3);

    // The card's own number, however written, is the card's: its state is
    // kept under the card's number.
    handle(statusPayload(u"\"monitor_state\":\"live\""_s)
               .replace(kDeviceEventsUid, u" "_s + kDeviceEventsUid.toLower() + u" "_s));
    EXPECT_TRUE(cardNow().isConnected);
    EXPECT_EQ(DeviceStorageApi::lastMonitorState.value(kDeviceEventsUid), u"live"_s);
}

TEST_F(HomeDeviceEventsTest, TheLiveViewCachesAreFedOnlyByReportsThatNameTheirDevice) {
    const QString members = u"\"mcu_session_id\":3,\"seq\":1,\"monitor_state\":\"css_ready\",\"monitor_codec\":\"h265\","
                            "\"csq\":12,\"live_ready\":true,\"live_prebuf_kb\":64,\"live_owner\":77"_s;
    QString anonymous = statusPayload(members);
    // Cuts the uid together with its trailing comma, which leaves valid JSON. The pattern relies
    // on statusPayload() writing the uid first and in just this form.
    anonymous.replace(u"\"uid\":\"%1\","_s.arg(kDeviceEventsUid), QString());
    handle(anonymous);
    EXPECT_TRUE(cardNow().isConnected);  // the card is the device's all the same
    EXPECT_FALSE(DeviceStorageApi::lastMonitorState.contains(kDeviceEventsUid));
    EXPECT_FALSE(DeviceStorageApi::lastMcuSessionId.contains(kDeviceEventsUid));
    EXPECT_EQ(DeviceStorageApi::lastCsq(kDeviceEventsUid), std::nullopt);
    EXPECT_EQ(DeviceStorageApi::lastMcuBusy, std::nullopt);
    // The card's own busy flag needs no uid, as the message was handed in for this card. css_ready
    // is a picture state other than idle and so counts as busy.
    EXPECT_EQ(state->_deviceBusy.value(cardId), true);

    // The same members again, session 3 and seq 1 included, so the uid is the one difference that
    // opens the hub's caches.
    handle(statusPayload(members));
    EXPECT_EQ(DeviceStorageApi::lastMonitorState.value(kDeviceEventsUid), u"css_ready"_s);
    EXPECT_EQ(DeviceStorageApi::lastMcuSessionId.value(kDeviceEventsUid), 3);
    EXPECT_EQ(DeviceStorageApi::lastMonitorCodec.value(kDeviceEventsUid), u"h265"_s);
    EXPECT_EQ(DeviceStorageApi::lastLiveReady.value(kDeviceEventsUid), true);
    EXPECT_EQ(DeviceStorageApi::liveOwnerByUid.value(kDeviceEventsUid), 77);
    EXPECT_EQ(DeviceStorageApi::lastCsq(kDeviceEventsUid), 12);
    EXPECT_EQ(DeviceStorageApi::lastMcuBusy, true);
    // Only a pushed notice opens the live-push gate.
    EXPECT_FALSE(DeviceStorageApi::cdnReady.value(kDeviceEventsUid));
    // As a picture state css_ready left the gate shut above; as a message type of its own it opens
    // it. Since it names no medium, the card gets the general online line.
    handle(u"{\"msg_type\":\"css_ready\",\"uid\":\"%1\"}"_s.arg(kDeviceEventsUid), u"devices/dev42/down/push"_s);
    EXPECT_TRUE(DeviceStorageApi::cdnReady.value(kDeviceEventsUid));
    EXPECT_EQ(cardNow().cloudStatusMessage, u"MQTT 已连接，设备在线"_s);
}

// ---- medium events, the medium switch and unreadable reports ----------------------------------

TEST_F(HomeDeviceEventsTest, MediumEventsSetTheMediumAndTheCardsLine) {
    struct Case {
        QString payload;
        QString line;
        std::function<void(const DeviceItem &)> check;
    };
    const QString topic = u"devices/dev42/up/event"_s;
    // These payloads name no device, so they count for the card they are handed to. An inserted
    // event that reports the medium in use adds it to the line, without a remark on the preferred
    // one; the bridge_mode message in the last case does make that remark.
    const std::vector<Case> cases = {
        {u"{\"media\":\"tf\",\"event\":\"inserted\"}"_s, u"MQTT 已连接，TF 卡已插入"_s,
         [](const DeviceItem &d) { EXPECT_TRUE(d.tfCardPresent && d.tfCardKnown); }},
        {u"{\"media\":\"tf\",\"event\":\"inserted\",\"bridge_mode\":\"usb\",\"bridge_prefer\":\"tf\"}"_s,
         u"MQTT 已连接，TF 卡已插入，当前存储设备: U盘"_s,
         [](const DeviceItem &d) {
             EXPECT_EQ(d.bridgeMode, u"usb"_s);
             EXPECT_TRUE(d.bridgeModeKnown);
             EXPECT_EQ(d.bridgePrefer, u"tf"_s);
         }},
        {u"{\"media\":\"tf\",\"event\":\"removed\"}"_s, u"MQTT 已连接，TF 卡已拔出"_s,
         [](const DeviceItem &d) { EXPECT_TRUE(!d.tfCardPresent && d.tfCardKnown); }},
        {u"{\"media\":\"usb\",\"event\":\"inserted\"}"_s, u"MQTT 已连接，USB 存储已插入"_s,
         [](const DeviceItem &d) { EXPECT_TRUE(d.usbStoragePresent && d.usbStorageKnown); }},
        {u"{\"media\":\"usb\",\"event\":\"inserted\",\"bridge_mode\":\"emmc\"}"_s,
         u"MQTT 已连接，USB 存储已插入，当前存储设备: eMMC"_s,
         [](const DeviceItem &d) { EXPECT_EQ(d.bridgeMode, u"emmc"_s); }},
        {u"{\"media\":\"usb\",\"event\":\"removed\"}"_s, u"MQTT 已连接，USB 存储已拔出"_s,
         [](const DeviceItem &d) { EXPECT_TRUE(!d.usbStoragePresent && d.usbStorageKnown); }},
        {u"{\"msg_type\":\"bridge_mode\",\"bridge_mode\":\"tf\",\"bridge_prefer\":\"usb\"}"_s,
         u"MQTT 已连接，当前存储设备: TF 卡（U盘优先，未插入，已自动切换）"_s,
         [](const DeviceItem &d) { EXPECT_EQ(d.bridgeMode, u"tf"_s); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload.toStdString());
        // Each case starts from a fresh card: flags left by an earlier event, such as a TF card
        // already known, would let a later check pass by themselves.
        state->_devices = {
            DeviceItem::forBoundDevice(cardId, u"车一"_s, kDeviceEventsUid).copyWith({.isRegistered = true})};
        handle(c.payload, topic);
        const DeviceItem d = cardNow();
        EXPECT_TRUE(d.isConnected);
        EXPECT_EQ(d.cloudStatusMessage, c.line);
        c.check(d);
    }
}

TEST_F(HomeDeviceEventsTest, AMediumSwitchWithoutTheMediumLeavesTheCardButStillShowsTheDeviceIsThere) {
    setCard({.isRegistered = true, .cloudStatusMessage = u"设备已离线"_s});
    state->_handshakeIds.insert(cardId, 1);
    state->_offlineProbeIds.insert(cardId, 1);
    // A bridge_mode message with no bridge_mode member cannot say which medium is in use, so it is
    // not applied to the card, not even the version it carries.
    handle(u"{\"msg_type\":\"bridge_mode\",\"bridge_prefer\":\"usb\",\"mcu_version\":\"2.0\"}"_s,
           u"devices/dev42/up/event"_s);
    EXPECT_FALSE(cardNow().isConnected);
    EXPECT_EQ(cardNow().cloudStatusMessage, u"设备已离线"_s);
    EXPECT_EQ(cardNow().mcuVersion, std::nullopt);
    // The sender is alive all the same: both waits end and the hub notes the main unit as online,
    // while the card keeps its offline line.
    EXPECT_FALSE(state->_handshakeIds.contains(cardId));
    EXPECT_FALSE(state->_offlineProbeIds.contains(cardId));
    EXPECT_EQ(DeviceStorageApi::mcuOnline(kDeviceEventsUid), true);
}

TEST_F(HomeDeviceEventsTest, AnUnreadableLiveStatusStillCountsAsAHeartbeat) {
    setCard({.cloudStatusMessage = u"unchanged"_s});
    clock.advance(500);
    // This text is 23 characters long, which is the len in the log line below.
    handle(u"{\"online\":true,\"seq\":5}"_s);  // no version text: not a status the app reads
    EXPECT_EQ(state->_lastStatusAt.value(cardId), AppClock::nowMs());
    EXPECT_TRUE(printed(u"[HOME] up/status 解析失败,仍记为心跳 deviceId=dev-001 len=23"_s));
    EXPECT_EQ(cardNow().cloudStatusMessage, u"unchanged"_s);

    // Cleared to watch the next two messages: an unreadable status that is retained, and a live
    // message on another topic. Neither leaves a heartbeat, so it takes both a live message and
    // the status topic.
    state->_lastStatusAt.clear();
    handle(u"not json"_s, kDeviceEventsStatusTopic, /*retained=*/true);
    handle(u"{\"online\":true}"_s, u"devices/dev42/up/p2p"_s);
    EXPECT_FALSE(state->_lastStatusAt.contains(cardId));
}

TEST_F(HomeDeviceEventsTest, MessagesForAnUnknownCardOrAClosedScreenAreIgnored) {
    // The access helper is called directly because handle() would fill in the id of the bound
    // card.
    HomeDeviceEventsAccess::handle(*state, u"dev-404"_s, parsedEvent(statusPayload()));
    EXPECT_TRUE(printed(u"[HOME] device not found for incoming event, ignored"_s));
    EXPECT_FALSE(cardNow().isConnected);

    // The state is disposed but not freed, so the handler can still be entered and the card still
    // be read. It has to return before it logs or changes anything; the log is emptied to make
    // that visible.
    state->dispose();
    LogBuffer::resetForTests();
    handle(u"{\"media\":\"tf\",\"event\":\"inserted\"}"_s);
    EXPECT_TRUE(printedLines().filter(u"[HOME]"_s).isEmpty());
    EXPECT_FALSE(cardNow().isConnected);
}

// ---- the message list ------------------------------------------------------------------------

TEST_F(HomeDeviceEventsTest, TheMessageListKeepsTheNewest200AndDeviceReportsAddNothingToIt) {
    // Names are padded to three digits, dev-000 to dev-204, and the clock moves 1 ms per message
    // so that each has its own time. With a limit of 200 the five oldest go, and dev-005 is the
    // last one left.
    for (int i = 0; i < 205; ++i) {
        clock.advance(1);
        state->_pushMessage(u"dev-%1"_s.arg(i, 3, 10, QChar(u'0')));
    }
    // ASSERT and not EXPECT, because front() and back() below need a list that is not empty.
    ASSERT_EQ(state->_messages.size(), HomePageState::kMaxMessages);
    EXPECT_EQ(state->_messages.front().cardId, u"dev-204"_s);
    EXPECT_EQ(state->_messages.front().at, AppClock::nowMs());
    EXPECT_EQ(state->_messages.back().cardId, u"dev-005"_s);

    handle(statusPayload());
    handle(u"{\"media\":\"tf\",\"event\":\"inserted\"}"_s);
    EXPECT_EQ(state->_messages.size(), HomePageState::kMaxMessages);
}

}  // namespace

// ---- end to end: the device's own report reaches the card ------------------------------------

namespace {

// Device, cloud and broker live in world, which is declared before env and state and therefore
// destroyed after them: the page is gone before the world it talks to.
class HomeDeviceEventsWorldTest : public ::testing::Test {
protected:
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        home_test::resetHomeServices();
        home_test::useQuietPresenceWorker(presenceContext);
    }
    void TearDown() override {
        // The state goes before the events are pumped, so what is still queued finds no page to
        // act on. The tests dispose it themselves at their end, while their clock still exists.
        state.reset();
        pumpEvents(50);
        home_test::resetHomeServicesAfterTest();
    }

    TempHome home;
    DeviceWorld world;
    std::unique_ptr<CloudTestEnv> env;
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    std::shared_ptr<QObject> presenceContext = std::make_shared<QObject>();
    std::unique_ptr<HomePageState> state;
};

TEST_F(HomeDeviceEventsWorldTest, TheDevicesStatusReachesTheCardAndItsOnlineReportFetchesThePairCode) {
    QString error;
    // Started before env and the sign-in, as these take the cloud instance, token and uid from the
    // running world. The reports the test waits for are those it publishes itself.
    ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) << error.toStdString();
    env = std::make_unique<CloudTestEnv>(world.cloudInstance());
    home_test::signIn(world.token(), world.phone(), {world.uid()});
    // Local to the test and therefore gone before TearDown() runs, so whatever waits on it must be
    // ended inside the test; the last lines do that.
    FakeClock clock;
    // The cloud does not confirm the device: only its own messages can.
    world.cloud().deviceCalls().setDeviceOnline(world.uid(), false);

    // The current user is dereferenced without a check, so signIn() must have run before this.
    state = std::make_unique<HomePageState>(HomePage{.session = *AppAuthApi::current()},
                                            HomeCollaborators::recording(journal));
    state->initState();
    const QString c = state->_addBoundDevice(world.uid(), u"我的车"_s);
    // Runs beside the test, which does not wait for the task itself but for its effect, the card
    // being registered.
    startDetached(state->_connectDevice(c, world.uid()));
    ASSERT_TRUE(waitUntil([&] { return state->card(c)->isRegistered; }, 20'000))
        << printedLines().join(u'\n').toStdString();
    // Registered comes from the cloud link; connected needs word from the device, which has not
    // reported yet.
    ASSERT_FALSE(state->card(c)->isConnected);

    devicesim::DeviceState &d = world.device().state();
    // Set before publishStatus(), which reports from this state. Medium and preference agree, so
    // the card's line has no remark about switching.
    d.bridgeMode = u"usb"_s;
    d.bridgePrefer = u"usb"_s;
    d.usbPresent = true;
    d.csq = 9;
    ASSERT_TRUE(world.device().publishStatus());
    ASSERT_TRUE(waitUntil([&] { return state->card(c)->isConnected; }, 20'000))
        << printedLines().join(u'\n').toStdString();
    // A copy, so the checks on it look at one moment even if further messages come in.
    const DeviceItem online = *state->card(c);
    EXPECT_EQ(online.cloudStatusMessage, u"MQTT 已连接，当前存储设备: U盘"_s);
    EXPECT_EQ(online.mcuVersion, u"1.8.0"_s);
    // The TF card's presence comes from the device's own starting state, as the test sets nothing
    // for it.
    EXPECT_TRUE(online.usbStoragePresent && online.tfCardPresent);
    EXPECT_FALSE(state->_handshakeIds.contains(c));
    EXPECT_TRUE(state->_lastStatusAt.contains(c));
    EXPECT_EQ(DeviceStorageApi::lastCsq(world.uid()), 9);
    EXPECT_EQ(DeviceStorageApi::lastMonitorState.value(world.uid()), u"idle"_s);

    // The cloud saw the report and tells the app on the push topic that the
    // main unit is online; that asks the device for a pair code, which the
    // device hands to this app's terminal id.
    ASSERT_TRUE(waitUntil([&] { return printed(u"[HOME] mcu_presence online deviceId="_s + c); }, 10'000))
        << printedLines().join(u'\n').toStdString();
    EXPECT_EQ(world.cloud().mcuOnline(world.uid()), std::optional<bool>(true));
    // This entry closes the whole loop: the presence push, get_wifi to the device, and the reply
    // with the code under this app's session id.
    ASSERT_TRUE(waitUntil([&] { return journal->contains(u"pairCode.note "_s + world.uid() + u" '"_s + world.pairCode() + u"'"_s); },
                          10'000))
        << journal->join(u'\n').toStdString();
    // Other commands in the device's journal are left out. Exactly one request is expected, though
    // the device was reported online twice, by its own status and by the cloud.
    QList<QJsonObject> asked;
    for (const devicesim::ReceivedMessage &m : world.device().journal(u"cmd"_s))
        if (m.json().value(u"cmd"_s) == u"get_wifi"_s) asked.append(m.json());
    ASSERT_EQ(asked.size(), 1);
    // toInteger(-1) makes a missing or non-numeric id show as -1, which is easier to tell from a
    // real one than 0.
    EXPECT_EQ(asked.front().value(u"app_session_id"_s).toInteger(-1), qint64(DeviceStorageApi::_appSessionId()));
    EXPECT_EQ(state->_localPairRequested, QSet<QString>{world.uid()});

    // Closing comes first, then one handshake interval passes on the fake clock: what waits on it
    // wakes to a closed screen and can end while the clock still exists.
    state->dispose();
    pumpEvents(50);
    clock.advance(HomePageState::kHandshakeEveryMs);
    pumpEvents(50);
}

// The stand-in's offline report (its last will, and what --offline leaves
// retained for the demo) is read as the device saying it is offline, not as
// a status that failed to parse and still counts as a heartbeat.
TEST_F(HomeDeviceEventsWorldTest, TheStandInsOfflineReportMarksTheCardOffline) {
    // A last will is part of the MQTT connect request, so it has to be switched on before start()
    // connects the device.
    world.device().setStatusWill(true);
    QString error;
    ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) << error.toStdString();
    env = std::make_unique<CloudTestEnv>(world.cloudInstance());
    home_test::signIn(world.token(), world.phone(), {world.uid()});
    FakeClock clock;
    world.cloud().deviceCalls().setDeviceOnline(world.uid(), false);

    // As the demo's broker keeps it: retained.
    const QString kept = QString::fromUtf8(QJsonDocument(world.device().offlineStatusObject()).toJson());
    // Parsed without being handed to the page, since the event's type is the point: it must be an
    // online report with the value false, and not an unreadable status.
    const AppDeviceCloudParseResult retained = parseAppDeviceCloudEvent(kept, kDeviceEventsStatusTopic, true);
    ASSERT_TRUE(retained.event) << retained.rejection.toStdString();
    EXPECT_EQ(retained.event->type, AppDeviceCloudEventType::online);
    EXPECT_EQ(retained.event->online, std::optional<bool>(false));
    EXPECT_TRUE(retained.event->retained);

    state = std::make_unique<HomePageState>(HomePage{.session = *AppAuthApi::current()},
                                            HomeCollaborators::recording(journal));
    state->initState();
    const QString c = state->_addBoundDevice(world.uid(), u"我的车"_s);
    startDetached(state->_connectDevice(c, world.uid()));
    ASSERT_TRUE(waitUntil([&] { return state->card(c)->isRegistered; }, 20'000))
        << printedLines().join(u'\n').toStdString();
    // The card must be online first, so that the will has something to change.
    ASSERT_TRUE(world.device().publishStatus());
    ASSERT_TRUE(waitUntil([&] { return state->card(c)->isConnected; }, 20'000))
        << printedLines().join(u'\n').toStdString();

    // The cloud tells of the main unit after it has seen the device's report:
    // that news is in before the link dies, or it would come after the will.
    ASSERT_TRUE(waitUntil([&] { return printed(u"[HOME] mcu_presence online deviceId="_s + c); }, 20'000))
        << printedLines().join(u'\n').toStdString();

    // The device's link dies: the broker hands out its will.
    world.device().dropConnection();
    // Waits for the log line rather than for isConnected, because it shows which message took the
    // card offline: the device's own report and not the cloud's.
    ASSERT_TRUE(waitUntil([&] { return printed(u"[HOME] device reported offline deviceId="_s + c); }, 20'000))
        << printedLines().join(u'\n').toStdString();
    EXPECT_FALSE(state->card(c)->isConnected);
    EXPECT_EQ(state->card(c)->cloudStatusMessage, u"设备已离线"_s);
    // An unreadable status would have written this line and counted as a sign of life, the
    // opposite of what the will says.
    EXPECT_FALSE(printed(u"[HOME] up/status 解析失败,仍记为心跳"_s));

    // The clock is a local here as well, so the page is closed and one handshake interval passes
    // before it goes.
    state->dispose();
    pumpEvents(50);
    clock.advance(HomePageState::kHandshakeEveryMs);
    pumpEvents(50);
}

}  // namespace

// The live engine of the player screen: latency control read back from the
// real libmpv player, the reconnect delays, the escalation gate on the fake
// clock and one escalation end to end against the cloud stand-in, the state
// wait's hook, the link watch, and camera taps reaching each transport.
#include "cloud/app_auth_api.h"
#include "cloud/cloud_http.h"
#include "core/hook_slot.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "devices/local_device_link.h"
#include "hub/device_health_state.h"
#include "hub/device_live_state.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "messaging/app_presence_state.h"
#include "p2p/p2p_live_receiver.h"
#include "playback/device_video_player_page_state.h"
#include "playback/live_monitor_page_state.h"
#include "playback/mpv_player.h"
#include "device_call_state.h"
#include "hotspot_server.h"
#include "support/cloud_test_env.h"
#include "support/fake_clock.h"
#include "support/mpv_answers.h"
#include "support/hotspot_subnet.h"
#include "support/printed_lines.h"
#include "support/stub_mqtt_session.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <iostream>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kCode = u"pair-8ch"_s;

// A device session that records every presence frame and acknowledges
// numbered commands on the next turn of the loop, as a device would.
class AckingSession : public StubMqttSession {
public:
    using StubMqttSession::StubMqttSession;
    QList<AppPresenceState> frames;
    QCoro::Task<AppMqttCommandResult> publishPresenceState(AppPresenceState state) override {
        frames << state;
        if (state.cmdId && *state.cmdId > 0) {
            const QString uid = _uid;
            const qint64 id = *state.cmdId;
            const std::optional<qint64> code = state.cmd;
            QTimer::singleShot(0, [uid, id, code] { DeviceStorageApi::noteCmdAck(uid, id, code, std::nullopt); });
        }
        co_return AppMqttCommandResult{};
    }
    QList<qint64> commands() const {
        QList<qint64> out;
        for (const AppPresenceState &f : frames)
            if (f.cmdId && f.cmd) out << *f.cmd;
        return out;
    }
};

// A peer-to-peer path that records the packet types it is asked to send.
class RecordingLink : public P2pLiveLink {
public:
    explicit RecordingLink(QList<P2pPacketType> *sent) : _sent(sent) {}
    bool send(P2pPacketType type, QByteArrayView) override {
        *_sent << type;
        return true;
    }
    qint64 echoDelayMs() const override { return 0; }
    quint32 lastSeq() const override { return 0; }
    bool isClosed() const override { return _closed; }
    void close() override { _closed = true; }
    void listen(std::function<void(const P2pPacket &)>, std::function<void()>) override {}
    void unlisten() override {}

private:
    QList<P2pPacketType> *_sent;
    bool _closed = false;
};

DeviceVideoPlayerPage liveConfig(bool direct) {
    DeviceVideoPlayerPage page;
    page.live = true;
    page.embedded = true;
    page.direct = direct;
    page.uid = kUid;
    page.camera = TeslaCamera::front;
    page.monitorJobId = u"lv000001"_s;
    page.monitorMediaSeq = 1;
    page.url = QUrl(u"https://127.0.0.1:9/live/lv000001.flv"_s);
    return page;
}

// A cloud live view of the job that a start of the device's push answered.
DeviceVideoPlayerPage liveConfigOf(const MonitorStartResult &job) {
    DeviceVideoPlayerPage page = liveConfig(false);
    page.monitorJobId = job.jobId;
    page.monitorMediaSeq = job.mediaSeq;
    page.monitorRtmpUrl = job.rtmpUrl;
    page.url = job.uri;
    return page;
}

MpvPlayer *readySharedPlayer() {
    MpvPlayer *player = DeviceVideoPlayerPageState::_ensureSharedPlayer();
    waitUntil([] { return DeviceVideoPlayerPageState::sharedPlayerReady(); });
    return player;
}

// The speed as the engine has it once it has carried out what was asked.
double speedOf(MpvPlayer *player) {
    settleNow(*player);
    return player->property("speed").toDouble();
}

// The address line of the latest opening of the live source.
QString openLine() {
    QString found;
    for (const QString &line : printedLines())
        if (line.startsWith(u"[LIVE] open url="_s)) found = line;
    return found;
}

// Opens the live source again on the shared player, the way the first
// reconnect does, and gives the address line of that opening.
QString reopen(DeviceVideoPlayerPageState &state, FakeClock &clock) {
    state._player = readySharedPlayer();
    LogBuffer::resetForTests();
    if (state._liveTick) state._liveTick->stop();
    state._scheduleLiveReconnect(u"EOF"_s);
    clock.advance(DeviceVideoPlayerPageState::reconnectDelayMs(u"EOF"_s, false, 1));
    waitUntil([] { return !openLine().isEmpty(); });
    // The opening's sets are answered one by one before the load, and the
    // live tick starts after it.
    waitUntil([&state] { return state._liveTick && state._liveTick->isActive(); });
    return openLine();
}

class LiveEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogBuffer::resetForTests();
        DeviceStorageApi::resetForTests();
        LocalDeviceLink::resetForTests();
        CloudHttp::resetForTests();
        AppAuthApi::resetForTests();
        CloudTestEnv::signInWithDevice(cloud.sim(), u"13800000000"_s, kUid);
    }
    void TearDown() override {
        pumpEvents(0);
        DeviceStorageApi::resetForTests();
        LocalDeviceLink::resetForTests();
        AppAuthApi::resetForTests();
        CloudHttp::resetForTests();
        if (HasFailure())
            for (const QString &line : printedLines()) std::cout << line.toStdString() << "\n";
        LogBuffer::resetForTests();
    }
    QList<cloudsim::JournalEntry> requests(const QString &rest) {
        return cloud.sim().journal(u"/api/app/device/"_s + kUid + rest);
    }

    TempHome home;
    FakeClock clock;
    CloudSimInstance cloud;
    CloudTestEnv env{cloud};
};

}  // namespace

TEST(LiveReconnectDelays, ByReasonFrameAndAttempt) {
    struct Row {
        const char *reason;
        bool hasFrame;
        QList<qint64> delays;  // attempts 1..9
    };
    const QList<Row> rows{
        {"404-while-pushing", false, {250, 250, 500, 500, 1000, 1000, 2000, 2000, 4000}},
        {"EOF-while-pushing", true, {800, 2000, 2000, 4000, 4000, 4000, 4000, 4000, 4000}},
        {"error: tcp: Connection refused", false, {300, 800, 800, 1500, 1500, 1500, 1500, 1500, 1500}},
        {"EOF", true, {300, 800, 800, 1500, 1500, 1500, 1500, 1500, 1500}},
        {"lag 16000ms", true, {300, 800, 800, 1500, 1500, 1500, 1500, 1500, 1500}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.reason);
        for (int n = 1; n <= 9; ++n)
            EXPECT_EQ(DeviceVideoPlayerPageState::reconnectDelayMs(QString::fromLatin1(row.reason), row.hasFrame, n),
                      row.delays[n - 1])
                << "attempt " << n;
    }
    EXPECT_EQ(DeviceVideoPlayerPageState::reconnectDelayMs(u"404-while-pushing"_s, false, 40), 4000);
}

TEST_F(LiveEngineTest, ReconnectsAreQueuedOnceAndNeverAfterGivingUp) {
    DeviceStorageApi::cdnReady[kUid] = true;  // no state wait before the reopen
    DeviceVideoPlayerPageState state(liveConfig(false));
    state._hasFrame = true;  // playing: no cover
    state._buffering = false;
    state._scheduleLiveReconnect(u"EOF-while-pushing"_s);
    EXPECT_TRUE(printed(u"[LIVE] RECONNECT<EOF-while-pushing> attempt=1 in 800ms"_s));
    state._scheduleLiveReconnect(u"EOF"_s);  // one is pending: ignored
    EXPECT_EQ(state._reconnectAttempts, 1);
    clock.advance(799);
    EXPECT_TRUE(state._hasFrame);
    clock.advance(1);
    pumpEvents(0);
    // The fire clears the frame, so the next end before a frame uses the
    // no-frame row.
    EXPECT_FALSE(state._hasFrame);
    EXPECT_FALSE(state._opened);
    state._scheduleLiveReconnect(u"EOF-while-pushing"_s);
    EXPECT_TRUE(printed(u"[LIVE] RECONNECT<EOF-while-pushing> attempt=2 in 250ms"_s));
    clock.advance(250);
    pumpEvents(0);
    // After 3 s without a frame the cover comes back.
    EXPECT_FALSE(state._buffering);
    clock.advance(3000);
    EXPECT_TRUE(state._buffering);
    EXPECT_TRUE(printed(u"[LIVE] 重连超过 3s 仍无画面，显示缓冲提示"_s));
    // A first frame sets the count back to 0.
    state._onPlayerWidth(1448);
    EXPECT_EQ(state._reconnectAttempts, 0);

    state._recorderGaveUp = true;
    state._scheduleLiveReconnect(u"EOF"_s);
    EXPECT_FALSE(state._reconnectTimer->isActive());
    EXPECT_EQ(state._reconnectAttempts, 0);
}

TEST_F(LiveEngineTest, DirectLinkRateFollowsTheReceiversEdgeReadBackFromLibmpv) {
    MpvPlayer *player = readySharedPlayer();
    ASSERT_TRUE(player->ok()) << player->error().toStdString();
    qint64 edge = 0;
    std::optional<qint64> buffer;
    QList<qint64> positions;
    DeviceVideoPlayerPage page = liveConfig(true);
    page.liveEdgeMs = [&edge]() -> std::optional<qint64> { return edge; };
    page.deviceBufferMs = [&buffer] { return buffer; };
    page.onPlayerPosition = [&positions](qint64 ms) { positions << ms; };
    struct Row {
        std::optional<qint64> buf;
        qint64 ahead;
        double rate;
    };
    const QList<Row> rows{
        {std::nullopt, 5001, 1.1}, {std::nullopt, 4000, 1.1}, {std::nullopt, 3499, 1.0},
        {std::nullopt, 4000, 1.0}, {std::nullopt, 5000, 1.0}, {4000, 5500, 1.0},
        {4000, 5501, 1.1},         {4000, 4000, 1.1},         {4000, 3999, 1.0},
        {0, 5001, 1.1},            {0, 3499, 1.0},
    };
    DeviceVideoPlayerPageState state(page);
    state._player = player;
    state._hasFrame = true;
    state.liveProperty = [](const char *name) -> QString {
        return QByteArray(name) == "demuxer-cache-time" ? u"1.000"_s : u"?"_s;
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "buf " << row.buf.value_or(-1) << " ahead " << row.ahead);
        buffer = row.buf;
        edge = 1000 + row.ahead;
        state._liveTickStep();
        EXPECT_EQ(state._liveRate, row.rate);
        EXPECT_DOUBLE_EQ(speedOf(player), row.rate);
    }
    EXPECT_EQ(positions.size(), rows.size());
    EXPECT_EQ(positions.first(), 1000);
    EXPECT_TRUE(printed(u"[LIVE-SPEED] ahead=5001ms -> 1.1x"_s));
    EXPECT_TRUE(printed(u"[LIVE-SPEED] ahead=3499ms -> 1x"_s));
    state._player = nullptr;
    player->setProperty("speed", u"1.0"_s);
}

TEST_F(LiveEngineTest, CloudPushLagIsTrustedOnceThenControlsTheRateAndReconnects) {
    MpvPlayer *player = readySharedPlayer();
    ASSERT_TRUE(player->ok()) << player->error().toStdString();
    QString start = u"0.000"_s;
    DeviceVideoPlayerPageState state(liveConfig(false));
    state._player = player;
    state._hasFrame = true;
    state.liveProperty = [&start](const char *name) -> QString {
        const QByteArray key(name);
        if (key == "demuxer-cache-time") return u"1.000"_s;
        if (key == "demuxer-start-time") return start;
        return u"?"_s;
    };
    struct Row {
        const char *start;
        qint64 lag;
        double rate;
        bool trusted;
        int high;
    };
    // read = (start + 1 s cache); the device's time is read + lag.
    const QList<Row> rows{
        {"0", 12000, 1.0, false, 0},     // not plausible yet: nothing changes
        {"0", 9999, 1.25, true, 0},      // plausible: trusted, and above 4 s
        {"0", 3000, 1.25, true, 0},      // 2..4 s keeps the rate
        {"0", 1999, 1.0, true, 0},       //
        {"0", 2000, 1.0, true, 0},       //
        {"86400", 4001, 1.25, true, 0},  // a start of a day or more counts as 0
        {"-3", 1000, 1.0, true, 0},      // so does a negative one
        {"0", 15001, 1.25, true, 1},     //
        {"0", 16000, 1.25, true, 2},     //
        {"0", 15000, 1.25, true, 0},     // 15 s is not above: the count starts again
        {"0", 16000, 1.25, true, 1},     //
        {"0", 16000, 1.25, true, 2},     //
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "lag " << row.lag << " start " << row.start);
        start = QString::fromLatin1(row.start);
        const double startS = std::max(0.0, start.toDouble() >= 86400 ? 0.0 : start.toDouble());
        DeviceStorageApi::noteTeslaLiveClip(kUid, u"2026-12-14_10-00-00-front.mp4"_s, 0,
                                            qint64((startS + 1.0) * 1000) + row.lag);
        state._liveTickStep();
        EXPECT_EQ(state._lagTrusted, row.trusted);
        EXPECT_EQ(state._liveRate, row.rate);
        EXPECT_DOUBLE_EQ(speedOf(player), row.rate);
        EXPECT_EQ(state._lagHighTicks, row.high);
    }
    EXPECT_FALSE(state._reconnectTimer && state._reconnectTimer->isActive());
    // The third trusted tick above 15 s in a row reconnects at the live edge.
    DeviceStorageApi::noteTeslaLiveClip(kUid, u"2026-12-14_10-00-00-front.mp4"_s, 0, 1000 + 17000);
    state._liveTickStep();
    EXPECT_EQ(state._lagHighTicks, 0);
    ASSERT_TRUE(state._reconnectTimer && state._reconnectTimer->isActive());
    EXPECT_TRUE(printed(u"[LIVE-LAG] lag=17000ms for 3 ticks, player cannot keep up -> reconnect at live edge"_s));
    EXPECT_TRUE(printed(u"[LIVE] RECONNECT<lag 17000ms> attempt=1 in 300ms"_s));
    EXPECT_TRUE(printed(u"[LIVE-LAG] lag=12000ms mcu=13000ms read=1000ms start=0 rate=1 trusted=false high=0"_s));
    state._player = nullptr;
    state.dispose();
    player->setProperty("speed", u"1.0"_s);
}

TEST_F(LiveEngineTest, EscalationGate) {
    struct Row {
        const char *name;
        int attempt;
        qint64 atMs;           // since the screen opened
        qint64 lastEscalateMs; // the previous escalation
        const char *reason;
        const char *liveSt;
        bool direct;
        bool pushRestarting;
        const char *expect;  // a line that must be printed; null: none of the escalation lines
    };
    const QList<Row> rows{
        {"third attempt after 40 s", 3, 39'200, 0, "error: x", "", false, false,
         "[LIVE] reconnect escalate → restartPush (attempts=3)"},
        {"second attempt", 2, 60'000, 0, "error: x", "", false, false, nullptr},
        {"within the first 40 s", 3, 39'199, 0, "error: x", "", false, false, nullptr},
        {"40 s after the previous one", 5, 88'500, 50'000, "error: x", "", false, false,
         "[LIVE] reconnect escalate → restartPush (attempts=5)"},
        {"within 40 s of the previous one", 5, 88'499, 50'000, "error: x", "", false, false, nullptr},
        {"a 404", 4, 60'000, 0, "error: HTTP error 404 Not Found", "", false, false,
         "[LIVE] skip escalate restartPush reason=error: HTTP error 404 Not Found"},
        {"not found", 4, 60'000, 0, "error: stream Not Found", "", false, false,
         "[LIVE] skip escalate restartPush reason=error: stream Not Found"},
        {"device pumps", 3, 60'000, 0, "EOF", "pumpS", false, false, "[LIVE] skip restartPush, MCU still pumpS"},
        {"device pumps long", 3, 60'000, 0, "EOF", "pumpL", false, false, "[LIVE] skip restartPush, MCU still pumpL"},
        {"device starts", 3, 60'000, 0, "EOF", "start", false, false, "[LIVE] skip restartPush, MCU still start"},
        {"device wakes", 3, 60'000, 0, "EOF", "wake", false, false, "[LIVE] skip restartPush, MCU still wake"},
        {"camera switch does not stop it", 3, 60'000, 0, "EOF", "swcam", false, false,
         "[LIVE] reconnect escalate → restartPush (attempts=3)"},
        {"direct link", 3, 60'000, 0, "EOF", "", true, false, nullptr},
        {"a restart already runs", 3, 60'000, 0, "EOF", "", false, true, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LogBuffer::resetForTests();
        DeviceStorageApi::resetForTests();
        DeviceStorageApi::cdnReady[kUid] = true;
        if (*row.liveSt) DeviceStorageApi::lastTeslaLiveSt[kUid] = QString::fromLatin1(row.liveSt);
        DeviceVideoPlayerPageState state(liveConfig(row.direct));
        clock.advance(row.atMs);
        state._reconnectAttempts = row.attempt - 1;
        state._lastEscalateMs = row.lastEscalateMs;
        state._pushRestarting = row.pushRestarting;
        const QString reason = QString::fromLatin1(row.reason);
        state._scheduleLiveReconnect(reason);
        // The gate is read when the timer fires.
        const qint64 fireAt = row.atMs + DeviceVideoPlayerPageState::reconnectDelayMs(reason, false, row.attempt);
        const bool due = !row.direct && row.attempt >= 3 && fireAt - row.lastEscalateMs >= 40'000;
        EXPECT_EQ(state._escalationDue(reason, row.attempt, fireAt), due);
        clock.advance(fireAt - row.atMs);
        pumpEvents(20);
        if (row.expect) {
            EXPECT_TRUE(printed(QString::fromUtf8(row.expect)));
        } else {
            EXPECT_FALSE(printed(u"escalate"_s));
            EXPECT_FALSE(printed(u"skip restartPush"_s));
        }
        // A due escalation that the reason does not rule out moves the
        // spacing mark, whatever the device's state makes of it.
        const bool tried = due && !reason.toLower().contains(u"404"_s) && !reason.toLower().contains(u"not found"_s);
        EXPECT_EQ(state._lastEscalateMs, tried ? fireAt : row.lastEscalateMs);
        EXPECT_FALSE(state._pushRestarting && !row.pushRestarting);
        state.dispose();
    }
}

TEST_F(LiveEngineTest, AnEscalationRestartsTheDevicesPushEndToEnd) {
    AckingSession session(kUid);
    DeviceStorageApi::registerMqttSession(kUid, &session);
    const MonitorStartResult first = runTask(DeviceStorageApi::startMonitor(kUid));
    DeviceStorageApi::cdnReady[kUid] = true;
    DeviceVideoPlayerPageState state(liveConfigOf(first));
    clock.advance(45'000);
    state._reconnectAttempts = 2;
    session.frames.clear();
    state._scheduleLiveReconnect(u"error: tcp: Connection reset by peer"_s);
    clock.advance(800);
    ASSERT_TRUE(waitUntil([&] { return printed(u"[LIVE] escalate restartPush ok seq="_s); }));
    // Monitor off, the old job stopped, a new one started, monitor on with it.
    ASSERT_GE(session.commands().size(), 2);
    EXPECT_EQ(session.commands().mid(0, 2), (QList<qint64>{2, 1}));
    ASSERT_EQ(requests(u"/monitor/stop"_s).size(), 1);
    ASSERT_EQ(requests(u"/monitor/start"_s).size(), 2);
    const auto jobs = cloud.sim().deviceCalls().monitorJobs();
    ASSERT_EQ(jobs.size(), 2);
    EXPECT_EQ(state._monitorJobId, jobs[1].jobId);
    EXPECT_NE(state._monitorJobId, first.jobId);
    EXPECT_EQ(state._videoUri.path(), u"/live/"_s + jobs[1].jobId + u".flv"_s);
    const auto firstOn = std::find_if(session.frames.cbegin(), session.frames.cend(),
                                      [](const AppPresenceState &f) { return f.cmdId && f.cmd == 1; });
    ASSERT_NE(firstOn, session.frames.cend());
    const AppPresenceState on = *firstOn;
    EXPECT_EQ(on.cmd, std::optional<qint64>(1));
    EXPECT_EQ(on.monitorJobId, std::optional(jobs[1].jobId));
    EXPECT_EQ(on.monitorMediaSeq, std::optional(state._monitorMediaSeq));
    EXPECT_EQ(state._pushRestarts, 0);
    EXPECT_FALSE(state._pushRestarting);
    // The new job's gate is closed: the wait asks for the push again and
    // warms the new play URL up with one HEAD while it waits.
    const QString playPath = u"/live/"_s + jobs[1].jobId + u".flv"_s;
    ASSERT_TRUE(waitUntil([&] { return !cloud.sim().journal(playPath).isEmpty(); }));
    EXPECT_EQ(cloud.sim().journal(playPath).first().method, QByteArray("HEAD"));
    ASSERT_TRUE(waitUntil([&] { return printed(u"[LIVE] play endpoint warmed in "_s); }));
    EXPECT_TRUE(printed(u"[LIVE-T] mon_on sent +"_s));
    state.dispose();
    DeviceStorageApi::unregisterMqttSession(kUid);
}

// The media sequence rides on a cloud address only when there is one; a
// sequence of 0 is none. An http address is opened as https.
TEST_F(LiveEngineTest, TheLiveAddressCarriesTheSequenceOnlyWhenThereIsOne) {
    struct Row {
        const char *name;
        std::optional<int> seq;
        const char *query;  // before `_t`; "" for none at all
    };
    const Row rows[] = {
        {"sequence 7", 7, "a=1&_seq=7"},
        {"no sequence", std::nullopt, ""},
        {"sequence 0 is none", 0, ""},
    };
    DeviceStorageApi::cdnReady[kUid] = true;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        DeviceVideoPlayerPage page = liveConfig(false);
        page.url = QUrl(u"http://127.0.0.1:9/live/lv000001.flv?a=1"_s);
        page.monitorMediaSeq = row.seq;
        DeviceVideoPlayerPageState state(page);
        const QString line = reopen(state, clock);
        const QString base = u"[LIVE] open url=https://127.0.0.1:9/live/lv000001.flv?"_s;
        if (*row.query)
            EXPECT_EQ(line, base + QString::fromLatin1(row.query) + u"&_t="_s + QString::number(clock.wallMs()));
        else
            EXPECT_EQ(line, base + u"a=1"_s);
        state.dispose();
    }
}

// After the device's push was restarted, the reopened address is the new
// job's, with the new job's sequence and the time of this opening.
TEST_F(LiveEngineTest, AReopenAfterAPushRestartCarriesTheNewJobsSequence) {
    AckingSession session(kUid);
    DeviceStorageApi::registerMqttSession(kUid, &session);
    const MonitorStartResult first = runTask(DeviceStorageApi::startMonitor(kUid));
    DeviceStorageApi::cdnReady[kUid] = true;
    DeviceVideoPlayerPageState state(liveConfigOf(first));
    // The first opening, 45 s after the screen came, names the first job.
    clock.advance(45'000);
    QUrl opened(reopen(state, clock).mid(QStringLiteral("[LIVE] open url=").size()));
    EXPECT_EQ(opened.path(), u"/live/"_s + first.jobId + u".flv"_s);
    EXPECT_EQ(QUrlQuery(opened).queryItemValue(u"_seq"_s), QString::number(first.mediaSeq));

    // The third attempt restarts the push; the new job's gate opens with its
    // css_ready and the source opens again.
    state._reconnectAttempts = 2;
    LogBuffer::resetForTests();
    state._scheduleLiveReconnect(u"error: tcp: Connection reset by peer"_s);
    clock.advance(800);
    ASSERT_TRUE(waitUntil([&] { return printed(u"[LIVE] escalate restartPush ok seq="_s); }));
    ASSERT_TRUE(waitUntil([&] { return printed(u"[LIVE-T] wait_rtmp begin"_s); }));
    const auto jobs = cloud.sim().deviceCalls().monitorJobs();
    ASSERT_EQ(jobs.size(), 2);
    ASSERT_NE(jobs[1].mediaSeq, first.mediaSeq);
    EXPECT_EQ(state._monitorMediaSeq, jobs[1].mediaSeq);
    EXPECT_TRUE(openLine().isEmpty());
    DeviceStorageApi::onMonitorState(kUid, u"css_ready"_s);
    ASSERT_TRUE(waitUntil([] { return !openLine().isEmpty(); })) << printedLines().join(u'\n').toStdString();
    opened = QUrl(openLine().mid(QStringLiteral("[LIVE] open url=").size()));
    EXPECT_EQ(opened.scheme(), u"https"_s);
    EXPECT_EQ(opened.path(), u"/live/"_s + jobs[1].jobId + u".flv"_s);
    const QUrlQuery query(opened);
    EXPECT_EQ(query.queryItemValue(u"_seq"_s), QString::number(jobs[1].mediaSeq));
    EXPECT_EQ(query.queryItemValue(u"_t"_s), QString::number(clock.wallMs()));
    EXPECT_EQ(query.allQueryItemValues(u"_seq"_s).size(), 1);
    state.dispose();
    DeviceStorageApi::unregisterMqttSession(kUid);
}

// Each opening sizes the probe for the camera it starts on and demuxes the
// container the stream comes in, both read back from the player; without a
// known codec a cloud opening leaves the probe as it was. The peer link
// serves H.265 as MPEG-TS on its own path; the cloud and the hotspot link
// always send FLV.
TEST_F(LiveEngineTest, EachCameraOpensWithItsProbeSizeAndItsContainer) {
    struct Row {
        const char *name;
        TeslaCamera camera;
        bool leapQuad;
        bool direct;
        const char *path;
        const char *codec;  // the cloud's last codec for the device ("" none)
        int probe;          // 0: no probe set
        const char *fit;
        const char *format;
        const char *opened;  // the codec of the probe line
    };
    const Row rows[] = {
        {"front, direct", TeslaCamera::front, false, true, "/live.flv", "", 526080,
         "[PROBE-FIT] cam=front 2896x1876 idr~411KB probe=513KB fit=1.25 ok", "flv", "h264"},
        {"back, direct", TeslaCamera::back, false, true, "/live.flv", "", 267520,
         "[PROBE-FIT] cam=back 1448x938 idr~209KB probe=261KB fit=1.25 ok", "flv", "h264"},
        {"back, peer link, H.265", TeslaCamera::back, false, true, "/live.ts", "", 267520,
         "[PROBE-FIT] cam=back 1448x938 idr~209KB probe=261KB fit=1.25 ok", "mpegts", "h265"},
        {"left repeater, cloud h265", TeslaCamera::leftRepeater, false, false, "/live.flv", "h265", 267520,
         "[PROBE-FIT] cam=left_repeater 1448x938 idr~209KB probe=261KB fit=1.25 ok", "flv", "h265"},
        {"right pillar, cloud h264", TeslaCamera::rightPillar, false, false, "/live.flv", "h264", 267520,
         "[PROBE-FIT] cam=right_pillar 1448x938 idr~209KB probe=261KB fit=1.25 ok", "flv", "h264"},
        {"a Leap quad", TeslaCamera::front, true, true, "/live.flv", "", 133120,
         "[PROBE-FIT] cam=quad 1280x960 idr~104KB probe=130KB fit=1.25 ok", "flv", "h264"},
        {"front, cloud, no codec known", TeslaCamera::front, false, false, "/live.flv", "", 0, "", "flv", ""},
        {"front, cloud, a .ts path", TeslaCamera::front, false, false, "/live.ts", "h265", 526080,
         "[PROBE-FIT] cam=front 2896x1876 idr~411KB probe=513KB fit=1.25 ok", "flv", "h265"},
    };
    DeviceStorageApi::cdnReady[kUid] = true;
    MpvPlayer *player = readySharedPlayer();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        DeviceStorageApi::lastMonitorCodec.remove(kUid);
        if (*row.codec) DeviceStorageApi::lastMonitorCodec[kUid] = QString::fromLatin1(row.codec);
        DeviceVideoPlayerPage page = liveConfig(row.direct);
        page.camera = row.camera;
        page.leapQuad = row.leapQuad;
        page.url = QUrl(u"http://127.0.0.1:9"_s + QString::fromLatin1(row.path) + u"?t=x"_s);
        DeviceVideoPlayerPageState state(page);
        state._camera = row.camera;
        const QString before = player->property("demuxer-lavf-probesize");
        ASSERT_FALSE(reopen(state, clock).isEmpty());
        if (row.probe) {
            EXPECT_TRUE(printed(u"[LIVE] probesize=%1 fpsprobesize=0 codec=%2"_s.arg(row.probe).arg(row.opened)));
            EXPECT_TRUE(printed(QString::fromLatin1(row.fit)));
            EXPECT_EQ(player->property("demuxer-lavf-probesize"), QString::number(row.probe));
            // What the probe reads of a transport stream is kept: the first key frame.
            const QString lavf = player->property("demuxer-lavf-o");
            EXPECT_TRUE(lavf.contains(u"probesize=%1"_s.arg(row.probe))) << lavf.toStdString();
            EXPECT_EQ(lavf.contains(u"nobuffer"_s), std::string_view(row.format) != "mpegts") << lavf.toStdString();
        } else {
            EXPECT_FALSE(printed(u"[LIVE] probesize="_s));
            EXPECT_FALSE(printed(u"[PROBE-FIT]"_s));
            EXPECT_EQ(player->property("demuxer-lavf-probesize"), before);
        }
        EXPECT_TRUE(printed(u"[LIVE] demuxer=lavf format=%1 before open"_s.arg(row.format)));
        EXPECT_EQ(player->property("demuxer-lavf-format"), QString::fromLatin1(row.format));
        EXPECT_EQ(state._fpsOverride, u"12.5"_s);
        state.dispose();
    }
}

TEST_F(LiveEngineTest, TheStateWaitOwnsTheHookOnlyWhileItRuns) {
    int earlier = 0;
    auto before = DeviceStorageApi::onMonitorState.install([&](const QString &, const QString &) { ++earlier; });
    DeviceVideoPlayerPageState state(liveConfig(false));
    bool done = false;
    bool result = false;
    auto wait = [](DeviceVideoPlayerPageState *s, bool *done, bool *result) -> QCoro::Task<> {
        *result = co_await s->_awaitCssReadyOnce(kUid);
        *done = true;
    };
    startDetached(wait(&state, &done, &result));
    DeviceStorageApi::onMonitorState(kUid, u"rtmp_streaming"_s);
    DeviceStorageApi::onMonitorState(u"FFFF"_s, u"css_ready"_s);  // another device
    EXPECT_FALSE(done);
    EXPECT_EQ(earlier, 0);  // the previous routine is not called meanwhile
    EXPECT_TRUE(printed(u"[LIVE] MCU rtmp_streaming +0ms (仍等 css_ready)"_s));
    DeviceStorageApi::onMonitorState(kUid, u"css_ready"_s);
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_TRUE(result);
    EXPECT_TRUE(printed(u"[LIVE] css_ready wait css_ready +0ms ok=true"_s));
    DeviceStorageApi::onMonitorState(kUid, u"idle"_s);
    EXPECT_EQ(earlier, 1);  // back in place

    // Eight seconds without an answer: not ready.
    done = false;
    startDetached(wait(&state, &done, &result));
    clock.advance(7999);
    EXPECT_FALSE(done);
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_FALSE(result);
    EXPECT_TRUE(printed(u"[LIVE] css_ready wait timeout 8s +8000ms ok=false"_s));

    // Closed during a wait: the hook is given up, the wait ends as not ready.
    done = false;
    startDetached(wait(&state, &done, &result));
    state.dispose();
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_FALSE(result);
    DeviceStorageApi::onMonitorState(kUid, u"idle"_s);
    EXPECT_EQ(earlier, 2);
    before.release();
    EXPECT_FALSE(DeviceStorageApi::onMonitorState.isSet());
}

TEST_F(LiveEngineTest, LinkWatchRaisesPoorLinkAndRebootHint) {
    DeviceVideoPlayerPage page = liveConfig(false);
    DeviceVideoPlayerPageState state(page);
    // No frame ever: the reboot hint after 45 s.
    for (int i = 0; i < 22; ++i) {
        clock.advance(2000);
        state._linkWatchTick();
    }
    EXPECT_FALSE(DeviceStorageApi::rebootHint(kUid));
    clock.advance(2000);
    state._linkWatchTick();
    EXPECT_TRUE(DeviceStorageApi::rebootHint(kUid));
    EXPECT_TRUE(printed(u"[LIVE] reboot hint: everPlayed=false poor=true at 46000ms"_s));
    EXPECT_TRUE(DeviceStorageApi::linkPoor(kUid));
    state.dispose();
    EXPECT_FALSE(DeviceStorageApi::rebootHint(kUid));
    EXPECT_FALSE(DeviceStorageApi::linkPoor(kUid));

    // 8 of 30 ticks without video say nothing; 9 mark a poor link; ten good
    // ones in a row clear it.
    DeviceVideoPlayerPageState playing(page);
    playing._everHadFrame = true;
    playing._hasFrame = true;
    const auto tick = [&](bool video) {
        playing._buffering = !video;
        playing._linkWatchTick();
    };
    for (int i = 0; i < 22; ++i) tick(true);
    for (int i = 0; i < 8; ++i) tick(false);
    EXPECT_FALSE(DeviceStorageApi::linkPoor(kUid));
    tick(false);  // a good sample goes, the ninth bad one comes
    EXPECT_TRUE(DeviceStorageApi::linkPoor(kUid));
    EXPECT_TRUE(printed(u"[LIVE] link poor: no video 18000ms in last 60000ms csq=null"_s));
    // Good ticks push the old good samples out first; the mark goes with the
    // first bad sample that leaves, the last ten being good by then.
    int good = 0;
    while (DeviceStorageApi::linkPoor(kUid) && good < 40) {
        tick(true);
        ++good;
    }
    EXPECT_EQ(good, 22);
    EXPECT_TRUE(printed(u"[LIVE] link poor cleared: video steady 20000ms"_s));
    playing.dispose();
}

TEST_F(LiveEngineTest, PlayerCameraSwitchNotesPingsAndRequeuesAReconnect) {
    AckingSession session(kUid);
    DeviceStorageApi::registerMqttSession(kUid, &session);
    DeviceVideoPlayerPageState state(liveConfig(false));
    state._streamMode = AppLiveStreamMode::keyframesOnly;
    // The camera already shown: only noted.
    DeviceVideoPlayerPage same = liveConfig(false);
    same.camera = TeslaCamera::back;
    state._onLiveCameraTap(TeslaCamera::front);
    EXPECT_EQ(DeviceStorageApi::lastMonitorCam(kUid), std::optional(u"front"_s));
    EXPECT_FALSE(printed(u"switch cam"_s));
    // front -> back with a reconnect queued: no flush, a fresh attempt 1.
    state._reconnectAttempts = 3;
    DeviceStorageApi::cdnReady[kUid] = true;
    state._scheduleLiveReconnect(u"EOF"_s);
    session.frames.clear();
    state.updateConfig(same);
    EXPECT_EQ(state._camera, TeslaCamera::back);
    EXPECT_EQ(state._switchingTo, std::optional(TeslaCamera::back));
    EXPECT_TRUE(printed(u"[LIVE-APP] switch cam=back"_s));
    EXPECT_TRUE(printed(u"[LIVE-APP] skip drop-buffers on live cam switch"_s));
    EXPECT_TRUE(printed(u"[LIVE] RECONNECT<cam-switch-while-reconnecting> attempt=1 in 300ms"_s));
    pumpEvents(0);
    ASSERT_FALSE(session.frames.isEmpty());
    EXPECT_EQ(session.frames.last().monitorCam, std::optional(u"back"_s));
    EXPECT_EQ(session.frames.last().monitorFrames, std::optional<qint64>(1));
    EXPECT_EQ(session.frames.last().watchingMonitor, std::optional(true));
    // A first frame while the reconnect is pending leaves the notice up.
    state._clearSwitchingHintOnFrame();
    EXPECT_TRUE(state._switchingTo.has_value());
    clock.advance(2500);
    EXPECT_FALSE(state._switchingTo.has_value());
    // back -> left pillar: no line about the buffers.
    LogBuffer::resetForTests();
    same.camera = TeslaCamera::leftPillar;
    state.updateConfig(same);
    EXPECT_FALSE(printed(u"skip drop-buffers"_s));
    state.dispose();
    DeviceStorageApi::unregisterMqttSession(kUid);
}

TEST_F(LiveEngineTest, StallTextsInOrder) {
    DeviceVideoPlayerPageState state(liveConfig(false));
    EXPECT_EQ(state._liveStallReasonText(), u"等待 CDN 就绪…\n仍在自动重试…"_s);
    DeviceStorageApi::lastMonitorState[kUid] = u"rtmp_connecting"_s;
    EXPECT_EQ(state._liveStallReasonText(), u"等待 CDN 就绪…\n仍在自动重试…"_s);  // the gate comes first
    DeviceStorageApi::cdnReady[kUid] = true;
    EXPECT_EQ(state._liveStallReasonText(), u"设备在线，但推流尚未建立(rtmp_connecting)\n仍在自动重试…"_s);
    DeviceStorageApi::lastMonitorState[kUid] = u"css_ready"_s;
    EXPECT_EQ(state._liveStallReasonText(), u"长时间未收到画面，网络不稳定\n仍在自动重试…"_s);
    state._recorderSilentWatch = clock.monotonicMs();
    EXPECT_TRUE(state._liveStallReasonText().startsWith(u"录像机当前没有写入新画面"_s));
    // A replay notice shows a recording time as a clock time, else the name.
    state._hasFrame = true;
    state._replayName = u"not-a-clip-name"_s;
    EXPECT_EQ(state._replayOverlayText(), u"录像机未在录像,正在回放 not-a-clip-name 的录像"_s);
}

TEST_F(LiveEngineTest, ACameraTapReachesEachTransport) {
    AckingSession session(kUid);
    DeviceStorageApi::registerMqttSession(kUid, &session);
    DeviceItem device;
    device.id = u"a"_s;
    device.name = u"Car a"_s;
    device.uid = kUid;
    device.isConnected = true;
    LiveMonitorConfig config;
    config.language = AppLanguage::en;
    config.devices = {device};
    config.hasDevices = true;
    LiveMonitorPageState state(config);
    state.start();

    // Peer-to-peer: a camera packet on the peer link.
    QList<P2pPacketType> sent;
    P2pLiveReceiver receiver(std::make_unique<RecordingLink>(&sent), u"front"_s);
    state._p2pReceiver = &receiver;
    state._monitoring = true;
    state._sessionUid = kUid;
    state._session = LiveMonitorSession{LiveSessionKind::peerToPeer, {}};
    state._onCameraTap(TeslaCamera::front, false);  // the same camera: no packet
    EXPECT_TRUE(printed(u"[LIVE-APP] request cam=front playing=true starting=false same=true"_s));
    EXPECT_FALSE(sent.contains(P2pPacketType::cam));
    state._onCameraTap(TeslaCamera::back, false);
    EXPECT_TRUE(sent.contains(P2pPacketType::cam));
    EXPECT_EQ(DeviceStorageApi::lastMonitorCam(kUid), std::optional(u"back"_s));
    state._p2pReceiver = nullptr;

    // Hotspot: the device's /api/cam.
    HotspotSubnet subnet;
    devicesim::HotspotServer hotspot;
    QString error;
    ASSERT_TRUE(hotspot.start(0, QHostAddress(QHostAddress::LocalHost), &error)) << error.toStdString();
    hotspot.info().uid = kUid;
    hotspot.setPairCode(kCode);
    Prefs::setString(QString::fromLatin1(LocalDeviceLink::kHotspotHostKey), u"127.0.0.1"_s);
    Prefs::setInt(QString::fromLatin1(LocalDeviceLink::kHotspotPortKey), hotspot.port());
    LocalDeviceLink::notePairCode(kUid, kCode);
    ASSERT_EQ(runTask(LocalDeviceLink::probe()), std::optional<QString>(kUid));
    state._session = LiveMonitorSession{LiveSessionKind::hotspot, {}};
    state._onCameraTap(TeslaCamera::leftRepeater, false);
    ASSERT_TRUE(waitUntil([&] { return hotspot.cameraRequests().size() == 1; }));
    EXPECT_EQ(hotspot.cameraRequests(), QStringList{u"left_repeater"_s});

    // Cloud: the presence frame names the camera, with the job.
    MonitorStartResult job;
    job.jobId = u"lv000009"_s;
    job.mediaSeq = 4;
    job.rtmpUrl = u"rtmp://127.0.0.1/live/lv000009"_s;
    state._session = LiveMonitorSession{LiveSessionKind::cloud, job};
    session.frames.clear();
    state._onCameraTap(TeslaCamera::rightPillar, false);
    ASSERT_TRUE(waitUntil([&] { return !session.frames.isEmpty(); }));
    EXPECT_EQ(session.frames.last().monitorCam, std::optional(u"right_pillar"_s));
    EXPECT_EQ(session.frames.last().monitorJobId, std::optional(u"lv000009"_s));
    EXPECT_EQ(session.frames.last().monitorMediaSeq, std::optional<qint64>(4));
    EXPECT_EQ(hotspot.cameraRequests().size(), 1);
    EXPECT_EQ(sent.count(P2pPacketType::cam), 1);
    state._session.reset();
    state._monitoring = false;
    state.dispose();
    DeviceStorageApi::unregisterMqttSession(kUid);
}

TEST_F(LiveEngineTest, TheSelectionMovesToFrontWhenTheCarStreamsOnlyFrontAndBack) {
    DeviceItem device;
    device.id = u"a"_s;
    device.uid = kUid;
    device.isConnected = true;
    LiveMonitorConfig config;
    config.devices = {device};
    config.hasDevices = true;
    LiveMonitorPageState state(config);
    state.start();
    state.setCamera(TeslaCamera::leftPillar);
    DeviceStorageApi::noteTeslaLiveCams(kUid, 0b11);  // front and back
    clock.advance(1000);
    EXPECT_EQ(state._camera, TeslaCamera::front);
    EXPECT_TRUE(printed(u"[LIVE-APP] cam left_pillar not recorded by this car, select front"_s));
    EXPECT_EQ(DeviceStorageApi::lastMonitorCam(kUid), std::optional(u"front"_s));
    // A Li car keeps its camera.
    config.vehicle = VehicleModel::li;
    state.updateConfig(config);
    state.setCamera(TeslaCamera::leftPillar);
    clock.advance(1000);
    EXPECT_EQ(state._camera, TeslaCamera::leftPillar);
    state.dispose();
}

TEST_F(LiveEngineTest, WaitForClipBannersAndClipClock) {
    DeviceItem device;
    device.id = u"a"_s;
    device.uid = kUid;
    device.isConnected = true;
    LiveMonitorConfig config;
    config.devices = {device};
    config.hasDevices = true;
    LiveMonitorPageState state(config);
    state.start();
    state._monitoring = true;
    state._session = LiveMonitorSession{LiveSessionKind::cloud, {}};
    state._sessionUid = kUid;
    EXPECT_EQ(state._waitClipMs(), -1);
    state._waitSinceMs = clock.wallMs() - 4499;
    EXPECT_EQ(state.waitClipBanner(), QString());
    state._waitSinceMs = clock.wallMs() - 4500;
    EXPECT_EQ(state.waitClipBanner(), u"等待车辆新录像…"_s);
    state._waitSinceMs = clock.wallMs() - 75000;
    EXPECT_TRUE(state._carNotRecording());
    EXPECT_TRUE(state.waitClipBanner().startsWith(u"车端暂无新录像"_s));

    EXPECT_FALSE(state._clipWallClock().has_value());
    DeviceStorageApi::lastTeslaLiveClipName[kUid] = u"2026-12-14_10-00-00-front.mp4"_s;
    DeviceStorageApi::lastTeslaLivePtsMs[kUid] = 61500;
    const std::optional<QDateTime> at = state._clipWallClock();
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->time(), QTime(10, 1, 1, 500));
    config.vehicle = VehicleModel::li;
    state.updateConfig(config);
    EXPECT_FALSE(state._clipWallClock().has_value());
    state._session.reset();
    state._monitoring = false;
    state.dispose();
}

// Closing a live screen: only a cloud view tells the device to stop its
// monitor (presence command 2), and not once another terminal has taken the
// device over; the poor-link and reboot hints this screen raised go with it,
// one raised elsewhere stays.
TEST_F(LiveEngineTest, ClosingALiveScreenTurnsTheCloudMonitorOffAndWithdrawsItsHints) {
    struct Case {
        const char *name;
        bool direct;
        bool takenOver;
        bool raisesHints;  // else the hints come from elsewhere
        QList<qint64> commands;
    };
    const Case cases[] = {
        {"a cloud view", false, false, true, {2}},
        {"a peer-to-peer or hotspot view", true, false, true, {}},
        {"a cloud view of a device taken over", false, true, true, {}},
        {"a cloud view that raised no hint", false, false, false, {2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AckingSession session(kUid);
        DeviceStorageApi::registerMqttSession(kUid, &session);
        if (c.takenOver) DeviceStorageApi::noteTakenOver(kUid);
        DeviceVideoPlayerPageState state(liveConfig(c.direct));
        if (c.raisesHints) {
            // 46 s without a frame: the link watch raises both hints.
            for (int i = 0; i < 23; ++i) {
                clock.advance(2000);
                state._linkWatchTick();
            }
        } else {
            DeviceStorageApi::noteLinkPoor(kUid, true);
            DeviceStorageApi::noteRebootHint(kUid, true);
        }
        ASSERT_TRUE(DeviceStorageApi::linkPoor(kUid));
        ASSERT_TRUE(DeviceStorageApi::rebootHint(kUid));
        session.frames.clear();
        state.dispose();
        pumpEvents(20);
        clock.advance(5'000);
        pumpEvents(20);
        EXPECT_EQ(session.commands(), c.commands);
        EXPECT_EQ(DeviceStorageApi::linkPoor(kUid), !c.raisesHints);
        EXPECT_EQ(DeviceStorageApi::rebootHint(kUid), !c.raisesHints);
        DeviceStorageApi::unregisterMqttSession(kUid);
        DeviceStorageApi::resetForTests();
    }
}

// Runs the wait before a cloud open, keeping its answer.
QCoro::Task<> waitForPush(DeviceVideoPlayerPageState *state, std::shared_ptr<std::optional<bool>> answer) {
    *answer = co_await state->_waitForRtmpStreaming();
}

// The wait before a cloud open when no "css_ready" comes: a device that says
// nothing gets its push restarted twice and is then handed to the reconnect
// loop; one that says it streams is opened after two rounds of waiting,
// without any restart.
TEST_F(LiveEngineTest, TheCloudWaitRestartsThePushTwiceThenHandsOverOrOpensAStreamingDevice) {
    struct Case {
        const char *name;
        QString word;    // the device's monitor state throughout
        bool answer;     // open now
        qint64 waitedMs; // on the clock
        int restarts;    // push restarts (each a new cloud job)
    };
    const Case cases[] = {
        {"no word at all", QString(), false, 3 * DeviceVideoPlayerPageState::kCssWaitMs, 2},
        {"rtmp_streaming", u"rtmp_streaming"_s, true, 2 * DeviceVideoPlayerPageState::kCssWaitMs, 0},
        {"streaming", u"streaming"_s, true, 2 * DeviceVideoPlayerPageState::kCssWaitMs, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AckingSession session(kUid);
        DeviceStorageApi::registerMqttSession(kUid, &session);
        const MonitorStartResult first = runTask(DeviceStorageApi::startMonitor(kUid));
        const qsizetype jobsBefore = cloud.sim().deviceCalls().monitorJobs().size();
        if (!c.word.isEmpty()) DeviceStorageApi::lastMonitorState[kUid] = c.word;
        DeviceVideoPlayerPageState state(liveConfigOf(first));
        LogBuffer::resetForTests();
        auto answer = std::make_shared<std::optional<bool>>();
        const qint64 start = clock.monotonicMs();
        startDetached(waitForPush(&state, answer));
        // The clock stands still while a push restart runs, so that its
        // exchanges end inside their own limits however busy the machine.
        QElapsedTimer real;
        real.start();
        while (!*answer && clock.monotonicMs() - start < 60'000 && real.elapsed() < 60'000) {
            pumpEvents(2);
            if (!state._pushRestarting) clock.advance(50);
        }
        ASSERT_TRUE(answer->has_value()) << printedLines().join(u'\n').toStdString();
        EXPECT_EQ(**answer, c.answer);
        EXPECT_GE(clock.monotonicMs() - start, c.waitedMs);
        EXPECT_LE(clock.monotonicMs() - start, c.waitedMs + 500);
        const auto jobs = cloud.sim().deviceCalls().monitorJobs();
        EXPECT_EQ(jobs.size() - jobsBefore, c.restarts);
        EXPECT_EQ(printedCount(u"[LIVE] css_ready timeout → MCU restartPush attempt="_s), c.restarts);
        EXPECT_EQ(state._pushRestarts, 0);
        if (c.restarts > 0) {
            // The screen took the newest job; the reconnect loop owns what follows.
            EXPECT_EQ(state._monitorJobId, jobs.last().jobId);
            EXPECT_EQ(state._videoUri.path(), u"/live/"_s + jobs.last().jobId + u".flv"_s);
            EXPECT_TRUE(printed(u"[LIVE] css_ready missing after 2 push restarts — back to reconnect loop"_s));
            EXPECT_TRUE(state._reconnectTimer && state._reconnectTimer->isActive());
            EXPECT_FALSE(DeviceStorageApi::cdnReady.value(kUid, false));
        } else {
            EXPECT_EQ(printedCount(u"[LIVE] css_ready timeout but MCU already "_s + c.word), 2);
            EXPECT_TRUE(printed(
                u"[LIVE] css_ready still missing after 2 streaming waits but MCU is pushing -> open directly"_s));
            EXPECT_TRUE(DeviceStorageApi::cdnReady.value(kUid, false));
            EXPECT_FALSE(state._reconnectTimer && state._reconnectTimer->isActive());
        }
        state.dispose();
        pumpEvents(20);
        DeviceStorageApi::unregisterMqttSession(kUid);
        DeviceStorageApi::resetForTests();
    }
}

// A recorder that writes nothing: the wait keeps waiting without restarting
// the push; after 240 s the recorder watch gives up, stops the cloud live job,
// ends the wait as not ready and leaves the recorder message on the screen.
TEST_F(LiveEngineTest, ARecorderSilentForFourMinutesStopsTheLiveViewWithTheRecorderMessage) {
    AckingSession session(kUid);
    DeviceStorageApi::registerMqttSession(kUid, &session);
    const MonitorStartResult first = runTask(DeviceStorageApi::startMonitor(kUid));
    ASSERT_TRUE(DeviceStorageApi::isMonitoring());
    DeviceStorageApi::lastMonitorState[kUid] = u"waiting_source"_s;
    DeviceVideoPlayerPageState state(liveConfigOf(first));
    LogBuffer::resetForTests();
    auto answer = std::make_shared<std::optional<bool>>();
    startDetached(waitForPush(&state, answer));
    // The watch's clock starts at its first tick.
    state._checkRecorderSource();
    EXPECT_TRUE(printed(u"[LIVE] MCU waiting_source: recorder is not writing video"_s));
    for (int second = 1; second < 240; ++second) {
        clock.advance(1000);
        state._checkRecorderSource();
        pumpEvents(0);
    }
    EXPECT_FALSE(answer->has_value());
    EXPECT_FALSE(state._recorderGaveUp);
    EXPECT_FALSE(state._error);
    EXPECT_EQ(printedCount(u"[LIVE] css_ready timeout while MCU waiting_source -> keep waiting, no restartPush"_s),
              239 / 8);
    EXPECT_FALSE(printed(u"restartPush attempt="_s));
    EXPECT_TRUE(requests(u"/monitor/stop"_s).isEmpty());

    clock.advance(1000);
    state._checkRecorderSource();
    ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
    EXPECT_FALSE(**answer);
    EXPECT_TRUE(printed(u"[LIVE] recorder silent 240s -> give up, stop live"_s));
    EXPECT_TRUE(state._recorderGaveUp);
    EXPECT_FALSE(state._recorderTick && state._recorderTick->isActive());
    EXPECT_EQ(state.errorText(),
              u"录像机 4 分钟内没有写入任何画面,直播已停止。\n请确认录像机正在录像(车辆通电/行车中),再返回重新打开直播。"_s);
    ASSERT_TRUE(waitUntil([&] { return requests(u"/monitor/stop"_s).size() == 1; }));
    EXPECT_EQ(cloud.sim().deviceCalls().monitorJobs().size(), 1);
    ASSERT_TRUE(waitUntil([] { return !DeviceStorageApi::isMonitoring(); }));
    // Nothing reopens after giving up.
    state._scheduleLiveReconnect(u"EOF"_s);
    EXPECT_FALSE(state._reconnectTimer && state._reconnectTimer->isActive());
    state.dispose();
    DeviceStorageApi::unregisterMqttSession(kUid);
}

#include "core/l10n.h"
#include "core/log_buffer.h"
#include "hub/device_health_state.h"
#include "hub/device_live_state.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "hub/local_downloads.h"
#include "messaging/app_presence_heartbeat.h"
#include "support/fake_clock.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <memory>
#include <vector>

using namespace Qt::Literals::StringLiterals;
namespace Api = DeviceStorageApi;

namespace {

// Upper case matters: several tests pass this uid in lower case or with blanks around it and
// expect to reach the same entry.
const QString kDeviceStateCachesUid = u"AB12CD34EF56AB12CD34EF56AB12CD34"_s;
const QString kDeviceStateCachesOther = u"0011223344556677889900AABBCCDDEE"_s;

// The presence worker as the main side sees it: the test keeps what it is sent.
struct WorkerInbox {
    // Filled in by the worker factory, so its callbacks can be used only after a connect has
    // reached that factory.
    PresenceWorkerStart start;
    std::vector<OrderedJson> messages;
    // Scans everything recorded so far; type and uid must both match, so messages for another
    // device are not counted.
    int count(PresenceMessageType type, const QString &uid) const {
        int n = 0;
        for (const auto &m : messages)
            if (PresenceMessage::typeOf(m) == type && PresenceMessage::uid(m) == uid) ++n;
        return n;
    }
};

// Shares ownership of the inbox instead of owning it outright, because AppPresenceHeartbeat
// receives the handle while the test goes on reading the messages.
class InboxHandle final : public PresenceWorkerHandle {
public:
    explicit InboxHandle(std::shared_ptr<WorkerInbox> inbox) : _inbox(std::move(inbox)) {}
    void send(const OrderedJson &message) override { _inbox->messages.push_back(message); }
    // Nothing runs behind this handle, so there is nothing to stop.
    void stop() override {}

private:
    std::shared_ptr<WorkerInbox> _inbox;
};

class StateCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests compare absolute line counts, so a line left by an earlier test would break them.
        LogBuffer::resetForTests();
        L10n::resetForTests();
        Api::resetForTests();
    }
    void TearDown() override {
        // The tasks were started on the heartbeat instance, so they are dropped before that
        // instance is reset.
        presenceTasks.clear();
        AppPresenceHeartbeat::resetForTests();
        Api::resetForTests();
        L10n::resetForTests();
    }
    // Gives a null string when nothing was printed, which the table tests rely on to express "no
    // line" by comparing with QString().
    QString lastLine() const {
        const QStringList l = printedLines();
        return l.isEmpty() ? QString() : l.last();
    }
    int lineCount() const { return int(printedLines().size()); }

    // Starts a presence worker that only records what it is sent.
    std::shared_ptr<WorkerInbox> startPresenceWorker(const QString &uid) {
        // Held by the factory, by each handle it makes and by the caller, so it lives until the
        // last of them is gone.
        auto inbox = std::make_shared<WorkerInbox>();
        // Must be installed before connect below; otherwise the recording handle would not be the
        // one in use and start would stay unfilled.
        AppPresenceHeartbeat::setWorkerFactoryForTests([inbox](const PresenceWorkerStart &s) {
            inbox->start = s;
            return std::make_unique<InboxHandle>(inbox);
        });
        // The returned task is stored in the fixture so that it outlives this function and
        // TearDown decides when it goes.
        presenceTasks.push_back(AppPresenceHeartbeat::instance().connect(
            {.uid = uid, .host = u"127.0.0.1"_s, .port = 1883, .clientId = u"c"_s, .appSessionId = 7}));
        // Plays the worker's part in reporting that it has announced itself. It relies on connect
        // having called the factory already, since that is what fills in start.
        inbox->start.onAnnounced();
        // Drops what connecting and announcing sent, so a test counts only the messages caused by
        // its own notes.
        inbox->messages.clear();
        return inbox;
    }

    FakeClock clock;
    std::vector<QCoro::Task<>> presenceTasks;
};

// ---- live view state ---------------------------------------------------------------

TEST_F(StateCacheTest, CloudGateOpensOnlyOnAFreshPush) {
    // One report and the state expected after it; the steps build on each other.
    struct Step {
        const char *state;
        bool pushed;
        // No value means the cache has no entry for the device, which is different from an entry
        // that says closed.
        std::optional<bool> gate;
        QString line;  // last line printed; empty: the state change line
    };
    // Opening needs a push: the first heartbeat css_ready creates no entry, while the same state
    // pushed next opens the gate although the state did not change. Closing needs none:
    // css_stopped closes it from a heartbeat in the fourth step and from a push in the last. Other
    // states leave it alone, so idle keeps it open.
    const Step steps[] = {
        {"css_ready", false, std::nullopt,
         u"[MONITOR] css_ready from heartbeat ignored (gate needs fresh push) uid=%1 cdn_ready=null"_s},
        {"css_ready", true, true, u"[MONITOR] css_ready push -> gate OPEN uid=%1 +250ms after start"_s},
        {"css_ready", false, true,
         u"[MONITOR] css_ready from heartbeat ignored (gate needs fresh push) uid=%1 cdn_ready=true"_s},
        {"css_stopped", false, false, u"[MONITOR] state change uid=%1 css_ready -> css_stopped (heartbeat)"_s},
        {"css_ready", true, true, u"[MONITOR] css_ready push -> gate OPEN uid=%1 +250ms after start"_s},
        {"idle", false, true, u"[MONITOR] state change uid=%1 css_ready -> idle (heartbeat)"_s},
        {"css_stopped", true, false, u"[MONITOR] state change uid=%1 idle -> css_stopped (push)"_s},
    };
    QStringList hookCalls;
    // The registration must stay in scope for the whole loop, because destroying it takes the hook
    // out again.
    auto reg = Api::onMonitorState.install(
        [&](const QString &uid, const QString &state) { hookCalls << uid + u":"_s + state; });
    int n = 0;
    for (const Step &s : steps) {
        // The trace shows the zero-based step; after the increment n equals the number of notes
        // made, which the hook count below is compared with.
        SCOPED_TRACE(n++);
        const QString state = QString::fromUtf8(s.state);
        // Set again in each step because the clock moves on by 10 ms per round; this keeps the
        // printed delay at exactly 250 ms.
        Api::monitorSessionStartedAt.insert(kDeviceStateCachesUid, clock.wallMs() - 250);
        Api::noteMonitorState(kDeviceStateCachesUid, state, s.pushed);
        // Asks contains first, since value alone returns false for a missing key and would hide
        // the difference between no entry and a closed gate.
        EXPECT_EQ(Api::cdnReady.contains(kDeviceStateCachesUid)
                      ? std::optional<bool>(Api::cdnReady.value(kDeviceStateCachesUid))
                      : std::nullopt,
                  s.gate);
        EXPECT_EQ(lastLine().toStdString(), s.line.arg(kDeviceStateCachesUid).toStdString());
        EXPECT_EQ(Api::lastMonitorState.value(kDeviceStateCachesUid), state);
        EXPECT_EQ(Api::lastMonitorStateAt.value(kDeviceStateCachesUid), clock.wallMs());
        // The hook runs once per note, also for the second and third steps, where the state stays
        // css_ready.
        EXPECT_EQ(hookCalls.size(), n);
        clock.advance(10);
    }
    // The first note logs the change from nothing; an unchanged state logs none.
    EXPECT_EQ(printedCount(u"[MONITOR] state change uid=%1 null -> css_ready (heartbeat)"_s.arg(kDeviceStateCachesUid)),
              1);
    EXPECT_EQ(printedCount(u"state change uid=%1 css_ready -> css_ready"_s.arg(kDeviceStateCachesUid)), 0);
    // The gate is kept per device, so opening it for one uid leaves the other without an entry.
    EXPECT_FALSE(Api::cdnReady.contains(kDeviceStateCachesOther));
}

TEST_F(StateCacheTest, CodecAndCamera) {
    // An empty codec and the word "unknown" carry no information: neither is stored or logged, so
    // the first real codec is still reported as a change from null.
    Api::noteMonitorCodec(kDeviceStateCachesUid, u""_s);
    Api::noteMonitorCodec(kDeviceStateCachesUid, u"unknown"_s);
    EXPECT_FALSE(Api::lastMonitorCodec.contains(kDeviceStateCachesUid));
    EXPECT_EQ(lineCount(), 0);
    Api::noteMonitorCodec(kDeviceStateCachesUid, u"h265"_s);
    EXPECT_EQ(lastLine(), u"[MONITOR] codec change uid=%1 null -> h265"_s.arg(kDeviceStateCachesUid));
    Api::noteMonitorCodec(kDeviceStateCachesUid, u"h265"_s);
    Api::noteMonitorCodec(kDeviceStateCachesUid, u"h264"_s);
    EXPECT_EQ(lastLine(), u"[MONITOR] codec change uid=%1 h265 -> h264"_s.arg(kDeviceStateCachesUid));
    // Three notes with a real codec give two lines, because the repeated h265 is silent.
    EXPECT_EQ(lineCount(), 2);
    EXPECT_EQ(Api::lastMonitorCodec.value(kDeviceStateCachesUid), u"h264"_s);

    // A spy counts from its construction, so the codec notes above cannot affect the totals in the
    // table.
    QSignalSpy ticks(&Api::teslaLiveUiTick(), &EpochNotifier::changed);
    struct Row {
        QString uid, cam;
        std::optional<QString> stored;  // under kDeviceStateCachesUid afterwards
        int ticks;
    };
    // The first row shows both the uid and the camera being trimmed. A repeated camera, a blank
    // camera and a blank uid then change nothing, so the total stays at 1 until "front" replaces
    // "back" and makes it 2.
    const Row rows[] = {
        {u" "_s + kDeviceStateCachesUid + u"  "_s, u"  back "_s, u"back"_s, 1},
        {kDeviceStateCachesUid, u"back"_s, u"back"_s, 1},
        {kDeviceStateCachesUid, u"   "_s, u"back"_s, 1},
        {u"  "_s, u"front"_s, u"back"_s, 1},
        {kDeviceStateCachesUid, u"front"_s, u"front"_s, 2},
    };
    for (const Row &r : rows) {
        Api::noteMonitorCam(r.uid, r.cam);
        EXPECT_EQ(Api::lastMonitorCam(kDeviceStateCachesUid), r.stored)
            << r.uid.toStdString() << "|" << r.cam.toStdString();
        EXPECT_EQ(ticks.size(), r.ticks);
    }
    // The camera leaves with the live view.
    Api::clearActiveMonitor(kDeviceStateCachesUid);
    EXPECT_FALSE(Api::lastMonitorCam(kDeviceStateCachesUid).has_value());
}

TEST_F(StateCacheTest, LiveReadyCallsTheHookOnChangesOnly) {
    struct Call {
        QString uid;
        bool ready;
        qint64 kb;
    };
    std::vector<Call> calls;
    auto reg = Api::onLiveReady.install(
        [&](const QString &uid, bool ready, qint64 kb) { calls.push_back({uid, ready, kb}); });

    // Without a readiness value the report is ignored, even though it carries a buffer size.
    Api::noteLiveReady(kDeviceStateCachesUid, std::nullopt, 100);
    EXPECT_FALSE(Api::lastLiveReady.contains(kDeviceStateCachesUid));
    Api::noteLiveReady(kDeviceStateCachesUid, true, 512);
    EXPECT_EQ(lastLine(), u"[MONITOR] live data READY uid=%1 prebuf=512KB"_s.arg(kDeviceStateCachesUid));
    // The same readiness again must neither call the hook nor print, which the counts of one call
    // here and two lines at the end confirm.
    Api::noteLiveReady(kDeviceStateCachesUid, true, 512);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].ready);
    EXPECT_EQ(calls[0].kb, 512);
    // A missing size is treated in two ways: the log shows -1, while the hook receives 0.
    Api::noteLiveReady(kDeviceStateCachesUid, false, std::nullopt);
    EXPECT_EQ(lastLine(), u"[MONITOR] live data NOT READY uid=%1 prebuf=-1KB"_s.arg(kDeviceStateCachesUid));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[1].ready);
    EXPECT_EQ(calls[1].kb, 0);
    EXPECT_EQ(lineCount(), 2);
    // A first report of "not ready" is a change too.
    Api::noteLiveReady(kDeviceStateCachesOther, false, 0);
    EXPECT_EQ(calls.size(), 3u);
}

TEST_F(StateCacheTest, LiveMediaReachesTheWorkerAtMostOnceASecondPerDevice) {
    auto inbox = startPresenceWorker(kDeviceStateCachesUid);
    QSignalSpy ticks(&Api::teslaLiveUiTick(), &EpochNotifier::changed);
    // A report without a uid must not reach the worker.
    Api::noteLiveMediaSeen(QString());
    EXPECT_TRUE(inbox->messages.empty());
    // Every frame refreshes the stored time, but only the first causes a message and a tick. The
    // last of the 30 frames falls at 29 * 33 = 957 ms, still inside the first second.
    for (int i = 0; i < 30; ++i) {
        Api::noteLiveMediaSeen(kDeviceStateCachesUid);
        EXPECT_EQ(Api::lastLiveMediaAt.value(kDeviceStateCachesUid), clock.wallMs());
        clock.advance(33);  // 30 frames in 990 ms
    }
    EXPECT_EQ(inbox->count(PresenceMessageType::MediaSeen, kDeviceStateCachesUid), 1);
    EXPECT_EQ(ticks.size(), 1);
    Api::noteLiveMediaSeen(kDeviceStateCachesOther);  // another device has its own second
    EXPECT_EQ(inbox->count(PresenceMessageType::MediaSeen, kDeviceStateCachesOther), 1);
    clock.advance(9);  // 999 ms after the first
    Api::noteLiveMediaSeen(kDeviceStateCachesUid);
    EXPECT_EQ(inbox->count(PresenceMessageType::MediaSeen, kDeviceStateCachesUid), 1);
    clock.advance(1);  // 1000 ms
    Api::noteLiveMediaSeen(kDeviceStateCachesUid);
    EXPECT_EQ(inbox->count(PresenceMessageType::MediaSeen, kDeviceStateCachesUid), 2);
    // One tick goes with each message sent: the first frame, the other device's frame and the
    // frame at 1000 ms. Throttled frames cause none.
    EXPECT_EQ(ticks.size(), 3);

    struct Row {
        qint64 ageMs;
        bool recent;
    };
    // Writes the time into the cache directly, so the age can be set exactly and the once-a-second
    // limit plays no part. The window includes its end: 8000 ms still counts as recent and 8001 ms
    // does not.
    for (const Row r : {Row{0, true}, Row{8'000, true}, Row{8'001, false}}) {
        Api::lastLiveMediaAt.insert(kDeviceStateCachesUid, clock.wallMs() - r.ageMs);
        EXPECT_EQ(Api::liveMediaSeenRecently(kDeviceStateCachesUid), r.recent) << r.ageMs;
    }
    EXPECT_FALSE(Api::liveMediaSeenRecently(u"NONE"_s));
}

TEST_F(StateCacheTest, ReplayName) {
    struct Row {
        std::optional<QString> name;
        std::optional<QString> stored;
        QString line;  // empty: nothing printed
    };
    // No name and an empty name mean the same: the device is showing live. Either removes the
    // stored name, and a line is printed only if a replay was stored before, which is why the
    // first two rows are silent and the sixth and last are not.
    const Row rows[] = {
        {std::nullopt, std::nullopt, {}},
        {u""_s, std::nullopt, {}},
        {u"a.mp4"_s, u"a.mp4"_s, u"[MONITOR] replay uid=%1 -> a.mp4"_s},
        {u"a.mp4"_s, u"a.mp4"_s, {}},
        {u"b.mp4"_s, u"b.mp4"_s, u"[MONITOR] replay uid=%1 -> b.mp4"_s},
        {u""_s, std::nullopt, u"[MONITOR] replay uid=%1 b.mp4 -> live"_s},
        {u"c.mp4"_s, u"c.mp4"_s, u"[MONITOR] replay uid=%1 -> c.mp4"_s},
        {std::nullopt, std::nullopt, u"[MONITOR] replay uid=%1 c.mp4 -> live"_s},
    };
    int i = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(i++);
        // Cleared for each row so that an empty lastLine proves this row printed nothing, instead
        // of showing the line of an earlier row.
        LogBuffer::resetForTests();
        Api::noteReplay(kDeviceStateCachesUid, r.name);
        EXPECT_EQ(Api::lastReplayName.contains(kDeviceStateCachesUid)
                      ? std::optional(Api::lastReplayName.value(kDeviceStateCachesUid))
                      : std::nullopt,
                  r.stored);
        EXPECT_EQ(lastLine(), r.line.isEmpty() ? QString() : r.line.arg(kDeviceStateCachesUid));
    }
    // Without a uid nothing may be stored, not even under the empty key.
    Api::noteReplay(QString(), u"x"_s);
    EXPECT_FALSE(Api::lastReplayName.contains(QString()));
}

TEST_F(StateCacheTest, TeslaLiveClipAndSessionTime) {
    Api::noteTeslaLiveClip(QString(), u"x"_s, 1, 1);
    EXPECT_TRUE(Api::lastTeslaLiveClipName.isEmpty());
    // The last two arguments are the position inside the clip and the session time; they are
    // cached separately and follow different rules when missing.
    Api::noteTeslaLiveClip(kDeviceStateCachesUid, u"2026-12-14_10-00-00-front.mp4"_s, 1500, 90'000);
    EXPECT_EQ(lastLine(),
              u"[MONITOR] tesla live clip uid=%1 -> 2026-12-14_10-00-00-front.mp4"_s.arg(kDeviceStateCachesUid));
    EXPECT_EQ(Api::lastTeslaLivePtsMs.value(kDeviceStateCachesUid), 1500);
    // A missing name keeps the clip; a missing position drops it; the same
    // name logs nothing; a negative session time is ignored.
    Api::noteTeslaLiveClip(kDeviceStateCachesUid, std::nullopt, std::nullopt, -5);
    Api::noteTeslaLiveClip(kDeviceStateCachesUid, u"2026-12-14_10-00-00-front.mp4"_s, std::nullopt, std::nullopt);
    EXPECT_EQ(Api::lastTeslaLiveClipName.value(kDeviceStateCachesUid), u"2026-12-14_10-00-00-front.mp4"_s);
    EXPECT_FALSE(Api::lastTeslaLivePtsMs.contains(kDeviceStateCachesUid));
    EXPECT_EQ(lineCount(), 1);
    // The session time is kept together with its arrival time. The clock has not moved since the
    // first note, so the pair also proves that neither the -5 nor the missing value replaced the
    // 90000.
    EXPECT_EQ(Api::lastTeslaLiveSessionPts.value(kDeviceStateCachesUid), (TeslaSessionPts{clock.wallMs(), 90'000}));

    struct Row {
        qint64 advanceMs;  // from the arrival
        std::optional<qint64> now;
    };
    const qint64 arrived = clock.wallMs();
    // The session time is carried forward by the time passed since it arrived: 5000 ms later,
    // 90000 reads as 95000. Beyond 5000 ms the sample is too old and no value is given.
    for (const Row r : {Row{0, 90'000}, Row{5'000, 95'000}, Row{5'001, std::nullopt}}) {
        clock.setWallMs(arrived + r.advanceMs);
        EXPECT_EQ(Api::liveSessionPtsNowMs(kDeviceStateCachesUid), r.now) << r.advanceMs;
    }
    // If the wall clock is set back behind the arrival time, the elapsed time would be negative,
    // so no value is given rather than an earlier one.
    clock.setWallMs(arrived - 1);  // future-dated
    EXPECT_EQ(Api::liveSessionPtsNowMs(kDeviceStateCachesUid), std::nullopt);
    EXPECT_EQ(Api::liveSessionPtsNowMs(kDeviceStateCachesOther), std::nullopt);
}

TEST_F(StateCacheTest, TeslaCameraMasks) {
    QSignalSpy ticks(&Api::teslaLiveUiTick(), &EpochNotifier::changed);
    // A missing stored list means no restriction and is printed as "(all)".
    struct Row {
        std::optional<qint64> mask;
        std::optional<QStringList> stored;
        QString line;  // empty: nothing printed
        int ticks;
    };
    // Cameras are listed in bit order from front as bit 0 to right_repeater as bit 5: 5 = 1 + 4
    // gives front and left_pillar, 34 = 2 + 32 gives back and right_repeater. Higher bits are
    // dropped, so 64 alone acts like 0, and 5 + 64 equals the stored 5 and is no change. A 0
    // removes the list, whereas a missing mask leaves it as it is.
    const Row rows[] = {
        {64, std::nullopt, {}, 0},
        {std::nullopt, std::nullopt, {}, 0},
        {5, QStringList{u"front"_s, u"left_pillar"_s}, u"[MONITOR] tesla cams uid=%1 mask=5 (all) -> front,left_pillar"_s, 1},
        {5 + 64, QStringList{u"front"_s, u"left_pillar"_s}, {}, 1},
        {0, std::nullopt, u"[MONITOR] tesla cams uid=%1 mask=0 front,left_pillar -> (all)"_s, 2},
        {63, QStringList{u"front"_s, u"back"_s, u"left_pillar"_s, u"right_pillar"_s, u"left_repeater"_s,
                         u"right_repeater"_s},
         u"[MONITOR] tesla cams uid=%1 mask=63 (all) -> front,back,left_pillar,right_pillar,left_repeater,right_repeater"_s,
         3},
        {std::nullopt, QStringList{u"front"_s, u"back"_s, u"left_pillar"_s, u"right_pillar"_s, u"left_repeater"_s,
                                   u"right_repeater"_s},
         {}, 3},
        {34, QStringList{u"back"_s, u"right_repeater"_s},
         u"[MONITOR] tesla cams uid=%1 mask=34 front,back,left_pillar,right_pillar,left_repeater,right_repeater -> back,right_repeater"_s,
         4},
    };
    int i = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(i++);
        LogBuffer::resetForTests();
        Api::noteTeslaLiveCams(kDeviceStateCachesUid, r.mask);
        EXPECT_EQ(Api::lastTeslaLiveCams.contains(kDeviceStateCachesUid)
                      ? std::optional(Api::lastTeslaLiveCams.value(kDeviceStateCachesUid))
                      : std::nullopt,
                  r.stored);
        EXPECT_EQ(lastLine(), r.line.isEmpty() ? QString() : r.line.arg(kDeviceStateCachesUid));
        EXPECT_EQ(ticks.size(), r.ticks);
    }
}

TEST_F(StateCacheTest, TeslaLiveStateBumpsEveryTimeAndLogsChanges) {
    // Unlike the camera masks, the repeated "streaming" also counts here: three notes give three
    // ticks but only two lines.
    QSignalSpy ticks(&Api::teslaLiveUiTick(), &EpochNotifier::changed);
    Api::noteTeslaLiveSt(kDeviceStateCachesUid, u"streaming"_s);
    Api::noteTeslaLiveSt(kDeviceStateCachesUid, u"streaming"_s);
    Api::noteTeslaLiveSt(kDeviceStateCachesUid, u"idle"_s);
    EXPECT_EQ(ticks.size(), 3);
    EXPECT_EQ(printedLines(),
              (QStringList{u"[MONITOR] tesla live st uid=%1 null -> streaming"_s.arg(kDeviceStateCachesUid),
                           u"[MONITOR] tesla live st uid=%1 streaming -> idle"_s.arg(kDeviceStateCachesUid)}));
    Api::noteTeslaLiveSt(QString(), u"x"_s);
    EXPECT_EQ(ticks.size(), 3);
}

TEST_F(StateCacheTest, AnotherMcuSessionMeansARestart) {
    std::vector<std::pair<QString, qint64>> calls;
    auto reg = Api::onMcuSession.install([&](const QString &uid, qint64 id) { calls.emplace_back(uid, id); });
    // Puts live state in place that a restart has to clear; without it the checks at the end would
    // pass trivially.
    Api::noteTeslaLiveSt(kDeviceStateCachesUid, u"streaming"_s);
    Api::noteTeslaLiveCams(kDeviceStateCachesUid, 1);
    // Removes the lines of the setup notes, so the zero count below speaks for the session notes
    // alone.
    LogBuffer::resetForTests();

    Api::noteMcuSession(kDeviceStateCachesUid, std::nullopt);
    Api::noteMcuSession(QString(), 5);
    Api::noteMcuSession(kDeviceStateCachesUid, 7);  // the first report is no restart
    Api::noteMcuSession(kDeviceStateCachesUid, 7);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(lineCount(), 0);
    EXPECT_TRUE(Api::lastTeslaLiveSt.contains(kDeviceStateCachesUid));

    // A session id that differs from the stored one is what marks a restart: the hook gets the new
    // id, and the live state and camera list of the old session are dropped.
    Api::noteMcuSession(kDeviceStateCachesUid, 8);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_pair(kDeviceStateCachesUid, qint64(8)));
    EXPECT_EQ(Api::lastMcuSessionId.value(kDeviceStateCachesUid), 8);
    EXPECT_FALSE(Api::lastTeslaLiveSt.contains(kDeviceStateCachesUid));
    EXPECT_FALSE(Api::lastTeslaLiveCams.contains(kDeviceStateCachesUid));
    EXPECT_EQ(lastLine(), u"[MONITOR] mcu reboot uid=%1 session 7 -> 8"_s.arg(kDeviceStateCachesUid));
}

// ---- hooks -------------------------------------------------------------------------

TEST_F(StateCacheTest, HooksGivenUpInAnyOrderLeaveNoClosedScreensRoutine) {
    using Slot = decltype(Api::onLiveReady);
    QStringList heard;
    // Builds a routine that runs the one it replaced before recording its own name. It holds a raw
    // pointer to its registration, so that object must exist before the install and must not move
    // afterwards.
    auto screen = [&heard](const QString &name, Slot::Registration *self) {
        return [&heard, name, self](const QString &uid, bool ready, qint64 kb) {
            self->callPrevious(uid, ready, kb);  // the live screen's routines call the replaced one first
            heard << name;
        };
    };
    struct Case {
        const char *name;
        bool firstClosesFirst;
    };
    for (const Case c : {Case{"in order", false}, Case{"out of order", true}}) {
        SCOPED_TRACE(c.name);
        heard.clear();
        // Created empty on the heap first, so each routine can be given the final address of its
        // own registration before install returns and the result is moved in.
        auto a = std::make_unique<Slot::Registration>();
        auto b = std::make_unique<Slot::Registration>();
        *a = Api::onLiveReady.install(screen(u"A"_s, a.get()));
        *b = Api::onLiveReady.install(screen(u"B"_s, b.get()));
        EXPECT_TRUE(b->current());
        EXPECT_FALSE(a->current());
        // The slot calls only the newest routine, B; A is heard because B passes the call on, and
        // it comes first because B does so before adding its own name.
        Api::onLiveReady(kDeviceStateCachesUid, true, 1);
        EXPECT_EQ(heard, (QStringList{u"A"_s, u"B"_s}));

        heard.clear();
        if (c.firstClosesFirst) {
            // B's link to the previous routine must now skip A. A call into the closed screen
            // would show up as an extra "A" in the list.
            a.reset();  // screen A destroyed while B is still open
            Api::onLiveReady(kDeviceStateCachesUid, true, 1);
            EXPECT_EQ(heard, QStringList{u"B"_s});
            b.reset();
        } else {
            // In the usual order, giving up the newest registration puts the one beneath it back
            // in charge.
            b.reset();
            Api::onLiveReady(kDeviceStateCachesUid, true, 1);
            EXPECT_EQ(heard, QStringList{u"A"_s});
            a.reset();
        }
        // After both are gone the slot is empty in either order; in particular, closing B second
        // must not bring A back.
        EXPECT_FALSE(Api::onLiveReady.isSet());
    }

    // A routine may give up its own registration while it runs (a wait that
    // ends on the state it waited for); the previous routine is back at once.
    QStringList states;
    auto outer = Api::onMonitorState.install([&](const QString &, const QString &s) { states << u"outer:"_s + s; });
    // Declared before the install because the routine refers to it and releases it from inside its
    // own call.
    HookSlot<const QString &, const QString &>::Registration wait;
    wait = Api::onMonitorState.install([&](const QString &, const QString &s) {
        states << u"wait:"_s + s;
        if (s == u"css_ready"_s) wait.release();
    });
    Api::noteMonitorState(kDeviceStateCachesUid, u"streaming"_s, true);
    Api::noteMonitorState(kDeviceStateCachesUid, u"css_ready"_s, true);
    Api::noteMonitorState(kDeviceStateCachesUid, u"idle"_s, false);
    // The outer routine misses the first two states because the waiting one does not call the
    // previous routine. It hears idle only because the wait released itself on css_ready.
    EXPECT_EQ(states, (QStringList{u"wait:streaming"_s, u"wait:css_ready"_s, u"outer:idle"_s}));
    EXPECT_FALSE(wait.active());

    // Emptying the slot leaves every registration inert; giving one up then
    // changes nothing, and the slot takes new routines.
    wait = Api::onMonitorState.install([&](const QString &, const QString &s) { states << u"again:"_s + s; });
    Api::onMonitorState.clear();
    // The registration object still exists but no longer stands for anything in the slot.
    EXPECT_FALSE(outer.active());
    EXPECT_FALSE(Api::onMonitorState.isSet());
    auto late = Api::onMonitorState.install([&](const QString &, const QString &s) { states << u"late:"_s + s; });
    // Releasing these two after the clear must not touch the newer routine; the last note proves
    // that it is still installed.
    outer.release();
    wait.release();
    Api::noteMonitorState(kDeviceStateCachesUid, u"css_stopped"_s, true);
    EXPECT_EQ(states.last(), u"late:css_stopped"_s);
}

TEST_F(StateCacheTest, AHookThatThrowsReachesTheCaller) {
    auto reg = Api::onMcuSession.install([](const QString &, qint64) { throw std::runtime_error("screen fault"); });
    // The first id only sets the starting point and does not run the hook, so nothing is thrown
    // yet.
    Api::noteMcuSession(kDeviceStateCachesUid, 1);
    EXPECT_THROW(Api::noteMcuSession(kDeviceStateCachesUid, 2), std::runtime_error);
    // The new id is stored although the hook threw, so an exception in a screen does not leave the
    // old session in the cache.
    EXPECT_EQ(Api::lastMcuSessionId.value(kDeviceStateCachesUid), 2);
}

// ---- device health -------------------------------------------------------------------

TEST_F(StateCacheTest, McuOnlineGenerationsAndEpoch) {
    // The epoch moves when the online state of a device changes, not for each report.
    QSignalSpy epoch(&Api::mcuOnlineEpoch(), &EpochNotifier::changed);
    struct Step {
        bool online;
        qint64 gen;
        int bumps;
    };
    // The generation counts returns from offline: the first online report stays at 0, and each
    // later change from offline to online adds one. The epoch also counts the changes to offline,
    // so after seven steps with two repeats it is at 5 while the generation is at 2.
    const Step steps[] = {{true, 0, 1}, {true, 0, 1}, {false, 0, 2}, {false, 0, 2}, {true, 1, 3}, {false, 1, 4},
                          {true, 2, 5}};
    int i = 0;
    for (const Step s : steps) {
        SCOPED_TRACE(i++);
        Api::notifyMcuOnline(kDeviceStateCachesUid, s.online);
        EXPECT_EQ(Api::mcuAliveGen(kDeviceStateCachesUid), s.gen);
        EXPECT_EQ(epoch.size(), s.bumps);
        // Lookup ignores case and surrounding blanks.
        EXPECT_EQ(Api::mcuOnline(u" "_s + kDeviceStateCachesUid.toLower() + u" "_s), s.online);
    }
    // A first offline report counts as a change, but no generation.
    Api::notifyMcuOnline(kDeviceStateCachesOther, false);
    EXPECT_EQ(epoch.size(), 6);
    EXPECT_EQ(Api::mcuAliveGen(kDeviceStateCachesOther), 0);
    // A device that never reported has no state at all, which callers can tell apart from offline.
    EXPECT_EQ(Api::mcuOnline(u"NONE"_s), std::nullopt);
}

TEST_F(StateCacheTest, LongOfflineCoversAllDevices) {
    struct Row {
        const char *name;
        qint64 secondOfflineAfterMs;  // <0: none
        qint64 onlineAfterMs;         // <0: none
        qint64 readAtMs;
        bool longOffline;
    };
    // The offline time is one value for all devices. In the third row the second device goes
    // offline at 100 s; had that replaced the first time, only 80 s would have passed at the
    // reading. In the last row the other device coming online clears it, although the first device
    // never returned.
    const Row rows[] = {
        {"just under", -1, -1, 179'999, false},
        {"exactly 180 s", -1, -1, 180'000, true},
        {"a later offline keeps the earlier time", 100'000, -1, 180'000, true},
        {"any device online clears it", -1, 10'000, 200'000, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row needs a clean start, since an offline time left by the row before would be kept
        // as the earlier one.
        Api::resetForTests();
        const qint64 start = clock.wallMs();
        Api::notifyMcuOnline(kDeviceStateCachesUid, false);
        if (r.secondOfflineAfterMs >= 0) {
            clock.setWallMs(start + r.secondOfflineAfterMs);
            Api::notifyMcuOnline(kDeviceStateCachesOther, false);
        }
        if (r.onlineAfterMs >= 0) {
            clock.setWallMs(start + r.onlineAfterMs);
            Api::notifyMcuOnline(kDeviceStateCachesOther, true);
        }
        clock.setWallMs(start + r.readAtMs);
        EXPECT_EQ(Api::mcuLongOffline(), r.longOffline);
        // Turns the clock back so each row measures from the same start.
        clock.setWallMs(start);
    }
    // Holds because the last row ended with a device online; a new last row without that would
    // break this check.
    EXPECT_EQ(Api::mcuOfflineSince, std::nullopt);
}

TEST_F(StateCacheTest, BusyDiagnostic) {
    const QString line =
        u"[BUSY] MCU busy but app idle uid=%1 (会话泄漏? App 侧无下载无直播,设备侧却在忙)"_s.arg(kDeviceStateCachesUid);
    // The line appears when the busy flag turns from false to true while the app has neither a
    // live view nor a download.
    Api::noteMcuBusy(kDeviceStateCachesUid, true);
    EXPECT_EQ(printedLines(), QStringList{line});
    Api::noteMcuBusy(kDeviceStateCachesOther, true);  // one flag for all devices: unchanged
    Api::noteMcuBusy(kDeviceStateCachesUid, false);
    Api::activeMonitorUid = kDeviceStateCachesUid;
    // The flag rises again, but a live view explains the load, so nothing is printed.
    Api::noteMcuBusy(kDeviceStateCachesUid, true);
    Api::noteMcuBusy(kDeviceStateCachesUid, false);
    Api::activeMonitorUid = u""_s;  // an empty uid is no live view
    Api::downloadingUid = kDeviceStateCachesUid;
    // Silent because of the download alone, as the empty live uid does not count.
    Api::noteMcuBusy(kDeviceStateCachesUid, true);
    EXPECT_EQ(printedLines(), QStringList{line});
    Api::noteMcuBusy(kDeviceStateCachesUid, false);
    Api::downloadingUid.reset();
    // The live uid is still the empty string here, so this second line also proves that an empty
    // uid does not suppress the diagnostic.
    Api::noteMcuBusy(kDeviceStateCachesUid, true);
    EXPECT_EQ(printedCount(line), 2);
    EXPECT_EQ(Api::lastMcuBusy, true);
}

TEST_F(StateCacheTest, OtherTerminalHoldingTheDevice) {
    const qint64 self = Api::_appSessionId();
    // Picks an id that is neither 0 nor this terminal's own, whatever the session id happens to
    // be.
    const qint64 other = self == 1 ? 2 : 1;
    struct Row {
        std::optional<qint64> live, download;
        std::optional<QString> busy;
    };
    // An owner of 0 or this terminal itself does not count as another one, and live is named
    // before download when both are held. A missing owner keeps the stored value: the fifth row
    // leaves live at self and only clears the download.
    const Row rows[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {0, self, std::nullopt},
        {other, other, u"live"_s},
        {self, other, u"download"_s},
        {std::nullopt, 0, std::nullopt},  // the live owner stays this terminal
        {0, std::nullopt, std::nullopt},
    };
    int i = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(i++);
        Api::noteResourceOwners(kDeviceStateCachesUid, r.live, r.download);
        EXPECT_EQ(Api::otherTerminalBusy(kDeviceStateCachesUid), r.busy);
    }
    // The default of -1 separates a stored 0 from a missing entry, which would otherwise both read
    // as 0.
    EXPECT_EQ(Api::liveOwnerByUid.value(kDeviceStateCachesUid, -1), 0);
    EXPECT_EQ(Api::dlOwnerByUid.value(kDeviceStateCachesUid, -1), 0);
}

TEST_F(StateCacheTest, SignalQualityAndItsFreshness) {
    QSignalSpy ticks(&Api::signalTick(), &EpochNotifier::changed);
    struct Row {
        qint64 csq;
        qint64 ageMs;
        std::optional<qint64> last;
        bool weak;
    };
    // Values from 0 to 16 and the value 99 count as weak, with the limits tested at 16, 17 and 98.
    // A reading is valid up to and including 600000 ms; one millisecond later there is no value,
    // and without a value the signal is not called weak.
    const Row rows[] = {
        {16, 0, 16, true},          {99, 0, 99, true},          {17, 0, 17, false},
        {31, 0, 31, false},         {0, 0, 0, true},            {98, 0, 98, false},
        {10, 600'000, 10, true},    {10, 600'001, std::nullopt, false},
    };
    for (const Row &r : rows) {
        const qint64 start = clock.wallMs();
        // Noted with a leading blank and in lower case, then read with the plain uid, so both must
        // lead to the same entry.
        Api::noteSignal(u" "_s + kDeviceStateCachesUid.toLower(), r.csq);
        clock.setWallMs(start + r.ageMs);
        EXPECT_EQ(Api::lastCsq(kDeviceStateCachesUid), r.last) << r.csq << " " << r.ageMs;
        EXPECT_EQ(Api::isWeakSignal(kDeviceStateCachesUid), r.weak) << r.csq << " " << r.ageMs;
        clock.setWallMs(start);
    }
    // One bump per different value, however old the one before.
    EXPECT_EQ(ticks.size(), 7);
    EXPECT_FALSE(Api::isWeakSignal(kDeviceStateCachesOther));

    // The setting is already off after the reset, so switching it off is no change and causes no
    // tick; of the two calls that switch it on, only the first does.
    Api::setShowSignalValue(false);
    EXPECT_EQ(ticks.size(), 7);
    Api::setShowSignalValue(true);
    Api::setShowSignalValue(true);
    EXPECT_EQ(ticks.size(), 8);
    EXPECT_TRUE(Api::showSignalValue);
}

TEST_F(StateCacheTest, WeakSignalTextInEachLanguage) {
    struct Row {
        AppLanguage language;
        QString text;
    };
    for (const Row &r : {Row{AppLanguage::zhHans, u"设备所在位置信号弱,正在重新连接…"_s},
                         Row{AppLanguage::en, u"Weak signal where the device is; reconnecting…"_s},
                         Row{AppLanguage::zhHant, u"裝置所在位置訊號弱,正在重新連線…"_s}}) {
        // The text is built for the language in force at the call; TearDown puts the language
        // setting back for other tests.
        L10n::setLanguage(r.language);
        EXPECT_EQ(Api::weakSignalMessage(), r.text);
    }
}

TEST_F(StateCacheTest, PoorLinkAndRestartHint) {
    QSignalSpy ticks(&Api::signalTick(), &EpochNotifier::changed);
    // A blank uid is dropped before anything is marked or signalled.
    Api::noteLinkPoor(u"  "_s, true);
    Api::noteRebootHint(u""_s, true);
    EXPECT_EQ(ticks.size(), 0);

    const qint64 start = clock.wallMs();
    Api::noteLinkPoor(kDeviceStateCachesUid.toLower(), true);
    EXPECT_EQ(ticks.size(), 1);
    struct Row {
        qint64 ageMs;
        bool poor;
    };
    // The mark ends at exactly 600000 ms, while a signal reading of that same age is still valid.
    for (const Row r : {Row{0, true}, Row{599'999, true}, Row{600'000, false}}) {
        clock.setWallMs(start + r.ageMs);
        EXPECT_EQ(Api::linkPoor(u" "_s + kDeviceStateCachesUid), r.poor) << r.ageMs;
    }
    // A stale mark counts as not poor: noting poor again is a change.
    Api::noteLinkPoor(kDeviceStateCachesUid, true);
    EXPECT_EQ(ticks.size(), 2);
    Api::noteLinkPoor(kDeviceStateCachesUid, true);
    EXPECT_EQ(ticks.size(), 2);
    Api::noteLinkPoor(kDeviceStateCachesUid, false);
    EXPECT_FALSE(Api::linkPoor(kDeviceStateCachesUid));
    EXPECT_EQ(ticks.size(), 3);
    Api::noteLinkPoor(kDeviceStateCachesUid, false);
    EXPECT_EQ(ticks.size(), 3);

    // The two spellings mean the same device, so the second note is no change and the pair adds a
    // single tick.
    Api::noteRebootHint(kDeviceStateCachesUid.toLower(), true);
    Api::noteRebootHint(kDeviceStateCachesUid, true);
    EXPECT_TRUE(Api::rebootHint(u" "_s + kDeviceStateCachesUid));
    EXPECT_EQ(ticks.size(), 4);
    Api::noteRebootHint(kDeviceStateCachesUid, false);
    Api::noteRebootHint(kDeviceStateCachesUid, false);
    EXPECT_FALSE(Api::rebootHint(kDeviceStateCachesUid));
    EXPECT_EQ(ticks.size(), 5);
}

TEST_F(StateCacheTest, WifiConfigurationReachesListenersLaterAndIsDroppedWithoutThem) {
    AppWifiCfg cfg;
    cfg.en = true;
    cfg.ssid = u"RAVO-1"_s;
    cfg.psk = u"secretpass"_s;
    cfg.ch = 6;
    cfg.st = u"ap_up"_s;
    cfg.pol = 1;
    cfg.local_code = u"123456"_s;
    cfg.local_sid = 4242;
    // The password is represented only by its length, 10 characters here. The session number
    // appears because a pairing code is set; the code itself does not.
    const QString text = u"built=true en=true ssid=RAVO-1 psk_len=10 ch=6 st=ap_up err= pol=1 ok=true why= pair_sid=4242"_s;

    Api::noteWifiCfg(kDeviceStateCachesUid, cfg);  // nobody asked yet
    EXPECT_EQ(lastLine(), u"[WIFI] cfg uid=%1 %2 listeners=false"_s.arg(kDeviceStateCachesUid, text));
    // Guards against secrets in the log: neither the password nor the pairing code may be printed.
    EXPECT_FALSE(printed(u"secretpass"_s));
    EXPECT_FALSE(printed(u"123456"_s));

    WifiCfgChannel &bus = Api::wifiCfgStream(kDeviceStateCachesUid);
    // Compares addresses: repeated requests for one uid must return the same channel, or a
    // listener would wait on an object that receives nothing.
    EXPECT_EQ(&bus, &Api::wifiCfgStream(kDeviceStateCachesUid));
    Api::noteWifiCfg(kDeviceStateCachesUid, cfg);  // a channel but no listener: dropped
    EXPECT_EQ(lastLine(), u"[WIFI] cfg uid=%1 %2 listeners=false"_s.arg(kDeviceStateCachesUid, text));

    std::vector<AppWifiCfg> got;
    auto conn = QObject::connect(&bus, &WifiCfgChannel::received, [&got](const AppWifiCfg &c) { got.push_back(c); });
    // Runs the event loop to show that the two earlier reports were dropped and not saved up for a
    // listener that connects later.
    pumpEvents();
    EXPECT_TRUE(got.empty());
    Api::noteWifiCfg(kDeviceStateCachesUid, cfg);
    EXPECT_EQ(lastLine(), u"[WIFI] cfg uid=%1 %2 listeners=true"_s.arg(kDeviceStateCachesUid, text));
    EXPECT_TRUE(got.empty());  // delivered on the loop, not inside the note
    pumpEvents();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], cfg);
    // Without a pairing code there is no terminal to name; absent numbers
    // read "null" like everywhere else in these logs.
    AppWifiCfg bare;
    bare.local_sid = 4242;
    Api::noteWifiCfg(kDeviceStateCachesOther, bare);
    EXPECT_EQ(lastLine(),
              u"[WIFI] cfg uid=%1 built=true en=false ssid= psk_len=0 ch=null st= err= pol=null ok=true "
              u"why= listeners=false"_s.arg(kDeviceStateCachesOther));
    pumpEvents();
    // Another device's report does not reach this channel.
    Api::noteWifiCfg(kDeviceStateCachesOther, cfg);
    pumpEvents();
    // Still one: neither report for the other device arrived, even after the loop had run.
    EXPECT_EQ(got.size(), 1u);
    // The routine refers to the local vector, while the channel belongs to the shared caches and
    // can outlive this test body.
    QObject::disconnect(conn);
}

TEST_F(StateCacheTest, WifiStateAndBackupAreLoggedWhenTheirSummaryChanges) {
    EXPECT_FALSE(Api::wifiStatusKnown(kDeviceStateCachesUid));
    // A heartbeat without this section is still a report: the status becomes known and empty, and
    // it is logged as such.
    Api::noteWifiStatus(kDeviceStateCachesUid, std::nullopt);
    EXPECT_TRUE(Api::wifiStatusKnown(kDeviceStateCachesUid));
    EXPECT_EQ(Api::lastWifiStatus(kDeviceStateCachesUid), std::nullopt);
    EXPECT_EQ(lastLine(), u"[WIFI] 心跳 uid=%1 不带 wifi 段(没插网卡)"_s.arg(kDeviceStateCachesUid));

    AppWifiStatus w{.en = true, .st = u"ap_up"_s, .ssid = u"RAVO-1"_s, .ch = 6, .sta = 1, .ip = u"192.0.2.1"_s,
                    .pol = 1};
    Api::noteWifiStatus(kDeviceStateCachesUid, w);
    EXPECT_EQ(lastLine(), u"[WIFI] 心跳 uid=%1 st=ap_up en=true sta=1 pol=1 ssid=RAVO-1 ch=6 ip=192.0.2.1"_s.arg(
                              kDeviceStateCachesUid));
    w.ip = u"192.0.2.2"_s;  // not part of the summary
    Api::noteWifiStatus(kDeviceStateCachesUid, w);
    // The cache always takes the newest status, even when the change is too small to be logged.
    EXPECT_EQ(Api::lastWifiStatus(kDeviceStateCachesUid), w);
    w.sta = 2;
    w.pol.reset();
    w.ch.reset();
    Api::noteWifiStatus(kDeviceStateCachesUid, w);
    // The address is not compared but is printed, so this line shows the one that arrived silently
    // before.
    EXPECT_EQ(lastLine(), u"[WIFI] 心跳 uid=%1 st=ap_up en=true sta=2 pol=null ssid=RAVO-1 ch=null ip=192.0.2.2"_s.arg(
                              kDeviceStateCachesUid));
    // Four reports, three lines: the empty one, the first full one and the one with the changed
    // station count.
    EXPECT_EQ(printedCount(u"[WIFI] 心跳"_s), 3);

    LogBuffer::resetForTests();
    AppBackupStatus b{.on = true, .st = u"run"_s, .why = u""_s, .q = 4, .n = 10, .fmb = 2048, .last = u"a.mp4"_s};
    Api::noteBackupStatus(kDeviceStateCachesUid, b);
    b.q = 3;  // pending is not part of the summary
    Api::noteBackupStatus(kDeviceStateCachesUid, b);
    EXPECT_EQ(Api::lastBackupStatus(kDeviceStateCachesUid), b);
    b.n = 11;
    Api::noteBackupStatus(kDeviceStateCachesUid, b);
    Api::noteBackupStatus(kDeviceStateCachesUid, std::nullopt);
    EXPECT_EQ(Api::lastBackupStatus(kDeviceStateCachesUid), std::nullopt);
    // The second line shows pending=3, taken over from the silent report before it. The empty
    // reason leaves nothing between the two slashes, and a missing status is written as "none"
    // with blank fields.
    EXPECT_EQ(
        printedLines(),
        (QStringList{u"[BACKUP] uid=%1 true/run//10 pending=4 free_mb=2048 last=a.mp4"_s.arg(kDeviceStateCachesUid),
                     u"[BACKUP] uid=%1 true/run//11 pending=3 free_mb=2048 last=a.mp4"_s.arg(kDeviceStateCachesUid),
                     u"[BACKUP] uid=%1 none pending= free_mb= last="_s.arg(kDeviceStateCachesUid)}));
    EXPECT_EQ(Api::lastBackupStatus(kDeviceStateCachesOther), std::nullopt);
}

TEST_F(StateCacheTest, UploadProgressIsLoggedEveryThreeSecondsAndAlwaysDelivered) {
    Api::noteUploadProgress(u"j0"_s, 0, 100, 0, -1);  // nobody listens: dropped
    EXPECT_EQ(lastLine(), u"[UPPROG] job=j0 pct=-1 sent=0/100 kbps=0 listeners=false"_s);

    std::vector<UploadProgressSample> got;
    auto conn = QObject::connect(&Api::uploadProgressStream(), &UploadProgressChannel::received,
                                 [&got](const UploadProgressSample &s) { got.push_back(s); });
    // Moves a full logging interval past the line for j0, so the first j1 report is due to be
    // logged.
    clock.advance(3'000);
    LogBuffer::resetForTests();
    for (int i = 0; i < 20; ++i) {
        Api::noteUploadProgress(u"j1"_s, i * 10, 200, 64, i * 5);
        // Must be an ASSERT, because the next line reads the last element and would be undefined
        // on an empty vector.
        ASSERT_EQ(got.size(), size_t(i + 1));  // delivered before the note returns
        EXPECT_EQ(got.back(), (UploadProgressSample{u"j1"_s, i * 10, 200, 64, i * 5, clock.wallMs()}));
        clock.advance(149);  // 20 reports within 2.98 s
    }
    EXPECT_EQ(printedLines(), QStringList{u"[UPPROG] job=j1 pct=0 sent=0/200 kbps=64 listeners=true"_s});
    clock.advance(20);  // 3000 ms after the logged one
    // The percentage is passed through as reported and not worked out from the sizes, so a total
    // of 0 is harmless.
    Api::noteUploadProgress(u"j2"_s, 5, 0, 1, 50);
    EXPECT_EQ(lastLine(), u"[UPPROG] job=j2 pct=50 sent=5/0 kbps=1 listeners=true"_s);
    // All 20 reports for j1 and the one for j2 were delivered, though only two of them were
    // logged.
    EXPECT_EQ(got.size(), 21u);
    // The stream is shared by the whole process, so the connection must end before the local
    // vector it writes to.
    QObject::disconnect(conn);
}

}  // namespace

/*
 * Checks how presence frames, device commands and their time-outs behave when driven through the
 * static functions of DeviceStorageApi. A test registers one or more recording sessions, calls the
 * API, then compares the frames those sessions received and the lines that were printed. Issuing a
 * command sends its frame at once and hands back a task that ends on an acknowledgement, a drop or
 * a time-out, so a test must keep that task, settle it through noteCmdAck or the fake clock, and
 * then run it. The registry, command numbering and remembered cameras are static, so they are
 * reset around each test.
 */
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "hub/device_live_state.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "messaging/app_mqtt_session.h"
#include "support/fake_clock.h"
#include "support/printed_lines.h"
#include "support/stub_mqtt_session.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include <deque>
#include <memory>
#include <stdexcept>

using namespace Qt::Literals::StringLiterals;

namespace {

// Both uids are written in upper case, so RegistryAndAppLink can show that looking up the
// lower-cased form finds nothing.
const QString kDevicePresenceUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kOther = u"FEDCBA9876543210FEDCBA9876543210"_s;

// A device session that only records what the hub asks of it.
class PresenceSession : public StubMqttSession {
public:
    using StubMqttSession::StubMqttSession;

    // Frames in the order they were published. A frame is appended before its result is chosen, so
    // one that is answered with a failure is listed too.
    QList<AppPresenceState> states;
    // Each publish takes one result from the front, so the n-th entry answers the n-th frame after
    // the script was set.
    std::deque<AppMqttCommandResult> presenceResults;  // scripted; ok when exhausted
    bool throwOnPresence = false;
    QStringList events;  // "state" and "resume" in the order they happened
    int resumes = 0;
    QList<QStringList> clearedKeys;
    QList<std::pair<bool, QString>> onlineCalls;
    std::deque<bool> uploadResults;  // scripted; ok when exhausted
    int uploadCalls = 0;

    // Finishes without suspending, so the call is on record as soon as the coroutine has been
    // started.
    QCoro::Task<AppMqttCommandResult> publishAppOnline(bool online, QString reason) override {
        onlineCalls.append({online, reason});
        co_return AppMqttCommandResult{true, {}};
    }
    QCoro::Task<AppMqttCommandResult> publishPresenceState(AppPresenceState state) override {
        // Thrown before anything is recorded, so such a frame leaves no trace in states or events.
        // Inside a coroutine the exception is kept in the task and surfaces where the task is
        // awaited.
        if (throwOnPresence) throw std::runtime_error("worker gone");
        states.append(state);
        events.append(u"state"_s);
        if (presenceResults.empty()) co_return AppMqttCommandResult{true, {}};
        // Copied before the pop, because pop_front destroys the element that front refers to.
        AppMqttCommandResult r = presenceResults.front();
        presenceResults.pop_front();
        co_return r;
    }
    void resumePresence() override {
        ++resumes;
        events.append(u"resume"_s);
    }
    // Counts the request before looking at the script, so a refused upload still counts as asked.
    QCoro::Task<AppMqttCommandResult> publishUploadLogCommand() override {
        ++uploadCalls;
        bool ok = true;
        if (!uploadResults.empty()) {
            ok = uploadResults.front();
            uploadResults.pop_front();
        }
        co_return AppMqttCommandResult{ok, ok ? QString() : u"refused"_s};
    }
    bool clearPresenceKeys(const QStringList &keys) override {
        clearedKeys.append(keys);
        // The cleared keys are reported as delivered, which goes with the sent=true that
        // LiveMonitorIntent expects in the log.
        return true;
    }
};

// Stop callback for a registered live view. The counter is reached through a pointer, so it has to
// outlive each run of the callback.
QCoro::Task<> countPresenceStop(int *stops) {
    ++*stops;
    co_return;
}

// TearDown runs before the members are destroyed, so the API is reset while the sessions it was
// given still exist.
class PresenceTest : public ::testing::Test {
protected:
    // Resetting before as well as after keeps a test independent of static state left behind by
    // code that ran earlier in the same process.
    void SetUp() override { resetAll(); }
    void TearDown() override { resetAll(); }
    static void resetAll() {
        LogBuffer::resetForTests();
        DeviceStorageApi::resetForTests();
    }
    static QStringList lines() { return printedLines(); }
    // Matches at the start of a line, so the text passed in must begin with the tag in brackets;
    // words from the middle of a line count as zero.
    static int count(const QString &prefix) {
        int n = 0;
        for (const QString &line : lines()) n += line.startsWith(prefix) ? 1 : 0;
        return n;
    }
    // The fixture keeps ownership and the API receives the bare pointer. Adding a second session
    // for the same uid replaces the registration, while the earlier object stays alive in _owned
    // and can still be inspected.
    PresenceSession *addSession(const QString &uid) {
        auto *s = new PresenceSession(uid);
        _owned.emplace_back(s);
        DeviceStorageApi::registerMqttSession(uid, s);
        return s;
    }
    // Runs one heartbeat to its end and returns whether it was sent. With the default args the
    // frame holds just what the API adds by itself.
    static bool ping(const QString &uid, bool online, PresencePing args = {}) {
        return runTask(DeviceStorageApi::pingPresence(uid, online, std::move(args)));
    }
    // Runs a task whose waits are timers of the fake clock: advances the
    // clock by `ms`, then collects the result.
    template <typename T>
    T finishAfter(QCoro::Task<T> task, qint64 ms) {
        // Events are pumped first so that the task reaches its wait and starts its timer. If the
        // clock jumped before that, the timer would count from the later time and would not be
        // due.
        pumpEvents();
        clock.advance(ms);
        return runTask(std::move(task), 2000);
    }

    // Members are destroyed in reverse order, so the sessions go first and the clock and the
    // temporary home outlive them.
    TempHome home;
    FakeClock clock;
    std::vector<std::unique_ptr<PresenceSession>> _owned;
};

}  // namespace

// A usable terminal id lies in 1 to 65535. The rows take both limits, which are kept, and values
// below and above them, which are replaced.
TEST_F(PresenceTest, StoredTerminalIdsOutOfRangeAreReplacedAndStored) {
    const QString key = QString::fromLatin1(DeviceStorageApi::kTerminalIdKey);
    struct Row {
        qint64 stored;
        bool kept;
    };
    for (const Row row : {Row{0, false}, Row{70000, false}, Row{-3, false}, Row{65535, true}, Row{1, true}}) {
        // Without this reset the id loaded for the previous row could still be in force. The
        // stored value must also be in place before loadAppFlag reads it.
        DeviceStorageApi::resetForTests();
        Prefs::setInt(key, row.stored);
        DeviceStorageApi::loadAppFlag();
        const int id = DeviceStorageApi::_appSessionId();
        if (row.kept) {
            EXPECT_EQ(id, row.stored);
        } else {
            // A newly made id can't be predicted, so just its range is checked.
            EXPECT_GE(id, 1) << row.stored;
            EXPECT_LE(id, 65535) << row.stored;
        }
        // Holds for both kinds of row: a replaced id has been written back, so the next start
        // would read the same one.
        EXPECT_EQ(Prefs::getInt(key), id) << row.stored;
        EXPECT_EQ(lines().last(), u"[APPFLAG] 终端号=%1(%2)"_s.arg(id).arg(row.kept ? u"本地读回"_s : u"新生成"_s));
    }
}

TEST_F(PresenceTest, CommandIdsRunFromOneToSixtyThreePerDevice) {
    PresenceSession *s = addSession(kDevicePresenceUid);
    // Uses up ids 1 to 62 directly, so that the two commands issued next fall on either side of
    // the wrap: 63, then 1. Id 0 is skipped, and AcknowledgementsComplete shows that an
    // acknowledgement for 0 is ignored.
    for (int i = 1; i <= 62; ++i) ASSERT_EQ(DeviceStorageApi::_nextCmdId(kDevicePresenceUid), i);
    auto third = DeviceStorageApi::issuePresenceCmd(kDevicePresenceUid, PresenceCmdCode::monOff);
    auto fourth = DeviceStorageApi::issuePresenceCmd(kDevicePresenceUid, PresenceCmdCode::monOff);
    // Neither task has been run yet. Both frames are already there because the command is
    // published as part of issuing it.
    ASSERT_EQ(s->states.size(), 2);
    EXPECT_EQ(s->states[0].cmdId, 63);
    EXPECT_EQ(s->states[1].cmdId, 1);
    // Every device counts on its own.
    EXPECT_EQ(DeviceStorageApi::_nextCmdId(kOther), 1);
    // Neither command is acknowledged, so both end false once the default 8000 ms have passed, the
    // replaced one included.
    clock.advance(8000);
    EXPECT_FALSE(runTask(std::move(third)));
    EXPECT_FALSE(runTask(std::move(fourth)));
}

TEST_F(PresenceTest, RegistryAndAppLink) {
    EXPECT_EQ(DeviceStorageApi::mqttSessionFor(kDevicePresenceUid), nullptr);
    EXPECT_FALSE(DeviceStorageApi::isMqttLinkUp(kDevicePresenceUid));
    EXPECT_FALSE(DeviceStorageApi::appLinkUp());

    PresenceSession *a = addSession(kDevicePresenceUid);
    PresenceSession *b = addSession(kOther);
    // One session down and one up: the link of a single device follows its own session, while the
    // app link counts as up as long as one session is connected.
    a->connected = false;
    EXPECT_EQ(DeviceStorageApi::mqttSessionFor(kDevicePresenceUid), a);
    EXPECT_FALSE(DeviceStorageApi::isMqttLinkUp(kDevicePresenceUid));
    EXPECT_TRUE(DeviceStorageApi::isMqttLinkUp(kOther));
    EXPECT_TRUE(DeviceStorageApi::appLinkUp());
    // The uid is taken as given.
    EXPECT_EQ(DeviceStorageApi::mqttSessionFor(kDevicePresenceUid.toLower()), nullptr);

    QSignalSpy epochs(&DeviceStorageApi::appLinkEpoch(), &EpochNotifier::changed);
    DeviceStorageApi::setLocalNetworkDown(true);
    // Repeating the same value must not raise the epoch. Down, down, up therefore gives two
    // signals and an epoch value of 2.
    DeviceStorageApi::setLocalNetworkDown(true);
    // A local network outage takes the app link down even though one session still says it is
    // connected.
    EXPECT_FALSE(DeviceStorageApi::appLinkUp());
    EXPECT_EQ(epochs.size(), 1);
    DeviceStorageApi::setLocalNetworkDown(false);
    EXPECT_TRUE(DeviceStorageApi::appLinkUp());
    EXPECT_EQ(epochs.size(), 2);
    EXPECT_EQ(DeviceStorageApi::appLinkEpoch().value(), 2);

    // A session that is gone counts as not registered.
    _owned.clear();
    EXPECT_EQ(DeviceStorageApi::mqttSessionFor(kOther), nullptr);
    EXPECT_FALSE(DeviceStorageApi::appLinkUp());
    EXPECT_FALSE(ping(kOther, true));
    EXPECT_EQ(lines().last(), u"[PRESENCE] pingPresence skipped: no MQTT session uid=%1 online=true"_s.arg(kOther));
    (void)b;
}

TEST_F(PresenceTest, AFrameCarriesTheArgumentsAndTheTerminalId) {
    PresenceSession *s = addSession(kDevicePresenceUid);
    // The uid is padded on purpose. The camera still turns up in the frame for the plain uid, so
    // this function trims the uid, unlike the session lookup.
    DeviceStorageApi::setLastMonitorCam(u"  "_s + kDevicePresenceUid + u" "_s, u"back"_s);
    EXPECT_TRUE(ping(kDevicePresenceUid, true,
                     {.watchingStorage = true,
                      .monitorFrames = 1,
                      .filelistReqId = u"r1"_s,
                      .filelistSource = u"tf"_s,
                      .filelistPage = 2,
                      .maxDelayMs = 5000}));
    ASSERT_EQ(s->states.size(), 1);
    // Two fields were not passed to ping: the camera comes from the one remembered for the device
    // and appSessionId from the API's own terminal id.
    const AppPresenceState expected{.online = true,
                                    .watchingStorage = true,
                                    .monitorCam = u"back"_s,
                                    .monitorFrames = 1,
                                    .appSessionId = DeviceStorageApi::_appSessionId(),
                                    .maxDelayMs = 5000,
                                    .filelistReqId = u"r1"_s,
                                    .filelistSource = u"tf"_s,
                                    .filelistPage = 2};
    EXPECT_EQ(s->states[0], expected);
    // A plain heartbeat carries nothing of the frame before.
    EXPECT_TRUE(ping(kDevicePresenceUid, true));
    // The storage watch, file list and delay values belonged to that one call. Just the remembered
    // camera and the terminal id come back.
    EXPECT_EQ(s->states[1], (AppPresenceState{.online = true,
                                              .monitorCam = u"back"_s,
                                              .appSessionId = DeviceStorageApi::_appSessionId()}));
}

TEST_F(PresenceTest, APendingCommandRidesOnEveryFrame) {
    PresenceSession *s = addSession(kDevicePresenceUid);
    // Sets the watch first, so that the stop issued next has something to turn off.
    ping(kDevicePresenceUid, true, {.watchingMonitor = true});
    EXPECT_TRUE(DeviceStorageApi::isWatchingMonitor(kDevicePresenceUid));

    auto off = DeviceStorageApi::issuePresenceCmd(kDevicePresenceUid, PresenceCmdCode::monOff);
    EXPECT_EQ(lines().contains(u"[CMD] issue uid=%1 cmd_id=1 cmd=2 online=true"_s.arg(kDevicePresenceUid)), true);
    ASSERT_EQ(s->states.size(), 2);
    // The command's own frame asks for a delay limit of 10000 ms. The heartbeat below repeats the
    // command without that limit.
    EXPECT_EQ(s->states[1].maxDelayMs, 10000);
    EXPECT_EQ(s->states[1].cmdId, 1);

    // A heartbeat while the stop is pending.
    ping(kDevicePresenceUid, true);
    // This refers to an element inside the list, so it must not be used after another frame is
    // appended, which may move the elements.
    const AppPresenceState &beat = s->states.last();
    EXPECT_EQ(beat.cmdId, 1);
    EXPECT_EQ(beat.cmd, 2);
    EXPECT_EQ(beat.watchingMonitor, false);
    EXPECT_TRUE(beat.online);
    EXPECT_FALSE(beat.cancelUpload);
    EXPECT_FALSE(beat.maxDelayMs.has_value());  // never taken from the command
    EXPECT_FALSE(DeviceStorageApi::isWatchingMonitor(kDevicePresenceUid));

    // A pending live start fills the watch and the job of a frame, and the
    // caller's values win.
    auto on = DeviceStorageApi::issuePresenceCmd(
        kDevicePresenceUid, PresenceCmdCode::monOn,
        {.monitorJobId = u"job"_s, .monitorMediaSeq = 7, .monitorRtmpUrl = u"rtmp://127.0.0.1/x"_s});
    // The watch counts as on as soon as the live start is issued, before the device has
    // acknowledged it.
    EXPECT_TRUE(DeviceStorageApi::isWatchingMonitor(kDevicePresenceUid));
    // Passes a new sequence number alone: 8 wins over the command's 7, while the job id and the
    // URL are filled in from the pending command.
    ping(kDevicePresenceUid, true, {.monitorMediaSeq = 8});
    EXPECT_EQ(s->states.last().cmd, 1);
    EXPECT_EQ(s->states.last().watchingMonitor, true);
    EXPECT_EQ(s->states.last().monitorJobId, u"job"_s);
    EXPECT_EQ(s->states.last().monitorMediaSeq, 8);
    EXPECT_EQ(s->states.last().monitorRtmpUrl, u"rtmp://127.0.0.1/x"_s);

    // The stop took id 1 and the live start id 2, so this acknowledges the start. The arguments
    // are uid, command id, command code and terminal id.
    DeviceStorageApi::noteCmdAck(kDevicePresenceUid, 2, 1, std::nullopt);
    EXPECT_TRUE(runTask(std::move(on)));
    // Once acknowledged, heartbeats are plain again.
    ping(kDevicePresenceUid, true);
    EXPECT_FALSE(s->states.last().cmdId.has_value());
    EXPECT_FALSE(s->states.last().watchingMonitor.has_value());
    // The acknowledgement takes the watch field off the heartbeats but leaves the remembered watch
    // state on.
    EXPECT_TRUE(DeviceStorageApi::isWatchingMonitor(kDevicePresenceUid));
    // The stop was replaced by the live start and had no acknowledgement, so its task still has to
    // run out its 8000 ms.
    clock.advance(8000);
    EXPECT_FALSE(runTask(std::move(off)));
}

TEST_F(PresenceTest, APendingOfflineCommandOverridesOnlineAndSaysSoEveryFiveSeconds) {
    PresenceSession *s = addSession(kDevicePresenceUid);
    auto stop = DeviceStorageApi::issuePresenceCmd(kDevicePresenceUid, PresenceCmdCode::mediaStop, {.online = false});
    EXPECT_FALSE(s->states.last().online);
    // The age counts from the moment the command was issued, not from the last line printed.
    const QString line = u"[PRESENCE] pending overrides online (true -> false) uid=%1 pending_cmd=4 cmd_id=1 age=%2ms"_s;

    clock.advance(1000);
    // First override, 1000 ms after the command: the caller says online, the frame goes out
    // offline and a line is printed.
    ping(kDevicePresenceUid, true);
    EXPECT_FALSE(s->states.last().online);
    EXPECT_TRUE(s->states.last().cancelUpload);
    EXPECT_EQ(s->states.last().watchingMonitor, false);
    EXPECT_EQ(lines().last(), line.arg(kDevicePresenceUid).arg(1000));
    // Brings the age to 5999 ms, which is 4999 ms after the last line, so this override stays
    // quiet. One more millisecond completes the 5000 ms and the next line shows an age of 6000.
    clock.advance(4999);
    ping(kDevicePresenceUid, true);
    EXPECT_EQ(count(u"[PRESENCE] pending overrides online"_s), 1);
    clock.advance(1);
    ping(kDevicePresenceUid, true);
    EXPECT_EQ(lines().last(), line.arg(kDevicePresenceUid).arg(6000));
    // Agreeing with the command is not an override.
    ping(kDevicePresenceUid, false);
    EXPECT_EQ(count(u"[PRESENCE] pending overrides online"_s), 2);
    EXPECT_FALSE(finishAfter(std::move(stop), 8000));
}

TEST_F(PresenceTest, AcknowledgementsComplete) {
    PresenceSession *s = addSession(kDevicePresenceUid);
    const int me = DeviceStorageApi::_appSessionId();
    // Picks a valid id that differs from ours: one higher, or 1 when ours is already the largest,
    // 65535.
    const int other = me == 65535 ? 1 : me + 1;

    // Another terminal's acknowledgement never completes; the command ends
    // false at its time-out.
    auto foreign = DeviceStorageApi::issuePresenceCmd(kDevicePresenceUid, PresenceCmdCode::monOff);
    DeviceStorageApi::noteCmdAck(kDevicePresenceUid, 1, 2, other);
    pumpEvents();
    EXPECT_FALSE(finishAfter(std::move(foreign), 8000));
    EXPECT_EQ(lines().last(), u"[CMD] timeout uid=%1 cmd_id=1 cmd=2"_s.arg(kDevicePresenceUid));
    EXPECT_EQ(count(u"[CMD] ack"_s), 0);

    // Without a terminal id, and with ours, it completes at once; ids that
    // are not pending, none, 0 and a second ack are ignored.
    struct Row {
        std::optional<qint64> terminal;
    };
    // The same steps run once with no terminal id in the acknowledgement and once with our own.
    for (const Row row : {Row{std::nullopt}, Row{me}}) {
        // Clears the printed lines so that the counts below start from zero in both rounds.
        LogBuffer::resetForTests();
        auto task =
            DeviceStorageApi::issuePresenceCmd(kDevicePresenceUid, PresenceCmdCode::monOff, {.timeoutMs = 3000});
        // Read from the frame because the number grows from round to round: the foreign command
        // used 1, so these two get 2 and 3.
        const qint64 id = *s->states.last().cmdId;
        DeviceStorageApi::noteCmdAck(kDevicePresenceUid, id + 1, 2, row.terminal);
        DeviceStorageApi::noteCmdAck(kDevicePresenceUid, std::nullopt, 2, row.terminal);
        DeviceStorageApi::noteCmdAck(kDevicePresenceUid, 0, 2, row.terminal);
        DeviceStorageApi::noteCmdAck(kOther, id, 2, row.terminal);
        EXPECT_EQ(count(u"[CMD] ack"_s), 0);
        // The command code is missing here and the command still completes, so it is matched by
        // device and id. The log line shows the code of the pending command.
        DeviceStorageApi::noteCmdAck(kDevicePresenceUid, id, std::nullopt, row.terminal);
        DeviceStorageApi::noteCmdAck(kDevicePresenceUid, id, 2, row.terminal);
        EXPECT_TRUE(runTask(std::move(task)));
        EXPECT_EQ(count(u"[CMD] ack"_s), 1);
        EXPECT_TRUE(lines().contains(u"[CMD] ack uid=%1 cmd_id=%2 cmd=2"_s.arg(kDevicePresenceUid).arg(id)));
        // Acknowledged: nothing rides on the heartbeat any more, and the time-out passes silently.
        clock.advance(3000);
        EXPECT_EQ(count(u"[CMD] timeout"_s), 0);
        ping(kDevicePresenceUid, true);
        EXPECT_FALSE(s->states.last().cmdId.has_value());
    }
}

TEST_F(PresenceTest, AReplacedCommandEndsFalseAtItsOwnTimeOut) {
    PresenceSession *s = addSession(kDevicePresenceUid);
    auto first = DeviceStorageApi::issuePresenceCmd(kDevicePresenceUid, PresenceCmdCode::monOff);
    // Staggers the two time-outs: the first command is due at 8000 ms and the second, issued at
    // 3000 ms, at 11000 ms.
    clock.advance(3000);
    auto second = DeviceStorageApi::issuePresenceCmd(kDevicePresenceUid, PresenceCmdCode::monOn);
    // Only the current command can be acknowledged.
    DeviceStorageApi::noteCmdAck(kDevicePresenceUid, 1, 2, std::nullopt);
    pumpEvents();
    // Reaches 8000 ms exactly, so the first command ends while the second still has 3000 ms left.
    clock.advance(5000);
    EXPECT_FALSE(runTask(std::move(first), 2000));
    EXPECT_EQ(lines().last(), u"[CMD] timeout uid=%1 cmd_id=1 cmd=2"_s.arg(kDevicePresenceUid));
    // The older one's clean-up left the newer one in place.
    ping(kDevicePresenceUid, true);
    EXPECT_EQ(s->states.last().cmdId, 2);
    // Shows that the second command can still be completed after the first has timed out.
    DeviceStorageApi::noteCmdAck(kDevicePresenceUid, 2, 1, std::nullopt);
    EXPECT_TRUE(runTask(std::move(second)));
}

TEST_F(PresenceTest, MediaStopFallsBackToOnePlainStopFrameUnlessSuperseded) {
    PresenceSession *s = addSession(kDevicePresenceUid);

    // Acknowledged: no fallback.
    auto acked = DeviceStorageApi::signalMcuStopMedia(kDevicePresenceUid, true, u"test"_s);
    EXPECT_EQ(lines().first(),
              u"[PRESENCE] signalMcuStopMedia uid=%1 online=true reason=test"_s.arg(kDevicePresenceUid));
    DeviceStorageApi::noteCmdAck(kDevicePresenceUid, 1, 4, std::nullopt);
    runTask(std::move(acked));
    // The single frame is the one that carried the command itself.
    EXPECT_EQ(s->states.size(), 1);

    // Not acknowledged within 4 s: one more frame with the stop fields.
    auto silent = DeviceStorageApi::signalMcuStopMedia(kDevicePresenceUid, false, u"detach"_s);
    // One millisecond before the 4000 ms limit there are two frames: one from each stop command so
    // far.
    clock.advance(3999);
    EXPECT_EQ(s->states.size(), 2);
    clock.advance(1);
    runTask(std::move(silent), 2000);
    ASSERT_EQ(s->states.size(), 3);
    // The fallback repeats id 2 and code 4 of the command it follows, so it takes no new id. It
    // carries no delay limit.
    EXPECT_EQ(s->states[2], (AppPresenceState{.online = false,
                                              .watchingMonitor = false,
                                              .cancelUpload = true,
                                              .appSessionId = DeviceStorageApi::_appSessionId(),
                                              .cmdId = 2,
                                              .cmd = 4}));

    // A newer command meanwhile: no fallback frame.
    LogBuffer::resetForTests();
    auto superseded = DeviceStorageApi::signalMcuStopMedia(kDevicePresenceUid, true, u"x"_s);
    clock.advance(1000);
    auto newer = DeviceStorageApi::issuePresenceCmd(kDevicePresenceUid, PresenceCmdCode::monOn);
    // Counted after the newer command has sent its own frame, so a further frame can only come
    // from the fallback.
    const qsizetype frames = s->states.size();
    // Together with the 1000 ms above this makes the 4000 ms at which stop 3 gives up, finds
    // command 4 in its place and sends nothing.
    clock.advance(3000);
    runTask(std::move(superseded), 2000);
    EXPECT_EQ(s->states.size(), frames);
    EXPECT_EQ(lines().last(),
              u"[PRESENCE] mediaStop id=3 not acked, but newer cmd id=4 superseded it -> no fallback stop"_s);
    clock.advance(8000);
    EXPECT_FALSE(runTask(std::move(newer)));
}

// A sign-out drops the commands still waiting for their devices: each ends
// unacknowledged at once, no later frame carries it, no stop frame follows
// and no time-out is reported; the next command starts afresh.
TEST_F(PresenceTest, DroppedCommandsEndAtOnceWithoutAFallbackFrame) {
    PresenceSession *a = addSession(kDevicePresenceUid);
    PresenceSession *b = addSession(kOther);
    // One command of each kind: a media stop, which would send a fallback frame when it fails, and
    // a plain command, which would report a time-out. Both get id 1 because ids are counted per
    // device.
    auto stop = DeviceStorageApi::signalMcuStopMedia(kDevicePresenceUid, true, u"cold-start-cleanup"_s);
    auto watch = DeviceStorageApi::issuePresenceCmd(kOther, PresenceCmdCode::monOn);
    ASSERT_EQ(a->states.size(), 1);
    ASSERT_EQ(b->states.size(), 1);
    clock.advance(1000);

    // Runs at 1000 ms, before either limit, so an end seen right after it can't come from a timer.
    DeviceStorageApi::dropPresenceCmds();
    // Both end without the clock moving on.
    EXPECT_FALSE(runTask(std::move(watch), 2000));
    runTask(std::move(stop), 2000);
    EXPECT_EQ(count(u"[CMD] dropped uid=%1 cmd_id=1 cmd=4 (signed out)"_s.arg(kDevicePresenceUid)), 1);
    EXPECT_EQ(count(u"[CMD] dropped uid=%1 cmd_id=1 cmd=1 (signed out)"_s.arg(kOther)), 1);

    ping(kDevicePresenceUid, true);
    ASSERT_EQ(a->states.size(), 2);
    EXPECT_EQ(a->states[1].cmd, std::nullopt) << "no frame carries a dropped command";
    EXPECT_EQ(a->states[1].cmdId, std::nullopt);
    // Passes both the 4000 ms of the stop and the 8000 ms of the plain command, so a timer left
    // running would show itself here.
    clock.advance(10'000);
    EXPECT_EQ(a->states.size(), 2) << "no stop frame follows";
    EXPECT_EQ(b->states.size(), 1);
    EXPECT_EQ(count(u"[CMD] timeout"_s), 0);
    EXPECT_EQ(count(u"no fallback stop"_s), 0);

    // Nothing left to drop; a new command is sent and waited for as usual.
    DeviceStorageApi::dropPresenceCmds();
    auto next = DeviceStorageApi::issuePresenceCmd(kOther, PresenceCmdCode::monOff);
    ASSERT_EQ(b->states.size(), 2);
    // Dropping commands does not restart the numbering: the dropped command had id 1 and the next
    // one gets 2.
    EXPECT_EQ(b->states[1].cmdId, 2);
    DeviceStorageApi::noteCmdAck(kOther, 2, 2, std::nullopt);
    EXPECT_TRUE(runTask(std::move(next)));
}

TEST_F(PresenceTest, StopMediaEverywhere) {
    // Without sessions: the devices last pinged online.
    ping(kDevicePresenceUid, true);
    ping(kOther, true);
    ping(kOther, false);
    auto bare = DeviceStorageApi::signalAllDevicesStopMedia(true, u"cold-start-cleanup"_s);
    EXPECT_EQ(count(u"[PRESENCE] signalMcuStopMedia uid=%1"_s.arg(kDevicePresenceUid)), 1);
    EXPECT_EQ(count(u"[PRESENCE] signalMcuStopMedia uid=%1"_s.arg(kOther)), 0);
    // Nobody can acknowledge without a session, so the stop has to wait out its 4000 ms.
    clock.advance(4000);
    runTask(std::move(bare), 2000);

    // With sessions: every registered device, all at the same time.
    PresenceSession *a = addSession(kDevicePresenceUid);
    PresenceSession *b = addSession(kOther);
    auto all = DeviceStorageApi::signalAllDevicesStopMedia(false, u"detach"_s);
    // Both frames exist before either command is settled, which shows that the devices are not
    // waited for one after another.
    EXPECT_EQ(a->states.size(), 1);
    EXPECT_EQ(b->states.size(), 1);
    // The id is taken from the frame because the round without sessions may already have used some
    // numbers.
    DeviceStorageApi::noteCmdAck(kDevicePresenceUid, *a->states[0].cmdId, 4, std::nullopt);
    clock.advance(4000);
    runTask(std::move(all), 2000);
    EXPECT_EQ(a->states.size(), 1);  // acknowledged
    EXPECT_EQ(b->states.size(), 2);  // fallback
    EXPECT_EQ(b->states[1].cmd, 4);
}

// A row gives whether a camera is stored, the one asked for, whether the stored one goes first,
// and the result. With "front" stored, asking for "back" gives "front" when the stored one is
// preferred, while " left " gives "left" when it is not. A request of blanks falls back to the
// stored camera.
TEST_F(PresenceTest, MonitorCamResolution) {
    struct Row {
        bool stored;
        std::optional<QString> requested;
        bool preferStored;
        std::optional<QString> expected;
    };
    const Row rows[] = {
        {true, u"back"_s, true, u"front"_s},   {false, u"back"_s, true, u"back"_s},
        {true, u" left "_s, false, u"left"_s}, {true, u"  "_s, false, u"front"_s},
        {true, std::nullopt, false, u"front"_s}, {false, std::nullopt, true, std::nullopt},
        {false, u""_s, false, std::nullopt},
    };
    for (const Row &row : rows) {
        // Removes what the row before left behind, since rows without a stored camera rely on
        // there being none.
        DeviceStorageApi::removeLastMonitorCam(kDevicePresenceUid);
        if (row.stored) DeviceStorageApi::setLastMonitorCam(kDevicePresenceUid, u"front"_s);
        EXPECT_EQ(DeviceStorageApi::resolveMonitorCam(kDevicePresenceUid, row.requested, row.preferStored),
                  row.expected)
            << row.stored << " " << row.requested.value_or(u"<none>"_s).toStdString() << " " << row.preferStored;
    }
    // A stored empty camera does not win.
    DeviceStorageApi::setLastMonitorCam(kDevicePresenceUid, QString());
    EXPECT_EQ(DeviceStorageApi::resolveMonitorCam(kDevicePresenceUid, u"back"_s, true), u"back"_s);
}

TEST_F(PresenceTest, ATakenOverDeviceHearsOnlyUserActions) {
    PresenceSession *s = addSession(kDevicePresenceUid);
    QStringList announced;
    // Declared after the list it feeds, so it is destroyed first and the connection ends before
    // the captured list goes away.
    QObject listener;
    QObject::connect(&DeviceStorageApi::ownershipLost(), &DeviceOwnershipChannel::lost, &listener,
                     [&](const QString &uid) { announced << uid; });
    DeviceStorageApi::noteTakenOver(kDevicePresenceUid);
    DeviceStorageApi::noteTakenOver(kDevicePresenceUid);
    EXPECT_EQ(announced, QStringList{kDevicePresenceUid});  // at once, and once per take-over
    EXPECT_TRUE(DeviceStorageApi::isTakenOver(kDevicePresenceUid));

    EXPECT_FALSE(ping(kDevicePresenceUid, true));
    // Watching storage and naming a camera do not count as a user action, so this frame is held
    // back like a plain heartbeat.
    EXPECT_FALSE(ping(kDevicePresenceUid, true, {.watchingStorage = true, .monitorCam = u"back"_s}));
    EXPECT_TRUE(s->states.isEmpty());
    // A general resume passes over a device that has been taken over.
    DeviceStorageApi::resumeAllPresence();
    EXPECT_EQ(s->resumes, 0);

    // A file list request does count as a user action. It claims the device back, and the session
    // is resumed before the frame is sent, as the order of events shows.
    EXPECT_TRUE(ping(kDevicePresenceUid, true, {.filelistReqId = u"77-1"_s}));
    EXPECT_EQ(s->events, (QStringList{u"resume"_s, u"state"_s}));
    EXPECT_FALSE(DeviceStorageApi::isTakenOver(kDevicePresenceUid));
    EXPECT_TRUE(lines().contains(u"[OWNER] uid=%1 本机重新接管 reason=user-action"_s.arg(kDevicePresenceUid)));

    // Registering again claims it back too.
    DeviceStorageApi::noteTakenOver(kDevicePresenceUid);
    PresenceSession *fresh = addSession(kDevicePresenceUid);
    EXPECT_FALSE(DeviceStorageApi::isTakenOver(kDevicePresenceUid));
    // Registering has already resumed the new session once, so the general resume at the end makes
    // it two.
    EXPECT_EQ(fresh->resumes, 1);
    EXPECT_EQ(lines().last(), u"[OWNER] uid=%1 本机重新接管 reason=session-start"_s.arg(kDevicePresenceUid));
    EXPECT_EQ(announced.size(), 2);
    DeviceStorageApi::resumeAllPresence();
    EXPECT_EQ(fresh->resumes, 2);
}

TEST_F(PresenceTest, PublishFailuresAreLoggedOnceUntilTheyChange) {
    PresenceSession *s = addSession(kDevicePresenceUid);
    const AppMqttCommandResult busy{false, u"presence worker not ready"_s};
    const AppMqttCommandResult noId{false, u"no device id"_s};
    // Six pings meet six results. The first failure is logged, the second is the same and stays
    // silent, the success clears the memory, so the fourth logs again. The fifth has a new message
    // and logs, the sixth repeats it. That makes three lines.
    s->presenceResults = {busy, busy, {true, {}}, busy, noId, noId};
    // The elements of a braced list are evaluated from left to right, which keeps the pings in
    // step with the scripted results.
    const bool results[] = {
        ping(kDevicePresenceUid, true), ping(kDevicePresenceUid, true),
        ping(kDevicePresenceUid, true), ping(kDevicePresenceUid, true, {.watchingMonitor = true, .cmdId = 5, .cmd = 1}),
        ping(kDevicePresenceUid, true), ping(kDevicePresenceUid, true)};
    EXPECT_EQ(QList<bool>(std::begin(results), std::end(results)), (QList<bool>{false, false, true, false, false, false}));
    const QString head = u"[PRESENCE] pingPresence failed uid=%1 "_s.arg(kDevicePresenceUid);
    EXPECT_EQ(lines(), (QStringList{
                           head + u"online=true watchingMonitor=null cmd_id=null cmd=null msg=presence worker not ready"_s,
                           head + u"online=true watchingMonitor=true cmd_id=5 cmd=1 msg=presence worker not ready"_s,
                           head + u"online=true watchingMonitor=null cmd_id=null cmd=null msg=no device id"_s,
                       }));

    // An exception from the session must not escape from ping: it becomes false and a line of its
    // own, with more text after the line break.
    s->throwOnPresence = true;
    EXPECT_FALSE(ping(kDevicePresenceUid, false));
    EXPECT_TRUE(lines().last().startsWith(
        u"[PRESENCE] pingPresence threw uid=%1 online=false error=worker gone\n"_s.arg(kDevicePresenceUid)));
}

TEST_F(PresenceTest, PauseResumeAndAnnounce) {
    PresenceSession *a = addSession(kDevicePresenceUid);
    PresenceSession *b = addSession(kOther);
    DeviceStorageApi::broadcastAppOnline(false, u"detached"_s);
    EXPECT_EQ(lines().last(), u"[PRESENCE] broadcastAppOnline(false) reason=detached sessions=2"_s);
    // The announcements run as tasks that the call does not wait for, so events are pumped before
    // the records are compared.
    pumpEvents();
    EXPECT_EQ(a->onlineCalls, (QList<std::pair<bool, QString>>{{false, u"detached"_s}}));
    EXPECT_EQ(b->onlineCalls, a->onlineCalls);
    DeviceStorageApi::resumeAllPresence();
    EXPECT_EQ(lines().last(), u"[PRESENCE] resumeAllPresence reason=lifecycle-resumed sessions=2"_s);
    EXPECT_EQ(a->resumes + b->resumes, 2);

    // Paused devices stay registered.
    LogBuffer::resetForTests();
    DeviceStorageApi::pauseAllPresence(true, u"background"_s);
    EXPECT_EQ(lines(), (QStringList{
                           u"[PRESENCE] pauseAllPresence reason=background sessions=2"_s,
                           u"[PRESENCE] paused (后台超时) uid=%1 announceOffline=true"_s.arg(kDevicePresenceUid),
                           u"[PRESENCE] paused (后台超时) uid=%1 announceOffline=true"_s.arg(kOther),
                       }));
    // Still finding the session is what allows a later resume to reach it.
    EXPECT_EQ(DeviceStorageApi::mqttSessionFor(kDevicePresenceUid), a);
}

TEST_F(PresenceTest, ConnectGrace) {
    // The first reading starts a grace period.
    clock.advance(100'000);
    EXPECT_TRUE(DeviceStorageApi::inConnectGrace());
    // The period covers 29999 ms and is over at exactly 30000 ms.
    clock.advance(29'999);
    EXPECT_TRUE(DeviceStorageApi::inConnectGrace());
    clock.advance(1);
    EXPECT_FALSE(DeviceStorageApi::inConnectGrace());
    // Starting again opens a full new period, even after the earlier one has run out.
    DeviceStorageApi::startConnectGrace();
    clock.advance(29'999);
    EXPECT_TRUE(DeviceStorageApi::inConnectGrace());
    clock.advance(1);
    EXPECT_FALSE(DeviceStorageApi::inConnectGrace());
}

TEST_F(PresenceTest, LiveMonitorIntent) {
    PresenceSession *s = addSession(kDevicePresenceUid);
    EXPECT_FALSE(DeviceStorageApi::isMonitoring());
    int stops = 0;
    // Registering is enough to count as monitoring, and the start is stamped with wall-clock time.
    // The callback captures a local counter by reference, so it must not be run after this test
    // has returned.
    DeviceStorageApi::registerP2pMonitor(kDevicePresenceUid, [&stops] { return countPresenceStop(&stops); });
    EXPECT_TRUE(DeviceStorageApi::isMonitoring());
    EXPECT_EQ(DeviceStorageApi::monitorSessionStartedAt.value(kDevicePresenceUid), clock.wallMs());
    DeviceStorageApi::setLastMonitorCam(kDevicePresenceUid, u"back"_s);

    runTask(DeviceStorageApi::stopActiveMonitor());
    // The first stop removed the callback, so the second has nothing to run and the count stays at
    // 1. The stop also forgets the device's camera.
    runTask(DeviceStorageApi::stopActiveMonitor());
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(DeviceStorageApi::isMonitoring());
    EXPECT_FALSE(DeviceStorageApi::lastMonitorCam(kDevicePresenceUid).has_value());
    EXPECT_TRUE(lines().contains(u"[MONITOR] stop p2p live uid=%1"_s.arg(kDevicePresenceUid)));

    // Clearing another device's view keeps the active one but drops that
    // device's camera.
    DeviceStorageApi::activeMonitorUid = kDevicePresenceUid;
    DeviceStorageApi::setLastMonitorCam(kOther, u"left"_s);
    DeviceStorageApi::clearActiveMonitor(kOther);
    EXPECT_EQ(DeviceStorageApi::activeMonitorUid, kDevicePresenceUid);
    EXPECT_FALSE(DeviceStorageApi::lastMonitorCam(kOther).has_value());

    ping(kDevicePresenceUid, true, {.watchingMonitor = true});
    // Clearing the intent does two things: the device no longer counts as watched, and the session
    // is asked to remove the monitor fields from its frames.
    DeviceStorageApi::clearMonitorIntent(kDevicePresenceUid, u"p2p-start"_s);
    EXPECT_FALSE(DeviceStorageApi::isWatchingMonitor(kDevicePresenceUid));
    ASSERT_EQ(s->clearedKeys.size(), 1);
    // Compared as a list, so the order of the keys matters as well as their names.
    EXPECT_EQ(s->clearedKeys[0], (QStringList{u"watching_monitor"_s, u"monitor_cam"_s, u"monitor_job_id"_s,
                                              u"monitor_media_seq"_s, u"monitor_rtmp_url"_s}));
    EXPECT_EQ(lines().last(),
              u"[PRESENCE] monitor intent cleared uid=%1 reason=p2p-start sent=true"_s.arg(kDevicePresenceUid));
}

TEST_F(PresenceTest, DeviceLogUploadAsksEverySessionInTurn) {
    // Without sessions the request is not an error: it returns 0 and still prints its line.
    EXPECT_EQ(runTask(DeviceStorageApi::requestDeviceLogUpload()), 0);
    EXPECT_EQ(lines().last(), u"[LOGBOX] requestDeviceLogUpload sessions=0"_s);
    PresenceSession *a = addSession(kDevicePresenceUid);
    PresenceSession *b = addSession(kOther);
    PresenceSession *c = addSession(u"00000000000000000000000000000001"_s);
    // The middle session refuses. The result is 2, the number that accepted, while the line says
    // 3, the number asked.
    b->uploadResults = {false};
    EXPECT_EQ(runTask(DeviceStorageApi::requestDeviceLogUpload()), 2);
    EXPECT_EQ(lines().last(), u"[LOGBOX] requestDeviceLogUpload sessions=3"_s);
    // The refusal did not end the round: the session after it was asked too.
    EXPECT_EQ(a->uploadCalls + b->uploadCalls + c->uploadCalls, 3);
}

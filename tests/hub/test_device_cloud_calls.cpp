// The hub's per-device cloud calls and the cloud live view, against the cloud
// simulator over HTTPS on loopback. The device's MQTT side is a recording
// session registered with the hub; waits of seconds run on the fake clock.
#include "cloud/app_auth_api.h"
#include "cloud/app_server_failover.h"
#include "cloud/cloud_http.h"
#include "core/app_build.h"
#include "core/app_log.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "core/ordered_json.h"
#include "core/prefs.h"
#include "core/transfer_errors.h"
#include "device_call_state.h"
#include "hub/device_cloud_calls.h"
#include "hub/device_live_state.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "messaging/app_mqtt_session.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/fake_clock.h"
#include "support/printed_lines.h"
#include "support/stub_mqtt_session.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QTcpServer>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

using namespace Qt::Literals::StringLiterals;

namespace {

// The fixture binds this uid to the signed-in user and devicePath() builds the request paths from
// it, so one value ties binding, requests and journal together.
const QString kUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kPhone = u"13800000000"_s;

// A device session that records the presence frames the hub hands it and,
// when asked to, acknowledges numbered commands at once as a device would.
class RecordingSession : public StubMqttSession {
public:
    using StubMqttSession::StubMqttSession;

    // Left false, a numbered command stays unanswered until the test calls noteCmdAck itself or
    // moves the fake clock past the wait for the acknowledgement.
    bool ackCommands = false;
    QList<AppPresenceState> states;

    // Picks the recorded frames that carry the given command code, in sending order. Frames
    // without a command hold nullopt, which equals no code, so the plain frame of a stop is left
    // out.
    QList<AppPresenceState> commands(qint64 code) const {
        QList<AppPresenceState> out;
        for (const AppPresenceState &s : states)
            if (s.cmd == code) out.append(s);
        return out;
    }

    // Reports success without recording anything, so states holds presence frames alone and the
    // tests can count them exactly.
    QCoro::Task<AppMqttCommandResult> publishAppOnline(bool, QString) override { co_return {true, {}}; }
    QCoro::Task<AppMqttCommandResult> publishPresenceState(AppPresenceState state) override {
        states.append(state);
        // The acknowledgement is noted before the publish itself returns, so a caller has to be
        // ready for it by the time it sends. Frames without a command id get none.
        if (ackCommands && state.cmdId) DeviceStorageApi::noteCmdAck(_uid, state.cmdId, state.cmd, std::nullopt);
        co_return AppMqttCommandResult{true, {}};
    }
};

// The counter is passed by pointer and belongs to the test, which has to keep it alive until the
// task has run.
QCoro::Task<> countStop(int *stops) {
    ++*stops;
    co_return;
}

QCoro::Task<> failingStop() {
    throw std::runtime_error("p2p session already gone");
    // Not reached, but it makes the function a coroutine. The exception is then stored in the task
    // and raised where the task is awaited; without this line it would be thrown by the call
    // itself.
    co_return;
}

// The message of the failure a task raised; "" when it raised none.
template <typename T>
QString failureOf(QCoro::Task<T> task) {
    // The task's result is dropped, as only the failure matters here. An exception that does not
    // derive from std::exception is not caught and fails the test.
    try {
        runTask(std::move(task));
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

// A loopback port nobody listens on.
quint16 closedPort() {
    QTcpServer server;
    // Port 0 lets the system pick a free port, so tests running side by side do not compete for a
    // fixed one.
    server.listen(QHostAddress::LocalHost, 0);
    // Has to be read before close(), since a server that is not listening reports port 0.
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// Runs the hub's device calls against a simulator of its own for each test. The hub keeps its
// state in statics that outlive a test, so it is reset both before and after. By default one user
// is signed in with kUid bound and no MQTT session is registered; a test that needs the device
// link calls addSession().
class DeviceCloudCallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs after the members below are built, and clears what an earlier test in the same
        // process may have left in the statics.
        resetAll();
        SimUser user;
        user.phone = kPhone;
        user.password = u"secret1"_s;
        user.boundUids = {kUid};
        // The simulator hands out the token, and the same token goes into the app's session. The
        // Authorization headers checked below must therefore carry exactly this value.
        token = sim().addUser(user);
        AppAuthApi::setCurrent(AppUserSession(token, kPhone, kPhone, u"user"_s, {kUid}, AppMembership::defaults()));
    }
    void TearDown() override {
        // Presence frames sent without waiting finish before the session goes.
        pumpEvents(0);
        // Done while the session and the simulator still exist, because the fixture's members are
        // destroyed after TearDown. The pump that follows lets events left over from the reset run
        // in that same time.
        resetAll();
        pumpEvents(0);
    }
    static void resetAll() {
        LogBuffer::resetForTests();
        L10n::resetForTests();
        CloudHttp::resetForTests();
        AppAuthApi::resetForTests();
        DeviceStorageApi::resetForTests();
        LogMask::resetForTests();
    }

    using SimUser = cloudsim::SimUser;
    cloudsim::CloudSim &sim() { return cloud.sim(); }
    cloudsim::DeviceCallState &calls() { return sim().deviceCalls(); }
    // Faults and journal lookups use this same full path, so a fault is laid on exactly the call
    // whose requests are counted.
    static QString devicePath(const QString &rest) { return u"/api/app/device/"_s + kUid + rest; }
    // Gives the requests for the path since the test began or the journal was last cleared. The
    // counts add up over a test, so a later step has to include the earlier calls.
    QList<cloudsim::JournalEntry> requests(const QString &rest) { return sim().journal(devicePath(rest)); }

    // The hub is given a raw pointer and the fixture keeps the ownership. A second call in one
    // test would destroy the first session and make the pointer returned earlier invalid.
    RecordingSession *addSession(bool connected = true) {
        session = std::make_unique<RecordingSession>(kUid);
        session->connected = connected;
        DeviceStorageApi::registerMqttSession(kUid, session.get());
        return session.get();
    }
    // Every address of the cloud now names a port that refuses connections.
    static void pointCloudAtClosedPort() {
        // Primary and backup get the same closed port; with just one of them changed, a call could
        // still reach the simulator through the other.
        const quint16 port = closedPort();
        Prefs::setInt(QString::fromLatin1(CloudHttp::kPrimaryPortKey), port);
        Prefs::setInt(QString::fromLatin1(CloudHttp::kBackupPortKey), port);
        // Comes after the new ports are stored, so that the failover starts afresh with them.
        AppServerFailover::resetForTests();
    }
    static QJsonObject bodyOf(const cloudsim::JournalEntry &e) { return QJsonDocument::fromJson(e.body).object(); }
    // A missing header reads as empty here. Where a test has to show that a header is absent, it
    // asks the entry's own header() instead.
    static QByteArray header(const cloudsim::JournalEntry &e, const QByteArray &name) {
        return e.header(name).value_or(QByteArray());
    }

    // The order of these members matters: they are built from top to bottom and destroyed in
    // reverse. The home directory and the clock are there before the simulator, env needs cloud,
    // and the session goes first.
    TempHome home;
    FakeClock clock;
    CloudSimInstance cloud;
    CloudTestEnv env{cloud};
    QString token;
    // The owner of the session the hub knows by raw pointer; it has to live until the last reset
    // in TearDown.
    std::unique_ptr<RecordingSession> session;
};

// ---- Device calls ----

TEST_F(DeviceCloudCallsTest, StatusHandshakeReturnsTheReplyObjectWhateverTheStatus) {
    // Being offline is an ordinary answer: the reply has code 0 with device_online false, and
    // nothing is raised.
    calls().setDeviceOnline(kUid, false);
    const QJsonObject reply = runTask(DeviceStorageApi::getStatusHandshake(kUid));
    EXPECT_EQ(reply.value(u"device_online"_s), QJsonValue(false));
    EXPECT_EQ(reply.value(u"code"_s), QJsonValue(0));
    const auto sent = requests(u"/get_status"_s);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, "{}");
    EXPECT_EQ(header(sent[0], "Content-Type"), "application/json");
    EXPECT_EQ(header(sent[0], "Authorization"), "Bearer " + token.toUtf8());

    struct Row {
        int status;
        QByteArray body;
        QJsonObject expected;
    };
    const QList<Row> rows = {
        // An error status with an object: the object, not a failure.
        {500, R"({"code":1500,"message":"down","device_online":true})",
         QJsonObject{{u"code"_s, 1500}, {u"message"_s, u"down"_s}, {u"device_online"_s, true}}},
        // JSON that is no object means offline.
        {200, R"("ok")", QJsonObject{{u"device_online"_s, false}}},
        {200, R"([1,2])", QJsonObject{{u"device_online"_s, false}}},
        {404, "null", QJsonObject{{u"device_online"_s, false}}},
    };
    for (const Row &row : rows) {
        // count(1) uses the fault up with one request, so each row meets its own reply and the
        // next call is not hit by a leftover.
        sim().addFault(devicePath(u"/get_status"_s), cloudsim::Fault::status(row.status, row.body).count(1));
        EXPECT_EQ(runTask(DeviceStorageApi::getStatusHandshake(kUid)), row.expected) << row.body.constData();
    }

    // A body that is no JSON, and no reply at all, are failures.
    sim().addFault(devicePath(u"/get_status"_s), cloudsim::Fault::notJson(502).count(1));
    EXPECT_THROW(runTask(DeviceStorageApi::getStatusHandshake(kUid)), ReplyFormatError);
    sim().addFault(devicePath(u"/get_status"_s), cloudsim::Fault::hang().count(1));
    auto hanging = DeviceStorageApi::getStatusHandshake(kUid);
    // Seven requests: the first call, four rows, the body that is no JSON, and this one. The clock
    // may move only after the request has arrived, or the time could pass before the call is
    // really waiting.
    ASSERT_TRUE(waitUntil([&] { return requests(u"/get_status"_s).size() == 7; }));
    clock.advance(10'000);
    EXPECT_THROW(runTask(std::move(hanging)), CloudTimeoutError);
}

TEST_F(DeviceCloudCallsTest, StorageStateIsBuiltFromTheCheckedReply) {
    calls().setStorageState(kUid, {{u"desired_source"_s, u"usb"_s},
                                   {u"actual_source"_s, u"tf"_s},
                                   {u"usb_present"_s, true},
                                   {u"last_sync_at"_s, 1765000000}});
    const DeviceStorageState state = runTask(DeviceStorageApi::fetchStorageState(kUid));
    EXPECT_EQ(state.desiredSource, DeviceStorageSource::usb);
    EXPECT_EQ(state.actualSource, DeviceStorageSource::tf);
    // Nothing was set for tf above, and the state keeps that as unknown instead of turning it into
    // false.
    EXPECT_EQ(state.tfPresent, std::nullopt);
    EXPECT_EQ(state.usbPresent, true);
    EXPECT_EQ(state.lastSyncAt, 1765000000);
    const auto sent = requests(u"/storage/source"_s);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].method, "GET");
    // A GET has no body, so it must not name a content type either.
    EXPECT_FALSE(sent[0].header("Content-Type"));
    EXPECT_EQ(header(sent[0], "Authorization"), "Bearer " + token.toUtf8());

    // The reply check's failures reach the caller as they are.
    sim().user(kPhone)->boundUids.clear();
    // With the binding gone the cloud refuses the device. The text says that the device is not
    // bound to this account, and the "Exception: " prefix is part of the message.
    EXPECT_EQ(failureOf(DeviceStorageApi::fetchStorageState(kUid)), u"Exception: 该设备未绑定到本账号"_s);
}

TEST_F(DeviceCloudCallsTest, ReportsAreSentAndLoggedAndNeverFail) {
    runTask(DeviceStorageApi::reportNetInfo(kUid, u"wifi"_s, true));
    // Members in an order that is not alphabetical: sent as given.
    OrderedJson p2p = OrderedJson::object();
    p2p.insert(u"result"_s, u"fail"_s);
    p2p.insert(u"kind"_s, u"live"_s);
    p2p.insert(u"reason"_s, u"punch timeout"_s);
    p2p.insert(u"rtt_ms"_s, 41);
    runTask(DeviceStorageApi::reportP2p(kUid, p2p));
    OrderedJson download = OrderedJson::object();
    // This report has neither result nor reason; the log line expected below then shows null for
    // both.
    download.insert(u"kind"_s, u"download"_s);
    runTask(DeviceStorageApi::reportP2p(kUid, download));

    // The net-info body keeps its member order on the wire.
    const auto netInfo = requests(u"/netinfo"_s);
    ASSERT_EQ(netInfo.size(), 1);
    // Compared as raw bytes, since parsing would hide the order. A QJsonObject sorts its keys and
    // would write app_net before app_v6.
    EXPECT_EQ(netInfo[0].body, R"({"app_v6":true,"app_net":"wifi"})");
    EXPECT_EQ(header(netInfo[0], "Content-Type"), "application/json");
    ASSERT_EQ(calls().p2pReports().size(), 2);
    EXPECT_EQ(calls().p2pReports()[0].uid, kUid);
    EXPECT_EQ(requests(u"/p2p/report"_s).value(0).body,
              R"({"result":"fail","kind":"live","reason":"punch timeout","rtt_ms":41})");
    EXPECT_TRUE(printed(u"[P2P] netinfo uid="_s + kUid + u" app_v6=true net=wifi -> 200"_s));
    EXPECT_TRUE(printed(u"[P2P] report uid="_s + kUid + u" kind=live result=fail reason=punch timeout -> 200"_s));
    EXPECT_TRUE(printed(u"[P2P] report uid="_s + kUid + u" kind=download result=null reason=null -> 200"_s));

    // A refusal is only a status in the log.
    sim().addFault(devicePath(u"/p2p/report"_s), cloudsim::Fault::status(503, R"({"code":1503})").count(1));
    // No exception is expected although the cloud answers 503: the status goes into the log line
    // and the call ends normally.
    runTask(DeviceStorageApi::reportP2p(kUid, p2p));
    EXPECT_TRUE(printed(u"[P2P] report uid="_s + kUid + u" kind=live result=fail reason=punch timeout -> 503"_s));

    // An unreachable cloud: logged, nothing raised.
    pointCloudAtClosedPort();
    EXPECT_NO_THROW(runTask(DeviceStorageApi::reportP2p(kUid, p2p)));
    EXPECT_NO_THROW(runTask(DeviceStorageApi::reportNetInfo(kUid, u"cellular"_s, false)));
    // The fragment stops after "error " because the text that follows depends on the kind of
    // connection failure.
    EXPECT_TRUE(printed(u"[P2P] report uid="_s + kUid + u" kind=live result=fail reason=punch timeout -> error "_s));
    EXPECT_TRUE(printed(u"[P2P] netinfo uid="_s + kUid + u" app_v6=false net=cellular -> error "_s));
}

TEST_F(DeviceCloudCallsTest, NetworkProbeAnswersTrueOnAnyReply) {
    // The bootstrap path answers a HEAD with 405: a reply all the same.
    EXPECT_TRUE(runTask(DeviceStorageApi::probeLocalNetwork()));
    const auto sent = sim().journal(u"/api/app/device/bootstrap"_s);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].method, "HEAD");
    // The probe goes out without the user's token although a user is signed in.
    EXPECT_FALSE(sent[0].header("Authorization"));

    sim().addFault(u"/api/app/device/bootstrap"_s, cloudsim::Fault::status(503, "{}").count(1));
    EXPECT_TRUE(runTask(DeviceStorageApi::probeLocalNetwork()));

    // No reply within 3 s.
    sim().addFault(u"/api/app/device/bootstrap"_s, cloudsim::Fault::hang().count(1));
    auto hanging = DeviceStorageApi::probeLocalNetwork();
    // The third entry is the hanging request, after the one answered 405 and the one answered 503.
    // Waiting for it makes sure the 3 s start before the clock is moved.
    ASSERT_TRUE(waitUntil([&] { return sim().journal(u"/api/app/device/bootstrap"_s).size() == 3; }));
    clock.advance(3'000);
    EXPECT_FALSE(runTask(std::move(hanging)));

    pointCloudAtClosedPort();
    // A refused connection gives false at once, without any move of the fake clock.
    EXPECT_FALSE(runTask(DeviceStorageApi::probeLocalNetwork()));
}

TEST_F(DeviceCloudCallsTest, CloudPreferenceGivesTheDevicesMember) {
    const std::optional<DeviceMember> member = runTask(DeviceStorageApi::setCloudDeleteAfterDownload(kUid, true));
    ASSERT_TRUE(member);
    EXPECT_TRUE(member->cloudDeleteAfterDownload);
    // The request names no number of days, so this value can only have come from the member in the
    // cloud's reply.
    EXPECT_EQ(member->cloudDays, 7);
    EXPECT_EQ(calls().deleteAfterDownload(kUid), true);
    const auto sent = requests(u"/cloud/prefs"_s);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].body, R"({"delete_after_download":true})");

    // A reply without a member object.
    sim().addFault(devicePath(u"/cloud/prefs"_s),
                   cloudsim::Fault::status(200, R"({"code":0,"message":"ok","member":[]})").count(1));
    // The member is an empty array here. The call itself succeeded, so the caller gets no member
    // instead of a failure.
    EXPECT_EQ(runTask(DeviceStorageApi::setCloudDeleteAfterDownload(kUid, false)), std::nullopt);

    sim().addFault(devicePath(u"/cloud/prefs"_s),
                   cloudsim::Fault::status(409, R"({"code":1409,"message":"busy"})").count(1));
    // A refusal, unlike a reply without a member, is raised, so the caller can tell the two apart.
    EXPECT_THROW(runTask(DeviceStorageApi::setCloudDeleteAfterDownload(kUid, false)), DeviceBusyException);
}

TEST_F(DeviceCloudCallsTest, UpdatePromptIsHeldBackOnlyByAnExplicitFalse) {
    const QString policy = u"/api/app/update/policy"_s;
    // One reply of the policy call: either a fault that replaces the whole reply, or the value the
    // simulator puts into prompt, where nullopt leaves the member out.
    struct Row {
        QByteArray name;
        std::optional<cloudsim::Fault> fault;
        std::optional<QJsonValue> prompt;  // without a fault: what the cloud says
        bool allowed;
    };
    const QList<Row> rows = {
        {"prompt false", {}, QJsonValue(false), false},
        {"prompt true", {}, QJsonValue(true), true},
        {"prompt absent", {}, std::nullopt, true},
        {"prompt null", {}, QJsonValue(QJsonValue::Null), true},
        {"prompt text false", {}, QJsonValue(u"false"_s), true},
        {"prompt 0", {}, QJsonValue(0), true},
        {"status 500 saying false", cloudsim::Fault::status(500, R"({"code":0,"prompt":false})"), {}, true},
        {"array body", cloudsim::Fault::status(200, R"([false])"), {}, true},
        {"no JSON", cloudsim::Fault::notJson(200), {}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name.constData());
        calls().setUpdatePrompt(row.prompt);
        // The row is const, so its fault is copied before count(1) limits it to this one request.
        if (row.fault) sim().addFault(policy, cloudsim::Fault(*row.fault).count(1));
        EXPECT_EQ(runTask(DeviceStorageApi::appUpdatePromptAllowed(u"20261210000000"_s, u"windows"_s)), row.allowed);
    }
    // Just one of the nine rows is logged as a failed check. A reply with an odd status or shape
    // that merely holds no valid false does not all count as failure.
    EXPECT_EQ(printedCount(u"[AppUpdate] policy check failed: "_s), 1);

    const auto sent = sim().journal(policy);
    ASSERT_EQ(sent.size(), rows.size());
    // Compared as a list, so the order of the parameters counts as well as their values.
    const cloudsim::QueryList expected = {
        {u"platform"_s, u"windows"_s}, {u"version"_s, AppEntry::appBuildStamp}, {u"latest"_s, u"20261210000000"_s}};
    EXPECT_EQ(sent[0].query, expected);
    EXPECT_EQ(header(sent[0], "Authorization"), "Bearer " + token.toUtf8());

    // No answer within 6 s.
    calls().setUpdatePrompt(QJsonValue(false));
    sim().addFault(policy, cloudsim::Fault::hang().count(1));
    auto hanging = DeviceStorageApi::appUpdatePromptAllowed(u"20261210000000"_s, u"windows"_s);
    ASSERT_TRUE(waitUntil([&] { return sim().journal(policy).size() == rows.size() + 1; }));
    clock.advance(6'000);
    // The cloud was set to say false, so the true can come only from the timeout: without an
    // answer the prompt is allowed.
    EXPECT_TRUE(runTask(std::move(hanging)));
    EXPECT_EQ(printedCount(u"[AppUpdate] policy check failed: "_s), 2);
}

// ---- Live-monitor jobs ----

TEST_F(DeviceCloudCallsTest, StartGivesTheJobAndMarksANewPushSession) {
    addSession();
    // Set to true beforehand, so that the false expected after the start shows that the start
    // itself cleared it.
    DeviceStorageApi::cdnReady.insert(kUid, true);
    const MonitorStartResult r = runTask(DeviceStorageApi::startMonitor(kUid));

    const auto jobs = calls().monitorJobs();
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_TRUE(r.isCss);
    EXPECT_EQ(r.jobId, jobs[0].jobId);
    // The simulator is new for each test, so the first start of the device gets sequence 1.
    EXPECT_EQ(r.mediaSeq, 1);
    EXPECT_EQ(r.lebMaxSeconds, 30);
    EXPECT_EQ(r.rtmpUrl, cloudsim::DeviceCallState::rtmpUrlFor(jobs[0].jobId));
    // A relative play URL lands on the cloud host, https, with the user's token.
    EXPECT_EQ(r.uri.scheme(), u"https"_s);
    EXPECT_EQ(r.uri.host(), cloud.host());
    EXPECT_EQ(r.uri.port(), cloud.port());
    EXPECT_EQ(r.uri.path(), u"/live/"_s + jobs[0].jobId + u".flv"_s);
    // The play address had no query of its own, so the token is the whole query.
    EXPECT_EQ(r.uri.query(), u"user_token="_s + token);

    EXPECT_EQ(jobs[0].appFlag, QJsonValue(DeviceStorageApi::_appSessionId()));
    const auto sent = requests(u"/monitor/start"_s);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(header(sent[0], "Content-Type"), "application/json");
    EXPECT_EQ(DeviceStorageApi::activeMonitorUid, kUid);
    EXPECT_EQ(DeviceStorageApi::cdnReady.value(kUid), false);
    // The fake clock has not been moved, so the start time equals the present wall time and the
    // log lines below show dt_ms=0.
    EXPECT_EQ(DeviceStorageApi::monitorSessionStartedAt.value(kUid), clock.wallMs());
    EXPECT_EQ(DeviceStorageApi::_monitorStartGen, 1);
    EXPECT_TRUE(printed(u"[MONITOR] start request uid="_s + kUid + u" at=2026-12-14T10:00:00.000"_s));
    // The bracketed text says that the server's ready flag is there for diagnosis and that the
    // gate accepts only a new css_ready.
    EXPECT_TRUE(printed(u"[MONITOR] start response uid="_s + kUid + u" status=200 dt_ms=0 mode=css job="_s +
                        r.jobId + u" seq=1 cdn_ready_srv=false(诊断用,闸门只认新css_ready)"_s));
    EXPECT_TRUE(printed(u"[MONITOR] start mode=css play_url=/live/"_s + r.jobId + u".flv dt_ms=0"_s));

    // The next start of the device has the next media sequence.
    EXPECT_EQ(runTask(DeviceStorageApi::startMonitor(kUid)).mediaSeq, 2);
    EXPECT_EQ(DeviceStorageApi::_monitorStartGen, 2);
}

TEST_F(DeviceCloudCallsTest, PlayUrlsComeBackAbsoluteAndOnHttps) {
    addSession();
    struct Row {
        QString playUrl;
        QString expected;  // with {host} for the cloud host and port
        bool forced;       // the http-refusal line is logged
    };
    const QList<Row> rows = {
        {u"/live/abc.flv"_s, u"https://{host}/live/abc.flv?user_token="_s + token, false},
        {u"http://127.0.0.1:8080/live/x.flv?sign=1"_s, u"https://127.0.0.1:8080/live/x.flv?sign=1"_s, true},
        {u"http://localhost/live/y.flv"_s, u"https://localhost/live/y.flv"_s, true},
        {u"https://localhost:9443/live/z.flv"_s, u"https://localhost:9443/live/z.flv"_s, false},
    };
    const QString host = u"%1:%2"_s.arg(cloud.host()).arg(cloud.port());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.playUrl.toStdString());
        // Clears the log for each row; otherwise the refusal line of one row would also be found
        // for the https row after it.
        LogBuffer::resetForTests();
        calls().queueMonitorStart({.playUrl = row.playUrl});
        const MonitorStartResult r = runTask(DeviceStorageApi::startMonitor(kUid));
        // The row is const, so replace() works on a copy. The host and port are filled in here
        // because the simulator's port is known only at run time.
        EXPECT_EQ(r.uri.toString(QUrl::FullyEncoded), QString(row.expected).replace(u"{host}"_s, host));
        EXPECT_EQ(printed(u"[MONITOR] refuse http play URL, force https host="_s), row.forced);
    }

    // Directly: only the scheme changes, whatever its case was written in.
    EXPECT_EQ(DeviceStorageApi::lockLivePlayHttps(QUrl(u"HTTP://a.test:81/p?q=1"_s)),
              QUrl(u"https://a.test:81/p?q=1"_s));
    for (const QString &same : {u"rtmp://a.test/live/1"_s, u"https://a.test/p"_s, u"/relative"_s})
        EXPECT_EQ(DeviceStorageApi::lockLivePlayHttps(QUrl(same)), QUrl(same)) << same.toStdString();
    EXPECT_TRUE(printed(u"[MONITOR] refuse http play URL, force https host=a.test"_s));
}

TEST_F(DeviceCloudCallsTest, StartRepliesWithoutAPlayableUrlFailAfterTakingTheDevice) {
    addSession();
    struct Row {
        cloudsim::MonitorStartScript script;
        QString error;
    };
    // Three ways to end up without a playable address: another mode, an empty address, and a null
    // mode, which appears in the message as an empty text.
    const QList<Row> rows = {
        {{.mode = u"rtmp"_s}, u"Exception: 服务端未返回播放地址(mode=rtmp)"_s},
        {{.playUrl = u""_s}, u"Exception: 服务端未返回播放地址(mode=css)"_s},
        {{.extra = {{u"mode"_s, QJsonValue(QJsonValue::Null)}}}, u"Exception: 服务端未返回播放地址(mode=)"_s},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.error.toStdString());
        // Both values are put back before each row, so the checks below show what this very start
        // has changed and not what an earlier row left behind.
        DeviceStorageApi::activeMonitorUid.reset();
        DeviceStorageApi::cdnReady.insert(kUid, true);
        calls().queueMonitorStart(row.script);
        EXPECT_EQ(failureOf(DeviceStorageApi::startMonitor(kUid)), row.error);
        // The cloud did accept this start, so the device counts as watched even though the caller
        // gets a failure. After a refusal by the cloud it does not.
        EXPECT_EQ(DeviceStorageApi::activeMonitorUid, kUid);
        EXPECT_EQ(DeviceStorageApi::cdnReady.value(kUid), false);
    }

    // The text is translated like every other.
    L10n::setLanguage(AppLanguage::en);
    calls().queueMonitorStart({.mode = u"rtmp"_s});
    EXPECT_EQ(failureOf(DeviceStorageApi::startMonitor(kUid)),
              u"Exception: The server returned no playback address (mode=rtmp)"_s);
}

TEST_F(DeviceCloudCallsTest, StartReplyMembersThatAreMissingGiveEmptyValues) {
    addSession();
    calls().queueMonitorStart({.omitRtmpUrl = true, .omitJobId = true, .omitMediaSeq = true, .omitLeb = true});
    const MonitorStartResult r = runTask(DeviceStorageApi::startMonitor(kUid));
    // A missing text becomes "" and a missing number 0. The play address is still in the reply, so
    // the start succeeds.
    EXPECT_EQ(r.rtmpUrl, u""_s);
    EXPECT_EQ(r.jobId, u""_s);
    EXPECT_EQ(r.mediaSeq, 0);
    EXPECT_EQ(r.lebMaxSeconds, 0);
    EXPECT_TRUE(r.uri.isValid());

    // Fractions are cut off.
    calls().queueMonitorStart({.extra = {{u"monitor_media_seq"_s, 7.9}, {u"leb_max_seconds"_s, 12.5}}});
    const MonitorStartResult cut = runTask(DeviceStorageApi::startMonitor(kUid));
    // Cut and not rounded: 7.9 gives 7, where rounding would give 8.
    EXPECT_EQ(cut.mediaSeq, 7);
    EXPECT_EQ(cut.lebMaxSeconds, 12);
}

TEST_F(DeviceCloudCallsTest, StartNeedsTheDevicesMqttLink) {
    // No session at all, then one whose link is down.
    for (const bool registered : {false, true}) {
        // The first pass has no session registered; the second has one that is not connected. Both
        // must end in the same failure.
        if (registered) addSession(false);
        EXPECT_EQ(failureOf(DeviceStorageApi::startMonitor(kUid)), u"Exception: MQTT not connected"_s);
        // The link is checked before the start is counted, so a refused start cannot make an
        // earlier one stale.
        EXPECT_EQ(DeviceStorageApi::_monitorStartGen, 0);
        EXPECT_EQ(DeviceStorageApi::activeMonitorUid, std::nullopt);
    }
    EXPECT_TRUE(requests(u"/monitor/start"_s).isEmpty());
}

TEST_F(DeviceCloudCallsTest, AFailureReplyLeavesTheDeviceUnwatched) {
    addSession();
    sim().addFault(devicePath(u"/monitor/start"_s),
                   cloudsim::Fault::status(409, R"({"code":1409,"message":""})").count(1));
    EXPECT_THROW(runTask(DeviceStorageApi::startMonitor(kUid)), DeviceBusyException);
    EXPECT_EQ(DeviceStorageApi::activeMonitorUid, std::nullopt);
    // The generation goes up when the request is made, not when it succeeds; the watched device is
    // set only after a good reply.
    EXPECT_EQ(DeviceStorageApi::_monitorStartGen, 1);
    // Asks whether the entry exists, because value() would give false for a missing entry too.
    EXPECT_FALSE(DeviceStorageApi::cdnReady.contains(kUid));
}

TEST_F(DeviceCloudCallsTest, OnlyTheNewestOfTwoOverlappingStartsCounts) {
    addSession();
    // The first start's reply is held back until after the second has been sent.
    sim().addFault(devicePath(u"/monitor/start"_s), cloudsim::Fault::delay(500).count(1));
    auto first = DeviceStorageApi::startMonitor(kUid);
    // The second start may go out only after the first has arrived, since the delay hits whichever
    // request comes first.
    ASSERT_TRUE(waitUntil([&] { return requests(u"/monitor/start"_s).size() == 1; }));
    auto second = DeviceStorageApi::startMonitor(kUid);
    // Already 2 although the event loop has not run since the call: a start counts itself before
    // its first wait.
    EXPECT_EQ(DeviceStorageApi::_monitorStartGen, 2);

    const MonitorStartResult r = runTask(std::move(second));
    const qint64 startedAt = clock.wallMs();
    // The default of true makes a missing entry fail the check; the entry has to be there and be
    // false.
    EXPECT_EQ(DeviceStorageApi::cdnReady.value(kUid, true), false);
    EXPECT_EQ(DeviceStorageApi::monitorSessionStartedAt.value(kUid), startedAt);

    // What the device reports meanwhile must survive the stale reply.
    DeviceStorageApi::cdnReady.insert(kUid, true);
    // The delay of 500 ms runs on the fake clock, so the first reply was held back until now and
    // arrives after the second start has finished.
    clock.advance(1'000);
    EXPECT_EQ(failureOf(std::move(first)), u"Exception: stale startMonitor response (superseded)"_s);
    EXPECT_EQ(DeviceStorageApi::cdnReady.value(kUid), true);
    EXPECT_EQ(DeviceStorageApi::monitorSessionStartedAt.value(kUid), startedAt);
    EXPECT_EQ(DeviceStorageApi::activeMonitorUid, kUid);
    EXPECT_EQ(printedCount(u"[MONITOR] start response STALE uid="_s + kUid + u" gen=1 cur=2 dt_ms="_s), 1);
    // The cloud did create a job for both starts; it is the app that ignores the first reply.
    EXPECT_EQ(calls().monitorJobs().size(), 2);
    EXPECT_FALSE(r.jobId.isEmpty());
}

TEST_F(DeviceCloudCallsTest, StopEndsTheCloudJobAndTellsTheDevice) {
    RecordingSession *s = addSession();
    const MonitorStartResult r = runTask(DeviceStorageApi::startMonitor(kUid));
    // Drops what was sent up to here, so the count below covers the stop alone.
    s->states.clear();

    runTask(DeviceStorageApi::stopMonitor(kUid));
    EXPECT_EQ(DeviceStorageApi::activeMonitorUid, std::nullopt);
    ASSERT_EQ(calls().monitorStops().size(), 1);
    EXPECT_EQ(calls().monitorStops()[0].jobId, r.jobId);
    EXPECT_FALSE(calls().activeJob(kUid));
    const auto sent = requests(u"/monitor/stop"_s);
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].body, "{}");
    EXPECT_EQ(header(sent[0], "Content-Type"), "application/json");
    ASSERT_EQ(s->states.size(), 1);
    // The frame says that the app is still online but no longer watching. It carries no command,
    // so no acknowledgement is awaited.
    EXPECT_TRUE(s->states[0].online);
    EXPECT_EQ(s->states[0].watchingMonitor, false);
    EXPECT_EQ(s->states[0].cmd, std::nullopt);

    // Link down: no frame, the cloud job is stopped all the same.
    s->connected = false;
    runTask(DeviceStorageApi::stopMonitor(kUid));
    EXPECT_EQ(s->states.size(), 1);
    EXPECT_EQ(calls().monitorStops().size(), 2);

    // The cloud's refusal reaches the caller.
    sim().addFault(devicePath(u"/monitor/stop"_s), cloudsim::Fault::status(502, "bad gateway", "text/plain").count(1));
    // The body is plain text and does not appear in the message; the status alone does.
    EXPECT_EQ(failureOf(DeviceStorageApi::stopMonitor(kUid)), u"Exception: HTTP 502"_s);
}

TEST_F(DeviceCloudCallsTest, StopOfAPeerToPeerLiveViewRunsItsRoutineOnceAndNothingElse) {
    RecordingSession *s = addSession();
    int stops = 0;
    DeviceStorageApi::registerP2pMonitor(kUid, [&stops] { return countStop(&stops); });
    // Two overlapping stops: the routine runs once.
    auto a = DeviceStorageApi::stopMonitor(kUid);
    // Called before the first stop has been awaited. The hub must have let go of the routine by
    // then, or it would run twice.
    auto b = DeviceStorageApi::stopMonitor(kUid);
    runTask(std::move(a));
    runTask(std::move(b));
    EXPECT_EQ(stops, 1);
    EXPECT_FALSE(DeviceStorageApi::p2pMonitorStop);
    EXPECT_EQ(DeviceStorageApi::activeMonitorUid, std::nullopt);
    EXPECT_EQ(printedCount(u"[MONITOR] stop p2p live uid="_s + kUid), 1);
    // The second stop found no routine and went the cloud way; the first sent
    // nothing at all.
    EXPECT_EQ(requests(u"/monitor/stop"_s).size(), 1);
    // This one frame belongs to the second stop, which told the device in the usual way.
    EXPECT_EQ(s->states.size(), 1);

    // A failing routine is logged and swallowed, and still sends nothing.
    sim().clearJournal();
    // The journal and the frames are both emptied, so the checks below show that the failing
    // routine led to no request and no frame.
    s->states.clear();
    DeviceStorageApi::registerP2pMonitor(kUid, failingStop);
    EXPECT_NO_THROW(runTask(DeviceStorageApi::stopMonitor(kUid)));
    EXPECT_TRUE(printed(u"[MONITOR] p2p stop error p2p session already gone"_s));
    EXPECT_TRUE(requests(u"/monitor/stop"_s).isEmpty());
    EXPECT_TRUE(s->states.isEmpty());
}

// ---- Restart of the live push ----

TEST_F(DeviceCloudCallsTest, RestartMakesANewSessionBetweenMonOffAndMonOn) {
    RecordingSession *s = addSession();
    // Both commands are acknowledged at once; otherwise the restart would wait 8 s of fake time
    // for each.
    s->ackCommands = true;
    const MonitorStartResult first = runTask(DeviceStorageApi::startMonitor(kUid));
    const QString firstJob = calls().monitorJobs().value(0).jobId;

    // The callback tells the restart whether its caller has left; false lets it go on.
    const MonitorStartResult r = runTask(DeviceStorageApi::restartMonitorPush(kUid, [] { return false; }));
    EXPECT_EQ(r.mediaSeq, first.mediaSeq + 1);
    // mon_off, the stop's frame, mon_on with the new session.
    ASSERT_EQ(s->states.size(), 3);
    // Command 2 is mon_off and command 1 is mon_on. The frame between them comes from the stop and
    // has no command.
    EXPECT_EQ(s->states[0].cmd, 2);
    EXPECT_EQ(s->states[0].watchingMonitor, false);
    EXPECT_EQ(s->states[1].cmd, std::nullopt);
    EXPECT_EQ(s->states[1].watchingMonitor, false);
    EXPECT_EQ(s->states[2].cmd, 1);
    EXPECT_EQ(s->states[2].watchingMonitor, true);
    // mon_on has to carry the sequence, job and push address of the new session; with the old
    // values the device would push to the job that was just stopped.
    EXPECT_EQ(s->states[2].monitorMediaSeq, r.mediaSeq);
    EXPECT_NE(r.jobId, firstJob);
    EXPECT_EQ(s->states[2].monitorJobId, r.jobId);
    EXPECT_EQ(s->states[2].monitorRtmpUrl, cloudsim::DeviceCallState::rtmpUrlFor(r.jobId));
    // The old job was stopped before the new one started.
    ASSERT_EQ(calls().monitorStops().size(), 1);
    EXPECT_EQ(calls().monitorStops()[0].jobId, firstJob);
    ASSERT_EQ(calls().monitorJobs().size(), 2);
    EXPECT_EQ(calls().activeJob(kUid)->jobId, calls().monitorJobs()[1].jobId);
    EXPECT_EQ(DeviceStorageApi::activeMonitorUid, kUid);
    EXPECT_TRUE(printed(u"[MONITOR] restartPush begin uid="_s + kUid + u" (cmd mon_off → new seq → mon_on)"_s));
    EXPECT_TRUE(printed(u"[MONITOR] restartPush new session uid="_s + kUid + u" job="_s + r.jobId +
                        u" seq=%1 mon_on_ack=true"_s.arg(r.mediaSeq)));
    EXPECT_FALSE(printed(u"ack timeout"_s));
}

TEST_F(DeviceCloudCallsTest, RestartIsDroppedWhenPeerToPeerTookOverOrTheCallerLeft) {
    RecordingSession *s = addSession();
    int stops = 0;
    DeviceStorageApi::registerP2pMonitor(kUid, [&stops] { return countStop(&stops); });
    EXPECT_THROW(runTask(DeviceStorageApi::restartMonitorPush(kUid, [] { return false; })), RestartPushStale);
    EXPECT_TRUE(s->states.isEmpty());
    // Checks the whole journal and not one path: a dropped restart must not reach the cloud at
    // all.
    EXPECT_TRUE(sim().journal().isEmpty());
    EXPECT_EQ(stops, 0);
    // The routine is still registered and has not run, so the peer-to-peer view goes on
    // undisturbed.
    EXPECT_TRUE(DeviceStorageApi::p2pMonitorStop);
    EXPECT_TRUE(printed(u"[MONITOR] restartPush dropped (before mon_off): P2P live is active"_s));

    // Without this the peer-to-peer check would end the restart first and the caller's callback
    // would not be what is tested.
    DeviceStorageApi::p2pMonitorStop = nullptr;
    EXPECT_EQ(failureOf(DeviceStorageApi::restartMonitorPush(kUid, [] { return true; })),
              u"restartPush stale (P2P live active or caller gone)"_s);
    EXPECT_TRUE(s->states.isEmpty());
    EXPECT_TRUE(printed(u"[MONITOR] restartPush dropped (before mon_off): caller is gone"_s));

    // The caller leaves while mon_off is out: nothing after it is sent.
    bool gone = false;
    auto task = DeviceStorageApi::restartMonitorPush(kUid, [&gone] { return gone; });
    // The restart runs up to its first wait within the call, so mon_off is already out without
    // pumping events.
    ASSERT_EQ(s->states.size(), 1);
    EXPECT_EQ(s->states[0].cmd, 2);
    gone = true;
    // ackCommands is off, so the test answers by hand, using the id the hub gave the frame. The
    // caller has left by now, and the restart has to ask again after this wait.
    DeviceStorageApi::noteCmdAck(kUid, s->states[0].cmdId, 2, std::nullopt);
    EXPECT_THROW(runTask(std::move(task)), RestartPushStale);
    EXPECT_EQ(s->states.size(), 1);
    EXPECT_TRUE(sim().journal().isEmpty());
    EXPECT_TRUE(printed(u"[MONITOR] restartPush dropped (after mon_off): caller is gone"_s));

    // Link down: refused before anything else.
    s->connected = false;
    s->states.clear();
    // The callback is empty here; the missing link is reported before anything is sent.
    EXPECT_EQ(failureOf(DeviceStorageApi::restartMonitorPush(kUid, {})), u"Exception: MQTT not connected"_s);
    EXPECT_TRUE(s->states.isEmpty());
}

TEST_F(DeviceCloudCallsTest, RestartGoesOnWithoutMonOffAckButNeedsMonOnAck) {
    RecordingSession *s = addSession();
    // The old job cannot be stopped: that is only logged.
    sim().addFault(devicePath(u"/monitor/stop"_s), cloudsim::Fault::status(500, "{}").count(1));
    auto task = DeviceStorageApi::restartMonitorPush(kUid, {});
    ASSERT_EQ(s->states.size(), 1);
    clock.advance(8'000);  // mon_off is never acknowledged
    // After the first timeout the stop and the new start still have to go over the network. The
    // clock may move again only once mon_on is out, or the second 8 s would pass before the wait
    // for its acknowledgement has begun.
    ASSERT_TRUE(waitUntil([&] { return !s->commands(1).isEmpty(); }));
    EXPECT_TRUE(printed(u"[MONITOR] restartPush mon_off ack timeout, continue anyway"_s));
    EXPECT_TRUE(printed(u"[MONITOR] restartPush stopMonitor ignored: Exception: HTTP 500"_s));
    // The failed stop did not keep the restart from creating its new job.
    EXPECT_EQ(calls().monitorJobs().size(), 1);
    clock.advance(8'000);  // nor is mon_on
    // The text says that the device did not confirm the command to start pushing. Unlike the
    // missing mon_off acknowledgement, this one ends the restart with a failure.
    EXPECT_EQ(failureOf(std::move(task)), u"Exception: 设备未确认开播指令(cmd_ack timeout)"_s);
    EXPECT_TRUE(printed(u" mon_on_ack=false"_s));
}

}  // namespace

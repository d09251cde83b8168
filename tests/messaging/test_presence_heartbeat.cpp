/*
 * Checks the main side of the presence heartbeat, first against workers played by the test and
 * then with a real thread and a Mosquitto broker. A connect starts a worker if none runs and waits
 * until that worker announces itself; connects and pending states then go into its inbox, and its
 * reports come back through the callbacks it was started with. Each start gets a higher
 * generation, which is how late reports of a replaced worker are told apart. The heartbeat is one
 * shared instance, so the fixtures reset it before and after each test. The played tests run on a
 * fake clock, so supervisor runs and restart spacing are exact to the millisecond.
 */
#include "core/error_guard.h"
#include "core/log_buffer.h"
#include "messaging/app_presence_heartbeat.h"
#include "messaging/mqtt_link.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/fake_clock.h"
#include "support/mosquitto_fixture.h"
#include "support/mqtt_probe.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/tcp_proxy.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kA = u"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"_s;
const QString kB = u"BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"_s;

// One started worker as the main side sees it; the test plays the worker.
struct WorkerRecord {
    // Holds the generation, the fence and the callbacks. The record keeps them after a
    // replacement, which lets a test send late reports from an old worker.
    PresenceWorkerStart start;
    // Messages in the order they were sent. Tests compare the whole list, so an extra or misplaced
    // message fails them.
    std::vector<OrderedJson> inbox;
    bool stopped = false;

    void announce() const { start.onAnnounced(); }
    void report(const OrderedJson &m) const { start.onMessage(m); }
    std::vector<OrderedJson> of(PresenceMessageType type) const {
        std::vector<OrderedJson> out;
        for (const auto &m : inbox)
            if (PresenceMessage::typeOf(m) == type) out.push_back(m);
        return out;
    }
};

// The handle belongs to the heartbeat, which may drop it at a restart; the record is shared, so
// the test can still see that the worker was stopped.
class FakeHandle final : public PresenceWorkerHandle {
public:
    explicit FakeHandle(std::shared_ptr<WorkerRecord> r) : _r(std::move(r)) {}
    void send(const OrderedJson &message) override { _r->inbox.push_back(message); }
    void stop() override { _r->stopped = true; }

private:
    std::shared_ptr<WorkerRecord> _r;
};

// Nothing connects to this address, since the played workers only record messages. The password is
// a recognisable text that a later test searches for in the log.
PresenceConnect connectOf(const QString &uid) {
    return {.uid = uid,
            .host = u"127.0.0.1"_s,
            .port = 8883,
            .tls = false,
            .clientId = u"ravo_vyr_app_x_1a2b3c"_s,
            .username = u"u"_s,
            .password = u"p4ssword"_s,
            .deviceId = u"dev-"_s + uid.left(4),
            .appSessionId = 9};
}

// The input must be well-formed JSON, as the parse result is dereferenced directly.
OrderedJson obj(const char *json) { return *OrderedJson::parse(QByteArray(json)); }

class PresenceHeartbeatTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    // Separate from SetUp so that a table test can begin each case with a new heartbeat and an
    // empty worker list. Neither the clock nor the kept tasks are touched.
    void reset() {
        AppPresenceHeartbeat::resetForTests();
        LogBuffer::resetForTests();
        workers.clear();
        AppPresenceHeartbeat::setWorkerFactoryForTests([this](const PresenceWorkerStart &s) {
            // A refused start throws before a record is added, so the size of the worker list
            // counts successful starts only.
            if (failStarts > 0) {
                --failStarts;
                throw AppException(u"thread start refused"_s);
            }
            auto r = std::make_shared<WorkerRecord>();
            r->start = s;
            workers.push_back(r);
            return std::make_unique<FakeHandle>(r);
        });
    }
    // Connect tasks may still be waiting for an announcement when a test ends; they are let go
    // before the heartbeat they wait on is reset.
    void TearDown() override {
        tasks.clear();
        AppPresenceHeartbeat::resetForTests();
    }

    AppPresenceHeartbeat &hb() { return AppPresenceHeartbeat::instance(); }
    // Without an index this is the newest worker, looked up again at each call: after a restart,
    // w() is the new worker and w(0) still the first.
    WorkerRecord &w(int i = -1) { return *workers.at(i < 0 ? workers.size() - 1 : size_t(i)); }
    // The task is kept because it finishes only once the wait for the worker is over, and tests
    // check when that happens.
    void connect(const QString &uid) { tasks.push_back(hb().connect(connectOf(uid))); }
    // The worker's connect message as the main side builds it.
    static OrderedJson connectMessage(const QString &uid) {
        // The presence link runs beside the main one, so it needs its own client id: with the same
        // id the broker would close one of the two. Hence "_hb" at the end.
        PresenceConnect c = connectOf(uid);
        c.clientId += u"_hb"_s;
        return PresenceMessage::connect(c);
    }
    QStringList logs() const { return printedLines(); }
    int logCount(const QString &text) const { return printedCount(text); }

    FakeClock clock;
    std::vector<std::shared_ptr<WorkerRecord>> workers;
    std::vector<QCoro::Task<>> tasks;
    // How many of the next starts are to fail; each refused start counts it down.
    int failStarts = 0;
};

// ---- start, supervisor, restart --------------------------------------------------

TEST_F(PresenceHeartbeatTest, ConnectStartsTheWorkerAndSendsOnceItAnnouncedItself) {
    connect(kA);
    ASSERT_EQ(workers.size(), 1u);
    // The worker's number, the shared fence and the heartbeat must agree on the current
    // generation.
    EXPECT_EQ(w().start.generation, hb().generation());
    EXPECT_EQ(w().start.fence->load(), hb().generation());
    EXPECT_TRUE(w().inbox.empty());
    EXPECT_FALSE(tasks.back().isReady());
    // The announcement resumes the waiting connect directly, so its task is ready and the message
    // sent without running an event loop.
    w().announce();
    EXPECT_TRUE(tasks.back().isReady());
    ASSERT_EQ(w().inbox.size(), 1u);
    EXPECT_EQ(w().inbox[0], connectMessage(kA));
    EXPECT_EQ(PresenceMessage::readConnect(w().inbox[0]).clientId, u"ravo_vyr_app_x_1a2b3c_hb"_s);
    // A second device uses the running worker.
    connect(kB);
    EXPECT_EQ(workers.size(), 1u);
    EXPECT_EQ(w().inbox.back(), connectMessage(kB));
}

TEST_F(PresenceHeartbeatTest, SupervisorRestartsAtTheFirstRunAfterTenSecondsOfSilence) {
    struct Case {
        const char *name;
        qint64 lastBeaconMs;  // after the start
        qint64 restartAtMs;   // first supervisor run that finds 10 s of silence
    };
    // The supervisor runs every 5 s and restarts at 10 s of silence or more. With a beacon at 100
    // ms, the run at 10,000 finds 9,900 and passes; the one at 15,000 finds 14,900 and restarts,
    // which is also the figure in the log line.
    for (const Case &c : {Case{"beacon at the start", 0, 10'000}, Case{"9.9 s at the 10 s run", 100, 15'000}}) {
        SCOPED_TRACE(c.name);
        reset();
        connect(kA);
        connect(kB);
        w().announce();
        clock.advance(c.lastBeaconMs);
        w().report(PresenceMessage::alive());
        // Stops one millisecond before the expected run, to show that the restart comes neither
        // earlier nor later.
        clock.advance(c.restartAtMs - c.lastBeaconMs - 1);
        EXPECT_EQ(workers.size(), 1u);
        clock.advance(1);
        ASSERT_EQ(workers.size(), 2u);
        EXPECT_TRUE(w(0).stopped);
        EXPECT_FALSE(hb().isWorkerReady());
        EXPECT_EQ(logCount(u"[PRESENCE] alive beacon silent for %1ms"_s.arg(c.restartAtMs - c.lastBeaconMs)), 1);
        // The links come back on the new worker, in the order they were made.
        EXPECT_TRUE(w().inbox.empty());
        w().announce();
        EXPECT_EQ(w().inbox, (std::vector<OrderedJson>{connectMessage(kA), connectMessage(kB)}));
        // Generations must grow, never repeat, or a report of the old worker could pass for one of
        // the new.
        EXPECT_GT(w().start.generation, w(0).start.generation);
    }
}

TEST_F(PresenceHeartbeatTest, RestartsAreSpacedTenSecondsApart) {
    connect(kA);
    w().announce();
    clock.advance(1'000);
    w().report(PresenceMessage::alive());
    // Restarted at once, one second after the first start: a first start that succeeded does not
    // count towards the spacing, only a restart does.
    w().start.onError(u"boom"_s);
    ASSERT_EQ(workers.size(), 2u);
    w().announce();

    // Time is now 4 s and the last restart was at 1 s, so 3,000 ms have passed and 7,000 remain:
    // the deferred restart is due at 11 s.
    clock.advance(3'000);
    w().start.onError(u"again"_s);
    EXPECT_EQ(workers.size(), 2u);
    EXPECT_EQ(logCount(u"[PRESENCE] restart deferred 7000ms (reason=worker failed: again, last restart 3000ms ago)"_s),
              1);
    clock.advance(1'000);
    w().start.onExit();  // a third request while one is deferred adds nothing
    EXPECT_EQ(logCount(u"[PRESENCE] restart deferred"_s), 1);
    // From 5 s to 10.999 s; the next millisecond is the 11 s mark.
    clock.advance(5'999);
    EXPECT_EQ(workers.size(), 2u);
    clock.advance(1);
    ASSERT_EQ(workers.size(), 3u);
    // The deferred restart keeps the reason of the request that set it up, not that of the later
    // exit.
    EXPECT_EQ(logCount(u"[PRESENCE] restart worker reason=deferred: worker failed: again uids=["_s + kA + u"]"_s), 1);
    w().announce();
    EXPECT_EQ(w().inbox, std::vector<OrderedJson>{connectMessage(kA)});
    // This worker announced itself but sent no beacon, so its silence counts from its start at 11
    // s and ends at 21 s. The supervisor's runs must be timed from a restart too: runs at
    // multiples of 5 s would notice it only at 25 s.
    clock.advance(9'999);
    EXPECT_EQ(workers.size(), 3u);
    clock.advance(1);
    EXPECT_EQ(workers.size(), 4u) << "the silence of the new worker, 10 s after its start";
}

TEST_F(PresenceHeartbeatTest, ReportsOfReplacedWorkersAreIgnored) {
    QStringList seen;
    hb().onMcuOffline = [&](const QString &uid, qint64 ms) { seen << u"offline %1 %2"_s.arg(uid).arg(ms); };
    hb().onMcuAlive = [&](const QString &uid) { seen << u"alive "_s + uid; };
    hb().onCssReady = [&](const QString &uid) { seen << u"css "_s + uid; };
    connect(kA);
    w().announce();
    w().report(PresenceMessage::mcuOffline(kA, 15'012));
    w().report(PresenceMessage::mcuAlive(kA));
    // This device was never connected here; the report is passed on by its uid all the same.
    w().report(PresenceMessage::cssReady(kB));
    // A message of unknown type is ignored and reaches no callback.
    w().report(obj(R"({"type":"bogus"})"));
    EXPECT_EQ(seen, (QStringList{u"offline "_s + kA + u" 15012"_s, u"alive "_s + kA, u"css "_s + kB}));

    w().start.onExit();
    ASSERT_EQ(workers.size(), 2u);
    const WorkerRecord &old = w(0);
    // All four callbacks of the old worker are tried. None may reach the owner's callbacks, mark
    // the new worker ready or cause another restart.
    old.report(PresenceMessage::mcuAlive(kB));
    old.announce();
    old.start.onError(u"late"_s);
    old.start.onExit();
    EXPECT_EQ(seen.size(), 3);
    EXPECT_EQ(workers.size(), 2u);
    EXPECT_FALSE(hb().isWorkerReady()) << "an old worker's announcement is not the new one's";
    EXPECT_EQ(logCount(u"[PRESENCE] worker generation=%1 exited, superseded by generation=%2"_s.arg(
                           old.start.generation)
                           .arg(w().start.generation)),
              1);
    // Callbacks that are not set are skipped.
    w().announce();
    hb().onMcuAlive = nullptr;
    w().report(PresenceMessage::mcuAlive(kA));
    EXPECT_EQ(seen.size(), 3);
}

TEST_F(PresenceHeartbeatTest, AWorkerThatNeverAnnouncesItselfIsReplaced) {
    connect(kA);
    clock.advance(9'999);
    EXPECT_FALSE(tasks.back().isReady());
    // Silence is measured from the start, so a worker that never reports is replaced at the 10 s
    // run. That also ends the wait of the connect: a ready task means the waiting is over, not
    // that the link exists. The connect itself is remembered and goes to the next worker.
    clock.advance(1);
    EXPECT_TRUE(tasks.back().isReady());
    EXPECT_TRUE(hb().hasConnect(kA));
    ASSERT_EQ(workers.size(), 2u);
    w().announce();
    EXPECT_EQ(w().inbox, std::vector<OrderedJson>{connectMessage(kA)});
}

// A device let go while the worker is still starting gets no link once the
// worker is up: its owner is done with it (a sign-out, a removed device).
TEST_F(PresenceHeartbeatTest, ADeviceDisconnectedWhileTheWorkerStartsGetsNoLink) {
    connect(kA);
    connect(kB);
    ASSERT_EQ(workers.size(), 1u);
    hb().disconnect(kA);
    w().announce();
    // The dropped connect still finishes, so a caller waiting on it is not left hanging.
    EXPECT_TRUE(tasks.at(0).isReady());
    EXPECT_EQ(w().inbox, std::vector<OrderedJson>{connectMessage(kB)});
    EXPECT_FALSE(hb().hasConnect(kA));
    EXPECT_TRUE(hb().hasConnect(kB));
    EXPECT_EQ(logCount(u"[PRESENCE] connect uid="_s + kA + u" dropped: disconnected while the worker started"_s), 1);

    // A later connect of the device is a new one and opens its link.
    connect(kA);
    EXPECT_EQ(w().inbox.back(), connectMessage(kA));
    EXPECT_TRUE(hb().hasConnect(kA));
}

// ---- pending states ----------------------------------------------------------------

TEST_F(PresenceHeartbeatTest, StatesBeforeTheStartAreKeptOnePerDeviceAndFlushedAfterConnect) {
    // The result says whether the state went to a worker now; false means it is kept for later.
    EXPECT_FALSE(hb().updateState(kA, obj(R"({"app_online":true,"cmd_id":1,"cmd":2})")));
    EXPECT_TRUE(workers.empty()) << "a state starts nothing";
    EXPECT_EQ(logCount(u"[PRESENCE-ISO] state deferred (worker not ready) uid="_s + kA + u" payload=cmd_id=1/cmd=2"_s), 1);
    // The newer state replaces the older one whole instead of being merged into it: cmd_id and cmd
    // are absent from what is flushed below.
    EXPECT_FALSE(hb().updateState(kA, obj(R"({"app_online":true,"watching_storage":true})")));
    EXPECT_EQ(logCount(u"state deferred"_s), 1) << "only requests are logged";
    EXPECT_FALSE(hb().updateState(kB, obj(R"({"app_online":true})")));
    EXPECT_TRUE(hb().hasPendingState(kA));

    connect(kA);
    w().announce();
    // The connect must come before the state, so that the worker has the device's link before it
    // is given something to publish on it.
    EXPECT_EQ(w().inbox, (std::vector<OrderedJson>{connectMessage(kA),
                                                   PresenceMessage::state(kA, obj(R"({"app_online":true,"watching_storage":true})"))}));
    EXPECT_FALSE(hb().hasPendingState(kA));
    EXPECT_TRUE(hb().hasPendingState(kB)) << "only the connected device's state is flushed";
    // A state without a request is logged under this short label instead of its content.
    EXPECT_EQ(logCount(u"[PRESENCE-ISO] flushing pending state uid="_s + kA + u" payload=keepalive-only"_s), 1);

    EXPECT_TRUE(hb().updateState(kA, obj(R"({"watching_monitor":true})")));
    EXPECT_EQ(w().inbox.back(), PresenceMessage::state(kA, obj(R"({"watching_monitor":true})")));
}

TEST_F(PresenceHeartbeatTest, ADisconnectedDeviceIsNotRebuiltAndItsPendingStateIsDropped) {
    connect(kA);
    connect(kB);
    w().announce();
    // The flag says whether the device is announced as offline on the way out; left out, it is
    // true, as the next call shows.
    hb().disconnect(kA, false);
    EXPECT_EQ(w().inbox.back(), PresenceMessage::disconnect(kA, false));
    hb().disconnect(kB);
    EXPECT_EQ(w().inbox.back(), PresenceMessage::disconnect(kB, true));
    // Connected again, so this device is among those to restore, while the first one is not.
    connect(kB);

    w().start.onExit();
    // Both states arrive while the new worker is still starting, so both answer false. Only the
    // second device has a connect to go with it; the other's state must not outlive the restart,
    // or it would wait for a link nobody asked for.
    EXPECT_FALSE(hb().updateState(kA, obj(R"({"app_online":true})")));
    EXPECT_FALSE(hb().updateState(kB, obj(R"({"app_online":false})")));
    w().announce();
    EXPECT_EQ(w().inbox, (std::vector<OrderedJson>{connectMessage(kB),
                                                   PresenceMessage::state(kB, obj(R"({"app_online":false})"))}));
    EXPECT_FALSE(hb().hasPendingState(kA));
    EXPECT_FALSE(hb().hasConnect(kA));
}

TEST_F(PresenceHeartbeatTest, AStateThatFindsTheBeaconStaleRestartsTheWorker) {
    connect(kA);
    w().announce();
    clock.advance(1'000);
    w().report(PresenceMessage::alive());
    // The beacon was at 1 s, so its age is 9,999 ms here and still counts as fresh. One
    // millisecond later it is 10,000 and stale.
    clock.advance(9'999);
    EXPECT_TRUE(hb().updateState(kA, obj(R"({"watching_storage":true})")));
    clock.advance(1);
    // The time is 11 s, between the supervisor's runs at 10 s and 15 s, so the update itself
    // notices the silence. It asks for a restart and keeps the state for the new worker instead of
    // handing it to the silent one.
    EXPECT_FALSE(hb().updateState(kA, obj(R"({"watching_storage":false})")));
    ASSERT_EQ(workers.size(), 2u);
    EXPECT_EQ(logCount(u"[PRESENCE] restart worker reason=updateState saw stale beacon"_s), 1);
    w().announce();
    EXPECT_EQ(w().inbox, (std::vector<OrderedJson>{connectMessage(kA),
                                                   PresenceMessage::state(kA, obj(R"({"watching_storage":false})"))}));
}

// ---- the mend: a failed first start is retried -------------------------------------------

TEST_F(PresenceHeartbeatTest, AFailedFirstStartIsRetriedWithinTheRateLimit) {
    failStarts = 1;
    connect(kA);
    // With no worker to wait for, the connect returns instead of hanging.
    EXPECT_TRUE(tasks.back().isReady());
    EXPECT_TRUE(workers.empty());
    EXPECT_TRUE(hb().hasConnect(kA)) << "kept for the next start";
    EXPECT_EQ(logCount(u"[PRESENCE] worker start failed generation="_s), 1);
    EXPECT_FALSE(hb().updateState(kA, obj(R"({"watching_storage":true})")));
    EXPECT_FALSE(hb().reconnectUid(kA, u"x"_s));

    // The failed start counts as the last restart, unlike one that succeeded. The supervisor run
    // at 5 s therefore has to wait another 5,000 ms, and the retry comes at 10 s.
    clock.advance(5'000);
    EXPECT_EQ(logCount(u"[PRESENCE] restart deferred 5000ms (reason=alive beacon timeout, last restart 5000ms ago)"_s),
              1);
    EXPECT_TRUE(workers.empty());
    clock.advance(5'000);
    ASSERT_EQ(workers.size(), 1u);
    w().announce();
    EXPECT_EQ(w().inbox, (std::vector<OrderedJson>{connectMessage(kA),
                                                   PresenceMessage::state(kA, obj(R"({"watching_storage":true})"))}));
    EXPECT_EQ(logCount(u"[PRESENCE] restart done: 1 device(s) restored"_s), 1);
}

TEST_F(PresenceHeartbeatTest, ARestartWhoseStartFailsIsTriedAgain) {
    connect(kA);
    w().announce();
    // Set after the first worker is up, so the restart is what fails. The exit stops the old
    // worker and no record is added for the new one.
    failStarts = 1;
    w().start.onExit();
    EXPECT_EQ(workers.size(), 1u);
    EXPECT_EQ(logCount(u"(the watchdog tries again after 5s)"_s), 1);
    // Ten seconds cover both the watchdog's 5 s and the spacing between restarts.
    clock.advance(10'000);
    ASSERT_EQ(workers.size(), 2u);
    w().announce();
    EXPECT_EQ(w().inbox, std::vector<OrderedJson>{connectMessage(kA)});
}

// ---- the notes of the main side -----------------------------------------------------------

TEST_F(PresenceHeartbeatTest, NotesGoToTheWorkerOnlyWhenItTakesMessages) {
    hb().noteStatusSeenElsewhere(kA);
    hb().noteMediaSeen(kA);
    hb().monitorExitGrace(kA);
    EXPECT_FALSE(hb().reconnectUid(kA, u"status silent 12.5s but main link fresh"_s));
    EXPECT_EQ(logCount(u"[PRESENCE] reconnect"_s), 0) << "nothing logged for a device never connected";
    connect(kA);
    w().announce();
    // Removes the connect message, so the list compared below holds only what the following calls
    // send.
    w().inbox.clear();
    hb().noteStatusSeenElsewhere(kA);
    hb().noteMediaSeen(kA);
    hb().monitorExitGrace(kA);
    EXPECT_FALSE(hb().reconnectUid(kB, u"r"_s));
    // A reconnect has no message type of its own: the worker is sent the remembered connect once
    // more. For the device above, never connected, there is nothing to send and the answer is
    // false.
    EXPECT_TRUE(hb().reconnectUid(kA, u"status silent 12.5s but main link fresh"_s));
    EXPECT_EQ(w().inbox, (std::vector<OrderedJson>{PresenceMessage::statusSeenElsewhere(kA),
                                                   PresenceMessage::mediaSeen(kA), PresenceMessage::monitorExitGrace(kA),
                                                   connectMessage(kA)}));
    EXPECT_EQ(logCount(u"[PRESENCE] reconnect uid="_s + kA + u" reason=status silent 12.5s but main link fresh"_s), 1);
    // The connect message carries the password, so each captured log line is searched for it.
    for (const QString &l : logs()) EXPECT_FALSE(l.contains(u"p4ssword"_s)) << l.toStdString();
}

// ---- with a real thread and a real broker ---------------------------------------------

class PresenceEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        AppPresenceHeartbeat::resetForTests();
        CloudTestEnv::trust(TestCa::shared());
        // Two accounts: the heartbeat logs in as the first, the watching probe as the second.
        ASSERT_TRUE(broker.addUser(u"app"_s, u"app-secret"_s));
        ASSERT_TRUE(broker.addUser(u"probe"_s, u"probe-secret"_s));
        broker.enableTls(TestCa::shared());
        QString error;
        ASSERT_TRUE(broker.start(&error)) << error.toStdString();
    }
    void TearDown() override {
        // The worker thread is stopped here, while the broker, a fixture member, still exists.
        AppPresenceHeartbeat::resetForTests();
        if (HasFailure()) std::cerr << "---- broker log ----\n" << broker.log().toStdString() << std::endl;
    }

    std::unique_ptr<MqttProbe> probe() {
        auto p = std::make_unique<MqttProbe>(broker.host(), broker.port(), u"probe"_s, u"probe-secret"_s);
        QString error;
        // EXPECT and not ASSERT: an ASSERT returns without a value and can't be used in a function
        // that returns one.
        EXPECT_TRUE(p->connect(5000, &error)) << error.toStdString();
        EXPECT_TRUE(p->subscribe(kTopic));
        return p;
    }
    static int countOf(const QList<ProbeMessage> &msgs, const std::function<bool(const ProbeMessage &)> &pred) {
        int n = 0;
        for (const auto &m : msgs) n += pred(m) ? 1 : 0;
        return n;
    }

    const QString kUid = u"E2E0E2E0E2E0E2E0E2E0E2E0E2E0E2E0"_s;
    const QString kTopic = u"devices/e2edev/down/app_presence"_s;
    TempHome home;
    MosquittoBroker broker;
};

TEST_F(PresenceEndToEndTest, FramesEverySecondRetainedOnChangeWillOnACutAndBackAfterABrokerRestart) {
    // Only the heartbeat goes through the proxy; the watcher talks to the broker directly and
    // stays connected when the link is cut.
    TcpProxy proxy(broker.tlsPort());
    auto watcher = probe();
    AppPresenceHeartbeat &hb = AppPresenceHeartbeat::instance();
    QStringList cssReady;
    hb.onCssReady = [&](const QString &uid) { cssReady << uid; };

    runTask(hb.connect({.uid = kUid,
                        .host = proxy.host(),
                        .port = proxy.port(),
                        .tls = true,
                        .clientId = u"ravo_vyr_app_e2e_0a1b2c"_s,
                        .username = u"app"_s,
                        .password = u"app-secret"_s,
                        .deviceId = u"e2edev"_s,
                        .appSessionId = 4321}),
            15000);

    // Every second a frame; retained only the first.
    const QByteArray opening = R"({"msg_type":"app_presence","app_online":true,"app_session_id":4321})";
    ASSERT_TRUE(watcher->waitFor([](const auto &m) { return m.size() >= 5; }, 10000));
    QList<ProbeMessage> msgs = watcher->messagesOn(kTopic);
    EXPECT_TRUE(msgs[0].retain);
    for (int i = 0; i < msgs.size(); ++i) {
        EXPECT_EQ(msgs[i].payload, opening);
        EXPECT_EQ(msgs[i].qos, 1);
        // The second frame's flag and the gap before it are not checked. From the third on, 500 to
        // 1700 ms leaves room around the one-second period for a busy machine.
        if (i >= 2) {
            EXPECT_FALSE(msgs[i].retain);
            const qint64 gap = msgs[i].receivedAtMs - msgs[i - 1].receivedAtMs;
            EXPECT_GE(gap, 500) << i;
            EXPECT_LE(gap, 1700) << i;
        }
    }

    // A change: one retained publication, then the unretained repeats.
    watcher->clear();
    EXPECT_TRUE(hb.updateState(kUid, obj(R"({"app_online":true,"watching_storage":true})")));
    ASSERT_TRUE(watcher->waitFor([](const auto &m) { return m.size() >= 4; }, 10000));
    msgs = watcher->messagesOn(kTopic);
    // The session id comes last although the update did not contain it: it is added when the frame
    // is built.
    const QByteArray changed =
        R"({"msg_type":"app_presence","app_online":true,"watching_storage":true,"app_session_id":4321})";
    EXPECT_EQ(countOf(msgs, [](const ProbeMessage &m) { return m.retain; }), 1);
    EXPECT_TRUE(msgs[0].retain);
    for (const auto &m : msgs) EXPECT_EQ(m.payload, changed);

    // The device's push topic reports a ready live push.
    ASSERT_TRUE(watcher->publish(u"devices/e2edev/down/push"_s, R"({"msg_type":"css_ready"})", 1, false));
    // The report travels from the broker through the worker thread, so the callback has to be
    // waited for.
    EXPECT_TRUE(waitUntil([&] { return !cssReady.isEmpty(); }, 5000));
    EXPECT_EQ(cssReady, QStringList{kUid});

    // Cut at the proxy: the broker publishes the retained will; the link
    // comes back by itself and republishes its frame retained.
    watcher->clear();
    proxy.cutAll();
    // The will carries the session id given at connect, so the same number is needed to get equal
    // bytes.
    const QByteArray will = AppPresenceFrame::lastWillPayload(4321);
    ASSERT_TRUE(watcher->waitFor(
        [&](const auto &m) { return countOf(m, [&](const ProbeMessage &p) { return p.retain && p.payload == will; }) > 0; },
        10000));
    ASSERT_TRUE(watcher->waitFor(
        [&](const auto &m) {
            return countOf(m, [&](const ProbeMessage &p) { return p.retain && p.payload == changed; }) > 0;
        },
        15000));

    // A broker restart: the link finds it again on its own.
    watcher.reset();
    QString error;
    ASSERT_TRUE(broker.restart(&error)) << error.toStdString();
    watcher = probe();
    ASSERT_TRUE(watcher->waitFor(
        [&](const auto &m) {
            // Retained copies are left out, because the broker hands a stored one to each new
            // subscriber. Two unretained frames prove that the link is publishing again.
            return countOf(m, [&](const ProbeMessage &p) { return !p.retain && p.payload == changed; }) >= 2;
        },
        20000));
    EXPECT_TRUE(hb.isWorkerReady());

    // A second device, straight to the broker's plain listener. A disconnect
    // with the announcement: the offline frame, retained, then a clean
    // DISCONNECT, so the broker drops the will. The broker lags meanwhile:
    // it has the 1 s frames still to acknowledge when the DISCONNECT comes,
    // and must read it all the same (else it sends the will, a second copy
    // of the offline frame).
    const QString other = u"devices/e2edev2/down/app_presence"_s;
    const QString otherId = u"ravo_vyr_app_e2e2_0a1b2c"_s;
    const QString otherLinkId = otherId + u"_hb"_s;  // the presence link's
    auto second = std::make_unique<MqttProbe>(broker.host(), broker.port(), u"probe"_s, u"probe-secret"_s);
    ASSERT_TRUE(second->connect(5000));
    // In MQTT "topic/#" also matches the topic itself, so this one subscription brings both the
    // presence frames and the marker sent below.
    ASSERT_TRUE(second->subscribe(other + u"/#"_s));
    runTask(hb.connect({.uid = u"E2E1E2E1E2E1E2E1E2E1E2E1E2E1E2E1"_s,
                        .host = broker.host(),
                        .port = broker.port(),
                        .tls = false,
                        .clientId = otherId,
                        .username = u"app"_s,
                        .password = u"app-secret"_s,
                        .deviceId = u"e2edev2"_s,
                        .appSessionId = 4321}),
            15000);
    ASSERT_TRUE(second->waitFor([](const auto &m) { return m.size() >= 2; }, 10000));
    ASSERT_TRUE(broker.pause());
    // Unread bytes show that a frame has reached the broker's socket and can't be acknowledged
    // while it is paused, which is the situation wanted before the disconnect.
    ASSERT_TRUE(waitUntil([&] { return broker.unreadBytes() > 0; }, 5000)) << "a frame waits unacknowledged";
    second->clear();
    // The counter is shared by all links, so the checks compare with its value now rather than
    // with zero.
    const int lingering = MqttLink::lingeringSockets();
    hb.disconnect(u"E2E1E2E1E2E1E2E1E2E1E2E1E2E1E2E1"_s, true);
    ASSERT_TRUE(waitUntil([&] { return MqttLink::lingeringSockets() > lingering; }, 5000)) << "the DISCONNECT is out";
    ASSERT_TRUE(broker.resume());
    ASSERT_TRUE(waitUntil([&] { return broker.log().contains(u"Client %1 disconnected.\n"_s.arg(otherLinkId)); },
                          10000));
    // Back at the earlier count: the link's socket is gone once the broker has read the
    // DISCONNECT.
    ASSERT_TRUE(waitUntil([&] { return MqttLink::lingeringSockets() == lingering; }));
    // Whatever the broker publishes for the link comes before this marker.
    ASSERT_TRUE(second->publish(other + u"/marker"_s, "m", 1, false));
    ASSERT_TRUE(second->waitForTopic(other + u"/marker"_s));
    const auto last = second->messagesOn(other);
    ASSERT_FALSE(last.isEmpty());
    EXPECT_TRUE(last.back().retain);
    // The offline frame has the same bytes as the will, so content alone can't tell them apart.
    // The count below does: one copy is the frame, a second would be the will.
    EXPECT_EQ(last.back().payload, will);
    EXPECT_EQ(countOf(last, [&](const ProbeMessage &m) { return m.payload == will; }), 1) << "no will after it";
    // The broker's own log must not show the link ending in another way, by an error or by a
    // socket closed without a DISCONNECT.
    EXPECT_FALSE(broker.log().contains(u"Client %1 disconnected due to"_s.arg(otherLinkId)));
    EXPECT_FALSE(broker.log().contains(u"Client %1 closed its connection"_s.arg(otherLinkId)));
}

}  // namespace

#include "core/app_clock.h"
#include "core/log_buffer.h"
#include "messaging/presence_worker.h"
#include "support/cloudsim_fixture.h"
#include "support/fake_clock.h"
#include "support/held_connect_call.h"
#include "support/mosquitto_fixture.h"
#include "support/mqtt_probe.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QPointer>
#include <QSemaphore>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <iostream>
#include <stdexcept>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kPresenceWorkerUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kDevice = u"dev42"_s;
const QString kPresence = u"devices/dev42/down/app_presence"_s;
const QString kStatus = u"devices/dev42/up/status"_s;
const QString kPush = u"devices/dev42/down/push"_s;

// A link whose broker is the test: connects, drops and messages happen when
// the test says so.
class FakeLink final : public PresenceLink {
public:
    struct Pub {
        QString topic;
        QByteArray payload;
        int qos;
        bool retain;
    };

    // What outlives the link (the worker deletes links it closed).
    struct Journal {
        int publications = 0;
        int disconnects = 0;
        bool fencedOff = false;
    };

    explicit FakeLink(MqttLinkOptions o) : options(std::move(o)) {}

    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    bool throwOnPublish = false;

    MqttLinkOptions options;
    bool connected = false;
    bool connecting = false;
    int connectCalls = 0;
    int disconnects = 0;
    std::vector<Pub> pubs;
    std::vector<std::pair<QString, int>> subs;

    bool isConnected() const override { return connected; }
    QString stateName() const override {
        return connected ? u"connected"_s : connecting ? u"connecting"_s : u"disconnected"_s;
    }
    QString clientId() const override { return options.clientId; }

    void accept() {
        connecting = false;
        connected = true;
        finishConnect({.result = MqttConnectResult::Accepted, .returnCode = 0, .error = {}, .elapsedMs = 0});
    }
    void refuse() {
        connecting = false;
        finishConnect({.result = MqttConnectResult::SocketFailure, .error = u"connection refused"_s});
    }
    void drop() {
        connected = false;
        noteDropped({.byUs = false, .origin = u"network"_s, .returnCode = 7, .reason = u"lost"_s});
        noteReconnecting();
    }
    void comeBack() {
        connected = true;
        noteReconnected();
    }
    void deliver(const QString &topic, const QByteArray &payload, bool retained = false) {
        noteMessage(topic, payload, retained);
    }

    std::vector<Pub> presencePubs() const {
        std::vector<Pub> out;
        for (const auto &p : pubs)
            if (p.topic == kPresence) out.push_back(p);
        return out;
    }

protected:
    void doConnect(qint64) override {
        connecting = true;
        ++connectCalls;
    }
    bool doPublish(const QString &topic, const QByteArray &payload, int qos, bool retain, QString *) override {
        if (throwOnPublish) throw std::runtime_error("socket gone mad");
        pubs.push_back({topic, payload, qos, retain});
        ++journal->publications;
        return true;
    }
    bool doSubscribe(const QString &topic, int qos, QString *) override {
        subs.emplace_back(topic, qos);
        return true;
    }
    void doDisconnect() override {
        ++disconnects;
        ++journal->disconnects;
        journal->fencedOff = isFencedOff();
        connected = false;
        if (connecting) {
            connecting = false;
            finishConnect({.result = MqttConnectResult::Failed, .error = u"disconnected by the caller"_s});
        }
    }
};

PresenceConnect workerConnectOf(const QString &uid = kPresenceWorkerUid, qint64 appSessionId = 77) {
    return {.uid = uid,
            .host = u"127.0.0.1"_s,
            .port = 1883,
            .tls = true,
            .clientId = u"ravo_vyr_app_0123_abcdef_hb"_s,
            .username = u"user1"_s,
            .password = u"s3cret-pass"_s,
            .deviceId = kDevice,
            .appSessionId = appSessionId};
}

OrderedJson workerJson(const char *json) { return *OrderedJson::parse(QByteArray(json)); }

class PresenceWorkerTest : public ::testing::Test {
public:
    void SetUp() override {
        LogBuffer::resetForTests();
        // The worker runs on this thread, and its stop waits for the connect
        // calls of this thread's links: earlier tests' calls come back first.
        ASSERT_TRUE(waitUntil([] { return MqttLink::connectCallsOnThisThread() == 0; }));
        PresenceWorkerConfig cfg;
        cfg.generation = 1;
        cfg.fence = fence;
        cfg.caBundlePath = u"/tmp/ca.pem"_s;
        cfg.linkFactory = [this](const MqttLinkOptions &o) {
            auto link = std::make_unique<FakeLink>(o);
            links.emplace_back(link.get());
            journals.push_back(link->journal);
            return link;
        };
        worker = std::make_unique<PresenceWorker>(cfg);
        QObject::connect(worker.get(), &PresenceWorker::send, [this](const OrderedJson &m) { sent.push_back(m); });
        QObject::connect(worker.get(), &PresenceWorker::ended, [this] { ++endedCount; });
    }
    void TearDown() override {
        worker.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    FakeLink *link(int i = -1) const {
        if (links.empty()) return nullptr;
        return links.at(i < 0 ? links.size() - 1 : size_t(i)).data();
    }
    void send(const OrderedJson &m) { worker->receive(m); }
    // Connects the device and lets the broker accept.
    FakeLink *up(const PresenceConnect &c = workerConnectOf()) {
        send(PresenceMessage::connect(c));
        FakeLink *l = link();
        l->accept();
        l->pubs.clear();
        return l;
    }
    void state(const char *json, const QString &uid = kPresenceWorkerUid) {
        send(PresenceMessage::state(uid, workerJson(json)));
    }
    void status(const char *json, bool retained = false) { link()->deliver(kStatus, QByteArray(json), retained); }

    std::vector<OrderedJson> sentOf(PresenceMessageType type) const {
        std::vector<OrderedJson> out;
        for (const auto &m : sent)
            if (PresenceMessage::typeOf(m) == type) out.push_back(m);
        return out;
    }
    QStringList logs() const { return printedLines(); }
    int logCount(const QString &text) const { return printedCount(text); }

    FakeClock clock;
    std::shared_ptr<std::atomic<quint64>> fence = std::make_shared<std::atomic<quint64>>(1);
    std::vector<QPointer<FakeLink>> links;
    std::vector<std::shared_ptr<FakeLink::Journal>> journals;
    std::unique_ptr<PresenceWorker> worker;
    std::vector<OrderedJson> sent;
    int endedCount = 0;
};

// ---- link set-up -----------------------------------------------------------

TEST_F(PresenceWorkerTest, OpensTheLinkWithTheAgreedOptionsAndWill) {
    send(PresenceMessage::connect(workerConnectOf()));
    ASSERT_EQ(links.size(), 1u);
    const MqttLinkOptions &o = link()->options;
    EXPECT_EQ(o.host, u"127.0.0.1"_s);
    EXPECT_EQ(o.port, 1883);
    EXPECT_TRUE(o.tls);
    EXPECT_EQ(o.caBundlePath, u"/tmp/ca.pem"_s);
    EXPECT_EQ(o.clientId, u"ravo_vyr_app_0123_abcdef_hb"_s);
    EXPECT_EQ(o.username, u"user1"_s);
    EXPECT_EQ(o.password, u"s3cret-pass"_s);
    EXPECT_EQ(o.keepAliveSeconds, 30);
    EXPECT_EQ(o.pingAnswerLimitMs, 15000);
    EXPECT_EQ(o.connectTimeoutMs, 10000);
    EXPECT_TRUE(o.cleanSession);
    EXPECT_TRUE(o.autoReconnect);
    ASSERT_TRUE(o.will.has_value());
    EXPECT_EQ(o.will->topic, kPresence);
    EXPECT_EQ(o.will->payload, QByteArray(R"({"msg_type":"app_presence","app_online":false,"app_session_id":77})"));
    EXPECT_EQ(o.will->qos, 1);
    EXPECT_TRUE(o.will->retain);
    EXPECT_EQ(link()->connectCalls, 1);

    // The connect is logged with the user name and never with the password.
    EXPECT_EQ(logCount(u"[PRESENCE-ISO] connect uid="_s + kPresenceWorkerUid +
                       u" clientId=ravo_vyr_app_0123_abcdef_hb (len=27) "
                       u"username=user1 host=127.0.0.1 port=1883 tls=true"_s),
              1);
    for (const QString &l : logs()) EXPECT_FALSE(l.contains(u"s3cret-pass"_s)) << l.toStdString();

    // Without a terminal id the will is the bare offline frame.
    EXPECT_EQ(PresenceWorker::linkOptions(workerConnectOf(kPresenceWorkerUid, 0), {}).will->payload,
              QByteArray(R"({"msg_type":"app_presence","app_online":false})"));
}

TEST_F(PresenceWorkerTest, ConnectedLinkPublishesItsFrameSubscribesAndTicksEverySecond) {
    send(PresenceMessage::connect(workerConnectOf()));
    FakeLink *l = link();
    state(R"({"app_online":true,"watching_storage":true})");  // merged while it connects
    EXPECT_TRUE(l->pubs.empty());
    l->accept();

    const QByteArray frame = R"({"msg_type":"app_presence","app_online":true,"watching_storage":true,"app_session_id":77})";
    ASSERT_EQ(l->pubs.size(), 2u);
    EXPECT_EQ(l->pubs[0].topic, kPresence);
    EXPECT_EQ(l->pubs[0].payload, frame);
    EXPECT_EQ(l->pubs[0].qos, 1);
    EXPECT_TRUE(l->pubs[0].retain);
    EXPECT_FALSE(l->pubs[1].retain);
    EXPECT_EQ(l->subs, (std::vector<std::pair<QString, int>>{{kStatus, 1}, {kPush, 1}}));

    l->pubs.clear();
    clock.advance(3000);
    ASSERT_EQ(l->pubs.size(), 3u);
    for (const auto &p : l->pubs) {
        EXPECT_EQ(p.payload, frame);
        EXPECT_FALSE(p.retain);
    }

    // A change goes out retained then unretained; a repeat adds nothing.
    l->pubs.clear();
    state(R"({"watching_monitor":true})");
    state(R"({"watching_monitor":true})");
    ASSERT_EQ(l->pubs.size(), 2u);
    EXPECT_TRUE(l->pubs[0].retain);
    EXPECT_FALSE(l->pubs[1].retain);
    EXPECT_EQ(l->pubs[0].payload, QByteArray(R"({"msg_type":"app_presence","app_online":true,"watching_storage":true,)"
                                             R"("watching_monitor":true,"app_session_id":77})"));
}

TEST_F(PresenceWorkerTest, CommandsGoOutOnceAndPublishLogsAreThrottled) {
    FakeLink *l = up();
    state(R"({"cmd_id":5,"cmd":2})");
    state(R"({"cmd_id":5,"cmd":2})");
    ASSERT_EQ(l->pubs.size(), 4u);  // a command is never swallowed as a repeat
    l->pubs.clear();
    clock.advance(1000);
    ASSERT_EQ(l->pubs.size(), 1u);
    EXPECT_FALSE(l->pubs[0].payload.contains("cmd_id")) << "one-shot keys leave the frame after their publication";

    EXPECT_EQ(logCount(u"[PRESENCE-ISO] publish OK deviceId=dev42 retain=true payload=cmd_id=5/cmd=2"_s), 2);
    // Keep-alive publications: the first at connect, then at most once a minute.
    const int before = logCount(u"payload=keepalive-only"_s);
    clock.advance(30'000);
    EXPECT_EQ(logCount(u"payload=keepalive-only"_s), before);
    clock.advance(31'000);
    EXPECT_EQ(logCount(u"payload=keepalive-only"_s), before + 1);
}

// ---- silence verdicts ------------------------------------------------------

struct SilenceCase {
    const char *name;
    const char *state;          // merged after connect
    qint64 statusAtMs;          // a status arrives at this time after connect (-1: none)
    qint64 quietUntilMs;        // no verdict up to this time
    qint64 verdictAtMs;         // the one verdict comes at this time
    qint64 expectedElapsedMs;
};

TEST_F(PresenceWorkerTest, SilenceVerdictsComeAtTheirThresholdOncePerSilence) {
    const std::vector<SilenceCase> cases = {
        {"15 s without status", R"({})", -1, 14'000, 15'000, 15'000},
        {"14.9 s of silence is not yet offline", R"({})", 100, 15'000, 16'000, 15'900},
        {"live view open: 30 s", R"({"watching_monitor":true})", -1, 29'000, 30'000, 30'000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        send(PresenceMessage::disconnect(kPresenceWorkerUid, false));
        up();
        state(c.state);
        if (c.statusAtMs >= 0) {
            clock.advance(c.statusAtMs);
            status(R"({"online":true})");
        }
        clock.advance(c.quietUntilMs - std::max<qint64>(c.statusAtMs, 0));
        EXPECT_TRUE(sentOf(PresenceMessageType::McuOffline).empty());
        clock.advance(c.verdictAtMs - c.quietUntilMs);
        auto verdicts = sentOf(PresenceMessageType::McuOffline);
        ASSERT_EQ(verdicts.size(), 1u);
        EXPECT_EQ(PresenceMessage::uid(verdicts[0]), kPresenceWorkerUid);
        EXPECT_EQ(PresenceMessage::elapsedMs(verdicts[0]), c.expectedElapsedMs);
        EXPECT_TRUE(worker->isMcuOffline(kPresenceWorkerUid));
        clock.advance(60'000);
        EXPECT_EQ(sentOf(PresenceMessageType::McuOffline).size(), 1u) << "one verdict per silence";
    }
    EXPECT_EQ(logCount(u"[PRESENCE-ISO] uid="_s + kPresenceWorkerUid +
                       u" up/status timeout elapsed=15000ms threshold=15000ms -> mcu_offline"_s),
              1);
    EXPECT_EQ(logCount(u"[PRESENCE-ISO] uid="_s + kPresenceWorkerUid +
                       u" up/status congestion elapsed=10000ms during live — not offline yet"_s),
              1);
}

TEST_F(PresenceWorkerTest, AStalledWorkerRestartsTheSilenceCount) {
    up();
    clock.advance(14'000);
    ClockTimer *tick = worker->tickOf(kPresenceWorkerUid);
    ASSERT_NE(tick, nullptr);
    // The next tick comes 3 s after the previous one, as after a stall.
    tick->stop();
    clock.advance(2000);
    tick->start(1000);
    clock.advance(1000);
    EXPECT_TRUE(sentOf(PresenceMessageType::McuOffline).empty());
    EXPECT_EQ(logCount(u"tick gap=3000ms, worker stalled"_s), 1);
    clock.advance(14'000);
    EXPECT_TRUE(sentOf(PresenceMessageType::McuOffline).empty());
    clock.advance(1000);
    ASSERT_EQ(sentOf(PresenceMessageType::McuOffline).size(), 1u);
    EXPECT_EQ(PresenceMessage::elapsedMs(sentOf(PresenceMessageType::McuOffline)[0]), 15'000);
}

TEST_F(PresenceWorkerTest, GracePeriodsHoldVerdictsBack) {
    // Leaving the live view: 10 s without verdicts from that moment.
    up();
    clock.advance(14'000);
    send(PresenceMessage::monitorExitGrace(kPresenceWorkerUid));
    clock.advance(9'000);
    EXPECT_TRUE(sentOf(PresenceMessageType::McuOffline).empty());
    clock.advance(1'000);
    ASSERT_EQ(sentOf(PresenceMessageType::McuOffline).size(), 1u);
    EXPECT_EQ(PresenceMessage::elapsedMs(sentOf(PresenceMessageType::McuOffline)[0]), 24'000);

    // The device's monitor state: only busy -> not busy grants the grace.
    struct Case {
        const char *from;
        const char *to;
        bool grace;
    };
    for (const Case &c : {Case{"css_ready", "idle", true}, Case{"pushing", "", true}, Case{"idle", "", false},
                          Case{"", "idle", false}, Case{"css_ready", "pushing", false}}) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        send(PresenceMessage::connect(workerConnectOf()));
        link()->accept();
        status(QByteArray(R"({"monitor_state":")" + QByteArray(c.from) + R"("})").constData());
        clock.advance(500);
        status(QByteArray(R"({"monitor_state":")" + QByteArray(c.to) + R"("})").constData());
        const auto until = worker->graceUntilOf(kPresenceWorkerUid);
        if (c.grace) {
            ASSERT_TRUE(until.has_value());
            EXPECT_EQ(*until, AppClock::monotonicMs() + 10'000);
        } else {
            EXPECT_FALSE(until.has_value());
        }
    }
}

TEST_F(PresenceWorkerTest, AutomaticReconnectPausesVerdictsAndRepublishes) {
    FakeLink *l = up();
    state(R"({"watching_storage":true})");
    clock.advance(5'000);
    l->drop();
    EXPECT_EQ(logCount(u"[PRESENCE-ISO] uid="_s + kPresenceWorkerUid + u" auto reconnecting (pause mcu watchdog)"_s),
              1);
    l->pubs.clear();
    clock.advance(40'000);  // down: no verdict, nothing sent
    EXPECT_TRUE(sentOf(PresenceMessageType::McuOffline).empty());
    EXPECT_TRUE(l->presencePubs().empty());
    EXPECT_GE(logCount(u"[PRESENCE-ISO] publish DROPPED deviceId=dev42 reason=state=disconnected retain=false "
                       u"payload=keepalive-only"_s),
              1);

    l->comeBack();
    ASSERT_EQ(l->pubs.size(), 2u);
    EXPECT_TRUE(l->pubs[0].retain);
    EXPECT_TRUE(l->pubs[0].payload.contains(R"("watching_storage":true)"));
    EXPECT_FALSE(l->pubs[1].retain);
    clock.advance(14'000);
    EXPECT_TRUE(sentOf(PresenceMessageType::McuOffline).empty());
    clock.advance(1'000);
    EXPECT_EQ(sentOf(PresenceMessageType::McuOffline).size(), 1u);
}

// ---- signs of life -----------------------------------------------------------

struct LifeCase {
    const char *name;
    std::function<void(PresenceWorkerTest &, FakeLink *)> sign;
    bool endsVerdict;
    bool reportsAlive;
    const char *log;  // a line that must appear, or nullptr
};

TEST_F(PresenceWorkerTest, SignsOfLifeAfterAnOfflineVerdict) {
    const std::vector<LifeCase> cases = {
        {"fresh status", [](auto &t, auto *) { t.status(R"({"online":true})"); }, true, true,
         " up/status resumed, MCU alive again"},
        {"fresh status that is not JSON", [](auto &t, auto *) { t.status("garbage"); }, true, true,
         "[PRESENCE-ISO] parse up/status failed uid="},
        {"retained status without online", [](auto &t, auto *) { t.status(R"({"monitor_state":"idle"})", true); }, true,
         true, " retained up/status accepted while offline"},
        {"retained status saying offline", [](auto &t, auto *) { t.status(R"({"online":false})", true); }, false, false,
         nullptr},
        {"retained status that is not JSON", [](auto &t, auto *) { t.status("{", true); }, false, false, nullptr},
        {"live media", [](auto &t, auto *) { t.send(PresenceMessage::mediaSeen(kPresenceWorkerUid)); }, true, true,
         " live media seen -> mcu_alive"},
        {"status seen on the main session",
         [](auto &t, auto *) { t.send(PresenceMessage::statusSeenElsewhere(kPresenceWorkerUid)); }, true, false,
         nullptr},
        {"push message", [](auto &t, auto *l) { l->deliver(kPush, R"({"msg_type":"other"})"); }, false, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogBuffer::resetForTests();
        sent.clear();
        FakeLink *l = up();
        clock.advance(15'000);
        ASSERT_EQ(sentOf(PresenceMessageType::McuOffline).size(), 1u);
        c.sign(*this, l);
        EXPECT_EQ(!worker->isMcuOffline(kPresenceWorkerUid), c.endsVerdict);
        EXPECT_EQ(sentOf(PresenceMessageType::McuAlive).size(), c.reportsAlive ? 1u : 0u);
        if (c.log) {
            EXPECT_EQ(logCount(QString::fromUtf8(c.log)), 1);
        }
        if (c.endsVerdict) {
            // The count starts again from the sign of life.
            clock.advance(15'000);
            EXPECT_EQ(sentOf(PresenceMessageType::McuOffline).size(), 2u);
        }
    }
}

TEST_F(PresenceWorkerTest, RetainedStatusWhileAliveIsNoSignOfLife) {
    up();
    clock.advance(10'000);
    status(R"({"online":true})", true);
    clock.advance(5'000);
    EXPECT_EQ(sentOf(PresenceMessageType::McuOffline).size(), 1u) << "the count ran from the connect";
    EXPECT_EQ(logCount(u"retained up/status accepted"_s), 0);
}

TEST_F(PresenceWorkerTest, LiveMediaBeforeAVerdictOnlyRestartsTheCount) {
    up();
    clock.advance(10'000);
    send(PresenceMessage::mediaSeen(kPresenceWorkerUid));
    EXPECT_TRUE(sentOf(PresenceMessageType::McuAlive).empty());
    clock.advance(14'000);
    EXPECT_TRUE(sentOf(PresenceMessageType::McuOffline).empty());
    clock.advance(1'000);
    EXPECT_EQ(sentOf(PresenceMessageType::McuOffline).size(), 1u);
}

TEST_F(PresenceWorkerTest, CssReadyFromThePushTopic) {
    struct Case {
        const char *payload;
        const char *reported;  // nullptr: nothing
    };
    FakeLink *l = up();
    for (const Case &c : {Case{R"({"msg_type":"css_ready","uid":"FEEDFACE"})", "FEEDFACE"},
                          Case{R"({"msg_type":"css_ready"})", "0123456789ABCDEF0123456789ABCDEF"},
                          Case{R"({"msg_type":"css_ready","uid":""})", "0123456789ABCDEF0123456789ABCDEF"},
                          Case{R"({"msg_type":"feedback_reply"})", nullptr}, Case{"not json", nullptr},
                          Case{R"(["css_ready"])", nullptr}}) {
        SCOPED_TRACE(c.payload);
        sent.clear();
        l->deliver(kPush, QByteArray(c.payload));
        const auto reports = sentOf(PresenceMessageType::CssReady);
        if (!c.reported) {
            EXPECT_TRUE(reports.empty());
            continue;
        }
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(PresenceMessage::uid(reports[0]), QString::fromUtf8(c.reported));
    }
}

// ---- connect, supersede, disconnect, shutdown ----------------------------------

TEST_F(PresenceWorkerTest, AFailedConnectRetriesEveryThreeSecondsWithAFreshFrame) {
    send(PresenceMessage::connect(workerConnectOf()));
    state(R"({"watching_storage":true})");
    link()->refuse();
    EXPECT_EQ(logCount(u"[PRESENCE-ISO] uid="_s + kPresenceWorkerUid + u" initial connect failed, retry in 3s"_s), 1);
    clock.advance(2'999);
    EXPECT_EQ(links.size(), 1u);
    clock.advance(1);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(link()->connectCalls, 1);
    link()->refuse();
    clock.advance(3'000);
    ASSERT_EQ(links.size(), 3u);
    link()->accept();
    EXPECT_EQ(link()->pubs.at(0).payload,
              QByteArray(R"({"msg_type":"app_presence","app_online":true,"app_session_id":77})"));
    // A link closed while it waits for its retry is not retried.
    send(PresenceMessage::disconnect(kPresenceWorkerUid, false));
    send(PresenceMessage::connect(workerConnectOf()));
    link()->refuse();
    send(PresenceMessage::disconnect(kPresenceWorkerUid, false));
    const size_t count = links.size();
    clock.advance(10'000);
    EXPECT_EQ(links.size(), count);
}

TEST_F(PresenceWorkerTest, ANewerConnectSupersedesOneStillConnecting) {
    send(PresenceMessage::connect(workerConnectOf()));
    FakeLink *first = link();
    send(PresenceMessage::connect(workerConnectOf()));
    FakeLink *second = link();
    EXPECT_GE(first->disconnects, 1);
    EXPECT_EQ(logCount(u"[PRESENCE-ISO] uid="_s + kPresenceWorkerUid +
                       u" superseded during connect -> drop this connection"_s),
              1);
    EXPECT_EQ(worker->linkOf(kPresenceWorkerUid), second);
    second->accept();
    EXPECT_EQ(second->presencePubs().size(), 2u);
    EXPECT_TRUE(first->pubs.empty());
    clock.advance(10'000);  // the superseded one is not retried
    EXPECT_EQ(links.size(), 2u);
}

TEST_F(PresenceWorkerTest, DisconnectAnnouncesOfflineUnlessTold) {
    struct Case {
        bool announce;
        bool offlinePublished;
    };
    for (const Case &c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.announce);
        QPointer<FakeLink> l = up();
        send(PresenceMessage::disconnect(kPresenceWorkerUid, c.announce));
        ASSERT_TRUE(l);
        EXPECT_EQ(l->disconnects, 1);
        EXPECT_FALSE(worker->hasLink(kPresenceWorkerUid));
        if (c.offlinePublished) {
            ASSERT_EQ(l->pubs.size(), 1u);
            EXPECT_TRUE(l->pubs[0].retain);
            EXPECT_EQ(l->pubs[0].payload,
                      QByteArray(R"({"msg_type":"app_presence","app_online":false,"app_session_id":77})"));
        } else {
            EXPECT_TRUE(l->pubs.empty());
        }
        clock.advance(5'000);
        EXPECT_TRUE(!l || l->pubs.size() <= 1u) << "no tick after the close";
    }
    state(R"({"watching_storage":true})");
    EXPECT_EQ(logCount(u"[PRESENCE-ISO] state dropped: uid="_s + kPresenceWorkerUid + u" not connected yet"_s), 1);
}

TEST_F(PresenceWorkerTest, ShutdownAnnouncesOfflineOnEveryLinkAndEnds) {
    const QString other = u"FEDCBA9876543210FEDCBA9876543210"_s;
    FakeLink *a = up();
    FakeLink *b = up(workerConnectOf(other));
    send(PresenceMessage::shutdown());
    for (FakeLink *l : {a, b}) {
        ASSERT_EQ(l->pubs.size(), 1u);
        EXPECT_TRUE(l->pubs[0].retain);
        EXPECT_TRUE(l->pubs[0].payload.contains(R"("app_online":false)"));
        EXPECT_EQ(l->disconnects, 1);
    }
    EXPECT_FALSE(worker->hasLink(kPresenceWorkerUid));
    EXPECT_FALSE(worker->hasLink(other));
    EXPECT_EQ(endedCount, 1);
}

TEST_F(PresenceWorkerTest, OfflineFrameIsLoggedThrottledWithItsAge) {
    up();
    state(R"({"app_online":false,"dbg_reason":"paused"})");
    EXPECT_EQ(logCount(u"[PRESENCE-ISO] app_online FLIP true -> false uid="_s + kPresenceWorkerUid +
                       u" explicit_in_frame=true reason=paused payload=keepalive-only"_s),
              1);
    clock.advance(1'000);
    EXPECT_EQ(logCount(u"[PRESENCE-ISO] heartbeat carrying app_online=false uid=dev42 age=1000ms payload=keepalive-only"_s), 1);
    clock.advance(4'000);
    EXPECT_EQ(logCount(u"heartbeat carrying app_online=false"_s), 1);
    clock.advance(1'000);
    EXPECT_EQ(logCount(u"[PRESENCE-ISO] heartbeat carrying app_online=false uid=dev42 age=6000ms"_s), 1);
    state(R"({"app_online":true})");
    EXPECT_EQ(logCount(u"[PRESENCE-ISO] app_online FLIP false -> true uid="_s + kPresenceWorkerUid +
                       u" explicit_in_frame=true reason=? payload=keepalive-only"_s),
              1);
}

TEST_F(PresenceWorkerTest, AFailingTickIsLoggedAndTheNextOneRuns) {
    FakeLink *l = up();
    l->throwOnPublish = true;
    clock.advance(1'000);
    EXPECT_EQ(logCount(u"[PRESENCE-ISO] heartbeat tick threw uid="_s + kPresenceWorkerUid + u" err=socket gone mad"_s),
              1);
    l->throwOnPublish = false;
    clock.advance(1'000);
    EXPECT_EQ(l->presencePubs().size(), 1u);
    EXPECT_TRUE(worker->hasLink(kPresenceWorkerUid));
}

TEST_F(PresenceWorkerTest, AnnouncesItselfAndBeaconsEveryTwoSeconds) {
    int announced = 0;
    QObject::connect(worker.get(), &PresenceWorker::announced, [&](quint64 g) { announced += int(g); });
    worker->start();
    EXPECT_EQ(announced, 1);
    clock.advance(6'000);
    EXPECT_EQ(sentOf(PresenceMessageType::Alive).size(), 3u);
    // Not maps, unknown types and reports meant for the main side are ignored.
    send(OrderedJson(u"port"_s));
    send(workerJson(R"({"type":"bogus","uid":"x"})"));
    send(PresenceMessage::alive());
    EXPECT_FALSE(worker->hasLink(u"x"_s));
}

TEST_F(PresenceWorkerTest, StopClosesEveryLinkQuietlyThenReportsStopped) {
    int stopped = 0;
    QObject::connect(worker.get(), &PresenceWorker::stopped, [&] { ++stopped; });
    worker->start();
    up();
    up(workerConnectOf(u"FEDCBA9876543210FEDCBA9876543210"_s));
    const int before = journals[0]->publications + journals[1]->publications;
    worker->stop();
    EXPECT_EQ(stopped, 0) << "not before the links are gone";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(stopped, 1);
    for (const auto &j : journals) EXPECT_EQ(j->disconnects, 1);
    EXPECT_EQ(journals[0]->publications + journals[1]->publications, before) << "no announcement";
    clock.advance(10'000);
    EXPECT_TRUE(sentOf(PresenceMessageType::Alive).empty());
    send(PresenceMessage::connect(workerConnectOf()));
    EXPECT_FALSE(worker->hasLink(kPresenceWorkerUid));
}

// ---- fencing ---------------------------------------------------------------------

TEST_F(PresenceWorkerTest, AReplacedWorkerClosesItsLinksForGoodAndStaysOffTheBroker) {
    worker->start();
    FakeLink *l = up();
    clock.advance(2'000);
    const size_t alive = sentOf(PresenceMessageType::Alive).size();
    fence->store(2);  // the main side started generation 2
    const auto journal = journals.back();
    const int publications = journal->publications;
    Q_UNUSED(l);
    clock.advance(1'000);
    EXPECT_EQ(journal->publications, publications) << "no publication with a stale generation";
    EXPECT_TRUE(journal->fencedOff);
    EXPECT_GE(journal->disconnects, 1);
    EXPECT_FALSE(worker->hasLink(kPresenceWorkerUid));
    EXPECT_EQ(logCount(u"[PRESENCE-ISO] clientId=ravo_vyr_app_0123_abcdef_hb worker generation 1 superseded by 2 -> "
                       u"link closed for good"_s),
              1);
    clock.advance(10'000);
    EXPECT_EQ(sentOf(PresenceMessageType::Alive).size(), alive) << "the beacon stops too";
    // Messages that still reach it do nothing.
    send(PresenceMessage::connect(workerConnectOf()));
    EXPECT_FALSE(worker->hasLink(kPresenceWorkerUid));
}

TEST_F(PresenceWorkerTest, AStaleLinkRefusesToReconnectOrConnect) {
    FakeLink *l = up();
    int reconnecting = 0;
    QObject::connect(l, &PresenceLink::reconnecting, [&] { ++reconnecting; });
    fence->store(5);
    l->drop();  // the library would now reconnect: the link refuses
    EXPECT_EQ(reconnecting, 0);
    EXPECT_TRUE(l->isFencedOff());
    const int disconnects = l->disconnects;
    int reconnected = 0;
    QObject::connect(l, &PresenceLink::reconnected, [&] { ++reconnected; });
    l->comeBack();  // the library got there first: taken down again at once
    EXPECT_EQ(l->disconnects, disconnects + 1);
    EXPECT_EQ(reconnected, 0);
    QString error;
    EXPECT_FALSE(l->publish(kPresence, "x", 1, true, &error));
    EXPECT_EQ(error, u"worker superseded"_s);

    // A link made for a stale generation never connects.
    FakeLink fresh(PresenceWorker::linkOptions(workerConnectOf(), {}));
    fresh.setFence(fence, 1);
    std::optional<MqttConnectOutcome> outcome;
    QObject::connect(&fresh, &PresenceLink::connectFinished, [&](const MqttConnectOutcome &o) { outcome = o; });
    fresh.connectToBroker(1000);
    EXPECT_EQ(fresh.connectCalls, 0);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->result, MqttConnectResult::Failed);
}

// ---- a stalled worker and its successor on a real broker ----------------------------------

// A worker on a thread of its own, as the main side runs it. The worker
// deletes itself as its thread ends, which a stop sets off, so the test's
// thread never calls it by its address: what it asks goes to the inbox, which
// lives on the worker's thread as long as the thread object, and runs there
// only while the thread's loop runs, before the worker goes.
struct ThreadedWorker {
    ThreadedWorker(quint64 generation, PresenceFence fence) {
        thread.setObjectName(u"presence-worker-test-%1"_s.arg(generation));
        worker = new PresenceWorker(PresenceWorkerConfig{.generation = generation, .fence = std::move(fence),
                                                         .linkFactory = {}, .caBundlePath = {}});
        worker->moveToThread(&thread);
        inbox.moveToThread(&thread);
        QObject::connect(&thread, &QThread::started, worker, &PresenceWorker::start);
        QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
        QObject::connect(worker, &PresenceWorker::stopped, &thread, &QThread::quit, Qt::DirectConnection);
        // "shutdown" ends the thread at once, as the main side has it.
        QObject::connect(worker, &PresenceWorker::ended, &thread, &QThread::quit, Qt::DirectConnection);
        thread.start();
    }
    ~ThreadedWorker() {
        // A worker that has stopped went with its thread.
        if (thread.isFinished()) return;
        // A stall that a failed test left in place ends here.
        gate.release();
        stop();
        if (!thread.wait(QDeadlineTimer(5000))) {
            thread.quit();
            thread.wait(QDeadlineTimer(5000));
        }
    }
    void post(const OrderedJson &m) {
        PresenceWorker *w = worker;
        QMetaObject::invokeMethod(&inbox, [w, m] { w->receive(m); }, Qt::QueuedConnection);
    }
    void stop() {
        PresenceWorker *w = worker;
        QMetaObject::invokeMethod(&inbox, [w] { w->stop(); }, Qt::QueuedConnection);
    }
    // Blocks the worker's thread until release(): a stall. True once the
    // thread is inside it.
    bool stall() {
        QMetaObject::invokeMethod(
            &inbox,
            [this] {
                stalled.release();
                gate.acquire();
            },
            Qt::QueuedConnection);
        return stalled.tryAcquire(1, 10000);
    }
    void release() { gate.release(); }
    // Returns once the thread has run what was posted to it before.
    void sync() {
        QMetaObject::invokeMethod(&inbox, [] {}, Qt::BlockingQueuedConnection);
    }

    QThread thread;
    PresenceWorker *worker = nullptr;  // never called from the test's thread
    // Destroyed before the thread object, once the thread has ended.
    QObject inbox;
    QSemaphore gate;
    QSemaphore stalled;
};

// A broker with the presence links' user and a probe's, the probe watching
// the presence topic of one device (and what lies below it), and the
// device's presence link as the main side asks for it.
struct PresenceBrokerWatch {
    MosquittoBroker broker;
    std::unique_ptr<MqttProbe> probe;
    QString topic;
    PresenceConnect connect;

    // False, with the failure added, when the broker or the probe did not start.
    bool start(const QString &device) {
        QString error;
        if (!broker.addUser(u"app"_s, u"app-secret"_s) || !broker.addUser(u"probe"_s, u"probe-secret"_s)
            || !broker.start(&error)) {
            ADD_FAILURE() << "broker: " << error.toStdString();
            return false;
        }
        topic = u"devices/%1/down/app_presence"_s.arg(device);
        probe = std::make_unique<MqttProbe>(broker.host(), broker.port(), u"probe"_s, u"probe-secret"_s);
        if (!probe->connect(5000, &error) || !probe->subscribe(topic + u"/#"_s)) {
            ADD_FAILURE() << "probe: " << error.toStdString();
            return false;
        }
        connect = PresenceConnect{.uid = kPresenceWorkerUid,
                                  .host = broker.host(),
                                  .port = broker.port(),
                                  .tls = false,
                                  .clientId = u"ravo_vyr_app_%1_0a1b2c_hb"_s.arg(device),
                                  .username = u"app"_s,
                                  .password = u"app-secret"_s,
                                  .deviceId = device,
                                  .appSessionId = 12};
        return true;
    }
};

TEST(PresenceWorkerOnABroker, AStalledWorkerThatWakesUpStaysOffItsSuccessorsClientIds) {
    RAVO_REQUIRE_MOSQUITTO();
    PresenceBrokerWatch world;
    ASSERT_TRUE(world.start(u"stall"_s));
    const MosquittoBroker &broker = world.broker;
    MqttProbe &probe = *world.probe;
    const PresenceConnect &c = world.connect;
    auto sessionsOf = [&] { return int(broker.log().count(u"as ravo_vyr_app_stall_0a1b2c_hb"_s)); };

    auto fence = std::make_shared<std::atomic<quint64>>(1);
    auto old = std::make_unique<ThreadedWorker>(1, fence);
    old->post(PresenceMessage::connect(c));
    ASSERT_TRUE(probe.waitFor([](const auto &m) { return m.size() >= 2; }, 10000));

    // The old worker stalls; the main side gives up on it and starts the next.
    old->stall();
    fence->store(2);
    ThreadedWorker next(2, fence);
    next.post(PresenceMessage::connect(c));
    ASSERT_TRUE(waitUntil([&] { return sessionsOf() == 2; }, 10000));
    probe.clear();
    ASSERT_TRUE(probe.waitFor([](const auto &m) { return m.size() >= 2; }, 5000));

    // It wakes up: its link sees the broker's takeover, and instead of
    // reconnecting (and pushing the new link off) it closes for good.
    old->release();
    pumpEvents(3000);
    EXPECT_EQ(sessionsOf(), 2) << "the old worker never connected again";
    probe.clear();
    ASSERT_TRUE(probe.waitFor([](const auto &m) { return m.size() >= 2; }, 5000)) << "the new link is still up";
    for (const auto &m : probe.messages()) EXPECT_FALSE(m.payload.contains(R"("app_online":false)"));
    old.reset();
    if (::testing::Test::HasFailure()) std::cerr << broker.log().toStdString() << std::endl;
}

// The broker logs a client that sent DISCONNECT as "Client <id> disconnected."
// and one it dropped otherwise (sending its will) as "... closed its
// connection" or "... disconnected due to <reason>".
void expectNoDrop(const MosquittoBroker &broker, const QString &clientId) {
    const QString log = broker.log();
    EXPECT_FALSE(log.contains(u"Client %1 closed its connection"_s.arg(clientId)));
    EXPECT_FALSE(log.contains(u"Client %1 disconnected due to"_s.arg(clientId)));
}

bool cleanlyDisconnected(const MosquittoBroker &broker, const QString &clientId) {
    return waitUntil([&] { return broker.log().contains(u"Client %1 disconnected.\n"_s.arg(clientId)); }, 10000);
}

// An older link's CONNECT and a newer one's of the same id went out, in that
// order: the broker read the older one's DISCONNECT before the newer CONNECT
// (no take-over), and no will came on the presence topic.
void expectOlderConnectEndedCleanly(const MosquittoBroker &broker, MqttProbe &probe, const QString &topic,
                                    const QString &clientId) {
    EXPECT_EQ(broker.log().count(u" as %1 "_s.arg(clientId)), 2) << "both CONNECTs went out";
    EXPECT_TRUE(cleanlyDisconnected(broker, clientId)) << "the older CONNECT was followed by its DISCONNECT";
    EXPECT_FALSE(broker.log().contains(u"Client %1 already connected, closing old connection."_s.arg(clientId)));
    expectNoDrop(broker, clientId);
    ASSERT_TRUE(probe.publish(topic + u"/marker"_s, "m", 1, false));
    ASSERT_TRUE(probe.waitForTopic(topic + u"/marker"_s));
    for (const auto &m : probe.messagesOn(topic))
        EXPECT_FALSE(m.payload.contains(R"("app_online":false)")) << "no will";
    if (::testing::Test::HasFailure()) std::cerr << broker.log().toStdString() << std::endl;
}

// The next worker's link of the id waits while the older link's connect call
// is held, and once that call is back, connects within its limit, with its
// first call. False when it did not connect within the limit.
bool newerLinkWaitsThenConnects(ThreadedWorker &next, const PresenceConnect &c, HeldConnectCall &held,
                                MqttProbe &probe) {
    next.post(PresenceMessage::connect(c));
    pumpEvents(300);
    EXPECT_EQ(held.calls(), 1) << "the newer link waits while the older call is out";
    QElapsedTimer sinceBack;
    sinceBack.start();
    held.release();
    const bool connected =
        probe.waitFor([&](const auto &m) { return m.size() >= 2; }, int(PresenceWorker::kConnectLimitMs));
    EXPECT_TRUE(connected) << "the newer link's frames, within its connect limit of the older call's return";
    EXPECT_LT(sinceBack.elapsed(), PresenceWorker::kConnectLimitMs);
    EXPECT_EQ(held.calls(), 2) << "the newer link connected with its first call";
    return connected;
}

// "shutdown" ends a worker's thread at once, also while its link's connect
// call is still out on the pool (a name look-up that hangs). The call comes
// back to no thread: its pool thread sends the DISCONNECT that the retired
// link owes and leaves the client id to the next worker's link, which
// connects with its first call.
TEST(PresenceWorkerOnABroker, AWorkerThreadThatEndsWithAConnectCallOutLeavesItsClientIdFree) {
    RAVO_REQUIRE_MOSQUITTO();
    PresenceBrokerWatch world;
    ASSERT_TRUE(world.start(u"ended"_s));
    MqttProbe &probe = *world.probe;
    const PresenceConnect &c = world.connect;
    HeldConnectCall held(c.clientId);

    auto old = std::make_unique<ThreadedWorker>(1, nullptr);
    old->post(PresenceMessage::connect(c));
    ASSERT_TRUE(waitUntil([&] { return held.calls() == 1; }));
    old->post(PresenceMessage::shutdown());
    ASSERT_TRUE(old->thread.wait(QDeadlineTimer(10000)));

    ThreadedWorker next(2, nullptr);
    ASSERT_TRUE(newerLinkWaitsThenConnects(next, c, held, probe));
    expectOlderConnectEndedCleanly(world.broker, probe, world.topic, c.clientId);
}

// A worker stalls while its link's connect call is out, and the main side
// starts the next generation. The call comes back while the old thread is
// still stalled: its pool thread finds the generation superseded, sends the
// DISCONNECT, and leaves the client id to the successor, which connects
// within its limit. Awake again, the old worker keeps off the broker.
TEST(PresenceWorkerOnABroker, AStalledWorkersConnectCallLeavesTheClientIdToItsSuccessor) {
    RAVO_REQUIRE_MOSQUITTO();
    PresenceBrokerWatch world;
    ASSERT_TRUE(world.start(u"stalledcall"_s));
    MqttProbe &probe = *world.probe;
    const PresenceConnect &c = world.connect;
    HeldConnectCall held(c.clientId);

    auto fence = std::make_shared<std::atomic<quint64>>(1);
    auto old = std::make_unique<ThreadedWorker>(1, fence);
    old->post(PresenceMessage::connect(c));
    ASSERT_TRUE(waitUntil([&] { return held.calls() == 1; }));
    ASSERT_TRUE(old->stall());
    fence->store(2);
    ThreadedWorker next(2, fence);
    ASSERT_TRUE(newerLinkWaitsThenConnects(next, c, held, probe)) << "while the old thread is still stalled";

    // Awake, the old worker finds its call ended and its generation gone.
    old->release();
    old->sync();
    const qsizetype seen = probe.messages().size();
    ASSERT_TRUE(probe.waitFor([&](const auto &m) { return m.size() >= seen + 2; }, 5000))
        << "the successor's link is still up";
    expectOlderConnectEndedCleanly(world.broker, probe, world.topic, c.clientId);
    old.reset();
}

// Holds every thread of the global pool, where links make their connect
// calls, until released.
class BusyPool {
public:
    BusyPool() : _state(std::make_shared<State>()) {
        QThreadPool *pool = QThreadPool::globalInstance();
        _threads = pool->maxThreadCount();
        for (int i = 0; i < _threads; ++i) {
            pool->start([s = _state] {
                s->running.release();
                s->gate.acquire();
            });
        }
        _state->running.acquire(_threads);
    }
    ~BusyPool() { release(); }
    void release() {
        if (std::exchange(_released, true)) return;
        _state->gate.release(_threads);
    }

private:
    struct State {
        QSemaphore running;
        QSemaphore gate;
    };
    std::shared_ptr<State> _state;
    int _threads = 0;
    bool _released = false;
};

struct RetireCase {
    const char *name;
    bool tls;
    // The connect call starts only after the link is gone.
    bool connectCallLate;
};

TEST(PresenceWorkerOnABroker, ALinkRetiredWhileItReconnectsLeavesNoWill) {
    RAVO_REQUIRE_MOSQUITTO();
    FakeClock clock;
    MosquittoBroker broker;
    ASSERT_TRUE(broker.addUser(u"app"_s, u"app-secret"_s));
    ASSERT_TRUE(broker.addUser(u"probe"_s, u"probe-secret"_s));
    broker.enableTls(TestCa::shared());
    QString error;
    ASSERT_TRUE(broker.start(&error)) << error.toStdString();

    const std::vector<RetireCase> cases = {
        {"plain", false, false},
        {"tls", true, false},
        {"late", false, true},
    };
    for (const auto &rc : cases) {
        SCOPED_TRACE(rc.name);
        const QString device = u"retire%1"_s.arg(QString::fromUtf8(rc.name));
        const QString topic = u"devices/%1/down/app_presence"_s.arg(device);
        const PresenceConnect c{.uid = kPresenceWorkerUid,
                                .host = broker.host(),
                                .port = rc.tls ? broker.tlsPort() : broker.port(),
                                .tls = rc.tls,
                                .clientId = u"ravo_vyr_app_%1_0a1b2c_hb"_s.arg(device),
                                .username = u"app"_s,
                                .password = u"app-secret"_s,
                                .deviceId = device,
                                .appSessionId = 12};
        auto sessionsOf = [&] { return int(broker.log().count(u"as %1 "_s.arg(c.clientId))); };
        std::unique_ptr<PresenceLink> link =
            PresenceWorker::mqttLinkFactory()(PresenceWorker::linkOptions(c, TestCa::shared().caPath()));
        std::optional<MqttConnectOutcome> outcome;
        int reconnecting = 0;
        QObject::connect(link.get(), &PresenceLink::connectFinished, [&](const MqttConnectOutcome &o) { outcome = o; });
        QObject::connect(link.get(), &PresenceLink::reconnecting, [&] { ++reconnecting; });
        link->connectToBroker(10'000);
        ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }, 15000));
        ASSERT_EQ(outcome->result, MqttConnectResult::Accepted) << outcome->error.toStdString();

        // The broker goes and comes back paused: the link's next try waits
        // there unanswered, with its CONNECT out (over TLS: its handshake).
        ASSERT_TRUE(broker.restart(&error)) << error.toStdString();
        ASSERT_TRUE(waitUntil([&] { return reconnecting == 1; }));
        MqttProbe probe(broker.host(), broker.port(), u"probe"_s, u"probe-secret"_s);
        ASSERT_TRUE(probe.connect());
        ASSERT_TRUE(probe.subscribe(topic + u"/#"_s));
        const int sessions = sessionsOf();
        ASSERT_TRUE(broker.pause());
        std::optional<BusyPool> busy;
        if (rc.connectCallLate) busy.emplace();
        clock.advance(1000);
        if (!rc.connectCallLate) {
            // The connect call has come back to the link: its end is posted
            // once the pool thread is free.
            ASSERT_TRUE(waitUntil([&] {
                return broker.unreadBytes() > 0 && QThreadPool::globalInstance()->activeThreadCount() == 0;
            }));
            QCoreApplication::sendPostedEvents();
        }
        EXPECT_EQ(link->stateName(), u"reconnecting"_s);

        const QPointer<PresenceLink> alive(link.get());
        link.release()->retire();
        ASSERT_TRUE(waitUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return alive.isNull();
        }));
        if (busy) {
            busy->release();
            ASSERT_TRUE(waitUntil([&] { return broker.unreadBytes() > 0; })) << "the CONNECT went out";
            ASSERT_TRUE(waitUntil([&] { return MqttLink::lingeringSockets() > 0; })) << "a DISCONNECT followed";
        }
        ASSERT_TRUE(broker.resume());
        if (!rc.tls) {
            // The broker reads the DISCONNECT behind the CONNECT.
            ASSERT_TRUE(cleanlyDisconnected(broker, c.clientId));
            EXPECT_EQ(sessionsOf(), sessions + 1);
        }
        ASSERT_TRUE(waitUntil([&] { return MqttLink::lingeringSockets() == 0; }));
        ASSERT_TRUE(probe.publish(topic + u"/marker"_s, "m", 1, false));
        ASSERT_TRUE(probe.waitForTopic(topic + u"/marker"_s));
        EXPECT_TRUE(probe.messagesOn(topic).isEmpty()) << "no will";
        // Over TLS the CONNECT never left.
        if (rc.tls) {
            EXPECT_EQ(sessionsOf(), sessions);
        }
        expectNoDrop(broker, c.clientId);
    }
    if (::testing::Test::HasFailure()) std::cerr << broker.log().toStdString() << std::endl;
}

TEST(PresenceWorkerOnABroker, AWorkerStoppedWhileTheBrokerLagsClosesItsLinksCleanly) {
    RAVO_REQUIRE_MOSQUITTO();
    PresenceBrokerWatch world;
    ASSERT_TRUE(world.start(u"lagstop"_s));
    MosquittoBroker &broker = world.broker;
    const QString &topic = world.topic;
    MqttProbe &probe = *world.probe;
    const PresenceConnect &c = world.connect;
    auto fence = std::make_shared<std::atomic<quint64>>(1);
    ThreadedWorker w(1, fence);
    w.post(PresenceMessage::connect(c));
    ASSERT_TRUE(probe.waitFor([](const auto &m) { return m.size() >= 2; }, 10000));

    // A 1 s frame waits unacknowledged at the broker when the worker stops;
    // the worker's thread ends only once the broker has read the DISCONNECT
    // (ending it earlier would cut the connection).
    ASSERT_TRUE(broker.pause());
    ASSERT_TRUE(waitUntil([&] { return broker.unreadBytes() > 0; }));
    const int lingering = MqttLink::lingeringSockets();
    w.stop();
    ASSERT_TRUE(waitUntil([&] { return MqttLink::lingeringSockets() > lingering; })) << "the DISCONNECT is out";
    EXPECT_FALSE(w.thread.wait(QDeadlineTimer(300))) << "the thread waits for the broker";
    ASSERT_TRUE(broker.resume());
    ASSERT_TRUE(cleanlyDisconnected(broker, c.clientId));
    ASSERT_TRUE(w.thread.wait(QDeadlineTimer(10000)));
    EXPECT_EQ(MqttLink::lingeringSockets(), lingering);
    ASSERT_TRUE(probe.publish(topic + u"/marker"_s, "m", 1, false));
    ASSERT_TRUE(probe.waitForTopic(topic + u"/marker"_s));
    for (const auto &m : probe.messagesOn(topic))
        EXPECT_FALSE(m.payload.contains(R"("app_online":false)")) << "no will";
    expectNoDrop(broker, c.clientId);
    if (::testing::Test::HasFailure()) std::cerr << broker.log().toStdString() << std::endl;
}

}  // namespace

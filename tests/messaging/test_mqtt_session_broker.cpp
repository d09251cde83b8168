// The device session against a real mosquitto broker, the cloud stand-in and
// the device stand-in: connect over TLS with the bootstrap's password, events
// from the device, the commands as the device receives them, refusals and
// time-outs, a broker restart, and numbered presence commands acknowledged
// (or not) by the device.

#include "cloud/app_auth_api.h"
#include "cloud/app_server_failover.h"
#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/log_buffer.h"
#include "entry/app_entry.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/app_presence_heartbeat.h"
#include "messaging/mqtt_link.h"
#include "support/cloud_test_env.h"
#include "support/devicesim_fixture.h"
#include "support/fake_clock.h"
#include "support/json_fixture.h"
#include "support/mosquitto_fixture.h"
#include "support/mqtt_probe.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/tcp_proxy.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// What the device's session hands to its owner.
struct Sink {
    std::vector<AppDeviceCloudEvent> events;
    int statusSeen = 0;
    // Acknowledgements go to the hub, as the home screen's handler does.
    bool feedAcks = true;
    AppMqttEventSink eventSink() {
        return [this](const AppDeviceCloudEvent &e) {
            events.push_back(e);
            if (feedAcks && e.uid && e.cmd_ack)
                DeviceStorageApi::noteCmdAck(*e.uid, e.cmd_ack, e.cmd_last, e.cmd_ack_sid);
        };
    }
    std::function<void()> statusSink() {
        return [this] { ++statusSeen; };
    }
    int count(AppDeviceCloudEventType type) const {
        int n = 0;
        for (const AppDeviceCloudEvent &e : events) n += e.type == type;
        return n;
    }
};

class MqttSessionBrokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        LogBuffer::resetForTests();
        resetAppMqttSessionForTests();
        AppAuthApi::resetForTests();
        DeviceStorageApi::resetForTests();
    }
    void TearDown() override {
        if (session) {
            runTask(session->disconnect(true));
            delete session.data();
        }
        // A connect given up on the app clock may still be on the thread
        // pool; it comes back before the test ends, not never.
        EXPECT_TRUE(waitUntil([] { return MqttLink::connectCallsOnThisThread() == 0; }));
        if (HasFailure()) std::cerr << "---- broker log ----\n" << world.broker().log().toStdString() << std::endl;
        AppPresenceHeartbeat::resetForTests();
        DeviceStorageApi::resetForTests();
        AppAuthApi::resetForTests();
        resetAppMqttSessionForTests();
    }

    void startWorld(bool tls, int heartbeatMs = 1000) {
        QString error;
        ASSERT_TRUE(world.start(tls, &error, heartbeatMs)) << error.toStdString();
        env = std::make_unique<CloudTestEnv>(world.cloudInstance());
        AppAuthApi::setCurrent(
            AppUserSession(world.token(), world.phone(), world.phone(), u"user"_s, {world.uid()}, AppMembership::defaults()));
    }

    AppMqttSession *makeSession() {
        session = createAppMqttSession(world.uid(), sink.eventSink(), sink.statusSink());
        DeviceStorageApi::registerMqttSession(world.uid(), session);
        return session;
    }

    TempHome home;
    DeviceWorld world;
    std::unique_ptr<CloudTestEnv> env;
    Sink sink;
    QPointer<AppMqttSession> session;
};

TEST_F(MqttSessionBrokerTest, ConnectsOverTlsWithTheBootstrapPasswordAndDeliversDeviceEvents) {
    ASSERT_NO_FATAL_FAILURE(startWorld(/*tls=*/true, /*heartbeatMs=*/0));
    // A status the broker kept from earlier: delivered, but no sign of life.
    world.device().setStatusRetained(true);
    ASSERT_TRUE(world.device().publishStatus());
    world.device().setStatusRetained(false);

    AppMqttSession *s = makeSession();
    const AppMqttStatus status = runTask(s->connect(), 20'000);
    ASSERT_TRUE(status.connected) << status.message.toStdString() << "\n" << world.broker().log().toStdString();
    EXPECT_EQ(status.message, u"MQTT TLS 已连接，账号: "_s + world.appCredentials().username);
    EXPECT_EQ(status.mcuVersion, world.cloud().bootstrapPayload(world.phone(), world.uid())
                                     .value(u"build"_s).toObject().value(u"mcu_version"_s).toString());
    EXPECT_TRUE(s->isConnected());
    EXPECT_TRUE(DeviceStorageApi::appLinkUp());
    EXPECT_TRUE(printed(u"[MQTT-IO] main connected clientId=ravo_vyr_app_"_s));

    ASSERT_TRUE(waitUntil([&] { return !sink.events.empty(); }));
    const AppDeviceCloudEvent &first = sink.events.front();
    EXPECT_TRUE(first.retained);
    EXPECT_EQ(first.type, AppDeviceCloudEventType::online);
    EXPECT_EQ(first.topic, u"devices/"_s + world.deviceId() + u"/up/status"_s);
    EXPECT_EQ(first.uid, world.uid());
    EXPECT_EQ(sink.statusSeen, 0);

    // Live heartbeats are signs of life.
    world.device().setHeartbeatInterval(500);
    ASSERT_TRUE(waitUntil([&] { return sink.statusSeen >= 2; }, 8'000));
    world.device().setHeartbeatInterval(0);

    // A message that names another device is dropped, not applied; invalid
    // UTF-8 reaches the parser as the empty text, an unknown event.
    pumpEvents(200);
    const size_t before = sink.events.size();
    ASSERT_TRUE(world.device().publishRaw(u"up/event"_s,
                                          R"({"uid":"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF","event":"tf_inserted"})"));
    ASSERT_TRUE(world.device().publishRaw(u"up/event"_s, QByteArray("\xff\xfe{", 3)));
    ASSERT_TRUE(waitUntil([&] { return sink.events.size() > before; }));
    pumpEvents(200);
    ASSERT_EQ(sink.events.size(), before + 1);
    EXPECT_EQ(sink.events.back().type, AppDeviceCloudEventType::unknown);
    EXPECT_EQ(sink.events.back().payload, QString());
    EXPECT_TRUE(printed(u"[MQTT-IO] dropped message naming another device"_s));
}

TEST_F(MqttSessionBrokerTest, CommandsReachTheDeviceWithTheirBytesQosAndMaskedLogs) {
    ASSERT_NO_FATAL_FAILURE(startWorld(/*tls=*/false));
    AppMqttSession *s = makeSession();
    ASSERT_TRUE(runTask(s->connect(), 20'000).connected);
    const QByteArray t = QByteArray::number(DeviceStorageApi::_appSessionId());

    struct Case {
        const char *name;
        std::function<QCoro::Task<AppMqttCommandResult>()> call;
        QByteArray payload;
        int qos;
        QString message;
    };
    const std::vector<Case> cases = {
        {"filelist", [s] { return s->publishFilelistCommand(-2, u"7-1"_s, u"usb"_s); },
         R"({"cmd":"filelist","req_id":"7-1","source":"usb","page":-2,"app_session_id":)" + t + "}", 1,
         u"文件列表命令已发送"_s},
        {"get_wifi", [s] { return s->publishGetWifiCommand(); }, R"({"cmd":"get_wifi","app_session_id":)" + t + "}",
         1, u"已请求设备的热点设置"_s},
        {"set_wifi", [s] { return s->publishSetWifiCommand(true, u"pässwörd"_s, u"我的车"_s); },
         u"{\"cmd\":\"set_wifi\",\"enable\":true,\"ssid\":\"我的车\",\"psk\":\"pässwörd\",\"app_session_id\":"_s.toUtf8() +
             t + "}",
         1, u"热点设置已发送，等待设备确认"_s},
        {"set_usb_bridge emmc", [s] { return s->publishBridgeModeCommand(AppBridgeMode::emmc); },
         R"({"cmd":"set_usb_bridge","mode":"usb","app_session_id":)" + t + "}", 0,
         u"已提交：U盘优先，等待设备确认"_s},
        {"set_usb_bridge tf", [s] { return s->publishBridgeModeCommand(AppBridgeMode::tfCard); },
         R"({"cmd":"set_usb_bridge","mode":"tf","app_session_id":)" + t + "}", 0,
         u"已提交：TF卡优先，等待设备确认"_s},
        {"device command", [s] { return s->publishDeviceCommand(json(R"({"cmd":"set_backup","enable":false})")); },
         R"({"cmd":"set_backup","enable":false,"app_session_id":)" + t + "}", 1, u"已发送，等待设备确认"_s},
        {"upload_log", [s] { return s->publishUploadLogCommand(); },
         R"({"cmd":"upload_log","app_session_id":)" + t + "}", 1,
         u"已通知设备上传日志，设备联网后会自动传到服务器。"_s},
        // Above U+007F the device's byte-wise reader gets JSON escapes: 丢
        // (U+4E22) as two raw bytes would be a quote, 最 (U+6700) a zero.
        {"p2p", [s] {
             return s->publishP2pCommand(json(R"({"cmd":"p2p_get","k":"00112233","path":"丢/最é前😀.mp4"})"));
         },
         R"({"cmd":"p2p_get","k":"00112233","path":"\u4e22/\u6700\u00e9\u524d\ud83d\ude00.mp4","app_session_id":)" + t +
             "}",
         1, u"P2P 命令已发送"_s},
    };
    const QString commandTopic = u"devices/"_s + world.deviceId() + u"/down/cmd"_s;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        world.device().clearJournal();
        const AppMqttCommandResult r = runTask(c.call());
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.message, c.message);
        ASSERT_TRUE(waitUntil([&] { return !world.device().journal(u"cmd"_s).isEmpty(); }));
        const devicesim::ReceivedMessage m = world.device().journal(u"cmd"_s).first();
        EXPECT_EQ(m.payload, c.payload);
        // A JSON reader on the device gets the caller's text back.
        if (QByteArrayView(c.name) == "p2p") EXPECT_EQ(m.json().value(u"path"_s).toString(), u"丢/最é前😀.mp4"_s);
        EXPECT_EQ(m.qos, c.qos);
        EXPECT_FALSE(m.retain);
    }
    // The hotspot password and the peer key never reach the log.
    EXPECT_TRUE(printed(u"\"psk\":\"***\""_s));
    EXPECT_TRUE(printed(u"psk_len=8"_s));
    EXPECT_TRUE(printed(u"[MQTT-IO] publish p2p cmd topic="_s + commandTopic + u" payload={\"cmd\":\"p2p_get\",\"k\":\"***\""_s));
    for (const QString &line : LogBuffer::snapshot()) {
        EXPECT_FALSE(line.contains(u"pässwörd"_s)) << line.toStdString();
        EXPECT_FALSE(line.contains(u"00112233"_s)) << line.toStdString();
    }
    // The device answers the hotspot request on its own topic.
    ASSERT_TRUE(waitUntil([&] { return sink.count(AppDeviceCloudEventType::wifiCfg) > 0; }));
}

TEST_F(MqttSessionBrokerTest, ParkedLogUploadGoesOutAfterTheNextConnectAndCachedCredentialsSkipTheBootstrap) {
    ASSERT_NO_FATAL_FAILURE(startWorld(/*tls=*/false));
    AppMqttSession *s = makeSession();
    ASSERT_TRUE(runTask(s->publishUploadLogCommand()).ok);
    // A second connect while one runs answers at once and disturbs nothing.
    auto first = std::make_shared<std::optional<AppMqttStatus>>();
    startDetached([](QPointer<AppMqttSession> s, std::shared_ptr<std::optional<AppMqttStatus>> out) -> QCoro::Task<> {
        *out = co_await s->connect();
    }(s, first));
    const AppMqttStatus second = runTask(s->connect());
    EXPECT_FALSE(second.connected);
    EXPECT_EQ(second.message, u"连接进行中"_s);
    EXPECT_TRUE(printed(u"[MQTT-IO] connect() 已在进行中,忽略重入调用"_s));
    ASSERT_TRUE(waitUntil([&] { return first->has_value(); }, 20'000));
    ASSERT_TRUE((*first)->connected);
    // The parked upload went out on that link. Checked before the next
    // connect, which ends the link right behind it and opens another with
    // the same client id: a broker that has not read the old connection yet
    // when it finds it closed, or when it takes the new one in, drops what
    // was still on its way.
    ASSERT_TRUE(waitUntil([&] { return !world.device().journal(u"cmd"_s).isEmpty(); }));
    EXPECT_EQ(world.device().journal(u"cmd"_s).first().json().value(u"cmd"_s).toString(), u"upload_log"_s);
    EXPECT_TRUE(printed(u"[LOGUP] upload_log 补发(暂存 0s)"_s));
    EXPECT_EQ(runTask(s->connect()).message, u"MQTT TLS 已连接，账号: "_s + world.appCredentials().username);

    // Down and up again: the bootstrap is not asked a second time.
    runTask(s->disconnect(false));
    EXPECT_FALSE(s->isConnected());
    const int bootstraps = int(world.cloud().journal(u"/api/app/device/bootstrap"_s).size());
    ASSERT_TRUE(runTask(s->connect(), 20'000).connected);
    EXPECT_EQ(int(world.cloud().journal(u"/api/app/device/bootstrap"_s).size()), bootstraps);
    EXPECT_TRUE(printed(u"[MQTT-IO] step1: skipped (credentials cached)"_s));
    EXPECT_FALSE(printed(u"主连接意外断开"_s)) << "a disconnect on request is no drop";
}

TEST_F(MqttSessionBrokerTest, AServerSwitchDropsTheLinkAndTheNextConnectBootstrapsAgain) {
    ASSERT_NO_FATAL_FAILURE(startWorld(/*tls=*/false));
    AppMqttSession *s = makeSession();
    ASSERT_TRUE(runTask(s->connect(), 20'000).connected);
    const int bootstraps = int(world.cloud().journal(u"/api/app/device/bootstrap"_s).size());
    // Both hosts name the same stand-in here; only the switch matters.
    AppServerFailover::instance().switchTo(true, u"test"_s);
    ASSERT_TRUE(waitUntil([&] { return !s->isConnected(); }));
    EXPECT_TRUE(printed(u"[SRV-FO] 断开 uid="_s + world.uid()));
    EXPECT_FALSE(printed(u"主连接意外断开"_s)) << "the session ended the link itself";
    ASSERT_TRUE(runTask(s->connect(), 20'000).connected);
    EXPECT_EQ(int(world.cloud().journal(u"/api/app/device/bootstrap"_s).size()), bootstraps + 1);

    // A switch while the link is down only forgets the credentials.
    runTask(s->disconnect(false));
    AppServerFailover::instance().switchTo(false, u"test"_s);
    EXPECT_FALSE(s->isConnected());
    ASSERT_TRUE(runTask(s->connect(), 20'000).connected);
    EXPECT_EQ(int(world.cloud().journal(u"/api/app/device/bootstrap"_s).size()), bootstraps + 2);
}

TEST_F(MqttSessionBrokerTest, AWrongPasswordIsTheBrokersRefusal) {
    ASSERT_NO_FATAL_FAILURE(startWorld(/*tls=*/false));
    world.cloud().setAppMqttCredentials(world.phone(), {world.appCredentials().username, u"wrong"_s});
    AppMqttSession *s = makeSession();
    const AppMqttStatus status = runTask(s->connect(), 20'000);
    EXPECT_FALSE(status.connected);
    EXPECT_TRUE(status.message.startsWith(u"Broker 拒绝连接: "_s)) << status.message.toStdString();
    EXPECT_TRUE(status.message.contains(u"not authorised"_s) || status.message.contains(u"bad user name"_s))
        << status.message.toStdString();
    EXPECT_FALSE(s->isConnected());
    // The next connect asks the cloud again.
    const int bootstraps = int(world.cloud().journal(u"/api/app/device/bootstrap"_s).size());
    runTask(s->connect(), 20'000);
    EXPECT_EQ(int(world.cloud().journal(u"/api/app/device/bootstrap"_s).size()), bootstraps + 1);
}

// A broker that accepts the connect and ends the link at once: the session
// reports the link gone, not a refusal with the name of "accepted".
TEST_F(MqttSessionBrokerTest, ALinkEndedRightAfterTheBrokerAcceptedItIsNoRefusal) {
    ASSERT_NO_FATAL_FAILURE(startWorld(/*tls=*/false));
    QTcpServer broker;
    ASSERT_TRUE(broker.listen(QHostAddress::LocalHost));
    QObject::connect(&broker, &QTcpServer::newConnection, &broker, [&broker] {
        while (QTcpSocket *socket = broker.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                // The CONNECT: answered with CONNACK "accepted", then closed.
                socket->readAll();
                socket->write(QByteArray("\x20\x02\x00\x00", 4));
                socket->disconnectFromHost();
            });
        }
    });
    world.cloud().setBroker(u"127.0.0.1"_s, broker.serverPort(), false);
    AppMqttSession *s = makeSession();
    const AppMqttStatus status = runTask(s->connect(), 20'000);
    EXPECT_FALSE(status.connected);
    EXPECT_EQ(status.message, u"MQTT 连接建立后随即断开"_s);
    // Who ended it: the broker, in order.
    EXPECT_TRUE(printed(u"[MQTT-IO] step4: accepted, then ended origin=server"_s)) << printedLines().join(u'\n').toStdString();
    EXPECT_FALSE(s->isConnected());
}

TEST_F(MqttSessionBrokerTest, ABrokerCertificateOfAnotherCaIsRefused) {
    ASSERT_NO_FATAL_FAILURE(startWorld(/*tls=*/true));
    TestCa other(u"Other Broker CA"_s);
    MosquittoBroker stranger;
    stranger.enableTls(other);
    const cloudsim::MqttCredentials app = world.appCredentials();
    stranger.addUser(app.username, app.password);
    QString error;
    ASSERT_TRUE(stranger.start(&error)) << error.toStdString();
    world.cloud().setBroker(stranger.host(), stranger.tlsPort(), true);
    AppMqttSession *s = makeSession();
    const AppMqttStatus status = runTask(s->connect(), 30'000);
    EXPECT_FALSE(status.connected);
    EXPECT_TRUE(status.message.startsWith(u"连接失败("_s)) << status.message.toStdString();
    EXPECT_TRUE(printed(u"[MQTT-IO] step3 HANDSHAKE-FAIL"_s));
    EXPECT_FALSE(printed(u"[MQTT-IO] main connected"_s));
}

TEST_F(MqttSessionBrokerTest, ASilentBrokerGivesThreeTimeOutsOnTheAppClock) {
    ASSERT_NO_FATAL_FAILURE(startWorld(/*tls=*/false));
    SilentTcpListener silent;
    world.cloud().setBroker(u"127.0.0.1"_s, silent.port(), false);
    FakeClock clock;
    AppMqttSession *s = makeSession();
    auto out = std::make_shared<std::optional<AppMqttStatus>>();
    auto run = [](QPointer<AppMqttSession> s, std::shared_ptr<std::optional<AppMqttStatus>> out) -> QCoro::Task<> {
        *out = co_await s->connect();
    };
    startDetached(run(s, out));
    const std::vector<qint64> steps = {8'000, 500, 8'000, 1'500, 8'000};
    for (size_t i = 0; i < steps.size(); ++i) {
        if (i % 2 == 0) {
            const QString attempt = u"step3: attempt=%1/3"_s.arg(i / 2 + 1);
            ASSERT_TRUE(waitUntil([&] { return printed(attempt); })) << attempt.toStdString();
        }
        pumpEvents(20);
        clock.advance(steps[i] - 1);
        pumpEvents(20);
        EXPECT_FALSE(out->has_value()) << "step " << i;
        clock.advance(1);
    }
    ASSERT_TRUE(waitUntil([&] { return out->has_value(); }));
    EXPECT_EQ((*out)->message, u"连接超时(8000ms): Broker 未在 8 秒内完成握手/认证"_s);
    EXPECT_TRUE(printed(u"[MQTT-IO] step3 TIMEOUT after 8000ms (attempt=3)"_s));
    EXPECT_TRUE(printed(u"[MQTT-IO] step3 retry attempt=2/3 in 500ms (transient)"_s));
    EXPECT_TRUE(printed(u"[MQTT-IO] step3 retry attempt=3/3 in 1500ms (transient)"_s));
}

// The owner lets a session go while it connects (a sign-out, the device
// removed, the screen closed): the connect ends at its next step as given up,
// asks the cloud nothing more, and neither the main link nor the device's
// presence link comes up, whatever the cloud or the broker answers later.
TEST_F(MqttSessionBrokerTest, ASessionLetGoWhileItConnectsBringsNoLinkUp) {
    ASSERT_NO_FATAL_FAILURE(startWorld(/*tls=*/false, /*heartbeatMs=*/0));
    const QString bootstrap = u"/api/app/device/bootstrap"_s;
    FakeClock clock;
    SilentTcpListener silent;
    struct Moment {
        const char *name;
        std::function<void()> arrange;  // before the connect
        std::function<bool()> reached;  // when the session is let go
        qint64 thenMs;                  // the application clock moves on this far afterwards
    };
    const std::vector<Moment> moments = {
        {"while the cloud answers the bootstrap",
         [&] { world.cloud().addFault(bootstrap, cloudsim::Fault::delay(300).count(1)); },
         [&] { return world.cloud().journal(bootstrap).size() == 1; }, 0},
        {"in the pause after a failed bootstrap",
         [&] { world.cloud().addFault(bootstrap, cloudsim::Fault::status(500, "{}").count(3)); },
         [&] { return printed(u"[MQTT-IO] step1 attempt=1 done"_s); }, 6'000},
        {"while the broker does not answer",
         [&] { world.cloud().setBroker(silent.host(), silent.port(), false); },
         [&] { return printed(u"[MQTT-IO] step3: attempt=1/3"_s); }, 10'000},
    };
    // The broker's log names each client's account; the cloud stand-in
    // reconnects its own whenever its broker setting changes.
    const auto appClients = [&] {
        int n = 0;
        const QString account = u"u'"_s + world.appCredentials().username + u"'"_s;
        for (const QString &line : world.broker().log().split(u'\n'))
            n += line.contains(u"New client connected"_s) && line.contains(account);
        return n;
    };
    const int clientsBefore = appClients();
    for (const Moment &m : moments) {
        SCOPED_TRACE(m.name);
        LogBuffer::resetForTests();
        world.cloud().clearJournal();
        world.cloud().clearFaults();
        world.cloud().setBroker(world.broker().host(), world.broker().port(), false);
        m.arrange();
        AppMqttSession *s = makeSession();
        auto out = std::make_shared<std::optional<AppMqttStatus>>();
        startDetached([](QPointer<AppMqttSession> s, std::shared_ptr<std::optional<AppMqttStatus>> out) -> QCoro::Task<> {
            *out = co_await s->connect();
        }(s, out));
        ASSERT_TRUE(waitUntil(m.reached, 10'000)) << printedLines().join(u'\n').toStdString();
        runTask(s->disconnect(/*tearDownPresence=*/true));
        if (m.thenMs > 0) {
            pumpEvents(20);
            clock.advance(m.thenMs);
        }
        ASSERT_TRUE(waitUntil([&] { return out->has_value(); }, 10'000)) << printedLines().join(u'\n').toStdString();
        EXPECT_TRUE((*out)->abandoned);
        EXPECT_FALSE((*out)->connected);
        EXPECT_EQ((*out)->message, u"连接已取消"_s);
        EXPECT_TRUE(printed(u"[MQTT-IO] connect abandoned: session released uid="_s + world.uid()));
        // Whatever was still on its way has arrived by now.
        pumpEvents(500);
        EXPECT_EQ(world.cloud().journal(bootstrap).size(), 1);
        EXPECT_FALSE(printed(u"[MQTT-IO] step3: attempt=2/3"_s));
        EXPECT_FALSE(printed(u"[MQTT-IO] main connected"_s));
        EXPECT_FALSE(s->isConnected());
        EXPECT_FALSE(AppPresenceHeartbeat::instance().hasConnect(world.uid()));
        EXPECT_EQ(appClients(), clientsBefore);
        DeviceStorageApi::unregisterMqttSession(world.uid());
        delete session.data();
    }
}

TEST_F(MqttSessionBrokerTest, AfterABrokerRestartTheWatchdogReconnectsAndEventsFlowOnceEach) {
    ASSERT_NO_FATAL_FAILURE(startWorld(/*tls=*/false));
    AppMqttSession *s = makeSession();
    ASSERT_TRUE(runTask(s->connect(), 20'000).connected);
    auto probe = world.probe({u"devices/"_s + world.deviceId() + u"/down/app_presence"_s});
    ASSERT_TRUE(probe);
    ASSERT_TRUE(probe->waitFor([](const QList<ProbeMessage> &m) { return m.size() >= 2; }, 8'000))
        << "the presence link publishes";

    QString error;
    ASSERT_TRUE(world.broker().restart(&error)) << error.toStdString();
    ASSERT_TRUE(waitUntil([&] { return !s->isConnected(); }, 10'000));
    EXPECT_TRUE(waitUntil([&] { return printed(u"主连接意外断开，等待看门狗重连"_s); }));

    // The home screen's watchdog, in small: reconnect whatever is down.
    QTimer watchdog;
    bool connecting = false;
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        if (connecting || s->isConnected()) return;
        connecting = true;
        startDetached([](QPointer<AppMqttSession> s, bool *flag) -> QCoro::Task<> {
            co_await s->connect();
            *flag = false;
        }(s, &connecting));
    });
    watchdog.start(300);
    ASSERT_TRUE(waitUntil([&] { return s->isConnected(); }, 20'000)) << world.broker().log().toStdString();
    watchdog.stop();

    // Events flow again, each status exactly once.
    sink.events.clear();
    ASSERT_TRUE(waitUntil([&] { return sink.count(AppDeviceCloudEventType::online) >= 3; }, 10'000));
    std::vector<qint64> seqs;
    for (const AppDeviceCloudEvent &e : sink.events)
        if (e.type == AppDeviceCloudEventType::online && e.seq) seqs.push_back(*e.seq);
    for (size_t i = 1; i < seqs.size(); ++i) EXPECT_NE(seqs[i], seqs[i - 1]) << "a status arrived twice";

    // The presence link came back by itself.
    auto after = world.probe({u"devices/"_s + world.deviceId() + u"/down/app_presence"_s});
    ASSERT_TRUE(after->waitFor([](const QList<ProbeMessage> &m) { return m.size() >= 2; }, 15'000));
}

// The hub's numbered presence commands, carried by a 1 s presence loop and
// acknowledged by the device in its status.
class PresenceCommandTest : public MqttSessionBrokerTest {
protected:
    void connectAndLoop() {
        ASSERT_NO_FATAL_FAILURE(startWorld(/*tls=*/false));
        makeSession();
        ASSERT_TRUE(runTask(session->connect(), 20'000).connected);
        QObject::connect(&loop, &QTimer::timeout, [this] {
            startDetached([](QString uid) -> QCoro::Task<> {
                co_await DeviceStorageApi::pingPresence(uid, true);
            }(world.uid()));
        });
        loop.start(1'000);
    }
    bool issue(PresenceCmdCode code, qint64 timeoutMs) {
        return runTask(DeviceStorageApi::issuePresenceCmd(world.uid(), code,
                                                          PresenceCmdOptions{.timeoutMs = timeoutMs}),
                       int(timeoutMs) + 10'000);
    }
    QTimer loop;
};

TEST_F(PresenceCommandTest, AnAcknowledgedCommandCompletesAndRidesOnEveryFrameUntilThen) {
    ASSERT_NO_FATAL_FAILURE(connectAndLoop());
    world.device().setAckMode(devicesim::AckMode::None);
    // The probe sees each publication's retain flag: a state is published as
    // a retained copy and a plain one; the worker's own ticks are plain.
    std::unique_ptr<MqttProbe> probe = world.probe({u"devices/"_s + world.deviceId() + u"/down/app_presence"_s});
    ASSERT_TRUE(probe);
    // The loop's first state changes the frame (it adds the terminal id) and
    // is published retained: let it pass before the command is issued.
    ASSERT_TRUE(probe->waitFor([](const QList<ProbeMessage> &m) {
        for (const ProbeMessage &x : m)
            if (x.payload.contains("app_session_id")) return true;
        return false;
    }, 5'000));
    pumpEvents(300);
    probe->clear();
    auto result = std::make_shared<std::optional<bool>>();
    startDetached([](QString uid, std::shared_ptr<std::optional<bool>> out) -> QCoro::Task<> {
        *out = co_await DeviceStorageApi::issuePresenceCmd(uid, PresenceCmdCode::monOff);
    }(world.uid(), result));
    pumpEvents(3'200);
    ASSERT_FALSE(result->has_value());
    int pairs = 0;
    for (const ProbeMessage &m : probe->messages()) {
        if (!m.retain) continue;
        ++pairs;
        const QJsonObject f = QJsonDocument::fromJson(m.payload).object();
        EXPECT_TRUE(f.contains(u"cmd_id"_s)) << m.payload.toStdString();
        EXPECT_EQ(f.value(u"cmd"_s).toInt(), 2) << m.payload.toStdString();
        EXPECT_EQ(f.value(u"watching_monitor"_s).toBool(true), false) << m.payload.toStdString();
        EXPECT_EQ(f.value(u"app_session_id"_s).toInt(), DeviceStorageApi::_appSessionId());
    }
    EXPECT_GE(pairs, 3) << "the command and the heartbeats that carry it";
    world.device().setAckMode(devicesim::AckMode::Normal);
    ASSERT_TRUE(waitUntil([&] { return result->has_value(); }, 8'000));
    EXPECT_TRUE(**result);
    EXPECT_TRUE(printed(u"[CMD] ack uid="_s + world.uid()));
}

TEST_F(PresenceCommandTest, AcksWithoutATerminalCountButAnotherTerminalsDoNot) {
    ASSERT_NO_FATAL_FAILURE(connectAndLoop());
    world.device().setAckMode(devicesim::AckMode::NoId);
    EXPECT_TRUE(issue(PresenceCmdCode::monOn, 8'000));
    world.device().setAckMode(devicesim::AckMode::Foreign);
    EXPECT_FALSE(issue(PresenceCmdCode::monOff, 3'000));
    EXPECT_TRUE(printed(u"[CMD] timeout uid="_s + world.uid()));
}

TEST_F(MqttSessionBrokerTest, TheCloudsLogRequestOnThePushTopicUploadsTheLog) {
    ASSERT_NO_FATAL_FAILURE(startWorld(/*tls=*/false));
    DeviceMessageHooks::onUploadAppLog = [](const QString &uid) { startDetached(AppEntry::_uploadLogsOnDemand(uid)); };
    AppMqttSession *s = makeSession();
    ASSERT_TRUE(runTask(s->connect(), 20'000).connected);
    // The push is not kept by the broker: it goes out once the session's
    // subscription is in force, which the device's presence (kept, on the
    // same topic) shows.
    ASSERT_TRUE(waitUntil([&] {
        return printed(u"[MQTT-IO] incoming topic=devices/"_s + world.deviceId() + u"/down/push"_s);
    }, 10'000));
    world.cloud().publishPush(world.deviceId(), cloudsim::CloudSim::pushMessage(u"upload_app_log"_s, world.uid()));
    EXPECT_TRUE(waitUntil([&] { return !world.cloud().journal(u"/api/app/log/upload"_s).isEmpty(); }, 10'000));
    DeviceMessageHooks::onUploadAppLog = nullptr;
}

}  // namespace

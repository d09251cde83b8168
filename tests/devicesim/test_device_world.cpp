// The in-process device world the session tests use: what the bootstrap hands
// out really signs in to the broker, over MQTT 3.1 and TLS, and reaches the
// device on the topics the reply names.
#include "../cloudsim/sim_client.h"
#include "sim_mqtt_client.h"
#include "support/devicesim_fixture.h"
#include "support/task_runner.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

using namespace devicesim;
using namespace Qt::Literals::StringLiterals;

namespace {

TEST(DeviceWorldTest, BootstrapCredentialsReachTheDeviceOverTls) {
    RAVO_REQUIRE_MOSQUITTO();
    for (const bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        DeviceWorld world;
        QString error;
        ASSERT_TRUE(world.start(tls, &error, 100)) << error.toStdString();

        SimClient http;
        const SimReply r = http.post(world.cloudInstance(), u"/api/app/device/bootstrap"_s, {{u"uid"_s, world.uid()}},
                                     world.token().toLatin1());
        ASSERT_EQ(r.status, 200) << r.body.toStdString();
        const QJsonObject mqtt = r.json().value(u"mqtt"_s).toObject();
        EXPECT_EQ(mqtt.value(u"port"_s).toInt(), tls ? world.broker().tlsPort() : world.broker().port());
        EXPECT_EQ(mqtt.value(u"tls"_s).toBool(), tls);

        // Signed in the way the client does: MQTT 3.1, the handed-out client
        // id with a run tag, every subscribe topic of the reply.
        simmqtt::Client app;
        simmqtt::Options o;
        o.host = mqtt.value(u"host"_s).toString();
        o.port = quint16(mqtt.value(u"port"_s).toInt());
        o.tls = mqtt.value(u"tls"_s).toBool();
        o.caPath = TestCa::shared().caPath();
        o.clientId = mqtt.value(u"client_id"_s).toString() + u"_a1b2c3"_s;
        o.username = mqtt.value(u"username"_s).toString();
        o.password = mqtt.value(u"password"_s).toString();
        o.protocolLevel = 3;
        for (const QJsonValue &t : r.json().value(u"topics"_s).toObject().value(u"subscribe"_s).toArray())
            app.subscribe(t.toString(), 1);
        QList<simmqtt::Message> got;
        QObject::connect(&app, &simmqtt::Client::messageReceived, [&](const simmqtt::Message &m) { got.append(m); });
        ASSERT_TRUE(app.start(o, &error)) << error.toStdString();
        ASSERT_TRUE(waitUntil([&] { return app.isConnected(); }, 10000)) << world.broker().log().toStdString();

        const QString command = r.json().value(u"topics"_s).toObject().value(u"publish"_s).toArray()[0].toString();
        EXPECT_EQ(command, u"devices/dev42/down/cmd"_s);
        const quint64 mark = world.device().lastSeq();
        app.publish(command, R"({"cmd":"get_wifi","app_session_id":7})", 1, false);
        EXPECT_TRUE(world.device().waitForKind(u"cmd"_s, 5000, mark));
        auto on = [&](const QString &suffix) {
            return std::count_if(got.begin(), got.end(),
                                 [&](const simmqtt::Message &m) { return m.topic == u"devices/dev42/"_s + suffix; });
        };
        EXPECT_TRUE(waitUntil([&] { return on(u"up/status"_s) >= 1 && on(u"up/wifi"_s) == 1; }, 5000));

        // The cloud's pushes come in on the same subscriptions.
        auto pushed = [&](const QString &type) {
            return std::count_if(got.begin(), got.end(), [&](const simmqtt::Message &m) {
                return m.topic == u"devices/dev42/down/push"_s &&
                       QJsonDocument::fromJson(m.payload).object().value(u"msg_type"_s) == type;
            });
        };
        world.cloud().publishPush(world.deviceId(), cloudsim::CloudSim::pushMessage(u"css_ready"_s, world.uid()));
        EXPECT_TRUE(waitUntil([&] { return pushed(u"css_ready"_s) == 1; }, 5000));
        // The device's reports made the cloud announce its main unit.
        EXPECT_EQ(pushed(u"mcu_presence"_s), 1);

        // A second device of the account, and the probe's view of the first.
        ASSERT_NE(world.addDevice(u"fedcba9876543210fedcba9876543210"_s, u"dev43"_s, &error), nullptr)
            << error.toStdString();
        EXPECT_TRUE(world.device(u"FEDCBA9876543210FEDCBA9876543210"_s)->isConnected());
        const std::unique_ptr<MqttProbe> probe = world.probe();
        ASSERT_TRUE(probe);
        EXPECT_TRUE(probe->waitForTopic(u"devices/dev42/up/status"_s));
        app.stop();
    }
}

// The cloud learns of the device's main unit from its reports and tells the
// apps on the push topic, retained: online with a new server session, offline
// when the device says so or its will does.
TEST(DeviceWorldTest, TheCloudAnnouncesTheDevicesMainUnitOnThePushTopic) {
    RAVO_REQUIRE_MOSQUITTO();
    DeviceWorld world;
    world.device().setStatusWill(true);
    QString error;
    ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) << error.toStdString();
    const QString push = u"devices/dev42/down/push"_s;
    const std::unique_ptr<MqttProbe> probe = world.probe({push});
    ASSERT_TRUE(probe);
    EXPECT_EQ(world.cloud().mcuOnline(world.uid()), std::nullopt);
    const auto told = [&] {
        QList<QJsonObject> out;
        for (const ProbeMessage &m : probe->messagesOn(push)) {
            EXPECT_TRUE(m.retain);
            out.append(QJsonDocument::fromJson(m.payload).object());
        }
        return out;
    };
    // Online carries the report that showed it.
    const auto presence = [&](bool online, qint64 session, const QJsonObject &status = {}) {
        QJsonObject o{{u"msg_type"_s, u"mcu_presence"_s},
                      {u"uid"_s, world.uid()},
                      {u"mcu_online"_s, online},
                      {u"server_session_id"_s, double(session)}};
        if (online) o.insert(u"status"_s, status);
        return o;
    };

    ASSERT_TRUE(world.device().publishStatus());
    ASSERT_TRUE(probe->waitFor([](const QList<ProbeMessage> &m) { return m.size() >= 1; }));
    // A further report changes nothing.
    ASSERT_TRUE(world.device().publishStatus());
    ASSERT_TRUE(waitUntil([&] { return world.device().sent().size() == 2; }, 5000));
    pumpEvents(200);
    const QJsonObject first = world.device().sent().front().json();
    EXPECT_EQ(told(), QList<QJsonObject>{presence(true, 1, first)});

    const int connects = world.device().connectCount();
    world.device().dropConnection();
    ASSERT_TRUE(probe->waitFor([](const QList<ProbeMessage> &m) { return m.size() >= 2; }));
    EXPECT_EQ(world.cloud().mcuOnline(world.uid()), std::optional<bool>(false));
    // Connected again, not still connected: the device may learn of the cut
    // only after the cloud has announced it.
    ASSERT_TRUE(waitUntil([&] { return world.device().connectCount() > connects; }, 10'000));
    ASSERT_TRUE(world.device().publishStatus());
    ASSERT_TRUE(probe->waitFor([](const QList<ProbeMessage> &m) { return m.size() >= 3; }));
    const QJsonObject again = world.device().sent().back().json();
    EXPECT_EQ(told(), (QList<QJsonObject>{presence(true, 1, first), presence(false, 1), presence(true, 2, again)}));
    EXPECT_EQ(world.cloud().serverSessionId(world.uid()), 2);
    // Told apart from the pushes the cloud counts.
    EXPECT_EQ(world.cloud().pushesDelivered(), 0);

    // An app that subscribes later learns where the main unit stands.
    const std::unique_ptr<MqttProbe> late = world.probe({push});
    ASSERT_TRUE(late);
    ASSERT_TRUE(late->waitForTopic(push));
    ASSERT_EQ(late->messagesOn(push).size(), 1);
    EXPECT_EQ(QJsonDocument::fromJson(late->messagesOn(push).front().payload).object(), presence(true, 2, again));
}

}  // namespace

// The device session's own rules that need no broker: identity, topic lists,
// command stamping, the event bus, and what commands and presence frames do
// before the session has a link.

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/log_buffer.h"
#include "hub/device_storage_api.h"
#include "messaging/app_mqtt_session.h"
#include "support/fake_clock.h"
#include "support/json_fixture.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <memory>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// The suffix keeps only ASCII letters and digits, lowercased and cut to 20 characters: "ab-12 cd"
// gives "ab12cd", and a 32-digit uid keeps its first 20. When nothing is left, as with an empty
// uid or one made of punctuation, it is the word "device". Username and client id are built on
// this same suffix.
TEST(MqttSessionIdentity, SuffixUsernameAndClientId) {
    struct Case {
        QString uid;
        QString suffix;
    };
    const std::vector<Case> cases = {
        {u"ab-12 cd"_s, u"ab12cd"_s},
        {u"-- ,;"_s, u"device"_s},
        {u""_s, u"device"_s},
        {u"0123456789ABCDEF0123456789ABCDEF"_s, u"0123456789abcdef0123"_s},
        {u"设备A1"_s, u"a1"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uid.toStdString());
        EXPECT_EQ(buildAppMqttSuffix(c.uid), c.suffix);
        EXPECT_EQ(buildAppMqttUsername(c.uid), u"ravo_vyr_app_"_s + c.suffix);
        // The client id is the username plus this run's tag. An MQTT broker closes the older
        // connection when a second one arrives with the same client id, so two runs for one device
        // need different ids.
        EXPECT_EQ(buildAppMqttClientId(c.uid), u"ravo_vyr_app_"_s + c.suffix + u"_"_s + appMqttInstanceTag());
    }
}

TEST(MqttSessionIdentity, InstanceTagIsSixHexDigitsAndAppendedOnce) {
    const QString tag = appMqttInstanceTag();
    EXPECT_TRUE(QRegularExpression(u"^[0-9a-f]{6}$"_s).match(tag).hasMatch()) << tag.toStdString();
    // A second call must give the same tag: ids built at different moments of one run have to
    // agree, and the check for a tag already present compares with it.
    EXPECT_EQ(appMqttInstanceTag(), tag);
    // Adding the tag is idempotent, so an id may pass through here twice without growing.
    EXPECT_EQ(withAppInstanceTag(u"x_"_s + tag), u"x_"_s + tag);
    EXPECT_EQ(withAppInstanceTag(u"x"_s), u"x_"_s + tag);
    // Another run's tag is not ours: ours is appended.
    EXPECT_EQ(withAppInstanceTag(u"x_zzzzzz"_s), u"x_zzzzzz_"_s + tag);
}

TEST(MqttSessionTopics, SubscribeAndCommandTopicsFromTheBootstrap) {
    struct Case {
        const char *name;
        // The loop below turns "" into a default-constructed value instead of parsing it.
        const char *topics;  // JSON, or "" for absent
        QString deviceId;
        QStringList subscribe;
        QString command;
    };
    const QString d = u"devices/X"_s;
    // Subscribe rules: empty entries are dropped, and if no topic remains, the six defaults of the
    // device are used. Otherwise the cloud's list keeps its order, and up/p2p and up/wifi are
    // appended where missing, which needs a device id. For the command topic only the first
    // publish entry counts: ["c/d","e"] gives "c/d", but ["","c/d"] gives the default down/cmd and
    // does not move on to the second entry.
    const std::vector<Case> cases = {
        {"only the status topic gets p2p and wifi appended", R"({"subscribe":["devices/X/up/status"]})", u"X"_s,
         {d + u"/up/status"_s, d + u"/up/p2p"_s, d + u"/up/wifi"_s}, d + u"/down/cmd"_s},
        {"an empty text falls back to the six defaults", R"({"subscribe":[""]})", u"X"_s,
         {d + u"/up/status"_s, d + u"/up/event"_s, d + u"/up/filelist"_s, d + u"/up/wifi"_s, d + u"/up/p2p"_s,
          d + u"/down/push"_s},
         d + u"/down/cmd"_s},
        {"present topics keep the cloud's order and are not repeated",
         R"({"subscribe":["devices/X/up/wifi","a/b","devices/X/up/p2p"],"publish":["c/d","e"]})", u"X"_s,
         {d + u"/up/wifi"_s, u"a/b"_s, d + u"/up/p2p"_s}, u"c/d"_s},
        {"an empty first publish entry falls back", R"({"publish":["","c/d"]})", u"X"_s,
         {d + u"/up/status"_s, d + u"/up/event"_s, d + u"/up/filelist"_s, d + u"/up/wifi"_s, d + u"/up/p2p"_s,
          d + u"/down/push"_s},
         d + u"/down/cmd"_s},
        {"no topics and no device id", "", u""_s, {}, u""_s},
        {"cloud topics without a device id get nothing appended", R"({"subscribe":["a"],"publish":["b"]})", u""_s,
         {u"a"_s}, u"b"_s},
        {"topics that are not an object", R"(["a"])", u"X"_s,
         {d + u"/up/status"_s, d + u"/up/event"_s, d + u"/up/filelist"_s, d + u"/up/wifi"_s, d + u"/up/p2p"_s,
          d + u"/down/push"_s},
         d + u"/down/cmd"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const OrderedJson topics = *c.topics ? json(c.topics) : OrderedJson();
        EXPECT_EQ(AppMqttSessionInternals::_parseSubscribeTopics(topics, c.deviceId), c.subscribe);
        EXPECT_EQ(AppMqttSessionInternals::_parsePublishTopic(topics, c.deviceId), c.command);
    }
}

TEST(MqttSessionCommands, TheTerminalIdIsTheLastKeyOrKeepsItsPlace) {
    // Read from the function that holds the id rather than written out, since the value belongs to
    // the run.
    const QString id = QString::number(DeviceStorageApi::_appSessionId());
    struct Case {
        const char *in;
        QString out;
    };
    // The stamp sets one key in an ordered map. A new key lands at the end; an existing one has
    // its value replaced where it stands, so in the second case the 1 becomes the real id and "z"
    // still follows it. The third case shows that non-ASCII paths come out as plain UTF-8, not as
    // escapes.
    const std::vector<Case> cases = {
        {R"({"cmd":"set_backup","enable":true})", uR"({"cmd":"set_backup","enable":true,"app_session_id":)"_s + id + u"}"_s},
        {R"({"cmd":"x","app_session_id":1,"z":2})", uR"({"cmd":"x","app_session_id":)"_s + id + uR"(,"z":2})"_s},
        {R"({"cmd":"p2p_get","path":"行车记录/前.mp4"})",
         uR"({"cmd":"p2p_get","path":"行车记录/前.mp4","app_session_id":)"_s + id + u"}"_s},
    };
    for (const Case &c : cases) {
        const OrderedJson in = json(c.in);
        const OrderedJson out = AppMqttSessionInternals::_withAppFlag(in);
        EXPECT_EQ(QString::fromUtf8(out.toJson()), c.out);
        EXPECT_EQ(in, json(c.in)) << "the caller's map is not changed";
    }
}

class MqttSessionOffline : public ::testing::Test {
protected:
    // The session state and the log lines outlive a single test, so both are cleared first. The
    // fixture's home and clock already exist here and are still there in TearDown, so both resets
    // run under them.
    void SetUp() override {
        LogBuffer::resetForTests();
        resetAppMqttSessionForTests();
    }
    void TearDown() override { resetAppMqttSessionForTests(); }
    TempHome home;
    FakeClock clock;
};

TEST_F(MqttSessionOffline, CommandsWithoutALinkAnswerWithTheirOfflineTexts) {
    std::unique_ptr<AppMqttSession> session(createAppMqttSession(u"AB12"_s, {}, {}));
    struct Case {
        const char *name;
        // A function rather than a ready task, so that each command starts only when the loop
        // reaches it and a failure carries its name.
        std::function<QCoro::Task<AppMqttCommandResult>()> call;
        QString message;
    };
    // std::function needs a copyable callable, so the lambdas take the plain pointer; the
    // unique_ptr above keeps the session alive for all of them.
    AppMqttSession *s = session.get();
    const std::vector<Case> cases = {
        {"filelist", [s] { return s->publishFilelistCommand(-2, u"1-1"_s, u"tf"_s); },
         u"Broker 未连接，无法发送文件列表命令。"_s},
        {"get_wifi", [s] { return s->publishGetWifiCommand(); }, u"Broker 未连接，无法读取热点设置。"_s},
        {"set_wifi", [s] { return s->publishSetWifiCommand(true, u"secret"_s, u"car"_s); },
         u"Broker 未连接，无法发送热点设置命令。"_s},
        {"bridge", [s] { return s->publishBridgeModeCommand(AppBridgeMode::emmc); },
         u"Broker 未连接，无法发送桥接切换命令。"_s},
        {"device", [s] { return s->publishDeviceCommand(json(R"({"cmd":"set_backup","enable":true})")); },
         u"设备离线，请等设备上线后再设置。"_s},
        {"p2p", [s] { return s->publishP2pCommand(json(R"({"cmd":"p2p_live","k":"abc"})")); },
         u"Broker 未连接，无法发送 P2P 命令。"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const AppMqttCommandResult r = runTask(c.call());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, c.message);
    }
    // The refused commands must not have opened a link on the way.
    EXPECT_FALSE(s->isConnected());
}

TEST_F(MqttSessionOffline, UploadLogParksInsteadOfFailing) {
    std::unique_ptr<AppMqttSession> session(createAppMqttSession(u"AB12"_s, {}, {}));
    // Unlike the other commands, this one answers ok without a link: the request is kept, and the
    // message says it goes out after the reconnect. A second request five seconds later, with the
    // first still parked, is accepted too.
    const AppMqttCommandResult first = runTask(session->publishUploadLogCommand());
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.message, u"连接恢复后会自动通知设备上传日志。"_s);
    EXPECT_TRUE(printed(u"[LOGUP] upload_log 暂存：主连接未连上，重连后补发 uid=AB12"_s));
    clock.advance(5'000);
    EXPECT_TRUE(runTask(session->publishUploadLogCommand()).ok);
}

TEST_F(MqttSessionOffline, PresenceBeforeTheFirstBootstrapSendsNothing) {
    std::unique_ptr<AppMqttSession> session(createAppMqttSession(u"AB12"_s, {}, {}));
    // The session was created without bootstrap data, so it has no device id to build a presence
    // topic from. All three presence calls therefore report failure rather than keeping the frame
    // for later.
    const AppMqttCommandResult state = runTask(session->publishPresenceState(AppPresenceState{.online = true}));
    EXPECT_FALSE(state.ok);
    EXPECT_EQ(state.message, u"尚未获取 device_id，无法发布 presence"_s);
    EXPECT_FALSE(runTask(session->publishAppOnline(true, u"test"_s)).ok);
    EXPECT_FALSE(session->clearPresenceKeys({u"watching_monitor"_s}));
}

TEST_F(MqttSessionOffline, EventBusDropsEventsBeforeTheFirstWatch) {
    AppDeviceCloudEvent first;
    first.topic = u"devices/X/up/status"_s;
    AppDeviceEventBus::publish(u"AB12"_s, first);

    std::vector<QString> seen;
    // The receiver is the connection's context object. It is declared after the list, so it is
    // destroyed first and the lambda can't write to a list that is gone.
    QObject receiver;
    QObject::connect(AppDeviceEventBus::watch(u"AB12"_s), &AppDeviceEventBus::published, &receiver,
                     [&seen](const AppDeviceCloudEvent &e) { seen.push_back(e.topic); });
    AppDeviceCloudEvent second;
    second.topic = u"devices/X/up/p2p"_s;
    AppDeviceEventBus::publish(u"AB12"_s, second);
    AppDeviceEventBus::publish(u"ab12"_s, first);  // another key: no case folding
    // Exactly one: the early event is not replayed to a later watcher, and the lowercase key
    // reaches a different bus.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], u"devices/X/up/p2p"_s);
}

}  // namespace

// The device stand-in against a real broker: its status reports, its answers
// to commands and presence frames in every acknowledgement mode, its journal,
// its reconnects, and the cloud stand-in's push messages.
#include "cloud_sim.h"
#include "device_sim.h"
#include "sim_mqtt_client.h"
#include "support/cloudsim_fixture.h"
#include "support/mosquitto_fixture.h"
#include "support/mqtt_probe.h"
#include "support/task_runner.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

using namespace devicesim;
using namespace Qt::Literals::StringLiterals;

namespace {

// The number travels inside the payloads, while kDeviceId is the part that appears in the topics.
// The last eight digits, 89ABCDEF, come back in the hotspot name that several tests expect.
const QString kUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
// AppPeer spells this id out in its topics, so a change here has to be made there too.
const QString kDeviceId = u"dev42"_s;
constexpr int kSid = 675;  // the app's terminal id in these tests

// QJsonObject keeps its keys sorted, so equal objects always give equal bytes. The command test
// relies on that when it compares a received payload byte for byte.
QByteArray compact(const QJsonObject &o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// A device that goes away says so as its status reports do: msg_type
// "online", online false and its version texts, so that the app reads it as
// the device's own offline report. Without seq and mcu_session_id: a will is
// fixed when the device connects, and by the time it fires those numbers are
// older than the reports sent since, which makes an offline report stale.
QJsonObject offlineReport() {
    // The reconnect test compares this object as a whole with the will, so the version texts must
    // equal those a new device starts with, and one key more or less fails the test.
    return {{u"msg_type"_s, u"online"_s},           {u"uid"_s, kUid},
            {u"online"_s, false},                     {u"mcu_version"_s, u"1.8.0"_s},
            {u"mcu_build_time"_s, u"20261120180000"_s}, {u"py_version"_s, u"2.4.1"_s},
            {u"py_build_time"_s, u"20261201093000"_s}};
}

// The app's side of the broker: an MQTT 5 probe that publishes commands and
// frames and keeps what the device sends (with retain as published).
class AppPeer {
public:
    // Calling this again replaces the probe and with it all messages kept so far, so counts start
    // from zero. The wildcard covers only what the device sends; down/push is named separately to
    // hear the cloud, and the peer's own commands and frames do not come back to it.
    bool start(const MosquittoBroker &broker) {
        probe = std::make_unique<MqttProbe>(broker.host(), broker.port(), u"app"_s, u"app-pass"_s, u"app_peer"_s);
        return probe->connect() && probe->subscribe(u"devices/dev42/up/#"_s) &&
               probe->subscribe(u"devices/dev42/down/push"_s);
    }
    // An ASSERT in a helper leaves only the helper. A failed publish marks the test as failed, but
    // the test body still runs on to its next wait.
    void command(const QJsonObject &o, int qos = 1) {
        ASSERT_TRUE(probe->publish(u"devices/dev42/down/cmd"_s, compact(o), qos, false));
    }
    void presence(const QJsonObject &o, bool retain = false) {
        ASSERT_TRUE(probe->publish(u"devices/dev42/down/app_presence"_s, compact(o), 1, retain));
    }
    QList<ProbeMessage> received() const { return probe->messages(); }
    // Parses every kept message on the topic again at each call, in order of arrival. A payload
    // that is no JSON object still takes its place, as an empty object, so indexes match the
    // messages.
    QList<QJsonObject> on(const QString &suffix) const {
        QList<QJsonObject> out;
        for (const ProbeMessage &m : probe->messagesOn(u"devices/dev42/"_s + suffix))
            out.append(QJsonDocument::fromJson(m.payload).object());
        return out;
    }
    // Waits for the n-th message on a topic (counting from the start).
    std::optional<QJsonObject> waitOn(const QString &suffix, int n = 1, int timeoutMs = 5000) {
        // To wait for the next message, a caller takes the count before it acts and asks for that
        // count plus one. With the default n of 1, a message that came long ago satisfies the wait
        // at once.
        if (!waitUntil([&] { return on(suffix).size() >= n; }, timeoutMs)) return std::nullopt;
        return on(suffix)[n - 1];
    }

    std::unique_ptr<MqttProbe> probe;
};

// Gives each test its own broker with a plain and a TLS port, an unstarted device and an app peer.
// The broker is declared first, so it is destroyed last, after both of its clients.
class DeviceSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        broker.enableTls(TestCa::shared());
        broker.addUser(u"device"_s, u"device-pass"_s);
        broker.addUser(u"app"_s, u"app-pass"_s);
        broker.addUser(u"cloud"_s, u"cloud-pass"_s);
        QString error;
        ASSERT_TRUE(broker.start(&error)) << error.toStdString();
    }

    BrokerSettings settings(bool tls = false) const {
        BrokerSettings b;
        b.host = broker.host();
        // The same broker listens on two ports, and the port has to match the tls flag. The CA
        // path is filled in either way, and a test may replace it before use.
        b.port = tls ? broker.tlsPort() : broker.port();
        b.tls = tls;
        b.caPath = TestCa::shared().caPath();
        b.username = u"device"_s;
        b.password = u"device-pass"_s;
        return b;
    }
    // The device, connected, with the app peer listening.
    void startBoth(int heartbeatMs = 0) {
        // The app subscribes before the device connects, so no early report is missed and counts
        // from the start are exact.
        ASSERT_TRUE(app.start(broker));
        device.setBroker(settings());
        // Zero means no timed reports. Many tests depend on it: they take the next status message
        // as the answer to what they just sent, or expect none at all.
        device.setHeartbeatInterval(heartbeatMs);
        ASSERT_TRUE(device.start());
        ASSERT_TRUE(device.waitConnected());
    }

    MosquittoBroker broker;
    DeviceSim device{kUid, kDeviceId};
    AppPeer app;
};

// What the device calls its hotspot when it leaves the factory, and its
// password then: the name and password the app tells the user to join with.
TEST(DeviceSimHotspotName, IsVyrAndTheLastEightDigitsOfTheNumberWhichAreThePassword) {
    // For the second row the last eight digits are 89abcdef, which become capitals in both name
    // and password. The last row has a number shorter than eight digits, whose password is the
    // whole number.
    const struct {
        QString number, name, password;
    } rows[] = {
        {u"DE30A00100000000000000000000A001"_s, u"VYR_0000A001"_s, u"0000A001"_s},
        {u"0123456789abcdef0123456789abcdef"_s, u"VYR_89ABCDEF"_s, u"89ABCDEF"_s},
        {u"A001"_s, u"VYR_********"_s, u"A001"_s},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.number.toStdString());
        EXPECT_EQ(DeviceSim::factoryHotspotName(row.number), row.name);
        // Name and password are there as soon as the object is made. Nothing connects, so this
        // test needs no fixture and runs without a broker.
        DeviceSim device(row.number, kDeviceId);
        EXPECT_EQ(device.statusObject().value(u"wifi"_s).toObject().value(u"ssid"_s).toString(), row.name);
        EXPECT_EQ(device.state().wifiPsk, row.password);
    }
}

TEST_F(DeviceSimTest, StatusReportsCarryEveryFieldTheAppReads) {
    // Set before the start, so that the very first report already carries the upload and the live
    // owner.
    device.state().upJob = u"job-7"_s;
    device.state().upTotal = 1000;
    device.state().liveOwner = 12;
    // A short heartbeat, so that the second report comes without any command to cause it.
    startBoth(50);
    const std::optional<QJsonObject> first = app.waitOn(u"up/status"_s, 1);
    const std::optional<QJsonObject> second = app.waitOn(u"up/status"_s, 2);
    ASSERT_TRUE(first && second);
    for (const char *key : {"uid", "online", "mcu_online", "mcu_session_id", "seq", "mcu_version", "mcu_build_time",
                            "py_version", "py_build_time", "vehicle_model", "tf_present", "usb_present",
                            "bridge_mode", "bridge_prefer", "capacity_mb", "disk_warn", "monitor_state",
                            "monitor_codec", "live_ready", "live_prebuf_kb", "csq", "rp", "up_job", "up_sent",
                            "up_total", "up_kbps", "up_progress", "live_owner", "wifi", "bk"})
        EXPECT_TRUE(first->contains(QString::fromLatin1(key))) << key;
    EXPECT_EQ(first->value(u"uid"_s).toString(), kUid);
    // Two reports in a row differ by exactly one in seq.
    EXPECT_EQ(first->value(u"seq"_s).toInt() + 1, second->value(u"seq"_s).toInt());
    EXPECT_EQ(first->value(u"up_job"_s).toString(), u"job-7"_s);
    // An older device without peer-to-peer leaves the key out altogether.
    EXPECT_FALSE(first->contains(u"v6"_s));
    // There are three cases to tell apart: never set leaves the key out, as checked above, while 0
    // and 1 are both sent as numbers. A zero must not be dropped as if it were unset.
    device.state().v6 = 0;
    EXPECT_EQ(device.statusObject().value(u"v6"_s), QJsonValue(0));
    device.state().v6 = 1;
    EXPECT_EQ(device.statusObject().value(u"v6"_s), QJsonValue(1));
    for (const char *key : {"en", "st", "ssid", "ch", "sta", "ip", "pol"})
        EXPECT_TRUE(first->value(u"wifi"_s).toObject().contains(QString::fromLatin1(key))) << key;
    // The hotspot's factory name: "VYR_" and the number's last 8 digits.
    EXPECT_EQ(first->value(u"wifi"_s).toObject().value(u"ssid"_s).toString(), u"VYR_89ABCDEF"_s);
    for (const char *key : {"ok", "on", "st", "why", "q", "n", "fmb", "last", "slow"})
        EXPECT_TRUE(first->value(u"bk"_s).toObject().contains(QString::fromLatin1(key))) << key;

    // Overrides reach the wire as given, wrong kinds included; null removes.
    device.state().extra = {{u"seq"_s, u"3"_s}, {u"wifi"_s, QJsonValue::Null}};
    const int before = int(app.on(u"up/status"_s).size());
    const std::optional<QJsonObject> odd = app.waitOn(u"up/status"_s, before + 1);
    ASSERT_TRUE(odd);
    // Compared as a QJsonValue, so the kind counts as well as the content: toInt() on the text "3"
    // would give 0.
    EXPECT_EQ(odd->value(u"seq"_s), QJsonValue(u"3"_s));
    EXPECT_FALSE(odd->contains(u"wifi"_s));

    // Events.
    ASSERT_TRUE(device.publishEvent(u"usb"_s, u"inserted"_s, 61000));
    const std::optional<QJsonObject> event = app.waitOn(u"up/event"_s);
    ASSERT_TRUE(event);
    // The whole object is compared, so an extra key in an event fails here.
    EXPECT_EQ(*event, QJsonObject({{u"uid"_s, kUid}, {u"media"_s, u"usb"_s}, {u"event"_s, u"inserted"_s},
                                   {u"capacity_mb"_s, 61000}}));
}

TEST_F(DeviceSimTest, SignsInWithPasswordOverTlsAndRefusesWhatItShould) {
    struct Case {
        const char *name;
        bool tls;
        QString password;
        bool otherCa;
        bool connects;
    };
    // This CA did not sign the broker's certificate. A device that trusts only this one must fail
    // to connect, although its password is right.
    TestCa otherCa(u"Other CA"_s);
    const Case cases[] = {
        {"plain", false, u"device-pass"_s, false, true},
        {"TLS", true, u"device-pass"_s, false, true},
        {"wrong password", false, u"nope"_s, false, false},
        {"broker certificate from another CA", true, u"device-pass"_s, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DeviceSim d(kUid, kDeviceId);
        BrokerSettings b = settings(c.tls);
        b.password = c.password;
        if (c.otherCa) b.caPath = otherCa.caPath();
        d.setBroker(b);
        QString error;
        // Starting succeeds even in the cases that cannot sign in: it only sets the connection
        // going, and a wrong password or certificate shows later as a device that stays
        // unconnected.
        ASSERT_TRUE(d.start(&error)) << error.toStdString();
        if (c.connects) {
            EXPECT_TRUE(d.waitConnected());
        } else {
            pumpEvents(700);  // at least one refused attempt
            EXPECT_FALSE(d.isConnected());
        }
        // Only the password case has a code to check. A bad certificate ends the attempt in the
        // TLS handshake, before the broker could answer the MQTT sign-in.
        if (c.password != u"device-pass"_s) {
            EXPECT_EQ(d.lastRefusal(), 5);  // not authorised
        }
    }
    DeviceSim d(kUid, kDeviceId);
    BrokerSettings remote = settings();
    // A host off this machine is turned down by start() itself, with an error text, and not by a
    // failed connection later on.
    remote.host = u"192.0.2.1"_s;
    d.setBroker(remote);
    QString error;
    EXPECT_FALSE(d.start(&error));
    EXPECT_TRUE(error.contains(u"loopback"_s));
}

TEST_F(DeviceSimTest, AnswersCommandsAsADeviceDoes) {
    QList<SimFile> files;
    // Clips 0 to 9 are kind 1 in hour 09, clips 10 to 19 kind 1 in hour 10, and clips 20 to 24
    // kind 4 in hour 10. The counts expected below follow: 25 in all, 10 and 15 by hour, 5 of kind
    // 4. With 20 files to a page they fill one page and leave 5 for the second.
    for (int i = 0; i < 25; ++i)
        files.append({u"TeslaCam/RecentClips/clip%1-front.mp4"_s.arg(i), 1000 + i, i < 20 ? 1 : 4,
                      i < 10 ? u"2026-12-14 09"_s : u"2026-12-14 10"_s});
    device.setFiles(u"tf"_s, files);
    // A device holds a hotspot pair code from the start, and hands it to the
    // terminal that asks.
    const QString code = device.state().localCode;
    // Eight capitals or digits, without I, O, 0 and 1, which are easily mistaken for one another.
    EXPECT_TRUE(QRegularExpression(u"^[A-HJ-NP-Z2-9]{8}$"_s).match(code).hasMatch()) << code.toStdString();
    // The same number under another device id still gets a code of its own.
    EXPECT_NE(DeviceSim(kUid, u"other"_s).state().localCode, code);
    startBoth();

    // Takes the other fields by value and adds the command word and the terminal's id, so each
    // case lists only what is special to it.
    auto cmd = [](const QString &word, QJsonObject rest = {}) {
        rest.insert(u"cmd"_s, word);
        rest.insert(u"app_session_id"_s, kSid);
        return rest;
    };
    struct Case {
        const char *name;
        QJsonObject command;
        QString replyTopic;  // empty: no reply
        std::function<void(const QJsonObject &)> check;
    };
    // The cases share one device and run in this order. get_wifi has to come before set_wifi, as
    // it expects the factory name, and the refusal after the loop expects the name that set_wifi
    // left behind.
    const Case cases[] = {
        {"first page", cmd(u"filelist"_s, {{u"req_id"_s, u"02a3-k1_tf"_s}, {u"source"_s, u"tf"_s}, {u"page"_s, 0}}),
         u"up/filelist"_s,
         [](const QJsonObject &o) {
             EXPECT_EQ(o.value(u"msg_type"_s).toString(), u"filelist_page"_s);
             EXPECT_EQ(o.value(u"req_id"_s).toString(), u"02a3-k1_tf"_s);
             EXPECT_EQ(o.value(u"page"_s).toInt(), 0);
             EXPECT_EQ(o.value(u"total_files"_s).toInt(), 25);
             EXPECT_EQ(o.value(u"eof"_s), QJsonValue(false));
             const QJsonArray f = o.value(u"files"_s).toArray();
             ASSERT_EQ(f.size(), 20);
             EXPECT_EQ(f[0].toObject().value(u"name"_s).toString(), u"clip0-front.mp4"_s);
             EXPECT_EQ(f[0].toObject().value(u"size"_s).toInt(), 1000);
         }},
        {"last page", cmd(u"filelist"_s, {{u"req_id"_s, u"r2"_s}, {u"source"_s, u"tf"_s}, {u"page"_s, 1}}),
         u"up/filelist"_s,
         [](const QJsonObject &o) {
             EXPECT_EQ(o.value(u"files"_s).toArray().size(), 5);
             EXPECT_EQ(o.value(u"eof"_s), QJsonValue(true));
         }},
        {"Sentry outline", cmd(u"filelist"_s, {{u"req_id"_s, u"r3"_s}, {u"source"_s, u"tf"_s}, {u"page"_s, -5}}),
         u"up/filelist"_s,
         [](const QJsonObject &o) {
             EXPECT_EQ(o.value(u"msg_type"_s).toString(), u"filelist_outline"_s);
             // Page -5 asks for the outline of kind 4 alone, so only hour 10 is listed, with its 5
             // files. The whole outline, page -2, has no kind key.
             EXPECT_EQ(o.value(u"kind"_s).toInt(), 4);
             EXPECT_EQ(o.value(u"total_files"_s).toInt(), 5);
             EXPECT_EQ(o.value(u"hh"_s).toArray(), QJsonArray{QJsonValue(QJsonArray{u"2026-12-14 10"_s, 5, 4, 1})});
         }},
        {"whole outline", cmd(u"filelist"_s, {{u"req_id"_s, u"r4"_s}, {u"source"_s, u"tf"_s}, {u"page"_s, -2}}),
         u"up/filelist"_s,
         [](const QJsonObject &o) {
             EXPECT_FALSE(o.contains(u"kind"_s));
             // The third number joins the kinds found in the hour: hour 09 has only kind 1, hour
             // 10 has 1 and 4, which gives 5.
             EXPECT_EQ(o.value(u"hh"_s).toArray(), QJsonArray({QJsonArray{u"2026-12-14 09"_s, 10, 1, 0},
                                                                QJsonArray{u"2026-12-14 10"_s, 15, 5, 1}}));
         }},
        {"one hour", cmd(u"filelist"_s, {{u"req_id"_s, u"r5"_s}, {u"source"_s, u"tf"_s}, {u"page"_s, -272}}),
         u"up/filelist"_s,
         [](const QJsonObject &o) {
             // The reply repeats the page number just as it was asked. Its total is that of the
             // one hour, 10 files of kind 1 and 5 of kind 4, not the 25 on the medium.
             EXPECT_EQ(o.value(u"page"_s).toInt(), -272);
             EXPECT_EQ(o.value(u"files"_s).toArray().size(), 15);
             EXPECT_EQ(o.value(u"total_files"_s).toInt(), 15);
             EXPECT_EQ(o.value(u"eof"_s), QJsonValue(true));
         }},
        {"empty medium", cmd(u"filelist"_s, {{u"req_id"_s, u"r6"_s}, {u"source"_s, u"usb"_s}, {u"page"_s, 0}}),
         u"up/filelist"_s,
         [](const QJsonObject &o) {
             EXPECT_EQ(o.value(u"source"_s).toString(), u"usb"_s);
             // No files were ever set for usb. The device still answers, with a total of zero and
             // eof true, so the app is not left waiting.
             EXPECT_EQ(o.value(u"total_files"_s).toInt(), 0);
             EXPECT_EQ(o.value(u"eof"_s), QJsonValue(true));
         }},
        {"get_wifi", cmd(u"get_wifi"_s), u"up/wifi"_s,
         [code](const QJsonObject &o) {
             EXPECT_EQ(o.value(u"msg_type"_s).toString(), u"wifi_cfg"_s);
             EXPECT_EQ(o.value(u"uid"_s).toString(), kUid);
             // The reply carries the id of the terminal that asked, next to the pair code meant
             // for it.
             EXPECT_EQ(o.value(u"local_sid"_s).toInt(), kSid);
             EXPECT_EQ(o.value(u"local_code"_s).toString(), code);
             const QJsonObject cfg = o.value(u"wifi_cfg"_s).toObject();
             for (const char *key : {"built", "en", "ssid", "psk", "ch", "st", "err", "pol", "ok", "why"})
                 EXPECT_TRUE(cfg.contains(QString::fromLatin1(key))) << key;
             EXPECT_EQ(cfg.value(u"ssid"_s).toString(), u"VYR_89ABCDEF"_s);
         }},
        {"set_wifi",
         cmd(u"set_wifi"_s, {{u"enable"_s, true}, {u"ssid"_s, u"CarNet"_s}, {u"psk"_s, u"abcdefgh"_s}}), u"up/wifi"_s,
         [](const QJsonObject &o) {
             const QJsonObject cfg = o.value(u"wifi_cfg"_s).toObject();
             EXPECT_EQ(cfg.value(u"ssid"_s).toString(), u"CarNet"_s);
             EXPECT_EQ(cfg.value(u"psk"_s).toString(), u"abcdefgh"_s);
             EXPECT_EQ(cfg.value(u"en"_s), QJsonValue(true));
             EXPECT_EQ(cfg.value(u"st"_s).toString(), u"ap_up"_s);
             EXPECT_EQ(cfg.value(u"ok"_s), QJsonValue(true));
         }},
        {"set_usb_bridge", cmd(u"set_usb_bridge"_s, {{u"mode"_s, u"usb"_s}}), u"up/status"_s,
         [](const QJsonObject &o) { EXPECT_EQ(o.value(u"bridge_mode"_s).toString(), u"usb"_s); }},
        {"set_backup", cmd(u"set_backup"_s, {{u"enable"_s, false}}), u"up/status"_s,
         [](const QJsonObject &o) {
             EXPECT_EQ(o.value(u"bk"_s).toObject().value(u"on"_s), QJsonValue(false));
             EXPECT_EQ(o.value(u"bk"_s).toObject().value(u"st"_s).toString(), u"off"_s);
         }},
        {"upload_log", cmd(u"upload_log"_s), {}, {}},
        {"p2p_live", cmd(u"p2p_live"_s, {{u"k"_s, u"c2VjcmV0"_s}}), {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the command goes out, so that the wait below accepts only a later message
        // and not the command of an earlier case.
        const quint64 mark = device.lastSeq();
        const qsizetype sentBefore = device.sent().size();
        // Also taken before the command, since the answer may arrive while the test is still
        // waiting for the journal. For a case without a reply the number is not used.
        const int replies = int(app.on(c.replyTopic.isEmpty() ? u"up/status"_s : c.replyTopic).size());
        app.command(c.command);
        const std::optional<ReceivedMessage> got = device.waitForKind(u"cmd"_s, 5000, mark);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->payload, compact(c.command));
        EXPECT_EQ(got->qos, 1);
        EXPECT_FALSE(got->retain);
        if (c.replyTopic.isEmpty()) {
            // Leaves time for a wrong answer to be sent. The comparison after it looks at all that
            // the device sent, which works only because the heartbeat is off.
            pumpEvents(50);
            EXPECT_EQ(device.sent().size(), sentBefore);
            continue;
        }
        const std::optional<QJsonObject> reply = app.waitOn(c.replyTopic, replies + 1);
        ASSERT_TRUE(reply);
        c.check(*reply);
    }
    // Every command is journalled exactly once, the two without an answer included.
    EXPECT_EQ(device.journal(u"cmd"_s).size(), qsizetype(std::size(cases)));
    // One for each filelist case above: two pages, two outlines, one hour and the empty medium.
    ASSERT_EQ(device.filelistRequests().size(), 6);
    EXPECT_FALSE(device.filelistRequests()[0].viaPresence);

    // A refused hotspot setting says why and changes nothing.
    device.setWifiRefusal(u"psk_len"_s);
    const int before = int(app.on(u"up/wifi"_s).size());
    app.command(cmd(u"set_wifi"_s, {{u"enable"_s, false}, {u"ssid"_s, u"X"_s}, {u"psk"_s, u"1"_s}}));
    const std::optional<QJsonObject> refused = app.waitOn(u"up/wifi"_s, before + 1);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->value(u"wifi_cfg"_s).toObject().value(u"ok"_s), QJsonValue(false));
    EXPECT_EQ(refused->value(u"wifi_cfg"_s).toObject().value(u"why"_s).toString(), u"psk_len"_s);
    // Still the name from the set_wifi case, not the refused "X".
    EXPECT_EQ(refused->value(u"wifi_cfg"_s).toObject().value(u"ssid"_s).toString(), u"CarNet"_s);
}

TEST_F(DeviceSimTest, AcknowledgesNumberedPresenceCommandsByMode) {
    startBoth();
    struct Case {
        AckMode mode;
        bool acks;
        std::optional<int> sid;  // expected cmd_ack_sid; none: key absent
    };
    // Foreign without a set id answers with the terminal's id plus one, here 676. NoId
    // acknowledges but leaves the id out, while None and Silent do not acknowledge at all.
    const Case cases[] = {
        {AckMode::Normal, true, kSid},
        {AckMode::Foreign, true, kSid + 1},
        {AckMode::NoId, true, std::nullopt},
        {AckMode::None, false, std::nullopt},
        {AckMode::Silent, false, std::nullopt},
    };
    int cmdId = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(ackModeName(c.mode).toStdString());
        device.setAckMode(c.mode);
        const int statuses = int(app.on(u"up/status"_s).size());
        // A fresh number for each mode. The wait below has no mark and finds the frame by this
        // number alone, so a reused one would match an earlier frame.
        ++cmdId;
        app.presence({{u"msg_type"_s, u"app_presence"_s},
                      {u"app_online"_s, true},
                      {u"app_session_id"_s, kSid},
                      {u"app_max_delay_ms"_s, 10000},
                      {u"cmd_id"_s, cmdId},
                      {u"cmd"_s, 2}});
        ASSERT_TRUE(device.waitFor([&](const ReceivedMessage &m) { return m.json().value(u"cmd_id"_s).toInt() == cmdId; }));
        if (!c.acks) {
            // Nothing at all comes: the device sends nothing else meanwhile.
            pumpEvents(150);
            EXPECT_EQ(app.on(u"up/status"_s).size(), statuses);
            continue;
        }
        const std::optional<QJsonObject> ack = app.waitOn(u"up/status"_s, statuses + 1);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->value(u"uid"_s).toString(), kUid);
        EXPECT_EQ(ack->value(u"cmd_ack"_s).toInt(), cmdId);
        // cmd_last repeats the cmd of the frame, while cmd_ack repeats its cmd_id.
        EXPECT_EQ(ack->value(u"cmd_last"_s).toInt(), 2);
        EXPECT_FALSE(ack->value(u"mcu_version"_s).toString().isEmpty());  // a full status report
        // Presence of the key is checked by itself, because toInt() gives 0 for a missing key and
        // would hide the difference.
        EXPECT_EQ(ack->contains(u"cmd_ack_sid"_s), c.sid.has_value());
        if (c.sid) {
            EXPECT_EQ(ack->value(u"cmd_ack_sid"_s).toInt(), *c.sid);
        }
    }

    // Silent also stops status reports and answers to commands.
    device.setAckMode(AckMode::Silent);
    // At this pace several reports would fall into the 150 ms below if Silent did not hold them
    // back.
    device.setHeartbeatInterval(20);
    app.command({{u"cmd"_s, u"get_wifi"_s}, {u"app_session_id"_s, kSid}});
    // Silent concerns only what the device sends: it still receives the command and journals it.
    ASSERT_TRUE(device.waitForKind(u"cmd"_s));
    const qsizetype total = app.received().size();
    pumpEvents(150);
    EXPECT_EQ(app.received().size(), total);

    // A set id takes the place of the terminal's id plus one, so the acknowledgement must now
    // carry 9.
    device.setForeignSid(9);
    device.setAckMode(AckMode::Foreign);
    const int statuses = int(app.on(u"up/status"_s).size());
    app.presence({{u"msg_type"_s, u"app_presence"_s}, {u"app_online"_s, true}, {u"app_session_id"_s, kSid},
                  {u"cmd_id"_s, 63}, {u"cmd"_s, 4}});
    // The heartbeat of 20 ms is still running, so plain reports may come before the
    // acknowledgement. The search starts behind the reports already counted and judges the first
    // one that has a cmd_ack.
    ASSERT_TRUE(waitUntil([&] {
        for (const QJsonObject &o : app.on(u"up/status"_s).mid(statuses))
            if (o.contains(u"cmd_ack"_s)) return o.value(u"cmd_ack_sid"_s).toInt() == 9;
        return false;
    }));
}

TEST_F(DeviceSimTest, PresenceFileListRequestsAreAnsweredOncePerRequest) {
    device.setFiles(u"usb"_s, {{u"a.mp4"_s, 10, 1, u"2026-12-14 09"_s}});
    startBoth();
    auto frame = [](const QString &req, int page) {
        return QJsonObject{{u"msg_type"_s, u"app_presence"_s},      {u"app_online"_s, true},
                           {u"app_session_id"_s, kSid},             {u"filelist_req_id"_s, req},
                           {u"filelist_source"_s, u"usb"_s},        {u"filelist_page"_s, page}};
    };
    // Every frame goes out twice (retained, then not) and is repeated each
    // second; the device answers each request once.
    const QList<QPair<QJsonObject, int>> steps = {
        {frame(u"r1"_s, 0), 1}, {frame(u"r1"_s, 0), 1}, {frame(u"r1"_s, -2), 2},
        {frame(u""_s, 0), 2},   {frame(u"r1"_s, -2), 3},
    };
    for (const auto &[f, replies] : steps) {
        // The frames are partly identical, so only the mark tells this one from its earlier copy
        // in the journal.
        const quint64 mark = device.lastSeq();
        app.presence(f);
        ASSERT_TRUE(device.waitForKind(u"app_presence"_s, 5000, mark));
        // At least the expected number is awaited first, and the exact number is checked after a
        // pause, so both a missing and a surplus answer are caught.
        EXPECT_TRUE(waitUntil([&] { return app.on(u"up/filelist"_s).size() >= replies; }, 3000));
        pumpEvents(50);  // and no second answer follows
        EXPECT_EQ(app.on(u"up/filelist"_s).size(), replies) << compact(f).toStdString();
    }
    const QList<QJsonObject> replies = app.on(u"up/filelist"_s);
    EXPECT_EQ(replies[0].value(u"msg_type"_s).toString(), u"filelist_page"_s);
    EXPECT_EQ(replies[1].value(u"msg_type"_s).toString(), u"filelist_outline"_s);
    EXPECT_EQ(replies[1].value(u"source"_s).toString(), u"usb"_s);
    // Repeats and the frame with the empty id do not count as requests.
    ASSERT_EQ(device.filelistRequests().size(), 3);
    EXPECT_TRUE(device.filelistRequests()[0].viaPresence);
    EXPECT_EQ(device.lastPresence().value(u"filelist_page"_s).toInt(), -2);

    // A scripted responder replaces the built-in answers.
    device.setFilelistResponder([](const FilelistRequest &r) {
        // The page is a text on purpose: a responder's objects are sent as they are, wrong kinds
        // included.
        return QList<QJsonObject>{{{u"msg_type"_s, u"filelist_page"_s}, {u"req_id"_s, r.reqId}, {u"page"_s, u"x"_s}}};
    });
    app.presence(frame(u"r9"_s, 3));
    // Three replies came before, so the scripted one is the fourth.
    const std::optional<QJsonObject> scripted = app.waitOn(u"up/filelist"_s, 4);
    ASSERT_TRUE(scripted);
    EXPECT_EQ(scripted->value(u"page"_s), QJsonValue(u"x"_s));
}

TEST_F(DeviceSimTest, JournalKeepsQosAndRetainAsDelivered) {
    ASSERT_TRUE(app.start(broker));
    // Retained before the device subscribes: delivered with the retain flag.
    const QJsonObject online{{u"msg_type"_s, u"app_presence"_s}, {u"app_online"_s, true}};
    app.presence(online, true);
    // The broker must have stored the frame before the device subscribes. Otherwise the device
    // would get it as a live message, without the retain flag.
    pumpEvents(50);
    device.setBroker(settings());
    device.setHeartbeatInterval(0);
    ASSERT_TRUE(device.start());
    ASSERT_TRUE(device.waitConnected());
    const std::optional<ReceivedMessage> stored = device.waitForKind(u"app_presence"_s);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->retain);
    EXPECT_EQ(stored->qos, 1);
    EXPECT_EQ(stored->topic, u"devices/dev42/down/app_presence"_s);
    EXPECT_EQ(stored->json(), online);

    const quint64 mark = device.lastSeq();
    // Sent with QoS 0, unlike the frame before, to show that the journal records the QoS of each
    // delivery and not a fixed one.
    app.command({{u"cmd"_s, u"set_usb_bridge"_s}, {u"mode"_s, u"tf"_s}, {u"app_session_id"_s, kSid}}, 0);
    const std::optional<ReceivedMessage> bridge = device.waitForKind(u"cmd"_s, 5000, mark);
    ASSERT_TRUE(bridge);
    EXPECT_EQ(bridge->qos, 0);
    EXPECT_FALSE(bridge->retain);
    // The numbers run through all topics together, so a later command ranks above an earlier
    // presence frame.
    EXPECT_GT(bridge->seq, stored->seq);
    EXPECT_GT(bridge->receivedAtMs, 0);

    device.clearJournal();
    EXPECT_TRUE(device.journal().isEmpty());
    app.presence(online);
    // No mark is needed here, since the journal was emptied and only the new frame can match.
    const std::optional<ReceivedMessage> later = device.waitForKind(u"app_presence"_s);
    ASSERT_TRUE(later);
    // The same payload as the stored frame, but published live to a subscription that already
    // exists, so the flag is off.
    EXPECT_FALSE(later->retain);
    EXPECT_GT(later->seq, bridge->seq);  // numbering goes on
}

TEST_F(DeviceSimTest, ReconnectsAfterADroppedLinkAndABrokerRestart) {
    // Has to come before the start, because a will is handed to the broker as part of signing in.
    device.setStatusWill(true);
    startBoth();
    EXPECT_EQ(device.connectCount(), 1);

    // A cut link: the broker publishes the retained offline will.
    device.dropConnection();
    // With the heartbeat off the device reports nothing by itself on connecting, so the first
    // status message is the will.
    const std::optional<QJsonObject> will = app.waitOn(u"up/status"_s);
    ASSERT_TRUE(will);
    EXPECT_EQ(*will, offlineReport());
    EXPECT_TRUE(app.probe->messagesOn(u"devices/dev42/up/status"_s).front().retain);
    ASSERT_TRUE(waitUntil([&] { return device.connectCount() == 2 && device.isConnected(); }, 8000));

    // The broker goes away and comes back on the same port: the device signs
    // in again and its subscriptions are renewed.
    broker.stop();
    // The loss has to be noticed before the broker returns. Otherwise the wait for a connection
    // below could be met by the old state.
    ASSERT_TRUE(waitUntil([&] { return !device.isConnected(); }, 5000));
    QString error;
    ASSERT_TRUE(broker.start(&error)) << error.toStdString();
    ASSERT_TRUE(waitUntil([&] { return device.isConnected(); }, 10000));
    EXPECT_EQ(device.connectCount(), 3);
    // The old probe lost its connection with the broker, so the peer starts anew.
    ASSERT_TRUE(app.start(broker));
    const quint64 mark = device.lastSeq();
    app.command({{u"cmd"_s, u"upload_log"_s}, {u"app_session_id"_s, kSid}});
    // This command has no reply, so the journal is the proof that it arrived, which it can only do
    // through a renewed subscription.
    EXPECT_TRUE(device.waitForKind(u"cmd"_s, 5000, mark));
}

// The device is never started here. The cloud publishes to the topic of its id, and the app peer
// is the one who listens.
TEST_F(DeviceSimTest, CloudPushesReachThePushTopic) {
    CloudSimInstance cloud;
    cloudsim::CloudSim &sim = cloud.sim();
    sim.setCloudMqttCredentials({u"cloud"_s, u"cloud-pass"_s});
    // The cloud signs in with its own login and over the TLS port, while the app peer uses the
    // plain port of the same broker.
    sim.setBroker(broker.host(), broker.tlsPort(), true, TestCa::shared().caPath());
    // The peer must be subscribed before the first push, because pushes are not retained and a
    // late listener would miss them.
    ASSERT_TRUE(app.start(broker));

    sim.publishPush(kDeviceId, cloudsim::CloudSim::pushMessage(u"upload_app_log"_s, kUid));
    sim.publishPush(kDeviceId, cloudsim::CloudSim::pushMessage(u"css_ready"_s));
    sim.publishPush(kDeviceId, {{u"msg_type"_s, u"feedback_reply"_s}, {u"ticket_id"_s, 5}});
    // Publishing does not wait for delivery, so the test waits for the cloud's own count before it
    // checks that nothing is left in the queue.
    ASSERT_TRUE(waitUntil([&] { return sim.pushesDelivered() == 3; }, 8000));
    EXPECT_EQ(sim.pushesWaiting(), 0);
    // The cloud's count may run ahead of what has reached the peer. Once the third push is here,
    // the two before it are as well.
    const std::optional<QJsonObject> third = app.waitOn(u"down/push"_s, 3);
    ASSERT_TRUE(third);
    const QList<QJsonObject> pushes = app.on(u"down/push"_s);
    EXPECT_EQ(pushes[0], QJsonObject({{u"msg_type"_s, u"upload_app_log"_s}, {u"uid"_s, kUid}}));
    // A push made without a number has no uid key at all, rather than an empty one.
    EXPECT_EQ(pushes[1], QJsonObject({{u"msg_type"_s, u"css_ready"_s}}));
    EXPECT_EQ(pushes[2].value(u"ticket_id"_s).toInt(), 5);
    // Only the cloud publishes in this test, so everything the peer received is one of these
    // pushes.
    for (const ProbeMessage &m : app.received()) {
        EXPECT_EQ(m.qos, 1);
        EXPECT_FALSE(m.retain);
    }
}

}  // namespace

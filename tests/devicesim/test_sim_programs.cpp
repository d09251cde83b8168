// The two stand-ins as programs of their own (the demo's form): the cloud's
// device bootstrap and push options, and the device's options, against a
// real broker.
#include "../cloudsim/sim_client.h"
#include "support/mosquitto_fixture.h"
#include "support/mqtt_probe.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>

using namespace Qt::Literals::StringLiterals;

namespace {

// Upper-case form of the 32 hex digits. One test passes them to the device program in lower case
// and still expects this form in its reports.
const QString kSimProgramsUid = u"0123456789ABCDEF0123456789ABCDEF"_s;

// Gives each test its own TLS-enabled broker and a probe that listens to everything below
// devices/dev42/. The programs under test connect to the broker's TLS port with their own
// accounts, while the probe uses the other port and the "probe" account, so it sees the traffic
// from outside.
class SimPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        broker.enableTls(TestCa::shared());
        for (const auto &[user, pass] : QList<QPair<QString, QString>>{
                 {u"cloud"_s, u"cloud-pass"_s}, {u"device"_s, u"device-pass"_s}, {u"probe"_s, u"probe-pass"_s}})
            ASSERT_TRUE(broker.addUser(user, pass));
        QString error;
        ASSERT_TRUE(broker.start(&error)) << error.toStdString();
        probe = std::make_unique<MqttProbe>(broker.host(), broker.port(), u"probe"_s, u"probe-pass"_s);
        ASSERT_TRUE(probe->connect());
        // The subscription is in place before a test starts a program. Pushes are not retained, so
        // one sent before this point would be lost to the probe.
        ASSERT_TRUE(probe->subscribe(u"devices/dev42/#"_s));
    }
    // Runs also when an ASSERT has ended the test body early, so a program that is still up does
    // not outlive its test.
    void TearDown() override {
        for (QProcess *p : {&process, &other}) {
            // A slot that was not used, or whose program has already exited, has nothing to stop.
            if (p->state() == QProcess::NotRunning) continue;
            p->kill();
            // kill() only asks for the end; waiting lets the process be gone before its QProcess
            // is destroyed.
            p->waitForFinished(5000);
        }
    }
    // Reads stdout until `text` shows up (real time, at most `timeoutMs`).
    static bool readUntil(QProcess &p, QByteArray &out, const QByteArray &text, int timeoutMs = 20000) {
        // The output is added to `out` and the search covers all of it, so a text split over two
        // reads is still found, and lines that came before `text` stay available to later checks.
        return waitUntil(
            [&] {
                // Lets QProcess take in output without a running event loop. The result is ignored
                // because 20 ms without data only means another round.
                p.waitForReadyRead(20);
                out += p.readAllStandardOutput();
                return out.contains(text);
            },
            timeoutMs);
    }
    // Gives the first matching line without its newline, or an empty array when there is none.
    // Splitting that empty array yields a single element, so the size checks of the callers catch
    // a missing line.
    static QByteArray lineStarting(const QByteArray &out, const QByteArray &prefix) {
        for (const QByteArray &line : out.split('\n'))
            if (line.startsWith(prefix)) return line;
        return {};
    }

    // Declared first and so destroyed last, after the probe and both process objects that talk to
    // it.
    MosquittoBroker broker;
    std::unique_ptr<MqttProbe> probe;
    QProcess process;
    // A second slot for short runs while `process` stays up.
    QProcess other;
};

TEST_F(SimPrograms, CloudBindsDevicesPrintsBrokerAccountsAndPushes) {
    // The values belong together: --user ends with the token used for the HTTP request below,
    // --bind ties that user's phone number and the device number to dev42, and --push names the
    // same device id, a message type and the uid that goes into the message.
    process.start(
        QStringLiteral(RAVO_CLOUDSIM_BINARY),
        {u"--cert"_s, TestCa::shared().certPath(), u"--key"_s, TestCa::shared().keyPath(), u"--print-port"_s,
         u"--quiet"_s, u"--user"_s, u"13800138000:secret1:Alice:tok123"_s, u"--bind"_s,
         u"13800138000:"_s + kSimProgramsUid + u":dev42"_s, u"--broker"_s, u"127.0.0.1:%1:tls"_s.arg(broker.tlsPort()),
         u"--broker-ca"_s, TestCa::shared().caPath(), u"--cloud-mqtt"_s, u"cloud:cloud-pass"_s, u"--print-mqtt"_s,
         u"--push"_s, u"dev42:upload_app_log:"_s + kSimProgramsUid});
    ASSERT_TRUE(process.waitForStarted(5000));
    QByteArray out;
    // Waits only for the start of the port line. The account lines are looked up right after it,
    // so they have to be printed before the port.
    ASSERT_TRUE(readUntil(process, out, "port ")) << out.toStdString();
    EXPECT_TRUE(out.contains("mqtt cloud cloud cloud-pass\n"));
    // "mqtt app 13800138000 <name> <password>" splits into five parts, which puts the name at
    // index 3 and the password at index 4. The device line also carries dev42 and so has six.
    const QList<QByteArray> app = lineStarting(out, "mqtt app 13800138000 ").split(' ');
    ASSERT_EQ(app.size(), 5) << out.toStdString();
    const QList<QByteArray> device =
        lineStarting(out, "mqtt device " + kSimProgramsUid.toLatin1() + " dev42 ").split(' ');
    ASSERT_EQ(device.size(), 6) << out.toStdString();

    // The bootstrap hands out the broker of --broker and the printed account.
    ASSERT_TRUE(waitUntil([&] {
        process.waitForReadyRead(20);
        out += process.readAllStandardOutput();
        // The digits may arrive after "port " does. Without waiting for the newline, a cut-off
        // number could be taken for the port.
        return out.indexOf('\n', out.indexOf("port ")) > 0;
    }, 5000));
    const quint16 port = quint16(lineStarting(out, "port ").mid(5).toUInt());
    SimClient http;
    const SimReply r = http.send(QUrl(u"https://127.0.0.1:%1/api/app/device/bootstrap"_s.arg(port)), "POST",
                                 R"({"uid":"0123456789ABCDEF0123456789ABCDEF"})", {{"Authorization", "Bearer tok123"}});
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    const QJsonObject mqtt = r.json().value(u"mqtt"_s).toObject();
    EXPECT_EQ(mqtt.value(u"port"_s).toInt(), broker.tlsPort());
    EXPECT_EQ(mqtt.value(u"tls"_s), QJsonValue(true));
    EXPECT_EQ(mqtt.value(u"username"_s).toString().toLatin1(), app[3]);
    EXPECT_EQ(mqtt.value(u"password"_s).toString().toLatin1(), app[4]);
    EXPECT_EQ(r.json().value(u"device_id"_s).toString(), u"dev42"_s);

    // --push goes out once the cloud's broker link is up; stdin lines add more.
    ASSERT_TRUE(probe->waitForTopic(u"devices/dev42/down/push"_s, 10000));
    process.write("push dev42 {\"msg_type\":\"feedback_reply\"}\n");
    process.write("push dev42 not-json\n");
    // Counts all messages below devices/dev42/, here the one from --push and the valid line from
    // stdin. The text that is not JSON must not add a third, which the exact count on the push
    // topic checks.
    ASSERT_TRUE(probe->waitFor([](const QList<ProbeMessage> &all) { return all.size() >= 2; }, 10000));
    const QList<ProbeMessage> pushes = probe->messagesOn(u"devices/dev42/down/push"_s);
    ASSERT_EQ(pushes.size(), 2);
    EXPECT_EQ(pushes[0].payload, R"({"msg_type":"upload_app_log","uid":"0123456789ABCDEF0123456789ABCDEF"})");
    EXPECT_EQ(pushes[1].payload, R"({"msg_type":"feedback_reply"})");
    for (const ProbeMessage &m : pushes) {
        EXPECT_EQ(m.qos, 1);
        EXPECT_FALSE(m.retain);
    }
    EXPECT_TRUE(readUntil(process, out, "push devices/dev42/down/push\n"));
}

TEST_F(SimPrograms, DeviceProgramReportsAndAnswers) {
    // The lower-case uid checks that the program brings it to upper case. The heartbeat of 100 ms
    // keeps the wait for a status report short.
    process.start(
        QStringLiteral(RAVO_DEVICESIM_BINARY),
        {u"--uid"_s, kSimProgramsUid.toLower(), u"--device-id"_s, u"dev42"_s, u"--port"_s,
         QString::number(broker.tlsPort()), u"--ca"_s, TestCa::shared().caPath(), u"--username"_s, u"device"_s,
         u"--password"_s, u"device-pass"_s, u"--heartbeat-ms"_s, u"100"_s, u"--ack-mode"_s, u"noid"_s});
    ASSERT_TRUE(process.waitForStarted(5000));
    QByteArray out;
    ASSERT_TRUE(readUntil(process, out, "connected\n")) << process.readAllStandardError().toStdString();
    ASSERT_TRUE(probe->waitForTopic(u"devices/dev42/up/status"_s));
    EXPECT_EQ(QJsonDocument::fromJson(probe->messagesOn(u"devices/dev42/up/status"_s)[0].payload)
                  .object()
                  .value(u"uid"_s)
                  .toString(),
              kSimProgramsUid);

    ASSERT_TRUE(probe->publish(u"devices/dev42/down/app_presence"_s,
                               R"({"msg_type":"app_presence","app_online":true,"app_session_id":5,"cmd_id":3,"cmd":2})",
                               1, false));
    ASSERT_TRUE(probe->waitFor([](const QList<ProbeMessage> &all) {
        // The probe also receives its own command, which has "cmd_id":3 but no "cmd_ack", so it is
        // passed over. The first message that acknowledges command 3 decides, and in the "noid"
        // mode it must not carry cmd_ack_sid.
        for (const ProbeMessage &m : all)
            if (m.payload.contains("\"cmd_ack\":3")) return !m.payload.contains("cmd_ack_sid");
        return false;
    }));

    // One faulty command line with the exit code it must give; `error` need only be a part of what
    // is written to stderr.
    struct Case {
        const char *name;
        QStringList args;
        int exitCode;
        QByteArray error;
    };
    // Unusable options end with exit code 2, the refused broker host with 1. "0123" has four
    // digits where 32 are needed, so it gets the same message as a missing device id.
    const Case cases[] = {
        {"no device id", {u"--uid"_s, kSimProgramsUid}, 2, "--uid (32 hex digits) and --device-id are required"},
        {"short device number", {u"--uid"_s, u"0123"_s, u"--device-id"_s, u"d"_s}, 2, "--device-id are required"},
        {"unknown ack mode",
         {u"--uid"_s, kSimProgramsUid, u"--device-id"_s, u"d"_s, u"--ack-mode"_s, u"later"_s},
         2,
         "--ack-mode takes"},
        {"broker not on loopback",
         {u"--uid"_s, kSimProgramsUid, u"--device-id"_s, u"d"_s, u"--host"_s, u"192.0.2.1"_s},
         1,
         "not a loopback address"},
        {"two passwords",
         {u"--uid"_s, kSimProgramsUid, u"--device-id"_s, u"d"_s, u"--password"_s, u"a"_s, u"--password-file"_s,
          u"/dev/null"_s},
         2,
         "--password and --password-file exclude each other"},
        {"missing password file",
         {u"--uid"_s, kSimProgramsUid, u"--device-id"_s, u"d"_s, u"--password-file"_s, u"/nonexistent/password"_s},
         2,
         "cannot read --password-file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        other.start(QStringLiteral(RAVO_DEVICESIM_BINARY), c.args);
        // Each run has to end by itself before the same QProcess can be started again, so a
        // program that keeps running fails here.
        ASSERT_TRUE(other.waitForFinished(10000));
        EXPECT_EQ(other.exitCode(), c.exitCode);
        EXPECT_TRUE(other.readAllStandardError().contains(c.error));
    }
}

// --offline (the demo's second device) leaves what a device that went away
// leaves: a retained offline report in the form of its status reports
// (msg_type "online", online false, its version texts), which the app reads
// as the device saying it is offline, not as an unreadable heartbeat.
TEST_F(SimPrograms, DeviceProgramOfflineLeavesARetainedOfflineReport) {
    process.start(QStringLiteral(RAVO_DEVICESIM_BINARY),
                  {u"--uid"_s, kSimProgramsUid, u"--device-id"_s, u"dev42"_s, u"--port"_s,
                   QString::number(broker.tlsPort()), u"--ca"_s, TestCa::shared().caPath(), u"--username"_s,
                   u"device"_s, u"--password"_s, u"device-pass"_s, u"--offline"_s, u"--quiet"_s});
    ASSERT_TRUE(process.waitForStarted(5000));
    QByteArray out;
    // Even with --quiet this line is printed. Waiting for it before the second probe subscribes
    // means the report has been dealt with by then.
    ASSERT_TRUE(readUntil(process, out, "offline\n")) << process.readAllStandardError().toStdString();

    // Someone who subscribes later gets it from the broker.
    MqttProbe later(broker.host(), broker.port(), u"probe"_s, u"probe-pass"_s, u"later_probe"_s);
    ASSERT_TRUE(later.connect());
    ASSERT_TRUE(later.subscribe(u"devices/dev42/up/status"_s));
    ASSERT_TRUE(later.waitForTopic(u"devices/dev42/up/status"_s, 10000));
    const ProbeMessage kept = later.messagesOn(u"devices/dev42/up/status"_s).front();
    // A broker sets this flag on a message it had stored and delivers because of a new
    // subscription. The fixture's probe, subscribed beforehand, could not show the difference.
    EXPECT_TRUE(kept.retain);
    const QJsonObject report = QJsonDocument::fromJson(kept.payload).object();
    EXPECT_EQ(report.value(u"msg_type"_s), QJsonValue(u"online"_s)) << kept.payload.toStdString();
    // Compared as a JSON value, so a missing field fails; toBool() would turn it into false and
    // pass.
    EXPECT_EQ(report.value(u"online"_s), QJsonValue(false));
    EXPECT_EQ(report.value(u"uid"_s), QJsonValue(kSimProgramsUid));
    EXPECT_FALSE(report.value(u"mcu_version"_s).toString().isEmpty());
    EXPECT_FALSE(report.value(u"py_version"_s).toString().isEmpty());
}

// The password from a file, which other users cannot read as they can a
// command line: its first line, without the line's end.
TEST_F(SimPrograms, DeviceProgramReadsItsPasswordFromAFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath(u"password"_s));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The second line makes the check sharp: if it, or the newline, became part of the password,
    // it would no longer match the broker's account and "connected" would not appear.
    file.write("device-pass\nnot part of it\n");
    // Closing writes the buffered text out before the program opens the file.
    file.close();
    process.start(QStringLiteral(RAVO_DEVICESIM_BINARY),
                  {u"--uid"_s, kSimProgramsUid, u"--device-id"_s, u"dev42"_s, u"--port"_s,
                   QString::number(broker.tlsPort()), u"--ca"_s, TestCa::shared().caPath(), u"--username"_s,
                   u"device"_s, u"--password-file"_s, file.fileName(), u"--heartbeat-ms"_s, u"100"_s});
    ASSERT_TRUE(process.waitForStarted(5000));
    QByteArray out;
    ASSERT_TRUE(readUntil(process, out, "connected\n")) << process.readAllStandardError().toStdString();
    EXPECT_TRUE(probe->waitForTopic(u"devices/dev42/up/status"_s));
}

}  // namespace

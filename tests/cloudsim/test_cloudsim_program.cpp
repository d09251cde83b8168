// The stand-alone program: options, seeding and what it prints.
#include "sim_client.h"

#include <gtest/gtest.h>

#include <QProcess>

using namespace Qt::Literals::StringLiterals;

namespace {

class CloudSimProgram : public ::testing::Test {
protected:
    void TearDown() override {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // Starts the program and reads its stdout up to the "port" line.
    quint16 start(const QStringList &extra) {
        process.start(QStringLiteral(RAVO_CLOUDSIM_BINARY),
                      QStringList{u"--cert"_s, TestCa::shared().certPath(), u"--key"_s, TestCa::shared().keyPath(),
                                  u"--print-port"_s, u"--quiet"_s} +
                          extra);
        if (!process.waitForStarted(5000)) return 0;
        while (!stdoutText.contains("port ")) {
            if (!process.waitForReadyRead(10000)) return 0;
            stdoutText += process.readAllStandardOutput();
        }
        while (!stdoutText.endsWith('\n') && process.waitForReadyRead(1000))
            stdoutText += process.readAllStandardOutput();
        for (const QByteArray &line : stdoutText.split('\n'))
            if (line.startsWith("port ")) return quint16(line.mid(5).toUInt());
        return 0;
    }

    QProcess process;
    QByteArray stdoutText;
};

TEST_F(CloudSimProgram, ServesSeededAccountsAndPrintsCodes) {
    const quint16 port = start(
        {u"--user"_s, u"13800138000:secret1:Alice:tok123"_s, u"--sms-code"_s, u"111111"_s, u"--health"_s, u"503"_s});
    ASSERT_NE(port, 0) << stdoutText.toStdString() << process.readAllStandardError().toStdString();
    EXPECT_TRUE(stdoutText.contains("user 13800138000 token tok123\n"));

    SimClient client;
    auto url = [port](const QString &path) { return QUrl(u"https://127.0.0.1:%1%2"_s.arg(port).arg(path)); };
    EXPECT_EQ(client.send(url(u"/api/health"_s), "GET").status, 503);
    const SimReply profile =
        client.send(url(u"/api/app/user/profile"_s), "GET", {}, {{"Authorization", "Bearer tok123"}});
    EXPECT_EQ(profile.status, 200);
    EXPECT_EQ(profile.json().value(u"display_name"_s).toString(), u"Alice"_s);
    EXPECT_EQ(profile.json().value(u"membership"_s).toObject().value(u"level"_s).toString(), u"free"_s);

    client.send(url(u"/api/app/sms/send"_s), "POST", R"({"phone":"13800138000","purpose":"login"})");
    ASSERT_TRUE(waitUntil([&] {
        process.waitForReadyRead(50);
        stdoutText += process.readAllStandardOutput();
        return stdoutText.contains("sms 13800138000 login 111111\n");
    }, 20000));
    const SimReply signedIn =
        client.send(url(u"/api/app/login/sms"_s), "POST", R"({"phone":"13800138000","code":"111111"})");
    EXPECT_EQ(signedIn.code(), 0);
}

TEST_F(CloudSimProgram, RefusesBadOptions) {
    struct Case {
        const char *name;
        QStringList args;
        int exitCode;
        QByteArray error;
    };
    const Case cases[] = {
        {"address not loopback", {u"--host"_s, u"0.0.0.0"_s}, 1, "0.0.0.0 is not a loopback address"},
        {"user without password", {u"--user"_s, u"13800138000"_s}, 2, "bad --user 13800138000"},
        {"unknown health mode", {u"--health"_s, u"maybe"_s}, 2, "--health takes ok, 503 or drop"},
        {"port out of range", {u"--port"_s, u"70000"_s}, 2, "bad --port"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QProcess p;
        p.start(QStringLiteral(RAVO_CLOUDSIM_BINARY),
                QStringList{u"--cert"_s, TestCa::shared().certPath(), u"--key"_s, TestCa::shared().keyPath()} + c.args);
        ASSERT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), c.exitCode);
        EXPECT_TRUE(p.readAllStandardError().contains("ravo_cloudsim: " + c.error));
    }
}

}  // namespace

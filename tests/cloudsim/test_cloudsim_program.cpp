// The stand-alone program: options, seeding and what it prints.
#include "sim_client.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Runs the stand-alone program as a child process and checks its exit code, its output, the files
// it writes and its answers to real HTTPS requests. start() launches it with the shared test
// certificate and returns the port it reports, which the tests then address through a SimClient.
// The process and stdoutText are shared by the fixture: what start() reads is added to stdoutText,
// so later checks search the whole output so far. A test that starts the program twice must end
// the first run and clear the text in between.
class CloudSimProgram : public ::testing::Test {
protected:
    // This also runs after a failed ASSERT, which leaves the test body early, so the program does
    // not outlive its test.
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
        // Each failure returns 0, which callers assert against, since a listening socket never has
        // port 0.
        if (!process.waitForStarted(5000)) return 0;
        while (!stdoutText.contains("port ")) {
            // The wait also fails when the program exits, so refused options end the loop early
            // instead of hanging. The ten seconds apply to each wait, not to the whole start.
            if (!process.waitForReadyRead(10000)) return 0;
            stdoutText += process.readAllStandardOutput();
        }
        // A read can stop in the middle of a line, say at "port 43" of "port 43121", and would
        // then give the wrong port. Reading on to a newline prevents that, and a second without
        // output ends the attempt.
        while (!stdoutText.endsWith('\n') && process.waitForReadyRead(1000))
            stdoutText += process.readAllStandardOutput();
        // "port 43121" gives 43121 because mid(5) drops the word and its space. Text that is no
        // number gives 0, the same as a failed start.
        for (const QByteArray &line : stdoutText.split('\n'))
            if (line.startsWith("port ")) return quint16(line.mid(5).toUInt());
        return 0;
    }

    QProcess process;
    // start() only appends here. A "port" line left from an earlier run would satisfy its loop at
    // once and hand back the old port.
    QByteArray stdoutText;
};

TEST_F(CloudSimProgram, ServesSeededAccountsAndPrintsCodes) {
    // The fourth part of --user fixes the token, so the test can send it as a bearer token without
    // signing in first.
    const quint16 port = start({u"--user"_s, u"13800138000:secret1:Alice:tok123"_s, u"--print-token"_s,
                                u"--sms-code"_s, u"111111"_s, u"--health"_s, u"503"_s});
    ASSERT_NE(port, 0) << stdoutText.toStdString() << process.readAllStandardError().toStdString();
    EXPECT_TRUE(stdoutText.contains("user 13800138000 token tok123\n"));

    SimClient client;
    auto url = [port](const QString &path) { return QUrl(u"https://127.0.0.1:%1%2"_s.arg(port).arg(path)); };
    // The 503 is confined to the health path; the profile request below still gets 200 from the
    // same program.
    EXPECT_EQ(client.send(url(u"/api/health"_s), "GET").status, 503);
    const SimReply profile =
        client.send(url(u"/api/app/user/profile"_s), "GET", {}, {{"Authorization", "Bearer tok123"}});
    EXPECT_EQ(profile.status, 200);
    EXPECT_EQ(profile.json().value(u"display_name"_s).toString(), u"Alice"_s);
    EXPECT_EQ(profile.json().value(u"membership"_s).toObject().value(u"level"_s).toString(), u"free"_s);

    client.send(url(u"/api/app/sms/send"_s), "POST", R"({"phone":"13800138000","purpose":"login"})");
    // The pipe delivers the line independently of the HTTP answer, so the test polls for it.
    // Appending to stdoutText means a line split over two reads is still found.
    ASSERT_TRUE(waitUntil([&] {
        process.waitForReadyRead(50);
        stdoutText += process.readAllStandardOutput();
        return stdoutText.contains("sms 13800138000 login 111111\n");
    }, 20000));
    const SimReply signedIn =
        client.send(url(u"/api/app/login/sms"_s), "POST", R"({"phone":"13800138000","code":"111111"})");
    EXPECT_EQ(signedIn.code(), 0);
}

// Tokens and broker passwords are printed only when asked for; --secrets puts
// them in a file of the owner's alone (one left there before is replaced, its
// looser mode with it), written whole before the program listens.
TEST_F(CloudSimProgram, KeepsTokensAndBrokerPasswordsInAnOwnerOnlyFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(u"accounts"_s);
    {
        // The older file is readable by group and others. Writing into it in place would keep that
        // mode and fail the 0600 check, and keeping its text would break the line count.
        QFile earlier(path);
        ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
        earlier.write("stale\n");
        earlier.close();
        ASSERT_TRUE(earlier.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    }
    const QString uid = u"0123456789ABCDEF0123456789ABCDEF"_s;
    const quint16 port = start({u"--user"_s, u"13800138000:secret1:Alice:tok123"_s, u"--bind"_s,
                                u"13800138000:"_s + uid + u":dev42"_s, u"--secrets"_s, path});
    ASSERT_NE(port, 0) << stdoutText.toStdString() << process.readAllStandardError().toStdString();
    EXPECT_FALSE(stdoutText.contains("tok123")) << stdoutText.toStdString();
    EXPECT_FALSE(stdoutText.contains("mqtt ")) << stdoutText.toStdString();

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(QFile::exists(path + u".part"_s));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    ASSERT_EQ(lines.size(), 5) << "four lines and the end of the last";
    EXPECT_EQ(lines[0], "user 13800138000 token tok123");
    const QList<QByteArray> cloud = lines[1].split(' ');
    const QList<QByteArray> app = lines[2].split(' ');
    const QList<QByteArray> device = lines[3].split(' ');
    // The sizes are asserted before the fields are indexed, because QList does not allow an index
    // past its end. The password is the last field of each line: the fourth, fifth and sixth.
    ASSERT_EQ(cloud.size(), 4);
    ASSERT_EQ(app.size(), 5);
    ASSERT_EQ(device.size(), 6);
    EXPECT_EQ(cloud.mid(0, 3), (QList<QByteArray>{"mqtt", "cloud", "ravo_cloud"}));
    EXPECT_EQ(app.mid(0, 4), (QList<QByteArray>{"mqtt", "app", "13800138000", "app_13800138000"}));
    EXPECT_EQ(device.mid(0, 5), (QList<QByteArray>{"mqtt", "device", uid.toLatin1(), "dev42", "device_dev42"}));
    // Only the length of the passwords is checked, so the test does not depend on their values.
    for (const QByteArray &password : {cloud[3], app[4], device[5]}) EXPECT_GE(password.size(), 16);
    EXPECT_TRUE(lines[4].isEmpty());

    // The same accounts as --print-mqtt shows, which the broker checks.
    QProcess printing;
    printing.start(QStringLiteral(RAVO_CLOUDSIM_BINARY),
                   {u"--cert"_s, TestCa::shared().certPath(), u"--key"_s, TestCa::shared().keyPath(), u"--quiet"_s,
                    u"--print-port"_s, u"--user"_s, u"13800138000:secret1:Alice:tok123"_s, u"--bind"_s,
                    u"13800138000:"_s + uid + u":dev42"_s, u"--print-mqtt"_s, u"--print-token"_s});
    QByteArray printed;
    // Waiting for "port " is enough to have the account lines too, as long as the program prints
    // them first.
    ASSERT_TRUE(waitUntil([&] {
        printing.waitForReadyRead(20);
        printed += printing.readAllStandardOutput();
        return printed.contains("port ");
    }, 20000));
    // TearDown looks after the fixture's process only, so this one is ended here.
    printing.kill();
    printing.waitForFinished(5000);
    // The expected texts stop at the space before the password, so they match whatever password
    // this second run uses.
    EXPECT_TRUE(printed.startsWith("user 13800138000 token tok123\nmqtt cloud ravo_cloud ")) << printed.toStdString();
    EXPECT_TRUE(printed.contains("\nmqtt app 13800138000 app_13800138000 "));
    EXPECT_TRUE(printed.contains("\nmqtt device " + uid.toLatin1() + " dev42 device_dev42 "));
}

// The demo's setting of the update check: the manifest names the version it
// is given under "windows", its url the site's download page.
TEST_F(CloudSimProgram, ServesTheUpdateManifestOfTheReleaseItIsGiven) {
    const quint16 port = start({u"--app-release"_s, u"2026.12.09.0428"_s});
    ASSERT_NE(port, 0) << stdoutText.toStdString() << process.readAllStandardError().toStdString();
    SimClient client;
    // The query must not keep the request from reaching the manifest's route.
    const SimReply r =
        client.send(QUrl(u"https://127.0.0.1:%1/download/latest.json?t=1"_s.arg(port)), "GET");
    EXPECT_EQ(r.status, 200);
    const QJsonObject windows = r.json().value(u"windows"_s).toObject();
    EXPECT_EQ(windows.value(u"version"_s).toString(), u"2026.12.09.0428"_s);
    EXPECT_EQ(windows.value(u"url"_s).toString(), u"https://127.0.0.1:%1/#download"_s.arg(port));
    EXPECT_FALSE(windows.value(u"notes"_s).toString().isEmpty());
    EXPECT_EQ(client.send(QUrl(u"https://127.0.0.1:%1/"_s.arg(port)), "GET").status, 200);
}

// A restart over the same --keep-tokens file keeps a sign-in; the tokens are
// never printed, and the file is the owner's alone.
TEST_F(CloudSimProgram, KeepsTheSignInsOfItsSeededAccountsAcrossARestart) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString kept = dir.filePath(u"cloud-tokens"_s);
    // This --user has no fourth part, so the token has to come from the login answer. Both runs
    // get the same options, which seed the same account again.
    const QStringList options{u"--user"_s, u"13800138000:secret1:Alice"_s, u"--keep-tokens"_s, kept};
    quint16 port = start(options);
    ASSERT_NE(port, 0) << stdoutText.toStdString() << process.readAllStandardError().toStdString();
    SimClient client;
    // The port is captured by reference, so after the restart the same lambda addresses the new
    // process, whose port may differ.
    const auto url = [&port](const QString &path) { return QUrl(u"https://127.0.0.1:%1%2"_s.arg(port).arg(path)); };
    const SimReply signedIn =
        client.send(url(u"/api/app/login"_s), "POST", R"({"username":"13800138000","password":"secret1"})");
    const QByteArray token = signedIn.json().value(u"user_token"_s).toString().toLatin1();
    ASSERT_FALSE(token.isEmpty()) << signedIn.body.toStdString();
    const auto profile = [&](const QByteArray &bearer) {
        return client.send(url(u"/api/app/user/profile"_s), "GET", {}, {{"Authorization", "Bearer " + bearer}}).status;
    };
    ASSERT_EQ(profile(token), 200);

    // terminate() asks the program to quit and lets it end by itself, unlike the kill() in
    // TearDown.
    process.terminate();
    ASSERT_TRUE(process.waitForFinished(10000));
    // The first run's output is saved before stdoutText is cleared, so the last check can search
    // both runs for the token.
    QByteArray printed = stdoutText + process.readAllStandardOutput() + process.readAllStandardError();
    // Connections cached for the ended process are dropped, so the next request opens a new one.
    client.nam().clearConnectionCache();
    stdoutText.clear();
    port = start(options);
    ASSERT_NE(port, 0) << stdoutText.toStdString() << process.readAllStandardError().toStdString();
    EXPECT_EQ(profile(token), 200) << "the restarted stand-in forgot the sign-in";
    // One added character must turn the answer into 403, which shows that the 200 above depends on
    // the exact token.
    EXPECT_EQ(profile(token + "0"), 403);

    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(kept).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    process.terminate();
    ASSERT_TRUE(process.waitForFinished(10000));
    printed += stdoutText + process.readAllStandardOutput() + process.readAllStandardError();
    EXPECT_FALSE(printed.contains(token)) << "a kept token was printed";
}

TEST_F(CloudSimProgram, RefusesBadOptions) {
    struct Case {
        const char *name;
        QStringList args;
        // In the table, 2 goes with option values that are malformed and 1 with well-formed values
        // that cannot be used, such as a path in a missing folder.
        int exitCode;
        QByteArray error;
    };
    const Case cases[] = {
        {"address not loopback", {u"--host"_s, u"0.0.0.0"_s}, 1, "0.0.0.0 is not a loopback address"},
        {"user without password", {u"--user"_s, u"13800138000"_s}, 2, "bad --user 13800138000"},
        {"unknown health mode", {u"--health"_s, u"maybe"_s}, 2, "--health takes ok, 503 or drop"},
        {"port out of range", {u"--port"_s, u"70000"_s}, 2, "bad --port"},
        {"secrets in a missing folder", {u"--secrets"_s, u"/nonexistent/accounts"_s}, 1,
         "cannot write --secrets /nonexistent/accounts"},
        {"tokens kept in a missing folder", {u"--keep-tokens"_s, u"/nonexistent/tokens"_s}, 1,
         "cannot keep tokens in --keep-tokens /nonexistent/tokens"},
        {"an empty release", {u"--app-release"_s, u" "_s}, 2, "bad --app-release"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QProcess p;
        p.start(QStringLiteral(RAVO_CLOUDSIM_BINARY),
                QStringList{u"--cert"_s, TestCa::shared().certPath(), u"--key"_s, TestCa::shared().keyPath()} + c.args);
        // If the program accepted the options it would go on running, and this wait would fail
        // after 30 seconds.
        ASSERT_TRUE(p.waitForFinished(30000));
        EXPECT_EQ(p.exitCode(), c.exitCode);
        EXPECT_TRUE(p.readAllStandardError().contains("ravo_cloudsim: " + c.error));
    }
}

}  // namespace

// The program as it ships, over the demo's peers: ravo_app itself, loading
// data/libapp_first.so and data/libapp.so with QLibrary. The other journeys
// run the application inside the test program, which links both libraries at
// start-up, where the loader binds every use of a name to one copy; only the
// shipped program shows what each library binds on its own (a version label
// written by the one and read, empty, by the other did not show anywhere
// else). A small library preloaded into the program (shipped_driver.cpp)
// clicks and types as a user would and reads back what the screens show.

#include "demo/demo_peers.h"
#include "support/child_process.h"
#include "support/screen_shot.h"
#include "support/task_runner.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

using namespace Qt::Literals::StringLiterals;
using namespace demo;

namespace {

constexpr int kScreenMs = 30'000;
constexpr int kNetworkMs = 90'000;

// This build's version, as the screens show it: the build stamp without its
// seconds.
const QString kVersion = u"202612080428"_s;

class ShippedProgram {
public:
    ~ShippedProgram() { stop(); }

    bool start(const QString &settingsFile, const QString &home, QString *error) {
        _socketPath = home + u"/driver.sock"_s;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"LD_PRELOAD"_s, QStringLiteral(RAVO_SHIPPED_DRIVER));
        env.insert(u"RAVO_DRIVER_SOCKET"_s, _socketPath);
        env.insert(u"RAVO_SETTINGS"_s, settingsFile);
        env.insert(u"HOME"_s, home);
        env.insert(u"XDG_CONFIG_HOME"_s, home + u"/.config"_s);
        env.insert(u"XDG_DATA_HOME"_s, home + u"/.local/share"_s);
        env.insert(u"XDG_CACHE_HOME"_s, home + u"/.cache"_s);
        env.insert(u"XDG_RUNTIME_DIR"_s, home + u"/run"_s);
        env.remove(u"XDG_DOCUMENTS_DIR"_s);
        // No keyring of the test's machine: the owner-only file in this home.
        env.remove(u"DBUS_SESSION_BUS_ADDRESS"_s);
        // A crash ends the run with its dialog's text in the output.
        env.insert(u"RAVO_HOST_TEST_DIALOG_ANSWER"_s, u"ok"_s);
        QDir().mkpath(home + u"/run"_s);
        QFile::setPermissions(home + u"/run"_s, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        _process.setProcessEnvironment(env);
        _process.setProcessChannelMode(QProcess::MergedChannels);
        endWithThisProcess(_process);
        _process.start(QStringLiteral(RAVO_APP_BINARY), {});
        if (!_process.waitForStarted(10'000)) {
            *error = u"ravo_app did not start: "_s + _process.errorString();
            return false;
        }
        const bool connected = waitUntil(
            [this] {
                if (_process.state() == QProcess::NotRunning) return true;
                _socket.connectToServer(_socketPath);
                return _socket.waitForConnected(200);
            },
            kScreenMs);
        if (!connected || _socket.state() != QLocalSocket::ConnectedState) {
            *error = u"the driver inside ravo_app did not answer; its output:\n"_s + output();
            return false;
        }
        return true;
    }

    void stop() {
        _socket.abort();
        if (_process.state() == QProcess::NotRunning) return;
        _process.terminate();
        if (!_process.waitForFinished(10'000)) _process.kill();
        _process.waitForFinished(2'000);
    }

    // One command; its answer's lines.
    QStringList ask(const QString &command) {
        QStringList lines;
        if (_socket.state() != QLocalSocket::ConnectedState) return {u"error: the program has gone"_s};
        _socket.write(command.toUtf8() + '\n');
        _socket.flush();
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < kScreenMs) {
            while (_socket.canReadLine()) {
                const QString line = QString::fromUtf8(_socket.readLine()).chopped(1);
                if (line == u"."_s) return lines;
                lines << line;
            }
            if (!_socket.waitForReadyRead(200) && _socket.state() != QLocalSocket::ConnectedState)
                return {u"error: the program has gone"_s};
        }
        return {u"error: no answer to "_s + command};
    }
    QString one(const QString &command) { return ask(command).join(u'\n'); }

    bool shows(const QString &what) { return one(u"has "_s + what) == u"yes"_s; }
    bool waitFor(const QString &what, int ms = kScreenMs) {
        return waitUntil([&] { return shows(what) || !running(); }, ms) && running();
    }
    bool running() const { return _process.state() == QProcess::Running; }
    qint64 processId() const { return _process.processId(); }
    QString output() { return _output += QString::fromUtf8(_process.readAll()); }

private:
    QProcess _process;
    QLocalSocket _socket;
    QString _socketPath;
    QString _output;
};

// The names of the display's top-level windows (xwininfo reads them as any
// window list does); empty without a display or the tool.
QStringList windowTitlesOnTheDisplay() {
    QProcess xwininfo;
    xwininfo.start(u"xwininfo"_s, {u"-root"_s, u"-children"_s});
    if (!xwininfo.waitForFinished(10'000)) return {};
    QStringList titles;
    static const QRegularExpression named(u"^\\s+0x[0-9a-f]+ \"(.*)\":"_s);
    for (const QString &line : QString::fromUtf8(xwininfo.readAllStandardOutput()).split(u'\n')) {
        const QRegularExpressionMatch m = named.match(line);
        if (m.hasMatch()) titles << m.captured(1);
    }
    return titles;
}

class ShippedProgramJourney : public ::testing::Test {
protected:
    void SetUp() override {
        if (!QFileInfo::exists(u"/usr/sbin/mosquitto"_s)) GTEST_SKIP() << "mosquitto is not installed";
        ASSERT_TRUE(demoHome.isValid() && programHome.isValid());
    }

    void shot(const QString &name) {
        const QString dir = screenShotDir() + u"/journeys/ShippedProgram"_s;
        if (shots == 0) QDir(dir).removeRecursively();
        QDir().mkpath(dir);
        const QString file = u"%1/%2_%3.png"_s.arg(dir).arg(++shots, 2, 10, QChar(u'0')).arg(name);
        EXPECT_EQ(program.one(u"shot "_s + file).toStdString(), "ok") << file.toStdString();
    }

    // What went wrong, for a failure's message.
    std::string seen() {
        return "\n--- the screen: " + program.ask(u"texts"_s).join(u" | "_s).toStdString() +
               "\n--- the program's output (end):\n" + program.output().right(4000).toStdString();
    }

    void tap(const QString &what) {
        ASSERT_EQ(program.one(u"tap "_s + what).toStdString(), "ok") << what.toStdString() << seen();
    }

    QTemporaryDir demoHome;
    QTemporaryDir programHome;
    DemoPeers peers;
    ShippedProgram program;
    int shots = 0;
};

}  // namespace

// Sign-in, then the version where a user reads it: the Me section's footer,
// the About screen, and the fault report the cloud receives.
TEST_F(ShippedProgramJourney, SignsInAndShowsItsVersionInMeAboutAndTheFaultReport) {
    QString error;
    ASSERT_TRUE(peers.start(demoHome.path(), &error, {{u"RAVO_DEMO_HEARTBEAT_MS"_s, QString()}})) << error.toStdString();
    ASSERT_TRUE(program.start(peers.settingsFile(), programHome.path(), &error)) << error.toStdString();

    {
        SCOPED_TRACE("step: the agreement, then sign-in");
        ASSERT_TRUE(program.waitFor(u"name=agreeButton"_s)) << "no agreement" << seen();
#ifdef RAVO_SHIPPED_ALLOCATOR
        // The allocator it ships with serves it, not the C library's.
        QFile maps(u"/proc/%1/maps"_s.arg(program.processId()));
        ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
        EXPECT_TRUE(maps.readAll().contains(RAVO_SHIPPED_ALLOCATOR)) << "no " RAVO_SHIPPED_ALLOCATOR " in the program";
#endif
        shot(u"agreement"_s);
        ASSERT_NO_FATAL_FAILURE(tap(u"name=agreeButton"_s));
        ASSERT_TRUE(program.waitFor(u"name=phoneField"_s)) << "no sign-in screen" << seen();
        ASSERT_NO_FATAL_FAILURE(tap(u"name=agreementCheckBox"_s));
        ASSERT_EQ(program.one(u"type name=phoneField "_s + kPhone).toStdString(), "ok") << seen();
        ASSERT_NO_FATAL_FAILURE(tap(u"name=mainButton"_s));
        ASSERT_TRUE(program.waitFor(u"name=passwordField"_s, kNetworkMs)) << "no password step" << seen();
        ASSERT_EQ(program.one(u"type name=passwordField "_s + kPassword).toStdString(), "ok") << seen();
        shot(u"password"_s);
        ASSERT_NO_FATAL_FAILURE(tap(u"name=mainButton"_s));
        ASSERT_TRUE(program.waitFor(u"name=HomeBottomNav"_s, kNetworkMs)) << "not signed in" << seen();
    }
    {
        SCOPED_TRACE("step: the Me section's footer");
        ASSERT_NO_FATAL_FAILURE(tap(u"accessible=我的"_s));
        ASSERT_TRUE(program.waitFor(u"name=meFooter"_s)) << "no version footer in Me" << seen();
        QString footer;
        // With the online device's service version once its card has it.
        EXPECT_TRUE(waitUntil(
            [&] {
                footer = program.one(u"text name=meFooter"_s);
                return footer.startsWith(u"App "_s + kVersion + u" · 服务 "_s);
            },
            kNetworkMs))
            << footer.toStdString() << seen();
        shot(u"me"_s);
    }
    {
        SCOPED_TRACE("step: About");
        ASSERT_NO_FATAL_FAILURE(tap(u"name=meAboutItem"_s));
        ASSERT_TRUE(program.waitFor(u"name=versionLabel"_s)) << "About shows no version" << seen();
        EXPECT_EQ(program.one(u"text name=versionLabel"_s).toStdString(), (u"当前版本 "_s + kVersion).toStdString()) << seen();
        shot(u"about"_s);
        ASSERT_NO_FATAL_FAILURE(tap(u"name=backButton"_s));
        ASSERT_TRUE(program.waitFor(u"name=meReportItem"_s)) << "back did not return to Me" << seen();
    }
    {
        SCOPED_TRACE("step: a fault report");
        ASSERT_NO_FATAL_FAILURE(tap(u"name=meReportItem"_s));
        ASSERT_TRUE(program.waitFor(u"name=submitReportButton"_s)) << "no log screen" << seen();
        shot(u"log"_s);
        ASSERT_NO_FATAL_FAILURE(tap(u"name=submitReportButton"_s));
        ASSERT_TRUE(program.waitFor(u"name=problemNo"_s)) << "no report form" << seen();
        ASSERT_NO_FATAL_FAILURE(tap(u"name=problemNo"_s));
        shot(u"report_form"_s);
        ASSERT_NO_FATAL_FAILURE(tap(u"name=submitButton"_s));
        const QDir uploads(demoHome.path() + u"/run/log-uploads"_s);
        QString report;
        EXPECT_TRUE(waitUntil(
            [&] {
                const QStringList files = uploads.entryList({u"log-upload-*.txt"_s}, QDir::Files);
                if (files.isEmpty()) return false;
                QFile file(uploads.filePath(files.first()));
                if (file.open(QIODevice::ReadOnly)) report = QString::fromUtf8(file.readAll());
                return report.contains(u"===== 上传信息 ====="_s);
            },
            kNetworkMs))
            << "the cloud received no fault report" << seen();
        EXPECT_TRUE(report.contains(u"\nApp 版本: "_s + kVersion + u" (windows)\n"_s)) << report.left(600).toStdString();
        shot(u"report_sent"_s);
    }
    {
        SCOPED_TRACE("step: a dialog without a title of its own carries the product's name");
        ASSERT_NO_FATAL_FAILURE(tap(u"name=backButton"_s));
        ASSERT_TRUE(program.waitFor(u"name=meSecurityItem"_s)) << "back did not return to Me" << seen();
        ASSERT_NO_FATAL_FAILURE(tap(u"name=meSecurityItem"_s));
        ASSERT_TRUE(program.waitFor(u"name=homeLogoutButton"_s)) << "no security screen" << seen();
        ASSERT_NO_FATAL_FAILURE(tap(u"name=homeLogoutButton"_s));
        ASSERT_TRUE(program.waitFor(u"name=logoutCancel"_s)) << "no sign-out question" << seen();
        shot(u"sign_out_question"_s);
        // What the display's windows are called, as a window list or a task bar reads them.
        QStringList titles;
        EXPECT_TRUE(waitUntil(
            [&] {
                titles = windowTitlesOnTheDisplay();
                return titles.count(u"Veyra"_s) >= 2;
            },
            kScreenMs))
            << "the main window and the dialog are not both \"Veyra\": " << titles.join(u" | "_s).toStdString();
        EXPECT_FALSE(titles.contains(u"ravo_app"_s)) << titles.join(u" | "_s).toStdString();
        ASSERT_NO_FATAL_FAILURE(tap(u"name=logoutCancel"_s));
        EXPECT_TRUE(program.waitFor(u"name=homeLogoutButton"_s)) << "still asked" << seen();
    }
    EXPECT_TRUE(program.running()) << seen();
    EXPECT_FALSE(program.output().contains(u"[FATAL]"_s)) << seen();
}

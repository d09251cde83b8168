#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

namespace {
struct ProgramRun {
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QString log;     // the whole log file
    QString output;  // what it printed
};

// Starts the program in a home of its own on the offscreen platform and lets
// it close its window from inside after `closeMs`.
ProgramRun runAppProgram(const QTemporaryDir &home, int closeMs, bool throwInEvent,
                         const QList<QPair<QString, QString>> &extraEnv = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path() + QStringLiteral("/run"));
    env.insert(QStringLiteral("RAVO_SETTINGS"), home.path() + QStringLiteral("/settings.ini"));
    env.insert(QStringLiteral("RAVO_HOST_TEST_CLOSE_MS"), QString::number(closeMs));
    if (throwInEvent) env.insert(QStringLiteral("RAVO_HOST_TEST_THROW"), QStringLiteral("1"));
    for (const auto &[name, value] : extraEnv) env.insert(name, value);
    QDir().mkpath(home.path() + QStringLiteral("/run"));
    QFile::setPermissions(home.path() + QStringLiteral("/run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(RAVO_APP_BINARY), {QStringLiteral("a"), QStringLiteral("b")});
    ProgramRun run;
    if (!p.waitForFinished(90000)) {
        p.kill();
        p.waitForFinished();
        return run;
    }
    run.exitCode = p.exitCode();
    run.status = p.exitStatus();
    run.output = QString::fromUtf8(p.readAll());
    const QDir logs(home.path() + QStringLiteral("/Documents/ravo_logs"));
    const QStringList files = logs.entryList({QStringLiteral("applog_*.txt")}, QDir::Files, QDir::Name);
    if (!files.isEmpty()) {
        QFile f(logs.filePath(files.last()));
        if (f.open(QIODevice::ReadOnly)) run.log = QString::fromUtf8(f.readAll());
    }
    return run;
}
}  // namespace

TEST(RavoApp, OpensItsWindowAndExitsCleanlyWithTheLastLinesOnDisk) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const ProgramRun run = runAppProgram(home, 300, false);
    EXPECT_EQ(run.status, QProcess::NormalExit);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.log.contains(QStringLiteral("[LOGFILE] 日志文件: "))) << run.log.toStdString();
    // Printed right before the window closed: only the exit flush puts it on disk.
    const QString lastLine = run.log.trimmed().split(QLatin1Char('\n')).last();
    EXPECT_TRUE(lastLine.endsWith(QStringLiteral("] [HOST] window title=Veyra x=10 y=10 width=1280 height=720 visible=1 state=0")))
        << run.log.toStdString();
}

TEST(RavoApp, AnErrorInAnEventHandlerIsLoggedAndTheProgramGoesOn) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const ProgramRun run = runAppProgram(home, 300, true);
    EXPECT_EQ(run.exitCode, 0);
    const qsizetype fatal = run.log.indexOf(QStringLiteral("[FATAL] host test: thrown in an event handler"));
    const qsizetype closed = run.log.indexOf(QStringLiteral("[HOST] window title=Veyra"));
    EXPECT_GE(fatal, 0) << run.log.toStdString();
    EXPECT_GT(closed, fatal) << run.log.toStdString();
}

TEST(RavoApp, RefusingTheAgreementEndsTheProgramWithCodeZeroAndStoresNothing) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // Closed from inside after 60 s at the latest; the refusal ends it first.
    const ProgramRun run =
        runAppProgram(home, 60000, false, {{QStringLiteral("RAVO_TEST_REFUSE_CONSENT"), QStringLiteral("1")}});
    EXPECT_EQ(run.status, QProcess::NormalExit);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.log.contains(QStringLiteral("[PRIVACY] 用户不同意隐私政策,退出"))) << run.log.toStdString();
    EXPECT_FALSE(run.log.contains(QStringLiteral("[HOST] window title="))) << "ended by the refusal, not the close";
    QFile settings(home.path() + QStringLiteral("/settings.ini"));
    if (settings.open(QIODevice::ReadOnly)) {
        EXPECT_FALSE(settings.readAll().contains("consent_version"));
    }
}

TEST(RavoApp, ReportsItsFirstFrameAndAFirstStartStoresItsTerminalIdAfterIt) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const ProgramRun run =
        runAppProgram(home, 1500, false, {{QStringLiteral("RAVO_HOST_TEST_FIRST_FRAME"), QStringLiteral("1")}});
    EXPECT_EQ(run.exitCode, 0);
    static const QRegularExpression frame(QStringLiteral("\\[HOST\\] first frame monotonic_ms=\\d+\n"));
    EXPECT_EQ(run.output.count(frame), 1) << run.output.toStdString();
    static const QRegularExpression drawn(QStringLiteral("\\[APPFLAG\\] 终端号=(\\d+)\\(新生成\\)"));
    const QRegularExpressionMatch id = drawn.match(run.log);
    ASSERT_TRUE(id.hasMatch()) << run.log.toStdString();
    QSettings settings(home.path() + QStringLiteral("/settings.ini"), QSettings::IniFormat);
    EXPECT_EQ(settings.value(QStringLiteral("app.flag.terminal_id")).toString(), id.captured(1));
}

TEST(RavoApp, TheAppLibraryLinksNoneOfWhatItOpensLater) {
    // The window appears before any of these is needed; each is opened at
    // run time, when first used, so loading the app library does not pay
    // for it (libmpv alone brings ~230 libraries, libmosquitto brings
    // libssl and libcrypto, Qt Multimedia a dozen audio libraries).
    QProcess readelf;
    readelf.start(QStringLiteral("readelf"), {QStringLiteral("-d"), QString::fromUtf8(RAVO_APP_LIBRARY)});
    ASSERT_TRUE(readelf.waitForFinished(20000));
    const QString dynamic = QString::fromUtf8(readelf.readAllStandardOutput());
    ASSERT_TRUE(dynamic.contains(QStringLiteral("NEEDED"))) << dynamic.toStdString();
    for (const char *library : {"libmpv", "libmosquitto", "libQt6Multimedia", "libsecret"})
        EXPECT_FALSE(dynamic.contains(QString::fromLatin1(library))) << library << "\n" << dynamic.toStdString();
}

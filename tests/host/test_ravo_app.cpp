#include "core/licence_registry.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>

using namespace Qt::Literals::StringLiterals;

namespace {
struct ProgramRun {
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QString log;     // the whole log file
    QString output;  // what it printed
};

// How a run of the program ends: its window closes itself `closeMs` after it
// was shown, or the test closes it (a line on its input) as soon as
// `closeWhen` holds of what it printed: a wait for the event, not for a span
// that a busy machine may overrun.
struct RunOptions {
    QList<QPair<QString, QString>> env;
    int closeMs = -1;
    std::function<bool(const QString &output)> closeWhen;
    QString program = QStringLiteral(RAVO_APP_BINARY);
    QStringList arguments{QStringLiteral("a"), QStringLiteral("b")};
};

// Wide: a sanitizer build on a machine busy with a second test run.
constexpr int kProgramMs = 90000;

// Starts the program in a home of its own on the offscreen platform.
ProgramRun runAppProgram(const QTemporaryDir &home, const RunOptions &options) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path() + QStringLiteral("/run"));
    env.insert(QStringLiteral("RAVO_SETTINGS"), home.path() + QStringLiteral("/settings.ini"));
    if (options.closeMs >= 0) env.insert(QStringLiteral("RAVO_HOST_TEST_CLOSE_MS"), QString::number(options.closeMs));
    if (options.closeWhen) env.insert(QStringLiteral("RAVO_HOST_TEST_CLOSE_ON_INPUT"), QStringLiteral("1"));
    // A crash or a hang ends the run at once, its dialog's text in the output,
    // instead of waiting for a click that never comes.
    env.insert(QStringLiteral("RAVO_HOST_TEST_DIALOG_ANSWER"), QStringLiteral("ok"));
    // An empty value takes the variable away.
    for (const auto &[name, value] : options.env) {
        if (value.isEmpty()) {
            env.remove(name);
        } else {
            env.insert(name, value);
        }
    }
    QDir().mkpath(home.path() + QStringLiteral("/run"));
    QFile::setPermissions(home.path() + QStringLiteral("/run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(options.program, options.arguments);
    ProgramRun run;
    QElapsedTimer waited;
    waited.start();
    bool closed = !options.closeWhen;
    while (!closed && p.state() != QProcess::NotRunning && waited.elapsed() < kProgramMs) {
        p.waitForReadyRead(100);
        run.output += QString::fromUtf8(p.readAll());
        if (options.closeWhen(run.output)) {
            p.write("close\n");
            p.waitForBytesWritten(5000);
            closed = true;
        }
    }
    if (!closed || !p.waitForFinished(kProgramMs)) {
        // What it printed says how far it came.
        run.output += QString::fromUtf8(p.readAll());
        p.kill();
        p.waitForFinished();
        return run;
    }
    run.exitCode = p.exitCode();
    run.status = p.exitStatus();
    run.output += QString::fromUtf8(p.readAll());
    const QDir logs(home.path() + QStringLiteral("/Documents/ravo_logs"));
    const QStringList files = logs.entryList({QStringLiteral("applog_*.txt")}, QDir::Files, QDir::Name);
    if (!files.isEmpty()) {
        QFile f(logs.filePath(files.last()));
        if (f.open(QIODevice::ReadOnly)) run.log = QString::fromUtf8(f.readAll());
    }
    return run;
}

// What every test waits for: the app library has run its start-up (its
// log-file line comes right after the terminal id's).
bool appStarted(const QString &output) { return output.contains(QStringLiteral("[LOGFILE] ")); }
}  // namespace

TEST(RavoApp, OpensItsWindowAndExitsCleanlyWithTheLastLinesOnDisk) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const ProgramRun run = runAppProgram(home, {.closeWhen = appStarted});
    EXPECT_EQ(run.status, QProcess::NormalExit) << run.output.toStdString();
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
    const ProgramRun run = runAppProgram(home, {.env = {{QStringLiteral("RAVO_HOST_TEST_THROW"), QStringLiteral("1")}},
                                                .closeWhen = [](const QString &output) {
                                                    return appStarted(output) &&
                                                           output.contains(QStringLiteral("[FATAL] host test"));
                                                }});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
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
        runAppProgram(home, {.env = {{QStringLiteral("RAVO_TEST_REFUSE_CONSENT"), QStringLiteral("1")}}, .closeMs = 60000});
    EXPECT_EQ(run.status, QProcess::NormalExit) << run.output.toStdString();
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
    static const QRegularExpression drawn(QStringLiteral("\\[APPFLAG\\] 终端号=(\\d+)\\(新生成\\)"));
    const QString settingsPath = home.path() + QStringLiteral("/settings.ini");
    // Closed once the id it drew is on disk: it is stored after the first frame.
    const auto stored = [&settingsPath](const QString &output) {
        const QRegularExpressionMatch id = drawn.match(output);
        if (!id.hasMatch()) return false;
        QFile settings(settingsPath);
        return settings.open(QIODevice::ReadOnly) && settings.readAll().contains(id.captured(1).toUtf8());
    };
    const ProgramRun run =
        runAppProgram(home, {.env = {{QStringLiteral("RAVO_HOST_TEST_FIRST_FRAME"), QStringLiteral("1")}},
                             .closeWhen = stored});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    static const QRegularExpression frame(QStringLiteral("\\[HOST\\] first frame monotonic_ms=\\d+\n"));
    EXPECT_EQ(run.output.count(frame), 1) << run.output.toStdString();
    const QRegularExpressionMatch id = drawn.match(run.log);
    ASSERT_TRUE(id.hasMatch()) << run.log.toStdString();
    QSettings settings(settingsPath, QSettings::IniFormat);
    EXPECT_EQ(settings.value(QStringLiteral("app.flag.terminal_id")).toString(), id.captured(1));
}

// The agreement a first start shows is drawn before the app library is
// loaded, whose start-up then runs; the sign-in screen a later start shows
// is the app library's own, so it is loaded and started before the first
// frame. Either way the start-up's lines come in their order.
TEST(RavoApp, TheAppLibraryStartsAfterTheFirstFrameOnlyWhenTheFirstScreenIsTheAgreement) {
    const struct {
        const char *name;
        bool agreedBefore;
    } cases[] = {{"a first start", false}, {"consent given at an earlier start", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        QList<QPair<QString, QString>> env{{QStringLiteral("RAVO_HOST_TEST_FIRST_FRAME"), QStringLiteral("1")}};
        if (c.agreedBefore) {
            QSettings settings(home.path() + QStringLiteral("/settings.ini"), QSettings::IniFormat);
            settings.setValue(QStringLiteral("app.privacy.consent_version"), 3);
            // The sign-in screen's start asks the cloud nothing, but should it: loopback.
            settings.setValue(QStringLiteral("app.cloud.primary_host"), QStringLiteral("127.0.0.1"));
            settings.setValue(QStringLiteral("app.cloud.primary_port"), 9);
            settings.setValue(QStringLiteral("app.cloud.backup_host"), QStringLiteral("127.0.0.1"));
            settings.setValue(QStringLiteral("app.cloud.backup_port"), 9);
        }
        // Closed once both the first frame and the start-up's last line are out.
        const ProgramRun run = runAppProgram(home, {.env = env, .closeWhen = [](const QString &output) {
                                                        return appStarted(output) &&
                                                               output.contains(QStringLiteral("[HOST] first frame"));
                                                    }});
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        const qsizetype frame = run.output.indexOf(QStringLiteral("[HOST] first frame"));
        const qsizetype terminal = run.output.indexOf(QStringLiteral("[APPFLAG] "));
        const qsizetype logFile = run.output.indexOf(QStringLiteral("[LOGFILE] "));
        ASSERT_GE(frame, 0) << run.output.toStdString();
        ASSERT_GE(terminal, 0) << run.output.toStdString();
        EXPECT_GT(logFile, terminal) << run.output.toStdString();
        if (c.agreedBefore) {
            EXPECT_LT(terminal, frame) << run.output.toStdString();
        } else {
            EXPECT_GT(terminal, frame) << run.output.toStdString();
        }
    }
}

namespace {
// The libraries `library` links, as its dynamic section names them.
QStringList neededBy(const char *library) {
    QProcess readelf;
    readelf.start(QStringLiteral("readelf"), {QStringLiteral("-d"), QString::fromUtf8(library)});
    if (!readelf.waitForFinished(20000)) return {};
    QStringList needed;
    for (const QString &line : QString::fromUtf8(readelf.readAllStandardOutput()).split(QLatin1Char('\n')))
        if (line.contains(QStringLiteral("(NEEDED)"))) needed.append(line.section(QLatin1Char('['), 1).chopped(1));
    return needed;
}
}  // namespace

// Neither library the program loads links what is opened later, when first
// used: libmpv alone brings ~230 libraries, libmosquitto brings libssl and
// libcrypto, Qt Multimedia a dozen audio libraries. The first library is
// loaded, and its screen drawn, while the app library is not: neither that
// nor Qt Network (with Kerberos and libproxy) may come with it.
TEST(RavoApp, TheLibrariesLinkNoneOfWhatIsOpenedLater) {
    const struct {
        const char *library;
        QStringList links;
        QStringList linksNot;
    } cases[] = {
        {RAVO_APP_LIBRARY, {u"libapp_first.so"_s, u"libQt6Network.so.6"_s},
         {u"libmpv"_s, u"libmosquitto"_s, u"libQt6Multimedia"_s, u"libsecret"_s}},
        {RAVO_APP_FIRST_LIBRARY, {u"libQt6Widgets.so.6"_s},
         {u"libapp.so"_s, u"libQt6Network"_s, u"libQCoro6Network"_s, u"libQt6DBus"_s, u"libmpv"_s, u"libmosquitto"_s,
          u"libQt6Multimedia"_s, u"libsecret"_s}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.library);
        const QStringList needed = neededBy(c.library);
        ASSERT_FALSE(needed.isEmpty());
        for (const QString &library : c.links) EXPECT_TRUE(needed.contains(library)) << needed.join(u' ').toStdString();
        for (const QString &library : c.linksNot) {
            for (const QString &one : needed)
                EXPECT_FALSE(one.startsWith(library)) << library.toStdString() << ": " << needed.join(u' ').toStdString();
        }
    }
}

// The program's C allocator is linked into it (not into the sanitizer
// builds): its notice is listed exactly when the program links it. What the
// notice says is the licences screen's test.
TEST(RavoApp, TheAllocatorItLinksHasItsNoticeListed) {
    const QStringList needed = neededBy(RAVO_APP_BINARY);
    ASSERT_FALSE(needed.isEmpty());
    const bool links = std::any_of(needed.begin(), needed.end(),
                                   [](const QString &library) { return library.startsWith(u"libmimalloc"_s); });
    const QList<LicenceEntry> libraries = LicenceRegistry::libraries();
    const auto listed = std::count_if(libraries.begin(), libraries.end(), [](const LicenceEntry &entry) {
        return entry.packages == QStringList{u"mimalloc"_s} && entry.licence == u"MIT"_s;
    });
    EXPECT_EQ(listed, links ? 1 : 0) << needed.join(u' ').toStdString();
}

// The command line's arguments after the program's own path reach the app
// library's entry as they were given, each one text.
TEST(RavoApp, TheArgumentsReachTheAppLibraryWithoutTheProgramsPath) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const struct {
        const char *name;
        QStringList arguments;
        QString seen;
    } cases[] = {
        {"a b", {u"a"_s, u"b"_s}, u"[ENTRY] arguments count=2 [a] [b]"_s},
        {"none", {}, u"[ENTRY] arguments count=0"_s},
        {"one with a space and Chinese", {u"视频 片段"_s}, u"[ENTRY] arguments count=1 [视频 片段]"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir caseHome;
        ASSERT_TRUE(caseHome.isValid());
        const ProgramRun run = runAppProgram(
            caseHome, {.env = {{u"RAVO_HOST_TEST_ARGUMENTS"_s, u"1"_s}}, .closeWhen = appStarted, .arguments = c.arguments});
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        const qsizetype at = run.output.indexOf(u"[ENTRY] arguments count="_s);
        ASSERT_GE(at, 0) << run.output.toStdString();
        EXPECT_EQ(run.output.mid(at).section(u'\n', 0, 0), c.seen);
        EXPECT_FALSE(run.output.contains(QStringLiteral(RAVO_APP_BINARY)));
    }
}

namespace {
// The program copied into `dir`, with what `data` holds beside it: each pair
// a library file to copy and the name it gets in data/.
QString programIn(const QTemporaryDir &dir, const QList<QPair<QString, QString>> &data) {
    const QString program = dir.path() + u"/ravo_app"_s;
    if (!QFile::copy(QStringLiteral(RAVO_APP_BINARY), program)) return {};
    QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (!data.isEmpty() && !QDir(dir.path()).mkdir(u"data"_s)) return {};
    for (const auto &[from, name] : data)
        if (!QFile::copy(from, dir.path() + u"/data/"_s + name)) return {};
    return program;
}
}  // namespace

// A library of the program's own that cannot be loaded, or that has no entry,
// leaves the program without a UI: it ends with code 1 and says why, on a
// first start (the app library comes after the first frame) as on a later one.
TEST(RavoApp, ALibraryOrEntryThatCannotBeLoadedEndsTheProgramWithCodeOne) {
    const QString first = QStringLiteral(RAVO_APP_FIRST_LIBRARY);
    const QString noEntry = QStringLiteral(RAVO_NO_ENTRY_LIBRARY);
    const struct {
        const char *name;
        QList<QPair<QString, QString>> data;
        bool agreedBefore;
        QString says;
    } cases[] = {
        {"no data folder", {}, false, u"cannot load "_s},
        {"a first library without its entry", {{noEntry, u"libapp_first.so"_s}}, false,
         u"has no entry ravo_app_first"_s},
        {"no app library, first start", {{first, u"libapp_first.so"_s}}, false, u"/data/app: "_s},
        {"no app library, agreed before", {{first, u"libapp_first.so"_s}}, true, u"/data/app: "_s},
        {"an app library without its entry",
         {{first, u"libapp_first.so"_s}, {noEntry, u"libapp.so"_s}}, false, u"has no entry ravo_app_main"_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        QTemporaryDir home;
        ASSERT_TRUE(dir.isValid() && home.isValid());
        const QString program = programIn(dir, c.data);
        ASSERT_FALSE(program.isEmpty());
        if (c.agreedBefore) {
            QSettings settings(home.path() + u"/settings.ini"_s, QSettings::IniFormat);
            settings.setValue(u"app.privacy.consent_version"_s, 3);
        }
        // Closed from inside after a minute at the latest; the failure ends it first.
        const ProgramRun run = runAppProgram(home, {.closeMs = 60000, .program = program});
        EXPECT_EQ(run.status, QProcess::NormalExit) << run.output.toStdString();
        EXPECT_EQ(run.exitCode, 1) << run.output.toStdString();
        EXPECT_TRUE(run.output.contains(c.says)) << run.output.toStdString();
        EXPECT_FALSE(run.output.contains(u"[HOST] window title="_s)) << "ended by the failure, not the close";
    }
}

// Where the settings live is named by the program's name, "ravo_app", which
// its windows do not show ("Veyra"): a user's settings stay where earlier
// versions put them.
TEST(RavoApp, KeepsItsSettingsInTheFolderOfItsOwnName) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString settings = home.path() + u"/.config/Veyra/ravo_app/settings.ini"_s;
    const ProgramRun run = runAppProgram(home, {.env = {{u"RAVO_SETTINGS"_s, QString()}},
                                                .closeWhen = [&settings](const QString &output) {
                                                    QFile file(settings);
                                                    return appStarted(output) && file.open(QIODevice::ReadOnly) &&
                                                           file.readAll().contains("terminal_id");
                                                }});
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(QFileInfo::exists(settings)) << run.output.toStdString();
}

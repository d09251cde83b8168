#include "crash_watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

using namespace crashwatch;

TEST(CrashReportText, StampsAddressesAndDialogTexts) {
    struct StampRow {
        std::int64_t seconds;
        const char *text;
    };
    for (const StampRow &row : {StampRow{0, "1970-01-01_000000"}, StampRow{951782400 + 86399, "2000-02-29_235959"},
                                StampRow{1797192930, "2026-12-13_201530"}, StampRow{-1, "1969-12-31_235959"}}) {
        char out[24];
        formatStamp(row.seconds, out);
        EXPECT_STREQ(out, row.text) << row.seconds;
    }

    ModuleRow rows[2];
    rows[0].base = 0x400000;
    rows[0].size = 0x1000;
    std::strcpy(rows[0].name, "ravo_app");
    rows[1].base = 0x7f0000000000;
    rows[1].size = 0x20;
    std::strcpy(rows[1].name, "libapp.so");
    struct AddressRow {
        std::uint64_t address;
        const char *text;
    };
    for (const AddressRow &row : {AddressRow{0x400000, "ravo_app+0x0"}, AddressRow{0x400fff, "ravo_app+0xfff"},
                                  AddressRow{0x401000, "0x0000000000401000"}, AddressRow{0x7f000000001f, "libapp.so+0x1f"},
                                  AddressRow{0, "0x0000000000000000"}}) {
        char out[128];
        describeAddress(row.address, rows, 2, out);
        EXPECT_STREQ(out, row.text);
    }

    char text[1024];
    crashDialogText("ravo_app+0x1f3, 0x0000000b", "", text, sizeof text);
    EXPECT_STREQ(text, "App 崩溃了:ravo_app+0x1f3, 0x0000000b\n\n诊断已保存:\n(没写成)\n\n请把这个文件发给开发。点「确定」退出。");
    hangDialogText(15999, "/tmp/hang_x.txt", text, sizeof text);
    EXPECT_STREQ(text,
                 "App 已经 15 秒没有响应(界面卡死)。\n\n诊断已保存:\n/tmp/hang_x.txt\n\n点「确定」结束程序(重新打开即可);点「取消」继续等待。");
    // A text never runs past its buffer.
    char small[8];
    hangDialogText(1000, "/tmp/x", small, sizeof small);
    EXPECT_EQ(std::strlen(small), 7u);
}

namespace {
struct ProgramResult {
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::NormalExit;
    qint64 elapsedMs = 0;
    QString output;
    QString log;
};

// Starts the program with the hooks given and its window closing itself
// after `closeMs`, or, with `closeWhen`, closed by the test (a line on its
// input) once that holds: a wait for the event, however long a busy machine
// takes to get there.
ProgramResult runProgram(const QTemporaryDir &home, int closeMs, const QList<QPair<QString, QString>> &hooks,
                         const std::function<bool()> &closeWhen = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), home.path());
    env.remove(QStringLiteral("XDG_DOCUMENTS_DIR"));
    env.remove(QStringLiteral("RAVO_DIAG_DIR"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path() + QStringLiteral("/run"));
    env.insert(QStringLiteral("RAVO_SETTINGS"), home.path() + QStringLiteral("/settings.ini"));
    if (closeWhen) {
        env.insert(QStringLiteral("RAVO_HOST_TEST_CLOSE_ON_INPUT"), QStringLiteral("1"));
    } else {
        env.insert(QStringLiteral("RAVO_HOST_TEST_CLOSE_MS"), QString::number(closeMs));
    }
    for (const auto &[name, value] : hooks) env.insert(name, value);
    QDir().mkpath(home.path() + QStringLiteral("/run"));
    QFile::setPermissions(home.path() + QStringLiteral("/run"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    p.start(QStringLiteral(RAVO_APP_BINARY), {});
    ProgramResult run;
    if (closeWhen) {
        while (p.state() != QProcess::NotRunning && clock.elapsed() < closeMs && !closeWhen()) p.waitForFinished(100);
        p.write("close\n");
        p.waitForBytesWritten(5000);
    }
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return run;
    }
    run.elapsedMs = clock.elapsed();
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

// The one report of `kind` in `folder`, as text; empty when there is not
// exactly one.
QString reportIn(const QString &folder, const QString &kind, QString *pathOut = nullptr) {
    const QStringList files = QDir(folder).entryList({kind + QStringLiteral("_*.txt")}, QDir::Files);
    if (files.size() != 1) return {};
    static const QRegularExpression name(QStringLiteral("^[a-z]+_\\d{4}-\\d\\d-\\d\\d_\\d{6}\\.txt$"));
    EXPECT_TRUE(name.match(files.first()).hasMatch()) << files.first().toStdString();
    QFile f(QDir(folder).filePath(files.first()));
    if (pathOut) *pathOut = f.fileName();
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

// The thread blocks of a report: header line, then its lines.
QStringList threadBlocks(const QString &report) {
    QStringList blocks;
    for (const QString &part : report.split(QStringLiteral("\r\n\r\n"))) {
        if (part.startsWith(QStringLiteral("-- thread "))) blocks << part;
    }
    return blocks;
}

// One frame line of a thread block: "   #NN module+0xoffset" (a bare
// address outside every module), then, where the module exports the
// function, " name+0xoffset".
struct Frame {
    int number = -1;
    QString module;  // empty for a bare address
    quint64 offset = 0;
    QString symbol;  // empty when the line names none
    quint64 symbolOffset = 0;
};

// The frame lines of a block, in order; a line under the header that is not
// a frame line fails the test.
QList<Frame> framesOf(const QString &block) {
    static const QRegularExpression frameLine(
        QStringLiteral("^   #(\\d\\d) (?:(\\S+?)\\+0x([0-9a-f]+)|0x[0-9a-f]{16})(?: (\\S+)\\+0x([0-9a-f]+))?$"));
    QList<Frame> frames;
    const QStringList lines = block.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        if (lines[i] == QStringLiteral("   (no context)")) continue;
        const QRegularExpressionMatch match = frameLine.match(lines[i]);
        EXPECT_TRUE(match.hasMatch()) << lines[i].toStdString();
        if (!match.hasMatch()) continue;
        Frame frame;
        frame.number = match.captured(1).toInt();
        frame.module = match.captured(2);
        frame.offset = match.captured(3).toULongLong(nullptr, 16);
        frame.symbol = match.captured(4);
        frame.symbolOffset = match.captured(5).toULongLong(nullptr, 16);
        frames << frame;
    }
    return frames;
}

// Where each function named starts in the app library file, as nm reads its
// dynamic symbol table; -1 for one that is not there.
QList<qint64> exportedAddresses(const QStringList &symbols) {
    QList<qint64> addresses(symbols.size(), -1);
    QProcess nm;
    nm.start(QStringLiteral("nm"), {QStringLiteral("-D"), QStringLiteral("--defined-only"), QString::fromUtf8(RAVO_APP_LIBRARY)});
    if (!nm.waitForFinished(20000)) return addresses;
    for (const QString &line : QString::fromUtf8(nm.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const QStringList fields = line.split(QLatin1Char(' '));
        const qsizetype at = fields.size() == 3 ? symbols.indexOf(fields[2]) : -1;
        if (at >= 0) addresses[at] = fields[0].toLongLong(nullptr, 16);
    }
    return addresses;
}

QString blockOfThread(const QStringList &blocks, const QString &name) {
    for (const QString &block : blocks) {
        if (block.section(QStringLiteral("\r\n"), 0, 0).contains(QLatin1Char('"') + name + QLatin1Char('"'))) return block;
    }
    return {};
}
}  // namespace

TEST(CrashWatchdog, ACrashOnTheMainThreadIsReportedShownAndEndsByTheSignal) {
    // RAVO_DIAG_DIR names an existing folder, then a missing one: the missing
    // one passes the report on to the Documents folder.
    for (const bool existing : {true, false}) {
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        const QString diag = home.path() + QStringLiteral("/diag");
        if (existing) QDir().mkpath(diag);
        const ProgramResult run = runProgram(home, 30000,
                                   {{QStringLiteral("RAVO_HOST_TEST_CRASH"), QStringLiteral("1")},
                                    {QStringLiteral("RAVO_DIAG_DIR"), diag},
                                    {QStringLiteral("RAVO_HOST_TEST_DIALOG_ANSWER"), QStringLiteral("ok")}});
        EXPECT_EQ(run.status, QProcess::CrashExit) << run.output.toStdString();

        const QString folder = existing ? diag : home.path() + QStringLiteral("/Documents/ravo_logs");
        QString path;
        const QString report = reportIn(folder, QStringLiteral("crash"), &path);
        ASSERT_FALSE(report.isEmpty()) << folder.toStdString() << "\n" << run.output.toStdString();
        EXPECT_TRUE(report.startsWith(QStringLiteral("==== ravo_app crash report "))) << report.toStdString();
        EXPECT_TRUE(report.contains(QStringLiteral("\r\nexception: code=0x0000000b at ravo_app+0x")))
            << report.toStdString();
        EXPECT_TRUE(report.contains(QStringLiteral("\r\n  access violation: write at 0x0000000000000000\r\n")));
        const QStringList blocks = threadBlocks(report);
        ASSERT_GE(blocks.size(), 2);
        EXPECT_TRUE(blocks.first().contains(QStringLiteral("[main thread: ")) &&
                    blocks.first().contains(QStringLiteral(" [CRASHED HERE]")))
            << blocks.first().toStdString();
        EXPECT_TRUE(blocks.first().contains(QStringLiteral("\r\n   #00 ravo_app+0x"))) << blocks.first().toStdString();
        EXPECT_TRUE(report.contains(QStringLiteral("\r\n\r\n-- modules: ")));
        EXPECT_EQ(QFileInfo(path).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup), 0);
        EXPECT_TRUE(QDir(folder).entryList({QStringLiteral("*.dmp")}).isEmpty());

        // The dialog names the place of the fault and the saved report.
        EXPECT_TRUE(run.output.contains(QStringLiteral("[DIALOG] crash\nApp 崩溃了:ravo_app+0x"))) << run.output.toStdString();
        EXPECT_TRUE(run.output.contains(QStringLiteral("诊断已保存:\n") + path + QStringLiteral("\n")));
        // The log lines written just before the fault reached the disk.
        EXPECT_TRUE(run.log.contains(QStringLiteral("[HOST] test crash now"))) << run.log.toStdString();
    }
}

TEST(CrashWatchdog, ACrashInTheAppLibraryNamesItsFunctionsAndWalksBackToTheEventLoop) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const ProgramResult run = runProgram(home, 30000,
                                         {{QStringLiteral("RAVO_HOST_TEST_CRASH"), QStringLiteral("library")},
                                          {QStringLiteral("RAVO_DIAG_DIR"), home.path()},
                                          {QStringLiteral("RAVO_HOST_TEST_DIALOG_ANSWER"), QStringLiteral("ok")}});
    EXPECT_EQ(run.status, QProcess::CrashExit) << run.output.toStdString();
    const QString report = reportIn(home.path(), QStringLiteral("crash"));
    ASSERT_FALSE(report.isEmpty()) << run.output.toStdString();
    static const QRegularExpression exception(
        QStringLiteral("\r\nexception: code=0x0000000b at (libapp\\.so\\+0x[0-9a-f]+)\r\n"));
    const QRegularExpressionMatch fault = exception.match(report);
    ASSERT_TRUE(fault.hasMatch()) << report.toStdString();
    // The summary in the dialog is the location and the code, and no name.
    EXPECT_TRUE(run.output.contains(QStringLiteral("[DIALOG] crash\nApp 崩溃了:") + fault.captured(1) +
                                    QStringLiteral(", 0x0000000b\n\n诊断已保存:\n")))
        << run.output.toStdString();

    const QStringList blocks = threadBlocks(report);
    ASSERT_GE(blocks.size(), 2);
    ASSERT_TRUE(blocks.first().contains(QStringLiteral(" [CRASHED HERE]"))) << blocks.first().toStdString();
    const QList<Frame> frames = framesOf(blocks.first());
    ASSERT_GE(frames.size(), 4) << blocks.first().toStdString();
    EXPECT_LE(frames.size(), 48);
    for (qsizetype i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].number, i);
    // The first frames are the faulting function and its callers in the
    // library, not the signal handler; each named with its offset from the
    // function's start as nm finds it in the library file.
    const QStringList expected = {QStringLiteral("_ZN10CrashProbe17faultInAppLibraryEv"),
                                  QStringLiteral("_ZN10CrashProbe13callIntoFaultEi"), QStringLiteral("ravo_app_test_crash")};
    const QList<qint64> starts = exportedAddresses(expected);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i].module, QStringLiteral("libapp.so")) << i;
        EXPECT_EQ(frames[i].symbol, expected[i]) << blocks.first().toStdString();
        ASSERT_GE(starts[i], 0) << expected[i].toStdString();
        EXPECT_EQ(frames[i].offset - frames[i].symbolOffset, static_cast<quint64>(starts[i])) << expected[i].toStdString();
    }
    EXPECT_EQ(frames[0].module + QStringLiteral("+0x") + QString::number(frames[0].offset, 16), fault.captured(1));
    // On through the program and Qt's and GLib's event delivery, none of
    // which keeps frame pointers in an optimised build, to the event loop.
    const auto loop = std::find_if(frames.begin(), frames.end(), [](const Frame &frame) {
        return frame.symbol == QStringLiteral("_ZN16QCoreApplication4execEv");
    });
    ASSERT_NE(loop, frames.end()) << blocks.first().toStdString();
    EXPECT_TRUE(loop->module.startsWith(QStringLiteral("libQt6Core.so"))) << loop->module.toStdString();

    // Another thread walked its own stack as well: from the C library, where
    // it waits, up into the program.
    const QString flush = blockOfThread(blocks, QStringLiteral("ravo-logflush"));
    ASSERT_FALSE(flush.isEmpty()) << report.toStdString();
    const QList<Frame> flushFrames = framesOf(flush);
    EXPECT_GE(flushFrames.size(), 3) << flush.toStdString();
    EXPECT_TRUE(std::any_of(flushFrames.begin(), flushFrames.end(),
                            [](const Frame &frame) { return frame.module == QStringLiteral("ravo_app"); }))
        << flush.toStdString();
}

TEST(CrashWatchdog, AStackTooBrokenToWalkStillGivesTheReportAndTheDialog) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the probe breaks the stack pointer on x86-64 only";
#endif
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const ProgramResult run = runProgram(home, 30000,
                                         {{QStringLiteral("RAVO_HOST_TEST_CRASH"), QStringLiteral("library-broken-stack")},
                                          {QStringLiteral("RAVO_DIAG_DIR"), home.path()},
                                          {QStringLiteral("RAVO_HOST_TEST_DIALOG_ANSWER"), QStringLiteral("ok")}});
    EXPECT_EQ(run.status, QProcess::CrashExit) << run.output.toStdString();
    const QString report = reportIn(home.path(), QStringLiteral("crash"));
    ASSERT_FALSE(report.isEmpty()) << run.output.toStdString();
    const QStringList blocks = threadBlocks(report);
    ASSERT_GE(blocks.size(), 2) << report.toStdString();
    // The walk ends where the stack pointer leads nowhere; what it had found
    // stays.
    const QList<Frame> frames = framesOf(blocks.first());
    ASSERT_FALSE(frames.isEmpty()) << blocks.first().toStdString();
    EXPECT_EQ(frames[0].symbol, QStringLiteral("_ZN10CrashProbe20faultWithBrokenStackEv")) << blocks.first().toStdString();
    // The other threads are walked after it, and the report is whole.
    EXPECT_GE(framesOf(blockOfThread(blocks, QStringLiteral("ravo-logflush"))).size(), 3) << report.toStdString();
    EXPECT_TRUE(report.contains(QStringLiteral("\r\n\r\n-- modules: ")));
    EXPECT_TRUE(run.output.contains(QStringLiteral("[DIALOG] crash\nApp 崩溃了:libapp.so+0x"))) << run.output.toStdString();
}

TEST(CrashWatchdog, AHungLoopIsReportedAndOkEndsTheProcess) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const ProgramResult run = runProgram(home, 30000,
                               // Hangs for good: only the watchdog ends it in time.
                               {{QStringLiteral("RAVO_HOST_TEST_HANG_MS"), QStringLiteral("600000")},
                                {QStringLiteral("RAVO_HOST_TEST_HANG_THRESHOLD_MS"), QStringLiteral("1500")},
                                {QStringLiteral("RAVO_DIAG_DIR"), home.path()},
                                {QStringLiteral("RAVO_HOST_TEST_DIALOG_ANSWER"), QStringLiteral("ok")}});
    EXPECT_EQ(run.status, QProcess::NormalExit);
    EXPECT_EQ(run.exitCode, 0xDEAD & 0xFF);  // 57005 as POSIX keeps it: 173
    const QString report = reportIn(home.path(), QStringLiteral("hang"));
    ASSERT_FALSE(report.isEmpty()) << run.output.toStdString();
    static const QRegularExpression hung(QStringLiteral("\r\nwindow has not answered for (\\d+) ms\r\n"));
    const QRegularExpressionMatch match = hung.match(report);
    ASSERT_TRUE(match.hasMatch()) << report.toStdString();
    EXPECT_GE(match.captured(1).toInt(), 1500);
    EXPECT_FALSE(report.contains(QStringLiteral("exception:")));
    const QStringList blocks = threadBlocks(report);
    ASSERT_GE(blocks.size(), 2);
    // The main thread, stopped where it hangs, with its frames down to the
    // event loop.
    EXPECT_TRUE(blocks.first().contains(QStringLiteral("[main thread: ")));
    EXPECT_TRUE(blocks.first().contains(QStringLiteral("\r\n   #00 "))) << blocks.first().toStdString();
    EXPECT_TRUE(blocks.first().contains(QStringLiteral(" _ZN16QCoreApplication4execEv+0x"))) << blocks.first().toStdString();
    qsizetype watchdogs = 0;
    for (const QString &block : blocks) {
        if (!block.contains(QStringLiteral(" [watchdog]"))) continue;
        ++watchdogs;
        EXPECT_TRUE(block.endsWith(QStringLiteral("\r\n   (no context)\r\n")) || block.contains(QStringLiteral("\r\n   (no context)")))
            << block.toStdString();
    }
    EXPECT_EQ(watchdogs, 1);
    EXPECT_TRUE(report.endsWith(QStringLiteral("\r\n[user] ended the process from the hang dialog\r\n"))) << report.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("[DIALOG] hang\nApp 已经 "))) << run.output.toStdString();
}

TEST(CrashWatchdog, KeepWaitingThenTheLoopAnswersAgain) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // The window closes once the report says the loop answered again (within
    // 90 s), so that the recovery is seen even when the dialog's process is
    // slow to start.
    const ProgramResult run = runProgram(home, 90000,
                               {{QStringLiteral("RAVO_HOST_TEST_HANG_MS"), QStringLiteral("5000")},
                                {QStringLiteral("RAVO_HOST_TEST_HANG_THRESHOLD_MS"), QStringLiteral("1500")},
                                {QStringLiteral("RAVO_DIAG_DIR"), home.path()},
                                {QStringLiteral("RAVO_HOST_TEST_DIALOG_ANSWER"), QStringLiteral("cancel")}},
                               [&home] {
                                   const QStringList files =
                                       QDir(home.path()).entryList({QStringLiteral("hang_*.txt")}, QDir::Files);
                                   if (files.size() != 1) return false;
                                   QFile f(QDir(home.path()).filePath(files.first()));
                                   return f.open(QIODevice::ReadOnly) && f.readAll().contains("[recovered]");
                               });
    EXPECT_EQ(run.status, QProcess::NormalExit);
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    const QString report = reportIn(home.path(), QStringLiteral("hang"));
    ASSERT_FALSE(report.isEmpty()) << run.output.toStdString();
    const qsizetype waiting = report.indexOf(QStringLiteral("\r\n[user] chose to keep waiting\r\n"));
    static const QRegularExpression recovered(QStringLiteral("\r\n\\[recovered\\] window answered again after (\\d+) ms\r\n"));
    const QRegularExpressionMatch match = recovered.match(report);
    ASSERT_GE(waiting, 0) << report.toStdString();
    ASSERT_TRUE(match.hasMatch()) << report.toStdString();
    EXPECT_GT(match.capturedStart(), waiting);
    EXPECT_GE(match.captured(1).toInt(), 1500);
    // One dialog: the next would come a minute after the answer.
    EXPECT_EQ(run.output.count(QStringLiteral("[DIALOG] hang")), 1);
}

TEST(CrashWatchdog, AnExitThatStallsIsReportedAndEnded) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const ProgramResult run = runProgram(home, 300,
                               {{QStringLiteral("RAVO_HOST_TEST_EXIT_HANG_MS"), QStringLiteral("60000")},
                                {QStringLiteral("RAVO_HOST_TEST_EXIT_GRACE_MS"), QStringLiteral("800")},
                                {QStringLiteral("RAVO_DIAG_DIR"), home.path()}});
    EXPECT_EQ(run.status, QProcess::NormalExit);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_LT(run.elapsedMs, 60000);
    const QString report = reportIn(home.path(), QStringLiteral("exithang"));
    ASSERT_FALSE(report.isEmpty()) << run.output.toStdString();
    EXPECT_FALSE(report.contains(QStringLiteral("window has not answered")));
    EXPECT_TRUE(report.endsWith(
        QStringLiteral("\r\n[exit] process still alive 5 s after the window was destroyed; terminated by the watchdog\r\n")))
        << report.toStdString();
    EXPECT_TRUE(reportIn(home.path(), QStringLiteral("hang")).isEmpty());
    // The exit's flush had run before the stall.
    EXPECT_TRUE(run.log.contains(QStringLiteral("[HOST] window title=Veyra"))) << run.log.toStdString();
}

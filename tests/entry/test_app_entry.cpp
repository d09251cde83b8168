/*
 * Checks what AppEntry does when the app starts and when its log is asked for, along with the
 * folder and version helpers. The classes involved keep their state in statics shared by the whole
 * process, so the fixtures reset them before and after each test and work in a temporary home with
 * a fake clock. The start-up tests put preferences or files in place, run startUp to its end
 * through runTask, and then read the outcome from the log buffer, the preferences and the disk.
 * The upload tests add a simulated cloud with a signed-in user and compare the requests in its
 * journal with the buffered lines.
 */
#include "cloud/app_auth_api.h"
#include "cloud/feedback_api.h"
#include "cloud/sentry_alerts.h"
#include "core/app_lifecycle.h"
#include "core/app_paths.h"
#include "core/file_logger.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "entry/app_entry.h"
#include "hub/device_storage_api.h"
#include "hub/local_downloads.h"
#include "messaging/device_cloud_event.h"
#include "models/app_settings_store.h"
#include "support/cloud_test_env.h"
#include "support/fake_clock.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

// The libraries opened when first needed are looked for beside the app
// library, wherever the program that loaded it is.
TEST(ModuleFolder, IsTheAppLibrarysOwnFolderUnlessNamed) {
    const QString named = AppPaths::moduleDir();
    // An empty name makes moduleDir() work the folder out by itself. The earlier name is put back
    // before the first check, so later tests in the same process find it unchanged.
    AppPaths::setModuleDir({});
    const QString own = AppPaths::moduleDir();
    AppPaths::setModuleDir(named);
    EXPECT_TRUE(QFileInfo::exists(own + QStringLiteral("/libapp.so"))) << own.toStdString();
    EXPECT_TRUE(QFileInfo::exists(own + QStringLiteral("/libqr_reader.so"))) << own.toStdString();
    // The test program lies in another folder, which shows that the answer does not come from the
    // running program's place.
    EXPECT_NE(QDir(own), QDir(QCoreApplication::applicationDirPath()));
}

// Exactly 14 digits, with at most one capital letter behind them, lose digits 13 and 14:
// 20261208042840B becomes 202612080428B. Other texts come back unchanged, such as 13 or 15 digits,
// a small letter, two letters or an empty string.
TEST(TrimSeconds, KeepsMinutesAndAnOptionalCapitalLetter) {
    const std::pair<QString, QString> cases[] = {
        {"20261208042840", "202612080428"},
        {"20261208042840B", "202612080428B"},
        {"20261208042840b", "20261208042840b"},
        {"2026120804284", "2026120804284"},
        {"202612080428401", "202612080428401"},
        {"20261208042840AB", "20261208042840AB"},
        {"1.2.3", "1.2.3"},
        {"", ""},
    };
    for (const auto &[in, out] : cases) EXPECT_EQ(AppEntry::_trimSeconds(in), out) << in.toStdString();
}

namespace {
// Runs each test on fresh static state. The home and clock members are built before SetUp and
// destroyed after TearDown, so both resets happen while they are in place.
class StartUpTest : public ::testing::Test {
protected:
    void SetUp() override { resetAll(); }
    void TearDown() override { resetAll(); }
    // A class whose static state a start-up test touches has to be reset here or in that test
    // itself; otherwise the result would depend on the order of the tests.
    static void resetAll() {
        FileLogger::resetForTests();
        LogBuffer::resetForTests();
        AppEntry::resetForTests();
        AppSettingsStore::resetForTests();
        DeviceStorageApi::resetForTests();
        L10n::resetForTests();
    }
    QStringList bufferTexts() const {
        QStringList out;
        // The prefix is 15 characters long: 12 for the time, two brackets and a space. Cutting it
        // off lets tests compare texts without knowing the time.
        for (const QString &line : LogBuffer::snapshot()) out << line.mid(15);  // "[HH:MM:SS.mmm] "
        return out;
    }
    TempHome home;
    FakeClock clock;
};
}  // namespace

TEST_F(StartUpTest, LoadsSettingsSetsHooksAndShowsTheRootLast) {
    Prefs::setString(QStringLiteral("app.settings.language"), QStringLiteral("en"));
    Prefs::setString(QStringLiteral("app.settings.last_device_uid"), QStringLiteral("0123456789ABCDEF0123456789ABCDEF"));
    Prefs::setInt(QStringLiteral("app.flag.terminal_id"), 4242);

    bool rootShown = false;
    QStringList seenWhenShown;
    const auto path = runTask(AppEntry::startUp([&] {
        rootShown = true;
        // Copies the log at the moment the root is shown. Lines found in this copy were written
        // before it, which a look at the buffer after startUp could not prove.
        seenWhenShown = bufferTexts();
    }));

    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(rootShown);
    EXPECT_TRUE(seenWhenShown.contains(QStringLiteral("[LOGFILE] 日志文件: ") + *path));
    EXPECT_TRUE(seenWhenShown.contains(QStringLiteral("[APPFLAG] 终端号=4242(本地读回)")));
    EXPECT_EQ(AppEntry::appVersionLabel, QStringLiteral("202612080428"));
    // The feedback requests must carry the same version text as the label, already without
    // seconds.
    EXPECT_EQ(FeedbackApi::appVersion, QStringLiteral("202612080428"));
    EXPECT_TRUE(DeviceMessageHooks::onUploadAppLog);
    EXPECT_TRUE(DeviceMessageHooks::onFeedbackReply);
    EXPECT_EQ(L10n::language(), AppLanguage::en);
    EXPECT_EQ(AppSettingsStore::lastDeviceUid(), QStringLiteral("0123456789ABCDEF0123456789ABCDEF"));
    // The stored number serves as the session id, so a restart keeps the id the device knows.
    EXPECT_EQ(DeviceStorageApi::_appSessionId(), 4242);
}

TEST_F(StartUpTest, AFirstStartStoresItsTerminalIdOnlyOnceTheRootIsDrawn) {
    std::function<void()> pending;
    // The second argument receives the work to be done after the first frame. The test keeps it
    // instead of running it, which lets it look at the state in between.
    runTask(AppEntry::startUp({}, [&](std::function<void()> work) { pending = std::move(work); }));
    // The id is in force at once; the preferences write waits for the frame.
    const int drawn = DeviceStorageApi::_appSessionId();
    EXPECT_TRUE(bufferTexts().contains(QStringLiteral("[APPFLAG] 终端号=%1(新生成)").arg(drawn)));
    EXPECT_FALSE(Prefs::getInt(QStringLiteral("app.flag.terminal_id")).has_value());
    // Calling an empty std::function throws, so the test stops here if no work was handed over.
    ASSERT_TRUE(pending);
    pending();
    EXPECT_EQ(Prefs::getInt(QStringLiteral("app.flag.terminal_id")), drawn);

    // A stored id is read back and nothing waits to be written.
    DeviceStorageApi::resetForTests();
    pending = nullptr;
    runTask(AppEntry::startUp({}, [&](std::function<void()> work) { pending = std::move(work); }));
    EXPECT_EQ(DeviceStorageApi::_appSessionId(), drawn);
    // A marker value: if the work handed over by the second start wrote the id again, the 7 would
    // be overwritten.
    Prefs::setInt(QStringLiteral("app.flag.terminal_id"), 7);
    pending();
    EXPECT_EQ(Prefs::getInt(QStringLiteral("app.flag.terminal_id")), 7);
}

TEST_F(StartUpTest, WithoutAWritableLogFolderItSaysSoAndGoesOn) {
    // A documents "folder" that is a file: the log folder cannot be made.
    const QString blocker = home.root() + QStringLiteral("/not-a-folder");
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    AppPaths::setDocumentsDir(blocker);

    bool rootShown = false;
    const auto path = runTask(AppEntry::startUp([&] { rootShown = true; }));
    EXPECT_FALSE(path.has_value());
    // The log file is optional: a start without one returns no path but still has to reach the
    // root.
    EXPECT_TRUE(rootShown);
    EXPECT_TRUE(bufferTexts().contains(QStringLiteral("[LOGFILE] 日志落盘未启用（拿不到可写目录），仅输出到控制台")));
}

TEST_F(StartUpTest, RemovesWhatUnfinishedDownloadsLeftBehind) {
    const QString folder = DeviceStorageApi::localDownloadDirectory();
    // An ASSERT in here leaves only the lambda, not the test, and it needs a lambda that returns
    // nothing.
    const auto touch = [&](const QString &name) {
        QFile f(folder + u'/' + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    };
    touch(QStringLiteral("clip.mp4"));
    touch(QStringLiteral("clip.mp4.meta.json"));
    // Both names end in .part, the data and its description, and both must go. The finished clip
    // and its .meta.json stay.
    touch(QStringLiteral("next.mp4.part"));
    touch(QStringLiteral("next.mp4.meta.part"));

    runTask(AppEntry::startUp({}));

    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/clip.mp4")));
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/clip.mp4.meta.json")));
    EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/next.mp4.part")));
    EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/next.mp4.meta.part")));
}

TEST_F(StartUpTest, RemovesStreamDumpsOlderThanADay) {
    const QString folder = AppPaths::tempDir();
    ASSERT_TRUE(QDir().mkpath(folder));
    // Sets the modification time relative to the fake clock, so the age does not depend on the day
    // the test runs.
    const auto dump = [&](const QString &name, qint64 ageMs) {
        QFile f(folder + u'/' + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("ts");
        ASSERT_TRUE(f.flush());  // a later flush would stamp the time anew
        ASSERT_TRUE(f.setFileTime(QDateTime::fromMSecsSinceEpoch(clock.wallMs() - ageMs), QFileDevice::FileModificationTime));
    };
    // Two days lie beyond the limit of one day and one hour lies within it. The differing endings
    // let both kinds of dump take part.
    dump(QStringLiteral("monitor_dump_1765000000000.ts"), 2 * 24 * 3600 * 1000LL);
    dump(QStringLiteral("monitor_dump_1765100000000.flv"), 3600 * 1000LL);

    runTask(AppEntry::startUp({}));

    EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/monitor_dump_1765000000000.ts")));
    EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/monitor_dump_1765100000000.flv")));
}

TEST_F(StartUpTest, SentryClipsCountAsShownOnlyWhileTheAppIsInFront) {
    // resetAll() does not cover these two classes, so the test resets them itself at both ends.
    // The first reset comes before startUp, so that it cannot undo what startUp sets up.
    AppLifecycle::resetForTests();
    SentryAlerts::resetForTests();
    runTask(AppEntry::startUp({}));
    const QString uid = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");
    AppLifecycle::source().report(AppLifecycleState::paused);
    // The same clip is reported twice. While the app is paused it must not be remembered, or the
    // second report, made in front, would prove nothing.
    SentryAlerts::noteShown(uid, {QStringLiteral("2026-12-14_10-05-00")}, true);
    EXPECT_TRUE(SentryAlerts::_seenThisRun().value(uid).isEmpty());
    AppLifecycle::source().report(AppLifecycleState::resumed);
    SentryAlerts::noteShown(uid, {QStringLiteral("2026-12-14_10-05-00")}, true);
    EXPECT_EQ(SentryAlerts::_seenThisRun().value(uid), QStringList{QStringLiteral("2026-12-14_10-05-00")});
    SentryAlerts::resetForTests();
    AppLifecycle::resetForTests();
}

// Calls loadAppFlag() directly, without the start-up's delay, so the drawn id is in the
// preferences as soon as the call returns. It lies between 1 and 65535.
TEST_F(StartUpTest, TerminalIdIsDrawnOnceAndKept) {
    DeviceStorageApi::loadAppFlag();
    const int drawn = DeviceStorageApi::_appSessionId();
    EXPECT_GE(drawn, 1);
    EXPECT_LE(drawn, 65535);
    EXPECT_EQ(Prefs::getInt(QStringLiteral("app.flag.terminal_id")), drawn);
    EXPECT_TRUE(bufferTexts().contains(QStringLiteral("[APPFLAG] 终端号=%1(新生成)").arg(drawn)));

    // Out-of-range stored values are replaced by the drawn id.
    Prefs::setInt(QStringLiteral("app.flag.terminal_id"), 70000);
    // Without this the id already in memory could hide how the stored 70000, above the limit of
    // 65535, is treated.
    DeviceStorageApi::resetForTests();
    DeviceStorageApi::loadAppFlag();
    const int redrawn = DeviceStorageApi::_appSessionId();
    EXPECT_EQ(Prefs::getInt(QStringLiteral("app.flag.terminal_id")), redrawn);
}

TEST_F(StartUpTest, OnDemandUploadWithNothingToSendOrNobodySignedIn) {
    // The buffer is empty, so the call ends before it looks at the sign-in. The line it logs is
    // then itself something to send, which is why the next call gets further and stops at the
    // missing sign-in.
    runTask(AppEntry::_uploadLogsOnDemand(QString()));
    EXPECT_EQ(bufferTexts(), QStringList{QStringLiteral("[COLLECT] 本次运行还没有日志，跳过")});
    runTask(AppEntry::_uploadLogsOnDemand(QStringLiteral("0123456789ABCDEF0123456789ABCDEF")));
    EXPECT_EQ(bufferTexts().last(), QStringLiteral("[COLLECT] 未登录，无法上传"));
}

namespace {
// Adds a simulated cloud and a signed-in user to the start-up fixture, so that an upload gets past
// the sign-in check.
class LogUploadTest : public StartUpTest {
protected:
    void SetUp() override {
        StartUpTest::SetUp();
        AppAuthApi::resetForTests();
        cloudsim::SimUser user;
        user.phone = QStringLiteral("13800138000");
        user.password = QStringLiteral("secret-pass");
        sim.sim().addUser(user);
        ASSERT_TRUE(runTask(AppAuthApi::login(user.phone, user.password)).ok);
        // The login has left requests in the journal and may have logged lines. Both are cleared
        // so that the tests count only their own.
        sim.sim().clearJournal();
        LogBuffer::resetForTests();
    }
    void TearDown() override {
        AppAuthApi::resetForTests();
        StartUpTest::TearDown();
    }
    CloudSimInstance sim;
    // Takes the simulator and is therefore declared after it: it is built later and destroyed
    // earlier.
    CloudTestEnv env{sim};
};
}  // namespace

TEST_F(LogUploadTest, SendsTheBufferedLinesAsPlainTextWithTheQueryOfTheMessage) {
    LogBuffer::add(QStringLiteral("[A] first"));
    // The Chinese word makes the body differ between encodings, so the comparison with UTF-8 bytes
    // means something.
    LogBuffer::add(QStringLiteral("[B] second 设备"));
    const QStringList sent = LogBuffer::snapshot();

    struct Row {
        QString uid;
        QList<std::pair<QString, QString>> query;
    };
    // With a uid the query has uid first and then note; with an empty one the uid parameter is
    // left out rather than sent empty. The comparison of the lists also checks the order.
    const Row rows[] = {
        {QStringLiteral("0123456789ABCDEF0123456789ABCDEF"),
         {{"uid", "0123456789ABCDEF0123456789ABCDEF"}, {"note", "remote"}}},
        {QString(), {{"note", "remote"}}},
    };
    for (const Row &row : rows) {
        sim.sim().clearJournal();
        // Taken anew for each row, because the first upload adds lines of its own. The first row
        // sends the two lines from above, the second also those logged since.
        const QStringList before = LogBuffer::snapshot();
        runTask(AppEntry::_uploadLogsOnDemand(row.uid));
        const auto journal = sim.sim().journal(QStringLiteral("/api/app/log/upload"));
        ASSERT_EQ(journal.size(), 1);
        const auto &request = journal.first();
        EXPECT_EQ(request.method, "POST");
        QList<std::pair<QString, QString>> query;
        for (const auto &pair : request.query) query.append({pair.first, pair.second});
        EXPECT_EQ(query, row.query);
        EXPECT_EQ(request.header("Content-Type"), QByteArray("text/plain; charset=utf-8"));
        EXPECT_EQ(request.header("Authorization"), "Bearer " + AppAuthApi::current()->userToken().toUtf8());
        // The whole buffer as it was when the upload started, nothing of its own lines.
        EXPECT_EQ(request.body, before.join(QLatin1Char('\n')).toUtf8());
        // The number in the message is that of the lines sent, so it is 2 for the first row
        // although the buffer has grown by then.
        EXPECT_TRUE(LogBuffer::snapshot().last().endsWith(
            QStringLiteral("[COLLECT] App 日志已上传 %1 条 status=200").arg(before.size())));
    }
    EXPECT_EQ(sent.size(), 2);
}

TEST_F(LogUploadTest, AFailedUploadIsLoggedAndNotRetried) {
    const QString path = QStringLiteral("/api/app/log/upload");
    for (const cloudsim::Fault &fault : {cloudsim::Fault::drop(), cloudsim::Fault::close()}) {
        // Removes the fault and the requests of the previous round, so the count of one request
        // below belongs to this fault alone.
        sim.sim().clearFaults();
        sim.sim().clearJournal();
        // With an empty buffer the upload would be skipped and the fault would not be reached.
        LogBuffer::add(QStringLiteral("[A] line"));
        sim.sim().addFault(path, fault);
        runTask(AppEntry::_uploadLogsOnDemand(QString()));
        EXPECT_TRUE(LogBuffer::snapshot().last().endsWith(
            QStringLiteral("[COLLECT] App 日志上传失败: 网络请求失败(127.0.0.1): connection closed before the "
                           "answer; not sent again")))
            << LogBuffer::snapshot().last().toStdString();
        // The connection closed before any answer: the upload reached the
        // cloud once and is not sent again, neither by Qt's transport nor
        // later.
        EXPECT_EQ(sim.sim().journal(path).size(), 1);
        // Leaves 200 ms for timers and network events, so a resend that was merely delayed would
        // show up in the second count.
        pumpEvents(200);
        EXPECT_EQ(sim.sim().journal(path).size(), 1);
    }
}

// The update check's dialogs as widgets, and the home screen's context for it.

#include "cloud/app_auth_api.h"
#include "cloud/cloud_clients.h"
#include "cloud/cloud_http.h"
#include "cloud/feedback_api.h"
#include "cloud/sentry_alerts.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "home/app_update.h"
#include "hub/device_storage_api.h"
#include "platform/url_opener.h"
#include "screens/home/app_update_dialogs.h"
#include "screens/home/home_shell.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/download_site_env.h"
#include "support/fake_clock.h"
#include "support/screen_shot.h"
#include "support/task_runner.h"
#include "support/temp_home.h"
#include "support/text_fit.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QtTest/QTest>

#include <functional>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// Drives the two update dialogs in three ways: built directly to read their labels, run through
// their show functions to check the yes-or-no answer, and raised by a real update check against a
// simulated download site. The task behind a dialog stays suspended until the dialog is answered,
// so a test either queues the user's action before running the task, or starts the check and polls
// for the dialog. The update, link-opening and cloud classes keep process-wide state, which the
// fixture resets around each test. The closing tests lend the dialogs through a HomeShell and
// render them in three languages.
const QString kStamp = u"20261208042840"_s;
const AppLanguage kAppUpdateDialogsLanguages[] = {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en};
// White space at both ends lets the label test tell trimmed notes from raw ones; the two line
// breaks between the items must survive the trimming.
const QString kNotes = u"\n  1. 回放页支持按小时跳转\n2. 修复哨兵片段偶尔下载失败的问题\n3. 热点直连更稳定  \n"_s;

// Runs `step` once the event loop is free, as a user acts on an open dialog.
void soonInUpdate(std::function<void()> step) { QTimer::singleShot(0, std::move(step)); }

// Once a dialog of this kind shows over `host`, acts on it; false when none
// came.
template <typename Dialog>
bool whenShown(QWidget *host, const std::function<void(Dialog *)> &act) {
    Dialog *d = nullptr;
    // The pointer is assigned inside the predicate, so the dialog that ended the wait is the one
    // acted on. When the wait gives up, act does not run and the caller's ASSERT_TRUE ends the
    // test.
    if (!waitUntil([&] { return (d = host->findChild<Dialog *>()) != nullptr; })) return false;
    act(d);
    return true;
}

// Must be called before the task that opens the dialog is run: the queued step waits for that task
// to turn the event loop, and by then the dialog is a child of host. Everything is captured by
// value because this function has long returned when the step runs.
template <typename Dialog>
void actOn(QWidget *host, std::function<void(Dialog *)> act) {
    soonInUpdate([host, act] {
        auto *d = host->findChild<Dialog *>();
        // A fatal assertion leaves just this lambda, not the test. It records the failure and
        // keeps act from being handed a null dialog.
        ASSERT_NE(d, nullptr);
        act(d);
    });
}

class AppUpdateDialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetAll();
        // By their leading digits the version served in these tests, 20261215, is a week later
        // than this stamp, 20261208, so the check has an update to offer.
        AppUpdate::setBuildStampForTests(kStamp);
        // Records the link and reports success instead of opening a browser. The lambda holds the
        // fixture's this pointer, so TearDown has to reset UrlOpener before the fixture goes.
        UrlOpener::install([this](const QUrl &url) {
            opened << url.toString();
            return UrlOpenResult{true, {}};
        });
    }
    void TearDown() override {
        // Work still queued by the test runs while the test's opener and build stamp are in place;
        // resetting first would let it meet the defaults.
        pumpEvents();
        resetAll();
    }
    static void resetAll() {
        AppUpdate::resetForTests();
        UrlOpener::resetForTests();
        CloudClients::resetForTests();
        CloudHttp::resetForTests();
        DeviceStorageApi::resetForTests();
        FeedbackApi::resetForTests();
        SentryAlerts::resetForTests();
        LogBuffer::resetForTests();
        L10n::resetForTests();
    }

    // As fixture members, the temporary home and the clock exist before SetUp and outlast
    // TearDown, so both rounds of resets run with them in place.
    TempHome home;
    FakeClock clock;
    QStringList opened;
};

// ---- the dialogs ----------------------------------------------------------------

TEST_F(AppUpdateDialogsTest, TheUpdateDialogShowsTheVersionAndTrimmedNotes) {
    AppUpdateDialog dialog({true, u"202612150000"_s, kNotes, u"https://dl.example.invalid/s.exe"_s});
    EXPECT_EQ(dialog.windowTitle(), u"发现新版本"_s);
    EXPECT_EQ(dialog.versionLabel()->text(), u"新版本 202612150000"_s);
    EXPECT_EQ(dialog.notesLabel()->text(), kNotes.trimmed());
    EXPECT_EQ(dialog.laterButton()->text(), u"以后再说"_s);
    EXPECT_EQ(dialog.downloadButton()->text(), u"立即下载"_s);
    EXPECT_TRUE(dialog.downloadButton()->isDefault());
    // Remote texts are never markup.
    EXPECT_EQ(dialog.notesLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(dialog.versionLabel()->textFormat(), Qt::PlainText);

    // Without a version or notes, their lines are left out.
    AppUpdateDialog bare({true, {}, u"   "_s, u"https://dl.example.invalid/s.exe"_s});
    // isVisibleTo asks whether the label would show if its dialog did, so the dialog need not be
    // shown. Three spaces of notes count as no notes.
    EXPECT_FALSE(bare.versionLabel()->isVisibleTo(&bare));
    EXPECT_FALSE(bare.notesLabel()->isVisibleTo(&bare));

    // Long notes scroll inside a body of bounded height.
    QString longNotes;
    for (int i = 1; i <= 60; ++i) longNotes += u"%1. 改进了一些细节\n"_s.arg(i);
    AppUpdateDialog tall({true, u"202612150000"_s, longNotes, u"https://dl.example.invalid/s.exe"_s});
    // Heights and the scroll range are settled by layout, so this dialog has to be shown and its
    // events pumped before it is measured.
    tall.show();
    pumpEvents();
    EXPECT_EQ(tall.body()->height(), AppUpdateDialog::kMaxBodyHeight);
    EXPECT_GT(tall.body()->verticalScrollBar()->maximum(), 0);
    EXPECT_LT(tall.height(), 600);
}

TEST_F(AppUpdateDialogsTest, OnlyTheirEmphasisedButtonsSayYes) {
    // A QPointer, because the last step deletes the host and then passes the same variable on,
    // null by that time.
    QPointer<QWidget> host = new QWidget;
    const AppUpdateInfo info{true, u"202612150000"_s, kNotes, u"https://dl.example.invalid/s.exe"_s};
    struct Case {
        const char *why;
        std::function<void(AnswerDialog *)> act;
        bool answer;
    };
    const auto button = [](const char *name) {
        return [name](AnswerDialog *d) {
            QTest::mouseClick(d->findChild<QPushButton *>(QString::fromLatin1(name)), Qt::LeftButton);
        };
    };
    const Case updateCases[] = {
        {"立即下载", button("download"), true},
        {"以后再说", button("later"), false},
        {"Escape", [](AnswerDialog *d) { QTest::keyClick(d, Qt::Key_Escape); }, false},
        {"closed by the window manager", [](AnswerDialog *d) { d->close(); }, false},
    };
    for (const Case &c : updateCases) {
        SCOPED_TRACE(c.why);
        actOn<AppUpdateDialog>(host, c.act);
        EXPECT_EQ(runTask(showAppUpdateDialog(host, info)), c.answer);
        // The host is reused from case to case, so a dialog left behind would also be the first
        // one the next case's findChild returns.
        pumpEvents();
        // Released once it has finished.
        EXPECT_EQ(host->findChild<AppUpdateDialog *>(), nullptr);
    }
    const Case failureCases[] = {
        {"打开官网下载页", button("openStore"), true},
        {"关闭", button("close"), false},
        {"Escape", [](AnswerDialog *d) { QTest::keyClick(d, Qt::Key_Escape); }, false},
        {"closed by the window manager", [](AnswerDialog *d) { d->close(); }, false},
    };
    for (const Case &c : failureCases) {
        SCOPED_TRACE(c.why);
        // Title and message are checked in here because the dialog exists only until it is
        // answered.
        actOn<AppUpdateFailureDialog>(host, [c](AppUpdateFailureDialog *d) {
            EXPECT_EQ(d->windowTitle(), u"检查更新失败"_s);
            EXPECT_EQ(d->findChild<QLabel *>(u"dialogText"_s)->text(), u"HTTP 500"_s);
            c.act(d);
        });
        EXPECT_EQ(runTask(showAppUpdateFailureDialog(host, u"HTTP 500"_s)), c.answer);
        pumpEvents();
        EXPECT_EQ(host->findChild<AppUpdateFailureDialog *>(), nullptr);
    }

    // A dialog whose screen goes answers no.
    soonInUpdate([host] { delete host.data(); });
    // Two ways of losing the screen: in the first call the queued step deletes the host, and its
    // child dialog with it, while the answer is awaited; the second call gets a null host from the
    // start.
    EXPECT_FALSE(runTask(showAppUpdateDialog(host, info)));
    EXPECT_FALSE(runTask(showAppUpdateDialog(host, info)));
}

// ---- through the update check ---------------------------------------------------

class AppUpdateFlowTest : public AppUpdateDialogsTest {
protected:
    // Writes both callbacks into one list, a notice as its text and milliseconds and a removal as
    // "hide", so a test can compare the whole sequence at once.
    std::shared_ptr<WidgetUpdateContext> contextOver(QWidget *screen) {
        return std::make_shared<WidgetUpdateContext>(
            screen, [this](const QString &text, qint64 ms) { notices << text + u" "_s + QString::number(ms); },
            [this] { notices << u"hide"_s; });
    }

    CloudSimInstance cloud;
    CloudSimInstance site;
    // Declared after the two simulators they refer to, so the environments are built later and
    // destroyed earlier.
    CloudTestEnv env{cloud};
    DownloadSiteEnv siteEnv{site};
    QStringList notices;
};

TEST_F(AppUpdateFlowTest, AnUpdateDialogClosedWithEscapeIsPutOffLikeLater) {
    QWidget screen;
    siteEnv.serveVersion(u"202612150000"_s, u"https://dl.example.invalid/s.exe"_s);
    // The task is held rather than run to its end at once: it cannot finish until somebody answers
    // the dialog, which the next line does.
    auto running = AppUpdate::autoCheckOnce(contextOver(&screen));
    ASSERT_TRUE(whenShown<AppUpdateDialog>(&screen, [](AppUpdateDialog *d) { QTest::keyClick(d, Qt::Key_Escape); }));
    runTask(std::move(running));
    EXPECT_EQ(AppUpdate::dismissedVersion(), u"202612150000"_s);
    EXPECT_EQ(AppUpdate::dismissedAt(), clock.wallMs());
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(AppUpdateFlowTest, AFailureDialogClosedWithEscapeOpensNothing) {
    QWidget screen;
    // The fault serves a single request, which is why the second half of the test has to add it
    // again.
    site.sim().addFault(DownloadSiteEnv::manifestPath(), cloudsim::Fault::status(500, "").count(1));
    auto running = AppUpdate::manualCheck(contextOver(&screen));
    ASSERT_TRUE(whenShown<AppUpdateFailureDialog>(&screen,
                                                  [](AppUpdateFailureDialog *d) { QTest::keyClick(d, Qt::Key_Escape); }));
    runTask(std::move(running));
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(notices, (QStringList{u"hide"_s, u"正在检查更新… 15000"_s, u"hide"_s}));

    // Its other button opens the download page.
    pumpEvents();
    // With the first dialog still there, whenShown would find it at once and click the old store
    // button.
    ASSERT_EQ(screen.findChild<AppUpdateFailureDialog *>(), nullptr);
    site.sim().addFault(DownloadSiteEnv::manifestPath(), cloudsim::Fault::status(500, "").count(1));
    running = AppUpdate::manualCheck(contextOver(&screen));
    ASSERT_TRUE(whenShown<AppUpdateFailureDialog>(
        &screen, [](AppUpdateFailureDialog *d) { QTest::mouseClick(d->storeButton(), Qt::LeftButton); }));
    runTask(std::move(running));
    EXPECT_EQ(opened, QStringList{u"https://127.0.0.1:%1/#download"_s.arg(site.port())});
}

TEST_F(AppUpdateFlowTest, TheHomeScreenLendsItsDialogsAndNoticeBar) {
    auto shell = std::make_unique<HomeShell>(
        HomePage{.session = AppUserSession(u"token"_s, u"13800001234"_s, u"张三"_s, u"user"_s, {},
                                           AppMembership::defaults())},
        HomeCollaborators::recording(std::make_shared<QStringList>()), nullptr, /*startUp=*/false);
    shell->resize(1280, 720);
    shell->show();
    pumpEvents();
    // Held as a shared pointer beyond the shell's life, so the end of the test can call it with
    // the screen gone.
    const std::shared_ptr<AppUpdateContext> context = shell->state().dialogs().updateContext;
    ASSERT_TRUE(context);
    EXPECT_TRUE(context->stillShown());

    context->showNotice(u"正在检查更新…"_s, AppUpdate::kCheckingNoticeMs);
    ASSERT_NE(shell->snackBar(), nullptr);
    EXPECT_EQ(shell->snackBar()->text(), u"正在检查更新…"_s);
    context->hideNotice();
    EXPECT_EQ(shell->snackBar()->text(), QString());

    actOn<AppUpdateDialog>(shell.get(), [](AppUpdateDialog *d) { QTest::mouseClick(d->laterButton(), Qt::LeftButton); });
    EXPECT_FALSE(runTask(context->showUpdateDialog({true, u"202612150000"_s, {}, {}})));

    shell.reset();
    pumpEvents();
    EXPECT_FALSE(context->stillShown());
    // Safe to call with the screen gone.
    context->showNotice(u"已是最新版本"_s, AppUpdate::kUpToDateNoticeMs);
    context->hideNotice();
    EXPECT_FALSE(runTask(context->showFailureDialog(u"网络不通"_s)));
}

// ---- how they look --------------------------------------------------------------

TEST_F(AppUpdateDialogsTest, ScreenshotsInEveryLanguage) {
    QWidget host;
    host.resize(900, 720);
    auto *update = new AppUpdateDialog({true, u"202612150000"_s, kNotes, u"https://dl.example.invalid/s.exe"_s}, &host);
    // Stands in for a previous round's dialog: the first pass deletes it before anything is
    // rendered.
    auto *failure = new AppUpdateFailureDialog(::tr(u"服务器没有登记本平台的版本"_s), &host);
    for (const AppLanguage language : kAppUpdateDialogsLanguages) {
        SCOPED_TRACE(toString(language).toStdString());
        L10n::setLanguage(language);
        // The update dialog lives through all three languages, so its texts have to be renewed in
        // place by this call.
        L10n::rebuildAll(&host);
        // The failure's message was translated when the check failed.
        delete failure;
        failure = new AppUpdateFailureDialog(::tr(u"服务器没有登记本平台的版本"_s), &host);
        ASSERT_TRUE(renderScreen(*update, u"app_update_dialog"_s, language, update->size()));
        expectLabelsFit(*update);
        expectButtonsFit(*update);
        ASSERT_TRUE(renderScreen(*failure, u"app_update_failure_dialog"_s, language, failure->size()));
        expectLabelsFit(*failure);
        expectButtonsFit(*failure);
    }
    // No rebuildAll follows, so the checks below read the dialogs as the last pass left them; they
    // count on en being last in the array.
    L10n::setLanguage(AppLanguage::en);
    EXPECT_EQ(update->windowTitle(), u"New version available"_s);
    EXPECT_EQ(update->versionLabel()->text(), u"New version 202612150000"_s);
    EXPECT_EQ(update->downloadButton()->text(), u"Download now"_s);
    EXPECT_EQ(failure->storeButton()->text(), u"Open the download page"_s);
}

}  // namespace

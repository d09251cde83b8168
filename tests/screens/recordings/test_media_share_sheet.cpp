/*
 * Drives the media share sheet through a scripted desktop, so that copying, finding, opening and
 * sharing touch no real application. A test writes its answers into one shared global, starts the
 * share as a detached task and spins the Qt event loop until the sheet shows or the share ends. It
 * then clicks a row or button and compares the recorded calls, the snack bar text and the log
 * lines with what it expects. The fixture puts the global, the log and the language back before
 * each test, so the tests can run in any order. The two tests on raw recordings also wrap real
 * video.
 */
#include "screens/recordings/media_share_sheet.h"

#include "core/error_guard.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "models/device_storage_source.h"
#include "platform/desktop_share.h"
#include "screens/home/home_shell.h"
#include "support/media_tools.h"
#include "support/printed_lines.h"
#include "support/screen_shot.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QWindow>
#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

// Tests `done` before the deadline, so a condition that already holds passes whatever `ms` is. The
// detached tasks resume on this thread's event loop, so they advance only while events are
// processed here. False means the time ran out, so callers assert on the result.
bool spinShareUntil(const std::function<bool()> &done, int ms = 15000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The desktop as the tests script it: what was asked of it, what it answers.
struct FakeDesktop {
    // One entry for each call, holding the whole list of paths, so a test can tell one copy of two
    // files from two copies.
    QList<QStringList> copied;
    bool copyOk = true;
    QStringList revealed;
    bool revealOk = true;
    std::vector<WindowsShareApp> apps;
    // While true, `fakeDetect` keeps sleeping and the sheet stays in its searching state. The test
    // that sets it has to clear it to see the search end.
    bool holdDetect = false;
    QList<std::u16string> opened;
    WindowsAppOpenResult openResult = WindowsAppOpenResult::failed;
    QList<QStringList> systemShared;
    QList<QRectF> anchors;
};
// The fakes are free functions without state of their own, so they reach their script and their
// records through this global.
FakeDesktop g_desktop;

// Records the paths before answering, so a refused copy still counts as asked for. The clipboard
// case of the direct target test relies on that.
bool fakeCopy(const QStringList &paths) {
    g_desktop.copied << paths;
    return g_desktop.copyOk;
}
// `path` is taken by value, so the coroutine holds its own copy however long the caller's string
// lives.
QCoro::Task<bool> fakeReveal(QString path) {
    g_desktop.revealed << path;
    co_return g_desktop.revealOk;
}
QCoro::Task<WindowsAppOpenResult> fakeOpen(WindowsShareApp app) {
    g_desktop.opened << app.key;
    co_return g_desktop.openResult;
}
QCoro::Task<std::vector<WindowsShareApp>> fakeDetect() {
    while (g_desktop.holdDetect) co_await QCoro::sleepFor(10ms);
    // A copy: a task's co_return of a named object may move from it.
    std::vector<WindowsShareApp> apps = g_desktop.apps;
    // Read only after the hold ends, so the list given is the one in `g_desktop.apps` at release,
    // not at the call.
    co_return apps;
}
// The returned text is the reason of a failure: the sheet's message puts it after its own
// "调起分享失败：".
QCoro::Task<QString> fakeSystemShare(QStringList paths, QRectF anchor) {
    g_desktop.systemShared << paths;
    g_desktop.anchors << anchor;
    co_return u"本机没有系统共享窗口"_s;
}

// Gets a real entry from the product's own matcher instead of filling in the fields by hand. The
// callbacks describe a machine where just one application is installed: for u"qq" only the QQ path
// is accepted, for another key only the WeChat one. A key the matcher does not return gives a
// default-constructed entry.
WindowsShareApp app(const std::u16string &key) {
    for (const WindowsShareApp &found : matchWindowsShareApps(
             [&](const std::u16string &path) {
                 return path == (key == u"qq" ? u"C:\\QQ\\QQ.exe" : u"C:\\WeChat\\WeChat.exe");
             },
             [&](const std::u16string &) {
                 return std::vector<std::u16string>{key == u"qq" ? u"C:\\QQ" : u"C:\\WeChat"};
             },
             {}))
        if (found.key == key) return found;
    return {};
}

// `done` turns true only when the sheet's task has finished, so it stands for "the opener got
// control back". It points at a local of the test, which therefore waits for it before leaving the
// scope. The lists are taken by value because the detached coroutine outlives the call's
// arguments.
QCoro::Task<> share(QWidget *screen, QStringList files, QString title, bool *done) {
    co_await showMediaShareSheet(screen, std::move(files), std::move(title));
    *done = true;
}

// The sheet on show (a closed one is hidden until it is deleted).
WindowsMediaShareSheet *openSheet() {
    for (QWidget *top : QApplication::topLevelWidgets())
        if (auto *sheet = qobject_cast<WindowsMediaShareSheet *>(top); sheet && sheet->isVisible()) return sheet;
    return nullptr;
}

// Deletes `target` when a widget that `matches` is shown.
class CloseOnShow : public QObject {
public:
    // `matches` is asked about every object that gets a show event while the target lives, so it
    // has to be narrow. The filter sits on the application because the widget to wait for may not
    // exist yet.
    CloseOnShow(QPointer<QWidget> target, std::function<bool(QObject *)> matches)
        : _target(std::move(target)), _matches(std::move(matches)) {
        qApp->installEventFilter(this);
    }
    ~CloseOnShow() override { qApp->removeEventFilter(this); }

protected:
    // Deletes the target inside the delivery of the show event, before the shown widget handles
    // it. The event then goes on to `watched`, so `watched` must not be the target or one of its
    // children. The QPointer is null after the delete, so later shows do nothing.
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Show && _target && _matches(watched)) delete _target.data();
        return false;
    }

private:
    QPointer<QWidget> _target;
    std::function<bool(QObject *)> _matches;
};

class MediaShareSheetTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogBuffer::resetForTests();
        L10n::resetForTests();
        g_desktop = FakeDesktop();
        // The order is positional: copy, reveal, open, detect, system share.
        DesktopShare::install({fakeCopy, fakeReveal, fakeOpen, fakeDetect, fakeSystemShare});
        screen.resize(900, 640);
        screen.show();
    }
    void TearDown() override {
        // A test that stopped at a failed assertion can leave its sheet open. It is closed, and
        // events are run, while the fakes are still installed, so the opener can finish against
        // them.
        if (auto *sheet = openSheet()) sheet->reject();
        QApplication::processEvents();
        DesktopShare::resetForTests();
        L10n::resetForTests();
        // The application's log is printed only for a failed test, to show how far the share got.
        if (HasFailure())
            for (const QString &line : printedLines()) std::cout << line.toStdString() << "\n";
    }
    // Sets the length without writing any content, which is enough where only existence and size
    // matter and keeps files of 200 MiB cheap.
    QString file(const QString &name, qint64 size) {
        const QString path = home.root() + u'/' + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        EXPECT_TRUE(f.resize(size));
        return path;
    }
    // Null until a first message has made the bar; afterwards the same fixture screen keeps it,
    // with its last text, even when hidden.
    HomeSnackBar *snack() { return screen.findChild<HomeSnackBar *>(); }

    // Declared before `screen`, so it is destroyed after it and the folder outlives the widgets.
    TempHome home;
    QWidget screen;
};

}  // namespace

TEST_F(MediaShareSheetTest, MissingFilesAreDroppedAndNoneLeftOpensNothing) {
    bool done = false;
    startDetached(share(&screen, {home.root() + u"/gone.mp4"_s}, u"x"_s, &done));
    ASSERT_TRUE(spinShareUntil([&] { return done; }));
    EXPECT_EQ(openSheet(), nullptr);
    ASSERT_NE(snack(), nullptr);
    EXPECT_EQ(snack()->text(), u"本地文件不存在，先下载到本地再分享"_s);

    // One missing, one present: the sheet is for the present one only.
    g_desktop.holdDetect = true;
    const QString present = file(u"a.mp4"_s, 1000);
    done = false;
    // The blanks around the title check that it is trimmed: the label below reads "clip · " and
    // the size.
    startDetached(share(&screen, {home.root() + u"/gone.mp4"_s, present}, u"  clip  "_s, &done));
    ASSERT_TRUE(spinShareUntil([&] { return openSheet() != nullptr; }));
    WindowsMediaShareSheet *sheet = openSheet();
    EXPECT_EQ(sheet->files(), QStringList{present});
    EXPECT_TRUE(printed(u"[SHARE] 打开分享面板 文件=1 体积="_s + formatStorageSize(1000)));
    EXPECT_EQ(sheet->payloadLabel()->text(), u"clip · "_s + formatStorageSize(1000));
    EXPECT_FALSE(sheet->hintLabel()->isVisible());
    // While the search runs, a progress bar; no applications: the hint text.
    ASSERT_NE(sheet->searchBar(), nullptr);
    EXPECT_EQ(sheet->noAppsLabel(), nullptr);
    g_desktop.holdDetect = false;
    // `apps()` is empty as an optional while the search runs and holds an empty list when nothing
    // was found. The two states show different widgets, so the test waits for a value, not for
    // entries.
    ASSERT_TRUE(spinShareUntil([&] { return sheet->apps().has_value(); }));
    EXPECT_EQ(sheet->searchBar(), nullptr);
    ASSERT_NE(sheet->noAppsLabel(), nullptr);
    EXPECT_TRUE(sheet->noAppsLabel()->text().startsWith(u"没检测到微信/QQ 桌面版"_s));
    EXPECT_TRUE(sheet->targetButtons().isEmpty());

    // Cancel: closed, no message, the clipboard untouched; the opener is done.
    snack()->hide();
    sheet->cancelButton()->click();
    ASSERT_TRUE(spinShareUntil([&] { return done; }));
    EXPECT_EQ(openSheet(), nullptr);
    EXPECT_TRUE(g_desktop.copied.isEmpty());
    // The bar was hidden by hand just before the cancel, so a visible one here would mean a new
    // message.
    EXPECT_FALSE(snack()->isVisible());
}

TEST_F(MediaShareSheetTest, LargeSingleFileHintBoundary) {
    struct Case {
        QStringList files;
        bool hint;
    };
    // The limit is 100 MiB and inclusive: 100 × 1024 × 1024 = 104,857,600 bytes shows the hint,
    // one byte less does not.
    const QString exact = file(u"exact.mp4"_s, 104'857'600);
    const QString under = file(u"under.mp4"_s, 104'857'599);
    const QString big = file(u"big.mp4"_s, 200LL * 1024 * 1024);
    // The last case is 400 MiB in all, yet has no hint because it is more than one file. The same
    // path given twice also stays two entries, as the label's "2 个文件" shows.
    const Case cases[] = {{{exact}, true}, {{under}, false}, {{big, big}, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.files.join(u',').toStdString());
        bool done = false;
        startDetached(share(&screen, c.files, QString(), &done));
        ASSERT_TRUE(spinShareUntil([&] { return openSheet() != nullptr; }));
        EXPECT_EQ(openSheet()->hintLabel()->isVisibleTo(openSheet()), c.hint);
        if (c.files.size() > 1) {
            EXPECT_TRUE(openSheet()->payloadLabel()->text().startsWith(u"2 个文件 · "_s));
        }
        openSheet()->reject();
        ASSERT_TRUE(spinShareUntil([&] { return done; }));
    }
}

TEST_F(MediaShareSheetTest, DirectTargetCopiesThenOpensAndTellsTheOutcome) {
    g_desktop.apps = {app(u"wechat"), app(u"qq")};
    const QString a = file(u"a.mp4"_s, 10), b = file(u"b.mp4"_s, 20);
    struct Case {
        const char *why;
        bool copyOk;
        WindowsAppOpenResult result;
        QString message;
        // Expected number of open calls: 0 when the copy is refused, since there would be nothing
        // to paste in the chat window.
        qsizetype opened;
    };
    const Case cases[] = {
        {"cannot be focused nor started", true, WindowsAppOpenResult::failed, u"已复制 2 个文件：请打开微信后按 Ctrl+V 发送"_s, 1},
        {"brought forward", true, WindowsAppOpenResult::focused, u"已复制 2 个文件，并切到微信窗口：按 Ctrl+V 就能发"_s, 1},
        {"the clipboard refuses", false, WindowsAppOpenResult::focused,
         u"复制到剪贴板失败，请稍后重试（可能有别的程序正占用剪贴板）"_s, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        LogBuffer::resetForTests();
        g_desktop.copied.clear();
        g_desktop.opened.clear();
        g_desktop.copyOk = c.copyOk;
        g_desktop.openResult = c.result;
        bool done = false;
        startDetached(share(&screen, {a, b}, QString(), &done));
        // The buttons appear only after detection has answered, so an open sheet alone is not
        // enough to click on.
        ASSERT_TRUE(spinShareUntil([&] { return openSheet() && openSheet()->targetButtons().size() == 2; }))
            << (openSheet() ? openSheet()->targetButtons().size() : -1) << " "
            << (openSheet() && openSheet()->apps() ? int(openSheet()->apps()->size()) : -1);
        EXPECT_EQ(openSheet()->targetButtons()[0]->objectName(), u"wechat"_s);
        static_cast<QAbstractButton *>(openSheet()->targetButtons()[0])->click();
        // The bar keeps its text from one case to the next. Each case expects a different message,
        // so the wait cannot be met by the previous one.
        ASSERT_TRUE(spinShareUntil([&] { return done && snack() && snack()->text() == c.message; }))
            << (snack() ? snack()->text().toStdString() : "");
        EXPECT_EQ(openSheet(), nullptr);
        EXPECT_EQ(g_desktop.copied, QList<QStringList>{(QStringList{a, b})});
        EXPECT_EQ(g_desktop.opened.size(), c.opened);
        EXPECT_TRUE(printed(u"[SHARE] 桌面复制到剪贴板 文件=2 结果="_s + (c.copyOk ? u"true"_s : u"false"_s)));
        if (c.opened) {
            EXPECT_TRUE(printed(u"[SHARE] 桌面打开目标 应用=微信 结果="_s +
                                QString::fromStdU16String(windowsAppOpenResultName(c.result))));
        }
    }
}

TEST_F(MediaShareSheetTest, CopyRevealAndSystemShareRows) {
    const QString a = file(u"a.mp4"_s, 10), b = file(u"b.mp4"_s, 20), c = file(u"c.mp4"_s, 30);
    // Takes a pointer to member because each run opens a new sheet, and the row has to be looked
    // up on that one. Choosing a row ends the share, so every row needs its own opening.
    const auto run = [&](auto row) {
        bool done = false;
        startDetached(share(&screen, {a, b, c}, QString(), &done));
        EXPECT_TRUE(spinShareUntil([&] { return openSheet() != nullptr; }));
        (openSheet()->*row)()->click();
        EXPECT_TRUE(spinShareUntil([&] { return done; }));
        QApplication::processEvents();
    };
    run(&WindowsMediaShareSheet::copyRow);
    EXPECT_EQ(g_desktop.copied, QList<QStringList>{(QStringList{a, b, c})});
    EXPECT_TRUE(g_desktop.opened.isEmpty());
    EXPECT_EQ(snack()->text(), u"已复制 3 个文件：到聊天窗口按 Ctrl+V 即可发送"_s);

    g_desktop.revealOk = false;
    run(&WindowsMediaShareSheet::revealRow);
    // Three files were shared, but a folder is opened at one of them.
    EXPECT_EQ(g_desktop.revealed, QStringList{a});  // the first file only
    EXPECT_TRUE(printed(u"[SHARE] 桌面定位文件 结果=false"_s));
    EXPECT_EQ(snack()->text(), u"打开文件夹失败，可用上方「复制文件」发送"_s);

    run(&WindowsMediaShareSheet::systemShareRow);
    EXPECT_EQ(g_desktop.systemShared, QList<QStringList>{(QStringList{a, b, c})});
    EXPECT_EQ(snack()->text(), u"调起分享失败：本机没有系统共享窗口"_s);
}

TEST_F(MediaShareSheetTest, SystemShareIsAnchoredAtTheMiddleOfTheFirstWindow) {
    const QString a = file(u"a.mp4"_s, 10);
    ASSERT_FALSE(QGuiApplication::topLevelWindows().isEmpty());
    QWindow *first = QGuiApplication::topLevelWindows().first();
    // The first window is whatever Qt lists first, not necessarily `screen`, so its size is put
    // back at the end for the tests that follow.
    const QSize before = first->size();
    // A later window of another size, and the sheet itself, must not count.
    QWidget later;
    later.resize(300, 200);
    later.show();
    struct Case {
        QSize window;
        QRectF anchor;
    };
    // A square of one logical pixel centred on the middle: half-pixel edges
    // for even sizes, whole ones for odd sizes.
    const Case cases[] = {
        {{900, 640}, QRectF(449.5, 319.5, 1, 1)},
        {{901, 641}, QRectF(450, 320, 1, 1)},
        {{1280, 721}, QRectF(639.5, 360, 1, 1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.window.width());
        first->resize(c.window);
        // A native resize may arrive later through the event loop, and the anchor is computed from
        // the size the window reports.
        ASSERT_TRUE(spinShareUntil([&] { return first->size() == c.window; }));
        EXPECT_EQ(fallbackSharePositionOrigin(), c.anchor);
        // Cleared for each case, so that the wait below ends on this share's anchor and not on an
        // earlier one.
        g_desktop.anchors.clear();
        bool done = false;
        startDetached(share(&screen, {a}, QString(), &done));
        ASSERT_TRUE(spinShareUntil([&] { return openSheet() != nullptr; }));
        openSheet()->systemShareRow()->click();
        ASSERT_TRUE(spinShareUntil([&] { return done && !g_desktop.anchors.isEmpty(); }));
        EXPECT_EQ(g_desktop.anchors, QList<QRectF>{c.anchor});
    }
    first->resize(before);
}

TEST_F(MediaShareSheetTest, RawH264IsSharedAsMp4WithTheLengthOfItsName) {
    media::Encoding sixty;
    // Raw H.264 carries no container length, so it comes from the "_60" in the file name. 1500
    // frames over 60 seconds make 25 frames a second, and the probe below expects both the count
    // and the length to survive.
    sixty.frames = 1500;
    sixty.keyint = 25;
    const QString raw = media::makeRawVideo(u"share_clip_60.h264"_s, sixty);
    ASSERT_FALSE(raw.isEmpty()) << media::lastError().toStdString();
    const QString mp4 = file(u"b.mp4"_s, 10);

    bool done = false;
    startDetached(share(&screen, {mp4, raw}, QString(), &done));
    // The wrapping notice shows while the file is wrapped.
    ASSERT_TRUE(spinShareUntil([&] { return openSheet() != nullptr; }, 60000));
    // A quick wrap shows and hides the notice between two looks; the bar
    // keeps the last notice it showed as its accessible name.
    ASSERT_NE(snack(), nullptr);
    EXPECT_EQ(snack()->accessibleName(), u"零跑录像正在封装为 MP4…"_s);
    EXPECT_FALSE(snack()->isVisible());  // hidden once wrapped
    // The order of the request is kept: the MP4 passes through under its own path, and the raw
    // file's place is taken by its wrapped copy.
    const QStringList shared = openSheet()->files();
    ASSERT_EQ(shared.size(), 2);
    EXPECT_EQ(shared[0], mp4);
    EXPECT_TRUE(shared[1].endsWith(u".mp4"_s)) << shared[1].toStdString();
    const media::Probe probe = media::probe(shared[1]);
    ASSERT_TRUE(probe.ok) << probe.error.toStdString();
    EXPECT_EQ(probe.frames, 1500);
    EXPECT_NEAR(probe.formatDuration, 60.0, 0.1);
    openSheet()->reject();
    ASSERT_TRUE(spinShareUntil([&] { return done; }));
    EXPECT_TRUE(QFile::exists(raw));  // the download itself stays
}

TEST_F(MediaShareSheetTest, AScreenClosedWhileWrappingGetsNoSheet) {
    media::Encoding sixty;
    sixty.frames = 1500;
    sixty.keyint = 25;
    const QString raw = media::makeRawVideo(u"share_closed_60.h264"_s, sixty);
    ASSERT_FALSE(raw.isEmpty()) << media::lastError().toStdString();
    // A child of `screen` and not `screen` itself, so that it can be deleted alone while the
    // fixture's window lives on.
    QPointer<QWidget> caller = new QWidget(&screen);
    caller->show();
    // Closed as the wrapping notice shows, so during the wrap however quick
    // the wrap: a wrap that ended before the share first waited would have
    // opened its sheet before a close that came after the call.
    CloseOnShow closer(caller, [](QObject *shown) { return qobject_cast<HomeSnackBar *>(shown) != nullptr; });
    bool done = false;
    startDetached(share(caller, {raw}, QString(), &done));
    // No events are spun before this check: the detached task runs at once up to its first wait,
    // and the notice shows in that stretch.
    EXPECT_TRUE(caller.isNull()) << "the wrapping notice did not show";
    // The share has to end by itself even though its screen is gone, or the opener would wait
    // forever.
    ASSERT_TRUE(spinShareUntil([&] { return done; }, 60000));
    EXPECT_EQ(openSheet(), nullptr);
    EXPECT_FALSE(printed(u"[SHARE] 打开分享面板"_s));
}

TEST_F(MediaShareSheetTest, RendersInEveryLanguage) {
    // 150 MiB is over the 100 MiB limit, so the large file hint is part of the rendered sheet.
    const QString a = file(u"2026-12-14_10-00-00-front.mp4"_s, 150LL * 1024 * 1024);
    for (const bool withApps : {false, true}) {
        g_desktop.apps = withApps ? std::vector<WindowsShareApp>{app(u"wechat"), app(u"qq")} : std::vector<WindowsShareApp>{};
        bool done = false;
        startDetached(share(&screen, {a}, u"2026-12-14_10-00-00-front.mp4"_s, &done));
        // Waits for the search to end, so the pictures show either the buttons or the hint text
        // and not the moving progress bar.
        ASSERT_TRUE(spinShareUntil([&] { return openSheet() && openSheet()->apps().has_value(); }));
        WindowsMediaShareSheet *sheet = openSheet();
        // One open sheet goes through all the languages, so its texts have to change in place.
        for (const AppLanguage language : {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en}) {
            ASSERT_TRUE(renderScreen(*sheet, withApps ? u"share_sheet_apps"_s : u"share_sheet"_s, language, QSize(560, 520)));
            EXPECT_EQ(sheet->copyRow()->accessibleName(), L10n::lookup(u"复制文件"_s, language));
        }
        sheet->reject();
        ASSERT_TRUE(spinShareUntil([&] { return done; }));
    }
    L10n::resetForTests();
}

// A chat application's label is in the language of the moment, not the one
// the sheet was first opened in.
TEST_F(MediaShareSheetTest, ChatApplicationLabelsFollowTheLanguage) {
    // English comes twice with Chinese between: a label kept from the first call would fail the
    // second entry, and one kept from the second would fail the third.
    const std::vector<std::pair<AppLanguage, QString>> cases = {
        {AppLanguage::en, u"WeChat"_s}, {AppLanguage::zhHans, u"微信"_s}, {AppLanguage::en, u"WeChat"_s}};
    for (const auto &[language, label] : cases) {
        L10n::setLanguage(language);
        EXPECT_EQ(shareTargetFor(app(u"wechat")).label, label);
        EXPECT_EQ(shareTargetFor(app(u"qq")).label, u"QQ"_s);
    }
    L10n::resetForTests();
}

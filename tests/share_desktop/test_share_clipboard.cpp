// The share sheet's clipboard on a real desktop (Xvfb and the xcb platform):
// another program reads the files back while this one's event loop runs.

#include "core/error_guard.h"
#include "platform/desktop_share.h"
#include "platform/gui/desktop_share_backend.h"
#include "screens/recordings/media_share_sheet.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QPushButton>

#include <gtest/gtest.h>

#include <functional>

using namespace Qt::Literals::StringLiterals;

namespace {

// Runs the event loop in slices of up to 20 ms until done() holds. The condition is asked before
// the deadline, so one that came true in the last slice still counts. Returns false once ms have
// passed.
bool spinUntil(const std::function<bool()> &done, int ms = 20000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The list and the flag are taken by value, so they live in the coroutine after the caller has
// moved on; screen is a bare pointer and must outlive the sheet.
QCoro::Task<> share(QWidget *screen, QStringList files, std::shared_ptr<bool> done) {
    co_await showMediaShareSheet(screen, std::move(files), QString());
    *done = true;
}

}  // namespace

TEST(ShareClipboard, AnotherProgramPastesTheSharedFiles) {
    if (QGuiApplication::platformName() != u"xcb"_s) GTEST_SKIP() << "needs a display (tests/demo/with_display)";
    TempHome home;
    QStringList files;
    // The second name has spaces and Chinese letters, so it comes back equal only if it survives
    // being turned into a URL and back.
    for (const QString &name : {u"2026-12-14_10-00-00-front.mp4"_s, u"空格 和 中文.mp4"_s}) {
        QFile f(home.root() + u'/' + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("video");
        files << f.fileName();
    }
    installDesktopShare();
    QWidget screen;
    screen.resize(800, 600);
    screen.show();

    auto done = std::make_shared<bool>(false);
    startDetached(share(&screen, files, done));
    WindowsMediaShareSheet *sheet = nullptr;
    // The sheet is made inside the coroutine and handed to nobody, so it is looked for among the
    // visible top-level widgets.
    ASSERT_TRUE(spinUntil([&] {
        for (QWidget *top : QApplication::topLevelWidgets())
            if (auto *found = qobject_cast<WindowsMediaShareSheet *>(top); found && found->isVisible()) sheet = found;
        return sheet != nullptr;
    }));
    // No value means the applications are still being looked up; an empty list is already an
    // answer.
    ASSERT_TRUE(spinUntil([&] { return sheet->apps().has_value(); }));
    EXPECT_TRUE(sheet->apps()->empty());  // no chat applications off Windows
    sheet->copyRow()->click();
    // The flag is set only when the awaited sheet has returned, so the copy has ended the sheet by
    // now.
    ASSERT_TRUE(spinUntil([&] { return *done; }));

    QProcess probe;
    probe.start(QStringLiteral(RAVO_CLIPBOARD_PROBE), {});
    ASSERT_TRUE(probe.waitForStarted(10000));
    // The clipboard is ours: the other program gets it only while our loop
    // answers its request.
    ASSERT_TRUE(spinUntil([&] { return probe.state() == QProcess::NotRunning; }));
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    const QStringList lines = QString::fromUtf8(probe.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    EXPECT_TRUE(lines.contains(u"format text/uri-list"_s)) << lines.join(u'\n').toStdString();
    QStringList pasted;
    // The prefix "file " is five characters long, so mid(5) leaves the bare path, spaces included.
    for (const QString &line : lines)
        if (line.startsWith(u"file "_s)) pasted << line.mid(5);
    // Compares the order as well as the names.
    EXPECT_EQ(pasted, files);
    DesktopShare::resetForTests();
}

// The QR scanner screen: the camera loop on a stand-in source, paste and drop
// without a camera (this machine has none), the clipboard's Qt form, files
// refused before they are read, closing mid-frame, and the screen in every
// language.

#include "core/app_paths.h"
#include "core/l10n.h"
#include "devices/qr_image_decoder.h"
#include "platform/clipboard_images.h"
#include "platform/gui/desktop_clipboard.h"
#include "platform/image_file_rules.h"
#include "screens/devices/qr_scan_desktop_page.h"
#include "screens/devices/qr_camera_module.h"
#include "screens/widgets/navigator.h"
#include "support/screen_shot.h"
#include "support/task_runner.h"
#include "support/temp_home.h"
#include "support/text_fit.h"

#include "support/fake_frame_source.h"
#include "support/held_call.h"
#include "support/qr_fixtures.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QWindow>
#include <QFile>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QtTest/QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Removes white space and upper-cases the rest: "01 ab" becomes "01AB". It does not judge length
// or digits; the refusal of a 31-digit code comes from the scanner.
QString normalise(const QString &text) {
    QString out;
    for (const QChar c : text)
        if (!c.isSpace()) out += c.toUpper();
    return out;
}

// Keeps two kinds of "none" apart. The outer optional is empty while the scanner is open; the
// inner one is empty when it was closed without a number. The caller's variable is written through
// a pointer after the wait, so it must outlive the scan.
QCoro::Task<> scanInto(QWidget *from, std::optional<std::optional<QString>> *got) {
    // A local of the coroutine, so it stays alive in its frame for as long as the scan is awaited.
    const std::function<QString(const QString &)> normaliser = &normalise;
    auto scanning = openQrScanner(from, normaliser);
    *got = co_await scanning;
}

// A second valid number, so that a test offering two codes can tell from the result which one was
// read.
const QString kOtherNumber = u"FEDCBA9876543210FEDCBA9876543210"_s;

// Tests build a screen on the fake camera source, feed it by paste, drop or frames, and look at
// what it reports through finished. The clipboard and the language belong to the whole process, so
// both are put back to a known state around each test.
class QrScanPageTest : public ::testing::Test {
protected:
    // The clipboard is emptied because text or a picture left by an earlier test would be read by
    // the next paste.
    void SetUp() override {
        L10n::setLanguage(AppLanguage::zhHans);
        installDesktopClipboard();
        QGuiApplication::clipboard()->clear();
    }
    // Removes the readers that some tests install in place of the desktop clipboard.
    void TearDown() override {
        ClipboardSeam::resetForTests();
        L10n::setLanguage(AppLanguage::zhHans);
    }

    // A screen on the stand-in camera source, its result collected.
    std::unique_ptr<QrScanDesktopPage> page(int cameras, QList<QByteArray> pictures = {}, int captureMs = 5) {
        // The log is shared with the source and not owned by it, so its counts can still be read
        // after the screen and the source are gone.
        auto p = std::make_unique<QrScanDesktopPage>(
            &normalise, std::make_unique<FakeFrameSource>(cameras, std::move(pictures), log, captureMs));
        // The lambda writes to a member of the fixture, so the screen must be destroyed before the
        // fixture. The signal also fires on closing without a number, which adds a null string.
        QObject::connect(p.get(), &QrScanDesktopPage::finished, [this](const QString &n) { results << n; });
        p->resize(640, 760);
        p->show();
        // Waits for the attempt to open to end, whether or not a camera was found; tests that need
        // one check cameraReady() themselves.
        EXPECT_TRUE(waitUntil([&] { return !p->opening(); }));
        return p;
    }

    // Closes the screen and waits for its camera loop to finish its frame, so
    // that nothing of it runs on after the test's temporary home is gone.
    void closeAndWait(std::unique_ptr<QrScanDesktopPage> &p) {
        // Taken before the reset, because the controller can outlive the screen while it finishes
        // a frame and cannot be reached through the screen afterwards.
        QPointer<WindowsQrCameraController> camera = p->camera();
        p.reset();
        EXPECT_TRUE(waitUntil([&] { return gone(camera); }, 10000));
    }

    // A paste reads the clipboard's picture on a worker: waits until the
    // screen has dealt with it.
    static bool pasted(const QrScanDesktopPage &p) {
        // Returns at once when no decoding is under way.
        return waitUntil([&] { return !p.decoding(); }, 10000);
    }

    // Returns the full path of the new file in the temporary home. The file is closed when the
    // function returns, so the screen sees all the bytes.
    QString write(const QString &name, const QByteArray &bytes) {
        QFile f(home.root() + u'/' + name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    }

    // Declared first and so destroyed last of the three members.
    TempHome home;
    std::shared_ptr<FakeFrameLog> log = std::make_shared<FakeFrameLog>();
    // One entry for each finished signal, so the length shows whether the screen reported more
    // than once.
    QStringList results;
};

TEST_F(QrScanPageTest, WithoutACameraPasteAndDropStillWork) {
    // This machine's own cameras, through the camera library: none.
    ASSERT_NE(QrCameraModule::instance(), nullptr) << QrCameraModule::loadError().toStdString();
    // No source is passed in, so this screen looks for the machine's real cameras; the other tests
    // of the screen by itself use the fake one.
    auto p = std::make_unique<QrScanDesktopPage>(&normalise);
    QObject::connect(p.get(), &QrScanDesktopPage::finished, [this](const QString &n) { results << n; });
    p->show();
    ASSERT_TRUE(waitUntil([&] { return !p->opening(); }, 10000));
    EXPECT_FALSE(p->cameraReady());
    EXPECT_EQ(p->viewportText(), u"没有检测到摄像头"_s);
    EXPECT_TRUE(p->retryButton()->isVisible());
    EXPECT_FALSE(p->switchButton()->isVisible());
    EXPECT_FALSE(p->diagnosticsLabel()->isVisible());

    // Nothing on the clipboard.
    p->_pasteFromClipboard();
    ASSERT_TRUE(pasted(*p));
    EXPECT_EQ(p->messageText(), u"剪贴板里既没有二维码图片，也没有有效的设备 ID 文本"_s);
    // Text that is no device number.
    QGuiApplication::clipboard()->setText(u"0123 4567"_s);
    QTest::keyClick(p.get(), Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(pasted(*p));
    EXPECT_EQ(p->messageText(), u"剪贴板里既没有二维码图片，也没有有效的设备 ID 文本"_s);
    EXPECT_TRUE(results.isEmpty());

    // A dropped picture of a code.
    const QString file = write(u"label.png"_s, encoded(qrencodeImage(kLowerSpacedNumber)));
    // Both files hold a valid number. The single result below shows that the first one wins and
    // the second is not reported as well. The code holds the number in lower case with spaces, and
    // the result is its normalised form.
    p->_onDrop({file, write(u"second.png"_s, encoded(qrencodeImage(kOtherNumber)))});
    ASSERT_TRUE(waitUntil([&] { return !results.isEmpty(); }, 10000));
    EXPECT_EQ(results, QStringList{kUpperNumber});
    EXPECT_TRUE(p->done());
}

TEST_F(QrScanPageTest, ClipboardTextOfTheNumberInGroupsIsAccepted) {
    auto p = page(0);
    QGuiApplication::clipboard()->setText(u"0123 4567 89ab cdef 0123 4567 89ab cdef"_s);
    QTest::keyClick(p.get(), Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return !results.isEmpty(); }, 10000));
    EXPECT_EQ(results, QStringList{kUpperNumber});
    // Accepted once: a second paste changes nothing.
    p->_pasteFromClipboard();
    // Nothing is expected to happen, so there is no condition to wait for; the pause gives a wrong
    // second result time to arrive.
    pumpEvents(20);
    EXPECT_EQ(results.size(), 1);
}

TEST_F(QrScanPageTest, PastedBitmapWinsOverAFileListAndAFileListIsRead) {
    const QString file = write(u"COPIED.PNG"_s, encoded(qrencodeImage(kOtherNumber)));
    {
        // The clipboard takes ownership of the data in setMimeData(), so it is not deleted here.
        auto *data = new QMimeData;
        // Bitmap and file carry different numbers, so the decoded number tells which of the two
        // was used.
        data->setImageData(qrencodeImage(kUpperNumber));
        data->setUrls({QUrl::fromLocalFile(file)});
        QGuiApplication::clipboard()->setMimeData(data);
        const auto bytes = runTask(readClipboardImageBytes());
        ASSERT_TRUE(bytes);
        EXPECT_EQ(decodeQrFromImageBytes(*bytes), kUpperNumber);
    }
    {
        auto *data = new QMimeData;
        // The first path does not exist and must be passed over for the second. That one is named
        // COPIED.PNG, so the extension has to be recognised in upper case too.
        data->setUrls({QUrl::fromLocalFile(home.root() + u"/missing.png"_s), QUrl::fromLocalFile(file)});
        QGuiApplication::clipboard()->setMimeData(data);
        auto p = page(0);
        p->pasteButton()->click();
        ASSERT_TRUE(waitUntil([&] { return !results.isEmpty(); }, 10000));
        EXPECT_EQ(results, QStringList{kOtherNumber});
    }
}

// Encoding a pasted bitmap or reading a copied file takes its time: the
// screen shows it is busy and the event loop turns meanwhile.
TEST_F(QrScanPageTest, APastedPictureIsMadeReadyOffTheEventLoop) {
    // Blocks the clipboard read until release() is called, which keeps the screen in its busy
    // state for as long as the checks need.
    HeldCall call;
    const QByteArray picture = encoded(qrencodeImage(kUpperNumber));
    // The picture is encoded beforehand and captured by value, so the reader does nothing but wait
    // and return it. The text reader returns an empty string, so the number can come from the
    // picture alone.
    ClipboardSeam::install({[hold = call.holder(), picture]() -> std::optional<QByteArray> {
                                hold();
                                return picture;
                            },
                            [] { return QString(); }});
    auto p = page(0);
    int ticks = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        // Counts a tick only while the read is being held and nothing has been reported, so ticks
        // from before the paste or after the release prove nothing by mistake.
        if (call.held() && results.isEmpty()) ++ticks;
    });
    tick.start(1);

    p->_pasteFromClipboard();
    // If the read ran on the event loop, the held call would stop the timer too, and the count
    // would not reach three.
    ASSERT_TRUE(waitUntil([&] { return ticks >= 3; })) << "the event loop stood still while the picture was made";
    EXPECT_TRUE(p->decoding());
    EXPECT_FALSE(p->pasteButton()->isEnabled());
    p->_pasteFromClipboard();  // a second paste meanwhile changes nothing
    call.release();
    ASSERT_TRUE(waitUntil([&] { return !results.isEmpty(); }, 10000));
    // Exactly one entry: the second paste was dropped and not queued behind the first.
    EXPECT_EQ(results, QStringList{kUpperNumber});
}

TEST_F(QrScanPageTest, DroppedFilesAreCheckedBeforeTheyAreRead) {
    auto p = page(0);
    struct Case {
        QString file;
        QString message;
    };
    // One byte over the limit. The file is only resized and never given picture data, so the size
    // alone has to bring up the "too large" message.
    const QString huge = home.root() + u"/huge.png"_s;
    {
        QFile f(huge);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(qint64(kMaxImageFileBytes) + 1));
    }
    // A proper picture without any code, to tell "no code found" apart from "not a picture".
    QImage white(200, 200, QImage::Format_RGB32);
    white.fill(Qt::white);
    // Each row has its own message. The address ends in a valid number and is still refused, so a
    // number is not picked out of longer text. gone.png is never created, and for it just the
    // start of the message is given, because the reason that follows is not fixed here.
    const Case cases[] = {
        {write(u"clip.mp4"_s, QByteArray(4096, '\0')), u"只能识别图片文件（PNG、JPG、BMP、GIF、WebP、TIFF）"_s},
        {huge, u"图片太大，请只截取二维码所在的部分再试"_s},
        {write(u"white.png"_s, encoded(white)), u"没能从图片里识别出二维码，换张更清晰/更大的图再试"_s},
        {write(u"url.png"_s, encoded(qrencodeImage(u"https://veyra.invalid/"_s + kUpperNumber))),
         u"识别到二维码，但内容不是有效的 32 位设备 ID：\nhttps://veyra.invalid/"_s + kUpperNumber},
        {write(u"empty.png"_s, {}), u"拖入的文件里没有找到图片"_s},
        {home.root() + u"/gone.png"_s, u"读取文件失败："_s},
    };
    for (const Case &c : cases) {
        p->_onDrop({c.file});
        // From the second row on, an old message is already there. The wait is useful only because
        // a drop clears it or starts decoding before it returns; otherwise it would end at once on
        // the earlier text.
        ASSERT_TRUE(waitUntil([&] { return !p->decoding() && !p->messageText().isEmpty(); }, 10000));
        EXPECT_TRUE(p->messageText().startsWith(c.message)) << p->messageText().toStdString();
        p->_onDrop({});  // a drop without files changes nothing
        EXPECT_TRUE(p->messageText().startsWith(c.message));
    }
    EXPECT_TRUE(results.isEmpty());
}

TEST_F(QrScanPageTest, CameraFramesFindTheCodeAndLeaveNoFiles) {
    const QImage code = qrencodeImage(kLowerSpacedNumber, 4);
    const QImage other = qrencodeImage(u"0123456789ABCDEF0123456789ABCDE"_s, 4);  // 31 digits
    // Besides the clear code at the end, the frames are a blurred code, bytes that are no picture,
    // and a 31-digit code twice. Neither a frame that cannot be read nor a code of the wrong
    // length may stop the loop.
    auto p = page(1, {encoded(blurred(placed(code, QSize(640, 480), QPoint(150, 80)), 2), "JPG"),
                      QByteArray(2000, 'x'), encoded(other), encoded(other), encoded(code, "JPG")});
    ASSERT_TRUE(p->cameraReady());
    EXPECT_FALSE(p->switchButton()->isVisible());
    // Shown while a camera runs; the test without a camera expects it hidden.
    EXPECT_TRUE(p->diagnosticsLabel()->isVisible());
    // The 31 digits are shown and scanning goes on.
    ASSERT_TRUE(waitUntil([&] { return !p->messageText().isEmpty(); }, 10000));
    EXPECT_EQ(p->messageText(), u"识别到二维码，但不是有效的 32 位设备 ID：0123456789ABCDEF0123456789ABCDE"_s);
    ASSERT_TRUE(waitUntil([&] { return !results.isEmpty(); }, 10000));
    EXPECT_EQ(results, QStringList{kUpperNumber});
    QPointer<WindowsQrCameraController> camera = p->camera();
    p.reset();
    // The temporary files can be judged only after the controller is gone, since a frame still in
    // progress may have one open.
    ASSERT_TRUE(waitUntil([&] { return gone(camera); }, 10000));
    EXPECT_TRUE(tempFiles().isEmpty()) << tempFiles().join(u',').toStdString();
    // Closing a screen that has already reported a number must not add the null entry that closing
    // without one gives.
    EXPECT_EQ(results.size(), 1);
}

TEST_F(QrScanPageTest, ClosingMidFrameLeavesNoFileAndCallsNothing) {
    // A capture of 80 ms instead of the usual 5 leaves enough time to close the screen while one
    // is running. The frame holds a valid number, so a late result would show up in the list.
    auto p = page(1, {encoded(qrencodeImage(kUpperNumber))}, 80);
    ASSERT_TRUE(waitUntil([&] { return log->takingNow; }));
    QPointer<WindowsQrCameraController> camera = p->camera();
    p.reset();
    EXPECT_EQ(results, QStringList{QString()});  // closed without a number
    ASSERT_TRUE(waitUntil([&] { return gone(camera); }, 10000));
    // Longer than two captures, so a frame that was still being handled would have reported by
    // now.
    pumpEvents(200);
    EXPECT_TRUE(tempFiles().isEmpty()) << tempFiles().join(u',').toStdString();
    EXPECT_EQ(results, QStringList{QString()});
    // The camera is given back exactly once, even though the screen closed during a capture.
    EXPECT_EQ(log->released, 1);
}

TEST_F(QrScanPageTest, TwoCamerasCanBeSwitched) {
    // Bytes that are no picture never give a number, so the loop keeps running for as long as the
    // test needs it.
    auto source = std::make_unique<FakeFrameSource>(2, QList<QByteArray>{QByteArray(100, 'x')}, log);
    // The screen takes ownership of the source below. This plain pointer is valid while the screen
    // lives and is not used after closeAndWait().
    FakeFrameSource *fake = source.get();
    auto owned = std::make_unique<QrScanDesktopPage>(&normalise, std::move(source));
    QrScanDesktopPage &p = *owned;
    p.show();
    ASSERT_TRUE(waitUntil([&] { return p.cameraReady(); }));
    EXPECT_EQ(fake->lastIndex, 0);
    EXPECT_TRUE(p.switchButton()->isVisible());
    p.switchButton()->click();
    // Waiting for cameraReady() alone could end at once, as the first camera may still count as
    // ready right after the click.
    ASSERT_TRUE(waitUntil([&] { return p.cameraReady() && fake->lastIndex == 1; }));
    EXPECT_EQ(p.cameraIndex(), 1);
    // One opening for each camera; the first must also have been released by now.
    EXPECT_EQ(log->opened, 2);
    EXPECT_GE(log->released, 1);
    // A count taken after the switch, so that a higher one proves frames come from the second
    // camera and not from earlier.
    const int before = log->taken;
    EXPECT_TRUE(waitUntil([&] { return log->taken > before; }));
    closeAndWait(owned);
}

TEST_F(QrScanPageTest, OpeningFailureShowsTheErrorAndRetryOpensAgain) {
    auto source = std::make_unique<FakeFrameSource>(1, QList<QByteArray>{QByteArray(10, 'x')}, log);
    FakeFrameSource *fake = source.get();
    // Set before the screen exists, so that its first attempt to open already fails.
    fake->openError = u"device busy"_s;
    auto owned = std::make_unique<QrScanDesktopPage>(&normalise, std::move(source));
    QrScanDesktopPage &p = *owned;
    p.show();
    ASSERT_TRUE(waitUntil([&] { return !p.opening(); }));
    EXPECT_EQ(p.viewportText(), u"摄像头打开失败：device busy"_s);
    ASSERT_TRUE(p.retryButton()->isVisible());
    // Clears the error on the same source, so the retry opens it again with success.
    fake->openError.reset();
    p.retryButton()->click();
    EXPECT_TRUE(waitUntil([&] { return p.cameraReady(); }));
    EXPECT_FALSE(p.retryButton()->isVisible());
    closeAndWait(owned);
}

TEST_F(QrScanPageTest, OpenQrScannerCompletesWithTheNumberOrNone) {
    Navigator nav(new QWidget);
    nav.resize(640, 760);
    nav.show();
    // There is no picture reader here, so the paste has to fall back to the text. Its spaces and
    // lower case go through the normaliser given to openQrScanner().
    ClipboardSeam::install({nullptr, [] { return u" 0123 4567 89ab cdef 0123 4567 89ab cdef"_s; }});
    std::optional<std::optional<QString>> got;
    // Runs on its own and writes to got later, so the test must not end before got has a value.
    startDetached(scanInto(nav.root(), &got));
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<QrScanDesktopPage *>(nav.top()); }));
    auto *scanner = qobject_cast<QrScanDesktopPage *>(nav.top());
    ASSERT_TRUE(waitUntil([&] { return !scanner->opening(); }, 10000));
    scanner->_pasteFromClipboard();
    ASSERT_TRUE(waitUntil([&] { return got.has_value(); }));
    EXPECT_EQ(*got, kUpperNumber);
    // The scanner leaves the navigator by itself after reporting, and just the root remains.
    EXPECT_TRUE(waitUntil([&] { return nav.depth() == 1; }));

    // Without this the old number would satisfy the next wait straight away.
    got.reset();
    startDetached(scanInto(nav.root(), &got));
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<QrScanDesktopPage *>(nav.top()); }));
    nav.pop();
    ASSERT_TRUE(waitUntil([&] {
        // The popped screen goes with the next turn of the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return got.has_value();
    }));
    // The outer optional is set and the inner one empty: the scan is over, without a number.
    EXPECT_EQ(*got, std::nullopt);
}

TEST_F(QrScanPageTest, FromAModalDialogTheScannerOpensAboveIt) {
    Navigator nav(new QWidget);
    nav.resize(640, 760);
    nav.show();
    auto *dialog = new QDialog(nav.root());
    dialog->setModal(true);
    // The scan is started from a widget inside the dialog; that is how openQrScanner() can tell
    // that a modal dialog is in the way.
    auto *field = new QLabel(u"field"_s, dialog);
    dialog->open();
    ClipboardSeam::install({nullptr, [] { return kUpperNumber; }});
    std::optional<std::optional<QString>> got;
    startDetached(scanInto(field, &got));
    // Guarded, because the scanner is deleted after it has reported, and the last wait checks for
    // exactly that.
    QPointer<QrScanDesktopPage> scanner;
    ASSERT_TRUE(waitUntil([&] {
        // The scanner is a window of its own here and not a page of the navigator, so it has to be
        // searched for among the top-level widgets.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *found = qobject_cast<QrScanDesktopPage *>(w)) scanner = found;
        return scanner && !scanner->opening();
    }, 10000));
    EXPECT_EQ(nav.depth(), 1) << "not pushed behind the dialog";
    EXPECT_TRUE(scanner->isWindow());
    // Kept above the modal dialog, and so not blocked by it.
    ASSERT_TRUE(scanner->windowHandle());
    EXPECT_EQ(scanner->windowHandle()->transientParent(), dialog->windowHandle());
    QTest::keyClick(scanner.data(), Qt::Key_V, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return got.has_value(); }));
    EXPECT_EQ(*got, kUpperNumber);
    EXPECT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return scanner.isNull();
    }));
    delete dialog;
}

TEST_F(QrScanPageTest, LooksRightInEveryLanguage) {
    const AppLanguage languages[] = {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en};
    for (const AppLanguage language : languages) {
        // No camera, with a message.
        {
            // The clipboard is empty at this point, so the paste gives the "nothing usable"
            // message.
            auto p = page(0);
            p->_pasteFromClipboard();
            ASSERT_TRUE(pasted(*p));
            ASSERT_FALSE(p->messageText().isEmpty());
            ASSERT_TRUE(renderScreen(*p, u"qr_scan_no_camera"_s, language, QSize(640, 760)));
            expectLabelsFit(*p);
            expectButtonsFit(*p);
        }
        // Decoding a pasted picture.
        {
            auto p = page(0);
            // Large so that decoding is still going on while the screen is rendered, and blank so
            // that it finds no number and the screen stays open.
            QImage white(2000, 1400, QImage::Format_RGB32);
            white.fill(Qt::white);
            QGuiApplication::clipboard()->setImage(white);
            p->_pasteFromClipboard();
            // Three reader attempts on 2000 by 1400 take far longer than this.
            ASSERT_TRUE(p->decoding());
            EXPECT_FALSE(p->pasteButton()->isEnabled());
            ASSERT_TRUE(renderScreen(*p, u"qr_scan_decoding"_s, language, QSize(640, 760)));
            expectLabelsFit(*p);
            // Lets the decoding finish before the screen is destroyed at the end of the block.
            ASSERT_TRUE(waitUntil([&] { return !p->decoding(); }, 20000));
            // The next language starts with an empty clipboard again; otherwise its first block
            // would paste this picture.
            QGuiApplication::clipboard()->clear();
        }
        // The camera running: diagnostics, the focus hint, a message.
        {
            // A blurred code with 31 digits can never be accepted, so the camera keeps running
            // while the picture is taken.
            auto p = page(1, {encoded(blurred(placed(qrencodeImage(kUpperNumber.left(31)), QSize(640, 480), QPoint(150, 80)), 2), "JPG")});
            ASSERT_TRUE(waitUntil([&] { return p->camera()->frames() >= 1; }, 10000));
            // The message comes from a dropped file and not from a frame, which shows that drops
            // work while the camera runs.
            p->_onDrop({write(u"url.png"_s, encoded(qrencodeImage(u"https://veyra.invalid/x"_s)))});
            ASSERT_TRUE(waitUntil([&] { return !p->messageText().isEmpty(); }, 10000));
            // Gives the focus hint time to appear; it is checked after the rendering.
            pumpEvents(600);
            ASSERT_TRUE(renderScreen(*p, u"qr_scan_camera_message"_s, language, QSize(640, 760)));
            EXPECT_TRUE(p->focusHintLabel()->isVisible());
            expectLabelsFit(*p);
            expectButtonsFit(*p);
            // Needed here and not in the blocks above, because only this one has a camera loop
            // that may still be in a frame.
            closeAndWait(p);
        }
    }
}

}  // namespace

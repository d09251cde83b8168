/*
 * Drives the camera controller's scan loop with scripted pictures instead of a real camera and
 * checks what reaches the callback, the counters, the screen text and the log. Tests that scan
 * open camera 0 first, then call start, then poll with waitUntil, because frames are taken while
 * the test waits. A shared log records what the frame source did and can still be read once the
 * controller is gone. Teardown goes through dispose, after which the controller deletes itself, so
 * the tests hold it by QPointer and do not delete it.
 */
#include "devices/qr_camera_controller.h"

#include "core/l10n.h"
#include "support/fake_frame_source.h"
#include "support/qr_fixtures.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QPointer>

namespace {

class QrCameraLoop : public ::testing::Test {
protected:
    // The expected screen texts below are Chinese literals, so the language has to be fixed before
    // a controller is asked for any.
    void SetUp() override { L10n::setLanguage(AppLanguage::zhHans); }

    // A controller on `pictures` with one camera; the caller disposes it.
    QPointer<WindowsQrCameraController> make(QList<QByteArray> pictures, int cameras = 1) {
        return new WindowsQrCameraController(std::make_unique<FakeFrameSource>(cameras, std::move(pictures), log));
    }

    // Disposes and waits until the controller has deleted itself.
    void disposeAndWait(QPointer<WindowsQrCameraController> camera) {
        // The QPointer turns null when the controller is destroyed, which lets the wait watch for
        // the deletion without touching freed memory.
        camera->dispose();
        EXPECT_TRUE(waitUntil([&] { return gone(camera); }, 10000));
    }

    TempHome home;
    // Shared with the frame source, so released and opened can be checked after the controller has
    // been destroyed.
    std::shared_ptr<FakeFrameLog> log = std::make_shared<FakeFrameLog>();
};

TEST_F(QrCameraLoop, BlurredAndGarbageFramesThenACode) {
    const QImage code = qrencodeImage(kLowerSpacedNumber, 4);
    // One picture too blurred to decode, one that is no image at all, then a clean code: the hit
    // must come on the third frame.
    const QList<QByteArray> pictures = {encoded(blurred(placed(code, QSize(640, 480), QPoint(150, 80)), 2), "JPG"),
                                        QByteArray(3000, 'x'), encoded(code, "JPG")};
    QPointer<WindowsQrCameraController> camera = make(pictures);
    // Before a camera is opened the screen shows the starting text, and no focus hint is due.
    EXPECT_EQ(camera->diagnostics(), QStringLiteral("正在启动扫描..."));
    EXPECT_FALSE(camera->focusHint());
    ASSERT_EQ(runTask(camera->open(0)), 1);
    QStringList texts;
    camera->start([&](const QString &text) {
        texts << text;
        // Stopping from inside the callback ends the loop at the first hit; a second delivery
        // would lengthen texts and fail the comparison below.
        camera->stop();
    });
    ASSERT_TRUE(waitUntil([&] { return !texts.isEmpty(); }, 10000));
    EXPECT_EQ(texts, QStringList{kLowerSpacedNumber});
    // The garbage picture counts as a frame without a code, not as a failure, hence 3 frames and 0
    // failures.
    EXPECT_EQ(camera->frames(), 3);
    EXPECT_EQ(camera->failures(), 0);
    EXPECT_EQ(camera->lastSharpness(), kDecodedSharpness);
    EXPECT_FALSE(camera->focusHint());
    EXPECT_TRUE(camera->diagnostics().startsWith(QStringLiteral("已扫 3 帧 · "))) << camera->diagnostics().toStdString();
    EXPECT_TRUE(printed(QStringLiteral("[QRSCAN] frames=1 cap=")));
    EXPECT_TRUE(printed(QStringLiteral("[QRSCAN] HIT after 3 frames: ") + kLowerSpacedNumber));
    // The text can arrive while the controller is still busy, so temporary files are looked for
    // only after it has come to rest.
    ASSERT_TRUE(waitUntil([&] { return !camera->busy(); }));
    EXPECT_TRUE(tempFiles().isEmpty()) << tempFiles().join(u',').toStdString();
    disposeAndWait(camera);
    // One release in total, although both stop and dispose have run.
    EXPECT_EQ(log->released, 1);
}

// A code may hold line breaks and other control characters: the screen gets
// the text as it is, the log quotes it on one line, so that a crafted code
// cannot write lines that pass for the application's.
TEST_F(QrCameraLoop, ACodeWithLineBreaksIsLoggedOnOneLine) {
    // Holds a newline, a carriage return and an escape sequence that clears a terminal line, so
    // raw output could split or overwrite a log line.
    const QString forged = QStringLiteral("0123\n[12:00:00.000] [AUTH] signed in\r\x1b[2K end");
    QPointer<WindowsQrCameraController> camera = make({encoded(qrencodeImage(forged))});
    ASSERT_EQ(runTask(camera->open(0)), 1);
    QStringList texts;
    camera->start([&](const QString &text) {
        texts << text;
        camera->stop();
    });
    ASSERT_TRUE(waitUntil([&] { return !texts.isEmpty(); }, 10000));
    EXPECT_EQ(texts, QStringList{forged});
    // The doubled backslashes are literal: a newline in the code is logged as the two characters
    // backslash and n.
    EXPECT_TRUE(printed(QStringLiteral("[QRSCAN] HIT after 1 frames: 0123\\n[12:00:00.000] [AUTH] signed in\\r\\x1b[2K end")));
    // Looks at every captured line, so a raw copy printed beside the quoted one would be noticed
    // too.
    for (const QString &line : printedLines()) {
        if (!line.contains(QStringLiteral("[AUTH] signed in"))) continue;
        EXPECT_FALSE(line.contains(u'\n') || line.contains(u'\r') || line.contains(QChar(0x1b))) << line.toStdString();
    }
    ASSERT_TRUE(waitUntil([&] { return !camera->busy(); }));
    disposeAndWait(camera);
}

TEST_F(QrCameraLoop, ABlurredPictureGivesTheFocusHint) {
    const QImage code = qrencodeImage(kUpperNumber, 4);
    QPointer<WindowsQrCameraController> camera =
        make({encoded(blurred(placed(code, QSize(640, 480), QPoint(150, 80)), 2), "JPG")});
    ASSERT_EQ(runTask(camera->open(0)), 1);
    camera->start([](const QString &) { ADD_FAILURE() << "no text expected"; });
    // Waiting for two frames with one scripted picture shows that the loop carries on after a
    // frame without a code.
    ASSERT_TRUE(waitUntil([&] { return camera->frames() >= 2; }, 10000));
    // 15.0 is where the hint changes from "too blurred" to "nearly sharp", so the text expected
    // next depends on this bound.
    EXPECT_LT(camera->lastSharpness(), 15.0);
    EXPECT_EQ(camera->focusHint(),
              QStringLiteral("画面太模糊，二维码解不出——摄像头是定焦的，请把标签拿远到 25~40cm 试试"));
    disposeAndWait(camera);
    EXPECT_TRUE(tempFiles().isEmpty());
}

TEST_F(QrCameraLoop, FailedCapturesAreCountedAndTheLoopGoesOn) {
    // An empty byte array makes the fake source fail the capture instead of delivering a picture.
    QPointer<WindowsQrCameraController> camera = make({QByteArray()});
    ASSERT_EQ(runTask(camera->open(0)), 1);
    camera->start([](const QString &) { ADD_FAILURE() << "no text expected"; });
    // The fourth failure must have happened, or the missing "#4" line checked below would prove
    // nothing.
    ASSERT_TRUE(waitUntil([&] { return camera->failures() >= 4; }, 10000));
    EXPECT_EQ(camera->frames(), 0);
    EXPECT_EQ(camera->lastError, QStringLiteral("camera busy"));
    // The loop keeps failing meanwhile, so the count in the middle of the text is not fixed and
    // only both ends are compared.
    EXPECT_TRUE(camera->diagnostics().startsWith(QStringLiteral("抓帧失败 ")));
    EXPECT_TRUE(camera->diagnostics().endsWith(QStringLiteral("次：camera busy")));
    // Logged for the first three failures, then every twentieth.
    EXPECT_TRUE(printed(QStringLiteral("[QRSCAN] capture/decode error #3: camera busy")));
    EXPECT_FALSE(printed(QStringLiteral("[QRSCAN] capture/decode error #4:")));
    disposeAndWait(camera);
}

TEST_F(QrCameraLoop, DisposingMidFrameFinishesTheFrameAndCallsNothing) {
    const QImage code = qrencodeImage(kUpperNumber, 4);
    // Built directly because make() does not pass the last constructor argument of the frame
    // source.
    QPointer<WindowsQrCameraController> camera =
        new WindowsQrCameraController(std::make_unique<FakeFrameSource>(1, QList<QByteArray>{encoded(code)}, log, 60));
    ASSERT_EQ(runTask(camera->open(0)), 1);
    int calls = 0;
    camera->start([&](const QString &) { ++calls; });
    // Dispose has to fall inside a capture; called earlier, it would not test the frame in
    // progress.
    ASSERT_TRUE(waitUntil([&] { return log->takingNow; }));
    camera->dispose();
    EXPECT_TRUE(camera);  // the frame in progress keeps it
    EXPECT_TRUE(waitUntil([&] { return gone(camera); }, 10000));
    // The picture holds a readable code, so zero calls means that the result was dropped, not that
    // there was none.
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(tempFiles().isEmpty()) << tempFiles().join(u',').toStdString();
    EXPECT_EQ(log->released, 1);
}

TEST_F(QrCameraLoop, NoCameraOpensNothingAndDisposesAtOnce) {
    // With no cameras, open returns 0 even for index 3, and the source must not be opened.
    QPointer<WindowsQrCameraController> camera = make({}, 0);
    EXPECT_EQ(runTask(camera->open(3)), 0);
    EXPECT_FALSE(camera->cameraOpen());
    disposeAndWait(camera);
    EXPECT_EQ(log->opened, 0);
}

// Uses no fixture, so it sets the language itself.
TEST(QrFocusHint, FollowsTheSharpnessThresholds) {
    L10n::setLanguage(AppLanguage::zhHans);
    const QString blurry = QStringLiteral("画面太模糊，二维码解不出——摄像头是定焦的，请把标签拿远到 25~40cm 试试");
    const QString near = QStringLiteral("快清楚了，再微调距离（前后各挪几厘米）");
    struct Case {
        int frames;
        double sharpness;
        std::optional<QString> hint;
    };
    // The lower bound belongs to the better class: 14.9 is blurred, 15.0 is near, 59.9 is still
    // near and 60.0 needs no hint. With 0 frames there is no hint either, although a sharpness of
    // 0.0 would otherwise count as blurred.
    const Case cases[] = {
        {0, 0.0, std::nullopt}, {1, 0.0, blurry},         {1, 14.9, blurry},        {1, 15.0, near},
        {4, 59.9, near},        {4, 60.0, std::nullopt}, {4, 500.0, std::nullopt}, {4, 999.0, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(WindowsQrCameraController::focusHintFor(c.frames, c.sharpness), c.hint) << c.sharpness;
}

}  // namespace

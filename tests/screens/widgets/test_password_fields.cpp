/*
 * Tests the password input with its painted eye, and the SMS code input with its send button and
 * countdown. The eye is painted into an image and read back pixel by pixel at points given in
 * design units. The input fields are driven by clicks and key presses, then checked through their
 * note, button and echo state. Time in the SMS tests moves when a test advances the fake clock, so
 * a 60 second countdown takes no real waiting. The language setting is shared by the whole
 * process, so both fixtures reset it before and after each test.
 */
#include "core/app_clock.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "core/licence_registry.h"
#include "screens/widgets/password_eye_icon.h"
#include "screens/widgets/password_field.h"
#include "screens/widgets/sms_code_field.h"
#include "support/fake_clock.h"
#include "support/screen_shot.h"
#include "support/text_fit.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest/QTest>

#include <memory>
#include <stdexcept>

using namespace Qt::Literals::StringLiterals;

namespace {

const AppLanguage kPasswordFieldsLanguages[] = {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en};

// ---- Looking at rendered screens -------------------------------------------------

// Every visible text of `root` fits its widget and has its glyphs.
void expectFieldTextsFit(QWidget &root) {
    expectLabelsFit(root);
    expectButtonsFit(root);
    expectNotesFit(root);
    expectInputGlyphs(root);
}

// Sends through `root` the key a user presses.
void press(QWidget *target, Qt::Key key) { QTest::keyClick(target, key); }

// ---- The painted eye -------------------------------------------------------------

QImage paintEye(bool open, QSize size, QColor colour = Qt::black, qreal dpr = 1.0) {
    // The image is allocated in device pixels and then told its ratio, so the painter goes on
    // working in logical units: 96×96 at ratio 2 gives 192×192 pixels, still drawn as 96×96.
    QImage image(size * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    // A new QImage holds uninitialised pixels; without this fill the "clear" probes would read
    // leftovers.
    image.fill(Qt::transparent);
    QPainter p(&image);
    PasswordEyePainter(open, colour).paint(p, QSizeF(size));
    return image;
}

// Opacity of the pixel at design point (x, y) on a square canvas painted at
// `scale` pixels per design unit (and `dpr` device pixels per pixel).
int alphaAt(const QImage &image, qreal x, qreal y, qreal scale, QPointF offset = {}, qreal dpr = 1.0) {
    // QImage::pixel() takes raw pixels and ignores the device pixel ratio, hence the
    // multiplication here. The offset is in logical pixels and the sum is truncated: design x 16.8
    // at scale 2 and ratio 2 reads pixel 67. The result must lie inside the image.
    return qAlpha(image.pixel(int((offset.x() + x * scale) * dpr), int((offset.y() + y * scale) * dpr)));
}

// `either` marks points too near another stroke to be judged; expectInk() checks nothing there.
enum Ink { clear, ink, either };

struct Probe {
    const char *what;
    qreal x, y;  // design units
    Ink open, closed;
};

// Points on the outlines (the stroke is 4 units wide, so up to 2 units from
// the outline is ink) and well away from them (3 units and more).
const Probe kProbes[] = {
    {"top of the almond", 24, 12, ink, clear},
    {"bottom of the almond", 24, 36, ink, clear},
    {"left corner", 5, 24, ink, either},  // the outer lash passes close by
    {"right corner", 43, 24, ink, either},
    {"right of the pupil", 29, 24, ink, ink},  // the lid and a lash start there
    {"top of the pupil", 24, 19, ink, clear},
    {"middle of the pupil", 24, 24, clear, ink},  // the closed lid runs through it
    {"between almond and pupil", 24, 15.5, clear, clear},
    {"inside the almond, far from both", 36, 27, clear, clear},
    {"lid start", 6.5, 16.8, clear, ink},
    {"lid end", 41.5, 16.8, clear, ink},
    {"middle right lash", 30.0, 27.9, clear, ink},
    {"middle left lash", 17.96, 27.86, clear, ink},
    {"outer right lash", 40.2, 24.2, either, ink},
    {"outer left lash", 7.8, 24.2, either, ink},
    {"below the lashes", 24, 32, clear, clear},
    {"far corner", 1, 1, clear, clear},
};

// Compares one probe with the picture. The gap between 40 and 200 keeps half-covered edge pixels
// from passing as either ink or clear. The scale of 2 is fixed, so the canvas must be 96 logical
// pixels a side for the 48 unit design.
void expectInk(const QImage &image, const Probe &p, Ink expected, qreal dpr) {
    const int alpha = alphaAt(image, p.x, p.y, 2, {}, dpr);
    if (expected == ink) {
        EXPECT_GT(alpha, 200);
    } else if (expected == clear) {
        EXPECT_LT(alpha, 40);
    }
}

}  // namespace

// Reads each probe from both pictures at both ratios. The top of the almond at (24, 12) is pixel
// (48, 24) at ratio 1 and (96, 48) at ratio 2.
TEST(PasswordEyePainter, StrokesTheOpenAndTheClosedOutlines) {
    // 96 px: two pixels per design unit, then twice that again for a high-DPI screen.
    for (const qreal dpr : {1.0, 2.0}) {
        const QImage open = paintEye(true, QSize(96, 96), Qt::black, dpr);
        const QImage closed = paintEye(false, QSize(96, 96), Qt::black, dpr);
        for (const Probe &p : kProbes) {
            // expectInk() fails on the same line for every probe, so the traces are what tells
            // which point, ratio and picture was wrong.
            SCOPED_TRACE(std::string(p.what) + " dpr " + std::to_string(dpr));
            {
                // The braces end this trace before the closed picture is checked; otherwise its
                // failures would carry both labels.
                SCOPED_TRACE("open");
                expectInk(open, p, p.open, dpr);
            }
            {
                SCOPED_TRACE("closed");
                expectInk(closed, p, p.closed, dpr);
            }
        }
    }
}

TEST(PasswordEyePainter, OutlinesAreTheDesignedOnes) {
    const QList<QPainterPath> open = PasswordEyePainter::openPaths();
    // An assertion, not an expectation: open[1] is read below and would be out of range in a
    // shorter list.
    ASSERT_EQ(open.size(), 2);
    // The almond spans corner to corner, the pupil is a circle of radius 5.
    EXPECT_EQ(open[0].boundingRect(), QRectF(4, 12, 40, 24));
    // A circle in a QPainterPath is made of Bézier curves and is therefore approximate, which is
    // why its width and radius get a tolerance.
    EXPECT_NEAR(open[1].boundingRect().width(), 10, 1e-3);
    EXPECT_EQ(open[1].boundingRect().center(), QPointF(24, 24));
    for (const qreal angle : {0.0, 30.0, 45.0, 60.0, 135.0, 250.0}) {
        // The angle serves as a fraction of the outline's length, so 45 becomes 0.125. Where the
        // circle starts and which way it runs don't matter, as the distance to the centre is all
        // that is compared.
        const QPointF onCircle = open[1].pointAtPercent(angle / 360.0);
        EXPECT_NEAR(QLineF(QPointF(24, 24), onCircle).length(), 5, 0.01) << angle;
    }
    const QList<QPainterPath> closed = PasswordEyePainter::closedPaths();
    ASSERT_EQ(closed.size(), 5);
    // The lid comes first in the list and runs from left to right; the four lashes follow at
    // indexes 1 to 4.
    EXPECT_EQ(closed[0].pointAtPercent(0), QPointF(6, 16));
    EXPECT_EQ(closed[0].pointAtPercent(1), QPointF(42, 16));
    for (int i = 1; i < 5; ++i) {
        EXPECT_NEAR(closed[i].length(), 8, 0.001) << "lash " << i;
    }
    // Open outlines are closed, closed ones open.
    for (const QPainterPath &p : open) EXPECT_EQ(p.pointAtPercent(0), p.pointAtPercent(1));
    for (const QPainterPath &p : closed) EXPECT_NE(p.pointAtPercent(0), p.pointAtPercent(1));
}

// The design is 48 units square. On 96 × 48 the shorter side gives 48 / 48 = 1 pixel per unit, and
// the 48 pixels left over are split into margins of 24. The top of the almond at (24, 12) thus
// lands on pixel (48, 12).
TEST(PasswordEyePainter, ScalesByTheShorterSideAndCentres) {
    // 96 × 48: one pixel per unit, the square shifted 24 px to the right.
    const QImage wide = paintEye(true, QSize(96, 48));
    EXPECT_GT(alphaAt(wide, 24, 12, 1, {24, 0}), 200);  // top of the almond
    EXPECT_LT(alphaAt(wide, 24, 24, 1, {24, 0}), 40);   // pupil's centre stays clear
    // The square covers x from 24 to 72, so 10 and 86 both lie in the margins.
    EXPECT_LT(qAlpha(wide.pixel(10, 24)), 10);          // left margin untouched
    EXPECT_LT(qAlpha(wide.pixel(86, 24)), 10);          // right margin untouched
    // 48 × 96: the square shifted down.
    const QImage tall = paintEye(false, QSize(48, 96));
    EXPECT_GT(alphaAt(tall, 24, 24, 1, {0, 24}), 200);  // bottom of the lid
    // Row 10 is in the upper margin, which is 24 pixels high.
    EXPECT_LT(qAlpha(tall.pixel(24, 10)), 10);
}

TEST(PasswordEyePainter, UsesTheColourAndRepaintsOnlyOnChange) {
    const QColor teal(0, 128, 128);
    const QImage image = paintEye(true, QSize(96, 96), teal);
    // Pixel (48, 24) is design point (24, 12) at two pixels per unit.
    const QRgb ink = image.pixel(48, 24);  // the almond's top, well inside the stroke
    // Full opacity is needed for the next comparison: the image is premultiplied, and a partly
    // covered pixel would not give back the exact colour.
    EXPECT_EQ(qAlpha(ink), 255);
    EXPECT_EQ(QColor(ink).rgb(), teal.rgb());

    struct Case {
        bool open;
        QColor colour;
        bool repaint;
    };
    // shouldRepaint() is asked of the new painter and given the old one. The last case differs
    // from it in alpha alone, 100 against 255, so opacity counts as a change too.
    const PasswordEyePainter before(true, teal);
    const Case cases[] = {{true, teal, false}, {false, teal, true}, {true, Qt::red, true}, {true, QColor(0, 128, 128, 100), true}};
    for (const Case &c : cases) EXPECT_EQ(PasswordEyePainter(c.open, c.colour).shouldRepaint(before), c.repaint);
}

// Follows the icon's size, colour and opacity as they are set and withdrawn. Passing std::nullopt
// brings the default back.
TEST(PasswordEyeIcon, SizeColourAndOpacityFromWhereItSits) {
    PasswordEyeIcon icon;
    EXPECT_EQ(icon.sizeHint(), QSize(24, 24));
    EXPECT_FALSE(icon.isOpen());
    EXPECT_EQ(icon.strokeColour(), QColor(85, 91, 102));
    icon.setIconSide(40);
    EXPECT_EQ(icon.sizeHint(), QSize(40, 40));
    icon.setIconSide(std::nullopt);
    EXPECT_EQ(icon.sizeHint(), QSize(24, 24));

    icon.setColour(QColor(10, 20, 30, 200));
    icon.setOpacity(0.5);
    // QColor::rgb() leaves the alpha out, so the colour and the opacity are checked separately:
    // 200 × 0.5 = 100.
    EXPECT_EQ(icon.strokeColour().rgb(), QColor(10, 20, 30).rgb());
    EXPECT_EQ(icon.strokeColour().alpha(), 100);
    // Opacity is kept apart from the colour. Had the halving been written into it, the alpha could
    // not return to 200.
    icon.setOpacity(1);
    EXPECT_EQ(icon.strokeColour().alpha(), 200);
    // A disabled icon is faded.
    icon.setEnabled(false);
    EXPECT_LT(icon.strokeColour().alpha(), 100);

    // What it paints is what its painter paints.
    icon.setEnabled(true);
    // The earlier colour has alpha 200, which could not pass the "greater than 200" check below;
    // the default colour is opaque.
    icon.setColour(std::nullopt);
    icon.setOpen(true);
    // At 48 × 48 one pixel is one design unit, so the points below are design coordinates.
    icon.resize(48, 48);
    const QImage grabbed = icon.grab().toImage();
    EXPECT_GT(qAlpha(grabbed.pixel(24, 12)), 200);
    EXPECT_LT(qAlpha(grabbed.pixel(24, 24)), 40);
}

// Registering twice must leave a single entry. The registry is static, so it is emptied first, to
// keep entries of other tests out of the count, and again at the end.
TEST(PasswordEyeLicence, RegisteredOnceWithItsNotice) {
    LicenceRegistry::resetForTests();
    registerPasswordEyeIconLicense();
    registerPasswordEyeIconLicense();
    const QList<LicenceEntry> entries = LicenceRegistry::entries();
    ASSERT_EQ(entries.size(), 1);
    EXPECT_FALSE(entries[0].packages.isEmpty());
    EXPECT_TRUE(entries[0].text.contains(u'\n'));
    EXPECT_TRUE(entries[0].text.contains(u"Apache License"_s));
    LicenceRegistry::resetForTests();
}

// ---- PasswordField ---------------------------------------------------------------

class PasswordFieldTest : public ::testing::Test {
protected:
    void SetUp() override { L10n::resetForTests(); }
    void TearDown() override { L10n::resetForTests(); }
};

TEST_F(PasswordFieldTest, TheEyeShowsAndHidesTheText) {
    // Parts sit in a screen, which is what a change of language reaches.
    QWidget screen;
    // The screen owns the field as its parent and deletes it; the reference must not be used after
    // that.
    auto &field = *new PasswordField(FieldText{u"新设备密码"_s}, &screen);
    screen.resize(320, 90);
    screen.show();
    field.edit()->setText(u"s3cret"_s);

    struct Step {
        bool shown;
        QLineEdit::EchoMode echo;
        bool eyeOpen;
        QString tip;
    };
    const Step steps[] = {
        {false, QLineEdit::Password, false, u"显示密码"_s},  // as it starts
        {true, QLineEdit::Normal, true, u"隐藏密码"_s},
        {false, QLineEdit::Password, false, u"显示密码"_s},
    };
    // Counts state changes. The starting state is not one, so three steps with two clicks give 2.
    int changes = 0;
    QObject::connect(&field, &PasswordField::shownChanged, [&] { ++changes; });
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        // Step 0 checks the field as built, so the clicking starts with step 1.
        if (i > 0) QTest::mouseClick(field.eyeButton(), Qt::LeftButton);
        const Step &s = steps[i];
        EXPECT_EQ(field.isShown(), s.shown);
        EXPECT_EQ(field.edit()->echoMode(), s.echo);
        EXPECT_EQ(field.eyeButton()->isOpen(), s.eyeOpen);
        EXPECT_EQ(field.eyeButton()->toolTip(), s.tip);
        EXPECT_EQ(field.text(), u"s3cret"_s);
    }
    EXPECT_EQ(changes, 2);
    // The obscured text uses "•".
    EXPECT_EQ(field.edit()->displayText(), QString(6, QChar(0x2022)));
    // Typing goes from field to field: the eye is not in the Tab chain.
    EXPECT_EQ(field.eyeButton()->focusPolicy(), Qt::NoFocus);

    L10n::setLanguage(AppLanguage::en);
    L10n::rebuildAll(&screen);
    EXPECT_EQ(field.eyeButton()->toolTip(), u"Show password"_s);
    // Showing the text from code must update the tip just as a click does, and in the language now
    // set, with no further rebuild.
    field.setShown(true);
    EXPECT_EQ(field.eyeButton()->toolTip(), u"Hide password"_s);
}

// The error hides the help text without discarding it: once the error is withdrawn, the help is
// back. Enter hands the text to the callback.
TEST_F(PasswordFieldTest, ErrorReplacesHelpAndEnterReportsTheText) {
    PasswordField field(FieldText{u"新设备密码"_s});
    // The arguments fill the numbered places, {0} with 6 and {1} with 32, after which the sentence
    // can be translated as a whole.
    field.setHelpText(FieldText{u"{0}–{1} 位，不能是设备号后 6 位"_s, {6, 32}});
    EXPECT_EQ(field.noteText(), u"6–32 位，不能是设备号后 6 位"_s);
    EXPECT_FALSE(field.noteIsError());
    field.setErrorText(FieldText{u"两次输入的密码不一致"_s});
    EXPECT_EQ(field.noteText(), u"两次输入的密码不一致"_s);
    EXPECT_TRUE(field.noteIsError());
    // Shown again in the language of the moment.
    L10n::setLanguage(AppLanguage::en);
    // No rebuild happens in between, so noteText() has to translate when asked instead of
    // returning a string kept from before.
    EXPECT_EQ(field.noteText(), u"The two passwords do not match"_s);
    field.setErrorText(std::nullopt);
    EXPECT_EQ(field.noteText(), u"6–32 characters, not the last 6 characters of the device number"_s);

    QStringList submitted;
    field.setOnSubmitted([&](const QString &text) { submitted << text; });
    field.show();
    // The spaces are there on purpose: they belong to the password and must arrive untrimmed.
    field.edit()->setText(u" abc "_s);
    press(field.edit(), Qt::Key_Return);
    EXPECT_EQ(submitted, QStringList{u" abc "_s});
}

TEST_F(PasswordFieldTest, LongNotesStopAtTheirLineLimit) {
    FieldNoteLabel note;
    note.setFont(QFont(u"Noto Sans CJK SC"_s));
    note.setMaxLines(2);
    // Seven characters twenty times make 140, far more than three lines hold at 200 pixels, so
    // each limit really cuts.
    note.setText(QString(u"很长的错误说明"_s).repeated(20));
    const QStringList lines = note.shownLines(200);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].endsWith(u'…'));
    note.setMaxLines(3);
    EXPECT_EQ(note.shownLines(200).size(), 3);
    // The height counts the lines shown after the cut, not those the whole text would need.
    EXPECT_EQ(note.heightForWidth(200), 3 * QFontMetrics(note.font()).lineSpacing());
    note.setText(u"短"_s);
    // The limit is a maximum: a short text takes one line and gets no ellipsis.
    EXPECT_EQ(note.shownLines(200), QStringList{u"短"_s});
    note.setText(QString());
    EXPECT_EQ(note.heightForWidth(200), 0);
    EXPECT_TRUE(note.isHidden());
}

// ---- SmsCodeField -----------------------------------------------------------------

namespace {

// The owner's send operation: answers after `delayMs` on the application
// clock, and counts its calls.
struct FakeSender {
    // Read when the send finishes, not when it starts, so a test may replace it between two sends.
    SmsSendResult answer;
    // With 0 the operation does not suspend at all, and the answer is there by the time the click
    // returns.
    qint64 delayMs = 0;
    int calls = 0;
    bool throws = false;

    // A static coroutine taking a pointer: the pointer is copied into the coroutine's frame.
    // Captures of a lambda coroutine would be gone once the lambda was destroyed. The sender
    // itself must outlive any send still waiting.
    static QCoro::Task<SmsSendResult> run(FakeSender *self) {
        // Counted before the wait, so a test sees a started send while its answer is still
        // outstanding.
        ++self->calls;
        if (self->delayMs > 0) co_await AppClock::sleep(self->delayMs);
        if (self->throws) throw std::runtime_error("socket gone");
        co_return self->answer;
    }
    SmsSendOperation operation() {
        // This lambda is no coroutine; it just starts run() and passes its task on.
        return [this] { return run(this); };
    }
};

// The button's label and enabled state taken together, so one comparison covers both and a failure
// prints both.
struct ButtonState {
    QString label;
    bool enabled;
    bool operator==(const ButtonState &) const = default;
};
// GoogleTest finds this function by its argument's type, so it must stay in the same namespace as
// ButtonState.
void PrintTo(const ButtonState &b, std::ostream *os) { *os << b.label.toStdString() << (b.enabled ? " (enabled)" : " (disabled)"); }
ButtonState buttonOf(const SmsCodeField &f) { return {f.sendButton()->text(), f.sendButton()->isEnabled()}; }

}  // namespace

class SmsCodeFieldTest : public ::testing::Test {
protected:
    void SetUp() override { L10n::resetForTests(); }
    void TearDown() override { L10n::resetForTests(); }
    // A member of the fixture, so it outlives the fields that are locals of a test body and can
    // still take back their timers when they are destroyed.
    FakeClock clock;
};

TEST_F(SmsCodeFieldTest, StartsReadyToAsk) {
    FakeSender sender;
    SmsCodeField field(sender.operation());
    // The extra parentheses are needed: the preprocessor would split the macro's arguments at the
    // comma inside the braces.
    EXPECT_EQ(buttonOf(field), (ButtonState{u"获取验证码"_s, true}));
    EXPECT_EQ(field.noteText(), QString());
    EXPECT_EQ(field.edit()->maxLength(), 6);
    EXPECT_EQ(clock.armedTimers(), 0);
}

// An answer with an empty error text means sent. It counts down from the wait it names, or from 60
// when that is 0. A refusal counts down only if it names a wait, and it leaves the button's first
// label in place.
TEST_F(SmsCodeFieldTest, CountsDownAfterEachAnswer) {
    struct Case {
        const char *what;
        SmsSendResult answer;
        int countdown;        // seconds shown right after the answer
        QString note;         // the line under the input
        bool noteIsError;
        ButtonState atTheEnd;  // once the countdown has run out
    };
    const Case cases[] = {
        {"sent, no wait named", {u""_s, 0}, 60, u"验证码已发送，5 分钟内有效"_s, false, {u"重新获取"_s, true}},
        {"sent, wait named", {u""_s, 90}, 90, u"验证码已发送，5 分钟内有效"_s, false, {u"重新获取"_s, true}},
        {"refused, no wait", {u"手机号格式不正确"_s, 0}, 0, u"手机号格式不正确"_s, true, {u"获取验证码"_s, true}},
        {"refused with a wait", {u"操作太频繁，请 30 秒后再试"_s, 30}, 30, u"操作太频繁，请 30 秒后再试"_s, true,
         {u"获取验证码"_s, true}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeSender sender{c.answer};
        SmsCodeField field(sender.operation());
        QTest::mouseClick(field.sendButton(), Qt::LeftButton);
        EXPECT_EQ(sender.calls, 1);
        EXPECT_FALSE(field.isSending());
        EXPECT_EQ(field.secondsLeft(), c.countdown);
        EXPECT_EQ(field.noteText(), c.note);
        EXPECT_EQ(field.noteIsError(), c.noteIsError);
        // Without a countdown there is nothing to advance, and the steps below would work with a
        // negative time.
        if (c.countdown == 0) {
            EXPECT_EQ(buttonOf(field), c.atTheEnd);
            EXPECT_FALSE(field.countdownRunning());
            continue;
        }
        EXPECT_EQ(buttonOf(field), (ButtonState{trf(u"{0} 秒后重发"_s, {c.countdown}), false}));
        // A press while counting does nothing.
        QTest::mouseClick(field.sendButton(), Qt::LeftButton);
        EXPECT_EQ(sender.calls, 1);

        clock.advance(1000);
        EXPECT_EQ(field.secondsLeft(), c.countdown - 1);
        EXPECT_EQ(buttonOf(field), (ButtonState{trf(u"{0} 秒后重发"_s, {c.countdown - 1}), false}));
        // 999 ms must change nothing and the next 1 ms must: the number drops on whole seconds.
        clock.advance(999);
        EXPECT_EQ(field.secondsLeft(), c.countdown - 1);
        clock.advance(1);
        EXPECT_EQ(field.secondsLeft(), c.countdown - 2);
        // Goes straight to the last second. Of 60, two seconds have passed and 57 pass here, which
        // leaves 1.
        clock.advance(qint64(c.countdown - 3) * 1000);
        EXPECT_EQ(buttonOf(field), (ButtonState{u"1 秒后重发"_s, false}));
        clock.advance(1000);
        EXPECT_EQ(field.secondsLeft(), 0);
        EXPECT_EQ(buttonOf(field), c.atTheEnd);
        EXPECT_FALSE(field.countdownRunning());
        // The timer must be disarmed at zero, not left ticking with nothing to count.
        EXPECT_EQ(clock.armedTimers(), 0);
        // The line under the input stays until the next send.
        EXPECT_EQ(field.noteText(), c.note);
    }
}

TEST_F(SmsCodeFieldTest, WhileSendingTheButtonWaitsAndAResendStartsOver) {
    // The answer names a wait of 5 seconds and arrives after 400 ms, which leaves time to look at
    // the button in between.
    FakeSender sender{{u""_s, 5}, 400};
    SmsCodeField field(sender.operation());
    QTest::mouseClick(field.sendButton(), Qt::LeftButton);
    EXPECT_TRUE(field.isSending());
    EXPECT_EQ(buttonOf(field), (ButtonState{u"发送中…"_s, false}));
    field.sendButton()->click();  // even a programmatic press cannot start a second send
    EXPECT_EQ(sender.calls, 1);
    clock.advance(400);
    EXPECT_FALSE(field.isSending());
    EXPECT_EQ(buttonOf(field), (ButtonState{u"5 秒后重发"_s, false}));
    clock.advance(5000);
    EXPECT_EQ(buttonOf(field), (ButtonState{u"重新获取"_s, true}));

    // Resent, and this time refused: the own error replaces the sent line,
    // and "sent" stays.
    sender.answer = {u"验证码发送失败"_s, 0};
    QTest::mouseClick(field.sendButton(), Qt::LeftButton);
    // The second send is still waiting for its answer, so the line of the first one stays.
    EXPECT_EQ(field.noteText(), u"验证码已发送，5 分钟内有效"_s);
    clock.advance(400);
    EXPECT_EQ(sender.calls, 2);
    EXPECT_EQ(field.noteText(), u"验证码发送失败"_s);
    EXPECT_TRUE(field.noteIsError());
    // The refusal names no wait, so the button is free at once. Its label still remembers that a
    // code was sent earlier.
    EXPECT_EQ(buttonOf(field), (ButtonState{u"重新获取"_s, true}));
}

// Two errors are kept side by side: the owner's, set from outside, and the field's own from the
// last send. The owner's is shown while there is one; removing it uncovers the other.
TEST_F(SmsCodeFieldTest, TheOwnersErrorComesFirst) {
    FakeSender sender{{u"发送太频繁"_s, 0}};
    SmsCodeField field(sender.operation());
    field.setErrorText(FieldText{u"验证码错误"_s});
    EXPECT_EQ(field.noteText(), u"验证码错误"_s);
    QTest::mouseClick(field.sendButton(), Qt::LeftButton);
    EXPECT_EQ(field.ownError(), u"发送太频繁"_s);
    EXPECT_EQ(field.noteText(), u"验证码错误"_s);
    field.setErrorText(std::nullopt);
    EXPECT_EQ(field.noteText(), u"发送太频繁"_s);

    // Once sent, the owner's error still hides the line about the sent code.
    sender.answer = {u""_s, 0};
    QTest::mouseClick(field.sendButton(), Qt::LeftButton);
    EXPECT_EQ(field.noteText(), u"验证码已发送，5 分钟内有效"_s);
    field.setErrorText(FieldText{u"验证码错误"_s});
    EXPECT_EQ(field.noteText(), u"验证码错误"_s);
    EXPECT_TRUE(field.noteIsError());
    field.setErrorText(FieldText{});  // an empty text is no error
    EXPECT_FALSE(field.noteIsError());
}

TEST_F(SmsCodeFieldTest, AFailingOperationLeavesTheButtonUsable) {
    // The count belongs to the whole process, so the test compares it with the value found here
    // instead of with zero.
    const int fatalBefore = ErrorGuard::reportedCount();
    FakeSender sender;
    sender.throws = true;
    SmsCodeField field(sender.operation());
    QTest::mouseClick(field.sendButton(), Qt::LeftButton);
    // The sending state must end on an exception too; otherwise the button would stay disabled
    // with no way to try again.
    EXPECT_FALSE(field.isSending());
    EXPECT_EQ(buttonOf(field), (ButtonState{u"获取验证码"_s, true}));
    EXPECT_EQ(field.noteText(), u"获取验证码失败"_s);
    EXPECT_EQ(ErrorGuard::reportedCount(), fatalBefore + 1);
}

TEST_F(SmsCodeFieldTest, LeavingTheScreenStopsTheCountdownAndDropsTheAnswer) {
    // During a countdown.
    {
        FakeSender sender{{u""_s, 0}};
        auto field = std::make_unique<SmsCodeField>(sender.operation());
        QTest::mouseClick(field->sendButton(), Qt::LeftButton);
        EXPECT_EQ(clock.armedTimers(), 1);
        field.reset();
        EXPECT_EQ(clock.armedTimers(), 0);
        // Runs past the whole 60 seconds, so a timer still pointing at the deleted field would
        // show itself here.
        clock.advance(61000);
    }
    // During a send: the answer arrives for nobody.
    {
        FakeSender sender{{u""_s, 0}, 300};
        QPointer<SmsCodeField> field = new SmsCodeField(sender.operation());
        QTest::mouseClick(field->sendButton(), Qt::LeftButton);
        delete field.data();
        // The send resumes after its field is gone and reads the sender again, which is why the
        // sender lives to the end of this block.
        clock.advance(300);
        EXPECT_EQ(sender.calls, 1);
        EXPECT_EQ(clock.armedTimers(), 0) << "no countdown for a closed field";
    }
    // A new field starts afresh.
    FakeSender sender;
    SmsCodeField again(sender.operation());
    EXPECT_EQ(buttonOf(again), (ButtonState{u"获取验证码"_s, true}));
}

TEST_F(SmsCodeFieldTest, FollowsTheLanguage) {
    FakeSender sender{{u""_s, 0}};
    QWidget screen;
    auto &field = *new SmsCodeField(sender.operation(), &screen);
    QTest::mouseClick(field.sendButton(), Qt::LeftButton);
    // One second off the default 60. The fake clock then stands still, so every language shows 59.
    clock.advance(1000);
    struct Case {
        AppLanguage language;
        QString button, note;
    };
    const Case cases[] = {
        {AppLanguage::en, u"Resend in 59s"_s, u"Code sent; it is valid for 5 minutes"_s},
        {AppLanguage::zhHant, u"59 秒後重新傳送"_s, u"驗證碼已傳送，5 分鐘內有效"_s},
        {AppLanguage::zhHans, u"59 秒后重发"_s, u"验证码已发送，5 分钟内有效"_s},
    };
    for (const Case &c : cases) {
        L10n::setLanguage(c.language);
        L10n::rebuildAll(&screen);
        EXPECT_EQ(field.sendButton()->text(), c.button);
        EXPECT_EQ(field.noteText(), c.note);
    }
    // Runs the countdown out, so no timer is armed when the test ends.
    clock.advance(59000);
}

// ---- How they look -----------------------------------------------------------------

TEST_F(SmsCodeFieldTest, ScreenshotsInEveryLanguage) {
    QWidget screen;
    screen.setAutoFillBackground(true);
    QPalette palette = screen.palette();
    palette.setColor(QPalette::Window, Qt::white);
    screen.setPalette(palette);
    auto *layout = new QVBoxLayout(&screen);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(18);

    auto *plain = new PasswordField(FieldText{u"再输一次"_s}, &screen);
    plain->edit()->setText(u"hunter22"_s);
    plain->setHelpText(FieldText{u"{0}–{1} 位，不能是设备号后 6 位"_s, {6, 32}});
    auto *outlined = new PasswordField(FieldText{u"新设备密码"_s}, &screen);
    outlined->setBorder(FieldBorder::outlined);
    outlined->edit()->setText(u"hunter22"_s);
    outlined->setShown(true);
    outlined->setErrorText(FieldText{u"新设备密码不能和初始密码(设备号后 6 位)一样"_s});

    FakeSender sent{{u""_s, 0}};
    auto *counting = new SmsCodeField(sent.operation(), &screen);
    counting->edit()->setText(u"123456"_s);
    // The message speaks of 30 seconds but the wait is 0, so this field shows an error beside an
    // enabled button.
    FakeSender refused{{u"操作太频繁，请 30 秒后再试"_s, 0}};
    auto *failed = new SmsCodeField(refused.operation(), &screen);
    FakeSender idle;
    auto *fresh = new SmsCodeField(idle.operation(), &screen);
    layout->addWidget(plain);
    layout->addWidget(outlined);
    layout->addWidget(counting);
    layout->addWidget(failed);
    layout->addWidget(fresh);
    layout->addStretch();
    counting->sendButton()->click();
    failed->sendButton()->click();
    // Of the 60 seconds 57 are left, which puts a countdown label into the pictures.
    clock.advance(3000);

    for (const AppLanguage language : kPasswordFieldsLanguages) {
        SCOPED_TRACE(toString(language).toStdString());
        const auto image = renderScreen(screen, u"password_fields"_s, language, QSize(420, 560));
        ASSERT_TRUE(image.has_value());
        expectFieldTextsFit(screen);
        // Nothing is laid over anything else.
        const QList<QWidget *> parts = {plain, outlined, counting, failed, fresh};
        for (int i = 0; i + 1 < parts.size(); ++i) EXPECT_LE(parts[i]->geometry().bottom(), parts[i + 1]->geometry().top());
        EXPECT_LE(counting->sendButton()->geometry().right(), counting->width());
        EXPECT_GT(counting->edit()->width(), counting->sendButton()->width());
    }
    // More than the 57 seconds left, so the countdown is over before the widgets are destroyed.
    clock.advance(60000);
}

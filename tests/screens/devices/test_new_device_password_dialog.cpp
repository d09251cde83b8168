/*
 * Checks the rule for a new device password and the modal dialog that asks for it twice. The rule
 * is called directly on tables of entries; the dialog tests fill the two fields, submit by click,
 * key or call, and read back the password, the dialog result and the note of each field. Expected
 * texts are Simplified Chinese unless a test sets another language, so the fixture resets the
 * language around each test. One test runs the task that shows the dialog over a calling widget,
 * and the last renders the dialog in three languages and checks its layout.
 */
#include "core/l10n.h"
#include "models/device_password_rule.h"
#include "screens/devices/new_device_password_dialog.h"
#include "screens/widgets/password_eye_icon.h"
#include "screens/widgets/password_field.h"
#include "support/screen_shot.h"
#include "support/task_runner.h"
#include "support/text_fit.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include <functional>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kDevice = u"0123456789ABCDEF0123456789ABCDEF"_s;  // factory password ABCDEF
const AppLanguage kNewDevicePasswordDialogLanguages[] = {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en};

// Compared in full with what the rule returns and what the fields show, so a change of wording
// there has to be repeated here. They hold for the language that L10n::resetForTests() leaves.
const QString kTooShort = u"设备密码至少 6 位"_s;
const QString kTooLong = u"设备密码最多 32 位"_s;
const QString kInitial = u"新设备密码不能和初始密码(设备号后 6 位)一样"_s;
const QString kMismatch = u"两次输入的密码不一致"_s;

// The language is state shared by the whole process. A test that ends in another one, as the
// rule's language test ends in Traditional Chinese, would otherwise break the Simplified Chinese
// texts expected by the next.
class DevicePasswordTest : public ::testing::Test {
protected:
    void SetUp() override { L10n::resetForTests(); }
    void TearDown() override { L10n::resetForTests(); }
};

// Every visible text of `root` fits its widget and has its glyphs.
void expectPasswordDialogTextsFit(QWidget &root) {
    expectLabelsFit(root, /*withinParent=*/true);
    expectButtonsFit(root);
    expectNotesFit(root);
}

// Runs `step` once the event loop is free, as a user acts on an open dialog.
void soonInDialog(std::function<void()> step) { QTimer::singleShot(0, std::move(step)); }

}  // namespace

// ---- The rule -----------------------------------------------------------------------

TEST_F(DevicePasswordTest, TheRuleForANewDevicePassword) {
    // An empty error means that the password is accepted.
    struct Case {
        const char *why;
        QString device;
        QString password;
        std::optional<QString> error;
    };
    // The longest password that passes; one more character makes the 33 that are refused.
    const QString n32 = QString(32, u'x');
    // The rows also pin the order of the steps. Trimming comes first: two spaces on each side of
    // 12345 make nine characters, yet five count. Length comes next: abc for device ABC is too
    // short, although it is also the factory password. The comparison with the factory password
    // comes last and ignores case. Length is counted in UTF-16 units, so three emoji of two units
    // each reach the minimum of six.
    const Case cases[] = {
        {"the factory password", kDevice, u"ABCDEF"_s, kInitial},
        {"factory password in lower case", kDevice, u"abcdef"_s, kInitial},
        {"factory password with spaces around", kDevice, u"  abcDEF\t"_s, kInitial},
        {"device number typed loosely", u" 0123456789abcdef0123456789abcdef "_s, u"abcdef"_s, kInitial},
        {"empty", kDevice, u""_s, kTooShort},
        {"5 characters", kDevice, u"12345"_s, kTooShort},
        {"spaces around do not count", kDevice, u"  12345  "_s, kTooShort},
        {"6 characters", kDevice, u"123456"_s, std::nullopt},
        {"32 characters", kDevice, n32, std::nullopt},
        {"32 characters with spaces around", kDevice, u" "_s + n32 + u"\n"_s, std::nullopt},
        {"33 characters", kDevice, n32 + u"y"_s, kTooLong},
        {"too short wins over the factory password", u"ABC"_s, u"abc"_s, kTooShort},
        {"short device number: all of it is the factory password", u"ABCDEFG"_s, u"bcdefg"_s, kInitial},
        {"inner spaces are fine", kDevice, u"ab cd ef"_s, std::nullopt},
        {"any characters", kDevice, u"密码密码密码"_s, std::nullopt},
        {"5 Han characters", kDevice, u"密码密码密"_s, kTooShort},
        {"code units: 3 emoji are 6", kDevice, u"😀😀😀"_s, std::nullopt},
        {"the factory password plus one", kDevice, u"ABCDEF1"_s, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // Compares optionals, so an accepted password must give no value at all; an empty message
        // would fail.
        EXPECT_EQ(validateNewDevicePassword(c.device, c.password), c.error);
    }
    // A number with fewer than six characters is used whole, after trimming and upper-casing.
    EXPECT_EQ(initialDevicePassword(u" abc "_s), u"ABC"_s);
    EXPECT_EQ(initialDevicePassword(kDevice.toLower()), u"ABCDEF"_s);
}

TEST_F(DevicePasswordTest, TheRuleSpeaksTheCurrentLanguage) {
    struct Case {
        AppLanguage language;
        QString shortText, longText, initialText;
    };
    // Simplified Chinese is left out because the test above already covers it.
    const Case cases[] = {
        {AppLanguage::en, u"The device password needs at least 6 characters"_s,
         u"The device password can have at most 32 characters"_s,
         u"The new device password cannot be the initial password (the last 6 characters of the device number)"_s},
        {AppLanguage::zhHant, u"裝置密碼至少需要 6 個字元"_s, u"裝置密碼最多 32 個字元"_s,
         u"新裝置密碼不能與初始密碼(裝置號碼末 6 碼)相同"_s},
    };
    for (const Case &c : cases) {
        // Has to come before the calls below: the rule picks its text when it is called.
        L10n::setLanguage(c.language);
        EXPECT_EQ(validateNewDevicePassword(kDevice, u"1"_s), c.shortText);
        // Forty characters, well past the limit of 32, and not the factory password, so length
        // alone decides.
        EXPECT_EQ(validateNewDevicePassword(kDevice, QString(40, u'1')), c.longText);
        EXPECT_EQ(validateNewDevicePassword(kDevice, u"abcdef"_s), c.initialText);
    }
}

// ---- The dialog -----------------------------------------------------------------------

TEST_F(DevicePasswordTest, SubmitChecksBothEntries) {
    // An empty firstError or secondError means that the field shows no error; an empty result
    // means that the dialog stays open.
    struct Case {
        const char *why;
        QString first, second;
        std::optional<QString> firstError, secondError;
        std::optional<QString> result;  // set when the dialog closes with it
    };
    // The second entry is compared after the first has passed the rule: abc with zzz reports the
    // length and no mismatch. Both entries are trimmed before they are compared, and the trimmed
    // text is the result.
    const Case cases[] = {
        {"valid and equal", u"newpass1"_s, u"newpass1"_s, {}, {}, u"newpass1"_s},
        {"equal but for white space around", u"  newpass1 "_s, u"newpass1\t"_s, {}, {}, u"newpass1"_s},
        {"second left empty", u"newpass1"_s, u""_s, {}, kMismatch, {}},
        {"different", u"newpass1"_s, u"newpass2"_s, {}, kMismatch, {}},
        {"first too short: the second is not compared", u"abc"_s, u"zzz"_s, kTooShort, {}, {}},
        {"factory password, typed twice", u"abcdef"_s, u"abcdef"_s, kInitial, {}, {}},
        {"inner spaces count in the comparison", u"new pass"_s, u"newpass"_s, {}, kMismatch, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // A new dialog for each row, since notes, result and password would carry over from the
        // row before.
        NewDevicePasswordDialog dialog(kDevice);
        dialog.show();
        dialog.passwordField()->edit()->setText(c.first);
        dialog.repeatField()->edit()->setText(c.second);
        QTest::mouseClick(dialog.confirmButton(), Qt::LeftButton);
        EXPECT_EQ(dialog.password(), c.result);
        // QDialog starts with the result Rejected, so this alone cannot tell an open dialog from a
        // cancelled one; the visibility check below does.
        EXPECT_EQ(dialog.result(), c.result ? QDialog::Accepted : QDialog::Rejected);
        EXPECT_EQ(dialog.isVisible(), !c.result.has_value());
        // noteText() also returns the help line when there is no error, so errorText() has to be
        // asked first.
        auto shown = [](PasswordField *f) -> std::optional<QString> {
            if (!f->errorText()) return std::nullopt;
            return f->noteText();
        };
        EXPECT_EQ(shown(dialog.passwordField()), c.firstError);
        EXPECT_EQ(shown(dialog.repeatField()), c.secondError);
    }
}

TEST_F(DevicePasswordTest, ErrorsStayUntilTheNextSubmit) {
    NewDevicePasswordDialog dialog(kDevice);
    dialog.show();
    // A widget has the keyboard focus only in the active window, and the focus check further down
    // depends on it.
    QApplication::setActiveWindow(&dialog);
    dialog.passwordField()->edit()->setText(u"abc"_s);
    dialog.submit();
    EXPECT_EQ(dialog.passwordField()->noteText(), kTooShort);
    // Typing does not clear it.
    QTest::keyClicks(dialog.passwordField()->edit(), u"defgh"_s);
    // The field now holds abcdefgh, which is valid. The old message can still stand only because
    // typing does not run the rule again.
    EXPECT_EQ(dialog.passwordField()->noteText(), kTooShort);
    // The next submit replaces both verdicts: the first now passes (its help
    // line is back), the second does not match.
    dialog.submit();
    EXPECT_FALSE(dialog.passwordField()->errorText().has_value());
    EXPECT_EQ(dialog.passwordField()->noteText(), u"6–32 位，不能是设备号后 6 位"_s);
    // The second field was never filled, and an empty entry counts as a mismatch once the first
    // one passes.
    EXPECT_EQ(dialog.repeatField()->noteText(), kMismatch);
    EXPECT_TRUE(dialog.repeatField()->edit()->hasFocus()) << "the field to fix gets the cursor";
    dialog.repeatField()->edit()->setText(u"abcdefgh"_s);
    dialog.submit();
    EXPECT_EQ(dialog.password(), u"abcdefgh"_s);
}

TEST_F(DevicePasswordTest, OneEyeShowsAndHidesBothFields) {
    NewDevicePasswordDialog dialog(kDevice);
    dialog.show();
    PasswordField *fields[] = {dialog.passwordField(), dialog.repeatField()};
    // Checks the dialog's own state and, for each field, the echo mode, the eye icon and its
    // tooltip, so a field that falls out of step with the other is caught.
    auto expectBoth = [&](bool shown) {
        EXPECT_EQ(dialog.passwordsShown(), shown);
        for (PasswordField *f : fields) {
            EXPECT_EQ(f->edit()->echoMode(), shown ? QLineEdit::Normal : QLineEdit::Password);
            EXPECT_EQ(f->eyeButton()->isOpen(), shown);
            EXPECT_EQ(f->eyeButton()->toolTip(), shown ? u"隐藏密码"_s : u"显示密码"_s);
        }
    };
    expectBoth(false);
    QTest::mouseClick(dialog.passwordField()->eyeButton(), Qt::LeftButton);
    expectBoth(true);
    QTest::mouseClick(dialog.repeatField()->eyeButton(), Qt::LeftButton);
    expectBoth(false);
    // The same eye is clicked twice in a row. The first click hid what the other field's eye had
    // shown, so this one must show again: the state is shared and not kept for each eye.
    QTest::mouseClick(dialog.repeatField()->eyeButton(), Qt::LeftButton);
    expectBoth(true);
}

TEST_F(DevicePasswordTest, KeyboardEnterConfirmsEscapeCancelsTabWalksTheFields) {
    {
        NewDevicePasswordDialog dialog(kDevice);
        dialog.show();
        QApplication::setActiveWindow(&dialog);
        EXPECT_TRUE(dialog.passwordField()->edit()->hasFocus());
        QTest::keyClicks(dialog.passwordField()->edit(), u"newpass1"_s);
        // Sent to whatever has the focus, as a real key press would be, so the check below covers
        // the tab order.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), dialog.repeatField()->edit());
        QTest::keyClicks(dialog.repeatField()->edit(), u"newpass1"_s);
        QTest::keyClick(dialog.repeatField()->edit(), Qt::Key_Return);
        EXPECT_EQ(dialog.password(), u"newpass1"_s);
    }
    {
        NewDevicePasswordDialog dialog(kDevice);
        dialog.show();
        dialog.passwordField()->edit()->setText(u"newpass1"_s);
        // The first entry is valid on purpose: Escape must drop it and leave password() empty.
        QTest::keyClick(dialog.passwordField()->edit(), Qt::Key_Escape);
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_EQ(dialog.password(), std::nullopt);
    }
    {
        // Enter with invalid entries only shows the errors.
        NewDevicePasswordDialog dialog(kDevice);
        dialog.show();
        // Key_Enter is the key on the number pad, while the first block uses Key_Return; both must
        // submit.
        QTest::keyClick(dialog.passwordField()->edit(), Qt::Key_Enter);
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(dialog.passwordField()->noteText(), kTooShort);
    }
}

TEST_F(DevicePasswordTest, ShowingItCompletesWithThePasswordOrNone) {
    // act gets the calling widget as well as the dialog because one row ends the dialog by
    // deleting its caller.
    struct Case {
        const char *why;
        std::function<void(QWidget *caller, NewDevicePasswordDialog *dialog)> act;
        std::optional<QString> result;
    };
    const Case cases[] = {
        {"confirmed",
         [](QWidget *, NewDevicePasswordDialog *d) {
             d->passwordField()->edit()->setText(u" newpass1 "_s);
             d->repeatField()->edit()->setText(u"newpass1"_s);
             d->confirmButton()->click();
         },
         u"newpass1"_s},
        {"cancelled", [](QWidget *, NewDevicePasswordDialog *d) { d->cancelButton()->click(); }, std::nullopt},
        {"dismissed", [](QWidget *, NewDevicePasswordDialog *d) { d->close(); }, std::nullopt},
        {"the calling screen closed", [](QWidget *caller, NewDevicePasswordDialog *) { delete caller; }, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // A guarded pointer, because one row deletes the widget. It then reads null, and the
        // delete at the end of the loop does nothing.
        QPointer<QWidget> caller = new QWidget;
        caller->show();
        QPointer<NewDevicePasswordDialog> seen;
        std::function<void()> step = [&] {
            // The dialog is found as a child of the caller, which is also why deleting the caller
            // takes the dialog with it.
            seen = caller->findChild<NewDevicePasswordDialog *>();
            ASSERT_TRUE(seen);
            EXPECT_TRUE(seen->isVisible());
            EXPECT_TRUE(seen->isModal());
            // Invalid entries never close it.
            seen->confirmButton()->click();
            EXPECT_TRUE(seen->isVisible());
            c.act(caller, seen);
        };
        // Queued before runTask(), which does not return until the dialog is finished; a step
        // queued after it would never run. The step captures locals by reference, and they live
        // until the end of this round.
        soonInDialog(step);
        EXPECT_EQ(runTask(showNewDevicePasswordDialog(caller, kDevice)), c.result);
        // The dialog is gone once the loop has drawn its last frame.
        EXPECT_TRUE(waitUntil([&] { return seen.isNull(); }));
        delete caller.data();
    }
}

// ---- How it looks --------------------------------------------------------------------

TEST_F(DevicePasswordTest, ScreenshotsInEveryLanguage) {
    for (const bool withErrors : {false, true}) {
        NewDevicePasswordDialog dialog(kDevice);
        if (withErrors) {
            // The factory password brings up the longest of the three messages, which gives the
            // fit checks the most to do. The click on the eye then puts both entries in plain text
            // in the picture.
            dialog.passwordField()->edit()->setText(u"abcdef"_s);
            dialog.repeatField()->edit()->setText(u"abcdeg"_s);
            dialog.submit();
            QTest::mouseClick(dialog.passwordField()->eyeButton(), Qt::LeftButton);
        }
        // One dialog goes through the languages in turn, so its title must follow each change and
        // not keep the text it was built with.
        for (const AppLanguage language : kNewDevicePasswordDialogLanguages) {
            SCOPED_TRACE(toString(language).toStdString() + (withErrors ? " with errors" : ""));
            const QString name = withErrors ? u"new_device_password_dialog_errors"_s : u"new_device_password_dialog"_s;
            const auto image = renderScreen(dialog, name, language, dialog.size());
            ASSERT_TRUE(image.has_value());
            EXPECT_EQ(dialog.windowTitle(), tr(u"设置设备密码"_s));
            expectPasswordDialogTextsFit(dialog);
            // Top to bottom without overlap, the buttons inside the dialog.
            EXPECT_LE(dialog.passwordField()->geometry().bottom(), dialog.repeatField()->geometry().top());
            // geometry() is relative to the parent widget, so comparing the fields with the
            // buttons this way holds as long as they share a parent.
            const QRect confirm = dialog.confirmButton()->geometry();
            EXPECT_LE(dialog.repeatField()->geometry().bottom(), confirm.top());
            // Maps the lower left corner of the button into the dialog's own coordinates, so that
            // this check does not depend on which widget holds the button.
            EXPECT_LE(dialog.confirmButton()->mapTo(&dialog, QPoint(0, confirm.height())).y(), dialog.height());
            EXPECT_LE(dialog.cancelButton()->geometry().right(), confirm.left());
        }
    }
}

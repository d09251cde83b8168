// The home screen's device dialogs and the device settings screen: what
// the add-device dialog makes of what is typed and tapped, the name dialog,
// the removal confirmation, the dialogs wired to the home controller, and
// how each looks in every language.

#include "cloud/app_auth_api.h"
#include "cloud/sentry_alerts.h"
#include "core/l10n.h"
#include "core/prefs.h"
#include "home/home_page_state.h"
#include "hub/device_health_state.h"
#include "hub/device_storage_api.h"
#include "messaging/app_presence_heartbeat.h"
#include "models/app_settings_store.h"
#include "screens/devices/add_device_dialog.h"
#include "screens/devices/device_settings_page.h"
#include "screens/devices/qr_scan_desktop_page.h"
#include "platform/clipboard_images.h"
#include "screens/home/home_dialogs.h"
#include "screens/home/home_shell.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/navigator.h"
#include "screens/widgets/password_eye_icon.h"
#include "screens/widgets/password_field.h"
#include "screens/widgets/sign_in_widgets.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/fake_clock.h"
#include "support/screen_shot.h"
#include "support/task_runner.h"
#include "support/temp_home.h"
#include "support/text_fit.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QtTest/QTest>

#include <functional>
#include <memory>
#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kPhone = u"13800138000"_s;
// Both numbers are 32 hexadecimal digits. Their last six, A1B2C3 and 543210, are what the tests
// expect as the password when none is typed, and A1B2C3 also ends the default name Veyra_A1B2C3.
const QString kUidA = u"0123456789ABCDEF0123456789A1B2C3"_s;
const QString kUidB = u"FEDCBA9876543210FEDCBA9876543210"_s;
const AppLanguage kLanguages[] = {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en};

// The text is taken by value, so the coroutine holds its own copy. With no co_await in the body, a
// flow that awaits this gets its answer without a dialog or a user.
QCoro::Task<std::optional<QString>> answerText(std::optional<QString> text) { co_return text; }
QCoro::Task<bool> answerBool(bool yes) { co_return yes; }

// `offered` lands in `ok`, separate from `on`, so a test can also build a device that reports the
// backup as on without offering it.
AppBackupStatus backupStatus(bool offered, bool on) {
    AppBackupStatus status;
    status.ok = offered;
    status.on = on;
    return status;
}

// Runs `step` once the event loop is free, as a user acts on an open dialog.
void soon(std::function<void()> step) { QTimer::singleShot(0, std::move(step)); }

// Every visible text of `root` fits its widget and has its glyphs.
void expectTextsFit(QWidget &root) {
    expectLabelsFit(root);
    expectButtonsFit(root);
}

// `a` lies wholly above `b`, both placed in `root`.
void expectAbove(QWidget *a, QWidget *b, QWidget *root) {
    // Both edges are mapped into `root`, since the two widgets may have different parents and
    // their own coordinates would not compare. Edges that touch pass.
    const int aBottom = a->mapTo(root, QPoint(0, a->height())).y();
    const int bTop = b->mapTo(root, QPoint(0, 0)).y();
    EXPECT_LE(aBottom, bTop) << a->objectName().toStdString() << " overlaps " << b->objectName().toStdString();
}

// Gives each test a temporary home, a fake clock and a simulated cloud with one signed-in user who
// has two devices bound, plus an initialised home controller. The controller starts without cards
// or used numbers as far as the tests go, so they add the cards they need with _addBoundDevice().
// `env` is built from `cloud` and must stay declared after it.
class DeviceDialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Language, session, settings and the dialog's scanner are shared by the whole process.
        // They are cleared before anything is built on them, so what an earlier test left behind
        // cannot leak in.
        L10n::resetForTests();
        AppAuthApi::resetForTests();
        DeviceStorageApi::resetForTests();
        SentryAlerts::resetForTests();
        AppSettingsStore::resetForTests();
        HomeServerMaps::resetForTests();
        AddDeviceDialog::resetForTests();
        cloudsim::SimUser user;
        user.phone = kPhone;
        user.password = u"secret-1"_s;
        user.boundUids = {kUidA, kUidB};
        const QString token = sim().addUser(user);
        sim().addDevice({kUidA, u"A1B2C3"_s, 4, {kPhone}});
        sim().addDevice({kUidB, u"543210"_s, 4, {kPhone}});
        // The token is the one the simulator issued for this user, so requests made with the
        // session are recognised. It becomes the current session before the controller is built.
        session = AppUserSession(token, kPhone, u"张三"_s, u"user"_s, {kUidA, kUidB}, AppMembership::defaults());
        AppAuthApi::setCurrent(*session);
        state = std::make_unique<HomePageState>(HomePage{.session = *session}, HomeCollaborators::recording(journal));
        state->initState();
        // The controller is also the context object, so the connection ends when the controller is
        // destroyed.
        QObject::connect(state.get(), &HomePageState::noticeRequested, state.get(),
                         [this](const HomeNotice &n) { notices << n.text; });
    }
    void TearDown() override {
        // The controller goes first and the event loop then runs for a while, so that work still
        // queued is handled before the shared state is reset below.
        state.reset();
        pumpEvents(20);
        AppPresenceHeartbeat::resetForTests();
        HomeServerMaps::resetForTests();
        SentryAlerts::resetForTests();
        DeviceStorageApi::resetForTests();
        AppAuthApi::resetForTests();
        AppSettingsStore::resetForTests();
        AddDeviceDialog::resetForTests();
        L10n::resetForTests();
    }
    cloudsim::CloudSim &sim() { return cloud.sim(); }
    static QStringList chipTexts(const AddDeviceDialog &d) {
        QStringList out;
        for (UidChip *c : d.chips()) out << c->text();
        return out;
    }

    TempHome home;
    FakeClock clock;
    CloudSimInstance cloud;
    CloudTestEnv env{cloud};
    std::optional<AppUserSession> session;
    // Shared ownership, because the collaborators made from it hold on to the list too. One test
    // hands the same list to a second controller inside a HomeShell.
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    // It must be gone before `notices`, which its connected lambda appends to and which is
    // destroyed earlier, being declared later. TearDown resets it while all members still exist.
    std::unique_ptr<HomePageState> state;
    QStringList notices;
};

// ---- the add-device dialog --------------------------------------------------------

TEST_F(DeviceDialogsTest, SavingNormalisesTheNumberAndFallsBackToTheFactoryPassword) {
    struct Case {
        const char *why;
        QString number;
        QString password;
        QString uid;
        QString bindWith;
    };
    // The first number loses its spaces and its tab and is raised to capitals, which leaves
    // exactly the 32 digits of kUidA. An empty or blank password is replaced by the number's last
    // six characters, so the first case binds with A1B2C3.
    const Case cases[] = {
        {"lower case with spaces, no password", u" 0123 4567 89ab cdef\t0123456789a1b2c3 "_s, u""_s, kUidA, u"A1B2C3"_s},
        {"blank password", kUidB, u"   "_s, kUidB, u"543210"_s},
        {"typed password, trimmed (capitals, as the field types them)", kUidB.toLower(), u"  Family-1 "_s, kUidB, u"FAMILY-1"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        AddDeviceDialog dialog(*state);
        dialog.show();
        dialog.numberField()->edit()->setText(c.number);
        dialog.passwordField()->edit()->setText(c.password);
        QTest::mouseClick(dialog.saveButton(), Qt::LeftButton);
        // An assertion rather than an expectation, because the checks below read through the
        // optional.
        ASSERT_TRUE(dialog.draft().has_value());
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.draft()->uid, c.uid);
        EXPECT_EQ(dialog.draft()->password, c.bindWith);
        EXPECT_EQ(dialog.draft()->name, state->_resolvedDeviceName(c.uid));
        // Remembered at once, before any binding.
        EXPECT_EQ(state->_uidHistory.value(0), c.uid);
    }
    // The saves above were A, B and B again. The newest number comes first and a repeated one is
    // not listed twice, which leaves B, A.
    EXPECT_EQ(Prefs::getStringList(HomePageState::kUidHistoryKey), (QStringList{kUidB, kUidA}));

    // A custom name of the device goes into the draft.
    state->_customDeviceNames.insert(kUidA, u"爸爸的车"_s);
    AddDeviceDialog named(*state);
    named.numberField()->edit()->setText(kUidA);
    named.submit();
    EXPECT_EQ(named.draft()->name, u"爸爸的车"_s);
}

TEST_F(DeviceDialogsTest, AnInvalidNumberKeepsTheDialogOpenWithItsLength) {
    struct Case {
        const char *why;
        QString number;
        int length;
    };
    // The length reported is counted after the spaces are dropped: "0123 4567" gives 8 digits and
    // mid(8, 23) another 23, together 31. The case ending in G has the right length and is still
    // refused, so its notice says 32, and two spaces count as 0.
    const Case cases[] = {
        {"31 digits", kUidA.left(31), 31},
        {"31 digits with spaces", u"0123 4567"_s + kUidA.mid(8, 23), 31},
        {"33 digits", kUidA + u"0"_s, 33},
        {"32 characters, not all hexadecimal", kUidA.left(31) + u"G"_s, 32},
        {"nothing", u"  "_s, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        AddDeviceDialog dialog(*state);
        dialog.show();
        dialog.numberField()->edit()->setText(c.number);
        QTest::mouseClick(dialog.saveButton(), Qt::LeftButton);
        EXPECT_EQ(dialog.noticeText(), u"设备 ID 应为 32 位十六进制，收到 %1 位"_s.arg(c.length));
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_FALSE(dialog.draft().has_value());
        EXPECT_TRUE(state->_uidHistory.isEmpty()) << "an invalid number is not remembered";
    }
    // The notice speaks the current language.
    L10n::setLanguage(AppLanguage::en);
    // Built after the switch, so its texts start in English. The test looks for the count and for
    // a text that differs from the Chinese one, which leaves the English wording free to change.
    AddDeviceDialog dialog(*state);
    dialog.numberField()->edit()->setText(kUidA.left(31));
    dialog.submit();
    EXPECT_FALSE(dialog.noticeText().isEmpty());
    EXPECT_TRUE(dialog.noticeText().contains(u"31"_s));
    EXPECT_NE(dialog.noticeText(), u"设备 ID 应为 32 位十六进制，收到 31 位"_s);
}

TEST_F(DeviceDialogsTest, TheNumberFieldCapitalisesCountsAndStopsAtForty) {
    AddDeviceDialog dialog(*state);
    dialog.show();
    // A widget has the focus only inside the active window, so without this the focus check below
    // could fail although the dialog chose the right field.
    QApplication::setActiveWindow(&dialog);
    QLineEdit *number = dialog.numberField()->edit();
    EXPECT_TRUE(number->hasFocus());
    EXPECT_EQ(dialog.numberCounter()->text(), u"0/40"_s);
    // Key events, unlike setText, pass through the field as a user's typing does. The space counts
    // towards the limit, so "ab cd" makes 5.
    QTest::keyClicks(number, u"ab cd"_s);
    EXPECT_EQ(number->text(), u"AB CD"_s);
    EXPECT_EQ(dialog.numberCounter()->text(), u"5/40"_s);
    // Of these 50 characters 35 fit after the 5 already there. A number of 32 digits grouped in
    // fours takes 32 + 7 = 39 characters and so still fits into 40.
    QTest::keyClicks(number, QString(50, u'f'));
    EXPECT_EQ(number->text().size(), 40);
    EXPECT_EQ(dialog.numberCounter()->text(), u"40/40"_s);
    QTest::keyClicks(dialog.passwordField()->edit(), u"abc1"_s);
    EXPECT_EQ(dialog.passwordField()->text(), u"ABC1"_s);
    // Hidden behind "•" until the eye shows it.
    EXPECT_EQ(dialog.passwordField()->edit()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog.passwordField()->eyeButton()->toolTip(), u"显示密码"_s);
    QTest::mouseClick(dialog.passwordField()->eyeButton(), Qt::LeftButton);
    EXPECT_EQ(dialog.passwordField()->edit()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(dialog.passwordField()->eyeButton()->toolTip(), u"隐藏密码"_s);
    // The scanner is not there yet: its button says so.
    EXPECT_EQ(dialog.scanButton()->toolTip(), u"扫描设备二维码"_s);
    // No scanner has been installed in this test, so the tap ends in a notice. It is waited for
    // because the scan button starts a task whose result need not be there when the click returns.
    QTest::mouseClick(dialog.scanButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return !dialog.noticeText().isEmpty(); }));
    EXPECT_EQ(dialog.noticeText(), u"扫码功能即将上线，请先手动输入设备号"_s);
    EXPECT_EQ(number->text().size(), 40) << "the number stays";
}

TEST_F(DeviceDialogsTest, AScannedNumberReplacesTheFieldsText) {
    AddDeviceDialog::setQrScanner([](QWidget *, std::function<QString(const QString &)> normalise) {
        return answerText(normalise(u" 0123456789abcdef 0123456789a1b2c3"_s));
    });
    AddDeviceDialog dialog(*state);
    dialog.show();
    dialog.numberField()->edit()->setText(u"typed"_s);
    QTest::mouseClick(dialog.scanButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return dialog.numberField()->text() == kUidA; }));
    // The cursor ends up behind the last digit, ready for corrections there.
    EXPECT_EQ(dialog.numberField()->edit()->cursorPosition(), 32);
}

TEST_F(DeviceDialogsTest, TheScannerScreensNumberFillsTheField) {
    // This time the real scanner screen is opened, and its paste action stands for the camera. The
    // test follows the number from the clipboard through that screen into the dialog's field.
    AddDeviceDialog::setQrScanner(&openQrScanner);
    ClipboardSeam::install({nullptr, [] { return u"0123 4567 89ab cdef 0123 4567 89a1 b2c3"_s; }});
    AddDeviceDialog dialog(*state);
    dialog.show();
    QTest::mouseClick(dialog.scanButton(), Qt::LeftButton);
    QrScanDesktopPage *scanner = nullptr;
    // The screen may be a top-level window itself or sit inside one, so both places are searched.
    // Pasting has to wait until it has finished opening, for which up to ten seconds are allowed.
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *found = qobject_cast<QrScanDesktopPage *>(w);
            if (!found) found = w->findChild<QrScanDesktopPage *>();
            if (found) scanner = found;
        }
        return scanner && !scanner->opening();
    }, 10000));
    scanner->_pasteFromClipboard();
    EXPECT_TRUE(waitUntil([&] { return dialog.numberField()->text() == kUidA; }));
    // The fixture does not reset the clipboard seam, so the test does; otherwise later tests would
    // read this text from it.
    ClipboardSeam::resetForTests();
}

TEST_F(DeviceDialogsTest, UsedNumbersAreChipsThatFillTheFieldsAndGoOnALongPress) {
    // Without used numbers there is no block.
    {
        AddDeviceDialog dialog(*state);
        dialog.show();
        EXPECT_FALSE(dialog.historyCaption()->isVisibleTo(&dialog));
        EXPECT_TRUE(dialog.chips().isEmpty());
    }
    const QString shortOne = u"ABCDEF12345678"_s;  // 14: shown whole
    const QString oddOne = u"ABCDEF123456789"_s;   // 15: shortened
    // The list is put in directly, so the stored copy has to be written by hand as well. The
    // removals below are checked in both places.
    state->_uidHistory = {kUidA, kUidB, shortOne, oddOne};
    Prefs::setStringList(HomePageState::kUidHistoryKey, state->_uidHistory);
    AddDeviceDialog dialog(*state);
    dialog.show();
    EXPECT_TRUE(dialog.historyCaption()->isVisibleTo(&dialog));
    EXPECT_EQ(dialog.historyCaption()->text(), u"用过的 ID（点击填入，长按删除）"_s);
    // A shortened number shows its first eight characters, an ellipsis and its last six, 15 in
    // total. ABCDEF123456789 thus becomes ABCDEF12…456789 and drops just the 3, while a number of
    // 14 characters is shown whole.
    EXPECT_EQ(chipTexts(dialog),
              (QStringList{u"01234567…A1B2C3"_s, u"FEDCBA98…543210"_s, shortOne, u"ABCDEF12…456789"_s}));
    // Either sign of a monospaced font will do: the font marked as fixed pitch, or a style hint
    // that asks for one.
    EXPECT_TRUE(dialog.chips().at(0)->font().fixedPitch() || dialog.chips().at(0)->font().styleHint() == QFont::Monospace);

    // A tap fills the number, and the password while it is empty.
    QTest::mouseClick(dialog.chips().at(0), Qt::LeftButton);
    EXPECT_EQ(dialog.numberField()->text(), kUidA);
    EXPECT_EQ(dialog.numberField()->edit()->cursorPosition(), 32);
    EXPECT_EQ(dialog.passwordField()->text(), u"A1B2C3"_s);
    dialog.passwordField()->edit()->setText(u"MINE99"_s);
    QTest::mouseClick(dialog.chips().at(1), Qt::LeftButton);
    EXPECT_EQ(dialog.numberField()->text(), kUidB);
    EXPECT_EQ(dialog.passwordField()->text(), u"MINE99"_s) << "a typed password stays";
    // Emptying the field makes the next tap fill in the password again, which shows that the rule
    // looks at the field's content and not at whether something was typed before.
    dialog.passwordField()->edit()->clear();
    QTest::mouseClick(dialog.chips().at(1), Qt::LeftButton);
    EXPECT_EQ(dialog.passwordField()->text(), u"543210"_s);

    // A long press forgets the number: the chip goes, the stored list follows,
    // and releasing the press is not a tap.
    dialog.numberField()->edit()->clear();
    // The long press removes this chip while the button is still down, so the chip may be deleted
    // before the release. The QPointer turns null then, and the release is sent only to a chip
    // that still exists.
    QPointer<UidChip> second = dialog.chips().at(1);
    QTest::mousePress(second, Qt::LeftButton);
    // The fake clock moves by exactly the long-press time, so the boundary itself counts as long
    // and the test does not really wait.
    clock.advance(UidChip::kLongPressMs);
    if (second) QTest::mouseRelease(second, Qt::LeftButton);
    pumpEvents();
    EXPECT_TRUE(dialog.numberField()->text().isEmpty());
    EXPECT_EQ(chipTexts(dialog), (QStringList{u"01234567…A1B2C3"_s, shortOne, u"ABCDEF12…456789"_s}));
    EXPECT_EQ(state->_uidHistory, (QStringList{kUidA, shortOne, oddOne}));
    EXPECT_EQ(Prefs::getStringList(HomePageState::kUidHistoryKey), (QStringList{kUidA, shortOne, oddOne}));

    // A press shorter than that is a tap.
    QTest::mousePress(dialog.chips().at(1), Qt::LeftButton);
    // One millisecond below the limit. After the removal above, index 1 is the 14-character
    // number, and the release puts it into the field like a normal tap.
    clock.advance(UidChip::kLongPressMs - 1);
    QTest::mouseRelease(dialog.chips().at(1), Qt::LeftButton);
    EXPECT_EQ(dialog.numberField()->text(), shortOne);
    EXPECT_EQ(state->_uidHistory.size(), 3);

    // From the keyboard: Backspace and Delete alone never forget a number;
    // Shift+Delete does.
    {
        // The field is emptied so that a key wrongly taken for a tap would show up as text in it.
        dialog.numberField()->edit()->clear();
        UidChip *chip = dialog.chips().at(1);
        chip->setFocus();
        struct Case {
            const char *why;
            Qt::Key key;
            Qt::KeyboardModifiers modifiers;
        };
        // These keys act on a focused chip and must leave the list at three numbers. The same chip
        // pointer is used throughout, which holds as long as none of them removes it.
        const Case strays[] = {
            {"Backspace", Qt::Key_Backspace, Qt::NoModifier},
            {"Delete", Qt::Key_Delete, Qt::NoModifier},
            {"Ctrl+Delete", Qt::Key_Delete, Qt::ControlModifier},
        };
        for (const Case &c : strays) {
            SCOPED_TRACE(c.why);
            QTest::keyClick(chip, c.key, c.modifiers);
            pumpEvents();
            EXPECT_EQ(dialog.chips().size(), 3);
            EXPECT_EQ(state->_uidHistory.size(), 3);
            EXPECT_TRUE(dialog.numberField()->text().isEmpty()) << "nor is it a tap";
        }
        // This forgets the chip's number, so `chip` must not be used after it.
        QTest::keyClick(chip, Qt::Key_Delete, Qt::ShiftModifier);
        pumpEvents();
        EXPECT_EQ(chipTexts(dialog), (QStringList{u"01234567…A1B2C3"_s, u"ABCDEF12…456789"_s}));
        EXPECT_EQ(state->_uidHistory, (QStringList{kUidA, oddOne}));
    }

    // The context menu forgets too; the last one gone, the block goes.
    for (int left = 2; left > 0; --left) {
        // Index 0 is taken afresh on each turn, because the chips move up as one goes: two are
        // left at first, then one, then none. The event carries a position within the chip and the
        // matching global one.
        QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(4, 4), dialog.chips().at(0)->mapToGlobal(QPoint(4, 4)));
        QApplication::sendEvent(dialog.chips().at(0), &menu);
        pumpEvents();
        EXPECT_EQ(dialog.chips().size(), left - 1);
    }
    EXPECT_TRUE(state->_uidHistory.isEmpty());
    EXPECT_FALSE(dialog.historyCaption()->isVisibleTo(&dialog));
}

TEST_F(DeviceDialogsTest, CancelOrAHostThatClosesEndTheWaitWithNothing) {
    // On the heap and watched by a QPointer, because the last part of the test deletes it while a
    // dialog is open on it.
    QPointer<QWidget> host = new QWidget;
    // Queued before runTask, which does not return until the dialog has been answered. The zero
    // timer fires once events are processed there, when the dialog already exists as a child of
    // the host.
    soon([&] {
        auto *dialog = host->findChild<AddDeviceDialog *>();
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->isModal());
        dialog->numberField()->edit()->setText(kUidA);
        QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
    });
    EXPECT_EQ(runTask(showAddDeviceDialog(host, *state)), std::nullopt);
    // The number typed before the cancel was valid, yet it is not remembered: only saving does
    // that.
    EXPECT_TRUE(state->_uidHistory.isEmpty());

    soon([&] {
        auto *dialog = host->findChild<AddDeviceDialog *>();
        ASSERT_NE(dialog, nullptr);
        dialog->numberField()->edit()->setText(kUidB);
        QTest::mouseClick(dialog->saveButton(), Qt::LeftButton);
    });
    // No password was typed, so the draft carries the last six digits of kUidB.
    const std::optional<DeviceDraft> draft = runTask(showAddDeviceDialog(host, *state));
    ASSERT_TRUE(draft.has_value());
    EXPECT_EQ(draft->uid, kUidB);
    EXPECT_EQ(draft->password, u"543210"_s);

    // Deleting the host takes its child dialog with it while the caller still waits. The wait has
    // to end with no draft instead of hanging or touching the deleted dialog.
    soon([&] { delete host.data(); });
    EXPECT_EQ(runTask(showAddDeviceDialog(host, *state)), std::nullopt);
}

// ---- the name dialog and the removal confirmation ------------------------------------

TEST_F(DeviceDialogsTest, TheNameDialogHoldsTheNameAndSavesItTrimmed) {
    DeviceNameDialog dialog(u"Veyra_A1B2C3"_s, u"编辑设备名"_s);
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), u"编辑设备名"_s);
    EXPECT_EQ(dialog.nameField()->text(), u"Veyra_A1B2C3"_s);
    EXPECT_EQ(dialog.nameField()->edit()->placeholderText(), u"请输入设备名称"_s);
    // "Veyra_A1B2C3" has 12 characters, and the limit is 20.
    EXPECT_EQ(dialog.counter()->text(), u"12/20"_s);
    dialog.nameField()->edit()->clear();
    // The limit works on the raw text: the two leading spaces, the 17 characters of "the family
    // car of" and one more space make 20, and the rest is refused. Saving trims both ends, which
    // leaves the 17.
    QTest::keyClicks(dialog.nameField()->edit(), u"  the family car of ours  "_s);
    EXPECT_EQ(dialog.nameField()->text().size(), 20);
    EXPECT_EQ(dialog.counter()->text(), u"20/20"_s);
    QTest::mouseClick(dialog.saveButton(), Qt::LeftButton);
    EXPECT_EQ(dialog.name(), u"the family car of"_s);

    QPointer<QWidget> host = new QWidget;
    // The lookup happens inside the lambda because the dialog is created by the call to
    // showDeviceNameDialog below.
    soon([&] { QTest::mouseClick(host->findChild<DeviceNameDialog *>()->cancelButton(), Qt::LeftButton); });
    EXPECT_EQ(runTask(showDeviceNameDialog(host, u"x"_s, u"编辑设备名"_s)), std::nullopt);
    soon([&] {
        auto *d = host->findChild<DeviceNameDialog *>();
        d->nameField()->edit()->setText(u"  客厅  "_s);
        QTest::mouseClick(d->saveButton(), Qt::LeftButton);
    });
    // The task yields the trimmed name when saved and no value when cancelled, so a caller can
    // tell the two apart.
    EXPECT_EQ(runTask(showDeviceNameDialog(host, u"x"_s, u"编辑设备名"_s)), u"客厅"_s);
    delete host.data();
}

TEST_F(DeviceDialogsTest, ANameStoredLongerThanTheLimitIsShownWholeAndMayOnlyShrink) {
    const QString longName = u"爸爸那辆开了十二年的老白色七座面包车还能跑上高速!"_s;
    // The counters of 25 and 24 below rest on this length, so a changed text fails here first.
    // QString::size() counts UTF-16 units, and each of these characters takes one.
    ASSERT_EQ(longName.size(), 25);
    const auto counterColour = [](DeviceNameDialog &d) { return d.counter()->palette().color(QPalette::WindowText); };
    {
        SCOPED_TRACE("saved unchanged, it stays whole");
        DeviceNameDialog dialog(longName, u"编辑设备名"_s);
        dialog.show();
        EXPECT_EQ(dialog.nameField()->text(), longName);
        EXPECT_EQ(dialog.counter()->text(), u"25/20"_s);
        EXPECT_EQ(counterColour(dialog), AppTheme::danger());
        // Opening and saving must not cut an overlong name down to 20, or looking at it would
        // already change it.
        QTest::mouseClick(dialog.saveButton(), Qt::LeftButton);
        EXPECT_EQ(dialog.name(), longName);
    }

    DeviceNameDialog dialog(longName, u"编辑设备名"_s);
    dialog.show();
    QLineEdit *edit = dialog.nameField()->edit();
    edit->setFocus();
    // The cursor goes behind the last character without selecting anything; with a selection, the
    // typed letter would replace text instead of adding to it.
    edit->end(false);
    QTest::keyClicks(edit, u"X"_s);
    EXPECT_EQ(edit->text(), longName) << "no longer by typing";
    EXPECT_EQ(dialog.counter()->text(), u"25/20"_s);
    // At 24 characters the name is still over the limit, but its new length becomes the ceiling.
    // That is why the "!" typed next is refused although the text had 25 before.
    QTest::keyClick(edit, Qt::Key_Backspace);
    EXPECT_EQ(edit->text(), longName.left(24));
    EXPECT_EQ(dialog.counter()->text(), u"24/20"_s);
    QTest::keyClicks(edit, u"!"_s);
    EXPECT_EQ(edit->text(), longName.left(24)) << "what was taken off does not come back";
    edit->home(false);
    QTest::keyClicks(edit, u"A"_s);
    EXPECT_EQ(edit->text(), longName.left(24)) << "nor anywhere else";
    // A refused insertion leaves the cursor where it was, too.
    EXPECT_EQ(edit->cursorPosition(), 0);

    // Shortened below the limit, the usual limit holds: a paste keeps what fits.
    edit->selectAll();
    // Typing over the selection replaces the whole text, so the first letter already brings the
    // name from 24 to 1, and the limit of 20 applies from there on.
    QTest::keyClicks(edit, u"Van"_s);
    EXPECT_EQ(edit->text(), u"Van"_s);
    EXPECT_EQ(dialog.counter()->text(), u"3/20"_s);
    EXPECT_EQ(counterColour(dialog), AppTheme::textSecondary());
    edit->home(false);
    // The clipboard holds 26 characters and "Van" takes 3, so 17 fit: 0123456789abcdefg. They go
    // in at the start, the existing text is kept, and the cursor stops behind them at 17.
    QApplication::clipboard()->setText(u"0123456789abcdefghijklmnop"_s);
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(edit->text(), u"0123456789abcdefgVan"_s);
    EXPECT_EQ(edit->cursorPosition(), 17);
    EXPECT_EQ(dialog.counter()->text(), u"20/20"_s);
    // Exactly 20 is within the limit; the danger colour is for names above it.
    EXPECT_EQ(counterColour(dialog), AppTheme::textSecondary());
    QTest::mouseClick(dialog.saveButton(), Qt::LeftButton);
    EXPECT_EQ(dialog.name(), u"0123456789abcdefgVan"_s);
}

TEST_F(DeviceDialogsTest, TheRemovalConfirmationNamesTheDeviceAndOnlyItsRedAnswerRemoves) {
    RemoveDeviceDialog dialog(u"爸爸的车"_s, kUidA);
    EXPECT_EQ(dialog.windowTitle(), u"删除设备"_s);
    auto *text = dialog.findChild<QLabel *>(u"dialogText"_s);
    ASSERT_NE(text, nullptr);
    // The text carries the name and the full number, so two devices with the same name can still
    // be told apart before one is removed.
    EXPECT_EQ(text->text(), u"确定要删除「爸爸的车」吗？\n\n设备号: "_s + kUidA +
                                u"\n\n删除后该设备将从你的账号解绑，不再接收它的消息。设备本身的数据不会被清除，"
                                "重新扫码/输入设备ID即可再次添加。"_s);
    EXPECT_EQ(dialog.cancelButton()->text(), u"取消"_s);
    EXPECT_EQ(dialog.removeButton()->text(), u"删除"_s);
    EXPECT_TRUE(dialog.removeButton()->styleSheet().contains(AppTheme::css(AppTheme::danger())));

    QPointer<QWidget> host = new QWidget;
    struct Case {
        const char *why;
        std::function<void(RemoveDeviceDialog *)> act;
        bool answer;
    };
    // The cases differ in how the dialog is answered, by mouse or by key. Clicking the remove
    // button is the single one that may return true; the last case shows that keyboard focus on
    // that button does not change what Return means.
    const Case cases[] = {
        {"删除", [](RemoveDeviceDialog *d) { QTest::mouseClick(d->removeButton(), Qt::LeftButton); }, true},
        {"取消", [](RemoveDeviceDialog *d) { QTest::mouseClick(d->cancelButton(), Qt::LeftButton); }, false},
        {"Escape", [](RemoveDeviceDialog *d) { QTest::keyClick(d, Qt::Key_Escape); }, false},
        // Enter must not unbind a device: it answers the safe way.
        {"Return", [](RemoveDeviceDialog *d) { QTest::keyClick(d, Qt::Key_Return); }, false},
        {"Enter", [](RemoveDeviceDialog *d) { QTest::keyClick(d, Qt::Key_Enter, Qt::KeypadModifier); }, false},
        {"Return with 删除 focused",
         [](RemoveDeviceDialog *d) {
             d->removeButton()->setFocus();
             QTest::keyClick(d->removeButton(), Qt::Key_Return);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // `c` is captured by reference, which works because runTask returns only after the step
        // has run, still within this turn of the loop.
        soon([&] { c.act(host->findChild<RemoveDeviceDialog *>()); });
        EXPECT_EQ(runTask(confirmRemoveDevice(host, u"爸爸的车"_s, kUidA)), c.answer);
        // Events get to run before the next turn looks for a dialog by its type under the same
        // host.
        pumpEvents();
    }
    delete host.data();
}

// ---- wired to the controller -------------------------------------------------------------

TEST_F(DeviceDialogsTest, TheWidgetDialogsServeTheControllersFlows) {
    QWidget host;
    // From here the controller asks its questions through real dialogs that are children of
    // `host`, so the steps below find them there while a flow is waiting.
    state->setDialogs(widgetHomeDialogs(&host, *state));
    state->_addBoundDevice(kUidA);
    state->_addBoundDevice(kUidB);
    // The controller's flows take the card's id and not its position. kUidA was added first and is
    // therefore card 0.
    const QString idA = state->_devices.at(0).id;

    soon([&] {
        auto *d = host.findChild<DeviceNameDialog *>();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->nameField()->text(), u"Veyra_A1B2C3"_s);
        d->nameField()->edit()->setText(u" 我的车 "_s);
        QTest::mouseClick(d->saveButton(), Qt::LeftButton);
    });
    // The flow opens the dialog with the current name, waits for the answer and stores it trimmed,
    // so " 我的车 " ends up without its spaces.
    runTask(state->_renameDevice(idA));
    EXPECT_EQ(state->card(idA)->name, u"我的车"_s);

    soon([&] {
        auto *d = host.findChild<RemoveDeviceDialog *>();
        ASSERT_NE(d, nullptr);
        QTest::mouseClick(d->cancelButton(), Qt::LeftButton);
    });
    // A cancelled removal returns false and must stop before the cloud is asked, hence the look
    // into the simulator's journal for unbind requests.
    EXPECT_FALSE(runTask(state->_removeDevice(*state->card(idA))));
    EXPECT_EQ(state->_devices.size(), 2);
    EXPECT_TRUE(sim().journal(u"/api/app/device/unbind"_s).isEmpty());

    // The add flow with the dialog cancelled.
    soon([&] { QTest::mouseClick(host.findChild<AddDeviceDialog *>()->cancelButton(), Qt::LeftButton); });
    runTask(state->_addDevice());
    EXPECT_TRUE(sim().journal(u"/api/app/device/bind"_s).isEmpty());
}

// ---- the settings screen, wired to the home controller ------------------------------

TEST_F(DeviceDialogsTest, TheSettingsPageFollowsTheCardRenamesAndRemovesIt) {
    state->_addBoundDevice(kUidA);
    state->_addBoundDevice(kUidB);
    const QString idA = state->_devices.at(0).id;
    HomeDialogs dialogs;
    std::optional<QString> askedName;
    // Answers without a dialog and keeps the name it was offered, so that the end of the test can
    // tell which name the page passed on.
    dialogs.showNameDialog = [&askedName](QString name, QString) {
        askedName = name;
        return answerText(u"新名字"_s);
    };
    dialogs.confirmRemove = [](QString, QString) { return answerBool(true); };
    state->setDialogs(dialogs);

    // The plain widget is the bottom page. With the settings page pushed on top the depth is 2,
    // and it falls back to 1 when that page goes.
    Navigator nav(new QWidget);
    QWidget *page = makeDeviceSettingsPage(*state, idA);
    nav.push(page);
    nav.show();
    auto *name = page->findChild<QLabel *>(u"deviceName"_s);
    auto *number = page->findChild<QLabel *>(u"deviceNumber"_s);
    ASSERT_TRUE(name && number);
    EXPECT_EQ(name->text(), u"Veyra_A1B2C3"_s);
    EXPECT_EQ(number->text(), u"设备号: "_s + kUidA);

    // A card changed in place shows within a second.
    state->_devices[0] = state->_devices[0].copyWith({.name = u"悄悄改的"_s});
    // Writing into the list directly announces nothing, so the page has to notice the change on
    // its own. The fake clock supplies the second it may take.
    clock.advance(1'000);
    EXPECT_EQ(name->text(), u"悄悄改的"_s);

    // The medium shown is the one the device reports it prefers.
    state->_devices[0] = state->_devices[0].copyWith({.bridgeMode = u"tf"_s, .bridgePrefer = u"usb"_s, .isConnected = true});
    clock.advance(1'000);
    auto *medium = page->findChild<QComboBox *>(u"mediumChoice"_s);
    ASSERT_NE(medium, nullptr);
    // Index 1 stands for USB. The card says tf as its bridge mode and usb as its preference, so
    // the two disagree and the preference must win.
    EXPECT_EQ(medium->currentIndex(), 1);

    // The commands' answers show as notices; a refused one changes nothing.
    auto *snack = page->findChild<SignInSnackBar *>();
    ASSERT_NE(snack, nullptr);
    // The snack bar may not have a message label yet, which reads as an empty text here.
    auto snackText = [snack] { return snack->message() ? snack->message()->text() : QString(); };
    auto *backup = page->findChild<QAbstractButton *>(u"backupSwitch"_s);
    auto *backupBlock = page->findChild<QWidget *>(u"backupBlock"_s);
    ASSERT_TRUE(backup && backupBlock);
    {
        // The backup row shows only for a device that offers the backup, and
        // its switch starts as the device reports it.
        struct Case {
            const char *why;
            std::optional<AppBackupStatus> status;
            bool shown;
            bool on;
        };
        // The reports go one after another to the same open page, so the order matters: the row
        // must appear and the switch must follow in both directions. The last case leaves the row
        // shown and the switch on, which is where the click below starts.
        const Case cases[] = {
            {"no report", std::nullopt, false, false},
            {"not offered", backupStatus(false, true), false, false},
            {"offered, on", backupStatus(true, true), true, true},
            {"offered, off", backupStatus(true, false), true, false},
            {"offered, on again", backupStatus(true, true), true, true},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.why);
            DeviceStorageApi::noteBackupStatus(kUidA, c.status);
            clock.advance(1'000);
            // Visibility is judged relative to the page, so the result does not depend on whether
            // the window itself is on screen.
            EXPECT_EQ(backupBlock->isVisibleTo(page), c.shown);
            if (c.shown) {
                EXPECT_EQ(backup->isChecked(), c.on);
            }
        }
    }
    // Without a session for the card: refused, back to what the device reports.
    QTest::mouseClick(backup, Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return !snackText().isEmpty(); }));
    EXPECT_EQ(snackText(), u"设备离线，请等设备上线后再设置。"_s);
    EXPECT_TRUE(backup->isChecked()) << "refused: the switch is back to what the device reports";
    // The page's regular refresh must not turn the switch off again after the refusal.
    clock.advance(1'000);
    EXPECT_TRUE(backup->isChecked());
    medium->setCurrentIndex(0);
    // Setting the index from code does not emit activated(), which QComboBox sends when a user
    // picks an entry, so the test emits it by hand.
    emit medium->activated(0);
    // A QPointer, since the dialog may be deleted once it has been answered.
    QPointer<QDialog> ask;
    ASSERT_TRUE(waitUntil([&] {
        for (QDialog *d : page->findChildren<QDialog *>())
            if (d->isVisible() && d->objectName() == u"SwitchMediumDialog"_s) ask = d;
        return !ask.isNull();
    }));
    QTest::mouseClick(ask->findChild<QPushButton *>(u"yes"_s), Qt::LeftButton);
    // The snack bar may still hold the backup's refusal, so waiting for just any text could end
    // too early; the exact message is awaited.
    EXPECT_TRUE(waitUntil([&] { return snackText() == u"当前设备没有可用的 MQTT 会话。"_s; }));
    EXPECT_EQ(medium->currentIndex(), 1) << "the device still reports USB";

    auto *rename = page->findChild<QWidget *>(u"renameRow"_s);
    ASSERT_NE(rename, nullptr);
    QTest::mouseClick(rename, Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return name->text() == u"新名字"_s; }));
    // The name offered for editing is the one changed in place earlier, not the one the page was
    // opened with.
    EXPECT_EQ(askedName, u"悄悄改的"_s);

    // Watches the page, which has to be deleted after it leaves the navigator and not merely be
    // hidden.
    QPointer<QWidget> open = page;
    QTest::mouseClick(page->findChild<QPushButton *>(u"removeButton"_s), Qt::LeftButton);
    // The removal makes a request to the simulated cloud, so it is given real time, up to ten
    // seconds. The page closes as part of the flow, with exactly one unbind request sent.
    EXPECT_TRUE(waitUntil([&] { return nav.depth() == 1; }, 10'000));
    EXPECT_EQ(state->_devices.size(), 1);
    EXPECT_EQ(sim().journal(u"/api/app/device/unbind"_s).size(), 1);
    EXPECT_TRUE(waitUntil([&] { return open.isNull(); }));
}

TEST_F(DeviceDialogsTest, TheSettingsPageStaysUntilTheDeviceIsGoneAndARefusalShowsOverIt) {
    Navigator nav;
    // The shell brings its own controller, separate from the fixture's `state`. Automatic start-up
    // is off, so the test calls initState() itself before adding cards.
    auto *shell = new HomeShell(HomePage{.session = *session}, HomeCollaborators::recording(journal), nullptr,
                                /*startUp=*/false);
    nav.replace(shell);
    nav.resize(420, 800);
    nav.show();
    pumpEvents();
    HomePageState &s = shell->state();
    s.initState();
    const QString idA = s._addBoundDevice(kUidA);
    s._addBoundDevice(kUidB);
    bool answer = false;
    int asked = 0;
    // Runs while the question is being asked and before its answer is given, which lets a later
    // part change the page stack in the middle of a removal.
    std::function<void()> whileAsking;
    HomeDialogs dialogs;
    // Captures by reference, so `answer` and `whileAsking` can be changed between clicks without
    // setting the dialogs again.
    dialogs.confirmRemove = [&](QString, QString) {
        ++asked;
        if (whileAsking) whileAsking();
        return answerBool(answer);
    };
    s.setDialogs(dialogs);
    emit s.deviceSettingsRequested(idA);
    ASSERT_EQ(nav.depth(), 2);
    QPointer<QWidget> settings = nav.top();
    auto *remove = settings->findChild<QPushButton *>(u"removeButton"_s);
    ASSERT_NE(remove, nullptr);
    const QString unbind = u"/api/app/device/unbind"_s;

    // Cancelled: nothing is asked of the cloud and the page stays.
    QTest::mouseClick(remove, Qt::LeftButton);
    // The question having been asked is not enough: the button is enabled again when the flow has
    // ended, and only then do the checks below mean something.
    ASSERT_TRUE(waitUntil([&] { return asked == 1 && remove->isEnabled(); }));
    pumpEvents(20);
    EXPECT_EQ(nav.depth(), 2);
    EXPECT_EQ(nav.top(), settings.data());
    EXPECT_TRUE(sim().journal(unbind).isEmpty());
    EXPECT_EQ(s._devices.size(), 2);

    // Refused by the cloud: the reason shows on top of the page, which stays.
    sim().addFault("POST", unbind,
                   cloudsim::Fault::status(200, R"({"code":1500,"message":"设备正忙"})").count(1));
    // From here the question is answered yes and the request reaches the cloud. The fault above
    // applies to a single call and reports the error in the body under HTTP status 200, so the
    // status alone does not reveal it. The removal further down goes through.
    answer = true;
    QTest::mouseClick(remove, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return shell->snackBar() && !shell->snackBar()->text().isEmpty(); }, 10'000));
    HomeSnackBar *snack = shell->snackBar();
    EXPECT_TRUE(snack->text().startsWith(u"删除失败: "_s)) << snack->text().toStdString();
    EXPECT_TRUE(snack->isVisible());
    // The snack bar has to be a child of the navigator and not of the shell, which is covered by
    // the settings page. Among siblings, later children are drawn on top, so its index must be the
    // higher one.
    ASSERT_EQ(snack->parentWidget(), &nav);
    EXPECT_GT(nav.children().indexOf(snack), nav.children().indexOf(settings.data())) << "under the page";
    EXPECT_TRUE(nav.rect().contains(snack->geometry()));
    ASSERT_TRUE(waitUntil([&] { return remove->isEnabled(); }));
    EXPECT_EQ(nav.top(), settings.data());
    EXPECT_EQ(s._devices.size(), 2);

    // Done while another page was pushed over it: the settings page goes
    // from under that page, which stays.
    whileAsking = [&nav] {
        // Pushed from within the question, this page lies above the settings page, and the depth
        // is 3 until the removal takes the settings page out from under it.
        auto *other = new QWidget;
        other->setObjectName(u"otherPage"_s);
        nav.push(other);
    };
    QTest::mouseClick(remove, Qt::LeftButton);
    // The depth was already 2 at the click, so the number of devices is checked as well; it falls
    // to 1 when the removal is done.
    ASSERT_TRUE(waitUntil([&] { return nav.depth() == 2 && s._devices.size() == 1; }, 10'000));
    EXPECT_EQ(nav.top()->objectName(), u"otherPage"_s);
    EXPECT_TRUE(waitUntil([&] { return settings.isNull(); }));
    EXPECT_EQ(s.card(idA), std::nullopt);
}

// ---- how they look -------------------------------------------------------------------------

TEST_F(DeviceDialogsTest, ScreenshotsInEveryLanguage) {
    QWidget host;
    host.resize(900, 720);
    // Five used numbers give the history block enough chips to test its layout. The last has 14
    // characters and is therefore shown whole among the shortened ones.
    state->_uidHistory = {kUidA, kUidB, u"00112233445566778899AABBCCDDEEFF"_s, u"AAAABBBBCCCCDDDDEEEEFFFF00001111"_s,
                          u"ABCDEF12345678"_s};
    auto *add = new AddDeviceDialog(*state, &host);
    // With 16 digits the number is incomplete, so submit() in the loop below brings up the notice
    // instead of closing the dialog.
    add->numberField()->edit()->setText(u"0123456789ABCDEF"_s);
    auto *name = new DeviceNameDialog(u"Veyra_A1B2C3"_s, u"编辑设备名"_s, &host);
    // A name stored longer than the limit: whole, its counter in red.
    auto *longName = new DeviceNameDialog(u"爸爸那辆开了十二年的老白色七座面包车还能跑上高速!"_s, u"编辑设备名"_s, &host);
    auto *remove = new RemoveDeviceDialog(u"Veyra_A1B2C3"_s, kUidA, &host);
    state->_addBoundDevice(kUidA);
    // Offered and on, so the settings page is drawn with its backup row.
    DeviceStorageApi::noteBackupStatus(kUidA, backupStatus(true, true));
    Navigator nav(new QWidget);
    QWidget *settings = makeDeviceSettingsPage(*state, state->_devices.at(0).id);
    nav.push(settings);

    for (const AppLanguage language : kLanguages) {
        SCOPED_TRACE(toString(language).toStdString());
        L10n::setLanguage(language);
        // The widgets were created before the loop and have to take over the new language in
        // place. `nav` is not a child of `host`, so both trees are rebuilt.
        L10n::rebuildAll(&host);
        L10n::rebuildAll(&nav);
        ASSERT_TRUE(renderScreen(*add, u"add_device_dialog"_s, language, add->size()));
        expectTextsFit(*add);
        EXPECT_EQ(add->chips().size(), 5);
        // The four checks follow the dialog from top to bottom: number, used numbers, password,
        // information, buttons. A longer translation that pushes one part into the next fails
        // here.
        expectAbove(add->numberField(), add->historyCaption(), add);
        expectAbove(add->chips().last(), add->passwordField(), add);
        expectAbove(add->passwordField(), add->infoText(), add);
        expectAbove(add->infoText(), add->saveButton(), add);
        EXPECT_LE(add->saveButton()->mapTo(add, QPoint(0, add->saveButton()->height())).y(), add->height());
        // The right edge of a chip must keep the dialog's margin, so a row that is too wide has to
        // wrap.
        for (UidChip *chip : add->chips())
            EXPECT_LE(chip->mapTo(add, QPoint(chip->width(), 0)).x(), add->width() - AppTheme::kSpaceL);
        // With the invalid-number notice showing over the fields, never over the buttons.
        add->submit();
        ASSERT_TRUE(renderScreen(*add, u"add_device_dialog_notice"_s, language, add->size()));
        auto *snack = add->findChild<SignInSnackBar *>();
        ASSERT_NE(snack, nullptr);
        EXPECT_TRUE(snack->isVisibleTo(add));
        // Both edges are taken in the dialog's coordinates: the notice may end where the save
        // button begins, but not below that.
        EXPECT_LE(snack->mapTo(add, QPoint(0, snack->height())).y(), add->saveButton()->mapTo(add, QPoint(0, 0)).y());
        // It goes by itself.
        clock.advance(SignInSnackBar::kShowMs);
        EXPECT_FALSE(snack->isVisibleTo(add));
        EXPECT_TRUE(add->noticeText().isEmpty());

        ASSERT_TRUE(renderScreen(*name, u"device_name_dialog"_s, language, name->size()));
        expectTextsFit(*name);
        ASSERT_TRUE(renderScreen(*longName, u"device_name_dialog_long"_s, language, longName->size()));
        expectTextsFit(*longName);
        ASSERT_TRUE(renderScreen(*remove, u"remove_device_dialog"_s, language, remove->size()));
        expectTextsFit(*remove);
        // The settings page's new texts are laid out as the next frames would.
        nav.resize(720, 1100);
        nav.show();
        // Handling one layout request can post further ones for nested layouts, so several rounds
        // are run until the sizes have settled. Measuring earlier could compare new texts with the
        // old widths.
        for (int i = 0; i < 12; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QCoreApplication::processEvents();
        }
        ASSERT_TRUE(renderScreen(nav, u"device_settings_page"_s, language, QSize(720, 1100)));
        expectTextsFit(*settings);
    }
    // Going back to the first language shows that the dialog follows a switch in both directions,
    // and not just away from the texts it was built with.
    L10n::setLanguage(AppLanguage::zhHans);
    L10n::rebuildAll(&host);
    EXPECT_EQ(add->windowTitle(), u"新增设备"_s);
}

}  // namespace

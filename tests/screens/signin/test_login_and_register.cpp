// The sign-in screen with its registration and password reset dialogs,
// against the cloud stand-in over real HTTPS: which step a typed number leads
// to, what goes on the wire, where each refusal is shown, the rules for
// replies that arrive after a dialog or the screen closed, and how every step
// looks in the three languages.
#include "cloud/app_auth_api.h"
#include "core/l10n.h"
#include "platform/clipboard_images.h"
#include "screens/devices/hotspot_pair_page.h"
#include "screens/devices/qr_scan_desktop_page.h"
#include "screens/signin/agreement_check_row.h"
#include "screens/signin/login_page.h"
#include "screens/signin/register_dialog.h"
#include "screens/signin/reset_password_dialog.h"
#include "screens/widgets/navigator.h"
#include "screens/widgets/password_field.h"
#include "screens/widgets/sign_in_widgets.h"
#include "screens/widgets/sms_code_field.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/fake_clock.h"
#include "support/screen_shot.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>

#include <memory>
#include <optional>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using cloudsim::Fault;

namespace {

// Three numbers cover the three states a phone can be in: this one has an account, kNewPhone has
// neither an account nor an invitation, and kInvitedPhone has no account but a share invitation.
// SetUp seeds the cloud to match, so giving kNewPhone a user or an invitation would change which
// branch the routing tests take.
const QString kLoginAndRegisterPhone = u"13800138000"_s;
const QString kPassword = u"secret-1"_s;
const QString kNewPhone = u"13900139000"_s;
const QString kInvitedPhone = u"13700137000"_s;
// SetUp fixes this as the code for every SMS, so tests can type it without reading a message.
// Codes such as 000000, 111111 or 999999 are therefore wrong by construction.
const QString kCode = u"123456"_s;
const QString kFreshUid = u"0123456789ABCDEF0123456789ABCDEF"_s;  // nobody bound yet
const QString kSharedUid = u"FEDCBA9876543210FEDCBA9876543210"_s;  // owned by kLoginAndRegisterPhone
const AppLanguage kLoginAndRegisterLanguages[] = {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en};

// A body that is not a JSON object yields an empty object, and a missing key then reads as an
// empty string. Where the absence of a key matters, tests ask contains() instead of comparing the
// value.
QJsonObject bodyOf(const cloudsim::JournalEntry &entry) { return QJsonDocument::fromJson(entry.body).object(); }

// Runs one sign-in screen against its own simulated cloud. Members are built in the order
// declared, and env takes cloud, so cloud has to stay above it. Tests drive the screen through its
// widgets and judge the result from three places: the widgets, the request journal and the
// sessions list.
class LoginTest : public ::testing::Test {
protected:
    TempHome home;
    CloudSimInstance cloud;
    CloudTestEnv env{cloud};
    FakeClock clock;
    // Filled only by the screen's sign-in callback, so an empty list means the screen reported
    // nobody signed in, even if AppAuthApi already holds a session.
    std::vector<AppUserSession> sessions;
    // Turns null by itself when the screen is deleted. Several tests delete the screen midway, and
    // TearDown can then still delete through this pointer without freeing it twice.
    QPointer<LoginPage> page;

    // The resets come first because language, current session and dialog hooks are static state
    // that outlives a single test. The cloud is filled before the screen exists, so no request can
    // meet a half-seeded account list.
    void SetUp() override {
        L10n::resetForTests();
        AppAuthApi::resetForTests();
        LoginPage::resetForTests();
        RegisterDialog::resetForTests();
        sim().setFixedSmsCode(kCode);
        cloudsim::SimUser user;
        user.phone = kLoginAndRegisterPhone;
        user.password = kPassword;
        user.displayName = u"小明"_s;
        user.boundUids = {kSharedUid};
        sim().addUser(user);
        // This device gets no binders, which is what makes verification report 0 of 4 seats used
        // and demand a new device password from its first owner.
        cloudsim::SimDevice fresh;
        fresh.uid = kFreshUid;
        fresh.password = u"ABCDEF"_s;
        sim().addDevice(fresh);
        cloudsim::SimDevice shared;
        shared.uid = kSharedUid;
        shared.password = u"SHARED"_s;
        // The ownership is recorded on both sides, here and in the user's boundUids above. Keep
        // the two in step when changing either one.
        shared.binders = {kLoginAndRegisterPhone};
        sim().addDevice(shared);
        // Names an existing device and a number without an account. This one invitation is what
        // lets kInvitedPhone register without knowing a device password.
        sim().addShareInvite(kInvitedPhone, kSharedUid);
        page = new LoginPage([this](AppUserSession s) { sessions.push_back(std::move(s)); });
        page->resize(1100, 900);
        page->show();
        pumpEvents();
    }
    void TearDown() override {
        // The screen goes first, so replies that land during the wait below find no screen. The
        // static state is reset only after that wait, because a late sign-in reply can still set
        // the current session.
        delete page.data();
        // Every reply still travelling ends its task before the next test.
        waitUntil([] { return false; }, 50);
        AppAuthApi::resetForTests();
        LoginPage::resetForTests();
        RegisterDialog::resetForTests();
        L10n::resetForTests();
    }

    // Tests change the cloud through this while the screen is running: they add faults, clear the
    // journal and read back stored users and devices.
    cloudsim::CloudSim &sim() { return cloud.sim(); }

    // The account requests the screen made, in order.
    QStringList accountPaths() {
        // Keeps journal order and drops paths outside /api/app/, so an exact list comparison
        // proves both what was sent and that no further account request went out.
        QStringList paths;
        for (const cloudsim::JournalEntry &e : sim().journal())
            if (e.path.startsWith(u"/api/app/"_s)) paths << e.path;
        return paths;
    }
    // A missing request is reported with EXPECT because ASSERT cannot be used in a function that
    // returns a value. The empty entry returned then lets the caller go on with an empty body
    // instead of reading past the list.
    cloudsim::JournalEntry lastRequest(const QString &path) {
        const QList<cloudsim::JournalEntry> entries = sim().journal(path);
        EXPECT_FALSE(entries.isEmpty()) << path.toStdString();
        return entries.isEmpty() ? cloudsim::JournalEntry{} : entries.last();
    }

    // Clicks only when the box is unticked, since a second click would take the agreement back.
    // That makes it harmless to call more than once.
    void agree() {
        if (!page->agreed()) page->agreementRow()->checkBox()->click();
        ASSERT_TRUE(page->agreed());
    }
    // Types into the phone field and presses the main button; waits for the
    // screen to settle.
    void next(const QString &typed) {
        // In the sign-in step a changed number first brings back the phone step, so the click
        // below starts a new account check. Setting the number already there would stay in the
        // sign-in step, and the same click would try to sign in.
        page->phoneField()->edit()->setText(typed);
        page->mainButton()->click();
        settle();
    }
    // Waits until neither the screen nor an open dialog is busy; a dialog that does not exist
    // counts as idle. The screen must outlive the wait because the condition reads it on each try,
    // so tests in which the screen is deleted wait on sessions or on AppAuthApi::current()
    // instead.
    void settle() {
        pumpEvents();
        ASSERT_TRUE(waitUntil([this] {
            const bool dialogBusy = (page->registerDialog() && page->registerDialog()->busy()) ||
                                    (page->resetDialog() && page->resetDialog()->busy());
            return !page->busy() && !dialogBusy;
        }, 10'000));
        pumpEvents();
    }
    // Leaves the screen with the agreement ticked, the seeded account in the phone field and the
    // password field empty.
    void toLoginStep() {
        agree();
        next(kLoginAndRegisterPhone);
        ASSERT_TRUE(page->inLoginStep());
    }
    // Returns once nothing is being sent, which says nothing about success: a refusal that sends
    // no request also ends here. Callers look at the countdown, the note or the journal to learn
    // which it was.
    static void sendCode(SmsCodeField *field) {
        field->sendButton()->click();
        ASSERT_TRUE(waitUntil([field] { return !field->isSending(); }, 10'000));
    }
    QString snack() const { return page->snackText(); }
};

// ---- the phone step -----------------------------------------------------------

enum class Leads { phoneStep, passwordStep, nameStep, registerByDevice, registerByShare };

// One row of the routing table, filled by position, so the order of the fields matters. The snack
// is stored as source text plus arguments and goes through trf in the test, and requests must list
// the complete sequence of account paths.
struct RouteCase {
    const char *name;
    QString typed;
    bool agreed;
    Leads leads;
    QString snackSource;  // empty: no snack
    QVariantList snackArgs;
    QStringList requests;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RouteCase. Failures then name the case instead of dumping the bytes of the struct.
void PrintTo(const RouteCase &c, std::ostream *os) { *os << c.name; }

class PhoneStepRouting : public LoginTest, public ::testing::WithParamInterface<RouteCase> {};

// Each case takes one number through the real screen and then checks journal, snack line and
// resulting step together. A case with an empty request list thus proves that the number was
// refused locally.
TEST_P(PhoneStepRouting, LeadsWhereTheNumberBelongs) {
    const RouteCase c = GetParam();
    if (c.agreed) agree();
    sim().clearJournal();
    next(c.typed);

    EXPECT_EQ(accountPaths(), c.requests);
    const QString expectedSnack = c.snackSource.isEmpty() ? QString() : trf(c.snackSource, c.snackArgs);
    EXPECT_EQ(snack(), expectedSnack);
    RegisterDialog *dialog = page->registerDialog();
    switch (c.leads) {
    case Leads::phoneStep:
        EXPECT_FALSE(page->inLoginStep());
        EXPECT_EQ(dialog, nullptr);
        EXPECT_EQ(page->mainButton()->text(), u"下一步"_s);
        break;
    case Leads::passwordStep:
        EXPECT_TRUE(page->inLoginStep());
        EXPECT_TRUE(page->isPhoneAccount());
        EXPECT_EQ(page->stepAccount(), c.typed.trimmed());  // as typed, not normalised
        EXPECT_TRUE(page->passwordField()->isVisible());
        EXPECT_TRUE(page->switchModeButton()->isVisible());
        EXPECT_TRUE(page->forgotButton()->isVisible());
        EXPECT_EQ(page->mainButton()->text(), u"登录"_s);
        // The screen keeps the text as typed while the wire gets the bare number: " +86 (138)
        // 0013-8000 " is stepAccount "+86 (138) 0013-8000" but is sent as 13800138000.
        EXPECT_EQ(bodyOf(lastRequest(u"/api/app/account/check"_s)).value(u"phone"_s).toString(),
                  kLoginAndRegisterPhone);
        break;
    case Leads::nameStep:
        EXPECT_TRUE(page->inLoginStep());
        EXPECT_FALSE(page->isPhoneAccount());
        EXPECT_TRUE(page->passwordField()->isVisible());
        // A user name has no SMS sign-in and no reset.
        EXPECT_FALSE(page->switchModeButton()->isVisible());
        EXPECT_FALSE(page->forgotButton()->isVisible());
        break;
    case Leads::registerByDevice:
        EXPECT_FALSE(page->inLoginStep());
        ASSERT_NE(dialog, nullptr);
        // The line about the number shows above the dialog's dimmed backdrop.
        EXPECT_GT(page->children().indexOf(page->findChild<SignInSnackBar *>()), page->children().indexOf(dialog));
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->step(), 0);
        EXPECT_FALSE(dialog->shareMode());
        // The number is carried into both places where the dialog may need it, the share form and
        // the later account step, although the dialog opens on the device form.
        EXPECT_EQ(dialog->sharePhoneField()->text(), kNewPhone);
        EXPECT_EQ(dialog->phoneField()->text(), kNewPhone);
        EXPECT_EQ(dialog->titleLabel()->text(), u"注册账号 · 验证设备"_s);
        break;
    case Leads::registerByShare:
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->step(), 1);
        EXPECT_TRUE(dialog->viaShare());
        // The ticket has to be there already at this point, because the share check stands in for
        // the device check and the user goes straight to the account step.
        EXPECT_FALSE(dialog->registerTicket().isEmpty());
        EXPECT_EQ(dialog->phoneField()->text(), kInvitedPhone);
        // The invitation belongs to this number, so it must not be edited once the share check has
        // passed.
        EXPECT_TRUE(dialog->phoneField()->edit()->isReadOnly());
        EXPECT_EQ(dialog->titleLabel()->text(), u"注册账号 · 设置账号"_s);
        EXPECT_FALSE(dialog->firstBinderNote()->isVisible());
        break;
    }
}

const QString kCheck = u"/api/app/account/check"_s;

// The rows also fix how text is told apart. "138 0013 800" leaves ten digits without its blanks,
// so it counts as a mistyped phone and not as a user name, while "alice" becomes a user name
// without asking the cloud. Only an unregistered number leads to the second request, verify-share.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhoneStepRouting,
    ::testing::Values(
        RouteCase{"AgreementUnticked",
                  kLoginAndRegisterPhone,
                  false,
                  Leads::phoneStep,
                  u"请先阅读并勾选同意《用户协议》和《隐私政策》"_s,
                  {},
                  {}},
        RouteCase{"Empty", u"   "_s, true, Leads::phoneStep, u"请输入手机号"_s, {}, {}},
        RouteCase{"ShortRunOfDigits", u"12345"_s, true, Leads::phoneStep, u"请填写正确的 11 位手机号"_s, {}, {}},
        RouteCase{"DigitsWithBlanksNotEleven",
                  u"138 0013 800"_s,
                  true,
                  Leads::phoneStep,
                  u"请填写正确的 11 位手机号"_s,
                  {},
                  {}},
        RouteCase{"Registered", kLoginAndRegisterPhone, true, Leads::passwordStep, {}, {}, {kCheck}},
        RouteCase{"RegisteredWithPrefixBlanksHyphensParentheses",
                  u" +86 (138) 0013-8000 "_s,
                  true,
                  Leads::passwordStep,
                  {},
                  {},
                  {kCheck}},
        RouteCase{"AccountName", u"alice"_s, true, Leads::nameStep, {}, {}, {}},
        RouteCase{"Unregistered",
                  kNewPhone,
                  true,
                  Leads::registerByDevice,
                  u"{0} 还没有注册，请先验证设备完成注册"_s,
                  {kNewPhone},
                  {kCheck}},
        RouteCase{"InvitedByShare",
                  kInvitedPhone,
                  true,
                  Leads::registerByShare,
                  u"已有设备分享给这个手机号，设置登录密码即可完成注册"_s,
                  {},
                  {kCheck, u"/api/app/register/verify-share"_s}}));

TEST_F(LoginTest, AnAccountCheckAnsweredNotFoundCountsAsRegistered) {
    agree();
    // kNewPhone has no account, so a genuine answer would open the registration dialog. Reaching
    // the password step can only come from the 404, which is served once.
    sim().addFault(u"/api/app/account/check"_s, Fault::status(404, "404 page not found\n", "text/plain").count(1));
    next(kNewPhone);
    EXPECT_TRUE(page->inLoginStep());
    EXPECT_TRUE(page->passwordField()->isVisible());
    EXPECT_EQ(page->registerDialog(), nullptr);
}

TEST_F(LoginTest, AFailedCheckKeepsThePhoneStepAndAFailedShareCheckFallsBackToRegistration) {
    agree();
    // The fault is used up by one request, so the account check in the second half of the test
    // gets its real answer.
    sim().addFault(u"/api/app/account/check"_s, Fault::status(500, R"({"code":500,"message":"服务器开小差了"})").count(1));
    next(kLoginAndRegisterPhone);
    EXPECT_FALSE(page->inLoginStep());
    EXPECT_EQ(snack(), u"服务器开小差了"_s);

    // Here the account check succeeds and says unregistered, and only the share lookup breaks. Its
    // message "x" must not show: the screen falls back to the device form with the usual line
    // about the number.
    sim().addFault(u"/api/app/register/verify-share"_s, Fault::status(500, R"({"code":500,"message":"x"})").count(1));
    next(kInvitedPhone);
    ASSERT_NE(page->registerDialog(), nullptr);
    EXPECT_EQ(page->registerDialog()->step(), 0);
    EXPECT_EQ(snack(), trf(u"{0} 还没有注册，请先验证设备完成注册"_s, {kInvitedPhone}));
}

// The comparison is on trimmed text. Two blanks after the number change nothing, while dropping
// the last digit leaves the sign-in step, forgets the SMS choice and removes the code field
// altogether.
TEST_F(LoginTest, EditingThePhoneInTheSignInStepReturnsOnlyWhenTheTrimmedTextChanges) {
    toLoginStep();
    page->switchModeButton()->click();
    ASSERT_TRUE(page->useSmsCode());
    page->phoneField()->edit()->setText(kLoginAndRegisterPhone + u"  "_s);
    EXPECT_TRUE(page->inLoginStep());
    EXPECT_TRUE(page->useSmsCode());
    page->phoneField()->edit()->setText(u"1380013800"_s);
    EXPECT_FALSE(page->inLoginStep());
    EXPECT_FALSE(page->useSmsCode());
    EXPECT_EQ(page->codeField(), nullptr);
    EXPECT_EQ(page->mainButton()->text(), u"下一步"_s);
}

// ---- password sign-in -----------------------------------------------------------

TEST_F(LoginTest, PasswordSignInSendsTheAccountAsTypedAndShowsARefusalInTheSnackLine) {
    agree();
    const QString typed = u"+86 13800138000"_s;
    // The leading blanks are there to be trimmed, while the blank inside the number has to
    // survive. That is why the request below is compared with typed and not with the bare number.
    next(u"  "_s + typed);
    ASSERT_TRUE(page->inLoginStep());

    // Wrong password: the cloud's words, on the screen's line; nothing
    // cleared, nobody signed in. The account goes out as typed, prefix and
    // all (the stand-in knows the bare number only).
    page->passwordField()->edit()->setText(u"wrong pass "_s);
    QTest::keyClick(page->passwordField()->edit(), Qt::Key_Return);
    // These checks run before any event is pumped, so they see the state set by the key press
    // itself. Moving them below settle() would let the reply arrive and the buttons come back.
    EXPECT_TRUE(page->busy());
    EXPECT_EQ(page->mainButton()->text(), u"登录中..."_s);
    EXPECT_FALSE(page->mainButton()->isEnabled());
    EXPECT_FALSE(page->registerButton()->isEnabled());
    EXPECT_FALSE(page->hotspotButton()->isEnabled());
    EXPECT_FALSE(page->forgotButton()->isEnabled());
    EXPECT_FALSE(page->switchModeButton()->isEnabled());
    EXPECT_TRUE(page->phoneField()->edit()->isEnabled());
    settle();
    EXPECT_TRUE(sessions.empty());
    EXPECT_EQ(snack(), u"用户名或密码错误"_s);
    // A refused password shows only in the snack line. The field itself carries no error, because
    // the cloud does not say which of the two inputs was wrong.
    EXPECT_FALSE(page->passwordField()->errorText().has_value());
    EXPECT_EQ(page->passwordField()->text(), u"wrong pass "_s);
    EXPECT_TRUE(page->inLoginStep());
    const QJsonObject refused = bodyOf(lastRequest(u"/api/app/login"_s));
    EXPECT_EQ(refused.value(u"username"_s).toString(), typed);
    EXPECT_EQ(refused.value(u"password"_s).toString(), u"wrong pass "_s);  // not trimmed

    // Empty password: refused before any request.
    page->passwordField()->edit()->clear();
    page->mainButton()->click();
    EXPECT_EQ(snack(), u"请输入账号和密码"_s);
    EXPECT_FALSE(page->busy());

    // The bare number differs from the prefixed one in the field, so this goes back through the
    // phone step and a fresh check before the successful attempt.
    next(kLoginAndRegisterPhone);
    ASSERT_TRUE(page->inLoginStep());
    EXPECT_EQ(page->passwordField()->text(), QString());  // emptied by the phone step
    page->passwordField()->edit()->setText(kPassword);
    page->mainButton()->click();
    // Waits for the session itself and not for an idle screen, since the session is the outcome
    // being tested.
    ASSERT_TRUE(waitUntil([this] { return !sessions.empty(); }, 10'000));
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].username(), kLoginAndRegisterPhone);
    EXPECT_EQ(sessions[0].displayName(), u"小明"_s);
    EXPECT_EQ(bodyOf(lastRequest(u"/api/app/login"_s)).value(u"username"_s).toString(), kLoginAndRegisterPhone);
    ASSERT_TRUE(AppAuthApi::current().has_value());
}

// The step is reached with the box ticked and the box is unticked afterwards, which leaves the
// sign-in step in place. Each way in is then tried in turn, with the journal cleared so that a
// single stray request would show.
TEST_F(LoginTest, TheAgreementGatesSignInAndRegistrationButNotResetOrHotspot) {
    toLoginStep();
    page->agreementRow()->checkBox()->click();  // untick
    ASSERT_FALSE(page->agreed());
    sim().clearJournal();
    const QString refusal = u"请先阅读并勾选同意《用户协议》和《隐私政策》"_s;

    // The password is the right one, so the missing agreement is the only reason left for the
    // refusal.
    page->passwordField()->edit()->setText(kPassword);
    page->mainButton()->click();
    EXPECT_EQ(snack(), refusal);
    page->registerButton()->click();
    EXPECT_EQ(page->registerDialog(), nullptr);
    page->switchModeButton()->click();
    ASSERT_NE(page->codeField(), nullptr);
    // The click is answered under the code field without a request, so there is nothing to wait
    // for and no countdown may start.
    sendCode(page->codeField());
    EXPECT_EQ(page->codeField()->noteText(), u"请先勾选同意《用户协议》和《隐私政策》"_s);
    EXPECT_FALSE(page->codeField()->countdownRunning());
    EXPECT_TRUE(accountPaths().isEmpty());
    EXPECT_TRUE(sessions.empty());

    page->forgotButton()->click();
    ASSERT_NE(page->resetDialog(), nullptr);
    EXPECT_TRUE(page->resetDialog()->isVisible());
    page->resetDialog()->cancelButton()->click();
    pumpEvents();
    EXPECT_EQ(page->resetDialog(), nullptr);

    // The hotspot page is opened by navigation, so the screen needs a navigator around it. The
    // screen is the bottom entry: the depth becomes 2 when the page opens, and popping brings back
    // the same screen object with its step intact.
    auto *navigator = new Navigator(page.data());
    navigator->resize(1100, 900);
    navigator->show();
    page->hotspotButton()->click();
    EXPECT_EQ(navigator->depth(), 2);
    EXPECT_NE(qobject_cast<HotspotPairPage *>(navigator->top()), nullptr);
    navigator->pop();
    pumpEvents();
    EXPECT_EQ(navigator->top(), page.data());
    EXPECT_TRUE(page->inLoginStep());  // unchanged
    navigator->setParent(nullptr);
    // From here the test gives up its own hold on the screen, so TearDown finds a null pointer and
    // deletes nothing.
    page = nullptr;
    delete navigator;
}

// ---- SMS sign-in -------------------------------------------------------------------

TEST_F(LoginTest, SmsSignInCountsDownOnTheAppClockAndShowsRefusalsUnderTheCodeField) {
    toLoginStep();
    page->switchModeButton()->click();
    SmsCodeField *field = page->codeField();
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->isVisible());
    EXPECT_FALSE(page->passwordField()->isVisible());
    EXPECT_EQ(page->switchModeButton()->text(), u"用密码登录"_s);

    sim().clearJournal();
    sendCode(field);
    const QJsonObject sent = bodyOf(lastRequest(u"/api/app/sms/send"_s));
    EXPECT_EQ(sent.value(u"phone"_s).toString(), kLoginAndRegisterPhone);
    EXPECT_EQ(sent.value(u"purpose"_s).toString(), u"login"_s);
    // A sign-in code is asked for without a ticket; only the registration purpose carries one.
    EXPECT_FALSE(sent.contains(u"register_ticket"_s));
    EXPECT_TRUE(field->countdownRunning());
    EXPECT_EQ(field->sendButton()->text(), u"60 秒后重发"_s);
    EXPECT_FALSE(field->sendButton()->isEnabled());
    // The countdown follows the fake clock, so no real time passes. One second takes the text from
    // 60 to 59, and the next 59 seconds complete the 60, after which the button is usable again
    // with its resend text.
    clock.advance(1000);
    EXPECT_EQ(field->sendButton()->text(), u"59 秒后重发"_s);
    clock.advance(59'000);
    EXPECT_EQ(field->sendButton()->text(), u"重新获取"_s);
    EXPECT_TRUE(field->sendButton()->isEnabled());

    // The code field is still empty, so the screen answers on its own with a note under the field.
    page->mainButton()->click();
    EXPECT_EQ(field->noteText(), u"请输入验证码"_s);
    EXPECT_TRUE(field->noteIsError());

    field->edit()->setText(u"000000"_s);
    page->mainButton()->click();
    settle();
    EXPECT_EQ(field->noteText(), u"验证码错误或已过期"_s);
    EXPECT_TRUE(sessions.empty());

    field->edit()->setText(kCode);
    QTest::keyClick(field->edit(), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([this] { return !sessions.empty(); }, 10'000));
    EXPECT_EQ(sessions[0].username(), kLoginAndRegisterPhone);
    const QJsonObject body = bodyOf(lastRequest(u"/api/app/login/sms"_s));
    EXPECT_EQ(body.value(u"phone"_s).toString(), kLoginAndRegisterPhone);
    EXPECT_EQ(body.value(u"code"_s).toString(), kCode);
}

// ---- registration ------------------------------------------------------------------

TEST_F(LoginTest, UntilTheScannerExistsTheScanButtonSaysSo) {
    agree();
    page->registerButton()->click();
    RegisterDialog *dialog = page->registerDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_NE(dialog->scanButton(), nullptr);
    dialog->scanButton()->click();
    pumpEvents();
    EXPECT_EQ(snack(), u"扫码功能即将上线，请先手动输入设备号"_s);
    EXPECT_EQ(dialog->deviceNumberField()->text(), QString());
}

TEST_F(LoginTest, TheScannerScreensNumberFillsTheDeviceField) {
    agree();
    // The scanner is a static hook and is read through the dialog, so it is set before the dialog
    // opens. TearDown clears it again through RegisterDialog::resetForTests.
    RegisterDialog::setQrScanner(&openQrScanner);
    // The clipboard text has eight groups of four lower-case digits with blanks around and between
    // them. The device field must end up with the same 32 digits, upper-case and unbroken.
    ClipboardSeam::install({nullptr, [] { return u" 0123 4567 89ab cdef 0123 4567 89ab cdef "_s; }});
    page->registerButton()->click();
    RegisterDialog *dialog = page->registerDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->scanButton()->click();
    QrScanDesktopPage *scanner = nullptr;
    // The scanner may be a window of its own or sit inside another one, so both are searched on
    // every try. Pasting has to wait until opening() is over.
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *found = qobject_cast<QrScanDesktopPage *>(w);
            if (!found) found = w->findChild<QrScanDesktopPage *>();
            if (found) scanner = found;
        }
        return scanner && !scanner->opening();
    }, 10000));
    scanner->_pasteFromClipboard();
    EXPECT_TRUE(waitUntil([&] { return dialog->deviceNumberField()->text() == u"0123456789ABCDEF0123456789ABCDEF"_s; }));
    // TearDown does not restore the clipboard hook, so the test that installed it does.
    ClipboardSeam::resetForTests();
}

// Goes through both steps in one run, because the second depends on what the first produced: the
// ticket, the verified number and the demand for a new device password. Each wrong input is
// corrected just far enough to reach the next check.
TEST_F(LoginTest, RegistrationThroughDeviceVerificationMakesTheFirstOwnerSetANewDevicePassword) {
    agree();
    page->registerButton()->click();
    RegisterDialog *dialog = page->registerDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->sharePhoneField()->text(), QString());  // nothing prefilled

    dialog->mainButton()->click();
    EXPECT_EQ(snack(), u"设备号和设备密码不能为空"_s);
    // Cutting one digit off gives 31 of 32, and the message has to quote the length it received.
    // The dialog judges this itself and stays at the first step.
    dialog->deviceNumberField()->edit()->setText(kFreshUid.left(31));
    dialog->devicePasswordField()->edit()->setText(u"abcdef"_s);
    dialog->mainButton()->click();
    EXPECT_EQ(snack(), u"设备号应为 32 位十六进制，收到 31 位"_s);
    EXPECT_EQ(dialog->step(), 0);

    // Blanks and lower case are read as the number they stand for; the
    // password is compared as typed, trimmed.
    dialog->deviceNumberField()->edit()->setText(u"0123 4567 89ab cdef 0123 4567 89ab cdef"_s);
    dialog->devicePasswordField()->edit()->setText(u" ABCDEF "_s);
    dialog->mainButton()->click();
    // Read right after the click, before events run, while the request is still on its way.
    EXPECT_EQ(dialog->mainButton()->text(), u"验证中..."_s);
    settle();
    const QJsonObject verify = bodyOf(lastRequest(u"/api/app/register/verify-device"_s));
    EXPECT_EQ(verify.value(u"uid"_s).toString(), kFreshUid);
    EXPECT_EQ(verify.value(u"device_password"_s).toString(), u"ABCDEF"_s);
    ASSERT_EQ(dialog->step(), 1);
    EXPECT_EQ(dialog->verifiedDeviceNumber(), kFreshUid);
    EXPECT_EQ(dialog->titleLabel()->text(), u"注册账号 · 设置账号"_s);
    EXPECT_EQ(dialog->verifiedLabel()->text(), u"设备验证通过（该设备已用 0/4 个账号名额）"_s);
    EXPECT_TRUE(dialog->needNewDevicePassword());
    EXPECT_TRUE(dialog->firstBinderNote()->isVisible());
    EXPECT_FALSE(dialog->phoneField()->edit()->isReadOnly());
    EXPECT_EQ(dialog->mainButton()->text(), u"完成注册"_s);

    dialog->phoneField()->edit()->setText(kNewPhone);
    sim().clearJournal();
    sendCode(dialog->codeField());
    const QJsonObject sms = bodyOf(lastRequest(u"/api/app/sms/send"_s));
    EXPECT_EQ(sms.value(u"purpose"_s).toString(), u"register"_s);
    // The ticket from the device check travels with the request for the SMS code, which ties the
    // code to the device just verified.
    EXPECT_EQ(sms.value(u"register_ticket"_s).toString(), dialog->registerTicket());
    EXPECT_TRUE(dialog->codeField()->countdownRunning());

    // The checks before any request, in their order.
    dialog->mainButton()->click();
    EXPECT_EQ(snack(), u"密码不能为空"_s);
    dialog->loginPasswordField()->edit()->setText(u"pass-123"_s);
    dialog->confirmPasswordField()->edit()->setText(u"pass-124"_s);
    dialog->mainButton()->click();
    EXPECT_EQ(snack(), u"两次输入的密码不一致"_s);
    dialog->confirmPasswordField()->edit()->setText(u"pass-123"_s);
    // The factory password is no new password; the repeat is not judged then.
    dialog->newDevicePasswordField()->edit()->setText(u"ABCDEF"_s);
    dialog->confirmDevicePasswordField()->edit()->setText(u"different"_s);
    dialog->mainButton()->click();
    ASSERT_TRUE(dialog->newDevicePasswordField()->errorText().has_value());
    EXPECT_FALSE(dialog->confirmDevicePasswordField()->errorText().has_value());
    dialog->newDevicePasswordField()->edit()->setText(u"Family-77"_s);
    // The new device password now passes and its old error has to vanish, which brings the stale
    // repeat "different" up for judgement.
    dialog->mainButton()->click();
    EXPECT_FALSE(dialog->newDevicePasswordField()->errorText().has_value());
    EXPECT_EQ(dialog->confirmDevicePasswordField()->noteText(), u"两次输入的设备密码不一致"_s);
    // The blanks around the repeat are trimmed before it is compared, so this counts as equal and
    // the check moves on to the code.
    dialog->confirmDevicePasswordField()->edit()->setText(u" Family-77 "_s);
    dialog->mainButton()->click();
    EXPECT_EQ(dialog->codeField()->noteText(), u"请输入验证码"_s);
    // All the refusals so far came from the dialog alone; the only account request since the
    // journal was cleared is the one for the SMS code.
    EXPECT_TRUE(accountPaths().filter(u"/user/register"_s).isEmpty());

    // A refusal about the code lands under the code field; the dialog stays.
    dialog->codeField()->edit()->setText(u"999999"_s);
    dialog->mainButton()->click();
    EXPECT_EQ(dialog->mainButton()->text(), u"注册中..."_s);
    settle();
    EXPECT_EQ(dialog->codeField()->noteText(), u"验证码错误或已过期"_s);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(sessions.empty());

    // Only the name and the code change between the refused attempt and this one, so the ticket
    // and the passwords are used again. The name is trimmed before it becomes the display name.
    dialog->userNameField()->edit()->setText(u"  老王  "_s);
    dialog->codeField()->edit()->setText(kCode);
    dialog->mainButton()->click();
    ASSERT_TRUE(waitUntil([this] { return !sessions.empty(); }, 10'000));
    pumpEvents();
    EXPECT_EQ(page->registerDialog(), nullptr);
    EXPECT_EQ(sessions[0].username(), kNewPhone);
    EXPECT_EQ(sessions[0].displayName(), u"老王"_s);
    EXPECT_EQ(sessions[0].boundUids(), QStringList{kFreshUid});
    const QJsonObject reg = bodyOf(lastRequest(u"/api/app/user/register"_s));
    EXPECT_EQ(reg.value(u"phone"_s).toString(), kNewPhone);
    EXPECT_EQ(reg.value(u"password"_s).toString(), u"pass-123"_s);
    EXPECT_EQ(reg.value(u"new_device_password"_s).toString(), u"Family-77"_s);
    ASSERT_NE(sim().device(kFreshUid), nullptr);
    // Checked in the cloud's own record, not only in the request: registering as first owner
    // really replaces the device's factory password.
    EXPECT_EQ(sim().device(kFreshUid)->password, u"Family-77"_s);
}

// Reaches the same account step by two routes. The first dialog is closed without registering,
// which must leave the invitation usable for the second.
TEST_F(LoginTest, RegistrationThroughAShareFromThePhoneStepAndFromTheDialog) {
    // From the phone step: the dialog opens at the account step with the
    // number fixed and no seats note.
    agree();
    next(kInvitedPhone);
    RegisterDialog *dialog = page->registerDialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(dialog->step(), 1);
    EXPECT_EQ(dialog->verifiedLabel()->text(), u"已找到主账号分享给这个手机号的设备，设置登录密码即可完成注册"_s);
    dialog->closeDialog();
    pumpEvents();
    EXPECT_EQ(page->registerDialog(), nullptr);

    // From the dialog's own share mode.
    page->registerButton()->click();
    dialog = page->registerDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->shareModeButton()->click();
    EXPECT_TRUE(dialog->shareMode());
    EXPECT_EQ(dialog->titleLabel()->text(), u"注册账号 · 被分享的设备"_s);
    dialog->sharePhoneField()->edit()->setText(u"12"_s);
    dialog->mainButton()->click();
    EXPECT_EQ(snack(), u"请填写正确的 11 位手机号"_s);
    // The number is well formed, so this refusal comes from the cloud, which knows no invitation
    // for it. The dialog stays at its first step and can be used again.
    dialog->sharePhoneField()->edit()->setText(kNewPhone);  // no invitation
    dialog->mainButton()->click();
    settle();
    EXPECT_EQ(snack(), u"该手机号没有待接受的设备分享"_s);
    EXPECT_EQ(dialog->step(), 0);
    // Switching to the device form and back checks that the mode can change after a refusal,
    // before the number with an invitation is tried.
    dialog->deviceModeButton()->click();
    EXPECT_FALSE(dialog->shareMode());
    dialog->shareModeButton()->click();
    // Prefix and hyphens are stripped on the way: the account step shows 13700137000, fixed and
    // bare.
    dialog->sharePhoneField()->edit()->setText(u"+86 137-0013-7000"_s);
    dialog->mainButton()->click();
    settle();
    ASSERT_EQ(dialog->step(), 1);
    EXPECT_TRUE(dialog->viaShare());
    EXPECT_EQ(dialog->phoneField()->text(), kInvitedPhone);
    EXPECT_TRUE(dialog->phoneField()->edit()->isReadOnly());
    EXPECT_FALSE(dialog->needNewDevicePassword());

    sendCode(dialog->codeField());
    dialog->loginPasswordField()->edit()->setText(u"pass-456"_s);
    dialog->confirmPasswordField()->edit()->setText(u"pass-456"_s);
    dialog->codeField()->edit()->setText(kCode);
    dialog->mainButton()->click();
    ASSERT_TRUE(waitUntil([this] { return !sessions.empty(); }, 10'000));
    EXPECT_EQ(sessions[0].username(), kInvitedPhone);
    EXPECT_EQ(sessions[0].boundUids(), QStringList{kSharedUid});
    const QJsonObject reg = bodyOf(lastRequest(u"/api/app/user/register"_s));
    // The shared device already has an owner, so the key for a new device password is left out of
    // the request altogether instead of being sent empty.
    EXPECT_FALSE(reg.contains(u"new_device_password"_s));
    EXPECT_EQ(reg.value(u"display_name"_s).toString(), QString());
}

// ---- password reset ----------------------------------------------------------------

TEST_F(LoginTest, ResetReportsEveryMissingInputAtOnceRoutesRefusalsAndSignsIn) {
    page->phoneField()->edit()->setText(u"138 0013 8000"_s);
    page->forgotButton()->click();
    ResetPasswordDialog *dialog = page->resetDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->phoneField()->text(), kLoginAndRegisterPhone);  // normalised from the screen

    // Seven digits, no code and no password give three notes from one press. The repeat is left
    // alone, since there is no new password yet to compare it with.
    dialog->phoneField()->edit()->setText(u"1380013"_s);
    dialog->mainButton()->click();
    EXPECT_EQ(dialog->phoneField()->noteText(), u"请填写正确的 11 位手机号"_s);
    EXPECT_EQ(dialog->codeField()->noteText(), u"请输入验证码"_s);
    EXPECT_EQ(dialog->newPasswordField()->noteText(), u"请输入新密码"_s);
    EXPECT_FALSE(dialog->confirmField()->errorText().has_value());

    dialog->phoneField()->edit()->setText(kLoginAndRegisterPhone);
    dialog->newPasswordField()->edit()->setText(u"abc"_s);
    dialog->confirmField()->edit()->setText(u"abd"_s);
    dialog->mainButton()->click();
    // Correcting a field must take its error away on the next press. The password field's note
    // then returns to its help text, so noteText() being filled does not by itself mean an error.
    EXPECT_FALSE(dialog->phoneField()->errorText().has_value());
    EXPECT_EQ(dialog->confirmField()->noteText(), u"两次输入不一致，请重新输入"_s);
    EXPECT_EQ(dialog->newPasswordField()->noteText(), u"至少 6 位，含字母/数字/符号中的两类"_s);  // help again

    sim().clearJournal();
    sendCode(dialog->codeField());
    EXPECT_EQ(bodyOf(lastRequest(u"/api/app/sms/send"_s)).value(u"purpose"_s).toString(), u"reset"_s);
    dialog->codeField()->edit()->setText(kCode);
    // The two entries now agree but are only three characters long. The dialog does send the
    // request, and the length is refused by the cloud.
    dialog->confirmField()->edit()->setText(u"abc"_s);
    // Neither the code nor the number: under the new password.
    dialog->mainButton()->click();
    EXPECT_EQ(dialog->mainButton()->text(), u"提交中..."_s);
    EXPECT_FALSE(dialog->cancelButton()->isEnabled());
    settle();
    EXPECT_EQ(dialog->newPasswordField()->noteText(), u"密码至少 6 位"_s);
    EXPECT_TRUE(dialog->isVisible());

    dialog->codeField()->edit()->setText(u"111111"_s);
    dialog->newPasswordField()->edit()->setText(u"NewSecret-2"_s);
    dialog->confirmField()->edit()->setText(u"NewSecret-2"_s);
    dialog->mainButton()->click();
    settle();
    EXPECT_EQ(dialog->codeField()->noteText(), u"验证码错误或已过期"_s);

    // Only the code changes from the previous attempt. An earlier refusal must not keep the dialog
    // from submitting again.
    dialog->codeField()->edit()->setText(kCode);
    dialog->mainButton()->click();
    ASSERT_TRUE(waitUntil([this] { return !sessions.empty(); }, 10'000));
    EXPECT_EQ(sessions[0].username(), kLoginAndRegisterPhone);
    EXPECT_EQ(snack(), u"密码已重设，下次可用新密码登录"_s);
    // Lets the closed dialog go before the screen is asked about it.
    pumpEvents();
    EXPECT_EQ(page->resetDialog(), nullptr);
    EXPECT_EQ(sim().user(kLoginAndRegisterPhone)->password, u"NewSecret-2"_s);
    const QJsonObject body = bodyOf(lastRequest(u"/api/app/password/reset-sms"_s));
    EXPECT_EQ(body.value(u"new_password"_s).toString(), u"NewSecret-2"_s);
}

TEST_F(LoginTest, TheResetDialogIgnoresClicksBesideItButTheRegisterDialogCloses) {
    page->forgotButton()->click();
    ResetPasswordDialog *reset = page->resetDialog();
    ASSERT_NE(reset, nullptr);
    // The dialog widget reaches beyond its card, so a point near its corner hits the dimmed area
    // beside the form.
    QTest::mouseClick(reset, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_FALSE(reset->isClosed());
    QTest::keyClick(reset->phoneField()->edit(), Qt::Key_Escape);  // idle: Escape closes it
    // The dialog is read after it closed, so no events may be pumped between the key press and
    // this check: the object is still needed here, although the screen has already let go of it.
    EXPECT_TRUE(reset->isClosed());
    EXPECT_EQ(page->resetDialog(), nullptr);

    agree();
    page->registerButton()->click();
    RegisterDialog *registration = page->registerDialog();
    ASSERT_NE(registration, nullptr);
    QTest::mouseClick(registration, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(registration->isClosed());
}

// ---- replies that arrive late ------------------------------------------------------

// Brings a registration through a share to the point where one click sends it.
RegisterDialog *readyShareRegistration(LoginPage *page) {
    page->phoneField()->edit()->setText(kInvitedPhone);
    page->mainButton()->click();
    if (!waitUntil([page] { return page->registerDialog() && page->registerDialog()->step() == 1; }, 10'000))
        return nullptr;
    RegisterDialog *dialog = page->registerDialog();
    dialog->codeField()->sendButton()->click();
    // Waiting for wasSent() and not merely for the end of sending makes sure that the cloud has
    // issued a code before it is typed in.
    if (!waitUntil([dialog] { return dialog->codeField()->wasSent(); }, 10'000)) return nullptr;
    dialog->loginPasswordField()->edit()->setText(u"pass-789"_s);
    dialog->confirmPasswordField()->edit()->setText(u"pass-789"_s);
    dialog->codeField()->edit()->setText(kCode);
    return dialog;
}

// The account exists once the cloud has accepted the request, so closing the dialog does not throw
// the session away. The reset dialog follows the opposite rule, tested further below.
TEST_F(LoginTest, ARegistrationThatSucceedsAfterItsDialogClosedStillSignsIn) {
    agree();
    RegisterDialog *dialog = readyShareRegistration(page);
    ASSERT_NE(dialog, nullptr);
    // The delay keeps the reply travelling long enough for the dialog to be closed first. Without
    // it the order of the two would be left to chance.
    sim().addFault(u"/api/app/user/register"_s, Fault::delay(300));
    dialog->mainButton()->click();
    ASSERT_TRUE(dialog->busy());
    dialog->cancelButton()->click();  // cancel works while busy
    pumpEvents();
    EXPECT_EQ(page->registerDialog(), nullptr);
    ASSERT_TRUE(waitUntil([this] { return !sessions.empty(); }, 10'000));
    EXPECT_EQ(sessions[0].username(), kInvitedPhone);
}

TEST_F(LoginTest, ARegistrationReplyAfterTheScreenClosedChangesNothing) {
    agree();
    RegisterDialog *dialog = readyShareRegistration(page);
    ASSERT_NE(dialog, nullptr);
    sim().addFault(u"/api/app/user/register"_s, Fault::delay(300));
    dialog->mainButton()->click();
    delete page.data();
    // The current session is set even without a screen, which makes it the sign that the reply has
    // come. Checking sessions without this wait would pass simply because nothing had arrived yet.
    ASSERT_TRUE(waitUntil([] { return AppAuthApi::current().has_value(); }, 10'000));
    pumpEvents(50);
    EXPECT_TRUE(sessions.empty());
}

TEST_F(LoginTest, AResetReplyAfterItsDialogClosedChangesNothing) {
    page->phoneField()->edit()->setText(kLoginAndRegisterPhone);
    page->forgotButton()->click();
    ResetPasswordDialog *dialog = page->resetDialog();
    ASSERT_NE(dialog, nullptr);
    sendCode(dialog->codeField());
    dialog->codeField()->edit()->setText(kCode);
    dialog->newPasswordField()->edit()->setText(u"NewSecret-3"_s);
    dialog->confirmField()->edit()->setText(u"NewSecret-3"_s);
    sim().addFault(u"/api/app/password/reset-sms"_s, Fault::delay(300));
    dialog->mainButton()->click();
    ASSERT_TRUE(dialog->busy());
    // Escape and the cancel button are held while busy; the window closing
    // it still can.
    QTest::keyClick(dialog->phoneField()->edit(), Qt::Key_Escape);
    EXPECT_FALSE(dialog->isClosed());
    // Closing directly goes past the controls that are held while busy, which leaves a request on
    // its way without a dialog.
    dialog->closeDialog();
    ASSERT_TRUE(waitUntil([] { return AppAuthApi::current().has_value(); }, 10'000));  // the reply came
    pumpEvents(50);
    EXPECT_TRUE(sessions.empty());
    // The success line must not appear either, since the user has left the reset before its
    // outcome was known.
    EXPECT_NE(snack(), u"密码已重设，下次可用新密码登录"_s);
}

// The session is stored in AppAuthApi, yet the callback must stay silent, because the screen it
// belonged to no longer exists.
TEST_F(LoginTest, SignInRepliesAfterTheScreenClosedAreIgnored) {
    toLoginStep();
    page->passwordField()->edit()->setText(kPassword);
    sim().addFault(u"/api/app/login"_s, Fault::delay(300));
    page->mainButton()->click();
    ASSERT_TRUE(page->busy());
    delete page.data();
    ASSERT_TRUE(waitUntil([] { return AppAuthApi::current().has_value(); }, 10'000));
    pumpEvents(50);
    EXPECT_TRUE(sessions.empty());
}

// The gate replaces the screen inside the callback: whatever the way in, the
// screen and its dialog are gone when the callback returns.
TEST_F(LoginTest, TheScreenMayBeDeletedInsideItsCallback) {
    // The screen from SetUp only records sessions. It is replaced by screens whose callback also
    // deletes them.
    delete page.data();
    // Way 0 signs in with a password, way 1 through a reset. The order matters: the reset changes
    // the account's password, after which kPassword would no longer get way 0 in.
    for (int way = 0; way < 2; ++way) {
        sessions.clear();
        page = new LoginPage([this](AppUserSession s) {
            // The session is stored before the screen is deleted, and nothing follows the delete
            // inside the callback.
            sessions.push_back(std::move(s));
            delete page.data();
        });
        page->resize(1100, 900);
        page->show();
        if (way == 0) {
            agree();
            next(kLoginAndRegisterPhone);
            page->passwordField()->edit()->setText(kPassword);
            page->mainButton()->click();
        } else {
            // The agreement is not ticked on this way, because reset works without it.
            page->phoneField()->edit()->setText(kLoginAndRegisterPhone);
            page->forgotButton()->click();
            ResetPasswordDialog *dialog = page->resetDialog();
            ASSERT_NE(dialog, nullptr);
            sendCode(dialog->codeField());
            dialog->codeField()->edit()->setText(kCode);
            dialog->newPasswordField()->edit()->setText(u"NewSecret-4"_s);
            dialog->confirmField()->edit()->setText(u"NewSecret-4"_s);
            dialog->mainButton()->click();
        }
        ASSERT_TRUE(waitUntil([this] { return !sessions.empty(); }, 10'000)) << way;
        pumpEvents(20);
        // Objects handed to deleteLater() are destroyed at this point, so a dialog still waiting
        // for deletion is dealt with inside the test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(page.isNull());
        // The list is cleared for each way, so this also proves that the callback ran exactly
        // once.
        EXPECT_EQ(sessions.size(), 1u);
    }
}

// ---- how it looks --------------------------------------------------------------------

QString registerMissingGlyphs(const QFont &font, const QString &text) {
    const QFontMetrics metrics(font);
    QString missing;
    for (char32_t ch : text.toUcs4()) {
        if (ch < 0x21 || ch == 0x2022 || QChar::isSpace(ch)) continue;
        if (!metrics.inFontUcs4(ch)) missing += QString::fromUcs4(&ch, 1);
    }
    return missing;
}

// Rich text goes through a document first, so only what is drawn gets checked: "<b>a</b>" gives
// "a". A label set to plain text keeps its angle brackets, since there they are visible
// characters.
QString registerPlainText(const QLabel *label) {
    if (label->textFormat() == Qt::PlainText || !Qt::mightBeRichText(label->text())) return label->text();
    QTextDocument doc;
    doc.setHtml(label->text());
    return doc.toPlainText();
}

// Every visible text below `root` has its glyphs and fits its box, and no two
// visible siblings overlap (the snack line and the dialog lie over the
// screen on purpose, so they are checked on their own).
void expectRegisterLaidOutWell(QWidget *root, const QString &where) {
    const std::string at = where.toStdString();
    // The walk up the parents ends before root, so root's own ancestors do not count. That lets a
    // dialog's card be checked as a root, while the same card is skipped when the whole screen is
    // the root.
    auto skipped = [root](const QWidget *w) {
        for (const QWidget *p = w; p && p != root; p = p->parentWidget())
            if (qobject_cast<const SignInOverlayDialog *>(p) || qobject_cast<const SignInSnackBar *>(p)) return true;
        return false;
    };
    for (QLabel *label : root->findChildren<QLabel *>()) {
        // Visibility is taken relative to root, so a hidden label or one in a hidden part of the
        // form is left out.
        if (!label->isVisibleTo(root) || label->text().isEmpty() || skipped(label)) continue;
        const QString text = registerPlainText(label);
        EXPECT_EQ(registerMissingGlyphs(label->font(), text), QString()) << at << ": " << text.toStdString();
        const QRect box = label->contentsRect();
        // A wrapped label must be high enough for its width, a single-line one wide enough for its
        // text, each with one pixel of rounding allowed. If the text needs 44 including margins of
        // 2 and 2, a content height of 39 passes and 38 does not.
        if (label->wordWrap())
            EXPECT_GE(box.height() + 1, label->heightForWidth(label->width()) - label->contentsMargins().top() -
                                            label->contentsMargins().bottom())
                << at << ": cut off: " << text.left(40).toStdString();
        else
            EXPECT_GE(box.width() + 1, label->sizeHint().width() - label->contentsMargins().left() -
                                           label->contentsMargins().right())
                << at << ": too narrow: " << text.toStdString();
    }
    for (FieldNoteLabel *note : root->findChildren<FieldNoteLabel *>()) {
        if (!note->isVisibleTo(root) || skipped(note)) continue;
        EXPECT_EQ(registerMissingGlyphs(note->font(), note->text()), QString()) << at;
        EXPECT_GE(note->height() + 1, note->heightForWidth(note->width())) << at << ": " << note->text().toStdString();
    }
    for (QPushButton *b : root->findChildren<QPushButton *>()) {
        if (!b->isVisibleTo(root) || b->text().isEmpty() || skipped(b)) continue;
        EXPECT_EQ(registerMissingGlyphs(b->font(), b->text()), QString()) << at;
        // The icon counts with its width plus a gap of 6, and 16 more are kept free around the
        // text. A text of 60 with an icon of 18 therefore needs a button at least 100 wide.
        const int icon = b->icon().isNull() ? 0 : b->iconSize().width() + 6;
        EXPECT_LE(QFontMetrics(b->font()).horizontalAdvance(b->text()) + icon + 16, b->width())
            << at << ": button text does not fit: " << b->text().toStdString();
    }
    QList<QWidget *> parents = root->findChildren<QWidget *>();
    // findChildren() leaves out root itself, so it is added to have its direct children compared
    // as well.
    parents.prepend(root);
    for (QWidget *parent : parents) {
        if ((!parent->isVisibleTo(root) && parent != root) || skipped(parent)) continue;
        QList<QWidget *> kids;
        for (QObject *o : parent->children()) {
            auto *w = qobject_cast<QWidget *>(o);
            // Only widgets that take up space in this parent are compared: separate windows,
            // hidden widgets, empty ones and overlays are left out.
            if (w && !w->isWindow() && w->isVisibleTo(root) && !w->geometry().isEmpty() && !skipped(w)) kids << w;
        }
        // A field's trailing button (scan, eye) lies inside its input's end
        // on purpose: it must lie wholly inside it.
        auto *field = qobject_cast<LabeledTextField *>(parent);
        // Matches the pair in either order, because the position of input and button in the child
        // list is not fixed.
        auto trailingPair = [field](QWidget *a, QWidget *b) {
            return field && ((a == field->edit() && qobject_cast<QToolButton *>(b)) ||
                             (b == field->edit() && qobject_cast<QToolButton *>(a)));
        };
        // Every pair is looked at once; three children give 0-1, 0-2 and 1-2. Their geometries can
        // be compared directly because siblings share the parent's coordinates.
        for (int i = 0; i < kids.size(); ++i)
            for (int j = i + 1; j < kids.size(); ++j)
                if (trailingPair(kids[i], kids[j])) {
                    EXPECT_TRUE(field->edit()->geometry().contains(
                        (kids[i] == field->edit() ? kids[j] : kids[i])->geometry()))
                        << at << ": a trailing button outside its input";
                } else {
                    EXPECT_FALSE(kids[i]->geometry().intersects(kids[j]->geometry()))
                    << at << ": " << kids[i]->metaObject()->className() << " '" << kids[i]->objectName().toStdString()
                    << "' overlaps " << kids[j]->metaObject()->className() << " '"
                    << kids[j]->objectName().toStdString() << "'";
                }
    }
}

void settleRegisterLayouts() {
    // One pass is not enough to rely on, because a layout that changes size can post new events
    // for the widgets around it. The fixed number of rounds gives nested layouts time to come to
    // rest.
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// Adds rendering to the seeded screen. Its helpers switch the language, rebuild the texts, resize
// and let the layouts settle before measuring, and they go back to zhHans at the end so that the
// calling test goes on in its starting language.
class LoginScreens : public LoginTest {
protected:
    // Renders the screen (with its open dialog) in every language and checks
    // the screen, the dialog's card and the snack line each on their own.
    void shoot(const QString &name, QWidget *screen = nullptr, const QSize size = QSize(1100, 900)) {
        // Without a screen of its own the picture is of the sign-in page; the hotspot page is
        // passed in separately.
        QWidget *target = screen ? screen : page.data();
        for (AppLanguage language : kLoginAndRegisterLanguages) {
            L10n::setLanguage(language);
            L10n::rebuildAll(target);
            target->resize(size);
            settleRegisterLayouts();
            ASSERT_TRUE(renderScreen(*target, name, language, size).has_value());
            const QString where = name + u"_"_s + storedWord(language);
            // This pass over the whole target leaves the overlays out, so each visible dialog gets
            // a pass of its own below, with its card as root.
            expectRegisterLaidOutWell(target, where);
            for (SignInOverlayDialog *dialog : target->findChildren<SignInOverlayDialog *>()) {
                if (!dialog->isVisible()) continue;
                expectRegisterLaidOutWell(dialog->card(), where + u" dialog"_s);
                // The card fits the window: nothing of it is scrolled away.
                EXPECT_LE(dialog->card()->geometry().bottom(), target->height()) << where.toStdString();
            }
        }
        L10n::setLanguage(AppLanguage::zhHans);
        L10n::rebuildAll(target);
        settleRegisterLayouts();
    }
    // Lets the snack line go, so it does not cover what the picture is of.
    void dropSnack() { clock.advance(SignInSnackBar::kShowMs + 1); }
    // In every language at `size`: a snack line of two rows in English keeps
    // off `card`; with a name, the screen is rendered with it.
    void snackKeepsOff(QWidget *card, const QString &name, QSize size) {
        // The line is a child of the page and is reused for each message, so one pointer serves
        // all languages and sizes.
        auto *line = page->findChild<SignInSnackBar *>();
        ASSERT_NE(line, nullptr);
        for (AppLanguage language : kLoginAndRegisterLanguages) {
            const QString where = u"%1×%2 "_s.arg(size.width()).arg(size.height()) + storedWord(language);
            L10n::setLanguage(language);
            L10n::rebuildAll(page.data());
            page->resize(size);
            page->show();
            // Shown again for each language after the rebuild and the resize, so the line is
            // placed for the text and window being measured.
            page->toast(FieldText{u"已有设备分享给这个手机号，设置登录密码即可完成注册"_s});
            settleRegisterLayouts();
            // The card may be nested, or belong to a dialog, so its position is mapped to the
            // page. The line's geometry is already in those coordinates, which makes the two
            // comparable.
            const QRect cardRect(card->mapTo(page.data(), QPoint(0, 0)), card->size());
            EXPECT_TRUE(line->isVisible()) << where.toStdString();
            EXPECT_FALSE(line->geometry().intersects(cardRect))
                << where.toStdString() << ": the line " << line->geometry().top() << ".."
                << line->geometry().bottom() << ", the card " << cardRect.top() << ".." << cardRect.bottom();
            // An empty name measures only and leaves no picture.
            if (!name.isEmpty()) ASSERT_TRUE(renderScreen(*page, name, language, size));
        }
        dropSnack();
        L10n::setLanguage(AppLanguage::zhHans);
        L10n::rebuildAll(page.data());
        settleRegisterLayouts();
    }
};

TEST_F(LoginScreens, ASnackLineKeepsOffTheCard) {
    toLoginStep();
    auto *card = page->findChild<QFrame *>(u"loginCard"_s);
    ASSERT_NE(card, nullptr);
    // The window of the demo, the screen tests' window, and a low one the
    // card only just fits in.
    snackKeepsOff(card, u"login_snack_wide"_s, QSize(1600, 1000));
    snackKeepsOff(card, u"login_snack"_s, QSize(1100, 900));
    snackKeepsOff(card, QString(), QSize(1100, 780));
    // An open dialog's card is the one the line keeps off.
    page->forgotButton()->click();
    ASSERT_NE(page->resetDialog(), nullptr);
    snackKeepsOff(page->resetDialog()->card(), u"reset_password_snack"_s, QSize(1100, 900));
}

// Walks a single screen through all its steps in turn, so each picture starts from the state the
// one before left behind. Moving a block means checking which step, text and dialog it relies on.
TEST_F(LoginScreens, EveryStepInEveryLanguage) {
    shoot(u"login_phone_step"_s);

    agree();
    next(u"alice"_s);
    shoot(u"login_account_name_step"_s);

    next(kLoginAndRegisterPhone);
    page->passwordField()->edit()->setText(kPassword);
    shoot(u"login_password_step"_s);

    page->switchModeButton()->click();
    sendCode(page->codeField());
    // A wrong code leaves its refusal under the field while the countdown runs, so the picture
    // holds both. The 3000 takes the countdown from 60 to 57 before dropSnack() moves it further.
    page->codeField()->edit()->setText(u"000000"_s);
    page->mainButton()->click();
    settle();
    clock.advance(3000);
    dropSnack();
    shoot(u"login_sms_step"_s);

    // Registration: device verification, share mode, both account steps.
    page->phoneField()->edit()->setText(QString());
    // A scanner that returns no number is enough here, because the button is shown but never
    // pressed.
    RegisterDialog::setQrScanner([](QWidget *, std::function<QString(const QString &)>)
                                     -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; });
    page->registerButton()->click();
    ASSERT_NE(page->registerDialog(), nullptr);
    ASSERT_NE(page->registerDialog()->scanButton(), nullptr);
    shoot(u"register_verify_device"_s);
    page->registerDialog()->shareModeButton()->click();
    page->registerDialog()->sharePhoneField()->edit()->setText(kInvitedPhone);
    shoot(u"register_verify_share"_s);
    page->registerDialog()->deviceModeButton()->click();
    page->registerDialog()->deviceNumberField()->edit()->setText(kFreshUid);
    page->registerDialog()->devicePasswordField()->edit()->setText(u"ABCDEF"_s);
    page->registerDialog()->mainButton()->click();
    settle();
    RegisterDialog *dialog = page->registerDialog();
    ASSERT_EQ(dialog->step(), 1);
    dialog->phoneField()->edit()->setText(kNewPhone);
    dialog->loginPasswordField()->edit()->setText(u"pass-123"_s);
    dialog->confirmPasswordField()->edit()->setText(u"pass-123"_s);
    // The device's factory password is refused as the new one without a request, so the picture
    // shows the account step with that error in place.
    dialog->newDevicePasswordField()->edit()->setText(u"ABCDEF"_s);
    dialog->mainButton()->click();
    dropSnack();
    shoot(u"register_account_first_owner"_s);
    // The tallest card: in the demo's window a line keeps off it too.
    snackKeepsOff(dialog->card(), u"register_account_snack_wide"_s, QSize(1600, 1000));
    page->resize(1100, 900);
    dialog->closeDialog();
    pumpEvents();

    next(kInvitedPhone);
    ASSERT_NE(page->registerDialog(), nullptr);
    dropSnack();
    shoot(u"register_account_via_share"_s);
    page->registerDialog()->closeDialog();
    pumpEvents();

    // Reset with every error line showing, and a snack line over it.
    page->phoneField()->edit()->setText(kLoginAndRegisterPhone);
    settle();
    next(kLoginAndRegisterPhone);
    page->forgotButton()->click();
    ASSERT_NE(page->resetDialog(), nullptr);
    // The dialog took the number over from the screen, so it is cleared to get the phone error
    // along with those for the code and the password.
    page->resetDialog()->phoneField()->edit()->clear();
    page->resetDialog()->mainButton()->click();
    page->toast(FieldText{u"{0} 还没有注册，请先验证设备完成注册"_s, {kNewPhone}});
    shoot(u"reset_password"_s);
    page->resetDialog()->cancelButton()->click();
    pumpEvents();

    // Has no parent and is not part of the page, so the test deletes it after the pictures are
    // taken.
    auto *hotspot = new HotspotPairPage;
    shoot(u"hotspot_pair"_s, hotspot);
    delete hotspot;
}

}  // namespace

// The Me section, the security centre with the account dialogs (against the
// cloud stand-in), the language and permissions screens, the service screen
// and the feedback screen.

#include "cloud/app_auth_api.h"
#include "cloud/app_user_session.h"
#include "cloud/feedback_api.h"
#include "core/app_build.h"
#include "core/l10n.h"
#include "feedback_routes.h"
#include "home/app_update.h"
#include "home/home_page_state.h"
#include "home/log_feedback_context.h"
#include "models/app_settings_store.h"
#include "screens/home/home_bottom_nav.h"
#include "screens/home/home_shell.h"
#include "screens/me/account_dialogs.h"
#include "screens/me/account_pages.h"
#include "screens/me/feedback_page.h"
#include "screens/me/me_page.h"
#include "screens/me/service_page.h"
#include "screens/widgets/app_theme.h"
#include "screens/widgets/dot_badge.h"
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
#include "support/text_fit.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QPointer>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace {

// Clicks through the Me section and the screens behind it, then compares what the widgets show
// with what a simulated cloud received. The fixture adds a user to that cloud and builds a session
// from the token; shell() puts a home shell inside a navigator and turns it to the Me section.
// Dialogs are looked up under the navigator, while notices and sign-outs are gathered in the
// fixture. The service and feedback tests build their page or navigator themselves. Shared state
// is reset around each test, and after screenshots the language returns to simplified Chinese
// where texts are still compared.
const QString kMeScreensUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kMeScreensOtherUid = u"FEDCBA9876543210FEDCBA9876543210"_s;
const QList<AppLanguage> kMeScreensLanguages{AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en};

// Widgets closed with deleteLater() wait for a DeferredDelete event, which plain event processing
// inside a test does not deliver. Sending that event type for all receivers frees them now, so a
// test can check that they are gone.
void flushMeDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// Returns the first visible child of type T, or null. A closed dialog can stay a child until its
// deferred delete has run, so being found is not enough; it must be visible.
template <typename T>
T *openOne(const QWidget *scope) {
    for (T *w : scope->findChildren<T *>()) {
        if (w->isVisible()) return w;
    }
    return nullptr;
}

class MeScreensTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetAll();
        AppAuthApi::resetForTests();
        cloudsim::SimUser user;
        user.phone = kPhone;
        user.password = kPassword;
        user.displayName = u"张三"_s;
        // The simulator gives back the token of the new user, and the session is built on it, so
        // requests made with this session belong to kPhone.
        token = cloud.sim().addUser(user);
        session.emplace(token, kPhone, u"张三"_s, u"user"_s, QStringList{kMeScreensUid}, AppMembership::defaults());
        AppAuthApi::setCurrent(*session);
    }
    void TearDown() override {
        // The order counts: first the navigator with its screens goes, then the events and
        // deferred deletes it left behind run, and only then are the statics reset. The other way
        // round, screens still alive could react to the resets.
        nav.reset();
        pumpEvents();
        flushMeDeletes();
        AppAuthApi::resetForTests();
        resetAll();
    }
    // Shared by SetUp and TearDown, so that a test neither inherits this state nor passes it on.
    // AppEntry::appVersionLabel is not in here; the tests that change it put it back themselves.
    static void resetAll() {
        L10n::resetForTests();
        FeedbackApi::resetForTests();
        AppUpdate::resetForTests();
        LogFeedbackContextHook::resetForTests();
        feedbackPageOpen = false;
    }

    // Builds the screen that the tests of the Me section and the account dialogs start from. The
    // navigator holds the shell, so the reference is good until TearDown or the next call of
    // shell(). With startUp passed as false, initState() is called by hand once the shell is in
    // the navigator.
    HomeShell &shell() {
        nav = std::make_unique<Navigator>();
        auto *home = new HomeShell(HomePage{.session = *session, .onLogout = [this]() -> QCoro::Task<> {
                                                // The lambda is no coroutine itself: the count goes
                                                // up at the call, whether or not the returned task
                                                // is awaited.
                                                ++logouts;
                                                return noop();
                                            }},
                                   HomeCollaborators::recording(journal), nullptr, /*startUp=*/false);
        nav->replace(home);
        home->state().initState();
        nav->resize(420, 800);
        nav->show();
        pumpEvents();
        // Connected after the first turn of the loop, so notices raised while the shell was being
        // built up to here are not collected.
        connect(home);
        // The field is written directly, which tells nobody; changed() has to be emitted by hand
        // for the shell to show section 3, the Me section.
        home->state()._section = 3;
        emit home->state().changed();
        // Waits out the animation of the bottom bar with a margin of 40 ms, so clicks and pictures
        // meet a screen at rest.
        pumpEvents(HomeBottomNav::kAnimationMs + 40);
        return *home;
    }
    static QCoro::Task<> noop() { co_return; }
    void connect(HomeShell *home) {
        QObject::connect(&home->state(), &HomePageState::noticeRequested, &home->state(),
                         [this](const HomeNotice &n) { notices << n.text; });
    }

    static DeviceItem card(int number, const QString &uid, const QString &name) {
        return DeviceItem::forBoundDevice(DeviceItem::cardId(number), name, uid)
            .copyWith({.isConnected = true, .isRegistered = true});
    }

    // Gives an empty entry when nothing was sent to the path, so a comparison of the body fails
    // instead of back() being called on an empty list.
    cloudsim::JournalEntry lastRequest(const QString &path) {
        const QList<cloudsim::JournalEntry> entries = cloud.sim().journal(path);
        return entries.isEmpty() ? cloudsim::JournalEntry{} : entries.back();
    }

    // The QPointer turns null once the closed dialog is deleted, which lets the tests wait for a
    // dialog that may be hidden or already gone. It is also null when the click opened nothing.
    QPointer<AccountDialog> openDialog(MeRow *row) {
        QTest::mouseClick(row, Qt::LeftButton);
        pumpEvents();
        return openOne<AccountDialog>(nav.get());
    }

    static void confirm(AccountDialog *dialog) {
        dialog->confirmButton()->click();
    }

    const QString kPhone = u"13800138000"_s;
    const QString kPassword = u"secret-1"_s;
    TempHome home;
    FakeClock clock;
    CloudSimInstance cloud;
    // Declared after the cloud it is built on: members are destroyed in reverse order, so the
    // environment goes before the simulator.
    CloudTestEnv env{cloud};
    QString token;
    std::optional<AppUserSession> session;
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    std::unique_ptr<Navigator> nav;
    QStringList notices;
    int logouts = 0;
};

// ---- the Me section ---------------------------------------------------------------

TEST_F(MeScreensTest, HeaderCardsFooterAndTheUpdateDot) {
    const std::optional<QString> label = AppEntry::appVersionLabel;
    AppEntry::appVersionLabel = u"1.4.0"_s;
    HomeShell &home = shell();
    MePage *me = home.mePage();
    EXPECT_EQ(me->nameLabel()->toolTip(), u"张三"_s);
    EXPECT_TRUE(me->usernameLabel()->isVisible());
    EXPECT_EQ(me->usernameLabel()->text(), kPhone);
    // On the desktop the general card holds two items in four cells.
    EXPECT_EQ(me->permissionsItem(), nullptr);
    ASSERT_EQ(me->generalCells().size(), 4);
    EXPECT_EQ(me->generalCells().count(nullptr), 2);
    EXPECT_EQ(me->generalCells().at(0)->width(), me->aboutItem()->width()) << "cells are as wide in both cards";
    EXPECT_EQ(me->footerLabel()->text(), u"App 1.4.0"_s);

    HomePageState &s = home.state();
    s._devices = {
        card(1, kMeScreensUid, u"甲车"_s).copyWith({.pyVersion = u"v3"_s, .pyBuildTime = u"2026-03-05 09:07:11"_s})};
    // With the name equal to the phone number the second line would only repeat the first, so it
    // is expected to hide.
    s._displayNameOverride = kPhone;
    emit s.changed();
    pumpEvents();
    // The service version is the build time reduced to its digits up to the minute: 2026-03-05
    // 09:07:11 becomes 202603050907, the seconds dropped.
    EXPECT_EQ(me->footerLabel()->text(), u"App 1.4.0 · 服务 202603050907"_s);
    EXPECT_FALSE(me->usernameLabel()->isVisible()) << "one line when the names agree";

    EXPECT_FALSE(me->updateItem()->badge()->dotShown());
    AppUpdate::latest().set(AppUpdateInfo{.available = true, .version = u"2.0"_s});
    pumpEvents();
    EXPECT_TRUE(me->updateItem()->badge()->dotShown());
    EXPECT_FALSE(me->updateItem()->alert());

    // The second argument is the number of unread replies: 2 switches the alert on, 0 switches it
    // off and takes the blink object away.
    FeedbackApi::_publish({}, 2);
    pumpEvents();
    EXPECT_TRUE(me->feedbackItem()->alert());
    FeedbackApi::_publish({}, 0);
    pumpEvents();
    EXPECT_FALSE(me->feedbackItem()->alert());
    EXPECT_EQ(me->feedbackItem()->blink(), nullptr);

    FeedbackApi::_publish({}, 1);
    for (AppLanguage language : kMeScreensLanguages)
        ASSERT_TRUE(renderScreen(*nav, u"me_section"_s, language, QSize(420, 800)));
    AppEntry::appVersionLabel = label;
}

TEST_F(MeScreensTest, ChoosingALanguageSavesItBeforeEverythingSwitches) {
    HomeShell &home = shell();
    QTest::mouseClick(home.mePage()->languageItem(), Qt::LeftButton);
    auto *page = qobject_cast<LanguagePage *>(nav->top());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->current(), AppLanguage::zhHans);
    // Stays empty if the signal never comes. The handler reads the store at the moment of the
    // switch, so a save made after it would show here as the old language.
    std::optional<AppLanguage> savedWhenSwitched;
    QObject::connect(&L10n::notifier(), &L10nNotifier::languageChanged, page,
                     [&](AppLanguage) { savedWhenSwitched = AppSettingsStore::loadLanguage(); });
    QTest::mouseClick(page->rows().at(2), Qt::LeftButton);
    pumpEvents();
    EXPECT_EQ(page->current(), AppLanguage::en);
    EXPECT_EQ(L10n::language(), AppLanguage::en);
    EXPECT_EQ(savedWhenSwitched, AppLanguage::en);
    EXPECT_EQ(home.state()._language, AppLanguage::en);
    // The application's root re-renders every screen on the switch.
    L10n::rebuildAll(nav.get());
    // Row 0 carries its name in the language now in use, which follows the rebuild, while the name
    // in row 1 stays in its own script.
    EXPECT_EQ(page->findChildren<QLabel *>(u"languageChinese"_s).at(0)->text(), u"Simplified Chinese"_s);
    EXPECT_EQ(page->findChildren<QLabel *>(u"languageName"_s).at(1)->text(), u"繁體中文"_s);
    for (AppLanguage language : kMeScreensLanguages) {
        ASSERT_TRUE(renderScreen(*nav, u"me_language"_s, language, QSize(420, 800)));
    }
    // The screen keeps its own mark; a tap on the marked row calls again.
    int calls = 0;
    LanguagePage lone(AppLanguage::zhHant, [&](AppLanguage) { ++calls; });
    lone.choose(AppLanguage::zhHant);
    lone.choose(AppLanguage::zhHant);
    EXPECT_EQ(calls, 2);
}

TEST_F(MeScreensTest, PermissionsScreenRendersEverywhere) {
    Navigator local(new QWidget);
    local.push(new PermissionsPage);
    EXPECT_EQ(PermissionsPage::_items().size(), 3);
    for (AppLanguage language : kMeScreensLanguages)
        ASSERT_TRUE(renderScreen(local, u"me_permissions"_s, language, QSize(420, 800)));
}

// ---- the security centre and the account dialogs -------------------------------------

TEST_F(MeScreensTest, NameChangeGoesToTheCloudAndShowsEverywhere) {
    HomeShell &home = shell();
    QTest::mouseClick(home.mePage()->header(), Qt::LeftButton);
    auto *security = qobject_cast<SecurityCenterPage *>(nav->top());
    ASSERT_NE(security, nullptr);
    EXPECT_EQ(security->nameRow()->fullValue(), u"张三"_s);
    EXPECT_EQ(security->phoneRow()->fullValue(), kPhone);
    for (AppLanguage language : kMeScreensLanguages)
        ASSERT_TRUE(renderScreen(*nav, u"me_security_centre"_s, language, QSize(420, 800)));
    L10n::setLanguage(AppLanguage::zhHans);
    L10n::rebuildAll(nav.get());

    QPointer<AccountDialog> dialog = openDialog(security->nameRow());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->objectName(), u"ChangeDisplayNameDialog"_s);
    auto *field = dialog->findChild<LabeledTextField *>(u"accountNameField"_s);
    EXPECT_EQ(field->text(), u"张三"_s);
    EXPECT_EQ(field->edit()->maxLength(), 24);
    for (AppLanguage language : kMeScreensLanguages)
        ASSERT_TRUE(renderScreen(*dialog, u"me_dialog_name"_s, language, dialog->size()));
    L10n::setLanguage(AppLanguage::zhHans);
    L10n::rebuildAll(dialog);

    // Blanks only: refused before any request.
    cloud.sim().clearJournal();
    field->edit()->setText(u"   "_s);
    confirm(dialog);
    pumpEvents();
    // value(0) yields an empty string when there was no notice, where last() would fail on an
    // empty list.
    EXPECT_EQ(notices.value(0), u"用户名不能为空"_s);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(cloud.sim().journal(u"/api/app/user/display-name"_s).isEmpty());

    field->edit()->setText(u"  李四 "_s);
    confirm(dialog);
    // Read straight after the click, with no turn of the loop between: the dialog must be busy and
    // its button off at once, or a second click could send the change twice.
    EXPECT_TRUE(dialog->busy());
    EXPECT_FALSE(dialog->confirmButton()->isEnabled());
    EXPECT_EQ(dialog->confirmButton()->text(), u"保存中..."_s);
    // Closed means hidden or already deleted. The null test has to come first, since the QPointer
    // may have been cleared while waiting.
    ASSERT_TRUE(waitUntil([&] { return !dialog || !dialog->isVisible(); }, 20'000));
    // The blanks around the typed name are gone, and the name is the only thing in the body.
    EXPECT_EQ(lastRequest(u"/api/app/user/display-name"_s).body, QByteArray(R"({"display_name":"李四"})"));
    EXPECT_EQ(notices.last(), u"用户名已更新"_s);
    ASSERT_TRUE(waitUntil([&] { return security->nameRow()->fullValue() == u"李四"_s; }));
    EXPECT_EQ(home.mePage()->nameLabel()->toolTip(), u"李四"_s);
    EXPECT_EQ(cloud.sim().user(kPhone)->displayName, u"李四"_s);
    flushMeDeletes();
    EXPECT_EQ(nav->findChildren<AccountDialog *>().size(), 0) << "a closed dialog is released";

    // The password dialog: its own checks, then the cloud's verdict.
    dialog = openDialog(security->passwordRow());
    ASSERT_NE(dialog, nullptr);
    for (AppLanguage language : kMeScreensLanguages)
        ASSERT_TRUE(renderScreen(*dialog, u"me_dialog_password"_s, language, dialog->size()));
    L10n::setLanguage(AppLanguage::zhHans);
    L10n::rebuildAll(dialog);
    const auto setPasswords = [&](const QString &current, const QString &fresh, const QString &again) {
        dialog->findChild<PasswordField *>(u"accountCurrentPassword"_s)->edit()->setText(current);
        dialog->findChild<PasswordField *>(u"accountNewPassword"_s)->edit()->setText(fresh);
        dialog->findChild<PasswordField *>(u"accountConfirmPassword"_s)->edit()->setText(again);
    };
    setPasswords(u""_s, u"new-pass-1"_s, u"new-pass-1"_s);
    confirm(dialog);
    EXPECT_EQ(notices.last(), u"请输入当前密码和新密码"_s);
    setPasswords(kPassword, u"new-pass-1"_s, u"new-pass-2"_s);
    confirm(dialog);
    EXPECT_EQ(notices.last(), u"两次输入的新密码不一致"_s);
    // Both refusals came from the dialog's own checks, which answer within the click; that is why
    // nothing was waited for and no request is in the journal.
    EXPECT_TRUE(cloud.sim().journal(u"/api/app/user/change-password"_s).isEmpty());
    setPasswords(kPassword, u"new-pass-1"_s, u"new-pass-1"_s);
    confirm(dialog);
    ASSERT_TRUE(waitUntil([&] { return !dialog || !dialog->isVisible(); }, 20'000));
    EXPECT_EQ(cloud.sim().user(kPhone)->password, u"new-pass-1"_s);
}

TEST_F(MeScreensTest, PhoneChangeShowsCodeErrorsUnderTheFieldAndStoresElevenDigits) {
    HomeShell &home = shell();
    SecurityCenterPage *security = home.mePage()->_openSecurityCenter();
    cloud.sim().setFixedSmsCode(u"246810"_s);
    QPointer<AccountDialog> dialog = openDialog(security->phoneRow());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->objectName(), u"ChangePhoneDialog"_s);
    auto *phone = dialog->findChild<LabeledTextField *>(u"accountPhoneField"_s);
    auto *code = dialog->findChild<SmsCodeField *>(u"accountCodeField"_s);
    auto *password = dialog->findChild<PasswordField *>(u"accountPasswordField"_s);
    EXPECT_EQ(phone->noteText(), u"当前："_s + kPhone);
    for (AppLanguage language : kMeScreensLanguages)
        ASSERT_TRUE(renderScreen(*dialog, u"me_dialog_phone"_s, language, dialog->size()));
    L10n::setLanguage(AppLanguage::zhHans);
    L10n::rebuildAll(dialog);

    // A number that is not a mobile number is refused before any request.
    phone->edit()->setText(u"12345678901"_s);
    // Eleven digits are there, so it is the pattern and not the length that must refuse the
    // number. The button has to come back out of its sending state even though no request was
    // made.
    code->sendButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !code->isSending(); }));
    EXPECT_TRUE(cloud.sim().journal(u"/api/app/sms/send"_s).isEmpty());
    confirm(dialog);
    EXPECT_EQ(notices.last(), u"请填写正确的 11 位手机号"_s);

    // Everything but digits goes and so does the country code: +86 139-0013 (9000) becomes
    // 13900139000, the form in which it is sent, stored and shown.
    phone->edit()->setText(u"+86 139-0013 (9000)"_s);
    // Checks run in the order phone, password, code, and the first that fails ends the attempt.
    // The first two report by notice, the code error appears under its field.
    confirm(dialog);
    EXPECT_EQ(notices.last(), u"请输入当前登录密码"_s);
    password->edit()->setText(kPassword);
    confirm(dialog);
    ASSERT_TRUE(code->errorText().has_value());
    EXPECT_EQ(code->errorText()->text(), u"请输入验证码"_s);

    code->sendButton()->click();
    // Looked up under the cleaned number and the purpose change_phone, so this also shows that
    // sending the code cleans the input as confirming does.
    ASSERT_TRUE(waitUntil([&] { return cloud.sim().lastSmsCode(u"13900139000"_s, u"change_phone"_s).has_value(); },
                          20'000));
    const qsizetype noticesBefore = notices.size();
    code->edit()->setText(u"000000"_s);
    confirm(dialog);
    // A wrong code ends the busy state but not the dialog. A deleted dialog ends the wait too, and
    // the assertion after it then reports that instead of a null pointer being used.
    ASSERT_TRUE(waitUntil([&] { return !dialog || !dialog->busy(); }, 20'000));
    ASSERT_TRUE(dialog) << "the dialog stays open";
    ASSERT_TRUE(code->errorText().has_value()) << notices.join(u" | "_s).toStdString();
    EXPECT_TRUE(code->errorText()->text().contains(u"验证码"_s));
    EXPECT_EQ(notices.size(), noticesBefore) << "a code error is not a notice";
    EXPECT_TRUE(dialog->isVisible());

    code->edit()->setText(u"246810"_s);
    confirm(dialog);
    ASSERT_TRUE(waitUntil([&] { return !dialog || !dialog->isVisible(); }, 20'000));
    const QJsonObject body = QJsonDocument::fromJson(lastRequest(u"/api/app/user/change-phone"_s).body).object();
    EXPECT_EQ(body.value(u"new_phone"_s).toString(), u"13900139000"_s);
    EXPECT_EQ(body.value(u"password"_s).toString(), kPassword);
    EXPECT_EQ(body.value(u"sms_code"_s).toString(), u"246810"_s);
    EXPECT_EQ(notices.last(), u"手机号已更新"_s);
    EXPECT_EQ(home.state()._usernameOverride, u"13900139000"_s);
    ASSERT_TRUE(waitUntil([&] { return security->phoneRow()->fullValue() == u"13900139000"_s; }));
    EXPECT_EQ(home.mePage()->usernameLabel()->text(), u"13900139000"_s);
    // The feedback context must follow the change as well, or later feedback would go out under
    // the old number.
    EXPECT_EQ(home.state()._feedbackContextProvider().username, u"13900139000"_s);
}

TEST_F(MeScreensTest, DeletingWithAWrongPasswordKeepsTheDialogAndTheRightOneSignsOut) {
    HomeShell &home = shell();
    SecurityCenterPage *security = home.mePage()->_openSecurityCenter();
    QPointer<AccountDialog> dialog = openDialog(security->deleteRow());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->objectName(), u"DeleteAccountDialog"_s);
    for (AppLanguage language : kMeScreensLanguages)
        ASSERT_TRUE(renderScreen(*dialog, u"me_dialog_delete"_s, language, dialog->size()));
    L10n::setLanguage(AppLanguage::zhHans);
    L10n::rebuildAll(dialog);
    auto *password = dialog->findChild<PasswordField *>(u"accountDeletePassword"_s);
    confirm(dialog);
    EXPECT_EQ(notices.last(), u"请输入登录密码"_s);

    password->edit()->setText(u"wrong-pass"_s);
    confirm(dialog);
    ASSERT_TRUE(waitUntil([&] { return !dialog || !dialog->busy(); }, 20'000));
    ASSERT_TRUE(dialog) << "the dialog stays open";
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(notices.last().isEmpty());
    EXPECT_NE(cloud.sim().user(kPhone), nullptr);
    // A refused deletion must leave three things as they were: the open dialog, the account in the
    // cloud and the signed-in user.
    EXPECT_EQ(logouts, 0);

    password->edit()->setText(kPassword);
    confirm(dialog);
    // Waits for the sign-out and not for the closing of the dialog; the account must already be
    // gone from the cloud when the sign-out is called.
    ASSERT_TRUE(waitUntil([&] { return logouts == 1; }, 20'000));
    EXPECT_EQ(cloud.sim().user(kPhone), nullptr);
    EXPECT_EQ(nav->depth(), 1) << "every screen above the home screen closed";
}

TEST_F(MeScreensTest, SignOutAsksFirstAndDismissingKeepsTheUser) {
    HomeShell &home = shell();
    SecurityCenterPage *security = home.mePage()->_openSecurityCenter();
    security->logoutButton()->click();
    pumpEvents();
    auto *ask = openOne<LogoutConfirmDialog>(nav.get());
    ASSERT_NE(ask, nullptr);
    for (AppLanguage language : kMeScreensLanguages)
        ASSERT_TRUE(renderScreen(*ask, u"me_dialog_logout"_s, language, ask->size()));
    ask->reject();  // as a tap outside or Escape does
    pumpEvents();
    // Frees the rejected dialog. The pointer ask is a plain one, so it must not be used after this
    // and is looked up again for each round.
    flushMeDeletes();
    EXPECT_EQ(logouts, 0);
    security->logoutButton()->click();
    pumpEvents();
    ask = openOne<LogoutConfirmDialog>(nav.get());
    ASSERT_NE(ask, nullptr);
    ask->cancelButton()->click();
    pumpEvents();
    EXPECT_EQ(logouts, 0);
    security->logoutButton()->click();
    pumpEvents();
    ask = openOne<LogoutConfirmDialog>(nav.get());
    ASSERT_NE(ask, nullptr);
    ask->confirmButton()->click();
    ASSERT_TRUE(waitUntil([&] { return logouts == 1; }, 5'000));
    EXPECT_EQ(nav->depth(), 1);
}

// ---- the service screen -------------------------------------------------------------

TEST_F(MeScreensTest, ServiceScreenCases) {
    constexpr qint64 GiB = 1073741824;
    ServicePage page({}, std::nullopt, nullptr, nullptr);
    page.resize(420, 900);
    page.show();
    pumpEvents();
    EXPECT_EQ(page.findChild<QLabel *>(u"serviceBarTitle"_s)->text(), u"我的设备"_s);
    // The add button is one of these: 1 with no device, 3 with two devices further down.
    ASSERT_EQ(page.deviceButtons().size(), 1);
    EXPECT_EQ(page.addButton()->width(), 180);
    EXPECT_TRUE(page.addButton()->text().contains(u"添加设备"_s));
    EXPECT_EQ(page.statusCard()->findChild<QLabel *>(u"serviceStatusTitle"_s)->text(), u"还没有设备"_s);
    EXPECT_EQ(page.planCard(), nullptr);
    EXPECT_EQ(page.usageCard(), nullptr);
    EXPECT_EQ(page.notesCard()->findChildren<QLabel *>(u"serviceNote"_s).size(), 4);
    for (AppLanguage language : kMeScreensLanguages) {
        const std::optional<QImage> image = renderScreen(page, u"service_empty"_s, language, QSize(420, 900));
        ASSERT_TRUE(image);
        // Beside the last card the strip is as white as the card it sits in.
        const QWidget *strip = page.findChild<QWidget *>(u"serviceDeviceStrip"_s);
        // A spot 4 pixels from the right end and 2 from the bottom of the strip, turned into page
        // coordinates because the picture is of the whole page. It has to lie to the right of the
        // add button to meet the strip's own background.
        const QPoint beside = strip->mapTo(&page, QPoint(strip->width() - 4, strip->height() - 2));
        ASSERT_GT(strip->width() - 4, page.addButton()->geometry().right());
        EXPECT_EQ(image->pixelColor(beside), AppTheme::surface());
    }
    L10n::setLanguage(AppLanguage::zhHans);
    L10n::rebuildAll(&page);

    DeviceMember plan;
    plan.tier = 3;
    plan.source = u"bought"_s;
    plan.name = u"畅享版"_s;
    plan.edition = u"年卡"_s;
    plan.icon = u"tier_3"_s;
    plan.colorValue = 0xFF7C3AED;
    // Traffic allowed is the plan's 8 plus the add-on's 2, so 12 used is over the total of 10. The
    // cloud space stands at 17 of 20, which is 0.85.
    plan.usedBytes = 12 * GiB;
    plan.trafficBytes = 8 * GiB;
    plan.trafficAddonTotalBytes = 2 * GiB;
    plan.trafficAddonLeftBytes = 0;
    plan.throttled = true;
    plan.cloudDownload = true;
    plan.cloudDays = 7;
    plan.cloudQuotaBytes = 20 * GiB;
    plan.cloudUsedBytes = 17 * GiB;
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(clock.wallMs());
    // An hour is left: less than one day, so the detail says 0 days while the title still says the
    // service is running.
    DeviceItem first =
        card(1, kMeScreensUid, u"我的特斯拉"_s).copyWith({.cloudStorageExpiresAt = now.addSecs(3600), .member = plan});
    DeviceItem second = card(2, kMeScreensOtherUid, u"老婆的车"_s).copyWith({.isConnected = false});
    QString selected;
    page.configure({first, second}, first, [&](const QString &id) { selected = id; }, nullptr);
    pumpEvents();
    EXPECT_EQ(page.findChild<QLabel *>(u"serviceBarTitle"_s)->text(), u"选择设备(2 台)"_s);
    const QList<QPushButton *> buttons = page.deviceButtons();
    ASSERT_EQ(buttons.size(), 3);
    EXPECT_TRUE(static_cast<ServiceDeviceCard *>(buttons[0])->showsTier());
    // The short number keeps the first 4 and the last 8 characters of the uid.
    EXPECT_TRUE(buttons[1]->text().endsWith(u"离线 · FEDC…76543210"_s));
    EXPECT_EQ(page.addButton()->width(), 90);
    EXPECT_EQ(page.statusCard()->findChild<QLabel *>(u"serviceStatusTitle"_s)->text(), u"服务中"_s);
    EXPECT_TRUE(page.statusCard()->findChild<QLabel *>(u"serviceStatusDetail"_s)->toolTip().endsWith(u"(剩余 0 天)"_s));
    ASSERT_NE(page.planCard(), nullptr);
    ASSERT_NE(page.usageCard(), nullptr);
    const QList<QWidget *> bars = page.usageCard()->findChildren<QWidget *>(u"usageBar"_s);
    ASSERT_EQ(bars.size(), 2);
    EXPECT_EQ(bars[0]->property("colour").toString(), u"#f07a3a"_s) << "over the total: full and orange";
    EXPECT_EQ(bars[1]->property("colour").toString(), u"#e6a23c"_s) << "0.85 of the cloud space";
    EXPECT_EQ(page.usageCard()->findChild<QLabel *>(u"serviceTraffic"_s)->toolTip(), u"已用 12.0 GB / 共 10.0 GB"_s);
    EXPECT_NE(page.usageCard()->findChild<QLabel *>(u"serviceThrottled"_s), nullptr);
    EXPECT_EQ(page.notesCard()->findChildren<QLabel *>(u"serviceNote"_s).size(), 5);
    for (AppLanguage language : kMeScreensLanguages) {
        // The state words differ in length by language, so whether the second line fits is asked
        // after each rendering.
        ASSERT_TRUE(renderScreen(page, u"service_plan"_s, language, QSize(420, 900)));
        // Each card shows its state and the whole short number.
        for (QPushButton *button : page.deviceButtons())
            if (auto *device = qobject_cast<ServiceDeviceCard *>(button))
                EXPECT_TRUE(device->secondLineFits()) << device->secondLine().toStdString() << " in " << device->width() << " " << storedWord(language).toStdString();
    }
    L10n::setLanguage(AppLanguage::zhHans);
    L10n::rebuildAll(&page);

    // The current card does nothing; another one selects. (A language
    // change builds the strip anew: its cards are asked for again.)
    const QList<QPushButton *> rebuilt = page.deviceButtons();
    ASSERT_EQ(rebuilt.size(), 3);
    QTest::mouseClick(rebuilt[0], Qt::LeftButton);
    EXPECT_TRUE(selected.isEmpty());
    QTest::mouseClick(rebuilt[1], Qt::LeftButton);
    EXPECT_EQ(selected, second.id);

    // A plan not bought: usage without plan card, tier picture or line 3.
    plan.source = u"gift"_s;
    // An allowance of 0 means unlimited: no total and no bar for traffic, although the add-on's 2
    // GiB are still set.
    plan.trafficBytes = 0;
    first = first.copyWith({.member = plan});
    page.configure({first, second}, first, nullptr, nullptr);
    pumpEvents();
    EXPECT_EQ(page.planCard(), nullptr);
    ASSERT_NE(page.usageCard(), nullptr);
    EXPECT_EQ(page.usageCard()->findChild<QLabel *>(u"serviceTraffic"_s)->toolTip(), u"已用 12.0 GB · 不限"_s);
    EXPECT_EQ(page.usageCard()->findChildren<QWidget *>(u"usageBar"_s).size(), 1) << "only the cloud bar";
    EXPECT_NE(page.usageCard()->findChild<QLabel *>(u"serviceAddon"_s), nullptr);
    EXPECT_FALSE(static_cast<ServiceDeviceCard *>(page.deviceButtons()[0])->showsTier());
    EXPECT_EQ(page.notesCard()->findChildren<QLabel *>(u"serviceNote"_s).size(), 4);

    // No plan at all; an expired service.
    first = DeviceItem::forBoundDevice(first.id, first.name, first.uid).copyWith({.cloudStorageExpiresAt = now.addDays(-1)});
    // The item was built afresh from id, name and uid, so the plan of the earlier one is not
    // carried over; with no plan both the plan and the usage card are gone.
    page.configure({first}, first, nullptr, nullptr);
    pumpEvents();
    EXPECT_EQ(page.statusCard()->findChild<QLabel *>(u"serviceStatusTitle"_s)->text(), u"服务已到期"_s);
    EXPECT_EQ(page.planCard(), nullptr);
    EXPECT_EQ(page.usageCard(), nullptr);
}

// ---- the feedback screen ---------------------------------------------------------------

TEST_F(MeScreensTest, TheFeedbackIntroShowsWholeAtEverySize) {
    Navigator local(new QWidget);
    auto *page = new FeedbackPage;
    local.push(page);
    local.resize(420, 800);
    local.show();
    // The intro can only be judged once loading has ended with no tickets, as it is the text for
    // an empty list.
    ASSERT_TRUE(waitUntil([&] { return !page->loading(); }, 20'000));
    ASSERT_EQ(page->ticketCount(), 0);
    const std::pair<QString, QSize> sizes[] = {{u"me_feedback_empty"_s, QSize(420, 800)},
                                               {u"me_feedback_empty_wide"_s, QSize(1600, 1000)}};
    for (const auto &[name, size] : sizes) {
        for (AppLanguage language : kMeScreensLanguages) {
            // Names the size and the language in the failure messages of this round, which the
            // checks alone would not tell.
            SCOPED_TRACE((name + u" "_s + storedWord(language)).toStdString());
            ASSERT_TRUE(renderScreen(local, name, language, size));
            auto *intro = page->findChild<QLabel *>(u"feedbackEmpty"_s);
            ASSERT_NE(intro, nullptr);
            ASSERT_TRUE(intro->isVisible());
            // A wrapped label needs more height the narrower it is; if it got less than it needs,
            // the last lines would be cut off.
            EXPECT_LE(intro->heightForWidth(intro->width()), intro->height()) << "every line shows";
            EXPECT_LE(intro->width(), AppTheme::kReadableWidth);
            expectLabelsFit(*page);
        }
    }
}

TEST_F(MeScreensTest, FeedbackMarksNewRepliesOnceAndConsultCarriesTheContext) {
    cloudsim::FeedbackStore &store = cloudsim::FeedbackStore::of(cloud.sim());
    // Its types become the title in the list. The second ticket has none and falls back to the
    // general title 问题反馈.
    const QString fault = store.addTicket(kPhone, QJsonObject{{u"types"_s, u"录像丢失"_s},
                                                             {u"signal_place"_s, u"地库"_s},
                                                             {u"text"_s, u"录像断了"_s},
                                                             {u"status"_s, u"replied"_s}});
    ASSERT_TRUE(store.addStaffReply(kPhone, fault, u"已为您修复"_s, 1'772'672'400));
    const QString bare = store.addTicket(kPhone, QJsonObject{{u"kind"_s, u"fault"_s}});
    store.clearCalls();
    const std::optional<QString> label = AppEntry::appVersionLabel;
    AppEntry::appVersionLabel = u"1.4.0"_s;
    // As the start-up hands it over.
    FeedbackApi::appVersion = u"1.4.0"_s;

    Navigator local(new QWidget);
    local.resize(420, 800);
    auto *page = new FeedbackPage;
    local.push(page);
    local.show();
    EXPECT_TRUE(feedbackPageOpen);
    ASSERT_TRUE(waitUntil([&] { return !store.calls(u"read"_s).isEmpty(); }, 20'000));
    EXPECT_FALSE(page->loading());
    ASSERT_EQ(page->ticketCount(), 2);
    QStringList order;
    for (const cloudsim::SimFeedbackCall &call : store.calls()) order << call.action;
    // The list has to be fetched before the replies are reported as read. In the reverse order
    // they would come back as read and the mark for the new reply would not show.
    EXPECT_EQ(order, (QStringList{u"mine"_s, u"read"_s}));
    EXPECT_EQ(page->findChildren<QLabel *>(u"messageNew"_s).size(), 1);
    QStringList titles;
    for (QLabel *l : page->findChildren<QLabel *>(u"ticketTitle"_s)) titles << l->text();
    EXPECT_TRUE(titles.contains(u"录像丢失"_s));
    EXPECT_TRUE(titles.contains(u"问题反馈"_s));
    EXPECT_EQ(page->findChildren<QLabel *>(u"ticketRow"_s).size(), 2);

    // A refresh later keeps the marks gathered at opening; one read call only.
    ASSERT_TRUE(runTask(FeedbackApi::refresh(), 20'000));
    // By now the cloud has been told that the reply is read, so a mark taken from the fresh data
    // would be gone; it has to come from what the page kept.
    pumpEvents();
    EXPECT_EQ(page->findChildren<QLabel *>(u"messageNew"_s).size(), 1);
    EXPECT_EQ(store.calls(u"read"_s).size(), 1);
    for (AppLanguage language : kMeScreensLanguages)
        ASSERT_TRUE(renderScreen(local, u"me_feedback"_s, language, QSize(420, 800)));
    L10n::setLanguage(AppLanguage::zhHans);
    L10n::rebuildAll(&local);

    // Consulting with the home screen's device.
    LogFeedbackContextHook::set(this, [] {
        LogFeedbackContext ctx;
        // The uid is in lower case here and is expected in upper case in the request.
        ctx.device = LogFeedbackDevice{.uid = u"0123456789abcdef0123456789abcdef"_s, .name = u"我的特斯拉"_s};
        return ctx;
    });
    page->consultButton()->click();
    pumpEvents();
    auto *ask = openOne<FeedbackTextDialog>(&local);
    ASSERT_NE(ask, nullptr);
    for (AppLanguage language : kMeScreensLanguages)
        ASSERT_TRUE(renderScreen(*ask, u"me_feedback_dialog"_s, language, ask->size()));
    L10n::setLanguage(AppLanguage::zhHans);
    L10n::rebuildAll(ask);
    ask->edit()->setPlainText(u"  怎么续费？ "_s);
    ask->submitButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !store.calls(u"consult"_s).isEmpty(); }, 20'000));
    QJsonObject body = store.calls(u"consult"_s).back().body;
    EXPECT_EQ(body.value(u"text"_s).toString(), u"怎么续费？"_s);
    EXPECT_EQ(body.value(u"uid"_s).toString(), u"0123456789ABCDEF0123456789ABCDEF"_s);
    EXPECT_EQ(body.value(u"device"_s).toString(), u"我的特斯拉"_s);
    EXPECT_EQ(body.value(u"app_version"_s).toString(), u"1.4.0"_s);
    ASSERT_TRUE(waitUntil([&] { return !page->snackText().isEmpty(); }, 20'000));
    EXPECT_EQ(page->snackText(), u"已提交，客服回复后会在这里通知您"_s);

    // Without a device both are empty texts; spaces only send nothing.
    LogFeedbackContextHook::clearIfOwnedBy(this);
    page->consultButton()->click();
    pumpEvents();
    ask = openOne<FeedbackTextDialog>(&local);
    ASSERT_NE(ask, nullptr);
    ask->edit()->setPlainText(u"   "_s);
    // Nothing to wait for here. That no request went out shows in the count further down: exactly
    // 2 consultations, this one not among them.
    ask->submitButton()->click();
    pumpEvents();
    page->consultButton()->click();
    pumpEvents();
    ask = openOne<FeedbackTextDialog>(&local);
    ASSERT_NE(ask, nullptr);
    ask->edit()->setPlainText(u"再问一次"_s);
    ask->submitButton()->click();
    ASSERT_TRUE(waitUntil([&] { return store.calls(u"consult"_s).size() == 2; }, 20'000));
    body = store.calls(u"consult"_s).back().body;
    // A missing key would give an undefined value, which differs from an empty string; toString()
    // would turn both into the same text.
    EXPECT_EQ(body.value(u"uid"_s), QJsonValue(u""_s));
    EXPECT_EQ(body.value(u"device"_s), QJsonValue(u""_s));

    // A follow-up goes to its ticket (once the list shows both new ones).
    ASSERT_TRUE(waitUntil([&] { return page->ticketCount() == 4; }, 20'000));
    // The four are the two tickets from the start plus one for each consultation.
    pumpEvents();
    const QList<QPushButton *> followUps = page->findChildren<QPushButton *>(u"ticketFollowUp"_s);
    ASSERT_FALSE(followUps.isEmpty());
    followUps.front()->click();
    pumpEvents();
    ask = openOne<FeedbackTextDialog>(&local);
    ASSERT_NE(ask, nullptr);
    ask->edit()->setPlainText(u"还是不行"_s);
    ask->submitButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !store.calls(u"message"_s).isEmpty(); }, 20'000));
    EXPECT_FALSE(store.calls(u"message"_s).back().ticketId.isEmpty());

    // Popping the page may leave it waiting for its deferred delete, so the flag is checked only
    // after the events and the deletes have run.
    local.pop();
    pumpEvents();
    flushMeDeletes();
    EXPECT_FALSE(feedbackPageOpen);
    AppEntry::appVersionLabel = label;
}

}  // namespace

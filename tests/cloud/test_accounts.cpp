// The account calls over real HTTPS against the cloud stand-in: what goes on
// the wire, how replies and failures turn into results, and what is stored.
#include "cloud/app_auth_api.h"
#include "cloud/cloud_http.h"
#include "core/app_log.h"
#include "core/app_paths.h"
#include "core/file_logger.h"
#include "core/l10n.h"
#include "core/prefs.h"
#include "platform/secret_store.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/fake_clock.h"
#include "support/running_task.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

#include <functional>
#include <memory>

using namespace Qt::Literals::StringLiterals;
using cloudsim::Fault;

namespace {

// The number as the client is expected to send and store it. Tests also pass it padded, as in "
// 13800138000 ", and expect exactly this text in request bodies and as username().
const QString kPhone = u"13800138000"_s;
const QString kPassword = u"secret-1"_s;
// Upper case on purpose: the request-body test passes the same number in lower case with spaces
// around it and expects this spelling on the wire.
const QString kUid = u"0123456789ABCDEF0123456789ABCDEF"_s;

// The same object is handed to the simulated cloud and, through AppMembership::fromJson, used as
// the expected plan of a session. allow_live and allow_download differ, so swapping the two would
// show up in a comparison.
QJsonObject goldPlan() {
    return QJsonObject{{u"level"_s, u"gold"_s},     {u"name"_s, u"金卡"_s},        {u"expire_at"_s, 1893456000},
                       {u"expired"_s, false},       {u"days_left"_s, 40},         {u"allow_live"_s, true},
                       {u"allow_download"_s, false}, {u"quota_bytes"_s, 1073741824}, {u"retention_days"_s, 30},
                       {u"used_bytes"_s, 512}};
}

// Gives each test its own home folder, simulated cloud and client environment. The members depend
// on their order: env takes cloud by reference, so it is built after it and destroyed before it,
// and home outlives both. SetUp leaves one account in the cloud but nobody signed in; a test signs
// in either with a real request or through signInDirectly(), and uses newProcess() followed by
// restoreSession() to see what reached the disk.
class AccountsTest : public testing::Test {
protected:
    TempHome home;
    CloudSimInstance cloud;
    CloudTestEnv env{cloud};

    // The sign-in, the language and the logger are static state that outlives a fixture, so they
    // are reset before the account is added. The tests compare literal message texts, which only
    // works from a known language state.
    void SetUp() override {
        L10n::resetForTests();
        AppAuthApi::resetForTests();
        FileLogger::resetForTests();
        // With the code fixed, 123456 is the one that works in the successful flows. Calls that
        // are meant to be refused use other codes, such as 654321 or 000000, or an unknown
        // register ticket.
        sim().setFixedSmsCode(u"123456"_s);
        addFirstUser();
    }
    // GoogleTest calls this before it destroys the fixture's members, so the static state is
    // dropped and the events are pumped while the home folder and the cloud still exist.
    void TearDown() override {
        AppAuthApi::resetForTests();
        FileLogger::resetForTests();
        pumpEvents(0);
    }

    // The account most tests sign in as: a gold plan and one device.
    void addFirstUser() {
        cloudsim::SimUser user;
        user.phone = kPhone;
        user.password = kPassword;
        user.displayName = u"小明"_s;
        user.boundUids = {kUid};
        user.membership = goldPlan();
        // Each call overwrites the member with the token of the account just added. A test that
        // calls this again has to call signInDirectly() afterwards, or the session keeps the
        // earlier token.
        token = sim().addUser(user);
    }

    cloudsim::CloudSim &sim() { return cloud.sim(); }

    // Signed in as the simulated user without a request.
    void signInDirectly() {
        // Nothing is sent, so the journal stays empty. The plan is the default one and not the
        // account's gold plan, which makes a later refreshProfile() visible as a change. Needs the
        // token that addFirstUser() stored.
        AppAuthApi::saveSession(AppUserSession(token, kPhone, u"小明"_s, u"user"_s, {kUid}, AppMembership::defaults()));
    }
    // As at the next start: nothing in memory, preferences read from disk.
    static void newProcess() {
        // Resetting the log mask matters as much as dropping the session: a token masked
        // afterwards can only be masked because restoreSession() registered it again. The caller
        // still has to call restoreSession() itself.
        AppAuthApi::resetForTests();
        LogMask::resetForTests();
        Prefs::reopen();
    }
    // A file that cannot be opened reads as empty. That suits the checks that a token is absent,
    // but a check like that needs a separate one where the file is expected to have content.
    static QByteArray fileText(const QString &path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The only request journaled for `path` since the journal was cleared.
    cloudsim::JournalEntry onlyRequest(const QString &path) {
        // The count is checked with EXPECT because the ASSERT macros cannot be used in a function
        // that returns a value. value(0) then gives a default entry for an empty list instead of
        // reading out of range.
        const QList<cloudsim::JournalEntry> entries = sim().journal(path);
        EXPECT_EQ(entries.size(), 1) << path.toStdString();
        return entries.value(0);
    }

    // The token the cloud issued in the latest addFirstUser() call, compared with the
    // Authorization header and with the session a test expects to be unchanged.
    QString token;
};

// ---- the stored sign-in ----

TEST_F(AccountsTest, SignInRestoresInANewProcessKeepsTheTokenOutOfFilesAndSignOutForgetsIt) {
    // The logger has to be running before the sign-in, because the end of the test reads its file
    // to see how the token was printed.
    ASSERT_TRUE(FileLogger::init());
    const AppAuthResult r = runTask(AppAuthApi::login(u"  13800138000 "_s, kPassword));
    ASSERT_TRUE(r.ok) << r.message.toStdString();
    EXPECT_EQ(r.message, u"ok"_s);
    ASSERT_TRUE(r.session);
    const QString signedInToken = r.session->userToken();
    EXPECT_FALSE(signedInToken.isEmpty());
    EXPECT_EQ(r.session->username(), kPhone);
    EXPECT_EQ(r.session->displayName(), u"小明"_s);
    EXPECT_EQ(r.session->boundUids(), QStringList{kUid});
    EXPECT_EQ(r.session->membership(), AppMembership::fromJson(OrderedJson::fromQJsonValue(goldPlan())));
    // The call installs the session itself; the caller does not have to pass the result to
    // setCurrent() or saveSession().
    EXPECT_EQ(AppAuthApi::current(), r.session);
    // Whatever prints the token or the password from now on prints it masked.
    appPrint(u"[TEST] signed in with "_s + signedInToken);
    EXPECT_TRUE(AppAuthApi::current()->isSameSignIn(*r.session));

    // From here on the session can only come from disk. Comparing the restored session with the
    // one from the reply covers the stored fields and the token together.
    newProcess();
    const std::optional<AppUserSession> restored = AppAuthApi::restoreSession();
    ASSERT_TRUE(restored);
    EXPECT_EQ(*restored, *r.session);
    appPrint(u"[TEST] restored "_s + signedInToken);
    // The restored token still works.
    EXPECT_EQ(runTask(AppAuthApi::probeToken()), AppTokenProbe::valid);

    // The log is read straight from its file, so lines still held by the logger have to be written
    // out first.
    FileLogger::flushNow();
    const QByteArray log = fileText(FileLogger::currentPath());
    // This check comes first for a reason: it proves that the printed line reached the file. The
    // two absence checks below would also hold for an empty log.
    EXPECT_TRUE(log.contains("[TEST] restored ***")) << log.toStdString();
    EXPECT_FALSE(log.contains(signedInToken.toUtf8()));
    EXPECT_FALSE(log.contains(kPassword.toUtf8()));
    // The restore above proved that the token is stored somewhere; this shows that the somewhere
    // is not the settings file. The secret store holds it under app.auth.token, as the read after
    // sign-out relies on.
    EXPECT_FALSE(fileText(AppPaths::settingsFile()).contains(signedInToken.toUtf8()));

    AppAuthApi::clearSession();
    EXPECT_FALSE(AppAuthApi::current());
    // filter() matches substrings, so a leftover key is found without listing the names here, and
    // the failure output prints those that remain.
    const QStringList left = Prefs::keys().filter(u"app.auth."_s);
    EXPECT_TRUE(left.isEmpty()) << left.join(u", "_s).toStdString();
    EXPECT_EQ(SecretStore::read(u"app.auth.token"_s), std::nullopt);
    // Looks at the raw bytes as well, since a missing entry in the store's answer does not show
    // that the text is gone from the file.
    EXPECT_FALSE(fileText(SecretStore::filePath()).contains(signedInToken.toUtf8()));
    newProcess();
    EXPECT_EQ(AppAuthApi::restoreSession(), std::nullopt);
}

// The cloud accepts this sign-in; only storing the token fails. The call has to report that as a
// failure with the sign-in prefix, and must not keep a session in memory that would be gone at the
// next start.
TEST_F(AccountsTest, ASignInWhoseTokenCannotBeStoredFailsAndLeavesNoSession) {
    // A folder where the secrets file belongs: the rename into place fails.
    ASSERT_TRUE(QDir().mkpath(SecretStore::filePath()));
    const AppAuthResult r = runTask(AppAuthApi::login(kPhone, kPassword));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.startsWith(u"登录请求失败: "_s)) << r.message.toStdString();
    EXPECT_EQ(r.session, std::nullopt);
    EXPECT_FALSE(AppAuthApi::current());
    // The obstacle is removed before the restart, so an empty restore means that nothing was
    // stored and not merely that the store could not be read.
    ASSERT_TRUE(QDir(SecretStore::filePath()).removeRecursively());
    newProcess();
    EXPECT_EQ(AppAuthApi::restoreSession(), std::nullopt);
}

// ---- request bodies ----

TEST_F(AccountsTest, RequestBodiesKeysTrimmingAndHeadersOnTheWire) {
    // A session is present for all rows, including the sign-in and registration ones. A missing
    // Authorization header there is therefore the call's own choice and not a lack of a token.
    signInDirectly();
    struct Row {
        const char *name;
        std::function<void()> call;
        QString path;
        // Compared byte for byte, so the order of the keys and the absence of spaces between them
        // are part of what is checked.
        QByteArray body;
        bool authorised;
    };
    // The rows fix which values are trimmed. Phones, codes, device numbers, device passwords and
    // display names lose their outer spaces; account passwords and register tickets keep them, so
    // " pw " and " rt_1 " go out unchanged. Of the code requests, only the one for change_phone
    // carries the token.
    const QList<Row> rows = {
        {"login", [] { runTask(AppAuthApi::login(u"  13800138000 "_s, u" pw "_s)); }, u"/api/app/login"_s,
         R"({"username":"13800138000","password":" pw "})", false},
        {"loginWithSms", [] { runTask(AppAuthApi::loginWithSms(u" 654321 "_s, u" 13800138000 "_s)); },
         u"/api/app/login/sms"_s, R"({"phone":"13800138000","code":"654321"})", false},
        {"sendSmsCode without ticket",
         [] { runTask(AppAuthApi::sendSmsCode(u" 13900139000 "_s, u"register"_s)); }, u"/api/app/sms/send"_s,
         R"({"phone":"13900139000","purpose":"register"})", false},
        {"sendSmsCode with ticket",
         [] { runTask(AppAuthApi::sendSmsCode(u"13900139000"_s, u"register"_s, u" rt_1 "_s)); },
         u"/api/app/sms/send"_s, R"({"phone":"13900139000","purpose":"register","register_ticket":" rt_1 "})",
         false},
        {"sendSmsCode for a phone change",
         [] { runTask(AppAuthApi::sendSmsCode(u"13900139000"_s, u"change_phone"_s)); }, u"/api/app/sms/send"_s,
         R"({"phone":"13900139000","purpose":"change_phone"})", true},
        {"checkPhoneRegistered", [] { runTask(AppAuthApi::checkPhoneRegistered(u" 13800138000\t"_s)); },
         u"/api/app/account/check"_s, R"({"phone":"13800138000"})", false},
        {"verifyDeviceForRegister",
         [] { runTask(AppAuthApi::verifyDeviceForRegister(u" dev pw "_s, u" 0123456789abcdef0123456789abcdef "_s)); },
         u"/api/app/register/verify-device"_s,
         R"({"uid":"0123456789ABCDEF0123456789ABCDEF","device_password":"dev pw"})", false},
        {"verifyShareForRegister", [] { runTask(AppAuthApi::verifyShareForRegister(u" 13900139000 "_s)); },
         u"/api/app/register/verify-share"_s, R"({"phone":"13900139000"})", false},
        {"register without code and device password",
         [] {
             // The empty device password and the code of three spaces count as not given: their
             // keys are left out of the body instead of being sent as empty texts. The name is
             // trimmed, while the password and the ticket keep their spaces.
             runTask(AppAuthApi::registerAccount(u" 小红 "_s, u""_s, u" pw1234 "_s, u" 13900139000 "_s, u"   "_s,
                                                 u" rt_x "_s));
         },
         u"/api/app/user/register"_s,
         R"({"register_ticket":" rt_x ","phone":"13900139000","password":" pw1234 ","display_name":"小红"})", false},
        {"register with code and device password",
         [] {
             // With both optional values given, their keys follow display_name, the code before
             // the device password, and both values are trimmed: " 123456 " is sent as "123456".
             runTask(AppAuthApi::registerAccount(u"小红"_s, u" newdev "_s, u"pw1234"_s, u"13900139000"_s,
                                                 u" 123456 "_s, u"rt_x"_s));
         },
         u"/api/app/user/register"_s,
         R"({"register_ticket":"rt_x","phone":"13900139000","password":"pw1234","display_name":"小红",)"
         R"("sms_code":"123456","new_device_password":"newdev"})",
         false},
        {"resetPasswordWithSms",
         [] { runTask(AppAuthApi::resetPasswordWithSms(u" 000000 "_s, u" np "_s, u" 13800138000 "_s)); },
         u"/api/app/password/reset-sms"_s, R"({"phone":"13800138000","code":"000000","new_password":" np "})",
         false},
        {"changePassword", [] { runTask(AppAuthApi::changePassword(u" wrong "_s, u" new "_s)); },
         u"/api/app/user/change-password"_s, R"({"current_password":" wrong ","new_password":" new "})", true},
        {"changePhone without code", [] { runTask(AppAuthApi::changePhone(u" 13900139000 "_s, u" pw "_s, u" "_s)); },
         u"/api/app/user/change-phone"_s, R"({"new_phone":"13900139000","password":" pw "})", true},
        {"changePhone with code", [] { runTask(AppAuthApi::changePhone(u"13900139000"_s, u"pw"_s, u" 000000 "_s)); },
         u"/api/app/user/change-phone"_s, R"({"new_phone":"13900139000","password":"pw","sms_code":"000000"})",
         true},
        {"changeDisplayName", [] { runTask(AppAuthApi::changeDisplayName(u"  新名字 "_s)); },
         u"/api/app/user/display-name"_s, R"({"display_name":"新名字"})", true},
        {"deleteAccount", [] { runTask(AppAuthApi::deleteAccount(u" wrong "_s)); },
         u"/api/app/user/delete-account"_s, R"({"password":" wrong "})", true},
    };
    for (const Row &row : rows) {
        // onlyRequest() expects a single entry for the path, and several rows share one, such as
        // the three for /api/app/sms/send, so every row starts from an empty journal.
        sim().clearJournal();
        row.call();
        const cloudsim::JournalEntry e = onlyRequest(row.path);
        EXPECT_EQ(e.method, QByteArray("POST")) << row.name;
        EXPECT_EQ(e.body, row.body) << row.name;
        EXPECT_EQ(e.header("Content-Type"), std::optional<QByteArray>("application/json")) << row.name;
        if (row.authorised)
            EXPECT_EQ(e.header("Authorization"), std::optional<QByteArray>("Bearer " + token.toUtf8())) << row.name;
        else
            EXPECT_EQ(e.header("Authorization"), std::nullopt) << row.name;
        // None of these succeeds against the stand-in: the session is untouched.
        ASSERT_TRUE(AppAuthApi::current()) << row.name;
        EXPECT_EQ(AppAuthApi::current()->userToken(), token) << row.name;
    }

    // The profile calls are authorised GETs without a body.
    sim().clearJournal();
    // Both calls read the same path, which is why the journal is expected to hold two entries for
    // it.
    runTask(AppAuthApi::probeToken());
    runTask(AppAuthApi::refreshProfile());
    for (const cloudsim::JournalEntry &e : sim().journal(u"/api/app/user/profile"_s)) {
        EXPECT_EQ(e.method, QByteArray("GET"));
        EXPECT_TRUE(e.body.isEmpty());
        EXPECT_EQ(e.header("Authorization"), std::optional<QByteArray>("Bearer " + token.toUtf8()));
    }
    // The loop above checks nothing if the journal is empty, so this count is what proves that
    // both requests were made.
    EXPECT_EQ(sim().journal(u"/api/app/user/profile"_s).size(), 2);
}

// No test step signs in here, so the first calls meet an empty session. changePhone and
// changeDisplayName return the failure text itself, the password change and the deletion return it
// as the result's message, and the probe answers invalid instead of unknown.
TEST_F(AccountsTest, SignedOutCallsThatNeedASessionSendNothing) {
    EXPECT_EQ(runTask(AppAuthApi::changePassword(u"a"_s, u"b"_s)).message, u"当前未登录"_s);
    EXPECT_EQ(runTask(AppAuthApi::changePhone(u"13900139000"_s, u"pw"_s, u"1"_s)), u"当前未登录"_s);
    EXPECT_EQ(runTask(AppAuthApi::changeDisplayName(u"x"_s)), u"当前未登录"_s);
    const AppAuthResult del = runTask(AppAuthApi::deleteAccount(u"pw"_s));
    EXPECT_FALSE(del.ok);
    EXPECT_EQ(del.message, u"当前未登录"_s);
    EXPECT_EQ(runTask(AppAuthApi::probeToken()), AppTokenProbe::invalid);
    EXPECT_EQ(runTask(AppAuthApi::refreshProfile()), std::nullopt);
    // An empty token counts as signed out.
    AppAuthApi::setCurrent(AppUserSession({}, kPhone, kPhone, u"user"_s, {}, AppMembership::defaults()));
    EXPECT_EQ(runTask(AppAuthApi::probeToken()), AppTokenProbe::invalid);
    EXPECT_EQ(runTask(AppAuthApi::changeDisplayName(u"x"_s)), u"当前未登录"_s);
    // A phone-change code without a session goes out unauthorised.
    runTask(AppAuthApi::sendSmsCode(u"13900139000"_s, u"change_phone"_s));
    // Counts the requests of the whole test over all paths. The single entry is the code request
    // just above, so none of the earlier calls reached the cloud.
    EXPECT_EQ(sim().journal().size(), 1);
    EXPECT_EQ(sim().journal().value(0).header("Authorization"), std::nullopt);
}

// ---- the token probe ----

TEST_F(AccountsTest, ProbeTokenVerdicts) {
    // Each row: the cloud's own answer (scripted through the account) or a
    // forced reply, and the verdict.
    struct Row {
        const char *name;
        // Edits the account before the probe, so that the simulated cloud produces the refusal by
        // its own rules.
        std::function<void(cloudsim::SimUser &)> account;
        // Without a value the simulated cloud answers by itself; with one, that reply is forced
        // for the profile path.
        std::optional<Fault> reply;
        AppTokenProbe expected;
    };
    const auto none = [](cloudsim::SimUser &) {};
    // Status 200 alone makes a token valid, even if the body cannot be parsed. Invalid needs
    // status 403 together with the number 1001: the text "1001", the same code under 401, and 403
    // with 1003 all stay unknown, as do server errors and dropped connections.
    const QList<Row> rows = {
        {"200", none, std::nullopt, AppTokenProbe::valid},
        {"200 with a body that is no JSON", none, Fault::notJson(200), AppTokenProbe::valid},
        {"403/1001: token unknown to the cloud", [](cloudsim::SimUser &u) { u.tokens.clear(); }, std::nullopt,
         AppTokenProbe::invalid},
        {"403/1003: account disabled", [](cloudsim::SimUser &u) { u.disabled = true; }, std::nullopt,
         AppTokenProbe::unknown},
        {"403 without code", none, Fault::status(403, R"({"message":"no"})"), AppTokenProbe::unknown},
        {"403 with code 1001 as text", none, Fault::status(403, R"({"code":"1001"})"), AppTokenProbe::unknown},
        {"401 with code 1001", none, Fault::status(401, R"({"code":1001})"), AppTokenProbe::unknown},
        {"500", none, Fault::status(500, "{}"), AppTokenProbe::unknown},
        {"connection dropped", none, Fault::drop(), AppTokenProbe::unknown},
    };
    for (const Row &row : rows) {
        // The order of these steps matters. The new account supplies the token that
        // signInDirectly() stores, and the row's edit, such as clearing the tokens, has to come
        // after the account was added. Old faults go first so that a forced reply does not reach
        // into the next row.
        addFirstUser();  // a fresh account for every row
        sim().clearFaults();
        signInDirectly();
        row.account(*sim().user(kPhone));
        if (row.reply) sim().addFault(u"/api/app/user/profile"_s, *row.reply);
        EXPECT_EQ(runTask(AppAuthApi::probeToken()), row.expected) << row.name;
        // The probe never changes the session.
        ASSERT_TRUE(AppAuthApi::current()) << row.name;
        EXPECT_EQ(AppAuthApi::current()->userToken(), token) << row.name;
    }
}

TEST_F(AccountsTest, AnAccountCallEndsAfterFifteenSecondsOnTheAppClock) {
    // Created before the call, so the deadline runs on this clock and the test does not wait in
    // real time.
    FakeClock clock;
    signInDirectly();
    sim().addFault(u"/api/app/user/profile"_s, Fault::hang());
    Running<AppTokenProbe> probe(AppAuthApi::probeToken());
    // The clock may only move once the request has reached the cloud; otherwise the advance could
    // fall before the call has begun.
    ASSERT_TRUE(waitUntil([&] { return sim().journal(u"/api/app/user/profile"_s).size() == 1; }));
    // One millisecond short of the limit. Pumping events gives a call that ends too early the
    // chance to do so before done() is checked; the next step of 1 brings the total to exactly
    // 15,000.
    clock.advance(14'999);
    pumpEvents(50);
    EXPECT_FALSE(probe.done());
    clock.advance(1);
    EXPECT_EQ(probe.take(), AppTokenProbe::unknown);

    // The same deadline ends a sign-in with its failure text.
    sim().addFault(u"/api/app/login"_s, Fault::hang());
    Running<AppAuthResult> login(AppAuthApi::login(kPhone, kPassword));
    ASSERT_TRUE(waitUntil([&] { return sim().journal(u"/api/app/login"_s).size() == 1; }));
    clock.advance(15'000);
    const AppAuthResult r = login.take();
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.startsWith(u"登录请求失败: "_s)) << r.message.toStdString();
    // A sign-in that times out leaves the earlier session in place; it is not cleared when the
    // attempt starts.
    EXPECT_EQ(AppAuthApi::current()->userToken(), token);
}

// ---- failure texts ----

TEST_F(AccountsTest, RefusalsAndFailedExchangesGiveEachOperationsTexts) {
    // Each row: the call (returning the text it reports), its path, the text
    // of a refusal without message for status 400 and for status 200, and
    // the start of the failed-exchange text.
    struct Row {
        const char *name;
        // The operations return different result types; each lambda picks out the field that
        // carries the text, so one loop can compare them all.
        std::function<QString()> call;
        QString path;
        QString refused400;
        // Differs from the text for status 400 in one row only: verifyShareForRegister puts the
        // status into its text, giving "HTTP 400" and "HTTP 200".
        QString refused200;
        QString failedPrefix;
    };
    const QList<Row> rows = {
        {"login", [] { return runTask(AppAuthApi::login(kPhone, kPassword)).message; }, u"/api/app/login"_s,
         u"用户名或密码错误"_s, u"用户名或密码错误"_s, u"登录请求失败: "_s},
        {"loginWithSms", [] { return runTask(AppAuthApi::loginWithSms(u"1"_s, kPhone)).message; },
         u"/api/app/login/sms"_s, u"登录失败"_s, u"登录失败"_s, u"登录失败: "_s},
        {"sendSmsCode", [] { return runTask(AppAuthApi::sendSmsCode(kPhone, u"login"_s)).error; },
         u"/api/app/sms/send"_s, u"获取验证码失败"_s, u"获取验证码失败"_s, u"获取验证码失败: "_s},
        {"checkPhoneRegistered", [] { return runTask(AppAuthApi::checkPhoneRegistered(kPhone)).error; },
         u"/api/app/account/check"_s, u"查询失败，请稍后再试"_s, u"查询失败，请稍后再试"_s,
         u"网络不通，请稍后再试: "_s},
        {"verifyDeviceForRegister",
         [] { return runTask(AppAuthApi::verifyDeviceForRegister(u"pw"_s, kUid)).message; },
         u"/api/app/register/verify-device"_s, u"设备号或设备密码不正确"_s, u"设备号或设备密码不正确"_s,
         u"设备验证失败: "_s},
        {"verifyShareForRegister", [] { return runTask(AppAuthApi::verifyShareForRegister(kPhone)).message; },
         u"/api/app/register/verify-share"_s, u"验证失败 HTTP 400"_s, u"验证失败 HTTP 200"_s, u"网络错误："_s},
        {"register",
         [] {
             return runTask(AppAuthApi::registerAccount(u"n"_s, u""_s, u"pw1234"_s, kPhone, u""_s, u"rt"_s)).message;
         },
         u"/api/app/user/register"_s, u"注册失败"_s, u"注册失败"_s, u"注册请求失败: "_s},
        {"resetPasswordWithSms",
         [] { return runTask(AppAuthApi::resetPasswordWithSms(u"1"_s, u"pw1234"_s, kPhone)).message; },
         u"/api/app/password/reset-sms"_s, u"重设密码失败"_s, u"重设密码失败"_s, u"重设密码失败: "_s},
        {"changePassword", [] { return runTask(AppAuthApi::changePassword(kPassword, u"pw1234"_s)).message; },
         u"/api/app/user/change-password"_s, u"修改密码失败"_s, u"修改密码失败"_s, u"修改密码失败: "_s},
        {"changePhone", [] { return runTask(AppAuthApi::changePhone(u"13900139000"_s, kPassword, u"1"_s)); },
         u"/api/app/user/change-phone"_s, u"更换手机号失败"_s, u"更换手机号失败"_s, u"更换手机号失败: "_s},
        {"changeDisplayName", [] { return runTask(AppAuthApi::changeDisplayName(u"新"_s)); },
         u"/api/app/user/display-name"_s, u"修改用户名失败"_s, u"修改用户名失败"_s, u"修改用户名失败: "_s},
        {"deleteAccount", [] { return runTask(AppAuthApi::deleteAccount(kPassword)).message; },
         u"/api/app/user/delete-account"_s, u"注销失败"_s, u"注销失败"_s, u"注销失败: "_s},
    };
    for (const Row &row : rows) {
        signInDirectly();
        // A copy, since it is compared with the current session after all replies of the row have
        // been played.
        const AppUserSession before = *AppAuthApi::current();
        // Success needs both a good status and code 0: status 200 without a code is refused, and
        // so is code 0 under status 500. A message in the reply wins over the operation's own
        // text. For the 500 case only the text that names the status has to be adapted.
        const QList<std::pair<Fault, QString>> cases = {
            {Fault::status(400, R"({"code":7})"), row.refused400},
            {Fault::status(400, R"({"code":7,"message":"云端说不行"})"), u"云端说不行"_s},
            {Fault::status(200, R"({"message":"有消息没代码"})"), u"有消息没代码"_s},
            {Fault::status(500, R"({"code":0})"), row.refused400 == u"验证失败 HTTP 400"_s ? u"验证失败 HTTP 500"_s
                                                                                       : row.refused400},
            {Fault::notJson(200), row.refused200},
        };
        for (const auto &[fault, expected] : cases) {
            // A forced reply stays in force until it is cleared, so each case removes the one
            // before it.
            sim().clearFaults();
            sim().addFault(row.path, fault);
            EXPECT_EQ(row.call(), expected) << row.name << " / HTTP " << fault.reply.status << " "
                                            << fault.reply.body.toStdString();
        }
        sim().clearFaults();
        sim().addFault(row.path, Fault::drop());
        const QString failed = row.call();
        // The length check demands that something follows the prefix, so a failed exchange also
        // tells its cause.
        EXPECT_TRUE(failed.startsWith(row.failedPrefix) && failed.size() > row.failedPrefix.size())
            << row.name << ": " << failed.toStdString();
        sim().clearFaults();
        // A failed operation never changes the session.
        ASSERT_TRUE(AppAuthApi::current()) << row.name;
        // Compares the contents, and then the identity of the sign-in, which is a separate notion:
        // it also holds for a session whose phone number has changed since.
        EXPECT_EQ(*AppAuthApi::current(), before) << row.name;
        EXPECT_TRUE(AppAuthApi::current()->isSameSignIn(before)) << row.name;
    }
}

// The client now trusts a CA that did not issue the cloud's certificate, so the handshake fails.
// The text must name the certificate as the cause, and the empty journal shows that the request
// with the password was not delivered.
TEST_F(AccountsTest, ACertificateFromAnotherCaFailsWithACertificateError) {
    TestCa other(u"Other CA"_s);
    CloudTestEnv::trust(other);
    const AppAuthResult r = runTask(AppAuthApi::login(kPhone, kPassword));
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.startsWith(u"登录请求失败: "_s)) << r.message.toStdString();
    EXPECT_TRUE(r.message.contains(u"证书"_s)) << r.message.toStdString();
    EXPECT_FALSE(AppAuthApi::current());
    EXPECT_TRUE(sim().journal().isEmpty());
}

// ---- successful flows ----

TEST_F(AccountsTest, RegistrationByDeviceThenSmsSignInAndPasswordReset) {
    // The 4 comes back as seatsTotal. Nobody is bound to the device yet, which gives 0 used seats
    // and the demand for a new device password.
    sim().addDevice({u"FEDCBA9876543210FEDCBA9876543210"_s, u"devpw"_s, 4, {}});
    const QString phone = u"13900139000"_s;

    PhoneCheckResult check = runTask(AppAuthApi::checkPhoneRegistered(phone));
    EXPECT_EQ(check.error, QString());
    EXPECT_EQ(check.registered, false);
    EXPECT_FALSE(check.shareInvited);

    // The device was added in upper case and without spaces in its password. The match shows that
    // the call normalises both before sending. The ticket is needed by the code request and the
    // registration that follow.
    const AppRegisterTicket t =
        runTask(AppAuthApi::verifyDeviceForRegister(u" devpw "_s, u"fedcba9876543210fedcba9876543210"_s));
    ASSERT_TRUE(t.ok) << t.message.toStdString();
    EXPECT_EQ(t.message, u"ok"_s);
    EXPECT_FALSE(t.registerTicket.isEmpty());
    EXPECT_EQ(t.seatsUsed, 0);
    EXPECT_EQ(t.seatsTotal, 4);
    EXPECT_TRUE(t.needNewDevicePassword);

    const SmsSendResult sent = runTask(AppAuthApi::sendSmsCode(phone, u"register"_s, t.registerTicket));
    EXPECT_EQ(sent.error, QString());
    EXPECT_EQ(sent.waitS, 60);
    // Asked again at once: refused, with the wait the cloud names.
    const SmsSendResult again = runTask(AppAuthApi::sendSmsCode(phone, u"register"_s, t.registerTicket));
    EXPECT_EQ(again.error, u"验证码发送太频繁，请稍后再试"_s);
    // Only a range is checked, because time may pass between the two requests and the remaining
    // wait can be less than 60.
    EXPECT_GT(again.waitS, 0);
    EXPECT_LE(again.waitS, 60);

    const AppAuthResult reg =
        runTask(AppAuthApi::registerAccount(u" 小红 "_s, u"newdev"_s, u"pw1234"_s, phone, u"123456"_s, t.registerTicket));
    ASSERT_TRUE(reg.ok) << reg.message.toStdString();
    EXPECT_EQ(reg.message, u"注册成功"_s);
    ASSERT_TRUE(reg.session);
    EXPECT_EQ(reg.session->username(), phone);
    EXPECT_EQ(reg.session->displayName(), u"小红"_s);
    EXPECT_EQ(reg.session->boundUids(), QStringList{u"FEDCBA9876543210FEDCBA9876543210"_s});
    EXPECT_EQ(AppAuthApi::current(), reg.session);
    newProcess();
    // Registration signs in and stores the session by itself, so a restart finds it without a
    // separate login.
    EXPECT_EQ(AppAuthApi::restoreSession(), reg.session);

    check = runTask(AppAuthApi::checkPhoneRegistered(phone));
    EXPECT_EQ(check.registered, true);

    // SMS sign-in as the first account: a new session replaces the current one.
    ASSERT_EQ(runTask(AppAuthApi::sendSmsCode(kPhone, u"login"_s)).error, QString());
    const AppAuthResult sms = runTask(AppAuthApi::loginWithSms(u" 123456 "_s, u" 13800138000 "_s));
    ASSERT_TRUE(sms.ok) << sms.message.toStdString();
    EXPECT_EQ(sms.message, u"ok"_s);
    EXPECT_EQ(AppAuthApi::current()->username(), kPhone);
    // The registered account was still the current one at this point. The new session has replaced
    // it and counts as a different sign-in.
    EXPECT_FALSE(AppAuthApi::current()->isSameSignIn(*reg.session));

    // Password reset signs in with the session of the reply.
    ASSERT_EQ(runTask(AppAuthApi::sendSmsCode(kPhone, u"reset"_s)).error, QString());
    const AppAuthResult reset = runTask(AppAuthApi::resetPasswordWithSms(u"123456"_s, u"pw5678"_s, kPhone));
    ASSERT_TRUE(reset.ok) << reset.message.toStdString();
    EXPECT_EQ(reset.message, u"ok"_s);
    EXPECT_EQ(AppAuthApi::current(), reset.session);
    // Signing in with the new password proves that the cloud changed it, which the session from
    // the reset does not show.
    EXPECT_TRUE(runTask(AppAuthApi::login(kPhone, u"pw5678"_s)).ok);
}

TEST_F(AccountsTest, ShareInvitationAndOddReplies) {
    const QString phone = u"13700137000"_s;
    sim().addShareInvite(phone, kUid);
    const PhoneCheckResult check = runTask(AppAuthApi::checkPhoneRegistered(phone));
    // An invitation does not make the number registered; the two answers are independent.
    EXPECT_EQ(check.registered, false);
    EXPECT_TRUE(check.shareInvited);
    const ShareTicketResult share = runTask(AppAuthApi::verifyShareForRegister(phone));
    EXPECT_EQ(share.message, QString());
    ASSERT_TRUE(share.ticket);
    EXPECT_TRUE(share.ticket->startsWith(u"rt_"_s));

    // 404 means registered, whatever the body.
    sim().addFault(u"/api/app/account/check"_s, Fault::notJson(404));
    const PhoneCheckResult notFound = runTask(AppAuthApi::checkPhoneRegistered(phone));
    EXPECT_EQ(notFound.error, QString());
    EXPECT_EQ(notFound.registered, true);
    EXPECT_FALSE(notFound.shareInvited);
    // Success without "registered": not registered.
    sim().clearFaults();
    sim().addFault(u"/api/app/account/check"_s, Fault::status(200, R"({"code":0})"));
    EXPECT_EQ(runTask(AppAuthApi::checkPhoneRegistered(phone)).registered, false);

    // A success without a ticket is a failure that names the status.
    sim().clearFaults();
    sim().addFault(u"/api/app/register/verify-share"_s, Fault::status(200, R"({"code":0,"register_ticket":""})"));
    const ShareTicketResult empty = runTask(AppAuthApi::verifyShareForRegister(phone));
    EXPECT_EQ(empty.message, u"验证失败 HTTP 200"_s);
    EXPECT_EQ(empty.ticket, std::nullopt);

    // Counts given as texts.
    struct Seats {
        // A count is read leniently: the text "3" gives 3, a text that is no number gives 0, and
        // 2.9 is cut to 2 and not rounded. The odd value does not make the reply a failure.
        const char *body;
        qint64 used;
    } seats[] = {
        {R"({"code":0,"register_ticket":"rt","seats_used":"3","seats_total":5})", 3},
        {R"({"code":0,"register_ticket":"rt","seats_used":"three","seats_total":5})", 0},
        {R"({"code":0,"register_ticket":"rt","seats_used":2.9,"seats_total":5})", 2},
    };
    for (const Seats &s : seats) {
        sim().clearFaults();
        sim().addFault(u"/api/app/register/verify-device"_s, Fault::status(200, s.body));
        const AppRegisterTicket t = runTask(AppAuthApi::verifyDeviceForRegister(u"pw"_s, kUid));
        EXPECT_TRUE(t.ok) << s.body;
        EXPECT_EQ(t.seatsUsed, s.used) << s.body;
        EXPECT_EQ(t.seatsTotal, 5) << s.body;
        // None of the bodies mentions a new device password, and a missing field reads as not
        // needed.
        EXPECT_FALSE(t.needNewDevicePassword) << s.body;
    }

    // The wait before a new code: resend_s first, then retry_after, read on
    // refusals too.
    struct Wait {
        // The wait is read apart from the outcome. 45 wins over 9 when both are given, a null
        // resend_s falls through to retry_after, where 9.7 is cut to 9, and with neither, or with
        // no JSON at all, the wait is 0.
        int status;
        const char *body;
        qint64 waitS;
        bool sent;
    } waits[] = {
        {200, R"({"code":0,"resend_s":45,"retry_after":9})", 45, true},
        {200, R"({"code":0,"resend_s":null,"retry_after":9.7})", 9, true},
        {200, R"({"code":0})", 0, true},
        {429, R"({"code":2003,"retry_after":60})", 60, false},
        {502, "<html></html>", 0, false},
    };
    for (const Wait &w : waits) {
        sim().clearFaults();
        // The 502 row takes its reply from notJson(); its own body text only labels the row in a
        // failure message.
        sim().addFault(u"/api/app/sms/send"_s,
                       w.status == 502 ? Fault::notJson(502) : Fault::status(w.status, w.body));
        const SmsSendResult r = runTask(AppAuthApi::sendSmsCode(phone, u"login"_s));
        EXPECT_EQ(r.waitS, w.waitS) << w.body;
        // The refusals carry no message, so the operation's own text is expected for both of them.
        EXPECT_EQ(r.error, w.sent ? QString() : u"获取验证码失败"_s) << w.body;
    }
}

TEST_F(AccountsTest, AccountChangesWhileSignedInAreStored) {
    ASSERT_TRUE(runTask(AppAuthApi::login(kPhone, kPassword)).ok);
    const AppUserSession signedIn = *AppAuthApi::current();

    const AppAuthResult pw = runTask(AppAuthApi::changePassword(kPassword, u"pw5678"_s));
    EXPECT_TRUE(pw.ok);
    EXPECT_EQ(pw.message, u"密码修改成功"_s);
    // Changing the password keeps the token and the rest of the session, so the user stays signed
    // in.
    EXPECT_EQ(pw.session, signedIn);

    EXPECT_EQ(runTask(AppAuthApi::changeDisplayName(u" 大明 "_s)), QString());
    EXPECT_EQ(AppAuthApi::current()->displayName(), u"大明"_s);  // as the cloud returns it
    // A success without "display_name" keeps the name as passed, untrimmed.
    sim().addFault(u"/api/app/user/display-name"_s, Fault::status(200, R"({"code":0})").count(1));
    EXPECT_EQ(runTask(AppAuthApi::changeDisplayName(u" 老明 "_s)), QString());
    EXPECT_EQ(AppAuthApi::current()->displayName(), u" 老明 "_s);

    ASSERT_EQ(runTask(AppAuthApi::sendSmsCode(u"13900139000"_s, u"change_phone"_s)).error, QString());
    // Uses the new password, which also confirms that the cloud took over the change made above.
    EXPECT_EQ(runTask(AppAuthApi::changePhone(u"13900139000"_s, u"pw5678"_s, u"123456"_s)), QString());
    EXPECT_EQ(AppAuthApi::current()->username(), u"13900139000"_s);
    // The phone number is not what identifies a sign-in: username() has changed, but the token has
    // not, and that still counts as the same one.
    EXPECT_TRUE(AppAuthApi::current()->isSameSignIn(signedIn));
    EXPECT_EQ(AppAuthApi::current()->userToken(), signedIn.userToken());

    // The account is looked up by its new number, since the phone change moved it in the cloud
    // too.
    sim().user(u"13900139000"_s)->membership = goldPlan();
    const std::optional<AppMembership> plan = runTask(AppAuthApi::refreshProfile());
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->level, u"gold"_s);
    EXPECT_EQ(AppAuthApi::current()->membership(), *plan);

    const AppUserSession latest = *AppAuthApi::current();
    newProcess();
    // One restart checks that the changed name, number and plan were all written to disk. It also
    // puts the session back in memory, which the deletion below needs.
    EXPECT_EQ(AppAuthApi::restoreSession(), latest);

    const AppAuthResult del = runTask(AppAuthApi::deleteAccount(u"pw5678"_s));
    EXPECT_TRUE(del.ok);
    EXPECT_EQ(del.message, u"账号已注销"_s);
    EXPECT_EQ(del.session, std::nullopt);
    // The account screen signs out afterwards; the session is still here.
    EXPECT_EQ(AppAuthApi::current(), latest);
}

// ---- results that come back after the sign-in changed ----

TEST_F(AccountsTest, ParallelChangesOfOneSignInKeepEachOthersResults) {
    signInDirectly();
    sim().addFault(u"/api/app/user/profile"_s, Fault::delay(300));
    Running<std::optional<AppMembership>> refresh(AppAuthApi::refreshProfile());
    // The request has to be with the cloud, its reply still held back, before the session is
    // changed; otherwise the two changes would not overlap.
    ASSERT_TRUE(waitUntil([&] { return sim().journal(u"/api/app/user/profile"_s).size() == 1; }));
    // Meanwhile the device list refresh stores new numbers.
    const QStringList uids{kUid, u"FEDCBA9876543210FEDCBA9876543210"_s};
    // Goes from one device number to two while the refresh is waiting. If the refresh wrote back
    // the session it had seen at its start, the list would fall back to the single number, so it
    // has to add the plan to the session current when the reply arrives.
    AppAuthApi::saveSession(AppAuthApi::current()->copyWith(std::nullopt, std::nullopt, uids));
    const std::optional<AppMembership> plan = refresh.take();
    ASSERT_TRUE(plan);
    EXPECT_EQ(AppAuthApi::current()->membership(), *plan);
    EXPECT_EQ(AppAuthApi::current()->boundUids(), uids);
    // The copy on disk is checked separately, since a late write could lose one of the changes
    // there even if memory holds both.
    newProcess();
    const std::optional<AppUserSession> stored = AppAuthApi::restoreSession();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->boundUids(), uids);
    EXPECT_EQ(stored->membership(), *plan);
}

TEST_F(AccountsTest, ResultsForAnEarlierSignInAreNotAppliedToTheNextOne) {
    cloudsim::SimUser other;
    other.phone = u"13600136000"_s;
    other.password = u"other-pw"_s;
    other.displayName = u"阿强"_s;
    sim().addUser(other);  // no plan: the reply leaves it out

    struct Row {
        const char *name;
        QString path;
        // Returns a task that has not been waited for, so the loop can switch accounts while the
        // call is pending. The lambdas capture nothing, so a suspended call does not depend on the
        // closure it came from.
        std::function<QCoro::Task<QString>()> start;
    };
    const QList<Row> rows = {
        {"refreshProfile", u"/api/app/user/profile"_s,
         []() -> QCoro::Task<QString> {
             const std::optional<AppMembership> m = co_await AppAuthApi::refreshProfile();
             co_return m ? u"plan"_s : u"none"_s;
         }},
        {"changeDisplayName", u"/api/app/user/display-name"_s,
         []() -> QCoro::Task<QString> { co_return co_await AppAuthApi::changeDisplayName(u"旧账号的新名字"_s); }},
        {"changePhone", u"/api/app/user/change-phone"_s,
         []() -> QCoro::Task<QString> {
             co_return co_await AppAuthApi::changePhone(u"13500135000"_s, kPassword, u"123456"_s);
         }},
    };
    for (const Row &row : rows) {
        AppAuthApi::clearSession();
        ASSERT_TRUE(runTask(AppAuthApi::login(kPhone, kPassword)).ok) << row.name;
        // The phone change sends a code, so one is requested for the new number first, while the
        // first account is signed in and before the delay is set up.
        if (row.path.endsWith(u"change-phone"_s)) {
            ASSERT_EQ(runTask(AppAuthApi::sendSmsCode(u"13500135000"_s, u"change_phone"_s)).error, QString());
        }
        sim().clearFaults();
        // Limited to one request, so only the late call is held back and later requests to the
        // path are answered normally.
        sim().addFault(row.path, Fault::delay(300).count(1));
        sim().clearJournal();
        Running<QString> late(row.start());
        // Makes sure that the request left with the first account's token; the switch below then
        // happens while its reply is on the way.
        ASSERT_TRUE(waitUntil([&] { return sim().journal(row.path).size() == 1; })) << row.name;

        // Signed out and in as someone else before the reply arrives.
        AppAuthApi::clearSession();
        const AppAuthResult b = runTask(AppAuthApi::login(u"13600136000"_s, u"other-pw"_s));
        ASSERT_TRUE(b.ok) << row.name;
        const QString outcome = late.take();
        // The rename and the phone change were carried out by the cloud, so they report success
        // with an empty text although the local session ignores them. A plan fetched for the
        // earlier account is of no use to the caller, so refreshProfile gives none.
        if (row.path.endsWith(u"profile"_s)) EXPECT_EQ(outcome, u"none"_s);
        else EXPECT_EQ(outcome, QString()) << row.name << ": " << outcome.toStdString();

        EXPECT_EQ(AppAuthApi::current(), b.session) << row.name;
        // The second account has no plan, so the gold plan of the first one would stand out here
        // if the late reply had been applied.
        EXPECT_EQ(AppAuthApi::current()->membership(), AppMembership::defaults()) << row.name;
        newProcess();
        // The stored session must still be the second account's as well, or the next start would
        // bring back data of the first.
        EXPECT_EQ(AppAuthApi::restoreSession(), b.session) << row.name;
        // Put the first account back as it was for the next row.
        if (cloudsim::SimUser *moved = sim().user(u"13500135000"_s)) moved->phone = kPhone;
        if (cloudsim::SimUser *first = sim().user(kPhone)) first->displayName = u"小明"_s;
    }
}

}  // namespace

// Every call that changes something at the cloud reaches it at most once:
// against a stand-in that reads the request and then closes the connection
// without an answer (in good order, and by abort), each call is seen once in
// the stand-in's journal and ends with the text it gives for a network
// failure. Qt's transport would otherwise send it again on a new connection,
// as it still does for reads.
#include "cloud/app_auth_api.h"
#include "cloud/cloud_clients.h"
#include "cloud/cloud_http.h"
#include "cloud/device_reboot_api.h"
#include "cloud/feedback_api.h"
#include "cloud/sentry_alerts.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/fake_clock.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Qt::Literals::StringLiterals;
using cloudsim::Fault;

namespace {

const QString kAtMostOncePhone = u"13800138000"_s;
const QString kAtMostOncePassword = u"secret-1"_s;
// Upper-case already, since devicePath and the expected printed lines use it unchanged.
const QString kAtMostOnceUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
// One key in two places: an entry of newKeys and the folder name in the clip path given to
// playedPath. The two must match, or the row would not show the key being taken out.
const QString kKey = u"2024-05-01_12-34-56"_s;
// What CloudHttp::send raises for such a request; each call puts it into
// its own text.
const QString kFailure = u"网络请求失败(127.0.0.1): connection closed before the answer; not sent again"_s;

// The tail needs its own leading slash: "/reboot" gives
// /api/app/device/0123456789ABCDEF0123456789ABCDEF/reboot.
QString devicePath(const char *tail) { return u"/api/app/device/"_s + kAtMostOnceUid + QString::fromLatin1(tail); }

// Rows compare results as text, so calls that answer with a bool go through here.
QString flag(bool value) { return value ? u"true"_s : u"false"_s; }

// Member order matters: env is built from cloud and so must follow it, and home, declared first,
// is destroyed last. GoogleTest runs TearDown before any member is destroyed, so the resets there
// still find the simulated cloud in place.
class AtMostOnceTest : public testing::Test {
protected:
    TempHome home;
    FakeClock clock;  // no deadline ends a call early, however slow the machine
    CloudSimInstance cloud;
    CloudTestEnv env{cloud};
    // Comes from addUser in SetUp. signIn puts it into the session, so the simulated cloud knows
    // the caller without a login request.
    QString token;

    // The API classes keep their state in statics that outlive a single test, so they are reset
    // before anything is set up. The binding is then entered on both sides: the user lists the
    // device number, and the device lists the user's phone.
    void SetUp() override {
        L10n::resetForTests();
        AppAuthApi::resetForTests();
        FeedbackApi::resetForTests();
        SentryAlerts::resetForTests();
        LogBuffer::resetForTests();
        cloudsim::SimUser user;
        user.phone = kAtMostOncePhone;
        user.password = kAtMostOncePassword;
        user.boundUids = {kAtMostOnceUid};
        token = sim().addUser(user);
        sim().addDevice({kAtMostOnceUid, u"Device-pw1"_s, 4, {kAtMostOncePhone}});
    }
    // Clients are reset first, while the simulated cloud still exists. Events are pumped last,
    // after all resets and before the fixture's members go away.
    void TearDown() override {
        CloudClients::resetForTests();
        FeedbackApi::resetForTests();
        SentryAlerts::resetForTests();
        AppAuthApi::resetForTests();
        pumpEvents(0);
    }

    cloudsim::CloudSim &sim() { return cloud.sim(); }
    // Sets the session in memory without a login request. A real login would add an entry to the
    // journal, and in the login row it would run into the fault itself.
    void signIn() {
        AppAuthApi::setCurrent(AppUserSession(token, kAtMostOncePhone, kAtMostOncePhone, u"user"_s, {kAtMostOnceUid},
                                              AppMembership::defaults()));
    }
};

// Runs 25 rows under two kinds of cut, 50 runs in all. Each run checks three things: the text the
// caller gets, the number of requests that arrived, and the line that was printed. A new call that
// changes something at the cloud belongs in this table.
TEST_F(AtMostOnceTest, ChangesAreSentOnceAndFailWithTheirNetworkText) {
    // The path serves twice, to place the fault and to count the journal entries. If it differs
    // from the path the call really uses, the fault never strikes and the count is 0 instead of 1.
    struct Row {
        const char *name;
        QString path;
        std::function<QString()> call;  // runs the call; its result as text
        QString result;
        QString line;  // printed by the failed call
    };
    // For the login path this gives "[AUTH] /api/app/login failed: " followed by kFailure.
    const auto auth = [](const QString &path) { return u"[AUTH] "_s + path + u" failed: "_s + kFailure; };
    // Feedback calls answer with this fixed text and leave out the cause, so the cause can only be
    // checked in the printed line.
    const QString feedbackNetwork = u"网络不太好，请稍后再试"_s;
    // The T9 in the path must equal the first argument of sendMessage in its row.
    const QString messagePath = u"/api/app/feedback/T9/message"_s;
    const QString consultPath = u"/api/app/feedback/consult"_s;
    const Row rows[] = {
        // sign-in, registration, verification, password reset
        {"login", u"/api/app/login"_s,
         [] { return runTask(AppAuthApi::login(kAtMostOncePhone, kAtMostOncePassword)).message; },
         u"登录请求失败: "_s + kFailure, auth(u"/api/app/login"_s)},
        {"loginWithSms", u"/api/app/login/sms"_s,
         [] { return runTask(AppAuthApi::loginWithSms(u"123456"_s, kAtMostOncePhone)).message; },
         u"登录失败: "_s + kFailure, auth(u"/api/app/login/sms"_s)},
        {"sendSmsCode", u"/api/app/sms/send"_s,
         [] { return runTask(AppAuthApi::sendSmsCode(u"13900139000"_s, u"register"_s, {})).error; },
         u"获取验证码失败: "_s + kFailure, auth(u"/api/app/sms/send"_s)},
        {"verifyDeviceForRegister", u"/api/app/register/verify-device"_s,
         [] { return runTask(AppAuthApi::verifyDeviceForRegister(u"Device-pw1"_s, kAtMostOnceUid)).message; },
         u"设备验证失败: "_s + kFailure, auth(u"/api/app/register/verify-device"_s)},
        {"verifyShareForRegister", u"/api/app/register/verify-share"_s,
         [] { return runTask(AppAuthApi::verifyShareForRegister(u"13900139000"_s)).message; },
         u"网络错误："_s + kFailure, auth(u"/api/app/register/verify-share"_s)},
        {"registerAccount", u"/api/app/user/register"_s,
         [] {
             return runTask(AppAuthApi::registerAccount(u"n"_s, {}, u"pw1234"_s, u"13900139000"_s, u"1"_s, u"rt"_s))
                 .message;
         },
         u"注册请求失败: "_s + kFailure, auth(u"/api/app/user/register"_s)},
        {"resetPasswordWithSms", u"/api/app/password/reset-sms"_s,
         [] { return runTask(AppAuthApi::resetPasswordWithSms(u"1"_s, u"pw1234"_s, kAtMostOncePhone)).message; },
         u"重设密码失败: "_s + kFailure, auth(u"/api/app/password/reset-sms"_s)},
        // account changes
        {"changePassword", u"/api/app/user/change-password"_s,
         [] { return runTask(AppAuthApi::changePassword(kAtMostOncePassword, u"pw1234"_s)).message; },
         u"修改密码失败: "_s + kFailure, auth(u"/api/app/user/change-password"_s)},
        {"changePhone", u"/api/app/user/change-phone"_s,
         [] { return runTask(AppAuthApi::changePhone(u"13900139000"_s, kAtMostOncePassword, u"1"_s)); },
         u"更换手机号失败: "_s + kFailure, auth(u"/api/app/user/change-phone"_s)},
        {"changeDisplayName", u"/api/app/user/display-name"_s,
         [] { return runTask(AppAuthApi::changeDisplayName(u"新"_s)); }, u"修改用户名失败: "_s + kFailure,
         auth(u"/api/app/user/display-name"_s)},
        {"deleteAccount", u"/api/app/user/delete-account"_s,
         [] { return runTask(AppAuthApi::deleteAccount(kAtMostOncePassword)).message; }, u"注销失败: "_s + kFailure,
         auth(u"/api/app/user/delete-account"_s)},
        // bound devices
        {"bindDevice", u"/api/app/device/bind"_s,
         [] { return runTask(AppAuthApi::bindDevice(u"Device-pw1"_s, kAtMostOnceUid, {})); },
         u"绑定请求失败: "_s + kFailure, auth(u"/api/app/device/bind"_s)},
        {"unbindDevice", u"/api/app/device/unbind"_s, [] { return runTask(AppAuthApi::unbindDevice(kAtMostOnceUid)); },
         u"解绑请求失败: "_s + kFailure, auth(u"/api/app/device/unbind"_s)},
        {"changeDevicePassword", u"/api/app/device/password"_s,
         [] { return runTask(AppAuthApi::changeDevicePassword(u"New-pw2"_s, u"Device-pw1"_s, kAtMostOnceUid)); },
         u"修改设备密码请求失败: "_s + kFailure, auth(u"/api/app/device/password"_s)},
        {"shareDevice", u"/api/app/device/share"_s,
         [] { return runTask(AppAuthApi::shareDevice(kAtMostOnceUid, u"13900139000"_s, false)).message; },
         u"网络错误："_s + kFailure, auth(u"/api/app/device/share"_s)},
        {"shareDevice revoke", u"/api/app/device/unshare"_s,
         [] { return runTask(AppAuthApi::shareDevice(kAtMostOnceUid, u"13900139000"_s, true)).message; },
         u"网络错误："_s + kFailure, auth(u"/api/app/device/unshare"_s)},
        {"uploadDeviceNames", u"/api/app/device/names"_s,
         [] {
             return flag(runTask(AppAuthApi::uploadDeviceNames({{kAtMostOnceUid, u"车"_s}})));
         },
         u"false"_s, auth(u"/api/app/device/names"_s)},
        // feedback
        {"sendMessage", messagePath, [] { return runTask(FeedbackApi::sendMessage(u"T9"_s, u"x"_s)); }, feedbackNetwork,
         u"[FEEDBACK] "_s + messagePath + u" failed: "_s + kFailure},
        {"consult", consultPath, [] { return runTask(FeedbackApi::consult(u"x"_s, u"车"_s, kAtMostOnceUid)); },
         feedbackNetwork, u"[FEEDBACK] "_s + consultPath + u" failed: "_s + kFailure},
        {"markAllRead", u"/api/app/feedback/read"_s,
         [] {
             // Starts from an unread count of 2. The expected "2" shows that a failed request
             // leaves the count alone; the result is read from unread(), not from the call.
             FeedbackApi::_publish({}, 2);
             runTask(FeedbackApi::markAllRead());
             return QString::number(FeedbackApi::unread());
         },
         u"2"_s, u"[FEEDBACK] read failed: "_s + kFailure},
        // Sentry
        {"ack", devicePath("/sentry/ack"),
         [] {
             // Starts with one new item. The expected "0" means ack clears the local count even
             // though its request fails, and does not put it back. The entry must be set on each
             // run, because the loop resets SentryAlerts before every call.
             SentryState s;
             s.newCount = 1;
             SentryAlerts::replaceAll({{kAtMostOnceUid, s}});
             runTask(SentryAlerts::ack(kAtMostOnceUid));
             return QString::number(SentryAlerts::of(kAtMostOnceUid)->newCount);
         },
         u"0"_s, u"[SENTRY] POST "_s + devicePath("/sentry/ack") + u" failed: "_s + kFailure},
        {"playedPath", devicePath("/sentry/played"),
         [] {
             // Starts with kKey as the only new key. playedPath gets a clip path and must find the
             // key in its folder name. The empty result means the key is gone locally although the
             // report failed.
             SentryState s;
             s.newCount = 1;
             s.newKeys = {kKey};
             SentryAlerts::replaceAll({{kAtMostOnceUid, s}});
             runTask(SentryAlerts::playedPath(kAtMostOnceUid, u"TeslaCam/SentryClips/"_s + kKey + u"/front.mp4"_s));
             return SentryAlerts::of(kAtMostOnceUid)->newKeys.join(u',');
         },
         QString(), u"[SENTRY] POST "_s + devicePath("/sentry/played") + u" failed: "_s + kFailure},
        {"played report", devicePath("/sentry/played"),
         [] { return flag(runTask(SentryAlerts::_sendPlayed(kAtMostOnceUid, kKey))); }, u"false"_s,
         u"[SENTRY] played "_s + kAtMostOnceUid + u' ' + kKey + u" failed: "_s + kFailure},
        {"setPrefs", devicePath("/sentry/prefs"),
         [] { return flag(runTask(SentryAlerts::setPrefs(kAtMostOnceUid, false))); }, u"false"_s,
         u"[SENTRY] POST "_s + devicePath("/sentry/prefs") + u" failed: "_s + kFailure},
        // device reboot
        {"reboot request", devicePath("/reboot"),
         [] { return runTask(DeviceRebootApi::request(kAtMostOnceUid)).message; }, u"网络不太好，请稍后再试"_s,
         u"[REBOOT] request uid="_s + kAtMostOnceUid + u" failed: "_s + kFailure},
    };
    // Close ends the connection in good order, drop aborts it. The two can surface as different
    // network errors in Qt, yet both must lead to the same kFailure text.
    for (const Fault &fault : {Fault::close(), Fault::drop()}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.name) + (fault.kind == Fault::Kind::Drop ? " / drop" : " / close"));
            // Fresh clients for every row: Qt stops sending again on
            // connections to a host after two such cuts until an exchange
            // there succeeds, which would hide a second delivery.
            AppAuthApi::resetForTests();
            FeedbackApi::resetForTests();
            SentryAlerts::resetForTests();
            CloudClients::resetForTests();
            LogBuffer::resetForTests();
            // Has to follow the resets, so that each row starts from the same fresh session
            // whatever the row before it did.
            signIn();
            // Without this the close fault of the first round would still be in place when the
            // drop round adds its own for the same path.
            sim().clearFaults();
            sim().clearJournal();
            // No count is given, so the fault stays in force: a second delivery would be cut as
            // well, but would still be entered in the journal.
            sim().addFault(row.path, fault);
            EXPECT_EQ(row.call(), row.result);
            pumpEvents(50);  // a late second delivery would show now
            // Exactly one: 0 would mean the request never reached the simulated cloud, 2 that it
            // was sent again.
            EXPECT_EQ(sim().journal(row.path).size(), 1);
            // On a mismatch the expected line is shown next to everything that was printed, as a
            // changed wording is otherwise hard to find.
            EXPECT_TRUE(printed(row.line)) << row.line.toStdString() << "\n"
                                           << printedLines().join(u'\n').toStdString();
        }
    }
}

// The counterpart to the test above: it shows that such a cut does lead to a second request where
// that is allowed, so the counts of 1 there are not just a cut that Qt never reacts to.
TEST_F(AtMostOnceTest, ReadsMaySendAgainAndGetTheirAnswer) {
    // The same cut, once: a read goes out again on a new connection and gets
    // the answer there, a POST that only asks included.
    for (const Fault &fault : {Fault::close(), Fault::drop()}) {
        SCOPED_TRACE(fault.kind == Fault::Kind::Drop ? "drop" : "close");
        AppAuthApi::resetForTests();
        signIn();
        sim().clearFaults();
        sim().clearJournal();
        // The loop variable is const, so a copy is limited to one use. The first request is cut
        // and the second one gets the normal answer; without the limit both would be cut and the
        // read would fail.
        sim().addFault(u"/api/app/device/list"_s, Fault(fault).count(1));
        sim().addFault(u"/api/app/account/check"_s, Fault(fault).count(1));

        const auto list = runTask(AppAuthApi::fetchDeviceBuildSnapshotsOrNull());
        // ASSERT, because the lines below dereference the optional and take its first element.
        ASSERT_TRUE(list.has_value());
        ASSERT_EQ(list->size(), 1);
        EXPECT_EQ(list->first().uid, kAtMostOnceUid);
        // Two entries: the request that was cut and the one that was answered.
        EXPECT_EQ(sim().journal(u"/api/app/device/list"_s).size(), 2);

        // Checks the POST that only asks. The empty error shows that the caller notices nothing of
        // the first, cut attempt.
        const PhoneCheckResult check = runTask(AppAuthApi::checkPhoneRegistered(kAtMostOncePhone));
        EXPECT_EQ(check.error, QString());
        EXPECT_EQ(check.registered, true);
        EXPECT_EQ(sim().journal(u"/api/app/account/check"_s).size(), 2);
    }
}

}  // namespace

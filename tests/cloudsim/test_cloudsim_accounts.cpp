// The stand-in's account service: sign-in, SMS codes, registration, reset,
// profile and the changes a signed-in user makes, through real HTTPS.
#include "sim_client.h"

#include <gtest/gtest.h>

#include <QJsonArray>

using namespace cloudsim;
using namespace Qt::Literals::StringLiterals;

namespace {

// This number is both the account's phone and its sign-in name: logins send it as username and
// replies return it there. Other tests count on 13900139000 and similar numbers having no account,
// so adding one of those to SetUp would break the cases that expect an unknown or free phone.
const QString kPhone = u"13800138000"_s;
const QString kUid = u"0123456789ABCDEF0123456789ABCDEF"_s;

// GoogleTest builds a new fixture for each test, so each starts with its own simulated cloud
// holding one user, Alice, and can disable, rename or delete her without affecting the next.
// Requests go through client to cloud over HTTPS, while sim() reaches the service's state directly
// to arrange a situation or inspect a result. The usual pattern is to prepare through sim(), send
// requests, then compare HTTP status, the code in the JSON body and the stored state.
class CloudSimAccounts : public ::testing::Test {
protected:
    void SetUp() override {
        SimUser u;
        u.phone = kPhone;
        u.password = u"secret1"_s;
        u.displayName = u"Alice"_s;
        u.boundUids = {kUid};
        // Both members are read back by tests: the login test looks for gold, the profile test for
        // 1000.
        u.membership = QJsonObject{{u"level"_s, u"gold"_s}, {u"quota_bytes"_s, 1000}};
        // addUser hands back a token that already works as a bearer, so tests can call signed-in
        // endpoints without logging in first.
        token = cloud.sim().addUser(u).toLatin1();
        // Fixing the code lets request bodies spell out 246810. A code must still have been sent
        // first: the change-phone case that skips the send is refused even with these digits.
        sim().setFixedSmsCode(u"246810"_s);
    }
    CloudSim &sim() { return cloud.sim(); }
    // Leaving out the bearer makes the call signed out, which the refusal tests use on purpose.
    SimReply post(const QString &path, const QJsonObject &body, const QByteArray &bearer = {}) {
        return client.post(cloud, path, body, bearer);
    }
    SimReply profile(const QByteArray &bearer) { return client.get(cloud, u"/api/app/user/profile"_s, bearer); }

    // Members are destroyed in reverse order, so the client goes away before the cloud it talks
    // to.
    CloudSimInstance cloud;
    SimClient client;
    QByteArray token;
};

TEST_F(CloudSimAccounts, PasswordSignIn) {
    struct Case {
        const char *name;
        QByteArray body;
        int status;
        int code;
    };
    // A wrong password and an unknown user must give the same status and code, so these do not
    // tell a caller which numbers are registered. Bodies that are not a usable JSON object, or
    // lack a field, are 400 instead of 401.
    const Case cases[] = {
        {"right password, name with blanks", R"({"username":" 13800138000 ","password":"secret1"})", 200, 0},
        {"wrong password", R"({"username":"13800138000","password":"secret2"})", 401, codes::wrongCredentials},
        {"unknown user", R"({"username":"13900139000","password":"secret1"})", 401, codes::wrongCredentials},
        {"password missing", R"({"username":"13800138000"})", 400, codes::badRequest},
        {"body not JSON", "username=13800138000", 400, codes::badRequest},
        {"body a JSON array", "[]", 400, codes::badRequest},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The raw send is used because post() takes a QJsonObject and could not carry a form
        // string or a JSON array.
        const SimReply r =
            client.send(cloud.url(u"/api/app/login"_s), "POST", c.body, {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.code(), c.code);
        EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
        EXPECT_FALSE(r.message().isEmpty());
    }

    // A successful login returns the profile along with the token. SetUp sets no role, so "user"
    // here is the default.
    const SimReply ok = post(u"/api/app/login"_s, {{u"username"_s, kPhone}, {u"password"_s, u"secret1"_s}});
    const QJsonObject o = ok.json();
    EXPECT_EQ(o.value(u"username"_s).toString(), kPhone);
    EXPECT_EQ(o.value(u"display_name"_s).toString(), u"Alice"_s);
    EXPECT_EQ(o.value(u"role"_s).toString(), u"user"_s);
    EXPECT_EQ(o.value(u"bound_uids"_s).toArray(), QJsonArray{kUid});
    EXPECT_EQ(o.value(u"membership"_s).toObject().value(u"level"_s).toString(), u"gold"_s);
    // A new token per sign-in; the earlier one stays valid.
    const QByteArray second = o.value(u"user_token"_s).toString().toLatin1();
    EXPECT_FALSE(second.isEmpty());
    EXPECT_NE(second, token);
    EXPECT_EQ(profile(second).status, 200);
    EXPECT_EQ(profile(token).status, 200);

    // The pointer leads to the service's own record, so the next login sees the change. The
    // password is still right, which shows that a disabled account gets its own 403 and not the
    // 401 for bad credentials.
    sim().user(kPhone)->disabled = true;
    const SimReply disabled = post(u"/api/app/login"_s, {{u"username"_s, kPhone}, {u"password"_s, u"secret1"_s}});
    EXPECT_EQ(disabled.status, 403);
    EXPECT_EQ(disabled.code(), codes::accountDisabled);
}

TEST_F(CloudSimAccounts, ProfileChecksTheBearerToken) {
    struct Case {
        const char *name;
        QList<QPair<QByteArray, QByteArray>> headers;
        int status;
        int code;
    };
    // The split is between presenting no bearer token, 401, and presenting one that is not known,
    // 403. A Basic header counts as presenting none.
    const Case cases[] = {
        {"no header", {}, 401, codes::notSignedIn},
        {"not a bearer", {{"Authorization", "Basic abc"}}, 401, codes::notSignedIn},
        {"unknown token", {{"Authorization", "Bearer nope"}}, 403, codes::tokenInvalid},
        {"valid token", {{"Authorization", "Bearer " + token}}, 200, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SimReply r = client.send(cloud.url(u"/api/app/user/profile"_s), "GET", {}, c.headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.code(), c.code);
    }
    const QJsonObject o = profile(token).json();
    EXPECT_EQ(o.value(u"username"_s).toString(), kPhone);
    // Only sign-in style replies hand out a token; the profile must not repeat it.
    EXPECT_FALSE(o.contains(u"user_token"_s));
    EXPECT_EQ(o.value(u"membership"_s).toObject().value(u"quota_bytes"_s).toInt(), 1000);

    // A user without a plan gets no "membership" member at all.
    sim().user(kPhone)->membership.reset();
    EXPECT_FALSE(profile(token).json().contains(u"membership"_s));

    // The token was issued before the account was disabled and is still recognised, so the answer
    // is accountDisabled and not tokenInvalid.
    sim().user(kPhone)->disabled = true;
    const SimReply r = profile(token);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.code(), codes::accountDisabled);
}

TEST_F(CloudSimAccounts, SmsSignInWithResendLimit) {
    const QJsonObject send{{u"phone"_s, kPhone}, {u"purpose"_s, u"login"_s}};
    const SimReply first = post(u"/api/app/sms/send"_s, send);
    EXPECT_EQ(first.code(), 0);
    EXPECT_EQ(first.json().value(u"resend_s"_s).toInt(), 60);
    EXPECT_EQ(sim().lastSmsCode(kPhone, u"login"_s).value_or(QString()), u"246810"_s);

    // The second request follows at once, so the full 60 seconds are still reported as the wait. A
    // refusal carries retry_after and leaves out resend_s, which belongs to a successful send.
    const SimReply again = post(u"/api/app/sms/send"_s, send);
    EXPECT_EQ(again.status, 429);
    EXPECT_EQ(again.code(), codes::smsTooSoon);
    EXPECT_EQ(again.json().value(u"retry_after"_s).toInt(), 60);
    EXPECT_FALSE(again.json().contains(u"resend_s"_s));

    struct Case {
        const char *name;
        QJsonObject body;
        int status;
        int code;
    };
    // The rows share the single code sent above, so their order matters. The wrong guess comes
    // first and must not use the code up; the right one, accepted with blanks around it, does; the
    // last row then fails with the same digits. The unknown and malformed numbers are reported as
    // such, although no code was ever sent to them.
    const Case cases[] = {
        {"wrong code", {{u"phone"_s, kPhone}, {u"code"_s, u"000000"_s}}, 400, codes::smsCodeWrong},
        {"unknown phone", {{u"phone"_s, u"13900139000"_s}, {u"code"_s, u"246810"_s}}, 400, codes::phoneUnknown},
        {"not a mobile number", {{u"phone"_s, u"12800138000"_s}, {u"code"_s, u"246810"_s}}, 400, codes::phoneInvalid},
        {"right code", {{u"phone"_s, kPhone}, {u"code"_s, u" 246810 "_s}}, 200, 0},
        {"code used up", {{u"phone"_s, kPhone}, {u"code"_s, u"246810"_s}}, 400, codes::smsCodeWrong},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SimReply r = post(u"/api/app/login/sms"_s, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.code(), c.code);
        // Only the accepted row has a session to look at.
        if (c.code == 0) {
            EXPECT_EQ(r.json().value(u"username"_s).toString(), kPhone);
            EXPECT_FALSE(r.json().value(u"user_token"_s).toString().isEmpty());
        }
    }
}

TEST_F(CloudSimAccounts, SmsPurposesHaveTheirOwnPreconditions) {
    // The first and last rows both send a reset code to the same phone within moments. With the
    // default limit the last one would be refused as too soon.
    sim().setSmsResendSeconds(0);
    struct Case {
        const char *name;
        QJsonObject body;
        QByteArray bearer;
        int status;
        int code;
    };
    // This number has no account, and sending codes to it does not create one, so it can serve as
    // unknown for reset and as free for change_phone.
    const QString fresh = u"13900139000"_s;
    // Each purpose has its own gate: reset needs a registered phone, register needs a ticket, and
    // change_phone needs a bearer token and a number nobody holds. The user's own current number
    // counts as taken, hence 409 for kPhone with Alice's token.
    const Case cases[] = {
        {"reset for a known phone", {{u"phone"_s, kPhone}, {u"purpose"_s, u"reset"_s}}, {}, 200, 0},
        {"reset for an unknown phone", {{u"phone"_s, fresh}, {u"purpose"_s, u"reset"_s}}, {}, 400, codes::phoneUnknown},
        {"register without a ticket",
         {{u"phone"_s, fresh}, {u"purpose"_s, u"register"_s}},
         {},
         400,
         codes::ticketInvalid},
        {"change phone signed out",
         {{u"phone"_s, fresh}, {u"purpose"_s, u"change_phone"_s}},
         {},
         401,
         codes::notSignedIn},
        {"change phone to a taken number",
         {{u"phone"_s, kPhone}, {u"purpose"_s, u"change_phone"_s}},
         token,
         409,
         codes::phoneTaken},
        {"change phone", {{u"phone"_s, fresh}, {u"purpose"_s, u"change_phone"_s}}, token, 200, 0},
        {"unknown purpose", {{u"phone"_s, kPhone}, {u"purpose"_s, u"other"_s}}, {}, 400, codes::badRequest},
        {"no resend limit when set to 0", {{u"phone"_s, kPhone}, {u"purpose"_s, u"reset"_s}}, {}, 200, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SimReply r = post(u"/api/app/sms/send"_s, c.body, c.bearer);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.code(), c.code);
    }
}

TEST_F(CloudSimAccounts, RegistrationByDevice) {
    const QString phone = u"13700137000"_s;
    const QString newUid = u"FEDCBA9876543210FEDCBA9876543210"_s;
    // The device has two seats and no binders, which is why the ticket reply below reports 0 of 2
    // used and asks for a new device password.
    sim().addDevice({newUid, u"devpass"_s, 2, {}});

    const SimReply check = post(u"/api/app/account/check"_s, {{u"phone"_s, phone}});
    EXPECT_EQ(check.code(), 0);
    // The default of true makes a missing member fail the check: toBool(true) on an absent value
    // yields true, so only an explicit false passes.
    EXPECT_FALSE(check.json().value(u"registered"_s).toBool(true));
    EXPECT_FALSE(check.json().value(u"share_invited"_s).toBool(true));

    EXPECT_EQ(
        post(u"/api/app/register/verify-device"_s, {{u"uid"_s, newUid}, {u"device_password"_s, u"wrong"_s}}).code(),
        codes::deviceWrong);
    // The uid is sent in lower case with blanks around it and must still match; the final
    // bound_uids shows the upper-case form. Device bootstrap is stricter and refuses both
    // variations.
    const SimReply ticket = post(u"/api/app/register/verify-device"_s, {{u"uid"_s, u" "_s + newUid.toLower() + u" "_s},
                                                                        {u"device_password"_s, u"devpass"_s}});
    ASSERT_EQ(ticket.code(), 0);
    const QJsonObject t = ticket.json();
    EXPECT_EQ(t.value(u"seats_used"_s).toInt(), 0);
    EXPECT_EQ(t.value(u"seats_total"_s).toInt(), 2);
    EXPECT_TRUE(t.value(u"need_new_device_password"_s).toBool());
    const QString rt = t.value(u"register_ticket"_s).toString();
    ASSERT_FALSE(rt.isEmpty());

    // With the ticket the register code is sent; without one the same purpose is refused, as the
    // purposes test shows.
    EXPECT_EQ(
        post(u"/api/app/sms/send"_s, {{u"phone"_s, phone}, {u"purpose"_s, u"register"_s}, {u"register_ticket"_s, rt}})
            .code(),
        0);
    const QJsonObject base{{u"register_ticket"_s, rt},
                           {u"phone"_s, phone},
                           {u"password"_s, u"pw12345"_s},
                           {u"display_name"_s, u" Bob "_s}};
    // insert() replaces a key that already exists, so a row can override the password or ticket in
    // its own copy of base as well as add fields such as sms_code.
    auto with = [&](std::initializer_list<QPair<QString, QString>> extra) {
        QJsonObject o = base;
        for (const auto &[k, v] : extra) o.insert(k, v);
        return o;
    };
    struct Case {
        const char *name;
        QJsonObject body;
        int code;
    };
    // Order matters here too, as one SMS code is pending. The short password comes with the right
    // code but is refused before the code is spent; otherwise the next row would report
    // smsCodeWrong instead of devicePasswordNeeded. That third row does spend it.
    const Case cases[] = {
        {"no SMS code", with({{u"new_device_password"_s, u"newdev"_s}}), codes::smsCodeWrong},
        {"short password", with({{u"password"_s, u"123"_s}, {u"sms_code"_s, u"246810"_s}}), codes::passwordWeak},
        {"first binder without a device password", with({{u"sms_code"_s, u"246810"_s}}), codes::devicePasswordNeeded},
        {"wrong ticket", with({{u"register_ticket"_s, u"rt_x"_s}}), codes::ticketInvalid},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(post(u"/api/app/user/register"_s, c.body).code(), c.code);
    }
    // The SMS code above was used up by the device-password refusal; a new one.
    sim().setSmsResendSeconds(0);
    // The first code went out moments ago, so this send depends on the limit just lifted. Its
    // reply is not checked; a failure would surface as a refused registration below.
    post(u"/api/app/sms/send"_s, {{u"phone"_s, phone}, {u"purpose"_s, u"register"_s}, {u"register_ticket"_s, rt}});
    const SimReply done = post(u"/api/app/user/register"_s,
                               with({{u"sms_code"_s, u"246810"_s}, {u"new_device_password"_s, u"newdev"_s}}));
    ASSERT_EQ(done.code(), 0) << done.message().toStdString();
    const QJsonObject s = done.json();
    EXPECT_EQ(s.value(u"username"_s).toString(), phone);
    // The name was sent as " Bob " and is stored trimmed.
    EXPECT_EQ(s.value(u"display_name"_s).toString(), u"Bob"_s);
    EXPECT_EQ(s.value(u"bound_uids"_s).toArray(), QJsonArray{newUid});
    EXPECT_EQ(s.value(u"membership"_s).toObject(), CloudSim::defaultMembership());
    EXPECT_EQ(profile(s.value(u"user_token"_s).toString().toLatin1()).status, 200);
    // The first binder's new_device_password replaces "devpass" on the device, and the phone
    // becomes its only binder.
    EXPECT_EQ(sim().device(newUid)->password, u"newdev"_s);
    EXPECT_EQ(sim().device(newUid)->binders, QStringList{phone});
    // The ticket is spent; the number is taken now.
    EXPECT_EQ(post(u"/api/app/user/register"_s, with({{u"sms_code"_s, u"246810"_s}})).code(), codes::ticketInvalid);
    // Here the plain toBool() is the strict form, since a missing member would read as false and
    // fail.
    EXPECT_TRUE(post(u"/api/app/account/check"_s, {{u"phone"_s, phone}}).json().value(u"registered"_s).toBool());
}

TEST_F(CloudSimAccounts, RegistrationByShareInvitation) {
    const QString phone = u"13600136000"_s;
    // Alice already holds one of the four seats, so the invited user is not the first binder and
    // needs no new device password.
    sim().addDevice({kUid, u"devpass"_s, 4, {kPhone}});
    sim().addShareInvite(phone, kUid);
    // With the SMS requirement off, the registrations below can leave out sms_code and no code has
    // to be sent.
    sim().setRegisterNeedsSmsCode(false);

    EXPECT_TRUE(post(u"/api/app/account/check"_s, {{u"phone"_s, phone}}).json().value(u"share_invited"_s).toBool());
    // A number without an invitation gets no ticket.
    EXPECT_EQ(post(u"/api/app/register/verify-share"_s, {{u"phone"_s, u"13500135000"_s}}).code(), codes::noShareInvite);
    const QString rt =
        post(u"/api/app/register/verify-share"_s, {{u"phone"_s, phone}}).json().value(u"register_ticket"_s).toString();
    ASSERT_FALSE(rt.isEmpty());
    // The ticket belongs to the invited number.
    EXPECT_EQ(post(u"/api/app/user/register"_s, {{u"register_ticket"_s, rt},
                                                 {u"phone"_s, u"13500135000"_s},
                                                 {u"password"_s, u"pw12345"_s},
                                                 {u"display_name"_s, u""_s}})
                  .code(),
              codes::ticketInvalid);
    // The same ticket works now, so the refused attempt with another number did not spend it.
    const SimReply done = post(
        u"/api/app/user/register"_s,
        {{u"register_ticket"_s, rt}, {u"phone"_s, phone}, {u"password"_s, u"pw12345"_s}, {u"display_name"_s, u""_s}});
    ASSERT_EQ(done.code(), 0) << done.message().toStdString();
    // An empty display name falls back to the phone number at registration, whereas the
    // display-name endpoint refuses a blank one.
    EXPECT_EQ(done.json().value(u"display_name"_s).toString(), phone);
    // The new binder is appended after Alice. Unlike registration as first binder, joining by
    // invitation leaves the device password alone.
    EXPECT_EQ(sim().device(kUid)->binders, (QStringList{kPhone, phone}));
    EXPECT_EQ(sim().device(kUid)->password, u"devpass"_s);
}

TEST_F(CloudSimAccounts, PasswordResetEndsOtherSignIns) {
    post(u"/api/app/sms/send"_s, {{u"phone"_s, kPhone}, {u"purpose"_s, u"reset"_s}});
    const QJsonObject body{{u"phone"_s, kPhone}, {u"code"_s, u"246810"_s}, {u"new_password"_s, u"fresh12"_s}};
    const SimReply r = post(u"/api/app/password/reset-sms"_s, body);
    ASSERT_EQ(r.code(), 0);
    // The reset also signs the user in: its reply carries a new token.
    const QByteArray fresh = r.json().value(u"user_token"_s).toString().toLatin1();
    EXPECT_EQ(profile(fresh).status, 200);
    // Tokens issued before the reset stop working. A password change by a signed-in user differs:
    // there the token in use survives.
    EXPECT_EQ(profile(token).code(), codes::tokenInvalid);
    EXPECT_EQ(post(u"/api/app/login"_s, {{u"username"_s, kPhone}, {u"password"_s, u"fresh12"_s}}).code(), 0);
    // Replaying the identical body fails because the code was spent by the first reset.
    EXPECT_EQ(post(u"/api/app/password/reset-sms"_s, body).code(), codes::smsCodeWrong);
}

TEST_F(CloudSimAccounts, ChangesOfASignedInUser) {
    struct Case {
        const char *name;
        QString path;
        QJsonObject body;
        int status;
        int code;
    };
    // These refusals must leave the account untouched, because the steps after the loop still rely
    // on secret1 and the same token. The two phone rows show the order of checks: with no code
    // sent, a wrong password gives passwordWrong, and only the right password gets as far as
    // smsCodeWrong.
    const Case refusals[] = {
        {"password: wrong current",
         u"/api/app/user/change-password"_s,
         {{u"current_password"_s, u"x"_s}, {u"new_password"_s, u"abcdef"_s}},
         400,
         codes::passwordWrong},
        {"password: too short",
         u"/api/app/user/change-password"_s,
         {{u"current_password"_s, u"secret1"_s}, {u"new_password"_s, u"abc"_s}},
         400,
         codes::passwordWeak},
        {"display name: blanks",
         u"/api/app/user/display-name"_s,
         {{u"display_name"_s, u"  "_s}},
         400,
         codes::displayNameInvalid},
        {"phone: wrong password",
         u"/api/app/user/change-phone"_s,
         {{u"new_phone"_s, u"13900139000"_s}, {u"password"_s, u"x"_s}, {u"sms_code"_s, u"246810"_s}},
         400,
         codes::passwordWrong},
        {"phone: no code sent",
         u"/api/app/user/change-phone"_s,
         {{u"new_phone"_s, u"13900139000"_s}, {u"password"_s, u"secret1"_s}, {u"sms_code"_s, u"246810"_s}},
         400,
         codes::smsCodeWrong},
        {"delete: wrong password",
         u"/api/app/user/delete-account"_s,
         {{u"password"_s, u"x"_s}},
         400,
         codes::passwordWrong},
    };
    for (const Case &c : refusals) {
        SCOPED_TRACE(c.name);
        const SimReply r = post(c.path, c.body, token);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.code(), c.code);
        // Signed out, every one of them is refused before looking at the body.
        EXPECT_EQ(post(c.path, c.body).code(), codes::notSignedIn);
    }

    // From here on each step builds on the one before: the password becomes second2, the name
    // Carol, the phone newPhone, and then the account is deleted. Reordering them means changing
    // the credentials in the later bodies.
    EXPECT_EQ(post(u"/api/app/user/change-password"_s,
                   {{u"current_password"_s, u"secret1"_s}, {u"new_password"_s, u"second2"_s}}, token)
                  .code(),
              0);
    EXPECT_EQ(profile(token).status, 200);  // the token survives a password change

    const SimReply named = post(u"/api/app/user/display-name"_s, {{u"display_name"_s, u" Carol "_s}}, token);
    EXPECT_EQ(named.json().value(u"display_name"_s).toString(), u"Carol"_s);

    const QString newPhone = u"13900139000"_s;
    // The code goes to the new number, under the change_phone purpose, and the request needs the
    // bearer token.
    post(u"/api/app/sms/send"_s, {{u"phone"_s, newPhone}, {u"purpose"_s, u"change_phone"_s}}, token);
    const SimReply moved =
        post(u"/api/app/user/change-phone"_s,
             {{u"new_phone"_s, newPhone}, {u"password"_s, u"second2"_s}, {u"sms_code"_s, u"246810"_s}}, token);
    ASSERT_EQ(moved.code(), 0);
    EXPECT_EQ(moved.json().value(u"username"_s).toString(), newPhone);
    // The old token now leads to the account under its new number, and the name set before the
    // move has come along.
    const QJsonObject p = profile(token).json();
    EXPECT_EQ(p.value(u"username"_s).toString(), newPhone);
    EXPECT_EQ(p.value(u"display_name"_s).toString(), u"Carol"_s);
    EXPECT_EQ(post(u"/api/app/login"_s, {{u"username"_s, newPhone}, {u"password"_s, u"second2"_s}}).code(), 0);

    // Deletion ends the token, removes the record and frees the number, so account/check reports
    // it as unregistered again.
    EXPECT_EQ(post(u"/api/app/user/delete-account"_s, {{u"password"_s, u"second2"_s}}, token).code(), 0);
    EXPECT_EQ(profile(token).code(), codes::tokenInvalid);
    EXPECT_EQ(sim().user(newPhone), nullptr);
    EXPECT_FALSE(
        post(u"/api/app/account/check"_s, {{u"phone"_s, newPhone}}).json().value(u"registered"_s).toBool(true));
}

}  // namespace

/*
 * Checks how a membership, a user session and the cloud's sign-in replies are read, written and
 * kept between runs. The first tests work on values alone: JSON or typed text goes in, and fields,
 * key order or a rebuilt session come out. The fixture tests save a session, which puts the token
 * in SecretStore and the other fields in Prefs, then drop the state in memory, reopen the
 * preferences and restore. That state is static in AppAuthApi, so the fixture resets it around
 * each test. Later expectations repeat the sample values literally, so a change to the samples
 * must be carried through.
 */
#include "cloud/app_auth_api.h"
#include "cloud/app_user_session.h"
#include "core/app_log.h"
#include "core/app_paths.h"
#include "core/prefs.h"
#include "platform/secret_store.h"
#include "support/json_fixture.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QFile>

using namespace Qt::Literals::StringLiterals;

namespace {

// All fields but allowLive differ from AppMembership::defaults(), so a field lost in writing or
// reading shows up as an unequal plan.
AppMembership fullPlan() {
    AppMembership m;
    m.level = u"gold"_s;
    m.name = u"金卡"_s;
    m.expireAt = 1'893'456'000'000;
    m.expired = true;
    m.daysLeft = -3;
    m.allowLive = true;
    m.allowDownload = false;
    // 10 * 1024^3, which does not fit in 32 bits; like expireAt above, it would come back changed
    // if it were narrowed to an int on the way.
    m.quotaBytes = 10'737'418'240;
    m.retentionDays = 30;
    m.usedBytes = 123;
    return m;
}

// Each call makes a new sign-in: two results compare equal, but isSameSignIn() between them is
// false. Tests that need the same sign-in must keep one object or copy it.
AppUserSession sampleSession() {
    return AppUserSession(u"tok-ABCDEF-123456"_s, u"13800138000"_s, u"小明"_s, u"admin"_s,
                          {u"0123456789ABCDEF0123456789ABCDEF"_s, u"FEDCBA9876543210FEDCBA9876543210"_s}, fullPlan());
}

// ---- membership ----

TEST(MembershipTest, DefaultsAndTheStoredFormKeepTheirFixedKeyOrder) {
    const AppMembership &d = AppMembership::defaults();
    EXPECT_EQ(d.level, u"unknown"_s);
    EXPECT_TRUE(d.allowLive);
    EXPECT_TRUE(d.allowDownload);
    EXPECT_EQ(d.quotaBytes, -1);
    // Compared byte for byte, so this fixes the compact spacing and the key order as well as the
    // values.
    EXPECT_EQ(d.toJson().toJson(),
              QByteArray(R"({"level":"unknown","name":"","expire_at":0,"expired":false,"days_left":0,)"
                         R"("allow_live":true,"allow_download":true,"quota_bytes":-1,"retention_days":0,"used_bytes":0})"));
    // QStringList equality depends on order, so a container that sorts its keys, as QJsonObject
    // does, would fail here.
    EXPECT_EQ(fullPlan().toJson().keys(),
              QStringList({u"level"_s, u"name"_s, u"expire_at"_s, u"expired"_s, u"days_left"_s, u"allow_live"_s,
                           u"allow_download"_s, u"quota_bytes"_s, u"retention_days"_s, u"used_bytes"_s}));
}

TEST(MembershipTest, WrittenPlansReadBackUnchanged) {
    AppMembership empty;  // every field at its zero value
    for (const AppMembership &m : {AppMembership::defaults(), fullPlan(), empty}) {
        const std::optional<OrderedJson> back = OrderedJson::parse(m.toJson().toJson());
        ASSERT_TRUE(back);
        EXPECT_EQ(AppMembership::fromJson(*back), m) << m.toJson().toJson().toStdString();
    }
}

TEST(MembershipTest, ReadingFromCloudJson) {
    // Not an object: the defaults; an object without keys: nothing allowed.
    for (const char *notObject : {"null", "[]", "\"gold\"", "7"})
        EXPECT_EQ(AppMembership::fromJson(json(notObject)), AppMembership::defaults()) << notObject;
    // An empty object is stricter than no object: level "free", both flags off and quota 0, where
    // defaults() has "unknown", both flags on and quota -1.
    const AppMembership bare = AppMembership::fromJson(json("{}"));
    EXPECT_EQ(bare.level, u"free"_s);
    EXPECT_EQ(bare.name, QString());
    EXPECT_FALSE(bare.allowLive);
    EXPECT_FALSE(bare.allowDownload);
    EXPECT_EQ(bare.quotaBytes, 0);
    // A key that holds null reads like a missing key, giving 0 and not the -1 of defaults().
    EXPECT_EQ(AppMembership::fromJson(json(R"({"level":null,"quota_bytes":null})")).quotaBytes, 0);
    EXPECT_EQ(AppMembership::fromJson(json(R"({"level":null})")).level, u"free"_s);

    // The integer rule, through "used_bytes".
    struct Case {
        // Raw JSON text, so the inner quotes make a JSON string. Fractions are cut toward zero
        // (-3.7 gives -3), a string counts only if it is a whole number after trimming ("4.2"
        // gives 0), other types give 0, and 1e300 is held at the largest qint64.
        const char *value;
        qint64 expected;
    } cases[] = {
        {"12", 12},          {"12.9", 12},       {"-3.7", -3},         {"\"42\"", 42},
        {"\" 42 \"", 42},    {"\"4.2\"", 0},     {"\"abc\"", 0},       {"null", 0},
        {"true", 0},         {"1e3", 1000},      {"[1]", 0},           {"9223372036854775807", 9223372036854775807},
        {"1e300", std::numeric_limits<qint64>::max()},
    };
    for (const Case &c : cases) {
        const QByteArray text = QByteArray(R"({"used_bytes":)") + c.value + "}";
        EXPECT_EQ(AppMembership::fromJson(json(text.constData())).usedBytes, c.expected) << c.value;
    }
    // Flags are JSON booleans only.
    const AppMembership flags = AppMembership::fromJson(json(R"({"expired":"true","allow_live":1,"allow_download":true})"));
    // The string "true" and the number 1 both read as false, so a badly typed flag never grants
    // anything.
    EXPECT_FALSE(flags.expired);
    EXPECT_FALSE(flags.allowLive);
    EXPECT_TRUE(flags.allowDownload);
}

// ---- session record ----

TEST(UserSessionTest, CopiesKeepTokenRoleAndSignIn) {
    const AppUserSession s = sampleSession();
    // std::nullopt keeps the old value, while an empty list is a real value that replaces the two
    // bound numbers.
    const AppUserSession c = s.copyWith(u"13900139000"_s, std::nullopt, QStringList{}, AppMembership::defaults());
    EXPECT_EQ(c.userToken(), s.userToken());
    EXPECT_EQ(c.role(), s.role());
    EXPECT_EQ(c.username(), u"13900139000"_s);
    EXPECT_EQ(c.displayName(), s.displayName());
    EXPECT_TRUE(c.boundUids().isEmpty());
    EXPECT_EQ(c.membership(), AppMembership::defaults());
    EXPECT_TRUE(c.isSameSignIn(s));
    EXPECT_EQ(s.copyWith(), s);

    // Another sign-in, even with equal content, is another sign-in.
    const AppUserSession again = sampleSession();
    EXPECT_EQ(again, s);
    // operator== compares content; isSameSignIn() follows an identity that copyWith() hands on and
    // a newly built session does not share.
    EXPECT_FALSE(again.isSameSignIn(s));
}

TEST(UserSessionTest, SessionFromReply) {
    // Only code, token and one lower-case number with blanks plus an empty one.
    const AppUserSession s = AppAuthApi::_sessionFromResponse(
        json(R"({"code":0,"user_token":"T1","bound_uids":["  0123456789abcdef0123456789abcdef ",""]})"), u"138"_s);
    EXPECT_EQ(s.userToken(), u"T1"_s);
    // The number is trimmed and put in upper case, and the empty entry is dropped rather than kept
    // as a blank device.
    EXPECT_EQ(s.boundUids(), QStringList{u"0123456789ABCDEF0123456789ABCDEF"_s});
    EXPECT_EQ(s.username(), u"138"_s);
    // The fallbacks chain: with no user name the argument "138" is used, and the display name then
    // takes that resolved user name.
    EXPECT_EQ(s.displayName(), u"138"_s);
    EXPECT_EQ(s.role(), u"user"_s);
    // Without a membership key the plan is defaults(), not the restricted plan that an empty
    // object would give.
    EXPECT_EQ(s.membership(), AppMembership::defaults());

    struct Case {
        const char *reply;
        const char *username;
        const char *displayName;
        const char *role;
    } cases[] = {
        {R"({"username":"u","display_name":"d","role":"admin"})", "u", "d", "admin"},
        {R"({"username":"u","display_name":null,"role":null})", "u", "u", "user"},
        {R"({"username":null})", "fallback", "fallback", "user"},
        {R"({"display_name":"d"})", "fallback", "d", "user"},
        {R"({"username":138})", "138", "138", "user"},
    };
    for (const Case &c : cases) {
        const AppUserSession r = AppAuthApi::_sessionFromResponse(json(c.reply), u"fallback"_s);
        EXPECT_EQ(r.username(), QString::fromUtf8(c.username)) << c.reply;
        EXPECT_EQ(r.displayName(), QString::fromUtf8(c.displayName)) << c.reply;
        EXPECT_EQ(r.role(), QString::fromUtf8(c.role)) << c.reply;
        // A reply without a token still yields a session, with an empty token; building the
        // session does not itself refuse the reply.
        EXPECT_EQ(r.userToken(), QString()) << c.reply;
    }
    // A lone string is not taken as a list of one; only the array form yields bound numbers.
    EXPECT_TRUE(AppAuthApi::_sessionFromResponse(json(R"({"bound_uids":"ABC"})"), {}).boundUids().isEmpty());
    EXPECT_EQ(AppAuthApi::_sessionFromResponse(json(R"({"membership":{"level":"vip"}})"), {}).membership().level,
              u"vip"_s);
}

TEST(ReplyRuleTest, StatusBodyAndCode) {
    // Success needs both status 200 exactly and a numeric code of 0, so 0.0 passes while "0",
    // null, a missing code and status 201 are refused. Bodies that are not a JSON object are
    // refused too.
    struct Case {
        int status;
        const char *body;
        bool succeeds;
        const char *message;  // what a refusal reports, "FB" the fallback
    } cases[] = {
        {200, R"({"code":0})", true, "FB"},
        {200, R"({"code":0.0,"message":"ok"})", true, "ok"},
        {200, R"({"message":"m"})", false, "m"},
        {200, R"({"code":null,"message":"m"})", false, "m"},
        {200, R"({"code":"0"})", false, "FB"},
        {200, R"({"code":7,"message":null})", false, "FB"},
        {200, R"({"code":7,"message":12})", false, "12"},
        {200, R"({"code":7,"message":""})", false, ""},
        {500, R"({"code":0})", false, "FB"},
        {201, R"({"code":0})", false, "FB"},
        {200, "<html><body>502</body></html>", false, "FB"},
        {200, R"([{"code":0}])", false, "FB"},
        {200, "", false, "FB"},
        {403, R"({"code":1001,"message":"token expired"})", false, "token expired"},
    };
    for (const Case &c : cases) {
        const std::optional<OrderedJson> reply = AppAuthApi::_decodeJson(QByteArray(c.body));
        EXPECT_EQ(AppAuthApi::_replySucceeded(c.status, reply), c.succeeds) << c.status << " " << c.body;
        // The message is looked up without the status, so a 403 still reports its own text. Null
        // or missing messages give the fallback, and the number 12 becomes "12".
        EXPECT_EQ(AppAuthApi::_replyMessage(reply, u"FB"_s), QString::fromUtf8(c.message)) << c.body;
    }
}

// The result is a bare 11-digit mobile number or an empty string. For " +86 138-0013-8000 " blanks
// and hyphens go first, leaving +8613800138000, then the prefix, leaving 13800138000. Only one
// prefix is removed: "+86 8613800138000" still has 13 digits afterwards and is refused.
TEST(PhoneTest, NormalizeAppPhone) {
    struct Case {
        const char *typed;
        const char *expected;
    } cases[] = {
        {"13800138000", "13800138000"},
        {"+8613800138000", "13800138000"},
        {" +86 138-0013-8000 ", "13800138000"},
        {"(138) 0013 8000", "13800138000"},
        {"8613800138000", "13800138000"},
        {"86 138 0013 8000", "13800138000"},
        {"1 3800138000", "13800138000"},
        {"86001380013", ""},      // 11 characters from 86: kept, then not a mobile number
        {"12800138000", ""},      // second digit 2
        {"11800138000", ""},
        {"10800138000", ""},
        {"138\t00138000", ""},    // tabs are not removed
        {"1380013800", ""},
        {"138001380001", ""},
        {"+86 8613800138000", ""},
        {"１３８００１３８０００", ""},  // full-width digits are not digits here
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(normalizeAppPhone(QString::fromUtf8(c.typed)), QString::fromUtf8(c.expected)) << c.typed;
}

// ---- stored session ----

class StoredSessionTest : public testing::Test {
protected:
    // As a member it is built before SetUp() and destroyed after TearDown(), so both resets run
    // while it exists.
    TempHome home;
    void SetUp() override { AppAuthApi::resetForTests(); }
    void TearDown() override { AppAuthApi::resetForTests(); }

    // As at the next start: nothing in memory, the preferences read from disk.
    static void newProcess() {
        AppAuthApi::resetForTests();
        Prefs::reopen();
    }
    // Reads the file itself, past Prefs, to see what really reached the disk. A file that cannot
    // be opened gives empty bytes.
    QByteArray settingsText() {
        QFile f(AppPaths::settingsFile());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

TEST_F(StoredSessionTest, SavedSessionRestoresEqualInANewProcessWithTheTokenOnlyInTheSecretStore) {
    const AppUserSession s = sampleSession();
    AppAuthApi::saveSession(s);
    ASSERT_TRUE(AppAuthApi::current());
    // The current session must keep the identity of the saved one, not merely equal content.
    EXPECT_TRUE(AppAuthApi::current()->isSameSignIn(s));
    EXPECT_TRUE(AppAuthApi::signedIn());

    EXPECT_FALSE(settingsText().contains("tok-ABCDEF-123456"));
    EXPECT_FALSE(Prefs::contains(u"app.auth.token"_s));
    EXPECT_EQ(SecretStore::read(u"app.auth.token"_s), u"tok-ABCDEF-123456"_s);
    // The plan is kept as one string of JSON text, not as separate preference entries.
    EXPECT_EQ(Prefs::getString(u"app.auth.membership"_s), QString::fromUtf8(fullPlan().toJson().toJson()));
    // Masking has to find the token without "Bearer " directly before it, and must leave the
    // surrounding words alone.
    EXPECT_EQ(LogMask::apply(u"Bearer-less tok-ABCDEF-123456 here"_s), u"Bearer-less *** here"_s);

    newProcess();
    // Shows that memory is really empty, so the session restored next can only come from storage.
    EXPECT_FALSE(AppAuthApi::current());
    const std::optional<AppUserSession> back = AppAuthApi::restoreSession();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
    ASSERT_TRUE(AppAuthApi::current());
    EXPECT_EQ(*AppAuthApi::current(), s);

    // One bound device and none survive the list form of the preferences too.
    for (const QStringList &uids : {QStringList{u"0123456789ABCDEF0123456789ABCDEF"_s}, QStringList{}}) {
        // Builds on the session that restoreSession() made current, so the second round starts
        // from the one restored in the first.
        const AppUserSession changed = AppAuthApi::current()->copyWith(std::nullopt, std::nullopt, uids);
        AppAuthApi::saveSession(changed);
        newProcess();
        // Comparing an optional with a plain value is false when the optional is empty, so a
        // failed restore fails here without a dereference.
        EXPECT_EQ(AppAuthApi::restoreSession(), changed);
    }
}

TEST_F(StoredSessionTest, RestoreFallbacksAndRefusals) {
    // Token without user name: none.
    AppAuthApi::saveSession(sampleSession());
    Prefs::setString(u"app.auth.username"_s, QString());
    newProcess();
    EXPECT_EQ(AppAuthApi::restoreSession(), std::nullopt);
    EXPECT_FALSE(AppAuthApi::current());

    // User name without token: none, and a stale current is dropped.
    AppAuthApi::saveSession(sampleSession());
    // There is no newProcess() in this step: the saved session is still in memory, and
    // restoreSession() itself has to clear it.
    SecretStore::remove(u"app.auth.token"_s);
    EXPECT_EQ(AppAuthApi::restoreSession(), std::nullopt);
    EXPECT_FALSE(AppAuthApi::current());

    // Without display name, role, devices and plan; then with a broken plan.
    AppAuthApi::saveSession(sampleSession());
    // Leaves just the token and the user name, the two entries a restore cannot do without.
    for (const char *k : {"app.auth.display_name", "app.auth.role", "app.auth.bound_uids", "app.auth.membership"})
        Prefs::remove(QString::fromLatin1(k));
    newProcess();
    std::optional<AppUserSession> r = AppAuthApi::restoreSession();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->displayName(), u"13800138000"_s);
    EXPECT_EQ(r->role(), u"user"_s);
    EXPECT_TRUE(r->boundUids().isEmpty());
    EXPECT_EQ(r->membership(), AppMembership::defaults());

    for (const char *broken : {"{not json", "[1,2]", ""}) {
        Prefs::setString(u"app.auth.membership"_s, QString::fromUtf8(broken));
        newProcess();
        r = AppAuthApi::restoreSession();
        ASSERT_TRUE(r) << broken;
        EXPECT_EQ(r->membership(), AppMembership::defaults()) << broken;
        // Tells defaults() apart from a plan read from an empty object, whose quota would be 0.
        EXPECT_EQ(r->membership().quotaBytes, -1);
        EXPECT_EQ(r->username(), u"13800138000"_s);
    }
}

TEST_F(StoredSessionTest, ATokenKeptInClearMovesIntoTheSecretStore) {
    AppAuthApi::saveSession(sampleSession());
    SecretStore::remove(u"app.auth.token"_s);
    // Together with the removal above, this leaves the token in the preferences alone, so
    // restoreSession() must fall back to them.
    Prefs::setString(u"app.auth.token"_s, u"clear-token-9999"_s);
    newProcess();
    const std::optional<AppUserSession> r = AppAuthApi::restoreSession();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->userToken(), u"clear-token-9999"_s);
    // Restoring also erases the clear copy from the file on disk; copying it to the secret store
    // would not be enough.
    EXPECT_FALSE(settingsText().contains("clear-token-9999"));
    EXPECT_EQ(SecretStore::read(u"app.auth.token"_s), u"clear-token-9999"_s);
}

TEST_F(StoredSessionTest, SignOutRemovesTheSixEntriesAndTheStoredToken) {
    // An entry outside app.auth, which must survive to show that signing out removes its own keys
    // and not the whole preferences.
    Prefs::setString(u"app.other"_s, u"kept"_s);
    AppAuthApi::saveSession(sampleSession());
    AppAuthApi::clearSession();
    EXPECT_FALSE(AppAuthApi::current());
    EXPECT_FALSE(AppAuthApi::signedIn());
    // app.auth.token is checked although saveSession() does not put it in Prefs, because an entry
    // left there would be picked up by the next restore.
    for (const char *k : {"app.auth.token", "app.auth.username", "app.auth.display_name", "app.auth.role",
                          "app.auth.bound_uids", "app.auth.membership"})
        EXPECT_FALSE(Prefs::contains(QString::fromLatin1(k))) << k;
    EXPECT_EQ(SecretStore::read(u"app.auth.token"_s), std::nullopt);
    QFile secrets(SecretStore::filePath());
    // Looks at the raw bytes for leftovers of the token; an absent file meets the condition as
    // well.
    EXPECT_FALSE(secrets.open(QIODevice::ReadOnly) && secrets.readAll().contains("tok-ABCDEF-123456"));
    EXPECT_EQ(Prefs::getString(u"app.other"_s), u"kept"_s);
    // Repeats the check from disk, so a removal done only in memory would be noticed.
    newProcess();
    EXPECT_EQ(AppAuthApi::restoreSession(), std::nullopt);
}

}  // namespace

// The account's bound devices and the device administration calls, over real
// HTTPS against the cloud stand-in: the snapshots read from the bound list,
// the bound numbers the session keeps, bind and unbind, the device password,
// shares and names, and each call's failure texts.
#include "cloud/app_auth_api.h"
#include "cloud/sentry_state.h"
#include "core/app_log.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/json_fixture.h"
#include "support/printed_lines.h"
#include "support/running_task.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <functional>
#include <memory>

using namespace Qt::Literals::StringLiterals;
using cloudsim::Fault;

namespace {

const QString kBoundDevicesPhone = u"13800138000"_s;
const QString kFriend = u"13900139000"_s;    // has an account
const QString kStranger = u"13700137000"_s;  // has none
// The numbers are in the form the session keeps: trimmed and upper-case. Several tests pass padded
// lower-case spellings of them and expect this form in requests and in the session.
const QString kUidA = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kUidB = u"FEDCBA9876543210FEDCBA9876543210"_s;
// No test adds this one as a device to the simulated cloud. It serves as a number in bound lists
// and as a device the account cannot reach.
const QString kUidC = u"00112233445566778899AABBCCDDEEFF"_s;
const QString kListPath = u"/api/app/device/list"_s;

// Takes the normalised number, because the request path carries it in that form even when the
// caller passed lower case.
QString sharesPath(const QString &uid) { return u"/api/app/device/"_s + uid + u"/shares"_s; }

AppDeviceBuildSnapshot snapshotOf(const char *device) { return AppDeviceBuildSnapshot::fromJson(json(device)); }

// Only the number is filled in, and exactly as given: blanks, lower case and repeats reach
// applyServerBoundUids untouched, which is what its test needs.
QList<AppDeviceBuildSnapshot> snapshotsFor(const QStringList &uids) {
    QList<AppDeviceBuildSnapshot> out;
    for (const QString &uid : uids) {
        AppDeviceBuildSnapshot s;
        s.uid = uid;
        out.append(s);
    }
    return out;
}

// Each test gets its own home, simulated cloud and account. The bound numbers exist in three
// places that may differ: the simulated cloud's user, the session in memory and the stored
// session. boundNow reads the second and boundStored the third. cloud has to be declared before
// env, which is built from it.
class BoundDevicesTest : public testing::Test {
protected:
    TempHome home;
    CloudSimInstance cloud;
    CloudTestEnv env{cloud};
    // Returned by addUser and sent as the Bearer token. Tests compare the Authorization header
    // with it.
    QString token;

    // Two accounts are needed: the signed-in one, and kFriend as another owner or as the receiver
    // of a share. kStranger is left without an account on purpose, so that sharing with that phone
    // ends in an invitation.
    void SetUp() override {
        L10n::resetForTests();
        AppAuthApi::resetForTests();
        LogBuffer::resetForTests();
        cloudsim::SimUser user;
        user.phone = kBoundDevicesPhone;
        user.password = u"secret-1"_s;
        user.boundUids = {kUidA};
        token = sim().addUser(user);
        cloudsim::SimUser other;
        other.phone = kFriend;
        other.password = u"secret-2"_s;
        sim().addUser(other);
        // The account owns device A (its first binder).
        sim().addDevice({kUidA, u"Owner-pw1"_s, 4, {kBoundDevicesPhone}});
    }
    void TearDown() override {
        AppAuthApi::resetForTests();
        pumpEvents(0);
    }

    cloudsim::CloudSim &sim() { return cloud.sim(); }

    // Signs in without a request, so the journal stays empty for onlyRequest. It saves the session
    // rather than only setting it, because boundStored reads it back. The numbers given here need
    // not match the simulated cloud's list; the refresh tests rely on such a difference.
    void signInDirectly(const QStringList &uids = {kUidA}) {
        AppAuthApi::saveSession(
            AppUserSession(token, kBoundDevicesPhone, kBoundDevicesPhone, u"user"_s, uids, AppMembership::defaults()));
    }
    // Acts like a restart of the app: the state in memory is dropped and the preferences are
    // opened again, so what restoreSession finds afterwards was really written.
    static void newProcess() {
        AppAuthApi::resetForTests();
        LogMask::resetForTests();
        Prefs::reopen();
    }
    // An empty result can mean no session as well as a session without devices. Tests that must
    // tell the two apart check current() or use boundStored.
    static QStringList boundNow() { return AppAuthApi::current() ? AppAuthApi::current()->boundUids() : QStringList(); }
    // Has a side effect: it replaces the session in memory by the one restored from the store.
    // Tests go on working signed in after it, but with the stored values. The text "<no session>"
    // keeps a lost session apart from one with an empty list.
    static QStringList boundStored() {
        newProcess();
        const std::optional<AppUserSession> s = AppAuthApi::restoreSession();
        return s ? s->boundUids() : QStringList{u"<no session>"_s};
    }
    // Expects exactly one request on the path since the journal was last cleared. ASSERT cannot be
    // used in a function that returns a value, so value(0) yields a default entry when there is
    // none, and the test goes on without reading past the end.
    cloudsim::JournalEntry onlyRequest(const QString &path) {
        const QList<cloudsim::JournalEntry> entries = sim().journal(path);
        EXPECT_EQ(entries.size(), 1) << path.toStdString();
        return entries.value(0);
    }
};

// ---- snapshots ----

TEST(DeviceSnapshot, EachFieldFollowsItsReadingRule) {
    // Each row checks just the fields its JSON is about, so one reading rule can change without
    // touching the other rows.
    struct Row {
        const char *device;
        std::function<void(const AppDeviceBuildSnapshot &)> check;
    };
    const QList<Row> rows = {
        {R"({"uid":" 0123456789abcdef0123456789abcdef "})",
         [](const AppDeviceBuildSnapshot &s) { EXPECT_EQ(s.uid, kUidA); }},
        {R"({"uid":12})", [](const AppDeviceBuildSnapshot &s) { EXPECT_EQ(s.uid, u"12"_s); }},
        // The older version key is read only when the newer one is absent or null.
        {R"({"mcu_version":"Unknown","fw_version":"2.0"})",
         [](const AppDeviceBuildSnapshot &s) { EXPECT_EQ(s.mcuVersion, std::nullopt); }},
        {R"({"mcu_version":"  ","fw_version":"2.0"})",
         [](const AppDeviceBuildSnapshot &s) { EXPECT_EQ(s.mcuVersion, std::nullopt); }},
        {R"({"mcu_version":null,"fw_version":" 2.0 "})",
         [](const AppDeviceBuildSnapshot &s) { EXPECT_EQ(s.mcuVersion, u"2.0"_s); }},
        {R"({"fw_version":"UNKNOWN"})", [](const AppDeviceBuildSnapshot &s) { EXPECT_EQ(s.mcuVersion, std::nullopt); }},
        {R"({"mcu_version":" 1.8.0 ","fw_version":"2.0"})",
         [](const AppDeviceBuildSnapshot &s) { EXPECT_EQ(s.mcuVersion, u"1.8.0"_s); }},
        {R"({"mcu_build_time":"unknown","py_version":" 2.4.1","py_build_time":20261201,"vehicle_model":" tesla "})",
         [](const AppDeviceBuildSnapshot &s) {
             // "unknown" counts as no value in any letter case, for the build time as for the
             // version. Text is trimmed, and the number 20261201 is read as the text "20261201".
             EXPECT_EQ(s.mcuBuildTime, std::nullopt);
             EXPECT_EQ(s.pyVersion, u"2.4.1"_s);
             EXPECT_EQ(s.pyBuildTime, u"20261201"_s);
             EXPECT_EQ(s.vehicleModel, u"tesla"_s);
         }},
        // Flags are the JSON value true only.
        {R"({"online":true,"sim_blocked":true,"sig_num":true})",
         [](const AppDeviceBuildSnapshot &s) {
             EXPECT_TRUE(s.online);
             EXPECT_TRUE(s.simBlocked);
             EXPECT_TRUE(s.sigNum);
         }},
        {R"({"online":"true","sim_blocked":1,"sig_num":null})",
         [](const AppDeviceBuildSnapshot &s) {
             // The text "true", the number 1 and null all count as off.
             EXPECT_FALSE(s.online);
             EXPECT_FALSE(s.simBlocked);
             EXPECT_FALSE(s.sigNum);
         }},
        // Ownership: only an explicit false says the device is shared.
        {R"({})", [](const AppDeviceBuildSnapshot &s) { EXPECT_TRUE(s.isOwner); }},
        {R"({"is_owner":null})", [](const AppDeviceBuildSnapshot &s) { EXPECT_TRUE(s.isOwner); }},
        {R"({"is_owner":"false"})", [](const AppDeviceBuildSnapshot &s) { EXPECT_TRUE(s.isOwner); }},
        {R"({"is_owner":false})", [](const AppDeviceBuildSnapshot &s) { EXPECT_FALSE(s.isOwner); }},
        {R"({"sim_block_message":"  停机 ","owner_masked":null})",
         [](const AppDeviceBuildSnapshot &s) {
             // This message keeps its blanks, unlike the versions and the card text, which are
             // trimmed. A null owner_masked becomes an empty string.
             EXPECT_EQ(s.simBlockMessage, u"  停机 "_s);
             EXPECT_EQ(s.ownerMasked, QString());
         }},
        {R"({"wifi_policy":"AP"})", [](const AppDeviceBuildSnapshot &s) { EXPECT_EQ(s.wifiPolicy, u"off"_s); }},
        {R"({"wifi_policy":" share "})",
         [](const AppDeviceBuildSnapshot &s) { EXPECT_EQ(s.wifiPolicy, u"share"_s); }},
        {R"({"wifi_policy":"ap"})", [](const AppDeviceBuildSnapshot &s) { EXPECT_EQ(s.wifiPolicy, u"ap"_s); }},
        {R"({"wifi_policy":"both"})", [](const AppDeviceBuildSnapshot &s) { EXPECT_EQ(s.wifiPolicy, u"off"_s); }},
        {R"({})", [](const AppDeviceBuildSnapshot &s) { EXPECT_EQ(s.wifiPolicy, u"off"_s); }},
        {R"({"service_expires_at":0})",
         [](const AppDeviceBuildSnapshot &s) { EXPECT_EQ(s.serviceExpiresAt, std::nullopt); }},
        {R"({"service_expires_at":-5})",
         [](const AppDeviceBuildSnapshot &s) { EXPECT_EQ(s.serviceExpiresAt, std::nullopt); }},
        {R"({"service_expires_at":"1893456000"})",
         [](const AppDeviceBuildSnapshot &s) { EXPECT_EQ(s.serviceExpiresAt, std::nullopt); }},
        {R"({"service_expires_at":1893456000.9})",
         [](const AppDeviceBuildSnapshot &s) {
             // The fraction is cut, not rounded: 1893456000.9 gives 1893456000. Zero, negative
             // numbers and digits given as text yield no time, as the rows above show. ASSERT
             // leaves only this lambda, so the remaining rows still run.
             ASSERT_TRUE(s.serviceExpiresAt);
             EXPECT_EQ(s.serviceExpiresAt->toSecsSinceEpoch(), 1893456000);
             EXPECT_EQ(s.serviceExpiresAt->timeSpec(), Qt::LocalTime);
         }},
        {R"({"member":[1]})", [](const AppDeviceBuildSnapshot &s) { EXPECT_EQ(s.member, std::nullopt); }},
        {R"({"member":{"tier":2,"source":"bought","name":"畅享"}})",
         [](const AppDeviceBuildSnapshot &s) {
             ASSERT_TRUE(s.member);
             EXPECT_EQ(s.member->tier, 2);
             EXPECT_EQ(s.member->name, u"畅享"_s);
         }},
        // A plan record that cannot be read is left out; the rest stays.
        {R"({"uid":"AB","online":true,"member":{"tier":"two"}})",
         [](const AppDeviceBuildSnapshot &s) {
             EXPECT_EQ(s.member, std::nullopt);
             EXPECT_EQ(s.uid, u"AB"_s);
             EXPECT_TRUE(s.online);
         }},
        {R"({"sentry":"x"})", [](const AppDeviceBuildSnapshot &s) { EXPECT_EQ(s.sentry, std::nullopt); }},
        {R"({"sentry":{"tab":"cloud","new_count":3,"card_text":" 3 段新哨兵 "}})",
         [](const AppDeviceBuildSnapshot &s) {
             // The nested object goes through the Sentry reading rules, so the card text arrives
             // trimmed. A "sentry" that is no object gives none, as in the row above.
             ASSERT_TRUE(s.sentry);
             EXPECT_EQ(s.sentry->tab, u"cloud"_s);
             EXPECT_EQ(s.sentry->newCount, 3);
             EXPECT_EQ(s.sentry->cardText, u"3 段新哨兵"_s);
         }},
        {R"({"notices":{"text":"x"}})", [](const AppDeviceBuildSnapshot &s) { EXPECT_TRUE(s.notices.isEmpty()); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.device);
        row.check(snapshotOf(row.device));
    }
}

TEST(DeviceSnapshot, NoticesKeepThreeNonBlankTextsOfAtMostEightyCharacters) {
    // Of the six elements the blank text and the bare string are skipped without using up a place.
    // That leaves 一, 三, 四 and 五, and the limit of three cuts off 五.
    const QList<DeviceNotice> five = DeviceNotice::listFromJson(json(R"([
        {"text":"一","level":"warn","when":"online"},
        {"text":"   ","level":"error"},
        {"text":" 三 ","level":" error ","when":" offline "},
        "not an object",
        {"text":"四","level":"Warn","when":"ONLINE"},
        {"text":"五"}
    ])"));
    ASSERT_EQ(five.size(), 3);
    EXPECT_EQ(five[0], (DeviceNotice{u"一"_s, u"warn"_s, u"online"_s}));
    EXPECT_EQ(five[1], (DeviceNotice{u"三"_s, u"error"_s, u"offline"_s}));
    // Levels and times are matched in exact lower case after trimming: " error " is accepted,
    // while "Warn" falls back to info and "ONLINE" to any.
    EXPECT_EQ(five[2], (DeviceNotice{u"四"_s, u"info"_s, u"any"_s}));

    // 81 characters with a different last one: if the cut came one too late, 尾 would show in the
    // result. The level is the number 3, which also falls back to info.
    const QString long81 = QString(80, u'长') + u'尾';
    OrderedJson one = OrderedJson::array();
    one.append(OrderedJson::Object{{u"text"_s, long81}, {u"level"_s, 3}, {u"when"_s, u"any"_s}});
    const QList<DeviceNotice> cut = DeviceNotice::listFromJson(one);
    ASSERT_EQ(cut.size(), 1);
    EXPECT_EQ(cut[0].text, QString(80, u'长'));
    EXPECT_EQ(cut[0].level, u"info"_s);
    EXPECT_EQ(cut[0].when, u"any"_s);

    // Anything but an array gives an empty list, even an object that would be a valid notice by
    // itself.
    EXPECT_TRUE(DeviceNotice::listFromJson(json(R"({"text":"x"})")).isEmpty());
    EXPECT_TRUE(DeviceNotice::listFromJson(json("null")).isEmpty());
    // A text of exactly 80 stays whole.
    OrderedJson exact = OrderedJson::array();
    exact.append(OrderedJson::Object{{u"text"_s, QString(80, u'x')}});
    // If the list were empty, value(0) would give a default notice and the size would be 0, so the
    // check fails without a crash.
    EXPECT_EQ(DeviceNotice::listFromJson(exact).value(0).text.size(), 80);
}

TEST(SentryStateJson, FieldsAreClampedFilteredAndDefaulted) {
    // Only an object gives a state. An array or null gives none, while an empty object gives a
    // full set of defaults, as the next lines show.
    EXPECT_EQ(SentryState::fromJson(json("[]")), std::nullopt);
    EXPECT_EQ(SentryState::fromJson(json("null")), std::nullopt);

    const std::optional<SentryState> empty = SentryState::fromJson(json("{}"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->tab, u"sentry"_s);
    EXPECT_EQ(empty->newCount, 0);
    EXPECT_TRUE(empty->newKeys.isEmpty());
    EXPECT_EQ(empty->cardText, QString());
    // Both notification switches are on by default and the WeChat binding is off, so a reply that
    // lacks the keys does not silence anything.
    EXPECT_TRUE(empty->notifyOa);
    EXPECT_TRUE(empty->notifyApp);
    EXPECT_FALSE(empty->wxBound);

    // The count is kept within 0 to 9999: 12000 becomes 9999 and -3 becomes 0. A fraction is cut,
    // 7.8 to 7, and digits given as text count as 0.
    struct Count {
        const char *json;
        qint64 expected;
    } counts[] = {{R"({"new_count":12000})", 9999}, {R"({"new_count":-3})", 0}, {R"({"new_count":"5"})", 0},
                  {R"({"new_count":7.8})", 7},       {R"({"new_count":9999})", 9999}};
    for (const Count &c : counts) EXPECT_EQ(SentryState::fromJson(json(c.json))->newCount, c.expected) << c.json;

    // Of six entries two remain: the empty text, the number and null are dropped, and the repeated
    // key is kept once. The order stays as sent, and the key's format is not checked, as the
    // second one without dashes shows.
    const SentryState keys = *SentryState::fromJson(
        json(R"({"new_keys":["",5,"2026-01-02_03-04-05","2026-01-02_03-04-05","20260102_030406",null]})"));
    EXPECT_EQ(keys.newKeys, (QStringList{u"2026-01-02_03-04-05"_s, u"20260102_030406"_s}));

    // The switches read in opposite directions. The two notify flags are off only for the JSON
    // value false, so null, "false" and 0 leave them on. wx_bound is on only for the JSON value
    // true, so "true" and 1 leave it off.
    struct Switches {
        const char *json;
        bool oa, app, wx;
    } switches[] = {
        {R"({"notify_oa":null,"notify_app":"false","wx_bound":"true"})", true, true, false},
        {R"({"notify_oa":false,"notify_app":false,"wx_bound":true})", false, false, true},
        {R"({"notify_oa":0,"notify_app":true,"wx_bound":1})", true, true, false},
    };
    for (const Switches &s : switches) {
        const SentryState st = *SentryState::fromJson(json(s.json));
        EXPECT_EQ(st.notifyOa, s.oa) << s.json;
        EXPECT_EQ(st.notifyApp, s.app) << s.json;
        EXPECT_EQ(st.wxBound, s.wx) << s.json;
    }

    // The tab is matched by exact case; an unknown value falls back to "sentry".
    EXPECT_EQ(SentryState::fromJson(json(R"({"tab":"Cloud"})"))->tab, u"sentry"_s);
    EXPECT_EQ(SentryState::fromJson(json(R"({"tab":"cloud"})"))->tab, u"cloud"_s);
    EXPECT_EQ(SentryState::fromJson(json(R"({"card_text":"  新片段 "})"))->cardText, u"新片段"_s);
    // A number is taken as its text here, not dropped.
    EXPECT_EQ(SentryState::fromJson(json(R"({"card_text":4})"))->cardText, u"4"_s);
}

TEST(SentryStateJson, EqualityTreatsKeysAsASetAndCopiesKeepTheSwitches) {
    // a and b differ only in the order of their keys.
    const SentryState a = *SentryState::fromJson(
        json(R"({"tab":"cloud","new_count":2,"new_keys":["k1","k2"],"card_text":"t","notify_oa":false})"));
    const SentryState b = *SentryState::fromJson(
        json(R"({"tab":"cloud","new_count":2,"new_keys":["k2","k1"],"card_text":"t","notify_oa":false})"));
    EXPECT_EQ(a, b);
    // Equal values must have equal hashes, or hashed containers could miss them. The hash
    // therefore may not depend on the order of the keys either.
    EXPECT_EQ(qHash(a), qHash(b));
    // The same state with k2 removed, and below with a count of 3 instead of 2: each difference
    // alone must make the states unequal.
    EXPECT_NE(a, b.copyWith(std::nullopt, QStringList{u"k1"_s}));
    EXPECT_NE(a, b.copyWith(3));

    // The arguments are count, keys and card text. std::nullopt keeps the old value, while an
    // empty QString is a real value and clears the text. That is why the keys survive here and the
    // text does not.
    const SentryState cleared = a.copyWith(0, std::nullopt, QString());
    EXPECT_EQ(cleared.newCount, 0);
    EXPECT_EQ(cleared.cardText, QString());
    EXPECT_EQ(cleared.newKeys, a.newKeys);
    EXPECT_EQ(cleared.tab, u"cloud"_s);
    // Copying has no argument for the switches, so it must carry them over. notifyOa is checked
    // because it is off in a, against its default.
    EXPECT_FALSE(cleared.notifyOa);
    EXPECT_TRUE(cleared.notifyApp);
    EXPECT_EQ(a.copyWith(), a);
}

// ---- the bound list over the wire ----

TEST_F(BoundDevicesTest, TheBoundListDropsBlankNumbersAndOtherElementsAndKeepsTheOrder) {
    signInDirectly();
    // A status fault answers in place of the simulated cloud, with exactly this body, so the test
    // can send elements the simulation would not produce.
    sim().addFault(kListPath, Fault::status(200, R"({"code":0,"devices":[
        {"uid":"fedcba9876543210fedcba9876543210","mcu_version":"Unknown","fw_version":"3.1","wifi_policy":"AP",
         "notices":[{"text":"a"},{"text":"b","level":"error"},{"text":"c","when":"offline"},{"text":"d"}]},
        {"uid":"   ","online":true},
        7,
        {"online":true},
        {"uid":"0123456789ABCDEF0123456789ABCDEF","is_owner":false,"owner_masked":"138****8000"}
    ]})"));
    const std::optional<QList<AppDeviceBuildSnapshot>> list = runTask(AppAuthApi::fetchDeviceBuildSnapshotsOrNull());
    ASSERT_TRUE(list);
    // Three of the five elements fall away: the blank number, the bare 7 and the object without a
    // number. The other two keep their order, B before A.
    ASSERT_EQ(list->size(), 2);
    const AppDeviceBuildSnapshot &b = (*list)[0];
    EXPECT_EQ(b.uid, kUidB);
    // "Unknown" in the newer key means no version, and the older key's 3.1 must not step in for
    // it.
    EXPECT_EQ(b.mcuVersion, std::nullopt);
    EXPECT_EQ(b.wifiPolicy, u"off"_s);
    EXPECT_TRUE(b.isOwner);
    // Four notices were sent; the limit of three applies to each device in the list too.
    ASSERT_EQ(b.notices.size(), 3);
    EXPECT_EQ(b.notices[1].level, u"error"_s);
    EXPECT_EQ(b.notices[2].when, u"offline"_s);
    EXPECT_EQ((*list)[1].uid, kUidA);
    EXPECT_FALSE((*list)[1].isOwner);
    EXPECT_EQ((*list)[1].ownerMasked, u"138****8000"_s);

    const cloudsim::JournalEntry e = onlyRequest(kListPath);
    EXPECT_EQ(e.method, QByteArray("GET"));
    // The scope parameter is part of the contract with the cloud, so the whole query is compared
    // and an extra parameter would fail as well.
    EXPECT_EQ(e.query, (cloudsim::QueryList{{u"scope"_s, u"bound"_s}}));
    EXPECT_EQ(e.header("Authorization"), std::optional<QByteArray>("Bearer " + token.toUtf8()));
    EXPECT_TRUE(e.body.isEmpty());

    // Success with an empty list, and the ways there is no list at all.
    struct Row {
        const char *name;
        Fault reply;
        // Whether a list comes back at all. An empty list and no list must stay apart: applied to
        // the session, an empty list removes every bound number, while a failed read must leave
        // them alone.
        bool list;
    };
    // A list needs status 200, code 0 and an array in "devices". Lacking any one of them gives
    // none, even where the others are right, as with code 0 under status 500.
    const QList<Row> rows = {
        {"empty devices", Fault::status(200, R"({"code":0,"devices":[]})"), true},
        {"devices not a list", Fault::status(200, R"({"code":0,"devices":{}})"), false},
        {"no devices", Fault::status(200, R"({"code":0})"), false},
        {"refused", Fault::status(403, R"({"code":1001,"devices":[]})"), false},
        {"code 0 with status 500", Fault::status(500, R"({"code":0,"devices":[]})"), false},
        {"not JSON", Fault::notJson(200), false},
        {"connection dropped", Fault::drop(), false},
    };
    for (const Row &row : rows) {
        // The fault of the row before would otherwise still be set for the same path.
        sim().clearFaults();
        sim().addFault(kListPath, row.reply);
        const auto got = runTask(AppAuthApi::fetchDeviceBuildSnapshotsOrNull());
        EXPECT_EQ(got.has_value(), row.list) << row.name;
        if (got) {
            EXPECT_TRUE(got->isEmpty()) << row.name;
        }
    }
}

TEST_F(BoundDevicesTest, TheSimulatedListDescribesEachBoundDevice) {
    // These fields are merged into what the simulated cloud reports for device A. The number, the
    // ownership and the masked phone checked below are not set here; they come from the binding
    // made in SetUp.
    sim().editDevice(kUidA)->listEntry = QJsonObject{
        {u"online"_s, true},
        {u"mcu_version"_s, u"1.9.2"_s},
        {u"member"_s, QJsonObject{{u"tier"_s, 3}, {u"source"_s, u"bought"_s}}},
        {u"notices"_s, QJsonArray{QJsonObject{{u"text"_s, u"流量即将用完"_s}, {u"level"_s, u"warn"_s}}}},
        {u"sentry"_s, QJsonObject{{u"new_count"_s, 2}}},
        {u"service_expires_at"_s, 1893456000},
    };
    signInDirectly();
    const auto list = runTask(AppAuthApi::fetchDeviceBuildSnapshotsOrNull());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1);
    const AppDeviceBuildSnapshot &a = list->first();
    EXPECT_EQ(a.uid, kUidA);
    EXPECT_TRUE(a.online);
    EXPECT_TRUE(a.isOwner);
    // The masked phone keeps the first three and the last four digits of the first binder:
    // 13800138000 becomes 138****8000.
    EXPECT_EQ(a.ownerMasked, u"138****8000"_s);
    EXPECT_EQ(a.mcuVersion, u"1.9.2"_s);
    EXPECT_EQ(a.wifiPolicy, u"ap"_s);
    ASSERT_TRUE(a.member);
    EXPECT_EQ(a.member->tier, 3);
    ASSERT_EQ(a.notices.size(), 1);
    // The notice was given no "when", so it is read as any.
    EXPECT_EQ(a.notices[0], (DeviceNotice{u"流量即将用完"_s, u"warn"_s, u"any"_s}));
    ASSERT_TRUE(a.sentry);
    EXPECT_EQ(a.sentry->newCount, 2);
    ASSERT_TRUE(a.serviceExpiresAt);
    EXPECT_EQ(a.serviceExpiresAt->toSecsSinceEpoch(), 1893456000);
}

// ---- the session's bound numbers ----

TEST_F(BoundDevicesTest, ApplyingTheListStoresOnlyAChangedSetAndLogsTheDifference) {
    // Without a session there is nothing to update, so the answer is false.
    EXPECT_FALSE(AppAuthApi::applyServerBoundUids(snapshotsFor({kUidA})));  // signed out

    signInDirectly({kUidA, kUidB});
    // Another order, repeats and blank entries are no change.
    EXPECT_FALSE(AppAuthApi::applyServerBoundUids(snapshotsFor({kUidB, u" "_s, kUidA, kUidB})));
    // The session keeps its own order A, B although the list came as B, A: lists are compared as
    // sets, and an equal set leaves the session untouched.
    EXPECT_EQ(boundNow(), (QStringList{kUidA, kUidB}));
    EXPECT_EQ(printedCount(u"boundUids refreshed"_s), 0);
    // Nothing was written either: a value put into the store by hand stays.
    Prefs::setStringList(QString::fromLatin1(AppAuthApi::kBoundUidsKey), {kUidB, kUidA});
    // The session in memory holds A, B while the store was set by hand to B, A. Any write would
    // put A, B back, so the unchanged B, A shows that nothing was written.
    EXPECT_FALSE(AppAuthApi::applyServerBoundUids(snapshotsFor({kUidA, kUidB})));
    EXPECT_EQ(Prefs::getStringList(QString::fromLatin1(AppAuthApi::kBoundUidsKey)), (QStringList{kUidB, kUidA}));

    // One added (given twice, in lower case), one removed.
    EXPECT_TRUE(AppAuthApi::applyServerBoundUids(snapshotsFor({kUidA, u" 00112233445566778899aabbccddeeff"_s, kUidC})));
    // Repeats do not count when the lists are compared, but they are kept when a changed list is
    // stored, so C stands there twice in normalised form.
    EXPECT_EQ(boundNow(), (QStringList{kUidA, kUidC, kUidC}));
    // The counts are list lengths, repeats included: two before, three after. The added and
    // removed parts name each number once, so C appears a single time.
    EXPECT_TRUE(printed(u"[AUTH] boundUids refreshed from server: 2 -> 3 (added="_s + kUidC + u" removed="_s + kUidB +
                        u")"_s))
        << printedLines().join(u'\n').toStdString();
    // From here on the session is the restored one. The next step therefore starts from three
    // stored entries, which its printed "3 -> 0" confirms.
    EXPECT_EQ(boundStored(), (QStringList{kUidA, kUidC, kUidC}));

    // To none at all.
    EXPECT_TRUE(AppAuthApi::applyServerBoundUids({}));
    EXPECT_TRUE(boundNow().isEmpty());
    EXPECT_TRUE(printed(u"[AUTH] boundUids refreshed from server: 3 -> 0 (added= removed="_s + kUidA + u","_s + kUidC +
                        u")"_s))
        << printedLines().join(u'\n').toStdString();
}

TEST_F(BoundDevicesTest, RefreshingFromTheCloudFollowsTheListAndOnlyForTheSignInThatAskedForIt) {
    // Signed out, the refresh must end before any request goes out, which the empty journal
    // confirms.
    EXPECT_FALSE(runTask(AppAuthApi::refreshBoundUidsFromServer()));
    EXPECT_TRUE(sim().journal().isEmpty());

    // The session says B while the simulated cloud has A bound, so the first refresh changes the
    // numbers and a second one finds them equal.
    signInDirectly({kUidB});
    EXPECT_TRUE(runTask(AppAuthApi::refreshBoundUidsFromServer()));
    EXPECT_EQ(boundNow(), QStringList{kUidA});
    EXPECT_FALSE(runTask(AppAuthApi::refreshBoundUidsFromServer()));  // nothing new

    // Limited to one use, so that this malformed list does not also answer the next refresh.
    sim().addFault(kListPath, Fault::status(200, R"({"code":0,"devices":"none"})").count(1));
    EXPECT_FALSE(runTask(AppAuthApi::refreshBoundUidsFromServer()));
    // Two cuts are needed, because a read is sent again on a new connection after the first one.
    // With a single cut the second attempt would be answered and nothing would have failed.
    sim().addFault(kListPath, Fault::drop().count(2));
    EXPECT_FALSE(runTask(AppAuthApi::refreshBoundUidsFromServer()));
    sim().clearFaults();
    EXPECT_EQ(boundNow(), QStringList{kUidA});

    // The list arrives after a sign-out and a new sign-in: it is not applied.
    sim().user(kBoundDevicesPhone)->boundUids = {kUidA, kUidC};
    // Holds the answer back for 300 ms, long enough to sign out and in again while the refresh is
    // waiting.
    sim().addFault(kListPath, Fault::delay(300).count(1));
    // The journal still holds the earlier refreshes, so the wait below looks for one entry more
    // than now, not for a fixed number.
    const qsizetype asked = sim().journal(kListPath).size();
    Running<bool> late(AppAuthApi::refreshBoundUidsFromServer());
    // The request must have arrived before the sign-out. Otherwise the refresh might end for lack
    // of a session, and the late answer would never be put to the test.
    ASSERT_TRUE(waitUntil([&] { return sim().journal(kListPath).size() > asked; }));
    AppAuthApi::clearSession();
    // The same account and the same token as before: the late answer has to be turned away because
    // the sign-in is a new one, not because the token differs.
    signInDirectly({kUidB});
    EXPECT_FALSE(late.take());
    // Had the answer been applied, A and C would stand here.
    EXPECT_EQ(boundNow(), QStringList{kUidB});
}

// ---- bind and unbind ----

TEST_F(BoundDevicesTest, BindingANewDeviceAsksForANewPasswordThenShowsInTheNextList) {
    signInDirectly();
    // The empty last list means nobody has bound this device yet, which is what makes the cloud
    // ask for a new device password.
    sim().addDevice({kUidB, u"abc123"_s, 4, {}});

    // No binder yet: the cloud wants a new device password first.
    EXPECT_EQ(runTask(AppAuthApi::bindDevice(u" abc123 "_s, u" fedcba9876543210fedcba9876543210 "_s)),
              AppAuthApi::bindSentinel());
    // One NUL character and the 24 characters of need_new_device_password. The leading NUL keeps
    // the marker apart from any message meant for the user, so callers must compare with
    // bindSentinel() and not show the text.
    EXPECT_EQ(AppAuthApi::bindSentinel().size(), 25);
    EXPECT_EQ(AppAuthApi::bindSentinel().at(0), QChar(u'\0'));
    EXPECT_TRUE(AppAuthApi::bindSentinel().endsWith(u"need_new_device_password"_s));
    // Number and code were passed padded and in lower case; both are sent trimmed and in upper
    // case. Without a new password its key is left out of the body altogether.
    EXPECT_EQ(onlyRequest(u"/api/app/device/bind"_s).body,
              QByteArray(R"({"uid":"FEDCBA9876543210FEDCBA9876543210","activation_code":"ABC123"})"));
    // Being asked for a password is not yet a binding, so the session stays as it was.
    EXPECT_EQ(boundNow(), QStringList{kUidA});

    // onlyRequest counts from the last clearing, and the first attempt is still in the journal.
    sim().clearJournal();
    // An empty string means success. The new password is trimmed but keeps its case, unlike the
    // activation code.
    EXPECT_EQ(runTask(AppAuthApi::bindDevice(u"abc123"_s, kUidB, u" newpw9 "_s)), QString());
    const cloudsim::JournalEntry e = onlyRequest(u"/api/app/device/bind"_s);
    EXPECT_EQ(e.body, QByteArray(R"({"uid":"FEDCBA9876543210FEDCBA9876543210","activation_code":"ABC123",)"
                                 R"("new_device_password":"newpw9"})"));
    EXPECT_EQ(e.header("Content-Type"), std::optional<QByteArray>("application/json"));
    EXPECT_EQ(e.header("Authorization"), std::optional<QByteArray>("Bearer " + token.toUtf8()));
    EXPECT_EQ(boundNow(), (QStringList{kUidA, kUidB}));
    // After this check the restored session is in use, and the following requests run with it.
    EXPECT_EQ(boundStored(), (QStringList{kUidA, kUidB}));
    EXPECT_EQ(sim().device(kUidB)->password, u"newpw9"_s);

    const auto list = runTask(AppAuthApi::fetchDeviceBuildSnapshotsOrNull());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2);
    EXPECT_EQ(list->at(1).uid, kUidB);
    // The first account to bind a device becomes its owner.
    EXPECT_TRUE(list->at(1).isOwner);

    // Unbinding: gone from the session and from the next list.
    EXPECT_EQ(runTask(AppAuthApi::unbindDevice(u" fedcba9876543210fedcba9876543210"_s)), QString());
    // Checked before the second unbind below, which would add another entry to the journal.
    EXPECT_EQ(onlyRequest(u"/api/app/device/unbind"_s).body,
              QByteArray(R"({"uid":"FEDCBA9876543210FEDCBA9876543210"})"));
    EXPECT_EQ(boundNow(), QStringList{kUidA});
    EXPECT_EQ(boundStored(), QStringList{kUidA});
    const auto after = runTask(AppAuthApi::fetchDeviceBuildSnapshotsOrNull());
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), 1);
    EXPECT_EQ(after->first().uid, kUidA);
    // Unbinding again: the cloud's refusal.
    EXPECT_EQ(runTask(AppAuthApi::unbindDevice(kUidB)), u"该设备未绑定到本账号"_s);
}

TEST_F(BoundDevicesTest, ALowerCaseDevicePasswordBindsADeviceOwnedByAnotherAccount) {
    // Only the session holds device A at first; the bind must add B without losing it.
    signInDirectly();
    sim().addDevice({kUidB, u"DEV-PW9"_s, 4, {kFriend}});
    // The password is typed in lower case and still fits, since bindDevice sends the code in upper
    // case. A device that already has a binder needs no new password, so the bind succeeds at
    // once.
    EXPECT_EQ(runTask(AppAuthApi::bindDevice(u"dev-pw9"_s, kUidB)), QString());
    EXPECT_EQ(boundNow(), (QStringList{kUidA, kUidB}));
    const auto list = runTask(AppAuthApi::fetchDeviceBuildSnapshotsOrNull());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2);
    // kFriend was the first binder and stays the owner; the account that joins later sees that
    // phone masked.
    EXPECT_FALSE(list->at(1).isOwner);
    EXPECT_EQ(list->at(1).ownerMasked, u"139****9000"_s);
    // The device number is unknown here, and the cloud's text does not say whether number or
    // password was at fault.
    EXPECT_EQ(runTask(AppAuthApi::bindDevice(u"wrong"_s, kUidC)), u"设备号或设备密码不正确"_s);
}

TEST_F(BoundDevicesTest, BindRepliesAndTheNewPasswordSentinel) {
    signInDirectly({kUidA});
    const QString bindPath = u"/api/app/device/bind"_s;
    // The rows share one session and run in order, so boundAfter builds on the rows before: once a
    // reply has set ABC, DEF and 5, the last row expects those and no longer A.
    struct Row {
        const char *name;
        Fault reply;
        QString newPassword;
        QString expected;
        QStringList boundAfter;
    };
    // Code 1020 asks for a password under any status, also as 1020.0, but only as a number and
    // only while no new password was given; one made of blanks counts as none. With a new password
    // it is an ordinary refusal, shown with the cloud's message or the fixed text.
    const QList<Row> rows = {
        {"1020 with status 400", Fault::status(400, R"({"code":1020,"message":"请设置新密码"})"), {},
         AppAuthApi::bindSentinel(), {kUidA}},
        {"1020 with status 200", Fault::status(200, R"({"code":1020})"), {}, AppAuthApi::bindSentinel(), {kUidA}},
        {"1020 as a float", Fault::status(409, R"({"code":1020.0})"), u"  "_s, AppAuthApi::bindSentinel(), {kUidA}},
        {"1020 after a new password", Fault::status(400, R"({"code":1020})"), u"newpw9"_s, u"绑定失败"_s, {kUidA}},
        {"1020 after a new password, with message", Fault::status(400, R"({"code":1020,"message":"密码不合规"})"),
         u"newpw9"_s, u"密码不合规"_s, {kUidA}},
        {"1020 as text", Fault::status(400, R"({"code":"1020"})"), {}, u"绑定失败"_s, {kUidA}},
        {"success without bound_uids", Fault::status(200, R"({"code":0})"), {}, QString(), {kUidA}},
        {"success with padded numbers", Fault::status(200, R"({"code":0,"bound_uids":[" abc ","","Def",5]})"), {},
         QString(), {u"ABC"_s, u"DEF"_s, u"5"_s}},
        {"success with bound_uids not a list", Fault::status(200, R"({"code":0,"bound_uids":"ABC"})"), {}, QString(),
         {u"ABC"_s, u"DEF"_s, u"5"_s}},
    };
    for (const Row &row : rows) {
        sim().clearFaults();
        sim().addFault(bindPath, row.reply);
        EXPECT_EQ(runTask(AppAuthApi::bindDevice(u"pw"_s, kUidB, row.newPassword)), row.expected) << row.name;
        // A list in the reply replaces the session's numbers as a whole: " abc " becomes ABC, the
        // blank is dropped and the number 5 becomes text. Without a usable list a success leaves
        // them as they are.
        EXPECT_EQ(boundNow(), row.boundAfter) << row.name;
    }
}

TEST_F(BoundDevicesTest, UnbindStoresTheCloudsNumbersNormalisedWithoutBlanks) {
    signInDirectly({kUidA, kUidB});
    // The reply does not match what was unbound on purpose, which shows that the session takes the
    // cloud's list and does not just strike out B.
    sim().addFault(u"/api/app/device/unbind"_s,
                   Fault::status(200, R"({"code":0,"bound_uids":[" 0123456789abcdef0123456789abcdef ","","  ","abc"]})"));
    EXPECT_EQ(runTask(AppAuthApi::unbindDevice(kUidB)), QString());
    EXPECT_EQ(boundNow(), (QStringList{kUidA, u"ABC"_s}));
    EXPECT_EQ(boundStored(), (QStringList{kUidA, u"ABC"_s}));

    // A success without "bound_uids" leaves the numbers to the next refresh.
    signInDirectly({kUidA, kUidB});
    // Signing in again brought both numbers back; the fault above would still answer with its own
    // list.
    sim().clearFaults();
    sim().addFault(u"/api/app/device/unbind"_s, Fault::status(200, R"({"code":0})"));
    EXPECT_EQ(runTask(AppAuthApi::unbindDevice(kUidB)), QString());
    // B is still there although the unbind succeeded, so a caller cannot take an empty result as
    // proof that the number has left the session.
    EXPECT_EQ(boundNow(), (QStringList{kUidA, kUidB}));
}

TEST_F(BoundDevicesTest, ABindAnsweredAfterTheSignInChangedLeavesTheNewSessionAlone) {
    signInDirectly({kUidA});
    // The device already has an owner, so the bind succeeds without asking for a new password.
    sim().addDevice({kUidB, u"DEVPW1"_s, 4, {kFriend}});
    sim().addFault(u"/api/app/device/bind"_s, Fault::delay(300).count(1));
    Running<QString> late(AppAuthApi::bindDevice(u"devpw1"_s, kUidB));
    // Wait until the request is at the cloud. Only then is the sign-out certain to fall between
    // request and answer.
    ASSERT_TRUE(waitUntil([&] { return sim().journal(u"/api/app/device/bind"_s).size() == 1; }));
    AppAuthApi::clearSession();
    signInDirectly({kUidC});
    // The caller still hears of the success; only the writing of the bound numbers is tied to the
    // sign-in that asked.
    EXPECT_EQ(late.take(), QString());  // the cloud did bind it
    EXPECT_EQ(boundNow(), QStringList{kUidC});
    // The store is checked as well: a late answer that was only written to disk would come to
    // light at the next start.
    EXPECT_EQ(boundStored(), QStringList{kUidC});
}

// ---- device password ----

TEST_F(BoundDevicesTest, TheDevicePasswordIsReturnedButNeverPrinted) {
    // Distinctive enough that finding it in a printed line can only mean that the password was
    // printed.
    const QString secret = u"Qx7-device-pw"_s;
    sim().editDevice(kUidA)->password = secret;
    signInDirectly();

    // The number is passed padded and in lower case; the query checked below must carry it
    // normalised.
    const std::optional<DevicePasswordInfo> info =
        runTask(AppAuthApi::fetchDevicePassword(u" 0123456789abcdef0123456789abcdef "_s));
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->isOwner);
    EXPECT_EQ(info->ownerMasked, u"138****8000"_s);
    EXPECT_EQ(info->password, secret);
    const cloudsim::JournalEntry e = onlyRequest(u"/api/app/device/password"_s);
    EXPECT_EQ(e.method, QByteArray("GET"));
    EXPECT_EQ(e.query, (cloudsim::QueryList{{u"uid"_s, kUidA}}));
    EXPECT_EQ(e.header("Authorization"), std::optional<QByteArray>("Bearer " + token.toUtf8()));

    // Changed with the old one, read back, and refused with a wrong one.
    EXPECT_EQ(runTask(AppAuthApi::changeDevicePassword(u" New-pw-22 "_s, u" qx7-DEVICE-pw "_s, kUidA)), QString());
    // The path serves the GET and the POST alike, so the journal already holds the read, and the
    // change is its last entry.
    const cloudsim::JournalEntry post = sim().journal(u"/api/app/device/password"_s).last();
    EXPECT_EQ(post.method, QByteArray("POST"));
    // Both passwords are sent trimmed but in the case they were typed, unlike the bind's
    // activation code. The old one differs in case from the device's and is accepted all the same,
    // so the comparison is the cloud's own.
    EXPECT_EQ(post.body, QByteArray(R"({"uid":"0123456789ABCDEF0123456789ABCDEF","old_password":"qx7-DEVICE-pw",)"
                                    R"("new_password":"New-pw-22"})"));
    EXPECT_EQ(runTask(AppAuthApi::fetchDevicePassword(kUidA))->password, u"New-pw-22"_s);
    // The first password stopped working with the change above, which makes it a wrong old
    // password now.
    EXPECT_EQ(runTask(AppAuthApi::changeDevicePassword(u"Other-pw-3"_s, secret, kUidA)), u"原设备密码不正确"_s);

    // Whatever went wrong on the way, no line carries a password.
    sim().addFault(u"/api/app/device/password"_s, Fault::status(500, R"({"code":0,"password":"Qx7-device-pw"})"));
    // The body carries a password next to code 0, yet status 500 makes it a refusal. The line
    // printed for it gives the status and must not quote the body.
    EXPECT_EQ(runTask(AppAuthApi::fetchDevicePassword(kUidA)), std::nullopt);
    // Covers the password that was read, the one that was set and the one that was refused.
    for (const QString &pw : {secret, u"New-pw-22"_s, u"Other-pw-3"_s})
        EXPECT_FALSE(printed(pw)) << printedLines().join(u'\n').toStdString();
    EXPECT_TRUE(printed(u"[AUTH] /api/app/device/password refused: HTTP 500"_s));
}

TEST_F(BoundDevicesTest, PasswordRepliesOwnershipDefaultsAndNonOwners) {
    signInDirectly({kUidA, kUidB});
    const QString path = u"/api/app/device/password"_s;
    // Bound to GET, so a POST to the same path would not be answered by it, and limited to one use
    // so that the later reads see other replies.
    sim().addFault("GET", path, Fault::status(200, R"({"code":0,"password":"x1"})").count(1));
    const std::optional<DevicePasswordInfo> bare = runTask(AppAuthApi::fetchDevicePassword(kUidA));
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->isOwner);  // missing is_owner: not the owner, unlike the list
    EXPECT_EQ(bare->ownerMasked, QString());
    EXPECT_EQ(bare->password, u"x1"_s);

    sim().addFault("GET", path, Fault::status(200, R"({"code":0,"is_owner":"true","password":null})").count(1));
    const std::optional<DevicePasswordInfo> odd = runTask(AppAuthApi::fetchDevicePassword(kUidA));
    // The reply still counts as a success: a password of null is read as empty, and an is_owner
    // given as text does not make an owner.
    ASSERT_TRUE(odd);
    EXPECT_FALSE(odd->isOwner);
    EXPECT_EQ(odd->password, QString());

    // The same reply shape in the list means the owner.
    sim().addFault(kListPath, Fault::status(200, R"({"code":0,"devices":[{"uid":"x"}]})").count(1));
    // In the list only an explicit false takes ownership away, while the password reply grants it
    // only for an explicit true. The two rules must not be merged.
    EXPECT_TRUE(runTask(AppAuthApi::fetchDeviceBuildSnapshotsOrNull())->first().isOwner);

    // A device someone else owns: no password, and no change of it.
    sim().addDevice({kUidB, u"FRIEND-PW"_s, 4, {kFriend, kBoundDevicesPhone}});
    // The binding has to stand on both sides in the simulated cloud. kFriend comes first in the
    // device's list and is therefore the owner.
    sim().user(kBoundDevicesPhone)->boundUids = {kUidA, kUidB};
    const std::optional<DevicePasswordInfo> shared = runTask(AppAuthApi::fetchDevicePassword(kUidB));
    ASSERT_TRUE(shared);
    EXPECT_FALSE(shared->isOwner);
    EXPECT_EQ(shared->ownerMasked, u"139****9000"_s);
    // A reply without a password is still a result: callers have to look at isOwner or at the
    // empty text, not only at whether there is a value.
    EXPECT_EQ(shared->password, QString());
    EXPECT_EQ(runTask(AppAuthApi::changeDevicePassword(u"New-pw-1"_s, u"FRIEND-PW"_s, kUidB)),
              u"只有设备主人可以进行此操作"_s);
    EXPECT_EQ(runTask(AppAuthApi::fetchDevicePassword(kUidC)), std::nullopt);  // not bound
}

// ---- shares ----

TEST_F(BoundDevicesTest, SharingAddsListsAndRevokesUpToTheLimit) {
    signInDirectly();
    std::optional<DeviceSharesInfo> info = runTask(AppAuthApi::fetchDeviceShares(u" 0123456789abcdef0123456789abcdef"_s));
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->isOwner);
    // The limit comes with the reply and is used up further down by one share and one invitation.
    EXPECT_EQ(info->maxShares, 2);
    EXPECT_EQ(info->ownerMasked, u"138****8000"_s);
    EXPECT_TRUE(info->shares.isEmpty());
    const cloudsim::JournalEntry get = onlyRequest(sharesPath(kUidA));
    EXPECT_EQ(get.method, QByteArray("GET"));
    EXPECT_EQ(get.header("Authorization"), std::optional<QByteArray>("Bearer " + token.toUtf8()));

    // The phone is passed with blanks; the body below shows it trimmed.
    const ShareDeviceResult toFriend = runTask(AppAuthApi::shareDevice(kUidA, u" 13900139000 "_s));
    EXPECT_TRUE(toFriend.ok);
    EXPECT_FALSE(toFriend.invited);
    EXPECT_EQ(toFriend.message, QString());
    EXPECT_EQ(onlyRequest(u"/api/app/device/share"_s).body,
              QByteArray(R"({"uid":"0123456789ABCDEF0123456789ABCDEF","phone":"13900139000"})"));
    // kFriend has an account, so the share binds the device there at once. A phone without an
    // account gets an invitation instead, as the next call shows.
    EXPECT_TRUE(sim().user(kFriend)->boundUids.contains(kUidA));

    const ShareDeviceResult toStranger = runTask(AppAuthApi::shareDevice(kUidA, kStranger));
    EXPECT_TRUE(toStranger.ok);
    EXPECT_TRUE(toStranger.invited);

    // The open invitation counts towards the limit: kFriend and kStranger make two, so the third
    // phone is refused.
    const ShareDeviceResult third = runTask(AppAuthApi::shareDevice(kUidA, u"13600136000"_s));
    EXPECT_FALSE(third.ok);
    EXPECT_FALSE(third.invited);
    EXPECT_EQ(third.message, u"分享人数已达上限"_s);

    info = runTask(AppAuthApi::fetchDeviceShares(kUidA));
    ASSERT_TRUE(info);
    ASSERT_EQ(info->shares.size(), 2);
    EXPECT_EQ(info->shares[0].phone, kFriend);
    EXPECT_FALSE(info->shares[0].invited);
    // An absent time is read as 0, so this also shows that the reply really carried one.
    EXPECT_GT(info->shares[0].at, 1'700'000'000);
    EXPECT_GT(info->shares[0].expiresAt, info->shares[0].at);
    EXPECT_EQ(info->shares[1].phone, kStranger);
    EXPECT_TRUE(info->shares[1].invited);

    // The third argument turns the call into a revocation, which goes to another path with the
    // same body.
    const ShareDeviceResult revoked = runTask(AppAuthApi::shareDevice(kUidA, kFriend, true));
    EXPECT_TRUE(revoked.ok);
    EXPECT_EQ(onlyRequest(u"/api/app/device/unshare"_s).body,
              QByteArray(R"({"uid":"0123456789ABCDEF0123456789ABCDEF","phone":"13900139000"})"));
    // Revoking takes the device away from the other account, not just from the list of shares.
    EXPECT_FALSE(sim().user(kFriend)->boundUids.contains(kUidA));
    info = runTask(AppAuthApi::fetchDeviceShares(kUidA));
    ASSERT_TRUE(info);
    ASSERT_EQ(info->shares.size(), 1);
    EXPECT_EQ(info->shares[0].phone, kStranger);
    // The share is gone already, so the cloud refuses, and its message is passed on unchanged.
    EXPECT_EQ(runTask(AppAuthApi::shareDevice(kUidA, kFriend, true)).message, u"该手机号没有此设备的分享"_s);
}

TEST_F(BoundDevicesTest, ShareRepliesAreReadWithTheirDefaults) {
    signInDirectly();
    // isOwner needs the JSON value true. The limit is 2 when it is absent, null or unreadable such
    // as "many"; 5.9 is cut to 5, "3" is read as 3, and an explicit 0 stays 0.
    struct Row {
        const char *body;
        bool isOwner;
        qint64 maxShares;
        int entries;
    };
    const QList<Row> rows = {
        {R"({"code":0})", false, 2, 0},
        {R"({"code":0,"is_owner":true,"max_shares":null,"shares":{}})", true, 2, 0},
        {R"({"code":0,"is_owner":"true","max_shares":5.9})", false, 5, 0},
        {R"({"code":0,"max_shares":"3"})", false, 3, 0},
        {R"({"code":0,"max_shares":"many"})", false, 2, 0},
        {R"({"code":0,"max_shares":0,"shares":[{"phone":"13900139000"},{"phone":""},{"phone":null},7,)"
         R"({"phone":"13700137000","status":"Invited","at":12.5,"expires_at":"99"},{"phone":15,"status":"invited"}]})",
         false, 0, 3},
    };
    // The last row's fault is left in place on purpose, for the closer look after the loop.
    for (const Row &row : rows) {
        sim().clearFaults();
        sim().addFault(sharesPath(kUidA), Fault::status(200, row.body));
        const std::optional<DeviceSharesInfo> info = runTask(AppAuthApi::fetchDeviceShares(kUidA));
        ASSERT_TRUE(info) << row.body;
        EXPECT_EQ(info->isOwner, row.isOwner) << row.body;
        EXPECT_EQ(info->maxShares, row.maxShares) << row.body;
        EXPECT_EQ(info->shares.size(), row.entries) << row.body;
    }
    // Reads the last row's reply again. Of its six elements the empty phone, the null phone and
    // the bare 7 are dropped, which leaves three.
    const std::optional<DeviceSharesInfo> last = runTask(AppAuthApi::fetchDeviceShares(kUidA));
    ASSERT_TRUE(last);
    ASSERT_EQ(last->shares.size(), 3);
    EXPECT_EQ(last->shares[0].phone, kFriend);
    EXPECT_EQ(last->shares[0].at, 0);
    EXPECT_EQ(last->shares[0].expiresAt, 0);
    EXPECT_FALSE(last->shares[0].invited);
    EXPECT_EQ(last->shares[1].phone, kStranger);
    EXPECT_FALSE(last->shares[1].invited);  // "Invited" is not "invited"
    // Times are read like the limit: 12.5 is cut to 12 and the text "99" becomes 99.
    EXPECT_EQ(last->shares[1].at, 12);
    EXPECT_EQ(last->shares[1].expiresAt, 99);
    // A phone given as a number is turned into text, so the entry is kept.
    EXPECT_EQ(last->shares[2].phone, u"15"_s);
    EXPECT_TRUE(last->shares[2].invited);

    // Share results: ok needs status 200 and code 0; "invited" is read
    // whatever the outcome.
    struct Result {
        const char *name;
        Fault reply;
        bool ok;
        bool invited;
        QString message;
    };
    // Status 201 with code 0 is not a success, although it looks like one. When the reply has no
    // message, the text is built from the HTTP status; a message that is there wins, even without
    // a code.
    const QList<Result> results = {
        {"invited", Fault::status(200, R"({"code":0,"status":"invited"})"), true, true, QString()},
        {"refused but invited", Fault::status(409, R"({"code":5,"status":"invited","message":"已邀请"})"), false, true,
         u"已邀请"_s},
        {"code 0 with status 201", Fault::status(201, R"({"code":0})"), false, false, u"操作失败 HTTP 201"_s},
        {"not JSON, 502", Fault::notJson(502), false, false, u"操作失败 HTTP 502"_s},
        {"message without code", Fault::status(200, R"({"message":"稍后再试"})"), false, false, u"稍后再试"_s},
    };
    for (const Result &r : results) {
        sim().clearFaults();
        sim().addFault(u"/api/app/device/share"_s, r.reply);
        // A caller may have to show an invitation although ok is false, so both flags are compared
        // in every row.
        const ShareDeviceResult got = runTask(AppAuthApi::shareDevice(kUidA, kFriend));
        EXPECT_EQ(got.ok, r.ok) << r.name;
        EXPECT_EQ(got.invited, r.invited) << r.name;
        EXPECT_EQ(got.message, r.message) << r.name;
    }
}

// ---- names ----

TEST_F(BoundDevicesTest, DeviceNamesAreUploadedAsOneMap) {
    signInDirectly();
    // With no names there is nothing to send. The answer is false and no request goes out, so
    // false does not always mean that the cloud refused.
    EXPECT_FALSE(runTask(AppAuthApi::uploadDeviceNames({})));
    EXPECT_TRUE(sim().journal().isEmpty());

    // Given with B first, but QMap orders by key, so A, which starts with 0, comes before B, which
    // starts with F. That gives the body compared below its fixed order.
    const QMap<QString, QString> names{{kUidB, u"老婆的车"_s}, {kUidA, u"我的车"_s}};
    EXPECT_TRUE(runTask(AppAuthApi::uploadDeviceNames(names)));
    const cloudsim::JournalEntry e = onlyRequest(u"/api/app/device/names"_s);
    EXPECT_EQ(e.body, (u"{\"names\":{\""_s + kUidA + u"\":\"我的车\",\""_s + kUidB + u"\":\"老婆的车\"}}"_s).toUtf8());
    EXPECT_EQ(e.header("Content-Type"), std::optional<QByteArray>("application/json"));
    EXPECT_EQ(sim().user(kBoundDevicesPhone)->deviceNames.value(kUidA), u"我的车"_s);
    EXPECT_EQ(sim().user(kBoundDevicesPhone)->deviceNames.size(), 2);

    // Success needs status 200 and code 0 together: each of the first two replies has only one of
    // them. The other two have no JSON or no answer at all.
    for (const Fault &f : {Fault::status(500, R"({"code":0})"), Fault::status(200, R"({"code":3})"),
                           Fault::notJson(200), Fault::drop()}) {
        sim().clearFaults();
        sim().addFault(u"/api/app/device/names"_s, f);
        EXPECT_FALSE(runTask(AppAuthApi::uploadDeviceNames(names))) << f.reply.status;
    }
}

// ---- not signed in, failures ----

TEST_F(BoundDevicesTest, SignedOutEveryCallAnswersWithoutARequest) {
    // Run twice: without any session, and with a session whose token is empty.
    auto check = [&] {
        EXPECT_EQ(runTask(AppAuthApi::fetchDeviceBuildSnapshotsOrNull()), std::nullopt);
        EXPECT_FALSE(runTask(AppAuthApi::refreshBoundUidsFromServer()));
        // No request is involved here, yet an empty token blocks it too, although that session
        // holds a device number.
        EXPECT_FALSE(AppAuthApi::applyServerBoundUids(snapshotsFor({kUidA})));
        EXPECT_EQ(runTask(AppAuthApi::bindDevice(u"pw"_s, kUidA)), u"当前未登录"_s);
        EXPECT_EQ(runTask(AppAuthApi::unbindDevice(kUidA)), u"当前未登录"_s);
        EXPECT_FALSE(runTask(AppAuthApi::fetchDevicePassword(kUidA)).has_value());
        EXPECT_EQ(runTask(AppAuthApi::changeDevicePassword(u"a"_s, u"b"_s, kUidA)), u"当前未登录"_s);
        EXPECT_FALSE(runTask(AppAuthApi::fetchDeviceShares(kUidA)).has_value());
        const ShareDeviceResult share = runTask(AppAuthApi::shareDevice(kUidA, kFriend));
        EXPECT_FALSE(share.ok);
        EXPECT_FALSE(share.invited);
        // Sharing has its own text for this case, different from the one the other operations
        // give.
        EXPECT_EQ(share.message, u"请先登录"_s);
        EXPECT_FALSE(runTask(AppAuthApi::uploadDeviceNames({{kUidA, u"x"_s}})));
    };
    check();
    // An empty token counts as signed out.
    AppAuthApi::setCurrent(
        AppUserSession({}, kBoundDevicesPhone, kBoundDevicesPhone, u"user"_s, {kUidA}, AppMembership::defaults()));
    check();
    // Looked at once, after both rounds, since nothing clears the journal in between.
    EXPECT_TRUE(sim().journal().isEmpty());
}

TEST_F(BoundDevicesTest, RefusalsAndFailedExchangesGiveEachOperationsTexts) {
    // The cause after failedPrefix depends on the network error, so the test asks only for the
    // prefix with something behind it.
    struct Row {
        const char *name;
        std::function<QString()> call;
        QString path;
        QString refused;       // without "message", status 400
        QString failedPrefix;  // the exchange itself failed
    };
    const QList<Row> rows = {
        {"bindDevice", [] { return runTask(AppAuthApi::bindDevice(u"pw"_s, kUidB, u"newpw9"_s)); },
         u"/api/app/device/bind"_s, u"绑定失败"_s, u"绑定请求失败: "_s},
        {"unbindDevice", [] { return runTask(AppAuthApi::unbindDevice(kUidA)); }, u"/api/app/device/unbind"_s,
         u"解绑失败"_s, u"解绑请求失败: "_s},
        {"changeDevicePassword", [] { return runTask(AppAuthApi::changeDevicePassword(u"n"_s, u"o"_s, kUidA)); },
         u"/api/app/device/password"_s, u"修改设备密码失败"_s, u"修改设备密码请求失败: "_s},
        {"shareDevice", [] { return runTask(AppAuthApi::shareDevice(kUidA, kFriend)).message; },
         u"/api/app/device/share"_s, u"操作失败 HTTP 400"_s, u"网络错误："_s},
        {"shareDevice revoke", [] { return runTask(AppAuthApi::shareDevice(kUidA, kFriend, true)).message; },
         u"/api/app/device/unshare"_s, u"操作失败 HTTP 400"_s, u"网络错误："_s},
    };
    for (const Row &row : rows) {
        // Every row starts from two bound numbers, so that a wrongly applied empty list would
        // show.
        signInDirectly({kUidA, kUidB});
        // A copy, taken before the calls, to compare the session with afterwards.
        const AppUserSession before = *AppAuthApi::current();
        // Several refusals carry an empty bound_uids list, which would clear the session if it
        // were read before the outcome was checked. A message counts even without a code, and the
        // number 12 is shown as text. The share texts contain the HTTP status, so their expected
        // form is built anew: "HTTP 400" in the row becomes "HTTP 200" or "HTTP 500" here.
        const QList<std::pair<Fault, QString>> cases = {
            {Fault::status(400, R"({"code":7})"), row.refused},
            {Fault::status(400, R"({"code":7,"message":"云端说不行","bound_uids":[]})"), u"云端说不行"_s},
            {Fault::status(200, R"({"message":"有消息没代码","bound_uids":[]})"), u"有消息没代码"_s},
            {Fault::status(200, R"({"code":7,"message":12})"), u"12"_s},
            {Fault::status(200, R"({"code":7,"message":null})"),
             row.refused.startsWith(u"操作失败"_s) ? u"操作失败 HTTP 200"_s : row.refused},
            {Fault::status(500, R"({"code":0,"bound_uids":[]})"),
             row.refused.startsWith(u"操作失败"_s) ? u"操作失败 HTTP 500"_s : row.refused},
            {Fault::notJson(200), row.refused.startsWith(u"操作失败"_s) ? u"操作失败 HTTP 200"_s : row.refused},
        };
        for (const auto &[fault, expected] : cases) {
            sim().clearFaults();
            sim().addFault(row.path, fault);
            EXPECT_EQ(row.call(), expected) << row.name << " / HTTP " << fault.reply.status << " "
                                            << fault.reply.body.toStdString();
        }
        // The cut connection is handled apart from the other cases, because its text can only be
        // compared by prefix.
        sim().clearFaults();
        sim().addFault(row.path, Fault::drop());
        const QString failed = row.call();
        EXPECT_TRUE(failed.startsWith(row.failedPrefix) && failed.size() > row.failedPrefix.size())
            << row.name << ": " << failed.toStdString();
        sim().clearFaults();
        // A failed or refused operation never changes the session.
        ASSERT_TRUE(AppAuthApi::current()) << row.name;
        EXPECT_EQ(*AppAuthApi::current(), before) << row.name;
        // Checks the store as well. It swaps the session in memory for the restored one, so the
        // comparison with the copy has to come first.
        EXPECT_EQ(boundStored(), before.boundUids()) << row.name;
        // Puts the copied session back in place of the restored one.
        AppAuthApi::setCurrent(before);
    }

    // The reads give none for every kind of failure.
    signInDirectly();
    // Each reply is set on both paths, so the password and the shares go through the same five
    // failures. These reads give no text to the caller, only the absence of a value.
    for (const Fault &f : {Fault::status(400, R"({"code":7})"), Fault::status(500, R"({"code":0})"),
                           Fault::status(200, R"({"message":"x"})"), Fault::notJson(200), Fault::drop()}) {
        sim().clearFaults();
        sim().addFault(u"/api/app/device/password"_s, f);
        sim().addFault(sharesPath(kUidA), f);
        EXPECT_EQ(runTask(AppAuthApi::fetchDevicePassword(kUidA)), std::nullopt) << f.reply.status;
        EXPECT_FALSE(runTask(AppAuthApi::fetchDeviceShares(kUidA)).has_value()) << f.reply.status;
    }
}

}  // namespace

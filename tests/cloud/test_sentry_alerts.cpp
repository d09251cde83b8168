// Sentry alerts: clip keys from recording paths, the published states and
// their notifications, the record of clips shown (its guards, its delayed
// save, its limit and its carry-over to the next run of the same account),
// and the acknowledge, played, preference and pending-open calls over real
// HTTPS against the cloud stand-in, with their failures.
#include "cloud/app_auth_api.h"
#include "cloud/sentry_alerts.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/epoch_announcements.h"
#include "support/fake_clock.h"
#include "support/json_fixture.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"
#include "sentry_routes.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>

using namespace Qt::Literals::StringLiterals;
using cloudsim::Fault;
using cloudsim::SentryStore;

namespace {

// This account is bound to both devices, while kOther is bound to device A alone, so a report from
// the wrong account would still find a device it may address.
const QString kSentryAlertsPhone = u"13800138000"_s;
const QString kOther = u"13900139000"_s;
// Device numbers are held in upper case. Several tests pass toLower() of them to prove that calls
// normalise the number before looking it up.
const QString kSentryAlertsUidA = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kSentryAlertsUidB = u"FEDCBA9876543210FEDCBA9876543210"_s;
// The tests read and write the preference directly under this name, so it has to stay equal to the
// one SentryAlerts saves under. With a different name the checks that no record exists would pass
// for nothing.
const QString kSeenKey = u"sentry_new_seen_v1"_s;

// The first two keys have the dashed form and kKey3 the compact one. Both forms are valid keys and
// are kept as they are, without converting one into the other.
const QString kKey1 = u"2024-05-01_12-34-56"_s;
const QString kKey2 = u"2024-05-01_13-00-00"_s;
const QString kKey3 = u"20240502_080910"_s;

// The tail starts with its own slash, as in "/sentry/played". The same string selects the fault to
// inject and the journal entries to read, so it must match the request path exactly.
QString path(const QString &uid, const char *tail) { return u"/api/app/device/"_s + uid + QString::fromLatin1(tail); }

// The key sits in the folder segment because front.mp4 alone carries no key. Tests pass the bare
// file name when they need a path without one.
QString clipPath(const QString &key) { return u"TeslaCam/SentryClips/"_s + key + u"/front.mp4"_s; }

// `n` distinct valid keys, a minute apart.
QStringList keys(int n, int firstMinute = 0) {
    // The index counts minutes from midnight and is split into hour and minute, so keys(5, 100)
    // runs from 2024-06-01_01-40-00 to 2024-06-01_01-44-00. firstMinute + n must stay within 1440,
    // or the hour leaves the range of a real time.
    QStringList out;
    for (int i = firstMinute; i < firstMinute + n; ++i)
        out << u"2024-06-01_%1-%2-00"_s.arg(i / 60, 2, 10, QChar(u'0')).arg(i % 60, 2, 10, QChar(u'0'));
    return out;
}

// value() throws when the text does not describe a state, so a mistyped literal fails the test
// instead of yielding a default state.
SentryState stateOf(const char *text) { return SentryState::fromJson(json(text)).value(); }

// The stored record as {"user", "seen"}; an empty object when absent.
QJsonObject storedRecord() {
    // Malformed JSON also ends as an empty object, because a null document has no object. Tests
    // that must tell "absent" from "unreadable" ask Prefs::contains instead.
    const std::optional<QString> raw = Prefs::getString(kSeenKey);
    if (!raw) return {};
    return QJsonDocument::fromJson(raw->toUtf8()).object();
}

// A missing "seen" or device turns into an empty list at each step of the chain. The device number
// is matched exactly, so callers pass it in upper case.
QStringList storedKeys(const QString &uid) {
    QStringList out;
    for (const QJsonValue &v : storedRecord().value(u"seen"_s).toObject().value(uid).toArray()) out << v.toString();
    return out;
}

// This writes past the guards of noteShown, which lets a test plant lower-case device numbers,
// invalid keys, more than sixty keys or another account's record.
void storeRecord(const QString &user, const QMap<QString, QStringList> &seen) {
    QJsonObject devices;
    for (auto it = seen.cbegin(); it != seen.cend(); ++it)
        devices.insert(it.key(), QJsonArray::fromStringList(it.value()));
    const QJsonObject record{{u"user"_s, user}, {u"seen"_s, devices}};
    Prefs::setString(kSeenKey, QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact)));
}

// Each test gets its own preferences, cloud and accounts, but SentryAlerts and AppAuthApi keep
// static state, so the fixture resets them on both sides of a test. Tests plant a record or call
// noteShown, run a task, then compare three places: the keys in memory, the stored preference and
// what the cloud received.
class SentryAlertsTest : public testing::Test {
protected:
    TempHome home;
    CloudSimInstance cloud;
    // env is built from cloud, so cloud must be declared before it. Members are destroyed in
    // reverse order, which keeps the cloud alive until env is gone.
    CloudTestEnv env{cloud};
    QString token;
    QString otherToken;

    void SetUp() override {
        // The static state outlives a fixture object, so session, seen keys and log lines of an
        // earlier test in the same process have to go before this one starts.
        AppAuthApi::resetForTests();
        SentryAlerts::resetForTests();
        LogBuffer::resetForTests();
        cloudsim::SimUser user;
        user.phone = kSentryAlertsPhone;
        user.password = u"secret-1"_s;
        // A binding is stated on both sides: here on the user and again in the phone list of
        // addDevice below. Change the two together.
        user.boundUids = {kSentryAlertsUidA, kSentryAlertsUidB};
        token = sim().addUser(user);
        cloudsim::SimUser other;
        other.phone = kOther;
        other.password = u"secret-2"_s;
        other.boundUids = {kSentryAlertsUidA};
        otherToken = sim().addUser(other);
        sim().addDevice({kSentryAlertsUidA, u"Device-pw1"_s, 4, {kSentryAlertsPhone, kOther}});
        sim().addDevice({kSentryAlertsUidB, u"Device-pw2"_s, 4, {kSentryAlertsPhone}});
    }
    void TearDown() override {
        // The resets run while home, cloud and env still exist, since gtest destroys the fixture
        // after TearDown. The event pass that follows lets already queued work finish while they
        // are there too.
        SentryAlerts::resetForTests();
        AppAuthApi::resetForTests();
        pumpEvents(0);
    }

    cloudsim::CloudSim &sim() { return cloud.sim(); }
    SentryStore &store() { return SentryStore::of(sim()); }

    void signIn(const QString &phone = kSentryAlertsPhone) {
        // The session is set directly, without a login request, so the journal holds nothing but
        // the traffic a test causes itself. Any phone other than the main one gets the second
        // account's token.
        AppAuthApi::setCurrent(AppUserSession(phone == kSentryAlertsPhone ? token : otherToken, phone, phone, u"user"_s,
                                              {}, AppMembership::defaults()));
    }
    // A fresh process of the same installation: the stored record stays.
    static void nextRun() {
        // Both resets are needed: the first restores the once-per-process report of the previous
        // record, the second ends the session. Callers therefore sign in again before they expect
        // traffic.
        SentryAlerts::resetForTests();
        AppAuthApi::resetForTests();
    }
    // "<uid> <key>" of every played mark the cloud took from this account.
    QStringList playedBy(const QString &phone) {
        // The filter uses the account the cloud recorded for the call, not the session on the
        // client, so it shows who really made the mark.
        QStringList out;
        for (const cloudsim::SimSentryCall &c : store().calls(u"played"_s))
            if (c.phone == phone) out << c.uid + u' ' + c.body.value(u"key"_s).toString();
        return out;
    }
};

// ---- clip keys ----

TEST(SentryKeys, KeyFromPath) {
    // nullopt says that the path names no event at all, which the comparison keeps apart from a
    // key that is an empty string.
    struct Case {
        const char *path;
        std::optional<QString> key;
    };
    // A file name in a sentinel folder is rewritten to the dashed folder form:
    // 2024-05-01_123456.mp4 gives 2024-05-01_12-34-56. A compact folder such as 20240501_123456 is
    // returned unchanged, so the same moment can have two different keys.
    const Case cases[] = {
        // The event folder names the event, not the file's own moment.
        {"TeslaCam/SentryClips/2024-05-01_12-34-56/2024-05-01_12-34-50-front.mp4", u"2024-05-01_12-34-56"_s},
        {"/tf/DCIM/20240501_123456/clip.mp4", u"20240501_123456"_s},
        {"20240501_123456", u"20240501_123456"_s},
        // Walking from the end: the innermost key-shaped segment wins.
        {"2024-01-01_00-00-00/20240501_123456/x.mp4", u"20240501_123456"_s},
        {"/tf/Sentinel/2024-05-01_123456.mp4", u"2024-05-01_12-34-56"_s},
        {"/usb/SENTINEL/sub/2024-05-01_123456_F.mp4", u"2024-05-01_12-34-56"_s},
        // The same file name without a sentinel folder gives nothing.
        {"/tf/Normal/2024-05-01_123456.mp4", std::nullopt},
        // The file pattern needs a non-digit after the six digits of time.
        {"/tf/sentinel/2024-05-01_123456", std::nullopt},
        {"/tf/sentinel/2024-05-01_1234567.mp4", std::nullopt},
        // Only whole segments count, case and separators exactly.
        {"TeslaCam/SentryClips/2024-05-01_12-34-56x/front.mp4", std::nullopt},
        {"TeslaCam/2024-05-01T12-34-56/front.mp4", std::nullopt},
        {"a\\2024-05-01_12-34-56\\front.mp4", std::nullopt},
        // ASCII digits only.
        {"TeslaCam/\u0662\u0660\u0662\u0664\u0660\u0665\u0660\u0661_\u0661\u0662\u0663\u0664\u0665\u0666/f.mp4",
         std::nullopt},
        {"", std::nullopt},
    };
    // The path is decoded as UTF-8 because one row holds non-ASCII digits. It is also added to the
    // message, so a failure names its row.
    for (const Case &c : cases)
        EXPECT_EQ(SentryAlerts::keyFromPath(QString::fromUtf8(c.path)), c.key) << c.path;
}

TEST_F(SentryAlertsTest, NewAndHighlightedPaths) {
    // Device B reports a count of 2 but lists no keys. Its paths must not be new, which shows that
    // isNewPath goes by the key list and not by the count.
    SentryAlerts::replaceAll({{kSentryAlertsUidA, stateOf(R"({"new_count": 2, "new_keys": ["2024-05-01_12-34-56"]})")},
                              {kSentryAlertsUidB, stateOf(R"({"new_count": 2, "new_keys": []})")}});
    const QString lower = kSentryAlertsUidA.toLower();
    EXPECT_TRUE(SentryAlerts::isNewPath(lower, clipPath(kKey1)));
    // The folders around the key make no difference: a path under /tf/x matches the same entry as
    // one under SentryClips.
    EXPECT_TRUE(SentryAlerts::isNewPath(kSentryAlertsUidA, u"/tf/x/2024-05-01_12-34-56/a.mp4"_s));
    EXPECT_FALSE(SentryAlerts::isNewPath(kSentryAlertsUidA, clipPath(kKey2)));
    EXPECT_FALSE(SentryAlerts::isNewPath(kSentryAlertsUidA, u"front.mp4"_s));
    EXPECT_FALSE(SentryAlerts::isNewPath(kSentryAlertsUidB, clipPath(kKey1)));
    EXPECT_FALSE(SentryAlerts::isNewPath(u"00000000000000000000000000000000"_s, clipPath(kKey1)));

    // Being new and being highlighted are independent. The clip is in new_keys here, yet it is not
    // highlighted until setHighlight names it.
    EXPECT_FALSE(SentryAlerts::isHighlightedPath(kSentryAlertsUidA, clipPath(kKey1)));
    // A highlight is one string, the upper-case device number, a bar and the key. Both parts must
    // match, as the checks on the other device and the other key show.
    SentryAlerts::setHighlight(kSentryAlertsUidA + u'|' + kKey1);
    EXPECT_TRUE(SentryAlerts::isHighlightedPath(lower, clipPath(kKey1)));
    EXPECT_FALSE(SentryAlerts::isHighlightedPath(kSentryAlertsUidB, clipPath(kKey1)));
    EXPECT_FALSE(SentryAlerts::isHighlightedPath(kSentryAlertsUidA, clipPath(kKey2)));
    EXPECT_FALSE(SentryAlerts::isHighlightedPath(kSentryAlertsUidA, u"front.mp4"_s));
}

// ---- published states ----

TEST_F(SentryAlertsTest, ReplaceAllPublishesOnlyOnChange) {
    // The counter accumulates over the whole test, so a step that must stay silent is checked by
    // the total not moving.
    Announcements announced(SentryAlerts::statesNotifier());
    // Replacing the empty map with an empty map is no change, so listeners are not woken.
    SentryAlerts::replaceAll({});
    EXPECT_EQ(announced(), 0);

    SentryAlerts::replaceAll(
        {{kSentryAlertsUidA, stateOf(R"({"new_count": 2, "new_keys": ["a", "b"], "card_text": "2"})")}});
    EXPECT_EQ(announced(), 1);
    // This copy is taken before the later replacements. The check near the end still finds a count
    // of 2 in it, although the published count went to 3 and the device was then removed.
    const QMap<QString, SentryState> held = SentryAlerts::states();

    // Equal by the state's own rule: the keys are a set.
    SentryAlerts::replaceAll(
        {{kSentryAlertsUidA, stateOf(R"({"new_count": 2, "new_keys": ["b", "a"], "card_text": " 2 "})")}});
    EXPECT_EQ(announced(), 1);

    // The count alone differs from the held state here, 3 against 2, and that is enough to
    // publish.
    SentryAlerts::replaceAll(
        {{kSentryAlertsUidA, stateOf(R"({"new_count": 3, "new_keys": ["a", "b"], "card_text": "2"})")}});
    EXPECT_EQ(announced(), 2);
    // A device more, or a device less, is a change too.
    SentryAlerts::replaceAll(
        {{kSentryAlertsUidA, stateOf(R"({"new_count": 3, "new_keys": ["a", "b"], "card_text": "2"})")},
         {kSentryAlertsUidB, stateOf("{}")}});
    EXPECT_EQ(announced(), 3);
    SentryAlerts::replaceAll({{kSentryAlertsUidB, stateOf("{}")}});
    EXPECT_EQ(announced(), 4);
    // What a listener took earlier is never changed under it.
    EXPECT_EQ(held.value(kSentryAlertsUidA).newCount, 2);
    EXPECT_FALSE(SentryAlerts::of(kSentryAlertsUidA).has_value());
    EXPECT_TRUE(SentryAlerts::of(kSentryAlertsUidB.toLower()).has_value());
}

TEST_F(SentryAlertsTest, ReplyStatesAreStoredOnlyWhenTheyDiffer) {
    Announcements announced(SentryAlerts::statesNotifier());
    // No state is held for this device yet, so the reply creates one. The lower-case number must
    // land in the same slot that is read in upper case on the next check.
    SentryAlerts::_applyReply(kSentryAlertsUidA.toLower(), json(R"({"code": 0, "sentry": {"new_count": 1}})"));
    EXPECT_EQ(announced(), 1);
    EXPECT_EQ(SentryAlerts::of(kSentryAlertsUidA)->newCount, 1);
    // A tab spelled "Cloud" parses to the same state as no tab at all, so this reply equals what
    // is held and nothing is published.
    SentryAlerts::_applyReply(kSentryAlertsUidA, json(R"({"code": 0, "sentry": {"new_count": 1, "tab": "Cloud"}})"));
    EXPECT_EQ(announced(), 1);
    // No state in the reply, or none at all: nothing changes.
    SentryAlerts::_applyReply(kSentryAlertsUidA, json(R"({"code": 0, "sentry": [1]})"));
    SentryAlerts::_applyReply(kSentryAlertsUidA, std::nullopt);
    EXPECT_EQ(announced(), 1);
    EXPECT_EQ(SentryAlerts::of(kSentryAlertsUidA)->newCount, 1);
}

// ---- clips shown ----

TEST_F(SentryAlertsTest, NoteShownGuards) {
    // The fake clock has to exist before the first noteShown, so that the one-second save delay
    // runs on it and moves by advance() alone.
    FakeClock clock;
    // Each of the two guards is tried alone: first the last argument is false, then it is true
    // while the app is in the background. Either one must block both the memory record and the
    // timer.
    SentryAlerts::noteShown(kSentryAlertsUidA, {kKey1}, false);
    SentryAlerts::setAppForeground(false);
    SentryAlerts::noteShown(kSentryAlertsUidA, {kKey1}, true);
    EXPECT_TRUE(SentryAlerts::_seenThisRun().isEmpty());
    EXPECT_FALSE(SentryAlerts::_saveTimerArmed());

    // Only valid keys, once each, under the upper-case number.
    SentryAlerts::setAppForeground(true);
    // Of six entries two survive: the bare file name, the empty string and the key with colons are
    // invalid, and the second kKey1 is a duplicate. The kept keys stay in order of first
    // appearance.
    SentryAlerts::noteShown(kSentryAlertsUidA.toLower(),
                            {u"front.mp4"_s, kKey1, u""_s, kKey1, kKey3, u"2024-05-01_12:34:56"_s}, true);
    EXPECT_EQ(SentryAlerts::_seenThisRun(), (QMap<QString, QStringList>{{kSentryAlertsUidA, {kKey1, kKey3}}}));
    EXPECT_TRUE(SentryAlerts::_saveTimerArmed());

    // Nothing new: no save is armed.
    clock.advance(1000);
    // The save completes through the event loop after the timer fires. Waiting for it ensures that
    // the armed check below speaks of the next noteShown and not of this save.
    waitUntil([] { return Prefs::contains(kSeenKey); });
    SentryAlerts::noteShown(kSentryAlertsUidA, {kKey1, u"bad"_s}, true);
    EXPECT_FALSE(SentryAlerts::_saveTimerArmed());

    // An unknown lifecycle does not hold the record back.
    SentryAlerts::setAppForeground(std::nullopt);
    SentryAlerts::noteShown(kSentryAlertsUidB, {kKey2}, true);
    EXPECT_EQ(SentryAlerts::_seenThisRun().value(kSentryAlertsUidB), QStringList{kKey2});
    clock.advance(1000);
    EXPECT_TRUE(waitUntil([] { return storedKeys(kSentryAlertsUidB) == QStringList{kKey2}; }));
}

TEST_F(SentryAlertsTest, SeveralNotesGiveOneSaveOneSecondAfterTheLast) {
    FakeClock clock;
    // The notes fall at 0, 600 and 1200 ms, and each restarts the delay, so the save is due at
    // 2200 ms. A delay counted from the first note would already have written at 1000 ms.
    SentryAlerts::noteShown(kSentryAlertsUidA, {kKey1}, true);
    clock.advance(600);
    SentryAlerts::noteShown(kSentryAlertsUidA, {kKey2}, true);
    clock.advance(600);
    SentryAlerts::noteShown(kSentryAlertsUidB, {kKey3}, true);
    clock.advance(999);
    // The clock stands at 2199 ms. Running the event loop for a while gives a save that fired too
    // early the chance to show itself before the check.
    pumpEvents(50);
    EXPECT_FALSE(Prefs::contains(kSeenKey));
    clock.advance(1);
    ASSERT_TRUE(waitUntil([] { return Prefs::contains(kSeenKey); }));
    // Signed out: no user to carry the record.
    EXPECT_EQ(storedRecord(), (QJsonObject{{u"user"_s, u""_s},
                                           {u"seen"_s, QJsonObject{{kSentryAlertsUidA, QJsonArray{kKey1, kKey2}},
                                                                   {kSentryAlertsUidB, QJsonArray{kKey3}}}}}));

    // Exactly one save: nothing writes the record again.
    Prefs::remove(kSeenKey);
    clock.advance(5000);
    pumpEvents(50);
    EXPECT_FALSE(Prefs::contains(kSeenKey));
    EXPECT_FALSE(SentryAlerts::_saveTimerArmed());
}

TEST_F(SentryAlertsTest, NoteShownKeepsAtMostSixtyKeysPerDevice) {
    FakeClock clock;
    const QStringList seventy = keys(70);
    SentryAlerts::noteShown(kSentryAlertsUidA, seventy, true);
    // The limit keeps the first sixty keys in the order given and drops the last ten. Earlier keys
    // are not pushed out by later ones.
    EXPECT_EQ(SentryAlerts::_seenThisRun().value(kSentryAlertsUidA), seventy.mid(0, 60));
    // These keys are minutes 100 to 104 and do not occur among the seventy, so it is the limit
    // that turns them away and not the check for duplicates.
    SentryAlerts::noteShown(kSentryAlertsUidA, keys(5, 100), true);
    EXPECT_EQ(SentryAlerts::_seenThisRun().value(kSentryAlertsUidA).size(), 60);
    // Another device has its own room.
    SentryAlerts::noteShown(kSentryAlertsUidB, seventy.mid(60), true);
    EXPECT_EQ(SentryAlerts::_seenThisRun().value(kSentryAlertsUidB), seventy.mid(60));
    clock.advance(1000);
    ASSERT_TRUE(waitUntil([] { return storedKeys(kSentryAlertsUidA).size() == 60; }));

    // Reported keys make room for new ones.
    signIn();
    // A request carries a single key, so this dismissal makes sixty of them, hence the longer
    // timeout.
    runTask(SentryAlerts::dismissShownNow(), 30'000);
    EXPECT_TRUE(SentryAlerts::_seenThisRun().isEmpty());
    SentryAlerts::noteShown(kSentryAlertsUidA, keys(5, 100), true);
    EXPECT_EQ(SentryAlerts::_seenThisRun().value(kSentryAlertsUidA), keys(5, 100));
}

// ---- dismissals ----

TEST_F(SentryAlertsTest, DismissShownNowReportsAndForgetsTheKeys) {
    // The clock is not advanced in this test, so the pending save cannot fire by itself. Whatever
    // happens to the timer or the record is the work of the dismissal.
    FakeClock clock;
    signIn();
    store().addNewClip(kSentryAlertsUidA, kKey1);
    store().addNewClip(kSentryAlertsUidA, kKey2);
    SentryAlerts::noteShown(kSentryAlertsUidA, {kKey1, kKey2}, true);
    // Device B has no new clip in the cloud. Its key is reported all the same, because a dismissal
    // goes by what was shown and not by the published state.
    SentryAlerts::noteShown(kSentryAlertsUidB, {kKey3}, true);
    runTask(SentryAlerts::dismissShownNow());

    EXPECT_EQ(store().played(kSentryAlertsUidA), (QStringList{kKey1, kKey2}));
    EXPECT_EQ(store().played(kSentryAlertsUidB), QStringList{kKey3});
    EXPECT_TRUE(SentryAlerts::_seenThisRun().isEmpty());
    // The number is the total over the devices, two keys of A and one of B.
    EXPECT_TRUE(printed(u"[SENTRY] 离开列表,见过的「新」已清 3 段"_s));
    // The dismissal's own save replaced the pending one and left no record.
    EXPECT_FALSE(SentryAlerts::_saveTimerArmed());
    EXPECT_FALSE(Prefs::contains(kSeenKey));
    // The replies' states were taken.
    EXPECT_TRUE(SentryAlerts::of(kSentryAlertsUidA)->newKeys.isEmpty());

    // value(0) picks the first request for the path and returns an empty entry when there is none,
    // so missing traffic shows up as failed comparisons rather than a crash.
    const cloudsim::JournalEntry request = sim().journal(path(kSentryAlertsUidA, "/sentry/played")).value(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, QByteArray(R"({"key":"2024-05-01_12-34-56"})"));
    EXPECT_EQ(request.header("Authorization"), "Bearer " + token.toUtf8());
    EXPECT_EQ(request.header("Content-Type"), "application/json");
}

TEST_F(SentryAlertsTest, KeysThatCouldNotBeReportedStay) {
    FakeClock clock;
    signIn();
    // A server error keeps the key; any answer below 500 settles it.
    sim().addFault(path(kSentryAlertsUidA, "/sentry/played"),
                   Fault::status(502, R"({"code":1502,"message":"bad gateway"})"));
    // The answer is plain text rather than JSON, and the key still counts as settled, since a
    // status below 500 decides it.
    sim().addFault(path(kSentryAlertsUidB, "/sentry/played"), Fault::status(404, "404 page not found", "text/plain"));
    SentryAlerts::noteShown(kSentryAlertsUidA, {kKey1}, true);
    SentryAlerts::noteShown(kSentryAlertsUidB, {kKey2}, true);
    runTask(SentryAlerts::dismissShownNow());

    EXPECT_EQ(SentryAlerts::_seenThisRun(), (QMap<QString, QStringList>{{kSentryAlertsUidA, {kKey1}}}));
    EXPECT_TRUE(printed(u"[SENTRY] 离开列表,见过的「新」已清 1 段"_s));
    // The clock has not moved, so this record was written by the dismissal itself. It holds the
    // one unsent key and the phone of the signed-in account.
    EXPECT_EQ(storedRecord(), (QJsonObject{{u"user"_s, kSentryAlertsPhone},
                                           {u"seen"_s, QJsonObject{{kSentryAlertsUidA, QJsonArray{kKey1}}}}}));

    // Without a sign-in nothing is sent and the record stays.
    AppAuthApi::setCurrent(std::nullopt);
    // The journal still holds the two requests from above. It is cleared so that the emptiness
    // check covers the signed-out call alone.
    sim().clearJournal();
    runTask(SentryAlerts::dismissShownNow());
    EXPECT_TRUE(sim().journal().isEmpty());
    EXPECT_EQ(SentryAlerts::_seenThisRun().value(kSentryAlertsUidA), QStringList{kKey1});
}

TEST_F(SentryAlertsTest, DismissalsRunOneAfterAnother) {
    FakeClock clock;
    signIn();
    // The delay keeps the first dismissal in flight when the second one starts, which is the
    // overlap this test needs.
    sim().addFault(path(kSentryAlertsUidA, "/sentry/played"), Fault::delay(100));
    SentryAlerts::noteShown(kSentryAlertsUidA, {kKey1, kKey2}, true);
    bool firstDone = false;
    bool secondDone = false;
    // The flag is passed as a parameter and not captured: parameters are copied into the coroutine
    // frame, while captures live in the lambda object, which a suspended coroutine may outlive.
    auto first = [](bool *done) -> QCoro::Task<> {
        co_await SentryAlerts::dismissShownNow();
        *done = true;
    };
    // QCoro tasks start running when they are created, so both dismissals are under way before the
    // wait begins.
    QCoro::Task<> a = first(&firstDone);
    QCoro::Task<> b = first(&secondDone);
    ASSERT_TRUE(waitUntil([&] { return firstDone && secondDone; }, 10'000));
    // The second took the same snapshot but found the keys reported.
    EXPECT_EQ(store().played(kSentryAlertsUidA), (QStringList{kKey1, kKey2}));
    EXPECT_TRUE(printed(u"[SENTRY] 离开列表,见过的「新」已清 2 段"_s));
    EXPECT_TRUE(printed(u"[SENTRY] 离开列表,见过的「新」已清 0 段"_s));
}

// ---- the previous run's record ----

TEST_F(SentryAlertsTest, LastRunIsReportedOnceForTheSameUser) {
    // The planted record has a lower-case device number and an invalid entry. The report must
    // raise the number to upper case and skip the entry, so three keys remain to be sent.
    storeRecord(kSentryAlertsPhone,
                {{kSentryAlertsUidA.toLower(), {kKey1, u"not-a-key"_s, kKey2}}, {kSentryAlertsUidB, {kKey3}}});

    // Signed out: completes at once, starts nothing, reads nothing.
    runTask(SentryAlerts::dismissShownFromLastRun());
    EXPECT_TRUE(sim().journal().isEmpty());
    EXPECT_TRUE(Prefs::contains(kSeenKey));
    // A session without a token is no sign-in either.
    AppAuthApi::setCurrent(
        AppUserSession(u""_s, kSentryAlertsPhone, kSentryAlertsPhone, u"user"_s, {}, AppMembership::defaults()));
    runTask(SentryAlerts::dismissShownFromLastRun());
    EXPECT_TRUE(sim().journal().isEmpty());

    signIn();
    // The two attempts without a usable session did not spend the one report allowed per process,
    // so this call still does the work.
    runTask(SentryAlerts::dismissShownFromLastRun());
    EXPECT_EQ(store().played(kSentryAlertsUidA), (QStringList{kKey1, kKey2}));
    EXPECT_EQ(store().played(kSentryAlertsUidB), QStringList{kKey3});
    EXPECT_TRUE(printed(u"[SENTRY] 上次见过的「新」已清 3 段"_s));
    EXPECT_FALSE(Prefs::contains(kSeenKey));
    EXPECT_TRUE(SentryAlerts::_seenThisRun().isEmpty());

    // Once per process: not again, not after a sign-out and a new sign-in.
    storeRecord(kSentryAlertsPhone, {{kSentryAlertsUidA, {kKey1}}});
    runTask(SentryAlerts::dismissShownFromLastRun());
    SentryAlerts::clear();
    AppAuthApi::setCurrent(std::nullopt);
    // clear() removes the stored record, so it is planted again. Otherwise the last call would
    // have nothing to report, and the check would not prove that the once-per-process rule held.
    storeRecord(kSentryAlertsPhone, {{kSentryAlertsUidA, {kKey1}}});
    signIn();
    runTask(SentryAlerts::dismissShownFromLastRun());
    EXPECT_EQ(store().played(kSentryAlertsUidA).size(), 2);
    EXPECT_EQ(printedCount(u"[SENTRY] 上次见过的「新」已清"_s), 1);
    // The record is still there because the call returned before reading it, whereas a report
    // would have removed it.
    EXPECT_TRUE(Prefs::contains(kSeenKey));
}

TEST_F(SentryAlertsTest, AnotherUsersRecordIsDroppedUnreported) {
    FakeClock clock;
    // The current user is bound to device A as well, so the cloud would accept this key. The
    // account name in the record is what prevents the report.
    storeRecord(kOther, {{kSentryAlertsUidA, {kKey1}}});
    signIn();
    SentryAlerts::noteShown(kSentryAlertsUidB, {kKey2}, true);
    runTask(SentryAlerts::dismissShownFromLastRun());
    EXPECT_TRUE(store().played(kSentryAlertsUidA).isEmpty());
    EXPECT_TRUE(printed(u"[SENTRY] 上次见过的「新」已清 0 段"_s));
    // This run's keys are saved under the current user.
    EXPECT_EQ(storedRecord(), (QJsonObject{{u"user"_s, kSentryAlertsPhone},
                                           {u"seen"_s, QJsonObject{{kSentryAlertsUidB, QJsonArray{kKey2}}}}}));
    EXPECT_FALSE(SentryAlerts::_saveTimerArmed());
}

TEST_F(SentryAlertsTest, UnreadableRecordStaysUnreported) {
    struct Case {
        // The flag tells whether the text parses as JSON, not whether it has the right shape. A
        // valid document of the wrong shape is dropped without a log line.
        const char *stored;
        bool readable;
    };
    const Case cases[] = {
        {"{\"user\": \"13800138000\", \"seen\": ", false},
        {"[1, 2]", true},
        {R"({"user": "13800138000", "seen": [["2024-05-01_12-34-56"]]})", true},
        {R"({"seen": {"0123456789ABCDEF0123456789ABCDEF": ["2024-05-01_12-34-56"]}})", true},
        {"", true},  // empty: nothing to do, nothing logged
    };
    for (const Case &c : cases) {
        // The previous run's record is examined once per process, so without this reset the rows
        // after the first would not be read at all.
        nextRun();
        // The log is cleared for each row, or the failure line of the first row would also be
        // found in the later ones.
        LogBuffer::resetForTests();
        Prefs::setString(kSeenKey, QString::fromUtf8(c.stored));
        signIn();
        runTask(SentryAlerts::dismissShownFromLastRun());
        // The list of played marks grows over the rows, so this check also covers the rows before
        // it.
        EXPECT_TRUE(store().played(kSentryAlertsUidA).isEmpty()) << c.stored;
        EXPECT_EQ(printed(u"[SENTRY] read seen failed: "_s), !c.readable) << c.stored;
        // An unreadable record stays for the next save to replace.
        EXPECT_EQ(Prefs::contains(kSeenKey), !c.readable || QByteArray(c.stored).isEmpty()) << c.stored;
    }
}

TEST_F(SentryAlertsTest, LastRunReportsAtMostSixtyKeysPerDevice) {
    storeRecord(kSentryAlertsPhone, {{kSentryAlertsUidA, keys(70)}});
    signIn();
    runTask(SentryAlerts::dismissShownFromLastRun(), 30'000);
    // The limit applies when the record is read as well: minutes 0 to 59 are sent and 60 to 69 are
    // not.
    EXPECT_EQ(store().played(kSentryAlertsUidA), keys(60));
    EXPECT_TRUE(printed(u"[SENTRY] 上次见过的「新」已清 60 段"_s));
}

TEST_F(SentryAlertsTest, LastRunKeysThatFailStayWithinTheLimit) {
    FakeClock clock;
    // One fault covers all requests to this path, so each of the twenty reports below is refused.
    sim().addFault(path(kSentryAlertsUidA, "/sentry/played"), Fault::status(500, R"({"code":1500,"message":"boom"})"));
    storeRecord(kSentryAlertsPhone, {{kSentryAlertsUidA, keys(20, 200)}});
    // This run already shows 50 keys before the previous run is read.
    SentryAlerts::noteShown(kSentryAlertsUidA, keys(50), true);
    signIn();
    runTask(SentryAlerts::dismissShownFromLastRun());

    EXPECT_EQ(store().played(kSentryAlertsUidA).size(), 0);  // refused with 500: nothing recorded as played
    // Twenty requests were made for the twenty old keys. The fifty keys shown in this run are not
    // sent by this call.
    EXPECT_EQ(sim().journal(path(kSentryAlertsUidA, "/sentry/played")).size(), 20);
    EXPECT_TRUE(printed(u"[SENTRY] 上次见过的「新」已清 0 段,20 段没发出去,下次启动再清"_s));
    // The fifty keys of this run come first and leave room for ten of sixty, so failed keys 200 to
    // 209 are appended and 210 to 219 are dropped. The log line above still counts all twenty as
    // unsent.
    const QStringList expected = keys(50) + keys(10, 200);
    EXPECT_EQ(SentryAlerts::_seenThisRun().value(kSentryAlertsUidA), expected);
    EXPECT_EQ(storedKeys(kSentryAlertsUidA), expected);
    EXPECT_EQ(storedRecord().value(u"user"_s).toString(), kSentryAlertsPhone);
    // The pending save was folded into the write.
    EXPECT_FALSE(SentryAlerts::_saveTimerArmed());
}

TEST_F(SentryAlertsTest, TheFirstSaveReadsThePreviousRunBeforeOverwritingIt) {
    FakeClock clock;
    storeRecord(kSentryAlertsPhone, {{kSentryAlertsUidA, {kKey1}}});
    signIn();
    SentryAlerts::noteShown(kSentryAlertsUidA, {kKey2}, true);
    clock.advance(1000);
    // The preference exists from the start, so waiting for its presence would end at once. The
    // wait is for the new content, which replaces the old record after the report.
    ASSERT_TRUE(waitUntil([] { return storedKeys(kSentryAlertsUidA) == QStringList{kKey2}; }, 10'000));
    // Only the key of the previous run was reported. kKey2 belongs to this run and is just stored.
    EXPECT_EQ(store().played(kSentryAlertsUidA), QStringList{kKey1});
    EXPECT_TRUE(printed(u"[SENTRY] 上次见过的「新」已清 1 段"_s));
}

TEST_F(SentryAlertsTest, ClearAtSignOutLeavesNothingForTheNextRun) {
    FakeClock clock;
    signIn();
    SentryAlerts::replaceAll(
        {{kSentryAlertsUidA, stateOf(R"({"new_count": 1, "new_keys": ["2024-05-01_12-34-56"]})")}});
    SentryAlerts::setOpenRequest(SentryOpenTarget{kSentryAlertsUidA, kKey1, u"sentry"_s});
    SentryAlerts::setHighlight(kSentryAlertsUidA + u'|' + kKey1);
    SentryAlerts::noteShown(kSentryAlertsUidA, {kKey1}, true);
    clock.advance(1000);
    ASSERT_TRUE(waitUntil([] { return Prefs::contains(kSeenKey); }));
    // One key is already saved and this one arms a new save, so clear() has to deal with a stored
    // record and a running timer together.
    SentryAlerts::noteShown(kSentryAlertsUidA, {kKey2}, true);

    // The counters are created after the setup above, so they see the notifications of clear() and
    // not those of the setters.
    Announcements states(SentryAlerts::statesNotifier());
    Announcements open(SentryAlerts::openRequestNotifier());
    Announcements highlight(SentryAlerts::highlightNotifier());
    SentryAlerts::clear();
    AppAuthApi::setCurrent(std::nullopt);
    EXPECT_TRUE(SentryAlerts::states().isEmpty());
    EXPECT_FALSE(SentryAlerts::openRequest().has_value());
    EXPECT_FALSE(SentryAlerts::highlight().has_value());
    EXPECT_EQ(states() + open() + highlight(), 3);
    EXPECT_FALSE(SentryAlerts::_saveTimerArmed());
    EXPECT_TRUE(SentryAlerts::_seenThisRun().isEmpty());
    EXPECT_FALSE(Prefs::contains(kSeenKey));
    // This goes well past the one-second delay. A save that had survived clear() would write the
    // record again here.
    clock.advance(5000);
    pumpEvents(20);
    EXPECT_FALSE(Prefs::contains(kSeenKey));

    nextRun();
    // The second account is bound to device A too, so a leftover record would have had a reachable
    // device. The journal shows that nothing was attempted.
    signIn(kOther);
    runTask(SentryAlerts::dismissShownFromLastRun());
    EXPECT_TRUE(sim().journal(path(kSentryAlertsUidA, "/sentry/played")).isEmpty());
}

// ---- acknowledge, played, preferences, pending open ----

TEST_F(SentryAlertsTest, AckClearsAtOnceAndTakesTheReply) {
    signIn();
    store().addNewClip(kSentryAlertsUidA, kKey1, u"cloud"_s);
    store().addNewClip(kSentryAlertsUidA, kKey2, u"cloud"_s);
    // The local state is seeded from the cloud's own state, so that the comparison after the reply
    // starts from equal values on both sides.
    SentryAlerts::replaceAll(
        {{kSentryAlertsUidA,
          SentryState::fromJson(OrderedJson::fromQJsonValue(store().state(kSentryAlertsUidA))).value()}});
    ASSERT_EQ(SentryAlerts::of(kSentryAlertsUidA)->newCount, 2);

    // The task runs up to its first wait as soon as it is created. The checks before runTask
    // therefore see the local clearing without any answer from the cloud.
    QCoro::Task<> running = SentryAlerts::ack(kSentryAlertsUidA.toLower());
    // Before any traffic.
    EXPECT_EQ(SentryAlerts::of(kSentryAlertsUidA)->newCount, 0);
    EXPECT_EQ(SentryAlerts::of(kSentryAlertsUidA)->cardText, u""_s);
    // Acknowledging clears the count and the card text but leaves the key list, so the single
    // clips are still marked as new.
    EXPECT_EQ(SentryAlerts::of(kSentryAlertsUidA)->newKeys.size(), 2);
    // A task is a coroutine handle that cannot be copied, so it is moved into the runner.
    runTask(std::move(running));
    const cloudsim::JournalEntry request = sim().journal(path(kSentryAlertsUidA, "/sentry/ack")).value(0);
    EXPECT_EQ(request.body, QByteArray(R"({"tab":"cloud"})"));
    EXPECT_EQ(store().ackCount(kSentryAlertsUidA), 1);
    EXPECT_EQ(SentryAlerts::of(kSentryAlertsUidA),
              SentryState::fromJson(OrderedJson::fromQJsonValue(store().state(kSentryAlertsUidA))));

    // Nothing new: nothing sent.
    runTask(SentryAlerts::ack(kSentryAlertsUidA));
    // These are two ways of having nothing to acknowledge: device A now has a count of zero, and
    // device B has no held state at all.
    runTask(SentryAlerts::ack(kSentryAlertsUidB));
    EXPECT_EQ(sim().journal(path(kSentryAlertsUidA, "/sentry/ack")).size(), 1);
    EXPECT_TRUE(sim().journal(path(kSentryAlertsUidB, "/sentry/ack")).isEmpty());
}

TEST_F(SentryAlertsTest, FailedCallsAreLoggedAndKeepTheLocalClearing) {
    signIn();
    const QString ackPath = path(kSentryAlertsUidA, "/sentry/ack");
    struct Case {
        Fault fault;
        QString line;
    };
    // Success takes more than status 200: a non-zero code or a body that is not an object is
    // logged with its HTTP status. A body that cannot be parsed gives a "failed" line without the
    // status, even for a 502.
    const Case cases[] = {
        {Fault::status(200, R"({"code":1,"message":"no"})"), u"[SENTRY] POST "_s + ackPath + u" HTTP 200"_s},
        {Fault::status(500, R"({"code":1500,"message":"boom"})"), u"[SENTRY] POST "_s + ackPath + u" HTTP 500"_s},
        {Fault::status(200, R"([0])"), u"[SENTRY] POST "_s + ackPath + u" HTTP 200"_s},
        // The body is read before the status.
        {Fault::notJson(502), u"[SENTRY] POST "_s + ackPath + u" failed: "_s},
        {Fault::drop(), u"[SENTRY] POST "_s + ackPath + u" failed: "_s},
    };
    for (const Case &c : cases) {
        LogBuffer::resetForTests();
        // The fault of the previous row would otherwise still be in place beside the new one.
        sim().clearFaults();
        sim().addFault(ackPath, c.fault);
        // The count has to be raised again for each row, because ack sends nothing while it is
        // zero.
        SentryAlerts::replaceAll({{kSentryAlertsUidA, stateOf(R"({"new_count": 4, "card_text": "4 段"})")}});
        runTask(SentryAlerts::ack(kSentryAlertsUidA));
        EXPECT_TRUE(printed(c.line)) << c.line.toStdString() << "\n" << printedLines().join(u'\n').toStdString();
        // The count is not restored after a failure, so the card stays cleared whatever the cloud
        // answered.
        EXPECT_EQ(SentryAlerts::of(kSentryAlertsUidA)->newCount, 0);
    }
}

TEST_F(SentryAlertsTest, CallsWaitFifteenSecondsAtMost) {
    FakeClock clock;
    signIn();
    sim().addFault(u"/api/app/sentry/pending-open"_s, Fault::hang());
    bool done = false;
    auto check = [](bool *flag) -> QCoro::Task<> {
        co_await SentryAlerts::checkPendingOpen();
        *flag = true;
    };
    QCoro::Task<> running = check(&done);
    // The request must have reached the cloud before the clock moves, so that the time limit is
    // already running when it is advanced.
    ASSERT_TRUE(waitUntil([&] { return !sim().journal(u"/api/app/sentry/pending-open"_s).isEmpty(); }));
    // The limit is tested from both sides: the call is still open at 14,999 ms and ends at 15,000
    // ms.
    clock.advance(14'999);
    pumpEvents(20);
    EXPECT_FALSE(done);
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_TRUE(printed(u"[SENTRY] GET /api/app/sentry/pending-open failed: "_s));
    EXPECT_FALSE(SentryAlerts::openRequest().has_value());
}

TEST_F(SentryAlertsTest, NothingIsSentWhileSignedOut) {
    // A held state with a count and a key gives ack and playedPath something to do, so the empty
    // journal is due to the missing session and not to a lack of work.
    SentryAlerts::replaceAll(
        {{kSentryAlertsUidA, stateOf(R"({"new_count": 1, "new_keys": ["2024-05-01_12-34-56"]})")}});
    runTask(SentryAlerts::ack(kSentryAlertsUidA));
    runTask(SentryAlerts::checkPendingOpen());
    runTask(SentryAlerts::playedPath(kSentryAlertsUidA, clipPath(kKey1)));
    EXPECT_FALSE(runTask(SentryAlerts::setPrefs(kSentryAlertsUidA, false)));
    // The lower-level calls are tried directly as well, since they must refuse without a session
    // whichever method leads to them.
    EXPECT_FALSE(runTask(SentryAlerts::_sendPlayed(kSentryAlertsUidA, kKey1)));
    EXPECT_FALSE(runTask(SentryAlerts::_call("GET", u"/api/app/sentry/pending-open"_s)).has_value());
    EXPECT_TRUE(sim().journal().isEmpty());
    // The local changes happen all the same.
    EXPECT_EQ(SentryAlerts::of(kSentryAlertsUidA)->newCount, 0);
    EXPECT_TRUE(SentryAlerts::of(kSentryAlertsUidA)->newKeys.isEmpty());
}

TEST_F(SentryAlertsTest, PlayedPath) {
    signIn();
    store().addNewClip(kSentryAlertsUidA, kKey1);
    store().addNewClip(kSentryAlertsUidA, kKey2);
    SentryAlerts::replaceAll(
        {{kSentryAlertsUidA,
          SentryState::fromJson(OrderedJson::fromQJsonValue(store().state(kSentryAlertsUidA))).value()}});
    SentryAlerts::setHighlight(kSentryAlertsUidA + u'|' + kKey1);

    // As with ack, the local part happens before the task first waits, so the next checks run
    // ahead of the cloud's reply.
    QCoro::Task<> running = SentryAlerts::playedPath(kSentryAlertsUidA.toLower(), clipPath(kKey1));
    // At once: the highlight goes, the key leaves, the count stays.
    EXPECT_FALSE(SentryAlerts::highlight().has_value());
    EXPECT_EQ(SentryAlerts::of(kSentryAlertsUidA)->newKeys, QStringList{kKey2});
    EXPECT_EQ(SentryAlerts::of(kSentryAlertsUidA)->newCount, 2);
    runTask(std::move(running));
    EXPECT_EQ(store().played(kSentryAlertsUidA), QStringList{kKey1});
    // The reply's state (count lowered by the cloud) is taken.
    EXPECT_EQ(SentryAlerts::of(kSentryAlertsUidA)->newCount, 1);

    // A clip that is not new only loses its highlight.
    SentryAlerts::setHighlight(kSentryAlertsUidA + u'|' + kKey3);
    runTask(SentryAlerts::playedPath(kSentryAlertsUidA, u"/tf/DCIM/20240502_080910/f.mp4"_s));
    EXPECT_FALSE(SentryAlerts::highlight().has_value());
    // Another device's highlight stays.
    SentryAlerts::setHighlight(kSentryAlertsUidB + u'|' + kKey2);
    runTask(SentryAlerts::playedPath(kSentryAlertsUidA, clipPath(kKey2)));
    EXPECT_EQ(SentryAlerts::highlight(), kSentryAlertsUidB + u'|' + kKey2);
    EXPECT_EQ(store().played(kSentryAlertsUidA), (QStringList{kKey1, kKey2}));
    // A path without a key does nothing.
    runTask(SentryAlerts::playedPath(kSentryAlertsUidA, u"front.mp4"_s));
    EXPECT_EQ(sim().journal(path(kSentryAlertsUidA, "/sentry/played")).size(), 2);
}

TEST_F(SentryAlertsTest, SendPlayedResults) {
    signIn();
    const QString playedPath = path(kSentryAlertsUidA, "/sentry/played");
    // The result and the "failed" line are separate outcomes. A 500 returns false without that
    // line, and a 200 with an unreadable body returns false with it.
    struct Case {
        std::optional<Fault> fault;
        bool result;
        bool failedLine;
    };
    // Below 500 a readable answer counts as reported even when its code is not zero. For 500 and
    // above the status decides alone, so an unreadable 503 body is not logged as a failure of this
    // kind.
    const Case cases[] = {
        {std::nullopt, true, false},
        {Fault::status(404, "404 page not found", "text/plain"), true, false},
        {Fault::status(409, R"({"code":9,"message":"x"})"), true, false},
        {Fault::status(200, R"({"code":7,"message":"refused"})"), true, false},
        {Fault::status(500, R"({"code":1500,"message":"boom"})"), false, false},
        {Fault::notJson(503), false, false},
        {Fault::notJson(200), false, true},
        {Fault::drop(), false, true},
    };
    for (const Case &c : cases) {
        LogBuffer::resetForTests();
        sim().clearFaults();
        // The first row adds no fault and so tests the cloud's normal answer.
        if (c.fault) sim().addFault(playedPath, *c.fault);
        EXPECT_EQ(runTask(SentryAlerts::_sendPlayed(kSentryAlertsUidA, kKey1)), c.result);
        EXPECT_EQ(printed(u"[SENTRY] played "_s + kSentryAlertsUidA + u' ' + kKey1 + u" failed: "_s), c.failedLine)
            << printedLines().join(u'\n').toStdString();
    }
}

TEST_F(SentryAlertsTest, SetPrefs) {
    signIn();
    // No state is held for the device before this call. The one read afterwards comes from the
    // reply and is stored under the upper-case number.
    EXPECT_TRUE(runTask(SentryAlerts::setPrefs(kSentryAlertsUidA.toLower(), false)));
    EXPECT_EQ(sim().journal(path(kSentryAlertsUidA, "/sentry/prefs")).value(0).body, QByteArray(R"({"app":false})"));
    EXPECT_FALSE(SentryAlerts::of(kSentryAlertsUidA)->notifyApp);
    EXPECT_FALSE(store().state(kSentryAlertsUidA).value(u"notify_app"_s).toBool());

    sim().addFault(path(kSentryAlertsUidA, "/sentry/prefs"), Fault::status(500, R"({"code":1500,"message":"boom"})"));
    // Unlike ack, setPrefs does not change the local value ahead of the answer: after the 500 the
    // flag still has its old value false.
    EXPECT_FALSE(runTask(SentryAlerts::setPrefs(kSentryAlertsUidA, true)));
    EXPECT_FALSE(SentryAlerts::of(kSentryAlertsUidA)->notifyApp);
}

TEST_F(SentryAlertsTest, PendingOpen) {
    signIn();
    struct Case {
        const char *open;
        std::optional<SentryOpenTarget> target;
        QString line;
    };
    // The device number is raised to upper case, and a tab other than the known ones becomes
    // "sentry", while the log keeps the tab as it was received. A null key is treated as no key,
    // but a missing device number cancels the request.
    const Case cases[] = {
        {R"({"uid": "0123456789abcdef0123456789abcdef", "key": "2024-05-01_12-34-56", "tab": "cloud"})",
         SentryOpenTarget{kSentryAlertsUidA, kKey1, u"cloud"_s},
         u"[SENTRY] pending-open uid=0123456789ABCDEF0123456789ABCDEF key=2024-05-01_12-34-56 tab=cloud"_s},
        {R"({"uid": "0123456789ABCDEF0123456789ABCDEF", "tab": "Cloud"})",
         SentryOpenTarget{kSentryAlertsUidA, u""_s, u"sentry"_s},
         u"[SENTRY] pending-open uid=0123456789ABCDEF0123456789ABCDEF key= tab=Cloud"_s},
        {R"({"uid": "0123456789ABCDEF0123456789ABCDEF", "key": null})",
         SentryOpenTarget{kSentryAlertsUidA, u""_s, u"sentry"_s},
         u"[SENTRY] pending-open uid=0123456789ABCDEF0123456789ABCDEF key= tab=null"_s},
        {R"({"uid": "", "key": "2024-05-01_12-34-56"})", std::nullopt, {}},
        {R"({"key": "2024-05-01_12-34-56"})", std::nullopt, {}},
        {"null", std::nullopt, {}},
        {R"("0123456789ABCDEF0123456789ABCDEF")", std::nullopt, {}},
    };
    for (const Case &c : cases) {
        LogBuffer::resetForTests();
        // The target of the previous row is removed first, and before the counter exists, so
        // neither the old value nor this change can be mistaken for the result of the check.
        SentryAlerts::setOpenRequest(std::nullopt);
        Announcements announced(SentryAlerts::openRequestNotifier());
        store().setPendingOpen(kSentryAlertsPhone,
                               QJsonDocument::fromJson(QByteArray("[") + c.open + "]").array().at(0));
        runTask(SentryAlerts::checkPendingOpen());
        EXPECT_EQ(SentryAlerts::openRequest(), c.target) << c.open;
        EXPECT_EQ(announced(), c.target ? 1 : 0) << c.open;
        if (!c.line.isEmpty()) EXPECT_TRUE(printed(c.line)) << printedLines().join(u'\n').toStdString();
        else EXPECT_FALSE(printed(u"pending-open uid="_s)) << c.open;
    }
    // Answered once: the next check finds nothing and keeps the request.
    SentryAlerts::setOpenRequest(SentryOpenTarget{kSentryAlertsUidB, u""_s, u"sentry"_s});
    runTask(SentryAlerts::checkPendingOpen());
    EXPECT_EQ(SentryAlerts::openRequest()->uid, kSentryAlertsUidB);
    // The key is empty here, which leaves two spaces between the device number and the tab.
    EXPECT_EQ(SentryAlerts::openRequest()->toString(), u"SentryOpenTarget("_s + kSentryAlertsUidB + u"  sentry)"_s);
    const cloudsim::JournalEntry request = sim().journal(u"/api/app/sentry/pending-open"_s).value(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("Authorization"), "Bearer " + token.toUtf8());
    EXPECT_EQ(request.header("Content-Type"), "application/json");
}

TEST_F(SentryAlertsTest, TheBoundListCarriesTheStandInState) {
    // The stand-in's state is the one the bound-device list reports.
    signIn();
    store().addNewClip(kSentryAlertsUidA, kKey1);
    const auto snapshots = runTask(AppAuthApi::fetchDeviceBuildSnapshotsOrNull());
    ASSERT_TRUE(snapshots.has_value());
    QMap<QString, SentryState> states;
    // A device without a sentry state is left out of the map and not entered with defaults, so
    // device B has no value in the last check.
    for (const AppDeviceBuildSnapshot &s : *snapshots)
        if (s.sentry) states.insert(s.uid, *s.sentry);
    SentryAlerts::replaceAll(states);
    EXPECT_TRUE(SentryAlerts::isNewPath(kSentryAlertsUidA, clipPath(kKey1)));
    EXPECT_EQ(SentryAlerts::of(kSentryAlertsUidA)->newCount, 1);
    EXPECT_FALSE(SentryAlerts::of(kSentryAlertsUidB).has_value());
}

// ---- last run's record by account, played marks on gateway errors ----

TEST_F(SentryAlertsTest, ARecordIsReportedOnlyUnderItsOwnAccountAndGoesEitherWay) {
    // The record belongs to the first account in both rows, and just the account of the next run
    // changes. The second account is bound to device A, so its empty list is not due to a missing
    // binding.
    struct Case {
        QString nextUser;
        QStringList playedAsOwner;
    };
    const Case cases[] = {
        {kSentryAlertsPhone,
         {kSentryAlertsUidA + u' ' + kKey1, kSentryAlertsUidA + u' ' + kKey2, kSentryAlertsUidB + u' ' + kKey1}},
        {kOther, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nextUser.toStdString());
        sim().clearJournal();
        // The cloud's call list is not cleared between rows. Its size is remembered so that
        // mid(before) yields the calls of this row alone.
        const qsizetype before = store().calls(u"played"_s).size();
        storeRecord(kSentryAlertsPhone, {{kSentryAlertsUidA, {kKey1, kKey2}}, {kSentryAlertsUidB, {kKey1}}});
        nextRun();
        signIn(c.nextUser);
        runTask(SentryAlerts::dismissShownFromLastRun(), 30'000);

        const QList<cloudsim::SimSentryCall> calls = store().calls(u"played"_s).mid(before);
        QStringList asOwner;
        for (const cloudsim::SimSentryCall &call : calls) {
            // This catches a mark made with the wrong token, which the comparison of device and
            // key below would not notice.
            EXPECT_EQ(call.phone, kSentryAlertsPhone);
            asOwner << call.uid + u' ' + call.body.value(u"key"_s).toString();
        }
        // Both lists are sorted because the test makes no demand on the order in which devices are
        // reported.
        asOwner.sort();
        QStringList expected = c.playedAsOwner;
        expected.sort();
        EXPECT_EQ(asOwner, expected);
        // The record is gone in both rows, once after being reported and once after being dropped,
        // so it cannot turn up again when the owner returns.
        EXPECT_FALSE(Prefs::contains(kSeenKey));
        EXPECT_TRUE(SentryAlerts::_seenThisRun().isEmpty());
    }
    EXPECT_TRUE(playedBy(kOther).isEmpty());
}

TEST_F(SentryAlertsTest, SendPlayedSettlesOnAnswersBelow500AndKeepsTheKeyOnGatewayErrors) {
    FakeClock clock;
    signIn(kSentryAlertsPhone);
    const QString playedPath = path(kSentryAlertsUidA, "/sentry/played");
    struct Case {
        Fault fault;
        bool reported;
    };
    // The two 502 rows differ only in their body. JSON or HTML, the status alone means that the
    // key has not been reported.
    const Case cases[] = {
        {Fault::status(404, R"({"code":404,"message":"no such clip"})"), true},
        {Fault::status(502, R"({"code":1502,"message":"bad gateway"})"), false},
        {Fault::status(502, "<html>bad gateway</html>", "text/html"), false},
    };
    for (const Case &c : cases) {
        sim().clearFaults();
        sim().addFault(playedPath, c.fault);
        EXPECT_EQ(runTask(SentryAlerts::_sendPlayed(kSentryAlertsUidA, kKey1)), c.reported);
    }

    // Through a dismissal: the 404 key is gone, the 502 one stays for later.
    sim().clearFaults();
    sim().addFault(playedPath, Fault::status(404, R"({"code":404,"message":"no such clip"})"));
    sim().addFault(path(kSentryAlertsUidB, "/sentry/played"),
                   Fault::status(502, R"({"code":1502,"message":"bad gateway"})"));
    SentryAlerts::noteShown(kSentryAlertsUidA, {kKey1}, true);
    SentryAlerts::noteShown(kSentryAlertsUidB, {kKey2}, true);
    runTask(SentryAlerts::dismissShownNow(), 30'000);
    // Device A's key left the memory record though no mark was made for it, while device B's key
    // waits for the next attempt. One device's failure does not hold back the other.
    EXPECT_EQ(SentryAlerts::_seenThisRun(), (QMap<QString, QStringList>{{kSentryAlertsUidB, {kKey2}}}));
}

}  // namespace

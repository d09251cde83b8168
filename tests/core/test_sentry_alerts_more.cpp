// Sentry alerts, more: whose account a previous run's record is reported
// under, and how the played call's answers decide between a reported key and
// one kept for later.
#include "core/app_auth_api.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "core/sentry_alerts.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/fake_clock.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"
#include "sentry_routes.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace Qt::Literals::StringLiterals;
using cloudsim::Fault;
using cloudsim::SentryStore;

namespace {

const QString kPhone = u"13800138000"_s;
const QString kOther = u"13900139000"_s;
const QString kUidA = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kUidB = u"FEDCBA9876543210FEDCBA9876543210"_s;
const QString kSeenKey = u"sentry_new_seen_v1"_s;

const QString kKey1 = u"2024-05-01_12-34-56"_s;
const QString kKey2 = u"2024-05-01_13-00-00"_s;

// Builds the path a fault is attached to, for example the played call of one device.
QString path(const QString &uid, const char *tail) { return u"/api/app/device/"_s + uid + QString::fromLatin1(tail); }

// Writes what an earlier run would have left: compact JSON with the account under "user" and,
// under "seen", an object that maps each device to its array of keys.
void storeRecord(const QString &user, const QMap<QString, QStringList> &seen) {
    QJsonObject devices;
    for (auto it = seen.cbegin(); it != seen.cend(); ++it)
        devices.insert(it.key(), QJsonArray::fromStringList(it.value()));
    const QJsonObject record{{u"user"_s, user}, {u"seen"_s, devices}};
    Prefs::setString(kSeenKey, QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact)));
}

// Runs SentryAlerts against a simulated cloud with two accounts: both are bound to device A, only
// the first to device B. The order of the members matters: env is built from cloud, and home
// outlives both. The state of the tested classes is static and outlasts a test, so it is reset on
// both sides of each one.
class SentryAlertsMoreTest : public testing::Test {
protected:
    TempHome home;
    CloudSimInstance cloud;
    CloudTestEnv env{cloud};
    QString token;
    QString otherToken;

    void SetUp() override {
        AppAuthApi::resetForTests();
        SentryAlerts::resetForTests();
        LogBuffer::resetForTests();
        cloudsim::SimUser user;
        user.phone = kPhone;
        user.password = u"secret-1"_s;
        user.boundUids = {kUidA, kUidB};
        // The token is kept so that signIn can build a session directly, without going through a
        // login.
        token = sim().addUser(user);
        // The other account shares device A, so a wrong report would be taken.
        cloudsim::SimUser other;
        other.phone = kOther;
        other.password = u"secret-2"_s;
        other.boundUids = {kUidA};
        otherToken = sim().addUser(other);
        sim().addDevice({kUidA, u"Device-pw1"_s, 4, {kPhone, kOther}});
        sim().addDevice({kUidB, u"Device-pw2"_s, 4, {kPhone}});
    }
    // Runs before the members are destroyed, so events still waiting are handled while the
    // simulated cloud and the temporary home exist.
    void TearDown() override {
        SentryAlerts::resetForTests();
        AppAuthApi::resetForTests();
        pumpEvents(0);
    }

    cloudsim::CloudSim &sim() { return cloud.sim(); }
    SentryStore &store() { return SentryStore::of(sim()); }

    // Every phone other than kPhone gets the second account's token.
    void signIn(const QString &phone) {
        AppAuthApi::setCurrent(AppUserSession(phone == kPhone ? token : otherToken, phone, phone, u"user"_s, {},
                                              AppMembership::defaults()));
    }
    // A fresh process of the same installation: the stored record stays.
    static void nextRun() {
        SentryAlerts::resetForTests();
        AppAuthApi::resetForTests();
    }
    // Gives "device key" for each played call the store holds under this phone, over the whole
    // test and not just the latest case.
    QStringList playedBy(const QString &phone) {
        QStringList out;
        for (const cloudsim::SimSentryCall &c : store().calls(u"played"_s))
            if (c.phone == phone) out << c.uid + u' ' + c.body.value(u"key"_s).toString();
        return out;
    }
};

TEST_F(SentryAlertsMoreTest, ARecordIsReportedOnlyUnderItsOwnAccountAndGoesEitherWay) {
    struct Case {
        QString nextUser;
        QStringList playedAsOwner;
    };
    // The owner's return reports all three keys over two devices. The other account's sign-in
    // reports nothing, although the cloud would accept its call for device A.
    const Case cases[] = {
        {kPhone, {kUidA + u' ' + kKey1, kUidA + u' ' + kKey2, kUidB + u' ' + kKey1}},
        {kOther, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nextUser.toStdString());
        sim().clearJournal();
        // The index where this case's calls begin; mid(before) below leaves out those of the case
        // before it.
        const qsizetype before = store().calls(u"played"_s).size();
        // The record has to be stored before nextRun() and signIn(), so that it is found as the
        // work of an earlier run.
        storeRecord(kPhone, {{kUidA, {kKey1, kKey2}}, {kUidB, {kKey1}}});
        nextRun();
        signIn(c.nextUser);
        runTask(SentryAlerts::dismissShownFromLastRun(), 30'000);

        const QList<cloudsim::SimSentryCall> calls = store().calls(u"played"_s).mid(before);
        QStringList asOwner;
        for (const cloudsim::SimSentryCall &call : calls) {
            EXPECT_EQ(call.phone, kPhone);
            asOwner << call.uid + u' ' + call.body.value(u"key"_s).toString();
        }
        // Both sides are sorted, as the order in which devices and keys are reported is not
        // checked.
        asOwner.sort();
        QStringList expected = c.playedAsOwner;
        expected.sort();
        EXPECT_EQ(asOwner, expected);
        // The record goes in both cases. After the other account's sign-in it is dropped
        // unreported, and it does not move into this run's keys either.
        EXPECT_FALSE(Prefs::contains(kSeenKey));
        EXPECT_TRUE(SentryAlerts::_seenThisRun().isEmpty());
    }
    EXPECT_TRUE(playedBy(kOther).isEmpty());
}

TEST_F(SentryAlertsMoreTest, SendPlayedSettlesOnAnswersBelow500AndKeepsTheKeyOnGatewayErrors) {
    FakeClock clock;
    signIn(kPhone);
    const QString playedPath = path(kUidA, "/sentry/played");
    struct Case {
        Fault fault;
        bool reported;
    };
    // A 404 is an answer about the clip, so the key counts as reported. The 502 comes once as JSON
    // and once as HTML, so the result cannot depend on a body that parses.
    const Case cases[] = {
        {Fault::status(404, R"({"code":404,"message":"no such clip"})"), true},
        {Fault::status(502, R"({"code":1502,"message":"bad gateway"})"), false},
        {Fault::status(502, "<html>bad gateway</html>", "text/html"), false},
    };
    for (const Case &c : cases) {
        // Without this the fault of the previous case would still be attached to the same path.
        sim().clearFaults();
        sim().addFault(playedPath, c.fault);
        EXPECT_EQ(runTask(SentryAlerts::_sendPlayed(kUidA, kKey1)), c.reported);
    }

    // Through a dismissal: the 404 key is gone, the 502 one stays for later.
    sim().clearFaults();
    sim().addFault(playedPath, Fault::status(404, R"({"code":404,"message":"no such clip"})"));
    sim().addFault(path(kUidB, "/sentry/played"), Fault::status(502, R"({"code":1502,"message":"bad gateway"})"));
    SentryAlerts::noteShown(kUidA, {kKey1}, true);
    SentryAlerts::noteShown(kUidB, {kKey2}, true);
    runTask(SentryAlerts::dismissShownNow(), 30'000);
    // The whole map is compared, so device A's entry must be gone entirely; one left behind with
    // an empty list would fail.
    EXPECT_EQ(SentryAlerts::_seenThisRun(), (QMap<QString, QStringList>{{kUidB, {kKey2}}}));
}

}  // namespace

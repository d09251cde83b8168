// The stand-in's remote reboot through real HTTPS: who may ask, the request
// ids, and the scripted progress.
#include "reboot_routes.h"
#include "sim_client.h"

#include <gtest/gtest.h>

using namespace cloudsim;
using namespace Qt::Literals::StringLiterals;

namespace {

const QString kCloudsimRebootPhone = u"13800138000"_s;
const QString kCloudsimRebootUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kOtherUid = u"FEDCBA9876543210FEDCBA9876543210"_s;
const QString kReboot = u"/api/app/device/"_s + kCloudsimRebootUid + u"/reboot"_s;
const QString kStatus = kReboot + u"/status"_s;

class CloudSimReboot : public ::testing::Test {
protected:
    void SetUp() override {
        SimUser a;
        a.phone = kCloudsimRebootPhone;
        a.password = u"secret1"_s;
        // The binding is given on both sides: the account lists the device, and the device added
        // below lists the account's phone. The other device has an empty list.
        a.boundUids = {kCloudsimRebootUid};
        token = sim().addUser(a).toLatin1();
        sim().addDevice({kCloudsimRebootUid, u"ABCDEF"_s, 4, {kCloudsimRebootPhone}});
        sim().addDevice({kOtherUid, u"543210"_s, 4, {}});
    }
    CloudSim &sim() { return cloud.sim(); }
    RebootStore &store() { return RebootStore::of(sim()); }
    // A missing state reads as "<absent>", which keeps it apart from the real answer "none".
    QString stateOf(const SimReply &r) { return r.json().value(u"state"_s).toString(u"<absent>"_s); }

    CloudSimInstance cloud;
    SimClient client;
    QByteArray token;
};

TEST_F(CloudSimReboot, OnlyTheAccountHoldingTheDeviceMayAsk) {
    struct Row {
        const char *why;
        QString path;
        QByteArray token;
        int status;
        int code;
    };
    const QString other = u"/api/app/device/"_s + kOtherUid + u"/reboot"_s;
    // Lower-casing the whole path changes only the device number, as the rest is lower case
    // already. That row therefore shows that the number is matched by case.
    const Row rows[] = {
        {"no token", kReboot, {}, 401, codes::notSignedIn},
        {"unknown token", kReboot, "nope", 403, codes::tokenInvalid},
        {"a device of another account", other, token, 403, codes::deviceNotBound},
        {"the number in lower case", kReboot.toLower(), token, 403, codes::deviceNotBound},
        {"status, no token", kStatus, {}, 401, codes::notSignedIn},
        {"status of another account's device", other + u"/status"_s, token, 403, codes::deviceNotBound},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        const SimReply r = row.path.endsWith(u"/status"_s) ? client.get(cloud, row.path, row.token)
                                                          : client.post(cloud, row.path, {}, row.token);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.code(), row.code);
    }
    // Refused requests must leave no record. This is checked again after the malformed body, which
    // comes with a valid token and so fails on its content alone.
    EXPECT_TRUE(store().requests().isEmpty());
    const SimReply notJson = client.send(cloud.url(kReboot), "POST", "x", {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(notJson.status, 400);
    EXPECT_EQ(notJson.code(), codes::badRequest);
    EXPECT_TRUE(store().requests().isEmpty());
}

TEST_F(CloudSimReboot, RequestsGetIdsAndTheStatusFollowsTheScript) {
    EXPECT_EQ(stateOf(client.get(cloud, kStatus, token)), u"none"_s);

    const SimReply first = client.post(cloud, kReboot, {}, token);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.code(), 0);
    EXPECT_EQ(first.json().value(u"rid"_s).toString(), u"rb000001"_s);
    EXPECT_EQ(client.post(cloud, kReboot, {{u"x"_s, 1}}, token).json().value(u"rid"_s).toString(), u"rb000002"_s);
    ASSERT_EQ(store().requests().size(), 2);
    EXPECT_EQ(store().requests()[1].phone, kCloudsimRebootPhone);
    EXPECT_EQ(store().requests()[1].uid, kCloudsimRebootUid);
    EXPECT_EQ(store().requests()[1].body.value(u"x"_s).toInt(), 1);
    EXPECT_EQ(stateOf(client.get(cloud, kStatus, token)), u"pending"_s);

    // The undefined value stands for an answer without a state field.
    store().scriptStates(kCloudsimRebootUid,
                         {u"pending"_s, u"confirmed"_s, QJsonValue(QJsonValue::Undefined), u"done"_s});
    QStringList seen;
    // Five reads meet four scripted states, so the fifth shows that the last one is repeated.
    for (int i = 0; i < 5; ++i) seen << stateOf(client.get(cloud, kStatus, token));
    EXPECT_EQ(seen, (QStringList{u"pending"_s, u"confirmed"_s, u"<absent>"_s, u"done"_s, u"done"_s}));
    // Seven is one call answered "none", one answered "pending" and the five of the loop.
    EXPECT_EQ(store().statusCalls(kCloudsimRebootUid), 7);

    store().reset();
    EXPECT_TRUE(store().requests().isEmpty());
    // The script has to go as well as the requests; otherwise this would still answer "done".
    EXPECT_EQ(stateOf(client.get(cloud, kStatus, token)), u"none"_s);
}

}  // namespace

// The stand-in's support desk through real HTTPS: each account sees only its
// own tickets, staff replies count as unread until marked read, messages and
// consultations join the account's tickets, and refusals.
#include "feedback_routes.h"
#include "sim_client.h"

#include <gtest/gtest.h>

#include <QJsonArray>

using namespace cloudsim;
using namespace Qt::Literals::StringLiterals;

namespace {

// Store calls name an account by its phone, while HTTP requests name it by its token, so the tests
// hold both for each account.
const QString kCloudsimFeedbackPhone = u"13800138000"_s;
const QString kCloudsimFeedbackOther = u"13900139000"_s;
const QString kMine = u"/api/app/feedback/mine"_s;

class CloudSimFeedback : public ::testing::Test {
protected:
    // Two accounts, so that a test can show what one does leaves the other's tickets alone. The
    // token from addUser is kept as Latin-1 bytes because it goes into the Authorization header.
    void SetUp() override {
        SimUser a;
        a.phone = kCloudsimFeedbackPhone;
        a.password = u"secret1"_s;
        token = sim().addUser(a).toLatin1();
        SimUser b;
        b.phone = kCloudsimFeedbackOther;
        b.password = u"secret2"_s;
        otherToken = sim().addUser(b).toLatin1();
    }
    CloudSim &sim() { return cloud.sim(); }
    FeedbackStore &store() { return FeedbackStore::of(sim()); }

    // Declared before the client, so it is destroyed after it.
    CloudSimInstance cloud;
    SimClient client;
    QByteArray token;
    QByteArray otherToken;
};

TEST_F(CloudSimFeedback, TheDeskKeepsEachAccountsTicketsAndTheirUnreadReplies) {
    const QString mineId = store().addTicket(kCloudsimFeedbackPhone, {{u"happened"_s, u"昨天"_s}});
    const QString otherId = store().addTicket(kCloudsimFeedbackOther);
    // The time is fixed here so that the reply's "at" can be compared exactly below.
    ASSERT_TRUE(store().addStaffReply(kCloudsimFeedbackPhone, mineId, u"请重启"_s, 1700000000));
    ASSERT_TRUE(store().addStaffReply(kCloudsimFeedbackOther, otherId, u"已处理"_s));
    // Phone and ticket must belong together: the first account's phone with the second's ticket
    // adds nothing, so each account stays at one unread reply.
    EXPECT_FALSE(store().addStaffReply(kCloudsimFeedbackPhone, otherId, u"x"_s));

    // The version is percent-encoded: "1.2%203" must be recorded decoded, as "1.2 3".
    SimReply r = client.get(cloud, kMine + u"?app_version=1.2%203"_s, token);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.code(), 0);
    const QJsonArray tickets = r.json().value(u"tickets"_s).toArray();
    ASSERT_EQ(tickets.size(), 1);
    EXPECT_EQ(tickets[0][u"id"_s].toString(), mineId);
    EXPECT_EQ(tickets[0][u"status"_s].toString(), u"replied"_s);
    EXPECT_EQ(tickets[0][u"replies"_s][0][u"at"_s].toInteger(), 1700000000);
    EXPECT_EQ(r.json().value(u"unread"_s).toInt(), 1);
    EXPECT_EQ(store().calls(u"mine"_s).value(0).appVersion, u"1.2 3"_s);

    // The user's own message is no unread reply; mark-read touches only the
    // caller's tickets.
    r = client.post(cloud, u"/api/app/feedback/"_s + mineId + u"/message"_s, {{u"text"_s, u"还是不行"_s}}, token);
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(store().unreadCount(kCloudsimFeedbackPhone), 1);
    r = client.send(cloud.url(u"/api/app/feedback/read"_s), "POST", "{}",
                    {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}});
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(store().unreadCount(kCloudsimFeedbackPhone), 0);
    // The other account's reply is still unread, which shows that the request went by the token's
    // account.
    EXPECT_EQ(store().unreadCount(kCloudsimFeedbackOther), 1);

    // Empty uid, device and app_version are accepted; a consultation needs only its text.
    r = client.post(cloud, u"/api/app/feedback/consult"_s,
                    {{u"text"_s, u"怎么连"_s}, {u"uid"_s, u""_s}, {u"device"_s, u""_s}, {u"app_version"_s, u""_s}},
                    token);
    EXPECT_EQ(r.code(), 0);
    const QJsonArray after = store().tickets(kCloudsimFeedbackPhone);
    // The consultation opened a ticket of its own, listed before the older one. The older ticket
    // now holds the staff reply at index 0 and the customer's message at index 1.
    ASSERT_EQ(after.size(), 2);
    EXPECT_EQ(after[0][u"id"_s].toString(), r.json().value(u"id"_s).toString());
    EXPECT_EQ(after[0][u"kind"_s].toString(), u"consult"_s);
    EXPECT_EQ(after[1][u"replies"_s][1][u"from"_s].toString(), u"customer"_s);

    // An override of the count, or none at all.
    store().setUnreadOverride(QJsonValue(2.7));
    // Read as a double because the override must arrive unchanged: toInt() gives its default, 0,
    // for a number that is not whole.
    EXPECT_EQ(client.get(cloud, kMine, token).json().value(u"unread"_s).toDouble(), 2.7);
    // Undefined stands for a missing key, which differs from an unread count of 0 or null.
    store().setUnreadOverride(QJsonValue(QJsonValue::Undefined));
    EXPECT_FALSE(client.get(cloud, kMine, token).json().contains(u"unread"_s));
}

// The rows share one store, so a request wrongly accepted in any of them shows up in the checks
// after the loop.
TEST_F(CloudSimFeedback, Refusals) {
    const QString otherId = store().addTicket(kCloudsimFeedbackOther);
    struct Case {
        const char *name;
        QByteArray method;
        QString path;
        QByteArray body;
        // Empty means that no Authorization header is sent, which is answered 401; a token nobody
        // holds is answered 403.
        QByteArray bearer;
        int status;
        int code;
    };
    // The two message rows use the same ticket. The stranger gets 404, as if it did not exist; its
    // owner gets past that check and is refused with 400, since a text of one space counts as
    // none.
    const Case cases[] = {
        {"list without token", "GET", kMine, {}, {}, 401, codes::notSignedIn},
        {"list with unknown token", "GET", kMine, {}, "nope", 403, codes::tokenInvalid},
        {"read without token", "POST", u"/api/app/feedback/read"_s, "{}", {}, 401, codes::notSignedIn},
        {"read body not JSON", "POST", u"/api/app/feedback/read"_s, "x", token, 400, codes::badRequest},
        {"message to another account's ticket", "POST", u"/api/app/feedback/"_s + otherId + u"/message"_s,
         R"({"text":"x"})", token, 404, 1404},
        {"message without text", "POST", u"/api/app/feedback/"_s + otherId + u"/message"_s, R"({"text":" "})",
         otherToken, 400, codes::badRequest},
        {"consult without text", "POST", u"/api/app/feedback/consult"_s, R"({"uid":"x"})", token, 400,
         codes::badRequest},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"}};
        if (!c.bearer.isEmpty()) headers.append({"Authorization", "Bearer " + c.bearer});
        const SimReply r = client.send(cloud.url(c.path), c.method, c.body, headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.code(), c.code);
    }
    // Nothing refused was taken.
    EXPECT_TRUE(store().calls().isEmpty());
    EXPECT_EQ(store().tickets(kCloudsimFeedbackPhone).size(), 0);
    // The ticket planted at the start must still be there, with neither refused message added to
    // it.
    EXPECT_EQ(store().tickets(kCloudsimFeedbackOther)[0][u"replies"_s].toArray().size(), 0);
}

}  // namespace

// Feedback service over real HTTPS against the cloud stand-in: how tickets
// and replies are read (defaults, text forms, cut times), the count, the
// newest unread reply, the fetch's wire form and failures, one request for
// concurrent refreshes, mark-read (kept when refused), submissions and their
// failure texts, nothing sent while signed out, and the 15 s limit.
#include "cloud/app_auth_api.h"
#include "cloud/feedback_api.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "feedback_routes.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/epoch_announcements.h"
#include "support/fake_clock.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using cloudsim::FeedbackStore;
using cloudsim::Fault;

namespace {

const QString kFeedbackApiPhone = u"13800138000"_s;
// These paths serve twice: to place a fault on a route and to pick that route's requests from the
// journal.
const QString kMine = u"/api/app/feedback/mine"_s;
const QString kRead = u"/api/app/feedback/read"_s;
const QString kConsult = u"/api/app/feedback/consult"_s;
const QString kFeedbackApiUid = u"0123456789ABCDEF0123456789ABCDEF"_s;

// Qt returns an empty array when the text does not parse or is not an array, so a slip in a
// literal shows up as missing tickets, not as an error here.
QJsonArray jsonArray(const char *text) { return QJsonDocument::fromJson(QByteArray(text)).array(); }

// Builds a ticket from pairs of time in seconds and read flag. Each reply's text is made of the
// ticket id and the time, such as B@200, so a test can tell from the text alone which reply it was
// given.
FeedbackTicket ticketWith(const QString &id, std::vector<std::pair<qint64, bool>> replies) {
    FeedbackTicket t;
    t.id = id;
    for (const auto &[at, read] : replies) {
        FeedbackReply r;
        r.at = QDateTime::fromSecsSinceEpoch(at);
        r.text = id + u'@' + QString::number(at);
        r.read = read;
        t.replies.append(r);
    }
    return t;
}

class FeedbackApiTest : public testing::Test {
protected:
    TempHome home;
    CloudSimInstance cloud;
    // Takes the simulator, so it must be declared after it; it is also destroyed before it.
    CloudTestEnv env{cloud};
    QString token;

    void SetUp() override {
        AppAuthApi::resetForTests();
        FeedbackApi::resetForTests();
        LogBuffer::resetForTests();
        cloudsim::SimUser user;
        user.phone = kFeedbackApiPhone;
        user.password = u"secret-1"_s;
        token = sim().addUser(user);
    }
    // The loop is turned after the resets, while the simulator and its environment are still there
    // for whatever is pending.
    void TearDown() override {
        FeedbackApi::resetForTests();
        AppAuthApi::resetForTests();
        pumpEvents(0);
    }

    cloudsim::CloudSim &sim() { return cloud.sim(); }
    FeedbackStore &store() { return FeedbackStore::of(sim()); }
    // Sets the session directly from the token that addUser() returned, with no login to go
    // through first.
    void signIn() {
        AppAuthApi::setCurrent(
            AppUserSession(token, kFeedbackApiPhone, kFeedbackApiPhone, u"user"_s, {}, AppMembership::defaults()));
    }
    // Shown with a failed check on a printed line, so the lines that did come out can be read next
    // to the expected one.
    std::string log() const { return printedLines().join(u'\n').toStdString(); }
};

// ---- reading ----

TEST_F(FeedbackApiTest, TicketsAndRepliesAreReadAsTheCloudWritesThem) {
    signIn();
    // Mixes well-formed and odd entries. An entry that is not an object is dropped, so four
    // entries give three tickets and four replies give three, while an empty object still counts
    // as a ticket with defaults.
    store().setTickets(kFeedbackApiPhone, jsonArray(R"([
        {},
        "not a ticket",
        {"kind": "consult", "id": 42, "created_at": 1700000000.9, "status": "replied", "text": "怎么连",
         "happened": "昨天", "types": null, "signal_state": 3, "signal_place": "地库", "signal_lost": "5分钟",
         "replies": [{"at": 1700000100.7, "text": "请重启", "read": "true", "from": "staff"},
                     7,
                     {"at": "soon", "text": 12, "read": true, "from": "customer"},
                     {"read": 1, "from": "Customer"}]},
        {"kind": "", "status": "", "created_at": "2024-01-01", "replies": {"at": 1}}
    ])"));
    struct Reply {
        // In seconds, while the check compares milliseconds, so a fraction that survived the
        // reading would be noticed.
        qint64 at;
        QString text;
        bool read;
        bool fromCustomer;
    };
    struct Expected {
        QString kind, id, status, text, happened, types, signalState, signalPlace, signalLost;
        qint64 createdAt;
        std::vector<Reply> replies;
    };
    // Numbers become text (42, 3 and 12), null becomes empty text, and an empty kind or status
    // falls back to its default like a missing one. Read is true only for the JSON value true,
    // neither for "true" nor for 1, and the customer is recognised only in lower case. Times given
    // as text become 0.
    const Expected expected[] = {
        {u"fault"_s, {}, u"open"_s, {}, {}, {}, {}, {}, {}, 0, {}},
        {u"consult"_s, u"42"_s, u"replied"_s, u"怎么连"_s, u"昨天"_s, {}, u"3"_s, u"地库"_s, u"5分钟"_s,
         1700000000,
         {{1700000100, u"请重启"_s, false, false}, {0, u"12"_s, true, true}, {0, {}, false, false}}},
        {u"fault"_s, {}, u"open"_s, {}, {}, {}, {}, {}, {}, 0, {}},
    };

    ASSERT_TRUE(runTask(FeedbackApi::refresh()));
    const QList<FeedbackTicket> tickets = FeedbackApi::tickets();
    // An assertion, since the loop indexes the expected rows by the position of the tickets.
    ASSERT_EQ(tickets.size(), std::size(expected));
    for (qsizetype i = 0; i < tickets.size(); ++i) {
        const FeedbackTicket &t = tickets[i];
        const Expected &e = expected[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(t.kind, e.kind);
        EXPECT_EQ(t.isConsult(), e.kind == u"consult"_s);
        EXPECT_EQ(t.id, e.id);
        EXPECT_EQ(t.status, e.status);
        EXPECT_EQ(t.text, e.text);
        EXPECT_EQ(t.happened, e.happened);
        EXPECT_EQ(t.types, e.types);
        EXPECT_EQ(t.signalState, e.signalState);
        EXPECT_EQ(t.signalPlace, e.signalPlace);
        EXPECT_EQ(t.signalLost, e.signalLost);
        EXPECT_EQ(t.createdAt.toSecsSinceEpoch(), e.createdAt);
        // Compared apart from the value, because seconds since the epoch are the same in any time
        // zone and would not reveal a UTC time.
        EXPECT_EQ(t.createdAt.timeSpec(), Qt::LocalTime);
        ASSERT_EQ(t.replies.size(), qsizetype(e.replies.size()));
        for (qsizetype j = 0; j < t.replies.size(); ++j) {
            SCOPED_TRACE(j);
            // For the first reply 1700000100.7 must give 1700000100000 ms; keeping the fraction
            // would give 700 more.
            EXPECT_EQ(t.replies[j].at.toMSecsSinceEpoch(), e.replies[j].at * 1000);
            EXPECT_EQ(t.replies[j].text, e.replies[j].text);
            EXPECT_EQ(t.replies[j].read, e.replies[j].read);
            EXPECT_EQ(t.replies[j].fromCustomer, e.replies[j].fromCustomer);
        }
    }
    // The stand-in counts the staff reply whose "read" is only a text.
    EXPECT_EQ(FeedbackApi::unread(), 2);
    EXPECT_TRUE(printed(u"[FEEDBACK] mine tickets=3 unread=2"_s)) << log();
}

TEST_F(FeedbackApiTest, TheCountIsTheCloudsNumberCutToAnInteger) {
    signIn();
    struct Case {
        const char *body;
        int unread;
        int tickets;
    };
    // The count is taken from the answer and not derived from the tickets: 2.7 is cut to 2, a
    // missing or text count is 0, and 5e20 stops at the largest int instead of overflowing.
    // Tickets that are not an array read as none, without spoiling the count beside them.
    const Case cases[] = {
        {R"({"code":0,"tickets":[{}],"unread":2.7})", 2, 1},
        {R"({"code":0,"tickets":[{},{}]})", 0, 2},
        {R"({"code":0,"tickets":[],"unread":"3"})", 0, 0},
        {R"({"code":0,"tickets":{"id":"1"},"unread":4})", 4, 0},
        // The fetch does not read the code.
        {R"({"code":1,"tickets":[{}],"unread":1})", 1, 1},
        {R"({"tickets":[],"unread":5e20})", std::numeric_limits<int>::max(), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        // Three tickets and a count of 9 match no row's result, so a refresh that published
        // nothing could not pass.
        FeedbackApi::_publish({FeedbackTicket{}, FeedbackTicket{}, FeedbackTicket{}}, 9);
        // Created after the publish above, so that only the announcement of the refresh is
        // counted.
        Announcements ticketsAnnounced(FeedbackApi::ticketsNotifier());
        sim().addFault(kMine, Fault::status(200, c.body).count(1));
        EXPECT_TRUE(runTask(FeedbackApi::refresh()));
        EXPECT_EQ(FeedbackApi::unread(), c.unread);
        // The notifier's value and the getter must agree, as a listener may read either.
        EXPECT_EQ(FeedbackApi::unreadNotifier().value(), c.unread);
        EXPECT_EQ(FeedbackApi::tickets().size(), c.tickets);
        EXPECT_EQ(ticketsAnnounced(), 1);
    }
}

TEST_F(FeedbackApiTest, LatestUnreadIsTheNewestUnreadReplyAndTheEarlierTicketOnATie) {
    EXPECT_FALSE(FeedbackApi::latestUnread().has_value());
    struct Case {
        QList<FeedbackTicket> tickets;
        std::optional<QString> reply;  // text of the expected reply
    };
    // In the first row A@300 is newer but already read, so B@200 wins over A@100. On a tie the
    // earlier ticket in the list stays ahead. The last row has one read reply and one ticket
    // without replies, hence no result.
    const Case cases[] = {
        {{ticketWith(u"A"_s, {{100, false}, {300, true}}), ticketWith(u"B"_s, {{200, false}})}, u"B@200"_s},
        {{ticketWith(u"A"_s, {{200, false}}), ticketWith(u"B"_s, {{200, false}})}, u"A@200"_s},
        {{ticketWith(u"A"_s, {{150, false}, {150, false}})}, u"A@150"_s},
        {{ticketWith(u"A"_s, {{100, true}}), ticketWith(u"B"_s, {})}, std::nullopt},
    };
    for (const Case &c : cases) {
        // The count of 1 is passed even where nothing is unread: the search goes by the replies'
        // own flags and not by the published count.
        FeedbackApi::_publish(c.tickets, 1);
        const auto latest = FeedbackApi::latestUnread();
        ASSERT_EQ(latest.has_value(), c.reply.has_value());
        if (!latest) continue;
        EXPECT_EQ(latest->second.text, *c.reply);
        // The id is the part before the @ and one letter long in these rows, so the first
        // character of the text names the ticket.
        EXPECT_EQ(latest->first.id, c.reply->left(1));
    }

    // The same tie as the cloud lists it: the ticket listed first wins.
    signIn();
    const QString older = store().addTicket(kFeedbackApiPhone);
    const QString newer = store().addTicket(kFeedbackApiPhone);
    store().addStaffReply(kFeedbackApiPhone, older, u"旧工单的回复"_s, 1700000000);
    store().addStaffReply(kFeedbackApiPhone, newer, u"新工单的回复"_s, 1700000000);
    ASSERT_TRUE(runTask(FeedbackApi::refresh()));
    const auto latest = FeedbackApi::latestUnread();
    ASSERT_TRUE(latest.has_value());
    EXPECT_EQ(latest->first.id, newer);
    EXPECT_EQ(latest->second.text, u"新工单的回复"_s);
}

// ---- fetching ----

TEST_F(FeedbackApiTest, TheFetchCarriesTheTokenAndTheVersionOnlyWhenThereIsOne) {
    signIn();
    FeedbackApi::appVersion = u"1.2.3 (45) & b=c"_s;
    ASSERT_TRUE(runTask(FeedbackApi::refresh()));
    FeedbackApi::appVersion.clear();
    ASSERT_TRUE(runTask(FeedbackApi::refresh()));

    const QList<cloudsim::JournalEntry> sent = sim().journal(kMine);
    ASSERT_EQ(sent.size(), 2);
    for (const cloudsim::JournalEntry &e : sent) {
        EXPECT_EQ(e.method, QByteArray("GET"));
        EXPECT_EQ(e.header("Authorization"), "Bearer " + token.toUtf8());
        EXPECT_TRUE(e.body.isEmpty());
    }
    EXPECT_EQ(sent[0].query, (cloudsim::QueryList{{u"app_version"_s, u"1.2.3 (45) & b=c"_s}}));
    // The whole target is compared, so without a version there must be no empty parameter and not
    // even a question mark.
    EXPECT_EQ(sent[1].target, kMine.toUtf8());
    EXPECT_EQ(store().calls(u"mine"_s).value(1).appVersion, std::nullopt);
}

TEST_F(FeedbackApiTest, AFailedFetchKeepsWhatWasPublished) {
    signIn();
    struct Case {
        Fault fault;
        QString line;
    };
    // Besides refusals and a lost connection, a 200 fails when its body is not JSON, not an
    // object, or not valid UTF-8. A numeric time out of range fails the whole fetch, unlike a text
    // time, which reads as 0: -1e17 seconds still fits 64 bits, but as milliseconds it is -1e20,
    // which does not.
    const Case cases[] = {
        {Fault::status(500, R"({"code":1500,"message":"boom"})"), u"[FEEDBACK] mine HTTP 500"_s},
        {Fault::status(401, R"({"code":1002,"message":"未登录"})"), u"[FEEDBACK] mine HTTP 401"_s},
        {Fault::notJson(200), u"[FEEDBACK] mine failed: "_s},
        {Fault::status(200, "[1,2]"), u"[FEEDBACK] mine failed: "_s},
        {Fault::status(200, "{\"tickets\":[],\"unread\":1,\"x\":\"\xff\"}"), u"[FEEDBACK] mine failed: "_s},
        {Fault::status(200, R"({"tickets":[{"created_at":1e300}],"unread":1})"), u"[FEEDBACK] mine failed: "_s},
        {Fault::status(200, R"({"tickets":[{"replies":[{"at":-1e17}]}]})"), u"[FEEDBACK] mine failed: "_s},
        {Fault::drop(), u"[FEEDBACK] mine failed: "_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        // Several rows expect the same line, so one left over from the row before would satisfy
        // the check.
        LogBuffer::resetForTests();
        // Published before the two counters are set up, so their expected 0 covers the failed
        // fetch alone.
        FeedbackApi::_publish({ticketWith(u"kept"_s, {{100, false}})}, 5);
        Announcements ticketsAnnounced(FeedbackApi::ticketsNotifier());
        Announcements unreadAnnounced(FeedbackApi::unreadNotifier());
        // The faults of this table carry no count, so the previous one is removed before the next
        // is placed on the same path.
        sim().clearFaults();
        sim().addFault(kMine, c.fault);
        EXPECT_FALSE(runTask(FeedbackApi::refresh()));
        EXPECT_TRUE(printed(c.line)) << log();
        ASSERT_EQ(FeedbackApi::tickets().size(), 1);
        EXPECT_EQ(FeedbackApi::tickets()[0].id, u"kept"_s);
        EXPECT_EQ(FeedbackApi::unread(), 5);
        EXPECT_EQ(ticketsAnnounced(), 0);
        EXPECT_EQ(unreadAnnounced(), 0);
    }
}

TEST_F(FeedbackApiTest, ConcurrentRefreshesShareOneRequestAndItsResult) {
    signIn();
    struct Case {
        Fault fault;
        bool result;
    };
    // The 50 ms hold the first request open long enough for the second call to find it running.
    // With count(1) the fault is spent on it, so the later refresh succeeds in both rows.
    const Case cases[] = {
        {Fault::delay(50).count(1), true},
        // A joined call learns of the failure too.
        {Fault::status(500, R"({"code":1500,"message":"boom"})").after(50).count(1), false},
    };
    for (const Case &c : cases) {
        sim().clearJournal();
        sim().addFault(kMine, c.fault);
        // A QCoro task starts running when it is called, so the first refresh is already under way
        // when the second is made.
        QCoro::Task<bool> first = FeedbackApi::refresh();
        QCoro::Task<bool> second = FeedbackApi::refresh();
        // The joined call is awaited first, to show that it gets the result without anyone
        // awaiting the call that sent the request.
        EXPECT_EQ(runTask(std::move(second)), c.result);
        EXPECT_EQ(runTask(std::move(first)), c.result);
        EXPECT_EQ(sim().journal(kMine).size(), 1);
        // Once it has ended, the next call asks again.
        EXPECT_TRUE(runTask(FeedbackApi::refresh()));
        // A shared request must be forgotten once it ends, after a failure too; otherwise later
        // calls would be given its old result.
        EXPECT_EQ(sim().journal(kMine).size(), 2);
    }
}

// ---- mark read ----

TEST_F(FeedbackApiTest, MarkAllReadClearsTheCountOnlyWhenTheCloudTookIt) {
    signIn();
    // The cloud has an unread reply, but no refresh has fetched it. The local count is still 0,
    // and that count is what decides whether anything is sent.
    const QString id = store().addTicket(kFeedbackApiPhone);
    store().addStaffReply(kFeedbackApiPhone, id, u"a"_s);

    // Nothing unread: nothing sent.
    runTask(FeedbackApi::markAllRead());
    EXPECT_TRUE(sim().journal(kRead).isEmpty());

    struct Case {
        std::optional<Fault> fault;
        // The count expected afterwards: 3 means the cloud refused and the local count stays, 0
        // that it accepted.
        int unread;
        QString line;
    };
    const Case cases[] = {
        {Fault::status(500, R"({"code":1500,"message":"boom"})"), 3, u"[FEEDBACK] read failed: HTTP 500"_s},
        {Fault::status(200, R"({"code":1,"message":"no"})"), 3, u"[FEEDBACK] read failed: HTTP 200"_s},
        {Fault::drop(), 3, u"[FEEDBACK] read failed: "_s},
        // A plain 200 without an envelope is taken as done.
        {Fault::status(200, "", "text/plain"), 0, {}},
        {std::nullopt, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        LogBuffer::resetForTests();
        sim().clearFaults();
        sim().clearJournal();
        if (c.fault) sim().addFault(kRead, *c.fault);
        // A count above 0 is needed for anything to be sent, and each row must start from it again
        // because an accepted call clears it.
        FeedbackApi::_publish({}, 3);
        runTask(FeedbackApi::markAllRead());
        EXPECT_EQ(FeedbackApi::unread(), c.unread);
        if (!c.line.isEmpty()) {
            EXPECT_TRUE(printed(c.line)) << log();
        }
        // Qt sends again once on its own when a kept-alive connection drops.
        const QList<cloudsim::JournalEntry> sent = sim().journal(kRead);
        // At least one request is required, not exactly one, and only the first is examined, since
        // a dropped connection may add a copy.
        ASSERT_FALSE(sent.isEmpty());
        EXPECT_EQ(sent[0].method, QByteArray("POST"));
        EXPECT_EQ(sent[0].body, QByteArray("{}"));
        EXPECT_EQ(sent[0].header("Content-Type"), QByteArray("application/json"));
        EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + token.toUtf8());
    }
    // Brought about by the last row, the one without a fault, which shows that the request has its
    // effect in the cloud and not only on the local count.
    EXPECT_EQ(store().unreadCount(kFeedbackApiPhone), 0);
}

// ---- submissions ----

TEST_F(FeedbackApiTest, SubmissionsSendTheirBodiesAndRefreshAfterwards) {
    signIn();
    FeedbackApi::appVersion = u"1.2.3"_s;
    const QString id = store().addTicket(kFeedbackApiPhone);
    // The refresh after a submission is not part of the awaited result, so the test follows it
    // through the announcements.
    Announcements ticketsAnnounced(FeedbackApi::ticketsNotifier());

    // An empty text means success; anything else is the message to show to the user.
    EXPECT_EQ(runTask(FeedbackApi::sendMessage(id, u"还是不行"_s)), QString());
    // The first refresh must end before the next submission. Refreshes that overlap share one
    // request, and the journal would then hold fewer than the two expected below.
    ASSERT_TRUE(waitUntil([&] { return ticketsAnnounced() == 1; }));
    EXPECT_EQ(runTask(FeedbackApi::consult(u"怎么连\"热点\"?"_s, u"我的车"_s, kFeedbackApiUid)), QString());
    ASSERT_TRUE(waitUntil([&] { return ticketsAnnounced() == 2; }));

    const QList<cloudsim::JournalEntry> message = sim().journal(u"/api/app/feedback/"_s + id + u"/message"_s);
    ASSERT_EQ(message.size(), 1);
    EXPECT_EQ(message[0].body, u"{\"text\":\"还是不行\"}"_s.toUtf8());
    EXPECT_EQ(message[0].header("Content-Type"), QByteArray("application/json"));
    EXPECT_EQ(message[0].header("Authorization"), "Bearer " + token.toUtf8());
    const QList<cloudsim::JournalEntry> consult = sim().journal(kConsult);
    ASSERT_EQ(consult.size(), 1);
    // The order of the keys is fixed here as well: text, uid, device, app_version. The quotation
    // marks within the text must arrive escaped.
    EXPECT_EQ(consult[0].body, (u"{\"text\":\"怎么连\\\"热点\\\"?\",\"uid\":\""_s + kFeedbackApiUid +
                                u"\",\"device\":\"我的车\",\"app_version\":\"1.2.3\"}"_s)
                                   .toUtf8());
    // Each success brought the tickets anew: the consultation heads them.
    EXPECT_EQ(sim().journal(kMine).size(), 2);
    const QList<FeedbackTicket> tickets = FeedbackApi::tickets();
    ASSERT_EQ(tickets.size(), 2);
    EXPECT_TRUE(tickets[0].isConsult());
    // The message went to the ticket that existed before, which now stands second behind the
    // consultation, and it comes back marked as the customer's own.
    EXPECT_EQ(tickets[1].replies.value(0).text, u"还是不行"_s);
    EXPECT_TRUE(tickets[1].replies.value(0).fromCustomer);

    // An id is one path segment, whatever it holds.
    runTask(FeedbackApi::sendMessage(u"a/b?c"_s, u"x"_s));
    EXPECT_EQ(sim().journal().last().target, QByteArray("/api/app/feedback/a%2Fb%3Fc/message"));
}

TEST_F(FeedbackApiTest, FailedSubmissionsGiveTheTextToShow) {
    signIn();
    // The ticket is never created; the faults placed on this path supply the answers.
    const QString path = u"/api/app/feedback/T9/message"_s;
    struct Case {
        Fault fault;
        QString result;
        QString line;
    };
    const QString failed = u"提交失败，请稍后再试"_s;
    const QString network = u"网络不太好，请稍后再试"_s;
    // The cloud's message is shown when it is a text that is not empty, whatever the HTTP status.
    // Valid JSON without such a message gives the general failure text, and so do the array and
    // the code "0", which is a text and not the number. No answer, or one that is not JSON, gives
    // the network text. An empty 200 is thus a failure here, though mark-read accepts it.
    const Case cases[] = {
        {Fault::status(400, R"({"code":1400,"message":"内容太长"})"), u"内容太长"_s, path + u" HTTP 400"_s},
        {Fault::notJson(502), network, path + u" failed: "_s},
        {Fault::status(200, R"({"code":1,"message":"工单已关闭"})"), u"工单已关闭"_s, path + u" HTTP 200"_s},
        {Fault::status(200, R"({"code":1})"), failed, path + u" HTTP 200"_s},
        {Fault::status(200, R"({"code":1,"message":""})"), failed, path + u" HTTP 200"_s},
        {Fault::status(200, R"({"code":1,"message":17})"), failed, path + u" HTTP 200"_s},
        {Fault::status(200, R"({"code":"0"})"), failed, path + u" HTTP 200"_s},
        {Fault::status(200, R"([0])"), failed, path + u" HTTP 200"_s},
        {Fault::status(200, "", "text/plain"), network, path + u" failed: "_s},
        {Fault::drop(), network, path + u" failed: "_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        // Makes sure the printed line belongs to this row, since several rows expect the same one.
        LogBuffer::resetForTests();
        sim().clearFaults();
        sim().addFault(path, c.fault);
        EXPECT_EQ(runTask(FeedbackApi::sendMessage(u"T9"_s, u"x"_s)), c.result);
        EXPECT_TRUE(printed(u"[FEEDBACK] "_s + c.line)) << log();
    }
    // No failure starts a refresh.
    EXPECT_TRUE(sim().journal(kMine).isEmpty());

    // The text is chosen when the call fails, so the same fault now gives the English one. SetUp
    // of this fixture does not reset the language, hence the reset at the end.
    L10n::setLanguage(AppLanguage::en);
    sim().clearFaults();
    sim().addFault(path, Fault::drop());
    EXPECT_EQ(runTask(FeedbackApi::sendMessage(u"T9"_s, u"x"_s)), u"The network is poor. Please try again later"_s);
    L10n::resetForTests();
}

// ---- signed out, sign-out, time limit ----

TEST_F(FeedbackApiTest, NothingIsSentWhileSignedOut) {
    // The count must be above 0, because mark-read sends nothing at 0 in any case and the check
    // would then say nothing about being signed out.
    FeedbackApi::_publish({ticketWith(u"A"_s, {{100, false}})}, 3);
    EXPECT_FALSE(runTask(FeedbackApi::refresh()));
    runTask(FeedbackApi::markAllRead());
    EXPECT_EQ(runTask(FeedbackApi::sendMessage(u"A"_s, u"x"_s)), u"请先登录"_s);
    EXPECT_EQ(runTask(FeedbackApi::consult(u"x"_s, {}, {})), u"请先登录"_s);
    // The whole journal is examined, not one route, so a request to any path would be found.
    EXPECT_TRUE(sim().journal().isEmpty());
    EXPECT_EQ(FeedbackApi::unread(), 3);
    EXPECT_EQ(FeedbackApi::tickets().size(), 1);
}

TEST_F(FeedbackApiTest, AFetchThatOutlivesItsSignInPublishesNothing) {
    signIn();
    const QString id = store().addTicket(kFeedbackApiPhone);
    store().addStaffReply(kFeedbackApiPhone, id, u"a"_s);
    // Holds the answer back for 100 ms, so that the sign-out falls between the request and its
    // answer.
    sim().addFault(kMine, Fault::delay(100));
    QCoro::Task<bool> running = FeedbackApi::refresh();
    // The request has to be out first; signing out earlier would test only the refusal to send.
    ASSERT_TRUE(waitUntil([&] { return !sim().journal(kMine).isEmpty(); }));
    // What sign-out does.
    AppAuthApi::setCurrent(std::nullopt);
    FeedbackApi::clear();
    EXPECT_FALSE(runTask(std::move(running)));
    // The account has one ticket with an unread reply, so an answer published late would show up
    // as 1 in both checks.
    EXPECT_TRUE(FeedbackApi::tickets().isEmpty());
    EXPECT_EQ(FeedbackApi::unread(), 0);
}

TEST_F(FeedbackApiTest, TheNextAccountAsksForItsOwnTicketsAndKeepsItsOwnCount) {
    const QString otherPhone = u"13900139000"_s;
    cloudsim::SimUser other;
    other.phone = otherPhone;
    other.password = u"secret-2"_s;
    const QString otherToken = sim().addUser(other);
    // Only the second account has a ticket, with one unread reply. A count of 1 can therefore come
    // from its own fetch alone.
    store().addStaffReply(otherPhone, store().addTicket(otherPhone), u"for the second account"_s);

    // The first account's fetch and mark-read are still out at sign-out.
    signIn();
    // Without a count above 0 the mark-read below would send nothing.
    FeedbackApi::_publish({}, 2);
    // Each delay is used up by the first account's request, so the second account's fetch is
    // answered at once and finishes while the old ones are still out.
    sim().addFault(kMine, Fault::delay(300).count(1));
    sim().addFault(kRead, Fault::delay(300).count(1));
    QCoro::Task<bool> oldFetch = FeedbackApi::refresh();
    QCoro::Task<> oldRead = FeedbackApi::markAllRead();
    // Both requests must have arrived before the sign-out, since they are the ones meant to
    // outlive it.
    ASSERT_TRUE(waitUntil([&] { return sim().journal(kMine).size() == 1 && sim().journal(kRead).size() == 1; }));
    AppAuthApi::setCurrent(std::nullopt);
    FeedbackApi::clear();

    AppAuthApi::setCurrent(AppUserSession(otherToken, otherPhone, otherPhone, u"user"_s, {}, AppMembership::defaults()));
    EXPECT_TRUE(runTask(FeedbackApi::refresh())) << "a fetch of the account that left is not joined";
    // Two requests in the journal: the second account sent its own and did not wait for the one
    // already running with the first account's token.
    EXPECT_EQ(sim().journal(kMine).size(), 2);
    ASSERT_EQ(FeedbackApi::tickets().size(), 1);
    EXPECT_EQ(FeedbackApi::unread(), 1);

    EXPECT_FALSE(runTask(std::move(oldFetch)));
    // The cloud accepts this mark-read, which would normally set the count to 0. By now the count
    // belongs to the other account and must stay at 1.
    runTask(std::move(oldRead));
    EXPECT_EQ(FeedbackApi::unread(), 1) << "the first account's mark-read leaves the second one's count alone";
    EXPECT_EQ(FeedbackApi::tickets().size(), 1);
}

TEST_F(FeedbackApiTest, RequestsWaitFifteenSecondsAtMost) {
    // Only this test replaces the clock; the others use short real delays. It is declared before
    // the tasks, so it outlives them.
    FakeClock clock;
    signIn();
    sim().addFault(u"*"_s, Fault::hang());
    // Gives mark-read something to send; otherwise only two of the three requests would go out.
    FeedbackApi::_publish({}, 2);

    // Starts as true, so the false expected at the end can come only from the refresh.
    bool fetched = true;
    bool fetchDone = false;
    QString posted;
    bool postDone = false;
    bool readDone = false;
    // The three coroutines take pointers and capture nothing: parameters are copied into the
    // coroutine's frame, while captures would stay in the lambda object.
    auto fetch = [](bool *result, bool *done) -> QCoro::Task<> {
        *result = co_await FeedbackApi::refresh();
        *done = true;
    };
    auto post = [](QString *result, bool *done) -> QCoro::Task<> {
        *result = co_await FeedbackApi::sendMessage(u"T1"_s, u"x"_s);
        *done = true;
    };
    auto read = [](bool *done) -> QCoro::Task<> {
        co_await FeedbackApi::markAllRead();
        *done = true;
    };
    QCoro::Task<> a = fetch(&fetched, &fetchDone);
    QCoro::Task<> b = post(&posted, &postDone);
    QCoro::Task<> c = read(&readDone);
    // All three must have arrived before the clock moves, so that the advance counts against the
    // limit of each.
    ASSERT_TRUE(waitUntil([&] { return sim().journal().size() == 3; }));
    // One millisecond short of 15,000, with a turn of the event loop so that a limit set too low
    // would show; the next advance completes it.
    clock.advance(14'999);
    pumpEvents(20);
    EXPECT_FALSE(fetchDone || postDone || readDone);
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return fetchDone && postDone && readDone; }));
    EXPECT_FALSE(fetched);
    EXPECT_EQ(posted, u"网络不太好，请稍后再试"_s);
    // A mark-read that timed out counts as refused, so the count stays.
    EXPECT_EQ(FeedbackApi::unread(), 2);
    EXPECT_TRUE(printed(u"[FEEDBACK] mine failed: "_s)) << log();
    EXPECT_TRUE(printed(u"[FEEDBACK] /api/app/feedback/T1/message failed: "_s)) << log();
    EXPECT_TRUE(printed(u"[FEEDBACK] read failed: "_s)) << log();
    // The flags are set inside the coroutines, just before they end. Awaiting the tasks sees each
    // one through to its end while the variables it points to still exist.
    runTask(std::move(a));
    runTask(std::move(b));
    runTask(std::move(c));
}

}  // namespace

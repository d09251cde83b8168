// The stand-in's transport: TLS, routing, the journal, scripted faults and
// the health switch, seen through an ordinary HTTPS client.
#include "sim_client.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

using namespace cloudsim;

namespace {

const QByteArray kJsonUtf8 = "application/json; charset=utf-8";

TEST(CloudSimRouting, AnswersByRouteTable) {
    CloudSimInstance cloud;
    SimClient client;
    struct Case {
        const char *name;
        QByteArray method;
        QString path;
        int status;
        QByteArray contentType;
        int code;  // -12345: body is not an envelope
    };
    const Case cases[] = {
        {"health", "GET", QStringLiteral("/api/health"), 200, kJsonUtf8, 0},
        {"profile without token", "GET", QStringLiteral("/api/app/user/profile"), 401, kJsonUtf8, codes::notSignedIn},
        {"wrong method on a known path", "GET", QStringLiteral("/api/app/login"), 405, kJsonUtf8,
         codes::methodNotAllowed},
        {"unknown path", "GET", QStringLiteral("/api/app/nothing-here"), 404, "text/plain; charset=utf-8", -12345},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // No token is sent, so the profile row gets 401 while the health row still succeeds.
        const SimReply r = client.send(cloud.url(c.path), c.method);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.contentType, c.contentType);
        EXPECT_EQ(r.code(), c.code);
        if (c.code != -12345) {
            EXPECT_TRUE(r.json().contains(QStringLiteral("message")));
        }
    }
}

TEST(CloudSimRouting, AddedRouteIsServedAndReplacesEarlierOne) {
    CloudSimInstance cloud;
    SimClient client;
    cloud.sim().addRoute("GET", QStringLiteral("/api/app/extra"), [](const HttpRequest &) {
        return HttpResponse::ok({{QStringLiteral("n"), 1}});
    });
    // The second handler answers with "q" and the first with "n", so the body tells which of them
    // ran.
    cloud.sim().addRoute("GET", QStringLiteral("/api/app/extra"), [](const HttpRequest &r) {
        return HttpResponse::ok({{QStringLiteral("q"), r.queryValue(QStringLiteral("q")).value_or(QString())}});
    });
    const SimReply r = client.send(cloud.url(QStringLiteral("/api/app/extra?q=x")), "GET");
    EXPECT_EQ(r.status, 200);
    // The comparison is by bytes, so it also fixes the order of the keys and the absence of
    // spaces.
    EXPECT_EQ(r.body, QByteArray(R"({"code":0,"message":"ok","q":"x"})"));
}

TEST(CloudSimJournal, RecordsEveryRequestAsSent) {
    CloudSimInstance cloud;
    SimClient client;
    const QByteArray body = R"({"phone":"13800138000","purpose":"login"})";
    // The query has an escaped slash and a name without "=". The journal keeps the target as sent,
    // while the parsed query has "AB/C" for the first and an empty value for "flag".
    client.send(cloud.url(QStringLiteral("/api/app/sms/send?uid=AB%2FC&note=remote&flag")), "POST", body,
                {{"Content-Type", "application/json"}, {"X-Second", "two"}, {"X-First", "one"}});
    client.send(cloud.url(QStringLiteral("/api/health")), "GET");

    const QList<JournalEntry> journal = cloud.sim().journal();
    ASSERT_EQ(journal.size(), 2);
    const JournalEntry &e = journal[0];
    EXPECT_EQ(e.seq, 1u);
    EXPECT_EQ(e.method, "POST");
    EXPECT_EQ(e.path, QStringLiteral("/api/app/sms/send"));
    EXPECT_EQ(e.target, "/api/app/sms/send?uid=AB%2FC&note=remote&flag");
    const QueryList expectedQuery{{QStringLiteral("uid"), QStringLiteral("AB/C")},
                                  {QStringLiteral("note"), QStringLiteral("remote")},
                                  {QStringLiteral("flag"), QString()}};
    EXPECT_EQ(e.query, expectedQuery);
    // The lower-case name must find the header sent as "Content-Type". A missing header becomes
    // "-" and fails the comparison, so no empty optional is read.
    EXPECT_EQ(e.header("content-type").value_or("-"), "application/json");
    EXPECT_EQ(e.header("Host").value_or("-"), (cloud.host() + u':' + QString::number(cloud.port())).toLatin1());
    // Our own headers keep the order in which the client set them.
    qsizetype second = -1, first = -1;
    for (qsizetype i = 0; i < e.headers.size(); ++i) {
        if (e.headers[i].first == "X-Second") second = i;
        if (e.headers[i].first == "X-First") first = i;
    }
    ASSERT_GE(second, 0);
    EXPECT_LT(second, first);
    EXPECT_EQ(e.body, body);

    EXPECT_EQ(journal[1].seq, 2u);
    EXPECT_EQ(journal[1].method, "GET");
    EXPECT_TRUE(journal[1].body.isEmpty());
    // The second request reused the kept-alive connection.
    EXPECT_EQ(journal[1].connectionId, e.connectionId);
    EXPECT_EQ(cloud.sim().connectionsAccepted(), 1);

    EXPECT_EQ(cloud.sim().journal(QStringLiteral("/api/health")).size(), 1);
    cloud.sim().clearJournal();
    EXPECT_TRUE(cloud.sim().journal().isEmpty());
}

TEST(CloudSimFaults, EachKindShapesTheAnswer) {
    struct Case {
        const char *name;
        Fault fault;
        int status;
        QByteArray contentType;
        QByteArray body;  // empty: not checked
        bool transportError;
    };
    const Case cases[] = {
        {"fixed status and body", Fault::status(409, R"({"code":1409,"message":"busy"})"), 409, kJsonUtf8,
         R"({"code":1409,"message":"busy"})", false},
        {"fixed status without charset", Fault::status(200, R"({"code":0})", "application/json"), 200,
         "application/json", R"({"code":0})", false},
        {"non-JSON body", Fault::notJson(404), 404, "text/html; charset=utf-8",
         "<html><body><h1>Service Error</h1></body></html>", false},
        {"dropped connection", Fault::drop(), 0, {}, {}, true},
        {"dropped after a delay", Fault::drop().after(50), 0, {}, {}, true},
        {"closed without an answer", Fault::close(), 0, {}, {}, true},
        {"closed after a delay", Fault::close().after(50), 0, {}, {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case keeps a fault without a count, and the journal entries, from
        // reaching the next case.
        CloudSimInstance cloud;
        SimClient client;
        cloud.sim().addFault(QStringLiteral("/api/health"), c.fault);
        const SimReply r = client.send(cloud.url(QStringLiteral("/api/health")), "GET");
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.status, c.status);
        // Qt also reports an error for answers such as 404 and 409, so only an error without any
        // HTTP status counts as a failed transport.
        EXPECT_EQ(r.error != QNetworkReply::NoError && r.status == 0, c.transportError) << r.errorText.toStdString();
        if (!c.transportError) {
            EXPECT_EQ(r.contentType, c.contentType);
            EXPECT_EQ(r.body, c.body);
        }
        // A faulted request is still in the journal. Qt's client resends a
        // GET whose connection was cut, so a drop may be seen more than once.
        if (c.transportError) {
            EXPECT_GE(cloud.sim().journal().size(), 1);
        } else {
            EXPECT_EQ(cloud.sim().journal().size(), 1);
        }
    }
}

TEST(CloudSimFaults, DelayHoldsTheNormalAnswer) {
    CloudSimInstance cloud;
    SimClient client;
    cloud.sim().addFault(QStringLiteral("/api/health"), Fault::delay(300));
    QElapsedTimer t;
    t.start();
    const SimReply r = client.send(cloud.url(QStringLiteral("/api/health")), "GET");
    // The bound is 10 ms below the delay, to allow for timer inaccuracy.
    EXPECT_GE(t.elapsed(), 290);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code(), 0);
}

TEST(CloudSimFaults, HangHoldsTheConnectionWithoutAnswer) {
    CloudSimInstance cloud;
    SimClient client;
    cloud.sim().addFault(QStringLiteral("/api/health"), Fault::hang());
    // The request is made by hand because the test needs the reply object while it is still open.
    // It must therefore set the trusted CA itself.
    QNetworkRequest request(cloud.url(QStringLiteral("/api/health")));
    request.setSslConfiguration(TestCa::shared().clientConfiguration());
    QNetworkReply *reply = client.nam().get(request);
    // The journal entry proves that the request has arrived. Without this wait, the 300 ms could
    // pass during the handshake and prove nothing about the hang.
    ASSERT_TRUE(waitUntil([&] { return cloud.sim().journal().size() == 1; }, 20000));
    pumpEvents(300);
    EXPECT_FALSE(reply->isFinished());
    // An attribute that was never set converts to 0, so this shows that no status line came.
    EXPECT_EQ(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 0);
    reply->abort();
    delete reply;
    // The next request on a fresh connection is answered as usual.
    cloud.sim().clearFaults();
    EXPECT_EQ(client.send(cloud.url(QStringLiteral("/api/health")), "GET").status, 200);
}

TEST(CloudSimFaults, CountMethodAndWildcardSelectRequests) {
    CloudSimInstance cloud;
    SimClient client;
    // Two 502s on health, then one 500 on any path, then normal answers.
    cloud.sim().addFault(QStringLiteral("/api/health"), Fault::status(502, "{}").count(2));
    cloud.sim().addFault(QStringLiteral("*"), Fault::status(500, "{}").count(1));
    // Only POSTs to the profile path; the GET below is not touched.
    cloud.sim().addFault("POST", QStringLiteral("/api/app/user/profile"), Fault::status(418, "{}"));

    const QUrl health = cloud.url(QStringLiteral("/api/health"));
    QList<int> statuses;
    for (int i = 0; i < 4; ++i) statuses.append(client.send(health, "GET").status);
    EXPECT_EQ(statuses, (QList<int>{502, 502, 500, 200}));
    EXPECT_EQ(client.get(cloud, QStringLiteral("/api/app/user/profile")).status, 401);
    // This fault has no count, so it answers both POSTs and would go on until clearFaults().
    EXPECT_EQ(client.send(cloud.url(QStringLiteral("/api/app/user/profile")), "POST", "{}").status, 418);
    EXPECT_EQ(client.send(cloud.url(QStringLiteral("/api/app/user/profile")), "POST", "{}").status, 418);

    cloud.sim().clearFaults();
    // With the faults gone, the route table answers again, and a POST to this path is a wrong
    // method.
    EXPECT_EQ(client.send(cloud.url(QStringLiteral("/api/app/user/profile")), "POST", "{}").status, 405);
}

TEST(CloudSimHealth, FlagDecidesTheAnswer) {
    struct Case {
        Health health;
        int status;
        bool transportError;
    };
    const Case cases[] = {{Health::Ok, 200, false}, {Health::Unavailable, 503, false}, {Health::Drop, 0, true}};
    // One server serves all cases, which shows that the health setting can change while it runs.
    // Each case has its own client and so its own connection.
    CloudSimInstance cloud;
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.health));
        SimClient client;
        cloud.sim().setHealth(c.health);
        const SimReply r = client.send(cloud.url(QStringLiteral("/api/health")), "GET");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.error != QNetworkReply::NoError && r.status == 0, c.transportError);
        if (!c.transportError) {
            EXPECT_EQ(r.contentType, kJsonUtf8);
        }
    }
}

TEST(CloudSimTls, ServesBothLoopbackNamesOfTheCertificate) {
    for (const char *address : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(address);
        // The client checks the address against the certificate, so each address works only if the
        // certificate names it.
        CloudSimInstance cloud(TestCa::shared(), QHostAddress(QString::fromLatin1(address)));
        SimClient client;
        EXPECT_EQ(cloud.host(), QString::fromLatin1(address));
        const SimReply r = client.send(cloud.url(QStringLiteral("/api/health")), "GET");
        EXPECT_EQ(r.status, 200) << r.errorText.toStdString();
    }
}

TEST(CloudSimTls, CertificateOfAnotherCaFailsTheHandshake) {
    TestCa other(QStringLiteral("Unrelated CA"));
    CloudSimInstance cloud(other);
    SimClient client;  // trusts the shared CA only
    const SimReply r = client.send(cloud.url(QStringLiteral("/api/health")), "GET");
    EXPECT_EQ(r.error, QNetworkReply::SslHandshakeFailedError) << r.errorText.toStdString();
    // The handshake fails before any HTTP is exchanged, so there is no status and nothing for the
    // journal to record.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(cloud.sim().journal().isEmpty());
    // The server notices the failure on its own side, perhaps after the client's reply has ended,
    // so the count is waited for.
    EXPECT_TRUE(waitUntil([&] { return cloud.sim().handshakeFailures() == 1; }, 20000));

    // The same server is fine for a client that trusts its CA.
    SimClient trusting(other);
    EXPECT_EQ(trusting.send(cloud.url(QStringLiteral("/api/health")), "GET").status, 200);
}

TEST(CloudSimTls, RefusesAddressesOtherThanLoopback) {
    // A bare CloudSim is used so that listen() can be called directly and its refusal and error
    // text examined.
    CloudSim sim;
    QString error;
    // One address means every interface and the other is an ordinary address outside loopback;
    // both must be refused before the server listens. Port 0 would ask the system for a free port,
    // so the port gives no cause for refusal.
    for (const QHostAddress &address :
         {QHostAddress(QHostAddress::AnyIPv4), QHostAddress(QStringLiteral("192.0.2.1"))}) {
        EXPECT_FALSE(sim.listen(address, 0, TestCa::shared().certPath(), TestCa::shared().keyPath(), &error));
        EXPECT_TRUE(error.contains(u"loopback")) << error.toStdString();
        EXPECT_FALSE(sim.isListening());
    }
    // The address is acceptable here, but the CA certificate's path is passed where the private
    // key belongs, so the error has to mention the key.
    EXPECT_FALSE(
        sim.listen(QHostAddress::LocalHost, 0, TestCa::shared().certPath(), TestCa::shared().caPath(), &error));
    EXPECT_TRUE(error.contains(u"key")) << error.toStdString();
}

}  // namespace

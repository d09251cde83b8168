#include "messaging/mqtt_link.h"

#include "core/error_guard.h"
#include "support/cloudsim_fixture.h"
#include "support/fake_clock.h"
#include "support/held_connect_call.h"
#include "support/mosquitto_fixture.h"
#include "support/mqtt_probe.h"
#include "support/task_runner.h"
#include "support/tcp_proxy.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>

#include <memory>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kUser = u"app-user"_s;
const QString kPassword = u"app-secret"_s;
const QString kProbeUser = u"probe"_s;
const QString kProbePassword = u"probe-secret"_s;

class MqttLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        ASSERT_TRUE(broker.addUser(kUser, kPassword));
        ASSERT_TRUE(broker.addUser(kProbeUser, kProbePassword));
        broker.enableTls(TestCa::shared());
        QString error;
        ASSERT_TRUE(broker.start(&error)) << error.toStdString();
    }

    void TearDown() override {
        if (HasFailure()) std::cerr << "---- broker log ----\n" << broker.log().toStdString() << std::endl;
    }

    MqttLinkOptions options(const QString &clientId = u"link-under-test"_s) const {
        MqttLinkOptions o;
        o.host = broker.host();
        o.port = broker.port();
        o.clientId = clientId;
        o.username = kUser;
        o.password = kPassword;
        return o;
    }

    std::unique_ptr<MqttProbe> probe(const QString &filter = u"#"_s) {
        auto p = std::make_unique<MqttProbe>(broker.host(), broker.port(), kProbeUser, kProbePassword);
        QString error;
        EXPECT_TRUE(p->connect(5000, &error)) << error.toStdString();
        if (!filter.isEmpty()) { EXPECT_TRUE(p->subscribe(filter)); }
        return p;
    }

    // The broker logs each subscription as "<client id> <qos> <filter>".
    bool brokerHasSubscription(const QString &clientId, const QString &filter) const {
        return waitUntil([&] { return broker.log().contains(clientId + u" 1 "_s + filter + u"\n"_s); });
    }

    static MqttConnectOutcome connect(MqttLink &link, qint64 limitMs = 8000) {
        return runTask(link.connectToBroker(limitMs), 15000);
    }

    MosquittoBroker broker;
};

std::string showOutcome(const MqttConnectOutcome &o) {
    return "result=" + std::to_string(int(o.result)) + " rc=" + std::to_string(o.returnCode) + " error="
           + o.error.toStdString();
}

// Connects and keeps the outcome: the caller goes on meanwhile.
QCoro::Task<> connectInto(MqttLink *link, qint64 limitMs, std::optional<MqttConnectOutcome> *outcome) {
    *outcome = co_await link->connectToBroker(limitMs);
}

TEST_F(MqttLinkTest, PublishesAndReceivesThroughTheBrokerWithQosAndRetain) {
    auto watcher = probe();
    MqttLink link(options());
    const MqttConnectOutcome out = connect(link);
    ASSERT_EQ(out.result, MqttConnectResult::Accepted) << showOutcome(out);
    EXPECT_EQ(out.returnCode, 0);
    EXPECT_TRUE(link.isConnected());
    EXPECT_EQ(link.stateName(), u"connected"_s);
    EXPECT_EQ(link.returnCode(), 0);

    struct Case {
        const char *topic;
        QByteArray payload;
        int qos;
        bool retain;
    };
    const std::vector<Case> cases = {
        {"t/link/q0", "zero", 0, false},
        {"t/link/q1", "one", 1, false},
        {"t/link/q1r", "kept", 1, true},
        {"t/link/empty", "", 1, false},
    };
    for (const auto &c : cases) {
        QString error;
        EXPECT_TRUE(link.publish(QString::fromUtf8(c.topic), c.payload, c.qos, c.retain, &error))
            << c.topic << " " << error.toStdString();
    }
    ASSERT_TRUE(watcher->waitFor([&](const auto &all) { return all.size() >= qsizetype(cases.size()); }));
    for (const auto &c : cases) {
        const auto got = watcher->messagesOn(QString::fromUtf8(c.topic));
        ASSERT_EQ(got.size(), 1) << c.topic;
        EXPECT_EQ(got[0].payload, c.payload) << c.topic;
        EXPECT_EQ(got[0].qos, c.qos) << c.topic;
        EXPECT_EQ(got[0].retain, c.retain) << c.topic;
    }

    // The other way: the link's subscription receives what the probe sends.
    QSignalSpy received(&link, &MqttLink::messageReceived);
    ASSERT_TRUE(link.subscribe(u"t/down/#"_s, 1));
    EXPECT_TRUE(link.subscribe(u"t/down/#"_s, 1));  // known: not sent again
    EXPECT_EQ(link.subscriptions(), QStringList{u"t/down/#"_s});
    ASSERT_TRUE(brokerHasSubscription(link.options().clientId, u"t/down/#"_s));
    ASSERT_TRUE(watcher->publish(u"t/down/a"_s, "hello", 1, false));
    ASSERT_TRUE(watcher->publish(u"t/down/b"_s, QByteArray("bin\0ary", 7), 0, false));
    ASSERT_TRUE(waitUntil([&] { return received.size() >= 2; }));
    EXPECT_EQ(received[0][0].toString(), u"t/down/a"_s);
    EXPECT_EQ(received[0][1].toByteArray(), QByteArray("hello"));
    EXPECT_FALSE(received[0][2].toBool());
    EXPECT_EQ(received[0][3].toInt(), 1);
    EXPECT_EQ(received[1][1].toByteArray(), QByteArray("bin\0ary", 7));
    EXPECT_EQ(received[1][3].toInt(), 0);

    // A retained message is delivered with its retain flag to a new subscription.
    ASSERT_TRUE(watcher->publish(u"t/keep/x"_s, "stored", 1, true));
    ASSERT_TRUE(link.subscribe(u"t/keep/x"_s, 1));
    ASSERT_TRUE(waitUntil([&] { return received.size() >= 3; }));
    EXPECT_EQ(received[2][0].toString(), u"t/keep/x"_s);
    EXPECT_TRUE(received[2][2].toBool());
}

// ---- connect outcomes ----------------------------------------------------------

struct OutcomeCase {
    const char *name;
    std::function<void(MqttLinkOptions &, MosquittoBroker &)> setUp;
    MqttConnectResult expected;
    int returnCode;             // checked when >= 0
    const char *errorPattern;  // checked when not empty
};

TEST_F(MqttLinkTest, ConnectEndsWithTheOutcomeOfTheBrokersAnswer) {
    static const TestCa otherCa(u"Some Other CA"_s);
    const std::vector<OutcomeCase> cases = {
        {"password accepted", [](auto &, auto &) {}, MqttConnectResult::Accepted, 0, ""},
        {"wrong password refused", [](auto &o, auto &) { o.password = u"wrong"_s; }, MqttConnectResult::Refused, 5,
         "not authorised"},
        {"unknown user refused", [](auto &o, auto &) { o.username = u"nobody"_s; }, MqttConnectResult::Refused, 5,
         "not authorised"},
        {"no credentials refused",
         [](auto &o, auto &) {
             o.username.clear();
             o.password.clear();
         },
         MqttConnectResult::Refused, 5, "not authorised"},
        {"TLS with the broker's CA",
         [](auto &o, auto &b) {
             o.tls = true;
             o.port = b.tlsPort();
             o.caBundlePath = TestCa::shared().caPath();
         },
         MqttConnectResult::Accepted, 0, ""},
        {"TLS by host name named in the certificate",
         [](auto &o, auto &b) {
             o.tls = true;
             o.host = u"localhost"_s;
             o.port = b.tlsPort();
             o.caBundlePath = TestCa::shared().caPath();
         },
         MqttConnectResult::Accepted, 0, ""},
        {"TLS with another CA",
         [](auto &o, auto &b) {
             o.tls = true;
             o.port = b.tlsPort();
             o.caBundlePath = otherCa.caPath();
         },
         MqttConnectResult::TlsFailure, -1, "certificate verify failed"},
        {"TLS with the system's CAs only",
         [](auto &o, auto &b) {
             o.tls = true;
             o.port = b.tlsPort();
         },
         MqttConnectResult::TlsFailure, -1, "certificate verify failed"},
        {"TLS against the plain listener",
         [](auto &o, auto &) {
             o.tls = true;
             o.caBundlePath = TestCa::shared().caPath();
         },
         // The broker resets the connection or the TLS layer sees garbage.
         MqttConnectResult::TlsFailure, -1, "OpenSSL Error|TLS handshake failed"},
        {"TLS with a CA file that is missing",
         [](auto &o, auto &b) {
             o.tls = true;
             o.port = b.tlsPort();
             o.caBundlePath = u"/nonexistent/ca.pem"_s;
         },
         MqttConnectResult::Failed, -1, "/nonexistent/ca.pem"},
        {"nobody listening", [](auto &o, auto &) { o.port = MosquittoBroker::freePort(); },
         MqttConnectResult::SocketFailure, -1, "refused"},
    };
    // On a clock that does not move, no time limit or pause of the link can
    // end an attempt: each outcome below is the broker's or the TLS layer's
    // own answer, however long a busy machine takes to bring it.
    FakeClock clock;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MqttLinkOptions o = options();
        c.setUp(o, broker);
        MqttLink link(o);
        const MqttConnectOutcome out = connect(link);
        EXPECT_EQ(out.result, c.expected) << showOutcome(out);
        if (c.returnCode >= 0) {
            EXPECT_EQ(out.returnCode, c.returnCode) << showOutcome(out);
            EXPECT_EQ(link.returnCode(), c.returnCode);
        }
        if (*c.errorPattern) {
            EXPECT_TRUE(out.error.contains(QRegularExpression(QString::fromUtf8(c.errorPattern)))) << showOutcome(out);
        }
        EXPECT_EQ(out.elapsedMs, 0) << showOutcome(out);
        EXPECT_EQ(link.isConnected(), c.expected == MqttConnectResult::Accepted);
        if (c.expected != MqttConnectResult::Accepted) { EXPECT_EQ(link.stateName(), u"disconnected"_s); }
    }
}

TEST_F(MqttLinkTest, AUserAddedToTheRunningBrokerCanConnectAtOnce) {
    MqttLinkOptions o = options();
    o.username = u"late-user"_s;
    o.password = u"late-pass"_s;
    {
        MqttLink link(o);
        EXPECT_EQ(connect(link).result, MqttConnectResult::Refused);
    }
    QString error;
    ASSERT_TRUE(broker.addUser(o.username, o.password, &error)) << error.toStdString();
    MqttLink link(o);
    EXPECT_EQ(connect(link).result, MqttConnectResult::Accepted);
}

TEST_F(MqttLinkTest, TlsChecksTheHostNameAgainstTheCertificate) {
    // ::1 is not among the names of the fixture's server certificate.
    TcpProxy ipv6(broker.tlsPort(), QHostAddress(QHostAddress::LocalHostIPv6));
    if (!ipv6.isListening()) GTEST_SKIP() << "no IPv6 loopback";
    MqttLinkOptions o = options();
    o.tls = true;
    o.host = u"::1"_s;
    o.port = ipv6.port();
    o.caBundlePath = TestCa::shared().caPath();
    MqttLink link(o);
    const MqttConnectOutcome out = connect(link);
    EXPECT_EQ(out.result, MqttConnectResult::TlsFailure) << showOutcome(out);
    EXPECT_TRUE(out.error.contains(u"certificate verify failed"_s)) << showOutcome(out);
}

TEST_F(MqttLinkTest, TlsLinkCarriesMessagesBothWays) {
    auto watcher = probe(u"t/tls/#"_s);
    MqttLinkOptions o = options();
    o.tls = true;
    o.port = broker.tlsPort();
    o.caBundlePath = TestCa::shared().caPath();
    MqttLink link(o);
    ASSERT_EQ(connect(link).result, MqttConnectResult::Accepted);
    QSignalSpy received(&link, &MqttLink::messageReceived);
    ASSERT_TRUE(link.subscribe(u"t/tls/down"_s, 1));
    ASSERT_TRUE(brokerHasSubscription(o.clientId, u"t/tls/down"_s));
    // Several at once: TLS may hand over more than one packet per readable event.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(watcher->publish(u"t/tls/down"_s, QByteArray::number(i), 1, false));
    ASSERT_TRUE(link.publish(u"t/tls/up"_s, "over tls", 1, true));
    ASSERT_TRUE(waitUntil([&] { return received.size() == 20; }));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(received[i][1].toByteArray(), QByteArray::number(i));
    ASSERT_TRUE(watcher->waitForTopic(u"t/tls/up"_s));
    EXPECT_TRUE(watcher->messagesOn(u"t/tls/up"_s)[0].retain);
}

TEST_F(MqttLinkTest, APublicationLargerThanTheSocketBuffersGoesOutAsTheSocketDrains) {
    // Several megabytes do not fit the socket buffers: the rest of the packet
    // goes out from the writable notifications.
    QByteArray big(6 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 4096);
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        const QString topic = tls ? u"t/big/tls"_s : u"t/big/plain"_s;
        auto watcher = probe(topic);
        MqttLinkOptions o = options();
        if (tls) {
            o.tls = true;
            o.port = broker.tlsPort();
            o.caBundlePath = TestCa::shared().caPath();
        }
        MqttLink link(o);
        ASSERT_EQ(connect(link).result, MqttConnectResult::Accepted);
        ASSERT_TRUE(link.publish(topic, big, 1, false));
        ASSERT_TRUE(link.publish(topic, "after", 1, false));
        ASSERT_TRUE(watcher->waitFor([&](const auto &all) { return all.size() == 2; }, 20000));
        const auto got = watcher->messagesOn(topic);
        EXPECT_TRUE(got[0].payload == big);
        EXPECT_EQ(got[1].payload, QByteArray("after"));
    }
}

TEST_F(MqttLinkTest, ClientIdsOfTheAppAreAcceptedOverMqtt31) {
    // The app's ids are longer than the 23 characters that MQTT 3.1 names;
    // mosquitto accepts them (it has no such limit unless configured).
    const QString base = u"ravo_vyr_app_0123456789abcdef0123_a1b2c3"_s;
    for (const QString &id : {base, base + u"_hb"_s}) {
        SCOPED_TRACE(id.toStdString());
        MqttLink link(options(id));
        const MqttConnectOutcome out = connect(link);
        EXPECT_EQ(out.result, MqttConnectResult::Accepted) << showOutcome(out);
        // "p1": the broker saw protocol MQIsdp, level 3.
        EXPECT_TRUE(waitUntil([&] { return broker.log().contains(u"as "_s + id + u" (p1, c1, k25, u'app-user')"_s); }))
            << broker.log().toStdString();
    }
}

TEST_F(MqttLinkTest, ConnectTimeLimitLeavesTheAttemptRunningAndItsOwnLimitEndsIt) {
    FakeClock clock;
    SilentTcpListener silent;
    MqttLinkOptions o = options();
    o.port = silent.port();
    o.connectTimeoutMs = 10'000;
    o.keepAliveSeconds = 5;  // the library's smallest
    MqttLink link(o);
    std::optional<MqttConnectOutcome> out;
    auto task = connectInto(&link, 300, &out);
    // The CONNECT packet reaches the silent listener.
    ASSERT_TRUE(waitUntil([&] { return silent.received().size() > 10; }));
    EXPECT_TRUE(silent.received().contains("MQIsdp"));
    // Real time does not end the attempt, not even past the keep-alive
    // interval: its limits run on the application clock.
    pumpEvents(7'000);
    EXPECT_FALSE(out.has_value()) << showOutcome(*out);
    EXPECT_EQ(link.stateName(), u"connecting"_s);
    clock.advance(299);
    pumpEvents(20);
    EXPECT_FALSE(out.has_value());
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return out.has_value(); }));
    EXPECT_EQ(out->result, MqttConnectResult::TimedOut) << showOutcome(*out);
    EXPECT_EQ(out->elapsedMs, 300);
    EXPECT_EQ(link.stateName(), u"connecting"_s);  // left as it is
    // A second connect while this one runs is refused.
    std::optional<MqttConnectOutcome> second;
    auto task2 = connectInto(&link, 300, &second);
    ASSERT_TRUE(waitUntil([&] { return second.has_value(); }));
    EXPECT_EQ(second->result, MqttConnectResult::Failed);
    // The link's own connect time-out ends the attempt.
    clock.advance(10'000 - 301);
    pumpEvents(20);
    EXPECT_EQ(link.stateName(), u"connecting"_s);
    clock.advance(1);
    EXPECT_EQ(link.stateName(), u"disconnected"_s);
    // With nothing to wait for, the own limit is what a caller sees.
    auto task3 = connectInto(&link, 60'000, &out);
    out.reset();
    ASSERT_TRUE(waitUntil([&] { return silent.acceptedCount() == 2; }));
    clock.advance(10'000);
    ASSERT_TRUE(waitUntil([&] { return out.has_value(); }));
    EXPECT_EQ(out->result, MqttConnectResult::TimedOut) << showOutcome(*out);
    EXPECT_EQ(out->elapsedMs, 10'000);
}

// ---- drops, the will and reconnects ----------------------------------------------

struct DropCase {
    const char *name;
    std::function<void(MqttLink &, TcpProxy &)> end;
    bool willExpected;
    bool byUs;
    const char *origin;  // of dropped(), when one is expected
};

TEST_F(MqttLinkTest, TheWillIsPublishedRetainedOnlyWhenTheLinkEndsWithoutDisconnect) {
    const std::vector<DropCase> cases = {
        {"abort", [](MqttLink &l, TcpProxy &) { l.abort(); }, true, true, "client"},
        {"cut at the proxy", [](MqttLink &, TcpProxy &p) { p.cutAll(); }, true, false, "network"},
        {"clean disconnect", [](MqttLink &l, TcpProxy &) { l.disconnectFromBroker(); }, false, true, "client"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString willTopic = u"t/will/%1"_s.arg(++n);
        auto watcher = probe(willTopic);
        TcpProxy proxy(broker.port());
        MqttLinkOptions o = options(u"will-link-%1"_s.arg(n));
        o.port = proxy.port();
        o.will = MqttWill{willTopic, "gone", 1, true};
        MqttLink link(o);
        ASSERT_EQ(connect(link).result, MqttConnectResult::Accepted);
        QSignalSpy dropped(&link, &MqttLink::dropped);
        c.end(link, proxy);
        ASSERT_TRUE(waitUntil([&] { return dropped.size() == 1; }));
        const auto drop = dropped[0][0].value<MqttDrop>();
        EXPECT_EQ(drop.byUs, c.byUs);
        EXPECT_EQ(drop.origin, QString::fromUtf8(c.origin)) << drop.reason.toStdString();
        EXPECT_EQ(link.stateName(), u"disconnected"_s);
        EXPECT_FALSE(link.publish(u"t/x"_s, "late", 0, false));
        if (c.willExpected) {
            ASSERT_TRUE(watcher->waitForTopic(willTopic));
            const auto got = watcher->messagesOn(willTopic);
            EXPECT_EQ(got[0].payload, QByteArray("gone"));
            EXPECT_TRUE(got[0].retain);
            EXPECT_EQ(got[0].qos, 1);
        } else {
            // The broker has finished with the client; a marker sent after
            // that arrives, the will never does.
            ASSERT_TRUE(waitUntil([&] { return broker.log().contains(u"Client %1 disconnected."_s.arg(o.clientId)); }));
            ASSERT_TRUE(watcher->publish(willTopic + u"/marker"_s, "m", 1, false));
            ASSERT_TRUE(probe(willTopic + u"/marker"_s) != nullptr);
            pumpEvents(100);
            EXPECT_TRUE(watcher->messagesOn(willTopic).isEmpty());
        }
        EXPECT_EQ(dropped.size(), 1);
    }
}

TEST_F(MqttLinkTest, DestroyingAConnectedLinkSendsNoDisconnect) {
    auto watcher = probe(u"t/will/destroyed"_s);
    MqttLinkOptions o = options();
    o.will = MqttWill{u"t/will/destroyed"_s, "gone", 1, true};
    auto link = std::make_unique<MqttLink>(o);
    ASSERT_EQ(connect(*link).result, MqttConnectResult::Accepted);
    link.reset();
    ASSERT_TRUE(watcher->waitForTopic(u"t/will/destroyed"_s));
    EXPECT_TRUE(watcher->messagesOn(u"t/will/destroyed"_s)[0].retain);
}

// ---- a clean end reaching a broker that lags ---------------------------------------

struct LagCase {
    const char *name;
    bool tls;
    bool destroyAtOnce;  // as a retired presence link is
};

TEST_F(MqttLinkTest, ACleanDisconnectBehindUnacknowledgedPublicationsReachesALaggingBroker) {
    // The connection lingers on the application clock: standing still, it
    // gives the broker all the time it needs.
    FakeClock clock;
    const std::vector<LagCase> cases = {
        {"plain", false, false},
        {"plain-destroyed", false, true},
        {"tls-destroyed", true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = u"lagging-%1"_s.arg(QString::fromUtf8(c.name));
        const QString base = u"t/lag/"_s + id;
        auto watcher = probe(base + u"/#"_s);
        MqttLinkOptions o = options(id);
        if (c.tls) {
            o.tls = true;
            o.port = broker.tlsPort();
            o.caBundlePath = TestCa::shared().caPath();
        }
        o.will = MqttWill{base + u"/will"_s, "gone", 1, true};
        auto link = std::make_unique<MqttLink>(o);
        ASSERT_EQ(connect(*link).result, MqttConnectResult::Accepted);
        QSignalSpy dropped(link.get(), &MqttLink::dropped);

        // Two QoS 1 frames and the DISCONNECT wait at a broker that reads
        // nothing; it acknowledges the frames once it goes on.
        ASSERT_TRUE(broker.pause());
        ASSERT_TRUE(link->publish(base + u"/frames"_s, "one", 1, false));
        ASSERT_TRUE(link->publish(base + u"/frames"_s, "two", 1, false));
        link->disconnectFromBroker();
        ASSERT_TRUE(waitUntil([&] { return dropped.size() == 1; }));
        EXPECT_TRUE(dropped[0][0].value<MqttDrop>().byUs);
        EXPECT_EQ(MqttLink::lingeringSockets(), 1);
        if (c.destroyAtOnce) link.reset();
        ASSERT_TRUE(broker.resume());

        ASSERT_TRUE(waitUntil([&] { return broker.log().contains(u"Client %1 disconnected.\n"_s.arg(id)); }, 10000));
        ASSERT_TRUE(waitUntil([&] { return MqttLink::lingeringSockets() == 0; }));
        ASSERT_TRUE(watcher->publish(base + u"/marker"_s, "m", 1, false));
        ASSERT_TRUE(watcher->waitForTopic(base + u"/marker"_s));
        EXPECT_EQ(watcher->messagesOn(base + u"/frames"_s).size(), 2);
        EXPECT_TRUE(watcher->messagesOn(base + u"/will"_s).isEmpty());
        EXPECT_FALSE(broker.log().contains(u"Client %1 disconnected due to"_s.arg(id)));
        EXPECT_FALSE(broker.log().contains(u"Client %1 closed its connection"_s.arg(id)));
    }
}

TEST_F(MqttLinkTest, ALingeringConnectionIsClosedAtItsTimeLimitOrWhenItsThreadEnds) {
    FakeClock clock;
    auto lingerOn = [&](MqttLink &link) {
        EXPECT_TRUE(broker.pause());
        EXPECT_TRUE(link.publish(u"t/linger"_s, "one", 1, false));
        EXPECT_TRUE(link.publish(u"t/linger"_s, "two", 1, false));
        link.disconnectFromBroker();
    };

    // The broker never answers: 2 s on the application clock.
    {
        MqttLink link(options(u"linger-limit"_s));
        ASSERT_EQ(connect(link).result, MqttConnectResult::Accepted);
        lingerOn(link);
        EXPECT_EQ(MqttLink::lingeringSockets(), 1);
        EXPECT_EQ(MqttLink::lingeringSocketsOnThisThread(), 1);
    }
    clock.advance(1999);
    pumpEvents(20);
    EXPECT_EQ(MqttLink::lingeringSockets(), 1);
    clock.advance(1);
    EXPECT_EQ(MqttLink::lingeringSockets(), 0);
    EXPECT_EQ(MqttLink::lingeringSocketsOnThisThread(), 0);
    ASSERT_TRUE(broker.resume());

    // A thread that ends closes what still lingers on it.
    QThread worker;
    worker.start();
    auto *home = new QObject;
    home->moveToThread(&worker);
    std::atomic<int> stage{0};
    const MqttLinkOptions o = options(u"linger-thread"_s);
    QMetaObject::invokeMethod(home, [&, home, o] {
        auto *link = new MqttLink(o, home);
        startDetached([](MqttLink *l, std::atomic<int> *st) -> QCoro::Task<> {
            const MqttConnectOutcome out = co_await l->connectToBroker(8000);
            *st = out.result == MqttConnectResult::Accepted ? 1 : -1;
        }(link, &stage));
    });
    ASSERT_TRUE(waitUntil([&] { return stage != 0; }, 10000));
    ASSERT_EQ(stage, 1);
    QMetaObject::invokeMethod(
        home,
        [&, home] {
            lingerOn(*home->findChild<MqttLink *>());
            delete home;
        },
        Qt::BlockingQueuedConnection);
    EXPECT_EQ(MqttLink::lingeringSockets(), 1);
    EXPECT_EQ(MqttLink::lingeringSocketsOnThisThread(), 0);
    worker.quit();
    ASSERT_TRUE(worker.wait(5000));
    EXPECT_EQ(MqttLink::lingeringSockets(), 0);
    ASSERT_TRUE(broker.resume());
}

TEST_F(MqttLinkTest, WithoutAutoReconnectABrokerStopIsADropAndNothingMore) {
    MqttLink link(options());
    ASSERT_EQ(connect(link).result, MqttConnectResult::Accepted);
    QSignalSpy dropped(&link, &MqttLink::dropped);
    QSignalSpy reconnecting(&link, &MqttLink::reconnecting);
    broker.stop();
    ASSERT_TRUE(waitUntil([&] { return dropped.size() == 1; }));
    const auto drop = dropped[0][0].value<MqttDrop>();
    EXPECT_FALSE(drop.byUs);
    EXPECT_EQ(drop.origin, u"server"_s) << drop.reason.toStdString();
    EXPECT_EQ(link.stateName(), u"disconnected"_s);
    pumpEvents(50);
    EXPECT_EQ(reconnecting.size(), 0);
}

TEST_F(MqttLinkTest, AutoReconnectBacksOffOnTheAppClockAndRenewsSubscriptions) {
    FakeClock clock;
    TcpProxy proxy(broker.port());
    MqttLinkOptions o = options();
    o.port = proxy.port();
    o.autoReconnect = true;
    MqttLink link(o);
    ASSERT_EQ(connect(link).result, MqttConnectResult::Accepted);
    ASSERT_TRUE(link.subscribe(u"t/after/#"_s, 1));
    ASSERT_TRUE(brokerHasSubscription(o.clientId, u"t/after/#"_s));
    QSignalSpy dropped(&link, &MqttLink::dropped);
    QSignalSpy reconnecting(&link, &MqttLink::reconnecting);
    QSignalSpy reconnected(&link, &MqttLink::reconnected);
    QSignalSpy received(&link, &MqttLink::messageReceived);

    broker.stop();
    ASSERT_TRUE(waitUntil([&] { return reconnecting.size() == 1; }));
    EXPECT_EQ(dropped.size(), 1);
    EXPECT_EQ(link.stateName(), u"reconnecting"_s);
    // Each try shows as a connection at the proxy (refused behind it):
    // 1 s, then 2, 4, 8 and 8 s apart.
    int attempts = proxy.acceptedCount();
    for (qint64 wait : {1000, 2000, 4000, 8000, 8000}) {
        SCOPED_TRACE(wait);
        clock.advance(wait - 1);
        pumpEvents(30);
        EXPECT_EQ(proxy.acceptedCount(), attempts);
        clock.advance(1);
        ASSERT_TRUE(waitUntil([&] { return proxy.acceptedCount() == attempts + 1; }));
        ++attempts;
        ASSERT_TRUE(waitUntil([&] { return proxy.connectionCount() == 0; }));
        pumpEvents(30);
        EXPECT_EQ(link.stateName(), u"reconnecting"_s);
    }
    EXPECT_EQ(reconnecting.size(), 1);
    EXPECT_EQ(reconnected.size(), 0);

    QString error;
    ASSERT_TRUE(broker.start(&error)) << error.toStdString();
    clock.advance(8000);
    ASSERT_TRUE(waitUntil([&] { return reconnected.size() == 1; }));
    EXPECT_TRUE(link.isConnected());
    EXPECT_EQ(link.subscriptions(), QStringList{u"t/after/#"_s});
    // The renewed subscription delivers (the probe is new: the broker restarted).
    auto sender = probe(QString());
    ASSERT_TRUE(waitUntil([&] {
        sender->publish(u"t/after/x"_s, "back", 1, false);
        return waitUntil([&] { return !received.isEmpty(); }, 200);
    }));
    EXPECT_EQ(received[0][1].toByteArray(), QByteArray("back"));

    // After a reconnect the first retry wait is 1 s again.
    proxy.cutAll();
    ASSERT_TRUE(waitUntil([&] { return reconnecting.size() == 2; }));
    clock.advance(1000);
    ASSERT_TRUE(waitUntil([&] { return reconnected.size() == 2; }));

    // A disconnect on request never reconnects.
    link.disconnectFromBroker();
    ASSERT_TRUE(waitUntil([&] { return dropped.size() == 3; }));
    clock.advance(20'000);
    pumpEvents(50);
    EXPECT_EQ(link.stateName(), u"disconnected"_s);
    EXPECT_EQ(reconnecting.size(), 2);
}

TEST_F(MqttLinkTest, AbortWithAutoReconnectComesBack) {
    FakeClock clock;
    MqttLinkOptions o = options();
    o.autoReconnect = true;
    MqttLink link(o);
    ASSERT_EQ(connect(link).result, MqttConnectResult::Accepted);
    QSignalSpy dropped(&link, &MqttLink::dropped);
    QSignalSpy reconnected(&link, &MqttLink::reconnected);
    link.abort();
    ASSERT_TRUE(waitUntil([&] { return dropped.size() == 1; }));
    EXPECT_TRUE(dropped[0][0].value<MqttDrop>().byUs);
    EXPECT_EQ(link.stateName(), u"reconnecting"_s);
    clock.advance(1000);
    ASSERT_TRUE(waitUntil([&] { return reconnected.size() == 1; }));
    EXPECT_TRUE(link.isConnected());
}

// ---- keep-alive -------------------------------------------------------------------

TEST_F(MqttLinkTest, RealKeepAlivePingIsAnswered) {
    MqttLinkOptions o = options();
    o.keepAliveSeconds = 5;  // the library's smallest
    MqttLink link(o);
    ASSERT_EQ(connect(link).result, MqttConnectResult::Accepted);
    QSignalSpy pongs(&link, &MqttLink::pongReceived);
    EXPECT_FALSE(link.lastPingSentAt().has_value());
    ASSERT_TRUE(waitUntil([&] { return pongs.size() == 1; }, 8000));
    ASSERT_TRUE(link.lastPingSentAt().has_value());
    ASSERT_TRUE(link.lastPongAt().has_value());
    EXPECT_GE(*link.lastPongAt(), *link.lastPingSentAt());
    EXPECT_TRUE(link.isConnected());
}

struct PingCase {
    const char *name;
    std::optional<qint64> pongAfterMs;
    qint64 advanceMs;
    bool cut;
};

TEST_F(MqttLinkTest, APingWithoutAnswerWithinTheLimitCutsTheLinkAndTheWillFollows) {
    const std::vector<PingCase> cases = {
        {"no answer, just before the limit", std::nullopt, 14'999, false},
        {"no answer at the limit", std::nullopt, 15'000, true},
        {"answered in time", 14'000, 30'000, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        const QString willTopic = u"t/ping/%1"_s.arg(++n);
        auto watcher = probe(willTopic);
        TcpProxy proxy(broker.port());
        MqttLinkOptions o = options(u"ping-link-%1"_s.arg(n));
        o.port = proxy.port();
        o.will = MqttWill{willTopic, "offline", 1, true};
        MqttLink link(o);
        ASSERT_EQ(connect(link).result, MqttConnectResult::Accepted);
        QSignalSpy dropped(&link, &MqttLink::dropped);
        QSignalSpy pongs(&link, &MqttLink::pongReceived);
        // Nothing gets through any more; the library's ping request is fed
        // in as its log line, as the library would write it.
        proxy.setFrozen(true);
        link.injectLibraryLogLine("Client " + o.clientId.toUtf8() + " sending PINGREQ");
        EXPECT_EQ(link.lastPingSentAt(), clock.wallMs());
        if (c.pongAfterMs) {
            clock.advance(*c.pongAfterMs);
            link.injectLibraryLogLine("Client " + o.clientId.toUtf8() + " received PINGRESP");
            EXPECT_EQ(pongs.size(), 1);
            EXPECT_EQ(link.lastPongAt(), clock.wallMs());
            clock.advance(c.advanceMs - *c.pongAfterMs);
        } else {
            clock.advance(c.advanceMs);
        }
        pumpEvents(30);
        if (!c.cut) {
            EXPECT_EQ(dropped.size(), 0);
            EXPECT_TRUE(link.isConnected());
            continue;
        }
        ASSERT_EQ(dropped.size(), 1);
        const auto drop = dropped[0][0].value<MqttDrop>();
        EXPECT_EQ(drop.origin, u"keepalive"_s);
        EXPECT_FALSE(drop.byUs);
        EXPECT_EQ(link.stateName(), u"disconnected"_s);
        // No DISCONNECT went out: the broker sends the will.
        ASSERT_TRUE(watcher->waitForTopic(willTopic));
        EXPECT_TRUE(watcher->messagesOn(willTopic)[0].retain);
    }
}

// ---- threads and lifetime ---------------------------------------------------------

QCoro::Task<> connectSubscribeAndPublish(MqttLink *link, std::atomic<int> *stage) {
    const MqttConnectOutcome out = co_await link->connectToBroker(8000);
    if (out.result != MqttConnectResult::Accepted) {
        *stage = -1;
        co_return;
    }
    link->subscribe(u"t/thread/down"_s, 1);
    link->publish(u"t/thread/up"_s, "from the worker", 1, false);
    *stage = 1;
}

TEST_F(MqttLinkTest, RunsOnTheEventLoopOfTheThreadThatMadeIt) {
    auto watcher = probe(u"t/thread/#"_s);
    QThread worker;
    worker.start();
    auto *home = new QObject;
    home->moveToThread(&worker);
    std::atomic<int> stage{0};
    std::atomic<QThread *> deliveredOn{nullptr};
    const MqttLinkOptions o = options(u"worker-link"_s);
    QMetaObject::invokeMethod(home, [&, home, o] {
        auto *link = new MqttLink(o, home);
        QObject::connect(link, &MqttLink::messageReceived, home, [&] { deliveredOn = QThread::currentThread(); });
        startDetached(connectSubscribeAndPublish(link, &stage));
    });
    ASSERT_TRUE(waitUntil([&] { return stage != 0; }, 10000));
    ASSERT_EQ(stage, 1);
    ASSERT_TRUE(watcher->waitForTopic(u"t/thread/up"_s));
    ASSERT_TRUE(waitUntil([&] {
        watcher->publish(u"t/thread/down"_s, "to the worker", 1, false);
        return waitUntil([&] { return deliveredOn != nullptr; }, 200);
    }));
    EXPECT_EQ(deliveredOn.load(), &worker);
    QMetaObject::invokeMethod(home, [home] { delete home; }, Qt::BlockingQueuedConnection);
    worker.quit();
    worker.wait();
}

TEST_F(MqttLinkTest, DestroyedWhileConnectingTheWaitingCallerGetsFailed) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        MqttLinkOptions o = options();
        if (tls) {
            o.tls = true;
            o.port = broker.tlsPort();
            o.caBundlePath = TestCa::shared().caPath();
        }
        auto link = std::make_unique<MqttLink>(o);
        std::optional<MqttConnectOutcome> out;
        auto task = connectInto(link.get(), 8000, &out);
        link.reset();  // the library's connect call may still be running
        ASSERT_TRUE(waitUntil([&] { return out.has_value(); }));
        EXPECT_EQ(out->result, MqttConnectResult::Failed);
        pumpEvents(50);
    }
}

// The session gives up a connect after its own limit and starts a new link
// under the same client id. On a busy machine the given-up link's library
// call may only then get a pool thread: its CONNECT must not reach the broker
// after the newer link's, or the broker hands the id back to the older
// connection and closes the newer one just after it came up.
TEST_F(MqttLinkTest, AGivenUpConnectStillWaitingForThePoolNeverPushesANewerLinkOfItsIdOff) {
    FakeClock clock;
    const QString id = u"same-id-link"_s;
    QSemaphore held;
    std::atomic<int> calls{0};
    MqttLink::setConnectCallHookForTests([&](const QByteArray &clientId) {
        if (clientId == id.toUtf8() && calls.fetch_add(1) == 0) held.acquire();
    });
    const auto cleanup = qScopeGuard([&] {
        held.release(100);
        MqttLink::setConnectCallHookForTests({});
    });

    auto older = std::make_unique<MqttLink>(options(id));
    std::optional<MqttConnectOutcome> first;
    auto task1 = connectInto(older.get(), 300, &first);
    ASSERT_TRUE(waitUntil([&] { return calls.load() == 1; }));
    clock.advance(300);
    ASSERT_TRUE(waitUntil([&] { return first.has_value(); }));
    EXPECT_EQ(first->result, MqttConnectResult::TimedOut) << showOutcome(*first);
    // Let go as the session lets a given-up attempt go.
    older->disconnectFromBroker();
    older.reset();

    MqttLink newer(options(id));
    QSignalSpy dropped(&newer, &MqttLink::dropped);
    QSignalSpy received(&newer, &MqttLink::messageReceived);
    std::optional<MqttConnectOutcome> second;
    auto task2 = connectInto(&newer, 8000, &second);
    pumpEvents(200);
    EXPECT_FALSE(second.has_value()) << "the newer link connected while the older one's call was still out";
    EXPECT_EQ(calls.load(), 1);

    // The older call gets its thread: its CONNECT goes out, then the
    // DISCONNECT that its given-up attempt owes the broker.
    held.release();
    ASSERT_TRUE(waitUntil([&] { return second.has_value(); }));
    ASSERT_EQ(second->result, MqttConnectResult::Accepted) << showOutcome(*second);
    // The broker has read what the older connection sent before the newer
    // one's CONNECT: a message through the newer link comes back to it.
    ASSERT_TRUE(newer.subscribe(u"t/same-id"_s, 1));
    ASSERT_TRUE(brokerHasSubscription(id, u"t/same-id"_s));
    ASSERT_TRUE(newer.publish(u"t/same-id"_s, "still here", 1, false));
    ASSERT_TRUE(waitUntil([&] { return !received.isEmpty() || !dropped.isEmpty(); }));
    EXPECT_TRUE(dropped.isEmpty()) << dropped[0][0].value<MqttDrop>().reason.toStdString();
    EXPECT_EQ(newer.stateName(), u"connected"_s);
    EXPECT_FALSE(broker.log().contains(u"Client %1 already connected, closing old connection."_s.arg(id)));
    EXPECT_EQ(calls.load(), 2);
}

// The thread that made a link ends while the link's connect call is still
// out on the pool (a worker stopped or shut down while a name look-up hangs):
// the call comes back to no event loop. Its pool thread then ends the
// connection itself, with the DISCONNECT that a clean end owes or else by
// closing it, and leaves the client id to the next link, whether the older
// link went with its thread or stayed behind it.
struct EndedThreadCase {
    const char *name;
    bool cleanEnd;           // disconnectFromBroker() before the thread ends
    bool deletedWithThread;  // else the link outlives its thread
};

TEST_F(MqttLinkTest, AConnectCallOutWhenItsThreadEndsLeavesTheClientIdToTheNextLink) {
    const std::vector<EndedThreadCase> cases = {
        {"deleted with its thread after a clean end", true, true},
        {"left behind its thread after a clean end", true, false},
        {"left behind its thread, given up by its caller only", false, false},
    };
    auto watcher = probe(u"t/ended/#"_s);
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = u"ended-thread-%1"_s.arg(++n);
        const QString willTopic = u"t/ended/%1"_s.arg(n);
        HeldConnectCall held(id);

        QThread thread;
        QObject inbox;  // runs what the test asks on the thread
        inbox.moveToThread(&thread);
        thread.start();
        auto onThread = [&](const std::function<void()> &fn) {
            QMetaObject::invokeMethod(&inbox, fn, Qt::BlockingQueuedConnection);
        };
        MqttLinkOptions o = options(id);
        o.will = MqttWill{willTopic, "offline", 1, true};
        MqttLink *older = nullptr;
        std::optional<MqttConnectOutcome> first;  // touched on the thread only
        onThread([&] {
            older = new MqttLink(o);
            startDetached(connectInto(older, 300, &first));
        });
        ASSERT_TRUE(waitUntil([&] { return held.calls() == 1; }));
        if (c.cleanEnd) onThread([&] { older->disconnectFromBroker(); });
        // The caller's outcome comes (after the clean end, or once its limit
        // has passed): nothing of the caller is left on the thread.
        ASSERT_TRUE(waitUntil([&] {
            bool done = false;
            onThread([&] { done = first.has_value(); });
            return done;
        }));
        onThread([&] {
            EXPECT_EQ(first->result, c.cleanEnd ? MqttConnectResult::Failed : MqttConnectResult::TimedOut)
                << showOutcome(*first);
        });
        if (c.deletedWithThread) QObject::connect(&thread, &QThread::finished, older, &QObject::deleteLater);
        thread.quit();
        ASSERT_TRUE(thread.wait(QDeadlineTimer(10000)));

        // A newer link of the id waits while the older call is out...
        MqttLink newer(options(id));
        QSignalSpy dropped(&newer, &MqttLink::dropped);
        std::optional<MqttConnectOutcome> second;
        auto task = connectInto(&newer, 8000, &second);
        pumpEvents(200);
        EXPECT_FALSE(second.has_value()) << "the newer link connected while the older call was out";
        EXPECT_EQ(held.calls(), 1);

        // ... and, once it is back, connects with its first call.
        held.release();
        ASSERT_TRUE(waitUntil([&] { return second.has_value(); }));
        ASSERT_EQ(second->result, MqttConnectResult::Accepted) << showOutcome(*second);
        EXPECT_EQ(held.calls(), 2);
        EXPECT_EQ(broker.log().count(u" as %1 "_s.arg(id)), 2) << "the older CONNECT went out too";
        // The broker had the older connection's end before the newer CONNECT.
        EXPECT_FALSE(broker.log().contains(u"Client %1 already connected, closing old connection."_s.arg(id)));
        ASSERT_TRUE(newer.subscribe(u"t/ended/marker/%1"_s.arg(n), 1));
        ASSERT_TRUE(brokerHasSubscription(id, u"t/ended/marker/%1"_s.arg(n)));
        ASSERT_TRUE(watcher->publish(u"t/ended/marker/%1"_s.arg(n), "m", 1, false));
        ASSERT_TRUE(watcher->waitForTopic(u"t/ended/marker/%1"_s.arg(n)));
        if (c.cleanEnd) {
            EXPECT_TRUE(broker.log().contains(u"Client %1 disconnected.\n"_s.arg(id))) << "a DISCONNECT";
            EXPECT_TRUE(watcher->messagesOn(willTopic).isEmpty()) << "no will";
        } else {
            // No clean end was asked for: closed, as a lost network would.
            EXPECT_TRUE(watcher->waitForTopic(willTopic));
        }
        EXPECT_TRUE(newer.isConnected());
        EXPECT_TRUE(dropped.isEmpty());
        newer.disconnectFromBroker();

        if (!c.deletedWithThread) {
            // Gone on its own thread, brought back for that.
            thread.start();
            onThread([&] { delete older; });
            thread.quit();
            ASSERT_TRUE(thread.wait(QDeadlineTimer(10000)));
        }
    }
}

// What a connect call throws instead of returning ends its attempt as Failed,
// and its claim on the client id ends with it: the next connect of the id
// goes at once.
TEST_F(MqttLinkTest, AConnectCallThatThrowsStillLeavesTheClientIdFree) {
    const QString id = u"throwing-call"_s;
    std::atomic<int> calls{0};
    MqttLink::setConnectCallHookForTests([&calls, key = id.toUtf8()](const QByteArray &clientId) {
        if (clientId == key && calls.fetch_add(1) == 0) throw std::runtime_error("no room for the call");
    });
    const auto cleanup = qScopeGuard([] { MqttLink::setConnectCallHookForTests({}); });
    MqttLink link(options(id));
    const MqttConnectOutcome first = connect(link);
    EXPECT_EQ(first.result, MqttConnectResult::Failed) << showOutcome(first);
    EXPECT_TRUE(first.error.contains(u"no room for the call"_s)) << showOutcome(first);
    MqttLink next(options(id));
    const MqttConnectOutcome second = connect(next);
    EXPECT_EQ(second.result, MqttConnectResult::Accepted) << showOutcome(second);
    EXPECT_EQ(calls.load(), 2);
}

}  // namespace

// A restart needs the broker's port back (its clients know no other). Its
// port is one that no outgoing connection is given, and while another
// program holds it, the restart waits for it instead of failing.
TEST_F(MqttLinkTest, ARestartedBrokerWaitsForItsPortAndKeepsIt) {
    QFile range(u"/proc/sys/net/ipv4/ip_local_port_range"_s);
    if (range.open(QIODevice::ReadOnly)) {
        const quint32 ephemeralLow = QString::fromLatin1(range.readAll()).simplified().section(u' ', 0, 0).toUInt();
        EXPECT_LT(broker.port(), ephemeralLow);
    }
    const quint16 port = broker.port();
    broker.stop();
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(holder, 1), 0);
    std::thread release([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ::close(holder);
    });
    QString error;
    const bool restarted = broker.restart(&error);
    release.join();
    ASSERT_TRUE(restarted) << error.toStdString();
    EXPECT_EQ(broker.port(), port);
    EXPECT_TRUE(broker.log().contains(u"Address already in use"_s)) << "the port was held during the restart";
    MqttLink link(options());
    EXPECT_EQ(connect(link).result, MqttConnectResult::Accepted);
}

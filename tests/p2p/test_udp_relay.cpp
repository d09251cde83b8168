// The loopback UDP relay that later peer-to-peer tests put between the client
// and the device stand-in: relaying both ways with one outside port per client
// source, each scripted fault, and the two kinds of NAT as a real STUN server
// sees them.
#include "p2p/p2p_stun.h"
#include "support/coturn_fixture.h"
#include "support/task_runner.h"
#include "support/udp_relay.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QSet>
#include <QUdpSocket>

#include <memory>
#include <ostream>
#include <string>

using namespace Qt::Literals::StringLiterals;
using Dir = UdpRelay::Direction;
using Rule = UdpRelay::Rule;

namespace {

// One end (client or peer): a bound socket that keeps what it receives.
class End {
public:
    // Binding to port 0 lets the system pick a free port, so several ends can coexist in one test;
    // port() gives the number chosen.
    explicit End(const QHostAddress &host) {
        bound = socket.bind(host, 0);
        // The handler drains the socket in a loop because one readyRead can stand for several
        // datagrams, and Qt does not signal again for those left unread.
        QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [this] {
            while (socket.hasPendingDatagrams()) received.append(socket.receiveDatagram());
        });
    }
    void send(const QByteArray &data, const QHostAddress &to, quint16 port) { socket.writeDatagram(data, to, port); }
    quint16 port() const { return socket.localPort(); }
    QList<QByteArray> payloads() const {
        QList<QByteArray> out;
        for (const QNetworkDatagram &d : received) out << d.data();
        return out;
    }
    // Counts everything held in received, not just what arrives after the call. A test that waits
    // twice must pass the running total, or clear received first.
    bool waitFor(int count) {
        return waitUntil([&] { return received.size() >= count; }, 5000);
    }

    QUdpSocket socket;
    // The constructor cannot report a failed bind, so tests check this before they use port().
    bool bound = false;
    QList<QNetworkDatagram> received;
};

// Tries an actual bind rather than looking at interfaces. The probe socket closes on return and
// leaves no port taken.
bool relayIpv6LoopbackWorks() {
    QUdpSocket probe;
    return probe.bind(QHostAddress(QHostAddress::LocalHostIPv6), 0);
}

class UdpRelayOnHost : public ::testing::TestWithParam<QHostAddress::SpecialAddress> {
protected:
    void SetUp() override {
        host = QHostAddress(GetParam());
        // Skipping in SetUp keeps the test body from running, so a machine without IPv6 loopback
        // reports a skip and not a failed bind.
        if (GetParam() == QHostAddress::LocalHostIPv6 && !relayIpv6LoopbackWorks())
            GTEST_SKIP() << "IPv6 loopback (::1) cannot be bound on this machine";
    }
    QHostAddress host;
};

TEST_P(UdpRelayOnHost, RelaysBothWaysWithOneOutsidePortPerClientSource) {
    End peer(host), clientA(host), clientB(host), stranger(host);
    ASSERT_TRUE(peer.bound && clientA.bound && clientB.bound && stranger.bound);
    // The relay is given the peer's port, so the peer has to be bound before this line.
    UdpRelay relay(peer.port(), host);
    ASSERT_TRUE(relay.isBound());

    // A's two datagrams are sent with B's between them, so keeping A's outside port cannot be a
    // matter of reusing the latest one.
    clientA.send("a1", host, relay.port());
    clientB.send("b1", host, relay.port());
    clientA.send("a2", host, relay.port());
    ASSERT_TRUE(peer.waitFor(3));
    // Maps each payload to the port the peer saw it come from. The payloads are distinct, so none
    // overwrites another, whatever order they arrive in.
    QHash<QByteArray, quint16> portOf;
    for (const QNetworkDatagram &d : peer.received) {
        EXPECT_TRUE(d.senderAddress().isEqual(host));
        portOf[d.data()] = quint16(d.senderPort());
    }
    EXPECT_EQ(portOf["a1"], portOf["a2"]) << "one source keeps its outside port";
    EXPECT_NE(portOf["a1"], portOf["b1"]);
    // The outside ports must differ from the clients' own ports and from the relay's client-facing
    // port; otherwise the peer would not be seeing a separate mapping.
    for (quint16 client : {clientA.port(), clientB.port(), relay.port()}) {
        EXPECT_NE(portOf["a1"], client);
        EXPECT_NE(portOf["b1"], client);
    }
    const QList<quint16> outside = relay.outsidePorts();
    // Compared as sets, since the order of outsidePorts() does not matter here. The three
    // datagrams from two sources must have opened exactly two ports.
    EXPECT_EQ(QSet<quint16>(outside.cbegin(), outside.cend()), (QSet<quint16>{portOf["a1"], portOf["b1"]}));

    // Someone the client never sent to is not let through; the peer is, and
    // reaches the right client from the address that client sent to.
    stranger.send("intruder", host, portOf["a1"]);
    // Waiting for the refusal first means the intruder has been handled before the peer sends. Had
    // it been let through, it would show up in clientA's payloads below.
    ASSERT_TRUE(waitUntil([&] { return relay.refused() == 1; }));
    peer.send("toB", host, portOf["b1"]);
    peer.send("toA", host, portOf["a1"]);
    ASSERT_TRUE(clientA.waitFor(1));
    ASSERT_TRUE(clientB.waitFor(1));
    EXPECT_EQ(clientA.payloads(), QList<QByteArray>{"toA"});
    EXPECT_EQ(clientB.payloads(), QList<QByteArray>{"toB"});
    for (const End *c : {&clientA, &clientB}) {
        EXPECT_EQ(c->received[0].senderPort(), relay.port());
        EXPECT_TRUE(c->received[0].senderAddress().isEqual(host));
    }
    // Three datagrams went out (a1, b1, a2) and two came back (toA, toB). The refused one counts
    // neither as seen nor as dropped.
    EXPECT_EQ(relay.seen(Dir::ToPeer), 3);
    EXPECT_EQ(relay.forwarded(Dir::ToPeer), 3);
    EXPECT_EQ(relay.seen(Dir::ToClient), 2);
    EXPECT_EQ(relay.forwarded(Dir::ToClient), 2);
    EXPECT_EQ(relay.dropped(Dir::ToPeer) + relay.dropped(Dir::ToClient), 0);
}

// The name generator gives readable test suffixes, IPv4 and IPv6, in place of the running index
// that GoogleTest would use.
INSTANTIATE_TEST_SUITE_P(Loopback, UdpRelayOnHost,
                         ::testing::Values(QHostAddress::LocalHost, QHostAddress::LocalHostIPv6),
                         [](const auto &info) {
                             return std::string(info.param == QHostAddress::LocalHost ? "IPv4" : "IPv6");
                         });

// A client and a peer with the relay between them; a datagram is one byte,
// its number in its direction, so the order of arrival is easy to read.
class RelayedPair {
public:
    // Members are initialised in the order they are declared, not as listed here, so host and peer
    // must stay declared ahead of relay, which needs the peer's bound port.
    RelayedPair() : peer(host), client(host), relay(peer.port(), host) {
        // Opens the mapping so that the peer has an address to send to.
        client.send("open", host, relay.port());
        // The checks short-circuit, so the wait for the opening datagram only happens once all the
        // sockets are bound.
        ready = peer.bound && client.bound && relay.isBound() && peer.waitFor(1);
        if (ready) outside = quint16(peer.received[0].senderPort());
        // Removes "open" from the peer's record so that tests see only their own datagrams. The
        // relay's counter keeps it: seen(ToPeer) starts at 1, while seen(ToClient) starts at 0.
        peer.received.clear();
    }
    End &receiver(Dir d) { return d == Dir::ToPeer ? peer : client; }
    // Towards the client, the peer has to aim at the outside port learned from "open", because
    // that is the mapping that leads back to this client.
    void send(Dir d, const QByteArray &data) {
        if (d == Dir::ToPeer)
            client.send(data, host, relay.port());
        else
            peer.send(data, host, outside);
    }
    // Both bounds are included. Numbers must stay within 0 to 9, as each becomes a single digit
    // character: 1 to 3 sends "1", "2", "3".
    void sendNumbered(Dir d, int from, int to) {
        for (int i = from; i <= to; ++i) send(d, QByteArray(1, char('0' + i)));
    }
    // Everything the receiver got (markers left out), once a marker sent
    // now has arrived: the relay passes datagrams on in turn, and loopback
    // keeps their order, so nothing forwarded before it is still on its way.
    QByteArray arrivedByMarker(Dir d) {
        // The size is taken before sending so that a marker left from an earlier call, which may
        // still be the last payload, is not mistaken for this one.
        const int before = int(receiver(d).received.size());
        send(d, "#");
        const bool got = waitUntil([&] {
            const auto p = receiver(d).payloads();
            return p.size() > before && p.last() == "#";
        });
        // This text matches no expected sequence, so a lost marker fails the caller's comparison
        // with a readable reason.
        if (!got) return "(no marker)";
        QByteArray all;
        for (const QByteArray &p : receiver(d).payloads())
            if (p != "#") all += p;
        return all;
    }

    QHostAddress host{QHostAddress::LocalHost};
    End peer, client;
    UdpRelay relay;
    quint16 outside = 0;
    bool ready = false;
};

struct ScriptCase {
    const char *name;
    // A function rather than a ready list, so each test builds its own rules and can wrap their
    // matchers without touching the shared case.
    std::function<QList<Rule>()> rules;
    QByteArray expected;  // of 1..6 sent in order
    int dropped;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ScriptCase. Failures then print the case name instead of raw bytes.
void PrintTo(const ScriptCase &c, std::ostream *os) { *os << c.name; }

class RelayScript : public ::testing::TestWithParam<std::tuple<ScriptCase, Dir>> {};

TEST_P(RelayScript, SixDatagramsArriveAsScripted) {
    const auto &[c, dir] = GetParam();
    RelayedPair pair;
    ASSERT_TRUE(pair.ready);
    // This is 1 towards the peer, because of the opening datagram, and 0 towards the client.
    const int seenBefore = pair.relay.seen(dir);
    // Numbers in the rules count from the first of the six.
    QList<Rule> rules = c.rules();
    for (Rule &r : rules) {
        // The old matcher is copied out before r.match is replaced; the wrapper would otherwise
        // end up calling itself.
        auto inner = r.match;
        r.match = [inner, seenBefore](const UdpRelay::Datagram &d) {
            UdpRelay::Datagram shifted = d;
            // Towards the peer the third test datagram has index 4 in the relay; 4 - 1 = 3, so
            // nth(3) picks it in both directions.
            shifted.index -= seenBefore;
            return inner(shifted);
        };
    }
    pair.relay.setRules(dir, rules);
    pair.sendNumbered(dir, 1, 6);
    // All six must have passed the relay before the rules are cleared, or the late ones would
    // escape the script.
    ASSERT_TRUE(waitUntil([&] { return pair.relay.seen(dir) == seenBefore + 6; }));
    // The marker must travel without rules. In FirstMatchingRuleDecides, for instance, the drop
    // for every datagram would swallow it.
    pair.relay.setRules(dir, {});
    EXPECT_EQ(pair.arrivedByMarker(dir), c.expected);
    EXPECT_EQ(pair.relay.dropped(dir), c.dropped);
    // Every hold in the table runs out within the six datagrams, so nothing may still be waiting.
    EXPECT_EQ(pair.relay.heldCount(dir), 0);
    const Dir other = dir == Dir::ToPeer ? Dir::ToClient : Dir::ToPeer;
    EXPECT_EQ(pair.relay.dropped(other), 0) << "rules of one direction leave the other alone";
}

// A hold counts the datagrams that pass after the held one: with 2 held for two, 3 and 4 go first
// and the result is 134256. A duplicate count is of extra copies, so two extra for 4 give 444. In
// the last case 3 meets the duplicate rule first and arrives twice, while the other five fall to
// the drop rule.
const ScriptCase kScriptCases[] = {
    {"NoRule", [] { return QList<Rule>{}; }, "123456", 0},
    {"DropThird", [] { return QList<Rule>{Rule::drop(UdpRelay::nth(3))}; }, "12456", 1},
    {"DropByFirstByte",
     [] { return QList<Rule>{Rule::drop(UdpRelay::firstByte('2')), Rule::drop(UdpRelay::firstByte('5'))}; },
     "1346", 2},
    {"DropEveryOther",
     [] {
         // Indexes start at 1, so the even ones are 2, 4 and 6, leaving 135.
         return QList<Rule>{Rule::drop([](const UdpRelay::Datagram &d) { return d.index % 2 == 0; })};
     },
     "135", 3},
    {"DuplicateSecond", [] { return QList<Rule>{Rule::duplicate(UdpRelay::nth(2))}; }, "1223456", 0},
    {"TwoExtraCopies", [] { return QList<Rule>{Rule::duplicate(UdpRelay::nth(4), 2)}; }, "12344456", 0},
    {"HoldSecondForTwo", [] { return QList<Rule>{Rule::hold(UdpRelay::nth(2), 2)}; }, "134256", 0},
    {"HoldFirstForFive", [] { return QList<Rule>{Rule::hold(UdpRelay::nth(1), 5)}; }, "234561", 0},
    {"SwapPairs",
     [] {
         // Each odd datagram waits for just the one after it: 1 is held, 2 passes, then 1 follows,
         // and likewise for 3 with 4 and 5 with 6.
         return QList<Rule>{Rule::hold(UdpRelay::nth(1), 1), Rule::hold(UdpRelay::nth(3), 1),
                            Rule::hold(UdpRelay::nth(5), 1)};
     },
     "214365", 0},
    {"FirstMatchingRuleDecides",
     [] { return QList<Rule>{Rule::duplicate(UdpRelay::nth(3)), Rule::drop(UdpRelay::every())}; }, "33", 5},
};

// Combine runs every script in both directions, and the direction becomes part of the test name to
// keep the names unique.
INSTANTIATE_TEST_SUITE_P(Actions, RelayScript,
                         ::testing::Combine(::testing::ValuesIn(kScriptCases),
                                            ::testing::Values(Dir::ToPeer, Dir::ToClient)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Dir::ToPeer ? "_ToPeer" : "_ToClient");
                         });

TEST(UdpRelayScript, RulesChangeWhileRunningAndHeldDatagramsCanBeReleased) {
    RelayedPair pair;
    ASSERT_TRUE(pair.ready);
    const Dir dir = Dir::ToClient;
    pair.sendNumbered(dir, 1, 2);
    ASSERT_TRUE(pair.client.waitFor(2));
    // Held for more datagrams than will come: only the release lets it go.
    pair.relay.addRule(dir, Rule::hold(UdpRelay::firstByte('3'), 100));
    pair.relay.addRule(dir, Rule::drop(UdpRelay::firstByte('4')));
    pair.sendNumbered(dir, 3, 5);
    // The count towards the client starts at 0, so five means 1 to 5 have all been seen: 3 is
    // held, 4 dropped and 5 passed on.
    ASSERT_TRUE(waitUntil([&] { return pair.relay.seen(dir) == 5; }));
    EXPECT_EQ(pair.relay.heldCount(dir), 1);
    // Clearing the rules stops new matches but does not let go of a datagram already held; the
    // second 4 now passes while 3 stays back.
    pair.relay.setRules(dir, {});
    pair.sendNumbered(dir, 4, 4);
    EXPECT_EQ(pair.arrivedByMarker(dir), "1254");
    pair.relay.releaseHeld(dir);
    EXPECT_EQ(pair.relay.heldCount(dir), 0);
    // Six arrivals in all: 1, 2, 5, 4, the marker, and now the released 3. The marker is why this
    // is not five, and it is in the forwarded count too.
    ASSERT_TRUE(pair.client.waitFor(6));
    EXPECT_EQ(pair.client.payloads().last(), "3");
    EXPECT_EQ(pair.relay.dropped(dir), 1);
    EXPECT_EQ(pair.relay.forwarded(dir), 6);
}

TEST(UdpRelayScript, DelayedDatagramComesNoSoonerThanItsDelayAndOthersPassIt) {
    constexpr int kDelayMs = 150;
    for (Dir dir : {Dir::ToPeer, Dir::ToClient}) {
        SCOPED_TRACE(dir == Dir::ToPeer ? "to peer" : "to client");
        RelayedPair pair;
        ASSERT_TRUE(pair.ready);
        pair.relay.setRules(dir, {Rule::delay(UdpRelay::firstByte('1'), kDelayMs)});
        End &receiver = pair.receiver(dir);
        QElapsedTimer sent;
        // The clock starts before the first send, so the measured time covers the whole delay.
        // Only a lower bound is checked, as a busy machine may add any amount.
        sent.start();
        pair.sendNumbered(dir, 1, 2);
        ASSERT_TRUE(receiver.waitFor(2));
        const qint64 elapsed = sent.elapsed();
        EXPECT_EQ(receiver.payloads(), (QList<QByteArray>{"2", "1"}));
        EXPECT_GE(elapsed, kDelayMs);
    }
}

// Which of 1..40 came through with this loss setting.
QList<int> survivors(double probability, quint32 seed) {
    RelayedPair pair;
    if (!pair.ready) return {-1};
    const Dir dir = Dir::ToPeer;
    pair.relay.setLoss(dir, probability, seed);
    for (int i = 1; i <= 40; ++i) pair.send(dir, QByteArray::number(i));
    // 41 is the opening datagram plus the forty sent here. Waiting on seen works at any loss rate,
    // since it does not depend on arrivals.
    if (!waitUntil([&] { return pair.relay.seen(dir) == 41; })) return {-2};
    // Loss is switched off so that the marker is sure to pass, even after a run with probability
    // 1.0.
    pair.relay.setLoss(dir, 0, 0);
    pair.arrivedByMarker(dir);
    QList<int> out;
    for (const QByteArray &p : pair.peer.payloads())
        if (p != "#") out << p.toInt();
    if (pair.relay.dropped(dir) != 40 - out.size()) return {-3};
    return out;
}

TEST(UdpRelayScript, SeededLossIsReproducibleAndFollowsTheRate) {
    const QList<int> first = survivors(0.5, 7);
    const QList<int> again = survivors(0.5, 7);
    const QList<int> otherSeed = survivors(0.5, 8);
    // The list must be known to hold something before first() is called on it.
    ASSERT_FALSE(first.isEmpty());
    ASSERT_GT(first.first(), 0) << "relay failed: " << first.first();
    EXPECT_EQ(first, again);
    EXPECT_NE(first, otherSeed);
    // At a rate of one half about 20 of the 40 should survive; the wide limits, 6 to 34, check the
    // rate only roughly.
    EXPECT_GT(first.size(), 5);
    EXPECT_LT(first.size(), 35);
    EXPECT_TRUE(survivors(1.0, 7).isEmpty());
    EXPECT_EQ(survivors(0.0, 7).size(), 40);
}

// The client's own STUN probe, on a socket behind the relay, asks two STUN
// servers through two fronts of the relay.
struct NatCase {
    const char *name;
    UdpRelay::Mapping mapping;
    // With one server behind both fronts, the "sym" verdict still requires two outside ports, so
    // PerDestination must tell the fronts apart and not just the servers.
    bool twoServers;  // else both fronts lead to one server
    const char *verdict;
};
void PrintTo(const NatCase &c, std::ostream *os) { *os << c.name; }

class RelayNat : public ::testing::TestWithParam<NatCase> {};

TEST_P(RelayNat, CoturnSeesTheMappingOfTheRelay) {
    if (!CoturnFixture::available()) GTEST_SKIP() << "turnserver is not installed";
    const NatCase &c = GetParam();
    CoturnFixture turnA, turnB;
    QString error;
    ASSERT_TRUE(turnA.start(&error)) << error.toStdString();
    if (c.twoServers) {
        ASSERT_TRUE(turnB.start(&error)) << error.toStdString();
    }

    UdpRelay relay(turnA.port());
    ASSERT_TRUE(relay.isBound());
    // Set before the probe sends anything, so every outside port is opened under the mapping being
    // tested.
    relay.setMapping(c.mapping);
    const quint16 second = relay.addFront(c.twoServers ? turnB.port() : turnA.port());
    ASSERT_NE(second, 0);

    QUdpSocket socket;
    ASSERT_TRUE(socket.bind(QHostAddress::LocalHost, 0));
    P2pStunProbe probe(P2pStunProbe::socketSender(&socket));
    QSet<quint16> answeredFrom;
    // The handler captures probe and answeredFrom by reference and feeds replies to the probe
    // while runTask waits. The sender's port is noted before the STUN check.
    QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [&] {
        while (socket.hasPendingDatagrams()) {
            const QNetworkDatagram d = socket.receiveDatagram();
            answeredFrom << quint16(d.senderPort());
            if (looksLikeStun(d.data())) probe.onDatagram(d.data());
        }
    });
    const QList<P2pStunServer> servers = {{u"front1"_s, QHostAddress(QHostAddress::LocalHost), relay.port()},
                                          {u"front2"_s, QHostAddress(QHostAddress::LocalHost), second}};
    const P2pStunResult result = runTask(probe.run(servers), 5000);

    ASSERT_EQ(result.answers().size(), 2);
    EXPECT_EQ(result.nat(), QString::fromLatin1(c.verdict));
    // A set, because the number of distinct ports is what differs: one when the mapping is per
    // source, two when it is per destination.
    QSet<quint16> mapped;
    for (const P2pStunAnswer &a : result.answers()) {
        EXPECT_EQ(a.address, QHostAddress(QHostAddress::LocalHost));
        mapped << quint16(a.port);
    }
    const QList<quint16> outside = relay.outsidePorts();
    EXPECT_EQ(mapped, QSet<quint16>(outside.cbegin(), outside.cend())) << "the servers saw the relay's ports";
    // Seeing the socket's own port here would mean that a request had reached a server without
    // being remapped.
    EXPECT_FALSE(mapped.contains(socket.localPort()));
    EXPECT_EQ(answeredFrom, (QSet<quint16>{relay.port(), second})) << "each answer comes from the front asked";
}

INSTANTIATE_TEST_SUITE_P(
    Stun, RelayNat,
    ::testing::Values(NatCase{"SymmetricTwoServers", UdpRelay::Mapping::PerDestination, true, "sym"},
                      NatCase{"SymmetricOneServerTwoFronts", UdpRelay::Mapping::PerDestination, false, "sym"},
                      NatCase{"ConeTwoServers", UdpRelay::Mapping::PerSource, true, "cone"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

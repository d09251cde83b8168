// STUN probing: the binding request and the reading of binding responses
// (with the RFC 5769 samples), the verdicts, the probe's resend and retry
// timing on the fake clock, the server list with its lookups and cache, and
// the real thing: coturn on loopback answering the probe, and a silent
// server on loopback that never does.
#include "core/prefs.h"
#include "p2p/p2p_stun.h"
#include "support/coturn_fixture.h"
#include "support/fake_clock.h"
#include "support/loopback_stun.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QMap>
#include <QSet>
#include <QUdpSocket>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

using namespace Qt::Literals::StringLiterals;

namespace {

// RFC 5769 section 2.2 and 2.3: the same response once with an IPv4 and once
// with an IPv6 XOR-MAPPED-ADDRESS, after a SOFTWARE attribute of odd length,
// followed by MESSAGE-INTEGRITY and FINGERPRINT.
const QByteArray kRfcTid = QByteArray::fromHex("b7e7a701bc34d686fa87dfae");
// Both samples are used whole, so the parser has to step over the attributes around the address.
// Only the type of mapped address differs between them, which is why one yields an endpoint and
// the other yields nothing.
const QByteArray kRfcIpv4Response = QByteArray::fromHex(
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000080001a147e112a643"
    "000800142b91f599fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96");
const QByteArray kRfcIpv6Response = QByteArray::fromHex(
    "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220002000140002a1470113a9fa"
    "a5d3f179bc25f4b5bed2b9d900080014a382954e4be67bf11784c97c8292c275bfe3ed4180280004c8fb0b4c");

// Exactly 12 bytes, as a STUN transaction id must be. The hand-built messages paste it in
// unchecked, so another length would shift every attribute after it.
const QByteArray kTid = QByteArray::fromHex("0102030405060708090a0b0c");

// Big-endian, as STUN sends all numbers: 4242 is 0x1092 and becomes the bytes 10 92.
QByteArray u16(quint16 v) { return QByteArray(1, char(v >> 8)) + QByteArray(1, char(v & 0xff)); }

// Type, length, value, then zeros up to a multiple of four. The length counts the value without
// its padding: "odd" declares 3, gives 4 + 3 = 7 bytes and is padded to 8. `declared` replaces the
// length alone, so a case can claim more bytes than it carries.
QByteArray attribute(quint16 type, const QByteArray &value, std::optional<quint16> declared = std::nullopt) {
    QByteArray out = u16(type) + u16(declared.value_or(quint16(value.size()))) + value;
    while (out.size() % 4) out += '\0';
    return out;
}

// Eight bytes: a zero, the family, the port and four address bytes. The address stays four bytes
// long even for family 2, so the IPv6 cases built here differ from the IPv4 ones in the family
// byte only.
QByteArray addressValue(quint8 family, quint16 port, quint32 address) {
    QByteArray v = QByteArray(1, '\0') + QByteArray(1, char(family)) + u16(port);
    for (int shift = 24; shift >= 0; shift -= 8) v += char((address >> shift) & 0xff);
    return v;
}

QByteArray mappedAttr(const QString &ip, quint16 port, quint8 family = 1) {
    return attribute(0x0001, addressValue(family, port, QHostAddress(ip).toIPv4Address()));
}

QByteArray xorAttr(const QString &ip, quint16 port, quint16 type = 0x0020, quint8 family = 1) {
    return attribute(type, addressValue(family, port ^ 0x2112, QHostAddress(ip).toIPv4Address() ^ kStunMagicCookie));
}

// A 20-byte header followed by the attributes. The length field leaves the header out, so a single
// address attribute of 12 bytes declares 12 in a 32-byte datagram. `declaredLength` changes the
// field and not the bytes that follow.
QByteArray message(quint16 type, const QByteArray &tid, const QByteArray &attrs,
                   std::optional<quint16> declaredLength = std::nullopt) {
    return u16(type) + u16(declaredLength.value_or(quint16(attrs.size()))) + QByteArray::fromHex("2112a442") + tid +
           attrs;
}

QByteArray success(const QByteArray &tid, const QByteArray &attrs) { return message(0x0101, tid, attrs); }

// Turns the parsed address into "ip:port" so that a failed comparison prints something readable,
// and keeps "no result" apart as nullopt.
std::optional<QString> parsed(const QByteArray &bytes, const QByteArray &tid) {
    const auto m = stunParseBindingResponse(bytes, tid);
    if (!m) return std::nullopt;
    return m->address.toString() + u':' + QString::number(m->port);
}

P2pStunServer server(int n, quint16 port = 0) {
    return {u"stun%1.test"_s.arg(n), QHostAddress(u"127.0.0.%1"_s.arg(10 + n)), port ? port : quint16(40000 + n)};
}

QStringList endpoints(const QList<P2pStunAnswer> &answers) {
    QStringList out;
    for (const auto &a : answers) out << a.endpoint();
    return out;
}

// ---- Wire ----

TEST(StunWire, BindingRequestIsHeaderOnlyWithCookieAndTransactionId) {
    // Type 1, length 0 and the cookie take 8 bytes; with the 12-byte id the request is the bare
    // 20-byte header.
    EXPECT_EQ(stunBindingRequest(kTid), QByteArray::fromHex("000100002112a442") + kTid);
}

TEST(StunWire, LooksLikeStunOnlyForStunShapedDatagrams) {
    const QByteArray request = stunBindingRequest(kTid);
    // STUN keeps the top two bits of the first byte clear, so 63 (0x3f) is the largest value
    // accepted and 64 (0x40) the smallest one refused.
    QByteArray firstByte63 = request;
    firstByte63[0] = char(63);
    QByteArray firstByte64 = request;
    firstByte64[0] = char(64);
    QByteArray wrongCookie = request;
    // The cookie fills bytes 4 to 7. Changing its last byte from 0x42 to 0x43 shows that all of it
    // is compared.
    wrongCookie[7] = char(0x43);
    // The near misses fail by one property each. 19 bytes is one short of the header, and the peer
    // packet is long enough and carries the cookie at the right offset, so only its first byte,
    // 'Z' (90), rules it out.
    const struct {
        const char *name;
        QByteArray bytes;
        bool stun;
    } cases[] = {
        {"binding request", request, true},
        {"rfc ipv4 response", kRfcIpv4Response, true},
        {"first byte 63", firstByte63, true},
        {"first byte 64", firstByte64, false},
        {"19 bytes", request.left(19), false},
        {"empty", QByteArray(), false},
        {"wrong cookie", wrongCookie, false},
        {"peer packet", QByteArray("ZQ\x01\x03", 4) + QByteArray::fromHex("2112a442") + QByteArray(24, 'x'), false},
    };
    for (const auto &c : cases) EXPECT_EQ(looksLikeStun(c.bytes), c.stun) << c.name;
}

TEST(StunWire, RfcSamplesGiveTheIpv4EndpointAndNothingForIpv6) {
    EXPECT_EQ(parsed(kRfcIpv4Response, kRfcTid), u"192.0.2.1:32853"_s);
    EXPECT_EQ(parsed(kRfcIpv6Response, kRfcTid), std::nullopt);
    // A well-formed response is still refused when its transaction id is not the one asked for.
    EXPECT_EQ(parsed(kRfcIpv4Response, kTid), std::nullopt);
}

TEST(StunWire, BindingResponseReading) {
    // A null string stands for "no result" in the table. It cannot hide a real one, since a parsed
    // endpoint contains at least the colon.
    const QString none;
    // The length cases differ in which limit is hit first. With 400 declared the datagram's real
    // end counts; with 0 declared the walk ends before the attribute although its bytes are there.
    // left(30) cuts 2 bytes off a 32-byte message, so its only attribute is incomplete. An
    // attribute claiming 200 bytes ends the walk but leaves the mapped address already read in
    // place.
    const struct {
        const char *name;
        QByteArray bytes;
        QString expected;  // empty: none
    } cases[] = {
        {"xor-mapped", success(kTid, xorAttr(u"203.0.113.7"_s, 50123)), u"203.0.113.7:50123"_s},
        {"0x8020 reads as xor-mapped", success(kTid, xorAttr(u"203.0.113.7"_s, 50123, 0x8020)), u"203.0.113.7:50123"_s},
        {"mapped only", success(kTid, mappedAttr(u"198.51.100.2"_s, 4242)), u"198.51.100.2:4242"_s},
        {"xor after mapped wins",
         success(kTid, mappedAttr(u"198.51.100.2"_s, 4242) + xorAttr(u"203.0.113.7"_s, 50123)), u"203.0.113.7:50123"_s},
        {"first mapped kept", success(kTid, mappedAttr(u"198.51.100.2"_s, 1) + mappedAttr(u"198.51.100.3"_s, 2)),
         u"198.51.100.2:1"_s},
        {"ipv6 xor skipped, mapped used",
         success(kTid, xorAttr(u"203.0.113.7"_s, 50123, 0x0020, 2) + mappedAttr(u"198.51.100.2"_s, 4242)),
         u"198.51.100.2:4242"_s},
        {"short attribute skipped",
         success(kTid, attribute(0x0020, QByteArray::fromHex("00010203")) + mappedAttr(u"198.51.100.2"_s, 4242)),
         u"198.51.100.2:4242"_s},
        {"unknown attributes with padding skipped",
         success(kTid, attribute(0x8022, "odd") + attribute(0x802b, addressValue(1, 9, 9)) +
                           xorAttr(u"203.0.113.7"_s, 50123)),
         u"203.0.113.7:50123"_s},
        {"declared length beyond the datagram is cut",
         message(0x0101, kTid, xorAttr(u"203.0.113.7"_s, 50123), 400), u"203.0.113.7:50123"_s},
        {"declared length ends before the attribute", message(0x0101, kTid, xorAttr(u"203.0.113.7"_s, 50123), 0),
         none},
        {"attribute past the end stops the walk",
         success(kTid, mappedAttr(u"198.51.100.2"_s, 4242) + attribute(0x0020, addressValue(1, 1, 1), 200)),
         u"198.51.100.2:4242"_s},
        {"truncated attribute", success(kTid, xorAttr(u"203.0.113.7"_s, 50123)).left(30), none},
        {"other transaction", success(QByteArray(12, 'x'), xorAttr(u"203.0.113.7"_s, 50123)), none},
        {"error response", message(0x0111, kTid, xorAttr(u"203.0.113.7"_s, 50123)), none},
        {"binding request", message(0x0001, kTid, xorAttr(u"203.0.113.7"_s, 50123)), none},
        {"no attributes", success(kTid, {}), none},
    };
    for (const auto &c : cases) {
        const std::optional<QString> got = parsed(c.bytes, kTid);
        EXPECT_EQ(got.value_or(QString()), c.expected) << c.name;
    }
}

// The verdict compares the mapped endpoints of the first two answers: equal gives "cone", a
// different port or address gives "sym", a lone answer gives "one" and none gives an empty string.
// The endpoint reported is that of the first answer.
TEST(StunResult, EndpointAndVerdictFromTheFirstTwoAnswers) {
    const auto answer = [](int n, const char *ip, int port) {
        return P2pStunAnswer{server(n), QHostAddress(QString::fromLatin1(ip)), port, 10};
    };
    const struct {
        const char *name;
        QList<P2pStunAnswer> answers;
        std::optional<QString> c4;
        QString nat;
    } cases[] = {
        {"none", {}, std::nullopt, u""_s},
        {"one", {answer(2, "203.0.113.1", 1000)}, u"203.0.113.1:1000"_s, u"one"_s},
        {"same endpoint", {answer(1, "203.0.113.1", 1000), answer(2, "203.0.113.1", 1000)}, u"203.0.113.1:1000"_s,
         u"cone"_s},
        {"other port", {answer(1, "203.0.113.1", 1000), answer(2, "203.0.113.1", 1001)}, u"203.0.113.1:1000"_s,
         u"sym"_s},
        {"other address", {answer(1, "203.0.113.1", 1000), answer(2, "203.0.113.2", 1000)}, u"203.0.113.1:1000"_s,
         u"sym"_s},
        {"third differs",
         {answer(1, "203.0.113.1", 1000), answer(2, "203.0.113.1", 1000), answer(3, "203.0.113.9", 9)},
         u"203.0.113.1:1000"_s, u"cone"_s},
    };
    for (const auto &c : cases) {
        const P2pStunResult r(c.answers);
        EXPECT_EQ(r.c4(), c.c4) << c.name;
        EXPECT_EQ(r.nat(), c.nat) << c.name;
        // The reachable servers cover every answer in order, including a third one that has no say
        // in the verdict.
        QStringList servers;
        for (const auto &a : c.answers) servers << a.server.endpoint();
        EXPECT_EQ(r.reachableServers(), servers) << c.name;
    }
}

// ---- Probe on the fake clock, datagrams injected ----

struct Sent {
    // Absolute reading of the app clock; the fixture subtracts its start time before comparing.
    qint64 at;
    QByteArray bytes;
    QHostAddress address;
    quint16 port;
};

// Records every send; `result` decides what each call reports.
struct SendLog {
    // The return value follows the socket convention the probe reacts to: the byte count means
    // sent, 0 means the socket is full and a negative value is an error. By default each send
    // succeeds in full.
    QList<Sent> sent;
    std::function<qint64(const Sent &)> result = [](const Sent &s) { return qint64(s.bytes.size()); };

    QList<Sent> to(quint16 port) const {
        QList<Sent> out;
        for (const Sent &s : sent)
            if (s.port == port) out << s;
        return out;
    }
    // Bytes 8 to 19 of the first request sent to that port, after type, length and cookie. With no
    // request recorded, value(0) gives an empty entry and the id comes back empty, so a reply can
    // only be built after the first send.
    QByteArray tidFor(quint16 port) const { return to(port).value(0).bytes.mid(8, 12); }
};

// The entry is stored before `result` runs, so attempts that report a full socket, fail or throw
// are logged as well. The shared pointer keeps the log alive for as long as the sender exists.
P2pStunProbe::Send recorder(const std::shared_ptr<SendLog> &log) {
    return [log](const QByteArray &bytes, const QHostAddress &address, quint16 port) {
        log->sent << Sent{AppClock::monotonicMs(), bytes, address, port};
        return log->result(log->sent.last());
    };
}

class StunProbeTest : public ::testing::Test {
protected:
    qint64 elapsed() const { return AppClock::monotonicMs() - start; }
    QList<qint64> timesTo(quint16 port) const {
        QList<qint64> out;
        for (const Sent &s : log->to(port)) out << s.at - start;
        return out;
    }
    // Carries the id of the request recorded for that port, which is what ties the reply to its
    // server.
    QByteArray answerFor(quint16 port, const QString &ip, quint16 mappedPort) const {
        return success(log->tidFor(port), xorAttr(ip, mappedPort));
    }

    // Members are initialised in the order they are declared, so the fake clock has to stand
    // before `start`, which reads the app clock.
    FakeClock clock;
    qint64 start = AppClock::monotonicMs();
    std::shared_ptr<SendLog> log = std::make_shared<SendLog>();
};

TEST_F(StunProbeTest, UnansweredServersGetTheSameRequestEveryQuarterSecondUntil800ms) {
    P2pStunProbe probe(recorder(log));
    auto task = probe.run({server(1), server(2)});
    // Passes go out at 0, 250, 500 and 750 ms. The next would be due at 1000 ms, beyond the limit
    // of 800.
    const QList<qint64> expected = {0, 250, 500, 750};
    // The limit is checked from both sides: still running at 799 ms, ended at 800.
    clock.advance(799);
    EXPECT_FALSE(probe.done());
    clock.advance(1);
    EXPECT_TRUE(probe.done());
    const P2pStunResult result = runTask(std::move(task));
    EXPECT_TRUE(result.answers().isEmpty());
    EXPECT_EQ(result.c4(), std::nullopt);
    EXPECT_EQ(result.nat(), u""_s);

    for (const P2pStunServer &s : {server(1), server(2)}) {
        EXPECT_EQ(timesTo(s.port), expected) << s.host.toStdString();
        for (const Sent &sent : log->to(s.port)) {
            EXPECT_EQ(sent.address, s.address);
            // Each resend must equal the request built from the first send's id, so an answer to
            // any of the four attempts is recognised.
            EXPECT_EQ(sent.bytes, stunBindingRequest(log->tidFor(s.port)));
        }
    }
    EXPECT_EQ(log->tidFor(server(1).port).size(), 12);
    // Replies are matched to servers by transaction id, so two servers must not share one.
    EXPECT_NE(log->tidFor(server(1).port), log->tidFor(server(2).port));
    clock.advance(1000);
    // Two servers times four passes make 8 sends, and a further second adds none.
    EXPECT_EQ(log->sent.size(), 8) << "nothing is sent once the probe has ended";
}

TEST_F(StunProbeTest, FullSocketIsRetriedEvery4msAtMostFiveTimesAndErrorsAreNot) {
    const quint16 first = server(1).port;
    const quint16 second = server(2).port;
    const struct {
        const char *name;
        std::function<qint64(const Sent &, int callsToFirst)> result;
        // One call plus at most five retries 4 ms apart gives the six times from 0 to 20. The
        // second server is served only after the first is settled, so its time shows the delay: 20
        // ms when the socket stays full, 8 when the third call succeeds, 0 for an error or
        // exception, which are not retried.
        QList<qint64> firstTimes;  // sends to the first server in the first pass
        QList<qint64> secondTimes;
    } cases[] = {
        {"always full", [](const Sent &, int) { return qint64(0); }, {0, 4, 8, 12, 16, 20}, {20}},
        {"full twice", [](const Sent &s, int n) { return n <= 2 ? qint64(0) : qint64(s.bytes.size()); },
         {0, 4, 8}, {8}},
        {"error", [](const Sent &, int) { return qint64(-1); }, {0}, {0}},
        {"exception", [](const Sent &, int) -> qint64 { throw std::runtime_error("send failed"); }, {0}, {0}},
    };
    for (const auto &c : cases) {
        // The clock runs on from case to case, so each one needs a fresh log and its own start
        // time.
        log = std::make_shared<SendLog>();
        start = AppClock::monotonicMs();
        auto firstCalls = std::make_shared<int>(0);
        log->result = [&c, first, firstCalls](const Sent &s) -> qint64 {
            // Sends to the second server succeed at once, so any delay seen there comes from the
            // first.
            if (s.port != first) return s.bytes.size();
            return c.result(s, ++*firstCalls);
        };
        P2pStunProbe probe(recorder(log));
        auto task = probe.run({server(1), server(2)});
        // Stops before the second pass at 250 ms, so only the sends of the first pass are
        // compared.
        clock.advance(100);
        EXPECT_EQ(timesTo(first), c.firstTimes) << c.name;
        EXPECT_EQ(timesTo(second), c.secondTimes) << c.name;
        // Reaches the 800 ms limit. Even a sender that throws each time leaves the probe to end
        // normally with an empty result.
        clock.advance(700);
        EXPECT_TRUE(runTask(std::move(task)).answers().isEmpty()) << c.name;
    }
}

TEST_F(StunProbeTest, AnswersEndTheProbeAndGiveTheVerdict) {
    struct Reply {
        int server;  // whose transaction id; 0: an unknown one
        const char *ip;
        quint16 port;
    };
    // The probe ends early once two servers have answered, or once the single server has when
    // there is only one. The reply with an unknown id and the second reply from the same server do
    // not count towards that, so those cases run to the limit.
    const struct {
        const char *name;
        int servers;
        QList<Reply> replies;  // at 30 ms, in this order
        bool endsAt30;
        QStringList answers;    // mapped endpoints in arrival order
        QList<int> reachable;   // answering servers in arrival order
        QString nat;
    } cases[] = {
        {"single server ends at its answer", 1, {{1, "203.0.113.1", 1000}}, true, {u"203.0.113.1:1000"_s}, {1},
         u"one"_s},
        {"same mapping", 3, {{2, "203.0.113.1", 1000}, {1, "203.0.113.1", 1000}}, true,
         {u"203.0.113.1:1000"_s, u"203.0.113.1:1000"_s}, {2, 1}, u"cone"_s},
        {"other mapping", 2, {{1, "203.0.113.1", 1000}, {2, "203.0.113.1", 2000}}, true,
         {u"203.0.113.1:1000"_s, u"203.0.113.1:2000"_s}, {1, 2}, u"sym"_s},
        {"third answer before the end is kept, verdict from the first two", 3,
         {{1, "203.0.113.1", 1000}, {2, "203.0.113.1", 1000}, {3, "203.0.113.5", 7}}, true,
         {u"203.0.113.1:1000"_s, u"203.0.113.1:1000"_s, u"203.0.113.5:7"_s}, {1, 2, 3}, u"cone"_s},
        {"one of four answers: waits for the time limit", 4, {{3, "203.0.113.1", 1000}}, false,
         {u"203.0.113.1:1000"_s}, {3}, u"one"_s},
        {"repeated answer of one server counts once", 2, {{1, "203.0.113.1", 1000}, {1, "203.0.113.1", 1000}},
         false, {u"203.0.113.1:1000"_s}, {1}, u"one"_s},
        {"unknown transaction ignored", 1, {{0, "203.0.113.1", 1000}}, false, {}, {}, u""_s},
    };
    for (const auto &c : cases) {
        log = std::make_shared<SendLog>();
        start = AppClock::monotonicMs();
        QList<P2pStunServer> servers;
        for (int i = 1; i <= c.servers; ++i) servers << server(i);
        P2pStunProbe probe(recorder(log));
        auto task = probe.run(servers);
        clock.advance(30);
        // All replies are handed over before events are pumped, which is how a third one still
        // arrives ahead of the probe's end.
        for (const Reply &r : c.replies) {
            // Twelve 'u' bytes have the right length for an id but match no request.
            const QByteArray tid = r.server ? log->tidFor(server(r.server).port) : QByteArray(12, 'u');
            probe.onDatagram(success(tid, xorAttr(QString::fromLatin1(r.ip), r.port)));
        }
        pumpEvents(0);
        EXPECT_EQ(probe.done(), c.endsAt30) << c.name;
        // Takes the cases that are still waiting past their limit; for those that have ended it
        // changes nothing.
        clock.advance(800);
        const P2pStunResult result = runTask(std::move(task));
        EXPECT_EQ(endpoints(result.answers()), c.answers) << c.name;
        QStringList reachable;
        for (int n : c.reachable) reachable << server(n).endpoint();
        EXPECT_EQ(result.reachableServers(), reachable) << c.name;
        EXPECT_EQ(result.nat(), c.nat) << c.name;
        // Time from the start of the probe to the answer. It stays 30 even when the probe itself
        // runs on to 800 ms.
        for (const auto &a : result.answers()) EXPECT_EQ(a.ms, 30) << c.name;
    }
}

TEST_F(StunProbeTest, AnsweredServerIsNotAskedAgainAndLateAnswersAreIgnored) {
    P2pStunProbe probe(recorder(log));
    auto task = probe.run({server(1), server(2)});
    clock.advance(100);
    // Arrives at 100 ms, ahead of the second pass at 250, so server 1 is left with its single send
    // at 0 while server 2 gets all four.
    probe.onDatagram(answerFor(server(1).port, u"203.0.113.1"_s, 1000));
    clock.advance(700);
    EXPECT_EQ(timesTo(server(1).port), (QList<qint64>{0}));
    EXPECT_EQ(timesTo(server(2).port), (QList<qint64>{0, 250, 500, 750}));
    EXPECT_EQ(runTask(std::move(task)).answers().size(), 1);

    // The id is a genuine one for server 2; the answer is dropped only because the probe has
    // ended.
    probe.onDatagram(answerFor(server(2).port, u"203.0.113.1"_s, 1000));
    EXPECT_EQ(probe.answers().size(), 1);
}

TEST_F(StunProbeTest, WithoutServersTheEmptyResultComesAtOnce) {
    P2pStunProbe probe(recorder(log));
    auto task = probe.run({});
    // Checked without advancing the clock or pumping events: run() itself finishes when the list
    // is empty.
    EXPECT_TRUE(probe.done());
    EXPECT_TRUE(runTask(std::move(task), 100).answers().isEmpty());
    EXPECT_TRUE(log->sent.isEmpty());
}

TEST_F(StunProbeTest, ProbeDroppedWhileWaitingReturnsWhatItHadAndStopsSending) {
    auto probe = std::make_unique<P2pStunProbe>(recorder(log));
    auto task = probe->run({server(1), server(2)});
    clock.advance(20);
    probe->onDatagram(answerFor(server(2).port, u"203.0.113.1"_s, 1000));
    // Destroys the probe while its task is still waiting. The task must finish without it and hand
    // back the answer received at 20 ms.
    probe.reset();
    const P2pStunResult result = runTask(std::move(task), 1000);
    EXPECT_EQ(result.c4(), u"203.0.113.1:1000"_s);
    const qsizetype sent = log->sent.size();
    // Covers the passes that would have been due at 250, 500 and 750 ms.
    clock.advance(1000);
    EXPECT_EQ(log->sent.size(), sent);
}

// ---- Server list ----

class StunServersTest : public ::testing::Test {
protected:
    // The lookup hook and the cache are reached through static functions and outlive a test, so
    // they are reset on both sides of each one.
    void SetUp() override { resetStunServersForTests(); }
    void TearDown() override { resetStunServersForTests(); }

    // Lookups answered from `answers` (none: never answered), counted.
    struct Resolver {
        QMap<QString, std::optional<QList<QHostAddress>>> answers;
        QStringList asked;
        // Callbacks are kept instead of being called, so a test decides when each lookup answers,
        // in which order and whether it does at all.
        QList<std::pair<QString, std::function<void(QList<QHostAddress>)>>> held;
    };
    std::shared_ptr<Resolver> installResolver() {
        auto r = std::make_shared<Resolver>();
        P2pStunServers::setLookupForTests([r](const QString &host, std::function<void(QList<QHostAddress>)> done) {
            r->asked << host;
            r->held.append({host, std::move(done)});
        });
        return r;
    }
    // Calls every callback held for the host and does not remove it, so a lookup can be answered
    // twice to imitate a late duplicate.
    static void answer(const std::shared_ptr<Resolver> &r, const QString &host, const QList<QHostAddress> &found) {
        for (auto &[h, done] : r->held)
            if (h == host) done(found);
    }
    void setHosts(const QStringList &hosts) {
        // Preference keys count from 1, list positions from 0.
        for (int i = 0; i < hosts.size(); ++i) Prefs::setString(P2pStunServers::hostKey(i + 1), hosts[i]);
    }
    // Every lookup answers at once with a loopback address.
    std::shared_ptr<int> installInstantResolver(bool succeed = true) {
        auto count = std::make_shared<int>(0);
        P2pStunServers::setLookupForTests(
            [count, succeed](const QString &, std::function<void(QList<QHostAddress>)> done) {
                ++*count;
                // Answers from inside the lookup call, so the resolver must cope with a result
                // that arrives before the call has returned.
                done(succeed ? QList<QHostAddress>{QHostAddress(u"127.0.0.1"_s)} : QList<QHostAddress>{});
            });
        return count;
    }

    TempHome home;
};

TEST_F(StunServersTest, FourDistinctBuiltInServersOnPort3478AndPreferencesOverrideThem) {
    const QList<P2pStunServerSetting> defaults = P2pStunServers::defaults();
    ASSERT_EQ(defaults.size(), 4);
    QSet<QString> hosts;
    for (const auto &d : defaults) {
        EXPECT_EQ(d.port, 3478);
        hosts.insert(d.host);
    }
    EXPECT_EQ(hosts.size(), 4);
    EXPECT_EQ(P2pStunServers::configured(), defaults);

    // A host is trimmed, and a blank one falls back to the built-in entry. Ports fall back when
    // they are not a number or lie outside 1 to 65535, hence the tries with "abc", 0 and 65536.
    // Host and port are replaced separately for each entry.
    Prefs::setString(P2pStunServers::hostKey(1), u" 127.0.0.1 "_s);
    Prefs::setInt(P2pStunServers::portKey(1), 40001);
    Prefs::setString(P2pStunServers::hostKey(2), u"   "_s);
    Prefs::setString(P2pStunServers::portKey(2), u"abc"_s);
    Prefs::setInt(P2pStunServers::portKey(3), 0);
    Prefs::setInt(P2pStunServers::portKey(4), 65536);
    const QList<P2pStunServerSetting> expected = {
        {u"127.0.0.1"_s, 40001}, defaults[1], defaults[2], defaults[3]};
    EXPECT_EQ(P2pStunServers::configured(), expected);
    EXPECT_EQ(P2pStunServers::hostKey(4), u"app.p2p.stun4_host"_s);
    EXPECT_EQ(P2pStunServers::portKey(4), u"app.p2p.stun4_port"_s);
}

TEST_F(StunServersTest, LookupsRunTogetherKeepTheOrderAndTheFirstIpv4Address) {
    FakeClock clock;
    setHosts({u"a.test"_s, u"b.test"_s, u"c.test"_s, u"d.test"_s});
    Prefs::setInt(P2pStunServers::portKey(4), 5000);
    auto r = installResolver();
    auto task = P2pStunServers::resolve();
    // All four have been asked before any has answered, so one slow host does not hold up the
    // others.
    EXPECT_EQ(r->asked, (QStringList{u"a.test"_s, u"b.test"_s, u"c.test"_s, u"d.test"_s}));

    answer(r, u"d.test"_s, {QHostAddress(u"127.0.0.14"_s)});
    answer(r, u"b.test"_s, {});                   // nothing found
    answer(r, u"a.test"_s, {QHostAddress(u"::1"_s), QHostAddress(u"127.0.0.11"_s), QHostAddress(u"127.0.0.12"_s)});
    // c.test never answers: left out after 1.5 s
    clock.advance(1499);
    answer(r, u"b.test"_s, {QHostAddress(u"127.0.0.13"_s)});  // a second, late answer changes nothing
    pumpEvents(0);
    // With c.test still open at 1499 ms the whole call is waiting, and the cache is filled only
    // when it completes.
    EXPECT_TRUE(P2pStunServers::cache().isEmpty());
    clock.advance(1);
    // Configured order, not answer order: d.test answered first but stays behind a.test, and it
    // keeps the port of its own entry.
    const QList<P2pStunServer> expected = {{u"a.test"_s, QHostAddress(u"127.0.0.11"_s), 3478},
                                           {u"d.test"_s, QHostAddress(u"127.0.0.14"_s), 5000}};
    EXPECT_EQ(runTask(std::move(task)), expected);
    EXPECT_EQ(P2pStunServers::cache(), expected);
    EXPECT_EQ(expected[1].endpoint(), u"127.0.0.14:5000"_s);
    answer(r, u"c.test"_s, {QHostAddress(u"127.0.0.15"_s)});  // after the time limit: ignored
    EXPECT_EQ(P2pStunServers::cache(), expected);
}

TEST_F(StunServersTest, CacheServesFor600sAndAnEmptyResultKeepsTheOlderOne) {
    FakeClock clock;
    auto lookups = installInstantResolver();
    const QList<P2pStunServer> first = runTask(P2pStunServers::resolve());
    ASSERT_EQ(first.size(), 4);
    EXPECT_EQ(*lookups, 4);

    // Just under the limit of 600 s. The next step of 1 s reaches it exactly, and there the cache
    // no longer counts as fresh.
    clock.advance(599'000);
    EXPECT_EQ(runTask(P2pStunServers::resolve()), first);
    EXPECT_EQ(*lookups, 4) << "a cache of 599 s is used as it is";

    clock.advance(1'000);
    EXPECT_EQ(runTask(P2pStunServers::resolve()).size(), 4);
    EXPECT_EQ(*lookups, 8) << "at 600 s the servers are looked up again";

    // Measured from the second round of lookups, which renewed the cache, so that one is now 600 s
    // old as well.
    clock.advance(600'000);
    auto failing = installInstantResolver(false);
    EXPECT_TRUE(runTask(P2pStunServers::resolve()).isEmpty()) << "a stale cache is not returned";
    // Comparing with `first` works because the second round found the same four addresses.
    EXPECT_EQ(P2pStunServers::cache(), first) << "an empty result leaves the cache";
    EXPECT_TRUE(runTask(P2pStunServers::resolve()).isEmpty());
    // Two calls times four hosts, on a counter that started at zero with the failing resolver.
    EXPECT_EQ(*failing, 8) << "nothing was cached, so every call looks up again";
}

TEST_F(StunServersTest, AddressLiteralsNeedNoLookupAndIpv6OnlyIsLeftOut) {
    setHosts({u"127.0.0.1"_s, u"::1"_s, u"127.0.0.2"_s, u"127.0.0.3"_s});
    // The port belongs to the third configured entry. Once ::1 has dropped out, that entry is
    // second in the result and still has 40003.
    Prefs::setInt(P2pStunServers::portKey(3), 40003);
    const QList<P2pStunServer> expected = {{u"127.0.0.1"_s, QHostAddress(u"127.0.0.1"_s), 3478},
                                           {u"127.0.0.2"_s, QHostAddress(u"127.0.0.2"_s), 40003},
                                           {u"127.0.0.3"_s, QHostAddress(u"127.0.0.3"_s), 3478}};
    EXPECT_EQ(runTask(P2pStunServers::resolve(), 5000), expected);
}

// ---- Real sockets on loopback ----

// A UDP socket of the session's kind: binding requests go out through it and
// every STUN-looking datagram that comes in goes to the probe.
class ProbeSocket {
public:
    ProbeSocket() {
        // Port 0 lets the system pick a free one; endpoint() reads the actual port back.
        bound = socket.bind(QHostAddress::LocalHost, 0);
        QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [this] {
            // One readyRead can stand for several datagrams, so the queue is emptied completely;
            // stopping after one could leave the rest unread without a new signal.
            while (socket.hasPendingDatagrams()) {
                QByteArray d(int(socket.pendingDatagramSize()), Qt::Uninitialized);
                // readDatagram returns -1 on failure. That becomes size 0, and an empty datagram
                // does not pass as STUN.
                d.resize(qMax<qint64>(0, socket.readDatagram(d.data(), d.size())));
                if (probe && looksLikeStun(d)) probe->onDatagram(d);
            }
        });
    }
    QString endpoint() const { return u"127.0.0.1:"_s + QString::number(socket.localPort()); }

    QUdpSocket socket;
    bool bound = false;
    // Not owned. Set it before the probe runs, since datagrams arriving while it is null are read
    // and thrown away.
    P2pStunProbe *probe = nullptr;
};

TEST(StunLoopback, SilentServerGetsFourIdenticalRequestsAndTheProbeGivesUpAt800ms) {
    FakeClock clock;
    QUdpSocket silent;
    ASSERT_TRUE(silent.bind(QHostAddress::LocalHost, 0));
    ProbeSocket client;
    ASSERT_TRUE(client.bound);
    P2pStunProbe probe(P2pStunProbe::socketSender(&client.socket));
    client.probe = &probe;
    auto task = probe.run({{u"silent"_s, QHostAddress::LocalHost, int(silent.localPort())}});

    QList<QByteArray> received;
    for (int pass = 0; pass < 4; ++pass) {
        // The first request goes out at 0 ms, so only the later passes need the clock moved. The
        // probe's timing is fake but delivery is real, hence the wait for each datagram before the
        // next step.
        if (pass) clock.advance(250);
        ASSERT_TRUE(waitUntil([&] { return silent.hasPendingDatagrams(); })) << "pass " << pass;
        QByteArray d(int(silent.pendingDatagramSize()), Qt::Uninitialized);
        QHostAddress from;
        quint16 fromPort = 0;
        d.resize(silent.readDatagram(d.data(), d.size(), &from, &fromPort));
        EXPECT_EQ(fromPort, client.socket.localPort());
        received << d;
    }
    // Three steps of 250 ms plus 49 make 799, one short of the limit.
    clock.advance(49);
    EXPECT_FALSE(probe.done());
    clock.advance(1);
    const P2pStunResult result = runTask(std::move(task), 1000);
    EXPECT_TRUE(result.answers().isEmpty());
    EXPECT_EQ(result.c4(), std::nullopt);
    EXPECT_EQ(result.nat(), u""_s);
    for (const QByteArray &d : received) EXPECT_EQ(d, stunBindingRequest(received[0].mid(8, 12)));
    // Gives a stray fifth request real time to reach the socket before checking that there is
    // none.
    pumpEvents(20);
    EXPECT_FALSE(silent.hasPendingDatagrams());
}

TEST(StunLoopback, CoturnReportsTheMappedEndpointOfOurSocket) {
    if (!CoturnFixture::available()) GTEST_SKIP() << "turnserver is not installed";
    CoturnFixture turn;
    QString error;
    ASSERT_TRUE(turn.start(&error)) << error.toStdString();
    ProbeSocket client;
    ASSERT_TRUE(client.bound);
    P2pStunProbe probe(P2pStunProbe::socketSender(&client.socket));
    client.probe = &probe;
    const P2pStunServer coturn{u"127.0.0.1"_s, turn.address(), turn.port()};
    // No fake clock here: the probe runs in real time against a real server.
    const P2pStunResult result = runTask(probe.run({coturn}), 5000);
    ASSERT_EQ(result.answers().size(), 1);
    // Nothing translates addresses on loopback, so the endpoint the server reports must be the
    // socket's own.
    EXPECT_EQ(result.c4(), client.endpoint());
    EXPECT_EQ(result.nat(), u"one"_s);
    EXPECT_EQ(result.reachableServers(), QStringList{coturn.endpoint()});
    EXPECT_LT(result.answers()[0].ms, 800);
}

TEST(StunLoopback, TwoCoturnsFromOneSocketSeeOneMappingThroughTheConfiguredServers) {
    if (!CoturnFixture::available()) GTEST_SKIP() << "turnserver is not installed";
    TempHome home;
    // This test does not use the server fixture, so it does its own reset here and at the end.
    resetStunServersForTests();
    CoturnFixture turnA, turnB;
    QString error;
    ASSERT_TRUE(turnA.start(&error)) << error.toStdString();
    ASSERT_TRUE(turnB.start(&error)) << error.toStdString();
    QUdpSocket silent;
    ASSERT_TRUE(silent.bind(QHostAddress::LocalHost, 0));
    // Four servers as a deployment configures them: two silent, two answering.
    const QList<quint16> ports = {silent.localPort(), turnA.port(), silent.localPort(), turnB.port()};
    for (int i = 0; i < 4; ++i) {
        Prefs::setString(P2pStunServers::hostKey(i + 1), u"127.0.0.1"_s);
        Prefs::setInt(P2pStunServers::portKey(i + 1), ports[i]);
    }
    const QList<P2pStunServer> servers = runTask(P2pStunServers::resolve(), 5000);
    // Fatal, because the checks below index into the list.
    ASSERT_EQ(servers.size(), 4);

    ProbeSocket client;
    ASSERT_TRUE(client.bound);
    P2pStunProbe probe(P2pStunProbe::socketSender(&client.socket));
    client.probe = &probe;
    const P2pStunResult result = runTask(probe.run(servers), 5000);
    // Two answers end the probe although the two silent servers never reply.
    ASSERT_EQ(result.answers().size(), 2);
    EXPECT_EQ(result.nat(), u"cone"_s);
    EXPECT_EQ(result.c4(), client.endpoint());
    const QStringList reachable = result.reachableServers();
    // Compared as sets, since which of the two servers answers first is not fixed.
    EXPECT_EQ(QSet<QString>(reachable.cbegin(), reachable.cend()),
              (QSet<QString>{servers[1].endpoint(), servers[3].endpoint()}));
    EXPECT_LT(result.answers()[1].ms, 800) << "two answers end the probe before its time limit";
    resetStunServersForTests();
}

}  // namespace

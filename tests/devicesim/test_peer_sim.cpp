// The device stand-in's peer-to-peer side, driven as the app would drive it
// but without the client: a request published by hand on the broker, a raw
// UDP socket, and the tests' own ChaCha20-Poly1305 reference (OpenSSL EVP)
// that seals as the app does ("A") and opens what the device sealed ("M").
#include "device_sim.h"
#include "peer_file_sender.h"
#include "peer_live_sender.h"
#include "support/coturn_fixture.h"
#include "support/mosquitto_fixture.h"
#include "support/mqtt_probe.h"
#include "support/openssl_aead.h"
#include "support/task_runner.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QNetworkDatagram>
#include <QProcess>
#include <QTemporaryDir>
#include <QRandomGenerator>
#include <QUdpSocket>

using namespace devicesim;
using namespace Qt::Literals::StringLiterals;

namespace {

const QString kPeerSimUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
// The same id in two forms: packet headers carry the number, the JSON messages carry it as eight
// lowercase hex digits. The two must be changed together.
constexpr quint32 kSession = 0x2468ace1;
const QString kSessionText = u"2468ace1"_s;

// These two copy between Qt's byte arrays and the reference cipher's vectors; sizes are taken from
// the source, so zero bytes inside a packet survive.
evp::Bytes bytes(const QByteArray &b) { return evp::Bytes(b.begin(), b.end()); }
QByteArray qbytes(const evp::Bytes &b) { return QByteArray(reinterpret_cast<const char *>(b.data()), qsizetype(b.size())); }

// One packet after it has been authenticated: the header's fields in host order and the decrypted
// payload. AppEnd::open() hands one out only once the tag has checked.
struct Opened {
    quint8 type = 0;
    quint32 session = 0;
    quint32 seq = 0;
    QByteArray payload;
};

// The app's end of one session: its socket, its key and its own AEAD.
class AppEnd {
public:
    // Each end draws its own 32-byte key, the size ChaCha20 takes. Port 0 lets the system pick a
    // free port, and since a constructor cannot use ASSERT, the result of the bind is kept for the
    // test to check.
    AppEnd() {
        key.resize(32);
        for (char &c : key) c = char(QRandomGenerator::global()->bounded(256));
        bound = socket.bind(QHostAddress::LocalHost, 0);
    }
    QString endpoint() const { return u"127.0.0.1:"_s + QString::number(socket.localPort()); }

    // Twelve bytes: the two letters, the constant 1, the type at 3, the session at 4 to 7 and the
    // sequence at 8 to 11, both big-endian. For kSession and sequence 1 the last eight are 24 68
    // ac e1 00 00 00 01. The same bytes go in as the cipher's associated data, so they travel
    // readable but cannot be altered unnoticed.
    static QByteArray header(quint8 type, quint32 session, quint32 seq) {
        const uchar h[12] = {'Z', 'Q', 1, type, uchar(session >> 24), uchar(session >> 16), uchar(session >> 8),
                             uchar(session), uchar(seq >> 24), uchar(seq >> 16), uchar(seq >> 8), uchar(seq)};
        return QByteArray(reinterpret_cast<const char *>(h), 12);
    }
    // The direction letter sits in byte 0, the sequence in bytes 8 to 11, zeros between. Both ends
    // seal with one key and both count from 1, so without the letter their first packets would
    // share a nonce, which ChaCha20-Poly1305 must never do.
    static QByteArray nonce(char direction, quint32 seq) {
        QByteArray n(12, '\0');
        n[0] = direction;
        n[8] = char(seq >> 24), n[9] = char(seq >> 16), n[10] = char(seq >> 8), n[11] = char(seq);
        return n;
    }
    // Passing 'M' as the direction changes only the nonce, not the header, which is how a test
    // makes a packet that looks right but must not open.
    QByteArray seal(quint8 type, const QByteArray &payload, char direction = 'A') {
        // Incremented before use, so the first packet is number 1. Every call uses up a number,
        // whether or not the packet is then sent.
        const quint32 seq = ++sent;
        const QByteArray h = header(type, kSession, seq);
        // The result is header, ciphertext and 16-byte tag: an empty payload gives 28 bytes, a
        // two-byte one 30.
        return h + qbytes(evp::seal(bytes(key), bytes(nonce(direction, seq)), bytes(h), bytes(payload)));
    }
    // Opens only what was sealed in the device's direction. Neither the session id nor a repeated
    // sequence number is checked here; tests that care compare the fields themselves.
    std::optional<Opened> open(const QByteArray &d) const {
        // 28 is the 12-byte header plus the 16-byte tag, the least a packet with no payload can
        // have. The check also keeps the fixed offsets read below inside the array.
        if (d.size() < 28 || !d.startsWith("ZQ\x01")) return std::nullopt;
        // Each byte goes through uchar first: a plain char may be signed, and 0xac would then
        // widen to 0xffffffac and spoil the upper bits.
        auto be = [&d](int at) {
            return (quint32(uchar(d[at])) << 24) | (quint32(uchar(d[at + 1])) << 16) |
                   (quint32(uchar(d[at + 2])) << 8) | quint32(uchar(d[at + 3]));
        };
        Opened p{quint8(d[3]), be(4), be(8), {}};
        evp::Bytes plain;
        // The header is authenticated as received, so a changed type, session or sequence fails
        // here just as a changed payload does.
        if (!evp::open(bytes(key), bytes(nonce('M', p.seq)), bytes(d.left(12)), bytes(d.mid(12)), plain))
            return std::nullopt;
        p.payload = qbytes(plain);
        return p;
    }
    // Sends to the device and keeps every packet that comes back.
    void sendTo(const QByteArray &datagram, quint16 devicePort) {
        socket.writeDatagram(datagram, QHostAddress::LocalHost, devicePort);
    }
    // Counts every datagram but keeps only those that open. A test can therefore claim complete
    // silence from `datagrams`, while `inbox` holds nothing but authentic packets in order of
    // arrival.
    void drain() {
        while (socket.hasPendingDatagrams()) {
            const QNetworkDatagram d = socket.receiveDatagram();
            ++datagrams;
            if (std::optional<Opened> p = open(d.data())) {
                inbox.append(*p);
                lastFromPort = quint16(d.senderPort());
            }
        }
    }
    // The first opened packet of `type` after index `from`, waiting for it.
    std::optional<Opened> waitFor(quint8 type, int timeoutMs = 5000, qsizetype from = 0) {
        // Packets stay in the inbox after being found, so a second call with the same `from`
        // returns the same one. To demand a new packet, note inbox.size() before the action and
        // pass it as `from`.
        std::optional<Opened> found;
        waitUntil(
            [&] {
                drain();
                // The scan starts over at `from` on each poll, so a packet that an earlier drain()
                // already took in is found too.
                for (qsizetype i = from; i < inbox.size(); ++i)
                    if (inbox[i].type == type) return found = inbox[i], true;
                return false;
            },
            timeoutMs);
        return found;
    }

    QUdpSocket socket;
    bool bound = false;
    QByteArray key;
    // The last sequence number used. It may go back to 0 only together with a new key, or nonces
    // would repeat.
    quint32 sent = 0;
    QList<Opened> inbox;
    // Includes datagrams that did not open, unlike `inbox`.
    int datagrams = 0;
    // Source port of the latest packet that opened; one that fails to open leaves it alone.
    quint16 lastFromPort = 0;
};

class PeerSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        broker.addUser(u"device"_s, u"device-pass"_s);
        broker.addUser(u"app"_s, u"app-pass"_s);
        QString error;
        ASSERT_TRUE(broker.start(&error)) << error.toStdString();
        probe = std::make_unique<MqttProbe>(broker.host(), broker.port(), u"app"_s, u"app-pass"_s, u"app_peer"_s);
        // Subscribed before the device starts, so no answer can be published ahead of the
        // subscription.
        ASSERT_TRUE(probe->connect() && probe->subscribe(u"devices/dev42/up/p2p"_s));
        BrokerSettings b;
        b.host = broker.host();
        b.port = broker.port();
        b.username = u"device"_s;
        b.password = u"device-pass"_s;
        device.setBroker(b);
        device.setHeartbeatInterval(0);
        ASSERT_TRUE(device.start());
        ASSERT_TRUE(device.waitConnected());
        ASSERT_TRUE(app.bound);
    }

    // The app's request as the app builds it, with its candidates.
    QJsonObject request(const QString &cmd = u"p2p_live"_s) const {
        // The key (64 hex digits) and the endpoint are read from `app` at the time of the call, so
        // a test that changes the key must do it before building the request.
        QJsonObject r{{u"cmd"_s, cmd}, {u"sid"_s, kSessionText}, {u"k"_s, QString::fromLatin1(app.key.toHex())},
                      {u"c4"_s, app.endpoint()}, {u"sta"_s, u"127.0.0.1:3478"_s}, {u"app_session_id"_s, 675}};
        // A live request names a camera; any other command gets the file fields. The 4096 is just
        // a claim by the app: the device repeats it when no file sender knows better.
        if (cmd == u"p2p_live")
            r.insert(u"cam"_s, u"front"_s);
        else
            r.insert(u"src"_s, u"tf"_s), r.insert(u"path"_s, u"a/b.mp4"_s), r.insert(u"size"_s, 4096);
        return r;
    }
    // An ASSERT in a helper leaves only the helper. Tests that must stop on a failed publish wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    void publish(const QJsonObject &r) {
        ASSERT_TRUE(probe->publish(u"devices/dev42/down/cmd"_s, QJsonDocument(r).toJson(QJsonDocument::Compact), 1,
                                   false));
    }
    // Returns the first message recorded on the topic, not the newest. A test that sends a second
    // request has to clear the probe first or count messages itself.
    std::optional<QJsonObject> answer(int timeoutMs = 5000) {
        if (!waitUntil([&] { return !probe->messagesOn(u"devices/dev42/up/p2p"_s).isEmpty(); }, timeoutMs))
            return std::nullopt;
        return QJsonDocument::fromJson(probe->messagesOn(u"devices/dev42/up/p2p"_s).first().payload).object();
    }
    quint16 devicePort() { return device.peer().localPort(kSession); }

    // Members are destroyed in reverse order, so the app's socket, the device and the probe are
    // gone before the broker they talk to. Keep the broker first.
    MosquittoBroker broker;
    std::unique_ptr<MqttProbe> probe;
    DeviceSim device{kPeerSimUid, u"dev42"_s};
    AppEnd app;
};

TEST_F(PeerSimTest, AnswersWithTheEndpointItsStunQueryFoundAndPunches) {
    if (!CoturnFixture::available()) GTEST_SKIP() << "turnserver is not installed";
    CoturnFixture turn;
    QString error;
    ASSERT_TRUE(turn.start(&error)) << error.toStdString();
    // Set before the request is published, since the query has to be done by the time the device
    // answers.
    device.peer().settings().stunHost = turn.address();
    device.peer().settings().stunPort = turn.port();

    publish(request(u"p2p_get"_s));
    const std::optional<QJsonObject> a = answer();
    ASSERT_TRUE(a);
    // On loopback the server sees the device's socket as it is.
    EXPECT_EQ(*a, QJsonObject({{u"msg_type"_s, u"p2p_answer"_s}, {u"sid"_s, kSessionText}, {u"ok"_s, 1},
                               {u"c4"_s, u"127.0.0.1:"_s + QString::number(devicePort())}, {u"nat"_s, u"one"_s},
                               {u"size"_s, 4096}}));

    // The device punches first; the app's hello is answered and locks the device.
    const std::optional<Opened> hello = app.waitFor(kHello);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->session, kSession);
    // The punching hello is the device's first packet under this key, and its numbering starts at
    // 1 like the app's.
    EXPECT_EQ(hello->seq, 1u);
    EXPECT_TRUE(hello->payload.isEmpty());
    // The reply goes to the port the hello came from, as an app behind a real network would do,
    // and not to the port in the answer.
    app.sendTo(app.seal(kHello, {}), app.lastFromPort);
    ASSERT_TRUE(app.waitFor(kHelloAck));
    ASSERT_TRUE(waitUntil([&] { return device.peer().lockedPeer(kSession).has_value(); }));
    EXPECT_EQ(device.peer().lockedPeer(kSession)->second, app.socket.localPort());
    // Only the app's single hello counts as received; the device's own punches do not show up
    // here.
    ASSERT_EQ(device.peer().received(kSession).size(), 1);
    EXPECT_EQ(device.peer().received(kSession)[0].type, kHello);
}

TEST_F(PeerSimTest, SealedPacketsRoundTripAndForgedOnesAreRejected) {
    publish(request());
    const std::optional<QJsonObject> a = answer();
    ASSERT_TRUE(a);
    // Without a STUN server the device announces its own loopback endpoint.
    EXPECT_EQ(a->value(u"c4"_s).toString(), u"127.0.0.1:"_s + QString::number(devicePort()));
    // A missing key reads as an empty string, so this holds whether `nat` is absent or empty.
    EXPECT_EQ(a->value(u"nat"_s).toString(), QString());
    EXPECT_FALSE(a->contains(u"size"_s));

    // App to device: the payload arrives decrypted, type and sequence intact.
    const QByteArray cam("back\x00\x05", 6);
    // The payload is the camera name, a zero byte and the epoch, here 5. Its length is given
    // explicitly because a plain string literal would end at the zero.
    app.sendTo(app.seal(kCam, cam), devicePort());
    ASSERT_TRUE(waitUntil([&] { return !device.peer().received(kSession).isEmpty(); }));
    const PeerReceived in = device.peer().received(kSession).first();
    EXPECT_EQ(in.type, kCam);
    // The first packet this end has sealed, so number 1.
    EXPECT_EQ(in.seq, 1u);
    EXPECT_EQ(in.payload, cam);

    // Device to app, after the lock: to the locked endpoint, opened by the
    // test's own cipher.
    QByteArray chunk(1500, '\0');
    // The values run through all 256 bytes before repeating, since 7 and 256 share no factor.
    // Swapped, lost or sign-changed bytes would show.
    for (int i = 0; i < chunk.size(); ++i) chunk[i] = char(i * 7);
    const qsizetype mark = app.inbox.size();
    ASSERT_TRUE(device.peer().sendPacket(kSession, kData, chunk));
    const std::optional<Opened> out = app.waitFor(kData, 5000, mark);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->payload, chunk);

    // Forgeries: a flipped bit anywhere in a sealed packet, a packet sealed in
    // the device's own direction, another session id, a short datagram.
    const QByteArray good = app.seal(kStart, QByteArray("go"));
    QList<QByteArray> forged;
    // 1 and 2 hit the fixed start of the header, 3 the type, 5 the session, 9 the sequence, 12 and
    // 13 the ciphertext, 14 and 29 the first and last byte of the tag. A payload of another length
    // would move the last ones.
    for (int at : {1, 2, 3, 5, 9, 12, 13, 14, 29})
        forged.append(QByteArray(good).replace(at, 1, QByteArray(1, char(good[at] ^ 0x01))));
    // Well formed in every byte, but sealed under the nonce of the other direction, so only the
    // tag check can turn it away. It uses up sequence 3.
    forged.append(app.seal(kStart, {}, 'M'));
    // One byte under the 28 that the smallest packet needs.
    forged.append(good.left(27));
    QByteArray otherSession = good;
    // Byte 7 is the last one of the session id: e1 becomes e3.
    otherSession[7] = char(otherSession[7] ^ 0x02);
    forged.append(otherSession);
    for (const QByteArray &f : forged) app.sendTo(f, devicePort());
    app.sendTo(good, devicePort());  // the one that counts, last
    // Two in all: the camera packet from before and the genuine start. The genuine packet carries
    // sequence 2 although a forgery with 3 went ahead of it, and must still be taken.
    ASSERT_TRUE(waitUntil([&] { return device.peer().received(kSession).size() == 2; }));
    // Every forgery has to be counted: nine flipped bits, the wrong direction, the short one and
    // the other session, twelve together.
    EXPECT_TRUE(waitUntil([&] { return device.peer().rejected() == forged.size(); }));
    EXPECT_EQ(device.peer().received(kSession).last().payload, QByteArray("go"));
}

// One scripted fault and what the app should see of it, from the answer on the broker to the reply
// on the socket.
struct FaultRow {
    const char *name;
    PeerFault fault;
    // False means that nothing may arrive on the broker; the rest of the row is then not looked
    // at.
    bool answers;
    int ok;
    // Whether the answer carries an endpoint. Without one the row ends after the answer, as the
    // app would have nowhere to send a hello.
    bool candidates;
    std::optional<quint8> firstPacket;  // what the app's socket hears first
    // Empty means silence is expected: no datagram at all, and no record of the hello on the
    // device.
    std::optional<quint8> replyToHello;
};

TEST_F(PeerSimTest, ScriptedFaultRows) {
    const FaultRow rows[] = {
        {"none", PeerFault::None, true, 1, true, kHello, kHelloAck},
        {"no answer", PeerFault::NoAnswer, false, 0, false, std::nullopt, std::nullopt},
        {"error answer", PeerFault::ErrorAnswer, true, 0, false, std::nullopt, std::nullopt},
        {"no candidates", PeerFault::NoCandidates, true, 1, false, std::nullopt, std::nullopt},
        {"silent after answer", PeerFault::SilentAfterAnswer, true, 1, true, std::nullopt, std::nullopt},
        {"abort", PeerFault::AbortAfterAnswer, true, 1, true, kAbort, kAbort},
    };
    quint32 n = 0;
    for (const FaultRow &row : rows) {
        SCOPED_TRACE(row.name);
        // answer() returns the first message on record, so the last row's answer has to go before
        // this row's request.
        probe->clear();
        device.peer().closeAll();
        device.peer().clearReceived();
        AppEnd fresh;
        ASSERT_TRUE(fresh.bound);
        // Only the key is exchanged; the socket and its port stay. A packet of the last row that
        // arrives late no longer opens, so it cannot pass for one of this row.
        std::swap(app.key, fresh.key);
        app.drain();  // what the last row's session left in flight
        app.inbox.clear();
        app.datagrams = 0;
        // Numbering may restart because the key is new.
        app.sent = 0;
        // The text and the 9 come back below, as the `err` of a refusal and as the one-byte
        // payload of an abort.
        device.peer().queueScript(PeerScript{row.fault, u"nofile"_s, 9});
        // Built after the swap, because it takes the key from `app`.
        QJsonObject r = request();
        r.insert(u"sid"_s, kSessionText);  // one id throughout: a repeated id starts over
        publish(r);
        ++n;
        // Where no answer is due the whole time is waited out, so that wait is kept short.
        const std::optional<QJsonObject> a = answer(row.answers ? 5000 : 600);
        ASSERT_EQ(a.has_value(), row.answers);
        if (!a) {
            // Shows that the request did arrive and was left unanswered, rather than lost on the
            // way. The device's list is not emptied between rows, so it equals the number of rows
            // so far: 2 at "no answer".
            EXPECT_EQ(device.peer().requests().size(), n);
            continue;
        }
        EXPECT_EQ(a->value(u"sid"_s).toString(), kSessionText);
        EXPECT_EQ(a->value(u"ok"_s), QJsonValue(row.ok));
        EXPECT_EQ(a->value(u"err"_s).toString(), row.ok ? QString() : u"nofile"_s);
        EXPECT_EQ(a->contains(u"c4"_s), row.candidates);

        if (row.firstPacket) {
            const std::optional<Opened> first = app.waitFor(*row.firstPacket);
            ASSERT_TRUE(first);
            // Stronger than waitFor() alone: nothing else that opens may have come before it.
            EXPECT_EQ(app.inbox.first().type, *row.firstPacket);
            if (*row.firstPacket == kAbort) { EXPECT_EQ(first->payload, QByteArray(1, 9)); }
        }
        if (!row.candidates) continue;
        // In the abort row one abort is already in the inbox; from this mark on, only a second
        // one, sent in reply to the hello, will do.
        const qsizetype mark = app.inbox.size();
        app.sendTo(app.seal(kHello, {}), devicePort());
        if (row.replyToHello) {
            EXPECT_TRUE(app.waitFor(*row.replyToHello, 5000, mark));
        } else {
            // Silence can only be shown by waiting. The count has run since the start of the row,
            // so it also covers the time before the hello.
            pumpEvents(400);
            app.drain();
            EXPECT_EQ(app.datagrams, 0);
            EXPECT_TRUE(device.peer().received().isEmpty());
        }
    }
}

TEST_F(PeerSimTest, FirstAuthenticPacketCanBeOtherThanAHello) {
    // Without punching the device sends nothing unasked, which leaves its first sequence number
    // for the packet sent below.
    device.peer().settings().punch = false;
    publish(request());
    ASSERT_TRUE(answer());
    pumpEvents(200);
    app.drain();
    EXPECT_EQ(app.datagrams, 0);  // no hellos of its own
    // Before any lock the packet goes to the app's candidates.
    ASSERT_TRUE(device.peer().sendPacket(kSession, kLData, QByteArray(13, '\x01')));
    const std::optional<Opened> first = app.waitFor(kLData);
    ASSERT_TRUE(first);
    EXPECT_EQ(app.inbox.size(), 1);
    // Confirms that no earlier packet, not even one that was lost, used up a number.
    EXPECT_EQ(first->seq, 1u);
}

// A device that punches as soon as it knows its endpoints: on the families
// asked for, its hello is in the app's socket before the answer goes out,
// and the other family hears nothing before it.
TEST_F(PeerSimTest, EarlyHellosGoOutBeforeTheAnswerOnTheFamiliesAskedFor) {
    QUdpSocket app6;
    if (!app6.bind(QHostAddress::LocalHostIPv6, 0)) GTEST_SKIP() << "no ::1 here";
    device.peer().settings().v6 = true;
    device.peer().settings().punch = false;  // only the early hellos
    // Each row asks for one family and checks both sockets, so a hello on the wrong family fails
    // as surely as a missing one.
    const struct {
        const char *family;
        bool v4First;
        bool v6First;
    } rows[] = {{"v4", true, false}, {"v6", false, true}};
    quint32 n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.family);
        probe->clear();
        device.peer().closeAll();
        app.drain();
        app.inbox.clear();
        app.datagrams = 0;
        while (app6.hasPendingDatagrams()) app6.receiveDatagram();
        device.peer().settings().earlyHellos = {QString::fromLatin1(row.family)};
        // What each socket holds at the moment the answer is published.
        std::optional<std::pair<bool, bool>> heldAtAnswer;
        // With no receiver object the lambda runs inside the signal's emission, which is what
        // makes it a snapshot of that moment. Neither socket may be read between the request and
        // this point, or the pending hello would be gone.
        const QMetaObject::Connection watching =
            QObject::connect(&device.peer(), &PeerSim::answered, [&](const QJsonObject &) {
                heldAtAnswer = {app.socket.hasPendingDatagrams(), app6.hasPendingDatagrams()};
            });
        QJsonObject r = request();
        // A separate session for each row: 2468ace3, then 2468ace5. Padding to eight digits keeps
        // the form the header's number is compared with.
        r.insert(u"sid"_s, u"%1"_s.arg(kSession + 2 * ++n, 8, 16, QChar(u'0')));
        r.insert(u"c6a"_s, u"[::1]:"_s + QString::number(app6.localPort()));
        publish(r);
        ASSERT_TRUE(answer());
        // The lambda refers to variables of this loop pass, so it has to be disconnected before
        // they go out of scope.
        QObject::disconnect(watching);
        ASSERT_TRUE(heldAtAnswer);
        EXPECT_EQ(heldAtAnswer->first, row.v4First);
        EXPECT_EQ(heldAtAnswer->second, row.v6First);

        // One hello on that family and nothing else: no punching follows.
        pumpEvents(300);
        int v6Datagrams = 0;
        while (app6.hasPendingDatagrams()) {
            const QNetworkDatagram d = app6.receiveDatagram();
            ++v6Datagrams;
            // The second argument asks for the port of the session's IPv6 socket, which is not the
            // one in `c4`.
            EXPECT_EQ(d.senderPort(), device.peer().localPort(r.value(u"sid"_s).toString().toUInt(nullptr, 16), true));
        }
        app.drain();
        // Exactly one or none over the whole row, so this also catches a repeat of the early
        // hello.
        EXPECT_EQ(app.datagrams, row.v4First ? 1 : 0);
        EXPECT_EQ(v6Datagrams, row.v6First ? 1 : 0);
    }
}

TEST_F(PeerSimTest, AnnouncesARelayOrItsIpv6LoopbackAndNeverSendsOffLoopback) {
    // The announced endpoint is text for the answer only; nothing in this test listens on that
    // port.
    device.peer().settings().announceC4 = u"127.0.0.1:40001"_s;
    device.peer().settings().v6 = true;
    device.peer().settings().nat = u"sym"_s;
    device.peer().settings().answerExtra = {{u"buf"_s, 800}};
    QUdpSocket app6;
    const bool haveV6 = app6.bind(QHostAddress::LocalHostIPv6, 0);
    QJsonObject r = request();
    r.insert(u"c4"_s, u"192.0.2.7:5000"_s);  // not loopback: never a target
    // With `c4` off loopback, this is the only address the device may send to.
    if (haveV6) r.insert(u"c6a"_s, u"[::1]:"_s + QString::number(app6.localPort()));
    publish(r);
    const std::optional<QJsonObject> a = answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->value(u"c4"_s).toString(), u"127.0.0.1:40001"_s);
    EXPECT_EQ(a->value(u"nat"_s).toString(), u"sym"_s);
    EXPECT_EQ(a->value(u"buf"_s), QJsonValue(800));
    if (!haveV6) {
        // No loopback candidate is left, so there is no target and the send has to report failure.
        EXPECT_FALSE(device.peer().sendPacket(kSession, kHello));
        GTEST_SKIP() << "no ::1 here";
    }
    EXPECT_EQ(a->value(u"c6"_s).toString(), u"[::1]:"_s + QString::number(device.peer().localPort(kSession, true)));
    ASSERT_TRUE(waitUntil([&] { return app6.hasPendingDatagrams(); }));
    const QNetworkDatagram d = app6.receiveDatagram();
    // The key is the session's and not the socket's, so `app` can open a datagram that came in on
    // another socket.
    const std::optional<Opened> hello = app.open(d.data());
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->type, kHello);
    EXPECT_EQ(d.senderPort(), device.peer().localPort(kSession, true));
}

}  // namespace

namespace {

QByteArray be32(quint32 v) {
    const uchar b[4] = {uchar(v >> 24), uchar(v >> 16), uchar(v >> 8), uchar(v)};
    return QByteArray(reinterpret_cast<const char *>(b), 4);
}

// The caller must make sure that four bytes exist from `at` on; nothing is checked here.
quint32 be32At(const QByteArray &b, int at) {
    return (quint32(uchar(b[at])) << 24) | (quint32(uchar(b[at + 1])) << 16) | (quint32(uchar(b[at + 2])) << 8) |
           quint32(uchar(b[at + 3]));
}

// A file ack as the app builds it: contiguous, known end, counters, the runs.
QByteArray fileAck(quint32 contiguous, quint32 knownEnd, const QList<QPair<quint32, quint16>> &runs) {
    // Five 32-bit numbers and two zero bytes make 22 bytes, then comes one byte with the number of
    // runs, so at most 255 fit.
    QByteArray a = be32(contiguous) + be32(knownEnd) + be32(0) + be32(0) + be32(0) + QByteArray(2, '\0');
    a.append(char(runs.size()));
    // Six bytes a run: the first chunk in four, the length in two. The run {1, 1} becomes 00 00 00
    // 01 00 01, and an ack with that one run is 29 bytes long.
    for (const auto &[first, length] : runs) a += be32(first) + QByteArray(1, char(length >> 8)) + char(length & 0xFF);
    return a;
}

}  // namespace

TEST_F(PeerSimTest, TheFileSenderSendsChunksAndFinAndResendsWhatAnAckAsksFor) {
    PeerFileSender sender(device.peer());
    sender.setResendGapMs(0);
    // 2500 bytes make three chunks, of 1024, 1024 and 452 bytes. The short last one is deliberate
    // cover for the end of the file.
    QByteArray file(2500, Qt::Uninitialized);
    for (int i = 0; i < file.size(); ++i) file[i] = char(i * 7 + 3);
    sender.addFile(u"tf"_s, u"a/b.mp4"_s, file);
    QList<quint32> ended;
    QObject::connect(&sender, &PeerFileSender::transferEnded, [&ended](quint32 sid) { ended << sid; });

    ASSERT_NO_FATAL_FAILURE(publish(request(u"p2p_get"_s)));
    const std::optional<QJsonObject> a = answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->value(u"ok"_s).toInt(), 1);
    EXPECT_EQ(a->value(u"size"_s).toInteger(), 2500);  // the file's, not the request's 4096

    app.sendTo(app.seal(kHello, {}), devicePort());
    ASSERT_TRUE(app.waitFor(kHelloAck));
    app.sendTo(app.seal(kStart, {}), devicePort());
    const std::optional<Opened> fin = app.waitFor(kFin);
    ASSERT_TRUE(fin);
    // The fin carries the number of chunks, not the index of the last one.
    EXPECT_EQ(fin->payload, be32(3));
    QList<QByteArray> data;
    // The fin has arrived by now, and with it everything that was sent ahead of it, in order of
    // arrival.
    for (const Opened &p : app.inbox)
        if (p.type == kData) data << p.payload;
    ASSERT_EQ(data.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(be32At(data[i], 0), quint32(i));
        // Each chunk is its four-byte index and up to 1024 bytes of the file. mid() stops at the
        // end, so the last comparison is with 452 bytes.
        EXPECT_EQ(data[i].mid(4), file.mid(i * 1024, 1024));
    }

    // The ack lists chunk 1 missing: it comes again, alone.
    const qsizetype before = app.inbox.size();
    // Contiguous 1 means that chunk 0 is in hand, the end at 3 is known, and the run names one
    // chunk from index 1 on.
    app.sendTo(app.seal(kAck, fileAck(1, 3, {{1, 1}})), devicePort());
    const std::optional<Opened> again = app.waitFor(kData, 5000, before);
    ASSERT_TRUE(again);
    EXPECT_EQ(be32At(again->payload, 0), 1u);
    EXPECT_EQ(again->payload.mid(4), file.mid(1024, 1024));
    // An ack that does not know the end past chunk 1 gets the fin again.
    const qsizetype beforeFin = app.inbox.size();
    // Contiguous 2 and known end 2: the app has chunks 0 and 1 and has not learned that there are
    // three.
    app.sendTo(app.seal(kAck, fileAck(2, 2, {})), devicePort());
    ASSERT_TRUE(app.waitFor(kFin, 5000, beforeFin));

    app.sendTo(app.seal(kDone, {}), devicePort());
    ASSERT_TRUE(waitUntil([&] { return !ended.isEmpty(); }));
    const std::optional<FileTransferLog> log = sender.transfer(kSession);
    ASSERT_TRUE(log);
    EXPECT_TRUE(log->complete);
    // Three chunks the first time and one resend; the repeated fin is not counted as data.
    EXPECT_EQ(log->dataSent, 4);
    EXPECT_EQ(log->resent, 1);
    EXPECT_EQ(log->starts, 1);

    // A device that meets the app's done with an abort of its own.
    FileScript abortAtDone;
    abortAtDone.fault = FileFault::AbortAtDone;
    abortAtDone.abortReason = 4;
    // Queued before the request that is to use it.
    sender.queueScript(abortAtDone);
    ASSERT_NO_FATAL_FAILURE(publish(request(u"p2p_get"_s)));  // the same id starts over
    // answer() would return the first transfer's message again, so the second answer is recognised
    // by the count.
    ASSERT_TRUE(waitUntil([&] { return probe->messagesOn(u"devices/dev42/up/p2p"_s).size() == 2; }));
    const qsizetype beforeFile = app.inbox.size();
    app.sendTo(app.seal(kStart, {}), devicePort());
    ASSERT_TRUE(app.waitFor(kFin, 5000, beforeFile));
    // Without this an abort sent too early would satisfy the wait further down.
    EXPECT_FALSE(app.waitFor(kAbort, 200, beforeFile)) << "no abort before done";
    app.sendTo(app.seal(kDone, {}), devicePort());
    const std::optional<Opened> abort = app.waitFor(kAbort, 5000, beforeFile);
    ASSERT_TRUE(abort);
    EXPECT_EQ(abort->payload, QByteArray(1, 4));
    // The app's done still counts: the transfer is complete although the device aborts in reply.
    EXPECT_TRUE(sender.transfer(kSession)->complete);

    // A file the device does not have.
    QJsonObject missing = request(u"p2p_get"_s);
    missing.insert(u"path"_s, u"a/none.mp4"_s);
    ASSERT_NO_FATAL_FAILURE(publish(missing));
    ASSERT_TRUE(waitUntil([&] { return probe->messagesOn(u"devices/dev42/up/p2p"_s).size() == 3; }));
    const QJsonObject refused =
        QJsonDocument::fromJson(probe->messagesOn(u"devices/dev42/up/p2p"_s).last().payload).object();
    EXPECT_EQ(refused.value(u"ok"_s).toInt(), 0);
    EXPECT_EQ(refused.value(u"err"_s).toString(), u"nofile"_s);
}

namespace {

// A clip as splitLiveClip reads it: `frames` pictures, every `keyEvery`th an
// IDR picture behind its parameter sets; each slice carries `tag` and its
// index, so a picture tells which clip and place it came from.
QByteArray annexBClip(char tag, int frames, int keyEvery) {
    QByteArray out;
    for (int i = 0; i < frames; ++i) {
        // `keyEvery` must be at least 1. Picture 0 is a key picture in any case, so a clip can be
        // decoded from its start.
        const bool key = i % keyEvery == 0;
        // 0x67 and 0x68 are the H.264 sequence and picture parameter sets. The lengths are written
        // out because the start codes contain zero bytes.
        if (key) out += QByteArray("\x00\x00\x00\x01\x67\x42", 6) + tag + QByteArray("\x00\x00\x00\x01\x68\xce", 6);
        // A slice is 27 bytes: start code, 0x65 for an IDR slice or 0x41 for another, the tag, the
        // index, and 20 bytes of filler. The index has a single byte, so clips of up to 256
        // pictures stay unambiguous.
        out += QByteArray("\x00\x00\x00\x01", 4) + char(key ? 0x65 : 0x41) + tag + char(i) + QByteArray(20, tag);
    }
    return out;
}

// One picture of a live stream as the app reassembles it (every picture of
// these clips fits one chunk).
struct LivePicture {
    quint32 seq = 0;
    bool key = false;
    int epoch = -1;  // -1: the header carries none
    char tag = 0;    // the clip's
    int index = -1;  // in the clip
};

// Reads one live packet: 13 bytes of header, with the picture's number at 0 to 3 and the flags at
// 8, then the picture itself. Gives nothing for other packet types or when no slice is found.
std::optional<LivePicture> livePicture(const Opened &p) {
    if (p.type != kLData || p.payload.size() < 13) return std::nullopt;
    const QByteArray &d = p.payload;
    LivePicture pic;
    pic.seq = (quint32(uchar(d[0])) << 24) | (quint32(uchar(d[1])) << 16) | (quint32(uchar(d[2])) << 8) | uchar(d[3]);
    const quint8 flags = quint8(d[8]);
    pic.key = flags & 0x01;
    // The top bit says whether an epoch is present, the six bits above the key flag hold it. 0x83
    // is a key picture of epoch 1: shifted right it gives 0x41, masked 1. Epochs over 63 do not
    // fit.
    if (flags & 0x80) pic.epoch = (flags >> 1) & 0x3F;
    const QByteArray bytes = d.mid(13);
    // The slice: its header byte, the tag, the index.
    const qsizetype slice = std::max(bytes.lastIndexOf(QByteArray("\x00\x00\x00\x01\x65", 5)),
                                     bytes.lastIndexOf(QByteArray("\x00\x00\x00\x01\x41", 5)));
    // Searching from the end passes over the parameter sets in front of a key slice; a kind that
    // is not there gives -1 and loses to the other. Seven bytes are needed: start code, slice
    // header, tag and index.
    if (slice < 0 || slice + 7 > bytes.size()) return std::nullopt;
    pic.tag = bytes[slice + 5];
    pic.index = quint8(bytes[slice + 6]);
    return pic;
}

// The pictures the app has received from `from` on.
QList<LivePicture> picturesIn(const QList<Opened> &inbox, qsizetype from = 0) {
    // Packets that hold no picture are left out, so positions in the result are not positions in
    // the inbox.
    QList<LivePicture> out;
    for (qsizetype i = from; i < inbox.size(); ++i)
        if (std::optional<LivePicture> p = livePicture(inbox[i])) out.append(*p);
    return out;
}

// For "back" and epoch 1 that is six bytes: the name, a zero, and 01. The epoch has one byte.
QByteArray camPayload(const QByteArray &camera, int epoch) { return camera + '\0' + char(epoch); }

}  // namespace

// Live video with a clip per camera: the request's camera picks the clip the
// stream starts with, and "cam" switches to another camera's clip from its
// first key picture, in the new epoch; a camera without a clip of its own
// keeps the picture in use.
TEST_F(PeerSimTest, TheLiveSenderSendsTheClipOfTheRequestsCameraAndSwitchesOnCam) {
    PeerLiveSender sender(device.peer(), {});
    // Ten pictures with key pictures at 0 and 5. The tag letter is what later tells which clip a
    // picture came from.
    sender.setCameraClip(u"back"_s, splitLiveClip(annexBClip('B', 10, 5)));
    sender.setCameraClip(u"front"_s, splitLiveClip(annexBClip('F', 10, 5)));
    sender.script().frameIntervalMs = 10;
    QList<std::pair<quint32, QString>> started;
    QList<std::pair<QString, int>> switched;
    QList<quint32> ended;
    QObject::connect(&sender, &PeerLiveSender::sessionStarted,
                     [&](quint32 sid, const QString &camera) { started.append({sid, camera}); });
    QObject::connect(&sender, &PeerLiveSender::cameraSwitched,
                     [&](const QString &camera, int epoch) { switched.append({camera, epoch}); });
    QObject::connect(&sender, &PeerLiveSender::sessionEnded, [&](quint32 sid) { ended.append(sid); });

    QJsonObject r = request();
    r.insert(u"cam"_s, u"front"_s);
    ASSERT_NO_FATAL_FAILURE(publish(r));
    ASSERT_TRUE(answer());
    app.sendTo(app.seal(kStart, {}), devicePort());
    // Twelve pictures are one pass through the ten-picture clip and two more, enough to see it
    // start over.
    ASSERT_TRUE(waitUntil([&] {
        app.drain();
        return picturesIn(app.inbox).size() >= 12;
    }));
    QList<LivePicture> pictures = picturesIn(app.inbox);
    EXPECT_EQ(started, (QList<std::pair<quint32, QString>>{{kSession, u"front"_s}}));
    EXPECT_EQ(sender.currentCamera(), u"front"_s);
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pictures[i].tag, 'F');
        // The eleventh picture, i = 10, has to be index 0 again.
        EXPECT_EQ(pictures[i].index, i % 10) << "looped from the start";
        EXPECT_EQ(pictures[i].key, i % 5 == 0);
        EXPECT_EQ(pictures[i].epoch, 0);
    }

    // The rear camera, epoch 1: from the rear clip's first key picture on.
    qsizetype mark = app.inbox.size();
    app.sendTo(app.seal(kCam, camPayload("back", 1)), devicePort());
    app.sendTo(app.seal(kCam, camPayload("back", 1)), devicePort());  // a resend changes nothing
    // `mark` is captured by reference, so moving it for the next switch also moves where this
    // looks. Filtering by epoch drops pictures of the old camera that were still on their way.
    auto inEpoch = [&](int epoch) {
        QList<LivePicture> out;
        for (const LivePicture &p : picturesIn(app.inbox, mark))
            if (p.epoch == epoch) out.append(p);
        return out;
    };
    ASSERT_TRUE(waitUntil([&] {
        app.drain();
        return inEpoch(1).size() >= 7;
    }));
    pictures = inEpoch(1);
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(pictures[i].tag, 'B');
        EXPECT_EQ(pictures[i].index, i);
        EXPECT_EQ(pictures[i].key, i % 5 == 0);
    }
    // At least twelve front pictures came before, so a stream that restarted its numbering on the
    // switch would fail here.
    for (const LivePicture &p : picturesIn(app.inbox, mark))
        if (p.epoch == 1) EXPECT_GT(p.seq, 12u) << "the numbering goes on";
    // One entry although the request was sent twice: the repeated epoch is not a second switch.
    EXPECT_EQ(switched, (QList<std::pair<QString, int>>{{u"back"_s, 1}}));
    EXPECT_EQ(sender.currentCamera(), u"back"_s);

    // A camera without a clip (and no clip for every other camera): the
    // rear clip goes on, from its next key picture, in the new epoch.
    mark = app.inbox.size();
    app.sendTo(app.seal(kCam, camPayload("left_pillar", 2)), devicePort());
    ASSERT_TRUE(waitUntil([&] {
        app.drain();
        return !inEpoch(2).isEmpty();
    }));
    EXPECT_EQ(inEpoch(2).first().tag, 'B');
    // The decoder can only join at a key picture, so the new epoch has to begin with one even
    // though the clip stays the same.
    EXPECT_TRUE(inEpoch(2).first().key);
    EXPECT_EQ(sender.currentCamera(), u"back"_s);

    app.sendTo(app.seal(kLStop, {}), devicePort());
    ASSERT_TRUE(waitUntil([&] { return !ended.isEmpty(); }));
    EXPECT_EQ(ended, QList<quint32>{kSession});
    EXPECT_FALSE(sender.streaming());
}

// The device program serves "p2p_live" with the clips of --live-clip (here a
// folder of CAMERA.h264 files) and prints what the sessions do; bad clips
// are refused before it starts.
TEST_F(PeerSimTest, TheDeviceProgramServesEachCamerasLiveClip) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto write = [&](const QString &name, const QByteArray &bytes) {
        QFile f(dir.filePath(name));
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    ASSERT_TRUE(QDir(dir.path()).mkdir(u"live"_s) && QDir(dir.path()).mkdir(u"empty"_s));
    ASSERT_TRUE(write(u"live/front.h264"_s, annexBClip('F', 10, 5)));
    ASSERT_TRUE(write(u"live/back.h264"_s, annexBClip('B', 10, 5)));
    // A single slice that is not an IDR one: valid to read, but with nothing a stream could start
    // from.
    ASSERT_TRUE(write(u"nokey.h264"_s, QByteArray("\x00\x00\x00\x01\x41\x01\x02", 7)));

    // Another device id than the fixture's, so that the device already running in this process
    // does not answer the program's requests.
    const QStringList base{u"--uid"_s,       kPeerSimUid,         u"--device-id"_s,
                           u"dev7"_s,        u"--port"_s,         QString::number(broker.port()),
                           u"--username"_s,  u"device"_s,         u"--password"_s,
                           u"device-pass"_s, u"--heartbeat-ms"_s, u"0"_s,
                           u"--quiet"_s};
    struct Case {
        const char *name;
        QStringList args;
        QByteArray error;
    };
    const Case cases[] = {
        {"no peer side", {u"--no-p2p"_s, u"--live-clip"_s, dir.filePath(u"live"_s)}, "--no-p2p excludes"},
        {"missing file", {u"--live-clip"_s, u"front="_s + dir.filePath(u"none.h264"_s)}, "cannot read"},
        {"no key picture", {u"--live-clip"_s, dir.filePath(u"nokey.h264"_s)}, "holds no H.264 key picture"},
        {"bad camera", {u"--live-clip"_s, u"Front Cam="_s + dir.filePath(u"live/front.h264"_s)}, "bad camera name"},
        {"empty folder", {u"--live-clip"_s, dir.filePath(u"empty"_s)}, "no CAMERA.h264 in"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QProcess bad;
        bad.start(QStringLiteral(RAVO_DEVICESIM_BINARY), base + c.args);
        // A bad clip has to end the program by itself; one that went on to serve would run into
        // this limit.
        ASSERT_TRUE(bad.waitForFinished(10000));
        EXPECT_EQ(bad.exitCode(), 2);
        EXPECT_TRUE(bad.readAllStandardError().contains(c.error));
    }

    ASSERT_TRUE(probe->subscribe(u"devices/dev7/up/p2p"_s));
    QProcess program;
    program.start(QStringLiteral(RAVO_DEVICESIM_BINARY),
                  base + QStringList{u"--v6"_s, u"0"_s, u"--live-clip"_s, dir.filePath(u"live"_s)});
    ASSERT_TRUE(program.waitForStarted(5000));
    QByteArray out;
    // Reading takes the output away from the process, so it is collected in `out`. A line that was
    // printed earlier is found at once, and lines may arrive in pieces.
    auto printedLine = [&](const QByteArray &line) {
        return waitUntil(
            [&] {
                out += program.readAllStandardOutput();
                return out.contains(line);
            },
            10000);
    };
    // The request may only go out once the program is on the broker, or nobody would be there to
    // take it.
    ASSERT_TRUE(printedLine("connected\n")) << out.toStdString() << program.readAllStandardError().toStdString();
    EXPECT_TRUE(out.contains("live clips 2\n")) << out.toStdString();

    QJsonObject r = request();
    r.insert(u"cam"_s, u"front"_s);
    ASSERT_TRUE(probe->publish(u"devices/dev7/down/cmd"_s, QJsonDocument(r).toJson(QJsonDocument::Compact), 1, false));
    ASSERT_TRUE(probe->waitForTopic(u"devices/dev7/up/p2p"_s, 10000));
    const QJsonObject a = QJsonDocument::fromJson(probe->messagesOn(u"devices/dev7/up/p2p"_s).first().payload).object();
    ASSERT_EQ(a.value(u"ok"_s).toInt(), 1) << QJsonDocument(a).toJson().toStdString();
    // There is no device object to ask for the port of another process, so it is taken from the
    // answer, after the last colon.
    const quint16 port = quint16(a.value(u"c4"_s).toString().section(u':', -1).toUInt());
    // Text that is not a number also converts to 0, so this catches a missing or malformed
    // endpoint.
    ASSERT_NE(port, 0);
    // No hello first: an authentic start is enough to open the stream.
    app.sendTo(app.seal(kStart, {}), port);
    ASSERT_TRUE(waitUntil([&] {
        app.drain();
        return !picturesIn(app.inbox).isEmpty();
    }));
    EXPECT_EQ(picturesIn(app.inbox).first().tag, 'F');
    // Waits for the end of the line, so the full line with the session id can then be checked
    // without waiting again.
    EXPECT_TRUE(printedLine(" cam=front\n")) << out.toStdString();
    EXPECT_TRUE(out.contains("live start " + kSessionText.toLatin1() + " cam=front\n")) << out.toStdString();

    const qsizetype mark = app.inbox.size();
    app.sendTo(app.seal(kCam, camPayload("back", 1)), port);
    ASSERT_TRUE(waitUntil([&] {
        app.drain();
        const QList<LivePicture> after = picturesIn(app.inbox, mark);
        // Front pictures of epoch 0 may still follow the request, so it waits for the first
        // picture of the new epoch and not for just any picture.
        return std::any_of(after.cbegin(), after.cend(), [](const LivePicture &p) { return p.epoch == 1; });
    }));
    for (const LivePicture &p : picturesIn(app.inbox, mark))
        if (p.epoch == 1) EXPECT_EQ(p.tag, 'B');
    EXPECT_TRUE(printedLine("live cam back epoch=1\n")) << out.toStdString();

    app.sendTo(app.seal(kLStop, {}), port);
    EXPECT_TRUE(printedLine("live end " + kSessionText.toLatin1() + "\n")) << out.toStdString();
    // The program serves until it is stopped. Waiting after the kill lets it be gone before the
    // process object and the clip folder are cleaned up.
    program.kill();
    program.waitForFinished(5000);
}

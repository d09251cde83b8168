// The peer-to-peer session end to end: a real broker, the cloud and device
// stand-ins (the device's peer side answering and punching on loopback), a
// real STUN server, and the loopback relay where a NAT or a fault is needed.
#include "p2p/p2p_download.h"
#include "p2p/p2p_gate.h"
#include "p2p/p2p_session.h"

#include "cloud/app_auth_api.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/app_presence_heartbeat.h"
#include "p2p/p2p_net_memory.h"
#include "p2p/p2p_stun.h"
#include "peer_file_sender.h"
#include "support/bus_device_session.h"
#include "support/cloud_test_env.h"
#include "support/coturn_fixture.h"
#include "support/devicesim_fixture.h"
#include "support/fake_clock.h"
#include "support/loopback_stun.h"
#include "support/mosquitto_fixture.h"
#include "support/p2p_open.h"
#include "support/printed_lines.h"
#include "support/stub_mqtt_session.h"
#include "support/task_runner.h"
#include "support/tcp_proxy.h"
#include "support/temp_home.h"
#include "support/udp_relay.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QUdpSocket>

#include <memory>
#include <stdexcept>
#include <string>

using namespace Qt::Literals::StringLiterals;


namespace {

// Readable comparisons.
std::string stdText(const QString &text) { return text.toStdString(); }

// Inodes of the UDP sockets this process holds: its descriptors matched
// against the kernel's UDP tables.
QSet<QString> udpSocketInodes() {
    QSet<QString> udp;
    for (const char *table : {"/proc/net/udp", "/proc/net/udp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QList<QByteArray> lines = f.readAll().split('\n');
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> cols = lines[i].simplified().split(' ');
            if (cols.size() > 9) udp.insert(QString::fromLatin1(cols[9]));
        }
    }
    QSet<QString> mine;
    const QDir fds(u"/proc/self/fd"_s);
    for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
        static const QRegularExpression inode(u"socket:\\[(\\d+)\\]$"_s);
        const QRegularExpressionMatch m = inode.match(QFile::symLinkTarget(fds.filePath(fd)));
        if (m.hasMatch() && udp.contains(m.captured(1))) mine.insert(m.captured(1));
    }
    return mine;
}

bool ipv6LoopbackWorks() {
    QUdpSocket probe;
    return probe.bind(QHostAddress(QHostAddress::LocalHostIPv6), 0);
}

// A datagram as the device seals it, with the sequence number the test picks.
QByteArray sealedDevicePacket(const QByteArray &key, quint32 session, quint8 type, quint32 seq,
                              const QByteArray &payload = {}) {
    return devicesim::PeerCipher::sealWith(key, devicesim::PeerCipher::kDeviceDirection,
                                           devicesim::peerHeader(type, session, seq), payload);
}

// A device session whose link looks up and whose publish of the peer
// request throws.
class ThrowingMqttSession : public StubMqttSession {
public:
    explicit ThrowingMqttSession(QString uid, bool isUp = true) : StubMqttSession(std::move(uid)) { connected = isUp; }
    QCoro::Task<AppMqttCommandResult> publishP2pCommand(OrderedJson) override {
        throw std::runtime_error("encoder exploded");
        co_return {};
    }
    bool clearPresenceKeys(const QStringList &) override { return false; }
};

class P2pSessionTest : public ::testing::Test {
public:
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        if (!CoturnFixture::available()) GTEST_SKIP() << "coturn (turnserver) is not installed";
        resetPeerToPeerServicesForTests();
        QString error;
        ASSERT_TRUE(coturn.start(&error)) << error.toStdString();
        ASSERT_TRUE(silent.bind(QHostAddress(QHostAddress::LocalHost), 0));
        // Two servers answer, so the verdict and the count do not depend on
        // how fast the answers come.
        setStun({coturn.port(), coturn.port()});
        ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) << error.toStdString();
        // The device answers hellos but does not punch first, so which packet
        // locks the session is up to each test.
        world.device().peer().settings().punch = false;
        env = std::make_unique<CloudTestEnv>(world.cloudInstance());
        AppAuthApi::setCurrent(AppUserSession(world.token(), world.phone(), world.phone(), u"user"_s, {world.uid()},
                                              AppMembership::defaults()));
    }
    void TearDown() override {
        link.reset();
        world.device().peer().closeAll();
        AppPresenceHeartbeat::resetForTests();
        DeviceStorageApi::resetForTests();
        AppAuthApi::resetForTests();
        resetAppMqttSessionForTests();
        AppDeviceEventBus::resetForTests();
        resetStunServersForTests();
    }

    // The device session as the home screen wires it: every parsed message
    // goes to the event bus the peer-to-peer session reads.
    void connectDevice() {
        link = std::make_unique<BusDeviceSession>(world.uid());
        session = link->session();
        ASSERT_TRUE(link->status().connected) << link->status().message.toStdString();
    }

    // All four servers on loopback: a blank one would mean a public server.
    void setStun(const QList<quint16> &ports) {
        for (int i = 0; i < P2pStunServers::kServerCount; ++i) {
            Prefs::setString(P2pStunServers::hostKey(i + 1), u"127.0.0.1"_s);
            Prefs::setInt(P2pStunServers::portKey(i + 1), ports.value(i, silent.localPort()));
        }
        resetStunServersForTests();
    }

    P2pSessionOptions options(const QString &kind = u"live"_s) {
        P2pSessionOptions o;
        o.kind = kind;
        o.uid = world.uid();
        o.mqtt = DeviceStorageApi::mqttSessionFor(world.uid());
        o.isCancelled = [] { return false; };
        return o;
    }

    std::shared_ptr<P2pOpenOutcome> start(P2pSessionOptions o) {
        auto out = std::make_shared<P2pOpenOutcome>();
        startDetached(driveP2pOpen(std::move(o), out));
        return out;
    }

    std::unique_ptr<P2pSession> openOk(P2pSessionOptions o) {
        auto out = start(std::move(o));
        EXPECT_TRUE(waitUntil([&] { return out->done; }, 20'000));
        EXPECT_FALSE(out->failure) << (out->failure ? out->failure->text().toStdString() : std::string());
        EXPECT_TRUE(out->otherError.isEmpty()) << out->otherError.toStdString();
        return std::move(out->session);
    }

    QJsonObject lastRequest() {
        const QList<QJsonObject> r = world.device().peer().requests();
        return r.isEmpty() ? QJsonObject{} : r.last();
    }

    TempHome home;
    FakeClock clock;
    CoturnFixture coturn;
    QUdpSocket silent;  // a STUN server that never answers
    DeviceWorld world;
    std::unique_ptr<CloudTestEnv> env;
    std::unique_ptr<BusDeviceSession> link;
    QPointer<AppMqttSession> session;
};

TEST_F(P2pSessionTest, OpensOverIpv4ThroughTheStunMappedEndpointAndSpeaksBothWays) {
    ASSERT_NO_FATAL_FAILURE(connectDevice());
    std::unique_ptr<P2pSession> s = openOk(options());
    ASSERT_TRUE(s);

    EXPECT_EQ(s->lockedLabel(), u"v4"_s);
    EXPECT_EQ(s->openLabels(), QStringList{u"v4"_s});
    EXPECT_EQ(stdText(QString::fromUtf8(s->stats.toJson())),
              stdText(uR"({"app_nat":"cone","stun_ok":2,"cand":"v4","hold":1000,"mcu_nat":"","via":"v4"})"_s));
    const QJsonObject request = lastRequest();
    EXPECT_EQ(request.keys().size(), 9);
    EXPECT_EQ(request.value(u"cmd"_s).toString(), u"p2p_live"_s);
    EXPECT_EQ(request.value(u"sid"_s).toString(), u"%1"_s.arg(s->sid, 8, 16, QChar(u'0')));
    EXPECT_EQ(request.value(u"c4"_s).toString(), u"127.0.0.1:%1"_s.arg(s->openPorts().value(0)));
    EXPECT_EQ(request.value(u"sta"_s).toString(), u"127.0.0.1:%1"_s.arg(coturn.port()));
    EXPECT_EQ(request.value(u"cam"_s).toString(), u"front"_s);
    EXPECT_EQ(request.value(u"hold"_s).toInt(), 1000);
    EXPECT_FALSE(request.contains(u"c6a"_s));
    EXPECT_TRUE(printed(u"[P2P] punched sid=%1 via=v4"_s.arg(request.value(u"sid"_s).toString())));

    // Both directions over the locked path.
    QList<P2pPacket> got;
    QObject::connect(s.get(), &P2pSession::packets, s.get(), [&got](const P2pPacket &p) { got << p; });
    ASSERT_TRUE(s->send(P2pPacketType::start, QByteArray("go")));
    devicesim::PeerSim &peer = world.device().peer();
    ASSERT_TRUE(waitUntil([&] {
        for (const devicesim::PeerReceived &r : peer.received(s->sid))
            if (r.type == 3) return r.payload == "go";
        return false;
    }));
    ASSERT_TRUE(peer.sendPacket(s->sid, 9, "frame"));
    ASSERT_TRUE(waitUntil([&] { return !got.isEmpty(); }));
    EXPECT_EQ(got.first().type, 9);
    EXPECT_EQ(got.first().payload, "frame");
    EXPECT_EQ(s->lastSeq, got.first().seq);

    // At the counter's end the cipher refuses to seal, and nothing is sent.
    const qint64 sentBefore = s->txPackets;
    s->cipher().setSendSeqForTests(0xFFFFFFFFu);
    EXPECT_FALSE(s->send(P2pPacketType::lAck));
    EXPECT_EQ(s->txPackets, sentBefore);

    bool ended = false;
    QObject::connect(s.get(), &P2pSession::packetsEnded, s.get(), [&ended] { ended = true; });
    s->close();
    s->close();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(s->closed);
    EXPECT_FALSE(s->send(P2pPacketType::lAck));
    EXPECT_TRUE(s->openLabels().isEmpty());
}

TEST_F(P2pSessionTest, OpensOverIpv6LoopbackHandedToOpen) {
    if (!ipv6LoopbackWorks()) GTEST_SKIP() << "IPv6 loopback (::1) cannot be bound on this machine";
    setStun({});  // no public IPv4 endpoint: the IPv6 path alone
    world.device().peer().settings().v6 = true;
    ASSERT_NO_FATAL_FAILURE(connectDevice());
    P2pSessionOptions o = options(u"get"_s);
    // An address this computer does not have cannot be bound and is left
    // out (the next bound socket is still "v6"); the same /64 twice gives
    // one socket.
    o.v6Addresses = {u"2001:db8::1"_s, u"::1"_s, u"::1"_s};
    o.path = u"/tf/a.mp4"_s;
    o.size = 1234;
    const int answerWaits = clock.singleShotsArmed(P2pSession::kAnswerWaitMs);
    auto out = start(std::move(o));
    // The STUN round waits its whole time for servers that never answer.
    // The clock stops once the answer is awaited: moved on while the request
    // is still on its way to the device, it would end that wait first.
    ASSERT_TRUE(waitUntil([&] {
        if (!out->done && clock.singleShotsArmed(P2pSession::kAnswerWaitMs) == answerWaits) clock.advance(100);
        return out->done;
    }, 20'000));
    ASSERT_FALSE(out->failure) << out->failure->text().toStdString();
    std::unique_ptr<P2pSession> s = std::move(out->session);
    EXPECT_TRUE(printed(u"[P2P] bind 2001:db8::1 failed: "_s));
    EXPECT_EQ(s->lockedLabel(), u"v6"_s);
    EXPECT_EQ(s->openLabels(), QStringList{u"v6"_s});
    EXPECT_EQ(stdText(QString::fromUtf8(s->stats.toJson())),
              stdText(uR"({"app_nat":"","stun_ok":0,"cand":"v6","mcu_nat":"","via":"v6"})"_s));
    const QJsonObject request = lastRequest();
    EXPECT_EQ(request.value(u"c6a"_s).toString(), u"[::1]:%1"_s.arg(s->openPorts().value(0)));
    EXPECT_FALSE(request.contains(u"c6b"_s));
    EXPECT_FALSE(request.contains(u"c4"_s));
    EXPECT_FALSE(request.contains(u"hold"_s));
    EXPECT_EQ(request.value(u"src"_s).toString(), u"tf"_s);
    EXPECT_EQ(request.value(u"path"_s).toString(), u"/tf/a.mp4"_s);
    EXPECT_EQ(request.value(u"size"_s).toInteger(), 1234);
    EXPECT_TRUE(s->peerAddress && s->peerAddress->isEqual(QHostAddress(QHostAddress::LocalHostIPv6)));
    s->close();
}

TEST_F(P2pSessionTest, WithBothPathsTheFirstAuthenticPacketWinsAndTheOtherSocketCloses) {
    if (!ipv6LoopbackWorks()) GTEST_SKIP() << "IPv6 loopback (::1) cannot be bound on this machine";
    world.device().peer().settings().v6 = true;
    ASSERT_NO_FATAL_FAILURE(connectDevice());
    P2pSessionOptions o = options();
    o.v6Addresses = {u"::1"_s};
    const QSet<QString> before = udpSocketInodes();
    std::unique_ptr<P2pSession> s = openOk(std::move(o));
    ASSERT_TRUE(s);
    const QJsonObject request = lastRequest();
    EXPECT_TRUE(request.contains(u"c6a"_s));
    EXPECT_TRUE(request.contains(u"c4"_s));
    EXPECT_FALSE(request.contains(u"hold"_s));
    EXPECT_EQ(s->stats.value(u"cand"_s).toString(), u"v6v4"_s);
    EXPECT_EQ(s->openLabels(), QStringList{s->lockedLabel()});
    // One socket of the session left open.
    world.device().peer().closeAll();
    const QSet<QString> after = udpSocketInodes();
    EXPECT_EQ((after - before).size(), 1);
    s->close();
    EXPECT_TRUE((udpSocketInodes() - before).isEmpty());
}

TEST_F(P2pSessionTest, EverySessionPutsAFreshIdAndKeyOnTheWire) {
    ASSERT_NO_FATAL_FAILURE(connectDevice());
    QSet<QString> sids, keys;
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<P2pSession> s = openOk(options());
        ASSERT_TRUE(s);
        const QJsonObject r = lastRequest();
        const QString sid = r.value(u"sid"_s).toString();
        const QString k = r.value(u"k"_s).toString();
        EXPECT_EQ(sid.size(), 8);
        EXPECT_EQ(sid.toUInt(nullptr, 16), s->sid);
        EXPECT_EQ(s->sid & 1u, 1u);
        EXPECT_LT(s->sid, 0x80000000u);
        EXPECT_TRUE(QRegularExpression(u"^[0-9a-f]{64}$"_s).match(k).hasMatch()) << k.toStdString();
        sids << sid;
        keys << k;
        s->close();
    }
    EXPECT_EQ(sids.size(), 3);
    EXPECT_EQ(keys.size(), 3);
    // The key is never printed.
    for (const QString &k : keys) EXPECT_FALSE(printed(k));
}


// A device port past 65535 would reach another port once cut to 16 bits:
// such a candidate is no target.
TEST_F(P2pSessionTest, ADevicePortPast65535IsNoTarget) {
    if (!ipv6LoopbackWorks()) GTEST_SKIP() << "IPv6 loopback (::1) cannot be bound on this machine";
    devicesim::PeerSim &peer = world.device().peer();
    peer.settings().v6 = true;
    peer.settings().answerExtra = QJsonObject{{u"c6"_s, u"[::1]:65537"_s}, {u"c4"_s, QJsonValue::Null}};
    ASSERT_NO_FATAL_FAILURE(connectDevice());
    P2pSessionOptions o = options();
    o.v6Addresses = {u"::1"_s};
    auto out = start(std::move(o));
    ASSERT_TRUE(waitUntil([&] { return out->done; }, 15'000));
    ASSERT_TRUE(out->failure);
    EXPECT_EQ(stdText(out->failure->code), "answer_no_cand");
    EXPECT_EQ(stdText(out->failure->detail.value_or(u"-"_s)), "c6=[::1]:65537 c4=");
}

// Between the lock and the end of punching (the device's first authentic
// packet is a data packet, which locks without ending the punch), and after
// `open` returned: what the session takes, drops and refuses.
TEST_F(P2pSessionTest, AfterTheLockOnlyTheLockedSocketCountsAndJunkIsRefused) {
    if (!ipv6LoopbackWorks()) GTEST_SKIP() << "IPv6 loopback (::1) cannot be bound on this machine";
    devicesim::PeerSim &peer = world.device().peer();
    peer.settings().v6 = true;
    peer.settings().answerHellos = false;
    ASSERT_NO_FATAL_FAILURE(connectDevice());
    P2pSessionOptions o = options();
    o.v6Addresses = {u"::1"_s};
    auto out = start(std::move(o));

    // Punching has begun once the device has a hello.
    quint32 sid = 0;
    ASSERT_TRUE(waitUntil([&] {
        const QJsonObject r = lastRequest();
        sid = r.value(u"sid"_s).toString().toUInt(nullptr, 16);
        return sid != 0 && !peer.received(sid).isEmpty();
    }, 15'000));
    const QJsonObject request = lastRequest();
    const QByteArray key = QByteArray::fromHex(request.value(u"k"_s).toString().toLatin1());
    const quint16 v4Port = quint16(request.value(u"c4"_s).toString().section(u':', -1).toUInt());
    const quint16 v6Port = quint16(P2pSession::_parsePort(request.value(u"c6a"_s).toString()));
    ASSERT_NE(v4Port, 0);
    ASSERT_NE(v6Port, 0);

    QUdpSocket t1, t2, t6;
    ASSERT_TRUE(t1.bind(QHostAddress(QHostAddress::LocalHost), 0));
    ASSERT_TRUE(t2.bind(QHostAddress(QHostAddress::LocalHost), 0));
    ASSERT_TRUE(t6.bind(QHostAddress(QHostAddress::LocalHostIPv6), 0));
    const QHostAddress v4(QHostAddress::LocalHost), v6(QHostAddress::LocalHostIPv6);
    const QByteArray stunLike = stunBindingRequest(QByteArray(12, 'T'));
    const QByteArray junk(40, char(0xFF));

    // Before the lock: STUN after the probe is only logged; junk is refused.
    t1.writeDatagram(stunLike, v4, v4Port);
    for (int i = 0; i < 3; ++i) t1.writeDatagram(junk, v4, v4Port);
    t1.writeDatagram(sealedDevicePacket(key, sid, 9, 1, "frame"), v4, v4Port);
    const QString from1 = u"[P2P] rx v4 from 127.0.0.1:%1 len="_s.arg(t1.localPort());
    ASSERT_TRUE(waitUntil([&] { return printed(from1 + u"%1 ok type=9"_s.arg(28 + 5)); }));
    EXPECT_TRUE(printed(from1 + u"20 late stun"_s));
    EXPECT_EQ(printedCount(from1 + u"40 rejected"_s), 3);
    EXPECT_FALSE(out->done) << "a data packet locks without ending the punch";

    // Locked to v4: an authentic packet on the IPv6 socket is dropped.
    t6.writeDatagram(sealedDevicePacket(key, sid, 9, 2, "other"), v6, v6Port);
    pumpEvents(50);
    EXPECT_FALSE(out->done);
    t1.writeDatagram(sealedDevicePacket(key, sid, 2, 3), v4, v4Port);
    ASSERT_TRUE(waitUntil([&] { return out->done; }));
    ASSERT_FALSE(out->failure) << out->failure->text().toStdString();
    std::unique_ptr<P2pSession> s = std::move(out->session);
    EXPECT_EQ(s->lockedLabel(), u"v4"_s);
    EXPECT_EQ(s->openLabels(), QStringList{u"v4"_s});
    EXPECT_EQ(s->peerPort, t1.localPort());
    EXPECT_EQ(s->rxPackets, 2);
    EXPECT_EQ(s->rxRejected, 3);
    EXPECT_EQ(s->lastSeq, 3u);
    // The lock is answered on the locked path.
    EXPECT_TRUE(waitUntil([&] { return t1.hasPendingDatagrams(); }));

    // After open: 100 junk datagrams are counted and dropped; a new source
    // port with an authentic packet is heard; STUN is never opened.
    QList<P2pPacket> got;
    QObject::connect(s.get(), &P2pSession::packets, s.get(), [&got](const P2pPacket &p) { got << p; });
    for (int i = 0; i < 100; ++i) t1.writeDatagram(junk, v4, v4Port);
    t1.writeDatagram(stunLike, v4, v4Port);
    t2.writeDatagram(sealedDevicePacket(key, sid, 9, 4, "new port"), v4, v4Port);
    ASSERT_TRUE(waitUntil([&] { return !got.isEmpty(); }));
    EXPECT_EQ(s->rxRejected, 103);
    EXPECT_EQ(s->rxPackets, 3);
    EXPECT_EQ(got.size(), 1);
    EXPECT_EQ(got.first().payload, "new port");
    EXPECT_EQ(s->lastSeq, 4u);
    EXPECT_EQ(s->peerPort, t1.localPort()) << "the endpoint is fixed at the lock";
    EXPECT_EQ(s->echoDelayMs(), 0);
    clock.advance(70'000);
    EXPECT_EQ(s->echoDelayMs(), 65535);
    clock.setWallMs(clock.wallMs() - 100'000);
    EXPECT_EQ(s->echoDelayMs(), 0);
    s->close();
}

// A device that punches the moment it knows its endpoints: its first hello
// reaches the app on one family before the answer does, and the answer then
// gives that family no usable target. The session must lock on the family
// the answer does give, and a whole file must come over it.
struct EarlyHelloRow {
    const char *name;
    const char *earlyFamily;  // where the device's first hello arrives
    QJsonObject answerExtra;  // spoils the answer's endpoint of that family
    const char *via;          // the path the session must take

    friend void PrintTo(const EarlyHelloRow &row, std::ostream *os) { *os << row.name; }
};

class P2pSessionEarlyHelloTest : public P2pSessionTest, public ::testing::WithParamInterface<EarlyHelloRow> {
public:
    // The punch runs on the fake clock. Once the device has the app's hello
    // and has answered it, a second of real time is plenty for the answer
    // to lock the session; only then is the clock moved to the punch's end.
    void driveOpen(const std::shared_ptr<P2pOpenOutcome> &out) {
        const int punchWaits = clock.singleShotsArmed(P2pSession::kPunchWaitMs);
        QElapsedTimer sinceAppHello;
        waitUntil([&] {
            if (out->done) return true;
            if (!sinceAppHello.isValid()) {
                for (const devicesim::PeerReceived &r : world.device().peer().received())
                    if (r.type == devicesim::kHello) sinceAppHello.start();
            } else if (sinceAppHello.elapsed() > 1000 && clock.singleShotsArmed(P2pSession::kPunchWaitMs) > punchWaits) {
                clock.advance(P2pSession::kPunchWaitMs);
            }
            return out->done;
        }, 20'000);
    }
};

QCoro::Task<> driveReceive(P2pSession *session, qint64 size, P2pDownloadStats *stats,
                           std::shared_ptr<std::optional<QByteArray>> out, std::shared_ptr<QString> error) {
    try {
        auto receiving = P2pDownload::receive(session, size, [] { return false; }, {}, stats);
        out->emplace(co_await std::move(receiving));
    } catch (...) {
        *error = errorMessage(std::current_exception());
    }
}

TEST_P(P2pSessionEarlyHelloTest, LocksOnTheFamilyTheAnswerGivesAndCarriesAWholeFile) {
    if (!ipv6LoopbackWorks()) GTEST_SKIP() << "IPv6 loopback (::1) cannot be bound on this machine";
    const EarlyHelloRow &row = GetParam();
    const QString early = QString::fromLatin1(row.earlyFamily);
    const QString via = QString::fromLatin1(row.via);
    devicesim::PeerSim &peer = world.device().peer();
    peer.settings().v6 = true;
    peer.settings().earlyHellos = {early};
    peer.settings().answerExtra = row.answerExtra;
    devicesim::PeerFileSender sender(peer);
    QByteArray file(5 * 1024 + 77, Qt::Uninitialized);
    for (qsizetype i = 0; i < file.size(); ++i) file[i] = char(i * 31 + 7);
    sender.addFile(u"tf"_s, u"/TeslaCam/RecentClips/a-front.mp4"_s, file);
    ASSERT_NO_FATAL_FAILURE(connectDevice());

    P2pSessionOptions o = options(u"get"_s);
    o.v6Addresses = {u"::1"_s};
    o.src = u"tf"_s;
    o.path = u"/TeslaCam/RecentClips/a-front.mp4"_s;
    o.size = file.size();
    auto out = start(std::move(o));
    driveOpen(out);
    ASSERT_TRUE(out->done) << "open did not end";
    ASSERT_TRUE(out->otherError.isEmpty()) << out->otherError.toStdString();
    ASSERT_FALSE(out->failure) << out->failure->text().toStdString();
    std::unique_ptr<P2pSession> s = std::move(out->session);

    // The device's hello was there before the answer was read.
    const QStringList lines = printedLines();
    const auto firstLine = [&lines](const QString &text) {
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (lines[i].contains(text)) return i;
        return qsizetype(-1);
    };
    const qsizetype helloAt = firstLine(u"[P2P] rx %1 from "_s.arg(early));
    const qsizetype answerAt = firstLine(u"[P2P] answer sid="_s);
    ASSERT_GE(helloAt, 0);
    ASSERT_GE(answerAt, 0);
    EXPECT_LT(helloAt, answerAt);

    EXPECT_EQ(s->lockedLabel(), via);
    EXPECT_EQ(s->openLabels(), QStringList{via});
    EXPECT_EQ(stdText(QString::fromUtf8(s->stats.toJson())),
              stdText(uR"({"app_nat":"cone","stun_ok":2,"cand":"v6v4","mcu_nat":"","via":"%1"})"_s.arg(via)));
    const auto devicePeer = peer.lockedPeer(s->sid);
    ASSERT_TRUE(devicePeer);
    EXPECT_EQ(devicePeer->first.protocol() == QAbstractSocket::IPv6Protocol, via == u"v6"_s);

    P2pDownloadStats stats;
    auto bytes = std::make_shared<std::optional<QByteArray>>();
    auto error = std::make_shared<QString>();
    startDetached(driveReceive(s.get(), file.size(), &stats, bytes, error));
    // The three dones are 50 ms apart on the fake clock.
    waitUntil([&] {
        if (!bytes->has_value() && error->isEmpty()) clock.advance(P2pDownload::kAckTickMs);
        return bytes->has_value() || !error->isEmpty();
    }, 20'000);
    ASSERT_TRUE(error->isEmpty()) << error->toStdString();
    ASSERT_TRUE(bytes->has_value()) << "the transfer did not end";
    EXPECT_EQ(**bytes, file);
    EXPECT_EQ(stats.bytes, file.size());
    s->close();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, P2pSessionEarlyHelloTest,
    ::testing::Values(EarlyHelloRow{"ipv6_hello_first_ipv6_port_0", "v6", QJsonObject{{u"c6"_s, u"[::1]:0"_s}}, "v4"},
                      EarlyHelloRow{"ipv4_hello_first_no_ipv4_endpoint", "v4",
                                    QJsonObject{{u"c4"_s, QJsonValue::Null}}, "v6"}),
    [](const auto &info) { return std::string(info.param.name); });

class P2pSessionFailureTest;

// One way of failing: what the test arranges, and what `open` must leave.
struct FailureRow {
    const char *name;
    std::function<void(P2pSessionFailureTest &t, P2pSessionOptions &o)> arrange;
    QString code;
    std::optional<QString> detail;  // none: no detail; "*": any non-empty text
    QString stats;                  // the failure's statistics as JSON text
    bool memoryWritten = false;
    bool published = true;  // whether the device saw a request
};

class P2pSessionFailureTest : public P2pSessionTest, public ::testing::WithParamInterface<FailureRow> {
public:
    void TearDown() override {
        // The presence link that came up through the proxy after the cut
        // closes cleanly, and its connection lingers until the broker's close
        // comes back through the proxy. The proxy runs on this thread, which
        // the presence reset blocks while it waits for the worker: closed
        // first, it ends that connection at once.
        proxy.reset();
        P2pSessionTest::TearDown();
    }

    // Moves the fake clock only where the row's flow waits on it, and only
    // once the real parties have done their part.
    void driveClock(const std::shared_ptr<P2pOpenOutcome> &out) {
        int answerWaits = clock.singleShotsArmed(P2pSession::kAnswerWaitMs);
        const int punchWaits = clock.singleShotsArmed(P2pSession::kPunchWaitMs);
        std::optional<qint64> punchEnd;
        bool stunAnswered = false;
        const devicesim::PeerSim &peer = world.device().peer();
        waitUntil([&] {
            if (out->done) return true;
            if (clock.singleShotsArmed(P2pSession::kPunchWaitMs) > punchWaits) {
                if (!punchEnd) punchEnd = clock.monotonicMs() + P2pSession::kPunchWaitMs;
                if (tickPunch && clock.monotonicMs() < *punchEnd)
                    clock.advance(std::min(P2pSession::kPunchTickMs, *punchEnd - clock.monotonicMs()));
            } else if (clock.singleShotsArmed(P2pSession::kAnswerWaitMs) > answerWaits) {
                // Only a device that has the request and never answers this
                // session leaves the wait to time out.
                if (answerIgnored ? !peer.answers().isEmpty() : (answerSilent && !peer.requests().isEmpty())) {
                    clock.advance(P2pSession::kAnswerWaitMs);
                    answerWaits = clock.singleShotsArmed(P2pSession::kAnswerWaitMs);
                }
            } else if (advanceStun) {
                clock.advance(50);
            } else if (holdStun && session && !session->isConnected() && relay &&
                       relay->forwarded(UdpRelay::Direction::ToClient) >= 1) {
                // The answer is in the socket's queue: one more turn of the
                // loop reads it before the round is ended.
                if (stunAnswered) {
                    holdStun = false;
                    clock.advance(P2pStunProbe::kRunMs);
                }
                stunAnswered = true;
            }
            return out->done;
        }, 30'000);
    }

    bool noMqtt = false;       // the device has no session at all
    bool advanceStun = false;  // STUN servers that never answer
    bool holdStun = false;     // the round runs until the broker link is down
    bool tickPunch = false;    // the punch phase runs on the clock
    bool answerSilent = false;   // the device never answers
    bool answerIgnored = false;  // the device answers, but not this session
    std::unique_ptr<UdpRelay> relay;
    std::unique_ptr<TcpProxy> proxy;
    std::unique_ptr<ThrowingMqttSession> fake;
};

TEST_P(P2pSessionFailureTest, RaisesItsCodeWithStatsAndLeavesNoSocket) {
    const FailureRow &row = GetParam();
    P2pSessionOptions o = options();
    o.mqtt = nullptr;
    ASSERT_NO_FATAL_FAILURE(row.arrange(*this, o));
    if (!o.mqtt && !noMqtt) o.mqtt = DeviceStorageApi::mqttSessionFor(world.uid());
    const QJsonObject memoryBefore = P2pNetMemory::load();
    const QSet<QString> before = udpSocketInodes();

    auto out = start(std::move(o));
    driveClock(out);
    ASSERT_TRUE(out->done);
    ASSERT_TRUE(out->otherError.isEmpty()) << out->otherError.toStdString();
    ASSERT_TRUE(out->failure) << "open succeeded";
    const P2pFailure &f = *out->failure;
    EXPECT_EQ(stdText(f.code), stdText(row.code));
    if (row.detail && *row.detail == u"*"_s)
        EXPECT_TRUE(f.detail && !f.detail->isEmpty());
    else
        EXPECT_EQ(f.detail, row.detail);
    EXPECT_EQ(f.text(), f.detail ? u"P2pFailure(%1: %2)"_s.arg(f.code, *f.detail) : u"P2pFailure(%1)"_s.arg(f.code));
    EXPECT_EQ(stdText(QString::fromUtf8(f.stats.toJson())), stdText(row.stats));
    EXPECT_EQ(world.device().peer().requests().isEmpty(), !row.published);

    // The memory's writes are not awaited by open.
    pumpEvents(10);
    const QJsonObject memoryAfter = P2pNetMemory::load();
    if (row.memoryWritten) {
        const QString key = *P2pNetMemory::keyFor(world.uid(), std::nullopt, u"127.0.0.1:1"_s);
        EXPECT_EQ(memoryAfter.value(key).toObject().value(u"n"_s).toInt(), 1) << key.toStdString();
    } else {
        EXPECT_EQ(memoryAfter, memoryBefore);
    }

    // What the device and the relay opened is theirs; nothing of open's stays.
    world.device().peer().closeAll();
    relay.reset();
    const QSet<QString> after = udpSocketInodes();
    EXPECT_TRUE((after - before).isEmpty()) << (after - before).size() << " UDP socket(s) left behind";
}

const QString kStatsV4 = uR"({"app_nat":"cone","stun_ok":2,"cand":"v4","hold":1000})"_s;
const QString kStatsV4Answered = uR"({"app_nat":"cone","stun_ok":2,"cand":"v4","hold":1000,"mcu_nat":""})"_s;

INSTANTIATE_TEST_SUITE_P(
    Rows, P2pSessionFailureTest,
    ::testing::Values(
        FailureRow{"no_device_session",
                   [](P2pSessionFailureTest &t, P2pSessionOptions &) { t.noMqtt = true; }, u"skip_mqtt_down"_s,
                   std::nullopt, u"{}"_s, false, false},
        FailureRow{"device_session_down",
                   [](P2pSessionFailureTest &t, P2pSessionOptions &o) {
                       t.fake = std::make_unique<ThrowingMqttSession>(o.uid, /*connected=*/false);
                       o.mqtt = t.fake.get();
                   },
                   u"skip_mqtt_down"_s, std::nullopt, u"{}"_s, false, false},
        FailureRow{"stun_fail",
                   [](P2pSessionFailureTest &t, P2pSessionOptions &) {
                       t.setStun({});
                       t.advanceStun = true;
                       t.connectDevice();
                   },
                   u"stun_fail"_s, std::nullopt, uR"({"app_nat":"","stun_ok":0})"_s, false, false},
        FailureRow{"skip_net_failed",
                   [](P2pSessionFailureTest &t, P2pSessionOptions &o) {
                       t.connectDevice();
                       runTask(P2pNetMemory::noteFailure(P2pNetMemory::keyFor(o.uid, std::nullopt, u"127.0.0.1:9"_s)));
                   },
                   u"skip_net_failed"_s, std::nullopt, uR"({"app_nat":"cone","stun_ok":2,"cand":"v4"})"_s, false,
                   false},
        FailureRow{"skip_cmd_too_long",
                   [](P2pSessionFailureTest &t, P2pSessionOptions &o) {
                       t.connectDevice();
                       o.kind = u"get"_s;
                       o.path = QString(600, u'a');
                   },
                   u"skip_cmd_too_long"_s, std::nullopt, kStatsV4, false, false},
        FailureRow{"publish_failed",
                   [](P2pSessionFailureTest &t, P2pSessionOptions &) {
                       t.proxy = std::make_unique<TcpProxy>(t.world.broker().port());
                       t.world.cloud().setBroker(t.proxy->host(), t.proxy->port(), false);
                       t.connectDevice();
                       // One server answers (through the relay, which shows when
                       // it has), so the round lasts its whole time; the broker
                       // link is cut while it runs.
                       t.relay = std::make_unique<UdpRelay>(t.coturn.port());
                       t.setStun({t.relay->port()});
                       TcpProxy *proxy = t.proxy.get();
                       P2pStunServers::setLookupForTests(
                           [proxy](const QString &, std::function<void(QList<QHostAddress>)> done) {
                               proxy->cutAll();
                               done({QHostAddress(QHostAddress::LocalHost)});
                           });
                       t.holdStun = true;
                   },
                   u"publish_failed"_s, u"*"_s, uR"({"app_nat":"one","stun_ok":1,"cand":"v4","hold":1000})"_s, false,
                   false},
        FailureRow{"answer_timeout",
                   [](P2pSessionFailureTest &t, P2pSessionOptions &) {
                       t.world.device().peer().setScript({devicesim::PeerFault::NoAnswer});
                       t.answerSilent = true;
                       t.connectDevice();
                   },
                   u"answer_timeout"_s, std::nullopt, kStatsV4, false, true},
        FailureRow{"answer_err",
                   [](P2pSessionFailureTest &t, P2pSessionOptions &) {
                       t.world.device().peer().setScript({devicesim::PeerFault::ErrorAnswer, u"nofile"_s});
                       t.connectDevice();
                   },
                   u"answer_nofile"_s, std::nullopt, kStatsV4Answered, false, true},
        FailureRow{"answer_ok_as_text",
                   [](P2pSessionFailureTest &t, P2pSessionOptions &) {
                       t.world.device().peer().settings().answerExtra = QJsonObject{{u"ok"_s, u"1"_s}};
                       t.connectDevice();
                   },
                   u"answer_"_s, std::nullopt, kStatsV4Answered, false, true},
        FailureRow{"answer_of_another_session",
                   [](P2pSessionFailureTest &t, P2pSessionOptions &) {
                       t.world.device().peer().settings().answerExtra = QJsonObject{{u"sid"_s, u"00000002"_s}};
                       t.answerIgnored = true;
                       t.connectDevice();
                   },
                   u"answer_timeout"_s, std::nullopt, kStatsV4, false, true},
        FailureRow{"answer_no_cand",
                   [](P2pSessionFailureTest &t, P2pSessionOptions &) {
                       t.world.device().peer().setScript({devicesim::PeerFault::NoCandidates});
                       t.connectDevice();
                   },
                   u"answer_no_cand"_s, u"c6= c4="_s, kStatsV4Answered, false, true},
        // A session that never locked reports no path, even when the
        // device's hello came in before its answer.
        FailureRow{"answer_no_cand_after_an_early_hello",
                   [](P2pSessionFailureTest &t, P2pSessionOptions &) {
                       devicesim::PeerSettings &peer = t.world.device().peer().settings();
                       peer.earlyHellos = {u"v4"_s};
                       peer.answerExtra = QJsonObject{{u"c4"_s, u"127.0.0.1:0"_s}};
                       t.connectDevice();
                   },
                   u"answer_no_cand"_s, u"c6= c4=127.0.0.1:0"_s, kStatsV4Answered, false, true},
        FailureRow{"skip_both_sym",
                   [](P2pSessionFailureTest &t, P2pSessionOptions &) {
                       t.relay = std::make_unique<UdpRelay>(t.coturn.port());
                       t.relay->setMapping(UdpRelay::Mapping::PerDestination);
                       const quint16 second = t.relay->addFront(t.coturn.port());
                       t.setStun({t.relay->port(), second});
                       t.world.device().peer().settings().nat = u"sym"_s;
                       t.connectDevice();
                   },
                   u"skip_both_sym"_s, std::nullopt,
                   uR"({"app_nat":"sym","stun_ok":2,"cand":"v4","hold":1000,"mcu_nat":"sym"})"_s, true, true},
        FailureRow{"punch_timeout",
                   [](P2pSessionFailureTest &t, P2pSessionOptions &) {
                       t.world.device().peer().setScript({devicesim::PeerFault::SilentAfterAnswer});
                       t.tickPunch = true;
                       t.connectDevice();
                   },
                   u"punch_timeout"_s, std::nullopt,
                   uR"({"app_nat":"cone","stun_ok":2,"cand":"v4","hold":1000,"mcu_nat":"","tx":"v4:17"})"_s, true,
                   true},
        FailureRow{"peer_abort",
                   [](P2pSessionFailureTest &t, P2pSessionOptions &) {
                       t.world.device().peer().setScript({devicesim::PeerFault::AbortAfterAnswer});
                       t.connectDevice();
                   },
                   // Locked only once the answer is read: `via` comes after `mcu_nat`.
                   u"peer_abort"_s, std::nullopt,
                   uR"({"app_nat":"cone","stun_ok":2,"cand":"v4","hold":1000,"mcu_nat":"","via":"v4"})"_s, false,
                   true},
        FailureRow{"cancelled_after_stun",
                   [](P2pSessionFailureTest &t, P2pSessionOptions &o) {
                       t.connectDevice();
                       o.isCancelled = [] { return true; };
                   },
                   u"cancelled"_s, std::nullopt, uR"({"app_nat":"cone","stun_ok":2})"_s, false, false},
        FailureRow{"cancelled_at_punch_tick",
                   [](P2pSessionFailureTest &t, P2pSessionOptions &o) {
                       t.world.device().peer().setScript({devicesim::PeerFault::SilentAfterAnswer});
                       t.tickPunch = true;
                       t.connectDevice();
                       // Only the punch ticks ask after STUN's check: true from
                       // the second question on.
                       auto asked = std::make_shared<int>(0);
                       o.isCancelled = [asked] { return ++*asked > 1; };
                   },
                   u"cancelled"_s, std::nullopt, kStatsV4Answered, false, true},
        FailureRow{"open_error",
                   [](P2pSessionFailureTest &t, P2pSessionOptions &o) {
                       t.fake = std::make_unique<ThrowingMqttSession>(o.uid);
                       o.mqtt = t.fake.get();
                   },
                   u"open_error"_s, u"encoder exploded"_s, kStatsV4, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

struct EndpointCase {
    const char *text;
    std::optional<const char *> v6;  // address _parseV6 gives
    qint64 port;                     // what _parsePort gives
    std::optional<const char *> v4;  // "address:port" _parseV4 gives
};

TEST(P2pSessionEndpoints, DeviceEndpointsParseByTheirRules) {
    const EndpointCase cases[] = {
        {"[::1]:5000", "::1", 5000, std::nullopt},
        {"[2001:db8::7]:65535", "2001:db8::7", 65535, std::nullopt},
        {"[::1]", "::1", 0, std::nullopt},
        {"[::1]:", "::1", 0, std::nullopt},
        {"[::1]x5000", "::1", 0, std::nullopt},
        {"[::1]:abc", "::1", 0, std::nullopt},
        {"[::1]:70000", "::1", 70000, std::nullopt},  // the caller bounds it
        {"[]:5000", std::nullopt, 5000, std::nullopt},
        {"::1:5000", std::nullopt, 0, std::nullopt},
        {"[10.0.0.1]:5000", std::nullopt, 5000, std::nullopt},
        {"127.0.0.1:4000", std::nullopt, 0, "127.0.0.1:4000"},
        {"127.0.0.1:65535", std::nullopt, 0, "127.0.0.1:65535"},
        {"127.0.0.1:0", std::nullopt, 0, std::nullopt},
        {"127.0.0.1:65536", std::nullopt, 0, std::nullopt},
        {"127.0.0.1:", std::nullopt, 0, std::nullopt},
        {":4000", std::nullopt, 0, std::nullopt},
        {"localhost:4000", std::nullopt, 0, std::nullopt},
        {"", std::nullopt, 0, std::nullopt},
    };
    for (const EndpointCase &c : cases) {
        SCOPED_TRACE(c.text);
        const QString text = QString::fromLatin1(c.text);
        const std::optional<QHostAddress> v6 = P2pSession::_parseV6(text);
        EXPECT_EQ(v6.has_value(), c.v6.has_value());
        if (v6 && c.v6) { EXPECT_TRUE(v6->isEqual(QHostAddress(QString::fromLatin1(*c.v6)))); }
        EXPECT_EQ(P2pSession::_parsePort(text), c.port);
        const auto v4 = P2pSession::_parseV4(text);
        EXPECT_EQ(v4 ? (v4->first.toString() + u':' + QString::number(v4->second)).toStdString() : std::string("none"),
                  c.v4 ? std::string(*c.v4) : std::string("none"));
    }
}

TEST(P2pSessionEndpoints, SameSlash64SharesOnePrefix) {
    const auto prefix = [](const char *address) { return P2pGate::v6Prefix64(QHostAddress(QString::fromLatin1(address))); };
    EXPECT_EQ(prefix("2001:db8:1:2::1"), prefix("2001:db8:1:2:ffff::9"));
    EXPECT_NE(prefix("2001:db8:1:2::1"), prefix("2001:db8:1:3::1"));
    EXPECT_TRUE(prefix("10.0.0.1").isEmpty());
    EXPECT_TRUE(prefix("nonsense").isEmpty());
}

// A request with every candidate, its `path` padded to `bytes` in all.
OrderedJson requestOf(qsizetype bytes, bool withV6) {
    OrderedJson r = OrderedJson::object();
    r.insert(u"cmd"_s, u"p2p_get"_s);
    r.insert(u"sid"_s, u"0000abcd"_s);
    r.insert(u"k"_s, QString(64, u'a'));
    if (withV6) {
        r.insert(u"c6a"_s, u"[2001:db8::1]:40000"_s);
        r.insert(u"c6b"_s, u"[2001:db8:0:1::1]:40001"_s);
    }
    r.insert(u"c4"_s, u"198.51.100.7:40002"_s);
    r.insert(u"sta"_s, u"127.0.0.1:3478"_s);
    r.insert(u"stb"_s, u"127.0.0.1:3479"_s);
    r.insert(u"src"_s, u"tf"_s);
    r.insert(u"path"_s, QString());
    r.insert(u"size"_s, 0);
    const qsizetype pad = bytes - r.toJson().size();
    r.insert(u"path"_s, QString(pad, u'p'));
    return r;
}

struct LengthCase {
    const char *name;
    qsizetype bytes;
    bool withV6;
    bool fits;
    QStringList keys;  // the candidate keys left
};

TEST(P2pSessionRequest, TheLengthRuleDropsTheLeastUsefulCandidatesFirst) {
    const qsizetype stbBytes = QByteArray(R"(,"stb":"127.0.0.1:3479")").size();
    const qsizetype c6bBytes = QByteArray(R"(,"c6b":"[2001:db8:0:1::1]:40001")").size();
    const LengthCase cases[] = {
        {"600 bytes go out unchanged", 600, true, true, {u"c6a"_s, u"c6b"_s, u"c4"_s, u"sta"_s, u"stb"_s}},
        {"601 bytes lose stb", 601, true, true, {u"c6a"_s, u"c6b"_s, u"c4"_s, u"sta"_s}},
        {"then c6b", 601 + stbBytes, true, true, {u"c6a"_s, u"c4"_s, u"sta"_s}},
        {"then c4 and sta when c6a is there", 601 + stbBytes + c6bBytes, true, true, {u"c6a"_s}},
        {"IPv4 only keeps c4 and gives up", 601 + stbBytes, false, false, {u"c4"_s, u"sta"_s}},
        {"IPv4 only within the limit after stb", 600 + stbBytes, false, true, {u"c4"_s, u"sta"_s}},
    };
    for (const LengthCase &c : cases) {
        SCOPED_TRACE(c.name);
        OrderedJson r = requestOf(c.bytes, c.withV6);
        ASSERT_EQ(r.toJson().size(), c.bytes);
        EXPECT_EQ(P2pSession::_fitRequest(r), c.fits);
        QStringList left;
        for (const QString &k : r.keys())
            if (k.startsWith(u"c6"_s) || k == u"c4"_s || k.startsWith(u"st"_s)) left << k;
        EXPECT_EQ(left.join(u','), c.keys.join(u','));
        if (c.fits) { EXPECT_LE(r.toJson().size(), 600); }
    }
}

}  // namespace

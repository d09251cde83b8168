/*
 * Opens a direct UDP path to a device and carries sealed packets over it. open() creates the
 * session and runs _open(), which binds sockets, learns the public IPv4 endpoint by STUN, sends a
 * request over MQTT, turns the answer into _targets and punches until one socket hears the device.
 * That socket becomes _lockedUdp; from then on send() writes through it and the packets signal
 * delivers what arrives. Nothing can lock while _targets is empty, so the phases must keep their
 * order. close() works in any phase, and a failed open() hands its collected stats to the
 * P2pFailure it raises.
 */
#include "p2p/p2p_session.h"

#include "p2p/p2p_gate.h"

#include "core/app_clock.h"
#include "core/error_guard.h"
#include "core/app_log.h"
#include "messaging/app_mqtt_session.h"
#include "p2p/p2p_net_memory.h"
#include "p2p/p2p_stun.h"

#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QPointer>
#include <QRandomGenerator>
#include <QUdpSocket>
#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

// Completes once, with a value, a failure code or a time-out. The waiter is
// woken through the event loop, never from inside the emitter: a completion
// from a socket's read handler must not tear the session down under it.
class OnceSlot : public QObject {
    Q_OBJECT
public:
    // Set at the moment of completion, before done() is emitted, so a waiter can see that there is
    // nothing left to wait for.
    bool complete = false;
    bool timedOut = false;
    std::optional<QString> failure;
    OrderedJson value;

    // True only for the first completion; succeed(), fail() and timeOut() also test complete
    // before they write, so a late event leaves the first result as it is.
    bool tryComplete() {
        if (complete) return false;
        complete = true;
        // The queued call is tied to this object, so it is dropped if the slot is destroyed before
        // the event loop gets to it.
        QMetaObject::invokeMethod(this, [this] { emit done(); }, Qt::QueuedConnection);
        return true;
    }
    bool succeed(OrderedJson v = {}) {
        if (complete) return false;
        value = std::move(v);
        return tryComplete();
    }
    bool fail(const QString &code) {
        if (complete) return false;
        failure = code;
        return tryComplete();
    }
    bool timeOut() {
        if (complete) return false;
        timedOut = true;
        return tryComplete();
    }

signals:
    void done();
};

// Waits for the slot, at most `ms` on the application clock.
QCoro::Task<> waitFor(OnceSlot *slot, qint64 ms) {
    ClockTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &ClockTimer::timeout, slot, [slot] { slot->timeOut(); });
    deadline.start(ms);
    // The slot may have completed before this call, with done() already emitted. Waiting then
    // would not end: no second done() comes, and timeOut() does nothing on a complete slot.
    if (!slot->complete) {
        auto woken = qCoro(slot, &OnceSlot::done);
        co_await std::move(woken);
    }
    deadline.stop();
}

// Disconnects on every exit of a phase.
struct Subscription {
    QMetaObject::Connection connection;
    ~Subscription() { QObject::disconnect(connection); }
};

// Lets a field be compared whether the device sent it as text or as a number: 12345678 and
// "12345678" give the same result. A missing value, null, array or object gives an empty string.
QString textOf(const OrderedJson &v) {
    if (v.isString()) return v.toString();
    if (v.isInteger()) return QString::number(v.toInteger());
    if (v.isDouble()) return QString::number(v.toDouble());
    if (v.isBool()) return v.toBool() ? u"true"_s : u"false"_s;
    return {};
}

}  // namespace

// The base is built first, from code_ and detail_ while they are intact; only then are they moved
// into the members.
P2pFailure::P2pFailure(QString code_, std::optional<QString> detail_)
    : AppException(detail_ ? u"P2pFailure(%1: %2)"_s.arg(code_, *detail_) : u"P2pFailure(%1)"_s.arg(code_)),
      code(std::move(code_)), detail(std::move(detail_)) {}

QString P2pFailure::text() const {
    return message();
}

// One local socket. Closing it clears open but leaves the object in _udps, so the raw Udp pointers
// in targets, handlers and _lockedUdp stay valid as long as the session keeps that list.
struct P2pSession::Udp {
    std::unique_ptr<QUdpSocket> socket;
    QString family;
    QString label;
    QList<QMetaObject::Connection> sub;
    bool open = true;
};

// One pairing of a local socket with a device endpoint to punch. udp points into _udps and is not
// owned.
struct P2pSession::Target {
    Udp *udp = nullptr;
    QHostAddress address;
    quint16 port = 0;
};

P2pSession::P2pSession(QString uid_, quint32 sid_, QString kind_, std::unique_ptr<P2pCipher> cipher)
    : uid(std::move(uid_)), sid(sid_), kind(std::move(kind_)), _cipher(std::move(cipher)) {}

// A session dropped without close() still shuts its sockets here and emits packetsEnded on the
// way.
P2pSession::~P2pSession() {
    close();
}

// Supplies the session key, so the bytes come from the system generator and not from a seeded one.
QByteArray P2pSession::_randomBytes(int count) {
    QByteArray out(count, Qt::Uninitialized);
    for (int i = 0; i < count; ++i) out[i] = char(QRandomGenerator::system()->bounded(256u));
    return out;
}

// Reads the address of "[2001:db8::1]:4500" and leaves the port to _parsePort(). Empty brackets, a
// missing bracket or an IPv4 address inside them give none.
std::optional<QHostAddress> P2pSession::_parseV6(const QString &text) {
    if (!text.startsWith(u'[')) return std::nullopt;
    const qsizetype close = text.indexOf(u']');
    if (close < 2) return std::nullopt;
    QHostAddress a;
    if (!a.setAddress(text.mid(1, close - 1)) || a.protocol() != QAbstractSocket::IPv6Protocol)
        return std::nullopt;
    return a;
}

// Gives 0 when there is no "]:" or no number after it. Other values come back unchecked, such as
// 70000 or -5, so the caller must test the range before narrowing to 16 bits.
qint64 P2pSession::_parsePort(const QString &text) {
    const qsizetype close = text.indexOf(u']');
    if (close < 0 || close + 1 >= text.size() || text.at(close + 1) != u':') return 0;
    bool ok = false;
    const qint64 port = text.mid(close + 2).toLongLong(&ok);
    return ok ? port : 0;
}

std::optional<std::pair<QHostAddress, int>> P2pSession::_parseV4(const QString &text) {
    const qsizetype colon = text.lastIndexOf(u':');
    if (colon < 1) return std::nullopt;
    QHostAddress a;
    if (!a.setAddress(text.left(colon)) || a.protocol() != QAbstractSocket::IPv4Protocol) return std::nullopt;
    bool ok = false;
    const int port = text.mid(colon + 1).toInt(&ok);
    if (!ok || port < 1 || port > 65535) return std::nullopt;
    return std::pair{a, port};
}

// Measures the serialized request again before each removal, so a field goes only while the text
// is still too long. The removals stay in the caller's request, which later decides which sockets
// may punch.
bool P2pSession::_fitRequest(OrderedJson &request) {
    const auto tooLong = [&request] { return request.toJson().size() > kMaxRequestBytes; };
    // The least useful candidates go first; the IPv6 path wins over IPv4.
    if (tooLong()) request.remove(u"stb"_s);
    if (tooLong()) request.remove(u"c6b"_s);
    // IPv4 is given up only when c6a remains to carry the session. An IPv4-only request keeps c4
    // and is refused if it is still too long.
    if (tooLong() && request.contains(u"c6a"_s)) {
        request.remove(u"c4"_s);
        request.remove(u"sta"_s);
    }
    return !tooLong();
}

QCoro::Task<std::unique_ptr<P2pSession>> P2pSession::open(P2pSessionOptions options) {
    AppMqttSession *mqtt = options.mqtt;
    // Tested before any socket is opened, since the request has no other way to reach the device.
    if (!mqtt || !mqtt->isConnected()) throw P2pFailure(u"skip_mqtt_down"_s);
    const QByteArray key = _randomBytes(32);
    // The draw is 0 to 0x7FFFFFFE; setting the lowest bit makes the id odd and so nonzero, at most
    // 0x7FFFFFFF.
    const quint32 sid = quint32(QRandomGenerator::system()->bounded(0x7FFFFFFFu)) | 1u;
    std::unique_ptr<P2pSession> session(
        new P2pSession(options.uid, sid, options.kind, std::make_unique<P2pCipher>(key, sid)));
    std::exception_ptr error;
    try {
        // options is moved only now, after uid and kind have been copied into the session.
        auto setUp = _open(session.get(), std::move(options), key);
        co_await std::move(setUp);
        co_return std::move(session);
    } catch (...) {
        error = std::current_exception();
    }
    // The sockets and the STUN hook go down before the error is sorted by type below.
    session->close();
    try {
        std::rethrow_exception(error);
    } catch (const P2pFailure &f) {
        P2pFailure failure = f;
        // The session ends with this coroutine, so its stats travel on inside the failure; on
        // equal keys the session's value wins.
        for (const QString &k : session->stats.keys()) failure.stats.insert(k, session->stats.value(k));
        throw failure;
    } catch (...) {
        // Any other exception becomes a P2pFailure too, so callers of open() need to handle one
        // type only; the original message is kept as detail.
        P2pFailure failure(u"open_error"_s, errorMessage(std::current_exception()));
        failure.stats = session->stats;
        throw failure;
    }
}

// self is owned by the frame of open(), which awaits this coroutine. options and key are taken by
// value because they must survive the suspensions.
QCoro::Task<> P2pSession::_open(P2pSession *self, P2pSessionOptions options, QByteArray key) {
    // Padded to eight lower-case hex digits, so id 0x1a3 becomes "000001a3". The answer has to
    // carry the same text.
    const QString sidText = u"%1"_s.arg(self->sid, 8, 16, QChar(u'0'));
    const bool live = self->kind == u"live"_s;
    const std::function<bool()> isCancelled = options.isCancelled ? options.isCancelled : [] { return false; };

    // Phase 1: IPv6 sockets, one per /64.
    QStringList usedPrefixes;
    QStringList candidates;
    std::optional<QHostAddress> netAddress;
    Udp *v6a = nullptr;
    Udp *v6b = nullptr;
    for (const QString &address : options.v6Addresses) {
        if (candidates.size() >= 2) break;
        const QString prefix = P2pGate::v6Prefix64(QHostAddress(address));
        // A second address in a /64 already bound adds no other network path, so it is passed
        // over.
        if (prefix.isEmpty() || usedPrefixes.contains(prefix)) continue;
        auto udp = std::make_unique<Udp>();
        udp->socket = std::make_unique<QUdpSocket>();
        // Bound to the address itself, so the hellos leave with the source the device is told to
        // expect. Port 0 lets the system choose one.
        if (!udp->socket->bind(QHostAddress(address), 0)) {
            appPrint(u"[P2P] bind %1 failed: %2"_s.arg(address, udp->socket->errorString()));
            continue;
        }
        udp->family = u"v6"_s;
        udp->label = candidates.isEmpty() ? u"v6"_s : u"v6b"_s;
        Udp *raw = udp.get();
        // The list takes over the pointer, not the object, so raw stays valid when the list grows.
        self->_udps.push_back(std::move(udp));
        self->_attach(raw);
        (candidates.isEmpty() ? v6a : v6b) = raw;
        // Marked as used only after a successful bind, so another address of the same /64 still
        // gets its turn when this one fails.
        usedPrefixes << prefix;
        if (!netAddress) netAddress = QHostAddress(address);
        const quint16 port = raw->socket->localPort();
        candidates << u"[%1]:%2"_s.arg(address).arg(port);
        appPrint(u"[P2P] bind %1 src=%2 port=%3"_s.arg(raw->label, address).arg(port));
    }
    if (!options.v6Addresses.isEmpty())
        appPrint(u"[P2P] local v6: %1 | ifaces: %2"_s.arg(options.v6Addresses.join(u", "_s), options.v6Interfaces));
    const std::optional<QString> c6a = candidates.size() > 0 ? std::optional(candidates[0]) : std::nullopt;
    const std::optional<QString> c6b = candidates.size() > 1 ? std::optional(candidates[1]) : std::nullopt;

    // Phase 2: the IPv4 socket and STUN.
    std::optional<QString> c4;
    QStringList stunServers;
    Udp *v4 = nullptr;
    {
        auto udp = std::make_unique<Udp>();
        udp->socket = std::make_unique<QUdpSocket>();
        // A failure here is not fatal: v4 stays null and the session goes on with IPv6 alone.
        if (!udp->socket->bind(QHostAddress(QHostAddress::AnyIPv4), 0)) {
            appPrint(u"[P2P-STUN] bind v4 failed: %1"_s.arg(udp->socket->errorString()));
        } else {
            udp->family = u"v4"_s;
            udp->label = u"v4"_s;
            v4 = udp.get();
            self->_udps.push_back(std::move(udp));
            self->_attach(v4);
        }
    }
    if (v4) {
        QElapsedTimer stopwatch;
        stopwatch.start();
        auto resolving = P2pStunServers::resolve();
        const QList<P2pStunServer> servers = co_await std::move(resolving);
        const qint64 dnsMs = stopwatch.elapsed();
        // The session may have been closed during the lookup, and its socket with it.
        if (self->closed) throw P2pFailure(u"cancelled"_s);
        // STUN must run over the very socket that punches later: the public endpoint it reports
        // belongs to this local port's NAT mapping.
        auto probe = std::make_unique<P2pStunProbe>(P2pStunProbe::socketSender(v4->socket.get()));
        P2pStunProbe *probeRaw = probe.get();
        self->_stunHook = [probeRaw](const QByteArray &d) { probeRaw->onDatagram(d); };
        auto running = probe->run(servers);
        const P2pStunResult result = co_await std::move(running);
        // The probe dies with this block; a late STUN answer calling the old hook would reach a
        // destroyed object.
        self->_stunHook = nullptr;
        for (const P2pStunAnswer &a : result.answers())
            appPrint(u"[P2P-STUN] app %1(%2) -> %3 in %4ms"_s.arg(a.server.host, a.server.endpoint(), a.endpoint())
                         .arg(a.ms));
        c4 = result.c4();
        appPrint(u"[P2P-STUN] app local_port=%1 servers=%2 answers=%3 nat=%4 c4=%5 dns=%6ms total=%7ms"_s
                     .arg(v4->open ? v4->socket->localPort() : 0)
                     .arg(servers.size())
                     .arg(result.answers().size())
                     .arg(result.nat(), c4.value_or(QString()))
                     .arg(dnsMs)
                     .arg(stopwatch.elapsed()));
        self->stats.insert(u"app_nat"_s, result.nat());
        self->stats.insert(u"stun_ok"_s, qint64(result.answers().size()));
        // The request has room for two servers, sta and stb.
        stunServers = result.reachableServers().mid(0, 2);
        // Without a public endpoint there is nothing to offer the device for this socket.
        if (!c4) {
            self->_closeUdp(v4);
            v4 = nullptr;
        }
    }

    // Phase 3: checks.
    if (self->closed || isCancelled()) throw P2pFailure(u"cancelled"_s);
    if (!c6a && !c4) throw P2pFailure(u"stun_fail"_s);
    self->stats.insert(u"cand"_s, QString((c6a ? u"v6"_s : QString()) + (c4 ? u"v4"_s : QString())));
    const std::optional<QString> netKey = P2pNetMemory::keyFor(self->uid, netAddress, c4);
    // Consulted only when IPv4 is the sole path, because a failed IPv4 punch says nothing about an
    // IPv6 candidate.
    if (!c6a) {
        auto asking = P2pNetMemory::skipLeftMs(netKey);
        const qint64 left = co_await std::move(asking);
        if (left > 0) {
            // The seconds are rounded up, so 200 ms left is logged as 1 s and not as 0.
            appPrint(u"[P2P] skip: v4 punch failed on this network recently, retry in %1 s (%2)"_s
                         .arg((left + 999) / 1000)
                         .arg(netKey.value_or(QString())));
            throw P2pFailure(u"skip_net_failed"_s);
        }
    }

    // Phase 4: the request, never longer than the device accepts.
    OrderedJson request = OrderedJson::object();
    request.insert(u"cmd"_s, live ? u"p2p_live"_s : u"p2p_get"_s);
    request.insert(u"sid"_s, sidText);
    request.insert(u"k"_s, QString::fromLatin1(key.toHex()));
    if (c6a) request.insert(u"c6a"_s, *c6a);
    if (c6b) request.insert(u"c6b"_s, *c6b);
    if (c4) {
        request.insert(u"c4"_s, *c4);
        if (!stunServers.isEmpty()) request.insert(u"sta"_s, stunServers[0]);
        if (stunServers.size() > 1) request.insert(u"stb"_s, stunServers[1]);
    }
    if (live) {
        request.insert(u"cam"_s, options.cam.value_or(u"front"_s));
    } else {
        request.insert(u"src"_s, options.src.value_or(u"tf"_s));
        request.insert(u"path"_s, options.path.value_or(QString()));
        request.insert(u"size"_s, options.size.value_or(0));
    }
    // Added before the length check below, so that it counts towards the limit.
    if (!c6a && c4) {
        request.insert(u"hold"_s, kHoldMs);
        self->stats.insert(u"hold"_s, kHoldMs);
    }
    // From here on the request, not c6a, c6b or c4, tells what the device was offered, as fields
    // may have been removed.
    if (!_fitRequest(request)) throw P2pFailure(u"skip_cmd_too_long"_s);

    // Phase 5: the answer, matched by session id.
    auto answerSlot = std::make_unique<OnceSlot>();
    // Kept outside the block because the result is read after the subscription has ended.
    OnceSlot *answerRaw = answerSlot.get();
    {
        Subscription watching;
        // Connected before publishing, so an answer that arrives while the publish is still
        // awaited is not lost.
        watching.connection = QObject::connect(
            AppDeviceEventBus::watch(self->uid), &AppDeviceEventBus::published, answerRaw,
            [answerRaw, sidText](const AppDeviceCloudEvent &e) {
                if (!e.topic.endsWith(u"/up/p2p"_s)) return;
                const std::optional<OrderedJson> parsed = OrderedJson::parse(e.payload);
                if (!parsed || !parsed->isObject()) return;
                if (parsed->value(u"msg_type"_s).toString() != u"p2p_answer"_s) return;
                // An answer meant for another session of the same device is passed over and the
                // wait goes on.
                if (textOf(parsed->value(u"sid"_s)) != sidText) return;
                answerRaw->succeed(*parsed);
            });
        const auto field = [&request](const char *name) { return textOf(request.value(QString::fromLatin1(name))); };
        // The fields are read from the fitted request, so the log shows what is really sent. The
        // session key k must stay out of this line.
        appPrint(u"[P2P] request kind=%1 sid=%2 c6a=%3 c6b=%4 c4=%5 st=%6,%7 path=%8 size=%9 cam=%10"_s.arg(
            self->kind, sidText, field("c6a"), field("c6b"), field("c4"), field("sta"), field("stb"),
            options.path.value_or(QString()), QString::number(options.size.value_or(0)))
                     .arg(options.cam.value_or(QString())));
        auto publishing = options.mqtt->publishP2pCommand(request);
        const AppMqttCommandResult published = co_await std::move(publishing);
        if (!published.ok) throw P2pFailure(u"publish_failed"_s, published.message);
        // The answer time starts after the publish has finished. If the answer is already in, this
        // returns at once.
        auto waiting = waitFor(answerRaw, kAnswerWaitMs);
        co_await std::move(waiting);
    }
    if (answerRaw->timedOut) {
        appPrint(u"[P2P] answer timeout sid=%1"_s.arg(sidText));
        throw P2pFailure(u"answer_timeout"_s);
    }
    const OrderedJson answer = answerRaw->value;

    // Phase 6: evaluating the answer.
    const OrderedJson &okValue = answer.value(u"ok"_s);
    // Accepts true or the number 1. A missing ok, or a string such as "true", counts as a refusal.
    const bool ok = (okValue.isBool() && okValue.toBool()) || (okValue.isNumber() && okValue.toDouble() == 1.0);
    const QString err = textOf(answer.value(u"err"_s));
    const QString c6 = textOf(answer.value(u"c6"_s));
    const QString c4dev = textOf(answer.value(u"c4"_s));
    const QString nat = textOf(answer.value(u"nat"_s));
    self->stats.insert(u"mcu_nat"_s, nat);
    appPrint(u"[P2P] answer sid=%1 ok=%2 err=%3 c6=%4 c4=%5 nat=%6 size=%7"_s.arg(
        sidText, logFlag(ok), err, c6, c4dev, nat, textOf(answer.value(u"size"_s))));
    // With err "busy" the code is "answer_busy"; without err it is just "answer_".
    if (!ok) throw P2pFailure(u"answer_"_s + err);
    self->answer = answer;
    if (const std::optional<QHostAddress> address = _parseV6(c6)) {
        const qint64 port = _parsePort(c6);
        // A port past 65535 would be cut to another port on the wire.
        if (port > 0 && port <= 65535) {
            // Both IPv6 sockets aim at the same device endpoint. A candidate cut from the request
            // is left out, since the device was not told of it.
            if (v6a && request.contains(u"c6a"_s)) self->_targets.push_back({v6a, *address, quint16(port)});
            if (v6b && request.contains(u"c6b"_s)) self->_targets.push_back({v6b, *address, quint16(port)});
        }
    }
    if (v4 && v4->open && request.contains(u"c4"_s)) {
        if (const auto endpoint = _parseV4(c4dev))
            self->_targets.push_back({v4, endpoint->first, quint16(endpoint->second)});
    }
    if (self->_targets.empty()) throw P2pFailure(u"answer_no_cand"_s, u"c6=%1 c4=%2"_s.arg(c6, c4dev));

    // Phase 7: hole punching.
    bool allV4 = true;
    for (const Target &t : self->_targets) allV4 = allV4 && t.udp == v4;
    const QString appNat = textOf(self->stats.value(u"app_nat"_s));
    // A symmetric NAT picks a new public port for each destination, so with one at both ends the
    // exchanged endpoints do not fit the punch. A single IPv6 target is enough to go on.
    if (allV4 && nat == u"sym"_s && appNat == u"sym"_s) {
        appPrint(u"[P2P] skip punch: both NATs symmetric and no v6 path"_s);
        // Runs detached so the failure is raised without waiting; the task has its own copy of the
        // key.
        startDetached(P2pNetMemory::noteFailure(netKey));
        throw P2pFailure(u"skip_both_sym"_s);
    }
    // Runs parallel to _targets by index and must have its size before the first _punchAll()
    // counts into it.
    self->_targetTx.assign(self->_targets.size(), 0);
    QStringList targetTexts;
    for (const Target &t : self->_targets)
        targetTexts << u"%1:%2:%3"_s.arg(t.udp->label, t.address.toString()).arg(t.port);
    const QString targetsText = targetTexts.join(u' ');
    QElapsedTimer stopwatch;
    stopwatch.start();
    auto punchSlot = std::make_unique<OnceSlot>();
    OnceSlot *punchRaw = punchSlot.get();
    {
        Subscription listening;
        listening.connection =
            QObject::connect(self, &P2pSession::packets, punchRaw, [self, punchRaw](const P2pPacket &p) {
                // _onDatagram() locks before it emits, so send() already has a peer here and the
                // reply goes out on the path the hello came in by.
                if (p.type == int(P2pPacketType::hello)) self->send(P2pPacketType::helloAck);
                // Either type proves that the device's packets arrive on this socket.
                if (p.type == int(P2pPacketType::hello) || p.type == int(P2pPacketType::helloAck))
                    punchRaw->succeed();
                else if (p.type == int(P2pPacketType::abort))
                    punchRaw->fail(u"peer_abort"_s);
            });
        ClockTimer ticker;
        ticker.setInterval(kPunchTickMs);
        QObject::connect(&ticker, &ClockTimer::timeout, punchRaw, [self, punchRaw, isCancelled] {
            // Cancelling is noticed at a tick, so it can take up to one tick interval to end the
            // wait.
            if (isCancelled())
                punchRaw->fail(u"cancelled"_s);
            else
                self->_punchAll();
        });
        ticker.start();
        // The first round goes out now and not after the first interval.
        self->_punchAll();
        auto waiting = waitFor(punchRaw, kPunchWaitMs);
        co_await std::move(waiting);
        ticker.stop();
    }
    if (punchRaw->timedOut) {
        QStringList tx;
        for (size_t i = 0; i < self->_targets.size(); ++i)
            tx << u"%1:%2"_s.arg(self->_targets[i].udp->label).arg(self->_targetTx[i]);
        const QString txText = tx.join(u' ');
        appPrint(u"[P2P] punch timeout sid=%1 targets=%2 tx=%3 send_fail=%4%5 rx_bad=%6"_s
                     .arg(sidText, targetsText, txText)
                     .arg(self->_sendFail)
                     .arg(self->_lastSendError.isEmpty() ? QString() : u" (%1)"_s.arg(self->_lastSendError))
                     .arg(self->rxRejected));
        self->stats.insert(u"tx"_s, txText);
        // Only a timeout is held against the network here; an abort by the device or a
        // cancellation, raised below, leaves the memory unchanged.
        startDetached(P2pNetMemory::noteFailure(netKey));
        throw P2pFailure(u"punch_timeout"_s);
    }
    if (punchRaw->failure) throw P2pFailure(*punchRaw->failure);

    // Clearing the targets also ends a punch retry that is still pending: it finds nothing left to
    // send to.
    self->_closeUnlocked();
    // If the device's helloAck ended the wait, it may not have had one from this side yet.
    self->send(P2pPacketType::helloAck);
    appPrint(u"[P2P] punched sid=%1 via=%2 peer=%3:%4 in %5ms (targets %6, app_nat=%7 mcu_nat=%8)"_s
                 .arg(sidText, self->lockedLabel(), self->peerAddress ? self->peerAddress->toString() : QString())
                 .arg(self->peerPort)
                 .arg(stopwatch.elapsed())
                 .arg(targetsText, appNat, nat));
    startDetached(P2pNetMemory::noteSuccess(netKey));
}

void P2pSession::_attach(Udp *udp) {
    QUdpSocket *socket = udp->socket.get();
    // open is tested before each read because a receiver of the packet may close the session in
    // the middle of a burst.
    udp->sub << connect(socket, &QUdpSocket::readyRead, this, [this, udp] {
        // Drain everything pending: a burst is handled in one pass.
        while (udp->open && udp->socket->hasPendingDatagrams()) {
            const QNetworkDatagram d = udp->socket->receiveDatagram();
            if (!d.isValid()) break;
            _onDatagram(udp, d.data(), d.senderAddress(), quint16(d.senderPort()));
        }
    });
    udp->sub << connect(socket, &QUdpSocket::errorOccurred, this, [this, udp](QAbstractSocket::SocketError) {
        // One flag serves all sockets of the session, so only the first error is logged and
        // reported.
        if (_socketErrorSeen) return;
        _socketErrorSeen = true;
        const QString error = udp->socket->errorString();
        appPrint(u"[P2P] socket error %1: %2"_s.arg(udp->label, error));
        if (onSocketError && !closed) onSocketError(error);
    });
}

void P2pSession::_onDatagram(Udp *udp, const QByteArray &datagram, const QHostAddress &from, quint16 fromPort) {
    // STUN answers share the IPv4 port with the device's packets. They are sorted out first
    // because they are not sealed and would otherwise count as rejected.
    if (looksLikeStun(datagram)) {
        if (_stunHook)
            _stunHook(datagram);
        else
            _logRx(udp, datagram, from, fromPort, u"late stun"_s);
        return;
    }
    // Once locked, the other sockets are ignored. On the locked one the sender's address is not
    // compared; the tag decides, and the peer address stays as first set.
    if (_lockedUdp && udp != _lockedUdp) return;
    const std::optional<P2pPacket> packet = _cipher->open(datagram);
    if (!packet) {
        ++rxRejected;
        _logRx(udp, datagram, from, fromPort, u"rejected"_s);
        return;
    }
    if (!_lockedUdp) {
        // Lock only where the punch aims from. A device that punches as soon
        // as it has answered is often heard before its answer is read, and
        // the answer may then give that socket's family no endpoint: locked
        // there, the session would drop every helloAck of the path actually
        // punched. Before the answer there are no targets, so nothing locks;
        // the device's hellos go on and the next one counts.
        if (!_aimsFrom(udp)) {
            _logRx(udp, datagram, from, fromPort, u"ok type=%1 no target"_s.arg(packet->type));
            return;
        }
        // Logged before locking, as _logRx() is silent once a socket is locked.
        _logRx(udp, datagram, from, fromPort, u"ok type=%1"_s.arg(packet->type));
        _lock(udp, from, fromPort);
    }
    ++rxPackets;
    // The sequence number of the latest arrival, which reordering can make lower than the one
    // before. It is set together with lastRxMs so that an echoed number and its delay belong to
    // the same packet.
    lastSeq = packet->seq;
    lastRxMs = AppClock::nowMs();
    // Emitted last, so receivers that answer at once already see the updated counters and peer.
    if (!closed) emit packets(*packet);
}

bool P2pSession::_aimsFrom(const Udp *udp) const {
    return std::any_of(_targets.begin(), _targets.end(), [udp](const Target &t) { return t.udp == udp; });
}

void P2pSession::_lock(Udp *udp, const QHostAddress &address, quint16 port) {
    _lockedUdp = udp;
    peerAddress = address;
    peerPort = port;
    // The family, so both IPv6 sockets count as "v6" here; lockedLabel() tells them apart.
    stats.insert(u"via"_s, udp->family);
}

void P2pSession::_logRx(Udp *udp, const QByteArray &datagram, const QHostAddress &from, quint16 fromPort,
                        const QString &what) {
    // Capped until the lock, so stray traffic on an open port cannot flood the log.
    if (_lockedUdp || _rxLogged >= kMaxRxLogged) return;
    ++_rxLogged;
    appPrint(u"[P2P] rx %1 from %2:%3 len=%4 %5"_s.arg(udp->label, from.toString())
                 .arg(fromPort)
                 .arg(datagram.size())
                 .arg(what));
}

// Returns the bytes sent, or 0 when the send buffer is full and a retry makes sense. A closed
// socket or another error raises.
qint64 P2pSession::_sendFrom(Udp *udp, const QByteArray &bytes, const QHostAddress &address, quint16 port) {
    if (!udp->open) throw AppException(u"socket closed"_s);
    const qint64 sent = udp->socket->writeDatagram(bytes, address, port);
    if (sent >= 0) return sent;
    // A full send buffer: nothing taken now, worth a retry shortly.
    if (udp->socket->error() == QAbstractSocket::TemporaryError) return 0;
    throw AppException(udp->socket->errorString());
}

// Sends one hello to each target, starting at from. A full send buffer suspends the round, which
// resumes at the same target after kRetryMs; attempt counts for the whole round, so later targets
// do not get a fresh allowance.
void P2pSession::_punchAll(int from, int attempt) {
    for (int i = from; i < int(_targets.size()) && !closed; ++i) {
        const Target target = _targets[size_t(i)];
        qint64 result = -1;
        // Sealed anew for each try, so a retry carries a new sequence number and does not reuse a
        // nonce.
        const std::optional<QByteArray> hello = _cipher->seal(P2pPacketType::hello, p2pEmpty());
        if (hello) {
            try {
                result = _sendFrom(target.udp, *hello, target.address, target.port);
            } catch (...) {
                _lastSendError = errorMessage(std::current_exception());
                result = -1;
            }
        }
        if (result == 0 && attempt < kMaxRetries) {
            ClockTimer::singleShot(kRetryMs, this, [this, i, attempt] { _punchAll(i, attempt + 1); });
            return;
        }
        // Covers an exhausted counter, a raised error and a buffer still full after the last
        // retry. One failing target does not keep the others from being tried.
        if (result < 1) {
            ++_sendFail;
            continue;
        }
        ++txPackets;
        ++_targetTx[size_t(i)];
    }
}

void P2pSession::_closeUdp(Udp *udp) {
    if (!udp->open) return;
    // Cleared and disconnected before the socket closes, so the closing itself cannot call back
    // into the session. The socket is closed but not deleted, as this may run inside its own
    // readyRead handler.
    udp->open = false;
    for (const QMetaObject::Connection &c : udp->sub) disconnect(c);
    udp->sub.clear();
    udp->socket->close();
}

// Leaves just the locked socket open. With none locked, this would close them all.
void P2pSession::_closeUnlocked() {
    for (const std::unique_ptr<Udp> &udp : _udps)
        if (udp.get() != _lockedUdp) _closeUdp(udp.get());
    _targets.clear();
    _targetTx.clear();
}

bool P2pSession::send(int type, QByteArrayView payload) {
    // Before the punch has locked a peer, and after close(), nothing is sent and no sequence
    // number is used.
    if (closed || !_lockedUdp || !peerAddress || !_lockedUdp->open) return false;
    const std::optional<QByteArray> packet = _cipher->seal(type, payload);
    if (!packet) return false;
    qint64 sent = -1;
    try {
        sent = _sendFrom(_lockedUdp, *packet, *peerAddress, quint16(peerPort));
    } catch (...) {
        return false;
    }
    // A full buffer counts as a failed send; unlike _punchAll() there is no retry here, and the
    // sequence number is spent.
    if (sent < 1) return false;
    ++txPackets;
    return true;
}

// The time since the last packet, made to fit the 16-bit field of the acks: 70,000 ms would be cut
// to 4,464 there, so it stops at 65,535. Gives 0 before the first packet and when the clock has
// gone back.
qint64 P2pSession::echoDelayMs() const {
    if (lastRxMs == 0) return 0;
    const qint64 d = AppClock::nowMs() - lastRxMs;
    if (d < 0) return 0;
    return std::min<qint64>(d, 65535);
}

void P2pSession::close() {
    if (closed) return;
    // Set before anything else, so a nested or repeated call returns at once and packetsEnded is
    // emitted a single time.
    closed = true;
    _stunHook = nullptr;
    for (const std::unique_ptr<Udp> &udp : _udps) _closeUdp(udp.get());
    _targets.clear();
    _targetTx.clear();
    emit packetsEnded();
}

// Still names the path after close(), which does not reset _lockedUdp; empty if nothing was ever
// locked.
QString P2pSession::lockedLabel() const {
    return _lockedUdp ? _lockedUdp->label : QString();
}

QStringList P2pSession::openLabels() const {
    QStringList out;
    for (const std::unique_ptr<Udp> &udp : _udps)
        if (udp->open) out << udp->label;
    return out;
}

// Walks the sockets in the same order as openLabels(), so the entries of both lists match by index
// while no socket closes between the calls.
QList<quint16> P2pSession::openPorts() const {
    QList<quint16> out;
    for (const std::unique_ptr<Udp> &udp : _udps)
        if (udp->open) out << udp->socket->localPort();
    return out;
}

#include "p2p_session.moc"

/*
 * Carries each request through event-loop steps keyed by session id: handleRequest binds the
 * sockets and starts a STUN query or a zero timer, finishStun builds the answer, publishAndPunch
 * sends it and starts the hellos, and readDatagrams opens incoming packets and locks the session
 * to the first sender whose packet opens. What the steps share sits in a Session owned by the
 * _sessions map, so erasing the entry closes its sockets and stops its timers. The publish
 * callback and the signals run outside code that may erase a session, so handlers carry the id and
 * look the session up again after such calls.
 */
#include "peer_sim.h"

#include <QDateTime>
#include <QJsonValue>
#include <QNetworkDatagram>
#include <QRandomGenerator>

namespace devicesim {

// Targets and lockedSocket point at the sockets that v4 and v6 own, so neither may be replaced
// once targets are filled.
struct PeerSim::Session {
    quint32 id = 0;
    QString sidText;  // as the app wrote it: the answer must carry the same text
    QString kind;     // "live" or "get"
    QJsonObject request;
    PeerScript script;
    std::unique_ptr<PeerCipher> cipher;
    std::unique_ptr<QUdpSocket> v4;
    std::unique_ptr<QUdpSocket> v6;
    QList<Target> targets;
    // Empty means no query was sent, which finishStun reads as leave to announce the local port.
    QByteArray stunTid;
    std::optional<std::pair<QHostAddress, quint16>> mapped;
    // The STUN reply and the timer both lead to finishStun; this lets only the first of them build
    // an answer.
    bool stunDone = false;
    QTimer stunTimer;
    QTimer answerTimer;
    QTimer punchTimer;
    qint64 punchUntilMs = 0;
    // Null until a packet from the app opens; from then on sendPacket uses this socket and the
    // peer below instead of the targets.
    QUdpSocket *lockedSocket = nullptr;
    QHostAddress peer;
    quint16 peerPort = 0;
    bool ended = false;  // the app aborted
};

namespace {

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

// "[addr]:port" for IPv6, "addr:port" for IPv4; loopback addresses only, so
// a request can never make the stand-in send to a real network.
std::optional<std::pair<QHostAddress, quint16>> loopbackEndpoint(const QString &text, bool v6) {
    QString host;
    QString port;
    if (v6) {
        // For "[::1]:5000" close is 4, the host is "::1" and the port text starts at 6. A close
        // below 2 means a missing bracket or an empty host.
        const int close = text.indexOf(u']');
        if (!text.startsWith(u'[') || close < 2 || text.mid(close + 1, 1) != u":") return std::nullopt;
        host = text.mid(1, close - 1);
        port = text.mid(close + 2);
    } else {
        const int colon = text.lastIndexOf(u':');
        if (colon < 1) return std::nullopt;
        host = text.left(colon);
        port = text.mid(colon + 1);
    }
    QHostAddress address;
    bool ok = false;
    // The range is checked before the cast to quint16, which would turn 70000 into 4464.
    const uint p = port.toUInt(&ok);
    if (!address.setAddress(host) || !ok || p == 0 || p > 65535 || !address.isLoopback()) return std::nullopt;
    // Refuses an IPv4 address in brackets, and a bare "::1:80", which the IPv4 branch splits into
    // "::1" and 80.
    if ((address.protocol() == QAbstractSocket::IPv6Protocol) != v6) return std::nullopt;
    return std::make_pair(address, quint16(p));
}

QString endpointText(const QHostAddress &address, quint16 port) {
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return u'[' + address.toString() + QStringLiteral("]:") + QString::number(port);
    return address.toString() + u':' + QString::number(port);
}

}  // namespace

PeerSim::PeerSim(std::function<bool(const QJsonObject &)> publish, QObject *parent)
    : QObject(parent), _publish(std::move(publish)) {}

PeerSim::~PeerSim() {
    closeAll();
}

// The pointer holds only until the entry is erased, so look it up again after anything that can
// run a listener.
PeerSim::Session *PeerSim::find(quint32 sessionId) const {
    const auto it = _sessions.find(sessionId);
    return it == _sessions.end() ? nullptr : it->second.get();
}

QList<quint32> PeerSim::sessionIds() const {
    // Ids come out in ascending order, as the map keeps them, not in order of arrival.
    QList<quint32> out;
    for (const auto &[id, s] : _sessions) out.append(id);
    return out;
}

QList<PeerReceived> PeerSim::received(quint32 sessionId) const {
    QList<PeerReceived> out;
    for (const PeerReceived &p : _received)
        if (p.sessionId == sessionId) out.append(p);
    return out;
}

quint16 PeerSim::localPort(quint32 sessionId, bool v6) const {
    const Session *s = find(sessionId);
    if (!s) return 0;
    const QUdpSocket *socket = v6 ? s->v6.get() : s->v4.get();
    return socket ? socket->localPort() : 0;
}

std::optional<std::pair<QHostAddress, quint16>> PeerSim::lockedPeer(quint32 sessionId) const {
    const Session *s = find(sessionId);
    if (!s || !s->lockedSocket) return std::nullopt;
    return std::make_pair(s->peer, s->peerPort);
}

void PeerSim::closeAll() {
    _sessions.clear();
}

void PeerSim::handleRequest(const QJsonObject &command) {
    _requests.append(command);
    // A queued script is used up before the id is checked, so a request dropped for a bad sid
    // still takes one.
    const PeerScript script = _queued.isEmpty() ? _script : _queued.takeFirst();

    const QString sidText = command.value(QStringLiteral("sid")).toString();
    bool sidOk = false;
    const quint32 sid = sidText.toUInt(&sidOk, 16);
    const QByteArray key = QByteArray::fromHex(command.value(QStringLiteral("k")).toString().toLatin1());
    if (!sidOk || sidText.size() != 8) return;  // nothing to address an answer to

    _sessions.erase(sid);  // a repeated id starts over
    // A fixed port can be bound by one session at a time, so its holders must be gone, sockets and
    // all, before the bind below.
    if (_settings.v4Port != 0) {
        std::erase_if(_sessions, [this](const auto &entry) {
            return entry.second->v4 && entry.second->v4->localPort() == _settings.v4Port;
        });
    }
    // Tested after the erasures, so even a request that gets no answer ends the sessions it
    // replaces.
    if (script.fault == PeerFault::NoAnswer) return;

    auto owned = std::make_unique<Session>();
    // The reference stays good after the move into the map, because only the pointer moves and the
    // object stays on the heap.
    Session &s = *owned;
    s.id = sid;
    s.sidText = sidText;
    s.kind = command.value(QStringLiteral("cmd")).toString() == u"p2p_live" ? QStringLiteral("live")
                                                                            : QStringLiteral("get");
    s.request = command;
    s.script = script;
    s.cipher = std::make_unique<PeerCipher>(key, sid);
    _sessions[sid] = std::move(owned);

    // The session stays in the map without sockets, and sendPacket refuses it by the same valid()
    // test.
    if (!s.cipher->valid()) {
        answer(s, {{QStringLiteral("ok"), 0}, {QStringLiteral("err"), QStringLiteral("bad_key")}});
        return;
    }

    s.v4 = std::make_unique<QUdpSocket>();
    // A failed bind leaves the pointer null, and the steps below then treat that family as absent:
    // no targets and no local endpoint to announce.
    if (!s.v4->bind(QHostAddress::LocalHost, _settings.v4Port)) s.v4.reset();
    if (_settings.v6) {
        s.v6 = std::make_unique<QUdpSocket>();
        if (!s.v6->bind(QHostAddress::LocalHostIPv6, 0)) s.v6.reset();
    }
    for (QUdpSocket *socket : {s.v4.get(), s.v6.get()}) {
        if (!socket) continue;
        connect(socket, &QUdpSocket::readyRead, this, [this, sid, socket] { readDatagrams(sid, socket); });
    }
    // The second character tells the family. A missing key reads as empty text, which gives no
    // endpoint, and the order here is the order in which hellos go out.
    for (const char *name : {"c6a", "c6b", "c4"}) {
        const bool v6 = name[1] == '6';
        QUdpSocket *socket = v6 ? s.v6.get() : s.v4.get();
        const auto endpoint = loopbackEndpoint(command.value(QString::fromLatin1(name)).toString(), v6);
        if (socket && endpoint) s.targets.append(Target{socket, endpoint->first, endpoint->second});
    }

    s.stunTimer.setSingleShot(true);
    connect(&s.stunTimer, &QTimer::timeout, this, [this, sid] { finishStun(sid); });
    if (_settings.stunPort != 0 && _settings.stunHost.isLoopback() && s.v4) {
        s.stunTid.resize(12);
        for (char &c : s.stunTid) c = char(QRandomGenerator::system()->bounded(256));
        s.v4->writeDatagram(stunBindingRequest(s.stunTid), _settings.stunHost, _settings.stunPort);
        // The fallback when no usable reply comes; finishStun stops it when one does.
        s.stunTimer.start(_settings.stunTimeoutMs);
    } else {
        s.stunTimer.start(0);  // answer from the event loop, as a real device would
    }
}

void PeerSim::finishStun(quint32 sessionId) {
    Session *found = find(sessionId);
    if (!found || found->stunDone) return;
    Session &s = *found;
    s.stunDone = true;
    s.stunTimer.stop();
    const bool stunAsked = !s.stunTid.isEmpty();

    QJsonObject a{{QStringLiteral("ok"), 1}};
    if (s.script.fault == PeerFault::ErrorAnswer) {
        a = {{QStringLiteral("ok"), 0}, {QStringLiteral("err"), s.script.err}};
    } else {
        if (s.script.fault != PeerFault::NoCandidates) {
            // An announced endpoint wins, then the one STUN reported, then the local port if no
            // query was made. A query that went unanswered leaves c4 out.
            QString c4 = _settings.announceC4;
            if (c4.isEmpty() && s.v4) {
                if (s.mapped)
                    c4 = endpointText(s.mapped->first, s.mapped->second);
                else if (!stunAsked)
                    c4 = endpointText(QHostAddress(QHostAddress::LocalHost), s.v4->localPort());
            }
            QString c6 = _settings.announceC6;
            if (c6.isEmpty() && s.v6) c6 = endpointText(QHostAddress(QHostAddress::LocalHostIPv6), s.v6->localPort());
            if (!c6.isEmpty()) a.insert(QStringLiteral("c6"), c6);
            if (!c4.isEmpty()) a.insert(QStringLiteral("c4"), c4);
        }
        a.insert(QStringLiteral("nat"), !_settings.nat.isEmpty() ? _settings.nat
                                        : s.mapped               ? QStringLiteral("one")
                                                                 : QString());
        // A request without a size adds no key, since inserting an undefined value puts nothing
        // into the object.
        if (s.kind == u"get") a.insert(QStringLiteral("size"), s.request.value(QStringLiteral("size")));
    }
    // Runs before the punch decision, so a hook that changes "ok" to 0 also keeps the hellos from
    // going out.
    if (_answerHook) _answerHook(s.request, a);

    // Judged on the fields before answerExtra is merged, so an "ok" overridden there changes what
    // is published but not whether the device punches.
    const bool punches = a.value(QStringLiteral("ok")).toInt() == 1 && s.script.fault != PeerFault::SilentAfterAnswer &&
                         s.script.fault != PeerFault::AbortAfterAnswer;
    bool early = false;
    if (punches) {
        for (const Target &t : s.targets) {
            const bool v6 = t.socket == s.v6.get();
            if (!_settings.earlyHellos.contains(v6 ? QStringLiteral("v6") : QStringLiteral("v4"))) continue;
            sendTo(s, t.socket, t.address, t.port, kHello, {});
            early = true;
        }
    }
    if (early && _settings.earlyHelloLeadMs > 0) {
        // The session's own timer: a session that ends meanwhile, or a
        // repeated id that starts over, takes the pending answer with it.
        s.answerTimer.setSingleShot(true);
        connect(&s.answerTimer, &QTimer::timeout, this, [this, sessionId, a] { publishAndPunch(sessionId, a); });
        s.answerTimer.start(_settings.earlyHelloLeadMs);
        return;
    }
    publishAndPunch(sessionId, a);
}

void PeerSim::publishAndPunch(quint32 sessionId, QJsonObject fields) {
    Session *found = find(sessionId);
    if (!found) return;
    // Copied now because answer() may end the session and free the script with it.
    const PeerFault fault = found->script.fault;
    answer(*found, fields);

    if (fields.value(QStringLiteral("ok")).toInt() != 1 || fault == PeerFault::SilentAfterAnswer) return;
    Session *still = find(sessionId);  // a listener of answered() may have closed it
    if (!still) return;
    // The time allowed counts from the publishing of the answer, not from the early hellos.
    still->punchUntilMs = nowMs() + _settings.punchForMs;
    connect(&still->punchTimer, &QTimer::timeout, this, [this, sessionId] { punchTick(sessionId); });
    still->punchTimer.start(150);
    // The timer's first tick is 150 ms away, so this sends the first round at once. With the
    // default 5000 ms that makes about 34 rounds.
    punchTick(sessionId);
}

void PeerSim::answer(Session &s, const QJsonObject &fields) {
    // Built in layers where the later one wins: these two keys, then the caller's fields, then
    // answerExtra.
    QJsonObject a{{QStringLiteral("msg_type"), QStringLiteral("p2p_answer")}, {QStringLiteral("sid"), s.sidText}};
    for (auto it = fields.begin(); it != fields.end(); ++it) a.insert(it.key(), it.value());
    for (auto it = _settings.answerExtra.begin(); it != _settings.answerExtra.end(); ++it) {
        if (it.value().isNull())
            a.remove(it.key());
        else
            a.insert(it.key(), it.value());
    }
    // Recorded before any outside code runs. The session may be gone once _publish or a listener
    // returns, so nothing below touches s.
    _answers.append(a);
    _publish(a);
    emit answered(a);
}

void PeerSim::punchTick(quint32 sessionId) {
    Session *s = find(sessionId);
    if (!s) return;
    const bool aborting = s->script.fault == PeerFault::AbortAfterAnswer;
    // Hellos stop once the session is locked or when punching is off. A scripted abort goes on
    // past the lock, until the app aborts or the time is up.
    if (s->ended || (!aborting && (s->lockedSocket || !_settings.punch)) || nowMs() > s->punchUntilMs) {
        s->punchTimer.stop();
        return;
    }
    // The app listens for the punch only once it has read the answer, so the
    // abort is repeated like a hello until the app has had time to see one.
    for (const Target &t : s->targets) {
        if (aborting)
            sendTo(*s, t.socket, t.address, t.port, kAbort, QByteArray(1, char(s->script.abortReason)));
        else
            sendTo(*s, t.socket, t.address, t.port, kHello, {});
    }
}

qint64 PeerSim::sendTo(Session &s, QUdpSocket *socket, const QHostAddress &address, quint16 port, quint8 type,
                       const QByteArray &payload) {
    // Checked again here because replies go to a datagram's sender, which did not pass
    // loopbackEndpoint. Returning before seal() also spends no sequence number.
    if (!socket || !address.isLoopback()) return -1;
    return socket->writeDatagram(s.cipher->seal(type, payload), address, port);
}

bool PeerSim::sendPacket(quint32 sessionId, quint8 type, const QByteArray &payload) {
    Session *s = find(sessionId);
    if (!s || !s->cipher->valid()) return false;
    if (s->lockedSocket) return sendTo(*s, s->lockedSocket, s->peer, s->peerPort, type, payload) > 0;
    bool any = false;
    // The send stands left of the "||" so that one success does not skip the remaining targets.
    // Each copy is sealed anew under its own sequence number.
    for (const Target &t : s->targets) any = sendTo(*s, t.socket, t.address, t.port, type, payload) > 0 || any;
    return any;
}

void PeerSim::readDatagrams(quint32 sessionId, QUdpSocket *socket) {
    // Listeners hear of the packets only after the socket is drained: one of
    // them may end the session, and with it this socket.
    QList<PeerReceived> fresh;
    while (socket->hasPendingDatagrams()) {
        const QNetworkDatagram d = socket->receiveDatagram();
        // Looked up for each datagram, since finishing STUN below runs outside code.
        Session *s = find(sessionId);
        if (!s) break;
        const QByteArray bytes = d.data();
        // STUN replies share the socket with sealed packets and must be taken out before the
        // cipher sees them. A late one is dropped without counting as rejected.
        if (looksLikeStunMessage(bytes)) {
            if (!s->stunDone && !s->stunTid.isEmpty()) {
                s->mapped = stunMappedEndpoint(bytes, s->stunTid);
                if (s->mapped) finishStun(sessionId);
                if (!find(sessionId)) break;  // ended by a listener of the answer, and this socket with it
            }
            continue;
        }
        // Still read, so the socket drains, but neither recorded nor counted, and the session
        // never locks.
        if (s->script.fault == PeerFault::SilentAfterAnswer) continue;
        const std::optional<PeerPacket> p = s->cipher->open(bytes);
        if (!p) {
            ++_rejected;
            continue;
        }
        // Set once and not moved: a later packet from another endpoint is still recorded and its
        // hello answered there, but sendPacket keeps to the first.
        if (!s->lockedSocket) {
            s->lockedSocket = socket;
            s->peer = d.senderAddress();
            s->peerPort = quint16(d.senderPort());
        }
        // Comes before the answerHellos test, so a scripted abort goes out even with hello answers
        // turned off.
        if (p->type == kHello && s->script.fault == PeerFault::AbortAfterAnswer)
            sendTo(*s, socket, d.senderAddress(), quint16(d.senderPort()), kAbort,
                   QByteArray(1, char(s->script.abortReason)));
        else if (p->type == kHello && _settings.answerHellos)
            sendTo(*s, socket, d.senderAddress(), quint16(d.senderPort()), kHelloAck, {});
        if (p->type == kAbort) s->ended = true;
        PeerReceived r{sessionId, p->type, p->seq, p->payload, d.senderAddress(), quint16(d.senderPort())};
        _received.append(r);
        fresh.append(r);
    }
    // Works on the local list alone, so a listener may end the session between two packets.
    for (const PeerReceived &r : fresh) emit packetReceived(r);
}

}  // namespace devicesim

/*
 * Finds out which public IPv4 endpoint a UDP socket has by asking STUN servers, and compares two
 * answers to judge the NAT. Server names from the preferences are resolved in parallel into a
 * process-wide cache; the caller then passes the resolved servers to a probe's `run`, which sends
 * through the supplied function. The probe reads no socket itself, so replies count only when the
 * owner feeds them to `onDatagram` during the run. Both waits, for a lookup and for the answers,
 * pair a signal with a `settled` flag that is tested first, because the event may already have
 * happened.
 */
#include "p2p/p2p_stun.h"

#include "core/app_clock.h"
#include "core/prefs.h"

#include <QCoreApplication>
#include <QHostInfo>
#include <QPointer>
#include <QRandomGenerator>
#include <QUdpSocket>
#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// The bytes of `kStunMagicCookie` in network order, for copying and comparing raw messages; the
// two must stay equal, since the parser undoes the XOR with the integer form.
constexpr quint8 kCookie[4] = {0x21, 0x12, 0xA4, 0x42};
constexpr int kHeaderSize = 20;
constexpr int kTidSize = 12;

// Reads big-endian without a bounds check, so callers must know that `at + 1` is inside the array.
// The quint8 cast stops a byte of 0x80 or more from being sign-extended over the high bits.
quint16 readU16(const QByteArray &b, qsizetype at) {
    return quint16((quint8(b[at]) << 8) | quint8(b[at + 1]));
}

quint32 readU32(const QByteArray &b, qsizetype at) {
    return (quint32(quint8(b[at])) << 24) | (quint32(quint8(b[at + 1])) << 16) | (quint32(quint8(b[at + 2])) << 8) |
           quint32(quint8(b[at + 3]));
}

// Replies are matched by this id alone, so it comes from the system's random generator and must
// differ between servers.
QByteArray newTransactionId() {
    quint32 words[3];
    QRandomGenerator::system()->fillRange(words);
    QByteArray tid(kTidSize, Qt::Uninitialized);
    std::memcpy(tid.data(), words, kTidSize);
    return tid;
}

// Settles once: the lookup delivered its addresses or its time ran out.
class LookupWait : public QObject {
    Q_OBJECT
public:
    bool settled = false;
    QList<QHostAddress> addresses;

    void finish(const QList<QHostAddress> &found) {
        if (settled) return;
        settled = true;
        // Stored before the signal, because the coroutine it wakes reads `addresses` next.
        addresses = found;
        emit done();
    }
signals:
    void done();
};

void platformLookup(const QString &host, std::function<void(QList<QHostAddress>)> done) {
    // An address literal is its own answer. QHostInfo would make a reverse
    // lookup of it, a DNS query nobody needs (and one that leaves the machine
    // when tests and the demo point the servers at loopback).
    const QHostAddress literal(host);
    if (!literal.isNull()) {
        done({literal});
        return;
    }
    // The context keeps the answer on the main thread; a late answer reaches
    // `done` after its waiter is gone, and `done` ignores it.
    QHostInfo::lookupHost(host, QCoreApplication::instance(), [done = std::move(done)](const QHostInfo &info) {
        done(info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>());
    });
}

struct ServerCache {
    QList<P2pStunServer> servers;
    // Monotonic, so a change of the wall clock neither ages nor renews the cache.
    std::optional<qint64> at;  // monotonic ms of the last successful resolve
    P2pStunServers::Lookup lookup;
};

// Built on first use and kept for the life of the process, so a reference to it stays valid across
// a `co_await`.
ServerCache &serverCache() {
    static ServerCache c;
    return c;
}

// The resolver's answer, the deadline and an exception all end in `LookupWait::finish`; the first
// one wins and the others do nothing.
QCoro::Task<std::optional<P2pStunServer>> resolveOne(P2pStunServerSetting setting) {
    LookupWait wait;
    ClockTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &ClockTimer::timeout, &wait, [&wait] { wait.finish({}); });
    deadline.start(P2pStunServers::kLookupTimeoutMs);
    // `wait` lives in this coroutine's frame, which may be gone when a late answer comes; the
    // callback therefore holds a guarded pointer that turns null with it.
    QPointer<LookupWait> guard(&wait);
    try {
        const P2pStunServers::Lookup &lookup = serverCache().lookup;
        auto done = [guard](QList<QHostAddress> found) {
            if (guard) guard->finish(found);
        };
        if (lookup) lookup(setting.host, done);
        else platformLookup(setting.host, done);
    } catch (...) {
        wait.finish({});
    }
    // An address literal is answered inside the lookup call itself, so `done` has then already
    // fired and awaiting it would never return.
    if (!wait.settled) co_await qCoro(&wait, &LookupWait::done);
    deadline.stop();
    // A host with only IPv6 addresses counts as unresolved, because the mapped endpoints read here
    // are IPv4.
    for (const QHostAddress &a : std::as_const(wait.addresses)) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol) co_return P2pStunServer{setting.host, a, setting.port};
    }
    co_return std::nullopt;
}

}  // namespace

// ---- Values ----

QString P2pStunServer::endpoint() const { return address.toString() + u':' + QString::number(port); }

QString P2pStunAnswer::endpoint() const { return address.toString() + u':' + QString::number(port); }

std::optional<QString> P2pStunResult::c4() const {
    if (_answers.isEmpty()) return std::nullopt;
    return _answers.first().endpoint();
}

// Two servers that both see port 40000 on the same address give "cone"; if the second sees 40001,
// the NAT maps each destination separately and the verdict is "sym".
QString P2pStunResult::nat() const {
    if (_answers.isEmpty()) return QString();
    if (_answers.size() == 1) return u"one"_s;
    return _answers[0].endpoint() == _answers[1].endpoint() ? u"cone"_s : u"sym"_s;
}

QStringList P2pStunResult::reachableServers() const {
    QStringList out;
    for (const P2pStunAnswer &a : _answers) out.append(a.server.endpoint());
    return out;
}

// ---- Wire ----

QByteArray stunBindingRequest(const QByteArray &tid) {
    QByteArray out(kHeaderSize, '\0');
    out[0] = 0x00;
    out[1] = 0x01;  // Binding Request
    // message length 0: no attributes
    std::memcpy(out.data() + 4, kCookie, 4);
    // A shorter id leaves the zero fill in place and a longer one is cut, so the request is 20
    // bytes either way.
    std::memcpy(out.data() + 8, tid.constData(), size_t(std::min<qsizetype>(tid.size(), kTidSize)));
    return out;
}

bool looksLikeStun(const QByteArray &bytes) {
    if (bytes.size() < kHeaderSize) return false;
    if (quint8(bytes[0]) >= 64) return false;
    return std::memcmp(bytes.constData() + 4, kCookie, 4) == 0;
}

std::optional<P2pStunMapped> stunParseBindingResponse(const QByteArray &bytes, const QByteArray &tid) {
    if (!looksLikeStun(bytes)) return std::nullopt;
    if (quint8(bytes[0]) != 0x01 || quint8(bytes[1]) != 0x01) return std::nullopt;  // Binding Success Response
    if (tid.size() != kTidSize || std::memcmp(bytes.constData() + 8, tid.constData(), kTidSize) != 0)
        return std::nullopt;

    // The length field comes from the network, so the walk ends at the declared or the received
    // size, whichever is smaller.
    const qsizetype end = std::min<qsizetype>(kHeaderSize + readU16(bytes, 2), bytes.size());
    std::optional<P2pStunMapped> mapped;
    qsizetype offset = kHeaderSize;
    while (offset + 4 <= end) {
        const quint16 type = readU16(bytes, offset);
        const quint16 length = readU16(bytes, offset + 2);
        // An attribute that claims to run past the end stops the walk, but a plain mapped address
        // found before it is still returned.
        if (offset + 4 + length > end) break;
        // The value holds a family byte at +5 (1 is IPv4), the port at +6 and the address at +8,
        // so 8 bytes of value cover all the reads below.
        if (length >= 8 && quint8(bytes[offset + 5]) == 1) {
            const quint16 port = readU16(bytes, offset + 6);
            const quint32 address = readU32(bytes, offset + 8);
            if (type == 0x0020 || type == 0x8020) {
                // The port is XORed with the cookie's upper half: 0x3326 on the wire becomes
                // 0x3326 ^ 0x2112 = 0x1234, port 4660. Returning at once lets this form win over a
                // plain address seen earlier.
                return P2pStunMapped{QHostAddress(address ^ kStunMagicCookie), port ^ quint16(kStunMagicCookie >> 16)};
            }
            // Only remembered, since an XORed address may still follow.
            if (type == 0x0001 && !mapped) mapped = P2pStunMapped{QHostAddress(address), port};
        }
        // Values are padded to a multiple of 4: a length of 5 moves on by 4 + 8 = 12 bytes.
        offset += 4 + ((qsizetype(length) + 3) & ~qsizetype(3));
    }
    return mapped;
}

// ---- Servers ----

QString P2pStunServers::hostKey(int index) { return u"app.p2p.stun%1_host"_s.arg(index); }

QString P2pStunServers::portKey(int index) { return u"app.p2p.stun%1_port"_s.arg(index); }

QList<P2pStunServerSetting> P2pStunServers::defaults() {
    // Public servers of four different operators that answer plain RFC 5389
    // binding requests on UDP 3478 and are reachable from mainland China,
    // where most devices and their users are: Xiaomi's router service,
    // Tencent, Bilibili and Mango TV. Different operators, so one outage or
    // one blocked network leaves enough servers for the NAT verdict.
    return {
        {u"stun.miwifi.com"_s, kDefaultPort},
        {u"stun.qq.com"_s, kDefaultPort},
        {u"stun.chat.bilibili.com"_s, kDefaultPort},
        {u"stun.hitv.com"_s, kDefaultPort},
    };
}

QList<P2pStunServerSetting> P2pStunServers::configured() {
    QList<P2pStunServerSetting> out = defaults();
    // The list counts from 0 and the keys from 1, so entry 0 reads "app.p2p.stun1_host". Host and
    // port are replaced independently; a port of 70000 is ignored and the default stays.
    for (int i = 0; i < out.size(); ++i) {
        try {
            const std::optional<QString> host = Prefs::getString(hostKey(i + 1));
            if (host && !host->trimmed().isEmpty()) out[i].host = host->trimmed();
            const std::optional<qint64> port = Prefs::getInt(portKey(i + 1));
            if (port && *port > 0 && *port <= 65535) out[i].port = int(*port);
        } catch (...) {
            // An unreadable store leaves the built-in server in place.
        }
    }
    return out;
}

QCoro::Task<QList<P2pStunServer>> P2pStunServers::resolve() {
    ServerCache &cache = serverCache();
    // The preferences are not consulted here, so a changed server takes effect only after the
    // cache has expired.
    if (cache.at && AppClock::monotonicMs() - *cache.at < kCacheMs && !cache.servers.isEmpty())
        co_return cache.servers;

    // Every lookup starts before the first is awaited, so the slowest server
    // bounds the wait, not their sum.
    std::vector<QCoro::Task<std::optional<P2pStunServer>>> lookups;
    // A QCoro task runs up to its first suspension when called, so each lookup is already under
    // way once it is in the vector.
    for (const P2pStunServerSetting &s : configured()) lookups.push_back(resolveOne(s));
    QList<P2pStunServer> result;
    for (auto &lookup : lookups) {
        std::optional<P2pStunServer> server;
        try {
            // Awaiting in list order keeps the result in configured order, whichever lookup
            // finishes first.
            server = co_await std::move(lookup);
        } catch (...) {
            server.reset();
        }
        if (server) result.append(*server);
    }
    if (!result.isEmpty()) {
        cache.servers = result;
        cache.at = AppClock::monotonicMs();
    }
    co_return result;
}

QList<P2pStunServer> P2pStunServers::cache() { return serverCache().servers; }

// Leaves the cache alone: while it is fresh, `resolve` returns it without calling the new
// function.
void P2pStunServers::setLookupForTests(Lookup lookup) { serverCache().lookup = std::move(lookup); }

void P2pStunServers::resetForTests() { serverCache() = ServerCache(); }

// ---- Probe ----

class P2pStunProbe::State : public QObject {
    Q_OBJECT
public:
    struct Pending {
        P2pStunServer server;
        QByteArray tid;
        bool answered = false;
    };

    explicit State(Send s) : send(std::move(s)) {
        resend.setSingleShot(false);
        resend.setInterval(kResendMs);
        // Each tick starts a new pass with a fresh retry count. With 250 ms ticks and an 800 ms
        // limit, an unanswered server is asked at about 0, 250, 500 and 750 ms.
        connect(&resend, &ClockTimer::timeout, this, [this] { sendFrom(0, 0); });
        deadline.setSingleShot(true);
        connect(&deadline, &ClockTimer::timeout, this, &State::settle);
    }

    // Sends to the unanswered servers from `index` on. `attempt` counts the retries of the whole
    // pass, not of one server.
    void sendFrom(int index, int attempt) {
        for (int i = index; i < pending.size() && !done; ++i) {
            if (pending[i].answered) continue;
            const Pending p = pending[i];
            qint64 sent = -1;
            try {
                sent = send(stunBindingRequest(p.tid), p.server.address, quint16(p.server.port));
            } catch (...) {
                sent = -1;
            }
            // A full buffer would refuse the next servers too, so the pass pauses and resumes at
            // the same one. After five retries a 0 is passed over like an error and the loop moves
            // on.
            if (sent == 0 && attempt < kMaxRetries) {
                ClockTimer::singleShot(kRetryMs, this, [this, i, attempt] {
                    if (!done) sendFrom(i, attempt + 1);
                });
                return;
            }
        }
    }

    void onDatagram(const QByteArray &datagram) {
        if (done) return;
        for (Pending &p : pending) {
            // Requests are repeated with the same id, so a server may answer twice; the second
            // answer must not count towards `want`, or one server could produce a "cone" verdict.
            if (p.answered) continue;
            const std::optional<P2pStunMapped> m = stunParseBindingResponse(datagram, p.tid);
            if (!m) continue;
            p.answered = true;
            answers.append(P2pStunAnswer{p.server, m->address, m->port, AppClock::monotonicMs() - startedAt});
            const bool allAnswered =
                std::all_of(pending.cbegin(), pending.cend(), [](const Pending &e) { return e.answered; });
            // The second condition can hold only when a single server was asked. With two servers
            // and one answer, the round goes on until the deadline.
            if (answers.size() >= want || (answers.size() == 1 && allAnswered)) settle();
            return;
        }
    }

    void settle() {
        if (settled) return;
        // Set before the signal, which may resume `run` at once, so that `completed` is emitted at
        // most once per run.
        settled = true;
        deadline.stop();
        emit completed();
    }

    // Turns pending retries and later datagrams into no-ops; unlike `settle`, it wakes nobody.
    void finish() {
        done = true;
        resend.stop();
        deadline.stop();
    }

    Send send;
    QList<Pending> pending;
    QList<P2pStunAnswer> answers;
    qint64 startedAt = 0;
    int want = kWant;
    bool done = false;
    bool settled = false;
    ClockTimer resend;
    ClockTimer deadline;

signals:
    void completed();
};

P2pStunProbe::P2pStunProbe(Send send) : _state(std::make_shared<State>(std::move(send))) {}

P2pStunProbe::~P2pStunProbe() {
    // A `run` still waiting keeps the state alive and returns what it has.
    _state->finish();
    // Comes after `finish`, so that a `run` resumed here finds sending already stopped.
    _state->settle();
}

P2pStunProbe::Send P2pStunProbe::socketSender(QUdpSocket *socket) {
    QPointer<QUdpSocket> s(socket);
    return [s](const QByteArray &bytes, const QHostAddress &address, quint16 port) -> qint64 {
        // Negative rather than 0, because retrying after 4 ms cannot bring a destroyed socket
        // back.
        if (!s) return -1;
        const qint64 sent = s->writeDatagram(bytes, address, port);
        // A full send buffer is not a failure: reported as nothing sent, the
        // probe tries again shortly.
        if (sent < 0 && s->error() == QAbstractSocket::TemporaryError) return 0;
        return sent;
    };
}

QCoro::Task<P2pStunResult> P2pStunProbe::run(QList<P2pStunServer> servers) {
    // This copy keeps the state alive if the probe is destroyed during the wait; after the
    // `co_await` only `st` may be used, not the probe's members.
    const std::shared_ptr<State> st = _state;
    st->want = kWant;
    st->startedAt = AppClock::monotonicMs();
    // Everything is reset so that a probe can run again, but runs must not overlap because they
    // share this one state.
    st->pending.clear();
    st->answers.clear();
    st->done = false;
    st->settled = false;
    // New ids for every run keep late replies to an earlier run from matching.
    for (const P2pStunServer &server : servers) st->pending.append(State::Pending{server, newTransactionId(), false});
    if (st->pending.isEmpty()) {
        st->finish();
        co_return P2pStunResult();
    }

    st->deadline.start(kRunMs);
    st->sendFrom(0, 0);
    st->resend.start();
    // The send function may have delivered enough answers already, in which case the signal is
    // past.
    if (!st->settled) co_await qCoro(st.get(), &State::completed);
    st->finish();
    // At the deadline this may hold one answer or none, which `nat` reports as "one" or "".
    co_return P2pStunResult(st->answers);
}

void P2pStunProbe::onDatagram(const QByteArray &datagram) { _state->onDatagram(datagram); }

bool P2pStunProbe::done() const { return _state->done; }

// Can also be read during a run, when it holds the answers so far; the next `run` clears them.
QList<P2pStunAnswer> P2pStunProbe::answers() const { return _state->answers; }

#include "p2p_stun.moc"

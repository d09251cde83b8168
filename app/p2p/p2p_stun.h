#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QUdpSocket;

// STUN as far as the peer-to-peer session needs it: RFC 5389 binding requests
// without attributes, the mapped IPv4 endpoint of a binding success response,
// and a rough verdict on how the NAT maps ports. No authentication, IPv4 only.

// The RFC 5389 magic cookie, bytes 4 to 7 of every STUN message.
inline constexpr quint32 kStunMagicCookie = 0x2112A442;

// One STUN server after name resolution.
struct P2pStunServer {
    QString host;          // the name as configured
    QHostAddress address;  // the first IPv4 address the lookup returned
    int port = 0;

    // address + ":" + port
    QString endpoint() const;
    bool operator==(const P2pStunServer &) const = default;
};

// One answer: the public endpoint that `server` saw for our socket.
struct P2pStunAnswer {
    P2pStunServer server;
    QHostAddress address;  // mapped IPv4 address
    int port = 0;          // mapped port
    qint64 ms = 0;         // since the probe started

    // mapped address + ":" + mapped port
    QString endpoint() const;
};

// What a probe found, answers in arrival order.
class P2pStunResult {
public:
    P2pStunResult() = default;
    explicit P2pStunResult(QList<P2pStunAnswer> answers) : _answers(std::move(answers)) {}

    const QList<P2pStunAnswer> &answers() const { return _answers; }
    // The first answer's endpoint; none without answers.
    std::optional<QString> c4() const;
    // "" without answers, "one" with exactly one; with more, "cone" when the
    // first two endpoints are equal, else "sym".
    QString nat() const;
    // The endpoint of each answering server, in answer order.
    QStringList reachableServers() const;

private:
    QList<P2pStunAnswer> _answers;
};

// A mapped endpoint read from a binding success response.
struct P2pStunMapped {
    QHostAddress address;
    int port = 0;
    bool operator==(const P2pStunMapped &) const = default;
};

// The 20-byte binding request with the given 12-byte transaction id.
QByteArray stunBindingRequest(const QByteArray &tid);

// The mapped endpoint of a binding success response to transaction `tid`:
// the first IPv4 XOR-MAPPED-ADDRESS (0x0020 or 0x8020), else the first IPv4
// MAPPED-ADDRESS; none for anything else (other transactions, other message
// types, truncated or malformed bytes).
std::optional<P2pStunMapped> stunParseBindingResponse(const QByteArray &bytes, const QByteArray &tid);

// Whether a datagram is STUN rather than a peer-to-peer packet: at least 20
// bytes, top two bits of the first byte clear, the magic cookie at 4..7.
bool looksLikeStun(const QByteArray &bytes);

// A STUN server as configured: host name and UDP port.
struct P2pStunServerSetting {
    QString host;
    int port = 3478;
    bool operator==(const P2pStunServerSetting &) const = default;
};

// The four STUN servers and the process-wide cache of their addresses.
//
// Each server is a preference: "app.p2p.stunN_host" and "app.p2p.stunN_port"
// for N = 1..4; an unset or blank host, or an unset or invalid port, means the
// built-in default. Tests and the demo point them at loopback.
class P2pStunServers final {
public:
    P2pStunServers() = delete;

    static constexpr int kServerCount = 4;
    static constexpr int kDefaultPort = 3478;
    static constexpr qint64 kCacheMs = 600'000;
    static constexpr qint64 kLookupTimeoutMs = 1'500;

    // Preference keys of server `index` (1..4).
    static QString hostKey(int index);
    static QString portKey(int index);

    // The built-in servers, in the order they are always used.
    static QList<P2pStunServerSetting> defaults();
    // The servers with the preferences applied, read anew on every call.
    static QList<P2pStunServerSetting> configured();

    // The configured servers that resolved, in configured order. A cache
    // younger than 600 s is returned as it is; otherwise every server is
    // looked up at once, each within 1.5 s, keeping its first IPv4 address.
    // A non-empty result replaces the cache; an empty one leaves it. Never
    // raises.
    static QCoro::Task<QList<P2pStunServer>> resolve();

    // The cached servers (empty before the first successful resolve).
    static QList<P2pStunServer> cache();

    // How a host name becomes addresses. `done` gets every address found
    // (empty on failure); calling it late, or never, is allowed. The default
    // asks the platform's resolver.
    using Lookup = std::function<void(const QString &host, std::function<void(QList<QHostAddress>)> done)>;
    // Replaces the resolver; an empty function restores the platform's.
    static void setLookupForTests(Lookup lookup);
    // Forgets the cache and restores the platform's resolver.
    static void resetForTests();
};

// One round of binding requests from the session's socket to the resolved
// servers. Every unanswered server gets its request about every 250 ms, with
// the same transaction id each time; the round ends at the second answer,
// when the only server answered, or after 800 ms, whichever comes first.
//
// Main thread. The probe may be destroyed while `run` is waiting: `run` then
// returns what it has.
class P2pStunProbe {
public:
    static constexpr int kWant = 2;
    static constexpr qint64 kRunMs = 800;
    static constexpr qint64 kResendMs = 250;
    static constexpr qint64 kRetryMs = 4;
    static constexpr int kMaxRetries = 5;

    // Sends one datagram; returns the bytes sent. 0 means the socket could
    // not take it now (retried after 4 ms, at most 5 times per pass); a
    // negative count or an exception is an error (not retried; the next pass
    // tries again).
    using Send = std::function<qint64(const QByteArray &bytes, const QHostAddress &address, quint16 port)>;

    explicit P2pStunProbe(Send send);
    ~P2pStunProbe();
    P2pStunProbe(const P2pStunProbe &) = delete;
    P2pStunProbe &operator=(const P2pStunProbe &) = delete;

    // A Send writing through `socket`: a full send buffer (Qt's temporary
    // error) counts as 0 bytes sent, any other failure as an error, and so
    // does a socket that is gone.
    static Send socketSender(QUdpSocket *socket);

    QCoro::Task<P2pStunResult> run(QList<P2pStunServer> servers);

    // One received datagram (the session hands over every datagram that
    // looksLikeStun accepts while `run` waits). The transaction id alone
    // decides which server answered; the sender's address is not compared.
    void onDatagram(const QByteArray &datagram);

    // Set when `run` has ended; later datagrams are ignored.
    bool done() const;
    QList<P2pStunAnswer> answers() const;

    class State;

private:
    std::shared_ptr<State> _state;
};

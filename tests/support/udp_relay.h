#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QUdpSocket>

#include <functional>
#include <memory>
#include <random>
#include <vector>

// A loopback UDP relay between a client's UDP sockets and a peer's UDP
// socket, on the Qt event loop of its thread, so that tests can put loss,
// duplicates, reordering and delay between the two, and a NAT of either kind.
//
// Clients send to a front port of the relay; each front forwards to its own
// fixed target (the peer, or a STUN server). What a client sends leaves the
// relay through an outside socket of its own, so the target sees the outside
// port as the client's address, as behind a NAT. With `Mapping::PerSource`
// (endpoint-independent, a "cone") a client source keeps one outside socket
// for every front; with `Mapping::PerDestination` (symmetric) it gets a new
// one per front, so two fronts before STUN servers report two different
// mapped ports for the same client socket. An outside socket takes datagrams
// only from targets its client has sent to, and passes them back from the
// front the client last used for that target.
//
// Every datagram gets a 1-based index per direction. Its fate: first the loss
// draw (one draw from the direction's seeded generator for every datagram,
// so a seed gives the same pattern whatever the rules do), then the first
// rule that matches, else it is forwarded at once. Rules and loss may change
// at any time; they apply from the next datagram on.
class UdpRelay : public QObject {
    Q_OBJECT
public:
    enum class Direction { ToPeer, ToClient };
    Q_ENUM(Direction)
    enum class Mapping { PerSource, PerDestination };
    Q_ENUM(Mapping)

    struct Datagram {
        Direction direction;
        int index;  // 1-based, per direction, counting every datagram seen
        QByteArray data;
    };
    using Match = std::function<bool(const Datagram &)>;
    static Match nth(int index);
    static Match firstByte(char byte);
    static Match every();

    struct Rule {
        enum class Action { Drop, Duplicate, Hold, Delay };
        Match match;
        Action action = Action::Drop;
        // Duplicate: extra copies; Hold: datagrams of the same direction
        // forwarded after it before it goes; Delay: milliseconds.
        int amount = 0;

        static Rule drop(Match match) { return {std::move(match), Action::Drop, 0}; }
        static Rule duplicate(Match match, int extraCopies = 1) {
            return {std::move(match), Action::Duplicate, extraCopies};
        }
        static Rule hold(Match match, int releaseAfter) { return {std::move(match), Action::Hold, releaseAfter}; }
        static Rule delay(Match match, int ms) { return {std::move(match), Action::Delay, ms}; }
    };

    // Binds the first front on `host` (a loopback address) and a free port,
    // forwarding to `peerPort` on the same host.
    explicit UdpRelay(quint16 peerPort, const QHostAddress &host = QHostAddress(QHostAddress::LocalHost),
                      QObject *parent = nullptr);
    ~UdpRelay() override;

    bool isBound() const;
    QHostAddress address() const { return _host; }
    // The first front's port: the peer as the client should address it.
    quint16 port() const;
    // Another front forwarding to `targetPort` on the relay's host; its port,
    // or 0 when no port could be bound.
    quint16 addFront(quint16 targetPort);
    // Points the front with this port at another target (a peer whose port
    // is known only once it answered); false when no front has the port.
    bool setTarget(quint16 frontPort, quint16 targetPort);

    // Applies to client sources seen from now on.
    void setMapping(Mapping mapping) { _mapping = mapping; }
    // The outside ports made so far, in order.
    QList<quint16> outsidePorts() const;

    void addRule(Direction direction, Rule rule);
    void setRules(Direction direction, QList<Rule> rules);
    // Probability in [0, 1]; restarts the direction's generator from `seed`.
    void setLoss(Direction direction, double probability, quint32 seed);
    // Sends every held datagram of the direction now, in the order held.
    void releaseHeld(Direction direction);

    int seen(Direction direction) const { return lane(direction).seen; }
    // Datagrams sent on (each copy of a duplicate counts).
    int forwarded(Direction direction) const { return lane(direction).forwarded; }
    int dropped(Direction direction) const { return lane(direction).dropped; }
    int heldCount(Direction direction) const { return int(lane(direction).held.size()); }
    // Datagrams that reached an outside socket from an endpoint its client
    // never sent to; never passed on, and not counted as seen.
    int refused() const { return _refused; }

signals:
    void datagramSent(UdpRelay::Direction direction, const QByteArray &data);

private:
    struct Front {
        QUdpSocket *socket = nullptr;
        quint16 targetPort = 0;
    };
    struct Outside {
        QUdpSocket *socket = nullptr;
        QHostAddress client;
        quint16 clientPort = 0;
        int front = -1;  // the front it belongs to when per destination
        // The front a client last used for each target port.
        QHash<quint16, int> frontForTarget;
    };
    struct Held {
        std::function<void()> send;
        int remaining = 0;
    };
    struct Lane {
        QList<Rule> rules;
        double loss = 0;
        std::mt19937 rng{0};
        int seen = 0;
        int forwarded = 0;
        int dropped = 0;
        std::vector<Held> held;
    };

    QUdpSocket *bindSocket();
    void readFront(int front);
    void readOutside(Outside *outside);
    Outside *outsideFor(const QHostAddress &client, quint16 clientPort, int front);
    void handle(Direction direction, const QByteArray &data, QPointer<QUdpSocket> via, const QHostAddress &to,
                quint16 toPort);
    void sendNow(Direction direction, const QByteArray &data, const QPointer<QUdpSocket> &via,
                 const QHostAddress &to, quint16 toPort);
    void afterForward(Direction direction);
    Lane &lane(Direction direction) { return _lanes[direction == Direction::ToPeer ? 0 : 1]; }
    const Lane &lane(Direction direction) const { return _lanes[direction == Direction::ToPeer ? 0 : 1]; }

    QHostAddress _host;
    Mapping _mapping = Mapping::PerSource;
    std::vector<Front> _fronts;
    std::vector<std::unique_ptr<Outside>> _outside;
    Lane _lanes[2];
    int _refused = 0;
};

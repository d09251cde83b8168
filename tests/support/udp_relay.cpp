/*
 * Each socket's readyRead leads to a read loop that finds the other side's address and calls
 * handle(), which settles the datagram's fate. Both directions share this path but keep their own
 * Lane of rules, loss generator, counters and held datagrams. sendNow() does the write, the count
 * and the signal. afterForward() then ages the held datagrams, so each forwarding path calls it
 * once after sending.
 */
#include "support/udp_relay.h"

#include <QNetworkDatagram>
#include <QTimer>

#include <algorithm>
#include <utility>

UdpRelay::Match UdpRelay::nth(int index) {
    return [index](const Datagram &d) { return d.index == index; };
}

UdpRelay::Match UdpRelay::firstByte(char byte) {
    // The empty check comes first because a UDP datagram may have no bytes to index.
    return [byte](const Datagram &d) { return !d.data.isEmpty() && d.data[0] == byte; };
}

UdpRelay::Match UdpRelay::every() {
    return [](const Datagram &) { return true; };
}

UdpRelay::UdpRelay(quint16 peerPort, const QHostAddress &host, QObject *parent) : QObject(parent), _host(host) {
    addFront(peerPort);
}

UdpRelay::~UdpRelay() = default;

QUdpSocket *UdpRelay::bindSocket() {
    auto *socket = new QUdpSocket(this);
    // Port 0 lets the system pick a free port. The relay is the socket's parent, so only a failed
    // one is deleted here.
    if (!socket->bind(_host, 0)) {
        delete socket;
        return nullptr;
    }
    return socket;
}

bool UdpRelay::isBound() const { return !_fronts.empty() && _fronts.front().socket; }

quint16 UdpRelay::port() const { return isBound() ? _fronts.front().socket->localPort() : 0; }

bool UdpRelay::setTarget(quint16 frontPort, quint16 targetPort) {
    for (Front &front : _fronts)
        if (front.socket && front.socket->localPort() == frontPort) {
            // Only the forward way changes at once. Clients' entries for the old target stay, so
            // its late answers still pass.
            front.targetPort = targetPort;
            return true;
        }
    return false;
}

quint16 UdpRelay::addFront(quint16 targetPort) {
    QUdpSocket *socket = bindSocket();
    const int index = int(_fronts.size());
    // A front that failed to bind is stored too, which keeps the index right. The handler captures
    // the index, not a reference, because the vector may move its elements when it grows.
    _fronts.push_back({socket, targetPort});
    if (!socket) return 0;
    connect(socket, &QUdpSocket::readyRead, this, [this, index] { readFront(index); });
    return socket->localPort();
}

QList<quint16> UdpRelay::outsidePorts() const {
    QList<quint16> ports;
    for (const auto &o : _outside) ports << o->socket->localPort();
    return ports;
}

void UdpRelay::addRule(Direction direction, Rule rule) { lane(direction).rules.append(std::move(rule)); }

void UdpRelay::setRules(Direction direction, QList<Rule> rules) { lane(direction).rules = std::move(rules); }

void UdpRelay::setLoss(Direction direction, double probability, quint32 seed) {
    Lane &l = lane(direction);
    l.loss = std::clamp(probability, 0.0, 1.0);
    l.rng.seed(seed);
}

void UdpRelay::releaseHeld(Direction direction) {
    // The lane is emptied before sending, since slots on datagramSent may change the held list.
    auto held = std::exchange(lane(direction).held, {});
    for (Held &h : held) h.send();
}

UdpRelay::Outside *UdpRelay::outsideFor(const QHostAddress &client, quint16 clientPort, int front) {
    // A source that is already mapped keeps its mapping, even when the kind
    // of mapping changed since.
    for (const auto &o : _outside) {
        if (o->clientPort != clientPort || o->client != client) continue;
        // A front of -1 fits any front. Per destination, a client at port 5000 using fronts 0 and
        // 1 gets two outside sockets; per source it gets one.
        if (o->front == -1 || o->front == front) return o.get();
    }
    QUdpSocket *socket = bindSocket();
    if (!socket) return nullptr;
    auto outside = std::make_unique<Outside>();
    outside->socket = socket;
    outside->client = client;
    outside->clientPort = clientPort;
    outside->front = _mapping == Mapping::PerDestination ? front : -1;
    // The object is on the heap, so this pointer stays valid when the vector grows.
    Outside *raw = outside.get();
    _outside.push_back(std::move(outside));
    connect(socket, &QUdpSocket::readyRead, this, [this, raw] { readOutside(raw); });
    return raw;
}

void UdpRelay::readFront(int front) {
    QUdpSocket *socket = _fronts[size_t(front)].socket;
    while (socket->hasPendingDatagrams()) {
        const QNetworkDatagram d = socket->receiveDatagram();
        if (!d.isValid()) break;
        Outside *outside = outsideFor(d.senderAddress(), quint16(d.senderPort()), front);
        if (!outside) continue;
        const quint16 target = _fronts[size_t(front)].targetPort;
        // When two fronts share a target, the latest one used wins, and answers return through it.
        outside->frontForTarget.insert(target, front);
        handle(Direction::ToPeer, d.data(), outside->socket, _host, target);
    }
}

void UdpRelay::readOutside(Outside *outside) {
    QUdpSocket *socket = outside->socket;
    while (socket->hasPendingDatagrams()) {
        const QNetworkDatagram d = socket->receiveDatagram();
        if (!d.isValid()) break;
        const auto it = outside->frontForTarget.constFind(quint16(d.senderPort()));
        if (it == outside->frontForTarget.cend() || !d.senderAddress().isEqual(_host)) {
            ++_refused;
            continue;
        }
        handle(Direction::ToClient, d.data(), _fronts[size_t(*it)].socket, outside->client, outside->clientPort);
    }
}

void UdpRelay::handle(Direction direction, const QByteArray &data, QPointer<QUdpSocket> via, const QHostAddress &to,
                      quint16 toPort) {
    Lane &l = lane(direction);
    const Datagram datagram{direction, ++l.seen, data};
    // Drawn for every datagram so that the pattern of losses depends on the
    // seed and the index only.
    const bool lost = std::uniform_real_distribution<double>(0.0, 1.0)(l.rng) < l.loss;
    // Draws lie in [0, 1), so a loss of 0 drops nothing and a loss of 1 drops each datagram. Lost
    // ones have already used up an index.
    if (lost) {
        ++l.dropped;
        return;
    }
    const auto rule = std::find_if(l.rules.cbegin(), l.rules.cend(), [&](const Rule &r) { return r.match(datagram); });
    if (rule == l.rules.cend()) {
        sendNow(direction, data, via, to, toPort);
        afterForward(direction);
        return;
    }
    switch (rule->action) {
    case Rule::Action::Drop:
        ++l.dropped;
        return;
    case Rule::Action::Duplicate:
        // An amount of 1 sends twice and adds 2 to the forwarded count, yet the copies age held
        // datagrams by one step only.
        for (int copy = 0; copy <= rule->amount; ++copy) sendNow(direction, data, via, to, toPort);
        afterForward(direction);
        return;
    case Rule::Action::Hold:
        // Everything is captured by value because the send outlives this call. With an amount of
        // 2, datagrams 1, 2, 3 leave as 2, 3, 1.
        l.held.push_back({[this, direction, data, via, to, toPort] { sendNow(direction, data, via, to, toPort); },
                          std::max(rule->amount, 0)});
        // Holding for zero datagrams sends it at once.
        if (rule->amount <= 0) afterForward(direction);
        return;
    case Rule::Action::Delay:
        // With the relay as context, the timer does not fire after its destruction. Held datagrams
        // age when the delay ends, not on arrival.
        QTimer::singleShot(std::max(rule->amount, 0), this, [this, direction, data, via, to, toPort] {
            sendNow(direction, data, via, to, toPort);
            afterForward(direction);
        });
        return;
    }
}

void UdpRelay::sendNow(Direction direction, const QByteArray &data, const QPointer<QUdpSocket> &via,
                       const QHostAddress &to, quint16 toPort) {
    if (!via) return;
    via->writeDatagram(data, to, toPort);
    ++lane(direction).forwarded;
    emit datagramSent(direction, data);
}

void UdpRelay::afterForward(Direction direction) {
    Lane &l = lane(direction);
    // Due entries leave the list before any is sent, so slots that touch it cannot upset the
    // iteration. Their own sending ages nothing.
    std::vector<Held> due;
    for (auto it = l.held.begin(); it != l.held.end();) {
        if (--it->remaining <= 0) {
            due.push_back(std::move(*it));
            it = l.held.erase(it);
        } else {
            ++it;
        }
    }
    for (Held &h : due) h.send();
}

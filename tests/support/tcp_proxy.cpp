/*
 * Relays bytes between an accepted client and a fresh upstream socket, kept together as a pair in
 * _pairs. Socket signals lead to pump(), which moves what is buffered both ways, or to
 * closePair(), which takes the pair off the list before ending both sockets, orderly or by reset.
 * Freezing stops pump() and leaves the bytes in the socket buffers. The silent listener accepts,
 * records what arrives and sends nothing.
 */
#include "support/tcp_proxy.h"

#include <QHostAddress>

#include <algorithm>
#include <utility>

#include <sys/socket.h>

namespace {
// SO_LINGER 0: close() sends a reset instead of an orderly FIN.
void lingerZero(QTcpSocket *socket) {
    if (!socket || socket->socketDescriptor() < 0) return;
    struct linger l {};
    l.l_onoff = 1;
    l.l_linger = 0;
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}
}  // namespace

TcpProxy::TcpProxy(quint16 targetPort, const QHostAddress &listenOn, QObject *parent)
    : QObject(parent), _targetPort(targetPort) {
    _server.listen(listenOn, 0);
    connect(&_server, &QTcpServer::newConnection, this, &TcpProxy::onNewConnection);
}

TcpProxy::~TcpProxy() {
    _server.close();
    const auto pairs = std::exchange(_pairs, {});
    for (const auto &pair : pairs) {
        for (QTcpSocket *s : {pair->client.data(), pair->upstream.data()}) {
            if (!s) continue;
            // abort() can emit disconnected, so the handlers go first and closePair() is not
            // entered during destruction.
            s->disconnect(this);
            s->abort();
            delete s;
        }
    }
}

void TcpProxy::onNewConnection() {
    while (QTcpSocket *client = _server.nextPendingConnection()) {
        ++_accepted;
        auto pair = std::make_shared<Pair>();
        pair->client = client;
        // The accepted socket is a child of the server; from here its pair's teardown decides when
        // it goes.
        client->setParent(nullptr);
        auto *upstream = new QTcpSocket;
        pair->upstream = upstream;
        _pairs.append(pair);
        Pair *p = pair.get();
        connect(client, &QTcpSocket::readyRead, this, [this, p] { pump(p); });
        connect(upstream, &QTcpSocket::readyRead, this, [this, p] { pump(p); });
        // A client may send before the upstream is connected; those bytes wait in its buffer until
        // this pump.
        connect(upstream, &QTcpSocket::connected, this, [this, p] { pump(p); });
        connect(client, &QTcpSocket::disconnected, this, [this, p] { closePair(p, false); });
        connect(upstream, &QTcpSocket::disconnected, this, [this, p] { closePair(p, false); });
        // The peer's orderly close also arrives as an error and stays orderly; another error, such
        // as a refused upstream, resets both sides.
        connect(client, &QTcpSocket::errorOccurred, this, [this, p](QAbstractSocket::SocketError e) {
            closePair(p, e != QAbstractSocket::RemoteHostClosedError);
        });
        connect(upstream, &QTcpSocket::errorOccurred, this, [this, p](QAbstractSocket::SocketError e) {
            closePair(p, e != QAbstractSocket::RemoteHostClosedError);
        });
        upstream->connectToHost(QHostAddress(QHostAddress::LocalHost), _targetPort);
    }
}

void TcpProxy::forward(QTcpSocket *from, QTcpSocket *to) {
    if (from->isOpen() && from->bytesAvailable() > 0 && to->state() == QAbstractSocket::ConnectedState)
        to->write(from->readAll());
}

void TcpProxy::pump(Pair *pair) {
    if (_frozen || !pair->client || !pair->upstream) return;
    forward(pair->client, pair->upstream);
    forward(pair->upstream, pair->client);
}

void TcpProxy::closePair(Pair *pair, bool reset) {
    // One ending can raise both errorOccurred and disconnected; the second call finds no entry and
    // returns.
    auto it = std::find_if(_pairs.begin(), _pairs.end(), [pair](const auto &p) { return p.get() == pair; });
    if (it == _pairs.end()) return;
    // Keeps the pair alive after erase() drops the list's reference.
    std::shared_ptr<Pair> keep = *it;
    _pairs.erase(it);
    // An orderly close passes on what was still on its way (a DISCONNECT
    // packet, say), unless the proxy is frozen.
    if (!reset && !_frozen && keep->client && keep->upstream) {
        forward(keep->client, keep->upstream);
        forward(keep->upstream, keep->client);
    }
    for (QTcpSocket *s : {keep->client.data(), keep->upstream.data()}) {
        if (!s) continue;
        s->disconnect(this);
        if (reset) {
            // Has to come before abort(), which gives up the descriptor the option is set on.
            lingerZero(s);
            s->abort();
        } else {
            s->flush();
            s->disconnectFromHost();
        }
        s->deleteLater();
    }
}

void TcpProxy::cutAll() {
    // Walks a copy, since closePair() erases from _pairs.
    const auto pairs = _pairs;
    for (const auto &pair : pairs) closePair(pair.get(), true);
}

void TcpProxy::setFrozen(bool frozen) {
    _frozen = frozen;
    if (frozen) return;
    const auto pairs = _pairs;
    // Bytes that arrived while frozen raise no new readyRead, so each pair is pumped by hand.
    for (const auto &pair : pairs) pump(pair.get());
}

int TcpProxy::connectionCount() const { return int(_pairs.size()); }

SilentTcpListener::SilentTcpListener(QObject *parent) : QObject(parent) {
    _server.listen(QHostAddress(QHostAddress::LocalHost), 0);
    connect(&_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *s = _server.nextPendingConnection()) {
            ++_accepted;
            _sockets.append(s);
            connect(s, &QTcpSocket::readyRead, this, [this, s] { _received += s->readAll(); });
        }
    });
}

SilentTcpListener::~SilentTcpListener() {
    for (const auto &s : _sockets)
        if (s) s->abort();
}

QByteArray SilentTcpListener::received() const { return _received; }

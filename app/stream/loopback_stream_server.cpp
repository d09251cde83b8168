/*
 * Accepts HTTP connections from local players, waits for each request head, checks it and passes
 * it to the handler. A socket stands in `_reading` from the moment it is accepted until its head
 * is complete or refused; that list decides which connections close() may still destroy. _accept
 * wires a socket's signals to _read, which can run many times for one connection but hands it over
 * at most once. The static functions at the end build response bytes and use no server state.
 * listen() has to succeed before urlFor() gives a port that works.
 */
#include "stream/loopback_stream_server.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>

using namespace Qt::Literals::StringLiterals;

namespace {

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    default: return "Error";
    }
}

// Equal texts take equal time whatever their first difference.
bool sameToken(const QByteArray &a, const QByteArray &b) {
    // The token has a fixed length, so only the position of a difference needs hiding; the loop
    // below has no early exit.
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

// The comparison is exact, so `lowerName` must be in lower case. The first of several equal names
// wins, and a header with an empty value still counts as present.
std::optional<QByteArray> LoopbackStreamRequest::header(QByteArrayView lowerName) const {
    for (const auto &[name, value] : headers)
        if (name == lowerName) return value;
    return std::nullopt;
}

LoopbackStreamServer::LoopbackStreamServer(QObject *parent) : QObject(parent) {
    // 24 bytes fill six 32-bit numbers and give 32 Base64url characters, which need no escaping in
    // a query.
    QByteArray raw(24, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(raw.data()), raw.size() / 4);
    _token = QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

LoopbackStreamServer::~LoopbackStreamServer() { close(); }

void LoopbackStreamServer::listen() {
    if (_server) return;
    auto *server = new QTcpServer(this);
    if (!server->listen(QHostAddress(QHostAddress::LocalHost), 0)) {
        const QString error = server->errorString();
        delete server;
        throw LoopbackServerError(error);
    }
    // Set only after the bind succeeded, so a failed listen() can be tried again.
    _server = server;
    connect(_server, &QTcpServer::newConnection, this, &LoopbackStreamServer::_accept);
    connect(_server, &QTcpServer::acceptError, this,
            [this](QAbstractSocket::SocketError) { emit serverError(_server->errorString()); });
}

bool LoopbackStreamServer::isListening() const { return _server && _server->isListening(); }

quint16 LoopbackStreamServer::port() const { return _server ? _server->serverPort() : 0; }

QString LoopbackStreamServer::urlFor(const QString &path) const {
    // The two-argument arg() replaces both places in one pass, so a percent sign in `path` is not
    // taken for a placeholder. `path` must bring its leading slash and no query of its own.
    return u"http://127.0.0.1:%1%2?t=%3"_s.arg(port()).arg(path, _token);
}

void LoopbackStreamServer::close() {
    if (_server) {
        _server->close();
        delete _server;
        _server = nullptr;
    }
    // The list is emptied first: abort() can emit disconnected at once, and that handler then
    // finds nothing to remove.
    const auto reading = std::exchange(_reading, {});
    for (const QPointer<QTcpSocket> &socket : reading)
        if (socket) {
            socket->abort();
            socket->deleteLater();
        }
}

void LoopbackStreamServer::_accept() {
    // `_server` is tested on every round because _read may run the handler, which may call
    // close().
    while (_server && _server->hasPendingConnections()) {
        QTcpSocket *socket = _server->nextPendingConnection();
        if (!socket) break;
        // A pending socket is the QTcpServer's child; without the new parent, deleting the server
        // in close() would also delete sockets already handed over.
        socket->setParent(this);
        _reading.append(socket);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _read(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (!_reading.contains(socket)) return;
            _reading.removeAll(socket);
            socket->deleteLater();
        });
        // Bytes that arrived before the connect above may bring no further readyRead.
        if (socket->bytesAvailable() > 0) _read(socket);
    }
}

void LoopbackStreamServer::_read(QTcpSocket *socket) {
    if (!_reading.contains(socket)) return;
    // Only the head is read: the body of a GET has no meaning here, and
    // what a player sends later is the handler's.
    QByteArray head = socket->peek(kMaxHeadBytes + 4);
    // The peek covers 16388 bytes, so a head of 16384 bytes is still found together with its
    // four-byte terminator.
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        if (head.size() > kMaxHeadBytes) {
            _reading.removeAll(socket);
            answer(socket, 400);
        }
        return;
    }
    // Takes the head and its blank line out of the socket; whatever follows stays there for the
    // handler.
    socket->read(end + 4);
    head.truncate(end);
    _reading.removeAll(socket);
    // From here on neither close() nor a late signal reaches this socket through the server.
    disconnect(socket, nullptr, this, nullptr);

    LoopbackStreamRequest request;
    request.socket = socket;
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    if (first.size() != 3 || !first[2].startsWith("HTTP/1.")) {
        answer(socket, 400);
        return;
    }
    request.method = first[0];
    const QByteArray target = first[1];
    const qsizetype q = target.indexOf('?');
    request.path = q < 0 ? target : target.left(q);
    if (q >= 0) request.query = QUrlQuery(QString::fromUtf8(target.mid(q + 1)));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // A line without a colon or without a name is skipped, not refused.
        if (colon <= 0) continue;
        request.headers.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
    }

    const QByteArray token = request.query.queryItemValue(u"t"_s, QUrl::FullyDecoded).toUtf8();
    if (token.isEmpty() || !sameToken(token, _token.toUtf8()) || request.header("origin")) {
        answer(socket, 404);
        return;
    }
    if (!onRequest) {
        answer(socket, 404);
        return;
    }
    onRequest(request);
}

void LoopbackStreamServer::answer(QTcpSocket *socket, int status) {
    if (!socket) return;
    const QByteArray text = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) +
                            "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->write(text);
    socket->disconnectFromHost();
    // A socket that is already closed emits no further disconnected signal, so its deletion is
    // arranged here.
    if (socket->state() == QAbstractSocket::UnconnectedState) socket->deleteLater();
}

QByteArray LoopbackStreamServer::chunkedHead(const QByteArray &contentType,
                                             const QList<std::pair<QByteArray, QByteArray>> &headers) {
    QByteArray out = "HTTP/1.1 200 OK\r\ncontent-type: " + contentType + "\r\n";
    for (const auto &[name, value] : headers) out += name + ": " + value + "\r\n";
    out += "transfer-encoding: chunked\r\n\r\n";
    return out;
}

// 4096 gives "1000" and CR LF. A size of 0 would read as the end of the body, so empty pieces must
// not be framed.
QByteArray LoopbackStreamServer::chunkSizeLine(qsizetype size) { return QByteArray::number(size, 16) + "\r\n"; }

const QByteArray &LoopbackStreamServer::crlf() {
    static const QByteArray bytes("\r\n");
    return bytes;
}

const QByteArray &LoopbackStreamServer::chunkEnd() {
    static const QByteArray bytes("0\r\n\r\n");
    return bytes;
}

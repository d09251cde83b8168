#pragma once

#include "core/error_guard.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrlQuery>

#include <functional>
#include <optional>
#include <utility>

class QTcpServer;
class QTcpSocket;

// Binding the loopback server failed; the message is the socket's error.
class LoopbackServerError : public AppException {
public:
    using AppException::AppException;
};

// One request head as the loopback server read it.
struct LoopbackStreamRequest {
    QByteArray method;
    QByteArray path;  // without the query
    QUrlQuery query;
    QList<std::pair<QByteArray, QByteArray>> headers;  // names in lower case, in order
    // The connection; the handler keeps it (and becomes its owner) or
    // answers on it. Bytes after the head are not read.
    QTcpSocket *socket = nullptr;

    std::optional<QByteArray> header(QByteArrayView lowerName) const;
};

// A small HTTP/1.1 server on 127.0.0.1 with a port the system chooses, for
// streams that a local player reads (live video, clips). It only reads the
// request head; the handler answers on the socket itself or keeps it and
// writes the body by hand (`chunk` frames chunked transfer coding).
//
// The port is reachable by every local process and by web pages in the
// browser (through redirects or DNS rebinding), so every request must carry
// the server's random token in its query parameter `t`, and requests with an
// `Origin` header (a browser's) are refused. Both are answered 404 before the
// handler sees them, so they can neither watch a stream nor disturb the
// player that does.
class LoopbackStreamServer : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype kMaxHeadBytes = 16 * 1024;

    explicit LoopbackStreamServer(QObject *parent = nullptr);
    ~LoopbackStreamServer() override;

    // Binds 127.0.0.1 on a free port. Raises LoopbackServerError.
    void listen();
    bool isListening() const;
    quint16 port() const;
    const QString &token() const { return _token; }
    // "http://127.0.0.1:<port>" + path + "?t=<token>"
    QString urlFor(const QString &path) const;
    // Stops accepting and destroys the connections whose head is still being
    // read; sockets handed to the handler are the handler's.
    void close();

    // Every request that carries the token and no Origin header.
    std::function<void(const LoopbackStreamRequest &)> onRequest;

    // Answers with `status` and an empty body, then closes the connection
    // (the socket deletes itself once closed).
    static void answer(QTcpSocket *socket, int status);
    // The status line and headers of a 200 answer with a chunked body.
    static QByteArray chunkedHead(const QByteArray &contentType,
                                  const QList<std::pair<QByteArray, QByteArray>> &headers = {});
    // The size line of a chunk: lower-case hex without leading zeros, CR LF.
    static QByteArray chunkSizeLine(qsizetype size);
    static const QByteArray &crlf();
    // The last chunk of a body: "0" CR LF CR LF.
    static const QByteArray &chunkEnd();

signals:
    void serverError(const QString &error);

private:
    void _accept();
    void _read(QTcpSocket *socket);

    QTcpServer *_server = nullptr;
    QString _token;
    QList<QPointer<QTcpSocket>> _reading;
};

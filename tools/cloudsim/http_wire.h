#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>
#include <optional>

class QTcpSocket;

namespace cloudsim {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;
using QueryList = QList<QPair<QString, QString>>;

// One request as it arrived. Headers and query pairs keep the order and the
// spelling in which the client sent them, so tests can assert on exact wire
// traffic.
struct HttpRequest {
    QByteArray method;
    QByteArray target;   // request target as sent, e.g. "/api/app/x?a=1"
    QString path;        // target before '?', percent-decoded
    QueryList query;     // after '?', split at '&' and the first '=', percent-decoded ('+' stays '+')
    QByteArray version;  // "HTTP/1.1"
    HeaderList headers;
    QByteArray body;

    // Value of the first header of that name (case-insensitive), or none.
    std::optional<QByteArray> header(const QByteArray &name) const;
    // Value of the first query pair of that name, or none.
    std::optional<QString> queryValue(const QString &name) const;
    bool wantsClose() const;
};

struct HttpResponse {
    int status = 200;
    QByteArray contentType = "application/json; charset=utf-8";
    HeaderList extraHeaders;
    QByteArray body;
    // A body that goes on as long as the server has something to send (a live
    // stream): the head goes out without a length and with "Connection:
    // close", and the socket is handed over for the body; the connection
    // takes no further request. A HEAD request gets the head alone.
    std::function<void(QTcpSocket *)> stream;

    // The reply envelope: `code`, `message`, then the payload members.
    static HttpResponse envelope(int status, int code, const QString &message, const QJsonObject &payload = {});
    static HttpResponse ok(const QJsonObject &payload = {}) { return envelope(200, 0, QStringLiteral("ok"), payload); }
    // A bare 404 in plain text, as a file or stream server answers.
    static HttpResponse plainNotFound();
};

QByteArray reasonPhrase(int status);
QByteArray serializeResponse(const HttpResponse &response, bool keepAlive, bool headOnly = false);

// Incremental parser of HTTP/1.1 requests: request line, headers and a body
// of Content-Length bytes. Chunked request bodies are refused.
class RequestParser {
public:
    enum class Result { NeedMore, Complete, Error };

    static constexpr int maxHeaderBytes = 64 * 1024;
    static constexpr qint64 maxBodyBytes = 16 * 1024 * 1024;

    // Consumes bytes from the front of `buffer` once a whole request is
    // there. On Error, errorStatus() says what to answer before closing.
    Result parse(QByteArray &buffer, HttpRequest &out);
    int errorStatus() const { return _errorStatus; }

private:
    int _errorStatus = 400;
};

}  // namespace cloudsim

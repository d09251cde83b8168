/*
 * Turns the bytes of a connection into requests, and replies back into bytes. The parser looks at
 * the front of a buffer the caller keeps filling and takes one request off it once head and body
 * are both there; the lookups on a request then find headers and query pairs by name. Replies
 * start as a status, a content type and a body, such as a JSON envelope, and the serializer
 * decides from them and the caller's flags how the client learns where the body ends.
 */
#include "http_wire.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

namespace cloudsim {

namespace {

QByteArray compactValue(const QJsonValue &value) {
    // QJsonDocument writes arrays and objects only: wrap and unwrap.
    QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}

QString decodeComponent(QByteArrayView bytes) {
    return QUrl::fromPercentEncoding(bytes.toByteArray());
}

bool isToken(QByteArrayView s) {
    if (s.isEmpty()) return false;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 32 || u >= 127 || c == ':' || c == '(' || c == ')' || c == '"' || c == '/' || c == '[' || c == ']' ||
            c == '?' || c == '=' || c == '{' || c == '}' || c == ',' || c == ';' || c == '@' || c == '\\')
            return false;
    }
    return true;
}

}  // namespace

std::optional<QByteArray> HttpRequest::header(const QByteArray &name) const {
    for (const auto &[k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    return std::nullopt;
}

std::optional<QString> HttpRequest::queryValue(const QString &name) const {
    for (const auto &[k, v] : query)
        if (k == name) return v;
    return std::nullopt;
}

bool HttpRequest::wantsClose() const {
    const QByteArray connection = header("Connection").value_or(QByteArray()).toLower();
    // HTTP/1.0 closes unless asked to stay open, 1.1 stays open unless asked to close. The value
    // is searched, not compared, as it may be a list such as "keep-alive, upgrade".
    if (version == "HTTP/1.0") return !connection.contains("keep-alive");
    return connection.contains("close");
}

HttpResponse HttpResponse::plainNotFound() {
    HttpResponse r;
    r.status = 404;
    r.contentType = "text/plain; charset=utf-8";
    r.body = "404 page not found\n";
    return r;
}

HttpResponse HttpResponse::envelope(int status, int code, const QString &message, const QJsonObject &payload) {
    // Joined as text because a QJsonObject keeps its keys sorted, which would put a member "a"
    // before "code". Here envelope(200, 0, "ok", {"a":1}) gives {"code":0,"message":"ok","a":1}.
    QByteArray body = "{\"code\":" + QByteArray::number(code) + ",\"message\":" + compactValue(message);
    for (auto it = payload.begin(); it != payload.end(); ++it) {
        // The arguments win; writing these again would give the object duplicate members.
        if (it.key() == u"code" || it.key() == u"message") continue;
        body += ',' + compactValue(it.key()) + ':' + compactValue(it.value());
    }
    body += '}';
    HttpResponse r;
    r.status = status;
    r.body = body;
    return r;
}

QByteArray reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Status";
    }
}

QByteArray serializeResponse(const HttpResponse &response, bool keepAlive, bool headOnly) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    if (!response.contentType.isEmpty()) out += "Content-Type: " + response.contentType + "\r\n";
    const bool streamed = response.stream && !headOnly;
    if (!streamed) out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    // Without a length only the close tells the client that the body is over, so a stream is never
    // kept alive.
    out += keepAlive && !streamed ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    for (const auto &[k, v] : response.extraHeaders) out += k + ": " + v + "\r\n";
    out += "\r\n";
    if (!headOnly) out += response.body;
    return out;
}

// Bytes of a request stay in the buffer until all of it is there, so after NeedMore the caller
// appends and calls again, and the parse starts over from the front. `out` is written only on
// Complete.
RequestParser::Result RequestParser::parse(QByteArray &buffer, HttpRequest &out) {
    // Blank lines before a request are tolerated (RFC 9112 section 2.2).
    while (buffer.startsWith("\r\n")) buffer.remove(0, 2);
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        if (buffer.size() > maxHeaderBytes) {
            _errorStatus = 431;
            return Result::Error;
        }
        return Result::NeedMore;
    }
    if (headerEnd > maxHeaderBytes) {
        _errorStatus = 431;
        return Result::Error;
    }

    HttpRequest req;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    auto stripCr = [](QByteArray line) {
        if (line.endsWith('\r')) line.chop(1);
        return line;
    };
    const QByteArray requestLine = stripCr(lines.value(0));
    const QList<QByteArray> parts = requestLine.split(' ');
    // From here an error means 400 unless a check sets its own status first.
    _errorStatus = 400;
    // The split is at single spaces, so a doubled space gives a fourth, empty part and is refused.
    if (parts.size() != 3 || !isToken(parts[0]) || !parts[1].startsWith('/') || !parts[2].startsWith("HTTP/1."))
        return Result::Error;
    req.method = parts[0];
    req.target = parts[1];
    req.version = parts[2];
    if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") {
        _errorStatus = 505;
        return Result::Error;
    }

    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = stripCr(lines[i]);
        const qsizetype colon = line.indexOf(':');
        // Refuses a line without a colon or with an empty name. A space before the colon or at the
        // line's start makes the name no token, so "Host : x" and folded lines fail too.
        if (colon <= 0 || !isToken(line.left(colon))) return Result::Error;
        req.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }

    // Without decoding the chunks the end of the body is unknown, and its bytes would be read as
    // the next request.
    if (req.header("Transfer-Encoding")) {
        _errorStatus = 501;
        return Result::Error;
    }
    qint64 length = 0;
    if (const auto cl = req.header("Content-Length")) {
        bool ok = false;
        length = cl->toLongLong(&ok);
        if (!ok || length < 0) return Result::Error;
        if (length > maxBodyBytes) {
            _errorStatus = 413;
            return Result::Error;
        }
    }
    const qsizetype bodyStart = headerEnd + 4;
    if (buffer.size() - bodyStart < length) return Result::NeedMore;
    req.body = buffer.mid(bodyStart, length);
    // What follows belongs to the next request and stays for the next call.
    buffer.remove(0, bodyStart + length);

    const qsizetype q = req.target.indexOf('?');
    const QByteArray rawPath = q < 0 ? req.target : req.target.left(q);
    req.path = decodeComponent(rawPath);
    if (q >= 0) {
        // Split before decoding, so an escaped separator stays in its value: "a=1%262" gives a the
        // value "1&2".
        for (const QByteArray &pair : req.target.mid(q + 1).split('&')) {
            if (pair.isEmpty()) continue;
            const qsizetype eq = pair.indexOf('=');
            if (eq < 0)
                req.query.append({decodeComponent(pair), QString()});
            else
                req.query.append({decodeComponent(pair.left(eq)), decodeComponent(pair.mid(eq + 1))});
        }
    }
    out = std::move(req);
    return Result::Complete;
}

}  // namespace cloudsim

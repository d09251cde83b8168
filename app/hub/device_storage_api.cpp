/*
 * Builds the addresses, headers and requests for cloud calls and turns a finished reply into
 * either its JSON object or an exception. On the way back, `_decode` gets the body as text, parses
 * it, and lets the envelope's "code" and "message" decide the outcome, with the HTTP status
 * choosing between two sets of rules. The user token is read afresh on each call, so nothing here
 * remembers who is signed in. The reset for tests reaches the other topics through their own reset
 * functions, since their state is private to them.
 */
#include "hub/device_storage_api.h"

#include "hub/device_cloud_calls.h"
#include "hub/device_filelist.h"
#include "hub/device_live_state.h"
#include "hub/device_media_jobs.h"
#include "hub/device_presence.h"
#include "hub/local_downloads.h"

#include "core/app_log.h"

#include "cloud/app_server_failover.h"
#include "core/app_clock.h"
#include "core/l10n.h"
#include "core/transfer_errors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QNetworkReply>
#include <QStringDecoder>

#include <cmath>
#include <optional>

using namespace Qt::Literals::StringLiterals;

namespace {
// The body as text, in the charset that Content-Type names (ISO-8859-1 when
// it names none or one this build does not know).
QString bodyText(const CloudReply &r) {
    const QByteArray type = r.header("Content-Type");
    for (QByteArray part : type.split(';')) {
        part = part.trimmed();
        if (!part.toLower().startsWith("charset=")) continue;
        QByteArray name = part.mid(8).trimmed();
        // The size check keeps a lone quote from being cut at both ends. `charset="utf-8"` leaves
        // `utf-8`.
        if (name.size() >= 2 && name.startsWith('"') && name.endsWith('"')) name = name.mid(1, name.size() - 2);
        QStringDecoder decoder(name.constData());
        if (decoder.isValid()) return decoder.decode(r.body);
        break;
    }
    return QString::fromLatin1(r.body);
}

// Parses any JSON value, scalars included (QJsonDocument takes only objects
// and arrays at the top).
std::optional<QJsonValue> parseJson(const QString &text, QJsonParseError *error) {
    const QByteArray utf8 = text.toUtf8();
    QJsonDocument doc = QJsonDocument::fromJson(utf8, error);
    if (!doc.isNull()) return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    QJsonParseError wrappedError;
    // A scalar becomes valid once wrapped: `5` parses as `[5]` and gives 5. The size check rejects
    // what only the brackets made valid: an empty body gives `[]`, and `1,2` gives two elements.
    // `error` keeps the first parse's result, so its offset refers to the unwrapped body.
    doc = QJsonDocument::fromJson("[" + utf8 + "]", &wrappedError);
    if (!doc.isNull() && doc.array().size() == 1) return doc.array().at(0);
    return std::nullopt;
}

QString jsonText(const QJsonValue &v) {
    switch (v.type()) {
    case QJsonValue::String: return v.toString();
    case QJsonValue::Bool: return v.toBool() ? u"true"_s : u"false"_s;
    case QJsonValue::Double: {
        const double d = v.toDouble();
        // Below 9.0e15 a double holds whole numbers exactly and the cast to qint64 cannot
        // overflow, so 1409.0 prints as "1409", without exponent or fraction.
        if (std::trunc(d) == d && std::abs(d) < 9.0e15) return QString::number(qint64(d));
        return QString::number(d, 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Array: return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object: return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    default: return {};
    }
}

// "message" as text; none when missing or null.
std::optional<QString> messageOf(const QJsonObject &o) {
    const QJsonValue v = o.value(u"message"_s);
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    return jsonText(v);
}

// "code" truncated to an integer; none when missing, null or not a number.
std::optional<qint64> codeOf(const QJsonObject &o) {
    const QJsonValue v = o.value(u"code"_s);
    if (!v.isDouble()) return std::nullopt;
    const double d = v.toDouble();
    if (!std::isfinite(d)) return std::nullopt;
    return qint64(std::trunc(d));
}
}  // namespace

QUrl DeviceStorageApi::_uri(const QString &path, const QList<QPair<QString, QString>> &queryParameters) {
    QUrl url = buildAppApiUri(path);
    // Without pairs the query is left untouched, so the address gets no empty one.
    if (!queryParameters.isEmpty()) CloudHttp::setQuery(url, queryParameters);
    return url;
}

QUrl DeviceStorageApi::absoluteUri(const QString &url) {
    // A full URL returns before the token is read, so `user_token` is never added to it, whatever
    // its host.
    if (url.startsWith(u"https://"_s) || url.startsWith(u"http://"_s)) return QUrl(url);
    const QString token = CloudHttp::userToken();
    if (token.isEmpty()) return _uri(url);
    return _uri(url, {{u"user_token"_s, token}});
}

QMap<QString, QString> DeviceStorageApi::_authHeaders(bool json) {
    QMap<QString, QString> headers;
    if (json) headers.insert(u"Content-Type"_s, u"application/json"_s);
    const QString token = CloudHttp::userToken();
    if (!token.isEmpty()) headers.insert(u"Authorization"_s, u"Bearer "_s + token);
    return headers;
}

QNetworkRequest DeviceStorageApi::_request(const QUrl &url, const QMap<QString, QString> &headers) {
    QNetworkRequest request(url);
    const bool cloud = CloudHttp::isCloudUrl(url);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        // Header names ignore case but the map's keys do not, hence the insensitive comparison.
        // Dropping the token here matters for requests that go straight to a network client, as
        // downloads do.
        if (!cloud && it.key().compare(u"Authorization"_s, Qt::CaseInsensitive) == 0) continue;
        request.setRawHeader(it.key().toLatin1(), it.value().toUtf8());
    }
    return request;
}

QJsonObject DeviceStorageApi::_decode(const CloudReply &response) {
    const QString text = bodyText(response);
    if (response.status >= 200 && response.status <= 299) {
        QJsonParseError error{};
        const std::optional<QJsonValue> value = parseJson(text, &error);
        if (!value) throw ReplyFormatError(u"FormatException: %1 (offset %2)"_s.arg(error.errorString()).arg(error.offset));
        if (!value->isObject()) throw HubException(tr(u"服务端返回格式错误"_s));
        const QJsonObject object = value->toObject();
        const QJsonValue rawCode = object.value(u"code"_s);
        const std::optional<qint64> code = codeOf(object);
        // Only a numeric code of 0 is success; a 2xx reply without a code fails below. The caller
        // gets the whole envelope, "code" included.
        if (code && *code == 0) return object;
        const std::optional<QString> message = messageOf(object);
        if (message) throw HubException(*message);
        // A code that is no number is shown as it came.
        if (!code && !rawCode.isUndefined() && !rawCode.isNull())
            throw HubException(trf(u"服务端返回错误 code={0}"_s, {jsonText(rawCode)}));
        // Reached without a message: `{"code":7}` reports 7, while a missing or null code reports
        // -1.
        throw HubException(trf(u"服务端返回错误 code={0}"_s, {code.value_or(-1)}));
    }
    QJsonParseError error{};
    const std::optional<QJsonValue> value = parseJson(text, &error);
    // An error reply need not be JSON: a proxy's HTML page, say, skips this block and is reported
    // by its status alone.
    if (value && value->isObject()) {
        const QJsonObject object = value->toObject();
        const std::optional<QString> message = messageOf(object);
        const std::optional<qint64> code = codeOf(object);
        // Tested before the message, so that callers can catch a busy device by type even when the
        // server sends its own text.
        if (code && *code == 1409)
            throw DeviceBusyException(message && !message->isEmpty() ? *message : tr(u"设备正被另一台终端占用"_s));
        if (message && !message->isEmpty()) throw HubException(*message);
    }
    // A 404 that carried a message has already thrown it, so this text is for one without.
    if (response.status == 404) throw HubException(tr(u"服务器未部署对应接口，请先更新并重启 server/app"_s));
    throw HubException(u"HTTP %1"_s.arg(response.status));
}

// A topic that gains state of its own needs its reset called here, or that state leaks from one
// test into the next.
void DeviceStorageApi::resetForTests() {
    AppTerminal::resetForTests();
    _resetPresenceForTests();
    _resetStateCachesForTests();
    _resetFilelistForTests();
    _resetMonitorJobsForTests();
    _resetMediaJobsForTests();
    _resetDownloadsForTests();
    CloudClients::resetForTests();
}

/*
 * Turns two bearer-authorised cloud calls, one that asks for a reboot and one that polls its
 * progress, into plain results. Both look up the token first and return before any traffic when it
 * is empty, then build the request with the helpers and await the reply under their own time
 * limit. Whatever derives from std::exception ends inside the call, so the caller gets a failed
 * result instead of a raise.
 */
#include "cloud/device_reboot_api.h"

#include "cloud/app_auth_exchange.h"
#include "cloud/cloud_clients.h"
#include "cloud/cloud_http.h"
#include "core/app_log.h"
#include "core/l10n.h"
#include "core/model_json.h"
#include "core/ordered_json.h"

#include <QNetworkRequest>

#include <exception>
#include <stdexcept>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {

// `uid` becomes one path segment, while `tail` is appended as it stands and so must bring its own
// leading slash.
QString rebootPath(const QString &uid, const QString &tail) {
    return u"/api/app/device/"_s + CloudHttp::pathSegment(uid) + tail;
}

QNetworkRequest authorised(const QString &path, const QString &token) {
    QNetworkRequest request(buildAppApiUri(path));
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    return request;
}

}  // namespace

QCoro::Task<RebootRequestResult> DeviceRebootApi::request(QString uid) {
    const QString token = CloudHttp::userToken();
    if (token.isEmpty()) co_return RebootRequestResult{false, trMark(u"请先登录"_s)};
    try {
        QNetworkRequest request = authorised(rebootPath(uid, u"/reboot"_s), token);
        request.setRawHeader("Content-Type", "application/json");
        QCoro::Task<CloudReply> call = CloudHttp::send(CloudClients::_client(), QByteArrayLiteral("POST"), request,
                                                       QByteArrayLiteral("{}"), kRequestTimeoutMs);
        const CloudReply reply = co_await std::move(call);
        // The body is read before the status: a reply that is no JSON is a
        // failure of the exchange, whatever its status.
        QString error;
        const std::optional<OrderedJson> decoded = OrderedJson::parse(reply.body, &error);
        // Caught below, so an HTML error page with status 502, for example, gives the network text
        // and not the refusal text.
        if (!decoded) throw std::runtime_error(error.toStdString());
        // Valid JSON that is no object, such as [], leaves this empty; the message lookup below
        // must then be skipped.
        const std::optional<OrderedJson> object = decoded->isObject() ? decoded : std::nullopt;
        // Both must hold: code 0 under a status other than 200 is treated as a refusal.
        if (app_auth_exchange::codeIs(object, 0) && reply.status == 200) {
            const QString rid = model_json::text(*object, u"rid"_s).value_or(QString());
            appPrint(u"[REBOOT] requested uid="_s + uid + u" rid="_s + rid);
            co_return RebootRequestResult{true, QString()};
        }
        appPrint(u"[REBOOT] request uid="_s + uid + u" HTTP "_s + QString::number(reply.status));
        const OrderedJson *message = object ? object->find(u"message"_s) : nullptr;
        if (message && message->isString() && !message->toString().isEmpty())
            co_return RebootRequestResult{false, message->toString()};
        co_return RebootRequestResult{false, trMark(u"重启请求没有发出去，请稍后再试"_s)};
    } catch (const std::exception &e) {
        appPrint(u"[REBOOT] request uid="_s + uid + u" failed: "_s + app_auth_exchange::describe(e));
    }
    co_return RebootRequestResult{false, trMark(u"网络不太好，请稍后再试"_s)};
}

QCoro::Task<std::optional<QString>> DeviceRebootApi::status(QString uid) {
    const QString token = CloudHttp::userToken();
    if (token.isEmpty()) co_return std::nullopt;
    try {
        const QNetworkRequest request = authorised(rebootPath(uid, u"/reboot/status"_s), token);
        QCoro::Task<CloudReply> call =
            CloudHttp::send(CloudClients::_client(), QByteArrayLiteral("GET"), request, QByteArray(), kStatusTimeoutMs);
        const CloudReply reply = co_await std::move(call);
        // Only a 200 reply is taken to carry a state; the body of another one is not even parsed.
        if (reply.status != 200) co_return std::nullopt;
        const std::optional<OrderedJson> decoded = OrderedJson::parse(reply.body);
        if (!decoded || !decoded->isObject()) co_return std::nullopt;
        const OrderedJson *state = decoded->find(u"state"_s);
        if (!state || !state->isString()) co_return std::nullopt;
        // The word is handed on unchecked, so a caller must cope with one outside the class's
        // constants.
        co_return state->toString();
    } catch (const std::exception &) {
        // A failed poll is not shown: the next one tries again.
    }
    co_return std::nullopt;
}

/*
 * Runs one cloud request and folds its result into an Outcome: a thrown std::exception becomes
 * failure text, while a reply has its body decoded so that succeeded() can judge status and object
 * together.
 */
#include "cloud/app_auth_exchange.h"

#include "core/app_log.h"
#include "core/error_guard.h"

using namespace Qt::Literals::StringLiterals;

namespace app_auth_exchange {

QString describe(const std::exception &e) {
    if (const auto *app = dynamic_cast<const AppException *>(&e)) return app->message();
    return QString::fromUtf8(e.what());
}

bool codeIs(const std::optional<OrderedJson> &object, qint64 code) {
    if (!object) return false;
    const OrderedJson &v = object->value(u"code"_s);
    // The fallback differs from the wanted code, so a number toInteger cannot convert does not
    // match: for 1020 it yields 1021.
    return v.isNumber() && v.toInteger(code + 1) == code;
}

QCoro::Task<Outcome> attempt(QCoro::Task<CloudReply> exchange, QString path) {
    Outcome out;
    try {
        out.reply = co_await std::move(exchange);
    } catch (const std::exception &e) {
        out.failure = describe(e);
    }
    if (out.reply) {
        out.object = AppAuthApi::_decodeJson(out.reply->body);
        if (!out.succeeded()) appPrint(u"[AUTH] %1 refused: HTTP %2"_s.arg(path).arg(out.reply->status));
    } else {
        appPrint(u"[AUTH] %1 failed: %2"_s.arg(path, out.failure));
    }
    co_return out;
}

}  // namespace app_auth_exchange

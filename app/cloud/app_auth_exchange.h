#pragma once

// What the account calls share when they run one exchange with the cloud:
// the outcome, the reply rule, the code test. Only the path and the status
// are ever printed: these replies carry device passwords and phone numbers.

#include "cloud/app_auth_api.h"
#include "cloud/cloud_http.h"
#include "core/ordered_json.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>

namespace app_auth_exchange {

struct Outcome {
    std::optional<CloudReply> reply;
    QString failure;
    std::optional<OrderedJson> object;  // the reply body as a JSON object

    bool exchanged() const { return reply.has_value(); }
    int status() const { return reply ? reply->status : 0; }
    bool succeeded() const { return reply && AppAuthApi::_replySucceeded(reply->status, object); }
    QString message(const QString &fallback) const { return AppAuthApi::_replyMessage(object, fallback); }
};

QString describe(const std::exception &e);
// Whether the reply object's "code" is a number with the integer value `code`.
bool codeIs(const std::optional<OrderedJson> &object, qint64 code);
// Runs one exchange and reads its reply.
QCoro::Task<Outcome> attempt(QCoro::Task<CloudReply> exchange, QString path);

}  // namespace app_auth_exchange

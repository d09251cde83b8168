#include "cloud/feedback_api.h"

#include "cloud/app_auth_api.h"
#include "cloud/app_auth_exchange.h"
#include "cloud/cloud_http.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "core/model_json.h"

#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

using namespace Qt::Literals::StringLiterals;

bool feedbackPageOpen = false;

QString FeedbackApi::appVersion;

namespace {

using app_auth_exchange::describe;

const QString kMinePath = u"/api/app/feedback/mine"_s;
const QString kReadPath = u"/api/app/feedback/read"_s;
const QString kConsultPath = u"/api/app/feedback/consult"_s;

// The refresh that runs now; every caller that joins it gets its result.
struct Inflight {
    EpochNotifier done;
    bool finished = false;
    bool result = false;
};

struct State {
    QList<FeedbackTicket> tickets;
    std::shared_ptr<Inflight> inflight;
};

State &state() {
    static State s;
    return s;
}

QString textOf(const OrderedJson &object, const QString &key) {
    return model_json::text(object, key).value_or(QString());
}

// Seconds since the epoch in local time; a fraction is cut off and a value
// that is no number is the epoch itself. A time no date can hold fails the
// whole reply.
QDateTime timeOf(const OrderedJson &object, const QString &key) {
    const OrderedJson &v = object.value(key);
    const qint64 seconds = v.isNumber() ? v.toInteger() : 0;
    const QDateTime t = QDateTime::fromSecsSinceEpoch(seconds);
    if (!t.isValid())
        throw std::runtime_error(u"\"%1\" out of range: %2"_s.arg(key, model_json::excerpt(v)).toStdString());
    return t;
}

FeedbackReply replyFrom(const OrderedJson &object) {
    FeedbackReply r;
    r.at = timeOf(object, u"at"_s);
    r.text = textOf(object, u"text"_s);
    r.read = model_json::isTrue(object, u"read"_s);
    const OrderedJson &from = object.value(u"from"_s);
    r.fromCustomer = from.isString() && from.toString() == u"customer"_s;
    return r;
}

FeedbackTicket ticketFrom(const OrderedJson &object) {
    FeedbackTicket t;
    const QString kind = textOf(object, u"kind"_s);
    if (!kind.isEmpty()) t.kind = kind;
    t.id = textOf(object, u"id"_s);
    t.createdAt = timeOf(object, u"created_at"_s);
    t.happened = textOf(object, u"happened"_s);
    t.types = textOf(object, u"types"_s);
    t.signalState = textOf(object, u"signal_state"_s);
    t.signalPlace = textOf(object, u"signal_place"_s);
    t.signalLost = textOf(object, u"signal_lost"_s);
    t.text = textOf(object, u"text"_s);
    const QString status = textOf(object, u"status"_s);
    if (!status.isEmpty()) t.status = status;
    for (const OrderedJson &reply : object.value(u"replies"_s).toArray())
        if (reply.isObject()) t.replies.append(replyFrom(reply));
    return t;
}

// The cloud took the mark-read: status 200, and where the reply is an
// envelope with a code, that code is 0.
bool readAccepted(const CloudReply &reply) {
    if (reply.status != 200) return false;
    const std::optional<OrderedJson> object = AppAuthApi::_decodeJson(reply.body);
    if (!object || !object->contains(u"code"_s)) return true;
    const OrderedJson &code = object->value(u"code"_s);
    return code.isNumber() && code.toInteger(1) == 0;
}

QCoro::Task<> runRefresh(std::shared_ptr<Inflight> running) {
    bool result = false;
    std::exception_ptr error;
    try {
        result = co_await FeedbackApi::_fetch();
    } catch (...) {
        error = std::current_exception();
    }
    if (state().inflight == running) state().inflight.reset();
    // Joined callers are released whatever happened; what escaped is still
    // reported.
    running->result = result;
    running->finished = true;
    running->done.bump();
    if (error) std::rethrow_exception(error);
}

QCoro::Task<> refreshInBackground() { co_await FeedbackApi::refresh(); }

}  // namespace

QList<FeedbackTicket> FeedbackApi::tickets() { return state().tickets; }

EpochNotifier &FeedbackApi::ticketsNotifier() {
    // Heap objects that live as long as the process: listeners may hold
    // connections to them until the very end.
    static EpochNotifier *const n = new EpochNotifier;
    return *n;
}

int FeedbackApi::unread() { return int(unreadNotifier().value()); }

EpochNotifier &FeedbackApi::unreadNotifier() {
    static EpochNotifier *const n = new EpochNotifier;
    return *n;
}

QCoro::Task<bool> FeedbackApi::refresh() {
    std::shared_ptr<Inflight> running = state().inflight;
    if (!running) {
        running = std::make_shared<Inflight>();
        state().inflight = running;
        // Detached, so that the fetch ends and releases the joined callers
        // even when the caller that started it stops waiting.
        startDetached(runRefresh(running));
    }
    if (!running->finished) co_await qCoro(&running->done, &EpochNotifier::changed);
    co_return running->result;
}

QCoro::Task<bool> FeedbackApi::_fetch() {
    const QString token = CloudHttp::userToken();
    if (token.isEmpty()) co_return false;
    try {
        QUrl url = buildAppApiUri(kMinePath);
        if (!appVersion.isEmpty()) CloudHttp::setQuery(url, {{u"app_version"_s, appVersion}});
        QCoro::Task<CloudReply> call = AppAuthApi::exchange(QByteArrayLiteral("GET"), url, std::nullopt, token);
        const CloudReply reply = co_await std::move(call);
        if (reply.status != 200) {
            appPrint(u"[FEEDBACK] mine HTTP "_s + QString::number(reply.status));
            co_return false;
        }
        QString error;
        const std::optional<OrderedJson> decoded = OrderedJson::parse(reply.body, &error);
        if (!decoded) throw std::runtime_error(error.toStdString());
        if (!decoded->isObject())
            throw std::runtime_error(
                u"reply is not a JSON object: %1"_s.arg(model_json::excerpt(*decoded)).toStdString());
        QList<FeedbackTicket> list;
        for (const OrderedJson &ticket : decoded->value(u"tickets"_s).toArray())
            if (ticket.isObject()) list.append(ticketFrom(ticket));
        const OrderedJson &count = decoded->value(u"unread"_s);
        const qint64 unreadCount =
            count.isNumber() ? std::clamp<qint64>(count.toInteger(), std::numeric_limits<int>::min(),
                                                  std::numeric_limits<int>::max())
                             : 0;
        // The tickets of an account that has signed out meanwhile are not
        // shown to whoever is signed in now.
        if (CloudHttp::userToken() != token) throw std::runtime_error("the sign-in changed during the request");
        _publish(std::move(list), int(unreadCount));
        appPrint(u"[FEEDBACK] mine tickets=%1 unread=%2"_s.arg(state().tickets.size()).arg(unread()));
        co_return true;
    } catch (const std::exception &e) {
        appPrint(u"[FEEDBACK] mine failed: "_s + describe(e));
    }
    co_return false;
}

std::optional<std::pair<FeedbackTicket, FeedbackReply>> FeedbackApi::latestUnread() {
    std::optional<std::pair<FeedbackTicket, FeedbackReply>> newest;
    for (const FeedbackTicket &ticket : state().tickets) {
        for (const FeedbackReply &reply : ticket.replies) {
            if (reply.read) continue;
            // Strictly later only: of equal times the first found stays.
            if (!newest || reply.at > newest->second.at) newest.emplace(ticket, reply);
        }
    }
    return newest;
}

QCoro::Task<> FeedbackApi::markAllRead() {
    const QString token = CloudHttp::userToken();
    if (token.isEmpty() || unread() == 0) co_return;
    try {
        QCoro::Task<CloudReply> call = AppAuthApi::exchange(QByteArrayLiteral("POST"), buildAppApiUri(kReadPath),
                                                            OrderedJson(OrderedJson::Object{}), token);
        const CloudReply reply = co_await std::move(call);
        // A refused mark-read leaves the replies unread at the cloud, so the
        // badge stays until a fetch says otherwise.
        if (!readAccepted(reply)) {
            appPrint(u"[FEEDBACK] read failed: HTTP "_s + QString::number(reply.status));
            co_return;
        }
        // Another account signed in meanwhile: its own count stays.
        if (CloudHttp::userToken() != token) co_return;
        unreadNotifier().set(0);
    } catch (const std::exception &e) {
        appPrint(u"[FEEDBACK] read failed: "_s + describe(e));
    }
}

QCoro::Task<QString> FeedbackApi::_post(QString path, OrderedJson body) {
    const QString token = CloudHttp::userToken();
    if (token.isEmpty()) co_return tr(u"请先登录"_s);
    try {
        QCoro::Task<CloudReply> call =
            AppAuthApi::exchange(QByteArrayLiteral("POST"), buildAppApiUri(path), std::move(body), token);
        const CloudReply reply = co_await std::move(call);
        QString error;
        const std::optional<OrderedJson> decoded = OrderedJson::parse(reply.body, &error);
        if (!decoded) throw std::runtime_error(error.toStdString());
        if (AppAuthApi::_replySucceeded(reply.status, decoded)) {
            startDetached(refreshInBackground());
            co_return QString();
        }
        appPrint(u"[FEEDBACK] "_s + path + u" HTTP "_s + QString::number(reply.status));
        const OrderedJson &message = decoded->value(u"message"_s);
        if (message.isString() && !message.toString().isEmpty()) co_return message.toString();
        co_return tr(u"提交失败，请稍后再试"_s);
    } catch (const std::exception &e) {
        appPrint(u"[FEEDBACK] "_s + path + u" failed: "_s + describe(e));
    }
    co_return tr(u"网络不太好，请稍后再试"_s);
}

QCoro::Task<QString> FeedbackApi::sendMessage(QString ticketId, QString text) {
    const QString path = u"/api/app/feedback/"_s + CloudHttp::pathSegment(ticketId) + u"/message"_s;
    OrderedJson body = OrderedJson::Object{{u"text"_s, text}};
    QCoro::Task<QString> posting = _post(path, std::move(body));
    co_return co_await std::move(posting);
}

QCoro::Task<QString> FeedbackApi::consult(QString text, QString deviceName, QString uid) {
    OrderedJson body = OrderedJson::Object{
        {u"text"_s, text}, {u"uid"_s, uid}, {u"device"_s, deviceName}, {u"app_version"_s, appVersion}};
    QCoro::Task<QString> posting = _post(kConsultPath, std::move(body));
    co_return co_await std::move(posting);
}

void FeedbackApi::_publish(QList<FeedbackTicket> tickets, int unread) {
    state().tickets = std::move(tickets);
    ticketsNotifier().bump();
    unreadNotifier().set(unread);
}

void FeedbackApi::clear() {
    // A fetch of the account leaving must not be joined by the next
    // account's first refresh: that one asks the cloud itself.
    state().inflight.reset();
    state().tickets.clear();
    ticketsNotifier().bump();
    unreadNotifier().set(0);
}

void FeedbackApi::resetForTests() {
    clear();
    appVersion.clear();
}

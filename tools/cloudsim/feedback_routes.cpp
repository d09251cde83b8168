// The support desk of the simulated cloud: the account's tickets (fault
// reports and consultations) with the replies of the support staff, the
// mark-read call, the user's messages to a ticket and new consultations.
#include "feedback_routes.h"

#include "cloud_sim.h"

#include <QDateTime>
#include <QJsonDocument>

namespace cloudsim {

namespace {

const QString kPrefix = QStringLiteral("/api/app/feedback/");
// The cloud's code for something that does not exist.
constexpr int kNotFound = 1404;

qint64 nowSeconds() { return QDateTime::currentSecsSinceEpoch(); }

// A ticket id as text, whichever JSON kind a test gave it.
QString idText(const QJsonValue &v) {
    // Numbers are cut to whole ones, so an id given as 7 equals the path text "7". A missing
    // member or one of another kind gives empty text, which addTicket() takes as having no id yet.
    if (v.isString()) return v.toString();
    if (v.isDouble()) return QString::number(qint64(v.toDouble()));
    return {};
}

std::optional<QJsonObject> bodyObject(const HttpRequest &req) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(req.body, &error);
    // An empty body does not parse and an array is no object, so both give nullopt and the routes
    // answer 400; a call with nothing to say still has to send {}.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object();
}

HttpResponse badRequest(const QString &message) { return HttpResponse::envelope(400, codes::badRequest, message); }

// Whoever is not "customer" counts as staff, so a reply without "from" does too. Only a JSON true
// marks it read: 1 or "true" leaves it unread. Elements that are no objects never count.
bool isStaffUnread(const QJsonValue &reply) {
    if (!reply.isObject()) return false;
    const QJsonObject r = reply.toObject();
    return r.value(QStringLiteral("from")).toString() != QStringLiteral("customer") &&
           r.value(QStringLiteral("read")) != QJsonValue(true);
}

}  // namespace

FeedbackStore::FeedbackStore(CloudSim &sim) : QObject(&sim) {}

// Call it only once a store was created for `sim`, as installFeedbackRoutes() does; it finds the
// store as a direct child of the simulator.
FeedbackStore &FeedbackStore::of(CloudSim &sim) {
    return *sim.findChild<FeedbackStore *>(QString(), Qt::FindDirectChildrenOnly);
}

QString FeedbackStore::addTicket(const QString &phone, QJsonObject ticket) {
    QString id = idText(ticket.value(QStringLiteral("id")));
    // The first made-up id is "T1001", the next "T1002". A given id keeps its JSON kind in the
    // ticket, while the caller gets it as text; it is not compared with the ids already listed.
    if (id.isEmpty()) {
        id = QStringLiteral("T%1").arg(_nextId++);
        ticket.insert(QStringLiteral("id"), id);
    }
    if (!ticket.contains(QStringLiteral("created_at"))) ticket.insert(QStringLiteral("created_at"), nowSeconds());
    if (!ticket.contains(QStringLiteral("status"))) ticket.insert(QStringLiteral("status"), QStringLiteral("open"));
    if (!ticket.contains(QStringLiteral("replies"))) ticket.insert(QStringLiteral("replies"), QJsonArray());
    QJsonArray list = _tickets.value(phone);
    list.prepend(ticket);
    _tickets.insert(phone, list);
    return id;
}

// The index counts every element, also those that are no objects, so it can be used on the stored
// list directly. Of several tickets with the same id the first wins, which is the newest when
// addTicket() put them there.
int FeedbackStore::ticketIndex(const QString &phone, const QString &ticketId) const {
    const QJsonArray list = _tickets.value(phone);
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (!list.at(i).isObject()) continue;
        if (idText(list.at(i).toObject().value(QStringLiteral("id"))) == ticketId) return int(i);
    }
    return -1;
}

bool FeedbackStore::addStaffReply(const QString &phone, const QString &ticketId, const QString &text, qint64 at) {
    const int i = ticketIndex(phone, ticketId);
    if (i < 0) return false;
    QJsonArray list = _tickets.value(phone);
    QJsonObject ticket = list.at(i).toObject();
    QJsonArray replies = ticket.value(QStringLiteral("replies")).toArray();
    replies.append(QJsonObject{{QStringLiteral("at"), at > 0 ? at : nowSeconds()},
                               {QStringLiteral("text"), text},
                               {QStringLiteral("read"), false},
                               {QStringLiteral("from"), QStringLiteral("staff")}});
    ticket.insert(QStringLiteral("replies"), replies);
    ticket.insert(QStringLiteral("status"), QStringLiteral("replied"));
    list.replace(i, ticket);
    _tickets.insert(phone, list);
    return true;
}

// The message is stored as read and from "customer", so isStaffUnread() passes over it and the
// unread count stays as it was. Unlike a staff reply it leaves the ticket's status alone.
bool FeedbackStore::addCustomerMessage(const QString &phone, const QString &ticketId, const QString &text) {
    const int i = ticketIndex(phone, ticketId);
    if (i < 0) return false;
    QJsonArray list = _tickets.value(phone);
    QJsonObject ticket = list.at(i).toObject();
    QJsonArray replies = ticket.value(QStringLiteral("replies")).toArray();
    replies.append(QJsonObject{{QStringLiteral("at"), nowSeconds()},
                               {QStringLiteral("text"), text},
                               {QStringLiteral("read"), true},
                               {QStringLiteral("from"), QStringLiteral("customer")}});
    ticket.insert(QStringLiteral("replies"), replies);
    list.replace(i, ticket);
    _tickets.insert(phone, list);
    return true;
}

// Tickets may have any shape: toObject() and toArray() make empty ones of the wrong kinds, which
// add nothing. Two tickets with one unread staff reply each, and a customer's message in one, give
// 2.
int FeedbackStore::unreadCount(const QString &phone) const {
    int n = 0;
    for (const QJsonValue &t : _tickets.value(phone))
        for (const QJsonValue &r : t.toObject().value(QStringLiteral("replies")).toArray())
            n += isStaffUnread(r) ? 1 : 0;
    return n;
}

void FeedbackStore::markAllRead(const QString &phone) {
    QJsonArray list = _tickets.value(phone);
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (!list.at(i).isObject()) continue;
        QJsonObject ticket = list.at(i).toObject();
        const QJsonValue repliesValue = ticket.value(QStringLiteral("replies"));
        // Without this test the insert below would add a "replies" array to tickets that have
        // none, or replace an odd value that a test had put there.
        if (!repliesValue.isArray()) continue;
        QJsonArray replies = repliesValue.toArray();
        for (qsizetype j = 0; j < replies.size(); ++j) {
            if (!isStaffUnread(replies.at(j))) continue;
            QJsonObject r = replies.at(j).toObject();
            r.insert(QStringLiteral("read"), true);
            replies.replace(j, r);
        }
        ticket.insert(QStringLiteral("replies"), replies);
        list.replace(i, ticket);
    }
    _tickets.insert(phone, list);
}

QList<SimFeedbackCall> FeedbackStore::calls(const QString &action) const {
    if (action.isEmpty()) return _calls;
    QList<SimFeedbackCall> out;
    for (const SimFeedbackCall &c : _calls)
        if (c.action == action) out.append(c);
    return out;
}

// _nextId goes on counting, so ids made up after a reset differ from those made up before it.
void FeedbackStore::reset() {
    _tickets.clear();
    _unreadOverride.reset();
    _calls.clear();
}

void installFeedbackRoutes(CloudSim &sim) {
    auto *store = new FeedbackStore(sim);
    CloudSim *cloud = &sim;

    cloud->addRoute("GET", kPrefix + QStringLiteral("mine"), [cloud, store](const HttpRequest &req) {
        const CloudSim::AuthCheck auth = cloud->authorize(req);
        // Refused calls return before record(), so the journal holds accepted calls only.
        if (!auth.user) return auth.refusal;
        const QString phone = auth.user->phone;
        store->record({phone, QStringLiteral("mine"), {}, {}, req.queryValue(QStringLiteral("app_version"))});
        QJsonObject payload{{QStringLiteral("tickets"), store->tickets(phone)}};
        // Three cases: no override sends the count, an override that holds undefined leaves the
        // member out, and another value, null included, is sent as it is.
        const std::optional<QJsonValue> unread = store->unreadOverride();
        if (!unread)
            payload.insert(QStringLiteral("unread"), store->unreadCount(phone));
        else if (!unread->isUndefined())
            payload.insert(QStringLiteral("unread"), *unread);
        return HttpResponse::ok(payload);
    });

    cloud->addRoute("POST", kPrefix + QStringLiteral("read"), [cloud, store](const HttpRequest &req) {
        const CloudSim::AuthCheck auth = cloud->authorize(req);
        if (!auth.user) return auth.refusal;
        const std::optional<QJsonObject> body = bodyObject(req);
        if (!body) return badRequest(QStringLiteral("请求格式错误"));
        store->record({auth.user->phone, QStringLiteral("read"), {}, *body, std::nullopt});
        store->markAllRead(auth.user->phone);
        return HttpResponse::ok();
    });

    const QString messagePath = kPrefix + QStringLiteral("*/message");
    cloud->addPatternRoute("POST", messagePath, [cloud, store, messagePath](const HttpRequest &req) {
        const CloudSim::AuthCheck auth = cloud->authorize(req);
        if (!auth.user) return auth.refusal;
        // The handler keeps its own copy of the pattern to pick the ticket id out of the path. If
        // nothing matches, the fallback list gives an empty id.
        const QString id = CloudSim::matchPattern(messagePath, req.path).value_or(QStringList{QString()}).value(0);
        const std::optional<QJsonObject> body = bodyObject(req);
        if (!body) return badRequest(QStringLiteral("请求格式错误"));
        const QString text = body->value(QStringLiteral("text")).toString();
        // Trimming is for the test only: a text of blanks is refused, but " hi " is stored with
        // its blanks.
        if (text.trimmed().isEmpty()) return badRequest(QStringLiteral("缺少参数 text"));
        // The ticket is looked up before record(), so a message to an unknown ticket gets the 404
        // and leaves no entry in the journal.
        if (!store->addCustomerMessage(auth.user->phone, id, text))
            return HttpResponse::envelope(404, kNotFound, QStringLiteral("工单不存在"));
        store->record({auth.user->phone, QStringLiteral("message"), id, *body, std::nullopt});
        return HttpResponse::ok();
    });

    cloud->addRoute("POST", kPrefix + QStringLiteral("consult"), [cloud, store](const HttpRequest &req) {
        const CloudSim::AuthCheck auth = cloud->authorize(req);
        if (!auth.user) return auth.refusal;
        const std::optional<QJsonObject> body = bodyObject(req);
        if (!body) return badRequest(QStringLiteral("请求格式错误"));
        const QString text = body->value(QStringLiteral("text")).toString();
        if (text.trimmed().isEmpty()) return badRequest(QStringLiteral("缺少参数 text"));
        store->record({auth.user->phone, QStringLiteral("consult"), {}, *body, std::nullopt});
        // Only "kind" and "text" reach the ticket; the body's other members are kept in the
        // recorded call. As no id is given here, addTicket() makes one up.
        const QJsonObject ticket{{QStringLiteral("kind"), QStringLiteral("consult")}, {QStringLiteral("text"), text}};
        const QString id = store->addTicket(auth.user->phone, ticket);
        return HttpResponse::ok({{QStringLiteral("id"), id}});
    });
}

}  // namespace cloudsim

#pragma once

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace cloudsim {

class CloudSim;

// One feedback call that a route accepted: who, what ("mine", "read",
// "message" or "consult"), the ticket a message went to, the body as received
// (empty for "mine") and the "app_version" query of a "mine" (none when the
// request had no such query).
struct SimFeedbackCall {
    QString phone{};
    QString action{};
    QString ticketId{};
    QJsonObject body{};
    std::optional<QString> appVersion{};
};

// The support desk of the simulated cloud (routes in feedback_routes.cpp):
// per account its tickets, in the order the cloud lists them (newest first),
// each with its replies. Unread are the replies of the support staff whose
// "read" is not true; the mark-read call sets them all read. Tests may put
// tickets of any shape, and may override the "unread" member of the list
// reply. Reach it with `FeedbackStore::of(sim)`.
//
// Wire (every call needs the bearer token; refusals as for every authorised
// call):
//   GET  /api/app/feedback/mine[?app_version=...]  -> {"code":0,"message":"ok","tickets":[...],"unread":n}
//   POST /api/app/feedback/read  body {}           -> {"code":0,"message":"ok"}
//   POST /api/app/feedback/<id>/message  {"text"}  -> {"code":0,"message":"ok"}; the user's reply joins the
//        ticket (404/1404 for a ticket the account does not have, 400/1400 without a text)
//   POST /api/app/feedback/consult  {"text","uid","device","app_version"}  -> {"code":0,"message":"ok","id":...};
//        a new ticket of kind "consult" heads the list (400/1400 without a text)
class FeedbackStore : public QObject {
    Q_OBJECT
public:
    explicit FeedbackStore(CloudSim &sim);

    static FeedbackStore &of(CloudSim &sim);

    // The account's tickets as the list reply carries them.
    QJsonArray tickets(const QString &phone) const { return _tickets.value(phone); }
    // Replaces them verbatim; elements may be of any kind.
    void setTickets(const QString &phone, const QJsonArray &tickets) { _tickets.insert(phone, tickets); }
    // A ticket at the head of the list; fills in "id" (when missing),
    // "created_at" (now), "status" ("open") and "replies" ([]). Returns the id.
    QString addTicket(const QString &phone, QJsonObject ticket = {});
    // An unread reply of the support staff at the end of the ticket's
    // replies; `at` in seconds since the epoch (0: now). False when the
    // account has no such ticket.
    bool addStaffReply(const QString &phone, const QString &ticketId, const QString &text, qint64 at = 0);

    // The replies of the staff not marked read, over all tickets.
    int unreadCount(const QString &phone) const;
    // What the list reply says under "unread" from now on, instead of the
    // count; an undefined value leaves the member out. None: the count.
    void setUnreadOverride(const std::optional<QJsonValue> &value) { _unreadOverride = value; }
    std::optional<QJsonValue> unreadOverride() const { return _unreadOverride; }

    QList<SimFeedbackCall> calls(const QString &action = {}) const;
    void clearCalls() { _calls.clear(); }

    void reset();

    // Used by the routes.
    void record(const SimFeedbackCall &call) { _calls.append(call); }
    void markAllRead(const QString &phone);
    bool addCustomerMessage(const QString &phone, const QString &ticketId, const QString &text);

private:
    int ticketIndex(const QString &phone, const QString &ticketId) const;

    QHash<QString, QJsonArray> _tickets;  // phone -> tickets
    std::optional<QJsonValue> _unreadOverride;
    QList<SimFeedbackCall> _calls;
    int _nextId = 1001;
};

// Registers the feedback routes and their store on `sim`.
void installFeedbackRoutes(CloudSim &sim);

}  // namespace cloudsim

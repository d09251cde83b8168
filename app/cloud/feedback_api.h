#pragma once

#include "core/epoch_notifier.h"
#include "core/ordered_json.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>
#include <utility>

// One message of a support ticket: the user's own or a reply of the support
// staff. Immutable.
struct FeedbackReply {
    QDateTime at;         // local time, whole seconds
    QString text;
    bool read = false;    // only a JSON true counts
    bool fromCustomer = false;
};

// One support ticket: a fault report or a consultation. Immutable.
struct FeedbackTicket {
    QString kind = QStringLiteral("fault");
    QString id;
    QDateTime createdAt;
    QString happened;
    QString types;
    QString signalState;
    QString signalPlace;
    QString signalLost;
    QString text;
    QString status = QStringLiteral("open");
    QList<FeedbackReply> replies;

    bool isConsult() const { return kind == u"consult"; }
};

// True while the feedback screen is open; the home screen's new-reply dialog
// waits meanwhile.
extern bool feedbackPageOpen;

// The client of the cloud's feedback service: the signed-in user's tickets
// and unread reply count, published through notifiers. Never raises.
class FeedbackApi final {
public:
    FeedbackApi() = delete;

    // Sent as app_version; set once at start-up.
    static QString appVersion;

    // The tickets of the last successful fetch, in the server's order.
    static QList<FeedbackTicket> tickets();
    // Bumped on every successful fetch.
    static EpochNotifier &ticketsNotifier();
    // The server's count of unread replies.
    static int unread();
    // Announces every change of the count (its value is the count).
    static EpochNotifier &unreadNotifier();

    // True when the tickets were fetched; calls made while one runs share
    // its request and its result.
    static QCoro::Task<bool> refresh();
    // The newest unread reply with its ticket.
    static std::optional<std::pair<FeedbackTicket, FeedbackReply>> latestUnread();
    static QCoro::Task<> markAllRead();
    // Empty on success, else the text to show.
    static QCoro::Task<QString> sendMessage(QString ticketId, QString text);
    static QCoro::Task<QString> consult(QString text, QString deviceName, QString uid);

    // One fetch of the tickets, publishing them on success; what refresh
    // runs.
    static QCoro::Task<bool> _fetch();
    // One submission: the body POSTed as JSON to `path`; empty on success
    // (a refresh then starts), else the text to show.
    static QCoro::Task<QString> _post(QString path, OrderedJson body);

    // What a successful fetch publishes: the tickets (announced every time),
    // then the count (announced when it changed). Tests publish through it.
    static void _publish(QList<FeedbackTicket> tickets, int unread);

    // Sign-out: the tickets and the count belong to the account that leaves.
    static void clear();
    static void resetForTests();
};

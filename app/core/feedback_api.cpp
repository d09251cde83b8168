/*
 * Holds one ticket list and one unread count for the whole process, each paired with a notifier
 * that tells watchers to read again.
 */
#include "core/feedback_api.h"

QString FeedbackApi::appVersion;

namespace {
// No lock guards this list, so threads must not read and replace it at once.
QList<FeedbackTicket> &ticketList() {
    static QList<FeedbackTicket> list;
    return list;
}
}  // namespace

QList<FeedbackTicket> FeedbackApi::tickets() { return ticketList(); }
EpochNotifier &FeedbackApi::ticketsNotifier() {
    static EpochNotifier n;
    return n;
}
int FeedbackApi::unread() { return int(unreadNotifier().value()); }
EpochNotifier &FeedbackApi::unreadNotifier() {
    static EpochNotifier n;
    return n;
}
QCoro::Task<bool> FeedbackApi::refresh() { co_return false; }
std::optional<std::pair<FeedbackTicket, FeedbackReply>> FeedbackApi::latestUnread() { return std::nullopt; }
QCoro::Task<> FeedbackApi::markAllRead() { co_return; }
QCoro::Task<QString> FeedbackApi::sendMessage(QString, QString) { co_return QString(); }
QCoro::Task<QString> FeedbackApi::consult(QString, QString, QString) { co_return QString(); }
void FeedbackApi::_publish(QList<FeedbackTicket> tickets, int unread) {
    // Stored before the bump, so a directly connected slot reads the new tickets, though unread()
    // stays old until set() runs.
    ticketList() = std::move(tickets);
    ticketsNotifier().bump();
    unreadNotifier().set(unread);
}
void FeedbackApi::clear() {
    ticketList().clear();
    ticketsNotifier().bump();
    // Announced only if the count was not 0, while the bump above always announces.
    unreadNotifier().set(0);
}
void FeedbackApi::resetForTests() { clear(); }

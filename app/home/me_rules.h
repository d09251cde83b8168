#pragma once

#include "cloud/feedback_api.h"
#include "models/device_item.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// The rules of the Me section, the service screen and the feedback screen
// that need no widget: the footer line, byte amounts, dates, short device
// numbers, the service status card, usage fractions and bar colours, the
// feedback screen's time text, reply keys and status labels. Every text they
// return is already translated for the current language.

namespace MeRules {

// The first card, in display order, that is connected and has a service
// version; none when no card qualifies.
std::optional<DeviceItem> _serverVersionReferenceDevice(const QList<DeviceItem> &devices);
// The version line under the Me section; empty when the app has no version
// label.
QString _appVersionFooter(const std::optional<QString> &versionLabel, const QList<DeviceItem> &devices);

// A byte count as "5.0 MB" or "1.50 GB", rounded in whole numbers (an exact
// half rounds up) so the figure never depends on binary fractions.
QString _gbText(qint64 bytes);
// The local date as yyyy-MM-dd.
QString _ymd(const QDateTime &at);
// A device number of at most 12 characters whole, else its first 4, "…" and
// its last 8.
QString _shortUid(const QString &uid);

// The status card of the service screen.
struct ServiceStatus {
    QString title;
    QString detail;  // empty: no detail beside the title
    QString line;
};
ServiceStatus _serviceStatus(const std::optional<DeviceItem> &current);

// Used part of the monthly data (0 when unlimited or without a total) and of
// the cloud space (0 without a quota); unclamped.
double _trafficFraction(const DeviceMember &member);
double _cloudFraction(const DeviceMember &member);
// The usage bar's colour for an unclamped fraction, as 0xRRGGBB.
quint32 _usageBarColor(double fraction);
// The figure line of the monthly data row.
QString _trafficLine(const DeviceMember &member);

// The bullet lines of the notes card, in order.
QStringList _serviceNotes(bool planVisible);

// The feedback screen's time text: "3月5日 09:07".
QString _fmt(const QDateTime &at);
// The key of a reply: ticket id, "@", milliseconds since the epoch.
QString _replyKey(const QString &ticketId, const FeedbackReply &reply);
enum class TicketStatusTone { resolved, replied, open };
struct TicketStatus {
    QString label;
    TicketStatusTone tone = TicketStatusTone::open;
};
TicketStatus _status(const QString &status);
// The title of a ticket card: "咨询", the fault types as sent, or "问题反馈".
QString _ticketTitle(const FeedbackTicket &ticket);
// The label lines of a fault report whose value is not empty, in order:
// (translated label, value).
QList<std::pair<QString, QString>> _faultRows(const FeedbackTicket &ticket);

}  // namespace MeRules

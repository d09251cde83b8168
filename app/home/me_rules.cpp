/*
 * Turns device, member and ticket records into the strings, fractions and colours that the screens
 * draw. The functions keep no state and can be called in any order; besides their arguments they
 * depend on the current language and, for reply times, on the local time zone. Byte amounts go
 * through _gbText into fixedPoint, which rounds in integers, and _serviceStatus takes its date
 * text from _ymd. Missing or unknown input ends in a fallback value, not in an error.
 */
#include "home/me_rules.h"

#include "core/l10n.h"

#include <QtNumeric>

#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace MeRules {

std::optional<DeviceItem> _serverVersionReferenceDevice(const QList<DeviceItem> &devices) {
    for (const DeviceItem &card : devices) {
        if (card.isConnected && card.pyVersion && !card.pyVersion->trimmed().isEmpty()) return card;
    }
    return std::nullopt;
}

QString _appVersionFooter(const std::optional<QString> &versionLabel, const QList<DeviceItem> &devices) {
    if (!versionLabel || versionLabel->isEmpty()) return {};
    QString stamp;
    if (const std::optional<DeviceItem> ref = _serverVersionReferenceDevice(devices)) {
        // Only ASCII digits are kept, so a build time "2031-04-05 06:07:08" gives the stamp
        // "203104050607". With fewer than 12 digits the trimmed version is used, which cannot be
        // blank because the reference device was picked for having one.
        QString digits;
        for (QChar c : ref->pyBuildTime.value_or(QString())) {
            if (c >= u'0' && c <= u'9') digits += c;
        }
        stamp = digits.size() >= 12 ? digits.left(12) : ref->pyVersion.value_or(QString()).trimmed();
    }
    // The stamp is empty here only when no device qualified.
    if (stamp.isEmpty()) return u"App "_s + *versionLabel;
    return trf(u"App {0} · 服务 {1}"_s, {verbatim(*versionLabel), verbatim(stamp)});
}

namespace {

// `bytes` / `unit` with `decimals` fixed decimals, the half rounding away
// from zero; 128-bit so that no 64-bit count can overflow the scaling.
QString fixedPoint(qint64 bytes, qint64 unit, int decimals) {
    const bool negative = bytes < 0;
    __int128 magnitude = bytes;
    if (negative) magnitude = -magnitude;
    __int128 scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    // Adding half the divisor before the truncating division rounds to nearest. 1610612736 bytes
    // in GiB with 2 decimals: (322122547200 + 1073741824) / 2147483648 = 150, split below into 1
    // and 50, hence "1.50".
    const __int128 scaled = (magnitude * scale * 2 + unit) / (__int128(unit) * 2);
    const qint64 whole = qint64(scaled / scale);
    QString text = QString::number(whole);
    if (decimals > 0) {
        // The padding keeps leading zeros of the fraction: 105 at scale 100 leaves 5 and must read
        // "1.05", not "1.5".
        text += u'.' + QString::number(qint64(scaled % scale)).rightJustified(decimals, u'0');
    }
    // A negative amount that rounds to zero loses its sign, so "-0.0" is never shown.
    return negative && scaled != 0 ? u"-"_s + text : text;
}

}  // namespace

QString _gbText(qint64 bytes) {
    constexpr qint64 kMiB = 1048576;
    constexpr qint64 kGiB = 1073741824;
    // The smallest qint64 has no positive counterpart, so its size is capped. The cap only picks
    // unit and decimals; fixedPoint gets the original count.
    const qint64 magnitude = bytes < 0 ? (bytes == std::numeric_limits<qint64>::min() ? std::numeric_limits<qint64>::max()
                                                                                      : -bytes)
                                       : bytes;
    // Unit and decimals are chosen before rounding: 10 MiB reads "10 MB", one byte less "10.0 MB".
    if (magnitude < kGiB) return fixedPoint(bytes, kMiB, magnitude < 10 * kMiB ? 1 : 0) + u" MB"_s;
    const int decimals = magnitude < 10 * kGiB ? 2 : magnitude < 100 * kGiB ? 1 : 0;
    return fixedPoint(bytes, kGiB, decimals) + u" GB"_s;
}

QString _ymd(const QDateTime &at) {
    const QDate d = at.date();
    return u"%1-%2-%3"_s.arg(d.year()).arg(d.month(), 2, 10, QChar(u'0')).arg(d.day(), 2, 10, QChar(u'0'));
}

QString _shortUid(const QString &uid) {
    if (uid.size() <= 12) return uid;
    return uid.left(4) + QChar(0x2026) + uid.right(8);
}

ServiceStatus _serviceStatus(const std::optional<DeviceItem> &current) {
    if (!current) return {tr(u"还没有设备"_s), {}, tr(u"先在\"设备\"里添加设备,这里会显示它的联网服务状态。"_s)};
    const QString line = trf(u"设备:{0}"_s, {verbatim(current->name)});
    if (!current->cloudStorageExpiresAt) return {tr(u"暂无服务信息"_s), {}, line};
    const QString date = _ymd(*current->cloudStorageExpiresAt);
    if (current->cloudStorageActive()) {
        return {tr(u"服务中"_s), trf(u"到期日期:{0}(剩余 {1} 天)"_s, {verbatim(date), current->cloudRemainingDays()}), line};
    }
    return {tr(u"服务已到期"_s), trf(u"到期日期:{0}"_s, {verbatim(date)}), line};
}

double _trafficFraction(const DeviceMember &member) {
    if (member.trafficBytes <= 0) return 0;
    // Both counts come from the cloud; their sum is taken without wrapping.
    const double total = double(member.trafficBytes) + double(member.trafficAddonTotalBytes);
    // A negative add-on can bring the sum to zero or below even with a positive plan; this keeps
    // it out of the division.
    if (total <= 0) return 0;
    return double(member.usedBytes) / total;
}

double _cloudFraction(const DeviceMember &member) {
    if (member.cloudQuotaBytes <= 0) return 0;
    return double(member.cloudUsedBytes) / double(member.cloudQuotaBytes);
}

quint32 _usageBarColor(double fraction) {
    // Highest threshold first, and use beyond the total stays in the first case: 9 of 10 gives 0.9
    // and the middle colour, 12 of 10 the top one.
    if (fraction >= 1.0) return 0xF07A3A;
    if (fraction >= 0.85) return 0xE6A23C;
    return 0x2F7DBF;
}

QString _trafficLine(const DeviceMember &member) {
    if (member.trafficBytes <= 0) return trf(u"已用 {0} · 不限"_s, {verbatim(_gbText(member.usedBytes))});
    qint64 total = 0;
    // A sum that does not fit is shown as the largest qint64, not as a wrapped negative amount.
    if (qAddOverflow(member.trafficBytes, member.trafficAddonTotalBytes, &total)) total = std::numeric_limits<qint64>::max();
    return trf(u"已用 {0} / 共 {1}"_s, {verbatim(_gbText(member.usedBytes)), verbatim(_gbText(total))});
}

QStringList _serviceNotes(bool planVisible) {
    QStringList lines{tr(u"联网服务按设备计算,每台设备单独计时。"_s),
                      tr(u"服务期内可远程查看最新视频、浏览和下载设备里的录像。"_s)};
    if (planVisible) lines << tr(u"服务档位决定云下载等服务内容。"_s);
    lines << tr(u"云端临时文件下载完成后自动删除,没有下载完的最多保留 24 小时。"_s)
          << tr(u"使用中遇到问题请联系您的销售商。"_s);
    return lines;
}

QString _fmt(const QDateTime &at) {
    const QDateTime local = at.toLocalTime();
    return trf(u"{0}月{1}日 {2}:{3}"_s,
               {local.date().month(), local.date().day(), verbatim(u"%1"_s.arg(local.time().hour(), 2, 10, QChar(u'0'))),
                verbatim(u"%1"_s.arg(local.time().minute(), 2, 10, QChar(u'0')))});
}

QString _replyKey(const QString &ticketId, const FeedbackReply &reply) {
    // Milliseconds since the epoch do not depend on the time zone, so the key of a reply stays the
    // same when the zone changes.
    return ticketId + u'@' + QString::number(reply.at.toMSecsSinceEpoch());
}

TicketStatus _status(const QString &status) {
    if (status == u"resolved") return {tr(u"已处理"_s), TicketStatusTone::resolved};
    if (status == u"replied") return {tr(u"已回复"_s), TicketStatusTone::replied};
    // Any other status, an empty one included, counts as open.
    return {tr(u"处理中"_s), TicketStatusTone::open};
}

QString _ticketTitle(const FeedbackTicket &ticket) {
    if (ticket.isConsult()) return tr(u"咨询"_s);
    // The cloud's own words for the fault kinds, shown as they came.
    return ticket.types.isEmpty() ? tr(u"问题反馈"_s) : ticket.types;
}

QList<std::pair<QString, QString>> _faultRows(const FeedbackTicket &ticket) {
    const std::pair<QString, QString> all[] = {
        {trMark(u"发生时间"_s), ticket.happened},   {trMark(u"信号情况"_s), ticket.signalState},
        {trMark(u"发生地点"_s), ticket.signalPlace}, {trMark(u"持续多久"_s), ticket.signalLost},
        {trMark(u"问题描述"_s), ticket.text},
    };
    QList<std::pair<QString, QString>> rows;
    for (const auto &[label, value] : all) {
        if (!value.isEmpty()) rows.append({tr(label), value});
    }
    return rows;
}

}  // namespace MeRules

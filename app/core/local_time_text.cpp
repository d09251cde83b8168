/*
 * Spells out log times field by field, with no format string or locale, after first converting the
 * given moment to local time.
 */
#include "core/local_time_text.h"

namespace {
// The width is a minimum: 5 gives "05", 12 stays "12".
QString twoDigits(int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); }
}  // namespace

QString LogView::_fmtDateTime(const QDateTime &local, bool seconds) {
    // A UTC value is shifted here, so date and time must be read from t, not from the argument.
    const QDateTime t = local.toLocalTime();
    const QDate d = t.date();
    const QTime h = t.time();
    QString text = QString::number(d.year()) + QLatin1Char('-') + twoDigits(d.month()) + QLatin1Char('-') +
                   twoDigits(d.day()) + QLatin1Char(' ') + twoDigits(h.hour()) + QLatin1Char(':') +
                   twoDigits(h.minute());
    if (seconds) text += QLatin1Char(':') + twoDigits(h.second());
    return text;
}

QString LogView::fileStamp(const QDateTime &local) {
    const QDateTime t = local.toLocalTime();
    const QDate d = t.date();
    const QTime h = t.time();
    // No colons, since Windows file names cannot hold them.
    return QString::number(d.year()) + QLatin1Char('-') + twoDigits(d.month()) + QLatin1Char('-') +
           twoDigits(d.day()) + QLatin1Char('_') + twoDigits(h.hour()) + twoDigits(h.minute()) + twoDigits(h.second());
}

/*
 * Holds the build stamp and derives the shorter version label from it; the label stays empty until
 * the loader has run.
 */
#include "core/app_build.h"

#include <QRegularExpression>

const QString AppEntry::appBuildStamp = QStringLiteral("20261208042840");
std::optional<QString> AppEntry::appVersionLabel;

QString AppEntry::_trimSeconds(const QString &text) {
    static const QRegularExpression re(QStringLiteral("^(\\d{12})\\d{2}([A-Z]?)$"));
    const QRegularExpressionMatch m = re.match(text);
    if (!m.hasMatch()) return text;
    // "20261208042840" gives "202612080428"; a trailing capital such as "B" is kept after the
    // minutes.
    return m.captured(1) + m.captured(2);
}

void AppEntry::_loadAppVersionLabel() { appVersionLabel = _trimSeconds(appBuildStamp); }

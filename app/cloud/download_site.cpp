/*
 * Builds the HTTPS addresses of the download site from a build-time default whose host and port
 * stored preferences can override separately.
 */
#include "cloud/download_site.h"

#include "core/prefs.h"

using namespace Qt::Literals::StringLiterals;

#ifndef RAVO_DOWNLOAD_SITE_HOST
#define RAVO_DOWNLOAD_SITE_HOST "www.veyra.invalid"
#endif
#ifndef RAVO_DOWNLOAD_SITE_PORT
#define RAVO_DOWNLOAD_SITE_PORT 443
#endif

CloudEndpoint DownloadSite::defaultEndpoint() {
    return {QStringLiteral(RAVO_DOWNLOAD_SITE_HOST), RAVO_DOWNLOAD_SITE_PORT};
}

CloudEndpoint DownloadSite::endpoint() {
    CloudEndpoint ep = defaultEndpoint();
    const std::optional<QString> host = Prefs::getString(QString::fromLatin1(kHostKey));
    // A blank host counts as unset, so the default stays.
    if (host && !host->trimmed().isEmpty()) ep.host = host->trimmed();
    const std::optional<qint64> port = Prefs::getInt(QString::fromLatin1(kPortKey));
    // A port of 0 or 70000 is ignored; the range check also makes the narrowing to int lossless.
    if (port && *port > 0 && *port <= 65535) ep.port = int(*port);
    return ep;
}

QUrl DownloadSite::url(const QString &path) {
    const CloudEndpoint ep = endpoint();
    QUrl u;
    u.setScheme(u"https"_s);
    u.setHost(ep.host);
    // 443 is implied by https, so it is left out.
    if (ep.port != 443) u.setPort(ep.port);
    u.setPath(path.isEmpty() ? u"/"_s : path);
    return u;
}

QUrl DownloadSite::root() { return url(u"/"_s); }

QUrl DownloadSite::downloadPage() {
    QUrl u = root();
    u.setFragment(u"download"_s);
    return u;
}

#pragma once

#include "cloud/cloud_http.h"

#include <QString>
#include <QUrl>

// The maker's download site: where the update manifest lives and where users
// are sent to fetch a new build (the update check, and the invitation texts
// of device sharing). HTTPS only. The host and port are a build-time default
// that the preferences override, read anew on every call.
class DownloadSite final {
public:
    DownloadSite() = delete;

    static constexpr const char *kHostKey = "app.download_site.host";
    static constexpr const char *kPortKey = "app.download_site.port";

    static CloudEndpoint endpoint();
    static CloudEndpoint defaultEndpoint();
    // https://host[:port]/
    static QUrl root();
    // The root with `path` (absolute, e.g. "/download/latest.json").
    static QUrl url(const QString &path);
    // The page people download the application from: the root + "#download".
    static QUrl downloadPage();
};

#pragma once

// Points the client's download site at a cloud simulator instance, through
// the preferences a deployment would set, and serves the update manifest
// from it. Needs a TempHome (the preferences file) for its life, and the CA
// of the instance trusted (CloudTestEnv does that for TestCa::shared()).
// Header-only so that it adds nothing to the support library's sources.

#include "cloud/download_site.h"
#include "core/prefs.h"
#include "support/cloudsim_fixture.h"

#include <QByteArray>
#include <QString>

class DownloadSiteEnv {
public:
    static constexpr const char *kManifestPath = "/download/latest.json";

    explicit DownloadSiteEnv(CloudSimInstance &site) : _site(site) {
        Prefs::setString(key(DownloadSite::kHostKey), site.host());
        Prefs::setInt(key(DownloadSite::kPortKey), site.port());
    }
    ~DownloadSiteEnv() {
        Prefs::remove(key(DownloadSite::kHostKey));
        Prefs::remove(key(DownloadSite::kPortKey));
    }
    DownloadSiteEnv(const DownloadSiteEnv &) = delete;
    DownloadSiteEnv &operator=(const DownloadSiteEnv &) = delete;

    // From now on GET of the manifest answers 200 with `body`.
    void serveManifest(const QByteArray &body) {
        _site.sim().addRoute("GET", manifestPath(), [body](const cloudsim::HttpRequest &) {
            cloudsim::HttpResponse r;
            r.body = body;
            return r;
        });
    }
    // {"windows": {"version": ..., "url": ...}} with both as texts.
    void serveVersion(const QString &version, const QString &url) {
        serveManifest(QStringLiteral(R"({"windows":{"version":"%1","url":"%2","notes":"修复了一些问题"}})")
                          .arg(version, url)
                          .toUtf8());
    }
    static QString manifestPath() { return QString::fromLatin1(kManifestPath); }
    QList<cloudsim::JournalEntry> manifestRequests() const { return _site.sim().journal(manifestPath()); }

private:
    static QString key(const char *k) { return QString::fromLatin1(k); }
    CloudSimInstance &_site;
};

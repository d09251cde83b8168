#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>

namespace cloudsim {

class CloudSim;

// A build that the download site offers for one platform: the manifest's
// member for the platform's key.
struct SimRelease {
    QString version{};
    // The download address; empty: the site's download page.
    QString url{};
    QString notes{};
};

// The maker's download site, which the stand-in serves beside the cloud's
// calls (the client reaches it through a setting of its own): the update
// manifest and the download page. Until a release is set the site has
// neither and answers as a web server without them ("404 page not found"),
// so tests that serve a manifest of their own, or none, see what they set.
// Reach it with `DownloadSiteStore::of(sim)`.
//
// Wire (no token needed; the query, e.g. the client's "t" against caches, is
// in the journal and not checked):
//   GET /download/latest.json -> 200, application/json: one member per
//       platform key, in the order first set, each {"version", "url", "notes"}
//       in that order, e.g. {"windows":{"version":"2026.12.08.0428",
//       "url":"https://127.0.0.1:<port>/#download","notes":"..."}}
//   GET /                     -> 200, text/html: the download page, whose
//       element "download" lists each platform's version and notes
// Other methods on these paths: 405, code 1405.
class DownloadSiteStore : public QObject {
    Q_OBJECT
public:
    explicit DownloadSiteStore(CloudSim &sim);

    static DownloadSiteStore &of(CloudSim &sim);

    // Sets (or replaces, keeping its place) the platform's release.
    void setRelease(const QString &platform, const SimRelease &release);
    void removeRelease(const QString &platform);
    void clear() { _releases.clear(); }
    bool serving() const { return !_releases.isEmpty(); }

    // The manifest's body as the route sends it.
    QByteArray manifest() const;
    // https://<listening address>:<port>/#download, the url of a release
    // that names none.
    QString downloadPage() const;
    QByteArray pageHtml() const;

private:
    CloudSim &_sim;
    QList<QPair<QString, SimRelease>> _releases;  // platform key -> release, in the order first set
};

// Registers the download site's routes and its store on `sim`.
void installDownloadSiteRoutes(CloudSim &sim);

}  // namespace cloudsim

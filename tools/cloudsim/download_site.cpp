// The maker's download site as the stand-in serves it: the update manifest
// that the client's update check reads, and the page its buttons open.
#include "download_site.h"

#include "cloud_sim.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

namespace cloudsim {

namespace {

// Serves a JSON manifest of releases and an HTML page listing them, both built afresh from one
// ordered release list at each request. The store is a child object of the simulator, which owns
// it and through which it is found again. While the store is not serving, both routes answer with
// a plain not-found.
const QString kManifestPath = QStringLiteral("/download/latest.json");
const QString kPagePath = QStringLiteral("/");

// One JSON text value as it stands in a compact document.
QByteArray jsonText(const QString &text) {
    // A QJsonDocument holds an array or an object, not a bare string, so the text is wrapped in an
    // array and the two brackets are cut off. This leaves quoting and escaping to Qt.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

}  // namespace

DownloadSiteStore::DownloadSiteStore(CloudSim &sim) : QObject(&sim), _sim(sim) {}

DownloadSiteStore &DownloadSiteStore::of(CloudSim &sim) {
    // The result is dereferenced unchecked, so installDownloadSiteRoutes must have run for this
    // simulator first.
    return *sim.findChild<DownloadSiteStore *>(QString(), Qt::FindDirectChildrenOnly);
}

void DownloadSiteStore::setRelease(const QString &platform, const SimRelease &release) {
    // A known platform is replaced in place and keeps its position in the manifest; a new one goes
    // to the end.
    for (auto &[key, existing] : _releases) {
        if (key == platform) {
            existing = release;
            return;
        }
    }
    _releases.append({platform, release});
}

void DownloadSiteStore::removeRelease(const QString &platform) {
    _releases.removeIf([&](const QPair<QString, SimRelease> &r) { return r.first == platform; });
}

QString DownloadSiteStore::downloadPage() const {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    // Address and port are read at each call, so the link follows what the server is listening on
    // at that time.
    url.setHost(_sim.serverAddress().toString());
    url.setPort(_sim.serverPort());
    url.setPath(kPagePath);
    url.setFragment(QStringLiteral("download"));
    return url.toString();
}

// Written member by member: a manifest lists its members in the order the
// site gives them, which QJsonObject would sort.
QByteArray DownloadSiteStore::manifest() const {
    QByteArray body = "{";
    for (const auto &[platform, release] : _releases) {
        // A size of 1 means that only the opening brace is there, so the first entry gets no
        // comma. With no releases the result is "{}".
        if (body.size() > 1) body += ',';
        const QString url = release.url.isEmpty() ? downloadPage() : release.url;
        body += jsonText(platform) + ":{\"version\":" + jsonText(release.version) + ",\"url\":" + jsonText(url) +
                ",\"notes\":" + jsonText(release.notes) + '}';
    }
    return body + '}';
}

QByteArray DownloadSiteStore::pageHtml() const {
    QString items;
    // Release texts are escaped so that a "<" in the notes shows as text. The three are filled in
    // by one arg call, so a "%1" inside one of them is not replaced by another.
    for (const auto &[platform, release] : _releases)
        items += QStringLiteral("<li>%1: %2<br>%3</li>\n")
                     .arg(platform.toHtmlEscaped(), release.version.toHtmlEscaped(), release.notes.toHtmlEscaped());
    return QStringLiteral("<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>Veyra</title>"
                          "</head>\n<body><section id=\"download\"><h1>Veyra</h1>\n<ul>\n%1</ul>\n"
                          "<p>The stand-in's download site: it names the releases and has no installers.</p>"
                          "</section></body></html>\n")
        .arg(items)
        .toUtf8();
}

void installDownloadSiteRoutes(CloudSim &sim) {
    // The simulator is the parent and deletes the store, so the handlers can hold a bare pointer.
    auto *store = new DownloadSiteStore(sim);
    sim.addRoute("GET", kManifestPath, [store](const HttpRequest &) {
        if (!store->serving()) return HttpResponse::plainNotFound();
        HttpResponse r;
        r.body = store->manifest();
        return r;
    });
    sim.addRoute("GET", kPagePath, [store](const HttpRequest &) {
        if (!store->serving()) return HttpResponse::plainNotFound();
        HttpResponse r;
        r.contentType = "text/html; charset=utf-8";
        r.body = store->pageHtml();
        return r;
    });
}

}  // namespace cloudsim

#include "devices/local_device_link.h"

#include "core/app_clock.h"
#include "core/device_item.h"
#include "core/app_log.h"
#include "core/prefs.h"

#include <QHash>
#include <QNetworkAccessManager>
#include <QSet>
#include <QUrlQuery>

using namespace Qt::Literals::StringLiterals;

namespace {


struct LinkState {
    std::optional<QString> active;
    std::optional<qint64> lastFailureAt;  // monotonic
    QHash<QString, QString> pairCodes;
    QSet<QString> unpaired;
    QNetworkAccessManager *client = nullptr;
};

LinkState &st() {
    static LinkState s;
    return s;
}

}  // namespace

QCoro::Task<bool> LocalDeviceLink::ready(QString uid) {
    if (st().lastFailureAt && AppClock::monotonicMs() - *st().lastFailureAt < kFailureBackoffMs) co_return false;
    co_return st().active && *st().active == normalizedDeviceUid(uid);
}

QNetworkAccessManager *LocalDeviceLink::client() {
    if (!st().client) st().client = new QNetworkAccessManager();
    return st().client;
}

QUrl LocalDeviceLink::filelistUri(qint64 page, const QString &source) {
    QUrl url;
    url.setScheme(u"http"_s);
    url.setHost(Prefs::getString(QString::fromLatin1(kHotspotHostKey)).value_or(QString::fromLatin1(kDefaultHotspotHost)));
    const qint64 port = Prefs::getInt(QString::fromLatin1(kHotspotPortKey)).value_or(kDefaultHotspotPort);
    if (port != 80) url.setPort(int(port));
    url.setPath(u"/api/filelist"_s);
    QUrlQuery query;
    query.addQueryItem(u"source"_s, source);
    query.addQueryItem(u"page"_s, QString::number(page));
    url.setQuery(query);
    return url;
}

QMap<QString, QString> LocalDeviceLink::headers(const QString &uid) {
    const auto it = st().pairCodes.constFind(normalizedDeviceUid(uid));
    if (it == st().pairCodes.cend()) return {};
    return {{u"X-Local-Token"_s, it.value()}};
}

void LocalDeviceLink::noteSuccess(const QString &uid) { st().active = normalizedDeviceUid(uid); }

void LocalDeviceLink::noteFailure(const QString &uid, const QString &reason) {
    if (reason.contains(u"403"_s)) {
        st().unpaired.insert(normalizedDeviceUid(uid));
        st().pairCodes.remove(normalizedDeviceUid(uid));
    }
    if (st().active) appPrint(u"[LOCAL] 本地链路作废 uid=%1 原因=%2"_s.arg(uid, reason));
    st().active.reset();
    st().lastFailureAt = AppClock::monotonicMs();
}

void LocalDeviceLink::notePairCode(const QString &uid, const QString &code) {
    if (code.isEmpty()) {
        st().pairCodes.remove(normalizedDeviceUid(uid));
        return;
    }
    st().pairCodes.insert(normalizedDeviceUid(uid), code);
    st().unpaired.remove(normalizedDeviceUid(uid));
}

std::optional<QString> LocalDeviceLink::activeUid() { return st().active; }

bool LocalDeviceLink::unpaired(const QString &uid) { return st().unpaired.contains(normalizedDeviceUid(uid)); }

void LocalDeviceLink::resetForTests() {
    QNetworkAccessManager *client = st().client;
    st() = LinkState();
    if (client) client->deleteLater();
}

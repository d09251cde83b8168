#include "devices/local_device_link.h"

#include "cloud/cloud_http.h"
#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/epoch_notifier.h"
#include "core/prefs.h"
#include "models/app_settings_store.h"
#include "models/device_item.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSet>
#include <QUrlQuery>
#include <qcoro/qcorosignal.h>

#include <cmath>
#include <exception>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// The one /api/info probe in flight; every caller that asks meanwhile waits
// for its outcome instead of sending a request of its own.
struct ProbeFlight {
    EpochNotifier done;
    bool settled = false;
    std::optional<QString> uid;
};

struct LinkState {
    std::optional<QString> active;
    std::optional<qint64> lastFailureAt;  // monotonic
    QHash<QString, QString> pairCodes;
    QSet<QString> unpaired;
    QNetworkAccessManager *client = nullptr;
    std::shared_ptr<ProbeFlight> probing;
};

LinkState &st() {
    static LinkState s;
    return s;
}

// http://<hotspot host>[:port] with the path; no port when it is 80.
QUrl hotspotUrl(const QString &path) {
    QUrl url;
    url.setScheme(u"http"_s);
    url.setHost(Prefs::getString(QString::fromLatin1(LocalDeviceLink::kHotspotHostKey))
                    .value_or(QString::fromLatin1(LocalDeviceLink::kDefaultHotspotHost)));
    const qint64 port =
        Prefs::getInt(QString::fromLatin1(LocalDeviceLink::kHotspotPortKey)).value_or(LocalDeviceLink::kDefaultHotspotPort);
    if (port != 80) url.setPort(int(port));
    url.setPath(path);
    return url;
}

// The query is given encoded: QUrlQuery would leave '&', '=' and '+' of a
// value as they are.
QUrl withQuery(const QUrl &base, const QByteArray &encodedQuery) {
    return QUrl::fromEncoded(base.toEncoded() + '?' + encodedQuery, QUrl::StrictMode);
}

QString simFlag(const QJsonValue &sim) {
    const bool noSim = (sim.isDouble() && sim.toDouble() == 0) || (sim.isBool() && !sim.toBool());
    return noSim ? u"无"_s : u"有"_s;
}

qint64 pairedCount(const QJsonValue &paired) {
    if (!paired.isDouble() || !std::isfinite(paired.toDouble())) return 0;
    return qint64(std::trunc(paired.toDouble()));
}

QString textOf(const QJsonValue &v) {
    if (v.isString()) return v.toString();
    if (v.isDouble()) return QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
    if (v.isBool()) return logFlag(v.toBool());
    return {};
}

QCoro::Task<std::optional<QString>> probeOnce() {
    QString failure;
    try {
        // Arguments named before the call: g++ 12 may destroy temporaries of
        // a co_await expression twice.
        const QNetworkRequest request(hotspotUrl(u"/api/info"_s));
        const QByteArray method = "GET";
        const QByteArray body;
        QCoro::Task<CloudReply> call =
            CloudHttp::send(LocalDeviceLink::client(), method, request, body, LocalDeviceLink::kProbeTimeoutMs);
        const CloudReply reply = co_await std::move(call);
        if (reply.status != 200) {
            LocalDeviceLink::noteFailure(u"?"_s, u"info HTTP %1"_s.arg(reply.status));
            co_return std::nullopt;
        }
        const QJsonDocument doc = QJsonDocument::fromJson(reply.body);
        if (!doc.isObject()) {
            LocalDeviceLink::noteFailure(u"?"_s, u"info 不是 JSON 对象"_s);
            co_return std::nullopt;
        }
        const QJsonObject info = doc.object();
        const QString uid = normalizedDeviceUid(textOf(info.value(u"uid"_s)));
        if (uid.isEmpty()) {
            LocalDeviceLink::noteFailure(u"?"_s, u"info 无 uid"_s);
            co_return std::nullopt;
        }
        const QString vehicle = textOf(info.value(u"vehicle"_s)).trimmed().toLower();
        if (!vehicle.isEmpty()) AppSettingsStore::saveVehicleForUid(uid, vehicle);
        const qint64 paired = pairedCount(info.value(u"paired"_s));
        const QString sim = simFlag(info.value(u"sim"_s));
        if (!LocalDeviceLink::headers(uid).isEmpty()) {
            LocalDeviceLink::noteSuccess(uid);
            // This stand-in of the link does not know the computer's hotspot
            // address, so "本机=" stays empty.
            appPrint(u"[LOCAL] 热点直连就绪 uid=%1 本机= vehicle=%2 ver=%3 paired=%4 sim=%5"_s.arg(uid, vehicle)
                         .arg(textOf(info.value(u"ver"_s)))
                         .arg(paired)
                         .arg(sim));
            co_return uid;
        }
        st().unpaired.insert(uid);
        st().lastFailureAt = AppClock::monotonicMs();
        appPrint(u"[LOCAL] 热点上是 %1,本机没有它的配对码(设备联网时打开一次 App 即可领到),走云端 paired=%2 sim=%3"_s.arg(uid)
                     .arg(paired)
                     .arg(sim));
        co_return std::nullopt;
    } catch (const AppException &e) {
        failure = e.message();
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    LocalDeviceLink::noteFailure(u"?"_s, u"info 失败: "_s + failure);
    co_return std::nullopt;
}

}  // namespace

QCoro::Task<std::optional<QString>> LocalDeviceLink::probe() {
    if (std::shared_ptr<ProbeFlight> flight = st().probing) {
        if (!flight->settled) co_await qCoro(&flight->done, &EpochNotifier::changed);
        co_return flight->uid;
    }
    auto flight = std::make_shared<ProbeFlight>();
    st().probing = flight;
    // Whatever happens, the flight ends, or its waiters would wait for ever.
    const auto settle = [&flight](std::optional<QString> uid) {
        flight->uid = std::move(uid);
        flight->settled = true;
        if (st().probing == flight) st().probing.reset();
        flight->done.bump();
    };
    std::optional<QString> uid;
    try {
        uid = co_await probeOnce();
    } catch (...) {
        settle(std::nullopt);
        throw;
    }
    settle(uid);
    co_return uid;
}

QCoro::Task<bool> LocalDeviceLink::ready(QString uid) {
    if (st().lastFailureAt && AppClock::monotonicMs() - *st().lastFailureAt < kFailureBackoffMs) co_return false;
    co_return st().active && *st().active == normalizedDeviceUid(uid);
}

QNetworkAccessManager *LocalDeviceLink::client() {
    if (!st().client) st().client = new QNetworkAccessManager();
    return st().client;
}

QUrl LocalDeviceLink::filelistUri(qint64 page, const QString &source) {
    QUrl url = hotspotUrl(u"/api/filelist"_s);
    QUrlQuery query;
    query.addQueryItem(u"source"_s, source);
    query.addQueryItem(u"page"_s, QString::number(page));
    url.setQuery(query);
    return url;
}

QString LocalDeviceLink::fileUrl(const QString &path, const QString &source) {
    // Built by hand: QUrlQuery leaves '&', '=' and '+' of a value as they
    // are, and a device path may hold any of them.
    const auto encoded = [](const QString &v) { return QString::fromLatin1(QUrl::toPercentEncoding(v)); };
    return hotspotUrl(u"/file"_s).toString(QUrl::FullyEncoded) + u"?source="_s + encoded(source) + u"&path="_s +
           encoded(path);
}

QUrl LocalDeviceLink::liveUri(const QString &uid) {
    const auto code = st().pairCodes.constFind(normalizedDeviceUid(uid));
    const QByteArray t = code == st().pairCodes.cend() ? QByteArray() : QUrl::toPercentEncoding(code.value());
    return withQuery(hotspotUrl(u"/live.flv"_s), "t=" + t);
}

QCoro::Task<> LocalDeviceLink::setLiveCamera(QString uid, QString cam) {
    const QByteArray query = "cam=" + QUrl::toPercentEncoding(cam);
    QNetworkRequest request(withQuery(hotspotUrl(u"/api/cam"_s), query));
    const QMap<QString, QString> token = headers(uid);
    for (auto it = token.cbegin(); it != token.cend(); ++it) request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    // Arguments named before the call: g++ 12 may destroy temporaries of a
    // co_await expression twice.
    const QByteArray method = "GET";
    const QByteArray body;
    try {
        QCoro::Task<CloudReply> call = CloudHttp::send(client(), method, request, body, kCameraTimeoutMs);
        const CloudReply reply = co_await std::move(call);
        appPrint(u"[LOCAL] 切换实时镜头 uid=%1 cam=%2 HTTP %3"_s.arg(normalizedDeviceUid(uid), cam).arg(reply.status));
    } catch (const AppException &e) {
        appPrint(u"[LOCAL] 切换实时镜头失败 uid=%1 cam=%2: %3"_s.arg(normalizedDeviceUid(uid), cam, e.message()));
    } catch (const std::exception &e) {
        appPrint(u"[LOCAL] 切换实时镜头失败 uid=%1 cam=%2: %3"_s.arg(normalizedDeviceUid(uid), cam,
                                                                     QString::fromUtf8(e.what())));
    }
}

LocalDeviceInfo LocalDeviceLink::parseInfo(const QJsonObject &info) {
    LocalDeviceInfo out;
    out.vehicle = textOf(info.value(u"vehicle"_s)).trimmed().toLower();
    out.ver = textOf(info.value(u"ver"_s));
    out.paired = pairedCount(info.value(u"paired"_s));
    const QJsonValue sim = info.value(u"sim"_s);
    out.noSim = (sim.isDouble() && sim.toDouble() == 0) || (sim.isBool() && !sim.toBool());
    out.uid = textOf(info.value(u"uid"_s)).trimmed().toUpper();
    out.rp = textOf(info.value(u"rp"_s));
    return out;
}

QCoro::Task<std::optional<LocalDeviceInfo>> LocalDeviceLink::fetchInfo() {
    try {
        const QNetworkRequest request(hotspotUrl(u"/api/info"_s));
        const QByteArray method = "GET";
        const QByteArray body;
        QCoro::Task<CloudReply> call = CloudHttp::send(client(), method, request, body, kProbeTimeoutMs);
        const CloudReply reply = co_await std::move(call);
        if (reply.status != 200) co_return std::nullopt;
        const QJsonDocument doc = QJsonDocument::fromJson(reply.body);
        if (!doc.isObject()) co_return std::nullopt;
        co_return parseInfo(doc.object());
    } catch (const AppException &) {
    } catch (const std::exception &) {
    }
    co_return std::nullopt;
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

QCoro::Task<> LocalDeviceLink::clearAll() {
    const QStringList held = st().pairCodes.keys();
    for (const QString &uid : held) notePairCode(uid, QString());
    st().active.reset();
    co_return;
}

QCoro::Task<> LocalDeviceLink::pruneTo(QSet<QString> uids) {
    QSet<QString> keep;
    for (const QString &uid : std::as_const(uids)) keep.insert(normalizedDeviceUid(uid));
    const QStringList held = st().pairCodes.keys();
    for (const QString &uid : held) {
        if (!keep.contains(uid)) notePairCode(uid, QString());
    }
    co_return;
}

bool LocalDeviceLink::hasPairCode(const QString &uid) { return st().pairCodes.contains(normalizedDeviceUid(uid)); }

std::optional<QString> LocalDeviceLink::activeUid() { return st().active; }

bool LocalDeviceLink::isActive(const QString &uid) {
    const std::optional<QString> active = activeUid();
    return active && normalizedDeviceUid(*active) == normalizedDeviceUid(uid);
}

bool LocalDeviceLink::unpaired(const QString &uid) { return st().unpaired.contains(normalizedDeviceUid(uid)); }

void LocalDeviceLink::resetForTests() {
    QNetworkAccessManager *client = st().client;
    st() = LinkState();
    if (client) client->deleteLater();
}

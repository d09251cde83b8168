/*
 * Talks over plain HTTP to a device whose hotspot this computer has joined, and decides whether
 * that direct link can be used instead of the cloud. load() restores the stored pair codes and has
 * to run before requests that need them; pair() earns a new code by a challenge and answer.
 * ready() finds this computer's hotspot address, then lets probe() ask the device who it is and
 * mark it active if its code is held; noteFailure() drops the link and starts a back-off. These
 * steps share one LinkState without a lock, so calls belong on the main thread, as Prefs demands;
 * the worker thread that lists the interfaces does not touch it.
 */
#include "devices/local_device_link.h"

#include "cloud/app_auth_api.h"
#include "cloud/cloud_clients.h"
#include "cloud/cloud_http.h"
#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/epoch_notifier.h"
#include "core/l10n.h"
#include "core/prefs.h"
#include "models/app_settings_store.h"
#include "models/device_item.h"
#include "platform/net_interfaces.h"
#include "platform/secret_store.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QTimer>
#include <QUrlQuery>
#include <QFuture>
#include <QFutureWatcher>
#include <QPromise>
#include <qcoro/qcorosignal.h>

#include <cmath>
#include <exception>
#include <memory>
#include <thread>

using namespace Qt::Literals::StringLiterals;

namespace {

// The one /api/info probe in flight; every caller that asks meanwhile waits
// for its outcome instead of sending a request of its own.
struct ProbeFlight {
    // Bumped once the outcome is in `uid`; its changed signal wakes the waiting callers.
    EpochNotifier done;
    // Looked at before waiting on `done`, because a bump that has already happened wakes nobody.
    bool settled = false;
    std::optional<QString> uid;
};

// What the link knows while the program runs. The device list and the pair codes also have a
// stored copy; the rest starts empty at each launch, so a link is confirmed anew.
struct LinkState {
    bool loaded = false;
    // Number of the device the link currently counts as reachable, in normalized form.
    std::optional<QString> active;
    // This computer's own address on the hotspot when the link was confirmed, not the device's.
    // ready() compares it with the present address to notice a change of network.
    std::optional<QString> activeIp;
    // Newest first: rememberLocalDevice() puts its entry at the front.
    QList<LocalDeviceEntry> devices;
    // Start of the back-off in ready(). Monotonic time keeps a change of the wall clock from
    // stretching or cutting it.
    std::optional<qint64> lastFailureAt;  // monotonic
    // Keyed by normalized device number, so each lookup has to normalize its argument first.
    QHash<QString, QString> pairCodes;
    // Numbers met on the hotspot without a code held here, or whose code was refused with 403. A
    // non-empty code given to notePairCode() takes the mark away.
    QSet<QString> unpaired;
    // Becomes null by itself when the manager is deleted, which makes client() create another.
    QPointer<QNetworkAccessManager> client;
    // Null while no probe runs.
    std::shared_ptr<ProbeFlight> probing;
};

LinkState &st() {
    // Built at first use, so the order in which other static objects are set up does not matter.
    static LinkState s;
    return s;
}

// http://<hotspot host>[:port] with the path; no port when it is 80.
QUrl hotspotUrl(const QString &path) {
    QUrl url;
    url.setScheme(u"http"_s);
    // Host and port are read from Prefs at every call, so a changed setting counts from the next
    // request on.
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
    // The base must not have a query of its own, as the '?' is added blindly. Strict mode rejects
    // a malformed escape instead of repairing it, so the encoded bytes arrive as they were given.
    return QUrl::fromEncoded(base.toEncoded() + '?' + encodedQuery, QUrl::StrictMode);
}

// A device number as the device claims it: 32 hex digits once trimmed and
// upper-cased. Anything else is not taken from the hotspot.
bool isDeviceNumber(const QString &uid) {
    static const QRegularExpression re(u"^[0-9A-F]{32}$"_s);
    return re.match(uid).hasMatch();
}

// Compared as the beginning of a text, not as a netmask, so the closing dot matters: "10.1." fits
// 10.1.x.x alone, while "10.1" would fit 10.10.x.x too.
QString subnetPrefix() {
    return Prefs::getString(QString::fromLatin1(LocalDeviceLink::kHotspotSubnetKey))
        .value_or(QString::fromLatin1(LocalDeviceLink::kDefaultHotspotSubnet));
}

// load() rebuilds the same name from the prefix and the stored number; change both together or
// held codes are no longer found after a start.
QString pairKey(const QString &uid) { return QString::fromLatin1(LocalDeviceLink::kPairCodePrefix) + uid; }

void saveLocalDevices() {
    // Keys in the stored order uid, vehicle, at: written by hand, as
    // QJsonObject sorts them.
    QByteArray text = "[";
    for (qsizetype i = 0; i < st().devices.size(); ++i) {
        const LocalDeviceEntry &e = st().devices[i];
        if (i) text += ',';
        // Leaves the escaping to Qt: the text a"b is written as the one-element array ["a\"b"],
        // and cutting the first and last byte leaves the quoted string without its brackets.
        const auto quoted = [](const QString &v) {
            const QByteArray doc = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
            return doc.mid(1, doc.size() - 2);
        };
        text += "{\"uid\":" + quoted(e.uid) + ",\"vehicle\":" + quoted(e.vehicle) + ",\"at\":" +
                QByteArray::number(e.at) + '}';
    }
    text += ']';
    try {
        Prefs::setString(QString::fromLatin1(LocalDeviceLink::kLocalDevicesKey), QString::fromUtf8(text));
    } catch (const std::exception &) {
        // The list in memory stays; the next save tries again.
    }
}

// Replaces the list in memory. Text that is not a JSON array gives an empty list, and a broken
// entry is skipped without losing its neighbours.
void loadLocalDevices() {
    st().devices.clear();
    const QString text = Prefs::getString(QString::fromLatin1(LocalDeviceLink::kLocalDevicesKey)).value_or(u"[]"_s);
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (!doc.isArray()) return;
    const QJsonArray list = doc.array();
    for (const QJsonValue &v : list) {
        if (!v.isObject()) continue;
        const QJsonObject o = v.toObject();
        LocalDeviceEntry e;
        // Going through QVariant also turns a number into text, where QJsonValue::toString() would
        // give an empty one.
        e.uid = o.value(u"uid"_s).toVariant().toString().trimmed().toUpper();
        if (e.uid.isEmpty()) continue;
        e.vehicle = o.value(u"vehicle"_s).toVariant().toString();
        const QJsonValue at = o.value(u"at"_s);
        // JSON numbers are doubles here: 12.9 becomes 12, and a missing or non-numeric time
        // becomes 0, so the entry itself is kept.
        e.at = at.isDouble() && std::isfinite(at.toDouble()) ? qint64(std::trunc(at.toDouble())) : 0;
        st().devices.append(e);
    }
}

// GET on the hotspot with the link's client; raises on a transport failure.
QCoro::Task<CloudReply> hotspotGet(QUrl url, QMap<QString, QString> headers, qint64 timeoutMs) {
    // `url` and `headers` are parameters by value, so they live in the coroutine's frame across
    // the wait; references could outlast what the caller passed.
    QNetworkRequest request(url);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
    const QByteArray method = "GET";
    const QByteArray body;
    QCoro::Task<CloudReply> call = CloudHttp::send(LocalDeviceLink::client(), method, request, body, timeoutMs);
    co_return co_await std::move(call);
}

QByteArray encodedPair(const char *name, const QString &value) {
    // Encoding the value keeps it one field: "a&b" becomes "a%26b" and cannot start another
    // parameter.
    return QByteArray(name) + '=' + QUrl::toPercentEncoding(value);
}

// For log lines. Just the number 0 and false mean no SIM; a missing field or a text such as "0"
// counts as present.
QString simFlag(const QJsonValue &sim) {
    const bool noSim = (sim.isDouble() && sim.toDouble() == 0) || (sim.isBool() && !sim.toBool());
    return noSim ? u"无"_s : u"有"_s;
}

// 2.7 gives 2; a missing or non-numeric field gives 0, the same as a real zero.
qint64 pairedCount(const QJsonValue &paired) {
    if (!paired.isDouble() || !std::isfinite(paired.toDouble())) return 0;
    return qint64(std::trunc(paired.toDouble()));
}

QString textOf(const QJsonValue &v) {
    if (v.isString()) return v.toString();
    // The shortest digits that read back as the same double: 3.0 gives "3" and 0.1 gives "0.1".
    // Null, arrays and objects end in the empty text below.
    if (v.isDouble()) return QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
    if (v.isBool()) return logFlag(v.toBool());
    return {};
}

// Sends one /api/info request and returns the number when it is well formed and its pair code is
// held. Every other outcome returns nothing and stamps lastFailureAt, so the back-off in ready()
// follows. Called through probe(), which keeps requests from running side by side.
QCoro::Task<std::optional<QString>> probeOnce(std::optional<QString> address) {
    if (!address) address = co_await LocalDeviceLink::hotspotAddress();
    if (!address) {
        // Reached when a caller of probe() gave no address and none was found; ready() stops
        // earlier in that case.
        st().lastFailureAt = AppClock::monotonicMs();
        co_return std::nullopt;
    }
    QString failure;
    try {
        // Arguments named before the call: g++ 12 may destroy temporaries of
        // a co_await expression twice.
        const QUrl url = hotspotUrl(u"/api/info"_s);
        const QMap<QString, QString> none;
        QCoro::Task<CloudReply> call = hotspotGet(url, none, LocalDeviceLink::kProbeTimeoutMs);
        const CloudReply reply = co_await std::move(call);
        if (reply.status != 200) {
            // The number is not known before the reply has been read, so "?" takes its place in
            // the log.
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
        // The number becomes a key of the held codes and of stored settings:
        // only a well-formed one is taken.
        if (!isDeviceNumber(uid)) {
            LocalDeviceLink::noteFailure(u"?"_s, u"info uid 不是 32 位十六进制"_s);
            co_return std::nullopt;
        }
        const QString vehicle = textOf(info.value(u"vehicle"_s)).trimmed().toLower();
        // Comes before the check for a pair code, so the vehicle is remembered for an unpaired
        // device as well.
        if (!vehicle.isEmpty()) AppSettingsStore::saveVehicleForUid(uid, vehicle);
        const qint64 paired = pairedCount(info.value(u"paired"_s));
        const QString sim = simFlag(info.value(u"sim"_s));
        if (LocalDeviceLink::hasPairCode(uid)) {
            // Number and address are set together, since ready() skips the request only when both
            // match.
            st().active = uid;
            st().activeIp = *address;
            appPrint(u"[LOCAL] 热点直连就绪 uid=%1 本机=%2 vehicle=%3 ver=%4 paired=%5 sim=%6"_s.arg(uid, *address, vehicle)
                         .arg(textOf(info.value(u"ver"_s)))
                         .arg(paired)
                         .arg(sim));
            co_return uid;
        }
        st().unpaired.insert(uid);
        // There is one stamp for the whole link, not one per device: until kFailureBackoffMs has
        // passed, ready() refuses whichever number is not already confirmed.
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

// What the thread that reads the interfaces hands over.
struct InterfaceListing {
    QList<NetInterface> interfaces;
    std::optional<QString> error;
};

// The listing is one system call, and some systems hold it up for seconds:
// it runs on a thread of its own while the caller's event loop turns on, and
// the caller waits for it at most kInterfaceListTimeoutMs. That limit is real
// time, not the application clock: it bounds a system call, which a clock
// that a test moves on does not make any faster. A late answer is dropped
// with its thread, so a system that hangs in the call holds nobody.
// Whichever comes first settles the wait.
QCoro::Task<std::optional<QString>> listHotspotAddress() {
    QPromise<InterfaceListing> promise;
    // Taken before the promise moves into the thread; afterwards the local one is empty.
    const QFuture<InterfaceListing> future = promise.future();
    promise.start();
    // The thread owns its promise and refers to nothing in this coroutine's frame. That is what
    // allows detaching it: the frame may be gone when a late answer comes.
    std::thread([promise = std::move(promise)]() mutable {
        InterfaceListing out;
        // An exception leaving a thread function would end the whole program, so it is handed over
        // as text instead.
        try {
            out.interfaces = NetInterfaces::list();
        } catch (const std::exception &e) {
            out.error = QString::fromUtf8(e.what());
        }
        promise.addResult(std::move(out));
        promise.finish();
    }).detach();

    EpochNotifier settled;
    QFutureWatcher<InterfaceListing> watcher;
    // The watcher reports through the event loop of the thread it lives in, so this bump, like the
    // timer's, happens on the waiting side and not in the worker.
    QObject::connect(&watcher, &QFutureWatcherBase::finished, &settled, &EpochNotifier::bump);
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &settled, &EpochNotifier::bump);
    // Set after the connection is made, so that a listing finished at once cannot signal before
    // anybody listens.
    watcher.setFuture(future);
    limit.start(int(LocalDeviceLink::kInterfaceListTimeoutMs));
    // A listing that is already there needs no wait. One that finishes right after this check is
    // not lost either, because its signal is delivered once the wait lets the event loop run.
    if (!future.isFinished()) co_await qCoro(&settled, &EpochNotifier::changed);
    limit.stop();
    // The future decides, not which signal woke the coroutine: if the answer arrived just as the
    // limit ran out, it is still used.
    if (!future.isFinished()) {
        appPrint(u"[LOCAL] 网卡枚举失败: 超时"_s);
        co_return std::nullopt;
    }
    const InterfaceListing listing = future.result();
    if (listing.error) {
        appPrint(u"[LOCAL] 网卡枚举失败: "_s + *listing.error);
        co_return std::nullopt;
    }
    const QString prefix = subnetPrefix();
    // The first IPv4 address with the prefix wins, in the order the system lists them. Finding
    // none is the normal case away from the hotspot and leaves no log line.
    for (const NetInterface &i : listing.interfaces) {
        for (const QHostAddress &a : i.addresses) {
            if (a.protocol() != QAbstractSocket::IPv4Protocol) continue;
            const QString text = a.toString();
            if (text.startsWith(prefix)) co_return text;
        }
    }
    co_return std::nullopt;
}

const QRegularExpression &mobileNumber() {
    // Eleven digits: a 1, then one of 3 to 9, then nine more. A text starting with 12 fails at its
    // second digit.
    static const QRegularExpression re(u"^1[3-9]\\d{9}$"_s);
    return re;
}

// These are UTF-8 bytes, so each use has to go through QString::fromUtf8().
const char *const kLockedText = "设备密码错误次数过多,设备已锁定 1 分钟,请稍后再试";
const char *const kBadReplyText = "设备回包不对";
const char *const kUnreachableText = "连不上设备,请确认手机已连接设备热点";

}  // namespace

QCoro::Task<> LocalDeviceLink::load() {
    if (st().loaded) co_return;
    // Set before the work, so a load that failed is not repeated in this run; codes restored
    // before the failure stay in use.
    st().loaded = true;
    try {
        const QString legacy = QString::fromLatin1(kLegacyTokenPrefix);
        // Prefs holds markers, not codes: a key with this beginning tells which device number has
        // a code, and the code itself is read from SecretStore.
        const QString marker = u"app.secret_backend."_s + QString::fromLatin1(kPairCodePrefix);
        // A list of its own, so removing entries inside the loop does not disturb the walk.
        const QStringList keys = Prefs::keys();
        for (const QString &key : keys) {
            if (key.startsWith(legacy)) {
                // Entries under the legacy prefix are deleted without being read.
                Prefs::remove(key);
                continue;
            }
            if (!key.startsWith(marker)) continue;
            // The secret is read under the number exactly as stored, while the map key is
            // upper-cased. An entry stored in lower case is thus found by later lookups too.
            const QString stored = key.mid(marker.size());
            const QString uid = stored.toUpper();
            if (uid.isEmpty()) continue;
            // A code that cannot be read (its keyring locked or gone) is
            // neither loaded nor deleted: it may be readable at the next
            // start, and deleting it would cost a pairing.
            const std::optional<QString> code = SecretStore::read(QString::fromLatin1(kPairCodePrefix) + stored);
            if (!code || code->trimmed().isEmpty()) continue;
            // Registered before the code comes into use, so the log mask knows it by the time a
            // line could contain it.
            LogMask::registerSecret(code->trimmed());
            st().pairCodes.insert(uid, code->trimmed());
        }
        appPrint(u"[LOCAL] 恢复配对码 %1 台"_s.arg(st().pairCodes.size()));
        loadLocalDevices();
    } catch (const AppException &e) {
        appPrint(u"[LOCAL] 恢复配对码失败: "_s + e.message());
    } catch (const std::exception &e) {
        appPrint(u"[LOCAL] 恢复配对码失败: "_s + QString::fromUtf8(e.what()));
    }
    co_return;
}

QCoro::Task<std::optional<QString>> LocalDeviceLink::hotspotAddress() { return listHotspotAddress(); }

QCoro::Task<std::optional<QString>> LocalDeviceLink::probe(std::optional<QString> address) {
    // A caller that joins a running probe gets its outcome, and the address it passed is not used.
    // The local shared pointer keeps the flight alive after the state has let go of it.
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
        // Cleared only if the slot still holds this flight: resetForTests() may have replaced the
        // state during the request, and a newer probe may own the slot by now.
        if (st().probing == flight) st().probing.reset();
        // Comes last, as the woken callers read `uid` straight away.
        flight->done.bump();
    };
    std::optional<QString> uid;
    try {
        uid = co_await probeOnce(std::move(address));
    } catch (...) {
        // Waiters see a plain "not found"; the exception goes to the caller that started the
        // probe.
        settle(std::nullopt);
        throw;
    }
    settle(uid);
    co_return uid;
}

// Tells whether requests for this device can go to the hotspot now. The address is looked up at
// every call, since the computer may have changed networks since the last one.
QCoro::Task<bool> LocalDeviceLink::ready(QString uid) {
    uid = normalizedDeviceUid(uid);
    const std::optional<QString> address = co_await hotspotAddress();
    if (!address) {
        if (st().active) appPrint(u"[LOCAL] 本机已不在热点网段,走云端"_s);
        // Leaving the network adds no failure stamp, so coming back is not held up by a new
        // back-off.
        st().active.reset();
        st().activeIp.reset();
        co_return false;
    }
    // Only a link confirmed on the address this computer has now answers
    // without a request. A success noted without an address (noteSuccess)
    // does not: after a switch of hotspots, whatever device answers at the
    // hotspot address would get this device's pair code.
    if (st().active && *st().active == uid && st().activeIp && *st().activeIp == *address) co_return true;
    if (st().lastFailureAt && AppClock::monotonicMs() - *st().lastFailureAt < kFailureBackoffMs) co_return false;
    // Passing the address on saves a second listing and makes activeIp the very address checked
    // above.
    const std::optional<QString> found = co_await probe(address);
    // Another paired device may have answered. It then becomes the active one, yet the answer for
    // the number asked about is false.
    co_return found && *found == uid;
}

QNetworkAccessManager *LocalDeviceLink::client() {
    // Created on first need, and again if the earlier manager has been deleted.
    if (!st().client) st().client = CloudClients::newClient();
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
    // Slashes are encoded too: the path "/a&b" goes out as "%2Fa%26b". The result is fully encoded
    // text and must not be encoded a second time.
    return hotspotUrl(u"/file"_s).toString(QUrl::FullyEncoded) + u"?source="_s + encoded(source) + u"&path="_s +
           encoded(path);
}

// The pair code travels in the query here, not in the header that headers() builds. Without a held
// code the URL is still made, with an empty "t=".
QUrl LocalDeviceLink::liveUri(const QString &uid) {
    const auto code = st().pairCodes.constFind(normalizedDeviceUid(uid));
    const QByteArray t = code == st().pairCodes.cend() ? QByteArray() : QUrl::toPercentEncoding(code.value());
    return withQuery(hotspotUrl(u"/live.flv"_s), "t=" + t);
}

// The outcome goes to the log alone: a refusal or a lost connection neither reaches the caller nor
// changes the state of the link.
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
        appPrint(u"[LOCAL] live cam=%1 -> HTTP %2"_s.arg(cam).arg(reply.status));
    } catch (const AppException &e) {
        appPrint(u"[LOCAL] live cam=%1 failed: %2"_s.arg(cam, e.message()));
    } catch (const std::exception &e) {
        appPrint(u"[LOCAL] live cam=%1 failed: %2"_s.arg(cam, QString::fromUtf8(e.what())));
    }
}

// Reads the fields without judging them: a missing one becomes empty or 0, and the form of the
// number is left for fetchInfo() to check.
LocalDeviceInfo LocalDeviceLink::parseInfo(const QJsonObject &info) {
    LocalDeviceInfo out;
    out.vehicle = textOf(info.value(u"vehicle"_s)).trimmed().toLower();
    out.ver = textOf(info.value(u"ver"_s));
    out.paired = pairedCount(info.value(u"paired"_s));
    const QJsonValue sim = info.value(u"sim"_s);
    // The same rule as in simFlag(); the two must agree, or the log would contradict what the
    // caller is told.
    out.noSim = (sim.isDouble() && sim.toDouble() == 0) || (sim.isBool() && !sim.toBool());
    out.uid = textOf(info.value(u"uid"_s)).trimmed().toUpper();
    out.rp = textOf(info.value(u"rp"_s));
    return out;
}

// Works for a device without a pair code, unlike probe(). It sends a request of its own, and
// neither marks the device active nor starts a back-off when it fails.
QCoro::Task<std::optional<LocalDeviceInfo>> LocalDeviceLink::fetchInfo() {
    const std::optional<QString> address = co_await hotspotAddress();
    if (!address) co_return std::nullopt;
    QString failure;
    try {
        const QUrl url = hotspotUrl(u"/api/info"_s);
        const QMap<QString, QString> none;
        QCoro::Task<CloudReply> call = hotspotGet(url, none, kProbeTimeoutMs);
        const CloudReply reply = co_await std::move(call);
        if (reply.status != 200) co_return std::nullopt;
        const QJsonDocument doc = QJsonDocument::fromJson(reply.body);
        if (!doc.isObject()) co_return std::nullopt;
        const LocalDeviceInfo info = parseInfo(doc.object());
        // An answer without a number ends quietly, while a malformed number is logged below.
        if (info.uid.isEmpty()) co_return std::nullopt;
        if (!isDeviceNumber(info.uid)) {
            appPrint(u"[LOCAL] info 失败: uid 不是 32 位十六进制"_s);
            co_return std::nullopt;
        }
        if (!info.vehicle.isEmpty()) AppSettingsStore::saveVehicleForUid(info.uid, info.vehicle);
        co_return info;
    } catch (const AppException &e) {
        failure = e.message();
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    appPrint(u"[LOCAL] info 失败: "_s + failure);
    co_return std::nullopt;
}

// An empty map means no code is held; callers then send their request without the token.
QMap<QString, QString> LocalDeviceLink::headers(const QString &uid) {
    const auto it = st().pairCodes.constFind(normalizedDeviceUid(uid));
    if (it == st().pairCodes.cend()) return {};
    return {{u"X-Local-Token"_s, it.value()}};
}

void LocalDeviceLink::noteSuccess(const QString &uid) { st().active = normalizedDeviceUid(uid); }

// Drops the link whichever number is passed: `uid` serves just the log line and the mark for a
// refused code. That mark depends on the wording of `reason`, so a caller reporting a refusal has
// to put the status 403 into it.
void LocalDeviceLink::noteFailure(const QString &uid, const QString &reason) {
    // The refused code stays until a new one is stored: the device may take
    // it again once the user pairs, and a code is only ever replaced.
    if (reason.contains(u"403"_s)) st().unpaired.insert(normalizedDeviceUid(uid));
    if (st().active) appPrint(u"[LOCAL] 本地链路作废 uid=%1 原因=%2"_s.arg(uid, reason));
    st().active.reset();
    st().activeIp.reset();
    // Each new failure starts the back-off from the beginning.
    st().lastFailureAt = AppClock::monotonicMs();
}

// Apart from load() and resetForTests(), held codes change only here, which keeps memory, log mask
// and SecretStore in step. An empty code, or one of blanks, means removal.
void LocalDeviceLink::notePairCode(const QString &uid, const QString &code) {
    const QString id = normalizedDeviceUid(uid);
    if (id.isEmpty()) return;
    const QString value = code.trimmed();
    const auto old = st().pairCodes.constFind(id);
    const bool held = old != st().pairCodes.cend();
    QString word;
    if (!value.isEmpty()) {
        // Done before the early return, so receiving the same code again still lifts the mark.
        st().unpaired.remove(id);
        // An unchanged code is neither logged nor written to the store again.
        if (held && old.value() == value) return;
        // `old` is read up to here and not later: the insert below may invalidate the iterator.
        word = held ? u"更新"_s : u"收到"_s;
        LogMask::registerSecret(value);
        st().pairCodes.insert(id, value);
    } else {
        // Removing a code that is not held leaves the store untouched.
        if (!held) return;
        st().pairCodes.remove(id);
        // Without its code the device cannot count as linked.
        if (st().active == id) st().active.reset();
        word = u"清除"_s;
    }
    appPrint(u"[LOCAL] 配对码%1 uid=%2"_s.arg(word, id));
    try {
        if (value.isEmpty())
            SecretStore::remove(pairKey(id));
        else
            SecretStore::write(pairKey(id), value);
    } catch (const AppException &) {
        // The code in memory stands; it is stored again at its next change.
    } catch (const std::exception &) {
    }
}

QCoro::Task<> LocalDeviceLink::clearAll() {
    // A copy of the keys, because notePairCode() removes entries from the hash during the loop.
    const QStringList held = st().pairCodes.keys();
    // The empty text asks for removal, in memory and in the store.
    for (const QString &uid : held) notePairCode(uid, QString());
    st().active.reset();
    st().activeIp.reset();
    co_return;
}

// Forgets the code of each device not in `uids`: with A and B held and A given, B goes. An empty
// set therefore removes every code.
QCoro::Task<> LocalDeviceLink::pruneTo(QSet<QString> uids) {
    QSet<QString> keep;
    // The held keys are normalized, so the given numbers must be as well; a difference in form
    // would cost a device its code.
    for (const QString &uid : std::as_const(uids)) keep.insert(normalizedDeviceUid(uid));
    const QStringList held = st().pairCodes.keys();
    for (const QString &uid : held) {
        if (!keep.contains(uid)) notePairCode(uid, QString());
    }
    co_return;
}

bool LocalDeviceLink::hasPairCode(const QString &uid) { return st().pairCodes.contains(normalizedDeviceUid(uid)); }

std::optional<QString> LocalDeviceLink::activeUid() { return st().active; }

// Answers from memory, without checking the address or asking the device; ready() does both.
bool LocalDeviceLink::isActive(const QString &uid) {
    const std::optional<QString> active = activeUid();
    return active && normalizedDeviceUid(*active) == normalizedDeviceUid(uid);
}

bool LocalDeviceLink::unpaired(const QString &uid) { return st().unpaired.contains(normalizedDeviceUid(uid)); }

QList<LocalDeviceEntry> LocalDeviceLink::localDevices() { return st().devices; }

QCoro::Task<> LocalDeviceLink::rememberLocalDevice(QString uid, QString vehicle) {
    const QString id = normalizedDeviceUid(uid);
    // Removing first keeps one entry per device and moves it to the front: [A, B] becomes [B, A]
    // when B is remembered again.
    st().devices.removeIf([&id](const LocalDeviceEntry &e) { return e.uid == id; });
    // The time is kept in whole seconds.
    st().devices.prepend(LocalDeviceEntry{id, vehicle.trimmed().toLower(), AppClock::nowMs() / 1000});
    saveLocalDevices();
    co_return;
}

QCoro::Task<> LocalDeviceLink::forgetLocalDevice(QString uid) {
    const QString id = normalizedDeviceUid(uid);
    st().devices.removeIf([&id](const LocalDeviceEntry &e) { return e.uid == id; });
    saveLocalDevices();
    // The pair code goes along with the entry, so using the device directly again takes a new
    // code.
    notePairCode(id, QString());
    co_return;
}

// Proves knowledge of the password without sending it: an HMAC-SHA256 keyed by the password over
// number, nonce, session and account. The other side must join the same fields in the same order;
// with session 7 and no account the message ends in "|7|".
QString LocalDeviceLink::pairAnswer(const QString &uid, const QString &nonce, qint64 sessionId, const QString &account,
                                    const QString &password) {
    const QByteArray message =
        (normalizedDeviceUid(uid) + u'|' + nonce + u'|' + QString::number(sessionId) + u'|' + account).toUtf8();
    // Trimming and upper-casing make "abc " and "ABC" the same key, so case does not matter when
    // pairing.
    const QByteArray key = password.trimmed().toUpper().toUtf8();
    // 64 lower-case hex digits.
    return QString::fromLatin1(QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256).toHex());
}

// Gives the session's user name only if it has the form of a mobile number; no session or another
// kind of name gives an empty text.
QString LocalDeviceLink::_accountForPairing() {
    const std::optional<AppUserSession> &session = AppAuthApi::current();
    const QString name = session ? session->username().trimmed() : QString();
    return mobileNumber().match(name).hasMatch() ? name : QString();
}

// An attempt or status of 0 means that point was not reached and is left out, as in "step=input".
void LocalDeviceLink::logPairFailure(const QString &uid, const QString &step, const QString &why, int attempt,
                                     int httpStatus) {
    QString where = u"step="_s + step;
    if (attempt > 0) where += u" attempt="_s + QString::number(attempt);
    if (httpStatus > 0) where += u" http="_s + QString::number(httpStatus);
    appPrint(u"[LOCAL] 热点配对失败 uid=%1 %2 原因=%3"_s.arg(normalizedDeviceUid(uid), where, why));
}

// Fetches a nonce from the device, answers it with pairAnswer() and, on success, stores the
// returned code and makes the link active. `sessionId` and `account` enter both the proof and the
// request. Failures come back as a result with a message for the user, not as an exception.
QCoro::Task<LocalPairResult> LocalDeviceLink::pair(QString uid, QString password, qint64 sessionId, QString account) {
    uid = normalizedDeviceUid(uid);
    // Every way out without a code leaves its line in the log.
    QString step = u"input"_s;
    int attempt = 0;
    int status = 0;
    // Captures by reference, so the log line shows step, attempt and status as they stand at the
    // moment of failure; keep them current before each way out. `detail` goes to the log and not
    // to the user.
    const auto failed = [&](const QString &message, const QString &detail = QString()) {
        logPairFailure(uid, step, message + detail, attempt, status);
        return LocalPairResult::fail(message);
    };
    if (password.trimmed().isEmpty()) co_return failed(u"请输入设备密码"_s);
    QString failure;
    try {
        // The condition is open, but there are at most two rounds: the one `continue` below
        // requires the first attempt.
        for (attempt = 1;; ++attempt) {
            step = u"challenge"_s;
            // Cleared before each request, so a lost connection is not logged with the status of
            // an earlier reply.
            status = 0;
            const QUrl challengeUrl = hotspotUrl(u"/api/pair/challenge"_s);
            const QMap<QString, QString> none;
            QCoro::Task<CloudReply> challengeCall = hotspotGet(challengeUrl, none, kPairTimeoutMs);
            const CloudReply challenge = co_await std::move(challengeCall);
            status = challenge.status;
            if (challenge.status == 429) co_return failed(QString::fromUtf8(kLockedText));
            if (challenge.status != 200) co_return failed(trf(u"设备没有响应({0})"_s, {challenge.status}));
            QJsonParseError parseError;
            const QJsonDocument challengeDoc = QJsonDocument::fromJson(challenge.body, &parseError);
            // Caught below, so text that is no JSON at all is shown as an unreachable device,
            // whereas valid JSON of another shape gets the message about a bad reply.
            if (parseError.error != QJsonParseError::NoError) throw std::runtime_error(parseError.errorString().toStdString());
            if (!challengeDoc.isObject()) co_return failed(QString::fromUtf8(kBadReplyText));
            const QJsonObject c = challengeDoc.object();
            // The challenge's number is only compared, never used as a key.
            const QString challengeUid = c.value(u"uid"_s).toVariant().toString().trimmed().toUpper();
            const QString nonce = c.value(u"nonce"_s).toVariant().toString().trimmed();
            // Checked before the answer is computed, so nothing derived from this password goes to
            // a device with another number.
            if (challengeUid != uid) {
                co_return failed(
                    trf(u"热点上的设备不是你填的这台(它的设备号末 8 位是 {0})"_s, {verbatim(challengeUid.right(8))}));
            }
            // Computed inside the loop because every round brings its own nonce.
            const QString resp = pairAnswer(uid, nonce, sessionId, account, password);
            // Sent in seconds next to the proof, but not part of what the proof covers.
            const qint64 at = AppClock::nowMs() / 1000;
            // "sid" and "acct" must be the very values given to pairAnswer(), or the proof does
            // not fit the request.
            const QByteArray query = encodedPair("sid", QString::number(sessionId)) + '&' + encodedPair("acct", account) +
                                     '&' + encodedPair("at", QString::number(at)) + '&' + encodedPair("resp", resp);
            const QUrl pairUrl = withQuery(hotspotUrl(u"/api/pair"_s), query);
            step = u"answer"_s;
            status = 0;
            QCoro::Task<CloudReply> pairCall = hotspotGet(pairUrl, none, kPairTimeoutMs);
            const CloudReply reply = co_await std::move(pairCall);
            status = reply.status;
            if (reply.status == 200) {
                const QJsonDocument doc = QJsonDocument::fromJson(reply.body, &parseError);
                if (parseError.error != QJsonParseError::NoError)
                    throw std::runtime_error(parseError.errorString().toStdString());
                // Another JSON shape becomes an empty object; its code then has length 0 and fails
                // the check below.
                const QJsonObject answer = doc.isObject() ? doc.object() : QJsonObject();
                const QString code = answer.value(u"pair"_s).toVariant().toString().trimmed();
                if (code.size() != 8) {
                    // Its length says what was wrong with it; the code itself
                    // is not written down.
                    co_return failed(QString::fromUtf8(kBadReplyText),
                                     u" (pair 长度 "_s + QString::number(code.size()) + u')');
                }
                // The code is held before the device becomes active, so an active link can send
                // its token from the start.
                notePairCode(uid, code);
                st().active = uid;
                // May come back empty if the network has just gone; ready() then probes instead of
                // trusting the pairing.
                st().activeIp = co_await hotspotAddress();
                // Ends a back-off left by earlier failures, so the fresh link can be used at once.
                st().lastFailureAt.reset();
                appPrint(u"[LOCAL] 热点配对成功 uid=%1 sid=%2 acct=%3 owner=%4 pwdef=%5"_s.arg(
                    uid, QString::number(sessionId), account.isEmpty() ? u"(无)"_s : account,
                    textOf(answer.value(u"owner"_s)), textOf(answer.value(u"pwdef"_s))));
                const QJsonValue pwdef = answer.value(u"pwdef"_s);
                LocalPairResult ok;
                ok.ok = true;
                // The number 1 or true sets the flag; a text "1" does not.
                ok.pwdef = (pwdef.isDouble() && pwdef.toDouble() == 1) || (pwdef.isBool() && pwdef.toBool());
                co_return ok;
            }
            if (reply.status == 403) co_return failed(u"设备密码不正确"_s);
            if (reply.status == 429) co_return failed(QString::fromUtf8(kLockedText));
            // A refused challenge is asked for once more, with a fresh answer.
            if (reply.status == 400 && attempt == 1) {
                // A second 400 does not get here and ends in the general refusal below.
                logPairFailure(uid, step, u"答复未被接受,换一个 challenge 再试"_s, attempt, status);
                continue;
            }
            co_return failed(trf(u"设备拒绝配对({0})"_s, {reply.status}));
        }
    } catch (const AppException &e) {
        failure = e.message();
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    // Keeps the cause in the log, next to the line failed() adds; the user sees the general text.
    appPrint(u"[LOCAL] 配对失败: "_s + failure);
    co_return failed(QString::fromUtf8(kUnreachableText));
}

// Returns nothing on success and otherwise the message to show. The change is made under the held
// pair code, so the device must have been paired before.
QCoro::Task<std::optional<QString>> LocalDeviceLink::setDevicePassword(QString uid, QString newPassword) {
    uid = normalizedDeviceUid(uid);
    const qint64 at = AppClock::nowMs() / 1000;
    // Trimmed as in pairAnswer(), but the case stays as typed.
    const QByteArray query = encodedPair("new", newPassword.trimmed()) + '&' + encodedPair("at", QString::number(at));
    try {
        const QUrl url = withQuery(hotspotUrl(u"/api/pair/password"_s), query);
        const QMap<QString, QString> token = headers(uid);
        QCoro::Task<CloudReply> call = hotspotGet(url, token, kPairTimeoutMs);
        const CloudReply reply = co_await std::move(call);
        if (reply.status == 200) {
            appPrint(u"[LOCAL] 设备密码已在热点上修改 uid="_s + uid);
            co_return std::nullopt;
        }
        if (reply.status == 403) co_return u"只有设备主账号可以修改设备密码"_s;
        if (reply.status == 400) co_return u"设备密码要 6–32 个字符,不能含空格/引号/反斜杠,且不能是初始密码"_s;
        co_return trf(u"设备没有响应({0})"_s, {reply.status});
    } catch (const AppException &) {
    } catch (const std::exception &) {
    }
    // Reached after an exception, which is not logged here; replies with any status have returned
    // above.
    co_return u"连不上设备,请确认手机已连接设备热点"_s;
}

void LocalDeviceLink::resetForTests() {
    // Fetched first, since replacing the state drops the pointer to it.
    QNetworkAccessManager *client = st().client;
    // A probe still running holds its flight by shared pointer, so it can end normally after the
    // reset.
    st() = LinkState();
    // Deferred to the event loop, as the manager may still have requests under way.
    if (client) client->deleteLater();
}


// Per-device calls to the cloud (status handshake, storage state, the app's
// reports, cloud preferences, the update rollout gate) and the cloud live
// view: starting, stopping and restarting the device's live push job.

#include "hub/device_cloud_calls.h"
#include "hub/device_live_state.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"

#include "cloud/cloud_clients.h"
#include "core/app_build.h"
#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/l10n.h"
#include "core/ordered_json.h"
#include "core/transfer_errors.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QNetworkAccessManager>

#include <cmath>
#include <memory>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace DeviceStorageApi {

// Number of the latest start request, one counter for all devices: a start for one device also
// supersedes a pending start for another. startMonitor compares it after its wait.
qint64 _monitorStartGen = 0;

}  // namespace DeviceStorageApi

namespace {

constexpr qint64 kStatusHandshakeTimeoutMs = 10'000;
constexpr qint64 kStorageStateTimeoutMs = 30'000;
constexpr qint64 kReportTimeoutMs = 10'000;
constexpr qint64 kProbeTimeoutMs = 3'000;
constexpr qint64 kCloudPrefsTimeoutMs = 30'000;
constexpr qint64 kUpdatePolicyTimeoutMs = 6'000;
constexpr qint64 kMonitorStartTimeoutMs = 8'000;
constexpr qint64 kMonitorStopTimeoutMs = 30'000;

// Only the uid goes through pathSegment. The rest is appended as it is and has to bring its own
// leading slash.
QString devicePath(const QString &uid, const QString &rest) {
    return u"/api/app/device/"_s + CloudHttp::pathSegment(uid) + rest;
}

QString errorText(const std::exception &e) { return QString::fromUtf8(e.what()); }

// Any JSON value, scalars included (QJsonDocument parses only objects and
// arrays at the top). A body that is no JSON raises the parser's error.
QJsonValue parseAnyJson(const QByteArray &body) {
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (!doc.isNull()) return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    // Kept because the second parse overwrites the error. The offset reported below then refers to
    // the body as received, not to the bracketed copy.
    const QJsonParseError outer = error;
    // Brackets turn a lone scalar into a one-element array: false becomes [false] and yields
    // false. The size check refuses an empty body, which becomes [], and a body like 1,2, which
    // would pass as two elements.
    doc = QJsonDocument::fromJson("[" + body + "]", &error);
    if (!doc.isNull() && doc.array().size() == 1) return doc.array().at(0);
    throw ReplyFormatError(u"FormatException: %1 (offset %2)"_s.arg(outer.errorString()).arg(outer.offset));
}

// A member as text: strings as they are, other values in their JSON form;
// `absent` for a missing or null member.
QString memberText(const QJsonObject &o, const QString &key, const QString &absent) {
    const QJsonValue v = o.value(key);
    switch (v.type()) {
    case QJsonValue::String: return v.toString();
    case QJsonValue::Bool: return logFlag(v.toBool());
    case QJsonValue::Double: {
        const double d = v.toDouble();
        // Whole numbers are printed as integers, so a job id of 42 reads "42" and not in exponent
        // form when it is long. The bound lies just under 2^53, up to which a double holds each
        // integer exactly.
        if (std::trunc(d) == d && std::abs(d) < 9.0e15) return QString::number(qint64(d));
        return QString::number(d, 'g', QLocale::FloatingPointShortest);
    }
    case QJsonValue::Array: return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object: return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    default: return absent;
    }
}

// A numeric member truncated to an integer; 0 when missing or not a number.
qint64 memberInt(const QJsonObject &o, const QString &key) {
    const QJsonValue v = o.value(key);
    // Numbers sent as strings are not converted: "12" gives 0, while 3.9 gives 3.
    if (!v.isDouble()) return 0;
    const double d = v.toDouble();
    if (!std::isfinite(d)) return 0;
    return qint64(std::trunc(d));
}

// Meant to run detached, so it takes the uid by value: the coroutine frame then owns its copy
// after the caller has gone.
QCoro::Task<> announceMonitorClosed(QString uid) {
    PresencePing closed{.watchingMonitor = false};
    co_await DeviceStorageApi::pingPresence(uid, true, std::move(closed));
}

// The platform client of one call, closed when the call is over.
struct OneOffClient {
    QNetworkAccessManager *nam = CloudClients::newClient();
    OneOffClient() = default;
    // A copy would hand the same manager to two destructors.
    OneOffClient(const OneOffClient &) = delete;
    OneOffClient &operator=(const OneOffClient &) = delete;
    // Runs when the owning coroutine's scope ends, by return or by exception. The manager is
    // deleted from the event loop, so code still on the stack that uses it can finish first.
    ~OneOffClient() {
        nam->clearConnectionCache();
        nam->deleteLater();
    }
};

}  // namespace

// ---- device calls -------------------------------------------------------------
//
// Arguments of a co_await and values of a co_return are named first: g++ 12
// may destroy a temporary made inside such an expression twice.

QCoro::Task<QJsonObject> DeviceStorageApi::getStatusHandshake(QString uid) {
    const QNetworkRequest request = _request(_uri(devicePath(uid, u"/get_status"_s)), _authHeaders(true));
    const QByteArray body = "{}";
    // A POST that only asks: Qt may send it again on a new connection.
    const CloudReply reply = co_await CloudHttp::send(_pingClient(), "POST", request, body, kStatusHandshakeTimeoutMs,
                                                      CloudHttp::Resend::allowed);
    // Read whatever the status: the handshake's object also comes with errors.
    const QJsonValue value = parseAnyJson(reply.body);
    // Valid JSON that is no object, such as null or [], is read as an offline device. A body that
    // is no JSON does not get here, because parseAnyJson throws and the caller sees the exception.
    QJsonObject object = value.isObject() ? value.toObject() : QJsonObject{{u"device_online"_s, false}};
    co_return object;
}

QCoro::Task<DeviceStorageState> DeviceStorageApi::fetchStorageState(QString uid) {
    const QNetworkRequest request = _request(_uri(devicePath(uid, u"/storage/source"_s)), _authHeaders());
    const QByteArray noBody;
    const CloudReply reply = co_await CloudHttp::send(_client(), "GET", request, noBody, kStorageStateTimeoutMs);
    DeviceStorageState state = DeviceStorageState::fromJson(_decode(reply));
    co_return state;
}

QCoro::Task<> DeviceStorageApi::reportNetInfo(QString uid, QString netType, bool hasGlobalV6) {
    // Built before the try block, so that the success line and the error line share it.
    const QString head = u"[P2P] netinfo uid="_s + uid + u" app_v6="_s + logFlag(hasGlobalV6) + u" net="_s + netType;
    // A report is best effort: standard exceptions end in the log and never reach the caller. The
    // reply is not decoded, so an HTTP error status is merely logged as a number.
    try {
        OrderedJson payload = OrderedJson::object();
        payload.insert(u"app_v6"_s, hasGlobalV6);
        payload.insert(u"app_net"_s, netType);
        const QByteArray body = payload.toJson();
        const QNetworkRequest request = _request(_uri(devicePath(uid, u"/netinfo"_s)), _authHeaders(true));
        const CloudReply reply = co_await CloudHttp::send(_client(), "POST", request, body, kReportTimeoutMs);
        appPrint(head + u" -> "_s + QString::number(reply.status));
    } catch (const std::exception &e) {
        appPrint(head + u" -> error "_s + errorText(e));
    }
}

QCoro::Task<> DeviceStorageApi::reportP2p(QString uid, OrderedJson report) {
    const auto member = [&report](const QString &key) {
        // Wraps the single value in a one-member object so that memberText can format it like any
        // reply member.
        return memberText(QJsonObject{{key, report.value(key).toQJsonValue()}}, key, u"null"_s);
    };
    const QString summary = u"uid="_s + uid + u" kind="_s + member(u"kind"_s) + u" result="_s + member(u"result"_s) +
                            u" reason="_s + member(u"reason"_s);
    // Same contract as reportNetInfo: the outcome, good or bad, goes to the log only.
    try {
        const QNetworkRequest request = _request(_uri(devicePath(uid, u"/p2p/report"_s)), _authHeaders(true));
        const QByteArray body = report.toJson();
        const CloudReply reply = co_await CloudHttp::send(_client(), "POST", request, body, kReportTimeoutMs);
        appPrint(u"[P2P] report "_s + summary + u" -> "_s + QString::number(reply.status));
    } catch (const std::exception &e) {
        appPrint(u"[P2P] report "_s + summary + u" -> error "_s + errorText(e));
    }
}

// Answers whether the cloud can be reached, not whether it is content: an error status still
// counts as reached, and only an exception from the request gives false.
QCoro::Task<bool> DeviceStorageApi::probeLocalNetwork() {
    try {
        const QNetworkRequest request = _request(_uri(u"/api/app/device/bootstrap"_s), {});
        const QByteArray noBody;
        co_await CloudHttp::send(_pingClient(), "HEAD", request, noBody, kProbeTimeoutMs);
        co_return true;  // any status: the cloud was reached
    } catch (const std::exception &) {
        co_return false;
    }
}

QCoro::Task<std::optional<DeviceMember>> DeviceStorageApi::setCloudDeleteAfterDownload(QString uid,
                                                                                       bool deleteAfterDownload) {
    // Unlike the reports above, this call has no catch, so a failed change reaches the caller. The
    // result is the member as the cloud returned it, not a local guess.
    OrderedJson payload = OrderedJson::object();
    payload.insert(u"delete_after_download"_s, deleteAfterDownload);
    const QByteArray body = payload.toJson();
    const QNetworkRequest request = _request(_uri(devicePath(uid, u"/cloud/prefs"_s)), _authHeaders(true));
    const CloudReply reply = co_await CloudHttp::send(_client(), "POST", request, body, kCloudPrefsTimeoutMs);
    const QJsonObject object = _decode(reply);
    std::optional<DeviceMember> member = DeviceMember::fromJson(object.value(u"member"_s));
    co_return member;
}

// Fails open: a status other than 200, an unreadable body or a failed request all allow the
// prompt, so trouble with the policy service cannot hide an update.
QCoro::Task<bool> DeviceStorageApi::appUpdatePromptAllowed(QString latestVersion, QString platform) {
    try {
        const QUrl url = _uri(u"/api/app/update/policy"_s, {{u"platform"_s, platform},
                                                            {u"version"_s, AppEntry::appBuildStamp},
                                                            {u"latest"_s, latestVersion}});
        const QNetworkRequest request = _request(url, _authHeaders());
        // Lives until the coroutine leaves the try block, so the manager outlasts the awaited
        // request.
        const OneOffClient client;
        const QByteArray noBody;
        const CloudReply reply = co_await CloudHttp::send(client.nam, "GET", request, noBody, kUpdatePolicyTimeoutMs);
        if (reply.status != 200) co_return true;
        const QJsonValue value = parseAnyJson(reply.body);
        // Only an explicit JSON false holds the prompt back.
        if (value.isObject()) {
            const QJsonValue prompt = value.toObject().value(u"prompt"_s);
            // {"prompt": false} gives false. A missing member, 0 or the string "false" is no JSON
            // boolean and gives true.
            co_return !(prompt.isBool() && !prompt.toBool());
        }
        co_return true;
    } catch (const std::exception &e) {
        appPrint(u"[AppUpdate] policy check failed: "_s + errorText(e));
        co_return true;
    }
}

// ---- cloud live view ------------------------------------------------------------

QCoro::Task<MonitorStartResult> DeviceStorageApi::startMonitor(QString uid) {
    // Measured on the monotonic clock, so a change of the system time during the request does not
    // distort the logged durations.
    const qint64 startedMs = AppClock::monotonicMs();
    const auto elapsed = [startedMs] { return AppClock::monotonicMs() - startedMs; };
    appPrint(u"[MONITOR] start request uid="_s + uid + u" at="_s + AppClock::localNow().toString(Qt::ISODateWithMs));
    // Checked before the counter is raised, so a start refused here does not make a pending one
    // stale.
    if (!isMqttLinkUp(uid)) throw HubException(u"MQTT not connected"_s);

    // Must be taken before the first co_await. If start A takes 1 and start B takes 2 while A
    // still waits, A's reply later finds 2 and is dropped.
    const qint64 gen = ++_monitorStartGen;
    OrderedJson payload = OrderedJson::object();
    payload.insert(u"app_flag"_s, _appSessionId());
    const QByteArray body = payload.toJson();
    const QNetworkRequest request = _request(_uri(devicePath(uid, u"/monitor/start"_s)), _authHeaders(true));
    const CloudReply reply = co_await CloudHttp::send(_client(), "POST", request, body, kMonitorStartTimeoutMs);
    const QJsonObject object = _decode(reply);

    // The cloud has opened a job for this device whatever the rest says, so
    // the device counts as watched until someone stops it.
    activeMonitorUid = uid;

    // A missing or null member becomes an empty string here and 0 for the integers, so an
    // incomplete reply is judged by the mode and address check below.
    const QString mode = memberText(object, u"mode"_s, {});
    const QString playUrl = memberText(object, u"play_url"_s, {});
    const QString job = memberText(object, u"job_id"_s, {});
    const qint64 seq = memberInt(object, u"monitor_media_seq"_s);
    const QString rtmpUrl = memberText(object, u"monitor_rtmp_url"_s, {});
    const qint64 leb = memberInt(object, u"leb_max_seconds"_s);
    appPrint(u"[MONITOR] start response uid="_s + uid + u" status="_s + QString::number(reply.status) +
             u" dt_ms="_s + QString::number(elapsed()) + u" mode="_s + mode + u" job="_s + job + u" seq="_s +
             QString::number(seq) + u" cdn_ready_srv="_s + memberText(object, u"cdn_ready"_s, u"null"_s) +
             u"(诊断用,闸门只认新css_ready)"_s);

    // Has to come before the two session maps are written: a late reply would otherwise mark the
    // newer session's stream as not ready and move its start time.
    if (_monitorStartGen != gen) {
        appPrint(u"[MONITOR] start response STALE uid="_s + uid +
                 u" gen=%1 cur=%2 dt_ms=%3 seq=%4 -> discarded"_s.arg(gen).arg(_monitorStartGen).arg(elapsed()).arg(seq));
        throw HubException(u"stale startMonitor response (superseded)"_s);
    }

    // A new push session: the stream is not ready until the device says so.
    cdnReady.insert(uid, false);
    monitorSessionStartedAt.insert(uid, AppClock::nowMs());

    // Both conditions are needed; "css" without an address fails like an unknown mode. The throw
    // below leaves activeMonitorUid and the session maps as set above, so the device still counts
    // as watched until stopMonitor runs.
    if (mode == u"css" && !playUrl.isEmpty()) {
        appPrint(u"[MONITOR] start mode=css play_url="_s + playUrl + u" dt_ms="_s + QString::number(elapsed()));
        // Job id, sequence number and RTMP address are what restartMonitorPush passes on to the
        // device with mon_on; the viewer's address goes through lockLivePlayHttps first.
        MonitorStartResult result{.isCss = true,
                                  .jobId = job,
                                  .lebMaxSeconds = leb,
                                  .mediaSeq = seq,
                                  .rtmpUrl = rtmpUrl,
                                  .uri = lockLivePlayHttps(absoluteUri(playUrl))};
        co_return result;
    }
    throw HubException(trf(u"服务端未返回播放地址(mode={0})"_s, {mode}));
}

// Ends whichever live view is running. A registered peer-to-peer routine takes precedence and
// returns without contacting the cloud; otherwise the cloud job is stopped. The active mark is
// cleared before the first wait, so it is gone even if the request fails later.
QCoro::Task<> DeviceStorageApi::stopMonitor(QString uid) {
    clearActiveMonitor(uid);
    if (p2pMonitorStop) {
        // Taken out before it runs, so overlapping stops run it once.
        const MonitorStopRoutine stop = std::exchange(p2pMonitorStop, nullptr);
        appPrint(u"[MONITOR] stop p2p live uid="_s + uid);
        // A failure of this routine is only logged, whereas one in the cloud request below is
        // thrown to the caller.
        try {
            co_await stop();
        } catch (const std::exception &e) {
            appPrint(u"[MONITOR] p2p stop error "_s + errorText(e));
        }
        co_return;
    }
    // The device learns at once that nobody watches; the cloud job ends after.
    if (isMqttLinkUp(uid)) startDetached(announceMonitorClosed(uid));
    const QNetworkRequest request = _request(_uri(devicePath(uid, u"/monitor/stop"_s)), _authHeaders(true));
    const QByteArray body = "{}";
    const CloudReply reply = co_await CloudHttp::send(_client(), "POST", request, body, kMonitorStopTimeoutMs);
    // The decoded object is not needed; only an exception raised while decoding matters to the
    // caller.
    _decode(reply);
}

// Gives the device a fresh push session in a fixed order: mon_off, stop the cloud job, start a new
// one, mon_on with the new job's data. mon_on has to be last because its job id, sequence number
// and address come from the start reply.
QCoro::Task<MonitorStartResult> DeviceStorageApi::restartMonitorPush(QString uid, std::function<bool()> callerGone) {
    appPrint(u"[MONITOR] restartPush begin uid="_s + uid + u" (cmd mon_off → new seq → mon_on)"_s);
    if (!isMqttLinkUp(uid)) throw HubException(u"MQTT not connected"_s);

    // A peer-to-peer or hotspot live view that took over, or a caller that
    // left, makes the new session useless.
    const auto bailOut = [&callerGone](const QString &stage) {
        const bool p2p = bool(p2pMonitorStop);
        // An empty callerGone means the caller counts as still there. When both reasons apply, the
        // log names the peer-to-peer view.
        if (!p2p && !(callerGone && callerGone())) return;
        appPrint(u"[MONITOR] restartPush dropped ("_s + stage + u"): "_s +
                 (p2p ? u"P2P live is active"_s : u"caller is gone"_s));
        throw RestartPushStale::shared();
    };

    bailOut(u"before mon_off"_s);
    PresenceCmdOptions monOff;
    // A missing acknowledgement is tolerated because the stop and the new start follow anyway. At
    // the end mon_on is treated more strictly.
    const bool offAcked = co_await issuePresenceCmd(uid, PresenceCmdCode::monOff, std::move(monOff));
    if (!offAcked) appPrint(u"[MONITOR] restartPush mon_off ack timeout, continue anyway"_s);
    // Repeated because either condition may have changed during the wait. It also protects a
    // peer-to-peer view that took over meanwhile: stopMonitor would run that view's stop routine
    // instead of ending the cloud job.
    bailOut(u"after mon_off"_s);

    // A failed stop does not end the restart, since startMonitor requests a new session in any
    // case.
    try {
        co_await stopMonitor(uid);
    } catch (const std::exception &e) {
        appPrint(u"[MONITOR] restartPush stopMonitor ignored: "_s + errorText(e));
    }

    // Exceptions from here pass to the caller unchanged, including the one for a start superseded
    // by a newer request.
    MonitorStartResult result = co_await startMonitor(uid);
    PresenceCmdOptions monOn{.monitorJobId = result.jobId,
                             .monitorMediaSeq = result.mediaSeq,
                             .monitorRtmpUrl = result.rtmpUrl};
    const bool onAcked = co_await issuePresenceCmd(uid, PresenceCmdCode::monOn, std::move(monOn));
    appPrint(u"[MONITOR] restartPush new session uid="_s + uid + u" job="_s + result.jobId + u" seq="_s +
             QString::number(result.mediaSeq) + u" mon_on_ack="_s + logFlag(onAcked));
    // Without the acknowledgement there is no sign that the device pushes to the new session, so
    // the result is withheld. The cloud job is already open at this point, and the throw does not
    // undo it.
    if (!onAcked) throw HubException(tr(u"设备未确认开播指令(cmd_ack timeout)"_s));
    co_return result;
}

// Rewrites plain http only; https and other schemes come back unchanged. Replacing the scheme
// leaves host, path, query and an explicit port as they were.
QUrl DeviceStorageApi::lockLivePlayHttps(const QUrl &uri) {
    if (uri.scheme().toLower() != u"http") return uri;
    appPrint(u"[MONITOR] refuse http play URL, force https host="_s + uri.host());
    QUrl https = uri;
    https.setScheme(u"https"_s);
    return https;
}

// Call it only with no start in flight: the next start takes 1 again, and an older one still
// waiting with 1 would pass as current.
void DeviceStorageApi::_resetMonitorJobsForTests() { _monitorStartGen = 0; }

// Per-device calls of the simulated cloud (status handshake, storage state,
// the app's reports, cloud preferences), the update rollout gate and the
// cloud live-monitor jobs.
#include "device_call_state.h"

#include "cloud_sim.h"
#include "live_jobs.h"

#include <QJsonDocument>

namespace cloudsim {

namespace {

// Answers an app's requests about one bound device from in-memory tables that the scripting
// setters fill, and records what the app sent so that it can be read back. A device route first
// runs the shared access check, which takes the device number from the path and yields a refusal
// or none. Body checks come next and table changes last, so a refused request leaves those tables
// as they were. Starts and stops of live jobs share one job list: a start marks the device's
// earlier jobs stopped and appends its own, a stop marks what still runs and logs the request.
const QString kDevicePrefix = QStringLiteral("/api/app/device/*");

HttpResponse refuse(int status, int code, const QString &message) {
    return HttpResponse::envelope(status, code, message);
}

HttpResponse badRequest(const QString &message) { return refuse(400, codes::badRequest, message); }

// The request body as a JSON object; none when it is anything else.
std::optional<QJsonObject> bodyObject(const HttpRequest &req) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(req.body, &error);
    // The isObject test catches what parses but is no object: "[1]" gives no parse error and is
    // still turned down. The routes here turn none into a 400.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object();
}

// Used by member() until setMember stores an object for the device. The quota is 1 GiB, 1024 *
// 1024 * 1024 = 1073741824 bytes.
QJsonObject defaultMember() {
    return {
        {QStringLiteral("tier"), 0},
        {QStringLiteral("source"), QStringLiteral("none")},
        {QStringLiteral("name"), QStringLiteral("免费版")},
        {QStringLiteral("edition"), QString()},
        {QStringLiteral("icon"), QStringLiteral("tier_0")},
        {QStringLiteral("color"), QStringLiteral("#8C95A3")},
        {QStringLiteral("until"), 0},
        {QStringLiteral("month"), QStringLiteral("2026-12")},
        {QStringLiteral("used_bytes"), 0},
        {QStringLiteral("traffic_bytes"), 0},
        {QStringLiteral("cloud_download"), false},
        {QStringLiteral("cloud_days"), 7},
        {QStringLiteral("throttled"), false},
        {QStringLiteral("limit_label"), QString()},
        {QStringLiteral("cloud_delete_after_download"), false},
        {QStringLiteral("traffic_addon_total_bytes"), 0},
        {QStringLiteral("traffic_addon_left_bytes"), 0},
        {QStringLiteral("cloud_quota_bytes"), 1073741824},
        {QStringLiteral("cloud_used_bytes"), 0},
    };
}

}  // namespace

// A stored payload is returned whole and not merged with the default, so a member left out of
// setStorageState is missing from the reply too.
QJsonObject DeviceCallState::storageState(const QString &uid) const {
    const auto it = _storage.constFind(uid);
    if (it != _storage.cend()) return *it;
    return {
        {QStringLiteral("desired_source"), QStringLiteral("tf")},
        {QStringLiteral("actual_source"), QStringLiteral("tf")},
        {QStringLiteral("tf_present"), true},
        {QStringLiteral("usb_present"), true},
        {QStringLiteral("last_sync_at"), 1'765'700'000},
    };
}

// "Never set" has to stay distinct from false, because member() overrides its object only when the
// app has made a choice.
std::optional<bool> DeviceCallState::deleteAfterDownload(const QString &uid) const {
    const auto it = _deleteAfterDownload.constFind(uid);
    if (it == _deleteAfterDownload.cend()) return std::nullopt;
    return *it;
}

// The preference is kept in its own table and laid over a copy here, so a later setMember does not
// undo it. If the app chose true and setMember then stores an object saying false, the result
// still says true.
QJsonObject DeviceCallState::member(const QString &uid) const {
    QJsonObject m = _member.value(uid, defaultMember());
    if (const std::optional<bool> flag = deleteAfterDownload(uid))
        m.insert(QStringLiteral("cloud_delete_after_download"), *flag);
    return m;
}

std::optional<SimMonitorJob> DeviceCallState::activeJob(const QString &uid) const {
    // Jobs are appended in start order, so the walk from the back meets the newest one first. The
    // result is a copy; changing it does not touch the list.
    for (auto it = _jobs.crbegin(); it != _jobs.crend(); ++it)
        if (it->uid == uid && !it->stopped) return *it;
    return std::nullopt;
}

QString DeviceCallState::rtmpUrlFor(const QString &jobId) {
    return QStringLiteral("rtmp://127.0.0.1:1935/live/") + jobId;
}

void DeviceCallState::reset() {
    _online.clear();
    _statusExtra.clear();
    _storage.clear();
    _netInfo.clear();
    _p2p.clear();
    _deleteAfterDownload.clear();
    _member.clear();
    // The default is a present true, not an empty optional, since an empty one would drop "prompt"
    // from the policy reply.
    _prompt = QJsonValue(true);
    _startScripts.clear();
    _startDefault = {};
    _jobs.clear();
    _stops.clear();
    _mediaSeq.clear();
    // The job counter may restart only because the job list is emptied as well; otherwise two
    // listed jobs could share an id. The first job after a reset is "lv000001" again.
    _nextJob = 1;
}

void CloudSim::installDeviceCallRoutes() {
    // The handlers below keep this reference for as long as they are registered, so the object
    // must exist before this call and must outlive the routes.
    DeviceCallState &calls = *_deviceCalls;

    // Device calls need a signed-in account that holds the device, named
    // exactly as sent (bound numbers are upper case).
    struct DeviceAccess {
        QString uid;
        std::optional<HttpResponse> refusal;
    };
    auto access = [this](const HttpRequest &req, const QString &pattern) {
        DeviceAccess a;
        // A path that does not match the pattern yields an empty device number, which then has to
        // pass the binding check like any other.
        a.uid = matchPattern(pattern, req.path).value_or(QStringList{QString()}).value(0);
        // Sign-in is checked before the binding, so a caller without a valid account gets the
        // sign-in refusal and learns nothing about the device.
        const AuthCheck auth = authorize(req);
        if (!auth.user) {
            a.refusal = auth.refusal;
        } else if (!auth.user->boundUids.contains(a.uid)) {
            a.refusal = refuse(403, codes::deviceNotBound, QStringLiteral("该设备未绑定到本账号"));
        }
        return a;
    };

    const QString statusPath = kDevicePrefix + QStringLiteral("/get_status");
    addPatternRoute("POST", statusPath, [&calls, access, statusPath](const HttpRequest &req) {
        const DeviceAccess a = access(req, statusPath);
        if (a.refusal) return *a.refusal;
        QJsonObject payload{{QStringLiteral("device_online"), calls.deviceOnline(a.uid)}};
        const QJsonObject extra = calls._statusExtra.value(a.uid);
        // The extras go in after "device_online", so an extra of that name replaces the value from
        // setDeviceOnline.
        for (auto it = extra.begin(); it != extra.end(); ++it) payload.insert(it.key(), it.value());
        return HttpResponse::ok(payload);
    });

    const QString storagePath = kDevicePrefix + QStringLiteral("/storage/source");
    addPatternRoute("GET", storagePath, [&calls, access, storagePath](const HttpRequest &req) {
        const DeviceAccess a = access(req, storagePath);
        if (a.refusal) return *a.refusal;
        return HttpResponse::ok(calls.storageState(a.uid));
    });

    const QString netInfoPath = kDevicePrefix + QStringLiteral("/netinfo");
    addPatternRoute("POST", netInfoPath, [&calls, access, netInfoPath](const HttpRequest &req) {
        const DeviceAccess a = access(req, netInfoPath);
        if (a.refusal) return *a.refusal;
        const std::optional<QJsonObject> body = bodyObject(req);
        if (!body) return badRequest(QStringLiteral("请求格式错误"));
        // Presence is what counts here, not the type: a null "app_v6" passes, a missing one is
        // refused with its name in the message.
        for (const QString &key : {QStringLiteral("app_v6"), QStringLiteral("app_net")})
            if (!body->contains(key)) return badRequest(QStringLiteral("缺少参数 %1").arg(key));
        calls._netInfo.append({a.uid, *body});
        return HttpResponse::ok();
    });

    const QString p2pPath = kDevicePrefix + QStringLiteral("/p2p/report");
    addPatternRoute("POST", p2pPath, [&calls, access, p2pPath](const HttpRequest &req) {
        const DeviceAccess a = access(req, p2pPath);
        if (a.refusal) return *a.refusal;
        const std::optional<QJsonObject> body = bodyObject(req);
        if (!body) return badRequest(QStringLiteral("请求格式错误"));
        calls._p2p.append({a.uid, *body});
        return HttpResponse::ok();
    });

    const QString prefsPath = kDevicePrefix + QStringLiteral("/cloud/prefs");
    addPatternRoute("POST", prefsPath, [&calls, access, prefsPath](const HttpRequest &req) {
        const DeviceAccess a = access(req, prefsPath);
        if (a.refusal) return *a.refusal;
        const std::optional<QJsonObject> body = bodyObject(req);
        if (!body) return badRequest(QStringLiteral("请求格式错误"));
        const QJsonValue flag = body->value(QStringLiteral("delete_after_download"));
        // A missing member reads as undefined, which is no bool either, so this one test covers
        // both absence and a wrong type such as 1 or "true".
        if (!flag.isBool()) return badRequest(QStringLiteral("缺少参数 delete_after_download"));
        calls._deleteAfterDownload.insert(a.uid, flag.toBool());
        // The choice is stored before member() runs, so the reply already shows the new value.
        return HttpResponse::ok({{QStringLiteral("member"), calls.member(a.uid)}});
    });

    // The gate is asked before sign-in too: a token is not needed.
    addRoute("GET", QStringLiteral("/api/app/update/policy"), [&calls](const HttpRequest &) {
        QJsonObject payload;
        // This tests whether a value is set, not whether it is true: a scripted false is sent as
        // false.
        if (calls._prompt) payload.insert(QStringLiteral("prompt"), *calls._prompt);
        return HttpResponse::ok(payload);
    });

    const QString startPath = kDevicePrefix + QStringLiteral("/monitor/start");
    addPatternRoute("POST", startPath, [&calls, access, startPath](const HttpRequest &req) {
        const DeviceAccess a = access(req, startPath);
        if (a.refusal) return *a.refusal;
        const std::optional<QJsonObject> body = bodyObject(req);
        if (!body) return badRequest(QStringLiteral("请求格式错误"));
        if (!body->contains(QStringLiteral("app_flag"))) return badRequest(QStringLiteral("缺少参数 app_flag"));

        MonitorStartScript script = calls._startDefault;
        // A queued script is used up only after the access and body checks, so a refused start
        // leaves it for the next one. The queue is shared by the devices: with two scripts queued,
        // the first two accepted starts take them, whichever devices they are for.
        if (!calls._startScripts.empty()) {
            script = calls._startScripts.front();
            calls._startScripts.pop_front();
        }
        // A new job replaces the device's running one.
        for (SimMonitorJob &j : calls._jobs)
            if (j.uid == a.uid) j.stopped = true;
        LiveJobStore &live = calls._sim.liveJobs();
        SimMonitorJob job;
        job.uid = a.uid;
        // The number is padded with zeros to six digits, so 1 gives "lv000001" and 42 gives
        // "lv000042". The counter runs across devices, which keeps job ids distinct between them.
        job.jobId = QStringLiteral("lv%1").arg(calls._nextJob++, 6, 10, QLatin1Char('0'));
        // Unlike the job id, the sequence counts per device: its first job gets 1, the next 2,
        // even when other devices start jobs in between.
        job.mediaSeq = calls._mediaSeq.value(a.uid, 0) + 1;
        job.appFlag = body->value(QStringLiteral("app_flag"));
        calls._mediaSeq.insert(a.uid, job.mediaSeq);
        calls._jobs.append(job);

        QJsonObject payload{{QStringLiteral("mode"), script.mode.value_or(QStringLiteral("css"))}};
        // An unset playUrl takes the default path, while a scripted "" survives value_or and is
        // then left out of the reply.
        const QString playUrl = script.playUrl.value_or(QStringLiteral("/live/%1.flv").arg(job.jobId));
        if (!playUrl.isEmpty()) payload.insert(QStringLiteral("play_url"), playUrl);
        if (!script.omitJobId) payload.insert(QStringLiteral("job_id"), job.jobId);
        if (!script.omitMediaSeq) payload.insert(QStringLiteral("monitor_media_seq"), job.mediaSeq);
        // With the live service on, the device pushes to the cloud itself.
        const QString pushUrl =
            live.deviceLive() ? live.begin(a.uid, job.jobId, job.mediaSeq) : DeviceCallState::rtmpUrlFor(job.jobId);
        // The URL is worked out, and live.begin called where it applies, before this test.
        // Omitting the member changes the reply but not whether the live job begins.
        if (!script.omitRtmpUrl) payload.insert(QStringLiteral("monitor_rtmp_url"), pushUrl);
        if (!script.omitLeb) payload.insert(QStringLiteral("leb_max_seconds"), script.lebMaxSeconds.value_or(30));
        payload.insert(QStringLiteral("cdn_ready"), script.cdnReady.value_or(QJsonValue(false)));
        // This must stay the last insertion, since insert overwrites: an extra "mode" replaces the
        // one set above.
        for (auto it = script.extra.begin(); it != script.extra.end(); ++it) payload.insert(it.key(), it.value());
        return HttpResponse::ok(payload);
    });

    const QString stopPath = kDevicePrefix + QStringLiteral("/monitor/stop");
    addPatternRoute("POST", stopPath, [&calls, access, stopPath](const HttpRequest &req) {
        const DeviceAccess a = access(req, stopPath);
        if (a.refusal) return *a.refusal;
        QString jobId;
        for (SimMonitorJob &j : calls._jobs) {
            // Jobs of other devices and those already stopped are passed over, so a repeated stop
            // does not end a job twice.
            if (j.uid != a.uid || j.stopped) continue;
            j.stopped = true;
            jobId = j.jobId;
            calls._sim.liveJobs().end(jobId);
        }
        // The request is logged even when nothing was running, with an empty job id, and the app
        // still gets an ok.
        calls._stops.append({a.uid, jobId});
        return HttpResponse::ok();
    });
}

}  // namespace cloudsim

// The cloud's media jobs: an app asks for the cloud's copy of one device
// file, the cloud has the device upload it and then serves it for playing or
// download.
#include "cloud_sim.h"
#include "media_jobs.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>

namespace cloudsim {

namespace {

// Keeps a list of media jobs in memory and answers the HTTP routes that create, look up, cancel,
// delete and fill them. An app's cache request finds or creates a job; the device may then be
// asked over the broker to upload the file, and its parts move the job from queued through
// uploading to ready, when the copy is served. Tests can drive the same states without a device,
// through advance, setStatus and scripted lookups. App routes check the sign-in, the upload route
// checks the job's own token, and file links check neither. Jobs are held by value, so a pointer
// to one lasts only until the list changes.
const QString kDevicePrefix = QStringLiteral("/api/app/device/*/media");

// Judges by the ending alone, in any letter case: "A.MP4" is a video and "a.mp4.txt" is not. The
// answer decides whether a finished job gets a stream address.
bool isVideoName(const QString &name) {
    const QString lower = name.toLower();
    for (const char *ending : {".mp4", ".avi", ".mov", ".ts", ".h264", ".h265", ".hevc"})
        if (lower.endsWith(QLatin1String(ending))) return true;
    return false;
}

HttpResponse badRequest(const QString &message) { return HttpResponse::envelope(400, codes::badRequest, message); }

HttpResponse unknownJob() {
    return HttpResponse::envelope(404, mediacodes::jobUnknown, QStringLiteral("媒体任务不存在"));
}

// A request body as a JSON object; none when it is no object.
std::optional<QJsonObject> bodyObject(const HttpRequest &request) {
    // An empty body is a parse error, and a body such as [1] parses but is no object; callers get
    // no value in both cases.
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return doc.object();
}

// A whole number of a header; none when it is missing or not one.
std::optional<qint64> headerNumber(const HttpRequest &request, const QByteArray &name) {
    const std::optional<QByteArray> value = request.header(name);
    if (!value) return std::nullopt;
    bool ok = false;
    // Spaces around the number are allowed and negative numbers count as missing: " 42 " gives 42,
    // while "-1" and "4x" give none. Callers can therefore use the value as a byte position
    // without testing its sign.
    const qint64 n = value->trimmed().toLongLong(&ok);
    return ok && n >= 0 ? std::optional<qint64>(n) : std::nullopt;
}


// A string member as it is, a number as its text; none for other kinds.
std::optional<QString> textMember(const QJsonObject &o, const QString &key) {
    const QJsonValue v = o.value(key);
    if (v.isString()) return v.toString();
    // 17 significant digits are enough to tell any two doubles apart. Whole numbers stay plain, so
    // 12 becomes "12", but 0.1 becomes "0.10000000000000001".
    if (v.isDouble()) return QString::number(v.toDouble(), 'g', 17);
    return std::nullopt;
}

}  // namespace

// These are the states in which a job can still be cancelled or take upload parts. Any other word,
// such as "ready", "failed" or "cancelled", counts as ended.
bool SimMediaJob::isActive() const {
    return status == u"queued" || status == u"uploading" || status == u"processing";
}

QJsonObject SimMediaJob::toJson() const {
    // Progress is a fraction: 250 of 1000 bytes gives 0.25. With a total of 0 there is nothing to
    // divide by, so the status decides and only a ready job reports 1.0.
    QJsonObject o{
        {QStringLiteral("job_id"), jobId},
        {QStringLiteral("source"), source},
        {QStringLiteral("path"), path},
        {QStringLiteral("status"), status},
        {QStringLiteral("total_size"), totalSize},
        {QStringLiteral("received_bytes"), receivedBytes},
        {QStringLiteral("progress"), totalSize > 0 ? double(receivedBytes) / double(totalSize)
                                                   : (status == u"ready" ? 1.0 : 0.0)},
        {QStringLiteral("message"), message},
        {QStringLiteral("file_name"), fileName},
        {QStringLiteral("is_video"), isVideo},
        {QStringLiteral("storage_backend"), storageBackend},
        {QStringLiteral("kind"), kind},
        {QStringLiteral("expire_at"), expireAt},
        {QStringLiteral("kept"), kept},
    };
    // Addresses that are not set are left out of the object altogether, not sent as null or as
    // empty text.
    if (downloadUrl) o.insert(QStringLiteral("download_url"), *downloadUrl);
    if (streamUrl) o.insert(QStringLiteral("stream_url"), *streamUrl);
    if (thumbnailUrl) o.insert(QStringLiteral("thumbnail_url"), *thumbnailUrl);
    return o;
}

// ---- store ----

SimMediaJob &MediaJobStore::create(const QString &uid, const QString &source, const QString &path, qint64 size,
                                   const QString &purpose) {
    SimMediaJob job;
    job.uid = uid;
    // Padded to four digits but not cut: number 7 gives "mj0007" and 12345 gives "mj12345". The
    // counter only moves forward, so the id of a deleted job is not given out again.
    job.jobId = QStringLiteral("mj%1").arg(_nextJob++, 4, 10, QLatin1Char('0'));
    job.source = source;
    job.path = path;
    job.totalSize = size;
    // Takes what follows the last slash, so "DCIM/day1/a.mp4" gives "a.mp4"; a path without a
    // slash is its own file name.
    job.fileName = path.section(u'/', -1);
    job.isVideo = isVideoName(job.fileName);
    job.purpose = purpose;
    job.kept = purpose == u"cloud";
    // Appending may move the list's storage, so references and pointers to jobs obtained before
    // this call must not be used after it.
    _jobs.append(job);
    return _jobs.last();
}

qsizetype MediaJobStore::indexOf(const QString &jobId) const {
    for (qsizetype i = 0; i < _jobs.size(); ++i)
        if (_jobs[i].jobId == jobId) return i;
    return -1;
}

// The pointer leads into the list and changes made through it are stored. It is null for an
// unknown id and goes stale once a job is added or removed.
SimMediaJob *MediaJobStore::job(const QString &jobId) {
    const qsizetype i = indexOf(jobId);
    return i < 0 ? nullptr : &_jobs[i];
}

// An empty uid selects the jobs of all devices. The result is a copy, so changing it does not
// touch the store.
QList<SimMediaJob> MediaJobStore::jobs(const QString &uid) const {
    if (uid.isEmpty()) return _jobs;
    QList<SimMediaJob> out;
    for (const SimMediaJob &j : _jobs)
        if (j.uid == uid) out.append(j);
    return out;
}

SimMediaJob *MediaJobStore::find(const QString &uid, const QString &source, const QString &path) {
    // Searches from the end because new jobs are appended: when a file failed once and was asked
    // for again, the newer job is the one found.
    for (qsizetype i = _jobs.size() - 1; i >= 0; --i) {
        SimMediaJob &j = _jobs[i];
        if (j.uid == uid && j.source == source && j.path == path) return &j;
    }
    return nullptr;
}

// Brings the job's fields in line with the ready status; setting that status is left to the
// caller. The copy itself is not touched, so a job made ready without an upload has addresses but
// no content.
void MediaJobStore::fillReady(SimMediaJob &job) {
    job.receivedBytes = job.totalSize;
    // The name becomes part of an address, so special characters are encoded: "a b.mp4" turns into
    // "a%20b.mp4".
    const QString name = QString::fromLatin1(QUrl::toPercentEncoding(job.fileName));
    // An address that is already set stays, here and for the stream, so one chosen beforehand
    // survives and repeated calls change nothing.
    if (!job.downloadUrl) job.downloadUrl = _fileBase + QStringLiteral("/media/%1/%2").arg(job.jobId, name);
    if (job.isVideo && !job.streamUrl) job.streamUrl = _fileBase + QStringLiteral("/stream/%1/%2").arg(job.jobId, name);
}

// Moves a job one step without any device: the first call takes it from queued to uploading, the
// second to ready, and later calls leave it there. Failed and cancelled jobs do not move. Returns
// the status afterwards, or an empty string for an unknown id.
QString MediaJobStore::advance(const QString &jobId) {
    SimMediaJob *j = job(jobId);
    if (!j) return {};
    if (j->status == u"queued") {
        j->status = QStringLiteral("uploading");
        // Whole-number division, so a job of 1001 bytes reports 500 received. Only the counter
        // changes and no content is stored.
        j->receivedBytes = j->totalSize / 2;
    } else if (j->status == u"uploading" || j->status == u"processing") {
        j->status = QStringLiteral("ready");
        fillReady(*j);
    }
    return j->status;
}

// Accepts any status from any other, with no check of the order. Only "ready" has a further
// effect, the filling in of size and addresses.
void MediaJobStore::setStatus(const QString &jobId, const QString &status) {
    SimMediaJob *j = job(jobId);
    if (!j) return;
    j->status = status;
    if (status == u"ready") fillReady(*j);
}

// Removes the job with its content but leaves its lookup script in place; handleGet uses up what
// remains of that script.
void MediaJobStore::forget(const QString &jobId) {
    const qsizetype i = indexOf(jobId);
    if (i >= 0) _jobs.removeAt(i);
}

void MediaJobStore::scriptLookups(const QString &jobId, const QStringList &answers) {
    // Answers are added behind those still waiting, so several calls build one queue. Each lookup
    // takes one from the front; an empty string stands for a lookup that finds no media.
    _lookupScripts[jobId] += answers;
}

// A busy device makes handleCache refuse with this message. Setting it again replaces the message,
// and clearing a device that is not busy does nothing.
void MediaJobStore::setDeviceBusy(const QString &uid, bool busy, const QString &message) {
    if (busy)
        _busyDevices.insert(uid, message.isEmpty() ? QStringLiteral("设备正被另一台终端占用") : message);
    else
        _busyDevices.remove(uid);
}

QList<MediaCall> MediaJobStore::calls(const QString &action) const {
    QList<MediaCall> out;
    for (const MediaCall &c : _calls)
        if (c.action == action) out.append(c);
    return out;
}

void MediaJobStore::record(const HttpRequest &request, const QString &action, const QString &uid,
                           const QString &jobId) {
    // The routes that call this do so before they check the sign-in or the parameters, so refused
    // requests are in the record as well.
    _calls.append({request.method, action, uid, jobId, request.query, request.body});
}

// ---- routes ----

HttpResponse MediaJobStore::handleCache(const HttpRequest &request, const QString &uid) {
    record(request, QStringLiteral("cache"), uid);
    const CloudSim::AuthCheck auth = _sim.authorize(request);
    if (!auth.user) return auth.refusal;
    const auto body = bodyObject(request);
    if (!body) return badRequest(QStringLiteral("请求格式错误"));
    // A number is accepted as text here, so a path sent as 12 is treated as "12". Members of other
    // kinds count as missing.
    const std::optional<QString> source = textMember(*body, QStringLiteral("source"));
    const std::optional<QString> path = textMember(*body, QStringLiteral("path"));
    if (!source || (*source != u"tf" && *source != u"usb")) return badRequest(QStringLiteral("缺少参数 source"));
    if (!path || path->isEmpty()) return badRequest(QStringLiteral("缺少参数 path"));
    // Tested before the search for an existing job, so a busy device is refused even when a
    // finished copy of the file is already held.
    if (const auto busy = _busyDevices.constFind(uid); busy != _busyDevices.cend())
        return HttpResponse::envelope(409, mediacodes::deviceBusy, *busy);

    const QJsonValue size = body->value(QStringLiteral("size"));
    const QString purpose = textMember(*body, QStringLiteral("purpose")).value_or(QString());
    // A running or finished copy of the same file is handed out again; one
    // that failed or was cancelled is asked for anew.
    SimMediaJob *j = find(uid, *source, *path);
    if (!j || j->status == u"failed" || j->status == u"cancelled") {
        // A size that is missing or no number becomes 0; the first uploaded part then replaces it
        // with the device's own total.
        j = &create(uid, *source, *path, size.isDouble() ? qint64(size.toDouble()) : 0, purpose);
        j->createBody = request.body;
    }
    // Only ever switched on: a later request with another purpose does not take "kept" away from a
    // job that has it.
    if (purpose == u"cloud") j->kept = true;
    j->lastAppFlag = body->value(QStringLiteral("app_flag"));
    // A job still waiting for its device is asked for again: the device may
    // have been away when it was first asked.
    if (_deviceUploads && j->status == u"queued") askDeviceToUpload(*j);
    // Leaves out the media member only. The job has been created and the device asked by now, so
    // the app can still find the job through a lookup.
    if (_cacheOmitsMedia) return HttpResponse::ok();
    return HttpResponse::ok({{QStringLiteral("media"), j->toJson()}});
}

// Shared by both lookups, by path and by id. A waiting script answer goes first and automatic
// progress applies only without one, so a scripted lookup never moves the job twice. A null job is
// answered as a success with media null, not as an error.
HttpResponse MediaJobStore::lookupAnswer(SimMediaJob *j) {
    if (j) {
        auto script = _lookupScripts.find(j->jobId);
        if (script != _lookupScripts.end() && !script->isEmpty()) {
            // The answer is taken out before the script may be erased, because erasing ends the
            // use of the iterator. An entry is dropped once empty, so that later lookups return to
            // normal behaviour.
            const QString answer = script->takeFirst();
            if (script->isEmpty()) _lookupScripts.erase(script);
            if (answer.isEmpty()) return HttpResponse::ok({{QStringLiteral("media"), QJsonValue::Null}});
            // A scripted answer really changes the job: after "ready" the addresses are filled in
            // and the status remains for the next lookup.
            setStatus(j->jobId, answer);
            return HttpResponse::ok({{QStringLiteral("media"), j->toJson()}});
        }
        // Advances before answering, so with automatic progress a queued job is reported as
        // uploading at the first lookup and as ready at the second.
        if (_autoAdvance) advance(j->jobId);
        return HttpResponse::ok({{QStringLiteral("media"), j->toJson()}});
    }
    return HttpResponse::ok({{QStringLiteral("media"), QJsonValue::Null}});
}

HttpResponse MediaJobStore::handleStatus(const HttpRequest &request, const QString &uid) {
    record(request, QStringLiteral("status"), uid);
    const CloudSim::AuthCheck auth = _sim.authorize(request);
    if (!auth.user) return auth.refusal;
    const std::optional<QString> source = request.queryValue(QStringLiteral("source"));
    const std::optional<QString> path = request.queryValue(QStringLiteral("path"));
    if (!source || !path) return badRequest(QStringLiteral("缺少参数 source/path"));
    // Finds the newest job for the file. Having none is a normal answer here, with media null.
    return lookupAnswer(find(uid, *source, *path));
}

HttpResponse MediaJobStore::handleGet(const HttpRequest &request, const QString &uid, const QString &jobId) {
    record(request, QStringLiteral("get"), uid, jobId);
    const CloudSim::AuthCheck auth = _sim.authorize(request);
    if (!auth.user) return auth.refusal;
    SimMediaJob *j = job(jobId);
    if (j && j->uid != uid) j = nullptr;  // another device's job is not this device's
    // Also reached when the job exists but belongs to another device, since the pointer was
    // cleared above. One scripted answer is used up whatever it says, which keeps the script in
    // step with the number of lookups.
    if (!j && _lookupScripts.contains(jobId)) {
        // A script for a job the store no longer holds can only say "missing".
        auto script = _lookupScripts.find(jobId);
        script->removeFirst();
        if (script->isEmpty()) _lookupScripts.erase(script);
    }
    return lookupAnswer(j);
}

HttpResponse MediaJobStore::handleList(const HttpRequest &request, const QString &uid) {
    record(request, QStringLiteral("list"), uid);
    const CloudSim::AuthCheck auth = _sim.authorize(request);
    if (!auth.user) return auth.refusal;
    QJsonArray items;
    // as_const keeps the loop from detaching, and so copying, a list whose data is shared. Items
    // come in the order the jobs were created.
    for (const SimMediaJob &j : std::as_const(_jobs))
        if (j.uid == uid) items.append(j.toJson());
    return HttpResponse::ok({{QStringLiteral("items"), items}});
}

HttpResponse MediaJobStore::handleAction(const HttpRequest &request, const QString &uid, const QString &jobId,
                                         const QString &action) {
    record(request, action, uid, jobId);
    const CloudSim::AuthCheck auth = _sim.authorize(request);
    if (!auth.user) return auth.refusal;
    const qsizetype i = indexOf(jobId);
    // A job of another device gets the same answer as one that does not exist, so the reply does
    // not reveal that the id is in use.
    if (i < 0 || _jobs[i].uid != uid) return unknownJob();
    SimMediaJob &j = _jobs[i];
    if (action == u"cancel") {
        if (const auto body = bodyObject(request)) j.lastAppFlag = body->value(QStringLiteral("app_flag"));
        // A job that has ended keeps its status, so a late cancel cannot undo a ready copy. The
        // reply is a success either way and carries the state that holds.
        if (j.isActive()) {
            j.status = QStringLiteral("cancelled");
            j.message = QStringLiteral("cancelled by app");
        }
        return HttpResponse::ok({{QStringLiteral("media"), j.toJson()}});
    }
    if (action == u"delete") {
        // Ends the use of the reference j, so nothing after this line may touch it. A part the
        // device still sends for this job is then answered as an unknown job.
        _jobs.removeAt(i);
        return HttpResponse::ok();
    }
    // Reached for any action other than cancel and delete; the routes pass only "downloaded".
    // Repeated reports are counted and the status is left alone.
    ++j.downloadedMarks;  // "downloaded"
    return HttpResponse::ok();
}

// ---- the device's upload and the served copy ----

QString MediaJobStore::uploadUrl(const QString &jobId) const {
    QString base = _uploadBase;
    if (base.isEmpty()) {
        const QHostAddress address = _sim.serverAddress();
        const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                                 ? u'[' + address.toString() + u']'
                                 : address.toString();
        base = QStringLiteral("https://%1:%2").arg(host).arg(_sim.serverPort());
    }
    return base + QStringLiteral("/api/device/media/%1/upload").arg(jobId);
}

void MediaJobStore::askDeviceToUpload(SimMediaJob &job) {
    // The token is made once per job and kept when the device is asked again, so an upload begun
    // after the first request is not refused after the second.
    if (job.uploadToken.isEmpty()) job.uploadToken = CloudSim::newToken();
    const DeviceMqtt *device = _sim.deviceMqtt(job.uid);
    // The number comes from the request path as the app wrote it, so the upper-case form is tried
    // when the first search finds nothing.
    if (!device) device = _sim.deviceMqtt(job.uid.trimmed().toUpper());
    // With no broker identity there is nobody to send the command to. The job stays queued, keeps
    // its token and can be asked for again by a later cache request.
    if (!device || device->deviceId.isEmpty()) return;
    ++job.uploadAsks;
    _sim.publishDeviceCommand(device->deviceId, QJsonObject{
                                                    {QStringLiteral("cmd"), QStringLiteral("upload_media")},
                                                    {QStringLiteral("job_id"), job.jobId},
                                                    {QStringLiteral("source"), job.source},
                                                    {QStringLiteral("path"), job.path},
                                                    {QStringLiteral("upload_url"), uploadUrl(job.jobId)},
                                                    {QStringLiteral("upload_token"), job.uploadToken},
                                                });
}

// One part of the file: the body, at "X-Upload-Offset" of "X-Upload-Total"
// bytes, with the job's "X-Upload-Token". Parts come in order; the last one
// makes the job ready.
HttpResponse MediaJobStore::handleUpload(const HttpRequest &request, const QString &jobId) {
    SimMediaJob *j = job(jobId);
    if (!j) return unknownJob();
    const std::optional<QByteArray> token = request.header("X-Upload-Token");
    // An empty job token is refused first: such a job was never offered for upload, and an empty
    // header would otherwise equal it.
    if (j->uploadToken.isEmpty() || !token || QString::fromLatin1(*token) != j->uploadToken)
        return HttpResponse::envelope(403, mediacodes::uploadRefused, QStringLiteral("上传凭证无效"));
    const std::optional<qint64> offset = headerNumber(request, "X-Upload-Offset");
    const std::optional<qint64> total = headerNumber(request, "X-Upload-Total");
    // The part must end within the total, so the content cannot grow past it: at offset 600 of
    // 1000, a body of 400 bytes fits and one of 401 is refused.
    if (!offset || !total || *offset + request.body.size() > *total)
        return badRequest(QStringLiteral("缺少参数 X-Upload-Offset/X-Upload-Total"));
    // Stops a device that is still sending after a cancel, or that repeats the last part of a
    // finished file. The status in the reply tells it which of these happened.
    if (!j->isActive())
        return HttpResponse::envelope(409, mediacodes::uploadJobEnded, QStringLiteral("任务已结束"),
                                      {{QStringLiteral("status"), j->status}});
    // Compared with the bytes really held, not with receivedBytes, which advance can change
    // without content. A part may neither leave a gap nor overlap; the reply names the position at
    // which to continue.
    if (*offset != j->content.size())
        return HttpResponse::envelope(409, mediacodes::uploadOffset, QStringLiteral("上传位置不符"),
                                      {{QStringLiteral("received_bytes"), double(j->content.size())}});
    j->content += request.body;
    // The total from the device replaces the size the app gave, so the end is judged by the file
    // as it is on the device.
    j->totalSize = *total;
    j->receivedBytes = j->content.size();
    j->status = QStringLiteral("uploading");
    // For 1000 bytes sent as 600 and 400, the first part leaves the job uploading at 600 and the
    // second makes it ready. An empty file, with total 0, is ready after one empty part.
    if (j->receivedBytes == j->totalSize) {
        j->status = QStringLiteral("ready");
        fillReady(*j);
    }
    return HttpResponse::ok({{QStringLiteral("status"), j->status},
                             {QStringLiteral("received_bytes"), double(j->receivedBytes)}});
}

// The uploaded copy of a ready job, at its download_url and stream_url on
// the cloud host. Like an object-storage link it needs no token; a job that
// no device uploaded (a test made it ready) has no copy here.
HttpResponse MediaJobStore::serveFile(const HttpRequest &request, const QString &jobId, const QString &name) {
    SimMediaJob *j = job(jobId);
    // The size test turns away jobs that were made ready without an upload, as their content is
    // empty. When the size is 0 both numbers match, so the token tells a truly empty upload from a
    // job no device was asked for.
    if (!j || j->status != u"ready" || name != j->fileName || j->content.size() != j->totalSize ||
        (j->content.isEmpty() && j->uploadToken.isEmpty()))
        return HttpResponse::plainNotFound();
    HttpResponse r;
    r.contentType = j->fileName.toLower().endsWith(u".mp4") ? "video/mp4" : "application/octet-stream";
    r.extraHeaders.append(qMakePair(QByteArray("Accept-Ranges"), QByteArray("bytes")));
    const qint64 size = j->content.size();
    // Understands one range with a start: "bytes=200-499" or "bytes=900-". Other forms, such as
    // "bytes=-500" or a list of ranges, do not match and get the whole file.
    static const QRegularExpression range(QStringLiteral("^bytes=(\\d+)-(\\d*)$"));
    const QRegularExpressionMatch m =
        range.match(QString::fromLatin1(request.header("Range").value_or(QByteArray()).trimmed()));
    if (!m.hasMatch()) {
        r.body = j->content;
        return r;
    }
    const qint64 first = m.captured(1).toLongLong();
    // Both ends are inclusive and the last one is held to the final byte. With 1000 bytes,
    // "bytes=900-" and "bytes=900-5000" both end at 999.
    const qint64 last = m.captured(2).isEmpty() ? size - 1 : qMin(size - 1, m.captured(2).toLongLong());
    // A start at or past the end, or a range that runs backwards, gets 416 with the real size.
    // This also covers an empty file, where no start can be valid.
    if (first >= size || last < first) {
        r.status = 416;
        r.contentType = "text/plain; charset=utf-8";
        r.extraHeaders.append(qMakePair(QByteArray("Content-Range"), "bytes */" + QByteArray::number(size)));
        return r;
    }
    r.status = 206;
    r.extraHeaders.append(qMakePair(QByteArray("Content-Range"), "bytes " + QByteArray::number(first) + '-' +
                                                                     QByteArray::number(last) + '/' +
                                                                     QByteArray::number(size)));
    // One is added because both ends are included: 200 to 499 is 300 bytes.
    r.body = j->content.mid(first, last - first + 1);
    return r;
}

// The handlers hold a plain pointer to the store, so the store has to outlive the routes
// registered here.
void CloudSim::installMediaRoutes() {
    MediaJobStore *store = _mediaJobs.get();
    // "*/media/*" first: among patterns the one added last wins, so the fixed
    // "status" segment below takes precedence over a job id.
    addPatternRoute("GET", kDevicePrefix + QStringLiteral("/*"), [store](const HttpRequest &r) {
        // Matches the path again to get the parts under the stars, in order:
        // /api/app/device/AB12/media/mj0007 gives "AB12" and "mj0007". The pattern must be the one
        // the route was added with, or the result could be empty.
        const QStringList s = *matchPattern(kDevicePrefix + QStringLiteral("/*"), r.path);
        return store->handleGet(r, s[0], s[1]);
    });
    addPatternRoute("GET", kDevicePrefix + QStringLiteral("/status"), [store](const HttpRequest &r) {
        return store->handleStatus(r, matchPattern(kDevicePrefix + QStringLiteral("/status"), r.path)->at(0));
    });
    addPatternRoute("GET", kDevicePrefix, [store](const HttpRequest &r) {
        return store->handleList(r, matchPattern(kDevicePrefix, r.path)->at(0));
    });
    addPatternRoute("POST", kDevicePrefix + QStringLiteral("/cache"), [store](const HttpRequest &r) {
        return store->handleCache(r, matchPattern(kDevicePrefix + QStringLiteral("/cache"), r.path)->at(0));
    });
    addPatternRoute("POST", QStringLiteral("/api/device/media/*/upload"), [store](const HttpRequest &r) {
        return store->handleUpload(r, matchPattern(QStringLiteral("/api/device/media/*/upload"), r.path)->at(0));
    });
    // Both addresses of a job lead to the same stored bytes; fillReady gives the second one only
    // to videos.
    for (const QString &prefix : {QStringLiteral("/media"), QStringLiteral("/stream")}) {
        const QString pattern = prefix + QStringLiteral("/*/*");
        addPatternRoute("GET", pattern, [store, pattern](const HttpRequest &r) {
            const QStringList s = *matchPattern(pattern, r.path);
            return store->serveFile(r, s[0], s[1]);
        });
    }
    for (const QString &action : {QStringLiteral("cancel"), QStringLiteral("delete"), QStringLiteral("downloaded")}) {
        const QString pattern = kDevicePrefix + QStringLiteral("/*/") + action;
        // Pattern and action are captured by value because the loop variables are gone by the time
        // a request arrives.
        addPatternRoute("POST", pattern, [store, pattern, action](const HttpRequest &r) {
            const QStringList s = *matchPattern(pattern, r.path);
            return store->handleAction(r, s[0], s[1], action);
        });
    }
}

}  // namespace cloudsim

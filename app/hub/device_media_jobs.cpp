// Cloud media jobs (the cloud's copy of one device file) and the bookkeeping
// of jobs that save a file to the user's cloud space.
#include "hub/device_media_jobs.h"
#include "core/transfer_errors.h"
#include "hub/device_storage_api.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/l10n.h"
#include "core/ordered_json.h"
#include "models/device_item.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <exception>

using namespace Qt::Literals::StringLiterals;

namespace DeviceStorageApi {

// The presence of a record is the signal here: _pollCloudSave goes on while its job id is in the
// table, so removing the entry is how the other functions stop a poll.
QHash<QString, CloudSaveRecord> _cloudSaves;
QHash<QString, int> _cloudSaveRequesting;
// Both times are variables, and the poll loop reads them again on every round, so a changed value
// takes effect on a poll that is already running. As set here, a job is looked up about every 3 s
// for at most 30 minutes.
qint64 cloudSavePollStepMs = 3'000;
qint64 cloudSavePollMaxMs = 1'800'000;

}  // namespace DeviceStorageApi

namespace {

// With three tries of up to 30 s and two pauses of 3 s between them, requestMediaCache can keep
// its caller waiting for about 96 s before the last network error is thrown.
constexpr qint64 kCacheTimeoutMs = 30'000;
constexpr qint64 kCacheRetryPauseMs = 3'000;
constexpr int kCacheTries = 3;
// Kept short because fetchMediaById runs once per poll step; a lookup that hangs costs the poll 3
// s, not the 30 s allowed to the other job calls.
constexpr qint64 kLookupTimeoutMs = 3'000;
constexpr qint64 kJobCallTimeoutMs = 30'000;
// Failed lookups in a row that end a poll. With a 3 s step and lookups that each run into their 3
// s timeout, that is about two minutes without an answer.
constexpr int kPollErrorsMax = 20;
// Lookups answered without a job before the poll takes it as gone. Failed lookups in between do
// not reset this count; finding the job active does.
constexpr int kPollMissesMax = 3;

QString jsonLogText(const QJsonObject &o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QString errorText(const std::exception &e) { return QString::fromUtf8(e.what()); }

// "/api/app/device/<uid>/media" and below; outside values stay one segment each.
QString mediaPath(const QString &uid, const QString &tail = {}) {
    // The tail is joined on after arg() has run, so percent escapes in it are not taken for place
    // markers. It is not encoded here: the caller has to pass it ready for the URL, with its
    // leading slash.
    return u"/api/app/device/%1/media"_s.arg(CloudHttp::pathSegment(uid)) + tail;
}

QString jobPath(const QString &uid, const QString &jobId, const QString &action = {}) {
    // Gives /api/app/device/<uid>/media/<job> for a lookup and the same with /cancel, /delete or
    // /downloaded for an action. The action is added unencoded, so it must be a fixed word and not
    // outside text.
    QString path = mediaPath(uid, u"/"_s + CloudHttp::pathSegment(jobId));
    if (!action.isEmpty()) path += u"/"_s + action;
    return path;
}

QString yesNo(bool value) { return value ? u"yes"_s : u"no"_s; }

QString num(qint64 n) { return QString::number(n); }

// The line that names a job; fetchById leaves the cloud's message out.
QString jobLine(const QString &op, const DeviceMediaAsset &a, bool withMessage) {
    // Progress is a fraction in the asset and a percentage in the log: 0.256 is written as 25.6.
    QString line = u"[APP-MEDIA] "_s + op + u" result job="_s + a.jobId + u" status="_s + a.status +
                   u" ready="_s + logFlag(a.isDownloadReady()) + u" download_url="_s + yesNo(a.hasDownloadUrl()) +
                   u" stream_url="_s + yesNo(a.hasStreamUrl()) + u" received="_s + num(a.receivedBytes) + u"/"_s +
                   num(a.totalSize) + u" progress="_s + QString::number(a.progress * 100, 'f', 1) + u" path="_s +
                   a.path;
    if (withMessage) line += u" message="_s + a.message;
    return line;
}

// The parameters are taken by value because a coroutine keeps its own copies across a suspension;
// references could outlive what the caller passed in.
QCoro::Task<CloudReply> sendJson(QByteArray method, QUrl url, QByteArray body, qint64 timeoutMs) {
    const QNetworkRequest request = DeviceStorageApi::_request(url, DeviceStorageApi::_authHeaders(true));
    co_return co_await CloudHttp::send(DeviceStorageApi::_client(), std::move(method), request, std::move(body),
                                       timeoutMs);
}

QCoro::Task<CloudReply> sendGet(QUrl url, qint64 timeoutMs) {
    const QNetworkRequest request = DeviceStorageApi::_request(url, DeviceStorageApi::_authHeaders());
    // Named, not `{}` inside the co_await (here and in the two job calls
    // below): g++ 12 destroys braced aggregates there twice, and the rule is
    // kept for every type.
    const QByteArray noBody;
    co_return co_await CloudHttp::send(DeviceStorageApi::_client(), "GET", request, noBody, timeoutMs);
}

// Wraps the cancel for startDetached, where nobody waits for the result. A network or cloud error
// is logged and dropped here, since the save record is already gone and the live view does not
// depend on the answer.
QCoro::Task<> cancelForLive(QString uid, QString jobId) {
    try {
        co_await DeviceStorageApi::cancelMediaJob(uid, jobId);
    } catch (const AppException &e) {
        appPrint(u"[CLOUD-JOB] cancel for live failed job=%1 err=%2"_s.arg(jobId, errorText(e)));
    }
}

}  // namespace

// ---- job calls ----------------------------------------------------------------

QCoro::Task<DeviceMediaAsset> DeviceStorageApi::requestMediaCache(QString uid, DeviceStorageSource source,
                                                                  DeviceStorageEntry entry,
                                                                  std::optional<QString> purpose) {
    const QString word = deviceStorageSourceWord(source);
    appPrint(u"[APP-MEDIA] requestCache uid=%1 source=%2 path=%3 size=%4"_s.arg(uid, word, entry.path,
                                                                                  num(entry.size)));
    // The app session id goes along as app_flag, as it does in cancelMediaJob. The purpose field
    // is left out altogether when the caller gives none, rather than sent as null.
    OrderedJson body = OrderedJson::object();
    body.insert(u"source"_s, word);
    body.insert(u"path"_s, entry.path);
    body.insert(u"size"_s, entry.size);
    body.insert(u"app_flag"_s, _appSessionId());
    if (purpose) body.insert(u"purpose"_s, *purpose);
    // Serialised once before the loop, so that every attempt sends the same bytes and the log line
    // shows exactly what went out.
    const QByteArray bodyBytes = body.toJson();
    appPrint(u"[APP-MEDIA] requestCache sending body="_s + QString::fromUtf8(bodyBytes));

    try {
        CloudReply reply;
        // The counter starts at 0, so the first failure is logged as attempt 0 and the check
        // attempt + 1 >= 3 lets the failure of attempt 2 through to the outer handler.
        for (int attempt = 0;; ++attempt) {
            bool retry = false;
            try {
                reply = co_await sendJson("POST", _uri(mediaPath(uid, u"/cache"_s)), bodyBytes, kCacheTimeoutMs);
            } catch (const AppException &e) {
                // Only the exchange is retried: a reply the cloud refused is
                // its answer and stands.
                if (attempt + 1 >= kCacheTries) throw;
                appPrint(u"[APP-MEDIA] requestCache attempt %1 failed (%2), retrying..."_s.arg(num(attempt),
                                                                                                 errorText(e)));
                // The pause has to wait until the handler is left, because C++ does not allow
                // co_await inside a catch block; the flag carries the decision out.
                retry = true;
            }
            if (!retry) break;
            co_await AppClock::sleep(kCacheRetryPauseMs);
        }
        appPrint(u"[APP-MEDIA] requestCache http %1 body=%2"_s.arg(num(reply.status), QString::fromUtf8(reply.body)));
        // Decoding sits outside the retry loop on purpose: an exception from here on goes straight
        // to the outer handler, which logs and rethrows it, and the request is not sent again.
        const QJsonObject parsed = _decode(reply);
        appPrint(u"[APP-MEDIA] requestCache parsed="_s + jsonLogText(parsed));
        const QJsonValue media = parsed.value(u"media"_s);
        // A reply that decodes well but holds no media object is an error here, since the caller
        // needs a job to follow. The two lookups below return nullopt for the same reply.
        if (!media.isObject())
            throw HubException(trf(u"服务端未返回媒体任务, parsed response: {0}"_s, {jsonLogText(parsed)}));
        const DeviceMediaAsset asset = DeviceMediaAsset::fromJson(media.toObject());
        appPrint(jobLine(u"requestCache"_s, asset, true));
        co_return asset;
    } catch (const AppException &e) {
        appPrint(u"[APP-MEDIA] requestCache error: "_s + errorText(e));
        appPrint(u"[APP-MEDIA] requestCache stacktrace: "_s + e.trace());
        throw;
    }
}

QCoro::Task<std::optional<DeviceMediaAsset>> DeviceStorageApi::fetchMediaStatus(QString uid,
                                                                                DeviceStorageSource source,
                                                                                QString path) {
    const QString word = deviceStorageSourceWord(source);
    appPrint(u"[APP-MEDIA] fetchStatus uid=%1 source=%2 path=%3"_s.arg(uid, word, path));
    try {
        // Looks the file up by source and path, for callers that have no job id. An answer without
        // a media object means no job and gives nullopt; errors are logged and thrown on, so the
        // two cases stay apart.
        QList<QPair<QString, QString>> query;
        query.append({u"source"_s, word});
        query.append({u"path"_s, path});
        const QUrl url = _uri(mediaPath(uid, u"/status"_s), query);
        const CloudReply reply = co_await sendGet(url, kLookupTimeoutMs);
        const QString text = QString::fromUtf8(reply.body);
        // The body is cut to its first 200 characters to keep the log line short.
        appPrint(u"[APP-MEDIA] fetchStatus http %1 body=%2 bytes: %3"_s.arg(num(reply.status), num(text.size()),
                                                                             text.left(200)));
        const QJsonObject parsed = _decode(reply);
        const QJsonValue media = parsed.value(u"media"_s);
        if (!media.isObject()) {
            appPrint(u"[APP-MEDIA] fetchStatus result media=null, parsed="_s + jsonLogText(parsed));
            co_return std::nullopt;
        }
        const DeviceMediaAsset asset = DeviceMediaAsset::fromJson(media.toObject());
        appPrint(jobLine(u"fetchStatus"_s, asset, true));
        co_return asset;
    } catch (const AppException &e) {
        appPrint(u"[APP-MEDIA] fetchStatus error: "_s + errorText(e));
        appPrint(u"[APP-MEDIA] fetchStatus stacktrace: "_s + e.trace());
        throw;
    }
}

QCoro::Task<std::optional<DeviceMediaAsset>> DeviceStorageApi::fetchMediaById(QString uid, QString jobId) {
    appPrint(u"[APP-MEDIA] fetchById uid=%1 job=%2"_s.arg(uid, jobId));
    // Called on every poll step, so it adds no error logging of its own: an exception passes to
    // the caller, and _pollCloudSave counts it there. As in fetchMediaStatus, nullopt means that
    // the cloud answered without a job.
    const CloudReply reply = co_await sendGet(_uri(jobPath(uid, jobId)), kLookupTimeoutMs);
    const QJsonObject parsed = _decode(reply);
    const QJsonValue media = parsed.value(u"media"_s);
    if (!media.isObject()) {
        appPrint(u"[APP-MEDIA] fetchById result media=null job="_s + jobId);
        co_return std::nullopt;
    }
    const DeviceMediaAsset asset = DeviceMediaAsset::fromJson(media.toObject());
    appPrint(jobLine(u"fetchById"_s, asset, false));
    co_return asset;
}

QCoro::Task<QList<DeviceMediaAsset>> DeviceStorageApi::listMediaJobs(QString uid) {
    appPrint(u"[APP-MEDIA] listJobs uid="_s + uid);
    const CloudReply reply = co_await sendGet(_uri(mediaPath(uid)), kJobCallTimeoutMs);
    const QJsonObject parsed = _decode(reply);
    const QJsonValue items = parsed.value(u"items"_s);
    // An empty array is a valid answer and gives an empty list; a missing one is an error, so that
    // a malformed reply is not mistaken for a device without jobs.
    if (!items.isArray()) throw HubException(tr(u"服务端未返回媒体列表"_s));
    QList<DeviceMediaAsset> jobs;
    for (const QJsonValue &item : items.toArray()) {
        // Entries that are not objects are skipped, so the list can be shorter than the array the
        // cloud sent.
        if (item.isObject()) jobs.append(DeviceMediaAsset::fromJson(item.toObject()));
    }
    appPrint(u"[APP-MEDIA] listJobs result uid=%1 count=%2"_s.arg(uid, num(jobs.size())));
    co_return jobs;
}

QCoro::Task<DeviceMediaAsset> DeviceStorageApi::cancelMediaJob(QString uid, QString jobId) {
    appPrint(u"[APP-MEDIA] cancelJob uid=%1 job=%2"_s.arg(uid, jobId));
    OrderedJson body = OrderedJson::object();
    body.insert(u"app_flag"_s, _appSessionId());
    const CloudReply reply =
        co_await sendJson("POST", _uri(jobPath(uid, jobId, u"cancel"_s)), body.toJson(), kJobCallTimeoutMs);
    const QJsonObject parsed = _decode(reply);
    const QJsonValue media = parsed.value(u"media"_s);
    if (!media.isObject()) throw HubException(tr(u"服务端未返回媒体任务"_s));
    const DeviceMediaAsset asset = DeviceMediaAsset::fromJson(media.toObject());
    appPrint(u"[APP-MEDIA] cancelJob result job=%1 status=%2"_s.arg(asset.jobId, asset.status));
    // The save is released as soon as the cloud reports the job as no longer active. If it still
    // counts as active, the record stays and a running poll goes on watching until the job ends.
    if (!asset.isActive()) endCloudSave(jobId);
    co_return asset;
}

QCoro::Task<> DeviceStorageApi::deleteMediaJob(QString uid, QString jobId) {
    appPrint(u"[APP-MEDIA] deleteJob uid=%1 job=%2"_s.arg(uid, jobId));
    try {
        // Named rather than braced inside the co_await, for the reason given in sendGet.
        const QByteArray noBody;
        const CloudReply reply =
            co_await sendJson("POST", _uri(jobPath(uid, jobId, u"delete"_s)), noBody, kJobCallTimeoutMs);
        // Called for its check alone: the decoded object is not used, but an exception from it
        // turns the deletion into a failure. The save record is not touched here; a running poll
        // notices for itself that the job has gone.
        _decode(reply);
        appPrint(u"[APP-MEDIA] deleteJob result job=%1 deleted"_s.arg(jobId));
    } catch (const AppException &e) {
        appPrint(u"[APP-MEDIA] deleteJob failed job=%1 err=%2"_s.arg(jobId, errorText(e)));
        throw;
    }
}

QCoro::Task<> DeviceStorageApi::markMediaDownloaded(QString uid, QString jobId) {
    try {
        const QByteArray noBody;
        const CloudReply reply =
            co_await sendJson("POST", _uri(jobPath(uid, jobId, u"downloaded"_s)), noBody, kJobCallTimeoutMs);
        // As in deleteMediaJob, the result is discarded and just an exception matters. It is
        // logged and goes no further, so callers cannot tell from this call whether the cloud took
        // the note.
        _decode(reply);
        appPrint(u"[APP-MEDIA] downloaded job="_s + jobId);
    } catch (const AppException &e) {
        // Only a note for the cloud's bookkeeping: the file is already here.
        appPrint(u"[APP-MEDIA] downloaded report failed job=%1 err=%2"_s.arg(jobId, errorText(e)));
    }
}

// ---- cloud-save tracking --------------------------------------------------------

QString DeviceStorageApi::_normUid(const QString &uid) { return normalizedDeviceUid(uid); }

bool DeviceStorageApi::noteCloudSave(const QString &uid, const QString &jobId, const QString &key) {
    // Refusing an id already in the table keeps the first key and keeps trackCloudSave from
    // starting a second poll for the same job. An empty id could never be looked up, so it is
    // refused too.
    if (jobId.isEmpty() || _cloudSaves.contains(jobId)) return false;
    _cloudSaves.insert(jobId, CloudSaveRecord{key, _normUid(uid)});
    return true;
}

void DeviceStorageApi::trackCloudSave(const QString &uid, const QString &jobId, const QString &key) {
    // Starts the poll only for a record that is new. A caller that uses noteCloudSave alone gets
    // no poll and has to release the record itself, through endCloudSave or a cancel.
    if (noteCloudSave(uid, jobId, key)) startDetached(_pollCloudSave(uid, jobId));
}

QCoro::Task<> DeviceStorageApi::_pollCloudSave(QString uid, QString jobId) {
    // Monotonic time, so that a change of the wall clock neither shortens nor stretches the limit.
    const qint64 started = AppClock::monotonicMs();
    int errors = 0;
    int misses = 0;
    // This reason stands if the loop runs out of time; every break below sets its own first.
    QString reason = u"timeout"_s;
    std::exception_ptr failure;
    try {
        while (AppClock::monotonicMs() - started < cloudSavePollMaxMs) {
            // Sleeping comes before the first lookup, so a new job is first asked about one step
            // after it was noted.
            co_await AppClock::sleep(cloudSavePollStepMs);
            // Checked right after the sleep, so a save released meanwhile costs no further
            // request. If the record goes while a lookup is under way, that is noticed one step
            // later, unless the reply itself ends the loop.
            if (!_cloudSaves.contains(jobId)) {
                reason = u"released"_s;
                break;
            }
            std::optional<DeviceMediaAsset> job;
            std::optional<QString> error;
            try {
                job = co_await fetchMediaById(uid, jobId);
            } catch (const AppException &e) {
                error = errorText(e);
            }
            if (error) {
                // A single failure says nothing about the job, so the poll goes on until 20 have
                // come in a row. One answered lookup sets the count back to 0, even an answer
                // without a job.
                if (++errors >= kPollErrorsMax) {
                    reason = u"unreachable (%1)"_s.arg(*error);
                    break;
                }
                continue;
            }
            errors = 0;
            if (!job) {
                if (++misses >= kPollMissesMax) {
                    reason = u"gone"_s;
                    break;
                }
                continue;
            }
            if (job->isActive()) {
                misses = 0;
                continue;
            }
            // The job is there but no longer active, so whatever its final status, success or
            // failure, the save stops counting as busy.
            reason = u"status="_s + job->status;
            break;
        }
    } catch (...) {
        // Kept and rethrown at the end, so that the record is removed and the release logged even
        // on an unexpected exception; otherwise the device would stay busy.
        failure = std::current_exception();
    }
    // False when endCloudSave or a cancel took the record first; the log shows this as held.
    const bool held = _cloudSaves.remove(jobId) > 0;
    appPrint(u"[CLOUD-JOB] gate released job=%1 why=%2 after=%3s held=%4"_s.arg(
        jobId, reason, num((AppClock::monotonicMs() - started) / 1000), logFlag(held)));
    if (failure) std::rethrow_exception(failure);
}

void DeviceStorageApi::endCloudSave(const QString &jobId) { _cloudSaves.remove(jobId); }

// A missing entry starts at 0, so the first request makes it 1. Requests are counted because
// several can overlap for one device.
void DeviceStorageApi::beginCloudSaveRequest(const QString &uid) { _cloudSaveRequesting[_normUid(uid)] += 1; }

void DeviceStorageApi::endCloudSaveRequest(const QString &uid) {
    const QString u = _normUid(uid);
    const auto it = _cloudSaveRequesting.find(u);
    if (it == _cloudSaveRequesting.end()) return;
    // The entry is erased instead of reaching 0, because cloudSaveBusy tests for its presence
    // alone. After two begins the first end leaves 1 and the device stays busy; the second erases
    // the entry. An end without a begin does nothing.
    if (*it <= 1)
        _cloudSaveRequesting.erase(it);
    else
        *it -= 1;
}

bool DeviceStorageApi::cloudSaveBusy(const QString &uid, const std::optional<QString> &exceptKey) {
    const QString u = _normUid(uid);
    // An open request makes the device busy even for exceptKey, since the count does not know
    // which key a request belongs to.
    if (_cloudSaveRequesting.contains(u)) return true;
    for (const CloudSaveRecord &record : std::as_const(_cloudSaves)) {
        if (record.uid != u) continue;
        // Records under exceptKey are passed over, so a caller can ask whether some save other
        // than its own is running. Without exceptKey, one record of the device is enough.
        if (!exceptKey || record.key != *exceptKey) return true;
    }
    return false;
}

int DeviceStorageApi::cancelCloudSavesForLive(const QString &uid) {
    const QString u = _normUid(uid);
    // The ids are collected first because the loop below removes records, and removing from the
    // hash while walking it would upset the iterator.
    QStringList jobs;
    for (auto it = _cloudSaves.cbegin(); it != _cloudSaves.cend(); ++it) {
        if (it->uid == u) jobs.append(it.key());
    }
    for (const QString &jobId : std::as_const(jobs)) {
        // Removed before the cancel goes out, so the job's poll ends at its
        // next step whatever the cloud answers.
        _cloudSaves.remove(jobId);
        appPrint(u"[CLOUD-JOB] live starts -> cancel cloud save job="_s + jobId);
        // Records are matched by the normalised number, while the URL gets the number as the
        // caller wrote it. The cancel runs detached, so the live view does not wait for the cloud.
        startDetached(cancelForLive(uid, jobId));
    }
    // The number of saves released here, not of cancels the cloud has confirmed.
    return int(jobs.size());
}

void DeviceStorageApi::_resetMediaJobsForTests() {
    // Emptying the table also ends polls still running, at their next step. The two poll times
    // keep whatever value they were given.
    _cloudSaves.clear();
    _cloudSaveRequesting.clear();
}

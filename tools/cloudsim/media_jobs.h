#pragma once

#include "http_wire.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace cloudsim {

class CloudSim;

// Failure codes of the media-job routes (besides the authorisation ones).
namespace mediacodes {
constexpr int deviceBusy = 1409;  // 409: the device is occupied by another terminal
constexpr int jobUnknown = 3404;  // 404: cancel, delete or downloaded mark of a job the cloud does not hold
// Answers to the device's upload of a job's file.
constexpr int uploadRefused = 3403;   // 403: not the job's upload token
constexpr int uploadOffset = 3409;    // 409: the part does not start where the received bytes end
constexpr int uploadJobEnded = 3410;  // 409: the job is no longer active (cancelled, failed, ready)
}  // namespace mediacodes

// One cloud media job: the cloud's copy of one device file. Tests may change
// any field through MediaJobStore::job(); the next answer carries it.
struct SimMediaJob {
    QString uid;    // the device number as the request path named it
    QString jobId;  // "mj0001", "mj0002", ... in order of creation
    QString source = QStringLiteral("tf");
    QString path;
    // "queued", "uploading", "processing", "ready", "failed", "cancelled"
    QString status = QStringLiteral("queued");
    qint64 totalSize = 0;
    qint64 receivedBytes = 0;
    QString message;
    QString fileName;  // the part of the path after its last "/"
    bool isVideo = false;
    QString storageBackend = QStringLiteral("cos");
    QString kind = QStringLiteral("download");
    qint64 expireAt = 0;  // seconds since the epoch; 0: never
    bool kept = false;    // set by a creating request with the purpose "cloud"
    // Filled in when the job turns ready (see MediaJobStore::fileBaseUrl);
    // none leaves the member out of the answer.
    std::optional<QString> downloadUrl;
    std::optional<QString> streamUrl;
    std::optional<QString> thumbnailUrl;

    QString purpose;            // of the request that created it; empty when none
    QByteArray createBody;      // that request's body, as sent
    QJsonValue lastAppFlag;     // "app_flag" of the last create or cancel that named it
    int downloadedMarks = 0;    // POST .../downloaded received

    // What the device uploaded (with device uploads on): the file's bytes so
    // far, and the secret its upload must carry.
    QByteArray content;
    QString uploadToken;
    int uploadAsks = 0;  // "upload_media" commands sent to the device for it

    bool isActive() const;
    // The "media" object of the answers.
    QJsonObject toJson() const;
};

// One request to a media-job route, as the store saw it (the sim's journal
// holds the raw request too).
struct MediaCall {
    QByteArray method;
    // "cache", "status", "get", "list", "cancel", "delete", "downloaded"
    QString action;
    QString uid;    // from the path
    QString jobId;  // from the path; empty for cache, status and list
    QueryList query;
    QByteArray body;
};

// The simulated cloud's media jobs, per device. By default a job moves only
// when the test says so (advance, setStatus), or, with auto-advance on, one
// step per status or by-id lookup, so every progression is deterministic.
// With device uploads on, it moves as the real cloud's does: the device is
// asked to upload the file, and the parts it sends take the job from
// "queued" through "uploading" to "ready"; the bytes are then served at the
// job's download_url.
class MediaJobStore {
public:
    explicit MediaJobStore(CloudSim &sim) : _sim(sim) {}

    // --- jobs ---
    // Adds a job as a creating request would (without a request).
    SimMediaJob &create(const QString &uid, const QString &source, const QString &path, qint64 size,
                        const QString &purpose = {});
    SimMediaJob *job(const QString &jobId);
    // Jobs in order of creation; those of one device when `uid` is given.
    QList<SimMediaJob> jobs(const QString &uid = {}) const;
    // The newest job of the device for that file, or null.
    SimMediaJob *find(const QString &uid, const QString &source, const QString &path);
    // queued -> uploading (half received) -> ready (all received, URLs set);
    // processing -> ready; other statuses stay. Returns the new status
    // (empty for an unknown job).
    QString advance(const QString &jobId);
    // Any status; "ready" also fills the received bytes and the URLs.
    void setStatus(const QString &jobId, const QString &status);
    // With it on, every status or by-id lookup of a job advances it one step
    // before the answer.
    void setAutoAdvance(bool on) { _autoAdvance = on; }
    // The cloud loses the job: lookups answer code 0 without a job ("media":
    // null), list leaves it out, cancel/delete/downloaded answer 404/3404.
    void forget(const QString &jobId);

    // --- uploads by the device ---
    // With it on, a creating request that makes a job, or that hands out
    // again a job still "queued", asks the job's device to upload the file:
    // {"cmd": "upload_media", "job_id", "source", "path", "upload_url",
    // "upload_token"} on devices/<device id>/down/cmd, through the cloud's
    // broker link (the device must be bound with a broker record). The
    // device POSTs the file in parts to upload_url (see README.md).
    void setDeviceUploads(bool on) { _deviceUploads = on; }
    bool deviceUploads() const { return _deviceUploads; }
    // The upload URL handed to devices: base + "/api/device/media/<job>/upload".
    // Default base: the cloud's own https://address:port.
    void setUploadBaseUrl(const QString &base) { _uploadBase = base; }
    QString uploadUrl(const QString &jobId) const;

    // --- scripted answers ---
    // The next lookups (status or by id) of this job, one entry per lookup:
    // "" answers without a job, anything else answers the job with that
    // status (the status is stored). Afterwards the store answers as usual.
    void scriptLookups(const QString &jobId, const QStringList &answers);
    // While busy, creating requests of the device answer 409 with code 1409
    // and this message (empty message: "设备正被另一台终端占用").
    void setDeviceBusy(const QString &uid, bool busy, const QString &message = {});
    // Creating requests answer code 0 without "media" (the job is still made).
    void setCacheOmitsMedia(bool omit) { _cacheOmitsMedia = omit; }

    // --- URLs of ready jobs ---
    // download_url = base + "/media/<job>/<file name>", stream_url (videos
    // only) = base + "/stream/<job>/<file name>", name percent-encoded. The
    // default base is empty: paths on the cloud host.
    void setFileBaseUrl(const QString &base) { _fileBase = base; }
    QString fileBaseUrl() const { return _fileBase; }

    // --- what arrived ---
    QList<MediaCall> calls() const { return _calls; }
    QList<MediaCall> calls(const QString &action) const;
    void clearCalls() { _calls.clear(); }

private:
    friend class CloudSim;

    HttpResponse handleCache(const HttpRequest &request, const QString &uid);
    HttpResponse handleStatus(const HttpRequest &request, const QString &uid);
    HttpResponse handleGet(const HttpRequest &request, const QString &uid, const QString &jobId);
    HttpResponse handleList(const HttpRequest &request, const QString &uid);
    HttpResponse handleAction(const HttpRequest &request, const QString &uid, const QString &jobId,
                              const QString &action);
    HttpResponse handleUpload(const HttpRequest &request, const QString &jobId);
    HttpResponse serveFile(const HttpRequest &request, const QString &jobId, const QString &name);
    void askDeviceToUpload(SimMediaJob &job);

    void record(const HttpRequest &request, const QString &action, const QString &uid, const QString &jobId = {});
    // The answer to a lookup of `job` (none: not found), after scripts and auto-advance.
    HttpResponse lookupAnswer(SimMediaJob *job);
    void fillReady(SimMediaJob &job);
    qsizetype indexOf(const QString &jobId) const;

    CloudSim &_sim;
    QList<SimMediaJob> _jobs;
    int _nextJob = 1;
    bool _autoAdvance = false;
    bool _cacheOmitsMedia = false;
    bool _deviceUploads = false;
    QString _fileBase;
    QString _uploadBase;
    QHash<QString, QStringList> _lookupScripts;     // job id -> answers still to give
    QHash<QString, QString> _busyDevices;           // uid -> message
    QList<MediaCall> _calls;
};

}  // namespace cloudsim

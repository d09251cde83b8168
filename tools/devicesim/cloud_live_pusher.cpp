/*
 * Streams a looping FLV clip to the address named in the app's presence frames, as a series of
 * POSTs. onMessage() decides whether a job starts, goes on or ends, and start() lays down the FLV
 * header and the first clip. From then on the timer's tick() adds the pictures that have come due
 * to _pending, and send() posts that buffer whenever no POST is under way. Bytes gathered during a
 * POST go out as soon as onReply() sees it accepted. stop() clears the job, completes its log
 * entry and emits pushEnded().
 */
#include "cloud_live_pusher.h"

#include "cloud_https.h"
#include "flv_tags.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace devicesim {

using cloudsim::FlvTag;

// Filled by setClip() and then shared as const, so a running push keeps its clip even when the
// camera is given a new one.
struct CloudLivePusher::Clip {
    std::optional<FlvTag> metadata;
    FlvTag sequenceHeader;
    QList<FlvTag> pictures;  // time stamps from 0
    qint64 durationMs = 0;   // one loop, the last picture's time included
};

namespace {

// Works on a copy, since the tags of the clip are shared and used again in each loop.
FlvTag at(FlvTag tag, qint64 ms) {
    tag.timestampMs = quint32(ms);
    return tag;
}

}  // namespace

CloudLivePusher::CloudLivePusher(DeviceSim &device, QObject *parent)
    : QObject(parent), _device(device), _client(std::make_unique<QNetworkAccessManager>()) {
    _tick.setInterval(100);
    connect(&_tick, &QTimer::timeout, this, &CloudLivePusher::tick);
    connect(&device, &DeviceSim::messageReceived, this, &CloudLivePusher::onMessage);
}

CloudLivePusher::~CloudLivePusher() {
    if (_inFlight) _inFlight->abort();
}

bool CloudLivePusher::setCaPath(const QString &path, QString *error) { return readCaCertificates(path, &_ca, error); }

bool CloudLivePusher::setClip(const QString &camera, const QByteArray &flv, QString *error) {
    auto fail = [error](const QString &why) {
        if (error) *error = why;
        return false;
    };
    QList<FlvTag> tags;
    if (!cloudsim::readFlvTags(flv, &tags)) return fail(QStringLiteral("not an FLV file"));
    auto clip = std::make_shared<Clip>();
    bool haveHeader = false;
    for (const FlvTag &tag : std::as_const(tags)) {
        // The first script tag and the first sequence header are kept; later ones do not replace
        // them.
        if (tag.type == FlvTag::script && !clip->metadata) {
            clip->metadata = tag;
        } else if (tag.isSequenceHeader() && !haveHeader) {
            clip->sequenceHeader = tag;
            haveHeader = true;
        } else if (tag.isPicture()) {
            clip->pictures.append(tag);
        }
    }
    if (!haveHeader || clip->pictures.isEmpty()) return fail(QStringLiteral("no H.264 pictures in the FLV"));
    // A decoder can only begin at a key frame, and each loop and camera switch begins with this
    // picture.
    if (!clip->pictures.first().isKeyFrame()) return fail(QStringLiteral("the first picture is no key frame"));
    // Moves the stamps to start at 0: 80, 120, 160 become 0, 40, 80.
    const qint64 first = clip->pictures.first().timestampMs;
    for (FlvTag &p : clip->pictures) p.timestampMs -= quint32(first);
    const qint64 last = clip->pictures.last().timestampMs;
    const qint64 n = clip->pictures.size();
    // Adds one average interval after the last picture, so that the next loop does not begin on
    // top of it: 0, 40, 80 gives 80 + 80 / 2 = 120. A single picture gets 40 ms, because with a
    // length of 0 the loop in tick() would never get past it.
    clip->durationMs = n > 1 ? last + last / (n - 1) : 40;
    _clips.insert(camera, clip);
    return true;
}

std::optional<LivePushLog> CloudLivePusher::push(const QString &jobId) const {
    // Searched from the newest, because a job that was "stopped" can be pushed again and then has
    // several entries.
    for (qsizetype i = _logs.size() - 1; i >= 0; --i)
        if (_logs[i].jobId == jobId) return _logs[i];
    return std::nullopt;
}

// The pointer leads into _logs and is good only until start() appends the next entry.
LivePushLog *CloudLivePusher::log(const QString &jobId) {
    for (qsizetype i = _logs.size() - 1; i >= 0; --i)
        if (_logs[i].jobId == jobId) return &_logs[i];
    return nullptr;
}

std::shared_ptr<const CloudLivePusher::Clip> CloudLivePusher::clipFor(const QString &camera) const {
    if (const auto it = _clips.constFind(camera); it != _clips.cend()) return *it;
    // Falls back to the clip stored under the empty name; null when there is none.
    return _clips.value(QString());
}

void CloudLivePusher::setMonitorState(const QString &state) {
    // onReply() calls this after each accepted piece, so an unchanged state must not publish a
    // status again.
    if (_device.state().monitorState == state) return;
    _device.state().monitorState = state;
    _device.publishStatus();
}

void CloudLivePusher::onMessage(const ReceivedMessage &message) {
    if (message.kind() != u"app_presence") return;
    const QJsonObject f = message.json();
    const int cmd = f.value(QStringLiteral("cmd")).toInt(0);
    const QJsonValue watching = f.value(QStringLiteral("watching_monitor"));
    const QString cam = f.value(QStringLiteral("monitor_cam")).toString();
    // Remembered even when the frame starts nothing; a running push changes over in tick().
    if (!cam.isEmpty()) _wantedCamera = cam;

    // Only a frame that carries the key can say the app is offline; a missing key says nothing.
    const bool appGone = f.contains(QStringLiteral("app_online")) && !f.value(QStringLiteral("app_online")).toBool();
    // Reasons to end win over reasons to start: "cmd" 1 together with "watching_monitor" false
    // stops the push.
    if (cmd == 2 || cmd == 4 || appGone || (watching.isBool() && !watching.toBool())) {
        if (_current) stop(QStringLiteral("stopped"));
        return;
    }
    const QString jobId = f.value(QStringLiteral("monitor_job_id")).toString();
    const QString url = f.value(QStringLiteral("monitor_rtmp_url")).toString();
    if (!(watching.toBool() || cmd == 1) || jobId.isEmpty() || url.isEmpty()) {
        // The app withdrew the monitor keys: nobody watches any more.
        if (_current && !f.contains(QStringLiteral("monitor_job_id"))) stop(QStringLiteral("stopped"));
        return;
    }
    if (_current && _current->jobId == jobId) return;  // the camera follows at the next batch
    if (_done.contains(jobId)) return;
    if (_current) stop(QStringLiteral("replaced"));
    start(jobId, url, qint64(f.value(QStringLiteral("monitor_media_seq")).toDouble()));
}

void CloudLivePusher::start(const QString &jobId, const QString &url, qint64 mediaSeq) {
    // Logged and announced before the checks, so that a refused push also has its entry and its
    // pair of signals.
    _logs.append(LivePushLog{jobId, url, mediaSeq, {}, 0, 0, 0, {}});
    _current = Job{jobId, url};
    emit pushStarted(jobId);
    if (!isLoopbackHttps(QUrl(url))) return stop(QStringLiteral("refused"));
    if (!clipFor(_wantedCamera)) return stop(QStringLiteral("noclip"));
    setMonitorState(QStringLiteral("rtmp_connecting"));
    _pending = cloudsim::flvHeader(0x01);
    _lastOutMs = 0;
    // The clock starts with the stream, so elapsed time and outgoing time stamps share the same
    // zero.
    _clock.start();
    beginClip(_wantedCamera, 0);
    // Called once directly, so the first piece does not wait for a timer interval.
    tick();
    _tick.start();
}

// The clip of `camera` from its first (key) picture on, its header first,
// its time stamps going on from `atMs` in the pushed stream.
void CloudLivePusher::beginClip(const QString &camera, quint32 atMs) {
    _camera = camera;
    _clip = clipFor(camera);
    _next = 0;
    _baseMs = atMs;
    if (_clip->metadata && _pending.size() <= 13) _pending += at(*_clip->metadata, atMs).bytes();
    // Repeated at each camera change, since the decoder needs the settings of the new clip before
    // its pictures.
    _pending += at(_clip->sequenceHeader, atMs).bytes();
    if (LivePushLog *l = log(_current->jobId)) l->cameras.append(camera);
}

void CloudLivePusher::tick() {
    if (!_current || !_clip) return;
    // A wanted camera that has no clip leaves the current one on the air.
    if (_wantedCamera != _camera && clipFor(_wantedCamera)) {
        // The new clip follows one average interval after the last picture sent, so time stamps
        // keep rising: with 120 ms for 3 pictures and the last at 200, it starts at 240.
        const qint64 interval = _clip->durationMs / qMax<qsizetype>(1, _clip->pictures.size());
        beginClip(_wantedCamera, quint32(_lastOutMs + interval));
    }
    LivePushLog *l = log(_current->jobId);
    const qint64 now = _clock.elapsed();
    while (true) {
        const FlvTag &picture = _clip->pictures[_next];
        const qint64 outMs = _baseMs + picture.timestampMs;
        // Everything due by now goes into the buffer, also after a late tick. With a base of 120,
        // the picture at 40 is due at 160 and waits if the clock shows 150.
        if (outMs > now) break;
        _pending += at(picture, outMs).bytes();
        _lastOutMs = outMs;
        ++l->pictures;
        if (picture.isKeyFrame()) ++l->keyFrames;
        // The loop goes on in stream time: after the picture at 80 of a 120 ms clip the base rises
        // from 0 to 120, and the first picture is due at 120.
        if (++_next == _clip->pictures.size()) {
            _next = 0;
            _baseMs += _clip->durationMs;
        }
    }
    send();
}

void CloudLivePusher::send() {
    // One POST at a time keeps the pieces in order at the receiver.
    if (!_current || _inFlight || _pending.isEmpty()) return;
    QNetworkRequest request = cloudRequest(QUrl(_current->url), _ca);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("video/x-flv"));
    // Takes the buffer and leaves it empty, so that ticks during the POST collect the next piece.
    _inFlight = _client->post(request, std::exchange(_pending, {}));
    QNetworkReply *reply = _inFlight;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onReply(reply); });
}

void CloudLivePusher::onReply(QNetworkReply *reply) {
    reply->deleteLater();
    // A reply that stop() aborted is no longer the one in flight, and its result must not touch a
    // newer job.
    if (reply != _inFlight) return;
    _inFlight = nullptr;
    if (!_current) return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
    // An answer without a "code", or one that is not JSON, reads as -1 and counts as a failure.
    if (status == 200 && answer.value(QStringLiteral("code")).toInt(-1) == 0) {
        ++log(_current->jobId)->posts;
        setMonitorState(QStringLiteral("rtmp_streaming"));
        send();
        return;
    }
    stop(refusedPostOutcome(*reply, status));
}

// Every outcome except "stopped" bars the job id from starting again, "replaced" and "noclip"
// included.
void CloudLivePusher::stop(const QString &outcome) {
    if (!_current) return;
    const QString jobId = _current->jobId;
    // Cleared early, so that a nested call returns at the check above.
    _current.reset();
    // A job the app ended may be named again by a later mon_on; one the cloud
    // ended or refused is over for good.
    if (outcome != u"stopped") _done.insert(jobId);
    _tick.stop();
    _pending.clear();
    _clip.reset();
    if (_inFlight) {
        // abort() emits finished() right away; with _inFlight already null, onReply() only
        // disposes of the reply.
        QNetworkReply *reply = std::exchange(_inFlight, nullptr);
        reply->abort();
    }
    setMonitorState(QStringLiteral("idle"));
    LivePushLog *l = log(jobId);
    l->outcome = outcome;
    emit pushEnded(*l);
}

}  // namespace devicesim

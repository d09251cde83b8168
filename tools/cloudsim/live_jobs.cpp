// The live service of the simulated cloud: device pushes in, viewers out.
#include "live_jobs.h"

#include "cloud_sim.h"

#include <QDateTime>
#include <QHostAddress>
#include <QTcpSocket>

namespace cloudsim {

namespace {

// A viewer that reads this far behind is cut off, as a CDN drops a client
// that does not keep up, rather than holding the stream in memory.
constexpr qint64 maxViewerBacklog = 8 * 1024 * 1024;
// A group of pictures longer than this is not kept whole for late viewers.
constexpr qsizetype maxGopTags = 600;

}  // namespace

struct LiveJobStore::Live {
    SimLiveJob job;
    QString key;
    FlvTagReader reader;
    std::optional<FlvTag> metadata;
    std::optional<FlvTag> sequenceHeader;
    QList<FlvTag> gop;  // from the last key frame on
    QList<QPointer<QTcpSocket>> viewers;
};

LiveJobStore::LiveJobStore(CloudSim &sim) : _sim(sim) {}

LiveJobStore::~LiveJobStore() = default;

QString LiveJobStore::pushUrl(const QString &jobId) const {
    const auto it = _live.constFind(jobId);
    if (it == _live.cend()) return {};
    const QHostAddress address = _sim.serverAddress();
    const QString host =
        address.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + address.toString() + u']' : address.toString();
    return QStringLiteral("https://%1:%2/api/device/live/%3/%4").arg(host).arg(_sim.serverPort()).arg(jobId, (*it)->key);
}

QString LiveJobStore::begin(const QString &uid, const QString &jobId, qint64 mediaSeq) {
    for (const QString &id : std::as_const(_order))
        if (_live.value(id)->job.uid == uid) end(id);
    auto live = std::make_shared<Live>();
    live->job.uid = uid;
    live->job.jobId = jobId;
    live->job.mediaSeq = mediaSeq;
    live->key = CloudSim::newToken();
    _live.insert(jobId, live);
    _order.append(jobId);
    return pushUrl(jobId);
}

void LiveJobStore::end(const QString &jobId) {
    const std::shared_ptr<Live> live = _live.value(jobId);
    if (!live || live->job.ended) return;
    live->job.ended = true;
    for (const QPointer<QTcpSocket> &viewer : std::as_const(live->viewers))
        if (viewer) viewer->disconnectFromHost();  // after what was written has gone
    live->viewers.clear();
    live->gop.clear();
    if (live->job.ready) announce(*live, QStringLiteral("css_stopped"));
    emit jobEnded(jobId);
}

std::optional<SimLiveJob> LiveJobStore::job(const QString &jobId) const {
    const std::shared_ptr<Live> live = _live.value(jobId);
    if (!live) return std::nullopt;
    return live->job;
}

QList<SimLiveJob> LiveJobStore::jobs() const {
    QList<SimLiveJob> out;
    for (const QString &id : _order) out.append(_live.value(id)->job);
    return out;
}

int LiveJobStore::viewers(const QString &jobId) const {
    const std::shared_ptr<Live> live = _live.value(jobId);
    if (!live) return 0;
    int n = 0;
    for (const QPointer<QTcpSocket> &v : live->viewers)
        if (v && v->state() == QAbstractSocket::ConnectedState) ++n;
    return n;
}

void LiveJobStore::reset() {
    for (const QString &id : std::as_const(_order)) end(id);
    _live.clear();
    _order.clear();
}

// The cloud's word to the device's topics, where the apps' sessions and
// presence links listen: {"msg_type", "uid"} and, for whoever checks, the
// job and its media sequence.
void LiveJobStore::announce(const Live &live, const QString &msgType) {
    const DeviceMqtt *device = _sim.deviceMqtt(live.job.uid);
    if (!device || device->deviceId.isEmpty()) return;
    QJsonObject message = CloudSim::pushMessage(msgType, live.job.uid);
    message.insert(QStringLiteral("job_id"), live.job.jobId);
    message.insert(QStringLiteral("monitor_media_seq"), double(live.job.mediaSeq));
    _sim.publishPush(device->deviceId, message);
}

void LiveJobStore::take(Live &live, const FlvTag &tag) {
    ++live.job.tags;
    if (tag.type == FlvTag::script) {
        if (!live.metadata) live.metadata = tag;
        return;
    }
    if (tag.type != FlvTag::video) return;  // the device pushes no sound
    if (tag.isSequenceHeader()) {
        // A new camera's pictures start with their own header and key frame.
        live.sequenceHeader = tag;
        live.gop.clear();
    } else if (tag.isPicture()) {
        if (tag.isKeyFrame()) {
            ++live.job.keyFrames;
            live.gop.clear();
        }
        if (live.gop.isEmpty() && !tag.isKeyFrame()) return;  // nothing to decode it from yet
        if (live.gop.size() < maxGopTags) live.gop.append(tag);
    } else {
        return;
    }
    const QByteArray bytes = tag.bytes();
    for (qsizetype i = live.viewers.size() - 1; i >= 0; --i) {
        QTcpSocket *viewer = live.viewers[i];
        if (!viewer || viewer->state() != QAbstractSocket::ConnectedState) {
            live.viewers.removeAt(i);
        } else if (viewer->bytesToWrite() > maxViewerBacklog) {
            viewer->abort();
            live.viewers.removeAt(i);
        } else {
            viewer->write(bytes);
        }
    }
    if (tag.isKeyFrame() && !live.job.ready) {
        live.job.ready = true;
        live.job.readyAtMs = QDateTime::currentMSecsSinceEpoch();
        announce(live, QStringLiteral("css_ready"));
        emit jobReady(live.job.jobId);
    }
}

// One piece of the device's push: FLV bytes, the first piece beginning with
// the header. Pieces need not end on a tag boundary.
HttpResponse LiveJobStore::handlePush(const HttpRequest &request, const QString &jobId, const QString &key) {
    const std::shared_ptr<Live> live = _live.value(jobId);
    if (!live || live->key != key)
        return HttpResponse::envelope(403, livecodes::pushRefused, QStringLiteral("推流地址无效"));
    if (live->job.ended)
        return HttpResponse::envelope(409, livecodes::jobEnded, QStringLiteral("直播任务已结束"));
    // A device that pushes the job anew (after a stop of its own) starts
    // with the header again, as a publisher that reconnects would.
    if (live->reader.headerSeen() && live->reader.pendingBytes() == 0 && request.body.startsWith("FLV\x01"))
        live->reader = FlvTagReader();
    QList<FlvTag> tags;
    if (!live->reader.feed(request.body, &tags))
        return HttpResponse::envelope(400, codes::badRequest, QStringLiteral("推流数据不是 FLV"));
    ++live->job.pushes;
    for (const FlvTag &tag : std::as_const(tags)) take(*live, tag);
    return HttpResponse::ok({{QStringLiteral("received_tags"), live->job.tags},
                             {QStringLiteral("ready"), live->job.ready}});
}

// The job's play address, "/live/<job>.flv" with the viewer's user_token.
// Before the push is ready, and after the job ended, there is nothing
// there: what a CDN answers for a stream it does not have.
HttpResponse LiveJobStore::handlePlay(const HttpRequest &request, const QString &fileName) {
    if (!fileName.endsWith(u".flv")) return HttpResponse::plainNotFound();
    const QString jobId = fileName.chopped(4);
    const std::shared_ptr<Live> live = _live.value(jobId);
    if (!live || !live->job.ready || live->job.ended) return HttpResponse::plainNotFound();
    const SimUser *user = _sim.userByToken(request.queryValue(QStringLiteral("user_token")).value_or(QString()));
    if (!user || user->disabled || !user->boundUids.contains(live->job.uid))
        return HttpResponse::envelope(403, codes::tokenInvalid, QStringLiteral("登录已失效，请重新登录"));
    HttpResponse r;
    r.contentType = "video/x-flv";
    r.extraHeaders.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-cache")));
    if (request.method != "HEAD") {
        ++live->job.viewersServed;
        r.stream = [this, jobId](QTcpSocket *socket) { addViewer(jobId, socket); };
    }
    return r;
}

// A new viewer gets the header, the metadata, the sequence header and the
// pictures since the last key frame, then the stream as it comes in.
void LiveJobStore::addViewer(const QString &jobId, QTcpSocket *socket) {
    const std::shared_ptr<Live> live = _live.value(jobId);
    if (!live || live->job.ended) {
        socket->disconnectFromHost();
        return;
    }
    QByteArray start = flvHeader(0x01);  // pictures only: sound is not passed on
    if (live->metadata) start += live->metadata->bytes();
    if (live->sequenceHeader) start += live->sequenceHeader->bytes();
    for (const FlvTag &tag : std::as_const(live->gop)) start += tag.bytes();
    socket->write(start);
    live->viewers.append(socket);
}

void CloudSim::installLiveRoutes() {
    LiveJobStore *store = _liveJobs.get();
    const QString pushPattern = QStringLiteral("/api/device/live/*/*");
    addPatternRoute("POST", pushPattern, [store, pushPattern](const HttpRequest &r) {
        const QStringList s = *matchPattern(pushPattern, r.path);
        return store->handlePush(r, s[0], s[1]);
    });
    const QString playPattern = QStringLiteral("/live/*");
    addPatternRoute("GET", playPattern, [store, playPattern](const HttpRequest &r) {
        return store->handlePlay(r, matchPattern(playPattern, r.path)->at(0));
    });
}

}  // namespace cloudsim

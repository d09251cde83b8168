#pragma once

// The cloud's live service behind the live-monitor jobs: the device pushes
// its live stream (FLV) to the job's push address, the cloud tells the
// device's topics "css_ready" once the first key frame is in, and serves the
// stream at the job's play address to every viewer, each starting at a key
// frame. On only with `setDeviceLive(true)` (the program's --device-live);
// otherwise the jobs answer as scripted and nothing is served.

#include "flv_tags.h"
#include "http_wire.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class QTcpSocket;

namespace cloudsim {

class CloudSim;

namespace livecodes {
constexpr int pushRefused = 4403;  // no such job, or the wrong push key
constexpr int jobEnded = 4409;     // the job was stopped or replaced
}  // namespace livecodes

// What the cloud saw of one live job.
struct SimLiveJob {
    QString uid;
    QString jobId;
    qint64 mediaSeq = 0;
    int pushes = 0;     // push requests taken
    int tags = 0;       // tags taken
    int keyFrames = 0;  // key pictures taken
    bool ready = false;  // the first key frame came in and css_ready went out
    qint64 readyAtMs = 0;
    int viewersServed = 0;  // play requests answered with the stream
    bool ended = false;
};

class LiveJobStore : public QObject {
    Q_OBJECT
public:
    explicit LiveJobStore(CloudSim &sim);
    ~LiveJobStore() override;

    void setDeviceLive(bool on) { _deviceLive = on; }
    bool deviceLive() const { return _deviceLive; }

    // A job of the device begins: its earlier ones end. Gives the push
    // address handed out as the job's "monitor_rtmp_url".
    QString begin(const QString &uid, const QString &jobId, qint64 mediaSeq);
    // Pushes are refused from now on and the viewers' streams end; a job
    // that was ready is reported "css_stopped".
    void end(const QString &jobId);
    QString pushUrl(const QString &jobId) const;

    std::optional<SimLiveJob> job(const QString &jobId) const;
    QList<SimLiveJob> jobs() const;
    // Viewers whose stream is open now.
    int viewers(const QString &jobId) const;
    void reset();

signals:
    void jobReady(const QString &jobId);
    void jobEnded(const QString &jobId);

private:
    friend class CloudSim;
    struct Live;

    HttpResponse handlePush(const HttpRequest &request, const QString &jobId, const QString &key);
    HttpResponse handlePlay(const HttpRequest &request, const QString &fileName);
    void addViewer(const QString &jobId, QTcpSocket *socket);
    void take(Live &live, const FlvTag &tag);
    void announce(const Live &live, const QString &msgType);

    CloudSim &_sim;
    bool _deviceLive = false;
    QHash<QString, std::shared_ptr<Live>> _live;
    QStringList _order;  // job ids in the order they began
};

}  // namespace cloudsim

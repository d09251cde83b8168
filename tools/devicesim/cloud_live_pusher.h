#pragma once

// The device's push of its live picture to the cloud's live service. The app
// tells the device which job to push through its presence frame
// (down/app_presence): "watching_monitor" true (or the command mon_on, "cmd"
// 1) with "monitor_job_id", "monitor_media_seq" and the push address
// "monitor_rtmp_url", and the camera in "monitor_cam". The device then sends
// its stream as FLV (H.264 pictures, in real time) in pieces: POSTs of FLV
// bytes to the push address, the first beginning with the FLV header, one at
// a time. Its status reports "monitor_state" "rtmp_connecting", then
// "rtmp_streaming" once the cloud took a piece, and "idle" when it stops:
// on "watching_monitor" false, mon_off ("cmd" 2), the media stop ("cmd" 4),
// an app that went offline, the monitor keys withdrawn, or when the cloud
// refuses the job (stopped or replaced there). A job the cloud ended is not
// pushed again, however often the app's frame still names it. Written from
// the description of the wire; it never includes the client's code.

#include "device_sim.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSslCertificate>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace devicesim {

// What became of one push, as the device saw it.
struct LivePushLog {
    QString jobId;
    QString url;
    qint64 mediaSeq = 0;
    QStringList cameras;  // the cameras shown, in order
    int posts = 0;        // pieces the cloud took
    int pictures = 0;     // pictures sent
    int keyFrames = 0;    // key pictures among them
    // "" while pushing; "stopped" (the app ended it), "replaced" (the app
    // named another job), "ended" (the cloud ended the job), "refused" (the
    // cloud refused the address, or it is not loopback), "noclip",
    // "error: <text>".
    QString outcome;
};

class CloudLivePusher : public QObject {
    Q_OBJECT
public:
    // Follows the presence frames `device` receives and reports through its
    // status.
    explicit CloudLivePusher(DeviceSim &device, QObject *parent = nullptr);
    ~CloudLivePusher() override;

    // The CA (PEM) the cloud's certificate chains to; the cloud is always
    // verified.
    bool setCaPath(const QString &path, QString *error = nullptr);
    // The live picture of a camera by its wire name ("front", "back",
    // "left_repeater", ...; empty: every camera without a clip of its own):
    // an FLV file of H.264 pictures that starts with a key frame. It plays in
    // a loop, at the pace of its time stamps.
    bool setClip(const QString &camera, const QByteArray &flv, QString *error = nullptr);
    bool hasClips() const { return !_clips.isEmpty(); }
    // How often what is due goes out (default 100 ms).
    void setBatchMs(int ms) { _tick.setInterval(qMax(10, ms)); }

    QList<LivePushLog> pushes() const { return _logs; }
    std::optional<LivePushLog> push(const QString &jobId) const;
    bool pushing() const { return bool(_current); }
    QString camera() const { return _camera; }

signals:
    void pushStarted(const QString &jobId);
    void pushEnded(const devicesim::LivePushLog &log);

private:
    struct Clip;
    struct Job {
        QString jobId, url;
    };

    void onMessage(const ReceivedMessage &message);
    void start(const QString &jobId, const QString &url, qint64 mediaSeq);
    void stop(const QString &outcome);
    void tick();
    void send();
    void onReply(QNetworkReply *reply);
    void beginClip(const QString &camera, quint32 atMs);
    std::shared_ptr<const Clip> clipFor(const QString &camera) const;
    LivePushLog *log(const QString &jobId);
    void setMonitorState(const QString &state);

    DeviceSim &_device;
    std::unique_ptr<QNetworkAccessManager> _client;
    QList<QSslCertificate> _ca;
    QHash<QString, std::shared_ptr<const Clip>> _clips;
    QTimer _tick;
    std::optional<Job> _current;
    QSet<QString> _done;  // jobs that ended: never pushed again
    QString _camera = QStringLiteral("front");
    QString _wantedCamera = QStringLiteral("front");
    // The clip on the air, the next picture of it and where its time
    // stamps land in the pushed stream.
    std::shared_ptr<const Clip> _clip;
    qsizetype _next = 0;
    qint64 _baseMs = 0;
    qint64 _lastOutMs = 0;
    QElapsedTimer _clock;
    QByteArray _pending;
    QNetworkReply *_inFlight = nullptr;
    QList<LivePushLog> _logs;
};

}  // namespace devicesim

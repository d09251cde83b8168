#pragma once

// The device's live video over the peer-to-peer path: on the app's "start"
// packet of a "live" session it sends an H.264 or H.265 elementary stream
// frame by frame at the clip's rate, each frame cut into chunks behind a 13-byte
// header (frame sequence, timestamp, flags with the key bit and the camera
// epoch, chunk count, chunk index; integers big-endian). It resends the
// chunks a live ack asks for, begins a new epoch with a key frame on "cam",
// and stops on "lStop" or "abort". With a clip per camera, the request's
// "cam" picks the clip a session starts with and "cam" switches to the
// camera's clip. Scripts make it restart its numbering, fall silent, send
// keep-alives without video, or abort.
//
// It rides on a `PeerSim` (its packets and its sealed send) and shares no
// code with the client.

#include "peer_sim.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <map>
#include <optional>

namespace devicesim {

struct LiveClipFrame {
    QByteArray bytes;  // Annex B, parameter sets included before a key picture
    bool key = false;
};

// The pictures of an Annex B H.264 (or, with `hevc`, H.265) stream with one
// slice per picture.
QList<LiveClipFrame> splitLiveClip(const QByteArray &annexB, bool hevc = false);

struct LiveSenderScript {
    int chunkBytes = 1000;
    int frameIntervalMs = 40;
    quint32 firstSeq = 1;
    // Frame headers carry the camera epoch (a device that knows epochs).
    bool epochs = true;
    // Never answers "start" (the app's start times out).
    bool ignoreStart = false;
    // After this many frames: renumber from `restartSeq` (a device restart).
    int restartAfterFrames = -1;
    quint32 restartSeq = 10;
    // After this many frames: send nothing at all any more.
    int silentAfterFrames = -1;
    // After this many frames: send only a hello every 500 ms, no video.
    int keepaliveOnlyAfterFrames = -1;
    // After this many frames: send "abort" with `abortReason` once, then go on.
    int abortAfterFrames = -1;
    quint8 abortReason = 5;
    // Loop the clip (else the stream ends after its last frame).
    bool loop = true;
    // Frames kept for resends.
    int historyFrames = 128;
};

class PeerLiveSender : public QObject {
    Q_OBJECT
public:
    PeerLiveSender(PeerSim &peer, QList<LiveClipFrame> clip, QObject *parent = nullptr);
    ~PeerLiveSender() override;

    LiveSenderScript &script() { return _script; }

    // The clip of one camera ("front", "back", ...): a session whose request
    // names it starts with it, and a "cam" packet for it switches to it (from
    // its first key frame). A camera without a clip of its own gets the
    // clip given at construction (when that is empty, the clip in use).
    void setCameraClip(const QString &camera, QList<LiveClipFrame> clip);
    // The camera whose clip is being sent (empty: the clip given at construction).
    QString currentCamera() const { return _camera; }

    // Journal.
    int startsSeen() const { return _startsSeen; }
    int lStopsSeen() const { return _lStopsSeen; }
    int acksSeen() const { return _acksSeen; }
    int framesSent() const { return _framesSent; }
    int chunksSent() const { return _chunksSent; }
    int chunksResent() const { return _chunksResent; }
    // Resend requests for frames no longer kept.
    int resendsMissed() const { return _resendsMissed; }
    int abortsSent() const { return _abortsSent; }
    // Camera names and epochs of the "cam" packets, in order.
    QList<std::pair<QString, int>> cams() const { return _cams; }
    bool streaming() const { return _timer.isActive(); }
    int epoch() const { return _epoch; }
    // The buffered time of the last live ack's trailer (-1 without one).
    int lastPlayerBufferedMs() const { return _lastBufferedMs; }

    // Called when a frame's first chunk is handed to the socket (the
    // latency benchmark's start mark): frame sequence and clip index.
    std::function<void(quint32 seq, int clipIndex)> onFrameHanded;

signals:
    // A "p2p_live" session began sending, with the camera of its request.
    void sessionStarted(quint32 sessionId, const QString &camera);
    // A "cam" packet that began a new epoch (repeats of one are not told).
    void cameraSwitched(const QString &camera, int epoch);
    // "lStop" or "abort" ended the session's stream.
    void sessionEnded(quint32 sessionId);

private:
    struct Sent {
        QByteArray header;  // 9 bytes: seq, timestamp, flags
        QByteArray bytes;
        int count = 0;
    };

    void onPacket(const PeerReceived &packet);
    void begin(quint32 sessionId);
    void tick();
    void sendFrame();
    void sendChunk(const Sent &frame, int index);
    void resend(const QByteArray &lAck);
    bool isLiveSession(quint32 sessionId) const;
    std::optional<QJsonObject> requestOf(quint32 sessionId) const;
    void useCamera(const QString &camera);

    PeerSim &_peer;
    QList<LiveClipFrame> _clip;  // the one being sent
    QList<LiveClipFrame> _defaultClip;
    std::map<QString, QList<LiveClipFrame>> _cameraClips;
    QString _camera;
    LiveSenderScript _script;
    QTimer _timer;
    QElapsedTimer _clock;
    std::optional<quint32> _session;
    quint32 _nextSeq = 1;
    int _clipIndex = 0;
    bool _forceKey = false;
    int _epoch = 0;
    bool _ended = false;
    bool _aborted = false;
    qint64 _lastKeepaliveMs = 0;
    std::map<quint32, Sent> _history;

    int _startsSeen = 0;
    int _lStopsSeen = 0;
    int _acksSeen = 0;
    int _framesSent = 0;
    int _chunksSent = 0;
    int _chunksResent = 0;
    int _resendsMissed = 0;
    int _abortsSent = 0;
    int _lastBufferedMs = -1;
    QList<std::pair<QString, int>> _cams;
};

}  // namespace devicesim

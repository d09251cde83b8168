#pragma once

#include "core/error_guard.h"
#include "p2p/p2p_packet.h"
#include "stream/flv_mux.h"
#include "stream/ts_mux.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class ClockTimer;
class LoopbackStreamServer;
class P2pSession;
class QTcpSocket;
struct LoopbackStreamRequest;

// A state error of the live receiver: "already_started", "start_timeout".
class P2pLiveStateError : public AppException {
public:
    using AppException::AppException;
};

// What the receiver needs of its peer-to-peer session. The session itself is
// handed in through `ofSession`; tests hand in a path of their own, so that
// reception runs on the fake clock without sockets.
class P2pLiveLink {
public:
    virtual ~P2pLiveLink() = default;
    virtual bool send(P2pPacketType type, QByteArrayView payload = {}) = 0;
    virtual qint64 echoDelayMs() const = 0;
    // Header sequence of the last authentic packet received.
    virtual quint32 lastSeq() const = 0;
    virtual bool isClosed() const = 0;
    virtual void close() = 0;
    // Every packet goes to `onPacket`, the end of the stream to `onEnded`,
    // until `unlisten`.
    virtual void listen(std::function<void(const P2pPacket &)> onPacket, std::function<void()> onEnded) = 0;
    virtual void unlisten() = 0;
    // The session, when the link is one (the creator reads its answer and
    // sets its `onSocketError`).
    virtual P2pSession *session() { return nullptr; }

    // A link over a locked "live" session, which it owns and closes.
    static std::unique_ptr<P2pLiveLink> ofSession(std::unique_ptr<P2pSession> session);
};

// Receives the live video of one "live" session: asks the device to send,
// reassembles frames from their chunks, acknowledges every 20 ms with the
// missing chunks, releases frames in sequence order (dropping what cannot be
// completed in time), muxes them and writes that, as a chunked HTTP body, to
// the one player attached to its loopback endpoint. H.264 goes out as FLV on
// /live.flv; H.265 as MPEG-TS on /live.ts, because the player's FFmpeg reads
// no H.265 in FLV. The endpoint serves the path of the stream's codec only,
// so it answers nothing before the codec is known, and `start` hands out the
// URL only then.
// Everything runs on the thread's event loop; times are wall-clock
// milliseconds of the application clock.
class P2pLiveReceiver : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kStartResendMs = 200;
    static constexpr qint64 kStartTimeoutMs = 5000;
    // After the first live data, the time a frame has to name its codec.
    static constexpr qint64 kCodecTimeoutMs = 5000;
    static constexpr qint64 kAckTickMs = 20;
    static constexpr qint64 kStallTickMs = 1000;
    static constexpr qint64 kCamResendMs = 300;
    static constexpr int kMaxFrames = 64;
    static constexpr qint64 kPathSilentMs = 3000;
    static constexpr qint64 kNoVideoMs = 20000;
    static constexpr qsizetype kMaxClientQueue = 16 * 1024 * 1024;
    static constexpr qint64 kSeqRestartGap = 10000;

    P2pLiveReceiver(std::unique_ptr<P2pLiveLink> link, QString camera, QObject *parent = nullptr);
    ~P2pLiveReceiver() override;

    // Starts reception and the endpoint; returns the player's URL once live
    // data flows and a frame has named the codec (usually its first chunk):
    // "http://127.0.0.1:<port>/live.flv?t=<token>" for H.264, "/live.ts" in
    // its place for H.265. Raises P2pLiveStateError "already_started",
    // "start_timeout" (no data) or "codec_timeout" (data, but no parameter
    // set); an error binding the endpoint passes through.
    QCoro::Task<QString> start();
    QCoro::Task<> stop();
    void switchCamera(const QString &camera);

    void notePlayerPos(qint64 positionMs);
    std::optional<qint64> playerBufferedMs() const;
    std::optional<qint64> clientFedMs() const;

    P2pLiveLink &link() { return *_link; }
    const QString &camera() const { return _camera; }
    bool isStopped() const { return _stopped; }
    bool hasClient() const { return _client != nullptr; }
    const FlvMux &muxer() const { return _muxer; }
    // None until a frame names the codec; then fixed: true for H.265.
    std::optional<bool> isHevc() const { return _isHevc; }
    // Frames under assembly.
    int pendingFrames() const { return int(_frameStore.size()); }

    qint64 deviceBufMs = 0;
    std::function<void(qint64 silentMs)> onPathLost;
    std::function<void(qint64 withoutVideoMs)> onNoVideo;
    std::function<void(int reason)> onPeerAbort;

    qint64 rxPackets = 0;
    qint64 rxBytes = 0;
    qint64 framesOk = 0;
    qint64 framesDropped = 0;
    qint64 framesSkipped = 0;
    qint64 framesWritten = 0;
    qint64 dupChunks = 0;
    qint64 retxRequests = 0;
    // Live acks sent (tests and the benchmark read it).
    qint64 acksSent = 0;

private:
    struct Frame;
    struct Client;

    void _onPacket(const P2pPacket &packet);
    void _onLData(const QByteArray &payload);
    void _noteEpoch(int epoch);
    void _evictOldest();
    void _advance();
    void _dropped(const Frame &frame, const QString &reason, qint64 now);
    void _deliver(Frame &frame);
    void _tick();
    void _stallTick();
    void _teardown();
    void _completeFirstData();
    void _noteCodec(std::optional<bool> hevc);
    QCoro::Task<bool> _awaitStartSignal(qint64 timeoutMs);
    void _giveUpStart();
    qint64 _mediaTimeMs() const;

    void _onHttp(const LoopbackStreamRequest &request);
    void _writeClient(const QByteArray &tags, bool isKey);
    void _closeClient(const std::shared_ptr<Client> &client);
    void _add(const std::shared_ptr<Client> &client, const QByteArray &bytes);
    void _write(const std::shared_ptr<Client> &client, const QList<QByteArray> &pieces);
    void _onFlushed(const std::shared_ptr<Client> &client);
    void _detach(const std::shared_ptr<Client> &client, const QString &reason);
    void _finish(const std::shared_ptr<Client> &client);

    void _sendCam(int epoch);
    void _camTimerFired(int epoch);
    void _stopTimers();

    std::unique_ptr<P2pLiveLink> _link;
    QString _camera;
    FlvMux _muxer;
    TsMux _tsMuxer;
    std::optional<bool> _isHevc;
    std::map<qint64, std::unique_ptr<Frame>> _frameStore;
    std::unique_ptr<LoopbackStreamServer> _server;
    std::shared_ptr<Client> _client;
    bool _attaching = false;

    ClockTimer *_startTimer = nullptr;
    ClockTimer *_ackTimer = nullptr;
    ClockTimer *_stallTimer = nullptr;
    ClockTimer *_camTimer = nullptr;

    bool _started = false;
    bool _stopped = false;
    bool _firstData = false;
    class StartSignal;
    // The wait of `start` under way: for the first live data, then for the codec.
    StartSignal *_startSignal = nullptr;

    std::optional<qint64> _lastReleasedSeq;
    qint64 _highestSeq = -1;
    qint64 _newestFrameMs = 0;
    bool _waitKey = true;
    qint64 _lastPacketMs = 0;
    qint64 _lastDataMs = 0;
    bool _noVideoReported = false;
    qint64 _lastStallTickMs = 0;
    qint64 _statsMs = 0;
    qint64 _statsBytes = 0;
    qint64 _statsRetx = 0;
    bool _statsWritten = false;

    int _requestedEpoch = 0;
    bool _camPending = false;
    bool _epochAware = false;
    bool _camGaveUp = false;
    qint64 _camTapMs = 0;
    int _camResends = 0;

    std::weak_ptr<Client> _noteClient;
    qint64 _notePosMs = 0;
    qint64 _noteAtMs = 0;
};

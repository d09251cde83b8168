#pragma once

// The player screen's state without its widgets: one source (a downloaded
// file, a clip URL, or a device's live stream), the player it plays on (its
// own for a file or clip, the one process-wide live player for live), the
// first frame, the clip's position and length, the fit choice, leaving and
// teardown. The widgets (screens/player) read its fields, call its
// operations and redraw on `changed`.

#include "core/app_lifecycle.h"
#include "core/app_setting_values.h"
#include "core/hook_slot.h"
#include "hub/device_presence.h"
#include "models/tesla_clip_group.h"

#include <QByteArray>
#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class ClockTimer;
class EpochNotifier;
class MpvPlayer;
class QFile;
class QNetworkAccessManager;
class QNetworkReply;

// The screen's configuration: what to play and how it is embedded.
struct DeviceVideoPlayerPage {
    QString title;
    std::optional<QUrl> url;
    std::optional<QString> file;
    std::optional<QString> fileName;
    bool verifyDump = false;
    std::optional<QString> uid;
    bool live = false;
    std::optional<QString> monitorJobId;
    std::optional<int> monitorMediaSeq;
    std::optional<QString> monitorRtmpUrl;
    std::optional<TeslaCamera> camera;
    bool embedded = false;
    bool direct = false;
    bool viaCellular = true;
    std::function<void()> onStopLive;
    std::function<std::optional<qint64>()> liveEdgeMs;
    std::function<std::optional<qint64>()> deviceBufferMs;
    std::function<void(qint64)> onPlayerPosition;
    bool leapQuad = false;
};

// A real number that a zoom view and its badge share.
class ZoomNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    double value() const { return _value; }
    void set(double value) {
        if (_value == value) return;
        _value = value;
        emit changed(value);
    }
signals:
    void changed(double value);

private:
    double _value = 1.0;
};

class DeviceVideoPlayerPageState : public QObject {
    Q_OBJECT
public:
    explicit DeviceVideoPlayerPageState(DeviceVideoPlayerPage config, QObject *parent = nullptr);
    ~DeviceVideoPlayerPageState() override;

    // The process-wide live player, made on the first call and never freed.
    static MpvPlayer *_ensureSharedPlayer();
    // Whether the shared player's engine has reported ready (or the turn of
    // the loop after its creation has passed).
    static bool sharedPlayerReady();
    // Tests: the shared player as it is, without making one.
    static MpvPlayer *sharedPlayerIfMade();

    const DeviceVideoPlayerPage &config() const { return _config; }

    // Life steps. `start` when first shown; `updateConfig` when the embedding
    // screen passes a new configuration; `dispose` once, when it leaves.
    void start();
    void updateConfig(const DeviceVideoPlayerPage &config);
    void dispose();
    // Whether the screen is on display (the widget clears it when it goes).
    void setMounted(bool mounted) { _mounted = mounted; }
    bool mounted() const { return _mounted; }

    // Source classification.
    bool _isLiveMonitorStream() const { return _config.live; }
    bool _isClipPlayback() const;
    bool _isQuadMosaic() const { return (_config.leapQuad && _config.live) || _leapDvrName; }
    bool _livePortraitDefault() const { return _isQuadMosaic() ? false : _portrait; }
    bool _curFitContain() const;
    QString _fileScreenTag() const;
    qint64 _effDurationMs() const;
    std::optional<double> _clipAspect() const;
    // The picture shows whole (bars where the ratios differ), else fills.
    bool pictureContain() const;
    // Letterbox the view to the picture's ratio.
    bool letterbox() const;

    // Controls.
    void _seekRelative(qint64 offsetMs);
    // Pauses, or plays: from the start when the clip has played to its end.
    void _togglePlayPause();
    void toggleFit();
    void toggleShowTime();
    void setPortrait(bool portrait);
    void dragStart();
    void dragTo(qint64 ms);
    void dragEnd(qint64 ms);
    // Leaving: hides the picture, waits for two frames through `waitFrame`,
    // stops the player and waits 80 ms. True when the caller should pop.
    QCoro::Task<bool> _requestExit();
    std::function<QCoro::Task<>()> waitFrame;

    static QString _two(qint64 n);
    static QString _formatDuration(qint64 ms);
    // The text the error body shows (already translated).
    QString errorText() const;

    // Fields the screen reads (names of the screen's design).
    MpvPlayer *_player = nullptr;
    bool _ownsPlayer = false;
    std::optional<QString> _error;
    bool _brokenMedia = false;
    bool _opened = false;
    bool _hasFrame = false;
    bool _everHadFrame = false;
    bool _buffering = true;
    qint64 _firstFrameMs = -1;
    QString _fpsOverride = QStringLiteral("-");
    bool _disposed = false;
    bool _exitRequested = false;
    bool _hideVideo = false;
    TeslaCamera _camera = TeslaCamera::front;
    AppLiveStreamMode _streamMode = AppLiveStreamMode::fullFrames;
    std::optional<QDateTime> _captureTime;
    std::optional<qint64> _nameDurationMs;
    bool _leapDvrName = false;
    qint64 _positionMs = 0;
    qint64 _durationMs = 0;
    bool _playing = true;
    bool _dragging = false;
    bool _showTime = true;
    bool _fileFitContain = false;
    std::optional<bool> _liveFitOverride;
    bool _portrait = false;
    ZoomNotifier *_zoom = nullptr;
    bool _recorderGaveUp = false;
    // Monotonic ms since which the recorder writes nothing; none while it
    // writes.
    std::optional<qint64> _recorderSilentWatch;
    std::optional<TeslaCamera> _switchingTo;
    int _reconnectAttempts = 0;
    std::optional<QString> _replayName;
    QUrl _videoUri;

    // ---- the live engine: latency, reconnection, start-up waits, watches
    static constexpr qint64 kLiveTickMs = 2000;
    static constexpr qint64 kFirstFrameWatchdogMs = 10000;
    static constexpr qint64 kBufferingDelayMs = 3000;
    static constexpr qint64 kEscalateSpacingMs = 40000;
    static constexpr qint64 kCssWaitMs = 8000;
    static constexpr qint64 kWarmUpMs = 800;
    static constexpr qint64 kRecorderGiveUpMs = 240000;
    static constexpr qint64 kSwitchingHintMs = 2500;

    // How the live tick reads a libmpv property (as text, "?" when the read
    // fails). Tests replace it to feed cache times; "speed" is always set
    // on the real player.
    std::function<QString(const char *)> liveProperty;
    QString _readLiveProperty(const char *name) const;

    ClockTimer *_bufferingTimer = nullptr;
    ClockTimer *_firstFrameTimer = nullptr;
    ClockTimer *_liveTick = nullptr;
    ClockTimer *_reconnectTimer = nullptr;
    ClockTimer *_cssWaitTimer = nullptr;
    ClockTimer *_presenceTimer = nullptr;
    ClockTimer *_recorderTick = nullptr;
    ClockTimer *_linkWatchTimer = nullptr;
    ClockTimer *_switchingHintTimer = nullptr;
    ClockTimer *_surfaceDiagTimer = nullptr;
    int _tickCount = 0;
    QList<double> _cacheSamples;
    QList<qint64> _cacheSampleTimes;
    qint64 _lastCacheMs = -1;
    qint64 _lastDropCount = -1;
    double _liveRate = 1.0;
    bool _lagTrusted = false;
    int _lagHighTicks = 0;
    QString _reconnectReason;
    qint64 _lastEscalateMs = 0;
    bool _pushRestarting = false;
    int _pushRestarts = 0;
    int _streamingWaitRounds = 0;
    std::optional<qint64> _last404At;  // monotonic ms
    bool _rendererKicked = false;
    qint64 _lastLivePosMs = -1;
    qint64 _lastLivePosition = 0;
    bool _livePosAdvanced = false;
    QString _monitorJobId;
    qint64 _monitorMediaSeq = 0;
    QString _monitorRtmpUrl;
    // The one-shot signal of a running state wait and its answer.
    EpochNotifier *_cssWait = nullptr;
    std::optional<bool> _cssWaitResult;
    std::optional<QString> _localReplayName;
    std::optional<qint64> _localReplayPolledAt;  // monotonic ms
    bool _localReplayPolling = false;
    QList<bool> _linkSamples;
    bool _linkPoorShown = false;
    std::optional<qint64> _linkPoorSinceMs;
    bool _rebootHintShown = false;
    QString _lastSurfaceDiag;
    // The video surface as the widget sees it: its rectangle and its render
    // target's id (-1 with the software renderer). Set by the widget;
    // `surfaceChanged` is called by it when either changes.
    std::function<std::optional<QRectF>()> surfaceRect;
    std::function<std::optional<int>()> surfaceTextureId;
    void surfaceChanged();

    void _armFirstFrameWatchdog();
    void _armBufferingDelay();
    void _scheduleLiveReconnect(const QString &reason);
    QCoro::Task<> _escalatePushRestart(QString uid);
    void _setLiveRate();
    void _onPlayerCompleted(bool completed);
    void _onLivePosition(qint64 positionMs);
    static bool _isLiveErrorBenign(const QString &text);
    void _kickLiveRenderer(const QString &reason);
    // The reconnect delay of the n-th attempt for a reason.
    static qint64 reconnectDelayMs(const QString &reason, bool hasFrame, int attempt);
    static bool isPushingReason(const QString &reason);
    // One step of the 2 s live tick.
    void _liveTickStep();
    void _startLiveTick();
    void _onReconnectFire();
    QCoro::Task<> _reconnectFire();
    // Whether the reconnect of this attempt asks the device for a new push.
    bool _escalationDue(const QString &reason, int attempt, qint64 nowMs) const;

    bool _mcuPushIsAlive() const;
    QCoro::Task<bool> _waitForRtmpStreaming();
    QCoro::Task<bool> _awaitCssReadyOnce(QString uid);
    QCoro::Task<> _warmUpPlayEndpoint();
    void _startPresencePing();
    void _pingPresenceOnce();
    void _checkRecorderSource();
    void _pollLocalReplay();
    void _linkWatchTick();
    void _armSurfaceDiagnostics();
    void _unbindSurfaceDiagnostics();

    void _onLiveCameraTap(TeslaCamera camera);
    void _showSwitchingHint(TeslaCamera camera);
    void _clearSwitchingHintOnFrame();
    QString _camZh(TeslaCamera camera) const;
    QString _liveStallReasonText() const;
    // The replay notice's text; empty when none is shown.
    QString _replayOverlayText() const;
    // The presence arguments of a watching cloud view.
    PresencePing _watchingPing() const;
    // Lines of libmpv by how often they came since the last summary.
    QHash<QString, int> _mpvLogRepeats;
    qint64 _mpvLogFlushedAt = 0;
    // The open in progress has seen its own playback restart.
    bool _restartSeen = false;

    // The live-opening probe size for this screen's camera (bytes).
    int liveProbeSize() const;
    qint64 sinceOpenMs() const;

    // Listeners of the player (public for tests).
    void _onPlayerWidth(int width);
    void _onPlayerError(const QString &text);
    void _onMpvLog(const QString &level, const QString &prefix, const QString &text);
    void _flushMpvLogRepeats(bool force = false);
    // Whether a libmpv log line is an error notification of the player.
    static bool isPlayerErrorLine(const QString &level, const QString &prefix, const QString &text);
    static QCoro::Task<> _disposeOwnedPlayer(QPointer<MpvPlayer> player);

    // The stream dump check: fetches the URL into a file of the temporary
    // folder and counts MPEG-TS packets by PID as the bytes arrive.
    QNetworkAccessManager *_dumpClient = nullptr;
    QPointer<QNetworkReply> _dumpSub;
    QFile *_dumpSink = nullptr;
    std::optional<QString> _dumpPath;
    ClockTimer *_dumpTick = nullptr;
    std::optional<qint64> _dumpStartedAt;  // monotonic ms
    qint64 _dumpBytes = 0;
    qint64 _tsTotal = 0;
    qint64 _tsNull = 0;
    QMap<int, qint64> _pidCounts;
    QString _firstBytesHex;
    // The status line as a source text and its arguments, translated when
    // shown, so that a change of language reaches it too.
    QString _dumpStatusSource;
    QVariantList _dumpStatusArgs;
    QString _dumpStatus() const;
    void _setDumpStatus(const QString &source, const QVariantList &args = {});
    bool _dumpFinished = false;
    QByteArray _tsBuffer;
    bool _tsSynced = false;

    void _startVerifyDump(const QUrl &url);
    static bool _isCdnFlvUri(const QUrl &uri);
    void _feedTs(const QByteArray &bytes);
    void _closeDumpSink();
    static QString _fmtBytes(qint64 count);
    // The lines of the statistics view, already translated, in order.
    enum class DumpLineKind { heading, plain, warning, good };
    struct DumpLine {
        QString text;
        DumpLineKind kind;
    };
    QList<DumpLine> _dumpLines() const;
    // The PID counts as the log lines write them: "{256: 3, 4096: 1}".
    QString _pidCountsText() const;
    // The name of a dump of this moment ("monitor_dump_<ms>.flv" or ".ts").
    static QString _dumpFileName(qint64 wallMs, bool flv);
    // Removes this user's dumps older than a day from the temporary folder
    // (never through a link); the number removed. Safe on a worker thread.
    static int sweepOldDumps();

signals:
    void changed();
    // The player is made or borrowed, and nothing is open on it yet.
    void playerMade();

private:
    void _onDumpHead(bool atEnd = false);
    void _onDumpData();
    void _onDumpEnd();
    void _failDumpStart(const QString &failure);
    // Teardown of the dump check: the fetch ends, the file is closed (and
    // kept), the totals are logged once more.
    void _releaseDump();
    bool _dumpHeadSeen = false;
    bool _dumpRefused = false;
    int _dumpStatusCode = 0;
    QCoro::Task<> _initPlayer();
    QCoro::Task<> _openSource();
    // The file check, started before the engine so that its answer is there
    // when the source opens: the open then goes out at once, not after the
    // screen's first layout.
    std::optional<QFuture<bool>> _fileCheck;
    void _onPlaybackRestart();
    void _onLifecycle(AppLifecycleState state);
    void _onBackgroundTimeout();
    void _redraw() { emit changed(); }
    bool _alive() const { return !_disposed && _mounted; }
    void _finishCssWait(bool ok, const QString &cause, qint64 startedMs);
    void _stopLiveTimers();
    HookSlot<const QString &, const QString &>::Registration _cssHook;
    qint64 _cssWaitStartedMs = 0;

    DeviceVideoPlayerPage _config;
    qint64 _createdAtMs = 0;
    bool _mounted = true;
    ClockTimer *_backgroundCloseTimer = nullptr;
    QList<QMetaObject::Connection> _playerSubs;
    QMetaObject::Connection _lifecycleSub;
};

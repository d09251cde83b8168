#pragma once

// The player screen's state without its widgets: one source (a downloaded
// file, a clip URL, or a device's live stream), the player it plays on (its
// own for a file or clip, the one process-wide live player for live), the
// first frame, the clip's position and length, the fit choice, leaving and
// teardown. The widgets (screens/player) read its fields, call its
// operations and redraw on `changed`.

#include "core/app_lifecycle.h"
#include "core/app_setting_values.h"
#include "models/tesla_clip_group.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class ClockTimer;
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
    bool _recorderSilentWatch = false;
    std::optional<TeslaCamera> _switchingTo;
    int _reconnectAttempts = 0;
    std::optional<QString> _replayName;
    QUrl _videoUri;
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
    void _onPlaybackRestart();
    void _onLifecycle(AppLifecycleState state);
    void _onBackgroundTimeout();
    void _redraw() { emit changed(); }
    bool _alive() const { return !_disposed && _mounted; }

    DeviceVideoPlayerPage _config;
    qint64 _createdAtMs = 0;
    bool _mounted = true;
    ClockTimer *_backgroundCloseTimer = nullptr;
    QList<QMetaObject::Connection> _playerSubs;
    QMetaObject::Connection _lifecycleSub;
};

/*
 * Runs one playback page: a live camera view, a recorded clip, or a dump check without a player.
 * start() picks the mode, _initPlayer makes or borrows an engine and waits for it, and _openSource
 * gives it the address. Player signals then drive the page: the first picture width after a
 * playback restart marks the first frame, and error log lines stop a clip or schedule a live
 * reconnect. Live pages share a process-wide engine and clip pages own theirs, so dispose() ends
 * them differently. Coroutines may resume after the page is gone, hence the QPointer checks after
 * each wait.
 */
#include "playback/device_video_player_page_state.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/broken_media.h"
#include "core/epoch_notifier.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "hub/device_cloud_calls.h"
#include "hub/device_health_state.h"
#include "hub/device_live_state.h"
#include "hub/device_presence.h"
#include "models/app_settings_store.h"
#include "models/tesla_clip_name.h"
#include "platform/keep_screen_on.h"
#include "playback/media_probe.h"
#include "playback/mpv_player.h"

#include <QDateTime>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QTimer>
#include <QUrlQuery>
#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotimer.h>

#include <chrono>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

// The one live player of the process and its ready gate.
MpvPlayer *g_sharedPlayer = nullptr;
// True means that the shared engine's start has been answered, not that it succeeded: a failed
// start opens the gate too, so a waiting page goes on and reports the player's own error.
bool g_sharedReady = false;
bool g_lowLatencyApplied = false;

void openSharedGate() {
    if (!g_sharedReady) {
        g_sharedReady = true;
        // Waiters poll the gate; nothing else to wake.
    }
}

// The query values that are secrets (a cloud URL's account token, a
// hotspot URL's pair code) written as "***".
QString maskedUrl(const QUrl &url) {
    // Works on a copy, so the address that is really opened keeps its values.
    QUrl shown(url);
    QUrlQuery query(shown);
    for (const QString &key : {u"user_token"_s, u"t"_s})
        if (query.hasQueryItem(key)) {
            const QString value = query.queryItemValue(key);
            // Removing every entry of the key before adding one back means that a repeated key
            // leaves no second, readable value behind.
            query.removeAllQueryItems(key);
            query.addQueryItem(key, u"***"_s);
            Q_UNUSED(value);
        }
    shown.setQuery(query);
    return shown.toString();
}

// The key frame size of a camera's live picture, in KB, and its size text.
int keyFrameKb(bool leapQuad, TeslaCamera camera) {
    // The quad picture has one size whatever the camera; otherwise the front camera's key frame is
    // about twice that of the others. liveProbeSize() and the probe log line in _openSource both
    // build on these estimates.
    if (leapQuad) return 104;
    return camera == TeslaCamera::front ? 411 : 209;
}

QString pictureSize(bool leapQuad, TeslaCamera camera) {
    if (leapQuad) return u"1280x960"_s;
    return camera == TeslaCamera::front ? u"2896x1876"_s : u"1448x938"_s;
}

}  // namespace

// Takes the cached settings so that the page can be drawn at once; start() reads the stored ones
// later. No player, timer or signal connection is made here, so a page that is built but not
// started has nothing running.
DeviceVideoPlayerPageState::DeviceVideoPlayerPageState(DeviceVideoPlayerPage config, QObject *parent)
    : QObject(parent), _config(std::move(config)) {
    _createdAtMs = AppClock::source().monotonicMs();
    // Starting from now rather than 0 puts the first summary of repeated log lines at least 30
    // seconds after the page was made.
    _mpvLogFlushedAt = AppClock::source().monotonicMs();
    _zoom = new ZoomNotifier(this);
    _streamMode = AppSettingsStore::liveStreamModeCache();
    _fileFitContain = AppSettingsStore::fileFitContainCache();
    // Copied out of the config because a live push restart can replace the address and the
    // sequence while the config keeps its first values.
    _videoUri = _config.url.value_or(QUrl());
    _monitorJobId = _config.monitorJobId.value_or(QString());
    _monitorMediaSeq = _config.monitorMediaSeq.value_or(0);
    _monitorRtmpUrl = _config.monitorRtmpUrl.value_or(QString());
    _setDumpStatus(trMark(u"准备中…"_s));
    // The exit path waits through this replaceable hook, which by default sleeps for about one
    // frame at 60 Hz.
    waitFrame = []() -> QCoro::Task<> { co_await QCoro::sleepFor(16ms); };
}

// dispose() returns at once when it has already run, so an explicit call before destruction does
// no harm.
DeviceVideoPlayerPageState::~DeviceVideoPlayerPageState() { dispose(); }

// The first live page makes the engine, and later ones get the same pointer, possibly before its
// start has finished. Callers therefore have to await start() or the gate before using it.
MpvPlayer *DeviceVideoPlayerPageState::_ensureSharedPlayer() {
    if (g_sharedPlayer) return g_sharedPlayer;
    MpvPlayerSettings settings;
    settings.logLevel = u"warn"_s;
    // The low-latency settings are the engine's options, set on the worker
    // thread that makes it: none of them can land after an opening's own.
    for (const auto &[name, value] : mpvLowLatencyLiveSettings()) settings.options.append({QByteArray(name), QByteArray(value)});
    g_sharedPlayer = new MpvPlayer(settings);
    // The gate opens when the engine is there, or could not be made.
    auto *answer = new QFutureWatcher<bool>(g_sharedPlayer);
    // Both the watcher's parent and the connection's context are the player, not the page. The
    // answer still opens the gate when the page that asked for it is closed during the start. The
    // handler is connected before setFuture() so that a start that is already finished is not
    // missed.
    QObject::connect(answer, &QFutureWatcherBase::finished, g_sharedPlayer, [answer] {
        if (answer->result())
            g_lowLatencyApplied = true;
        else
            appPrint(u"[LIVE] shared player unavailable: "_s + g_sharedPlayer->error());
        openSharedGate();
        answer->deleteLater();
    });
    answer->setFuture(g_sharedPlayer->start());
    return g_sharedPlayer;
}

bool DeviceVideoPlayerPageState::sharedPlayerReady() { return g_sharedReady; }

MpvPlayer *DeviceVideoPlayerPageState::sharedPlayerIfMade() { return g_sharedPlayer; }

// A local file counts as a clip even if live is also set. Without a file, a clip is what is
// neither live nor a dump check.
bool DeviceVideoPlayerPageState::_isClipPlayback() const {
    if (_config.file) return true;
    if (_config.live) return false;
    return !_config.verifyDump;
}

bool DeviceVideoPlayerPageState::_curFitContain() const {
    if (!_config.live) return _fileFitContain;
    return _liveFitOverride.value_or(_livePortraitDefault());
}

// The object's address keeps the tags of two pages that exist at the same time apart, so each
// releases just its own hold on the screen.
QString DeviceVideoPlayerPageState::_fileScreenTag() const {
    return u"playback:"_s + QString::number(quintptr(this));
}

// The player's own duration wins once it is positive; until then the length read from the file
// name stands in. 0 means that the length is unknown, and _seekRelative then sets no upper limit.
qint64 DeviceVideoPlayerPageState::_effDurationMs() const {
    if (_durationMs > 0) return _durationMs;
    return _nameDurationMs.value_or(0);
}

// Empty until the player knows both sides of the picture, which also keeps the division away from
// a zero height.
std::optional<double> DeviceVideoPlayerPageState::_clipAspect() const {
    if (!_player || _player->videoWidth() <= 0 || _player->videoHeight() <= 0) return std::nullopt;
    return double(_player->videoWidth()) / double(_player->videoHeight());
}

// For a live view of a single camera the user's choice wins, and without one a portrait screen
// shows the whole picture. Quad mosaics are left to letterbox().
bool DeviceVideoPlayerPageState::pictureContain() const {
    if (_config.live && !_config.leapQuad) return _liveFitOverride.value_or(_portrait);
    return _isClipPlayback() && _fileFitContain && !_isQuadMosaic();
}

bool DeviceVideoPlayerPageState::letterbox() const {
    if (!_isQuadMosaic() || !_clipAspect()) return false;
    if (_config.live) return _liveFitOverride.value_or(false);
    return _isClipPlayback() && _fileFitContain;
}

qint64 DeviceVideoPlayerPageState::sinceOpenMs() const { return AppClock::source().monotonicMs() - _createdAtMs; }

// The key frame estimate plus a quarter, in bytes: the front camera gives 411 * 1024 * 5 / 4 =
// 526080, and the quad picture gives 133120.
int DeviceVideoPlayerPageState::liveProbeSize() const { return keyFrameKb(_config.leapQuad, _camera) * 1024 * 5 / 4; }

// Call once after construction. The name, camera and stored settings are read before _initPlayer
// starts, because the opening depends on them.
void DeviceVideoPlayerPageState::start() {
    _lifecycleSub = connect(&AppLifecycle::source(), &AppLifecycleSource::changed, this,
                            [this](AppLifecycleState state) { _onLifecycle(state); });
    if (_isClipPlayback()) {
        const bool stored = AppSettingsStore::loadFileFitContain();
        if (_alive() && stored != _fileFitContain) {
            _fileFitContain = stored;
            _redraw();
        }
    }
    _camera = _config.camera.value_or(TeslaCamera::front);
    // The name of the local file is preferred to the one in the config. It can supply a
    // provisional duration and a capture time before the player has read anything.
    const QString name = _config.file ? QFileInfo(*_config.file).fileName() : _config.fileName.value_or(QString());
    if (!name.isEmpty()) {
        if (const auto seconds = durationFromFileName(name)) _nameDurationMs = qint64(seconds->count()) * 1000;
        _leapDvrName = isLeapDvrFileName(name);
        // The capture time is parsed only from names that match neither of the two DVR patterns.
        if (!_leapDvrName && !isLiDvrFileName(name)) _captureTime = parseCaptureTimeFromFileName(name);
    }
    _streamMode = AppSettingsStore::loadLiveStreamMode();
    if (_config.verifyDump && _config.url) {
        // The dump check has no player.
        _startVerifyDump(*_config.url);
        // Leaving here keeps a dump check free of the presence ping, the live timers and the
        // engine.
        return;
    }
    _startPresencePing();
    if (_config.live) {
        _recorderTick = new ClockTimer(this);
        _recorderTick->setInterval(1000);
        connect(_recorderTick, &ClockTimer::timeout, this, [this] { _checkRecorderSource(); });
        _recorderTick->start();
        if (_config.viaCellular) {
            _linkWatchTimer = new ClockTimer(this);
            _linkWatchTimer->setInterval(kLiveTickMs);
            connect(_linkWatchTimer, &ClockTimer::timeout, this, [this] { _linkWatchTick(); });
            _linkWatchTimer->start();
        }
    }
    startDetached(_initPlayer());
}

// Connects the player's signals before the engine is awaited, so nothing it reports while starting
// is lost. Each wait is followed by a check that the page still exists and, where it matters,
// still uses this player.
QCoro::Task<> DeviceVideoPlayerPageState::_initPlayer() {
    QPointer<DeviceVideoPlayerPageState> self(this);
    MpvPlayer *player = nullptr;
    // Started early so that the check runs while the engine is being made; _openSource picks up
    // the same future instead of checking the file twice.
    if (_config.file && !_fileCheck) _fileCheck = startMediaFileCheck(*_config.file);
    if (_isClipPlayback()) {
        MpvPlayerSettings settings;
        settings.logLevel = u"error"_s;
        // Files and clips are decoded in software, from the engine's making.
        settings.options.append({QByteArray("hwdec"), QByteArray("no")});
        player = new MpvPlayer(settings, nullptr);
        // dispose() reads this flag: an owned player is destroyed, while the shared one is just
        // stopped.
        _ownsPlayer = true;
    } else {
        player = _ensureSharedPlayer();
        _ownsPlayer = false;
    }
    _player = player;
    _playerSubs << connect(player, &MpvPlayer::logLine, this,
                           [this](const QString &level, const QString &prefix, const QString &text) {
                               _onMpvLog(level, prefix, text);
                           });
    // The shared player can still report the width of the previous page's picture. Widths are
    // ignored until this opening has had its own playback restart.
    _playerSubs << connect(player, &MpvPlayer::widthChanged, this, [this](int width) {
        if (_restartSeen) _onPlayerWidth(width);
    });
    _playerSubs << connect(player, &MpvPlayer::playbackRestarted, this, [this] { _onPlaybackRestart(); });
    if (_config.live) {
        _playerSubs << connect(player, &MpvPlayer::eofReachedChanged, this,
                               [this](bool eof) { _onPlayerCompleted(eof); });
        _playerSubs << connect(player, &MpvPlayer::positionChanged, this, [this](qint64 ms) {
            if (_opened) _onLivePosition(ms);
        });
    }
    if (_isClipPlayback()) {
        _playerSubs << connect(player, &MpvPlayer::durationChanged, this, [this](qint64 ms) {
            _durationMs = ms;
            _redraw();
        });
        // During a drag the slider owns _positionMs; without this test the player's reports would
        // pull the handle back.
        _playerSubs << connect(player, &MpvPlayer::positionChanged, this, [this](qint64 ms) {
            if (_dragging) return;
            _positionMs = ms;
            _redraw();
        });
        // _playing follows what the player reports, so pauses that the page did not ask for also
        // reach the button and the keep-screen-on hold.
        _playerSubs << connect(player, &MpvPlayer::pausedChanged, this, [this](bool paused) {
            _playing = !paused;
            _redraw();
            startDetached(_playing ? KeepScreenOn::acquire(_fileScreenTag()) : KeepScreenOn::release(_fileScreenTag()));
        });
    }
    // The engine is made on the players' worker thread while the screen lays
    // itself out. The screen attaches its surface once it is there, before
    // the source opens, so that the load finds the picture's way out in
    // place rather than switching the engine's output while it loads.
    const QFuture<bool> started = player->start();
    co_await started;
    if (!self || _disposed || _player != player) co_return;
    emit playerMade();
    // A slot connected to playerMade may have deleted the page, so the pointer is tested again
    // before any member is read.
    if (!self) co_return;
    // start() can be answered here before the watcher's handler has opened the gate. The wait is
    // limited to 3 seconds, after which the opening goes on anyway.
    if (!_ownsPlayer && !g_sharedReady) {
        const qint64 deadline = AppClock::source().monotonicMs() + 3000;
        while (self && !g_sharedReady && AppClock::source().monotonicMs() < deadline) co_await QCoro::sleepFor(10ms);
        if (!self) co_return;
        if (!g_sharedReady) appPrint(u"[LIVE] shared player ready timeout, continue"_s);
    }
    if (!self || _disposed || !_mounted || _player != player) co_return;
    if (_config.live) {
        // A false answer ends the opening without an error text being set here; dispose() uses the
        // same answer to release a waiting page.
        const bool ready = co_await _waitForRtmpStreaming();
        if (!self || !_alive() || !ready) co_return;
    }
    co_await _openSource();
}

// Opens the source once: _opened is set before the first wait, so a second call that arrives while
// this one is suspended returns at once. A failure at any step puts a text in _error and skips the
// live timers.
QCoro::Task<> DeviceVideoPlayerPageState::_openSource() {
    QPointer<DeviceVideoPlayerPageState> self(this);
    if (!_player || _opened) co_return;
    _opened = true;
    // Cleared for each opening, so a width left over from the last picture cannot pass for the new
    // first frame.
    _restartSeen = false;
    _rendererKicked = false;
    if (_config.live && _liveRate != 1.0) {
        _liveRate = 1.0;
        _setLiveRate();
    }
    MpvPlayer *player = _player;
    if (!player->ok()) {
        // Already a whole text: the engine could not be loaded or started.
        _error = player->error();
        _redraw();
        co_return;
    }
    QString location;
    if (_config.file) {
        const QString path = *_config.file;
        // Tested before the completeness check so that a missing file gets its own message rather
        // than the one for broken media.
        if (!QFileInfo(path).isFile()) {
            _error = trf(u"本地文件不存在: {0}"_s, {verbatim(path)});
            _redraw();
            co_return;
        }
        QFuture<bool> check = _fileCheck ? *_fileCheck : startMediaFileCheck(path);
        // The future serves one opening; a later one would check the file afresh.
        _fileCheck.reset();
        const bool complete = co_await check;
        if (!self || _disposed) co_return;
        if (!complete) {
            if (!_mounted) co_return;
            _brokenMedia = true;
            _error = brokenMediaMessage();
            _redraw();
            co_return;
        }
        // fromLocalFile escapes characters such as # and ?, which would otherwise be read as parts
        // of a URL.
        location = QUrl::fromLocalFile(path).toString();
    } else {
        QUrl uri = _videoUri.isEmpty() ? _config.url.value_or(QUrl()) : _videoUri;
        // The sequence of the job playing now: a push restart replaces it
        // together with the address. 0 stands for none.
        if (_config.live && _monitorMediaSeq != 0) {
            // Added to a copy of the query, leaving _videoUri unchanged. The wall clock value in
            // _t makes two openings of the same sequence differ in their address.
            QUrlQuery query(uri);
            query.addQueryItem(u"_seq"_s, QString::number(_monitorMediaSeq));
            query.addQueryItem(u"_t"_s, QString::number(AppClock::source().wallMs()));
            uri.setQuery(query);
        }
        if (_config.live && !_config.direct) uri = DeviceStorageApi::lockLivePlayHttps(uri);
        location = uri.toString();
        if (_config.live) appPrint(u"[LIVE] open url="_s + maskedUrl(uri));
    }
    QString failure;
    if (_config.live) {
        appPrint(u"[MON-TIMING] mpv open() called +"_s + QString::number(sinceOpenMs()) + u"ms"_s);
        // The peer link serves H.265 as MPEG-TS (this platform's FFmpeg reads
        // no H.265 in FLV) and names the container in its path; everything
        // else a live view opens is FLV.
        const bool transportStream = _config.direct && QUrl(location).path().endsWith(u".ts"_s);
        const QString format = transportStream ? u"mpegts"_s : u"flv"_s;
        // A direct link's codec follows from its container. Otherwise it is the last one noted for
        // the device and may be empty, in which case the probe options below are not set.
        QString codec;
        if (_config.direct) codec = transportStream ? u"h265"_s : u"h264"_s;
        else if (_config.uid) codec = DeviceStorageApi::lastMonitorCodec.value(*_config.uid);
        // The container is fixed in advance, so the engine does not have to guess it. All of these
        // must be in place before open(), as they apply to the file being loaded.
        const std::pair<const char *, QString> before[] = {
            {"demuxer", u"lavf"_s}, {"demuxer-lavf-format", format}, {"ytdl", u"no"_s}, {"force-seekable", u"no"_s}};
        // Each answer is awaited: the engine carries the sets out in turn,
        // and the UI loop goes on meanwhile.
        for (const auto &[name, value] : before) {
            // The first failure ends the sequence, and its text is the one shown to the user.
            if (!failure.isEmpty()) break;
            const QFuture<QString> answer = player->setPropertyChecked(name, value);
            failure = co_await answer;
            if (!self || _disposed) co_return;
        }
        appPrint(u"[LIVE] demuxer=lavf format="_s + format + u" before open"_s);
        if (failure.isEmpty()) {
            const QFuture<QString> answer = player->setPropertyChecked("container-fps-override", u"12.5"_s);
            failure = co_await answer;
            // The older name is tried only if the new property also reads back empty, which tells
            // an unknown name from a refused value.
            if (!self || _disposed) co_return;
            // libmpv before 0.36 (Debian 12's) names the override "fps".
            if (!failure.isEmpty() && player->property("container-fps-override").isEmpty()) {
                const QFuture<QString> older = player->setPropertyChecked("fps", u"12.5"_s);
                failure = co_await older;
                if (!self || _disposed) co_return;
            }
        }
        _fpsOverride = u"12.5"_s;
        const int estimate = keyFrameKb(_config.leapQuad, _camera);
        const int probe = liveProbeSize();
        if (failure.isEmpty() && (codec == u"h265"_s || codec == u"h264"_s)) {
            // Both requests are sent before either is awaited. If both fail, the text of the first
            // is kept.
            const QFuture<QString> options =
                player->setPropertyChecked("demuxer-lavf-o", mpvLiveLavfOptions(probe, transportStream));
            const QFuture<QString> probeSize =
                player->setPropertyChecked("demuxer-lavf-probesize", QString::number(probe));
            failure = co_await options;
            if (!self || _disposed) co_return;
            const QString probeFailure = co_await probeSize;
            if (!self || _disposed) co_return;
            if (failure.isEmpty()) failure = probeFailure;
            appPrint(u"[LIVE] probesize="_s + QString::number(probe) + u" fpsprobesize=0 codec="_s + codec +
                     u" (keyOnly 分档已废除 2026-08-29)"_s);
            // Compares whole kilobytes: for the front camera 526080 / 1024 gives 513, and 513 /
            // 411 is logged as 1.25. A value under 1 would mean that the probe window cannot hold
            // one key frame.
            const double fit = double(probe / 1024) / double(estimate);
            appPrint(u"[PROBE-FIT] cam="_s + (_config.leapQuad ? u"quad"_s : teslaCameraSuffix(_camera)) + u" "_s +
                     pictureSize(_config.leapQuad, _camera) + u" idr~"_s + QString::number(estimate) + u"KB probe="_s +
                     QString::number(probe / 1024) + u"KB fit="_s + QString::number(fit, 'f', 2) + u" "_s +
                     (fit >= 1 ? u"ok"_s : u"WINDOW_SMALLER_THAN_IDR"_s));
        }
    }
    if (failure.isEmpty()) {
        const QFuture<QString> loading = player->open(location);
        failure = co_await loading;
        if (!self || _disposed) co_return;
    }
    if (!failure.isEmpty()) {
        _error = trf(u"无法打开视频: {0}"_s, {verbatim(failure)});
        _redraw();
        co_return;
    }
    // A reused shared player still holds the previous picture; the first
    // frame of this open is only the one after its own playback restart.
    if (_config.live) {
        // Started after the load was accepted, so a failed opening is not also watched for a first
        // frame.
        _startLiveTick();
        _armFirstFrameWatchdog();
    }
}

// When the new picture is as wide as the previous one, no width change need be signalled. Reading
// the width here lets the first frame be noticed in that case too; if it is still 0, the later
// signal does the work.
void DeviceVideoPlayerPageState::_onPlaybackRestart() {
    if (!_opened || !_player) return;
    _restartSeen = true;
    const int width = _player->property("video-params/w").toInt();
    if (width > 0) _onPlayerWidth(width);
}

void DeviceVideoPlayerPageState::_onPlayerWidth(int width) {
    if (width <= 0) return;
    // Any valid width proves that the stream is delivering, so the count is cleared even when the
    // first frame was handled long ago.
    _reconnectAttempts = 0;
    // The rest runs once per opening's first frame: with _hasFrame set, a later change of size
    // must not log it or arm the diagnostics again.
    if (_hasFrame || !_mounted || _disposed) return;
    appPrint(u"[MON-TIMING] MPV FIRST FRAME +"_s + QString::number(sinceOpenMs()) + u"ms w="_s +
             QString::number(width) + u" live="_s + logFlag(_config.live));
    _everHadFrame = true;
    _firstFrameMs = sinceOpenMs();
    if (_firstFrameTimer) _firstFrameTimer->stop();
    if (_bufferingTimer) _bufferingTimer->stop();
    _clearSwitchingHintOnFrame();
    _hasFrame = true;
    _buffering = false;
    _redraw();
    if (_config.live) _armSurfaceDiagnostics();
    if (_config.live && _config.uid && !_config.uid->isEmpty()) DeviceStorageApi::noteLiveMediaSeen(*_config.uid);
}

// Picks the log lines that count as playback failures. From ffmpeg only network lines pass: "tcp:
// Connection refused" counts, whereas a decoder's complaint about a damaged frame does not.
bool DeviceVideoPlayerPageState::isPlayerErrorLine(const QString &level, const QString &prefix, const QString &text) {
    if (level != u"error"_s) return false;
    static const QStringList modules = {u"file"_s, u"stream"_s, u"cplayer"_s, u"vd"_s, u"ad"_s};
    if (modules.contains(prefix)) return true;
    return prefix == u"ffmpeg"_s && text.startsWith(u"tcp:"_s);
}

void DeviceVideoPlayerPageState::_onMpvLog(const QString &level, const QString &prefix, const QString &text) {
    if (level == u"warn"_s || level == u"error"_s || level == u"fatal"_s) {
        // Counted on the raw line; printed through the print hook, which masks.
        const QString line = u"[mpv]["_s + level + u"]["_s + prefix + u"] "_s + text;
        // The count is per full line, so the same text from another module or level is printed and
        // counted by itself.
        int &count = _mpvLogRepeats[line];
        if (count++ == 0) appPrint(line);
        _flushMpvLogRepeats();
    }
    if (_config.live && text.contains(u"Reading plaintext playlist"_s))
        appPrint(u"[LIVE] mpv treated FLV as playlist, ignored (no reconnect)"_s);
    // The line that names the 404 and the line that counts as an error may be two different ones.
    // The time is stored before _onPlayerError runs below, so that it can connect them.
    if (_config.live && (text.contains(u"404"_s) || text.toLower().contains(u"not found"_s)))
        _last404At = AppClock::source().monotonicMs();
    if (isPlayerErrorLine(level, prefix, text)) _onPlayerError(text);
}

// Runs when a log line arrives or when dispose() forces it; there is no timer. A line seen 5 times
// is reported as 4 more, and after the clear its next appearance is printed in full again.
void DeviceVideoPlayerPageState::_flushMpvLogRepeats(bool force) {
    const qint64 now = AppClock::source().monotonicMs();
    if (!force && now - _mpvLogFlushedAt < 30000) return;
    _mpvLogFlushedAt = now;
    for (auto it = _mpvLogRepeats.cbegin(); it != _mpvLogRepeats.cend(); ++it)
        if (it.value() > 1)
            appPrint(it.key() + u"  (同一句又出现 "_s + QString::number(it.value() - 1) + u" 次,只打第一次)"_s);
    _mpvLogRepeats.clear();
}

// Sorts an error in three steps: harmless live errors are dropped, a clip's error is shown to the
// user, and any other live error leads to a reconnect without setting _error.
void DeviceVideoPlayerPageState::_onPlayerError(const QString &text) {
    appPrint(u"[mpv][ERROR] "_s + text);
    if (_disposed || !_mounted) return;
    if (_isLiveErrorBenign(text)) {
        appPrint(u"[LIVE] benign error ignored (no reconnect): "_s + text);
        if (_config.live && _hasFrame) _kickLiveRenderer(u"after-seek"_s);
        return;
    }
    if (!_config.live) {
        const bool broken = _config.file ? isBrokenMediaError(text) : isBrokenStreamError(text);
        _brokenMedia = broken;
        _error = broken ? brokenMediaMessage() : text;
        _redraw();
        return;
    }
    const qint64 now = AppClock::source().monotonicMs();
    // A 404 logged less than 2 seconds ago explains an error whose own text does not mention it.
    // It is cleared once used, so a later unrelated error is not blamed on it.
    const bool recent404 = _last404At && now - *_last404At < 2000;
    const QString lower = text.toLower();
    if (lower.contains(u"404"_s) || lower.contains(u"not found"_s) || recent404) {
        _last404At.reset();
        // While the device is still pushing, the address is worth trying again as it is, so the
        // ready flag stays set. Otherwise the flag is cleared before the reconnect is scheduled.
        if (_mcuPushIsAlive()) {
            appPrint(u"[LIVE] HTTP 404 while MCU still pushing, retry same HTTPS seq="_s +
                     QString::number(_monitorMediaSeq));
            _scheduleLiveReconnect(u"404-while-pushing"_s);
            return;
        }
        if (_config.uid && !_config.uid->isEmpty()) DeviceStorageApi::cdnReady[*_config.uid] = false;
        appPrint(u"[LIVE] HTTP 404, close gate, wait fresh css_ready seq="_s + QString::number(_monitorMediaSeq));
    }
    _scheduleLiveReconnect(u"error: "_s + text);
}

// The order matters: a recorder that gave up has its own explanation, other live errors share one
// general text, and a broken clip's message is already complete and gets no prefix.
QString DeviceVideoPlayerPageState::errorText() const {
    if (!_error) return {};
    if (_recorderGaveUp)
        return trf(u"录像机 {0} 分钟内没有写入任何画面,直播已停止。\n请确认录像机正在录像(车辆通电/行车中),再返回重新打开直播。"_s, {4});
    if (_config.live) return ::tr(u"视频缓冲还没准备好，请稍后再试"_s);
    if (!_brokenMedia) return trf(u"视频加载失败: {0}"_s, {verbatim(*_error)});
    return *_error;
}

// Keeps the target within the clip: from 3000 ms, a step of -10000 gives 0; from 55000 ms in a
// clip of 60000, a step of +10000 gives 60000. The position is shown at once, without waiting for
// the player to report it.
void DeviceVideoPlayerPageState::_seekRelative(qint64 offsetMs) {
    qint64 target = _positionMs + offsetMs;
    if (target < 0) target = 0;
    const qint64 length = _effDurationMs();
    if (length > 0 && target > length) target = length;
    _positionMs = target;
    _redraw();
    if (_player) _player->seekMs(target);
}

void DeviceVideoPlayerPageState::_togglePlayPause() {
    if (!_player) return;
    // _playing is not changed here; the pausedChanged handler sets it when the player answers.
    if (_playing) {
        _player->setPaused(true);
        return;
    }
    // A clip that has played to its end stays paused on its last picture,
    // and libmpv pauses it there again if only unpaused: play starts it
    // again from the beginning.
    if (_isClipPlayback() && _player->eofReached()) {
        _positionMs = 0;
        _player->seekMs(0);
        _redraw();
    }
    _player->setPaused(false);
}

void DeviceVideoPlayerPageState::toggleFit() {
    const bool next = !_curFitContain();
    if (_config.live) {
        // A live choice lasts as long as this page, while a clip's choice is saved for later ones.
        _liveFitOverride = next;
    } else {
        _fileFitContain = next;
        AppSettingsStore::saveFileFitContain(next);
    }
    _redraw();
}

void DeviceVideoPlayerPageState::toggleShowTime() {
    _showTime = !_showTime;
    _redraw();
}

void DeviceVideoPlayerPageState::setPortrait(bool portrait) {
    if (_portrait == portrait) return;
    _portrait = portrait;
    _redraw();
}

void DeviceVideoPlayerPageState::dragStart() { _dragging = true; }

// Moves the shown position without seeking; the single seek comes in dragEnd, so the player is not
// flooded while the handle moves.
void DeviceVideoPlayerPageState::dragTo(qint64 ms) {
    _positionMs = ms;
    _redraw();
}

void DeviceVideoPlayerPageState::dragEnd(qint64 ms) {
    _dragging = false;
    _positionMs = ms;
    if (_player) _player->seekMs(ms);
    _redraw();
}

QString DeviceVideoPlayerPageState::_two(qint64 n) { return QString::number(n).rightJustified(2, u'0'); }

// Rounds down to whole seconds and leaves out zero hours: 65999 ms gives 01:05, and 3725000 ms
// gives 01:02:05.
QString DeviceVideoPlayerPageState::_formatDuration(qint64 ms) {
    const qint64 total = ms / 1000;
    const qint64 hours = total / 3600, minutes = (total / 60) % 60, seconds = total % 60;
    if (hours == 0) return _two(minutes) + u":"_s + _two(seconds);
    return _two(hours) + u":"_s + _two(minutes) + u":"_s + _two(seconds);
}

// Prepares the page for closing and answers true if the caller may now close it. A second request,
// or a page that is gone or disposed, gets false, so two taps cannot close two pages.
QCoro::Task<bool> DeviceVideoPlayerPageState::_requestExit() {
    QPointer<DeviceVideoPlayerPageState> self(this);
    if (_exitRequested || _disposed) co_return false;
    _exitRequested = true;
    if (_mounted) {
        _hideVideo = true;
        _redraw();
    }
    // A copy held in the coroutine's own frame keeps the function alive even if the page is
    // deleted while it waits.
    std::function<QCoro::Task<>()> frame = waitFrame;
    co_await frame();
    if (!self) co_return false;
    if (_mounted) {
        // The second wait gives the redraw that hides the video time to reach the screen before
        // the player is stopped.
        co_await frame();
        if (!self) co_return false;
    }
    if (_player) {
        _player->stop();
        co_await QCoro::sleepFor(80ms);
        if (!self) co_return false;
    }
    co_return _mounted && !_disposed;
}

void DeviceVideoPlayerPageState::updateConfig(const DeviceVideoPlayerPage &config) {
    // Saved before the config is overwritten, or the comparison below would find no change.
    const std::optional<TeslaCamera> old = _config.camera;
    // The source stays: only what the embedding screen may change while the
    // same session plays is taken.
    _config.title = config.title;
    _config.camera = config.camera;
    _config.direct = config.direct;
    _config.viaCellular = config.viaCellular;
    _config.onStopLive = config.onStopLive;
    _config.liveEdgeMs = config.liveEdgeMs;
    _config.deviceBufferMs = config.deviceBufferMs;
    _config.onPlayerPosition = config.onPlayerPosition;
    if (config.camera && config.camera != old) {
        if (_config.live) {
            // A live camera change has to go through the switching path, since it needs another
            // stream; for a clip the camera is just a value to redraw with.
            _onLiveCameraTap(*config.camera);
        } else {
            _camera = *config.camera;
            _redraw();
        }
    }
}

// Only paused and resumed have an effect, so a brief loss of focus neither starts nor cancels the
// countdown.
void DeviceVideoPlayerPageState::_onLifecycle(AppLifecycleState state) {
    if (_config.verifyDump || !_config.live) return;
    if (state == AppLifecycleState::paused) {
        if (!_backgroundCloseTimer) {
            _backgroundCloseTimer = new ClockTimer(this);
            _backgroundCloseTimer->setSingleShot(true);
            _backgroundCloseTimer->setInterval(5000);
            connect(_backgroundCloseTimer, &ClockTimer::timeout, this, [this] { _onBackgroundTimeout(); });
        }
        // Stopping first gives each move to the background the full 5 seconds.
        _backgroundCloseTimer->stop();
        _backgroundCloseTimer->start();
    } else if (state == AppLifecycleState::resumed) {
        if (_backgroundCloseTimer && _backgroundCloseTimer->isActive()) {
            _backgroundCloseTimer->stop();
            appPrint(u"[LIVE-APP] 及时回前台,推流未中断"_s);
        }
    }
}

void DeviceVideoPlayerPageState::_onBackgroundTimeout() {
    if (!_mounted || _disposed) return;
    // An empty uid means that monitoring has already ended, so the stop callback must not be
    // called a second time.
    if (DeviceStorageApi::activeMonitorUid && !DeviceStorageApi::activeMonitorUid->isEmpty()) {
        appPrint(u"[LIVE-APP] 切后台 5s -> 关闭直播,回前台不自动续播"_s);
        if (_config.onStopLive) _config.onStopLive();
    } else {
        appPrint(u"[LIVE-APP] 切后台超时,但直播已被用户停止 -> 不停也不续播"_s);
    }
}

// Outlives the page that starts it, so it works on its argument alone. The pointer is tested after
// each wait because the player could be deleted meanwhile.
QCoro::Task<> DeviceVideoPlayerPageState::_disposeOwnedPlayer(QPointer<MpvPlayer> player) {
    if (!player) co_return;
    player->stop();
    co_await QCoro::sleepFor(80ms);
    if (!player) co_return;
    // The engine ends on the players' worker thread; its render context,
    // when the surface still holds one, is freed here first.
    const QFuture<void> ended = player->dispose();
    co_await ended;
    if (player) player->deleteLater();
}

// Tears the page down once. _disposed is set first so that suspended coroutines and late callbacks
// stop at their next check.
void DeviceVideoPlayerPageState::dispose() {
    if (_disposed) return;
    const std::optional<QString> uid = _config.uid;
    _disposed = true;
    startDetached(KeepScreenOn::release(_fileScreenTag()));
    disconnect(_lifecycleSub);
    if (_backgroundCloseTimer) {
        _backgroundCloseTimer->stop();
        _backgroundCloseTimer->deleteLater();
        _backgroundCloseTimer = nullptr;
    }
    if (_config.live && uid && !uid->isEmpty()) DeviceStorageApi::notifyMonitorExitGrace(*uid);
    _releaseDump();
    _stopLiveTimers();
    _unbindSurfaceDiagnostics();
    // A state wait ends as not ready and gives the hook up; its caller sees
    // the closed screen and stops.
    _finishCssWait(false, u"teardown"_s, _cssWaitStartedMs);
    _cssHook.release();
    // Withdraws just the hints that this page raised, so they do not remain on the device after
    // the page has closed.
    if (uid && !uid->trimmed().isEmpty()) {
        if (_linkPoorShown) DeviceStorageApi::noteLinkPoor(uid->trimmed(), false);
        if (_rebootHintShown) DeviceStorageApi::noteRebootHint(uid->trimmed(), false);
    }
    _flushMpvLogRepeats(true);
    // Disconnected before the player is stopped, so that the stop itself is not taken for an end
    // of stream. The shared player also lives on and must not keep reporting to a closed page.
    for (const QMetaObject::Connection &sub : std::as_const(_playerSubs)) disconnect(sub);
    _playerSubs.clear();
    MpvPlayer *player = _player;
    _player = nullptr;
    if (player) {
        if (_ownsPlayer) startDetached(_disposeOwnedPlayer(player));
        else player->stop();  // the shared player stays for the next live screen
    }
    if (!uid || uid->isEmpty()) return;
    // The command goes out just for a live view through the cloud that no one else has taken over.
    // The uid is passed as a parameter because a coroutine keeps its parameters in its own frame,
    // whereas a capture would die with the temporary lambda at the first suspension.
    if (_config.live && !_config.direct && !DeviceStorageApi::isTakenOver(*uid))
        startDetached([](QString device) -> QCoro::Task<> {
            co_await DeviceStorageApi::issuePresenceCmd(device, PresenceCmdCode::monOff);
        }(*uid));
}

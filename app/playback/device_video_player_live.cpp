// The live engine of the player screen: the 2 s tick that measures the delay
// and speeds the player up or reconnects, the first-frame watchdog, the
// buffering delay, the reconnect loop and its escalation to a restart of the
// device's cloud push, the waits before a cloud open, and the watches that
// run beside a live view (presence, recorder, link, surface), plus camera
// switching.

#include "playback/device_video_player_page_state.h"

#include "cloud/cloud_http.h"
#include "cloud/cloud_clients.h"
#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/epoch_notifier.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "core/transfer_errors.h"
#include "devices/local_device_link.h"
#include "hub/device_cloud_calls.h"
#include "hub/device_health_state.h"
#include "hub/device_live_state.h"
#include "hub/device_presence.h"
#include "models/app_settings_store.h"
#include "models/cell_signal_rules.h"
#include "models/device_storage_source.h"
#include "models/tesla_clip_name.h"
#include "playback/car_cam_models.h"
#include "playback/mpv_player.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

QString ms(qint64 value) { return QString::number(value); }

// A decimal number from a property text; none for "?" and anything else
// that does not parse.
std::optional<double> parsed(const QString &text) {
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Three significant digits, so 1.25 prints as "1.25" and 1.0 as "1". It serves the log lines only;
// the player gets its own text.
QString rateText(double rate) { return QString::number(rate, 'g', 3); }

// One shared client serves every warm-up, so a connection it keeps alive can be used again by the
// next one. The QPointer turns null if the client is destroyed, and the next call then makes a new
// one instead of using a dangling pointer.
QNetworkAccessManager *warmUpClient() {
    static QPointer<QNetworkAccessManager> client;
    if (!client) client = CloudClients::newClient();
    return client;
}

}  // namespace

// The liveProperty hook, when set, answers in place of the player, so the tick can run with no
// player at all. Without a usable player, or for a property the player returns as null, the text
// is "?", which parsed() turns into "no value" and the log lines print as it stands.
QString DeviceVideoPlayerPageState::_readLiveProperty(const char *name) const {
    if (liveProperty) return liveProperty(name);
    if (!_player || !_player->ok()) return u"?"_s;
    const QString value = _player->property(name);
    return value.isNull() ? u"?"_s : value;
}

// Most of these timers are created on first use, hence the null test. The surface diagnostics
// timer is not in the list; _unbindSurfaceDiagnostics stops that one.
void DeviceVideoPlayerPageState::_stopLiveTimers() {
    for (ClockTimer *timer : {_bufferingTimer, _firstFrameTimer, _liveTick, _reconnectTimer, _cssWaitTimer,
                              _presenceTimer, _recorderTick, _linkWatchTimer, _switchingHintTimer})
        if (timer) timer->stop();
}

// ---- latency control ------------------------------------------------------

void DeviceVideoPlayerPageState::_setLiveRate() {
    if (_player && _player->ok()) _player->setProperty("speed", u"1.0"_s);
}

// Starts the measuring afresh for a newly opened stream. Trust in the lag reading and the count of
// high ticks must not carry over, or figures from the previous stream could trigger a speed change
// or a reconnect in the new one. The timer object is created once and then reused, so its timeout
// is connected only once.
void DeviceVideoPlayerPageState::_startLiveTick() {
    if (_liveTick) _liveTick->stop();
    _lagHighTicks = 0;
    _lagTrusted = false;
    _lastCacheMs = -1;
    if (!_liveTick) {
        _liveTick = new ClockTimer(this);
        _liveTick->setInterval(kLiveTickMs);
        connect(_liveTick, &ClockTimer::timeout, this, [this] { _liveTickStep(); });
    }
    _liveTick->start();
}

// One tick reads the player's properties, then does up to three jobs: it keeps cache statistics,
// it steers the speed (by the live edge on a direct link, by the device's clock in a cloud
// session), and it logs a state line. The steering runs only while a picture is showing and no
// reconnect or push restart is under way, because the figures of a stream about to be replaced
// mean nothing.
void DeviceVideoPlayerPageState::_liveTickStep() {
    if (!_alive() || (!_player && !liveProperty)) {
        if (_liveTick) _liveTick->stop();
        return;
    }
    // Counts only ticks with a picture, so the "every 5th" and "every 10th" tests below run in
    // playing time and not from the opening of the page.
    if (_hasFrame) ++_tickCount;
    const QString cacheText = _readLiveProperty("demuxer-cache-time");
    const QString startText = _readLiveProperty("demuxer-start-time");
    const QString fpsText = _readLiveProperty("estimated-vf-fps");
    const QString dropText = _readLiveProperty("decoder-frame-drop-count");
    const QString durText = _readLiveProperty("demuxer-cache-duration");
    const QString avsyncText = _readLiveProperty("avsync");
    const QString voDelayText = _readLiveProperty("vo-delay");
    const QString vbrText = _readLiveProperty("video-bitrate");
    if (!_alive()) return;
    const std::optional<double> cache = parsed(cacheText);
    const bool controlling = _hasFrame && !(_reconnectTimer && _reconnectTimer->isActive()) && !_pushRestarting;
    if (controlling) {
        if (cache && *cache >= 0 && *cache < 0.05)
            appPrint(u"[LIVE] cache dip ignored pos="_s + ms(_lastLivePosMs) + u"ms cache_time="_s + cacheText +
                     u" (zero-buffer live is expected)"_s);
        if (cache && *cache >= 0) {
            // The two lists grow and shrink together, so index i in one always belongs to index i
            // in the other. They hold at most 60 entries; with a 2 s tick that is about the last
            // two minutes.
            _cacheSamples << *cache;
            _cacheSampleTimes << sinceOpenMs();
            while (_cacheSamples.size() > 60) {
                _cacheSamples.removeFirst();
                _cacheSampleTimes.removeFirst();
            }
        }
        if (_tickCount % 10 == 0 && _cacheSamples.size() >= 3) {
            const std::optional<double> drops = parsed(dropText);
            // A delta of -1 in the log means "unknown": either the player gave no number, or there
            // is no earlier count to compare with, as after a reconnect has reset _lastDropCount
            // to -1.
            const qint64 delta = (drops && _lastDropCount >= 0) ? qint64(*drops) - _lastDropCount : -1;
            if (drops) _lastDropCount = qint64(*drops);
            QList<double> sorted = _cacheSamples;
            std::sort(sorted.begin(), sorted.end());
            const qint64 span = _cacheSampleTimes.last() - _cacheSampleTimes.first();
            // Change of the cache time per minute. If it moves from 10 to 40 s over 30000 ms, the
            // slope is 30 * 60000 / 30000 = 60 per minute, which is real time; a clearly lower
            // value means the stream arrives more slowly than it should play. A zero span gives 0
            // and avoids the division.
            const double slope = span > 0 ? (_cacheSamples.last() - _cacheSamples.first()) * 60000.0 / double(span) : 0;
            appPrint(u"[LIVE-LAT] +"_s + ms(sinceOpenMs()) + u"ms since_first_frame="_s +
                     ms(_firstFrameMs >= 0 ? sinceOpenMs() - _firstFrameMs : -1) + u"ms cache_time="_s + cacheText +
                     u" cache_min="_s + QString::number(sorted.first(), 'f', 3) + u" cache_med="_s +
                     QString::number(sorted.at(sorted.size() / 2), 'f', 3) + u" cache_max="_s +
                     QString::number(sorted.last(), 'f', 3) + u" cache_slope="_s + QString::number(slope, 'f', 2) +
                     u"/min n="_s + ms(_cacheSamples.size()) + u" drops_delta="_s + ms(delta) + u" est_fps="_s +
                     fpsText + u" container_fps="_s + _fpsOverride + u" vo_delay="_s +
                     (voDelayText.isEmpty() ? u"-"_s : voDelayText));
        }
        if (cache && *cache >= 0) {
            _lastCacheMs = qRound64(*cache * 1000.0);
            if (!_alive()) return;
        }
        if (_config.direct) {
            if (_config.liveEdgeMs && cache && *cache >= 0) {
                const std::optional<qint64> edge = _config.liveEdgeMs();
                const qint64 read = qRound64(*cache * 1000.0);
                // The position is reported before the edge is tested, so the listener gets it even
                // on ticks where no edge is known and the speed stays as it is.
                if (_config.onPlayerPosition) _config.onPlayerPosition(read);
                if (edge) {
                    const qint64 ahead = *edge - read;
                    const std::optional<qint64> announced =
                        _config.deviceBufferMs ? _config.deviceBufferMs() : std::optional<qint64>();
                    const qint64 buf = announced.value_or(0);
                    // Two limits with a gap between them keep the speed from flipping on each
                    // tick. With an announced buffer of 4000 ms the upper limit is 5500 and the
                    // lower 4000; with 2000 ms, or none announced, they are 5000 and 3500. Above
                    // the upper the player runs at 1.1, below the lower at 1.0, and in between it
                    // keeps the rate it has.
                    const qint64 upper = buf > 0 ? std::max<qint64>(buf + 1500, 5000) : 5000;
                    const qint64 lower = buf > 0 ? std::max<qint64>(buf, 3500) : 3500;
                    const double rate = ahead > upper ? 1.1 : ahead < lower ? 1.0 : _liveRate;
                    // The property is written only when the rate changes, so a steady stream costs
                    // no player call here and leaves one log line per change.
                    if (rate != _liveRate) {
                        _liveRate = rate;
                        if (_player && _player->ok()) _player->setProperty("speed", QString::number(rate));
                        appPrint(u"[LIVE-SPEED] ahead="_s + ms(ahead) + u"ms -> "_s + rateText(rate) + u"x"_s);
                    }
                }
            }
        } else if (_config.uid && !_config.uid->isEmpty() && cache && *cache >= 0) {
            if (const std::optional<qint64> mcu = DeviceStorageApi::liveSessionPtsNowMs(*_config.uid)) {
                const std::optional<double> startParsed = parsed(startText);
                // A start time that is missing, not positive, or a day (86400 s) or more is taken
                // as 0, so a bad value cannot throw the lag off by hours.
                const double start = (startParsed && *startParsed > 0 && *startParsed < 86400) ? *startParsed : 0;
                const qint64 read = qRound64((start + *cache) * 1000.0);
                // Both sides are in milliseconds. With start 12.5 and cache time 30.0 the read
                // position is 42500; if the device is at 47000, the lag is 4500 and the stream
                // should speed up.
                const qint64 lag = *mcu - read;
                // The two clocks are compared only after one reading has landed between 0 and 10
                // s, which shows that they share a base. Once given, the trust stays until
                // _startLiveTick runs again, so a later lag of 20 s is believed and acted on.
                if (!_lagTrusted && lag >= 0 && lag < 10000) _lagTrusted = true;
                if (_tickCount % 5 == 0 || !_lagTrusted)
                    appPrint(u"[LIVE-LAG] lag="_s + ms(lag) + u"ms mcu="_s + ms(*mcu) + u"ms read="_s + ms(read) +
                             u"ms start="_s + startText + u" rate="_s + rateText(_liveRate) + u" trusted="_s +
                             logFlag(_lagTrusted) + u" high="_s + ms(_lagHighTicks));
                if (_lagTrusted) {
                    // The same two-limit scheme as for the direct link: above 4000 ms the player
                    // runs at 1.25, below 2000 ms at 1.0, and between them it keeps its rate. A
                    // lag that falls from 4500 to 3000 is therefore still played at 1.25 until it
                    // drops under 2000.
                    const double rate = lag > 4000 ? 1.25 : lag < 2000 ? 1.0 : _liveRate;
                    if (rate != _liveRate) {
                        _liveRate = rate;
                        if (_player && _player->ok()) _player->setProperty("speed", QString::number(rate));
                        appPrint(u"[LIVE-LAG] lag="_s + ms(lag) + u"ms -> "_s + rateText(rate) + u"x"_s);
                    }
                    // The ticks over 15 s must follow one another; a single tick at or below that
                    // puts the count back to 0. Three in a row mean that the faster rate does not
                    // catch up, and only reopening the stream brings it back to the live edge.
                    _lagHighTicks = lag > 15000 ? _lagHighTicks + 1 : 0;
                    if (_lagHighTicks >= 3 && !(_reconnectTimer && _reconnectTimer->isActive()) && !_pushRestarting) {
                        _lagHighTicks = 0;
                        appPrint(u"[LIVE-LAG] lag="_s + ms(lag) +
                                 u"ms for 3 ticks, player cannot keep up -> reconnect at live edge"_s);
                        _scheduleLiveReconnect(u"lag "_s + ms(lag) + u"ms"_s);
                        // Scheduling the reconnect has stopped this timer and cleared the samples,
                        // so the rest of the tick has nothing valid to log.
                        return;
                    }
                }
            }
        }
        // While the stream is being steered, the state line below is written on every 5th tick
        // only. Before the first picture and during a reconnect or push restart this test is not
        // reached, so each tick is logged in the phase where trouble has to be traced.
        if (_tickCount % 5 != 0) return;
    }
    const QString hwdec = _readLiveProperty("hwdec-current");
    const QString hwdecReq = _readLiveProperty("hwdec");
    const QString codec = _readLiveProperty("video-codec");
    const QString w = _readLiveProperty("video-params/w");
    const QString h = _readLiveProperty("video-params/h");
    if (!_alive()) return;
    appPrint(u"[LIVE-MPV] +"_s + ms(sinceOpenMs()) + u"ms frame="_s + logFlag(_hasFrame) + u" cache_time="_s +
             cacheText + u" cache_dur="_s + durText + u" est_fps="_s + fpsText + u" drops="_s + dropText +
             u" avsync="_s + avsyncText + u" vo_delay="_s + voDelayText + u" vbr="_s + vbrText + u" hwdec="_s + hwdec +
             u"(req="_s + hwdecReq + u") codec="_s + codec + u" size="_s + w + u"x"_s + h + u" os=windows"_s);
}

// ---- watchdog, buffering delay, reconnection -------------------------------

void DeviceVideoPlayerPageState::_armFirstFrameWatchdog() {
    // The timer and its handler are made once; later calls only restart the countdown. That lets
    // the handler arm the watchdog again from inside itself.
    if (!_firstFrameTimer) {
        _firstFrameTimer = new ClockTimer(this);
        _firstFrameTimer->setSingleShot(true);
        connect(_firstFrameTimer, &ClockTimer::timeout, this, [this] {
            if (!_alive() || _hasFrame) return;
            // As long as the device is still pushing, a late first picture is no reason to
            // reconnect: the watchdog just waits another full period. This can repeat without
            // limit, and ends when a picture arrives or the push state changes.
            if (_mcuPushIsAlive()) {
                appPrint(u"[LIVE] firstframe watchdog deferred, MCU still pushing +"_s + ms(sinceOpenMs()) + u"ms"_s);
                _armFirstFrameWatchdog();
                return;
            }
            appPrint(u"[LIVE] firstframe watchdog fired +"_s + ms(sinceOpenMs()) + u"ms MCU not pushing, reconnect"_s);
            if (_player) _player->stop();
            // Closing the gate makes the reconnect wait for a new css_ready. The reason given
            // below is not a "pushing" one, so _reconnectFire looks at this gate; left open, the
            // page would reopen the address that has just stayed silent.
            if (_config.uid && !_config.uid->isEmpty()) DeviceStorageApi::cdnReady[*_config.uid] = false;
            _scheduleLiveReconnect(u"firstframe watchdog"_s);
        });
    }
    _firstFrameTimer->stop();
    _firstFrameTimer->start(kFirstFrameWatchdogMs);
}

void DeviceVideoPlayerPageState::_armBufferingDelay() {
    // Once the hint is showing there is nothing left to delay. Until then each call restarts the
    // countdown, and a picture that arrives in the meantime makes the handler do nothing.
    if (_buffering) return;
    if (!_bufferingTimer) {
        _bufferingTimer = new ClockTimer(this);
        _bufferingTimer->setSingleShot(true);
        connect(_bufferingTimer, &ClockTimer::timeout, this, [this] {
            if (!_alive() || _hasFrame) return;
            appPrint(u"[LIVE] 重连超过 3s 仍无画面，显示缓冲提示"_s);
            _buffering = true;
            _redraw();
        });
    }
    _bufferingTimer->stop();
    _bufferingTimer->start(kBufferingDelayMs);
}

// The match is on exact, case-sensitive parts of the reason text. These texts therefore steer the
// delays and the gate handling and are more than log wording: changing one where it is raised
// means changing it here.
bool DeviceVideoPlayerPageState::isPushingReason(const QString &reason) {
    return reason.contains(u"404-while-pushing"_s) || reason.contains(u"EOF-while-pushing"_s);
}

// Gives the wait before attempt n, counted from 1. While the device is pushing and no picture was
// showing, attempts 1 to 9 wait 250, 250, 500, 500, 1000, 1000, 2000, 2000 and 4000 ms, since the
// stream may appear at any moment. If a picture was showing, the steps are 800, 2000, 2000, then
// 4000. For other reasons they are 300, 800, 800, then 1500.
qint64 DeviceVideoPlayerPageState::reconnectDelayMs(const QString &reason, bool hasFrame, int n) {
    if (isPushingReason(reason)) {
        if (!hasFrame) {
            if (n <= 2) return 250;
            if (n <= 4) return 500;
            if (n <= 6) return 1000;
            if (n <= 8) return 2000;
            return 4000;
        }
        if (n <= 1) return 800;
        if (n <= 3) return 2000;
        return 4000;
    }
    if (n <= 1) return 300;
    if (n <= 3) return 800;
    return 1500;
}

void DeviceVideoPlayerPageState::_scheduleLiveReconnect(const QString &reason) {
    // Only one reconnect can be queued. While one is pending, further calls are dropped, so the
    // first reason and its delay stand and the attempt count does not rise. After the recorder
    // wait has given up, no reconnect is queued at all.
    if (!_alive() || _recorderGaveUp || (_reconnectTimer && _reconnectTimer->isActive())) return;
    if (_firstFrameTimer) _firstFrameTimer->stop();
    if (_liveTick) _liveTick->stop();
    // The figures belong to the stream being left. A reopened one starts its counters anew, and
    // keeping the old drop count or cache samples would give false deltas and slopes.
    _lastLivePosMs = -1;
    _lastCacheMs = -1;
    _firstFrameMs = -1;
    _lastDropCount = -1;
    _cacheSamples.clear();
    _cacheSampleTimes.clear();
    const int n = ++_reconnectAttempts;
    // _hasFrame still tells whether the failing stream had a picture, because it is cleared only
    // when the timer fires. A drop out of running playback thus gets the longer first wait in the
    // "pushing" case.
    const qint64 delay = reconnectDelayMs(reason, _hasFrame, n);
    appPrint(u"[LIVE] RECONNECT<"_s + reason + u"> attempt="_s + ms(n) + u" in "_s + ms(delay) + u"ms"_s);
    _reconnectReason = reason;
    if (!_reconnectTimer) {
        _reconnectTimer = new ClockTimer(this);
        _reconnectTimer->setSingleShot(true);
        connect(_reconnectTimer, &ClockTimer::timeout, this, [this] { _onReconnectFire(); });
    }
    _reconnectTimer->start(delay);
}

void DeviceVideoPlayerPageState::_onReconnectFire() { startDetached(_reconnectFire()); }

// A push restart is due from the third attempt on, at most once per spacing period, and only for a
// cloud session with a device id. The reason plays no part in this answer; the caller filters out
// the "404" ones.
bool DeviceVideoPlayerPageState::_escalationDue(const QString &reason, int n, qint64 now) const {
    Q_UNUSED(reason);
    return _config.uid && !_config.uid->isEmpty() && n >= 3 && now - _lastEscalateMs >= kEscalateSpacingMs &&
           !_config.direct;
}

// One reconnect attempt: drop the old stream, restart the device's push if the retries have gone
// on too long, wait for the gate where needed, then open. The page can be destroyed during any
// co_await, so the QPointer is tested after each one before a member is touched.
QCoro::Task<> DeviceVideoPlayerPageState::_reconnectFire() {
    QPointer<DeviceVideoPlayerPageState> self(this);
    // Reason and count are copied now because the members can change while this coroutine is
    // suspended, for instance when a camera tap sets the count back to 0.
    const QString reason = _reconnectReason;
    const int n = _reconnectAttempts;
    if (!_alive()) co_return;
    // libmpv's stop returns at once; there is nothing to wait for.
    if (_player) _player->stop();
    _opened = false;
    _error.reset();
    _hasFrame = false;
    _redraw();
    _armBufferingDelay();
    const QString uid = _config.uid.value_or(QString());
    if (_escalationDue(reason, n, sinceOpenMs())) {
        const QString lower = reason.toLower();
        // A "404" or "not found" reason does not lead to a restart, and it leaves _lastEscalateMs
        // alone, so the next failure of another kind may escalate at once. "404-while-pushing"
        // falls under this too; "EOF-while-pushing" does not.
        if (lower.contains(u"404"_s) || lower.contains(u"not found"_s)) {
            appPrint(u"[LIVE] skip escalate restartPush reason="_s + reason);
        } else {
            // The time is taken before the call, so a restart that fails, or is skipped because
            // the device is busy, also uses up the spacing period. Otherwise every following
            // attempt could ask for another one.
            _lastEscalateMs = sinceOpenMs();
            co_await _escalatePushRestart(uid);
            if (!self || !_alive()) co_return;
        }
    }
    const bool pushing = isPushingReason(reason);
    bool gateClosed = false;
    // For the first three "pushing" attempts the same address is simply opened again. From the
    // fourth on, the gate is closed if the device has stopped pushing in the meantime; if it still
    // pushes, the retries go on with growing delays.
    if (pushing && n > 3) {
        if (!_mcuPushIsAlive()) {
            appPrint(u"[LIVE] same-HTTPS retry exhausted and MCU not pushing, close gate, wait fresh css_ready"_s);
            if (!uid.isEmpty()) DeviceStorageApi::cdnReady[uid] = false;
            gateClosed = true;
        } else {
            appPrint(u"[LIVE] same-HTTPS retry attempt="_s + ms(n) +
                     u", MCU still pushing -> keep gate open, retry with backoff"_s);
        }
    }
    // With an open gate, or while the device is pushing, the source is opened straight away. An
    // empty id also skips the wait, as there is no state to wait for.
    if ((!pushing || gateClosed) && !uid.isEmpty() && !DeviceStorageApi::cdnReady.value(uid, false)) {
        const bool ready = co_await _waitForRtmpStreaming();
        // When the wait returns false, nothing may be opened here. Either it has queued the next
        // reconnect itself, or the page has ended, turned direct or given up on the recorder.
        if (!self || !_alive() || !ready) co_return;
    }
    co_await _openSource();
}

// Asks the device to start its cloud push again and takes over the new job's data. Failure is only
// logged: the caller goes on with its attempt, and a later one may escalate again.
QCoro::Task<> DeviceVideoPlayerPageState::_escalatePushRestart(QString uid) {
    QPointer<DeviceVideoPlayerPageState> self(this);
    const QString st = DeviceStorageApi::lastTeslaLiveSt.value(uid);
    // In these states the device is already starting or sending, and a restart would cut off a
    // push that is about to deliver.
    if (st == u"pumpS"_s || st == u"pumpL"_s || st == u"start"_s || st == u"wake"_s) {
        appPrint(u"[LIVE] skip restartPush, MCU still "_s + st);
        co_return;
    }
    if (_pushRestarting) co_return;
    // While this is set, the tick does not steer the stream and the presence ping is held back, so
    // no ping goes out with the job data that is just being replaced.
    _pushRestarting = true;
    appPrint(u"[LIVE] reconnect escalate → restartPush (attempts="_s + ms(_reconnectAttempts) + u")"_s);
    // The request uses this to find out whether its result is still wanted. It holds the QPointer
    // and tests it first, so it may be called even after the page is gone.
    std::function<bool()> stale = [self]() { return !self || !self->_alive() || self->_config.direct; };
    std::optional<MonitorStartResult> result;
    QString failure;
    try {
        result = co_await DeviceStorageApi::restartMonitorPush(uid, stale);
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!self) co_return;
    if (result && _alive()) {
        // These values go into every later watching ping and mon_on command, and _videoUri is the
        // address to warm up. They must come from the same result, or the device would be told
        // about a job that does not match the stream.
        _monitorJobId = result->jobId;
        _monitorMediaSeq = result->mediaSeq;
        _monitorRtmpUrl = result->rtmpUrl;
        _videoUri = result->uri;
        // A new push gets a new allowance of restarts in _waitForRtmpStreaming.
        _pushRestarts = 0;
        appPrint(u"[LIVE] escalate restartPush ok seq="_s + ms(result->mediaSeq));
    } else if (!result) {
        appPrint(u"[LIVE] escalate restartPush failed (will keep retrying): "_s + failure);
    }
    _pushRestarting = false;
}

// ---- player notifications ----------------------------------------------

bool DeviceVideoPlayerPageState::_isLiveErrorBenign(const QString &text) {
    const QString lower = text.toLower();
    // The phrases must be written in lower case, because they are looked up in the lowered message
    // text. They match anywhere in the message, so keep them specific enough not to swallow real
    // errors.
    static const QStringList benign = {u"cannot seek in this stream"_s, u"force-seekable"_s,
                                       u"surface and native_window are null"_s, u"not support rate"_s,
                                       u"plaintext playlist"_s, u"reading plaintext playlist"_s};
    for (const QString &phrase : benign)
        if (lower.contains(phrase)) return true;
    return false;
}

void DeviceVideoPlayerPageState::_kickLiveRenderer(const QString &reason) {
    if (!_config.live || !_alive() || !_player) return;
    // The kick after a seek is done once and then blocked by the flag; for other reasons the
    // player is told to resume on each call.
    if (reason == u"after-seek"_s) {
        if (_rendererKicked) return;
        _rendererKicked = true;
    }
    appPrint(u"[LIVE] renderer kick "_s + reason + u" +"_s + ms(sinceOpenMs()) + u"ms"_s);
    _player->setPaused(false);
}

void DeviceVideoPlayerPageState::_onPlayerCompleted(bool completed) {
    if (!completed || !_config.live) return;
    appPrint(u"[LIVE] completed(EOF) reached at "_s + AppClock::localNow().toString(Qt::ISODateWithMs) +
             u" autoReconnect=true hasFrame="_s + logFlag(_hasFrame));
    if (!_alive()) return;
    // The choice of reason decides how the reconnect goes. With "EOF-while-pushing" the same
    // address is tried again without waiting at the gate; with plain "EOF" a closed gate means
    // waiting for css_ready first.
    if (_mcuPushIsAlive()) {
        appPrint(u"[LIVE] EOF while MCU still pushing, reopen same HTTPS"_s);
        _scheduleLiveReconnect(u"EOF-while-pushing"_s);
    } else {
        _scheduleLiveReconnect(u"EOF"_s);
    }
}

void DeviceVideoPlayerPageState::_onLivePosition(qint64 positionMs) {
    _lastLivePosMs = positionMs;
    // Only a new highest position counts as progress. For 5000, 4000, 5500 the first and last are
    // noted as media seen, while the step back to 4000 only updates _lastLivePosMs.
    if (positionMs > _lastLivePosition) {
        _lastLivePosition = positionMs;
        _livePosAdvanced = true;
        if (_config.uid && !_config.uid->isEmpty()) DeviceStorageApi::noteLiveMediaSeen(*_config.uid);
    }
}

// ---- start-up waits -----------------------------------------------------

bool DeviceVideoPlayerPageState::_mcuPushIsAlive() const {
    if (!_config.uid || _config.uid->isEmpty()) return false;
    const QString uid = *_config.uid;
    const QString state = DeviceStorageApi::lastMonitorState.value(uid);
    // This test must come before the list below. In a cloud session p2p_live settles the matter as
    // "no", even if the live step still says pumpS; in a direct session the same state counts as
    // alive.
    if (state == u"p2p_live"_s && !_config.direct) return false;
    static const QStringList pumping = {u"pumpS"_s, u"pumpL"_s, u"start"_s, u"scan3"_s,
                                        u"wake"_s,  u"open"_s,  u"swcam"_s};
    if (pumping.contains(DeviceStorageApi::lastTeslaLiveSt.value(uid))) return true;
    return state == u"rtmp_streaming"_s || state == u"css_ready"_s || state == u"p2p_live"_s;
}

// Waits until the cloud stream may be opened. True means open now; false means the caller must not
// open. Each timeout is judged by the monitor state. With no useful state, the push is restarted
// after the first and second timeout, and the third hands over to the reconnect loop. With a
// streaming state, the second timeout opens the gate anyway. A waiting_source state just keeps
// waiting.
QCoro::Task<bool> DeviceVideoPlayerPageState::_waitForRtmpStreaming() {
    QPointer<DeviceVideoPlayerPageState> self(this);
    if (!_config.live || !_config.uid || _config.uid->isEmpty()) co_return true;
    const QString uid = *_config.uid;
    if (_config.direct) {
        appPrint(u"[LIVE-T] p2p local, no css gate +"_s + ms(sinceOpenMs()) + u"ms"_s);
        co_return true;
    }
    _streamingWaitRounds = 0;
    appPrint(u"[LIVE-T] wait_rtmp begin +"_s + ms(sinceOpenMs()) + u"ms uid="_s + uid + u" restarts="_s +
             ms(_pushRestarts) + u" cdn_ready="_s + logFlag(DeviceStorageApi::cdnReady.value(uid, false)) +
             u" job="_s + _monitorJobId + u" seq="_s + ms(_monitorMediaSeq));
    // The start command is sent only if nothing is running yet: no restart made by this wait, gate
    // closed, and no sign of a push. Otherwise it could disturb a push that is already on its way.
    if (_pushRestarts == 0 && !DeviceStorageApi::cdnReady.value(uid, false) && !_mcuPushIsAlive()) {
        appPrint(u"[LIVE-T] mon_on sent +"_s + ms(sinceOpenMs()) + u"ms"_s);
        PresenceCmdOptions options;
        options.monitorJobId = _monitorJobId;
        options.monitorMediaSeq = _monitorMediaSeq;
        options.monitorRtmpUrl = _monitorRtmpUrl;
        // The lambda captures nothing and takes its data as parameters. Parameters are copied into
        // the coroutine's frame, while captures would live in the temporary lambda object, which
        // is gone once this statement ends. The other detached calls in these methods follow the
        // same pattern.
        startDetached([](QPointer<DeviceVideoPlayerPageState> self, QString uid,
                         PresenceCmdOptions options) -> QCoro::Task<> {
            const bool ack = co_await DeviceStorageApi::issuePresenceCmd(uid, PresenceCmdCode::monOn, options);
            if (self) appPrint(u"[LIVE] mon_on ack="_s + logFlag(ack) + u" +"_s + ms(self->sinceOpenMs()) + u"ms"_s);
        }(self, uid, options));
    }
    // Runs beside the wait, so a slow endpoint does not hold up the reaction to css_ready.
    startDetached(_warmUpPlayEndpoint());
    while (self && _alive() && !_recorderGaveUp) {
        if (DeviceStorageApi::cdnReady.value(uid, false)) {
            appPrint(u"[LIVE] CDN css_ready, open +"_s + ms(sinceOpenMs()) + u"ms restarts="_s + ms(_pushRestarts));
            co_return true;
        }
        const bool ok = co_await _awaitCssReadyOnce(uid);
        if (!self) co_return false;
        // The session can turn direct during the wait. The cloud open is then no longer wanted, so
        // the result is false even if css_ready has arrived.
        if (_config.direct) {
            appPrint(u"[LIVE] css_ready wait ended: session is now direct -> stop waiting"_s);
            co_return false;
        }
        if (!_alive() || _recorderGaveUp) co_return false;
        if (ok) co_return true;
        const QString state = DeviceStorageApi::lastMonitorState.value(uid);
        if (state == u"waiting_source"_s) {
            appPrint(u"[LIVE] css_ready timeout while MCU waiting_source -> keep waiting, no restartPush"_s);
            // A push restart cannot help while the recorder writes nothing. This loop has no limit
            // of its own; _checkRecorderSource ends it by setting _recorderGaveUp and finishing
            // the running wait.
            continue;
        }
        // Tested before the streaming states: after two restarts the wait gives up even if the
        // device reports rtmp_streaming. The counter goes back to 0 so that the next round may
        // restart again.
        if (_pushRestarts > 1) {
            appPrint(u"[LIVE] css_ready missing after "_s + ms(_pushRestarts) +
                     u" push restarts — back to reconnect loop"_s);
            _pushRestarts = 0;
            _scheduleLiveReconnect(u"css_ready give-up"_s);
            co_return false;
        }
        if (state != u"rtmp_streaming"_s && state != u"streaming"_s) {
            ++_pushRestarts;
            appPrint(u"[LIVE] css_ready timeout → MCU restartPush attempt="_s + ms(_pushRestarts));
            _pushRestarting = true;
            std::function<bool()> stale = [self]() { return !self || !self->_alive() || self->_config.direct; };
            std::optional<MonitorStartResult> result;
            bool wasStale = false;
            QString failure;
            try {
                result = co_await DeviceStorageApi::restartMonitorPush(uid, stale);
            } catch (const RestartPushStale &) {
                wasStale = true;
            } catch (const std::exception &error) {
                failure = QString::fromUtf8(error.what());
            }
            if (!self) co_return false;
            // Cleared before the next test can leave the coroutine, since a flag left set would
            // stop the pings and the steering for good.
            _pushRestarting = false;
            if (!_alive() || wasStale) co_return false;
            if (!result) {
                appPrint(u"[LIVE] restartPush failed (will keep retrying): "_s + failure);
                _scheduleLiveReconnect(u"restartPush failed"_s);
                co_return false;
            }
            _monitorJobId = result->jobId;
            _monitorMediaSeq = result->mediaSeq;
            _monitorRtmpUrl = result->rtmpUrl;
            _videoUri = result->uri;
            continue;
        }
        ++_streamingWaitRounds;
        appPrint(u"[LIVE] css_ready timeout but MCU already "_s + state + u" → keep waiting, no mon_off round="_s +
                 ms(_streamingWaitRounds));
        // The first streaming timeout only waits once more. After the second, the device is known
        // to be pushing and just the css_ready message is missing, so the stream is opened on that
        // evidence.
        if (_streamingWaitRounds < 2) continue;
        appPrint(u"[LIVE] css_ready still missing after "_s + ms(_streamingWaitRounds) +
                 u" streaming waits but MCU is pushing -> open directly"_s);
        _streamingWaitRounds = 0;
        // The gate is marked open for others as well: a following reconnect will not wait for
        // css_ready until something closes it again.
        DeviceStorageApi::cdnReady[uid] = true;
        co_return true;
    }
    co_return false;
}

void DeviceVideoPlayerPageState::_finishCssWait(bool ok, const QString &cause, qint64 startedMs) {
    // A wait can be ended by css_ready, by the timeout or by the recorder giving up. The first one
    // wins and later calls do nothing, so a late timeout cannot turn a success into a failure.
    if (!_cssWait || _cssWaitResult) return;
    appPrint(u"[LIVE] css_ready wait "_s + cause + u" +"_s + ms(AppClock::monotonicMs() - startedMs) + u"ms ok="_s +
             logFlag(ok));
    // The result has to be stored before the signal is raised, because the waiting coroutine may
    // resume inside bump() and reads it there.
    _cssWaitResult = ok;
    _cssWait->bump();
}

// One wait for css_ready, limited by a timer. It sets up the signal, the state hook and the timer,
// sleeps until _finishCssWait stores a result, and takes everything down again so that the next
// round can start clean.
QCoro::Task<bool> DeviceVideoPlayerPageState::_awaitCssReadyOnce(QString uid) {
    QPointer<DeviceVideoPlayerPageState> self(this);
    if (DeviceStorageApi::cdnReady.value(uid, false)) co_return true;
    if (_cssWait) co_return false;  // one wait at a time; the loop awaits it
    EpochNotifier *signal = new EpochNotifier(this);
    _cssWait = signal;
    _cssWaitResult.reset();
    const qint64 started = AppClock::monotonicMs();
    // Kept as a member because the timer's handler is connected only once and serves all later
    // waits; a captured start time would stay that of the first wait.
    _cssWaitStartedMs = started;
    // This wait owns the hook while it runs: the routine installed before
    // it is not called, and comes back when the registration goes.
    _cssHook = DeviceStorageApi::onMonitorState.install([this, uid, started](const QString &device,
                                                                             const QString &state) {
        // The hook hears the states of all devices, so those of others are dropped. A streaming
        // state alone is logged but does not end the wait.
        if (device != uid) return;
        if (state == u"css_ready"_s) {
            _finishCssWait(true, u"css_ready"_s, started);
        } else if (state == u"rtmp_streaming"_s || state == u"streaming"_s) {
            appPrint(u"[LIVE] MCU "_s + state + u" +"_s + ms(AppClock::monotonicMs() - started) +
                     u"ms (仍等 css_ready)"_s);
        }
    });
    if (!_cssWaitTimer) {
        _cssWaitTimer = new ClockTimer(this);
        _cssWaitTimer->setSingleShot(true);
        connect(_cssWaitTimer, &ClockTimer::timeout, this,
                [this] { _finishCssWait(false, u"timeout 8s"_s, _cssWaitStartedMs); });
    }
    _cssWaitTimer->start(kCssWaitMs);
    // The result may already be there. Its signal would then have been raised before anyone
    // listened, and waiting for it now could last forever.
    if (!_cssWaitResult) co_await qCoro(signal, &EpochNotifier::changed);
    if (!self) co_return false;
    const bool result = _cssWaitResult.value_or(false);
    if (_cssWaitTimer) _cssWaitTimer->stop();
    _cssHook.release();
    _cssWait = nullptr;
    _cssWaitResult.reset();
    // Deleted later and not at once, because this code may be running inside the signal's own
    // emission.
    signal->deleteLater();
    co_return result;
}

// Sends a HEAD request to the play address before the stream is opened, so that name lookup and
// connection set-up can be done ahead of time. Addresses that do not start with http are left out.
QCoro::Task<> DeviceVideoPlayerPageState::_warmUpPlayEndpoint() {
    QPointer<DeviceVideoPlayerPageState> self(this);
    if (_videoUri.isEmpty() || !_videoUri.scheme().startsWith(u"http"_s)) co_return;
    const qint64 started = AppClock::monotonicMs();
    QNetworkRequest request(DeviceStorageApi::lockLivePlayHttps(_videoUri));
    const QByteArray method("HEAD");
    const QByteArray noBody;
    try {
        QNetworkAccessManager *client = warmUpClient();
        QCoro::Task<CloudReply> call = CloudHttp::send(client, method, request, noBody, kWarmUpMs);
        co_await std::move(call);
    } catch (...) {
        // Only a warm-up: the open that follows reports real failures.
    }
    if (!self) co_return;
    appPrint(u"[LIVE] play endpoint warmed in "_s + ms(AppClock::monotonicMs() - started) + u"ms"_s);
}

// ---- watches beside the stream --------------------------------------------

PresencePing DeviceVideoPlayerPageState::_watchingPing() const {
    PresencePing ping;
    ping.watchingMonitor = true;
    ping.monitorJobId = _monitorJobId;
    ping.monitorMediaSeq = _monitorMediaSeq;
    ping.monitorRtmpUrl = _monitorRtmpUrl;
    ping.monitorCam = teslaCameraSuffix(_camera);
    // The device is told 1 for key frames only and 0 for the full stream.
    ping.monitorFrames = _streamMode == AppLiveStreamMode::keyframesOnly ? 1 : 0;
    return ping;
}

void DeviceVideoPlayerPageState::_pingPresenceOnce() {
    if (!_alive() || _pushRestarting || !_config.uid || _config.uid->isEmpty()) return;
    // Only a cloud live view reports itself as watching the monitor, with its job data. Other
    // views send a default ping that just shows presence. The ping is copied at this point, so a
    // job that changes later does not alter one already being sent.
    const PresencePing ping = (_config.live && !_config.direct) ? _watchingPing() : PresencePing{};
    startDetached([](QString uid, PresencePing ping) -> QCoro::Task<> {
        co_await DeviceStorageApi::pingPresence(uid, true, ping);
    }(*_config.uid, ping));
}

void DeviceVideoPlayerPageState::_startPresencePing() {
    if (!_config.uid || _config.uid->isEmpty()) return;
    // The first ping goes out at once; the timer alone would leave the device without news of the
    // viewer for a full second.
    _pingPresenceOnce();
    _presenceTimer = new ClockTimer(this);
    _presenceTimer->setInterval(1000);
    connect(_presenceTimer, &ClockTimer::timeout, this, [this] { _pingPresenceOnce(); });
    _presenceTimer->start();
}

// Follows two things: the name of the clip the recorder is replaying, and how long it has written
// no video. The replay name matters for direct and cloud sessions, the silence only for the cloud.
// After giving up, the method does nothing more.
void DeviceVideoPlayerPageState::_checkRecorderSource() {
    if (!_alive() || !_config.uid || _config.uid->isEmpty() || _recorderGaveUp) return;
    const QString uid = *_config.uid;
    QString replay = DeviceStorageApi::lastReplayName.value(uid);
    if (_config.direct && LocalDeviceLink::isActive(uid)) {
        _pollLocalReplay();
        // The poll is asynchronous, so this is the last answer received and not the one just asked
        // for. A new name shows up on a later tick.
        replay = _localReplayName.value_or(QString());
    }
    const std::optional<QString> now = replay.isEmpty() ? std::nullopt : std::optional(replay);
    if (now != _replayName) {
        _replayName = now;
        _redraw();
    }
    if (_config.direct) return;
    const qint64 t = AppClock::monotonicMs();
    if (DeviceStorageApi::lastMonitorState.value(uid) == u"waiting_source"_s) {
        if (!_recorderSilentWatch) {
            appPrint(u"[LIVE] MCU waiting_source: recorder is not writing video"_s);
            // The first waiting_source only records the time. The redraw lets the stall text
            // change to the recorder's message right away.
            _recorderSilentWatch = t;
            _redraw();
        } else if (t - *_recorderSilentWatch >= kRecorderGiveUpMs) {
            appPrint(u"[LIVE] recorder silent "_s + ms((t - *_recorderSilentWatch) / 1000) + u"s -> give up, stop live"_s);
            // Set before the rest, because it is what makes _scheduleLiveReconnect refuse and the
            // css_ready loop end. With the flag set later, a resumed wait could go round again.
            _recorderGaveUp = true;
            if (_recorderTick) _recorderTick->stop();
            if (_reconnectTimer) _reconnectTimer->stop();
            startDetached(DeviceStorageApi::stopActiveMonitor());
            _error = u"recorder silent"_s;
            // A running state wait ends now: nothing may open after giving up.
            _finishCssWait(false, u"recorder gave up"_s, _cssWaitStartedMs);
            _redraw();
        }
    } else if (_recorderSilentWatch) {
        appPrint(u"[LIVE] recorder writing again after "_s + ms((t - *_recorderSilentWatch) / 1000) + u"s"_s);
        // Any other state ends the silence, and a later one is timed from zero; short gaps do not
        // add up.
        _recorderSilentWatch.reset();
        _redraw();
    }
}

void DeviceVideoPlayerPageState::_pollLocalReplay() {
    const qint64 now = AppClock::monotonicMs();
    // At most one request runs at a time, and new ones start at least 3 s after the last start. A
    // link that does not answer therefore cannot pile up requests.
    if (_localReplayPolling || (_localReplayPolledAt && now - *_localReplayPolledAt < 3000)) return;
    _localReplayPolling = true;
    _localReplayPolledAt = now;
    startDetached([](QPointer<DeviceVideoPlayerPageState> self) -> QCoro::Task<> {
        std::optional<LocalDeviceInfo> info;
        try {
            info = co_await LocalDeviceLink::fetchInfo();
        } catch (...) {
        }
        if (!self) co_return;
        // Cleared after a failure too, or one lost answer would end the polling. When the fetch
        // failed, info is empty and the old name is kept; an answer with an empty rp clears it.
        self->_localReplayPolling = false;
        if (self->_alive() && info) self->_localReplayName = info->rp.isEmpty() ? std::nullopt : std::optional(info->rp);
    }(QPointer<DeviceVideoPlayerPageState>(this)));
}

// Judges the link from a sliding window of samples, each marking whether video was missing and
// counting as 2 s. It raises and clears two notices: "link poor" and the advice to reboot.
void DeviceVideoPlayerPageState::_linkWatchTick() {
    if (!_alive() || !_config.uid) return;
    const QString uid = _config.uid->trimmed();
    if (uid.isEmpty()) return;
    const qint64 now = sinceOpenMs();
    const QString st = DeviceStorageApi::lastTeslaLiveSt.value(uid);
    // When the device is online and in one of these clip steps, missing live video says nothing
    // about the link. The samples are dropped and both notices withdrawn, so that the time spent
    // here is not held against it later.
    if ((st == u"waitclip"_s || st == u"clip"_s) && DeviceStorageApi::mcuOnline(uid).value_or(false)) {
        _linkSamples.clear();
        if (_linkPoorShown) {
            _linkPoorShown = false;
            _linkPoorSinceMs.reset();
            DeviceStorageApi::noteLinkPoor(uid, false);
        }
        if (_rebootHintShown) {
            _rebootHintShown = false;
            DeviceStorageApi::noteRebootHint(uid, false);
        }
        return;
    }
    // Before the first picture, and after each reconnect has cleared it, every sample counts as
    // missing video. With a picture, only buffering does.
    const bool sample = _hasFrame ? _buffering : true;
    // The advice comes in two cases: no picture at all within 45 s of opening, or a link that has
    // been poor for 30 s. It is raised once and stays until the link recovers or a clip step
    // clears it.
    if (!_rebootHintShown && ((!_everHadFrame && now >= 45000) ||
                              (_linkPoorShown && _linkPoorSinceMs && now - *_linkPoorSinceMs >= 30000))) {
        _rebootHintShown = true;
        appPrint(u"[LIVE] reboot hint: everPlayed="_s + logFlag(_everHadFrame) + u" poor="_s +
                 logFlag(_linkPoorShown) + u" at "_s + ms(now) + u"ms"_s);
        DeviceStorageApi::noteRebootHint(uid, true);
    }
    _linkSamples << sample;
    while (_linkSamples.size() > 30) _linkSamples.removeFirst();
    // Counts the missing samples anywhere in the window, not only in a row. 9 of 30 make 18000 ms,
    // which reaches the limit below; 8 make 16000 and do not.
    const qint64 noVideo = qint64(std::count(_linkSamples.cbegin(), _linkSamples.cend(), true)) * 2000;
    if (noVideo >= 18000) {
        if (!_linkPoorShown) {
            const std::optional<qint64> csq = DeviceStorageApi::lastCsq(uid);
            appPrint(u"[LIVE] link poor: no video "_s + ms(noVideo) + u"ms in last "_s + ms(_linkSamples.size() * 2000) +
                     u"ms csq="_s + (csq ? ms(*csq) : u"null"_s));
        }
        _linkPoorShown = true;
        // Keeps the time at which the poor phase began; overwriting it on each tick would mean the
        // 30 s for the reboot advice never pass.
        if (!_linkPoorSinceMs) _linkPoorSinceMs = now;
        DeviceStorageApi::noteLinkPoor(uid, true);
        return;
    }
    // Clearing needs more than the last 10 samples being good, since the total must also have
    // fallen under 18 s to get here. After a window full of 30 missing samples, 22 good ones are
    // needed to leave only 8.
    if (_linkPoorShown && _linkSamples.size() >= 10 &&
        std::none_of(_linkSamples.cend() - 10, _linkSamples.cend(), [](bool b) { return b; })) {
        _linkPoorShown = false;
        _linkPoorSinceMs.reset();
        if (_rebootHintShown) {
            _rebootHintShown = false;
            DeviceStorageApi::noteRebootHint(uid, false);
        }
        appPrint(u"[LIVE] link poor cleared: video steady 20000ms"_s);
        DeviceStorageApi::noteLinkPoor(uid, false);
    }
}

// Logs the state of the video output, but only when the summary differs from the last one, so the
// 100 ms timer does not flood the log. Once the diagnostics are unbound, the missing timer makes
// calls from elsewhere do nothing.
void DeviceVideoPlayerPageState::surfaceChanged() {
    if (!_alive() || !_surfaceDiagTimer) return;
    const std::optional<QRectF> rect = surfaceRect ? surfaceRect() : std::nullopt;
    const std::optional<int> id = surfaceTextureId ? surfaceTextureId() : std::nullopt;
    // An output counts as sized only with more than 2 pixels each way and a texture id of 0 or
    // higher. Either value may be missing and then shows as "null".
    const bool sized = rect && rect->width() > 2 && rect->height() > 2 && id && *id >= 0;
    const QString summary = u"sized="_s + logFlag(sized) + u" w="_s +
                            (rect ? QString::number(rect->width(), 'f', 0) : u"null"_s) + u" h="_s +
                            (rect ? QString::number(rect->height(), 'f', 0) : u"null"_s) + u" id="_s +
                            (id ? ms(*id) : u"null"_s);
    if (summary == _lastSurfaceDiag) return;
    _lastSurfaceDiag = summary;
    appPrint(u"[SURFDIAG] +"_s + ms(sinceOpenMs()) + u"ms "_s + summary + u" cover=0 hasFrame="_s + logFlag(_hasFrame) +
             u" buffering="_s + logFlag(_buffering));
}

void DeviceVideoPlayerPageState::_armSurfaceDiagnostics() {
    // Removes an earlier timer first, so arming twice never leaves two running.
    _unbindSurfaceDiagnostics();
    if (!surfaceRect && !surfaceTextureId) return;  // no video output to watch
    _surfaceDiagTimer = new ClockTimer(this);
    _surfaceDiagTimer->setInterval(100);
    connect(_surfaceDiagTimer, &ClockTimer::timeout, this, [this] { surfaceChanged(); });
    _surfaceDiagTimer->start();
    surfaceChanged();
}

void DeviceVideoPlayerPageState::_unbindSurfaceDiagnostics() {
    if (!_surfaceDiagTimer) return;
    _surfaceDiagTimer->stop();
    _surfaceDiagTimer->deleteLater();
    // The null pointer is the sign that nothing is being watched; surfaceChanged tests it, and it
    // makes a second unbind harmless.
    _surfaceDiagTimer = nullptr;
}

// ---- camera switching and overlays ----------------------------------------

void DeviceVideoPlayerPageState::_onLiveCameraTap(TeslaCamera camera) {
    if (!_config.live) return;
    const QString suffix = teslaCameraSuffix(camera);
    const QString uid = _config.uid.value_or(QString());
    // Noted before the test for the same camera, so tapping the current one again still records
    // the choice for the device.
    if (!uid.isEmpty()) DeviceStorageApi::noteMonitorCam(uid, suffix);
    if (camera == _camera) return;
    const TeslaCamera old = _camera;
    _camera = camera;
    _redraw();
    appPrint(u"[LIVE-APP] switch cam="_s + suffix);
    if (_firstFrameTimer) _firstFrameTimer->stop();
    // Read before the timer is stopped, since afterwards it could not be told that a reconnect was
    // waiting. The stop is needed too: _scheduleLiveReconnect ignores calls while the timer runs.
    const bool pending = _reconnectTimer && _reconnectTimer->isActive();
    if (_reconnectTimer) _reconnectTimer->stop();
    // The viewer's tap starts the delays over. A reconnect that had reached attempt 6 is queued
    // again below as attempt 1, which means 300 ms for this reason.
    _reconnectAttempts = 0;
    if ((old == TeslaCamera::front) != (camera == TeslaCamera::front))
        appPrint(u"[LIVE-APP] skip drop-buffers on live cam switch"_s);
    _showSwitchingHint(camera);
    if (pending) {
        appPrint(u"[LIVE-APP] cam switch while a reconnect was queued -> keep reconnecting"_s);
        _scheduleLiveReconnect(u"cam-switch-while-reconnecting"_s);
    }
    if (!_config.direct && !uid.isEmpty()) {
        // The new camera reaches the device inside the ping. Sending one now saves waiting for the
        // next tick of the presence timer.
        const PresencePing ping = _watchingPing();
        startDetached([](QString uid, PresencePing ping) -> QCoro::Task<> {
            co_await DeviceStorageApi::pingPresence(uid, true, ping);
        }(uid, ping));
    }
}

void DeviceVideoPlayerPageState::_showSwitchingHint(TeslaCamera camera) {
    if (!_switchingHintTimer) {
        _switchingHintTimer = new ClockTimer(this);
        _switchingHintTimer->setSingleShot(true);
        connect(_switchingHintTimer, &ClockTimer::timeout, this, [this] {
            if (!_alive() || !_switchingTo) return;
            _switchingTo.reset();
            _redraw();
        });
    }
    // A second tap during the hint starts its time over, so the earlier countdown cannot remove
    // the newer camera's hint too soon.
    _switchingHintTimer->stop();
    _switchingTo = camera;
    _redraw();
    _switchingHintTimer->start(kSwitchingHintMs);
}

void DeviceVideoPlayerPageState::_clearSwitchingHintOnFrame() {
    // With a reconnect queued, the picture on screen belongs to the stream being left, so the hint
    // stays. This method does not redraw, unlike the timeout; the caller has to do that.
    if (!_switchingTo || (_reconnectTimer && _reconnectTimer->isActive())) return;
    if (_switchingHintTimer) _switchingHintTimer->stop();
    _switchingTo.reset();
}

QString DeviceVideoPlayerPageState::_camZh(TeslaCamera camera) const {
    if (_config.uid && !_config.uid->isEmpty() && AppSettingsStore::vehicleForUid(*_config.uid) == u"li"_s)
        return TeslaCarCamMap::liZhLabel(camera);
    return TeslaCarCamMap::zhLabel(camera);
}

// The first matching cause wins, from the device outwards: device offline, recorder silent, cloud
// gate closed, push not established, and last a general network message. The order matters,
// because a silent recorder usually leaves the gate closed as well and the viewer should see the
// cause.
QString DeviceVideoPlayerPageState::_liveStallReasonText() const {
    const QString uid = _config.uid.value_or(QString());
    if (DeviceStorageApi::mcuLongOffline()) return ::tr(u"设备已离线，请检查设备网络\n仍在自动重试…"_s);
    if (_recorderSilentWatch)
        return trf(u"录像机当前没有写入新画面\n(熄火停录、或录像机还没开始录像时会这样)\n画面一到自动开始,最多等 {0} 分钟…"_s,
                   {4});
    if (!uid.isEmpty() && !DeviceStorageApi::cdnReady.value(uid, false)) return ::tr(u"等待 CDN 就绪…\n仍在自动重试…"_s);
    // Tests whether a state was ever received. Without this, a device not heard from yet would be
    // shown with an empty state in the brackets.
    if (!uid.isEmpty() && DeviceStorageApi::lastMonitorState.contains(uid)) {
        const QString state = DeviceStorageApi::lastMonitorState.value(uid);
        if (state != u"rtmp_streaming"_s && state != u"streaming"_s && state != u"css_ready"_s)
            return trf(u"设备在线，但推流尚未建立({0})\n仍在自动重试…"_s, {verbatim(state)});
    }
    return ::tr(u"长时间未收到画面，网络不稳定\n仍在自动重试…"_s);
}

QString DeviceVideoPlayerPageState::_replayOverlayText() const {
    // Shown only over a real picture; without one, the stall text has the screen.
    if (!_hasFrame || !_replayName) return {};
    const std::optional<QDateTime> time = parseCaptureTimeFromFileName(*_replayName);
    // If the file name holds no readable capture time, the name itself is shown, so the notice
    // never lacks its subject.
    const QString shown = time ? formatClipClock(*time) : *_replayName;
    return trf(u"录像机未在录像,正在回放 {0} 的录像"_s, {verbatim(shown)});
}

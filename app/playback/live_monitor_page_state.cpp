/*
 * Runs one live view of the selected device, from the start request to the stop. A start tries the
 * local link first, then peer to peer, then the cloud, and the path that answers hands its play
 * address to _adopt, which makes it the current session. _generation ties the waits together:
 * starts and stops raise it, and a start that finds another number after a wait gives up. A lost
 * peer-to-peer stream is stopped and, unless the stall was long, started again within a limited
 * window held in _autoStartUntilMs. start() must run before updateConfig acts on changes, and
 * dispose() ends a running view.
 */
#include "playback/live_monitor_page_state.h"

#include "cloud/cloud_http.h"
#include "core/app_clock.h"
#include "core/app_lifecycle.h"
#include "core/app_log.h"
#include "core/epoch_notifier.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "core/transfer_errors.h"
#include "devices/local_device_link.h"
#include "hub/device_health_state.h"
#include "hub/device_live_state.h"
#include "hub/device_media_jobs.h"
#include "hub/device_presence.h"
#include "hub/local_downloads.h"
#include "messaging/app_mqtt_session.h"
#include "models/device_storage_source.h"
#include "models/tesla_clip_name.h"
#include "p2p/p2p_gate.h"
#include "p2p/p2p_live_receiver.h"
#include "p2p/p2p_session.h"

#include <QRegularExpression>
#include <QUrlQuery>

#include <cmath>

using namespace Qt::Literals::StringLiterals;

namespace {

// The idle check of the local link in _onTick counts these ticks, so a change here changes its
// pace too.
constexpr qint64 kTickMs = 1000;

qint64 nowMs() {
    return AppClock::nowMs();
}

// The play URL as it may be logged: the cloud's user token masked.
QString maskedUri(const QUrl &uri) {
    // Works on the parsed query so that the other parameters survive. A query of
    // a=1&user_token=abc is logged as user_token=***&a=1, with the masked item moved to the front.
    QUrlQuery query(uri);
    if (!query.hasQueryItem(u"user_token"_s)) return uri.toString();
    query.removeAllQueryItems(u"user_token"_s);
    QUrl out = uri;
    QString rest = query.toString(QUrl::FullyEncoded);
    out.setQuery(u"user_token=***"_s + (rest.isEmpty() ? QString() : u"&"_s + rest), QUrl::TolerantMode);
    return out.toString();
}

// Wraps a bare play address in the cloud's result type, so that local and peer-to-peer sessions
// can be held like cloud ones. The job id and the other fields keep their defaults.
MonitorStartResult recordOf(const QUrl &uri) {
    MonitorStartResult r;
    r.isCss = false;
    r.uri = uri;
    return r;
}

// Rethrowing is how a stored exception is tested by type. The pointer must hold an exception,
// since rethrowing a null one is undefined.
bool isNetworkError(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const CloudTimeoutError &) {
        return true;
    } catch (const CloudTransportError &) {
        return true;
    } catch (...) {
    }
    return false;
}

QString vehicleName(VehicleModel model) {
    return vehicleModelWord(model);
}

// Finishes at once. It serves as the result of a stop action that has no work to wait for.
QCoro::Task<> nothingToWaitFor() {
    co_return;
}

// Waits for a stop and ignores its errors: stop calls never raise.
QCoro::Task<> stopQuietly(QString uid) {
    try {
        co_await DeviceStorageApi::stopMonitor(uid);
    } catch (...) {
    }
}

}  // namespace

// Reads back the reason text built in _tryStartP2pLive. "stall_75s" yields 75, which is compared
// with the limit, while "no_video_75s" does not match because the pattern covers the whole text.
bool isLongP2pStall(const QString &reason) {
    static const QRegularExpression stall(u"^stall_(\\d+)s$"_s);
    const QRegularExpressionMatch m = stall.match(reason);
    return m.hasMatch() && m.captured(1).toLongLong() >= LiveMonitorPageState::kLongStallSeconds;
}

// Turns the device's answer into a length from 0 to kMaxDeviceBufMs; a value that is absent, not a
// number or not finite gives 0. The inner bound comes before the cast because converting a double
// outside the integer's range is undefined. For example, -5 becomes -1 and then 0.
qint64 clampDeviceBufMs(const OrderedJson &buf) {
    if (!buf.isNumber()) return 0;
    const double v = buf.toDouble();
    if (!std::isfinite(v)) return 0;
    return qBound<qint64>(0, qint64(std::trunc(qBound(-1.0, v, 1e12))), LiveMonitorPageState::kMaxDeviceBufMs);
}

QString liveSessionKindWord(LiveSessionKind kind) {
    switch (kind) {
        case LiveSessionKind::peerToPeer:
            return u"p2p"_s;
        case LiveSessionKind::hotspot:
            return u"hotspot"_s;
        case LiveSessionKind::cloud:
            return u"cloud"_s;
    }
    return {};
}

LiveMonitorPageState::LiveMonitorPageState(LiveMonitorConfig config, QObject *parent)
    : QObject(parent), _config(std::move(config)) {}

// Covers an owner that did not call dispose(); a second call returns at once.
LiveMonitorPageState::~LiveMonitorPageState() {
    dispose();
}

// Works once. A selection given in the configuration wins over the first device of the list.
void LiveMonitorPageState::start() {
    if (_started) return;
    _started = true;
    if (_config.selectedId)
        _selectedId = _config.selectedId;
    else if (!_config.devices.isEmpty())
        _selectedId = _config.devices.first().id;
    _tick = std::make_unique<ClockTimer>();
    _tick->setInterval(kTickMs);
    connect(_tick.get(), &ClockTimer::timeout, this, &LiveMonitorPageState::_onTick);
    _tick->start();
    // Chained in front of whatever is installed; released on dispose,
    // which puts back exactly what was there, whatever came after.
    QPointer<LiveMonitorPageState> self(this);
    // The earlier handler runs first and may destroy this object, which is why self is tested
    // again after it. Only news about the selected device causes a redraw.
    _liveReadyHook = DeviceStorageApi::onLiveReady.install([self](const QString &uid, bool ready, qint64 prebufKb) {
        if (!self) return;
        self->_liveReadyHook.callPrevious(uid, ready, prebufKb);
        if (!self || !self->mounted()) return;
        const std::optional<DeviceItem> device = self->_selectedDevice();
        if (device && device->uid == uid) self->rebuild();
    });
    // A change of the link may be what a pending automatic start is waiting for.
    _linkListener = connect(&DeviceStorageApi::appLinkEpoch(), &EpochNotifier::changed, this,
                            [this](qint64) { _onAppLink(); });
    // Passes the event on unchanged, so the handler installed before still gets it.
    _mcuSessionHook = DeviceStorageApi::onMcuSession.install([self](const QString &uid, qint64 sessionId) {
        if (self) self->_mcuSessionHook.callPrevious(uid, sessionId);
    });
}

// Timer, listener and hooks go first, so no further event reaches the object during teardown. The
// session's own uid is preferred to the selected device's, because the selection may have moved
// on.
void LiveMonitorPageState::dispose() {
    if (_disposed) return;
    const bool wasStarted = _started;
    _disposed = true;
    _tick.reset();
    disconnect(_linkListener);
    _liveReadyHook.release();
    _mcuSessionHook.release();
    if (!wasStarted) return;
    QString uid = _sessionUid.value_or(QString());
    if (uid.isEmpty()) {
        if (const auto device = _selectedDevice()) uid = device->uid;
    }
    // A start still in progress is stopped as well. The detached stop holds just the uid, so it
    // can outlive this object.
    if ((_monitoring || _starting) && !uid.isEmpty()) startDetached(stopQuietly(uid));
}

// An id that is unset or no longer in the list falls back to the first device, so the result is
// empty only when the list is.
std::optional<DeviceItem> LiveMonitorPageState::_selectedDevice() const {
    for (const DeviceItem &card : _config.devices)
        if (_selectedId && card.id == *_selectedId) return card;
    if (!_config.devices.isEmpty()) return _config.devices.first();
    return std::nullopt;
}

// Simplified Chinese is the result for its own case and for a value outside the enumeration.
QString LiveMonitorPageState::_t(const QString &en, const QString &zhHans, const QString &zhHant) const {
    switch (_config.language) {
        case AppLanguage::en:
            return en;
        case AppLanguage::zhHant:
            return zhHant;
        case AppLanguage::zhHans:
            break;
    }
    return zhHans;
}

void LiveMonitorPageState::rebuild() {
    if (mounted()) emit changed();
}

void LiveMonitorPageState::show(const QString &text) {
    if (mounted()) emit notice(text);
}

// Changes the selection alone; unlike _onCameraTap, it neither notes the camera for the device nor
// switches a running view.
void LiveMonitorPageState::setCamera(TeslaCamera camera) {
    if (_camera == camera) return;
    _camera = camera;
    rebuild();
}

// Leap has no single camera to name, so the result is empty and the start's log lines write "quad"
// instead.
std::optional<QString> LiveMonitorPageState::cameraWire() const {
    if (_config.vehicle == VehicleModel::leap) return std::nullopt;
    return teslaCameraSuffix(_camera);
}

// Without a session the cloud's badge is shown.
QString LiveMonitorPageState::badgeLetter() const {
    switch (sessionKind().value_or(LiveSessionKind::cloud)) {
        case LiveSessionKind::peerToPeer:
            return u"P"_s;
        case LiveSessionKind::hotspot:
            return u"W"_s;
        case LiveSessionKind::cloud:
            break;
    }
    return u"4G"_s;
}

// Counts from the moment the receiver was up, not from the start request; 0 until that has
// happened once.
qint64 LiveMonitorPageState::p2pAgeMs() const {
    return _p2pClockStartMs ? nowMs() - *_p2pClockStartMs : 0;
}

// The length the device stated when the session opened, already clamped; 0 without a receiver.
qint64 LiveMonitorPageState::deviceBufferMs() const {
    return _p2pReceiver ? _p2pReceiver->deviceBufMs : 0;
}

// Has two modes. Without a session it clears the wait clock and now and then looks for the local
// link; with one it follows the device's clip state and redraws.
void LiveMonitorPageState::_onTick() {
    if (!mounted()) return;
    _dropMissingCamera();
    const std::optional<DeviceItem> device = _selectedDevice();
    const QString uid = device ? device->uid : QString();
    if (!_session) {
        _waitSinceMs.reset();
        ++_idleTicks;
        // Runs on idle ticks 5, 10, 15 and so on, about every five seconds, and just for a device
        // with a pair code. The state before the check is kept so that a redraw follows only a
        // real change.
        if (_idleTicks % 5 == 0 && !uid.isEmpty() && LocalDeviceLink::hasPairCode(uid)) {
            const bool before = LocalDeviceLink::isActive(uid);
            QPointer<LiveMonitorPageState> self(this);
            startDetached([](QPointer<LiveMonitorPageState> self, QString uid, bool before) -> QCoro::Task<> {
                const bool ready = co_await LocalDeviceLink::ready(uid);
                if (self && self->mounted() && ready != before) self->rebuild();
            }(self, uid, before));
        }
        return;
    }
    const QString st = uid.isEmpty() ? QString() : DeviceStorageApi::lastTeslaLiveSt.value(uid);
    // The first tick in a waiting state sets the clock and later ones leave it, so the wait is
    // measured from its beginning. Leaving these states clears it, and the next wait starts from
    // zero.
    if (st == u"waitclip"_s || st == u"clip"_s) {
        if (!_waitSinceMs) _waitSinceMs = nowMs();
    } else {
        _waitSinceMs.reset();
    }
    // Redraws on each tick of a session, since the times on display move even when no state
    // changes.
    rebuild();
}

// Checks whether a start is allowed, then tries the paths in turn. With fromMenu set, refusals for
// a missing device or a connection that is not up stay silent, which suits automatic starts; a
// busy terminal or a running download is reported either way.
QCoro::Task<> LiveMonitorPageState::_startVideoMonitor(bool fromMenu) {
    QPointer<LiveMonitorPageState> self(this);
    const QString cam = teslaCameraSuffix(_camera);
    if (_config.yieldToStorage) {
        appPrint(u"[LIVE-APP] tap ignored, storage tab owns the uplink"_s);
        co_return;
    }
    if (_starting || _monitoring) {
        appPrint(u"[LIVE-APP] tap ignored, "_s + (_starting ? u"starting"_s : u"already monitoring"_s) + u" cam="_s +
                 cam);
        co_return;
    }
    const std::optional<DeviceItem> selected = _selectedDevice();
    if (!selected) {
        if (!fromMenu) appPrint(u"[LIVE-APP] tap ignored, no device selected"_s);
        co_return;
    }
    const DeviceItem device = *selected;
    const QString uid = device.uid;
    // Comes before the connection checks, so a device reached only through its local link can
    // still play.
    const bool local = co_await _tryStartLocalLive(device);
    // The flags are read again because another start may have begun during the wait.
    if (!self || local || !mounted() || _starting || _monitoring) co_return;
    const QString stillConnecting = _t(u"Device still connecting"_s, u"设备连接确认中，请稍候再试"_s,
                                       u"設備連線確認中，請稍候再試"_s);
    // Leaves _autoStartUntilMs as it is, so a pending automatic start can try again once the
    // device connects.
    if (!device.isConnected) {
        if (!fromMenu) {
            appPrint(u"[LIVE-APP] tap blocked, device not connected id="_s + device.id);
            show(stillConnecting);
        }
        co_return;
    }
    // Closes the automatic-start window, unlike the connection checks around it: otherwise each
    // link change would try again and repeat the message while the other terminal is busy.
    if (const std::optional<QString> busy = DeviceStorageApi::otherTerminalBusy(uid)) {
        _autoStartUntilMs = 0;
        const auto owner = [](const QHash<QString, qint64> &map, const QString &uid) {
            return map.contains(uid) ? QString::number(map.value(uid)) : u"null"_s;
        };
        appPrint(u"[LIVE-APP] tap blocked, other terminal busy=%1 uid=%2 live_owner=%3 dl_owner=%4"_s.arg(
            *busy, uid, owner(DeviceStorageApi::liveOwnerByUid, uid), owner(DeviceStorageApi::dlOwnerByUid, uid)));
        if (*busy == u"live"_s)
            show(_t(u"Another device is already streaming"_s, u"另一台终端正在直播,等它结束再开"_s,
                    u"另一台終端正在直播,等它結束再開"_s));
        else
            show(_t(u"Another device is downloading"_s, u"另一台终端正在下载录像,等它下完再开直播"_s,
                    u"另一台終端正在下載錄像,等它下完再開直播"_s));
        co_return;
    }
    if (!DeviceStorageApi::isMqttLinkUp(uid)) {
        if (!fromMenu) {
            appPrint(u"[LIVE-APP] tap blocked, mqtt down uid="_s + uid);
            show(stillConnecting);
        }
        co_return;
    }
    if (const std::optional<QString> message = DeviceStorageApi::blockIfDownloading()) {
        _autoStartUntilMs = 0;
        show(::tr(*message));
        co_return;
    }
    _autoStartUntilMs = 0;
    // Saves to the cloud give way to the live view. The notice appears only when at least one was
    // cancelled.
    if (DeviceStorageApi::cancelCloudSavesForLive(uid) > 0)
        show(::tr(u"已取消正在存到云空间的文件，播放结束后可重新操作"_s));
    const std::optional<QString> camera = cameraWire();
    if (camera) DeviceStorageApi::noteMonitorCam(uid, *camera);
    appPrint(u"[LIVE-APP] %1 start cam=%2 vehicle=%3 uid=%4 dev=%5 connected=%6"_s.arg(
        fromMenu ? u"menu"_s : u"tap"_s, camera.value_or(u"quad"_s), vehicleName(_config.vehicle), uid, device.id,
        logFlag(device.isConnected)));
    {
        // Tells the device of the viewer and the camera without waiting for an answer, so the
        // start below is not held up.
        PresencePing ping;
        ping.watchingMonitor = true;
        ping.monitorCam = camera;
        startDetached([](QString uid, PresencePing ping) -> QCoro::Task<> {
            co_await DeviceStorageApi::pingPresence(uid, true, ping);
        }(uid, ping));
    }
    // This number marks the current start. A stop or another start raises it, and the comparisons
    // after each wait then show that the result is no longer wanted.
    const int g = ++_generation;
    _starting = true;
    rebuild();

    // A bar of 0 lies in the past and lets the attempt through. After a loss that sets the bar,
    // starts go straight to the cloud until it expires.
    if (appP2pFeatureEnabled() && _p2pBarUntilMs < nowMs()) {
        const std::optional<QString> url = co_await _tryStartP2pLive(uid);
        // The stream may have come up although the object has gone. It must then be stopped by
        // uid, since no session was stored that could end it later.
        if (!self) {
            if (url) co_await stopQuietly(uid);
            co_return;
        }
        if (_generation != g) {
            if (url) co_await stopQuietly(uid);
            co_return;
        }
        // No address means that peer to peer was skipped or failed, and the cloud start below
        // takes over.
        if (url) {
            LiveMonitorSession session{LiveSessionKind::peerToPeer, recordOf(QUrl(*url))};
            const bool keep = mounted() && !_config.yieldToStorage;
            co_await _adopt(uid, std::move(session), keep);
            co_return;
        }
    }

    // Makes at most two attempts. A network error at n = 1 goes round again if the start is still
    // current; at n = 2, or for another kind of error, the failure is final.
    for (int n = 1;; ++n) {
        std::exception_ptr failure;
        MonitorStartResult result;
        try {
            result = co_await DeviceStorageApi::startMonitor(uid);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self) {
            // A successful answer has opened a monitor even if nobody is left to watch, so it is
            // closed here.
            if (!failure) co_await stopQuietly(uid);
            co_return;
        }
        if (failure) {
            const bool network = isNetworkError(failure);
            const QString text = errorMessage(failure);
            if (network && n < 2 && _generation == g && mounted()) {
                appPrint(u"[LIVE-APP] startMonitor attempt=%1 network error (%2) -> retry"_s.arg(n).arg(text));
                show(_t(u"Network problem, retrying..."_s, u"网络不通,正在重试开播…"_s, u"網絡不通,正在重試開播…"_s));
                continue;
            }
            appPrint(u"[LIVE-APP] startMonitor FAIL uid=%1 err=%2"_s.arg(uid, text));
            // Touches the flags only while this start is current; otherwise they belong to
            // whatever replaced it.
            if (_generation == g && mounted()) {
                _starting = false;
                rebuild();
                bool busy = false;
                // The stored exception is rethrown to learn its type. A busy device's own message
                // is shown as it is, while other errors get a general heading in front.
                try {
                    std::rethrow_exception(failure);
                } catch (const DeviceBusyException &) {
                    busy = true;
                } catch (...) {
                }
                if (network)
                    show(_t(u"Network problem, could not start live video. Check the network and tap again."_s,
                            u"网络不通,开播失败(已重试一次)。请检查网络后再点一次。"_s,
                            u"網絡不通,開播失敗(已重試一次)。請檢查網絡後再點一次。"_s));
                else if (busy)
                    show(text);
                else
                    show(_t(u"Failed to open latest video"_s, u"打开最新视频失败"_s, u"打開最新視頻失敗"_s) + u": "_s +
                         text);
            }
            co_return;
        }
        appPrint(u"[LIVE-APP] startMonitor ok uri=%1 css=%2 seq=%3 job=%4"_s.arg(maskedUri(result.uri),
                                                                                 logFlag(result.isCss))
                     .arg(result.mediaSeq)
                     .arg(result.jobId));
        // A stop or a newer start came during the request, so the monitor just opened is ended and
        // not adopted.
        if (_generation != g) {
            co_await stopQuietly(uid);
            co_return;
        }
        LiveMonitorSession session{LiveSessionKind::cloud, result};
        const bool keep = mounted() && !_config.yieldToStorage;
        co_await _adopt(uid, std::move(session), keep);
        co_return;
    }
}

// The common end of the three start paths. When kept, the uid is stored beside the session, so
// that a later stop reaches the device it was opened on even after the selection changes.
QCoro::Task<> LiveMonitorPageState::_adopt(QString uid, LiveMonitorSession session, bool keep) {
    _starting = false;
    if (!keep) {
        // The screen went, or the storage tab took the uplink, while the
        // session was being set up: it ends at once.
        _monitoring = false;
        co_await stopQuietly(uid);
        co_return;
    }
    _monitoring = true;
    _sessionUid = uid;
    _session = std::move(session);
    rebuild();
}

// True means the attempt is settled, either started or overtaken, and the caller must stop. False
// means there is no usable local link and the other paths may be tried.
QCoro::Task<bool> LiveMonitorPageState::_tryStartLocalLive(DeviceItem device) {
    QPointer<LiveMonitorPageState> self(this);
    const QString uid = device.uid;
    if (uid.isEmpty() || !LocalDeviceLink::hasPairCode(uid)) co_return false;
    const int g = ++_generation;
    _starting = true;
    rebuild();
    const bool ready = co_await LocalDeviceLink::ready(uid);
    // Returns true without clearing _starting: whoever raised the number now owns the flags.
    if (!self || _generation != g || !mounted()) co_return true;
    if (!ready) {
        _starting = false;
        rebuild();
        co_return false;
    }
    const std::optional<QString> camera = cameraWire();
    if (camera) {
        DeviceStorageApi::noteMonitorCam(uid, *camera);
        const QString cam = *camera;
        // Waits for the camera to be set before the address is handed out, so the player does not
        // open ahead of the request.
        co_await LocalDeviceLink::setLiveCamera(uid, cam);
        if (!self || _generation != g || !mounted()) co_return true;
    }
    const QUrl url = LocalDeviceLink::liveUri(uid);
    appPrint(u"[LIVE-APP] hotspot-local live uid=%1 cam=%2 vehicle=%3"_s.arg(uid, camera.value_or(u"quad"_s),
                                                                             vehicleName(_config.vehicle)));
    DeviceStorageApi::registerP2pMonitor(uid, [uid] {
        appPrint(u"[MONITOR] stop hotspot-local live uid="_s + uid + u" (closing the player ends it)"_s);
        return nothingToWaitFor();
    });
    DeviceStorageApi::clearMonitorIntent(uid, u"hotspot-local-live"_s);
    LiveMonitorSession session{LiveSessionKind::hotspot, recordOf(url)};
    // The screen's presence was tested after the last wait above, and nothing has suspended since;
    // only the storage tab's claim is left to check.
    const bool keep = !_config.yieldToStorage;
    co_await _adopt(uid, std::move(session), keep);
    co_return true;
}

QCoro::Task<std::optional<QString>> LiveMonitorPageState::_tryStartP2pLive(QString uid) {
    QPointer<LiveMonitorPageState> self(this);
    QElapsedTimer watch;
    watch.start();
    const qint64 began = nowMs();
    // The peer-to-peer request always names a camera; a Leap recorder starts
    // on "front".
    const QString camera = teslaCameraSuffix(_camera);
    const P2pGateResult gate = co_await P2pGate::check(uid);
    OrderedJson details = OrderedJson::object();
    // Builds the report for each outcome from the same facts. It captures by value because the
    // stop action keeps a copy and uses it long after this function has returned. Without a
    // receiver the stream counters are left out.
    const auto report = [gate, camera, began](const OrderedJson &details, const QString &result,
                                                const QString &reason, const P2pLiveReceiver *receiver) {
        OrderedJson out = details.isObject() ? details : OrderedJson::object();
        out.insert(u"kind"_s, "live");
        out.insert(u"result"_s, result);
        out.insert(u"reason"_s, reason);
        out.insert(u"app_v6"_s, gate.appV6);
        out.insert(u"mcu_v6"_s, gate.mcuV6);
        out.insert(u"cam"_s, camera);
        out.insert(u"ms"_s, nowMs() - began);
        if (receiver) {
            out.insert(u"frames"_s, receiver->framesOk);
            out.insert(u"drop"_s, receiver->framesDropped);
            out.insert(u"bytes"_s, receiver->rxBytes);
            out.insert(u"rtx"_s, receiver->retxRequests);
        }
        return out;
    };
    const auto send = [](QString uid, OrderedJson map) {
        startDetached(DeviceStorageApi::reportP2p(std::move(uid), std::move(map)));
    };
    // Reported as "skip" rather than "fail", because no session was attempted.
    if (!gate.ok) {
        appPrint(u"[P2P] live skip %1 app_v6=%2 mcu_v6=%3"_s.arg(gate.reason, logFlag(gate.appV6), logFlag(gate.mcuV6)));
        send(uid, report(details, u"skip"_s, gate.reason, nullptr));
        co_return std::nullopt;
    }
    if (!self) co_return std::nullopt;
    P2pSessionOptions options;
    // Lets the opening be abandoned when the screen goes while it is still under way.
    options.isCancelled = [self] { return !self || !self->mounted(); };
    options.kind = u"live"_s;
    for (const QHostAddress &a : gate.v6Addresses) options.v6Addresses << a.toString();
    options.uid = uid;
    options.mqtt = DeviceStorageApi::mqttSessionFor(uid);
    options.v6Interfaces = P2pGate::ifaceSummary();
    options.cam = camera;
    std::unique_ptr<P2pSession> session;
    try {
        session = co_await P2pSession::open(options);
    } catch (const P2pFailure &failure) {
        appPrint(u"[P2P] live open failed %1 -> RTMP"_s.arg(failure.code));
        send(uid, report(failure.stats, u"fail"_s, failure.code, nullptr));
        co_return std::nullopt;
    }
    if (!self) {
        session->close();
        co_return std::nullopt;
    }
    // Must be read before the session is moved into the receiver's link, after which this pointer
    // is empty.
    details = session->stats;
    const qint64 bufMs = clampDeviceBufMs(session->answer.value(u"buf"_s));
    // The link takes ownership just below, while the socket error handler is still to be set
    // through this plain pointer.
    P2pSession *rawSession = session.get();
    auto receiver = std::make_unique<P2pLiveReceiver>(P2pLiveLink::ofSession(std::move(session)), camera);
    receiver->deviceBufMs = bufMs;
    // Whole seconds are kept: 12900 ms gives "stall_12s". isLongP2pStall parses this form, so the
    // two must change together.
    receiver->onPathLost = [self, uid](qint64 silentMs) {
        if (self) self->_onP2pLiveLost(uid, u"stall_%1s"_s.arg(silentMs / 1000));
    };
    receiver->onPeerAbort = [self, uid](int reason) {
        if (self) self->_onP2pLiveLost(uid, u"peer_abort_%1"_s.arg(reason));
    };
    rawSession->onSocketError = [self, uid](const QString &) {
        if (self) self->_onP2pLiveLost(uid, u"socket_error"_s);
    };
    receiver->onNoVideo = [self, uid](qint64 withoutMs) {
        if (self) self->_onP2pLiveLost(uid, u"no_video_%1s"_s.arg(withoutMs / 1000));
    };
    QString url;
    QString startError;
    try {
        url = co_await receiver->start();
    } catch (const AppException &e) {
        startError = e.message();
    } catch (const std::exception &e) {
        startError = QString::fromUtf8(e.what());
    }
    // The object's disappearance during the start counts as a failure too and is reported as
    // "cancelled".
    if (!startError.isEmpty() || !self) {
        if (startError.isEmpty()) startError = u"cancelled"_s;
        appPrint(u"[P2P] live start failed %1 -> RTMP"_s.arg(startError));
        // The receiver is stopped before the report, so the counters are read after it has ended.
        co_await receiver->stop();
        send(uid, report(details, u"fail"_s, u"start_"_s + startError, receiver.get()));
        co_return std::nullopt;
    }
    // _receiverOwner holds the receiver and _p2pReceiver is a plain view of it. Both must change
    // together, or the view would point at a freed object.
    _receiverOwner = std::move(receiver);
    _p2pReceiver = _receiverOwner.get();
    _p2pClockStartMs = nowMs();
    // The action passes its captures on as parameters of an inner coroutine, which keeps its own
    // copies; the closure may then go while the stop is still waiting.
    DeviceStorageApi::registerP2pMonitor(uid, [self, uid, report, gate, details]() -> QCoro::Task<> {
        return [](QPointer<LiveMonitorPageState> self, QString uid,
                  std::function<OrderedJson(const OrderedJson &, const QString &, const QString &,
                                            const P2pLiveReceiver *)>
                      report,
                  OrderedJson details) -> QCoro::Task<> {
            // A repeated stop finds no receiver and ends here, so the closing report is sent once.
            if (!self || !self->_p2pReceiver) co_return;
            // Ownership moves into this coroutine before the wait, so the page can go or take a
            // new receiver while this one is stopping.
            std::unique_ptr<P2pLiveReceiver> receiver = std::move(self->_receiverOwner);
            self->_p2pReceiver = nullptr;
            const qint64 ms = self->_p2pClockStartMs ? nowMs() - *self->_p2pClockStartMs : 0;
            co_await receiver->stop();
            appPrint(u"[P2P] live end ms=%1 frames=%2 drop=%3 bytes=%4"_s.arg(ms)
                         .arg(receiver->framesOk)
                         .arg(receiver->framesDropped)
                         .arg(receiver->rxBytes));
            OrderedJson map = report(details, u"ok"_s, u"stop"_s, receiver.get());
            // Puts the playing time in place of the time since the request began, which the common
            // report fills in.
            map.insert(u"ms"_s, ms);
            // Kibibytes per second: 3072000 bytes in 10000 ms give 307200 bytes a second and so
            // 300. Zero time is handled apart to avoid a division by zero.
            map.insert(u"kbps"_s, ms == 0 ? qint64(0) : receiver->rxBytes * 1000 / ms / 1024);
            startDetached(DeviceStorageApi::reportP2p(uid, map));
        }(self, uid, report, details);
    });
    DeviceStorageApi::clearMonitorIntent(uid, u"p2p-live"_s);
    appPrint(u"[P2P] live up uri=%1 cam=%2 in %3ms"_s.arg(url, camera).arg(watch.elapsed()));
    co_return url;
}

// Decides after a loss between punching through again, going to the cloud and staying closed, then
// stops the session. Calls that come after the stop has taken the receiver are ignored.
void LiveMonitorPageState::_onP2pLiveLost(const QString &uid, const QString &reason) {
    if (!_p2pReceiver) return;
    appPrint(u"[P2P] live lost (%1) -> fall back to RTMP"_s.arg(reason));
    const qint64 now = nowMs();
    const bool longStall = isLongP2pStall(reason);
    // Zero means that no pause has been recorded, so it must not be read as a time.
    const bool pausedRecently = lastAppPausedAtMs != 0 && now - lastAppPausedAtMs < kPausedRecentlyMs;
    bool repunch = false;
    // A socket error qualifies for another punch at any time, a stall only soon after a pause, and
    // a long stall not at all.
    if (!longStall && (reason == u"socket_error"_s || (reason.startsWith(u"stall_"_s) && pausedRecently))) {
        // The count belongs to a window that opens with the first such loss. Once kMaxRepunches
        // are used up, further losses fall back to the cloud until the window has passed.
        if (now - _repunchWindowStartMs > kRepunchWindowMs) {
            _repunchWindowStartMs = now;
            _repunchCount = 0;
        }
        if (_repunchCount < kMaxRepunches) {
            ++_repunchCount;
            appPrint(u"[P2P] live lost right after background (%1) -> punch again (%2/2), not falling back"_s.arg(reason)
                         .arg(_repunchCount));
            repunch = true;
        }
    }
    // Zero leaves peer to peer open for the next start. In the other cases the bar makes the
    // restart below use the cloud.
    _p2pBarUntilMs = longStall || repunch ? 0 : now + kP2pBarMs;
    OrderedJson map = OrderedJson::object();
    map.insert(u"kind"_s, "live");
    map.insert(u"result"_s, "fail");
    map.insert(u"reason"_s, reason);
    map.insert(u"ms"_s, p2pAgeMs());
    map.insert(u"frames"_s, _p2pReceiver->framesOk);
    startDetached(DeviceStorageApi::reportP2p(uid, map));
    startDetached([](QPointer<LiveMonitorPageState> self, bool longStall) -> QCoro::Task<> {
        if (!self) co_return;
        co_await self->_stopEmbedded();
        // The stop takes time, during which the screen may have gone or moved away from the live
        // view; no restart follows then.
        if (!self || !self->mounted() || !self->_config.onLive) co_return;
        if (longStall) {
            appPrint(u"[P2P] live lost while the app was in the background -> closed, no auto resume"_s);
            co_return;
        }
        // The window opens before the restart, so that if the device is not connected at this
        // moment, _kickAwaitingStart can repeat the attempt until it closes.
        self->_autoStartUntilMs = nowMs() + kAutoStartWindowMs;
        co_await self->_startVideoMonitor(true);
    }(QPointer<LiveMonitorPageState>(this), longStall));
}

// Raises the number first, so a start that is still waiting gives up. The uid is read before the
// fields are cleared, and the screen is redrawn before the device has answered.
QCoro::Task<> LiveMonitorPageState::_stopEmbedded() {
    ++_generation;
    QString uid = _sessionUid.value_or(QString());
    if (uid.isEmpty()) {
        if (const auto device = _selectedDevice()) uid = device->uid;
    }
    _sessionUid.reset();
    _session.reset();
    _monitoring = false;
    _starting = false;
    rebuild();
    if (uid.isEmpty()) co_return;
    PresencePing ping;
    ping.watchingMonitor = false;
    startDetached([](QString uid, PresencePing ping) -> QCoro::Task<> {
        co_await DeviceStorageApi::pingPresence(uid, true, ping);
    }(uid, ping));
    // Nothing of the object is used after this wait, so it may be destroyed in the meantime.
    co_await stopQuietly(uid);
}

// Swaps the configuration in first, then compares old and new, so the steps below act on changes.
// Before start() or after dispose() it is only stored.
void LiveMonitorPageState::updateConfig(LiveMonitorConfig config) {
    const LiveMonitorConfig old = std::exchange(_config, std::move(config));
    if (!_started || _disposed) return;
    if (!old.yieldToStorage && _config.yieldToStorage && (_monitoring || _starting)) {
        appPrint(u"[LIVE-APP] storage tab -> stop live"_s);
        startDetached(_stopEmbedded());
    }
    if (!_config.onLive) _autoStartUntilMs = 0;
    if (_config.selectedId != old.selectedId && _config.selectedId) {
        // The stop comes before the new selection is stored: without a session uid it falls back
        // to the selected device, which must still be the old one.
        if (_monitoring || _starting) startDetached(_stopEmbedded());
        _autoStartUntilMs = 0;
        _selectedId = _config.selectedId;
        rebuild();
    }
    if (_monitoring || _starting) {
        const std::optional<DeviceItem> device = _selectedDevice();
        // A lost connection flag alone does not end the view. It goes on if the clip state is
        // neither empty nor quiet, or if an active monitor state is recent enough. So "clip" keeps
        // it, and "idle" with a fresh "streaming" does too, but "idle" with an old "streaming"
        // stops it.
        if (!device || !device->isConnected) {
            const QString uid = device ? device->uid : QString();
            const QString st = DeviceStorageApi::lastTeslaLiveSt.value(uid);
            const QString ms = DeviceStorageApi::lastMonitorState.value(uid);
            const std::optional<qint64> at = DeviceStorageApi::lastMonitorStateAt.contains(uid)
                                                 ? std::optional(DeviceStorageApi::lastMonitorStateAt.value(uid))
                                                 : std::nullopt;
            static const QStringList quiet{u"stop"_s, u"idle"_s, u"netdown"_s};
            static const QStringList active{u"requested"_s,      u"rtmp_connecting"_s, u"css_ready"_s,
                                            u"rtmp_streaming"_s, u"streaming"_s,       u"waiting_source"_s,
                                            u"p2p_live"_s};
            const qint64 age = at ? nowMs() - *at : 0;
            const bool keep = (!st.isEmpty() && !quiet.contains(st)) ||
                              (at && age < kMonitorStateFreshMs && active.contains(ms));
            if (keep) {
                appPrint(u"[LIVE-APP] isConnected false but MCU live st=%1 ms=%2, keep session"_s.arg(st, ms));
            } else {
                appPrint(u"[LIVE-APP] device offline -> stop live, rearm (st=%1 ms=%2 ms_age=%3ms)"_s.arg(
                    st, ms, at ? QString::number(age) : u"-"_s));
                startDetached(_stopEmbedded());
            }
        }
    }
    // Runs on every update, as the new configuration may bring the connection that a pending start
    // needs.
    _kickAwaitingStart();
}

// Starts only inside the window, so setting _autoStartUntilMs to 0 cancels a pending start. It
// passes true to keep connection refusals silent, as it may be called many times.
void LiveMonitorPageState::_kickAwaitingStart() {
    if (mounted() && _config.onLive && nowMs() < _autoStartUntilMs && !_monitoring && !_starting)
        startDetached(_startVideoMonitor(true));
}

void LiveMonitorPageState::_onAppLink() {
    _kickAwaitingStart();
}

// ---- what the screen shows ------------------------------------------------

bool LiveMonitorPageState::reachable() const {
    // Either route is enough: the device's normal connection or an active local link.
    const std::optional<DeviceItem> device = _selectedDevice();
    if (!device) return false;
    return device->isConnected || (!device->uid.isEmpty() && LocalDeviceLink::isActive(device->uid));
}

bool LiveMonitorPageState::canStart() const {
    return _selectedDevice() && reachable() && !_monitoring && !_starting;
}

// Holds only during the connect grace; once that is over, the same device is shown as offline.
bool LiveMonitorPageState::connecting() const {
    return _selectedDevice() && !reachable() && DeviceStorageApi::inConnectGrace();
}

bool LiveMonitorPageState::otherLive() const {
    const std::optional<DeviceItem> device = _selectedDevice();
    // A terminal that is busy downloading does not count here, though it does block a start.
    return device && DeviceStorageApi::otherTerminalBusy(device->uid) == u"live"_s;
}

// The order of the tests decides the text. An empty device list reads as connecting when the
// configuration says that devices exist, and empty text means the device is reachable and no start
// is under way.
QString LiveMonitorPageState::statusText() const {
    const QString connectingText =
        _t(u"Connecting to device..."_s, u"设备正在连接中…"_s, u"設備正在連接中…"_s);
    if (!_selectedDevice()) {
        if (_config.hasDevices) return connectingText;
        return _t(u"No device bound yet"_s, u"还没有绑定设备"_s, u"還沒有綁定設備"_s);
    }
    if (connecting()) return connectingText;
    if (reachable()) {
        if (_starting) return _t(u"Opening latest video…"_s, u"正在打开最新视频…"_s, u"正在打開最新視頻…"_s);
        return {};
    }
    return _t(u"Device offline, latest video unavailable for now"_s, u"设备离线或未连接，暂时无法播放最新视频"_s,
              u"設備離線或未連接，暫時無法播放最新視頻"_s);
}

QString LiveMonitorPageState::_camLabel(TeslaCamera camera) const {
    return _isLi() ? TeslaCarCamMap::liZhLabel(camera) : TeslaCarCamMap::zhLabel(camera);
}

// Leap's picture holds four cameras, so the selected one does not name the view.
QString LiveMonitorPageState::_viewLabel() const {
    if (_isLeap()) return _t(u"Four-camera view"_s, u"四路画面"_s, u"四路畫面"_s);
    return _camLabel(_camera);
}

// Without a uid no media counts as flowing, and the state lookups give empty text. A start in
// progress counts the same as a running view.
TeslaCamPlayState LiveMonitorPageState::_selectedPlayState() const {
    const std::optional<DeviceItem> device = _selectedDevice();
    const QString uid = device ? device->uid : QString();
    const bool flowing = !uid.isEmpty() && DeviceStorageApi::liveMediaSeenRecently(uid);
    return teslaCamPlayStateFor(false, flowing, DeviceStorageApi::lastMonitorState.value(uid),
                                _monitoring || _starting, DeviceStorageApi::lastTeslaLiveSt.value(uid));
}

// Once a start is under way the note no longer applies and is dropped. The text is translated only
// when shown.
void LiveMonitorPageState::_onStartCardBlocked(const QString &note) {
    if (_starting || note.isEmpty()) return;
    show(::tr(note));
}

// The latest-video screen's camera selection and the overlays of a running
// view: the stage's taps and where they go, the automatic move off a camera
// the car does not record, the wait-for-clip banners and the clip clock.

#include "playback/live_monitor_page_state.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "devices/local_device_link.h"
#include "hub/device_live_state.h"
#include "hub/device_presence.h"
#include "models/tesla_clip_name.h"
#include "p2p/p2p_live_receiver.h"
#include "playback/car_cam_models.h"

using namespace Qt::Literals::StringLiterals;

// Keeps the choice whatever the state, then picks one of two paths: a view that runs or is being
// set up is told to change camera, and otherwise a start begins if canStart allows it.
void LiveMonitorPageState::_onCameraTap(TeslaCamera camera, bool canStart) {
    const bool same = camera == _camera;
    _camera = camera;
    rebuild();
    const std::optional<DeviceItem> device = _selectedDevice();
    const QString uid = device ? device->uid : QString();
    const QString wire = teslaCameraSuffix(camera);
    if (!uid.isEmpty()) DeviceStorageApi::noteMonitorCam(uid, wire);
    if (_monitoring || _starting) {
        appPrint(u"[LIVE-APP] request cam="_s + wire + u" playing="_s + logFlag(_monitoring) + u" starting="_s +
                 logFlag(_starting) + u" same="_s + logFlag(same));
        // The log line above still records a repeated tap, but no second switch is sent for it.
        if (same) return;
        if (_p2pReceiver) {
            _p2pReceiver->switchCamera(wire);
        } else if (sessionKind() == LiveSessionKind::hotspot) {
            startDetached(LocalDeviceLink::setLiveCamera(uid, wire));
        } else if (!uid.isEmpty()) {
            // While the start is still in progress there is no session, so the ping carries just
            // the camera. Empty job ids and URLs are left out rather than sent as empty text.
            PresencePing ping;
            ping.watchingMonitor = true;
            if (_session && !_session->result.jobId.isEmpty()) ping.monitorJobId = _session->result.jobId;
            if (_session) ping.monitorMediaSeq = _session->result.mediaSeq;
            if (_session && !_session->result.rtmpUrl.isEmpty()) ping.monitorRtmpUrl = _session->result.rtmpUrl;
            ping.monitorCam = wire;
            // The lambda captures nothing and takes its values as parameters, because a coroutine
            // keeps its parameters but not the captures of a closure that has already gone.
            startDetached([](QString uid, PresencePing ping) -> QCoro::Task<> {
                co_await DeviceStorageApi::pingPresence(uid, true, ping);
            }(uid, ping));
        }
        return;
    }
    if (canStart) startDetached(_startVideoMonitor(false));
}

// No value means the set of cameras is not known, which callers must treat as "do not restrict".
std::optional<QList<TeslaCamera>> LiveMonitorPageState::_camsPresent() const {
    if (_config.vehicle == VehicleModel::leap || _config.vehicle == VehicleModel::li) return std::nullopt;
    const std::optional<DeviceItem> device = _selectedDevice();
    if (!device || device->uid.isEmpty()) return std::nullopt;
    const auto it = DeviceStorageApi::lastTeslaLiveCams.constFind(device->uid);
    return teslaCamsFromSuffixes(it == DeviceStorageApi::lastTeslaLiveCams.cend() ? std::optional<QStringList>()
                                                                                   : std::optional(*it));
}

// Moves the choice only between views, so a running picture is not changed. Front is preferred: a
// list with front in second place still gives front, and a list without it gives its first entry.
void LiveMonitorPageState::_dropMissingCamera() {
    if (_monitoring || _starting) return;
    const std::optional<QList<TeslaCamera>> present = _camsPresent();
    if (!present || present->isEmpty() || present->contains(_camera)) return;
    const TeslaCamera next = present->contains(TeslaCamera::front) ? TeslaCamera::front : present->first();
    appPrint(u"[LIVE-APP] cam "_s + teslaCameraSuffix(_camera) + u" not recorded by this car, select "_s +
             teslaCameraSuffix(next));
    _camera = next;
    rebuild();
    const std::optional<DeviceItem> device = _selectedDevice();
    if (device && !device->uid.isEmpty()) DeviceStorageApi::noteMonitorCam(device->uid, teslaCameraSuffix(next));
}

// Gives -1 when nothing is being waited for. A wait begun at 10000 and read at 14500 gives 4500.
qint64 LiveMonitorPageState::_waitClipMs() const {
    if (!_monitoring || !_waitSinceMs) return -1;
    return AppClock::nowMs() - *_waitSinceMs;
}

// Adds the play position to the time in the clip's name: a clip named for 12:00:00 at position
// 61500 ms reads 12:01:01.500. If either part is absent there is no clock.
std::optional<QDateTime> LiveMonitorPageState::_clipWallClock() const {
    if (_config.vehicle == VehicleModel::leap || _config.vehicle == VehicleModel::li) return std::nullopt;
    const std::optional<DeviceItem> device = _selectedDevice();
    if (!device || device->uid.isEmpty()) return std::nullopt;
    const QString name = DeviceStorageApi::lastTeslaLiveClipName.value(device->uid);
    if (name.isEmpty() || isLeapDvrFileName(name) || isLiDvrFileName(name)) return std::nullopt;
    const std::optional<QDateTime> captured = parseCaptureTimeFromFileName(name);
    const auto pts = DeviceStorageApi::lastTeslaLivePtsMs.constFind(device->uid);
    if (!captured || pts == DeviceStorageApi::lastTeslaLivePtsMs.cend()) return std::nullopt;
    return captured->addMSecs(*pts);
}

// The banner that names the cause is tried before the general waiting text; empty text means no
// banner.
QString LiveMonitorPageState::waitClipBanner() const {
    if (!_noNewFootage()) return {};
    if (_carNotRecording())
        return ::tr(u"车端暂无新录像(车没在录制),画面停在最后一段;有新片段会自动接上"_s);
    return ::tr(u"等待车辆新录像…"_s);
}

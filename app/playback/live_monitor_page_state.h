#pragma once

// The latest-video screen's state without its widgets: which device is
// watched, which of the three sources (the device's hotspot, the
// peer-to-peer link, the cloud live push) carries the running session, the
// guards that keep a live view from fighting downloads and other terminals,
// recovery when a peer-to-peer view is lost, and the hub hooks the screen
// holds while it is open. The widgets (screens/) read its fields, call its
// operations, redraw on `changed` and show `notice` texts.

#include "core/app_setting_values.h"
#include "core/hook_slot.h"
#include "core/ordered_json.h"
#include "hub/device_cloud_calls.h"
#include "models/device_item.h"
#include "models/device_member.h"
#include "models/tesla_clip_group.h"
#include "playback/car_cam_models.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class ClockTimer;
class P2pLiveReceiver;

// What carries a live session. Recorded when the session starts: the play
// URL's host cannot tell them apart (the hotspot's address is a setting and
// the peer-to-peer receiver also serves on loopback).
enum class LiveSessionKind { peerToPeer, hotspot, cloud };

struct LiveMonitorSession {
    LiveSessionKind kind = LiveSessionKind::cloud;
    // A cloud session keeps the hub's result; the others a record of their
    // play URL only.
    MonitorStartResult result;
};

// The screen's configuration, as the embedding screen passes it on every
// rebuild.
struct LiveMonitorConfig {
    AppLanguage language = AppLanguage::zhHans;
    QList<DeviceItem> devices;
    std::optional<QString> selectedId;
    std::function<void(const QString &cardId)> onSelectDevice;
    VehicleModel vehicle = VehicleModel::tesla;
    bool hasDevices = false;
    // Another tab needs the device's uplink: nothing may start, and a running
    // view is stopped.
    bool yieldToStorage = false;
    // The live tab is the visible one: automatic starts happen only then.
    bool onLive = false;
};

class LiveMonitorPageState : public QObject {
    Q_OBJECT
public:
    // Loss recovery and the device-offline grace.
    static constexpr qint64 kP2pBarMs = 30'000;
    static constexpr qint64 kRepunchWindowMs = 30'000;
    static constexpr int kMaxRepunches = 2;
    static constexpr qint64 kLongStallSeconds = 30;
    static constexpr qint64 kPausedRecentlyMs = 15'000;
    static constexpr qint64 kAutoStartWindowMs = 30'000;
    static constexpr qint64 kMonitorStateFreshMs = 15'000;
    static constexpr qint64 kMaxDeviceBufMs = 30'000;

    explicit LiveMonitorPageState(LiveMonitorConfig config, QObject *parent = nullptr);
    ~LiveMonitorPageState() override;

    // Life steps: `start` when first shown, `updateConfig` on every rebuild
    // of the embedding screen, `dispose` once when it goes.
    void start();
    void updateConfig(LiveMonitorConfig config);
    void dispose();
    bool mounted() const { return _started && !_disposed; }

    const LiveMonitorConfig &config() const { return _config; }
    std::optional<DeviceItem> _selectedDevice() const;
    QString _t(const QString &en, const QString &zhHans, const QString &zhHant) const;

    QCoro::Task<> _startVideoMonitor(bool fromMenu = false);
    QCoro::Task<bool> _tryStartLocalLive(DeviceItem device);
    QCoro::Task<std::optional<QString>> _tryStartP2pLive(QString uid);
    void _onP2pLiveLost(const QString &uid, const QString &reason);
    QCoro::Task<> _stopEmbedded();
    void _kickAwaitingStart();
    void _onAppLink();
    // The one-second tick (public so the widgets and tests can see its
    // effect at once).
    void _onTick();

    // The selected camera; the widgets change it (camera taps).
    void setCamera(TeslaCamera camera);
    // The camera's wire name, or none for a Leap recorder.
    std::optional<QString> cameraWire() const;

    // Camera selection and what the running view shows over the picture.
    // The stage's tap: notes the camera and tells the running session's
    // transport (peer-to-peer packet, hotspot request or presence frame),
    // or starts a view when nothing runs and `canStart`.
    void _onCameraTap(TeslaCamera camera, bool canStart);
    // Moves the selection off a camera the car does not record (nothing
    // running).
    void _dropMissingCamera();
    std::optional<QList<TeslaCamera>> _camsPresent() const;
    // How long the running view has waited for a new clip; -1 when not.
    qint64 _waitClipMs() const;
    bool _noNewFootage() const { return _waitClipMs() >= 4500; }
    bool _carNotRecording() const { return _waitClipMs() >= 75000; }
    // The wall-clock time of the picture shown (Tesla clip names only).
    std::optional<QDateTime> _clipWallClock() const;
    // The wait-for-clip banner, translated; empty when none is shown.
    QString waitClipBanner() const;

    // The running session's kind; none while nothing runs.
    std::optional<LiveSessionKind> sessionKind() const {
        return _session ? std::optional(_session->kind) : std::nullopt;
    }
    // Readers of the kind.
    // Direct: the picture comes straight from the device (peer-to-peer or
    // its hotspot), not through the cloud's relay.
    bool direct() const { return _session && _session->kind != LiveSessionKind::cloud; }
    // Only the hotspot spares the device's cellular uplink.
    bool viaCellular() const { return _session && _session->kind != LiveSessionKind::hotspot; }
    // The transport badge's letter: "P", "W", or "4G" for the cloud (and
    // while nothing runs).
    QString badgeLetter() const;

    // The state (read by the widgets and the tests).
    std::optional<QString> _selectedId;
    bool _monitoring = false;
    bool _starting = false;
    bool _rebootHintDismissed = false;
    int _generation = 0;
    qint64 _autoStartUntilMs = 0;
    TeslaCamera _camera = TeslaCamera::front;
    P2pLiveReceiver *_p2pReceiver = nullptr;
    qint64 _p2pBarUntilMs = 0;
    int _repunchCount = 0;
    qint64 _repunchWindowStartMs = 0;
    int _idleTicks = 0;
    std::optional<qint64> _p2pClockStartMs;  // wall ms when the peer-to-peer view came up
    std::optional<qint64> _waitSinceMs;
    std::optional<LiveMonitorSession> _session;
    std::optional<QString> _sessionUid;

    // What one build of the screen shows, computed from the state and the
    // hub (each evaluated when asked).
    bool _isLeap() const { return _config.vehicle == VehicleModel::leap; }
    bool _isLi() const { return _config.vehicle == VehicleModel::li; }
    // The device can be reached: its card is connected or its hotspot link
    // is up.
    bool reachable() const;
    bool canStart() const;
    // Not reachable yet while the hub is still in its connect grace.
    bool connecting() const;
    // Another terminal holds the device's live view.
    bool otherLive() const;
    // The start card's note; empty while the device is reachable and idle.
    QString statusText() const;
    QString _camLabel(TeslaCamera camera) const;
    QString _viewLabel() const;
    TeslaCamPlayState _selectedPlayState() const;
    bool _sessionIsP2p() const { return sessionKind() == LiveSessionKind::peerToPeer; }
    bool _sessionIsLocal() const { return sessionKind() == LiveSessionKind::hotspot; }

    // A tap on a start card that cannot start: tells why.
    void _onStartCardBlocked(const QString &note);

    static constexpr qint64 kNoNewFootageMs = 4'500;
    static constexpr qint64 kCarNotRecordingMs = 75'000;

    // The receiver's play URL stays valid while `_p2pReceiver` lives.
    qint64 p2pAgeMs() const;
    // The device's live buffer the peer-to-peer answer announced (0 when none).
    qint64 deviceBufferMs() const;

signals:
    // Rebuild: something the widgets show changed.
    void changed();
    // A short transient notice for the bottom of the screen.
    void notice(const QString &text);

private:
    void rebuild();
    void show(const QString &text);
    QCoro::Task<> _adopt(QString uid, LiveMonitorSession session, bool keep);
    std::unique_ptr<ClockTimer> _tick;
    LiveMonitorConfig _config;
    bool _started = false;
    bool _disposed = false;
    HookSlot<const QString &, bool, qint64>::Registration _liveReadyHook;
    HookSlot<const QString &, qint64>::Registration _mcuSessionHook;
    QMetaObject::Connection _linkListener;
    // The receiver and its session live here while a peer-to-peer view runs.
    std::unique_ptr<P2pLiveReceiver> _receiverOwner;
};

// "stall_<n>s" with n ≥ 30: the application was frozen, typically in the
// background.
bool isLongP2pStall(const QString &reason);
// The answer's "buf" in milliseconds: a number clamped to 0..30000, else 0.
qint64 clampDeviceBufMs(const OrderedJson &buf);
QString liveSessionKindWord(LiveSessionKind kind);

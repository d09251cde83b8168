// The live view side of the device hub: what each device reports of its live
// picture (push state and the cloud gate, codec, camera, readiness, replay,
// the car's live clip, cameras and state, the MCU session), the notifier the
// live screens watch and the hooks they install.

#include "hub/device_health_state.h"
#include "hub/device_live_state.h"
#include "hub/device_presence.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "messaging/app_presence_heartbeat.h"

using namespace Qt::Literals::StringLiterals;

namespace DeviceStorageApi {

// Remembers what each device last said about its live picture and turns the reports into events.
// Reports enter through the note functions, which ignore unusable input, compare with the stored
// value, log a change and store the new value. Where other code has to react, they then bump
// teslaLiveUiTick or call a hook, after storing, so whoever is called reads current values. A new
// MCU session id drops the state and camera list of the old session. The tables use the uid as
// passed, except the selected camera, which uses the trimmed uid.
QHash<QString, QString> lastMonitorState;
QHash<QString, qint64> lastMonitorStateAt;
// The cloud gate. No entry means that neither a pushed css_ready nor a css_stopped has been seen
// yet.
QHash<QString, bool> cdnReady;
QHash<QString, QString> lastMonitorCodec;
QHash<QString, bool> lastLiveReady;
QHash<QString, qint64> lastLiveMediaAt;
QHash<QString, QString> lastReplayName;
QHash<QString, QString> lastTeslaLiveClipName;
QHash<QString, qint64> lastTeslaLivePtsMs;
QHash<QString, TeslaSessionPts> lastTeslaLiveSessionPts;
QHash<QString, QString> lastTeslaLiveSt;
// Never holds an empty list: when no known camera is set in the mask, the entry is removed.
QHash<QString, QStringList> lastTeslaLiveCams;
QHash<QString, qint64> lastMcuSessionId;
HookSlot<const QString & /*uid*/, const QString & /*state*/> onMonitorState;
HookSlot<const QString & /*uid*/, bool /*ready*/, qint64 /*prebufKb*/> onLiveReady;
HookSlot<const QString & /*uid*/, qint64 /*sessionId*/> onMcuSession;

}  // namespace DeviceStorageApi

namespace {

struct LiveState {
    QHash<QString, QString> lastMonitorCam;          // trimmed uid
    // Separate from lastLiveMediaAt, which follows the wall clock and is renewed on every call;
    // this one moves only when a sighting is passed on.
    QHash<QString, qint64> lastLiveMediaNotifyAtMs;  // monotonic
};

LiveState &live() {
    static LiveState s;
    return s;
}


// Makes a first report visible in the log as "null -> x", distinct from an empty old value.
QString textOrNull(const std::optional<QString> &v) { return v ? *v : u"null"_s; }

template <typename T>
std::optional<T> lookup(const QHash<QString, T> &map, const QString &key) {
    const auto it = map.constFind(key);
    if (it == map.cend()) return std::nullopt;
    return it.value();
}

// An empty list stands for no restriction, so it is printed as all cameras rather than as nothing.
QString camsText(const QStringList &cams) { return cams.isEmpty() ? u"(all)"_s : cams.join(u','); }

}  // namespace

const QStringList &DeviceStorageApi::teslaCameraNames() {
    // The position is the bit number in the camera mask, so reordering or inserting names would
    // change which cameras a mask selects.
    static const QStringList names{u"front"_s,        u"back"_s,           u"left_pillar"_s,
                                   u"right_pillar"_s, u"left_repeater"_s, u"right_repeater"_s};
    return names;
}

EpochNotifier &DeviceStorageApi::teslaLiveUiTick() {
    // Never destroyed: screens may still hold connections while the process ends.
    static EpochNotifier *const n = new EpochNotifier;
    return *n;
}

void DeviceStorageApi::noteMonitorState(const QString &uid, const QString &state, bool pushed) {
    const std::optional<QString> old = lookup(lastMonitorState, uid);
    if (old != state)
        appPrint(u"[MONITOR] state change uid=%1 %2 -> %3%4"_s.arg(uid, textOrNull(old), state,
                                                                     pushed ? u" (push)"_s : u" (heartbeat)"_s));
    lastMonitorState.insert(uid, state);
    // Renewed on every report, so it tells when the state was last confirmed, not when it changed.
    lastMonitorStateAt.insert(uid, AppClock::nowMs());

    if (state == u"css_ready"_s) {
        // Only a push opens the gate. A heartbeat may repeat a css_ready from before, so it leaves
        // the gate as it was, open or closed.
        if (pushed) {
            cdnReady.insert(uid, true);
            QString line = u"[MONITOR] css_ready push -> gate OPEN uid=%1"_s.arg(uid);
            const auto started = monitorSessionStartedAt.constFind(uid);
            if (started != monitorSessionStartedAt.cend())
                line += u" +%1ms after start"_s.arg(AppClock::nowMs() - started.value());
            appPrint(line);
        } else {
            const std::optional<bool> gate = lookup(cdnReady, uid);
            appPrint(u"[MONITOR] css_ready from heartbeat ignored (gate needs fresh push) uid=%1 cdn_ready=%2"_s.arg(
                uid, gate ? logFlag(*gate) : u"null"_s));
        }
    } else if (state == u"css_stopped"_s) {
        // Closing needs no push: a css_stopped from a heartbeat shuts the gate too. States other
        // than these two do not touch it.
        cdnReady.insert(uid, false);
    }

    // Called on every report, also an unchanged one, and after the gate is set, so a hook reading
    // cdnReady sees the new value.
    if (onMonitorState) onMonitorState(uid, state);
}

void DeviceStorageApi::noteMonitorCodec(const QString &uid, const QString &codec) {
    // A device that cannot name its codec for a moment must not erase the one already known.
    if (codec.isEmpty() || codec == u"unknown"_s) return;
    const std::optional<QString> old = lookup(lastMonitorCodec, uid);
    if (old != codec) appPrint(u"[MONITOR] codec change uid=%1 %2 -> %3"_s.arg(uid, textOrNull(old), codec));
    lastMonitorCodec.insert(uid, codec);
}

void DeviceStorageApi::noteMonitorCam(const QString &uid, const QString &camera) {
    const QString key = uid.trimmed();
    const QString cam = camera.trimmed();
    if (key.isEmpty() || cam.isEmpty()) return;
    const std::optional<QString> old = lookup(live().lastMonitorCam, key);
    live().lastMonitorCam.insert(key, cam);
    // Repeating the same camera stores it again but causes no tick.
    if (old != cam) teslaLiveUiTick().bump();
}

std::optional<QString> DeviceStorageApi::lastMonitorCam(const QString &uid) {
    return lookup(live().lastMonitorCam, uid.trimmed());
}

void DeviceStorageApi::setLastMonitorCam(const QString &uid, const QString &cam) {
    // Unlike noteMonitorCam this neither trims nor rejects an empty camera and does not bump the
    // tick, so screens are not told of the change.
    live().lastMonitorCam.insert(uid.trimmed(), cam);
}

void DeviceStorageApi::removeLastMonitorCam(const QString &uid) { live().lastMonitorCam.remove(uid.trimmed()); }

void DeviceStorageApi::noteLiveReady(const QString &uid, std::optional<bool> ready, std::optional<qint64> prebufKb) {
    // A report without the flag says nothing about readiness, so the last known value stays.
    if (!ready) return;
    const std::optional<bool> old = lookup(lastLiveReady, uid);
    lastLiveReady.insert(uid, *ready);
    // A first report always passes, even "not ready", because none differs from false. Later only
    // a flip reaches the log and the hook.
    if (old == ready) return;
    appPrint(u"[MONITOR] live data %1 uid=%2 prebuf=%3KB"_s.arg(*ready ? u"READY"_s : u"NOT READY"_s, uid,
                                                                QString::number(prebufKb.value_or(-1))));
    // A missing buffer size goes to the hook as 0, while the log shows -1 to keep it apart from a
    // real 0.
    if (onLiveReady) onLiveReady(uid, *ready, prebufKb.value_or(0));
}

void DeviceStorageApi::noteLiveMediaSeen(const QString &uid) {
    if (uid.isEmpty()) return;
    // Done before the throttle so that liveMediaSeenRecently sees every sighting, not just those
    // passed on.
    lastLiveMediaAt.insert(uid, AppClock::nowMs());
    // The pass-on is throttled on the monotonic clock, so that a change of the
    // system time can neither flood nor silence it.
    const qint64 now = AppClock::monotonicMs();
    const std::optional<qint64> last = lookup(live().lastLiveMediaNotifyAtMs, uid);
    if (last && now - *last < kLiveMediaNotifyEveryMs) return;
    // Written before the calls below, so a sighting reported from inside them meets the throttle
    // instead of starting another round.
    live().lastLiveMediaNotifyAtMs.insert(uid, now);
    AppPresenceHeartbeat::instance().noteMediaSeen(uid);
    teslaLiveUiTick().bump();
}

bool DeviceStorageApi::liveMediaSeenRecently(const QString &uid) {
    const std::optional<qint64> at = lookup(lastLiveMediaAt, uid);
    // The limit itself still counts as recent; a device never seen does not.
    return at && AppClock::nowMs() - *at <= kLiveMediaRecentMs;
}

void DeviceStorageApi::noteReplay(const QString &uid, const std::optional<QString> &name) {
    if (uid.isEmpty()) return;
    const std::optional<QString> old = lookup(lastReplayName, uid);
    // A name means a recording is being replayed; none or an empty name means the picture is live
    // again, and the entry goes. Without an earlier replay that second case does nothing.
    if (name && !name->isEmpty()) {
        if (old == *name) return;
        lastReplayName.insert(uid, *name);
        appPrint(u"[MONITOR] replay uid=%1 -> %2"_s.arg(uid, *name));
    } else if (old) {
        lastReplayName.remove(uid);
        appPrint(u"[MONITOR] replay uid=%1 %2 -> live"_s.arg(uid, *old));
    }
}

void DeviceStorageApi::noteTeslaLiveClip(const QString &uid, const std::optional<QString> &name,
                                         std::optional<qint64> clipPosMs, std::optional<qint64> sessionPtsMs) {
    if (uid.isEmpty()) return;
    // The three values follow different rules. A missing or negative session time keeps the stored
    // one, and a missing name keeps the last clip, but a missing clip position removes the old
    // one, as it would otherwise be taken for the current one.
    if (sessionPtsMs && *sessionPtsMs >= 0)
        lastTeslaLiveSessionPts.insert(uid, TeslaSessionPts{AppClock::nowMs(), *sessionPtsMs});
    if (name && !name->isEmpty()) {
        const std::optional<QString> old = lookup(lastTeslaLiveClipName, uid);
        lastTeslaLiveClipName.insert(uid, *name);
        if (old != *name) appPrint(u"[MONITOR] tesla live clip uid=%1 -> %2"_s.arg(uid, *name));
    }
    if (clipPosMs)
        lastTeslaLivePtsMs.insert(uid, *clipPosMs);
    else
        lastTeslaLivePtsMs.remove(uid);
}

std::optional<qint64> DeviceStorageApi::liveSessionPtsNowMs(const QString &uid) {
    const std::optional<TeslaSessionPts> stored = lookup(lastTeslaLiveSessionPts, uid);
    if (!stored) return std::nullopt;
    // Assumes the stream has run at normal speed since the report. A session time of 5,000 ms
    // noted at 100,000 gives 6,200 at 101,200, if that age is within the limit. A negative age
    // means the system clock was set back, and the result is none.
    const qint64 elapsed = AppClock::nowMs() - stored->atMs;
    if (elapsed < 0 || elapsed > kSessionPtsFreshMs) return std::nullopt;
    return stored->ptsMs + elapsed;
}

void DeviceStorageApi::noteTeslaLiveCams(const QString &uid, std::optional<qint64> mask) {
    if (uid.isEmpty() || !mask) return;
    QStringList cams;
    const QStringList &names = teslaCameraNames();
    // Mask 5 has bits 0 and 2 set and gives front and left_pillar. Bits beyond the six names are
    // ignored, so a mask with only those counts as empty.
    for (int bit = 0; bit < names.size(); ++bit)
        if (*mask & (qint64(1) << bit)) cams.append(names[bit]);
    const std::optional<QStringList> old = lookup(lastTeslaLiveCams, uid);
    if (cams.isEmpty()) {
        // Empty before and empty now is no change, so neither log nor tick follows.
        if (!old) return;
        lastTeslaLiveCams.remove(uid);
    } else {
        // Both lists are in bit order, so equal members mean equal lists.
        if (old == cams) return;
        lastTeslaLiveCams.insert(uid, cams);
    }
    appPrint(u"[MONITOR] tesla cams uid=%1 mask=%2 %3 -> %4"_s.arg(uid, QString::number(*mask),
                                                                   camsText(old.value_or(QStringList())),
                                                                   camsText(cams)));
    teslaLiveUiTick().bump();
}

void DeviceStorageApi::noteTeslaLiveSt(const QString &uid, const QString &state) {
    if (uid.isEmpty()) return;
    const std::optional<QString> old = lookup(lastTeslaLiveSt, uid);
    lastTeslaLiveSt.insert(uid, state);
    if (old != state) appPrint(u"[MONITOR] tesla live st uid=%1 %2 -> %3"_s.arg(uid, textOrNull(old), state));
    // Bumped on every report, even when the state is the same; only the log line depends on a
    // change.
    teslaLiveUiTick().bump();
}

void DeviceStorageApi::noteMcuSession(const QString &uid, std::optional<qint64> id) {
    if (uid.isEmpty() || !id) return;
    const std::optional<qint64> old = lookup(lastMcuSessionId, uid);
    lastMcuSessionId.insert(uid, *id);
    // The first id is just remembered, since there is nothing to compare it with. A different id
    // later is taken as a restart of the MCU.
    if (!old || *old == *id) return;
    // Both were reported by the ended session. They go before the hook runs, so it cannot read
    // them as current.
    lastTeslaLiveSt.remove(uid);
    lastTeslaLiveCams.remove(uid);
    appPrint(u"[MONITOR] mcu reboot uid=%1 session %2 -> %3"_s.arg(uid, QString::number(*old), QString::number(*id)));
    if (onMcuSession) onMcuSession(uid, *id);
}

void DeviceStorageApi::_resetLiveStateForTests() {
    live() = LiveState();
    lastMonitorState.clear();
    lastMonitorStateAt.clear();
    cdnReady.clear();
    lastMonitorCodec.clear();
    lastLiveReady.clear();
    lastLiveMediaAt.clear();
    lastReplayName.clear();
    lastTeslaLiveClipName.clear();
    lastTeslaLivePtsMs.clear();
    lastTeslaLiveSessionPts.clear();
    lastTeslaLiveSt.clear();
    lastTeslaLiveCams.clear();
    lastMcuSessionId.clear();
    teslaLiveUiTick().set(0);
    // Hooks are cleared too, so one installed by a test is not called in the next.
    onMonitorState.clear();
    onLiveReady.clear();
    onMcuSession.clear();
}

void DeviceStorageApi::_resetStateCachesForTests() {
    // The two halves reset separate tables and notifiers, so their order does not matter.
    _resetLiveStateForTests();
    _resetHealthStateForTests();
}

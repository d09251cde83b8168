// The health side of the device hub: MCU online state and its generations,
// the busy diagnostic, the terminals holding a device, signal quality, poor
// link and restart hint, Wi-Fi configuration and state, backup and upload
// progress, with the notifiers and channels the screens listen to.

#include "hub/device_health_state.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "hub/local_downloads.h"
#include "models/device_item.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/l10n.h"

#include <QMetaMethod>
#include <QPointer>
#include <QSet>

using namespace Qt::Literals::StringLiterals;

namespace DeviceStorageApi {

// Keeps the last health report of each device in memory and answers the screens from it. A note or
// notify function reads the stored value first, stores the new one and then compares, so that
// online and signal changes bump their notifier while Wi-Fi and backup changes only add a log
// line. The read functions judge age at the moment of the call: no timer clears an old signal or
// poor-link entry. Upload samples and Wi-Fi configurations are not stored but handed to channels.
// Nothing here takes a lock, so all calls belong on one thread.
std::optional<qint64> mcuOfflineSince;
std::optional<bool> lastMcuBusy;
QHash<QString, qint64> liveOwnerByUid;
QHash<QString, qint64> dlOwnerByUid;
// Change it through setShowSignalValue: a direct write would not bump signalTick.
bool showSignalValue = false;

}  // namespace DeviceStorageApi

namespace {

struct SignalSample {
    // Wall-clock time of the last report, renewed even when the value stays the same.
    qint64 atMs = 0;
    qint64 csq = 0;
};

struct HealthState {
    QHash<QString, bool> mcuOnlineByUid;    // uid as the writer passes it
    QHash<QString, qint64> mcuAliveGenByUid;  // uid as the writer passes it
    QHash<QString, SignalSample> signalByUid;  // trimmed, upper-case
    // Holds the time of the last poor report. An entry may be older than kLinkPoorFreshMs, so its
    // presence alone does not mean the link is poor; ask linkPoor.
    QHash<QString, qint64> linkPoorAt;         // trimmed, upper-case
    QSet<QString> rebootHint;                  // trimmed, upper-case
    // Three cases: no entry means nothing was reported yet, an entry holding none means the device
    // reported without a Wi-Fi part, and otherwise it is the last status.
    QHash<QString, std::optional<AppWifiStatus>> wifiStatusByUid;
    // Summary of the last logged status, kept apart from the status itself so that a heartbeat
    // repeating it stays out of the log.
    QHash<QString, QString> wifiStatusLogKey;
    QHash<QString, std::optional<AppBackupStatus>> backupStatusByUid;
    QHash<QString, QString> backupStatusLogKey;
    std::optional<qint64> lastUploadLogAtMs;  // monotonic
};

HealthState &health() {
    static HealthState s;
    return s;
}

// Channels are never destroyed and never closed: screens may hold
// connections to them while the process ends. The table outlives the
// static destructors too, so the channels stay reachable to the end rather
// than being orphaned halfway through the exit.
QHash<QString, WifiCfgChannel *> &wifiCfgBuses() {
    // Allocated and deliberately not deleted, so no static destructor can run on it.
    static auto *const buses = new QHash<QString, WifiCfgChannel *>;
    return *buses;
}

QString optNum(const std::optional<qint64> &v) { return v ? QString::number(*v) : u"null"_s; }


// Returns a copy, so the old value stays valid for comparison after the caller has overwritten the
// entry. None tells a missing key from a stored false or 0, which value() with a default could
// not.
template <typename T>
std::optional<T> lookup(const QHash<QString, T> &map, const QString &key) {
    const auto it = map.constFind(key);
    if (it == map.cend()) return std::nullopt;
    return it.value();
}

}  // namespace

bool UploadProgressChannel::hasListener() const {
    // isSignalConnected is protected in QObject, which is why the channel has to answer this
    // itself.
    return isSignalConnected(QMetaMethod::fromSignal(&UploadProgressChannel::received));
}

bool WifiCfgChannel::hasListener() const {
    return isSignalConnected(QMetaMethod::fromSignal(&WifiCfgChannel::received));
}

void WifiCfgChannel::add(const AppWifiCfg &cfg) {
    // Listeners are checked here and again, in effect, at delivery: with nobody connected now
    // nothing is queued, and a listener that disconnects before the loop runs gets nothing.
    if (!hasListener()) return;
    // The configuration is captured by value because the caller's reference may be gone when the
    // queued call runs.
    QMetaObject::invokeMethod(
        this, [self = QPointer<WifiCfgChannel>(this), cfg] {
            if (self) emit self->received(cfg);
        },
        Qt::QueuedConnection);
}

// ---- MCU online ----------------------------------------------------------------

EpochNotifier &DeviceStorageApi::mcuOnlineEpoch() {
    static EpochNotifier *const n = new EpochNotifier;
    return *n;
}

void DeviceStorageApi::notifyMcuOnline(const QString &uid, bool online) {
    // Must be read before the insert below, or every report would look unchanged.
    const std::optional<bool> previous = lookup(health().mcuOnlineByUid, uid);
    health().mcuOnlineByUid.insert(uid, online);
    if (online) {
        // Only a known offline state followed by online counts. For a new device the reports
        // online, offline, online give generation 1; the first online leaves it at 0.
        if (previous == false) health().mcuAliveGenByUid.insert(uid, mcuAliveGen(uid) + 1);
        mcuOfflineSince.reset();
    } else if (!mcuOfflineSince) {
        // Set by the first offline report only. Repeats keep the earlier time, so the long-offline
        // span is measured from its start.
        mcuOfflineSince = AppClock::nowMs();
    }
    // A first report differs from none, so it bumps too, even when it says offline.
    if (previous != online) mcuOnlineEpoch().bump();
}

std::optional<bool> DeviceStorageApi::mcuOnline(const QString &uid) {
    // Writers store under the uid as they pass it, so this finds an entry only if it was written
    // in the normalized form.
    return lookup(health().mcuOnlineByUid, normalizedDeviceUid(uid));
}

qint64 DeviceStorageApi::mcuAliveGen(const QString &uid) { return health().mcuAliveGenByUid.value(uid, 0); }

bool DeviceStorageApi::mcuLongOffline() {
    // True from exactly 180,000 ms on; with no offline time set it is false.
    return mcuOfflineSince && AppClock::nowMs() - *mcuOfflineSince >= kLongOfflineMs;
}

// ---- busy and owners --------------------------------------------------------------

void DeviceStorageApi::noteMcuBusy(const QString &uid, bool busy) {
    // The first report always passes, since none equals neither true nor false. After that only a
    // flip gets through, which keeps the diagnostic below to one line per busy period.
    if (lastMcuBusy == busy) return;
    lastMcuBusy = busy;
    if (busy && !downloadingUid && !isMonitoring())
        appPrint(u"[BUSY] MCU busy but app idle uid=%1 (会话泄漏? App 侧无下载无直播,设备侧却在忙)"_s.arg(uid));
}

void DeviceStorageApi::noteResourceOwners(const QString &uid, std::optional<qint64> liveOwner,
                                          std::optional<qint64> downloadOwner) {
    // An absent owner leaves the stored one in place; only an explicit 0 releases it.
    if (liveOwner) liveOwnerByUid.insert(uid, *liveOwner);
    if (downloadOwner) dlOwnerByUid.insert(uid, *downloadOwner);
}

std::optional<QString> DeviceStorageApi::otherTerminalBusy(const QString &uid) {
    const qint64 self = _appSessionId();
    // Live view is tested before download. With own id 7, live owner 7 and download owner 9 the
    // result is "download"; with live owner 8 it would be "live", whoever downloads.
    const qint64 live = liveOwnerByUid.value(uid, 0);
    if (live != 0 && live != self) return u"live"_s;
    const qint64 download = dlOwnerByUid.value(uid, 0);
    if (download != 0 && download != self) return u"download"_s;
    return std::nullopt;
}

// ---- signal, poor link, restart hint ------------------------------------------------

EpochNotifier &DeviceStorageApi::signalTick() {
    static EpochNotifier *const n = new EpochNotifier;
    return *n;
}

void DeviceStorageApi::noteSignal(const QString &uid, qint64 csq) {
    const QString key = normalizedDeviceUid(uid);
    const std::optional<SignalSample> old = lookup(health().signalByUid, key);
    // Stored even when the value is unchanged, because the new time extends its freshness; only a
    // changed value bumps the tick.
    health().signalByUid.insert(key, SignalSample{AppClock::nowMs(), csq});
    if (!old || old->csq != csq) signalTick().bump();
}

std::optional<qint64> DeviceStorageApi::lastCsq(const QString &uid) {
    const std::optional<SignalSample> s = lookup(health().signalByUid, normalizedDeviceUid(uid));
    // A sample exactly 600,000 ms old still counts; one millisecond later it is treated as
    // unknown.
    if (!s || AppClock::nowMs() - s->atMs > kSignalFreshMs) return std::nullopt;
    return s->csq;
}

bool DeviceStorageApi::isWeakSignal(const QString &uid) {
    const std::optional<qint64> csq = lastCsq(uid);
    // 16 is weak and 17 is not; 99 lies outside the range but also counts as weak. An unknown or
    // expired value is not weak.
    return csq && ((*csq >= 0 && *csq <= 16) || *csq == 99);
}

QString DeviceStorageApi::weakSignalMessage() { return tr(u"设备所在位置信号弱,正在重新连接…"_s); }

void DeviceStorageApi::setShowSignalValue(bool show) {
    if (show == showSignalValue) return;
    showSignalValue = show;
    signalTick().bump();
}

void DeviceStorageApi::noteLinkPoor(const QString &uid, bool poor) {
    const QString key = normalizedDeviceUid(uid);
    if (key.isEmpty()) return;
    // Asked through linkPoor, so an expired entry counts as not poor. A poor report after expiry
    // therefore bumps again, while one within the ten minutes only restarts the period.
    const bool before = linkPoor(key);
    if (poor)
        health().linkPoorAt.insert(key, AppClock::nowMs());
    else
        health().linkPoorAt.remove(key);
    if (poor != before) signalTick().bump();
}

bool DeviceStorageApi::linkPoor(const QString &uid) {
    const std::optional<qint64> at = lookup(health().linkPoorAt, normalizedDeviceUid(uid));
    // The mark ends at exactly 600,000 ms, unlike a signal sample, which is still valid at that
    // age.
    return at && AppClock::nowMs() - *at < kLinkPoorFreshMs;
}

void DeviceStorageApi::noteRebootHint(const QString &uid, bool hint) {
    const QString key = normalizedDeviceUid(uid);
    if (key.isEmpty()) return;
    QSet<QString> &set = health().rebootHint;
    // Worked out before the set is touched, since afterwards it would already match the hint.
    const bool changed = hint ? !set.contains(key) : set.contains(key);
    if (hint)
        set.insert(key);
    else
        set.remove(key);
    if (changed) signalTick().bump();
}

bool DeviceStorageApi::rebootHint(const QString &uid) { return health().rebootHint.contains(normalizedDeviceUid(uid)); }

// ---- Wi-Fi and backup --------------------------------------------------------------

void DeviceStorageApi::noteWifiCfg(const QString &uid, const AppWifiCfg &cfg) {
    // value() does not create a channel, so a device no screen ever asked about gets none and its
    // configuration is only logged.
    WifiCfgChannel *bus = wifiCfgBuses().value(uid, nullptr);
    appPrint(u"[WIFI] cfg uid=%1 %2 listeners=%3"_s.arg(uid, cfg.logText(), logFlag(bus && bus->hasListener())));
    if (bus) bus->add(cfg);
}

WifiCfgChannel &DeviceStorageApi::wifiCfgStream(const QString &uid) {
    // A reference into the table: a missing uid is inserted with a null pointer, and the
    // assignment below fills that same slot. Nothing may be inserted in between, as a rehash would
    // invalidate the reference.
    WifiCfgChannel *&bus = wifiCfgBuses()[uid];
    if (!bus) bus = new WifiCfgChannel;
    return *bus;
}

void DeviceStorageApi::noteWifiStatus(const QString &uid, const std::optional<AppWifiStatus> &status) {
    health().wifiStatusByUid.insert(uid, status);
    // Only these four fields decide whether a line is logged. A changed ssid, channel or ip alone
    // is stored but not logged.
    const QString summary =
        status ? u"%1/%2/%3/%4"_s.arg(status->st, logFlag(status->en), QString::number(status->sta), optNum(status->pol))
               : u"none"_s;
    if (lookup(health().wifiStatusLogKey, uid) == summary) return;
    health().wifiStatusLogKey.insert(uid, summary);
    if (!status) {
        appPrint(u"[WIFI] 心跳 uid=%1 不带 wifi 段(没插网卡)"_s.arg(uid));
        return;
    }
    // All arguments are strings, so arg fills the placeholders in one pass and a "%1" inside the
    // ssid stays as it is. A bare number in second place would be taken as a field width, hence
    // QString::number.
    appPrint(u"[WIFI] 心跳 uid=%1 st=%2 en=%3 sta=%4 pol=%5 ssid=%6 ch=%7 ip=%8"_s.arg(
        uid, status->st, logFlag(status->en), QString::number(status->sta), optNum(status->pol), status->ssid,
        optNum(status->ch), status->ip));
}

std::optional<AppWifiStatus> DeviceStorageApi::lastWifiStatus(const QString &uid) {
    // None covers both no report and a report without a Wi-Fi part; wifiStatusKnown tells them
    // apart.
    return health().wifiStatusByUid.value(uid, std::nullopt);
}

bool DeviceStorageApi::wifiStatusKnown(const QString &uid) { return health().wifiStatusByUid.contains(uid); }

void DeviceStorageApi::noteBackupStatus(const QString &uid, const std::optional<AppBackupStatus> &status) {
    health().backupStatusByUid.insert(uid, status);
    // The pending count, free space and last entry are left out, so a change in those alone is
    // stored without a log line.
    const QString summary =
        status ? u"%1/%2/%3/%4"_s.arg(logFlag(status->on), status->st, status->why, QString::number(status->n))
               : u"none"_s;
    if (lookup(health().backupStatusLogKey, uid) == summary) return;
    health().backupStatusLogKey.insert(uid, summary);
    appPrint(u"[BACKUP] uid=%1 %2 pending=%3 free_mb=%4 last=%5"_s.arg(
        uid, summary, status ? QString::number(status->q) : QString(),
        status ? QString::number(status->fmb) : QString(), status ? status->last : QString()));
}

std::optional<AppBackupStatus> DeviceStorageApi::lastBackupStatus(const QString &uid) {
    return health().backupStatusByUid.value(uid, std::nullopt);
}

// ---- upload progress ----------------------------------------------------------------

UploadProgressChannel &DeviceStorageApi::uploadProgressStream() {
    static UploadProgressChannel *const c = new UploadProgressChannel;
    return *c;
}

void DeviceStorageApi::noteUploadProgress(const QString &job, qint64 sent, qint64 total, qint64 rate,
                                          qint64 progress) {
    const UploadProgressSample sample{job, sent, total, rate, progress, AppClock::nowMs()};
    UploadProgressChannel &channel = uploadProgressStream();
    // Throttled on the monotonic clock: one line per 3 s for all jobs.
    const qint64 now = AppClock::monotonicMs();
    // A reference, so writing it restarts the shared period. Samples at 0, 1,000 and 3,000 ms log
    // the first and the third, even if they belong to different jobs.
    std::optional<qint64> &lastLog = health().lastUploadLogAtMs;
    if (!lastLog || now - *lastLog >= kUploadLogEveryMs) {
        lastLog = now;
        appPrint(u"[UPPROG] job=%1 pct=%2 sent=%3/%4 kbps=%5 listeners=%6"_s.arg(
            job, QString::number(progress), QString::number(sent), QString::number(total), QString::number(rate),
            logFlag(channel.hasListener())));
    }
    // Last, because listeners run inside this call. Every sample gets here, whether or not it was
    // logged.
    channel.add(sample);
}

void DeviceStorageApi::_resetHealthStateForTests() {
    health() = HealthState();
    mcuOfflineSince.reset();
    lastMcuBusy.reset();
    liveOwnerByUid.clear();
    dlOwnerByUid.clear();
    showSignalValue = false;
    // Cleared as well because noteMcuBusy reads it.
    downloadingUid.reset();
    mcuOnlineEpoch().set(0);
    signalTick().set(0);
    // Channels stay: screens keep their connections, as in the running app.
}

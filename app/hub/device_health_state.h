#pragma once

#include "core/epoch_notifier.h"
#include "hub/device_state_records.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QtGlobal>

#include <optional>

// Upload progress of every device, delivered synchronously: listeners have
// the sample before the note returns. Without a listener a sample is dropped.
class UploadProgressChannel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool hasListener() const;
    void add(const UploadProgressSample &sample) { emit received(sample); }

signals:
    void received(const UploadProgressSample &sample);
};

// One device's hotspot configuration reports, delivered later on the loop to
// whoever listens then. A report that arrives while nobody listens is
// dropped.
class WifiCfgChannel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool hasListener() const;
    void add(const AppWifiCfg &cfg);

signals:
    void received(const AppWifiCfg &cfg);
};

namespace DeviceStorageApi {

// ---- device health and status -------------------------------------------

// When an MCU went offline with no MCU online report of any device since.
extern std::optional<qint64> mcuOfflineSince;
// The busy flag last noted, whichever device it came from.
extern std::optional<bool> lastMcuBusy;
// Terminal ids holding each device's live view and download (0: nobody).
extern QHash<QString, qint64> liveOwnerByUid;
extern QHash<QString, qint64> dlOwnerByUid;
// Show the CSQ number next to the signal icon; off until the device list
// says otherwise.
extern bool showSignalValue;

void notifyMcuOnline(const QString &uid, bool online);
// Looked up under the trimmed, upper-case device number.
std::optional<bool> mcuOnline(const QString &uid);
// How many times the device came back online.
qint64 mcuAliveGen(const QString &uid);
inline constexpr qint64 kLongOfflineMs = 180'000;
bool mcuLongOffline();
EpochNotifier &mcuOnlineEpoch();

void noteMcuBusy(const QString &uid, bool busy);
void noteResourceOwners(const QString &uid, std::optional<qint64> liveOwner,
                        std::optional<qint64> downloadOwner);
// "live" or "download" when another terminal holds it, else none.
std::optional<QString> otherTerminalBusy(const QString &uid);

inline constexpr qint64 kSignalFreshMs = 600'000;
inline constexpr qint64 kLinkPoorFreshMs = 600'000;
void noteSignal(const QString &uid, qint64 csq);
std::optional<qint64> lastCsq(const QString &uid);
bool isWeakSignal(const QString &uid);
QString weakSignalMessage();
void setShowSignalValue(bool show);
void noteLinkPoor(const QString &uid, bool poor);
bool linkPoor(const QString &uid);
void noteRebootHint(const QString &uid, bool hint);
bool rebootHint(const QString &uid);
// Bumped on signal, poor-link, restart-hint and show-signal changes.
EpochNotifier &signalTick();

void noteWifiCfg(const QString &uid, const AppWifiCfg &cfg);
// The device's channel, made on first request and kept.
WifiCfgChannel &wifiCfgStream(const QString &uid);
void noteWifiStatus(const QString &uid, const std::optional<AppWifiStatus> &status);
std::optional<AppWifiStatus> lastWifiStatus(const QString &uid);
// The device reported, even that it has no Wi-Fi part.
bool wifiStatusKnown(const QString &uid);
void noteBackupStatus(const QString &uid, const std::optional<AppBackupStatus> &status);
std::optional<AppBackupStatus> lastBackupStatus(const QString &uid);

inline constexpr qint64 kUploadLogEveryMs = 3'000;
void noteUploadProgress(const QString &job, qint64 sent, qint64 total, qint64 rate, qint64 progress);
UploadProgressChannel &uploadProgressStream();

void _resetHealthStateForTests();

}  // namespace DeviceStorageApi

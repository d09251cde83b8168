#pragma once

#include "core/ordered_json.h"
#include "models/device_member.h"
#include "models/device_storage_state.h"

#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <QtGlobal>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// What a successful start of a cloud live job gives; only a "css" reply with
// a play URL gives one, so `isCss` is always true.
struct MonitorStartResult {
    bool isCss = true;
    QString jobId;
    qint64 lebMaxSeconds = 0;
    qint64 mediaSeq = 0;
    QString rtmpUrl;  // the push URL the device is to use; empty when absent
    QUrl uri;         // the play URL: absolute and https
};

namespace DeviceStorageApi {

// ---- cloud device calls and live-monitor jobs ---------------------------

// The reply object whatever the status; {"device_online": false} for JSON
// that is no object. Raises on a time-out, a network failure, no JSON.
QCoro::Task<QJsonObject> getStatusHandshake(QString uid);
QCoro::Task<DeviceStorageState> fetchStorageState(QString uid);
// Never fail; the outcome is only logged.
QCoro::Task<> reportNetInfo(QString uid, QString netType, bool hasGlobalV6);
// The report goes out as given, its members in their order.
QCoro::Task<> reportP2p(QString uid, OrderedJson report);
// Any reply within 3 s, whatever its status.
QCoro::Task<bool> probeLocalNetwork();
QCoro::Task<std::optional<DeviceMember>> setCloudDeleteAfterDownload(QString uid, bool deleteAfterDownload);
// False only when the cloud says "prompt": false; any failure gives true.
QCoro::Task<bool> appUpdatePromptAllowed(QString latestVersion, QString platform);

// Raised by every startMonitor that gets past its link check.
extern qint64 _monitorStartGen;
QCoro::Task<MonitorStartResult> startMonitor(QString uid);
// Ends the device's live view: a registered peer-to-peer stop runs once
// (no cloud request); otherwise the cloud job is stopped.
QCoro::Task<> stopMonitor(QString uid);
// A new push session for a running cloud live view; callerGone tells
// when the caller no longer wants the result (RestartPushStale).
QCoro::Task<MonitorStartResult> restartMonitorPush(QString uid, std::function<bool()> callerGone);
// http becomes https, an explicit port kept; anything else unchanged.
QUrl lockLivePlayHttps(const QUrl &uri);

void _resetMonitorJobsForTests();

}  // namespace DeviceStorageApi

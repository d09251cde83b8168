#pragma once

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <deque>
#include <optional>

namespace cloudsim {

class CloudSim;

// A report the app sent about one device (network info or a peer-to-peer
// attempt): the device number from the path and the body as received.
struct SimDeviceReport {
    QString uid;
    QJsonObject body;
};

// One cloud live job opened for a device.
struct SimMonitorJob {
    QString uid;
    QString jobId;
    qint64 mediaSeq = 0;
    QJsonValue appFlag;  // "app_flag" as the app sent it
    bool stopped = false;
};

// One stop request: the device and the job that was running then ("" when
// none was).
struct SimMonitorStop {
    QString uid;
    QString jobId;
};

// How one start of a live job answers; everything left unset takes the
// default (mode "css", play_url "/live/<job>.flv", a push URL, 30 s LEB,
// cdn_ready false).
struct MonitorStartScript {
    std::optional<QString> mode{};
    // "" leaves "play_url" out of the reply.
    std::optional<QString> playUrl{};
    bool omitRtmpUrl = false;
    bool omitJobId = false;
    bool omitMediaSeq = false;
    bool omitLeb = false;
    std::optional<QJsonValue> cdnReady{};
    std::optional<int> lebMaxSeconds{};
    // Added last; a member here replaces the default of that name.
    QJsonObject extra{};
};

// State and scripting of the per-device calls and the live-monitor jobs of
// the simulated cloud (routes in device_call_state.cpp, wire in README.md).
class DeviceCallState {
public:
    explicit DeviceCallState(CloudSim &sim) : _sim(sim) {}

    // --- status handshake ---
    // "device_online" of every get_status reply for the device (default true).
    void setDeviceOnline(const QString &uid, bool online) { _online.insert(uid, online); }
    bool deviceOnline(const QString &uid) const { return _online.value(uid, true); }
    // Members added to the device's get_status reply.
    void setStatusExtra(const QString &uid, const QJsonObject &extra) { _statusExtra.insert(uid, extra); }

    // --- storage state ---
    // The payload of GET .../storage/source (default: tf active, both media in,
    // synced at a fixed time).
    void setStorageState(const QString &uid, const QJsonObject &payload) { _storage.insert(uid, payload); }
    QJsonObject storageState(const QString &uid) const;

    // --- reports ---
    QList<SimDeviceReport> netInfoReports() const { return _netInfo; }
    QList<SimDeviceReport> p2pReports() const { return _p2p; }

    // --- cloud preferences ---
    // The last "delete_after_download" the app set for the device.
    std::optional<bool> deleteAfterDownload(const QString &uid) const;
    // The "member" object of the device; its "cloud_delete_after_download"
    // follows the preference. Default: a free plan.
    void setMember(const QString &uid, const QJsonObject &member) { _member.insert(uid, member); }
    QJsonObject member(const QString &uid) const;

    // --- update rollout gate ---
    // "prompt" of GET /api/app/update/policy (default true); none leaves the
    // member out.
    void setUpdatePrompt(std::optional<QJsonValue> prompt) { _prompt = std::move(prompt); }

    // --- live-monitor jobs ---
    // The next start (of any device) answers as scripted; used in order.
    void queueMonitorStart(const MonitorStartScript &script) { _startScripts.push_back(script); }
    // How starts answer once the queue is empty.
    void setMonitorStartDefault(const MonitorStartScript &script) { _startDefault = script; }
    QList<SimMonitorJob> monitorJobs() const { return _jobs; }
    QList<SimMonitorStop> monitorStops() const { return _stops; }
    // The device's running job, if any.
    std::optional<SimMonitorJob> activeJob(const QString &uid) const;
    // The push URL the simulated cloud hands out for a job.
    static QString rtmpUrlFor(const QString &jobId);

    void reset();

private:
    friend class CloudSim;

    CloudSim &_sim;
    QHash<QString, bool> _online;
    QHash<QString, QJsonObject> _statusExtra;
    QHash<QString, QJsonObject> _storage;
    QList<SimDeviceReport> _netInfo;
    QList<SimDeviceReport> _p2p;
    QHash<QString, bool> _deleteAfterDownload;
    QHash<QString, QJsonObject> _member;
    std::optional<QJsonValue> _prompt = QJsonValue(true);
    std::deque<MonitorStartScript> _startScripts;
    MonitorStartScript _startDefault;
    QList<SimMonitorJob> _jobs;
    QList<SimMonitorStop> _stops;
    QHash<QString, qint64> _mediaSeq;  // last seq handed out per device
    int _nextJob = 1;
};

}  // namespace cloudsim

#pragma once

#include "cloud/cloud_http.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class ClockTimer;
class QNetworkAccessManager;

// The process-wide choice between the primary and the backup API host. It
// moves only when device connects keep failing for a while and a health probe
// shows the current host down and the other up; while on the backup, a
// periodic probe brings the client back to the primary once it answers.
// Nothing is stored: every start begins on the primary.
class AppServerFailover final {
public:
    static constexpr int kFailureThreshold = 5;
    static constexpr qint64 kFailureWindowMs = 180'000;
    static constexpr qint64 kPrimaryProbeIntervalMs = 900'000;
    static constexpr qint64 kProbeTimerMs = 60'000;
    static constexpr qint64 kHealthTimeoutMs = 6'000;

    static AppServerFailover &instance();

    bool onBackup() const { return _onBackup; }
    int failureCount() const { return _failureCount; }
    std::optional<qint64> firstFailureAt() const { return _firstFailureAt; }
    qint64 lastPrimaryProbeAt() const { return _lastPrimaryProbeAt; }
    int switchCount() const { return _switchCount; }

    CloudEndpoint current() const;
    CloudEndpoint other() const;

    // Counts one failed connect; true when a switch is advised (at least 5
    // failures, the first at least 180 s ago).
    bool noteFailure();
    void noteSuccess();
    // Switches to the backup (true) or the primary (false) and notifies the
    // listeners; switching to the state in force does nothing.
    void switchTo(bool backup, const QString &reason);
    bool primaryProbeDue() const;
    qint64 markProbed();

    // Called after every switch, in registration order, for the life of the
    // process. An error one of them raises is logged; the others still run.
    void addListener(std::function<void()> listener);

    // One device connect outcome. A success resets the count, an expired
    // login counts nothing, any other failure counts and, at the threshold,
    // probes the hosts and switches when the current is down and the other up.
    QCoro::Task<> noteConnectOutcome(bool connected, bool loginExpired);

    // GET /api/health on `host` within 6 s; true exactly on status 200. Never
    // raises.
    QCoro::Task<bool> serverHealthOk(CloudEndpoint host);

    // One tick of the 60 s timer: when a primary probe is due, probes the
    // primary and switches back when it answers.
    QCoro::Task<> probePrimaryIfDue();
    // Starts the 60 s periodic timer once per process (the first device
    // session does this); later calls do nothing.
    void startPrimaryProbeTimer();
    bool primaryProbeTimerActive() const;

    static void resetForTests();

private:
    AppServerFailover() = default;
    QNetworkAccessManager *probeClient();

    bool _onBackup = false;
    int _failureCount = 0;
    std::optional<qint64> _firstFailureAt;
    qint64 _lastPrimaryProbeAt = 0;
    int _switchCount = 0;
    QList<std::function<void()>> _listeners;
    QPointer<ClockTimer> _probeTimer;
    QPointer<QNetworkAccessManager> _probeClient;
};

/*
 * Keeps one process-wide choice of API host and moves it on evidence from two paths. Connect
 * outcomes feed a failure count and a first-failure time; once both thresholds are met, health
 * probes of both hosts decide whether to switch. While on the backup, a repeating timer probes the
 * primary and returns to it on a 200. Both paths end in switchTo(), which resets the shared
 * counters and then tells the listeners.
 */
#include "cloud/app_server_failover.h"

#include "cloud/cloud_clients.h"
#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/l10n.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>

using namespace Qt::Literals::StringLiterals;

namespace {
AppServerFailover *&instanceSlot() {
    static AppServerFailover *s = nullptr;
    return s;
}
}  // namespace

AppServerFailover &AppServerFailover::instance() {
    AppServerFailover *&s = instanceSlot();
    if (!s) s = new AppServerFailover();
    return *s;
}

CloudEndpoint AppServerFailover::current() const { return _onBackup ? CloudHttp::backup() : CloudHttp::primary(); }

CloudEndpoint AppServerFailover::other() const { return _onBackup ? CloudHttp::primary() : CloudHttp::backup(); }

bool AppServerFailover::noteFailure() {
    const qint64 now = AppClock::nowMs();
    if (!_firstFailureAt) _firstFailureAt = now;
    ++_failureCount;
    const qint64 elapsed = now - *_firstFailureAt;
    appPrint(u"[SRV-FO] %1 连接失败 %2/%3 次, 已持续 %4s/%5s"_s.arg(current().host)
                 .arg(_failureCount)
                 .arg(kFailureThreshold)
                 .arg(elapsed / 1000)
                 .arg(kFailureWindowMs / 1000));
    // Both limits must hold. Five failures within 40 s give false; a sixth at 200 s gives true.
    // The count is kept after a true result, so without a switch or a success each further failure
    // advises again.
    return _failureCount >= kFailureThreshold && elapsed >= kFailureWindowMs;
}

void AppServerFailover::noteSuccess() {
    _failureCount = 0;
    _firstFailureAt.reset();
}

void AppServerFailover::switchTo(bool backup, const QString &reason) {
    if (backup == _onBackup) return;
    _onBackup = backup;
    _failureCount = 0;
    _firstFailureAt.reset();
    // Starts the probe interval at the switch, so a fresh backup stays in use for 900 s before the
    // primary is tried.
    _lastPrimaryProbeAt = AppClock::nowMs();
    ++_switchCount;
    appPrint(u"[SRV-FO] ***** %1 %2 (%3) *****"_s.arg(backup ? u"切到备用"_s : u"切回主用"_s, current().host, reason));
    // Iterates over a copy, so a listener may call addListener() without disturbing the loop; the
    // newcomer is first called at the next switch.
    const QList<std::function<void()>> listeners = _listeners;
    for (const auto &listener : listeners) {
        try {
            listener();
        } catch (const std::exception &e) {
            appPrint(u"[SRV-FO] listener error: "_s + QString::fromUtf8(e.what()));
        } catch (...) {
            appPrint(u"[SRV-FO] listener error: unknown error"_s);
        }
    }
}

bool AppServerFailover::primaryProbeDue() const {
    return _onBackup && AppClock::nowMs() - _lastPrimaryProbeAt >= kPrimaryProbeIntervalMs;
}

qint64 AppServerFailover::markProbed() {
    _lastPrimaryProbeAt = AppClock::nowMs();
    return _lastPrimaryProbeAt;
}

void AppServerFailover::addListener(std::function<void()> listener) { _listeners.append(std::move(listener)); }

QCoro::Task<> AppServerFailover::noteConnectOutcome(bool connected, bool loginExpired) {
    if (connected) {
        noteSuccess();
        co_return;
    }
    // An expired login says nothing about the host.
    if (loginExpired) co_return;
    if (!noteFailure()) co_return;
    // Taken before the awaits, because _onBackup can change while the probes are suspended; the
    // switch below goes ahead only if it still matches.
    const bool wasBackup = _onBackup;
    const CloudEndpoint cur = current();
    const CloudEndpoint oth = other();
    const bool a = co_await serverHealthOk(cur);
    // The other host is probed only when the current one fails, since a healthy current host
    // already rules out a switch.
    const bool b = a ? false : co_await serverHealthOk(oth);
    appPrint(u"[SRV-FO] 门槛已到: %1 health=%2, %3 health=%4"_s.arg(cur.host, a ? u"true"_s : u"false"_s, oth.host,
                                                                   b ? u"true"_s : u"false"_s));
    // Another session may have switched while this one probed.
    if (!a && b && _onBackup == wasBackup) switchTo(!_onBackup, trf(u"{0} 连不上且 /api/health 不通"_s, {cur.host}));
}

QNetworkAccessManager *AppServerFailover::probeClient() {
    if (!_probeClient) _probeClient = CloudClients::newClient();
    return _probeClient;
}

QCoro::Task<bool> AppServerFailover::serverHealthOk(CloudEndpoint host) {
    QUrl url;
    url.setScheme(u"https"_s);
    url.setHost(host.host);
    if (host.port != 443) url.setPort(host.port);
    url.setPath(u"/api/health"_s);
    try {
        const CloudReply reply =
            co_await CloudHttp::send(probeClient(), "GET", QNetworkRequest(url), QByteArray(), kHealthTimeoutMs);
        co_return reply.status == 200;
    } catch (const std::exception &e) {
        appPrint(u"[SRV-FO] health %1: %2"_s.arg(host.host, QString::fromUtf8(e.what())));
        co_return false;
    }
}

QCoro::Task<> AppServerFailover::probePrimaryIfDue() {
    if (!primaryProbeDue()) co_return;
    // Marked before the await, so a later tick does not start a second probe meanwhile, and a
    // failed probe also waits the full interval.
    markProbed();
    const CloudEndpoint primary = CloudHttp::primary();
    if (co_await serverHealthOk(primary)) {
        switchTo(false, tr(u"探测主机 /api/health 200"_s));
    } else {
        appPrint(u"[SRV-FO] 主机 %1 未恢复, 15 分钟后再探"_s.arg(primary.host));
    }
}

void AppServerFailover::startPrimaryProbeTimer() {
    if (_probeTimer) return;
    _probeTimer = new ClockTimer();
    _probeTimer->setSingleShot(false);
    _probeTimer->setInterval(kProbeTimerMs);
    QObject::connect(_probeTimer, &ClockTimer::timeout, _probeTimer,
                     [] { startDetached(AppServerFailover::instance().probePrimaryIfDue()); });
    _probeTimer->start();
}

bool AppServerFailover::primaryProbeTimerActive() const { return _probeTimer && _probeTimer->isActive(); }

// Empties the slot, so the next instance() starts on the primary with zero counts, no listeners
// and no timer.
void AppServerFailover::resetForTests() {
    AppServerFailover *&s = instanceSlot();
    if (!s) return;
    delete s->_probeTimer.data();
    if (s->_probeClient) s->_probeClient->deleteLater();
    delete s;
    s = nullptr;
}

#include "home/home_page_state.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/device_storage_api.h"
#include "core/error_guard.h"

using namespace Qt::Literals::StringLiterals;

void HomePageState::_startAppPresenceHeartbeat() {
    _presenceTimer = std::make_unique<ClockTimer>();
    _presenceTimer->setInterval(kPresenceTickMs);
    QObject::connect(_presenceTimer.get(), &ClockTimer::timeout, this, [this] { _presenceTick(); });
    _presenceTimer->start();
}

void HomePageState::_presenceTick() {
    if (!_mounted) return;
    const bool grace = DeviceStorageApi::inConnectGrace();
    if (grace != _connectGraceShown) {
        _connectGraceShown = grace;
        emit changed();
    }
}

void HomePageState::_reconnectDeadMainSessions() {}

void HomePageState::_reprobeOfflineDevices(const QString &reason) {
    appPrint(u"[HOME] reprobe offline devices reason="_s + reason);
}

void HomePageState::_onMcuOffline(const QString &uid, qint64 elapsedMs) {
    Q_UNUSED(uid);
    Q_UNUSED(elapsedMs);
}

void HomePageState::_onMcuAlive(const QString &uid) { Q_UNUSED(uid); }

void HomePageState::_onCssReady(const QString &uid) { Q_UNUSED(uid); }

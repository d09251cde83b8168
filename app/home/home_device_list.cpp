#include "home/home_page_state.h"

#include "core/app_auth_api.h"
#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/device_storage_api.h"
#include "core/error_guard.h"

using namespace Qt::Literals::StringLiterals;

// ---- cards ----------------------------------------------------------------

QString HomePageState::_addBoundDevice(const QString &uid, const QString &name) {
    const QString id = DeviceItem::cardId(++_cardSeq);
    const QString number = normalizedDeviceUid(uid);
    _devices.append(DeviceItem::forBoundDevice(id, name.isEmpty() ? number : name, number));
    if (!_currentDeviceId) {
        _currentDeviceId = id;
        _lastDeviceUid = number;
    }
    emit changed();
    return id;
}

void HomePageState::_ensureCurrentDeviceValid() {
    if (_currentDeviceId && card(*_currentDeviceId)) return;
    if (_devices.isEmpty()) {
        _currentDeviceId.reset();
        return;
    }
    _currentDeviceId = _devices.first().id;
    _lastDeviceUid = _devices.first().uid;
}

// ---- start-up steps of the device list --------------------------------------

QCoro::Task<> HomePageState::_loadCustomDeviceNames() { co_return; }

void HomePageState::_uploadDeviceNames() {}

QCoro::Task<> HomePageState::_loadUidHistory() { co_return; }

QCoro::Task<> HomePageState::_bootstrapBoundDevices(QPointer<HomePageState> self) {
    // The cloud's list when it can be had, else the numbers the sign-in
    // brought; one card and one connection per device.
    const std::optional<QList<AppDeviceBuildSnapshot>> list = co_await AppAuthApi::fetchDeviceBuildSnapshotsOrNull();
    if (!self || !self->_mounted) co_return;
    if (list) self->_noteLocalTokens(*list);
    QStringList uids;
    if (list) {
        for (const AppDeviceBuildSnapshot &s : *list) {
            uids << s.uid;
            self->_buildSnapshots.insert(s.uid, s);
            HomeServerMaps::_serverOnlineByUid.insert(s.uid, s.online);
        }
    } else {
        for (const QString &u : self->_page.session.boundUids()) uids << normalizedDeviceUid(u);
    }
    QList<QPair<QString, QString>> toConnect;
    for (const QString &u : std::as_const(uids)) {
        bool known = false;
        for (const DeviceItem &d : std::as_const(self->_devices)) known = known || d.uid == u;
        if (known || u.isEmpty()) continue;
        toConnect.append({self->_addBoundDevice(u, self->_customDeviceNames.value(u)), u});
    }
    self->_loadingBoundDevices = false;
    emit self->changed();
    for (const auto &[cardId, uid] : std::as_const(toConnect)) startDetached(self->_connectDevice(cardId, uid));
}

#include "home/home_page_state.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/device_storage_api.h"
#include "core/error_guard.h"
#include "core/app_auth_api.h"

using namespace Qt::Literals::StringLiterals;

QCoro::Task<> HomePageState::_refreshDeviceOnlineStatus() {
    return _refreshDeviceOnlineStatusTask(QPointer<HomePageState>(this));
}

QCoro::Task<> HomePageState::_refreshDeviceOnlineStatusTask(QPointer<HomePageState> self) {
    const std::optional<QList<AppDeviceBuildSnapshot>> list = co_await AppAuthApi::fetchDeviceBuildSnapshotsOrNull();
    if (!self || !self->_mounted || !list) co_return;
    if (list->isEmpty()) co_return;
    QHash<QString, QString> simBlock;
    QHash<QString, bool> online;
    QHash<QString, QList<DeviceNotice>> notices;
    bool anySigNum = false;
    for (const AppDeviceBuildSnapshot &s : *list) {
        online.insert(s.uid, s.online);
        if (s.simBlocked && !s.simBlockMessage.isEmpty()) simBlock.insert(s.uid, s.simBlockMessage);
        if (!s.notices.isEmpty()) notices.insert(s.uid, s.notices);
        anySigNum = anySigNum || s.sigNum;
        self->_buildSnapshots.insert(s.uid, s);
    }
    HomeServerMaps::_simBlockMsgByUid = simBlock;
    HomeServerMaps::_serverNoticesByUid = notices;
    DeviceStorageApi::setShowSignalValue(anySigNum);
    HomeServerMaps::_serverOnlineByUid = online;
    emit self->changed();
}


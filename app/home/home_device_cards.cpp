// What a device card of the Devices section says, and the two device
// commands the settings screen sends through the home screen.
#include "home/home_page_state.h"

QString HomePageState::_cardStateText(const DeviceItem &) const { return {}; }
bool HomePageState::_isKnownOffline(const DeviceItem &) const { return false; }
QList<DeviceNotice> HomePageState::_noticesFor(const DeviceItem &, bool) const { return {}; }
std::optional<QString> HomePageState::_sentryCardLine(const DeviceItem &) const { return std::nullopt; }
void HomePageState::_openSentryFromCard(const DeviceItem &) {}
std::optional<QString> HomePageState::_storageAlertText(const DeviceItem &) const { return std::nullopt; }
bool HomePageState::_storageAlertIsError(const DeviceItem &) { return false; }
std::optional<QString> HomePageState::_backupSlowText(const DeviceItem &) const { return std::nullopt; }
QString HomePageState::_storageLine(const DeviceItem &) const { return {}; }
QString HomePageState::_deviceSpecificInfo(const DeviceItem &) const { return {}; }
QList<int> HomePageState::_deviceDisplayOrder() const { return {}; }
QCoro::Task<> HomePageState::_pullRefresh() { co_return; }
void HomePageState::_openDeviceSettings(const DeviceItem &card) { emit deviceSettingsRequested(card.id); }
QCoro::Task<AppMqttCommandResult> HomePageState::_sendBridgeModeCommand(QString, AppBridgeMode) {
    co_return AppMqttCommandResult{};
}
QCoro::Task<AppMqttCommandResult> HomePageState::_sendBackupCommand(QString, bool) { co_return AppMqttCommandResult{}; }

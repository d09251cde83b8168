// The user's own changes to the device list: binding a device, naming it,
// unbinding it, and taking over a card the settings screen changed.
#include "home/home_page_state.h"

QCoro::Task<> HomePageState::_addDevice() { co_return; }
void HomePageState::_showLimitTip() {}
QCoro::Task<> HomePageState::_renameDevice(QString) { co_return; }
QCoro::Task<bool> HomePageState::_removeDevice(DeviceItem) { co_return false; }
void HomePageState::_replaceDevice(const DeviceItem &) {}

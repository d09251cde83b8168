// The home shell's logic: the Video tabs, the sections, and the Sentry and
// feedback notices of the home screen.
#include "home/home_page_state.h"

QList<ShellTab> HomePageState::_shellTabs() const { return {}; }
int HomePageState::resolveShellTab(const QStringList &, const QString &) { return 0; }
QList<ShellTab> HomePageState::_prepareShellBuild(bool, QSize) { return {}; }
void HomePageState::_onTabTap(int) {}
void HomePageState::_onTabControllerChanged(int, bool) {}
void HomePageState::_selectShellTab(int) {}
void HomePageState::_onSectionTap(int) {}
QString HomePageState::_sentryTabIdFor(const SentryState &) const { return QStringLiteral("sentry"); }
bool HomePageState::_sentryCurrentHasNew() const { return false; }
bool HomePageState::_sentryOtherDeviceHasNew() const { return false; }
void HomePageState::_sentryAckIfViewing() {}
void HomePageState::_onSentryStates() {}
void HomePageState::_onSentryOpenRequest() {}
void HomePageState::_onFeedbackUnread() {}
VehicleModel HomePageState::_uiVehicle(const std::optional<DeviceItem> &) const { return VehicleModel::tesla; }
QList<HomeNavItem> HomePageState::_navItems() const { return {}; }
QString HomePageState::_videoPlaceholderText() const { return {}; }
QString HomePageState::_shellText(const QString &, const QString &zhHans, const std::optional<QString> &) const {
    return zhHans;
}

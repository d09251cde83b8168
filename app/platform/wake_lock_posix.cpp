// The display wake lock elsewhere than on Windows: the desktop's screen-saver
// inhibit service on the session bus (screen_saver_inhibitor.h). Without a
// session bus there is no desktop to ask, and switching does nothing.
#include "platform/screen_saver_inhibitor.h"
#include "platform/session_bus.h"
#include "platform/wake_lock.h"

#include <QDBusConnection>

#include <optional>
#include <utility>

void WakeLock::set(bool on, Done done) {
    static std::optional<ScreenSaverInhibitor> inhibitor;
    if (!inhibitor) {
        if (!sessionBusConfigured()) {
            done({});
            return;
        }
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            done({});
            return;
        }
        inhibitor.emplace(bus);
    }
    inhibitor->set(on, std::move(done));
}

#include "home/home_page_state.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/device_storage_api.h"
#include "core/error_guard.h"

using namespace Qt::Literals::StringLiterals;

void HomePageState::_handleCloudEvent(const QString &cardId, const AppDeviceCloudEvent &event) {
    Q_UNUSED(cardId);
    Q_UNUSED(event);
}

#pragma once

// Puts the process-wide services that a signed-in session touches back to
// how a new start finds them (the log buffer, the language, the MQTT
// sessions, the account, the hub, the hotspot link, Sentry, the lifecycle,
// the feedback hook). Suites that walk sign-in, home and sign-out add what
// their own screens keep. Header-only: each suite links what it names.

#include "cloud/app_auth_api.h"
#include "cloud/sentry_alerts.h"
#include "core/app_lifecycle.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "devices/local_device_link.h"
#include "home/log_feedback_context.h"
#include "hub/device_storage_api.h"
#include "messaging/app_mqtt_session.h"

inline void resetSignedInServicesForTests() {
    LogBuffer::resetForTests();
    L10n::resetForTests();
    resetAppMqttSessionForTests();
    AppAuthApi::resetForTests();
    DeviceStorageApi::resetForTests();
    LocalDeviceLink::resetForTests();
    SentryAlerts::resetForTests();
    AppLifecycle::resetForTests();
    LogFeedbackContextHook::resetForTests();
}

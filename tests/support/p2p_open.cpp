/*
 * Awaits a session open and sorts its ending into the outcome's session, failure or error text,
 * and puts the services that such tests share back to a fresh start.
 */
#include "support/p2p_open.h"

#include "cloud/app_auth_api.h"
#include "core/log_buffer.h"
#include "hub/device_storage_api.h"
#include "messaging/app_mqtt_session.h"
#include "support/loopback_stun.h"

QCoro::Task<> driveP2pOpen(P2pSessionOptions options, std::shared_ptr<P2pOpenOutcome> out) {
    try {
        auto opening = P2pSession::open(std::move(options));
        out->session = co_await std::move(opening);
    } catch (const P2pFailure &f) {
        out->failure = f;
    } catch (const std::exception &e) {
        out->otherError = QString::fromUtf8(e.what());
    }
    // Set last, so a test that sees done finds the result already stored.
    out->done = true;
}

void resetPeerToPeerServicesForTests() {
    LogBuffer::resetForTests();
    resetAppMqttSessionForTests();
    AppAuthApi::resetForTests();
    DeviceStorageApi::resetForTests();
    AppDeviceEventBus::resetForTests();
    resetStunServersForTests();
}

#pragma once

#include "hub/device_presence.h"
#include "messaging/app_mqtt_session.h"
#include "support/task_runner.h"

#include <QPointer>
#include <QString>

// The device's MQTT session as the home screen wires it for the peer-to-peer
// parts: every parsed message goes to the event bus that the gate and the
// session read, and the hub knows the session. Connects at once; disconnects
// and deletes it when it goes.
class BusDeviceSession {
public:
    explicit BusDeviceSession(const QString &uid) {
        _session = createAppMqttSession(uid, [uid](const AppDeviceCloudEvent &e) { AppDeviceEventBus::publish(uid, e); },
                                        [] {});
        DeviceStorageApi::registerMqttSession(uid, _session);
        _status = runTask(_session->connect(), 20'000);
    }
    ~BusDeviceSession() {
        if (!_session) return;
        runTask(_session->disconnect(true));
        delete _session.data();
    }
    BusDeviceSession(const BusDeviceSession &) = delete;
    BusDeviceSession &operator=(const BusDeviceSession &) = delete;

    const AppMqttStatus &status() const { return _status; }
    AppMqttSession *session() const { return _session.data(); }

private:
    QPointer<AppMqttSession> _session;
    AppMqttStatus _status;
};

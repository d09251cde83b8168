#pragma once

#include "messaging/app_mqtt_session.h"

// A device session that goes nowhere: connected (unless told otherwise), every
// publication answered with an empty result that is not ok. Test doubles
// derive from it and override only what their test looks at.
class StubMqttSession : public AppMqttSession {
public:
    explicit StubMqttSession(QString uid) : _uid(std::move(uid)) {}

    bool connected = true;

    QString uid() const override { return _uid; }
    bool isConnected() const override { return connected; }
    QCoro::Task<AppMqttStatus> connect() override { co_return AppMqttStatus{}; }
    QCoro::Task<> disconnect(bool) override { co_return; }
    QCoro::Task<AppMqttCommandResult> publishAppOnline(bool, QString) override { co_return {}; }
    QCoro::Task<AppMqttCommandResult> publishPresenceState(AppPresenceState) override { co_return {}; }
    void resumePresence() override {}
    QCoro::Task<AppMqttCommandResult> publishFilelistCommand(qint64, QString, QString) override { co_return {}; }
    QCoro::Task<AppMqttCommandResult> publishGetWifiCommand() override { co_return {}; }
    QCoro::Task<AppMqttCommandResult> publishSetWifiCommand(bool, QString, QString) override { co_return {}; }
    QCoro::Task<AppMqttCommandResult> publishBridgeModeCommand(AppBridgeMode) override { co_return {}; }
    QCoro::Task<AppMqttCommandResult> publishDeviceCommand(OrderedJson) override { co_return {}; }
    QCoro::Task<AppMqttCommandResult> publishUploadLogCommand() override { co_return {}; }
    QCoro::Task<AppMqttCommandResult> publishP2pCommand(OrderedJson) override { co_return {}; }
    bool clearPresenceKeys(const QStringList &) override { return true; }

protected:
    const QString _uid;
};

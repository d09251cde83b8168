#pragma once

#include "core/ordered_json.h"
#include "messaging/app_presence_state.h"
#include "messaging/device_cloud_event.h"
#include "messaging/device_status.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class MqttLink;

// The outcome of a connect or of a bootstrap with the cloud.
struct AppMqttStatus {
    bool connected = false;  // for a bootstrap: credentials obtained
    QString message{};       // user-facing, translated
    bool loginExpired = false;   // the saved sign-in was already cleared
    bool deviceUnbound = false;  // the device left this account
    bool refused = false;        // the cloud will keep refusing: retrying soon is useless
    bool abandoned = false;      // the owner disconnected the session while it connected
    std::optional<QString> pyVersion{};
    std::optional<QString> pyBuildTime{};
    std::optional<QString> mcuVersion{};
    std::optional<QString> mcuBuildTime{};
    std::optional<QString> vehicleModel{};
};

// The outcome of one published command or presence frame: `ok` says only that
// it left the app.
struct AppMqttCommandResult {
    bool ok = false;
    QString message{};  // user-facing, translated; the refusal reason when not ok
};

// A device's command and event channel through the broker the cloud names for
// it. The home screen makes one per device, owns it and registers it with the
// hub, which holds a reference. It never reconnects by itself: the home screen's watchdog calls
// connect() again after a drop.
class AppMqttSession : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~AppMqttSession() override = default;

    virtual QString uid() const = 0;
    virtual bool isConnected() const = 0;
    virtual QCoro::Task<AppMqttStatus> connect() = 0;
    // Lets the link go. A connect still running ends at its next step with
    // an `abandoned` status, without bringing up a link or a presence link.
    virtual QCoro::Task<> disconnect(bool tearDownPresence = false) = 0;

    virtual QCoro::Task<AppMqttCommandResult> publishAppOnline(bool online, QString reason) = 0;
    virtual QCoro::Task<AppMqttCommandResult> publishPresenceState(AppPresenceState state) = 0;
    virtual void resumePresence() = 0;

    virtual QCoro::Task<AppMqttCommandResult> publishFilelistCommand(qint64 page, QString requestId,
                                                                     QString source) = 0;
    virtual QCoro::Task<AppMqttCommandResult> publishGetWifiCommand() = 0;
    virtual QCoro::Task<AppMqttCommandResult> publishSetWifiCommand(bool enable, QString psk, QString ssid) = 0;
    virtual QCoro::Task<AppMqttCommandResult> publishBridgeModeCommand(AppBridgeMode mode) = 0;
    // `command`: an object whose first key is "cmd"; its key order is kept.
    virtual QCoro::Task<AppMqttCommandResult> publishDeviceCommand(OrderedJson command) = 0;
    virtual QCoro::Task<AppMqttCommandResult> publishUploadLogCommand() = 0;
    virtual QCoro::Task<AppMqttCommandResult> publishP2pCommand(OrderedJson command) = 0;
    // Withdraws `keys` from the device's presence frame; false before the
    // first bootstrap.
    virtual bool clearPresenceKeys(const QStringList &keys) = 0;

signals:
    // The link came up or dropped unexpectedly; emitted synchronously, so a
    // listener reads the new state. The hub listens while the session is
    // registered with it.
    void linkChanged();
};

using AppMqttEventSink = std::function<void(const AppDeviceCloudEvent &)>;

// A new session for a device number; starts no network activity.
AppMqttSession *createAppMqttSession(const QString &uid, AppMqttEventSink onEvent,
                                     std::function<void()> onStatusSeen, QObject *parent = nullptr);

// Identity of this run's sessions.
QString appMqttInstanceTag();  // six lower-case hex digits, new every run
QString buildAppMqttSuffix(const QString &uid);
QString buildAppMqttUsername(const QString &uid);
QString buildAppMqttClientId(const QString &uid);
QString withAppInstanceTag(const QString &id);
QUrl buildAppBootstrapUri();

// Set by every successful bootstrap from its `features`.`p2p` (the last one
// of any device wins).
bool appP2pFeatureEnabled();

// Every parsed event of every device, for the listeners of one device (the
// peer-to-peer gate and session). Nothing is kept for later listeners: an
// event published before the first watch() of its device is dropped.
class AppDeviceEventBus : public QObject {
    Q_OBJECT
public:
    // The stream of one device's events (by the device number exactly as
    // given); connect to its `published` signal.
    static AppDeviceEventBus *watch(const QString &uid);
    static void publish(const QString &uid, const AppDeviceCloudEvent &event);
    static void resetForTests();
signals:
    void published(const AppDeviceCloudEvent &event);
private:
    using QObject::QObject;
};

// The session's pure steps, reachable for tests.
struct AppMqttSessionInternals {
    // The bootstrap's `topics`.`subscribe` (non-empty entries, the P2P and
    // Wi-Fi topics appended when missing), else the six default topics.
    static QStringList _parseSubscribeTopics(const OrderedJson &topics, const QString &deviceId);
    // The first `topics`.`publish` entry, else devices/<id>/down/cmd.
    static QString _parsePublishTopic(const OrderedJson &topics, const QString &deviceId);
    // A copy with "app_session_id" = the terminal id: replaced in place when
    // present, else appended as the last key.
    static OrderedJson _withAppFlag(const OrderedJson &command);
};

// Hooks for tests: the session's time limits and the keep-alive can be
// shortened to drive real libraries quickly.
struct AppMqttSessionTuning {
    int keepAliveSeconds = 25;
    qint64 pingAnswerLimitMs = 15'000;
};
AppMqttSessionTuning &appMqttSessionTuning();
void resetAppMqttSessionForTests();

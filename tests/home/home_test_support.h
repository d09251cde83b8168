#pragma once

// What the home controller's tests share: the process-wide services put back
// between tests, a signed-in account with its bound devices on the cloud
// stand-in, the broker's clients read from its log, the bootstrap refusal
// fault, and a presence worker without a thread.

#include "cloud_sim.h"
#include "cloud/app_auth_api.h"
#include "cloud/app_user_session.h"
#include "cloud/sentry_alerts.h"
#include "core/app_clock.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "core/ordered_json.h"
#include "devices/local_device_link.h"
#include "home/home_page_state.h"
#include "home/log_feedback_context.h"
#include "hub/device_storage_api.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/app_presence_heartbeat.h"
#include "messaging/presence_worker.h"
#include "models/app_settings_store.h"
#include "p2p/p2p_gate.h"
#include "platform/net_interfaces.h"
#include "support/mosquitto_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

namespace home_test {

inline const QString kBootstrapPath = QStringLiteral("/api/app/device/bootstrap");

// The process-wide services the home screen leans on, as a fresh process has
// them. Each one only forgets its own state, so their order is free.
inline void resetHomeServices() {
    L10n::resetForTests();
    LogBuffer::resetForTests();
    resetAppMqttSessionForTests();
    AppAuthApi::resetForTests();
    DeviceStorageApi::resetForTests();
    LocalDeviceLink::resetForTests();
    SentryAlerts::resetForTests();
    AppSettingsStore::resetForTests();
    LogFeedbackContextHook::resetForTests();
    HomeServerMaps::resetForTests();
    P2pGate::resetForTests();
    NetInterfaces::resetForTests();
}

// At a test's end: presence goes first, so its workers stop (and their
// posted deletes run) while the services they report to still stand, and
// no test factory outlives the test.
inline void resetHomeServicesAfterTest() {
    AppPresenceHeartbeat::resetForTests();
    resetHomeServices();
}

// A device bound to the account being added, and its device password.
struct BoundDevice {
    QString uid{};
    QString password{};
};

// Adds the account `phone` (password "secret-1") with `devices` bound to it
// alone to the cloud stand-in; its user token.
inline QString addUserWithDevices(cloudsim::CloudSim &sim, const QString &phone, const QList<BoundDevice> &devices) {
    cloudsim::SimUser user;
    user.phone = phone;
    user.password = QStringLiteral("secret-1");
    for (const BoundDevice &d : devices) user.boundUids << d.uid;
    const QString token = sim.addUser(user);
    for (const BoundDevice &d : devices) sim.addDevice({d.uid, d.password, 4, {phone}});
    return token;
}

// The session of 张三 signed in with `token`, now the current one.
inline AppUserSession signIn(const QString &token, const QString &phone, const QStringList &boundUids) {
    AppUserSession session(token, phone, QStringLiteral("张三"), QStringLiteral("user"), boundUids,
                           AppMembership::defaults());
    AppAuthApi::setCurrent(session);
    return session;
}

// A session the cloud never sees, for tests that go no further than the
// device's own messages.
inline AppUserSession offlineSession() {
    return AppUserSession(QStringLiteral("t0ken"), QStringLiteral("13900000000"), QStringLiteral("李四"),
                          QStringLiteral("user"), {}, AppMembership::defaults());
}

// The client ids connected to the broker now, read from its log.
inline QSet<QString> brokerClients(const MosquittoBroker &broker) {
    static const QRegularExpression connected(QStringLiteral("New client connected from \\S+ as (\\S+) "));
    static const QRegularExpression gone(
        QStringLiteral("(?:Client (\\S+) (?:disconnected|closed its connection|has exceeded timeout)|"
                       "Socket error on client (\\S+), disconnecting)"));
    QSet<QString> ids;
    for (const QString &line : broker.log().split(u'\n')) {
        if (const auto m = connected.match(line); m.hasMatch()) {
            ids.insert(m.captured(1));
        } else if (const auto g = gone.match(line); g.hasMatch()) {
            ids.remove(g.captured(1).isEmpty() ? g.captured(2) : g.captured(1));
        }
    }
    return ids;
}

// The cloud's refusal of a device bootstrap: status, code and message.
inline cloudsim::Fault bootstrapRefusal(int status, int code, const char *message) {
    const QJsonObject body{{QStringLiteral("code"), code}, {QStringLiteral("message"), QString::fromUtf8(message)}};
    return cloudsim::Fault::status(status, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

// A presence worker that runs no thread: it takes the main side's messages
// into an inbox, announces itself on the next turn of the loop, and sends its
// alive beacon every 2 s on the application clock, as a worker that is well
// does. So no worker thread arms timers on a fake clock meanwhile, and a test
// that moves the clock on by 10 s or more does not find the worker silent and
// restart it under the test's feet.
class QuietPresenceWorker final : public PresenceWorkerHandle {
public:
    explicit QuietPresenceWorker(std::shared_ptr<QList<QByteArray>> inbox = std::make_shared<QList<QByteArray>>(),
                                 std::function<void(const OrderedJson &)> report = {})
        : _inbox(std::move(inbox)) {
        if (!report) return;
        _beacon = std::make_unique<ClockTimer>();
        _beacon->setInterval(PresenceWorker::kAliveMs);
        QObject::connect(_beacon.get(), &ClockTimer::timeout, _beacon.get(),
                         [report = std::move(report)] { report(PresenceMessage::alive()); });
        _beacon->start();
    }
    void send(const OrderedJson &message) override { _inbox->append(message.toJson()); }
    void stop() override {
        if (_beacon) _beacon->stop();
    }

private:
    std::shared_ptr<QList<QByteArray>> _inbox;
    std::unique_ptr<ClockTimer> _beacon;
};

// Every presence worker from now on is a quiet one; `context` bounds the
// announcements it schedules.
inline void useQuietPresenceWorker(std::shared_ptr<QObject> context,
                                   std::shared_ptr<QList<QByteArray>> inbox = std::make_shared<QList<QByteArray>>()) {
    AppPresenceHeartbeat::setWorkerFactoryForTests([inbox, context](const PresenceWorkerStart &start) {
        auto announced = start.onAnnounced;
        QTimer::singleShot(0, context.get(), [announced] { announced(); });
        return std::make_unique<QuietPresenceWorker>(inbox, start.onMessage);
    });
}

}  // namespace home_test

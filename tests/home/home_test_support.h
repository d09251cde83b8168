#pragma once

// What the home controller's tests share: the broker's clients read from its
// log, the bootstrap refusal fault, and a presence worker without a thread.

#include "cloud_sim.h"
#include "core/ordered_json.h"
#include "messaging/app_presence_heartbeat.h"
#include "support/mosquitto_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QTimer>

#include <memory>

namespace home_test {

inline const QString kBootstrapPath = QStringLiteral("/api/app/device/bootstrap");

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
// into an inbox and announces itself on the next turn of the loop, so no
// worker thread arms timers on a fake clock meanwhile.
class QuietPresenceWorker final : public PresenceWorkerHandle {
public:
    explicit QuietPresenceWorker(std::shared_ptr<QList<QByteArray>> inbox = std::make_shared<QList<QByteArray>>())
        : _inbox(std::move(inbox)) {}
    void send(const OrderedJson &message) override { _inbox->append(message.toJson()); }
    void stop() override {}

private:
    std::shared_ptr<QList<QByteArray>> _inbox;
};

// Every presence worker from now on is a quiet one; `context` bounds the
// announcements it schedules.
inline void useQuietPresenceWorker(std::shared_ptr<QObject> context,
                                   std::shared_ptr<QList<QByteArray>> inbox = std::make_shared<QList<QByteArray>>()) {
    AppPresenceHeartbeat::setWorkerFactoryForTests([inbox, context](const PresenceWorkerStart &start) {
        auto announced = start.onAnnounced;
        QTimer::singleShot(0, context.get(), [announced] { announced(); });
        return std::make_unique<QuietPresenceWorker>(inbox);
    });
}

}  // namespace home_test

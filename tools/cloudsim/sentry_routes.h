#pragma once

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace cloudsim {

class CloudSim;

// One Sentry call that reached a device route: who, which device (as sent in
// the path), what ("ack", "played" or "prefs") and the body as received.
struct SimSentryCall {
    QString phone{};
    QString uid{};
    QString action{};
    QJsonObject body{};
};

// The Sentry side of the simulated cloud (routes in sentry_routes.cpp, wire
// in README.md): per device its "sentry" object, the acknowledgements, played
// marks and preference changes that arrived, and per account the pending
// open request of an alert tapped outside the app. Reach it with
// `SentryStore::of(sim)`.
class SentryStore : public QObject {
    Q_OBJECT
public:
    explicit SentryStore(CloudSim &sim);

    static SentryStore &of(CloudSim &sim);

    // The device's "sentry" object: the one in the device record's
    // `listEntry` when the device has a record (so the bound-device list shows
    // it), else the store's own; defaults for a device never set.
    QJsonObject state(const QString &uid) const;
    void setState(const QString &uid, const QJsonObject &sentry);
    // A new Sentry event: the key joins "new_keys" (once), "new_count" grows
    // by one, and "card_text" tells the count.
    void addNewClip(const QString &uid, const QString &key, const QString &tab = QStringLiteral("sentry"));
    static QJsonObject defaultState();

    // Answered once by the next GET of that account, then gone. `open` is
    // placed verbatim under "open" (tests send odd shapes too).
    void setPendingOpen(const QString &phone, const QJsonValue &open);
    bool hasPendingOpen(const QString &phone) const { return _pendingOpen.contains(phone); }

    QList<SimSentryCall> calls(const QString &action = {}) const;
    // The keys reported played for a device, in order of arrival.
    QStringList played(const QString &uid) const;
    int ackCount(const QString &uid) const;
    void clearCalls() { _calls.clear(); }

    void reset();

    // Used by the routes.
    void record(const SimSentryCall &call) { _calls.append(call); }
    std::optional<QJsonValue> takePendingOpen(const QString &phone);

private:
    CloudSim &_sim;
    QHash<QString, QJsonObject> _states;  // devices without a record
    QHash<QString, QJsonValue> _pendingOpen;
    QList<SimSentryCall> _calls;
};

}  // namespace cloudsim

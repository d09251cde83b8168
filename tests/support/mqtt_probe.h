#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

struct mosquitto;

// One message as the probe received it.
struct ProbeMessage {
    QString topic;
    QByteArray payload;
    int qos = 0;
    bool retain = false;
    qint64 receivedAtMs = 0;  // real wall clock, ms since the epoch
};

// A test client of the broker made directly with libmosquitto (none of the
// application's code): MQTT 5, so that its subscriptions can ask for
// retain-as-published and every publication shows its own retain flag and
// QoS. It runs the library's own network thread; what it receives is kept
// under a lock. The waiting calls pump the Qt event loop, so links of the
// application on this thread keep working meanwhile.
class MqttProbe {
public:
    MqttProbe(QString host, int port, QString user, QString password, QString clientId = {});
    ~MqttProbe();
    MqttProbe(const MqttProbe &) = delete;
    MqttProbe &operator=(const MqttProbe &) = delete;

    // Connects (clean start) and waits for the broker's answer.
    bool connect(int timeoutMs = 5000, QString *error = nullptr);
    void disconnect();
    bool isConnected() const;

    // QoS 1 with retain-as-published; waits for the SUBACK.
    bool subscribe(const QString &filter, int timeoutMs = 5000);
    // Publishes and, for QoS 1, waits for the broker's acknowledgement.
    bool publish(const QString &topic, const QByteArray &payload, int qos, bool retain, int timeoutMs = 5000);

    QList<ProbeMessage> messages() const;
    QList<ProbeMessage> messagesOn(const QString &topic) const;
    void clear();

    // Pumps the Qt event loop until `predicate` holds for the messages so far
    // or `timeoutMs` of real time pass.
    bool waitFor(const std::function<bool(const QList<ProbeMessage> &)> &predicate, int timeoutMs = 5000) const;
    // Waits for a message on `topic`.
    bool waitForTopic(const QString &topic, int timeoutMs = 5000) const;

    struct State;

private:
    bool pumpUntil(const std::function<bool()> &predicate, int timeoutMs) const;

    QString _host;
    int _port;
    QString _user;
    QString _password;
    QString _clientId;
    mosquitto *_mosq = nullptr;
    std::unique_ptr<State> _state;
    bool _loopStarted = false;
};

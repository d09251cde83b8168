#pragma once

// A small MQTT client for the stand-ins (the device and the cloud's push
// publisher), made with libmosquitto's own network thread. Callbacks of that
// thread are handed to the Qt thread that owns the object as queued calls, so
// signals and the object's state are only ever touched on that thread.
//
// It reconnects by itself (1 s, then up to 2 s apart) and renews its
// subscriptions after every connect; `connected()` fires once the broker has
// acknowledged all of them, so a peer that waits for it cannot race the
// subscriptions.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <optional>

struct mosquitto;
struct mosquitto_message;

namespace simmqtt {

struct Will {
    QString topic;
    QByteArray payload;
    int qos = 1;
    bool retain = true;
};

struct Options {
    QString host = QStringLiteral("127.0.0.1");  // loopback only
    quint16 port = 1883;
    bool tls = false;
    QString caPath;  // PEM; with TLS the broker's chain and host name are verified
    QString clientId;
    QString username;
    QString password;
    int keepAliveS = 30;
    // 3: MQTT 3.1, 4: MQTT 3.1.1.
    int protocolLevel = 4;
    std::optional<Will> will;
};

struct Message {
    QString topic;
    QByteArray payload;
    int qos = 0;
    bool retain = false;
    qint64 receivedAtMs = 0;  // real wall time
};

class Client : public QObject {
    Q_OBJECT
public:
    explicit Client(QObject *parent = nullptr);
    // Disconnects cleanly (no will) and stops the network thread.
    ~Client() override;

    // Starts connecting in the background; false (with the reason) when the
    // options are refused at once (not loopback, unreadable CA, ...).
    bool start(const Options &options, QString *error = nullptr);
    // Sends DISCONNECT (the broker drops the will) and stops the thread.
    void stop();
    // Cuts the TCP link without DISCONNECT, as a lost network would: the
    // broker publishes the will; the client reconnects by itself.
    void dropConnection();

    bool isStarted() const { return _mosq != nullptr; }
    // Connected and every subscription acknowledged.
    bool isConnected() const { return _ready; }
    // The broker accepted the connect (subscriptions may still be pending);
    // what arrives meanwhile can already be answered.
    bool isLinkUp() const;
    int connectCount() const { return _connectCount; }
    // CONNACK code of the last refused connect (0 when none was refused).
    int lastRefusal() const { return _lastRefusal; }
    const Options &options() const { return _options; }

    // Remembered and renewed after every connect; sent at once when connected.
    void subscribe(const QString &topic, int qos = 1);
    QStringList subscriptions() const;

    // QoS 0 or 1. The message id, or -1 when the library refused (for
    // instance while disconnected: nothing is queued).
    int publish(const QString &topic, const QByteArray &payload, int qos, bool retain);

signals:
    void connected();
    void disconnected(int reason);
    void connectRefused(int returnCode);
    void messageReceived(const simmqtt::Message &message);
    void published(int mid);  // QoS 1: PUBACK; QoS 0: handed to the socket

private:
    static void onConnect(struct mosquitto *, void *self, int rc);
    static void onDisconnect(struct mosquitto *, void *self, int rc);
    static void onMessage(struct mosquitto *, void *self, const struct mosquitto_message *message);
    static void onPublish(struct mosquitto *, void *self, int mid);
    static void onSubscribe(struct mosquitto *, void *self, int mid, int count, const int *granted);

    void subscribeAllLocked();
    template <typename F>
    void post(F &&f);

    Options _options;
    struct mosquitto *_mosq = nullptr;
    bool _ready = false;
    int _connectCount = 0;
    int _lastRefusal = 0;
    std::atomic<int> _generation{0};

    // Shared with the network thread.
    mutable QMutex _mutex;
    QList<QPair<QString, int>> _subscriptions;
    QSet<int> _pendingSubacks;
    bool _linkUp = false;
};

}  // namespace simmqtt

#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

// One MQTT 3.1 link (protocol name "MQIsdp", level 3) to a broker, made with
// libmosquitto and driven from the Qt event loop of the thread that made it:
// socket notifiers call the library's read and write steps, a 1 s timer its
// housekeeping, so every callback runs on that loop and no thread of the
// library's own is started.
//
// libmosquitto has no keep-alive answer callback and reconnects by itself only
// inside its own loop functions; both are ours here. Ping requests and answers
// are seen through the library's log stream (its own logging stays silent),
// a link whose ping has no answer within `pingAnswerLimitMs` is cut as a drop,
// and `autoReconnect` reconnects with the subscriptions renewed.
//
// Time limits and waits run on the application clock (AppClock), so tests
// drive them with a fake clock.

struct MqttWill {
    QString topic;
    QByteArray payload;
    int qos = 1;
    bool retain = true;
};

struct MqttLinkOptions {
    QString host;
    int port = 8883;
    bool tls = false;
    // PEM file of the certificate authorities to trust; empty: the system's.
    // With TLS the broker's chain and host name are always verified.
    QString caBundlePath;
    QString clientId;
    QString username;
    QString password;  // never logged
    int keepAliveSeconds = 25;
    qint64 pingAnswerLimitMs = 15'000;
    // The library's own limit for one connect (TCP, TLS, CONNECT/CONNACK).
    // When it passes without a CONNACK the attempt ends as TimedOut and its
    // socket is closed (unlike the caller's limit of connectToBroker()).
    qint64 connectTimeoutMs = 10'000;
    bool cleanSession = true;
    bool autoReconnect = false;
    std::optional<MqttWill> will;
    // Whether a newer owner of the client id has replaced this link (a
    // presence worker's generation fence). Called from any thread, the pool
    // thread of a connect call included. Once it holds, the link makes no
    // connect call any more, and one that comes back is ended at once,
    // with a DISCONNECT when its CONNECT may have left.
    std::function<bool()> superseded;
};

enum class MqttLinkState { Disconnected, Connecting, Connected, Reconnecting };

// How a connect ended.
enum class MqttConnectResult {
    Accepted,       // CONNACK 0
    Refused,        // CONNACK with a refusal code (`returnCode`)
    TlsFailure,     // TLS handshake or certificate check failed
    SocketFailure,  // name look-up, TCP connect, or the link closed before CONNACK
    TimedOut,       // no CONNACK within the limit
    Failed,         // anything else the library refused (bad arguments, ...)
};

struct MqttConnectOutcome {
    MqttConnectResult result = MqttConnectResult::Failed;
    int returnCode = -1;  // the CONNACK code when one came
    QString error;        // the failure in words (library or TLS text)
    qint64 elapsedMs = 0;
};

// Why an established link ended.
struct MqttDrop {
    bool byUs = false;       // disconnectFromBroker()/abort() on our side
    // "client" (ours), "server" (the broker closed the connection in
    // order), "network" (reset or another socket error), "keepalive" (a ping
    // without answer: ours within pingAnswerLimitMs, or the library's own)
    QString origin;
    int returnCode = 0;      // the library's reason code
    QString reason;          // in words
};

class MqttLink : public QObject {
    Q_OBJECT
public:
    explicit MqttLink(MqttLinkOptions options, QObject *parent = nullptr);
    // Closes the socket without a DISCONNECT packet (the broker then sends the
    // will, if any). Call disconnectFromBroker() first for a clean end.
    ~MqttLink() override;

    const MqttLinkOptions &options() const { return _options; }
    MqttLinkState state() const;
    bool isConnected() const { return state() == MqttLinkState::Connected; }
    QString stateName() const;  // "disconnected", "connecting", "connected", "reconnecting"
    int returnCode() const;     // CONNACK code of the last connect, -1 before any

    // Connects and completes when the broker answered, the connect failed, or
    // `timeLimitMs` passed (the link is then left as it is: the caller drops
    // it). A second call while connecting is refused as Failed.
    QCoro::Task<MqttConnectOutcome> connectToBroker(qint64 timeLimitMs);

    // QoS 0 or 1. False (with the reason in `error`) when not connected or the
    // library refuses; QoS 1 delivery after that is the library's business
    // while the link lasts.
    bool publish(const QString &topic, const QByteArray &payload, int qos, bool retain, QString *error = nullptr);
    // Subscribes and remembers the topic (renewed after an automatic
    // reconnect). A topic already subscribed on this link is not sent again.
    // False when not connected; the topic is then not remembered either.
    bool subscribe(const QString &topic, int qos, QString *error = nullptr);
    QStringList subscriptions() const;

    // Sends DISCONNECT and closes: the broker discards the will. No automatic
    // reconnect follows. Emits dropped() with byUs set when a link was up
    // (usually before this returns). A connect under way ends as Failed; a
    // CONNECT of it that may have reached the broker is followed by a
    // DISCONNECT too. The link may be destroyed right after: the connection
    // lingers on its own, read until the broker closes it (at most 2 s on the
    // application clock), so that a broker still busy with what came before
    // reads the DISCONNECT (see lingeringSockets()).
    void disconnectFromBroker();
    // Closes the socket without DISCONNECT, as a lost network would (the
    // broker sends the will); dropped() comes before this returns. With
    // autoReconnect a reconnect follows. A connect under way ends as
    // SocketFailure.
    void abort();

    // Connections ended by disconnectFromBroker() still open until the broker
    // closes them or their time runs out: in the whole process, and of the
    // current thread (a thread's are closed when it ends). Counted too: one
    // that a pool thread ended (see connectCallsOnThisThread()), which that
    // thread keeps open until the broker closes it.
    static int lingeringSockets();
    static int lingeringSocketsOnThisThread();

    std::optional<qint64> lastPingSentAt() const;  // AppClock::nowMs() readings
    std::optional<qint64> lastPongAt() const;

    // Handles `line` as if the library had logged it (e.g. "Client x sending
    // PINGREQ"): tests drive the ping-answer rule with it instead of waiting
    // a real keep-alive interval.
    void injectLibraryLogLine(const QByteArray &line);

    // Name of a CONNACK return code, e.g. 5 -> "not authorised".
    static QString connackName(int returnCode);

    // Connect calls of links made on the current thread that are still
    // running on the thread pool, or back but not yet seen by their link.
    // Nothing depends on this thread to end them: when the link has gone,
    // given the attempt up, been superseded or lost its thread, the pool
    // thread ends the connection itself as the call returns (a DISCONNECT
    // when one is owed, see disconnectFromBroker()) and then frees the client
    // id for newer links of it.
    static int connectCallsOnThisThread();

    // Runs `hook` on the pool thread before each library connect call, with
    // the link's client id: a test holds a call back as a busy machine would.
    // What it throws ends the attempt as Failed. An empty function removes it.
    static void setConnectCallHookForTests(std::function<void(const QByteArray &clientId)> hook);

signals:
    void messageReceived(const QString &topic, const QByteArray &payload, bool retained, int qos);
    // An established link ended (not emitted for a failed connect).
    // Signals are emitted after the library's step has returned, never from
    // inside one of its callbacks.
    void dropped(const MqttDrop &drop);
    // Automatic reconnect: the link dropped and a reconnect begins.
    void reconnecting();
    // Automatic reconnect: the link is up again and its subscriptions renewed.
    void reconnected();
    void pongReceived();

private:
    class Impl;
    friend class Impl;
    MqttLinkOptions _options;
    std::unique_ptr<Impl> _impl;
};

Q_DECLARE_METATYPE(MqttDrop)

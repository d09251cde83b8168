#pragma once

#include "core/error_guard.h"
#include "core/ordered_json.h"
#include "p2p/p2p_packet.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AppMqttSession;
class QUdpSocket;

// Why setting up a session (or a download over one) failed: a fixed code
// word, which is also the reason of the owner's outcome report.
class P2pFailure : public AppException {
public:
    explicit P2pFailure(QString code, std::optional<QString> detail = std::nullopt);

    QString code;
    std::optional<QString> detail;
    // The session's statistics at the failure; owners add their own keys.
    OrderedJson stats = OrderedJson::object();

    // "P2pFailure(" + code [+ ": " + detail] + ")"
    QString text() const;
};

// What `P2pSession::open` needs. The device's MQTT session and the gate's
// verdict on IPv6 come from the caller, which sits above this layer.
struct P2pSessionOptions {
    // True once the caller no longer wants the session.
    std::function<bool()> isCancelled;
    QString kind;  // "live" or "get"; anything else is handled as "get"
    // The computer's global IPv6 addresses the gate allows (empty: none).
    QStringList v6Addresses;
    QString uid;  // device number
    // The device's registered MQTT session (none when the device has none).
    AppMqttSession *mqtt = nullptr;
    // The gate's summary of the network interfaces, for the log only.
    QString v6Interfaces;
    std::optional<QString> cam;   // live only
    std::optional<QString> path;  // get only
    std::optional<qint64> size;   // get only
    std::optional<QString> src;   // get only: "tf" or "usb"
};

// One encrypted UDP path to one device. Made only by `open`, which returns
// it locked to one socket and one device endpoint; the caller owns it and
// must close it.
class P2pSession : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxRequestBytes = 600;
    static constexpr qint64 kAnswerWaitMs = 3000;
    static constexpr qint64 kPunchWaitMs = 2500;
    static constexpr qint64 kPunchTickMs = 150;
    static constexpr qint64 kRetryMs = 4;
    static constexpr int kMaxRetries = 5;
    static constexpr int kMaxRxLogged = 6;
    static constexpr int kHoldMs = 1000;

    // Raises P2pFailure.
    static QCoro::Task<std::unique_ptr<P2pSession>> open(P2pSessionOptions options);

    ~P2pSession() override;

    const QString uid;
    const quint32 sid;
    const QString kind;
    P2pCipher &cipher() { return *_cipher; }

    OrderedJson answer = OrderedJson::object();
    OrderedJson stats = OrderedJson::object();
    std::optional<QHostAddress> peerAddress;
    int peerPort = 0;
    bool closed = false;
    qint64 rxPackets = 0;
    qint64 rxRejected = 0;
    qint64 txPackets = 0;
    quint32 lastSeq = 0;
    qint64 lastRxMs = 0;
    std::function<void(const QString &error)> onSocketError;

    // Seals one packet and sends it on the locked path; never waits.
    bool send(int type, QByteArrayView payload = {});
    bool send(P2pPacketType type, QByteArrayView payload = {}) { return send(int(type), payload); }
    qint64 echoDelayMs() const;
    void close();

    // The label of the socket the session is locked to ("" before the lock).
    QString lockedLabel() const;
    // Labels of the sockets still open, in the order bound.
    QStringList openLabels() const;
    // Local ports of the sockets still open, in the order bound.
    QList<quint16> openPorts() const;

    // Endpoint parsing of the device's answer.
    static std::optional<QHostAddress> _parseV6(const QString &text);
    static qint64 _parsePort(const QString &text);
    static std::optional<std::pair<QHostAddress, int>> _parseV4(const QString &text);
    // Drops candidates until the request's UTF-8 JSON is at most 600 bytes;
    // false when even that is not enough.
    static bool _fitRequest(OrderedJson &request);

signals:
    // Every authentic packet of the locked path, in arrival order.
    void packets(const P2pPacket &packet);
    // The packet stream ended (the session closed).
    void packetsEnded();

private:
    struct Udp;
    struct Target;

    P2pSession(QString uid, quint32 sid, QString kind, std::unique_ptr<P2pCipher> cipher);

    static QCoro::Task<> _open(P2pSession *self, P2pSessionOptions options, QByteArray key);
    void _attach(Udp *udp);
    void _onDatagram(Udp *udp, const QByteArray &datagram, const QHostAddress &from, quint16 fromPort);
    // Whether some punch target sends from `udp` (none before the answer).
    bool _aimsFrom(const Udp *udp) const;
    void _lock(Udp *udp, const QHostAddress &address, quint16 port);
    void _logRx(Udp *udp, const QByteArray &datagram, const QHostAddress &from, quint16 fromPort,
                const QString &what);
    void _punchAll(int from = 0, int attempt = 0);
    void _closeUnlocked();
    void _closeUdp(Udp *udp);
    qint64 _sendFrom(Udp *udp, const QByteArray &bytes, const QHostAddress &address, quint16 port);
    static QByteArray _randomBytes(int count);

    std::unique_ptr<P2pCipher> _cipher;
    std::vector<std::unique_ptr<Udp>> _udps;
    std::vector<Target> _targets;
    std::vector<int> _targetTx;
    int _sendFail = 0;
    QString _lastSendError;
    int _rxLogged = 0;
    bool _socketErrorSeen = false;
    Udp *_lockedUdp = nullptr;
    std::function<void(const QByteArray &)> _stunHook;
};

#pragma once

// The device's peer-to-peer side: it takes the app's request (a "p2p_live" or
// "p2p_get" command with a session id, a session key and the app's candidate
// endpoints), learns its own public endpoint with one STUN query, answers
// with a "p2p_answer" on up/p2p, then punches towards the app's candidates
// and speaks the sealed packets of the session. Sockets are bound to loopback
// only and packets go to loopback candidates only; any other candidate in a
// request is ignored.

#include "peer_wire.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUdpSocket>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace devicesim {

// How the device treats one request.
enum class PeerFault {
    None,               // answers, punches and speaks
    NoAnswer,           // never answers
    ErrorAnswer,        // answers ok 0 with `PeerScript::err`
    NoCandidates,       // answers ok 1 without c6 and c4
    SilentAfterAnswer,  // answers normally, then neither punches nor answers any packet
    AbortAfterAnswer,   // answers normally, then sends abort (with `abortReason`) instead of hellos
};

struct PeerScript {
    PeerFault fault = PeerFault::None;
    QString err = QStringLiteral("busy");
    quint8 abortReason = 2;
};

struct PeerSettings {
    // STUN server for the device's own query (loopback only); port 0: no
    // query, and the device announces its local endpoint as its c4.
    QHostAddress stunHost = QHostAddress(QHostAddress::LocalHost);
    quint16 stunPort = 0;
    int stunTimeoutMs = 1000;
    // Also bind ::1 and answer it as c6.
    bool v6 = false;
    // Announced instead of the device's own endpoints (a relay in between).
    QString announceC4;
    QString announceC6;
    // The NAT verdict announced; empty: from the STUN query ("one" with an
    // answer, "" without one).
    QString nat;
    // Send hellos to the app's candidates every 150 ms until the first
    // authentic app packet (or `punchForMs`).
    bool punch = true;
    int punchForMs = 5000;
    // Answer each hello with a helloAck.
    bool answerHellos = true;
    // Families ("v4", "v6") on which the device, once it knows its own
    // endpoints, sends a hello to each of the app's candidates before it
    // publishes its answer, which then goes out `earlyHelloLeadMs` later: a
    // device that starts punching at once, whose first hello reaches the app
    // before the answer does. Only with an answer that will be punched for
    // (ok, and no silence or abort scripted).
    QStringList earlyHellos;
    int earlyHelloLeadMs = 20;
    // Merged into every answer last (a JSON null removes a key).
    QJsonObject answerExtra;
    // Bind each session's IPv4 socket to this loopback port (0: a free one),
    // so a relay can stand in front of it; a new session takes the port over
    // and ends the sessions that held it.
    quint16 v4Port = 0;
};

// An authentic app packet as the device opened it.
struct PeerReceived {
    quint32 sessionId = 0;
    quint8 type = 0;
    quint32 seq = 0;
    QByteArray payload;
    QHostAddress from;
    quint16 fromPort = 0;
};

class PeerSim : public QObject {
    Q_OBJECT
public:
    // `publish` sends an answer object on up/p2p; false when it could not.
    explicit PeerSim(std::function<bool(const QJsonObject &)> publish, QObject *parent = nullptr);
    ~PeerSim() override;

    PeerSettings &settings() { return _settings; }
    // The script for every request from now on, and one-shot scripts that
    // the next requests take first, in order.
    void setScript(const PeerScript &script) { _script = script; }
    // Called with the request and the answer about to go out (before
    // answerExtra), for a file sender to put in what it knows of the file.
    using AnswerHook = std::function<void(const QJsonObject &request, QJsonObject &answer)>;
    void setAnswerHook(AnswerHook hook) { _answerHook = std::move(hook); }
    void queueScript(const PeerScript &script) { _queued.append(script); }

    // A "p2p_live" / "p2p_get" command.
    void handleRequest(const QJsonObject &command);

    QList<QJsonObject> requests() const { return _requests; }
    QList<QJsonObject> answers() const { return _answers; }
    QList<PeerReceived> received() const { return _received; }
    QList<PeerReceived> received(quint32 sessionId) const;
    int rejected() const { return _rejected; }
    void clearReceived() { _received.clear(); _rejected = 0; }

    QList<quint32> sessionIds() const;
    // The device's own UDP port for a session (0 when none).
    quint16 localPort(quint32 sessionId, bool v6 = false) const;
    // The app endpoint a session locked to at its first authentic app packet.
    std::optional<std::pair<QHostAddress, quint16>> lockedPeer(quint32 sessionId) const;
    // Seals a packet of the session and sends it to the locked endpoint,
    // else to each of the app's candidates. False when nothing went out.
    bool sendPacket(quint32 sessionId, quint8 type, const QByteArray &payload = {});
    // Ends every session and closes its sockets.
    void closeAll();

signals:
    void packetReceived(const devicesim::PeerReceived &packet);
    void answered(const QJsonObject &answer);

private:
    struct Target {
        QUdpSocket *socket = nullptr;
        QHostAddress address;
        quint16 port = 0;
    };
    struct Session;

    void finishStun(quint32 sessionId);
    // By value: the answer may end the session, and with it the timer whose
    // slot holds the caller's copy.
    void publishAndPunch(quint32 sessionId, QJsonObject fields);
    void answer(Session &s, const QJsonObject &answer);
    void punchTick(quint32 sessionId);
    void readDatagrams(quint32 sessionId, QUdpSocket *socket);
    qint64 sendTo(Session &s, QUdpSocket *socket, const QHostAddress &address, quint16 port, quint8 type,
                  const QByteArray &payload);
    Session *find(quint32 sessionId) const;

    std::function<bool(const QJsonObject &)> _publish;
    AnswerHook _answerHook;
    PeerSettings _settings;
    PeerScript _script;
    QList<PeerScript> _queued;
    std::map<quint32, std::unique_ptr<Session>> _sessions;
    QList<QJsonObject> _requests;
    QList<QJsonObject> _answers;
    QList<PeerReceived> _received;
    int _rejected = 0;
};

}  // namespace devicesim

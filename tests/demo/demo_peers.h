#pragma once

// `scripts/demo --peers-only` as a child process of a test, and what the
// script seeds: the suites that run the whole application over the demo's
// peers (the broker, the STUN server, the cloud's and the two devices'
// stand-ins on loopback) share it.

#include "models/tesla_clip_group.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <optional>

namespace demo {

// The demo account and its two devices (README.md names the account too).
inline const QString kPhone = QStringLiteral("13800138000");
inline const QString kPassword = QStringLiteral("demo1234");
inline const QString kOnlineUid = QStringLiteral("DE30A00100000000000000000000A001");
inline const QString kOfflineUid = QStringLiteral("DE30B00200000000000000000000B002");

// Which camera's picture `image` shows, by the colour of the frame the demo
// draws around each camera's picture: the camera whose colour covers the
// most of it, with the share of the image it covers; none when no camera's
// colour covers 3 % of the image or two come close.
struct SeenCamera {
    std::optional<TeslaCamera> camera;
    double share = 0;
    QString counts;  // per camera, for messages
};
SeenCamera cameraShownIn(const QImage &image);

// The application's process-wide state as a new start finds it (what the
// last start's device told of its peer side and its STUN servers included),
// so that each test starts the application afresh in one test process.
void resetAppForANewStart();

// What tells why a STUN round of the client went unanswered: each round's
// line, the servers the client was given, how many binding requests the
// demo's coturn took and answered, by the endpoint they came from (its log),
// and which sockets held the round's port and the server's when the round
// ended without an answer (`ss -uanp`, taken then: the client closes its
// socket right after).
class StunWatch : public QObject {
public:
    // Watches the client's printed lines from now on.
    StunWatch(quint16 serverPort, QString serverLog);

    // The client's STUN lines and servers, the server's counts and the
    // sockets seen, for a failed test.
    QString report() const;

private:
    void look();

    quint16 _serverPort;
    QString _serverLog;
    qint64 _seen = 0;
    QStringList _rounds;
    QStringList _holders;
};

}  // namespace demo

// The script with its peers, ended with the object.
class DemoPeers {
public:
    DemoPeers() = default;
    ~DemoPeers() { stop(); }
    DemoPeers(const DemoPeers &) = delete;
    DemoPeers &operator=(const DemoPeers &) = delete;

    // Starts the script over `demoHome` and waits until it has printed its
    // "settings" line. The online device reports every 100 ms unless
    // `extraEnv` says otherwise (RAVO_DEMO_HEARTBEAT_MS empty: the demo's own
    // rate); `extraEnv` also carries RAVO_DEMO_P2P and the like.
    bool start(const QString &demoHome, QString *error, const QList<QPair<QString, QString>> &extraEnv = {});

    // SIGTERM: the script's trap ends every peer it started.
    bool stop();
    // Ctrl-C in a terminal: SIGINT to the script and to all it started.
    bool interrupt();

    QString settingsFile() const { return _settings; }
    // The owner-only file with the peers' broker accounts and the token.
    QString secretsFile() const { return _secrets; }
    // The owner-only file in which the cloud's stand-in keeps the sign-ins it
    // issued, for its next start.
    QString keptTokensFile() const { return _keptTokens; }
    QString output() const;
    // The cloud's and the broker's ports.
    QList<quint16> ports() const { return _ports; }
    // The STUN server's (coturn listens on TCP there too); 0 when not printed.
    quint16 stunPort() const { return _stunPort; }

private:
    bool waitForEnd();

    QProcess _process;
    QString _output;
    QString _settings;
    QString _secrets;
    QString _keptTokens;
    QList<quint16> _ports;
    quint16 _stunPort = 0;
};

#pragma once

#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class TestCa;

// A mosquitto broker of the test's own, started as a child process on free
// loopback ports (127.0.0.1). Everything it needs lives in a temporary folder:
// its configuration, a password file made with mosquitto_passwd (anonymous
// clients are refused), and its log file, which a failing test can print.
// Optionally a second, TLS listener serves the server certificate of a TestCa.
// restart() keeps the same ports, so clients can find the broker again. The
// log has connection messages on: a client that sent DISCONNECT shows as
// "Client <id> disconnected.", one that was dropped otherwise (its will goes
// out) as "closed its connection", "disconnected due to ..." or a socket
// error.
class MosquittoBroker {
public:
    MosquittoBroker();
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker &) = delete;
    MosquittoBroker &operator=(const MosquittoBroker &) = delete;

    static QString binaryPath();
    static QString passwdToolPath();
    // Whether the broker and mosquitto_passwd are installed.
    static bool available();

    // Adds (or changes) a user. Before start() it takes effect at start;
    // on a running broker the password file is reloaded at once.
    bool addUser(const QString &user, const QString &password, QString *error = nullptr);
    // Serves a TLS listener with `ca`'s server certificate (before start()).
    void enableTls(const TestCa &ca);

    // Starts the broker and returns once its ports accept connections.
    bool start(QString *error = nullptr);
    // SIGTERM, then waits for the process to end.
    void stop();
    bool restart(QString *error = nullptr);
    bool isRunning() const;
    // The broker's process id, 0 when none runs.
    qint64 processId() const;
    // Freezes the broker process where it is (SIGSTOP) and lets it go on
    // (SIGCONT): a broker that lags. While paused its kernel still completes
    // TCP connects and takes in bytes, but nothing is read or answered.
    bool pause();
    bool resume();
    bool isPaused() const { return _paused; }
    // Bytes that clients have sent on the broker's connections (accepted or
    // still waiting to be) and the broker has not read yet: what a paused
    // broker has to catch up on.
    qint64 unreadBytes() const;

    QString host() const { return QStringLiteral("127.0.0.1"); }
    quint16 port() const { return _port; }
    quint16 tlsPort() const { return _tlsPort; }

    QString dir() const { return _dir.path(); }
    QString configPath() const { return dir() + QStringLiteral("/mosquitto.conf"); }
    QString logPath() const { return dir() + QStringLiteral("/mosquitto.log"); }
    // The broker's log so far.
    QString log() const;

    // A free TCP port on 127.0.0.1 (closed again before it is returned).
    static quint16 freePort();

private:
    bool startOnce(QString *error);
    bool writeConfig(QString *error);
    bool writePasswords(QString *error);
    bool waitForPort(quint16 port, int timeoutMs) const;

    QTemporaryDir _dir;
    quint16 _port = 0;
    quint16 _tlsPort = 0;
    bool _startedOnce = false;
    bool _paused = false;
    QString _caPath;
    QString _certPath;
    QString _keyPath;
    QList<QPair<QString, QString>> _users;
    std::unique_ptr<QProcess> _process;
};

// Skips the current test when the broker is not installed.
#define RAVO_REQUIRE_MOSQUITTO()                                                          \
    do {                                                                                  \
        if (!MosquittoBroker::available()) GTEST_SKIP() << "mosquitto is not installed"; \
    } while (0)

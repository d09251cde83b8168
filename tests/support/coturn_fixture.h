#pragma once

#include <QHostAddress>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// A real STUN server for tests: coturn in STUN-only mode on 127.0.0.1 and a
// free port, started as a child process with its database and log in a
// temporary folder, and killed when the fixture goes.
class CoturnFixture {
public:
    CoturnFixture();
    ~CoturnFixture();
    CoturnFixture(const CoturnFixture &) = delete;
    CoturnFixture &operator=(const CoturnFixture &) = delete;

    // The turnserver program, or empty when it is not installed (tests then
    // skip).
    static QString binary();
    static bool available() { return !binary().isEmpty(); }

    // Starts the server and waits (at most `timeoutMs` of real time) until it
    // answers a binding request. On failure, `error` says why (with the
    // server's own output) and nothing keeps running.
    bool start(QString *error = nullptr, int timeoutMs = 30000);
    void stop();

    bool running() const;
    // The server's process id, 0 when none runs.
    qint64 processId() const { return _process ? _process->processId() : 0; }
    QHostAddress address() const { return QHostAddress::LocalHost; }
    quint16 port() const { return _port; }

private:
    QTemporaryDir _dir;
    std::unique_ptr<QProcess> _process;
    quint16 _port = 0;
};

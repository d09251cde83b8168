#pragma once
// A D-Bus daemon of the test's own on a unix socket in a temporary folder:
// no service activation, so nothing on the machine is started when a name is
// missing, and every name may be owned.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

class PrivateSessionBus {
public:
    PrivateSessionBus() = default;
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus &) = delete;
    PrivateSessionBus &operator=(const PrivateSessionBus &) = delete;

    static bool daemonInstalled();
    // Empty when the daemon runs and printed its address; else why not.
    QString start();
    QString address() const { return _address; }
    qint64 processId() const { return _daemon.processId(); }

private:
    QTemporaryDir _dir;
    QProcess _daemon;
    QString _address;
};

/*
 * Writes a bus configuration into the temporary folder, runs dbus-daemon on it and takes the bus
 * address from the first line the daemon prints. start() hands back each failure as text, and the
 * destructor ends the daemon.
 */
#include "support/private_session_bus.h"

#include "support/child_process.h"
#include "support/task_runner.h"

#include <QFile>
#include <QStandardPaths>

using namespace Qt::Literals::StringLiterals;

bool PrivateSessionBus::daemonInstalled() { return !QStandardPaths::findExecutable(u"dbus-daemon"_s).isEmpty(); }

QString PrivateSessionBus::start() {
    if (!_dir.isValid()) return u"no temporary folder"_s;
    const QString config = _dir.filePath(u"bus.conf"_s);
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly)) return u"cannot write "_s + config;
    f.write(QStringLiteral("<busconfig><type>session</type><listen>unix:path=%1</listen>"
                           "<auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/></policy></busconfig>")
                .arg(_dir.filePath(u"bus"_s))
                .toUtf8());
    f.close();
    _daemon.setProgram(QStandardPaths::findExecutable(u"dbus-daemon"_s));
    // Without forking the daemon stays the direct child, so processId() and the destructor's kill
    // reach the daemon itself.
    _daemon.setArguments({u"--config-file="_s + config, u"--nofork"_s, u"--nopidfile"_s, u"--print-address=1"_s});
    endWithThisProcess(_daemon);
    _daemon.start();
    if (!_daemon.waitForStarted(10000)) return u"dbus-daemon did not start"_s;
    // Waits for a whole line, so the address is not read half written.
    if (!waitUntil([&] { return _daemon.canReadLine(); }, 10000)) {
        return u"dbus-daemon printed no address: "_s + QString::fromUtf8(_daemon.readAllStandardError());
    }
    _address = QString::fromUtf8(_daemon.readLine()).trimmed();
    return {};
}

PrivateSessionBus::~PrivateSessionBus() {
    if (_daemon.state() != QProcess::NotRunning) {
        _daemon.kill();
        // Waits for the exit before _dir, declared first and so destroyed last, removes the
        // folder.
        _daemon.waitForFinished(10000);
    }
}

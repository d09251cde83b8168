#include "support/mosquitto_fixture.h"

#include "support/child_process.h"
#include "support/cloudsim_fixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <unistd.h>

MosquittoBroker::MosquittoBroker() {
    _port = freePort();
}

MosquittoBroker::~MosquittoBroker() { stop(); }

QString MosquittoBroker::binaryPath() { return QStringLiteral("/usr/sbin/mosquitto"); }

QString MosquittoBroker::passwdToolPath() { return QStringLiteral("/usr/bin/mosquitto_passwd"); }

bool MosquittoBroker::available() {
    return QFileInfo(binaryPath()).isExecutable() && QFileInfo(passwdToolPath()).isExecutable();
}

// A port below the range the kernel hands out to outgoing connections: a
// broker that restarts needs its port back, and any outgoing connection of
// any program (another test's client, say) may have been given it meanwhile.
// Only a program that binds it by number can take it, as another broker's
// first start may; a restart waits for it then (start()).
quint16 MosquittoBroker::freePort() {
    quint32 ephemeralLow = 32768;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const quint32 low = QString::fromLatin1(range.readAll()).simplified().section(QLatin1Char(' '), 0, 0).toUInt(&ok);
        if (ok) ephemeralLow = low;
    }
    constexpr quint32 kLowest = 10000;
    if (ephemeralLow > kLowest + 1000) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto port = quint16(kLowest + QRandomGenerator::global()->bounded(ephemeralLow - kLowest));
            QTcpServer server;
            if (server.listen(QHostAddress(QHostAddress::LocalHost), port)) return port;
        }
    }
    QTcpServer server;
    if (!server.listen(QHostAddress(QHostAddress::LocalHost), 0)) return 0;
    return server.serverPort();
}

void MosquittoBroker::enableTls(const TestCa &ca) {
    _caPath = ca.caPath();
    _certPath = ca.certPath();
    _keyPath = ca.keyPath();
    if (_tlsPort == 0) {
        do {
            _tlsPort = freePort();
        } while (_tlsPort == _port);
    }
}

bool MosquittoBroker::addUser(const QString &user, const QString &password, QString *error) {
    auto known = std::find_if(_users.begin(), _users.end(), [&](const auto &u) { return u.first == user; });
    if (known != _users.end())
        known->second = password;
    else
        _users.append({user, password});
    if (!writePasswords(error)) return false;
    if (!isRunning()) return true;
    // The broker reads the password file again on SIGHUP; it logs the reload
    // before it handles any further connection.
    const int reloads = int(log().count(QStringLiteral("Reloading config.")));
    ::kill(pid_t(_process->processId()), SIGHUP);
    QElapsedTimer t;
    t.start();
    while (log().count(QStringLiteral("Reloading config.")) <= reloads) {
        if (t.elapsed() > 5'000) {
            if (error) *error = QStringLiteral("the broker did not reload its password file");
            return false;
        }
        QThread::msleep(5);
    }
    return true;
}

bool MosquittoBroker::writePasswords(QString *error) {
    const QString path = dir() + QStringLiteral("/passwd");
    QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error) *error = QStringLiteral("cannot write ") + path;
        return false;
    }
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    for (const auto &[user, password] : _users) {
        QProcess tool;
        tool.start(passwdToolPath(), {QStringLiteral("-b"), path, user, password});
        if (!tool.waitForFinished(10'000) || tool.exitStatus() != QProcess::NormalExit || tool.exitCode() != 0) {
            if (error)
                *error = QStringLiteral("mosquitto_passwd failed: ") + QString::fromLocal8Bit(tool.readAllStandardError());
            return false;
        }
    }
    return true;
}

bool MosquittoBroker::writeConfig(QString *error) {
    QString conf;
    conf += QStringLiteral("per_listener_settings false\n");
    conf += QStringLiteral("allow_anonymous false\n");
    conf += QStringLiteral("password_file %1/passwd\n").arg(dir());
    conf += QStringLiteral("persistence false\n");
    conf += QStringLiteral("log_dest file %1\n").arg(logPath());
    conf += QStringLiteral("log_type all\n");
    conf += QStringLiteral("connection_messages true\n");
    conf += QStringLiteral("log_timestamp_format %Y-%m-%dT%H:%M:%S\n");
    // As root the broker would switch to the "mosquitto" user, which cannot
    // read the temporary folder.
    if (::geteuid() == 0) conf += QStringLiteral("user root\n");
    conf += QStringLiteral("listener %1 127.0.0.1\n").arg(_port);
    if (_tlsPort != 0) {
        conf += QStringLiteral("listener %1 127.0.0.1\n").arg(_tlsPort);
        conf += QStringLiteral("cafile %1\n").arg(_caPath);
        conf += QStringLiteral("certfile %1\n").arg(_certPath);
        conf += QStringLiteral("keyfile %1\n").arg(_keyPath);
    }
    QFile file(configPath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        if (error) *error = QStringLiteral("cannot write ") + configPath();
        return false;
    }
    file.write(conf.toUtf8());
    return true;
}

bool MosquittoBroker::waitForPort(quint16 port, int timeoutMs) const {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        if (!isRunning()) return false;
        QTcpSocket probe;
        probe.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        if (probe.waitForConnected(200)) {
            probe.abort();
            return true;
        }
        QThread::msleep(20);
    }
    return false;
}

bool MosquittoBroker::start(QString *error) {
    if (isRunning()) return true;
    // A free port found here can be taken by another test program before the
    // broker binds it. Before the first start the ports are still ours to
    // choose: pick new ones and try again. A restart keeps its ports (its
    // clients know no others): it waits, up to a minute, for them to be free.
    QElapsedTimer waiting;
    waiting.start();
    for (int attempt = 1;; ++attempt) {
        const qsizetype inUseBefore = log().count(QStringLiteral("Address already in use"));
        if (startOnce(error)) {
            _startedOnce = true;
            return true;
        }
        if (log().count(QStringLiteral("Address already in use")) <= inUseBefore) return false;
        if (_startedOnce) {
            if (waiting.elapsed() > 60'000) return false;
            QThread::msleep(200);
            continue;
        }
        if (attempt == 5) return false;
        _port = freePort();
        if (_tlsPort != 0) _tlsPort = freePort();
        QFile::remove(logPath());
    }
}

bool MosquittoBroker::startOnce(QString *error) {
    if (!available()) {
        if (error) *error = QStringLiteral("mosquitto is not installed");
        return false;
    }
    if (!_dir.isValid() || _port == 0) {
        if (error) *error = QStringLiteral("no temporary folder or free port");
        return false;
    }
    if (!QFile::exists(dir() + QStringLiteral("/passwd")) && !writePasswords(error)) return false;
    if (!writeConfig(error)) return false;
    _process = std::make_unique<QProcess>();
    _process->setProcessChannelMode(QProcess::MergedChannels);
    endWithThisProcess(*_process);
    // The broker says "running" once every listener is bound. A port that
    // answers is not enough: another program that took one of our ports
    // answers too, while the broker fails on it and exits.
    const qsizetype runningBefore = log().count(QStringLiteral(" running"));
    _process->start(binaryPath(), {QStringLiteral("-c"), configPath()});
    if (!_process->waitForStarted(5'000)) {
        if (error) *error = QStringLiteral("mosquitto did not start: ") + _process->errorString();
        _process.reset();
        return false;
    }
    QElapsedTimer sinceStart;
    sinceStart.start();
    while (log().count(QStringLiteral(" running")) <= runningBefore && sinceStart.elapsed() < 10'000)
        if (_process->waitForFinished(5)) break;
    const bool up = log().count(QStringLiteral(" running")) > runningBefore && waitForPort(_port, 10'000)
                    && (_tlsPort == 0 || waitForPort(_tlsPort, 10'000));
    if (!up) {
        if (error)
            *error = QStringLiteral("mosquitto did not open its ports; output: ")
                     + QString::fromLocal8Bit(_process->readAll()) + QStringLiteral("\nlog:\n") + log();
        stop();
        return false;
    }
    return true;
}

void MosquittoBroker::stop() {
    if (!_process) return;
    resume();
    if (_process->state() != QProcess::NotRunning) {
        _process->terminate();
        if (!_process->waitForFinished(5'000)) {
            _process->kill();
            _process->waitForFinished(2'000);
        }
    }
    _process.reset();
}

bool MosquittoBroker::restart(QString *error) {
    stop();
    return start(error);
}

qint64 MosquittoBroker::processId() const { return _process ? _process->processId() : 0; }

bool MosquittoBroker::isRunning() const { return _process && _process->state() == QProcess::Running; }

bool MosquittoBroker::pause() {
    if (!isRunning()) return false;
    if (_paused) return true;
    const pid_t pid = pid_t(_process->processId());
    if (::kill(pid, SIGSTOP) != 0) return false;
    _paused = true;
    // The signal takes effect asynchronously: wait until the process shows
    // as stopped ("T" in /proc), so that nothing sent after this is read.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 5'000) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (stat.open(QIODevice::ReadOnly)) {
            const QByteArray line = stat.readAll();
            const qsizetype end = line.lastIndexOf(')');
            if (end > 0 && end + 2 < line.size() && line.at(end + 2) == 'T') return true;
        }
        QThread::msleep(1);
    }
    return false;
}

qint64 MosquittoBroker::unreadBytes() const {
    // /proc/net/tcp: "sl local_address rem_address st tx_queue:rx_queue ...",
    // addresses and counts in hex; 01 is an established connection.
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly)) return 0;
    qint64 unread = 0;
    table.readLine();
    while (!table.atEnd()) {
        const QList<QByteArray> f = table.readLine().simplified().split(' ');
        if (f.size() < 5 || f[3] != "01") continue;
        const quint16 localPort = f[1].mid(f[1].indexOf(':') + 1).toUShort(nullptr, 16);
        if (localPort != _port && (_tlsPort == 0 || localPort != _tlsPort)) continue;
        unread += f[4].mid(f[4].indexOf(':') + 1).toLongLong(nullptr, 16);
    }
    return unread;
}

bool MosquittoBroker::resume() {
    if (!_paused) return true;
    _paused = false;
    return _process && ::kill(pid_t(_process->processId()), SIGCONT) == 0;
}

QString MosquittoBroker::log() const {
    QFile file(logPath());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll());
}

/*
 * Runs turnserver as a child process and calls it ready only when it has answered a STUN binding
 * request. start() clears away an earlier server, picks a port, launches the program and then
 * probes it over UDP until an answer, an early exit or the timeout. Failures in start() go through
 * one lambda that stops the process and adds its output to the reason. stop() is also what the
 * destructor relies on.
 */
#include "support/coturn_fixture.h"

#include "support/child_process.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QUdpSocket>

namespace {

// A port free for both UDP and TCP on 127.0.0.1: coturn listens on both.
quint16 freePort() {
    // The system picks a UDP port and the same number is then tried for TCP; if that is taken,
    // another round begins. Both sockets close on return, which leaves the port to the server. 0
    // means that 20 rounds found none.
    for (int attempt = 0; attempt < 20; ++attempt) {
        QUdpSocket udp;
        if (!udp.bind(QHostAddress::LocalHost, 0)) continue;
        const quint16 port = udp.localPort();
        QTcpServer tcp;
        if (tcp.listen(QHostAddress::LocalHost, port)) return port;
    }
    return 0;
}

// A bare binding request written here rather than taken from the client, so
// the readiness check does not depend on the code under test.
QByteArray bindingRequest(QByteArray *tid) {
    // The length is given because the literal contains zero bytes, which would end a C string
    // early. These 8 bytes and the 12 of the transaction id make the full 20-byte STUN header,
    // with no attributes.
    QByteArray out("\x00\x01\x00\x00\x21\x12\xA4\x42", 8);
    tid->resize(12);
    for (char &c : *tid) c = char(QRandomGenerator::global()->bounded(256));
    return out + *tid;
}

// A binding success response that repeats our id at offset 8. The size test comes first, so the
// indexing stays in range.
bool isAnswerTo(const QByteArray &reply, const QByteArray &tid) {
    return reply.size() >= 20 && reply[0] == 0x01 && reply[1] == 0x01 && reply.mid(8, 12) == tid;
}

}  // namespace

CoturnFixture::CoturnFixture() = default;

CoturnFixture::~CoturnFixture() { stop(); }

QString CoturnFixture::binary() {
    const QString found = QStandardPaths::findExecutable(QStringLiteral("turnserver"));
    if (!found.isEmpty()) return found;
    // Second try for a PATH that leaves these folders out.
    return QStandardPaths::findExecutable(QStringLiteral("turnserver"), {QStringLiteral("/usr/bin"),
                                                                          QStringLiteral("/usr/local/bin")});
}

bool CoturnFixture::running() const { return _process && _process->state() != QProcess::NotRunning; }

bool CoturnFixture::start(QString *error, int timeoutMs) {
    auto fail = [&](const QString &why) {
        QString text = why;
        QFile out(_dir.filePath(QStringLiteral("turnserver.out")));
        // Stopped before the file is read, so the output is complete; only its last 4000 bytes go
        // into the message.
        stop();
        if (out.open(QIODevice::ReadOnly)) text += QStringLiteral("\n") + QString::fromUtf8(out.readAll().right(4000));
        if (error) *error = text;
        return false;
    };
    stop();
    if (!_dir.isValid()) return fail(QStringLiteral("no temporary folder"));
    const QString program = binary();
    if (program.isEmpty()) return fail(QStringLiteral("turnserver is not installed"));
    _port = freePort();
    if (_port == 0) return fail(QStringLiteral("no free port on 127.0.0.1"));

    _process = std::make_unique<QProcess>();
    _process->setProgram(program);
    _process->setArguments({
        QStringLiteral("-n"),  // no configuration file
        QStringLiteral("--stun-only"),
        QStringLiteral("--listening-ip=127.0.0.1"),
        QStringLiteral("--listening-port=%1").arg(_port),
        QStringLiteral("--no-cli"),
        QStringLiteral("--no-tls"),
        QStringLiteral("--no-dtls"),
        QStringLiteral("--no-rfc5780"),  // would want a second port
        QStringLiteral("--relay-threads=1"),
        QStringLiteral("--db=%1").arg(_dir.filePath(QStringLiteral("turndb"))),
        QStringLiteral("--pidfile=%1").arg(_dir.filePath(QStringLiteral("turnserver.pid"))),
        QStringLiteral("--log-file=stdout"),
        QStringLiteral("--simple-log"),
    });
    _process->setProcessChannelMode(QProcess::MergedChannels);
    // A file needs no reader while the server runs, and fail() can still read it once the process
    // is gone.
    _process->setStandardOutputFile(_dir.filePath(QStringLiteral("turnserver.out")));
    // Must come before start(): the modifier runs in the child, ahead of the program itself.
    endWithThisProcess(*_process);
    _process->start();
    // This only shows that the program was launched; whether it listens yet is for the probe below
    // to find out.
    if (!_process->waitForStarted(5000)) return fail(QStringLiteral("turnserver did not start"));

    QUdpSocket probe;
    if (!probe.bind(QHostAddress::LocalHost, 0)) return fail(QStringLiteral("cannot bind the readiness probe"));
    QElapsedTimer waited;
    waited.start();
    // Each round sends a new request, because a datagram sent before the server listens is lost.
    // The id is new too, so a late reply to round one does not match in round two, whose own reply
    // then counts.
    while (waited.elapsed() < timeoutMs) {
        QByteArray tid;
        probe.writeDatagram(bindingRequest(&tid), address(), _port);
        if (probe.waitForReadyRead(100)) {
            while (probe.hasPendingDatagrams()) {
                QByteArray reply(int(probe.pendingDatagramSize()), Qt::Uninitialized);
                reply.resize(probe.readDatagram(reply.data(), reply.size()));
                if (isAnswerTo(reply, tid)) return true;
            }
        }
        // Also paces the loop when the socket reports an error at once.
        if (_process->waitForFinished(20) || _process->state() == QProcess::NotRunning)
            return fail(QStringLiteral("turnserver ended before answering"));
    }
    return fail(QStringLiteral("turnserver did not answer within %1 ms").arg(timeoutMs));
}

// Asks first and forces after 3 s, so it can block for about 6 s at worst. Without a process it
// does nothing, so it may be called at any time.
void CoturnFixture::stop() {
    if (!_process) return;
    if (_process->state() != QProcess::NotRunning) {
        _process->terminate();
        if (!_process->waitForFinished(3000)) {
            _process->kill();
            _process->waitForFinished(3000);
        }
    }
    _process.reset();
}

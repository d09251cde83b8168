/*
 * Answers HTTPS requests on a loopback address with scripted replies. The listener hands an
 * accepted descriptor to incoming(), which starts the TLS handshake; once that succeeds, a
 * Connection owned by the socket parses requests and passes them to dispatch(). There a request is
 * journaled, at most one matching fault is taken, and the answer comes from that fault or from
 * route(), going back through Connection::send(). Connections share one fault list, so a counted
 * fault used by one client is used up for the others.
 */
#include "cloud_sim.h"
#include "device_call_state.h"
#include "download_site.h"
#include "feedback_routes.h"
#include "live_jobs.h"
#include "reboot_routes.h"
#include "media_jobs.h"
#include "sim_mqtt_client.h"

#include <QDateTime>
#include <QFile>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

namespace cloudsim {

namespace {
constexpr int handshakeTimeoutMs = 10000;

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}
}  // namespace

// QTcpServer's own incomingConnection() would wrap the descriptor in a plain QTcpSocket;
// overriding it leaves the descriptor free for a QSslSocket.
class TlsListener final : public QTcpServer {
public:
    explicit TlsListener(CloudSim *sim) : _sim(sim) {}

protected:
    void incomingConnection(qintptr descriptor) override { _sim->incoming(descriptor); }

private:
    CloudSim *_sim;
};

// One accepted TLS connection. Requests on it are answered one at a time, in
// order: the next one is parsed only when the previous answer has gone out.
class Connection final : public QObject {
public:
    Connection(CloudSim *sim, QSslSocket *socket, quint64 id) : QObject(socket), _sim(sim), _socket(socket), id(id) {
        connect(socket, &QSslSocket::readyRead, this, &Connection::pump);
    }

    void pump() {
        // While an answer is outstanding, new bytes wait in the socket until send() schedules
        // another pump(). Without this check a later request could overtake one held back by a
        // delay.
        if (_busy || _closing) return;
        _buffer += _socket->readAll();
        HttpRequest request;
        switch (_parser.parse(_buffer, request)) {
            case RequestParser::Result::NeedMore:
                return;
            case RequestParser::Result::Error: {
                const int status = _parser.errorStatus();
                send(HttpResponse::envelope(status, codes::badRequest, QString::fromLatin1(reasonPhrase(status))),
                     false);
                return;
            }
            case RequestParser::Result::Complete:
                _busy = true;
                // Must be set before dispatch(), which may call send() before it returns.
                _headOnly = request.method == "HEAD";
                _sim->dispatch(this, request);
                return;
        }
    }

    void send(const HttpResponse &response, bool keepAlive) {
        if (_closing) return;
        // A HEAD request for a streamed route skips this branch and gets its header through the
        // ordinary path below.
        if (response.stream && !_headOnly) {
            // The body is the route's from here on; the stream ends the
            // connection when it is over.
            _closing = true;
            _socket->write(serializeResponse(response, false));
            response.stream(_socket);
            return;
        }
        _socket->write(serializeResponse(response, keepAlive, _headOnly));
        _busy = false;
        if (!keepAlive) {
            _closing = true;
            _socket->disconnectFromHost();
            return;
        }
        // A pipelined request may already be waiting in the buffer.
        QTimer::singleShot(0, this, &Connection::pump);
    }

    void drop() {
        _closing = true;
        _socket->abort();
    }

    // As a server that gives up on a request after reading it: the TLS
    // session ends with its closing alert and the socket with a FIN, after
    // whatever was written before has gone out.
    void closeWithoutAnswer() {
        _closing = true;
        _socket->disconnectFromHost();
    }

    quint64 connectionId() const { return id; }

private:
    CloudSim *_sim;
    QSslSocket *_socket;
    RequestParser _parser;
    QByteArray _buffer;
    // True from a complete request until send() has written its answer. A Hang fault or a stream
    // leaves it true, so nothing more is parsed on that connection.
    bool _busy = false;
    bool _closing = false;
    bool _headOnly = false;

public:
    const quint64 id;
};

Fault Fault::delay(int ms) {
    Fault f;
    f.kind = Kind::Delay;
    f.delayMs = ms;
    return f;
}

// The reply stands in for the route's handler, which does not run, so nothing that handler would
// change is changed.
Fault Fault::status(int status, const QByteArray &body, const QByteArray &contentType) {
    Fault f;
    f.kind = Kind::Reply;
    f.reply.status = status;
    f.reply.body = body;
    f.reply.contentType = contentType;
    return f;
}

Fault Fault::notJson(int status, const QByteArray &body, const QByteArray &contentType) {
    return Fault::status(status, body, contentType);
}

Fault Fault::drop() {
    Fault f;
    f.kind = Kind::Drop;
    return f;
}

Fault Fault::close() {
    Fault f;
    f.kind = Kind::Close;
    return f;
}

// dispatch() returns before it looks at delayMs, so after() has no effect on this kind.
Fault Fault::hang() {
    Fault f;
    f.kind = Kind::Hang;
    return f;
}

// The stores receive *this while members declared after them, such as the journal and the
// accounts, are not yet constructed. Their constructors may keep the reference but must not use
// those members.
CloudSim::CloudSim(QObject *parent) : QObject(parent), _listener(std::make_unique<TlsListener>(this)),
      _deviceCalls(std::make_unique<DeviceCallState>(*this)),
      _mediaJobs(std::make_unique<MediaJobStore>(*this)), _liveJobs(std::make_unique<LiveJobStore>(*this)) {
    addRoute("GET", QStringLiteral("/api/health"), [this](const HttpRequest &) {
        if (_health == Health::Ok) return HttpResponse::ok({{QStringLiteral("status"), QStringLiteral("ok")}});
        return HttpResponse::envelope(503, codes::unavailable, QStringLiteral("service unavailable"));
    });
    installAccountRoutes();
    installDeviceRoutes();
    installDeviceCallRoutes();
    installMediaRoutes();
    installLiveRoutes();
    installBoundDeviceRoutes();
    installSentryRoutes();
    installFeedbackRoutes(*this);
    installRebootRoutes(*this);
    installDownloadSiteRoutes(*this);
    _cloudMqtt = {QStringLiteral("ravo_cloud"), newToken().left(24)};
}

CloudSim::~CloudSim() {
    close();
}

bool CloudSim::listen(const QHostAddress &address, quint16 port, const QString &certPath, const QString &keyPath,
                      QString *error) {
    auto fail = [error](const QString &text) {
        if (error) *error = text;
        return false;
    };
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(certPath, QSsl::Pem);
    if (chain.isEmpty()) return fail(QStringLiteral("no certificate in %1").arg(certPath));
    QFile keyFile(keyPath);
    if (!keyFile.open(QIODevice::ReadOnly)) return fail(QStringLiteral("cannot read %1").arg(keyPath));
    const QByteArray pem = keyFile.readAll();
    QSslKey key;
    // QSslKey must be told the algorithm, so each is tried until a key is not null: an RSA key
    // fails as Ec and loads in the second round.
    for (QSsl::KeyAlgorithm algorithm : {QSsl::Ec, QSsl::Rsa, QSsl::Dsa}) {
        key = QSslKey(pem, algorithm, QSsl::Pem);
        if (!key.isNull()) break;
    }
    if (key.isNull()) return fail(QStringLiteral("no usable private key in %1").arg(keyPath));
    return listen(address, port, chain, key, error);
}

bool CloudSim::listen(const QHostAddress &address, quint16 port, const QList<QSslCertificate> &chain,
                      const QSslKey &key, QString *error) {
    // This is a test peer: it never serves anything but the local machine.
    if (!address.isLoopback()) {
        if (error) *error = QStringLiteral("%1 is not a loopback address").arg(address.toString());
        return false;
    }
    if (chain.isEmpty() || key.isNull()) {
        if (error) *error = QStringLiteral("certificate or key missing");
        return false;
    }
    // The arguments are checked before this, so a refused call leaves a running listener alone.
    // From here on the old connections are gone, even if the new listen fails.
    close();
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    config.setProtocol(QSsl::TlsV1_2OrLater);
    _tls = config;
    if (!_listener->listen(address, port)) {
        if (error) *error = _listener->errorString();
        return false;
    }
    return true;
}

// Deletes the sockets at once, with their Connection objects and any delayed answers. Do not call
// it from a route handler or a directly connected requestReceived slot, where a Connection is
// still in use up the stack.
void CloudSim::close() {
    _listener->close();
    const auto sockets = std::exchange(_sockets, {});
    for (const QPointer<QSslSocket> &socket : sockets) {
        if (!socket) continue;
        // Cuts the handlers set in incoming(); otherwise abort() in mid-handshake would count as a
        // handshake failure.
        socket->disconnect(this);
        socket->abort();
        delete socket.data();
    }
}

bool CloudSim::isListening() const {
    return _listener->isListening();
}
QHostAddress CloudSim::serverAddress() const {
    return _listener->serverAddress();
}
quint16 CloudSim::serverPort() const {
    return _listener->serverPort();
}

void CloudSim::incoming(qintptr descriptor) {
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // Sockets deleted after disconnecting leave null QPointers; pruning them here keeps the list
    // from growing.
    _sockets.removeAll(nullptr);
    _sockets.append(socket);
    ++_connectionsAccepted;
    socket->setSslConfiguration(_tls);

    // Numbered before the handshake, so a failed one leaves a gap: if the first connection fails
    // and the second succeeds, the first journal entry has connectionId 2.
    const quint64 id = _nextConnectionId++;
    // Reached from the error signal, the disconnect signal and the timer. The two properties make
    // it count a socket once at most, and not at all after a successful handshake.
    auto handshakeFailed = [this, socket] {
        if (socket->property("cloudsimEncrypted").toBool() || socket->property("cloudsimFailed").toBool()) return;
        // Set before abort(), which can emit disconnected and so come back here.
        socket->setProperty("cloudsimFailed", true);
        ++_handshakeFailures;
        socket->abort();
    };
    connect(socket, &QSslSocket::encrypted, this, [this, socket, id] {
        socket->setProperty("cloudsimEncrypted", true);
        new Connection(this, socket, id);
    });
    connect(socket, &QSslSocket::errorOccurred, this, handshakeFailed);
    connect(socket, &QSslSocket::disconnected, this, [socket, handshakeFailed] {
        handshakeFailed();
        socket->deleteLater();
    });
    QTimer::singleShot(handshakeTimeoutMs, socket, handshakeFailed);
    socket->startServerEncryption();
}

void CloudSim::addRoute(const QByteArray &method, const QString &path, Handler handler) {
    _routes[method][path] = std::move(handler);
}

QList<JournalEntry> CloudSim::journal(const QString &path) const {
    QList<JournalEntry> out;
    for (const JournalEntry &e : _journal)
        if (e.path == path) out.append(e);
    return out;
}

void CloudSim::addFault(const QByteArray &method, const QString &path, const Fault &fault) {
    _faults.append({method, path, fault});
}

std::optional<Fault> CloudSim::takeFault(const HttpRequest &request) {
    for (qsizetype i = 0; i < _faults.size(); ++i) {
        FaultSlot &slot = _faults[i];
        if (!slot.method.isEmpty() && slot.method != request.method) continue;
        if (slot.path != u"*" && slot.path != request.path) continue;
        if (slot.fault.times == 0) {  // count(0): applies to nothing
            // At index 0 this makes i -1, which the loop's increment brings back to the slot that
            // moved up; qsizetype is signed.
            _faults.removeAt(i--);
            continue;
        }
        // Copied first, since removeAt() destroys the slot.
        const Fault fault = slot.fault;
        // With count(2) the first match leaves 1, the second reaches 0 and removes the slot, and a
        // third request goes on to the next fault. A count of -1 is left as it is.
        if (slot.fault.times > 0 && --slot.fault.times == 0) _faults.removeAt(i);
        return fault;
    }
    return std::nullopt;
}

void CloudSim::dispatch(Connection *connection, const HttpRequest &request) {
    JournalEntry entry;
    static_cast<HttpRequest &>(entry) = request;
    entry.seq = ++_lastSeq;  // keeps counting across clearJournal()
    entry.connectionId = connection->id;
    entry.receivedAtMs = nowMs();
    _journal.append(entry);
    // Emitted before takeFault(), so a directly connected slot can still add a fault for this very
    // request.
    emit requestReceived(entry);

    const std::optional<Fault> fault = takeFault(request);
    const bool keepAlive = !request.wantsClose();
    if (fault && fault->kind == Fault::Kind::Hang) return;

    // Holds copies of the request and fault, because a delayed answer runs after pump()'s local
    // request is gone. The connection is a raw pointer; as the timer's context it keeps the answer
    // from running once it is destroyed.
    auto answer = [this, connection, request, fault, keepAlive] {
        if (fault && fault->kind == Fault::Kind::Drop) return connection->drop();
        if (fault && fault->kind == Fault::Kind::Close) return connection->closeWithoutAnswer();
        if (fault && fault->kind == Fault::Kind::Reply) return connection->send(fault->reply, keepAlive);
        // Runs after any delay, so the handler sees the state at the time of the answer, not of
        // arrival.
        HttpResponse response = route(request);
        // Discards the health route's 503. A Reply fault has already returned above and so wins
        // over Health::Drop.
        if (request.path == u"/api/health" && _health == Health::Drop) return connection->drop();
        connection->send(response, keepAlive);
    };
    if (fault && fault->delayMs > 0)
        QTimer::singleShot(fault->delayMs, connection, answer);
    else
        answer();
}

void CloudSim::addPatternRoute(const QByteArray &method, const QString &pattern, Handler handler) {
    _patternRoutes.append({method, pattern, std::move(handler)});
}

std::optional<QStringList> CloudSim::matchPattern(const QString &pattern, const QString &path) {
    const QStringList want = pattern.split(u'/');
    const QStringList have = path.split(u'/');
    if (want.size() != have.size()) return std::nullopt;
    QStringList captured;
    for (qsizetype i = 0; i < want.size(); ++i) {
        if (want[i] == u"*") {
            if (have[i].isEmpty()) return std::nullopt;
            captured.append(have[i]);
        } else if (want[i] != have[i]) {
            return std::nullopt;
        }
    }
    return captured;
}

// Tries exact routes, then patterns, and last tells a known path with the wrong method from an
// unknown path. HEAD is looked up as GET.
HttpResponse CloudSim::route(const HttpRequest &request) {
    const auto byMethod = _routes.constFind(request.method == "HEAD" ? QByteArray("GET") : request.method);
    if (byMethod != _routes.cend()) {
        const auto handler = byMethod->constFind(request.path);
        if (handler != byMethod->cend()) return (*handler)(request);
    }
    const QByteArray method = request.method == "HEAD" ? QByteArray("GET") : request.method;
    for (auto it = _patternRoutes.crbegin(); it != _patternRoutes.crend(); ++it) {
        if (it->method == method && matchPattern(it->pattern, request.path)) return it->handler(request);
    }
    // A POST to a path registered for GET alone ends here: the POST lookup failed, but the GET
    // table contains the path, so the answer is 405.
    for (auto it = _routes.cbegin(); it != _routes.cend(); ++it) {
        if (it->contains(request.path))
            return HttpResponse::envelope(405, codes::methodNotAllowed, QStringLiteral("method not allowed"));
    }
    for (const PatternRoute &r : _patternRoutes) {
        if (matchPattern(r.pattern, request.path))
            return HttpResponse::envelope(405, codes::methodNotAllowed, QStringLiteral("method not allowed"));
    }
    // An unknown path gets what a bare web server gives, not an envelope.
    return HttpResponse::plainNotFound();
}

}  // namespace cloudsim

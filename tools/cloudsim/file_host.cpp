/*
 * Streams registered disk files over HTTP on a loopback address, with scripted faults, and records
 * each parsed request and how its response ended. Each accepted socket gets a Connection:
 * onReadyRead() gathers bytes until the parser has a request, handle() journals it, checks it and
 * picks the options, sendHead() writes the head and pump() the body, and end() records the
 * outcome. pump() is entered again from bytesWritten, the chunk timer and resumed stalls; the
 * connection's flags decide whether it may send. The host lists its connections so that it can cut
 * or resume them from outside.
 */
#include "file_host.h"

#include <QDateTime>
#include <QFile>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace cloudsim {

namespace {
// Keep at most this much queued in the socket: the file is streamed, never
// held whole in memory.
constexpr qint64 kSocketHighWater = 256 * 1024;

bool isLoopback(const QHostAddress &address) {
    return address.isLoopback();
}
}  // namespace

// One accepted connection; it serves one request and closes.
class FileHost::Connection final : public QObject {
public:
    Connection(FileHost *host, QTcpSocket *socket, quint64 id) : QObject(socket), _host(host), _socket(socket), _id(id) {
        connect(socket, &QTcpSocket::readyRead, this, &Connection::onReadyRead);
        connect(socket, &QTcpSocket::bytesWritten, this, [this] { pump(); });
        // If _serving is still set here, the peer left before the response was over, so it is
        // recorded as incomplete. The socket owns this object, and deleteLater() keeps both alive
        // until the signal has returned.
        connect(socket, &QTcpSocket::disconnected, this, [this] {
            if (_serving) end(false);
            _socket->deleteLater();
        });
    }
    ~Connection() override {
        if (_host) _host->_connections.removeAll(this);
    }

    void detach() { _host = nullptr; }
    bool stalled() const { return _stalled; }
    // Sending goes on early; a stall that already ended changes nothing.
    void resume() {
        if (!_stalled) return;
        _stalled = false;
        // _resume is emptied before the call, since the callback may stall again and store a new
        // one: with stallBeforeHead and stallAfter 0, sendHead() leads straight into the second
        // stall.
        if (_serving && _resume) std::exchange(_resume, nullptr)();
    }
    void cut() {
        // Record first: abort() raises disconnected, whose handler would otherwise still find
        // _serving set and do the recording itself.
        if (_serving) end(false);
        _socket->abort();
    }

private:
    void onReadyRead() {
        if (_gotRequest) {
            _socket->readAll();  // one request per connection
            return;
        }
        _buffer += _socket->readAll();
        HttpRequest request;
        switch (_parser.parse(_buffer, request)) {
            case RequestParser::Result::NeedMore:
                return;
            case RequestParser::Result::Error:
                _gotRequest = true;
                // _seq is still 0 here, so answer() replies to the peer but adds no response
                // record; the malformed request is not in the journal either.
                answer(_parser.errorStatus(), reasonPhrase(_parser.errorStatus()));
                return;
            case RequestParser::Result::Complete:
                _gotRequest = true;
                handle(request);
                return;
        }
    }

    void handle(const HttpRequest &request) {
        if (!_host) return;
        FileHostRequest entry;
        static_cast<HttpRequest &>(entry) = request;
        entry.seq = ++_host->_lastSeq;
        entry.connectionId = _id;
        entry.receivedAtMs = QDateTime::currentMSecsSinceEpoch();
        _host->_journal.append(entry);
        _seq = entry.seq;
        emit _host->requestReceived(entry);
        if (!_host) return;

        // Checked before method and path, so a request with credentials is recorded even when its
        // path is not registered. The line names where the credential was, not its value.
        const QString credential = FileHost::credentialIn(request);
        if (!credential.isEmpty()) {
            const QString line = QStringLiteral("request %1 %2: %3").arg(_seq).arg(request.path, credential);
            _host->_violations.append(line);
            std::fprintf(stderr, "[filehost] VIOLATION: %s\n", line.toUtf8().constData());
            emit _host->violation(line);
            answer(400, "credentials must never reach the file host");
            return;
        }
        if (request.method != "GET") {
            answer(405, "method not allowed");
            return;
        }
        const auto it = _host->_files.constFind(request.path);
        if (it == _host->_files.cend()) {
            answer(404, "404 page not found");
            return;
        }
        QList<FileServeOptions> &queue = _host->_queued[request.path];
        // Requests refused above use up no queued options. With two sets queued, the first two
        // requests that get here take them in order and the third has the file's own.
        _options = queue.isEmpty() ? it->options : queue.takeFirst();
        if (_options.status != 200) {
            answer(_options.status, _options.errorBody);
            return;
        }
        _file.setFileName(it->diskPath);
        if (!_file.open(QIODevice::ReadOnly)) {
            answer(500, "cannot read " + it->diskPath.toUtf8());
            return;
        }
        _size = _file.size();
        // For a file of 1000 bytes, cutAfter 400 gives a limit of 400 and a short cut; cutAfter
        // 5000 gives 1000, which is no cut at all.
        _limit = _options.cutAfter >= 0 ? qMin(_size, _options.cutAfter) : _size;
        _cutShort = _limit < _size;
        // Set before a possible stall, so that a connection cut while it waits to send the head
        // still leaves a response record.
        _serving = true;
        _status = 200;
        if (_options.stallBeforeHead) {
            stall([this] { sendHead(); });
            return;
        }
        sendHead();
    }

    void sendHead() {
        const qint64 declared = _options.declaredLength >= 0 ? _options.declaredLength : _size;
        QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: " + _options.contentType + "\r\n";
        if (_options.contentLength) head += "Content-Length: " + QByteArray::number(declared) + "\r\n";
        head += "Connection: close\r\n\r\n";
        _socket->write(head);
        _headSent = true;
        pump();
    }

    // Writes body chunks while the socket takes them.
    void pump() {
        // bytesWritten also fires for the head and during pauses, so each reason to wait has to be
        // tested here, or a chunk would go out early.
        if (!_serving || !_headSent || _stalled || _waitingDelay) return;
        while (_sent < _limit && _socket->bytesToWrite() < kSocketHighWater) {
            // Catches stallAfter 0, where the stall comes before the first chunk; later stalls
            // begin right after the chunk that reaches them.
            if (_options.stallAfter >= 0 && !_stallDone && _sent >= _options.stallAfter) {
                _stallDone = true;
                stall([this] { pump(); });
                return;
            }
            qint64 n = qMin<qint64>(qMax(1, _options.chunkBytes), _limit - _sent);
            // Shortens the chunk to end exactly at the stall: with chunkBytes 65536 and stallAfter
            // 100000 the chunks are 65536 and 34464 bytes.
            if (_options.stallAfter >= 0 && !_stallDone) n = qMin(n, _options.stallAfter - _sent);
            const QByteArray chunk = _file.read(n);
            if (chunk.isEmpty()) {
                _limit = _sent;  // the file shrank under us
                break;
            }
            _socket->write(chunk);
            _sent += chunk.size();
            // Stalled as the last byte before the stall goes out, not after
            // the pause between chunks: a peer that has read up to there
            // and resumes the stall at once must find it stalled.
            if (_options.stallAfter >= 0 && !_stallDone && _sent >= _options.stallAfter && _sent < _limit) {
                _stallDone = true;
                stall([this] { pump(); });
                return;
            }
            if (_options.chunkDelayMs > 0 && _sent < _limit) {
                _waitingDelay = true;
                QTimer::singleShot(_options.chunkDelayMs, this, [this] {
                    _waitingDelay = false;
                    pump();
                });
                return;
            }
        }
        if (_sent >= _limit) {
            // Complete means that the whole file as measured at opening was handed to the socket,
            // whatever length was declared. A file that shrank leaves _sent below _size and counts
            // as incomplete. disconnectFromHost() still lets queued bytes go out.
            end(!_cutShort && _sent == _size);
            _socket->disconnectFromHost();
        }
    }

    void stall(std::function<void()> resume) {
        _stalled = true;
        _resume = resume;
        // A negative stallMs starts no timer, so the stall lasts until resume() or cut() is called
        // or the peer leaves.
        if (_options.stallMs < 0) return;
        QTimer::singleShot(_options.stallMs, this, [this] { this->resume(); });
    }

    void answer(int status, const QByteArray &body) {
        HttpResponse response;
        response.status = status;
        response.contentType = "text/plain; charset=utf-8";
        response.body = body;
        _socket->write(serializeResponse(response, false));
        if (_host && _seq) {
            const FileHostResponse r{_seq, status, body.size(), true};
            _host->_responses.append(r);
            emit _host->responseEnded(r);
        }
        _socket->disconnectFromHost();
    }

    // The flags are cleared before the signal goes out, so the response is recorded once. After
    // detach() nothing is recorded.
    void end(bool complete) {
        _serving = false;
        _stalled = false;
        _file.close();
        if (!_host) return;
        const FileHostResponse r{_seq, _status, _sent, complete};
        _host->_responses.append(r);
        emit _host->responseEnded(r);
    }

    FileHost *_host;
    QTcpSocket *_socket;
    quint64 _id;
    QByteArray _buffer;
    RequestParser _parser;
    bool _gotRequest = false;
    bool _serving = false;
    bool _headSent = false;
    bool _stalled = false;
    std::function<void()> _resume;
    bool _stallDone = false;
    bool _waitingDelay = false;
    bool _cutShort = false;
    quint64 _seq = 0;
    int _status = 0;
    FileServeOptions _options;
    QFile _file;
    qint64 _size = 0;
    qint64 _limit = 0;
    qint64 _sent = 0;
};

FileHost::FileHost(QObject *parent) : QObject(parent) {}

// The connections have to be detached while _connections still exists, because their destructor
// removes them from it; the QObject base would delete the children only after the members are
// gone.
FileHost::~FileHost() { close(); }

bool FileHost::listen(const QHostAddress &address, quint16 port, QString *error) {
    if (!isLoopback(address)) {
        if (error) *error = QStringLiteral("not a loopback address: %1").arg(address.toString());
        return false;
    }
    // A refused address returns above and leaves a running listener alone; from here on the old
    // one is gone, even if the new port cannot be taken.
    close();
    _server = new QTcpServer(this);
    connect(_server, &QTcpServer::newConnection, this, &FileHost::onNewConnection);
    if (!_server->listen(address, port)) {
        if (error) *error = _server->errorString();
        delete _server;
        _server = nullptr;
        return false;
    }
    return true;
}

void FileHost::close() {
    // Cut first: the sockets (and their connections) belong to the listener
    // and go with it.
    const QList<Connection *> open = _connections;
    _connections.clear();
    for (Connection *c : open) {
        c->detach();
        c->cut();
    }
    if (_server) {
        _server->close();
        delete _server;
        _server = nullptr;
    }
}

QString FileHost::host() const { return _server ? _server->serverAddress().toString() : QString(); }

quint16 FileHost::port() const { return _server ? _server->serverPort() : 0; }

QUrl FileHost::url(const QString &path) const {
    // Needs a listener, as host() is empty and port() 0 without one. The path goes in last, so
    // that escapes such as %20 in it are not taken for placeholders.
    return QUrl(QStringLiteral("http://%1:%2%3").arg(host()).arg(port()).arg(path));
}

void FileHost::addFile(const QString &path, const QString &diskPath, const FileServeOptions &options) {
    _files.insert(path, Entry{diskPath, options});
}

void FileHost::removeFile(const QString &path) {
    _files.remove(path);
    _queued.remove(path);
}

void FileHost::queueOptions(const QString &path, const FileServeOptions &options) { _queued[path].append(options); }

void FileHost::releaseStalls() {
    const QList<Connection *> open = _connections;
    for (Connection *c : open)
        if (c->stalled()) c->cut();
}

void FileHost::resumeStalls() {
    const QList<Connection *> open = _connections;
    for (Connection *c : open) c->resume();
}

// A connection counts until its socket is deleted, which happens in the event loop after the
// disconnect, so the number falls slightly later than responseEnded.
int FileHost::openConnections() const { return int(_connections.size()); }

QList<FileHostRequest> FileHost::journal(const QString &path) const {
    QList<FileHostRequest> out;
    for (const FileHostRequest &r : _journal)
        if (r.path == path) out.append(r);
    return out;
}

QString FileHost::credentialIn(const HttpRequest &request) {
    QStringList found;
    if (request.header("Authorization")) found << QStringLiteral("Authorization header");
    for (const auto &[name, value] : request.query) {
        Q_UNUSED(value)
        if (name.compare(QStringLiteral("user_token"), Qt::CaseInsensitive) == 0) {
            found << QStringLiteral("user_token query parameter");
            break;
        }
    }
    return found.join(QStringLiteral(", "));
}

void FileHost::onNewConnection() {
    while (QTcpSocket *socket = _server ? _server->nextPendingConnection() : nullptr) {
        auto *c = new Connection(this, socket, ++_lastConnectionId);
        _connections.append(c);
    }
}

}  // namespace cloudsim

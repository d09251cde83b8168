/*
 * Runs a loopback HTTP server that plays the device's local API: info, file lists, file bodies, a
 * live FLV stream and pairing. Each accepted socket gets a Connection, which buffers input, parses
 * one request at a time and answers it from state held by the server, such as the pairing code,
 * canned replies and queued file actions. A request is journaled and signalled before it is
 * routed, so a listener can still change the answer. Bodies read from disk are sent in chunks as
 * the socket drains, and their outcome is reported through noteFileEnd. Everything runs on the
 * event loop through signals and timers, so a callback may close a connection while one of its
 * methods is running.
 */
#include "hotspot_server.h"

#include "http_wire.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <utility>

namespace devicesim {

namespace {

constexpr qint64 kMaxQueuedBytes = 256 * 1024;  // socket backlog before waiting for bytesWritten

// The newline keeps the two parts apart, so source "a" with path "bc" and source "ab" with path
// "c" get different keys.
QString fileKey(const QString &source, const QString &path) {
    return source + u'\n' + path;
}

// "bytes=N-" or "bytes=N-M"; none when the header is absent or not that form
// (such a request is answered as if it had no Range, as servers do).
std::optional<QPair<qint64, qint64>> parseRange(const std::optional<QByteArray> &header) {
    if (!header) return std::nullopt;
    const QByteArray v = header->trimmed();
    if (!v.startsWith("bytes=")) return std::nullopt;
    const QByteArray byteRange = v.mid(6).trimmed();
    const qsizetype dash = byteRange.indexOf('-');
    // A dash at position 0 is the suffix form ("bytes=-500") and a comma means several ranges;
    // both are ignored, so the whole file is sent.
    if (dash <= 0 || byteRange.contains(',')) return std::nullopt;
    bool ok = false;
    const qint64 from = byteRange.left(dash).toLongLong(&ok);
    if (!ok || from < 0) return std::nullopt;
    const QByteArray rest = byteRange.mid(dash + 1);
    // The -1 stands for an open end: "bytes=100-" gives (100, -1), and serve() then keeps the last
    // byte of the file as the end.
    if (rest.isEmpty()) return QPair<qint64, qint64>(from, -1);
    const qint64 to = rest.toLongLong(&ok);
    if (!ok || to < from) return std::nullopt;
    return QPair<qint64, qint64>(from, to);
}

// Content-Length is written even when it is 0, because a client on a kept-alive connection needs
// it to find where the next answer starts. An empty content type leaves that line out.
QByteArray head(int status, const QByteArray &contentType, qint64 length, bool keepAlive,
                const HotspotHeaderList &extra = {}) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + cloudsim::reasonPhrase(status) + "\r\n";
    if (!contentType.isEmpty()) out += "Content-Type: " + contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(length) + "\r\n";
    for (const auto &[k, v] : extra) out += k + ": " + v + "\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    out += "\r\n";
    return out;
}

// The text goes in unescaped, so it must not contain quotes or backslashes.
QByteArray errorBody(const char *text) {
    return QByteArray("{\"error\":\"") + text + "\"}";
}

}  // namespace

// Names match in any letter case, and the first of several equal headers wins.
std::optional<QByteArray> HotspotRequest::header(const QByteArray &name) const {
    for (const auto &[k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    return std::nullopt;
}

// Unlike header names, query names are case-sensitive. A key that is present with an empty value
// gives an empty string, not nullopt.
std::optional<QString> HotspotRequest::queryValue(const QString &name) const {
    for (const auto &[k, v] : query)
        if (k == name) return v;
    return std::nullopt;
}

// One accepted connection: requests one after the other (keep-alive), a
// /file body streamed from disk as the socket drains.
class HotspotServer::Connection : public QObject {
public:
    Connection(HotspotServer *server, QTcpSocket *socket, quint64 id)
        : QObject(server), _server(server), _socket(socket), _id(id) {
        // The socket starts out as a child of the QTcpServer; taking it over ties its lifetime to
        // this object, so stop() can delete the listener while connections still await their
        // deferred deletion.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, &Connection::pump);
        // A drained socket asks for more data just when no chunk delay is set. With a delay the
        // timer in feed() sets the pace, and feeding from here too would break it.
        connect(socket, &QTcpSocket::bytesWritten, this, [this] {
            if (_streaming && _server->_chunkDelayMs == 0) feed();
        });
        connect(socket, &QTcpSocket::disconnected, this, &Connection::gone);
    }

    quint64 id() const { return _id; }
    bool stalled() const { return _stalled; }
    // Between requests: nothing is being answered and nothing waits unread.
    bool idle() const { return open() && !_busy && !_closing && _buffer.isEmpty(); }
    bool open() const { return _socket->state() == QAbstractSocket::ConnectedState; }
    // Aborting a connected socket emits disconnected, which already runs gone(); the explicit call
    // covers a socket that was no longer connected. The second run returns at once because
    // _closing is set.
    void close() {
        _socket->abort();
        gone();
    }
    // An orderly close (FIN), as a server ends a kept-alive connection.
    void hangUp() { _socket->disconnectFromHost(); }

private:
    // Runs its body once per connection. _closing is set first because endStream() emits a signal
    // whose slot may come back here. Deletion is deferred since a method of this object may still
    // be on the call stack.
    void gone() {
        if (_closing) return;
        _closing = true;
        if (_streaming) endStream(false);
        _stalled = false;
        _server->_connections.removeAll(this);
        deleteLater();
    }

    // Bytes that arrive while an answer is in progress are added to _buffer but not parsed; feed()
    // schedules another run once a body is finished. This keeps answers in the order of their
    // requests.
    void pump() {
        if (_closing) return;
        _buffer += _socket->readAll();
        while (!_busy && !_closing) {
            cloudsim::HttpRequest req;
            switch (_parser.parse(_buffer, req)) {
                case cloudsim::RequestParser::Result::NeedMore:
                    return;
                case cloudsim::RequestParser::Result::Error: {
                    const int status = _parser.errorStatus();
                    _socket->write(head(status, "application/json", errorBody("bad request").size(), false) +
                                   errorBody("bad request"));
                    // disconnectFromHost() waits for the queued error answer to be written before
                    // closing.
                    _socket->disconnectFromHost();
                    return;
                }
                case cloudsim::RequestParser::Result::Complete:
                    handle(req);
                    if (!_keepAlive) return;  // the answer closes the connection: nothing after it is read
                    break;
            }
        }
    }

    void handle(const cloudsim::HttpRequest &in) {
        HotspotRequest r;
        r.seq = ++_server->_lastSeq;
        r.connectionId = _id;
        r.method = in.method;
        r.target = in.target;
        r.path = in.path;
        r.query = in.query;
        r.headers = in.headers;
        r.receivedAtMs = QDateTime::currentMSecsSinceEpoch();
        _server->_journal.append(r);
        // A slot of requestReceived may close this connection or stop the server, so both the
        // pointer and _closing are checked before anything is written.
        QPointer<Connection> alive(this);
        emit _server->requestReceived(r);
        if (!alive || _closing) return;

        _keepAlive = !in.wantsClose();
        if (r.method != "GET") return reply(405, errorBody("method"));
        if (r.path == u"/api/info") return info();
        if (r.path == u"/api/filelist") {
            // The token is checked before takeCanned(), so a refused request does not use up a
            // queued answer.
            if (!tokenOk(r)) return reply(403, errorBody("forbidden"));
            if (const auto canned = _server->takeCanned(r.path)) return cannedReply(*canned);
            int status = 200;
            const QByteArray body = _server->filelistBody(r, &status);
            return reply(status, body);
        }
        if (r.path == u"/file") return file(r);
        if (r.path == u"/live.flv") return live(r);
        if (r.path == u"/api/cam") {
            if (!tokenOk(r)) return reply(403, errorBody("forbidden"));
            // The requested value is recorded even when a canned answer then replaces the normal
            // one.
            _server->_cams.append(r.queryValue(QStringLiteral("cam")).value_or(QString()));
            if (const auto canned = _server->takeCanned(r.path)) return cannedReply(*canned);
            return reply(200, "{\"ok\":1}");
        }
        if (r.path == u"/api/pair/challenge" || r.path == u"/api/pair" || r.path == u"/api/pair/password") {
            // A canned answer bypasses the pairing state: no challenge is issued or spent and no
            // wrong answer is counted.
            if (const auto canned = _server->takeCanned(r.path)) return cannedReply(*canned);
            if (r.path == u"/api/pair/challenge") return reply(_server->locked() ? 429 : 200, _server->pairChallenge());
            const QPair<int, QByteArray> answer =
                r.path == u"/api/pair" ? _server->pairAnswer(r) : _server->pairPassword(r);
            return reply(answer.first, answer.second);
        }
        // Other paths of the device exist only as canned answers.
        if (const auto canned = _server->takeCanned(r.path)) return cannedReply(*canned);
        reply(404, errorBody("not found"));
    }

    bool tokenOk(const HotspotRequest &r) const {
        const QByteArray want = _server->_pairCode.toUtf8();
        // While no pairing code has been issued every token is refused, including an empty one. A
        // missing header is nullopt and never equals the code.
        return !want.isEmpty() && r.header("X-Local-Token") == want;
    }

    // Uses the _keepAlive that handle() took from the current request. On the closing path the
    // queued bytes still go out before the connection ends.
    void reply(int status, const QByteArray &body, const QByteArray &contentType = "application/json") {
        _socket->write(head(status, contentType, body.size(), _keepAlive) + body);
        if (!_keepAlive) _socket->disconnectFromHost();
    }

    void cannedReply(const CannedReply &c) {
        if (c.stall) {
            stall();
            return;
        }
        reply(c.status, c.body, c.contentType);
    }

    // Leaves the request without further output. _busy stops pump() from parsing later requests,
    // and _stalled lets releaseStalls() find this connection.
    void stall() {
        _busy = true;
        _stalled = true;
    }

    void info() {
        if (const auto canned = _server->takeCanned(QStringLiteral("/api/info"))) return cannedReply(*canned);
        reply(200, QJsonDocument(_server->infoObject()).toJson(QJsonDocument::Compact));
    }

    // The code comes in the query parameter "t" here, not in the X-Local-Token header. A queued
    // live action is taken after that check, so a refused request leaves the queue alone. Pacing
    // applies to normal actions; the others go through serve(), with range requests ignored.
    void live(const HotspotRequest &r) {
        const QString want = _server->_pairCode;
        if (want.isEmpty() || r.queryValue(QStringLiteral("t")) != want) return reply(403, errorBody("forbidden"));
        const FileAction action = _server->_liveActions.isEmpty() ? FileAction{} : _server->_liveActions.takeFirst();
        if (_server->_liveTagIntervalMs > 0 && action.kind == FileAction::Kind::Normal) return pacedLive();
        serve(r, action, _server->_liveFile, "video/x-flv", false);
    }

    // The FLV cut into what the device would send at once: the header with
    // the tags before the first picture, then each picture tag with the tags
    // just before it; tags after the last picture go with it.
    static QList<QByteArray> liveSegments(const QByteArray &flv) {
        // The tags config, audio, picture 1, audio, picture 2, audio become three segments: header
        // with config and audio; picture 1; audio with picture 2 and the last audio. An empty
        // result means the data is not usable as FLV.
        QList<QByteArray> out;
        // The smallest input is the 9-byte header plus the 4-byte size field that follows it.
        if (flv.size() < 13 || !flv.startsWith("FLV")) return out;
        const auto *d = reinterpret_cast<const unsigned char *>(flv.constData());
        // Bytes 5 to 8 hold the header length in big-endian order; the first is widened so that
        // its shift cannot overflow an int.
        const qint64 offset = qint64(d[5]) << 24 | d[6] << 16 | d[7] << 8 | d[8];
        qint64 at = offset + 4;  // past the header and the first previous-tag size
        if (offset < 9 || at > flv.size()) return out;
        QByteArray pending = flv.left(at);
        while (at + 11 <= flv.size()) {
            const qint64 size = qint64(d[at + 1]) << 16 | d[at + 2] << 8 | d[at + 3];
            // A tag is 11 header bytes, its data and a 4-byte trailing size, so 20 bytes of data
            // take 35 in all. A tag cut off by the end of the file is dropped.
            const qint64 end = at + 11 + size + 4;
            if (end > flv.size()) break;
            // A video tag of an AVC or HEVC picture (packet type 1).
            const bool picture = d[at] == 9 && size >= 2 && d[at + 12] == 1;
            // The first picture closes the leading segment, so the first entry is not a picture
            // and pacedLive() can send it ahead of the clock.
            if (picture && out.isEmpty()) {
                out.append(pending);  // the header and the leading tags
                pending.clear();
            }
            pending += flv.mid(at, end - at);
            if (picture) {
                out.append(pending);
                pending.clear();
            }
            at = end;
        }
        // Without a single picture the header and all whole tags form one segment.
        if (!pending.isEmpty()) {
            if (out.isEmpty()) out.append(pending);
            else out.last() += pending;
        }
        return out;
    }

    // Loads the whole file, sends the leading segment at once and leaves the pictures to
    // nextLiveTag(). _streaming stays false, so feed() does nothing here and no file end is noted.
    void pacedLive() {
        QFile f(_server->_liveFile);
        if (_server->_liveFile.isEmpty() || !f.open(QIODevice::ReadOnly)) return reply(404, errorBody("no such file"));
        _liveSegments = liveSegments(f.readAll());
        if (_liveSegments.isEmpty()) return reply(500, errorBody("not an flv"));
        // The head below carries no Content-Length, so the end of the body is marked by closing
        // the connection.
        _keepAlive = false;
        _busy = true;
        _socket->write("HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nConnection: close\r\n\r\n");
        _socket->write(_liveSegments.takeFirst());  // header and leading tags
        _livePicture = 0;
        _liveClock.start();
        nextLiveTag();
    }

    // Sends one picture segment per call and schedules itself until the list is empty, then closes
    // the connection.
    void nextLiveTag() {
        if (_closing) return;
        if (_liveSegments.isEmpty()) {
            _socket->disconnectFromHost();
            return;
        }
        // Due times from the start, so timer lateness does not add up.
        const qint64 due = qint64(_livePicture) * _server->_liveTagIntervalMs;
        // With a 40 ms interval the third picture (index 2) is due at 80 ms. If 70 ms have passed
        // it waits 10; if 83 have passed it goes out at once, and the next is still due at 120.
        const qint64 wait = due - _liveClock.elapsed();
        if (wait > 0) {
            QPointer<Connection> self(this);
            QTimer::singleShot(int(wait), Qt::PreciseTimer, this, [self] {
                if (self) self->nextLiveTag();
            });
            return;
        }
        _socket->write(_liveSegments.takeFirst());
        // The index is advanced before the callback runs, and the next step goes through a zero
        // timer. The event loop can thus flush the socket between overdue pictures, and a callback
        // that closes the connection ends the sequence at the _closing check.
        const int picture = _livePicture++;
        if (_server->onLivePictureWritten) _server->onLivePictureWritten(picture);
        QPointer<Connection> self(this);
        QTimer::singleShot(0, this, [self] {
            if (self) self->nextLiveTag();
        });
    }

    void file(const HotspotRequest &r) {
        if (!tokenOk(r)) return reply(403, errorBody("forbidden"));
        // One queued action is used up per request with a valid token, even if the file turns out
        // to be unknown.
        const FileAction action = _server->_fileActions.isEmpty() ? FileAction{} : _server->_fileActions.takeFirst();
        const QString source = r.queryValue(QStringLiteral("source")).value_or(QString());
        const QString path = r.queryValue(QStringLiteral("path")).value_or(QString());
        // An unknown source and path pair yields an empty local path, which serve() answers with
        // 404 unless the action replaces the answer.
        serve(r, action, _server->_files.value(fileKey(source, path)), "video/mp4", true);
    }

    // Actions that replace the whole answer are handled first, so they work without a local file.
    // After that the file is opened, the byte range is settled and the head is queued, and feed()
    // sends the body.
    void serve(const HotspotRequest &r, const FileAction &action, const QString &local, const QByteArray &type,
               bool ranges) {
        _seq = r.seq;
        using K = FileAction::Kind;
        if (action.kind == K::Busy) return endSimple(503, errorBody("busy"));
        if (action.kind == K::Status) return endSimple(action.status, action.body);
        if (action.kind == K::StallBeforeHead) {
            // Status 0 records that no regular head was sent. The end is noted now because no
            // stream will run to report it later.
            _server->noteFileEnd({_seq, 0, 0, false});
            return stall();
        }
        if (action.kind == K::Raw) {
            _server->noteFileEnd({_seq, 0, 0, false});
            _busy = true;  // nothing after this request is read
            // The bytes go out exactly as queued, with no head added, so the action has to supply
            // any status line itself.
            _socket->write(action.body);
            hangUp();
            return;
        }
        if (action.kind == K::CloseBeforeHead) {
            _server->noteFileEnd({_seq, 0, 0, false});
            _busy = true;  // nothing after this request is read
            hangUp();
            return;
        }

        if (local.isEmpty()) return endSimple(404, errorBody("no such file"));
        auto f = std::make_unique<QFile>(local);
        if (!f->open(QIODevice::ReadOnly)) return endSimple(500, errorBody("unreadable"));
        const qint64 size = f->size();

        qint64 from = 0;
        qint64 to = size - 1;
        bool partial = false;
        const auto range =
            action.kind == K::IgnoreRange || !ranges ? std::nullopt : parseRange(r.header("Range"));
        // The body starts at the action's offset whatever range was asked for, and is marked as
        // partial. An offset equal to the file size is allowed and gives an empty body.
        if (action.kind == K::StartAt) {
            from = qBound<qint64>(0, action.bytes, size);
            partial = true;
        } else if (range) {
            // For an empty file every accepted range ends here, since any start is at or past size
            // 0.
            if (range->first >= size) {
                _server->noteFileEnd({_seq, 416, 0, true});
                reply(416, {}, {});
                return;
            }
            from = range->first;
            // For "bytes=100-9999" on a 500-byte file the end becomes 499, so the length is 400
            // and the header reads "bytes 100-499/500".
            if (range->second >= 0) to = qMin(range->second, size - 1);
            partial = true;
        }
        const qint64 length = qMax<qint64>(0, to - from + 1);
        HotspotHeaderList extra;
        if (ranges) extra.append(qMakePair(QByteArray("Accept-Ranges"), QByteArray("bytes")));
        if (partial) {
            // With an empty body, to lies before from; repeating from keeps the header from
            // showing a reversed range.
            const QByteArray last = QByteArray::number(length > 0 ? to : from);
            extra.append({"Content-Range", "bytes " + QByteArray::number(from) + '-' + last + '/' +
                                               QByteArray::number(size)});
        }
        _status = partial ? 206 : 200;
        // The head announces the full length even when the action below will send less; that gap
        // is what the client sees as a broken transfer.
        _socket->write(head(_status, type, length, _keepAlive, extra));
        if (!f->seek(from)) {
            _socket->abort();
            return;
        }
        _file = std::move(f);
        // _announced is what the head promised and _limit is where feed() stops. Cutting after
        // 1000 of 4000 bytes leaves them at 4000 and 1000, and the response is noted as
        // incomplete.
        _announced = length;
        _sent = 0;
        _limit = length;
        _after = After::Done;
        // A cut or stall point at or beyond the length has no effect, and the response ends
        // normally.
        if (action.kind == K::CutAfter && action.bytes < length) {
            _limit = qMax<qint64>(0, action.bytes);
            _after = After::Cut;
        } else if (action.kind == K::StallAfter && action.bytes < length) {
            _limit = qMax<qint64>(0, action.bytes);
            _after = After::Stall;
        } else if (action.kind == K::CloseAfterBody) {
            // The whole body is sent, but the connection is closed afterwards even if the head
            // said keep-alive.
            _after = After::Close;
        }
        _busy = true;
        _streaming = true;
        feed();
    }

    // A short answer on /file, noted as a finished file response.
    void endSimple(int status, const QByteArray &body) {
        // The byte count stays 0 because the error text is not counted as file data.
        _server->noteFileEnd({_seq, status, 0, true});
        reply(status, body);
    }

    // Called from serve(), from bytesWritten and from the delay timer, and picks up at _sent each
    // time. An empty body skips the loop and goes straight to the final switch.
    void feed() {
        if (!_streaming || _closing) return;
        const int chunk = _server->_chunkSize;
        // Without a delay this fills the socket up to the backlog limit and returns; bytesWritten
        // then resumes it. Large files are therefore not held in memory as a whole.
        while (_sent < _limit && _socket->bytesToWrite() < kMaxQueuedBytes) {
            const QByteArray data = _file->read(qMin<qint64>(chunk, _limit - _sent));
            if (data.isEmpty()) {  // the file shrank under us: the announced length cannot be kept
                endStream(false);
                _socket->abort();
                return;
            }
            _socket->write(data);
            _sent += data.size();
            if (_server->_chunkDelayMs > 0) break;
        }
        if (_sent < _limit) {
            if (_server->_chunkDelayMs > 0) {
                QPointer<Connection> self(this);
                QTimer::singleShot(_server->_chunkDelayMs, this, [self] {
                    if (self) self->feed();
                });
            }
            return;
        }
        switch (_after) {
            case After::Done:
                endStream(true);
                _busy = false;
                if (!_keepAlive) {
                    _socket->disconnectFromHost();
                    return;
                }
                // Deferred to the event loop so that pump() does not nest inside the pump() call
                // that may have led here.
                QTimer::singleShot(0, this, &Connection::pump);  // a request that waited behind this one
                return;
            case After::Cut:
                // _busy stays set, so requests already buffered behind the cut answer are not
                // served.
                endStream(false);
                _socket->disconnectFromHost();  // what was written still goes out, then FIN
                return;
            case After::Stall:
                // The response is noted as incomplete right away; the socket then stays open and
                // silent until releaseStalls() or another close.
                endStream(false);
                stall();
                return;
            case After::Close:
                endStream(true);
                _socket->disconnectFromHost();  // after the whole answer, then FIN
                return;
        }
    }

    // _streaming is cleared before the end is noted, so an abort that follows, or one made by a
    // slot, does not report the same response twice. _sent counts bytes handed to the socket, not
    // bytes the client has received.
    void endStream(bool complete) {
        _streaming = false;
        _file.reset();
        _server->noteFileEnd({_seq, _status, _sent, complete && _sent == _announced});
    }

    // What feed() does once _limit bytes have been handed to the socket.
    enum class After { Done, Cut, Stall, Close };

    // the paced /live.flv in progress
    QList<QByteArray> _liveSegments;
    int _livePicture = 0;
    QElapsedTimer _liveClock;

    HotspotServer *_server;
    QTcpSocket *_socket;
    quint64 _id;
    QByteArray _buffer;
    cloudsim::RequestParser _parser;
    bool _keepAlive = true;
    // True while an answer is being sent, held back or cut short; pump() parses nothing in that
    // time.
    bool _busy = false;
    bool _stalled = false;
    // Set once in gone(); from then on the object just waits for its deletion.
    bool _closing = false;
    // the /file response in progress
    bool _streaming = false;
    quint64 _seq = 0;
    int _status = 0;
    std::unique_ptr<QFile> _file;
    qint64 _announced = 0;
    qint64 _sent = 0;
    qint64 _limit = 0;
    After _after = After::Done;
};

HotspotServer::HotspotServer(QObject *parent) : QObject(parent) {}

HotspotServer::~HotspotServer() {
    // Connections closed now end their responses; nobody listens any more.
    blockSignals(true);
    stop();
}

// The address is checked before stop(), so a refused one leaves a running server untouched, while
// a failed listen leaves it stopped. With port 0 the system picks a free port, which port() then
// reports.
bool HotspotServer::start(quint16 port, const QHostAddress &address, QString *error) {
    auto fail = [error](const QString &why) {
        if (error) *error = why;
        return false;
    };
    if (!address.isLoopback()) return fail(QStringLiteral("not a loopback address: ") + address.toString());
    stop();
    _server = new QTcpServer(this);
    if (!_server->listen(address, port)) {
        const QString why = _server->errorString();
        delete _server;
        _server = nullptr;
        return fail(why);
    }
    connect(_server, &QTcpServer::newConnection, this, &HotspotServer::onNewConnection);
    return true;
}

void HotspotServer::stop() {
    // Works on a copy because close() removes the connection from _connections.
    const QList<Connection *> open = _connections;
    for (Connection *c : open) c->close();
    _connections.clear();
    if (_server) {
        _server->close();
        delete _server;
        _server = nullptr;
    }
}

bool HotspotServer::isListening() const {
    return _server && _server->isListening();
}

QHostAddress HotspotServer::address() const {
    return _server ? _server->serverAddress() : QHostAddress();
}

quint16 HotspotServer::port() const {
    return _server ? _server->serverPort() : 0;
}

QString HotspotServer::baseUrl() const {
    const QHostAddress a = address();
    // An IPv6 address needs brackets in a URL so that its colons are not mistaken for the one
    // before the port.
    const QString h = a.protocol() == QAbstractSocket::IPv6Protocol ? u'[' + a.toString() + u']' : a.toString();
    return QStringLiteral("http://") + h + u':' + QString::number(port());
}

void HotspotServer::onNewConnection() {
    // One newConnection signal can stand for several waiting sockets, so the queue is drained.
    while (QTcpSocket *socket = _server->nextPendingConnection())
        _connections.append(new Connection(this, socket, ++_nextConnectionId));
}

// Until a password has been set, the last six characters of the uid serve, in upper case:
// "sim-00abc123" gives "ABC123".
QString HotspotServer::devicePassword() const {
    return _devicePassword.isEmpty() ? _info.uid.trimmed().toUpper().right(6) : _devicePassword;
}

// The lock is a wall-clock end time, so it expires without a timer.
void HotspotServer::lockNow() { _lockedUntilMs = QDateTime::currentMSecsSinceEpoch() + _lockMs; }

bool HotspotServer::locked() const { return QDateTime::currentMSecsSinceEpoch() < _lockedUntilMs; }

// Computes HMAC-SHA256 over "UID|nonce|sid|acct" with the password as key. Password and uid are
// trimmed and upper-cased, so their letter case does not matter; the other parts count exactly as
// given. The result is 64 lower-case hex digits, and pairAnswer() compares it exactly.
QString HotspotServer::expectedAnswer(const QString &uid, const QString &nonce, const QString &sid, const QString &acct,
                                      const QString &password) {
    const QByteArray key = password.trimmed().toUpper().toUtf8();
    const QByteArray message = (uid.trimmed().toUpper() + u'|' + nonce + u'|' + sid + u'|' + acct).toUtf8();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.constData(), int(key.size()), reinterpret_cast<const unsigned char *>(message.constData()),
         size_t(message.size()), out, &length);
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(out), int(length)).toHex());
}

namespace {
// The text is twice as long as the byte count: 16 bytes give 32 digits.
QByteArray randomHex(int bytes) {
    QByteArray raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(raw.data()), bytes);
    return raw.toHex();
}

QString randomCode() {
    // 8 characters from a set without look-alikes.
    static const char kSet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    unsigned char raw[8];
    RAND_bytes(raw, sizeof raw);
    QString code;
    // The set has 32 characters and 256 is a multiple of 32, so each is equally likely. A byte of
    // 37 gives index 5, the letter F. Changing the size of the set could skew this.
    for (unsigned char c : raw) code += QLatin1Char(kSet[c % 32]);
    return code;
}
}  // namespace

QByteArray HotspotServer::pairChallenge() {
    if (locked()) return errorBody("locked");
    // A new challenge replaces the pending one, so an answer to an earlier nonce no longer
    // matches. _nonces keeps every nonce issued here.
    _nonce = QString::fromLatin1(randomHex(16));
    _nonces.append(*_nonce);
    return QJsonDocument(QJsonObject{{QStringLiteral("uid"), _info.uid}, {QStringLiteral("nonce"), *_nonce}})
        .toJson(QJsonDocument::Compact);
}

QPair<int, QByteArray> HotspotServer::pairAnswer(const HotspotRequest &r) {
    if (locked()) return {429, errorBody("locked")};
    // A challenge answers once, whatever the outcome.
    const std::optional<QString> nonce = std::exchange(_nonce, std::nullopt);
    if (!nonce) return {400, errorBody("no challenge")};
    // These forced refusals spend the challenge but do not count as wrong passwords.
    if (_refuseAnswers > 0) {
        --_refuseAnswers;
        return {400, errorBody("challenge")};
    }
    const QString sid = r.queryValue(QStringLiteral("sid")).value_or(QString());
    const QString acct = r.queryValue(QStringLiteral("acct")).value_or(QString());
    const QString resp = r.queryValue(QStringLiteral("resp")).value_or(QString());
    if (resp != expectedAnswer(_info.uid, *nonce, sid, acct, devicePassword())) {
        // With a limit of 5 the fifth wrong answer starts the lock but still gets 403; the 429
        // shows from the next request. The count restarts at 0, so five more tries follow once the
        // lock has expired.
        if (++_wrongAnswers >= _lockAfter) {
            _wrongAnswers = 0;
            lockNow();
        }
        return {403, errorBody("password")};
    }
    _wrongAnswers = 0;
    // The new code replaces the old one, so a client paired earlier fails its next token check.
    _pairCode = randomCode();
    _issued.append(_pairCode);
    _pairedAccount = acct;
    // With no owner account set nobody is reported as owner, yet pairPassword() then lets any
    // paired account change the password.
    const bool owner = !_ownerAccount.isEmpty() && acct == _ownerAccount;
    return {200, QJsonDocument(QJsonObject{{QStringLiteral("pair"), _pairCode},
                                           {QStringLiteral("owner"), owner ? 1 : 0},
                                           {QStringLiteral("pwdef"), passwordIsInitial() ? 1 : 0}})
                     .toJson(QJsonDocument::Compact)};
}

QPair<int, QByteArray> HotspotServer::pairPassword(const HotspotRequest &r) {
    if (_pairCode.isEmpty() || r.header("X-Local-Token") != _pairCode.toUtf8()) return {403, errorBody("forbidden")};
    if (!_ownerAccount.isEmpty() && _pairedAccount != _ownerAccount) return {403, errorBody("not owner")};
    const QString next = r.queryValue(QStringLiteral("new")).value_or(QString());
    static const QString kRefused = QStringLiteral(" \"'\\");
    // Six to 32 characters are accepted, except the uid's last six in any letter case, which would
    // equal the initial password. Spaces, quotes and backslashes are refused below.
    bool bad = next.size() < 6 || next.size() > 32 ||
               next.compare(_info.uid.trimmed().right(6), Qt::CaseInsensitive) == 0;
    for (const QChar c : next) bad = bad || kRefused.contains(c);
    if (bad) return {400, errorBody("rule")};
    // Applies from the next pairing answer on; the current pairing code stays valid.
    _devicePassword = next;
    return {200, "{\"ok\":1}"};
}

QJsonObject HotspotServer::infoObject() const {
    return {
        {QStringLiteral("uid"), _info.uid},
        {QStringLiteral("vehicle"), _info.vehicle},
        {QStringLiteral("ver"), _info.ver},
        {QStringLiteral("paired"), _info.paired},
        {QStringLiteral("sim"), _info.sim},
        {QStringLiteral("rp"), _info.rp},
    };
}

void HotspotServer::queueReply(const QString &path, const CannedReply &reply) {
    _queued[path].append(reply);
}

void HotspotServer::setReply(const QString &path, const CannedReply &reply) {
    _fixed.insert(path, reply);
}

void HotspotServer::clearReplies() {
    _queued.clear();
    _fixed.clear();
}

// Queued replies go first, each used once in the order added; after them the fixed reply for the
// path repeats. With a 503 queued and a 200 fixed, the first request gets 503 and later ones 200.
// A used-up queue stays in the map as an empty list, hence the isEmpty() check.
std::optional<CannedReply> HotspotServer::takeCanned(const QString &path) {
    auto it = _queued.find(path);
    if (it != _queued.end() && !it->isEmpty()) return it->takeFirst();
    const auto fixed = _fixed.constFind(path);
    if (fixed != _fixed.cend()) return *fixed;
    return std::nullopt;
}

// Sets the status on every path, so the pointer must be valid. A missing page counts as 0, but
// text that is not an integer gives 400. A provider, if set, replaces the built-in list, and its
// nullopt becomes 404.
QByteArray HotspotServer::filelistBody(const HotspotRequest &request, int *status) {
    FilelistRequest req;
    req.source = request.queryValue(QStringLiteral("source")).value_or(QStringLiteral("tf"));
    bool ok = true;
    const QString pageText = request.queryValue(QStringLiteral("page")).value_or(QStringLiteral("0"));
    req.page = pageText.toInt(&ok);
    if (!ok) {
        *status = 400;
        return errorBody("page");
    }
    std::optional<QJsonObject> answer;
    if (_filelistProvider) {
        answer = _filelistProvider(req);
    } else {
        const QList<QJsonObject> replies = buildFilelistReplies(_info.uid, _listed.value(req.source), _pageSize, req);
        // An HTTP answer has one body, so the first reply is the one sent.
        if (!replies.isEmpty()) answer = replies.front();
    }
    if (!answer) {
        *status = 404;
        return errorBody("no list");
    }
    *status = 200;
    return QJsonDocument(*answer).toJson(QJsonDocument::Compact);
}

// Stores the local path without opening it; serve() opens the file on each request. Adding the
// same source and path again replaces the entry. Listings come from _listed and are not changed
// here.
void HotspotServer::addFile(const QString &source, const QString &path, const QString &localFilePath) {
    _files.insert(fileKey(source, path), localFilePath);
}

void HotspotServer::removeFile(const QString &source, const QString &path) {
    _files.remove(fileKey(source, path));
}

void HotspotServer::clearFiles() {
    _files.clear();
}

void HotspotServer::queueFileAction(const FileAction &action) {
    _fileActions.append(action);
}

void HotspotServer::clearFileActions() {
    _fileActions.clear();
}

void HotspotServer::releaseStalls() {
    // A copy again, since close() changes _connections during the loop.
    const QList<Connection *> open = _connections;
    for (Connection *c : open)
        if (c->stalled()) c->close();
}

// Returns how many connections were asked to close. Busy, stalled and partly received ones are
// left alone, as idle() excludes them.
int HotspotServer::closeIdleConnections() {
    const QList<Connection *> open = _connections;
    int closed = 0;
    for (Connection *c : open)
        if (c->idle()) {
            c->hangUp();
            ++closed;
        }
    return closed;
}

QList<HotspotRequest> HotspotServer::journal(const QString &path) const {
    QList<HotspotRequest> out;
    for (const HotspotRequest &r : _journal)
        if (r.path == path) out.append(r);
    return out;
}

int HotspotServer::openConnections() const {
    int n = 0;
    for (const Connection *c : _connections)
        if (c->open()) ++n;
    return n;
}

void HotspotServer::noteFileEnd(const FileResponseEnd &end) {
    // The record is stored before the signal, so a slot already finds it in _fileEnds.
    _fileEnds.append(end);
    emit fileResponseEnded(end);
}

}  // namespace devicesim

#pragma once

// A plain file host on another origin than the cloud API: the stand-in for
// the object storage that serves the media downloads the cloud hands out.
// Plain HTTP/1.1 on a loopback address; every registered file is streamed
// from disk at each request. It can be scripted to leave out the length, cut
// the connection, stall or answer an error, and keeps a journal of every
// request. Credentials never belong here: a request that carries an
// Authorization header or a user_token query parameter is a violation,
// recorded (and printed) for the tests to assert on, and refused.

#include "http_wire.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

class QTcpServer;

namespace cloudsim {

// How one response of a file is served.
struct FileServeOptions {
    // Announce the length. Without it the body ends when the connection
    // closes.
    bool contentLength = true;
    // Length announced instead of the file's (-1: the file's size); a
    // larger one than the bytes sent makes a body that ends early.
    qint64 declaredLength = -1;
    // Close the connection after this many body bytes (-1: send it all).
    qint64 cutAfter = -1;
    // Send nothing at all, not even the head, while stalled.
    bool stallBeforeHead = false;
    // Stop after this many body bytes (0: the head only; -1: no stall).
    qint64 stallAfter = -1;
    // How long a stall lasts in real time before sending goes on; -1 until
    // resumeStalls(), or releaseStalls() or close() cuts the connection.
    int stallMs = -1;
    // A status other than 200 answers `errorBody` instead of the file.
    int status = 200;
    QByteArray errorBody;
    QByteArray contentType = "application/octet-stream";
    // Body bytes per write and a real-time pause between writes.
    int chunkBytes = 64 * 1024;
    int chunkDelayMs = 0;
};

// One request as it arrived.
struct FileHostRequest : HttpRequest {
    quint64 seq = 0;           // 1, 2, ... in order of arrival
    quint64 connectionId = 0;  // 1, 2, ... per accepted connection
    qint64 receivedAtMs = 0;   // real wall time
};

// How a response ended.
struct FileHostResponse {
    quint64 seq = 0;  // the journal entry of the request
    int status = 0;
    qint64 bodyBytesSent = 0;
    bool complete = false;  // every byte of the body that was meant to go went
};

class FileHost : public QObject {
    Q_OBJECT
public:
    explicit FileHost(QObject *parent = nullptr);
    ~FileHost() override;

    // Loopback addresses only; port 0 takes a free one. False (with the
    // reason in `error`) otherwise.
    bool listen(const QHostAddress &address = QHostAddress(QHostAddress::LocalHost), quint16 port = 0,
                QString *error = nullptr);
    // Stops listening and cuts every connection.
    void close();
    QString host() const;
    quint16 port() const;
    // "http://<host>:<port>" + path (path may carry a query).
    QUrl url(const QString &path) const;

    // Serves `diskPath` at the URL path `path` (decoded, without query),
    // read from disk at every request, with these options unless a queued
    // request option says otherwise.
    void addFile(const QString &path, const QString &diskPath, const FileServeOptions &options = {});
    void removeFile(const QString &path);
    // Options for the next requests of `path`, one per request in order;
    // then the file's own options again.
    void queueOptions(const QString &path, const FileServeOptions &options);
    // Cuts every connection a stall holds open.
    void releaseStalls();
    // Lets every stalled connection go on sending, as if its stall had
    // run out.
    void resumeStalls();
    int openConnections() const;

    QList<FileHostRequest> journal() const { return _journal; }
    QList<FileHostRequest> journal(const QString &path) const;
    void clearJournal() { _journal.clear(); }
    QList<FileHostResponse> responses() const { return _responses; }
    // Every request that carried credentials, as a line naming what and where.
    QStringList violations() const { return _violations; }

signals:
    void requestReceived(const cloudsim::FileHostRequest &request);
    void responseEnded(const cloudsim::FileHostResponse &response);
    void violation(const QString &what);

private:
    class Connection;
    friend class Connection;
    struct Entry {
        QString diskPath;
        FileServeOptions options;
    };

    void onNewConnection();
    // What a request may not carry; empty when it is clean.
    static QString credentialIn(const HttpRequest &request);

    QTcpServer *_server = nullptr;
    QHash<QString, Entry> _files;
    QHash<QString, QList<FileServeOptions>> _queued;
    QList<FileHostRequest> _journal;
    QList<FileHostResponse> _responses;
    QStringList _violations;
    quint64 _lastSeq = 0;
    quint64 _lastConnectionId = 0;
    QList<Connection *> _connections;
};

}  // namespace cloudsim

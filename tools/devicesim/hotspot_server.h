#pragma once

// Stand-in for a device's HTTP interface on its own Wi-Fi hotspot: plain
// HTTP/1.1 on a loopback address, every request a GET. It answers the
// device's self-description (/api/info), file lists (/api/filelist) and
// recordings (/file, with Range resume), checks the pair code the app sends
// in X-Local-Token, can be scripted to refuse, cut, stall or answer from the
// wrong offset, and keeps a journal of every request. Written from the
// description of the device's side of the wire; it never includes or links
// the client's code.

#include "device_sim.h"
#include "filelist_pages.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QTcpServer;

namespace devicesim {

using HotspotHeaderList = QList<QPair<QByteArray, QByteArray>>;
using HotspotQueryList = QList<QPair<QString, QString>>;

// One request as it arrived. Headers and query pairs keep the order and the
// spelling in which the client sent them.
struct HotspotRequest {
    quint64 seq = 0;           // 1, 2, ... in order of arrival; goes on counting after clearJournal()
    quint64 connectionId = 0;  // 1, 2, ... per accepted connection
    QByteArray method;         // "GET"
    QByteArray target;         // as sent, e.g. "/file?source=tf&path=a%2Fb.mp4"
    QString path;              // target before '?', percent-decoded
    HotspotQueryList query;    // after '?', split at '&' and the first '=', percent-decoded
    HotspotHeaderList headers;
    qint64 receivedAtMs = 0;  // real wall time

    // First header of that name (case-insensitive), or none.
    std::optional<QByteArray> header(const QByteArray &name) const;
    // First query pair of that name, or none.
    std::optional<QString> queryValue(const QString &name) const;
};

// What the next /file request gets. Actions are queued and consumed one per
// /file request, in order; with the queue empty a request is served normally.
// The pair-code check comes first: a refused request (403) consumes nothing.
struct FileAction {
    enum class Kind {
        Normal,           // 200 with the whole file, or 206 from the asked offset with a Range header
        CutAfter,         // as Normal, but the connection closes after `bytes` body bytes of this response
        Busy,             // 503 with a short body
        IgnoreRange,      // 200 with the whole file even when a Range header asks for less
        StartAt,          // 206 from offset `bytes` whatever was asked (Content-Range tells that offset)
        StallBeforeHead,  // sends nothing and keeps the connection open
        StallAfter,       // sends the head and `bytes` body bytes (0: head only), then nothing; stays open
        Status,           // answers `status` with `body` (no file data)
        CloseBeforeHead,  // reads the request and closes the connection without a byte of answer
        CloseAfterBody,   // as Normal (its head says keep-alive), then closes the connection
        Raw,              // writes `body` as it stands (a whole answer, head included), then closes
    };
    Kind kind = Kind::Normal;
    qint64 bytes = 0;
    int status = 0;
    QByteArray body;

    static FileAction normal() { return {}; }
    static FileAction cutAfter(qint64 n) { return {Kind::CutAfter, n, 0, {}}; }
    static FileAction busy() { return {Kind::Busy, 0, 0, {}}; }
    static FileAction ignoreRange() { return {Kind::IgnoreRange, 0, 0, {}}; }
    static FileAction startAt(qint64 offset) { return {Kind::StartAt, offset, 0, {}}; }
    static FileAction stallBeforeHead() { return {Kind::StallBeforeHead, 0, 0, {}}; }
    static FileAction stallAfter(qint64 bodyBytes) { return {Kind::StallAfter, bodyBytes, 0, {}}; }
    static FileAction withStatus(int status, QByteArray body = {}) { return {Kind::Status, 0, status, std::move(body)}; }
    static FileAction closeBeforeHead() { return {Kind::CloseBeforeHead, 0, 0, {}}; }
    static FileAction closeAfterBody() { return {Kind::CloseAfterBody, 0, 0, {}}; }
    static FileAction raw(QByteArray bytes) { return {Kind::Raw, 0, 0, std::move(bytes)}; }
};

// A canned answer for /api/info or /api/filelist, replacing the normal one.
struct CannedReply {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    bool stall = false;  // send nothing and keep the connection open (status and body unused)
};

// The device's self-description as /api/info gives it.
struct HotspotInfo {
    QString uid;  // the device number; also the "uid" of the built-in file-list replies
    QString vehicle = QStringLiteral("tesla");
    QString ver = QStringLiteral("2.4.1");
    int paired = 1;
    int sim = 1;  // 0: no SIM card
    QString rp;
};

// How a /file or /live.flv response ended (for tests that wait for a
// transfer).
struct FileResponseEnd {
    quint64 seq = 0;  // the journal entry of the request
    int status = 0;
    qint64 bodyBytesSent = 0;  // body bytes written to the socket
    bool complete = false;     // the whole announced body was written
};

class HotspotServer : public QObject {
    Q_OBJECT
public:
    // The answer of /api/filelist for a request (reqId empty, viaPresence
    // false); none: 404.
    using FilelistProvider = std::function<std::optional<QJsonObject>(const FilelistRequest &)>;

    explicit HotspotServer(QObject *parent = nullptr);
    ~HotspotServer() override;

    // --- listening ---
    // Listens on a loopback address only (anything else is refused with the
    // reason); port 0 takes a free port.
    bool start(quint16 port = 0, const QHostAddress &address = QHostAddress(QHostAddress::LocalHost),
               QString *error = nullptr);
    // Closes the listener and every connection, stalled ones included.
    void stop();
    bool isListening() const;
    QHostAddress address() const;
    quint16 port() const;
    QString host() const { return address().toString(); }  // "127.0.0.1"
    QString baseUrl() const;                               // "http://127.0.0.1:<port>"

    // --- pair code ---
    // /api/filelist and /file answer 403 unless X-Local-Token equals it
    // exactly; with none set every token is refused.
    void setPairCode(const QString &code) { _pairCode = code; }
    QString pairCode() const { return _pairCode; }

    // --- pairing: /api/pair/challenge, /api/pair, /api/pair/password ---
    // The device password; until one is set (or changed over the link) it is
    // the initial one, the last 6 characters of the device number. Answers
    // are checked case-insensitively, as the device upper-cases both sides.
    void setDevicePassword(const QString &password) { _devicePassword = password; }
    QString devicePassword() const;
    bool passwordIsInitial() const { return _devicePassword.isEmpty(); }
    // The account that owns the device: a pairing naming it is answered with
    // owner 1, and only its pair code may change the password.
    void setOwnerAccount(const QString &account) { _ownerAccount = account; }
    // Wrong answers in a row after which pairing locks (429) for lockMs.
    void setLockAfter(int wrongAnswers) { _lockAfter = qMax(1, wrongAnswers); }
    void setLockMs(qint64 ms) { _lockMs = ms; }
    void lockNow();
    bool locked() const;
    // The next n answers to /api/pair are refused with 400 (the challenge is
    // used up all the same).
    void refuseNextAnswers(int n) { _refuseAnswers = qMax(0, n); }
    // Nonces handed out so far, in order, and the pair codes issued.
    QStringList nonces() const { return _nonces; }
    QStringList issuedCodes() const { return _issued; }
    // HMAC-SHA256 of "uid|nonce|sid|acct" under the password upper-cased, in
    // lower-case hex, computed with OpenSSL.
    static QString expectedAnswer(const QString &uid, const QString &nonce, const QString &sid, const QString &acct,
                                  const QString &password);

    // --- /api/info ---
    void setInfo(const HotspotInfo &info) { _info = info; }
    HotspotInfo &info() { return _info; }
    QJsonObject infoObject() const;
    // Canned answers for the next requests of a path ("/api/info",
    // "/api/filelist" after its pair-code check, or any other path but
    // /file), consumed in order; then the normal answer (404 for paths the
    // stand-in does not serve itself).
    void queueReply(const QString &path, const CannedReply &reply);
    // A canned answer for every request of that path until cleared.
    void setReply(const QString &path, const CannedReply &reply);
    void clearReplies();

    // --- /api/filelist ---
    // The files listed, paged exactly as DeviceSim pages its MQTT replies
    // (buildFilelistReplies); give both the same files (DeviceWorld::setFiles
    // does) and the two transports list the same recordings.
    void setFiles(const QString &source, const QList<SimFile> &files) { _listed[source] = files; }
    void setPageSize(int files) { _pageSize = qMax(1, files); }
    // Replaces the answers built from setFiles().
    void setFilelistProvider(FilelistProvider provider) { _filelistProvider = std::move(provider); }

    // --- /file ---
    // Serves `localFilePath` (read from disk in chunks at each request) for
    // source + device path; an unknown pair answers 404.
    void addFile(const QString &source, const QString &path, const QString &localFilePath);
    void removeFile(const QString &source, const QString &path);
    void clearFiles();
    void queueFileAction(const FileAction &action);
    void clearFileActions();
    int pendingFileActions() const { return int(_fileActions.size()); }
    // Body bytes per write (default 64 KiB) and a pause between writes (0:
    // as fast as the socket takes them), for slow transfers.
    void setChunkSize(int bytes) { _chunkSize = qMax(1, bytes); }
    void setChunkDelayMs(int ms) { _chunkDelayMs = qMax(0, ms); }
    // Closes every connection that a stall keeps open.
    void releaseStalls();
    // Closes every connection that waits for its next request, as a device
    // does with kept-alive connections it no longer wants; a client that
    // sends its next request on one finds it closed. Answers under way go on.
    // The number closed.
    int closeIdleConnections();

    // --- /live.flv ---
    // The live stream: `localFilePath` (an FLV) served from disk like /file,
    // with the same pacing (setChunkSize, setChunkDelayMs); the request must
    // carry `t` equal to the pair code (else 403); without a live file, 404.
    // Range is not honoured. Actions of their own queue, one per request.
    void setLiveFile(const QString &localFilePath) { _liveFile = localFilePath; }
    // Paced like the device's own live push (0, the default: served as a
    // file): the FLV header and the tags before the first picture at once,
    // then one picture tag (with the tags just before it) every `ms`, the
    // body open-ended and the connection closed after the last tag.
    void setLiveTagIntervalMs(int ms) { _liveTagIntervalMs = qMax(0, ms); }
    // Called as a paced picture tag is handed to the socket, with its index
    // among the file's pictures (the latency benchmark's start mark).
    std::function<void(int picture)> onLivePictureWritten;
    void queueLiveAction(const FileAction &action) { _liveActions.append(action); }
    void clearLiveActions() { _liveActions.clear(); }

    // --- /api/cam ---
    // 403 unless X-Local-Token equals the pair code; else 200 and the camera
    // is noted. A canned reply for "/api/cam" replaces the answer (after the
    // check).
    QStringList cameraRequests() const { return _cams; }

    // --- journal ---
    QList<HotspotRequest> journal() const { return _journal; }
    QList<HotspotRequest> journal(const QString &path) const;  // by decoded path
    // Also forgets fileResponses().
    void clearJournal() {
        _journal.clear();
        _fileEnds.clear();
    }
    QList<FileResponseEnd> fileResponses() const { return _fileEnds; }
    int connectionCount() const { return int(_nextConnectionId); }  // accepted so far
    int openConnections() const;

signals:
    void requestReceived(const devicesim::HotspotRequest &request);
    void fileResponseEnded(const devicesim::FileResponseEnd &end);

private:
    class Connection;
    friend class Connection;

    void onNewConnection();
    std::optional<CannedReply> takeCanned(const QString &path);
    QByteArray filelistBody(const HotspotRequest &request, int *status);
    void noteFileEnd(const FileResponseEnd &end);

    QTcpServer *_server = nullptr;
    QByteArray pairChallenge();
    QPair<int, QByteArray> pairAnswer(const HotspotRequest &request);
    QPair<int, QByteArray> pairPassword(const HotspotRequest &request);

    QString _pairCode;
    QString _devicePassword;
    QString _ownerAccount;
    QString _pairedAccount;
    std::optional<QString> _nonce;  // the outstanding challenge
    QStringList _nonces;
    QStringList _issued;
    int _wrongAnswers = 0;
    int _lockAfter = 5;
    qint64 _lockMs = 60'000;
    qint64 _lockedUntilMs = 0;
    int _refuseAnswers = 0;
    HotspotInfo _info;
    QHash<QString, QList<CannedReply>> _queued;
    QHash<QString, CannedReply> _fixed;
    QHash<QString, QList<SimFile>> _listed;
    int _pageSize = 20;
    FilelistProvider _filelistProvider;
    QHash<QString, QString> _files;  // source + '\n' + path -> local file
    QList<FileAction> _fileActions;
    QString _liveFile;
    QList<FileAction> _liveActions;
    int _liveTagIntervalMs = 0;
    QStringList _cams;
    int _chunkSize = 64 * 1024;
    int _chunkDelayMs = 0;
    QList<HotspotRequest> _journal;
    QList<FileResponseEnd> _fileEnds;
    quint64 _lastSeq = 0;
    quint64 _nextConnectionId = 0;
    QList<Connection *> _connections;
};

}  // namespace devicesim

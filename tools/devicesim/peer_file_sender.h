#pragma once

// The device's file transfer over a peer-to-peer session of kind "get": it
// answers the request with the file's size, and on the app's `start` sends
// the file in 1024-byte chunks at a settable pace, then `fin` with the chunk
// count; it resends the chunks that the app's acks list as missing (and
// `fin` again while an ack shows the app does not know the end), and stops at
// `done` or `abort`. Scripts make it misbehave in the ways the app must
// survive. Written from the description of the wire; it never includes the
// client's code.

#include "peer_sim.h"

#include <QByteArray>
#include <QHash>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>

#include <map>
#include <memory>
#include <optional>

namespace devicesim {

enum class FileFault {
    None,         // sends the file and resends what the acks ask for
    NoData,       // answers, then ignores `start`: no packet at all
    Abort,        // answers, then meets `start` with `abort` (`abortReason`)
    ShortChunk,   // chunk `chunk` goes out cut to `shortBytes` bytes its first `times` sends
    LongChunk,    // chunk `chunk` always goes out with `extraBytes` more bytes than its place
    SilentAfter,  // after `afterChunks` data packets: nothing more, acks unanswered
    AbortAtDone,  // sends the whole file, then meets the app's first `done` with `abort` (`abortReason`)
};

struct FileScript {
    FileFault fault = FileFault::None;
    quint8 abortReason = 3;
    quint32 chunk = 0;
    int times = 1;
    int shortBytes = 100;
    int extraBytes = 100;
    int afterChunks = 0;
    // Put into the answer as "size" instead of the file's size (any JSON
    // value; Undefined removes the key).
    std::optional<QJsonValue> answerSize;
};

// What one transfer did, as the device saw it.
struct FileTransferLog {
    quint32 sessionId = 0;
    QString source;
    QString path;
    qint64 size = 0;
    int starts = 0;
    int acks = 0;
    int dones = 0;
    std::optional<quint8> abortReason;  // the app's abort
    qint64 dataSent = 0;     // data packets, first sends and resends
    qint64 resent = 0;       // data packets sent again for an ack
    int finsSent = 0;
    int lastAckRuns = 0;     // missing runs in the last ack
    quint32 lastAckContiguous = 0;
    bool complete = false;   // a `done` arrived
};

class PeerFileSender : public QObject {
    Q_OBJECT
public:
    static constexpr int kChunkBytes = 1024;

    // Serves the "get" sessions of `peer`; installs its answer hook.
    explicit PeerFileSender(PeerSim &peer, QObject *parent = nullptr);
    ~PeerFileSender() override;

    // A file the device has, by medium ("tf", "usb") and path (a leading
    // "/" or none). A request for anything else is answered "nofile". A
    // file on disk is read when a request asks for it.
    void addFile(const QString &source, const QString &path, const QByteArray &bytes);
    bool addFileFromDisk(const QString &source, const QString &path, const QString &localPath);
    void clearFiles() {
        _files.clear();
        _diskFiles.clear();
    }

    // `chunksPerTick` data packets every `tickMs` milliseconds (0: every
    // turn of the event loop). A chunk is sent again for an ack at most every
    // `resendGapMs`.
    void setPace(int chunksPerTick, int tickMs);
    int chunksPerTick() const { return _chunksPerTick; }
    int tickMs() const { return _tickMs; }
    void setResendGapMs(int ms) { _resendGapMs = ms; }

    // The script for every transfer from now on, and one-shot scripts the
    // next requests take first.
    void setScript(const FileScript &script) { _script = script; }
    void queueScript(const FileScript &script) { _queued.append(script); }

    QList<FileTransferLog> transfers() const;
    std::optional<FileTransferLog> transfer(quint32 sessionId) const;

signals:
    // The app said `done` or `abort`, or a script ended the transfer.
    void transferEnded(quint32 sessionId);

private:
    struct Transfer;

    void onAnswer(const QJsonObject &request, QJsonObject &answer);
    void onPacket(const PeerReceived &packet);
    void onAck(Transfer &t, const QByteArray &payload);
    void tick(quint32 sessionId);
    bool sendChunk(Transfer &t, quint32 index, bool resend);
    void sendFin(Transfer &t);
    void end(Transfer &t);

    PeerSim &_peer;
    QHash<QString, QByteArray> _files;      // source + '\n' + path without a leading "/"
    QHash<QString, QString> _diskFiles;     // the same keys, to local files
    int _chunksPerTick = 32;
    int _tickMs = 1;
    int _resendGapMs = 40;
    FileScript _script;
    QList<FileScript> _queued;
    std::map<quint32, std::unique_ptr<Transfer>> _transfers;
};

}  // namespace devicesim

/*
 * Serves stored files to the app over the sessions of a PeerSim. The answer hook turns each
 * granted "p2p_get" request into a Transfer keyed by session id, and packets for ids without one
 * are dropped, so the request must come before `start`. From then on `start` and the timer drive
 * tick(), which sends chunks, while acks only fill the resend queue that tick() empties first. A
 * Transfer stays in the map after it ends, so its log can still be read.
 */
#include "peer_file_sender.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <deque>
#include <vector>

namespace devicesim {

namespace {

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

// Goes through quint8 because char may be signed, and a byte such as 0xFF would otherwise spread
// ones over the higher bits. The caller must have checked that four bytes exist at `at`.
quint32 readBe32(const QByteArray &b, int at) {
    return (quint32(quint8(b[at])) << 24) | (quint32(quint8(b[at + 1])) << 16) | (quint32(quint8(b[at + 2])) << 8) |
           quint32(quint8(b[at + 3]));
}

quint16 readBe16(const QByteArray &b, int at) {
    return quint16((quint16(quint8(b[at])) << 8) | quint16(quint8(b[at + 1])));
}

QByteArray be32(quint32 v) {
    QByteArray out(4, '\0');
    out[0] = char(v >> 24);
    out[1] = char(v >> 16);
    out[2] = char(v >> 8);
    out[3] = char(v);
    return out;
}

// The device finds its files with or without a leading "/".
QString fileKey(const QString &source, QString path) {
    while (path.startsWith(u'/')) path.remove(0, 1);
    // The newline keeps medium and path apart: "tf" with "/a/b" and "tf" with "a/b" both give
    // "tf\na/b".
    return source + u'\n' + path;
}

}  // namespace

// Chunks below `next` have been sent at least once, and only those may enter `resendQueue`.
// `queued[i]` is 1 exactly while chunk i waits there, which keeps duplicates out without searching
// the queue. Once `ended` is set, acks are still counted but no longer answered.
struct PeerFileSender::Transfer {
    FileTransferLog log;
    QByteArray bytes;
    FileScript script;
    quint32 count = 0;
    quint32 next = 0;  // the first pass
    std::deque<quint32> resendQueue;
    std::vector<char> queued;
    std::vector<qint64> lastSentMs;
    int shortSent = 0;
    bool started = false;
    bool ended = false;
    bool finOwed = false;  // something was sent since the last fin
    qint64 lastFinMs = 0;
    QTimer timer;
};

PeerFileSender::PeerFileSender(PeerSim &peer, QObject *parent) : QObject(parent), _peer(peer) {
    _peer.setAnswerHook([this](const QJsonObject &request, QJsonObject &answer) { onAnswer(request, answer); });
    connect(&_peer, &PeerSim::packetReceived, this, &PeerFileSender::onPacket);
}

PeerFileSender::~PeerFileSender() {
    // The hook captures `this`, so it must be taken out before the object goes. The peer therefore
    // has to outlive the sender.
    _peer.setAnswerHook(nullptr);
}

void PeerFileSender::addFile(const QString &source, const QString &path, const QByteArray &bytes) {
    _files.insert(fileKey(source, path), bytes);
}

bool PeerFileSender::addFileFromDisk(const QString &source, const QString &path, const QString &localPath) {
    if (!QFileInfo(localPath).isFile()) return false;
    _diskFiles.insert(fileKey(source, path), localPath);
    return true;
}

void PeerFileSender::setPace(int chunksPerTick, int tickMs) {
    // With no chunk per tick, tick() would never get to the end of a file. A new `tickMs` reaches
    // a running transfer only when its timer is next started.
    _chunksPerTick = qMax(1, chunksPerTick);
    _tickMs = qMax(0, tickMs);
}

QList<FileTransferLog> PeerFileSender::transfers() const {
    QList<FileTransferLog> out;
    for (const auto &[id, t] : _transfers) out.append(t->log);
    return out;
}

std::optional<FileTransferLog> PeerFileSender::transfer(quint32 sessionId) const {
    const auto it = _transfers.find(sessionId);
    if (it == _transfers.end()) return std::nullopt;
    return it->second->log;
}

void PeerFileSender::onAnswer(const QJsonObject &request, QJsonObject &answer) {
    if (request.value(QStringLiteral("cmd")).toString() != u"p2p_get") return;
    if (answer.value(QStringLiteral("ok")).toInt() != 1) return;
    bool ok = false;
    // The id arrives as hex text: "0000001f" is session 31.
    const quint32 sid = request.value(QStringLiteral("sid")).toString().toUInt(&ok, 16);
    if (!ok) return;
    QString source = request.value(QStringLiteral("src")).toString();
    if (source.isEmpty()) source = QStringLiteral("tf");
    const QString path = request.value(QStringLiteral("path")).toString();
    const QString key = fileKey(source, path);
    auto file = _files.constFind(key);
    if (file == _files.constEnd() && _diskFiles.contains(key)) {
        // Read when asked for, so a folder of recordings is not held in memory.
        QFile f(_diskFiles.value(key));
        // If the file cannot be opened, `file` stays at the end and the request is answered
        // "nofile" below.
        if (f.open(QIODevice::ReadOnly)) file = _files.insert(key, f.readAll());
    }
    if (file == _files.constEnd()) {
        answer = QJsonObject{{QStringLiteral("ok"), 0}, {QStringLiteral("err"), QStringLiteral("nofile")}};
        return;
    }
    auto t = std::make_unique<Transfer>();
    t->log.sessionId = sid;
    t->log.source = source;
    t->log.path = path;
    t->log.size = file->size();
    t->bytes = *file;
    // A disk file is in `_files` only for this request, so the next one reads it afresh.
    // `t->bytes` shares the data and stays valid, but the iterator `file` must not be used after
    // this.
    if (_diskFiles.contains(key)) _files.remove(key);
    // Taken only once the file is found, so a "nofile" answer does not use up a one-shot script.
    t->script = _queued.isEmpty() ? _script : _queued.takeFirst();
    // Rounds up: 2500 bytes give (2500 + 1023) / 1024 = 3 chunks.
    t->count = quint32((t->bytes.size() + kChunkBytes - 1) / kChunkBytes);
    t->queued.assign(t->count, 0);
    t->lastSentMs.assign(t->count, 0);
    if (t->script.answerSize) {
        if (t->script.answerSize->isUndefined())
            answer.remove(QStringLiteral("size"));
        else
            answer.insert(QStringLiteral("size"), *t->script.answerSize);
    } else {
        answer.insert(QStringLiteral("size"), qint64(t->bytes.size()));
    }
    t->timer.setTimerType(Qt::PreciseTimer);
    connect(&t->timer, &QTimer::timeout, this, [this, sid] { tick(sid); });
    // A repeated session id replaces the earlier Transfer, together with its log and timer. The
    // timer's lambda holds the id, not a pointer, so tick() looks the transfer up each time.
    _transfers[sid] = std::move(t);
}

void PeerFileSender::onPacket(const PeerReceived &packet) {
    const auto it = _transfers.find(packet.sessionId);
    if (it == _transfers.end()) return;
    Transfer &t = *it->second;
    switch (packet.type) {
    case kStart:
        ++t.log.starts;
        // A repeated `start` is counted but does not restart the file.
        if (t.started || t.ended) return;
        t.started = true;
        if (t.script.fault == FileFault::NoData) return;
        if (t.script.fault == FileFault::Abort) {
            _peer.sendPacket(t.log.sessionId, kAbort, QByteArray(1, char(t.script.abortReason)));
            end(t);
            return;
        }
        t.timer.start(_tickMs);
        // The first burst goes out at once instead of one interval later. If it covers the whole
        // file, tick() stops the timer again.
        tick(t.log.sessionId);
        return;
    case kAck:
        ++t.log.acks;
        if (!t.ended) onAck(t, packet.payload);
        return;
    case kDone:
        ++t.log.dones;
        // Set before end(), so whoever handles transferEnded already finds the log complete.
        t.log.complete = true;
        if (t.script.fault == FileFault::AbortAtDone && !t.ended)
            _peer.sendPacket(t.log.sessionId, kAbort, QByteArray(1, char(t.script.abortReason)));
        end(t);
        return;
    case kAbort:
        if (!packet.payload.isEmpty()) t.log.abortReason = quint8(packet.payload[0]);
        end(t);
        return;
    default:
        return;
    }
}

void PeerFileSender::onAck(Transfer &t, const QByteArray &payload) {
    // Chunk numbers sit at bytes 0 and 4, the number of runs at byte 22, then six bytes per run:
    // first chunk (4) and length (2). Two runs need 23 + 12 = 35 bytes; a shorter ack changes
    // nothing here.
    if (payload.size() < 23) return;
    const quint32 contiguous = readBe32(payload, 0);
    const quint32 knownEnd = readBe32(payload, 4);
    const int n = quint8(payload[22]);
    if (payload.size() < 23 + 6 * n) return;
    t.log.lastAckRuns = n;
    t.log.lastAckContiguous = contiguous;
    const qint64 now = nowMs();
    for (int r = 0; r < n; ++r) {
        const quint32 first = readBe32(payload, 23 + 6 * r);
        const quint32 length = readBe16(payload, 27 + 6 * r);
        // A run may reach past the file: first 10 and length 3 in a file of 12 chunks looks at 10
        // and 11 only.
        for (quint32 i = first; i < first + length && i < t.count; ++i) {
            // Not yet sent at all, already waiting, or sent too recently to
            // have arrived: nothing to add.
            if (i >= t.next || t.queued[i] || now - t.lastSentMs[i] < _resendGapMs) continue;
            t.queued[i] = 1;
            t.resendQueue.push_back(i);
        }
    }
    // The app knows the file only up to the highest chunk it holds; what
    // lies past it is never in its runs until a fin tells it the end.
    if (t.next >= t.count && knownEnd < t.count && now - t.lastFinMs >= _resendGapMs) sendFin(t);
    // tick() stops the timer when it runs out of work, so late resends must wake it. A running
    // timer is left alone, as starting it again would put off its next tick with each ack.
    if (!t.resendQueue.empty() && !t.timer.isActive()) t.timer.start(_tickMs);
}

void PeerFileSender::tick(quint32 sessionId) {
    const auto it = _transfers.find(sessionId);
    if (it == _transfers.end()) return;
    Transfer &t = *it->second;
    if (t.ended) {
        t.timer.stop();
        return;
    }
    for (int sent = 0; sent < _chunksPerTick; ++sent) {
        // Checked before each packet, so the limit also holds in the middle of a burst.
        if (t.script.fault == FileFault::SilentAfter && t.log.dataSent >= t.script.afterChunks) {
            // Gone quiet mid-transfer: no more packets of any kind.
            t.ended = true;
            t.timer.stop();
            return;
        }
        if (!t.resendQueue.empty()) {
            const quint32 index = t.resendQueue.front();
            t.resendQueue.pop_front();
            // Cleared on leaving the queue, so a later ack can ask for the chunk again.
            t.queued[index] = 0;
            sendChunk(t, index, true);
        } else if (t.next < t.count) {
            sendChunk(t, t.next++, false);
        } else {
            break;
        }
    }
    // With 40 chunks at 32 per tick, the first tick sends 0 to 31, the second 32 to 39 and then
    // the fin. A batch of resends is closed by a new fin in the same way.
    if (t.resendQueue.empty() && t.next >= t.count) {
        if (t.finOwed) sendFin(t);
        t.timer.stop();
    }
}

bool PeerFileSender::sendChunk(Transfer &t, quint32 index, bool resend) {
    const qint64 offset = qint64(index) * kChunkBytes;
    // mid() cuts the last chunk short: in a file of 2500 bytes, chunk 2 starts at 2048 and carries
    // 452 bytes after its four-byte index.
    QByteArray payload = be32(index) + t.bytes.mid(offset, kChunkBytes);
    if (t.script.chunk == index) {
        if (t.script.fault == FileFault::ShortChunk && t.shortSent < t.script.times) {
            ++t.shortSent;
            // The index is kept whole and only the data is cut: `shortBytes` 100 leaves 104 bytes.
            payload.truncate(4 + qMax(0, t.script.shortBytes));
        } else if (t.script.fault == FileFault::LongChunk) {
            payload.append(QByteArray(t.script.extraBytes, char(0xEE)));
        }
    }
    // onAck() measures the resend gap from this time.
    t.lastSentMs[index] = nowMs();
    ++t.log.dataSent;
    if (resend) ++t.log.resent;
    t.finOwed = true;
    return _peer.sendPacket(t.log.sessionId, kData, payload);
}

void PeerFileSender::sendFin(Transfer &t) {
    t.finOwed = false;
    t.lastFinMs = nowMs();
    ++t.log.finsSent;
    _peer.sendPacket(t.log.sessionId, kFin, be32(t.count));
}

void PeerFileSender::end(Transfer &t) {
    const bool wasEnded = t.ended;
    t.ended = true;
    t.timer.stop();
    // Emitted at most once, however many `done` or `abort` packets follow, and last, so that
    // handlers see the transfer already stopped.
    if (!wasEnded) emit transferEnded(t.log.sessionId);
}

}  // namespace devicesim

/*
 * Plays a video clip into a peer's live session, one frame per timer tick, and splits raw Annex B
 * streams into such frames. A `start` leads to begin(), which picks a clip and resets the session
 * state; tick() then applies the script's faults and hands over to sendFrame(), which cuts the
 * frame into chunks and keeps it in `_history`. Acks are answered from that history, and a camera
 * request swaps the clip and makes the next frame a key frame. One session is served at a time,
 * and a `start` for another live session takes over.
 */
#include "peer_live_sender.h"

#include <QJsonObject>

#include <algorithm>

namespace devicesim {

namespace {

void appendBe32(QByteArray &out, quint32 v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.append(char((v >> shift) & 0xFF));
}

void appendBe16(QByteArray &out, quint16 v) {
    out.append(char(v >> 8));
    out.append(char(v & 0xFF));
}

// The caller must have checked that four bytes exist at `at`.
quint32 readBe32(const QByteArray &b, qsizetype at) {
    const auto *d = reinterpret_cast<const unsigned char *>(b.constData()) + at;
    return quint32(d[0]) << 24 | quint32(d[1]) << 16 | quint32(d[2]) << 8 | quint32(d[3]);
}

quint16 readBe16(const QByteArray &b, qsizetype at) {
    const auto *d = reinterpret_cast<const unsigned char *>(b.constData()) + at;
    return quint16(d[0] << 8 | d[1]);
}

}  // namespace

// Each frame runs from the first unit after the previous slice to the end of its own slice, so
// parameter sets travel with the picture they precede: SPS, PPS, IDR, slice gives two frames, the
// first holding three units. The clip must have one slice per picture. Units after the last slice
// are left out.
QList<LiveClipFrame> splitLiveClip(const QByteArray &annexB, bool hevc) {
    QList<LiveClipFrame> frames;
    const auto *d = reinterpret_cast<const unsigned char *>(annexB.constData());
    const qsizetype n = annexB.size();
    // Start offsets of every unit's start code (three or four bytes).
    QList<qsizetype> starts;
    for (qsizetype i = 0; i + 3 < n; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            // A zero just before belongs to a four-byte start code: in 00 00 00 01 65 the match is
            // at 1 and the unit starts at 0.
            starts.append(i > 0 && d[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    qsizetype frameStart = -1;
    for (qsizetype u = 0; u < starts.size(); ++u) {
        const qsizetype at = starts[u];
        // The third byte is 1 in a three-byte start code and 0 in a four-byte one, which tells
        // where the unit header begins.
        const qsizetype header = d[at + 2] == 1 ? at + 3 : at + 4;
        const qsizetype end = u + 1 < starts.size() ? starts[u + 1] : n;
        if (frameStart < 0) frameStart = at;
        if (header >= n) continue;
        // H.265: every coded slice (types 0 to 31) ends a picture, IRAP
        // pictures (16 to 23) are the key ones. H.264: slices 1 and 5 (IDR).
        const int type = hevc ? (d[header] >> 1) & 0x3F : d[header] & 0x1F;
        const bool slice = hevc ? type <= 31 : (type == 1 || type == 5);
        if (slice) {
            frames.append({annexB.mid(frameStart, end - frameStart), hevc ? (type >= 16 && type <= 23) : type == 5});
            frameStart = -1;
        }
    }
    return frames;
}

// `_clip` must be copied before `clip` is moved from. Members are initialised in the order of
// their declaration, so `_clip` has to be declared ahead of `_defaultClip`.
PeerLiveSender::PeerLiveSender(PeerSim &peer, QList<LiveClipFrame> clip, QObject *parent)
    : QObject(parent), _peer(peer), _clip(clip), _defaultClip(std::move(clip)) {
    _timer.setTimerType(Qt::PreciseTimer);
    connect(&_timer, &QTimer::timeout, this, &PeerLiveSender::tick);
    connect(&_peer, &PeerSim::packetReceived, this, &PeerLiveSender::onPacket);
}

PeerLiveSender::~PeerLiveSender() = default;

// Playback uses a copy, so a new clip shows only after the next start or camera switch. An empty
// clip counts as none.
void PeerLiveSender::setCameraClip(const QString &camera, QList<LiveClipFrame> clip) {
    _cameraClips[camera] = std::move(clip);
}

std::optional<QJsonObject> PeerLiveSender::requestOf(quint32 sessionId) const {
    // Eight hex digits with leading zeros: session 31 looks for "0000001f".
    const QString sid = QStringLiteral("%1").arg(sessionId, 8, 16, QLatin1Char('0'));
    // The latest request with the id (a repeated id starts over).
    const QList<QJsonObject> requests = _peer.requests();
    for (auto r = requests.crbegin(); r != requests.crend(); ++r)
        if (r->value(QStringLiteral("sid")).toString().compare(sid, Qt::CaseInsensitive) == 0) return *r;
    return std::nullopt;
}

// The peer reports packets of all its sessions, so those not asked for with "p2p_live" are sorted
// out here.
bool PeerLiveSender::isLiveSession(quint32 sessionId) const {
    const std::optional<QJsonObject> r = requestOf(sessionId);
    return r && r->value(QStringLiteral("cmd")).toString() == QStringLiteral("p2p_live");
}

void PeerLiveSender::useCamera(const QString &camera) {
    const auto it = _cameraClips.find(camera);
    const bool own = it != _cameraClips.end() && !it->second.isEmpty();
    // Without a clip of its own and without a default, the clip in use goes on.
    if (!own && _defaultClip.isEmpty()) return;
    // An empty `_camera` stands for the default clip, which every camera without a clip of its own
    // shares. Switching between two such cameras therefore keeps the position in the clip.
    const QString next = own ? camera : QString();
    if (next == _camera && !_clip.isEmpty()) return;
    _camera = next;
    _clip = own ? it->second : _defaultClip;
    _clipIndex = 0;
}

void PeerLiveSender::onPacket(const PeerReceived &packet) {
    if (!isLiveSession(packet.sessionId)) return;
    switch (packet.type) {
    case kStart:
        ++_startsSeen;
        if (_script.ignoreStart) return;
        // A repeated `start` must not rewind a running session or revive an ended one. It does
        // begin again when a clip that does not loop has run out.
        if (_session == packet.sessionId && (_timer.isActive() || _ended)) return;
        begin(packet.sessionId);
        break;
    case kLAck:
        if (_session != packet.sessionId) return;
        ++_acksSeen;
        resend(packet.payload);
        break;
    case kCam: {
        if (_session != packet.sessionId) return;
        const qsizetype zero = packet.payload.indexOf('\0');
        const QString name = QString::fromUtf8(zero < 0 ? packet.payload : packet.payload.left(zero));
        // The payload is the name, a zero byte and the epoch in the low six bits: "cam2", 0, 3
        // means camera cam2 and epoch 3. Without the zero byte or the byte after it, the epoch is
        // 0, which is never taken for a repeat.
        const int epoch = zero >= 0 && zero + 1 < packet.payload.size() ? quint8(packet.payload[zero + 1]) & 0x3F : 0;
        _cams.append({name, epoch});
        // A repeated request for the epoch in force changes nothing.
        if (epoch != 0 && epoch == _epoch) break;
        _epoch = epoch;
        // Set even when the clip stays the same, so each new switch starts on a key frame.
        _forceKey = true;
        useCamera(name);
        emit cameraSwitched(name, epoch);
        break;
    }
    case kLStop:
    case kAbort:
        if (_session != packet.sessionId) return;
        if (packet.type == kLStop) ++_lStopsSeen;
        if (!_ended) {
            _timer.stop();
            _ended = true;
            emit sessionEnded(packet.sessionId);
        }
        break;
    default:
        break;
    }
}

void PeerLiveSender::begin(quint32 sessionId) {
    _session = sessionId;
    _ended = false;
    _aborted = false;
    _nextSeq = _script.firstSeq;
    _clipIndex = 0;
    // Epochs count within a session: the app's first switch is epoch 1.
    _epoch = 0;
    _forceKey = false;
    const std::optional<QJsonObject> request = requestOf(sessionId);
    const QString camera = request ? request->value(QStringLiteral("cam")).toString() : QString();
    _camera.clear();
    _clip = _defaultClip;
    // With no default clip, the first camera clip that has frames stands in, so a request for an
    // unknown camera still gets a picture. useCamera() then prefers the requested camera's own
    // clip.
    for (auto it = _cameraClips.begin(); _clip.isEmpty() && it != _cameraClips.end(); ++it) {
        _camera = it->first;
        _clip = it->second;
    }
    useCamera(camera);
    _clipIndex = 0;
    // Sequence numbers start over, so an old frame under the same number must not answer a new
    // ack.
    _history.clear();
    _clock.start();
    _timer.start(_script.frameIntervalMs);
    // Emitted before the first tick, so listeners know of the session before its first frame.
    emit sessionStarted(sessionId, camera);
    tick();
}

void PeerLiveSender::tick() {
    if (!_session || _clip.isEmpty()) return;
    const int sent = _framesSent;
    // A negative limit turns a fault off. Silence is tested first and so wins over the others.
    if (_script.silentAfterFrames >= 0 && sent >= _script.silentAfterFrames) return;
    if (_script.abortAfterFrames >= 0 && sent >= _script.abortAfterFrames && !_aborted) {
        // The abort goes out once, and sending carries on after it.
        _aborted = true;
        ++_abortsSent;
        _peer.sendPacket(*_session, kAbort, QByteArray(1, char(_script.abortReason)));
    }
    if (_script.keepaliveOnlyAfterFrames >= 0 && sent >= _script.keepaliveOnlyAfterFrames) {
        if (_clock.elapsed() - _lastKeepaliveMs >= 500) {
            _lastKeepaliveMs = _clock.elapsed();
            _peer.sendPacket(*_session, kHello, {});
        }
        return;
    }
    // The equality makes the jump happen once: with a limit of 50, the 51st frame carries
    // `restartSeq`.
    if (_script.restartAfterFrames >= 0 && sent == _script.restartAfterFrames) _nextSeq = _script.restartSeq;
    sendFrame();
}

void PeerLiveSender::sendFrame() {
    if (_clipIndex >= _clip.size()) {
        if (!_script.loop) {
            _timer.stop();
            return;
        }
        _clipIndex = 0;
    }
    if (_forceKey) {
        // A camera switch starts the new picture with a key frame.
        while (!_clip[_clipIndex].key) _clipIndex = (_clipIndex + 1) % int(_clip.size());
        _forceKey = false;
    }
    const LiveClipFrame &frame = _clip[_clipIndex];
    const quint32 seq = _nextSeq++;
    Sent s;
    appendBe32(s.header, seq);
    // The time is counted in frames, not read from a clock: after 10 frames at 40 ms it is 400.
    appendBe32(s.header, quint32(_framesSent) * quint32(_script.frameIntervalMs));
    quint8 flags = frame.key ? 0x01 : 0x00;
    // Bit 0 marks a key frame, bits 1 to 6 hold the epoch and bit 7 says that an epoch is given. A
    // key frame in epoch 3 has 0x80 | 0x06 | 0x01 = 0x87.
    if (_script.epochs) flags |= quint8(0x80 | ((_epoch & 0x3F) << 1));
    s.header.append(char(flags));
    s.bytes = frame.bytes;
    // Rounds up, and an empty frame still goes out as one chunk.
    s.count = std::max<int>(1, int((frame.bytes.size() + _script.chunkBytes - 1) / _script.chunkBytes));
    if (onFrameHanded) onFrameHanded(seq, _clipIndex);
    for (int i = 0; i < s.count; ++i) sendChunk(s, i);
    _chunksSent += s.count;
    ++_framesSent;
    ++_clipIndex;
    // Kept with its header, so a resent chunk is identical to the first one. `s` is empty after
    // this.
    _history[seq] = std::move(s);
    while (int(_history.size()) > _script.historyFrames) _history.erase(_history.begin());
}

void PeerLiveSender::sendChunk(const Sent &frame, int index) {
    QByteArray payload = frame.header;
    // Count and index travel as 16 bits, so a frame must fit in 65535 chunks.
    appendBe16(payload, quint16(frame.count));
    appendBe16(payload, quint16(index));
    payload += frame.bytes.mid(qsizetype(index) * _script.chunkBytes, _script.chunkBytes);
    _peer.sendPacket(*_session, kLData, payload);
}

void PeerLiveSender::resend(const QByteArray &lAck) {
    // Byte 18 holds the number of missing chunks, followed by six bytes for each: sequence number
    // (4) and chunk index (2). Two entries end at byte 31, where a tail of at least four bytes
    // starting with 0xB1 may follow.
    if (lAck.size() < 19) return;
    const int n = quint8(lAck[18]);
    const qsizetype end = 19 + 6 * qsizetype(n);
    if (lAck.size() < end) return;
    if (lAck.size() >= end + 4 && quint8(lAck[end]) == 0xB1) _lastBufferedMs = readBe16(lAck, end + 1);
    // Comes after the tail is read, so `_lastBufferedMs` stays current while the resends go silent
    // too.
    if (_script.silentAfterFrames >= 0 && _framesSent >= _script.silentAfterFrames) return;
    for (int i = 0; i < n; ++i) {
        const quint32 seq = readBe32(lAck, 19 + 6 * i);
        const int index = readBe16(lAck, 19 + 6 * i + 4);
        const auto it = _history.find(seq);
        // The frame has left the history, or the index lies past its last chunk. It is counted as
        // missed, and the other entries are still served.
        if (it == _history.end() || index >= it->second.count) {
            ++_resendsMissed;
            continue;
        }
        sendChunk(it->second, index);
        ++_chunksResent;
    }
}

}  // namespace devicesim

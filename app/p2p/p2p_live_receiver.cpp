/*
 * Turns the live video packets of a peer-to-peer session into an HTTP stream that a player on this
 * computer reads. Chunks are gathered into frames by sequence number, released strictly in order,
 * filtered by camera and key frame, packed as FLV or MPEG-TS and written to the one attached
 * client. A fast timer acknowledges what arrived and asks again for missing chunks; a slower one
 * tells a silent path from a path without video. start may be called once and gives the URL when
 * data and codec are known; stop, or a failed start, takes everything down for good.
 */
#include "p2p/p2p_live_receiver.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "p2p/p2p_session.h"
#include "stream/loopback_stream_server.h"

#include <QTcpSocket>
#include <qcoro/qcorosignal.h>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

void logLive(const QString &text) { appPrint(u"[P2P] live"_s + text); }

qint64 nowMs() { return AppClock::nowMs(); }

// Owns the session and closes it when destroyed, unless it is closed already. One pair of handlers
// is connected at a time; a new listen replaces the old pair.
class SessionLink final : public P2pLiveLink {
public:
    explicit SessionLink(std::unique_ptr<P2pSession> session) : _session(std::move(session)) {}
    ~SessionLink() override {
        // Handlers go first, so that nothing the session emits while closing reaches a receiver
        // that is itself being destroyed.
        unlisten();
        if (_session && !_session->closed) _session->close();
    }

    bool send(P2pPacketType type, QByteArrayView payload) override { return _session->send(type, payload); }
    qint64 echoDelayMs() const override { return _session->echoDelayMs(); }
    quint32 lastSeq() const override { return _session->lastSeq; }
    bool isClosed() const override { return _session->closed; }
    void close() override { _session->close(); }
    void listen(std::function<void(const P2pPacket &)> onPacket, std::function<void()> onEnded) override {
        unlisten();
        // The session is the context object, so these connections do not end with the receiver.
        // Whoever captured itself in the handlers has to call unlisten before it goes.
        _packets = QObject::connect(_session.get(), &P2pSession::packets, _session.get(), std::move(onPacket));
        _ended = QObject::connect(_session.get(), &P2pSession::packetsEnded, _session.get(), std::move(onEnded));
    }
    void unlisten() override {
        QObject::disconnect(_packets);
        QObject::disconnect(_ended);
    }
    P2pSession *session() override { return _session.get(); }

private:
    std::unique_ptr<P2pSession> _session;
    QMetaObject::Connection _packets;
    QMetaObject::Connection _ended;
};

}  // namespace

std::unique_ptr<P2pLiveLink> P2pLiveLink::ofSession(std::unique_ptr<P2pSession> session) {
    return std::make_unique<SessionLink>(std::move(session));
}

// Completes once: with what `start` waits for (the first live data, the
// codec), its time-out or a stop. The waiter is woken through the event
// loop, never from inside the packet handler, so that what the starter does
// next cannot pull the receiver out from under the handler.
class P2pLiveReceiver::StartSignal : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool complete = false;
    void finish() {
        if (complete) return;
        complete = true;
        // The call is bound to this object: if the signal is deleted before the event loop gets to
        // it, the call is dropped.
        QMetaObject::invokeMethod(this, [this] { emit done(); }, Qt::QueuedConnection);
    }
signals:
    void done();
};

// One picture being assembled. While chunkCount is 0 it is a placeholder: its number is known to
// be missing, but no chunk has yet told its size, time or kind. The three vectors are sized by the
// first chunk that arrives and are indexed by chunk number.
struct P2pLiveReceiver::Frame {
    qint64 seq = 0;
    qint64 createdMs = 0;
    qint64 lastChunkMs = 0;
    int chunkCount = 0;
    quint32 timestampMs = 0;
    bool isKey = false;
    int epoch = 0;
    int chunksGot = 0;
    qint64 byteCount = 0;
    int highestChunk = -1;
    int laterKeyFrames = 0;
    qint64 headerNackMs = 0;
    std::vector<QByteArray> chunks;
    std::vector<char> filled;
    std::vector<qint64> chunkNackMs;

    // The test for at least one chunk keeps a placeholder, with 0 of 0 chunks, from passing as
    // complete.
    bool complete() const { return chunkCount >= 1 && chunksGot == chunkCount; }
    QByteArray concat() const {
        QByteArray out;
        out.reserve(byteCount);
        for (const QByteArray &chunk : chunks) out += chunk;
        return out;
    }
};

// The player's connection. "closed" means that no more media is accepted, "ended" that the socket
// has been dealt with; between the two, an orderly close waits for the last bytes to leave.
// "writing" is true while the socket still holds unsent bytes, and everything added meanwhile goes
// to the queue.
struct P2pLiveReceiver::Client {
    QPointer<QTcpSocket> socket;
    bool started = false;
    bool closed = false;
    bool ended = false;
    bool writing = false;
    QByteArray queue;
    qint64 outBytes = 0;
    std::optional<qint64> firstMediaMs;
    qint64 lastMediaMs = 0;
};

P2pLiveReceiver::P2pLiveReceiver(std::unique_ptr<P2pLiveLink> link, QString camera, QObject *parent)
    : QObject(parent), _link(std::move(link)), _camera(std::move(camera)) {}

// Nothing is sent to the device here; telling it to stop is the job of stop. The packet handlers
// hold a plain pointer to this object, so they must be removed before it is gone.
P2pLiveReceiver::~P2pLiveReceiver() {
    _stopTimers();
    if (_link) _link->unlisten();
    if (_client) _detach(_client, u"receiver destroyed"_s);
}

// ---------------------------------------------------------------- start/stop

QCoro::Task<QString> P2pLiveReceiver::start() {
    if (_started) throw P2pLiveStateError(u"already_started"_s);
    _started = true;
    _lastPacketMs = nowMs();
    QPointer<P2pLiveReceiver> self(this);

    // Listening comes before the start request, so that the first answer cannot slip by unheard.
    _link->listen([this](const P2pPacket &packet) { _onPacket(packet); },
                  [] { logLive(u" packet stream closed"_s); });

    _server = std::make_unique<LoopbackStreamServer>();
    connect(_server.get(), &LoopbackStreamServer::serverError, this,
            [](const QString &error) { logLive(u" http error: "_s + error); });
    _server->onRequest = [this](const LoopbackStreamRequest &request) { _onHttp(request); };
    _server->listen();

    if (!_firstData) {
        _link->send(P2pPacketType::start);
        _startTimer = new ClockTimer(this);
        _startTimer->setInterval(kStartResendMs);
        connect(_startTimer, &ClockTimer::timeout, this, [this] {
            if (_firstData || _stopped) {
                _startTimer->stop();
                return;
            }
            _link->send(P2pPacketType::start);
        });
        _startTimer->start();
        // False means the receiver was destroyed during the wait, so the coroutine leaves without
        // touching a member.
        if (!co_await _awaitStartSignal(kStartTimeoutMs)) co_return QString();
        if (_startTimer) _startTimer->stop();
        // The signal ends the wait for data, time-out and stop alike; the flags tell which it was.
        // Stop is tested first, because it has already taken charge of the teardown, whereas a
        // time-out must do it here.
        if (_stopped && !_firstData) throw P2pLiveStateError(u"stopped"_s);
        if (!_firstData) {
            logLive(u" start_timeout cam="_s + _camera);
            _giveUpStart();
            throw P2pLiveStateError(u"start_timeout"_s);
        }
    }
    if (_stopped) throw P2pLiveStateError(u"stopped"_s);

    _ackTimer = new ClockTimer(this);
    _ackTimer->setInterval(kAckTickMs);
    connect(_ackTimer, &ClockTimer::timeout, this, &P2pLiveReceiver::_tick);
    _ackTimer->start();
    _stallTimer = new ClockTimer(this);
    _stallTimer->setInterval(kStallTickMs);
    connect(_stallTimer, &ClockTimer::timeout, this, &P2pLiveReceiver::_stallTick);
    _stallTimer->start();
    // The first tick's gap counts from here: a process kept from running
    // before its first tick (a busy machine while the player starts) was
    // frozen too, and its silence says nothing about the path.
    _lastStallTickMs = nowMs();

    // The player is told the container with the URL, so the URL waits for a
    // frame that names the codec; acks go out meanwhile, so that a key frame
    // that lost chunks still completes.
    if (!_isHevc) {
        if (!co_await _awaitStartSignal(kCodecTimeoutMs)) co_return QString();
        if (_stopped) throw P2pLiveStateError(u"stopped"_s);
        if (!_isHevc) {
            logLive(u" codec_timeout cam=%1 ok=%2"_s.arg(_camera).arg(framesOk));
            _giveUpStart();
            throw P2pLiveStateError(u"codec_timeout"_s);
        }
    }

    const QString url = _server->urlFor(*_isHevc ? u"/live.ts"_s : u"/live.flv"_s);
    logLive(u" started cam="_s + _camera + u" url="_s + url);
    co_return url;
}

// Waits until the start signal finishes or the time runs out, and says only whether the receiver
// still exists; the caller reads the reason from the flags. The time-out timer is a child of the
// signal and is deleted with it. Clearing the pointer afterwards lets later packets skip a signal
// nobody waits for.
QCoro::Task<bool> P2pLiveReceiver::_awaitStartSignal(qint64 timeoutMs) {
    QPointer<P2pLiveReceiver> self(this);
    _startSignal = new StartSignal(this);
    QPointer<StartSignal> signal(_startSignal);
    auto *timeout = new ClockTimer(_startSignal);
    timeout->setSingleShot(true);
    connect(timeout, &ClockTimer::timeout, _startSignal, &StartSignal::finish);
    timeout->start(timeoutMs);
    co_await qCoro(signal.get(), &StartSignal::done);
    if (!self) co_return false;
    delete _startSignal;
    _startSignal = nullptr;
    co_return true;
}

void P2pLiveReceiver::_giveUpStart() {
    const char reason = char(P2pPayload::kAbortCancelled);
    _link->send(P2pPacketType::abort, QByteArrayView(&reason, 1));
    _teardown();
}

// Sends the stop packet up to three times, 50 ms apart, so that a single lost one does not leave
// the device streaming. The stopped flag is set before the first wait: from then on packets are
// ignored, a second stop returns at once, and a start still waiting is woken to fail with
// "stopped".
QCoro::Task<> P2pLiveReceiver::stop() {
    if (_stopped) co_return;
    _stopped = true;
    _stopTimers();
    if (_startSignal) _startSignal->finish();
    QPointer<P2pLiveReceiver> self(this);
    for (int i = 0; i < 3; ++i) {
        if (_link->isClosed()) break;
        _link->send(P2pPacketType::lStop);
        if (i == 2) break;
        co_await AppClock::sleep(50);
        // The receiver may have been destroyed during the sleep; its destructor has then done the
        // cleaning up.
        if (!self) co_return;
    }
    _teardown();
    logLive(u" stopped ok=%1 drop=%2 skip=%3 written=%4 rx=%5KB retx=%6"_s.arg(framesOk)
                .arg(framesDropped)
                .arg(framesSkipped)
                .arg(framesWritten)
                .arg(rxBytes / 1024)
                .arg(retxRequests));
}

void P2pLiveReceiver::_stopTimers() {
    for (ClockTimer *timer : {_startTimer, _ackTimer, _stallTimer, _camTimer})
        if (timer) timer->stop();
}

// Shared end of stop and of a failed start. The client is closed before the server so that the
// player gets an orderly end of stream, and the link goes last because its handlers must be silent
// by then. The client is copied first, since closing it resets the member.
void P2pLiveReceiver::_teardown() {
    _stopped = true;
    _stopTimers();
    _link->unlisten();
    if (std::shared_ptr<Client> client = _client) _closeClient(client);
    if (_server) {
        _server->close();
        _server.reset();
    }
    _frameStore.clear();
    if (!_link->isClosed()) _link->close();
}

// ---------------------------------------------------------------- reception

void P2pLiveReceiver::_onPacket(const P2pPacket &packet) {
    if (_stopped) return;
    // Any packet counts, also of types not handled below: this time says that the path is alive,
    // not that video flows.
    _lastPacketMs = nowMs();
    if (packet.type == int(P2pPacketType::abort)) {
        const int reason = P2pPayload::parseAbort(packet.payload).value_or(0);
        logLive(u" ABORT reason=%1"_s.arg(reason));
        // An abort from the device does not stop the receiver; that decision is left to the
        // callback.
        if (onPeerAbort) onPeerAbort(reason);
    } else if (packet.type == int(P2pPacketType::lData)) {
        _onLData(packet.payload);
    }
}

void P2pLiveReceiver::_completeFirstData() {
    if (_firstData) return;
    _firstData = true;
    if (_startSignal) _startSignal->finish();
}

// The first definite answer stays for the receiver's lifetime, because the URL, the container and
// the choice of muxer all hang on it. An undecided detection is ignored and tried again with later
// data.
void P2pLiveReceiver::_noteCodec(std::optional<bool> hevc) {
    if (_isHevc || !hevc) return;
    _isHevc = hevc;
    logLive(u" codec="_s + (*hevc ? u"h265"_s : u"h264"_s));
    if (_startSignal) _startSignal->finish();
}

qint64 P2pLiveReceiver::_mediaTimeMs() const {
    return _isHevc.value_or(false) ? _tsMuxer.lastTimestampMs() : _muxer.lastTimestampMs();
}

// Files one chunk under its frame. Any chunk can open a frame, since each carries the frame's
// size, time and kind; a frame completed here releases itself and whatever waited behind it
// through _advance.
void P2pLiveReceiver::_onLData(const QByteArray &payload) {
    const std::optional<P2pLData> data = P2pPayload::parseLData(payload);
    if (!data) return;
    rxPackets += 1;
    rxBytes += payload.size();
    _completeFirstData();

    const qint64 seq = qint64(data->frameSeq);
    // A device that restarted numbers its frames from the beginning again;
    // checked before the "already released" test, which would otherwise
    // discard the new stream until it caught up with the old numbers.
    if (_highestSeq >= 0 && seq + kSeqRestartGap < _highestSeq) {
        logLive(u" seq restart %1 -> %2"_s.arg(_highestSeq).arg(seq));
        _frameStore.clear();
        _lastReleasedSeq.reset();
        _highestSeq = -1;
        _waitKey = true;
    }
    // A late chunk of a frame already released or given up would otherwise open that frame anew.
    if (_lastReleasedSeq && seq <= *_lastReleasedSeq) return;
    // Only chunks that can still become a picture prove that video flows.
    _lastDataMs = _lastPacketMs;

    const qint64 now = nowMs();
    auto it = _frameStore.find(seq);
    if (it == _frameStore.end()) {
        // Room is made by giving up the lowest number, which is the frame that holds back all the
        // others.
        if (int(_frameStore.size()) >= kMaxFrames) _evictOldest();
        auto frame = std::make_unique<Frame>();
        frame->seq = seq;
        frame->createdMs = frame->lastChunkMs = now;
        it = _frameStore.emplace(seq, std::move(frame)).first;
        _newestFrameMs = std::max(_newestFrameMs, now);
    }
    _highestSeq = std::max(_highestSeq, seq);
    Frame &frame = *it->second;

    // True for a new frame and also for a placeholder that _advance put in for a gap: the first
    // chunk to arrive turns either into a real frame.
    if (frame.chunkCount == 0) {
        if (data->chunkCount == 0) return;
        frame.chunkCount = data->chunkCount;
        frame.timestampMs = data->timestampMs;
        frame.isKey = data->isKey;
        frame.epoch = data->hasCamEpoch ? data->camEpoch : 0;
        if (data->hasCamEpoch) {
            _epochAware = true;
            _noteEpoch(data->camEpoch);
        }
        frame.chunks.assign(size_t(frame.chunkCount), QByteArray());
        frame.filled.assign(size_t(frame.chunkCount), 0);
        frame.chunkNackMs.assign(size_t(frame.chunkCount), 0);
    }
    const int index = data->chunkIndex;
    if (index >= frame.chunkCount) return;
    if (frame.filled[size_t(index)]) {
        dupChunks += 1;
        return;
    }
    // Start codes never occur inside a unit, so a chunk shows the parameter
    // sets it holds even when it is not the frame's first: the codec is
    // known with the first chunk of a key frame, long before the frame is.
    if (!_isHevc) _noteCodec(FlvMux::detectHevcAnnexB(data->bytes, FlvMux::splitAnnexB(data->bytes)));
    // Copied, because the frame outlives the packet whose payload these bytes point into.
    frame.chunks[size_t(index)] = data->bytes.toByteArray();
    frame.filled[size_t(index)] = 1;
    frame.chunksGot += 1;
    frame.byteCount += data->bytes.size();
    frame.lastChunkMs = now;
    frame.highestChunk = std::max(frame.highestChunk, index);

    if (frame.complete()) {
        // Each completed key frame counts against the unfinished frames before it. Once two have
        // arrived, _advance stops waiting for such a frame, as the picture can restart from a key
        // frame anyway.
        if (frame.isKey) {
            for (auto &[otherSeq, other] : _frameStore) {
                if (otherSeq >= seq) break;
                if (!other->complete()) other->laterKeyFrames += 1;
            }
        }
        _advance();
    }
}

void P2pLiveReceiver::_noteEpoch(int epoch) {
    // Frames still carrying an earlier number were sent before the device acted on the request, so
    // they confirm nothing.
    if (!_camPending || epoch != _requestedEpoch) return;
    _camPending = false;
    if (_camTimer) _camTimer->stop();
    logLive(u" CAM %1 seq=%2 confirmed in %3ms (%4 resends)"_s.arg(_camera)
                .arg(_requestedEpoch)
                .arg(nowMs() - _camTapMs)
                .arg(_camResends));
}

void P2pLiveReceiver::_evictOldest() {
    if (_frameStore.empty()) return;
    auto node = _frameStore.extract(_frameStore.begin());
    _dropped(*node.mapped(), u"evict"_s, nowMs());
}

// Releases frames from the lowest number up, until the head is neither complete nor given up. A
// gap gets a placeholder as its new head: with 10 released and 13 next in store, 11 is inserted,
// and _tick asks the device for it. If 11 runs out of time, the loop goes on with a placeholder
// for 12.
void P2pLiveReceiver::_advance() {
    const qint64 now = nowMs();
    while (!_frameStore.empty() && !_stopped) {
        auto head = _frameStore.begin();
        if (_lastReleasedSeq && head->first > *_lastReleasedSeq + 1) {
            const qint64 gapSeq = *_lastReleasedSeq + 1;
            auto placeholder = std::make_unique<Frame>();
            placeholder->seq = gapSeq;
            placeholder->createdMs = placeholder->lastChunkMs = now;
            head = _frameStore.emplace(gapSeq, std::move(placeholder)).first;
        }
        Frame &frame = *head->second;
        if (frame.complete()) {
            // Taken out of the store before delivery, so that the frame stays valid whatever
            // happens to the store meanwhile.
            auto node = _frameStore.extract(head);
            _lastReleasedSeq = node.key();
            _deliver(*node.mapped());
            continue;
        }
        // A frame known not to be a key frame has 1000 ms from its creation. Key frames and
        // placeholders may take up to 4000 ms as long as chunks keep coming less than about 1000
        // ms apart. So with a chunk every 300 ms, an ordinary frame is dropped after one second
        // while a key frame goes on filling.
        const bool strict = frame.chunkCount > 0 && !frame.isKey;
        const bool timedOut = strict ? now - frame.createdMs > 1000
                                     : (now - frame.lastChunkMs > 1000 || now - frame.createdMs > 4000);
        if (timedOut) {
            auto node = _frameStore.extract(head);
            _dropped(*node.mapped(), u"timeout"_s, now);
            continue;
        }
        if (frame.laterKeyFrames >= 2) {
            auto node = _frameStore.extract(head);
            _dropped(*node.mapped(), u"gop"_s, now);
            continue;
        }
        break;
    }
}

void P2pLiveReceiver::_dropped(const Frame &frame, const QString &reason, qint64 now) {
    framesDropped += 1;
    // Later frames are predicted from the lost one and would show as garbage, so nothing more is
    // written until a key frame comes.
    _waitKey = true;
    if (!_lastReleasedSeq || *_lastReleasedSeq < frame.seq) _lastReleasedSeq = frame.seq;
    // The first 20 drops are logged one by one, then every 50th, to keep a bad connection from
    // flooding the log.
    if (framesDropped <= 20 || framesDropped % 50 == 0)
        logLive(u" drop seq=%1 %2 got=%3/%4 key=%5 age=%6ms"_s.arg(frame.seq)
                    .arg(reason)
                    .arg(frame.chunksGot)
                    .arg(frame.chunkCount)
                    .arg(logFlag(frame.isKey))
                    .arg(now - frame.createdMs));
}

void P2pLiveReceiver::_deliver(Frame &frame) {
    framesOk += 1;
    // Holds back pictures of the previous camera after a switch: while the request is pending, and
    // after its confirmation until a key frame has been written. It needs a device that sends
    // epochs and a switch that was made (epoch 0 means none). Once the request is given up the
    // filter is lifted, or the screen would stay frozen.
    const bool cameraFilter = _epochAware && _requestedEpoch != 0 && !_camGaveUp && frame.epoch != _requestedEpoch &&
                              (_camPending || _waitKey);
    const bool keyFilter = _waitKey && !frame.isKey;
    if (cameraFilter || keyFilter) {
        framesSkipped += 1;
        return;
    }
    const QByteArray bytes = frame.concat();
    if (!_isHevc) _noteCodec(FlvMux::detectHevcAnnexB(bytes, FlvMux::splitAnnexB(bytes)));
    if (!_isHevc) return;  // nothing that could start a stream
    const std::optional<QByteArray> out = *_isHevc ? _tsMuxer.onAccessUnit(bytes, frame.timestampMs, frame.isKey)
                                                   : _muxer.onAccessUnit(bytes, frame.timestampMs, frame.isKey);
    if (!out) return;
    // Cleared only when the muxer gave output. A key frame that yields none leaves the wait in
    // place, so the stream still begins with a usable one.
    if (frame.isKey) _waitKey = false;
    framesWritten += 1;
    _writeClient(*out, frame.isKey);
}

// Gives up overdue frames, then sends one acknowledgement, even when nothing is missing: it also
// carries the player's buffer, the echo delay and the totals received. Missing chunks are listed
// from the oldest frame up, to at most kMaxLAckEntries.
void P2pLiveReceiver::_tick() {
    if (_stopped || _link->isClosed()) return;
    _advance();
    // Releasing frames may have led to a stop, so the flag is read again before the link is used.
    if (_stopped) return;
    const qint64 now = nowMs();
    QList<P2pMissingChunk> missing;
    for (auto &[seq, framePtr] : _frameStore) {
        if (missing.size() >= P2pPayload::kMaxLAckEntries) break;
        Frame &frame = *framePtr;
        if (frame.complete()) continue;
        const bool isHead = seq == _frameStore.begin()->first;
        // A frame created over 300 ms before the newest is no longer asked for, unless it is the
        // head, which blocks the release of all others.
        if (frame.createdMs < _newestFrameMs - 300 && !isHead) continue;
        if (frame.chunkCount == 0) {
            if (now - frame.headerNackMs >= 100) {
                frame.headerNackMs = now;
                // The size of a placeholder is unknown, so chunk 0 is requested; its header then
                // reveals what else is missing.
                missing.append({quint32(seq), 0});
            }
            continue;
        }
        const bool newest = seq == _highestSeq;
        const int last = newest ? frame.highestChunk : frame.chunkCount - 1;
        for (int k = 0; k <= last && missing.size() < P2pPayload::kMaxLAckEntries; ++k) {
            if (frame.filled[size_t(k)]) continue;
            // Chunks of the newest frame may simply be on their way, so one is requested only when
            // three later ones have arrived or the frame has been quiet for over 30 ms. With chunk
            // 5 as the highest, a missing 2 is due at once, while a missing 3 waits. In older
            // frames every gap is due.
            const bool due = !newest || now - frame.lastChunkMs > 30 || frame.highestChunk >= k + 3;
            // One chunk is not asked for again within 100 ms, which leaves the first request time
            // to be answered.
            if (!due || now - frame.chunkNackMs[size_t(k)] < 100) continue;
            frame.chunkNackMs[size_t(k)] = now;
            missing.append({quint32(seq), quint32(k)});
        }
    }
    retxRequests += missing.size();
    _link->send(P2pPacketType::lAck,
                P2pPayload::buildLAck(playerBufferedMs(), _link->echoDelayMs(), _link->lastSeq(), missing,
                                      quint64(std::max<qint64>(_highestSeq, 0)), quint64(rxBytes),
                                      quint64(rxPackets)));
    acksSent += 1;
}

void P2pLiveReceiver::_stallTick() {
    if (_stopped) return;
    const qint64 now = nowMs();
    const qint64 gap = _lastStallTickMs == 0 ? 0 : now - _lastStallTickMs;
    _lastStallTickMs = now;
    // A tick this late means that the process itself did not run, so the silence is not blamed on
    // the path and both clocks restart. A gap of 5 s is forgiven this way; one of 30 s or more is
    // not, and the silence counts in full.
    if (gap > 2000 && gap < 30000) {
        logLive(u": app was frozen %1ms, stall clock restarted (last packet %2ms ago)"_s.arg(gap).arg(
            now - _lastPacketMs));
        _lastPacketMs = now;
        if (_lastDataMs != 0) _lastDataMs = now;
    }
    if (now - _lastPacketMs <= kPathSilentMs) {
        // Packets still arrive but none brings usable video. The flag makes this a single report,
        // whereas onPathLost below is called on each tick for as long as the silence lasts.
        if (_lastDataMs != 0 && !_noVideoReported && now - _lastDataMs > kNoVideoMs) {
            _noVideoReported = true;
            const qint64 without = now - _lastDataMs;
            logLive(u" no video for %1ms while the path is alive (keepalive only) ok=%2 written=%3"_s.arg(without)
                        .arg(framesOk)
                        .arg(framesWritten));
            if (onNoVideo) onNoVideo(without);
        }
    } else if (onPathLost) {
        onPathLost(now - _lastPacketMs);
    }
    // Either callback may have stopped the receiver.
    if (_stopped) return;

    if (_statsWritten && now - _statsMs < 2000) return;
    // The first line has no earlier one to measure from and assumes a span of 2 s.
    const qint64 span = _statsWritten ? now - _statsMs : 2000;
    const qint64 rate = span > 0 ? (rxBytes - _statsBytes) * 1000 / span : 0;
    const QString clientState = !_client ? u"-"_s : _client->started ? u"on"_s : u"wait"_s;
    QString line = u" ok=%1 drop=%2 skip=%3 %4KB/s gaps=%5 pend=%6 client=%7 rtt=%8ms cam=%9"_s.arg(framesOk)
                       .arg(framesDropped)
                       .arg(framesSkipped)
                       .arg(rate / 1024)
                       .arg(retxRequests - _statsRetx)
                       .arg(_frameStore.size())
                       .arg(clientState)
                       .arg(_link->echoDelayMs())
                       .arg(_camera);
    if (const std::optional<qint64> buffered = playerBufferedMs()) line += u" buf=%1ms"_s.arg(*buffered);
    logLive(line);
    _statsWritten = true;
    _statsMs = now;
    _statsBytes = rxBytes;
    _statsRetx = retxRequests;
}

// ---------------------------------------------------------------- camera

void P2pLiveReceiver::switchCamera(const QString &camera) {
    if (_stopped) return;
    _camera = camera;
    _waitKey = true;
    if (_camTimer) {
        _camTimer->stop();
        _camTimer->deleteLater();
        _camTimer = nullptr;
    }
    _camResends = 0;
    // Runs from 1 to 63 and round again: 0 gives 1, and 63 gives 63 % 63 + 1 = 1. It never returns
    // to 0, which stands for no switch made yet.
    _requestedEpoch = (_requestedEpoch % 63) + 1;
    _camPending = true;
    _camGaveUp = false;
    _camTapMs = nowMs();
    const int epoch = _requestedEpoch;
    _sendCam(epoch);

    _camTimer = new ClockTimer(this);
    _camTimer->setInterval(kCamResendMs);
    connect(_camTimer, &ClockTimer::timeout, this, [this, epoch] { _camTimerFired(epoch); });
    _camTimer->start();
    for (const qint64 ms : {qint64(50), qint64(100)})
        ClockTimer::singleShot(ms, this, [this, epoch] {
            // These two early repeats cover a lost first packet without waiting for the timer. A
            // shot left over from an earlier switch finds another number and does nothing.
            if (_stopped || _link->isClosed() || !_camPending || _requestedEpoch != epoch) return;
            _sendCam(epoch);
        });
    logLive(u" CAM %1 seq=%2"_s.arg(_camera).arg(epoch));
}

void P2pLiveReceiver::_sendCam(int epoch) { _link->send(P2pPacketType::cam, P2pPayload::buildCam(_camera, 0, epoch)); }

void P2pLiveReceiver::_camTimerFired(int epoch) {
    const bool current = !_stopped && !_link->isClosed() && _camPending && _requestedEpoch == epoch;
    // A device known to send epochs can confirm, so it is asked up to 33 times. For one that has
    // sent none, 10 repeats have to do, and the request then ends without being called a failure.
    const int limit = _epochAware ? 33 : 10;
    if (current && _camResends < limit) {
        _sendCam(epoch);
        _camResends += 1;
        return;
    }
    if (_camTimer && _requestedEpoch == epoch) {
        _camTimer->stop();
        // Deleted later rather than at once, because this runs inside the timer's own timeout.
        _camTimer->deleteLater();
        _camTimer = nullptr;
    }
    if (_camPending && _requestedEpoch == epoch && !_stopped) {
        _camPending = false;
        if (_epochAware) {
            _camGaveUp = true;
            logLive(u" CAM %1 seq=%2 NOT confirmed after %3ms (%4 resends)"_s.arg(_camera)
                        .arg(epoch)
                        .arg(nowMs() - _camTapMs)
                        .arg(_camResends));
        }
    }
}

// ---------------------------------------------------------------- player side

void P2pLiveReceiver::_onHttp(const LoopbackStreamRequest &request) {
    QTcpSocket *socket = request.socket;
    if (_stopped) {
        LoopbackStreamServer::answer(socket, 410);
        return;
    }
    // Only the container of the stream's codec is served, and nothing before
    // a frame has named the codec.
    const bool hevc = _isHevc.value_or(false);
    const QByteArrayView served = !_isHevc ? QByteArrayView() : hevc ? "/live.ts" : "/live.flv";
    if (request.method != "GET" || served.isEmpty() || request.path != served) {
        LoopbackStreamServer::answer(socket, 404);
        return;
    }
    if (_attaching) {
        LoopbackStreamServer::answer(socket, 409);
        logLive(u" second client refused (409, another one is attaching)"_s);
        return;
    }
    if (std::shared_ptr<Client> current = _client) _detach(current, u"replaced by a new player connection"_s);

    // The connection is ours from here on: the head goes out first, and the
    // player counts as attached once it has left.
    _attaching = true;
    socket->setParent(this);
    socket->write(LoopbackStreamServer::chunkedHead(hevc ? "video/mp2t" : "video/x-flv",
                                                    {{"cache-control", "no-cache"}, {"connection", "keep-alive"}}));
    // Shared handles, because finishAttach must cut both connections but is created before they
    // exist. Whichever fires first, flushed head or socket error, thereby disarms the other.
    auto attached = std::make_shared<QMetaObject::Connection>();
    auto failed = std::make_shared<QMetaObject::Connection>();
    auto finishAttach = [this, socket, attached, failed, hevc](const std::optional<QString> &error) {
        QObject::disconnect(*attached);
        QObject::disconnect(*failed);
        _attaching = false;
        if (error) {
            logLive(u" detachSocket failed: "_s + *error);
            socket->abort();
            socket->deleteLater();
            return;
        }
        // The receiver may have been stopped, or a client set, while the head was on its way; this
        // connection is then surplus.
        if (_client || _stopped) {
            socket->abort();
            socket->deleteLater();
            return;
        }
        auto client = std::make_shared<Client>();
        client->socket = socket;
        _client = client;
        // The socket's handlers hold the client weakly, so they do not keep a detached one alive
        // and do nothing once it is gone.
        const std::weak_ptr<Client> weak = client;
        // Whatever the player still sends is read and thrown away, so that it does not pile up in
        // the socket's buffer.
        connect(socket, &QTcpSocket::readyRead, this, [socket] { socket->readAll(); });
        connect(socket, &QTcpSocket::disconnected, this, [this, weak] {
            if (std::shared_ptr<Client> c = weak.lock()) _detach(c, u"closed by player"_s);
        });
        connect(socket, &QTcpSocket::errorOccurred, this, [this, weak](QAbstractSocket::SocketError) {
            std::shared_ptr<Client> c = weak.lock();
            if (!c || !c->socket) return;
            const QString text = c->socket->errorString();
            if (c->closed && !c->ended) {
                // The orderly close's last flush failed: nothing left to say.
                c->ended = true;
                return;
            }
            _detach(c, (c->writing ? u"write "_s : u"read "_s) + text);
        });
        connect(socket, &QTcpSocket::bytesWritten, this, [this, weak] {
            std::shared_ptr<Client> c = weak.lock();
            if (c && c->writing && c->socket && c->socket->bytesToWrite() == 0) _onFlushed(c);
        });
        bool config = false;
        if (hevc) {
            // The program tables; the parameter sets come with the key frame.
            _add(client, _tsMuxer.prologue());
            config = _tsMuxer.parameterSetsKnown();
        } else {
            const std::optional<QByteArray> prologue = _muxer.prologue();
            // Used when the parameter sets are not known yet: the body still begins with a header,
            // and the rest follows with the media.
            static const QByteArray bareHeader = QByteArray::fromHex("464c5601010000000900000000");
            _add(client, prologue ? *prologue : bareHeader);
            config = prologue.has_value();
        }
        logLive(u" client attached from %1 config=%2"_s.arg(socket->peerPort()).arg(logFlag(config)));
    };
    *attached = connect(socket, &QTcpSocket::bytesWritten, this, [socket, finishAttach] {
        if (socket->bytesToWrite() == 0) finishAttach(std::nullopt);
    });
    *failed = connect(socket, &QTcpSocket::errorOccurred, this,
                      [socket, finishAttach](QAbstractSocket::SocketError) { finishAttach(socket->errorString()); });
}

void P2pLiveReceiver::_writeClient(const QByteArray &tags, bool isKey) {
    const std::shared_ptr<Client> client = _client;
    if (!client || client->closed) return;
    if (!client->started) {
        // A player cannot begin in the middle of a group of pictures, so a new client gets nothing
        // until the next key frame. That frame's time becomes the zero point for the buffer
        // estimate.
        if (!isKey) return;
        client->started = true;
        client->firstMediaMs = _mediaTimeMs();
    }
    client->lastMediaMs = _mediaTimeMs();
    _add(client, tags);
}

// Wraps the bytes as one HTTP chunk: size line, data, line end. While the socket is busy the
// wrapped chunk joins the queue, so queued bytes can later be written as they are. A queue beyond
// kMaxClientQueue means that the player has stopped reading, and the client is cut off rather than
// left to use up memory.
void P2pLiveReceiver::_add(const std::shared_ptr<Client> &client, const QByteArray &bytes) {
    if (client->closed || bytes.isEmpty()) return;
    client->outBytes += bytes.size();
    const QByteArray sizeLine = LoopbackStreamServer::chunkSizeLine(bytes.size());
    if (client->writing) {
        client->queue += sizeLine;
        client->queue += bytes;
        client->queue += LoopbackStreamServer::crlf();
        if (client->queue.size() > kMaxClientQueue) {
            logLive(u" client stuck (%1KB queued), dropping it"_s.arg(client->queue.size() / 1024));
            _detach(client, u"stuck"_s);
        }
        return;
    }
    _write(client, {sizeLine, bytes, LoopbackStreamServer::crlf()});
}

void P2pLiveReceiver::_write(const std::shared_ptr<Client> &client, const QList<QByteArray> &pieces) {
    QTcpSocket *socket = client->socket;
    if (!socket) {
        _detach(client, u"add socket gone"_s);
        return;
    }
    for (const QByteArray &piece : pieces) {
        if (socket->write(piece) < 0) {
            _detach(client, u"add "_s + socket->errorString());
            return;
        }
    }
    // Stays set until bytesWritten finds the socket empty, which leads to _onFlushed.
    client->writing = true;
}

// Sends everything queued meanwhile in one write, or, if the client was closed in between,
// completes the orderly close.
void P2pLiveReceiver::_onFlushed(const std::shared_ptr<Client> &client) {
    client->writing = false;
    if (client->closed) {
        _finish(client);
        return;
    }
    if (!client->queue.isEmpty()) _write(client, {std::exchange(client->queue, QByteArray())});
}

// The abrupt end, for errors, stuck or replaced players: queued data is discarded and the socket
// aborted. A second call does nothing.
void P2pLiveReceiver::_detach(const std::shared_ptr<Client> &clientRef, const QString &reason) {
    // The caller may hand in the current client itself, which is forgotten below.
    const std::shared_ptr<Client> client = clientRef;
    if (client->closed) return;
    client->closed = true;
    client->ended = true;
    if (_client == client) _client.reset();
    client->queue.clear();
    if (QTcpSocket *socket = client->socket) {
        // Cut before the abort, whose disconnected signal would otherwise come straight back into
        // this receiver.
        disconnect(socket, nullptr, this, nullptr);
        socket->abort();
        socket->deleteLater();
    }
    logLive(u" client detached (%1) out=%2KB"_s.arg(reason).arg(client->outBytes / 1024));
}

// The orderly end: what is queued is dropped, but bytes already handed to the socket may leave. If
// some are still under way, _onFlushed calls _finish later.
void P2pLiveReceiver::_closeClient(const std::shared_ptr<Client> &clientRef) {
    const std::shared_ptr<Client> client = clientRef;
    if (client->closed) return;
    client->closed = true;
    if (_client == client) _client.reset();
    client->queue.clear();
    if (!client->writing) _finish(client);
}

void P2pLiveReceiver::_finish(const std::shared_ptr<Client> &client) {
    if (client->ended) return;
    client->ended = true;
    QTcpSocket *socket = client->socket;
    if (!socket) return;
    // The socket outlives the receiver by the 2 s it may take the last chunk
    // to leave; then it goes whatever the player did.
    disconnect(socket, nullptr, this, nullptr);
    socket->setParent(nullptr);
    // The closing chunk tells the player that the stream ended on purpose and was not cut off.
    socket->write(LoopbackStreamServer::chunkEnd());
    socket->disconnectFromHost();
    ClockTimer::singleShot(2000, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
}

void P2pLiveReceiver::notePlayerPos(qint64 positionMs) {
    if (!_client || _client->closed || positionMs < 0) return;
    // The position is tied to the client it was noted for, so after a reconnect the old player's
    // position is not applied to the new stream.
    _noteClient = _client;
    _notePosMs = positionMs;
    _noteAtMs = nowMs();
}

// Estimates how much media the player still has in hand: the time span fed to it minus its
// position, moved on by the time since it was noted. With 12000 ms fed and position 9000 noted 500
// ms ago, 2500 ms remain. There is no estimate before the first key frame, for another client's
// note, or for one older than 5 s; a player ahead of the feed gives 0.
std::optional<qint64> P2pLiveReceiver::playerBufferedMs() const {
    if (!_client || _client->closed || !_client->started || !_client->firstMediaMs) return std::nullopt;
    if (_noteClient.lock() != _client) return std::nullopt;
    const qint64 now = nowMs();
    if (now - _noteAtMs > 5000) return std::nullopt;
    const qint64 fed = _client->lastMediaMs - *_client->firstMediaMs;
    const qint64 played = _notePosMs + (now - _noteAtMs);
    return played < fed ? fed - played : 0;
}

// The span of media written to the current client, by stream time and not by the clock; it needs
// no position from the player.
std::optional<qint64> P2pLiveReceiver::clientFedMs() const {
    if (!_client || _client->closed || !_client->firstMediaMs) return std::nullopt;
    return _client->lastMediaMs - *_client->firstMediaMs;
}

#include "p2p_live_receiver.moc"

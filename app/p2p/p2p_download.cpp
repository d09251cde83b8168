/*
 * Fetches one file from a device over a packet session and passes the whole of it to a commit
 * hook. run drives the steps in order: gate check, size limit, opening the session, settling the
 * size, receive, then naming and writing the file. receive wraps a Transfer, which reacts to the
 * session's packets and to timers, gathers chunks in one buffer and acknowledges them with lists
 * of gaps. The session and the statistics belong to run and must outlive the Transfer, which holds
 * plain pointers to both. Failures travel as exceptions.
 */
#include "p2p/p2p_download.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/error_guard.h"
#include "models/device_storage_source.h"
#include "p2p/p2p_gate.h"
#include "p2p/p2p_session.h"

#include <QHostAddress>
#include <QStringList>
#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <unordered_map>

using namespace Qt::Literals::StringLiterals;

namespace {

// Clamped at zero, so a duration is never negative.
qint64 elapsedSince(qint64 startMs) {
    return std::max<qint64>(0, AppClock::monotonicMs() - startMs);
}

// The state of one transfer, from the first `start` to finish. Completion is
// announced through the event loop, never from inside the packet handler or a
// timer, so the awaiting coroutine never resumes under them.
class Transfer : public QObject {
    Q_OBJECT
public:
    // The chunk count is rounded up: with 1024-byte chunks, 2500 bytes give (2500 + 1023) / 1024 =
    // 3. The size must be at least 1 and within the download limit; run checks both before it gets
    // here.
    Transfer(P2pSession *session, qint64 size, std::function<bool()> isCancelled, P2pDownloadProgress onProgress,
             P2pDownloadStats *stats)
        : _session(session), _size(size), _chunkCount(std::uint32_t((size + P2pDownload::kChunkBytes - 1) /
                                                                    P2pDownload::kChunkBytes)),
          _isCancelled(std::move(isCancelled)), _onProgress(std::move(onProgress)), _stats(stats) {}

    ~Transfer() override { stopAll(); }

    // Read by receive once the wait is over. A null error together with finished means the file is
    // complete.
    bool finished = false;
    std::exception_ptr error;

    // The buffer has its full size from the start, so chunks can land in any order. The
    // subscription is made before the first start packet goes out, so an early answer has a
    // listener.
    void begin() {
        _buffer = QByteArray(_size, '\0');
        _have.assign(_chunkCount, 0);
        _t0 = AppClock::monotonicMs();
        _subscription = connect(_session, &P2pSession::packets, this, &Transfer::onPacket);
        _session->send(P2pPacketType::start);
        _startTick.setInterval(P2pDownload::kStartTickMs);
        connect(&_startTick, &ClockTimer::timeout, this, &Transfer::onStartTick);
        _startTick.start();
        _ackTick.setInterval(P2pDownload::kAckTickMs);
        // Acknowledges on a timer as well as by packet count, so the device still learns of gaps
        // when few packets arrive. Quiet before the first data packet and after the last missing
        // chunk.
        connect(&_ackTick, &ClockTimer::timeout, this, [this] {
            if (_started && !_done) sendAck();
        });
        _ackTick.start();
        _watchdog.setInterval(P2pDownload::kWatchdogMs);
        connect(&_watchdog, &ClockTimer::timeout, this, &Transfer::onWatchdog);
        _watchdog.start();
    }

    // The buffer, with the statistics of a completed transfer filled in.
    QByteArray takeBuffer() {
        const qint64 ms = elapsed();
        _stats->bytes = _size;
        _stats->ms = ms;
        // KB per second over the time since begin: 2048000 bytes in 1000 ms give 2000. Under one
        // millisecond the rate is 0, which avoids a division by zero.
        _stats->kbps = ms >= 1 ? _size * 1000 / ms / 1024 : 0;
        if (_onProgress) _onProgress(_size, _size);
        return std::move(_buffer);
    }

signals:
    void completed();

private:
    qint64 elapsed() const { return elapsedSince(_t0); }

    // The bytes chunk `index` holds: 1024, or what is left for the last one.
    qint64 slotBytes(std::uint32_t index) const {
        // For 2500 bytes, chunk 2 holds min(1024, 2500 - 2048) = 452. The index must be below the
        // chunk count, or the result would not be positive.
        return std::min<qint64>(P2pDownload::kChunkBytes, _size - qint64(index) * P2pDownload::kChunkBytes);
    }

    // The first outcome wins; later calls change nothing. Everything is stopped before the signal
    // is queued, so no timer or packet acts on the transfer in between. The queued call is bound
    // to this object and is dropped if the object is destroyed first.
    void finish(std::exception_ptr failure) {
        if (finished) return;
        finished = true;
        error = std::move(failure);
        stopAll();
        QMetaObject::invokeMethod(this, [this] { emit completed(); }, Qt::QueuedConnection);
    }

    // Reached from finish and again from the destructor, so it has to tolerate timers that were
    // never started or are already stopped.
    void stopAll() {
        _startTick.stop();
        _ackTick.stop();
        _watchdog.stop();
        _doneRepeat.stop();
        _doneLast.stop();
        QObject::disconnect(_subscription);
    }

    // Repeats start at each tick until a data packet arrives; a hello alone does not end the
    // repeats. Once the waiting time is over, the transfer fails.
    void onStartTick() {
        if (_started) return;
        if (elapsed() <= P2pDownload::kStartWaitMs) {
            _session->send(P2pPacketType::start);
            return;
        }
        // The device never began: nothing to tell it.
        finish(std::make_exception_ptr(P2pFailure(u"start_timeout"_s)));
    }

    // Cancellation is polled here, so it takes effect at the next tick, even before any data has
    // come. The abort is sent ahead of finish, so the device is told to stop.
    void onWatchdog() {
        if (_isCancelled && _isCancelled()) {
            abortWith(P2pPayload::kAbortCancelled);
            finish(std::make_exception_ptr(DownloadCancelledException()));
            return;
        }
        // Any packet refreshes the last-received time, not just data. Before the first data packet
        // this check is off, because onStartTick limits that wait.
        if (_started && elapsed() - _lastRx > P2pDownload::kDataSilenceMs) {
            abortWith(P2pPayload::kAbortTimedOut);
            finish(std::make_exception_ptr(
                P2pFailure(u"data_timeout"_s, u"cum=%1/%2"_s.arg(_contiguous).arg(_chunkCount))));
        }
    }

    void abortWith(std::uint8_t reason) {
        const char payload = char(reason);
        _session->send(P2pPacketType::abort, QByteArrayView(&payload, 1));
    }

    void onPacket(const P2pPacket &packet) {
        if (finished) return;
        // Kept as milliseconds since begin, the same scale the watchdog compares it with.
        _lastRx = elapsed();
        switch (P2pPacketType(packet.type)) {
        case P2pPacketType::hello:
            _session->send(P2pPacketType::helloAck);
            break;
        case P2pPacketType::data:
            onData(packet.payload);
            break;
        case P2pPacketType::fin:
            // Raising the known end exposes chunks lost at the tail. If the highest chunk seen is
            // 7, the known end is 8; a fin with count 10 makes chunks 8 and 9 show up as missing
            // in the ack below. The value never shrinks, and a count beyond the file is ignored.
            if (const std::optional<std::uint32_t> count = P2pPayload::parseFin(packet.payload)) {
                if (*count > _knownEnd && *count <= _chunkCount) _knownEnd = *count;
            }
            sendAck();
            break;
        case P2pPacketType::abort: {
            const std::optional<std::uint8_t> reason = P2pPayload::parseAbort(packet.payload);
            const QString reasonText = reason ? QString::number(*reason) : u"null"_s;
            if (_done) {
                // Every chunk is held and `done` is out: the file is whole and
                // the user's. A device that stops here has merely stopped
                // listening; the repeats of `done` would go nowhere.
                appPrint(u"[P2P] get abort %1 after done: file complete"_s.arg(reasonText));
                finish(nullptr);
                break;
            }
            // Before completion an abort from the device is a failure, and no abort is sent back.
            finish(std::make_exception_ptr(P2pFailure(u"peer_abort"_s, reasonText)));
            break;
        }
        default:
            break;
        }
    }

    void onData(const QByteArray &payload) {
        const std::optional<P2pData> data = P2pPayload::parseData(payload);
        // The index is checked before it is used for the buffer or the flags. A packet dropped
        // here does not count as the start of data either.
        if (!data || data->chunkIndex >= _chunkCount) return;
        const std::uint32_t index = data->chunkIndex;
        const qint64 slot = slotBytes(index);
        const qint64 length = data->bytes.size();
        // The first data packet with a valid index ends the start repeats, even if its chunk is
        // rejected just below.
        if (!_started) {
            _started = true;
            _startTick.stop();
        }
        if (length < slot) {
            // Copied as it came, the rest of its place would stay zero in a
            // file reported whole. Not counted, so the device sees it missing.
            const int rejects = ++_rejects[index];
            appPrint(u"[P2P] get chunk rejected idx=%1 len=%2 want=%3 n=%4"_s.arg(index).arg(length).arg(slot).arg(
                rejects));
            // Rejects are counted per chunk, so scattered short packets do not add up. One chunk
            // that keeps coming too short ends the transfer, since it could never be filled.
            if (rejects >= P2pDownload::kMaxChunkRejects) {
                abortWith(P2pPayload::kAbortBadSize);
                finish(std::make_exception_ptr(
                    P2pFailure(u"bad_chunk"_s, u"idx=%1 len=%2 want=%3"_s.arg(index).arg(length).arg(slot))));
            }
            return;
        }
        // Counts duplicates too, and the byte total takes the length as received. Both can
        // therefore exceed what the file itself needs.
        ++_stats->rx;
        _rxBytes += length;
        if (_have[index]) {
            ++_stats->dup;
        } else {
            // A longer chunk is cut to its place.
            std::memcpy(_buffer.data() + qint64(index) * P2pDownload::kChunkBytes, data->bytes.data(), size_t(slot));
            // Marked after the copy, so a set flag means the bytes are in the buffer. The counters
            // follow from the flags: holding chunks 0, 1 and 3 gives contiguous 2 and known end 4;
            // when chunk 2 arrives, contiguous jumps to 4.
            _have[index] = 1;
            ++_got;
            if (index + 1 > _knownEnd) _knownEnd = index + 1;
            while (_contiguous < _chunkCount && _have[_contiguous]) ++_contiguous;
        }
        // Duplicates count towards this as well, so a device that resends held chunks soon gets a
        // fresh ack. sendAck resets the counter.
        if (++_sinceAck >= P2pDownload::kAckEveryPackets) sendAck();

        const qint64 now = elapsed();
        if (now - _lastProgress >= P2pDownload::kProgressEveryMs) {
            _lastProgress = now;
            // Chunks are counted at full length, so the product can overshoot: 3 chunks of a
            // 2500-byte file give 3072, which is cut to 2500.
            if (_onProgress) _onProgress(std::min<qint64>(_size, qint64(_got) * P2pDownload::kChunkBytes), _size);
        }
        if (now - _lastLog >= P2pDownload::kLogEveryMs) {
            _lastLog = now;
            // An average since begin, not the rate since the last log line.
            const qint64 rate = now >= 1 ? _rxBytes * 1000 / now / 1024 : 0;
            appPrint(u"[P2P] get cum=%1/%2 got=%3 max=%4 %5KB/s rx=%6 dup=%7 gaps=%8"_s.arg(_contiguous)
                         .arg(_chunkCount)
                         .arg(_got)
                         .arg(_knownEnd)
                         .arg(rate)
                         .arg(_stats->rx)
                         .arg(_stats->dup)
                         .arg(_stats->rtx));
        }

        // Entered once, when the last missing chunk arrives; _done keeps later duplicates from
        // connecting the timers again. The done packet goes out now, after one repeat interval and
        // after two, so a single lost packet does not leave the device waiting. The last one
        // finishes the transfer without needing an answer.
        if (_got == _chunkCount && !_done) {
            _done = true;
            _session->send(P2pPacketType::done);
            _doneRepeat.setSingleShot(true);
            connect(&_doneRepeat, &ClockTimer::timeout, this, [this] { _session->send(P2pPacketType::done); });
            _doneRepeat.start(P2pDownload::kDoneRepeatMs);
            _doneLast.setSingleShot(true);
            connect(&_doneLast, &ClockTimer::timeout, this, [this] {
                _session->send(P2pPacketType::done);
                finish(nullptr);
            });
            _doneLast.start(2 * P2pDownload::kDoneRepeatMs);
        }
    }

    // Tells the device how far the file is whole, which runs are missing below the known end, and
    // the running totals.
    void sendAck() {
        if (_session->closed) return;
        const QList<P2pMissingRun> runs = P2pDownload::missingRuns(_have, _contiguous, _knownEnd);
        // Adds the runs listed in this ack, so one gap that stays open through three acks adds 3,
        // whatever number of chunks it spans.
        _stats->rtx += runs.size();
        _session->send(P2pPacketType::ack,
                       P2pPayload::buildAck(_contiguous, _session->echoDelayMs(), _session->lastSeq, runs, _knownEnd,
                                            std::uint64_t(_rxBytes), std::uint64_t(_stats->rx)));
        _sinceAck = 0;
    }

    // Not owned; the caller keeps it alive until the transfer is destroyed.
    P2pSession *_session;
    const qint64 _size;
    const std::uint32_t _chunkCount;
    std::function<bool()> _isCancelled;
    P2pDownloadProgress _onProgress;
    // The caller's object, updated while packets arrive, so a failed transfer still leaves its
    // counts for the report.
    P2pDownloadStats *_stats;

    QByteArray _buffer;
    // One byte per chunk, 1 once its bytes are in the buffer.
    std::vector<std::uint8_t> _have;
    std::uint32_t _got = 0;
    // Chunks below this index are all held; the search for gaps starts here.
    std::uint32_t _contiguous = 0;
    // One past the highest chunk known to exist, from data received or from fin. Chunks at or
    // above it are not reported missing, as they may simply not have been sent yet.
    std::uint32_t _knownEnd = 0;
    qint64 _rxBytes = 0;
    int _sinceAck = 0;
    bool _started = false;
    bool _done = false;
    qint64 _t0 = 0;
    qint64 _lastRx = 0;
    qint64 _lastProgress = 0;
    qint64 _lastLog = 0;
    std::unordered_map<std::uint32_t, int> _rejects;
    ClockTimer _startTick;
    ClockTimer _ackTick;
    ClockTimer _watchdog;
    ClockTimer _doneRepeat;
    ClockTimer _doneLast;
    QMetaObject::Connection _subscription;
};

// The outcome row: the base (session statistics) and then the download's
// own keys in their fixed order.
struct Reporter {
    QString uid;
    qint64 listedSize = 0;
    qint64 t0 = 0;
    bool appV6 = false;
    bool mcuV6 = false;
    OrderedJson base = OrderedJson::object();
    std::function<QCoro::Task<>(QString, OrderedJson)> post;

    void operator()(const QString &result, const QString &reason, const P2pDownloadStats *stats = nullptr) const {
        // Works on a copy, so the base stays as it was; a base that is not an object is replaced
        // by an empty one.
        OrderedJson row = base.isObject() ? base : OrderedJson::object();
        row.insert(u"kind"_s, u"get"_s);
        row.insert(u"result"_s, result);
        row.insert(u"reason"_s, reason);
        row.insert(u"app_v6"_s, appV6);
        row.insert(u"mcu_v6"_s, mcuV6);
        row.insert(u"size"_s, listedSize);
        row.insert(u"ms"_s, elapsedSince(t0));
        // Outcomes decided before any transfer pass no statistics, and their rows lack these keys.
        if (stats) {
            row.insert(u"bytes"_s, stats->bytes);
            row.insert(u"kbps"_s, stats->kbps);
            row.insert(u"rtx"_s, stats->rtx);
            row.insert(u"dup"_s, stats->dup);
        }
        // Started detached, so the download neither waits for the post nor depends on its result.
        if (post) startDetached(post(uid, std::move(row)));
    }
};

}  // namespace

qint64 P2pDownload::_asInt(const OrderedJson &value) {
    if (value.isInteger()) return value.toInteger();
    if (value.isDouble()) {
        // Written as a negated range test so that NaN, which fails both comparisons, also gives 0.
        // The check comes before the cast because converting a double outside the integer range is
        // undefined. A fraction is cut off: 12.9 becomes 12.
        const double d = value.toDouble();
        // Beyond what an integer holds is no size either.
        if (!(d > -9.2e18 && d < 9.2e18)) return 0;
        return qint64(d);
    }
    QString text;
    if (value.isString()) text = value.toString();
    else if (value.isBool()) text = value.toBool() ? u"true"_s : u"false"_s;
    else if (!value.isNull()) text = QString::fromUtf8(value.toJson());
    bool ok = false;
    // The whole trimmed text must be a decimal integer: " 4096 " gives 4096, while "12.5", "true"
    // and the empty text of a null give 0.
    const qint64 n = text.trimmed().toLongLong(&ok, 10);
    return ok ? n : 0;
}

// Lists gaps from the lowest index up, as first chunk and length. With flags 1,1,0,0,1,0,
// contiguous 2 and known end 6, the result is {2,2} and {5,1}. A gap longer than the run limit is
// split into adjacent runs, and the list stops at the number of runs an ack can carry.
QList<P2pMissingRun> P2pDownload::missingRuns(const std::vector<std::uint8_t> &have, std::uint32_t contiguous,
                                              std::uint32_t knownEnd) {
    QList<P2pMissingRun> runs;
    // Bounded by the flag array, so a known end that is too large cannot read past it.
    const std::uint32_t end = std::min<std::uint64_t>(knownEnd, have.size());
    std::uint32_t i = contiguous;
    while (i < end && runs.size() < P2pPayload::kMaxAckRuns) {
        if (have[i]) {
            ++i;
            continue;
        }
        const std::uint32_t first = i;
        while (i < end && !have[i] && i - first < std::uint32_t(kMaxRunLength)) ++i;
        runs.append({first, i - first});
    }
    return runs;
}

QCoro::Task<QByteArray> P2pDownload::receive(P2pSession *session, qint64 size, std::function<bool()> isCancelled,
                                             P2pDownloadProgress onProgress, P2pDownloadStats *stats) {
    auto transfer = std::make_unique<Transfer>(session, size, std::move(isCancelled), std::move(onProgress), stats);
    transfer->begin();
    // If the transfer has already finished, waiting is skipped. Otherwise the signal comes through
    // the event loop, so it cannot fire between begin and the wait.
    if (!transfer->finished) {
        auto completing = qCoro(transfer.get(), &Transfer::completed);
        co_await std::move(completing);
    }
    // Either way out destroys the transfer, which stops its timers and drops the packet
    // subscription before the caller goes on.
    if (transfer->error) std::rethrow_exception(transfer->error);
    co_return transfer->takeBuffer();
}

QCoro::Task<QString> P2pDownload::run(std::shared_ptr<DownloadCancelToken> token, std::function<bool()> isCancelled,
                                      MediaFilelistItem item, P2pDownloadProgress onProgress, QString uid,
                                      P2pDownloadHooks hooks) {
    Reporter report;
    report.uid = uid;
    report.listedSize = item.size;
    report.t0 = AppClock::monotonicMs();
    report.post = hooks.report;
    const QString src = item.source == DeviceStorageSource::tf ? u"tf"_s : u"usb"_s;

    auto checking = P2pGate::check(uid);
    const P2pGateResult gate = co_await std::move(checking);
    report.appV6 = gate.appV6;
    report.mcuV6 = gate.mcuV6;
    if (!gate.ok) {
        appPrint(u"[P2P] skip %1 app_v6=%2 mcu_v6=%3"_s.arg(gate.reason, logFlag(gate.appV6), logFlag(gate.mcuV6)));
        report(u"skip"_s, gate.reason);
        throw P2pFailure(gate.reason);
    }
    // This tests the listed size, before a session is opened; the size the device answers with is
    // tested again later.
    if (item.size > kMaxBytes) {
        report(u"skip"_s, u"skip_too_big"_s);
        throw P2pFailure(u"skip_too_big"_s);
    }

    const std::function<bool()> wanted = isCancelled;
    // Combines both ways of cancelling. The captures are copies, so the function stays valid
    // wherever it is passed; the opening and the transfer both poll it.
    const std::function<bool()> cancelled = [token, wanted] {
        return (token && token->cancelled) || (wanted && wanted());
    };
    P2pSessionOptions options;
    options.isCancelled = cancelled;
    options.kind = u"get"_s;
    for (const QHostAddress &a : gate.v6Addresses) options.v6Addresses << a.toString();
    options.uid = uid;
    options.mqtt = hooks.mqttSessionFor ? hooks.mqttSessionFor(uid) : nullptr;
    options.v6Interfaces = P2pGate::ifaceSummary();
    options.src = src;
    options.path = item.path;
    options.size = item.size;

    std::unique_ptr<P2pSession> session;
    try {
        auto opening = P2pSession::open(std::move(options));
        session = co_await std::move(opening);
    } catch (const P2pFailure &failure) {
        // No session exists to take statistics from, so the row is built on those carried by the
        // exception.
        report.base = failure.stats;
        report(u"fail"_s, failure.code);
        throw;
    }
    report.base = session->stats;

    // The device's answer takes precedence over the listed size: listed 5000 and answered 6000
    // means 6000 bytes are expected. A missing, unreadable or non-positive answer falls back to
    // the listing.
    qint64 size = _asInt(session->answer.value(u"size"_s));
    if (size < 1) size = item.size;
    // Must come before receive, which allocates a buffer of this size and derives the chunk count
    // from it. No Transfer exists yet, so the abort is sent from here.
    if (size <= 0 || size > kMaxBytes) {
        const char reason = char(P2pPayload::kAbortBadSize);
        session->send(P2pPacketType::abort, QByteArrayView(&reason, 1));
        session->close();
        report(u"fail"_s, u"bad_size"_s);
        throw P2pFailure(u"bad_size"_s, QString::number(size));
    }

    P2pDownloadStats stats;
    QByteArray buffer;
    std::exception_ptr failed;
    // The exception is kept rather than handled here, so the session is closed on success and
    // failure alike before anything is reported.
    try {
        auto receiving = receive(session.get(), size, cancelled, onProgress, &stats);
        buffer = co_await std::move(receiving);
    } catch (...) {
        failed = std::current_exception();
    }
    session->close();
    if (failed) {
        // Rethrown just to sort it by type for the row; the original exception is then passed on
        // to the caller unchanged.
        try {
            std::rethrow_exception(failed);
        } catch (const P2pFailure &failure) {
            report(u"fail"_s, failure.code, &stats);
        } catch (const DownloadCancelledException &) {
            report(u"fail"_s, u"cancelled"_s, &stats);
        } catch (...) {
        }
        std::rethrow_exception(failed);
    }

    DeviceMediaAsset asset;
    asset.source = item.source;
    asset.path = item.path;
    asset.fileName = item.name;
    // The size settled with the device, which may differ from the listed one.
    asset.totalSize = size;
    QString file;
    std::optional<QString> writeError;
    // A missing hook, a failed naming and a failed commit all end up as the same write_error, with
    // the message kept as detail.
    try {
        if (!hooks.localFileForName || !hooks.commit) throw AppException(u"no place to write to"_s);
        auto naming = hooks.localFileForName(uid, item.name);
        file = co_await std::move(naming);
        // Written through the hub's commit: a temporary name renamed into
        // place when whole, so a failure removes only what this download
        // made and an earlier good copy stays.
        hooks.commit(file, buffer, asset, uid);
    } catch (...) {
        writeError = errorMessage(std::current_exception());
    }
    if (writeError) {
        report(u"fail"_s, u"write_error"_s, &stats);
        throw P2pFailure(u"write_error"_s, *writeError);
    }

    // Replaces the transfer time with that of the whole run, including gate check, opening and
    // writing. The rate still refers to the transfer alone, so bytes divided by ms need not match
    // it.
    stats.ms = elapsedSince(report.t0);
    appPrint(u"[P2P] get done bytes=%1 ms=%2 kbps=%3 rx=%4 dup=%5 gaps=%6 file=%7"_s.arg(stats.bytes)
                 .arg(stats.ms)
                 .arg(stats.kbps)
                 .arg(stats.rx)
                 .arg(stats.dup)
                 .arg(stats.rtx)
                 .arg(file));
    report(u"ok"_s, u"ok"_s, &stats);
    co_return file;
}

#include "p2p_download.moc"

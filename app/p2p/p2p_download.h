#pragma once

// One file fetched from a device over a peer-to-peer session of kind "get":
// held in memory, acknowledged selectively while it arrives, then put into
// the downloads folder with its sidecar, and the outcome reported to the
// cloud. What it needs of the hub (naming, commit, report, the device's MQTT
// session) is handed in by its caller.

#include "core/ordered_json.h"
#include "core/transfer_errors.h"
#include "models/device_media_asset.h"
#include "models/media_filelist.h"
#include "p2p/p2p_packet.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class AppMqttSession;
class P2pSession;

// Counters of one transfer: made by run, filled by receive.
struct P2pDownloadStats {
    qint64 bytes = 0;  // the file size, once complete
    qint64 ms = 0;     // receive's milliseconds; run then puts its own in
    qint64 kbps = 0;   // KiB per second of receive
    qint64 rx = 0;     // data packets with an index inside the file (duplicates included)
    qint64 dup = 0;    // data packets for a chunk already held
    qint64 rtx = 0;    // missing runs sent in acks, over all acks
};

// What the download takes from the layers above it.
struct P2pDownloadHooks {
    // The device's registered MQTT session, or none.
    std::function<AppMqttSession *(const QString &uid)> mqttSessionFor;
    // The one naming routine of writers: the local file that device `uid`'s
    // file `name` is written to.
    std::function<QCoro::Task<QString>(QString uid, QString name)> localFileForName;
    // Puts the received bytes in place as `file`, with the sidecar of
    // `asset` marked as a peer-to-peer download; only temporary files are
    // removed when it fails, which it raises.
    std::function<void(const QString &file, const QByteArray &bytes, const DeviceMediaAsset &asset,
                       const QString &uid)>
        commit;
    // Posts one outcome row; logs and never raises. Not awaited.
    std::function<QCoro::Task<>(QString uid, OrderedJson report)> report;
};

// Bytes received so far and the total.
using P2pDownloadProgress = std::function<void(qint64 received, qint64 total)>;

class P2pDownload final {
public:
    P2pDownload() = delete;

    static constexpr qint64 kMaxBytes = 134'217'728;  // 128 MiB, held in memory whole
    static constexpr qint64 kChunkBytes = 1024;
    static constexpr qint64 kStartTickMs = 200;
    static constexpr qint64 kStartWaitMs = 6000;
    static constexpr qint64 kAckTickMs = 20;
    static constexpr int kAckEveryPackets = 32;
    static constexpr qint64 kWatchdogMs = 250;
    static constexpr qint64 kDataSilenceMs = 8000;
    static constexpr qint64 kProgressEveryMs = 100;
    static constexpr qint64 kLogEveryMs = 2000;
    static constexpr qint64 kDoneRepeatMs = 50;
    static constexpr int kMaxRunLength = 65535;
    // A chunk shorter than its place is refused; this many refusals of one
    // index end the transfer ("bad_chunk").
    static constexpr int kMaxChunkRejects = 3;

    // Fetches `item` and gives the written local file. Raises P2pFailure
    // (with the code also reported) or DownloadCancelledException.
    // `isCancelled` is true once the caller no longer wants the file; the
    // token's flag stops the download too.
    static QCoro::Task<QString> run(std::shared_ptr<DownloadCancelToken> token, std::function<bool()> isCancelled,
                                    MediaFilelistItem item, P2pDownloadProgress onProgress, QString uid,
                                    P2pDownloadHooks hooks);

    // The transfer on a locked session: the file's bytes, or P2pFailure /
    // DownloadCancelledException. The session stays open.
    static QCoro::Task<QByteArray> receive(P2pSession *session, qint64 size, std::function<bool()> isCancelled,
                                           P2pDownloadProgress onProgress, P2pDownloadStats *stats);

    // A number without its fraction; any other value read as decimal text;
    // 0 for what does not parse.
    static qint64 _asInt(const OrderedJson &value);

    // The missing runs an ack carries: from `contiguous` up to `knownEnd`,
    // each at most 65535 chunks, at most 64 of them, lowest first. `have`
    // holds one flag per chunk of the file.
    static QList<P2pMissingRun> missingRuns(const std::vector<std::uint8_t> &have, std::uint32_t contiguous,
                                            std::uint32_t knownEnd);
};

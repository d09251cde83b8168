// Throughput of the peer-to-peer file download on loopback, against a plain
// HTTP download of the same file from the device's hotspot side, in one run:
//
//   peer-to-peer, direct          the device stand-in's file sender straight to the client
//   peer-to-peer, relay 0 % loss  the same through the loopback UDP relay
//   peer-to-peer, relay 5 % loss  the relay dropping 5 % each way
//   HTTP /file                    HotspotServer through DeviceStorageApi::downloadMediaToLocal
//
// Everything runs in this process on one event loop: the client, the device
// stand-in, the relay and the hotspot server, with a real broker and the
// cloud stand-in for the session's set-up (not timed: the clock runs from
// the first `start` the device sees to the file in place) and a real STUN
// server. Only loopback addresses are used.
//
// Environment: RAVO_BENCH_P2P_MB (file size, default 16), RAVO_BENCH_P2P_RUNS
// (runs per row, default 3), RAVO_BENCH_P2P_PACE ("chunks/ms", the sender's
// pace, default "32/1"). The table goes to stderr, the client's log to stdout:
//   build-bench-rel/bench/ravo_bench_p2p_download >/dev/null

#include "cloud/app_auth_api.h"
#include "core/prefs.h"
#include "devices/local_device_link.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "hub/local_downloads.h"
#include "hub/p2p_downloads.h"
#include "messaging/app_mqtt_session.h"
#include "p2p/p2p_download.h"
#include "p2p/p2p_gate.h"
#include "support/loopback_stun.h"
#include "peer_file_sender.h"
#include "platform/net_interfaces.h"
#include "support/bus_device_session.h"
#include "support/cloud_test_env.h"
#include "support/coturn_fixture.h"
#include "support/devicesim_fixture.h"
#include "support/mosquitto_fixture.h"
#include "support/task_runner.h"
#include "support/temp_home.h"
#include "support/udp_relay.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QUdpSocket>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// The peer sender, the hotspot server and both download requests all use this one path, and kName
// also gives the local file that is removed before each run, so the two must stay in step.
const QString kPath = u"/TeslaCam/RecentClips/bench.mp4"_s;
const QString kName = u"bench.mp4"_s;

// Unset, non-numeric, overflowing, zero and negative values all give the fallback: "16MB" fails to
// parse and "0" is not positive. The result is therefore at least 1 as long as the fallback is,
// and the run loop and the final statistics rely on that.
int envInt(const char *name, int fallback) {
    bool ok = false;
    const int v = qEnvironmentVariable(name).toInt(&ok);
    return ok && v > 0 ? v : fallback;
}

QByteArray sha256(const QByteArray &b) { return QCryptographicHash::hash(b, QCryptographicHash::Sha256); }

// A file that can't be opened reads as empty. Its digest then differs from that of the test file,
// which is at least 1 MiB, so the run is reported as failed.
QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Outcome of one download, held through a shared_ptr by both the coroutine and main, so a
// coroutine that is still suspended when the wait ends can't write to a dead object.
struct Result {
    bool ok = false;
    QString error;
    QString file;
};

// The parameters are taken by value because a coroutine keeps them in its frame across
// suspensions, where references to the caller's temporaries could dangle. Exceptions end here as
// text in the result, so main checks `ok` instead of catching.
QCoro::Task<> p2pOnce(MediaFilelistItem item, QString uid, std::shared_ptr<Result> out) {
    try {
        auto token = std::make_shared<DownloadCancelToken>();
        auto running = P2pDownload::run(token, [] { return false; }, item, {}, uid,
                                        DeviceStorageApi::p2pDownloadHooks());
        out->file = co_await std::move(running);
        out->ok = true;
    } catch (const std::exception &e) {
        out->error = QString::fromUtf8(e.what());
    }
}

// Counterpart of p2pOnce for the HTTP row, with the same contract: `ok` is set only after the
// awaited download has returned its file path, and a thrown error leaves it false.
QCoro::Task<> httpOnce(DeviceMediaAsset asset, LocalDownloadOptions options, QString uid, std::shared_ptr<Result> out) {
    try {
        auto running = DeviceStorageApi::downloadMediaToLocal(asset, std::make_shared<DownloadCancelToken>(), {}, uid,
                                                              options);
        out->file = co_await std::move(running);
        out->ok = true;
    } catch (const std::exception &e) {
        out->error = QString::fromUtf8(e.what());
    }
}

// Takes a copy, so sorting leaves the caller's run order alone. An even count averages the two
// middle values: 1, 2, 4, 10 gives (2 + 4) / 2 = 3.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // Exit code 2 means the bench could not be set up, while 1 is kept for a download that failed
    // or delivered wrong bytes.
    if (!MosquittoBroker::available() || !CoturnFixture::available()) {
        std::fprintf(stderr, "needs mosquitto and coturn (turnserver)\n");
        return 2;
    }
    const int mb = envInt("RAVO_BENCH_P2P_MB", 16);
    const int runs = envInt("RAVO_BENCH_P2P_RUNS", 3);
    int chunksPerTick = 32, tickMs = 1;
    // Both numbers need the slash: "8/2" gives 8 chunks every 2 ms, while a bare "8" leaves 32/1
    // in place. Text that is not a number parses as 0, which becomes 1 chunk or a 0 ms tick.
    if (const QString pace = qEnvironmentVariable("RAVO_BENCH_P2P_PACE"); pace.contains(u'/')) {
        chunksPerTick = qMax(1, pace.section(u'/', 0, 0).toInt());
        tickMs = qMax(0, pace.section(u'/', 1, 1).toInt());
    }

    TempHome home;
    CoturnFixture coturn;
    DeviceWorld world;
    QString error;
    // The short circuit leaves the device world unstarted when the STUN server fails, so `error`
    // still holds the first failure.
    if (!coturn.start(&error) || !world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(error));
        return 2;
    }
    // Has to follow the start above, since the port is read from the running server.
    useLoopbackStunServer(coturn.port());
    CloudTestEnv env(world.cloudInstance());
    AppAuthApi::setCurrent(AppUserSession(world.token(), world.phone(), world.phone(), u"user"_s, {world.uid()},
                                          AppMembership::defaults()));
    // An empty interface list keeps the machine's own network adapters out of the measurement, and
    // the next line holds the feature switch on.
    NetInterfaces::setListerForTests([] { return QList<NetInterface>{}; });
    P2pGate::setFeatureSwitchForTests([] { return true; });
    const QString uid = world.uid();
    BusDeviceSession session(uid);
    if (!session.status().connected) {
        std::fprintf(stderr, "the device session did not connect\n");
        return 2;
    }

    // The file: pseudo-random bytes, as incompressible as video.
    QByteArray bytes(qint64(mb) * 1024 * 1024, Qt::Uninitialized);
    // A linear congruential generator with a fixed seed, so every launch sends the same bytes.
    // Unsigned arithmetic wraps modulo 2^32 by definition. Bits 16 to 23 are used because the
    // lowest bits of such a generator repeat after very short periods. The first byte comes out as
    // 0xDC.
    quint32 x = 12345;
    for (char &c : bytes) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    const QByteArray digest = sha256(bytes);
    const QString localCopy = home.root() + u"/device_copy.bin"_s;
    {
        // The inner scope closes the file, which flushes Qt's write buffer before the hotspot
        // server is asked to serve this copy from disk.
        QFile f(localCopy);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) return 2;
    }

    devicesim::PeerSim &peer = world.device().peer();
    peer.settings().punch = false;
    devicesim::PeerFileSender sender(peer);
    sender.addFile(u"tf"_s, kPath, bytes);
    sender.setPace(chunksPerTick, tickMs);
    // Zero doubles as "no start seen yet". The handler below records only the first start packet
    // after a reset, so a repeated start can't shorten the measured time.
    qint64 startAtMs = 0;
    QElapsedTimer wall;
    wall.start();
    QObject::connect(&peer, &devicesim::PeerSim::packetReceived, &peer, [&](const devicesim::PeerReceived &p) {
        if (p.type == devicesim::kStart && startAtMs == 0) startAtMs = wall.elapsed();
    });

    const MediaFilelistItem item(DeviceStorageSource::tf, kPath, kName, bytes.size());
    std::unique_ptr<UdpRelay> relay;
    quint16 devicePort = 0;
    {
        QUdpSocket s;
        s.bind(QHostAddress(QHostAddress::LocalHost), 0);
        devicePort = s.localPort();
    }

    struct Row {
        const char *name;
        // An empty value and 0.0 are different cases: `if (row.loss)` tests for presence, so the 0
        // % row still goes through a relay and shows what the extra hop costs without loss.
        std::optional<double> loss;  // none: no relay
        bool http = false;
    };
    const Row rows[] = {
        {"peer-to-peer, direct", std::nullopt},
        {"peer-to-peer, relay 0 % loss", 0.0},
        {"peer-to-peer, relay 5 % loss", 0.05},
        {"HTTP /file (hotspot)", std::nullopt, true},
    };

    devicesim::HotspotServer &hotspot = world.hotspot();
    hotspot.addFile(u"tf"_s, kPath, localCopy);
    // The host and port must be stored, and the pair code noted, before the HTTP row asks
    // LocalDeviceLink for its URL and headers.
    Prefs::setString(QString::fromLatin1(LocalDeviceLink::kHotspotHostKey), hotspot.host());
    Prefs::setInt(QString::fromLatin1(LocalDeviceLink::kHotspotPortKey), hotspot.port());
    LocalDeviceLink::notePairCode(uid, world.pairCode());

    // The table goes to stderr: the client's log lines fill stdout.
    std::fprintf(stderr, "file %d MiB, %d runs per row, sender pace %d chunks of 1024 bytes every %d ms\n", mb, runs,
                chunksPerTick, tickMs);
    std::fprintf(stderr, "%-32s %10s %10s %10s\n", "row", "median", "best", "MB/s");
    for (const Row &row : rows) {
        std::vector<double> seconds;
        for (int r = 0; r < runs; ++r) {
            const QString final = DeviceStorageApi::localDownloadDirectory() + u'/' + kName;
            // The previous run's file and its metadata go first, so that each run has to fetch the
            // whole file again.
            QFile::remove(final);
            QFile::remove(final + u".meta.json"_s);
            if (!row.http) {
                // Back to the direct set-up before every peer-to-peer run: the old relay is gone,
                // the peer's connections are closed, and neither a fixed port nor a relay address
                // carries over from an earlier row.
                relay.reset();
                peer.closeAll();
                peer.settings().v4Port = 0;
                peer.settings().announceC4.clear();
                if (row.loss) {
                    relay = std::make_unique<UdpRelay>(devicePort);
                    peer.settings().v4Port = devicePort;
                    // The client is told the relay's port in place of the device's own, while the
                    // device listens on the port the relay forwards to, so the traffic passes
                    // through the relay.
                    peer.settings().announceC4 = u"127.0.0.1:%1"_s.arg(relay->port());
                    // The last argument differs by direction and by run: 7 and 11 in the first
                    // run, 8 and 12 in the second. Each row goes through the same sequence.
                    relay->setLoss(UdpRelay::Direction::ToPeer, *row.loss, 7 + r);
                    relay->setLoss(UdpRelay::Direction::ToClient, *row.loss, 11 + r);
                }
                P2pGate::noteStatusPayload(uid, uR"({"v6":0})"_s);
                startAtMs = 0;
                auto out = std::make_shared<Result>();
                // The loop spins without pauses, as the application's does.
                runTask(p2pOnce(item, uid, out), 600'000);
                // Read before the file is hashed, so that checking the content doesn't count as
                // download time.
                const qint64 endMs = wall.elapsed();
                // A run that exceeds the ten minutes, or delivers wrong bytes without throwing,
                // also ends here, but with an empty error text.
                if (!out->ok || sha256(readAll(out->file)) != digest) {
                    std::fprintf(stderr, "%s: failed: %s\n", row.name, qPrintable(out->error));
                    return 1;
                }
                seconds.push_back(double(endMs - startAtMs) / 1000.0);
            } else {
                // The asset is filled in by hand as already "ready", so the download can go
                // straight to the hotspot URL without a job being prepared first.
                DeviceMediaAsset asset;
                asset.jobId = u"bench"_s;
                asset.source = DeviceStorageSource::tf;
                asset.path = kPath;
                asset.status = u"ready"_s;
                asset.totalSize = bytes.size();
                asset.fileName = kName;
                asset.storageBackend = u"local"_s;
                asset.downloadUrl = LocalDeviceLink::fileUrl(kPath, u"tf"_s);
                LocalDownloadOptions options;
                options.extraHeaders = LocalDeviceLink::headers(uid);
                auto out = std::make_shared<Result>();
                // This clock starts just before the whole call, so request set-up counts here,
                // whereas the peer-to-peer rows count from the first start packet.
                const qint64 t0 = wall.elapsed();
                runTask(httpOnce(asset, options, uid, out), 600'000);
                const qint64 endMs = wall.elapsed();
                if (!out->ok || sha256(readAll(out->file)) != digest) {
                    std::fprintf(stderr, "%s: failed: %s\n", row.name, qPrintable(out->error));
                    return 1;
                }
                seconds.push_back(double(endMs - t0) / 1000.0);
            }
        }
        const double med = median(seconds);
        // Dereferencing the minimum needs at least one sample, which holds because `runs` is at
        // least 1 and a failed run leaves main early.
        const double best = *std::min_element(seconds.begin(), seconds.end());
        // The rate comes from the median, in decimal megabytes although the size is given in MiB:
        // 16 MiB is 16,777,216 bytes, so a median of 0.8 s prints as 21.0.
        std::fprintf(stderr, "%-32s %9.3fs %9.3fs %10.1f\n", row.name, med, best, double(bytes.size()) / 1e6 / med);
        std::fflush(stderr);
    }

    relay.reset();
    return 0;
}

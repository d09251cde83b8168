// Glass-to-glass delay through the latest-video screen itself, on loopback:
// from the device stand-in handing a picture to its socket to the screen's
// own player (the shared live player, its live options and rate control,
// the software renderer) reading that picture back, told by the number in
// its top band.
//
//   ravo_live_view_latency [SECONDS=30] [--hotspot]
//
// Peer link (default): a real broker, the cloud and device stand-ins, coturn
// and the loopback UDP relay; the screen opens the session as for a user's
// tap. --hotspot: the device's hotspot side serves /live.flv paced one
// picture tag per 40 ms, the screen reaching it through its hotspot
// settings. The stream is 320x240 at 25 fps, an IDR every 25 pictures, with
// noise below the number band so pictures are as large as a recorder's
// (about 250 KB/s): the player's probe window then fills as with a device.
// Prints the median, the 95th percentile and the counts.

#include "cloud/app_auth_api.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "core/prefs.h"
#include "devices/local_device_link.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "messaging/app_mqtt_session.h"
#include "p2p/p2p_gate.h"
#include "support/loopback_stun.h"
#include "platform/net_interfaces.h"
#include "screens/home/home_shell.h"
#include "screens/player/device_video_player_page_view.h"
#include "screens/player/live_monitor_page.h"
#include "screens/player/mpv_video_surface.h"

#include "cloud_sim.h"
#include "hotspot_server.h"
#include "peer_live_sender.h"
#include "peer_sim.h"
#include "support/cloud_test_env.h"
#include "support/coturn_fixture.h"
#include "support/devicesim_fixture.h"
#include "support/hotspot_subnet.h"
#include "support/live_stream_check.h"
#include "support/media_tools.h"
#include "support/mosquitto_fixture.h"
#include "support/task_runner.h"
#include "support/temp_home.h"
#include "support/udp_relay.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QPointer>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// The clip looped into one FLV long enough for the run.
QString loopedFlv(const QString &clip, int seconds) {
    const int loops = seconds / 10 + 2;
    const QString out = media::workDir() + u"/live_numbered_noisy_%1.flv"_s.arg(loops);
    if (QFile::exists(out)) return out;
    // The raw stream cannot be looped by seeking; its copies one after the
    // other are a valid stream (each starts with an IDR and its parameter
    // sets), timed by the frame rate.
    const QString raw = out + u".h264"_s;
    {
        const QByteArray once = media::readFile(clip);
        QFile f(raw);
        if (once.isEmpty() || !f.open(QIODevice::WriteOnly)) return {};
        for (int i = 0; i < loops; ++i) f.write(once);
    }
    const media::ToolRun run = media::runTool(
        u"ffmpeg"_s, {u"-v"_s, u"error"_s, u"-y"_s, u"-framerate"_s, u"25"_s, u"-f"_s, u"h264"_s, u"-i"_s, raw,
                      u"-c"_s, u"copy"_s, u"-f"_s, u"flv"_s, out});
    return run.ok() ? out : QString();
}

void spin(const std::function<bool()> &done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 2);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

DeviceItem card(const QString &uid, bool connected) {
    DeviceItem d;
    d.id = u"a"_s;
    d.name = u"bench"_s;
    d.uid = uid;
    d.isConnected = connected;
    return d;
}

// Reads every picture the screen's player shows and times it against when
// its number was last handed over.
struct Meter {
    std::map<int, qint64> handedAt;  // picture number -> when last handed over
    std::vector<double> latencies;
    QElapsedTimer clock;
    int lastNumber = -1;
    qint64 firstShownAt = -1;
    QPointer<MpvSoftwareSurface> watched;

    void hand(int number) { handedAt[number] = clock.elapsed(); }

    void watch(LiveMonitorPage &page) {
        if (watched || !page.player()) return;
        auto *surface = qobject_cast<MpvSoftwareSurface *>(page.player()->surface());
        if (!surface) return;
        watched = surface;
        QObject::connect(surface, &MpvSoftwareSurface::frameShown, surface, [this, surface] {
            const QImage frame = surface->lastFrame().convertToFormat(QImage::Format_RGBX8888);
            if (frame.width() != livecheck::kWidth || frame.height() != livecheck::kHeight) return;
            QByteArray luma(frame.width() * livecheck::kBandHeight, '\0');
            for (int y = 0; y < livecheck::kBandHeight; ++y)
                for (int x = 0; x < frame.width(); ++x) luma[y * frame.width() + x] = char(frame.constScanLine(y)[x * 4 + 1]);
            const int n = livecheck::frameNumber(reinterpret_cast<const unsigned char *>(luma.constData()), frame.width());
            if (n < 0 || n == lastNumber) return;
            lastNumber = n;
            const auto it = handedAt.find(n);
            if (it == handedAt.end()) return;
            const qint64 now = clock.elapsed();
            if (firstShownAt < 0) firstShownAt = now;
            latencies.push_back(double(now - it->second));
        });
    }
};

int report(const char *link, int seconds, const Meter &m, qint64 tapAt) {
    std::printf("glass to glass through the live view, %s link, %d s at 25 fps (loopback)\n", link, seconds);
    std::printf("first picture %lld ms after the tap; pictures timed: %zu\n",
                m.firstShownAt < 0 ? -1LL : m.firstShownAt - tapAt, m.latencies.size());
    std::printf("median: %.0f ms, 95th percentile: %.0f ms, min: %.0f ms, max: %.0f ms\n",
                percentile(m.latencies, 0.5), percentile(m.latencies, 0.95), percentile(m.latencies, 0.0),
                percentile(m.latencies, 1.0));
    return m.latencies.empty() ? 1 : 0;
}

// Opens the front camera as a user's tap does and watches the pictures
// until `seconds` have passed since the first; returns the moment of the tap.
qint64 tapAndWatch(LiveMonitorPage &page, Meter &meter, int seconds, int graceSeconds) {
    page.resize(420, 800);
    page.show();
    const qint64 tapAt = meter.clock.elapsed();
    page.state()._onCameraTap(TeslaCamera::front, true);
    spin([&] {
        meter.watch(page);
        return meter.firstShownAt >= 0 && meter.clock.elapsed() - meter.firstShownAt >= qint64(seconds) * 1000;
    }, (seconds + graceSeconds) * 1000);
    return tapAt;
}

int runHotspot(int seconds, const QString &clip) {
    const QString flv = loopedFlv(clip, seconds);
    if (flv.isEmpty()) {
        std::fprintf(stderr, "ffmpeg failed to make the FLV\n");
        return 2;
    }
    const QString uid = QString::fromLatin1(DeviceWorld::kUid);
    devicesim::HotspotServer hotspot;
    QString error;
    if (!hotspot.start(0, QHostAddress(QHostAddress::LocalHost), &error)) {
        std::fprintf(stderr, "hotspot: %s\n", qPrintable(error));
        return 2;
    }
    hotspot.info().uid = uid;
    hotspot.setPairCode(u"bench-8c"_s);
    hotspot.setLiveFile(flv);
    hotspot.setLiveTagIntervalMs(40);
    Meter meter;
    meter.clock.start();
    hotspot.onLivePictureWritten = [&meter](int picture) { meter.hand(picture % livecheck::kFrames); };
    Prefs::setString(QString::fromLatin1(LocalDeviceLink::kHotspotHostKey), u"127.0.0.1"_s);
    Prefs::setInt(QString::fromLatin1(LocalDeviceLink::kHotspotPortKey), hotspot.port());
    // This computer on the device's hotspot, as the link checks before it asks.
    HotspotSubnet subnet;
    LocalDeviceLink::notePairCode(uid, u"bench-8c"_s);
    if (runTask(LocalDeviceLink::probe()) != std::optional<QString>(uid)) {
        std::fprintf(stderr, "the hotspot link did not come up\n");
        return 2;
    }
    // Offline for the cloud: only the hotspot can carry the picture.
    LiveMonitorPage page(AppLanguage::en, {card(uid, false)}, u"a"_s, nullptr, VehicleModel::tesla, true, false, true,
                         false);
    const qint64 tapAt = tapAndWatch(page, meter, seconds, 30);
    if (page.state().sessionKind() != std::optional(LiveSessionKind::hotspot)) std::fprintf(stderr, "not a hotspot view\n");
    return report("hotspot", seconds, meter, tapAt);
}

int runPeerLink(int seconds, const QString &clip) {
    if (!MosquittoBroker::available() || !CoturnFixture::available()) {
        std::fprintf(stderr, "needs mosquitto and coturn (turnserver)\n");
        return 2;
    }
    CoturnFixture coturn;
    DeviceWorld world;
    QString error;
    if (!coturn.start(&error) || !world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(error));
        return 2;
    }
    useLoopbackStunServer(coturn.port());
    const QString uid = world.uid();
    cloudsim::DeviceMqtt bound = *world.cloud().deviceMqtt(uid);
    bound.features = QJsonObject{{u"p2p"_s, true}};
    world.cloud().bindDevice(world.phone(), uid, bound);
    CloudTestEnv env(world.cloudInstance());
    AppAuthApi::setCurrent(AppUserSession(world.token(), world.phone(), world.phone(), u"user"_s, {uid},
                                          AppMembership::defaults()));

    devicesim::PeerSim &peer = world.device().peer();
    UdpRelay relay(quint16(9));
    peer.settings().punch = false;
    peer.settings().announceC4 = u"127.0.0.1:%1"_s.arg(relay.port());
    QObject::connect(&peer, &devicesim::PeerSim::answered, &relay, [&relay, &peer](const QJsonObject &a) {
        const quint32 sid = a.value(u"sid"_s).toString().toUInt(nullptr, 16);
        relay.setTarget(relay.port(), peer.localPort(sid));
    });
    Meter meter;
    meter.clock.start();
    devicesim::PeerLiveSender sender(peer, devicesim::splitLiveClip(media::readFile(clip)));
    sender.onFrameHanded = [&meter](quint32, int clipIndex) { meter.hand(clipIndex); };

    QPointer<AppMqttSession> mqtt = createAppMqttSession(
        uid, [uid](const AppDeviceCloudEvent &e) { AppDeviceEventBus::publish(uid, e); }, [] {});
    DeviceStorageApi::registerMqttSession(uid, mqtt);
    const AppMqttStatus status = runTask(mqtt->connect(), 20'000);
    if (!status.connected || !appP2pFeatureEnabled()) {
        std::fprintf(stderr, "the device session did not connect: %s\n", qPrintable(status.message));
        return 2;
    }
    NetInterfaces::setListerForTests([] { return QList<NetInterface>{}; });
    P2pGate::noteStatusPayload(uid, uR"({"online":true,"v6":0})"_s);

    int rc = 0;
    {
        LiveMonitorPage page(AppLanguage::en, {card(uid, true)}, u"a"_s, nullptr, VehicleModel::tesla, true, false,
                             true, false);
        const qint64 tapAt = tapAndWatch(page, meter, seconds, 40);
        if (page.state().sessionKind() != std::optional(LiveSessionKind::peerToPeer))
            std::fprintf(stderr, "not a peer-to-peer view\n");
        std::printf("frames sent: %d\n", sender.framesSent());
        rc = report("peer-to-peer", seconds, meter, tapAt);
        startDetached(page.state()._stopEmbedded());
        spin([] { return false; }, 1000);
    }
    runTask(mqtt->disconnect(true));
    delete mqtt.data();
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int seconds = 30;
    bool hotspot = false;
    for (int i = 1; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--hotspot")
            hotspot = true;
        else
            seconds = std::max(1, atoi(argv[i]));
    }
    TempHome home;
    L10n::setLanguage(AppLanguage::en);
    const QString clip = livecheck::deviceSizedClip();
    if (clip.isEmpty()) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", qPrintable(media::lastError()));
        return 2;
    }
    return hotspot ? runHotspot(seconds, clip) : runPeerLink(seconds, clip);
}

// The latest-video screen over the peer-to-peer link, end to end: a real
// broker, the cloud and device stand-ins, a real STUN server (coturn), the
// device's live sender behind the loopback relay, and libmpv showing the
// picture with the software renderer. The device has no hotspot pairing and
// the cloud's live push fails, so the picture can only come over the peer
// link; when the view stops, the cloud gets the session's summary.

#include "screens/player/live_monitor_page.h"

#include "cloud/app_auth_api.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "devices/local_device_link.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/app_presence_heartbeat.h"
#include "p2p/p2p_gate.h"
#include "p2p/p2p_live_receiver.h"
#include "support/loopback_stun.h"
#include "platform/net_interfaces.h"
#include "screens/home/home_shell.h"
#include "screens/player/device_video_player_page_view.h"
#include "screens/player/mpv_video_surface.h"
#include "screens/widgets/p2p_badge.h"
#include "support/cloud_test_env.h"
#include "support/coturn_fixture.h"
#include "support/devicesim_fixture.h"
#include "support/fake_clock.h"
#include "support/live_stream_check.h"
#include "support/media_tools.h"
#include "support/p2p_open.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"
#include "support/udp_relay.h"

#include "device_call_state.h"
#include "peer_live_sender.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace Qt::Literals::StringLiterals;

namespace {

DeviceItem connectedCard(const QString &uid) {
    DeviceItem d;
    d.id = u"a"_s;
    d.name = u"My Tesla"_s;
    d.uid = uid;
    d.isConnected = true;
    return d;
}

class LiveMonitorPeerLink : public ::testing::Test {
protected:
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        if (!CoturnFixture::available()) GTEST_SKIP() << "coturn (turnserver) is not installed";
        if (!media::haveTools()) GTEST_SKIP() << "ffmpeg is not installed";
        // Made first: under load the encoder takes longer than a live MQTT
        // link may go unserved.
        const QString clip = livecheck::deviceSizedClip(hevc());
        ASSERT_FALSE(clip.isEmpty()) << media::lastError().toStdString();
        resetPeerToPeerServicesForTests();
        LocalDeviceLink::resetForTests();
        P2pGate::resetForTests();
        L10n::setLanguage(AppLanguage::en);
        QString error;
        ASSERT_TRUE(coturn.start(&error)) << error.toStdString();
        useLoopbackStunServer(coturn.port());
        ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) << error.toStdString();
        // The account has the peer-to-peer feature.
        cloudsim::DeviceMqtt bound = *world.cloud().deviceMqtt(world.uid());
        bound.features = QJsonObject{{u"p2p"_s, true}};
        world.cloud().bindDevice(world.phone(), world.uid(), bound);
        env = std::make_unique<CloudTestEnv>(world.cloudInstance());
        AppAuthApi::setCurrent(AppUserSession(world.token(), world.phone(), world.phone(), u"user"_s, {world.uid()},
                                              AppMembership::defaults()));

        // The device announces the relay; the relay learns the device's port
        // from its answer, before the client has read it.
        devicesim::PeerSim &peer = world.device().peer();
        relay = std::make_unique<UdpRelay>(quint16(9));
        ASSERT_TRUE(relay->isBound());
        peer.settings().punch = false;
        peer.settings().announceC4 = u"127.0.0.1:%1"_s.arg(relay->port());
        QObject::connect(&peer, &devicesim::PeerSim::answered, relay.get(), [this, &peer](const QJsonObject &a) {
            const quint32 sid = a.value(u"sid"_s).toString().toUInt(nullptr, 16);
            relay->setTarget(relay->port(), peer.localPort(sid));
        });
        sender = std::make_unique<devicesim::PeerLiveSender>(peer,
                                                             devicesim::splitLiveClip(media::readFile(clip), hevc()));

        const QString uid = world.uid();
        mqtt = createAppMqttSession(uid, [uid](const AppDeviceCloudEvent &e) { AppDeviceEventBus::publish(uid, e); },
                                    [] {});
        DeviceStorageApi::registerMqttSession(uid, mqtt);
        const AppMqttStatus status = runTask(mqtt->connect(), 20'000);
        ASSERT_TRUE(status.connected) << status.message.toStdString();
        ASSERT_TRUE(appP2pFeatureEnabled());
        // No interface of this machine is offered; the device reports itself
        // online without IPv6.
        NetInterfaces::setListerForTests([] { return QList<NetInterface>{}; });
        P2pGate::noteStatusPayload(uid, uR"({"online":true,"v6":0})"_s);
        // The cloud's live push is out of order: a picture can only come over
        // the peer link.
        world.cloud().addFault(u"/api/app/device/"_s + uid + u"/monitor/start"_s, cloudsim::Fault::status(500, "{}"));
    }

    void TearDown() override {
        // The players' and the presence's last waits end on the clock.
        for (int i = 0; i < 20; ++i) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            clock.advance(1000);
        }
        sender.reset();
        world.device().peer().closeAll();
        relay.reset();
        if (mqtt) {
            runTask(mqtt->disconnect(true));
            delete mqtt.data();
        }
        AppPresenceHeartbeat::resetForTests();
        DeviceStorageApi::resetForTests();
        AppAuthApi::resetForTests();
        resetAppMqttSessionForTests();
        AppDeviceEventBus::resetForTests();
        resetStunServersForTests();
        P2pGate::resetForTests();
        NetInterfaces::resetForTests();
        LocalDeviceLink::resetForTests();
    }

    // The device sends H.265 in place of H.264.
    virtual bool hevc() const { return false; }

    QList<cloudsim::JournalEntry> requests(const QString &rest) {
        return world.cloud().journal(u"/api/app/device/"_s + world.uid() + rest);
    }

    // Runs the loop until `done`, the clock at a third of the real pace: on a busy
    // machine libmpv under the sanitizers may take longer than the player's
    // 10 s first-frame watchdog to probe and decode, which a device's stream
    // never does; every limit of the session is as lenient in proportion.
    bool pump(const std::function<bool()> &done, int realLimitMs) {
        QElapsedTimer t;
        t.start();
        qint64 moved = 0;
        while (!done()) {
            if (t.elapsed() > realLimitMs) return false;
            QApplication::processEvents(QEventLoop::AllEvents, 10);
            const qint64 due = t.elapsed() / 3;
            clock.catchUp(due - moved);
            moved = due;
        }
        return true;
    }

    // The number in the band of a picture the player showed (grey picture,
    // so green is the level); -1 when it cannot be read.
    static int shownNumber(const QImage &picture) {
        const QImage shown = picture.convertToFormat(QImage::Format_RGBX8888);
        if (shown.size() != QSize(livecheck::kWidth, livecheck::kHeight)) return -1;
        QByteArray luma(shown.width() * shown.height(), '\0');
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x)
                luma[y * shown.width() + x] = char(shown.constScanLine(y)[x * 4 + 1]);
        return livecheck::frameNumber(reinterpret_cast<const unsigned char *>(luma.constData()), shown.width());
    }

    FakeClock clock;
    TempHome home;
    CoturnFixture coturn;
    DeviceWorld world;
    std::unique_ptr<CloudTestEnv> env;
    QPointer<AppMqttSession> mqtt;
    std::unique_ptr<UdpRelay> relay;
    std::unique_ptr<devicesim::PeerLiveSender> sender;
};

// The same with a device that sends H.265.
class LiveMonitorPeerLinkHevc : public LiveMonitorPeerLink {
protected:
    bool hevc() const override { return true; }
};

}  // namespace

TEST_F(LiveMonitorPeerLink, APeerSessionPlaysInTheViewAndItsSummaryReachesTheCloudOnStop) {
    const QString uid = world.uid();
    LiveMonitorPage page(AppLanguage::en, {connectedCard(uid)}, u"a"_s, nullptr, VehicleModel::tesla, true, false,
                         true, false);
    page.resize(420, 800);
    page.show();
    QApplication::processEvents();
    ASSERT_TRUE(page.startCard()->values().enabled);
    page.state()._onCameraTap(TeslaCamera::back, true);
    ASSERT_TRUE(pump([&] { return page.player() != nullptr; }, 30'000))
        << printedLines().join(u'\n').toStdString();
    EXPECT_EQ(page.state().sessionKind(), std::optional(LiveSessionKind::peerToPeer));
    EXPECT_EQ(page.p2pBadge()->text(), u"P"_s);
    const DeviceVideoPlayerPage &cfg = page.player()->state().config();
    EXPECT_EQ(cfg.title, u"Rear · P2P direct"_s);
    EXPECT_TRUE(cfg.direct);
    EXPECT_TRUE(cfg.viaCellular);
    ASSERT_TRUE(cfg.url.has_value());
    EXPECT_EQ(cfg.url->host(), u"127.0.0.1"_s);
    ASSERT_NE(page.state()._p2pReceiver, nullptr);
    EXPECT_GT(sender->startsSeen(), 0);

    // libmpv shows the device's picture through the software renderer.
    ASSERT_TRUE(pump([&] { return page.player() && page.player()->state()._everHadFrame; }, 75'000))
        << printedLines().join(u'\n').toStdString();
    auto *surface = qobject_cast<MpvSoftwareSurface *>(page.player()->surface());
    ASSERT_NE(surface, nullptr);
    ASSERT_TRUE(pump([&] { return surface->framesShown() > 0; }, 10'000));
    // The picture is the source's: its band carries a frame number.
    EXPECT_EQ(surface->lastFrame().size(), QSize(livecheck::kWidth, livecheck::kHeight));
    EXPECT_GE(shownNumber(surface->lastFrame()), 0);
    // Let it run a little so the session has a rate to report.
    const qint64 frames = page.state()._p2pReceiver->framesOk;
    ASSERT_TRUE(pump([&] { return page.state()._p2pReceiver && page.state()._p2pReceiver->framesOk >= frames + 25; },
                          30'000));

    // Stop: the receiver ends, the device hears "lStop", and the cloud gets
    // one summary of a good session with its rate.
    QTest::mouseClick(page.titleStopButton(), Qt::LeftButton, {}, page.titleStopButton()->rect().center());
    ASSERT_TRUE(pump([&] { return !world.cloud().deviceCalls().p2pReports().isEmpty(); }, 10'000))
        << printedLines().join(u'\n').toStdString();
    EXPECT_FALSE(page.state()._monitoring);
    EXPECT_EQ(page.state()._p2pReceiver, nullptr);
    EXPECT_EQ(page.player(), nullptr);
    ASSERT_TRUE(pump([&] { return sender->lStopsSeen() > 0 || !sender->streaming(); }, 5'000));
    QApplication::processEvents();
    const QList<cloudsim::SimDeviceReport> reports = world.cloud().deviceCalls().p2pReports();
    ASSERT_EQ(reports.size(), 1);
    const QJsonObject report = reports.front().body;
    EXPECT_EQ(reports.front().uid, uid);
    EXPECT_EQ(report.value(u"kind"_s).toString(), u"live"_s);
    EXPECT_EQ(report.value(u"result"_s).toString(), u"ok"_s);
    EXPECT_EQ(report.value(u"reason"_s).toString(), u"stop"_s);
    EXPECT_EQ(report.value(u"cam"_s).toString(), u"back"_s);
    ASSERT_TRUE(report.value(u"kbps"_s).isDouble()) << QJsonDocument(report).toJson().toStdString();
    EXPECT_GT(report.value(u"kbps"_s).toInt(), 0);
    EXPECT_GT(report.value(u"ms"_s).toInt(), 0);
    EXPECT_GT(report.value(u"frames"_s).toInt(), 25);
    EXPECT_GT(report.value(u"bytes"_s).toInt(), 0);
    // The rate is the session's own bytes over its own time (the test's
    // clock runs slow, so the figure is higher than the real one).
    const qint64 bytes = qint64(report.value(u"bytes"_s).toDouble());
    const qint64 ms = qint64(report.value(u"ms"_s).toDouble());
    EXPECT_EQ(qint64(report.value(u"kbps"_s).toDouble()), bytes * 1000 / ms / 1024);
    // Nothing went through the cloud's live push.
    EXPECT_TRUE(requests(u"/monitor/start"_s).isEmpty());
}

// A device that sends H.265: the peer link serves it as MPEG-TS on its own
// path, and the player, which reads no H.265 in FLV, opens it as such and
// shows the device's picture.
TEST_F(LiveMonitorPeerLinkHevc, ItsPictureShowsOverThePeerLink) {
    LiveMonitorPage page(AppLanguage::en, {connectedCard(world.uid())}, u"a"_s, nullptr, VehicleModel::tesla, true,
                         false, true, false);
    page.resize(420, 800);
    page.show();
    QApplication::processEvents();
    page.state()._onCameraTap(TeslaCamera::back, true);
    ASSERT_TRUE(pump([&] { return page.player() != nullptr; }, 30'000))
        << printedLines().join(u'\n').toStdString();
    EXPECT_EQ(page.state().sessionKind(), std::optional(LiveSessionKind::peerToPeer));
    const DeviceVideoPlayerPage &cfg = page.player()->state().config();
    EXPECT_TRUE(cfg.direct);
    ASSERT_TRUE(cfg.url.has_value());
    EXPECT_EQ(cfg.url->path(), u"/live.ts"_s);
    // The surface comes with the engine, which a worker thread makes, and
    // before the source opens: the first picture cannot pass it by.
    ASSERT_TRUE(pump([&] { return page.player() && page.player()->surface(); }, 30'000))
        << printedLines().join(u'\n').toStdString();
    auto *surface = qobject_cast<MpvSoftwareSurface *>(page.player()->surface());
    ASSERT_NE(surface, nullptr);
    QImage first;
    // The live surface is shared and outlives this test: the listener goes
    // with the test's own object, not with the surface.
    QObject listening;
    QObject::connect(surface, &MpvSoftwareSurface::frameShown, &listening, [&] {
        if (first.isNull()) first = surface->lastFrame();
    });

    ASSERT_TRUE(pump([&] { return page.player() && page.player()->state()._everHadFrame; }, 75'000))
        << printedLines().join(u'\n').toStdString();
    EXPECT_TRUE(printed(u"[P2P] live codec=h265"_s));
    EXPECT_TRUE(printed(u"[LIVE] demuxer=lavf format=mpegts before open"_s));
    EXPECT_TRUE(printed(u"codec=h265 (keyOnly"_s));
    ASSERT_TRUE(pump([&] { return !first.isNull(); }, 10'000));
    // The first picture shown is the device's and whole: the player started
    // at the key frame, not at the pictures after it.
    ASSERT_EQ(first.size(), QSize(livecheck::kWidth, livecheck::kHeight));
    EXPECT_GE(shownNumber(first), 0);

    QTest::mouseClick(page.titleStopButton(), Qt::LeftButton, {}, page.titleStopButton()->rect().center());
    ASSERT_TRUE(pump([&] { return page.state()._p2pReceiver == nullptr && page.player() == nullptr; }, 10'000));
}

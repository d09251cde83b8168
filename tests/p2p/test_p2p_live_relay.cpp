// Live video end to end: a real broker, the cloud and device stand-ins, a real
// STUN server, the peer-to-peer session, and the loopback relay between the
// client and the device's live sender, with faults on the relay. The clock is
// the fake one, moved along with real time while the parties talk.

#include "p2p/p2p_live_receiver.h"
#include "p2p/p2p_session.h"
#include "playback/mpv_player.h"
#include "support/loopback_stun.h"

#include "cloud/app_auth_api.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "hub/device_presence.h"
#include "p2p/p2p_gate.h"
#include "hub/device_storage_api.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/app_presence_heartbeat.h"
#include "peer_live_sender.h"
#include "support/cloud_test_env.h"
#include "support/coturn_fixture.h"
#include "support/devicesim_fixture.h"
#include "support/fake_clock.h"
#include "support/flv_reader.h"
#include "support/live_stream_check.h"
#include "support/media_tools.h"
#include "support/mosquitto_fixture.h"
#include "support/mpv_probe.h"
#include "support/p2p_open.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"
#include "support/udp_relay.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QUrl>
#include <gtest/gtest.h>

#include <iostream>

using namespace Qt::Literals::StringLiterals;

namespace {

struct Started {
    bool done = false;
    QString url;
    QString error;
};

// Nobody awaits this coroutine, so an exception has to be turned into text here for a test to
// compare, such as "start_timeout". The done flag is set last, so a poller that sees it finds url
// or error already filled. The shared pointer is held by value, which keeps the result alive even
// if the test returns early.
QCoro::Task<> relayDriveStart(P2pLiveReceiver *receiver, std::shared_ptr<Started> out) {
    try {
        out->url = co_await receiver->start();
    } catch (const std::exception &e) {
        out->error = QString::fromUtf8(e.what());
    }
    out->done = true;
}

// The receiver is a plain pointer and must outlive this coroutine, so callers wait for the flag
// before they destroy it.
QCoro::Task<> relayDriveStop(P2pLiveReceiver *receiver, std::shared_ptr<bool> done) {
    co_await receiver->stop();
    *done = true;
}

class LiveRelayTest : public ::testing::Test {
public:
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        if (!CoturnFixture::available()) GTEST_SKIP() << "coturn (turnserver) is not installed";
        if (!media::haveTools()) GTEST_SKIP() << "ffmpeg is not installed";
        // The virtual hevc() gives the derived fixture's answer here because SetUp runs after
        // construction; a call from the base constructor would not reach the override.
        const QString clipPath = livecheck::numberedClip(hevc());
        ASSERT_FALSE(clipPath.isEmpty()) << media::lastError().toStdString();
        resetPeerToPeerServicesForTests();
        QString error;
        ASSERT_TRUE(coturn.start(&error)) << error.toStdString();
        useLoopbackStunServer(coturn.port());
        ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) << error.toStdString();
        env = std::make_unique<CloudTestEnv>(world.cloudInstance());
        AppAuthApi::setCurrent(AppUserSession(world.token(), world.phone(), world.phone(), u"user"_s, {world.uid()},
                                              AppMembership::defaults()));

        // The device announces the relay; the relay learns the device's
        // port from its answer, before the client has read it.
        devicesim::PeerSim &peer = world.device().peer();
        // The target given here is only a placeholder. The device's real port is unknown until it
        // answers an open request, and the handler below then sets it.
        relay = std::make_unique<UdpRelay>(quint16(9));
        ASSERT_TRUE(relay->isBound());
        peer.settings().punch = false;
        // The client sends to the address the device announces, so announcing the relay's port on
        // loopback puts the relay in the path.
        peer.settings().announceC4 = u"127.0.0.1:%1"_s.arg(relay->port());
        // The relay is the context object of this connection, so the handler goes away with the
        // relay and cannot run on a destroyed one.
        QObject::connect(&peer, &devicesim::PeerSim::answered, relay.get(), [this, &peer](const QJsonObject &a) {
            // The session id travels as hexadecimal text and the peer looks it up as a number:
            // "1f" becomes 31.
            const quint32 sid = a.value(u"sid"_s).toString().toUInt(nullptr, 16);
            relay->setTarget(relay->port(), peer.localPort(sid));
        });
        sender = std::make_unique<devicesim::PeerLiveSender>(
            peer, devicesim::splitLiveClip(media::readFile(clipPath), hevc()));

        const QString uid = world.uid();
        // The callback outlives this function, so it holds its own copy of uid. Events go to the
        // bus under that uid.
        mqtt = createAppMqttSession(uid, [uid](const AppDeviceCloudEvent &e) { AppDeviceEventBus::publish(uid, e); },
                                    [] {});
        // openAndStart fetches the session back through DeviceStorageApi, so it has to be
        // registered before a test opens anything.
        DeviceStorageApi::registerMqttSession(uid, mqtt);
        const AppMqttStatus status = runTask(mqtt->connect(), 20'000);
        ASSERT_TRUE(status.connected) << status.message.toStdString();
    }

    // GoogleTest also calls this after a skip or a fatal failure in SetUp, so receiver and mqtt
    // may still be null and are tested first. The order runs from the client inwards: the receiver
    // stops while the device can still hear it, then the sender goes, then the peer sessions it
    // works on are closed.
    void TearDown() override {
        if (receiver && !receiver->isStopped()) {
            auto done = std::make_shared<bool>(false);
            startDetached(relayDriveStop(receiver.get(), done));
            pumpUntil([&] { return *done; }, 5000);
        }
        receiver.reset();
        sender.reset();
        world.device().peer().closeAll();
        // The QPointer turns null if the session was deleted elsewhere, which prevents a second
        // delete. It does not own the session, so the delete here is needed.
        if (mqtt) {
            runTask(mqtt->disconnect(true));
            delete mqtt.data();
        }
        clock.advance(3000);
        // These services keep process-wide state. Without the resets the next test would start
        // with this one's user, session and STUN server.
        AppPresenceHeartbeat::resetForTests();
        DeviceStorageApi::resetForTests();
        AppAuthApi::resetForTests();
        resetAppMqttSessionForTests();
        AppDeviceEventBus::resetForTests();
        resetStunServersForTests();
    }

    // Runs the event loop and moves the fake clock along with real time
    // (or `fastMs` per turn where nothing real is awaited) until `done`.
    bool pumpUntil(const std::function<bool()> &done, int realLimitMs, qint64 fastMs = 0) {
        // The limit counts real time even when fastMs makes the fake clock leap ahead, so a stuck
        // wait still ends. The condition is tested before the first turn, so one that already
        // holds returns true without handling an event. With a condition that never holds, the
        // call is a plain wait that keeps both parties running, and its false result is ignored.
        QElapsedTimer t;
        t.start();
        qint64 last = 0;
        while (!done()) {
            if (t.elapsed() > realLimitMs) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            const qint64 now = t.elapsed();
            // Only the time since the last turn is added, so the steps sum to the real time
            // elapsed: turns ending at 5 and 12 ms advance the clock by 5 and then 7. With fastMs
            // of 50, each turn adds 50 ms however short it was.
            clock.advance(fastMs > 0 ? fastMs : now - last);
            last = now;
        }
        return true;
    }

    // The device sends the numbered clip in H.265 in place of H.264.
    virtual bool hevc() const { return false; }

    // Opens the live session and starts the receiver on it.
    void openAndStart() {
        // Returns as soon as the start is under way, without waiting for its result. A test that
        // expects the start to fail, or wants its own clock pace, uses this in place of
        // openAndRun.
        P2pSessionOptions o;
        o.kind = u"live"_s;
        o.uid = world.uid();
        o.mqtt = DeviceStorageApi::mqttSessionFor(world.uid());
        o.cam = u"front"_s;
        o.isCancelled = [] { return false; };
        auto opened = std::make_shared<P2pOpenOutcome>();
        startDetached(driveP2pOpen(std::move(o), opened));
        ASSERT_TRUE(pumpUntil([&] { return opened->done; }, 20'000));
        ASSERT_FALSE(opened->failure) << opened->failure->text().toStdString();
        ASSERT_TRUE(opened->otherError.isEmpty()) << opened->otherError.toStdString();
        // The session moves out of the outcome into the receiver's link, so the outcome must not
        // be used for it afterwards.
        receiver = std::make_unique<P2pLiveReceiver>(P2pLiveLink::ofSession(std::move(opened->session)), u"front"_s);
        // The result object is made fresh before the coroutine starts, since the coroutine takes
        // its own reference to it.
        started = std::make_shared<Started>();
        startDetached(relayDriveStart(receiver.get(), started));
    }

    void openAndRun() {
        openAndStart();
        ASSERT_TRUE(pumpUntil([&] { return started->done; }, 10'000));
        ASSERT_TRUE(started->error.isEmpty()) << started->error.toStdString();
    }

    // Members are destroyed in reverse order, so the temporary home and the fake clock outlast
    // everything declared below them. The relay goes before the world, whose peer is still
    // connected to it.
    TempHome home;
    FakeClock clock;
    CoturnFixture coturn;
    DeviceWorld world;
    std::unique_ptr<CloudTestEnv> env;
    QPointer<AppMqttSession> mqtt;
    std::unique_ptr<UdpRelay> relay;
    std::unique_ptr<devicesim::PeerLiveSender> sender;
    std::unique_ptr<P2pLiveReceiver> receiver;
    std::shared_ptr<Started> started;
};

// What the device sends reaches the player: H.264 as FLV, H.265 as MPEG-TS.
struct PictureCase {
    const char *name;
    bool hevc;
    // Compared with the path of the URL that start() returns, so the container is part of what is
    // checked.
    const char *path;
    const char *format;  // what the player is told to demux
    const char *codec;   // as ffprobe names it
};

// The codec has to be known while SetUp runs, because the clip is made and split there; the
// override takes it from the parameter.
class LiveRelayPictureTest : public LiveRelayTest, public ::testing::WithParamInterface<PictureCase> {
protected:
    bool hevc() const override { return GetParam().hevc; }
};

TEST_P(LiveRelayPictureTest, TheEndpointServesTheDevicesPictureAtItsSize) {
    const PictureCase &c = GetParam();
    openAndRun();
    EXPECT_EQ(QUrl(started->url).path(), QString::fromLatin1(c.path));
    // The receiver serves its URL from this event loop. The probe therefore gets a wait that pumps
    // the loop for the given time; a plain sleep would leave the endpoint silent.
    const livecheck::ProbeResult probe = livecheck::probeUrl(started->url, [&](int ms) {
        return pumpUntil([] { return false; }, ms);
    });
    ASSERT_TRUE(probe.ok) << probe.error.toStdString();
    EXPECT_EQ(probe.codec, QString::fromLatin1(c.codec));
    EXPECT_EQ(probe.width, livecheck::kWidth);
    EXPECT_EQ(probe.height, livecheck::kHeight);
    EXPECT_GT(receiver->framesWritten, 0);
    EXPECT_TRUE(printed(c.hevc ? u"[P2P] live codec=h265"_s : u"[P2P] live codec=h264"_s));
    // Takes everything after the first "t=" in the URL, which is the token, and requires that it
    // was never printed.
    EXPECT_FALSE(printed(started->url.section(u"t="_s, 1))) << "the token must not reach the log";

    // Then the player: libmpv with the live options decodes the stream, and
    // a picture it shows is the source picture with the same number.
    MpvProbe player;
    ASSERT_TRUE(player.ok()) << player.error().toStdString();
    // The format and its options are set before load, so they are in force when the stream is
    // opened.
    ASSERT_TRUE(player.set("demuxer-lavf-format", c.format));
    ASSERT_TRUE(player.set("demuxer-lavf-o", mpvLiveLavfOptions(64000, c.hevc).toUtf8().constData()));
    // Starts at -2 to mean that nothing has been shown yet. If the number of the first picture
    // cannot be read, the negative result is kept and fails the check below, while later pictures
    // without a number are passed over.
    int first = -2;  // the number of the first picture shown
    QSet<int> numbers;
    int compared = 0;
    double worst = 0;
    player.onFrame = [&](const MpvProbe::Frame &f) {
        if (f.width != livecheck::kWidth || f.height != livecheck::kHeight) return;
        QByteArray luma(f.width * f.height, '\0');
        // Each pixel takes four bytes and green is the second, so pixel 10 is read from byte 41.
        for (int i = 0; i < f.width * f.height; ++i) luma[i] = f.rgb0[i * 4 + 1];  // grey: G is the level
        const int n = livecheck::frameNumber(reinterpret_cast<const unsigned char *>(luma.constData()), f.width);
        if (first == -2) first = n;
        if (n < 0) return;
        numbers.insert(n);
        // Three comparisons are enough, and a number at or above kFrames has no source picture in
        // the clip to compare with.
        if (compared >= 3 || n >= livecheck::kFrames) return;
        const QByteArray source = livecheck::clipLuma(n, c.hevc);
        if (source.isEmpty()) return;
        worst = std::max(worst, livecheck::meanDifference(source, luma, f.width, f.height));
        ++compared;
    };
    player.load(started->url);
    // The player is polled on each turn, so its frames reach onFrame while the receiver is being
    // served. The set holds distinct numbers, so a picture shown twice counts once. The result is
    // not asserted, because the checks below tell which goal was missed.
    pumpUntil([&] {
        player.poll();
        return numbers.size() >= 50 && compared >= 3;
    }, 30'000);
    // Whole from the first picture on: the player starts at a key frame.
    EXPECT_GE(first, 0);
    EXPECT_GE(numbers.size(), 50) << player.log().join(u'\n').toStdString();
    EXPECT_EQ(compared, 3);
    EXPECT_LT(worst, 3.0) << "mean difference of a shown picture from its source";
}

// The last argument turns the name field into the test name, so names must be unique and hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Codecs, LiveRelayPictureTest,
                         ::testing::Values(PictureCase{"H264", false, "/live.flv", "flv", "h264"},
                                           PictureCase{"H265", true, "/live.ts", "mpegts", "hevc"}),
                         [](const auto &info) { return std::string(info.param.name); });

// One fault script on the relay, and what the counters must show once the
// script is over and the stream has run clean for a while.
struct LossRow {
    const char *name;
    // Called after SetUp and before the session opens, so the faults already act on the start of
    // the stream.
    std::function<void(UdpRelay &relay)> arrange;
    // False leaves the counter unchecked; it does not demand zero. The same holds for the field
    // below.
    bool retransmits;  // requests must have gone out
    bool duplicates;   // chunks must have come twice
};

class LiveRelayLossTest : public LiveRelayTest, public ::testing::WithParamInterface<LossRow> {};

// The stream runs at least 100 frames under the faults and then about 40 without them. The clean
// stretch gives the receiver time to fetch what is still missing, so any dropped or skipped frame
// left in the counters is a real failure to recover.
TEST_P(LiveRelayLossTest, ReceptionRecoversEveryFrame) {
    const LossRow &row = GetParam();
    row.arrange(*relay);
    // Small chunks: several datagrams per picture, so losses hit inside frames.
    sender->script().chunkBytes = 200;
    openAndRun();
    ASSERT_TRUE(pumpUntil([&] { return sender->framesSent() >= 100; }, 20'000));
    relay->setLoss(UdpRelay::Direction::ToClient, 0, 1);
    relay->setLoss(UdpRelay::Direction::ToPeer, 0, 1);
    relay->setRules(UdpRelay::Direction::ToClient, {});
    relay->setRules(UdpRelay::Direction::ToPeer, {});
    // Datagrams held back by a rule are let go explicitly, so none stays in the relay once the
    // rules are cleared.
    relay->releaseHeld(UdpRelay::Direction::ToClient);
    // With 103 frames sent at this point the target is 143, and the receiver must then reach 138
    // good frames. The margin of five covers frames still on their way.
    const int target = sender->framesSent() + 40;
    ASSERT_TRUE(pumpUntil([&] { return sender->framesSent() >= target; }, 20'000));
    ASSERT_TRUE(pumpUntil([&] { return receiver->framesOk >= target - 5; }, 5'000));

    const QString rowText = u"frames=%1 drops=%2 skips=%3 dup=%4 retx=%5 resent=%6"_s.arg(receiver->framesOk)
                                .arg(receiver->framesDropped)
                                .arg(receiver->framesSkipped)
                                .arg(receiver->dupChunks)
                                .arg(receiver->retxRequests)
                                .arg(sender->chunksResent());
    // Goes into the XML report, and the line printed below puts the same counters on the console
    // for a passing run too.
    RecordProperty("counters", rowText.toStdString());
    std::cout << "counters " << row.name << ": " << rowText.toStdString() << std::endl;
    EXPECT_EQ(receiver->framesDropped, 0) << rowText.toStdString();
    EXPECT_EQ(receiver->framesSkipped, 0) << rowText.toStdString();
    // Each frame received whole must also have been written out to the player's stream.
    EXPECT_EQ(receiver->framesWritten, receiver->framesOk) << rowText.toStdString();
    if (row.retransmits) {
        // Both ends are checked: the receiver asked for missing chunks and the sender did send
        // some again.
        EXPECT_GT(receiver->retxRequests, 0) << rowText.toStdString();
        EXPECT_GT(sender->chunksResent(), 0) << rowText.toStdString();
    }
    if (row.duplicates) {
        EXPECT_GT(receiver->dupChunks, 0) << rowText.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, LiveRelayLossTest,
    ::testing::Values(
        LossRow{"Clean", [](UdpRelay &) {}, false, false},
        LossRow{"OnePercent", [](UdpRelay &r) { r.setLoss(UdpRelay::Direction::ToClient, 0.01, 11); }, true, false},
        LossRow{"FivePercentBothWays",
                [](UdpRelay &r) {
                    // Loss towards the device matters too, because it can take the receiver's own
                    // repeat requests, which must then be asked again.
                    r.setLoss(UdpRelay::Direction::ToClient, 0.05, 5);
                    r.setLoss(UdpRelay::Direction::ToPeer, 0.05, 6);
                },
                true, false},
        LossRow{"Burst",
                [](UdpRelay &r) {
                    r.setRules(UdpRelay::Direction::ToClient,
                               {UdpRelay::Rule::drop([](const UdpRelay::Datagram &d) {
                                   // Drops 20 datagrams in a row, 60 to 79, so whole pictures of
                                   // small chunks can be missing at once.
                                   return d.index >= 60 && d.index < 80;
                               })});
                },
                true, false},
        LossRow{"Reorder",
                [](UdpRelay &r) {
                    // Holds back datagrams 5, 15, 25 and so on, so later ones overtake them.
                    // Nothing is lost, and the row makes no demand on repeat requests.
                    r.setRules(UdpRelay::Direction::ToClient,
                               {UdpRelay::Rule::hold([](const UdpRelay::Datagram &d) { return d.index % 10 == 5; }, 3)});
                },
                false, false},
        LossRow{"Duplicate",
                [](UdpRelay &r) {
                    // Datagrams 3, 10, 17 and so on arrive twice, and the second copy must be
                    // counted without harming the frame.
                    r.setRules(UdpRelay::Direction::ToClient,
                               {UdpRelay::Rule::duplicate([](const UdpRelay::Datagram &d) { return d.index % 7 == 3; })});
                },
                false, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LiveRelayTest, ADeviceSequenceRestartMidStreamResumesThePicture) {
    // The numbering falls from above 50000 to 10 after 50 frames. Such low numbers would look like
    // old data if the receiver did not recognise the restart.
    sender->script().firstSeq = 50000;
    sender->script().restartAfterFrames = 50;
    sender->script().restartSeq = 10;
    openAndRun();
    ASSERT_TRUE(pumpUntil([&] { return sender->framesSent() >= 50; }, 20'000));
    ASSERT_TRUE(pumpUntil([&] { return printed(u"[P2P] live seq restart "_s); }, 5'000));
    // Counted after the restart was logged, so the 40 further frames show that the picture went on
    // under the new numbering.
    const qint64 written = receiver->framesWritten;
    ASSERT_TRUE(pumpUntil([&] { return receiver->framesWritten >= written + 40; }, 10'000))
        << receiver->framesWritten << " of " << written + 40;
}

TEST_F(LiveRelayTest, AStartThatGetsNoDataTimesOutWithOneAbortToTheDevice) {
    sender->script().ignoreStart = true;
    openAndStart();
    // The fake clock moves 50 ms per turn, so the start timeout passes without that much real
    // waiting.
    ASSERT_TRUE(pumpUntil([&] { return started->done; }, 10'000, 50));
    EXPECT_EQ(started->error, u"start_timeout"_s);
    // Give a second abort every chance to arrive.
    pumpUntil([] { return false; }, 300);
    int aborts = 0;
    for (const devicesim::PeerReceived &p : world.device().peer().received())
        aborts += p.type == devicesim::kAbort ? 1 : 0;
    EXPECT_EQ(aborts, 1);
    // The sender counts start requests even while it ignores them, so this shows that the request
    // was repeated during the wait.
    EXPECT_GE(sender->startsSeen(), 20);
}

TEST_F(LiveRelayTest, TheDevicesScriptedAbortIsReportedOnceAndReceptionGoesOn) {
    sender->script().abortAfterFrames = 20;
    sender->script().abortReason = 5;
    openAndRun();
    std::vector<int> reasons;
    receiver->onPeerAbort = [&](int reason) { reasons.push_back(reason); };
    ASSERT_TRUE(pumpUntil([&] { return sender->framesSent() >= 40; }, 20'000));
    // An exact list: a second report, or another reason, would fail here.
    EXPECT_EQ(reasons, std::vector<int>{5});
    EXPECT_TRUE(printed(u"[P2P] live ABORT reason=5"_s));
    const qint64 written = receiver->framesWritten;
    ASSERT_TRUE(pumpUntil([&] { return receiver->framesWritten >= written + 10; }, 5'000));
}

TEST_F(LiveRelayTest, ASilentPathIsReportedOnEveryTickAfterThreeSeconds) {
    sender->script().silentAfterFrames = 10;
    openAndRun();
    std::vector<qint64> lost;
    receiver->onPathLost = [&](qint64 ms) { lost.push_back(ms); };
    ASSERT_TRUE(pumpUntil([&] { return sender->framesSent() >= 10; }, 10'000));
    // The device is silent now, so nothing real is awaited and the clock can run at 100 ms per
    // turn.
    pumpUntil([&] { return lost.size() >= 3; }, 5'000, 100);
    ASSERT_GE(lost.size(), 3u);
    EXPECT_GT(lost[0], 3000);
    // Silence is checked once a second. If it passes 3000 ms just after a check, the next one sees
    // up to 1000 ms more, and one clock step of 100 ms is allowed on top.
    EXPECT_LE(lost[0], 4100);
    // The difference is exact because the ticks follow the fake clock, whose 100 ms steps divide a
    // second evenly.
    EXPECT_EQ(lost[1] - lost[0], 1000);
    EXPECT_EQ(lost[2] - lost[1], 1000);
}

TEST_F(LiveRelayTest, ACameraSwitchIsConfirmedByTheNewEpochsKeyFrame) {
    openAndRun();
    ASSERT_TRUE(pumpUntil([&] { return sender->framesSent() >= 5; }, 10'000));
    receiver->switchCamera(u"back"_s);
    ASSERT_TRUE(pumpUntil([&] { return printed(u"[P2P] live CAM back seq=1 confirmed in"_s); }, 5'000));
    ASSERT_FALSE(sender->cams().isEmpty());
    // The first request the device saw must already name the new camera with number 1, the number
    // in the confirmation line.
    EXPECT_EQ(sender->cams().first(), (std::pair<QString, int>{u"back"_s, 1}));
    const qint64 written = receiver->framesWritten;
    ASSERT_TRUE(pumpUntil([&] { return receiver->framesWritten >= written + 10; }, 5'000));
    const int cams = sender->cams().size();
    // Waits 700 ms with the loop running, so a resend timer left active would have time to show
    // itself.
    pumpUntil([] { return false; }, 700);
    EXPECT_EQ(sender->cams().size(), cams) << "no resends after the confirmation";
}

TEST_F(LiveRelayTest, StopTellsTheDeviceAndEndsItsStream) {
    openAndRun();
    ASSERT_TRUE(pumpUntil([&] { return sender->framesSent() >= 5; }, 10'000));
    auto done = std::make_shared<bool>(false);
    startDetached(relayDriveStop(receiver.get(), done));
    ASSERT_TRUE(pumpUntil([&] { return *done; }, 5'000));
    // Waited for apart from the stop itself, since the coroutine can finish before the device has
    // read the message.
    ASSERT_TRUE(pumpUntil([&] { return sender->lStopsSeen() >= 1; }, 2'000));
    EXPECT_FALSE(sender->streaming());
    // The stop message may be repeated, but only up to three times.
    EXPECT_LE(sender->lStopsSeen(), 3);
    EXPECT_TRUE(receiver->link().isClosed());
}

}  // namespace

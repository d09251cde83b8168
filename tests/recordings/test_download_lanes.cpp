// Downloads of the recordings screen end to end: a real broker, the cloud
// and device stand-ins (the device's hotspot side on loopback, the cloud's
// media jobs and a file host standing in for object storage) and a started
// home controller, on the fake clock. Each file that arrives is compared
// byte for byte with its source and has its sidecar.

#include "core/app_clock.h"
#include "core/app_lifecycle.h"
#include "core/error_guard.h"
#include "core/broken_media.h"
#include "core/prefs.h"
#include "p2p/p2p_gate.h"
#include "p2p/p2p_session.h"
#include "peer_file_sender.h"
#include "platform/net_interfaces.h"
#include "devices/local_device_link.h"
#include "file_host.h"
#include "home/home_test_support.h"
#include "hub/device_health_state.h"
#include "hub/device_live_state.h"
#include "hub/device_media_jobs.h"
#include "hub/device_presence.h"
#include "hub/local_downloads.h"
#include "library/filelist_disk_cache.h"
#include "library/local_downloads_index.h"
#include "media_jobs.h"
#include "messaging/app_mqtt_session.h"
#include "recordings/clip_group_time_text.h"
#include "recordings/gallery_export.h"
#include "recordings/media_filelist_page_state.h"
#include "recordings/media_filelist_view_values.h"
#include "support/cloud_test_env.h"
#include "support/coturn_fixture.h"
#include "support/devicesim_fixture.h"
#include "support/fake_clock.h"
#include "support/hotspot_subnet.h"
#include "support/loopback_stun.h"
#include "support/media_tools.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"
#include "support/udp_relay.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kDownloadLanesFolder = u"/TeslaCam/SavedClips/2026-12-14_10-00-00/"_s;

QByteArray patternBytes(qint64 size, int seed) {
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = quint32(seed) * 2654435761u + 7;
    for (qint64 i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = char(x >> 16);
    }
    return out;
}

QByteArray sha256(const QByteArray &bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); }

// A short H.264 MP4 made by ffmpeg, its bytes told apart by `seed` (the
// picture's start and a title); empty when ffmpeg failed.
QByteArray clipBytes(int seed) {
    static QHash<int, QByteArray> made;
    if (const auto it = made.constFind(seed); it != made.cend()) return *it;
    const QString out = media::workDir() + u"/lane-clip-%1.mp4"_s.arg(seed);
    const media::ToolRun run = media::runTool(
        u"ffmpeg"_s, {u"-v"_s, u"error"_s, u"-y"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                      u"testsrc2=size=160x120:rate=15"_s, u"-ss"_s, QString::number(seed % 50) + u".0"_s, u"-t"_s,
                      u"2"_s, u"-c:v"_s, u"libx264"_s, u"-preset"_s, u"ultrafast"_s, u"-pix_fmt"_s, u"yuv420p"_s,
                      u"-metadata"_s, u"title=clip %1"_s.arg(seed), u"-movflags"_s, u"+faststart"_s, out});
    QFile f(out);
    if (!run.ok() || !f.open(QIODevice::ReadOnly)) return {};
    return made[seed] = f.readAll();
}

quint16 freeUdpPort() {
    QUdpSocket s;
    s.bind(QHostAddress(QHostAddress::LocalHost), 0);
    return s.localPort();
}

// Runs one upload job's poll to its end, keeping what it raised.
QCoro::Task<> pollToEnd(MediaFilelistPageState *screen, std::shared_ptr<DownloadTask> task, QString key,
                        MediaFilelistItem item, DeviceMediaAsset job, std::shared_ptr<QString> failure) {
    try {
        auto attemptJob = std::make_shared<std::optional<DeviceMediaAsset>>(job);
        co_await screen->_pollMediaUntilReady(std::move(task), std::move(key), std::move(item), std::move(job),
                                              std::move(attemptJob));
        *failure = u"(none)"_s;
    } catch (const AppException &e) {
        *failure = e.message();
    }
}

QByteArray fileSha(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return sha256(f.readAll());
}

TEST(ClipGroupTimeText, TheCaptureTimeWithTwoBlanksOrTheUnknownText) {
    EXPECT_EQ(clipGroupTimeText(QDateTime(QDate(2024, 5, 1), QTime(8, 30, 0))), u"2024-05-01  08:30:00"_s);
    EXPECT_EQ(clipGroupTimeText(std::nullopt), u"未知时间"_s);
    EXPECT_EQ(clipGroupTimeText(QDateTime()), u"未知时间"_s);
}

class DownloadLanesTest : public ::testing::Test {
protected:
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        if (!media::haveTools()) GTEST_SKIP() << "ffmpeg is not installed";
        home_test::resetHomeServices();
        subnet.install();
        MediaFilelistPageState::resetForTests();
        FilelistDiskCache::resetForTests();
        LocalDeviceLink::resetForTests();
    }
    void TearDown() override {
        for (auto &s : screens) s->dispose();
        if (homeState) homeState->dispose();
        pumpEvents(20);
        if (clock)
            for (int i = 0; i < 20; ++i) {
                clock->advance(1'000);
                pumpEvents(5);
            }
        screens.clear();
        homeState.reset();
        pumpEvents(50);
        // The presence worker's thread arms and stops timers on the test's
        // clock until it has ended: it ends first.
        AppPresenceHeartbeat::resetForTests();
        clock.reset();
        files.close();
        if (sender) {
            sender.reset();
            world.device().peer().closeAll();
        }
        relay.reset();
        resetStunServersForTests();
        LocalDeviceLink::resetForTests();
        MediaFilelistPageState::resetForTests();
        FilelistDiskCache::resetForTests();
        home_test::resetHomeServicesAfterTest();
    }

    // The world, a signed-in home controller with its device connected, the
    // hotspot side and the file host on loopback. With `p2p` the account has
    // the peer-to-peer feature: the STUN server (coturn) on loopback, and the
    // device's file sender behind the loopback relay.
    void startWorld(bool p2p = false) {
        QString error;
        ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) << error.toStdString();
        if (p2p) {
            ASSERT_TRUE(CoturnFixture::available()) << "coturn (turnserver) is not installed";
            ASSERT_TRUE(coturn.start(&error)) << error.toStdString();
            useLoopbackStunServer(coturn.port());
            // The device's port is fixed, so the relay stands in front of it
            // and the device announces the relay; it does not punch itself.
            const quint16 devicePort = freeUdpPort();
            relay = std::make_unique<UdpRelay>(devicePort);
            ASSERT_TRUE(relay->isBound());
            devicesim::PeerSettings &peer = world.device().peer().settings();
            peer.punch = false;
            peer.v4Port = devicePort;
            peer.announceC4 = u"127.0.0.1:%1"_s.arg(relay->port());
            sender = std::make_unique<devicesim::PeerFileSender>(world.device().peer());
        }
        cloudsim::DeviceMqtt mqtt = *world.cloud().deviceMqtt(world.uid());
        mqtt.features = QJsonObject{{u"p2p"_s, p2p}};
        world.cloud().bindDevice(world.phone(), world.uid(), mqtt);
        ASSERT_TRUE(files.listen(QHostAddress(QHostAddress::LocalHost), 0, &error)) << error.toStdString();
        world.cloud().mediaJobs().setFileBaseUrl(files.url(QString()).toString());
        Prefs::setString(QString::fromLatin1(LocalDeviceLink::kHotspotHostKey), world.hotspot().host());
        Prefs::setInt(QString::fromLatin1(LocalDeviceLink::kHotspotPortKey), world.hotspot().port());
        world.hotspot().info().uid = world.uid();
        env = std::make_unique<CloudTestEnv>(world.cloudInstance());
        session = home_test::signIn(world.token(), world.phone(), {world.uid()});
        home_test::useQuietPresenceWorker(presenceContext);
        clock = std::make_unique<FakeClock>();
        HomePage page{.session = *session, .onLogout = []() -> QCoro::Task<> { co_return; }};
        homeState = std::make_unique<HomePageState>(page, HomeCollaborators::recording(homeJournal));
        homeState->initState();
        homeState->onFirstFrame();
        ASSERT_TRUE(waitUntil([&] { return homeState->startedUp(); }, 20'000))
            << printedLines().join(u'\n').toStdString();
        const QString card = homeState->_devices.front().id;
        ASSERT_TRUE(waitUntil([&] { return homeState->card(card)->isConnected; }, 20'000));
        ASSERT_TRUE(waitUntil([] { return DeviceStorageApi::appLinkUp(); }, 5'000));
        ASSERT_EQ(appP2pFeatureEnabledForTest(), p2p);
        if (p2p) {
            // No interface of this machine is offered but the hotspot's; the
            // device reports itself online without IPv6.
            subnet.setHotspotOnly(true);
            P2pGate::noteStatusPayload(world.uid(), uR"({"online":true,"v6":0})"_s);
        }
    }
    static bool appP2pFeatureEnabledForTest();

    // A file of the device, an ffmpeg clip: on its hotspot side, its peer
    // side (with the peer-to-peer feature), and on the file host for every
    // cloud job that will carry it.
    MediaFilelistItem addDeviceFile(const QString &name, int seed) {
        const QByteArray bytes = clipBytes(seed);
        EXPECT_FALSE(bytes.isEmpty()) << media::lastError().toStdString();
        const QString disk = sourceDir.filePath(name);
        QFile f(disk);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        world.hotspot().addFile(u"tf"_s, kDownloadLanesFolder + name, disk);
        if (sender) sender->addFileFromDisk(u"tf"_s, kDownloadLanesFolder + name, disk);
        sources.insert(name, {disk, sha256(bytes)});
        return MediaFilelistItem(DeviceStorageSource::tf, kDownloadLanesFolder + name, name, bytes.size());
    }
    // Every job of the cloud is served by the file host once it is ready.
    void serveJobs() {
        for (const cloudsim::SimMediaJob &job : world.cloud().mediaJobs().jobs()) {
            const auto it = sources.constFind(job.fileName);
            if (it == sources.cend() || served.contains(job.jobId)) continue;
            files.addFile(u"/media/"_s + job.jobId + u'/' + job.fileName, it->first);
            served.insert(job.jobId);
        }
    }

    MediaFilelistPageState &open(const QString &device = {}) {
        const QString uid = device.isEmpty() ? world.uid() : device;
        RecordingsCollaborators collab = RecordingsCollaborators::standard();
        collab.syncCloudJobs = [](MediaFilelistPageState &) {};
        collab.openLocalFile = [this](MediaFilelistPageState *, QString file) -> QCoro::Task<> {
            opened.append(file);
            co_return;
        };
        auto copy = std::move(collab.exportToGallery);
        collab.exportToGallery = [this, copy](QString file) {
            exported.append(file);
            return copy(file);
        };
        screens.push_back(std::make_unique<MediaFilelistPageState>(
            MediaFilelistPageConfig{.uid = uid, .source = DeviceStorageSource::tf}, collab));
        MediaFilelistPageState &s = *screens.back();
        QObject::connect(&s, &MediaFilelistPageState::noticeRequested, [this](const MediaFilelistNotice &n) {
            notices.append(n.text);
            noticeDurations.append(n.durationMs.value_or(-1));
        });
        s.initState();
        s.onFirstFrame();
        return s;
    }

    // Runs `task` to its end, moving the fake clock on while it waits.
    void drive(QCoro::Task<> task, int realMs = 30'000) {
        auto done = std::make_shared<bool>(false);
        startDetached([](QCoro::Task<> t, std::shared_ptr<bool> flag) -> QCoro::Task<> {
            co_await std::move(t);
            *flag = true;
        }(std::move(task), done));
        QElapsedTimer timer;
        timer.start();
        QElapsedTimer sinceCreep;
        sinceCreep.start();
        // The fake clock runs at most about twice as fast as the real one, so
        // no transfer's or request's own deadline comes early, even on a busy
        // machine; a poll's pause, once armed, is passed in one step.
        int pollPauses = clock->singleShotsArmed(MediaFilelistPageState::kPollStepMs);
        while (!*done && timer.elapsed() < realMs) {
            pumpEvents(5);
            if (*done) break;
            // The cloud's side moves while the flow waits, before the clock does.
            serveJobs();
            if (tick) tick();
            const int armed = clock->singleShotsArmed(MediaFilelistPageState::kPollStepMs);
            // A peer-to-peer exchange keeps short limits of its own on the
            // clock (STUN, acks): no pause is passed in one step meanwhile.
            if (armed != pollPauses && !(holdJumps && holdJumps())) {
                pollPauses = armed;
                // To the pause's end, no further, and timer by timer: a timer
                // on the way may let the flow start a peer-to-peer exchange,
                // whose short limits the rest of the jump must not pass.
                qint64 left = clock->dueInMs(MediaFilelistPageState::kPollStepMs).value_or(10);
                while (left > 0) {
                    const qint64 step = std::clamp<qint64>(clock->dueInMs().value_or(left), 1, left);
                    clock->advance(step);
                    left -= step;
                    if (holdJumps && holdJumps()) break;
                }
            } else if (holdJumps && holdJumps() && waitingForThePeer()) {
                // The peer's answer and punch travel in real time, and a busy
                // machine delays them: at half the real pace, their limits on
                // the fake clock are twice as long in real time, so neither
                // runs out while the peer's packet is still on its way.
                const qint64 step = std::min<qint64>(sinceCreep.elapsed() / 2, 10);
                if (step > 0) {
                    clock->advance(step);
                    sinceCreep.restart();
                }
                continue;
            } else {
                clock->advance(10);
            }
            sinceCreep.restart();
        }
        ASSERT_TRUE(*done) << printedLines().join(u'\n').toStdString();
    }

    // A peer-to-peer session waits for the device's answer or punch.
    bool waitingForThePeer() const {
        return clock->dueInMs(P2pSession::kAnswerWaitMs) || clock->dueInMs(P2pSession::kPunchWaitMs);
    }

    // The downloaded file of `name` equals its source and has its sidecar.
    void expectDelivered(const QString &name, const std::optional<QString> &via = std::nullopt) {
        const QString file = QDir::cleanPath(home.documents() + u"/downloads/"_s + name);
        EXPECT_EQ(fileSha(file), sources.value(name).second) << name.toStdString();
        QFile meta(DeviceStorageApi::localDownloadMetaFile(file));
        ASSERT_TRUE(meta.open(QIODevice::ReadOnly)) << name.toStdString();
        const QJsonObject sidecar = QJsonDocument::fromJson(meta.readAll()).object();
        EXPECT_EQ(sidecar.value(u"uid"_s).toString(), world.uid());
        if (via) {
            EXPECT_EQ(sidecar.value(u"via"_s).toString(), *via) << name.toStdString();
        } else {
            EXPECT_FALSE(sidecar.contains(u"via"_s)) << name.toStdString();
        }
        EXPECT_TRUE(exported.contains(file)) << name.toStdString();
        EXPECT_EQ(fileSha(veyra() + u'/' + name), sources.value(name).second) << name.toStdString();
    }
    QString veyra() const { return QDir::cleanPath(home.pictures() + u"/Veyra"_s); }
    QString copiedNote() const { return GalleryExport::galleryExportNote(veyra()); }

    qsizetype cacheRequests() { return world.cloud().mediaJobs().calls(u"cache"_s).size(); }

    TempHome home;
    CoturnFixture coturn;
    HotspotSubnet subnet;  // this computer on the device's hotspot
    DeviceWorld world;
    std::unique_ptr<UdpRelay> relay;
    std::unique_ptr<devicesim::PeerFileSender> sender;
    cloudsim::FileHost files;
    QTemporaryDir sourceDir;
    QHash<QString, std::pair<QString, QByteArray>> sources;  // name -> disk file, sha256
    QSet<QString> served;
    std::unique_ptr<CloudTestEnv> env;
    std::optional<AppUserSession> session;
    std::shared_ptr<QObject> presenceContext = std::make_shared<QObject>();
    std::unique_ptr<FakeClock> clock;
    std::shared_ptr<QStringList> homeJournal = std::make_shared<QStringList>();
    std::unique_ptr<HomePageState> homeState;
    std::vector<std::unique_ptr<MediaFilelistPageState>> screens;
    QStringList notices;
    QList<qint64> noticeDurations;
    QStringList opened;
    QStringList exported;
    std::function<void()> tick;  // run between the clock's steps
    std::function<bool()> holdJumps;  // while true, the clock only creeps
    QSet<QString> faulted;       // job ids whose lookups fail
};

bool DownloadLanesTest::appP2pFeatureEnabledForTest() { return appP2pFeatureEnabled(); }

// How the files of a two-camera group get here, row by row.
enum class Row { readyCloudCopy, hotspot200, hotspot500ToCacheJob };

struct ScenarioCase {
    const char *name;
    Row row;
    bool hotspotReady;
    int hotspotStatus;  // 200: the file
    qsizetype cacheRequests;
};

TEST_F(DownloadLanesTest, EachSourceDeliversTheGroupsFilesWithSidecarsPicturesCopiesAndTheSummary) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    const ScenarioCase cases[] = {
        {"a ready cloud copy", Row::readyCloudCopy, false, 200, 0},
        {"hotspot 200", Row::hotspot200, true, 200, 0},
        {"hotspot 500, then a device upload job", Row::hotspot500ToCacheJob, true, 500, 2},
    };
    int seed = 1;
    int minute = 0;
    for (const ScenarioCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QString stamp = u"2026-12-14_10-%1-00"_s.arg(minute++, 2, 10, QChar(u'0'));
        const MediaFilelistItem front = addDeviceFile(stamp + u"-front.mp4"_s, seed++);
        const MediaFilelistItem back = addDeviceFile(stamp + u"-back.mp4"_s, seed++);
        MediaFilelistPageState &s = open();
        cloudsim::MediaJobStore &jobs = world.cloud().mediaJobs();
        jobs.clearCalls();
        jobs.setAutoAdvance(true);
        if (c.row == Row::readyCloudCopy) {
            for (const MediaFilelistItem &item : {front, back}) {
                cloudsim::SimMediaJob &job = jobs.create(world.uid(), u"tf"_s, item.path, item.size);
                jobs.setStatus(job.jobId, u"ready"_s);
                job.storageBackend = u"oss"_s;
                job.expireAt = AppClock::nowMs() / 1000 + 3600;
                s._cloudAssets.insert(storageMediaKey(item.source, item.path),
                                      DeviceMediaAsset::fromJson(job.toJson()));
            }
            serveJobs();
        }
        subnet.set(c.hotspotReady ? std::optional<QString>(u"192.168.4.2"_s) : std::nullopt);
        if (c.hotspotReady) LocalDeviceLink::noteSuccess(world.uid());
        if (c.hotspotStatus != 200)
            for (int i = 0; i < 2; ++i)
                world.hotspot().queueFileAction(devicesim::FileAction::withStatus(c.hotspotStatus, "boom"));
        notices.clear();
        exported.clear();
        const QList<MediaClipGroup> groups = MediaClipGroup::groupAll({front, back});
        ASSERT_EQ(groups.size(), 1);
        drive(s._downloadGroup(groups.front()));
        expectDelivered(front.name);
        expectDelivered(back.name);
        EXPECT_EQ(cacheRequests(), c.cacheRequests);
        EXPECT_TRUE(s._downloaded.value(storageMediaKey(front.source, front.path)));
        EXPECT_FALSE(s._task);
        EXPECT_EQ(notices.value(notices.size() - 1),
                  clipGroupTimeText(groups.front().time) + u" 全部 2 路已下载到本地，2 路"_s + copiedNote())
            << notices.join(u" | "_s).toStdString();
        EXPECT_TRUE(opened.isEmpty());
        EXPECT_FALSE(DeviceStorageApi::downloadingUid);
        s.dispose();
        world.hotspot().clearFileActions();
        LocalDeviceLink::resetForTests();
        LocalDeviceLink::notePairCode(world.uid(), world.pairCode());
    }
}

// The peer link's rows, through the loopback relay in front of the device.
enum class PeerRow {
    hotspot500ToPeerLink,
    dataTimeoutOnce,
    peerFailureToCacheJob,
    backgroundOnce,
    backgroundSixTimes,
};

struct PeerCase {
    const char *name;
    PeerRow row;
    bool hotspotReady;
    qsizetype cacheRequests;
    std::optional<QString> via;  // of both files' sidecars
    qsizetype transfers;         // peer-to-peer transfers the device saw
};

TEST_F(DownloadLanesTest, ThePeerLinkDeliversTheGroupOrHandsOverToTheDeviceUpload) {
    ASSERT_NO_FATAL_FAILURE(startWorld(/*p2p=*/true));
    const PeerCase cases[] = {
        {"hotspot 500, then the peer link", PeerRow::hotspot500ToPeerLink, true, 0, u"p2p"_s, 2},
        {"a data_timeout once, then the peer link again", PeerRow::dataTimeoutOnce, false, 0, u"p2p"_s, 3},
        // The second file's upload is asked for early, while the first one's
        // copy is fetched, and once more by its own lane.
        {"the peer link fails, then a device upload job", PeerRow::peerFailureToCacheJob, false, 3, std::nullopt, 1},
        // The application went to the background while the first file came:
        // the peer link starts again without counting it as a failure.
        {"cut once in the background, then the peer link again", PeerRow::backgroundOnce, false, 0, u"p2p"_s, 3},
        // Five such restarts per lane; the sixth cut counts as a failure.
        {"cut six times in the background, then a device upload job", PeerRow::backgroundSixTimes, false, 3,
         std::nullopt, 6},
    };
    cloudsim::MediaJobStore &jobs = world.cloud().mediaJobs();
    int seed = 60;
    int minute = 30;
    for (const PeerCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QString stamp = u"2026-12-14_10-%1-00"_s.arg(minute++, 2, 10, QChar(u'0'));
        const MediaFilelistItem front = addDeviceFile(stamp + u"-front.mp4"_s, seed++);
        const MediaFilelistItem back = addDeviceFile(stamp + u"-back.mp4"_s, seed++);
        MediaFilelistPageState &s = open();
        jobs.clearCalls();
        jobs.setAutoAdvance(true);
        LocalDeviceLink::notePairCode(world.uid(), world.pairCode());
        // Not ready: this computer is on no hotspot.
        subnet.set(c.hotspotReady ? std::optional<QString>(u"192.168.4.2"_s) : std::nullopt);
        if (c.hotspotReady) LocalDeviceLink::noteSuccess(world.uid());
        devicesim::FileScript script;
        switch (c.row) {
        case PeerRow::hotspot500ToPeerLink:
            for (int i = 0; i < 2; ++i)
                world.hotspot().queueFileAction(devicesim::FileAction::withStatus(500, "boom"));
            break;
        case PeerRow::dataTimeoutOnce:
            script.fault = devicesim::FileFault::SilentAfter;
            script.afterChunks = 3;
            sender->queueScript(script);
            break;
        case PeerRow::peerFailureToCacheJob:
            script.fault = devicesim::FileFault::Abort;
            script.abortReason = 9;
            sender->queueScript(script);
            break;
        case PeerRow::backgroundOnce:
        case PeerRow::backgroundSixTimes:
            script.fault = devicesim::FileFault::Abort;
            script.abortReason = 9;
            for (int i = 0; i < (c.row == PeerRow::backgroundOnce ? 1 : 6); ++i) sender->queueScript(script);
            // The host reports the move to the background while each cut
            // attempt runs: the pause is later than every attempt's start.
            lastAppPausedAtMs = AppClock::nowMs() + 3'600'000;
            break;
        }
        const int backgroundLines = printedCount(u"期间手机进过后台(iPhone 挂起会话) -> 重开 P2P #"_s);
        const qsizetype transfersBefore = sender->transfers().size();
        // What reached the device over UDP once the second file's lane began.
        std::optional<int> atSecondLane;
        const QString backKey = storageMediaKey(back.source, back.path);
        tick = [this, &s, &atSecondLane, backKey] {
            if (!atSecondLane && s._task && s._task->currentKey == backKey)
                atSecondLane = relay->forwarded(UdpRelay::Direction::ToPeer);
        };
        holdJumps = [&s] { return s._task && s._task->phase && s._task->phase->startsWith(u"P2P"_s); };
        // The device's status is fresh for the gate.
        P2pGate::noteStatusPayload(world.uid(), uR"({"online":true,"v6":0})"_s);
        notices.clear();
        exported.clear();
        const QList<MediaClipGroup> groups = MediaClipGroup::groupAll({front, back});
        ASSERT_EQ(groups.size(), 1);
        drive(s._downloadGroup(groups.front()), 90'000);
        tick = nullptr;
        holdJumps = nullptr;
        expectDelivered(front.name, c.via);
        expectDelivered(back.name, c.via);
        EXPECT_EQ(cacheRequests(), c.cacheRequests);
        EXPECT_EQ(sender->transfers().size() - transfersBefore, c.transfers);
        EXPECT_EQ(notices.value(notices.size() - 1),
                  clipGroupTimeText(groups.front().time) + u" 全部 2 路已下载到本地，2 路"_s + copiedNote())
            << notices.join(u" | "_s).toStdString();
        if (c.row == PeerRow::dataTimeoutOnce) {
            EXPECT_TRUE(printed(u"[DOWNLOAD] p2p data_timeout -> 重试 P2P 一次"_s));
        }
        const int restarts = c.row == PeerRow::backgroundOnce ? 1 : c.row == PeerRow::backgroundSixTimes ? 5 : 0;
        EXPECT_EQ(printedCount(u"期间手机进过后台(iPhone 挂起会话) -> 重开 P2P #"_s) - backgroundLines, restarts);
        if (restarts > 0) {
            EXPECT_TRUE(printed(u"[DOWNLOAD] p2p "_s) && printed(u" -> 重开 P2P #%1,不算失败"_s.arg(restarts)));
            EXPECT_FALSE(printed(u" -> 重开 P2P #%1,不算失败"_s.arg(restarts + 1)));
        }
        lastAppPausedAtMs = 0;
        if (c.row == PeerRow::peerFailureToCacheJob || c.row == PeerRow::backgroundSixTimes) {
            // After the failure the second lane leaves the peer link alone.
            ASSERT_TRUE(atSecondLane);
            EXPECT_EQ(relay->forwarded(UdpRelay::Direction::ToPeer), *atSecondLane);
        }
        EXPECT_FALSE(DeviceStorageApi::downloadingUid);
        s.dispose();
        world.hotspot().clearFileActions();
        LocalDeviceLink::resetForTests();
    }
}

TEST_F(DownloadLanesTest, AHotspot404EndsTheSingleFileWithTheDeletedMessageAndNoOtherSource) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    const MediaFilelistItem item(DeviceStorageSource::tf, kDownloadLanesFolder + u"gone-front.mp4"_s,
                                 u"gone-front.mp4"_s, 1000);
    MediaFilelistPageState &s = open();
    LocalDeviceLink::notePairCode(world.uid(), world.pairCode());
    LocalDeviceLink::noteSuccess(world.uid());
    const qsizetype outlinesBefore = world.device().filelistRequests().size();
    const qsizetype hotspotListsBefore = world.hotspot().journal(u"/api/filelist"_s).size();
    drive(s._downloadSingle(item));
    EXPECT_EQ(cacheRequests(), 0);
    EXPECT_EQ(notices, QStringList{u"该文件已在设备上被删除"_s});
    EXPECT_EQ(noticeDurations.value(0), 5'000);
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_TRUE(exported.isEmpty());
    // The listing is asked again, over the hotspot that is still the link.
    ASSERT_TRUE(waitUntil(
        [&] {
            return world.device().filelistRequests().size() > outlinesBefore ||
                   world.hotspot().journal(u"/api/filelist"_s).size() > hotspotListsBefore;
        },
        5'000));
}

// While the device's live stream is starting it cannot upload: a lane without
// another source waits in half-second steps until the stream settles, for
// at most ten seconds, and then asks for the upload regardless.
TEST_F(DownloadLanesTest, ALaneWaitsUpToTenSecondsForTheLiveStreamToSettle) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    struct Case {
        const char *name;
        QString state;
        std::optional<qint64> settlesAfterMs;  // none: busy throughout
        int pauses;                            // half-second pauses taken
    };
    const Case cases[] = {
        {"the stream settles after 1.75 s", u"css_ready"_s, 1'750, 4},
        {"the stream stays busy", u"rtmp_streaming"_s, std::nullopt, MediaFilelistPageState::kLiveSettleSteps},
    };
    cloudsim::MediaJobStore &jobs = world.cloud().mediaJobs();
    jobs.setAutoAdvance(true);
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = u"2026-12-14_15-%1-00-front.mp4"_s.arg(n, 2, 10, QChar(u'0'));
        const MediaFilelistItem item = addDeviceFile(name, 120 + n);
        ++n;
        MediaFilelistPageState &s = open();
        jobs.clearCalls();
        notices.clear();
        opened.clear();
        DeviceStorageApi::lastMonitorState.insert(world.uid(), c.state);
        const int waitLines = printedCount(u"[DOWNLOAD] wait MCU live idle state="_s + c.state);
        const int pausesBefore = clock->singleShotsArmed(MediaFilelistPageState::kLiveSettleStepMs);
        const qint64 start = AppClock::monotonicMs();
        std::optional<qint64> firstRequestAt;
        tick = [&] {
            const qint64 now = AppClock::monotonicMs();
            if (c.settlesAfterMs && now - start >= *c.settlesAfterMs)
                DeviceStorageApi::lastMonitorState.insert(world.uid(), u"idle"_s);
            if (!firstRequestAt && cacheRequests() > 0) firstRequestAt = now;
        };
        drive(s._downloadSingle(item), 60'000);
        tick = nullptr;
        DeviceStorageApi::lastMonitorState.remove(world.uid());
        expectDelivered(item.name);
        EXPECT_EQ(printedCount(u"[DOWNLOAD] wait MCU live idle state="_s + c.state) - waitLines, 1);
        EXPECT_EQ(clock->singleShotsArmed(MediaFilelistPageState::kLiveSettleStepMs) - pausesBefore, c.pauses);
        // No upload is asked for while the stream is still starting.
        ASSERT_TRUE(firstRequestAt);
        EXPECT_GE(*firstRequestAt - start, c.pauses * MediaFilelistPageState::kLiveSettleStepMs);
        s.dispose();
    }
}

// A ready cloud copy is fetched without the device; when it no longer
// arrives and the device is offline there is no other source to try.
TEST_F(DownloadLanesTest, ACloudCopyThatFailsWhileTheDeviceIsOfflineEndsWithTheOfflineMessage) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    struct Case {
        const char *name;
        bool stillReady;  // else the lookup finds the copy gone
    };
    const Case cases[] = {
        {"the copy expired meanwhile", false},
        {"the copy's download fails", true},
    };
    cloudsim::MediaJobStore &jobs = world.cloud().mediaJobs();
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = u"2026-12-14_16-%1-00-front.mp4"_s.arg(n, 2, 10, QChar(u'0'));
        const MediaFilelistItem item = addDeviceFile(name, 130 + n);
        ++n;
        // The device has gone quiet (the home screen's watchdog marks it
        // offline); nothing it sent earlier brings it back meanwhile.
        world.device().setAckMode(devicesim::AckMode::Silent);
        pumpEvents(50);
        DeviceStorageApi::notifyMcuOnline(world.uid(), false);
        MediaFilelistPageState &s = open();
        cloudsim::SimMediaJob &job = jobs.create(world.uid(), u"tf"_s, item.path, item.size);
        jobs.setStatus(job.jobId, u"ready"_s);
        job.storageBackend = u"oss"_s;
        job.expireAt = AppClock::nowMs() / 1000 + 3600;
        s._cloudAssets.insert(storageMediaKey(item.source, item.path), DeviceMediaAsset::fromJson(job.toJson()));
        // The file host never gets the copy's bytes.
        served.insert(job.jobId);
        if (!c.stillReady) jobs.setStatus(job.jobId, u"expired"_s);
        jobs.clearCalls();
        notices.clear();
        noticeDurations.clear();
        opened.clear();
        const qsizetype hotspotFiles = world.hotspot().journal(u"/file"_s).size();
        drive(s._downloadSingle(item));
        EXPECT_EQ(notices, QStringList{u"下载失败: Exception: 从云端下载失败，设备离线，请稍后重试"_s});
        EXPECT_EQ(noticeDurations.value(0), 3'000);
        EXPECT_EQ(cacheRequests(), 0);
        EXPECT_EQ(world.hotspot().journal(u"/file"_s).size(), hotspotFiles);
        EXPECT_TRUE(opened.isEmpty());
        EXPECT_FALSE(QFile::exists(QDir::cleanPath(home.documents() + u"/downloads/"_s + item.name)));
        EXPECT_FALSE(DeviceStorageApi::downloadingUid);
        EXPECT_FALSE(DeviceStorageApi::mcuOnline(world.uid()).value_or(true));
        world.device().setAckMode(devicesim::AckMode::Normal);
        DeviceStorageApi::notifyMcuOnline(world.uid(), true);
        s.dispose();
    }
}

// Only a failure of the connection to the device (its socket, the HTTP
// client, a time-out, a body that ends short) drops the hotspot link. When
// this computer's disk fails the hotspot download, the file comes through
// the device's upload and the next file over the hotspot at once, without
// asking the device who it is again.
TEST_F(DownloadLanesTest, OnlyAFailureOfTheConnectionDropsTheHotspotLink) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    struct Case {
        const char *name;
        bool diskFails;    // else the device's body ends at once
        bool linkDropped;
    };
    const Case cases[] = {
        {"this computer's disk fails", true, false},
        {"the body ends short", false, true},
    };
    cloudsim::MediaJobStore &jobs = world.cloud().mediaJobs();
    jobs.setAutoAdvance(true);
    LocalDeviceLink::notePairCode(world.uid(), world.pairCode());
    int seed = 81;
    int minute = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString stamp = u"2026-12-14_14-%1-00"_s.arg(minute++, 2, 10, QChar(u'0'));
        const MediaFilelistItem first = addDeviceFile(stamp + u"-front.mp4"_s, seed++);
        const MediaFilelistItem next = addDeviceFile(stamp + u"-back.mp4"_s, seed++);
        MediaFilelistPageState &s = open();
        // The link, confirmed on this computer's hotspot address.
        ASSERT_EQ(runTask(LocalDeviceLink::probe()), std::optional<QString>(world.uid()));
        const qsizetype probes = world.hotspot().journal(u"/api/info"_s).size();
        const qsizetype fileRequests = world.hotspot().journal(u"/file"_s).size();
        const int dropped = printedCount(u"[LOCAL] 本地链路作废 uid="_s + world.uid());
        const int savesFailed = printedCount(u"[DOWNLOAD] local save failed "_s);
        jobs.clearCalls();
        if (c.diskFails) {
            // A folder holds the name the download writes to; it goes once
            // the hotspot attempt has failed, so the upload's copy can land.
            const QString writing = DeviceStorageApi::_downloadPartFile(
                QDir::cleanPath(home.documents() + u"/downloads/"_s + first.name));
            ASSERT_TRUE(QDir().mkpath(writing + u"/in-the-way"_s));
            tick = [writing] {
                if (printed(u"[APP-MEDIA] downloadLocal aborted"_s)) QDir(writing).removeRecursively();
            };
        } else {
            world.hotspot().queueFileAction(devicesim::FileAction::cutAfter(0));
        }
        drive(s._downloadSingle(first));
        tick = nullptr;
        expectDelivered(first.name);
        EXPECT_EQ(world.hotspot().journal(u"/file"_s).size() - fileRequests, 1);
        EXPECT_EQ(cacheRequests(), 1);
        // The disk's failure is told apart from the link's in the log.
        EXPECT_EQ(printedCount(u"[DOWNLOAD] local save failed "_s) - savesFailed, c.diskFails ? 1 : 0);
        EXPECT_EQ(printedCount(u"[LOCAL] 本地链路作废 uid="_s + world.uid()) - dropped, c.linkDropped ? 1 : 0);
        EXPECT_EQ(LocalDeviceLink::isActive(world.uid()), !c.linkDropped);

        // Past the back-off, the next file comes over the hotspot; only a
        // dropped link is confirmed again first.
        clock->advance(LocalDeviceLink::kFailureBackoffMs);
        drive(s._downloadSingle(next));
        expectDelivered(next.name);
        EXPECT_EQ(world.hotspot().journal(u"/file"_s).size() - fileRequests, 2);
        EXPECT_EQ(cacheRequests(), 1);
        EXPECT_EQ(world.hotspot().journal(u"/api/info"_s).size() - probes, c.linkDropped ? 1 : 0);
        EXPECT_TRUE(LocalDeviceLink::isActive(world.uid()));
        s.dispose();
        world.hotspot().clearFileActions();
    }
}

// A connection to the device that fails before any answer (nothing listens,
// the device closes every try, a head without an HTTP status) is a local
// error: the lane says so, notes the failure on the hotspot link, which is
// dropped, and the file comes through the device's upload. It never passes
// for an HTTP status.
TEST_F(DownloadLanesTest, AConnectionThatFailsBeforeAnyAnswerIsALocalErrorThatDropsTheHotspotLink) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    enum class Fault { nothingListens, everyTryClosedBeforeTheHead, headWithoutAStatus };
    struct Case {
        const char *name;
        Fault fault;
        QString failure;
    };
    const Case cases[] = {
        {"nothing listens on the device's port", Fault::nothingListens,
         u"网络请求失败(127.0.0.1): Connection refused"_s},
        {"the device closes every try before answering", Fault::everyTryClosedBeforeTheHead,
         u"网络请求失败(127.0.0.1): Connection closed"_s},
        {"a head without an HTTP status", Fault::headWithoutAStatus,
         u"网络请求失败(127.0.0.1): invalid HTTP status 0"_s},
    };
    cloudsim::MediaJobStore &jobs = world.cloud().mediaJobs();
    jobs.setAutoAdvance(true);
    LocalDeviceLink::notePairCode(world.uid(), world.pairCode());
    int seed = 91;
    int minute = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString stamp = u"2026-12-14_15-%1-00"_s.arg(minute++, 2, 10, QChar(u'0'));
        const MediaFilelistItem item = addDeviceFile(stamp + u"-front.mp4"_s, seed++);
        MediaFilelistPageState &s = open();
        clock->advance(LocalDeviceLink::kFailureBackoffMs);
        // The link, confirmed on this computer's hotspot address.
        ASSERT_EQ(runTask(LocalDeviceLink::probe()), std::optional<QString>(world.uid()));
        // The screen's listing has come (over the link or the broker): no
        // list request of its own meets the fault and drops the link first.
        ASSERT_TRUE(waitUntil([&] { return s._outlineArrived() && !s._fetchingHour && !s._loading; }, 10'000));
        const int localErrors = printedCount(u"[DOWNLOAD] local error "_s + c.failure + u" -> cloud fallback"_s);
        const int dropped =
            printedCount(u"[LOCAL] 本地链路作废 uid=%1 原因=file %2"_s.arg(world.uid(), c.failure));
        const int httpLines = printedCount(u"[DOWNLOAD] local HTTP "_s);
        jobs.clearCalls();
        std::optional<QTcpServer> closedPort;
        switch (c.fault) {
        case Fault::nothingListens:
            // A port that was free a moment ago and that nobody listens on.
            closedPort.emplace();
            ASSERT_TRUE(closedPort->listen(QHostAddress(QHostAddress::LocalHost), 0));
            Prefs::setInt(QString::fromLatin1(LocalDeviceLink::kHotspotPortKey), closedPort->serverPort());
            closedPort->close();
            break;
        case Fault::everyTryClosedBeforeTheHead:
            for (int i = 0; i < 6; ++i) world.hotspot().queueFileAction(devicesim::FileAction::closeBeforeHead());
            break;
        case Fault::headWithoutAStatus:
            world.hotspot().queueFileAction(
                devicesim::FileAction::raw("HTTP/1.1 000 None\r\nContent-Length: 3\r\n\r\nabc"));
            break;
        }
        drive(s._downloadSingle(item));
        Prefs::setInt(QString::fromLatin1(LocalDeviceLink::kHotspotPortKey), world.hotspot().port());
        world.hotspot().clearFileActions();
        expectDelivered(item.name);
        EXPECT_EQ(cacheRequests(), 1);
        EXPECT_EQ(printedCount(u"[DOWNLOAD] local error "_s + c.failure + u" -> cloud fallback"_s) - localErrors, 1)
            << printedLines().join(u'\n').toStdString();
        // Dropped: the screen's next list request may confirm the link
        // again by a probe once the back-off has passed on the clock.
        EXPECT_EQ(printedCount(u"[LOCAL] 本地链路作废 uid=%1 原因=file %2"_s.arg(world.uid(), c.failure)) - dropped, 1);
        EXPECT_EQ(printedCount(u"[DOWNLOAD] local HTTP "_s), httpLines);
        EXPECT_FALSE(printed(u"status=0"_s));
        EXPECT_FALSE(printed(u"(热点直连)"_s));
        s.dispose();
    }
}

// A device that closes a kept-alive connection between two downloads (while
// it waits, right after an answer whose head said keep-alive, or as the next
// request arrives) leaves the second download on the hotspot: no local
// error, no upload, the link kept.
TEST_F(DownloadLanesTest, AKeptAliveConnectionClosedBetweenTwoDownloadsLeavesTheSecondOnTheHotspot) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    enum class Close { whileIdle, afterTheFirstAnswer, asTheNextRequestArrives };
    struct Case {
        const char *name;
        Close close;
    };
    const Case cases[] = {
        {"closed while idle between the downloads", Close::whileIdle},
        {"closed after the first answer, whose head said keep-alive", Close::afterTheFirstAnswer},
        {"closed as the next request arrives", Close::asTheNextRequestArrives},
    };
    cloudsim::MediaJobStore &jobs = world.cloud().mediaJobs();
    jobs.setAutoAdvance(true);
    LocalDeviceLink::notePairCode(world.uid(), world.pairCode());
    int seed = 101;
    int minute = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString stamp = u"2026-12-14_16-%1-00"_s.arg(minute++, 2, 10, QChar(u'0'));
        const MediaFilelistItem first = addDeviceFile(stamp + u"-front.mp4"_s, seed++);
        const MediaFilelistItem next = addDeviceFile(stamp + u"-back.mp4"_s, seed++);
        MediaFilelistPageState &s = open();
        ASSERT_EQ(runTask(LocalDeviceLink::probe()), std::optional<QString>(world.uid()));
        jobs.clearCalls();
        const int viaHotspot = printedCount(u" (热点直连)"_s);
        const qsizetype fileRequests = world.hotspot().journal(u"/file"_s).size();
        if (c.close == Close::afterTheFirstAnswer)
            world.hotspot().queueFileAction(devicesim::FileAction::closeAfterBody());
        drive(s._downloadSingle(first));
        expectDelivered(first.name);
        if (c.close == Close::whileIdle) EXPECT_GE(world.hotspot().closeIdleConnections(), 1);
        if (c.close == Close::asTheNextRequestArrives)
            world.hotspot().queueFileAction(devicesim::FileAction::closeBeforeHead());
        drive(s._downloadSingle(next));
        expectDelivered(next.name);
        EXPECT_EQ(printedCount(u" (热点直连)"_s) - viaHotspot, 2);
        EXPECT_EQ(cacheRequests(), 0);
        EXPECT_GE(world.hotspot().journal(u"/file"_s).size() - fileRequests, 2);
        EXPECT_EQ(world.hotspot().pendingFileActions(), 0);
        EXPECT_TRUE(LocalDeviceLink::isActive(world.uid()));
        EXPECT_FALSE(printed(u"[DOWNLOAD] local error "_s)) << printedLines().join(u'\n').toStdString();
        EXPECT_FALSE(printed(u"status=0"_s));
        s.dispose();
        world.hotspot().clearFileActions();
    }
}

TEST_F(DownloadLanesTest, ARefusalWith1409StopsTheGroupAfterItsLaneWithTheServersMessage) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    const MediaFilelistItem front = addDeviceFile(u"2026-12-14_11-00-00-front.mp4"_s, 11);
    const MediaFilelistItem back = addDeviceFile(u"2026-12-14_11-00-00-back.mp4"_s, 12);
    const MediaFilelistItem left = addDeviceFile(u"2026-12-14_11-00-00-left_repeater.mp4"_s, 13);
    MediaFilelistPageState &s = open();
    cloudsim::MediaJobStore &jobs = world.cloud().mediaJobs();
    jobs.setAutoAdvance(true);
    // The first file comes over the hotspot; then the hotspot goes and the
    // cloud refuses the second file's upload.
    LocalDeviceLink::notePairCode(world.uid(), world.pairCode());
    LocalDeviceLink::noteSuccess(world.uid());
    world.hotspot().queueFileAction(devicesim::FileAction::normal());
    world.hotspot().queueFileAction(devicesim::FileAction::withStatus(403, "no"));
    jobs.setDeviceBusy(world.uid(), true, u"另一台终端正在下载录像"_s);
    const QList<MediaClipGroup> groups = MediaClipGroup::groupAll({front, back, left});
    ASSERT_EQ(groups.size(), 1);
    drive(s._downloadGroup(groups.front()));
    EXPECT_EQ(cacheRequests(), 1);
    EXPECT_EQ(notices.value(notices.size() - 1), u"另一台终端正在下载录像"_s + u"(这一组已下好 1 路)"_s)
        << notices.join(u" | "_s).toStdString();
    EXPECT_EQ(notices.size(), 1);
}

// Tesla names are time and camera, the same in every car: two cars' files of
// one name and path stay apart, each car's screen finds its own file, and
// the second car's pictures copy has a folder of its own.
TEST_F(DownloadLanesTest, TwoCarsFilesOfOneNameStayApartOnDiskOnScreenAndInPictures) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    const QString uidB = u"FEDCBA9876543210FEDCBA9876543210"_s;
    QString error;
    ASSERT_TRUE(world.addDevice(uidB, u"dev43"_s, &error, 0)) << error.toStdString();
    const QString name = u"2026-12-14_13-00-00-front.mp4"_s;
    // The first car's file comes over its hotspot.
    const MediaFilelistItem item = addDeviceFile(name, 41);
    const qint64 size = item.size;
    MediaFilelistPageState &a = open();
    LocalDeviceLink::notePairCode(world.uid(), world.pairCode());
    LocalDeviceLink::noteSuccess(world.uid());
    drive(a._downloadSingle(item));
    const QString fileA = QDir::cleanPath(home.documents() + u"/downloads/"_s + name);
    expectDelivered(name);
    EXPECT_EQ(opened, QStringList{fileA});

    // The second car has a file of the same path and name, the same size
    // and other bytes (its last byte differs): a ready cloud copy.
    QByteArray bytesB = clipBytes(41);
    bytesB[bytesB.size() - 1] = char(bytesB.at(bytesB.size() - 1) ^ 0x5a);
    ASSERT_NE(sha256(bytesB), sources.value(name).second);
    const QString diskB = sourceDir.filePath(u"second-car.mp4"_s);
    {
        QFile f(diskB);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytesB);
    }
    MediaFilelistPageState &b = open(uidB);
    const QString key = storageMediaKey(item.source, item.path);
    // Before its own download, the second car finds nothing of the first's.
    b._updateLocalDownloadedFlagForItem(key, item);
    ASSERT_TRUE(waitUntil([&] { return b._downloaded.contains(key); }, 5'000));
    EXPECT_FALSE(b._downloaded.value(key));
    const std::optional<DeviceMediaAsset> noJob;
    EXPECT_FALSE(QFileInfo(runTask(FilelistView::localFileFor(uidB, noJob, item))).isFile());

    cloudsim::MediaJobStore &jobs = world.cloud().mediaJobs();
    cloudsim::SimMediaJob &job = jobs.create(uidB, u"tf"_s, item.path, size);
    jobs.setStatus(job.jobId, u"ready"_s);
    job.storageBackend = u"cos"_s;
    job.expireAt = AppClock::nowMs() / 1000 + 3600;
    files.addFile(u"/media/"_s + job.jobId + u'/' + name, diskB);
    served.insert(job.jobId);
    b._cloudAssets.insert(key, DeviceMediaAsset::fromJson(job.toJson()));
    opened.clear();
    exported.clear();
    notices.clear();
    drive(b._downloadSingle(item));

    const QString fileB = QDir::cleanPath(home.documents() + u"/downloads/"_s + uidB + u'/' + name);
    EXPECT_EQ(fileSha(fileB), sha256(bytesB));
    EXPECT_EQ(fileSha(fileA), sources.value(name).second);  // the first car's file is untouched
    {
        QFile meta(DeviceStorageApi::localDownloadMetaFile(fileB));
        ASSERT_TRUE(meta.open(QIODevice::ReadOnly));
        EXPECT_EQ(QJsonDocument::fromJson(meta.readAll()).object().value(u"uid"_s).toString(), uidB);
    }
    EXPECT_EQ(opened, QStringList{fileB});
    EXPECT_EQ(exported, QStringList{fileB});
    const QString veyraB = veyra() + u'/' + uidB;
    EXPECT_EQ(fileSha(veyraB + u'/' + name), sha256(bytesB));
    EXPECT_EQ(fileSha(veyra() + u'/' + name), sources.value(name).second);
    EXPECT_EQ(notices, QStringList{u"已下载到本地，"_s + GalleryExport::galleryExportNote(veyraB)});

    // Each screen flags its own file and hands it to the player and the share sheet.
    a._downloaded.remove(key);
    b._downloaded.remove(key);
    a._updateLocalDownloadedFlagForItem(key, item);
    b._updateLocalDownloadedFlagForItem(key, item);
    ASSERT_TRUE(waitUntil([&] { return a._downloaded.contains(key) && b._downloaded.contains(key); }, 5'000));
    EXPECT_TRUE(a._downloaded.value(key));
    EXPECT_TRUE(b._downloaded.value(key));
    EXPECT_EQ(runTask(FilelistView::localFileFor(world.uid(), noJob, item)), fileA);
    EXPECT_EQ(runTask(FilelistView::localFileFor(uidB, noJob, item)), fileB);
    const MediaClipGroup group = MediaClipGroup::groupAll({item}).front();
    const std::optional<TeslaClipGroup> localA = runTask(FilelistView::_localGroupFor(world.uid(), group));
    const std::optional<TeslaClipGroup> localB = runTask(FilelistView::_localGroupFor(uidB, group));
    ASSERT_TRUE(localA && localB);
    EXPECT_EQ(localA->files.value(0).second, fileA);
    EXPECT_EQ(localB->files.value(0).second, fileB);
    // The local lists: each car its own row.
    EXPECT_EQ(runTask(LocalDownloadsIndex::itemsFor(world.uid(), DeviceStorageSource::tf)), QList{item});
    EXPECT_EQ(runTask(LocalDownloadsIndex::itemsFor(uidB, DeviceStorageSource::tf)), QList{item});

    // A download from before devices were told apart (no sidecar) counts for both.
    const QString older = u"2026-12-14_09-00-00-back.mp4"_s;
    const QString olderFile = QDir::cleanPath(home.documents() + u"/downloads/"_s + older);
    {
        QFile f(olderFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(patternBytes(5000, 43));
    }
    for (const QString &uid : {world.uid(), uidB}) {
        SCOPED_TRACE(uid.toStdString());
        EXPECT_EQ(runTask(DeviceStorageApi::localDownloadFileForName(uid, older)), olderFile);
        EXPECT_TRUE(runTask(DeviceStorageApi::hasLocalDownloadedFile(uid, older, kDownloadLanesFolder + older,
                                                                     DeviceStorageSource::tf, 5000)));
    }
}

// The cache job's poll, on the fake clock: one single-file download per
// row, each with its own file (and so its own jobs).
TEST_F(DownloadLanesTest, TheUploadJobsPollFollowsTheJobToItsEnd) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    cloudsim::MediaJobStore &jobs = world.cloud().mediaJobs();
    const QString uid = world.uid();
    // The jobs of one file, oldest first.
    const auto jobsOf = [&jobs, uid](const QString &path) {
        QStringList ids;
        for (const cloudsim::SimMediaJob &j : jobs.jobs(uid))
            if (j.path == path) ids << j.jobId;
        return ids;
    };
    const auto cancelled = [&jobs] {
        QStringList ids;
        for (const cloudsim::MediaCall &c : jobs.calls(u"cancel"_s)) ids << c.jobId;
        return ids;
    };
    struct Row {
        const char *name;
        std::function<void(const QString &path)> prepare;
        std::optional<QString> notice;  // none: delivered
        std::function<void(const QString &path)> verify;
    };
    const Row rows[] = {
        {"queued, uploading, ready", [&](const QString &) { jobs.setAutoAdvance(true); }, std::nullopt,
         [&](const QString &path) {
             EXPECT_EQ(jobsOf(path).size(), 1);
             EXPECT_TRUE(cancelled().isEmpty());
         }},
        {"a stalled upload",
         [&](const QString &path) {
             jobs.setAutoAdvance(false);
             tick = [&jobs, uid, path] {
                 for (const cloudsim::SimMediaJob &j : jobs.jobs(uid))
                     if (j.path == path && j.status == u"queued"_s) jobs.job(j.jobId)->status = u"uploading"_s;
             };
         },
         u"下载失败: Exception: 设备上传中断(进度停在 0%),正在重试"_s,
         [&](const QString &path) {
             // Three attempts, each abandoned.
             EXPECT_EQ(jobsOf(path).size(), 3);
             EXPECT_EQ(cancelled(), jobsOf(path));
         }},
        {"16 failed polls in a row",
         [&](const QString &path) {
             jobs.setAutoAdvance(false);
             tick = [this, &jobs, uid, path] {
                 for (const cloudsim::SimMediaJob &j : jobs.jobs(uid))
                     if (j.path == path && !faulted.contains(j.jobId)) {
                         faulted.insert(j.jobId);
                         world.cloud().addFault("GET", u"/api/app/device/%1/media/%2"_s.arg(uid, j.jobId),
                                                cloudsim::Fault::status(500, "{}"));
                     }
             };
         },
         u"下载失败: Exception: 网络连接失败，请检查设备连接后重试"_s,
         [&](const QString &path) { EXPECT_EQ(jobsOf(path).size(), 3); }},
        {"an incomplete clip",
         [&](const QString &path) {
             jobs.setAutoAdvance(false);
             tick = [&jobs, uid, path] {
                 for (const cloudsim::SimMediaJob &j : jobs.jobs(uid))
                     if (j.path == path && j.status == u"queued"_s) {
                         jobs.job(j.jobId)->status = u"failed"_s;
                         jobs.job(j.jobId)->message = u"incomplete mp4 (no moov)"_s;
                     }
             };
         },
         brokenMediaMessage(),
         // No further attempt.
         [&](const QString &path) { EXPECT_EQ(jobsOf(path).size(), 1); }},
        {"the device comes back once, then the new job fails",
         [&](const QString &path) {
             jobs.setAutoAdvance(false);
             auto flipped = std::make_shared<bool>(false);
             tick = [this, &jobs, uid, path, flipped] {
                 QList<cloudsim::SimMediaJob> mine;
                 for (const cloudsim::SimMediaJob &j : jobs.jobs(uid))
                     if (j.path == path) mine << j;
                 if (mine.isEmpty()) return;
                 // Once a poll has seen the job, the lane pauses before the next.
                 const std::shared_ptr<DownloadTask> task = screens.back()->_task;
                 if (!*flipped && task && task->phase == u"设备上传中"_s) {
                     // The device lost its upload when it went away.
                     *flipped = true;
                     jobs.job(mine.front().jobId)->status = u"failed"_s;
                     DeviceStorageApi::notifyMcuOnline(uid, false);
                     DeviceStorageApi::notifyMcuOnline(uid, true);
                     return;
                 }
                 for (qsizetype i = 1; i < mine.size(); ++i)
                     if (mine.at(i).status == u"queued"_s) {
                         jobs.job(mine.at(i).jobId)->status = u"failed"_s;
                         jobs.job(mine.at(i).jobId)->message = u"upload lost"_s;
                     }
             };
         },
         u"下载失败: Exception: upload lost"_s,
         [&](const QString &path) {
             const QStringList ids = jobsOf(path);
             // The first job, the one asked for again, then two more attempts.
             ASSERT_EQ(ids.size(), 4);
             const QStringList sent = cancelled();
             EXPECT_EQ(sent.count(ids.at(0)), 1) << sent.join(u' ').toStdString();
             EXPECT_EQ(sent.count(ids.at(1)), 1) << sent.join(u' ').toStdString();
             EXPECT_EQ(sent.size(), 4) << sent.join(u' ').toStdString();
         }},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const QString name = u"2026-12-14_12-%1-00-front.mp4"_s.arg(n, 2, 10, QChar(u'0'));
        const MediaFilelistItem item = addDeviceFile(name, 100 + n);
        ++n;
        MediaFilelistPageState &s = open();
        jobs.clearCalls();
        notices.clear();
        opened.clear();
        exported.clear();
        tick = nullptr;
        row.prepare(item.path);
        drive(s._downloadSingle(item), 90'000);
        tick = nullptr;
        const QString file = QDir::cleanPath(home.documents() + u"/downloads/"_s + name);
        if (!row.notice) {
            expectDelivered(name);
            EXPECT_EQ(opened, QStringList{file});
            EXPECT_EQ(notices, QStringList{u"已下载到本地，"_s + copiedNote()});
        } else {
            EXPECT_FALSE(QFile::exists(file));
            EXPECT_EQ(notices.value(notices.size() - 1), *row.notice) << notices.join(u" | "_s).toStdString();
            EXPECT_TRUE(opened.isEmpty());
        }
        row.verify(item.path);
        s.dispose();
    }
}

// The server's jobs merged into the screen, and watches of active jobs to
// their end with the message each end gets.
TEST_F(DownloadLanesTest, TheServersJobsAreMergedAndActiveOnesWatchedToTheirEnd) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    cloudsim::MediaJobStore &jobs = world.cloud().mediaJobs();
    const QString uid = world.uid();
    const auto pathOf = [](const QString &name) { return kDownloadLanesFolder + name + u".mp4"_s; };
    const auto keyOf = [&](const QString &name) { return storageMediaKey(DeviceStorageSource::tf, pathOf(name)); };
    const auto make = [&](const QString &name, const QString &status) {
        cloudsim::SimMediaJob &j = jobs.create(uid, u"tf"_s, pathOf(name), 1000);
        jobs.setStatus(j.jobId, status);
        return j.jobId;
    };
    make(u"ready"_s, u"ready"_s);
    const QString uploading = make(u"uploading"_s, u"uploading"_s);
    make(u"failed"_s, u"failed"_s);
    jobs.job(make(u"local"_s, u"ready"_s))->storageBackend = u"local"_s;
    jobs.job(make(u"expired"_s, u"ready"_s))->expireAt = AppClock::nowMs() / 1000 - 1;
    make(u"twice"_s, u"ready"_s);
    const QString twiceActive = make(u"twice"_s, u"queued"_s);

    MediaFilelistPageState *screen = nullptr;
    {
        RecordingsCollaborators collab = RecordingsCollaborators::standard();
        screens.push_back(std::make_unique<MediaFilelistPageState>(
            MediaFilelistPageConfig{.uid = uid, .source = DeviceStorageSource::tf}, collab));
        screen = screens.back().get();
        QObject::connect(screen, &MediaFilelistPageState::noticeRequested, [this](const MediaFilelistNotice &n) {
            notices.append(n.text);
            noticeDurations.append(n.durationMs.value_or(-1));
        });
        screen->initState();
    }
    MediaFilelistPageState &s = *screen;
    ASSERT_TRUE(waitUntil([&] { return s._cloudAssets.size() >= 3; }, 10'000));
    pumpEvents(50);
    EXPECT_EQ(QSet<QString>(s._cloudAssets.keyBegin(), s._cloudAssets.keyEnd()),
              (QSet<QString>{keyOf(u"ready"_s), keyOf(u"uploading"_s), keyOf(u"twice"_s)}));
    EXPECT_EQ(s._cloudAssets.value(keyOf(u"twice"_s)).jobId, twiceActive);
    // The active ones are watched, silently.
    EXPECT_EQ(s._cloudSaveJobKeys.value(uploading), keyOf(u"uploading"_s));
    EXPECT_EQ(s._cloudSaveJobKeys.value(twiceActive), keyOf(u"twice"_s));

    // Watches with a message: each end, and no more than four at a time.
    struct End {
        const char *name;
        QString status;
        QString message;
        QString notice;
        qint64 durationMs;
    };
    const End ends[] = {
        {"ready", u"ready"_s, {}, u"已存到云空间,可以下载到手机"_s, 4'000},
        {"cancelled", u"cancelled"_s, {}, u"存到云空间已取消"_s, 4'000},
        {"incomplete", u"failed"_s, u"incomplete mp4"_s, brokenMediaMessage(), 5'000},
        {"failed", u"failed"_s, u"磁盘已满"_s, u"存到云空间失败: 磁盘已满"_s, 4'000},
        {"failed without a message", u"failed"_s, {}, u"存到云空间失败: 请稍后重试"_s, 4'000},
    };
    // The two silent watches leave room for two.
    QList<std::pair<QString, QString>> watched;  // job id, key
    for (const End &end : ends) {
        const QString name = u"save-"_s + QString::fromLatin1(end.name);
        const QString id = make(name, u"uploading"_s);
        watched.append({id, keyOf(name)});
    }
    for (const auto &[id, key] : watched) {
        const DeviceMediaAsset job = DeviceMediaAsset::fromJson(jobs.job(id)->toJson());
        startDetached(s._watchCloudJob(key, job, true));
    }
    EXPECT_EQ(s._cloudSaveJobKeys.size(), 4);
    EXPECT_TRUE(s._cloudSaveJobKeys.contains(watched.at(0).first));
    EXPECT_TRUE(s._cloudSaveJobKeys.contains(watched.at(1).first));
    EXPECT_FALSE(s._cloudSaveJobKeys.contains(watched.at(2).first));

    // The first two end; the silent ones end without a word.
    for (int i = 0; i < 2; ++i) {
        jobs.setStatus(watched.at(i).first, ends[i].status);
        jobs.job(watched.at(i).first)->message = ends[i].message;
    }
    jobs.setStatus(uploading, u"ready"_s);
    jobs.setStatus(twiceActive, u"ready"_s);
    notices.clear();
    noticeDurations.clear();
    const auto runClock = [&](const std::function<bool()> &until) {
        QElapsedTimer timer;
        timer.start();
        while (!until() && timer.elapsed() < 20'000) {
            pumpEvents(5);
            clock->advance(10);
        }
        return until();
    };
    ASSERT_TRUE(runClock([&] { return s._cloudSaveJobKeys.isEmpty(); }));
    // The two watches poll side by side: either may end first.
    QStringList shown;
    for (qsizetype i = 0; i < notices.size(); ++i) shown << notices.at(i) + u'@' + QString::number(noticeDurations.value(i));
    shown.sort();
    QStringList expected{ends[0].notice + u'@' + QString::number(ends[0].durationMs),
                         ends[1].notice + u'@' + QString::number(ends[1].durationMs)};
    expected.sort();
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(s._cloudAssets.value(watched.at(0).second).status, u"ready"_s);

    // The other ends, now that there is room.
    notices.clear();
    noticeDurations.clear();
    for (int i = 2; i < 5; ++i) {
        const QString id = watched.at(i).first;
        startDetached(s._watchCloudJob(watched.at(i).second, DeviceMediaAsset::fromJson(jobs.job(id)->toJson()), true));
        jobs.setStatus(id, ends[i].status);
        jobs.job(id)->message = ends[i].message;
    }
    ASSERT_TRUE(runClock([&] { return notices.size() == 3 && s._cloudSaveJobKeys.isEmpty(); }));
    for (int i = 2; i < 5; ++i) {
        SCOPED_TRACE(ends[i].name);
        EXPECT_TRUE(notices.contains(ends[i].notice)) << notices.join(u" | "_s).toStdString();
    }
}

// An upload that never gets ready: after 30 minutes of polls every 5 s the
// poll gives up with the job's message, or asks to check the device.
TEST_F(DownloadLanesTest, AnUploadNotReadyAfterThirtyMinutesEndsWithTheTimeOut) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    struct Case {
        const char *name;
        QString message;
        QString failure;
    };
    const Case cases[] = {
        {"without a message", {}, u"Exception: 上传超时 (已等待 30 分钟)，请检查设备连接"_s},
        {"with the job's message", u"设备排队中"_s, u"Exception: 上传超时 (已等待 30 分钟)，设备排队中"_s},
    };
    cloudsim::MediaJobStore &jobs = world.cloud().mediaJobs();
    jobs.setAutoAdvance(false);
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = u"2026-12-14_17-%1-00-front.mp4"_s.arg(n++, 2, 10, QChar(u'0'));
        const MediaFilelistItem item(DeviceStorageSource::tf, kDownloadLanesFolder + name, name, 1000);
        MediaFilelistPageState &s = open();
        cloudsim::SimMediaJob &made = jobs.create(world.uid(), u"tf"_s, item.path, item.size);
        made.message = c.message;
        const QString jobId = made.jobId;
        const QString key = storageMediaKey(item.source, item.path);
        auto task = std::make_shared<DownloadTask>(QList<MediaFilelistItem>{item}, 0);
        task->startLane(key);
        jobs.clearCalls();
        auto failure = std::make_shared<QString>();
        const qint64 start = AppClock::monotonicMs();
        const DeviceMediaAsset job = DeviceMediaAsset::fromJson(jobs.job(jobId)->toJson());
        drive(pollToEnd(&s, task, key, item, job, failure), 120'000);
        EXPECT_EQ(*failure, c.failure);
        EXPECT_EQ(jobs.calls(u"get"_s).size(), 1'800'000 / MediaFilelistPageState::kPollStepMs);
        EXPECT_GE(AppClock::monotonicMs() - start, 1'800'000);
        EXPECT_TRUE(printed(u"[DOWNLOAD] poll ended: ready=false status=queued elapsed=1800000ms polls=360"_s));
        s.dispose();
    }
}

// A save to the cloud space that does not end while the screen watches it:
// after 30 minutes, or after 20 failed polls in a row, the watch gives up
// and says how to look later; the upload's progress leaves the tile.
TEST_F(DownloadLanesTest, ASaveWatchThatGivesUpSaysToRefreshLater) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    struct Case {
        const char *name;
        bool pollsFail;
        bool notify;
        qsizetype polls;
    };
    const Case cases[] = {
        {"30 minutes pass", false, true, 1'800'000 / MediaFilelistPageState::kWatchStepMs},
        {"20 polls fail in a row", true, true, MediaFilelistPageState::kWatchMaxFailures},
        {"a silent watch gives up", true, false, MediaFilelistPageState::kWatchMaxFailures},
    };
    cloudsim::MediaJobStore &jobs = world.cloud().mediaJobs();
    jobs.setAutoAdvance(false);
    const QString uid = world.uid();
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = kDownloadLanesFolder + u"2026-12-14_18-%1-00-front.mp4"_s.arg(n++, 2, 10, QChar(u'0'));
        MediaFilelistPageState &s = open();
        cloudsim::SimMediaJob &made = jobs.create(uid, u"tf"_s, path, 1000);
        jobs.setStatus(made.jobId, u"uploading"_s);
        const QString jobId = made.jobId;
        const QString route = u"/api/app/device/%1/media/%2"_s.arg(uid, jobId);
        if (c.pollsFail) world.cloud().addFault("GET", route, cloudsim::Fault::status(500, "{}"));
        const QString key = storageMediaKey(DeviceStorageSource::tf, path);
        // The hub already follows this save: only the watch's own requests
        // reach the job's route.
        ASSERT_TRUE(DeviceStorageApi::noteCloudSave(uid, jobId, key));
        s._cloudSaveProgress.insert(key, 0.4);
        s._cloudSaveRate.insert(key, u"1.1 Mbps"_s);
        notices.clear();
        pumpEvents(20);
        // A poll's pause is passed in one step once its request (whose limit
        // is as long as the pause) has been answered and the pause armed.
        const auto gets = [&] { return world.cloud().journal(route).size(); };
        const qsizetype getsBefore = gets();
        int armedAt = clock->singleShotsArmed(MediaFilelistPageState::kWatchStepMs);
        qsizetype getsAt = getsBefore;
        bool first = true;
        auto done = std::make_shared<bool>(false);
        const DeviceMediaAsset job = DeviceMediaAsset::fromJson(jobs.job(jobId)->toJson());
        startDetached([](QCoro::Task<> t, std::shared_ptr<bool> flag) -> QCoro::Task<> {
            co_await std::move(t);
            *flag = true;
        }(s._watchCloudJob(key, job, c.notify), done));
        EXPECT_EQ(s._cloudSaveJobKeys.value(jobId), key);
        QElapsedTimer timer;
        timer.start();
        while (!*done && timer.elapsed() < 120'000) {
            pumpEvents(5);
            if (*done) break;
            const int armed = clock->singleShotsArmed(MediaFilelistPageState::kWatchStepMs);
            if ((first && armed > armedAt) || (armed >= armedAt + 2 && gets() > getsAt)) {
                first = false;
                armedAt = armed;
                getsAt = gets();
                clock->advance(clock->dueInMs(MediaFilelistPageState::kWatchStepMs).value_or(10));
            } else {
                clock->advance(10);
            }
        }
        ASSERT_TRUE(*done) << printedLines().join(u'\n').toStdString();
        EXPECT_EQ(gets() - getsBefore, c.polls);
        DeviceStorageApi::endCloudSave(jobId);
        EXPECT_EQ(notices, c.notify ? QStringList{u"存到云空间还没完成,稍后下拉刷新查看"_s} : QStringList{});
        EXPECT_FALSE(s._cloudSaveJobKeys.contains(jobId));
        EXPECT_FALSE(s._cloudSaveProgress.contains(key));
        EXPECT_FALSE(s._cloudSaveRate.contains(key));
        if (c.pollsFail) {
            EXPECT_TRUE(printed(u"[CLOUD-JOB] poll failed job="_s + jobId + u" (20/20): "_s));
            world.cloud().clearFaults();
        }
        s.dispose();
    }
}

}  // namespace

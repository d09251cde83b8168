// Downloads of the recordings screen end to end: a real broker, the cloud
// and device stand-ins (the device's hotspot side on loopback, the cloud's
// media jobs and a file host standing in for object storage) and a started
// home controller, on the fake clock. Each file that arrives is compared
// byte for byte with its source and has its sidecar.

#include "core/app_clock.h"
#include "core/error_guard.h"
#include "core/broken_media.h"
#include "core/prefs.h"
#include "devices/local_device_link.h"
#include "file_host.h"
#include "home/home_test_support.h"
#include "hub/device_health_state.h"
#include "hub/device_media_jobs.h"
#include "hub/device_presence.h"
#include "hub/local_downloads.h"
#include "library/filelist_disk_cache.h"
#include "media_jobs.h"
#include "messaging/app_mqtt_session.h"
#include "recordings/clip_group_time_text.h"
#include "recordings/gallery_export.h"
#include "recordings/media_filelist_page_state.h"
#include "support/hotspot_subnet.h"
#include "support/cloud_test_env.h"
#include "support/devicesim_fixture.h"
#include "support/fake_clock.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kFolder = u"/TeslaCam/SavedClips/2026-12-14_10-00-00/"_s;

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
        home_test::resetHomeServices();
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
        clock.reset();
        files.close();
        LocalDeviceLink::resetForTests();
        MediaFilelistPageState::resetForTests();
        FilelistDiskCache::resetForTests();
        home_test::resetHomeServicesAfterTest();
    }

    // The world without the peer-to-peer feature, a signed-in home
    // controller with its device connected, the hotspot side and the file
    // host on loopback.
    void startWorld() {
        QString error;
        ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) << error.toStdString();
        cloudsim::DeviceMqtt mqtt = *world.cloud().deviceMqtt(world.uid());
        mqtt.features = QJsonObject{{u"p2p"_s, false}};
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
        ASSERT_FALSE(appP2pFeatureEnabledForTest());
    }
    static bool appP2pFeatureEnabledForTest();

    // A file of the device: on its hotspot side, and on the file host for
    // every cloud job that will carry it.
    MediaFilelistItem addDeviceFile(const QString &name, qint64 size, int seed) {
        const QByteArray bytes = patternBytes(size, seed);
        const QString disk = sourceDir.filePath(name);
        QFile f(disk);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        world.hotspot().addFile(u"tf"_s, kFolder + name, disk);
        sources.insert(name, {disk, sha256(bytes)});
        return MediaFilelistItem(DeviceStorageSource::tf, kFolder + name, name, size);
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

    MediaFilelistPageState &open() {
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
            MediaFilelistPageConfig{.uid = world.uid(), .source = DeviceStorageSource::tf}, collab));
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
            if (armed != pollPauses) {
                pollPauses = armed;
                clock->advance(MediaFilelistPageState::kPollStepMs);
            } else {
                clock->advance(10);
            }
        }
        ASSERT_TRUE(*done) << printedLines().join(u'\n').toStdString();
    }

    // The downloaded file of `name` equals its source and has its sidecar.
    void expectDelivered(const QString &name, const std::optional<QString> &via = std::nullopt) {
        const QString file = QDir::cleanPath(home.documents() + u"/downloads/"_s + name);
        EXPECT_EQ(fileSha(file), sources.value(name).second) << name.toStdString();
        QFile meta(DeviceStorageApi::localDownloadMetaFile(file));
        ASSERT_TRUE(meta.open(QIODevice::ReadOnly)) << name.toStdString();
        const QJsonObject sidecar = QJsonDocument::fromJson(meta.readAll()).object();
        EXPECT_EQ(sidecar.value(u"uid"_s).toString(), world.uid());
        if (via) EXPECT_EQ(sidecar.value(u"via"_s).toString(), *via);
        EXPECT_TRUE(exported.contains(file)) << name.toStdString();
        EXPECT_EQ(fileSha(veyra() + u'/' + name), sources.value(name).second) << name.toStdString();
    }
    QString veyra() const { return QDir::cleanPath(home.pictures() + u"/Veyra"_s); }
    QString copiedNote() const { return GalleryExport::galleryExportNote(veyra()); }

    qsizetype cacheRequests() { return world.cloud().mediaJobs().calls(u"cache"_s).size(); }

    TempHome home;
    HotspotSubnet subnet;  // this computer on the device's hotspot
    DeviceWorld world;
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
        const MediaFilelistItem front = addDeviceFile(stamp + u"-front.mp4"_s, 300'000, seed++);
        const MediaFilelistItem back = addDeviceFile(stamp + u"-back.mp4"_s, 200'000, seed++);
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

TEST_F(DownloadLanesTest, AHotspot404EndsTheSingleFileWithTheDeletedMessageAndNoOtherSource) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    const MediaFilelistItem item(DeviceStorageSource::tf, kFolder + u"gone-front.mp4"_s, u"gone-front.mp4"_s, 1000);
    MediaFilelistPageState &s = open();
    LocalDeviceLink::notePairCode(world.uid(), world.pairCode());
    LocalDeviceLink::noteSuccess(world.uid());
    const qsizetype outlinesBefore = world.device().filelistRequests().size();
    drive(s._downloadSingle(item));
    EXPECT_EQ(cacheRequests(), 0);
    EXPECT_EQ(notices, QStringList{u"该文件已在设备上被删除"_s});
    EXPECT_EQ(noticeDurations.value(0), 5'000);
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_TRUE(exported.isEmpty());
    // The listing is asked again.
    ASSERT_TRUE(waitUntil([&] { return world.device().filelistRequests().size() > outlinesBefore; }, 5'000));
}

TEST_F(DownloadLanesTest, ARefusalWith1409StopsTheGroupAfterItsLaneWithTheServersMessage) {
    ASSERT_NO_FATAL_FAILURE(startWorld());
    const MediaFilelistItem front = addDeviceFile(u"2026-12-14_11-00-00-front.mp4"_s, 50'000, 11);
    const MediaFilelistItem back = addDeviceFile(u"2026-12-14_11-00-00-back.mp4"_s, 50'000, 12);
    const MediaFilelistItem left = addDeviceFile(u"2026-12-14_11-00-00-left_repeater.mp4"_s, 50'000, 13);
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
        const MediaFilelistItem item = addDeviceFile(name, 40'000, 100 + n);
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
    const auto pathOf = [](const QString &name) { return kFolder + name + u".mp4"_s; };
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

}  // namespace

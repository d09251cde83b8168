// The recordings screen against the real peers: a broker, the cloud and
// device stand-ins (the device's hotspot side on loopback) and a started
// home controller beside it, on the fake clock. A person opens the
// device's Recent clips, opens an hour and downloads a group with the
// card's button; the files arrive byte for byte and the card then offers
// play and share. Over the cloud's lane, inside the home screen itself: a
// download that a switch of the Video tabs cancels is told and leaves no
// job running, and the × of each camera's line cancels that line's job.
#include "core/prefs.h"
#include "devices/local_device_link.h"
#include "home/home_test_support.h"
#include "hub/device_presence.h"
#include "hub/local_downloads.h"
#include "library/filelist_disk_cache.h"
#include "messaging/app_mqtt_session.h"
#include "recordings/media_filelist_page_state.h"
#include "file_host.h"
#include "media_jobs.h"
#include "screens/devices/device_card.h"
#include "screens/home/home_shell.h"
#include "screens/recordings/media_filelist_page.h"
#include "screens/recordings/storage_entry_tile.h"
#include "support/cloud_test_env.h"
#include "support/devicesim_fixture.h"
#include "support/fake_clock.h"
#include "support/hotspot_subnet.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QStackedWidget>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <functional>
#include <memory>
#include <optional>

using namespace Qt::Literals::StringLiterals;
using devicesim::SimFile;

namespace {

const QString kRecordingsScreenE2eFolder = u"/TeslaCam/RecentClips/"_s;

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

class RecordingsScreenE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        home_test::resetHomeServices();
        subnet.install();
        MediaFilelistPageState::resetForTests();
        FilelistDiskCache::resetForTests();
        LocalDeviceLink::resetForTests();
    }
    void TearDown() override {
        page.reset();
        if (shell) {
            // Its recordings page goes first, as when the home screen leaves.
            pumpEvents(20);
            shell.reset();
        }
        if (homeState) homeState->dispose();
        pumpEvents(20);
        if (clock)
            for (int i = 0; i < 20; ++i) {
                clock->advance(1'000);
                pumpEvents(5);
            }
        homeState.reset();
        pumpEvents(50);
        // The presence worker's thread arms and stops timers on the test's
        // clock until it has ended: it ends first.
        AppPresenceHeartbeat::resetForTests();
        clock.reset();
        fileHost.close();
        LocalDeviceLink::resetForTests();
        MediaFilelistPageState::resetForTests();
        FilelistDiskCache::resetForTests();
        home_test::resetHomeServicesAfterTest();
    }

    // One Recent clip of the device at `stamp` from one camera: listed over
    // MQTT and served by the hotspot side.
    SimFile addClip(const QString &stamp, const QString &camera, qint64 size, int seed) {
        const QString name = stamp + u'-' + camera + u".mp4"_s;
        const QByteArray bytes = patternBytes(size, seed);
        const QString disk = sourceDir.filePath(name);
        QFile f(disk);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        shas.insert(name, sha256(bytes));
        disks.insert(name, disk);
        return SimFile{kRecordingsScreenE2eFolder + name, size, 1, stamp.left(10) + u' ' + stamp.mid(11, 2)};
    }

    // The world without the peer-to-peer feature, a signed-in home
    // controller with its device connected, its files, and the hotspot side
    // known to answer.
    void startWorld(const QList<SimFile> &files) {
        ASSERT_NO_FATAL_FAILURE(startPeers(files));
        HomePage home{.session = *session, .onLogout = []() -> QCoro::Task<> { co_return; }};
        homeState = std::make_unique<HomePageState>(home, HomeCollaborators::recording(homeJournal));
        homeState->initState();
        homeState->onFirstFrame();
        ASSERT_NO_FATAL_FAILURE(waitConnected(*homeState));
        LocalDeviceLink::notePairCode(world.uid(), world.pairCode());
        LocalDeviceLink::noteSuccess(world.uid());
    }

    // The same peers with the hotspot side out of reach, so that downloads
    // take the cloud's lane: the device's upload jobs, moved on by the test
    // and served by the file host once ready. The home screen itself shows
    // the device's Recent tab.
    void startShellWorld(const QList<SimFile> &files) {
        ASSERT_NO_FATAL_FAILURE(startPeers(files));
        subnet.set(std::nullopt);
        QString error;
        ASSERT_TRUE(fileHost.listen(QHostAddress(QHostAddress::LocalHost), 0, &error)) << error.toStdString();
        world.cloud().mediaJobs().setFileBaseUrl(fileHost.url(QString()).toString());
        HomePage home{.session = *session, .onLogout = []() -> QCoro::Task<> { co_return; }};
        shell = std::make_unique<HomeShell>(home, HomeCollaborators::recording(homeJournal));
        shell->resize(1100, 760);
        shell->show();
        ASSERT_NO_FATAL_FAILURE(waitConnected(shell->state()));
        // Recent, then the Video section: the latest-video view never starts.
        ASSERT_NO_FATAL_FAILURE(tapTab(1));
        shell->state()._onSectionTap(0);
        pumpEvents(5);
        ASSERT_EQ(shell->sections()->currentIndex(), 0);
    }

    // Starts the peers, signs in and makes the fake clock.
    void startPeers(const QList<SimFile> &files) {
        QString error;
        ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) << error.toStdString();
        cloudsim::DeviceMqtt mqtt = *world.cloud().deviceMqtt(world.uid());
        mqtt.features = QJsonObject{{u"p2p"_s, false}};
        world.cloud().bindDevice(world.phone(), world.uid(), mqtt);
        world.setFiles(u"tf"_s, files);
        for (const SimFile &file : files)
            world.hotspot().addFile(u"tf"_s, file.path, disks.value(file.path.mid(kRecordingsScreenE2eFolder.size())));
        Prefs::setString(QString::fromLatin1(LocalDeviceLink::kHotspotHostKey), world.hotspot().host());
        Prefs::setInt(QString::fromLatin1(LocalDeviceLink::kHotspotPortKey), world.hotspot().port());
        world.hotspot().info().uid = world.uid();
        env = std::make_unique<CloudTestEnv>(world.cloudInstance());
        session = home_test::signIn(world.token(), world.phone(), {world.uid()});
        home_test::useQuietPresenceWorker(presenceContext);
        clock = std::make_unique<FakeClock>();
    }

    void waitConnected(HomePageState &state) {
        ASSERT_TRUE(waitUntil([&] { return state.startedUp(); }, 20'000))
            << printedLines().join(u'\n').toStdString();
        ASSERT_FALSE(state._devices.isEmpty());
        const QString card = state._devices.front().id;
        ASSERT_TRUE(waitUntil([&] { return state.card(card)->isConnected; }, 20'000))
            << printedLines().join(u'\n').toStdString();
        ASSERT_TRUE(waitUntil([] { return DeviceStorageApi::appLinkUp(); }, 5'000));
        ASSERT_FALSE(appP2pFeatureEnabled());
    }

    // A tap on a Video tab of the home screen; the page it leaves goes.
    void tapTab(int index) {
        QTabBar *tabs = shell->tabBar();
        ASSERT_LT(index, tabs->count());
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(index).center());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        pumpEvents(5);
        ASSERT_EQ(shell->state()._tabIndex, index);
    }

    // Pumps events and moves the fake clock on in small steps until `done`,
    // for at most `realMs` of real time.
    bool runUntil(const std::function<bool()> &done, int realMs = 30'000) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > realMs) return false;
            pumpEvents(5);
            clock->advance(10);
        }
        return true;
    }

    // The recordings page on screen: the test's own, or the home screen's.
    MediaFilelistPage *view() const {
        if (page) return page.get();
        return shell ? qobject_cast<MediaFilelistPage *>(shell->videoStack()->currentWidget()) : nullptr;
    }
    template <typename T> QList<T *> shown(const QString &name, QWidget *in = nullptr) {
        QList<T *> out;
        QWidget *root = in ? in : view();
        if (!root) return out;
        for (T *w : root->findChildren<T *>(name))
            if (w->isVisibleTo(view())) out.append(w);
        return out;
    }
    QWidget *hourRow(const QString &hour) {
        for (QWidget *row : shown<QWidget>(u"hourRow"_s))
            if (row->property("hourKey").toString() == hour) return row;
        return nullptr;
    }
    QWidget *groupCard(const QString &key) {
        for (QWidget *card : shown<QWidget>(u"groupCard"_s))
            if (card->property("groupKey").toString() == key) return card;
        return nullptr;
    }
    QWidget *tileOf(const QString &path) {
        for (QWidget *tile : shown<QWidget>(u"storageEntryTile"_s))
            if (tile->property("storageKey").toString() == storageMediaKey(DeviceStorageSource::tf, path)) return tile;
        return nullptr;
    }
    // The card's header, tapped where none of its parts lies.
    void unfold(const QString &group) {
        QWidget *card = groupCard(group);
        ASSERT_TRUE(card);
        if (card->property("expanded").toBool()) return;
        QWidget *header = card->findChild<QWidget *>(u"groupHeader"_s);
        ASSERT_TRUE(header);
        QTest::mouseClick(header, Qt::LeftButton, {}, QPoint(header->width() - 3, 3));
        ASSERT_TRUE(runUntil([&] {
            QWidget *c = groupCard(group);
            return c && c->property("expanded").toBool();
        }));
    }
    // Jobs of the cloud for the device's file at `path`, oldest first.
    QList<cloudsim::SimMediaJob> jobsOf(const QString &path) {
        QList<cloudsim::SimMediaJob> out;
        for (const cloudsim::SimMediaJob &job : world.cloud().mediaJobs().jobs(world.uid()))
            if (job.path == path) out.append(job);
        return out;
    }
    QStringList cancelledIds() {
        QStringList ids;
        for (const cloudsim::MediaCall &call : world.cloud().mediaJobs().calls(u"cancel"_s)) ids << call.jobId;
        return ids;
    }
    QString downloaded(const QString &name) const {
        return QDir::cleanPath(home.documents() + u"/downloads/"_s + name);
    }

    TempHome home;
    HotspotSubnet subnet;  // this computer on the device's hotspot
    DeviceWorld world;
    QTemporaryDir sourceDir;
    QHash<QString, QByteArray> shas;   // file name -> sha256
    QHash<QString, QString> disks;     // file name -> its bytes on disk
    std::unique_ptr<CloudTestEnv> env;
    std::optional<AppUserSession> session;
    std::shared_ptr<QObject> presenceContext = std::make_shared<QObject>();
    std::unique_ptr<FakeClock> clock;
    std::shared_ptr<QStringList> homeJournal = std::make_shared<QStringList>();
    std::unique_ptr<HomePageState> homeState;
    std::unique_ptr<MediaFilelistPage> page;
    cloudsim::FileHost fileHost;
    std::unique_ptr<HomeShell> shell;
};

TEST_F(RecordingsScreenE2eTest, OpenAnHourDownloadAGroupAndTheCardOffersPlayAndShare) {
    const QString group = u"2026-12-14_09-30-00"_s;
    QList<SimFile> files{addClip(u"2026-12-14_10-00-00"_s, u"front"_s, 40'000, 1),
                         addClip(u"2026-12-14_10-01-00"_s, u"front"_s, 40'000, 2),
                         addClip(group, u"front"_s, 120'000, 3), addClip(group, u"back"_s, 90'000, 4)};
    ASSERT_NO_FATAL_FAILURE(startWorld(files));

    // The Recent tab of the device, as the home screen makes it.
    page = std::make_unique<MediaFilelistPage>(world.uid(), DeviceStorageSource::tf, 1, true);
    page->resize(900, 700);
    page->show();
    // The outline's hours, the newest already read.
    ASSERT_TRUE(runUntil([&] {
        return page->body() == FilelistBody::hourList && hourRow(u"2026-12-14 09"_s) && hourRow(u"2026-12-14 10"_s);
    })) << toString(page->body()).toStdString() << "\n" << printedLines().join(u'\n').toStdString();

    // The older hour opens and is read from the device.
    QTest::mouseClick(hourRow(u"2026-12-14 09"_s), Qt::LeftButton);
    ASSERT_TRUE(runUntil([&] { return groupCard(group) != nullptr; }))
        << toString(page->body()).toStdString() << "\n" << printedLines().join(u'\n').toStdString();
    EXPECT_EQ(page->body(), FilelistBody::openHour);
    EXPECT_EQ(shown<QWidget>(u"groupCard"_s).size(), 1);
    QWidget *card = groupCard(group);
    EXPECT_EQ(card->findChild<QToolButton *>(u"groupPlay"_s), nullptr);
    EXPECT_EQ(card->findChild<QToolButton *>(u"groupShare"_s), nullptr);

    // The card's download button fetches both cameras over the lanes.
    QToolButton *download = card->findChild<QToolButton *>(u"groupDownload"_s);
    ASSERT_NE(download, nullptr);
    ASSERT_TRUE(download->isEnabled());
    QTest::mouseClick(download, Qt::LeftButton);
    const QStringList names{group + u"-front.mp4"_s, group + u"-back.mp4"_s};
    ASSERT_TRUE(runUntil([&] {
        QWidget *c = groupCard(group);
        return c && c->findChild<QToolButton *>(u"groupPlay"_s) && !page->state()._task;
    })) << printedLines().join(u'\n').toStdString();
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(fileSha(downloaded(name)), shas.value(name));
        EXPECT_TRUE(QFileInfo::exists(DeviceStorageApi::localDownloadMetaFile(downloaded(name))));
    }
    // Both cameras came over the hotspot side.
    QStringList served;
    for (const devicesim::HotspotRequest &r : world.hotspot().journal(u"/file"_s))
        served << r.queryValue(u"path"_s).value_or(QString());
    served.removeDuplicates();
    served.sort();
    EXPECT_EQ(served, (QStringList{kRecordingsScreenE2eFolder + names[1], kRecordingsScreenE2eFolder + names[0]}));

    // The card shows the second file once the index has taken it, which may
    // be a turn of the event loop after the lane ended.
    EXPECT_TRUE(runUntil([&] {
        QWidget *c = groupCard(group);
        QToolButton *p = c ? c->findChild<QToolButton *>(u"groupPlay"_s) : nullptr;
        return p && p->toolTip() == u"同步回放已下载的 2 路"_s;
    }));
    card = groupCard(group);
    QToolButton *play = card->findChild<QToolButton *>(u"groupPlay"_s);
    QToolButton *share = card->findChild<QToolButton *>(u"groupShare"_s);
    ASSERT_NE(play, nullptr);
    ASSERT_NE(share, nullptr);
    EXPECT_TRUE(play->isEnabled());
    EXPECT_TRUE(share->isEnabled());
    EXPECT_EQ(play->toolTip(), u"同步回放已下载的 2 路"_s);
    EXPECT_EQ(share->toolTip(), u"分享已下载的 2 路"_s);
    // The other hour's clips stayed on the device.
    EXPECT_FALSE(QFileInfo::exists(downloaded(u"2026-12-14_10-00-00-front.mp4"_s)));
}

// Where a switch of the Video tabs catches a download of the cloud's lane.
enum class SwitchMoment { cacheUnanswered, deviceUploading, savedWhileNextUploadsAhead };

// The group's stop button, pressed at the last of those moments, ends the
// same jobs, the upload started ahead for the second camera included.
TEST_F(RecordingsScreenE2eTest, ATabSwitchOrTheGroupsStopCancelsEveryJobOfTheDownloadAndLeavesNoLineRunning) {
    struct Case {
        const char *name;
        SwitchMoment moment;
        QString stamp;
        bool stopButton = false;  // the group's stop instead of the tab switch
    };
    const Case cases[] = {
        {"the cloud has not answered the upload request yet", SwitchMoment::cacheUnanswered, u"2026-12-14_09-30-00"_s},
        {"the device uploads the first camera", SwitchMoment::deviceUploading, u"2026-12-14_09-31-00"_s},
        {"the first camera is saved while the second one uploads ahead", SwitchMoment::savedWhileNextUploadsAhead,
         u"2026-12-14_09-32-00"_s},
        {"the group's stop while the second camera uploads ahead", SwitchMoment::savedWhileNextUploadsAhead,
         u"2026-12-14_09-33-00"_s, true},
    };
    QList<SimFile> files;
    int seed = 1;
    for (const Case &c : cases)
        files << addClip(c.stamp, u"front"_s, 60'000, seed++) << addClip(c.stamp, u"back"_s, 50'000, seed++);
    ASSERT_NO_FATAL_FAILURE(startShellWorld(files));
    cloudsim::MediaJobStore &jobs = world.cloud().mediaJobs();
    const QString cachePath = u"/api/app/device/"_s + world.uid() + u"/media/cache"_s;
    ASSERT_TRUE(runUntil([&] { return view() && hourRow(u"2026-12-14 09"_s); }))
        << printedLines().join(u'\n').toStdString();
    QTest::mouseClick(hourRow(u"2026-12-14 09"_s), Qt::LeftButton);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString front = kRecordingsScreenE2eFolder + c.stamp + u"-front.mp4"_s;
        const QString back = kRecordingsScreenE2eFolder + c.stamp + u"-back.mp4"_s;
        ASSERT_TRUE(runUntil([&] { return groupCard(c.stamp) != nullptr; }))
            << toString(view()->body()).toStdString() << "\n" << printedLines().join(u'\n').toStdString();
        ASSERT_NO_FATAL_FAILURE(unfold(c.stamp));
        QPointer<MediaFilelistPage> before = view();
        const qsizetype cacheAsks = world.cloud().journal(cachePath).size();
        if (c.moment == SwitchMoment::cacheUnanswered)
            world.cloud().addFault("POST", cachePath, cloudsim::Fault::delay(1'500).count(1));

        // The last row's download has ended its requests (on a busy machine
        // its last answer may still be on the way).
        ASSERT_TRUE(runUntil([&] { return !DeviceStorageApi::blockIfTransferBusy(world.uid(), std::nullopt, true); }));
        QToolButton *download = groupCard(c.stamp)->findChild<QToolButton *>(u"groupDownload"_s);
        ASSERT_TRUE(download && download->isEnabled());
        QTest::mouseClick(download, Qt::LeftButton);
        const auto task = [&] { return before ? before->state()._task : nullptr; };
        switch (c.moment) {
        case SwitchMoment::cacheUnanswered:
            ASSERT_TRUE(runUntil([&] { return world.cloud().journal(cachePath).size() > cacheAsks; }));
            ASSERT_TRUE(jobsOf(front).isEmpty());
            break;
        case SwitchMoment::deviceUploading:
            ASSERT_TRUE(runUntil([&] {
                const auto t = task();
                return t && !jobsOf(front).isEmpty() && t->jobId == jobsOf(front).front().jobId;
            })) << printedLines().join(u'\n').toStdString();
            jobs.setStatus(jobsOf(front).front().jobId, u"uploading"_s);
            break;
        case SwitchMoment::savedWhileNextUploadsAhead: {
            ASSERT_TRUE(runUntil([&] {
                const auto t = task();
                return t && !jobsOf(front).isEmpty() && t->jobId == jobsOf(front).front().jobId;
            })) << printedLines().join(u'\n').toStdString();
            // Its copy comes from the file host, which holds the body back.
            const cloudsim::SimMediaJob job = jobsOf(front).front();
            cloudsim::FileServeOptions held;
            held.stallAfter = 1'000;
            const QString name = front.mid(kRecordingsScreenE2eFolder.size());
            fileHost.addFile(u"/media/"_s + job.jobId + u'/' + name, disks.value(name), held);
            jobs.setStatus(job.jobId, u"ready"_s);
            ASSERT_TRUE(runUntil([&] {
                const auto t = task();
                return t && !jobsOf(back).isEmpty() && t->jobToKey.contains(jobsOf(back).front().jobId) &&
                       fileHost.journal(u"/media/"_s + job.jobId + u'/' + name).size() == 1;
            })) << printedLines().join(u'\n').toStdString();
            break;
        }
        }
        // Which jobs of the group run when the tab goes.
        QStringList running;
        for (const QString &path : {front, back})
            for (const cloudsim::SimMediaJob &job : jobsOf(path))
                if (job.isActive()) running << job.jobId;

        if (c.stopButton) {
            QToolButton *stop = groupCard(c.stamp)->findChild<QToolButton *>(u"groupStop"_s);
            ASSERT_TRUE(stop && stop->isVisible());
            QTest::mouseClick(stop, Qt::LeftButton);
        } else {
            ASSERT_NO_FATAL_FAILURE(tapTab(2));
            EXPECT_FALSE(before) << "the recordings page lives only while its tab is selected";
            EXPECT_EQ(shell->snackBar() ? shell->snackBar()->text() : QString(), u"已离开录像列表，下载已取消"_s);
        }
        fileHost.releaseStalls();

        // Every job the download had started ends cancelled, the one the
        // cloud answered after the page had gone too; none is left running.
        ASSERT_TRUE(runUntil([&] {
            if (c.moment == SwitchMoment::cacheUnanswered && jobsOf(front).isEmpty()) return false;
            for (const QString &path : {front, back})
                for (const cloudsim::SimMediaJob &job : jobsOf(path))
                    if (job.isActive()) return false;
            return true;
        })) << printedLines().join(u'\n').toStdString();
        if (c.moment == SwitchMoment::cacheUnanswered) running << jobsOf(front).front().jobId;
        ASSERT_FALSE(running.isEmpty());
        for (const QString &id : running) {
            EXPECT_EQ(jobs.job(id)->status, u"cancelled"_s) << id.toStdString();
            EXPECT_EQ(cancelledIds().count(id), 1) << id.toStdString();
        }

        if (c.stopButton) {
            ASSERT_TRUE(runUntil([&] { return !DeviceStorageApi::downloadingUid; }));
            continue;
        }
        // Back on Recent: the hour opens again, and no camera's line shows
        // a job running.
        const qsizetype lists = jobs.calls(u"list"_s).size();
        ASSERT_NO_FATAL_FAILURE(tapTab(1));
        ASSERT_TRUE(runUntil([&] { return groupCard(c.stamp) && jobs.calls(u"list"_s).size() > lists; }));
        pumpEvents(100);
        ASSERT_NO_FATAL_FAILURE(unfold(c.stamp));
        for (const QString &path : {front, back}) {
            SCOPED_TRACE(path.toStdString());
            QWidget *tile = tileOf(path);
            ASSERT_TRUE(tile);
            EXPECT_TRUE(shown<QWidget>(u"tileProgress"_s, tile).isEmpty());
            EXPECT_TRUE(shown<QToolButton>(u"tileCancel"_s, tile).isEmpty());
            const auto &known = view()->state()._cloudAssets;
            const auto shownJob = known.constFind(storageMediaKey(DeviceStorageSource::tf, path));
            if (shownJob != known.cend()) EXPECT_FALSE(shownJob->isActive()) << shownJob->jobId.toStdString();
        }
        EXPECT_FALSE(DeviceStorageApi::downloadingUid);
    }
}

// Three cameras' files whose uploads to the cloud run (saved to cloud space
// from elsewhere): each line's × cancels that line's job, and the line
// stops showing it as running as soon as the cloud has answered.
TEST_F(RecordingsScreenE2eTest, EachLinesCrossCancelsThatLinesOwnJobAndTheSpinnerGoesWithIt) {
    const QString stamp = u"2026-12-14_09-40-00"_s;
    const QList<SimFile> files{addClip(stamp, u"front"_s, 60'000, 1), addClip(stamp, u"back"_s, 50'000, 2),
                               addClip(stamp, u"left_repeater"_s, 40'000, 3)};
    ASSERT_NO_FATAL_FAILURE(startShellWorld(files));
    cloudsim::MediaJobStore &jobs = world.cloud().mediaJobs();
    struct Row {
        QString camera;
        QString status;
        QString jobId;  // filled below
    };
    QList<Row> rows{{u"front"_s, u"uploading"_s, {}}, {u"back"_s, u"queued"_s, {}}, {u"left_repeater"_s, u"queued"_s, {}}};
    for (qsizetype i = 0; i < rows.size(); ++i) {
        cloudsim::SimMediaJob &job = jobs.create(world.uid(), u"tf"_s, files[i].path, files[i].size, u"cloud"_s);
        rows[i].jobId = job.jobId;
        jobs.setStatus(job.jobId, rows[i].status);
    }
    ASSERT_TRUE(runUntil([&] { return view() && hourRow(u"2026-12-14 09"_s); }))
        << printedLines().join(u'\n').toStdString();
    // A pull to refresh takes the cloud's jobs.
    QTest::keyClick(view(), Qt::Key_F5);
    QTest::mouseClick(hourRow(u"2026-12-14 09"_s), Qt::LeftButton);
    ASSERT_TRUE(runUntil([&] {
        return groupCard(stamp) && view()->state()._cloudAssets.size() == rows.size();
    })) << printedLines().join(u'\n').toStdString();
    ASSERT_NO_FATAL_FAILURE(unfold(stamp));
    const auto path = [&](const Row &row) { return kRecordingsScreenE2eFolder + stamp + u'-' + row.camera + u".mp4"_s; };
    for (const Row &row : rows) {
        QWidget *tile = tileOf(path(row));
        ASSERT_TRUE(tile) << row.camera.toStdString();
        EXPECT_EQ(shown<QWidget>(u"tileProgress"_s, tile).size(), 1) << row.camera.toStdString();
    }

    // Back first, then front, then the last: each × names its own job.
    for (const int i : {1, 0, 2}) {
        const Row &row = rows[i];
        SCOPED_TRACE(row.camera.toStdString());
        QWidget *tile = tileOf(path(row));
        ASSERT_TRUE(tile);
        QToolButton *cross = shown<QToolButton>(u"tileCancel"_s, tile).value(0);
        ASSERT_TRUE(cross);
        const qsizetype before = cancelledIds().size();
        QTest::mouseClick(cross, Qt::LeftButton);
        // The fake clock stands still: no watch of the job looks meanwhile.
        ASSERT_TRUE(waitUntil([&] {
            QWidget *t = tileOf(path(row));
            return cancelledIds().size() > before && t && shown<QWidget>(u"tileProgress"_s, t).isEmpty();
        }, 10'000)) << printedLines().join(u'\n').toStdString();
        EXPECT_EQ(cancelledIds().mid(before), QStringList{row.jobId});
        const QList<cloudsim::JournalEntry> asked =
            world.cloud().journal(u"/api/app/device/"_s + world.uid() + u"/media/"_s + row.jobId + u"/cancel"_s);
        EXPECT_EQ(asked.size(), 1);
        EXPECT_EQ(jobs.job(row.jobId)->status, u"cancelled"_s);
        QWidget *t = tileOf(path(row));
        EXPECT_TRUE(shown<QToolButton>(u"tileCancel"_s, t).isEmpty());
        EXPECT_TRUE(t->findChild<QLabel *>(u"tileSubtitle"_s)->text().contains(u"已取消"_s))
            << t->findChild<QLabel *>(u"tileSubtitle"_s)->text().toStdString();
        // The others still run, and still show it.
        for (const Row &other : rows) {
            if (jobs.job(other.jobId)->status == u"cancelled"_s) continue;
            EXPECT_EQ(shown<QWidget>(u"tileProgress"_s, tileOf(path(other))).size(), 1) << other.camera.toStdString();
        }
    }
}

}  // namespace

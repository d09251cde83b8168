// The cloud storage screen as a person sees it, over the cloud simulator on
// loopback: the empty, failed and listed bodies, the quota header, device
// sections with their group cards and file rows, the action sheet, the
// download dialog, and the screen in three languages.

#include "cloud/app_auth_api.h"
#include "cloud/app_server_failover.h"
#include "cloud/cloud_http.h"
#include "cloud/sentry_alerts.h"
#include "core/l10n.h"
#include "file_host.h"
#include "hub/device_storage_api.h"
#include "hub/local_downloads.h"
#include "media_jobs.h"
#include "platform/keep_screen_on.h"
#include "screens/recordings/cloud_storage_page.h"
#include "screens/widgets/new_pill.h"
#include "screens/widgets/pull_refresh_area.h"
#include "support/cloud_test_env.h"
#include "support/screen_shot.h"
#include "support/task_runner.h"
#include "support/temp_home.h"
#include "support/text_fit.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using namespace Qt::Literals::StringLiterals;

namespace {

// The uids of the two devices the simulated user is bound to. In these tests the files go to kA,
// whose device also has a quota, while kB's device has neither and serves as the empty or failing
// one.
const QString kA = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kB = u"11111111222222223333333344444444"_s;
const QString kFolder = u"/TeslaCam/SentryClips/"_s;
const AppLanguage kCloudStoragePageLanguages[] = {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en};

// Collects labels by object name at any depth, hidden ones included. A label with a tooltip is
// represented by the tooltip instead of its text, so a shortened label can still be compared in
// full. No match gives an empty list, which the tests use to prove a label is absent.
QStringList texts(QWidget &root, const QString &name) {
    QStringList out;
    for (QLabel *l : root.findChildren<QLabel *>(name)) out << (l->toolTip().isEmpty() ? l->text() : l->toolTip());
    return out;
}

class CloudStoragePageTest : public ::testing::Test {
protected:
    // Clears the process-wide state first, then builds the simulator's user and the app session
    // from the same token, phone and uids, so requests made by the page are accepted as that
    // user's. The device list is prepared here, but the page is created later by open(), after a
    // test has added its jobs and faults.
    void SetUp() override {
        L10n::resetForTests();
        CloudHttp::resetForTests();
        AppAuthApi::resetForTests();
        AppServerFailover::resetForTests();
        DeviceStorageApi::resetForTests();
        SentryAlerts::resetForTests();
        KeepScreenOn::resetForTests();
        // Replaces the platform call with a task that finishes at once with an empty string, so a
        // download under test does not touch the real desktop's screen settings.
        KeepScreenOn::backend = [](bool) -> QCoro::Task<QString> { co_return QString(); };
        env = std::make_unique<CloudTestEnv>(cloud);
        cloudsim::SimUser user;
        user.phone = u"13800000001"_s;
        user.password = u"secret-pw"_s;
        user.boundUids = {kA, kB};
        const QString token = sim().addUser(user);
        AppAuthApi::setCurrent(
            AppUserSession(token, user.phone, u"U"_s, u"user"_s, {kA, kB}, AppMembership::defaults()));
        QString error;
        // Port 0 lets the system pick a free port, so the base URL for media files can be read
        // only after listening has succeeded.
        ASSERT_TRUE(files.listen(QHostAddress(QHostAddress::LocalHost), 0, &error)) << error.toStdString();
        store().setFileBaseUrl(files.url(QString()).toString());
        DeviceItem a;
        a.id = u"dev-001"_s;
        a.uid = kA;
        a.name = u"我的特斯拉 Model Y 长续航版"_s;
        DeviceMember m;
        // The LL suffix is needed: 10 times 1073741824 does not fit in a 32-bit int. The used
        // amount below is 9 GB plus 500 MB, that is 9.49 of 10 GB or about 95 percent, enough to
        // turn on the bar's warning.
        m.cloudQuotaBytes = 10LL * 1073741824;
        m.cloudUsedBytes = 9LL * 1073741824 + 500 * 1048576;
        m.cloudDays = 30;
        a.member = m;
        DeviceItem b;
        b.id = u"dev-002"_s;
        b.uid = kB;
        b.name = u"老婆的车"_s;
        devices = {a, b};
    }
    // The page goes first, while the servers and singletons it uses still exist, and the event
    // loop then runs so that deferred deletions and pending replies are handled. Only after that
    // are the file host closed, the environment dropped and the global state reset for the next
    // test.
    void TearDown() override {
        page.reset();
        pumpEvents(50);
        files.close();
        env.reset();
        AppAuthApi::resetForTests();
        DeviceStorageApi::resetForTests();
        SentryAlerts::resetForTests();
        KeepScreenOn::resetForTests();
        CloudHttp::resetForTests();
        AppServerFailover::resetForTests();
        L10n::resetForTests();
        pumpEvents(0);
    }

    cloudsim::CloudSim &sim() { return cloud.sim(); }
    cloudsim::MediaJobStore &store() { return sim().mediaJobs(); }

    // Makes a cloud file that can really be downloaded: bytes on disk, a job marked ready in the
    // store, and a route on the file host that joins the two by job id. The uid prefix on disk
    // keeps equal names of two devices apart.
    QString readyJob(const QString &uid, const QString &name, qint64 size) {
        const QString disk = sourceDir.filePath(uid + u'_' + name);
        QFile f(disk);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(size, 'v'));
        f.close();
        cloudsim::SimMediaJob &job = store().create(uid, u"tf"_s, kFolder + name, size);
        // The id is copied out because job is a reference into the store, and the calls below need
        // just the id.
        const QString id = job.jobId;
        store().setStatus(id, u"ready"_s);
        files.addFile(u"/media/"_s + id + u'/' + name, disk);
        return id;
    }

    // Makes a ready job look already downloaded, without running a download: a data file of
    // exactly the job's size plus the metadata file that ties it to the job and uid. The job must
    // exist, since the pointer is used unchecked, and the copy must be placed before open() for
    // the first load to find it.
    void placeLocalCopy(const QString &uid, const QString &jobId) {
        const cloudsim::SimMediaJob *job = store().job(jobId);
        DeviceMediaAsset a;
        a.jobId = jobId;
        a.fileName = job->fileName;
        a.path = job->path;
        a.totalSize = job->totalSize;
        const QString file = DeviceStorageApi::localDownloadDirectory() + u'/' + job->fileName;
        QFile data(file);
        EXPECT_TRUE(data.open(QIODevice::WriteOnly));
        data.write(QByteArray(job->totalSize, 'v'));
        data.close();
        QFile meta(DeviceStorageApi::localDownloadMetaFile(file));
        EXPECT_TRUE(meta.open(QIODevice::WriteOnly));
        meta.write(DeviceStorageApi::_downloadMetaJson(a, uid).toJson());
    }

    // Shows a new page and waits for its first load to end, whether it succeeded or failed. Jobs,
    // faults and local copies belong before this call. The reference stays valid until the next
    // open() or TearDown. A timeout is recorded as a failure but does not stop the test.
    CloudStoragePage &open(QList<DeviceItem> cards, CloudStorageSeam seam = {}) {
        page = std::make_unique<CloudStoragePage>(std::move(cards), std::move(seam));
        page->resize(900, 1000);
        page->show();
        EXPECT_TRUE(waitUntil([&] { return !page->state()._loading; }, 20'000));
        pumpEvents(20);
        return *page;
    }

    // Members are destroyed in reverse order, so even if a test ends early the page goes before
    // the devices, servers and home directory declared above it.
    TempHome home;
    CloudSimInstance cloud;
    cloudsim::FileHost files;
    QTemporaryDir sourceDir;
    std::unique_ptr<CloudTestEnv> env;
    QList<DeviceItem> devices;
    std::unique_ptr<CloudStoragePage> page;
};

TEST_F(CloudStoragePageTest, NoDevicesShowsTheEmptyBodyWithoutPullToRefresh) {
    CloudStoragePage &p = open({});
    EXPECT_EQ(p.cards().size(), 0);
    EXPECT_EQ(p.pullArea(), nullptr);
    EXPECT_EQ(texts(p, u"cloudNoDevices"_s), QStringList{u"暂无设备"_s});
}

// Just kB's listing fails, yet kA's file is not shown either: with no earlier lists to fall back
// on, one failure takes the whole body. Once a load has succeeded, the same fault leaves both
// sections standing.
TEST_F(CloudStoragePageTest, AFailedFirstLoadShowsOnlyTheFailureAndAPullLoadsAgain) {
    sim().addFault("GET", u"/api/app/device/"_s + kB + u"/media"_s,
                   cloudsim::Fault::status(500, R"({"code":500,"message":"列表出错"})"));
    readyJob(kA, u"2026-12-14_10-00-00-front.mp4"_s, 1000);
    CloudStoragePage &p = open(devices);
    const QStringList failed = texts(p, u"cloudLoadFailed"_s);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed[0].startsWith(u"加载失败: "_s)) << failed[0].toStdString();
    EXPECT_TRUE(p.findChildren<QWidget *>(u"cloudSection"_s).isEmpty());
    ASSERT_NE(p.pullArea(), nullptr);

    sim().clearFaults();
    p.pullArea()->pullRefresh();
    // Checking _loading alone could pass before the refresh has begun, so the wait also asks for
    // the lists that only a successful load brings.
    ASSERT_TRUE(waitUntil([&] { return !p.state()._loading && p.state().hasLists(); }, 20'000));
    pumpEvents(20);
    EXPECT_EQ(p.findChildren<QWidget *>(u"cloudSection"_s).size(), 2);
    EXPECT_TRUE(texts(p, u"cloudPartialError"_s).isEmpty());

    // A later failure keeps the lists and adds the partial-error line.
    sim().addFault("GET", u"/api/app/device/"_s + kB + u"/media"_s,
                   cloudsim::Fault::status(500, R"({"code":500,"message":"列表出错"})"));
    ASSERT_NE(p.refreshButton(), nullptr);
    p.refreshButton()->click();
    ASSERT_TRUE(waitUntil([&] { return !p.state()._loading && p.state()._error; }, 20'000));
    pumpEvents(20);
    EXPECT_EQ(p.findChildren<QWidget *>(u"cloudSection"_s).size(), 2);
    const QStringList partial = texts(p, u"cloudPartialError"_s);
    ASSERT_EQ(partial.size(), 1);
    EXPECT_TRUE(partial[0].startsWith(u"刷新时有部分错误: "_s));
}

TEST_F(CloudStoragePageTest, SectionsGroupCardsAndRowsInThreeLanguages) {
    const QString front = readyJob(kA, u"2026-12-14_10-00-00-front.mp4"_s, 3 * 1048576);
    readyJob(kA, u"2026-12-14_10-00-00-back.mp4"_s, 3 * 1048576);
    readyJob(kA, u"2026-12-14_10-00-00-left_repeater.mp4"_s, 3 * 1048576);
    // One file of the three being marked is enough to give the whole group the Sentry title, while
    // the badge appears on that file's tile alone.
    store().job(front)->kind = u"sentry"_s;
    // This recorder file is still uploading and forms no group with the camera files, so it gets a
    // tile of its own beside the group card.
    cloudsim::SimMediaJob &up = store().create(kA, u"tf"_s, kFolder + u"2026-12-14_120000Z_60.h264"_s, 8 * 1048576);
    up.status = u"uploading"_s;
    up.receivedBytes = 3 * 1048576;
    readyJob(kA, u"notes.txt"_s, 10);
    placeLocalCopy(kA, front);
    CloudStoragePage &p = open(devices);

    EXPECT_EQ(texts(p, u"cloudUsage"_s), QStringList{u"9.49 GB / 共 10.00 GB"_s});
    auto *bar = p.findChild<QProgressBar *>(u"cloudUsageBar"_s);
    ASSERT_TRUE(bar);
    EXPECT_TRUE(bar->property("warn").toBool());
    // Five jobs exist but four are counted: three cameras and the upload. The text file is left
    // out, here and in the tile count below.
    EXPECT_EQ(texts(p, u"sectionCount"_s), (QStringList{u"共 4 个文件/任务"_s, u"暂无云文件"_s}));
    EXPECT_EQ(texts(p, u"sectionEmpty"_s), QStringList{u"这个设备还没有上传到云空间的文件。"_s});
    EXPECT_EQ(texts(p, u"groupTitle"_s), QStringList{u"哨兵事件 · 2026-12-14  10:00:00"_s});
    // Three files of 3 MB make 9.0 MB, and the one placed locally counts as downloaded. That
    // leaves two for the download button and one for playback.
    EXPECT_EQ(texts(p, u"groupSubtitle"_s), QStringList{u"3 路 · 9.0 MB · 已下载 1 路"_s});
    auto *down = p.findChild<QToolButton *>(u"groupDownload"_s);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->toolTip(), u"下载这一组没下的 2 路"_s);
    auto *play = p.findChild<QToolButton *>(u"groupPlay"_s);
    ASSERT_TRUE(play);
    EXPECT_EQ(play->toolTip(), u"同步回放已下载的 1 路"_s);
    // The single uploading file: its status, a bar at its share and the hint.
    EXPECT_EQ(texts(p, u"tileStatus"_s), QStringList{u"上传处理中 38%"_s});
    EXPECT_EQ(texts(p, u"tileHint"_s), QStringList{u"服务器已接收 3.0 MB / 8.0 MB"_s});
    // 3 of 8 MB is 37.5 percent, rounded up to 38 in both the status text and the bar.
    EXPECT_EQ(p.findChild<QProgressBar *>(u"tileProgress"_s)->value(), 38);

    // Opening the group shows its cameras by label; the downloaded one has
    // the badge, an arrow and no download button.
    auto *header = p.findChild<QFrame *>(u"groupHeader"_s);
    ASSERT_TRUE(header);
    QTest::mouseClick(header, Qt::LeftButton, {}, QPoint(10, 10));
    pumpEvents(20);
    EXPECT_EQ(p.findChildren<QWidget *>(u"cloudTile"_s).size(), 4);
    EXPECT_EQ(p.findChildren<QLabel *>(u"tileDownloaded"_s).size(), 1);
    EXPECT_EQ(p.findChildren<QLabel *>(u"tileSentry"_s).size(), 1);
    // Of the four tiles, the front camera is already local and the upload is not ready, so the
    // back and left cameras remain.
    EXPECT_EQ(p.findChildren<QToolButton *>(u"tileDownload"_s).size(), 2);

    for (const AppLanguage language : kCloudStoragePageLanguages) {
        ASSERT_TRUE(renderScreen(p, u"cloud_storage"_s, language, QSize(900, 1000)));
        pumpEvents(20);
        // The group is still unfolded here, so the camera tiles are measured along with the card
        // in each language.
        expectLabelsFit(p);
    }
    L10n::setLanguage(AppLanguage::zhHans);
}

TEST_F(CloudStoragePageTest, TheActionSheetAndTheDownloadDialog) {
    const QString id = readyJob(kA, u"2026-12-14_10-00-00-front.mp4"_s, 2 * 1048576);
    QStringList opened;
    CloudStorageSeam seam;
    // Stands in for opening the file and notes its path. The list is a local of the test while the
    // page lives until TearDown, so the test waits for this call before it ends.
    seam.openLocalFile = [&](QString f) -> QCoro::Task<> {
        opened << f;
        co_return;
    };
    CloudStoragePage &p = open({devices[0]}, seam);
    // A QPointer turns null when its widget is deleted, so the sheet and dialogs can be checked
    // after they may have closed themselves.
    QPointer<CloudActionSheet> sheet;
    QObject::connect(&p, &CloudStoragePage::sheetOpened, [&](CloudActionSheet *s) { sheet = s; });
    QList<QPointer<QDialog>> dialogs;
    QObject::connect(&p, &CloudStoragePage::dialogOpened, [&](QDialog *d) { dialogs << d; });
    // Even a single camera file is put in a group card, so the header has to be opened before its
    // row can be clicked.
    auto *tile = p.findChild<QFrame *>(u"groupHeader"_s);
    ASSERT_TRUE(tile);
    QTest::mouseClick(tile, Qt::LeftButton, {}, QPoint(10, 10));
    pumpEvents(20);
    auto *row = p.findChild<QFrame *>(u"cloudTile"_s);
    ASSERT_TRUE(row);
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_TRUE(waitUntil([&] { return !sheet.isNull(); }));
    // With no local copy yet, the sheet offers online playback, download and cloud deletion, but
    // no sharing, which is asserted absent below.
    EXPECT_TRUE(sheet->button(CloudActionSheet::Action::playOnline));
    EXPECT_TRUE(sheet->button(CloudActionSheet::Action::download));
    EXPECT_TRUE(sheet->button(CloudActionSheet::Action::deleteCloud));
    EXPECT_FALSE(sheet->button(CloudActionSheet::Action::share));
    for (const AppLanguage language : kCloudStoragePageLanguages) {
        ASSERT_TRUE(renderScreen(*sheet, u"cloud_storage_sheet"_s, language, QSize(420, 360)));
        expectLabelsFit(*sheet);
        expectButtonsFit(*sheet);
    }
    L10n::setLanguage(AppLanguage::zhHans);
    sheet->button(CloudActionSheet::Action::download)->click();
    ASSERT_TRUE(waitUntil([&] { return !dialogs.isEmpty(); }, 20'000));
    // The dialog closes by itself once the file is here, which is then opened.
    ASSERT_TRUE(waitUntil([&] { return dialogs.first().isNull() || !dialogs.first()->isVisible(); }, 20'000));
    ASSERT_TRUE(waitUntil([&] { return p.state().isDownloaded(kA, p.state().filesOf(kA).at(0)); }, 20'000));
    EXPECT_EQ(p.state().filesOf(kA).at(0).jobId, id);
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }));
    EXPECT_TRUE(opened[0].endsWith(u"/2026-12-14_10-00-00-front.mp4"_s));
}

// A new Sentry clip counts as seen only once the page is on screen: built
// behind another section, or in a window that is not shown, its cards record
// nothing (and so report nothing as played); shown, they do.
TEST_F(CloudStoragePageTest, NewSentryClipsCountAsSeenOnlyOnceThePageIsOnScreen) {
    const QString grouped = u"2026-12-14_10-00-00"_s;  // a group card
    const QString single = u"2026-12-14_11-00-00"_s;   // a recorder file of its own: one tile
    // The jobs are created directly instead of through readyJob(), because each clip must lie in a
    // folder named by its key. No bytes are served, since nothing is downloaded here.
    for (const auto &[key, name] :
         {std::pair{grouped, grouped + u"-front.mp4"_s}, std::pair{single, u"2026-12-14_110000Z_60.h264"_s}}) {
        cloudsim::SimMediaJob &job = store().create(kA, u"tf"_s, kFolder + key + u'/' + name, 1000);
        job.kind = u"sentry"_s;
        store().setStatus(job.jobId, u"ready"_s);
    }
    SentryState sentry;
    sentry.tab = u"cloud"_s;
    sentry.newCount = 2;
    sentry.newKeys = {grouped, single};
    SentryAlerts::replaceAll({{kA, sentry}});
    const QStringList both{grouped, single};

    enum class Hidden { behindAnotherSection, windowNotShown };
    for (const Hidden hidden : {Hidden::behindAnotherSection, Hidden::windowNotShown}) {
        SCOPED_TRACE(hidden == Hidden::behindAnotherSection ? "behind another section" : "window not shown");
        SentryAlerts::resetForTests();
        // Set again after the reset in each round, because the clips recorded as seen in the first
        // round would otherwise spoil the second.
        SentryAlerts::replaceAll({{kA, sentry}});
        QStackedWidget sections;
        sections.resize(900, 1000);
        auto *other = new QLabel(u"另一个分区"_s);
        sections.addWidget(other);
        // Built without open(), which would show the page at once. The stack takes ownership of
        // both widgets and deletes them at the end of the round.
        auto *cloudPage = new CloudStoragePage(devices, CloudStorageSeam{});
        sections.addWidget(cloudPage);
        sections.setCurrentWidget(other);
        if (hidden == Hidden::behindAnotherSection) sections.show();
        ASSERT_TRUE(waitUntil([&] { return !cloudPage->state()._loading; }, 20'000));
        pumpEvents(20);
        // Proves that the marks were built, since without them the empty seen list below would
        // prove nothing.
        ASSERT_EQ(cloudPage->findChildren<NewPill *>().size(), 2) << "the group card and the tile carry the mark";
        EXPECT_TRUE(SentryAlerts::_seenThisRun().isEmpty())
            << SentryAlerts::_seenThisRun().value(kA).join(u',').toStdString();
        EXPECT_FALSE(SentryAlerts::_saveTimerArmed());
        // A rebuild while hidden records nothing either.
        cloudPage->rebuild();
        EXPECT_TRUE(SentryAlerts::_seenThisRun().isEmpty());

        // In the first round the switch brings the page on screen and show() changes nothing; in
        // the second the window itself appears only now.
        sections.setCurrentWidget(cloudPage);
        sections.show();
        pumpEvents(20);
        ASSERT_TRUE(cloudPage->isVisible());
        QStringList seen = SentryAlerts::_seenThisRun().value(kA);
        // Sorted because the order in which the card and the tile report is not part of the check;
        // the expected list is already ascending.
        seen.sort();
        EXPECT_EQ(seen.join(u' ').toStdString(), both.join(u' ').toStdString());
    }
}

TEST(CloudDownloadDialogLook, TheDialogInThreeLanguages) {
    // The test keeps its own share of the run, so it can feed progress in as a download would and
    // read the cancel token afterwards.
    auto run = std::make_shared<CloudDownloadRun>(u"2/3"_s);
    CloudDownloadDialog dialog(run, nullptr);
    // 5,542,880 bytes are 5.29 MB, shown as 5.3. Without a total the bar's maximum is 0, which Qt
    // draws as a busy indicator.
    run->onProgress(5 * 1048576 + 300'000, std::nullopt);
    EXPECT_EQ(dialog.bar()->maximum(), 0) << "no total: a running bar";
    EXPECT_EQ(dialog.statusLabel()->text(), u"正在下载... 5.3 MB"_s);
    // The dialog has not been shown, so isVisible() would be false; isVisibleTo() asks whether the
    // button would appear along with it.
    EXPECT_TRUE(dialog.cancelButton()->isVisibleTo(&dialog));
    for (const AppLanguage language : kCloudStoragePageLanguages) {
        ASSERT_TRUE(renderScreen(dialog, u"cloud_download_dialog"_s, language, QSize(400, 180)));
        expectLabelsFit(dialog);
    }
    // This test has no fixture to reset the language, so it restores it itself for whatever runs
    // next.
    L10n::setLanguage(AppLanguage::zhHans);
    run->onProgress(10, 20);
    // 10 of 20 is one half, which the bar holds as 500, so it counts in thousandths and not in
    // percent.
    EXPECT_EQ(dialog.bar()->value(), 500);
    dialog.cancelButton()->click();
    EXPECT_TRUE(run->token()->cancelled);
}

}  // namespace

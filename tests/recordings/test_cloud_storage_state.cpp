// The cloud storage screen's state against the cloud simulator over HTTPS on
// loopback (three devices of one account), with a file host standing in for
// object storage: loading, grouping, marks, downloads with their dialog,
// online play, grouped playback and deletion.

#include "cloud/app_auth_api.h"
#include "cloud/app_server_failover.h"
#include "cloud/cloud_http.h"
#include "cloud/sentry_alerts.h"
#include "core/l10n.h"
#include "core/log_buffer.h"
#include "file_host.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "hub/local_downloads.h"
#include "media_jobs.h"
#include "models/device_storage_source.h"
#include "platform/keep_screen_on.h"
#include "recordings/cloud_storage_page_state.h"
#include "recordings/gallery_export.h"
#include "stream/cloud_h264_playback.h"
#include "support/cloud_test_env.h"
#include "support/live_stream_check.h"
#include "support/media_tools.h"
#include "support/mpv_probe.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <qcoro/qcorosignal.h>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// Pins the cloud page's rules for names, groups, texts and quota with hand-made values, then
// drives a CloudStoragePageState against a simulated account and a local file host. Fixture tests
// create jobs and local copies first, call open(), which waits for the first load, then run one
// page coroutine with runTask(). Results are read from three sides: the page's lists and marks,
// the notices and exported lists the fixture records, and the calls and jobs in the simulator's
// store. Dialogs, players and confirmations are replaced through CloudStorageSeam callbacks. Much
// of the state is static and process-wide, so SetUp and TearDown reset it around each test.
const QString kA = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kB = u"11111111222222223333333344444444"_s;
const QString kC = u"AAAAAAAABBBBBBBBCCCCCCCCDDDDDDDD"_s;
// Both asset() and the simulated jobs append the bare file name to this prefix, so it has to keep
// its trailing slash.
const QString kFolder = u"/TeslaCam/SentryClips/"_s;

// Gives a ready file with neither a kind nor a download address set here. Tests that depend on
// those fields set them afterwards.
DeviceMediaAsset asset(const QString &jobId, const QString &name, qint64 size = 100) {
    DeviceMediaAsset a;
    a.jobId = jobId;
    a.fileName = name;
    a.path = kFolder + name;
    a.totalSize = size;
    a.status = u"ready"_s;
    return a;
}

// The dialog's status lines that count megabytes ("正在下载... 0.5 MB").
QStringList megabytes(const QStringList &texts) {
    QStringList out;
    for (const QString &t : texts)
        if (t.startsWith(u"正在下载... "_s) && t.endsWith(u" MB"_s)) out << t;
    return out;
}

// Keeps the order of the groups, so a comparison with its result checks the sorting as well as the
// grouping.
QStringList keys(const QList<CloudClipGroup> &groups) {
    QStringList out;
    for (const CloudClipGroup &g : groups) out << g.key;
    return out;
}

// ---- rules without the cloud -----------------------------------------------------

TEST(CloudStorageRules, OnlyClipNamesOfAKnownFormAreListed) {
    EXPECT_TRUE(cloudListable(u"2024-05-01_13-45-07-front.mp4"_s));
    EXPECT_TRUE(cloudListable(u"LIA_20240305_140709_S.mp4"_s));
    EXPECT_TRUE(cloudListable(u"2024-03-05_140709Z_60.h264"_s));
    EXPECT_FALSE(cloudListable(u"notes.txt"_s));
    EXPECT_FALSE(cloudListable(u"event.json"_s));
    EXPECT_FALSE(cloudListable(QString()));
}

// The three stamped recordings sort as 12:00, 11:00, 10:00, whichever of the two name forms they
// use. The .h264 names form no recording group: each becomes a group of its own keyed by job id,
// and j2 stays ahead of j7 although j7 has the later stamp.
TEST(CloudStorageRules, RecordingsGroupNewestFirstThenSingleFilesInListOrder) {
    const QList<DeviceMediaAsset> files{
        asset(u"j1"_s, u"2024-05-01_10-00-00-front.mp4"_s),
        asset(u"j2"_s, u"2024-03-05_140709Z_60.h264"_s),
        asset(u"j3"_s, u"2024-05-01_12-00-00-back.mp4"_s),
        asset(u"j4"_s, u"2024-05-01_10-00-00-back.mp4"_s),
        asset(u"j5"_s, u"LIA_20240501_110000_S.mp4"_s),
        asset(u"j6"_s, u"LIA_20240501_110000_B.mp4"_s),
        asset(u"j7"_s, u"2024-03-06_101010Z_60.h264"_s),
        asset(u"j8"_s, u"2024-05-01_10-00-00-left_repeater.mp4"_s),
    };
    const QList<CloudClipGroup> groups = cloudClipGroups(files);
    EXPECT_EQ(keys(groups), (QStringList{u"2024-05-01_12-00-00"_s, u"LIA_20240501_110000"_s,
                                         u"2024-05-01_10-00-00"_s, u"j2"_s, u"j7"_s}));
    ASSERT_EQ(groups.size(), 5);
    // j1, j4 and j8 share the 10:00:00 stamp but are scattered through the input. They keep their
    // input order within the group, and at 100 bytes each they total 300.
    EXPECT_EQ(groups[2].files.size(), 3);
    EXPECT_EQ(groups[2].files[0].jobId, u"j1"_s);
    EXPECT_EQ(groups[2].files[2].jobId, u"j8"_s);
    EXPECT_EQ(groups[2].totalSize(), 300);
    EXPECT_EQ(groups[2].time, QDateTime(QDate(2024, 5, 1), QTime(10, 0, 0)));
    // A single-file group carries no time, so code that shows or sorts by time has to handle the
    // empty case.
    EXPECT_FALSE(groups[3].time.has_value());
    EXPECT_EQ(groups[1].files.size(), 2);
}

TEST(CloudStorageRules, TheSortIsStableAndASentryFileMakesASentryGroup) {
    QList<DeviceMediaAsset> files;
    // i % 3 * 10 cycles through the seconds 00, 10 and 20, padded to two digits, so forty files
    // fall into three groups of 14, 13 and 13 with equal stamps spread over the whole list.
    for (int i = 0; i < 40; ++i)
        files << asset(u"j%1"_s.arg(i), u"2024-05-01_10-00-%1-front.mp4"_s.arg(i % 3 * 10, 2, 10, QLatin1Char('0')));
    // One file of this kind among the 13 in its group is enough to turn the whole group into a
    // sentry group.
    files[5].kind = u"sentry"_s;
    const QList<CloudClipGroup> groups = cloudClipGroups(files);
    EXPECT_EQ(keys(groups),
              (QStringList{u"2024-05-01_10-00-20"_s, u"2024-05-01_10-00-10"_s, u"2024-05-01_10-00-00"_s}));
    EXPECT_TRUE(groups[0].isSentry());  // j5: 5 % 3 == 2
    EXPECT_FALSE(groups[1].isSentry());
}

TEST(CloudStorageRules, SizesStatusesAndHints) {
    // The unit changes exactly at each power of 1024: 1023 is still bytes and 1024 is already KB.
    // KB and MB show one decimal, GB two.
    EXPECT_EQ(formatStorageSize(1023), u"1023 B"_s);
    EXPECT_EQ(formatStorageSize(1024), u"1.0 KB"_s);
    EXPECT_EQ(formatStorageSize(1048576), u"1.0 MB"_s);
    EXPECT_EQ(formatStorageSize(1073741824), u"1.00 GB"_s);

    struct Row {
        QString status;
        double progress;
        bool video;
        QString name;
        bool downloadUrl;
        QString message;
        bool downloaded;
        QString text;
    };
    // The rows fix which fact wins. A local copy beats even a failed status; a ready file offers
    // online play only if it is a video and not raw H.264, whatever the case of the extension;
    // 0.374 shows as 37%, while zero progress shows no percentage. A message replaces the failed
    // status, and a cancelled row without a message shows the bare status word.
    const QList<Row> rows{
        {u"failed"_s, 0, true, u"a.mp4"_s, true, QString(), true, u"本地已下载"_s},
        {u"ready"_s, 1, true, u"a.mp4"_s, true, QString(), false, u"已上传，可在线播放或下载"_s},
        {u"ready"_s, 1, false, u"a.json"_s, true, QString(), false, u"已上传，可下载"_s},
        {u"ready"_s, 1, true, u"a.H264"_s, false, QString(), false, u"已上传，可下载"_s},
        {u"uploading"_s, 0.374, true, u"a.mp4"_s, false, QString(), false, u"上传处理中 37%"_s},
        {u"queued"_s, 0, true, u"a.mp4"_s, false, QString(), false, u"上传处理中"_s},
        {u"cancelled"_s, 0, true, u"a.mp4"_s, false, QString(), false, u"cancelled"_s},
        {u"failed"_s, 0, true, u"a.mp4"_s, false, u"设备离线"_s, false, u"设备离线"_s},
    };
    for (const Row &r : rows) {
        DeviceMediaAsset a = asset(u"j"_s, r.name);
        a.status = r.status;
        a.progress = r.progress;
        a.isVideo = r.video;
        // The address is set just for the rows that ask for it, so the fourth row shows that a
        // ready file counts as downloadable without one.
        if (r.downloadUrl) a.downloadUrl = u"/media/j/"_s + r.name;
        a.message = r.message;
        EXPECT_EQ(cloudStatusText(a, r.downloaded), r.text) << r.status.toStdString();
    }
    DeviceMediaAsset a = asset(u"j"_s, u"a.mp4"_s, 2 * 1048576);
    a.receivedBytes = 1048576;
    EXPECT_EQ(cloudProgressHintText(a), u"服务器已接收 1.0 MB / 2.0 MB"_s);
    // With no received bytes there is nothing to count, so the hint changes from "1.0 MB / 2.0 MB"
    // to the text that calls the progress an estimate.
    a.receivedBytes = 0;
    EXPECT_EQ(cloudProgressHintText(a), u"按服务器处理进度估算，显示可能略有滞后"_s);
    EXPECT_TRUE(isRawH264(asset(u"j"_s, u"X.H264"_s)));
    EXPECT_TRUE(isRawH264(asset(u"j"_s, u"x.264"_s)));
    EXPECT_FALSE(isRawH264(asset(u"j"_s, u"x.mp4"_s)));
}

TEST(CloudStorageRules, TheQuotaHeaderFollowsThePlan) {
    DeviceItem d;
    d.uid = kA;
    // A device without membership data still gets a note, the general one about sentry uploads,
    // but no usage bar.
    CloudQuotaView none = CloudQuotaView::of(d);
    EXPECT_FALSE(none.showUsage);
    EXPECT_EQ(none.note,
              u"哨兵触发时，自动把触发那一分钟、触发那一路的录像上传到云盘；空间满了自动删除最早的片段。"_s);
    DeviceMember m;
    m.cloudQuotaBytes = 100;
    m.cloudUsedBytes = 90;
    m.cloudDays = 7;
    d.member = m;
    CloudQuotaView v = CloudQuotaView::of(d);
    EXPECT_TRUE(v.showUsage);
    // The warning limit is inclusive: 90 of 100 bytes warns, and 89 of 100 further down does not.
    EXPECT_TRUE(v.warn);
    EXPECT_DOUBLE_EQ(v.share, 0.9);
    EXPECT_EQ(v.usageText, u"90 B / 共 100 B"_s);
    EXPECT_TRUE(v.note.contains(u"保存 7 天"_s));
    m.cloudUsedBytes = 89;
    d.member = m;
    EXPECT_FALSE(CloudQuotaView::of(d).warn);
    m.cloudUsedBytes = 500;
    d.member = m;
    // Usage can exceed the quota. 500 of 100 bytes would give a share of 5, which is capped at 1.0
    // for the bar.
    EXPECT_DOUBLE_EQ(CloudQuotaView::of(d).share, 1.0);
}

TEST(CloudStorageRules, TheDialogTextsFollowTheRun) {
    CloudDownloadRun single(std::nullopt);
    EXPECT_EQ(single.title(), u"下载到本地"_s);
    EXPECT_EQ(single.statusText(), u"正在下载..."_s);
    // 3,345,728 bytes divided by 1,048,576 is 3.19, shown as 3.2 MB. Without a total no share can
    // be formed, so progress() stays at 0 and the text carries the count instead.
    single.onProgress(3 * 1048576 + 200'000, std::nullopt);
    EXPECT_EQ(single.statusText(), u"正在下载... 3.2 MB"_s);
    EXPECT_DOUBLE_EQ(single.progress(), 0);
    // Once a total is known, the byte count leaves the text. Reaching the total, 100 of 100, is
    // what switches it to the completed text.
    single.onProgress(50, 100);
    EXPECT_EQ(single.statusText(), u"正在下载..."_s);
    single.onProgress(100, 100);
    EXPECT_EQ(single.statusText(), u"下载完成"_s);
    CloudDownloadRun step(u"2/3"_s);
    EXPECT_EQ(step.title(), u"下载到本地  2/3"_s);
    // An error replaces the status text and ends the chance to cancel.
    step.setError(u"boom"_s);
    EXPECT_EQ(step.statusText(), u"boom"_s);
    EXPECT_FALSE(step.cancellable());
    // Closing happens once; progress after it is ignored.
    CloudDownloadRun run(std::nullopt);
    int closes = 0;
    QObject::connect(&run, &CloudDownloadRun::closeRequested, [&] { ++closes; });
    // cancel() already closes the run and flags its token, so the closeOnce() after it must not
    // emit a second closeRequested. The progress of 10 of 20 comes too late, which leaves
    // received() at 0.
    run.cancel();
    run.closeOnce();
    run.onProgress(10, 20);
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(run.token()->cancelled);
    EXPECT_EQ(run.received(), 0);
}

// ---- against the cloud simulator -------------------------------------------------

class CloudStorageStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        L10n::resetForTests();
        CloudHttp::resetForTests();
        AppAuthApi::resetForTests();
        AppServerFailover::resetForTests();
        DeviceStorageApi::resetForTests();
        SentryAlerts::resetForTests();
        KeepScreenOn::resetForTests();
        // The replacement ignores its flag and calls nothing on the platform, so tests can take
        // and release the hold without touching the machine's screen settings.
        KeepScreenOn::backend = [](bool) -> QCoro::Task<QString> { co_return QString(); };
        LogBuffer::resetForTests();
        env = std::make_unique<CloudTestEnv>(cloud);
        cloudsim::SimUser user;
        user.phone = u"13800000001"_s;
        user.password = u"secret-pw"_s;
        user.boundUids = {kA, kB, kC};
        const QString token = sim().addUser(user);
        // The session uses the token that addUser() returned and lists the same three devices as
        // the simulated user, so both sides agree on who is signed in and what that user owns.
        AppAuthApi::setCurrent(
            AppUserSession(token, user.phone, u"U"_s, u"user"_s, {kA, kB, kC}, AppMembership::defaults()));
        QString error;
        ASSERT_TRUE(files.listen(QHostAddress(QHostAddress::LocalHost), 0, &error)) << error.toStdString();
        // Port 0 lets the system choose a free port, so the host's address is known only after
        // listen() has succeeded.
        store().setFileBaseUrl(files.url(QString()).toString());
        for (const QString &uid : {kA, kB, kC}) {
            DeviceItem d;
            d.id = uid;
            d.uid = uid;
            d.name = u"车 "_s + uid.left(4);
            devices << d;
        }
    }
    void TearDown() override {
        // The page is disposed first and events are pumped while the object still exists, so work
        // already queued can finish before the page, the file host and the statics go. The null
        // check covers a test that ended before open().
        if (state) state->dispose();
        pumpEvents(50);
        state.reset();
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

    // A ready job of `uid` whose file the file host serves.
    QString readyJob(const QString &uid, const QString &name, qint64 size, const cloudsim::FileServeOptions &opts = {},
                     qint64 jobSize = -1) {
        // The uid in the disk name keeps two cars' files apart when both have a clip of the same
        // name. The served name stays unprefixed.
        const QString disk = sourceDir.filePath(uid + u'_' + name);
        QFile f(disk);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(size, 'v'));
        f.close();
        // A negative jobSize means the listed size is the real one. Passing another value makes
        // the cloud's claim differ from the bytes served, as the download test without a length
        // needs.
        cloudsim::SimMediaJob &job = store().create(uid, u"tf"_s, kFolder + name, jobSize < 0 ? size : jobSize);
        const QString id = job.jobId;
        store().setStatus(id, u"ready"_s);
        // The job id is part of the served path, so the file can be registered only after the job
        // has been created.
        files.addFile(u"/media/"_s + id + u'/' + name, disk, opts);
        return id;
    }

    // A finished local copy of `name` downloaded from `uid`, with its sidecar.
    QString placeLocalCopy(const QString &uid, const QString &jobId) {
        const cloudsim::SimMediaJob *job = store().job(jobId);
        DeviceMediaAsset a = asset(jobId, job->fileName, job->totalSize);
        a.path = job->path;
        // The file name holds no device, so copies of one clip name from two cars would share this
        // path. The sidecar written below is what ties the copy to a car.
        const QString file = DeviceStorageApi::localDownloadDirectory() + u'/' + job->fileName;
        QFile data(file);
        EXPECT_TRUE(data.open(QIODevice::WriteOnly));
        data.write(QByteArray(job->totalSize, 'v'));
        data.close();
        QFile meta(DeviceStorageApi::localDownloadMetaFile(file));
        EXPECT_TRUE(meta.open(QIODevice::WriteOnly));
        // The sidecar reaches the disk when meta is destroyed on return. Callers can therefore
        // load the page right after this call and find both files complete.
        meta.write(DeviceStorageApi::_downloadMetaJson(a, uid).toJson());
        return file;
    }

    // A test fills in only the callbacks it cares about. If it leaves the gallery export empty,
    // the fixture's recorder is used, so no test exports by accident.
    CloudStoragePageState &open(CloudStorageSeam seam = {}) {
        if (!seam.exportToGallery)
            seam.exportToGallery = [this](QStringList f) -> QCoro::Task<std::optional<QString>> {
                // A coroutine lambda reads its captures through the closure object and not from
                // its own frame, so the seam has to stay alive until the export has finished. The
                // page holds it after the move below.
                exported << f;
                co_return std::nullopt;
            };
        state = std::make_unique<CloudStoragePageState>(devices, std::move(seam));
        // Connected before initState(), so notices raised during the first load are recorded too.
        QObject::connect(state.get(), &CloudStoragePageState::noticeRequested,
                         [this](const QString &t) { notices << t; });
        state->initState();
        EXPECT_TRUE(waitUntil([&] { return !state->_loading; }, 20'000));
        return *state;
    }

    void refresh() { runTask(state->_refresh(), 20'000); }

    const DeviceMediaAsset *listed(const QString &uid, const QString &jobId) {
        // The result points to one static copy, so the next successful lookup overwrites it. Tests
        // that need an entry across another lookup or a list change copy it first, and a job that
        // is not listed gives null.
        static DeviceMediaAsset found;
        for (const DeviceMediaAsset &f : state->filesOf(uid))
            if (f.jobId == jobId) {
                found = f;
                return &found;
            }
        return nullptr;
    }

    // Members are destroyed from the bottom up: env goes before the cloud it was built from, and
    // the temporary home goes last.
    TempHome home;
    CloudSimInstance cloud;
    cloudsim::FileHost files;
    QTemporaryDir sourceDir;
    std::unique_ptr<CloudTestEnv> env;
    QList<DeviceItem> devices;
    std::unique_ptr<CloudStoragePageState> state;
    QStringList notices;
    QStringList exported;
};

TEST_F(CloudStorageStateTest, TheJobListsBecomeGroupsWithEachDevicesOwnMarks) {
    const QString old = readyJob(kA, u"2026-12-14_10-00-00-front.mp4"_s, 1000);
    readyJob(kA, u"notes.txt"_s, 10);
    const QString newer = readyJob(kA, u"2026-12-14_11-00-00-front.mp4"_s, 1000);
    const QString oldBack = readyJob(kA, u"2026-12-14_10-00-00-back.mp4"_s, 1000);
    const QString leap = readyJob(kA, u"2026-12-14_120000Z_60.h264"_s, 1000);
    readyJob(kB, u"readme.txt"_s, 10);
    const QString same = readyJob(kC, u"2026-12-14_10-00-00-front.mp4"_s, 1000);
    // Placed before open(), because the first load is what sets the marks checked below.
    placeLocalCopy(kA, old);

    CloudStoragePageState &s = open();
    EXPECT_FALSE(s._error.has_value());
    // Five jobs were created for this car, and notes.txt is filtered out by its name.
    EXPECT_EQ(s.filesOf(kA).size(), 4);
    EXPECT_TRUE(s.filesOf(kB).isEmpty());
    // A car whose files are all filtered out still has an entry, which tells a loaded, empty list
    // from one that was not loaded.
    EXPECT_TRUE(s._filesByDevice.contains(kB));
    const QList<CloudClipGroup> groups = s.groupsOf(kA);
    // The .h264 job comes last under its own id although its stamp is the latest, since single
    // files follow the timed groups.
    EXPECT_EQ(keys(groups), (QStringList{u"2026-12-14_11-00-00"_s, u"2026-12-14_10-00-00"_s, leap}));
    EXPECT_EQ(groups[1].files.size(), 2);
    EXPECT_EQ(groups[1].files[1].jobId, oldBack);
    EXPECT_EQ(groups[0].files[0].jobId, newer);
    // The same clip name on two cars: only the car the copy came from has it.
    ASSERT_TRUE(listed(kA, old));
    EXPECT_TRUE(s.isDownloaded(kA, *listed(kA, old)));
    EXPECT_EQ(s.statusText(kA, *listed(kA, old)), u"本地已下载"_s);
    ASSERT_TRUE(listed(kC, same));
    EXPECT_FALSE(s.isDownloaded(kC, *listed(kC, same)));
    EXPECT_TRUE(s.canDownload(kC, *listed(kC, same)));
    EXPECT_FALSE(s.canDownload(kA, *listed(kA, old)));
}

TEST_F(CloudStorageStateTest, OneFailingDeviceAbortsTheRefreshAndEveryDeviceKeepsItsList) {
    const QString a1 = readyJob(kA, u"2026-12-14_10-00-00-front.mp4"_s, 1000);
    const QString c1 = readyJob(kC, u"2026-12-14_10-00-00-front.mp4"_s, 1000);
    placeLocalCopy(kA, a1);
    CloudStoragePageState &s = open();
    ASSERT_EQ(s.filesOf(kA).size(), 1);
    ASSERT_TRUE(s.isDownloaded(kA, s.filesOf(kA)[0]));

    readyJob(kA, u"2026-12-14_12-00-00-front.mp4"_s, 1000);
    readyJob(kC, u"2026-12-14_12-00-00-front.mp4"_s, 1000);
    // Only the video is removed and its sidecar stays. If the failed refresh renewed the marks
    // anyway, this copy would lose its mark, and the check below would show it.
    QFile::remove(DeviceStorageApi::localDownloadDirectory() + u"/2026-12-14_10-00-00-front.mp4"_s);
    // The failing car stands between the other two in the device list, so the checks cover a
    // neighbour on each side, both with a new job waiting.
    sim().addFault("GET", u"/api/app/device/"_s + kB + u"/media"_s,
                   cloudsim::Fault::status(500, R"({"code":500,"message":"列表出错"})"));
    refresh();
    ASSERT_TRUE(s._error.has_value());
    EXPECT_FALSE(s._loading);
    EXPECT_EQ(s.filesOf(kA).size(), 1);
    EXPECT_EQ(s.filesOf(kC).size(), 1);
    EXPECT_EQ(s.filesOf(kC)[0].jobId, c1);
    EXPECT_TRUE(s.isDownloaded(kA, s.filesOf(kA)[0])) << "the marks stay with the lists";

    sim().clearFaults();
    // The same call without the fault now takes in everything held back: the new jobs of both cars
    // and the missing local file.
    refresh();
    EXPECT_FALSE(s._error.has_value());
    EXPECT_EQ(s.filesOf(kA).size(), 2);
    EXPECT_EQ(s.filesOf(kC).size(), 2);
    EXPECT_FALSE(s.isDownloaded(kA, *listed(kA, a1)));
}

TEST_F(CloudStorageStateTest, ANewSentryClipMissingFromTheListRefreshesOnceAndTheSentryTabNever) {
    CloudStoragePageState &s = open();
    // The first load has already asked for lists, so later counts are measured from this number.
    const qsizetype lists = store().calls(u"list"_s).size();
    SentryState sentryTab;
    sentryTab.tab = u"sentry"_s;
    sentryTab.newKeys = {u"2026-12-14_10-00-00"_s};
    SentryAlerts::replaceAll({{kA, sentryTab}});
    // Nothing should happen here, so there is no condition to wait for. The pause gives an
    // unwanted refresh time to show up in the count.
    pumpEvents(50);
    EXPECT_EQ(store().calls(u"list"_s).size(), lists);

    SentryState cloudTab;
    cloudTab.tab = u"cloud"_s;
    cloudTab.newKeys = {u"2026-12-14_10-00-00"_s};
    SentryAlerts::replaceAll({{kA, cloudTab}});
    // One refresh asks once per car, hence three more calls. The calls are counted before their
    // answers are processed, so the end of loading is waited for separately.
    ASSERT_TRUE(waitUntil([&] { return store().calls(u"list"_s).size() == lists + 3; }));
    ASSERT_TRUE(waitUntil([&] { return !s._loading; }));
    EXPECT_EQ(s._lastMissingSentry, kA + u"|2026-12-14_10-00-00"_s);
    // Still missing after the refresh: no second one.
    SentryAlerts::setHighlight(kA + u"|2026-12-14_10-00-00"_s);
    // The highlight names the same car and clip that _lastMissingSentry already holds. That memory
    // is what keeps a clip the cloud does not have from causing one refresh after another.
    pumpEvents(50);
    EXPECT_EQ(store().calls(u"list"_s).size(), lists + 3);
}

TEST_F(CloudStorageStateTest, ADownloadWithoutLengthShowsMegabytesAndACancelLeavesNoFile) {
    cloudsim::FileServeOptions paced;
    // Without a length header the client cannot learn the total from the response. The 3 MiB file
    // goes out as twelve chunks with a delay, so progress arrives in steps and a cancel lands in
    // the middle.
    paced.contentLength = false;
    paced.chunkBytes = 256 * 1024;
    paced.chunkDelayMs = 30;
    const qint64 size = 3 * 1048576;
    // The first job claims size 0 and the second claims 2 MiB for a 3 MiB file. Neither figure may
    // be used as the total, so both downloads have to count megabytes.
    const QString whole = readyJob(kA, u"2026-12-14_10-00-00-front.mp4"_s, size, paced, 0);
    const QString cut = readyJob(kA, u"2026-12-14_10-00-00-back.mp4"_s, size, paced, 2 * 1048576);

    QStringList texts;
    bool cancelNext = false;
    CloudStorageSeam seam;
    seam.showDownloadDialog = [&](std::shared_ptr<CloudDownloadRun> run) -> QCoro::Task<> {
        // The connection captures a plain pointer. A shared_ptr held by a connection on the run
        // itself would keep that run alive forever.
        QObject::connect(run.get(), &CloudDownloadRun::changed, run.get(), [&texts, &cancelNext, r = run.get()] {
            texts << r->statusText();
            if (cancelNext && r->received() > 0) r->cancel();
        });
        // A run that is already closed has sent its signal, and waiting for it then would never
        // end.
        if (!run->closed()) co_await qCoro(run.get(), &CloudDownloadRun::closeRequested);
    };
    QStringList opened;
    seam.openLocalFile = [&](QString f) -> QCoro::Task<> {
        opened << f;
        co_return;
    };
    CloudStoragePageState &s = open(seam);

    const CloudDownloadResult ok = runTask(s._downloadToLocal(kA, *listed(kA, whole)), 30'000);
    ASSERT_EQ(ok.kind, CloudDownloadKind::ok) << notices.join(u'\n').toStdString();
    ASSERT_TRUE(ok.file);
    EXPECT_EQ(QFileInfo(*ok.file).size(), size);
    EXPECT_FALSE(megabytes(texts).isEmpty()) << texts.join(u" | "_s).toStdString();
    EXPECT_TRUE(s.isDownloaded(kA, *listed(kA, whole)));
    EXPECT_EQ(opened, QStringList{*ok.file});
    EXPECT_EQ(exported, QStringList{*ok.file});
    // Waited for, so the test does not depend on the download mark reaching the cloud before the
    // result is returned.
    EXPECT_TRUE(waitUntil([&] { return store().job(whole)->downloadedMarks == 1; }));

    texts.clear();
    cancelNext = true;
    const CloudDownloadResult cancelled = runTask(s._downloadToLocal(kA, *listed(kA, cut)), 30'000);
    EXPECT_EQ(cancelled.kind, CloudDownloadKind::cancel);
    EXPECT_FALSE(megabytes(texts).isEmpty()) << "a whole number of MiB is no length either";
    const QDir dir(DeviceStorageApi::localDownloadDirectory());
    // Compared by prefix, so a partial file left under a longer name would be found as well.
    for (const QString &name : dir.entryList(QDir::Files))
        EXPECT_FALSE(name.startsWith(u"2026-12-14_10-00-00-back"_s)) << name.toStdString();
    EXPECT_FALSE(s.isDownloaded(kA, *listed(kA, cut)));
    // A cancel is the user's own choice and must not be reported as a failed download.
    EXPECT_TRUE(notices.filter(u"下载失败"_s).isEmpty());
    EXPECT_TRUE(KeepScreenOn::_holders.isEmpty());
}

TEST_F(CloudStorageStateTest, AGroupDownloadCancelledAtTheSecondFileReportsWhatIsLeft) {
    cloudsim::FileServeOptions paced;
    paced.chunkBytes = 64 * 1024;
    paced.chunkDelayMs = 20;
    QList<QString> ids;
    for (const QString &cam : {u"front"_s, u"back"_s, u"left_repeater"_s})
        ids << readyJob(kA, u"2026-12-14_10-00-00-"_s + cam + u".mp4"_s, 512 * 1024, paced);
    QStringList titles;
    CloudStorageSeam seam;
    seam.showDownloadDialog = [&](std::shared_ptr<CloudDownloadRun> run) -> QCoro::Task<> {
        titles << run->title();
        // Cancels once the second file has received its first bytes. The 512 KiB file is sent in
        // eight delayed chunks, so most of it is still to come.
        if (run->title().endsWith(u"2/3"_s)) {
            QObject::connect(run.get(), &CloudDownloadRun::changed, run.get(), [r = run.get()] {
                if (r->received() > 0) r->cancel();
            });
        }
        if (!run->closed()) co_await qCoro(run.get(), &CloudDownloadRun::closeRequested);
    };
    CloudStoragePageState &s = open(seam);
    const CloudClipGroup group = s.groupsOf(kA).at(0);
    ASSERT_EQ(group.files.size(), 3);
    runTask(s._downloadGroup(kA, group.files), 30'000);
    EXPECT_EQ(titles, (QStringList{u"下载到本地  1/3"_s, u"下载到本地  2/3"_s}));
    // The cancelled file counts as not downloaded: three files less the one finished leaves two.
    // The missing "3/3" title shows that the cancel ends the whole group and not just one file.
    EXPECT_EQ(notices, QStringList{u"已下载 1 路，还有 2 路没下"_s});
    EXPECT_EQ(exported.size(), 1);
    EXPECT_TRUE(s.isDownloaded(kA, *listed(kA, ids[0])));
    EXPECT_FALSE(s.isDownloaded(kA, *listed(kA, ids[1])));
}

TEST_F(CloudStorageStateTest, AGoneJobOrAnUnreachableCloudIsToldAndNothingStarts) {
    const QString id = readyJob(kA, u"2026-12-14_10-00-00-front.mp4"_s, 1000);
    int dialogs = 0;
    CloudStorageSeam seam;
    seam.showDownloadDialog = [&](std::shared_ptr<CloudDownloadRun>) -> QCoro::Task<> {
        ++dialogs;
        co_return;
    };
    CloudStoragePageState &s = open(seam);
    // Copied, because the page drops this entry from its list once the cloud reports the job gone.
    const DeviceMediaAsset a = *listed(kA, id);
    store().forget(id);
    EXPECT_EQ(runTask(s._downloadToLocal(kA, a), 20'000).kind, CloudDownloadKind::error);
    EXPECT_EQ(notices.value(0), u"这段录像在云端已删除或已过期"_s);
    EXPECT_EQ(dialogs, 0);
    // The page reloads by itself after the failure, and that reload may end later than the
    // download call, so the empty list is waited for.
    ASSERT_TRUE(waitUntil([&] { return !s._loading && s.filesOf(kA).isEmpty(); }));

    // Another car is being watched here, yet the download for this one is blocked, so the rule
    // applies across devices.
    DeviceStorageApi::activeMonitorUid = kB;
    const QString other = readyJob(kA, u"2026-12-14_11-00-00-front.mp4"_s, 1000);
    refresh();
    EXPECT_EQ(runTask(s._downloadToLocal(kA, *listed(kA, other)), 20'000).kind, CloudDownloadKind::blocked);
    // blockIfMonitoring() is asked while activeMonitorUid is still set, because the expected
    // notice is the text it gives in that state.
    EXPECT_EQ(notices.last(), *DeviceStorageApi::blockIfMonitoring());
    DeviceStorageApi::activeMonitorUid.reset();
}

TEST_F(CloudStorageStateTest, GroupPlaybackTakesTheDownloadedCamerasAndNamesTheMissingOnes) {
    QList<QString> ids;
    for (const QString &cam : {u"front"_s, u"back"_s, u"left_repeater"_s, u"right_repeater"_s})
        ids << readyJob(kA, u"2026-12-14_10-00-00-"_s + cam + u".mp4"_s, 1000);
    std::optional<TeslaClipGroup> played;
    QString title;
    CloudStorageSeam seam;
    seam.playGroup = [&](TeslaClipGroup g, QString t) -> QCoro::Task<> {
        played = g;
        title = t;
        co_return;
    };
    CloudStoragePageState &s = open(seam);
    const CloudClipGroup group = s.groupsOf(kA).at(0);
    runTask(s._playCloudGroup(kA, group));
    EXPECT_EQ(notices, QStringList{u"这一组还没有下载到本地，先下载再回放"_s});
    EXPECT_FALSE(played);

    notices.clear();
    // No refresh is requested after the copies are placed, so playback has to find them without
    // the lists being loaded again.
    const QString front = placeLocalCopy(kA, ids[0]);
    const QString left = placeLocalCopy(kA, ids[2]);
    runTask(s._playCloudGroup(kA, group));
    EXPECT_EQ(notices, QStringList{u"有 2 路未下载，先播已下载的 2 路"_s});
    ASSERT_TRUE(played);
    EXPECT_EQ(played->stamp, u"2026-12-14_10-00-00"_s);
    // The two missing cameras stay in the group without a file, so the player can still tell which
    // views are absent.
    EXPECT_EQ(played->cameras.size(), 4);
    EXPECT_EQ(played->fileFor(TeslaCamera::front), front);
    EXPECT_EQ(played->fileFor(TeslaCamera::leftRepeater), left);
    EXPECT_FALSE(played->hasFile(TeslaCamera::back));
    EXPECT_EQ(title, u"2026-12-14  10:00:00"_s);

    notices.clear();
    played.reset();
    DeviceStorageApi::activeMonitorUid = kA;
    runTask(s._playCloudGroup(kA, group));
    DeviceStorageApi::activeMonitorUid.reset();
    EXPECT_EQ(notices, QStringList{u"正在播放最新视频，请先停止再回放"_s});
    EXPECT_FALSE(played);
}

TEST_F(CloudStorageStateTest, DeletingTheCloudFileKeepsTheLocalCopyAndItsMark) {
    const QString id = readyJob(kA, u"2026-12-14_10-00-00-front.mp4"_s, 1000);
    const QString keep = readyJob(kA, u"2026-12-14_10-00-00-back.mp4"_s, 1000);
    const QString local = placeLocalCopy(kA, id);
    // Captured by reference, so one callback can refuse the first deletion and accept the second.
    bool answer = false;
    QStringList asked;
    CloudStorageSeam seam;
    seam.confirmDelete = [&](QString label) -> QCoro::Task<bool> {
        asked << label;
        co_return answer;
    };
    CloudStoragePageState &s = open(seam);
    const DeviceMediaAsset a = *listed(kA, id);
    runTask(s._deleteMedia(kA, a));
    EXPECT_EQ(asked, QStringList{u"2026-12-14_10-00-00-front.mp4"_s});
    // Refusing must stop the deletion before any request is sent, not only keep the entry in the
    // list.
    EXPECT_TRUE(store().calls(u"delete"_s).isEmpty());
    answer = true;
    runTask(s._deleteMedia(kA, a));
    EXPECT_EQ(store().calls(u"delete"_s).size(), 1);
    EXPECT_EQ(s.filesOf(kA).size(), 1);
    EXPECT_EQ(s.filesOf(kA)[0].jobId, keep);
    EXPECT_EQ(notices, QStringList{u"已删除云文件"_s});
    EXPECT_TRUE(QFileInfo::exists(local));
    // The entry has left the cloud list, but the copied asset can still be asked about: the mark
    // follows the local file, not the cloud job.
    EXPECT_TRUE(s.isDownloaded(kA, a));

    // A job the cloud no longer holds: the failure is told, the list stays.
    notices.clear();
    const DeviceMediaAsset k = *listed(kA, keep);
    // The job vanishes behind the page's back, so the delete request fails. The entry stays listed
    // because only a successful delete removes it.
    store().forget(keep);
    runTask(s._deleteMedia(kA, k));
    ASSERT_EQ(notices.size(), 1);
    EXPECT_TRUE(notices[0].startsWith(u"删除失败: "_s)) << notices[0].toStdString();
    EXPECT_EQ(s.filesOf(kA).size(), 1);
}

TEST_F(CloudStorageStateTest, TheLocalDeleteIsCheckedBeforeItIsReported) {
    const QString id = readyJob(kA, u"2026-12-14_10-00-00-front.mp4"_s, 1000);
    const QString local = placeLocalCopy(kA, id);
    CloudStoragePageState &s = open();
    const DeviceMediaAsset a = *listed(kA, id);
    ASSERT_TRUE(s.isDownloaded(kA, a));
    runTask(s._deleteLocalCopy(kA, a), 20'000);
    EXPECT_FALSE(QFileInfo::exists(local));
    EXPECT_EQ(notices, QStringList{u"本地文件已删除"_s});
    EXPECT_FALSE(s.isDownloaded(kA, a));

    // Something that cannot be removed stands in the copy's place.
    notices.clear();
    placeLocalCopy(kA, id);
    // The mark was cleared by the first deletion and has to be set again before the failing one
    // can show that it is kept.
    refresh();
    ASSERT_TRUE(s.isDownloaded(kA, a));
    ASSERT_TRUE(QFile::remove(local));
    // QFile::remove() does not delete a directory, and the child keeps it from being removed as an
    // empty one. The path therefore still exists after the attempt, which the page has to notice.
    ASSERT_TRUE(QDir().mkpath(local + u"/inside"_s));
    runTask(s._deleteLocalCopy(kA, a), 20'000);
    EXPECT_EQ(notices, QStringList{u"删除本地文件失败: 文件仍未删除"_s});
    EXPECT_TRUE(s.isDownloaded(kA, a)) << "the marks stay while the copy is there";
}

TEST_F(CloudStorageStateTest, AnOrdinaryVideoPlaysItsStreamAddressWithTheUsersToken) {
    const QString id = readyJob(kA, u"2026-12-14_10-00-00-front.mp4"_s, 1000);
    QList<std::pair<QUrl, QString>> played;
    CloudStorageSeam seam;
    seam.playUrl = [&](QUrl url, QString title) -> QCoro::Task<> {
        played.append({url, title});
        co_return;
    };
    CloudStoragePageState &s = open(seam);
    runTask(s._playVideo(kA, *listed(kA, id)));
    ASSERT_EQ(played.size(), 1);
    EXPECT_EQ(played[0].second, u"2026-12-14_10-00-00-front.mp4"_s);
    // The player must be given the job's stream address in absolute form, with the file name as
    // its title.
    EXPECT_EQ(played[0].first, DeviceStorageApi::absoluteUri(*store().job(id)->streamUrl));
}

TEST_F(CloudStorageStateTest, ARawH264ClipPlaysThroughTheLoopbackRelayAndItsFileGoesAfterwards) {
    if (!media::haveTools()) GTEST_SKIP() << "ffmpeg is not installed";
    const QString clip = livecheck::numberedClip();
    ASSERT_FALSE(clip.isEmpty()) << media::lastError().toStdString();
    const QString name = u"2026-12-14_120000Z_60.h264"_s;
    // readyJob() is not used here because it writes filler bytes, and this test needs a clip that
    // a player can decode.
    cloudsim::SimMediaJob &job = store().create(kA, u"tf"_s, kFolder + name, QFileInfo(clip).size());
    const QString id = job.jobId;
    store().setStatus(id, u"ready"_s);
    files.addFile(u"/media/"_s + id + u'/' + name, clip);

    QString url;
    QString tempFile;
    bool framed = false;
    QString playerLog;
    CloudStorageSeam seam;
    seam.playUrl = [&](QUrl u, QString title) -> QCoro::Task<> {
        url = u.toString();
        // EXPECT is used because a failing ASSERT runs a plain return, which a coroutine does not
        // allow.
        EXPECT_EQ(title, name);
        MpvProbe player;
        if (!player.ok()) co_return;
        player.onFrame = [&](const MpvProbe::Frame &f) {
            // Only a frame with the clip's own width and height counts, so a player that merely
            // opens the address does not pass.
            if (f.width == livecheck::kWidth && f.height == livecheck::kHeight) framed = true;
        };
        player.load(url);
        waitUntil([&] {
            player.poll();
            return framed;
        }, 30'000);
        // Copied out because the player is destroyed when this coroutine ends, while the log is
        // needed for the failure message after it.
        playerLog = player.log().join(u'\n');
        // The clip is on disk while it plays.
        QDirIterator it(CloudH264Playback::tempRoot(), QDir::Files, QDirIterator::Subdirectories);
        // The path is kept so the test can check, once _playVideo() has returned, that the file
        // was there during playback and is gone afterwards.
        if (it.hasNext()) tempFile = it.next();
    };
    CloudStoragePageState &s = open(seam);
    ASSERT_TRUE(listed(kA, id));
    // The limit has to be longer than the 30 seconds the player may spend waiting for a frame,
    // since fetching the clip and cleaning up happen inside the same call.
    runTask(s._playVideo(kA, *listed(kA, id)), 60'000);
    EXPECT_TRUE(url.startsWith(u"http://127.0.0.1:"_s)) << url.toStdString();
    EXPECT_TRUE(framed) << playerLog.toStdString();
    ASSERT_FALSE(tempFile.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(tempFile));
    EXPECT_TRUE(KeepScreenOn::_holders.isEmpty());
}

}  // namespace

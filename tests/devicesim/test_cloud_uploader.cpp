// The device's upload to cloud storage between the two stand-ins, over the
// real broker and HTTPS: a cache request makes the cloud ask the device,
// the device sends the file from its disk in parts while its status reports
// the upload, and the job's link then serves the same bytes.
#include "../cloudsim/sim_client.h"
#include "cloud_uploader.h"
#include "media_jobs.h"
#include "support/devicesim_fixture.h"
#include "support/task_runner.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using namespace devicesim;
using namespace Qt::Literals::StringLiterals;

namespace {

// The path is held without a leading slash, as the device knows the file. The tests ask for it
// both with a slash and without one, and both forms have to find this file.
const QString kPath = u"TeslaCam/RecentClips/2026-12-14_10-00-00-front.mp4"_s;

// The bytes run 3, 200, 144 and so on, and repeat every 253. A part of 4096 bytes is no multiple
// of that (it leaves 48), so parts joined in the wrong order do not give the same file.
QByteArray patternBytes(qint64 size) {
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) out[i] = char((i * 197 + 3) % 253);
    return out;
}

class CloudUploaderTest : public ::testing::Test {
protected:
    // The clip must be on disk before the uploader is told its name. With heartbeatMs 0 no timed
    // status report mixes with those of the upload, which the first test counts exactly.
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        QString error;
        ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) << error.toStdString();
        ASSERT_TRUE(dir.isValid());
        // In parts of 4096 this makes six full ones (24576 bytes) and a last one of 669, so the
        // short final part is covered too.
        file = patternBytes(25'245);
        QFile out(dir.filePath(u"clip.mp4"_s));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(file);
        out.close();
        uploader = std::make_unique<CloudUploader>(world.device());
        uploader->addFileFromDisk(u"tf"_s, kPath, out.fileName());
        ASSERT_TRUE(uploader->setCaPath(TestCa::shared().caPath(), &error)) << error.toStdString();
        uploader->setPace(4'096, 20);
        world.cloud().mediaJobs().setDeviceUploads(true);
    }

    QJsonObject cache(const QString &path) {
        // The size sent here is 25000 on purpose, not the file's 25245, so that the job's final
        // size shows whose number the cloud kept.
        const SimReply r = http.post(world.cloudInstance(), u"/api/app/device/"_s + world.uid() + u"/media/cache"_s,
                                     {{u"source"_s, u"tf"_s}, {u"path"_s, path}, {u"size"_s, 25'000}},
                                     world.token().toLatin1());
        // EXPECT and not ASSERT, which cannot be used in a function that returns a value. After a
        // failed request the caller goes on with whatever the reply held.
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return r.json().value(u"media"_s).toObject();
    }

    // Members are destroyed in reverse order, so the uploader goes before the directory it reads
    // from and the device it was built on.
    DeviceWorld world;
    QTemporaryDir dir;
    QByteArray file;
    std::unique_ptr<CloudUploader> uploader;
    SimClient http;
};

TEST_F(CloudUploaderTest, TheDeviceUploadsTheFileInPartsAndTheJobsLinkServesItsBytes) {
    const QJsonObject created = cache(u"/"_s + kPath);
    const QString jobId = created.value(u"job_id"_s).toString();
    EXPECT_EQ(created.value(u"status"_s).toString(), u"queued"_s);

    std::optional<UploadLog> ended;
    QObject::connect(uploader.get(), &CloudUploader::uploadEnded, [&](const UploadLog &log) { ended = log; });
    ASSERT_TRUE(waitUntil([&] { return ended.has_value(); }, 20'000));
    EXPECT_EQ(ended->jobId, jobId);
    EXPECT_EQ(ended->outcome, u"done"_s);
    EXPECT_EQ(ended->sent, file.size());
    EXPECT_EQ(ended->parts, 7) << "25245 bytes in parts of 4096";

    // What the device published meanwhile: the job and its bytes growing,
    // then a report without the job.
    QList<qint64> sentReports;
    // Each later report without the job overwrites this, so it is the last such report that
    // decides.
    bool clearedAfter = false;
    for (const SentMessage &m : world.device().sent()) {
        if (!m.topic.endsWith(u"/up/status"_s)) continue;
        const QJsonObject o = m.json();
        if (o.value(u"up_job"_s).toString() == jobId) {
            sentReports.append(o.value(u"up_sent"_s).toInteger());
            EXPECT_EQ(o.value(u"up_total"_s).toInteger(), file.size());
            // Whole percent, rounded down: 4096 of 25245 bytes is 16, and 24576 is 97.
            EXPECT_EQ(o.value(u"up_progress"_s).toInteger(), o.value(u"up_sent"_s).toInteger() * 100 / file.size());
        } else if (!sentReports.isEmpty()) {
            clearedAfter = !o.contains(u"up_job"_s);
        }
    }
    EXPECT_EQ(sentReports.size(), 7) << "one at the start, one per part but the last";
    EXPECT_TRUE(std::is_sorted(sentReports.begin(), sentReports.end()));
    EXPECT_EQ(sentReports.value(0), 0);
    EXPECT_EQ(sentReports.value(6), 6 * 4'096);
    EXPECT_TRUE(clearedAfter);
    EXPECT_TRUE(world.device().state().upJob.isEmpty());

    const cloudsim::SimMediaJob *job = world.cloud().mediaJobs().job(jobId);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->status, u"ready"_s);
    EXPECT_EQ(job->totalSize, file.size()) << "the real size, not the one the app sent";
    EXPECT_EQ(job->uploadAsks, 1);
    // Asserted because the next line dereferences the optional.
    ASSERT_TRUE(job->downloadUrl);
    const SimReply copy = http.get(world.cloudInstance(), *job->downloadUrl, world.token().toLatin1());
    EXPECT_EQ(copy.status, 200);
    EXPECT_EQ(copy.body, file);

    // Asked for again, the ready job is handed out as it is: nothing new for
    // the device.
    EXPECT_EQ(cache(u"/"_s + kPath).value(u"status"_s).toString(), u"ready"_s);
    // Gives a wrongly repeated request time to reach the device before the uploads are counted.
    pumpEvents(200);
    EXPECT_EQ(uploader->uploads().size(), 1);
}

TEST_F(CloudUploaderTest, AFileTheDeviceLacksOrACancelByTheAppLeavesTheJobUnfinished) {
    std::optional<UploadLog> ended;
    QObject::connect(uploader.get(), &CloudUploader::uploadEnded, [&](const UploadLog &log) { ended = log; });
    // Only kPath was registered with the uploader, so the device is asked for this file and ends
    // with "nofile", while the job at the cloud stays queued.
    const QString missing = cache(u"/TeslaCam/RecentClips/none.mp4"_s).value(u"job_id"_s).toString();
    ASSERT_TRUE(waitUntil([&] { return ended.has_value(); }, 20'000));
    EXPECT_EQ(ended->jobId, missing);
    EXPECT_EQ(ended->outcome, u"nofile"_s);
    EXPECT_EQ(world.cloud().mediaJobs().job(missing)->status, u"queued"_s);

    // The app's cancel_upload in a presence frame ends the running upload.
    ended.reset();
    // Smaller parts at a slower pace: 26 instead of 7, which leaves the cancel time to arrive
    // while the upload runs.
    uploader->setPace(1'000, 200);
    const QString jobId = cache(kPath).value(u"job_id"_s).toString();
    // The cancel must meet a running upload, so the test first waits until the device itself names
    // the job.
    ASSERT_TRUE(waitUntil([&] { return world.device().state().upJob == jobId; }, 20'000));
    const std::unique_ptr<MqttProbe> probe = world.probe();
    ASSERT_TRUE(probe);
    ASSERT_TRUE(probe->publish(world.device().topic(u"down/app_presence"_s), R"({"cancel_upload":true})", 1, false));
    ASSERT_TRUE(waitUntil([&] { return ended.has_value(); }, 20'000));
    EXPECT_EQ(ended->outcome, u"cancelled"_s);
    EXPECT_LT(ended->sent, file.size());
    // Parts had begun to arrive, so the job is no longer queued, and it never becomes ready.
    EXPECT_EQ(world.cloud().mediaJobs().job(jobId)->status, u"uploading"_s);
}

}  // namespace

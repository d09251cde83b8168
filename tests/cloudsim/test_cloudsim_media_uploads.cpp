// The stand-in's media jobs moved by the device's upload, through real HTTPS:
// the parts take a job from "queued" through "uploading" to "ready", and the
// job's download_url then serves exactly the bytes that were uploaded. The
// device's side is played here by plain requests with the job's token.
#include "media_jobs.h"
#include "sim_client.h"

#include <gtest/gtest.h>

using namespace cloudsim;
using namespace Qt::Literals::StringLiterals;

namespace {

const QString kCloudsimMediaUploadsPhone = u"13800138000"_s;
const QString kCloudsimMediaUploadsUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kMedia = u"/api/app/device/"_s + kCloudsimMediaUploadsUid + u"/media"_s;
const QString kCloudsimMediaUploadsPath = u"/TeslaCam/RecentClips/2026-12-14_10-00-00-front.mp4"_s;

QByteArray patternBytes(qint64 size) {
    QByteArray out(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) out[i] = char((i * 131 + 7) % 251);
    return out;
}

class CloudSimMediaUploads : public ::testing::Test {
protected:
    void SetUp() override {
        SimUser a;
        a.phone = kCloudsimMediaUploadsPhone;
        a.password = u"secret1"_s;
        a.boundUids = {kCloudsimMediaUploadsUid};
        token = cloud.sim().addUser(a).toLatin1();
    }
    MediaJobStore &jobs() { return cloud.sim().mediaJobs(); }

    QJsonObject cache() {
        const SimReply r =
            client.post(cloud, kMedia + u"/cache"_s,
                        {{u"source"_s, u"tf"_s}, {u"path"_s, kCloudsimMediaUploadsPath}, {u"size"_s, 1000}}, token);
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return r.json().value(u"media"_s).toObject();
    }
    QJsonObject lookup(const QString &jobId) {
        return client.get(cloud, kMedia + u"/"_s + jobId, token).json().value(u"media"_s).toObject();
    }
    SimReply part(const QString &jobId, const QByteArray &uploadToken, qint64 offset, qint64 total,
                  const QByteArray &bytes) {
        return client.send(cloud.url(u"/api/device/media/"_s + jobId + u"/upload"_s), "POST", bytes,
                           {{"Content-Type", "application/octet-stream"},
                            {"X-Upload-Token", uploadToken},
                            {"X-Upload-Offset", QByteArray::number(offset)},
                            {"X-Upload-Total", QByteArray::number(total)}});
    }

    CloudSimInstance cloud;
    SimClient client;
    QByteArray token;
};

TEST_F(CloudSimMediaUploads, PartsMoveTheJobToReadyAndItsLinkServesTheUploadedBytes) {
    jobs().setDeviceUploads(true);
    const QJsonObject created = cache();
    const QString jobId = created.value(u"job_id"_s).toString();
    ASSERT_FALSE(jobId.isEmpty());
    EXPECT_EQ(created.value(u"status"_s).toString(), u"queued"_s);
    const QByteArray uploadToken = jobs().job(jobId)->uploadToken.toLatin1();
    ASSERT_FALSE(uploadToken.isEmpty());
    EXPECT_EQ(jobs().uploadUrl(jobId), u"https://127.0.0.1:%1/api/device/media/%2/upload"_s.arg(cloud.port()).arg(jobId));
    // Asked again while still queued: the same job, the same upload.
    EXPECT_EQ(cache().value(u"job_id"_s).toString(), jobId);
    EXPECT_EQ(jobs().job(jobId)->uploadToken.toLatin1(), uploadToken);

    // The real file is not the size the app guessed.
    const QByteArray file = patternBytes(25'245);
    const qint64 total = file.size();

    // Refusals change nothing.
    EXPECT_EQ(part(jobId, "wrong", 0, total, file.left(100)).code(), mediacodes::uploadRefused);
    EXPECT_EQ(part(u"mj9999"_s, uploadToken, 0, total, file.left(100)).code(), mediacodes::jobUnknown);
    EXPECT_EQ(part(jobId, uploadToken, 0, 50, file.left(100)).status, 400) << "past the total";
    EXPECT_EQ(lookup(jobId).value(u"status"_s).toString(), u"queued"_s);

    const SimReply first = part(jobId, uploadToken, 0, total, file.left(10'000));
    ASSERT_EQ(first.status, 200) << first.body.toStdString();
    EXPECT_EQ(first.json().value(u"received_bytes"_s).toInteger(), 10'000);
    QJsonObject now = lookup(jobId);
    EXPECT_EQ(now.value(u"status"_s).toString(), u"uploading"_s);
    EXPECT_EQ(now.value(u"received_bytes"_s).toInteger(), 10'000);
    EXPECT_EQ(now.value(u"total_size"_s).toInteger(), total);
    EXPECT_NEAR(now.value(u"progress"_s).toDouble(), 10'000.0 / double(total), 1e-9);
    EXPECT_FALSE(now.contains(u"download_url"_s));

    // A part sent twice (a resent request) is told where the cloud stands.
    const SimReply again = part(jobId, uploadToken, 0, total, file.left(10'000));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.code(), mediacodes::uploadOffset);
    EXPECT_EQ(again.json().value(u"received_bytes"_s).toInteger(), 10'000);

    ASSERT_EQ(part(jobId, uploadToken, 10'000, total, file.mid(10'000, 10'000)).status, 200);
    EXPECT_EQ(lookup(jobId).value(u"received_bytes"_s).toInteger(), 20'000);
    const SimReply last = part(jobId, uploadToken, 20'000, total, file.mid(20'000));
    ASSERT_EQ(last.status, 200);
    EXPECT_EQ(last.json().value(u"status"_s).toString(), u"ready"_s);

    now = lookup(jobId);
    EXPECT_EQ(now.value(u"status"_s).toString(), u"ready"_s);
    EXPECT_EQ(now.value(u"received_bytes"_s).toInteger(), total);
    EXPECT_EQ(now.value(u"progress"_s).toDouble(), 1.0);
    const QString url = now.value(u"download_url"_s).toString();
    ASSERT_EQ(url, u"/media/"_s + jobId + u"/2026-12-14_10-00-00-front.mp4"_s);

    // The copy as the app fetches it (with its token, which a link does not
    // need), whole, from a byte on, and as the player's stream.
    const SimReply whole = client.get(cloud, url, token);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.contentType, "video/mp4");
    EXPECT_EQ(whole.body, file);
    EXPECT_EQ(client.get(cloud, url).body, file);
    const SimReply tail = client.send(cloud.url(url), "GET", {}, {{"Range", "bytes=25000-"}});
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, file.mid(25'000));
    EXPECT_EQ(client.send(cloud.url(url), "GET", {}, {{"Range", "bytes=25245-"}}).status, 416);
    EXPECT_EQ(client.get(cloud, now.value(u"stream_url"_s).toString()).body, file);
    EXPECT_EQ(client.get(cloud, u"/media/"_s + jobId + u"/other.mp4"_s).status, 404);

    // A finished job takes no more parts.
    EXPECT_EQ(part(jobId, uploadToken, total, total, {}).code(), mediacodes::uploadJobEnded);
}

TEST_F(CloudSimMediaUploads, ACancelledJobEndsTheUploadAndScriptedJobsKeepTheirOldWays) {
    jobs().setDeviceUploads(true);
    const QString jobId = cache().value(u"job_id"_s).toString();
    const QByteArray uploadToken = jobs().job(jobId)->uploadToken.toLatin1();
    const QByteArray file = patternBytes(3'000);
    ASSERT_EQ(part(jobId, uploadToken, 0, file.size(), file.left(1'000)).status, 200);
    ASSERT_EQ(client.post(cloud, kMedia + u"/"_s + jobId + u"/cancel"_s, {}, token).status, 200);
    const SimReply refused = part(jobId, uploadToken, 1'000, file.size(), file.mid(1'000));
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.code(), mediacodes::uploadJobEnded);
    EXPECT_EQ(lookup(jobId).value(u"status"_s).toString(), u"cancelled"_s);

    // Without device uploads nothing is asked of a device, and a job a test
    // makes ready has a link but no copy behind it.
    jobs().setDeviceUploads(false);
    SimMediaJob &scripted = jobs().create(kCloudsimMediaUploadsUid, u"tf"_s, u"/a/b.mp4"_s, 10);
    EXPECT_TRUE(scripted.uploadToken.isEmpty());
    EXPECT_EQ(jobs().advance(scripted.jobId), u"uploading"_s);
    EXPECT_EQ(jobs().advance(scripted.jobId), u"ready"_s);
    const QJsonObject ready = lookup(scripted.jobId);
    EXPECT_EQ(ready.value(u"received_bytes"_s).toInteger(), 10);
    const SimReply none = client.get(cloud, ready.value(u"download_url"_s).toString());
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, "404 page not found\n");
    EXPECT_EQ(part(scripted.jobId, "", 0, 10, "0123456789").code(), mediacodes::uploadRefused);
}

}  // namespace

// The stand-in's live service behind the live-monitor jobs, through real
// HTTPS: a job's push address takes the device's FLV in pieces, the job is
// ready at the first key frame, and its play address then serves every
// viewer a stream that begins with the header, the metadata, the sequence
// header and the last key frame. A stop or a new job ends the push and the
// streams. The device is played here by plain requests with made-up
// pictures; the FLV reader the two stand-ins share is checked first.
#include "device_call_state.h"
#include "flv_tags.h"
#include "live_jobs.h"
#include "sim_client.h"

#include <gtest/gtest.h>

#include <QPointer>

using namespace cloudsim;
using namespace Qt::Literals::StringLiterals;

namespace {

const QString kCloudsimLivePhone = u"13800138000"_s;
const QString kCloudsimLiveUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kDevice = u"/api/app/device/"_s + kCloudsimLiveUid;

FlvTag videoTag(quint32 ms, bool key, char mark) {
    FlvTag t;
    t.type = FlvTag::video;
    t.timestampMs = ms;
    t.data = QByteArray(1, char(key ? 0x17 : 0x27)) + QByteArray("\x01\0\0\0", 4) + QByteArray(40, mark);
    return t;
}
FlvTag sequenceHeader(char mark) {
    FlvTag t;
    t.type = FlvTag::video;
    t.data = QByteArray("\x17\0\0\0\0\x01\x42\0\x1e", 9) + QByteArray(8, mark);
    return t;
}
FlvTag metadata() {
    FlvTag t;
    t.type = FlvTag::script;
    t.data = QByteArray("\x02\0\x0aonMetaData\x08\0\0\0\0\0\0\x09", 22);
    return t;
}
QByteArray bytesOf(const QList<FlvTag> &tags) {
    QByteArray out;
    for (const FlvTag &t : tags) out += t.bytes();
    return out;
}
// What a viewer read, one letter a tag: M metadata, S sequence header, K key
// picture, P other picture, followed by the picture's mark.
QString shape(const QList<FlvTag> &tags) {
    QString out;
    for (const FlvTag &t : tags) {
        if (t.type == FlvTag::script) out += u'M';
        else if (t.isSequenceHeader()) out += u'S';
        else if (t.isKeyFrame()) out += u'K' + QChar(t.data.back());
        else out += u'P' + QChar(t.data.back());
    }
    return out;
}

// One viewer of a play address: what came so far, until the cloud ends it.
class Viewer : public StreamViewer {
public:
    using StreamViewer::StreamViewer;
    // The tags after the 13 bytes of header, and whether the header is right.
    QList<FlvTag> tags() const {
        FlvTagReader reader;
        QList<FlvTag> out;
        if (bytes.size() < 13) return out;
        EXPECT_EQ(bytes.left(13), flvHeader(0x01));
        EXPECT_TRUE(reader.feed(bytes, &out));
        return out;
    }
};

TEST(FlvTags, PiecesCutAnywhereGiveTheTagsOfTheWhole) {
    const QList<FlvTag> tags{metadata(), sequenceHeader('a'), videoTag(0, true, '1'), videoTag(40, false, '2'),
                             videoTag(0x01000020, false, '3')};  // a time stamp past 24 bits
    const QByteArray whole = flvHeader() + bytesOf(tags);
    QList<FlvTag> read;
    ASSERT_TRUE(readFlvTags(whole, &read));
    EXPECT_EQ(shape(read), u"MSK1P2P3"_s);
    EXPECT_EQ(read.last().timestampMs, 0x01000020u);
    for (qsizetype cut = 1; cut < whole.size(); cut += 7) {
        FlvTagReader reader;
        QList<FlvTag> pieces;
        ASSERT_TRUE(reader.feed(whole.left(cut), &pieces));
        ASSERT_TRUE(reader.feed(whole.mid(cut), &pieces));
        EXPECT_EQ(bytesOf(pieces), bytesOf(tags)) << "cut at " << cut;
    }
    FlvTagReader garbage;
    EXPECT_FALSE(garbage.feed("GIF89a" + QByteArray(20, 'x'), nullptr));
    EXPECT_FALSE(readFlvTags(whole.chopped(3), nullptr)) << "a cut last tag";
}

class CloudSimLive : public ::testing::Test {
protected:
    void SetUp() override {
        SimUser a;
        a.phone = kCloudsimLivePhone;
        a.password = u"secret1"_s;
        a.boundUids = {kCloudsimLiveUid};
        token = cloud.sim().addUser(a).toLatin1();
        cloud.sim().liveJobs().setDeviceLive(true);
    }
    LiveJobStore &live() { return cloud.sim().liveJobs(); }

    QJsonObject start() {
        const SimReply r = client.post(cloud, kDevice + u"/monitor/start"_s, {{u"app_flag"_s, 7}}, token);
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return r.json();
    }
    SimReply push(const QString &url, const QByteArray &bytes) {
        return client.send(QUrl(url), "POST", bytes, {{"Content-Type", "video/x-flv"}});
    }
    QUrl play(const QString &jobId, const QByteArray &userToken) {
        return cloud.url(u"/live/"_s + jobId + u".flv?user_token="_s + QString::fromLatin1(userToken));
    }

    CloudSimInstance cloud;
    SimClient client;
    QByteArray token;
};

TEST_F(CloudSimLive, ThePushIsServedFromItsLastKeyFrameToEveryViewerUntilTheJobStops) {
    const QJsonObject started = start();
    const QString jobId = started.value(u"job_id"_s).toString();
    const QString pushUrl = started.value(u"monitor_rtmp_url"_s).toString();
    EXPECT_EQ(started.value(u"play_url"_s).toString(), u"/live/"_s + jobId + u".flv"_s);
    EXPECT_TRUE(pushUrl.startsWith(cloud.url(u"/api/device/live/"_s + jobId + u"/"_s).toString())) << pushUrl.toStdString();

    // Nothing to play before the first key frame.
    EXPECT_EQ(client.send(play(jobId, token), "GET").status, 404);
    const QByteArray first = flvHeader() + bytesOf({metadata(), sequenceHeader('a'), videoTag(0, false, '0')});
    SimReply r = push(pushUrl, first.left(30));  // pieces need not end on a tag
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    EXPECT_FALSE(r.json().value(u"ready"_s).toBool());
    r = push(pushUrl, first.mid(30) + bytesOf({videoTag(40, true, '1'), videoTag(80, false, '2')}));
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.json().value(u"ready"_s).toBool());
    ASSERT_TRUE(live().job(jobId));
    EXPECT_TRUE(live().job(jobId)->ready);
    EXPECT_EQ(live().job(jobId)->mediaSeq, started.value(u"monitor_media_seq"_s).toInteger());

    Viewer early(client.nam(), play(jobId, token));
    ASSERT_TRUE(waitUntil([&] { return early.tags().size() == 4; }, 20'000)) << early.bytes.size();
    EXPECT_EQ(shape(early.tags()), u"MSK1P2"_s) << "the picture before any key frame is never served";
    ASSERT_TRUE(push(pushUrl, bytesOf({videoTag(120, false, '3'), videoTag(160, true, '4'), videoTag(200, false, '5')}))
                    .status == 200);
    ASSERT_TRUE(waitUntil([&] { return early.tags().size() == 7; }, 20'000));
    EXPECT_EQ(shape(early.tags()), u"MSK1P2P3K4P5"_s);
    EXPECT_EQ(early.tags().last().timestampMs, 200u);

    // A viewer coming late starts at the last key frame.
    Viewer late(client.nam(), play(jobId, token));
    ASSERT_TRUE(waitUntil([&] { return late.tags().size() == 4; }, 20'000));
    EXPECT_EQ(shape(late.tags()), u"MSK4P5"_s);
    EXPECT_EQ(live().viewers(jobId), 2);
    // Another camera: its own header, then its key frame.
    ASSERT_EQ(push(pushUrl, bytesOf({sequenceHeader('b'), videoTag(240, true, '6')})).status, 200);
    ASSERT_TRUE(waitUntil([&] { return late.tags().size() == 6; }, 20'000));
    EXPECT_EQ(shape(late.tags()), u"MSK4P5SK6"_s);
    EXPECT_EQ(late.tags()[4].data.back(), 'b');
    // The device pushing the job anew begins with the header again.
    ASSERT_EQ(push(pushUrl, flvHeader() + bytesOf({sequenceHeader('c'), videoTag(280, true, '8')})).status, 200);
    ASSERT_TRUE(waitUntil([&] { return late.tags().size() == 8; }, 20'000));
    EXPECT_EQ(shape(late.tags()), u"MSK4P5SK6SK8"_s);
    ASSERT_EQ(push(pushUrl, bytesOf({sequenceHeader('b'), videoTag(320, true, '6')})).status, 200);
    Viewer third(client.nam(), play(jobId, token));
    ASSERT_TRUE(waitUntil([&] { return third.tags().size() == 3; }, 20'000));
    EXPECT_EQ(shape(third.tags()), u"MSK6"_s);
    EXPECT_EQ(third.tags()[1].data.back(), 'b') << "the new camera's header";

    // The app stops the job: the streams end, the device's next piece is refused.
    ASSERT_EQ(client.post(cloud, kDevice + u"/monitor/stop"_s, {}, token).status, 200);
    ASSERT_TRUE(waitUntil([&] { return early.finished && late.finished && third.finished; }, 20'000));
    r = push(pushUrl, videoTag(280, false, '7').bytes());
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.code(), livecodes::jobEnded);
    EXPECT_EQ(client.send(play(jobId, token), "GET").status, 404);
    EXPECT_TRUE(live().job(jobId)->ended);
    EXPECT_EQ(live().job(jobId)->viewersServed, 3);
}

TEST_F(CloudSimLive, ANewJobEndsTheOldOneAndWrongPushesAndViewersAreRefused) {
    const QJsonObject one = start();
    const QString oneUrl = one.value(u"monitor_rtmp_url"_s).toString();
    const QString oneId = one.value(u"job_id"_s).toString();
    ASSERT_EQ(push(oneUrl, flvHeader() + bytesOf({sequenceHeader('a'), videoTag(0, true, '1')})).status, 200);
    Viewer viewer(client.nam(), play(oneId, token));
    ASSERT_TRUE(waitUntil([&] { return viewer.tags().size() == 2; }, 20'000));

    const QJsonObject two = start();
    const QString twoUrl = two.value(u"monitor_rtmp_url"_s).toString();
    EXPECT_NE(twoUrl, oneUrl);
    EXPECT_EQ(two.value(u"monitor_media_seq"_s).toInteger(), one.value(u"monitor_media_seq"_s).toInteger() + 1);
    ASSERT_TRUE(waitUntil([&] { return viewer.finished; }, 20'000)) << "the replaced job's stream ends";
    EXPECT_EQ(push(oneUrl, videoTag(40, false, '2').bytes()).code(), livecodes::jobEnded);

    struct Case {
        const char *what;
        QString url;
        QByteArray body;
        int status;
        int code;
    };
    const QList<Case> pushes{
        {"another job's key", twoUrl.section(u'/', 0, -2) + u"/0000"_s, flvHeader(), 403, livecodes::pushRefused},
        {"no such job", cloud.url(u"/api/device/live/lv999999/abc"_s).toString(), flvHeader(), 403,
         livecodes::pushRefused},
        {"no FLV", twoUrl, "<html>hello</html>", 400, codes::badRequest},
    };
    for (const Case &c : pushes) {
        const SimReply reply = push(c.url, c.body);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(reply.code(), c.code) << c.what;
    }
    // The FLV of the refused piece broke this push for good, as it would break a stream.
    EXPECT_EQ(push(twoUrl, flvHeader()).status, 400);

    const QString threeUrl = start().value(u"monitor_rtmp_url"_s).toString();
    const QString threeId = live().jobs().last().jobId;
    ASSERT_EQ(push(threeUrl, flvHeader() + bytesOf({sequenceHeader('a'), videoTag(0, true, '1')})).status, 200);
    EXPECT_EQ(client.send(play(threeId, {}), "GET").status, 403) << "without the user's token";
    EXPECT_EQ(client.send(play(threeId, "nobody"), "GET").status, 403);
    EXPECT_EQ(client.send(cloud.url(u"/live/"_s + threeId + u".mp4"_s), "GET").status, 404);
    EXPECT_EQ(client.send(play(threeId, token), "HEAD").status, 200) << "a warm-up HEAD gets the head alone";
}

TEST_F(CloudSimLive, WithoutTheLiveServiceJobsHandOutThePlainPushAddress) {
    live().setDeviceLive(false);
    const QJsonObject started = start();
    EXPECT_EQ(started.value(u"monitor_rtmp_url"_s).toString(),
              DeviceCallState::rtmpUrlFor(started.value(u"job_id"_s).toString()));
    EXPECT_TRUE(live().jobs().isEmpty());
}

}  // namespace

// The cloud lane of the live view between the two stand-ins, over the real
// broker and HTTPS. The test plays the app: it starts a job at the cloud and
// names it in presence frames as the app does; the device pushes its camera's
// clip, the cloud says "css_ready" on the device's down/push, and the job's
// play address serves a stream that ffmpeg decodes. The camera follows the
// frame's monitor_cam; a stop, a new job and mon_off each end the push.
#include "../cloudsim/sim_client.h"
#include "cloud_live_pusher.h"
#include "flv_tags.h"
#include "live_jobs.h"
#include "support/devicesim_fixture.h"
#include "support/media_tools.h"
#include "support/mqtt_probe.h"
#include "support/task_runner.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QPointer>

using namespace devicesim;
using namespace Qt::Literals::StringLiterals;

namespace {

// A moving test picture of a camera, as the device's recorder would give it.
QByteArray cameraClip(const QString &camera, int hue) {
    const QString path = media::workDir() + u"/live-"_s + camera + u".flv"_s;
    if (!QFileInfo::exists(path)) {
        const media::ToolRun run = media::runTool(
            u"ffmpeg"_s, {u"-v"_s, u"error"_s, u"-y"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                          u"testsrc2=size=160x120:rate=25:duration=2,hue=h=%1"_s.arg(hue), u"-c:v"_s, u"libx264"_s,
                          u"-preset"_s, u"ultrafast"_s, u"-tune"_s, u"zerolatency"_s, u"-g"_s, u"25"_s,
                          u"-pix_fmt"_s, u"yuv420p"_s, u"-f"_s, u"flv"_s, path});
        if (!run.ok()) return {};
    }
    return media::readFile(path);
}

// A viewer of the job's play address: the bytes as they come.
class Viewer : public StreamViewer {
public:
    using StreamViewer::StreamViewer;
    QList<cloudsim::FlvTag> tags() const {
        cloudsim::FlvTagReader reader;
        QList<cloudsim::FlvTag> out;
        reader.feed(bytes, &out);
        return out;
    }
    int pictures() const {
        int n = 0;
        for (const cloudsim::FlvTag &t : tags()) n += t.isPicture();
        return n;
    }
    // What came so far up to its last whole tag: the stream goes on, and a
    // read may end inside a tag.
    QByteArray wholeTags() const {
        cloudsim::FlvTagReader reader;
        QList<cloudsim::FlvTag> ignored;
        reader.feed(bytes, &ignored);
        return bytes.chopped(reader.pendingBytes());
    }
};

class CloudLivePusherTest : public ::testing::Test {
protected:
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        if (!media::haveTools()) GTEST_SKIP() << "ffmpeg is not installed";
        QString error;
        ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) << error.toStdString();
        world.cloud().liveJobs().setDeviceLive(true);
        pusher = std::make_unique<CloudLivePusher>(world.device());
        ASSERT_TRUE(pusher->setCaPath(TestCa::shared().caPath(), &error)) << error.toStdString();
        const QByteArray front = cameraClip(u"front"_s, 0), back = cameraClip(u"back"_s, 180);
        ASSERT_FALSE(front.isEmpty()) << media::lastError().toStdString();
        ASSERT_TRUE(pusher->setClip(u"front"_s, front, &error)) << error.toStdString();
        ASSERT_TRUE(pusher->setClip(u"back"_s, back, &error)) << error.toStdString();
        ASSERT_TRUE(pusher->setClip(QString(), front, &error));
        probe = world.probe();
        ASSERT_TRUE(probe);
    }

    QJsonObject start() {
        const SimReply r = http.post(world.cloudInstance(), u"/api/app/device/"_s + world.uid() + u"/monitor/start"_s,
                                     {{u"app_flag"_s, 3}}, world.token().toLatin1());
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return r.json();
    }
    // A presence frame as the app's live view sends it every second.
    void presence(const QJsonObject &frame) {
        ASSERT_TRUE(probe->publish(world.device().topic(u"down/app_presence"_s),
                                   QJsonDocument(frame).toJson(QJsonDocument::Compact), 1, false));
    }
    QJsonObject watching(const QJsonObject &job, const QString &cam) {
        return {{u"app_online"_s, true},
                {u"watching_monitor"_s, true},
                {u"monitor_job_id"_s, job.value(u"job_id"_s)},
                {u"monitor_media_seq"_s, job.value(u"monitor_media_seq"_s)},
                {u"monitor_rtmp_url"_s, job.value(u"monitor_rtmp_url"_s)},
                {u"monitor_cam"_s, cam}};
    }
    QUrl play(const QJsonObject &job) {
        return world.cloudInstance().url(job.value(u"play_url"_s).toString() + u"?user_token="_s + world.token());
    }
    // The monitor states the device published, in order, without repeats.
    QStringList monitorStates() {
        QStringList out;
        for (const SentMessage &m : world.device().sent()) {
            if (!m.topic.endsWith(u"/up/status"_s)) continue;
            const QString st = m.json().value(u"monitor_state"_s).toString();
            if (out.isEmpty() || out.last() != st) out.append(st);
        }
        return out;
    }
    // The cloud's word on the device's down/push, as the probe saw it.
    std::optional<QJsonObject> pushed(const QString &msgType, const QString &jobId) const {
        for (const ProbeMessage &m : probe->messages()) {
            if (!m.topic.endsWith(u"/down/push"_s)) continue;
            const QJsonObject o = QJsonDocument::fromJson(m.payload).object();
            if (o.value(u"msg_type"_s).toString() == msgType && o.value(u"job_id"_s).toString() == jobId) return o;
        }
        return std::nullopt;
    }

    DeviceWorld world;
    std::unique_ptr<CloudLivePusher> pusher;
    std::unique_ptr<MqttProbe> probe;
    SimClient http;
};

TEST_F(CloudLivePusherTest, AJobTheAppNamesIsPushedReadiedAndServedAndEndsWithTheCloudsStop) {
    const QJsonObject job = start();
    const QString jobId = job.value(u"job_id"_s).toString();
    presence(watching(job, u"front"_s));
    ASSERT_TRUE(waitUntil([&] { return world.cloud().liveJobs().job(jobId)->ready; }, 20'000))
        << "the device's push never brought a key frame";
    ASSERT_TRUE(waitUntil([&] { return pushed(u"css_ready"_s, jobId).has_value(); }, 20'000));
    const QJsonObject ready = *pushed(u"css_ready"_s, jobId);
    EXPECT_EQ(ready.value(u"uid"_s).toString(), world.uid());
    EXPECT_EQ(ready.value(u"monitor_media_seq"_s).toInteger(), job.value(u"monitor_media_seq"_s).toInteger());
    ASSERT_TRUE(waitUntil([&] { return monitorStates().contains(u"rtmp_streaming"_s); }, 20'000));

    // The stream decodes, and starts at a key frame, two seconds of it.
    Viewer viewer(http.nam(), play(job));
    ASSERT_TRUE(waitUntil([&] { return viewer.pictures() >= 50; }, 30'000)) << viewer.pictures();
    const QList<cloudsim::FlvTag> tags = viewer.tags();
    const auto firstPicture = std::find_if(tags.begin(), tags.end(), [](const auto &t) { return t.isPicture(); });
    ASSERT_NE(firstPicture, tags.end());
    EXPECT_TRUE(firstPicture->isKeyFrame());
    const QString file = media::workDir() + u"/served-"_s + jobId + u".flv"_s;
    ASSERT_TRUE(media::writeFile(file, viewer.wholeTags()));
    const media::Probe probed = media::probe(file);
    ASSERT_TRUE(probed.ok) << probed.error.toStdString();
    EXPECT_EQ(probed.codec, u"h264"_s);
    EXPECT_EQ(probed.width, 160);
    EXPECT_GE(probed.frames, 45);
    EXPECT_EQ(media::decodeErrors(file), QString());

    // The app picks the back camera: the next pictures are its clip's.
    presence(watching(job, u"back"_s));
    ASSERT_TRUE(waitUntil([&] { return pusher->camera() == u"back"_s; }, 20'000));
    const int before = viewer.pictures();
    ASSERT_TRUE(waitUntil([&] { return viewer.pictures() >= before + 10; }, 20'000));

    // The app's stop at the cloud ends the job there; the device stops at
    // its next piece, and a frame that still names the job does not bring
    // it back.
    std::optional<LivePushLog> ended;
    QObject::connect(pusher.get(), &CloudLivePusher::pushEnded, [&](const LivePushLog &log) { ended = log; });
    ASSERT_EQ(http.post(world.cloudInstance(), u"/api/app/device/"_s + world.uid() + u"/monitor/stop"_s, {},
                        world.token().toLatin1())
                  .status,
              200);
    ASSERT_TRUE(waitUntil([&] { return ended.has_value(); }, 20'000));
    EXPECT_EQ(ended->jobId, jobId);
    EXPECT_EQ(ended->outcome, u"ended"_s);
    EXPECT_EQ(ended->cameras, (QStringList{u"front"_s, u"back"_s}));
    EXPECT_GT(ended->posts, 5);
    ASSERT_TRUE(waitUntil([&] { return viewer.finished; }, 20'000));
    ASSERT_TRUE(waitUntil([&] { return pushed(u"css_stopped"_s, jobId).has_value(); }, 20'000));
    presence(watching(job, u"back"_s));
    pumpEvents(300);
    EXPECT_FALSE(pusher->pushing());
    EXPECT_EQ(world.device().state().monitorState, u"idle"_s);
    EXPECT_EQ(monitorStates().mid(monitorStates().indexOf(u"rtmp_connecting"_s)),
              (QStringList{u"rtmp_connecting"_s, u"rtmp_streaming"_s, u"idle"_s}));
}

TEST_F(CloudLivePusherTest, ANewJobReplacesThePushAndMonOffEndsIt) {
    const QJsonObject one = start();
    presence(watching(one, u"left_pillar"_s));  // no clip of its own: the default one
    ASSERT_TRUE(waitUntil([&] { return world.cloud().liveJobs().job(one.value(u"job_id"_s).toString())->ready; },
                          20'000));
    const QJsonObject two = start();
    const QString twoId = two.value(u"job_id"_s).toString();
    presence(watching(two, u"left_pillar"_s));
    ASSERT_TRUE(waitUntil([&] { return world.cloud().liveJobs().job(twoId)->ready; }, 20'000));
    const std::optional<LivePushLog> first = pusher->push(one.value(u"job_id"_s).toString());
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->outcome == u"replaced"_s || first->outcome == u"ended"_s) << first->outcome.toStdString();
    ASSERT_TRUE(waitUntil([&] { return pushed(u"css_ready"_s, twoId).has_value(); }, 20'000));

    // mon_off: the command in the frame, as the app's push restart sends it.
    QJsonObject off = watching(two, u"left_pillar"_s);
    off.insert(u"watching_monitor"_s, false);
    off.insert(u"cmd_id"_s, 9);
    off.insert(u"cmd"_s, 2);
    presence(off);
    ASSERT_TRUE(waitUntil([&] { return !pusher->pushing(); }, 20'000));
    EXPECT_EQ(pusher->push(twoId)->outcome, u"stopped"_s);
    EXPECT_EQ(world.device().state().monitorState, u"idle"_s);
    // The same job named again by mon_on is pushed again.
    QJsonObject on = watching(two, u"front"_s);
    on.insert(u"cmd_id"_s, 10);
    on.insert(u"cmd"_s, 1);
    presence(on);
    ASSERT_TRUE(waitUntil([&] { return pusher->pushes().size() == 3 && pusher->pushes().last().posts >= 3; }, 20'000));
    EXPECT_TRUE(pusher->pushing()) << pusher->pushes().last().outcome.toStdString();
    EXPECT_EQ(pusher->pushes().last().jobId, twoId);
}

TEST_F(CloudLivePusherTest, AnAddressOffThisMachineIsNeverPushedTo) {
    QJsonObject job = start();
    job.insert(u"monitor_rtmp_url"_s, u"https://192.0.2.10/api/device/live/x/y"_s);
    presence(watching(job, u"front"_s));
    ASSERT_TRUE(waitUntil([&] { return pusher->pushes().size() == 1 && !pusher->pushing(); }, 20'000));
    EXPECT_EQ(pusher->pushes().first().outcome, u"refused"_s);
    EXPECT_EQ(pusher->pushes().first().posts, 0);
}

}  // namespace

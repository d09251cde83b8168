#include "playback/mpv_library.h"
#include "playback/mpv_player.h"

#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/media_tools.h"
#include "support/mpv_call_log.h"
#include "support/mpv_answers.h"
#include "support/temp_home.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

using namespace Qt::Literals::StringLiterals;

namespace {

// A short clip of ffmpeg's test picture at a side camera's size, made once.
// `faststart`: the movie header first, for a server that cannot seek.
QString sideCameraClip(const QString &container, bool faststart = false) {
    const QString path = media::workDir() + (faststart ? u"/side_1448_fast."_s : u"/side_1448."_s) + container;
    if (QFile::exists(path)) return path;
    QStringList args{u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s, u"testsrc2=size=1448x938:rate=25"_s,
                     u"-frames:v"_s, u"25"_s, u"-c:v"_s, u"libx264"_s, u"-preset"_s, u"ultrafast"_s, u"-g"_s,
                     u"5"_s, u"-pix_fmt"_s, u"yuv420p"_s};
    if (faststart) args << u"-movflags"_s << u"+faststart"_s;
    const media::ToolRun run = media::runTool(u"ffmpeg"_s, args << path);
    return run.ok() ? path : QString();
}

// Runs the event loop until `done` holds or the time is up.
bool spinMpvUntil(const std::function<bool()> &done, int ms = 15000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Plays `location` until a picture comes out of the software renderer.
MpvFrame firstPicture(MpvPlayer &player, const QString &location) {
    EXPECT_EQ(player.attachSoftwareRenderer(), QString());
    EXPECT_EQ(awaitAnswer(player.open(location)), QString());
    MpvFrame picture;
    const QMetaObject::Connection sub = QObject::connect(&player, &MpvPlayer::frameReady, &player, [&] {
        if (picture.isNull()) picture = player.renderSoftware();
    });
    spinMpvUntil([&] { return !picture.isNull(); });
    QObject::disconnect(sub);
    return picture;
}

// Runs the event loop until a worker is held inside libmpv's
// initialisation.
bool waitUntilHeld(const MpvCallLog &log) { return spinMpvUntil([&] { return log.holding(); }); }

}  // namespace

TEST(MpvPlayer, FirstFrameOfFilesReadBackThroughTheSoftwareRenderer) {
    for (const QString &container : {u"mp4"_s, u"flv"_s}) {
        SCOPED_TRACE(container.toStdString());
        const QString clip = sideCameraClip(container);
        ASSERT_FALSE(clip.isEmpty()) << media::lastError().toStdString();
        MpvPlayer player({u"error"_s});
        ASSERT_TRUE(startNow(player));
        ASSERT_TRUE(player.ok()) << player.error().toStdString();
        int reportedWidth = 0;
        QObject::connect(&player, &MpvPlayer::widthChanged, &player, [&](int w) { reportedWidth = w; });
        const MpvFrame picture = firstPicture(player, u"file://"_s + clip);
        ASSERT_FALSE(picture.isNull());
        EXPECT_EQ(picture.width, 1448);
        EXPECT_EQ(picture.height, 938);
        EXPECT_TRUE(spinMpvUntil([&] { return reportedWidth == 1448; }));
        // The test picture is colourful: not a black or a uniform frame.
        QSet<quint32> colours;
        for (int x = 0; x < picture.width; x += 97) colours.insert(picture.rgb(x, picture.height / 3));
        EXPECT_GE(colours.size(), 4);
    }
}

// The screen's surface draws every picture into the one it holds; a copy
// someone kept of an earlier picture keeps what it showed.
TEST(MpvPlayer, PicturesAreDrawnInPlaceAndKeptCopiesStayAsTheyWere) {
    const QString clip = sideCameraClip(u"mp4"_s);
    ASSERT_FALSE(clip.isEmpty()) << media::lastError().toStdString();
    MpvPlayer player({u"error"_s});
    ASSERT_TRUE(startNow(player));
    ASSERT_TRUE(player.ok()) << player.error().toStdString();
    QImage picture;
    EXPECT_FALSE(player.renderSoftware(picture));  // no render context yet
    ASSERT_EQ(player.attachSoftwareRenderer(), QString());
    EXPECT_FALSE(player.renderSoftware(picture));  // nothing loaded
    EXPECT_TRUE(picture.isNull());
    ASSERT_EQ(awaitAnswer(player.open(u"file://"_s + clip, true)), QString());
    ASSERT_TRUE(spinMpvUntil([&] { return player.renderSoftware(picture); }));
    ASSERT_EQ(picture.size(), QSize(1448, 938));
    // The first picture, then a later one after a seek.
    const QImage kept = picture;
    player.seekMs(600);
    ASSERT_TRUE(spinMpvUntil([&] {
        return player.renderSoftware(picture) && picture != kept;
    }));
    EXPECT_EQ(picture.size(), QSize(1448, 938));
    EXPECT_NE(kept.constBits(), picture.constBits());
    // Without a copy held, the next picture goes where the last one was.
    const uchar *memory = picture.constBits();
    ASSERT_TRUE(player.renderSoftware(picture));
    EXPECT_EQ(picture.constBits(), memory);
    EXPECT_EQ(picture.size(), QSize(1448, 938));
}

TEST(MpvPlayer, SeeksLandOnTheStartAndTheEnd) {
    const QString clip = sideCameraClip(u"mp4"_s);
    ASSERT_FALSE(clip.isEmpty()) << media::lastError().toStdString();
    MpvPlayer player({u"error"_s});
    ASSERT_TRUE(startNow(player));
    ASSERT_TRUE(player.ok());
    ASSERT_FALSE(firstPicture(player, clip).isNull());
    ASSERT_TRUE(spinMpvUntil([&] { return player.durationMs() > 0; }));
    const qint64 length = player.durationMs();
    EXPECT_NEAR(double(length), 1000.0, 40.0);
    player.setPaused(true);
    player.seekMs(length);
    EXPECT_TRUE(spinMpvUntil([&] { return player.property("time-pos").toDouble() * 1000.0 >= length - 40.0; }))
        << player.property("time-pos").toStdString();
    player.seekMs(0);
    EXPECT_TRUE(spinMpvUntil([&] { return player.property("time-pos").toDouble() * 1000.0 <= 40.0; }))
        << player.property("time-pos").toStdString();
}

TEST(MpvPlayer, SourcesGetOnlyTheProtocolsTheyNeed) {
    const MpvPlayer::SourceRules file = MpvPlayer::rulesFor(u"file:///tmp/a.mp4"_s);
    EXPECT_EQ(file.protocols, u"file"_s);
    EXPECT_FALSE(file.tlsVerify);
    EXPECT_EQ(MpvPlayer::rulesFor(u"/tmp/a.mp4"_s).protocols, u"file"_s);
    const MpvPlayer::SourceRules web = MpvPlayer::rulesFor(u"https://127.0.0.1:1/live.flv"_s);
    EXPECT_EQ(web.protocols, u"http,https,tcp,tls,crypto"_s);
    EXPECT_TRUE(web.tlsVerify);
    EXPECT_FALSE(MpvPlayer::rulesFor(u"http://127.0.0.1:1/live.flv"_s).tlsVerify);

    // The probe-size write of a live opening replaces the whole option list;
    // the source's protocols stay in it.
    const QString clip = sideCameraClip(u"mp4"_s);
    ASSERT_FALSE(clip.isEmpty());
    MpvPlayer player;
    ASSERT_TRUE(startNow(player));
    ASSERT_TRUE(player.ok());
    ASSERT_EQ(awaitAnswer(player.open(u"http://127.0.0.1:9/none.flv"_s)), QString());
    EXPECT_EQ(player.setProperty("demuxer-lavf-o", u"probesize=526080,analyzeduration=0,fpsprobesize=0,fflags=+nobuffer"_s),
              QString());
    ASSERT_TRUE(settleNow(player));
    const QString written = player.property("demuxer-lavf-o");
    EXPECT_TRUE(written.contains(u"probesize=526080"_s)) << written.toStdString();
    EXPECT_TRUE(written.contains(u"protocol_whitelist=http,https,tcp,tls,crypto"_s)) << written.toStdString();
    EXPECT_TRUE(player.property("stream-lavf-o").contains(u"protocol_whitelist=http,https,tcp,tls,crypto"_s));
    ASSERT_EQ(awaitAnswer(player.open(u"file://"_s + clip)), QString());
    ASSERT_TRUE(settleNow(player));
    EXPECT_TRUE(player.property("demuxer-lavf-o").contains(u"protocol_whitelist=file"_s));
    EXPECT_FALSE(player.property("demuxer-lavf-o").contains(u"https"_s));
}

TEST(MpvPlayer, OneRenderContextPerPlayer) {
    MpvPlayer player;
    ASSERT_TRUE(startNow(player));
    ASSERT_TRUE(player.ok());
    EXPECT_EQ(player.attachSoftwareRenderer(), QString());
    EXPECT_FALSE(player.attachSoftwareRenderer().isEmpty());
    player.releaseRenderContext();
    EXPECT_EQ(player.attachSoftwareRenderer(), QString());
    player.dispose();
    EXPECT_FALSE(player.ok());
    player.stop();  // does nothing once disposed
}

TEST(MpvPlayer, CloudHttpsIsVerifiedAgainstTheConfiguredBundle) {
    const QString clip = sideCameraClip(u"mp4"_s, true);
    ASSERT_FALSE(clip.isEmpty());
    TempHome home;
    CloudSimInstance cloud;
    const QByteArray body = media::readFile(clip);
    cloud.sim().addRoute("GET", u"/media/side.mp4"_s, [body](const cloudsim::HttpRequest &) {
        cloudsim::HttpResponse response;
        response.contentType = "video/mp4";
        response.body = body;
        return response;
    });
    CloudTestEnv env(cloud);
    const QString url = cloud.url(u"/media/side.mp4"_s).toString();
    ASSERT_TRUE(MpvPlayer::rulesFor(url).tlsVerify);
    ASSERT_EQ(MpvPlayer::rulesFor(url).caFile, TestCa::shared().caPath());
    {
        // The bundle holds the CA that signed the cloud's certificate: it plays.
        MpvPlayer player({u"error"_s});
        ASSERT_TRUE(startNow(player));
        ASSERT_TRUE(player.ok());
        const MpvFrame picture = firstPicture(player, url);
        EXPECT_EQ(picture.width, 1448);
    }
    {
        // Another CA in the bundle: the certificate is refused, nothing plays.
        TestCa other(u"Other CA"_s);
        CloudTestEnv::trust(other);
        MpvPlayer player({u"error"_s});
        ASSERT_TRUE(startNow(player));
        ASSERT_TRUE(player.ok());
        QString failure;
        QObject::connect(&player, &MpvPlayer::errorOccurred, &player, [&](const QString &text) { failure = text; });
        ASSERT_EQ(player.attachSoftwareRenderer(), QString());
        ASSERT_EQ(awaitAnswer(player.open(url)), QString());
        EXPECT_TRUE(spinMpvUntil([&] { return !failure.isEmpty(); }));
        EXPECT_EQ(player.videoWidth(), 0);
        EXPECT_EQ(player.property("tls-ca-file"), other.caPath());
    }
}

// The engine is made and ended on the players' worker thread. The UI thread
// waits for the core only for the two steps of the render context it owns
// (the output switched off, then the context freed), and the engine ends
// only after that context is freed, here with the picture still attached
// when the player is disposed.
TEST(MpvPlayerThreads, TheEngineIsMadeAndEndedOnTheWorkerAfterItsRenderContextIsFreed) {
    const QString clip = sideCameraClip(u"mp4"_s);
    ASSERT_FALSE(clip.isEmpty()) << media::lastError().toStdString();
    ASSERT_TRUE(awaitQuietEngines());
    MpvCallLog log;
    auto player = std::make_unique<MpvPlayer>(MpvPlayerSettings{u"error"_s});
    ASSERT_TRUE(startNow(*player));
    ASSERT_FALSE(firstPicture(*player, u"file://"_s + clip).isNull());
    player->setPaused(false);
    const int withIt = MpvPlayer::enginesAlive();
    EXPECT_GE(withIt, 1);
    ASSERT_TRUE(player->hasRenderContext());
    const QFuture<void> ended = player->dispose();
    EXPECT_FALSE(player->hasRenderContext());
    ASSERT_TRUE(awaitFinished(ended));
    EXPECT_EQ(MpvPlayer::enginesAlive(), withIt - 1);

    const int freed = log.lastOf("mpv_render_context_free");
    const int destroyed = log.lastOf("mpv_terminate_destroy");
    ASSERT_GE(freed, 0);
    ASSERT_GE(destroyed, 0);
    EXPECT_LT(freed, destroyed);
    int madeElsewhere = 0, endedElsewhere = 0;
    for (const MpvCallLog::Entry &call : log.entries()) {
        if (!call.uiThread) {
            madeElsewhere += call.function == "mpv_initialize";
            endedElsewhere += call.function == "mpv_terminate_destroy";
            continue;
        }
        if (!MpvCallLog::waitsForTheCore(call.function)) continue;
        EXPECT_TRUE(call.function == "mpv_set_property_string" && call.what == "vo")
            << call.function << "(" << call.what << ") on the UI thread";
    }
    EXPECT_EQ(madeElsewhere, 1);
    EXPECT_EQ(endedElsewhere, 1);
}

// A player that goes while its engine is still being made on the worker
// (held there inside libmpv's initialisation): the engine is ended as soon
// as it is made, whether the player was disposed or deleted, and the player
// reports nothing of it.
TEST(MpvPlayerThreads, APlayerGoneWhileItsEngineIsMadeEndsThatEngineOnceItIsMade) {
    ASSERT_TRUE(awaitQuietEngines());
    for (const bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "deleted" : "disposed");
        const int before = MpvPlayer::enginesAlive();
        MpvCallLog log;
        log.holdInitialisation();
        auto player = std::make_unique<MpvPlayer>();
        int readies = 0;
        QObject::connect(player.get(), &MpvPlayer::ready, [&readies] { ++readies; });
        const QFuture<bool> started = player->start();
        ASSERT_TRUE(waitUntilHeld(log));
        EXPECT_TRUE(player->starting());
        QFuture<void> ended;
        if (deleted) {
            player.reset();
        } else {
            ended = player->dispose();
            EXPECT_FALSE(ended.isFinished());
        }
        ASSERT_TRUE(awaitFinished(started));
        EXPECT_FALSE(started.result());
        log.release();
        if (!deleted) {
            ASSERT_TRUE(awaitFinished(ended));
            EXPECT_FALSE(player->ok());
            EXPECT_FALSE(player->setProperty("pause", u"no"_s).isEmpty());
        }
        // Made, then ended.
        EXPECT_TRUE(spinMpvUntil([&] { return log.lastOf("mpv_terminate_destroy") > log.lastOf("mpv_initialize"); }));
        EXPECT_TRUE(spinMpvUntil([&] { return MpvPlayer::enginesAlive() == before; }))
            << MpvPlayer::enginesAlive() - before << " engines left";
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        EXPECT_EQ(readies, 0);
    }
}

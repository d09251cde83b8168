/*
 * Runs the player page's state object without a screen: ffmpeg makes short clips, mpv plays them
 * through the state, and the tests read the state's fields and the printed log lines. Work that
 * finishes later is awaited by pumping the Qt event loop until a condition holds or a deadline
 * passes. A file state owns its player and gives it up on dispose, while live embedded states take
 * turns on one shared engine, so the live test disposes each state before it starts the next. The
 * background test drives its timers with a fake clock, and the text checks need no playback.
 */
#include "playback/device_video_player_page_state.h"

#include "core/app_lifecycle.h"
#include "core/broken_media.h"
#include "hub/device_presence.h"
#include "core/log_buffer.h"
#include "models/app_settings_store.h"
#include "platform/keep_screen_on.h"
#include "playback/mpv_player.h"
#include "support/fake_clock.h"
#include "support/media_tools.h"
#include "support/printed_lines.h"
#include "support/temp_home.h"

#include "file_host.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QPointer>

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// Encodes the clip once per container and returns the existing file on later calls, so changed
// ffmpeg arguments need a new file name or an empty work directory. 50 frames at 25 fps make 2
// seconds, with a key frame at least every 5 frames. The width of 1448 is what the "w=1448" checks
// look for. A failed run gives an empty string, which callers have to check.
QString clip1448(const QString &container) {
    const QString path = media::workDir() + u"/state_1448."_s + container;
    if (QFile::exists(path)) return path;
    const media::ToolRun run = media::runTool(
        u"ffmpeg"_s, {u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s, u"testsrc2=size=1448x938:rate=25"_s,
                      u"-frames:v"_s, u"50"_s, u"-c:v"_s, u"libx264"_s, u"-preset"_s, u"ultrafast"_s, u"-g"_s,
                      u"5"_s, u"-pix_fmt"_s, u"yuv420p"_s, path});
    return run.ok() ? path : QString();
}

// Tests the condition before the deadline, so a condition that already holds succeeds without
// handling an event. Without waiting for more events, processEvents returns as soon as none are
// pending; the loop therefore polls, and the condition should be cheap and free of side effects
// that matter.
bool spinUntil(const std::function<bool()> &done, int ms = 15000) {
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Spends the whole time, whatever happens. It serves where there is no condition to wait for, as
// when a test shows that something does not occur.
void spinFor(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The software renderer on the player the state opened, so frames are
// decoded as on a screen.
// Attached when the screen would attach its surface: once the engine is
// made, before the source opens.
void attachRenderer(DeviceVideoPlayerPageState &state) {
    QString failure;
    // May run twice, once from the signal and once directly; the check for an existing render
    // context keeps a second run from attaching again.
    const auto attach = [&] {
        if (state._player && state._player->ok() && !state._player->hasRenderContext())
            failure = state._player->attachSoftwareRenderer();
    };
    // Connected before the direct call, so a player that already exists and one made later are
    // both covered.
    const QMetaObject::Connection made = QObject::connect(&state, &DeviceVideoPlayerPageState::playerMade, attach);
    attach();
    const bool attached = spinUntil([&] { return !failure.isEmpty() || (state._player && state._player->hasRenderContext()); });
    // The slot refers to local variables of this function, so the connection must be gone before
    // any return, including the returns inside the assertions below. A failed ASSERT leaves only
    // this helper; the calling test carries on.
    QObject::disconnect(made);
    ASSERT_TRUE(attached);
    ASSERT_EQ(failure, QString());
}

// The wake lock is recorded, not asked of the desktop.
QCoro::Task<QString> recordingWakeLock(bool) { co_return QString(); }

class PlayerPageState : public ::testing::Test {
protected:
    void SetUp() override {
        LogBuffer::resetForTests();
        KeepScreenOn::backend = recordingWakeLock;
    }
    // Own players are disposed 80 ms after their stop, after the screen.
    void TearDown() override {
        // 300 ms is well over the 80 ms delay, so the pending disposals run while the fixture and
        // the recording wake lock are still in place.
        spinFor(300);
        KeepScreenOn::resetForTests();
        // The captured lines are shown for failed tests only, which keeps a passing run quiet.
        if (HasFailure())
            for (const QString &line : printedLines()) std::cout << line.toStdString() << "\n";
    }
    TempHome home;
};

}  // namespace

TEST_F(PlayerPageState, FileOpensOnItsOwnPlayerAndSeeksToBothEnds) {
    const QString clip = clip1448(u"mp4"_s);
    ASSERT_FALSE(clip.isEmpty()) << media::lastError().toStdString();
    DeviceVideoPlayerPage page;
    page.title = u"side"_s;
    page.file = clip;
    auto state = std::make_unique<DeviceVideoPlayerPageState>(page);
    state->start();
    attachRenderer(*state);
    ASSERT_TRUE(state->_ownsPlayer);
    // An own player logs at "error", while the shared live player in the test further down logs at
    // "warn".
    EXPECT_EQ(state->_player->logLevel(), u"error"_s);
    ASSERT_TRUE(spinUntil([&] { return state->_hasFrame; })) << state->_error.value_or(u""_s).toStdString();
    EXPECT_TRUE(printed(u"[MON-TIMING] MPV FIRST FRAME +"_s));
    EXPECT_TRUE(printed(u"w=1448 live=false"_s));
    EXPECT_FALSE(state->_buffering);
    ASSERT_TRUE(spinUntil([&] { return state->_durationMs > 0; }));
    EXPECT_EQ(state->_effDurationMs(), state->_durationMs);

    // The transport buttons: back from near the start lands on 0, forward
    // near the end on the end, and the real position follows.
    state->_togglePlayPause();
    // Playback is paused first, since a running player would keep moving the position that the
    // seeks below are checked against.
    ASSERT_TRUE(spinUntil([&] { return !state->_playing; }));
    // The state's position is set by hand, beyond the 2-second clip: 4000 - 10000 gives -6000,
    // which is clamped to 0.
    state->_positionMs = 4000;
    state->_seekRelative(-10000);
    EXPECT_EQ(state->_positionMs, 0);
    // The state's position changes at once, but mpv seeks later, so its own time is polled. The
    // tolerance of 0.04 s is one frame at 25 fps.
    EXPECT_TRUE(spinUntil([&] { return state->_player->property("time-pos").toDouble() <= 0.04; }));
    // With a duration of 2000 ms this starts at -1000, and adding 10000 gives 9000, which is
    // clamped to 2000.
    state->_positionMs = state->_durationMs - 3000;
    state->_seekRelative(10000);
    EXPECT_EQ(state->_positionMs, state->_durationMs);
    const double end = double(state->_durationMs) / 1000.0;
    EXPECT_TRUE(spinUntil([&] { return state->_player->property("time-pos").toDouble() >= end - 0.04; }))
        << state->_player->property("time-pos").toStdString();

    // Teardown disposes the own player.
    QPointer<MpvPlayer> player = state->_player;
    state->dispose();
    EXPECT_EQ(state->_player, nullptr);
    EXPECT_TRUE(spinUntil([&] { return player.isNull(); }, 5000));
}

TEST_F(PlayerPageState, MissingAndIncompleteFilesNeverReachThePlayer) {
    {
        DeviceVideoPlayerPage page;
        page.file = home.root() + u"/gone.mp4"_s;
        DeviceVideoPlayerPageState state(page);
        state.start();
        ASSERT_TRUE(spinUntil([&] { return state._error.has_value(); }));
        EXPECT_EQ(state.errorText(), u"视频加载失败: 本地文件不存在: "_s + *page.file);
        EXPECT_FALSE(state._brokenMedia);
    }
    // An MP4 without a movie header (its writer was cut off).
    const QString cut = home.root() + u"/2024-05-01_10-00-00-front.mp4"_s;
    const QByteArray whole = media::readFile(clip1448(u"mp4"_s));
    // In an MP4 a box starts with a four-byte length, followed by its type. Cutting four bytes
    // before "moov" therefore removes the whole header box and leaves what precedes it. The
    // assertion also covers -1, the result when the text is not found.
    const qsizetype moov = whole.indexOf("moov");
    ASSERT_GT(moov, 4);
    ASSERT_TRUE(media::writeFile(cut, whole.left(moov - 4)));
    DeviceVideoPlayerPage page;
    page.file = cut;
    DeviceVideoPlayerPageState state(page);
    int loads = 0;
    state.start();
    ASSERT_TRUE(spinUntil([&] { return state._player != nullptr; }));
    // The counter can be connected only once the player exists, hence the wait above.
    QObject::connect(state._player, &MpvPlayer::fileLoaded, [&] { ++loads; });
    ASSERT_TRUE(spinUntil([&] { return state._error.has_value(); }));
    EXPECT_TRUE(state._brokenMedia);
    EXPECT_EQ(state.errorText(), brokenMediaMessage());
    // Gives a late load time to show up before the count is checked. The empty "path" property
    // confirms that mpv was not handed the file.
    spinFor(200);
    EXPECT_EQ(loads, 0);
    EXPECT_EQ(state._player->property("path"), QString());
    EXPECT_TRUE(state._captureTime.has_value());
}

TEST_F(PlayerPageState, SharedLivePlayerFirstFrameComesFromItsOwnRestart) {
    const QString flv = clip1448(u"flv"_s);
    ASSERT_FALSE(flv.isEmpty()) << media::lastError().toStdString();
    cloudsim::FileHost host;
    ASSERT_TRUE(host.listen());
    cloudsim::FileServeOptions slow;
    // 16 KiB every 20 ms is at most about 800 KiB per second.
    slow.chunkBytes = 16 * 1024;
    slow.chunkDelayMs = 20;  // a live stream arrives over time
    host.addFile(u"/side.flv"_s, flv, slow);
    cloudsim::FileServeOptions stalled;
    stalled.stallBeforeHead = true;
    host.addFile(u"/stalled.flv"_s, flv, stalled);

    DeviceVideoPlayerPage live;
    live.live = true;
    live.embedded = true;
    live.direct = true;
    live.camera = TeslaCamera::front;
    live.url = host.url(u"/side.flv"_s);
    auto first = std::make_unique<DeviceVideoPlayerPageState>(live);
    first->start();
    attachRenderer(*first);
    EXPECT_FALSE(first->_ownsPlayer);
    EXPECT_EQ(first->_player, DeviceVideoPlayerPageState::sharedPlayerIfMade());
    EXPECT_EQ(first->_player->logLevel(), u"warn"_s);
    ASSERT_TRUE(spinUntil([&] { return first->_hasFrame; })) << first->_error.value_or(u""_s).toStdString();
    // The two lines agree: 411 KB times 1.25 is 513.75 KB, or 526080 bytes, and the second line
    // shows it cut to 513. The logged picture size is twice the clip's 1448x938 on each side, so
    // it is not the clip's own size.
    EXPECT_TRUE(printed(u"[LIVE] probesize=526080 fpsprobesize=0 codec=h264"_s));
    EXPECT_TRUE(printed(u"[PROBE-FIT] cam=front 2896x1876 idr~411KB probe=513KB fit=1.25 ok"_s));
    EXPECT_TRUE(printed(u"w=1448 live=true"_s));
    MpvFrame picture;
    // A render call can come back without a picture, so it is repeated until one is there.
    ASSERT_TRUE(spinUntil([&] {
        picture = first->_player->renderSoftware();
        return !picture.isNull();
    }));
    EXPECT_EQ(picture.width, 1448);
    // Kept before dispose, so the engine can still be watched afterwards: it must go idle but stay
    // usable for the next live screen.
    MpvPlayer *shared = first->_player;
    first->dispose();
    EXPECT_TRUE(spinUntil([&] { return shared->property("idle-active") == u"yes"_s; }));
    EXPECT_TRUE(shared->ok());

    // The next live screen on the same engine, on a stream that never sends
    // a byte: the old picture of the same width is not its first frame.
    live.url = host.url(u"/stalled.flv"_s);
    live.camera = TeslaCamera::back;
    auto second = std::make_unique<DeviceVideoPlayerPageState>(live);
    // No renderer is attached this time, because the shared engine still has the one from the
    // first screen.
    second->start();
    ASSERT_TRUE(spinUntil([&] { return second->_opened; }));
    // The opening's sets are answered one after another.
    EXPECT_TRUE(spinUntil([] { return printed(u"[LIVE] probesize=267520"_s); }));
    // Leaves 1.5 s for a wrongly reported first frame to appear. The state must still be buffering
    // afterwards.
    spinFor(1500);
    EXPECT_FALSE(second->_hasFrame);
    EXPECT_TRUE(second->_buffering);
    second->dispose();
    host.releaseStalls();

    // And a live one after that shows its first frame after its own restart.
    live.url = host.url(u"/side.flv"_s);
    live.leapQuad = true;
    // Clears the lines of the two earlier openings, so the checks below see only the third one.
    LogBuffer::resetForTests();
    auto third = std::make_unique<DeviceVideoPlayerPageState>(live);
    third->start();
    ASSERT_TRUE(spinUntil([&] { return third->_hasFrame; }));
    EXPECT_TRUE(printed(u"[LIVE] probesize=133120"_s));
    EXPECT_FALSE(printed(u"reused=1"_s));
    third->dispose();
}

TEST_F(PlayerPageState, LogRepeatsArePrintedOnceAndSummarised) {
    DeviceVideoPlayerPage page;
    page.url = QUrl(u"http://127.0.0.1:9/clip.flv"_s);
    DeviceVideoPlayerPageState state(page);
    // 500 equal lines give one printed line and 499 counted repeats. The token must be missing
    // both from that line and from the summary.
    for (int i = 0; i < 500; ++i) state._onMpvLog(u"warn"_s, u"ffmpeg"_s, u"tcp: odd user_token=abcd1234secret"_s);
    EXPECT_EQ(printedCount(u"[mpv][warn][ffmpeg] tcp: odd"_s), 1);
    EXPECT_FALSE(printed(u"abcd1234secret"_s));
    state._flushMpvLogRepeats(true);
    EXPECT_TRUE(printed(u"  (同一句又出现 499 次,只打第一次)"_s));
    EXPECT_FALSE(printed(u"abcd1234secret"_s));
    // Error notifications: a clip URL's broken stream, a benign seek warning.
    state._onMpvLog(u"error"_s, u"ffmpeg"_s, u"tcp: Connection refused"_s);
    EXPECT_EQ(state._error, u"tcp: Connection refused"_s);
    EXPECT_FALSE(state._brokenMedia);
    state._onMpvLog(u"error"_s, u"file"_s, u"Failed to recognize file format."_s);
    EXPECT_TRUE(state._brokenMedia);
    EXPECT_EQ(state.errorText(), brokenMediaMessage());
    // Level, source and text all count: an ffmpeg "http:" line at error level is not a player
    // error, though the "tcp:" line above set one, and a warning from "file" is not one either.
    EXPECT_FALSE(DeviceVideoPlayerPageState::isPlayerErrorLine(u"error"_s, u"ffmpeg"_s, u"http: 404"_s));
    EXPECT_FALSE(DeviceVideoPlayerPageState::isPlayerErrorLine(u"warn"_s, u"file"_s, u"x"_s));
    EXPECT_TRUE(DeviceVideoPlayerPageState::isPlayerErrorLine(u"error"_s, u"vd"_s, u"x"_s));
}

TEST(PlayerPageTexts, DurationsAndFit) {
    // One second short of an hour still prints as minutes and seconds; from an hour on, a
    // two-digit hour field is added, so 3605 seconds become 01:00:05.
    EXPECT_EQ(DeviceVideoPlayerPageState::_formatDuration((59 * 60 + 59) * 1000), u"59:59"_s);
    EXPECT_EQ(DeviceVideoPlayerPageState::_formatDuration((3600 + 5) * 1000), u"01:00:05"_s);
    EXPECT_EQ(DeviceVideoPlayerPageState::_formatDuration(0), u"00:00"_s);

    // This test has no fixture, so it makes its own temporary home before any state can read or
    // save settings.
    TempHome home;
    DeviceVideoPlayerPage live;
    live.live = true;
    DeviceVideoPlayerPageState liveState(live);
    liveState.setPortrait(true);
    EXPECT_TRUE(liveState._curFitContain());  // a tall area shows the whole picture
    liveState.toggleFit();
    EXPECT_FALSE(liveState._curFitContain());
    live.leapQuad = true;
    DeviceVideoPlayerPageState quad(live);
    quad.setPortrait(true);
    EXPECT_FALSE(quad._curFitContain());  // a Leap quad fills by default

    DeviceVideoPlayerPage file;
    // The path does not have to exist: the "_60" at the end of the name already gives 60 seconds,
    // or 60000 ms.
    file.file = u"/x/clip_60.h264"_s;
    DeviceVideoPlayerPageState fileState(file);
    fileState.start();
    EXPECT_EQ(fileState._effDurationMs(), 60000);  // the length in the name
    const bool before = fileState._curFitContain();
    fileState.toggleFit();
    // For a file, the toggle is also saved, so the stored setting must be the opposite of what the
    // state showed before.
    EXPECT_EQ(AppSettingsStore::loadFileFitContain(), !before);
    fileState.dispose();
    spinFor(300);
}

TEST_F(PlayerPageState, LiveViewStopsAfterFiveSecondsInTheBackground) {
    FakeClock clock;
    int stops = 0;
    DeviceVideoPlayerPage live;
    live.live = true;
    live.direct = true;
    live.embedded = true;
    live.url = QUrl(u"http://127.0.0.1:9/live.flv"_s);
    live.onStopLive = [&] { ++stops; };
    DeviceVideoPlayerPageState state(live);
    state.start();
    // A set uid stands for a live view that is still running. The background timer looks at it
    // when it fires, as the last part of this test shows.
    DeviceStorageApi::activeMonitorUid = u"0123456789abcdef0123456789abcdef"_s;
    AppLifecycleSource &lifecycle = AppLifecycle::source();
    lifecycle.report(AppLifecycleState::paused);
    clock.advance(4000);
    lifecycle.report(AppLifecycleState::resumed);
    EXPECT_TRUE(printed(u"[LIVE-APP] 及时回前台,推流未中断"_s));
    // Another 5 s pass after the return at 4 s. If resuming had left the timer running, it would
    // have fired at 5 s and counted a stop.
    clock.advance(5000);
    EXPECT_EQ(stops, 0);
    lifecycle.report(AppLifecycleState::paused);
    clock.advance(5000);
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(printed(u"[LIVE-APP] 切后台 5s -> 关闭直播,回前台不自动续播"_s));
    lifecycle.report(AppLifecycleState::resumed);
    // The user stopped the live view meanwhile: the timer only logs.
    DeviceStorageApi::activeMonitorUid.reset();
    lifecycle.report(AppLifecycleState::paused);
    clock.advance(5000);
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(printed(u"[LIVE-APP] 切后台超时,但直播已被用户停止 -> 不停也不续播"_s));
    // The state is disposed before the lifecycle source it listens to is reset.
    state.dispose();
    AppLifecycle::resetForTests();
}

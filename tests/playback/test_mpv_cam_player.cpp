#include "playback/mpv_cam_player.h"

#include "core/app_clock.h"
#include "core/broken_media.h"
#include "platform/keep_screen_on.h"
#include "playback/mpv_player.h"
#include "playback/tesla_multi_cam_view_state.h"
#include "support/fake_clock.h"
#include "support/media_tools.h"
#include "support/mpv_answers.h"
#include "support/mpv_call_log.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <optional>
#include <iostream>

using namespace Qt::Literals::StringLiterals;

namespace {

const QList<TeslaCamera> kFrontTrio = {TeslaCamera::front, TeslaCamera::leftRepeater, TeslaCamera::rightRepeater};

// A camera file of `seconds` of ffmpeg's test picture, each camera with its
// own pattern so a wrong tile would show.
QString cameraFile(const QString &stamp, TeslaCamera camera, int seconds) {
    const QString dir = media::workDir() + u"/multicam"_s;
    QDir().mkpath(dir);
    const QString path = dir + u"/"_s + stamp + u"-"_s + teslaCameraSuffix(camera) + u".mp4"_s;
    if (QFile::exists(path)) return path;
    const QString source = camera == TeslaCamera::front ? u"testsrc2"_s : u"smptebars"_s;
    const media::ToolRun run = media::runTool(
        u"ffmpeg"_s, {u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s,
                      source + u"=size=320x240:rate=25:duration="_s + QString::number(seconds), u"-c:v"_s,
                      u"libx264"_s, u"-preset"_s, u"ultrafast"_s, u"-g"_s, u"25"_s, u"-pix_fmt"_s, u"yuv420p"_s,
                      path + u".part.mp4"_s});
    if (!run.ok() || !QFile::rename(path + u".part.mp4"_s, path)) return {};
    return path;
}

TeslaClipGroup groupOf(const QString &stamp, int seconds) {
    TeslaClipGroup group;
    group.stamp = stamp;
    for (const TeslaCamera camera : kFrontTrio) {
        group.cameras.insert(camera);
        group.files.append({camera, cameraFile(stamp, camera, seconds)});
    }
    return group;
}

class MpvMultiCamTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!media::haveTools()) GTEST_SKIP() << "ffmpeg is not installed";
        KeepScreenOn::resetForTests();
        KeepScreenOn::backend = [](bool) -> QCoro::Task<QString> { co_return QString(); };
    }
    void TearDown() override {
        if (view) {
            QList<QPointer<CamPlayer>> players;
            for (const auto &entry : std::as_const(view->_players)) players << entry.second;
            view->close();
            // The players' disposal waits for each engine to stop, then pauses
            // on the clock between stop and release: the clock goes on until
            // they are gone, so that none waits on a clock that has ended.
            QElapsedTimer waited;
            waited.start();
            const auto gone = [&] {
                return std::all_of(players.begin(), players.end(), [](const QPointer<CamPlayer> &p) { return p.isNull(); });
            };
            while (!gone() && waited.elapsed() < 20000) {
                pumpEvents(10);
                if (clock) clock->advance(10);
            }
            delete view;
        }
        KeepScreenOn::resetForTests();
    }
    void open(const TeslaClipGroup &group) {
        TeslaMultiCamView config;
        config.group = group;
        config.layout = TeslaClipLayout::frontRepeaters();
        config.onFinished = [this] { ++finished; };
        view = new TeslaMultiCamViewState(std::move(config));
        view->start();
        ASSERT_TRUE(waitUntil([&] { return view->_ready || view->_error; }, 20000));
        ASSERT_FALSE(view->_error) << view->_error->toStdString();
    }
    // The largest distance of a side camera from the main one, in ms.
    double spread() const {
        const double main = view->playerFor(TeslaCamera::front)->position();
        double worst = 0;
        for (const auto &entry : view->_players) worst = std::max(worst, std::abs(entry.second->position() - main));
        return worst;
    }

    // True once no player's position has changed for `ms` (a seek landed,
    // a pause took hold); call it repeatedly, as a wait's condition.
    bool stillFor(qint64 ms) {
        QList<double> now;
        for (const auto &entry : view->_players) now << entry.second->position();
        if (now != _lastPositions) {
            _lastPositions = now;
            _stillSince.start();
            return false;
        }
        return _stillSince.isValid() && _stillSince.elapsed() >= ms;
    }

    TempHome home;
    std::optional<FakeClock> clock;  // the drift checks' clock, where a test moves it
    QList<double> _lastPositions;
    QElapsedTimer _stillSince;
    TeslaMultiCamViewState *view = nullptr;
    int finished = 0;
};

// The drift checks come from the test's clock, on paused players: how far
// three players drift apart while they play depends on how busy the machine
// is, what a check does with them does not. DriftOverAMinute measures the
// drift of real playback.
TEST_F(MpvMultiCamTest, ThreeCamerasPlayTogetherAndADisplacedOneIsBroughtBack) {
    clock.emplace();
    open(groupOf(u"2026-12-14_10-00-00"_s, 20));
    ASSERT_EQ(view->_players.size(), 3);
    ASSERT_TRUE(waitUntil([&] { return view->_playing && view->_position > 500; }, 15000));
    EXPECT_GE(view->_duration, 19900);
    for (const auto &entry : view->_players) EXPECT_EQ(entry.second->engine(), u"mpv"_s);
    auto *main = static_cast<MpvCamPlayer *>(view->playerFor(TeslaCamera::front));
    auto *left = static_cast<MpvCamPlayer *>(view->playerFor(TeslaCamera::leftRepeater));
    EXPECT_EQ(main->player()->property("volume").toDouble(), 100);
    EXPECT_EQ(left->player()->property("volume").toDouble(), 0);
    EXPECT_EQ(left->player()->property("loop-file"), u"no"_s);
    EXPECT_EQ(left->player()->property("cache-on-disk"), u"no"_s);
    // Every camera plays.
    QHash<CamPlayer *, double> startedAt;
    for (const auto &entry : view->_players) startedAt.insert(entry.second, entry.second->position());
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const auto &entry : view->_players)
                if (entry.second->position() < startedAt.value(entry.second) + 300) return false;
            return true;
        },
        15000));

    runTask(view->_togglePlay());
    ASSERT_TRUE(waitUntil([&] { return !view->_playing && stillFor(300); }, 10000));
    const auto gap = [&] { return left->position() - main->position(); };
    // Started one after another, they may have begun apart: together after a check.
    clock->advance(3000);
    EXPECT_TRUE(waitUntil([&] { return spread() <= 400 && stillFor(200); }, 10000)) << spread();

    // A second ahead: left alone until the next check, which brings it back.
    runTask(left->seek(main->position() + 1000));
    ASSERT_TRUE(waitUntil([&] { return gap() > 800 && stillFor(200); }, 10000)) << gap();
    clock->advance(2900);
    pumpEvents(300);
    EXPECT_GT(gap(), 800);
    clock->advance(100);
    EXPECT_TRUE(waitUntil([&] { return std::abs(gap()) <= 400 && stillFor(200); }, 10000)) << gap();

    // Within 400 ms, a camera is left where it is.
    runTask(left->seek(main->position() + 300));
    ASSERT_TRUE(waitUntil([&] { return gap() > 200 && stillFor(200); }, 10000)) << gap();
    clock->advance(3000);
    pumpEvents(300);
    EXPECT_GT(gap(), 200);

    // Played on, the three go on from one place.
    runTask(view->_togglePlay());
    ASSERT_TRUE(waitUntil([&] { return view->_playing; }, 10000));
    EXPECT_EQ(finished, 0);
}

TEST_F(MpvMultiCamTest, TheEndIsReportedOnceAndAnIncompleteFileIsNamed) {
    TeslaClipGroup group = groupOf(u"2026-12-14_10-05-00"_s, 2);
    // The right camera's writer was cut off: its movie header, at the end, is gone.
    const QString cut = media::workDir() + u"/multicam/cut-right_repeater.mp4"_s;
    QFile::remove(cut);
    QFile whole(group.files[2].second);
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    QFile out(cut);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(whole.read(whole.size() / 2));
    out.close();
    group.files[2].second = cut;
    open(group);
    EXPECT_EQ(view->_players.size(), 2);
    EXPECT_EQ(view->_notice.value_or(QString()), u"文件不完整: 右后"_s);
    ASSERT_TRUE(waitUntil([&] { return finished > 0; }, 15000));
    pumpEvents(1500);
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(view->_completed);
}

// The drift over a whole minute of three cameras, for docs/performance.md:
// run with RAVO_MEASURE_DRIFT=1 (it takes a minute). Two figures: the
// distance seen at any moment (every 250 ms, between checks too), and the
// distance a second after each 3 s check, once its seeks have landed; the
// pass rule is that none of the latter is above 400 ms.
TEST_F(MpvMultiCamTest, DriftOverAMinute) {
    if (qEnvironmentVariableIsEmpty("RAVO_MEASURE_DRIFT")) GTEST_SKIP() << "set RAVO_MEASURE_DRIFT=1 to measure";
    open(groupOf(u"2026-12-14_10-10-00"_s, 62));
    ASSERT_TRUE(waitUntil([&] { return view->_playing; }, 15000));
    ASSERT_NE(view->_driftTimer, nullptr);
    double worst = 0, sum = 0, worstAfter = 0, leftSum = 0, rightSum = 0;
    int samples = 0, over200 = 0, over400 = 0, checks = 0, survived = 0;
    QObject::connect(view->_driftTimer, &ClockTimer::timeout, view, [&] {
        ++checks;
        QTimer::singleShot(1000, view, [&] {
            const double s = spread();
            worstAfter = std::max(worstAfter, s);
            if (s > 400) ++survived;
        });
    });
    QElapsedTimer watch;
    watch.start();
    while (watch.elapsed() < 60000 && !view->_completed) {
        pumpEvents(250);
        const double s = spread();
        worst = std::max(worst, s);
        sum += s;
        ++samples;
        over200 += s > 200 ? 1 : 0;
        over400 += s > 400 ? 1 : 0;
        const double main = view->playerFor(TeslaCamera::front)->position();
        leftSum += view->playerFor(TeslaCamera::leftRepeater)->position() - main;
        rightSum += view->playerFor(TeslaCamera::rightRepeater)->position() - main;
    }
    std::cout << "[DRIFT] samples=" << samples << " worst=" << worst << "ms mean=" << (samples ? sum / samples : 0)
              << "ms over200=" << over200 << " over400=" << over400 << " checks=" << checks
              << " worstAfterCheck=" << worstAfter << "ms survived=" << survived
              << " meanOffset left=" << (samples ? leftSum / samples : 0)
              << "ms right=" << (samples ? rightSum / samples : 0) << "ms\n";
    EXPECT_GT(checks, 15);
    EXPECT_EQ(survived, 0);
}

// Closed while its set-up waits for the first player's engine, which is held
// on the worker inside libmpv's initialisation: no further player is made,
// the one made goes with its engine once that is made, and the view reports
// nothing after its close.
TEST_F(MpvMultiCamTest, ClosedWhileItsSetUpAwaitsAnEngineLeavesNoPlayerAndReportsNothing) {
    ASSERT_TRUE(awaitQuietEngines());
    const int before = MpvPlayer::enginesAlive();
    MpvCallLog log;
    log.holdInitialisation();
    QList<QPointer<CamPlayer>> made;
    TeslaMultiCamView config;
    config.group = groupOf(u"2026-12-14_10-15-00"_s, 2);
    config.layout = TeslaClipLayout::frontRepeaters();
    config.onFinished = [this] { ++finished; };
    view = new TeslaMultiCamViewState(std::move(config), [&made](TeslaCamera camera) -> CamPlayer * {
        auto *player = new MpvCamPlayer(camera);
        made << player;
        return player;
    });
    view->start();
    ASSERT_TRUE(waitUntil([&] { return log.holding(); }, 20000));
    ASSERT_EQ(made.size(), 1);
    view->close();
    int reports = 0;
    QObject::connect(view, &TeslaMultiCamViewState::changed, view, [&reports] { ++reports; });
    log.release();
    EXPECT_TRUE(waitUntil(
        [&] {
            return std::all_of(made.begin(), made.end(), [](const QPointer<CamPlayer> &p) { return p.isNull(); }) &&
                   MpvPlayer::enginesAlive() == before;
        },
        20000))
        << MpvPlayer::enginesAlive() - before << " engines left";
    pumpEvents(300);
    EXPECT_EQ(made.size(), 1);
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(finished, 0);
    EXPECT_FALSE(view->_error);
    EXPECT_TRUE(view->_players.isEmpty());
}

// A change tears down completely before the next set-up starts: every old
// engine has ended (on the worker) before the first new one is made, and
// the UI thread made no call that waits for the engine's core (without
// pictures, not even the render context's).
TEST_F(MpvMultiCamTest, AChangeEndsEveryOldEngineBeforeTheNextIsMadeAndTheUiThreadWaitsForNone) {
    ASSERT_TRUE(awaitQuietEngines());
    open(groupOf(u"2026-12-14_10-20-00"_s, 20));
    ASSERT_EQ(view->_players.size(), 3);
    ASSERT_TRUE(waitUntil([&] { return view->_playing && view->_position > 300; }, 15000));
    MpvCallLog log;
    TeslaMultiCamView next = view->config();
    next.layout = TeslaClipLayout::single(TeslaCamera::leftRepeater);
    view->updateConfig(std::move(next));
    ASSERT_TRUE(waitUntil([&] { return (view->_ready && view->_players.size() == 1) || view->_error; }, 20000));
    ASSERT_FALSE(view->_error) << view->_error->toStdString();
    const std::vector<MpvCallLog::Entry> calls = log.entries();
    const auto firstMade = std::find_if(calls.begin(), calls.end(),
                                        [](const MpvCallLog::Entry &call) { return call.function == "mpv_create"; });
    ASSERT_NE(firstMade, calls.end());
    EXPECT_EQ(std::count_if(calls.begin(), firstMade,
                            [](const MpvCallLog::Entry &call) { return call.function == "mpv_terminate_destroy"; }),
              3);
    for (const MpvCallLog::Entry &call : calls)
        EXPECT_FALSE(call.uiThread && MpvCallLog::waitsForTheCore(call.function)) << call.function << "(" << call.what << ")";
}

}  // namespace

/*
 * Tests the view that plays several camera files of one recording in step: set-up, drift
 * correction, dragging, end of play, layout changes and closing. The fixture's make() hands the
 * view a factory that builds fake players and keeps a log for each in order of creation. Tests act
 * as the player backend by setting positions and emitting signals, then read what the view asked
 * for from the logs. Time comes from a fake clock, so after advancing it a test has to pump events
 * before timers and waiting coroutines show their effect.
 */
#include "playback/tesla_multi_cam_view_state.h"

#include "core/app_clock.h"
#include "core/broken_media.h"
#include "platform/keep_screen_on.h"
#include "playback/cam_player.h"
#include "support/fake_clock.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QPointer>

#include <gtest/gtest.h>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// What the view asked of one player, in order.
struct PlayerLog {
    // The log is shared by the fake and the test, so it can still be read after the view has
    // destroyed the player.
    TeslaCamera camera;
    bool muted = false;
    QString file;
    QList<double> seeks;
    int plays = 0;
    int pauses = 0;
    int stops = 0;
    int disposes = 0;
    bool destroyed = false;
};

// A player whose position the test sets; `open` takes `openDelayMs` on the
// application clock.
class FakeCamPlayer : public CamPlayer {
public:
    // The fake emits no signals of its own: play() or seek() is merely noted, and a test that
    // wants the view to react emits playingChanged or positionChanged itself.
    FakeCamPlayer(std::shared_ptr<PlayerLog> log, qint64 openDelayMs) : _log(std::move(log)), _delay(openDelayMs) {}
    ~FakeCamPlayer() override { _log->destroyed = true; }

    QCoro::Task<> open(QString file, bool muted) override {
        // Noted before the wait, so the log is filled in while the open is still under way. With a
        // delay of 0 the coroutine finishes without suspending.
        _log->file = file;
        _log->muted = muted;
        if (_delay > 0) co_await AppClock::sleep(_delay);
    }
    QCoro::Task<> play() override {
        ++_log->plays;
        co_return;
    }
    QCoro::Task<> pause() override {
        ++_log->pauses;
        co_return;
    }
    QCoro::Task<> seek(double ms) override {
        _log->seeks << ms;
        // The position follows the seek, as in a real player, so a corrected camera is no longer
        // off at the next drift check.
        pos = ms;
        co_return;
    }
    QCoro::Task<> stop() override {
        ++_log->stops;
        co_return;
    }
    QCoro::Task<> dispose() override {
        ++_log->disposes;
        co_return;
    }
    double position() const override { return pos; }
    QCoro::Task<QHash<QString, QString>> perf() override {
        // Has no "hw" entry, which is why the performance line shows "hw=-" for this player.
        co_return QHash<QString, QString>{{u"fps"_s, u"30.0"_s}, {u"dd"_s, u"0"_s}, {u"vd"_s, u"1"_s}};
    }
    QString engine() const override { return u"fake"_s; }

    double pos = 0;

private:
    std::shared_ptr<PlayerLog> _log;
    qint64 _delay;
};

TeslaClipGroup cameraGroupOf(const QString &stamp, const QList<TeslaCamera> &cameras, const QString &dir) {
    TeslaClipGroup group;
    group.stamp = stamp;
    // The recording is said to have every known camera, while `files` lists just the downloaded
    // ones. The view builds its "not downloaded" notice from that difference.
    for (const TeslaCamera camera : kTeslaCameras) group.cameras.insert(camera);
    for (const TeslaCamera camera : cameras)
        group.files.append({camera, dir + u"/"_s + stamp + u"-"_s + teslaCameraSuffix(camera) + u".mp4"_s});
    return group;
}

// Owns the view under test and the records of the players made for it. A test that needs a second
// view closes and deletes the first before it calls make() again, because make() overwrites the
// pointer.
class MultiCamViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        KeepScreenOn::resetForTests();
        // Takes the place of the platform call and completes at once, so no real screen lock is
        // touched.
        KeepScreenOn::backend = [](bool) -> QCoro::Task<QString> { co_return QString(); };
    }
    void TearDown() override {
        // Order matters: close first, then let time and events run so that pending stops and
        // disposals can finish, and delete last. The pointer is null if the test has already
        // deleted the view, and both steps allow for that.
        if (view) view->close();
        clock.advance(200);
        pumpEvents(10);
        delete view;
        KeepScreenOn::resetForTests();
    }

    TeslaMultiCamViewState *make(const TeslaClipGroup &group, const TeslaClipLayout &layout) {
        TeslaMultiCamView config;
        config.group = group;
        config.layout = layout;
        // Counts the reports, so that a test can tell one report from two.
        config.onFinished = [this] { ++finished; };
        // Runs when the view wants a player, not when the view is built. `logs` and `players` grow
        // together here, so the same index means the same player unless a test clears one of them.
        // The delay is read at this point too and so must be set before start().
        view = new TeslaMultiCamViewState(std::move(config), [this](TeslaCamera camera) -> CamPlayer * {
            auto log = std::make_shared<PlayerLog>();
            log->camera = camera;
            logs << log;
            auto *player = new FakeCamPlayer(log, openDelayMs);
            players << player;
            return player;
        });
        return view;
    }
    // Starts from the view's current config, so the callback stays and the group changes only when
    // one is passed. Without a group this is a mere change of arrangement, with one it is a new
    // recording.
    TeslaMultiCamView configWith(const TeslaClipLayout &layout, const TeslaClipGroup *group = nullptr) {
        TeslaMultiCamView config = view->config();
        config.layout = layout;
        if (group) config.group = *group;
        return config;
    }
    // The cast holds because the factory in make() creates no other kind of player.
    FakeCamPlayer *fake(TeslaCamera camera) { return static_cast<FakeCamPlayer *>(view->playerFor(camera)); }
    // An error ends the wait as well, since a failed set-up never becomes ready. A test must
    // therefore still check `_error` to know which of the two happened.
    bool readyNow() { return waitUntil([&] { return view->_ready || view->_error.has_value(); }, 5000); }

    TempHome home;
    FakeClock clock;
    qint64 openDelayMs = 0;
    // Becomes null by itself when a test deletes the view, which keeps TearDown from deleting it
    // twice.
    QPointer<TeslaMultiCamViewState> view;
    QList<std::shared_ptr<PlayerLog>> logs;
    // An entry turns null when its player is destroyed, so the list also tells who is still alive.
    QList<QPointer<FakeCamPlayer>> players;
    int finished = 0;
    // Nothing exists under this path. The view still opens such files without error or notice, so
    // an absent file is not taken for an incomplete one.
    const QString dir = u"/nonexistent-multicam"_s;
};

// In the order in which the view creates the players, so logs[0] is the front camera, logs[1] the
// left one and logs[2] the right one.
const QList<TeslaCamera> kTeslaMultiCamViewStateFrontTrio = {TeslaCamera::front, TeslaCamera::leftRepeater,
                                                             TeslaCamera::rightRepeater};

TEST_F(MultiCamViewTest, OpensEveryCameraPausedWithSoundOnlyOnTheMainOneAndStartsThemTogether) {
    make(cameraGroupOf(u"2026-12-14_10-00-00"_s, kTeslaMultiCamViewStateFrontTrio, dir),
         TeslaClipLayout::frontRepeaters())
        ->start();
    ASSERT_TRUE(readyNow());
    ASSERT_EQ(logs.size(), 3);
    EXPECT_EQ(logs[0]->camera, TeslaCamera::front);
    EXPECT_FALSE(logs[0]->muted);
    EXPECT_TRUE(logs[1]->muted);
    EXPECT_TRUE(logs[2]->muted);
    // Opening leaves a player paused; the single play() comes from the common start once the
    // set-up is through.
    for (const auto &log : logs) EXPECT_EQ(log->plays, 1);
    EXPECT_FALSE(view->_error);
    EXPECT_FALSE(view->_notice);
}

struct DriftRow {
    double offsetMs;
    bool corrected;
};

TEST_F(MultiCamViewTest, SeeksOnlyACameraStrictlyMoreThan400MsOffAtTheNextCheck) {
    // The difference is cut to whole milliseconds before it is compared: 400.9 becomes 400 and
    // passes, 401 is above the limit. The sign makes no difference.
    const DriftRow rows[] = {{400, false}, {400.9, false}, {-400.9, false}, {401, true}, {-401, true}, {1000, true}};
    for (const DriftRow &row : rows) {
        SCOPED_TRACE(row.offsetMs);
        // The rows share one fixture, so old logs must go for the indexes to start at 0 again.
        logs.clear();
        make(cameraGroupOf(u"2026-12-14_10-00-00"_s, kTeslaMultiCamViewStateFrontTrio, dir),
             TeslaClipLayout::frontRepeaters())
            ->start();
        ASSERT_TRUE(readyNow());
        // The fraction shows where the cut happens. With 400.9 added the left camera stands at
        // 10401.15; cutting both positions first would give 10401 - 10000 = 401 and a seek that
        // the row forbids.
        fake(TeslaCamera::front)->pos = 10000.25;
        fake(TeslaCamera::leftRepeater)->pos = 10000.25 + row.offsetMs;
        fake(TeslaCamera::rightRepeater)->pos = 10000.25;
        // One millisecond short of the three-second check nothing may have moved yet; the next
        // millisecond triggers it.
        clock.advance(2999);
        pumpEvents();
        EXPECT_TRUE(logs[1]->seeks.isEmpty());
        clock.advance(1);
        pumpEvents();
        if (row.corrected) {
            ASSERT_EQ(logs[1]->seeks.size(), 1);
            // The target is the main camera's exact position, fraction included. The main camera
            // itself is not moved.
            EXPECT_DOUBLE_EQ(logs[1]->seeks[0], 10000.25);
        } else {
            EXPECT_TRUE(logs[1]->seeks.isEmpty());
        }
        EXPECT_TRUE(logs[0]->seeks.isEmpty());
        EXPECT_TRUE(logs[2]->seeks.isEmpty());
        // Closed and given time before the delete, as in TearDown, so that nothing of this row
        // runs on into the next.
        view->close();
        clock.advance(100);
        pumpEvents();
        delete view;
    }
}

TEST_F(MultiCamViewTest, WithoutTheMainCameraTheFirstSideDrivesTheClockAndNothingIsCorrected) {
    make(cameraGroupOf(u"2026-12-14_10-00-00"_s, {TeslaCamera::leftRepeater, TeslaCamera::rightRepeater}, dir),
         TeslaClipLayout::frontRepeaters())
        ->start();
    ASSERT_TRUE(readyNow());
    EXPECT_EQ(view->_notice.value_or(QString()), u"未下载: 前"_s);
    // With the front file missing, the first side camera supplies the position. It stays muted,
    // however, as the sound belongs to the layout's main camera.
    EXPECT_EQ(view->_mainPlayer(), view->playerFor(TeslaCamera::leftRepeater));
    EXPECT_TRUE(logs[0]->muted && logs[1]->muted);
    fake(TeslaCamera::leftRepeater)->pos = 5000;
    // 4000 ms apart, ten times the limit, so a running correction could not miss it during the
    // three check periods below.
    fake(TeslaCamera::rightRepeater)->pos = 9000;
    emit fake(TeslaCamera::leftRepeater)->positionChanged(5000);
    EXPECT_EQ(view->_position, 5000);
    clock.advance(9000);
    pumpEvents();
    EXPECT_TRUE(logs[0]->seeks.isEmpty());
    EXPECT_TRUE(logs[1]->seeks.isEmpty());
}

TEST_F(MultiCamViewTest, ADragHoldsTheClockAndTheCorrectionUntilItEnds) {
    make(cameraGroupOf(u"2026-12-14_10-00-00"_s, kTeslaMultiCamViewStateFrontTrio, dir),
         TeslaClipLayout::frontRepeaters())
        ->start();
    ASSERT_TRUE(readyNow());
    fake(TeslaCamera::front)->pos = 2000;
    // 2000 ms off the front camera, which would bring a seek at the next check if no drag were
    // under way.
    fake(TeslaCamera::rightRepeater)->pos = 4000;
    view->dragStart();
    view->dragTo(30000.4);
    // A position report during the drag must not pull the clock back from where the finger is: it
    // stays at 30000, rounded from 30000.4.
    emit fake(TeslaCamera::front)->positionChanged(2100);
    EXPECT_EQ(view->_position, 30000);
    clock.advance(3000);
    pumpEvents();
    EXPECT_TRUE(logs[2]->seeks.isEmpty());
    runTask(view->dragEnd(30000.6));
    EXPECT_FALSE(view->_seeking);
    // The release seeks all three cameras to the same rounded target, 30000.6 to 30001. The single
    // entry also shows that no correction slipped in before it.
    for (const auto &log : logs) EXPECT_EQ(log->seeks, QList<double>{30001});
}

TEST_F(MultiCamViewTest, TheEndIsReportedOnceAndTheMainErrorReplacesTheGrid) {
    make(cameraGroupOf(u"2026-12-14_10-00-00"_s, kTeslaMultiCamViewStateFrontTrio, dir),
         TeslaClipLayout::frontRepeaters())
        ->start();
    ASSERT_TRUE(readyNow());
    // A side camera may run out early without ending the view; the report waits for the main one,
    // and its repeated signal adds nothing.
    emit fake(TeslaCamera::leftRepeater)->completed();
    EXPECT_EQ(finished, 0);
    emit fake(TeslaCamera::front)->completed();
    emit fake(TeslaCamera::front)->completed();
    EXPECT_EQ(finished, 1);
    // The failure of a side camera leaves the grid in place. An error of the main one takes over,
    // and this player text is translated into the general message for broken files.
    emit fake(TeslaCamera::rightRepeater)->errorOccurred(u"side failed"_s);
    EXPECT_FALSE(view->_error);
    emit fake(TeslaCamera::front)->errorOccurred(u"moov atom not found"_s);
    EXPECT_EQ(view->_error.value_or(QString()), brokenMediaMessage());
}

// Play after the main camera's end starts every camera again from the
// start, and that play's end is reported too; play after a drag back from
// the end goes on from where the drag left it.
TEST_F(MultiCamViewTest, PlayAtTheEndStartsEveryCameraAgainFromTheStart) {
    make(cameraGroupOf(u"2026-12-14_10-00-00"_s, kTeslaMultiCamViewStateFrontTrio, dir),
         TeslaClipLayout::frontRepeaters())
        ->start();
    ASSERT_TRUE(readyNow());
    emit fake(TeslaCamera::front)->durationChanged(60000);
    emit fake(TeslaCamera::front)->playingChanged(true);
    // The last reported position may fall short of the duration, here by 40 ms, and play must
    // still start over.
    emit fake(TeslaCamera::front)->positionChanged(59960);
    emit fake(TeslaCamera::front)->playingChanged(false);
    emit fake(TeslaCamera::front)->completed();
    ASSERT_EQ(finished, 1);
    // Set-up has already counted one play on each log; from 0 the next count belongs to the toggle
    // alone.
    for (const auto &log : logs) log->plays = 0;
    runTask(view->_togglePlay());
    for (const auto &log : logs) {
        EXPECT_EQ(log->seeks, QList<double>{0}) << teslaCameraSuffix(log->camera).toStdString();
        EXPECT_EQ(log->plays, 1);
    }
    EXPECT_EQ(view->_position, 0);
    emit fake(TeslaCamera::front)->playingChanged(true);
    emit fake(TeslaCamera::front)->positionChanged(59960);
    emit fake(TeslaCamera::front)->playingChanged(false);
    emit fake(TeslaCamera::front)->completed();
    // The report is made once per run, not once per view: starting over allows it again.
    EXPECT_EQ(finished, 2);

    // From the end back to 30 s: play goes on from there.
    view->dragStart();
    view->dragTo(30000);
    runTask(view->dragEnd(30000));
    // The release of the drag has itself sought to 30000. Clearing that shows that the toggle
    // seeks once more, which brings all cameras to the same point before they play.
    for (const auto &log : logs) log->seeks.clear();
    runTask(view->_togglePlay());
    for (const auto &log : logs) EXPECT_EQ(log->seeks, QList<double>{30000});
    EXPECT_EQ(view->_position, 30000);
}

TEST_F(MultiCamViewTest, TheMainPlayerHoldsTheScreenAwakeWhilePlaying) {
    make(cameraGroupOf(u"2026-12-14_10-00-00"_s, kTeslaMultiCamViewStateFrontTrio, dir),
         TeslaClipLayout::frontRepeaters())
        ->start();
    ASSERT_TRUE(readyNow());
    emit fake(TeslaCamera::front)->playingChanged(true);
    pumpEvents();
    EXPECT_TRUE(view->_playing);
    // The hold is entered under the view's own tag. Closing the view while it plays has to remove
    // it, or the screen would stay on with nothing playing.
    EXPECT_TRUE(KeepScreenOn::_holders.contains(view->screenTag()));
    EXPECT_TRUE(view->screenTag().startsWith(u"playback:"_s));
    view->close();
    pumpEvents();
    EXPECT_FALSE(KeepScreenOn::_holders.contains(view->screenTag()));
}

TEST_F(MultiCamViewTest, AnArrangementChangeResumesWhereItWasAndANewRecordingStartsAtZero) {
    make(cameraGroupOf(u"2026-12-14_10-00-00"_s, kTeslaMultiCamViewStateFrontTrio, dir),
         TeslaClipLayout::frontRepeaters())
        ->start();
    ASSERT_TRUE(readyNow());
    // The resume point is the position last reported by signal, not the fake's own `pos`, which is
    // still 0 here.
    emit fake(TeslaCamera::front)->positionChanged(12500);
    view->updateConfig(configWith(TeslaClipLayout::single(TeslaCamera::leftRepeater)));
    // The old players are gone at once: not ready until the new one opens.
    EXPECT_FALSE(view->_ready);
    EXPECT_TRUE(view->_players.isEmpty());
    clock.advance(80);
    ASSERT_TRUE(waitUntil([&] { return view->_ready && logs.size() == 4; }));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(logs[i]->stops, 1);
        EXPECT_EQ(logs[i]->disposes, 1);
    }
    EXPECT_EQ(logs[3]->camera, TeslaCamera::leftRepeater);
    EXPECT_EQ(logs[3]->seeks, QList<double>{12500});
    // In the single layout the left camera is the main one, so the side that was muted in the trio
    // now carries the sound.
    EXPECT_FALSE(logs[3]->muted);
    EXPECT_EQ(view->_position, 12500);

    const TeslaClipGroup next = cameraGroupOf(u"2026-12-14_10-01-00"_s, kTeslaMultiCamViewStateFrontTrio, dir);
    view->updateConfig(configWith(TeslaClipLayout::single(TeslaCamera::leftRepeater), &next));
    clock.advance(80);
    ASSERT_TRUE(waitUntil([&] { return view->_ready && logs.size() == 5; }));
    // The layout is the same and only the recording differs, so the earlier 12500 must not carry
    // over. The start at zero needs no seek.
    EXPECT_TRUE(logs[4]->seeks.isEmpty());
    EXPECT_EQ(view->_position, 0);
}

TEST_F(MultiCamViewTest, SwitchingFromATrioWithAMissingCameraToOneDownloadedCameraClearsTheNotice) {
    make(cameraGroupOf(u"2026-12-14_10-00-00"_s, {TeslaCamera::front, TeslaCamera::leftRepeater}, dir),
         TeslaClipLayout::frontRepeaters())
        ->start();
    ASSERT_TRUE(readyNow());
    EXPECT_EQ(view->_notice.value_or(QString()), u"未下载: 右后"_s);
    view->updateConfig(configWith(TeslaClipLayout::single(TeslaCamera::front)));
    clock.advance(80);
    // Two players of the first arrangement and one of the second. The front camera gets a new
    // player although it was already open.
    ASSERT_TRUE(waitUntil([&] { return view->_ready && logs.size() == 3; }));
    EXPECT_FALSE(view->_notice);
}

TEST_F(MultiCamViewTest, TwoArrangementChangesWithinOneSetUpLeaveOnlyTheNewerPlayersAndNoError) {
    openDelayMs = 100;
    make(cameraGroupOf(u"2026-12-14_10-00-00"_s, kTeslaMultiCamViewStateFrontTrio, dir),
         TeslaClipLayout::frontRepeaters())
        ->start();
    // The first set-up is opening its second camera.
    ASSERT_TRUE(waitUntil([&] { return logs.size() == 1; }));
    // Players are opened one after another: the second is not created until the first has used up
    // its 100 ms.
    clock.advance(100);
    ASSERT_TRUE(waitUntil([&] { return logs.size() == 2; }));
    // A tile tap and straight back, both while that open is under way.
    view->updateConfig(configWith(TeslaClipLayout::single(TeslaCamera::leftRepeater)));
    view->updateConfig(configWith(TeslaClipLayout::frontRepeaters()));
    // Small steps let each finished open start the next one and its new delay. The 40 rounds cover
    // 800 ms, well beyond three opens of 100 ms.
    for (int i = 0; i < 40 && !view->_ready; ++i) {
        clock.advance(20);
        pumpEvents(2);
    }
    ASSERT_TRUE(view->_ready);
    EXPECT_FALSE(view->_error);
    ASSERT_EQ(view->_players.size(), 3);
    QList<TeslaCamera> cameras;
    for (const auto &entry : view->_players) cameras << entry.first;
    EXPECT_EQ(cameras, kTeslaMultiCamViewStateFrontTrio);
    // The players of the overtaken set-up and of the one-camera view were
    // stopped and destroyed; only the newest three live.
    clock.advance(200);
    pumpEvents(20);
    int alive = 0;
    for (const auto &player : players) alive += player ? 1 : 0;
    EXPECT_EQ(alive, 3);
    // The index in `players` leads to the matching log, since both lists were filled together. A
    // player on show must not have been disposed.
    for (const auto &entry : view->_players) EXPECT_EQ(logs[players.indexOf(static_cast<FakeCamPlayer *>(entry.second))]->disposes, 0);
    for (qsizetype i = 0; i < logs.size(); ++i)
        if (!players[i]) {
            // At least one, as this test leaves room for more than one dispose() on an overtaken
            // player.
            EXPECT_GE(logs[i]->disposes, 1) << i;
        }
}

TEST_F(MultiCamViewTest, ClosingDuringSetUpMakesNoFurtherPlayerAndCallsNothing) {
    openDelayMs = 100;
    make(cameraGroupOf(u"2026-12-14_10-00-00"_s, kTeslaMultiCamViewStateFrontTrio, dir),
         TeslaClipLayout::frontRepeaters())
        ->start();
    ASSERT_TRUE(waitUntil([&] { return logs.size() == 1; }));
    int changes = 0;
    // Connected after the first player exists, so changes during the start are not counted; what
    // is left to count can come only from the closing or later.
    QObject::connect(view, &TeslaMultiCamViewState::changed, [&] { ++changes; });
    view->close();
    // Longer than three opens of 100 ms, so a set-up that ignored the close would have created the
    // other players by now.
    clock.advance(500);
    pumpEvents(20);
    EXPECT_EQ(logs.size(), 1);
    EXPECT_EQ(logs[0]->plays, 0);
    EXPECT_EQ(logs[0]->disposes, 1);
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(view->_error);
}

TEST_F(MultiCamViewTest, NoDownloadedCameraAndOnlyIncompleteFilesAreErrors) {
    // The one downloaded camera is not part of this layout, so there is nothing to show.
    make(cameraGroupOf(u"2026-12-14_10-00-00"_s, {TeslaCamera::back}, dir), TeslaClipLayout::frontRepeaters())->start();
    ASSERT_TRUE(readyNow());
    EXPECT_EQ(view->_error.value_or(QString()), u"这个时间片还没有下载任何镜头"_s);
    view->close();
    delete view;

    // An MP4 whose writer was cut off: media data but no movie header.
    const QString broken = home.temp() + u"/cut"_s;
    QDir().mkpath(broken);
    TeslaClipGroup group = cameraGroupOf(u"2026-12-14_10-00-00"_s, kTeslaMultiCamViewStateFrontTrio, broken);
    for (const auto &[camera, file] : group.files) {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(QByteArray::fromHex("0000000c6d64617400000000"));
    }
    make(group, TeslaClipLayout::frontRepeaters())->start();
    ASSERT_TRUE(readyNow());
    EXPECT_EQ(view->_error.value_or(QString()), brokenMediaMessage());
    view->close();
    delete view;

    // Only the right camera cut off: named in the notice, after the missing one.
    group.files.removeAt(1);
    group.files[0].second = dir + u"/whole-front.mp4"_s;
    make(group, TeslaClipLayout::frontRepeaters())->start();
    ASSERT_TRUE(readyNow());
    EXPECT_FALSE(view->_error);
    EXPECT_EQ(view->_notice.value_or(QString()), u"未下载: 左后 · 文件不完整: 右后"_s);
    EXPECT_EQ(view->_players.size(), 1);
}

TEST_F(MultiCamViewTest, ThePerformanceLineNamesEveryPlayer) {
    make(cameraGroupOf(u"2026-12-14_10-00-00"_s, kTeslaMultiCamViewStateFrontTrio, dir),
         TeslaClipLayout::frontRepeaters())
        ->start();
    ASSERT_TRUE(readyNow());
    emit fake(TeslaCamera::front)->playingChanged(true);
    fake(TeslaCamera::front)->pos = 1000;
    clock.advance(5000);
    pumpEvents();
    fake(TeslaCamera::front)->pos = 6000;
    clock.advance(5000);
    pumpEvents();
    EXPECT_EQ(view->_perfLastPos, 6000);
    // The first line has no earlier position to compare with, so its speed is a dash.
    EXPECT_TRUE(printed(u"[MCAM-PERF] layout=前视 n=3 playing=true engine=fake pos=1000ms speed=- front=30.0fps dd=0 "
                        u"vd=1 hw=- left_repeater=30.0fps dd=0 vd=1 hw=- right_repeater=30.0fps dd=0 vd=1 hw=-"_s));
    // The speed is media time over clock time between two lines: (6000 - 1000) / 5000 = 1.00.
    EXPECT_TRUE(printed(u"engine=fake pos=6000ms speed=1.00 front="_s));
}

TEST(MultiCamClock, MinutesAreNotLimitedTo59) {
    // 3725 seconds are 62 minutes and 5 seconds; minutes run on past 59 because there is no hours
    // field. In the next row the 400 ms left over are not shown.
    EXPECT_EQ(TeslaMultiCamViewState::formatClock(3725000), u"62:05"_s);
    EXPECT_EQ(TeslaMultiCamViewState::formatClock(65400), u"01:05"_s);
    EXPECT_EQ(TeslaMultiCamViewState::formatClock(0), u"00:00"_s);
}

}  // namespace

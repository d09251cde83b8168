#include "screens/player/media_group_playback_page.h"
#include "screens/player/tesla_car_direction_cell.h"
#include "screens/player/tesla_multi_cam_view_widget.h"
#include "screens/player/zoom_views.h"

#include "core/app_clock.h"
#include "core/l10n.h"
#include "playback/cam_player.h"
#include "platform/keep_screen_on.h"
#include "playback/media_group_playback_layout.h"
#include "screens/home/home_shell.h"
#include "screens/player/mpv_video_surface.h"
#include "screens/widgets/navigator.h"
#include "support/focus_walk.h"
#include "support/media_tools.h"
#include "support/screen_shot.h"
#include "support/task_runner.h"
#include "support/temp_home.h"
#include "support/text_fit.h"
#include "support/touch_fingers.h"

#include <QLabel>
#include <QFile>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QHash>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSet>
#include <QSlider>
#include <QTest>
#include <QToolButton>
#include <QVariantAnimation>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace Qt::Literals::StringLiterals;
using C = TeslaCamera;

namespace {

// A player without an engine: opens at once, reports what the test emits.
class StillCamPlayer : public CamPlayer {
public:
    QCoro::Task<> open(QString, bool) override { co_return; }
    QCoro::Task<> play() override { co_return; }
    QCoro::Task<> pause() override { co_return; }
    QCoro::Task<> seek(double) override { co_return; }
    QCoro::Task<> stop() override { co_return; }
    QCoro::Task<> dispose() override { co_return; }
    double position() const override { return 0; }
    QCoro::Task<QHash<QString, QString>> perf() override { co_return QHash<QString, QString>{}; }
    QString engine() const override { return u"still"_s; }
};

CamPlayer *stillPlayer(TeslaCamera) { return new StillCamPlayer; }

// A player whose stop takes until the test lets it end, and that tells the
// test when it is disposed.
class SlowStoppingCamPlayer : public StillCamPlayer {
public:
    SlowStoppingCamPlayer(std::shared_ptr<bool> stopEnds, std::function<void()> onDispose)
        : _stopEnds(std::move(stopEnds)), _onDispose(std::move(onDispose)) {}
    QCoro::Task<> stop() override {
        const std::shared_ptr<bool> ends = _stopEnds;
        while (!*ends) co_await AppClock::sleep(5);
    }
    QCoro::Task<> dispose() override {
        if (_onDispose) _onDispose();
        co_return;
    }

private:
    std::shared_ptr<bool> _stopEnds;
    std::function<void()> _onDispose;
};

TeslaClipGroup groupOf(const QString &stamp, const QList<TeslaCamera> &cameras) {
    TeslaClipGroup group;
    group.stamp = stamp;
    for (const TeslaCamera camera : kTeslaCameras) group.cameras.insert(camera);
    for (const TeslaCamera camera : cameras)
        group.files.append({camera, u"/nonexistent-multicam/"_s + stamp + u"-"_s + teslaCameraSuffix(camera) + u".mp4"_s});
    return group;
}

// Two seconds of one camera, each camera with its own moving pattern, for
// playing to the end with real players.
QString endingCameraFile(const QString &stamp, TeslaCamera camera) {
    const QString path = media::workDir() + u"/"_s + stamp + u"-"_s + teslaCameraSuffix(camera) + u".mp4"_s;
    if (QFile::exists(path)) return path;
    const QString source = camera == TeslaCamera::front ? u"testsrc2"_s : u"testsrc"_s;
    const media::ToolRun run = media::runTool(
        u"ffmpeg"_s, {u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s, source + u"=size=320x240:rate=25"_s,
                      u"-frames:v"_s, u"50"_s, u"-c:v"_s, u"libx264"_s, u"-preset"_s, u"ultrafast"_s, u"-g"_s,
                      u"25"_s, u"-pix_fmt"_s, u"yuv420p"_s, path + u".part.mp4"_s});
    return run.ok() && QFile::rename(path + u".part.mp4"_s, path) ? path : QString();
}

// A picture of a test pattern: many colours, where an empty or a blank one
// has one.
bool tileShowsAPicture(const QImage &image) {
    if (image.isNull()) return false;
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 6)
        for (int x = 0; x < image.width(); x += 6) colours.insert(image.pixel(x, y) & 0xF0F0F0);
    return colours.size() >= 8;
}

const QList<C> kAllSix = {C::front, C::back, C::leftRepeater, C::rightRepeater, C::leftPillar, C::rightPillar};

// What a part of the screen shows, as drawn there over what lies below it.
QImage shownOn(QWidget *root, const QWidget *part) {
    return root->grab(QRect(part->mapTo(root, QPoint(0, 0)), part->size())).toImage();
}

// The most common colour of an image: the background a drawing sits on.
QRgb backgroundOf(const QImage &image) {
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y) | 0xFF000000];
    QRgb most = 0;
    int best = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > best) {
            most = it.key();
            best = it.value();
        }
    return most;
}

// The pixels that stand out from the image's background.
QList<QPoint> standingOut(const QImage &image) {
    const int ground = qGray(backgroundOf(image));
    QList<QPoint> points;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (std::abs(qGray(image.pixel(x, y)) - ground) > 80) points << QPoint(x, y);
    return points;
}

struct CellRow {
    const char *name;
    TeslaClipLayout layout;
    QSizeF size;
    QList<std::pair<MultiCamCell::Kind, QRectF>> cells;
};

TEST(MultiCamGrid, CellsOfEachArrangement) {
    using K = MultiCamCell::Kind;
    // 552 wide: 548 of flex, 10 per unit; 302 high: 200 for the main tile, 100 for the side row.
    const CellRow rows[] = {
        {"front trio", TeslaClipLayout::frontRepeaters(), {552, 302},
         {{K::tile, {0, 0, 552, 200}}, {K::tile, {0, 202, 249.0909, 100}}, {K::car, {251.0909, 202, 49.8182, 100}},
          {K::tile, {302.9091, 202, 249.0909, 100}}}},
        {"rear trio, main below", TeslaClipLayout::rear(), {552, 302},
         {{K::tile, {0, 102, 552, 200}}, {K::tile, {0, 0, 249.0909, 100}}, {K::car, {251.0909, 0, 49.8182, 100}},
          {K::tile, {302.9091, 0, 249.0909, 100}}}},
        {"one camera", TeslaClipLayout::single(C::back), {400, 300}, {{K::tile, {0, 0, 400, 300}}}},
        {"Li main view", TeslaClipLayout::liMain(), {400, 300}, {{K::tile, {0, 0, 400, 300}}}},
        {"Li all views, 2x2", TeslaClipLayout::liAll(), {402, 302},
         {{K::tile, {0, 0, 200, 150}}, {K::tile, {202, 0, 200, 150}}, {K::tile, {0, 152, 200, 150}},
          {K::tile, {202, 152, 200, 150}}}},
    };
    for (const CellRow &row : rows) {
        SCOPED_TRACE(row.name);
        const QList<MultiCamCell> cells = multiCamGridCells(row.layout, row.size);
        ASSERT_EQ(cells.size(), row.cells.size());
        for (qsizetype i = 0; i < cells.size(); ++i) {
            EXPECT_EQ(cells[i].kind, row.cells[i].first) << i;
            EXPECT_NEAR(cells[i].rect.x(), row.cells[i].second.x(), 0.001) << i;
            EXPECT_NEAR(cells[i].rect.y(), row.cells[i].second.y(), 0.001) << i;
            EXPECT_NEAR(cells[i].rect.width(), row.cells[i].second.width(), 0.001) << i;
            EXPECT_NEAR(cells[i].rect.height(), row.cells[i].second.height(), 0.001) << i;
        }
    }
    // The car cell is 5 to each side tile's 25; the main tile twice the side row.
    const QList<MultiCamCell> trio = multiCamGridCells(TeslaClipLayout::frontRepeaters(), {1104, 602});
    EXPECT_NEAR(trio[1].rect.width() / trio[2].rect.width(), 5.0, 1e-9);
    EXPECT_NEAR(trio[0].rect.height() / trio[1].rect.height(), 2.0, 1e-9);
    // A camera list of three leaves the fourth cell black.
    TeslaClipLayout three = TeslaClipLayout::liAll();
    three.cameraList->removeLast();
    const QList<MultiCamCell> cells = multiCamGridCells(three, {402, 302});
    ASSERT_EQ(cells.size(), 4);
    EXPECT_EQ(cells[3].kind, K::black);
    EXPECT_FALSE(cells[3].camera);
}

TEST(CarDirectionCell, ScaleTapPointAndPress) {
    struct Row {
        QSizeF size;
        double scale;
        QPointF tap;
    };
    const Row rows[] = {
        {{140, 240}, 0.98, {70, 120 + 16 * 0.98}},
        {{280, 240}, 0.98, {140, 120 + 16 * 0.98}},   // wide and low: the height decides
        {{70, 480}, 0.49, {35, 240 + 16 * 0.49}},     // narrow: the width decides
        {{0, 240}, 0, {0, 120}},
    };
    for (const Row &row : rows) {
        EXPECT_NEAR(CarDirectionPainter::scaleFor(row.size), row.scale, 1e-9);
        EXPECT_NEAR(CarDirectionPainter::toCell(row.size).x(), row.tap.x(), 1e-9);
        EXPECT_NEAR(CarDirectionPainter::toCell(row.size).y(), row.tap.y(), 1e-9);
    }
    struct Press {
        double t;
        double p;
    };
    // Down in 0.3 s (ease-in), held to 0.45 s, up by 0.75 s (ease-out), then lifted.
    const Press presses[] = {{0, 0}, {0.15, 0.31535}, {0.3, 1}, {0.4, 1}, {0.45, 1}, {0.6, 0.31535}, {0.75, 0}, {0.9, 0}};
    for (const Press &press : presses)
        EXPECT_NEAR(TeslaCarDirectionCell::_pressAt(press.t), press.p, 2e-4) << press.t;
    // Slower than a straight line at the start of the press and at the start
    // of the lift: ease-in starts slowly, ease-out leaves quickly.
    EXPECT_LT(TeslaCarDirectionCell::_pressAt(0.1), 0.1 / 0.3);
    EXPECT_LT(TeslaCarDirectionCell::_pressAt(0.5), 1 - 0.05 / 0.3);

    // The ripple: from radius 4 s at the press to 24 s, gone after 0.95.
    EXPECT_EQ(TapRipplePainter({0, 0}, 0.29, 1).radius(), 0);
    EXPECT_NEAR(TapRipplePainter({0, 0}, 0.3, 2).radius(), 8, 1e-9);
    EXPECT_NEAR(TapRipplePainter({0, 0}, 0.95, 2).radius(), 48, 1e-9);
    EXPECT_NEAR(TapRipplePainter({0, 0}, 0.3, 2).alpha(), 0.8, 1e-9);
    EXPECT_EQ(TapRipplePainter({0, 0}, 0.96, 2).radius(), 0);
    EXPECT_EQ(TapRipplePainter({0, 0}, 0.5, 0).radius(), 0);
}

TEST(CarDirectionCell, BeamsFollowRearWithoutRestartingTheHand) {
    TeslaCarDirectionCell cell(false);
    cell.resize(140, 240);
    EXPECT_TRUE(cell.running());
    const auto beamAt = [&](int y) {
        const QImage image = cell.grab().toImage();
        return QColor(image.pixel(70, y)).blue();
    };
    cell.freezeAt(0.0);
    // The front beams lie above the car (design y 23 to 75), the rear ones below it.
    const int frontY = int(120 - (116 - 60) * 0.98);
    const int rearY = int(120 + (200 - 116) * 0.98);
    EXPECT_GT(beamAt(frontY), 60);
    EXPECT_LT(beamAt(rearY), 20);
    cell.setRear(true);
    EXPECT_GT(beamAt(rearY), 60);
    EXPECT_LT(beamAt(frontY), 20);
    TeslaCarDirectionCell zero(true);
    zero.resize(0, 240);
    zero.repaint();  // nothing drawn, nothing fails
}

// The regions of the paint events a widget receives.
class PaintLog : public QObject {
public:
    QList<QRegion> regions;

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint) regions.append(static_cast<QPaintEvent *>(event)->region());
        return false;
    }
};

// What a top-level widget's window holds as its paints left it, without
// painting it again.
QImage windowContents(QWidget &window) {
    return window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

// How many pixels of two pictures of one size differ.
int pixelsApart(const QImage &a, const QImage &b) {
    if (a.size() != b.size()) return -1;
    int apart = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) apart += a.pixel(x, y) != b.pixel(x, y);
    return apart;
}

TEST(CarDirectionCell, TheCarIsDrawnOncePerSideAndATickRepaintsOnlyTheHand) {
    const QSize size(140, 240);
    TeslaCarDirectionCell cell(false);
    cell.resize(size);
    cell.freezeAt(0.9);
    cell.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&cell));
    pumpEvents(5);
    EXPECT_EQ(cell.carLayerRenders(), 1);
    // The most the hand and the ripple reach: the glyph's box of 52 s with
    // its fingertip on the tap point, lifted 8 s, its shadow 3 s around it;
    // the ripple's widest ring, of radius 24 s and width 2.5 s. A pixel more
    // for the soft edges.
    const double s = CarDirectionPainter::scaleFor(size);
    const QPointF tap = CarDirectionPainter::toCell(size);
    const QRectF hand(tap.x() - 23.0 / 48 * 52 * s - 3 * s, tap.y() - 11.0 / 48 * 52 * s - 8 * s - 3 * s, 58 * s,
                      66 * s);
    const double ring = 24 * s + 1.25 * s;
    const QRectF ripple(tap - QPointF(ring, ring), QSizeF(2 * ring, 2 * ring));
    const QRect reach = (hand | ripple).toAlignedRect().adjusted(-2, -2, 2, 2);
    ASSERT_LT(reach.width() * reach.height(), size.width() * size.height() / 3);

    PaintLog log;
    cell.installEventFilter(&log);
    int ticksPainted = 0;
    // A tick every 60 Hz frame for a cycle and more, then the jumps of a
    // loop that stalled.
    QList<int> ticks;
    for (int ms = 900; ms < 2100; ms += 16) ticks << ms % 1000;
    ticks << 0 << 300 << 750 << 500 << 900 << 350 << 100 << 960 << 600 << 0;
    for (const int ms : std::as_const(ticks)) {
        SCOPED_TRACE(ms);
        const double before = cell.progress();
        cell.freezeAt(ms / 1000.0);
        const double after = cell.progress();
        pumpEvents();
        for (const QRegion &region : std::as_const(log.regions)) {
            EXPECT_TRUE(reach.contains(region.boundingRect())) << region.boundingRect().x() << ","
                                                               << region.boundingRect().y();
            EXPECT_TRUE((region - (QRegion(cell.handLayerBox(before)) + cell.handLayerBox(after))).isEmpty());
        }
        ticksPainted += !log.regions.isEmpty();
        log.regions.clear();
        // What the ticks left on screen is what a whole repaint draws.
        EXPECT_EQ(pixelsApart(windowContents(cell), cell.grab().toImage().convertToFormat(QImage::Format_RGB32)), 0);
        log.regions.clear();
    }
    // The hand rests lifted and the ripple is gone only in the last 0.05 s.
    EXPECT_GE(ticksPainted, 65);
    EXPECT_EQ(cell.carLayerRenders(), 1);

    // Each turn to the other trio draws the car once, whatever the ticks.
    for (const bool rear : {true, false, true}) {
        cell.setRear(rear);
        pumpEvents();
        for (int ms = 0; ms < 200; ms += 16) cell.freezeAt(ms / 1000.0);
        pumpEvents();
    }
    EXPECT_EQ(cell.carLayerRenders(), 4);
    EXPECT_EQ(pixelsApart(windowContents(cell), cell.grab().toImage().convertToFormat(QImage::Format_RGB32)), 0);
    // A new size draws it again, once.
    cell.resize(160, 260);
    pumpEvents();
    cell.freezeAt(0.3);
    pumpEvents();
    EXPECT_EQ(cell.carLayerRenders(), 5);
}

TEST(CarDirectionCell, Screenshots) {
    // Both trios at the points of the cycle where the hand and the ripple
    // differ: lifted, going down, pressed, rising with the ripple, lifted
    // with the ripple fading.
    const double ticks[] = {0.0, 0.15, 0.3, 0.4, 0.6, 0.8};
    const QSize cellSize(140, 240);
    QImage sheet(QSize(cellSize.width() * 6 + 5 * 4, cellSize.height() * 2 + 4), QImage::Format_RGB32);
    sheet.fill(Qt::darkGray);
    QPainter painter(&sheet);
    for (int row = 0; row < 2; ++row)
        for (int i = 0; i < 6; ++i) {
            TeslaCarDirectionCell cell(row == 1);
            cell.resize(cellSize);
            cell.freezeAt(ticks[i]);
            painter.drawImage(QPoint(i * (cellSize.width() + 4), row * (cellSize.height() + 4)), cell.grab().toImage());
        }
    painter.end();
    QDir().mkpath(screenShotDir());
    EXPECT_TRUE(sheet.save(screenShotDir() + u"/car_direction_cell.png"_s));
}

TEST(PlaybackScreen, GeometryOfTheWindow) {
    struct Row {
        QSizeF window;
        PlaybackLayout layout;
        double panel;
        bool sideAllowed;
        bool side;
    };
    const Row rows[] = {
        {{1000, 600}, PlaybackLayout::automatic, 220, true, true},
        {{500, 400}, PlaybackLayout::automatic, 170, false, false},
        {{500, 400}, PlaybackLayout::side, 170, false, false},
        {{900, 1000}, PlaybackLayout::automatic, 220, true, false},
        {{900, 1000}, PlaybackLayout::side, 220, true, true},
        {{650, 400}, PlaybackLayout::automatic, 220, true, false},
        {{1000, 600}, PlaybackLayout::stacked, 220, true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.window.width());
        const auto g = PlaybackScreenGeometry::of(row.window, row.layout);
        EXPECT_NEAR(g.panelWidth, row.panel, 1e-9);
        EXPECT_EQ(g.sideAllowed, row.sideAllowed);
        EXPECT_EQ(g.side, row.side);
    }
    using P = PlaybackLayout;
    EXPECT_EQ(playbackLayoutNextFor(P::automatic, true), P::side);
    EXPECT_EQ(playbackLayoutNextFor(P::side, true), P::stacked);
    EXPECT_EQ(playbackLayoutNextFor(P::stacked, true), P::automatic);
    EXPECT_EQ(playbackLayoutNextFor(P::automatic, false), P::stacked);
    EXPECT_EQ(playbackLayoutNextFor(P::stacked, false), P::automatic);
    EXPECT_EQ(playbackLayoutNextFor(P::side, false), P::automatic);
}

class GroupPlaybackTest : public ::testing::Test {
protected:
    void SetUp() override { L10n::setLanguage(AppLanguage::zhHans); }
    void TearDown() override {
        delete page;
        pumpEvents(150);
        L10n::setLanguage(AppLanguage::zhHans);
    }
    MediaGroupPlaybackPage *open(const TeslaClipGroup &group, QList<PlaybackSibling> siblings = {},
                                 QSize size = {1000, 600},
                                 TeslaMultiCamViewState::PlayerFactory factory = stillPlayer) {
        page = new MediaGroupPlaybackPage;
        page->setPlayerFactory(std::move(factory));
        page->resize(size);
        MediaGroupPlaybackPage::Config config;
        config.group = group;
        config.title = u"10:00:00"_s;
        // The recordings screen names the shown recording by its group's key.
        config.currentKey = siblings.isEmpty() ? QString() : group.stamp;
        config.siblings = std::move(siblings);
        config.onPlay = [this](const QString &key) { played << key; };
        page->setConfig(std::move(config));
        page->show();
        EXPECT_TRUE(waitUntil([&] { return page->view()->state()._ready || page->view()->state()._error; }));
        return page;
    }
    void waitReady() {
        ASSERT_TRUE(waitUntil([&] { return page->view()->state()._ready; }));
        pumpEvents(5);
    }
    MediaGroupPlaybackPage *page = nullptr;
    QStringList played;
    TempHome home;
};

TEST_F(GroupPlaybackTest, ATileTapGivesOneCameraAndATapOnItGoesBack) {
    open(groupOf(u"2026-12-14_10-00-00"_s, kAllSix));
    EXPECT_EQ(page->layout().label, u"前视"_s);
    EXPECT_EQ(page->titleText(), u"10:00:00   [前视]"_s);
    TeslaMultiCamViewWidget *view = page->view();
    QWidget *left = view->tileFor(C::leftRepeater);
    ASSERT_NE(left, nullptr);
    QTest::mouseClick(left, Qt::LeftButton, {}, QPoint(20, 20));
    ASSERT_TRUE(waitUntil([&] { return page->layout().label == u"单路"_s; }));
    EXPECT_EQ(page->titleText(), u"10:00:00   [单路 · 左后]"_s);
    EXPECT_EQ(page->groupLayout().label, u"前视"_s);
    waitReady();
    EXPECT_TRUE(view->state()._fitToggleShown());
    ASSERT_NE(view->fitToggle(), nullptr);
    EXPECT_FALSE(view->findChild<QLabel *>(u"multiCamBackHint"_s)->isHidden());
    // The toggle redraws the tile it sits on; the new one tells the other way.
    const bool contain = view->state()._fitContain;
    QTest::mouseClick(view->fitToggle(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return view->state()._fitContain != contain; }));
    pumpEvents(5);
    ASSERT_NE(view->fitToggle(), nullptr);
    EXPECT_EQ(view->fitToggle()->text(), contain ? u"正常比例"_s : u"满屏"_s);
    view->tapTile(C::leftRepeater);
    ASSERT_TRUE(waitUntil([&] { return page->layout().label == u"前视"_s; }));
    EXPECT_EQ(page->view(), view);  // the same view, told of the new arrangement
}

TEST_F(GroupPlaybackTest, ATileTakesTapsAndPinchesByTouch) {
    open(groupOf(u"2026-12-14_10-00-00"_s, kAllSix));
    waitReady();
    TeslaMultiCamViewWidget *view = page->view();
    QWidget *left = view->tileFor(C::leftRepeater);
    ASSERT_NE(left, nullptr);
    const QPointer<PinchZoom> zoom = left->findChild<PinchZoom *>();
    ASSERT_TRUE(zoom);
    ASSERT_GE(left->width(), 140);
    TouchFingers fingers(left);
    // A pinch magnifies the tile; its first finger, held still, is no tap.
    fingers.press(1, {20, 40}).commit();
    fingers.press(2, {60, 40}).commit();
    fingers.move(2, {100, 40}).commit();
    fingers.release(2, {100, 40}).commit();
    fingers.release(1, {20, 40}).commit();
    pumpEvents(5);
    EXPECT_EQ(page->layout().label, u"前视"_s);
    ASSERT_TRUE(zoom);  // the grid was not rebuilt
    EXPECT_NEAR(zoom->scale(), 2, 1e-9);
    // A finger drags the magnified picture, and that is no tap either.
    const QPointF offset = zoom->offset();
    fingers.tap(1, {100, 60}, {80, 50});
    pumpEvents(5);
    EXPECT_EQ(zoom->offset(), offset + QPointF(-20, -10));
    EXPECT_EQ(page->layout().label, u"前视"_s);
    // Pinched back to the whole picture, still no tap.
    fingers.press(1, {20, 40}).commit();
    fingers.press(2, {100, 40}).commit();
    fingers.move(2, {40, 40}).commit();
    fingers.release(2, {40, 40}).release(1, {20, 40}).commit();
    pumpEvents(5);
    EXPECT_EQ(zoom->scale(), 1.0);
    EXPECT_EQ(page->layout().label, u"前视"_s);
    // A tap reaches the grid: the one camera; and a tap on it goes back.
    fingers.tap(1, {60, 40});
    ASSERT_TRUE(waitUntil([&] { return page->layout().label == u"单路"_s; }));
    waitReady();
    QWidget *single = view->tileFor(C::leftRepeater);
    ASSERT_NE(single, nullptr);
    TouchFingers(single).tap(1, {40, 60});
    ASSERT_TRUE(waitUntil([&] { return page->layout().label == u"前视"_s; }));
}

TEST_F(GroupPlaybackTest, TheCarCellSwitchesToTheRearAndTheNextRecordingKeepsIt) {
    open(groupOf(u"2026-12-14_10-00-00"_s, kAllSix),
         {{u"2026-12-14_10-01-00"_s, u"10:01:00"_s, u"6/6"_s, true},
          {u"2026-12-14_10-00-00"_s, u"10:00:00"_s, u"6/6"_s, true}});
    waitReady();
    TeslaMultiCamViewWidget *view = page->view();
    ASSERT_NE(view->carCell(), nullptr);
    EXPECT_EQ(view->carCell()->toolTip(), u"当前前三路 · 点击看后三路"_s);
    const QPointer<TeslaCarDirectionCell> car = qobject_cast<TeslaCarDirectionCell *>(view->carCell());
    ASSERT_TRUE(car);
    auto *hand = car->findChild<QVariantAnimation *>();
    ASSERT_TRUE(waitUntil([&] { return hand->currentTime() > 0 && car->carLayerRenders() > 0; }));
    const int beat = hand->currentTime();
    const int renders = car->carLayerRenders();
    QTest::mouseClick(view->carCell(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page->layout().label == u"后视"_s; }));
    waitReady();
    EXPECT_EQ(view->carCell()->toolTip(), u"当前后三路 · 点击看前三路"_s);
    // The same cell turned: its hand goes on where it was, its car is drawn
    // once for the rear.
    ASSERT_TRUE(car);
    EXPECT_EQ(view->carCell(), car.data());
    EXPECT_TRUE(car->rear());
    EXPECT_TRUE(car->running());
    EXPECT_GE(hand->currentTime(), beat);
    pumpEvents(20);
    EXPECT_EQ(car->carLayerRenders(), renders + 1);
    // A tile and back returns to the rear cameras.
    view->tapTile(C::leftPillar);
    ASSERT_TRUE(waitUntil([&] { return page->layout().label == u"单路"_s; }));
    // A tile without its player takes no tap: the one-camera picture first.
    waitReady();
    view->tapTile(C::leftPillar);
    ASSERT_TRUE(waitUntil([&] { return page->layout().label == u"后视"_s; }));

    // The caller shows the next recording: a new view, the arrangement kept.
    const int key = page->playerKey();
    // The old view is gone: a new one may take its address.
    const QPointer<TeslaMultiCamViewWidget> old(view);
    MediaGroupPlaybackPage::Config next = page->config();
    next.group = groupOf(u"2026-12-14_10-01-00"_s, kAllSix);
    next.currentKey = u"2026-12-14_10-01-00"_s;
    page->setConfig(next);
    EXPECT_EQ(page->playerKey(), key + 1);
    EXPECT_TRUE(old.isNull());
    EXPECT_NE(page->view(), nullptr);
    EXPECT_EQ(page->layout().label, u"后视"_s);
    waitReady();
    EXPECT_EQ(page->view()->state().config().layout.label, u"后视"_s);

    // Without a rear file in the next one, nothing downloaded is shown.
    next.group = groupOf(u"2026-12-14_10-02-00"_s, {C::front, C::leftRepeater, C::rightRepeater});
    page->setConfig(next);
    ASSERT_TRUE(waitUntil([&] { return page->view()->state()._error.has_value(); }));
    EXPECT_EQ(*page->view()->state()._error, u"这个时间片还没有下载任何镜头"_s);
}

// A change lets go of the pictures of the players it takes out only once
// those have stopped (a picture let go of while its player plays makes the
// UI thread wait for the engine), and disposes of them only after that: on
// a turn to the rear trio the old tiles stay, hidden; on the next recording
// the old view does.
TEST_F(GroupPlaybackTest, AChangeLetsGoOfAPictureOnlyOnceItsPlayerHasStopped) {
    // Shared with the players, which the page disposes of after the test's
    // body has ended.
    struct Seen {
        QPointer<QWidget> tile;
        int disposed = 0;
        int disposedWithTheTile = 0;
    };
    auto stopEnds = std::make_shared<bool>(false);
    auto seen = std::make_shared<Seen>();
    const auto factory = [stopEnds, seen](TeslaCamera) -> CamPlayer * {
        return new SlowStoppingCamPlayer(stopEnds, [seen] {
            ++seen->disposed;
            if (seen->tile) ++seen->disposedWithTheTile;
        });
    };
    open(groupOf(u"2026-12-14_10-00-00"_s, kAllSix), {}, {1000, 600}, factory);
    waitReady();
    QPointer<TeslaMultiCamViewWidget> view = page->view();
    seen->tile = view->tileFor(C::front);
    ASSERT_TRUE(seen->tile);
    QTest::mouseClick(view->carCell(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page->layout().label == u"后视"_s; }));
    pumpEvents(100);
    EXPECT_FALSE(seen->tile.isNull());
    EXPECT_FALSE(seen->tile.isNull() || seen->tile->isVisible());
    EXPECT_NE(view->tileFor(C::front), seen->tile.data());
    EXPECT_EQ(seen->disposed, 0);
    *stopEnds = true;
    EXPECT_TRUE(waitUntil([&] { return seen->tile.isNull(); }));
    EXPECT_TRUE(waitUntil([&] { return seen->disposed == 3; }));
    EXPECT_EQ(seen->disposedWithTheTile, 0);
    waitReady();

    *stopEnds = false;
    seen->tile = view->tileFor(C::back);
    ASSERT_TRUE(seen->tile);
    MediaGroupPlaybackPage::Config next = page->config();
    next.group = groupOf(u"2026-12-14_10-01-00"_s, kAllSix);
    page->setConfig(next);
    pumpEvents(100);
    EXPECT_FALSE(view.isNull());
    EXPECT_FALSE(view.isNull() || view->isVisible());
    EXPECT_NE(page->view(), view.data());
    EXPECT_EQ(seen->disposed, 3);
    *stopEnds = true;
    EXPECT_TRUE(waitUntil([&] { return view.isNull() && seen->tile.isNull(); }));
    EXPECT_TRUE(waitUntil([&] { return seen->disposed == 6; }));
    EXPECT_EQ(seen->disposedWithTheTile, 0);
    waitReady();
}

TEST_F(GroupPlaybackTest, TheListSidesAndTheLayoutButtonFollowTheWindow) {
    const QList<PlaybackSibling> siblings = {{u"a"_s, u"10:01:00"_s, u"3/6"_s, false},
                                             {u"2026-12-14_10-00-00"_s, u"10:00:00"_s, u"6/6"_s, true},
                                             {u"b"_s, u"09:59:00"_s, u"6/6"_s, true}};
    open(groupOf(u"2026-12-14_10-00-00"_s, kAllSix), siblings, {1000, 600});
    EXPECT_TRUE(page->sideBySide());
    EXPECT_EQ(page->layoutButton()->text(), u"自动·左右"_s);
    EXPECT_EQ(page->siblingList()->width(), 220);
    page->resize(500, 400);
    pumpEvents();
    EXPECT_FALSE(page->sideBySide());
    EXPECT_EQ(page->layoutButton()->text(), u"自动·上下"_s);
    page->layoutButton()->click();
    EXPECT_EQ(page->screenLayout(), PlaybackLayout::stacked);
    EXPECT_EQ(page->layoutButton()->text(), u"上下"_s);
    page->layoutButton()->click();
    EXPECT_EQ(page->screenLayout(), PlaybackLayout::automatic);
    page->resize(900, 1000);
    pumpEvents();
    EXPECT_FALSE(page->sideBySide());
    page->layoutButton()->click();
    EXPECT_TRUE(page->sideBySide());
    page->resize(650, 400);
    page->layoutButton()->click();
    page->layoutButton()->click();
    EXPECT_EQ(page->screenLayout(), PlaybackLayout::automatic);
    EXPECT_FALSE(page->sideBySide());

    EXPECT_EQ(page->listButton()->toolTip(), u"隐藏片段列表(播放全屏)"_s);
    page->listButton()->click();
    EXPECT_FALSE(page->siblingList()->isVisible());
    EXPECT_EQ(page->listButton()->toolTip(), u"显示片段列表"_s);
    page->listButton()->click();

    // The selected row does nothing; a downloaded one plays; one without a
    // download callback does nothing.
    QListWidget *list = page->siblingList();
    emit list->itemClicked(list->item(1));
    emit list->itemClicked(list->item(0));
    emit list->itemClicked(list->item(2));
    EXPECT_EQ(played, QStringList{u"b"_s});
}

// Space leaves the screen open wherever the focus is: where the screen puts
// it as it opens over a list whose row had it, on the controls the mouse
// gives it to, and at every stop of Tab. Escape still leaves.
TEST_F(GroupPlaybackTest, SpaceNeverClosesIt) {
    auto *root = new QWidget;
    auto *below = new QPushButton(u"below"_s, root);
    Navigator navigator(root);
    navigator.resize(1000, 600);
    navigator.show();
    navigator.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&navigator));
    below->setFocus();
    auto *group = new MediaGroupPlaybackPage;
    group->setPlayerFactory(stillPlayer);
    MediaGroupPlaybackPage::Config config;
    config.group = groupOf(u"2026-12-14_10-00-00"_s, kAllSix);
    config.title = u"10:00:00"_s;
    config.currentKey = config.group.stamp;
    config.siblings = {{u"2026-12-14_10-00-00"_s, u"10:00:00"_s, u"6/6"_s, true},
                       {u"b"_s, u"09:59:00"_s, u"6/6"_s, true}};
    config.onPlay = [this](const QString &key) { played << key; };
    group->setConfig(std::move(config));
    navigator.push(group);
    TeslaMultiCamViewWidget *view = group->view();
    ASSERT_TRUE(waitUntil([&] { return view->state()._ready; }));
    emit view->state().playerFor(C::front)->durationChanged(60000);
    pumpEvents(5);
    ASSERT_TRUE(view->slider()->isEnabled());

    const auto spaceLeavesItOpen = [&](const QString &where) {
        SCOPED_TRACE(where.toStdString());
        QWidget *focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        QTest::keyClick(focus, Qt::Key_Space);
        pumpEvents(5);
        EXPECT_EQ(navigator.top(), group);
        EXPECT_EQ(navigator.depth(), 2);
    };
    spaceLeavesItOpen(u"as it opens"_s);
    QTest::mouseClick(view->slider(), Qt::LeftButton, {}, view->slider()->rect().center());
    spaceLeavesItOpen(u"after a click on the slider"_s);
    QTest::mouseClick(group->siblingList()->viewport(), Qt::LeftButton, {},
                      group->siblingList()->visualItemRect(group->siblingList()->item(0)).center());
    spaceLeavesItOpen(u"after a click on the list"_s);
    const QList<QPointer<QWidget>> stops = walkFocusWithTab(group, [&](QWidget *focus) {
        spaceLeavesItOpen(u"on "_s + focus->metaObject()->className() + u" "_s + focus->objectName());
    });
    EXPECT_GE(stops.size(), 3);
    ASSERT_EQ(navigator.top(), group);
    EXPECT_TRUE(played.isEmpty());

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(navigator.depth(), 1);
}

TEST_F(GroupPlaybackTest, FromTheCloudThereIsNoListAndNothingToShareSaysSo) {
    open(groupOf(u"2026-12-14_10-00-00"_s, kAllSix));
    EXPECT_TRUE(page->layoutButton()->isHidden());
    EXPECT_TRUE(page->listButton()->isHidden());
    EXPECT_FALSE(page->siblingList()->isVisible());
    EXPECT_EQ(page->view()->geometry(), QRect(0, 48, 1000, 552));
    runTask(page->_shareGroup());
    EXPECT_EQ(page->messageArea()->text(), u"本地文件不存在，先下载到本地再分享"_s);
}

TEST_F(GroupPlaybackTest, ALiGroupWithoutItsMainFileStaysOnAllViews) {
    open(groupOf(u"ABC_20261214_100000"_s, {C::leftPillar, C::back, C::leftRepeater}));
    EXPECT_EQ(page->layout().label, u"全视角"_s);
    TeslaMultiCamViewWidget *view = page->view();
    waitReady();
    ASSERT_NE(view->liSwitch(), nullptr);
    EXPECT_TRUE(view->liSwitch()->segment(true)->property("selected").toBool());
    EXPECT_TRUE(view->clockBadge()->isHidden());
    EXPECT_EQ(view->controls()->parentWidget(), view);  // below the picture, not over it
    view->liSwitch()->segment(false)->click();
    ASSERT_TRUE(waitUntil([&] { return !page->messageArea()->text().isEmpty(); }));
    EXPECT_EQ(page->messageArea()->text(), u"主视角还没下载，先看全视角"_s);
    EXPECT_EQ(page->layout().label, u"全视角"_s);
    // The fourth cell, the right repeater, has no file: black, no label.
    QWidget *right = view->tileFor(C::rightRepeater);
    ASSERT_NE(right, nullptr);
    EXPECT_TRUE(right->property("empty").toBool());
    EXPECT_EQ(view->noticeLabel()->text(), u"未下载: "_s + view->state()._label(C::rightRepeater));
}

TEST_F(GroupPlaybackTest, ControlsShowMinutesBeyondAnHourAndWaitForADuration) {
    open(groupOf(u"2026-12-14_10-00-00"_s, kAllSix));
    waitReady();
    TeslaMultiCamViewWidget *view = page->view();
    EXPECT_EQ(view->durationLabel()->text(), u"--:--"_s);
    EXPECT_FALSE(view->slider()->isEnabled());
    CamPlayer *main = view->state().playerFor(C::front);
    emit main->durationChanged(3725000);
    emit main->positionChanged(65400);
    EXPECT_EQ(view->durationLabel()->text(), u"62:05"_s);
    EXPECT_EQ(view->clockLabel()->text(), u"01:05"_s);
    EXPECT_TRUE(view->slider()->isEnabled());
    EXPECT_EQ(view->slider()->value(), 65400);
    EXPECT_EQ(view->clockBadge()->text(), u"2026-12-14 10:01:05"_s);
}

// A Li group's tiles are named by the recorder's letters, whose labels were
// first made in Simplified Chinese: a page opened after each change of
// language names them in the new one.
TEST_F(GroupPlaybackTest, CameraLabelsOfAPageOpenedAfterAChangeOfLanguage) {
    const TeslaClipGroup li = groupOf(u"ABC_20261214_100000"_s, {C::leftPillar, C::back, C::leftRepeater});
    const auto tileLabel = [&](TeslaCamera camera) {
        QWidget *tile = page->view()->tileFor(camera);
        const auto *label = tile ? tile->findChild<QLabel *>(u"multiCamTileLabel"_s) : nullptr;
        return label ? label->text() : QString();
    };
    open(li);
    waitReady();
    ASSERT_EQ(tileLabel(C::back), u"后"_s);
    delete page;
    page = nullptr;
    pumpEvents(120);
    const struct {
        AppLanguage language;
        const char *front, *back, *left, *notice, *title;
    } rows[] = {
        {AppLanguage::en, "Front", "Rear", "Left", "Not downloaded: Right", "10:00:00   [All views]"},
        {AppLanguage::zhHant, "前", "後", "左", "未下載: 右", "10:00:00   [全視角]"},
        {AppLanguage::zhHans, "前", "后", "左", "未下载: 右", "10:00:00   [全视角]"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(storedWord(row.language).toStdString());
        L10n::setLanguage(row.language);
        open(li, {}, {1000, 600});
        waitReady();
        EXPECT_EQ(tileLabel(C::leftPillar), QString::fromUtf8(row.front));
        EXPECT_EQ(tileLabel(C::back), QString::fromUtf8(row.back));
        EXPECT_EQ(tileLabel(C::leftRepeater), QString::fromUtf8(row.left));
        EXPECT_EQ(page->view()->noticeLabel()->text(), QString::fromUtf8(row.notice));
        EXPECT_EQ(page->titleLabel()->text(), QString::fromUtf8(row.title));
        ASSERT_TRUE(renderScreen(*page, u"group_playback_li"_s, row.language, {1000, 600}));
        expectLabelsFit(*page);
        // The switch, the cameras' labels and the notice keep clear of each other.
        const auto area = [&](const QWidget *w) { return QRect(w->mapTo(page, QPoint(0, 0)), w->size()); };
        QList<QRect> taken = {area(page->view()->liSwitch()), area(page->view()->noticeLabel())};
        for (const QLabel *label : page->findChildren<QLabel *>(u"multiCamTileLabel"_s)) {
            for (const QRect &other : std::as_const(taken))
                EXPECT_FALSE(area(label).intersects(other)) << label->text().toStdString();
            taken << area(label);
        }
        EXPECT_FALSE(taken[0].intersects(taken[1]));
        delete page;
        page = nullptr;
        pumpEvents(120);
    }
}

// Every camera plays to its end and stays on its last picture; play starts
// them all again from the beginning, each tile showing its camera.
TEST_F(GroupPlaybackTest, PlayAtTheEndPlaysEveryCameraAgainFromTheStart) {
    const QString stamp = u"2026-12-14_11-00-00"_s;
    TeslaClipGroup group;
    group.stamp = stamp;
    for (const TeslaCamera camera : kTeslaCameras) group.cameras.insert(camera);
    for (const TeslaCamera camera : {C::front, C::leftRepeater, C::rightRepeater}) {
        const QString file = endingCameraFile(stamp, camera);
        ASSERT_FALSE(file.isEmpty()) << media::lastError().toStdString();
        group.files.append({camera, file});
    }
    KeepScreenOn::resetForTests();
    KeepScreenOn::backend = [](bool) -> QCoro::Task<QString> { co_return QString(); };
    const auto restore = qScopeGuard([] { KeepScreenOn::resetForTests(); });
    int ends = 0;
    page = new MediaGroupPlaybackPage;
    page->resize(1000, 600);
    MediaGroupPlaybackPage::Config config;
    config.group = group;
    config.title = u"11:00:00"_s;
    config.onFinished = [&ends] { ++ends; };
    page->setConfig(std::move(config));
    page->show();
    TeslaMultiCamViewWidget *view = page->view();
    TeslaMultiCamViewState &s = view->state();
    ASSERT_TRUE(waitUntil([&] { return s._ready || s._error; }, 20000));
    ASSERT_FALSE(s._error) << s._error->toStdString();
    ASSERT_EQ(s._players.size(), 3);
    ASSERT_TRUE(waitUntil([&] { return ends == 1 && !s._playing; }, 20000)) << s._position;
    EXPECT_GE(s._position, 1800);
    ASSERT_TRUE(view->playButton()->isEnabled());

    struct Shown {
        TeslaCamera camera;
        MpvSoftwareSurface *surface;
        int before;
    };
    QList<Shown> surfaces;
    for (const TeslaCamera camera : {C::front, C::leftRepeater, C::rightRepeater}) {
        auto *surface = view->tileFor(camera)->findChild<MpvSoftwareSurface *>();
        ASSERT_NE(surface, nullptr) << teslaCameraSuffix(camera).toStdString();
        surfaces.append({camera, surface, surface->framesShown()});
    }
    qint64 earliest = s._position;
    QObject::connect(s.playerFor(C::front), &CamPlayer::positionChanged, page,
                     [&earliest](qint64 ms) { earliest = std::min(earliest, ms); });
    view->playButton()->click();
    ASSERT_TRUE(waitUntil([&] { return s._playing; }, 10000)) << "still paused at " << s._position;
    ASSERT_TRUE(waitUntil([&] { return earliest < 1000; }, 10000)) << earliest;
    ASSERT_TRUE(waitUntil([&] { return s._position > earliest + 200; }, 10000)) << s._position;
    for (const Shown &shown : surfaces) {
        SCOPED_TRACE(teslaCameraSuffix(shown.camera).toStdString());
        ASSERT_TRUE(waitUntil([&] { return shown.surface->framesShown() > shown.before + 3; }, 10000));
        EXPECT_TRUE(tileShowsAPicture(shown.surface->lastFrame()));
        EXPECT_TRUE(tileShowsAPicture(view->tileFor(shown.camera)->grab().toImage()));
    }
    // This play to the end is reported as well.
    EXPECT_TRUE(waitUntil([&] { return ends == 2 && !s._playing; }, 20000)) << s._position;
}

// A button of the player's bars keeps its drawing under the pointer and
// while it is held down: where its icon and text stood out from the
// button's background at rest, most of them still do.
TEST_F(GroupPlaybackTest, ButtonsKeepTheirIconsUnderThePointerAndPressed) {
    const QList<PlaybackSibling> siblings = {{u"2026-12-14_10-00-00"_s, u"10:00:00"_s, u"6/6"_s, true},
                                             {u"b"_s, u"09:59:00"_s, u"6/6"_s, true}};
    const struct {
        const char *group;
        TeslaClipGroup clips;
    } groups[] = {
        {"three cameras, the controls over the picture", groupOf(u"2026-12-14_10-00-00"_s, kAllSix)},
        {"a Li group, the controls below the picture",
         groupOf(u"ABC_20261214_100000"_s, {C::leftPillar, C::back, C::leftRepeater, C::rightRepeater})},
    };
    // The pointer comes from outside the window: a window shown under it
    // takes it as entered without a move, and no later move leaves it.
    const auto pointerAway = [] {
        QCursor::setPos(-100, -100);
        pumpEvents();
    };
    KeepScreenOn::resetForTests();
    KeepScreenOn::backend = [](bool) -> QCoro::Task<QString> { co_return QString(); };
    const auto restore = qScopeGuard([] { KeepScreenOn::resetForTests(); });
    const auto check = [&](const std::string &where, QToolButton *button) {
        SCOPED_TRACE(where);
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isVisible());
        QTest::mouseMove(page, QPoint(page->width() / 2, page->height() / 2));
        ASSERT_FALSE(button->underMouse());
        const QList<QPoint> drawn = standingOut(shownOn(page, button));
        ASSERT_GE(drawn.size(), 20) << "next to nothing to see at rest";
        const auto stillDrawn = [&](const char *state) {
            const QImage image = shownOn(page, button);
            const int ground = qGray(backgroundOf(image));
            qsizetype apart = 0;
            for (const QPoint &p : drawn)
                if (std::abs(qGray(image.pixel(p)) - ground) > 80) ++apart;
            EXPECT_GE(apart * 2, drawn.size()) << state << ": " << apart << " of " << drawn.size();
        };
        QTest::mouseMove(button, button->rect().center());
        ASSERT_TRUE(button->underMouse());
        stillDrawn("under the pointer");
        button->setDown(true);
        stillDrawn("pressed");
        button->setDown(false);
    };
    for (const auto &group : groups) {
        pointerAway();
        open(group.clips, siblings, {1000, 600});
        waitReady();
        const std::string name = group.group;
        TeslaMultiCamViewWidget *view = page->view();
        check(name + ", play", view->playButton());
        emit view->state()._mainPlayer()->playingChanged(true);
        ASSERT_TRUE(view->state()._playing);
        check(name + ", pause", view->playButton());
        emit view->state()._mainPlayer()->playingChanged(false);
        check(name + ", back", page->findChild<QToolButton *>(u"groupPlaybackBack"_s));
        for (const char *layout : {"automatic", "side", "stacked"}) {
            check(name + ", layout " + layout, page->layoutButton());
            page->layoutButton()->click();
        }
        ASSERT_EQ(page->screenLayout(), PlaybackLayout::automatic);
        for (const char *list : {"shown", "hidden"}) {
            check(name + ", list " + list, page->listButton());
            page->listButton()->click();
        }
        check(name + ", share", page->shareButton());
        pointerAway();
        delete page;
        page = nullptr;
        pumpEvents(120);
    }
}

// The title names the recording and its arrangement; where the bar is too
// narrow for it, it ends with "…" rather than losing characters unseen.
TEST_F(GroupPlaybackTest, TheTitleIsWholeOrEndsWithAnEllipsisAtEveryWidth) {
    const QList<PlaybackSibling> siblings = {{u"2026-12-14_10-00-00"_s, u"10:00:00"_s, u"6/6"_s, true},
                                             {u"b"_s, u"09:59:00"_s, u"6/6"_s, true}};
    for (const AppLanguage language : {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en}) {
        L10n::setLanguage(language);
        open(groupOf(u"2026-12-14_10-00-00"_s, kAllSix), siblings, {1000, 600});
        waitReady();
        QLabel *title = page->titleLabel();
        const QWidget *bar = title->parentWidget();
        int cut = 0;
        // The group's arrangement, then one camera alone: the longest title.
        for (const bool single : {false, true}) {
            if (single) {
                page->view()->tapTile(C::leftRepeater);
                ASSERT_TRUE(waitUntil([&] { return isSingleCameraLayout(page->layout()); }));
                waitReady();
            }
            const QString whole = page->titleText();
            ASSERT_TRUE(whole.endsWith(u']'));
            for (int width = 360; width <= 1400; width += 20) {
                SCOPED_TRACE(storedWord(language).toStdString() + " " + whole.toStdString() + " at " +
                             std::to_string(width));
                page->resize(width, 600);
                pumpEvents();
                const QString shown = title->text();
                if (shown != whole) {
                    ++cut;
                    ASSERT_TRUE(shown.endsWith(u'…')) << shown.toStdString();
                    EXPECT_TRUE(whole.startsWith(shown.chopped(1))) << shown.toStdString();
                    EXPECT_EQ(title->toolTip(), whole);
                } else {
                    EXPECT_TRUE(title->toolTip().isEmpty());
                }
                expectGlyphs(shown, title->font(), u"title"_s);
                EXPECT_LE(QFontMetrics(title->font()).horizontalAdvance(shown), title->width()) << shown.toStdString();
                // Clear of the buttons beside it, all of them within the bar.
                for (const QToolButton *button : bar->findChildren<QToolButton *>()) {
                    if (!button->isVisible()) continue;
                    EXPECT_FALSE(button->geometry().intersects(title->geometry())) << button->objectName().toStdString();
                    EXPECT_LE(button->geometry().right(), bar->width()) << button->objectName().toStdString();
                }
            }
            EXPECT_EQ(title->text(), whole) << "at the widest";
        }
        // Narrow windows cut it, wide ones show it whole.
        EXPECT_GT(cut, 0);
        page->resize(480, 600);
        ASSERT_TRUE(renderScreen(*page, u"group_playback_narrow"_s, language, {480, 600}));
        delete page;
        page = nullptr;
        pumpEvents(120);
    }
}

TEST_F(GroupPlaybackTest, Screenshots) {
    const QList<PlaybackSibling> siblings = {{u"2026-12-14_10-01-00"_s, u"10:01:00"_s, u"3/6 路 · 96.0 MB"_s, false},
                                             {u"2026-12-14_10-00-00"_s, u"10:00:00"_s, u"6/6 路 · 190.2 MB"_s, true},
                                             {u"2026-12-14_09-59-00"_s, u"09:59:00"_s, u"6/6 路 · 188.0 MB"_s, true}};
    for (const AppLanguage language : {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en}) {
        L10n::setLanguage(language);
        open(groupOf(u"2026-12-14_10-00-00"_s, {C::front, C::leftRepeater, C::back, C::leftPillar, C::rightPillar}),
             siblings, {1000, 600});
        waitReady();
        CamPlayer *main = page->view()->state().playerFor(C::front);
        emit main->durationChanged(60000);
        emit main->positionChanged(12000);
        if (auto *car = page->view()->carCell()->findChild<TeslaCarDirectionCell *>())
            car->freezeAt(0.4);
        else
            static_cast<TeslaCarDirectionCell *>(page->view()->carCell())->freezeAt(0.4);
        ASSERT_TRUE(renderScreen(*page, u"group_playback"_s, language, {1000, 600}));
        expectLabelsFit(*page);
        // The notice of the missing camera keeps clear of the cameras' labels.
        QLabel *notice = page->view()->noticeLabel();
        ASSERT_TRUE(notice->isVisible());
        const QRect noticeRect(notice->mapTo(page, QPoint(0, 0)), notice->size());
        const QList<QLabel *> tileLabels = page->findChildren<QLabel *>(u"multiCamTileLabel"_s);
        ASSERT_FALSE(tileLabels.isEmpty());
        for (const QLabel *label : tileLabels)
            EXPECT_FALSE(QRect(label->mapTo(page, QPoint(0, 0)), label->size()).intersects(noticeRect))
                << label->text().toStdString();
        // The rows' icons are drawn light on the dark list: a downloaded
        // sibling's play mark is white.
        const QImage icon = page->siblingList()->item(2)->icon().pixmap(18, 18).toImage();
        int light = 0;
        for (int y = 0; y < icon.height(); ++y)
            for (int x = 0; x < icon.width(); ++x)
                if (qAlpha(icon.pixel(x, y)) > 128 && qGray(icon.pixel(x, y)) > 200) ++light;
        EXPECT_GT(light, 10);
        delete page;
        page = nullptr;
        pumpEvents(120);
    }
}

TEST_F(GroupPlaybackTest, TheListBesideThePictureWrapsItsRowsWithinThePanel) {
    const std::pair<QString, QSize> sizes[] = {{u"group_playback_list"_s, QSize(1000, 600)},
                                               {u"group_playback_list_wide"_s, QSize(1600, 1000)}};
    for (const auto &[name, size] : sizes) {
        for (const AppLanguage language : {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en}) {
            SCOPED_TRACE((name + u" "_s + storedWord(language)).toStdString());
            L10n::setLanguage(language);
            // As the recordings screen words them, in the language shown.
            const QList<PlaybackSibling> siblings = {
                {u"2026-12-14_10-01-00"_s, u"10:01:00"_s, trf(u"{0} 路 · {1} · 未下载"_s, {6, u"190.2 MB"_s}), false},
                {u"2026-12-14_10-00-00"_s, u"10:00:00"_s, trf(u"{0} 路 · {1}"_s, {6, u"188.0 MB"_s}), true},
                {u"2026-12-14_09-59-00"_s, u"09:59:00"_s, trf(u"{0} 路 · {1} · 未下载"_s, {3, u"96.0 MB"_s}), false}};
            open(groupOf(u"2026-12-14_10-00-00"_s, kAllSix), siblings, size);
            waitReady();
            ASSERT_TRUE(page->sideBySide());
            ASSERT_TRUE(renderScreen(*page, name, language, size));
            QListWidget *list = page->siblingList();
            EXPECT_FALSE(list->horizontalScrollBar()->isVisible());
            EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);
            for (int i = 0; i < list->count(); ++i) {
                QListWidgetItem *item = list->item(i);
                const QRect row = list->visualItemRect(item);
                EXPECT_LE(row.right(), list->viewport()->width()) << item->text().toStdString();
                // Beside the icon the text has the row's width less the icon
                // and the margins; wrapped there, it is as tall as the row.
                const int room = row.width() - list->iconSize().width() - 24;
                const QRect text = QFontMetrics(item->font()).boundingRect(QRect(0, 0, room, 10'000),
                                                                           Qt::TextWordWrap, item->text());
                EXPECT_LE(text.height(), row.height()) << item->text().toStdString();
            }
            delete page;
            page = nullptr;
            pumpEvents(120);
        }
    }
}

}  // namespace

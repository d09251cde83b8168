// The live view's car stage: its projection, the cameras it shows, where the
// labels go, what a press chooses, and how it looks.
#include "core/l10n.h"
#include "screens/player/tesla_car_stage.h"
#include "support/overlap.h"
#include "support/screen_shot.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QMouseEvent>
#include <QTest>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

using namespace Qt::Literals::StringLiterals;
using C = TeslaCamera;

namespace {

TeslaCarStage::Config stageConfig(const CarTopModel &model, C selected, bool sideways = false,
                                  std::optional<QList<C>> present = std::nullopt) {
    TeslaCarStage::Config c;
    c.model = &model;
    c.selected = selected;
    c.sideways = sideways;
    c.present = std::move(present);
    c.labelFor = [](C camera) { return TeslaCarCamMap::zhLabel(camera); };
    return c;
}

// One frame of the ripple at `phaseMs` into its loop, rendered the way the
// window gets it: over the panel's colour, at `dpr` device pixels per pixel.
QImage rippleFrame(TeslaCarStage &stage, int phaseMs, qreal dpr = 1) {
    auto *ripple = stage.findChild<QVariantAnimation *>();
    if (ripple && ripple->state() == QAbstractAnimation::Running) ripple->pause();
    if (ripple && ripple->state() == QAbstractAnimation::Paused) ripple->setCurrentTime(phaseMs);
    QImage image(stage.size() * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(QColor(0xF3, 0xF5, 0xF8));
    stage.render(&image);
    return image;
}

QList<C> camerasOf(const CarCamPositions &positions) {
    QList<C> out;
    for (const auto &entry : positions) out << entry.first;
    return out;
}

}  // namespace

TEST(TeslaCarStageGeometry, FitsTheCarAndProjectsThroughThePerspective) {
    struct Case {
        const char *name;
        const CarTopModel *model;
        QSizeF size;
        bool sideways;
        double carLength;
        double taper;
    };
    const double c = std::cos(32.0 * M_PI / 180.0);
    const double ta = 0.5555555555555556 * 1.06;
    const QList<Case> cases{
        // Upright: the length fits (W - 104) / (a s) or (H - 62) / cos 32.
        {"tesla wide", &CarTopModel::tesla(), {800, 400}, false, (400 - 62) / c * 0.94, 1.0},
        {"tesla narrow", &CarTopModel::tesla(), {300, 900}, false, (300 - 104) / ta * 0.94, 1.0},
        // Sideways: the length fits W - 104, the foreshortened width H - 62.
        {"tesla sideways", &CarTopModel::tesla(), {400, 700}, true, (400 - 104) * 0.94, 1.08},
        {"tesla sideways low", &CarTopModel::tesla(), {900, 200}, true, (200 - 62) / (c * ta) * 0.94, 1.08},
        {"li", &CarTopModel::li(), {800, 400}, false, (400 - 62) / c * 0.94 * 0.8, 1.0},
        // Never shorter than 24.
        {"tiny", &CarTopModel::tesla(), {110, 70}, false, 24, 1.0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const StageGeom g = StageGeom::of(k.size, *k.model, k.sideways);
        EXPECT_NEAR(g.carLength, k.carLength, 1e-6);
        EXPECT_NEAR(g.carWidth, k.model->imageAspect * k.model->widthScale * g.carLength, 1e-6);
        EXPECT_DOUBLE_EQ(g.taper, k.taper);
        EXPECT_DOUBLE_EQ(g.floorWidth, 1.54 * k.size.width());
        EXPECT_DOUBLE_EQ(g.floorDepth, 2.05 * k.size.height());
        // The floor origin at (W/2, 0.507 H), unscaled.
        const QPointF origin = g.floorMatrix.map(QPointF(0, 0));
        EXPECT_NEAR(origin.x(), k.size.width() / 2, 1e-9);
        EXPECT_NEAR(origin.y(), 0.507 * k.size.height(), 1e-9);
        // A floor point farther back is drawn higher and smaller.
        const double W = k.size.width(), H = k.size.height();
        const double w = 1 + 100 * std::sin(32.0 * M_PI / 180.0) / (2.3 * std::max(W, H));
        const QPointF back = g.floorMatrix.map(QPointF(50, -100));
        EXPECT_NEAR(back.x(), W / 2 + 50 / w, 1e-9);
        EXPECT_NEAR(back.y(), (0.507 * H - 100 * c) / w, 1e-9);
    }
    // Sideways, the front is to the left; the back widens smoothly.
    const StageGeom g = StageGeom::of({400, 700}, CarTopModel::tesla(), true);
    EXPECT_LT(g.project(g.local({0.5, 0.0})).x(), g.project(g.local({0.5, 1.0})).x());
    EXPECT_DOUBLE_EQ(g.widthAt(0.2), 1.0);
    EXPECT_DOUBLE_EQ(g.widthAt(0.35), 1.0);
    EXPECT_DOUBLE_EQ(g.widthAt(1.0), 1.08);
    EXPECT_NEAR(g.widthAt(0.675), 1.04, 1e-12);
    EXPECT_EQ(g.floorToCar({3, 5}), QPointF(-5, 3));
    const StageGeom upright = StageGeom::of({800, 400}, CarTopModel::tesla(), false);
    EXPECT_EQ(upright.floorToCar({3, 5}), QPointF(3, 5));
    EXPECT_LT(upright.project(upright.local({0.5, 0.0})).y(), upright.project(upright.local({0.5, 1.0})).y());
}

TEST(TeslaCarStageGeometry, ShownCamerasPinsAndPresses) {
    L10n::setLanguage(AppLanguage::zhHans);
    // Shown positions: the selected camera always, the present ones, all when
    // nothing would remain or the selection is not one of the model's.
    struct Shown {
        const char *name;
        const CarTopModel *model;
        std::optional<QList<C>> present;
        C selected;
        QList<C> expected;
    };
    const QList<C> teslaAll{C::front, C::leftRepeater, C::rightRepeater, C::leftPillar, C::rightPillar, C::back};
    const QList<C> liAll{C::front, C::leftRepeater, C::leftPillar, C::rightPillar, C::back};
    const QList<Shown> shown{
        {"not reported", &CarTopModel::tesla(), std::nullopt, C::front, teslaAll},
        {"present and selected", &CarTopModel::tesla(), QList<C>{C::back}, C::leftPillar, {C::leftPillar, C::back}},
        {"tesla, nothing present", &CarTopModel::tesla(), QList<C>{}, C::front, {C::front}},
        {"li, present outside the model", &CarTopModel::li(), QList<C>{C::rightRepeater}, C::front, {C::front}},
        {"li, selected outside the model", &CarTopModel::li(), QList<C>{C::rightRepeater}, C::rightRepeater, liAll},
    };
    for (const Shown &s : shown) {
        SCOPED_TRACE(s.name);
        TeslaCarStage stage(stageConfig(*s.model, s.selected, false, s.present));
        EXPECT_EQ(camerasOf(stage.positions()), s.expected);
    }

    TeslaCarStage stage(stageConfig(CarTopModel::tesla(), C::leftRepeater));
    stage.resize(360, 240);
    const std::optional<StageGeom> g = stage.geometry();
    ASSERT_TRUE(g.has_value());
    const QList<StagePin> pins = stage.buildPins(*g);
    ASSERT_EQ(pins.size(), 6);
    EXPECT_EQ(pins.last().camera, C::leftRepeater);  // the selected one on top
    EXPECT_EQ(pins.first().camera, C::front);
    for (const StagePin &pin : pins) {
        SCOPED_TRACE(int(pin.camera));
        EXPECT_GE(pin.label.left(), 2 - 1e-9);
        EXPECT_LE(pin.label.right(), 360 - 2 + 1e-9);
        EXPECT_DOUBLE_EQ(pin.label.height(), 21);
        EXPECT_GE(pin.label.width(), 40);
    }
    const auto pinOf = [&](C camera) {
        for (const StagePin &p : pins)
            if (p.camera == camera) return p;
        return StagePin{};
    };
    // Side cameras put their label to their own side; the front one ahead of
    // the car, the back one behind it.
    EXPECT_LT(pinOf(C::leftPillar).label.center().x(), pinOf(C::leftPillar).anchor.x());
    EXPECT_GT(pinOf(C::rightPillar).label.center().x(), pinOf(C::rightPillar).anchor.x());
    EXPECT_LT(pinOf(C::front).label.center().y(), pinOf(C::front).anchor.y());
    EXPECT_GT(pinOf(C::back).label.center().y(), pinOf(C::back).anchor.y());

    struct Press {
        const char *name;
        QPointF at;
        std::optional<C> chosen;
    };
    const QRectF body = g->carScreenBounds();
    const QPointF rightDot = pinOf(C::rightPillar).anchor;
    const QList<Press> presses{
        {"on a label", pinOf(C::back).label.center(), C::back},
        {"just inside a label's grown edge", pinOf(C::back).label.topLeft() + QPointF(-4, -4), C::back},
        {"on a dot", pinOf(C::rightRepeater).anchor, C::rightRepeater},
        {"on the body, away from the dots", QPointF(body.center().x() + 1, body.center().y() + 3), std::nullopt},
        {"44 px from a dot, off the body", QPointF(std::max(body.right() + 5, rightDot.x()) + 44, rightDot.y()),
         std::nullopt},
        {"far from everything", QPointF(2, 238), std::nullopt},
    };
    for (const Press &press : presses) {
        SCOPED_TRACE(press.name);
        const std::optional<C> hit = stage.hitTest(press.at, *g, pins);
        if (QString::fromLatin1(press.name).startsWith(u"on the body"_s)) {
            // The nearest dot wins anywhere on the body.
            ASSERT_TRUE(hit.has_value());
            continue;
        }
        if (QString::fromLatin1(press.name).startsWith(u"44 px"_s)) {
            const double d = std::hypot(press.at.x() - rightDot.x(), press.at.y() - rightDot.y());
            EXPECT_EQ(hit.has_value(), d <= 44 || body.adjusted(-4, -4, 4, 4).contains(press.at));
            continue;
        }
        EXPECT_EQ(hit, press.chosen);
    }
    // Exactly at 44 px off the body: chosen; at 45: not.
    const QPointF far = QPointF(body.right() + 4 + 50, body.center().y());
    QList<StagePin> one{pinOf(C::rightPillar)};
    one[0].anchor = far - QPointF(44, 0);
    one[0].label = QRectF(-100, -100, 1, 1);
    EXPECT_EQ(stage.hitTest(far, *g, one), std::optional(C::rightPillar));
    one[0].anchor = far - QPointF(45, 0);
    EXPECT_FALSE(stage.hitTest(far, *g, one).has_value());

    // A press goes to onTap at once.
    std::optional<C> tapped;
    TeslaCarStage::Config config = stageConfig(CarTopModel::tesla(), C::leftRepeater);
    config.onTap = [&tapped](C camera) { tapped = camera; };
    stage.configure(config);
    QTest::mousePress(&stage, Qt::LeftButton, {}, pinOf(C::back).label.center().toPoint());
    EXPECT_EQ(tapped, std::optional(C::back));

    // Too small: nothing drawn, nothing chosen.
    stage.resize(39, 200);
    EXPECT_FALSE(stage.geometry().has_value());
}

TEST(TeslaCarStageView, PicturesRippleAndScreenshots) {
    for (const CarTopModel *model : {&CarTopModel::tesla(), &CarTopModel::li()}) {
        TeslaCarStage stage(stageConfig(*model, C::front));
        EXPECT_TRUE(stage.hasPicture()) << model->asset.toStdString();
        const QImage picture(u":/"_s + model->asset);
        EXPECT_NEAR(double(picture.width()) / picture.height(), model->imageAspect, 0.003);
        EXPECT_EQ(qAlpha(picture.pixel(0, 0)), 0);  // transparent around the car
    }
    TeslaCarStage::Config config = stageConfig(CarTopModel::tesla(), C::leftRepeater);
    TeslaCarStage stage(config);
    EXPECT_FALSE(stage.rippleRunning());
    config.playState = TeslaCamPlayState::playing;
    stage.configure(config);
    EXPECT_TRUE(stage.rippleRunning());
    config.playState = TeslaCamPlayState::buffering;
    stage.configure(config);
    EXPECT_TRUE(stage.rippleRunning());
    config.playState = TeslaCamPlayState::idle;
    stage.configure(config);
    EXPECT_FALSE(stage.rippleRunning());
    EXPECT_EQ(stage.rippleValue(), 0);

    struct Shot {
        const char *name;
        const CarTopModel *model;
        QSize size;
        bool sideways;
        TeslaCamPlayState state;
    };
    for (const Shot &s : {Shot{"car_stage_tesla", &CarTopModel::tesla(), {420, 260}, false, TeslaCamPlayState::playing},
                          Shot{"car_stage_tesla_sideways", &CarTopModel::tesla(), {300, 420}, true,
                               TeslaCamPlayState::buffering},
                          Shot{"car_stage_li", &CarTopModel::li(), {420, 260}, false, TeslaCamPlayState::idle}}) {
        TeslaCarStage::Config c = stageConfig(*s.model, C::front, s.sideways);
        c.playState = s.state;
        c.labelFor = [model = s.model](C camera) {
            return model == &CarTopModel::li() ? TeslaCarCamMap::liZhLabel(camera) : TeslaCarCamMap::zhLabel(camera);
        };
        for (const AppLanguage language : {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en}) {
            SCOPED_TRACE(storedWord(language).toStdString());
            TeslaCarStage shot(c);
            const QString name = QString::fromLatin1(s.name);
            const std::optional<QImage> image = renderScreen(shot, name, language, s.size);
            ASSERT_TRUE(image.has_value());
            expectStagePinsApart(shot, name);
            // The car is drawn: the middle of the stage is not the background.
            EXPECT_NE(image->pixel(s.size.width() / 2, int(s.size.height() * 0.507)),
                      shot.palette().color(QPalette::Window).rgba());
        }
    }
    L10n::setLanguage(AppLanguage::zhHans);
}

// Every size the live monitor gives its stage, for either car, every
// selected camera and each language: no label runs into another label or
// covers a dot. Where the standard placement would, the label is set smaller,
// and only where no size clears it does it move, by the least that does.
TEST(TeslaCarStageView, LabelsStayApartAtEveryStageSizeTheMonitorGives) {
    struct Range {
        const char *name;
        bool sideways;
        int w0, w1, wStep;
        int h0, h1, hStep;
    };
    const QList<Range> ranges{
        // Portrait windows: the panel under the video, 150 to 210 high.
        {"sideways", true, 220, 700, 40, 100, 190, 30},
        // Landscape windows from 560 wide: the panel beside the video.
        {"upright beside the video", false, 140, 420, 70, 300, 900, 300},
        // Landscape windows narrower than 560: the panel under the video.
        {"upright under the video", false, 300, 560, 65, 120, 190, 35},
    };
    TeslaCarStage tesla(stageConfig(CarTopModel::tesla(), C::front));
    TeslaCarStage li(stageConfig(CarTopModel::li(), C::front));
    const QList<C> all{C::front, C::back, C::leftRepeater, C::rightRepeater, C::leftPillar, C::rightPillar};
    int shrunk = 0;
    int stages = 0;
    for (const AppLanguage language : {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en}) {
        L10n::setLanguage(language);
        for (const Range &range : ranges)
            for (int w = range.w0; w <= range.w1; w += range.wStep)
                for (int h = range.h0; h <= range.h1; h += range.hStep)
                    for (TeslaCarStage *stage : {&tesla, &li})
                        for (const C selected : all) {
                            TeslaCarStage::Config c = stageConfig(*stage->config().model, selected, range.sideways);
                            if (stage == &li) c.labelFor = [](C camera) { return TeslaCarCamMap::liZhLabel(camera); };
                            stage->configure(c);
                            stage->resize(w, h);
                            const QString where = QStringLiteral("%1 %2, %3 selected, %4")
                                                      .arg(QLatin1String(range.name),
                                                           stage == &li ? u"li"_s : u"tesla"_s)
                                                      .arg(int(selected))
                                                      .arg(storedWord(language));
                            ++stages;
                            for (const StagePin &pin : expectStagePinsApart(*stage, where))
                                if (pin.fontPx < TeslaCarStage::kLabelFontPx) ++shrunk;
                            if (::testing::Test::HasFailure()) {
                                L10n::setLanguage(AppLanguage::zhHans);
                                return;
                            }
                        }
    }
    EXPECT_GT(stages, 2500);
    // Some labels do need the smaller sizes (the English ones side by side).
    EXPECT_GT(shrunk, 0);
    L10n::setLanguage(AppLanguage::zhHans);
}

// Where the standard placement already keeps the labels apart, it is kept to
// the pixel at the stage's own size; a crowded English pair is set smaller
// without moving its near edge, and the Li car's main view, which no size
// clears of the "右前" pin, moves the least it has to.
TEST(TeslaCarStageView, CrowdedLabelsShrinkBeforeTheyMove) {
    struct Case {
        const char *name;
        const CarTopModel *model;
        QSize size;
        bool sideways;
        AppLanguage language;
        C camera;
        bool smaller;  // set below the stage's own size
        bool moved;    // off its standard place for its size
    };
    const QList<Case> cases{
        {"roomy Chinese", &CarTopModel::tesla(), {420, 260}, false, AppLanguage::zhHans, C::leftRepeater, false, false},
        {"roomy English", &CarTopModel::tesla(), {420, 260}, false, AppLanguage::en, C::rightPillar, false, false},
        {"Chinese side by side", &CarTopModel::tesla(), {300, 420}, true, AppLanguage::zhHans, C::leftPillar, false,
         false},
        {"English side by side", &CarTopModel::tesla(), {300, 420}, true, AppLanguage::en, C::leftPillar, true, false},
        {"English side by side, its neighbour", &CarTopModel::tesla(), {300, 420}, true, AppLanguage::en,
         C::leftRepeater, true, false},
        // On the far side the car is drawn smaller: the pair there is still a
        // hair too wide at the smallest size and moves apart by a pixel.
        {"English side by side, far side", &CarTopModel::tesla(), {300, 420}, true, AppLanguage::en,
         C::rightRepeater, true, true},
        {"Li main view", &CarTopModel::li(), {420, 260}, false, AppLanguage::zhHans, C::front, false, true},
        {"Li main view, English", &CarTopModel::li(), {420, 260}, false, AppLanguage::en, C::front, false, true},
        {"Li right front beside it", &CarTopModel::li(), {420, 260}, false, AppLanguage::zhHans, C::rightPillar, false,
         false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        L10n::setLanguage(k.language);
        TeslaCarStage::Config c = stageConfig(*k.model, C::front, k.sideways);
        if (k.model == &CarTopModel::li()) c.labelFor = [](C camera) { return TeslaCarCamMap::liZhLabel(camera); };
        TeslaCarStage stage(c);
        stage.resize(k.size);
        const StageGeom g = *stage.geometry();
        std::optional<StagePin> pin;
        for (const StagePin &p : stage.buildPins(g))
            if (p.camera == k.camera) pin = p;
        ASSERT_TRUE(pin.has_value());
        EXPECT_EQ(pin->fontPx < TeslaCarStage::kLabelFontPx, k.smaller) << pin->fontPx;
        EXPECT_GE(pin->fontPx, TeslaCarStage::kLabelMinFontPx);
        // The standard place for a label of this width: beside a side camera's
        // dot, 11 px out from it, centred on its push direction.
        QPointF p = stage.positions().front().second;
        for (const auto &[camera, at] : stage.positions())
            if (camera == k.camera) p = at;
        const bool endwise = std::abs(p.y() - 0.5) > 0.4;
        ASSERT_FALSE(endwise);
        const QPointF out(p.x() >= 0.5 ? 1 : -1, 0);
        const QPointF edgeCar((p.x() - 0.5) * g.carWidth * g.widthAt(p.y()), (p.y() - 0.5) * g.carLength);
        const QPointF e = g.project(edgeCar);
        QPointF d = g.project(edgeCar + out * 0.17 * g.carLength) - e;
        d /= std::hypot(d.x(), d.y());
        const double w = pin->label.width();
        const QPointF centre = e + d * (11 + std::abs(d.x()) * w / 2 + std::abs(d.y()) * 21 / 2);
        const double off = std::hypot(pin->label.center().x() - centre.x(), pin->label.center().y() - centre.y());
        if (k.moved) {
            EXPECT_GE(off, 1 - 1e-9);
            // Across its push direction only, and not by more than it needs:
            // a pixel less, and it would lie on a dot or a label again.
            const QPointF moved = pin->label.center() - centre;
            EXPECT_NEAR(moved.x() * d.x() + moved.y() * d.y(), 0, 1e-6);
            const QPointF across(-d.y(), d.x());
            const double slide = moved.x() * across.x() + moved.y() * across.y();
            const QRectF less = pin->label.translated(-across * (slide > 0 ? 1 : -1));
            bool crowded = false;
            for (const StagePin &other : stage.buildPins(g)) {
                const double reach = other.selected ? 7.9 : 6.75;
                const double x = std::clamp(other.anchor.x(), less.left(), less.right());
                const double y = std::clamp(other.anchor.y(), less.top(), less.bottom());
                crowded = crowded || std::hypot(x - other.anchor.x(), y - other.anchor.y()) < reach ||
                          (other.camera != k.camera && less.intersects(other.label));
            }
            EXPECT_TRUE(crowded) << "moved " << slide << " px where less would do";
        } else {
            EXPECT_LT(off, 1e-6);
        }
    }
    L10n::setLanguage(AppLanguage::zhHans);
}

TEST(TeslaCarStageView, ARippleFrameReusesBothLayersAndWhatTheyShowRebuildsThem) {
    L10n::setLanguage(AppLanguage::zhHans);
    TeslaCarStage::Config config = stageConfig(CarTopModel::tesla(), C::leftRepeater);
    config.playState = TeslaCamPlayState::playing;
    TeslaCarStage stage(config);
    stage.resize(420, 260);
    const QImage first = rippleFrame(stage, 0);
    EXPECT_EQ(stage.floorBuilds(), 1);
    EXPECT_EQ(stage.pinsBuilds(), 1);

    // A loop of ripple frames paints neither layer again, yet the rings move,
    // and a frame from the kept layers is the frame a new stage draws.
    QImage mid;
    for (int phase = 16; phase < 1400; phase += 16) {
        const QImage frame = rippleFrame(stage, phase);
        if (phase == 704) mid = frame;
    }
    EXPECT_EQ(stage.floorBuilds(), 1);
    EXPECT_EQ(stage.pinsBuilds(), 1);
    EXPECT_NE(mid, first);
    TeslaCarStage fresh(config);
    fresh.resize(420, 260);
    EXPECT_EQ(rippleFrame(fresh, 704), mid);

    struct Change {
        const char *name;
        std::function<void()> apply;
        int floorBuilds;  // how many more times each layer is painted
        int pinsBuilds;
        qreal dpr = 1;
    };
    const QList<Change> changes{
        {"the same configuration again", [&] { stage.configure(config); }, 0, 0},
        {"buffering: the wedge turns yellow, the labels stay",
         [&] {
             config.playState = TeslaCamPlayState::buffering;
             stage.configure(config);
         },
         1, 0},
        {"another camera", [&] {
             config.selected = C::back;
             stage.configure(config);
         },
         1, 1},
        {"a larger stage", [&] { stage.resize(480, 300); }, 1, 1},
        {"English labels", [] { L10n::setLanguage(AppLanguage::en); }, 0, 1},
        {"Traditional Chinese labels", [] { L10n::setLanguage(AppLanguage::zhHant); }, 0, 1},
        {"another font", [&] { stage.setFont(QFont(u"Noto Sans CJK TC"_s, 20)); }, 1, 1},
        {"twice the device pixels", [] {}, 1, 1, 2},
    };
    for (const Change &change : changes) {
        SCOPED_TRACE(change.name);
        const int floor = stage.floorBuilds();
        const int pins = stage.pinsBuilds();
        change.apply();
        rippleFrame(stage, 300, change.dpr);
        EXPECT_EQ(stage.floorBuilds() - floor, change.floorBuilds);
        EXPECT_EQ(stage.pinsBuilds() - pins, change.pinsBuilds);
        // And the frames after it reuse what was built.
        rippleFrame(stage, 600, change.dpr);
        rippleFrame(stage, 900, change.dpr);
        EXPECT_EQ(stage.floorBuilds() - floor, change.floorBuilds);
        EXPECT_EQ(stage.pinsBuilds() - pins, change.pinsBuilds);
    }
    L10n::setLanguage(AppLanguage::zhHans);
}

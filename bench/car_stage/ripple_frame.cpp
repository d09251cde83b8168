// The live view's car stage while its camera plays: what one frame of the
// dot's ripple costs the UI thread. Each iteration moves the ripple on by one
// 60 Hz frame and renders the stage offscreen into an image over its panel's
// colour, as the window's backing store gets it.
//
//   QT_QPA_PLATFORM=offscreen ravo_bench_car_stage [--benchmark_repetitions=N]
//
// Cases: the wide window's upright stage and the narrow window's sideways one
// (the car drawn through the widening mesh), at 1x and 2x device pixels, the
// selected camera playing (two rings) or buffering (a pulse).

#include "core/l10n.h"
#include "screens/player/tesla_car_stage.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QVariantAnimation>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int kFrameMs = 16;

void BM_CarStageRippleFrame(benchmark::State &state) {
    const bool sideways = state.range(0) != 0;
    const int dpr = int(state.range(1));
    const bool buffering = state.range(2) != 0;
    // The sizes the live monitor gives the stage in a 1280 x 800 window
    // (upright, beside the video) and in a narrow one (sideways, below it).
    const QSize size = sideways ? QSize(760, 200) : QSize(430, 600);

    TeslaCarStage::Config config;
    config.model = &CarTopModel::tesla();
    config.labelFor = [](TeslaCamera camera) { return TeslaCarCamMap::zhLabel(camera); };
    config.selected = TeslaCamera::leftRepeater;
    config.playState = buffering ? TeslaCamPlayState::buffering : TeslaCamPlayState::playing;
    config.sideways = sideways;
    TeslaCarStage stage(config);
    stage.resize(size);
    auto *ripple = stage.findChild<QVariantAnimation *>();
    if (!ripple) {
        state.SkipWithError("the stage has no ripple animation");
        return;
    }
    // The bench moves the ripple itself, frame by frame.
    ripple->pause();

    QImage frame(size * dpr, QImage::Format_ARGB32_Premultiplied);
    frame.setDevicePixelRatio(dpr);
    const QColor panel(0xF3, 0xF5, 0xF8);
    int phase = 0;
    const auto drawFrame = [&] {
        phase = (phase + kFrameMs) % ripple->duration();
        ripple->setCurrentTime(phase);
        frame.fill(panel);
        stage.render(&frame);
    };
    // The first frame lays out and loads what later frames reuse.
    drawFrame();
    for (auto _ : state) {
        drawFrame();
        benchmark::DoNotOptimize(frame.constBits());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(u"%1 %2x%3 @%4x, %5"_s.arg(sideways ? u"sideways"_s : u"upright"_s)
                       .arg(size.width())
                       .arg(size.height())
                       .arg(dpr)
                       .arg(buffering ? u"buffering"_s : u"playing"_s)
                       .toStdString());
}

}  // namespace

BENCHMARK(BM_CarStageRippleFrame)
    ->ArgNames({"sideways", "dpr", "buffering"})
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Args({0, 2, 0})
    ->Args({1, 2, 0})
    ->Args({1, 1, 1})
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    L10n::setLanguage(AppLanguage::zhHans);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The grid's car cell while a group plays: what one tick of its hand costs
// the UI thread. Each iteration moves the hand on by one 60 Hz frame and lets
// the window's repaint manager paint what the tick marked dirty, as the event
// loop does between two frames of the players.
//
//   QT_QPA_PLATFORM=offscreen ravo_bench_car_cell [--benchmark_repetitions=N]
//
// Cases: the cell of a 1000 x 600 window's grid, of a 1920 x 1080 one, and a
// large one, front and rear. Run with QT_SCALE_FACTOR=2 for 2x device pixels.

#include "screens/player/tesla_car_direction_cell.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPaintEvent>
#include <QVariantAnimation>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int kFrameMs = 16;

// What the ticks painted: how many paint events, over how many pixels.
class PaintCount : public QObject {
public:
    long long events = 0;
    long long pixels = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint) {
            ++events;
            for (const QRect &rect : static_cast<QPaintEvent *>(event)->region())
                pixels += qlonglong(rect.width()) * rect.height();
        }
        return false;
    }
};

void BM_CarCellTick(benchmark::State &state) {
    const QSize size(int(state.range(0)), int(state.range(1)));
    const bool rear = state.range(2) != 0;
    TeslaCarDirectionCell cell(rear);
    cell.resize(size);
    cell.show();
    auto *hand = cell.findChild<QVariantAnimation *>();
    if (!hand) {
        state.SkipWithError("the cell has no hand animation");
        return;
    }
    // The bench moves the hand itself, frame by frame.
    hand->pause();
    // The window is exposed and painted whole once; later ticks repaint what
    // they mark.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    int phase = 0;
    const auto tick = [&] {
        phase = (phase + kFrameMs) % hand->duration();
        hand->setCurrentTime(phase);
        QCoreApplication::sendPostedEvents(&cell, QEvent::UpdateRequest);
    };
    tick();
    PaintCount painted;
    cell.installEventFilter(&painted);
    for (auto _ : state) tick();
    cell.removeEventFilter(&painted);
    state.SetItemsProcessed(state.iterations());
    const double ticks = double(state.iterations());
    state.counters["paints/tick"] = double(painted.events) / ticks;
    // The share of the cell a tick repaints, on average.
    state.counters["area/tick"] = double(painted.pixels) / ticks / (size.width() * size.height());
    state.SetLabel(u"%1x%2 @%3x %4"_s.arg(size.width())
                       .arg(size.height())
                       .arg(cell.devicePixelRatioF())
                       .arg(rear ? u"rear"_s : u"front"_s)
                       .toStdString());
}

}  // namespace

BENCHMARK(BM_CarCellTick)
    ->ArgNames({"w", "h", "rear"})
    ->Args({70, 190, 0})
    ->Args({145, 330, 0})
    ->Args({145, 330, 1})
    ->Args({280, 480, 0})
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

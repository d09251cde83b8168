// The first picture of a local clip: the player screen's path from the play
// action to its first frame, against a minimal libmpv program that plays the
// same file with the same options through the same kind of render context.
//
//   build-release/bench/ravo_bench_first_frame [--benchmark_repetitions=N]
//
// The client's side is what a tap on a downloaded clip does: `openLocalFile`
// builds the player screen and pushes it (the file check, the player's
// set-up, the surface), and the time ends when the screen's surface has read
// back the first picture of the clip. The minimal side makes a libmpv
// handle with the client's engine options, attaches a software render
// context, loads the file and reads the picture back on the UI thread when
// libmpv says a new frame is there, as a minimal Qt embedding of the render
// API does. Both run on the offscreen platform, where the client's surface is
// the software renderer, in one process and one event loop.
//
// One iteration is one pair, the side that goes first alternating, so a
// loaded machine weighs on both alike; the counters are the medians of the
// pairs. Each side's player is torn down and gone before the next one starts.
// RAVO_BENCH_FF_PAIRS sets the pairs per repetition (default 12);
// RAVO_BENCH_FF_VERBOSE prints each pair.

#include "core/error_guard.h"
#include "playback/device_video_player_page_state.h"
#include "playback/mpv_player.h"
#include "screens/player/device_video_player_page_view.h"
#include "screens/player/mpv_video_surface.h"
#include "screens/recordings/open_local_file.h"
#include "screens/widgets/navigator.h"
#include "screens/widgets/wheel_guard.h"

#include "support/media_tools.h"
#include "support/temp_home.h"

#include <benchmark/benchmark.h>
#include <mpv/client.h>
#include <mpv/render.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int kWaitMs = 15000;

QString g_clip;
bool g_verbose = false;
QElapsedTimer g_clock;

double nowMs() { return double(g_clock.nsecsElapsed()) / 1e6; }

// Runs the event loop (deferred deletions included) until `done` or the
// time limit. The times themselves are taken where the events arrive, so
// how often `done` is asked does not enter them.
bool spinUntil(const std::function<bool()> &done, int ms = kWaitMs) {
    if (done()) return true;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    poll.start(5);
    loop.exec();
    return done();
}

void spinFor(int ms) { spinUntil([] { return false; }, ms); }

// A picture of the clip rather than the black of a context that has none
// yet: ffmpeg's test pattern has many colours.
bool showsTheClip(const QImage &image) {
    if (image.isNull()) return false;
    int lit = 0;
    for (int y = 0; y < image.height(); y += image.height() / 16 + 1)
        for (int x = 0; x < image.width(); x += image.width() / 16 + 1)
            if ((image.pixel(x, y) & 0xE0E0E0) != 0) ++lit;
    return lit >= 16;
}

// A two-second recorder clip of the front camera's size.
QString makeClip() {
    const QString path = media::workDir() + u"/2024-05-01_10-00-00-front.mp4"_s;
    const media::ToolRun made = media::runTool(
        u"ffmpeg"_s, {u"-y"_s, u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s, u"testsrc2=size=1448x938:rate=25"_s,
                      u"-frames:v"_s, u"50"_s, u"-c:v"_s, u"libx264"_s, u"-preset"_s, u"veryfast"_s, u"-g"_s, u"25"_s,
                      u"-pix_fmt"_s, u"yuv420p"_s, u"-movflags"_s, u"+faststart"_s, path});
    if (!made.ok()) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", made.err.constData());
        return {};
    }
    return path;
}

// ---- the client: the play action of a downloaded clip

struct ClientRun {
    double firstFrameMs = -1;  // play action to the first picture read back
    qint64 stateFirstFrameMs = -1;  // the screen's own "MPV FIRST FRAME"
    QString failure;
};

ClientRun runClient(Navigator &navigator) {
    ClientRun run;
    double shownAt = -1;
    const double start = nowMs();
    startDetached(openLocalFile(navigator.root(), g_clip, std::nullopt, {}));
    auto *page = qobject_cast<DeviceVideoPlayerPageView *>(navigator.top());
    if (!page) {
        run.failure = u"no player screen"_s;
        navigator.popToRoot();
        return run;
    }
    // The surface comes when the player's engine is there (it is made on a
    // worker thread): watched from then on, after the screen's own handler
    // has made it and before a picture can have been drawn.
    QString surfaceFailure;
    const auto watch = [&] {
        auto *surface = qobject_cast<MpvSoftwareSurface *>(page->surface());
        if (!surface) {
            surfaceFailure = u"the player screen has no software surface"_s;
            return;
        }
        QObject::connect(surface, &MpvSoftwareSurface::frameShown, surface, [&shownAt, surface] {
            if (shownAt < 0 && showsTheClip(surface->lastFrame())) shownAt = nowMs();
        });
    };
    QMetaObject::Connection made;
    if (page->surface()) watch();
    else made = QObject::connect(&page->state(), &DeviceVideoPlayerPageState::playerMade, page, watch);
    DeviceVideoPlayerPageState &state = page->state();
    if (!spinUntil([&] { return shownAt >= 0 || state._error.has_value() || !surfaceFailure.isEmpty(); }) ||
        shownAt < 0)
        run.failure = !surfaceFailure.isEmpty() ? surfaceFailure : state._error.value_or(u"no picture in time"_s);
    QObject::disconnect(made);
    run.firstFrameMs = shownAt - start;
    run.stateFirstFrameMs = state._firstFrameMs;
    // The screen goes as a back press takes it; its player ends shortly after.
    const QPointer<MpvPlayer> player(state._player);
    navigator.pop();
    spinUntil([&] { return player.isNull(); }, 5000);
    return run;
}

// ---- the minimal libmpv program

// libmpv's render API (software renderer) drawn into a widget on the UI
// thread: the handle's events and the render context's updates are posted
// to the loop and handled there.
class MinimalMpvView : public QWidget {
public:
    MinimalMpvView() { setAttribute(Qt::WA_OpaquePaintEvent); }
    ~MinimalMpvView() override { close(); }

    // The play action. False (with `failure`) when libmpv refuses.
    bool play(const QString &path) {
        // libmpv refuses a numeric locale whose decimal point is not '.'.
        std::setlocale(LC_NUMERIC, "C");
        _mpv = mpv_create();
        if (!_mpv) return fail(u"mpv_create"_s);
        // The options the client's players start with.
        const std::pair<const char *, const char *> options[] = {
            {"terminal", "no"},
            {"config", "no"},
            {"input-default-bindings", "no"},
            {"load-scripts", "no"},
            {"idle", "yes"},
            {"keep-open", "yes"},
            {"hr-seek", "yes"},
            {"vo", "libmpv"},
            {"hwdec", "no"},
            {"demuxer-max-bytes", "33554432"},
            {"demuxer-max-back-bytes", "33554432"},
            {"video-timing-offset", "0"},
            {"tls-verify", "yes"},
            {"cache-on-disk", "no"},
            {"stream-lavf-o", "protocol_whitelist=[file]"},
            {"demuxer-lavf-o", "protocol_whitelist=[file]"},
        };
        for (const auto &[name, value] : options) mpv_set_option_string(_mpv, name, value);
        mpv_request_log_messages(_mpv, "error");
        mpv_set_wakeup_callback(_mpv, &MinimalMpvView::wakeup, this);
        if (mpv_initialize(_mpv) < 0) return fail(u"mpv_initialize"_s);
        const char *apiType = MPV_RENDER_API_TYPE_SW;
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_API_TYPE, const_cast<char *>(apiType)},
            {MPV_RENDER_PARAM_INVALID, nullptr},
        };
        if (mpv_render_context_create(&_render, _mpv, params) < 0) return fail(u"mpv_render_context_create"_s);
        mpv_render_context_set_update_callback(_render, &MinimalMpvView::renderUpdate, this);
        const QByteArray file = path.toUtf8();
        const char *cmd[] = {"loadfile", file.constData(), nullptr};
        if (mpv_command(_mpv, cmd) < 0) return fail(u"loadfile"_s);
        return true;
    }

    void close() {
        if (_render) {
            mpv_render_context_set_update_callback(_render, nullptr, nullptr);
            mpv_render_context_free(_render);
            _render = nullptr;
        }
        if (_mpv) {
            mpv_set_wakeup_callback(_mpv, nullptr, nullptr);
            mpv_terminate_destroy(_mpv);
            _mpv = nullptr;
        }
        _picture = QImage();
        shownAt = -1;
        ended = false;
    }

    double shownAt = -1;
    bool ended = false;
    QString failure;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.fillRect(rect(), Qt::black);
        if (!_picture.isNull()) p.drawImage(rect(), _picture);
    }

private:
    bool fail(const QString &what) {
        failure = what;
        return false;
    }

    static void wakeup(void *self) {
        auto *view = static_cast<MinimalMpvView *>(self);
        QMetaObject::invokeMethod(view, [view] { view->drain(); }, Qt::QueuedConnection);
    }
    static void renderUpdate(void *self) {
        auto *view = static_cast<MinimalMpvView *>(self);
        QMetaObject::invokeMethod(view, [view] { view->draw(); }, Qt::QueuedConnection);
    }

    void drain() {
        while (_mpv) {
            mpv_event *event = mpv_wait_event(_mpv, 0);
            if (!event || event->event_id == MPV_EVENT_NONE) break;
            if (event->event_id == MPV_EVENT_END_FILE) ended = true;
        }
    }

    void draw() {
        if (!_render) return;
        if (!(mpv_render_context_update(_render) & MPV_RENDER_UPDATE_FRAME)) return;
        int64_t w = 0, h = 0;
        mpv_get_property(_mpv, "dwidth", MPV_FORMAT_INT64, &w);
        mpv_get_property(_mpv, "dheight", MPV_FORMAT_INT64, &h);
        if (w <= 0 || h <= 0) return;
        QImage picture(int(w), int(h), QImage::Format_RGBX8888);
        int size[2] = {int(w), int(h)};
        size_t stride = size_t(picture.bytesPerLine());
        const char *format = "rgb0";
        mpv_render_param params[] = {
            {MPV_RENDER_PARAM_SW_SIZE, size},
            {MPV_RENDER_PARAM_SW_FORMAT, const_cast<char *>(format)},
            {MPV_RENDER_PARAM_SW_STRIDE, &stride},
            {MPV_RENDER_PARAM_SW_POINTER, picture.bits()},
            {MPV_RENDER_PARAM_INVALID, nullptr},
        };
        if (mpv_render_context_render(_render, params) < 0) return;
        _picture = std::move(picture);
        update();
        if (shownAt < 0 && showsTheClip(_picture)) shownAt = nowMs();
    }

    mpv_handle *_mpv = nullptr;
    mpv_render_context *_render = nullptr;
    QImage _picture;
};

struct MinimalRun {
    double firstFrameMs = -1;
    QString failure;
};

MinimalRun runMinimal(MinimalMpvView &view) {
    MinimalRun run;
    const double start = nowMs();
    if (!view.play(g_clip)) {
        run.failure = view.failure;
        view.close();
        return run;
    }
    if (!spinUntil([&] { return view.shownAt >= 0 || view.ended; }) || view.shownAt < 0)
        run.failure = u"no picture in time"_s;
    run.firstFrameMs = view.shownAt - start;
    view.close();
    return run;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// ---- the benchmark

struct Stage {
    QWidget window;
    Navigator *navigator = nullptr;
    MinimalMpvView minimal;
    Stage() {
        navigator = new Navigator(new QWidget, &window);
        window.resize(960, 600);
        navigator->resize(window.size());
        window.show();
        minimal.resize(960, 600);
        minimal.show();
        spinFor(50);
    }
};

Stage *g_stage = nullptr;

void BM_LocalClipFirstFrame(benchmark::State &bench) {
    Stage &stage = *g_stage;
    std::vector<double> client, minimal, ratios, clientState;
    int pair = 0;
    for (auto _ : bench) {
        ClientRun ours;
        MinimalRun theirs;
        // The side that goes first alternates.
        if (pair++ % 2 == 0) {
            ours = runClient(*stage.navigator);
            theirs = runMinimal(stage.minimal);
        } else {
            theirs = runMinimal(stage.minimal);
            ours = runClient(*stage.navigator);
        }
        if (!ours.failure.isEmpty() || !theirs.failure.isEmpty()) {
            const QString why = u"client: "_s + ours.failure + u"; libmpv: "_s + theirs.failure;
            bench.SkipWithError(why.toUtf8().constData());
            break;
        }
        client.push_back(ours.firstFrameMs);
        minimal.push_back(theirs.firstFrameMs);
        ratios.push_back(ours.firstFrameMs / theirs.firstFrameMs);
        clientState.push_back(double(ours.stateFirstFrameMs));
        bench.SetIterationTime(ours.firstFrameMs / 1000.0);
        if (g_verbose)
            std::fprintf(stderr, "pair %d (%s first): client %.1f ms, libmpv %.1f ms\n", pair,
                         pair % 2 ? "client" : "libmpv", ours.firstFrameMs, theirs.firstFrameMs);
    }
    bench.counters["client_ms"] = median(client);
    bench.counters["libmpv_ms"] = median(minimal);
    bench.counters["ratio"] = median(ratios);
    // The screen's own log line (its first width after the playback restart,
    // counted from the screen's construction).
    bench.counters["client_log_ms"] = median(clientState);
}

}  // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    benchmark::Initialize(&argc, argv);
    QApplication app(argc, argv);
    WheelGuard::install();
    g_clock.start();
    g_verbose = qEnvironmentVariableIsSet("RAVO_BENCH_FF_VERBOSE");
    TempHome home;
    g_clip = makeClip();
    if (g_clip.isEmpty()) return 1;
    Stage stage;
    g_stage = &stage;
    // One pair unmeasured: the libraries' first load and the first layout of
    // the screen's texts are a cost of the process, not of the play action.
    runClient(*stage.navigator);
    runMinimal(stage.minimal);
    const int pairs = std::max(1, qEnvironmentVariableIntValue("RAVO_BENCH_FF_PAIRS"));
    benchmark::RegisterBenchmark("BM_LocalClipFirstFrame", BM_LocalClipFirstFrame)
        ->Iterations(qEnvironmentVariableIsSet("RAVO_BENCH_FF_PAIRS") ? pairs : 12)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Four players on one window keep the UI thread responsive: a 2 x 2 grid of
// the player's video surfaces (the surface the client chooses for this
// display; --opengl forces the render API into QOpenGLWidgets, --software the
// software renderer on a thread per surface), each playing a 1448x938,
// 25 fps clip on a loop, while a 16 ms timer on the UI loop records how late
// each of its ticks comes.
//
//   scripts/virtual-display -s "-screen 0 1920x1080x24" ravo_bench_four_players [SECONDS=20] [--opengl|--software]
//
// Prints the tick gaps (median, 95th percentile, max, ticks over 50 ms) and
// the frames each surface drew.

#include "playback/mpv_player.h"
#include "screens/player/mpv_video_surface.h"

#include "support/media_tools.h"
#include "tick_gaps.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace Qt::Literals::StringLiterals;

int main(int argc, char **argv) {
    int seconds = 20;
    const char *mode = "the client's choice";
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--software") {
            qputenv("RAVO_SOFTWARE_VIDEO", "1");
            mode = "software renderer on a thread per surface";
        } else if (arg == "--opengl") {
            qputenv("RAVO_OPENGL_VIDEO", "1");
            mode = "render API into QOpenGLWidgets";
        } else {
            seconds = std::max(1, arg.toInt());
        }
    }
    QApplication app(argc, argv);

    const QString clip = media::workDir() + u"/four_1448.mp4"_s;
    const media::ToolRun made = media::runTool(
        u"ffmpeg"_s, {u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s, u"testsrc2=size=1448x938:rate=25"_s,
                      u"-frames:v"_s, u"250"_s, u"-c:v"_s, u"libx264"_s, u"-preset"_s, u"veryfast"_s, u"-g"_s,
                      u"25"_s, u"-pix_fmt"_s, u"yuv420p"_s, clip});
    if (!made.ok()) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", made.err.constData());
        return 1;
    }

    QWidget window;
    window.resize(1600, 1000);
    auto *grid = new QGridLayout(&window);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(2);
    std::vector<std::unique_ptr<MpvPlayer>> players;
    std::vector<QWidget *> surfaces;
    std::vector<int> frames(4, 0);
    // The engines are made on the players' worker thread, as the client makes
    // them, before the surfaces need them.
    std::vector<QFuture<bool>> starts;
    for (int i = 0; i < 4; ++i) {
        players.push_back(std::make_unique<MpvPlayer>(MpvPlayerSettings{u"warn"_s}));
        starts.push_back(players.back()->start());
    }
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 30000 &&
           !std::all_of(starts.begin(), starts.end(), [](const QFuture<bool> &f) { return f.isFinished(); }))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    for (int i = 0; i < 4; ++i) {
        MpvPlayer *player = players[size_t(i)].get();
        if (!player->ok()) {
            std::fprintf(stderr, "player: %s\n", qPrintable(player->error()));
            return 1;
        }
        player->setProperty("loop-file", u"inf"_s);
        player->setProperty("hwdec", u"no"_s);
        QWidget *surface = MpvVideoSurface::create(player, &window);
        grid->addWidget(surface, i / 2, i % 2);
        surfaces.push_back(surface);
        QObject::connect(player, &MpvPlayer::frameReady, &window, [&frames, i] { ++frames[i]; });
    }
    window.show();
    for (auto &player : players) player->open(clip);

    TickGaps gaps;
    // The first two seconds open the files; the measurement starts after.
    QTimer::singleShot(2000, [&] {
        gaps.start();
        std::fill(frames.begin(), frames.end(), 0);
    });
    QTimer::singleShot(2000 + seconds * 1000, &app, &QApplication::quit);
    app.exec();

    if (!gaps.finish()) return 1;
    std::printf("surfaces: %s, %d s, %zu ticks of 16 ms\n", mode, seconds, gaps.count());
    std::printf("tick gap median %.1f ms, 95th %.1f ms, max %.1f ms, over 50 ms: %ld\n", gaps.at(0.5), gaps.at(0.95),
                gaps.max(), gaps.over(50));
    for (int i = 0; i < 4; ++i)
        std::printf("player %d: %d frame updates (%.1f per s)\n", i + 1, frames[i], frames[i] / double(seconds));
    return 0;
}

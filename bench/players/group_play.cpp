// A recording of all six cameras played on the grouped playback screen for a
// fixed time, as a user watches one: the screen plays the front cameras
// (front and the two repeaters) in step, a tap on the car cell every few
// seconds turns to the rear ones (back and the two pillars) and back, and
// when a recording ends the next one of the hour starts. So all six cameras
// play, three at a time, and their players are made and closed as the
// client makes and closes them. Meant for comparing what the process spends
// (processor time, peak memory) under one C allocator or another; the 16 ms
// tick gaps of the UI loop are printed as in ravo_bench_four_players.
//
//   scripts/virtual-display -s "-screen 0 1920x1080x24" ravo_bench_group_play [SECONDS=20] [--switch S=4]
//
// The clips (1280x960, 25 fps, 10 s, as the car's cameras record, software
// decoding) are made by ffmpeg before the clock starts; its time is its own
// process's, not this one's.

#include "models/tesla_clip_group.h"
#include "screens/player/media_group_playback_page.h"
#include "screens/player/tesla_multi_cam_view_widget.h"

#include "support/media_tools.h"
#include "tick_gaps.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// One clip encoded once, linked under each camera's name of each recording:
// what is decoded is the same for every camera.
TeslaClipGroup groupOf(const QString &clip, const QString &stamp) {
    TeslaClipGroup group;
    group.stamp = stamp;
    for (const TeslaCamera camera : kTeslaCameras) {
        const QString path = media::workDir() + u"/"_s + stamp + u"-"_s + teslaCameraSuffix(camera) + u".mp4"_s;
        if (!QFile::exists(path) && ::link(QFile::encodeName(clip).constData(), QFile::encodeName(path).constData()) != 0)
            QFile::copy(clip, path);
        group.cameras.insert(camera);
        group.files.append({camera, path});
    }
    return group;
}

}  // namespace

int main(int argc, char **argv) {
    int seconds = 20, switchEvery = 4;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--switch" && i + 1 < argc) switchEvery = std::max(1, QByteArray(argv[++i]).toInt());
        else seconds = std::max(1, arg.toInt());
    }
    QApplication app(argc, argv);
    TempHome home;

    const QString clip = media::workDir() + u"/group_1280.mp4"_s;
    const media::ToolRun made = media::runTool(
        u"ffmpeg"_s, {u"-v"_s, u"error"_s, u"-f"_s, u"lavfi"_s, u"-i"_s, u"testsrc2=size=1280x960:rate=25"_s,
                      u"-frames:v"_s, u"250"_s, u"-c:v"_s, u"libx264"_s, u"-preset"_s, u"veryfast"_s, u"-g"_s,
                      u"25"_s, u"-pix_fmt"_s, u"yuv420p"_s, clip});
    if (!made.ok()) {
        std::fprintf(stderr, "ffmpeg failed: %s\n", made.err.constData());
        return 1;
    }
    // Two recordings of the hour, played in turn.
    const TeslaClipGroup recordings[] = {groupOf(clip, u"2026-12-14_10-00-00"_s),
                                         groupOf(clip, u"2026-12-14_10-01-00"_s)};

    MediaGroupPlaybackPage page;
    page.resize(1600, 1000);
    int played = 0, switches = 0;
    std::function<void()> playNext = [&] {
        MediaGroupPlaybackPage::Config config;
        config.group = recordings[played % 2];
        config.title = u"Model 3"_s;
        // Queued: the view that ends is not deleted inside its own call.
        config.onFinished = [&] { QTimer::singleShot(0, &page, [&] { playNext(); }); };
        ++played;
        page.setConfig(std::move(config));
    };
    playNext();
    page.show();

    QTimer turn;
    turn.setInterval(switchEvery * 1000);
    QObject::connect(&turn, &QTimer::timeout, &page, [&] {
        if (!page.view()) return;
        page.view()->tapCarCell();
        ++switches;
    });

    TickGaps gaps;
    // The first two seconds open the files; the measurement starts after.
    QTimer::singleShot(2000, [&] {
        gaps.start();
        turn.start();
    });
    QTimer::singleShot(2000 + seconds * 1000, &app, &QApplication::quit);
    app.exec();

    if (!gaps.finish()) return 1;
    std::printf("six cameras, three at a time: %d s, %d turns between front and rear, %d recordings started, layout %s\n",
                seconds, switches, played, qPrintable(page.layout().label));
    std::printf("tick gap median %.1f ms, 95th %.1f ms, max %.1f ms, over 50 ms: %ld of %zu\n", gaps.at(0.5),
                gaps.at(0.95), gaps.max(), gaps.over(50), gaps.count());
    return 0;
}

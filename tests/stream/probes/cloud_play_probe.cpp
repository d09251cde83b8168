// Started by the tests as a child process: another running copy of the
// client playing a cloud clip.
//   cloud_play_probe TEMPDIR   starts a cloud playback with TEMPDIR as the
//                              temporary folder, its download writing a few
//                              bytes and then waiting; prints "PLAYING <path
//                              of the clip's file>" and plays on until its
//                              standard input ends, then exits at once
//                              without teardown, as the program does.

#include "core/app_paths.h"
#include "stream/cloud_h264_playback.h"

#include <QCoreApplication>
#include <QFile>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

QCoro::Task<QString> slowDownload(DeviceMediaAsset, std::shared_ptr<DownloadCancelToken> cancel,
                                  CloudH264Progress progress, QString, QString output) {
    QFile file(output);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QByteArray(4096, '\0'));
        file.close();
    }
    if (progress) progress(4096, std::nullopt);
    while (!cancel->cancelled) co_await QCoro::sleepFor(std::chrono::milliseconds(50));
    co_return output;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) return 2;
    AppPaths::setTempDir(QString::fromLocal8Bit(argv[1]));
    DeviceMediaAsset asset;
    asset.jobId = QStringLiteral("job-probe");
    asset.fileName = QStringLiteral("2026-12-14_100000Z_front_10.h264");
    std::unique_ptr<CloudH264Playback> playback;
    try {
        playback = CloudH264Playback::start(asset, 10.0, QStringLiteral("0A1B2C3D4E5F60718293A4B5C6D7E8F9"),
                                            &slowDownload);
    } catch (const std::exception &e) {
        std::printf("FAILED %s\n", e.what());
        return 1;
    }
    std::printf("PLAYING %s\n", qPrintable(playback->tempFile()));
    std::fflush(stdout);
    std::thread([] {
        while (std::fgetc(stdin) != EOF) {
        }
        std::_Exit(0);
    }).detach();
    return app.exec();
}

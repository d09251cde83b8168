// ravo_remux_cli IN.h264 OUT.mp4 [SECONDS]
//
// Wraps one raw H.264 file as MP4 with the application's writer, prints the
// writer's result and exits 0 when it starts with "ok", 1 when the input was
// refused, 2 on a read or write failure or wrong arguments.
#include "core/error_guard.h"
#include "stream/mp4_mux.h"

#include <QString>

#include <cstdio>
#include <optional>

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s IN.h264 OUT.mp4 [SECONDS]\n", argv[0]);
        return 2;
    }
    std::optional<double> seconds;
    if (argc == 4) {
        bool ok = false;
        seconds = QString::fromLocal8Bit(argv[3]).toDouble(&ok);
        if (!ok) {
            std::fprintf(stderr, "not a number of seconds: %s\n", argv[3]);
            return 2;
        }
    }
    try {
        const QString result =
            muxH264ToMp4Sync(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2]), seconds);
        std::printf("%s\n", result.toLocal8Bit().constData());
        return result.startsWith(QLatin1String("ok")) ? 0 : 1;
    } catch (const AppException &e) {
        std::fprintf(stderr, "%s\n", e.message().toLocal8Bit().constData());
        return 2;
    }
}

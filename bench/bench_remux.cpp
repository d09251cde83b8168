// Wrapping a large raw H.264 file as MP4: the Annex B reader alone, our
// writer from file to file, and `ffmpeg -f h264 -i IN -c copy OUT.mp4` on the
// same file for comparison (a whole process, timed from start to exit).
//
// The input is $RAVO_BENCH_REMUX_INPUT when set (scripts/bench-remux passes
// the file it made); otherwise ffmpeg makes one of about
// $RAVO_BENCH_REMUX_MB megabytes (default 200) in a temporary folder.

#include "stream/h264_annexb.h"
#include "stream/mp4_mux.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace {

struct RemuxInput {
    QString path;
    QString error;
    qint64 bytes = 0;
};

bool runFfmpeg(const QStringList &args, QString *error) {
    QProcess process;
    process.start(QStringLiteral("ffmpeg"), args);
    if (!process.waitForStarted(20000) || !process.waitForFinished(-1) || process.exitCode() != 0) {
        *error = QStringLiteral("ffmpeg failed: ") + QString::fromLocal8Bit(process.readAllStandardError());
        return false;
    }
    return true;
}

QTemporaryDir &workDir() {
    static QTemporaryDir dir;
    return dir;
}

// 1080p at about 12.5 Mbit/s, as a dashcam records: ten seconds encoded once
// and repeated to the wanted size.
const RemuxInput &input() {
    static const RemuxInput made = [] {
        RemuxInput in;
        const QByteArray given = qgetenv("RAVO_BENCH_REMUX_INPUT");
        if (!given.isEmpty()) {
            in.path = QString::fromLocal8Bit(given);
            in.bytes = QFileInfo(in.path).size();
            if (in.bytes <= 0) in.error = QStringLiteral("no such input: ") + in.path;
            return in;
        }
        const qint64 wantedMb = qEnvironmentVariableIntValue("RAVO_BENCH_REMUX_MB") > 0
                                    ? qEnvironmentVariableIntValue("RAVO_BENCH_REMUX_MB")
                                    : 200;
        const QString base = workDir().filePath(QStringLiteral("base.h264"));
        if (!runFfmpeg({"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-t", "10",
                        "-vf", "noise=alls=8:allf=t", "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high",
                        "-pix_fmt", "yuv420p", "-b:v", "12M", "-maxrate", "14M", "-bufsize", "14M", "-x264-params",
                        "keyint=50:bframes=0", "-f", "h264", base},
                       &in.error))
            return in;
        const qint64 baseBytes = QFileInfo(base).size();
        const qint64 loops = std::max<qint64>(1, (wantedMb * 1000000 + baseBytes - 1) / baseBytes);
        // Annex B streams join by concatenation.
        in.path = workDir().filePath(QStringLiteral("input.h264"));
        QFile baseFile(base);
        QFile joined(in.path);
        if (!baseFile.open(QIODevice::ReadOnly) || !joined.open(QIODevice::WriteOnly)) {
            in.error = QStringLiteral("cannot make ") + in.path;
            return in;
        }
        const QByteArray once = baseFile.readAll();
        for (qint64 i = 0; i < loops; ++i) joined.write(once);
        joined.close();
        in.bytes = QFileInfo(in.path).size();
        return in;
    }();
    return made;
}

void BM_AnnexBParse(benchmark::State &state) {
    const RemuxInput &in = input();
    if (!in.error.isEmpty()) return state.SkipWithError(in.error.toUtf8().constData());
    QFile file(in.path);
    file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll();
    for (auto _ : state) {
        const H264AnnexB parsed = H264AnnexB::parse(bytes);
        benchmark::DoNotOptimize(parsed.frames());
        state.counters["frames"] = double(parsed.frames());
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_AnnexBParse)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same cut, read from the file in pieces as the MP4 writer does.
void BM_AnnexBStreamScan(benchmark::State &state) {
    const RemuxInput &in = input();
    if (!in.error.isEmpty()) return state.SkipWithError(in.error.toUtf8().constData());
    for (auto _ : state) {
        QFile file(in.path);
        file.open(QIODevice::ReadOnly);
        const std::optional<H264StreamLayout> layout = H264StreamLayout::scan(file);
        if (!layout) return state.SkipWithError("not a raw H.264 file");
        benchmark::DoNotOptimize(layout->frames());
        state.counters["frames"] = double(layout->frames());
    }
    state.SetBytesProcessed(state.iterations() * in.bytes);
}
BENCHMARK(BM_AnnexBStreamScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MuxH264ToMp4(benchmark::State &state) {
    const RemuxInput &in = input();
    if (!in.error.isEmpty()) return state.SkipWithError(in.error.toUtf8().constData());
    const QString out = workDir().filePath(QStringLiteral("ours.mp4"));
    for (auto _ : state) {
        // A new file each time, as the application writes its ".part" file.
        state.PauseTiming();
        QFile::remove(out);
        state.ResumeTiming();
        const QString result = muxH264ToMp4Sync(in.path, out, std::nullopt);
        if (!result.startsWith(QLatin1String("ok"))) return state.SkipWithError(result.toUtf8().constData());
        state.counters["frames"] = result.section(QLatin1Char(' '), 1, 1).mid(7).toDouble();
    }
    state.SetBytesProcessed(state.iterations() * in.bytes);
}
BENCHMARK(BM_MuxH264ToMp4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_FfmpegCopyToMp4(benchmark::State &state) {
    const RemuxInput &in = input();
    if (!in.error.isEmpty()) return state.SkipWithError(in.error.toUtf8().constData());
    const QString out = workDir().filePath(QStringLiteral("ffmpeg.mp4"));
    QString error;
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(out);
        state.ResumeTiming();
        if (!runFfmpeg({"-v", "error", "-y", "-f", "h264", "-i", in.path, "-c", "copy", out}, &error))
            return state.SkipWithError(error.toUtf8().constData());
    }
    state.SetBytesProcessed(state.iterations() * in.bytes);
}
BENCHMARK(BM_FfmpegCopyToMp4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

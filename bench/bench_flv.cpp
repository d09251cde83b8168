// Throughput of the live FLV muxer and the raw-file FLV streamer on access
// units of the size a camera sends: 10 s of 25 fps video at about 6 Mbit/s,
// an IDR picture with its SPS and PPS every 2 s, slices of coded-looking
// bytes (random, with emulation prevention as an encoder writes it). Bytes
// processed are the input bytes.
#include "stream/flv_mux.h"
#include "stream/h264_flv_streamer.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QList>

#include <random>

namespace {

struct Frame {
    QByteArray bytes;
    bool key = false;
};

// Coded bytes never hold 00 00 0x (x <= 3): an encoder escapes them.
QByteArray codedBytes(std::mt19937 &random, qsizetype size) {
    QByteArray out;
    out.reserve(size + size / 64);
    int zeros = 0;
    std::uniform_int_distribution<int> byte(0, 255);
    while (out.size() < size) {
        const char c = char(byte(random));
        if (zeros >= 2 && std::uint8_t(c) <= 3) {
            out.append(char(3));
            zeros = 0;
        }
        out.append(c);
        zeros = c == 0 ? zeros + 1 : 0;
    }
    if (out.endsWith('\0')) out.append(char(0x80));
    return out;
}

QList<Frame> cameraFrames(bool hevc, int slices) {
    std::mt19937 random(20261214);
    const QByteArray start("\0\0\0\1", 4);
    const QByteArray aud = hevc ? QByteArray::fromHex("460150") : QByteArray::fromHex("09f0");
    const QByteArray vps = QByteArray::fromHex("40010c01ffff016000000300900000030000030000995940");
    const QByteArray sps = hevc ? QByteArray::fromHex("420101016000000300900000030000030000a001e020021c4d9652400000")
                                : QByteArray::fromHex("6764002aacd940780227e5c04400000fa40002ee02a0");
    const QByteArray pps = hevc ? QByteArray::fromHex("4401c172b46240") : QByteArray::fromHex("68ebe3cb22c0");
    QList<Frame> frames;
    for (int n = 0; n < 250; ++n) {
        const bool key = n % 50 == 0;
        const qsizetype pictureBytes = key ? 150 * 1024 : 28 * 1024;
        QByteArray au = start + aud;
        if (key) au += (hevc ? start + vps : QByteArray()) + start + sps + start + pps;
        for (int s = 0; s < slices; ++s) {
            QByteArray header;
            if (hevc)
                header = key ? QByteArray::fromHex("2601") : QByteArray::fromHex("0201");
            else
                header = key ? QByteArray::fromHex("6588") : QByteArray::fromHex("419a");
            au += start + header + codedBytes(random, pictureBytes / slices);
        }
        frames.append({au, key});
    }
    return frames;
}

void runMux(benchmark::State &state, bool hevc, int slices) {
    const QList<Frame> frames = cameraFrames(hevc, slices);
    qint64 bytes = 0;
    for (const Frame &f : frames) bytes += f.bytes.size();
    for (auto _ : state) {
        FlvMux mux;
        std::uint32_t t = 1000;
        for (const Frame &f : frames) {
            std::optional<QByteArray> out = mux.onAccessUnit(f.bytes, t, f.key);
            benchmark::DoNotOptimize(out);
            t += 40;
        }
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_FlvMuxH264(benchmark::State &state) { runMux(state, false, 1); }
void BM_FlvMuxH264FourSlices(benchmark::State &state) { runMux(state, false, 4); }
void BM_FlvMuxH265(benchmark::State &state) { runMux(state, true, 1); }

// The same H.264 frames as one raw file, handed on in 256 KiB pieces.
void BM_H264FlvStreamer(benchmark::State &state) {
    QByteArray file;
    for (const Frame &f : cameraFrames(false, 1)) file += f.bytes;
    const qsizetype piece = 256 * 1024;
    for (auto _ : state) {
        H264FlvStreamer streamer(10.0);
        for (qsizetype at = 0; at < file.size(); at += piece) {
            QByteArray out = streamer.add(QByteArrayView(file).sliced(at, std::min(piece, file.size() - at)));
            benchmark::DoNotOptimize(out);
        }
        QByteArray rest = streamer.finish();
        benchmark::DoNotOptimize(rest);
    }
    state.SetBytesProcessed(state.iterations() * file.size());
}

}  // namespace

BENCHMARK(BM_FlvMuxH264)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlvMuxH264FourSlices)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlvMuxH265)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_H264FlvStreamer)->Unit(benchmark::kMillisecond);

// Raw H.264 clips come from the cloud and can hold anything, and they arrive
// in pieces of whatever size the download gives. The output must not depend
// on the cutting: the input streamed whole and in pieces whose sizes follow
// from the input's first byte must give the same bytes, framed as FLV.
#include "stream/h264_flv_streamer.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const QByteArrayView input(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));

    H264FlvStreamer whole(std::optional<double>(12.0));
    QByteArray expected = whole.add(input);
    expected += whole.finish();

    H264FlvStreamer pieces(std::optional<double>(12.0));
    QByteArray got;
    std::uint32_t state = data[0] * 2654435761u + 1;
    qsizetype at = 0;
    while (at < input.size()) {
        state = state * 1103515245u + 12345u;
        const qsizetype piece = std::min<qsizetype>(1 + (state >> 16) % 64, input.size() - at);
        got += pieces.add(input.sliced(at, piece));
        require(pieces.heldBytes() <= input.size());
        at += piece;
    }
    got += pieces.finish();
    require(got == expected);
    require(pieces.frameCount() == whole.frameCount());
    require(pieces.finish().isEmpty() && pieces.add(input).isEmpty());

    // Framed FLV: the header, then tags with their previous-tag sizes.
    if (expected.isEmpty()) return 0;
    require(expected.startsWith(QByteArray("FLV\x01\x01", 5)));
    qsizetype pos = 13;
    while (pos < expected.size()) {
        require(expected.size() - pos >= 15);
        const auto b = [&](qsizetype i) { return std::uint32_t(std::uint8_t(expected[pos + i])); };
        const qsizetype body = (b(1) << 16) | (b(2) << 8) | b(3);
        require(expected.size() - pos >= 15 + body);
        const qsizetype end = pos + 11 + body;
        const auto e = [&](qsizetype i) { return std::uint32_t(std::uint8_t(expected[end + i])); };
        require(((e(0) << 24) | (e(1) << 16) | (e(2) << 8) | e(3)) == std::uint32_t(body + 11));
        pos = end + 4;
    }
    return 0;
}

// Live frames come from a device over the peer link and can hold anything.
// The input is a list of frames, each a 3-byte record head (flags, then the
// frame length as 16 bits) and the frame's bytes: flag bit 0 is the device's
// key-frame flag, bits 1 to 7 pick the step of the device clock, so times can
// run backwards, wrap and jump. Whatever comes in, every output is framed FLV,
// the FLV clock never runs backwards and the prologue is a whole FLV head.
#include "stream/flv_mux.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

std::uint32_t be(const char *p, int width) {
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | std::uint8_t(p[i]);
    return v;
}

// Tags back to back, each with its previous-tag size; returns the times.
void requireTags(const QByteArray &bytes, qsizetype at) {
    while (at < bytes.size()) {
        require(bytes.size() - at >= 15);
        const qsizetype size = be(bytes.constData() + at + 1, 3);
        require(bytes[at] == 9 || bytes[at] == 18);
        require(bytes.size() - at >= 15 + size);
        require(be(bytes.constData() + at + 11 + size, 4) == std::uint32_t(size + 11));
        at += 15 + size;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const char *p = reinterpret_cast<const char *>(data);
    FlvMux mux;
    std::uint32_t device = 0xFFFFF000u;  // near the wrap
    qint64 last = 0;
    std::size_t at = 0;
    while (at + 3 <= size) {
        const std::uint8_t flags = data[at];
        const std::size_t length = std::min<std::size_t>(be(p + at + 1, 2), size - at - 3);
        const QByteArray frame(p + at + 3, qsizetype(length));
        at += 3 + length;
        const int step = (flags >> 1) & 0x7F;
        device += step < 100 ? std::uint32_t(step * 10) : std::uint32_t(step) * 0x01000000u;
        const std::optional<QByteArray> out = mux.onAccessUnit(frame, device, flags & 1);
        if (out) {
            require(!out->isEmpty());
            requireTags(*out, 0);
        }
        require(mux.lastTimestampMs() >= last);
        last = mux.lastTimestampMs();
        if (const std::optional<QByteArray> head = mux.prologue()) {
            require(head->startsWith(QByteArray("FLV\x01\x01", 5)));
            requireTags(*head, 13);
        }
        require(mux.width() > 0 && mux.width() <= 16384 && mux.height() > 0 && mux.height() <= 16384);
    }
    // The whole input as one frame too.
    FlvMux whole;
    if (const std::optional<QByteArray> out = whole.onAccessUnit(QByteArray(p, qsizetype(size)), 0, true))
        requireTags(*out, 0);
    return 0;
}

// The stream dump check counts MPEG-TS packets in whatever a server sends,
// in chunks of any size. The first input byte picks the chunk size; the rest
// is the body. The counts must not depend on how the body was cut, and at
// most an incomplete packet may wait between chunks.
#include "playback/device_video_player_page_state.h"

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
    if (size < 1) return 0;
    const std::size_t chunk = std::size_t(data[0]) + 1;
    const QByteArray body(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    DeviceVideoPlayerPageState whole{DeviceVideoPlayerPage{}};
    whole._feedTs(body);
    DeviceVideoPlayerPageState cut{DeviceVideoPlayerPage{}};
    for (qsizetype at = 0; at < body.size(); at += qsizetype(chunk)) {
        cut._feedTs(body.mid(at, qsizetype(chunk)));
        require(cut._tsBuffer.size() <= 187);
    }
    require(whole._tsBuffer.size() <= 187);
    require(cut._tsTotal == whole._tsTotal && cut._tsNull == whole._tsNull && cut._pidCounts == whole._pidCounts);
    qint64 counted = cut._tsNull;
    for (auto it = cut._pidCounts.cbegin(); it != cut._pidCounts.cend(); ++it) {
        require(it.key() >= 0 && it.key() < 0x1FFF && it.value() > 0);
        counted += it.value();
    }
    require(counted == cut._tsTotal && cut._tsTotal * 188 <= body.size());
    return 0;
}

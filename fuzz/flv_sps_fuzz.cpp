// The parameter sets of live streams come from devices. The input is read as
// one NAL unit by both SPS parsers (as it is, and with the header bytes of an
// H.264 and an H.265 SPS put in front), and as an Annex B buffer by the
// splitter and the codec detection. Results stay inside their ranges and no
// read leaves the input.
#include "stream/flv_mux.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

void check(const std::optional<H264SpsInfo> &info) {
    if (!info) return;
    require(info->width > 0 && info->width <= 16384 && info->height > 0 && info->height <= 16384);
    require(info->profile >= 0 && info->profile <= 255 && info->level >= 0 && info->level <= 255);
}

void check(const std::optional<H265SpsInfo> &info) {
    if (!info) return;
    require(info->width > 0 && info->width <= 16384 && info->height > 0 && info->height <= 16384);
    require(info->chromaFormatIdc >= 0 && info->chromaFormatIdc <= 3);
    require(info->bitDepthLumaMinus8 >= 0 && info->bitDepthLumaMinus8 <= 8);
    require(info->bitDepthChromaMinus8 >= 0 && info->bitDepthChromaMinus8 <= 8);
    require(info->maxSubLayersMinus1 >= 0 && info->maxSubLayersMinus1 <= 7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    check(FlvMux::parseH264Sps(bytes));
    check(FlvMux::parseH265Sps(bytes));
    check(FlvMux::parseH264Sps(QByteArray(1, char(0x67)) + bytes));
    check(FlvMux::parseH265Sps(QByteArray("\x42\x01", 2) + bytes));

    const QByteArray rbsp = FlvMux::unescapeRbsp(bytes, 0);
    require(rbsp.size() <= bytes.size());

    const QList<NalRange> ranges = FlvMux::splitAnnexB(bytes);
    qsizetype previousEnd = 0;
    for (const NalRange &r : ranges) {
        require(r.start >= previousEnd + 3 && r.start < r.end && r.end <= bytes.size());
        require(bytes[r.end - 1] != 0);
        previousEnd = r.end;
    }
    (void)FlvMux::detectHevcAnnexB(bytes, ranges);
    return 0;
}

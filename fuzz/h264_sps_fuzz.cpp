// Sequence parameter sets of raw H.264 files: every input gives fields in
// range or one of the parser's format errors.
#include "stream/h264_annexb.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    QString error;
    const std::optional<H264Sps> sps = H264Sps::tryParse(bytes, &error);
    if (sps) {
        if (sps->width < 1 || sps->width > 16384 || sps->height < 1 || sps->height > 16384) std::abort();
    } else if (error != QLatin1String("SPS truncated") && error != QLatin1String("SPS: bad exp-golomb") &&
               !error.startsWith(QLatin1String("SPS: bad picture size "))) {
        std::abort();
    }
    if (H264Sps::rbsp(bytes).size() > bytes.size()) std::abort();
    return 0;
}

// Raw H.264 files as devices and the cloud deliver them: the Annex B reader,
// the SPS parser on what it found, and the MP4 writer over the same bytes.
#include "stream/h264_annexb.h"
#include "stream/mp4_mux.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // A copy of exactly the input: a read past its end is a finding.
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    QString error;
    const std::optional<H264AnnexB> file = H264AnnexB::tryParse(bytes, &error);
    if (file) {
        if (file->nalStarts.size() != file->nalEnds.size() || file->accessUnits.size() != file->keyUnits.size() ||
            file->frames() < 1 || !file->keyUnits[file->firstIdrUnit])
            std::abort();
        for (qsizetype i = 0; i < file->nalStarts.size(); ++i) {
            if (file->nalStarts[i] > file->nalEnds[i] || file->nalEnds[i] > bytes.size()) std::abort();
        }
        for (const auto &unit : file->accessUnits) {
            for (qsizetype n : unit) {
                const int type = file->nalType(n);
                if (type != 1 && type != 5 && type != 6) std::abort();
            }
        }
        (void)file->fps(2.5);
        (void)H264Sps::tryParse(file->sps, &error);
    }

    QByteArray mp4;
    const QString result = muxH264ToMp4Bytes(bytes, 10.0, &mp4);
    // Written only on success, and then it starts with its 32-byte ftyp.
    if (result.startsWith(QLatin1String("ok")) != !mp4.isEmpty()) std::abort();
    if (!mp4.isEmpty() && (mp4.size() < 32 || mp4.mid(4, 4) != "ftyp")) std::abort();
    return 0;
}

// Raw H.264 files as devices and the cloud deliver them: the Annex B reader,
// the SPS parser on what it found, the streaming scan (which must cut the
// bytes exactly as the whole parse does, whatever the piece size) and the MP4
// writer over the same bytes.
#include "stream/h264_annexb.h"
#include "stream/mp4_mux.h"

#include <QBuffer>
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

    QBuffer device;
    device.setData(bytes);
    device.open(QIODevice::ReadOnly);
    QString scanError;
    const qint64 piece = size > 0 ? 1 + data[0] % 13 : 1;
    const std::optional<H264StreamLayout> scan = H264StreamLayout::scan(device, &scanError, piece);
    if (scan.has_value() != file.has_value() || scanError != (file ? QString() : error)) std::abort();
    if (scan) {
        if (scan->bytesRead != bytes.size() || scan->frames() != file->frames() || scan->spsSize != file->sps.size() ||
            scan->ppsSize != file->pps.size() || !file->sps.startsWith(scan->sps) || !file->pps.startsWith(scan->pps))
            std::abort();
        qsizetype u = 0;
        for (qsizetype k = file->firstIdrUnit; k < file->accessUnits.size(); ++k) {
            for (qsizetype n : file->accessUnits[k]) {
                if (u >= scan->units.size() || scan->units[u].start != file->nalStarts[n] ||
                    scan->units[u].size != file->nalEnds[n] - file->nalStarts[n])
                    std::abort();
                ++u;
            }
            const qsizetype picture = k - file->firstIdrUnit;
            if (scan->pictureEnds[picture] != u || scan->pictureKeys[picture] != file->keyUnits[k]) std::abort();
        }
        if (u != scan->units.size()) std::abort();
    }

    QByteArray mp4;
    const QString result = muxH264ToMp4Bytes(bytes, 10.0, &mp4);
    // Written only on success, and then it starts with its 32-byte ftyp.
    if (result.startsWith(QLatin1String("ok")) != !mp4.isEmpty()) std::abort();
    if (!mp4.isEmpty() && (mp4.size() < 32 || mp4.mid(4, 4) != "ftyp")) std::abort();
    return 0;
}

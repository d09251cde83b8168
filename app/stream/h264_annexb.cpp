#include "stream/h264_annexb.h"

#include <cstring>

using namespace Qt::Literals::StringLiterals;

namespace {

// A format error inside this file: cheap to throw (no stack trace), turned
// into H264FormatError or a result text at the public surface.
struct FormatFault {
    QString message;
};

// Offset of the next 00 00 01 at or after `from`, or -1. Looks for the 01 byte
// with memchr (a rare byte in coded video, so the scan mostly runs at memory
// speed) and then checks the two zero bytes before it; this finds the same
// first start code as testing every position in turn.
qsizetype findStartCode(const unsigned char *d, qsizetype size, qsizetype from) {
    qsizetype q = from + 2;
    while (q < size) {
        const void *hit = std::memchr(d + q, 0x01, static_cast<size_t>(size - q));
        if (!hit) return -1;
        q = static_cast<const unsigned char *>(hit) - d;
        if (d[q - 1] == 0 && d[q - 2] == 0) return q - 2;
        ++q;
    }
    return -1;
}

void parseInto(H264AnnexB &out, const QByteArray &bytes) {
    out.data = bytes;
    const auto *d = reinterpret_cast<const unsigned char *>(out.data.constData());
    const qsizetype size = out.data.size();

    // First pass: units between start codes. Zero bytes before a start code
    // (the extra zero of 00 00 00 01, trailing zeros) belong to no unit.
    qsizetype open = -1;
    for (qsizetype i = findStartCode(d, size, 0); i >= 0; i = findStartCode(d, size, i + 3)) {
        if (open >= 0) {
            qsizetype end = i;
            while (end > open && d[end - 1] == 0) --end;
            out.nalStarts.append(open);
            out.nalEnds.append(end);
        }
        open = i + 3;
    }
    if (open >= 0 && open < size) {
        out.nalStarts.append(open);
        out.nalEnds.append(size);
    }
    if (out.nalStarts.isEmpty()) throw FormatFault{u"no NAL units"_s};

    // Second pass: pictures. A slice whose first_mb_in_slice is 0 (top bit of
    // its second byte set) begins a new picture; any other unit ends one. SEI
    // units travel with the picture that follows them.
    QList<qsizetype> current;
    bool key = false;
    bool inPicture = false;
    auto closeUnit = [&] {
        out.accessUnits.append(std::move(current));
        out.keyUnits.append(key);
        current = {};
        key = false;
    };
    const qsizetype count = out.nalStarts.size();
    for (qsizetype n = 0; n < count; ++n) {
        const qsizetype start = out.nalStarts[n];
        const qsizetype end = out.nalEnds[n];
        if (start >= end) continue;
        const int type = d[start] & 0x1F;
        if (type == 1 || type == 5) {
            const bool firstSlice = end - start >= 2 && (d[start + 1] & 0x80) != 0;
            if (inPicture && firstSlice) closeUnit();
            current.append(n);
            if (type == 5) key = true;
            inPicture = true;
            continue;
        }
        if (inPicture) closeUnit();
        if (type == 7 && out.sps.isNull())
            out.sps = QByteArrayView(out.data.constData() + start, end - start);
        else if (type == 8 && out.pps.isNull())
            out.pps = QByteArrayView(out.data.constData() + start, end - start);
        else if (type == 6)
            current.append(n);
        inPicture = false;
    }
    // What is left without a slice is SEI that no picture followed.
    if (inPicture) closeUnit();

    if (out.sps.isNull() || out.pps.isNull() || out.sps.size() < 4) throw FormatFault{u"missing SPS/PPS"_s};
    const qsizetype idr = out.keyUnits.indexOf(true);
    if (idr < 0) throw FormatFault{u"no IDR frame"_s};
    out.firstIdrUnit = idr;
}

// Bits of an RBSP, most significant first. Values are 64-bit: an Exp-Golomb
// code with 32 leading zeros is up to 2^33 - 2.
class BitReader {
public:
    explicit BitReader(const QByteArray &bytes)
        : _d(reinterpret_cast<const unsigned char *>(bytes.constData())), _bits(quint64(bytes.size()) * 8) {}

    quint64 u(int n) {
        if (quint64(n) > _bits - _pos) throw FormatFault{u"SPS truncated"_s};
        quint64 v = 0;
        for (int i = 0; i < n; ++i, ++_pos) v = (v << 1) | ((_d[_pos >> 3] >> (7 - (_pos & 7))) & 1);
        return v;
    }
    quint64 ue() {
        int zeros = 0;
        while (u(1) == 0) {
            if (++zeros > 32) throw FormatFault{u"SPS: bad exp-golomb"_s};
        }
        if (zeros == 0) return 0;
        return ((quint64(1) << zeros) - 1) + u(zeros);
    }
    qint64 se() {
        const quint64 k = ue();
        return (k & 1) ? qint64((k + 1) / 2) : -qint64(k / 2);
    }

private:
    const unsigned char *_d;
    quint64 _bits;
    quint64 _pos = 0;
};

bool carriesChromaFormat(quint64 profile) {
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
        return true;
    default:
        return false;
    }
}

void skipScalingList(BitReader &r, int entries) {
    quint64 last = 8;
    quint64 next = 8;
    for (int j = 0; j < entries; ++j) {
        if (next != 0) {
            const qint64 delta = r.se();
            next = (last + quint64(delta)) & 0xFF;
        }
        if (next != 0) last = next;
    }
}

H264Sps parseSps(QByteArrayView nal) {
    const QByteArray payload = H264Sps::rbsp(nal);
    BitReader r(payload);
    H264Sps sps;
    sps.profileIdc = quint8(r.u(8));
    sps.profileCompat = quint8(r.u(8));
    sps.levelIdc = quint8(r.u(8));
    r.ue();  // seq_parameter_set_id

    bool separateColourPlane = false;
    quint64 chromaFormat = 1;
    if (carriesChromaFormat(sps.profileIdc)) {
        chromaFormat = r.ue();
        if (chromaFormat == 3) separateColourPlane = r.u(1) != 0;
        sps.bitDepthLuma = qint64(r.ue()) + 8;
        sps.bitDepthChroma = qint64(r.ue()) + 8;
        r.u(1);  // qpprime_y_zero_transform_bypass_flag
        if (r.u(1)) {
            const int lists = chromaFormat != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                if (r.u(1)) skipScalingList(r, i < 6 ? 16 : 64);
            }
        }
    }
    sps.chromaFormatIdc = qint64(chromaFormat);

    r.ue();  // log2_max_frame_num_minus4
    const quint64 pocType = r.ue();
    if (pocType == 0) {
        r.ue();  // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        r.u(1);
        r.se();
        r.se();
        // Every value takes at least one bit, so a huge count ends at the
        // end of the payload.
        const quint64 cycle = r.ue();
        for (quint64 i = 0; i < cycle; ++i) r.se();
    }

    r.ue();  // max_num_ref_frames
    r.u(1);  // gaps_in_frame_num_value_allowed_flag
    const quint64 widthMbsMinus1 = r.ue();
    const quint64 heightMapUnitsMinus1 = r.ue();
    const quint64 frameMbsOnly = r.u(1);
    if (!frameMbsOnly) r.u(1);  // mb_adaptive_frame_field_flag
    r.u(1);                     // direct_8x8_inference_flag
    quint64 cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (r.u(1)) {
        cropLeft = r.ue();
        cropRight = r.ue();
        cropTop = r.ue();
        cropBottom = r.ue();
    }

    // Each factor is below 2^34, so every product and sum stays far inside
    // 64 bits and an absurd size reaches the range check intact.
    const quint64 chromaArrayType = separateColourPlane ? 0 : chromaFormat;
    const qint64 cropUnitX = (chromaArrayType == 1 || chromaArrayType == 2) ? 2 : 1;
    const qint64 cropFactorY = chromaArrayType == 1 ? 2 : 1;
    const qint64 fieldFactor = 2 - qint64(frameMbsOnly);
    const qint64 width = (qint64(widthMbsMinus1) + 1) * 16 - cropUnitX * (qint64(cropLeft) + qint64(cropRight));
    const qint64 height = fieldFactor * (qint64(heightMapUnitsMinus1) + 1) * 16
                          - cropFactorY * fieldFactor * (qint64(cropTop) + qint64(cropBottom));
    if (width < 1 || width > 16384 || height < 1 || height > 16384)
        throw FormatFault{u"SPS: bad picture size %1x%2"_s.arg(width).arg(height)};
    sps.width = int(width);
    sps.height = int(height);
    return sps;
}

}  // namespace

H264AnnexB H264AnnexB::parse(const QByteArray &bytes) {
    QString error;
    std::optional<H264AnnexB> parsed = tryParse(bytes, &error);
    if (!parsed) throw H264FormatError(error);
    return std::move(*parsed);
}

std::optional<H264AnnexB> H264AnnexB::tryParse(const QByteArray &bytes, QString *error) {
    try {
        H264AnnexB out;
        parseInto(out, bytes);
        return out;
    } catch (const FormatFault &fault) {
        if (error) *error = fault.message;
        return std::nullopt;
    }
}

double H264AnnexB::fps(std::optional<double> durationSeconds) const {
    if (!durationSeconds || !(*durationSeconds > 1.0)) return 25.0;
    const double rate = double(frames()) / *durationSeconds;
    if (rate > 5.0 && rate < 120.0) return rate;
    return 25.0;
}

H264Sps H264Sps::parse(QByteArrayView nal) {
    QString error;
    std::optional<H264Sps> parsed = tryParse(nal, &error);
    if (!parsed) throw H264FormatError(error);
    return *parsed;
}

std::optional<H264Sps> H264Sps::tryParse(QByteArrayView nal, QString *error) {
    try {
        return parseSps(nal);
    } catch (const FormatFault &fault) {
        if (error) *error = fault.message;
        return std::nullopt;
    }
}

QByteArray H264Sps::rbsp(QByteArrayView nal) {
    QByteArray out;
    if (nal.size() <= 1) return out;
    out.reserve(nal.size() - 1);
    int zeros = 0;
    for (qsizetype i = 1; i < nal.size(); ++i) {
        const char byte = nal[i];
        if (zeros >= 2 && byte == 0x03) {
            zeros = 0;
            continue;
        }
        out.append(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
}

#include "stream/h264_annexb.h"

#include <QIODevice>

#include <algorithm>
#include <cstring>
#include <vector>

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

    // Second pass: pictures.
    H264PictureCutter<qsizetype> cutter([&out](QList<qsizetype> &&units, bool key) {
        out.accessUnits.append(std::move(units));
        out.keyUnits.append(key);
    });
    const qsizetype count = out.nalStarts.size();
    for (qsizetype n = 0; n < count; ++n) {
        const qsizetype start = out.nalStarts[n];
        const qsizetype size = out.nalEnds[n] - start;
        if (size <= 0) continue;
        cutter.add(n, size, d[start] & 0x1F, size >= 2 && (d[start + 1] & 0x80) != 0);
    }
    cutter.finish();
    if (const auto &n = cutter.sps()) out.sps = out.nal(*n);
    if (const auto &n = cutter.pps()) out.pps = out.nal(*n);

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

double h264FrameRate(qsizetype frames, std::optional<double> durationSeconds) {
    if (!durationSeconds || !(*durationSeconds > 1.0)) return 25.0;
    const double rate = double(frames) / *durationSeconds;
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

// ---- streaming scan --------------------------------------------------------

namespace {

// Finds the units of a stream read piece by piece, as parseInto's first pass
// does on the whole: units lie between start codes, zero bytes before a start
// code belong to no unit, and the last unit runs to the end of the data.
// Each piece is searched together with the last two bytes of the one before,
// so a start code split between pieces is found once.
class UnitScanner {
public:
    // A closed unit: where it starts, its size after the zeros are cut, its
    // first two bytes (as many as it has).
    using Closed = std::function<void(qint64 start, qint64 size, const quint8 *head, int headSize)>;
    // Asked once per unit, with its header byte: where to copy the unit's
    // first bytes, if anywhere.
    using Keep = std::function<QByteArray *(quint8 header)>;

    UnitScanner(Closed closed, Keep keep) : _closed(std::move(closed)), _keep(std::move(keep)) {}

    void run(QIODevice &in, qint64 pieceBytes, const std::function<void(qint64)> &afterPiece) {
        constexpr qsizetype kCarry = 2;
        std::vector<unsigned char> buffer(size_t(pieceBytes) + kCarry);
        unsigned char *d = buffer.data();
        qsizetype carried = 0;
        qint64 base = 0;  // file offset of d[0]
        for (;;) {
            const qint64 n = in.read(reinterpret_cast<char *>(d + carried), pieceBytes);
            if (n < 0) throw AppException(u"cannot read: "_s + in.errorString());
            if (n == 0) break;
            const qsizetype size = carried + qsizetype(n);
            piece(d, size, base, base + carried);
            const qsizetype keep = std::min<qsizetype>(kCarry, size);
            std::memmove(d, d + size - keep, size_t(keep));
            base += size - keep;
            carried = keep;
            if (afterPiece) afterPiece(base + carried);
        }
        _bytes = base + carried;
        if (_open >= 0 && _open < _bytes) close(_bytes);
    }

    qint64 bytes() const { return _bytes; }

private:
    // `d` holds the file from `base` on; bytes before `fresh` were seen
    // already (the carry).
    void piece(const unsigned char *d, qsizetype size, qint64 base, qint64 fresh) {
        qint64 pos = fresh;  // file offset up to which the open unit was fed
        qsizetype from = qsizetype(std::max<qint64>(0, _searchFrom - base));
        for (qsizetype i = findStartCode(d, size, from); i >= 0; i = findStartCode(d, size, i + 3)) {
            const qint64 at = base + i;
            if (_open >= 0) {
                feed(d, base, pos, std::max(at, pos));
                close(endBefore(d, base, at));
            }
            _open = at + 3;
            _lastNonZero = _open;
            _headSize = 0;
            _copy = nullptr;
            _decided = false;
            pos = std::max(pos, _open);
            _searchFrom = at + 3;
        }
        const qint64 end = base + size;
        if (_open >= 0 && _open < end) {
            feed(d, base, pos, end);
            for (qint64 j = end; j > std::max(_open, base); --j) {
                if (d[j - 1 - base] != 0) {
                    _lastNonZero = std::max(_lastNonZero, j);
                    break;
                }
            }
        }
    }

    // Hands the open unit its bytes in [from, to), which lie in `d`.
    void feed(const unsigned char *d, qint64 base, qint64 from, qint64 to) {
        from = std::max(from, _open);
        if (from >= to) return;
        const unsigned char *p = d + (from - base);
        const qint64 n = to - from;
        for (qint64 k = 0; k < n && _headSize < 2; ++k) _head[_headSize++] = p[k];
        if (!_decided && _headSize > 0) {
            _decided = true;
            _copy = _keep(_head[0]);
        }
        if (_copy) {
            const qint64 room = H264StreamLayout::kParamSetKeep - _copy->size();
            if (room > 0) _copy->append(reinterpret_cast<const char *>(p), qsizetype(std::min(room, n)));
        }
    }

    // Where the open unit ends when a start code begins at `at`: after its
    // last non-zero byte.
    qint64 endBefore(const unsigned char *d, qint64 base, qint64 at) const {
        for (qint64 j = at; j > std::max(_open, base); --j) {
            if (d[j - 1 - base] != 0) return j;
        }
        return _lastNonZero;
    }

    void close(qint64 end) {
        const qint64 size = end - _open;
        if (_copy && _copy->size() > size) _copy->truncate(qsizetype(std::max<qint64>(0, size)));
        _closed(_open, size, _head, int(std::min<qint64>(_headSize, std::max<qint64>(0, size))));
        _open = -1;
        _copy = nullptr;
    }

    Closed _closed;
    Keep _keep;
    qint64 _open = -1;        // offset of the open unit's first byte
    qint64 _lastNonZero = 0;  // just past the open unit's last non-zero byte seen in earlier pieces
    qint64 _searchFrom = 0;   // a start code found must begin here or later
    quint8 _head[2] = {0, 0};
    int _headSize = 0;
    QByteArray *_copy = nullptr;
    bool _decided = false;
    qint64 _bytes = 0;
};

}  // namespace

std::optional<H264StreamLayout> H264StreamLayout::scan(QIODevice &in, QString *error, qint64 pieceBytes,
                                                       const std::function<void(qint64)> &afterPiece) {
    H264StreamLayout out;
    bool anyUnit = false;
    bool keyFound = false;
    qint64 spsAt = -1;
    qint64 ppsAt = -1;
    QByteArray spsCopy;
    QByteArray ppsCopy;
    H264PictureCutter<Unit> cutter([&](QList<Unit> &&units, bool key) {
        // Pictures before the first IDR picture are never written.
        keyFound = keyFound || key;
        if (!keyFound) return;
        out.units.append(units);
        out.pictureEnds.append(out.units.size());
        out.pictureKeys.append(key);
    });
    UnitScanner scanner(
        [&](qint64 start, qint64 size, const quint8 *head, int headSize) {
            anyUnit = true;
            if (size <= 0) return;
            const Unit unit{start, size, head[0]};
            cutter.add(unit, size, head[0] & 0x1F, headSize >= 2 && (head[1] & 0x80) != 0);
            // The cutter takes the first SPS and PPS; the scan copied the
            // bytes of the first unit of each type as they went by.
            if (spsAt < 0 && cutter.sps() && cutter.sps()->start == start) {
                spsAt = start;
                out.sps = spsCopy;
                out.spsSize = size;
            }
            if (ppsAt < 0 && cutter.pps() && cutter.pps()->start == start) {
                ppsAt = start;
                out.pps = ppsCopy;
                out.ppsSize = size;
            }
        },
        [&](quint8 header) -> QByteArray * {
            const int type = header & 0x1F;
            if (type == 7 && spsAt < 0 && spsCopy.isEmpty()) return &spsCopy;
            if (type == 8 && ppsAt < 0 && ppsCopy.isEmpty()) return &ppsCopy;
            return nullptr;
        });
    scanner.run(in, std::max<qint64>(pieceBytes, 1), afterPiece);
    cutter.finish();
    out.bytesRead = scanner.bytes();

    QString fault;
    if (!anyUnit)
        fault = u"no NAL units"_s;
    else if (spsAt < 0 || ppsAt < 0 || out.spsSize < 4)
        fault = u"missing SPS/PPS"_s;
    else if (out.pictureEnds.isEmpty())
        fault = u"no IDR frame"_s;
    if (!fault.isEmpty()) {
        if (error) *error = fault;
        return std::nullopt;
    }
    return out;
}

/*
 * Turns Annex B access units of H.264 or H.265 into FLV tags. An access unit is split into NAL
 * units, the codec is decided once from its parameter sets, and the unit is then measured, checked
 * and written into one buffer of exact size. The stored parameter sets drive the metadata and
 * sequence header tags, which are written again whenever a complete, different set arrives. Access
 * units write no FLV file header: prologue() supplies it with the current headers, and has a
 * result only once the parameter sets are known.
 */
#include "stream/flv_mux.h"

#include "core/app_log.h"
#include "stream/flv_tags.h"

#include <QVarLengthArray>

#include <cstring>

using namespace Qt::Literals::StringLiterals;

namespace {

// Fallback picture size for the metadata when the SPS cannot be parsed; the stream is still muxed
// then.
constexpr int kDefaultWidth = 1448;
constexpr int kDefaultHeight = 938;
// Upper bound for either side of a parsed picture; it also keeps the 64-bit results within int.
constexpr int kMaxPictureSide = 16384;

// onMetaData: the name, an ECMA array of five numbers and its end marker.
constexpr qsizetype kMetaBodySize = 1 + 2 + 10 + 1 + 4 + (2 + 8 + 9) + (2 + 5 + 9) + (2 + 6 + 9) + (2 + 9 + 9) +
                                    (2 + 12 + 9) + 3;
// 18 bytes come before the entries, the five entries take 19 + 16 + 17 + 20 + 23 = 95, and the end
// marker takes 3. An entry is a 2-byte name length, the name, and 9 bytes for type and double.
static_assert(kMetaBodySize == 116);
// Fixed part of the HEVC decoder configuration record: 23 bytes of fields and
// three one-unit arrays of 5 bytes each before their units.
constexpr qsizetype kHevcRecordFixedSize = 23 + 3 * 5;

// Calls onUnit(start, end) for every non-empty NAL unit of an Annex B buffer.
// The start code's last byte (0x01) is rare in coded data, so memchr finds
// the candidates and only those are checked for the two zeros before them.
template <class OnUnit>
void scanAnnexB(const char *p, qsizetype n, OnUnit &&onUnit) {
    // Start of the unit being collected; -1 until the first start code, so bytes before that are
    // ignored.
    qsizetype open = -1;
    qsizetype i = 0;  // the first position a start code may begin at
    // Zeros at a unit's end belong to padding or to a 4-byte start code. In 00 00 00 01 67 AA 00
    // 00 00 01 68 the second 01 is at 9, so close(7) trims to 6 and reports (4, 6); the last unit
    // is (10, 11).
    const auto close = [&](qsizetype end) {
        while (end > open && p[end - 1] == 0) --end;
        if (end > open) onUnit(open, end);
    };
    while (i + 2 < n) {
        const void *hit = std::memchr(p + i + 2, 1, size_t(n - i - 2));
        if (!hit) break;
        const qsizetype one = static_cast<const char *>(hit) - p;
        if (p[one - 1] == 0 && p[one - 2] == 0) {
            if (open >= 0) close(one - 2);
            open = one + 1;
            i = one + 1;
        } else {
            // The next search begins at i + 2, so this resumes on the byte just after the rejected
            // 0x01.
            i = one - 1;
        }
    }
    if (open >= 0) close(n);
}

// True means HEVC, false H.264, none undecided. Only parameter sets decide: 0x40 and 0x42 are the
// VPS and SPS headers of HEVC and need 0x01 as second byte. For H.264 the mask drops the two
// reference bits, so 0x67, 0x47 and 0x27 all count as SPS. The first unit that matches wins.
std::optional<bool> detect(QByteArrayView bytes, const NalRange *ranges, qsizetype count) {
    for (qsizetype i = 0; i < count; ++i) {
        const NalRange &r = ranges[i];
        if (r.size() < 2) continue;
        const auto b0 = std::uint8_t(bytes[r.start]);
        const auto b1 = std::uint8_t(bytes[r.start + 1]);
        if ((b0 == 0x40 || b0 == 0x42) && b1 == 0x01) return true;
        if ((b0 & 0x9F) == 7) return false;
    }
    return std::nullopt;
}

// What mux() does with a unit: parameter sets are compared and stored, delimiters dropped, and
// everything else, SEI included, is carried as Picture.
enum class NalKind { Vps, Sps, Pps, Delimiter, Picture, KeyPicture };

NalKind classify(bool hevc, std::uint8_t header) {
    if (hevc) {
        const int type = (header >> 1) & 0x3F;
        switch (type) {
        case 32: return NalKind::Vps;
        case 33: return NalKind::Sps;
        case 34: return NalKind::Pps;
        case 35: return NalKind::Delimiter;
        // Types 16 to 21 are the HEVC random access pictures (BLA, IDR, CRA).
        default: return type >= 16 && type <= 21 ? NalKind::KeyPicture : NalKind::Picture;
        }
    }
    switch (header & 0x1F) {
    case 7: return NalKind::Sps;
    case 8: return NalKind::Pps;
    case 9: return NalKind::Delimiter;
    case 5: return NalKind::KeyPicture;
    default: return NalKind::Picture;
    }
}

bool isParameterSet(NalKind kind) { return kind == NalKind::Vps || kind == NalKind::Sps || kind == NalKind::Pps; }

// Reads a scaling list only to move past it. Once next becomes 0 the rest of the list takes no
// bits: a first delta of -8 gives (8 - 8) & 0xFF = 0, and nothing more is read.
void skipScalingList(FlvMux::BitReader &r, int size) {
    std::int64_t last = 8;
    std::int64_t next = 8;
    for (int j = 0; j < size && !r.failed(); ++j) {
        if (next != 0) next = (last + r.se()) & 0xFF;
        if (next != 0) last = next;
    }
}

}  // namespace

QString H264SpsInfo::toString() const {
    return u"H264SpsInfo(profile=%1 level=%2 %3x%4)"_s.arg(profile).arg(level).arg(width).arg(height);
}

QString H265SpsInfo::toString() const {
    // Byte 0 of ptl holds profile space and tier above the five profile bits; byte 11 is the
    // level.
    return u"H265SpsInfo(profile=%1 level=%2 chroma=%3 %4x%5)"_s.arg(ptl[0] & 0x1F)
        .arg(ptl[11])
        .arg(chromaFormatIdc)
        .arg(width)
        .arg(height);
}

// ---- Bit reading ----

std::uint64_t FlvMux::BitReader::u(int bits) {
    // Failure is sticky: after one read past the end every later read gives 0, so parsers can read
    // on and check failed() once before using the values.
    if (_failed) return 0;
    if (_pos + bits > qint64(_data.size()) * 8) {
        _failed = true;
        return 0;
    }
    std::uint64_t value = 0;
    for (int i = 0; i < bits; ++i, ++_pos) {
        const auto byte = std::uint8_t(_data.at(_pos >> 3));
        // Bits are taken from the most significant end: position 0 is bit 7 of the first byte.
        value = (value << 1) | ((byte >> (7 - (_pos & 7))) & 1);
    }
    return value;
}

void FlvMux::BitReader::skip(qint64 bits) {
    if (_failed) return;
    if (_pos + bits > qint64(_data.size()) * 8) {
        _failed = true;
        return;
    }
    _pos += bits;
}

// Unsigned Exp-Golomb code: n zeros, a one, then n more bits, giving 2^n - 1 + rest. For 00101, n
// is 2 and rest is 1, so the value is 4.
std::uint64_t FlvMux::BitReader::ue() {
    int leadingZeros = 0;
    while (true) {
        const std::uint64_t bit = u(1);
        if (_failed) return 0;
        if (bit) break;
        // Bounds the prefix at 31 zeros; a longer one marks the reader as failed.
        if (++leadingZeros == 32) {
            _failed = true;
            return 0;
        }
    }
    if (leadingZeros == 0) return 0;
    // At most 2^32 - 2: 64 bits hold it and every product the parsers make of it.
    const std::uint64_t rest = u(leadingZeros);
    return (std::uint64_t(1) << leadingZeros) - 1 + rest;
}

std::int64_t FlvMux::BitReader::se() {
    const std::uint64_t k = ue();
    // Maps 1, 2, 3, 4 to 1, -1, 2, -2: odd codes are positive, even ones zero or negative.
    return (k & 1) ? std::int64_t((k + 1) / 2) : -std::int64_t(k / 2);
}

// Drops the emulation prevention byte, a 3 after two zeros: 00 00 03 01 becomes 00 00 01. Without
// this, fields after such a byte would be read at shifted positions. A start at or past the end
// gives an empty result.
QByteArray FlvMux::unescapeRbsp(QByteArrayView nal, qsizetype start) {
    QByteArray out;
    if (start >= nal.size()) return out;
    out.reserve(nal.size() - start);
    int zeros = 0;
    for (qsizetype i = start; i < nal.size(); ++i) {
        const char b = nal[i];
        if (zeros >= 2 && b == 3) {
            // The count restarts here, so zeros before the dropped byte do not combine with those
            // after it.
            zeros = 0;
            continue;
        }
        out.append(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// ---- Parsers ----

QList<NalRange> FlvMux::splitAnnexB(QByteArrayView bytes) {
    QList<NalRange> ranges;
    scanAnnexB(bytes.data(), bytes.size(), [&](qsizetype s, qsizetype e) { ranges.append(NalRange{s, e}); });
    return ranges;
}

// Same decision as in onAccessUnit(), for ranges the caller already has.
std::optional<bool> FlvMux::detectHevcAnnexB(QByteArrayView bytes, const QList<NalRange> &ranges) {
    // Ranges from elsewhere are not trusted to lie inside the bytes.
    QVarLengthArray<NalRange, 16> inside;
    for (const NalRange &r : ranges)
        if (r.start >= 0 && r.end <= bytes.size() && r.start <= r.end) inside.append(r);
    return detect(bytes, inside.data(), inside.size());
}

std::optional<H264SpsInfo> FlvMux::parseH264Sps(QByteArrayView nal) {
    // Profile, constraint flags and level sit at fixed bytes 1 to 3, so at least four bytes are
    // needed before the bit parsing starts at byte 4.
    if (nal.size() <= 3 || (std::uint8_t(nal[0]) & 0x1F) != 7) return std::nullopt;
    const int profile = std::uint8_t(nal[1]);
    const int level = std::uint8_t(nal[3]);
    const QByteArray rbsp = unescapeRbsp(nal, 4);
    BitReader r(rbsp);
    r.ue();  // seq_parameter_set_id
    // Profiles outside the list below do not carry this field, and 4:2:0 (1) is implied for them.
    std::uint64_t chromaFormatIdc = 1;
    bool separateColourPlanes = false;
    switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135: {
        chromaFormatIdc = r.ue();
        if (chromaFormatIdc == 3) separateColourPlanes = r.u(1) != 0;
        r.ue();  // bit_depth_luma_minus8
        r.ue();  // bit_depth_chroma_minus8
        r.u(1);  // qpprime_y_zero_transform_bypass_flag
        if (r.u(1)) {
            // 4:4:4 has twelve lists, the other formats eight; the first six are 4x4 with 16
            // entries, the rest 8x8 with 64.
            const int lists = chromaFormatIdc == 3 ? 12 : 8;
            for (int i = 0; i < lists && !r.failed(); ++i)
                if (r.u(1)) skipScalingList(r, i < 6 ? 16 : 64);
        }
        break;
    }
    default: break;
    }
    r.ue();  // log2_max_frame_num_minus4
    const std::uint64_t pocType = r.ue();
    // Type 2 has no fields of its own, so it needs no branch.
    if (pocType == 0) {
        r.ue();
    } else if (pocType == 1) {
        r.u(1);
        r.se();
        r.se();
        // Each value takes at least one bit, so a huge count ends at the data's end.
        const std::uint64_t cycle = r.ue();
        // These values are signed, but se() consumes exactly the bits of ue(), and the values are
        // not used.
        for (std::uint64_t i = 0; i < cycle && !r.failed(); ++i) r.ue();
    }
    r.ue();  // max_num_ref_frames
    r.u(1);  // gaps_in_frame_num_allowed_flag
    const std::int64_t widthInMbsMinus1 = std::int64_t(r.ue());
    const std::int64_t heightInMapUnitsMinus1 = std::int64_t(r.ue());
    const std::int64_t frameMbsOnly = std::int64_t(r.u(1));
    if (!frameMbsOnly) r.u(1);  // mb_adaptive_frame_field_flag
    r.u(1);                     // direct_8x8_inference_flag
    std::int64_t left = 0, right = 0, top = 0, bottom = 0;
    if (r.u(1)) {
        left = std::int64_t(r.ue());
        right = std::int64_t(r.ue());
        top = std::int64_t(r.ue());
        bottom = std::int64_t(r.ue());
    }
    // Covers all reads above; past this point the values are real and not zeros from a failed
    // reader.
    if (r.failed()) return std::nullopt;

    // Separately coded planes are cropped like monochrome, in single luma columns.
    const std::uint64_t chromaArrayType = separateColourPlanes ? 0 : chromaFormatIdc;
    const std::int64_t cropUnitX = (chromaArrayType == 0 || chromaArrayType == 3) ? 1 : 2;
    const std::int64_t cropUnitY =
        chromaArrayType == 0 ? (2 - frameMbsOnly) : (chromaArrayType == 1 ? 2 : 1) * (2 - frameMbsOnly);
    // 64-bit throughout: the factors are below 2^33, the products below 2^38.
    const std::int64_t width = (widthInMbsMinus1 + 1) * 16 - cropUnitX * (left + right);
    // Map units cover two macroblock rows when fields are allowed, hence the factor 2 -
    // frameMbsOnly. For 1080p, 67 map units minus 1 give 68 * 16 = 1088, and a bottom crop of 4 at
    // unit 2 leaves 1080.
    const std::int64_t height = (2 - frameMbsOnly) * (heightInMapUnitsMinus1 + 1) * 16 - cropUnitY * (top + bottom);
    if (width <= 0 || width > kMaxPictureSide || height <= 0 || height > kMaxPictureSide) return std::nullopt;
    return H264SpsInfo{profile, level, int(width), int(height)};
}

std::optional<H265SpsInfo> FlvMux::parseH265Sps(QByteArrayView nal) {
    if (nal.size() <= 14 || ((std::uint8_t(nal[0]) >> 1) & 0x3F) != 33) return std::nullopt;
    const QByteArray rbsp = unescapeRbsp(nal, 2);
    // The profile and level bytes are read directly as rbsp[1] to rbsp[12] below, so the length is
    // checked again after unescaping.
    if (rbsp.size() <= 13) return std::nullopt;
    BitReader r(rbsp);
    H265SpsInfo info;
    r.u(4);  // sps_video_parameter_set_id
    info.maxSubLayersMinus1 = int(r.u(3));
    info.temporalIdNesting = r.u(1) == 1;
    // The first 4 + 3 + 1 bits fill byte 0, so these 12 bytes are aligned and can be copied whole;
    // the skip then brings the reader past the same 96 bits.
    for (int i = 0; i < 12; ++i) info.ptl[size_t(i)] = std::uint8_t(rbsp[1 + i]);
    r.skip(96);
    bool profilePresent[8] = {};
    bool levelPresent[8] = {};
    for (int i = 0; i < info.maxSubLayersMinus1; ++i) {
        profilePresent[i] = r.u(1) != 0;
        levelPresent[i] = r.u(1) != 0;
    }
    // With sub-layers present, the flag pairs are padded to eight. For a value of 2, two pairs are
    // read and six skipped, 16 bits in all.
    if (info.maxSubLayersMinus1 > 0)
        for (int i = info.maxSubLayersMinus1; i < 8; ++i) r.skip(2);
    for (int i = 0; i < info.maxSubLayersMinus1; ++i) {
        // A sub-layer's profile part is 88 bits and its level 8, each there only if flagged.
        if (profilePresent[i]) r.skip(88);
        if (levelPresent[i]) r.skip(8);
    }
    r.ue();  // sps_seq_parameter_set_id
    const std::uint64_t chromaFormatIdc = r.ue();
    if (chromaFormatIdc == 3) r.u(1);  // separate_colour_plane_flag
    // Unlike H.264, the size is coded directly in luma samples; only the window offsets below are
    // in chroma units.
    const std::int64_t picWidth = std::int64_t(r.ue());
    const std::int64_t picHeight = std::int64_t(r.ue());
    std::int64_t left = 0, right = 0, top = 0, bottom = 0;
    if (r.u(1)) {
        left = std::int64_t(r.ue());
        right = std::int64_t(r.ue());
        top = std::int64_t(r.ue());
        bottom = std::int64_t(r.ue());
    }
    const std::uint64_t bitDepthLuma = r.ue();
    const std::uint64_t bitDepthChroma = r.ue();
    if (r.failed()) return std::nullopt;
    if (chromaFormatIdc > 3 || bitDepthLuma > 8 || bitDepthChroma > 8) return std::nullopt;

    const std::int64_t subWidthC = (chromaFormatIdc == 1 || chromaFormatIdc == 2) ? 2 : 1;
    const std::int64_t subHeightC = chromaFormatIdc == 1 ? 2 : 1;
    // With 4:2:0, a height of 1088 and a bottom offset of 4 give 1088 - 2 * 4 = 1080.
    const std::int64_t width = picWidth - subWidthC * (left + right);
    const std::int64_t height = picHeight - subHeightC * (top + bottom);
    if (width <= 0 || width > kMaxPictureSide || height <= 0 || height > kMaxPictureSide) return std::nullopt;
    info.chromaFormatIdc = int(chromaFormatIdc);
    info.bitDepthLumaMinus8 = int(bitDepthLuma);
    info.bitDepthChromaMinus8 = int(bitDepthChroma);
    info.width = int(width);
    info.height = int(height);
    return info;
}

// ---- Muxing ----

bool FlvMux::parameterSetsKnown() const {
    if (!_sps || !_pps) return false;
    // HEVC needs the VPS as well, since its configuration record carries all three sets.
    return !_isHevc.value_or(false) || _vps.has_value();
}

std::optional<QByteArray> FlvMux::onAccessUnit(QByteArrayView bytes, std::uint32_t timestampMs, bool isKey) {
    QVarLengthArray<NalRange, 32> ranges;
    scanAnnexB(bytes.data(), bytes.size(), [&](qsizetype s, qsizetype e) { ranges.append(NalRange{s, e}); });
    if (ranges.isEmpty()) return std::nullopt;
    if (!_isHevc) {
        // Until a parameter set reveals the codec, access units yield nothing; once decided, later
        // units are not probed again.
        _isHevc = detect(bytes, ranges.data(), ranges.size());
        if (!_isHevc) return std::nullopt;
    }
    return mux(bytes, ranges.data(), ranges.size(), timestampMs, isKey);
}

// Needs _isHevc set and non-empty ranges inside bytes. The first pass only measures, and every
// rejection comes before any state changes, so a dropped unit leaves the stored sets and clock as
// they were.
std::optional<QByteArray> FlvMux::mux(QByteArrayView bytes, const NalRange *ranges, qsizetype count,
                                      std::uint32_t timestampMs, bool isKey) {
    const bool hevc = *_isHevc;
    // If a type occurs more than once, the last one is the one compared and stored.
    qsizetype vpsAt = -1, spsAt = -1, ppsAt = -1;
    qint64 parameterSetSize = 0;
    // Each carried unit adds its size plus a 4-byte length. A key frame with an SPS of 20, a PPS
    // of 4 and a picture of 1000 bytes gives 5 + 24 + 8 + 1004 = 1041.
    qint64 bodySize = 5;  // the video tag's own header
    int pictures = 0;
    bool keyPicture = false;
    for (qsizetype i = 0; i < count; ++i) {
        const NalRange &r = ranges[i];
        switch (classify(hevc, std::uint8_t(bytes[r.start]))) {
        case NalKind::Vps: vpsAt = i; parameterSetSize += r.size() + 4; break;
        case NalKind::Sps: spsAt = i; parameterSetSize += r.size() + 4; break;
        case NalKind::Pps: ppsAt = i; parameterSetSize += r.size() + 4; break;
        case NalKind::Delimiter: break;
        case NalKind::KeyPicture: keyPicture = true; [[fallthrough]];
        case NalKind::Picture: bodySize += r.size() + 4; ++pictures; break;
        }
    }
    const bool key = keyPicture || isKey;
    // Parameter sets stay in the body of key frames only; the write loop below skips them under
    // the same condition, or the sizes would disagree.
    if (key) bodySize += parameterSetSize;

    const auto unit = [&](qsizetype at) { return bytes.sliced(ranges[at].start, ranges[at].size()); };
    const auto differs = [&](const std::optional<QByteArray> &stored, qsizetype at) {
        const QByteArrayView u = unit(at);
        return !stored || stored->size() != u.size() || std::memcmp(stored->constData(), u.data(), size_t(u.size())) != 0;
    };
    const bool missing = !parameterSetsKnown();
    bool changed = false;
    if (hevc) {
        // Counts as a change only when all sets arrive in the same access unit, so the stored ones
        // always belong together.
        changed = vpsAt >= 0 && spsAt >= 0 && ppsAt >= 0 &&
                  (missing || differs(_vps, vpsAt) || differs(_sps, spsAt) || differs(_pps, ppsAt));
    } else {
        changed = spsAt >= 0 && ppsAt >= 0 && (missing || differs(_sps, spsAt) || differs(_pps, ppsAt));
    }
    // Without a complete set no decoder configuration can be written, and output has to begin at a
    // key frame.
    if (missing && !changed) return std::nullopt;
    if (missing && !key) return std::nullopt;
    // Repeated, unchanged parameter sets or lone delimiters produce no tag.
    if (pictures == 0 && !changed) return std::nullopt;

    // What FLV cannot describe is dropped whole, before it can touch the
    // stored parameter sets or the clock.
    if (changed) {
        for (const qsizetype at : {vpsAt, spsAt, ppsAt}) {
            if (at < 0 || ranges[at].size() <= FlvTags::kMaxParameterSetSize) continue;
            appPrint(u"[P2P] live parameter set of %1 bytes too long for the decoder configuration, frame dropped"_s.arg(
                ranges[at].size()));
            return std::nullopt;
        }
    }
    if (pictures > 0 && bodySize > FlvTags::kMaxBodySize) {
        appPrint(u"[P2P] live frame of %1 bytes too large for an FLV tag, dropped"_s.arg(bodySize));
        return std::nullopt;
    }

    // All tags made from this access unit share this one timestamp.
    const qint64 t = _clock.next(timestampMs);
    if (changed) {
        // Private copies: the frame's buffer belongs to the caller.
        const auto copy = [&](qsizetype at) { return QByteArray(unit(at).data(), unit(at).size()); };
        // Must happen before the total is computed, because sequenceHeaderBodySize() reads the
        // stored sets.
        _sps = copy(spsAt);
        _pps = copy(ppsAt);
        if (hevc) {
            _vps = copy(vpsAt);
            _spsInfo = parseH265Sps(*_sps);
            _width = _spsInfo ? _spsInfo->width : kDefaultWidth;
            _height = _spsInfo ? _spsInfo->height : kDefaultHeight;
        } else {
            const std::optional<H264SpsInfo> info = parseH264Sps(*_sps);
            _width = info ? info->width : kDefaultWidth;
            _height = info ? info->height : kDefaultHeight;
        }
    }

    // Has to equal the bytes written below exactly, as the buffer starts uninitialized.
    const qsizetype total = (changed ? FlvTags::tagSize(kMetaBodySize) + FlvTags::tagSize(sequenceHeaderBodySize()) : 0) +
                            (pictures > 0 ? FlvTags::tagSize(bodySize) : 0);
    QByteArray out(total, Qt::Uninitialized);
    char *p = out.data();
    if (changed) {
        writeMetaTag(p, t);
        writeSequenceHeaderTag(p, t);
    }
    if (pictures > 0) {
        FlvTags::Writer w(p);
        w.tagHeader(FlvTags::kVideoTag, bodySize, std::uint32_t(t));
        // High nibble 1 is a key frame and 2 an inter frame; low nibble 7 is AVC and 0xC HEVC.
        w.u8(hevc ? (key ? 0x1C : 0x2C) : (key ? 0x17 : 0x27));
        // Packet type 1 means NAL units; the three bytes after it are a composition offset of 0.
        w.u8(1);
        w.u24(0);
        for (qsizetype i = 0; i < count; ++i) {
            const NalRange &r = ranges[i];
            const NalKind kind = classify(hevc, std::uint8_t(bytes[r.start]));
            if (kind == NalKind::Delimiter || (isParameterSet(kind) && !key)) continue;
            // A 4-byte big-endian length takes the place of the start code, as the configuration
            // record announces.
            w.u32(std::uint32_t(r.size()));
            w.bytes(bytes.data() + r.start, r.size());
        }
        w.tagEnd(bodySize);
        p = w.pos();
    }
    Q_ASSERT(p == out.data() + total);
    return out;
}

qsizetype FlvMux::sequenceHeaderBodySize() const {
    const auto size = [](const std::optional<QByteArray> &unit) { return unit ? unit->size() : 0; };
    if (_isHevc.value_or(false)) return 5 + kHevcRecordFixedSize + size(_vps) + size(_sps) + size(_pps);
    // 5 bytes of video tag header plus 11 fixed bytes of the AVC configuration record.
    return 16 + size(_sps) + size(_pps);
}

// Writes at out and moves it past the tag, so calls can be chained; writeSequenceHeaderTag() does
// the same.
void FlvMux::writeMetaTag(char *&out, qint64 t) const {
    FlvTags::Writer w(out);
    w.tagHeader(FlvTags::kScriptTag, kMetaBodySize, std::uint32_t(t));
    w.amfString("onMetaData");
    w.u8(0x08);
    // Entry count of the array; adding or renaming an entry also means changing kMetaBodySize.
    w.u32(5);
    w.amfKeyNumber("duration", 0);
    w.amfKeyNumber("width", _width);
    w.amfKeyNumber("height", _height);
    w.amfKeyNumber("framerate", 25);
    w.amfKeyNumber("videocodecid", _isHevc.value_or(false) ? 12 : 7);
    w.u24(0x000009);
    w.tagEnd(kMetaBodySize);
    out = w.pos();
}

void FlvMux::writeSequenceHeaderTag(char *&out, qint64 t) const {
    const qsizetype body = sequenceHeaderBodySize();
    FlvTags::Writer w(out);
    w.tagHeader(FlvTags::kVideoTag, body, std::uint32_t(t));
    if (_isHevc.value_or(false)) {
        w.u8(0x1C);
        // Packet type 0 marks the body as decoder configuration instead of pictures.
        w.u8(0);
        w.u24(0);
        char *p = w.pos();
        writeHevcRecord(p);
        // The record was written through p, so the writer is set up again behind it before closing
        // the tag.
        w = FlvTags::Writer(p);
    } else {
        w.avcSequenceHeaderBody(_sps ? QByteArrayView(*_sps) : QByteArrayView(),
                                _pps ? QByteArrayView(*_pps) : QByteArrayView());
    }
    w.tagEnd(body);
    out = w.pos();
}

// Fills the HEVC record from the stored sets. Without a parsed SPS it falls back to zeroed profile
// bytes, 4:2:0, 8 bits and one nested layer; a set not stored yet becomes an empty unit.
void FlvMux::writeHevcRecord(char *&out) const {
    FlvTags::Writer w(out);
    const std::optional<H265SpsInfo> &info = _spsInfo;
    w.u8(1);
    if (info) {
        w.bytes(reinterpret_cast<const char *>(info->ptl.data()), 12);
    } else {
        for (int i = 0; i < 12; ++i) w.u8(0);
    }
    w.u8(0xF0);
    w.u8(0x00);
    w.u8(0xFC);
    // The reserved high bits of this and the next two bytes must be ones, hence 0xFC and 0xF8.
    w.u8(0xFC | ((info ? info->chromaFormatIdc : 1) & 3));
    w.u8(0xF8 | ((info ? info->bitDepthLumaMinus8 : 0) & 7));
    w.u8(0xF8 | ((info ? info->bitDepthChromaMinus8 : 0) & 7));
    w.u16(0);
    const int layers = info ? ((info->maxSubLayersMinus1 + 1) & 7) : 1;
    const bool nested = info ? info->temporalIdNesting : true;
    // The low bits 3 mean 4-byte unit lengths, matching what mux() writes. One nested layer gives
    // 8 | 4 | 3 = 0x0F.
    w.u8((layers << 3) | (nested ? 0x04 : 0) | 0x03);
    w.u8(3);
    const std::pair<int, const std::optional<QByteArray> *> arrays[] = {{32, &_vps}, {33, &_sps}, {34, &_pps}};
    for (const auto &[type, unit] : arrays) {
        const QByteArrayView bytes = *unit ? QByteArrayView(**unit) : QByteArrayView();
        w.u8(std::uint32_t(type));
        w.u16(1);
        // The length field has only 16 bits; mux() refuses sets above kMaxParameterSetSize before
        // storing them.
        w.u16(std::uint32_t(bytes.size()));
        w.bytes(bytes);
    }
    out = w.pos();
}

// The bare record, without the 5 bytes of video tag header that precede it in a sequence header
// tag.
QByteArray FlvMux::hevcDecoderConfigurationRecord() const {
    const auto size = [](const std::optional<QByteArray> &unit) { return unit ? unit->size() : 0; };
    QByteArray record(kHevcRecordFixedSize + size(_vps) + size(_sps) + size(_pps), Qt::Uninitialized);
    char *p = record.data();
    writeHevcRecord(p);
    return record;
}

std::optional<QByteArray> FlvMux::prologue() const {
    if (!parameterSetsKnown()) return std::nullopt;
    QByteArray out(FlvTags::kFileHeaderSize + FlvTags::tagSize(kMetaBodySize) +
                       FlvTags::tagSize(sequenceHeaderBodySize()),
                   Qt::Uninitialized);
    char *p = out.data();
    FlvTags::Writer w(p);
    w.fileHeader();
    p = w.pos();
    // Uses the clock's last time without advancing it, so asking for a prologue does not shift
    // later frames.
    writeMetaTag(p, _clock.lastMs());
    writeSequenceHeaderTag(p, _clock.lastMs());
    Q_ASSERT(p == out.data() + out.size());
    return out;
}

// The live FLV muxer and its parsers: exact bytes and times of the edge
// cases, parameter sets that are short, oversized or changing, real H.264 and
// H.265 streams from ffmpeg read back by ffprobe and decoded by ffmpeg, and a
// sweep of cut and corrupted streams under the sanitizers.
#include "stream/flv_mux.h"
#include "support/flv_reader.h"
#include "support/media_tools.h"

#include "core/log_buffer.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <bit>
#include <cmath>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// ---- Building parameter sets bit by bit ----

class Bits {
public:
    // Appends the low n bits of v, most significant first, and ignores higher bits. Returning the
    // object lets a syntax table be written as one chain of calls in bitstream order.
    Bits &u(int n, std::uint64_t v) {
        for (int i = n - 1; i >= 0; --i) _bits.push_back((v >> i) & 1);
        return *this;
    }
    // Exp-Golomb: v + 1 in its natural width, preceded by one zero fewer than that width. For v =
    // 3, v + 1 is 100 in binary, so the output is 00100. The largest value used here, 0xFFFFFFFE,
    // gives 31 zeros and then 32 ones; the 64-bit type keeps v + 1 from wrapping.
    Bits &ue(std::uint64_t v) {
        const int len = std::bit_width(v + 1);
        return zeros(len - 1).u(len, v + 1);
    }
    // Signed values are folded onto the unsigned codes in the order 0, 1, -1, 2, -2. So 2 becomes
    // code 3 and -2 becomes code 4.
    Bits &se(std::int64_t v) { return ue(v > 0 ? std::uint64_t(2 * v - 1) : std::uint64_t(-2 * v)); }
    Bits &zeros(int n) {
        _bits.insert(_bits.end(), size_t(n), false);
        return *this;
    }
    // With the stop bit and the padding of an RBSP when `trailing` is set.
    QByteArray bytes(bool trailing = true) const {
        // Works on a copy, so the stop bit and padding never enter the builder and a call does not
        // change what a later one returns.
        std::vector<bool> bits = _bits;
        // The stop bit goes in before the zero padding, because a reader finds the end of the
        // payload by the last set bit. Without it, the padding could not be told from data.
        if (trailing) bits.push_back(true);
        while (bits.size() % 8) bits.push_back(false);
        QByteArray out;
        for (size_t i = 0; i < bits.size(); i += 8) {
            int byte = 0;
            for (int k = 0; k < 8; ++k) byte = (byte << 1) | int(bits[i + k]);
            out.append(char(byte));
        }
        return out;
    }

private:
    std::vector<bool> _bits;
};

// Emulation prevention, as an encoder writes it.
QByteArray escape(const QByteArray &rbsp) {
    QByteArray out;
    int zeros = 0;
    for (const char c : rbsp) {
        // After two zeros, a byte from 0 to 3 could form a start code or look like an escape, so a
        // 03 goes in front of it. The count then restarts: 00 00 00 00 becomes 00 00 03 00 00,
        // where the third zero counts as the first of a new run.
        if (zeros >= 2 && std::uint8_t(c) <= 3) {
            out.append(char(3));
            zeros = 0;
        }
        out.append(c);
        zeros = c == 0 ? zeros + 1 : 0;
    }
    return out;
}

// The defaults describe a 320x240 Baseline picture: (19 + 1) * 16 by (14 + 1) * 16. The tests set
// members by designated initializers, which C++ accepts only in declaration order, so moving a
// member breaks their compilation.
struct H264Fields {
    int profile = 66;
    int level = 30;
    std::uint64_t widthMbsMinus1 = 19;
    std::uint64_t heightMapUnitsMinus1 = 14;
    int frameMbsOnly = 1;
    bool cropping = false;
    // Counted in crop units, not pixels. With 4:2:0 and frame coding a unit is 2x2 pixels, with
    // field coding 2x4, and with 4:4:4 frame coding 1x1.
    std::uint64_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
    std::uint64_t chromaFormatIdc = 1;     // written for the high profiles
    bool scalingLists = false;
    int pocType = 0;
};

// Writes the syntax elements in the order the standard gives them, since a reader has no other way
// to locate a field. One element too many or too few shifts everything behind it, including the
// picture size.
QByteArray h264Sps(const H264Fields &f) {
    Bits b;
    b.ue(0);
    // Only for these profiles does this writer emit the chroma format, bit depths and scaling
    // lists. For the others the parser has to go straight from the parameter set id to the frame
    // number length.
    if (f.profile == 100 || f.profile == 110 || f.profile == 122 || f.profile == 244) {
        b.ue(f.chromaFormatIdc);
        if (f.chromaFormatIdc == 3) b.u(1, 0);
        b.ue(0).ue(0).u(1, 0).u(1, f.scalingLists);
        if (f.scalingLists) {
            // First list present with a few deltas, then one that stops at once.
            b.u(1, 1);
            // The deltas run -1, 0, 1 and repeat, so the running scale moves between 7 and 8 from
            // its start value of 8. It never reaches 0, which means a parser has to consume all 16
            // deltas of this list.
            for (int i = 0; i < 16; ++i) b.se(i % 3 - 1);
            // A delta of -8 takes the start value 8 to 0, which ends the list after one code. A
            // parser that went on to read 16 deltas here would lose its place in the stream.
            b.u(1, 1).se(-8);
            // The remaining lists are flagged absent, one bit each. 4:4:4 has twelve lists in
            // total and the other formats eight, so a parser that assumes eight would read four of
            // these flags as later fields.
            for (int i = 2; i < (f.chromaFormatIdc == 3 ? 12 : 8); ++i) b.u(1, 0);
        }
    }
    b.ue(0).ue(f.pocType);
    if (f.pocType == 0) b.ue(2);
    // Order count type 1 carries a flag, two signed offsets, a cycle length of 3 and then exactly
    // that many signed offsets. The parser must loop over the cycle to reach the size fields.
    if (f.pocType == 1) b.u(1, 0).se(1).se(-1).ue(3).se(2).se(-2).se(5);
    b.ue(1).u(1, 0).ue(f.widthMbsMinus1).ue(f.heightMapUnitsMinus1).u(1, f.frameMbsOnly);
    // The macroblock-adaptive flag exists only when field coding is possible, so it is written
    // just in that case.
    if (!f.frameMbsOnly) b.u(1, 0);
    b.u(1, 1).u(1, f.cropping);
    if (f.cropping)
        for (const std::uint64_t c : f.crop) b.ue(c);
    b.u(1, 0);  // no VUI
    QByteArray nal;
    // The header, profile, constraint and level bytes are added unescaped. With the levels used
    // here the last of them is not zero, so no run of zeros reaches from them into the escaped
    // payload.
    nal.append(char(0x67)).append(char(f.profile)).append(char(0)).append(char(f.level));
    return nal + escape(b.bytes());
}

// Width and height are stored directly in pixels here, unlike the macroblock counts of H264Fields.
// The offsets are left, right, top and bottom in chroma units, and the defaults again give
// 320x240.
struct H265Fields {
    int maxSubLayersMinus1 = 0;
    bool nesting = true;
    std::uint64_t chromaFormatIdc = 1;
    std::uint64_t width = 320;
    std::uint64_t height = 240;
    bool window = false;
    std::uint64_t offsets[4] = {0, 0, 0, 0};
    std::uint64_t bitDepthLumaMinus8 = 0;
    std::uint64_t bitDepthChromaMinus8 = 0;
};

// Twelve bytes: one for space, tier and profile, four of compatibility flags, six of constraints
// and one level byte, 0x5d = 93. The runs of zeros matter as well: escape() inserts three 03 bytes
// into this block, so a parser that skips unescaping gets the wrong profile bytes and loses its
// place.
const QByteArray kPtl = QByteArray::fromHex("01600000009000000000005d");

QByteArray h265Sps(const H265Fields &f) {
    Bits b;
    // These three fields fill exactly one byte, so the profile block behind them starts on a byte
    // boundary.
    b.u(4, 0).u(3, std::uint64_t(f.maxSubLayersMinus1)).u(1, f.nesting);
    // ptl bytes (profile space 0, tier 0, profile 1; compatibility; constraints; level)
    for (const char c : kPtl) b.u(8, std::uint8_t(c));
    // One flag pair per sub-layer says that its profile and its level are present. When there are
    // sub-layers, the loop below pads the pairs to eight, so the flags take 16 bits whatever the
    // count.
    for (int i = 0; i < f.maxSubLayersMinus1; ++i) b.u(1, 1).u(1, 1);
    if (f.maxSubLayersMinus1 > 0)
        for (int i = f.maxSubLayersMinus1; i < 8; ++i) b.u(2, 0);
    // Each announced sub-layer then takes 88 bits of profile data and 8 bits of level, 96 in
    // total. With seven sub-layers the parser has to step over 84 bytes before it reaches the
    // parameter set id.
    for (int i = 0; i < f.maxSubLayersMinus1; ++i) b.zeros(88).u(8, 90);
    b.ue(0).ue(f.chromaFormatIdc);
    if (f.chromaFormatIdc == 3) b.u(1, 0);
    b.ue(f.width).ue(f.height).u(1, f.window);
    if (f.window)
        for (const std::uint64_t o : f.offsets) b.ue(o);
    // Writing stops a few codes after the bit depths. The result is enough for the fields that
    // H265SpsFields compares, but it is not a complete parameter set that a decoder could use.
    b.ue(f.bitDepthLumaMinus8).ue(f.bitDepthChromaMinus8).ue(4).ue(1).ue(1);
    // The header 42 01 is unit type 33 (0x42 >> 1), layer 0, first temporal layer. It stays
    // outside escape() and ends in a non-zero byte, so the zero count correctly starts fresh at
    // the payload.
    return QByteArray::fromHex("4201") + escape(b.bytes());
}

// ---- Synthetic frames ----

const QByteArray kSps10 = QByteArray::fromHex("6742001eab40501ed080");
const QByteArray kPps4 = QByteArray::fromHex("68ce3c80");
const QByteArray kAud = QByteArray::fromHex("09f0");

// Size includes the header byte and must be at least 1. The 0xAA filler contains no zeros, so the
// unit can neither hold a start code nor lose trailing bytes in the splitter. The default second
// byte has its top bit set, which in H.264 means first macroblock 0, the start of a picture.
QByteArray unit(char header, qsizetype size, char second = char(0x88)) {
    QByteArray u(size, char(0xAA));
    u[0] = header;
    if (size > 1) u[1] = second;
    return u;
}
QByteArray idr(qsizetype size = 100) { return unit(0x65, size); }
QByteArray slice(qsizetype size = 100) { return unit(0x41, size, char(0x9A)); }

// Reads one output of the muxer, which consists of bare tags without a file header; that is the
// false passed to the reader. No output gives an empty list. A framing error is recorded without
// stopping, so callers check the count before they index.
QList<flvtest::Tag> tagsOf(const std::optional<QByteArray> &out) {
    if (!out) return {};
    const flvtest::Stream s = flvtest::read(*out, false);
    EXPECT_TRUE(s.ok()) << s.error.toStdString();
    return s.tags;
}

QByteArray tagBytes(const std::optional<QByteArray> &out, int index) {
    // Offsets of the index-th tag within one output, header to trailer.
    qsizetype at = 0;
    for (int i = 0; i < index; ++i) {
        // The payload size is a 24-bit big-endian number in bytes 1 to 3 of the tag. The step adds
        // 15 for the 11-byte header and the 4-byte trailer, so a 116-byte body moves on by 131.
        // The output must be present and contain the requested tag, as nothing here is
        // bounds-checked.
        const qsizetype size = (std::uint8_t((*out)[at + 1]) << 16) | (std::uint8_t((*out)[at + 2]) << 8) |
                               std::uint8_t((*out)[at + 3]);
        at += 15 + size;
    }
    const qsizetype size = (std::uint8_t((*out)[at + 1]) << 16) | (std::uint8_t((*out)[at + 2]) << 8) |
                           std::uint8_t((*out)[at + 3]);
    return out->mid(at, 15 + size);
}

bool logged(const QString &part) {
    for (const QString &line : LogBuffer::snapshot())
        if (line.contains(part)) return true;
    return false;
}

// ---- Access units of a real stream ----

struct AccessUnit {
    QByteArray bytes;
    // Set from the unit types in the stream. The tests hand it to the muxer in place of the key
    // flag a device would send.
    bool key = false;
};

// Groups the units of a stream into access units by the standard's rule (a
// parameter set, delimiter or SEI after a picture, or a first slice, starts
// the next one), with a scan that is not the muxer's.
QList<AccessUnit> accessUnits(const QByteArray &stream, bool hevc) {
    const QList<media::NalSpan> spans = media::scanAnnexB(stream, hevc);
    QList<AccessUnit> aus;
    // Starts at the first start code, so bytes in front of it belong to no access unit. Input
    // without any start code comes back whole as a single non-key unit, which gives the sweep a
    // frame that the muxer must refuse.
    qsizetype auStart = spans.isEmpty() ? 0 : spans.first().prefix;
    bool sawPicture = false;
    bool key = false;
    for (const media::NalSpan &s : spans) {
        const qsizetype size = s.end - s.start;
        bool picture = false, first = false, prefix = false;
        if (hevc) {
            picture = s.type < 32;
            // An H.265 unit has a two-byte header, so the flag for the first slice of a picture is
            // the top bit of the third byte.
            first = picture && size >= 3 && (std::uint8_t(stream[s.start + 2]) & 0x80);
            prefix = (s.type >= 32 && s.type <= 35) || s.type == 39;
        } else {
            picture = s.type >= 1 && s.type <= 5;
            // The first field after the one-byte header is the Exp-Golomb number of the first
            // macroblock. Zero is coded as a single 1 bit, so a set top bit means that the slice
            // opens a picture.
            first = picture && size >= 2 && (std::uint8_t(stream[s.start + 1]) & 0x80);
            prefix = s.type >= 6 && s.type <= 9;
        }
        // A boundary needs a picture already collected. Without that condition a delimiter, SPS,
        // PPS and IDR in a row would be split into four units. The cut is at the start code, not
        // at the unit behind it, so each access unit remains valid Annex B.
        if (sawPicture && (first || prefix)) {
            aus.append({stream.mid(auStart, s.prefix - auStart), key});
            auStart = s.prefix;
            sawPicture = false;
            key = false;
        }
        if (picture) {
            sawPicture = true;
            // H.265 types 16 to 21 are the random access pictures; in H.264 it is type 5, the IDR
            // slice.
            if (hevc ? (s.type >= 16 && s.type <= 21) : s.type == 5) key = true;
        }
    }
    if (auStart < stream.size()) aus.append({stream.mid(auStart), key});
    return aus;
}

struct Muxed {
    QByteArray flv;  // file header and every output
    int videoFrames = 0;
    QList<qint64> times;
};

// Feeds access units with device times of `rate` frames per second.
Muxed muxAll(FlvMux &mux, const QList<AccessUnit> &aus, double rate, std::uint32_t base = 777000) {
    Muxed m;
    // The length is given explicitly because the literal contains zero bytes. The header is the
    // signature, version 1, the video-only flag and header size 9, followed by the four-byte size
    // of a previous tag that does not exist.
    m.flv = QByteArray("FLV\x01\x01\0\0\0\x09\0\0\0\0", 13);
    for (qsizetype n = 0; n < aus.size(); ++n) {
        // Computed from the frame number each time, so rounding errors do not add up. At
        // 30000/1001 frames per second the offsets are 0, 33, 67 and 100 ms.
        const auto t = std::uint32_t(base + std::llround(double(n) * 1000.0 / rate));
        const std::optional<QByteArray> out = mux.onAccessUnit(aus[n].bytes, t, aus[n].key);
        if (!out) continue;
        m.flv += *out;
        // Packet type 1 marks coded pictures. Sequence headers are video tags too but have type 0,
        // so counting by tag type alone would give too many frames.
        for (const flvtest::Tag &tag : tagsOf(out))
            if (tag.type == 9 && tag.body[1] == 1) {
                ++m.videoFrames;
                m.times.append(tag.timestampMs);
            }
    }
    return m;
}

}  // namespace

// ---- Parsers ----

TEST(FlvMuxParsers, SplitAnnexBFindsUnitsWithoutTheZerosAroundStartCodes) {
    // Expected ranges are half-open byte offsets without the start code: in the first case {4, 6}
    // covers the bytes 67 42. Zeros at the end of a unit can be dropped because a well-formed unit
    // ends in a non-zero byte, and a unit with nothing left yields no range.
    struct Case {
        const char *name;
        QByteArray input;
        QList<NalRange> expected;
    };
    const Case cases[] = {
        {"four- then three-byte start codes", QByteArray::fromHex("00000001" "6742" "000001" "68ce"), {{4, 6}, {9, 11}}},
        {"no start code", QByteArray::fromHex("6742001e0000"), {}},
        {"bytes before the first start code", QByteArray::fromHex("aabb000001" "6501"), {{5, 7}}},
        {"trailing zeros at the end", QByteArray::fromHex("000001" "6501" "0000"), {{3, 5}}},
        {"empty unit between start codes", QByteArray::fromHex("000001" "000001" "41"), {{6, 7}}},
        {"start code at the very end", QByteArray::fromHex("000001" "41" "000001"), {{3, 4}}},
        {"only zeros after the start code", QByteArray::fromHex("000001" "000000"), {}},
        {"00 00 00 01 inside: leading zero not part of the unit", QByteArray::fromHex("000001" "4100" "00000001" "41"), {{3, 4}, {9, 10}}},
        {"00 00 02 is no start code", QByteArray::fromHex("000001" "41000002" "01"), {{3, 8}}},
        {"too short", QByteArray::fromHex("0000"), {}},
    };
    for (const Case &c : cases) EXPECT_EQ(FlvMux::splitAnnexB(c.input), c.expected) << c.name;
}

// The answer has three states: H.264, H.265 or undecided. Undecided must stay distinct from H.264,
// since the muxer has to wait for a later frame instead of fixing the wrong codec. In 40 09 the
// second byte puts the unit in layer 1, so it does not count.
TEST(FlvMuxParsers, DetectHevcAnnexBDecidesOnTheFirstParameterSet) {
    struct Case {
        const char *name;
        QByteArray input;
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {"H.264 delimiter then SPS", QByteArray::fromHex("00000001" "09f0" "00000001" "6742001e"), false},
        {"H.264 SPS with nal_ref_idc 1", QByteArray::fromHex("000001" "2742001e"), false},
        {"H.265 delimiter then VPS", QByteArray::fromHex("00000001" "4601" "00000001" "40010c01"), true},
        {"H.265 SPS", QByteArray::fromHex("000001" "42010101"), true},
        {"slices alone", QByteArray::fromHex("000001" "659a" "000001" "419a"), std::nullopt},
        {"one-byte SPS skipped", QByteArray::fromHex("000001" "67" "000001" "4001"), true},
        {"H.265 VPS of another layer", QByteArray::fromHex("000001" "4009"), std::nullopt},
        {"nothing", QByteArray(), std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(FlvMux::detectHevcAnnexB(c.input, FlvMux::splitAnnexB(c.input)), c.expected) << c.name;
    // Ranges that do not lie inside the bytes are not read.
    EXPECT_EQ(FlvMux::detectHevcAnnexB(QByteArray::fromHex("4001"), {{0, 2}, {1, 40}, {-3, 1}}), true);
    EXPECT_EQ(FlvMux::detectHevcAnnexB(QByteArray::fromHex("41"), {{0, 90}}), std::nullopt);
}

// A 03 is dropped only directly after two zeros, and the count starts again behind it. So 00 03
// keeps its 03, 00 00 03 03 loses just the first, and a 03 that ends the input is dropped too. A
// start offset past the end gives an empty result.
TEST(FlvMuxParsers, UnescapeDropsEmulationPreventionBytes) {
    struct Case {
        QByteArray input;
        qsizetype start;
        QByteArray expected;
    };
    const Case cases[] = {
        {QByteArray::fromHex("00000301"), 0, QByteArray::fromHex("000001")},
        {QByteArray::fromHex("00000303"), 0, QByteArray::fromHex("000003")},
        {QByteArray::fromHex("000300000302"), 0, QByteArray::fromHex("0003000002")},
        {QByteArray::fromHex("0000000300"), 0, QByteArray::fromHex("00000000")},
        {QByteArray::fromHex("00000303000003"), 0, QByteArray::fromHex("0000030000")},
        {QByteArray::fromHex("67420000030001"), 1, QByteArray::fromHex("4200000001")},
        {QByteArray::fromHex("6742"), 5, QByteArray()},
    };
    for (const Case &c : cases) EXPECT_EQ(FlvMux::unescapeRbsp(c.input, c.start).toHex(), c.expected.toHex());
}

TEST(FlvMuxParsers, ExpGolombCodes) {
    struct Case {
        QByteArray bits;  // MSB first
        std::uint64_t ue;
    };
    const Case cases[] = {
        {Bits().u(1, 1).bytes(false), 0},
        {Bits().u(3, 0b010).bytes(false), 1},
        {Bits().u(3, 0b011).bytes(false), 2},
        {Bits().u(5, 0b00100).bytes(false), 3},
        {Bits().zeros(31).u(32, 0xFFFFFFFFu).bytes(false), 0xFFFFFFFEull},  // the largest code
    };
    for (const Case &c : cases) {
        FlvMux::BitReader r(c.bits);
        EXPECT_EQ(r.ue(), c.ue);
        EXPECT_FALSE(r.failed());
    }
    // The index is the unsigned code: odd codes are positive and even ones negative, so code 3 is
    // 2 and code 4 is -2.
    const std::int64_t signedValues[] = {0, 1, -1, 2, -2};
    for (std::uint64_t k = 0; k < 5; ++k) {
        const QByteArray bits = Bits().ue(k).bytes(false);
        FlvMux::BitReader r(bits);
        EXPECT_EQ(r.se(), signedValues[k]) << k;
    }
    // 32 zeros: no value, and nothing read afterwards.
    const QByteArray tooLong = Bits().zeros(32).u(8, 0xFF).bytes(false);
    FlvMux::BitReader r(tooLong);
    EXPECT_EQ(r.ue(), 0u);
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.u(1), 0u);
    // Past the end.
    const QByteArray one = QByteArray::fromHex("00");
    // Eight zeros and no 1 bit: the search for the end of the prefix runs off the data, which has
    // to fail rather than loop or return a value.
    FlvMux::BitReader end(one);
    EXPECT_EQ(end.ue(), 0u);
    EXPECT_TRUE(end.failed());
    FlvMux::BitReader exact(QByteArray::fromHex("a5"));
    EXPECT_EQ(exact.u(8), 0xA5u);
    // Consuming exactly the last bit is no failure. The reader fails at the next read, which
    // returns 0, so a parser can read a run of fields and check failed() once at the end.
    EXPECT_FALSE(exact.failed());
    EXPECT_EQ(exact.u(1), 0u);
    EXPECT_TRUE(exact.failed());
}

TEST(FlvMuxParsers, H264SpsPictureSize) {
    struct Case {
        const char *name;
        H264Fields fields;
        std::optional<std::pair<int, int>> size;
    };
    // 120 by 68 macroblocks make 1920x1088. The bottom crop of 4 units of 2 lines removes 8 lines
    // and leaves 1080.
    H264Fields fullHd{.profile = 66, .widthMbsMinus1 = 119, .heightMapUnitsMinus1 = 67, .cropping = true, .crop = {0, 0, 0, 4}};
    H264Fields fullHdHigh = fullHd;
    fullHdHigh.profile = 100;
    fullHdHigh.scalingLists = true;
    // With field coding the height is counted in field units of 32 lines: 18 * 32 = 576. A parser
    // that ignored the frame flag would report 288.
    H264Fields interlaced{.profile = 77, .widthMbsMinus1 = 44, .heightMapUnitsMinus1 = 17, .frameMbsOnly = 0};
    H264Fields interlacedCrop = interlaced;
    interlacedCrop.cropping = true;
    interlacedCrop.crop[3] = 2;  // CropUnitY 4: 8 lines
    H264Fields pocCycle{.profile = 77, .pocType = 1};
    // 160x160 with one unit cropped from each side. In 4:4:4 a unit is a single pixel, so 158
    // remains; units of 2 would give 156.
    H264Fields mono444{.profile = 244, .widthMbsMinus1 = 9, .heightMapUnitsMinus1 = 9, .cropping = true,
                       .crop = {1, 1, 1, 1}, .chromaFormatIdc = 3};
    H264Fields scaled444 = mono444;
    scaled444.scalingLists = true;
    H264Fields hugeWidth{.widthMbsMinus1 = 0xFFFFFFFEull};  // 31 leading zeros: 2^36 wide
    // Guards against narrow arithmetic. Two crops of 0xFFFFFFFE in units of 2 come to 0x3FFFFFFF8,
    // whose low 32 bits are -8 as a signed number. Computed in 32 bits, the width would become a
    // plausible 328 instead of being rejected.
    H264Fields hugeCrop{.cropping = true, .crop = {0xFFFFFFFEull, 0xFFFFFFFEull, 0, 0}};
    // 1025 macroblocks are 16400 pixels, the first width over the limit. The next entry, 1024 by
    // 1024, sits exactly on it and must pass.
    H264Fields tooWide{.widthMbsMinus1 = 1024};
    H264Fields widest{.widthMbsMinus1 = 1023, .heightMapUnitsMinus1 = 1023};
    // 80 + 80 units of 2 pixels equal the whole width of 320, so the picture would be 0 wide.
    H264Fields croppedAway{.cropping = true, .crop = {80, 80, 0, 0}};
    const Case cases[] = {
        {"1080p baseline", fullHd, std::pair{1920, 1080}},
        {"1080p high with scaling lists", fullHdHigh, std::pair{1920, 1080}},
        {"field coding", interlaced, std::pair{720, 576}},
        {"field coding cropped", interlacedCrop, std::pair{720, 568}},
        {"picture order cycle", pocCycle, std::pair{320, 240}},
        {"4:4:4 crop units of 1", mono444, std::pair{158, 158}},
        {"4:4:4 with twelve scaling lists", scaled444, std::pair{158, 158}},
        {"31-zero width code", hugeWidth, std::nullopt},
        {"31-zero crop codes", hugeCrop, std::nullopt},
        {"wider than 16384", tooWide, std::nullopt},
        {"16384 square", widest, std::pair{16384, 16384}},
        {"cropped to nothing", croppedAway, std::nullopt},
    };
    for (const Case &c : cases) {
        const QByteArray nal = h264Sps(c.fields);
        const std::optional<H264SpsInfo> info = FlvMux::parseH264Sps(nal);
        // Stops the test on a mismatch, because the lines below read c.size and are valid only
        // when both sides hold a value.
        ASSERT_EQ(info.has_value(), c.size.has_value()) << c.name;
        if (!info) continue;
        EXPECT_EQ(info->width, c.size->first) << c.name;
        EXPECT_EQ(info->height, c.size->second) << c.name;
        EXPECT_EQ(info->profile, c.fields.profile) << c.name;
        EXPECT_EQ(info->level, c.fields.level) << c.name;
    }
    EXPECT_EQ(FlvMux::parseH264Sps(h264Sps(fullHdHigh))->toString(), u"H264SpsInfo(profile=100 level=30 1920x1080)"_s);

    const QByteArray good = h264Sps(fullHd);
    // A valid four-byte start, then 32 zero bits where the first Exp-Golomb code belongs. That
    // prefix is one zero longer than the largest permitted code.
    QByteArray thirtyTwoZeros = good.left(4) + QByteArray(4, '\0') + QByteArray::fromHex("ff");
    const QByteArray wrongType = QByteArray(1, char(0x68)) + good.mid(1);
    for (const QByteArray &bad : {good.left(3), good.left(4), good.left(7), thirtyTwoZeros, wrongType, QByteArray()})
        EXPECT_FALSE(FlvMux::parseH264Sps(bad).has_value()) << bad.toHex().toStdString();
}

// The window offsets scale with the chroma format. An offset of 1 on each side of 320x240 gives
// 316x238 for 4:2:2, where only horizontal units are 2 pixels, and 318x238 for 4:4:4. For 4:2:0, a
// bottom offset of 4 turns 1088 lines into 1080.
TEST(FlvMuxParsers, H265SpsFields) {
    struct Case {
        const char *name;
        H265Fields fields;
        std::optional<std::pair<int, int>> size;
    };
    const Case cases[] = {
        {"1088 lines, bottom offset 4", {.width = 1920, .height = 1088, .window = true, .offsets = {0, 0, 0, 4}},
         std::pair{1920, 1080}},
        {"two sub-layers", {.maxSubLayersMinus1 = 2, .nesting = false}, std::pair{320, 240}},
        {"seven sub-layers", {.maxSubLayersMinus1 = 7}, std::pair{320, 240}},
        {"4:2:2 halves only widths", {.chromaFormatIdc = 2, .window = true, .offsets = {1, 1, 1, 1}},
         std::pair{316, 238}},
        {"4:4:4", {.chromaFormatIdc = 3, .window = true, .offsets = {1, 1, 1, 1}}, std::pair{318, 238}},
        {"bit depth 16", {.bitDepthLumaMinus8 = 8, .bitDepthChromaMinus8 = 8}, std::pair{320, 240}},
        {"bit depth 17", {.bitDepthLumaMinus8 = 9}, std::nullopt},
        {"chroma format 4", {.chromaFormatIdc = 4}, std::nullopt},
        {"31-zero width", {.width = 0xFFFFFFFEull}, std::nullopt},
        {"31-zero offsets", {.window = true, .offsets = {0xFFFFFFFEull, 0xFFFFFFFEull, 0, 0}}, std::nullopt},
        {"zero height", {.height = 0}, std::nullopt},
    };
    for (const Case &c : cases) {
        const std::optional<H265SpsInfo> info = FlvMux::parseH265Sps(h265Sps(c.fields));
        ASSERT_EQ(info.has_value(), c.size.has_value()) << c.name;
        if (!info) continue;
        EXPECT_EQ(info->width, c.size->first) << c.name;
        EXPECT_EQ(info->height, c.size->second) << c.name;
        EXPECT_EQ(info->maxSubLayersMinus1, c.fields.maxSubLayersMinus1) << c.name;
        EXPECT_EQ(info->temporalIdNesting, c.fields.nesting) << c.name;
        EXPECT_EQ(info->chromaFormatIdc, int(c.fields.chromaFormatIdc)) << c.name;
        EXPECT_EQ(info->bitDepthLumaMinus8, int(c.fields.bitDepthLumaMinus8)) << c.name;
        // Compares with the unescaped bytes. The muxer copies this block into the decoder
        // configuration, so an emulation byte left inside would corrupt that record.
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(info->ptl.data()), 12).toHex(), kPtl.toHex());
    }
    EXPECT_EQ(FlvMux::parseH265Sps(h265Sps({}))->toString(), u"H265SpsInfo(profile=1 level=93 chroma=1 320x240)"_s);
    const QByteArray good = h265Sps({});
    // Only the header changes, to type 32. The payload is still a valid SPS, so a rejection proves
    // that the parser checks the unit type.
    const QByteArray asVps = QByteArray::fromHex("4001") + good.mid(2);
    for (const QByteArray &bad : {good.left(14), good.left(16), asVps, QByteArray()})
        EXPECT_FALSE(FlvMux::parseH265Sps(bad).has_value()) << bad.toHex().toStdString();
}

// ---- The muxer's edge cases ----

TEST(FlvMuxFrames, FirstKeyFrameStartsTheStreamAtTimeZero) {
    const QByteArray sps = h264Sps({.widthMbsMinus1 = 119, .heightMapUnitsMinus1 = 67, .cropping = true, .crop = {0, 0, 0, 4}});
    const QByteArray keyFrame = flvtest::annexB({kAud, sps, kPps4, idr()});
    {
        FlvMux mux;
        // The device flag is false here: an IDR slice with its parameter sets is enough to start
        // the stream. The device time 5000 becomes FLV time 0.
        const std::optional<QByteArray> out = mux.onAccessUnit(keyFrame, 5000, false);
        const QList<flvtest::Tag> tags = tagsOf(out);
        ASSERT_EQ(tags.size(), 3);
        EXPECT_EQ(tags[0].type, 18);
        // The high half of the first byte is the frame type, 1 for key, and the low half the
        // codec, 7 for H.264. The second byte is 0 for the sequence header and 1 for pictures;
        // three bytes of composition time follow.
        EXPECT_EQ(tags[1].body.left(2).toHex(), "1700");
        EXPECT_EQ(tags[2].body.left(5).toHex(), "1701000000");
        for (const flvtest::Tag &t : tags) EXPECT_EQ(t.timestampMs, 0u);
        const flvtest::Meta meta = flvtest::readMeta(tags[0].body);
        ASSERT_TRUE(meta.ok);
        EXPECT_EQ(meta.keys, (QStringList{u"duration"_s, u"width"_s, u"height"_s, u"framerate"_s, u"videocodecid"_s}));
        EXPECT_EQ(meta.values, (QList<double>{0, 1920, 1080, 25, 7}));
        EXPECT_EQ(mux.isHevc(), false);
        // The key frame's tag carries its parameter sets; the delimiter never goes out.
        EXPECT_EQ(flvtest::videoUnits(tags[2].body), (QList<QByteArray>{sps, kPps4, idr()}));
    }
    struct Case {
        const char *name;
        QByteArray frame;
        bool deviceKey;
        bool yields;
    };
    const Case cases[] = {
        {"IDR without its parameter sets", flvtest::annexB({idr()}), true, false},
        {"non-IDR with parameter sets", flvtest::annexB({sps, kPps4, slice()}), false, false},
        {"non-IDR with parameter sets flagged key", flvtest::annexB({sps, kPps4, slice()}), true, true},
        {"IDR with SPS only", flvtest::annexB({sps, idr()}), true, false},
        {"parameter sets alone", flvtest::annexB({sps, kPps4}), true, true},
        {"no start code", idr(), true, false},
    };
    for (const Case &c : cases) {
        // A fresh muxer per case, because codec, parameter sets and clock survive between frames
        // and one case would change the outcome of the next.
        FlvMux mux;
        EXPECT_EQ(mux.onAccessUnit(c.frame, 100, c.deviceKey).has_value(), c.yields) << c.name;
        // A prologue exists exactly when the frame produced output, so a player that connects
        // earlier has nothing to be sent yet.
        EXPECT_EQ(mux.prologue().has_value(), c.yields) << c.name;
    }
}

// The FLV time advances by the device's own step, taken modulo 2^32. From 0xFFFFFFF0 to 0x18 that
// is 40 ms, so a wrap needs no repair. A step back appears as a huge one, and any step above 3000
// ms counts as 40. The next step is measured from the new device time: 1080, 900, 940 gives 80,
// 120, 160.
TEST(FlvMuxFrames, ClockFollowsTheDeviceAndRepairsJumps) {
    struct Case {
        const char *name;
        QList<std::uint32_t> device;
        QList<qint64> flv;
    };
    const Case cases[] = {
        {"backwards", {1000, 1040, 1080, 900, 940}, {0, 40, 80, 120, 160}},
        {"gap over 3 s", {1000, 5000, 5040}, {0, 40, 80}},
        {"step of exactly 3 s", {1000, 4000}, {0, 3000}},
        {"same time twice", {1000, 1000, 1040}, {0, 0, 40}},
        {"32-bit wrap", {0xFFFFFFF0u, 0x00000018u, 0x00000040u}, {0, 40, 80}},
        {"restart at 0", {90000, 90040, 0, 40}, {0, 40, 80, 120}},
    };
    for (const Case &c : cases) {
        FlvMux mux;
        QList<qint64> got;
        for (qsizetype i = 0; i < c.device.size(); ++i) {
            const QByteArray frame =
                i == 0 ? flvtest::annexB({kSps10, kPps4, idr()}) : flvtest::annexB({slice()});
            // Only the first frame carries parameter sets, so the later slices yield a single tag.
            // In both cases the last tag is the picture, whose time is compared.
            const QList<flvtest::Tag> tags = tagsOf(mux.onAccessUnit(frame, c.device[i], false));
            ASSERT_FALSE(tags.isEmpty()) << c.name;
            got.append(tags.last().timestampMs);
            EXPECT_EQ(mux.lastTimestampMs(), got.last()) << c.name;
        }
        EXPECT_EQ(got, c.flv) << c.name;
    }

    // Frames that yield nothing do not move the clock.
    FlvMux mux;
    // The calls at 9000 have no picture or no start code. Had one of them moved the clock, the
    // jump would have counted as 40 ms and the step back to 1040 as another 40, so the next frame
    // would be at 80 and not 40.
    ASSERT_TRUE(mux.onAccessUnit(flvtest::annexB({kSps10, kPps4, idr()}), 1000, false));
    EXPECT_FALSE(mux.onAccessUnit(flvtest::annexB({kAud}), 9000, false));
    EXPECT_FALSE(mux.onAccessUnit(QByteArray::fromHex("aabbcc"), 9000, false));
    EXPECT_EQ(tagsOf(mux.onAccessUnit(flvtest::annexB({slice()}), 1040, false)).last().timestampMs, 40u);
    EXPECT_EQ(mux.lastTimestampMs(), 40);
}

TEST(FlvMuxFrames, ParameterSetsGoOutAgainOnlyWhenTheyChange) {
    // 10 by 9 macroblocks are 160x144, and 20 by 15 are 320x240.
    const QByteArray small = h264Sps({.widthMbsMinus1 = 9, .heightMapUnitsMinus1 = 8});
    const QByteArray large = h264Sps({.widthMbsMinus1 = 19, .heightMapUnitsMinus1 = 14});
    FlvMux mux;
    ASSERT_EQ(tagsOf(mux.onAccessUnit(flvtest::annexB({small, kPps4, idr()}), 0, false)).size(), 3);
    EXPECT_EQ(mux.width(), 160);
    EXPECT_EQ(mux.height(), 144);

    // Unchanged: the key frame's tag carries SPS and PPS in front of the slice.
    QList<flvtest::Tag> tags = tagsOf(mux.onAccessUnit(flvtest::annexB({kAud, small, kPps4, idr(50)}), 40, false));
    ASSERT_EQ(tags.size(), 1);
    EXPECT_EQ(flvtest::videoUnits(tags[0].body), (QList<QByteArray>{small, kPps4, idr(50)}));
    EXPECT_EQ(std::uint8_t(tags[0].body[0]), 0x17);

    // A non-key frame carries neither, even when it has them.
    tags = tagsOf(mux.onAccessUnit(flvtest::annexB({small, kPps4, slice(30)}), 80, false));
    ASSERT_EQ(tags.size(), 1);
    EXPECT_EQ(flvtest::videoUnits(tags[0].body), (QList<QByteArray>{slice(30)}));
    EXPECT_EQ(std::uint8_t(tags[0].body[0]), 0x27);

    // Another picture size: onMetaData and the sequence header in front.
    tags = tagsOf(mux.onAccessUnit(flvtest::annexB({large, kPps4, idr()}), 120, false));
    ASSERT_EQ(tags.size(), 3);
    const flvtest::Meta meta = flvtest::readMeta(tags[0].body);
    EXPECT_EQ(meta.value(u"width"_s), 320);
    EXPECT_EQ(meta.value(u"height"_s), 240);
    // The SPS begins at offset 13 of the body: 5 bytes of video tag header, 6 bytes up to the SPS
    // count, and a two-byte length.
    EXPECT_EQ(tags[1].body.mid(13, large.size()), large);
    EXPECT_EQ(*mux.sps(), large);

    // A later SPS in the same frame wins; parameter sets alone are a change too.
    tags = tagsOf(mux.onAccessUnit(flvtest::annexB({small, large, kPps4}), 160, false));
    EXPECT_TRUE(tags.isEmpty());
    tags = tagsOf(mux.onAccessUnit(flvtest::annexB({large, small, kPps4}), 160, false));
    ASSERT_EQ(tags.size(), 2);
    EXPECT_EQ(flvtest::readMeta(tags[0].body).value(u"width"_s), 160);

    // An SPS that cannot be parsed still becomes current; the size falls back.
    tags = tagsOf(mux.onAccessUnit(flvtest::annexB({kSps10.left(6), kPps4, idr()}), 200, false));
    ASSERT_EQ(tags.size(), 3);
    EXPECT_EQ(mux.width(), 1448);
    EXPECT_EQ(mux.height(), 938);
    EXPECT_EQ(*mux.sps(), kSps10.left(6));
}

TEST(FlvMuxFrames, ByteSizesOfTheTags) {
    FlvMux mux;
    const std::optional<QByteArray> first = mux.onAccessUnit(flvtest::annexB({kSps10, kPps4, idr()}), 0, false);
    const QByteArray meta = tagBytes(first, 0);
    const QByteArray header = tagBytes(first, 1);
    EXPECT_EQ(meta.size(), 131);
    EXPECT_EQ(flvtest::read(meta, false).tags.value(0).body.size(), 116);
    const QByteArray headerBody = flvtest::read(header, false).tags.value(0).body;
    // 5 bytes of tag header, 6 of configuration, 2 + 10 for the SPS, 1 for the PPS count and 2 + 4
    // for the PPS.
    EXPECT_EQ(headerBody.size(), 30);
    EXPECT_EQ(headerBody.toHex(), ("1700000000" "0142001e" "ffe1" "000a" + kSps10.toHex() + "01" "0004" + kPps4.toHex()));

    const std::optional<QByteArray> next = mux.onAccessUnit(flvtest::annexB({slice(1000)}), 40, false);
    ASSERT_TRUE(next);
    // The slice of 1000 bytes gains a 4-byte length and 5 bytes of video header, which makes a
    // body of 1009. The tag header and trailer add 15. The trailer holds 1020, as it does not
    // count its own four bytes.
    EXPECT_EQ(next->size(), 1024);
    EXPECT_EQ(next->left(11).toHex(), "0900" "03f1" "000028" "00" "000000");  // body 1009 at 40 ms
    EXPECT_EQ(next->right(4).toHex(), "000003fc");                           // 1020
    EXPECT_EQ(next->mid(11, 9).toHex(), "2701000000" "000003e8");

    // The prologue: file header, onMetaData and sequence header at the FLV time now.
    const std::optional<QByteArray> head = mux.prologue();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->left(13).toHex(), "464c560101" "00000009" "00000000");
    const flvtest::Stream stream = flvtest::read(*head);
    ASSERT_TRUE(stream.ok());
    ASSERT_EQ(stream.tags.size(), 2);
    // Both tags carry the current FLV time instead of 0, so a player that joins late gets headers
    // whose times connect to the frames that follow.
    EXPECT_EQ(stream.tags[0].timestampMs, 40u);
    EXPECT_EQ(stream.tags[1].timestampMs, 40u);
    EXPECT_EQ(stream.tags[1].body, headerBody);
    EXPECT_EQ(head->size(), 13 + 131 + 45);
    EXPECT_FALSE(FlvMux().prologue().has_value());
}

TEST(FlvMuxFrames, ShortSpsReadsItsMissingBytesAsZero) {
    for (const QByteArray &sps : {QByteArray::fromHex("67"), QByteArray::fromHex("6742"), QByteArray::fromHex("674201")}) {
        FlvMux mux;
        // A one-byte unit cannot tell the codec: an earlier frame did.
        EXPECT_FALSE(mux.onAccessUnit(flvtest::annexB({kSps10}), 0, true));
        EXPECT_EQ(mux.isHevc(), false);
        const QList<flvtest::Tag> tags = tagsOf(mux.onAccessUnit(flvtest::annexB({sps, kPps4, idr()}), 0, false));
        ASSERT_EQ(tags.size(), 3) << sps.toHex().toStdString();
        // The configuration repeats the three bytes after the SPS header. For 67 42 the expected
        // bytes are 42 00 00; the stored SPS itself stays at its original length.
        QByteArray indication = sps.mid(1).leftJustified(3, '\0');
        EXPECT_EQ(tags[1].body.mid(5, 6).toHex(), ("01" + indication.toHex() + "ffe1")) << sps.toHex().toStdString();
        EXPECT_EQ(tags[1].body.size(), 16 + sps.size() + kPps4.size());
        EXPECT_EQ(*mux.sps(), sps);
        EXPECT_EQ(mux.width(), 1448);
    }
}

TEST(FlvMuxFrames, WhatFlvCannotDescribeIsDroppedBeforeItTouchesTheState) {
    // The log buffer is shared by the tests of this process, so it is emptied first. Otherwise a
    // message left by another test could satisfy logged().
    LogBuffer::resetForTests();
    // The largest value of the 24-bit size field in a tag header.
    const qsizetype maxBody = 0xFFFFFF;
    // A key frame: 5 + (4 + sps) + (4 + pps) + (4 + slice) bytes of body.
    const qsizetype fitting = maxBody - 5 - (4 + kSps10.size()) - (4 + kPps4.size()) - 4;
    FlvMux mux;
    // One byte over the limit: the body would be 16777216 bytes, the number in the expected
    // message. The parameter sets in this frame are valid, so the checks below prove that the size
    // test comes before anything is stored.
    EXPECT_FALSE(mux.onAccessUnit(flvtest::annexB({kSps10, kPps4, idr(fitting + 1)}), 1000, false));
    EXPECT_TRUE(logged(u"[P2P] live frame of 16777216 bytes too large for an FLV tag, dropped"_s));
    EXPECT_FALSE(mux.prologue());  // nothing stored
    EXPECT_FALSE(mux.sps());

    // 10 + 65535 bytes do not fit the 16-bit length that precedes a parameter set in the decoder
    // configuration.
    const QByteArray longSps = kSps10 + QByteArray(0xFFFF, char(0x55));
    EXPECT_FALSE(mux.onAccessUnit(flvtest::annexB({longSps, kPps4, idr()}), 1000, false));
    EXPECT_TRUE(logged(u"[P2P] live parameter set of 65545 bytes too long for the decoder configuration, frame dropped"_s));
    EXPECT_FALSE(mux.sps());

    // The largest frame that fits goes out, its clock starting now.
    const std::optional<QByteArray> out = mux.onAccessUnit(flvtest::annexB({kSps10, kPps4, idr(fitting)}), 2000, false);
    ASSERT_TRUE(out);
    EXPECT_EQ(tagsOf(out).last().body.size(), maxBody);
    // Stored sets stay when a later oversized frame or parameter set is dropped; the clock does not move.
    EXPECT_FALSE(mux.onAccessUnit(flvtest::annexB({slice(maxBody)}), 2040, false));
    EXPECT_FALSE(mux.onAccessUnit(flvtest::annexB({longSps, kPps4, idr()}), 2080, false));
    EXPECT_EQ(*mux.sps(), kSps10);
    EXPECT_EQ(mux.lastTimestampMs(), 0);
    // The step is measured from the last accepted frame at 2000, which gives 120. The dropped
    // frames at 2040 and 2080 left no trace in the clock.
    EXPECT_EQ(tagsOf(mux.onAccessUnit(flvtest::annexB({slice()}), 2120, false)).last().timestampMs, 120u);
}

TEST(FlvMuxFrames, CodecIsDecidedOnceAndH265UsesCodecTwelve) {
    const QByteArray vps = QByteArray::fromHex("40010c01ffff016000000300900000030000030000995940");
    const QByteArray sps = h265Sps({.width = 640, .height = 368, .window = true, .offsets = {0, 0, 0, 4}});
    const QByteArray pps = QByteArray::fromHex("4401c172b46240");
    // For H.265 the second byte belongs to the header: layer 0 and first temporal layer. The type
    // is the first byte shifted right by one, so 0x26 is 19 and 0x02 is 1.
    const QByteArray idrUnit = unit(0x26, 80, 0x01);    // IDR_W_RADL
    const QByteArray trail = unit(0x02, 60, 0x01);      // TRAIL_R
    const QByteArray hevcAud = QByteArray::fromHex("460150");

    FlvMux mux;
    // Slices alone decide nothing.
    EXPECT_FALSE(mux.onAccessUnit(flvtest::annexB({trail}), 0, true));
    EXPECT_FALSE(mux.isHevc());
    QList<flvtest::Tag> tags = tagsOf(mux.onAccessUnit(flvtest::annexB({hevcAud, vps, sps, pps, idrUnit}), 500, false));
    ASSERT_EQ(tags.size(), 3);
    EXPECT_EQ(mux.isHevc(), true);
    EXPECT_EQ(flvtest::readMeta(tags[0].body).values, (QList<double>{0, 640, 360, 25, 12}));
    EXPECT_EQ(tags[1].body.left(5).toHex(), "1c00000000");
    EXPECT_EQ(tags[1].body.mid(5), mux.hevcDecoderConfigurationRecord());
    EXPECT_EQ(flvtest::videoUnits(tags[2].body), (QList<QByteArray>{vps, sps, pps, idrUnit}));
    EXPECT_EQ(std::uint8_t(tags[2].body[0]), 0x1C);
    // The parameter sets repeat the stored ones, so no headers go out. The picture is not a key
    // frame, so its tag carries the slice alone: frame type 2 and codec 12 make 0x2C.
    tags = tagsOf(mux.onAccessUnit(flvtest::annexB({hevcAud, vps, sps, pps, trail}), 540, false));
    ASSERT_EQ(tags.size(), 1);
    EXPECT_EQ(std::uint8_t(tags[0].body[0]), 0x2C);
    EXPECT_EQ(flvtest::videoUnits(tags[0].body), (QList<QByteArray>{trail}));
    // An H.264 frame is read under the H.265 rules now: 0x67 is type 51, a picture.
    tags = tagsOf(mux.onAccessUnit(flvtest::annexB({kSps10, kPps4, idr()}), 580, false));
    ASSERT_EQ(tags.size(), 1);
    EXPECT_EQ(flvtest::videoUnits(tags[0].body).size(), 3);

    // The decoder configuration record with a parsed SPS.
    const QByteArray record = mux.hevcDecoderConfigurationRecord();
    QByteArray expected = QByteArray::fromHex("01") + kPtl;
    // After the version byte and the twelve profile bytes: no segmentation limit, parallelism
    // unknown, chroma format 1, both bit depths 8, no frame rate. 0x0F packs one temporal layer,
    // the nesting flag and four-byte unit lengths; 03 is the number of arrays. The fixed part is
    // 23 bytes long.
    expected += QByteArray::fromHex("f000" "fc" "fd" "f8" "f8" "0000" "0f" "03");
    // Each array holds one unit: the type byte, a 16-bit count of 1, a 16-bit length and the unit
    // with its header and emulation bytes intact.
    for (const auto &[type, u] : {std::pair{0x20, vps}, std::pair{0x21, sps}, std::pair{0x22, pps}}) {
        expected += char(type);
        expected += QByteArray::fromHex("0001");
        expected += char(u.size() >> 8);
        expected += char(u.size() & 0xFF);
        expected += u;
    }
    EXPECT_EQ(record.toHex(), expected.toHex());

    // Without a parseable SPS: zero profile bytes, 4:2:0, 8 bits, one nested layer.
    const QByteArray brokenSps = QByteArray::fromHex("42010160");
    FlvMux broken;
    tags = tagsOf(broken.onAccessUnit(flvtest::annexB({vps, brokenSps, pps, idrUnit}), 0, false));
    ASSERT_EQ(tags.size(), 3);
    EXPECT_EQ(broken.width(), 1448);
    EXPECT_FALSE(broken.spsInfo());
    EXPECT_EQ(broken.hevcDecoderConfigurationRecord().left(23).toHex(),
              "01" "000000000000000000000000" "f000" "fc" "fd" "f8" "f8" "0000" "0f" "03");
    // 38 is the 23-byte fixed part plus 5 bytes of type, count and length for each of the three
    // arrays.
    EXPECT_EQ(tags[1].body.size(), 5 + 38 + vps.size() + brokenSps.size() + pps.size());

    // A frame that lacks the VPS is no change, and before any it cannot start.
    FlvMux noVps;
    // A lone VPS settles the codec but does not start the stream. The next frame has SPS, PPS and
    // an IDR yet still yields nothing, so a first start needs the three sets together in one
    // frame.
    EXPECT_FALSE(noVps.onAccessUnit(flvtest::annexB({vps}), 0, false));
    EXPECT_EQ(noVps.isHevc(), true);
    EXPECT_FALSE(noVps.onAccessUnit(flvtest::annexB({sps, pps, idrUnit}), 0, false));
    EXPECT_FALSE(noVps.prologue());
}

// ---- Real streams ----

class FlvMuxReal : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip inside SetUp() also keeps the test body from running, so the tests below can use
        // the tools without asking again.
        if (!media::haveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    }
};

TEST_F(FlvMuxReal, H264StreamsPlayBack) {
    struct Case {
        const char *name;
        media::Encoding encoding;
        int skip;  // access units cut from the front: the stream joins mid-GOP
        // With B pictures the decode order is not the display order, and the
        // tags' composition time is always 0: ffmpeg decodes every picture
        // but complains about the times, so only the reading is checked.
        bool decode = true;
    };
    // Repeated headers put the parameter sets in front of each key frame. The case that joins in
    // the middle of a group depends on this, because the sets at the very start of its stream are
    // cut away.
    const auto enc = [](int w, int h, QString profile, int frames, int keyint, int bframes, int slices, QString rate) {
        media::Encoding e;
        e.width = w;
        e.height = h;
        e.profile = profile;
        e.frames = frames;
        e.keyint = keyint;
        e.bframes = bframes;
        e.slices = slices;
        e.rate = rate;
        e.repeatHeaders = true;
        return e;
    };
    const Case cases[] = {
        {"main", enc(160, 120, u"main"_s, 40, 12, 0, 1, u"25"_s), 0},
        {"high", enc(176, 144, u"high"_s, 36, 10, 0, 1, u"25"_s), 0},
        {"slices", enc(128, 96, u"main"_s, 30, 10, 0, 4, u"25"_s), 0},
        {"ntsc", enc(96, 64, u"high"_s, 45, 15, 0, 1, u"30000/1001"_s), 0},
        {"leading", enc(160, 120, u"main"_s, 40, 12, 0, 1, u"25"_s), 5},
        {"high_bframes", enc(176, 144, u"high"_s, 36, 10, 3, 1, u"25"_s), 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString raw = media::makeRawVideo(u"live_%1.h264"_s.arg(QLatin1StringView(c.name)), c.encoding);
        ASSERT_FALSE(raw.isEmpty()) << media::lastError().toStdString();
        QList<AccessUnit> aus = accessUnits(media::readFile(raw), false);
        // Checks the test's own splitter first: if it found too many or too few units, the frame
        // counts and times below would be meaningless.
        ASSERT_EQ(aus.size(), c.encoding.frames);
        aus = aus.mid(c.skip);
        // The muxer drops what comes before the first key frame. With 5 units cut and key frames
        // 12 apart, the first is at index 7 and 28 of the 35 remaining frames should come out.
        qsizetype firstKey = 0;
        while (!aus[firstKey].key) ++firstKey;
        const double rate = c.encoding.rate == u"25"_s ? 25.0 : 30000.0 / 1001.0;
        FlvMux mux;
        const Muxed m = muxAll(mux, aus, rate);
        EXPECT_EQ(m.videoFrames, aus.size() - firstKey);
        ASSERT_GE(m.times.size(), 2);
        EXPECT_EQ(m.times.first(), 0);
        // The difference of two rounded times, not the rounded difference: the device times were
        // rounded one by one, and the muxer only subtracts them. The two can differ by 1 ms at
        // 30000/1001.
        EXPECT_EQ(m.times.last(), std::llround(double(aus.size() - 1) * 1000.0 / rate) -
                                      std::llround(double(firstKey) * 1000.0 / rate));

        const QString out = media::workDir() + u"/live_%1.flv"_s.arg(QLatin1StringView(c.name));
        ASSERT_TRUE(media::writeFile(out, m.flv));
        const media::Probe p = media::probe(out);
        ASSERT_TRUE(p.ok) << p.error.toStdString();
        EXPECT_EQ(p.codec, u"h264"_s);
        EXPECT_EQ(p.width, c.encoding.width);
        EXPECT_EQ(p.height, c.encoding.height);
        EXPECT_EQ(p.frames, m.videoFrames);
        if (c.decode) {
            EXPECT_EQ(media::decodeErrors(out), QString());
        }
        EXPECT_EQ(mux.width(), c.encoding.width);
        EXPECT_EQ(mux.height(), c.encoding.height);
    }
}

TEST_F(FlvMuxReal, PlayerJoiningMidStreamStartsWithThePrologue) {
    media::Encoding e;
    e.width = 160;
    e.height = 120;
    e.frames = 40;
    e.keyint = 10;
    e.repeatHeaders = true;
    const QString raw = media::makeRawVideo(u"live_join.h264"_s, e);
    ASSERT_FALSE(raw.isEmpty()) << media::lastError().toStdString();
    const QList<AccessUnit> aus = accessUnits(media::readFile(raw), false);
    FlvMux mux;
    QByteArray joined;
    bool waitingForKey = false;
    int frames = 0;
    for (qsizetype n = 0; n < aus.size(); ++n) {
        // The muxer sees the frames from the start, joined or not, since the prologue depends on
        // the parameter sets and the clock it has gathered so far.
        const std::optional<QByteArray> out = mux.onAccessUnit(aus[n].bytes, std::uint32_t(n * 40), aus[n].key);
        if (n == 14) {
            // The player connects after frame 14 and is fed from the next key frame.
            joined = *mux.prologue();
            waitingForKey = true;
            continue;
        }
        if (joined.isEmpty() || !out) continue;
        // Pictures between the join and the next key frame refer to ones the player never
        // received. With key frames 10 apart, 15 to 19 are skipped and 20 to 39 sent, which makes
        // the 20 expected frames.
        if (waitingForKey && !aus[n].key) continue;
        waitingForKey = false;
        joined += *out;
        ++frames;
    }
    const flvtest::Stream s = flvtest::read(joined);
    ASSERT_TRUE(s.ok()) << s.error.toStdString();
    // The prologue was taken after frame 14, so its tags are at 14 * 40 = 560 ms although the
    // first picture the player gets is at 800.
    EXPECT_EQ(s.tags[0].timestampMs, 14u * 40);
    EXPECT_EQ(frames, 20);
    const QString out = media::workDir() + u"/live_join.flv"_s;
    ASSERT_TRUE(media::writeFile(out, joined));
    const media::Probe p = media::probe(out);
    EXPECT_EQ(p.frames, 20);
    EXPECT_EQ(media::decodeErrors(out), QString());
}

TEST_F(FlvMuxReal, SizeChangeMidStreamSendsNewHeaders) {
    media::Encoding first;
    first.width = 160;
    first.height = 120;
    first.frames = 20;
    first.keyint = 10;
    first.repeatHeaders = true;
    media::Encoding second = first;
    second.width = 96;
    second.height = 80;
    second.profile = u"high"_s;
    const QString a = media::makeRawVideo(u"live_size_a.h264"_s, first);
    const QString b = media::makeRawVideo(u"live_size_b.h264"_s, second);
    ASSERT_FALSE(a.isEmpty() || b.isEmpty()) << media::lastError().toStdString();
    // Joined before the times are assigned, so the device clock runs on across the change and the
    // second size is the only thing new to the muxer.
    const QList<AccessUnit> aus = accessUnits(media::readFile(a), false) + accessUnits(media::readFile(b), false);
    FlvMux mux;
    const Muxed m = muxAll(mux, aus, 25);
    EXPECT_EQ(m.videoFrames, 40);
    const flvtest::Stream s = flvtest::read(m.flv);
    ASSERT_TRUE(s.ok());
    QList<std::pair<double, double>> sizes;
    for (const flvtest::Tag &t : s.tags)
        if (t.type == 18) sizes.append({flvtest::readMeta(t.body).value(u"width"_s), flvtest::readMeta(t.body).value(u"height"_s)});
    // Exactly two onMetaData tags, although the parameter sets are repeated at key frames inside
    // both halves. An unchanged repetition must not produce new headers.
    EXPECT_EQ(sizes, (QList<std::pair<double, double>>{{160, 120}, {96, 80}}));
    EXPECT_EQ(mux.width(), 96);

    const QString out = media::workDir() + u"/live_size.flv"_s;
    ASSERT_TRUE(media::writeFile(out, m.flv));
    const media::Probe p = media::probe(out);
    EXPECT_EQ(p.codec, u"h264"_s);
    EXPECT_EQ(p.frames, 40);
    EXPECT_EQ(media::decodeErrors(out), QString());
}

TEST_F(FlvMuxReal, H265StreamReadsBackThroughOurOwnReader) {
    media::Encoding e;
    e.codec = u"libx265"_s;
    e.width = 192;
    e.height = 108;  // a conformance window crops the coded 112 lines
    e.frames = 30;
    e.keyint = 10;
    e.repeatHeaders = true;
    const QString raw = media::makeRawVideo(u"live.h265"_s, e);
    ASSERT_FALSE(raw.isEmpty()) << media::lastError().toStdString();
    const QList<AccessUnit> aus = accessUnits(media::readFile(raw), true);
    ASSERT_EQ(aus.size(), 30);
    FlvMux mux;
    const Muxed m = muxAll(mux, aus, 25);
    EXPECT_EQ(m.videoFrames, 30);
    EXPECT_EQ(mux.isHevc(), true);
    ASSERT_TRUE(mux.spsInfo());
    EXPECT_EQ(mux.spsInfo()->width, 192);
    EXPECT_EQ(mux.spsInfo()->height, 108);
    EXPECT_EQ(mux.spsInfo()->chromaFormatIdc, 1);

    const flvtest::Stream s = flvtest::read(m.flv);
    ASSERT_TRUE(s.ok()) << s.error.toStdString();
    EXPECT_EQ(flvtest::readMeta(s.tags[0].body).value(u"videocodecid"_s), 12);
    for (const flvtest::Tag &t : s.tags)
        if (t.type == 9) {
            EXPECT_EQ(t.body[0] & 0x0F, 12);
        }
    QString error;
    // The tags are turned back into an Annex B stream, so ffprobe and ffmpeg read plain H.265 and
    // do not have to support codec 12 in FLV.
    const QByteArray annexB = flvtest::toAnnexB(s.tags, &error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    const QString out = media::workDir() + u"/live_back.h265"_s;
    ASSERT_TRUE(media::writeFile(out, annexB));
    const media::Probe p = media::probe(out, u"hevc"_s);
    ASSERT_TRUE(p.ok) << p.error.toStdString();
    EXPECT_EQ(p.codec, u"hevc"_s);
    EXPECT_EQ(p.width, 192);
    EXPECT_EQ(p.height, 108);
    EXPECT_EQ(p.frames, 30);
    EXPECT_EQ(media::decodeErrors(out, u"hevc"_s), QString());

    // The record's own arrays alone make a stream header that ffprobe accepts.
    const QByteArray headerOnly = flvtest::toAnnexB({s.tags[1]}) + flvtest::annexB(flvtest::videoUnits(s.tags[2].body));
    const QString one = media::workDir() + u"/live_first.h265"_s;
    ASSERT_TRUE(media::writeFile(one, headerOnly));
    EXPECT_EQ(media::probe(one, u"hevc"_s).frames, 1);
}

// Cuts at every NAL boundary and a few bytes around it, and corrupted values
// in the first units, of tiny real streams: every output is framed FLV and
// nothing reads out of bounds (the sanitizers watch).
TEST_F(FlvMuxReal, TruncationAndCorruptionSweep) {
    QElapsedTimer timer;
    timer.start();
    for (const bool hevc : {false, true}) {
        media::Encoding e;
        e.codec = hevc ? u"libx265"_s : u"libx264"_s;
        e.frames = 6;
        e.keyint = 3;
        e.repeatHeaders = true;
        const QString raw = media::makeRawVideo(hevc ? u"sweep.h265"_s : u"sweep.h264"_s, e);
        ASSERT_FALSE(raw.isEmpty()) << media::lastError().toStdString();
        const QByteArray stream = media::readFile(raw);
        const QList<media::NalSpan> spans = media::scanAnnexB(stream, hevc);

        // One sweep step: the input goes through the muxer unit by unit and once as a whole, then
        // through the splitter and both parsers. The grouping always uses the codec of the
        // original stream, while the muxer must work it out from the damaged bytes.
        const auto run = [&](const QByteArray &bytes) {
            FlvMux mux;
            QByteArray all;
            std::uint32_t n = 0;
            for (const AccessUnit &au : accessUnits(bytes, hevc)) {
                const std::optional<QByteArray> out = mux.onAccessUnit(au.bytes, 40 * n++, au.key);
                if (out) all += *out;
            }
            // And the whole input as one frame.
            const std::optional<QByteArray> whole = FlvMux().onAccessUnit(bytes, 0, false);
            // Added to the same buffer, so the single read below checks the framing of both
            // passes.
            if (whole) all += *whole;
            const flvtest::Stream s = flvtest::read(all, false);
            EXPECT_TRUE(s.ok()) << s.error.toStdString();
            if (const std::optional<QByteArray> head = mux.prologue()) {
                EXPECT_TRUE(flvtest::read(*head).ok());
            }
            // The splitter agrees with an independent scan.
            QList<NalRange> expected;
            for (const media::NalSpan &span : media::scanAnnexB(bytes, hevc)) {
                // The independent scan may leave trailing zeros in a span, whereas the splitter's
                // contract excludes them. They are trimmed here, and spans that become empty are
                // left out, before the two are compared.
                qsizetype end = span.end;
                while (end > span.start && bytes[end - 1] == 0) --end;
                if (end > span.start) expected.append({span.start, end});
            }
            EXPECT_EQ(FlvMux::splitAnnexB(bytes), expected);
            for (const NalRange &r : FlvMux::splitAnnexB(bytes)) {
                // Both parsers get each unit whatever its type or codec, so they also meet slices,
                // delimiters and units of the other standard. Their results do not matter, only
                // that they return.
                const QByteArrayView nal = QByteArrayView(bytes).sliced(r.start, r.size());
                (void)FlvMux::parseH264Sps(nal);
                (void)FlvMux::parseH265Sps(nal);
            }
        };

        // Offsets from three bytes before to three bytes after a boundary cut through start codes,
        // headers and last bytes. Those outside the stream are left out, and 0 and the full length
        // are allowed, which gives an empty input on one side.
        QList<qsizetype> cuts;
        for (const media::NalSpan &s : spans)
            for (const qsizetype at : {s.prefix, s.start, s.end})
                for (qsizetype d = -3; d <= 3; ++d)
                    if (at + d >= 0 && at + d <= stream.size()) cuts.append(at + d);
        for (const qsizetype cut : cuts) {
            // Both halves are tried: the front one ends in the middle of a unit, the back one
            // begins in the middle of it.
            run(stream.left(cut));
            run(stream.mid(cut));
        }
        // Corrupted values in each byte of the parameter sets and the first
        // bytes of the first slice (the encoder's long SEI is left alone).
        const QByteArray firstAu = accessUnits(stream, hevc).value(0).bytes;
        QList<qsizetype> positions;
        for (const media::NalSpan &s : spans) {
            // The spans are in stream order, so the first one past the end of the first access
            // unit ends the search. Their offsets count from the start of the stream and can index
            // firstAu because that unit starts there too.
            if (s.end > firstAu.size()) break;
            const bool parameterSet = hevc ? (s.type >= 32 && s.type <= 34) : (s.type == 7 || s.type == 8);
            const qsizetype last = parameterSet ? s.end : std::min(s.end, s.start + 8);
            if (hevc ? s.type == 39 : s.type == 6) continue;
            for (qsizetype at = s.start; at < last; ++at) positions.append(at);
        }
        for (const qsizetype at : positions) {
            // 00 and 01 can create or destroy start codes, 03 can add an emulation byte, and FF is
            // all ones. The two XOR values flip the top and bottom bit, which changes flags, unit
            // types and the length of Exp-Golomb codes.
            for (const int value : {0x00, 0x01, 0x03, 0xFF, std::uint8_t(stream[at]) ^ 0x80, std::uint8_t(stream[at]) ^ 0x01}) {
                // Each value goes into a fresh copy, so exactly one byte differs from the
                // encoder's output and a failure points to a single position.
                QByteArray bad = firstAu;
                bad[at] = char(value);
                run(bad);
            }
        }
    }
    std::printf("sweep took %lld ms\n", static_cast<long long>(timer.elapsed()));
}

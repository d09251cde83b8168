/*
 * Checks how raw H.264 bytes are cut into NAL units, grouped into pictures and read for their
 * picture size. Small hand-made streams and bit-built parameter sets pin exact results and exact
 * error texts, and every error path is expected to return a message rather than partial data. The
 * piecewise scan is compared field by field with the whole-file parse, which serves as its
 * reference. The last tests encode real video with ffmpeg, compare the parse with ffprobe and a
 * separate start-code scanner, then cut and corrupt such a stream. They are skipped when the tools
 * are not installed.
 */
#include "stream/h264_annexb.h"
#include "support/media_tools.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QSet>

#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// fromHex skips characters that are not hex digits, so literals may be spaced for reading: "65 00
// 5a 2b 11" is five bytes.
QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

// Writes an SPS bit by bit, the way an encoder does, so each test states the
// syntax elements it means instead of opaque bytes.
class SpsWriter {
public:
    // Appends the low n bits of v, highest first. With n = 0 nothing is appended, which ue relies
    // on when it writes the value 0. Each writer method returns the object, so a chain of calls
    // reads in bitstream order.
    SpsWriter &u(int n, quint64 v) {
        for (int i = n - 1; i >= 0; --i) _bits.push_back((v >> i) & 1);
        return *this;
    }
    // Exp-Golomb: v + 1 in binary, preceded by one zero for each bit after its first. For v = 4
    // the code is 101, len is 2 and the bits are 00101; v = 0 is the single bit 1. The largest
    // value with a 32-zero prefix is 0x1FFFFFFFE, which the error tests use as their upper limit.
    SpsWriter &ue(quint64 v) {
        const quint64 code = v + 1;
        int len = 0;
        while (len < 64 && (code >> len) > 1) ++len;
        u(len, 0);
        return u(len + 1, code);
    }
    // Signed values alternate onto the unsigned codes: 0, 1, -1, 2, -2 become 0, 1, 2, 3, 4.
    SpsWriter &se(qint64 v) { return ue(v > 0 ? quint64(v) * 2 - 1 : quint64(-v) * 2); }
    SpsWriter &zeros(int n) { return u(n, 0); }
    // The NAL unit: header 0x67, the bits with their stop bit, and emulation
    // prevention where the payload would read as a start code.
    QByteArray nal(bool stopBit = true) const {
        // Works on a copy, so the stop bit and padding never enter the writer and nal() can be
        // called again with the other setting.
        std::vector<bool> bits = _bits;
        if (stopBit) {
            bits.push_back(true);
            while (bits.size() % 8) bits.push_back(false);
        }
        QByteArray raw;
        for (size_t i = 0; i < bits.size(); i += 8) {
            int byte = 0;
            // Bits past the end read as 0. This matters when stopBit is false and the count is not
            // a multiple of 8: 74 bits become ten bytes with six zero bits at the end.
            for (size_t j = 0; j < 8; ++j) byte = (byte << 1) | (i + j < bits.size() && bits[i + j] ? 1 : 0);
            raw.append(char(byte));
        }
        QByteArray out("\x67", 1);
        int zeros = 0;
        for (char c : raw) {
            // After two zeros, a byte of 0 to 3 gets a 03 in front. The count then restarts and
            // includes the byte just written, so four zero bytes become 00 00 03 00 00.
            if (zeros >= 2 && quint8(c) <= 3) {
                out.append('\x03');
                zeros = 0;
            }
            out.append(c);
            zeros = c == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<bool> _bits;
};

// The values one test SPS is built from; the defaults give a main profile picture of 1920x1088.
// Sizes are stored as the syntax has them, in 16-pixel macroblocks minus one: (119 + 1) * 16 =
// 1920. With frameMbsOnly false a height unit covers two macroblock rows, so the same
// heightUnitsMinus1 means twice the height.
struct SpsFields {
    int profile = 77;
    quint64 chroma = 1;
    bool separatePlane = false;
    bool scaling = false;
    quint64 pocType = 0;
    quint64 widthMbsMinus1 = 119;   // 1920
    quint64 heightUnitsMinus1 = 67;  // 1088
    bool frameMbsOnly = true;
    bool crop = false;
    quint64 cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
};

// Writes the fields in syntax order. Nothing in the bitstream marks where a field begins, so a
// value added, dropped or moved here shifts the meaning of all bits after it.
SpsWriter spsBits(const SpsFields &f) {
    SpsWriter w;
    // Profile, compatibility byte 0x40, level 40 and parameter set id 0. The Sizes test expects
    // the 0x40 and the 40, so change them together.
    w.u(8, f.profile).u(8, 0x40).u(8, 40).ue(0);
    // These fields exist in the high profiles alone. For other profiles, chroma, separatePlane and
    // scaling in SpsFields have no effect, so a case that sets them must also set one of these
    // three profiles.
    if (f.profile == 100 || f.profile == 244 || f.profile == 122) {
        w.ue(f.chroma);
        if (f.chroma == 3) w.u(1, f.separatePlane);
        // The two zeros are the bit depths minus 8, which makes both depths 8.
        w.ue(0).ue(0).u(1, 0).u(1, f.scaling);
        if (f.scaling) {
            // 4:4:4 carries twelve scaling lists, other formats eight. Odd lists are marked
            // absent, so the reader has to handle the flag both ways.
            for (int i = 0; i < (f.chroma == 3 ? 12 : 8); ++i) {
                const bool present = i % 2 == 0;
                w.u(1, present);
                if (!present) continue;
                // A list starts from 8 and adds each delta modulo 256; reaching 0 ends the reading
                // early. Sixteen deltas of 1 climb from 9 to 24, so none may be left unread.
                if (i == 0) {
                    for (int j = 0; j < 16; ++j) w.se(1);  // every entry read
                } else if (i == 6) {
                    // The first 8x8 list, with 64 entries. The running value goes 8 - 100 = -92,
                    // which wraps to 164, then 264, which wraps to 8, and so on. It never hits 0,
                    // so all 64 deltas are present, and a reader that does not wrap still consumes
                    // the same bits.
                    for (int j = 0; j < 64; ++j) w.se(j % 2 ? 100 : -100);
                } else {
                    // A few deltas, then one that makes next 0: the rest repeat.
                    w.se(5).se(-3).se(120).se(-130);
                }
            }
        }
    }
    // The picture order type decides what follows: type 0 has one more value, type 1 has a flag,
    // two offsets and a counted cycle, type 2 has nothing. In the type 1 line, ue(3) must match
    // the three se values after it.
    w.ue(0).ue(f.pocType);
    if (f.pocType == 0) w.ue(2);
    if (f.pocType == 1) w.u(1, 0).se(-1).se(2).ue(3).se(1).se(-2).se(3);
    w.ue(4).u(1, 0).ue(f.widthMbsMinus1).ue(f.heightUnitsMinus1).u(1, f.frameMbsOnly);
    // The macroblock-adaptive flag is present only when frameMbsOnly is false. Without this bit
    // the two flags and the crop fields below would be read one position off.
    if (!f.frameMbsOnly) w.u(1, 0);
    w.u(1, 1).u(1, f.crop);
    if (f.crop) w.ue(f.cropLeft).ue(f.cropRight).ue(f.cropTop).ue(f.cropBottom);
    w.u(1, 0);  // vui_parameters_present_flag
    return w;
}

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. A
// parse that wrongly succeeds is therefore recorded here, and the caller's comparison still runs.
QString spsError(QByteArrayView nal) {
    QString error;
    EXPECT_FALSE(H264Sps::tryParse(nal, &error).has_value());
    return error;
}

// A tiny stream in the grammar "S"=SPS, "P"=PPS, "E"=SEI, "I"=first IDR
// slice, "i"=further IDR slice, "N"=first non-IDR slice, "n"=further slice,
// "A"=access unit delimiter. Every unit gets a four-byte start code.
QByteArray stream(const char *units) {
    QByteArray out;
    for (const char *p = units; *p; ++p) {
        out += hex("00000001");
        // The byte after a slice header decides between first and further slice. It opens with the
        // Exp-Golomb number of the slice's first macroblock: in I (88) and N (9a) the top bit is
        // set, which is the value 0; in i (00) and n (05) it is clear, so the number is above 0.
        switch (*p) {
        case 'S': out += hex("6742c01e8c8d40"); break;
        case 'P': out += hex("68ce3c80"); break;
        case 'E': out += hex("0605ff"); break;
        case 'I': out += hex("6588840021"); break;
        case 'i': out += hex("65 00 5a 2b 11"); break;
        case 'N': out += hex("419a2b3c"); break;
        case 'n': out += hex("41 05 7c 3a"); break;
        case 'A': out += hex("0910"); break;
        }
    }
    return out;
}

// Access units hold indexes into the file's NAL list, not bytes. This turns them into NAL types,
// where 1 is a non-IDR slice, 5 an IDR slice and 6 an SEI, so the expected grouping can be written
// as plain numbers.
QList<QList<int>> unitTypes(const H264AnnexB &f) {
    QList<QList<int>> out;
    for (const auto &unit : f.accessUnits) {
        QList<int> types;
        for (qsizetype n : unit) types << f.nalType(n);
        out << types;
    }
    return out;
}

}  // namespace

// Every input has to hold an SPS, a PPS and an IDR slice, because parse throws otherwise. That
// single slice makes exactly one access unit, whose last index must point to the last expected
// unit.
TEST(H264AnnexBSplit, UnitsBetweenStartCodes) {
    struct Case {
        const char *name;
        QByteArray bytes;
        QList<QByteArray> units;
    };
    const QByteArray sps = hex("6742c01e8c8d40"), pps = hex("68ce3c80"), idr = hex("6588840021");
    const QByteArray sc3 = hex("000001"), sc4 = hex("00000001");
    // Zeros are treated differently by position. Before another start code they are dropped,
    // however many there are; at the end of the data they remain part of the last unit, as no
    // start code follows to claim them.
    const QList<Case> cases = {
        {"three-byte start codes", sc3 + sps + sc3 + pps + sc3 + idr, {sps, pps, idr}},
        {"four-byte start codes", sc4 + sps + sc4 + pps + sc4 + idr, {sps, pps, idr}},
        {"zeros before a start code belong to no unit", sc3 + sps + hex("00000000") + sc4 + pps + sc3 + idr,
         {sps, pps, idr}},
        {"leading garbage is ignored", hex("ffee00dd0001") + sc3 + sps + sc3 + pps + sc3 + idr, {sps, pps, idr}},
        {"garbage between start codes is unit content", sc3 + sps + sc3 + pps + sc3 + idr + hex("0000020000ff"),
         {sps, pps, idr + hex("0000020000ff")}},
        {"trailing zeros stay with the last unit", sc3 + sps + sc3 + pps + sc3 + idr + hex("000000"),
         {sps, pps, idr + hex("000000")}},
        {"an empty unit between two start codes", sc3 + sc3 + sps + sc3 + pps + sc3 + idr,
         {QByteArray(), sps, pps, idr}},
        {"a start code ending the data opens nothing", sc3 + sps + sc3 + pps + sc3 + idr + sc4, {sps, pps, idr}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const H264AnnexB f = H264AnnexB::parse(c.bytes);
        QList<QByteArray> got;
        for (qsizetype i = 0; i < f.nalStarts.size(); ++i) got << f.nal(i).toByteArray();
        EXPECT_EQ(got, c.units);
        ASSERT_EQ(f.accessUnits.size(), 1);
        EXPECT_EQ(f.nal(f.accessUnits[0].last()).toByteArray(), c.units.last());
    }
}

TEST(H264AnnexBSplit, FormatErrors) {
    struct Case {
        const char *name;
        QByteArray bytes;
        QString error;
    };
    // The cases also fix the order of the checks: units first, then parameter sets, then an IDR
    // picture. "SN" lacks both a PPS and an IDR yet must report the parameter sets. Bare start
    // codes in a row do yield units, though empty ones, so that input gets past the first check.
    const QList<Case> cases = {
        {"empty", QByteArray(), u"no NAL units"_s},
        {"no start code", hex("6742c01e8c8d40000002"), u"no NAL units"_s},
        {"only a start code", hex("00000001"), u"no NAL units"_s},
        {"start code in the last three bytes", hex("ff0000"), u"no NAL units"_s},
        {"no SPS", stream("PI"), u"missing SPS/PPS"_s},
        {"no PPS", stream("SI"), u"missing SPS/PPS"_s},
        {"SPS of three bytes", hex("00000001674240") + stream("PI"), u"missing SPS/PPS"_s},
        {"parameter sets checked before pictures", stream("SN"), u"missing SPS/PPS"_s},
        {"no IDR picture", stream("SPNNN"), u"no IDR frame"_s},
        {"only empty units", hex("000001000001000001"), u"missing SPS/PPS"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString error;
        EXPECT_FALSE(H264AnnexB::tryParse(c.bytes, &error).has_value());
        EXPECT_EQ(error, c.error);
        // The throwing and the optional-returning entry points must give the same text for the
        // same bytes.
        try {
            H264AnnexB::parse(c.bytes);
            ADD_FAILURE() << "parse did not raise";
        } catch (const H264FormatError &e) {
            EXPECT_EQ(e.message(), c.error);
        }
    }
}

// Expected values per stream: the NAL types in each access unit, whether the unit is a key (it
// contains an IDR slice), and the index of the first key unit.
TEST(H264AnnexBGroup, AccessUnitsAndKeys) {
    struct Case {
        const char *name;
        const char *units;
        QList<QList<int>> types;
        QList<bool> keys;
        qsizetype firstIdr;
    };
    // Example: in "SPIAnAN" the n would normally join the picture before it, but the delimiter has
    // closed that picture, so n opens a new one. In "SPINnnNn" each N opens a picture and the n
    // slices after it join, giving units of 1, 3 and 2 slices.
    const QList<Case> cases = {
        {"SEI travels with the IDR picture; parameter sets in no unit", "ESPIii", {{6, 5, 5, 5}}, {true}, 0},
        {"slices of one picture stay together", "SPINnnNn", {{5}, {1, 1, 1}, {1, 1}}, {true, false, false}, 0},
        {"first-slice test splits consecutive pictures", "SPIINN", {{5}, {5}, {1}, {1}}, {true, true, false, false}, 0},
        {"a delimiter ends a picture", "SPIAnAN", {{5}, {1}, {1}}, {true, false, false}, 0},
        {"trailing SEI without a picture is dropped", "SPIE", {{5}}, {true}, 0},
        {"SEI before a parameter set still joins the next picture", "ESPNI", {{6, 1}, {5}}, {false, true}, 1},
        {"leading non-IDR pictures", "SPNNNIN", {{1}, {1}, {1}, {5}, {1}}, {false, false, false, true, false}, 3},
        {"a non-IDR slice and an IDR slice in one picture", "SPNi", {{1, 5}}, {true}, 0},
        {"later parameter sets are dropped", "SPISPN", {{5}, {1}}, {true, false}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const H264AnnexB f = H264AnnexB::parse(stream(c.units));
        EXPECT_EQ(unitTypes(f), c.types);
        EXPECT_EQ(f.keyUnits, c.keys);
        EXPECT_EQ(f.firstIdrUnit, c.firstIdr);
        // Pictures before the first IDR do not count as frames: "SPNNNIN" has five units and its
        // first IDR at index 3, so two frames.
        EXPECT_EQ(f.frames(), c.types.size() - c.firstIdr);
        EXPECT_EQ(f.sps.toByteArray(), hex("6742c01e8c8d40"));
        EXPECT_EQ(f.pps.toByteArray(), hex("68ce3c80"));
        // Views into the file, not copies.
        EXPECT_GE(f.sps.data(), f.data.constData());
        EXPECT_LT(f.sps.data(), f.data.constData() + f.data.size());
    }
}

// The second SPS and PPS differ from the first pair, so keeping the latest ones would show up
// here.
TEST(H264AnnexBGroup, FirstSpsAndPpsAreKept) {
    const QByteArray bytes = stream("SP") + hex("00000001 6764001f aabb 00000001 68ee") + stream("I");
    const H264AnnexB f = H264AnnexB::parse(bytes);
    EXPECT_EQ(f.sps.toByteArray(), hex("6742c01e8c8d40"));
    EXPECT_EQ(f.pps.toByteArray(), hex("68ce3c80"));
}

// Three leading pictures, one IDR and 99 more make 103 units, of which 100 count as frames.
TEST(H264AnnexBGroup, FramesCountFromTheFirstIdr) {
    QByteArray bytes = stream("SPNNNI");
    for (int i = 0; i < 99; ++i) bytes += stream("N");
    const H264AnnexB f = H264AnnexB::parse(bytes);
    EXPECT_EQ(f.accessUnits.size(), 103);
    EXPECT_EQ(f.firstIdrUnit, 3);
    EXPECT_EQ(f.frames(), 100);
}

namespace {

// The streaming scan must cut a file exactly as the whole parse does: the
// MP4 writer builds its tables from one and copies its samples by the other.
void expectScanAgrees(const QByteArray &bytes, qint64 piece) {
    SCOPED_TRACE("piece of " + std::to_string(piece) + " bytes");
    QString wholeError;
    const std::optional<H264AnnexB> whole = H264AnnexB::tryParse(bytes, &wholeError);
    QBuffer device;
    device.setData(bytes);
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    QString scanError;
    // Starts below zero so that a first report of 0 is accepted. Progress must rise strictly with
    // each call, and on success the last call must name the full size.
    qint64 lastHeard = -1;
    const std::optional<H264StreamLayout> scan =
        H264StreamLayout::scan(device, &scanError, piece, [&](qint64 read) {
            EXPECT_GT(read, lastHeard);
            lastHeard = read;
        });
    // Has to be an ASSERT: the code below dereferences both results and, after checking just
    // whole, takes scan to be present too.
    ASSERT_EQ(scan.has_value(), whole.has_value()) << scanError.toStdString() << " / " << wholeError.toStdString();
    EXPECT_EQ(scanError, wholeError);
    if (!whole) return;
    EXPECT_EQ(scan->bytesRead, bytes.size());
    EXPECT_EQ(lastHeard, bytes.size());
    EXPECT_EQ(scan->spsSize, whole->sps.size());
    // The scan keeps at most kParamSetKeep bytes of a parameter set but reports its full length,
    // so length and kept bytes are compared separately.
    EXPECT_EQ(scan->sps, whole->sps.first(std::min(whole->sps.size(), H264StreamLayout::kParamSetKeep)).toByteArray());
    EXPECT_EQ(scan->ppsSize, whole->pps.size());
    EXPECT_EQ(scan->pps, whole->pps.first(std::min(whole->pps.size(), H264StreamLayout::kParamSetKeep)).toByteArray());
    QList<qint64> starts, sizes, scannedStarts, scannedSizes;
    QList<int> headers, scannedHeaders;
    QList<qsizetype> ends;
    // Rebuilds the scan's layout from the whole parse. The scan lists units in one flat list
    // beginning at the first IDR picture, and pictureEnds holds the running unit count after each
    // picture: pictures of two and three units give 2 and 5. Leading pictures are left out, while
    // offsets still count from the start of the file.
    for (qsizetype k = whole->firstIdrUnit; k < whole->accessUnits.size(); ++k) {
        for (qsizetype n : whole->accessUnits[k]) {
            starts << whole->nalStarts[n];
            sizes << whole->nalEnds[n] - whole->nalStarts[n];
            // Read as unsigned, since a plain char may be signed and a header with its top bit set
            // would then compare as negative.
            headers << quint8(whole->data[whole->nalStarts[n]]);
        }
        ends << starts.size();
    }
    for (const H264StreamLayout::Unit &u : scan->units) {
        scannedStarts << u.start;
        scannedSizes << u.size;
        scannedHeaders << u.header;
    }
    EXPECT_EQ(scannedStarts, starts);
    EXPECT_EQ(scannedSizes, sizes);
    EXPECT_EQ(scannedHeaders, headers);
    EXPECT_EQ(scan->pictureEnds, ends);
    EXPECT_EQ(scan->pictureKeys, whole->keyUnits.mid(whole->firstIdrUnit));
    EXPECT_EQ(scan->frames(), whole->frames());
}

}  // namespace

TEST(H264StreamScan, AgreesWithTheWholeParse) {
    const QByteArray sc3 = hex("000001"), sc4 = hex("00000001");
    const QByteArray sps = hex("6742c01e8c8d40"), pps = hex("68ce3c80");
    // A parameter set too long to keep whole, and pictures long enough to
    // span many pieces.
    QByteArray longSps = sps;
    // The filler contains no zero byte, so it cannot form a start code and the SPS stays one unit,
    // 17 bytes longer than the limit.
    longSps += QByteArray(int(H264StreamLayout::kParamSetKeep) + 10, '\x5a');
    const QByteArray bigIdr = hex("6588") + QByteArray(5000, '\x11');
    // Beyond the streams used above, these stress what a scan must remember between reads: zero
    // runs longer than a piece, which are dropped before a start code but kept at the end of the
    // file, and two zeros that turn out to be content.
    const QList<QByteArray> inputs = {
        QByteArray(),
        hex("ff0000"),
        hex("000001000001000001"),
        stream("SPI"),
        stream("ESPIii"),
        stream("SPINnnNn"),
        stream("SPIINN"),
        stream("SPIAnAN"),
        stream("SPIE"),
        stream("ESPNI"),
        stream("SPNNNIN"),
        stream("SPNi"),
        stream("SPISPN"),
        stream("SPNNN"),
        stream("PI"),
        hex("00000001674240") + stream("PI"),
        hex("ffee00dd0001") + stream("SPI"),
        sc3 + sc3 + sps + sc3 + pps + sc3 + bigIdr,
        sc3 + sps + QByteArray(3000, '\0') + sc4 + pps + sc3 + bigIdr + QByteArray(7, '\0'),
        sc3 + sps + sc3 + pps + sc3 + bigIdr + hex("0000020000ff") + sc4,
        sc3 + sps + sc3 + pps + sc3 + bigIdr + sc3 + hex("6588") + sc3 + hex("41"),
        sc3 + longSps + sc3 + pps + sc3 + bigIdr,
        sc3 + sps + sc3 + pps + hex("0000") + QByteArray(70000, '\x7f') + sc3 + bigIdr,
    };
    for (qsizetype i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE("input " + std::to_string(i));
        // Pieces of 1 and 2 bytes are shorter than a start code, so every one of them is split
        // across reads. The odd sizes move the cut to different places, and 1 << 20 takes even the
        // input with 70000 filler bytes in a single read.
        for (qint64 piece : {1, 2, 3, 4, 5, 7, 64, 4096, 1 << 20}) expectScanAgrees(inputs[i], piece);
    }
}

TEST(H264AnnexBFps, RateFromDuration) {
    // One IDR picture and frames - 1 others, so frames() equals the argument for any value from 1
    // up.
    auto fileOf = [](int frames) {
        QByteArray bytes = stream("SPI");
        for (int i = 1; i < frames; ++i) bytes += stream("N");
        return H264AnnexB::parse(bytes);
    };
    struct Case {
        int frames;
        std::optional<double> seconds;
        double fps;
    };
    // The rate is frames divided by seconds, accepted strictly between 5 and 120; otherwise 25 is
    // returned. 50 frames in 10 s is exactly 5 and falls back, 51 gives 5.1; 1200 is exactly 120
    // and falls back, 1199 gives 119.9. A missing, zero, negative, NaN or infinite duration also
    // gives 25.
    const QList<Case> cases = {
        {1500, 60.0, 25.0}, {240, 60.0, 25.0},  {300, 1.0, 25.0},     {5, 1.0, 25.0},
        {300, 10.0, 30.0},  {1798, 60.0, 1798 / 60.0}, {300, std::nullopt, 25.0}, {50, 10.0, 25.0},
        {51, 10.0, 5.1},    {1200, 10.0, 25.0}, {1199, 10.0, 119.9}, {300, 0.0, 25.0},
        {300, -5.0, 25.0},  {300, std::numeric_limits<double>::quiet_NaN(), 25.0},
        {300, std::numeric_limits<double>::infinity(), 25.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames in " << c.seconds.value_or(-99) << " s");
        EXPECT_DOUBLE_EQ(fileOf(c.frames).fps(c.seconds), c.fps);
    }
}

TEST(H264SpsParse, Sizes) {
    struct Case {
        const char *name;
        SpsFields fields;
        int width;
        int height;
        qint64 chroma;
    };
    // Begins with the default fields, so a case states just what differs from 1920x1088 main
    // profile.
    auto with = [](auto change) {
        SpsFields f;
        change(f);
        return f;
    };
    // Crop offsets count in units that depend on the chroma format. In 4:2:0 a unit is two columns
    // by two rows, so a bottom crop of 4 gives 1088 - 8 = 1080. Interlaced coding doubles the
    // vertical unit again: (33 + 1) * 32 = 1088, less 2 * 4, is 1080. In 4:2:2 a unit is two
    // columns by one row, and in 4:4:4 and monochrome a single pixel.
    const QList<Case> cases = {
        {"main 1920x1088 uncropped", SpsFields{}, 1920, 1088, 1},
        {"main 1080p by bottom crop", with([](SpsFields &f) { f.crop = true; f.cropBottom = 4; }), 1920, 1080, 1},
        {"high 1080p by bottom crop",
         with([](SpsFields &f) { f.profile = 100; f.crop = true; f.cropBottom = 4; }), 1920, 1080, 1},
        {"high with scaling lists",
         with([](SpsFields &f) { f.profile = 100; f.scaling = true; f.crop = true; f.cropBottom = 4; }), 1920, 1080, 1},
        {"4:4:4 with scaling lists crops by single pixels",
         with([](SpsFields &f) { f.profile = 244; f.chroma = 3; f.scaling = true; f.crop = true; f.cropLeft = 3; f.cropBottom = 5; }),
         1917, 1083, 3},
        {"4:4:4 separate planes crops by single pixels",
         with([](SpsFields &f) { f.profile = 244; f.chroma = 3; f.separatePlane = true; f.crop = true; f.cropRight = 1; f.cropTop = 1; }),
         1919, 1087, 3},
        {"4:2:2 crops two columns, one row",
         with([](SpsFields &f) { f.profile = 122; f.chroma = 2; f.crop = true; f.cropRight = 1; f.cropBottom = 8; }),
         1918, 1080, 2},
        {"monochrome crops by single pixels",
         with([](SpsFields &f) { f.profile = 100; f.chroma = 0; f.crop = true; f.cropLeft = 1; f.cropBottom = 8; }),
         1919, 1080, 0},
        {"interlaced doubles the map units",
         with([](SpsFields &f) { f.frameMbsOnly = false; f.heightUnitsMinus1 = 33; f.crop = true; f.cropBottom = 2; }),
         1920, 1080, 1},
        {"picture order type 1 with a cycle",
         with([](SpsFields &f) { f.pocType = 1; f.widthMbsMinus1 = 3; f.heightUnitsMinus1 = 3; }), 64, 64, 1},
        {"picture order type 2", with([](SpsFields &f) { f.pocType = 2; f.widthMbsMinus1 = 0; f.heightUnitsMinus1 = 0; }), 16, 16, 1},
        {"largest size", with([](SpsFields &f) { f.widthMbsMinus1 = 1023; f.heightUnitsMinus1 = 1023; }), 16384, 16384, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray nal = spsBits(c.fields).nal();
        const H264Sps sps = H264Sps::parse(nal);
        EXPECT_EQ(sps.width, c.width);
        EXPECT_EQ(sps.height, c.height);
        EXPECT_EQ(sps.profileIdc, c.fields.profile);
        EXPECT_EQ(sps.profileCompat, 0x40);
        EXPECT_EQ(sps.levelIdc, 40);
        EXPECT_EQ(sps.chromaFormatIdc, c.chroma);
        EXPECT_EQ(sps.bitDepthLuma, 8);
        EXPECT_EQ(sps.bitDepthChroma, 8);
    }
}

TEST(H264SpsParse, BitDepthsAndDefaults) {
    SpsWriter w;
    // The values after the id are chroma format 1 and the depths minus 8, 2 and 4, hence 10 and 12
    // bits. Luma and chroma differ so that a swap would be noticed.
    w.u(8, 110).u(8, 0).u(8, 30).ue(0).ue(1).ue(2).ue(4).u(1, 0).u(1, 0);
    w.ue(0).ue(2).ue(1).u(1, 0).ue(4).ue(4).u(1, 1).u(1, 1).u(1, 0);
    const H264Sps high10 = H264Sps::parse(w.nal());
    EXPECT_EQ(high10.bitDepthLuma, 10);
    EXPECT_EQ(high10.bitDepthChroma, 12);
    EXPECT_EQ(high10.width, 80);
    EXPECT_EQ(high10.height, 80);

    // Baseline carries none of them.
    SpsWriter b;
    b.u(8, 66).u(8, 0xc0).u(8, 30).ue(0).ue(0).ue(0).ue(0).ue(1).u(1, 0).ue(3).ue(3).u(1, 1).u(1, 1).u(1, 0);
    // Here the frame number field follows the id directly, so the 4:2:0 format and the 8-bit depth
    // must come from the parser's defaults.
    const H264Sps baseline = H264Sps::parse(b.nal());
    EXPECT_EQ(baseline.profileIdc, 66);
    EXPECT_EQ(baseline.profileCompat, 0xc0);
    EXPECT_EQ(baseline.levelIdc, 30);
    EXPECT_EQ(baseline.chromaFormatIdc, 1);
    EXPECT_EQ(baseline.bitDepthLuma, 8);
}

TEST(H264SpsParse, EmulationPrevention) {
    EXPECT_EQ(H264Sps::rbsp(hex("67")), QByteArray());
    EXPECT_EQ(H264Sps::rbsp(QByteArrayView()), QByteArray());
    // Traced: the 03 after the first two zeros goes and 01 stays. The next two zeros lose their 03
    // too, but the second 03 stays because the count has restarted. The last 03 follows a single
    // zero and stays as well.
    EXPECT_EQ(H264Sps::rbsp(hex("67 000003 01 000003 03 0003 00")), hex("000001 000003 0003 00"));
    EXPECT_EQ(H264Sps::rbsp(hex("67 00000303")), hex("000003"));
    // Only after two zeros, and the counter restarts after a removed byte.
    EXPECT_EQ(H264Sps::rbsp(hex("67 0003 000003 0003")), hex("0003 0000 0003"));

    // An SPS whose payload needs emulation prevention parses as the plain one.
    SpsWriter w;
    w.u(8, 66).u(8, 0).u(8, 0).ue(63);  // 42 00 00 02: needs a 03
    w.ue(0).ue(2).ue(1).u(1, 0).ue(0).ue(0).u(1, 1).u(1, 1).u(1, 0).u(1, 0);
    const QByteArray nal = w.nal();
    // Makes sure the writer really inserted a 03; otherwise the parse below would prove nothing
    // about removing it.
    ASSERT_TRUE(nal.contains(hex("000003")));
    const H264Sps sps = H264Sps::parse(nal);
    EXPECT_EQ(sps.width, 16);
    EXPECT_EQ(sps.height, 16);
}

TEST(H264SpsParse, Errors) {
    SpsFields cropped;
    cropped.crop = true;
    cropped.cropBottom = 4;
    // Written without a stop bit, so that dropping the last byte cuts into a real field and not
    // into trailing bits.
    const QByteArray full = spsBits(cropped).nal(false);
    // 74 bits, the cropping fields at bits 65 to 72: the first 72 bits end
    // inside the bottom offset.
    ASSERT_EQ(full.size(), 1 + 10);
    EXPECT_EQ(spsError(full.left(full.size() - 1)), u"SPS truncated"_s);
    // The uncut data must parse, which shows that the error above comes from the missing byte
    // alone.
    EXPECT_TRUE(H264Sps::tryParse(full).has_value());
    EXPECT_EQ(spsError(hex("67")), u"SPS truncated"_s);
    EXPECT_EQ(spsError(QByteArrayView()), u"SPS truncated"_s);
    // Profile and compatibility are there but the level byte is missing.
    EXPECT_EQ(spsError(hex("674d40")), u"SPS truncated"_s);

    // 33 zero bits: more than an Exp-Golomb code may have.
    EXPECT_EQ(spsError(hex("674d4028 00000000 0080")), u"SPS: bad exp-golomb"_s);

    struct SizeCase {
        const char *name;
        SpsFields fields;
        QString error;
    };
    auto with = [](auto change) {
        SpsFields f;
        change(f);
        return f;
    };
    // The messages carry the size after cropping, so they show that the arithmetic is 64-bit and
    // signed. 0xFFFFFFFF gives 2^32 * 16 = 68719476736, and the huge crop gives 1088 -
    // 34359738360, a negative height; in 32 bits either could wrap to something plausible. The
    // last two cases are the first sizes past the 16384 limit that the Sizes test accepts.
    const QList<SizeCase> sizes = {
        {"width of 32 zero bits", with([](SpsFields &f) { f.widthMbsMinus1 = 0xFFFFFFFFull; }),
         u"SPS: bad picture size 68719476736x1088"_s},
        {"largest Exp-Golomb width", with([](SpsFields &f) { f.widthMbsMinus1 = 0x1FFFFFFFEull; }),
         u"SPS: bad picture size 137438953456x1088"_s},
        {"crop wider than the picture", with([](SpsFields &f) { f.crop = true; f.cropLeft = 500; f.cropRight = 460; }),
         u"SPS: bad picture size 0x1088"_s},
        {"huge crop cannot wrap into range",
         with([](SpsFields &f) { f.crop = true; f.cropTop = 0x1FFFFFFFEull; f.cropBottom = 0x1FFFFFFFEull; }),
         u"SPS: bad picture size 1920x-34359737272"_s},
        {"one macroblock too wide", with([](SpsFields &f) { f.widthMbsMinus1 = 1024; }),
         u"SPS: bad picture size 16400x1088"_s},
        {"interlaced too tall", with([](SpsFields &f) { f.frameMbsOnly = false; f.heightUnitsMinus1 = 512; }),
         u"SPS: bad picture size 1920x16416"_s},
    };
    for (const SizeCase &c : sizes) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(spsError(spsBits(c.fields).nal()), c.error);
    }
    try {
        H264Sps::parse(hex("67"));
        ADD_FAILURE() << "parse did not raise";
    } catch (const H264FormatError &e) {
        EXPECT_EQ(e.message(), u"SPS truncated"_s);
    }
}

TEST(H264SpsParse, HugeCycleCountEndsAtTheData) {
    // Picture order type 1 with a cycle count of 2^33 - 2: the reads run out
    // of bits long before the count.
    SpsWriter w;
    // The count itself is a legal code of 32 zeros and 33 further bits, so it is read successfully
    // and cannot be rejected as a bad Exp-Golomb.
    w.u(8, 77).u(8, 0x40).u(8, 40).ue(0).ue(0).ue(1).u(1, 0).se(0).se(0).ue(0x1FFFFFFFEull);
    // Each 1 bit is a complete code for 0, so the reader gets through 512 cycle entries before the
    // data ends.
    for (int i = 0; i < 8; ++i) w.u(64, ~0ull);  // 512 values of 0
    EXPECT_EQ(spsError(w.nal(false)), u"SPS truncated"_s);
}

// --- Real streams made by ffmpeg ---------------------------------------------

namespace {
struct RealCase {
    const char *name;
    media::Encoding encoding;
};

// Each entry changes a default encoding. 100x60 is the one size here that is plainly no multiple
// of 16: it is coded as 112x64, so the right answer depends on the cropping fields.
QList<RealCase> realCases() {
    auto enc = [](auto change) {
        media::Encoding e;
        change(e);
        return e;
    };
    return {
        {"main_64x64", enc([](media::Encoding &e) { e.profile = u"main"_s; })},
        {"high_320x240_bframes",
         enc([](media::Encoding &e) { e.profile = u"high"_s; e.width = 320; e.height = 240; e.bframes = 2; e.frames = 40; })},
        {"high_176x144_slices", enc([](media::Encoding &e) { e.profile = u"high"_s; e.width = 176; e.height = 144; e.slices = 4; })},
        {"main_2997_gop10",
         enc([](media::Encoding &e) { e.rate = u"30000/1001"_s; e.keyint = 10; e.repeatHeaders = true; e.frames = 60; })},
        {"baseline_100x60", enc([](media::Encoding &e) { e.profile = u"baseline"_s; e.width = 100; e.height = 60; })},
    };
}
}  // namespace

TEST(H264AnnexBReal, AgreesWithFfprobe) {
    if (!media::haveTools()) GTEST_SKIP() << "ffmpeg is not installed";
    for (const RealCase &c : realCases()) {
        SCOPED_TRACE(c.name);
        const QString path = media::makeRawVideo(QString::fromLatin1(c.name) + u".h264"_s, c.encoding);
        ASSERT_FALSE(path.isEmpty()) << media::lastError().toStdString();
        const QByteArray bytes = media::readFile(path);
        const H264AnnexB f = H264AnnexB::parse(bytes);
        const H264Sps sps = H264Sps::parse(f.sps);
        EXPECT_EQ(sps.width, c.encoding.width);
        EXPECT_EQ(sps.height, c.encoding.height);
        EXPECT_EQ(f.frames(), c.encoding.frames);
        EXPECT_EQ(f.firstIdrUnit, 0);
        const media::Probe probe = media::probe(path, u"h264"_s);
        ASSERT_TRUE(probe.ok) << probe.error.toStdString();
        EXPECT_EQ(f.frames(), probe.frames);

        // The same units as an independent start-code scan.
        const QList<media::NalSpan> spans = media::scanAnnexB(bytes);
        // Stops here on a mismatch, because the loop indexes both lists by the same number.
        ASSERT_EQ(f.nalStarts.size(), spans.size());
        for (qsizetype i = 0; i < spans.size(); ++i) {
            EXPECT_EQ(f.nalStarts[i], spans[i].start);
            EXPECT_EQ(f.nalEnds[i], spans[i].end);
        }
        // Every slice and SEI lands in exactly one access unit, in order.
        QList<qsizetype> grouped;
        for (const auto &unit : f.accessUnits) grouped += unit;
        QList<qsizetype> expected;
        for (qsizetype i = 0; i < spans.size(); ++i)
            if (spans[i].type == 1 || spans[i].type == 5 || spans[i].type == 6) expected << i;
        // Comparing the joined lists checks three things at once: no slice or SEI is lost, none
        // appears twice, and file order is kept.
        EXPECT_EQ(grouped, expected);
        int keys = 0;
        for (bool key : f.keyUnits) keys += key;
        if (c.encoding.keyint > 0) {
            // Rounds up, as a last group shorter than keyint still starts with a key picture: 60
            // frames at 10 give 6, and 61 would give 7.
            EXPECT_EQ(keys, (c.encoding.frames + c.encoding.keyint - 1) / c.encoding.keyint);
        }
        // Read in pieces, a real stream is cut the same way.
        for (qint64 piece : {7, 4096}) expectScanAgrees(bytes, piece);
    }
}

TEST(H264AnnexBReal, TruncationAndCorruptionSweep) {
    if (!media::haveTools()) GTEST_SKIP() << "ffmpeg is not installed";
    media::Encoding e;
    e.profile = u"high"_s;
    e.frames = 6;
    e.slices = 2;
    const QString path = media::makeRawVideo(u"sweep_high.h264"_s, e);
    ASSERT_FALSE(path.isEmpty()) << media::lastError().toStdString();
    const QByteArray bytes = media::readFile(path);
    const QList<media::NalSpan> spans = media::scanAnnexB(bytes);
    ASSERT_GE(spans.size(), 8);

    const QSet<QString> known = {u"no NAL units"_s, u"missing SPS/PPS"_s, u"no IDR frame"_s,
                                 u"SPS truncated"_s, u"SPS: bad exp-golomb"_s};
    // Damaged input has no single right answer, so this checks what must hold anyway: either a
    // known error text, or units lying within the data and at least one frame.
    auto check = [&](const QByteArray &input) {
        // A detached copy of exactly the cut, so a read past it is caught.
        const QByteArray copy(input.constData(), input.size());
        QString error;
        const std::optional<H264AnnexB> f = H264AnnexB::tryParse(copy, &error);
        if (!f) {
            EXPECT_TRUE(known.contains(error)) << error.toStdString();
            return;
        }
        for (qsizetype i = 0; i < f->nalStarts.size(); ++i) {
            ASSERT_LE(f->nalStarts[i], f->nalEnds[i]);
            ASSERT_LE(f->nalEnds[i], copy.size());
        }
        EXPECT_GE(f->frames(), 1);
        // A damaged SPS may still be accepted as a unit by the split, so decoding it may fail
        // here. The size error contains numbers and is therefore matched by its beginning.
        const std::optional<H264Sps> sps = H264Sps::tryParse(f->sps, &error);
        if (!sps) {
            EXPECT_TRUE(error == u"SPS truncated"_s || error == u"SPS: bad exp-golomb"_s ||
                        error.startsWith(u"SPS: bad picture size "_s))
                << error.toStdString();
        }
    };
    int runs = 0;
    for (const media::NalSpan &span : spans) {
        // Three bytes either side of each boundary place cuts before, inside and just after the
        // start codes.
        for (qsizetype cut : {span.prefix, span.start, span.end}) {
            for (qsizetype d = -3; d <= 3; ++d) {
                const qsizetype at = cut + d;
                // A cut at the full size is allowed: it tests the whole file on one side and empty
                // input on the other.
                if (at < 0 || at > bytes.size()) continue;
                check(bytes.left(at));
                check(bytes.mid(at));
                runs += 2;
            }
        }
    }
    // A few values for every byte of the first units (SPS, PPS, SEI, the first slices).
    const qsizetype corruptEnd = spans[std::min<qsizetype>(5, spans.size() - 1)].end;
    // Limited to 1200 bytes because each position costs five full parses.
    for (qsizetype at = 0; at < std::min<qsizetype>(corruptEnd, 1200); ++at) {
        // 00 and 01 can create or break start codes, 03 can pass for an emulation prevention byte,
        // and 80 and ff set the top bit, which makes an Exp-Golomb code starting there end at
        // once.
        for (char value : {'\x00', '\x01', '\x03', '\x80', '\xff'}) {
            QByteArray copy = bytes;
            copy[at] = value;
            check(copy);
            ++runs;
        }
    }
    // Guards against loops that quietly did next to nothing. Eight spans, the minimum asserted
    // above, give up to 8 * 3 * 7 * 2 = 336 runs from the cuts alone.
    EXPECT_GT(runs, 300);
}

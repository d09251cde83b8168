/*
 * Checks how a raw H.264 stream is wrapped into an MP4, first by the muxer alone and then behind
 * the cache that reuses earlier results. The synthetic cases build a stream with mp4Stream, mux it
 * in a temporary folder and read the output back with readBoxes, whose path map gives the tests
 * the bytes of each box. Unusable content comes back from the muxer as a result text and file
 * trouble as AppException, while behind the cache both become an empty optional. The log buffer
 * and the read observer are shared state and are reset around runs. The tests on real streams need
 * ffmpeg and skip themselves without it.
 */
#include "support/media_tools.h"
#include "stream/mp4_mux.h"

#include "core/app_paths.h"
#include "core/error_guard.h"
#include "core/log_buffer.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtEndian>

#include <chrono>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

// fromHex skips anything that is not a hex digit, so the literals below may group their bytes with
// spaces.
QByteArray hexBytes(const char *text) { return QByteArray::fromHex(text); }

const QByteArray kMainSps = hexBytes("674d401eed084c80");        // Main, 64x64
const QByteArray kHighSps = hexBytes("67640028acda01e0089f95");  // High 4:2:0, 1920x1080 by crop
const QByteArray kP244Sps = hexBytes("67f40028acda1099");        // High 4:4:4 Predictive, 64x64
const QByteArray kMp4MuxPps = hexBytes("68ee3c80");
const QByteArray kSc = hexBytes("00000001");

// A synthetic stream: 'I' IDR picture, 'N' non-IDR picture, 'E' SEI, 'A'
// delimiter, 'S'/'P' parameter sets; every picture has a distinct payload.
QByteArray mp4Stream(const QString &units, const QByteArray &sps = kMainSps) {
    QByteArray out;
    int picture = 0;
    for (QChar c : units) {
        out += kSc;
        switch (c.toLatin1()) {
        case 'S': out += sps; break;
        case 'P':
            out += kMp4MuxPps;
            break;
        case 'E':
            out += hexBytes("06 05 02 aa bb 80");
            break;
        case 'A':
            out += hexBytes("09 10");
            break;
        case 'I':
            out += hexBytes("65 88") + QByteArray::number(++picture);
            break;
        case 'N':
            out += hexBytes("41 9a") + QByteArray::number(++picture);
            break;
        case 'n':
            out += hexBytes("41 05") + QByteArray::number(picture);
            break;  // second slice
        }
    }
    return out;
}

QString repeat(const QString &unit, int count) { return unit.repeated(count); }

quint32 be32(const QByteArray &b, qsizetype at) { return qFromBigEndian<quint32>(b.constData() + at); }
quint16 be16(const QByteArray &b, qsizetype at) { return qFromBigEndian<quint16>(b.constData() + at); }

// The boxes of an MP4 by path ("moov/trak/mdia/mdhd"), each with its offset
// and whole bytes; an independent reader that trusts nothing it reads.
struct Box {
    // Counted from the start of the file, not of the parent box, so it can be compared with the
    // offset in stco.
    qsizetype offset = 0;
    QByteArray bytes;  // header included
    // Drops the 8 bytes of size and type. In a full box the body still opens with 4 bytes of
    // version and flags, so the first field after them is at body offset 4.
    QByteArray body() const { return bytes.mid(8); }
};
using Boxes = QMap<QString, Box>;

// Walks the sibling boxes in [from, to), recursing into containers. The siblings must fill the
// range exactly; at the first one that does not fit it returns false and leaves what was found so
// far in the outputs. An empty range succeeds. If a path occurs twice, out holds only the later
// box, while order lists both.
bool readBoxes(const QByteArray &file, qsizetype from, qsizetype to, const QString &prefix, Boxes &out,
               QStringList &order) {
    // stsd and dref are not in this set because their children do not start right after the 8-byte
    // header; they are handled on their own below.
    static const QSet<QString> containers = {u"moov"_s, u"trak"_s, u"mdia"_s, u"minf"_s, u"dinf"_s, u"stbl"_s};
    qsizetype at = from;
    while (at < to) {
        if (to - at < 8) return false;
        const quint32 size = be32(file, at);
        // A size below 8 could not cover its own header, and 0 would keep the loop on the same box
        // for good. The 64-bit form, marked by size 1, is refused here too.
        if (size < 8 || size > to - at) return false;
        const QString type = QString::fromLatin1(file.mid(at + 4, 4));
        const QString path = prefix.isEmpty() ? type : prefix + u'/' + type;
        out.insert(path, {at, file.mid(at, size)});
        order << path;
        if (containers.contains(type) && !readBoxes(file, at + 8, at + size, path, out, order)) return false;
        if (type == u"stsd"_s) {
            // stsd: full header + count, then avc1 whose children start after
            // its 78 bytes of fields.
            const qsizetype avc1 = at + 16;
            if (avc1 + 8 > at + size) return false;
            const quint32 avc1Size = be32(file, avc1);
            out.insert(path + u"/avc1"_s, {avc1, file.mid(avc1, avc1Size)});
            order << path + u"/avc1"_s;
            if (!readBoxes(file, avc1 + 86, avc1 + avc1Size, path + u"/avc1"_s, out, order)) return false;
        }
        // After its header dref has 4 bytes of version and flags and a 4-byte entry count, hence
        // 16. Its entry gets the path "dref/url ", with the blank that belongs to the type.
        if (type == u"dref"_s) {
            if (!readBoxes(file, at + 16, at + size, path, out, order)) return false;
        }
        at += size;
    }
    return true;
}

struct Mp4 {
    QByteArray file;
    Boxes boxes;
    QStringList order;
    // True if the boxes fill the file exactly; the tests assert it before they read at fixed
    // offsets.
    bool ok = false;
    QByteArray body(const QString &path) const { return boxes.value(path).body(); }
};

Mp4 readMp4(const QString &path) {
    Mp4 m;
    m.file = media::readFile(path);
    m.ok = readBoxes(m.file, 0, m.file.size(), QString(), m.boxes, m.order);
    return m;
}

// What the writer must put into mdat: the units of each picture from the
// first IDR on, parameter sets and delimiters left out.
QByteArray expectedMdat(const QList<QByteArray> &units) {
    // Only the filter by type happens here; the cut at the first IDR is the caller's job.
    QByteArray out;
    for (const QByteArray &u : units) {
        const int type = u.at(0) & 0x1F;
        // Slices (1 and 5) and SEI (6) stay; 0x67, 0x68 and 0x09 give 7, 8 and 9 and are dropped.
        if (type != 1 && type != 5 && type != 6) continue;
        char len[4];
        // In mdat a four-byte big-endian length takes the place of the start code: a 3-byte slice
        // becomes 00 00 00 03 and its bytes, 7 in all.
        qToBigEndian<quint32>(quint32(u.size()), len);
        out += QByteArray(len, 4) + u;
    }
    return out;
}

// Each test gets its own temporary folder. out() only builds a path, so a loop that reuses one
// output name removes the old file first; otherwise a run that wrote nothing could be judged by
// the result of the run before it.
class Mp4MuxTest : public ::testing::Test {
protected:
    QString write(const QString &name, const QByteArray &bytes) {
        const QString path = dir.path() + u'/' + name;
        EXPECT_TRUE(media::writeFile(path, bytes));
        return path;
    }
    QString out(const QString &name = u"out.mp4"_s) const { return dir.path() + u'/' + name; }
    QTemporaryDir dir;
};

}  // namespace

TEST_F(Mp4MuxTest, TimingTables) {
    struct Case {
        const char *name;
        int frames;
        std::optional<double> seconds;
        QString result;
        // Length of one frame in units of 1/90000 s, the time scale in mdhd; mediaDuration uses
        // the same units, movieDuration the milliseconds of mvhd.
        quint32 delta;
        quint32 mediaDuration;
        quint32 movieDuration;
    };
    // The rate is frames by seconds, and the delta is 90000 by the rate, rounded: 1798 / 60 is
    // 29.967, which gives 3003, and 1798 * 3003 / 90 rounds to 59993 ms. 7 fps is accepted, but 4
    // fps is replaced by 25, as is the 3-frame case at 3 / 1.0625, about 2.8 fps. The half-second
    // case gets 25 although 7 / 0.5 would be 14: RealStreamsRoundTrip likewise counts a duration
    // only above one second.
    const QList<Case> cases = {
        {"60 s, 1500 frames", 1500, 60.0, u"ok frames=1500 fps=25.00 64x64"_s, 3600, 1500 * 3600, 60000},
        {"no duration", 40, std::nullopt, u"ok frames=40 fps=25.00 64x64"_s, 3600, 40 * 3600, 1600},
        {"30 s, 900 frames", 900, 30.0, u"ok frames=900 fps=30.00 64x64"_s, 3000, 900 * 3000, 30000},
        {"29.97 fps", 1798, 60.0, u"ok frames=1798 fps=29.97 64x64"_s, 3003, 1798 * 3003, 59993},
        {"4 fps falls back to 25", 240, 60.0, u"ok frames=240 fps=25.00 64x64"_s, 3600, 240 * 3600, 9600},
        {"rounding of the movie duration", 7, 0.5, u"ok frames=7 fps=25.00 64x64"_s, 3600, 7 * 3600, 280},
        {"48 fps, movie duration rounded half up", 3, 3 / 48.0 + 1.0, u"ok frames=3 fps=25.00 64x64"_s, 3600, 10800, 120},
        {"odd delta", 1001, 1001 / 7.0, u"ok frames=1001 fps=7.00 64x64"_s, 12857, 1001u * 12857u, 142998},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString in = write(u"timing.h264"_s, mp4Stream(u"SPI"_s + repeat(u"N"_s, c.frames - 1)));
        QFile::remove(out());
        EXPECT_EQ(muxH264ToMp4Sync(in, out(), c.seconds), c.result);
        const Mp4 m = readMp4(out());
        ASSERT_TRUE(m.ok);
        const QByteArray stts = m.body(u"moov/trak/mdia/minf/stbl/stts"_s);
        // All frames last equally long, so a single stts entry holds the whole count.
        EXPECT_EQ(be32(stts, 4), 1u);
        EXPECT_EQ(be32(stts, 8), quint32(c.frames));
        EXPECT_EQ(be32(stts, 12), c.delta);
        // In mdhd and mvhd the duration follows version and flags, two times and the time scale,
        // four bytes each, so it is at body offset 16. tkhd has a track number and a reserved
        // field in place of the time scale, which moves it to 20.
        EXPECT_EQ(be32(m.body(u"moov/trak/mdia/mdhd"_s), 16), c.mediaDuration);
        EXPECT_EQ(be32(m.body(u"moov/mvhd"_s), 16), c.movieDuration);
        EXPECT_EQ(be32(m.body(u"moov/trak/tkhd"_s), 20), c.movieDuration);
    }
}

// Sixteen units shrink to four samples, since a second slice joins its picture and an SEI joins
// the picture that follows it.
TEST_F(Mp4MuxTest, LayoutByteForByte) {
    // SEI and two-slice pictures, a delimiter and repeated parameter sets that
    // must stay out of mdat, two IDR pictures.
    const QByteArray bytes = mp4Stream(u"AESPInANAESPInNn"_s);
    const QString in = write(u"layout.h264"_s, bytes);
    ASSERT_EQ(muxH264ToMp4Sync(in, out(), std::nullopt), u"ok frames=4 fps=25.00 64x64"_s);
    const Mp4 m = readMp4(out());
    ASSERT_TRUE(m.ok);
    // order is the depth-first walk of the file, so this fixes the sequence of siblings as well as
    // the nesting. moov stands before mdat, so the chunk offset in stco depends on the size of
    // moov.
    EXPECT_EQ(m.order, (QStringList{u"ftyp"_s, u"moov"_s, u"moov/mvhd"_s, u"moov/trak"_s, u"moov/trak/tkhd"_s,
                                    u"moov/trak/mdia"_s, u"moov/trak/mdia/mdhd"_s, u"moov/trak/mdia/hdlr"_s,
                                    u"moov/trak/mdia/minf"_s, u"moov/trak/mdia/minf/vmhd"_s,
                                    u"moov/trak/mdia/minf/dinf"_s, u"moov/trak/mdia/minf/dinf/dref"_s,
                                    u"moov/trak/mdia/minf/dinf/dref/url "_s, u"moov/trak/mdia/minf/stbl"_s,
                                    u"moov/trak/mdia/minf/stbl/stsd"_s, u"moov/trak/mdia/minf/stbl/stsd/avc1"_s,
                                    u"moov/trak/mdia/minf/stbl/stsd/avc1/avcC"_s, u"moov/trak/mdia/minf/stbl/stts"_s,
                                    u"moov/trak/mdia/minf/stbl/stss"_s, u"moov/trak/mdia/minf/stbl/stsc"_s,
                                    u"moov/trak/mdia/minf/stbl/stsz"_s, u"moov/trak/mdia/minf/stbl/stco"_s,
                                    u"mdat"_s}));
    const QByteArray matrix =
        hexBytes("00010000 00000000 00000000 00000000 00010000 00000000 00000000 00000000 40000000");
    struct Expect {
        QString path;
        QByteArray bytes;
    };
    // Four frames of 3600 give 14400 (0x3840) in mdhd and 160 ms (0xa0) in mvhd and tkhd. tkhd
    // stores the picture size with 16 fraction bits, so 64 is 00400000. The 13 bytes of
    // "VideoHandler" include its closing zero. stss counts samples from 1, so the two IDR pictures
    // are 1 and 3; stsc puts all 4 samples into one chunk.
    const QList<Expect> exact = {
        {u"ftyp"_s, hexBytes("00000020 66747970 69736f6d 00000200 69736f6d 69736f32 61766331 6d703431")},
        {u"moov/mvhd"_s, hexBytes("0000006c 6d766864 00000000 00000000 00000000 000003e8 000000a0 00010000 0100 0000 "
                                  "00000000 00000000") +
                             matrix + QByteArray(24, 0) + hexBytes("00000002")},
        {u"moov/trak/tkhd"_s, hexBytes("0000005c 746b6864 00000003 00000000 00000000 00000001 00000000 000000a0 "
                                       "00000000 00000000 0000 0000 0000 0000") +
                                  matrix + hexBytes("00400000 00400000")},
        {u"moov/trak/mdia/mdhd"_s,
         hexBytes("00000020 6d646864 00000000 00000000 00000000 00015f90 00003840 55c4 0000")},
        {u"moov/trak/mdia/hdlr"_s,
         hexBytes("0000002d 68646c72 00000000 00000000 76696465") + QByteArray(12, 0) + QByteArray("VideoHandler", 13)},
        {u"moov/trak/mdia/minf/vmhd"_s, hexBytes("00000014 766d6864 00000001 0000 0000 0000 0000")},
        {u"moov/trak/mdia/minf/dinf/dref"_s,
         hexBytes("0000001c 64726566 00000000 00000001 0000000c 75726c20 00000001")},
        {u"moov/trak/mdia/minf/stbl/stsd/avc1/avcC"_s,
         hexBytes("0000001f 61766343 01 4d 40 1e ff e1 0008") + kMainSps + hexBytes("01 0004") + kMp4MuxPps},
        {u"moov/trak/mdia/minf/stbl/stts"_s, hexBytes("00000018 73747473 00000000 00000001 00000004 00000e10")},
        {u"moov/trak/mdia/minf/stbl/stss"_s, hexBytes("00000018 73747373 00000000 00000002 00000001 00000003")},
        {u"moov/trak/mdia/minf/stbl/stsc"_s,
         hexBytes("0000001c 73747363 00000000 00000001 00000001 00000004 00000001")},
    };
    for (const Expect &e : exact) {
        SCOPED_TRACE(e.path.toStdString());
        EXPECT_EQ(m.boxes.value(e.path).bytes.toHex(' '), e.bytes.toHex(' '));
    }
    const QByteArray avc1 = m.boxes.value(u"moov/trak/mdia/minf/stbl/stsd/avc1"_s).bytes;
    // Only the fixed part is compared, as avcC was checked above. The size 0x75 is 117: these 86
    // bytes and the 31 of avcC.
    EXPECT_EQ(avc1.left(86).toHex(' '),
              (hexBytes("00000075 61766331 000000000000 0001 0000 0000") + QByteArray(12, 0) +
               hexBytes("0040 0040 00480000 00480000 00000000 0001") + QByteArray(32, 0) + hexBytes("0018 ffff"))
                  .toHex(' '));
    const QByteArray stsd = m.boxes.value(u"moov/trak/mdia/minf/stbl/stsd"_s).bytes;
    EXPECT_EQ(stsd.mid(8, 8), hexBytes("00000000 00000001"));

    // mdat: the samples in order, parameter sets and delimiters left out.
    QList<QByteArray> units;
    for (const media::NalSpan &s : media::scanAnnexB(bytes)) units << bytes.mid(s.start, s.end - s.start);
    const QByteArray mdat = expectedMdat(units);
    EXPECT_EQ(m.boxes.value(u"mdat"_s).body().toHex(' '), mdat.toHex(' '));
    // Sample sizes: E+I+n, N, E+I+n, N+n.
    const QByteArray stsz = m.body(u"moov/trak/mdia/minf/stbl/stsz"_s);
    // Zero means that the samples have no common size, so a table of sizes follows from body
    // offset 12.
    EXPECT_EQ(be32(stsz, 4), 0u);
    ASSERT_EQ(be32(stsz, 8), 4u);
    quint32 sum = 0;
    // Each pair is a unit and its 4-byte length, an SEI being 6 bytes and a slice 3. The samples
    // come to 24, 7, 24 and 14 bytes, 69 in total.
    const QList<quint32> sizes = {6 + 4 + 3 + 4 + 3 + 4, 3 + 4, 6 + 4 + 3 + 4 + 3 + 4, 3 + 4 + 3 + 4};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(be32(stsz, 12 + 4 * i), sizes[i]);
        sum += be32(stsz, 12 + 4 * i);
    }
    EXPECT_EQ(sum, quint32(mdat.size()));
    // The chunk offset is the first sample byte; the file ends with mdat.
    const Box mdatBox = m.boxes.value(u"mdat"_s);
    // stco counts from the start of the file and points behind the 8-byte header of mdat.
    EXPECT_EQ(be32(m.body(u"moov/trak/mdia/minf/stbl/stco"_s), 8), quint32(mdatBox.offset + 8));
    EXPECT_EQ(be32(m.body(u"moov/trak/mdia/minf/stbl/stco"_s), 4), 1u);
    EXPECT_EQ(mdatBox.offset + mdatBox.bytes.size(), m.file.size());

    // The in-memory writer produces the same bytes, and nothing on refusal.
    QByteArray memory;
    EXPECT_EQ(muxH264ToMp4Bytes(bytes, std::nullopt, &memory), u"ok frames=4 fps=25.00 64x64"_s);
    EXPECT_EQ(memory, m.file);
    QByteArray refused("untouched");
    EXPECT_EQ(muxH264ToMp4Bytes(mp4Stream(u"SPN"_s), std::nullopt, &refused), u"no IDR frame"_s);
    EXPECT_EQ(refused, QByteArray("untouched"));
}

TEST_F(Mp4MuxTest, LargeInputsAreWrittenInPieces) {
    // Over 2 MiB of input and several 1 MiB pieces of mdat, samples of
    // different sizes straddling the piece boundaries.
    QByteArray bytes = kSc + kMainSps + kSc + kMp4MuxPps;
    QList<QByteArray> units;
    // The units grow from 60002 to 98885 bytes, about 3.2 million together. The fill byte runs
    // from 0x40 to 0x67 and is never zero, so no payload can look like a start code.
    for (int i = 0; i < 40; ++i) {
        QByteArray unit =
            (i % 10 == 0 ? hexBytes("6588") : hexBytes("419a")) + QByteArray(60000 + 997 * i, char(0x40 + i));
        units << unit;
        bytes += kSc + unit;
    }
    ASSERT_GT(bytes.size(), 2 * 1024 * 1024);
    const QString in = write(u"large.h264"_s, bytes);
    ASSERT_EQ(muxH264ToMp4Sync(in, out(), 1.6), u"ok frames=40 fps=25.00 64x64"_s);
    const Mp4 m = readMp4(out());
    ASSERT_TRUE(m.ok);
    // Compared as a plain condition, so a mismatch does not print megabytes of data.
    EXPECT_TRUE(m.boxes.value(u"mdat"_s).body() == expectedMdat(units));
    const QByteArray stss = m.body(u"moov/trak/mdia/minf/stbl/stss"_s);
    // Every tenth picture from the first is an IDR: samples 1, 11, 21 and 31, in hex 1, b, 15 and
    // 1f.
    EXPECT_EQ(stss, hexBytes("00000000 00000004 00000001 0000000b 00000015 0000001f"));
    QByteArray memory;
    ASSERT_EQ(muxH264ToMp4Bytes(bytes, 1.6, &memory), u"ok frames=40 fps=25.00 64x64"_s);
    EXPECT_TRUE(memory == m.file);
}

// For the High profile avcC goes on after the PPS with the chroma format and bit depths. In the
// expected tail the low two bits of fd are 1, for 4:2:0, the low three bits of each f8 are 0, for
// 8 bits, and 00 says that no SPS extension follows.
TEST_F(Mp4MuxTest, AvcConfigurationByProfile) {
    struct Case {
        const char *name;
        QByteArray sps;
        QByteArray tail;  // after the PPS
        QString size;
    };
    const QList<Case> cases = {
        {"main has no extension", kMainSps, QByteArray(), u"64x64"_s},
        {"high 4:2:0 8-bit", kHighSps, hexBytes("fd f8 f8 00"), u"1920x1080"_s},
        {"profile 244 ends after the PPS", kP244Sps, QByteArray(), u"64x64"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString in = write(u"profile.h264"_s, mp4Stream(u"SPIN"_s, c.sps));
        QFile::remove(out());
        EXPECT_EQ(muxH264ToMp4Sync(in, out(), std::nullopt), u"ok frames=2 fps=25.00 "_s + c.size);
        const Mp4 m = readMp4(out());
        ASSERT_TRUE(m.ok);
        const QByteArray avcC = m.body(u"moov/trak/mdia/minf/stbl/stsd/avc1/avcC"_s);
        // After the version 01 come the profile, compatibility and level bytes copied from the
        // SPS. The low two bits of ff are 3, which stands for the 4-byte lengths used in mdat, and
        // the low five bits of e1 count one SPS.
        QByteArray expected = hexBytes("01") + c.sps.mid(1, 3) + hexBytes("ff e1");
        // The length is 16 bits, high byte first: the 11-byte High SPS gives 00 0b.
        expected += char(c.sps.size() >> 8);
        expected += char(c.sps.size() & 0xFF);
        expected += c.sps + hexBytes("01 0004") + kMp4MuxPps + c.tail;
        EXPECT_EQ(avcC.toHex(' '), expected.toHex(' '));
    }
}

TEST_F(Mp4MuxTest, LeadingPicturesAreLeftOut) {
    const QByteArray bytes = mp4Stream(u"SPNNNEInNIN"_s);
    const QString in = write(u"lead.h264"_s, bytes);
    ASSERT_EQ(muxH264ToMp4Sync(in, out(), std::nullopt), u"ok frames=4 fps=25.00 64x64"_s);
    const Mp4 m = readMp4(out());
    ASSERT_TRUE(m.ok);
    const QList<media::NalSpan> spans = media::scanAnnexB(bytes);
    QList<QByteArray> units;
    // Units 0 to 4 are S, P and the three N. The copy starts at 5, the SEI, because it belongs to
    // the IDR picture after it.
    for (qsizetype i = 5; i < spans.size(); ++i) units << bytes.mid(spans[i].start, spans[i].end - spans[i].start);
    EXPECT_EQ(m.boxes.value(u"mdat"_s).body().toHex(' '), expectedMdat(units).toHex(' '));
    EXPECT_EQ(m.body(u"moov/trak/mdia/minf/stbl/stss"_s), hexBytes("00000000 00000002 00000001 00000003"));
}

TEST_F(Mp4MuxTest, ResultTextsWithNothingWritten) {
    // Together 65536 bytes, one more than the 16-bit length in avcC can state. The filler is never
    // zero, so it forms no start code.
    QByteArray longSps = kMainSps + QByteArray(0xFFFF - kMainSps.size() + 1, '\x55');
    struct Case {
        const char *name;
        QByteArray bytes;
        QString result;
    };
    const QList<Case> cases = {
        {"empty file", QByteArray(), u"no NAL units"_s},
        {"no start code", hexBytes("6742c01e8c8d40"), u"no NAL units"_s},
        {"no parameter sets", mp4Stream(u"IN"_s), u"missing SPS/PPS"_s},
        {"no IDR picture", mp4Stream(u"SPNNN"_s), u"no IDR frame"_s},
        {"SPS cut short", kSc + kMainSps.left(5) + mp4Stream(u"PI"_s), u"SPS truncated"_s},
        {"SPS with a bad size", kSc + hexBytes("674d401eed3fc4a0") + mp4Stream(u"PI"_s),
         u"SPS: bad picture size 16x0"_s},
        {"SPS too long for avcC", kSc + longSps + mp4Stream(u"PI"_s), u"SPS/PPS too long for avcC"_s},
        {"PPS too long for avcC", kSc + kMainSps + kSc + kMp4MuxPps + QByteArray(0xFFFF, '\x55') + mp4Stream(u"I"_s),
         u"SPS/PPS too long for avcC"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString in = write(u"bad.h264"_s, c.bytes);
        QFile::remove(out());
        EXPECT_EQ(muxH264ToMp4Sync(in, out(), 60.0), c.result);
        // The old output was removed before the run, so a file here could only come from the
        // refused input.
        EXPECT_FALSE(QFile::exists(out()));
    }
    // The largest parameter sets that fit are written whole.
    const QByteArray maxSps = kMainSps + QByteArray(0xFFFF - kMainSps.size(), '\x55');
    const QString in = write(u"max.h264"_s, kSc + maxSps + mp4Stream(u"PI"_s));
    ASSERT_EQ(muxH264ToMp4Sync(in, out(), std::nullopt), u"ok frames=1 fps=25.00 64x64"_s);
    const Mp4 m = readMp4(out());
    ASSERT_TRUE(m.ok);
    const QByteArray avcC = m.body(u"moov/trak/mdia/minf/stbl/stsd/avc1/avcC"_s);
    // The length follows six bytes: version, profile, compatibility, level, length size and SPS
    // count. The SPS itself starts at 8.
    EXPECT_EQ(be16(avcC, 6), 0xFFFF);
    EXPECT_EQ(avcC.mid(8, maxSps.size()), maxSps);
}

// Trouble with files is raised, unlike unusable content, which comes back as text. The three calls
// use an input that does not exist, an output folder that does not exist, and a folder as input.
TEST_F(Mp4MuxTest, ReadAndWriteFailuresRaise) {
    const QString in = write(u"good.h264"_s, mp4Stream(u"SPIN"_s));
    EXPECT_THROW(muxH264ToMp4Sync(dir.path() + u"/missing.h264"_s, out(), std::nullopt), AppException);
    EXPECT_THROW(muxH264ToMp4Sync(in, dir.path() + u"/no/such/folder/out.mp4"_s, std::nullopt), AppException);
    EXPECT_THROW(muxH264ToMp4Sync(dir.path(), out(), std::nullopt), AppException);
}

// The muxer reads its input twice, first to find the units and then to copy them, so a change
// during or between the passes could make the tables disagree with mdat. The observer makes the
// change at a chosen moment, and each such run must end with the same text and no output.
TEST_F(Mp4MuxTest, AnInputChangedWhileReadLeavesNothing) {
    // Pictures of about 600 KiB, so the second read takes several pieces.
    QByteArray bytes = kSc + kMainSps + kSc + kMp4MuxPps;
    for (int i = 0; i < 6; ++i)
        bytes += kSc + (i % 3 == 0 ? hexBytes("6588") : hexBytes("419a")) + QByteArray(600000, char(0x21 + i));
    const qsizetype firstIdr = bytes.indexOf(hexBytes("6588"));
    struct Case {
        const char *name;
        int pass;
        qint64 when;  // bytes read in that pass when the file changes
        std::function<void(QFile &)> change;
    };
    const auto grow = [](QFile &f) { f.seek(f.size()), f.write(kSc + hexBytes("419a5555")); };
    const auto shrink = [](QFile &f) { f.resize(f.size() - 700000); };
    // Same size, but the first picture's start code is gone.
    const auto moveUnits = [firstIdr](QFile &f) { f.seek(firstIdr - 1), f.write("\x02", 1); };
    const QList<Case> cases = {
        {"grows during the scan", 1, 1 << 20, grow},
        {"shrinks during the scan", 1, 1 << 20, shrink},
        {"grows between the reads", 2, 0, grow},
        {"shrinks between the reads", 2, 0, shrink},
        {"units moved between the reads", 2, 0, moveUnits},
        {"shrinks during the copy", 2, 1 << 20, shrink},
        {"grows during the copy", 2, 1 << 20, grow},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString in = write(u"changing.h264"_s, bytes);
        bool changed = false;
        // The observer outlives the call and captures locals by reference, so it has to be cleared
        // within this loop body, as is done after the run.
        setMp4MuxReadObserverForTests([&](int pass, qint64 read) {
            // The byte count must match exactly, so the 1 << 20 cases rely on a read ending at 1
            // MiB. changed prevents a second change and is checked below, so a moment that never
            // came does not pass unseen.
            if (changed || pass != c.pass || read != c.when) return;
            changed = true;
            QFile f(in);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite));
            c.change(f);
        });
        const QString result = muxH264ToMp4Sync(in, out(), std::nullopt);
        setMp4MuxReadObserverForTests({});
        EXPECT_TRUE(changed);
        EXPECT_EQ(result, u"源文件在读取时被改动"_s);
        EXPECT_FALSE(QFile::exists(out()));
        // The listing would also show a temporary file left behind under some other name.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{u"changing.h264"_s});
    }
    // Unchanged, the same file is wrapped, and only the output is left beside it.
    const QString in = write(u"changing.h264"_s, bytes);
    EXPECT_EQ(muxH264ToMp4Sync(in, out(), std::nullopt), u"ok frames=6 fps=25.00 64x64"_s);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), (QStringList{u"changing.h264"_s, u"out.mp4"_s}));
}

TEST(Mp4MuxNames, RawPathsAndStems) {
    struct PathCase {
        QString path;
        bool raw;
    };
    // The suffix counts in any letter case and in both spellings, h264 and 264, but it must come
    // last and have its dot.
    const QList<PathCase> paths = {
        {u"/d/clip.h264"_s, true}, {u"/d/CLIP.H264"_s, true}, {u"C:\\d\\front.264"_s, true},
        {u"clip.h265"_s, false},   {u"clip.mp4"_s, false},    {u"h264"_s, false},
        {u".h264"_s, true},        {u"clip.h264.part"_s, false},
    };
    for (const PathCase &c : paths) EXPECT_EQ(isRawH264Path(c.path), c.raw) << c.path.toStdString();

    // The name is cut at its last dot unless that dot comes first: ".h264" stays whole, while ".."
    // has its last dot at index 1 and gives ".".
    const QList<std::pair<QString, QString>> stems = {
        {u"clip.h264"_s, u"clip"_s}, {u"a.b.h264"_s, u"a.b"_s}, {u".h264"_s, u".h264"_s},
        {u"clip"_s, u"clip"_s},      {u"x."_s, u"x"_s},         {u""_s, u""_s},
        {u".."_s, u"."_s},
    };
    for (const auto &[name, stem] : stems) EXPECT_EQ(mp4CacheStem(name), stem) << name.toStdString();
}

// --- The cached wrapper -------------------------------------------------------

namespace {

// Runs the cached wrapper in a temporary home folder. The log buffer is global, so it is cleared
// before each test; its lines tell whether a clip was wrapped or reused.
class RemuxTest : public ::testing::Test {
protected:
    void SetUp() override { LogBuffer::resetForTests(); }

    // Writing sets the modification time to now, so the time is moved back only after the bytes
    // are written. Calling this again for the same path replaces the content and ages the file
    // anew.
    QString source(const QString &relative, const QByteArray &bytes) {
        const QString path = home.root() + u"/clips/"_s + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        EXPECT_TRUE(media::writeFile(path, bytes));
        // A modification time safely in the past, so the output is newer.
        setModified(path, QDateTime::currentDateTime().addSecs(-3600));
        return path;
    }
    static void setModified(const QString &path, const QDateTime &when) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(when, QFileDevice::FileModificationTime));
    }
    QStringList remuxLines() const {
        QStringList out;
        // The first 15 characters of a log line are cut off so that the tests can compare the rest
        // literally; lines with other tags are skipped.
        for (const QString &line : LogBuffer::snapshot())
            if (line.mid(15).startsWith(u"[REMUX]"_s)) out << line.mid(15);
        return out;
    }
    QString cache(const QString &name) const { return home.temp() + u"/mp4_cache/"_s + name; }
    std::optional<QString> remux(const QString &path, std::optional<std::chrono::microseconds> d = std::nullopt) {
        return runTask(remuxH264ToMp4(path, d), 30000);
    }

    TempHome home;
};

}  // namespace

// The first call wraps, the second must reuse the file, and a source newer than the MP4 must be
// wrapped again although its bytes are the same.
TEST_F(RemuxTest, WrapsThenReuses) {
    const QString src = source(u"front.h264"_s, mp4Stream(u"SPI"_s + repeat(u"N"_s, 9)));
    const std::optional<QString> first = remux(src);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, cache(u"front.mp4"_s));
    EXPECT_TRUE(QFileInfo(*first).size() > 0);
    EXPECT_FALSE(QFile::exists(*first + u".part"_s));
    QStringList lines = remuxLines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(QRegularExpression(u"^\\[REMUX\\] front\\.h264 -> mp4 ok frames=10 fps=25\\.00 64x64 in \\d+ms$"_s)
                    .match(lines[0])
                    .hasMatch())
        << lines[0].toStdString();

    const QDateTime written = QFileInfo(*first).lastModified();
    LogBuffer::resetForTests();
    EXPECT_EQ(remux(src), first);
    EXPECT_EQ(remuxLines(), QStringList{u"[REMUX] reuse "_s + *first});
    // The unchanged time shows, independently of the log, that the file was not written again.
    EXPECT_EQ(QFileInfo(*first).lastModified(), written);

    // A newer source is wrapped again.
    LogBuffer::resetForTests();
    setModified(src, QDateTime::currentDateTime().addSecs(60));
    EXPECT_EQ(remux(src), first);
    lines = remuxLines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith(u"[REMUX] front.h264 -> mp4 ok frames=10"_s)) << lines[0].toStdString();
}

// Both clips map to front.mp4, as only the stem goes into the cache name. The picture count in the
// log, 10, 20 or 5, tells which content was wrapped.
TEST_F(RemuxTest, AnotherClipWithTheSameNameIsNeverServedTheOldMp4) {
    const QString day1 = source(u"day1/front.h264"_s, mp4Stream(u"SPI"_s + repeat(u"N"_s, 9)));
    const QString day2 = source(u"day2/front.h264"_s, mp4Stream(u"SPI"_s + repeat(u"N"_s, 19)));
    ASSERT_TRUE(remux(day1).has_value());
    LogBuffer::resetForTests();
    // Older than the cached MP4, same stem: only the stamp tells them apart.
    const std::optional<QString> second = remux(day2);
    ASSERT_EQ(second, cache(u"front.mp4"_s));
    ASSERT_EQ(remuxLines().size(), 1);
    EXPECT_TRUE(remuxLines()[0].startsWith(u"[REMUX] front.h264 -> mp4 ok frames=20"_s));

    // The same path rewritten with other content but an old time: the size differs.
    const QString rewritten = source(u"day2/front.h264"_s, mp4Stream(u"SPI"_s + repeat(u"N"_s, 4)));
    LogBuffer::resetForTests();
    ASSERT_TRUE(remux(rewritten).has_value());
    EXPECT_TRUE(remuxLines().value(0).startsWith(u"[REMUX] front.h264 -> mp4 ok frames=5"_s));

    // An MP4 left without its stamp is not trusted.
    QFile::remove(cache(u"front.mp4.src"_s));
    LogBuffer::resetForTests();
    ASSERT_TRUE(remux(rewritten).has_value());
    EXPECT_TRUE(remuxLines().value(0).startsWith(u"[REMUX] front.h264 -> mp4 ok frames=5"_s));
    // The rebuild has written a new stamp, so the next call reuses the MP4.
    LogBuffer::resetForTests();
    ASSERT_TRUE(remux(rewritten).has_value());
    EXPECT_TRUE(remuxLines().value(0).startsWith(u"[REMUX] reuse "_s));
}

TEST_F(RemuxTest, DurationsAndNames) {
    struct Case {
        const char *name;
        QString file;
        int frames;
        std::optional<std::chrono::microseconds> duration;
        QString output;
        QString fps;
    };
    // The duration is cut to whole milliseconds: 10'000'999us counts as 10 s, so 300 frames give
    // 30 fps, while 999us becomes 0 and counts as none, which gives 25. The name ".h264" is its
    // own stem, so ".mp4" is added behind it. The output names all differ, so no case meets
    // another's cached file.
    const QList<Case> cases = {
        {"30 s clip", u"a.h264"_s, 900, 30s, u"a.mp4"_s, u"30.00"_s},
        {"whole milliseconds only", u"b.264"_s, 300, 10'000'999us, u"b.mp4"_s, u"30.00"_s},
        {"below a millisecond is no duration", u"c.h264"_s, 300, 999us, u"c.mp4"_s, u"25.00"_s},
        {"a name that is all extension", u".h264"_s, 10, std::nullopt, u".h264.mp4"_s, u"25.00"_s},
        {"dots in the stem", u"2024.01.02.h264"_s, 10, std::nullopt, u"2024.01.02.mp4"_s, u"25.00"_s},
        {"no extension", u"clip"_s, 10, std::nullopt, u"clip.mp4"_s, u"25.00"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogBuffer::resetForTests();
        const QString src = source(c.file, mp4Stream(u"SPI"_s + repeat(u"N"_s, c.frames - 1)));
        EXPECT_EQ(remux(src, c.duration), cache(c.output));
        // value(0) yields an empty string when nothing was logged, so the check fails without
        // reading past the list.
        EXPECT_TRUE(remuxLines().value(0).startsWith(
            u"[REMUX] %1 -> mp4 ok frames=%2 fps=%3 "_s.arg(c.file).arg(c.frames).arg(c.fps)))
            << remuxLines().value(0).toStdString();
    }
}

// Refused content and file trouble both end as an empty optional; the log tells them apart, "mp4
// failed" with the result text for the first and "mp4 error" for the second.
TEST_F(RemuxTest, FailuresYieldNone) {
    const QString bad = source(u"nokey.h264"_s, mp4Stream(u"SPNNN"_s));
    EXPECT_EQ(remux(bad), std::nullopt);
    EXPECT_EQ(remuxLines(), QStringList{u"[REMUX] mp4 failed nokey.h264: no IDR frame"_s});
    EXPECT_FALSE(QFile::exists(cache(u"nokey.mp4"_s)));
    EXPECT_FALSE(QFile::exists(cache(u"nokey.mp4.part"_s)));

    LogBuffer::resetForTests();
    EXPECT_EQ(remux(home.root() + u"/clips/missing.h264"_s), std::nullopt);
    ASSERT_EQ(remuxLines().size(), 1);
    EXPECT_TRUE(remuxLines()[0].startsWith(u"[REMUX] mp4 error: "_s));

    // A cache folder that cannot be made.
    const QString good = source(u"good.h264"_s, mp4Stream(u"SPIN"_s));
    // The folder has to go first, so that a plain file can take its name and make creating it
    // fail.
    ASSERT_TRUE(QDir(home.temp() + u"/mp4_cache"_s).removeRecursively());
    ASSERT_TRUE(media::writeFile(home.temp() + u"/mp4_cache"_s, "a file, not a folder"));
    LogBuffer::resetForTests();
    EXPECT_EQ(remux(good), std::nullopt);
    ASSERT_EQ(remuxLines().size(), 1);
    EXPECT_TRUE(remuxLines()[0].startsWith(u"[REMUX] mp4 error: "_s));
    QFile::remove(home.temp() + u"/mp4_cache"_s);

    // A stale ".part" from an earlier failure is overwritten.
    QDir().mkpath(home.temp() + u"/mp4_cache"_s);
    ASSERT_TRUE(media::writeFile(cache(u"good.mp4.part"_s), QByteArray(100000, 'x')));
    LogBuffer::resetForTests();
    ASSERT_EQ(remux(good), cache(u"good.mp4"_s));
    EXPECT_FALSE(QFile::exists(cache(u"good.mp4.part"_s)));
    // The stale file had 100000 bytes, so a size below 2000 shows that its content was dropped and
    // not just overwritten at the front.
    EXPECT_LT(QFileInfo(cache(u"good.mp4"_s)).size(), 2000);
}

// --- Real streams: ffprobe reads what we wrote, ffmpeg decodes it ------------

TEST_F(Mp4MuxTest, RealStreamsRoundTrip) {
    if (!media::haveTools()) GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        const char *name;
        media::Encoding encoding;
        QString profile;
        std::optional<double> seconds;
        int dropLeading;  // pictures cut from the front (the first IDR among them)
        QString rate;
        bool reordered = false;
    };
    // Starts from the default encoding and applies the given change, so each case lists only what
    // it varies.
    auto enc = [](auto change) {
        media::Encoding e;
        change(e);
        return e;
    };
    const QList<Case> cases = {
        {"main 64x64", enc([](media::Encoding &e) { e.profile = u"main"_s; }), u"Main"_s, std::nullopt, 0, u"25/1"_s},
        {"high 320x240", enc([](media::Encoding &e) { e.profile = u"high"_s; e.width = 320; e.height = 240; e.frames = 30; }),
         u"High"_s, std::nullopt, 0, u"25/1"_s},
        {"high with B pictures",
         enc([](media::Encoding &e) { e.profile = u"high"_s; e.width = 160; e.height = 120; e.bframes = 2; e.frames = 30; }),
         u"High"_s, std::nullopt, 0, u"25/1"_s, true},
        {"high multi-slice", enc([](media::Encoding &e) { e.profile = u"high"_s; e.width = 176; e.height = 144; e.slices = 4; }),
         u"High"_s, 2.0, 0, u"25/1"_s},
        {"29.97 fps", enc([](media::Encoding &e) { e.rate = u"30000/1001"_s; e.frames = 90; }), u"Main"_s, 90 / (30000 / 1001.0),
         0, u"30000/1001"_s},
        {"leading non-IDR pictures",
         enc([](media::Encoding &e) { e.keyint = 10; e.repeatHeaders = true; e.frames = 40; }), u"Main"_s, std::nullopt, 10,
         u"25/1"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString raw = media::makeRawVideo(u"mp4_"_s + QString::fromLatin1(c.name).replace(u' ', u'_') + u".h264"_s,
                                                c.encoding);
        ASSERT_FALSE(raw.isEmpty()) << media::lastError().toStdString();
        QString in = raw;
        int frames = c.encoding.frames;
        if (c.dropLeading > 0) {
            // Remove the first IDR picture's slices; keep the parameter sets
            // and the pictures that followed it (now undecodable leaders).
            const QByteArray bytes = media::readFile(raw);
            QByteArray cut;
            bool pastFirstIdr = false;
            for (const media::NalSpan &s : media::scanAnnexB(bytes)) {
                // This turns true at the first non-IDR slice. Until then type 5 units are skipped,
                // which removes every slice of the first IDR picture; later IDR pictures come
                // after such a slice and stay.
                pastFirstIdr = pastFirstIdr || s.type == 1;
                if (s.type != 5 || pastFirstIdr) cut += bytes.mid(s.prefix, s.end - s.prefix);
            }
            ASSERT_LT(cut.size(), bytes.size());
            in = write(u"leading.h264"_s, cut);
            // Only one picture was cut, but with keyint 10 the nine after it stand before the next
            // IDR and are left out by the muxer, so 40 becomes 30.
            frames -= c.dropLeading;
        }
        const QString mp4 = out(QString::fromLatin1(c.name).replace(u' ', u'_') + u".mp4"_s);
        const QString result = muxH264ToMp4Sync(in, mp4, c.seconds);
        ASSERT_TRUE(result.startsWith(u"ok frames=%1 "_s.arg(frames))) << result.toStdString();
        EXPECT_TRUE(result.endsWith(u" %1x%2"_s.arg(c.encoding.width).arg(c.encoding.height)));

        const media::Probe p = media::probe(mp4);
        ASSERT_TRUE(p.ok) << p.error.toStdString();
        EXPECT_TRUE(p.formatName.contains(u"mp4"_s)) << p.formatName.toStdString();
        EXPECT_EQ(p.codec, u"h264"_s);
        EXPECT_EQ(p.profile, c.profile);
        EXPECT_EQ(p.width, c.encoding.width);
        EXPECT_EQ(p.height, c.encoding.height);
        EXPECT_EQ(p.frames, frames);
        // A duration counts only above one second, otherwise 25 fps is expected. For 90 frames at
        // 30000/1001 the delta is 3003 and the stream lasts 3.003 s.
        const double rate = c.seconds && *c.seconds > 1.0 ? frames / *c.seconds : 25.0;
        const double delta = std::round(90000.0 / rate);
        EXPECT_NEAR(p.streamDuration, frames * delta / 90000.0, 1e-6);
        EXPECT_EQ(p.avgFrameRate, c.rate);
        const QString errors = media::decodeErrors(mp4);
        if (!c.reordered) {
            EXPECT_EQ(errors, QString());
            continue;
        }
        // The file has no composition offsets (the stream is stored with
        // decoding times only, as ffmpeg's own copy of a raw stream is), so
        // the null muxer may complain about timestamps, never the decoder.
        for (const QString &line : errors.split(u'\n', Qt::SkipEmptyParts))
            EXPECT_TRUE(line.contains(u"non monotonically increasing dts"_s)) << line.toStdString();
    }
}

TEST_F(Mp4MuxTest, TruncationAndCorruptionSweep) {
    if (!media::haveTools()) GTEST_SKIP() << "ffmpeg is not installed";
    media::Encoding e;
    e.profile = u"high"_s;
    e.frames = 6;
    e.slices = 2;
    const QString raw = media::makeRawVideo(u"mp4_sweep.h264"_s, e);
    ASSERT_FALSE(raw.isEmpty()) << media::lastError().toStdString();
    const QByteArray bytes = media::readFile(raw);
    const QList<media::NalSpan> spans = media::scanAnnexB(bytes);
    ASSERT_GE(spans.size(), 8);

    const QString in = out(u"cut.h264"_s);
    const QString mp4 = out(u"cut.mp4"_s);
    int written = 0;
    // Muxes one damaged input and accepts two outcomes: a known refusal text with no file, or a
    // file whose tables agree. A failed ASSERT in here leaves only this call, and the sweep goes
    // on.
    auto check = [&](const QByteArray &input) {
        ASSERT_TRUE(media::writeFile(in, input));
        QFile::remove(mp4);
        const QString result = muxH264ToMp4Sync(in, mp4, std::nullopt);
        if (!result.startsWith(u"ok frames="_s)) {
            EXPECT_TRUE(result == u"no NAL units"_s || result == u"missing SPS/PPS"_s || result == u"no IDR frame"_s ||
                        result == u"SPS truncated"_s || result == u"SPS: bad exp-golomb"_s ||
                        result.startsWith(u"SPS: bad picture size "_s))
                << result.toStdString();
            EXPECT_FALSE(QFile::exists(mp4));
            return;
        }
        ++written;
        // Whatever was written is a consistent file: the tables agree with
        // mdat and with each other.
        const Mp4 m = readMp4(mp4);
        ASSERT_TRUE(m.ok);
        const QByteArray stsz = m.body(u"moov/trak/mdia/minf/stbl/stsz"_s);
        const quint32 frames = be32(stsz, 8);
        EXPECT_EQ(result.section(u' ', 1, 1), u"frames=%1"_s.arg(frames));
        // The table must end with its last entry; this also keeps the reads in the loop below
        // within the box.
        ASSERT_EQ(stsz.size(), 12 + 4 * qsizetype(frames));
        quint64 sum = 0;
        for (quint32 i = 0; i < frames; ++i) sum += be32(stsz, 12 + 4 * i);
        const Box mdat = m.boxes.value(u"mdat"_s);
        EXPECT_EQ(sum, quint64(mdat.bytes.size() - 8));
        EXPECT_EQ(be32(m.body(u"moov/trak/mdia/minf/stbl/stco"_s), 8), quint32(mdat.offset + 8));
        EXPECT_EQ(mdat.offset + mdat.bytes.size(), m.file.size());
        // The first sync sample has to be sample 1, as writing starts at an IDR picture.
        EXPECT_EQ(be32(m.body(u"moov/trak/mdia/minf/stbl/stss"_s), 8), 1u);
    };
    // Every NAL boundary ± 3 bytes, from either side. (The reader's own sweep
    // corrupts every byte of the first units in memory; here, where each run
    // goes through files, the parameter sets that shape moov are enough.)
    QSet<qsizetype> cuts;
    // The ranges around neighbouring offsets overlap, since a start code is only 3 or 4 bytes
    // long; the set keeps each cut once.
    for (const media::NalSpan &span : spans) {
        for (qsizetype cut : {span.prefix, span.start, span.end}) {
            for (qsizetype d = -3; d <= 3; ++d) {
                if (cut + d >= 0 && cut + d <= bytes.size()) cuts.insert(cut + d);
            }
        }
    }
    // The front part may end inside a unit; the back part may begin in the middle of one and may
    // lack the parameter sets.
    for (qsizetype at : cuts) {
        check(bytes.left(at));
        check(bytes.mid(at));
    }
    for (const media::NalSpan &span : spans) {
        if (span.type != 7 && span.type != 8) continue;
        for (qsizetype at = span.start; at < span.end; ++at) {
            // One byte is changed per run, in a fresh copy. Zeros and ones can create or break
            // start codes, and 03 after two zeros is the H.264 escape byte.
            for (char value : {'\x00', '\x01', '\x03', '\x80', '\xff'}) {
                QByteArray copy = bytes;
                copy[at] = value;
                check(copy);
            }
        }
    }
    // Guards against a sweep in which nearly every input was refused and the consistency checks
    // hardly ran.
    EXPECT_GT(written, 50);

    // Streams cut where a picture ends are complete: ffmpeg decodes them cleanly.
    const qsizetype middle = spans[spans.size() / 2].prefix;
    // Cutting at a prefix drops the next unit together with its start code, so no partial unit is
    // left at the end.
    for (qsizetype at : {middle, spans.last().prefix}) {
        ASSERT_TRUE(media::writeFile(in, bytes.left(at)));
        ASSERT_TRUE(muxH264ToMp4Sync(in, mp4, std::nullopt).startsWith(u"ok"_s));
        EXPECT_EQ(media::decodeErrors(mp4), QString());
    }
}

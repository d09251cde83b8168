// The live MPEG-TS muxer for H.265: the program tables, one PES per frame
// with its PTS and the PCR, continuity counters, key frames that a player can
// start at, checked by the tests' own reader and by ffprobe and ffmpeg on
// real x265 streams.
#include "stream/ts_mux.h"
#include "support/media_tools.h"
#include "support/ts_reader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Start code plus the three-byte unit 46 01 50, seven bytes in all. The first byte gives type 35
// in typeOf(), and fromHex() skips the space. Every payload the muxer makes is expected to begin
// with exactly these bytes, so the size sums further down count them too.
const QByteArray kDelimiter = QByteArray::fromHex("0000000146 0150");

// The inverse of unitsOf(): every unit gets a four-byte start code, so each costs four bytes more
// than its own length. An empty list gives an empty buffer.
QByteArray annexB(const QList<QByteArray> &units) {
    QByteArray out;
    for (const QByteArray &u : units) out += QByteArray::fromHex("00000001") + u;
    return out;
}

// The units of an Annex B buffer, header bytes first.
QList<QByteArray> unitsOf(const QByteArray &bytes) {
    QList<QByteArray> out;
    for (const media::NalSpan &s : media::scanAnnexB(bytes, true)) out.append(bytes.mid(s.start, s.end - s.start));
    return out;
}

// The type is the six bits below the top bit of the first header byte: 0x40 gives 32 (VPS), 0x42
// gives 33 (SPS), 0x44 gives 34 (PPS), 0x26 gives 19 (IDR), 0x02 gives 1. The unit must not be
// empty, as at(0) needs a byte to read.
int typeOf(const QByteArray &unit) { return (quint8(unit.at(0)) >> 1) & 0x3F; }

// An encoded test stream cut into access units, with the parameter sets of its first frame without
// start codes. It has no frames when encoding failed, which is why tests check for 60 frames
// before indexing.
struct Clip {
    QList<media::AccessUnit> frames;
    QByteArray vps, sps, pps;
};

// 64x64 x265 pictures, an IRAP picture every 25; parameter sets before every
// key picture or only before the first.
const Clip &clip(bool repeatHeaders) {
    // Each variant is encoded once per test run and then shared. std::map keeps its elements in
    // place, so a reference handed out for one variant stays valid when the other is added.
    static std::map<bool, Clip> made;
    if (made.count(repeatHeaders)) return made[repeatHeaders];
    // The entry exists from here on, before the encoder has run, so a failed encoding is
    // remembered as an empty clip and not tried again.
    Clip &c = made[repeatHeaders];
    media::Encoding e;
    e.codec = u"libx265"_s;
    e.frames = 60;
    e.keyint = 25;
    e.repeatHeaders = repeatHeaders;
    const QString path = media::makeRawVideo(repeatHeaders ? u"ts_hevc_repeat.h265"_s : u"ts_hevc_once.h265"_s, e);
    if (path.isEmpty()) return c;
    c.frames = media::accessUnits(media::readFile(path), /*hevc=*/true);
    // Both variants carry the sets in their first frame, so that one is enough. value(0) yields an
    // empty frame when there is none, and the loop then does nothing.
    for (const QByteArray &u : unitsOf(c.frames.value(0).bytes)) {
        if (typeOf(u) == 32) c.vps = u;
        if (typeOf(u) == 33) c.sps = u;
        if (typeOf(u) == 34) c.pps = u;
    }
    return c;
}

// The PTS expected for a media time in ms: the fixed lead is added first, then ms become 90 kHz
// ticks. The PCR carries no lead, so the lead is the time a player has between receiving a frame
// and showing it.
std::uint64_t pts90k(qint64 mediaMs) { return std::uint64_t(mediaMs + TsMux::kPtsLeadMs) * 90; }

class TsMuxReal : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp() also keeps the test body from running, so the bodies can use the tools
        // without asking again.
        if (!media::haveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    }

    // ffprobe's packets of the first video stream: PTS (90 kHz) and key flag.
    static QList<std::pair<qint64, bool>> probePackets(const QString &path) {
        const media::ToolRun run = media::runTool(
            u"ffprobe"_s, {u"-v"_s, u"error"_s, u"-select_streams"_s, u"v:0"_s, u"-show_entries"_s,
                           u"packet=pts,flags"_s, u"-of"_s, u"json"_s, path});
        QList<std::pair<qint64, bool>> out;
        // Output that is not valid JSON ends as an empty list here, which the caller's size check
        // turns into a failure.
        for (const QJsonValue &v : QJsonDocument::fromJson(run.out).object().value(u"packets"_s).toArray()) {
            const QJsonObject o = v.toObject();
            out.append({o.value(u"pts"_s).toInteger(), o.value(u"flags"_s).toString().startsWith(u'K')});
        }
        return out;
    }
};

TEST(TsMux, Crc32OfMpeg2Sections) {
    EXPECT_EQ(TsMux::crc32("123456789"), 0x0376E6E7u);
    // With no input the register keeps its initial value of all ones, which shows that no final
    // inversion is applied.
    EXPECT_EQ(TsMux::crc32({}), 0xFFFFFFFFu);
}

TEST_F(TsMuxReal, EveryFrameIsOnePesThatFfmpegDecodes) {
    for (const bool repeat : {true, false}) {
        SCOPED_TRACE(repeat ? "parameter sets before every key picture" : "parameter sets only at the start");
        const Clip &c = clip(repeat);
        ASSERT_EQ(c.frames.size(), 60) << media::lastError().toStdString();
        ASSERT_FALSE(c.vps.isEmpty());
        // A new muxer for each variant, so that neither the clock nor the parameter sets of the
        // first run reach the second.
        TsMux mux;
        QByteArray ts;
        QList<bool> keys;
        for (int i = 0; i < c.frames.size(); ++i) {
            // A copy, because the clip is shared between tests and frame 25 is enlarged below.
            QByteArray bytes = c.frames[i].bytes;
            // A key frame too large for the PES length field: filler data,
            // which decoders skip.
            if (i == 25) bytes += QByteArray::fromHex("000000014c01") + QByteArray(70000, '\xFF') + '\x80';
            // Device time starts at 5000 but media time starts at 0 with the first accepted frame,
            // so frame i is expected at 40 * i.
            const std::optional<QByteArray> out = mux.onAccessUnit(bytes, 5000 + 40 * i, c.frames[i].key);
            ASSERT_TRUE(out) << i;
            ASSERT_EQ(out->size() % 188, 0);
            ts += *out;
            keys.append(c.frames[i].key);
            EXPECT_EQ(mux.lastTimestampMs(), 40 * i);
        }
        // 60 frames with a key picture every 25 gives keys at 0, 25 and 50.
        ASSERT_EQ(keys.count(true), 3);

        const tstest::Stream s = tstest::read(ts);
        ASSERT_TRUE(s.ok()) << s.error.toStdString();
        EXPECT_EQ(s.pmtPid, TsMux::kPmtPid);
        EXPECT_EQ(s.videoPid, TsMux::kVideoPid);
        EXPECT_EQ(s.pcrPid, TsMux::kVideoPid);
        EXPECT_EQ(s.streamType, 0x24);
        ASSERT_EQ(s.video.size(), 60);
        // The tables come right before each key frame, nowhere else.
        ASSERT_EQ(s.patAt.size(), 3);
        ASSERT_EQ(s.pmtAt.size(), 3);
        int key = 0;
        for (int i = 0; i < 60; ++i) {
            SCOPED_TRACE(i);
            const tstest::Pes &pes = s.video[i];
            EXPECT_EQ(pes.pts, pts90k(40 * i));
            ASSERT_TRUE(pes.pcr);
            // The PCR counts at 27 MHz, 300 times the PTS clock, and has no lead: frame 1 at 40 ms
            // gives 40 * 90 * 300 = 1,080,000.
            EXPECT_EQ(*pes.pcr, std::uint64_t(40 * i) * 90 * 300);
            EXPECT_LT(*pes.pcr, *pes.pts * 300);
            EXPECT_TRUE(pes.dataAligned);
            EXPECT_EQ(pes.randomAccess, keys[i]);
            // The field counts what follows it: 8 more header bytes (two of flags, one length,
            // five of PTS) and the payload. It has 16 bits, so the enlarged frame 25 cannot be
            // expressed and carries 0, which MPEG-TS allows for video.
            EXPECT_EQ(pes.lengthField, i == 25 ? 0 : pes.payload.size() + 8);
            EXPECT_TRUE(pes.payload.startsWith(kDelimiter));
            const QList<QByteArray> units = unitsOf(pes.payload);
            QList<int> types;
            for (const QByteArray &u : units) types.append(typeOf(u));
            if (keys[i]) {
                // PAT and PMT take one packet each, directly ahead of the first packet of the key
                // frame.
                EXPECT_EQ(s.patAt[key], pes.packetIndex - 2);
                EXPECT_EQ(s.pmtAt[key], pes.packetIndex - 1);
                ++key;
                // In band, in order, whether the frame brought them or not.
                ASSERT_GE(types.size(), 5);
                EXPECT_EQ(types.mid(0, 4), (QList<int>{35, 32, 33, 34}));
                EXPECT_EQ(units[1], c.vps);
                EXPECT_EQ(units[2], c.sps);
                EXPECT_EQ(units[3], c.pps);
            } else {
                // x265 pictures may or may not bring a delimiter; either way exactly one must come
                // out.
                EXPECT_EQ(types.count(35), 1);
                EXPECT_FALSE(types.contains(32) || types.contains(33) || types.contains(34));
            }
        }

        const QString path = media::workDir() + (repeat ? u"/ts_repeat.ts"_s : u"/ts_once.ts"_s);
        ASSERT_TRUE(media::writeFile(path, ts));
        const media::Probe p = media::probe(path);
        ASSERT_TRUE(p.ok) << p.error.toStdString();
        EXPECT_EQ(p.formatName, u"mpegts"_s);
        EXPECT_EQ(p.codec, u"hevc"_s);
        EXPECT_EQ(p.width, 64);
        EXPECT_EQ(p.height, 64);
        EXPECT_EQ(p.frames, 60);
        EXPECT_EQ(media::decodeErrors(path), QString());
        const QList<std::pair<qint64, bool>> packets = probePackets(path);
        ASSERT_EQ(packets.size(), 60);
        for (int i = 0; i < 60; ++i) {
            EXPECT_EQ(packets[i].first, qint64(pts90k(40 * i))) << i;
            EXPECT_EQ(packets[i].second, keys[i]) << i;
        }
    }
}

// A player that joins late gets the program tables, then nothing until the
// next key frame: from there the stream decodes whole, even when the key
// frame brought no parameter sets of its own.
TEST_F(TsMuxReal, APlayerJoiningMidStreamDecodesFromTheNextKeyFrame) {
    // In this variant frame 25 has no parameter sets of its own, so those the late player decodes
    // with must come from the muxer's memory of frame 0.
    const Clip &c = clip(false);
    ASSERT_EQ(c.frames.size(), 60) << media::lastError().toStdString();
    ASSERT_TRUE(c.frames[25].key);
    TsMux mux;
    QByteArray joined;
    for (int i = 0; i < c.frames.size(); ++i) {
        const std::optional<QByteArray> out = mux.onAccessUnit(c.frames[i].bytes, 40 * i, c.frames[i].key);
        ASSERT_TRUE(out);
        // The join falls between key frames. The output of frames 12 to 24 is left out, as it
        // would be for a player that is made to wait.
        if (i == 12) joined = mux.prologue();
        if (i >= 25) joined += *out;
    }
    const tstest::Stream s = tstest::read(joined);
    ASSERT_TRUE(s.ok()) << s.error.toStdString();
    ASSERT_EQ(s.video.size(), 35);
    EXPECT_TRUE(s.video.first().randomAccess);
    // Joining late does not restart the clock: frame 25 keeps its 1000 ms on the stream's
    // timeline.
    EXPECT_EQ(s.video.first().pts, pts90k(25 * 40));
    const QString path = media::workDir() + u"/ts_joined.ts"_s;
    ASSERT_TRUE(media::writeFile(path, joined));
    const media::Probe p = media::probe(path);
    ASSERT_TRUE(p.ok) << p.error.toStdString();
    EXPECT_EQ(p.codec, u"hevc"_s);
    EXPECT_EQ(p.frames, 35);
    EXPECT_EQ(media::decodeErrors(path), QString());
}

TEST_F(TsMuxReal, TheStreamStartsOnlyAtAKeyFrameWithAllThreeParameterSets) {
    const Clip &c = clip(true);
    ASSERT_EQ(c.frames.size(), 60) << media::lastError().toStdString();
    QByteArray keySlice, slice;
    for (const QByteArray &u : unitsOf(c.frames[0].bytes))
        if (typeOf(u) >= 16 && typeOf(u) <= 21) keySlice = u;
    // Types up to 9 are pictures that are no random access points; frame 1 follows the opening key
    // picture and holds such a slice.
    for (const QByteArray &u : unitsOf(c.frames[1].bytes))
        if (typeOf(u) <= 9) slice = u;
    ASSERT_FALSE(keySlice.isEmpty());
    ASSERT_FALSE(slice.isEmpty());
    // The delimiter without its start code, since annexB() adds one.
    const QByteArray aud = QByteArray::fromHex("4601 50");

    struct Row {
        const char *name;
        QByteArray frame;
        bool isKey;
    };
    const Row refused[] = {
        {"no start code", "no picture", true},
        {"a picture that needs earlier ones", annexB({slice}), false},
        {"a key picture without parameter sets", annexB({keySlice}), true},
        {"two of the three parameter sets", annexB({c.sps, c.pps, keySlice}), true},
        {"parameter sets before a picture that is no key frame", annexB({c.vps, c.sps, c.pps, slice}), false},
        {"parameter sets alone", annexB({aud, c.vps, c.sps, c.pps}), true},
        {"a delimiter alone", annexB({aud}), true},
    };
    // One muxer serves all rows, so their order matters: the key picture without parameter sets
    // has to come before the rows that supply them, or it would start the stream.
    TsMux mux;
    for (const Row &row : refused) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(mux.onAccessUnit(row.frame, 1000, row.isKey));
        // A refused frame must not start the clock either.
        EXPECT_EQ(mux.lastTimestampMs(), 0);
    }
    // The parameter sets of the frame without a picture were kept: a key
    // picture alone now starts the stream, carrying them.
    EXPECT_TRUE(mux.parameterSetsKnown());
    // The key flag is false on purpose: the type of the picture alone is enough to make this a key
    // frame.
    const std::optional<QByteArray> first = mux.onAccessUnit(annexB({keySlice}), 1000, false);
    ASSERT_TRUE(first);
    const tstest::Stream s = tstest::read(*first);
    ASSERT_TRUE(s.ok()) << s.error.toStdString();
    ASSERT_EQ(s.video.size(), 1);
    EXPECT_EQ(unitsOf(s.video[0].payload), (QList<QByteArray>{aud, c.vps, c.sps, c.pps, keySlice}));
    // A device key flag on a non-IRAP picture makes a key frame too.
    const std::optional<QByteArray> flagged = mux.onAccessUnit(annexB({slice}), 1040, true);
    ASSERT_TRUE(flagged);
    const tstest::Stream f = tstest::read(*flagged);
    ASSERT_TRUE(f.ok()) << f.error.toStdString();
    EXPECT_EQ(f.patAt.size(), 1);
    EXPECT_TRUE(f.video.value(0).randomAccess);
}

// Frames whose PES fills the packets exactly, leaves one byte, or spills
// over; and one too long for the PES length field.
TEST_F(TsMuxReal, PacketsAreFilledAndStuffedAtEverySize) {
    const Clip &c = clip(true);
    ASSERT_EQ(c.frames.size(), 60) << media::lastError().toStdString();
    TsMux mux;
    // Nothing is put out before a key frame, so a real one opens the stream for the made-up
    // pictures that follow.
    const std::optional<QByteArray> start = mux.onAccessUnit(c.frames[0].bytes, 0, true);
    ASSERT_TRUE(start);
    // A PES of one non-key picture: 14 header bytes, 7 of the delimiter, 4 of
    // the start code, then the unit.
    const auto sliceOf = [](qsizetype pesSize) {
        // The header 02 01 is type 1, a non-key picture, so no tables or parameter sets add to the
        // size. The 0x5A fill contains no zeros and so cannot look like a start code. Sizes below
        // 27 would make the fill length negative.
        QByteArray unit = QByteArray::fromHex("0201");
        unit += QByteArray(pesSize - 14 - 7 - 4 - 2, '\x5A');
        return unit;
    };
    QByteArray ts = *start;
    QList<QByteArray> sent;
    int n = 1;
    // The first packet holds 176 PES bytes: 188 less 4 of header and 8 of adaptation field with
    // the PCR. Later packets hold 184. So 176 fills one packet, 177 spills a single byte into a
    // second, 176 + 183 leaves one byte to stuff, 176 + 184 fills two exactly and 176 + 185 needs
    // a third.
    for (const qsizetype pesSize : {qsizetype(30), qsizetype(175), qsizetype(176), qsizetype(177), qsizetype(176 + 183),
                                    qsizetype(176 + 184), qsizetype(176 + 185), qsizetype(70000)}) {
        SCOPED_TRACE(pesSize);
        const QByteArray unit = sliceOf(pesSize);
        const std::optional<QByteArray> out = mux.onAccessUnit(annexB({unit}), std::uint32_t(40 * n++), false);
        ASSERT_TRUE(out);
        // The part beyond 176 is divided by 184 and rounded up: 360 gives 1 + 367 / 184 = 2
        // packets, 361 gives 1 + 368 / 184 = 3.
        const qsizetype packets = pesSize <= 176 ? 1 : 1 + (pesSize - 176 + 183) / 184;
        EXPECT_EQ(out->size(), packets * 188);
        ts += *out;
        sent.append(unit);
    }
    const tstest::Stream s = tstest::read(ts);
    ASSERT_TRUE(s.ok()) << s.error.toStdString();
    ASSERT_EQ(s.video.size(), 1 + sent.size());
    for (int i = 0; i < sent.size(); ++i) {
        // An exact match also proves that no stuffing byte leaked into the payload.
        EXPECT_EQ(s.video[1 + i].payload, kDelimiter + QByteArray::fromHex("00000001") + sent[i]) << i;
        EXPECT_EQ(s.video[1 + i].pts, pts90k(40 * (i + 1))) << i;
    }
    EXPECT_EQ(s.video.last().lengthField, 0);
}

TEST(TsMuxClock, FollowsTheDeviceAndRepairsJumpsLikeTheFlvClock) {
    // Only the unit types matter here.
    const QByteArray vps = QByteArray::fromHex("40010c01");
    const QByteArray sps = QByteArray::fromHex("42010101");
    const QByteArray pps = QByteArray::fromHex("4401c172");
    const QByteArray idr = QByteArray::fromHex("2601af00");
    struct Row {
        const char *name;
        QList<std::uint32_t> device;
        QList<qint64> media;
    };
    // Going from 1080 back to 900, or ahead by 4000 ms, counts as a 40 ms step, and later frames
    // continue from there with their real differences. A gap of exactly 3000 ms is still taken as
    // it is. 0xFFFFFFD8 is 40 below the 32-bit wrap, so the unsigned difference to 0 is an
    // ordinary 40.
    const Row rows[] = {
        {"backwards", {1000, 1040, 1080, 900, 940}, {0, 40, 80, 120, 160}},
        {"a jump", {1000, 5000, 5040}, {0, 40, 80}},
        {"exactly 3 s", {1000, 4000}, {0, 3000}},
        {"a wrap", {0xFFFFFFD8u, 0, 40}, {0, 40, 80}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TsMux mux;
        QByteArray ts;
        for (const std::uint32_t d : row.device) {
            // Every frame is a complete key frame, so none can be refused and the timestamps alone
            // decide the result.
            const std::optional<QByteArray> out = mux.onAccessUnit(annexB({vps, sps, pps, idr}), d, true);
            ASSERT_TRUE(out);
            ts += *out;
        }
        const tstest::Stream s = tstest::read(ts);
        ASSERT_TRUE(s.ok()) << s.error.toStdString();
        ASSERT_EQ(s.video.size(), row.media.size());
        for (int i = 0; i < row.media.size(); ++i) EXPECT_EQ(s.video[i].pts, pts90k(row.media[i])) << i;
        EXPECT_EQ(mux.lastTimestampMs(), row.media.last());
    }
}

}  // namespace


// FLV streaming of raw H.264: the output does not depend on how the input is
// cut into pieces, pictures get frame index × 40 ms, only the first SPS and
// PPS are used, held memory stays bounded, and real streams from ffmpeg play
// back through ffprobe and ffmpeg.
#include "support/flv_reader.h"
#include "stream/h264_flv_streamer.h"
#include "support/media_tools.h"

#include "core/log_buffer.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRandomGenerator>

#include <functional>

using namespace Qt::Literals::StringLiterals;

namespace {

// The low five bits of a unit's first byte are its NAL type: 0x67 gives 7 (SPS), 0x68 gives 8
// (PPS). The two SPS differ in content, as do the two PPS, so a test can tell from the output
// bytes which pair ended up in the sequence header.
const QByteArray kSps = QByteArray::fromHex("6742001eab40501ed080");
const QByteArray kOtherSps = QByteArray::fromHex("6764001facd9405005bb");
const QByteArray kPps = QByteArray::fromHex("68ce3c80");
const QByteArray kOtherPps = QByteArray::fromHex("68ebe3cb");
const QByteArray kH264FlvStreamerAud = QByteArray::fromHex("09f0");
const QByteArray kSei = QByteArray::fromHex("0605" "04aabbccdd" "80");

// The 0xAA filler keeps the body free of zeros, so no start code can appear inside a unit by
// accident. Both header bytes are written unconditionally, so size must be at least 2.
QByteArray streamerUnit(char header, char second, qsizetype size) {
    QByteArray u(size, char(0xAA));
    u[0] = header;
    u[1] = second;
    return u;
}
// First slices of a picture (first_mb_in_slice 0: the top bit of byte 1).
QByteArray streamerIdr(qsizetype size = 40) { return streamerUnit(0x65, char(0x88), size); }
// 0x41 & 0x1F is 1, a non-IDR slice, while 0x65 gives 5, an IDR slice. 0x9A has its top bit set
// and so starts a new picture; the 0x20 used for further slices has it clear.
QByteArray pSlice(qsizetype size = 30) { return streamerUnit(0x41, char(0x9A), size); }
// A further slice of the same picture.
QByteArray nextSlice(char header = 0x41, qsizetype size = 20) { return streamerUnit(header, char(0x20), size); }

// Whole pieces as sized by `next(index)`, then finish().
QByteArray streamInPieces(const QByteArray &input, const std::function<qsizetype(qsizetype)> &next,
                          std::optional<double> duration = std::nullopt, qint64 *frames = nullptr) {
    H264FlvStreamer streamer(duration);
    QByteArray out;
    qsizetype at = 0;
    for (qsizetype i = 0; at < input.size(); ++i) {
        // The upper clamp lets a callback ask for more than is left, and the lower one guarantees
        // progress even if it returns 0. With 10 bytes of input and a callback that returns 4, the
        // pieces are 4, 4 and 2.
        const qsizetype size = std::max<qsizetype>(1, std::min(next(i), input.size() - at));
        out += streamer.add(QByteArrayView(input).sliced(at, size));
        at += size;
    }
    // The last unit has no start code after it to end it, so the final picture only comes out
    // here. The frame count has to be read after this call to include it.
    out += streamer.finish();
    if (frames) *frames = streamer.frameCount();
    return out;
}

// Gives the reference output that the piecewise runs are compared with. For empty input the loop
// never runs, and the result is whatever finish() returns on a new streamer.
QByteArray streamWhole(const QByteArray &input, std::optional<double> duration = std::nullopt, qint64 *frames = nullptr) {
    return streamInPieces(input, [&](qsizetype) { return input.size(); }, duration, frames);
}

// A parse error is recorded with EXPECT, so the calling test goes on with the tags that were read.
// Callers that index into the list check its size first where a wrong count is likely.
QList<flvtest::Tag> streamedTags(const QByteArray &flv) {
    const flvtest::Stream s = flvtest::read(flv);
    EXPECT_TRUE(s.ok()) << s.error.toStdString();
    return s.tags;
}

// Tag type 9 is video, and the second body byte is the AVC packet type: 0 marks the sequence
// header, 1 marks coded picture data. Keeping only 1 leaves the pictures, so the list index equals
// the frame index.
QList<flvtest::Tag> videoFrames(const QList<flvtest::Tag> &tags) {
    QList<flvtest::Tag> frames;
    for (const flvtest::Tag &t : tags)
        if (t.type == 9 && t.body[1] == 1) frames.append(t);
    return frames;
}

// Searches the whole current snapshot, so a line logged by an earlier test would match too. Call
// LogBuffer::resetForTests() before the action under test.
bool streamerLogged(const QString &part) {
    for (const QString &line : LogBuffer::snapshot())
        if (line.contains(part)) return true;
    return false;
}

// A synthetic stream with everything the grouping looks at: four- and
// three-byte start codes, trailing zeros, delimiters, SEI, multi-slice
// pictures and repeated parameter sets.
QByteArray mixedStream() {
    QByteArray s;
    s += QByteArray::fromHex("00000001") + kH264FlvStreamerAud;
    // These three zeros run straight into the four-byte start code of the PPS, giving six zeros
    // before the 01. None of them belongs to the SPS.
    s += QByteArray::fromHex("000001") + kSps + QByteArray(3, '\0');
    s += QByteArray::fromHex("00000001") + kPps;
    s += QByteArray::fromHex("000001") + kSei;
    s += QByteArray::fromHex("000001") + streamerIdr(50) + QByteArray(1, '\0');
    s += QByteArray::fromHex("000001") + nextSlice(0x65, 33);
    // The sizes grow with i, so a slice put into the wrong picture changes the output. The padding
    // grows from 0 to 5 zeros, which varies the length of the zero run before the next start code.
    for (int i = 0; i < 6; ++i) {
        s += QByteArray::fromHex("00000001") + kH264FlvStreamerAud;
        s += QByteArray::fromHex("000001") + pSlice(20 + i);
        s += QByteArray::fromHex("000001") + nextSlice(0x41, 5 + i) + QByteArray(i, '\0');
    }
    // A different parameter set pair in the middle of the stream, placed before the second IDR
    // picture, where a streamer that took the latest sets would pick it up.
    s += QByteArray::fromHex("00000001") + kOtherSps + QByteArray::fromHex("00000001") + kOtherPps;
    s += QByteArray::fromHex("00000001") + streamerIdr(60);
    // The stream ends without a closing start code, so this last 7-byte unit depends on finish().
    s += QByteArray::fromHex("00000001") + pSlice(7);
    return s;
}

}  // namespace

TEST(H264FlvStreamer, OutputDoesNotDependOnHowTheInputIsCut) {
    const QByteArray input = mixedStream();
    qint64 frames = 0;
    const QByteArray whole = streamWhole(input, 12.5, &frames);
    // Pictures are counted, not slices: one IDR picture of two slices, six P pictures of two
    // slices, then a single-slice IDR and P picture make 1 + 6 + 1 + 1 = 9. Counting slices would
    // give 16.
    EXPECT_EQ(frames, 9);
    ASSERT_EQ(videoFrames(streamedTags(whole)).size(), 9);
    // The fixed seed makes the random cuts the same on each run, so a failure can be repeated.
    // bounded(1, 40) excludes its upper end and yields pieces of 1 to 39 bytes.
    QRandomGenerator random(20261214);
    const std::function<qsizetype(qsizetype)> cuts[] = {
        [](qsizetype) { return 1; },
        [](qsizetype) { return 2; },
        [](qsizetype) { return 3; },
        [](qsizetype i) { return i % 5 + 1; },
        [&](qsizetype) { return qsizetype(random.bounded(1, 40)); },
    };
    for (const auto &cut : cuts) EXPECT_EQ(streamInPieces(input, cut, 12.5), whole);
    // Every cut position of two pieces.
    for (qsizetype at = 1; at < input.size(); ++at)
        ASSERT_EQ(streamInPieces(input, [&](qsizetype i) { return i == 0 ? at : input.size(); }, 12.5), whole) << at;
}

TEST(H264FlvStreamer, StartCodeSplitAcrossPiecesIsFound) {
    const QByteArray head = flvtest::annexB({kSps, kPps, streamerIdr()});
    // Has no start code of its own; the cases below supply one by hand, divided between the end of
    // the first piece and the start of the second.
    const QByteArray tail = pSlice();
    struct Case {
        const char *name;
        QByteArray first;
        QByteArray second;
    };
    const Case cases[] = {
        {"00 | 00 01", head + QByteArray::fromHex("00"), QByteArray::fromHex("0001") + tail},
        {"00 00 | 01", head + QByteArray::fromHex("0000"), QByteArray::fromHex("01") + tail},
        {"00 00 00 | 01", head + QByteArray::fromHex("000000"), QByteArray::fromHex("01") + tail},
        {"| 00 00 01", head, QByteArray::fromHex("000001") + tail},
    };
    for (const Case &c : cases) {
        H264FlvStreamer streamer;
        QByteArray out = streamer.add(c.first);
        out += streamer.add(c.second);
        out += streamer.finish();
        const QList<flvtest::Tag> frames = videoFrames(streamedTags(out));
        ASSERT_EQ(frames.size(), 2) << c.name;
        // An exact match shows that zeros which arrived with the first piece, before it was known
        // that they open a start code, were not left at the end of the IDR unit.
        EXPECT_EQ(flvtest::videoUnits(frames[0].body), (QList<QByteArray>{streamerIdr()})) << c.name;
        EXPECT_EQ(flvtest::videoUnits(frames[1].body), (QList<QByteArray>{tail})) << c.name;
    }
}

TEST(H264FlvStreamer, PicturesAreFortyMillisecondsApart) {
    QList<QByteArray> units{kSps, kPps, streamerIdr()};
    for (int i = 1; i < 1500; ++i) units.append(pSlice(8));
    qint64 frames = 0;
    const QList<flvtest::Tag> tags = streamedTags(streamWhole(flvtest::annexB(units), std::nullopt, &frames));
    const QList<flvtest::Tag> video = videoFrames(tags);
    ASSERT_EQ(video.size(), 1500);
    EXPECT_EQ(frames, 1500);
    // The metadata tag and the sequence header share timestamp 0 with the first picture and do not
    // use up a frame index. Picture 25 is then at 25 × 40 = 1000 ms and the last at 1499 × 40 =
    // 59960 ms.
    EXPECT_EQ(tags[0].timestampMs, 0u);
    EXPECT_EQ(tags[1].timestampMs, 0u);
    EXPECT_EQ(video[0].timestampMs, 0u);
    EXPECT_EQ(video[25].timestampMs, 1000u);
    EXPECT_EQ(video.last().timestampMs, 1499u * 40);
    // The high four bits are the frame type, 1 for a key frame and 2 for an inter frame; the low
    // four bits are codec 7, AVC.
    EXPECT_EQ(std::uint8_t(video[0].body[0]), 0x17);
    EXPECT_EQ(std::uint8_t(video[1].body[0]), 0x27);
}

TEST(H264FlvStreamer, NothingIsWrittenBeforeAnIdrPictureWithParameterSets) {
    struct Case {
        const char *name;
        QList<QByteArray> units;
        int frames;  // pictures written
        QList<QByteArray> firstPicture;
    };
    // The sizes act as labels. In the first case the 41-byte IDR comes before the parameter sets
    // and the P picture after them is no IDR, so output starts at the 42-byte IDR and the 31-byte
    // P picture is the second. The 3-byte SPS is unusable because the decoder configuration copies
    // SPS bytes 1 to 3, which takes at least 4 bytes.
    const Case cases[] = {
        {"leading pictures, IDR before the parameter sets",
         {pSlice(), pSlice(), streamerIdr(41), kSps, kPps, pSlice(), streamerIdr(42), pSlice(31)},
         2,
         {streamerIdr(42)}},
        {"SPS shorter than 4 bytes",
         {QByteArray::fromHex("674200"), kPps, streamerIdr(), pSlice(), streamerIdr()},
         0,
         {}},
        {"no PPS", {kSps, streamerIdr(), pSlice()}, 0, {}},
        {"no IDR", {kSps, kPps, pSlice(), pSlice()}, 0, {}},
        {"SEI and delimiter around the pictures",
         {kH264FlvStreamerAud, kSps, kPps, kSei, streamerIdr(), nextSlice(0x65), kH264FlvStreamerAud, kSei, pSlice(),
          kSei},
         2,
         {kSei, streamerIdr(), nextSlice(0x65)}},
        {"only the first SPS and PPS are used",
         {kSps, kPps, kOtherSps, kOtherPps, streamerIdr(), kOtherSps, streamerIdr()},
         2,
         {streamerIdr()}},
    };
    for (const Case &c : cases) {
        qint64 frames = 0;
        const QByteArray out = streamWhole(flvtest::annexB(c.units), std::nullopt, &frames);
        EXPECT_EQ(frames, c.frames) << c.name;
        // Without a picture to write, not even the FLV file header may appear.
        if (c.frames == 0) {
            EXPECT_TRUE(out.isEmpty()) << c.name;
            continue;
        }
        const QList<flvtest::Tag> tags = streamedTags(out);
        const QList<flvtest::Tag> video = videoFrames(tags);
        ASSERT_EQ(video.size(), c.frames) << c.name;
        EXPECT_EQ(flvtest::videoUnits(video[0].body), c.firstPicture) << c.name;
        EXPECT_EQ(video[0].timestampMs, 0u) << c.name;
        // The sequence header is the first SPS and PPS; no tag carries a parameter set.
        EXPECT_EQ(tags[1].body.mid(13, kSps.size()), kSps) << c.name;
        // The SPS starts at 13: 5 bytes of packet header, 6 of configuration and 2 of SPS length.
        // One count byte and a 2-byte length follow it, so the PPS starts at 16 plus the SPS size.
        // Taking the rest of the body also proves that nothing comes after the PPS.
        EXPECT_EQ(tags[1].body.mid(16 + kSps.size()), kPps) << c.name;
        for (const flvtest::Tag &t : video)
            for (const QByteArray &u : flvtest::videoUnits(t.body)) {
                EXPECT_NE(u[0] & 0x1F, 7) << c.name;
                EXPECT_NE(u[0] & 0x1F, 8) << c.name;
                // Type 9 is the access unit delimiter. It only helps to separate pictures and is
                // left out of the tags, unlike SEI, which stays with its picture.
                EXPECT_NE(u[0] & 0x1F, 9) << c.name;
            }
    }
}

TEST(H264FlvStreamer, HeaderBytesWithAndWithoutDuration) {
    const QByteArray input = flvtest::annexB({kSps, kPps, streamerIdr(), pSlice(1000)});
    struct Case {
        std::optional<double> duration;
        QStringList keys;
        QList<double> values;
        qsizetype metaBody;
    };
    // The two metadata sizes differ by 19 bytes, the cost of the duration entry: a 2-byte key
    // length, 8 characters, a type byte and an 8-byte double.
    const Case cases[] = {
        {60.0, {u"duration"_s, u"framerate"_s, u"videocodecid"_s}, {60.0, 25.0, 7.0}, 83},
        {std::nullopt, {u"framerate"_s, u"videocodecid"_s}, {25.0, 7.0}, 64},
    };
    for (const Case &c : cases) {
        const QByteArray out = streamWhole(input, c.duration);
        // The 9-byte file header, with only the video flag set, followed by the 4-byte size of the
        // previous tag, which is 0 before the first tag.
        EXPECT_EQ(out.left(13).toHex(), "464c560101" "00000009" "00000000");
        const QList<flvtest::Tag> tags = streamedTags(out);
        ASSERT_EQ(tags.size(), 4);
        const flvtest::Meta meta = flvtest::readMeta(tags[0].body);
        ASSERT_TRUE(meta.ok);
        EXPECT_EQ(meta.keys, c.keys);
        EXPECT_EQ(meta.values, c.values);
        EXPECT_EQ(tags[0].body.size(), c.metaBody);
        EXPECT_EQ(tags[1].body.toHex(),
                  "1700000000" "0142001e" "ffe1" "000a" + kSps.toHex() + "01" "0004" + kPps.toHex());
        // 5 bytes of packet header, a 4-byte unit length and the 1000-byte slice.
        EXPECT_EQ(tags[3].body.size(), 1009);
        // Each tag adds 15 bytes to its body: an 11-byte tag header and the 4-byte size after it.
        // With a duration the total is 13 + 98 + 45 + 64 + 1024 = 1244 bytes.
        EXPECT_EQ(out.size(), 13 + (15 + c.metaBody) + (15 + 30) + (15 + 49) + (15 + 1009));
    }
}

TEST(H264FlvStreamer, EndOfInput) {
    {
        H264FlvStreamer streamer;
        EXPECT_TRUE(streamer.add(QByteArray::fromHex("aabbccdd0000")).isEmpty());
        EXPECT_TRUE(streamer.finish().isEmpty());
        EXPECT_TRUE(streamer.finish().isEmpty());
    }
    {
        // The last unit keeps its trailing zeros; nothing is added after finish.
        H264FlvStreamer streamer;
        QByteArray out = streamer.add(flvtest::annexB({kSps, kPps, streamerIdr()}) + QByteArray::fromHex("0000"));
        // The IDR picture could still get more slices, so it is held back, and the file header and
        // sequence header wait with it.
        EXPECT_TRUE(out.isEmpty());
        EXPECT_TRUE(streamer.add(QByteArray()).isEmpty());
        out += streamer.finish();
        const QList<flvtest::Tag> video = videoFrames(streamedTags(out));
        ASSERT_EQ(video.size(), 1);
        EXPECT_EQ(flvtest::videoUnits(video[0].body), (QList<QByteArray>{streamerIdr() + QByteArray(2, '\0')}));
        // finish() is final: a complete IDR unit added later produces no output and, as checked
        // below, leaves the frame count at 1 and no bytes held.
        EXPECT_TRUE(streamer.add(flvtest::annexB({streamerIdr()})).isEmpty());
        EXPECT_TRUE(streamer.finish().isEmpty());
        EXPECT_EQ(streamer.frameCount(), 1);
        EXPECT_EQ(streamer.heldBytes(), 0);
    }
}

TEST(H264FlvStreamer, OversizedPicturesAreDroppedAndNotCounted) {
    LogBuffer::resetForTests();
    // The data size field of an FLV tag has 24 bits, which sets this limit on the body.
    const qsizetype maxBody = 0xFFFFFF;
    // 10 + 65535 = 65545 bytes, more than the 16-bit SPS length in the decoder configuration can
    // hold. It is skipped without taking the place of the first SPS, so kSps after it is used.
    const QByteArray longSps = kOtherSps + QByteArray(0xFFFF, char(0x55));
    // Fits exactly: 5 + 4 + size.
    const QByteArray largest = streamerUnit(0x41, char(0x9A), maxBody - 9);
    // Two pictures are one byte over the limit. The first is a single slice: 5 + 4 + (maxBody - 8)
    // = maxBody + 1. The other only exceeds it together with its SEI: 5 + (4 + 8) + 4 + (maxBody -
    // 20) = maxBody + 1, so the limit has to apply to the whole picture.
    const QByteArray input =
        flvtest::annexB({longSps, kSps, kPps, streamerIdr(), streamerUnit(0x41, char(0x9A), maxBody - 8), largest, kSei,
                         streamerUnit(0x41, char(0x9A), maxBody - 9 - 4 - kSei.size() + 1), pSlice()});
    qint64 frames = 0;
    const QByteArray whole = streamWhole(input, std::nullopt, &frames);
    EXPECT_EQ(frames, 3);
    EXPECT_TRUE(streamerLogged(u"[CLOUD-H264] SPS of 65545 bytes too long for the decoder configuration, ignored"_s));
    // The number logged is the index the dropped picture would have had. It is not used up: the
    // largest allowed picture takes index 1 and 40 ms, and the final P picture takes index 2 and
    // 80 ms.
    EXPECT_TRUE(streamerLogged(u"[CLOUD-H264] picture 1 too large for an FLV tag (over 16777215 bytes), dropped"_s));
    EXPECT_TRUE(streamerLogged(u"[CLOUD-H264] picture 2 too large for an FLV tag (over 16777215 bytes), dropped"_s));
    const QList<flvtest::Tag> tags = streamedTags(whole);
    EXPECT_EQ(tags[1].body.mid(13, kSps.size()), kSps);
    const QList<flvtest::Tag> video = videoFrames(tags);
    ASSERT_EQ(video.size(), 3);
    EXPECT_EQ(video[1].body.size(), maxBody);
    EXPECT_EQ(video[1].timestampMs, 40u);
    EXPECT_EQ(video[2].timestampMs, 80u);
    // The SEI of the dropped picture goes with it and must not turn up in the next one.
    EXPECT_EQ(flvtest::videoUnits(video[2].body), (QList<QByteArray>{pSlice()}));
    EXPECT_EQ(streamInPieces(input, [](qsizetype) { return 256 * 1024; }), whole);
}

TEST(H264FlvStreamer, HeldMemoryStaysBounded) {
    const qsizetype piece = 256 * 1024;
    // Returns the highest heldBytes() seen after any single add(), so a peak in the middle of the
    // run counts even if the memory is released later.
    const auto feed = [&](H264FlvStreamer &streamer, const QByteArray &chunk, int count) {
        qint64 most = 0;
        for (int i = 0; i < count; ++i) {
            (void)streamer.add(chunk);
            most = std::max(most, streamer.heldBytes());
        }
        return most;
    };
    {
        // No start code at all: nothing is kept.
        H264FlvStreamer streamer;
        EXPECT_EQ(feed(streamer, QByteArray(piece, char(0xAA)), 256), 0);
        EXPECT_TRUE(streamer.finish().isEmpty());
    }
    {
        // One endless unit: kept only while it could still fit a tag.
        H264FlvStreamer streamer;
        (void)streamer.add(flvtest::annexB({kSps, kPps, streamerIdr(), pSlice()}));
        // The filler has no start code and so extends the last P slice to about 40 MiB, well past
        // the 16 MiB a tag can hold. The amount held may rise to that limit, then has to fall back
        // to a few bytes.
        EXPECT_LE(feed(streamer, QByteArray(piece, char(0xAA)), 160), 16 * 1024 * 1024);
        EXPECT_LE(streamer.heldBytes(), 64);
        // Endless zeros are counted, not kept.
        EXPECT_LE(feed(streamer, QByteArray(piece, '\0'), 64), 64);
        // The output of the earlier add() calls was discarded, so a readable file with one frame
        // must come entirely from finish(). That frame is the 40-byte IDR picture, which was still
        // pending; the endless P picture is not written.
        EXPECT_EQ(videoFrames(streamedTags(streamer.finish())).size(), 1);
    }
}

// ---- Real streams ----

class H264FlvStreamerReal : public ::testing::Test {
protected:
    // GTEST_SKIP in SetUp also keeps the test body from running, so the tests need no check of
    // their own.
    void SetUp() override {
        if (!media::haveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    }
};

TEST_F(H264FlvStreamerReal, RawFilesPlayBackAtTwentyFiveFps) {
    struct Case {
        const char *name;
        QString profile;
        int width, height, frames, keyint, slices, bframes;
        QString rate;
        int cutBeforeUnit;  // -1: none; else the stream starts at this NAL streamerUnit (mid-GOP)
        bool decode;        // B pictures: see the live muxer's test
    };
    const Case cases[] = {
        {"main", u"main"_s, 160, 120, 40, 12, 1, 0, u"25"_s, -1, true},
        {"high", u"high"_s, 176, 144, 30, 10, 1, 0, u"25"_s, -1, true},
        {"slices", u"main"_s, 128, 96, 20, 10, 4, 0, u"25"_s, -1, true},
        {"ntsc", u"high"_s, 96, 64, 45, 15, 1, 0, u"30000/1001"_s, -1, true},
        {"leading", u"main"_s, 160, 120, 30, 10, 1, 0, u"25"_s, 8, true},
        {"bframes", u"high"_s, 160, 120, 30, 10, 1, 2, u"25"_s, -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        media::Encoding e;
        e.width = c.width;
        e.height = c.height;
        e.profile = c.profile;
        e.frames = c.frames;
        e.keyint = c.keyint;
        e.slices = c.slices;
        e.bframes = c.bframes;
        e.rate = c.rate;
        // The leading case relies on this: its cut removes the first parameter sets, and output
        // can only start once they appear again with a later IDR picture.
        e.repeatHeaders = true;
        const QString raw = media::makeRawVideo(u"file_%1.h264"_s.arg(QLatin1StringView(c.name)), e);
        ASSERT_FALSE(raw.isEmpty()) << media::lastError().toStdString();
        QByteArray input = media::readFile(raw);
        int expectedFrames = c.frames;
        if (c.cutBeforeUnit >= 0) {
            // Starts with pictures that refer to an IDR picture that is not there.
            const QList<media::NalSpan> spans = media::scanAnnexB(input);
            input = input.mid(spans[c.cutBeforeUnit].prefix);
            // Holds while the cut lies inside the first group of pictures. What remains of that
            // group has no IDR picture and is not written, so the whole group is lost: 30 - 10 =
            // 20 frames.
            expectedFrames = c.frames - c.keyint;
        }

        qint64 frames = 0;
        const QByteArray whole = streamWhole(input, std::nullopt, &frames);
        EXPECT_EQ(frames, expectedFrames);
        EXPECT_EQ(streamInPieces(input, [](qsizetype) { return 1; }), whole);
        EXPECT_EQ(streamInPieces(input, [](qsizetype i) { return 97 + i % 300; }), whole);

        const QString out = media::workDir() + u"/file_%1.flv"_s.arg(QLatin1StringView(c.name));
        ASSERT_TRUE(media::writeFile(out, whole));
        const media::Probe p = media::probe(out);
        ASSERT_TRUE(p.ok) << p.error.toStdString();
        EXPECT_EQ(p.formatName, u"flv"_s);
        EXPECT_EQ(p.codec, u"h264"_s);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
        EXPECT_EQ(p.frames, expectedFrames);
        // The rate comes from the fixed 40 ms spacing and not from the stream, so the 30000/1001
        // case must report 25/1 as well.
        EXPECT_EQ(p.avgFrameRate, u"25/1"_s);
        if (c.decode) {
            EXPECT_EQ(media::decodeErrors(out), QString());
        }
    }
}

// Cuts at every NAL boundary and a few bytes around it, and corrupted values
// in the parameter sets and the first slice header, of a tiny real stream:
// the output is always framed FLV, the same for any cutting into pieces.
TEST_F(H264FlvStreamerReal, TruncationAndCorruptionSweep) {
    // Only for the duration printed at the end; no time limit is checked.
    QElapsedTimer timer;
    timer.start();
    media::Encoding e;
    e.frames = 6;
    e.keyint = 3;
    e.repeatHeaders = true;
    const QString raw = media::makeRawVideo(u"sweep.h264"_s, e);
    ASSERT_FALSE(raw.isEmpty()) << media::lastError().toStdString();
    const QByteArray stream = media::readFile(raw);
    const QList<media::NalSpan> spans = media::scanAnnexB(stream);

    const auto run = [&](const QByteArray &bytes) {
        const QByteArray whole = streamWhole(bytes);
        EXPECT_EQ(streamInPieces(bytes, [](qsizetype i) { return 1 + i % 11; }), whole);
        // Empty output is a valid result, since a cut or a changed byte can take away the
        // parameter sets or the IDR picture. The comparison above has already been made by then.
        if (whole.isEmpty()) return;
        const flvtest::Stream s = flvtest::read(whole);
        EXPECT_TRUE(s.ok()) << s.error.toStdString();
    };
    // Three bytes to either side of a unit's edges covers cuts inside start codes and inside the
    // first header bytes. Offsets 0 and stream.size() are allowed and give an empty half.
    // Adjoining units can add the same offset twice, which only repeats a run.
    QList<qsizetype> cuts;
    for (const media::NalSpan &s : spans)
        for (const qsizetype at : {s.prefix, s.start, s.end})
            for (qsizetype d = -3; d <= 3; ++d)
                if (at + d >= 0 && at + d <= stream.size()) cuts.append(at + d);
    for (const qsizetype cut : cuts) {
        run(stream.left(cut));
        run(stream.mid(cut));
    }
    // Damage is limited to the first six units to keep the sweep short, because each changed byte
    // value streams the whole head twice.
    const qsizetype keep = spans.size() > 6 ? spans[6].prefix : stream.size();
    const QByteArray head = stream.left(keep);
    for (const media::NalSpan &s : spans) {
        if (s.end > keep || s.type == 6) continue;
        // Parameter sets are damaged over their full length, other units only in their first 8
        // bytes, where the slice header begins.
        const qsizetype last = (s.type == 7 || s.type == 8) ? s.end : std::min(s.end, s.start + 8);
        // The values 0x00 and 0x01 can form new start codes with their neighbours. Flipping the
        // top bit matters most in the second byte of a slice, where it decides whether a new
        // picture starts: 0x88 becomes 0x08, a further slice.
        for (qsizetype at = s.start; at < last; ++at)
            for (const int value : {0x00, 0x01, 0x03, 0xFF, std::uint8_t(stream[at]) ^ 0x80}) {
                // A fresh copy for each value, so exactly one byte differs from the original head.
                QByteArray bad = head;
                bad[at] = char(value);
                run(bad);
            }
    }
    std::printf("sweep took %lld ms\n", static_cast<long long>(timer.elapsed()));
}

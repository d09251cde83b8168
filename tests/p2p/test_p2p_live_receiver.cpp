// Reception of the live receiver on the fake clock: start, reassembly,
// in-order release and its drops, acks, the stall clocks, camera switches and
// stop. The path is a fake that records what the receiver sends.

#include "p2p/p2p_live_receiver.h"

#include "core/app_clock.h"
#include "core/log_buffer.h"
#include "p2p/live_test_link.h"
#include "support/fake_clock.h"
#include "support/media_tools.h"
#include "support/printed_lines.h"

#include <QCoreApplication>
#include <QUrl>
#include <gtest/gtest.h>

#include <set>

using namespace Qt::Literals::StringLiterals;

namespace {

// The detached start coroutine and the test share this. `done` turns true on success and on a
// caught failure alike, so an empty `error` is what tells the two apart.
struct StartState {
    bool done = false;
    QString url;
    QString error;
};

// Coroutine parameters live in the coroutine's frame, so the shared pointer keeps the state alive
// however late the start ends. The receiver is a raw pointer and has to outlive the call. An
// AppException becomes text, so tests can compare it.
QCoro::Task<> receiverDriveStart(P2pLiveReceiver *receiver, std::shared_ptr<StartState> state) {
    try {
        state->url = co_await receiver->start();
    } catch (const AppException &e) {
        state->error = e.message();
    }
    state->done = true;
}

// The flag is set only after stop() has run to its end, which takes clock steps because stop()
// waits between its packets.
QCoro::Task<> receiverDriveStop(P2pLiveReceiver *receiver, std::shared_ptr<bool> done) {
    co_await receiver->stop();
    *done = true;
}

// 64x64 pictures, an IDR every 25, one slice each.
const QList<media::AccessUnit> &receiverClip() { return media::gop25Clip(u"live_rx_gop25.h264"_s); }

// The test and the fake path share one LiveLinkState: tests push packets in with deliver() and
// read what the receiver sent from `sent`. Time moves only when a test advances the clock, so
// packets fed without an advance all arrive at the same instant.
class LiveReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp before the receiver exists, which is why TearDown checks the
        // pointer first.
        if (!media::haveTools()) GTEST_SKIP() << "ffmpeg is not installed";
        LogBuffer::resetForTests();
        // picture() indexes the clip blindly, taking 0 and 25 as key pictures and 1 to 24 as
        // dependent ones, so a clip of another shape has to fail here rather than inside a test.
        ASSERT_EQ(receiverClip().size(), 50) << media::lastError().toStdString();
        ASSERT_TRUE(receiverClip()[0].key);
        ASSERT_TRUE(receiverClip()[25].key);
        ASSERT_FALSE(receiverClip()[1].key);
        receiver = std::make_unique<P2pLiveReceiver>(std::make_unique<FakeLiveLink>(link), u"front"_s);
    }
    void TearDown() override {
        // Tests that end with the receiver running are stopped here; those whose start timed out
        // or that stopped it themselves skip this.
        if (receiver && !receiver->isStopped()) {
            auto done = std::make_shared<bool>(false);
            startDetached(receiverDriveStop(receiver.get(), done));
            // stop() spaces its packets 50 ms apart and cannot finish while the clock stands
            // still. The count bounds the wait, so a stop that hangs does not hang the suite.
            for (int i = 0; i < 3 && !*done; ++i) {
                clock.advance(50);
                settle();
            }
        }
        // This comes after the stop, whose coroutine works on the raw pointer. The clock then
        // moves on, so that work still due within 3 s runs while the clock and the link state
        // exist.
        receiver.reset();
        clock.advance(3000);
        settle();
    }

    static void settle() {
        // Handling one event can post another, for example when a coroutine resumes and then waits
        // again, so the loop is run several times.
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }

    // A key picture, or a picture that needs the ones before it.
    static const QByteArray &picture(bool key, int n = 0) {
        // For key pictures n % 2 picks clip entry 0 or 25. For the others 1 + n % 24 stays within
        // 1 to 24 and so never lands on a key: n = 49972 leaves 4 and gives entry 5.
        return key ? receiverClip()[(n % 2) * 25].bytes : receiverClip()[1 + n % 24].bytes;
    }

    // Feeds the chunks of one frame, leaving out `skip`; returns the count.
    int feedFrame(quint32 seq, bool key, const QByteArray &bytes, const std::set<int> &skip = {}, int epoch = -1,
                  int chunkSize = 100) {
        // Rounds up, so 250 bytes in chunks of 100 make three chunks, the last of 50 bytes. Empty
        // input makes none, and nothing is delivered.
        const int count = int((bytes.size() + chunkSize - 1) / chunkSize);
        for (int i = 0; i < count; ++i) {
            // A skipped chunk still counts in the total that its neighbours announce, and this is
            // how the receiver learns of the gap.
            if (skip.count(i)) continue;
            link->deliver(int(P2pPacketType::lData),
                          lDataPayload(seq, seq * 40, key, quint16(count), quint16(i), bytes.mid(i * chunkSize, chunkSize),
                                       epoch));
        }
        return count;
    }

    // Returns as soon as the start first waits; the result lands in `started` once the test has
    // fed data or moved the clock.
    void beginStart() { startDetached(receiverDriveStart(receiver.get(), started)); }

    // Started, with frame 1 (a key frame) received and written.
    void startRunning(int epoch = -1, quint32 firstSeq = 1) {
        beginStart();
        settle();
        // The key frame does two jobs: it names the codec, without which start() does not return,
        // and it gives later dependent frames something to build on. An epoch of -1 plays a device
        // that sends none.
        feedFrame(firstSeq, true, picture(true), {}, epoch);
        settle();
        ASSERT_TRUE(started->done);
        ASSERT_TRUE(started->error.isEmpty()) << started->error.toStdString();
        ASSERT_EQ(receiver->framesWritten, 1);
    }

    // Gives one inner list per ack, and an ack that asks for nothing stays in as an empty list, so
    // the index tells which ack tick it was. `from` is the size of `sent` noted beforehand.
    QList<QList<std::pair<quint32, int>>> ackEntriesSince(size_t from) const {
        QList<QList<std::pair<quint32, int>>> out;
        for (size_t i = from; i < link->sent.size(); ++i)
            if (link->sent[i].type == P2pPacketType::lAck) out.append(lAckEntries(link->sent[i].payload));
        return out;
    }

    // Members are destroyed in reverse order, so the clock, declared first, outlives the receiver
    // and the link state.
    FakeClock clock;
    std::shared_ptr<LiveLinkState> link = std::make_shared<LiveLinkState>();
    std::unique_ptr<P2pLiveReceiver> receiver;
    std::shared_ptr<StartState> started = std::make_shared<StartState>();
};

TEST_F(LiveReceiverTest, StartRetriesEvery200MsAndTimesOutWithExactlyOneAbort) {
    beginStart();
    settle();
    ASSERT_EQ(link->count(P2pPacketType::start), 1);
    // Steps as long as the retry interval, each followed by settle(), let the coroutine set up its
    // next wait before time moves again. 25 steps of 200 ms make the 5 s after which the start
    // gives up.
    for (int i = 0; i < 25; ++i) {
        clock.advance(200);
        settle();
    }
    ASSERT_TRUE(started->done);
    EXPECT_EQ(started->error, u"start_timeout"_s);
    const auto starts = link->of(P2pPacketType::start);
    // Requests at 0, 200 and so on up to 4800 ms make 25. One more at 5000 ms, the moment of the
    // timeout, is allowed.
    ASSERT_GE(starts.size(), 25u);
    for (size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(starts[i].atMs - starts[i - 1].atMs, 200);
    const auto aborts = link->of(P2pPacketType::abort);
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].payload, QByteArray("\x02", 1));
    EXPECT_TRUE(link->closed);
    EXPECT_TRUE(printed(u"[P2P] live start_timeout cam=front"_s));

    // Five more seconds prove that no retry, ack or second abort is still scheduled after the
    // timeout.
    const size_t before = link->sent.size();
    clock.advance(5000);
    settle();
    EXPECT_EQ(link->sent.size(), before);
    // A later stop does nothing more.
    auto done = std::make_shared<bool>(false);
    startDetached(receiverDriveStop(receiver.get(), done));
    settle();
    EXPECT_TRUE(*done);
    EXPECT_EQ(link->count(P2pPacketType::lStop), 0);
}

// The player's URL names the container, so `start` hands it out only once a
// frame has named the codec: the first chunk of a key frame does, long before
// the frame is complete. Acks go out meanwhile.
struct CodecCase {
    const char *name;
    bool hevc;
    const char *path;
    const char *line;
};

class LiveCodecTest : public LiveReceiverTest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(LiveCodecTest, StartHandsOutTheContainersUrlWithTheFirstChunkThatNamesTheCodec) {
    const CodecCase &c = GetParam();
    const QList<media::AccessUnit> &frames =
        c.hevc ? media::gop25Clip(u"live_rx_gop25.h265"_s, /*hevc=*/true) : receiverClip();
    ASSERT_EQ(frames.size(), 50) << media::lastError().toStdString();
    ASSERT_TRUE(frames[0].key);
    beginStart();
    settle();
    feedFrame(1, false, frames[1].bytes);  // slices only: says nothing of the codec
    settle();
    // Acks go out every 20 ms, so 100 ms brings five, although the start is still waiting for a
    // codec.
    clock.advance(100);
    settle();
    EXPECT_FALSE(started->done);
    EXPECT_EQ(receiver->isHevc(), std::nullopt);
    EXPECT_GE(link->count(P2pPacketType::lAck), 5);

    const QByteArray key = frames[0].bytes;
    // Cuts the key frame into chunks of 10 bytes, rounded up. With more than two of them, the
    // single chunk delivered below cannot complete the frame.
    const int count = int((key.size() + 9) / 10);
    ASSERT_GT(count, 2);
    link->deliver(int(P2pPacketType::lData), lDataPayload(2, 80, true, quint16(count), 0, key.left(10)));
    settle();
    ASSERT_TRUE(started->done);
    EXPECT_TRUE(started->error.isEmpty()) << started->error.toStdString();
    EXPECT_EQ(QUrl(started->url).path(), QString::fromLatin1(c.path));
    EXPECT_EQ(receiver->isHevc(), std::optional(c.hevc));
    // Nothing is written yet: frame 1 depends on a picture that never came, and the key frame has
    // only its first chunk.
    EXPECT_EQ(receiver->framesWritten, 0);
    EXPECT_TRUE(printed(QString::fromLatin1(c.line)));
    EXPECT_TRUE(printed(u"[P2P] live started cam=front url="_s));
}

INSTANTIATE_TEST_SUITE_P(Codecs, LiveCodecTest,
                         ::testing::Values(CodecCase{"H264", false, "/live.flv", "[P2P] live codec=h264"},
                                           CodecCase{"H265", true, "/live.ts", "[P2P] live codec=h265"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LiveReceiverTest, DataThatNeverNamesItsCodecEndsTheStartFiveSecondsLater) {
    beginStart();
    settle();
    // The 300 ms before the first data separate the two clocks: the codec timeout counts from the
    // data, not from the start request. It has not expired 20 ms before its limit and has at the
    // limit.
    clock.advance(300);
    feedFrame(1, false, picture(false));
    settle();
    clock.advance(P2pLiveReceiver::kCodecTimeoutMs - 20);
    settle();
    EXPECT_FALSE(started->done);
    EXPECT_EQ(link->count(P2pPacketType::abort), 0);
    clock.advance(20);
    settle();
    ASSERT_TRUE(started->done);
    EXPECT_EQ(started->error, u"codec_timeout"_s);
    const auto aborts = link->of(P2pPacketType::abort);
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].payload, QByteArray("\x02", 1));
    EXPECT_TRUE(link->closed);
    EXPECT_TRUE(receiver->isStopped());
    EXPECT_TRUE(printed(u"[P2P] live codec_timeout cam=front ok=1"_s));
    EXPECT_FALSE(printed(u"[P2P] live started"_s));
}

TEST_F(LiveReceiverTest, SecondStartFailsAndStopSendsThreeLStopsOnceOnly) {
    startRunning();
    EXPECT_TRUE(started->url.startsWith(u"http://127.0.0.1:"_s)) << started->url.toStdString();
    EXPECT_TRUE(started->url.contains(u"/live.flv?t="_s));
    EXPECT_TRUE(printed(u"[P2P] live started cam=front url="_s));

    // The second caller gets its own state, because `started` holds the first result. Its failure
    // must leave the running reception alone.
    auto second = std::make_shared<StartState>();
    startDetached(receiverDriveStart(receiver.get(), second));
    settle();
    EXPECT_EQ(second->error, u"already_started"_s);
    EXPECT_FALSE(receiver->isStopped());

    auto done = std::make_shared<bool>(false);
    startDetached(receiverDriveStop(receiver.get(), done));
    // The first lStop leaves at once and the others after 50 and 100 ms, so two steps finish the
    // stop.
    for (int i = 0; i < 2; ++i) {
        clock.advance(50);
        settle();
    }
    ASSERT_TRUE(*done);
    const auto stops = link->of(P2pPacketType::lStop);
    ASSERT_EQ(stops.size(), 3u);
    EXPECT_EQ(stops[1].atMs - stops[0].atMs, 50);
    EXPECT_EQ(stops[2].atMs - stops[1].atMs, 50);
    EXPECT_TRUE(link->closed);
    EXPECT_TRUE(printed(u"[P2P] live stopped ok=1 drop=0 skip=0 written=1 rx="_s));

    const size_t before = link->sent.size();
    auto again = std::make_shared<bool>(false);
    // Once stopped, neither another stop nor a camera switch may send anything, yet the second
    // stop() still has to return to its caller.
    startDetached(receiverDriveStop(receiver.get(), again));
    receiver->switchCamera(u"back"_s);
    clock.advance(2000);
    settle();
    EXPECT_TRUE(*again);
    EXPECT_EQ(link->sent.size(), before);
}

TEST_F(LiveReceiverTest, StopEndsItsLStopsEarlyWhenTheSessionCloses) {
    startRunning();
    auto done = std::make_shared<bool>(false);
    startDetached(receiverDriveStop(receiver.get(), done));
    // The first lStop has already gone out when the session closes here. stop() notices at its
    // next step, drops the other two and still finishes.
    link->closed = true;
    clock.advance(50);
    settle();
    clock.advance(50);
    settle();
    EXPECT_TRUE(*done);
    EXPECT_EQ(link->count(P2pPacketType::lStop), 1);
}

struct ReleaseCase {
    const char *name;
    bool thirdSeen;   // frame 3 arrived in part (header known, not a key frame)
    bool fourthKey;
    // `dropped` counts frame 3. `skipped` and `written` are the two possible fates of frame 4,
    // which is complete in every case.
    qint64 dropped, skipped, written;
    const char *dropLine;
};

class LiveReleaseTest : public LiveReceiverTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(LiveReleaseTest, AFrameMissingInTheMiddleHoldsTheOnesBehindItUntilItTimesOut) {
    const ReleaseCase &c = GetParam();
    startRunning();
    const size_t sentBefore = link->sent.size();
    (void)sentBefore;
    feedFrame(2, false, picture(false, 0));
    // 500 bytes make five chunks, and leaving out index 1 gives the "got=4/5" of the log line. If
    // frame 3 is not sent at all, only the jump from 2 to 4 shows that it is missing.
    if (c.thirdSeen) feedFrame(3, false, QByteArray(500, 'z'), {1});
    feedFrame(4, c.fourthKey, picture(c.fourthKey, c.fourthKey ? 1 : 2));
    // Frame 4 is complete but not counted: framesOk rises when a complete frame is released in
    // order, not when its last chunk arrives. It reaches 3 below even where frame 4 is then
    // skipped.
    EXPECT_EQ(receiver->framesOk, 2);
    EXPECT_EQ(receiver->pendingFrames(), 2);  // frame 3 (or its placeholder) and frame 4

    // The hold outlasts 1000 ms and is over 20 ms later. Dropping frame 3 releases frame 4 in the
    // same step, so nothing stays pending.
    clock.advance(1000);
    EXPECT_EQ(receiver->framesDropped, 0);
    clock.advance(20);
    EXPECT_EQ(receiver->framesDropped, c.dropped);
    EXPECT_EQ(receiver->framesOk, 3);
    EXPECT_EQ(receiver->framesSkipped, c.skipped);
    EXPECT_EQ(receiver->framesWritten, 2 + c.written);
    EXPECT_TRUE(printed(QString::fromLatin1(c.dropLine)));
    EXPECT_EQ(receiver->pendingFrames(), 0);
}

// Whether frame 3 was seen changes only the log line: with no chunk received its size is unknown,
// hence "got=0/0". What happens to frame 4 depends on its being a key, because a dependent picture
// cannot be decoded across the gap.
INSTANTIATE_TEST_SUITE_P(
    Cases, LiveReleaseTest,
    ::testing::Values(ReleaseCase{"SeenNonKeyThenKey", true, true, 1, 0, 1, "[P2P] live drop seq=3 timeout got=4/5 key=false"},
                      ReleaseCase{"SeenNonKeyThenNonKey", true, false, 1, 1, 0,
                                  "[P2P] live drop seq=3 timeout got=4/5 key=false"},
                      ReleaseCase{"NeverSeenThenKey", false, true, 1, 0, 1, "[P2P] live drop seq=3 timeout got=0/0"},
                      ReleaseCase{"NeverSeenThenNonKey", false, false, 1, 1, 0, "[P2P] live drop seq=3 timeout got=0/0"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LiveReceiverTest, TwoLaterKeyFramesDropAnIncompleteFrameAtOnce) {
    startRunning();
    feedFrame(2, false, picture(false, 0));
    // Only chunk 0 is missing. The clock stands still throughout this test, so the drop cannot
    // come from the timeout.
    const int chunks = feedFrame(3, false, picture(false, 1), {0});
    ASSERT_GT(chunks, 1);
    feedFrame(4, false, picture(false, 2));
    feedFrame(5, true, picture(true, 1));
    // One complete key frame behind the gap is not enough; the drop comes with the second, frame
    // 7.
    EXPECT_EQ(receiver->framesDropped, 0);
    feedFrame(6, false, picture(false, 3));
    feedFrame(7, true, picture(true, 0));
    EXPECT_EQ(receiver->framesDropped, 1);
    EXPECT_TRUE(printed(u"[P2P] live drop seq=3 gop"_s));
    EXPECT_EQ(receiver->framesSkipped, 1);  // frame 4 waits for a key frame
    // Frames 1 and 2 were written before the gap. Key frame 5 resumes the picture, and 6 and 7
    // follow it.
    EXPECT_EQ(receiver->framesWritten, 2 + 3);
    EXPECT_EQ(receiver->pendingFrames(), 0);
}

TEST_F(LiveReceiverTest, The65thFrameUnderAssemblyEvictsTheOldest) {
    startRunning();
    // Sequences 2 to 65 are 64 frames, each short of its first chunk, and so fill the assembly
    // exactly. Frame 66 then pushes out frame 2, and the number pending stays at 64.
    for (quint32 seq = 2; seq < 2 + 64; ++seq) feedFrame(seq, false, picture(false, 0), {0});
    EXPECT_EQ(receiver->pendingFrames(), 64);
    EXPECT_EQ(receiver->framesDropped, 0);
    feedFrame(66, false, picture(false, 0), {0});
    EXPECT_EQ(receiver->pendingFrames(), 64);
    EXPECT_EQ(receiver->framesDropped, 1);
    EXPECT_TRUE(printed(u"[P2P] live drop seq=2 evict"_s));
}

TEST_F(LiveReceiverTest, AChunkReceivedTwiceCountsAsDuplicateAndChangesNothingElse) {
    startRunning();
    const QByteArray &bytes = picture(false, 0);
    const int count = int((bytes.size() + 99) / 100);
    ASSERT_GT(count, 1);
    const QByteArray first = lDataPayload(2, 80, false, quint16(count), 0, bytes.left(100));
    link->deliver(int(P2pPacketType::lData), first);
    link->deliver(int(P2pPacketType::lData), first);
    EXPECT_EQ(receiver->dupChunks, 1);
    EXPECT_EQ(receiver->framesOk, 1);
    // Delivers all chunks but the one sent twice. The frame completes, which shows that the repeat
    // neither took the place of another chunk nor spoiled the data.
    feedFrame(2, false, bytes, {0});
    EXPECT_EQ(receiver->framesOk, 2);
    EXPECT_EQ(receiver->framesWritten, 2);
    EXPECT_EQ(receiver->dupChunks, 1);
}

TEST_F(LiveReceiverTest, ChunksWithoutAHeaderOrBeyondTheCountAreIgnored) {
    startRunning();
    const QByteArray &bytes = picture(false, 0);
    link->deliver(int(P2pPacketType::lData), lDataPayload(2, 80, false, 0, 0, bytes));   // count 0
    link->deliver(int(P2pPacketType::lData), lDataPayload(2, 80, false, 1, 5, bytes));   // index past count
    link->deliver(int(P2pPacketType::lData), QByteArray(12, '\0'));                      // too short
    EXPECT_EQ(receiver->framesOk, 1);
    // A valid chunk with the same sequence completes frame 2 at once, so the rejected ones left
    // nothing behind, such as a wrong chunk count.
    link->deliver(int(P2pPacketType::lData), lDataPayload(2, 80, false, 1, 0, bytes));
    EXPECT_EQ(receiver->framesOk, 2);
    EXPECT_EQ(receiver->framesWritten, 2);
}

// A device that restarts numbers its frames from the beginning; the picture
// must go on, and chunks of frames released already must not keep the
// stream looking alive.
TEST_F(LiveReceiverTest, ADeviceSequenceRestartResumesThePicture) {
    startRunning(-1, 49971);
    // Sequences 49972 to 50000 are 29 frames; with the first one that makes the 30 written below.
    for (quint32 seq = 49972; seq <= 50000; ++seq) feedFrame(seq, false, picture(false, int(seq)));
    const qint64 writtenBefore = receiver->framesWritten;
    EXPECT_EQ(writtenBefore, 30);

    // The sequence falls from 50000 to 10. The restart begins with a key frame, so it and frames
    // 11 to 19 are all written, ten in total.
    feedFrame(10, true, picture(true, 1));
    EXPECT_TRUE(printed(u"[P2P] live seq restart 50000 -> 10"_s));
    for (quint32 seq = 11; seq < 20; ++seq) feedFrame(seq, false, picture(false, int(seq)));
    EXPECT_EQ(receiver->framesWritten, writtenBefore + 10);

    // A straggler of the old stream forces a second restart; it converges.
    feedFrame(49990, false, picture(false, 0), {0});
    feedFrame(20, true, picture(true, 0));
    for (quint32 seq = 21; seq < 30; ++seq) feedFrame(seq, false, picture(false, int(seq)));
    EXPECT_EQ(printedCount(u"[P2P] live seq restart"_s), 2);
    EXPECT_EQ(receiver->framesWritten, writtenBefore + 20);
    // The straggler's unfinished frame must not remain pending either.
    clock.advance(100);
    EXPECT_EQ(receiver->pendingFrames(), 0);
}

TEST_F(LiveReceiverTest, ChunksOfReleasedFramesDoNotCountAsVideo) {
    startRunning();
    std::vector<qint64> noVideo;
    receiver->onNoVideo = [&](qint64 ms) { noVideo.push_back(ms); };
    // 88 rounds of 250 ms make 22 s, just past the 20 s limit. A chunk of the long released frame
    // 1 arrives in each round and must not reset the video clock.
    for (int i = 0; i < 22 * 4; ++i) {
        link->deliver(int(P2pPacketType::lData), lDataPayload(1, 40, true, 2, 0, "old"));
        clock.advance(250);
    }
    ASSERT_EQ(noVideo.size(), 1u);
    EXPECT_GT(noVideo[0], 20000);
    EXPECT_EQ(receiver->framesOk, 1);
}

TEST_F(LiveReceiverTest, AGapInTheNewestFrameIsAskedForOnlyOnceThreeLaterChunksCameOrItWentQuiet) {
    startRunning();
    // Ack ticks come every 20 ms. Stopping at 30 ms puts the chunks midway between two ticks, so
    // the ages at the following ticks are 10, 30 and 50 ms.
    clock.advance(20);
    clock.advance(10);
    const size_t from = link->sent.size();
    QByteArray bytes(800, 'x');
    for (int k : {0, 1, 5}) link->deliver(int(P2pPacketType::lData), lDataPayload(2, 80, false, 8, quint16(k), bytes.mid(k * 100, 100)));
    clock.advance(10);  // a tick 10 ms after the last chunk
    auto acks = ackEntriesSince(from);
    ASSERT_EQ(acks.size(), 1);
    // Chunk 5 is the highest received. Chunk 2 lies three below it and is asked for; 3 and 4 are
    // closer and may just be late.
    EXPECT_EQ(acks[0], (QList<std::pair<quint32, int>>{{2, 2}}));
    clock.advance(20);  // 30 ms of quiet: not yet
    acks = ackEntriesSince(from);
    ASSERT_EQ(acks.size(), 2);
    EXPECT_TRUE(acks[1].isEmpty());
    clock.advance(20);  // 50 ms of quiet
    acks = ackEntriesSince(from);
    ASSERT_EQ(acks.size(), 3);
    // Quiet releases the remaining gaps below chunk 5. Chunks 6 and 7 are missing too, but nothing
    // after them has arrived, so they are not requested.
    EXPECT_EQ(acks[2], (QList<std::pair<quint32, int>>{{2, 3}, {2, 4}}));
    clock.advance(60);  // chunk 2 was asked for 100 ms ago
    // Three more ticks pass. Chunk 2 is repeated 100 ms after its first request, while 3 and 4,
    // asked for 40 ms later, are not due yet. The requests add up to 1 + 2 + 1 = 4.
    acks = ackEntriesSince(from);
    ASSERT_EQ(acks.size(), 6);
    EXPECT_TRUE(acks[3].isEmpty());
    EXPECT_TRUE(acks[4].isEmpty());
    EXPECT_EQ(acks[5], (QList<std::pair<quint32, int>>{{2, 2}}));
    EXPECT_EQ(receiver->retxRequests, 4);
}

TEST_F(LiveReceiverTest, AnAckCarriesAtMost32EntriesAndTheRestFollowOnTheNextTick) {
    startRunning();
    clock.advance(10);
    const size_t from = link->sent.size();
    // Frame 2 misses 40 chunks; frame 3 is the newest.
    QByteArray chunk(10, 'y');
    // Only index 40 of 41 arrives, so 0 to 39 are missing. Frame 3 makes frame 2 no longer the
    // newest, so its gaps are asked for without the wait.
    link->deliver(int(P2pPacketType::lData), lDataPayload(2, 80, false, 41, 40, chunk));
    link->deliver(int(P2pPacketType::lData), lDataPayload(3, 120, false, 2, 0, chunk));
    clock.advance(10);
    clock.advance(20);
    const auto acks = ackEntriesSince(from);
    ASSERT_EQ(acks.size(), 2);
    // The 40 gaps split into 32 and 8 in ascending order, so the second ack starts at chunk 32. It
    // does not repeat the first 32, which were asked for only 20 ms earlier.
    EXPECT_EQ(acks[0].size(), 32);
    EXPECT_EQ(acks[0].first(), (std::pair<quint32, int>{2, 0}));
    EXPECT_EQ(acks[1].size(), 8);
    EXPECT_EQ(acks[1].first(), (std::pair<quint32, int>{2, 32}));
    const auto last = link->of(P2pPacketType::lAck).back().payload;
    EXPECT_EQ(P2pPayload::be32(last, 0), 3u);  // highest frame sequence
    EXPECT_EQ(lAckBuffered(last), -1);         // no player
}

struct StallCase {
    const char *name;
    qint64 wallJumpMs;  // jump of the wall clock between two stall ticks (0: none)
    bool frozenLine;
    size_t pathLostCalls;
    bool beforeFirstTick = false;  // the jump comes before the first stall tick
};

class LiveStallTest : public LiveReceiverTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(LiveStallTest, SilenceReportsALostPathUnlessTheAppWasFrozen) {
    const StallCase &c = GetParam();
    startRunning();
    std::vector<qint64> lost;
    receiver->onPathLost = [&](qint64 ms) { lost.push_back(ms); };
    // Here no stall tick has run yet, so the freeze has to be recognised from the time since the
    // start: a 3.5 s jump plus the 1 s step.
    if (c.beforeFirstTick) {
        clock.setWallMs(clock.wallMs() + c.wallJumpMs);
        clock.advance(1000);  // the first stall tick, late
        EXPECT_EQ(printed(u"[P2P] live: app was frozen"_s), c.frozenLine);
        EXPECT_EQ(lost.size(), c.pathLostCalls);
        return;
    }
    clock.advance(1000);  // first stall tick
    if (c.wallJumpMs) {
        clock.setWallMs(clock.wallMs() + c.wallJumpMs);
        clock.advance(1000);
    } else {
        // The silent case reaches 5 s. The limit of 3 s has to be exceeded, so the ticks at 4 and
        // 5 s report and the one at 3 s does not, which gives two calls.
        clock.advance(4000);
    }
    EXPECT_EQ(printed(u"[P2P] live: app was frozen"_s), c.frozenLine);
    EXPECT_EQ(lost.size(), c.pathLostCalls);
    for (size_t i = 1; i < lost.size(); ++i) EXPECT_EQ(lost[i] - lost[i - 1], 1000);
    if (!lost.empty()) {
        EXPECT_GT(lost[0], 3000);
    }
}

// A 5 s jump counts as a freeze and suppresses the report. A 40 s jump is too long for that and is
// reported as ordinary silence.
INSTANTIATE_TEST_SUITE_P(Cases, LiveStallTest,
                         ::testing::Values(StallCase{"Silent", 0, false, 2},
                                           StallCase{"FrozenFiveSeconds", 5000, true, 0},
                                           StallCase{"JumpOfFortySecondsIsNoFreeze", 40000, false, 1},
                                           StallCase{"FrozenBeforeTheFirstTick", 3500, true, 0, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LiveReceiverTest, NoVideoForTwentySecondsWhileThePathLivesIsReportedOnce) {
    startRunning();
    std::vector<qint64> noVideo;
    std::vector<qint64> lost;
    receiver->onNoVideo = [&](qint64 ms) { noVideo.push_back(ms); };
    receiver->onPathLost = [&](qint64 ms) { lost.push_back(ms); };
    // A hello every 500 ms keeps the path alive for 30 s without any video. The check runs once a
    // second, so the report comes at most 1 s after the 20 s limit, and the remaining seconds must
    // not repeat it.
    for (int i = 0; i < 60; ++i) {
        link->deliver(int(P2pPacketType::hello), {});
        clock.advance(500);
    }
    ASSERT_EQ(noVideo.size(), 1u);
    EXPECT_GT(noVideo[0], 20000);
    EXPECT_LE(noVideo[0], 21000);
    EXPECT_TRUE(lost.empty());
    EXPECT_TRUE(printed(u"[P2P] live no video for "_s));
}

TEST_F(LiveReceiverTest, ADeviceAbortIsReportedWithItsReasonAndReceptionGoesOn) {
    startRunning();
    std::vector<int> reasons;
    receiver->onPeerAbort = [&](int reason) { reasons.push_back(reason); };
    link->deliver(int(P2pPacketType::abort), QByteArray("\x07", 1));
    // An abort without a payload is reported as reason 0.
    link->deliver(int(P2pPacketType::abort), {});
    EXPECT_EQ(reasons, (std::vector<int>{7, 0}));
    EXPECT_TRUE(printed(u"[P2P] live ABORT reason=7"_s));
    EXPECT_TRUE(printed(u"[P2P] live ABORT reason=0"_s));
    const int acks = link->count(P2pPacketType::lAck);
    clock.advance(100);
    EXPECT_EQ(link->count(P2pPacketType::lAck), acks + 5);
    feedFrame(2, false, picture(false, 0));
    EXPECT_EQ(receiver->framesWritten, 2);
}

TEST_F(LiveReceiverTest, CameraEpochsRunFrom1To63AndRoundAgain) {
    startRunning();
    // Each call starts a new epoch and sends its packet at once, without the clock moving. 64
    // calls are one more than there are epochs.
    for (int i = 0; i < 64; ++i) receiver->switchCamera(i % 2 ? u"back"_s : u"left_pillar"_s);
    const auto cams = link->of(P2pPacketType::cam);
    ASSERT_EQ(cams.size(), 64u);
    for (int i = 0; i < 64; ++i) {
        // The payload is the camera name, a zero byte and the epoch. The 63rd switch carries 63
        // and the 64th goes back to 1, not 0, because 0 is what frames carry before any switch.
        const QByteArray expected = (i % 2 ? "back"_ba : "left_pillar"_ba) + '\0' + char(i < 63 ? i + 1 : 1);
        EXPECT_EQ(cams[size_t(i)].payload, expected) << i;
    }
}

struct CamResendCase {
    const char *name;
    bool epochAware;
    int resends;
    bool notConfirmedLine;
};

class LiveCamResendTest : public LiveReceiverTest, public ::testing::WithParamInterface<CamResendCase> {};

TEST_P(LiveCamResendTest, AnUnconfirmedSwitchIsResentEvery300MsUpToItsLimit) {
    const CamResendCase &c = GetParam();
    // Epoch 0 in the first frame tells the receiver that this device reports epochs; -1 leaves
    // them out.
    startRunning(c.epochAware ? 0 : -1);
    receiver->switchCamera(u"back"_s);
    clock.advance(60);
    clock.advance(60);
    EXPECT_EQ(link->count(P2pPacketType::cam), 3);
    // 20 s is far beyond either limit: 10 resends take about 3 s and 33 about 10 s.
    clock.advance(20000);
    const auto cams = link->of(P2pPacketType::cam);
    EXPECT_EQ(int(cams.size()), 3 + c.resends);
    // Starts at index 4 because the step from the opening three packets to the first resend is not
    // part of the 300 ms rhythm.
    for (size_t i = 4; i < cams.size(); ++i) EXPECT_EQ(cams[i].atMs - cams[i - 1].atMs, 300);
    // Only a device that reports epochs could have confirmed the switch, so only there is the
    // missing confirmation logged.
    EXPECT_EQ(printed(u"[P2P] live CAM back seq=1 NOT confirmed after"_s), c.notConfirmedLine);
}

INSTANTIATE_TEST_SUITE_P(Cases, LiveCamResendTest,
                         ::testing::Values(CamResendCase{"DeviceWithoutEpochs", false, 10, false},
                                           CamResendCase{"DeviceWithEpochs", true, 33, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LiveReceiverTest, TheNewEpochConfirmsTheSwitchAndOldFramesAreSkippedUntilItsKeyFrame) {
    startRunning(0);
    receiver->switchCamera(u"back"_s);
    clock.advance(10);
    // Frames of the old camera keep coming.
    feedFrame(2, false, picture(false, 0), {}, 0);
    // Even a key frame is skipped while it carries the old epoch; otherwise the old camera would
    // come back on screen after the switch.
    feedFrame(3, true, picture(true, 1), {}, 0);
    EXPECT_EQ(receiver->framesSkipped, 2);
    // The new camera's key frame confirms and is written.
    feedFrame(4, true, picture(true, 0), {}, 1);
    EXPECT_TRUE(printed(u"[P2P] live CAM back seq=1 confirmed in 10ms (0 resends)"_s));
    feedFrame(5, false, picture(false, 1), {}, 1);
    EXPECT_EQ(receiver->framesWritten, 1 + 2);
    const int cams = link->count(P2pPacketType::cam);
    // Three seconds would hold several resends at 300 ms. After the confirmation none may follow,
    // nor any packet left over from the opening three.
    clock.advance(3000);
    EXPECT_EQ(link->count(P2pPacketType::cam), cams);
}

}  // namespace

// The player side of the live receiver: /live.flv (H.264 as FLV) and
// /live.ts (H.265 as MPEG-TS) on loopback, with real sockets; reception is
// driven by the test on the fake clock.

#include "p2p/p2p_live_receiver.h"

#include "core/app_clock.h"
#include "core/log_buffer.h"
#include "p2p/live_test_link.h"
#include "support/fake_clock.h"
#include "support/flv_reader.h"
#include "support/media_tools.h"
#include "support/printed_lines.h"
#include "support/ts_reader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>
#include "support/task_runner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// 64x64 pictures, a key picture every 25 with its parameter sets.
const QList<media::AccessUnit> &clipOf(bool hevc) {
    // The clip has 50 pictures, so the key pictures are at index 0 and 25. Tests that need a
    // player to start feed from 25.
    return hevc ? media::gop25Clip(u"live_ep_gop25.h265"_s, true) : media::gop25Clip(u"live_ep_gop25.h264"_s);
}

// The result goes through a shared pointer because the detached task can outlive the function that
// started it. The receiver is a bare pointer and has to live until the task is done. An empty
// string means "not started yet".
QCoro::Task<> driveStart(P2pLiveReceiver *receiver, std::shared_ptr<QString> url) {
    *url = co_await receiver->start();
}

// The flag is set only after stop() has finished, so the caller can drive the clock until then.
QCoro::Task<> driveStop(P2pLiveReceiver *receiver, std::shared_ptr<bool> done) {
    co_await receiver->stop();
    *done = true;
}

// One HTTP client on loopback that keeps everything it receives.
struct Player {
    QTcpSocket socket;
    QByteArray received;
    bool ended = false;

    // The handlers are connected before the connection is opened, so no data or early close is
    // missed. The request is written straight away; Qt keeps it until the connection stands.
    Player(quint16 port, const QByteArray &request) {
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] { received += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [this] { ended = true; });
        socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        socket.write(request);
    }
    // Takes the second word of the first line, so "HTTP/1.1 200 OK" gives 200. It gives 0 while
    // there is no second word, or when that word is no number.
    int status() const {
        const QList<QByteArray> first = received.left(received.indexOf("\r\n")).split(' ');
        return first.size() >= 2 ? first[1].toInt() : 0;
    }
    bool headDone() const { return received.contains("\r\n\r\n"); }
    // Without the blank line yet, this gives everything received so far, so wait for headDone()
    // first.
    QByteArray head() const { return received.left(received.indexOf("\r\n\r\n")); }
    // The chunks of the body so far; `complete` tells whether the data ends
    // on a chunk boundary.
    QList<QByteArray> chunks(bool *wellFormed = nullptr) const {
        // Parses from the start at each call. An unreadable size or a missing line end after the
        // data clears wellFormed; a chunk that is still arriving merely ends the list. Before the
        // head is complete wellFormed isn't written at all, so callers set it to false beforehand.
        QList<QByteArray> out;
        qsizetype at = received.indexOf("\r\n\r\n");
        if (at < 0) return out;
        at += 4;
        bool ok = true;
        while (at < received.size()) {
            const qsizetype eol = received.indexOf("\r\n", at);
            if (eol < 0) break;
            bool hexOk = false;
            // Sizes are hexadecimal: "d" means 13 bytes, and the next chunk begins 13 + 2 bytes
            // after the start of this data.
            const qsizetype size = received.mid(at, eol - at).toLongLong(&hexOk, 16);
            if (!hexOk) {
                ok = false;
                break;
            }
            if (received.size() < eol + 2 + size + 2) break;
            // The closing chunk of size 0 is added too, as an empty entry, so a finished stream
            // has one more entry than it has data chunks.
            out.append(received.mid(eol + 2, size));
            if (received.mid(eol + 2 + size, 2) != "\r\n") ok = false;
            at = eol + 2 + size + 2;
        }
        if (wellFormed) *wellFormed = ok;
        return out;
    }
    QByteArray body() const {
        QByteArray out;
        for (const QByteArray &c : chunks()) out += c;
        return out;
    }
};

// Whatever is passed as extra must be whole header lines, each with its own line end, because the
// blank line that closes the head follows directly.
QByteArray getRequest(const QString &target, const QByteArray &extra = {}, const QByteArray &method = "GET") {
    return method + ' ' + target.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// A receiver fed with H.264 (served as FLV) or H.265 (served as MPEG-TS).
class LiveEndpointBase : public ::testing::Test {
protected:
    // Without the tools the test is skipped before a receiver exists, which is why TearDown checks
    // the pointer. The clip must have all 50 pictures, since the tests index into it by position.
    void SetUp() override {
        if (!media::haveTools()) GTEST_SKIP() << "ffmpeg is not installed";
        LogBuffer::resetForTests();
        ASSERT_EQ(clip().size(), 50) << media::lastError().toStdString();
        // The receiver owns the link object, but its state is shared with the fixture. Through it
        // the tests deliver packets and count the acks sent.
        receiver = std::make_unique<P2pLiveReceiver>(std::make_unique<FakeLiveLink>(link), u"front"_s);
    }
    // Picks the codec, and with it the clip, the path and the container. Each fixture below
    // answers it.
    virtual bool hevc() const = 0;
    const QList<media::AccessUnit> &clip() const { return clipOf(hevc()); }
    QString servedPath() const { return hevc() ? u"/live.ts"_s : u"/live.flv"_s; }
    // Stops the receiver in the regular way if the test hasn't, then destroys it. The clock and
    // the event loop run once more so that timers and events still pending fire while the fixture
    // exists.
    void TearDown() override {
        if (receiver && !receiver->isStopped()) stopReceiver();
        receiver.reset();
        clock.advance(3000);
        QCoreApplication::processEvents();
    }

    // stop() needs the fake clock to move, so this steps it by 50 ms up to three times. A failure
    // here leaves only this helper; the calling test goes on.
    void stopReceiver() {
        auto done = std::make_shared<bool>(false);
        startDetached(driveStop(receiver.get(), done));
        for (int i = 0; i < 3 && !*done; ++i) {
            clock.advance(50);
            QCoreApplication::processEvents();
        }
        ASSERT_TRUE(*done);
    }

    // Starts on a first frame that names the codec but holds no picture and
    // not all the parameter sets (the SPS of H.264, the VPS of H.265), so the
    // muxer has none yet.
    void startWithoutPicture() {
        // Shared with the detached start, which is still waiting for its first frame when this
        // line is passed.
        auto url = std::make_shared<QString>();
        startDetached(driveStart(receiver.get(), url));
        QByteArray first;
        for (const media::NalSpan &unit : media::scanAnnexB(clip()[0].bytes, hevc()))
            if (unit.type == (hevc() ? 32 : 7)) first = clip()[0].bytes.mid(unit.prefix, unit.end - unit.prefix);
        ASSERT_FALSE(first.isEmpty());
        // A single piece, marked as no key picture. Frame times are the sequence number times 40
        // ms throughout, that is 25 pictures a second.
        link->deliver(int(P2pPacketType::lData), lDataPayload(nextSeq, nextSeq * 40, false, 1, 0, first));
        ++nextSeq;
        // Real sockets are involved, so this waits in real time for the URL, which carries the
        // port and the token for later requests.
        ASSERT_TRUE(waitUntil([&] { return !url->isEmpty(); }, 10000));
        const QUrl parsed(*url);
        port = quint16(parsed.port());
        token = QUrlQuery(parsed).queryItemValue(u"t"_s);
        ASSERT_EQ(parsed.path(), servedPath());
        ASSERT_GE(token.size(), 20);
    }

    void feed(quint32 seq, const QByteArray &bytes, bool key, int chunkSize = 1000) {
        // Rounds up: 2500 bytes in pieces of 1000 make 3, the last one of 500. Empty bytes make no
        // piece, so nothing would be delivered.
        const int count = int((bytes.size() + chunkSize - 1) / chunkSize);
        for (int i = 0; i < count; ++i)
            link->deliver(int(P2pPacketType::lData), lDataPayload(seq, seq * 40, key, quint16(count), quint16(i),
                                                                  bytes.mid(qsizetype(i) * chunkSize, chunkSize)));
    }
    // Pictures from..from+n-1 of the clip (round it), as the next frames.
    void feedClip(int from, int n) {
        // Sequence numbers go on rising while the clip index wraps at 50, so frame times stay
        // evenly spaced even when pictures repeat. Index 125, for example, is picture 25 again, a
        // key picture.
        for (int i = 0; i < n; ++i) {
            const media::AccessUnit &au = clip()[(from + i) % 50];
            feed(nextSeq++, au.bytes, au.key);
        }
    }

    QString live() const { return servedPath() + u"?t="_s + token; }
    // Waits for both ends, since the player can see the head at another moment than the receiver
    // takes it as its client. It stays null-free even on a timeout: the failure is recorded and
    // the player is still returned.
    std::unique_ptr<Player> attach() {
        auto player = std::make_unique<Player>(port, getRequest(live()));
        EXPECT_TRUE(waitUntil([&] { return player->headDone() && receiver->hasClient(); }, 10000));
        return player;
    }

    // Declared before the receiver and so destroyed after it, which keeps the fake time in place
    // for as long as the receiver exists.
    FakeClock clock;
    std::shared_ptr<LiveLinkState> link = std::make_shared<LiveLinkState>();
    std::unique_ptr<P2pLiveReceiver> receiver;
    quint16 port = 0;
    QString token;
    quint32 nextSeq = 1;
};

class LiveEndpointFlvTest : public LiveEndpointBase {
protected:
    bool hevc() const override { return false; }
};

class LiveEndpointTsTest : public LiveEndpointBase {
protected:
    bool hevc() const override { return true; }
};

// What holds for both containers runs with either stream.
class LiveEndpointTest : public LiveEndpointBase, public ::testing::WithParamInterface<bool> {
protected:
    // The parameter is true for H.265 as MPEG-TS and false for H.264 as FLV.
    bool hevc() const override { return GetParam(); }
};

// Follows one player from the first chunk to a readable file, then a second one that arrives when
// the parameter sets are known.
TEST_F(LiveEndpointFlvTest, APlayerGetsTheBareHeaderFirstAndThenTheStreamFromAKeyFrame) {
    startWithoutPicture();
    auto player = attach();
    EXPECT_EQ(player->status(), 200);
    const QByteArray head = player->head().toLower();
    EXPECT_TRUE(head.contains("content-type: video/x-flv"));
    EXPECT_TRUE(head.contains("transfer-encoding: chunked"));
    EXPECT_TRUE(head.contains("cache-control: no-cache"));
    ASSERT_TRUE(waitUntil([&] { return player->chunks().size() == 1; }, 10000));
    // The chunk is d, or 13, bytes long: the 9-byte FLV header and the 4-byte size field that
    // comes before the first tag. It must follow the HTTP head directly, with nothing after it
    // yet.
    EXPECT_TRUE(player->received.endsWith("\r\n\r\nd\r\n" + QByteArray::fromHex("464c5601010000000900000000") + "\r\n"));
    EXPECT_TRUE(printed(u"[P2P] live client attached from"_s));
    EXPECT_TRUE(printed(u"config=false"_s));
    // No picture has gone to the player, so there is no fed time, which is different from 0 ms.
    EXPECT_EQ(receiver->clientFedMs(), std::nullopt);

    feedClip(1, 1);  // a non-key frame: nothing for a player that has not started
    // Picture 25 is a key picture, so the stream starts there. Ten pictures bring ten chunks on
    // top of the header chunk.
    feedClip(25, 10);
    ASSERT_TRUE(waitUntil([&] { return player->chunks().size() >= 1 + 10; }, 10000));
    bool wellFormed = false;
    player->chunks(&wellFormed);
    EXPECT_TRUE(wellFormed);
    const flvtest::Stream stream = flvtest::read(player->body());
    ASSERT_TRUE(stream.ok()) << stream.error.toStdString();
    QString error;
    // Turned back into a plain H.264 stream so that an outside tool can count the pictures; ten
    // must come out, without the non-key one sent before.
    const QByteArray annexB = flvtest::toAnnexB(stream.tags, &error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    const QString path = media::workDir() + u"/endpoint_out.h264"_s;
    ASSERT_TRUE(media::writeFile(path, annexB));
    const media::Probe probe = media::probe(path, u"h264"_s);
    EXPECT_EQ(probe.codec, u"h264"_s);
    EXPECT_EQ(probe.frames, 10);
    // Measured from the first picture sent: ten pictures 40 ms apart span nine gaps, or 360 ms.
    EXPECT_EQ(receiver->clientFedMs(), std::optional<qint64>(9 * 40));
    EXPECT_TRUE(printed(u"[P2P] live codec=h264"_s));

    // The next player starts with the whole head in one chunk.
    auto second = attach();
    ASSERT_TRUE(waitUntil([&] { return second->chunks().size() == 1; }, 10000));
    const flvtest::Stream prologue = flvtest::read(second->chunks().first());
    ASSERT_TRUE(prologue.ok()) << prologue.error.toStdString();
    // Script data (type 18) and one video tag (type 9), as FLV defines them. The first player
    // couldn't get these at once because the parameter sets weren't complete when it attached.
    ASSERT_EQ(prologue.tags.size(), 2);
    EXPECT_EQ(prologue.tags[0].type, 18);
    EXPECT_EQ(prologue.tags[1].type, 9);
    EXPECT_TRUE(printed(u"config=true"_s));
}

// H.265 goes out as MPEG-TS, which the player's FFmpeg reads (it reads no
// H.265 in FLV): the program tables first, then the stream from a key frame.
TEST_F(LiveEndpointTsTest, APlayerGetsTheProgramTablesFirstAndThenTheStreamFromAKeyFrame) {
    // The codec is known after this, but the parameter sets are not complete, hence config=false
    // for the first player and config=true for the second.
    startWithoutPicture();
    auto player = attach();
    EXPECT_EQ(player->status(), 200);
    const QByteArray head = player->head().toLower();
    EXPECT_TRUE(head.contains("content-type: video/mp2t"));
    EXPECT_TRUE(head.contains("transfer-encoding: chunked"));
    EXPECT_TRUE(head.contains("cache-control: no-cache"));
    ASSERT_TRUE(waitUntil([&] { return player->chunks().size() == 1; }, 10000));
    const tstest::Stream tables = tstest::read(player->chunks().first());
    ASSERT_TRUE(tables.ok()) << tables.error.toStdString();
    // One packet for each of the two program tables, PAT and PMT. They can go out before any
    // picture because they name only the codec and the PID.
    EXPECT_EQ(tables.packets, 2);
    // 0x24 is the MPEG-TS stream type for H.265. A player picks its decoder by it.
    EXPECT_EQ(tables.streamType, 0x24);
    EXPECT_EQ(tables.videoPid, TsMux::kVideoPid);
    EXPECT_TRUE(printed(u"[P2P] live codec=h265"_s));
    EXPECT_TRUE(printed(u"config=false"_s));
    EXPECT_EQ(receiver->clientFedMs(), std::nullopt);

    feedClip(1, 1);  // a non-key frame: nothing for a player that has not started
    feedClip(25, 10);
    ASSERT_TRUE(waitUntil([&] { return player->chunks().size() >= 1 + 10; }, 10000));
    bool wellFormed = false;
    // Exactly eleven: the tables and one chunk per picture. The non-key picture must have left no
    // chunk.
    EXPECT_EQ(player->chunks(&wellFormed).size(), 1 + 10);
    EXPECT_TRUE(wellFormed);
    const tstest::Stream stream = tstest::read(player->body());
    ASSERT_TRUE(stream.ok()) << stream.error.toStdString();
    ASSERT_EQ(stream.video.size(), 10);
    // The first picture carries the random access flag, which marks a point where decoding can
    // start.
    EXPECT_TRUE(stream.video.first().randomAccess);
    const QString path = media::workDir() + u"/endpoint_out.ts"_s;
    // The body is a complete MPEG-TS file as it stands, so it is probed without conversion.
    ASSERT_TRUE(media::writeFile(path, player->body()));
    const media::Probe probe = media::probe(path);
    ASSERT_TRUE(probe.ok) << probe.error.toStdString();
    EXPECT_EQ(probe.formatName, u"mpegts"_s);
    EXPECT_EQ(probe.codec, u"hevc"_s);
    EXPECT_EQ(probe.width, 64);
    EXPECT_EQ(probe.frames, 10);
    // Decoding would complain if the stream began on a picture that refers to earlier ones, or
    // lacked parameter sets.
    EXPECT_EQ(media::decodeErrors(path), QString());
    EXPECT_EQ(receiver->clientFedMs(), std::optional<qint64>(9 * 40));

    // The next player starts with the program tables in one chunk.
    auto second = attach();
    ASSERT_TRUE(waitUntil([&] { return second->chunks().size() == 1; }, 10000));
    // Exactly two packets, so the late player also gets just the tables and has to wait for the
    // next key picture.
    EXPECT_EQ(second->chunks().first().size(), 2 * TsMux::kPacketSize);
    EXPECT_TRUE(printed(u"config=true"_s));
}

struct RefusedCase {
    // Becomes part of the test name, so it has to be unique and made of letters and digits only.
    const char *name;
    const char *target;  // %1: the token
    // Whole header lines with their line ends, or empty.
    const char *extra;
    const char *method;
    int status;
};

class LiveEndpointRefusalTest : public LiveEndpointBase,
                                public ::testing::WithParamInterface<std::tuple<RefusedCase, bool>> {
protected:
    bool hevc() const override { return std::get<1>(GetParam()); }
};

// A refused request must not cost the attached player its connection. The checks after the refusal
// therefore feed new pictures and look for them at the first player.
TEST_P(LiveEndpointRefusalTest, IsAnsweredWithoutTouchingTheAttachedPlayer) {
    const RefusedCase &c = std::get<0>(GetParam());
    startWithoutPicture();
    auto player = attach();
    // Fills in the token, which differs from run to run, and the two paths, which swap with the
    // codec. One table of cases thus serves both containers.
    const QString target = QString::fromLatin1(c.target)
                               .replace(u"%1"_s, token)
                               .replace(u"%2"_s, servedPath())
                               .replace(u"%3"_s, hevc() ? u"/live.flv"_s : u"/live.ts"_s);
    Player other(port, getRequest(target, c.extra, c.method));
    // The refused connection is closed from the other side, so the end itself is the signal that
    // the answer is complete.
    ASSERT_TRUE(waitUntil([&] { return other.ended; }, 10000));
    EXPECT_EQ(other.status(), c.status);
    EXPECT_TRUE(other.received.toLower().contains("content-length: 0"));
    // The attached player goes on receiving.
    EXPECT_TRUE(receiver->hasClient());
    EXPECT_FALSE(player->ended);
    feedClip(25, 2);
    // The opening chunk and the two pictures make 3.
    ASSERT_TRUE(waitUntil([&] { return player->chunks().size() == 3; }, 10000));
    EXPECT_FALSE(printed(u"replaced by a new player connection"_s));
}

// %1: the token, %2: the served path, %3: the other container's path.
INSTANTIATE_TEST_SUITE_P(
    Cases, LiveEndpointRefusalTest,
    ::testing::Combine(
        ::testing::Values(RefusedCase{"NoToken", "%2?x=%1", "", "GET", 404},
                          RefusedCase{"WrongToken", "%2?t=x%1", "", "GET", 404},
                          RefusedCase{"TokenWithOrigin", "%2?t=%1", "Origin: http://example.invalid\r\n", "GET", 404},
                          RefusedCase{"TokenWithNullOrigin", "%2?t=%1", "Origin: null\r\n", "GET", 404},
                          RefusedCase{"OtherPath", "/other.flv?t=%1", "", "GET", 404},
                          RefusedCase{"OtherContainer", "%3?t=%1", "", "GET", 404},
                          RefusedCase{"OtherMethod", "%2?t=%1", "", "POST", 404}),
        ::testing::Bool()),
    [](const auto &info) {
        // Adds the container to the case name, as in NoTokenH265Ts, since each case runs once per
        // codec and the names must differ.
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "H265Ts" : "H264Flv");
    });

// Once a player is fully attached, a new valid request takes its place. This differs from a
// request that comes while another is still attaching, which is refused in the next test.
TEST_P(LiveEndpointTest, ANewPlayerReplacesTheCurrentOne) {
    startWithoutPicture();
    auto first = attach();
    auto second = std::make_unique<Player>(port, getRequest(live()));
    // Both events are needed: the old connection has to close and the new one has to get its head,
    // in whichever order they are seen.
    ASSERT_TRUE(waitUntil([&] { return first->ended && second->headDone(); }, 10000));
    EXPECT_EQ(second->status(), 200);
    EXPECT_TRUE(printed(u"[P2P] live client detached (replaced by a new player connection)"_s));
    ASSERT_TRUE(waitUntil([&] { return receiver->hasClient(); }, 10000));
    feedClip(25, 1);
    // The opening chunk and one key picture, which shows that the stream now goes to the new
    // player.
    ASSERT_TRUE(waitUntil([&] { return second->chunks().size() == 2; }, 10000));
}

TEST_P(LiveEndpointTest, ASecondRequestWhileOneIsAttachingGets409) {
    startWithoutPicture();
    // Both requests are waiting before the loop runs, so the second is read
    // while the first one's head has not left yet.
    Player first(port, getRequest(live()));
    Player second(port, getRequest(live()));
    ASSERT_TRUE(waitUntil([&] { return first.headDone() && second.headDone(); }, 10000));
    // Which of the two connections is read first isn't fixed, so the test asks for one 200 and one
    // 409 in any order.
    const QList<int> statuses{first.status(), second.status()};
    EXPECT_TRUE(statuses.contains(200));
    EXPECT_TRUE(statuses.contains(409)) << statuses[0] << " " << statuses[1];
    EXPECT_TRUE(printed(u"[P2P] live second client refused (409, another one is attaching)"_s));
}

TEST_P(LiveEndpointTest, AtTeardownThePlayerReadsTheLastChunkAndThenTheEnd) {
    startWithoutPicture();
    auto player = attach();
    feedClip(25, 3);
    // All three pictures are in before the stop, so the count after it can only grow by the
    // closing chunk.
    ASSERT_TRUE(waitUntil([&] { return player->chunks().size() == 4; }, 10000));
    stopReceiver();
    ASSERT_TRUE(waitUntil([&] { return player->ended; }, 10000));
    // The line end of the last data chunk, then the zero chunk that ends a chunked body. A player
    // can tell from it that the stream is over and wasn't cut off.
    EXPECT_TRUE(player->received.endsWith("\r\n0\r\n\r\n"));
    bool wellFormed = false;
    EXPECT_EQ(player->chunks(&wellFormed).size(), 5);  // the last one is empty
    EXPECT_TRUE(wellFormed);
    // The endpoint is gone with the receiver.
    QTcpSocket late;
    late.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    EXPECT_FALSE(late.waitForConnected(2000) && late.waitForReadyRead(500));
}

// Destroying the receiver directly is the abrupt way out: the connection must still close, and the
// log gives its own reason. TearDown then finds no receiver and skips the stop.
TEST_P(LiveEndpointTest, AReceiverDestroyedWithoutStopCutsItsPlayer) {
    startWithoutPicture();
    auto player = attach();
    receiver.reset();
    ASSERT_TRUE(waitUntil([&] { return player->ended; }, 10000));
    EXPECT_TRUE(printed(u"[P2P] live client detached (receiver destroyed)"_s));
}

TEST_P(LiveEndpointTest, APlayerThatNeverReadsIsDroppedAt16MiBWhileReceptionKeepsItsPace) {
    startWithoutPicture();
    // A raw socket with a small receive buffer that never reads.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Set before connecting, so the receive window is small from the start and the unsent data
    // piles up on the receiver's side.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const QByteArray request = getRequest(live());
    ASSERT_EQ(::send(fd, request.constData(), size_t(request.size()), 0), request.size());
    ASSERT_TRUE(waitUntil([&] { return receiver->hasClient(); }, 10000));

    // Key frames of 1 MiB each: the parameter sets of the clip and a large
    // key picture (an IDR slice of either codec).
    const QByteArray big = clip()[0].bytes + QByteArray::fromHex(hevc() ? "000000012601" : "0000000165") +
                           QByteArray(1 << 20, '\x55');
    // Acks from the start-up are left out of the count below.
    const int acksBefore = link->count(P2pPacketType::lAck);
    int fed = 0;
    // The cap of 60 frames ends the loop if the player is never dropped; hasClient() below then
    // fails.
    for (; fed < 60 && receiver->hasClient(); ++fed) {
        // Large pieces keep this quick: about 18 packets per frame, where the default size would
        // need over a thousand.
        feed(nextSeq++, big, true, 60000);
        clock.advance(40);
        QCoreApplication::processEvents();
    }
    EXPECT_FALSE(receiver->hasClient());
    EXPECT_TRUE(printed(u"[P2P] live client stuck ("_s));
    EXPECT_TRUE(printed(u"[P2P] live client detached (stuck)"_s));
    // At a little over 1 MiB each, sixteen frames are the fewest that can reach 16 MiB. What the
    // system's socket buffers take in can only push the number up.
    EXPECT_GE(fed, 16);
    // Every frame went through and every tick sent its ack.
    EXPECT_EQ(receiver->framesWritten, fed);
    // Each round moves the clock by 40 ms and has to bring two acks, also in the round that drops
    // the player.
    EXPECT_EQ(link->count(P2pPacketType::lAck) - acksBefore, fed * 2);
    ::close(fd);
}

TEST_P(LiveEndpointTest, ThePlayerBufferEstimateFollowsThePositionNotes) {
    startWithoutPicture();
    auto player = attach();
    receiver->notePlayerPos(0);  // before the first key frame: no estimate
    EXPECT_EQ(receiver->playerBufferedMs(), std::nullopt);
    // 101 pictures have 100 gaps of 40 ms, hence 4000 ms fed. The clock stands still meanwhile, so
    // the note at 0 doesn't age.
    feedClip(25, 101);
    ASSERT_EQ(receiver->clientFedMs(), std::optional<qint64>(4000));
    EXPECT_EQ(receiver->playerBufferedMs(), std::optional<qint64>(4000));  // the note at 0 still holds
    receiver->notePlayerPos(-1);  // changes nothing
    EXPECT_EQ(receiver->playerBufferedMs(), std::optional<qint64>(4000));
    receiver->notePlayerPos(2500);
    clock.advance(1000);
    // The position is carried on by the time since the note: 2500 + 1000 = 3500 played, so 4000 -
    // 3500 = 500 ms are left.
    EXPECT_EQ(receiver->playerBufferedMs(), std::optional<qint64>(500));
    // The ack tells the sender the same number.
    EXPECT_EQ(lAckBuffered(link->of(P2pPacketType::lAck).back().payload), 500);
    clock.advance(1000);  // played 4500 of 4000
    // The estimate stops at 0 and doesn't become -500.
    EXPECT_EQ(receiver->playerBufferedMs(), std::optional<qint64>(0));
    // 1000 + 1000 + 3001 = 5001 ms since the note, one past the limit. From there the estimate is
    // unknown, not 0.
    clock.advance(3001);  // the note is older than 5 s
    EXPECT_EQ(receiver->playerBufferedMs(), std::nullopt);

    // A note for a replaced player says nothing about the next one.
    receiver->notePlayerPos(100);
    auto next = attach();
    // Picture 125 wraps to the key picture 25, so the new player really starts. The estimate is
    // then missing because of the note alone and not for want of a fed picture.
    feedClip(125, 1);
    EXPECT_EQ(receiver->playerBufferedMs(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Containers, LiveEndpointTest, ::testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "H265Ts" : "H264Flv"); });

}  // namespace

/*
 * Tests the datagram cipher and the payload parsers and builders against bytes made without them.
 * Helpers in the unnamed namespace play the device: one builds and seals a datagram through the
 * OpenSSL wrapper, the other opens what the client sealed, so a matching mistake in the cipher's
 * own seal and open cannot hide. Both ends share the test key and session number, while a
 * direction byte in the nonce keeps their packets apart. The payload tests need no cipher: they
 * compare parsed fields and built acknowledgements with hand-written hex, including limits,
 * truncation and clamping.
 */
#include "p2p/p2p_packet.h"

#include "support/openssl_aead.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <random>
#include <string>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The four bytes all differ, so a session number written in the wrong byte order shows up in the
// header comparisons.
constexpr std::uint32_t kSession = 0x12345679;

QByteArray qbytes(const Bytes &b) { return QByteArray(reinterpret_cast<const char *>(b.data()), qsizetype(b.size())); }
Bytes bytes(QByteArrayView b) { return Bytes(b.begin(), b.end()); }
QByteArray hexBytes(const char *text) { return QByteArray::fromHex(text); }

// Yields the bytes A0 to BF. As no two are alike, a key that is shifted, reversed or cut would not
// pass for the right one.
Bytes testKey() {
    Bytes key(32);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(0xA0 + i);
    return key;
}

// Twelve bytes: the direction, seven zeros, then the sequence number big-endian. Sequence
// 0x01020304 from the device gives 4D, seven zeros, 01 02 03 04. Both directions use one key and
// may reach the same sequence number, so the first byte is what keeps their nonces different.
Bytes nonceFor(std::uint8_t direction, std::uint32_t seq) {
    return {direction, 0, 0, 0, 0, 0, 0, 0, std::uint8_t(seq >> 24), std::uint8_t(seq >> 16), std::uint8_t(seq >> 8),
            std::uint8_t(seq)};
}

// A datagram as the device would send it, sealed by OpenSSL from the
// documented layout, with every header field chosen by the test.
struct DeviceHeader {
    // The defaults form a packet the client accepts, so a test names just the field it wants to
    // spoil, as in {.version = 2}.
    std::uint8_t magic0 = 'Z', magic1 = 'Q', version = 1, type = 4;
    std::uint32_t session = kSession, seq = 1;
    // Goes into the nonce alone and is not written to the header, so the receiver has to know
    // which direction it is listening to.
    std::uint8_t direction = 0x4D;
};

// The 12 header bytes are sent in the clear and also handed to the seal as authenticated data.
// With the 16-byte tag, a payload of n bytes makes a datagram of n + 28 bytes.
QByteArray devicePacket(const DeviceHeader &h, const Bytes &payload) {
    const Bytes header = {h.magic0,
                          h.magic1,
                          h.version,
                          h.type,
                          std::uint8_t(h.session >> 24),
                          std::uint8_t(h.session >> 16),
                          std::uint8_t(h.session >> 8),
                          std::uint8_t(h.session),
                          std::uint8_t(h.seq >> 24),
                          std::uint8_t(h.seq >> 16),
                          std::uint8_t(h.seq >> 8),
                          std::uint8_t(h.seq)};
    return qbytes(header) + qbytes(evp::seal(testKey(), nonceFor(h.direction, h.seq), header, payload));
}

// What the device gets out of a packet the client sealed, or none.
std::optional<Bytes> deviceOpens(const QByteArray &packet) {
    // 12 header bytes plus a 16-byte tag is the least a packet can hold. This must come first,
    // because the header copy and the read at offset 8 below rely on that length.
    if (packet.size() < 28) return std::nullopt;
    const Bytes all = bytes(packet);
    const Bytes header(all.begin(), all.begin() + 12);
    // The sequence number travels in header bytes 8 to 11, and the nonce cannot be rebuilt without
    // it.
    const std::uint32_t seq = P2pPayload::be32(packet, 8);
    Bytes plaintext;
    // 0x41 is the direction of packets the client seals, against 0x4D for the device's. A client
    // that used the wrong one would fail here.
    if (!evp::open(testKey(), nonceFor(0x41, seq), header, Bytes(all.begin() + 12, all.end()), plaintext))
        return std::nullopt;
    return plaintext;
}

TEST(P2pCipherTest, KeyMustBe32Bytes) {
    for (int size : {0, 16, 31, 33, 64}) {
        try {
            P2pCipher cipher(QByteArray(size, 'k'), kSession);
            // Reached only if the constructor did not throw, so a wrong size that is accepted
            // fails the test instead of passing silently.
            ADD_FAILURE() << "accepted a key of " << size << " bytes";
        } catch (const P2pArgumentError &e) {
            EXPECT_EQ(e.message(), u"key must be 32 bytes"_s) << size;
        }
    }
    EXPECT_NO_THROW(P2pCipher(QByteArray(32, 'k'), kSession));
}

// The counter holds the last number used: it starts at 0, and each successful seal raises it
// before writing, so the first packet carries 1.
TEST(P2pCipherTest, SealNumbersFromOneAndWritesTheHeader) {
    P2pCipher cipher(qbytes(testKey()), kSession);
    EXPECT_EQ(cipher.sendSeq(), 0u);

    const std::optional<QByteArray> hello = cipher.seal(P2pPacketType::hello, p2pEmpty());
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->size(), 28);
    // Read as 5a51 magic, 01 version, 01 type, 12345679 session, 00000001 sequence.
    EXPECT_EQ(hello->left(12), hexBytes("5a5101011234567900000001"));

    const QByteArray payload = "live ack payload...";
    const std::optional<QByteArray> ack = cipher.seal(P2pPacketType::lAck, payload);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->size(), payload.size() + 28);
    EXPECT_EQ(ack->left(12), hexBytes("5a51010a1234567900000002"));

    // Only the low 8 bits of the type go on the wire.
    const std::optional<QByteArray> odd = cipher.seal(0x10B, {});
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->left(12), hexBytes("5a51010b1234567900000003"));
    EXPECT_EQ(cipher.sendSeq(), 3u);

    // A refused packet gives an empty optional, which does not equal an empty Bytes, so this
    // proves that the packet opened and not merely that nothing came out.
    EXPECT_EQ(deviceOpens(*hello), Bytes());
    EXPECT_EQ(deviceOpens(*ack), bytes(payload));
    EXPECT_EQ(deviceOpens(*odd), Bytes());
}

TEST(P2pCipherTest, OpensEveryPacketTypeTheDeviceSeals) {
    const P2pCipher cipher(qbytes(testKey()), kSession);
    // A fixed seed gives the same payloads and sequence numbers on each run, so a failure can be
    // repeated.
    std::mt19937 rng(110);
    for (int type = 1; type <= 12; ++type) {
        for (std::size_t len : {0u, 1u, 13u, 1028u}) {
            Bytes payload(len);
            for (std::uint8_t &b : payload) b = std::uint8_t(rng());
            DeviceHeader h;
            h.type = std::uint8_t(type);
            // Sequence numbers jump at random over the 32-bit range; the one cipher must open them
            // in whatever order they come.
            h.seq = rng();
            const QByteArray datagram = devicePacket(h, payload);
            const std::optional<P2pPacket> packet = cipher.open(datagram);
            ASSERT_TRUE(packet) << "type " << type << " length " << len;
            EXPECT_EQ(packet->type, type);
            EXPECT_EQ(packet->seq, h.seq);
            EXPECT_EQ(bytes(packet->payload), payload);
        }
    }
}

// Where a case says "valid tag", the device sealed the altered header itself, so authentication
// would succeed and only the explicit check of magic, version or session can refuse it. The cases
// altered after sealing test the opposite: a plausible header that the tag no longer covers.
TEST(P2pCipherTest, RefusesWhatIsNoAuthenticPacketOfThisSession) {
    const P2pCipher cipher(qbytes(testKey()), kSession);
    const Bytes payload = {1, 2, 3, 4, 5, 6, 7, 8};
    const QByteArray good = devicePacket({}, payload);
    // Shows that the unaltered datagram opens, so each refusal below is due to its one change.
    ASSERT_TRUE(cipher.open(good));

    QByteArray typeChanged = good;
    typeChanged[3] = char(5);
    QByteArray seqChanged = good;
    // Byte 11 is the low byte of the sequence number, changed from 1 to 2. That alters both the
    // authenticated header and the nonce derived from it.
    seqChanged[11] = char(2);
    // Has the same key and session as the receiver, so its packet differs from a device packet by
    // the direction in the nonce: a client must not accept its own datagram sent back to it. It is
    // not const because sealing advances the counter.
    P2pCipher own(qbytes(testKey()), kSession);

    struct Case {
        const char *what;
        QByteArray datagram;
    };
    const std::vector<Case> cases = {
        {"empty", QByteArray()},
        {"27 bytes", devicePacket({}, {}).left(27)},
        {"cut by one byte", good.chopped(1)},
        {"one byte more", good + 'x'},
        {"other magic, valid tag", devicePacket({.magic0 = 'Z', .magic1 = 'R'}, payload)},
        {"magic swapped, valid tag", devicePacket({.magic0 = 'Q', .magic1 = 'Z'}, payload)},
        {"version 2, valid tag", devicePacket({.version = 2}, payload)},
        {"version 0, valid tag", devicePacket({.version = 0}, payload)},
        {"other session, valid tag", devicePacket({.session = kSession + 2}, payload)},
        {"client direction nonce", devicePacket({.direction = 0x41}, payload)},
        {"sealed by the client itself", *own.seal(P2pPacketType::data, qbytes(payload))},
        {"type changed after sealing", typeChanged},
        {"sequence changed after sealing", seqChanged},
        {"garbage", QByteArray(64, char(0x5A))},
    };
    for (const Case &c : cases) EXPECT_FALSE(cipher.open(c.datagram)) << c.what;
    // The datagram is 12 + 8 + 16 = 36 bytes, so this tries the prefixes of 0 to 35 bytes,
    // including those that end inside the header or the tag.
    for (qsizetype cut = 0; cut < good.size(); ++cut) EXPECT_FALSE(cipher.open(good.left(cut))) << "prefix " << cut;

    // Session and header are right here, so the key alone makes the difference.
    const P2pCipher otherKey(QByteArray(32, 'x'), kSession);
    EXPECT_FALSE(otherKey.open(good));
}

TEST(P2pCipherTest, TheSmallestPacketOpensToAnEmptyPayload) {
    const P2pCipher cipher(qbytes(testKey()), kSession);
    const QByteArray datagram = devicePacket({.type = 1}, {});
    ASSERT_EQ(datagram.size(), 28);
    const std::optional<P2pPacket> packet = cipher.open(datagram);
    // An empty payload is a valid result and must stay distinct from the empty optional that means
    // refusal.
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->type, 1);
    EXPECT_TRUE(packet->payload.isEmpty());
}

// Duplicates and reordering are the receivers' business; the cipher opens
// them all, each into a buffer of its own.
TEST(P2pCipherTest, RepeatedAndReorderedPacketsOpen) {
    const P2pCipher cipher(qbytes(testKey()), kSession);
    QByteArray first = devicePacket({.seq = 1}, {1, 1});
    const QByteArray second = devicePacket({.seq = 2}, {2, 2});
    for (const QByteArray &datagram : {second, first, second, first}) EXPECT_TRUE(cipher.open(datagram));
    std::optional<P2pPacket> packet = cipher.open(first);
    ASSERT_TRUE(packet);
    // Overwrites the datagram after opening. A payload that was a view into it would now read as
    // zeros.
    first.fill('\0');
    EXPECT_EQ(packet->payload, QByteArray("\x01\x01"));
}

// Numbering on past 2^32 - 1 would bring back sequence numbers, and with them
// nonces, under the same key: the cipher refuses instead.
TEST(P2pCipherTest, SealingStopsBeforeTheCounterWraps) {
    P2pCipher cipher(qbytes(testKey()), kSession);
    // The next seal uses 0xFFFFFFFE and the one after 0xFFFFFFFF, the last number that can be
    // given out.
    cipher.setSendSeqForTests(0xFFFFFFFD);
    const std::optional<QByteArray> a = cipher.seal(P2pPacketType::lAck, "a");
    const std::optional<QByteArray> b = cipher.seal(P2pPacketType::lAck, "b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(P2pPayload::be32(*a, 8), 0xFFFFFFFEu);
    EXPECT_EQ(P2pPayload::be32(*b, 8), 0xFFFFFFFFu);
    EXPECT_EQ(deviceOpens(*b), Bytes{'b'});
    // Tries twice because a refusal must leave the counter where it is. If it moved on, the second
    // attempt would start again from a low number.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(cipher.seal(P2pPacketType::hello));
        EXPECT_EQ(cipher.sendSeq(), 0xFFFFFFFFu);
    }
}

TEST(P2pPayloadTest, ParsesFileDataFinAndAbort) {
    const QByteArray data = hexBytes("0000012cdeadbeef");
    const std::optional<P2pData> chunk = P2pPayload::parseData(data);
    ASSERT_TRUE(chunk);
    // 0x0000012c is 300: the index is the first four bytes, big-endian.
    EXPECT_EQ(chunk->chunkIndex, 300u);
    EXPECT_EQ(chunk->bytes.toByteArray(), hexBytes("deadbeef"));
    EXPECT_EQ(chunk->bytes.data(), data.constData() + 4);  // a view, not a copy

    // The parsed payload is a temporary that is gone after this statement, so the checks below
    // read the index and the view's length but not the bytes it pointed to.
    const std::optional<P2pData> bare = P2pPayload::parseData(hexBytes("ffffffff"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->chunkIndex, 0xFFFFFFFFu);
    EXPECT_TRUE(bare->bytes.isEmpty());

    EXPECT_EQ(P2pPayload::parseFin(hexBytes("00010000")), 65536u);
    // A byte after the four-byte number is ignored, not treated as an error.
    EXPECT_EQ(P2pPayload::parseFin(hexBytes("0000000700")), 7u);
    EXPECT_EQ(P2pPayload::parseAbort(hexBytes("06")), 6);
    // The code is read as unsigned: ff gives 255, not -1.
    EXPECT_EQ(P2pPayload::parseAbort(hexBytes("ff00")), 255);
    EXPECT_EQ(P2pPayload::parseAbort(QByteArray()), std::nullopt);

    for (qsizetype len = 0; len < 4; ++len) {
        EXPECT_FALSE(P2pPayload::parseData(QByteArray(len, '\1'))) << len;
        EXPECT_FALSE(P2pPayload::parseFin(QByteArray(len, '\1'))) << len;
    }
}

TEST(P2pPayloadTest, ParsesLiveData) {
    struct Case {
        const char *payload;
        bool isKey, hasCamEpoch;
        int camEpoch;
    };
    // The ninth byte packs three values: the top bit says whether an epoch is present, the lowest
    // bit marks a key frame, and the six bits between hold the epoch. 0x8b is 1 000101 1, so epoch
    // 5 and a key frame. 0x7f has all six epoch bits set but not the top bit, so the epoch reads
    // 0.
    const Case cases[] = {
        {"00000007000003e8" "8b" "0003" "0002" "aabb", true, true, 5},
        {"00000007000003e8" "0b" "0003" "0002" "aabb", true, false, 0},
        {"00000007000003e8" "fe" "0003" "0002" "aabb", false, true, 63},
        {"00000007000003e8" "80" "0003" "0002" "aabb", false, true, 0},
        {"00000007000003e8" "7f" "0003" "0002" "aabb", true, false, 0},
    };
    for (const Case &c : cases) {
        const QByteArray payload = hexBytes(c.payload);
        const std::optional<P2pLData> d = P2pPayload::parseLData(payload);
        ASSERT_TRUE(d) << c.payload;
        EXPECT_EQ(d->frameSeq, 7u);
        EXPECT_EQ(d->timestampMs, 1000u);
        EXPECT_EQ(d->isKey, c.isKey) << c.payload;
        EXPECT_EQ(d->hasCamEpoch, c.hasCamEpoch) << c.payload;
        EXPECT_EQ(d->camEpoch, c.camEpoch) << c.payload;
        EXPECT_EQ(d->chunkCount, 3);
        EXPECT_EQ(d->chunkIndex, 2);
        EXPECT_EQ(d->bytes.toByteArray(), hexBytes("aabb"));
        // The fixed part is 4 + 4 + 1 + 2 + 2 = 13 bytes. The bytes that follow are a view, so the
        // payload must outlive the parsed result.
        EXPECT_EQ(d->bytes.data(), payload.constData() + 13);
    }

    const std::optional<P2pLData> bare =
        P2pPayload::parseLData(hexBytes("ffffffff"
                                        "ffffffff"
                                        "01"
                                        "ffff"
                                        "fffe"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->frameSeq, 0xFFFFFFFFu);
    EXPECT_EQ(bare->chunkCount, 65535);
    EXPECT_EQ(bare->chunkIndex, 65534);
    EXPECT_TRUE(bare->bytes.isEmpty());
    // Twelve bytes, one short of the fixed part: the chunk index is cut in half and the whole
    // payload is refused.
    EXPECT_FALSE(
        P2pPayload::parseLData(hexBytes("ffffffff"
                                        "ffffffff"
                                        "01"
                                        "ffff"
                                        "ff")));
}

// Random bytes of every short length: a parser answers exactly when the
// payload holds its fixed part, and its view stays inside the payload.
TEST(P2pPayloadTest, ParsersSurviveGarbage) {
    std::mt19937 rng(9);
    for (int round = 0; round < 200; ++round) {
        QByteArray payload(qsizetype(rng() % 40), Qt::Uninitialized);
        for (char &c : payload) c = char(rng());
        // The view must end exactly where the payload ends, so a parser that drops trailing bytes
        // fails as well as one that reads past them. An empty view at the very end passes.
        const auto inside = [&](QByteArrayView view) {
            return view.data() >= payload.constData() && view.data() + view.size() == payload.constEnd();
        };
        const std::optional<P2pData> data = P2pPayload::parseData(payload);
        EXPECT_EQ(bool(data), payload.size() >= 4);
        if (data) {
            EXPECT_TRUE(inside(data->bytes));
        }
        EXPECT_EQ(bool(P2pPayload::parseFin(payload)), payload.size() >= 4);
        EXPECT_EQ(bool(P2pPayload::parseAbort(payload)), payload.size() >= 1);
        const std::optional<P2pLData> live = P2pPayload::parseLData(payload);
        EXPECT_EQ(bool(live), payload.size() >= 13);
        if (live) {
            EXPECT_TRUE(inside(live->bytes));
            EXPECT_TRUE(live->camEpoch >= 0 && live->camEpoch <= 63);
            if (!live->hasCamEpoch) {
                EXPECT_EQ(live->camEpoch, 0);
            }
        }
    }
}

TEST(P2pPayloadTest, BuildsTheFileAck) {
    // The wire order is not the argument order: 17, 90, 88, the low 32 bits of 0x1ABCDEF01,
    // 0x01020304, then 250 in two bytes. A one-byte count and six bytes for each run follow.
    EXPECT_EQ(P2pPayload::buildAck(17, 250, 0x01020304, {{17, 2}, {40, 65535}}, 90, 0x1ABCDEF01, 88),
              hexBytes("00000011"
                       "0000005a"
                       "00000058"
                       "abcdef01"
                       "01020304"
                       "00fa"
                       "02"
                       "00000011"
                       "0002"
                       "00000028"
                       "ffff"));

    const QByteArray none = P2pPayload::buildAck(0, 0, 0, {}, 0, 0, 0);
    // Without runs the ack is its fixed part alone: five 4-byte fields, one of 2 bytes and the
    // count, 23 bytes in all.
    EXPECT_EQ(none, QByteArray(23, '\0'));

    QList<P2pMissingRun> runs;
    for (std::uint32_t i = 0; i < 70; ++i) runs.append({i * 10, 1});
    const QByteArray capped = P2pPayload::buildAck(0, 0, 0, runs, 700, 0, 0);
    // Of 70 runs the first 64 are written. The count byte must give the number written, not the
    // number passed in, and the last run is number 63, starting at 63 * 10 = 630.
    ASSERT_EQ(capped.size(), 23 + 6 * 64);
    EXPECT_EQ(quint8(capped[22]), 64);
    EXPECT_EQ(P2pPayload::be32(capped, 23 + 6 * 63), 630u);
}

TEST(P2pPayloadTest, BuildsTheLiveAck) {
    // Fixed part of 19 bytes: 6, 12, 4096 and 77 in four bytes each, 9 in two, then the entry
    // count. The trailer after the entries is b1, the buffered time (1200 is 04b0) and 01.
    EXPECT_EQ(P2pPayload::buildLAck(1200, 9, 77, {{5, 0}, {6, 513}}, 6, 4096, 12), hexBytes("00000006"
                                                                                            "0000000c"
                                                                                            "00001000"
                                                                                            "0000004d"
                                                                                            "0009"
                                                                                            "02"
                                                                                            "00000005"
                                                                                            "0000"
                                                                                            "00000006"
                                                                                            "0201"
                                                                                            "b1"
                                                                                            "04b0"
                                                                                            "01"));

    struct Case {
        // No value leaves the trailer out altogether, while 0 still writes one.
        std::optional<std::int64_t> bufferedMs;
        const char *trailer;
    };
    // The buffered time has 16 bits and is clamped, not cut: -5 becomes 0 and 70000 becomes 65535.
    // Plain truncation would turn 70000 into 4464.
    const Case cases[] = {
        {std::nullopt, ""}, {-5, "b1000001"}, {0, "b1000001"}, {65535, "b1ffff01"}, {70000, "b1ffff01"},
    };
    for (const Case &c : cases) {
        const QByteArray ack = P2pPayload::buildLAck(c.bufferedMs, 0, 0, {}, 0, 0, 0);
        EXPECT_EQ(ack, QByteArray(19, '\0') + hexBytes(c.trailer)) << c.trailer;
    }

    QList<P2pMissingChunk> missing;
    for (std::uint32_t i = 0; i < 40; ++i) missing.append({i, i});
    const QByteArray capped = P2pPayload::buildLAck(std::nullopt, 0, 0, missing, 40, 0, 0);
    // This ack keeps 32 entries at most, half the file ack's limit, so entry 31 is the last one
    // written.
    ASSERT_EQ(capped.size(), 19 + 6 * 32);
    EXPECT_EQ(quint8(capped[18]), 32);
    EXPECT_EQ(P2pPayload::be32(capped, 19 + 6 * 31), 31u);
}

TEST(P2pPayloadTest, BuildsTheCameraSwitch) {
    struct Case {
        QString name;
        std::int64_t holdMs;
        int epoch;
        const char *expected;
    };
    // The name is UTF-8, followed by a zero byte and the epoch if that is positive; only its low
    // six bits are sent, so 70 becomes 6. A positive hold adds a byte in units of 100 ms, rounded
    // up and capped at 255: 250 gives 3, 101 gives 2, and 30000 would be 300 and gives ff.
    const Case cases[] = {
        {u"front"_s, 0, 0, "66726f6e74"},
        {u"front"_s, 250, 0, "66726f6e74"},  // no hold byte without an epoch
        {u"front"_s, 250, 5, "66726f6e74" "00" "05" "03"},
        {u"front"_s, 0, 5, "66726f6e74" "00" "05"},
        {u"front"_s, 0, 70, "66726f6e74" "00" "06"},
        {u"back"_s, 1, 63, "6261636b" "00" "3f" "01"},
        {u"back"_s, 100, 1, "6261636b" "00" "01" "01"},
        {u"back"_s, 101, 1, "6261636b" "00" "01" "02"},
        {u"back"_s, 30000, 1, "6261636b" "00" "01" "ff"},
        {u"back"_s, -20, 1, "6261636b" "00" "01"},
        {u"back"_s, 500, -3, "6261636b"},
        {u"前"_s, 0, 2, "e5898d" "00" "02"},
        {QString(), 0, 0, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(P2pPayload::buildCam(c.name, c.holdMs, c.epoch), hexBytes(c.expected))
            << c.name.toStdString() << " " << c.holdMs << " " << c.epoch;
}

}  // namespace

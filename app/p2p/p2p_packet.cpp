/*
 * Seals payloads into datagrams, opens received ones, and encodes and decodes the payload layouts.
 * An outgoing payload is laid out by a P2pPayload builder and handed to P2pCipher::seal, which
 * adds the header and takes the next sequence number. An incoming datagram goes through
 * P2pCipher::open first, and a parser then reads the fields of the decrypted payload. Only the
 * cipher holds state: key, session id and send counter. The parsed data structs are views, so the
 * P2pPacket that owns the payload must outlive them.
 */
#include "p2p/p2p_packet.h"

#include "p2p/chacha20_poly1305.h"

#include <algorithm>
#include <cstring>

using namespace Qt::Literals::StringLiterals;

namespace {

using u8 = std::uint8_t;

// Bytes 0..3 of the header: magic "ZQ" and version.
constexpr u8 kMagic0 = 'Z';
constexpr u8 kMagic1 = 'Q';

void putBe32(u8 *p, std::uint32_t v) {
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

// Takes 64 bits so running totals can be passed as they are; only the low 32 go out, so 2^32 + 5
// is written as 5.
void appendBe32(QByteArray &out, std::uint64_t v) {
    u8 b[4];
    putBe32(b, std::uint32_t(v));
    out.append(reinterpret_cast<const char *>(b), 4);
}

void appendBe16(QByteArray &out, std::uint64_t v) {
    out.append(char(u8(v >> 8)));
    out.append(char(u8(v)));
}

// The nonce of one packet: the direction byte, seven zero bytes and the
// sequence number big-endian.
std::array<u8, 12> nonceFor(u8 direction, std::uint32_t seq) {
    std::array<u8, 12> nonce{};
    nonce[0] = direction;
    putBe32(nonce.data() + 8, seq);
    return nonce;
}

const u8 *bytesOf(QByteArrayView v) { return reinterpret_cast<const u8 *>(v.data()); }

}  // namespace

P2pCipher::P2pCipher(const QByteArray &key, std::uint32_t sessionId) : _sessionId(sessionId) {
    // Must precede the copy, which reads 32 bytes from key whatever its length.
    if (key.size() != qsizetype(_key.size())) throw P2pArgumentError(u"key must be 32 bytes"_s);
    std::memcpy(_key.data(), key.constData(), _key.size());
}

P2pCipher::~P2pCipher() {
    // Through a volatile pointer, so the store to a dying object stays.
    volatile std::uint8_t *key = _key.data();
    for (std::size_t i = 0; i < _key.size(); ++i) key[i] = 0;
}

std::optional<QByteArray> P2pCipher::seal(int type, QByteArrayView payload) {
    // At 0xfffffffe one more packet still goes out, numbered 0xffffffff; the call after that
    // returns none.
    if (_sendSeq == 0xffffffffu) return std::nullopt;
    const std::uint32_t seq = _sendSeq + 1;
    QByteArray packet(payload.size() + kOverheadBytes, Qt::Uninitialized);
    u8 *p = reinterpret_cast<u8 *>(packet.data());
    p[0] = kMagic0;
    p[1] = kMagic1;
    p[2] = kVersion;
    p[3] = u8(type);
    putBe32(p + 4, _sessionId);
    putBe32(p + 8, seq);
    const std::array<u8, 12> nonce = nonceFor(sendDirection, seq);
    ChaCha20Poly1305::sealInto(_key.data(), nonce.data(), p, bytesOf(payload), std::size_t(payload.size()), p);
    _sendSeq = seq;
    return packet;
}

std::optional<P2pPacket> P2pCipher::open(QByteArrayView datagram) const {
    // The header reads and the size subtraction below rely on these 28 bytes. A datagram of
    // exactly 28 opens to an empty payload.
    if (datagram.size() < kOverheadBytes) return std::nullopt;
    const u8 *p = bytesOf(datagram);
    if (p[0] != kMagic0 || p[1] != kMagic1 || p[2] != kVersion) return std::nullopt;
    if (P2pPayload::be32(datagram, 4) != _sessionId) return std::nullopt;
    const std::uint32_t seq = P2pPayload::be32(datagram, 8);
    // The receive direction enters the nonce, so a packet sealed by this side and sent back to it
    // fails the tag.
    const std::array<u8, 12> nonce = nonceFor(receiveDirection, seq);
    QByteArray payload(datagram.size() - kOverheadBytes, Qt::Uninitialized);
    if (!ChaCha20Poly1305::openInto(_key.data(), nonce.data(), p, p, std::size_t(datagram.size() - kHeaderBytes),
                                    reinterpret_cast<u8 *>(payload.data())))
        return std::nullopt;
    // The type byte is passed on as it came, so receivers have to expect values that P2pPacketType
    // does not name.
    return P2pPacket{p[3], seq, std::move(payload)};
}

const QByteArray &p2pEmpty() {
    static const QByteArray empty;
    return empty;
}

std::uint32_t P2pPayload::be32(QByteArrayView bytes, qsizetype offset) {
    const u8 *p = bytesOf(bytes) + offset;
    // Widened before shifting: as a promoted int, a first byte of 0x80 or more would be shifted
    // into the sign bit.
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

namespace {
std::uint16_t be16(QByteArrayView bytes, qsizetype offset) {
    const u8 *p = bytesOf(bytes) + offset;
    return std::uint16_t(std::uint16_t(p[0]) << 8 | p[1]);
}
}  // namespace

std::optional<P2pData> P2pPayload::parseData(QByteArrayView payload) {
    // Exactly four bytes pass and give a chunk without data.
    if (payload.size() < 4) return std::nullopt;
    return P2pData{be32(payload, 0), payload.sliced(4)};
}

std::optional<std::uint32_t> P2pPayload::parseFin(QByteArrayView payload) {
    if (payload.size() < 4) return std::nullopt;
    return be32(payload, 0);
}

std::optional<std::uint8_t> P2pPayload::parseAbort(QByteArrayView payload) {
    if (payload.isEmpty()) return std::nullopt;
    return u8(payload[0]);
}

std::optional<P2pLData> P2pPayload::parseLData(QByteArrayView payload) {
    // The fixed part: frame 4, timestamp 4, flags 1, chunk count 2, chunk index 2.
    if (payload.size() < 13) return std::nullopt;
    const u8 flags = u8(payload[8]);
    P2pLData d;
    d.frameSeq = be32(payload, 0);
    d.timestampMs = be32(payload, 4);
    d.isKey = flags & 0x01;
    d.hasCamEpoch = flags & 0x80;
    // Flags 0x8B mean a key frame with epoch 5: bit 0 is set, bit 7 is set, and (0x8B >> 1) & 0x3f
    // is 5. Without bit 7 the middle bits are ignored.
    d.camEpoch = d.hasCamEpoch ? (flags >> 1) & 0x3f : 0;
    d.chunkCount = be16(payload, 9);
    d.chunkIndex = be16(payload, 11);
    d.bytes = payload.sliced(13);
    return d;
}

QByteArray P2pPayload::buildAck(std::uint64_t contiguous, std::int64_t echoDelayMs, std::uint64_t lastSeq,
                                const QList<P2pMissingRun> &missingRuns, std::uint64_t knownEnd,
                                std::uint64_t rxBytes, std::uint64_t rxPackets) {
    // The cap also keeps n within its single count byte. With 100 runs, 64 are written and the ack
    // is 23 + 384 = 407 bytes.
    const qsizetype n = std::min<qsizetype>(missingRuns.size(), kMaxAckRuns);
    QByteArray out;
    out.reserve(23 + 6 * n);
    // The wire order differs from the parameter order, and swapped integers would still compile,
    // so check both when changing either.
    appendBe32(out, contiguous);
    appendBe32(out, knownEnd);
    appendBe32(out, rxPackets);
    appendBe32(out, rxBytes);
    appendBe32(out, lastSeq);
    appendBe16(out, std::uint64_t(echoDelayMs));
    out.append(char(u8(n)));
    for (qsizetype i = 0; i < n; ++i) {
        appendBe32(out, missingRuns[i].firstChunk);
        appendBe16(out, missingRuns[i].length);
    }
    return out;
}

QByteArray P2pPayload::buildLAck(std::optional<std::int64_t> playerBufferedMs, std::int64_t echoDelayMs,
                                 std::uint64_t lastSeq, const QList<P2pMissingChunk> &missing,
                                 std::uint64_t highestFrameSeq, std::uint64_t rxBytes, std::uint64_t rxPackets) {
    const qsizetype n = std::min<qsizetype>(missing.size(), kMaxLAckEntries);
    QByteArray out;
    out.reserve(19 + 6 * n + 4);
    appendBe32(out, highestFrameSeq);
    appendBe32(out, rxPackets);
    appendBe32(out, rxBytes);
    appendBe32(out, lastSeq);
    appendBe16(out, std::uint64_t(echoDelayMs));
    out.append(char(u8(n)));
    for (qsizetype i = 0; i < n; ++i) {
        appendBe32(out, missing[i].frameSeq);
        appendBe16(out, missing[i].chunkIndex);
    }
    // The trailer follows the last entry, so the count byte gives its place: offset 31 with two
    // entries. A known buffer of 0 ms still writes it, unlike an absent value.
    if (playerBufferedMs) {
        out.append(char(0xB1));
        appendBe16(out, std::uint64_t(std::clamp<std::int64_t>(*playerBufferedMs, 0, 65535)));
        out.append(char(0x01));
    }
    return out;
}

QByteArray P2pPayload::buildCam(const QString &cameraName, std::int64_t holdMs, int epoch) {
    QByteArray out = cameraName.toUtf8();
    // Without a positive epoch only the name is sent and holdMs is dropped.
    if (epoch > 0) {
        out.append(char(0x00));
        out.append(char(epoch & 0x3f));
        if (holdMs > 0) {
            // 250 ms becomes 2 + 1 = 3 units; 30,000 ms would be 300 and is clamped to 255.
            const std::int64_t units = holdMs / 100 + (holdMs % 100 != 0 ? 1 : 0);
            out.append(char(u8(std::clamp<std::int64_t>(units, 1, 255))));
        }
    }
    return out;
}

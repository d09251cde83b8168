#pragma once

#include "core/error_guard.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

// The packets of the peer-to-peer link. Every datagram is a 12-byte clear
// header ("ZQ", version 1, type, session id, sequence; integers big-endian)
// followed by the ChaCha20-Poly1305 ciphertext of the payload and its 16-byte
// tag; the header is the associated data, so an altered header fails the tag.

enum class P2pPacketType : std::uint8_t {
    hello = 1,     // both ways, empty: hole-punching probe
    helloAck = 2,  // both ways, empty: answer to hello; also sent when the session locks
    start = 3,     // to the device, empty: begin the file or the live stream
    data = 4,      // from the device: one chunk of the file
    ack = 5,       // to the device: progress and missing chunks of a file
    fin = 6,       // from the device: every chunk has been sent
    done = 7,      // to the device, empty: the client holds the whole file
    abort = 8,     // both ways: ends the transfer, with an optional reason
    lData = 9,     // from the device: one chunk of one video frame
    lAck = 10,     // to the device: progress and missing chunks of the live stream
    cam = 11,      // to the device: camera switch
    lStop = 12,    // to the device, empty: ends the live stream
};

// One authentic packet, as opened.
struct P2pPacket {
    int type = 0;
    std::uint32_t seq = 0;
    QByteArray payload;  // decrypted; a buffer of its own, possibly empty
};

// A bad argument to the peer-to-peer code (a key of the wrong length).
class P2pArgumentError : public AppException {
public:
    using AppException::AppException;
};

// Seals outgoing and opens incoming packets of one session. Sealing and
// opening keep their state on the stack, so a cipher may be used from more
// than one thread as long as sealing itself is not run concurrently (it
// advances the send counter).
class P2pCipher final {
public:
    static constexpr int kHeaderBytes = 12;
    static constexpr int kTagBytes = 16;
    // Header and tag: the length of a packet with an empty payload.
    static constexpr int kOverheadBytes = kHeaderBytes + kTagBytes;
    static constexpr std::uint8_t kVersion = 1;
    // First nonce byte of client-to-device ("A") and device-to-client ("M")
    // packets, so the two directions never share a nonce.
    static constexpr std::uint8_t sendDirection = 0x41;
    static constexpr std::uint8_t receiveDirection = 0x4D;

    // Raises P2pArgumentError "key must be 32 bytes" for any other length.
    P2pCipher(const QByteArray &key, std::uint32_t sessionId);
    ~P2pCipher();
    P2pCipher(const P2pCipher &) = delete;
    P2pCipher &operator=(const P2pCipher &) = delete;

    std::uint32_t sessionId() const { return _sessionId; }
    // Sequence number of the last sealed packet; 0 before the first.
    std::uint32_t sendSeq() const { return _sendSeq; }

    // The complete packet (header, ciphertext, tag) with the next sequence
    // number (the first packet carries 1). Only the low 8 bits of type are
    // written. None, with the counter unchanged, once sequence 2^32 - 1 has
    // been sent: numbering on from 0 would reuse nonces under the same key,
    // which breaks the cipher; the caller reports a failed send.
    std::optional<QByteArray> seal(int type, QByteArrayView payload = {});
    std::optional<QByteArray> seal(P2pPacketType type, QByteArrayView payload = {}) {
        return seal(int(type), payload);
    }

    // The packet, or none when the datagram is not an authentic packet of
    // this session (too short, wrong magic or version, another session id,
    // wrong tag). Nothing is decrypted unless the tag matches. Repeated and
    // reordered packets open like any other. Never raises.
    std::optional<P2pPacket> open(QByteArrayView datagram) const;

    // Puts the send counter where a long session would have taken it.
    void setSendSeqForTests(std::uint32_t seq) { _sendSeq = seq; }

private:
    std::array<std::uint8_t, 32> _key{};
    std::uint32_t _sessionId;
    std::uint32_t _sendSeq = 0;
};

// A shared empty payload (hello and the other empty packets).
const QByteArray &p2pEmpty();

// File data: one chunk of the requested file. bytes views the payload.
struct P2pData {
    std::uint32_t chunkIndex = 0;
    QByteArrayView bytes;
};

// Live data: one chunk of one video frame. bytes views the payload.
struct P2pLData {
    std::uint32_t frameSeq = 0;
    std::uint32_t timestampMs = 0;  // the device's clock
    bool isKey = false;
    bool hasCamEpoch = false;
    int camEpoch = 0;  // 0..63; 0 when absent
    std::uint16_t chunkCount = 0;
    std::uint16_t chunkIndex = 0;
    QByteArrayView bytes;
};

// A run of missing file chunks for the file ack.
struct P2pMissingRun {
    std::uint32_t firstChunk = 0;
    std::uint32_t length = 0;  // 1..65535
};

// One missing chunk of a live frame for the live ack.
struct P2pMissingChunk {
    std::uint32_t frameSeq = 0;
    std::uint32_t chunkIndex = 0;  // 0..65535
};

// Builders of the payloads the client sends and parsers of those it
// receives. The parsers return none for a payload shorter than its fixed
// part; the views they return point into the payload given to them. The
// builders write the low bits of each value; the callers keep the values in
// range (counts and byte totals below 2^32, echo delay and run lengths at most
// 65535).
class P2pPayload final {
public:
    P2pPayload() = delete;

    // Abort reasons the client sends.
    static constexpr std::uint8_t kAbortTimedOut = 1;
    static constexpr std::uint8_t kAbortCancelled = 2;
    static constexpr std::uint8_t kAbortBadSize = 6;

    static constexpr int kMaxAckRuns = 64;
    static constexpr int kMaxLAckEntries = 32;

    // The unsigned 32-bit big-endian integer at offset (which the caller
    // keeps inside bytes).
    static std::uint32_t be32(QByteArrayView bytes, qsizetype offset);

    static std::optional<P2pData> parseData(QByteArrayView payload);
    // The file's chunk count.
    static std::optional<std::uint32_t> parseFin(QByteArrayView payload);
    // The reason byte; none for an empty payload.
    static std::optional<std::uint8_t> parseAbort(QByteArrayView payload);
    static std::optional<P2pLData> parseLData(QByteArrayView payload);

    // File ack, 23 + 6 * n bytes; the first 64 runs are written.
    static QByteArray buildAck(std::uint64_t contiguous, std::int64_t echoDelayMs, std::uint64_t lastSeq,
                               const QList<P2pMissingRun> &missingRuns, std::uint64_t knownEnd,
                               std::uint64_t rxBytes, std::uint64_t rxPackets);
    // Live ack, 19 + 6 * n bytes (the first 32 entries), plus the trailer
    // 0xB1, the buffered time clamped to 0..65535 and 0x01 when the player's
    // buffered time is known.
    static QByteArray buildLAck(std::optional<std::int64_t> playerBufferedMs, std::int64_t echoDelayMs,
                                std::uint64_t lastSeq, const QList<P2pMissingChunk> &missing,
                                std::uint64_t highestFrameSeq, std::uint64_t rxBytes, std::uint64_t rxPackets);
    // Camera switch: the name in UTF-8; with epoch > 0 also 0x00 and the low
    // 6 bits of the epoch, and with holdMs > 0 as well the hold time in
    // 100 ms units, rounded up and clamped to 1..255.
    static QByteArray buildCam(const QString &cameraName, std::int64_t holdMs, int epoch);
};

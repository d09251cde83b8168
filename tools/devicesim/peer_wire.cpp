/*
 * Builds and reads the two kinds of datagram on a session's socket: packets sealed with
 * ChaCha20-Poly1305, and the STUN binding request with its reply. A sealed packet is a 12-byte
 * clear header, ciphertext as long as the payload, and a 16-byte tag that covers both. The header
 * also supplies the sequence number in the nonce, so it must be complete before sealing.
 * PeerCipher numbers the packets and checks the header, and leaves the cryptography to sealWith
 * and openWith, which report failure as an empty array or nullopt.
 */
#include "peer_wire.h"

#include <openssl/evp.h>

#include <memory>

namespace devicesim {

namespace {

constexpr int kHeader = 12;
constexpr int kTag = 16;
// The STUN magic cookie in wire order, the same value that masks the address below as 0x2112A442.
const char kCookie[4] = {'\x21', '\x12', '\xA4', '\x42'};

// The casts to quint8 keep a byte such as 0xA4 from being sign-extended over the higher ones. The
// caller makes sure that four bytes exist at the offset.
quint32 be32(const QByteArray &b, int at) {
    return (quint32(quint8(b[at])) << 24) | (quint32(quint8(b[at + 1])) << 16) | (quint32(quint8(b[at + 2])) << 8) |
           quint32(quint8(b[at + 3]));
}

void putBe32(QByteArray &b, int at, quint32 v) {
    b[at] = char(v >> 24);
    b[at + 1] = char(v >> 16);
    b[at + 2] = char(v >> 8);
    b[at + 3] = char(v);
}

// Direction byte, seven zero bytes, the header's sequence number.
QByteArray nonceFor(char direction, const QByteArray &header) {
    QByteArray n(12, '\0');
    n[0] = direction;
    // Under one key and direction only these four bytes vary, so a sequence number must not be
    // sealed twice: a repeated nonce breaks this cipher.
    for (int i = 0; i < 4; ++i) n[8 + i] = header[8 + i];
    return n;
}

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char *bytes(const QByteArray &b) {
    return reinterpret_cast<const unsigned char *>(b.constData());
}

}  // namespace

// Layout: two marker bytes, version 1, the type, then session id and sequence number, both
// big-endian.
QByteArray peerHeader(quint8 type, quint32 sessionId, quint32 seq) {
    QByteArray h(kHeader, '\0');
    h[0] = 'Z';
    h[1] = 'Q';
    h[2] = 1;
    h[3] = char(type);
    putBe32(h, 4, sessionId);
    putBe32(h, 8, seq);
    return h;
}

QByteArray PeerCipher::sealWith(const QByteArray &key, char direction, const QByteArray &header,
                                 const QByteArray &payload) {
    if (key.size() != 32 || header.size() != kHeader) return {};
    Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    const QByteArray nonce = nonceFor(direction, header);
    QByteArray out = header;
    // A 5-byte payload makes 12 + 5 + 16 = 33 bytes; an empty one, as in a hello, makes 28.
    out.resize(kHeader + payload.size() + kTag);
    auto *cipher = reinterpret_cast<unsigned char *>(out.data()) + kHeader;
    int len = 0;
    // The nonce length is set between choosing the cipher and giving it key and nonce. The update
    // without an output buffer feeds the header in as authenticated but unencrypted data.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(header), kHeader) != 1)
        return {};
    if (!payload.isEmpty() && EVP_EncryptUpdate(ctx.get(), cipher, &len, bytes(payload), int(payload.size())) != 1)
        return {};
    // The tag exists only after the final step, and is written straight behind the ciphertext.
    if (EVP_EncryptFinal_ex(ctx.get(), cipher + payload.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTag, cipher + payload.size()) != 1)
        return {};
    return out;
}

std::optional<QByteArray> PeerCipher::openWith(const QByteArray &key, char direction, const QByteArray &datagram) {
    if (key.size() != 32 || datagram.size() < kHeader + kTag) return std::nullopt;
    const QByteArray header = datagram.left(kHeader);
    // Zero for a 28-byte datagram, which then opens to an empty array, not to nullopt.
    const int n = int(datagram.size()) - kHeader - kTag;
    QByteArray tag = datagram.right(kTag);
    const QByteArray nonce = nonceFor(direction, header);
    Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    QByteArray plain(n, '\0');
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(header), kHeader) != 1)
        return std::nullopt;
    if (n > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(plain.data()), &len,
                                   bytes(datagram) + kHeader, n) != 1)
        return std::nullopt;
    // The expected tag must be in place before the final call, which does the comparing.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTag, tag.data()) != 1) return std::nullopt;
    // Plain bytes of a packet whose tag fails are dropped here, never returned.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(plain.data()) + n, &len) != 1)
        return std::nullopt;
    return plain;
}

PeerCipher::PeerCipher(const QByteArray &key, quint32 sessionId) : _key(key), _sessionId(sessionId) {}

QByteArray PeerCipher::seal(quint8 type, const QByteArray &payload) {
    if (!valid()) return {};
    // Raised before sealing, so the number is spent even if sealing fails and does not come back
    // in a later nonce.
    ++_sendSeq;
    return sealWith(_key, kDeviceDirection, peerHeader(type, _sessionId, _sendSeq), payload);
}

std::optional<PeerPacket> PeerCipher::open(const QByteArray &datagram) const {
    if (!valid() || datagram.size() < kHeader + kTag) return std::nullopt;
    // Cheap tests on clear bytes come first. The type and sequence returned below can be relied on
    // because the tag covers the header too.
    if (datagram[0] != 'Z' || datagram[1] != 'Q' || datagram[2] != 1) return std::nullopt;
    if (be32(datagram, 4) != _sessionId) return std::nullopt;
    std::optional<QByteArray> plain = openWith(_key, kAppDirection, datagram);
    if (!plain) return std::nullopt;
    return PeerPacket{quint8(datagram[3]), _sessionId, be32(datagram, 8), *plain};
}

QByteArray stunBindingRequest(const QByteArray &transactionId) {
    QByteArray r(20, '\0');
    // Type 0x0001, a binding request; the length bytes stay zero because no attributes follow.
    r[1] = 0x01;
    for (int i = 0; i < 4; ++i) r[4 + i] = kCookie[i];
    for (int i = 0; i < 12 && i < transactionId.size(); ++i) r[8 + i] = transactionId[i];
    return r;
}

bool looksLikeStunMessage(const QByteArray &d) {
    // STUN messages start with two zero bits, so the first byte is below 64. A sealed packet
    // starts with 'Z', which is 90.
    return d.size() >= 20 && quint8(d[0]) < 64 && d.mid(4, 4) == QByteArray(kCookie, 4);
}

std::optional<std::pair<QHostAddress, quint16>> stunMappedEndpoint(const QByteArray &d, const QByteArray &tid) {
    // 0x0101 is a binding success, and the transaction id ties it to our own query.
    if (!looksLikeStunMessage(d) || d[0] != 0x01 || d[1] != 0x01 || d.mid(8, 12) != tid) return std::nullopt;
    const int declared = (quint8(d[2]) << 8) | quint8(d[3]);
    // A declared length beyond the datagram is cut to the bytes that arrived.
    const int end = qMin(20 + declared, int(d.size()));
    std::optional<std::pair<QHostAddress, quint16>> plain;
    int at = 20;
    while (at + 4 <= end) {
        const int type = (quint8(d[at]) << 8) | quint8(d[at + 1]);
        const int len = (quint8(d[at + 2]) << 8) | quint8(d[at + 3]);
        if (at + 4 + len > end) break;
        // Family 1 is IPv4; its value is a spare byte, the family, two port bytes and four address
        // bytes.
        if (len >= 8 && d[at + 5] == 1) {
            quint16 port = quint16((quint8(d[at + 6]) << 8) | quint8(d[at + 7]));
            quint32 address = be32(d, at + 8);
            // The XOR form is masked with the cookie: port 5000 (0x1388) travels as 0x329A.
            if (type == 0x0020 || type == 0x8020) {
                port ^= 0x2112;
                address ^= 0x2112A442u;
                return std::make_pair(QHostAddress(address), port);
            }
            // The unmasked form is only a fallback, so the search goes on for an XOR one.
            if (type == 0x0001 && !plain) plain = std::make_pair(QHostAddress(address), port);
        }
        // Values are padded to four bytes: a length of 5 moves on by 4 + 8 = 12. Even an empty
        // attribute moves on by 4, so the loop ends.
        at += 4 + ((len + 3) & ~3);
    }
    return plain;
}

}  // namespace devicesim

// Peer-to-peer datagrams arrive from anyone who can reach the socket, so the
// opening of packets and every payload parser must survive any bytes. The
// input is one datagram: it is opened by a cipher with a fixed key and
// session id (the seeds hold packets sealed under them, so the fuzzer starts
// past the tag check), and the input and any opened payload go through each
// parser. The input also makes a round trip through the AEAD, and one bit of
// that ciphertext flipped must be refused.
#include "p2p/chacha20_poly1305.h"
#include "p2p/p2p_packet.h"

#include <QByteArray>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// A broken promise of the code under test is as much a finding as a crash.
void require(bool ok) {
    if (!ok) std::abort();
}

constexpr std::uint32_t kSession = 0x2468ACE1;

QByteArray fuzzKey() {
    QByteArray key(32, Qt::Uninitialized);
    for (int i = 0; i < 32; ++i) key[i] = char(i * 13 + 7);
    return key;
}

void parsePayload(const QByteArray &payload) {
    if (const std::optional<P2pData> d = P2pPayload::parseData(payload)) {
        require(payload.size() >= 4);
        require(d->bytes.size() == payload.size() - 4 && d->bytes.data() == payload.constData() + 4);
    } else {
        require(payload.size() < 4);
    }
    require(P2pPayload::parseFin(payload).has_value() == (payload.size() >= 4));
    require(P2pPayload::parseAbort(payload).has_value() == !payload.isEmpty());
    if (const std::optional<P2pLData> d = P2pPayload::parseLData(payload)) {
        require(payload.size() >= 13);
        require(d->bytes.size() == payload.size() - 13 && d->bytes.data() == payload.constData() + 13);
        require(d->camEpoch >= 0 && d->camEpoch <= 63 && (d->hasCamEpoch || d->camEpoch == 0));
    } else {
        require(payload.size() < 13);
    }
}

void roundTrip(const std::uint8_t *data, std::size_t size) {
    static const QByteArray key = fuzzKey();
    const auto *k = reinterpret_cast<const std::uint8_t *>(key.constData());
    const std::size_t aadLen = size < 16 ? size : 16;
    const std::span<const std::uint8_t> aad(data, aadLen);
    const std::span<const std::uint8_t> plaintext(data + aadLen, size - aadLen);
    std::uint8_t nonce[12] = {};
    std::vector<std::uint8_t> ct(plaintext.size()), tag(16), back(plaintext.size());
    require(ChaCha20Poly1305::seal({k, 32}, nonce, aad, plaintext, ct, tag));
    require(ChaCha20Poly1305::open({k, 32}, nonce, aad, ct, tag, back));
    require(std::equal(back.begin(), back.end(), plaintext.begin(), plaintext.end()));

    const std::size_t bits = (ct.size() + tag.size()) * 8;
    const std::size_t bit = (size * 2654435761u) % bits;
    std::vector<std::uint8_t> &target = bit / 8 < ct.size() ? ct : tag;
    target[(bit / 8) % target.size()] ^= std::uint8_t(1u << (bit % 8));
    std::vector<std::uint8_t> untouched(back.size(), 0xA5);
    back = untouched;
    require(!ChaCha20Poly1305::open({k, 32}, nonce, aad, ct, tag, back));
    require(back == untouched);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray datagram(reinterpret_cast<const char *>(data), qsizetype(size));
    static const P2pCipher cipher(fuzzKey(), kSession);

    if (const std::optional<P2pPacket> packet = cipher.open(datagram)) {
        require(size >= 28);
        require(packet->payload.size() == datagram.size() - 28);
        require(packet->type == std::uint8_t(datagram[3]));
        require(packet->seq == P2pPayload::be32(datagram, 8));
        parsePayload(packet->payload);
    }
    parsePayload(datagram);
    roundTrip(data, size);
    return 0;
}

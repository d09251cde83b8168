// STUN replies arrive on the same UDP socket as the device's packets, from
// anyone who knows the port, so the quick STUN test and the binding response
// reader must survive any datagram. Each input is one datagram; it is read
// with the transaction id it carries (so the attribute walk is reached) and
// with a fixed one.
#include "p2p/p2p_stun.h"

#include <QByteArray>
#include <QHostAddress>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// A broken promise of the readers is as much a finding as a crash.
void require(bool ok) {
    if (!ok) std::abort();
}

void readWith(const QByteArray &datagram, const QByteArray &tid) {
    const std::optional<P2pStunMapped> mapped = stunParseBindingResponse(datagram, tid);
    if (!mapped) return;
    // Only a binding success response for this transaction carries an answer.
    require(looksLikeStun(datagram));
    require(quint8(datagram[0]) == 0x01 && quint8(datagram[1]) == 0x01);
    require(datagram.mid(8, 12) == tid);
    require(mapped->address.protocol() == QAbstractSocket::IPv4Protocol);
    require(mapped->port >= 0 && mapped->port <= 65535);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray datagram(reinterpret_cast<const char *>(data), qsizetype(size));
    const bool stun = looksLikeStun(datagram);
    require(!stun || (datagram.size() >= 20 && quint8(datagram[0]) < 64));
    // A peer-to-peer packet starts with "ZQ" and is never taken for STUN.
    if (datagram.startsWith("ZQ")) require(!stun);

    if (datagram.size() >= 20) readWith(datagram, datagram.mid(8, 12));
    readWith(datagram, QByteArray(12, '\0'));

    // Our own request is STUN but never an answer.
    const QByteArray tid = datagram.left(12).leftJustified(12, '\0');
    const QByteArray request = stunBindingRequest(tid);
    require(request.size() == 20 && looksLikeStun(request));
    require(!stunParseBindingResponse(request, tid));
    return 0;
}

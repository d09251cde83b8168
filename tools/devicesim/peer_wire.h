#pragma once

// The device's side of the peer-to-peer wire: the sealed packet (12-byte
// clear header "ZQ", version 1, type, session id, sequence; ChaCha20-Poly1305
// over the payload with the header as associated data) and the few bytes of
// STUN the device needs to learn its own public endpoint. Written for the
// stand-in from the description of the wire, with OpenSSL's AEAD, so that a
// fault in the client's own cipher cannot hide behind the same code here.

#include <QByteArray>
#include <QHostAddress>

#include <optional>
#include <utility>

namespace devicesim {

// Packet types as numbered on the wire.
enum PeerType : quint8 {
    kHello = 1,
    kHelloAck = 2,
    kStart = 3,
    kData = 4,
    kAck = 5,
    kFin = 6,
    kDone = 7,
    kAbort = 8,
    kLData = 9,
    kLAck = 10,
    kCam = 11,
    kLStop = 12,
};

struct PeerPacket {
    quint8 type = 0;
    quint32 sessionId = 0;
    quint32 seq = 0;
    QByteArray payload;
};

// One session's cipher as the device holds it: it seals with the direction
// byte "M" (device to app) and opens with "A" (app to device), so a packet
// the device sent can never be mistaken for one the app sent.
class PeerCipher {
public:
    static constexpr char kDeviceDirection = 'M';
    static constexpr char kAppDirection = 'A';

    PeerCipher(const QByteArray &key, quint32 sessionId);
    bool valid() const { return _key.size() == 32; }
    quint32 sessionId() const { return _sessionId; }

    // Seals with the next own sequence number (1 for the first packet).
    QByteArray seal(quint8 type, const QByteArray &payload);
    // None for anything that is not an authentic app packet of this session.
    std::optional<PeerPacket> open(const QByteArray &datagram) const;

    // The AEAD itself, exposed for the packet layout only: `header` is the
    // 12-byte associated data and also fixes the nonce (direction, sequence).
    static QByteArray sealWith(const QByteArray &key, char direction, const QByteArray &header,
                               const QByteArray &payload);
    static std::optional<QByteArray> openWith(const QByteArray &key, char direction, const QByteArray &datagram);

private:
    QByteArray _key;
    quint32 _sessionId = 0;
    quint32 _sendSeq = 0;
};

QByteArray peerHeader(quint8 type, quint32 sessionId, quint32 seq);

// STUN: a binding request without attributes, and the mapped endpoint of a
// binding success response with that transaction id (XOR-MAPPED-ADDRESS
// preferred over MAPPED-ADDRESS), IPv4 only.
QByteArray stunBindingRequest(const QByteArray &transactionId);
bool looksLikeStunMessage(const QByteArray &datagram);
std::optional<std::pair<QHostAddress, quint16>> stunMappedEndpoint(const QByteArray &datagram,
                                                                   const QByteArray &transactionId);

}  // namespace devicesim

/*
 * Lets a test play the far end of a live connection without a network. The fake link keeps its
 * data in a state object shared with the test, so the test reads sent packets there and pushes
 * incoming ones through deliver(), which reaches the receiver by the callback that listen()
 * stored. The free functions at the end build data payloads and read ack payloads byte by byte, so
 * they must stay in step with the receiver's wire format.
 */
#pragma once

// A peer-to-peer path for the live receiver's tests: records what the
// receiver sends and hands it packets the test makes, on the fake clock.

#include "core/app_clock.h"
#include "p2p/p2p_live_receiver.h"
#include "support/media_tools.h"

#include <QByteArray>
#include <QList>

#include <memory>
#include <vector>

struct LiveSent {
    P2pPacketType type;
    QByteArray payload;
    qint64 atMs = 0;
};

struct LiveLinkState {
    std::vector<LiveSent> sent;
    bool closed = false;
    int closeCalls = 0;
    quint32 lastSeq = 0;
    std::function<void(const P2pPacket &)> onPacket;
    std::function<void()> onEnded;

    int count(P2pPacketType type) const {
        int n = 0;
        for (const LiveSent &s : sent) n += s.type == type ? 1 : 0;
        return n;
    }
    std::vector<LiveSent> of(P2pPacketType type) const {
        std::vector<LiveSent> out;
        for (const LiveSent &s : sent)
            if (s.type == type) out.push_back(s);
        return out;
    }
    // The number goes up even when nobody listens, so a packet handed over before listen() or
    // after unlisten() is lost but leaves a gap in the sequence.
    void deliver(int type, const QByteArray &payload) {
        lastSeq += 1;
        if (onPacket) onPacket(P2pPacket{type, lastSeq, payload});
    }
};

class FakeLiveLink final : public P2pLiveLink {
public:
    explicit FakeLiveLink(std::shared_ptr<LiveLinkState> state) : _state(std::move(state)) {}
    bool send(P2pPacketType type, QByteArrayView payload) override {
        if (_state->closed) return false;
        _state->sent.push_back({type, payload.toByteArray(), AppClock::nowMs()});
        return true;
    }
    qint64 echoDelayMs() const override { return 7; }
    quint32 lastSeq() const override { return _state->lastSeq; }
    bool isClosed() const override { return _state->closed; }
    // Closing makes later sends fail but does not run onEnded; a test that wants the receiver told
    // of the end calls that callback itself.
    void close() override {
        _state->closeCalls += 1;
        _state->closed = true;
    }
    void listen(std::function<void(const P2pPacket &)> onPacket, std::function<void()> onEnded) override {
        _state->onPacket = std::move(onPacket);
        _state->onEnded = std::move(onEnded);
    }
    void unlisten() override {
        _state->onPacket = nullptr;
        _state->onEnded = nullptr;
    }

private:
    std::shared_ptr<LiveLinkState> _state;
};

// The payload of one live data chunk: frame sequence, timestamp, flags (key
// bit, camera epoch), chunk count and index, then the bytes.
inline QByteArray lDataPayload(quint32 seq, quint32 timestampMs, bool key, quint16 count, quint16 index,
                               const QByteArray &bytes, int epoch = -1) {
    QByteArray out;
    auto be32 = [&](quint32 v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.append(char((v >> shift) & 0xFF));
    };
    auto be16 = [&](quint16 v) {
        out.append(char(v >> 8));
        out.append(char(v & 0xFF));
    };
    be32(seq);
    be32(timestampMs);
    quint8 flags = key ? 0x01 : 0x00;
    // Bit 7 says an epoch is present and bits 1 to 6 hold its low six bits: a key chunk with epoch
    // 5 gives 0x8B, and epoch 64 wraps to 0.
    if (epoch >= 0) flags |= quint8(0x80 | ((epoch & 0x3F) << 1));
    out.append(char(flags));
    be16(count);
    be16(index);
    out.append(bytes);
    return out;
}

// The entries (frame sequence, chunk index) of a live ack.
inline QList<std::pair<quint32, int>> lAckEntries(const QByteArray &payload) {
    QList<std::pair<quint32, int>> out;
    if (payload.size() < 19) return out;
    const auto *d = reinterpret_cast<const unsigned char *>(payload.constData());
    const int n = d[18];
    // Only whole entries are read: with a count of 2 and 30 bytes, the first ends at 25 and the
    // second would end at 31, so one is returned.
    for (int i = 0; i < n && 19 + 6 * i + 6 <= payload.size(); ++i) {
        const unsigned char *e = d + 19 + 6 * i;
        out.append({quint32(e[0]) << 24 | quint32(e[1]) << 16 | quint32(e[2]) << 8 | e[3], e[4] << 8 | e[5]});
    }
    return out;
}

// The buffered time of a live ack's trailer, or -1 without one.
inline int lAckBuffered(const QByteArray &payload) {
    if (payload.size() < 19) return -1;
    const int n = quint8(payload[18]);
    // With two entries the trailer starts at 31 and needs 35 bytes. The cast to quint8 matters for
    // the marker, since a signed char holding 0xB1 would compare as negative.
    const qsizetype at = 19 + 6 * n;
    if (payload.size() < at + 4 || quint8(payload[at]) != 0xB1) return -1;
    return quint8(payload[at + 1]) << 8 | quint8(payload[at + 2]);
}

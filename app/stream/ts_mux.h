#pragma once

#include "stream/live_stream_clock.h"

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <optional>

// Turns the frames of an H.265 live stream (Annex B access units, each with
// the device's millisecond timestamp) into an MPEG transport stream that a
// player can play as it arrives. FFmpeg 5.1, and so libmpv, reads no H.265
// in FLV, but reads it in MPEG-TS; the frames and their rules are those of
// the live FLV muxer, only the container differs.
//
// One program (number 1) with one video stream (stream type 0x24) on PID
// 0x100, which also carries the PCR; its map on PID 0x1000. Every frame is
// one PES packet that starts with an access unit delimiter, stamped with
// the media clock of the live stream, and whose first TS packet carries the
// PCR. A key frame is preceded by the PAT and PMT and carries the VPS, SPS
// and PPS in band (the stored ones when it brings none of its own), so a
// player can start at any key frame. One per live view; one call at a time.
class TsMux {
public:
    static constexpr int kPacketSize = 188;
    static constexpr int kPmtPid = 0x1000;
    static constexpr int kVideoPid = 0x100;
    static constexpr std::uint8_t kHevcStreamType = 0x24;
    // The presentation time runs this far ahead of the PCR, as a decoder's
    // buffer model expects; players of a live stream go by the PTS alone.
    static constexpr qint64 kPtsLeadMs = 100;

    TsMux() = default;

    // The TS packets for one frame: PAT and PMT first for a key frame, then
    // the frame's PES packet. None when the frame yields nothing: no start
    // code, no picture, or the stream cannot start yet (no key frame with
    // all three parameter sets seen). Never throws for bad input.
    std::optional<QByteArray> onAccessUnit(QByteArrayView bytes, std::uint32_t timestampMs, bool isKey);

    // The head of the stream for a player that joins now: the PAT and the
    // PMT (the player then waits for the next key frame).
    QByteArray prologue();

    // Media time of the latest emitted frame, in milliseconds.
    qint64 lastTimestampMs() const { return _clock.lastMs(); }
    // A key frame with VPS, SPS and PPS has been seen.
    bool parameterSetsKnown() const { return _vps && _sps && _pps; }

    // The CRC of MPEG-2 sections (polynomial 0x04C11DB7, no reflection,
    // starting from all ones).
    static std::uint32_t crc32(QByteArrayView bytes);

private:
    void writePsi(char *&out);

    std::optional<QByteArray> _vps;
    std::optional<QByteArray> _sps;
    std::optional<QByteArray> _pps;
    // Changed parameter sets that no picture has carried yet.
    bool _setsPending = false;
    LiveStreamClock _clock;
    std::uint8_t _patCounter = 0;
    std::uint8_t _pmtCounter = 0;
    std::uint8_t _videoCounter = 0;
};

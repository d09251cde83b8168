#pragma once

#include "stream/live_stream_clock.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

// Picture size and coding of an H.264 sequence parameter set.
struct H264SpsInfo {
    int profile = 0;
    int level = 0;
    int width = 0;
    int height = 0;

    // "H264SpsInfo(profile=100 level=40 1920x1080)", for logs.
    QString toString() const;
    bool operator==(const H264SpsInfo &) const = default;
};

// What the HEVC decoder configuration record needs from an H.265 sequence
// parameter set, and the picture size.
struct H265SpsInfo {
    // general_profile_space .. general_level_idc: RBSP bytes 1 to 12.
    std::array<std::uint8_t, 12> ptl{};
    int maxSubLayersMinus1 = 0;
    bool temporalIdNesting = false;
    int chromaFormatIdc = 0;
    int bitDepthLumaMinus8 = 0;
    int bitDepthChromaMinus8 = 0;
    int width = 0;
    int height = 0;

    // "H265SpsInfo(profile=1 level=93 chroma=1 1920x1080)", for logs.
    QString toString() const;
    bool operator==(const H265SpsInfo &) const = default;
};

// One NAL unit inside an Annex B buffer: start is its header byte, end is
// exclusive and lies before the zero bytes that precede the next start code.
struct NalRange {
    qsizetype start = 0;
    qsizetype end = 0;
    qsizetype size() const { return end - start; }
    bool operator==(const NalRange &) const = default;
};

// Turns the frames of a live stream (Annex B access units of H.264 or H.265,
// each with the device's millisecond timestamp) into FLV tags that a player
// can play as they arrive. One per live view; one call at a time.
class FlvMux {
public:
    FlvMux() = default;

    // The FLV tags for one frame: onMetaData and the sequence header first
    // when the parameter sets changed, then the video tag. None when the
    // frame yields nothing (no start code, nothing to show, the stream cannot
    // start yet, or a frame too large for FLV). Never throws for bad input.
    std::optional<QByteArray> onAccessUnit(QByteArrayView bytes, std::uint32_t timestampMs, bool isKey);

    // The head of the stream for a player that joins now: FLV file header,
    // onMetaData and sequence header stamped with lastTimestampMs(). None
    // while the parameter sets are missing.
    std::optional<QByteArray> prologue() const;

    // FLV time of the latest emitted frame.
    qint64 lastTimestampMs() const { return _clock.lastMs(); }
    // None until a frame decides the codec; then fixed.
    std::optional<bool> isHevc() const { return _isHevc; }
    int width() const { return _width; }
    int height() const { return _height; }
    const std::optional<QByteArray> &sps() const { return _sps; }
    const std::optional<QByteArray> &pps() const { return _pps; }
    const std::optional<QByteArray> &vps() const { return _vps; }
    const std::optional<H265SpsInfo> &spsInfo() const { return _spsInfo; }

    // The HEVC decoder configuration record of the current VPS, SPS and PPS
    // (only meaningful while they are known).
    QByteArray hevcDecoderConfigurationRecord() const;

    // The NAL units of an Annex B buffer, in order.
    static QList<NalRange> splitAnnexB(QByteArrayView bytes);
    // True for H.265, false for H.264, none when no unit tells.
    static std::optional<bool> detectHevcAnnexB(QByteArrayView bytes, const QList<NalRange> &ranges);
    // Both take the whole NAL unit, header bytes included, and never throw.
    static std::optional<H264SpsInfo> parseH264Sps(QByteArrayView nal);
    static std::optional<H265SpsInfo> parseH265Sps(QByteArrayView nal);

    // The RBSP of a NAL unit from `start` on: every 0x03 that follows two or
    // more zero bytes is dropped.
    static QByteArray unescapeRbsp(QByteArrayView nal, qsizetype start);

    // Reads an RBSP most significant bit first. A read past the end or an
    // exp-Golomb code of 32 leading zeros sets failed(); every later read
    // gives 0, so a parser can check once at the end (and in its loops).
    class BitReader {
    public:
        // Keeps its own reference to the bytes, so a temporary is safe to pass.
        explicit BitReader(QByteArray rbsp) : _data(std::move(rbsp)) {}
        std::uint64_t u(int bits);
        void skip(qint64 bits);
        std::uint64_t ue();
        std::int64_t se();
        bool failed() const { return _failed; }
        qint64 position() const { return _pos; }

    private:
        QByteArray _data;
        qint64 _pos = 0;
        bool _failed = false;
    };

private:
    struct FrameScan;
    std::optional<QByteArray> mux(QByteArrayView bytes, const NalRange *ranges, qsizetype count,
                                  std::uint32_t timestampMs, bool isKey);
    bool parameterSetsKnown() const;
    qsizetype sequenceHeaderBodySize() const;
    void writeMetaTag(char *&out, qint64 t) const;
    void writeSequenceHeaderTag(char *&out, qint64 t) const;
    void writeHevcRecord(char *&out) const;

    std::optional<bool> _isHevc;
    std::optional<QByteArray> _sps;
    std::optional<QByteArray> _pps;
    std::optional<QByteArray> _vps;
    std::optional<H265SpsInfo> _spsInfo;
    int _width = 1448;
    int _height = 938;
    LiveStreamClock _clock;
};

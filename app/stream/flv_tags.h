#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>
#include <cstring>
#include <string_view>

// The FLV pieces that the live muxer and the raw-file streamer write alike:
// the file header, the tag framing, the AVC sequence header and the AMF0
// values of onMetaData. Everything writes through a cursor into memory the
// caller sized beforehand, so each output is one allocation.
namespace FlvTags {

constexpr std::uint8_t kVideoTag = 9;
constexpr std::uint8_t kScriptTag = 18;
constexpr qsizetype kFileHeaderSize = 13;
// Tag header (11 bytes) and the previous-tag size after the body (4 bytes).
constexpr qsizetype kTagOverhead = 15;
// The widest body the tag header's 3-byte size field can describe.
constexpr qint64 kMaxBodySize = 0xFFFFFF;
// The widest parameter set a 2-byte length field in a decoder configuration
// record can describe.
constexpr qint64 kMaxParameterSetSize = 0xFFFF;

class Writer {
public:
    explicit Writer(char *out) : _p(out) {}

    char *pos() const { return _p; }
    void u8(std::uint32_t v) { *_p++ = char(v & 0xFF); }
    void u16(std::uint32_t v) {
        u8(v >> 8);
        u8(v);
    }
    void u24(std::uint32_t v) {
        u8(v >> 16);
        u16(v);
    }
    void u32(std::uint32_t v) {
        u16(v >> 16);
        u16(v);
    }
    void bytes(const char *data, qsizetype size) {
        if (size <= 0) return;
        std::memcpy(_p, data, size_t(size));
        _p += size;
    }
    void bytes(QByteArrayView data) { bytes(data.data(), data.size()); }
    void f64(double v);

    // "FLV", version 1, video only, header size 9, first previous-tag size 0.
    void fileHeader();
    // Type, body size, the timestamp's low 24 bits then bits 24 to 31, stream id 0.
    void tagHeader(std::uint8_t type, qsizetype bodySize, std::uint32_t timestampMs);
    // The previous-tag size that follows every body.
    void tagEnd(qsizetype bodySize) { u32(std::uint32_t(bodySize + 11)); }

    // AMF0: a string value (marker 0x02, 16-bit length, bytes).
    void amfString(std::string_view text);
    // AMF0: a property name (16-bit length and bytes) without a marker.
    void amfKey(std::string_view key);
    // AMF0: a property whose value is a number (marker 0x00 and a double).
    void amfKeyNumber(std::string_view key, double value);

    // The body of an AVC sequence header: 0x17, packet type 0, composition
    // time 0, then the decoder configuration record with one SPS and one PPS.
    // The profile, compatibility and level come from SPS bytes 1 to 3; bytes
    // the unit does not have read as 0.
    void avcSequenceHeaderBody(QByteArrayView sps, QByteArrayView pps);

private:
    char *_p;
};

inline qsizetype amfKeyNumberSize(std::string_view key) { return 2 + qsizetype(key.size()) + 1 + 8; }
inline qsizetype avcSequenceHeaderBodySize(QByteArrayView sps, QByteArrayView pps) {
    return 16 + sps.size() + pps.size();
}
// Header, body and previous-tag size of a tag with this body.
inline qsizetype tagSize(qsizetype bodySize) { return kTagOverhead + bodySize; }

}  // namespace FlvTags

/*
 * Serialises FLV framing, AMF0 values and the AVC sequence header in big-endian order. Each call
 * advances the one cursor, so calls must follow the output's byte order, and nothing here checks
 * the remaining room.
 */
#include "stream/flv_tags.h"

#include <bit>

namespace FlvTags {

void Writer::f64(double v) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
    // High half first: 1.0 goes out as 3F F0 and six zero bytes.
    u32(std::uint32_t(bits >> 32));
    u32(std::uint32_t(bits));
}

void Writer::fileHeader() {
    bytes("FLV", 3);
    u8(1);
    u8(0x01);
    u32(9);
    u32(0);
}

void Writer::tagHeader(std::uint8_t type, qsizetype bodySize, std::uint32_t timestampMs) {
    u8(type);
    u24(std::uint32_t(bodySize));
    // A timestamp of 0x01020304 is written as 02 03 04 01.
    u24(timestampMs & 0xFFFFFF);
    u8(timestampMs >> 24);
    u24(0);
}

void Writer::amfString(std::string_view text) {
    u8(0x02);
    u16(std::uint32_t(text.size()));
    bytes(text.data(), qsizetype(text.size()));
}

void Writer::amfKey(std::string_view key) {
    u16(std::uint32_t(key.size()));
    bytes(key.data(), qsizetype(key.size()));
}

void Writer::amfKeyNumber(std::string_view key, double value) {
    amfKey(key);
    u8(0x00);
    f64(value);
}

void Writer::avcSequenceHeaderBody(QByteArrayView sps, QByteArrayView pps) {
    // A parameter set shorter than 4 bytes still goes out as it is; only the
    // three indication bytes that it lacks are written as 0.
    const auto spsByte = [&](qsizetype i) -> std::uint32_t { return i < sps.size() ? std::uint8_t(sps[i]) : 0; };
    u8(0x17);
    u8(0x00);
    u24(0);
    u8(1);
    u8(spsByte(1));
    u8(spsByte(2));
    u8(spsByte(3));
    // The low two bits, 3, declare 4-byte NAL unit lengths in the video tags.
    u8(0xFF);
    u8(0xE1);
    // Only 16 bits are kept, so callers must hold each set to kMaxParameterSetSize.
    u16(std::uint32_t(sps.size()));
    bytes(sps);
    u8(1);
    u16(std::uint32_t(pps.size()));
    bytes(pps);
}

}  // namespace FlvTags

/*
 * Turns an in-memory bitmap into BMP file bytes by putting a 14-byte file header, with the pixel
 * position worked out from the bitmap's own little-endian fields, before an unchanged copy.
 */
#include "platform/dib_bitmap.h"

#include <algorithm>
#include <limits>

namespace {

std::uint32_t le32(const std::uint8_t *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint16_t le16(const std::uint8_t *p) { return std::uint16_t(p[0] | p[1] << 8); }

void putLe32(std::uint8_t *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

constexpr std::uint32_t kBitFields = 3;

}  // namespace

std::uint32_t _dibPixelOffset(const std::uint8_t *dib, std::size_t size) {
    if (!dib || size < 40) return 40;
    const std::uint64_t headerSize = le32(dib);
    const std::uint16_t bitsPerPixel = le16(dib + 14);
    const std::uint32_t compression = le32(dib + 16);
    const std::uint32_t coloursUsed = le32(dib + 32);
    // Bits per pixel come from the clipboard's owner: a shift of 32 or more
    // would be undefined, and such a bitmap has no table.
    const std::uint64_t colours = (bitsPerPixel > 8 || coloursUsed != 0) ? coloursUsed : (1ull << bitsPerPixel);
    // Table entries take 4 bytes: a 40-byte header with 8 bits per pixel and no colour count has
    // 256 entries, so the pixels start at 40 + 1024 = 1064.
    std::uint64_t offset = headerSize + colours * 4;
    // Three 4-byte masks follow a 40-byte header here; longer headers hold them inside, already
    // counted in headerSize.
    if (compression == kBitFields && headerSize == 40) offset += 12;
    // Capped so that bmpFileFromDib can add its 14 header bytes without wrapping 32 bits.
    return std::uint32_t(std::min<std::uint64_t>(offset, std::numeric_limits<std::uint32_t>::max() - 14));
}

std::vector<std::uint8_t> bmpFileFromDib(const std::uint8_t *dib, std::size_t size) {
    if (!dib || size < 1 || size > std::numeric_limits<std::uint32_t>::max() - 14) return {};
    std::vector<std::uint8_t> file(14 + size);
    file[0] = 'B';
    file[1] = 'M';
    putLe32(file.data() + 2, std::uint32_t(size + 14));
    putLe32(file.data() + 6, 0);
    putLe32(file.data() + 10, _dibPixelOffset(dib, size) + 14);
    std::copy(dib, dib + size, file.begin() + 14);
    return file;
}

#pragma once

// Standard C++ only: the Windows clipboard reader includes it.

#include <cstddef>
#include <cstdint>
#include <vector>

// Where the pixels of a device-independent bitmap (a BITMAPINFOHEADER or a
// later header, then its colour table or masks, then the pixels) start,
// counted from the start of the header.
std::uint32_t _dibPixelOffset(const std::uint8_t *dib, std::size_t size);

// The bitmap as the bytes of a BMP file: the 14-byte file header, then the
// bitmap unchanged. Empty when there is no bitmap.
std::vector<std::uint8_t> bmpFileFromDib(const std::uint8_t *dib, std::size_t size);

#pragma once

// The QR reader (zxing-cpp) is a library of its own beside the app library,
// data/libqr_reader.so, opened when a first picture is decoded: loaded and
// relocated with the app library, it held back the first frame by about a
// millisecond, and most sessions decode no picture. It speaks C, so no C++
// object or exception crosses between the two libraries.

#include <cstddef>

extern "C" {
// Called once with the code's text (UTF-8, not terminated) when one is read.
using QrReaderFound = void (*)(void *context, const char *text, std::size_t size);
// Reads a QR code from a picture of 4 bytes per pixel (R, G, B, unused), the
// reader's own options fixed inside. False when it read none or failed.
using QrReaderRead = bool (*)(const unsigned char *pixels, int width, int height, int bytesPerLine, void *context,
                              QrReaderFound found);
}

inline constexpr const char *kQrReaderEntry = "ravo_qr_read";

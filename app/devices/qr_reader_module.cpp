// The QR reader library (data/libqr_reader.so); see qr_reader_module.h.
#include "devices/qr_reader_module.h"

// Text as UTF-8, the form the library moves to.
#define ZX_USE_UTF8
#include <ZXing/DecodeHints.h>
#include <ZXing/ReadBarcode.h>

namespace {

ZXing::DecodeHints readerHints() {
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    hints.setBinarizer(ZXing::Binarizer::LocalAverage);
    // The caller does its own scaling; rotations are left to the reader's
    // finder patterns, which see a QR code at any angle.
    hints.setTryRotate(false);
    hints.setTryDownscale(false);
    return hints;
}

}  // namespace

#if defined(_WIN32)
#define RAVO_QR_READER_EXPORT __declspec(dllexport)
#else
#define RAVO_QR_READER_EXPORT __attribute__((visibility("default")))
#endif

extern "C" RAVO_QR_READER_EXPORT bool ravo_qr_read(const unsigned char *pixels, int width, int height,
                                                   int bytesPerLine, void *context, QrReaderFound found) {
    if (!pixels || width <= 0 || height <= 0 || !found) return false;
    try {
        const ZXing::ImageView view(pixels, width, height, ZXing::ImageFormat::RGBX, bytesPerLine);
        const ZXing::Result result = ZXing::ReadBarcode(view, readerHints());
        if (!result.isValid()) return false;
        const std::string text = result.text();
        found(context, text.data(), text.size());
        return true;
    } catch (...) {
        return false;
    }
}

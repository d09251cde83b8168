/*
 * Turns picture bytes or an image into the text of a QR code, and rates the focus of live frames.
 * Bytes are decoded under a pixel cap, then decodeQrFromImage tries one or more renderings of the
 * image, each passed by _tryDecode to a separately loaded reader module. Live frames get a single
 * attempt to keep the loop quick, and one without a code is measured for sharpness instead.
 * Exceptions in the byte entry points end as an empty result.
 */
#include "devices/qr_image_decoder.h"

#include "core/app_log.h"
#include "core/app_module.h"
#include "devices/qr_reader_module.h"
#include "platform/clipboard_images.h"
#include "platform/image_file_rules.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageReader>
#include <QRegularExpression>

#include <algorithm>

namespace {

// The reader library, opened by the first decode; none, with the reason
// logged once, when it cannot be opened.
QrReaderRead qrReader() {
    // Initialised once even when several worker threads arrive together. A failed load is
    // remembered as well, so later decodes find no reader and do not try again.
    static const QrReaderRead read = [] {
        QString error;
        auto entry = reinterpret_cast<QrReaderRead>(appModuleEntry(QStringLiteral("qr_reader"), kQrReaderEntry, &error));
        if (!entry) appPrint(QStringLiteral("[QRSCAN] 二维码识别模块加载失败: ") + error);
        return entry;
    }();
    return read;
}

// Allocation limit in MB for a reader: room for kMaxImagePixels in 32 bits.
constexpr int kReaderAllocationMb = int(kMaxImagePixels * 4 / (1024 * 1024)) + 16;

bool withinPixelCap(QSize size) {
    // Multiplied in 64 bits, since two large int sides could overflow; isValid has already ruled
    // out negative ones.
    return size.isValid() && quint64(size.width()) * quint64(size.height()) <= kMaxImagePixels;
}

std::optional<QImage> readImage(const QByteArray &bytes) {
    if (bytes.isEmpty()) return std::nullopt;
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAllocationLimit(kReaderAllocationMb);
    const QSize size = reader.size();
    // The size from the header rejects a huge picture before its pixels are decoded. Some formats
    // report no size, so the decoded image is checked again below.
    if (size.isValid() && !withinPixelCap(size)) return std::nullopt;
    QImage image = reader.read();
    if (image.isNull() || !withinPixelCap(image.size())) return std::nullopt;
    return image;
}

// Grey, with the contrast raised by 1.5 about mid-grey.
QImage contrastGrey(const QImage &image) {
    QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    if (grey.isNull()) return grey;
    for (int y = 0; y < grey.height(); ++y) {
        // scanLine detaches shared pixels, so the caller's image stays unchanged even if it was
        // already grey.
        uchar *line = grey.scanLine(y);
        for (int x = 0; x < grey.width(); ++x) {
            const double c = line[x] / 255.0;
            // Mid-grey stays in place and the ends clip: 100 becomes 86, 200 becomes 236, and 42
            // or less becomes 0.
            line[x] = uchar(std::clamp(1.5 * c - 0.25, 0.0, 1.0) * 255.0 + 0.5);
        }
    }
    return grey;
}

}  // namespace

std::function<void(const QImage &)> &qrDecodeAttemptHook() {
    static std::function<void(const QImage &)> hook;
    return hook;
}

std::optional<QString> _tryDecode(const QImage &image) {
    try {
        if (image.isNull()) return std::nullopt;
        if (const auto &hook = qrDecodeAttemptHook()) hook(image);
        const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
        if (rgba.isNull()) return std::nullopt;
        const QrReaderRead read = qrReader();
        if (!read) return std::nullopt;
        QString text;
        const QrReaderFound found = [](void *context, const char *utf8, std::size_t size) {
            *static_cast<QString *>(context) = QString::fromUtf8(utf8, qsizetype(size));
        };
        if (!read(rgba.constBits(), rgba.width(), rgba.height(), int(rgba.bytesPerLine()), &text, found))
            return std::nullopt;
        return text;
    } catch (...) {
        return std::nullopt;
    }
}

// Tries the cheapest rendering first: the image itself, or a copy reduced to kQrDecodeLongSide
// when it is larger. A live frame stops there. A still picture goes on to full size, if it was
// reduced, and last to a contrast-raised version of the smaller image.
std::optional<QString> decodeQrFromImage(const QImage &image, bool live) {
    if (image.isNull()) return std::nullopt;
    const int longSide = std::max(image.width(), image.height());
    std::optional<QImage> scaled;
    if (longSide <= kQrDecodeLongSide) {
        if (auto text = _tryDecode(image)) return text;
    } else {
        QImage copy = image.height() > image.width() ? image.scaledToHeight(kQrDecodeLongSide)
                                                     : image.scaledToWidth(kQrDecodeLongSide);
        if (!copy.isNull()) {
            scaled = copy;
            if (auto text = _tryDecode(copy)) return text;
        }
    }
    if (live) return std::nullopt;
    if (longSide > kQrDecodeLongSide) {
        if (auto text = _tryDecode(image)) return text;
    }
    return _tryDecode(contrastGrey(scaled ? *scaled : image));
}

std::optional<QString> decodeQrFromImageBytes(const QByteArray &bytes) {
    try {
        const auto image = readImage(bytes);
        if (!image) return std::nullopt;
        return decodeQrFromImage(*image, false);
    } catch (...) {
        return std::nullopt;
    }
}

// Variance of a Laplacian over the middle of the picture: flat areas give 0 and hard edges give
// large values, so blur lowers the result. For 1920x1080 the square has side 540 and starts at
// (690, 270).
double centerSharpness(const QImage &image) {
    const int side = std::min(image.width(), image.height()) / 2;
    if (side <= 0) return 0.0;
    const QImage crop = image.copy((image.width() - side) / 2, (image.height() - side) / 2, side, side);
    // A fixed size keeps scores comparable between camera resolutions, which fixed thresholds in
    // the focus hint depend on.
    const QImage grey = crop.scaled(256, 256).convertToFormat(QImage::Format_Grayscale8);
    if (grey.width() < 3 || grey.height() < 3) return 0.0;
    double sum = 0.0;
    double sumSquares = 0.0;
    qint64 count = 0;
    for (int y = 1; y < grey.height() - 1; ++y) {
        const uchar *above = grey.constScanLine(y - 1);
        const uchar *line = grey.constScanLine(y);
        const uchar *below = grey.constScanLine(y + 1);
        for (int x = 1; x < grey.width() - 1; ++x) {
            const double v = 4.0 * line[x] - line[x - 1] - line[x + 1] - above[x] - below[x];
            sum += v;
            sumSquares += v * v;
            ++count;
        }
    }
    if (count == 0) return 0.0;
    const double mean = sum / double(count);
    return sumSquares / double(count) - mean * mean;
}

LiveFrameResult _decodeLiveFrame(const QByteArray &bytes) {
    try {
        const auto image = readImage(bytes);
        if (!image) return {};
        LiveFrameResult result;
        result.text = decodeQrFromImage(*image, true);
        // A readable code proves the focus good enough, so the measurement is skipped and the hint
        // stays silent.
        result.sharpness = result.text ? kDecodedSharpness : centerSharpness(*image);
        return result;
    } catch (...) {
        return {};
    }
}

std::optional<QString> extractDeviceIdFromQr(const QString &text,
                                             const std::function<QString(const QString &)> &normalize) {
    // The whole text must be 32 upper-case hex digits. Without a normalize function, lower-case
    // digits or surrounding spaces are refused.
    static const QRegularExpression kDeviceId(QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-F]{32}")));
    const QString normalised = normalize ? normalize(text) : text;
    if (!kDeviceId.match(normalised).hasMatch()) return std::nullopt;
    return normalised;
}

ImageFileVerdict checkImageFile(const QString &path) {
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) return ImageFileVerdict::unreadable;
    if (!_looksLikeImage(path)) return ImageFileVerdict::notImage;
    if (quint64(info.size()) > kMaxImageFileBytes) return ImageFileVerdict::tooLarge;
    QImageReader reader(path);
    const QSize size = reader.size();
    // Reads just the header, not the pixels. A format that reports no size passes as ok here, and
    // readImage applies the cap after decoding.
    if (size.isValid() && !withinPixelCap(size)) return ImageFileVerdict::tooLarge;
    return ImageFileVerdict::ok;
}

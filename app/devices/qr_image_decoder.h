#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

#include <functional>
#include <optional>

// What one camera picture gave: the QR text, or none and how sharp the
// middle of the picture is. A decoded code counts as sharpness 999.
struct LiveFrameResult {
    std::optional<QString> text;
    double sharpness = 0.0;
};

inline constexpr double kDecodedSharpness = 999.0;
// Long side at which pictures are decoded first.
inline constexpr int kQrDecodeLongSide = 1000;

// One attempt of the QR reader (QR codes only, trying harder, local-average
// binariser, no rotation or downscaling of its own). Never throws.
std::optional<QString> _tryDecode(const QImage &image);

// The QR text of an image. Pictures larger than 1000 on the long side are
// scaled to 1000 first; `live` (camera pictures) stops there, other images
// get a full-size attempt and then a contrast-raised grey one.
std::optional<QString> decodeQrFromImage(const QImage &image, bool live);

// Decodes the bytes of an image file (PNG, JPEG, BMP, GIF, WebP, TIFF, ...)
// and then its QR code; none when they are no image, an image above
// kMaxImagePixels, or hold no code. Never throws.
std::optional<QString> decodeQrFromImageBytes(const QByteArray &bytes);

// Variance of the Laplacian over a 256 by 256 grey copy of the middle square
// (half the shorter side) of the picture; 0 for a picture too small to have one.
double centerSharpness(const QImage &image);

// What the camera loop runs on a worker for one picture file's bytes.
LiveFrameResult _decodeLiveFrame(const QByteArray &bytes);

// The normalised text when all of it is a device number of 32 upper-case
// hexadecimal digits, else none.
std::optional<QString> extractDeviceIdFromQr(const QString &text,
                                             const std::function<QString(const QString &)> &normalize);

// Why an image file may not be read for decoding.
enum class ImageFileVerdict { ok, unreadable, notImage, tooLarge };
// Checks a dropped file before reading it: a regular file with an image
// extension, at most kMaxImageFileBytes on disk and, by its header, at most
// kMaxImagePixels. Reads the header only.
ImageFileVerdict checkImageFile(const QString &path);

// Tests watch the images each reader attempt is made on.
std::function<void(const QImage &)> &qrDecodeAttemptHook();

/*
 * Checks the way from picture bytes to an accepted device number, along with the sharpness measure
 * and the handling of image files and clipboard bitmaps around it. Codes are generated, placed on
 * larger canvases, encoded and decoded again, so the expected text is known exactly. A fixture
 * hooks into the decoder to record the picture size of its attempts. Two builders write PNG and
 * bitmap bytes by hand, for headers that an ordinary image writer would not produce on request.
 */
#include "devices/qr_image_decoder.h"
#include "platform/clipboard_images.h"
#include "platform/dib_bitmap.h"
#include "platform/image_file_rules.h"

#include "support/qr_fixtures.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QtEndian>

#include <vector>

namespace {

// Drops whitespace and upper-cases the rest, but keeps foreign characters such as the colon in
// "ID:", so that the device number pattern still sees them and can refuse the text.
QString normalise(const QString &text) {
    QString out;
    for (const QChar c : text)
        if (!c.isSpace()) out += c.toUpper();
    return out;
}

// ---- decoding ------------------------------------------------------------------

TEST(QrDecoding, FindsCodesMadeByQrencodeInEveryFileKind) {
    // The text has lower case and spaces and must come back unchanged: decoding does not
    // normalise, extractDeviceIdFromQr does that later.
    const QImage code = qrencodeImage(kLowerSpacedNumber);
    ASSERT_FALSE(code.isNull());
    for (const char *format : {"PNG", "JPG", "BMP"}) {
        const auto text = decodeQrFromImageBytes(encoded(code, format));
        ASSERT_TRUE(text) << format;
        EXPECT_EQ(*text, kLowerSpacedNumber) << format;
    }
    const LiveFrameResult live = _decodeLiveFrame(encoded(code));
    ASSERT_TRUE(live.text);
    // A frame that decodes reports this fixed value as its sharpness.
    EXPECT_EQ(live.sharpness, kDecodedSharpness);
}

TEST(QrDecoding, NoImageNoCodeAndGarbageGiveNone) {
    // Three different ways to find nothing: no bytes, bytes that are no picture, and a valid
    // picture without a code.
    EXPECT_FALSE(decodeQrFromImageBytes({}));
    EXPECT_FALSE(decodeQrFromImageBytes(QByteArray("not a picture at all")));
    QImage white(300, 200, QImage::Format_RGB32);
    white.fill(Qt::white);
    EXPECT_FALSE(decodeQrFromImageBytes(encoded(white)));
    const LiveFrameResult garbage = _decodeLiveFrame(QByteArray(5000, '\x7f'));
    EXPECT_FALSE(garbage.text);
    // Bytes that give no picture report 0.0, the same value as a uniform picture.
    EXPECT_EQ(garbage.sharpness, 0.0);
}

TEST(QrDecoding, AcceptsOnlyWholeDeviceNumbers) {
    struct Case {
        QString text;
        std::optional<QString> expected;
    };
    // One digit short of the 32 that make a device number.
    const QString digits31 = kUpperNumber.left(31);
    // After normalising, the whole text must be exactly 32 hexadecimal digits. The tab, newline
    // and space case shrinks to 32 and passes; 31 and 33 digits fail on length, the "G" case has
    // the right length but a wrong character, and a number behind a link or "ID:" is not picked
    // out.
    const Case cases[] = {
        {kLowerSpacedNumber, kUpperNumber},
        {kUpperNumber, kUpperNumber},
        {QStringLiteral("0123\t4567\n89AB CDEF 0123 4567 89AB CDEF"), kUpperNumber},
        {digits31, std::nullopt},
        {kUpperNumber + QStringLiteral("0"), std::nullopt},
        {QStringLiteral("https://veyra.invalid/d/") + kUpperNumber, std::nullopt},
        {QStringLiteral("ID:") + kUpperNumber, std::nullopt},
        {kUpperNumber.left(31) + QStringLiteral("G"), std::nullopt},
        {QString(), std::nullopt},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(extractDeviceIdFromQr(c.text, &normalise), c.expected) << c.text.toStdString();
    }
    // The pattern is case-sensitive: a normaliser that keeps lower case fails.
    EXPECT_FALSE(extractDeviceIdFromQr(kUpperNumber.toLower(), [](const QString &t) { return t; }));
    // Decoded from a real code, then accepted upper-cased.
    const auto decoded = decodeQrFromImageBytes(encoded(qrencodeImage(kLowerSpacedNumber)));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(extractDeviceIdFromQr(*decoded, &normalise), kUpperNumber);
}

// Records the size of the picture in each decode attempt, in order, so that tests can tell which
// scaling steps ran.
class AttemptSizes : public ::testing::Test {
protected:
    void SetUp() override {
        // The hook is global and the lambda holds this fixture's address, so it must not outlive
        // the test.
        qrDecodeAttemptHook() = [this](const QImage &image) { sizes.push_back(image.size()); };
    }
    // Without this reset, a decode in a later test would call into a destroyed fixture.
    void TearDown() override { qrDecodeAttemptHook() = nullptr; }
    std::vector<QSize> sizes;
};

TEST_F(AttemptSizes, DecodesUpTo1000AtOwnSizeAndScalesLargerFirst) {
    const QImage code = qrencodeImage(kUpperNumber, 6);
    // The second argument selects live mode, which makes a single attempt; 1000 is the largest
    // side that is still decoded unscaled.
    ASSERT_TRUE(decodeQrFromImage(placed(code, QSize(1000, 600), QPoint(300, 100)), true));
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0], QSize(1000, 600));

    sizes.clear();
    ASSERT_TRUE(decodeQrFromImage(placed(code, QSize(1001, 600), QPoint(300, 100)), true));
    ASSERT_EQ(sizes.size(), 1u);
    // 600 * 1000 / 1001 is 599.4, which gives a height of 599.
    EXPECT_EQ(sizes[0], QSize(1000, 599));

    // Taller than wide: the height goes to 1000.
    sizes.clear();
    // 1200 is halved to 1000 / 1200 of its size in steps with the width: 600 * 1000 / 1200 is 500.
    // Only the first attempt matters here, so the number of attempts is left open.
    EXPECT_TRUE(decodeQrFromImage(placed(code, QSize(600, 1200), QPoint(100, 300)), false));
    ASSERT_GE(sizes.size(), 1u);
    EXPECT_EQ(sizes[0], QSize(500, 1000));
}

TEST_F(AttemptSizes, LivePicturesGetOneAttemptStillImagesTheWholeLadder) {
    // A blank picture never yields a hit, so the decoder has to go through every attempt it is
    // allowed.
    QImage white(1600, 900, QImage::Format_RGB32);
    white.fill(Qt::white);
    EXPECT_FALSE(decodeQrFromImage(white, true));
    EXPECT_EQ(sizes.size(), 1u);
    sizes.clear();
    EXPECT_FALSE(decodeQrFromImage(white, false));
    ASSERT_EQ(sizes.size(), 3u);
    EXPECT_EQ(sizes[1], QSize(1600, 900));
    // 900 * 1000 / 1600 is 562.5, rounded up to 563. The attempt before it used the full size.
    EXPECT_EQ(sizes[2], QSize(1000, 563));
}

TEST(QrDecoding, SmallCodeInALargeScreenshotIsFoundWhenPastedNotLive) {
    // Two pixels a module: unreadable at a quarter of the size.
    const QImage code = qrencodeImage(kUpperNumber, 2);
    // Scaling 4000 by 3000 to 1000 by 750 leaves half a pixel for each two-pixel module. The
    // pasted picture is still read because a later attempt uses the full size; the live one has no
    // later attempt.
    const QImage screenshot = placed(code, QSize(4000, 3000), QPoint(2600, 1900));
    const QByteArray png = encoded(screenshot);
    const auto pasted = decodeQrFromImageBytes(png);
    ASSERT_TRUE(pasted);
    EXPECT_EQ(*pasted, kUpperNumber);
    const LiveFrameResult live = _decodeLiveFrame(png);
    EXPECT_FALSE(live.text);
    // A frame without a text must stay below the value reserved for decoded frames.
    EXPECT_LT(live.sharpness, kDecodedSharpness);
}

// ---- sharpness -----------------------------------------------------------------

TEST(QrSharpness, UniformGreyIsZeroAndEdgesRaiseIt) {
    QImage grey(640, 480, QImage::Format_RGB32);
    grey.fill(QColor(128, 128, 128));
    EXPECT_EQ(centerSharpness(grey), 0.0);
    // A null image and a single pixel offer nothing to compare, and the result is 0.0 in both
    // cases.
    EXPECT_EQ(centerSharpness(QImage()), 0.0);
    QImage tiny(1, 1, QImage::Format_RGB32);
    tiny.fill(Qt::black);
    EXPECT_EQ(centerSharpness(tiny), 0.0);

    const QImage sharp = placed(qrencodeImage(kUpperNumber, 8), QSize(640, 480), QPoint(130, 50));
    const double sharpValue = centerSharpness(sharp);
    const double blurredValue = centerSharpness(blurred(sharp, 1));
    // 60 is also the sharpness from which the camera screen shows no focus hint, so a crisp code
    // must lie above it.
    EXPECT_GT(sharpValue, 60.0);
    EXPECT_LT(blurredValue, sharpValue);
}

// ---- image files ---------------------------------------------------------------

TEST(QrImageFiles, ExtensionsAreImageKindsInAnyCase) {
    for (const char *path : {"a.png", "A.PNG", "b.jpg", "c.JPEG", "d.bmp", "e.gif", "f.webp", "g.tif", "h.TIFF"})
        EXPECT_TRUE(_looksLikeImage(QString::fromLatin1(path))) << path;
    // Near misses: "png" has no dot, in "c.png.exe" only the last extension counts, and "tiffx"
    // merely begins like a known one.
    for (const char *path : {"a.heic", "b.mp4", "png", "c.png.exe", "d", "", "e.tiffx"})
        EXPECT_FALSE(_looksLikeImage(QString::fromLatin1(path))) << path;
}

TEST(QrImageFiles, CopiedFileListYieldsTheFirstReadableImage) {
    TempHome home;
    const QString dir = home.root();
    const QByteArray png = encoded(qrencodeImage(kUpperNumber));
    // The file is closed when the lambda returns, so its bytes are written out before anything
    // reads the returned path.
    auto write = [&](const QString &name, const QByteArray &bytes) {
        QFile f(dir + u'/' + name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    };
    const QString upper = write(QStringLiteral("LABEL.PNG"), png);
    // Contains a valid PNG, so its refusal can only come from the extension.
    const QString heic = write(QStringLiteral("photo.heic"), png);
    // A directory with an image name: the extension passes, but there is nothing to read.
    QDir(dir).mkdir(QStringLiteral("folder.png"));
    const QString folder = dir + QStringLiteral("/folder.png");
    const QString deleted = write(QStringLiteral("gone.png"), png);
    QFile::remove(deleted);
    // Larger than the cap, sparse so it costs no disk.
    const QString huge = dir + QStringLiteral("/huge.png");
    {
        QFile f(huge);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // One byte over the limit, the smallest size that must be refused.
        ASSERT_TRUE(f.resize(qint64(kMaxImageFileBytes) + 1));
    }

    EXPECT_EQ(_readDroppedFile({upper}), png);
    EXPECT_FALSE(_readDroppedFile({heic}));
    EXPECT_FALSE(_readDroppedFile({folder}));
    EXPECT_FALSE(_readDroppedFile({deleted}));
    EXPECT_FALSE(_readDroppedFile({huge}));
    // Unusable entries are skipped and do not end the search: the good file is last and still
    // found.
    EXPECT_EQ(_readDroppedFile({heic, folder, deleted, huge, upper}), png);

    // The reader above only tells success from failure; this check also names the reason.
    EXPECT_EQ(checkImageFile(upper), ImageFileVerdict::ok);
    EXPECT_EQ(checkImageFile(heic), ImageFileVerdict::notImage);
    EXPECT_EQ(checkImageFile(deleted), ImageFileVerdict::unreadable);
    EXPECT_EQ(checkImageFile(folder), ImageFileVerdict::unreadable);
    EXPECT_EQ(checkImageFile(huge), ImageFileVerdict::tooLarge);
}

// A PNG whose header claims `width` by `height`, with no real picture.
QByteArray pngHeaderOnly(quint32 width, quint32 height) {
    // The bitwise form of the CRC-32 that PNG chunks carry. A wrong checksum could get the header
    // rejected before its size is looked at.
    auto crc32 = [](const QByteArray &data) {
        quint32 crc = 0xFFFFFFFF;
        for (const char ch : data) {
            crc ^= quint8(ch);
            // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the
            // polynomial is applied only for a set bit, without a branch.
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
        }
        return ~crc;
    };
    QByteArray ihdr("IHDR");
    char be[4];
    qToBigEndian(width, be);
    ihdr.append(be, 4);
    qToBigEndian(height, be);
    ihdr.append(be, 4);
    // The length is passed explicitly because the literal contains zero bytes, at which a plain
    // string append would stop.
    ihdr.append("\x08\x00\x00\x00\x00", 5);  // 8-bit grey
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    auto chunk = [&](const QByteArray &typeAndData) {
        // The length field leaves out the four type letters while the checksum covers them: IHDR
        // has 17 bytes here and records 13, IEND has 4 and records 0.
        qToBigEndian(quint32(typeAndData.size() - 4), be);
        png.append(be, 4);
        png.append(typeAndData);
        qToBigEndian(crc32(typeAndData), be);
        png.append(be, 4);
    };
    chunk(ihdr);
    chunk(QByteArray("IDAT\x78\x9c\x03\x00\x00\x00\x00\x01", 12));
    chunk(QByteArray("IEND"));
    return png;
}

TEST(QrImageFiles, PicturesAboveThePixelCapAreRefusedUnread) {
    TempHome home;
    const QString path = home.root() + QStringLiteral("/bomb.png");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The header claims 60 million pixels in a file of well under a hundred bytes, so "too large"
    // must come from the claimed dimensions and not from the file size.
    f.write(pngHeaderOnly(10000, 6000));
    // Closing writes out the buffered bytes; otherwise the check could find an empty file.
    f.close();
    EXPECT_EQ(checkImageFile(path), ImageFileVerdict::tooLarge);
    EXPECT_FALSE(decodeQrFromImageBytes(pngHeaderOnly(10000, 6000)));
}

// ---- clipboard bitmaps ---------------------------------------------------------

void putLe(std::vector<std::uint8_t> &out, std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = std::uint8_t(v >> (8 * i));
}

// A bottom-up device-independent bitmap of `source`.
std::vector<std::uint8_t> dibOf(const QImage &source, int bits, std::uint32_t headerSize, bool bitFields) {
    const int w = source.width();
    const int h = source.height();
    // Bitmap rows are padded to a multiple of four bytes: 7 pixels at 24 bits take 21 bytes and
    // get a stride of 24.
    const int stride = ((w * bits + 31) / 32) * 4;
    // Only the 8-bit form has a palette, 256 entries of four bytes each.
    const std::uint32_t table = bits == 8 ? 256 * 4 : 0;
    // A 40-byte header has no room for the colour masks, so three of four bytes each follow it;
    // the longer header already contains them.
    const std::uint32_t masks = (bitFields && headerSize == 40) ? 12 : 0;
    // Zero-filled, so header fields not set below and the row padding read as 0.
    std::vector<std::uint8_t> dib(headerSize + table + masks + std::size_t(stride) * h, 0);
    putLe(dib, 0, headerSize, 4);
    putLe(dib, 4, std::uint32_t(w), 4);
    // A positive height marks the rows as stored from the bottom up, which the pixel loop below
    // has to match.
    putLe(dib, 8, std::uint32_t(h), 4);
    putLe(dib, 12, 1, 2);
    putLe(dib, 14, std::uint32_t(bits), 2);
    // Compression 3 announces colour masks, 0 means plain uncompressed pixels.
    putLe(dib, 16, bitFields ? 3 : 0, 4);
    putLe(dib, 20, std::uint32_t(stride * h), 4);
    if (bitFields) {
        // Red, green, blue masks: after a 40-byte header, else inside it.
        const std::size_t at = headerSize == 40 ? 40 : 40;
        putLe(dib, at, 0x00FF0000, 4);
        putLe(dib, at + 4, 0x0000FF00, 4);
        putLe(dib, at + 8, 0x000000FF, 4);
        if (headerSize >= 108) putLe(dib, 56, 0x73524742, 4);  // 'sRGB'
    }
    const QImage grey = source.convertToFormat(QImage::Format_Grayscale8);
    if (bits == 8) {
        // Entry i has blue, green and red all equal to i, so a grey level can be stored directly
        // as its palette index; 128 becomes 0x808080.
        for (int i = 0; i < 256; ++i) putLe(dib, headerSize + i * 4, std::uint32_t(i * 0x010101), 4);
    }
    const std::size_t pixels = headerSize + table + masks;
    for (int y = 0; y < h; ++y) {
        // The top row goes last: with 5 rows and a stride of 24, row 0 starts 96 bytes into the
        // pixel data.
        std::uint8_t *row = dib.data() + pixels + std::size_t(h - 1 - y) * stride;
        for (int x = 0; x < w; ++x) {
            const QRgb c = source.pixel(x, y);
            if (bits == 8) {
                row[x] = grey.constScanLine(y)[x];
            } else {
                std::uint8_t *p = row + x * (bits / 8);
                // Bytes run blue, green, red, which read as a little-endian number agrees with the
                // masks above.
                p[0] = std::uint8_t(qBlue(c));
                p[1] = std::uint8_t(qGreen(c));
                p[2] = std::uint8_t(qRed(c));
                if (bits == 32) p[3] = 0xFF;
            }
        }
    }
    return dib;
}

TEST(ClipboardBitmaps, BecomeBmpFilesWithTheRightPixelOffset) {
    // Seven pixels make the 24-bit and 8-bit rows need padding, so a wrong stride would show.
    QImage source(7, 5, QImage::Format_RGB32);
    // Red follows x, green follows y, and no channel passes 216. Every pixel differs, so flipped
    // rows, shifted pixels or swapped channels are noticed.
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) source.setPixel(x, y, qRgb(x * 36, y * 50, (x + y) * 20));
    struct Case {
        const char *name;
        int bits;
        std::uint32_t header;
        bool bitFields;
        std::uint32_t offset;
    };
    // The offset counts the 14-byte file header, the bitmap header, then palette or masks: 14 + 40
    // = 54, with a 1024-byte palette 1078, with 12 bytes of masks 66, and 14 + 124 = 138 when the
    // masks lie inside the header.
    const Case cases[] = {
        {"24-bit", 24, 40, false, 54},
        {"8-bit", 8, 40, false, 1078},
        {"32-bit bit fields", 32, 40, true, 66},
        {"124-byte header with bit fields", 32, 124, true, 138},
    };
    for (const Case &c : cases) {
        const auto dib = dibOf(source, c.bits, c.header, c.bitFields);
        const auto file = bmpFileFromDib(dib.data(), dib.size());
        // Must hold before the fixed positions below are read.
        ASSERT_EQ(file.size(), dib.size() + 14) << c.name;
        EXPECT_EQ(file[0], 'B');
        EXPECT_EQ(file[1], 'M');
        EXPECT_EQ(qFromLittleEndian<quint32>(file.data() + 2), dib.size() + 14) << c.name;
        EXPECT_EQ(qFromLittleEndian<quint32>(file.data() + 6), 0u) << c.name;
        EXPECT_EQ(qFromLittleEndian<quint32>(file.data() + 10), c.offset) << c.name;
        QImage loaded;
        ASSERT_TRUE(loaded.loadFromData(file.data(), int(file.size()), "BMP")) << c.name;
        ASSERT_EQ(loaded.size(), source.size()) << c.name;
        const QImage expected = c.bits == 8 ? source.convertToFormat(QImage::Format_Grayscale8) : source;
        // Alpha is forced to opaque on both sides, so only the colours are compared.
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 7; ++x)
                EXPECT_EQ(loaded.pixel(x, y) | 0xFF000000u, expected.pixel(x, y) | 0xFF000000u)
                    << c.name << " at " << x << "," << y;
    }
    const std::uint8_t shortDib[10] = {};
    // Ten bytes cannot hold a full header; the offset falls back to 40, the size of the plain one.
    EXPECT_EQ(_dibPixelOffset(shortDib, sizeof shortDib), 40u);
    EXPECT_TRUE(bmpFileFromDib(shortDib, 0).empty());
    // Bits per pixel from a hostile owner: no undefined shift, no overflow.
    std::vector<std::uint8_t> odd(40, 0);
    // This header size is 16 below 2^32, so adding a palette or masks in 32 bits could wrap to a
    // small offset. The result must not be less than the header size itself.
    putLe(odd, 0, 0xFFFFFFF0u, 4);
    putLe(odd, 14, 0, 2);
    EXPECT_GE(_dibPixelOffset(odd.data(), odd.size()), 0xFFFFFFF0u);
}

TEST(ClipboardBitmaps, AQrCodeOnTheClipboardDecodes) {
    const QImage code = qrencodeImage(kUpperNumber);
    // Runs the whole clipboard path: bitmap in memory, file header put in front, then the same
    // decoder that reads image files.
    const auto dib = dibOf(code, 24, 40, false);
    const auto file = bmpFileFromDib(dib.data(), dib.size());
    const auto text = decodeQrFromImageBytes(QByteArray(reinterpret_cast<const char *>(file.data()), qsizetype(file.size())));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, kUpperNumber);
}

}  // namespace

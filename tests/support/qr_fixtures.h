#pragma once

// QR pictures made by the real qrencode, and small image files.

#include <QByteArray>
#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QString>
#include <QStringList>

// A QR code of `text` as a picture, `module` pixels per module, with the
// standard quiet zone.
inline QImage qrencodeImage(const QString &text, int module = 4) {
    QProcess p;
    p.start(QStringLiteral("qrencode"),
            {QStringLiteral("-o"), QStringLiteral("-"), QStringLiteral("-s"), QString::number(module),
             QStringLiteral("-m"), QStringLiteral("4"), text});
    p.waitForFinished(20000);
    QImage image;
    image.loadFromData(p.readAllStandardOutput(), "PNG");
    return image.convertToFormat(QImage::Format_RGB32);
}

inline QByteArray encoded(const QImage &image, const char *format = "PNG") {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// `code` on a white picture of the given size, its top left corner at `at`.
inline QImage placed(const QImage &code, QSize size, QPoint at) {
    QImage canvas(size, QImage::Format_RGB32);
    canvas.fill(Qt::white);
    QPainter p(&canvas);
    p.drawImage(at, code);
    return canvas;
}

inline QImage blurred(const QImage &image, int times) {
    QImage out = image;
    for (int i = 0; i < times; ++i) {
        out = out.scaled(out.width() / 8 + 1, out.height() / 8 + 1, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                  .scaled(image.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    return out;
}

inline const QString kLowerSpacedNumber = QStringLiteral("  0123 4567 89ab cdef 0123 4567 89ab cdef ");
inline const QString kUpperNumber = QStringLiteral("0123456789ABCDEF0123456789ABCDEF");

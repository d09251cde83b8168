#include "platform/gui/desktop_clipboard.h"

#include "platform/clipboard_images.h"
#include "platform/clipboard_images_os.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QUrl>

std::optional<QByteArray> readQtClipboardImageBytes() {
    const QClipboard *clipboard = QGuiApplication::clipboard();
    const QMimeData *data = clipboard ? clipboard->mimeData() : nullptr;
    if (!data) return std::nullopt;
    // A bitmap wins over a file list, as a copied picture in a viewer often
    // comes with the file it shows.
    if (data->hasImage()) {
        const QImage image = qvariant_cast<QImage>(data->imageData());
        if (!image.isNull()) {
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            if (image.save(&buffer, "PNG")) return bytes;
        }
    }
    if (data->hasUrls()) {
        QStringList paths;
        for (const QUrl &url : data->urls()) {
            if (url.isLocalFile()) paths << url.toLocalFile();
        }
        return _readDroppedFile(paths);
    }
    return std::nullopt;
}

void installDesktopClipboard() {
    ClipboardSeam::Reader reader;
#ifdef _WIN32
    reader.imageBytes = []() -> std::optional<QByteArray> {
        const auto bytes = readWin32ClipboardImage();
        if (!bytes) return std::nullopt;
        return QByteArray(reinterpret_cast<const char *>(bytes->data()), qsizetype(bytes->size()));
    };
#else
    reader.imageBytes = &readQtClipboardImageBytes;
#endif
    reader.text = []() {
        const QClipboard *clipboard = QGuiApplication::clipboard();
        return clipboard ? clipboard->text() : QString();
    };
    ClipboardSeam::install(std::move(reader));
}

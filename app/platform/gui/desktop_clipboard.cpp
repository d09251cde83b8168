#include "platform/gui/desktop_clipboard.h"

#include "platform/clipboard_images.h"
#include "platform/clipboard_images_os.h"

#include <QBuffer>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMetaObject>
#include <QMimeData>
#include <QThread>
#include <QUrl>

namespace {

// What the clipboard holds of a picture.
struct ClipboardPicture {
    QImage image;
    QStringList paths;  // the local files of a copied file list
};

ClipboardPicture takePicture() {
    ClipboardPicture out;
    const QClipboard *clipboard = QGuiApplication::clipboard();
    const QMimeData *data = clipboard ? clipboard->mimeData() : nullptr;
    if (!data) return out;
    if (data->hasImage()) out.image = qvariant_cast<QImage>(data->imageData());
    if (data->hasUrls()) {
        for (const QUrl &url : data->urls()) {
            if (url.isLocalFile()) out.paths << url.toLocalFile();
        }
    }
    return out;
}

// QClipboard belongs to the UI thread: what it holds is taken there (the
// bitmap is shared, not copied), and the worker waits for that moment only.
ClipboardPicture takePictureOnUiThread() {
    QCoreApplication *app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) return takePicture();
    ClipboardPicture out;
    QMetaObject::invokeMethod(app, &takePicture, Qt::BlockingQueuedConnection, &out);
    return out;
}

}  // namespace

std::optional<QByteArray> readQtClipboardImageBytes() {
    const ClipboardPicture picture = takePictureOnUiThread();
    // A bitmap wins over a file list, as a copied picture in a viewer often
    // comes with the file it shows.
    if (!picture.image.isNull()) {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (picture.image.save(&buffer, "PNG")) return bytes;
    }
    if (!picture.paths.isEmpty()) return _readDroppedFile(picture.paths);
    return std::nullopt;
}

void installDesktopClipboard() {
    ClipboardSeam::Reader reader;
#ifdef _WIN32
    // The Win32 clipboard opens on any thread; the reader runs on a worker.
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

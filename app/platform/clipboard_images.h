#pragma once

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// The clipboard as the QR scanner reads it: an image as the bytes of an image
// file, and the plain text. The desktop's clipboard needs the GUI library (or,
// on Windows, the Win32 clipboard): the application installs its reader at
// start-up and tests install their own. Until one is installed the clipboard
// is empty.
class ClipboardSeam final {
public:
    ClipboardSeam() = delete;
    struct Reader {
        // A bitmap, else the first image file of a copied file list; none
        // when there is neither. Called on a worker thread: encoding a bitmap
        // and reading a file take their time, which the UI must not wait.
        std::function<std::optional<QByteArray>()> imageBytes;
        // Called on the thread that asks.
        std::function<QString()> text;
    };

    static void install(Reader reader);
    // The reader's image bytes, made on a worker thread while the caller's
    // event loop turns; none at once without a reader.
    static QCoro::Task<std::optional<QByteArray>> imageBytes();
    static QString text();
    static void resetForTests();
};

// The clipboard's image as the bytes of an image file, or none; see
// ClipboardSeam::imageBytes.
QCoro::Task<std::optional<QByteArray>> readClipboardImageBytes();

// Whether the path, in any case, ends with ".png", ".jpg", ".jpeg", ".bmp",
// ".gif", ".webp", ".tif" or ".tiff".
bool _looksLikeImage(const QString &path);

// The bytes of the first entry of a copied file list that exists, is a
// regular file with an image extension and fits kMaxImageFileBytes; an entry
// that cannot be read is passed over. None when no entry gives bytes.
std::optional<QByteArray> _readDroppedFile(const QStringList &paths);

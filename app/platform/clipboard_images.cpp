/*
 * Forwards clipboard reads to an installed reader and picks the first usable image from a list of
 * file paths. The reader sits in one process-wide slot shared by install, both reads and the
 * reset, so install has to run before a read that should see it. Image bytes are made on a pool
 * thread and awaited, while text is fetched directly in the call.
 */
#include "platform/clipboard_images.h"

#include "platform/image_file_rules.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace {

ClipboardSeam::Reader &installed() {
    static ClipboardSeam::Reader reader;
    return reader;
}

}  // namespace

void ClipboardSeam::install(Reader reader) { installed() = std::move(reader); }

QCoro::Task<std::optional<QByteArray>> ClipboardSeam::imageBytes() {
    // A copy: a reader installed meanwhile leaves the running one alone.
    const std::function<std::optional<QByteArray>()> reader = installed().imageBytes;
    if (!reader) co_return std::nullopt;
    auto making = QtConcurrent::run(reader);
    co_return co_await making;
}

QString ClipboardSeam::text() {
    const auto &reader = installed().text;
    return reader ? reader() : QString();
}

void ClipboardSeam::resetForTests() { installed() = {}; }

bool _looksLikeImage(const QString &path) {
    return looksLikeImagePath(std::u16string_view(reinterpret_cast<const char16_t *>(path.utf16()), std::size_t(path.size())));
}

QCoro::Task<std::optional<QByteArray>> readClipboardImageBytes() { return ClipboardSeam::imageBytes(); }

std::optional<QByteArray> _readDroppedFile(const QStringList &paths) {
    for (const QString &path : paths) {
        if (path.isEmpty()) continue;
        const QFileInfo info(path);
        if (!info.exists() || !info.isFile()) continue;
        if (!_looksLikeImage(path)) continue;
        if (quint64(info.size()) > kMaxImageFileBytes) continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        QByteArray bytes = file.readAll();
        // readAll returns whatever it got before a failure, so only the error state tells a
        // partial read from a whole one.
        if (file.error() != QFileDevice::NoError) continue;
        return bytes;
    }
    return std::nullopt;
}

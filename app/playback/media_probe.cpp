/*
 * Walks a recording's top-level boxes in search of a movie header, and sorts player error texts by
 * known phrases. The walk blocks on file reads, so the coroutine has it run on a pool thread and
 * awaits the future.
 */
#include "playback/media_probe.h"

#include <QFile>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <initializer_list>

using namespace Qt::Literals::StringLiterals;

namespace {

// Each byte passes through quint8 because a signed char would spread its sign over the higher
// bits. The caller makes sure that four bytes follow `at`.
quint32 bigEndian32(const QByteArray &bytes, int at) {
    return (quint32(quint8(bytes[at])) << 24) | (quint32(quint8(bytes[at + 1])) << 16) |
           (quint32(quint8(bytes[at + 2])) << 8) | quint32(quint8(bytes[at + 3]));
}

// Only the text is lowered, so the phrases must be given in lower case.
bool containsAny(const QString &text, std::initializer_list<QLatin1StringView> phrases) {
    const QString lower = text.toLower();
    for (const QLatin1StringView phrase : phrases)
        if (lower.contains(phrase)) return true;
    return false;
}

}  // namespace

bool mediaFileLooksCompleteNow(const QString &path) {
    const QString lower = path.toLower();
    if (!lower.endsWith(u".mp4"_s) && !lower.endsWith(u".mov"_s) && !lower.endsWith(u".m4v"_s)) return true;
    QFile file(path);
    if (!file.exists()) return true;
    const qint64 length = file.size();
    if (length < 16) return false;
    // A file that cannot be examined is still handed to the player.
    if (!file.open(QIODevice::ReadOnly)) return true;
    qint64 offset = 0;
    for (int box = 0; box < 64; ++box) {
        if (offset + 8 > length) return false;
        if (!file.seek(offset)) return true;
        const QByteArray header = file.read(16);
        if (header.size() < 0) return true;
        if (header.size() < 8) return false;
        quint64 size = bigEndian32(header, 0);
        // Tested before the size is judged, so a movie header counts even when its own size field
        // is unusable.
        if (header.mid(4, 4) == "moov") return true;
        // Size 1 means that the real size follows the type as 64 bits, in bytes 8 to 15.
        if (size == 1) {
            if (header.size() < 16) return false;
            // A top-level box of 4 GiB or more counts as incomplete.
            if (bigEndian32(header, 8) != 0) return false;
            size = bigEndian32(header, 12);
        }
        // Size 0 means that the box runs to the end of the file, so no movie header can follow it.
        if (size == 0) return false;
        if (size < 8) return false;
        // After boxes of 32 and 1000 bytes the next header is at 1032; a file ending there fails
        // the length test.
        offset += qint64(size);
    }
    return false;
}

QFuture<bool> startMediaFileCheck(const QString &path) { return QtConcurrent::run(&mediaFileLooksCompleteNow, path); }

// `path` is used only before the co_await, so the caller's string need not outlive the suspension.
QCoro::Task<bool> mediaFileLooksComplete(const QString &path) {
    QFuture<bool> check = startMediaFileCheck(path);
    const bool complete = co_await check;
    co_return complete;
}

bool isBrokenStreamError(const QString &text) {
    return containsAny(text, {"failed to recognize file format"_L1, "moov atom not found"_L1, "invalid data found"_L1});
}

bool isBrokenMediaError(const QString &text) {
    return containsAny(text, {"failed to recognize file format"_L1, "moov atom not found"_L1, "invalid data found"_L1,
                              "no video or audio streams"_L1, "could not open"_L1, "failed to open"_L1,
                              "end of file"_L1, "premature end"_L1});
}

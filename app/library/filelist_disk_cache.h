#pragma once

#include "messaging/filelist_reply.h"
#include "models/device_storage_source.h"
#include "models/media_filelist.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

// What the disk cache knows of one device, medium and clip kind. Handed out
// as a copy: later changes never show through a snapshot.
struct FilelistSnapshot {
    std::optional<QList<TeslaOutlineRow>> outline;  // none until an outline was recorded
    qint64 totalFiles = 0;                          // 0 when unknown
    QList<MediaFilelistItem> items;
    qint64 savedAt = 0;  // ms since the Unix epoch of the last change

    // Neither an outline nor an item: nothing worth showing.
    bool isEmpty() const { return !outline && items.isEmpty(); }

    friend bool operator==(const FilelistSnapshot &, const FilelistSnapshot &) = default;
};

// The last file list each device reported, per medium and clip kind, kept in
// "filelist_cache" under the documents folder so that the recordings screen
// shows something at once, before the device answers or while it is offline.
//
// Changes are applied at once in memory and written 2 s after the last
// change of a burst (on the application clock), one JSON file per key,
// written under key.json.tmp and renamed over key.json: a crash at any
// moment leaves either the previous file or the new one, never a partial
// one and never none. Everything runs on the main event loop.
class FilelistDiskCache final {
public:
    FilelistDiskCache() = delete;

    static constexpr qsizetype kMaxItems = 4096;
    static constexpr qint64 kFlushDelayMs = 2000;
    // A cache file larger than this is not ours (4096 items stay far below).
    static constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;

    // Stores a copy of `rows` as the outline; `totalFiles` only when > 0, so
    // an answer without a count keeps the one known before. An empty row
    // list is an outline too (the device has no recordings there).
    static void recordOutline(const QString &uid, DeviceStorageSource source, std::optional<int> attr,
                              const QList<TeslaOutlineRow> &rows, qint64 totalFiles);
    // Stores the first kMaxItems items; an empty list changes nothing.
    static void recordItems(const QString &uid, DeviceStorageSource source, std::optional<int> attr,
                            const QList<MediaFilelistItem> &items);
    // What is known, read from disk on first use (including changes not yet
    // written); none when there is neither an outline nor an item.
    static QCoro::Task<std::optional<FilelistSnapshot>> load(QString uid, DeviceStorageSource source,
                                                             std::optional<int> attr);
    // Drops every record of the device and deletes its cache and temporary
    // files (and no file of another device).
    static QCoro::Task<> forget(QString uid);
    // Writes every change that is waiting for its debounce timer now.
    static void flushAll();

    // The key of a combination: the device number normalised (blanks
    // removed, upper case) and made safe as a file name, "_", the medium
    // word, "_", the category (0 for none). Only [0-9A-Z] of the device
    // number stand as they are; any other character becomes "%" and the hex
    // of its UTF-8 bytes, and an overlong result becomes "~" and a SHA-256,
    // so a key never names another folder and never runs into the "_" that
    // `forget` matches on.
    static QString keyFor(const QString &uid, DeviceStorageSource source, std::optional<int> attr);
    // The cache folder (not created by this call).
    static QString cacheDir();
    static QString fileFor(const QString &key);

    // The cache file format. `decode` gives the empty snapshot for a file of
    // another version or one that is not a JSON object, and sets `error`
    // (empty snapshot too) for malformed JSON or a value of the wrong kind.
    static QByteArray encode(const FilelistSnapshot &snapshot);
    static FilelistSnapshot decode(const QByteArray &bytes, QString *error = nullptr);

    // Test seam: called after the temporary file is complete and synced and
    // before it is renamed into place, with the temporary file's path.
    static void setBeforeReplaceHookForTests(std::function<void(const QString &tmpPath)> hook);
    // Forgets memory and timers (not files) and the test seam.
    static void resetForTests();
};

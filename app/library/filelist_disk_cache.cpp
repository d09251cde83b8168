#include "library/filelist_disk_cache.h"

#include "core/app_clock.h"
#include "core/app_log.h"
#include "core/app_paths.h"
#include "core/error_guard.h"
#include "core/model_json.h"
#include "core/ordered_json.h"
#include "messaging/device_status.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <exception>
#include <filesystem>
#include <system_error>

#if defined(Q_OS_WIN)
#include <io.h>
#else
#include <unistd.h>
#endif

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qint64 kFormatVersion = 1;
// Longer device numbers are hashed so that file names stay well inside
// every file system's limit.
constexpr qsizetype kMaxUidPartLength = 96;

struct Record {
    FilelistSnapshot data;
    bool dirty = false;  // changed since the last successful write
};

// Process-wide state, keyed by cache key. Changes are applied synchronously
// on the main loop, so per key they happen in call order and writes never
// overlap; only the write itself waits for its debounce timer.
QHash<QString, Record> &records() {
    static QHash<QString, Record> map;
    return map;
}
QHash<QString, ClockTimer *> &flushTimers() {
    static QHash<QString, ClockTimer *> map;
    return map;
}
std::function<void(const QString &)> &beforeReplaceHook() {
    static std::function<void(const QString &)> hook;
    return hook;
}

// Thrown inside this file only, to leave a cache file at its first value of
// the wrong kind.
struct Corrupt {
    QString reason;
};

QString normalizedUid(const QString &uid) {
    QString out;
    out.reserve(uid.size());
    for (const QChar c : uid)
        if (!c.isSpace()) out.append(c);
    return out.toUpper();
}

// Only [0-9A-Z] stand for themselves; everything else is escaped, so the
// result holds no separator, no dot and no "_".
QString safeUidPart(const QString &uid) {
    const QString normal = normalizedUid(uid);
    QString out;
    const QByteArray utf8 = normal.toUtf8();
    for (const char byte : utf8) {
        const auto c = static_cast<unsigned char>(byte);
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))
            out.append(QChar(c));
        else
            out.append(u'%').append(QString::number(uint(c) | 0x100u, 16).right(2).toUpper());
    }
    if (out.size() > kMaxUidPartLength)
        return u"~"_s + QString::fromLatin1(QCryptographicHash::hash(utf8, QCryptographicHash::Sha256).toHex());
    return out;
}

QString keyPrefix(const QString &uid) { return safeUidPart(uid) + u"_"_s; }

qint64 strictInteger(const OrderedJson &value, const QString &where) {
    const StrictInteger read = readStrictInteger(value);
    if (read.wrongKind) throw Corrupt{u"%1 is not an integer: %2"_s.arg(where, model_json::excerpt(value))};
    return read.value.value_or(0);
}

TeslaOutlineRow readRow(const OrderedJson &element) {
    TeslaOutlineRow row;
    const OrderedJson &label = element.at(0);
    row.label = label.isNull() ? QString() : model_json::textForm(label);
    row.count = strictInteger(element.at(1), u"outline row count"_s);
    row.kinds = strictInteger(element.at(2), u"outline row kinds"_s);
    if (element.size() >= 4 && !element.at(3).isNull())
        row.rowIndex = strictInteger(element.at(3), u"outline row index"_s);
    return row;
}

FilelistSnapshot readObject(const OrderedJson &object) {
    FilelistSnapshot snapshot;
    const OrderedJson *version = model_json::present(object, u"v"_s);
    if (!version) return snapshot;
    if (strictInteger(*version, u"v"_s) != kFormatVersion) return snapshot;
    snapshot.savedAt = strictInteger(object[u"saved_at"_s], u"saved_at"_s);
    snapshot.totalFiles = strictInteger(object[u"total_files"_s], u"total_files"_s);
    const OrderedJson &outline = object[u"outline"_s];
    if (outline.isArray()) {
        QList<TeslaOutlineRow> rows;
        for (const OrderedJson &element : outline.toArray())
            if (element.isArray() && element.size() >= 3) rows.append(readRow(element));
        snapshot.outline = std::move(rows);
    }
    const OrderedJson &items = object[u"items"_s];
    if (items.isArray()) {
        for (const OrderedJson &element : items.toArray()) {
            if (!element.isObject()) continue;
            // A file edited or damaged outside must not grow the list past
            // what a write could have produced.
            if (snapshot.items.size() >= FilelistDiskCache::kMaxItems) break;
            snapshot.items.append(MediaFilelistItem::fromJson(element));
        }
    }
    return snapshot;
}

// The record of a key, read from disk the first time it is needed. Anything
// wrong with the file leaves the record empty; the next write replaces it.
Record &recordFor(const QString &key) {
    auto found = records().find(key);
    if (found != records().end()) return *found;
    Record record;
    QFile file(FilelistDiskCache::fileFor(key));
    if (file.exists()) {
        QString error;
        if (!file.open(QIODevice::ReadOnly)) {
            error = file.errorString();
        } else if (file.size() > FilelistDiskCache::kMaxFileBytes) {
            error = u"file of %1 bytes is too large"_s.arg(file.size());
        } else {
            record.data = FilelistDiskCache::decode(file.readAll(), &error);
        }
        if (!error.isEmpty()) appPrint(u"[FLIST-CACHE] read %1 failed: %2"_s.arg(key, error));
    }
    return *records().insert(key, std::move(record));
}

bool syncToDisk(QFile &file) {
    if (!file.flush()) return false;
#if defined(Q_OS_WIN)
    // Qt may open files there by a native handle without a C runtime
    // descriptor; then the flush above is all that can be done from here.
    const int fd = file.handle();
    return fd < 0 || ::_commit(fd) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

// key.json.tmp, complete and synced, then renamed over key.json. The rename
// replaces the old file in one step (rename(2) on POSIX, MoveFileEx with
// replacement on Windows), so the old file stays until the new one is whole.
bool writeFile(const QString &key, const QByteArray &bytes, QString *error) {
    const QString dir = FilelistDiskCache::cacheDir();
    if (!QDir().mkpath(dir)) {
        *error = u"cannot create %1"_s.arg(dir);
        return false;
    }
    const QString finalPath = FilelistDiskCache::fileFor(key);
    const QString tmpPath = finalPath + u".tmp"_s;
    {
        QFile tmp(tmpPath);
        if (!tmp.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *error = tmp.errorString();
            return false;
        }
        if (tmp.write(bytes) != bytes.size() || !syncToDisk(tmp)) {
            *error = tmp.errorString();
            return false;
        }
        tmp.close();
    }
    if (const auto &hook = beforeReplaceHook()) hook(tmpPath);
    std::error_code code;
    std::filesystem::rename(QFileInfo(tmpPath).filesystemFilePath(), QFileInfo(finalPath).filesystemFilePath(), code);
    if (code) {
        *error = QString::fromStdString(code.message());
        return false;
    }
    return true;
}

void flushKey(const QString &key) {
    if (ClockTimer *timer = flushTimers().take(key)) {
        timer->stop();
        timer->deleteLater();
    }
    auto found = records().find(key);
    if (found == records().end() || !found->dirty) return;
    // Cleared first: a change made while the file is written marks it again.
    found->dirty = false;
    const QByteArray bytes = FilelistDiskCache::encode(found->data);
    QString error;
    if (!writeFile(key, bytes, &error)) {
        // Looked up again: the hook of a test may have run code meanwhile.
        auto again = records().find(key);
        if (again != records().end()) again->dirty = true;
        appPrint(u"[FLIST-CACHE] write %1 failed: %2"_s.arg(key, error));
    }
}

void scheduleFlush(const QString &key) {
    ClockTimer *timer = flushTimers().value(key);
    if (!timer) {
        timer = new ClockTimer();
        timer->setSingleShot(true);
        QObject::connect(timer, &ClockTimer::timeout, timer, [key] { flushKey(key); });
        flushTimers().insert(key, timer);
    }
    timer->start(FilelistDiskCache::kFlushDelayMs);
}

template <typename Change>
void update(const QString &key, Change change) {
    Record &record = recordFor(key);
    change(record.data);
    record.data.savedAt = AppClock::nowMs();
    record.dirty = true;
    scheduleFlush(key);
}

// Drops records and timers of every key with the prefix.
void dropFromMemory(const QString &prefix) {
    for (auto it = flushTimers().begin(); it != flushTimers().end();) {
        if (it.key().startsWith(prefix)) {
            it.value()->stop();
            it.value()->deleteLater();
            it = flushTimers().erase(it);
        } else {
            ++it;
        }
    }
    records().removeIf([&prefix](const auto &entry) { return entry.key().startsWith(prefix); });
}

}  // namespace

QString FilelistDiskCache::keyFor(const QString &uid, DeviceStorageSource source, std::optional<int> attr) {
    // Concatenated, not through arg(): the escaped device number holds "%".
    return safeUidPart(uid) + u'_' + deviceStorageSourceWord(source) + u'_' + QString::number(attr.value_or(0));
}

QString FilelistDiskCache::cacheDir() { return AppPaths::documentsDir() + u"/filelist_cache"_s; }

QString FilelistDiskCache::fileFor(const QString &key) { return cacheDir() + u"/"_s + key + u".json"_s; }

void FilelistDiskCache::recordOutline(const QString &uid, DeviceStorageSource source, std::optional<int> attr,
                                      const QList<TeslaOutlineRow> &rows, qint64 totalFiles) {
    update(keyFor(uid, source, attr), [&](FilelistSnapshot &data) {
        data.outline = rows;
        if (totalFiles > 0) data.totalFiles = totalFiles;
    });
}

void FilelistDiskCache::recordItems(const QString &uid, DeviceStorageSource source, std::optional<int> attr,
                                    const QList<MediaFilelistItem> &items) {
    if (items.isEmpty()) return;
    update(keyFor(uid, source, attr), [&](FilelistSnapshot &data) { data.items = items.first(qMin(items.size(), kMaxItems)); });
}

QCoro::Task<std::optional<FilelistSnapshot>> FilelistDiskCache::load(QString uid, DeviceStorageSource source,
                                                                     std::optional<int> attr) {
    const Record &record = recordFor(keyFor(uid, source, attr));
    if (record.data.isEmpty()) co_return std::nullopt;
    co_return record.data;
}

QCoro::Task<> FilelistDiskCache::forget(QString uid) {
    const QString prefix = keyPrefix(uid);
    dropFromMemory(prefix);
    const QDir dir(cacheDir());
    if (dir.exists()) {
        // Only plain files directly in the folder, by a name that the prefix
        // (which holds no separator) starts: nothing outside is touched.
        // Listed through std::filesystem, which reports a folder it cannot
        // read instead of listing it as empty.
        QStringList names;
        std::error_code listError;
        for (std::filesystem::directory_iterator it(dir.path().toStdString(), listError), end;
             !listError && it != end; it.increment(listError)) {
            if (it->is_regular_file(listError)) names.append(QString::fromStdString(it->path().filename().string()));
        }
        if (listError) {
            appPrint(u"[FLIST-CACHE] forget %1 failed: %2"_s.arg(uid, QString::fromStdString(listError.message())));
            names.clear();
        }
        names.sort();
        for (const QString &name : names) {
            if (!name.startsWith(prefix)) continue;
            QFile file(dir.filePath(name));
            if (!file.remove()) {
                appPrint(u"[FLIST-CACHE] forget %1 failed: %2"_s.arg(uid, file.errorString()));
                break;
            }
        }
    }
    dropFromMemory(prefix);
    co_return;
}

void FilelistDiskCache::flushAll() {
    const QStringList keys = flushTimers().keys();
    for (const QString &key : keys) flushKey(key);
}

QByteArray FilelistDiskCache::encode(const FilelistSnapshot &snapshot) {
    OrderedJson object = OrderedJson::object();
    object.insert(u"v"_s, kFormatVersion);
    object.insert(u"saved_at"_s, snapshot.savedAt);
    object.insert(u"total_files"_s, snapshot.totalFiles);
    if (snapshot.outline) {
        OrderedJson rows = OrderedJson::array();
        for (const TeslaOutlineRow &row : *snapshot.outline) rows.append(row.toJson());
        object.insert(u"outline"_s, std::move(rows));
    }
    OrderedJson items = OrderedJson::array();
    for (const MediaFilelistItem &item : snapshot.items) items.append(item.toJson());
    object.insert(u"items"_s, std::move(items));
    return object.toJson();
}

FilelistSnapshot FilelistDiskCache::decode(const QByteArray &bytes, QString *error) {
    QString parseError;
    const std::optional<OrderedJson> json = OrderedJson::parse(bytes, &parseError);
    if (!json) {
        if (error) *error = parseError.isEmpty() ? u"not JSON"_s : parseError;
        return {};
    }
    if (!json->isObject()) return {};
    try {
        return readObject(*json);
    } catch (const Corrupt &corrupt) {
        if (error) *error = corrupt.reason;
    } catch (const AppException &failure) {
        if (error) *error = failure.message();
    } catch (const std::exception &failure) {
        if (error) *error = QString::fromUtf8(failure.what());
    }
    return {};
}

void FilelistDiskCache::setBeforeReplaceHookForTests(std::function<void(const QString &)> hook) {
    beforeReplaceHook() = std::move(hook);
}

void FilelistDiskCache::resetForTests() {
    for (ClockTimer *timer : std::as_const(flushTimers())) {
        timer->stop();
        delete timer;
    }
    flushTimers().clear();
    records().clear();
    beforeReplaceHook() = nullptr;
}

// A file-list cache file is read back from the documents folder, where
// anything may have damaged or replaced it. The input bytes are read as a
// cache file, and as a device number that becomes part of a file name.
#include "library/filelist_disk_cache.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// A broken promise of the reader is as much a finding as a crash.
void require(bool ok) {
    if (!ok) std::abort();
}

void readFile(const QByteArray &bytes) {
    QString error;
    const FilelistSnapshot read = FilelistDiskCache::decode(bytes, &error);
    if (!error.isEmpty()) require(read == FilelistSnapshot());
    require(read.items.size() <= FilelistDiskCache::kMaxItems);
    // What is written of it reads back without error, and writing that
    // again gives the same bytes.
    const QByteArray written = FilelistDiskCache::encode(read);
    QString again;
    const FilelistSnapshot reread = FilelistDiskCache::decode(written, &again);
    require(again.isEmpty());
    require(FilelistDiskCache::encode(reread) == written);
}

void nameFile(const QByteArray &bytes) {
    const QString key = FilelistDiskCache::keyFor(QString::fromUtf8(bytes), DeviceStorageSource::tf, 1);
    require(!key.contains(u'/') && !key.contains(u'\\') && !key.contains(u'.') && !key.contains(u':'));
    require(key.endsWith(QStringLiteral("_tf_1")) && key.size() <= 110);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    readFile(bytes);
    nameFile(bytes);
    return 0;
}

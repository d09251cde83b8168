// Recording file names come from the device, which stores whatever the car's
// recorder wrote, so every reader of them must survive any name. The input
// bytes are read as UTF-8: as one name for every file-name reader, and line by
// line as a small file list for the grouping into recordings.
#include "models/media_clip_group.h"
#include "models/tesla_clip_name.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace {

// A broken promise of the readers is as much a finding as a crash.
void require(bool ok) {
    if (!ok) std::abort();
}

void readName(const QString &name) {
    if (const std::optional<TeslaClipName> clip = TeslaClipName::tryParse(name)) {
        require(!clip->baseKey.isEmpty() && !clip->camera.isEmpty() && clip->time.isValid());
        require(clip->cameraOrder() >= 0 && clip->cameraOrder() <= TeslaClipName::kOtherCameraOrder);
        require(!clip->liLetter || clip->liLetter->size() == 1);
        require(!clip->cameraLabel().isEmpty());
    }
    if (const std::optional<QDateTime> time = parseCaptureTimeFromFileName(name)) require(time->isValid());
    const bool li = isLiDvrFileName(name);
    const bool leap = isLeapDvrFileName(name);
    require(!(li && leap));
    if (const std::optional<std::chrono::seconds> length = durationFromFileName(name))
        require(length->count() > 0 && length->count() <= 99999);
    (void)liLabelForSuffix(name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    readName(text);

    const QStringList lines = text.split(u'\n');
    QList<MediaFilelistItem> items;
    for (qsizetype i = 0; i < lines.size() && i < 8; ++i) {
        const QString &line = lines[i];
        if (i > 0) readName(line);
        // Odd lengths get a size at the limit, so that totals are pushed past it.
        const qint64 bytes = line.size() % 2 ? std::numeric_limits<qint64>::max() : line.size();
        items.append(MediaFilelistItem(DeviceStorageSource::tf, u"/tf/"_s + line, line, bytes));
    }

    const QList<MediaClipGroup> groups = MediaClipGroup::groupAll(items);
    qsizetype members = 0;
    QSet<QString> keys;
    for (const MediaClipGroup &group : groups) {
        require(group.channelCount() > 0);
        require(!keys.contains(group.key));
        keys.insert(group.key);
        members += group.channelCount();
        (void)group.totalSize();
        if (!group.isMultiCamera) continue;
        int previous = 0;
        for (const MediaFilelistItem &item : group.items) {
            const std::optional<TeslaClipName> clip = TeslaClipName::tryParse(item.name);
            const int order = clip ? clip->cameraOrder() : TeslaClipName::kOtherCameraOrder;
            require(order >= previous);
            previous = order;
        }
    }
    require(members == items.size());
    return 0;
}

#include "models/media_clip_group.h"

#include "models/tesla_clip_name.h"

#include <QHash>

#include <algorithm>
#include <limits>
#include <numeric>

namespace {

// Names of one camera order are ordered by UTF-16 code unit, so the order of
// a card's cameras never depends on the user's locale.
bool codeUnitLess(const QString &a, const QString &b) {
    return std::lexicographical_compare(a.utf16(), a.utf16() + a.size(), b.utf16(), b.utf16() + b.size());
}

}  // namespace

QList<MediaClipGroup> MediaClipGroup::groupAll(const QList<MediaFilelistItem> &items) {
    QList<MediaClipGroup> groups;
    // Camera order of every member, kept beside the groups so that sorting
    // does not parse each name again.
    QList<QList<int>> orders;
    QHash<QString, qsizetype> indexOfKey;

    for (const MediaFilelistItem &item : items) {
        const std::optional<TeslaClipName> clip = TeslaClipName::tryParse(item.name);
        const QString key = clip ? clip->baseKey : item.path;
        const int order = clip ? clip->cameraOrder() : TeslaClipName::kOtherCameraOrder;

        const auto found = indexOfKey.constFind(key);
        if (found != indexOfKey.constEnd()) {
            groups[*found].items.append(item);
            orders[*found].append(order);
            continue;
        }
        MediaClipGroup group;
        group.key = key;
        group.time = clip ? std::optional<QDateTime>(clip->time) : parseCaptureTimeFromFileName(item.name);
        group.isMultiCamera = clip.has_value();
        group.items.append(item);
        indexOfKey.insert(key, groups.size());
        groups.append(std::move(group));
        orders.append(QList<int>{order});
    }

    for (qsizetype g = 0; g < groups.size(); ++g) {
        MediaClipGroup &group = groups[g];
        if (!group.isMultiCamera || group.items.size() < 2) continue;
        QList<qsizetype> position(group.items.size());
        std::iota(position.begin(), position.end(), 0);
        const QList<int> &order = orders[g];
        std::stable_sort(position.begin(), position.end(), [&](qsizetype a, qsizetype b) {
            if (order[a] != order[b]) return order[a] < order[b];
            return codeUnitLess(group.items[a].name, group.items[b].name);
        });
        QList<MediaFilelistItem> sorted;
        sorted.reserve(position.size());
        for (qsizetype p : position) sorted.append(group.items[p]);
        group.items = std::move(sorted);
    }
    return groups;
}

qint64 MediaClipGroup::totalSize() const {
    // Sizes come from the device; a corrupt list must not overflow the sum,
    // so it stops at the limits of the type instead.
    qint64 total = 0;
    for (const MediaFilelistItem &item : items) {
        if (__builtin_add_overflow(total, item.size, &total))
            total = item.size > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    }
    return total;
}

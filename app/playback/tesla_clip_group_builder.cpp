/*
 * Collects what can be played of one recording moment: a camera counts by its file name alone,
 * while a file joins only if its local copy exists.
 */
#include "playback/tesla_clip_group_builder.h"

#include "hub/local_downloads.h"
#include "models/tesla_clip_name.h"

#include <QFileInfo>

QCoro::Task<TeslaClipGroup> buildTeslaClipGroup(QString uid, QString stamp, QStringList fileNames) {
    TeslaClipGroup group;
    group.stamp = stamp;
    for (const QString &name : fileNames) {
        const std::optional<TeslaClipName> parsed = TeslaClipName::tryParse(name);
        if (!parsed) continue;
        const std::optional<TeslaCamera> camera = teslaCameraForSuffix(parsed->camera);
        if (!camera) continue;
        group.cameras.insert(*camera);
        // A camera without a copy so far is tried again with a later name.
        if (group.hasFile(*camera)) continue;
        const QString local = co_await DeviceStorageApi::localDownloadFileForName(uid, name);
        if (!local.isEmpty() && QFileInfo(local).isFile()) group.files.append({*camera, local});
    }
    co_return group;
}

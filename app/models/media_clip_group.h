#pragma once

#include "models/media_filelist.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <optional>

// The files of one recording: the camera files that a per-camera recorder
// (Tesla, Li DVR) wrote for the same moment, or else a single file. The media
// library shows each group as one card; the grouped player plays a
// multi-camera group's files side by side.
struct MediaClipGroup {
    // The clip names' shared baseKey, or the file's path when its name is not
    // a clip name.
    QString key;
    // From the group's first file; none when its name carries no time.
    std::optional<QDateTime> time;
    // Camera order for multi-camera groups, otherwise the order of the list.
    QList<MediaFilelistItem> items;
    // The first file's name is a clip name (Tesla or Li DVR).
    bool isMultiCamera = false;

    // Folds a device's file list into recordings, in the order in which each
    // recording first appears. The key ignores folders, so the cameras of one
    // moment meet even when they are filed in different folders.
    static QList<MediaClipGroup> groupAll(const QList<MediaFilelistItem> &items);

    qsizetype channelCount() const { return items.size(); }
    // Bytes of all files together; 0 for none.
    qint64 totalSize() const;

    friend bool operator==(const MediaClipGroup &, const MediaClipGroup &) = default;
};

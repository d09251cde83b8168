#pragma once

#include <QString>

// One row of the grouped-playback list: a recording of the same hour.
struct PlaybackSibling {
    QString key;
    QString title;
    QString subtitle;
    bool downloaded = false;

    friend bool operator==(const PlaybackSibling &, const PlaybackSibling &) = default;
};

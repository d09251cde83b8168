#pragma once

#include <QString>

// The clip kinds a recorder files its recordings under, as flags that the
// screens combine into a set: 1 recent (normal driving), 2 saved (an event or
// a manual save), 4 Sentry; 0 is none of them.
struct TeslaClipAttr {
    static constexpr int none = 0;
    static constexpr int recent = 1;
    static constexpr int saved = 2;
    static constexpr int sentry = 4;

    // The kind of a device path, read from the folder names of the recorders
    // we know (case-sensitive; the first folder name found in this order
    // decides): RecentClips, SavedClips, SentryClips, driverecord, sentinel,
    // DVR/NOR, DVR/EVT, DVR/MAN, and SEN anywhere, the path's start included.
    static int fromPath(const QString &path);
};

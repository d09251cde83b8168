/*
 * Tells a clip's kind from its path by substring search; each marker carries both slashes, so only
 * whole folder names match, and "/SavedClips/" beats a "/SentryClips/" in the same path.
 */
#include "models/tesla_clip_attr.h"

using namespace Qt::Literals::StringLiterals;

int TeslaClipAttr::fromPath(const QString &path) {
    struct Folder {
        QString marker;
        int attr;
    };
    static const Folder folders[] = {
        {u"/RecentClips/"_s, recent}, {u"/SavedClips/"_s, saved}, {u"/SentryClips/"_s, sentry},
        {u"/driverecord/"_s, recent}, {u"/sentinel/"_s, sentry},  {u"/DVR/NOR/"_s, recent},
        {u"/DVR/EVT/"_s, saved},      {u"/DVR/MAN/"_s, saved},    {u"/SEN/"_s, sentry},
    };
    for (const Folder &f : folders)
        if (path.contains(f.marker)) return f.attr;
    return none;
}

/*
 * Pins the number TeslaClipAttr::fromPath reads from the folder names in a path: 1, 2 or 4 for a
 * known folder, 0 when none matches. A table pairs each path with its number, and one loop checks
 * them all.
 */
#include "models/tesla_clip_attr.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

TEST(TeslaClipAttrTest, TheFirstKnownFolderOfThePathDecidesTheKind) {
    struct Case {
        QString path;
        int attr;
    };
    const Case cases[] = {
        {u"/TeslaCam/RecentClips/2024-05-01_08-30-00-front.mp4"_s, 1},
        {u"/TeslaCam/SavedClips/2024-05-01_08-30-00/front.mp4"_s, 2},
        {u"/TeslaCam/SentryClips/2024-05-01_08-30-00/back.mp4"_s, 4},
        {u"/media/driverecord/a.mp4"_s, 1},
        {u"/media/sentinel/a.mp4"_s, 4},
        {u"/DVR/NOR/LIA_20240501_083000_F.mp4"_s, 1},
        {u"/DVR/EVT/LIA_20240501_083000_F.mp4"_s, 2},
        {u"/DVR/MAN/LIA_20240501_083000_F.mp4"_s, 2},
        {u"/SEN/a.mp4"_s, 4},                       // at the very start
        {u"/x/SEN/a.mp4"_s, 4},                     // further in
        {u"/TeslaCam/SavedClips/SEN/a.mp4"_s, 2},   // the order of the tests
        {u"/TeslaCam/recentclips/a.mp4"_s, 0},      // case counts
        {u"SentryClips/a.mp4"_s, 0},                // a folder name needs its slashes
        {u"/a.mp4"_s, 0},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong row, with its
    // path printed to tell them apart.
    for (const Case &c : cases) EXPECT_EQ(TeslaClipAttr::fromPath(c.path), c.attr) << c.path.toStdString();
}

}  // namespace

/*
 * Pins down how a clip group turns its path, time stamp and camera lists into a clip kind, a local
 * time and a choice of cameras to show. The tests build groups by hand through one helper, which
 * keeps the cameras a group is said to have apart from those with a file, because the opening
 * layout follows the files. The style of the stamp picks between two families of layouts.
 */
#include "models/tesla_clip_group.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using C = TeslaCamera;

namespace {

TeslaClipGroup group(const QString &stamp, QSet<C> cameras, QList<C> files) {
    TeslaClipGroup g;
    g.stamp = stamp;
    g.cameras = std::move(cameras);
    for (C c : files) g.files.append({c, u"/d/"_s + teslaCameraSuffix(c) + u".mp4"_s});
    return g;
}

const QString tesla = u"2024-05-01_10-00-00"_s;
const QString li = u"LIA_20240501_100000"_s;

}  // namespace

TEST(TeslaClipGroups, ClipKindOfAPath) {
    // The cases fix precedence and letter case as well as names: with both SavedClips and SEN in
    // the path the result is 2, not 4, and recentclips in lower case gives 0 where RecentClips
    // gives 1.
    const std::pair<QString, int> cases[] = {
        {u"/TeslaCam/SentryClips/x.mp4"_s, 4}, {u"/DVR/EVT/a.mp4"_s, 2},     {u"/SEN/a.mp4"_s, 4},
        {u"/x/y/SEN/a.mp4"_s, 4},              {u"/SavedClips/SEN/a.mp4"_s, 2}, {u"/recentclips/a.mp4"_s, 0},
        {u"/RecentClips/a.mp4"_s, 1},          {u"/driverecord/a"_s, 1},     {u"/sentinel/a"_s, 4},
        {u"/DVR/NOR/a"_s, 1},                  {u"/DVR/MAN/a"_s, 2},         {u""_s, 0},
    };
    for (const auto &[path, kind] : cases) EXPECT_EQ(TeslaClipAttr::fromPath(path), kind) << path.toStdString();
}

TEST(TeslaClipGroups, StampTimes) {
    const QDateTime mayDay(QDate(2024, 5, 1), QTime(10, 0), Qt::LocalTime);
    EXPECT_EQ(group(tesla, {}, {}).time(), mayDay);
    EXPECT_EQ(group(li, {}, {}).time(), mayDay);
    EXPECT_TRUE(group(li, {}, {}).isLi());
    EXPECT_FALSE(group(tesla, {}, {}).isLi());
    EXPECT_FALSE(group(u"2024-05-01 10-00-00"_s, {}, {}).time().has_value());
    // February 2024 has 29 days, so day 30 is carried over to 1 March instead of being refused,
    // while the stamp above with a space for its underscore gives no time.
    EXPECT_EQ(group(u"2024-02-30_10-00-00"_s, {}, {}).time(), QDateTime(QDate(2024, 3, 1), QTime(10, 0), Qt::LocalTime));
}

TEST(TeslaClipGroups, OpeningAndCameraLayouts) {
    const TeslaClipGroup oneRepeater = group(tesla, {C::front, C::leftRepeater, C::rightRepeater}, {C::leftRepeater});
    EXPECT_EQ(oneRepeater.playbackLayout(), TeslaClipLayout::single(C::leftRepeater));
    EXPECT_EQ(oneRepeater.groupLayoutFor(C::leftRepeater), TeslaClipLayout::frontRepeaters());
    EXPECT_EQ(oneRepeater.groupLayoutFor(C::leftPillar), TeslaClipLayout::rear());

    // noPillar() is true for this group, with both pillar cameras and no repeater, and false for
    // the one below that has a repeater and a pillar.
    const TeslaClipGroup pillars = group(tesla, {C::front, C::back, C::leftPillar, C::rightPillar}, {C::back, C::leftPillar});
    EXPECT_TRUE(pillars.noPillar());
    EXPECT_EQ(pillars.playbackLayout(), TeslaClipLayout::rear());
    EXPECT_EQ(pillars.frontLayout(), TeslaClipLayout::frontPillars());
    EXPECT_FALSE(group(tesla, {C::front, C::leftRepeater, C::leftPillar}, {}).noPillar());

    EXPECT_EQ(group(li, {C::front, C::back}, {C::back}).playbackLayout(), TeslaClipLayout::liAll());
    EXPECT_EQ(group(li, {C::front, C::back}, {C::front}).playbackLayout(), TeslaClipLayout::liMain());
    EXPECT_EQ(group(li, {}, {}).groupLayoutFor(C::front), TeslaClipLayout::liMain());
    EXPECT_FALSE(group(li, {}, {}).groupLayoutFor(C::rightPillar).has_value());

    EXPECT_EQ(group(tesla, {C::front, C::leftRepeater}, {C::back}).playbackLayout(), TeslaClipLayout::rear());
    EXPECT_EQ(group(tesla, {}, {}).playbackLayout(), TeslaClipLayout::frontRepeaters());

    EXPECT_TRUE(TeslaClipLayout::liMain().oneOnScreen());
    EXPECT_TRUE(TeslaClipLayout::single(C::back).oneOnScreen());
    EXPECT_FALSE(TeslaClipLayout::frontRepeaters().oneOnScreen());
    EXPECT_FALSE(TeslaClipLayout::liAll().oneOnScreen());
    EXPECT_EQ(TeslaClipLayout::single(C::back).cameras(), QList<C>{C::back});
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(TeslaClipLayout::rear().cameras(), (QList<C>{C::back, C::leftPillar, C::rightPillar}));
}

TEST(TeslaClipGroups, CameraSuffixes) {
    for (C c : kTeslaCameras) EXPECT_EQ(teslaCameraForSuffix(teslaCameraSuffix(c)), c);
    EXPECT_FALSE(teslaCameraForSuffix(u"Front"_s).has_value());
    EXPECT_EQ(teslaCameraSuffix(C::rightPillar), u"right_pillar"_s);
}

/*
 * Pins how MediaClipGroup::groupAll turns a flat file list into clips. A file whose name holds a
 * valid moment and camera joins the group keyed by that name without its camera part; any other
 * file is keyed by its full path. Groups stand in the order their keys first appear, while the
 * items inside follow camera order, then name, then list order. Lists are built with file() and
 * files(), and namesOf() and pathsOf() keep the item order, so comparing their results checks the
 * sorting too.
 */
#include "models/media_clip_group.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QStringList>
#include <QTime>

#include <algorithm>
#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace {

MediaFilelistItem file(const QString &path, qint64 size = 100) {
    // The name is what follows the last slash. Without a slash lastIndexOf gives -1, so mid(0)
    // takes the whole path as the name.
    return MediaFilelistItem(DeviceStorageSource::tf, path, path.mid(path.lastIndexOf(u'/') + 1), size);
}

QList<MediaFilelistItem> files(const QStringList &paths) {
    QList<MediaFilelistItem> out;
    for (const QString &p : paths) out.append(file(p));
    return out;
}

QStringList namesOf(const MediaClipGroup &group) {
    QStringList names;
    for (const MediaFilelistItem &item : group.items) names.append(item.name);
    return names;
}

QStringList pathsOf(const MediaClipGroup &group) {
    QStringList paths;
    for (const MediaFilelistItem &item : group.items) paths.append(item.path);
    return paths;
}

QDateTime localGroupTime(int year, int month, int day, int hour, int minute, int second) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::LocalTime);
}

}  // namespace

TEST(MediaClipGroup, SixCamerasInAnyOrderFormOneGroupInCameraOrder) {
    const QStringList inCameraOrder{
        u"2024-03-05_14-07-09-front.mp4"_s,         u"2024-03-05_14-07-09-left_pillar.mp4"_s,
        u"2024-03-05_14-07-09-right_pillar.mp4"_s,  u"2024-03-05_14-07-09-back.mp4"_s,
        u"2024-03-05_14-07-09-left_repeater.mp4"_s, u"2024-03-05_14-07-09-right_repeater.mp4"_s,
    };
    QStringList listed = inCameraOrder;
    // next_permutation returns false when it wraps round to sorted order, so the loop has to start
    // from there to visit every order; from any other start it would end early.
    std::sort(listed.begin(), listed.end());
    int permutations = 0;
    do {
        ++permutations;
        QStringList paths;
        for (const QString &name : listed) paths.append(u"/TeslaCam/RecentClips/"_s + name);
        const QList<MediaClipGroup> groups = MediaClipGroup::groupAll(files(paths));
        // ASSERT rather than EXPECT: the lines below read groups[0], which must not happen on an
        // empty result.
        ASSERT_EQ(groups.size(), 1) << listed.join(u' ').toStdString();
        EXPECT_EQ(namesOf(groups[0]), inCameraOrder) << listed.join(u' ').toStdString();
        EXPECT_EQ(groups[0].key, u"2024-03-05_14-07-09"_s);
        EXPECT_EQ(groups[0].time, localGroupTime(2024, 3, 5, 14, 7, 9));
        EXPECT_TRUE(groups[0].isMultiCamera);
        EXPECT_EQ(groups[0].channelCount(), 6);
        // Six files of the default 100 bytes that file() gives.
        EXPECT_EQ(groups[0].totalSize(), 600);
    } while (std::next_permutation(listed.begin(), listed.end()));
    // 6! = 720 shows that no order was skipped.
    EXPECT_EQ(permutations, 720);
}

TEST(MediaClipGroup, LiCamerasFollowTheCameraOrderOfTheirLetters) {
    // The expected order is F, S, B, L, R. Sorting by name alone would give B, F, L, R, S, so this
    // fails if the letters lose their camera rank.
    const QList<MediaClipGroup> groups = MediaClipGroup::groupAll(files({
        u"/dvr/LIA_20240305_140709_R.mp4"_s,
        u"/dvr/LIA_20240305_140709_B.mp4"_s,
        u"/dvr/LIA_20240305_140709_L.mp4"_s,
        u"/dvr/LIA_20240305_140709_F.mp4"_s,
        u"/dvr/LIA_20240305_140709_S.mp4"_s,
    }));
    ASSERT_EQ(groups.size(), 1);
    EXPECT_EQ(groups[0].key, u"LIA_20240305_140709"_s);
    EXPECT_TRUE(groups[0].isMultiCamera);
    // The parentheses keep the commas inside the braces from being read by the macro as further
    // arguments.
    EXPECT_EQ(namesOf(groups[0]), (QStringList{
                                       u"LIA_20240305_140709_F.mp4"_s,
                                       u"LIA_20240305_140709_S.mp4"_s,
                                       u"LIA_20240305_140709_B.mp4"_s,
                                       u"LIA_20240305_140709_L.mp4"_s,
                                       u"LIA_20240305_140709_R.mp4"_s,
                                   }));
}

TEST(MediaClipGroup, StrayFilesFormGroupsOfTheirOwn) {
    // A stray file can still have a time if its name holds one in a known form. The Z in the Leap
    // name shifts nothing: 140709Z is expected as 14:07:09 local time. Second 60 is out of range,
    // and X is not a known camera letter.
    const struct {
        const char *path;
        std::optional<QDateTime> time;
    } cases[] = {
        {"/tf/notes.txt", std::nullopt},
        {"/tf/Leap/2024-03-05_140709Z_60.h264", localGroupTime(2024, 3, 5, 14, 7, 9)},
        {"/tf/CH1_20240305140709.mp4", localGroupTime(2024, 3, 5, 14, 7, 9)},
        // A clip name that fails its checks is a stray file too.
        {"/tf/2024-03-05_14-07-60-front.mp4", std::nullopt},
        {"/tf/LIA_20240305_140709_X.mp4", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const MediaFilelistItem stray = file(QString::fromUtf8(c.path));
        const QList<MediaClipGroup> groups = MediaClipGroup::groupAll({stray});
        ASSERT_EQ(groups.size(), 1);
        EXPECT_EQ(groups[0].key, stray.path);
        EXPECT_EQ(groups[0].time, c.time);
        EXPECT_FALSE(groups[0].isMultiCamera);
        EXPECT_EQ(groups[0].items, QList<MediaFilelistItem>{stray});
    }
}

TEST(MediaClipGroup, GroupsComeInTheOrderTheirKeysFirstAppear) {
    // The 14-08-09 clip leads although 14-07-09 is earlier, so groups are not sorted by time. Its
    // front file, fifth in the list, joins the group opened by the first entry. The two readme.txt
    // files stay apart because their full paths differ.
    const QList<MediaClipGroup> groups = MediaClipGroup::groupAll(files({
        u"/a/2024-03-05_14-08-09-back.mp4"_s,
        u"/a/readme.txt"_s,
        u"/a/LIA_20240305_140709_B.mp4"_s,
        u"/a/2024-03-05_14-07-09-back.mp4"_s,
        u"/a/2024-03-05_14-08-09-front.mp4"_s,
        u"/b/readme.txt"_s,
        u"/a/LIA_20240305_140709_F.mp4"_s,
        u"/a/readme.txt"_s,
    }));
    QStringList keys;
    for (const MediaClipGroup &g : groups) keys.append(g.key);
    EXPECT_EQ(keys, (QStringList{u"2024-03-05_14-08-09"_s, u"/a/readme.txt"_s, u"LIA_20240305_140709"_s,
                                 u"2024-03-05_14-07-09"_s, u"/b/readme.txt"_s}));
    EXPECT_EQ(pathsOf(groups[0]), (QStringList{u"/a/2024-03-05_14-08-09-front.mp4"_s, u"/a/2024-03-05_14-08-09-back.mp4"_s}));
    // A path listed twice is one group of two, kept as listed.
    EXPECT_EQ(groups[1].channelCount(), 2);
    // Two items, yet not multi-camera: the flag follows from the kind of name, not from the item
    // count.
    EXPECT_FALSE(groups[1].isMultiCamera);
    EXPECT_EQ(pathsOf(groups[2]), (QStringList{u"/a/LIA_20240305_140709_F.mp4"_s, u"/a/LIA_20240305_140709_B.mp4"_s}));
}

TEST(MediaClipGroup, OneMomentAcrossFoldersIsOneGroup) {
    // Neither the folder nor the case of the camera name splits a clip. FRONT ranks as front,
    // ahead of back, and comes before the lower-case spelling because F (0x46) is below f (0x66).
    const QList<MediaClipGroup> groups = MediaClipGroup::groupAll(files({
        u"/TeslaCam/SavedClips/2024-03-05_14-07-09/2024-03-05_14-07-09-back.mp4"_s,
        u"/TeslaCam/SentryClips/2024-03-05_14-07-09-front.mp4"_s,
        u"/usb/copy/2024-03-05_14-07-09-FRONT.mp4"_s,
    }));
    ASSERT_EQ(groups.size(), 1);
    EXPECT_EQ(pathsOf(groups[0]), (QStringList{
                                       u"/usb/copy/2024-03-05_14-07-09-FRONT.mp4"_s,
                                       u"/TeslaCam/SentryClips/2024-03-05_14-07-09-front.mp4"_s,
                                       u"/TeslaCam/SavedClips/2024-03-05_14-07-09/2024-03-05_14-07-09-back.mp4"_s,
                                   }));
}

TEST(MediaClipGroup, CamerasOfEqualOrderSortByCodeUnit) {
    // In the first case back has a rank and leads; the rest compare as A (0x41), Z (0x5A), c
    // (0x63). In the last, U+1F697 is stored as 0xD83D 0xDE97, and 0xD83D is below 0xFFFD, though
    // by code point the order would be reversed.
    const struct {
        QStringList listed;
        QStringList expected;
    } cases[] = {
        // Unlisted cameras go last, by name; upper case before lower case,
        // as character codes have it (a locale would put "aux" first).
        {{u"/x/2024-03-05_14-07-09-cabin.mp4"_s, u"/x/2024-03-05_14-07-09-AUX.mp4"_s,
          u"/x/2024-03-05_14-07-09-back.mp4"_s, u"/x/2024-03-05_14-07-09-Zoom.mp4"_s},
         {u"2024-03-05_14-07-09-back.mp4"_s, u"2024-03-05_14-07-09-AUX.mp4"_s, u"2024-03-05_14-07-09-Zoom.mp4"_s,
          u"2024-03-05_14-07-09-cabin.mp4"_s}},
        // One camera in two spellings: ordered by name, not by the order given.
        {{u"/x/2024-03-05_14-07-09-front.mp4"_s, u"/x/2024-03-05_14-07-09-Front.mp4"_s},
         {u"2024-03-05_14-07-09-Front.mp4"_s, u"2024-03-05_14-07-09-front.mp4"_s}},
        // By UTF-16 code unit: a character beyond the BMP (surrogates start
        // at 0xD800) comes before U+FFFD.
        {{u"/x/2024-03-05_14-07-09-\uFFFD.mp4"_s, u"/x/2024-03-05_14-07-09-\U0001F697.mp4"_s},
         {u"2024-03-05_14-07-09-\U0001F697.mp4"_s, u"2024-03-05_14-07-09-\uFFFD.mp4"_s}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.listed.join(u' ').toStdString());
        const QList<MediaClipGroup> groups = MediaClipGroup::groupAll(files(c.listed));
        ASSERT_EQ(groups.size(), 1);
        EXPECT_EQ(namesOf(groups[0]), c.expected);
    }
}

TEST(MediaClipGroup, SameNameInTwoFoldersKeepsTheListedOrder) {
    // The two back files tie on camera and name, and the path does not break the tie: /b stays
    // ahead of /a as listed. This needs a stable sort.
    const QStringList paths{u"/b/2024-03-05_14-07-09-back.mp4"_s, u"/a/2024-03-05_14-07-09-back.mp4"_s,
                            u"/c/2024-03-05_14-07-09-front.mp4"_s};
    const QList<MediaClipGroup> groups = MediaClipGroup::groupAll(files(paths));
    ASSERT_EQ(groups.size(), 1);
    EXPECT_EQ(pathsOf(groups[0]), (QStringList{paths[2], paths[0], paths[1]}));
}

TEST(MediaClipGroup, TheNameDecidesNotThePath) {
    // Where a list gives a name that differs from the path's last segment,
    // the name is what is read.
    const MediaFilelistItem labelled(DeviceStorageSource::usb, u"/x/2024-03-05_14-07-09-front.mp4"_s, u"前"_s, 5);
    const MediaFilelistItem renamed(DeviceStorageSource::usb, u"/x/video.mp4"_s, u"2024-03-05_14-07-09-back.mp4"_s, 7);
    const QList<MediaClipGroup> groups = MediaClipGroup::groupAll({labelled, renamed});
    ASSERT_EQ(groups.size(), 2);
    EXPECT_EQ(groups[0].key, u"/x/2024-03-05_14-07-09-front.mp4"_s);
    EXPECT_FALSE(groups[0].isMultiCamera);
    // The time is read from the name as well, so the moment in the path goes unused.
    EXPECT_EQ(groups[0].time, std::nullopt);
    EXPECT_EQ(groups[1].key, u"2024-03-05_14-07-09"_s);
    // One file is enough for the flag when its name is a camera clip name.
    EXPECT_TRUE(groups[1].isMultiCamera);
}

TEST(MediaClipGroup, Sizes) {
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    constexpr qint64 kMin = std::numeric_limits<qint64>::min();
    // Two sizes of 1 << 33 add up to 1 << 34, which a 32-bit sum could not hold. At the limits the
    // total must be checked before adding, since signed overflow is undefined in C++; kMin with -1
    // covers the lower end.
    const struct {
        std::vector<qint64> sizes;
        qint64 total;
    } cases[] = {
        {{}, 0},
        {{0}, 0},
        {{1LL << 33, 1LL << 33, 5}, (1LL << 34) + 5},
        // A corrupt list cannot overflow the sum: it stops at the limit.
        {{kMax, 1}, kMax},
        {{kMax, kMax, kMax}, kMax},
        {{kMin, -1}, kMin},
    };
    for (const auto &c : cases) {
        // Filled by hand, without groupAll, because both results depend on the items alone.
        MediaClipGroup group;
        for (qint64 size : c.sizes) group.items.append(file(u"/a.mp4"_s, size));
        // The cast makes both sides signed; size() of a std::vector is unsigned.
        EXPECT_EQ(group.channelCount(), qsizetype(c.sizes.size()));
        EXPECT_EQ(group.totalSize(), c.total);
    }
}

// An empty list gives an empty result, not one group without files.
TEST(MediaClipGroup, NoFilesNoGroups) { EXPECT_TRUE(MediaClipGroup::groupAll({}).isEmpty()); }

/*
 * Tests how the file names of recordings are read into a camera, a moment, a label or a length.
 * The TeslaClipName tests go through tryParse and look at the fields, order and labels of its
 * result, while the ClipFileNames tests mainly call free functions that take a whole path. Rows
 * hold a name and the outcome it must give, and an empty optional stands for a refused name.
 * Expected moments come from localClipTime, so they depend on the time zone of the process, which
 * one test swaps through LocalZone. Labels depend on the process-wide language in L10n, so the
 * label tests reset it before they read one.
 */
#include "core/l10n.h"
#include "models/tesla_clip_name.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QTime>

#include <ctime>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace {

// The moment is worked out in the zone in force at the call, so a test with a LocalZone has to
// create that first. QDate does not carry over a day such as 31 February; a row about such a name
// must spell out the date after the carry.
QDateTime localClipTime(int year, int month, int day, int hour, int minute, int second) {
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::LocalTime);
}

// The ISO text of a local time shows no offset, so the number of the time spec is added (0 for
// Qt::LocalTime). Without it, a failure in the kind of time would print two texts that are hard to
// tell apart.
std::string show(const std::optional<QDateTime> &time) {
    return time ? time->toString(Qt::ISODate).toStdString() + " zone " + std::to_string(int(time->timeSpec()))
                : std::string("none");
}

// Puts the process into another time zone for one test. A POSIX rule rather
// than a zone name, so that no time zone database is needed.
class LocalZone {
public:
    // Both members are filled before the body overwrites TZ, so they hold the state from before
    // the test.
    explicit LocalZone(const char *rule) : _had(qEnvironmentVariableIsSet("TZ")), _old(qgetenv("TZ")) {
        qputenv("TZ", rule);
        // Changing the environment alone is not enough: the C library takes over a new TZ when
        // tzset runs.
        tzset();
    }
    // Runs on every way out of the scope, an ASSERT that returns early included, so that later
    // tests see the former zone again.
    ~LocalZone() {
        if (_had)
            qputenv("TZ", _old);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    // qgetenv gives an empty array both for an unset TZ and for an empty one. This flag keeps the
    // two apart, as an empty TZ put back in place of an unset one could select another zone.
    bool _had;
    QByteArray _old;
};

// What a readable name must give. liLetter stays empty for Tesla names and holds the letter as
// written for Li names, where camera is the Tesla word that the letter stands for.
struct Expected {
    const char *baseKey;
    const char *camera;
    QDateTime time;
    std::optional<QString> liLetter;
};

// An empty expected means that tryParse must refuse the name.
struct ParseCase {
    const char *name;
    std::optional<Expected> expected;
};

// Runs a table through tryParse. A failed EXPECT lets the other fields and rows go on, but a
// failed ASSERT leaves this function, so the rows after it are not tried in that run.
void checkParse(const std::vector<ParseCase> &cases) {
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<TeslaClipName> clip = TeslaClipName::tryParse(QString::fromUtf8(c.name));
        // Has to be an ASSERT, because the lines below dereference both optionals; if just one of
        // them were filled, they would read an empty one.
        ASSERT_EQ(clip.has_value(), c.expected.has_value());
        // Here both sides are empty, so the name was refused as the row demands.
        if (!clip) continue;
        EXPECT_EQ(clip->baseKey, QString::fromUtf8(c.expected->baseKey));
        EXPECT_EQ(clip->camera, QString::fromUtf8(c.expected->camera));
        EXPECT_EQ(clip->time, c.expected->time) << show(clip->time);
        // QDateTime compares moments, so a UTC value for the same instant would pass the line
        // above. The kind of time therefore needs its own check.
        EXPECT_EQ(clip->time.timeSpec(), Qt::LocalTime);
        EXPECT_EQ(clip->liLetter, c.expected->liLetter);
    }
}

}  // namespace

// The limit counts the whole name, extension included. The time takes 19 characters, the dash 1,
// the letter x 1 and ".mp4" 4, which makes 25 and passes; with ".mp" it is 24 and fails, though
// the camera is the same. For the same reason "back" is read with its extension and refused
// without it.
TEST(TeslaClipName, TeslaNamesAcrossTheLengthLimits) {
    const QDateTime t = localClipTime(2024, 3, 5, 14, 7, 9);
    // The key is the time part of the name without the camera, so front and left_repeater of one
    // moment share it.
    const char *key = "2024-03-05_14-07-09";
    checkParse({
        {"2024-03-05_14-07-09-front.mp4", Expected{key, "front", t, {}}},
        {"2024-03-05_14-07-09-left_repeater.mp4", Expected{key, "left_repeater", t, {}}},
        // 24 characters without extension: too short however it reads.
        {"2024-03-05_14-07-09-back", {}},
        {"2024-03-05_14-07-09-back.mp4", Expected{key, "back", t, {}}},
        // One-letter camera with extension: exactly 25.
        {"2024-03-05_14-07-09-x.mp4", Expected{key, "x", t, {}}},
        {"2024-03-05_14-07-09-x.mp", {}},
        // 25 characters and no dot: the whole name is the stem.
        {"2024-03-05_14-07-09-front", Expected{key, "front", t, {}}},
        // Long enough, but the stem (20) has no camera word.
        {"2024-03-05_14-07-09-.mp4mp4", {}},
        // Only the last dot ends the stem.
        {"2024-03-05_14-07-09-a.b.mp4", Expected{key, "a.b", t, {}}},
        // A leading dot is part of the stem, which then does not line up.
        {".2024-03-05_14-07-09-front", {}},
    });
}

// The camera word is lower-cased before it is stored, so code that compares it needs only the
// lower-case form. The extension may be in capitals as well.
TEST(TeslaClipName, TeslaCameraWordIsLowerCased) {
    const QDateTime t = localClipTime(2024, 3, 5, 14, 7, 9);
    checkParse({
        {"2024-03-05_14-07-09-FRONT.MP4", Expected{"2024-03-05_14-07-09", "front", t, {}}},
        {"2024-03-05_14-07-09-Right_Pillar.mp4", Expected{"2024-03-05_14-07-09", "right_pillar", t, {}}},
    });
}

TEST(TeslaClipName, TeslaFieldsOutOfRangeOrNotDigits) {
    checkParse({
        {"2024-13-05_14-07-09-front.mp4", {}},
        {"2024-00-05_14-07-09-front.mp4", {}},
        {"2024-03-00_14-07-09-front.mp4", {}},
        {"2024-03-32_14-07-09-front.mp4", {}},
        {"2024-03-05_24-07-09-front.mp4", {}},
        {"2024-03-05_14-60-09-front.mp4", {}},
        {"2024-03-05_14-07-60-front.mp4", {}},
        // Each field is plain ASCII digits: no sign, blank or other digit.
        {"2024-+3-05_14-07-09-front.mp4", {}},
        {" 024-03-05_14-07-09-front.mp4", {}},
        {"2024-03-05_14-07-0a-front.mp4", {}},
        {"2024-03-05_14-07-\u0669\u0669-front.mp4", {}},
        // Separators in their places.
        {"2024-03-05T14-07-09-front.mp4", {}},
        {"2024-03-05_14:07:09-front.mp4", {}},
        {"2024-03-05_14-07-09_front.mp4", {}},
    });
}

// The key keeps the text as written even when the moment moves. February 2023 has 28 days, so day
// 31 lies three days past its end and becomes 3 March; February 2024 has 29, so day 30 becomes 1
// March.
TEST(TeslaClipName, TeslaEdgesOfTheRanges) {
    checkParse({
        {"2024-12-31_23-59-59-back.mp4",
         Expected{"2024-12-31_23-59-59", "back", localClipTime(2024, 12, 31, 23, 59, 59), {}}},
        {"2024-01-01_00-00-00-back.mp4",
         Expected{"2024-01-01_00-00-00", "back", localClipTime(2024, 1, 1, 0, 0, 0), {}}},
        // Day 31 passes the range check in any month and carries over.
        {"2023-02-31_10-00-00-back.mp4",
         Expected{"2023-02-31_10-00-00", "back", localClipTime(2023, 3, 3, 10, 0, 0), {}}},
        {"2024-02-30_10-00-00-back.mp4",
         Expected{"2024-02-30_10-00-00", "back", localClipTime(2024, 3, 1, 10, 0, 0), {}}},
    });
}

// The letter is turned into a Tesla camera word, so both kinds of names can be ordered by the same
// cameras, and it is also kept in liLetter for the label. The extension is not tied to mp4: h265
// and ts pass too.
TEST(TeslaClipName, LiDvrLetters) {
    const QDateTime t = localClipTime(2024, 3, 5, 14, 7, 9);
    // The key stops before the letter, so the files of one moment share it.
    const char *key = "LIA_20240305_140709";
    checkParse({
        {"LIA_20240305_140709_F.mp4", Expected{key, "front", t, u"F"_s}},
        {"LIA_20240305_140709_B.mp4", Expected{key, "back", t, u"B"_s}},
        {"LIA_20240305_140709_S.mp4", Expected{key, "left_pillar", t, u"S"_s}},
        {"LIA_20240305_140709_L.h265", Expected{key, "left_repeater", t, u"L"_s}},
        {"LIA_20240305_140709_R.ts", Expected{key, "right_repeater", t, u"R"_s}},
        // No letter stands for right_pillar, nor for anything else; such a
        // name is not read as a Tesla name either.
        {"LIA_20240305_140709_X.mp4", {}},
        {"LIA_20240305_140709_P.mp4", {}},
    });
}

// The prefix need not be LIA: XYZ passes, while two or four letters fail. The date needs eight
// digits and the time six, and a letter, a dot and an extension without a dash must follow.
TEST(TeslaClipName, LiDvrShapeIsStrict) {
    checkParse({
        // Its fixed parts are case-sensitive.
        {"lia_20240305_140709_F.mp4", {}},
        {"LIA_20240305_140709_f.mp4", {}},
        {"LI_20240305_140709_F.mp4", {}},
        {"LIAB_20240305_140709_F.mp4", {}},
        {"LIA_2024035_140709_F.mp4", {}},
        {"LIA_20240305_14079_F.mp4", {}},
        {"LIA_20240305_140709_F", {}},
        {"LIA_20240305_140709_F.", {}},
        {"LIA_20240305_140709_F.mp-4", {}},
        // A trailing newline is not an end of name.
        {"LIA_20240305_140709_F.mp4\n", {}},
        // Ranges as for Tesla names; the year is free.
        {"LIA_20241305_140709_F.mp4", {}},
        {"LIA_20240300_140709_F.mp4", {}},
        {"LIA_20240305_240709_F.mp4", {}},
        {"LIA_20240305_146009_F.mp4", {}},
        {"LIA_20240305_140760_F.mp4", {}},
        {"XYZ_19990101_000000_B.avi",
         Expected{"XYZ_19990101_000000", "back", localClipTime(1999, 1, 1, 0, 0, 0), u"B"_s}},
    });
}

// The order comes from the camera word after lower-casing, so BACK gives 3 like back, and a Li
// name sorts where its camera does: S is left_pillar and gives 1. A word outside the six known
// ones, such as cabin, gets 6 and goes after them.
TEST(TeslaClipName, CameraOrder) {
    const struct {
        const char *name;
        int order;
    } cases[] = {
        {"2024-03-05_14-07-09-front.mp4", 0},
        {"2024-03-05_14-07-09-left_pillar.mp4", 1},
        {"2024-03-05_14-07-09-right_pillar.mp4", 2},
        {"2024-03-05_14-07-09-back.mp4", 3},
        {"2024-03-05_14-07-09-left_repeater.mp4", 4},
        {"2024-03-05_14-07-09-right_repeater.mp4", 5},
        {"2024-03-05_14-07-09-cabin.mp4", 6},
        {"2024-03-05_14-07-09-BACK.mp4", 3},
        {"LIA_20240305_140709_F.mp4", 0},
        {"LIA_20240305_140709_S.mp4", 1},
        {"LIA_20240305_140709_B.mp4", 3},
        {"LIA_20240305_140709_L.mp4", 4},
        {"LIA_20240305_140709_R.mp4", 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<TeslaClipName> clip = TeslaClipName::tryParse(QString::fromUtf8(c.name));
        // Ends the test when a name is refused, since the next line dereferences the result.
        ASSERT_TRUE(clip);
        EXPECT_EQ(clip->cameraOrder(), c.order);
    }
}

TEST(TeslaClipName, CameraLabelsAndLiLabels) {
    // The reset selects Simplified Chinese, which the labels below are written in, whatever
    // language an earlier test left behind.
    L10n::resetForTests();
    const struct {
        const char *name;
        const char *label;
    } labels[] = {
        {"2024-03-05_14-07-09-front.mp4", "前"},
        {"2024-03-05_14-07-09-back.mp4", "后"},
        {"2024-03-05_14-07-09-left_pillar.mp4", "左前"},
        {"2024-03-05_14-07-09-right_pillar.mp4", "右前"},
        {"2024-03-05_14-07-09-left_repeater.mp4", "左后"},
        {"2024-03-05_14-07-09-right_repeater.mp4", "右后"},
        // A camera without a label shows its own word.
        {"2024-03-05_14-07-09-Cabin.mp4", "cabin"},
        // Li names are labelled by letter, not by camera: S is the left
        // pillar but reads "前".
        {"LIA_20240305_140709_F.mp4", "主视角"},
        {"LIA_20240305_140709_S.mp4", "前"},
        {"LIA_20240305_140709_B.mp4", "后"},
        {"LIA_20240305_140709_L.mp4", "左"},
        {"LIA_20240305_140709_R.mp4", "右"},
    };
    for (const auto &c : labels) {
        SCOPED_TRACE(c.name);
        const std::optional<TeslaClipName> clip = TeslaClipName::tryParse(QString::fromUtf8(c.name));
        ASSERT_TRUE(clip);
        EXPECT_EQ(clip->cameraLabel(), QString::fromUtf8(c.label));
    }

    // liLabelForSuffix takes the camera word, not the letter, so "F" finds nothing, and capitals
    // do not match either. right_pillar has no label because no Li letter stands for it.
    const struct {
        const char *camera;
        const char *label;  // nullptr: none
    } suffixes[] = {
        {"front", "主视角"},
        {"left_pillar", "前"},
        {"back", "后"},
        {"left_repeater", "左"},
        {"right_repeater", "右"},
        {"right_pillar", nullptr},
        {"F", nullptr},
        {"FRONT", nullptr},
        {"", nullptr},
    };
    for (const auto &c : suffixes) {
        SCOPED_TRACE(c.camera);
        const std::optional<QString> label = liLabelForSuffix(QString::fromUtf8(c.camera));
        // After this line a filled label means that c.label is not null, which the comparison
        // below relies on.
        ASSERT_EQ(label.has_value(), c.label != nullptr);
        if (label) {
            EXPECT_EQ(*label, QString::fromUtf8(c.label));
        }
    }
}

// The labels were made in Simplified Chinese first; each change of language
// gives them in the new one, back to the first included.
TEST(TeslaClipName, LabelsFollowEachChangeOfLanguage) {
    L10n::resetForTests();
    ASSERT_EQ(TeslaClipName::tryParse(u"2024-03-05_14-07-09-back.mp4"_s)->cameraLabel(), u"后"_s);
    // Some words are the same in both Chinese scripts, such as "前", so a row with those alone
    // could not show a label left over from the row before. The rear labels differ (後 and 后) and
    // do. English comes twice, to check the return to a language used earlier.
    const struct {
        AppLanguage language;
        const char *front, *back, *leftRepeater;  // Tesla names
        const char *liMain, *liFront, *liBack;    // Li letters F, S, B
    } rows[] = {
        {AppLanguage::en, "Front", "Rear", "L rear", "Main view", "Front", "Rear"},
        {AppLanguage::zhHant, "前", "後", "左後", "主視角", "前", "後"},
        {AppLanguage::zhHans, "前", "后", "左后", "主视角", "前", "后"},
        {AppLanguage::en, "Front", "Rear", "L rear", "Main view", "Front", "Rear"},
    };
    // Parses the name anew on each call, so the rows test labels asked for after the change, not a
    // clip object kept across it.
    const auto label = [](const QString &name) { return TeslaClipName::tryParse(name)->cameraLabel(); };
    for (const auto &row : rows) {
        SCOPED_TRACE(storedWord(row.language).toStdString());
        L10n::setLanguage(row.language);
        EXPECT_EQ(label(u"2024-03-05_14-07-09-front.mp4"_s), QString::fromUtf8(row.front));
        EXPECT_EQ(label(u"2024-03-05_14-07-09-back.mp4"_s), QString::fromUtf8(row.back));
        EXPECT_EQ(label(u"2024-03-05_14-07-09-left_repeater.mp4"_s), QString::fromUtf8(row.leftRepeater));
        EXPECT_EQ(label(u"LIA_20240305_140709_F.mp4"_s), QString::fromUtf8(row.liMain));
        EXPECT_EQ(label(u"LIA_20240305_140709_S.mp4"_s), QString::fromUtf8(row.liFront));
        EXPECT_EQ(label(u"LIA_20240305_140709_B.mp4"_s), QString::fromUtf8(row.liBack));
        // Compares an optional with a plain string: a missing label fails the check instead of
        // being dereferenced.
        EXPECT_EQ(liLabelForSuffix(u"front"_s), QString::fromUtf8(row.liMain));
        EXPECT_EQ(liLabelForSuffix(u"back"_s), QString::fromUtf8(row.liBack));
        // The two maps have different keys: camera words in this one, Li letters in the next.
        EXPECT_EQ(teslaCameraLabels().value(u"back"_s), QString::fromUtf8(row.back));
        EXPECT_EQ(liLetterLabels().value(u"S"_s), QString::fromUtf8(row.liFront));
    }
    // The last row left English in force, so the Chinese label below can come only from this
    // reset.
    L10n::resetForTests();
    // The test's reset announces nothing; the labels still follow it.
    EXPECT_EQ(label(u"2024-03-05_14-07-09-back.mp4"_s), u"后"_s);
}

// A name must fit its scheme from the first character, which is why the one with a leading x is
// refused. Leap names need the capital Z but neither a length nor an extension. Dashcam names need
// a dash and a number at the end of the stem, and channel names a number after CH and all 14
// digits of the time.
TEST(ClipFileNames, CaptureTimeOfEachScheme) {
    const struct {
        const char *path;
        std::optional<QDateTime> time;
    } cases[] = {
        // Leap; the "Z" is not UTC.
        {"2024-03-05_140709Z_60.h264", localClipTime(2024, 3, 5, 14, 7, 9)},
        {"2024-03-05_140709Z", localClipTime(2024, 3, 5, 14, 7, 9)},
        {"2024-03-05_140709z_60.h264", std::nullopt},
        {"2024-03-05_140709_60.h264", std::nullopt},
        {"x2024-03-05_140709Z_60.h264", std::nullopt},
        // Dashcam.
        {"20240305-140709_A-12.mp4", localClipTime(2024, 3, 5, 14, 7, 9)},
        {"20240305-140709-FRONT-0001.MP4", localClipTime(2024, 3, 5, 14, 7, 9)},
        {"20240305-140709_A.mp4", std::nullopt},
        {"20240305-140709_A_B-12.mp4", std::nullopt},
        {"20240305-140709_A-12.mp4\n", std::nullopt},
        // Channel.
        {"CH1_20240305140709.mp4", localClipTime(2024, 3, 5, 14, 7, 9)},
        {"CH12_20240305140709A3.h265", localClipTime(2024, 3, 5, 14, 7, 9)},
        {"CH_20240305140709.mp4", std::nullopt},
        {"ch1_20240305140709.mp4", std::nullopt},
        {"CH1_2024030514070.mp4", std::nullopt},
        // Tesla and Li DVR, checked as they are.
        {"2024-03-05_14-07-09-front.mp4", localClipTime(2024, 3, 5, 14, 7, 9)},
        {"2024-03-05_14-07-60-front.mp4", std::nullopt},
        {"LIA_20240305_140709_R.mp4", localClipTime(2024, 3, 5, 14, 7, 9)},
        {"LIA_20240305_140709_X.mp4", std::nullopt},
        // Nothing to read.
        {"", std::nullopt},
        {"notes.txt", std::nullopt},
        {"/DCIM/", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const std::optional<QDateTime> time = parseCaptureTimeFromFileName(QString::fromUtf8(c.path));
        // Two empty optionals are equal, so a refused name passes here without a branch of its
        // own; show prints "none" for it.
        EXPECT_EQ(time, c.time) << show(time);
        if (time) {
            EXPECT_EQ(time->timeSpec(), Qt::LocalTime);
        }
    }
}

// Unlike Tesla and Li names, these schemes do not check ranges. Month 0 is the December before,
// and day 0 the last day of the month before. For 99-99_999999, month 99 of 2024 is March 2032 and
// its day 99 is 7 June; 99 h, 99 min and 99 s add 4 days, 4:40:39, which gives 11 June, 04:40:39.
TEST(ClipFileNames, UncheckedFieldsCarryOver) {
    const struct {
        const char *path;
        QDateTime time;
    } cases[] = {
        {"2024-13-05_140709Z_60.h264", localClipTime(2025, 1, 5, 14, 7, 9)},
        {"2024-00-05_140709Z_60.h264", localClipTime(2023, 12, 5, 14, 7, 9)},
        {"2024-03-00_140709Z_60.h264", localClipTime(2024, 2, 29, 14, 7, 9)},
        {"2023-02-29_140709Z_60.h264", localClipTime(2023, 3, 1, 14, 7, 9)},
        {"2024-12-31_240000Z_60.h264", localClipTime(2025, 1, 1, 0, 0, 0)},
        {"2024-12-31_235960Z_60.h264", localClipTime(2025, 1, 1, 0, 0, 0)},
        {"2024-99-99_999999Z", localClipTime(2032, 6, 11, 4, 40, 39)},
        {"20241305-140709_A-12.mp4", localClipTime(2025, 1, 5, 14, 7, 9)},
        {"CH1_20241305140709.mp4", localClipTime(2025, 1, 5, 14, 7, 9)},
        {"CH1_20240305250000.mp4", localClipTime(2024, 3, 6, 1, 0, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const std::optional<QDateTime> time = parseCaptureTimeFromFileName(QString::fromUtf8(c.path));
        EXPECT_EQ(time, c.time) << show(time);
    }
}

// Both slashes and backslashes separate segments, and whichever comes last decides, also when a
// path mixes them. A path that ends in a separator has an empty last segment, and so no time, even
// if the folder before it carries one.
TEST(ClipFileNames, OnlyTheLastPathSegmentCounts) {
    const QDateTime t = localClipTime(2024, 3, 5, 14, 7, 9);
    const struct {
        const char *path;
        std::optional<QDateTime> time;
    } cases[] = {
        {"/tf/Leap/2024-03-05_140709Z_60.h264", t},
        {"D:\\rec\\2024-03-05_140709Z_60.h264", t},
        {"/tf/a\\b/2024-03-05_140709Z_60.h264", t},
        {"/tf/a/b\\2024-03-05_140709Z_60.h264", t},
        {"/TeslaCam/SavedClips/2024-03-05_14-07-09/2024-03-05_14-07-09-front.mp4", t},
        {"C:\\dvr\\LIA_20240305_140709_F.mp4", t},
        // The time in a folder name does not count.
        {"/2024-03-05_140709Z/clip.h264", std::nullopt},
        {"/2024-03-05_140709Z\\", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(parseCaptureTimeFromFileName(QString::fromUtf8(c.path)), c.time);
    }
}

// The Leap flag goes by the shape alone, so month 13 and time 999999 still count. The Li flag also
// needs a known letter, and X is refused. Both look at the last path segment, as the row with
// "/readme" shows.
TEST(ClipFileNames, SchemeFlags) {
    const struct {
        const char *path;
        bool li;
        bool leap;
    } cases[] = {
        {"LIA_20240305_140709_F.mp4", true, false},
        {"/usb/dvr\\LIA_20240305_140709_S.mp4", true, false},
        {"LIA_20240305_140709_X.mp4", false, false},
        {"LIA_20240305_140709_F.mp4/readme", false, false},
        {"2024-03-05_14-07-09-front.mp4", false, false},
        {"2024-03-05_140709Z_60.h264", false, true},
        {"C:\\leap\\2024-13-45_999999Z", false, true},
        {"2024-03-05_140709z_60.h264", false, false},
        {"", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isLiDvrFileName(QString::fromUtf8(c.path)), c.li);
        EXPECT_EQ(isLeapDvrFileName(QString::fromUtf8(c.path)), c.leap);
    }
}

// The length is the one to five digits between the last underscore and a final .h264 or .h265 in
// either case; what stands before it may be anything. Zero gives no length rather than 0 s, so a
// caller need not treat 0 s apart. In the row with several numbers, the folder's 30 and the inner
// 45 are passed over and 15 is taken.
TEST(ClipFileNames, DurationFromName) {
    const struct {
        const char *path;
        std::optional<std::chrono::seconds> duration;
    } cases[] = {
        {"2024-03-05_140709Z_60.h264", 60s},
        {"2024-03-05_140709Z_12345.H265", 12345s},
        {"x_99999.h265", 99999s},
        {"x_07.h264", 7s},
        {"/tf/a_30.h264/b\\c_45.HEVC_x_15.h265", 15s},
        {"x_00.h264", std::nullopt},
        {"x_0.h264", std::nullopt},
        {"x_123456.h265", std::nullopt},
        {"x_60.h266", std::nullopt},
        {"x_60.mp4", std::nullopt},
        {"x_60.h264.bak", std::nullopt},
        {"x_60.h264\n", std::nullopt},
        {"x-60.h264", std::nullopt},
        {"/tf/x_60.h264/clip.mp4", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(durationFromFileName(QString::fromUtf8(c.path)), c.duration);
    }
}

TEST(ClipFileNames, WallTimeSkippedByDaylightSaving) {
    // Central Europe: on 31 March 2024 the clock went from 02:00 to 03:00.
    LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    const QDateTime skipped(QDate(2024, 3, 31), QTime(2, 30, 0), Qt::LocalTime);
    // 02:30 does not exist under this rule, so the value must be invalid. If Qt still used a zone
    // without the gap, it would be valid and the rows below would prove nothing.
    ASSERT_FALSE(skipped.isValid()) << "the zone rule did not take effect";
    const QDateTime after = localClipTime(2024, 3, 31, 3, 30, 0);
    // 7200 s is the summer offset of two hours. 03:30 at +2 h is 01:30 UTC, the same instant as
    // 02:30 would be at the winter offset of +1 h, so a skipped time is moved forward by the hour
    // that the clock jumped.
    ASSERT_EQ(after.offsetFromUtc(), 7200);

    // The first four rows write the same skipped moment in four schemes, which must agree.
    // 02:00:00 is the first skipped second and 01:59:59 the last one before the gap.
    const struct {
        const char *path;
        QDateTime time;
    } cases[] = {
        {"2024-03-31_02-30-00-front.mp4", after},
        {"LIA_20240331_023000_F.mp4", after},
        {"2024-03-31_023000Z_60.h264", after},
        {"20240331-023000_A-1.mp4", after},
        {"2024-03-31_02-00-00-front.mp4", localClipTime(2024, 3, 31, 3, 0, 0)},
        // The moments around the skip stay as written.
        {"2024-03-31_01-59-59-front.mp4", localClipTime(2024, 3, 31, 1, 59, 59)},
        {"2024-03-31_03-00-00-front.mp4", localClipTime(2024, 3, 31, 3, 0, 0)},
        // The hour that the clock went through twice in October is valid.
        {"2024-10-27_02-30-00-front.mp4", localClipTime(2024, 10, 27, 2, 30, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const std::optional<QDateTime> time = parseCaptureTimeFromFileName(QString::fromUtf8(c.path));
        ASSERT_TRUE(time);
        // Compares the instants themselves. For the October row the expected side is also made by
        // Qt, so the test asks for the same one of the two passes that Qt picks, not for a fixed
        // offset.
        EXPECT_EQ(time->toMSecsSinceEpoch(), c.time.toMSecsSinceEpoch()) << show(time);
        EXPECT_EQ(time->timeSpec(), Qt::LocalTime);
    }
    // The clip still belongs to its moment.
    EXPECT_EQ(TeslaClipName::tryParse(u"2024-03-31_02-30-00-back.mp4"_s)->baseKey, u"2024-03-31_02-30-00"_s);
}

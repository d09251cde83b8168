/*
 * Checks how replies about files and storage on a device become typed values: storage sources,
 * normalised paths, file list items, storage state and media assets. The small helpers come first
 * because the readers build on their rules, for instance a file list item normalises its path
 * while an asset keeps it as received. All three readers follow one pattern: a reply that is not
 * an object or has a number field of the wrong kind raises MediaFormatError, while missing keys
 * and odd texts or flags fall back to defaults. Many cases run through both the OrderedJson and
 * the QJsonObject overload, which must agree.
 */
#include "models/device_media_asset.h"
#include "models/device_storage_source.h"
#include "models/device_storage_state.h"
#include "models/media_filelist.h"
#include "support/json_fixture.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <limits>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// object() returns an empty object when the text holds something else, so this helper would turn
// "[]" into "{}". That is why the replies in kNotObjects are only run through json().
QJsonObject qjson(const char *text) { return QJsonDocument::fromJson(QByteArray(text)).object(); }

// Replies that are not objects at all, for every reader.
const std::vector<const char *> kNotObjects = {"null", "[]", "[{}]", "\"path\"", "12", "true"};

// The short word is what appears in JSON and in media keys; toString gives the prefixed form. The
// numeric values are pinned as well, so the two sources cannot trade places unnoticed.
TEST(DeviceStorageSourceTest, WordsTextFormsAndParsing) {
    EXPECT_EQ(int(DeviceStorageSource::tf), 0);
    EXPECT_EQ(int(DeviceStorageSource::usb), 1);
    EXPECT_EQ(deviceStorageSourceWord(DeviceStorageSource::tf), u"tf"_s);
    EXPECT_EQ(deviceStorageSourceWord(DeviceStorageSource::usb), u"usb"_s);
    EXPECT_EQ(toString(DeviceStorageSource::tf), u"DeviceStorageSource.tf"_s);
    EXPECT_EQ(toString(DeviceStorageSource::usb), u"DeviceStorageSource.usb"_s);

    // Only the exact word "usb" selects usb. Case and blanks are not forgiven, so "USB" and " usb"
    // end up as tf, the same as a missing or unknown word.
    const std::vector<std::pair<std::optional<QString>, DeviceStorageSource>> cases = {
        {u"usb"_s, DeviceStorageSource::usb}, {u"USB"_s, DeviceStorageSource::tf},
        {u" usb"_s, DeviceStorageSource::tf}, {u"tf"_s, DeviceStorageSource::tf},
        {u"emmc"_s, DeviceStorageSource::tf}, {u""_s, DeviceStorageSource::tf},
        {std::nullopt, DeviceStorageSource::tf},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(parseDeviceStorageSource(text), expected) << text.value_or(u"<none>"_s).toStdString();
}

TEST(StoragePathTest, NormalisedForm) {
    // Outer blanks go first, then runs of "/" shrink to one, a leading "/" is added and a trailing
    // one dropped: "DCIM//front/" becomes "/DCIM/front". Nothing at all becomes the root "/". A
    // backslash is an ordinary character and does not separate folders.
    const std::vector<std::pair<QString, QString>> cases = {
        {u""_s, u"/"_s},
        {u"  \t"_s, u"/"_s},
        {u"/"_s, u"/"_s},
        {u" / "_s, u"/"_s},
        {u"///"_s, u"/"_s},
        {u"DCIM//front/"_s, u"/DCIM/front"_s},
        {u"/DCIM/a.mp4"_s, u"/DCIM/a.mp4"_s},
        {u"  /DCIM/a.mp4 \n"_s, u"/DCIM/a.mp4"_s},
        {u"///a///b///"_s, u"/a/b"_s},
        {u"a\\b\\c.mp4"_s, u"/a\\b\\c.mp4"_s},
        {u"\\"_s, u"/\\"_s},
        {u"a/ b /c"_s, u"/a/ b /c"_s},  // only the ends are trimmed
        {u"录像/前.mp4"_s, u"/录像/前.mp4"_s},
    };
    for (const auto &[raw, expected] : cases) {
        SCOPED_TRACE(raw.toStdString());
        EXPECT_EQ(normalizeStoragePath(raw), expected);
        // Normalising twice must change nothing, because a path may already be in normal form when
        // it is passed in, for example when an item is read back from its own JSON.
        EXPECT_EQ(normalizeStoragePath(expected), expected);
    }
}

TEST(StoragePathTest, MediaKeyIsTheSameHoweverThePathIsWritten) {
    for (const QString &path : {u"DCIM/a.mp4"_s, u"/DCIM/a.mp4"_s, u"/DCIM/a.mp4/"_s, u" //DCIM//a.mp4 "_s}) {
        // The key is the source word, a "|" and the normalised path. Different spellings of one
        // file therefore meet in one key, while the same path on tf and usb stays apart.
        EXPECT_EQ(storageMediaKey(DeviceStorageSource::tf, path), u"tf|/DCIM/a.mp4"_s) << path.toStdString();
        EXPECT_EQ(storageMediaKey(DeviceStorageSource::usb, path), u"usb|/DCIM/a.mp4"_s) << path.toStdString();
    }
    EXPECT_EQ(storageMediaKey(DeviceStorageSource::usb, u""_s), u"usb|/"_s);
    // Guards against treating "\" as a separator, which would give two different files the same
    // key.
    EXPECT_NE(storageMediaKey(DeviceStorageSource::tf, u"/a\\b"_s), storageMediaKey(DeviceStorageSource::tf, u"/a/b"_s));
}

TEST(StorageDisplayTest, VideoFileNames) {
    // Only the end of the name counts, without regard to case, and the dot is required: ".ts" is a
    // video, "ts" is not. Names are not trimmed, so a trailing blank in "a.mp4 " is enough to
    // fail.
    const std::vector<std::pair<QString, bool>> cases = {
        {u"a.mp4"_s, true},   {u"A.MP4"_s, true},  {u"b.avi"_s, true},   {u"c.MoV"_s, true},
        {u"d.TS"_s, true},    {u".ts"_s, true},    {u"e.h264"_s, true},  {u"f.H265"_s, true},
        {u"g.hevc"_s, true},  {u"a.mp4.part"_s, false}, {u"a.mp4 "_s, false}, {u"mp4"_s, false},
        {u"a.jpg"_s, false},  {u"ts"_s, false},    {u""_s, false},       {u"a.h26"_s, false},
    };
    for (const auto &[name, expected] : cases) EXPECT_EQ(isVideoStorageFile(name), expected) << name.toStdString();
}

TEST(StorageDisplayTest, SizesInBinaryMultiples) {
    const qint64 kib = 1024, mib = kib * 1024, gib = mib * 1024;
    // The unit is chosen from the byte count before rounding, so one byte below a megabyte reads
    // "1024.0 KB" and not "1.0 MB". KB and MB carry one decimal and GB two, and GB is the largest
    // unit. Negative counts stay in bytes. The 10.25 MB row is an exact tie that must go up to
    // 10.3; a formatter that rounds ties to even would print 10.2.
    const std::vector<std::pair<qint64, QString>> cases = {
        {0, u"0 B"_s},
        {1023, u"1023 B"_s},
        {-5, u"-5 B"_s},
        {kib, u"1.0 KB"_s},
        {1536, u"1.5 KB"_s},
        {1126, u"1.1 KB"_s},  // 1.0996 rounds up
        {mib - 1, u"1024.0 KB"_s},
        {mib, u"1.0 MB"_s},
        {mib * 10 + mib / 4, u"10.3 MB"_s},
        {gib - 1, u"1024.0 MB"_s},
        {gib, u"1.00 GB"_s},
        {2 * gib - gib / 1000, u"2.00 GB"_s},  // 1.999 rounds up
        {1'000'000'000'000, u"931.32 GB"_s},
        {gib * 2048, u"2048.00 GB"_s},  // no thousands separator
        {std::numeric_limits<qint64>::max(), u"8589934592.00 GB"_s},
    };
    for (const auto &[bytes, expected] : cases) EXPECT_EQ(formatStorageSize(bytes), expected) << bytes;
}

TEST(StorageDisplayTest, ClipClockFromTheDateTimesOwnFields) {
    // Milliseconds are dropped, not rounded: 23:59:59.999 must stay 23:59:59 and not roll over
    // into the next year. An invalid QDateTime gives an empty text. The row with an offset of -11
    // hours would show another time if the value were converted first.
    const std::vector<std::pair<QDateTime, QString>> cases = {
        {QDateTime(QDate(2024, 3, 5), QTime(7, 8, 9)), u"2024-03-05 07:08:09"_s},
        {QDateTime(QDate(2024, 12, 31), QTime(23, 59, 59, 999)), u"2024-12-31 23:59:59"_s},
        // No conversion to local time, whatever the zone of the value.
        {QDateTime(QDate(2025, 1, 1), QTime(0, 0), Qt::UTC), u"2025-01-01 00:00:00"_s},
        {QDateTime(QDate(2025, 6, 1), QTime(1, 2, 3), Qt::OffsetFromUTC, -11 * 3600), u"2025-06-01 01:02:03"_s},
        {QDateTime(QDate(987, 1, 2), QTime(3, 4, 5)), u"987-01-02 03:04:05"_s},  // the year is not padded
        {QDateTime(), u""_s},
    };
    for (const auto &[time, expected] : cases) EXPECT_EQ(formatClipClock(time), expected) << expected.toStdString();
}

TEST(MediaFilelistItemTest, ReadsItemObjects) {
    struct Case {
        const char *json;
        DeviceStorageSource source;
        QString path, name;
        qint64 size;
    };
    const auto tf = DeviceStorageSource::tf, usb = DeviceStorageSource::usb;
    // A missing or null name is taken from what follows the last "/" of the path, but an empty
    // name that was sent is kept. Fractions in size are cut off (12.9 gives 12), values too large
    // stop at the 64-bit maximum, and negative sizes pass through unchanged. Numbers in text
    // fields become text, so path 5 turns into "5" and then "/5".
    const std::vector<Case> cases = {
        {R"({"source":"usb","path":"DCIM//a.mp4/","name":"x.mp4","size":12})", usb, u"/DCIM/a.mp4"_s, u"x.mp4"_s, 12},
        {"{}", tf, u"/"_s, u""_s, 0},
        {R"({"path":"/d/2024-01-02_03-04-05-front.mp4"})", tf, u"/d/2024-01-02_03-04-05-front.mp4"_s,
         u"2024-01-02_03-04-05-front.mp4"_s, 0},
        // The name comes from the path as received: a trailing "/" names nothing.
        {R"({"path":"d/e/"})", tf, u"/d/e"_s, u""_s, 0},
        {R"({"path":"a\\b.mp4"})", tf, u"/a\\b.mp4"_s, u"a\\b.mp4"_s, 0},
        {R"({"path":"/a/b.mp4","name":null,"size":null,"source":null})", tf, u"/a/b.mp4"_s, u"b.mp4"_s, 0},
        {R"({"path":"/a/b.mp4","name":""})", tf, u"/a/b.mp4"_s, u""_s, 0},
        {R"({"path":5,"name":123,"source":"USB"})", tf, u"/5"_s, u"123"_s, 0},
        {R"({"size":12.9})", tf, u"/"_s, u""_s, 12},
        {R"({"size":-3})", tf, u"/"_s, u""_s, -3},
        {R"({"size":1e30})", tf, u"/"_s, u""_s, std::numeric_limits<qint64>::max()},
        {R"({"size":9223372036854775807})", tf, u"/"_s, u""_s, std::numeric_limits<qint64>::max()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        const MediaFilelistItem item = MediaFilelistItem::fromJson(json(c.json));
        EXPECT_EQ(item.source, c.source);
        EXPECT_EQ(item.path, c.path);
        EXPECT_EQ(item.name, c.name);
        EXPECT_EQ(item.size, c.size);
        // The Qt overload must give the same item for every row, including the large sizes.
        EXPECT_EQ(MediaFilelistItem::fromJson(qjson(c.json)), item);
    }
}

// Only size can be of a wrong kind here, since it is the one number field. Text fields take a
// number's text form, as the previous test shows, so the refusal is about numbers and not about
// strict typing in general.
TEST(MediaFilelistItemTest, WrongKindsAreRefused) {
    for (const char *bad : {R"({"size":"12"})", R"({"size":true})", R"({"size":[1]})", R"({"size":{}})"}) {
        EXPECT_THROW(MediaFilelistItem::fromJson(json(bad)), MediaFormatError) << bad;
        EXPECT_THROW(MediaFilelistItem::fromJson(qjson(bad)), MediaFormatError) << bad;
    }
    for (const char *bad : kNotObjects) EXPECT_THROW(MediaFilelistItem::fromJson(json(bad)), MediaFormatError) << bad;
}

TEST(MediaFilelistItemTest, JsonFormRoundTrips) {
    // Paths are given in normal form, and the item from the JSON compares equal only for that
    // reason. The last row matters for the name: it must be written as "" and not left out,
    // otherwise reading would fall back to the path and give "x".
    const std::vector<MediaFilelistItem> items = {
        {},
        {DeviceStorageSource::usb, u"/DCIM/a.mp4"_s, u"a.mp4"_s, 1LL << 40},
        {DeviceStorageSource::tf, u"/录像/前 \"1\".mp4"_s, u"前摄像头"_s, -1},
        {DeviceStorageSource::tf, u"/x"_s, u""_s, 0},
    };
    for (const MediaFilelistItem &item : items) {
        const OrderedJson form = item.toJson();
        // All four keys are written even for a default item, in this order.
        EXPECT_EQ(form.keys(), (QStringList{u"source"_s, u"path"_s, u"name"_s, u"size"_s}));
        EXPECT_EQ(MediaFilelistItem::fromJson(form), item) << form.toJson().toStdString();
        // Going through text adds a check of escaping, for the quotes and the non-ASCII characters
        // in the second tf item. parse returns something that has to be dereferenced, and valid
        // text is expected here.
        EXPECT_EQ(MediaFilelistItem::fromJson(*OrderedJson::parse(form.toJson())), item);
    }
    EXPECT_EQ(items[1].toJson().toJson(), QByteArray(R"({"source":"usb","path":"/DCIM/a.mp4","name":"a.mp4","size":1099511627776})"));
}

TEST(MediaFilelistItemTest, BuiltByHandThePathIsStillNormalised) {
    // The constructor normalises by itself, so code that skips fromJson cannot create an item with
    // a raw path: " a//b.mp4/ " is stored as "/a/b.mp4".
    const MediaFilelistItem item(DeviceStorageSource::usb, u" a//b.mp4/ "_s, u"b.mp4"_s, 7);
    EXPECT_EQ(item.path, u"/a/b.mp4"_s);
    EXPECT_EQ(MediaFilelistItem().path, u"/"_s);
    // Mind the argument order: the entry takes name before path, the item's constructor path
    // before name. Both are QString, so a swap would still compile; this comparison is what
    // notices it.
    EXPECT_EQ(item.toStorageEntry(), (DeviceStorageEntry{u"b.mp4"_s, u"/a/b.mp4"_s, 7}));
}

TEST(MediaFilelistItemTest, VideoByNameOrElseByPath) {
    struct Case {
        QString name, path;
        bool video;
    };
    // Either the name or the last piece of the path may show that it is a video. The second chance
    // is needed when the name is a label without an ending. A folder called "d.mp4" must not
    // count, so the check cannot simply search the whole path.
    const std::vector<Case> cases = {
        {u"a.MP4"_s, u"/x"_s, true},
        {u"前"_s, u"/d/2024-01-02_03-04-05-front.h265"_s, true},  // a camera label in place of the name
        {u"a.jpg"_s, u"/d/a.jpg"_s, false},
        {u""_s, u"/"_s, false},
        {u"a.mp4.part"_s, u"/d/a.mp4.part"_s, false},
        {u"x"_s, u"/d.mp4/x"_s, false},  // only the last piece of the path counts
        {u"x"_s, u"a.ts"_s, true},       // a path without any "/" is all last piece
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.name + u" @ "_s + c.path).toStdString());
        // The entry takes the path as it stands, so "a.ts" is tested here without a leading "/".
        // The item below turns it into "/a.ts" first, and both must give the same answer.
        EXPECT_EQ((DeviceStorageEntry{c.name, c.path, 0}.isVideo()), c.video);
        // An item keeps its path normalised, which does not change the last piece.
        EXPECT_EQ(MediaFilelistItem(DeviceStorageSource::tf, c.path, c.name, 0).isVideo(), c.video);
    }
}

TEST(DeviceStorageStateTest, ReadsTheStorageSourceReply) {
    struct Case {
        const char *json;
        DeviceStorageSource desired, actual;
        // The presence flags have three states: no value means the reply did not say, which
        // differs from a plain false.
        std::optional<bool> tf, usb;
        std::optional<qint64> lastSync;
    };
    const auto tf = DeviceStorageSource::tf, usb = DeviceStorageSource::usb;
    // A missing or null flag gives no value, true gives true, and anything else, such as 1 or
    // "true", gives false rather than an error. The two sources are read separately and may
    // differ, as in the second row. A sync time loses its fraction, and -1 is kept as it is, with
    // no special meaning for negative values.
    const std::vector<Case> cases = {
        {"{}", tf, tf, std::nullopt, std::nullopt, std::nullopt},
        {R"({"desired_source":"usb","actual_source":"tf","tf_present":true,"usb_present":false,"last_sync_at":1700000000})",
         usb, tf, true, false, 1'700'000'000},
        {R"({"desired_source":"USB","actual_source":"usb","tf_present":1,"usb_present":"true"})", tf, usb, false, false,
         std::nullopt},
        {R"({"tf_present":null,"usb_present":true,"last_sync_at":null,"desired_source":null})", tf, tf, std::nullopt,
         true, std::nullopt},
        {R"({"last_sync_at":1700000000.75})", tf, tf, std::nullopt, std::nullopt, 1'700'000'000},
        {R"({"last_sync_at":-1})", tf, tf, std::nullopt, std::nullopt, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        const DeviceStorageState state = DeviceStorageState::fromJson(json(c.json));
        EXPECT_EQ(state.desiredSource, c.desired);
        EXPECT_EQ(state.actualSource, c.actual);
        EXPECT_EQ(state.tfPresent, c.tf);
        EXPECT_EQ(state.usbPresent, c.usb);
        EXPECT_EQ(state.lastSyncAt, c.lastSync);
        // Equality stands in for checking each field again on the Qt overload.
        EXPECT_EQ(DeviceStorageState::fromJson(qjson(c.json)), state);
    }
    // As in the other readers, digits inside a string do not count as a number.
    for (const char *bad : {R"({"last_sync_at":"1700000000"})", R"({"last_sync_at":false})"})
        EXPECT_THROW(DeviceStorageState::fromJson(json(bad)), MediaFormatError) << bad;
    for (const char *bad : kNotObjects) EXPECT_THROW(DeviceStorageState::fromJson(json(bad)), MediaFormatError) << bad;
}

TEST(DeviceMediaAssetTest, DefaultsAndEveryField) {
    // An empty reply must equal a default-built asset, so the defaults in the type and those used
    // by the reader have to be changed together.
    const DeviceMediaAsset empty = DeviceMediaAsset::fromJson(json("{}"));
    EXPECT_EQ(empty, DeviceMediaAsset());
    EXPECT_EQ(empty.jobId, u""_s);
    EXPECT_EQ(empty.source, DeviceStorageSource::tf);
    EXPECT_EQ(empty.path, u"/"_s);
    EXPECT_EQ(empty.status, u"queued"_s);
    EXPECT_EQ(empty.storageBackend, u"cos"_s);
    EXPECT_EQ(empty.kind, u"download"_s);
    // Tests whether the optionals hold a value, not whether a text is empty. A missing address is
    // no value at all.
    EXPECT_FALSE(empty.streamUrl || empty.downloadUrl || empty.thumbnailUrl);
    // Follows from the defaults: status "queued" counts as active, and backend "cos" as
    // cloud-backed.
    EXPECT_TRUE(empty.isActive());
    EXPECT_TRUE(empty.isCloudBacked());

    // Sets a value for every key the reader knows, plus an unknown one that must be ignored.
    const DeviceMediaAsset a = DeviceMediaAsset::fromJson(json(R"({
        "job_id": "j1", "source": "usb", "path": "DCIM//a.mp4", "status": "ready",
        "total_size": 400, "received_bytes": 100, "progress": 0.9, "message": "ok",
        "file_name": "a.mp4", "is_video": true, "storage_backend": "local",
        "stream_url": "/s/1.m3u8", "download_url": "https://h/d/1", "thumbnail_url": "",
        "kind": "sentry", "expire_at": 1800000000, "kept": true, "extra": [1, 2]})"));
    // Starts from the defaults and fills in the fields one by one. A new field that the reader
    // sets has to be added both here and in the JSON above.
    DeviceMediaAsset expected;
    expected.jobId = u"j1"_s;
    expected.source = DeviceStorageSource::usb;
    expected.path = u"DCIM//a.mp4"_s;  // as the cloud gives it
    expected.status = u"ready"_s;
    expected.totalSize = 400;
    expected.receivedBytes = 100;
    // The reported 0.9 loses to the byte counts: 100 of 400 gives 0.25.
    expected.progress = 0.25;
    expected.message = u"ok"_s;
    expected.fileName = u"a.mp4"_s;
    expected.isVideo = true;
    expected.storageBackend = u"local"_s;
    expected.streamUrl = u"/s/1.m3u8"_s;
    expected.downloadUrl = u"https://h/d/1"_s;
    // An address sent as "" is kept as a value, unlike a missing one. Only getters such as
    // hasStreamUrl treat the two alike.
    expected.thumbnailUrl = u""_s;
    expected.kind = u"sentry"_s;
    expected.expireAt = 1'800'000'000;
    expected.kept = true;
    EXPECT_EQ(a, expected);
    EXPECT_EQ(DeviceMediaAsset::fromJson(qjson(R"({"job_id":"j1","total_size":400,"received_bytes":100})")).progress,
              0.25);
}

TEST(DeviceMediaAssetTest, ValuesOfOtherKinds) {
    // Shows the lenient side of the reader. Null counts as missing, so status goes back to
    // "queued" and download_url has no value. Other kinds in a text field become text, and an
    // object becomes its compact JSON. Flags are set only by true itself, so "true" and 1 leave
    // them off.
    const DeviceMediaAsset a = DeviceMediaAsset::fromJson(json(
        R"({"job_id":42,"status":null,"is_video":"true","kept":1,"stream_url":5,"download_url":null,"source":"USB",
            "total_size":10.9,"message":{"a":1}})"));
    EXPECT_EQ(a.jobId, u"42"_s);
    EXPECT_EQ(a.status, u"queued"_s);
    EXPECT_FALSE(a.isVideo);
    EXPECT_FALSE(a.kept);
    EXPECT_EQ(a.streamUrl, u"5"_s);
    EXPECT_FALSE(a.downloadUrl);
    EXPECT_EQ(a.source, DeviceStorageSource::tf);
    EXPECT_EQ(a.totalSize, 10);
    EXPECT_EQ(a.message, u"{\"a\":1}"_s);

    // The last entry matters most: progress is refused even though a total_size of 200 means that
    // the reported value would not be used. Its kind is thus checked regardless of which source of
    // progress wins.
    for (const char *bad : {R"({"total_size":"200"})", R"({"received_bytes":[]})", R"({"expire_at":true})",
                            R"({"progress":"0.5"})", R"({"progress":"0.5","total_size":200})"}) {
        EXPECT_THROW(DeviceMediaAsset::fromJson(json(bad)), MediaFormatError) << bad;
        EXPECT_THROW(DeviceMediaAsset::fromJson(qjson(bad)), MediaFormatError) << bad;
    }
    for (const char *bad : kNotObjects) EXPECT_THROW(DeviceMediaAsset::fromJson(json(bad)), MediaFormatError) << bad;
}

TEST(DeviceMediaAssetTest, ProgressFromBytesOrReportedAndClamped) {
    struct Case {
        const char *json;
        double progress;
    };
    // A total above zero makes progress received divided by total, and the reported value is
    // ignored: with a total of 1 and 0 received the result is 0, not 0.7. A total of zero or below
    // falls back to the reported value. Either way the result is clamped to the range 0 to 1, so
    // 400 of 200 gives 1 and -10 of 200 gives 0. The row with two 64-bit maxima would overflow if
    // received were first multiplied as an integer.
    const std::vector<Case> cases = {
        {R"({})", 0},
        {R"({"progress":0.3})", 0.3},
        {R"({"total_size":0,"progress":1.7})", 1},
        {R"({"total_size":0,"progress":-0.5})", 0},
        {R"({"total_size":-5,"received_bytes":3,"progress":0.4})", 0.4},
        {R"({"total_size":200,"received_bytes":50,"progress":0.9})", 0.25},
        {R"({"total_size":200,"received_bytes":50})", 0.25},
        {R"({"total_size":200,"received_bytes":400})", 1},
        {R"({"total_size":200,"received_bytes":-10,"progress":0.5})", 0},
        {R"({"total_size":1,"received_bytes":0,"progress":0.7})", 0},
        {R"({"total_size":9223372036854775807,"received_bytes":9223372036854775807})", 1},
        {R"({"progress":1e300})", 1},
    };
    for (const Case &c : cases) EXPECT_DOUBLE_EQ(DeviceMediaAsset::fromJson(json(c.json)).progress, c.progress) << c.json;
}

TEST(DeviceMediaAssetTest, StateGetters) {
    struct Case {
        const char *json;
        bool active, ready, downloadReady, cancelled;
    };
    // Status words are matched exactly, so "Processing" is none of the states. Being ready takes
    // the status "ready" plus the address that suits the kind of file: a stream for a video, a
    // download for anything else. An empty address counts as none. Being ready for download
    // ignores is_video and needs only the status and a download address, so a video can be
    // downloadable and still not ready.
    const std::vector<Case> cases = {
        {R"({"status":"queued"})", true, false, false, false},
        {R"({"status":"uploading"})", true, false, false, false},
        {R"({"status":"processing"})", true, false, false, false},
        {R"({"status":"Processing"})", false, false, false, false},
        {R"({"status":"failed","download_url":"d"})", false, false, false, false},
        {R"({"status":"cancelled"})", false, false, false, true},
        {R"({"status":"ready","is_video":true,"stream_url":"s"})", false, true, false, false},
        // A video needs its stream: a download link alone does not make it ready to play.
        {R"({"status":"ready","is_video":true,"download_url":"d"})", false, false, true, false},
        {R"({"status":"ready","is_video":true,"stream_url":"","download_url":"d"})", false, false, true, false},
        {R"({"status":"ready","download_url":"d"})", false, true, true, false},
        {R"({"status":"ready","stream_url":"s"})", false, false, false, false},
        {R"({"status":"ready","download_url":""})", false, false, false, false},
        {R"({"status":"uploading","is_video":true,"stream_url":"s","download_url":"d"})", true, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        const DeviceMediaAsset a = DeviceMediaAsset::fromJson(json(c.json));
        // Addresses never override the status: the last row has both and stays active, neither
        // ready nor downloadable, while it is uploading.
        EXPECT_EQ(a.isActive(), c.active);
        EXPECT_EQ(a.isReady(), c.ready);
        EXPECT_EQ(a.isDownloadReady(), c.downloadReady);
        EXPECT_EQ(a.isCancelled(), c.cancelled);
    }
}

TEST(DeviceMediaAssetTest, BackendKindAndUrlGetters) {
    struct Case {
        const char *json;
        bool cloudBacked, sentry, hasStream, hasDownload;
    };
    // The backend is compared without regard to case but is not trimmed, so "Cos" is cloud-backed
    // and " cos" is not. Null brings back the default "cos", whereas an empty text is kept and is
    // not cloud-backed. The kind is compared exactly, so "Sentry" does not count as sentry.
    const std::vector<Case> cases = {
        {R"({})", true, false, false, false},
        {R"({"storage_backend":"OSS","kind":"sentry"})", true, true, false, false},
        {R"({"storage_backend":"Cos","kind":"Sentry"})", true, false, false, false},
        {R"({"storage_backend":"local","stream_url":"s"})", false, false, true, false},
        {R"({"storage_backend":"","download_url":"d"})", false, false, false, true},
        {R"({"storage_backend":" cos","stream_url":"","download_url":""})", false, false, false, false},
        {R"({"storage_backend":null,"stream_url":null})", true, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        const DeviceMediaAsset a = DeviceMediaAsset::fromJson(json(c.json));
        EXPECT_EQ(a.isCloudBacked(), c.cloudBacked);
        EXPECT_EQ(a.isSentry(), c.sentry);
        // These two getters look at the address alone. Every row here has the default status
        // "queued", and they still answer true, so they must not be used in place of isReady or
        // isDownloadReady.
        EXPECT_EQ(a.hasStreamUrl(), c.hasStream);
        EXPECT_EQ(a.hasDownloadUrl(), c.hasDownload);
    }
}

}  // namespace

/*
 * Checks the on-disk cache of per-device file lists, from the exact bytes of a record to its
 * behaviour around failed writes and a killed process. The tests record outlines or items, move a
 * fake clock past the flush delay or call flushAll, then look at the file itself or load the
 * record again. The cache is reached through static functions and remembers records between calls,
 * so the fixture resets it around each test. A reset in the middle of a test stands for a restart:
 * what load returns afterwards has to come from disk.
 */
#include "library/filelist_disk_cache.h"

#include "core/app_paths.h"
#include "support/fake_clock.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Already in the form the cache uses for file names: upper case, no blanks. Some tests pass a
// lower-case or padded variant and expect it to reach the same record.
const QString kUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
const QString kOtherUid = u"FEDCBA9876543210FEDCBA9876543210"_s;
constexpr qint64 kStart = 1797240000000;

// A file that cannot be opened gives the same empty result as an empty file, so tests that compare
// contents first assert that the expected side is not empty.
QByteArray readAll(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

// Creates the parent folder first, because a test may plant a file before the cache has written
// anything. A short write counts as failure; the file is closed on return, so the caller can read
// it at once.
bool writeBytes(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The name is the part after the last slash: "/clips/3.mp4" gives "3.mp4".
MediaFilelistItem item(const QString &path, qint64 size = 1) {
    return MediaFilelistItem(DeviceStorageSource::tf, path, path.section(u'/', -1), size);
}

// Path and size both follow the index, so no two items are equal and a comparison notices a lost,
// swapped or repeated one.
QList<MediaFilelistItem> numberedItems(int count) {
    QList<MediaFilelistItem> items;
    for (int i = 0; i < count; ++i) items.append(item(u"/clips/%1.mp4"_s.arg(i), i));
    return items;
}

std::optional<FilelistSnapshot> load(const QString &uid, DeviceStorageSource source, std::optional<int> attr) {
    return runTask(FilelistDiskCache::load(uid, source, attr));
}

// Builds the path through keyFor and fileFor, so tests that plant or inspect a file agree with the
// cache on where it lives.
QString fileOf(const QString &uid, DeviceStorageSource source, std::optional<int> attr) {
    return FilelistDiskCache::fileFor(FilelistDiskCache::keyFor(uid, source, attr));
}

// The members are built before SetUp and destroyed after TearDown, so both resets run while the
// temporary home and the fake clock exist. Keep that order if setup moves elsewhere: the cache
// must not be left with a clock or folder that is gone.
class FilelistDiskCacheTest : public ::testing::Test {
protected:
    void SetUp() override { FilelistDiskCache::resetForTests(); }
    void TearDown() override { FilelistDiskCache::resetForTests(); }

    // Counts the writes that reach the rename.
    int countWrites() {
        // The hook runs before the rename, so a write whose rename then fails is counted as well.
        // It captures this and must not be called once the fixture is gone.
        FilelistDiskCache::setBeforeReplaceHookForTests([this](const QString &) { ++_writes; });
        return _writes;
    }

    TempHome _home;
    FakeClock _clock{kStart};
    int _writes = 0;
};

TEST_F(FilelistDiskCacheTest, WritesTheFormatByteForByteAndReadsItBack) {
    // One row ends in 0 and the other in nullopt: the format has to keep "zero" and "absent" apart
    // through the round trip.
    const QList<TeslaOutlineRow> rows = {{u"2026-12-14 09"_s, 12, 3, 0}, {u"2026-12-14 10"_s, 4, 0, std::nullopt}};
    const QList<MediaFilelistItem> items = {
        MediaFilelistItem(DeviceStorageSource::usb,
                          u"/TeslaCam/SavedClips/2026-12-14_09-58-01/2026-12-14_09-58-01-front.mp4"_s,
                          u"2026-12-14_09-58-01-front.mp4"_s, 1048576),
        MediaFilelistItem(DeviceStorageSource::usb, u"/录像/行车 记录.mp4"_s, u"行车 记录.mp4"_s, 0),
    };
    // The padded lower-case number here and the plain one in the next call must meet in one
    // record, since a single file is expected to hold both the outline and the items.
    FilelistDiskCache::recordOutline(u"  "_s + kUid.toLower() + u" "_s, DeviceStorageSource::usb, 2, rows, 16);
    FilelistDiskCache::recordItems(kUid, DeviceStorageSource::usb, 2, items);
    _clock.advance(FilelistDiskCache::kFlushDelayMs);

    const QString path = fileOf(kUid, DeviceStorageSource::usb, 2);
    EXPECT_EQ(QFileInfo(path).fileName(), kUid + u"_usb_2.json"_s);
    EXPECT_EQ(QFileInfo(path).absolutePath(), _home.documents() + u"/filelist_cache"_s);
    const QByteArray golden = readAll(QStringLiteral(RAVO_LIBRARY_FIXTURES) + u"/filelist_cache/golden.json"_s);
    // Without this check a missing fixture and a missing cache file would both read as empty and
    // compare equal.
    ASSERT_FALSE(golden.isEmpty());
    EXPECT_EQ(readAll(path), golden);
    EXPECT_FALSE(QFile::exists(path + u".tmp"_s));

    // A fresh process reads the same back from disk.
    FilelistDiskCache::resetForTests();
    const std::optional<FilelistSnapshot> read = load(kUid, DeviceStorageSource::usb, 2);
    ASSERT_TRUE(read);
    // The expected time is kStart, although the write happened kFlushDelayMs later: the stamp is
    // taken when the change is recorded, not when it is written.
    EXPECT_EQ(*read, (FilelistSnapshot{rows, 16, items, kStart}));
    EXPECT_EQ(FilelistDiskCache::decode(golden), *read);
}

// Changes arrive at 0, 500 and 1000 ms, and each restarts the delay. The write is therefore due at
// 1000 + kFlushDelayMs; a delay counted from the first change would already have written by the
// check one millisecond earlier.
TEST_F(FilelistDiskCacheTest, ABurstOfChangesCostsOneWriteTwoSecondsAfterTheLast) {
    countWrites();
    const QString path = fileOf(kUid, DeviceStorageSource::tf, 1);
    for (int i = 0; i < 3; ++i) {
        if (i > 0) _clock.advance(500);
        FilelistDiskCache::recordItems(kUid, DeviceStorageSource::tf, 1, {item(u"/c/%1.mp4"_s.arg(i))});
    }
    _clock.advance(FilelistDiskCache::kFlushDelayMs - 1);
    EXPECT_EQ(_writes, 0);
    EXPECT_FALSE(QFile::exists(path));
    _clock.advance(1);
    EXPECT_EQ(_writes, 1);
    // A long quiet stretch shows that the flush is not periodic: with nothing new recorded, the
    // count stays at 1.
    _clock.advance(60'000);
    EXPECT_EQ(_writes, 1);

    // The one write holds the last change, stamped with its time.
    const FilelistSnapshot written = FilelistDiskCache::decode(readAll(path));
    EXPECT_EQ(written.items, (QList<MediaFilelistItem>{item(u"/c/2.mp4"_s)}));
    EXPECT_EQ(written.savedAt, kStart + 1000);
}

TEST_F(FilelistDiskCacheTest, LoadSeesChangesBeforeTheyAreWrittenAndHandsOutCopies) {
    EXPECT_FALSE(load(kUid, DeviceStorageSource::tf, 4));
    FilelistDiskCache::recordItems(kUid, DeviceStorageSource::tf, 4, {item(u"/a.mp4"_s)});
    const std::optional<FilelistSnapshot> first = load(kUid, DeviceStorageSource::tf, 4);
    ASSERT_TRUE(first);
    EXPECT_FALSE(QFile::exists(fileOf(kUid, DeviceStorageSource::tf, 4)));
    FilelistDiskCache::recordItems(kUid, DeviceStorageSource::tf, 4, {item(u"/b.mp4"_s)});
    // Checked after the second record on purpose: a snapshot already handed out must still show
    // "/a.mp4" while a new load shows "/b.mp4".
    EXPECT_EQ(first->items, (QList<MediaFilelistItem>{item(u"/a.mp4"_s)}));
    EXPECT_EQ(load(kUid, DeviceStorageSource::tf, 4)->items, (QList<MediaFilelistItem>{item(u"/b.mp4"_s)}));
    // Other media and kinds are other records.
    EXPECT_FALSE(load(kUid, DeviceStorageSource::usb, 4));
    EXPECT_FALSE(load(kUid, DeviceStorageSource::tf, 2));
    EXPECT_FALSE(load(kOtherUid, DeviceStorageSource::tf, 4));
}

TEST_F(FilelistDiskCacheTest, KeepsAtMost4096ItemsAndIgnoresAnEmptyList) {
    const int armedBefore = _clock.armedTimers();
    FilelistDiskCache::recordItems(kUid, DeviceStorageSource::tf, 1, {});
    // An empty list must not even schedule a flush. The count is compared with its earlier value,
    // so the check does not depend on how many timers were armed before.
    EXPECT_EQ(_clock.armedTimers(), armedBefore);
    EXPECT_FALSE(load(kUid, DeviceStorageSource::tf, 1));

    const QList<MediaFilelistItem> many = numberedItems(5000);
    FilelistDiskCache::recordItems(kUid, DeviceStorageSource::tf, 1, many);
    _clock.advance(FilelistDiskCache::kFlushDelayMs);
    FilelistDiskCache::resetForTests();
    const std::optional<FilelistSnapshot> read = load(kUid, DeviceStorageSource::tf, 1);
    ASSERT_TRUE(read);
    // The cap keeps the front of the list: of items 0 to 4999, those from 0 to kMaxItems - 1
    // survive, in their order.
    EXPECT_EQ(read->items, many.first(FilelistDiskCache::kMaxItems));

    // An empty list later keeps what is there.
    FilelistDiskCache::recordItems(kUid, DeviceStorageSource::tf, 1, {});
    EXPECT_EQ(load(kUid, DeviceStorageSource::tf, 1)->items.size(), FilelistDiskCache::kMaxItems);

    // A file written by someone else is capped on reading too.
    FilelistSnapshot oversized;
    oversized.items = numberedItems(5000);
    EXPECT_EQ(FilelistDiskCache::decode(FilelistDiskCache::encode(oversized)).items.size(), FilelistDiskCache::kMaxItems);
}

TEST_F(FilelistDiskCacheTest, OutlineTotalsEmptyOutlinesAndMissingCategories) {
    const QList<TeslaOutlineRow> rows = {{u"2026-12-14 09"_s, 2, 1, std::nullopt}};
    FilelistDiskCache::recordOutline(kUid, DeviceStorageSource::tf, std::nullopt, rows, 40);
    // The second call replaces the row with an empty outline, but its count of 0 does not
    // overwrite the 40. Rows and total follow different rules, so the record ends as no rows with
    // a total of 40.
    FilelistDiskCache::recordOutline(kUid, DeviceStorageSource::tf, 0, {}, 0);
    // None and 0 are the same record and the same file.
    EXPECT_EQ(fileOf(kUid, DeviceStorageSource::tf, std::nullopt), fileOf(kUid, DeviceStorageSource::tf, 0));
    EXPECT_TRUE(fileOf(kUid, DeviceStorageSource::tf, std::nullopt).endsWith(u"_tf_0.json"_s));
    _clock.advance(FilelistDiskCache::kFlushDelayMs);

    FilelistDiskCache::resetForTests();
    const std::optional<FilelistSnapshot> read = load(kUid, DeviceStorageSource::tf, std::nullopt);
    ASSERT_TRUE(read) << "an empty outline is an answer worth showing";
    EXPECT_EQ(read->outline, QList<TeslaOutlineRow>());
    EXPECT_EQ(read->totalFiles, 40) << "a count of 0 keeps the one known";
    // The empty array has to be in the file: it is what tells "asked, and there are no rows" from
    // "no outline known" after a restart.
    EXPECT_TRUE(readAll(fileOf(kUid, DeviceStorageSource::tf, 0)).contains("\"outline\":[]"));

    // A count alone is nothing to show.
    ASSERT_TRUE(writeBytes(fileOf(kOtherUid, DeviceStorageSource::tf, 1), R"({"v":1,"saved_at":5,"total_files":9})"));
    EXPECT_FALSE(load(kOtherUid, DeviceStorageSource::tf, 1));
}

// One input for decode with the result it must give. Many cases expect an empty snapshot, so the
// corrupt flag is what separates a file quietly passed over, such as another version, from one
// reported as broken.
struct DecodeCase {
    const char *name;
    // Held as bytes, not as a C string, because the binary case starts with a zero byte; its
    // explicit length of 4 keeps the bytes after that zero.
    QByteArray file;
    bool corrupt;  // reported as an error
    FilelistSnapshot expected;
};

// Null or missing values fall back to defaults and fractions are cut, so 12.7 becomes 12. A value
// of the wrong kind rejects the whole file: a bad saved_at also discards items that are fine by
// themselves. Lists are more lenient, as entries of the wrong shape are skipped, but a wrong kind
// inside an accepted row or item is still an error.
TEST_F(FilelistDiskCacheTest, ReadsFilesByTheFormatRules) {
    // Makes the optional explicit, so the braces in the table are read as the rows of an outline
    // that is present.
    const auto rowsOf = [](QList<TeslaOutlineRow> rows) { return std::optional<QList<TeslaOutlineRow>>(std::move(rows)); };
    const std::vector<DecodeCase> cases = {
        {"other version", R"({"v":2,"saved_at":5,"items":[{"path":"/a"}]})", false, {}},
        {"no version", R"({"saved_at":5,"items":[{"path":"/a"}]})", false, {}},
        {"null version", R"({"v":null,"items":[{"path":"/a"}]})", false, {}},
        {"not an object", R"([1,2,3])", false, {}},
        {"empty object", R"({})", false, {}},
        {"fractions dropped, nulls are 0", R"({"v":1.0,"saved_at":12.7,"total_files":null})", false, {std::nullopt, 0, {}, 12}},
        {"rows: short skipped, three values, null label, not arrays",
         R"({"v":1,"outline":[["a",1],["b",2,3],[null,4,5,6],[null,null,null,null],7,{"x":1},["c",1,2,null,"extra"]]})",
         false,
         {rowsOf({{u"b"_s, 2, 3, std::nullopt}, {QString(), 4, 5, 6}, {QString(), 0, 0, std::nullopt}, {u"c"_s, 1, 2, std::nullopt}}),
          0, {}, 0}},
        {"a number label is its text", R"({"v":1,"outline":[[9,1,1]]})", false, {rowsOf({{u"9"_s, 1, 1, std::nullopt}}), 0, {}, 0}},
        {"outline not an array", R"({"v":1,"outline":{"a":1},"items":"x"})", false, {}},
        {"items: non-objects skipped, defaults",
         R"({"v":1,"items":[1,"x",null,{},{"path":"a//b/"},{"source":"usb","path":"/c.mp4","name":"n","size":3.9}]})",
         false,
         {std::nullopt, 0,
          {MediaFilelistItem(DeviceStorageSource::tf, u"/"_s, QString(), 0),
           MediaFilelistItem(DeviceStorageSource::tf, u"/a/b"_s, QString(), 0),
           MediaFilelistItem(DeviceStorageSource::usb, u"/c.mp4"_s, u"n"_s, 3)},
          0}},
        {"not JSON", "{\"v\":1,", true, {}},
        {"empty file", "", true, {}},
        {"binary", QByteArray("\x00\xff\xfe{", 4), true, {}},
        {"version of the wrong kind", R"({"v":"1"})", true, {}},
        {"saved_at of the wrong kind", R"({"v":1,"saved_at":"x","items":[{"path":"/a"}]})", true, {}},
        {"total_files of the wrong kind", R"({"v":1,"total_files":[1]})", true, {}},
        {"total_files beyond 64 bits", R"({"v":1,"total_files":1e300})", true, {}},
        {"row count of the wrong kind", R"({"v":1,"outline":[["a","1",0]],"items":[{"path":"/a"}]})", true, {}},
        {"row index of the wrong kind", R"({"v":1,"outline":[["a",1,0,true]]})", true, {}},
        {"item size of the wrong kind", R"({"v":1,"items":[{"path":"/a","size":"big"}]})", true, {}},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that an error from one case cannot carry over into the next.
        QString error;
        const FilelistSnapshot read = FilelistDiskCache::decode(c.file, &error);
        EXPECT_EQ(!error.isEmpty(), c.corrupt) << error.toStdString();
        EXPECT_EQ(read, c.expected);
    }
}

TEST_F(FilelistDiskCacheTest, ACorruptFileIsIgnoredLoggedAndReplacedByTheNextWrite) {
    const QString path = fileOf(kUid, DeviceStorageSource::tf, 1);
    const QString key = FilelistDiskCache::keyFor(kUid, DeviceStorageSource::tf, 1);
    // The item is valid; the text in saved_at alone must make load give nothing.
    ASSERT_TRUE(writeBytes(path, R"({"v":1,"saved_at":"soon","items":[{"path":"/old.mp4"}]})"));
    EXPECT_FALSE(load(kUid, DeviceStorageSource::tf, 1));
    EXPECT_TRUE(printed(u"[FLIST-CACHE] read %1 failed: "_s.arg(key)));

    FilelistDiskCache::recordItems(kUid, DeviceStorageSource::tf, 1, {item(u"/new.mp4"_s)});
    _clock.advance(FilelistDiskCache::kFlushDelayMs);
    QString error;
    const FilelistSnapshot written = FilelistDiskCache::decode(readAll(path), &error);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(written.items, (QList<MediaFilelistItem>{item(u"/new.mp4"_s)}));

    // A file too large to be ours is not even read.
    const QString bigPath = fileOf(kOtherUid, DeviceStorageSource::tf, 1);
    // The padding is blanks after a complete object, which JSON allows. The content gives no
    // reason for refusal, so the size has to be the cause.
    QByteArray big(FilelistDiskCache::kMaxFileBytes + 1, ' ');
    big.prepend(R"({"v":1,"items":[{"path":"/x"}]})");
    ASSERT_TRUE(writeBytes(bigPath, big));
    EXPECT_FALSE(load(kOtherUid, DeviceStorageSource::tf, 1));
    EXPECT_TRUE(printed(u"too large"_s));
}

TEST_F(FilelistDiskCacheTest, AFailedWriteIsLoggedAndTheNextChangeWritesAgain) {
    countWrites();
    const QString path = fileOf(kUid, DeviceStorageSource::tf, 1);
    // A folder where the file belongs makes the rename fail.
    ASSERT_TRUE(QDir().mkpath(path + u"/blocker"_s));
    // The hook still counts this attempt, as it runs before the rename fails. The count of 1 a
    // minute later thus means one attempt and no retry.
    FilelistDiskCache::recordItems(kUid, DeviceStorageSource::tf, 1, {item(u"/a.mp4"_s)});
    _clock.advance(FilelistDiskCache::kFlushDelayMs);
    EXPECT_TRUE(printed(u"[FLIST-CACHE] write %1 failed: "_s.arg(FilelistDiskCache::keyFor(kUid, DeviceStorageSource::tf, 1))));
    _clock.advance(60'000);
    EXPECT_EQ(_writes, 1) << "no retry without a change";

    // The folder must go before the next change is recorded, or the second rename would fail like
    // the first.
    ASSERT_TRUE(QDir(path).removeRecursively());
    FilelistDiskCache::recordItems(kUid, DeviceStorageSource::tf, 1, {item(u"/b.mp4"_s)});
    _clock.advance(FilelistDiskCache::kFlushDelayMs);
    EXPECT_EQ(FilelistDiskCache::decode(readAll(path)).items, (QList<MediaFilelistItem>{item(u"/b.mp4"_s)}));
    EXPECT_FALSE(QFile::exists(path + u".tmp"_s));
}

TEST_F(FilelistDiskCacheTest, ForgetRemovesEveryFileOfTheDeviceAndNothingElse) {
    for (const QString &uid : {kUid, kOtherUid})
        for (int attr : {1, 2})
            FilelistDiskCache::recordItems(uid, DeviceStorageSource::tf, attr, {item(u"/a.mp4"_s)});
    _clock.advance(FilelistDiskCache::kFlushDelayMs);
    // A temporary file such as an interrupted write leaves behind; forget has to remove it along
    // with the finished files.
    const QString leftover = fileOf(kUid, DeviceStorageSource::usb, 4) + u".tmp"_s;
    ASSERT_TRUE(writeBytes(leftover, "half"));
    // Another device whose number starts like this one's.
    const QString longer = kUid + u"_X"_s;
    FilelistDiskCache::recordItems(longer, DeviceStorageSource::tf, 1, {item(u"/a.mp4"_s)});
    _clock.advance(FilelistDiskCache::kFlushDelayMs);
    // A change still waiting for its write must not bring a file back.
    FilelistDiskCache::recordItems(kUid, DeviceStorageSource::usb, 1, {item(u"/b.mp4"_s)});

    runTask(FilelistDiskCache::forget(u" "_s + kUid.toLower()));
    // Lets the delay of the change recorded just before forget run out, so a flush that was still
    // pending would show up in the listing.
    _clock.advance(FilelistDiskCache::kFlushDelayMs);

    QStringList left = QDir(FilelistDiskCache::cacheDir()).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(left, (QStringList{QFileInfo(fileOf(longer, DeviceStorageSource::tf, 1)).fileName(),
                                 kOtherUid + u"_tf_1.json"_s, kOtherUid + u"_tf_2.json"_s}));
    EXPECT_FALSE(load(kUid, DeviceStorageSource::tf, 1));
    EXPECT_FALSE(load(kUid, DeviceStorageSource::usb, 1));
    EXPECT_TRUE(load(kOtherUid, DeviceStorageSource::tf, 1));
    EXPECT_TRUE(load(longer, DeviceStorageSource::tf, 1));

    // Forgetting a device without a folder is quiet.
    ASSERT_TRUE(QDir(FilelistDiskCache::cacheDir()).removeRecursively());
    runTask(FilelistDiskCache::forget(kOtherUid));
    EXPECT_FALSE(printed(u"[FLIST-CACHE] forget"_s));
}

TEST_F(FilelistDiskCacheTest, DeviceNumbersFromOutsideNeverLeaveTheCacheFolder) {
    // Mixes path separators, a drive prefix, a zero character, non-Latin text, an overlong number
    // and an empty one. "a_b" and "A%5FB" are a pair: the first becomes A%5FB, so the percent sign
    // of the second must be escaped as well or the two would share a file.
    const QStringList hostile = {u"../../etc/passwd"_s, u"..\\..\\Windows"_s, u"/abs/path"_s, u"C:evil"_s,
                                 u"a_b"_s,            u"A%5FB"_s,           u"nul"_s,       u"x\u0000y"_s,
                                 u"设备"_s,           QString(300, u'F'),   QString(),      u"."_s};
    QSet<QString> keys;
    for (const QString &uid : hostile) {
        SCOPED_TRACE(uid.toStdString());
        const QString key = FilelistDiskCache::keyFor(uid, DeviceStorageSource::tf, 1);
        keys.insert(key);
        EXPECT_EQ(QFileInfo(FilelistDiskCache::fileFor(key)).absolutePath(), FilelistDiskCache::cacheDir());
        // The key holds no dot at all; the one in the file name comes with the ".json" that
        // fileFor adds.
        for (QChar c : {QChar(u'/'), QChar(u'\\'), QChar(u'.'), QChar(u':'), QChar(0)}) EXPECT_FALSE(key.contains(c));
        // Bounds the file name even for the 300-character number, which has to be shortened and
        // still differ from the other keys.
        EXPECT_LE(key.size(), 110);
        FilelistDiskCache::recordItems(uid, DeviceStorageSource::tf, 1, {item(u"/a.mp4"_s)});
    }
    EXPECT_EQ(keys.size(), hostile.size()) << "distinct devices keep distinct files";
    // Traced: the outer blanks and the tab vanish, letters turn upper case, and "_", "/", "%" and
    // "." become %5F, %2F, %25 and %2E. The underscores left over separate number, source and
    // kind.
    EXPECT_EQ(FilelistDiskCache::keyFor(u" a_b/\t%. "_s, DeviceStorageSource::usb, 4), u"A%5FB%2F%25%2E_usb_4"_s);
    _clock.advance(FilelistDiskCache::kFlushDelayMs);
    EXPECT_EQ(QDir(FilelistDiskCache::cacheDir()).entryList(QDir::Files).size(), hostile.size());
    // Looks one level up: nothing but the cache folder may have appeared among the documents.
    EXPECT_EQ(QDir(_home.documents()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              QStringList{u"filelist_cache"_s});

    // forget gets the raw numbers, so it has to derive the same names as recording did, including
    // the shortened one.
    for (const QString &uid : hostile) runTask(FilelistDiskCache::forget(uid));
    EXPECT_EQ(QDir(FilelistDiskCache::cacheDir()).entryList(QDir::Files), QStringList());
}

TEST_F(FilelistDiskCacheTest, ACrashBeforeTheRenameLeavesThePreviousFileReadable) {
    const QString path = fileOf(kUid, DeviceStorageSource::tf, 1);
    FilelistDiskCache::recordItems(kUid, DeviceStorageSource::tf, 1, {item(u"/previous.mp4"_s)});
    // Writes at once, without moving the clock, so the previous file is in place before the child
    // starts.
    FilelistDiskCache::flushAll();
    const QByteArray previous = readAll(path);
    ASSERT_FALSE(previous.isEmpty());

    QProcess probe;
    // The child gets the same documents folder and device number and therefore aims at the same
    // file, but it has its own memory: the record held here stays at "/previous.mp4".
    probe.start(QStringLiteral(RAVO_FILELIST_CACHE_PROBE), {_home.documents(), kUid});
    ASSERT_TRUE(probe.waitForStarted(10000));
    // The line may arrive in pieces, so output is collected until the newline; waiting ends early
    // if the child exits or stays silent too long.
    QByteArray said;
    while (!said.contains('\n') && probe.waitForReadyRead(20000)) said += probe.readAllStandardOutput();
    ASSERT_TRUE(said.startsWith("READY ")) << said.toStdString() << probe.readAllStandardError().toStdString();
    // The first 6 characters are "READY " with its blank; the rest is the path, trimmed of the
    // line end.
    EXPECT_EQ(QString::fromLocal8Bit(said.mid(6).trimmed()), path + u".tmp"_s);
    probe.kill();
    ASSERT_TRUE(probe.waitForFinished(10000));
    // Confirms that the child died from the kill while still held in the hook; returning from main
    // would count as a normal exit.
    EXPECT_EQ(probe.exitStatus(), QProcess::CrashExit);

    // The new content was complete in the temporary file; the old file is untouched.
    EXPECT_EQ(FilelistDiskCache::decode(readAll(path + u".tmp"_s)).items.value(0).path, u"/new/written-by-probe.mp4"_s);
    EXPECT_EQ(readAll(path), previous);
    // Drops the record still in memory, which would otherwise answer the load and say nothing
    // about the file.
    FilelistDiskCache::resetForTests();
    const std::optional<FilelistSnapshot> read = load(kUid, DeviceStorageSource::tf, 1);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->items, (QList<MediaFilelistItem>{item(u"/previous.mp4"_s)}));

    // The next write replaces both.
    FilelistDiskCache::recordItems(kUid, DeviceStorageSource::tf, 1, {item(u"/next.mp4"_s)});
    FilelistDiskCache::flushAll();
    EXPECT_EQ(FilelistDiskCache::decode(readAll(path)).items, (QList<MediaFilelistItem>{item(u"/next.mp4"_s)}));
    EXPECT_FALSE(QFile::exists(path + u".tmp"_s));
}

}  // namespace

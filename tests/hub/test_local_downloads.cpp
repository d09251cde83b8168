/*
 * Exercises the part of DeviceStorageApi that keeps device recordings on the computer: turning a
 * device's file name into a local one, placing the file and its JSON sidecar in the downloads
 * folder, and later deciding whether a recording is already there. The data path runs from name to
 * target path, then through ".part" temporaries to a commit, after which lookups, the sweep and
 * LocalDownloadsIndex read the folder. The last group covers the in-memory state that blocks
 * conflicting work: the download slot, live view, cloud saves and the diagnosis before a command.
 * That state is static, so tests that touch it reset it, and tests that touch files work under a
 * temporary home.
 */
#include "cloud/cloud_http.h"
#include "core/app_paths.h"
#include "core/l10n.h"
#include "core/prefs.h"
#include "hub/device_health_state.h"
#include "hub/device_media_jobs.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "hub/local_downloads.h"
#include "library/local_downloads_index.h"
#include "support/cloud_test_env.h"
#include "support/cloudsim_fixture.h"
#include "support/fake_clock.h"
#include "support/lock_holder.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTcpServer>

#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr auto tf = DeviceStorageSource::tf;
constexpr auto usb = DeviceStorageSource::usb;
// Unit of the length tolerance tried in AlreadyDownloaded, where sizes sit exactly on, or one byte
// past, a distance of one MiB.
constexpr qint64 kLocalDownloadsMiB = 1'048'576;

// Already in the normal form (upper case, only digits and letters), so it appears unchanged as a
// subfolder name and as the sidecar's "uid". Tests that need another spelling derive it with
// toLower() or added blanks.
const QString kLocalDownloadsUid = u"A1B2C3D4E5F60718293A4B5C6D7E8F90"_s;

QString repeat(const QString &unit, int n) { return unit.repeated(n); }

// A generated name: "download_", 12 hex digits, an optional plain extension.
const QRegularExpression kGenerated(u"^download_[0-9a-f]{12}(\\.[A-Za-z0-9_-]+)?$"_s);

// Fixture for tests that touch the disk or the static state. GoogleTest builds a new object for
// each test, so home is new each time, and it is constructed before SetUp and destroyed after
// TearDown. The reset runs on both sides: before, so nothing from an earlier test counts, and
// after, so a slot or live view left set here does not block a later test.
class LocalDownloadsTest : public testing::Test {
protected:
    void SetUp() override { DeviceStorageApi::resetForTests(); }
    void TearDown() override { DeviceStorageApi::resetForTests(); }

    // Only computes the path and creates nothing, which lets a test assert that the folder does
    // not exist yet. It is cleaned because the tests compare it as text with paths the API
    // returns.
    QString downloads() const { return QDir::cleanPath(home.documents() + u"/downloads"_s); }

    // Makes missing parent folders, so writing into a device's subfolder also creates that
    // subfolder. An ASSERT here only leaves this helper: the failure is recorded, but the calling
    // test goes on.
    static void write(const QString &file, const QByteArray &bytes) {
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << file.toStdString();
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    // Sets the length without passing any content through, so files of about 10 MiB cost no
    // buffer. Only the length matters to the tests that use it.
    static void writeSized(const QString &file, qint64 length) {
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << file.toStdString();
        ASSERT_TRUE(f.resize(length));
    }
    // A missing file and an empty one both give an empty array, so only a comparison with
    // non-empty content also proves that the file exists.
    static QByteArray read(const QString &file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Includes hidden entries and directories, so a forgotten temporary of either kind shows up in
    // the comparison. It does not descend into subfolders, and the order is by name, so expected
    // lists must be sorted the same way.
    QStringList folderEntries() const {
        return QDir(downloads()).entryList(QDir::Files | QDir::Hidden | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    }

    TempHome home;
};

// ---- naming -------------------------------------------------------------------

TEST(LocalDownloadNaming, SanitisingAsTheNamesWereAlwaysMade) {
    // Forbidden characters are replaced one for one and not merged: nine of them give nine
    // underscores. U+007F passes unchanged, while U+FEFF and U+0085 count as white space at the
    // ends. A name made only of dots and blanks comes out empty, and it is left to the callers to
    // find a substitute.
    struct Case {
        QString name;
        QString expected;
    };
    const std::vector<Case> cases = {
        // The colon becomes "_", the trailing dots and blanks go. The tab is
        // a control character and becomes "_" before blanks are collapsed.
        {u"2024-01-02 10:00:00\tfront.mp4. . "_s, u"2024-01-02 10_00_00_front.mp4"_s},
        {u"<>:\"/\\|?*"_s, u"_________"_s},
        {u"a\u0001b\u001Fc\u007Fd"_s, u"a_b_c\u007Fd"_s},
        // Runs of white space of any kind become one blank; the ends are trimmed.
        {u"  a \u3000\u00A0 b\u2009c  "_s, u"a b c"_s},
        {u"\uFEFFname.mp4\u0085"_s, u"name.mp4"_s},
        {u"a.mp4 . .. "_s, u"a.mp4"_s},
        {u"...."_s, u""_s},
        {u" . . "_s, u""_s},
        {u".hidden"_s, u".hidden"_s},
        {u"中文 名字.mp4"_s, u"中文 名字.mp4"_s},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DeviceStorageApi::_sanitizeLocalFileName(c.name), c.expected) << c.name.toStdString();
}

// The limit is 120 UTF-16 code units, extension and its dot included, and the part before the
// extension pays for the cut. With 126 letters and ".mp4" (130 units), 120 - 4 = 116 letters stay.
// Names already at or under 120 are returned as they are.
TEST(LocalDownloadNaming, ShorteningKeepsTheExtension) {
    const QString name130mp4 = repeat(u"a"_s, 126) + u".mp4"_s;
    const QString surrogate = u"\U0001F600"_s;  // two UTF-16 code units
    struct Case {
        const char *what;
        QString name;
        QString expected;
    };
    // A dot at the very start or end makes no extension, so those names are simply cut at 120. The
    // same happens when the extension alone is too long: 131 units leave no room for a base. An
    // extension of 119 still leaves one unit, hence "h." followed by 118 letters. For the pair
    // across the cut, 116 units would end on half of it, so only 115 stay.
    const std::vector<Case> cases = {
        {"130 characters ending in .mp4", name130mp4, repeat(u"a"_s, 116) + u".mp4"_s},
        {"130 characters without a dot", repeat(u"b"_s, 130), repeat(u"b"_s, 120)},
        {"120 characters", repeat(u"c"_s, 116) + u".mp4"_s, repeat(u"c"_s, 116) + u".mp4"_s},
        {"121 characters", repeat(u"c"_s, 117) + u".mp4"_s, repeat(u"c"_s, 116) + u".mp4"_s},
        {"the dot first", u"."_s + repeat(u"d"_s, 129), u"."_s + repeat(u"d"_s, 119)},
        {"the dot last", repeat(u"e"_s, 129) + u"."_s, repeat(u"e"_s, 120)},
        {"an extension of 131 characters", u"f."_s + repeat(u"g"_s, 130), u"f."_s + repeat(u"g"_s, 118)},
        {"an extension of 119 characters", repeat(u"h"_s, 20) + u"."_s + repeat(u"i"_s, 118),
         u"h."_s + repeat(u"i"_s, 118)},
        // Lengths count UTF-16 code units, but a pair is never cut in half.
        {"a pair across the cut", repeat(u"j"_s, 115) + surrogate + repeat(u"k"_s, 10) + u".mp4"_s,
         repeat(u"j"_s, 115) + u".mp4"_s},
        {"a pair before the cut", repeat(u"j"_s, 114) + surrogate + repeat(u"k"_s, 10) + u".mp4"_s,
         repeat(u"j"_s, 114) + surrogate + u".mp4"_s},
    };
    for (const Case &c : cases) {
        const QString got = DeviceStorageApi::_shortenFileNamePreservingExtension(c.name);
        EXPECT_EQ(got, c.expected) << c.what;
        // At most, not exactly, 120: dropping a split pair leaves 115 + 4 = 119 units.
        EXPECT_LE(got.size(), 120) << c.what;
    }
}

// The choice falls from the file name to the job id to a generated name, moving on when the
// sanitised text is empty. The job id passes through the same shortening, so 130 characters become
// 120.
TEST(LocalDownloadNaming, AssetNamesFallBackToTheJobId) {
    struct Case {
        const char *what;
        QString fileName;
        QString jobId;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"the file name", u" front.mp4 "_s, u"job-1"_s, u"front.mp4"_s},
        {"dots and blanks only", u" . .. "_s, u"job-1"_s, u"job-1"_s},
        {"empty name", u""_s, u"job-2"_s, u"job-2"_s},
        {"a long job id is shortened", u"..."_s, repeat(u"j"_s, 130), repeat(u"j"_s, 120)},
    };
    for (const Case &c : cases) {
        DeviceMediaAsset asset;
        asset.fileName = c.fileName;
        asset.jobId = c.jobId;
        EXPECT_EQ(DeviceStorageApi::localDownloadFileName(asset), c.expected) << c.what;
    }
    // Both empty: a generated name instead of an empty one, always the same.
    DeviceMediaAsset nameless;
    // This sanitises to nothing and the job id is left empty, so neither source gives a name. The
    // second call below must give the same result, because a later lookup computes the name again
    // instead of remembering it.
    nameless.fileName = u" . "_s;
    const QString generated = DeviceStorageApi::localDownloadFileName(nameless);
    EXPECT_TRUE(kGenerated.match(generated).hasMatch()) << generated.toStdString();
    EXPECT_EQ(DeviceStorageApi::localDownloadFileName(nameless), generated);
}

TEST(LocalDownloadNaming, NamesThatAreAlreadySafeStayAsTheyWere) {
    const QString cjk77 = repeat(u"中"_s, 77) + u".mp4"_s;  // 235 bytes: fits with ".meta.json"
    // Near misses that must not be replaced. "CONSOLE", "COM10" and "icon" merely contain a device
    // name, ".partial" and ".jsonx" merely begin like a reserved suffix, and ".." inside a longer
    // name is no path component. If such a name changed, a copy already on disk under the old one
    // would no longer be found.
    const std::vector<std::pair<QString, QString>> cases = {
        {u"2024-01-02_10-00-00-front.mp4"_s, u"2024-01-02_10-00-00-front.mp4"_s},
        {u"  a  b .mp4. "_s, u"a b .mp4"_s},
        {repeat(u"x"_s, 200) + u".mp4"_s, repeat(u"x"_s, 116) + u".mp4"_s},
        {cjk77, cjk77},
        {u"CONSOLE.mp4"_s, u"CONSOLE.mp4"_s},
        {u"COM10.mp4"_s, u"COM10.mp4"_s},
        {u"icon.mp4"_s, u"icon.mp4"_s},
        {u"NULL"_s, u"NULL"_s},
        {u"clip.partial"_s, u"clip.partial"_s},
        {u"clip.meta.jsonx"_s, u"clip.meta.jsonx"_s},
        {u"a_.._.._b"_s, u"a_.._.._b"_s},
        {u"...x"_s, u"...x"_s},
    };
    for (const auto &[name, expected] : cases) {
        EXPECT_EQ(DeviceStorageApi::_localDownloadFileNameFor(name, u"fallback"_s), expected) << name.toStdString();
        // Repeated with another fallback to show that the fallback has no influence while the name
        // itself is usable.
        EXPECT_EQ(DeviceStorageApi::_localDownloadFileNameFor(name, name), expected) << name.toStdString();
    }
}

// Names that would leave the folder, hit a Windows device or collide with the files made beside a
// download. The pure name function is checked first, then the resulting path is tried on the real
// file system together with its sidecar and temporary names.
TEST_F(LocalDownloadsTest, HostileNamesStayOneFileInsideTheFolder) {
    const QString cjk100 = repeat(u"视"_s, 96) + u".mp4"_s;  // 292 bytes of UTF-8
    // A QString may hold half a surrogate pair, but that has no valid UTF-8 form, so a file of
    // this name could not be found again reliably. The row expects a generated name for it.
    const QString loneSurrogate = u"a"_s + QChar(0xD800) + u"b.mp4"_s;
    struct Case {
        const char *what;
        QString name;
        QString fallback;
        bool generated;  // replaced by a generated name
        // Expected ending of a generated name. Rows that leave it empty check nothing here, since
        // any string ends with an empty one; they do not prove that the extension is missing.
        QString extension = {};
    };
    // Device names are matched in any case, before any extension and despite trailing dots or
    // blanks; "CON.tar.gz" keeps only the last extension. Separators are treated differently by
    // origin: in the name they become "_" and the name is kept, while in the fallback they lead to
    // a generated name. "?" turns into "_", which is not empty, so its fallback is never used.
    const std::vector<Case> cases = {
        {"..", u".."_s, u".."_s, true},
        {".", u"."_s, u"."_s, true},
        {"CON", u"CON"_s, u"CON"_s, true},
        {"con.mp4", u"con.mp4"_s, u"con.mp4"_s, true, u".mp4"_s},
        {"CON.tar.gz", u"CON.tar.gz"_s, u"job"_s, true, u".gz"_s},
        {"NUL.", u"NUL."_s, u"NUL."_s, true},
        {"aux with blanks", u"aux .mp4"_s, u"aux .mp4"_s, true, u".mp4"_s},
        {"COM1.txt", u"COM1.txt"_s, u"COM1.txt"_s, true, u".txt"_s},
        {"lpt9", u"lpt9"_s, u"lpt9"_s, true},
        {"COM superscript", u"COM\u00B9"_s, u"COM\u00B9"_s, true},
        {"CONOUT$", u"conout$"_s, u"conout$"_s, true},
        {"a/../../b", u"a/../../b"_s, u"a/../../b"_s, false},
        {"separators in the fallback", u""_s, u"a/../../b"_s, true},
        {"a question mark; the fallback is not needed", u"?"_s, u"..\\..\\b"_s, false},
        {"control characters in the fallback", u" "_s, u"x\ny"_s, true},
        {"nothing at all", u""_s, u""_s, true},
        {"a temporary suffix", u"clip.part"_s, u"clip.part"_s, true},
        {"a sidecar suffix", u"clip.META.JSON"_s, u"clip.META.JSON"_s, true, u".JSON"_s},
        {"a sidecar's temporary suffix", u"clip.mp4.meta.part"_s, u"x"_s, true},
        {"half a surrogate pair", loneSurrogate, loneSurrogate, true, u".mp4"_s},
        {"200 ASCII characters", repeat(u"A"_s, 200), repeat(u"A"_s, 200), false},
        {"100 CJK characters", cjk100, cjk100, false},
        {"120 CJK characters without a dot", repeat(u"视"_s, 120), u"x"_s, false},
        {"a CJK extension", u"a."_s + repeat(u"视"_s, 100), u"x"_s, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString local = DeviceStorageApi::_localDownloadFileNameFor(c.name, c.fallback);
        // Asked twice because the result must depend on the arguments alone. A random part would
        // make a finished download impossible to find again.
        EXPECT_EQ(DeviceStorageApi::_localDownloadFileNameFor(c.name, c.fallback), local);
        EXPECT_EQ(kGenerated.match(local).hasMatch(), c.generated) << local.toStdString();
        if (c.generated) {
            EXPECT_TRUE(local.endsWith(c.extension)) << local.toStdString();
        }

        // One component, not a device, and room for every name made beside it.
        EXPECT_FALSE(local.isEmpty());
        EXPECT_NE(local, u"."_s);
        EXPECT_NE(local, u".."_s);
        EXPECT_FALSE(local.contains(u'/') || local.contains(u'\\'));
        // The 10 bytes are the length of ".meta.json" and also of ".meta.part", the longest
        // endings appended to a local name. 255 bytes is the common limit for one file name, so
        // the name itself may use 245.
        EXPECT_LE(local.toUtf8().size() + 10, 255);
        EXPECT_FALSE(local.endsWith(u".part"_s, Qt::CaseInsensitive));
        EXPECT_FALSE(local.endsWith(u".meta.json"_s, Qt::CaseInsensitive));

        // The files really can be made there, and nowhere else.
        const QString file = runTask(DeviceStorageApi::localDownloadFileForName(kLocalDownloadsUid, c.name));
        EXPECT_EQ(QFileInfo(file).absolutePath(), downloads());
        // The check returns the cleaned path, so equality also shows that the path held no "." or
        // ".." to resolve.
        EXPECT_EQ(DeviceStorageApi::_insideDownloads(file), file);
        // The four files that can exist for one download: the recording, its sidecar and the
        // temporary of each. All must open for writing, because a name that fits alone could still
        // fail once a suffix is added.
        for (const QString &made : {file, DeviceStorageApi::localDownloadMetaFile(file),
                                    DeviceStorageApi::_downloadPartFile(file),
                                    DeviceStorageApi::_downloadMetaPartFile(file)}) {
            QFile f(made);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << made.toStdString() << ": " << f.errorString().toStdString();
            f.close();
            EXPECT_EQ(QFileInfo(made).absolutePath(), downloads());
            // Removed at once, so anything found in the folder after the loop was made by
            // something other than this check.
            QFile::remove(made);
        }
    }
    EXPECT_TRUE(folderEntries().isEmpty()) << folderEntries().join(u", "_s).toStdString();
    // Unsanitised, "a/../../b" taken from the downloads folder would resolve to "b" in the
    // documents folder.
    EXPECT_FALSE(QFileInfo::exists(home.documents() + u"/b"_s));
    EXPECT_FALSE(QFileInfo::exists(home.root() + u"/b"_s));
}

// Two limits apply: 120 UTF-16 code units and 245 bytes of UTF-8. The 100 CJK characters pass the
// first and fail the second. In the last case the units decide: "a", 60 pairs and ".mp4" make 125,
// the base may keep 116, and "a" with 57 pairs is 115, so the 58th pair would be split and is
// dropped.
TEST(LocalDownloadNaming, LongNamesAreCutToTheFileSystemLimitKeepingTheExtension) {
    const QString cjk100 = repeat(u"视"_s, 96) + u".mp4"_s;
    // 245 bytes leave room for ".meta.json": 80 three-byte characters and ".mp4".
    EXPECT_EQ(DeviceStorageApi::_localDownloadFileNameFor(cjk100, u"x"_s), repeat(u"视"_s, 80) + u".mp4"_s);
    // Without an extension: as many whole characters as fit.
    EXPECT_EQ(DeviceStorageApi::_localDownloadFileNameFor(repeat(u"视"_s, 120), u"x"_s), repeat(u"视"_s, 81));
    // Four-byte characters are never cut in half: 70 CJK characters (210
    // bytes) and 10 of four bytes make 250 bytes; 8 of the latter fit.
    const QString emoji = u"\U0001F600"_s;
    // 210 + 8 * 4 = 242 bytes fit into 245, while a ninth emoji would make 246.
    EXPECT_EQ(DeviceStorageApi::_localDownloadFileNameFor(repeat(u"中"_s, 70) + emoji.repeated(10), u"x"_s),
              repeat(u"中"_s, 70) + emoji.repeated(8));
    // 58 of them and ".mp4" are 120 code units and 236 bytes: unchanged.
    EXPECT_EQ(DeviceStorageApi::_localDownloadFileNameFor(emoji.repeated(58) + u".mp4"_s, u"x"_s),
              emoji.repeated(58) + u".mp4"_s);
    // Shortening to 120 code units never leaves half a pair either.
    EXPECT_EQ(DeviceStorageApi::_localDownloadFileNameFor(u"a"_s + emoji.repeated(60) + u".mp4"_s, u"x"_s),
              u"a"_s + emoji.repeated(57) + u".mp4"_s);
}

TEST(LocalDownloadNaming, OneDeviceFileOneLocalNameOnEveryPath) {
    // Cloud (job id fallback), hotspot (empty job id) and the name lookup
    // all agree, also for names that need a generated one.
    for (const QString &name : {u"front.mp4"_s, u"CON.mp4"_s, u" con.mp4 "_s, u"clip.part"_s}) {
        // The two assets differ only in the job id. A generated name must therefore come from the
        // device's file name; if the job id went into it, the same recording fetched by both ways
        // would be stored twice and not be recognised.
        DeviceMediaAsset cloud;
        cloud.fileName = name;
        cloud.jobId = u"job-77"_s;
        DeviceMediaAsset hotspot;
        hotspot.fileName = name;
        const QString local = DeviceStorageApi::_localDownloadFileNameFor(name, name);
        EXPECT_EQ(DeviceStorageApi::localDownloadFileName(cloud), local) << name.toStdString();
        EXPECT_EQ(DeviceStorageApi::localDownloadFileName(hotspot), local) << name.toStdString();
    }
    // Different device names, different generated names.
    EXPECT_NE(DeviceStorageApi::_localDownloadFileNameFor(u"CON.mp4"_s, u""_s),
              DeviceStorageApi::_localDownloadFileNameFor(u"PRN.mp4"_s, u""_s));
}

// ---- folder -------------------------------------------------------------------

TEST_F(LocalDownloadsTest, TheFolderIsMadeInTheDocumentsFolder) {
    // Precondition: the folder is missing at first, so the next call is what creates it.
    ASSERT_FALSE(QFileInfo::exists(downloads()));
    EXPECT_EQ(runTask(DeviceStorageApi::getLocalDownloadDirectory()), downloads());
    EXPECT_TRUE(QFileInfo(downloads()).isDir());
    EXPECT_EQ(DeviceStorageApi::localDownloadDirectory(), downloads());
    // The index reads the same folder.
    EXPECT_EQ(LocalDownloadsIndex::downloadDirectory(), downloads());

    // Nothing is on disk yet, so the device number does not show in the path and the plain folder
    // is used. Device subfolders come into play only when the name is taken or the device already
    // has its own copy.
    DeviceMediaAsset asset;
    asset.fileName = u"a.mp4"_s;
    EXPECT_EQ(runTask(DeviceStorageApi::localDownloadFile(kLocalDownloadsUid, asset)), downloads() + u"/a.mp4"_s);
    EXPECT_EQ(runTask(DeviceStorageApi::localDownloadFileForName(kLocalDownloadsUid, u"b:c.mp4"_s)),
              downloads() + u"/b_c.mp4"_s);
    // The suffix is added to the whole name, extension included, so "a.mp4" and "a.mov" have
    // separate sidecars.
    EXPECT_EQ(DeviceStorageApi::localDownloadMetaFile(downloads() + u"/a.mp4"_s), downloads() + u"/a.mp4.meta.json"_s);
}

TEST_F(LocalDownloadsTest, NoFolderIsAFailureNotAnotherPlace) {
    // An ordinary file where the documents folder should be: no directory can be made below it,
    // whatever rights the test runs with.
    const QString blocker = home.root() + u"/blocker"_s;
    write(blocker, "not a folder");
    AppPaths::setDocumentsDir(blocker);
    try {
        DeviceStorageApi::localDownloadDirectory();
        ADD_FAILURE() << "no failure";
    } catch (const HubException &e) {
        EXPECT_EQ(e.hubMessage(), u"无法创建下载文件夹："_s + blocker + u"/downloads"_s);
    }
    // Callers that need a path to work with get the exception. The queries below answer false,
    // nothing or 0 instead, so a check for an existing copy or a sweep does not fail because the
    // folder cannot be made.
    EXPECT_THROW(runTask(DeviceStorageApi::localDownloadFileForName(kLocalDownloadsUid, u"a.mp4"_s)), HubException);
    EXPECT_FALSE(DeviceStorageApi::_insideDownloads(blocker + u"/downloads/a.mp4"_s));
    EXPECT_FALSE(runTask(DeviceStorageApi::hasLocalDownloadedFile(kLocalDownloadsUid, u"a.mp4"_s, u"/a.mp4"_s, tf, 1)));
    EXPECT_EQ(DeviceStorageApi::sweepDownloadLeftovers(), 0);
    // The index does not throw; it returns no folder and puts the reason, including the path, into
    // the caller's string.
    QString error;
    EXPECT_EQ(LocalDownloadsIndex::downloadDirectory(&error), std::nullopt);
    EXPECT_TRUE(error.contains(blocker)) << error.toStdString();
}

TEST_F(LocalDownloadsTest, InsideTheFolderOnly) {
    const QString d = downloads();
    QDir().mkpath(d);
    // Accepted paths come back cleaned, and the rest give no value, the folder itself included.
    // "sub" is never created here, so an accepted path need not exist. The row with "x" appended
    // to the folder catches a bare prefix comparison: "downloadsx/a.mp4" begins with the folder's
    // text but lies beside it. Relative paths are refused, not resolved.
    const std::vector<std::pair<QString, std::optional<QString>>> cases = {
        {d + u"/a.mp4"_s, d + u"/a.mp4"_s},
        {d + u"/./a.mp4"_s, d + u"/a.mp4"_s},
        {d + u"//a.mp4"_s, d + u"/a.mp4"_s},
        {d + u"/sub/../a.mp4"_s, d + u"/a.mp4"_s},
        {d + u"/sub/a.mp4"_s, d + u"/sub/a.mp4"_s},
        {d, std::nullopt},
        {d + u"/"_s, std::nullopt},
        {d + u"/."_s, std::nullopt},
        {d + u"/.."_s, std::nullopt},
        {d + u"/../a.mp4"_s, std::nullopt},
        {d + u"/../downloads2/a.mp4"_s, std::nullopt},
        {d + u"x/a.mp4"_s, std::nullopt},
        {d + u"/a/../../a.mp4"_s, std::nullopt},
        {u"a.mp4"_s, std::nullopt},
        {u"/a.mp4"_s, std::nullopt},
        {u""_s, std::nullopt},
    };
    for (const auto &[path, expected] : cases)
        EXPECT_EQ(DeviceStorageApi::_insideDownloads(path), expected) << path.toStdString();
}

// ---- sidecar --------------------------------------------------------------------

DeviceMediaAsset sampleAsset() {
    // The path has no leading slash, a doubled one and a trailing one, and the name has blanks
    // around it. The signature evens these out, while the sidecar's "path" and "file_name" fields
    // keep them as given, so the expected texts show both forms.
    DeviceMediaAsset a;
    a.jobId = u"job-9"_s;
    a.source = tf;
    a.path = u"RecentClips//a.mp4/"_s;
    a.fileName = u" a.mp4 "_s;
    a.totalSize = 1'048'576;
    return a;
}

// Source, path, name and size joined by "|". Path and name are normalised first, so one device
// file has one signature however it was listed. A blank path becomes "/", wide blanks and tabs are
// trimmed from the name, and an unset size is written as 0.
TEST(LocalDownloadSidecar, SignatureOfADeviceFile) {
    EXPECT_EQ(DeviceStorageApi::localDownloadSignature(sampleAsset()), u"tf|/RecentClips/a.mp4|a.mp4|1048576"_s);
    DeviceMediaAsset a;
    a.source = usb;
    a.path = u"  "_s;
    a.fileName = u"\u3000名.mp4\t"_s;
    EXPECT_EQ(DeviceStorageApi::localDownloadSignature(a), u"usb|/|名.mp4|0"_s);
}

// Local time without a zone mark. Milliseconds are written with three digits even when zero; a
// given count of microseconds adds three more, padded as well, so 45 ms and 7 µs give ".045007".
TEST(LocalDownloadSidecar, DownloadedAtText) {
    const QDateTime t(QDate(2026, 3, 5), QTime(7, 8, 9, 45));
    EXPECT_EQ(DeviceStorageApi::_downloadedAtText(t), u"2026-03-05T07:08:09.045"_s);
    EXPECT_EQ(DeviceStorageApi::_downloadedAtText(t, 7), u"2026-03-05T07:08:09.045007"_s);
    EXPECT_EQ(DeviceStorageApi::_downloadedAtText(t, 999), u"2026-03-05T07:08:09.045999"_s);
    EXPECT_EQ(DeviceStorageApi::_downloadedAtText(QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 0))),
              u"2026-12-31T23:59:59.000"_s);
}

// Compares bytes, so the order of the keys and the lack of white space are part of the
// expectation. The clock is set from a local date and time and the text is local too, which keeps
// the result independent of the machine's time zone.
TEST(LocalDownloadSidecar, GoldenText) {
    FakeClock clock(QDateTime(QDate(2026, 12, 14), QTime(10, 0, 0, 123)).toMSecsSinceEpoch());
    const DeviceMediaAsset a = sampleAsset();
    const QByteArray head =
        R"({"signature":"tf|/RecentClips/a.mp4|a.mp4|1048576","source":"tf","path":"RecentClips//a.mp4/",)"
        R"("file_name":" a.mp4 ","total_size":1048576,"downloaded_at":"2026-12-14T10:00:00.123")";
    struct Case {
        const char *what;
        QString uid;
        std::optional<QString> via;
        QByteArray tail;
    };
    // Only the end differs between the rows. The device number is trimmed and put in upper case. A
    // blank one is left out when there is no "via" but written as an empty string when there is,
    // and "via" comes before "uid".
    const std::vector<Case> cases = {
        {"the hub, with a device", u" a1b2c3d4e5f60718293a4b5c6d7e8f90 "_s, std::nullopt,
         R"(,"uid":"A1B2C3D4E5F60718293A4B5C6D7E8F90"})"},
        {"the hub, without a device", u" \t"_s, std::nullopt, "}"},
        {"peer-to-peer, with a device", kLocalDownloadsUid, u"p2p"_s,
         R"(,"via":"p2p","uid":"A1B2C3D4E5F60718293A4B5C6D7E8F90"})"},
        {"peer-to-peer, without a device", u""_s, u"p2p"_s, R"(,"via":"p2p","uid":""})"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DeviceStorageApi::_downloadMetaJson(a, c.uid, c.via).toJson(), head + c.tail) << c.what;

    DeviceMediaAsset b;
    b.source = usb;
    b.path = u"/USB/\u8def\"q\".mp4"_s;
    b.fileName = u"\u8def\"q\".mp4"_s;
    EXPECT_EQ(DeviceStorageApi::_downloadMetaJson(b, {}).toJson(),
              QByteArray(R"({"signature":"usb|/USB/路\"q\".mp4|路\"q\".mp4|0","source":"usb","path":"/USB/路\"q\".mp4",)"
                         R"("file_name":"路\"q\".mp4","total_size":0,"downloaded_at":"2026-12-14T10:00:00.123"})"));
}

TEST_F(LocalDownloadsTest, SidecarIsWrittenThroughItsTemporaryName) {
    FakeClock clock(QDateTime(QDate(2026, 12, 14), QTime(10, 0, 0, 5)).toMSecsSinceEpoch());
    const QString file = runTask(DeviceStorageApi::localDownloadFileForName(kLocalDownloadsUid, u"a.mp4"_s));
    write(file, "data");
    write(DeviceStorageApi::localDownloadMetaFile(file), "an earlier sidecar, longer than the new one will be ....");
    runTask(DeviceStorageApi::_writeDownloadMeta(file, sampleAsset(), kLocalDownloadsUid));
    // The expected sidecar is built only after the real one was written; the fake clock is what
    // lets both carry the same "downloaded_at".
    EXPECT_EQ(read(DeviceStorageApi::localDownloadMetaFile(file)),
              DeviceStorageApi::_downloadMetaJson(sampleAsset(), kLocalDownloadsUid).toJson());
    EXPECT_EQ(folderEntries(), QStringList({u"a.mp4"_s, u"a.mp4.meta.json"_s}));

    // A sidecar that cannot be put in place: the failure, and no temporary left.
    const QString blocked = downloads() + u"/b.mp4"_s;
    write(blocked, "data");
    // A directory with something in it stands where the sidecar belongs. A file cannot be renamed
    // over it, so the last step fails after the temporary has been written.
    QDir().mkpath(DeviceStorageApi::localDownloadMetaFile(blocked) + u"/occupied"_s);
    EXPECT_THROW(runTask(DeviceStorageApi::_writeDownloadMeta(blocked, sampleAsset(), kLocalDownloadsUid)),
                 HubException);
    EXPECT_FALSE(QFileInfo::exists(DeviceStorageApi::_downloadMetaPartFile(blocked)));
}

// A finished ".part" file replaces the earlier download, and the sidecar follows through its own
// temporary. The cases share one target, so each starts from what the one before left behind.
TEST_F(LocalDownloadsTest, CommitPutsFileAndSidecarInPlace) {
    FakeClock clock;
    const QString final = runTask(DeviceStorageApi::localDownloadFileForName(kLocalDownloadsUid, u"clip.mp4"_s));
    const QString part = DeviceStorageApi::_downloadPartFile(final);
    EXPECT_EQ(part, downloads() + u"/clip.mp4.part"_s);
    EXPECT_EQ(DeviceStorageApi::_downloadMetaPartFile(final), downloads() + u"/clip.mp4.meta.part"_s);

    // Over an earlier download of the same name.
    write(final, "old");
    write(DeviceStorageApi::localDownloadMetaFile(final), "{}");
    write(part, "new bytes");
    const OrderedJson meta = DeviceStorageApi::_downloadMetaJson(sampleAsset(), kLocalDownloadsUid, u"p2p"_s);
    DeviceStorageApi::_commitDownload(part, final, meta);
    EXPECT_EQ(read(final), "new bytes");
    EXPECT_EQ(read(DeviceStorageApi::localDownloadMetaFile(final)), meta.toJson());
    EXPECT_EQ(folderEntries(), QStringList({u"clip.mp4"_s, u"clip.mp4.meta.json"_s}));

    // Without a sidecar: only the file moves.
    write(part, "newer");
    // This also moves the temporary away, which is why the commit after it finds no finished data
    // and has to fail.
    DeviceStorageApi::_commitDownload(part, final, std::nullopt);
    EXPECT_EQ(read(final), "newer");
    EXPECT_EQ(read(DeviceStorageApi::localDownloadMetaFile(final)), meta.toJson());

    // No finished data: the failure, the old download untouched, no temporary.
    EXPECT_THROW(DeviceStorageApi::_commitDownload(part, final, meta), HubException);
    EXPECT_EQ(read(final), "newer");
    EXPECT_EQ(folderEntries(), QStringList({u"clip.mp4"_s, u"clip.mp4.meta.json"_s}));

    // The sidecar cannot take its place: the file goes too.
    const QString other = downloads() + u"/other.mp4"_s;
    write(DeviceStorageApi::_downloadPartFile(other), "bytes");
    QDir().mkpath(DeviceStorageApi::localDownloadMetaFile(other) + u"/occupied"_s);
    EXPECT_THROW(DeviceStorageApi::_commitDownload(DeviceStorageApi::_downloadPartFile(other), other, meta),
                 HubException);
    // The recording is taken back when its sidecar fails. Left alone in the plain folder it would
    // name no device, and a file without an owner is reported as present to every device.
    EXPECT_FALSE(QFileInfo::exists(other));
    EXPECT_FALSE(QFileInfo::exists(DeviceStorageApi::_downloadPartFile(other)));
    EXPECT_FALSE(QFileInfo::exists(DeviceStorageApi::_downloadMetaPartFile(other)));
}

// A download received whole in memory goes through the same commit.
TEST_F(LocalDownloadsTest, ABufferIsCommittedThroughTheSameTemporaryNames) {
    FakeClock clock;
    const QString final = runTask(DeviceStorageApi::localDownloadFileForName(kLocalDownloadsUid, u"clip.mp4"_s));
    const QString sidecar = DeviceStorageApi::localDownloadMetaFile(final);
    write(final, "old");
    write(sidecar, "{}");
    // Takes the bytes and the asset instead of a ready temporary and a ready sidecar; the result
    // must equal what _downloadMetaJson gives for the same arguments.
    DeviceStorageApi::_commitDownloadBytes(final, "new bytes", sampleAsset(), kLocalDownloadsUid, u"p2p"_s);
    EXPECT_EQ(read(final), "new bytes");
    EXPECT_EQ(read(sidecar), DeviceStorageApi::_downloadMetaJson(sampleAsset(), kLocalDownloadsUid, u"p2p"_s).toJson());
    EXPECT_EQ(folderEntries(), QStringList({u"clip.mp4"_s, u"clip.mp4.meta.json"_s}));

    // A directory where the temporary name goes: the failure, and the
    // earlier copy, its sidecar and the directory as they were.
    QDir().mkpath(DeviceStorageApi::_downloadPartFile(final));
    // The temporary cannot be opened, so the failure comes before the final name is touched.
    EXPECT_THROW(DeviceStorageApi::_commitDownloadBytes(final, "newer", sampleAsset(), kLocalDownloadsUid, u"p2p"_s),
                 HubException);
    EXPECT_EQ(read(final), "new bytes");
    EXPECT_EQ(read(sidecar), DeviceStorageApi::_downloadMetaJson(sampleAsset(), kLocalDownloadsUid, u"p2p"_s).toJson());
    // The "clip.mp4.part" listed here is the directory made above, not a leftover file.
    EXPECT_EQ(folderEntries(), QStringList({u"clip.mp4"_s, u"clip.mp4.meta.json"_s, u"clip.mp4.part"_s}));

    // Nothing outside the folder.
    const QString outside = home.documents() + u"/clip.mp4"_s;
    EXPECT_THROW(DeviceStorageApi::_commitDownloadBytes(outside, "bytes", sampleAsset(), kLocalDownloadsUid),
                 HubException);
    // Both names are checked, because a path refused only at the final rename would already have
    // left a temporary outside the folder.
    EXPECT_FALSE(QFileInfo::exists(outside));
    EXPECT_FALSE(QFileInfo::exists(DeviceStorageApi::_downloadPartFile(outside)));
}

// ---- already on the computer? -----------------------------------------------------

TEST_F(LocalDownloadsTest, AlreadyDownloaded) {
    // The order of the tests shown by the rows: without a local file the answer is no. A matching
    // signature settles it, even with 3 bytes on disk for 5000 expected. Next, equal name and path
    // settle it if the sidecar's size matches or no size is asked for. Otherwise the length on
    // disk decides, and then a size of 0 is never a match.
    struct Case {
        const char *what;
        const char *sidecar;  // null: none
        qint64 length;        // of the local file; -1: no local file
        QString fileName;
        QString path;
        DeviceStorageSource source;
        qint64 totalSize;
        bool expected;
    };
    const QString name = u"a.mp4"_s;
    const QString path = u"/RecentClips/a.mp4"_s;
    // The length must be equal unless the expected size is a whole number of MiB, when up to 1 MiB
    // either way is accepted. 10,000,000 bytes pass for 10 MiB (10,485,760, a difference of
    // 485,760) but not for 10 MiB + 1 byte, and 4999 does not pass for 5000. A sidecar size of
    // 5000.9 counts as 5000, while the text "5000" does not count as a size.
    const std::vector<Case> cases = {
        {"signature", R"({"signature":"tf|/RecentClips/a.mp4|a.mp4|5000"})", 3, name, path, tf, 5000, true},
        {"signature of a path written otherwise", R"({"signature":"tf|/RecentClips/a.mp4|a.mp4|5000"})", 3, u" a.mp4"_s,
         u"RecentClips//a.mp4"_s, tf, 5000, true},
        {"signature of the other medium", R"({"signature":"usb|/RecentClips/a.mp4|a.mp4|5000"})", 3, name, path, tf,
         5000, false},
        {"signature, but no file", R"({"signature":"tf|/RecentClips/a.mp4|a.mp4|5000"})", -1, name, path, tf, 5000,
         false},
        // Name and path, without a size in the sidecar: settles it only for no size.
        {"name and path, size 0", R"({"signature":"x","file_name":"a.mp4","path":"/RecentClips/a.mp4"})", 3, name, path,
         tf, 0, true},
        {"name and path, size -1", R"({"file_name":"a.mp4","path":"/RecentClips/a.mp4"})", 3, name, path, tf, -1, true},
        {"name and path, size 5000: the length decides", R"({"file_name":"a.mp4","path":"/RecentClips/a.mp4"})", 3,
         name, path, tf, 5000, false},
        {"name and path, size 3: the length decides", R"({"file_name":"a.mp4","path":"/RecentClips/a.mp4"})", 3, name,
         path, tf, 3, true},
        {"name, path and size", R"({"file_name":"a.mp4","path":"/RecentClips/a.mp4","total_size":5000})", 3, name, path,
         tf, 5000, true},
        {"size with a fraction", R"({"file_name":"a.mp4","path":"/RecentClips/a.mp4","total_size":5000.9})", 3, name,
         path, tf, 5000, true},
        {"size as text", R"({"file_name":"a.mp4","path":"/RecentClips/a.mp4","total_size":"5000"})", 3, name, path, tf,
         5000, false},
        {"another size", R"({"file_name":"a.mp4","path":"/RecentClips/a.mp4","total_size":4000})", 3, name, path, tf,
         5000, false},
        // Name and path compare exactly.
        {"path written otherwise", R"({"file_name":"a.mp4","path":"RecentClips/a.mp4"})", 3, name, path, tf, 0, false},
        {"name with blanks", R"({"file_name":"a.mp4","path":"/RecentClips/a.mp4"})", 3, u"a.mp4 "_s, path, tf, 0,
         false},
        // Without a usable sidecar the length decides.
        {"no sidecar, same length", nullptr, 5000, name, path, tf, 5000, true},
        {"no sidecar, other length", nullptr, 4999, name, path, tf, 5000, false},
        {"no sidecar, no size", nullptr, 0, name, path, tf, 0, false},
        {"10,000,000 bytes for 10 MiB", nullptr, 10'000'000, name, path, tf, 10 * kLocalDownloadsMiB, true},
        {"10,000,000 bytes for 10 MiB + 1", nullptr, 10'000'000, name, path, tf, 10 * kLocalDownloadsMiB + 1, false},
        {"exactly 1 MiB short of 10 MiB", nullptr, 9 * kLocalDownloadsMiB, name, path, tf, 10 * kLocalDownloadsMiB,
         true},
        {"exactly 1 MiB over 10 MiB", nullptr, 11 * kLocalDownloadsMiB, name, path, tf, 10 * kLocalDownloadsMiB, true},
        {"more than 1 MiB short of 10 MiB", nullptr, 9 * kLocalDownloadsMiB - 1, name, path, tf,
         10 * kLocalDownloadsMiB, false},
        {"corrupt sidecar, same length", "{\"file_name\":\"a.mp4\",", 5000, name, path, tf, 5000, true},
        {"corrupt sidecar, no size", "not json", 3, name, path, tf, 0, false},
        {"sidecar not an object", R"([{"file_name":"a.mp4","path":"/RecentClips/a.mp4"}])", 3, name, path, tf, 0,
         false},
        {"missing file", nullptr, -1, name, path, tf, 5000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each row, since nearly all rows use the same local name and would otherwise
        // see the previous file or sidecar.
        QDir(downloads()).removeRecursively();
        const QString file = runTask(DeviceStorageApi::localDownloadFileForName(kLocalDownloadsUid, c.fileName));
        // A length of 0 still creates an empty file, and only -1 leaves it out. The sidecar is
        // written independently, which gives the row with a signature but no recording.
        if (c.length >= 0) writeSized(file, c.length);
        if (c.sidecar) write(DeviceStorageApi::localDownloadMetaFile(file), c.sidecar);
        EXPECT_EQ(runTask(DeviceStorageApi::hasLocalDownloadedFile(kLocalDownloadsUid, c.fileName, c.path, c.source,
                                                                   c.totalSize)),
                  c.expected);
    }
}

TEST_F(LocalDownloadsTest, AlreadyDownloadedUnderAGeneratedName) {
    DeviceMediaAsset a;
    a.fileName = u"CON.mp4"_s;
    a.path = u"/x/CON.mp4"_s;
    a.totalSize = 77;
    const QString file = runTask(DeviceStorageApi::localDownloadFile(kLocalDownloadsUid, a));
    EXPECT_TRUE(kGenerated.match(QFileInfo(file).fileName()).hasMatch());
    EXPECT_FALSE(runTask(DeviceStorageApi::hasLocalDownloadedMedia(kLocalDownloadsUid, a)));
    // One byte, where the asset says 77: the positive answers below can come only from the
    // sidecar, and asking for 78 fails by sidecar and by length alike. The sidecar stores the
    // device's own name, not the generated one.
    write(file, "x");
    runTask(DeviceStorageApi::_writeDownloadMeta(file, a, kLocalDownloadsUid));
    EXPECT_TRUE(runTask(DeviceStorageApi::hasLocalDownloadedMedia(kLocalDownloadsUid, a)));
    EXPECT_TRUE(runTask(DeviceStorageApi::hasLocalDownloadedFile(kLocalDownloadsUid, a.fileName, a.path, tf, 77)));
    EXPECT_FALSE(runTask(DeviceStorageApi::hasLocalDownloadedFile(kLocalDownloadsUid, a.fileName, a.path, tf, 78)));
}

// ---- two cars, one name ------------------------------------------------------------

// Tesla names are time and camera, the same in every car: a second car's
// download of the same name never replaces the first car's file, and
// neither car finds the other's.
TEST_F(LocalDownloadsTest, TwoDevicesFilesOfOneNameStayApart) {
    const QString kOther = u"FFB2C3D4E5F60718293A4B5C6D7E8F90"_s;
    const QString name = u"2024-01-02_10-00-00-front.mp4"_s;
    const QString path = u"/TeslaCam/RecentClips/"_s + name;
    // The three places one name can have: directly in the downloads folder ("flat"), or in a
    // subfolder named after either device.
    const QString flat = downloads() + u'/' + name;
    const QString mine = downloads() + u'/' + kLocalDownloadsUid + u'/' + name;
    const QString theirs = downloads() + u'/' + kOther + u'/' + name;
    // The size of 4 is the length of both contents written below, "flat" and "mine", so rows
    // without a sidecar still match by length. An empty uid yields a sidecar with no "uid" key at
    // all.
    const auto sidecarOf = [&](const QString &uid) {
        DeviceMediaAsset a;
        a.path = path;
        a.fileName = name;
        a.totalSize = 4;
        return DeviceStorageApi::_downloadMetaJson(a, uid).toJson();
    };

    enum class Sidecar { none, mine, theirs, noUid };
    // The write columns tell where a new download of that device would go, the read columns where
    // a lookup searches, and the last two whether the recording counts as present for that device.
    struct Row {
        const char *what;
        bool flatThere;
        Sidecar sidecar;
        bool ownCopyThere;  // kLocalDownloadsUid's subfolder already holds the name
        QString writeMine, writeTheirs, readMine, readTheirs;
        bool hasMine, hasTheirs;
    };
    // Write and read targets differ only where the flat file has no known owner: reading accepts
    // it, writing avoids it. A device with a copy in its own subfolder stays there even when the
    // flat place is free, as in the last row, while the other device may then take the flat name.
    // With nothing on disk both are offered the flat path, since asking reserves nothing.
    const std::vector<Row> rows = {
        {"nothing there", false, Sidecar::none, false, flat, flat, flat, flat, false, false},
        {"the flat file is mine", true, Sidecar::mine, false, flat, theirs, flat, theirs, true, false},
        {"the flat file is theirs", true, Sidecar::theirs, false, mine, flat, mine, flat, false, true},
        // Older downloads name no device: every car still sees them, no car replaces them.
        {"no sidecar", true, Sidecar::none, false, mine, theirs, flat, flat, true, true},
        {"a sidecar without a device", true, Sidecar::noUid, false, mine, theirs, flat, flat, true, true},
        {"my copy beside theirs", true, Sidecar::theirs, true, mine, flat, mine, flat, true, true},
        {"my copy, the flat one gone", false, Sidecar::none, true, mine, flat, mine, flat, true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        QDir(downloads()).removeRecursively();
        if (row.flatThere) write(flat, "flat");
        switch (row.sidecar) {
        case Sidecar::none: break;
        case Sidecar::mine:
            write(DeviceStorageApi::localDownloadMetaFile(flat), sidecarOf(kLocalDownloadsUid));
            break;
        case Sidecar::theirs: write(DeviceStorageApi::localDownloadMetaFile(flat), sidecarOf(kOther)); break;
        case Sidecar::noUid: write(DeviceStorageApi::localDownloadMetaFile(flat), sidecarOf({})); break;
        }
        if (row.ownCopyThere) {
            write(mine, "mine");
            write(DeviceStorageApi::localDownloadMetaFile(mine), sidecarOf(kLocalDownloadsUid));
        }
        // The writers are asked first and create the subfolders they name. The lookups must
        // therefore go by the files and not by whether a subfolder exists: without a sidecar, both
        // still find the flat file.
        EXPECT_EQ(DeviceStorageApi::_localDownloadWriteFileFor(kLocalDownloadsUid, name, name), row.writeMine);
        EXPECT_EQ(DeviceStorageApi::_localDownloadWriteFileFor(kOther, name, name), row.writeTheirs);
        EXPECT_EQ(runTask(DeviceStorageApi::localDownloadFileForName(kLocalDownloadsUid, name)), row.readMine);
        EXPECT_EQ(runTask(DeviceStorageApi::localDownloadFileForName(kOther, name)), row.readTheirs);
        EXPECT_EQ(runTask(DeviceStorageApi::hasLocalDownloadedFile(kLocalDownloadsUid, name, path, tf, 4)),
                  row.hasMine);
        EXPECT_EQ(runTask(DeviceStorageApi::hasLocalDownloadedFile(kOther, name, path, tf, 4)), row.hasTheirs);
        // The writer made the subfolder it named; a reader makes nothing.
        for (const QString &target : {row.writeMine, row.writeTheirs})
            EXPECT_TRUE(QFileInfo(QFileInfo(target).absolutePath()).isDir()) << target.toStdString();
    }

    // The device number is taken as the cache keys take it: no blanks, upper
    // case, only 0-9 and A-Z; without one the folder itself is used as before.
    QDir(downloads()).removeRecursively();
    write(flat, "flat");
    write(DeviceStorageApi::localDownloadMetaFile(flat), sidecarOf(kOther));
    // Lower case, blanks, a slash and dots all vanish before the number becomes a folder name.
    // Otherwise the "/.." at its end would become part of the path.
    EXPECT_EQ(
        DeviceStorageApi::_localDownloadWriteFileFor(u" "_s + kLocalDownloadsUid.toLower() + u"\t/.."_s, name, name),
        mine);
    // Without a device number the owner named in the sidecar is not considered: the flat path is
    // returned although that file belongs to kOther.
    EXPECT_EQ(DeviceStorageApi::_localDownloadWriteFileFor({}, name, name), flat);
    EXPECT_EQ(runTask(DeviceStorageApi::localDownloadFileForName({}, name)), flat);

    // A download of a job's file follows the same rule.
    DeviceMediaAsset job;
    job.fileName = name;
    job.path = path;
    job.totalSize = 4;
    EXPECT_EQ(runTask(DeviceStorageApi::localDownloadFile(kLocalDownloadsUid, job)), mine);
    EXPECT_EQ(runTask(DeviceStorageApi::localDownloadFile(kOther, job)), flat);
    // Name and length of the flat file would fit this device too, but the sidecar names the other
    // one and its own subfolder is empty.
    EXPECT_FALSE(runTask(DeviceStorageApi::hasLocalDownloadedMedia(kLocalDownloadsUid, job)));
    EXPECT_TRUE(runTask(DeviceStorageApi::hasLocalDownloadedMedia(kOther, job)));
}

TEST_F(LocalDownloadsTest, SweepAlsoCleansTheDevicesSubfolders) {
    const QString d = downloads();
    write(d + u'/' + kLocalDownloadsUid + u"/a.mp4.part"_s, "x");
    write(d + u'/' + kLocalDownloadsUid + u"/a.mp4.meta.part"_s, "x");
    write(d + u'/' + kLocalDownloadsUid + u"/b.mp4"_s, "x");
    write(d + u'/' + kLocalDownloadsUid + u"/b.mp4.meta.json"_s, "x");
    // Folders that are no device's: the user's, never looked into.
    write(d + u"/Trip/c.mp4.part"_s, "x");
    write(d + u'/' + kLocalDownloadsUid + u"/deeper/d.mp4.part"_s, "x");
    // The two are the temporaries directly in the device's subfolder. The sweep goes one level
    // down, only into folders named like a device number, and not into folders inside those.
    EXPECT_EQ(DeviceStorageApi::sweepDownloadLeftovers(), 2);
    EXPECT_EQ(
        QDir(d + u'/' + kLocalDownloadsUid).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name),
        (QStringList{u"b.mp4"_s, u"b.mp4.meta.json"_s, u"deeper"_s}));
    EXPECT_TRUE(QFileInfo::exists(d + u"/Trip/c.mp4.part"_s));
    EXPECT_TRUE(QFileInfo::exists(d + u'/' + kLocalDownloadsUid + u"/deeper/d.mp4.part"_s));
}

// ---- leftovers --------------------------------------------------------------------

TEST_F(LocalDownloadsTest, SweepRemovesOnlyTheTemporariesOfTheFolder) {
    const QString d = downloads();
    for (const char *leftover : {"a.mp4.part", "a.mp4.meta.part", ".hidden.mp4.part", "b.mp4.meta.part"})
        write(d + u'/' + QString::fromUtf8(leftover), "x");
    // "c.part" ends like a temporary but has its own sidecar "c.part.meta.json" beside it, whereas
    // "a.mp4.part" has only the one belonging to "a.mp4". The match is exact: "e.PART" differs in
    // case, "part" has no dot and "d.partx" goes on after the suffix.
    const QStringList kept = {
        u"a.mp4"_s, u"a.mp4.meta.json"_s,
        // A finished download of a device file that was itself named so.
        u"c.part"_s, u"c.part.meta.json"_s,
        u"d.partx"_s, u"e.PART"_s, u"part"_s,
    };
    for (const QString &k : kept) write(d + u'/' + k, "x");
    write(d + u"/sub/f.mp4.part"_s, "x");
    write(home.documents() + u"/g.mp4.part"_s, "x");
    // A directory with the suffix stays: only files are removed.
    QDir().mkpath(d + u"/folder.part"_s);

    EXPECT_EQ(DeviceStorageApi::sweepDownloadLeftovers(), 4);
    QStringList expected = kept;
    // folderEntries() lists directories as well, so the two made above belong in the expectation,
    // which is then sorted to match its order.
    expected << u"folder.part"_s << u"sub"_s;
    expected.sort();
    EXPECT_EQ(folderEntries(), expected);
    EXPECT_TRUE(QFileInfo::exists(d + u"/sub/f.mp4.part"_s));
    EXPECT_TRUE(QFileInfo::exists(home.documents() + u"/g.mp4.part"_s));
    EXPECT_TRUE(printed(u"[APP-MEDIA] download leftovers removed n=4"_s));
    EXPECT_EQ(DeviceStorageApi::sweepDownloadLeftovers(), 0);
}

// Another running copy of the client (a second process) holds the
// temporary files of its download: a sweep at this copy's start keeps them,
// and removes them once that copy is gone.
TEST_F(LocalDownloadsTest, SweepKeepsTheTemporariesAnotherRunningCopyHolds) {
    struct Row {
        const char *name;
        bool held;
        bool keptWhileHeld;
    };
    // Three kinds of temporary appear here, the ".mo.part" one included. Held and stale files have
    // the same endings, so only the other process's hold can decide between them.
    const std::vector<Row> rows = {
        {"theirs.mp4.part", true, true},
        {"theirs.mp4.meta.part", true, true},
        {"theirs.mp4.mo.part", true, true},
        {"stale.mp4.part", false, false},
        {"stale.mp4.meta.part", false, false},
        {"stale.mp4.mo.part", false, false},
        // A finished download of a device file named so, as before.
        {"done.part", false, true},
        {"done.part.meta.json", false, true},
    };
    const QString d = downloads();
    QStringList held;
    for (const Row &row : rows) {
        const QString path = d + u'/' + QString::fromUtf8(row.name);
        write(path, "written by its download");
        if (row.held) held << path;
    }
    LockHolder otherCopy(QStringLiteral(RAVO_FILE_LOCK_PROBE));
    ASSERT_EQ(otherCopy.hold(held), QString());

    // Just the three stale files go; the three held ones and the finished "done.part" pair stay.
    EXPECT_EQ(DeviceStorageApi::sweepDownloadLeftovers(), 3);
    for (const Row &row : rows) {
        const QString path = d + u'/' + QString::fromUtf8(row.name);
        EXPECT_EQ(QFileInfo::exists(path), row.keptWhileHeld) << row.name;
        if (row.keptWhileHeld) {
            // The content is compared as well, because a sweep that opened the file for writing to
            // test the hold could have emptied it.
            EXPECT_EQ(read(path), QByteArray("written by its download")) << row.name;
        }
        if (row.held) {
            EXPECT_TRUE(printed(u"[APP-MEDIA] download leftover in use, kept: "_s + path)) << row.name;
        }
    }
    EXPECT_TRUE(printed(u"[APP-MEDIA] download leftovers removed n=3"_s));

    // That copy ends without finishing: what it left is a leftover now.
    ASSERT_TRUE(otherCopy.end());
    // The same call now removes the three it kept before, so being kept once leaves no lasting
    // mark on a file.
    EXPECT_EQ(DeviceStorageApi::sweepDownloadLeftovers(), 3);
    EXPECT_EQ(folderEntries(), (QStringList{u"done.part"_s, u"done.part.meta.json"_s}));
}

TEST_F(LocalDownloadsTest, TheIndexIgnoresUnfinishedDownloads) {
    const QString d = downloads();
    const QByteArray sidecar = R"({"source":"tf","path":"/a/done.mp4","file_name":"done.mp4","total_size":4})";
    write(d + u"/done.mp4"_s, "done");
    write(d + u"/done.mp4.meta.json"_s, sidecar);
    // Being downloaded again, and one that never finished.
    write(d + u"/done.mp4.part"_s, "do");
    write(d + u"/done.mp4.meta.part"_s, sidecar);
    write(d + u"/half.mp4.part"_s, "ha");
    // Valid JSON, so reading it by mistake would add a second record for "half.mp4" and break the
    // count below.
    write(d + u"/half.mp4.meta.part"_s, R"({"source":"tf","path":"/a/half.mp4","file_name":"half.mp4"})");
    const QList<LocalDownloadRecord> records = runTask(LocalDownloadsIndex::scan());
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records.first().fileName, u"done.mp4"_s);
    // Unfinished sidecars must be passed over without a word, not tried and reported as damaged.
    EXPECT_FALSE(printed(u"[LOCAL-IDX] bad meta "_s + d));
}

// ---- download slot and guards -------------------------------------------------------

TEST_F(LocalDownloadsTest, TheSingleDownloadSlot) {
    // A live view of the device refuses the download, and the refused call must leave the slot
    // empty.
    DeviceStorageApi::activeMonitorUid = kLocalDownloadsUid;
    EXPECT_FALSE(DeviceStorageApi::beginDownload(kLocalDownloadsUid));
    EXPECT_EQ(DeviceStorageApi::downloadingUid, std::nullopt);
    DeviceStorageApi::activeMonitorUid = u""_s;  // an empty uid is no live view
    EXPECT_TRUE(DeviceStorageApi::beginDownload(kLocalDownloadsUid));
    EXPECT_EQ(DeviceStorageApi::downloadingUid, kLocalDownloadsUid);
    // There is one slot for all devices and it cannot be taken twice, not even by the device that
    // holds it.
    EXPECT_FALSE(DeviceStorageApi::beginDownload(u"B"_s));
    EXPECT_FALSE(DeviceStorageApi::beginDownload(kLocalDownloadsUid));
    EXPECT_EQ(DeviceStorageApi::downloadingUid, kLocalDownloadsUid);
    // Only the exact uid that took the slot gives it back. Another device's late call, or the same
    // number in lower case, changes nothing, so a running download cannot lose the slot to it.
    DeviceStorageApi::endDownload(u"B"_s);
    DeviceStorageApi::endDownload(kLocalDownloadsUid.toLower());
    EXPECT_EQ(DeviceStorageApi::downloadingUid, kLocalDownloadsUid);
    DeviceStorageApi::endDownload(kLocalDownloadsUid);
    EXPECT_EQ(DeviceStorageApi::downloadingUid, std::nullopt);
    EXPECT_TRUE(DeviceStorageApi::beginDownload(u"B"_s));
}

TEST_F(LocalDownloadsTest, GuardsAndTheirTexts) {
    const QString monitoring = u"正在播放最新视频，请先退出再下载文件"_s;
    const QString downloading = u"正在下载文件，请等下载完成或退出下载页面后再播放最新视频"_s;
    const QString transfer = u"正在下载文件，请等待当前下载完成后再操作"_s;
    const QString cloudSave = u"有文件正在存到云空间，请等待完成或取消后再操作"_s;
    using Msg = std::optional<QString>;
    // The last three columns are all blockIfTransferBusy: without regard to cloud saves, with
    // them, and with them except the save whose key the caller passes as its own.
    struct Case {
        const char *what;
        bool live;
        bool download;
        bool saving;  // a save of kLocalDownloadsUid's "tf|/a.mp4" is tracked
        Msg ifMonitoring, ifDownloading, transferBusy, transferBusyWithSaves, transferBusyExceptOwnSave;
    };
    // A running download is reported before a cloud save when both apply, and a live view does not
    // affect the transfer guard. The download belongs to another uid ("OTHER") and still blocks,
    // so that guard holds across devices.
    const std::vector<Case> cases = {
        {"idle", false, false, false, {}, {}, {}, {}, {}},
        {"live view", true, false, false, monitoring, {}, {}, {}, {}},
        {"download", false, true, false, {}, downloading, transfer, transfer, transfer},
        {"cloud save", false, false, true, {}, {}, {}, cloudSave, {}},
        {"everything", true, true, true, monitoring, downloading, transfer, transfer, transfer},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DeviceStorageApi::resetForTests();
        if (c.live) DeviceStorageApi::activeMonitorUid = kLocalDownloadsUid;
        if (c.download) DeviceStorageApi::downloadingUid = u"OTHER"_s;
        if (c.saving) DeviceStorageApi::noteCloudSave(kLocalDownloadsUid, u"job-1"_s, u"tf|/a.mp4"_s);
        EXPECT_EQ(DeviceStorageApi::blockIfMonitoring(), c.ifMonitoring);
        EXPECT_EQ(DeviceStorageApi::blockIfDownloading(), c.ifDownloading);
        EXPECT_EQ(DeviceStorageApi::blockIfTransferBusy(kLocalDownloadsUid, std::nullopt, false), c.transferBusy);
        EXPECT_EQ(DeviceStorageApi::blockIfTransferBusy(kLocalDownloadsUid, std::nullopt, true),
                  c.transferBusyWithSaves);
        EXPECT_EQ(DeviceStorageApi::blockIfTransferBusy(kLocalDownloadsUid, u"tf|/a.mp4"_s, true),
                  c.transferBusyExceptOwnSave);
    }
    // A save request in flight counts whatever the key.
    DeviceStorageApi::resetForTests();
    // A request still under way has no key that could be exempted, so passing one's own key does
    // not help. The number is given in lower case and still counts for the device, while another
    // device stays free to work.
    DeviceStorageApi::beginCloudSaveRequest(kLocalDownloadsUid.toLower());
    EXPECT_EQ(DeviceStorageApi::blockIfTransferBusy(kLocalDownloadsUid, u"tf|/a.mp4"_s, true), cloudSave);
    EXPECT_EQ(DeviceStorageApi::blockIfTransferBusy(u"FFB2C3D4E5F60718293A4B5C6D7E8F90"_s, {}, true), std::nullopt);

    // The texts are translated.
    DeviceStorageApi::resetForTests();
    DeviceStorageApi::activeMonitorUid = kLocalDownloadsUid;
    L10n::setLanguage(AppLanguage::en);
    const Msg english = DeviceStorageApi::blockIfMonitoring();
    // The language is put back before the comparison, so later tests run with the default; the
    // text was already fetched in English.
    L10n::resetForTests();
    EXPECT_EQ(english, u"Live video is playing; exit it before downloading files"_s);
}

// A loopback port where nothing listens.
quint16 closedLoopbackPort() {
    // The system picks a free port, and the server's destruction on return closes it again, so
    // connecting to it later is refused instead of waiting for a timeout.
    QTcpServer server;
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
    return server.serverPort();
}

TEST_F(LocalDownloadsTest, DiagnosisBeforeACommand) {
    FakeClock clock;
    CloudSimInstance cloud;
    // Declared after the cloud it is built from, and so destroyed before it.
    CloudTestEnv env(cloud);
    const QString down = u"本机网络已断开，请检查手机/电脑的网络后重试"_s;
    const QString unreachable = u"本机网络不通，请检查手机/电脑的网络后重试"_s;
    const QString offline = u"设备当前不在线，请确认设备已通电且 4G 正常"_s;
    struct Case {
        const char *what;
        bool networkDown;
        bool cloudReachable;
        std::optional<bool> mcuOnline;  // none: never reported
        std::optional<QString> expected;
    };
    // The rows fix the order of the answers: the computer's network first, then the cloud, then
    // the device. With the cloud unreachable the device's offline report is not mentioned, and a
    // network reported as down wins even if the cloud would answer. A device that never reported
    // is not treated as offline.
    const std::vector<Case> cases = {
        {"all well, MCU never reported", false, true, std::nullopt, std::nullopt},
        {"all well, MCU online", false, true, true, std::nullopt},
        {"MCU offline", false, true, false, offline},
        {"cloud unreachable", false, false, false, unreachable},
        {"network down", true, false, false, down},
        {"network down, cloud reachable", true, true, true, down},
    };
    const quint16 closed = closedLoopbackPort();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DeviceStorageApi::resetForTests();
        DeviceStorageApi::setLocalNetworkDown(c.networkDown);
        // Both ports get the same value: with only the primary closed, the backup could still
        // answer and the cloud would count as reachable.
        Prefs::setInt(QString::fromLatin1(CloudHttp::kPrimaryPortKey), c.cloudReachable ? cloud.port() : closed);
        Prefs::setInt(QString::fromLatin1(CloudHttp::kBackupPortKey), c.cloudReachable ? cloud.port() : closed);
        // Reset after the ports are written, so a server choice from the previous row cannot carry
        // over into this one.
        AppServerFailover::resetForTests();
        if (c.mcuOnline) DeviceStorageApi::notifyMcuOnline(kLocalDownloadsUid, *c.mcuOnline);
        EXPECT_EQ(runTask(DeviceStorageApi::diagnoseBeforeCommand(kLocalDownloadsUid)), c.expected);
    }
    // The last row leaves the network marked as down; it is cleared here so that later tests do
    // not start without a network.
    DeviceStorageApi::setLocalNetworkDown(false);
}

}  // namespace

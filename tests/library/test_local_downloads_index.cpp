#include "core/app_paths.h"
#include "library/local_downloads_index.h"
#include "models/app_settings_store.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <algorithm>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kTesla = u"A1B2C3D4E5F60718293A4B5C6D7E8F90"_s;  // vehicle setting "tesla"
const QString kLeap = u"B1B2C3D4E5F60718293A4B5C6D7E8F90"_s;   // vehicle setting "leap"
const QString kPlain = u"C1B2C3D4E5F60718293A4B5C6D7E8F90"_s;  // no vehicle setting

// One file of the download folder: a downloaded file (absent when `data` is
// null) and its sidecar text (absent when null).
struct Download {
    const char *localName;
    const char *sidecar;
    const char *data = "0123456789";
};

// The download folder of a recording computer: what three devices left behind,
// plus what a crash, a foreign tool or the user left beside it.
const std::vector<Download> kFolder = {
    // Device numbers as the sidecar wrote them, in any case and with blanks.
    {"front.mp4",
     R"({"signature":"s","source":"tf","path":"TeslaCam//RecentClips/2024-01-02_10-00-00-front.mp4","file_name":" 2024-01-02_10-00-00-front.mp4 ","total_size":2048,"downloaded_at":"2024-01-02T11:00:00","uid":" a1b2c3d4e5f60718293a4b5c6d7e8f90 "})"},
    {"drive.mp4",
     R"({"source":"tf","path":"/driverecord/2024/drive.mp4","file_name":"drive.mp4","total_size":100,"uid":"B1B2C3D4E5F60718293A4B5C6D7E8F90"})"},
    // Without a device number: by the vehicle its path points to.
    {"back.mp4",
     R"({"source":"tf","path":"/TeslaCam/SentryClips/x/back.mp4","file_name":"2024-01-03_09-00-00-back.mp4","total_size":0})",
     "twelve bytes"},
    {"trip.mp4", R"({"source":"tf","path":"/Movies/trip.mp4","file_name":"trip.mp4","total_size":12.9})"},
    {"sen.mp4", R"({"source":"usb","path":"SEN/2024/sen.mp4","file_name":"sen.mp4","total_size":5})"},
    {"sentinel.mp4", R"({"source":"tf","path":"/sentinel/s1.mp4","file_name":"s1.mp4","total_size":-3})", "abc"},
    // The same file name from two folders.
    {"same.mp4", R"({"source":"tf","path":"/Movies/2023/same.mp4","file_name":"same.mp4","total_size":1})"},
    {"same (1).mp4", R"({"source":"tf","path":"/Movies/2024/same.mp4","file_name":"same.mp4","total_size":2})"},
    // The medium word is exact: "USB" is the TF card.
    {"dvr.mp4",
     R"({"source":"USB","path":"/DVR/dvr.mp4","file_name":"dvr.mp4","total_size":7,"uid":"A1B2C3D4E5F60718293A4B5C6D7E8F90"})"},
    {"usb.mp4",
     R"({"source":"usb","path":"/DVR/usb.mp4","file_name":"usb.mp4","total_size":9,"uid":"A1B2C3D4E5F60718293A4B5C6D7E8F90"})"},
    // Another device's download.
    {"other.mp4",
     R"({"source":"tf","path":"/Movies/other.mp4","file_name":"other.mp4","total_size":4,"uid":"FFB2C3D4E5F60718293A4B5C6D7E8F90"})"},
    // Names from the sidecar never become local paths: the length is that of
    // the file beside the sidecar, not of what `file_name` points at.
    {"escape.mp4",
     R"({"source":"tf","path":"/../../x/escape.mp4","file_name":"../outside.bin","total_size":0})", "1234567"},

    // Skipped quietly: no data file, no device path, no file name, not an object.
    {"orphan.mp4", R"({"source":"tf","path":"/a/orphan.mp4","file_name":"orphan.mp4","total_size":1})", nullptr},
    {"root.mp4", R"({"source":"tf","path":"/","file_name":"root.mp4","total_size":1})"},
    {"nopath.mp4", R"({"source":"tf","file_name":"nopath.mp4","total_size":1})"},
    {"blank.mp4", R"({"source":"tf","path":"/a/blank.mp4","file_name":"  ","total_size":1})"},
    {"array.mp4", R"([{"path":"/a/array.mp4","file_name":"array.mp4"}])"},
    // A downloaded file without a sidecar is not an indexed download.
    {"bare.mp4", nullptr},
};

// Broken sidecars: each is logged with its path and skipped.
const std::vector<Download> kBroken = {
    {"garbage.mp4", "not json at all"},
    {"truncated.mp4", R"({"source":"tf","path":"/a/truncated.mp4","file_na)"},
    {"empty.mp4", ""},
    {"textsize.mp4", R"({"source":"tf","path":"/a/t.mp4","file_name":"t.mp4","total_size":"2048"})"},
    {"hugesize.mp4", R"({"source":"tf","path":"/a/h.mp4","file_name":"h.mp4","total_size":1e300})"},
    {"numpath.mp4", R"({"source":"tf","path":42,"file_name":"n.mp4","total_size":1})"},
    {"objuid.mp4", R"({"source":"tf","path":"/a/o.mp4","file_name":"o.mp4","total_size":1,"uid":{}})"},
};

LocalDownloadRecord record(const QString &uid, DeviceStorageSource source, const QString &path, const QString &name,
                           qint64 size) {
    return LocalDownloadRecord{uid, source, path, name, size};
}

MediaFilelistItem indexItem(DeviceStorageSource source, const QString &path, const QString &name, qint64 size) {
    return MediaFilelistItem(source, path, name, size);
}

constexpr auto tf = DeviceStorageSource::tf;
constexpr auto usb = DeviceStorageSource::usb;

class LocalDownloadsIndexTest : public testing::Test {
protected:
    void SetUp() override {
        AppSettingsStore::resetForTests();
        AppSettingsStore::saveVehicleForUid(kTesla, u"tesla"_s);
        AppSettingsStore::saveVehicleForUid(kLeap, u"leap"_s);
    }
    void TearDown() override { AppSettingsStore::resetForTests(); }

    QString downloads() const { return home.documents() + u"/downloads"_s; }

    void write(const QString &file, const QByteArray &bytes) {
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << file.toStdString();
        f.write(bytes);
    }

    void put(const QString &folder, const Download &d) {
        const QString file = folder + u'/' + QString::fromUtf8(d.localName);
        if (d.data) write(file, d.data);
        if (d.sidecar) write(file + u".meta.json"_s, d.sidecar);
    }

    void fill(const std::vector<Download> &downloads) {
        for (const Download &d : downloads) put(this->downloads(), d);
    }

    TempHome home;
};

TEST_F(LocalDownloadsIndexTest, ScanReadsEveryUsableSidecar) {
    fill(kFolder);
    write(home.documents() + u"/outside.bin"_s, QByteArray(100, 'x'));
    QList<LocalDownloadRecord> records = runTask(LocalDownloadsIndex::scan());
    std::sort(records.begin(), records.end(), [](const auto &a, const auto &b) {
        return std::pair(a.fileName, a.path) < std::pair(b.fileName, b.path);
    });
    const QList<LocalDownloadRecord> expected = {
        record({}, tf, u"/../../x/escape.mp4"_s, u"../outside.bin"_s, 7),
        record(kTesla, tf, u"/TeslaCam/RecentClips/2024-01-02_10-00-00-front.mp4"_s,
               u"2024-01-02_10-00-00-front.mp4"_s, 2048),
        record({}, tf, u"/TeslaCam/SentryClips/x/back.mp4"_s, u"2024-01-03_09-00-00-back.mp4"_s, 12),
        record(kLeap, tf, u"/driverecord/2024/drive.mp4"_s, u"drive.mp4"_s, 100),
        record(kTesla, tf, u"/DVR/dvr.mp4"_s, u"dvr.mp4"_s, 7),
        record(u"FFB2C3D4E5F60718293A4B5C6D7E8F90"_s, tf, u"/Movies/other.mp4"_s, u"other.mp4"_s, 4),
        record({}, tf, u"/sentinel/s1.mp4"_s, u"s1.mp4"_s, 3),
        record({}, tf, u"/Movies/2023/same.mp4"_s, u"same.mp4"_s, 1),
        record({}, tf, u"/Movies/2024/same.mp4"_s, u"same.mp4"_s, 2),
        record({}, usb, u"/SEN/2024/sen.mp4"_s, u"sen.mp4"_s, 5),
        record({}, tf, u"/Movies/trip.mp4"_s, u"trip.mp4"_s, 12),
        record(kTesla, usb, u"/DVR/usb.mp4"_s, u"usb.mp4"_s, 9),
    };
    EXPECT_EQ(records, expected);
}

TEST_F(LocalDownloadsIndexTest, ItemsPerDeviceAndMedium) {
    fill(kFolder);
    // What each device sees, in the order the list shows it.
    const auto front = indexItem(tf, u"/TeslaCam/RecentClips/2024-01-02_10-00-00-front.mp4"_s,
                                 u"2024-01-02_10-00-00-front.mp4"_s, 2048);
    const auto back = indexItem(tf, u"/TeslaCam/SentryClips/x/back.mp4"_s, u"2024-01-03_09-00-00-back.mp4"_s, 12);
    const auto drive = indexItem(tf, u"/driverecord/2024/drive.mp4"_s, u"drive.mp4"_s, 100);
    const auto trip = indexItem(tf, u"/Movies/trip.mp4"_s, u"trip.mp4"_s, 12);
    const auto sentinel = indexItem(tf, u"/sentinel/s1.mp4"_s, u"s1.mp4"_s, 3);
    const auto same24 = indexItem(tf, u"/Movies/2024/same.mp4"_s, u"same.mp4"_s, 2);
    const auto same23 = indexItem(tf, u"/Movies/2023/same.mp4"_s, u"same.mp4"_s, 1);
    const auto dvr = indexItem(tf, u"/DVR/dvr.mp4"_s, u"dvr.mp4"_s, 7);
    const auto escape = indexItem(tf, u"/../../x/escape.mp4"_s, u"../outside.bin"_s, 7);
    const auto sen = indexItem(usb, u"/SEN/2024/sen.mp4"_s, u"sen.mp4"_s, 5);
    const auto usbFile = indexItem(usb, u"/DVR/usb.mp4"_s, u"usb.mp4"_s, 9);

    struct Case {
        const char *name;
        QString uid;
        DeviceStorageSource source;
        QList<MediaFilelistItem> expected;
    };
    const std::vector<Case> cases = {
        {"tesla, card", kTesla, tf, {trip, same24, same23, dvr, back, front, escape}},
        {"tesla asked in lower case with blanks", u"  "_s + kTesla.toLower() + u"\t"_s, tf,
         {trip, same24, same23, dvr, back, front, escape}},
        {"tesla, USB disk", kTesla, usb, {usbFile}},
        {"leap, card", kLeap, tf, {trip, same24, same23, sentinel, drive, escape}},
        {"leap, USB disk", kLeap, usb, {}},
        {"no vehicle setting, card", kPlain, tf, {trip, same24, same23, sentinel, back, escape}},
        {"no vehicle setting, USB disk", kPlain, usb, {sen}},
        {"unknown device", u"0000000000000000000000000000000F"_s, tf, {trip, same24, same23, sentinel, back, escape}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runTask(LocalDownloadsIndex::itemsFor(c.uid, c.source)), c.expected);
    }
}

TEST_F(LocalDownloadsIndexTest, BrokenSidecarsAreLoggedAndSkipped) {
    fill(kBroken);
    fill(kFolder);
    // Too big to be a sidecar: never read into memory.
    put(downloads(), {"big.mp4", nullptr});
    write(downloads() + u"/big.mp4.meta.json"_s,
          QByteArray(LocalDownloadsIndex::kMaxSidecarBytes + 1, ' ') + R"({"path":"/a/big.mp4","file_name":"b"})");

    const QList<LocalDownloadRecord> records = runTask(LocalDownloadsIndex::scan());
    EXPECT_EQ(records.size(), 12);  // the usable ones of the folder, as if the broken ones were not there

    std::vector<Download> logged = kBroken;
    logged.push_back({"big.mp4", nullptr});
    for (const Download &d : logged) {
        const QString sidecar = downloads() + u'/' + QString::fromUtf8(d.localName) + u".meta.json"_s;
        EXPECT_EQ(printedCount(u"[LOCAL-IDX] bad meta "_s + sidecar + u": "_s), 1) << d.localName;
    }
    // Sidecars skipped on purpose are not errors.
    for (const char *quiet : {"orphan.mp4", "root.mp4", "nopath.mp4", "blank.mp4", "array.mp4"})
        EXPECT_FALSE(printed(u"bad meta "_s + downloads() + u'/' + QString::fromUtf8(quiet))) << quiet;
}

TEST_F(LocalDownloadsIndexTest, OnlyTheFolderItselfIsScanned) {
    const Download d{"clip.mp4", R"({"source":"tf","path":"/Movies/clip.mp4","file_name":"clip.mp4","total_size":3})"};
    put(downloads() + u"/sub"_s, d);
    put(downloads() + u"/sub/deeper"_s, d);
    put(home.documents(), d);  // beside the download folder
    // A sidecar named for no file at all: what is left of its name is the folder.
    write(downloads() + u"/.meta.json"_s, R"({"source":"tf","path":"/a/b.mp4","file_name":"b.mp4","total_size":3})");
    // A folder with a sidecar's name, beside a file it would describe.
    put(downloads(), {"folder.mp4", nullptr});
    QDir().mkpath(downloads() + u"/folder.mp4.meta.json"_s);
    // The ending is matched exactly.
    put(downloads(), {"upper.mp4", nullptr});
    write(downloads() + u"/upper.mp4.META.JSON"_s, d.sidecar);

    EXPECT_TRUE(runTask(LocalDownloadsIndex::scan()).isEmpty());
    EXPECT_TRUE(runTask(LocalDownloadsIndex::itemsFor(kPlain, tf)).isEmpty());

    // A hidden download is still a download.
    put(downloads(), {".hidden.mp4", d.sidecar});
    EXPECT_EQ(runTask(LocalDownloadsIndex::scan()).size(), 1);
}

// A car's own copies of names the folder gives to another car's file lie in
// the subfolder named as its device number: listed for that car only, and a
// file found both there and in the folder itself once.
TEST_F(LocalDownloadsIndexTest, ADevicesOwnSubfolderIsListedForItOnly) {
    const auto sidecar = [](const QString &uid, const char *name, int size) {
        return (uR"({"source":"tf","path":"/TeslaCam/RecentClips/%1","file_name":"%1","total_size":%2,"uid":"%3"})"_s)
            .arg(QString::fromUtf8(name))
            .arg(size)
            .arg(uid)
            .toUtf8();
    };
    const QByteArray flatSame = sidecar(kLeap, "same.mp4", 10);
    const QByteArray ownSame = sidecar(kTesla, "same.mp4", 10);
    const QByteArray ownOnly = sidecar(kTesla, "only.mp4", 10);
    const QByteArray older = R"({"source":"tf","path":"/TeslaCam/RecentClips/old.mp4","file_name":"old.mp4","total_size":10})";
    put(downloads(), {"same.mp4", flatSame.constData()});
    put(downloads(), {"old.mp4", older.constData()});
    put(downloads() + u'/' + kTesla, {"same.mp4", ownSame.constData()});
    put(downloads() + u'/' + kTesla, {"only.mp4", ownOnly.constData()});
    put(downloads() + u'/' + kTesla, {"old.mp4", sidecar(kTesla, "old.mp4", 10).constData()});
    // Another device's record in this car's folder is not this car's.
    put(downloads() + u'/' + kTesla, {"stray.mp4", sidecar(kPlain, "stray.mp4", 10).constData()});

    const auto tesla = [](const char *name) {
        return indexItem(tf, u"/TeslaCam/RecentClips/"_s + QString::fromUtf8(name), QString::fromUtf8(name), 10);
    };
    EXPECT_EQ(runTask(LocalDownloadsIndex::itemsFor(kTesla, tf)), (QList{tesla("same.mp4"), tesla("only.mp4"),
                                                                           tesla("old.mp4")}));
    EXPECT_EQ(runTask(LocalDownloadsIndex::itemsFor(kTesla.toLower(), tf)),
              runTask(LocalDownloadsIndex::itemsFor(kTesla, tf)));
    EXPECT_EQ(runTask(LocalDownloadsIndex::itemsFor(kPlain, tf)), (QList{tesla("old.mp4")}));
    // The scan of the folder itself is unchanged.
    EXPECT_EQ(runTask(LocalDownloadsIndex::scan()).size(), 2);

    EXPECT_EQ(LocalDownloadsIndex::deviceFolderName(u" a1b2-c3/..\t"_s), u"A1B2C3"_s);
    EXPECT_TRUE(LocalDownloadsIndex::isDeviceFolderName(kTesla));
    EXPECT_FALSE(LocalDownloadsIndex::isDeviceFolderName(u"sub"_s));
    EXPECT_FALSE(LocalDownloadsIndex::isDeviceFolderName(u""_s));
}

TEST_F(LocalDownloadsIndexTest, TheDownloadFolderIsMadeWhenMissing) {
    ASSERT_FALSE(QFileInfo::exists(downloads()));
    EXPECT_TRUE(runTask(LocalDownloadsIndex::scan()).isEmpty());
    EXPECT_TRUE(QFileInfo(downloads()).isDir());
    EXPECT_FALSE(printed(u"[LOCAL-IDX] download dir unavailable"_s));
}

TEST_F(LocalDownloadsIndexTest, NoDownloadFolderGivesNothing) {
    // The documents folder is a regular file: no folder can be made inside it.
    const QString blocker = home.root() + u"/blocker"_s;
    write(blocker, "not a folder");
    AppPaths::setDocumentsDir(blocker);
    const int before = printedCount(u"[LOCAL-IDX] download dir unavailable: "_s);
    EXPECT_TRUE(runTask(LocalDownloadsIndex::scan()).isEmpty());
    EXPECT_TRUE(runTask(LocalDownloadsIndex::itemsFor(kTesla, tf)).isEmpty());
    EXPECT_EQ(printedCount(u"[LOCAL-IDX] download dir unavailable: "_s), before + 2);
}

TEST(LocalDownloadsIndexVehicle, VehicleOfPath) {
    const std::vector<std::pair<QString, std::optional<QString>>> cases = {
        {u"/TeslaCam/RecentClips/a.mp4"_s, u"tesla"_s},
        {u"/media/TeslaCam/SavedClips/a.mp4"_s, u"tesla"_s},
        {u"/driverecord/a.mp4"_s, u"leap"_s},
        {u"/sentinel/a.mp4"_s, u"leap"_s},
        {u"/DVR/a.mp4"_s, u"li"_s},
        {u"/SEN/a.mp4"_s, u"li"_s},
        {u"SEN/a.mp4"_s, u"li"_s},
        {u"/x/SEN/a.mp4"_s, u"li"_s},
        // The first match wins.
        {u"/TeslaCam/DVR/a.mp4"_s, u"tesla"_s},
        {u"/DVR/TeslaCam/a.mp4"_s, u"tesla"_s},
        {u"/sentinel/driverecord/a.mp4"_s, u"leap"_s},
        {u"/SEN/sentinel/a.mp4"_s, u"leap"_s},
        // Case-sensitive, and whole folder names only.
        {u"/teslacam/a.mp4"_s, std::nullopt},
        {u"/dvr/a.mp4"_s, std::nullopt},
        {u"/sen/a.mp4"_s, std::nullopt},
        {u"/TeslaCamera/a.mp4"_s, std::nullopt},
        {u"/Movies/DVR.mp4"_s, std::nullopt},
        {u"/TeslaCam"_s, std::nullopt},
        {u"SENx/a.mp4"_s, std::nullopt},
        {u"/"_s, std::nullopt},
        {u""_s, std::nullopt},
    };
    for (const auto &[path, vehicle] : cases) EXPECT_EQ(LocalDownloadsIndex::vehicleOfPath(path), vehicle) << path.toStdString();
}

}  // namespace

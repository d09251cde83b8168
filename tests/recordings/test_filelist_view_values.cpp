// What the recordings screen shows, worked out from the controller's fields:
// the body for each state, the texts of the banner, header, hour rows, group
// cards and file tiles, the action sheet and its hints, and the local files
// that stand for a clip group.
#include "cloud/sentry_alerts.h"
#include "core/app_clock.h"
#include "core/broken_media.h"
#include "core/error_guard.h"
#include "core/l10n.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "hub/local_downloads.h"
#include "library/filelist_disk_cache.h"
#include "models/app_settings_store.h"
#include "recordings/media_filelist_page_state.h"
#include "recordings/media_filelist_view_values.h"
#include "support/fake_clock.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// The same id goes to the controllers, the saved plan and the search for local files, so what one
// test stores under it can be found again.
const QString kUid = u"0123456789ABCDEF0123456789ABCDEF"_s;

// The name is what follows the last slash; without a slash lastIndexOf gives -1 and the whole path
// becomes the name. The default size is 1 MiB, so a four-camera recording adds up to the "4.0 MB"
// expected below.
MediaFilelistItem file(const QString &path, qint64 size = 1'048'576) {
    return MediaFilelistItem(DeviceStorageSource::tf, path, path.mid(path.lastIndexOf(u'/') + 1), size);
}

// `n` four-camera recordings, one minute apart, in hour 10.
QList<MediaFilelistItem> recordings(int n, const QString &folder = u"RecentClips"_s) {
    QList<MediaFilelistItem> items;
    for (int i = 0; i < n; ++i) {
        // The index becomes a two-digit minute, so i = 2 gives 2026-12-14_10-02-00. Keep n at 60
        // or less, or the minute is no longer a valid time.
        const QString stamp = u"2026-12-14_10-%1-00"_s.arg(i, 2, 10, QLatin1Char('0'));
        for (const QString &cam : {u"front"_s, u"back"_s, u"left_repeater"_s, u"right_repeater"_s})
            items.append(file(u"/TeslaCam/"_s + folder + u"/"_s + stamp + u"-"_s + cam + u".mp4"_s));
    }
    return items;
}

// Gives each test a fresh set of process-wide state and a factory for controllers that it owns
// until TearDown. The tests write the controller's fields directly and then ask FilelistView what
// it would show, so no listing has to be loaded.
class FilelistViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These stores outlive a single test, so they are emptied before the first controller is
        // built and nothing carries over from the test before.
        DeviceStorageApi::resetForTests();
        SentryAlerts::resetForTests();
        MediaFilelistPageState::resetForTests();
        FilelistDiskCache::resetForTests();
        // The expected texts are Chinese literals, so the language is fixed here rather than left
        // to the machine's locale.
        L10n::setLanguage(AppLanguage::zhHans);
    }
    void TearDown() override {
        // The controllers go first, while the state they were built on is still in place; only
        // then is that state reset.
        screens.clear();
        DeviceStorageApi::resetForTests();
        MediaFilelistPageState::resetForTests();
    }
    // A controller that is never started: the tests set its fields.
    MediaFilelistPageState &screen(std::optional<int> attr = std::nullopt) {
        // Each controller sits behind its own pointer, so the references handed out stay valid
        // when the vector grows on a later call.
        screens.push_back(std::make_unique<MediaFilelistPageState>(
            MediaFilelistPageConfig{.uid = kUid, .source = DeviceStorageSource::tf, .attr = attr},
            RecordingsCollaborators::recording(journal)));
        return *screens.back();
    }
    // Members are destroyed in reverse order, so remaining controllers go before the journal, the
    // clock and the home folder. Keep the vector last.
    TempHome home;
    FakeClock clock;
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    std::vector<std::unique_ptr<MediaFilelistPageState>> screens;
};

// The ten displays of the body, each from the controller's own fields.
TEST_F(FilelistViewTest, EachStateOfTheControllerPicksItsBody) {
    struct Case {
        const char *name;
        // Changes only the fields that matter for the case; the loop below has already put the
        // rest in a common starting state.
        std::function<void(MediaFilelistPageState &)> set;
        FilelistBody body;
    };
    // Outline rows write the hour as 2026-12-14_10, with an underscore, while _openHour and the
    // hour buckets use a space. The first number is the hour's file count.
    const QList<TeslaOutlineRow> outline{{u"2026-12-14_10"_s, 8, 1, 0}, {u"2026-12-14_09"_s, 4, 1, 1}};
    // The first seven cases without items show the order of the checks, from loading and errors
    // through the outline to the empty list; the remaining ones have items and differ in paging,
    // outline and open hour.
    const QList<Case> cases{
        {"first page loading, nothing to show",
         [](MediaFilelistPageState &s) { s._loading = true; }, FilelistBody::connecting},
        {"a load error",
         [](MediaFilelistPageState &s) { s._error = u"超时"_s; s._initialLoading = false; }, FilelistBody::loadError},
        {"no items, outline rows",
         [&](MediaFilelistPageState &s) { s._applyOutline(DeviceStorageSource::tf, outline); },
         FilelistBody::outlineHours},
        {"no items, no rows, outline failed",
         [](MediaFilelistPageState &s) { s._outlineState = OutlineDegradeState::failed; }, FilelistBody::outlineFailed},
        {"no items, first load",
         [](MediaFilelistPageState &s) { s._initialLoading = true; }, FilelistBody::readingUndetermined},
        {"no items after the first load",
         [](MediaFilelistPageState &s) { s._initialLoading = false; }, FilelistBody::noVideo},
        {"items, more flat pages to come",
         [](MediaFilelistPageState &s) {
             s._items.insert(DeviceStorageSource::tf, recordings(3));
             // An explicit false means more pages follow. The next case leaves the entry out, and
             // a source without one counts as completely listed.
             s._eofBySource.insert(DeviceStorageSource::tf, false);
         },
         FilelistBody::readingCounts},
        {"items, listing complete",
         [](MediaFilelistPageState &s) { s._items.insert(DeviceStorageSource::tf, recordings(3)); },
         FilelistBody::flatList},
        {"items and the outline",
         [&](MediaFilelistPageState &s) {
             // Three groups are too few to be split into hours by themselves, so here it is the
             // outline that turns the flat list into an hour list.
             s._items.insert(DeviceStorageSource::tf, recordings(3));
             s._applyOutline(DeviceStorageSource::tf, outline);
         },
         FilelistBody::hourList},
        {"items, outline, an hour open",
         [&](MediaFilelistPageState &s) {
             s._items.insert(DeviceStorageSource::tf, recordings(3));
             s._applyOutline(DeviceStorageSource::tf, outline);
             // Must be in the spaced form, otherwise it would match no bucket and the body would
             // stay the hour list.
             s._openHour = u"2026-12-14 10"_s;
         },
         FilelistBody::openHour},
    };
    for (const Case &c : cases) {
        MediaFilelistPageState &s = screen();
        // Set before the case runs, so that the case for the first load can turn it back on.
        s._initialLoading = false;
        c.set(s);
        // Comparing the names instead of the enum values makes a failure readable.
        EXPECT_EQ(toString(FilelistView::bodyFor(FilelistView::bodyFlagsOf(s))), toString(c.body)) << c.name;
    }
    // An open hour that neither the buckets nor the outline know is no open hour.
    MediaFilelistPageState &s = screen();
    s._items.insert(DeviceStorageSource::tf, recordings(3));
    s._applyOutline(DeviceStorageSource::tf, outline);
    // The items are all in hour 10 and the outline knows 10 and 09, so 23 can be left over only
    // from an older list. It must fall back to the hour list instead of opening an empty view.
    s._openHour = u"2026-12-14 23"_s;
    EXPECT_EQ(FilelistView::bodyFor(FilelistView::bodyFlagsOf(s)), FilelistBody::hourList);
    EXPECT_FALSE(FilelistView::_isDrilledIntoHour(s));
}

TEST_F(FilelistViewTest, TwelveClipGroupsStayFlatAndThirteenMakeHours) {
    // The limit counts clip groups, not files: 12 groups are 48 files and stay flat, 13 groups are
    // 52 files and become hours. No outline is set, so the number of groups alone decides.
    for (const auto &[n, body] : {std::pair{12, FilelistBody::flatList}, std::pair{13, FilelistBody::hourList}}) {
        MediaFilelistPageState &s = screen();
        s._initialLoading = false;
        s._items.insert(DeviceStorageSource::tf, recordings(n));
        EXPECT_EQ(FilelistView::bodyFor(FilelistView::bodyFlagsOf(s)), body) << n;
        // Set for both sizes on purpose: the hour exists in the items either way, but a flat list
        // has no hour view to leave.
        s._openHour = u"2026-12-14 10"_s;
        // Back closes the hour instead of the screen only above twelve groups.
        EXPECT_EQ(FilelistView::_isDrilledIntoHour(s), n == 13) << n;
    }
}

TEST_F(FilelistViewTest, TextsOfHoursHeaderAndTimes) {
    EXPECT_EQ(FilelistView::_hourTitle(u"2026-12-14 09"_s), u"09:00 - 09:59"_s);
    // A key that is not a date and hour is shown unchanged rather than dropped.
    EXPECT_EQ(FilelistView::_hourTitle(u"odd"_s), u"odd"_s);
    EXPECT_EQ(FilelistView::_hourDate(u"2026-12-14 09"_s), u"2026-12-14"_s);
    // A missing saved time gives an empty text, which the header can leave out, while a missing
    // clock time is spelled out as unknown.
    EXPECT_EQ(FilelistView::_formatTs(std::nullopt), QString());
    EXPECT_EQ(FilelistView::_formatClockTime(std::nullopt), u"未知时间"_s);
    // Built in local time and turned back into local time by the formatter, so the expected text
    // does not depend on the machine's time zone.
    const QDateTime t(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::LocalTime);
    EXPECT_EQ(FilelistView::_formatTs(t.toSecsSinceEpoch()), u"2026-01-02 03:04:05"_s);
    EXPECT_EQ(FilelistView::_formatClockTime(t), u"03:04:05"_s);
    // This format has two spaces between date and time, unlike _formatTs.
    EXPECT_EQ(FilelistView::_fmtTime(t), u"2026-01-02  03:04:05"_s);

    MediaFilelistPageState &s = screen();
    s._items.insert(DeviceStorageSource::tf, recordings(2));
    EXPECT_EQ(FilelistView::headerLine(s), QString());  // no saved time yet
    s._updatedAt = t.toSecsSinceEpoch();
    // The two recordings are 8 loaded files. As long as the source counts as fully listed only the
    // total of 20 is shown; with more pages to come the line reads 8 of 20.
    s._totalBySource.insert(DeviceStorageSource::tf, 20);
    EXPECT_EQ(FilelistView::headerLine(s), u"最后更新：2026-01-02 03:04:05  共 20 个文件"_s);
    s._eofBySource.insert(DeviceStorageSource::tf, false);
    EXPECT_EQ(FilelistView::headerLine(s), u"最后更新：2026-01-02 03:04:05  已加载 8 / 共 20 个文件"_s);
    s._lastOnline = false;  // offline: no header line even with a saved time
    EXPECT_EQ(FilelistView::headerLine(s), QString());

    // The banner while offline, rule by rule.
    EXPECT_EQ(FilelistView::_offlineBannerText(s),
              u"设备离线，显示的是 2026-01-02 03:04:05 获取的列表；灰色文件尚未下载，已下载的可直接播放"_s);
    // Without a saved time the banner falls back to a general wording instead of leaving a gap
    // where the time was.
    s._updatedAt.reset();
    EXPECT_EQ(FilelistView::_offlineBannerText(s),
              u"设备离线，显示的是上次获取的列表；灰色文件尚未下载，已下载的可直接播放"_s);
    // A list made only of local files takes a wording of its own, since there are no grey files to
    // explain.
    s._localOnly = true;
    EXPECT_EQ(FilelistView::_offlineBannerText(s), u"设备离线，下面是已下载到本机的文件"_s);
    // Still local only, but now empty: the text has to say that nothing is here rather than
    // announce files below.
    s._items.insert(DeviceStorageSource::tf, {});
    EXPECT_EQ(FilelistView::_offlineBannerText(s),
              u"设备离线，本机也没有这台设备已下载的文件；设备上线后会自动刷新"_s);
}

TEST_F(FilelistViewTest, HourRowsCountFilesAndDimWhileOfflineWithNothingLocal) {
    MediaFilelistPageState &s = screen();
    const QList<MediaFilelistItem> items = recordings(2);
    s._items.insert(DeviceStorageSource::tf, items);
    // Hour 10 is both loaded and in the outline, hour 08 only in the outline. This makes the two
    // sources of a row's count visible side by side.
    s._applyOutline(DeviceStorageSource::tf, {{u"2026-12-14_10"_s, 8, 1, 0}, {u"2026-12-14_08"_s, 6, 1, 1}});
    QList<MediaClipGroup> timed = s._groupsFor(s._currentItems());
    const auto buckets = MediaFilelistPageState::_hourBuckets(timed);
    const DrillDownValues v = FilelistView::drillDown(s, timed);
    // The loaded hours and the outline's hours are merged, latest first, and hour 10 appears once
    // although both have it.
    EXPECT_EQ(v.hours, (QStringList{u"2026-12-14 10"_s, u"2026-12-14 08"_s}));
    // Counted from the groups where they are loaded, else from the outline.
    EXPECT_EQ(FilelistView::hourRow(s, buckets, u"2026-12-14 10"_s).subtitle, u"2026-12-14  ·  8 个文件"_s);
    EXPECT_EQ(FilelistView::hourRow(s, buckets, u"2026-12-14 08"_s).fileCount, 6);
    s._lastOnline = false;
    // Offline, none of the hour's 8 files can be played, so the row is dimmed.
    EXPECT_TRUE(FilelistView::hourRow(s, buckets, u"2026-12-14 10"_s).dimmed);
    // One local file out of the eight is enough to lift the dimming and add the local count. The
    // key joins storage source and path, so it has to be built with storageMediaKey.
    s._downloaded.insert(storageMediaKey(DeviceStorageSource::tf, items[1].path), true);
    const HourRowValues local = FilelistView::hourRow(s, buckets, u"2026-12-14 10"_s);
    EXPECT_FALSE(local.dimmed);
    EXPECT_EQ(local.subtitle, u"2026-12-14  ·  8 个文件  ·  本机 1 个"_s);

    // An outline hour without groups: its open view expects the outline's count.
    s._openHour = u"2026-12-14 08"_s;
    // The hour opens although none of its groups are loaded, because the outline knows it; the
    // view can then show 0 of 6 instead of an empty list.
    const DrillDownValues open = FilelistView::drillDown(s, timed);
    ASSERT_EQ(open.open, u"2026-12-14 08"_s);
    EXPECT_TRUE(open.openGroups.isEmpty());
    EXPECT_EQ(open.expected, 6);
    const ReadProgressValues p = FilelistView::readProgress(open.loaded, open.expected);
    EXPECT_EQ(p.caption, u"正在读取 0 / 6 个文件"_s);
    EXPECT_EQ(p.centre, u"0%"_s);
    EXPECT_EQ(FilelistView::readProgress(9, 6).read, 6);  // clamped
    // With no expected count there is no percentage to work out, so the centre shows a reading
    // text and nothing is divided by zero.
    EXPECT_EQ(FilelistView::readProgress(0, 0).centre, u"读取中"_s);
}

TEST_F(FilelistViewTest, GroupSubtitlesFollowTheTaskAndTheLocalFiles) {
    MediaFilelistPageState &s = screen();
    // One recording in the order front, back, left, right; the indices below pick single cameras
    // from it.
    const QList<MediaFilelistItem> items = recordings(1);
    s._items.insert(DeviceStorageSource::tf, items);
    const MediaClipGroup g = s._groupsFor(s._currentItems()).front();
    EXPECT_EQ(FilelistView::_groupSubtitle(s, g, false), u"4 路  ·  4.0 MB"_s);
    EXPECT_EQ(FilelistView::_siblingSubtitle(s, g), u"4 路 · 4.0 MB · 未下载"_s);
    // Two of the four cameras are marked as local, which turns the "not downloaded" text into 2/4.
    s._downloaded.insert(storageMediaKey(DeviceStorageSource::tf, items[0].path), true);
    s._downloaded.insert(storageMediaKey(DeviceStorageSource::tf, items[2].path), true);
    EXPECT_EQ(FilelistView::_siblingSubtitle(s, g), u"2/4 路 · 4.0 MB"_s);

    // The task holds only the two missing cameras and is told that 2 are done already, so its
    // shares cover the whole group of four.
    auto task = std::make_shared<DownloadTask>(QList<MediaFilelistItem>{items[1], items[3]}, 2, g.key);
    task->doneLanes = 0;
    task->laneFraction = 0.4;  // (2 + 0 + 0.4) / 4 = 0.6
    s._task = task;
    EXPECT_EQ(FilelistView::_groupSubtitle(s, g, true), u"4 路  ·  4.0 MB  ·  下载中 2/4 路 60%"_s);
    EXPECT_EQ(FilelistView::groupActionTooltip(s, g), u"取消整组下载  60%"_s);
    // Without a group key this is a single-file download. The group still counts as active because
    // the current key is one of its files, but the 2/4 count no longer applies.
    task->groupKey.reset();
    task->currentKey = storageMediaKey(DeviceStorageSource::tf, items[1].path);
    EXPECT_TRUE(FilelistView::groupActive(s, g));
    EXPECT_EQ(FilelistView::_groupSubtitle(s, g, true), u"4 路  ·  4.0 MB  ·  下载中"_s);
    // For a single file the percentage comes from the running phase, 25%, and not from the task's
    // overall 60%. While the phase has no fraction, no percentage is shown.
    task->phaseFraction = 0.25;
    EXPECT_EQ(FilelistView::_groupSubtitle(s, g, true), u"4 路  ·  4.0 MB  ·  下载中 25%"_s);
    EXPECT_FALSE(FilelistView::groupDownloadEnabled(s));  // any task blocks every group

    // Saved first, then Sentry, then recent; a folder of no kind has no picture.
    MediaClipGroup mixed;
    // The path contains both folder names, so the result shows which check comes first.
    mixed.items = {file(u"/TeslaCam/SavedClips/SentryClips/x-front.mp4"_s)};
    EXPECT_EQ(FilelistView::groupPicture(mixed), u"tesla_saved"_s);
    mixed.items = {file(u"/TeslaCam/SentryClips/x-front.mp4"_s)};
    EXPECT_EQ(FilelistView::groupPicture(mixed), u"tesla_sentry"_s);
    mixed.items = {file(u"/other/x-front.mp4"_s)};
    EXPECT_EQ(FilelistView::groupPicture(mixed), QString());
    // A group without items must not be asked for its first file.
    EXPECT_EQ(FilelistView::groupPicture(MediaClipGroup{}), QString());
}

TEST_F(FilelistViewTest, FileTileSubtitlesAndTrailingControls) {
    using Trailing = StorageEntryValues::Trailing;
    // The defaults describe a download job with a cloud copy and a link; the cases change the
    // status, message, kept flag or kind to reach one rule each.
    const auto job = [](const QString &status, const QString &message = {}, bool kept = false,
                        const QString &kind = u"download"_s) {
        DeviceMediaAsset a;
        a.jobId = u"j1"_s;
        a.status = status;
        a.message = message;
        a.kept = kept;
        a.kind = kind;
        a.storageBackend = u"cos"_s;
        a.downloadUrl = u"https://cloud.invalid/f"_s;
        return a;
    };
    struct Case {
        const char *name;
        StorageEntryValues v;
        QString subtitle;
        Trailing trailing;
    };
    // The entry is 2048 bytes, hence the "2.0 KB" at the start of each expected subtitle.
    StorageEntryValues base;
    base.entry = DeviceStorageEntry{u"a.mp4"_s, u"/a.mp4"_s, 2048};
    // Works on a copy of base, so no case sees what another has set.
    const auto with = [&](std::function<void(StorageEntryValues &)> f) {
        StorageEntryValues v = base;
        f(v);
        return v;
    };
    // The cases also fix what wins over what. A ready job reads 100% even with a fraction of 0.2,
    // a failed one ignores its fraction, and a finished upload drops the rate text. Phase texts
    // and messages are trimmed before they are joined in.
    const QList<Case> cases{
        {"downloading, no phase, no progress", with([](auto &v) { v.downloading = true; }), u"2.0 KB  ·  下载中"_s,
         Trailing::progress},
        {"downloading with phase and progress",
         with([](auto &v) { v.downloading = true; v.phaseText = u" 上传中 "_s; v.downloadProgress = 0.5; }),
         u"2.0 KB  ·  上传中 50%"_s, Trailing::progress},
        {"downloaded", with([](auto &v) { v.downloaded = true; }), u"2.0 KB  ·  已下载到本地"_s, Trailing::doneIcon},
        {"offline", with([](auto &v) { v.offlineUnavailable = true; }), u"2.0 KB  ·  未下载（设备离线）"_s,
         Trailing::cloudOff},
        {"upload 0.999 counts as done",
         with([](auto &v) { v.uploadProgress = 0.999; v.rateText = u"1 Mbps"_s; }), u"2.0 KB  ·  设备上传 100%"_s,
         Trailing::uploadProgress},
        {"upload with rate",
         with([&](auto &v) { v.asset = job(u"uploading"_s); v.uploadProgress = 0.3; v.rateText = u"1 Mbps"_s; }),
         u"2.0 KB  ·  设备上传中 30%  ·  1 Mbps"_s, Trailing::uploadProgress},
        {"ready job with an upload fraction is complete",
         with([&](auto &v) { v.asset = job(u"ready"_s); v.uploadProgress = 0.2; }), u"2.0 KB  ·  设备上传 100%"_s,
         Trailing::uploadProgress},
        {"failed job shows no upload fraction",
         with([&](auto &v) { v.asset = job(u"failed"_s, u"disk"_s); v.uploadProgress = 0.2; }),
         u"2.0 KB  ·  缓存失败: disk"_s, Trailing::downloadIcon},
        {"ready cached copy", with([&](auto &v) { v.asset = job(u"ready"_s); }), u"2.0 KB  ·  已缓存到云端，可下载"_s,
         Trailing::downloadIcon},
        {"ready kept copy", with([&](auto &v) { v.asset = job(u"ready"_s, {}, true); }),
         u"2.0 KB  ·  已存到云空间，可下载"_s, Trailing::downloadIcon},
        {"ready Sentry copy", with([&](auto &v) { v.asset = job(u"ready"_s, {}, false, u"sentry"_s); }),
         u"2.0 KB  ·  已存到云空间，可下载"_s, Trailing::downloadIcon},
        {"active job", with([&](auto &v) { v.asset = job(u"queued"_s); }), u"2.0 KB  ·  设备上传中"_s,
         Trailing::uploadSpinner},
        {"incomplete recording", with([&](auto &v) { v.asset = job(u"failed"_s, u"incomplete mp4"_s); }),
         u"2.0 KB  ·  "_s + brokenMediaShortMessage(), Trailing::downloadIcon},
        {"failed without message", with([&](auto &v) { v.asset = job(u"failed"_s); }), u"2.0 KB  ·  缓存失败"_s,
         Trailing::downloadIcon},
        {"cancelled with message", with([&](auto &v) { v.asset = job(u"cancelled"_s, u" user "_s); }),
         u"2.0 KB  ·  已取消: user"_s, Trailing::downloadIcon},
        {"nothing yet", base, u"2.0 KB  ·  点击选择下载方式"_s, Trailing::downloadIcon},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.v._subtitle(), c.subtitle) << c.name;
        // The enum is cast to int so that a mismatch prints as a number.
        EXPECT_EQ(int(c.v._trailing(false)), int(c.trailing)) << c.name;
    }
    // The flag exchanges the done icon of a downloaded file for the buttons that act on the local
    // copy.
    EXPECT_EQ(int(with([](auto &v) { v.downloaded = true; })._trailing(true)), int(Trailing::localButtons));
    // The thumbnail only for a video whose job has one.
    StorageEntryValues thumb = with([&](auto &v) { v.asset = job(u"ready"_s); });
    // A ready job alone is not enough, since it has no thumbnail address yet.
    EXPECT_FALSE(thumb.previewIsThumbnail());
    thumb.asset->thumbnailUrl = u"/thumb/1.jpg"_s;
    EXPECT_TRUE(thumb.previewIsThumbnail());
    // Name and path both change so that neither still looks like a video; the thumbnail address
    // stays, which leaves the file type as the reason for the refusal.
    thumb.entry.name = u"a.txt"_s;
    thumb.entry.path = u"/a.txt"_s;
    EXPECT_FALSE(thumb.previewIsThumbnail());
}

TEST_F(FilelistViewTest, TheActionSheetAndItsHints) {
    using Kind = FileSheetButton::Kind;
    // 1024 bytes, shown as "1.0 KB" in the source line.
    const MediaFilelistItem item = file(u"/TeslaCam/RecentClips/2026-12-14_10-00-00-front.mp4"_s, 1024);
    const auto job = [](const QString &status, bool kept = false, const QString &backend = u"cos"_s) {
        DeviceMediaAsset a;
        a.jobId = u"j"_s;
        a.status = status;
        a.kept = kept;
        a.storageBackend = backend;
        a.downloadUrl = u"https://cloud.invalid/f"_s;
        return a;
    };
    // Flattens the sheet into one line, with "(off)" after a disabled button, so a single
    // comparison covers the texts, their order and whether they can be pressed.
    const auto shown = [](const FileSheetValues &v) {
        QStringList out;
        for (const FileSheetButton &b : v.buttons) out << b.text + (b.enabled ? QString() : u"(off)"_s);
        return out.join(u'|');
    };
    struct Case {
        const char *name;
        std::optional<DeviceMediaAsset> asset;
        // Whether the file is already on this machine, followed by whether the device's plan
        // includes cloud space.
        bool local;
        bool space;
        QString buttons;
    };
    // Without a local copy the three local actions stay in the sheet but are disabled; cancel
    // remains usable.
    const QString localOff = u"播放本地文件(off)|分享到微信/QQ(off)|删除本地文件(off)|取消"_s;
    // Saving to cloud space is offered only with a plan, and not for a copy already kept there.
    // Deleting the cloud file needs a ready copy on the cos backend: the kept copy on the local
    // backend gets the save button and no delete button. A local file removes the download
    // buttons.
    const QList<Case> cases{
        {"nothing, no cloud space", std::nullopt, false, false, u"下载到本地|"_s + localOff},
        {"nothing, cloud space", std::nullopt, false, true, u"下载到本地|下载到云空间|"_s + localOff},
        {"uploading", job(u"uploading"_s), false, true, u"继续下载|取消缓存|"_s + localOff},
        {"ready kept", job(u"ready"_s, true), false, true, u"下载到本地|删除云端文件|"_s + localOff},
        {"ready cached", job(u"ready"_s), false, true, u"下载到本地|下载到云空间|删除云端文件|"_s + localOff},
        {"ready elsewhere", job(u"ready"_s, true, u"local"_s), false, true, u"下载到本地|下载到云空间|"_s + localOff},
        {"local", std::nullopt, true, false, u"播放本地文件|分享到微信/QQ|删除本地文件|取消"_s},
    };
    for (const Case &c : cases) {
        const FileSheetValues v = FilelistView::sheetValues(item, c.asset, c.local, c.space);
        EXPECT_EQ(shown(v), c.buttons) << c.name;
        EXPECT_EQ(v.title, item.name);
        EXPECT_EQ(v.sourceLine, u"TF卡 · 1.0 KB"_s);
        // A hint explains the state of a cloud job, so without a job there is none.
        EXPECT_EQ(v.hint.has_value(), c.asset.has_value()) << c.name;
    }
    EXPECT_EQ(FilelistView::_sourceLabel(DeviceStorageSource::usb), u"U盘"_s);
    // The first button is the main action of the sheet and is the one drawn filled.
    EXPECT_TRUE(FilelistView::sheetValues(item, std::nullopt, false, false).buttons.front().filled);
    EXPECT_EQ(FilelistView::sheetValues(item, std::nullopt, false, false).buttons.front().kind, Kind::download);

    // The hint, rule by rule, first match wins.
    const auto hint = [&](const QString &status, const QString &message, bool local = false) {
        DeviceMediaAsset a = job(status);
        a.message = message;
        // Only a ready job keeps its link; the others are tested as jobs with nothing to fetch.
        if (status != u"ready"_s) a.downloadUrl.reset();
        return FilelistView::_mediaActionHint(a, local);
    };
    // The local copy is checked before the job's status, so even a failed job gives the hint about
    // the local file.
    EXPECT_EQ(hint(u"failed"_s, {}, true), u"该文件已经下载到当前设备本地，可以直接播放或删除本地副本。"_s);
    EXPECT_EQ(hint(u"ready"_s, {}), u"该文件已经缓存到云端，但还没有下载到当前设备本地。"_s);
    EXPECT_EQ(hint(u"processing"_s, {}),
              u"当前显示的进度是设备上传到云端缓存的进度，不是本地下载进度；完成前无法打开本地文件。"_s);
    // The spaces around the message are removed before it is added to the sentence.
    EXPECT_EQ(hint(u"cancelled"_s, u" 停了 "_s), u"本次缓存已取消：停了"_s);
    EXPECT_EQ(hint(u"cancelled"_s, {}), u"本次缓存已取消，当前设备本地还没有下载完成的文件。"_s);
    EXPECT_EQ(hint(u"expired"_s, {}), u"当前设备本地还没有该文件，如需使用请先缓存并下载。"_s);
    // Known failure messages are replaced by advice the user can act on; any other message is
    // quoted after the general failure text, as with "disk full" below.
    EXPECT_EQ(hint(u"failed"_s, u"没有完整录完"_s), brokenMediaMessage());
    // The known text follows a prefix here, so it has to be found inside the message and not only
    // as the whole of it.
    EXPECT_EQ(hint(u"failed"_s, u"x: open media file failed"_s),
              u"设备上找不到这个文件（可能已被删除或移动），请刷新列表后再试。"_s);
    EXPECT_EQ(hint(u"failed"_s, u" disk full "_s), u"缓存失败：disk full"_s);
    EXPECT_EQ(hint(u"failed"_s, {}), u"缓存失败，当前设备本地还没有下载完成的文件。"_s);
}

TEST_F(FilelistViewTest, CloudSpaceComesFromTheCachedPlanWhileItLasts) {
    // No plan has been saved yet, which counts as no cloud space.
    EXPECT_FALSE(FilelistView::_hasCloudSpace(kUid));
    DeviceMember member;
    // 1 << 30 is 1 GiB and still fits an int; a quota of 2 GiB or more written this way needs a
    // 64-bit operand.
    member.cloudQuotaBytes = 1 << 30;
    // One day ahead, counted from AppClock rather than the system time so that the test's clock
    // decides.
    member.until = QDateTime::fromMSecsSinceEpoch(AppClock::nowMs() + 86'400'000);
    AppSettingsStore::saveMemberForUid(kUid, member);
    EXPECT_TRUE(FilelistView::_hasCloudSpace(kUid));
    // The quota stays as it was and only the end moves ten seconds into the past, so the expiry
    // alone takes the space away.
    member.until = QDateTime::fromMSecsSinceEpoch(AppClock::nowMs() - 10'000);
    AppSettingsStore::saveMemberForUid(kUid, member);
    EXPECT_FALSE(FilelistView::_hasCloudSpace(kUid));
}

TEST_F(FilelistViewTest, LocalGroupsSiblingsAndLocalDeletion) {
    MediaFilelistPageState &s = screen();
    QList<MediaFilelistItem> items = recordings(3);
    // A single front camera in the next hour, which must not turn up among the siblings of the
    // hour 10 recordings.
    items.append(file(u"/TeslaCam/RecentClips/2026-12-14_11-00-00-front.mp4"_s));
    s._items.insert(DeviceStorageSource::tf, items);
    const QString dir = DeviceStorageApi::localDownloadDirectory();
    // Two cameras of the first recording are here; one name is not a camera.
    for (const QString &name : {u"2026-12-14_10-00-00-front.mp4"_s, u"2026-12-14_10-00-00-back.mp4"_s}) {
        // One byte of content is enough here: the lookup is expected to find the files by name,
        // and nothing plays them.
        QFile f(QDir(dir).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    const QList<MediaClipGroup> groups = MediaClipGroup::groupAll(s._currentItems());
    const MediaClipGroup first = groups.front();
    // The lookup is a task, and runTask yields its result here so that it can be checked directly.
    const std::optional<TeslaClipGroup> local = runTask(FilelistView::_localGroupFor(kUid, first));
    ASSERT_TRUE(local);
    EXPECT_EQ(local->stamp, first.key);
    // The cameras describe the whole recording, all four, while the files list only the two that
    // are on disk.
    EXPECT_EQ(local->cameras.size(), 4);
    ASSERT_EQ(local->files.size(), 2);
    EXPECT_EQ(local->files[0].first, TeslaCamera::front);
    EXPECT_EQ(local->files[1].first, TeslaCamera::back);
    // The second recording has no file on disk, so the result is empty rather than a group without
    // files.
    EXPECT_FALSE(runTask(FilelistView::_localGroupFor(kUid, groups[1])));

    // Siblings: the multi-camera recordings of the hour, latest first.
    const QList<MediaClipGroup> siblings = FilelistView::siblingsOf(s, first);
    // All three recordings of hour 10 are listed, including the one asked about; it comes last
    // because it is the earliest.
    ASSERT_EQ(siblings.size(), 3);
    EXPECT_EQ(siblings[0].key, u"2026-12-14_10-02-00"_s);
    EXPECT_EQ(siblings[2].key, first.key);
    // Its key holds no time, so it belongs to no hour and the list has a single entry.
    MediaClipGroup untimed;
    untimed.key = u"/x.bin"_s;
    EXPECT_EQ(FilelistView::siblingsOf(s, untimed).size(), 1);

    // The local copy goes, its sidecar stays; a file already gone is fine.
    const QString copy = local->files[0].second;
    // An empty sidecar is enough, as only its existence is checked after the removal.
    QFile meta(DeviceStorageApi::localDownloadMetaFile(copy));
    ASSERT_TRUE(meta.open(QIODevice::WriteOnly));
    meta.close();
    FilelistView::removeLocalCopy(copy);
    EXPECT_FALSE(QFileInfo::exists(copy));
    EXPECT_TRUE(QFileInfo::exists(meta.fileName()));
    EXPECT_NO_THROW(FilelistView::removeLocalCopy(copy));
    // What is still there after the removal is reported (a folder in the
    // file's place cannot be removed as a file, whoever runs the test).
    const QString stuck = QDir(dir).filePath(u"stuck.mp4"_s);
    ASSERT_TRUE(QDir().mkpath(stuck));
    try {
        FilelistView::removeLocalCopy(stuck);
        // Reached only if nothing was thrown; without it the test would pass silently when the
        // failure goes unreported.
        ADD_FAILURE() << "no failure";
    } catch (const AppException &e) {
        EXPECT_EQ(e.message(), u"文件仍未删除"_s);
    }
}

}  // namespace

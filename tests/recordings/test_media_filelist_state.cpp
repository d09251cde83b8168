// The recordings controller on its own (no broker): grouping and totals,
// Sentry marks, how pages and outlines change the listing, the transfer
// guards over the hub's real state, and upload-progress samples.

#include "cloud/sentry_alerts.h"
#include "core/app_clock.h"
#include "devices/local_device_link.h"
#include "hub/device_filelist.h"
#include "hub/device_health_state.h"
#include "hub/device_media_jobs.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "hub/local_downloads.h"
#include "library/filelist_disk_cache.h"
#include "recordings/media_filelist_page_state.h"
#include "support/hotspot_subnet.h"
#include "support/fake_clock.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// Drives page-state objects directly, without any view, and checks their fields and signals. Tests
// open one or more screens for the same device through the fixture, then feed them pages, outlines
// or hub events and read the result. The hub, Sentry, page-state and disk-cache classes keep
// static state that outlives a test, so the fixture resets it on both sides. Time comes from a
// fake clock, so limits and flushes are tested to the millisecond by advancing it, while real disk
// checks are awaited with waitUntil.
const QString kMediaFilelistStateUid = u"0123456789ABCDEF0123456789ABCDEF"_s;

// The name is what follows the last slash; a path without a slash gives index -1, so mid(0) keeps
// it whole. The default size of 100 matters only where a test compares a copy on disk, and such
// tests pass their own.
MediaFilelistItem stateFile(const QString &path, qint64 size = 100) {
    return MediaFilelistItem(DeviceStorageSource::tf, path, path.mid(path.lastIndexOf(u'/') + 1), size);
}

// Builds a finished answer whose totals equal the number of items. The tests pass negative page
// numbers here, which the screen takes as hour pages rather than flat ones. Because the totals are
// not zero, a screen that wrongly stored them would show it.
MediaFilelistResult hourPage(qint64 page, const QList<MediaFilelistItem> &items, bool eof = true) {
    MediaFilelistResult r;
    r.items = items;
    r.total = items.size();
    r.totalFiles = items.size();
    r.page = page;
    r.eof = eof;
    r.fetchedAtSec = 1'800'000'000;
    return r;
}

class MediaFilelistStateTest : public ::testing::Test {
protected:
    // Static state left by an earlier test in the same process would otherwise leak in, for
    // example a remembered open hour or a cached listing.
    void SetUp() override {
        DeviceStorageApi::resetForTests();
        SentryAlerts::resetForTests();
        MediaFilelistPageState::resetForTests();
        FilelistDiskCache::resetForTests();
    }
    // The order matters: screens are disposed while the clock still runs, the clock then goes on
    // for 40 s in steps of 1 s, and only after that are the objects freed and the static state
    // reset. Some tests dispose a screen themselves, so dispose() must bear a second call.
    void TearDown() override {
        for (auto &s : screens) s->dispose();
        // Lets the hub's request loops see their end on the fake clock.
        for (int i = 0; i < 40; ++i) clock.advance(1'000);
        // Handles events still queued while the screens exist, since clear() destroys them next.
        pumpEvents(20);
        screens.clear();
        DeviceStorageApi::resetForTests();
        SentryAlerts::resetForTests();
        MediaFilelistPageState::resetForTests();
        FilelistDiskCache::resetForTests();
    }

    // The returned reference stays valid when further screens are opened: the vector may move its
    // unique_ptrs, but not the objects they own. With init false, initState() is left out, for
    // tests that only call methods working on the arguments or on fields set by hand.
    MediaFilelistPageState &open(std::optional<int> attr, bool init = true) {
        screens.push_back(std::make_unique<MediaFilelistPageState>(
            MediaFilelistPageConfig{.uid = kMediaFilelistStateUid, .source = DeviceStorageSource::tf, .attr = attr},
            RecordingsCollaborators::recording(journal)));
        if (init) screens.back()->initState();
        return *screens.back();
    }

    TempHome home;
    HotspotSubnet subnet;  // this computer on the device's hotspot
    FakeClock clock;
    // Shared by the collaborators of all screens a test opens.
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    // Declared last and so destroyed first, before the clock and the temporary home that the
    // screens use.
    std::vector<std::unique_ptr<MediaFilelistPageState>> screens;
};

// The kind is a bit: 1 takes the recent clip and also the one in no known folder, 2 the saved
// clip, 4 none of these. Without a kind all three show. The clips are a minute apart, so each
// forms its own group.
TEST_F(MediaFilelistStateTest, GroupsAreNarrowedToTheClipKindAndKeptWhileTheListIsTheSame) {
    const QList<MediaFilelistItem> items{
        stateFile(u"/TeslaCam/RecentClips/2024-05-01_08-30-00-front.mp4"_s),
        stateFile(u"/TeslaCam/SavedClips/2024-05-01_08-31-00/2024-05-01_08-31-00-front.mp4"_s),
        stateFile(u"/other/2024-05-01_08-32-00-front.mp4"_s),  // no known folder
    };
    struct Case {
        std::optional<int> attr;
        qsizetype groups;
    };
    for (const Case c : {Case{std::nullopt, 3}, Case{1, 2}, Case{2, 1}, Case{4, 0}}) {
        MediaFilelistPageState &s = open(c.attr, false);
        EXPECT_EQ(s._groupsFor(items).size(), c.groups) << c.attr.value_or(0);
    }
    // The first screen opened is the one without a kind, so nothing is filtered out below.
    MediaFilelistPageState &s = *screens.front();
    const QList<MediaClipGroup> first = s._groupsFor(items);
    QList<MediaFilelistItem> same = items;  // a copy shares the list
    // Equal data pointers prove that the groups were not built again: a second grouping would
    // allocate another list.
    EXPECT_EQ(s._groupsFor(same).constData(), first.constData());
    QList<MediaFilelistItem> changed = items;
    changed.append(stateFile(u"/TeslaCam/RecentClips/2024-05-01_09-00-00-front.mp4"_s));
    // The appended clip makes the list a different one, so the kept groups must be dropped: three
    // groups become four.
    EXPECT_EQ(s._groupsFor(changed).size(), 4);
}

// A row holds its hour, its number of files and its kind bits. For kind 2 the rows with bits 2 and
// 6 count, which gives 7 + 4 = 11 files in two rows; the rows with bits 1 and 0 do not.
TEST_F(MediaFilelistStateTest, TheTypeTotalSumsTheOutlineRowsOfTheKindShown) {
    MediaFilelistPageState &all = open(std::nullopt);
    MediaFilelistPageState &saved = open(2);
    const QList<TeslaOutlineRow> rows{{u"2026-12-14_09"_s, 5, 1, 0}, {u"2026-12-14_10"_s, 7, 2, 1},
                                      {u"2026-12-14_10"_s, 3, 0, 2}, {u"2026-12-14_11"_s, 4, 6, 3}};
    for (MediaFilelistPageState *s : {&all, &saved}) {
        s->_applyOutline(DeviceStorageSource::tf, rows);
        // Set after the outline is applied, so that 99 is surely what the map holds. The screen
        // without a kind must report this figure and not the sum of its rows, 19.
        s->_totalBySource.insert(DeviceStorageSource::tf, 99);
    }
    EXPECT_EQ(all._currentTypeTotalFiles(), 99);
    EXPECT_EQ(saved._currentTypeTotalFiles(), 11);
    EXPECT_EQ(saved._currentOutline().size(), 2u);
    // The hour is asked for with a space while the rows write an underscore, so both forms must
    // match. Two rows share hour 10, and the indices point into the full outline.
    EXPECT_EQ(all._hourRowIndices(DeviceStorageSource::tf, u"2026-12-14 10"_s), (QList<int>{1, 2}));
}

// An event belongs to a clip when its time lies from 5 s before the clip's start to 65 s after it,
// both ends included. For a clip of 08:30:00 that is 08:29:55 to 08:31:05.
TEST_F(MediaFilelistStateTest, SentryKeysMarkGroupsWithinTheirEventWindow) {
    const QDateTime start(QDate(2024, 5, 1), QTime(8, 30, 0), Qt::LocalTime);
    EXPECT_EQ(MediaFilelistPageState::_sentryKeyTime(u"20240501_083000"_s),
              MediaFilelistPageState::_sentryKeyTime(u"2024-05-01_08-30-00"_s));
    EXPECT_EQ(MediaFilelistPageState::_sentryKeyTime(u"2024-05-01_08-30-00"_s), start);
    // A space between date and time is not a key form, so there is no time at all rather than a
    // guessed one.
    EXPECT_FALSE(MediaFilelistPageState::_sentryKeyTime(u"2024-05-01 08-30-00"_s));

    const QString path = u"/TeslaCam/SentryClips/%1/2024-05-01_08-30-00-front.mp4"_s;
    // Both sides of each limit: 65 and -5 are still inside, 66 and -6 are just outside.
    for (const auto &[offset, marked] : {std::pair{65, true}, {66, false}, {-5, true}, {-6, false}}) {
        const QDateTime at = start.addSecs(offset);
        const QString key = at.toString(u"yyyy-MM-dd_HH-mm-ss"_s);
        // Only the folder name changes with the offset; the clip's own time stays 08:30:00.
        const QList<MediaClipGroup> groups = MediaClipGroup::groupAll({stateFile(path.arg(key))});
        ASSERT_EQ(groups.size(), 1);
        // Makes sure the key is read from the event folder and not from the file name, or the
        // offsets would test nothing.
        ASSERT_EQ(SentryAlerts::keyFromPath(groups.front().items.front().path), key);
        EXPECT_EQ(MediaFilelistPageState::_sentryEventKeyOf(groups.front(), {key}).has_value(), marked) << offset;
    }
}

// The first real page throws out what came from the cache, since the device may no longer have
// those files. Later pages are merged, and a file already listed is not added twice.
TEST_F(MediaFilelistStateTest, PagesReplaceACachedListingOnceAndThenOnlyAdd) {
    MediaFilelistPageState &s = open(std::nullopt);
    const MediaFilelistItem cached = stateFile(u"/TeslaCam/RecentClips/2026-12-14_08-00-00-front.mp4"_s);
    const MediaFilelistItem a = stateFile(u"/TeslaCam/RecentClips/2026-12-14_10-00-00-front.mp4"_s);
    const MediaFilelistItem b = stateFile(u"/TeslaCam/RecentClips/2026-12-14_10-01-00-front.mp4"_s);
    s._items.insert(DeviceStorageSource::tf, {cached});
    s._showingCached = true;

    s._applyPageResult(DeviceStorageSource::tf, hourPage(-16, {a}));
    EXPECT_EQ(s._items.value(DeviceStorageSource::tf), (QList<MediaFilelistItem>{a}));
    EXPECT_FALSE(s._showingCached);
    // Holds a again beside the new b, so a plain append would give three entries.
    s._applyPageResult(DeviceStorageSource::tf, hourPage(-17, {a, b}));
    EXPECT_EQ(s._items.value(DeviceStorageSource::tf), (QList<MediaFilelistItem>{a, b}));
    // Hour pages leave the flat paging alone.
    EXPECT_EQ(s._totalBySource.value(DeviceStorageSource::tf), 0);

    // Nothing new: the very same list object stays.
    const QList<MediaFilelistItem> before = s._items.value(DeviceStorageSource::tf);
    s._applyPageResult(DeviceStorageSource::tf, hourPage(-18, {b}));
    // before shares the list's data, so any write to the stored list would detach it and change
    // its pointer. Keeping the pointer is also what lets the groups be reused.
    EXPECT_EQ(s._items.value(DeviceStorageSource::tf).constData(), before.constData());

    // An unanswered request to an offline device only ends the loading.
    s._loading = true;
    // An empty list from a device that did not answer must not be read as "no files": the listing
    // stays and only the online flag and the loading state change.
    MediaFilelistResult silent;
    silent.online = false;
    silent.page = 0;
    s._applyPageResult(DeviceStorageSource::tf, silent);
    EXPECT_FALSE(s._loading);
    EXPECT_EQ(s._lastOnline, false);
    EXPECT_EQ(s._items.value(DeviceStorageSource::tf).constData(), before.constData());
    EXPECT_EQ(s._eofBySource.value(DeviceStorageSource::tf), true);
}

// The last argument of an outline is the kind it was asked for. This screen shows kind 4 on tf, so
// the three notes below differ from it in kind, then in medium, then in nothing.
TEST_F(MediaFilelistStateTest, OutlinesOfAnotherKindAreIgnoredAndOfAnotherMediumStartNoFetch) {
    MediaFilelistPageState &s = open(4);
    const QList<TeslaOutlineRow> rows{{u"2026-12-14_10"_s, 2, 4, 0}};
    DeviceStorageApi::noteFilelistOutline(kMediaFilelistStateUid, DeviceStorageSource::tf, rows, 2, 2);
    EXPECT_FALSE(s._outlineSources.contains(DeviceStorageSource::tf));
    DeviceStorageApi::noteFilelistOutline(kMediaFilelistStateUid, DeviceStorageSource::usb, rows, 2, 4);
    // An outline of the other medium is stored with its total, ready for a switch, but the state
    // stays waiting because the medium on show still has none.
    EXPECT_TRUE(s._outlineSources.contains(DeviceStorageSource::usb));
    EXPECT_EQ(s._totalBySource.value(DeviceStorageSource::usb), 2);
    EXPECT_FALSE(s._fetchingHour);
    EXPECT_EQ(s._outlineState, OutlineDegradeState::waiting);
    DeviceStorageApi::noteFilelistOutline(kMediaFilelistStateUid, DeviceStorageSource::tf, rows, 2, 4);
    EXPECT_EQ(s._outlineState, OutlineDegradeState::ok);
    // The matching outline starts the fetch of its hour at once, with the row's underscore turned
    // into a space.
    EXPECT_EQ(s._fetchingHour, u"2026-12-14 10"_s);
    EXPECT_EQ(s._currentPage(), MediaFilelistPageState::hourPage(0, 0));
    EXPECT_EQ(s._loading, true);  // the hour page is the page in flight
}

// When several reasons apply, only one notice is sent. A download on this computer comes first,
// then another terminal's live view or download, and a cloud save last.
TEST_F(MediaFilelistStateTest, GuardsSayWhyATransferDoesNotStart) {
    MediaFilelistPageState &s = open(std::nullopt);
    QList<MediaFilelistNotice> notices;
    QObject::connect(&s, &MediaFilelistPageState::noticeRequested,
                     [&](const MediaFilelistNotice &n) { notices.append(n); });
    const QString download = u"正在下载文件，请等待当前下载完成后再操作"_s;
    const QString cloud = u"有文件正在存到云空间，请等待完成或取消后再操作"_s;
    const QString live = u"另一台终端正在直播,等它结束再下载"_s;
    const QString dl = u"另一台终端正在下载录像,等它下完再试"_s;
    // Any number other than this process's own session counts as another terminal.
    const qint64 other = DeviceStorageApi::_appSessionId() + 1;
    struct Case {
        const char *name;
        std::function<void()> arrange;
        // The file the transfer is for: a tracked cloud save of that same file does not block it,
        // while one of another file does.
        std::optional<QString> onlyKey;
        // False for an action that does not use the device: a cloud save then does not block, but
        // a held download slot still does.
        bool needsDevice;
        // Empty means the guard lets the transfer through without a notice.
        std::optional<QString> text;
    };
    const Case cases[] = {
        {"nothing runs", [] {}, std::nullopt, true, std::nullopt},
        {"a task here", [&] { s._task = std::make_shared<DownloadTask>(QList<MediaFilelistItem>{}, 0); }, std::nullopt,
         true, download},
        {"the slot held elsewhere", [] { DeviceStorageApi::beginDownload(u"FFFF"_s); }, std::nullopt, false, download},
        {"slot held, another terminal live",
         [&] {
             DeviceStorageApi::beginDownload(u"FFFF"_s);
             // The owners are given as live first, then download, so this names another terminal
             // as the live viewer.
             DeviceStorageApi::noteResourceOwners(kMediaFilelistStateUid, other, std::nullopt);
         },
         std::nullopt, true, download},
        {"a cloud save in flight", [] { DeviceStorageApi::beginCloudSaveRequest(kMediaFilelistStateUid); },
         std::nullopt, true, cloud},
        {"a cloud save, device not needed", [] { DeviceStorageApi::beginCloudSaveRequest(kMediaFilelistStateUid); },
         std::nullopt, false, std::nullopt},
        {"a tracked save of the same file",
         [] { DeviceStorageApi::noteCloudSave(kMediaFilelistStateUid, u"J1"_s, u"tf|/a"_s); }, u"tf|/a"_s, true,
         std::nullopt},
        {"a tracked save of another file",
         [] { DeviceStorageApi::noteCloudSave(kMediaFilelistStateUid, u"J1"_s, u"tf|/b"_s); }, u"tf|/a"_s, true, cloud},
        {"a cloud save, another terminal live",
         [&] {
             DeviceStorageApi::beginCloudSaveRequest(kMediaFilelistStateUid);
             DeviceStorageApi::noteResourceOwners(kMediaFilelistStateUid, other, std::nullopt);
         },
         std::nullopt, true, live},
        {"a cloud save, another terminal downloads",
         [&] {
             DeviceStorageApi::beginCloudSaveRequest(kMediaFilelistStateUid);
             DeviceStorageApi::noteResourceOwners(kMediaFilelistStateUid, std::nullopt, other);
         },
         std::nullopt, true, dl},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one screen and the hub's static state, so whatever the last case
        // arranged is undone before the next.
        s._task.reset();
        DeviceStorageApi::_resetDownloadsForTests();
        DeviceStorageApi::_resetMediaJobsForTests();
        DeviceStorageApi::liveOwnerByUid.clear();
        DeviceStorageApi::dlOwnerByUid.clear();
        notices.clear();
        c.arrange();
        EXPECT_EQ(s._blockForBusyTransfer(c.onlyKey, c.needsDevice), c.text.has_value());
        if (c.text) {
            ASSERT_EQ(notices.size(), 1);
            EXPECT_EQ(notices.front().text, *c.text);
        } else {
            EXPECT_TRUE(notices.isEmpty());
        }
    }
    notices.clear();
    EXPECT_FALSE(s._blockDownloadForMonitor());
    DeviceStorageApi::activeMonitorUid = kMediaFilelistStateUid;
    EXPECT_TRUE(s._blockDownloadForMonitor());
    // One notice after two calls: the first call, with no monitor open, passed silently.
    ASSERT_EQ(notices.size(), 1);
    EXPECT_EQ(notices.front().text, u"正在播放最新视频，请先退出再下载文件"_s);
    DeviceStorageApi::activeMonitorUid.reset();
}

// The limit is a plain time gate: a request 299 ms after the last is dropped, one at 300 ms goes
// out. A dropped one moves neither the sequence number nor the page.
TEST_F(MediaFilelistStateTest, TheNextFlatPageIsAskedAtMostOnceIn300Ms) {
    MediaFilelistPageState &s = open(std::nullopt);
    s._eofBySource.insert(DeviceStorageSource::tf, false);
    // Compared relatively, as opening the screen may already have started a load.
    const qint64 seq = s._loadSeq;
    s._loadNextPage();
    EXPECT_EQ(s._loadSeq, seq + 1);
    EXPECT_EQ(s._currentPage(), 1);
    // Ends the load by hand, so that only the time gate can hold the next call back.
    s._loading = false;
    clock.advance(299);
    s._loadNextPage();
    EXPECT_EQ(s._loadSeq, seq + 1);
    clock.advance(1);
    s._loadNextPage();
    EXPECT_EQ(s._loadSeq, seq + 2);
    EXPECT_EQ(s._currentPage(), 2);
}

// A file counts as downloaded when the data and its meta file are on disk. Here the four bytes
// written agree with total_size and with the size of the listed item.
TEST_F(MediaFilelistStateTest, DownloadedFlagsOfAPageArriveTogetherAfter60Ms) {
    const QString folder = home.documents() + u"/downloads"_s;
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString name = u"2026-12-14_10-00-00-front.mp4"_s;
    QFile data(folder + u'/' + name);
    ASSERT_TRUE(data.open(QIODevice::WriteOnly));
    data.write("abcd");
    data.close();
    QFile meta(folder + u'/' + name + u".meta.json"_s);
    ASSERT_TRUE(meta.open(QIODevice::WriteOnly));
    // The two-argument arg() fills in both places in one pass, so text within the name is never
    // taken for a placeholder.
    meta.write(uR"({"source":"tf","path":"/TeslaCam/RecentClips/%1","file_name":"%1","total_size":4,"uid":"%2"})"_s
                   .arg(name, kMediaFilelistStateUid)
                   .toUtf8());
    meta.close();

    MediaFilelistPageState &s = open(std::nullopt);
    const MediaFilelistItem here = stateFile(u"/TeslaCam/RecentClips/"_s + name, 4);
    const MediaFilelistItem notHere = stateFile(u"/TeslaCam/RecentClips/2026-12-14_10-01-00-front.mp4"_s, 4);
    // A wrong flag from before: the check must be able to turn it off, not only to add new ones.
    s._downloaded.insert(storageMediaKey(notHere.source, notHere.path), true);  // stale
    int rebuilds = 0;
    QObject::connect(&s, &MediaFilelistPageState::changed, [&] { ++rebuilds; });
    s._applyPageResult(DeviceStorageSource::tf, hourPage(-16, {here, notHere}));
    // The checks read the real disk, so they are awaited; the fake clock stands still meanwhile
    // and the flush cannot come early.
    ASSERT_TRUE(waitUntil([&] { return s._pendingDownloaded.size() == 2; }));
    const int before = rebuilds;
    clock.advance(MediaFilelistPageState::kFlagFlushMs - 1);
    EXPECT_FALSE(s._downloaded.contains(storageMediaKey(here.source, here.path)));
    clock.advance(1);
    // Two flags, but a single change signal: that is the point of collecting them, as a signal per
    // file would rebuild the list for each row.
    EXPECT_EQ(rebuilds, before + 1);
    EXPECT_TRUE(s._pendingDownloaded.isEmpty());
    EXPECT_EQ(s._downloaded.value(storageMediaKey(here.source, here.path)), true);
    EXPECT_EQ(s._downloaded.value(storageMediaKey(notHere.source, notHere.path)), false);
}

// A check of the disk answers for the moment it began: a download the
// screen delivered (or a copy it deleted) meanwhile is not undone by it,
// whether the answer waits for the page's flush or comes on its own.
TEST_F(MediaFilelistStateTest, ADeliveryOrDeletionOutranksAnOlderCheckOfTheDisk) {
    MediaFilelistPageState &s = open(std::nullopt);
    const MediaFilelistItem item = stateFile(u"/TeslaCam/RecentClips/2026-12-14_10-02-00-back.mp4"_s, 4);
    const QString key = storageMediaKey(item.source, item.path);
    s._applyPageResult(DeviceStorageSource::tf, hourPage(-16, {item}));
    ASSERT_TRUE(waitUntil([&] { return s._pendingDownloaded.contains(key); }));
    EXPECT_EQ(s._pendingDownloaded.value(key), std::optional<bool>(false));
    const quint64 beforeDelivery = s._downloadedMark(key);
    // The lane delivers the file before the page's flags are flushed.
    s._markDownloaded(key, true);
    // The waiting "not there" answer comes due here and must be thrown away instead of overwriting
    // the delivery.
    clock.advance(MediaFilelistPageState::kFlagFlushMs);
    EXPECT_EQ(s._downloaded.value(key), true);
    // A single check that began before the delivery answers late.
    s._noteDownloadedFlag(key, false, false, beforeDelivery);
    EXPECT_EQ(s._downloaded.value(key), true);
    // One that began after it counts.
    s._noteDownloadedFlag(key, false, false, s._downloadedMark(key));
    EXPECT_EQ(s._downloaded.value(key), false);

    // The copy is deleted while an older check still finds it.
    s._noteDownloadedFlag(key, true, false, s._downloadedMark(key));
    const quint64 beforeDeletion = s._downloadedMark(key);
    s._markDownloaded(key, false);
    // The third argument sends the answer through the page's batch; the calls above passed false
    // and took effect at once.
    s._noteDownloadedFlag(key, true, true, beforeDeletion);
    clock.advance(MediaFilelistPageState::kFlagFlushMs);
    // A deletion removes the entry itself, so the test is for a missing key and not for a stored
    // false.
    EXPECT_FALSE(s._downloaded.contains(key));
}

// dispose() stores the open hour and onFirstFrame() brings it back; initState() alone does not.
// Screens of kind 4 and kind 1 on the same device and medium must not share it.
TEST_F(MediaFilelistStateTest, TheOpenHourIsRememberedPerDeviceMediumAndKind) {
    MediaFilelistPageState &first = open(4);
    first._openHour = u"2026-12-14 10"_s;
    first.dispose();
    MediaFilelistPageState &again = open(4);
    MediaFilelistPageState &otherKind = open(1);
    EXPECT_FALSE(again._openHour);
    again.onFirstFrame();
    otherKind.onFirstFrame();
    EXPECT_EQ(again._openHour, u"2026-12-14 10"_s);
    EXPECT_FALSE(otherKind._openHour);
    // Closing with no hour open opens the list of hours next time.
    again._openHour.reset();
    again.dispose();
    MediaFilelistPageState &third = open(4);
    third.onFirstFrame();
    EXPECT_FALSE(third._openHour);
}

// A key is new or highlighted per device, but only the screen of kind 4 reacts. The clip begins at
// 10:05:00 and the event is at 10:05:30, so the event lies within the clip's window.
TEST_F(MediaFilelistStateTest, ASentryHighlightOpensItsHourAndMarksItsGroup) {
    SentryState state;
    state.tab = u"sentry"_s;
    state.newKeys = {u"2026-12-14_10-05-30"_s};
    SentryAlerts::replaceAll({{kMediaFilelistStateUid, state}});
    MediaFilelistPageState &sentry = open(4);
    MediaFilelistPageState &recentTab = open(1);
    const QList<MediaClipGroup> groups = MediaClipGroup::groupAll(
        {stateFile(u"/TeslaCam/SentryClips/2026-12-14_10-05-30/2026-12-14_10-05-00-front.mp4"_s)});
    ASSERT_EQ(groups.size(), 1);
    EXPECT_TRUE(sentry._groupIsNewSentry(groups.front()));
    EXPECT_FALSE(recentTab._groupIsNewSentry(groups.front()));
    EXPECT_FALSE(sentry._groupIsSentryTarget(groups.front()));

    // The highlight is the device number and the key joined by a bar. The hour to open comes from
    // the key, its underscore turned into a space.
    SentryAlerts::setHighlight(kMediaFilelistStateUid + u"|2026-12-14_10-05-30"_s);
    EXPECT_EQ(sentry._openHour, u"2026-12-14 10"_s);
    EXPECT_FALSE(recentTab._openHour);
    EXPECT_TRUE(sentry._groupIsSentryTarget(groups.front()));

    // While the device's Sentry clips go to the cloud tab, no marks here.
    state.tab = u"cloud"_s;
    // The highlight is still set here, so it is the changed tab that takes away both marks.
    SentryAlerts::replaceAll({{kMediaFilelistStateUid, state}});
    EXPECT_FALSE(sentry._groupIsNewSentry(groups.front()));
    EXPECT_FALSE(sentry._groupIsSentryTarget(groups.front()));
    SentryAlerts::setHighlight(std::nullopt);
}

// Each source is overruled by the one set after it: the last page says offline, the main unit
// online and then offline, and an active hotspot link online again although the main unit is still
// off.
TEST_F(MediaFilelistStateTest, TheDeviceCountsAsOfflineByHotspotThenMainUnitThenLastPage) {
    // The fixture does not reset the link state, so this test does so at both ends.
    LocalDeviceLink::resetForTests();
    MediaFilelistPageState &s = open(std::nullopt, false);
    EXPECT_FALSE(s._offline());  // nothing known
    s._lastOnline = false;
    EXPECT_TRUE(s._offline());
    DeviceStorageApi::notifyMcuOnline(kMediaFilelistStateUid, true);
    EXPECT_FALSE(s._offline());
    DeviceStorageApi::notifyMcuOnline(kMediaFilelistStateUid, false);
    EXPECT_TRUE(s._offline());
    // The hotspot link of this device, its number written in another form.
    LocalDeviceLink::noteSuccess(u" "_s + kMediaFilelistStateUid.toLower() + u" "_s);
    // The link was noted with blanks around the number and in lower case, so numbers must be
    // brought to one form before they are compared.
    EXPECT_TRUE(LocalDeviceLink::isActive(kMediaFilelistStateUid));
    EXPECT_FALSE(LocalDeviceLink::isActive(u"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"_s));
    EXPECT_FALSE(s._offline());
    LocalDeviceLink::resetForTests();
}

// Only a notice for the screen's own device closes it, and none does after dispose().
TEST_F(MediaFilelistStateTest, AnotherTerminalTakingTheDeviceOverClosesTheScreen) {
    MediaFilelistPageState &s = open(std::nullopt);
    int closes = 0;
    QObject::connect(&s, &MediaFilelistPageState::closeRequested, [&] { ++closes; });
    DeviceStorageApi::noteTakenOver(u"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"_s);
    EXPECT_EQ(closes, 0);
    DeviceStorageApi::noteTakenOver(kMediaFilelistStateUid);
    EXPECT_EQ(closes, 1);
    s.dispose();
    // Clears the first takeover, so that the second is a new event and the unchanged count is due
    // to dispose().
    DeviceStorageApi::clearOwnership(kMediaFilelistStateUid);
    DeviceStorageApi::noteTakenOver(kMediaFilelistStateUid);
    EXPECT_EQ(closes, 1);
}

}  // namespace

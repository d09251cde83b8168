// The recordings controller against a real broker, the cloud stand-in and the
// device stand-in, beside a started home controller (which carries the
// device's replies to the hub), on the fake clock: the file-list requests of
// an opening, the outline's retries and failure, hour retries, stale rows,
// the disk cache and local downloads, the teardown, two screens of one
// device and upload progress.

#include "core/app_clock.h"
#include "core/error_guard.h"
#include "filelist_pages.h"
#include "media_jobs.h"
#include "home/home_test_support.h"
#include "hub/device_filelist.h"
#include "hub/device_health_state.h"
#include "hub/device_media_jobs.h"
#include "hub/device_presence.h"
#include "hub/local_downloads.h"
#include "messaging/app_presence_heartbeat.h"
#include "library/filelist_disk_cache.h"
#include "recordings/media_filelist_page_state.h"
#include "support/cloud_test_env.h"
#include "support/devicesim_fixture.h"
#include "support/fake_clock.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

#include <memory>
#include <optional>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using devicesim::FilelistRequest;
using devicesim::SimFile;

namespace {

// The hour is passed apart from the file stamp, so that a test can spell one hour in two ways: the
// first test gives "2026-12-14_10" to one clip and "2026-12-14 10" to three others. The stamp goes
// into the path alone.
SimFile recent(const QString &stamp, const QString &hour, qint64 size = 1000) {
    return SimFile{u"/TeslaCam/RecentClips/"_s + stamp + u"-front.mp4"_s, size, 1, hour};
}

// Keeps the order and the repeats of the requests, so comparing the list checks order, retries and
// absence of extras at once. As the expected lists below show, an outline is page -2 for a screen
// without attr and -3 for attr 1; sub-page s of outline row r is -(16 + 256 * r + s), so row 1
// starts at -272 and row 2 at -528.
QList<qint64> pagesOf(const QList<FilelistRequest> &requests) {
    QList<qint64> pages;
    for (const FilelistRequest &r : requests) pages.append(r.page);
    return pages;
}

// Text for failure messages: page and request id of the requests in order, as in "-2@id -272@id",
// so a failed wait shows how far the exchange came.
std::string describe(const QList<FilelistRequest> &requests) {
    QStringList parts;
    for (const FilelistRequest &r : requests) parts << u"%1@%2"_s.arg(r.page).arg(r.reqId);
    return parts.join(u' ').toStdString();
}

class RecordingsE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        home_test::resetHomeServices();
        MediaFilelistPageState::resetForTests();
        FilelistDiskCache::resetForTests();
    }
    // The order matters: the screens and the home controller are disposed while the clock, the
    // broker and the event loop still work, so that their coroutines can finish, and the objects
    // are freed after that. Tests may have disposed a screen already, so dispose() has to bear a
    // second call. The null checks cover a test that ended before startHome built these objects.
    void TearDown() override {
        for (auto &s : screens) s->dispose();
        if (homeState) homeState->dispose();
        pumpEvents(20);
        // The hub's loops waiting on the fake clock see their end.
        if (clock)
            for (int i = 0; i < 20; ++i) {
                clock->advance(1'000);
                pumpEvents(5);
            }
        screens.clear();
        homeState.reset();
        pumpEvents(50);
        // The presence worker's thread arms and stops timers on the test's
        // clock until it has ended: it ends first.
        AppPresenceHeartbeat::resetForTests();
        // The fake clock goes after its users: the screens, the home controller and the presence
        // worker are gone by now.
        clock.reset();
        MediaFilelistPageState::resetForTests();
        FilelistDiskCache::resetForTests();
        home_test::resetHomeServicesAfterTest();
    }

    // The world, a signed-in home controller with its device connected, and
    // the fake clock. With `presenceLink` the real presence worker carries
    // the app's presence frames to the device (else they stay in the app).
    void startHome(const QList<SimFile> &files, int pageSize = 2, bool presenceLink = false) {
        // A failed ASSERT leaves just this function, not the test that called it, so callers wrap
        // the call in ASSERT_NO_FATAL_FAILURE. The files and the page size are set before the
        // controller starts, so the first listing a screen asks for already sees them.
        QString error;
        ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) << error.toStdString();
        world.setFiles(u"tf"_s, files);
        world.setPageSize(pageSize);
        env = std::make_unique<CloudTestEnv>(world.cloudInstance());
        session = home_test::signIn(world.token(), world.phone(), {world.uid()});
        // Chosen before the home controller starts, because the presence work begins with it.
        if (!presenceLink) home_test::useQuietPresenceWorker(presenceContext);
        // Installed before the controllers are built, so that their timeouts and retry waits run
        // on it from the start and move when a test advances it.
        clock = std::make_unique<FakeClock>();
        HomePage page{.session = *session, .onLogout = []() -> QCoro::Task<> { co_return; }};
        homeState = std::make_unique<HomePageState>(page, HomeCollaborators::recording(homeJournal));
        homeState->initState();
        homeState->onFirstFrame();
        ASSERT_TRUE(waitUntil([&] { return homeState->startedUp(); }, 20'000))
            << printedLines().join(u'\n').toStdString();
        ASSERT_EQ(homeState->_devices.size(), 1);
        const QString card = homeState->_devices.front().id;
        // Two separate conditions: the card turns connected on the home screen, and the app's link
        // must be up as well before a screen can send its request to the device at once.
        ASSERT_TRUE(waitUntil([&] { return homeState->card(card)->isConnected; }, 20'000));
        ASSERT_TRUE(waitUntil([] { return DeviceStorageApi::appLinkUp(); }, 5'000));
        if (presenceLink) {
            // Waits for a presence frame to have reached the device, which proves the whole path.
            // Without it a frame from before the screen could still arrive after the journal is
            // cleared below and be taken for one of the screen's.
            ASSERT_TRUE(waitUntil([&] { return AppPresenceHeartbeat::instance().hasConnect(world.uid()) &&
                                               !device().journal(u"app_presence"_s).isEmpty(); },
                                  20'000))
                << printedLines().join(u'\n').toStdString();
        }
        // From here the device's journal holds what the test itself causes. The checks that no
        // frame carries watching_storage false rest on this, since they look at the whole journal.
        device().clearJournal();
    }

    devicesim::DeviceSim &device() { return world.device(); }

    // Builds a screen and takes it through the two start calls in the order the controller needs.
    // The reference stays valid when a second screen is opened: the vector may move its pointers,
    // but the screen objects stay where they are. Without attr the screen's hour keys carry 0, as
    // in "tf/0/2026-12-14 10".
    MediaFilelistPageState &open(std::optional<int> attr = std::nullopt) {
        screens.push_back(std::make_unique<MediaFilelistPageState>(
            MediaFilelistPageConfig{.uid = world.uid(), .source = DeviceStorageSource::tf, .attr = attr},
            RecordingsCollaborators::recording(journal)));
        screens.back()->initState();
        screens.back()->onFirstFrame();
        return *screens.back();
    }

    // Returns as soon as n requests are there, so it says nothing of an extra one. Tests that need
    // an exact count pump events afterwards and compare the size or the page list.
    bool waitRequests(qsizetype n, int ms = 5'000) {
        return waitUntil([&] { return device().filelistRequests().size() >= n; }, ms);
    }

    // The built-in answer for outlines; hour pages as `hours` says.
    void answerOutlinesOnly(const QList<SimFile> &files) {
        const QString uid = world.uid();
        // The files and the uid are captured by value because the device keeps the responder and
        // runs it after this function has returned. Pages -2 to -5 are outlines; an hour page such
        // as -16 falls through to the empty list, which means the device stays silent.
        device().setFilelistResponder([uid, files](const FilelistRequest &r) -> QList<QJsonObject> {
            if (r.page <= -2 && r.page >= -5) return devicesim::buildFilelistReplies(uid, files, 20, r);
            return {};
        });
    }

    // The watching_storage value of the presence frames the device received.
    QList<bool> watchingStorageFrames() {
        QList<bool> values;
        for (const devicesim::ReceivedMessage &m : device().journal(u"app_presence"_s)) {
            const QJsonValue v = m.json().value(u"watching_storage"_s);
            if (v.isBool()) values.append(v.toBool());
        }
        return values;
    }

    // Members are destroyed in reverse order, so the temporary home and the world outlive what is
    // built on them, such as the cloud environment, which is made from the world's cloud instance.
    TempHome home;
    DeviceWorld world;
    std::unique_ptr<CloudTestEnv> env;
    std::optional<AppUserSession> session;
    std::shared_ptr<QObject> presenceContext = std::make_shared<QObject>();
    std::unique_ptr<FakeClock> clock;
    std::shared_ptr<QStringList> homeJournal = std::make_shared<QStringList>();
    std::unique_ptr<HomePageState> homeState;
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    std::vector<std::unique_ptr<MediaFilelistPageState>> screens;
};

// Two rows make the hour 10 ("2026-12-14 10" and "2026-12-14_10" name the
// same hour); the device answers three files per row in sub-pages of two.
TEST_F(RecordingsE2eTest, AnOpeningAsksTheOutlineThenTheNewestHourSubPageBySubPageAndRowByRow) {
    const QList<SimFile> files{
        recent(u"2026-12-14_09-00-00"_s, u"2026-12-14 09"_s), recent(u"2026-12-14_10-00-00"_s, u"2026-12-14 10"_s),
        recent(u"2026-12-14_10-01-00"_s, u"2026-12-14 10"_s), recent(u"2026-12-14_10-02-00"_s, u"2026-12-14 10"_s),
        recent(u"2026-12-14_10-30-00"_s, u"2026-12-14_10"_s)};
    ASSERT_NO_FATAL_FAILURE(startHome(files, 2, /*presenceLink=*/true));
    MediaFilelistPageState &s = open();
    // Four items are the whole hour 10: three clips from row 1 and one from row 2. The wait also
    // needs _fetchingHour empty, so that it does not end while a page of the hour is still open.
    ASSERT_TRUE(waitUntil([&] { return !s._fetchingHour && s._items.value(DeviceStorageSource::tf).size() == 4; },
                          10'000))
        << describe(device().filelistRequests());
    const QList<FilelistRequest> requests = device().filelistRequests();
    // Row 0 is the 09 hour and is not asked for, as an opening loads the newest hour. Row 1 has
    // three clips at two per sub-page, hence -272 and -273; row 2 has one clip and needs just
    // -528.
    EXPECT_EQ(pagesOf(requests), (QList<qint64>{-2, -272, -273, -528})) << describe(requests);
    // Hour pages keep the id of the request the outline opened.
    for (const FilelistRequest &r : requests) EXPECT_EQ(r.reqId, requests.front().reqId);
    EXPECT_EQ(s._outlineState, OutlineDegradeState::ok);
    EXPECT_FALSE(s._initialLoading);
    // The outline gives the total, so the 09 clip counts although its hour was not loaded: 5
    // against the 4 items above.
    EXPECT_EQ(s._currentTypeTotalFiles(), 5);
    EXPECT_TRUE(s._fetchedHours.contains(u"tf/0/2026-12-14 10"_s));
    EXPECT_EQ(journal->value(0), u"syncCloudJobs "_s + world.uid());
    // Every presence frame of the screen says it watches the storage.
    ASSERT_TRUE(waitUntil([&] { return watchingStorageFrames().contains(true); }, 5'000));
    EXPECT_FALSE(watchingStorageFrames().contains(false));
}

TEST_F(RecordingsE2eTest, WithoutACacheThreeUnansweredOutlinesEndInTheFailedState) {
    ASSERT_NO_FATAL_FAILURE(startHome({recent(u"2026-12-14_10-00-00"_s, u"2026-12-14 10"_s)}));
    device().setFilelistResponder([](const FilelistRequest &) { return QList<QJsonObject>{}; });
    MediaFilelistPageState &s = open(1);
    ASSERT_TRUE(waitRequests(1));
    // The request having reached the device is not enough: the app must have noted it as sent too
    // before the clock moves, as the times in the table below count from there.
    ASSERT_TRUE(waitUntil([&] { return DeviceStorageApi::outlineRequestSent(world.uid()); }));
    const qint64 t = MediaFilelistPageState::kListTimeoutMs;
    struct Step {
        qint64 to;  // ms after the opening
        qsizetype requests;
        OutlineDegradeState state;
    };
    // Each change is checked one millisecond before and at its time. The first request runs out at
    // t and is repeated at once. The second runs out at 2t and waits 1500 ms, so the third leaves
    // at 2t + 1500. That one runs out at 3t + 1500, and the failure shows 3000 ms later, at 3t +
    // 4500. The last row checks that nothing is sent after the failure.
    const Step steps[] = {
        {t - 1, 1, OutlineDegradeState::waiting},
        {t, 2, OutlineDegradeState::retrying},
        {2 * t + 1'499, 2, OutlineDegradeState::retrying},
        {2 * t + 1'500, 3, OutlineDegradeState::retrying},
        {3 * t + 4'499, 3, OutlineDegradeState::retrying},
        {3 * t + 4'500, 3, OutlineDegradeState::failed},
        {3 * t + 9'000, 3, OutlineDegradeState::failed},
    };
    qint64 at = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.to);
        clock->advance(step.to - at);
        at = step.to;
        // A retry travels through a real broker and arrives a little after the clock has moved, so
        // it is waited for. The pumping below then gives an unwanted extra request time to show up
        // before the exact count.
        if (step.requests > 1) {
            ASSERT_TRUE(waitRequests(step.requests));
        }
        pumpEvents(30);
        EXPECT_EQ(device().filelistRequests().size(), step.requests) << describe(device().filelistRequests());
        EXPECT_EQ(s._outlineState, step.state);
    }
    const QList<FilelistRequest> requests = device().filelistRequests();
    EXPECT_EQ(pagesOf(requests), (QList<qint64>{-3, -3, -3}));
    // A new request id for each retry.
    EXPECT_EQ(QSet<QString>({requests[0].reqId, requests[1].reqId, requests[2].reqId}).size(), 3);
}

TEST_F(RecordingsE2eTest, AnUnansweredHourPageIsSentThreeTimesUnderTheOpenIdThenReleased) {
    const QList<SimFile> files{recent(u"2026-12-14_10-00-00"_s, u"2026-12-14 10"_s)};
    ASSERT_NO_FATAL_FAILURE(startHome(files));
    answerOutlinesOnly(files);
    MediaFilelistPageState &s = open();
    ASSERT_TRUE(waitRequests(2)) << describe(device().filelistRequests());
    ASSERT_TRUE(waitUntil([&] { return s._fetchingHour.has_value(); }));
    const qint64 t = MediaFilelistPageState::kListTimeoutMs;
    // An hour page is repeated as soon as its time is up, with no added wait as for the outline.
    // Each repeat has to reach the device before the clock moves again, or two timeouts could run
    // together.
    clock->advance(t);
    ASSERT_TRUE(waitRequests(3));
    clock->advance(t);
    ASSERT_TRUE(waitRequests(4));
    clock->advance(t);
    // There is no fourth request to wait for, so events are pumped to give one the chance to
    // appear before the list is compared.
    pumpEvents(50);
    const QList<FilelistRequest> requests = device().filelistRequests();
    EXPECT_EQ(pagesOf(requests), (QList<qint64>{-2, -16, -16, -16})) << describe(requests);
    for (const FilelistRequest &r : requests) EXPECT_EQ(r.reqId, requests.front().reqId);
    // Giving up clears the running fetch and the rows still to be asked, and leaves the hour out
    // of _fetchedHours. Were it marked as fetched, it would count as loaded with no clips.
    EXPECT_FALSE(s._fetchingHour);
    EXPECT_TRUE(s._hourRows.isEmpty());
    EXPECT_FALSE(s._fetchedHours.contains(u"tf/0/2026-12-14 10"_s));
    // Released: opening the hour again sends its first page anew.
    s._fetchHour(u"2026-12-14 10"_s);
    ASSERT_TRUE(waitRequests(5));
    EXPECT_EQ(device().filelistRequests().back().page, -16);
}

TEST_F(RecordingsE2eTest, AnHourWhoseRowBringsAnotherHoursClipsIsOutlinedAgain) {
    const QList<SimFile> files{recent(u"2026-12-14_09-00-00"_s, u"2026-12-14 09"_s),
                               recent(u"2026-12-14_10-00-00"_s, u"2026-12-14 10"_s)};
    ASSERT_NO_FATAL_FAILURE(startHome(files));
    // The device's rows moved: row 1 now holds the 09 o'clock clip.
    const QString uid = world.uid();
    // Outline pages are answered truthfully. An hour page is answered with the content of row 0
    // (page -16) but labelled with the page that was asked, so the app takes it for the reply to
    // row 1 and finds the 09 clip where it expects hour 10.
    device().setFilelistResponder([uid, files](const FilelistRequest &r) -> QList<QJsonObject> {
        if (r.page > -16) return devicesim::buildFilelistReplies(uid, files, 20, r);
        FilelistRequest shifted = r;
        shifted.page = -16;
        QList<QJsonObject> replies = devicesim::buildFilelistReplies(uid, files, 20, shifted);
        for (QJsonObject &o : replies) o.insert(u"page"_s, r.page);
        return replies;
    });
    MediaFilelistPageState &s = open();
    ASSERT_TRUE(waitRequests(3)) << describe(device().filelistRequests());
    const QList<FilelistRequest> requests = device().filelistRequests();
    // Just the first three requests are compared, because the next round may have started by now.
    // The second outline carries a new request id, unlike an hour page, which keeps the id of its
    // outline.
    EXPECT_EQ(pagesOf(requests.mid(0, 3)), (QList<qint64>{-2, -272, -2})) << describe(requests);
    EXPECT_NE(requests[2].reqId, requests[0].reqId);
    EXPECT_TRUE(printed(u"[FILELIST] 小时 2026-12-14 10 行号过期(row=1 回来 1 个都不是这个小时),第 1 次重要摘要后重拉"_s));
    // At most two re-outlines for the hour; the third reply is taken as it is.
    const QList<qint64> expected{-2, -272, -2, -272, -2, -272};
    ASSERT_TRUE(waitUntil([&] { return pagesOf(device().filelistRequests()) == expected && !s._fetchingHour &&
                                       !s._items.value(DeviceStorageSource::tf).isEmpty(); },
                          10'000))
        << describe(device().filelistRequests());
    EXPECT_EQ(s._staleRowRefetches, 2);
    // The wait above ends the moment the list matches, so a seventh request could still be on its
    // way; this gives it time to arrive.
    pumpEvents(100);
    EXPECT_EQ(pagesOf(device().filelistRequests()), expected) << describe(device().filelistRequests());
}

TEST_F(RecordingsE2eTest, ACachedListingShowsWhileTheDeviceIsSilent) {
    // The cached outline spells the hour with an underscore, the second of the two spellings the
    // app treats as one hour.
    const QList<TeslaOutlineRow> rows{{u"2026-12-14_10"_s, 1, 1, 0}};
    const MediaFilelistItem cached(DeviceStorageSource::tf, u"/TeslaCam/RecentClips/2026-12-14_10-00-00-front.mp4"_s,
                                   u"2026-12-14_10-00-00-front.mp4"_s, 1000);
    ASSERT_NO_FATAL_FAILURE(startHome({}));
    // Set before the screen opens, so that no live answer, here an empty listing, competes with
    // the cached one.
    device().setFilelistResponder([](const FilelistRequest &) { return QList<QJsonObject>{}; });
    // The uid, the source and the missing attr are those of the screen that open() builds below,
    // so the screen finds this entry. Flushing has to come before the reset, which drops the copy
    // in memory.
    FilelistDiskCache::recordOutline(world.uid(), DeviceStorageSource::tf, std::nullopt, rows, 1);
    FilelistDiskCache::recordItems(world.uid(), DeviceStorageSource::tf, std::nullopt, {cached});
    FilelistDiskCache::flushAll();
    FilelistDiskCache::resetForTests();  // read back from the file

    MediaFilelistPageState &s = open();
    ASSERT_TRUE(waitUntil([&] { return s._showingCached; }, 5'000));
    EXPECT_EQ(s._items.value(DeviceStorageSource::tf), (QList<MediaFilelistItem>{cached}));
    EXPECT_TRUE(s._outlineSources.contains(DeviceStorageSource::tf));
    EXPECT_FALSE(s._initialLoading);
    EXPECT_TRUE(s._updatedAt.has_value());
    // The cached items are also handed to the shared device state, not just to this screen's list.
    EXPECT_EQ(DeviceStorageApi::cachedFilelistItems(world.uid(), DeviceStorageSource::tf, std::nullopt),
              (QList<MediaFilelistItem>{cached}));
    // The outline on screen ends the fallback's retries.
    clock->advance(3 * MediaFilelistPageState::kListTimeoutMs + 4'500);
    // The first request reaches the device through the broker, on a busy
    // machine later than a few turns of the loop; a retry would follow it.
    ASSERT_TRUE(waitUntil([&] { return !device().filelistRequests().isEmpty(); }, 20'000));
    pumpEvents(300);
    EXPECT_EQ(device().filelistRequests().size(), 1);
    EXPECT_NE(s._outlineState, OutlineDegradeState::failed);
}

TEST_F(RecordingsE2eTest, AnOfflineDeviceShowsTheLocalDownloadsMarkedDownloaded) {
    ASSERT_NO_FATAL_FAILURE(startHome({}));
    device().setFilelistResponder([](const FilelistRequest &) { return QList<QJsonObject>{}; });
    const QString folder = home.documents() + u"/downloads"_s;
    ASSERT_TRUE(QDir().mkpath(folder));
    const QStringList names{u"2026-12-14_09-00-00-front.mp4"_s, u"2026-12-14_10-00-00-front.mp4"_s};
    // A download is a data file plus a .meta.json beside it. The meta names this device's uid and
    // the path on the device, and its total_size of 4 matches the four bytes written. Both QFile
    // objects close at the end of the turn, so the content is on disk before the screen looks for
    // it.
    for (const QString &name : names) {
        QFile data(folder + u'/' + name);
        ASSERT_TRUE(data.open(QIODevice::WriteOnly));
        data.write("abcd");
        QFile meta(folder + u'/' + name + u".meta.json"_s);
        ASSERT_TRUE(meta.open(QIODevice::WriteOnly));
        meta.write(uR"({"source":"tf","path":"/TeslaCam/RecentClips/%1","file_name":"%1","total_size":4,"uid":"%2"})"_s
                       .arg(name, world.uid())
                       .toUtf8());
    }
    // Offline is set on both sides: in the simulated device's own state, and in the app, which is
    // told directly instead of waiting for a status message.
    device().state().mcuOnline = false;
    DeviceStorageApi::notifyMcuOnline(world.uid(), false);

    MediaFilelistPageState &s = open();
    ASSERT_TRUE(waitUntil([&] { return s._localOnly; }, 5'000));
    const QList<MediaFilelistItem> items = s._items.value(DeviceStorageSource::tf);
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].name, names[1]);  // newest name first
    EXPECT_EQ(items[1].name, names[0]);
    // The downloaded mark is looked up by source and device path, so this also shows that the path
    // came from the meta file and not from the local folder.
    for (const MediaFilelistItem &item : items)
        EXPECT_EQ(s._downloaded.value(storageMediaKey(item.source, item.path)), true) << item.path.toStdString();
    EXPECT_TRUE(s._showingCached);
    EXPECT_FALSE(s._initialLoading);
}

TEST_F(RecordingsE2eTest, DisposeCancelsTheTasksJobOnceEndsTheRequestAndTellsTheDeviceNobodyWatches) {
    ASSERT_NO_FATAL_FAILURE(startHome({recent(u"2026-12-14_10-00-00"_s, u"2026-12-14 10"_s)}, 2, true));
    MediaFilelistPageState &s = open();
    ASSERT_TRUE(waitUntil([&] { return !s._fetchingHour && !s._items.value(DeviceStorageSource::tf).isEmpty(); },
                          10'000));
    const QString jobId = world.cloud().mediaJobs().create(world.uid(), u"tf"_s, u"/TeslaCam/RecentClips/x.mp4"_s, 100)
                              .jobId;
    // The next file's upload that the task had started ahead.
    const QString aheadId =
        world.cloud().mediaJobs().create(world.uid(), u"tf"_s, u"/TeslaCam/RecentClips/y.mp4"_s, 100).jobId;
    // The task is put together by hand in the state of a running download: jobId is the current
    // upload, and jobToKey holds the one started ahead. Closing the screen has to cancel both,
    // though they are stored in different places.
    auto task = std::make_shared<DownloadTask>(s._items.value(DeviceStorageSource::tf), 0);
    task->jobId = jobId;
    task->jobToKey.insert(aheadId, u"tf|/TeslaCam/RecentClips/y.mp4"_s);
    // Takes the app-wide download slot, which dispose() has to give back. The open request id is
    // asserted as well, so that finding it gone after dispose() means something.
    ASSERT_TRUE(DeviceStorageApi::beginDownload(world.uid()));
    s._task = task;
    ASSERT_TRUE(DeviceStorageApi::openFilelistReqId(world.uid()));
    QStringList notices;
    QObject::connect(&s, &MediaFilelistPageState::noticeRequested,
                     [&](const MediaFilelistNotice &n) { notices.append(n.text); });

    // Directly after dispose() the flags, the slot and the notice are already in place; the cancel
    // calls travel to the cloud on their own and are waited for further down.
    s.dispose();
    s.dispose();  // once only
    EXPECT_TRUE(task->cancelled);
    EXPECT_TRUE(task->cancelJobSent);
    EXPECT_FALSE(DeviceStorageApi::downloadingUid);
    // The user hears that the download went with the screen.
    EXPECT_EQ(notices, QStringList{u"已离开录像列表，下载已取消"_s});
    ASSERT_TRUE(waitUntil([&] { return world.cloud().mediaJobs().calls(u"cancel"_s).size() == 2; }, 10'000));
    EXPECT_EQ(world.cloud().mediaJobs().job(aheadId)->status, u"cancelled"_s);
    // The lane's own cancel step, had it come later, only logs.
    auto attempt = std::make_shared<std::optional<DeviceMediaAsset>>(DeviceMediaAsset{});
    (*attempt)->jobId = jobId;
    runTask(s._cancelAttemptJob(task, u"tf|/x"_s, attempt, u"page closed"_s));
    EXPECT_TRUE(printed(u"[DOWNLOAD] skip duplicate cancelJob reason=page closed"_s));
    pumpEvents(200);
    // The two cancels may arrive in either order, so they are sorted first. The expected list is
    // in order of creation and relies on the job ids sorting that way.
    QStringList cancelled;
    for (const cloudsim::MediaCall &call : world.cloud().mediaJobs().calls(u"cancel"_s)) cancelled << call.jobId;
    cancelled.sort();
    EXPECT_EQ(cancelled, (QStringList{jobId, aheadId}));  // each once
    EXPECT_EQ(world.cloud().mediaJobs().job(jobId)->status, u"cancelled"_s);

    // No open request: a reconnect sends nothing.
    EXPECT_FALSE(DeviceStorageApi::openFilelistReqId(world.uid()));
    // Reconnecting repeats an open file-list request, as the test with two screens shows, so an
    // unchanged count proves that dispose() ended it.
    const qsizetype before = device().filelistRequests().size();
    DeviceStorageApi::notifyMqttReconnected(world.uid());
    pumpEvents(200);
    EXPECT_EQ(device().filelistRequests().size(), before);
    ASSERT_TRUE(waitUntil(
        [&] {
            const QList<bool> frames = watchingStorageFrames();
            return !frames.isEmpty() && !frames.back();
        },
        5'000));
    EXPECT_FALSE(DeviceStorageApi::onFilelistPage.isSet());
    EXPECT_EQ(MediaFilelistPageState::openScreensOf(world.uid()), 0);
}

// The home shell builds a new tab's screen before it disposes the old one.
TEST_F(RecordingsE2eTest, TheOlderOfTwoScreensClosingLeavesTheNewersRequestAndWatchInPlace) {
    const QList<SimFile> files{recent(u"2026-12-14_10-00-00"_s, u"2026-12-14 10"_s)};
    ASSERT_NO_FATAL_FAILURE(startHome(files, 2, true));
    // The two screens differ in attr and so in their outline page, -3 for the older and -2 for the
    // newer, but they share the device, its one open request id and its watching state.
    MediaFilelistPageState &older = open(1);
    ASSERT_TRUE(waitUntil([&] { return !older._items.value(DeviceStorageSource::tf).isEmpty(); }, 10'000));
    MediaFilelistPageState &newer = open();
    ASSERT_TRUE(waitUntil([&] { return !newer._fetchingHour && newer._outlineState == OutlineDegradeState::ok; },
                          10'000));
    ASSERT_EQ(MediaFilelistPageState::openScreensOf(world.uid()), 2);
    older.dispose();
    pumpEvents(100);
    // Whether the storage is watched depends on the device's open screens, not on the one that
    // closes: with one of two left, the device must not hear false.
    EXPECT_FALSE(watchingStorageFrames().contains(false));
    EXPECT_FALSE(DeviceStorageApi::downloadingUid);

    // The newer screen still takes pages.
    startDetached(newer._refresh());
    // The hour may still be in _fetchedHours from the opening, so that check alone could pass
    // before the refresh has done anything. Asking for at least three requests of page -16 holds
    // the wait until the refresh has sent its own.
    ASSERT_TRUE(waitUntil([&] { return newer._fetchedHours.contains(u"tf/0/2026-12-14 10"_s) && !newer._fetchingHour &&
                                       pagesOf(device().filelistRequests()).count(qint64(-16)) >= 3; },
                          10'000))
        << describe(device().filelistRequests());
    EXPECT_EQ(newer._items.value(DeviceStorageSource::tf).size(), 1);

    // Its request survives: a reconnect sends it again.
    const std::optional<QString> open = DeviceStorageApi::openFilelistReqId(world.uid());
    ASSERT_TRUE(open);
    const qsizetype before = device().filelistRequests().size();
    DeviceStorageApi::notifyMqttReconnected(world.uid());
    ASSERT_TRUE(waitRequests(before + 1));
    EXPECT_FALSE(watchingStorageFrames().contains(false));

    // With the last screen gone the device hears false, and the open request ends too.
    newer.dispose();
    ASSERT_TRUE(waitUntil([&] { return watchingStorageFrames().contains(false); }, 5'000));
    EXPECT_EQ(watchingStorageFrames().back(), false);
    EXPECT_FALSE(DeviceStorageApi::openFilelistReqId(world.uid()));
}

TEST_F(RecordingsE2eTest, SavingToCloudSpaceAsksTheCloudOnceAndOnlyWhenNoGuardBlocks) {
    ASSERT_NO_FATAL_FAILURE(startHome({}));
    MediaFilelistPageState &s = open();
    QStringList notices;
    QObject::connect(&s, &MediaFilelistPageState::noticeRequested,
                     [&](const MediaFilelistNotice &n) { notices.append(n.text); });
    const MediaFilelistItem item(DeviceStorageSource::tf, u"/TeslaCam/SavedClips/2026-12-14_10-00-00-front.mp4"_s,
                                 u"2026-12-14_10-00-00-front.mp4"_s, 1000);
    const QString key = storageMediaKey(item.source, item.path);
    cloudsim::MediaJobStore &jobs = world.cloud().mediaJobs();

    // Another terminal watches live: nothing is asked.
    DeviceStorageApi::noteResourceOwners(world.uid(), DeviceStorageApi::_appSessionId() + 1, std::nullopt);
    runTask(s._cacheFileToCloud(item));
    EXPECT_EQ(jobs.calls(u"cache"_s).size(), 0);
    EXPECT_EQ(notices, QStringList{u"另一台终端正在直播,等它结束再下载"_s});
    // Removes the other owner so that the next call gets past the guard.
    DeviceStorageApi::liveOwnerByUid.clear();

    notices.clear();
    runTask(s._cacheFileToCloud(item));
    // The accepted save leaves an asset marked kept, one watcher for its job and one notice. The
    // busy mark covers the request alone and is gone again although the job goes on.
    ASSERT_EQ(jobs.calls(u"cache"_s).size(), 1);
    EXPECT_TRUE(jobs.calls(u"cache"_s).front().body.contains("\"cloud\""));
    ASSERT_TRUE(s._cloudAssets.contains(key));
    EXPECT_TRUE(s._cloudAssets.value(key).kept);
    EXPECT_EQ(journal->filter(u"watchCloudJob"_s),
              QStringList{u"watchCloudJob "_s + key + u" "_s + s._cloudAssets.value(key).jobId + u" announce"_s});
    EXPECT_EQ(notices.size(), 1);
    EXPECT_FALSE(DeviceStorageApi::cloudSaveBusy(world.uid(), std::nullopt));  // the request is over

    // A job still under way needs no new request.
    notices.clear();
    // The asset from the first call is still in progress, so the user gets a notice but the count
    // of cache calls stays at one.
    runTask(s._cacheFileToCloud(item));
    EXPECT_EQ(jobs.calls(u"cache"_s).size(), 1);
    EXPECT_EQ(notices.size(), 1);
}

TEST_F(RecordingsE2eTest, ALaneAttemptsJobIsCancelledUnlessItIsOnTheServerAlready) {
    ASSERT_NO_FATAL_FAILURE(startHome({}));
    MediaFilelistPageState &s = open();
    cloudsim::MediaJobStore &jobs = world.cloud().mediaJobs();
    const QString key = u"tf|/TeslaCam/SavedClips/a.mp4"_s;
    auto task = std::make_shared<DownloadTask>(QList<MediaFilelistItem>{}, 0);
    task->startLane(key);
    struct Case {
        const char *name;
        QString status;  // of the attempt's job as the lane last saw it
        int cancels;     // cancel calls the cloud receives
        bool assetTaken;  // the screen keeps the cancelled job for the file
    };
    // The choice rests on the status the lane last saw, not on the cloud's: the job in the cloud
    // is newly made in all three cases. A failed job is cancelled too, but the screen's asset
    // entry is left alone; a ready one is not cancelled at all.
    const Case cases[] = {
        {"uploading", u"uploading"_s, 1, true},
        {"failed: the tile keeps the failure", u"failed"_s, 1, false},
        {"ready: the cloud copy stays", u"ready"_s, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Calls and assets are cleared for each case, but the task is shared: the cancel of the
        // uploading attempt must not hold back that of the failed one.
        jobs.clearCalls();
        s._cloudAssets.clear();
        const QString id = jobs.create(world.uid(), u"tf"_s, u"/TeslaCam/SavedClips/a.mp4"_s, 100).jobId;
        DeviceMediaAsset seen;
        seen.jobId = id;
        seen.status = c.status;
        auto attempt = std::make_shared<std::optional<DeviceMediaAsset>>(seen);
        runTask(s._cancelAttemptJob(task, key, attempt, u"cache attempt 1 failed: x"_s));
        // The attempt is emptied in all three cases, even where no cancel goes out, so that a
        // later step does not handle the same job again.
        EXPECT_FALSE(attempt->has_value());
        EXPECT_EQ(jobs.calls(u"cancel"_s).size(), c.cancels);
        EXPECT_EQ(s._cloudAssets.contains(key), c.assetTaken);
        if (c.assetTaken) {
            EXPECT_EQ(s._cloudAssets.value(key).status, u"cancelled"_s);
        }
    }
}

TEST_F(RecordingsE2eTest, UploadProgressFromTheDevicesStatusNeverGoesBack) {
    ASSERT_NO_FATAL_FAILURE(startHome({}));
    MediaFilelistPageState &s = open();
    auto task = std::make_shared<DownloadTask>(QList<MediaFilelistItem>{}, 0);
    // Three kinds of job follow: J1 is the upload of the task, J2 belongs to a separate save to
    // cloud space, and J3 is known to neither.
    task->startLane(u"tf|/a.mp4"_s);
    task->jobId = u"J1"_s;
    s._task = task;
    s._cloudSaveJobKeys.insert(u"J2"_s, u"tf|/b.mp4"_s);
    int samples = 0;
    QObject::connect(&DeviceStorageApi::uploadProgressStream(), &UploadProgressChannel::received, &s,
                     [&](const UploadProgressSample &) { ++samples; });

    // Sends one status from the device and returns once its sample has come through the channel,
    // so each step is checked after its own report and not after an earlier one.
    auto report = [&](const QString &job, qint64 sent, qint64 total, qint64 kbps, qint64 progress) {
        devicesim::DeviceState &st = device().state();
        st.upJob = job;
        st.upSent = sent;
        st.upTotal = total;
        st.upKbps = kbps;
        st.upProgress = progress;
        const int seen = samples;
        ASSERT_TRUE(device().publishStatus());
        ASSERT_TRUE(waitUntil([&] { return samples > seen; }, 5'000));
    };
    struct Step {
        QString job;
        qint64 sent, total, kbps, progress;
        double taskFraction;
        std::optional<double> saveFraction;
        QString phase;
    };
    // A progress of 0 or more is taken as a percentage, so 50 gives 0.5 even with nothing sent; -1
    // makes the value come from the bytes, 700 of 1000 being 0.7. A lower value is dropped with
    // its rate: the second step reports 100 kbit/s, yet the phase shows none. The rates are 100 *
    // 1.037 = 103.7, shown as 104, and 64 * 1.037 = 66.4, shown as 66.
    const Step steps[] = {
        {u"J1"_s, 0, 1000, 0, 50, 0.5, std::nullopt, u"上传中"_s},
        {u"J1"_s, 0, 1000, 100, 30, 0.5, std::nullopt, u"上传中"_s},  // lower: ignored
        // The device reports kbit/s: 100 kbit/s and 64 kbit/s, with the
        // mobile link's TCP/IP overhead (3.7 %) added back.
        {u"J1"_s, 700, 1000, 100, -1, 0.7, std::nullopt, u"上传中 104 Kbps"_s},
        {u"J1"_s, 750, 1000, 64, -1, 0.75, std::nullopt, u"上传中 66 Kbps"_s},
        {u"J2"_s, 0, 1000, 64, 20, 0.75, 0.2, u"上传中 66 Kbps"_s},
        {u"J2"_s, 100, 1000, 64, -1, 0.75, 0.2, u"上传中 66 Kbps"_s},  // 0.1: lower, same rate
        {u"J3"_s, 0, 1000, 0, 40, 0.75, 0.2, u"上传中 66 Kbps"_s},     // remembered only
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.progress);
        ASSERT_NO_FATAL_FAILURE(report(step.job, step.sent, step.total, step.kbps, step.progress));
        EXPECT_DOUBLE_EQ(task->phaseFraction.value_or(-1), step.taskFraction);
        // The upload fills the first 0.8 of the lane, so half an upload is 0.4 of it. The reports
        // for J2 and J3 leave this value alone.
        EXPECT_DOUBLE_EQ(task->laneFraction, 0.8 * step.taskFraction);
        EXPECT_EQ(task->phase, step.phase);
        if (step.saveFraction) {
            EXPECT_DOUBLE_EQ(s._cloudSaveProgress.value(u"tf|/b.mp4"_s, -1), *step.saveFraction);
        }
    }
    EXPECT_EQ(s._cloudSaveRate.value(u"tf|/b.mp4"_s), u"66 Kbps"_s);
    // Progress of an unknown job is kept under its id in the task, 40 becoming 0.4, without
    // touching what is shown.
    EXPECT_DOUBLE_EQ(task->jobProgress.value(u"J3"_s), 0.4);
    // Drops the hand-made task before teardown; otherwise dispose() would find a download running
    // and try to cancel J1, which the cloud does not know.
    s._task.reset();
}

// The recordings tab of a device is open before the device's session has
// connected: its outline request goes out as the link comes up, and the
// outline reply, a live message of the device, ends the status handshake that
// the connect started, while the cloud's answer is still out. A file-list
// reply says nothing for the card, so the card waits for the device's own
// status; the ended handshake asks no more, and its late answer changes
// nothing. The cloud holds that answer here, so the reply comes first.
TEST_F(RecordingsE2eTest, ATabOpenedBeforeTheDeviceConnectsEndsTheHandshakeAndTheDevicesStatusConfirmsTheCard) {
    // The steps of startHome are repeated here because that function returns only after the device
    // is connected, and this test needs the screen open before that.
    QString error;
    ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) << error.toStdString();
    world.setFiles(u"tf"_s, {recent(u"2026-12-14_10-00-00"_s, u"2026-12-14 10"_s)});
    env = std::make_unique<CloudTestEnv>(world.cloudInstance());
    session = home_test::signIn(world.token(), world.phone(), {world.uid()});
    home_test::useQuietPresenceWorker(presenceContext);
    clock = std::make_unique<FakeClock>();
    const QString getStatus = u"/api/app/device/%1/get_status"_s.arg(world.uid());
    // Holds just the first status request. A second one would be answered normally, so a handshake
    // that wrongly went on would show up in the cloud's journal and could confirm the card. It is
    // set before the controller starts, which sends the request.
    world.cloud().addFault(getStatus, cloudsim::Fault::hang().count(1));
    HomePage page{.session = *session, .onLogout = []() -> QCoro::Task<> { co_return; }};
    homeState = std::make_unique<HomePageState>(page, HomeCollaborators::recording(homeJournal));
    homeState->initState();
    homeState->onFirstFrame();
    MediaFilelistPageState &s = open();
    // Makes sure of the premise: if the link were up already, the order this test is about would
    // not have been exercised.
    ASSERT_FALSE(DeviceStorageApi::appLinkUp());

    // The listing arrives over the link once it is up.
    ASSERT_TRUE(waitUntil([&] { return s._items.value(DeviceStorageSource::tf).size() == 1; }, 20'000))
        << printedLines().join(u'\n').toStdString();
    ASSERT_EQ(homeState->_devices.size(), 1);
    const QString card = homeState->_devices.front().id;
    const QString send = u"[HOME] status handshake send deviceId="_s + card;
    // The listing can arrive before the cloud has received the status request, so that request is
    // waited for before the counts are checked.
    ASSERT_TRUE(waitUntil([&] { return !world.cloud().journal(getStatus).isEmpty(); }, 20'000));
    EXPECT_EQ(printedCount(send), 1);
    EXPECT_FALSE(homeState->_handshakeIds.contains(card));
    EXPECT_TRUE(homeState->card(card)->isRegistered);
    EXPECT_FALSE(homeState->card(card)->isConnected);
    EXPECT_EQ(homeState->card(card)->cloudStatusMessage, u"云已连接，正在确认设备…"_s);
    // The two views differ on purpose: the file-list reply proves that the device is online for
    // the storage side, while the card stays unconfirmed.
    EXPECT_EQ(DeviceStorageApi::mcuOnline(world.uid()), true);

    // The held request runs out; the handshake it belonged to has ended and
    // neither asks again nor changes the card.
    clock->advance(10'000);
    ASSERT_TRUE(waitUntil([&] { return printed(u"[HOME] status handshake error deviceId="_s + card); }, 10'000));
    // Three handshake intervals pass, each with events pumped, so that a handshake still alive
    // would have sent again. The printed count and the cloud's journal both have to stay at one.
    for (int i = 0; i < 3; ++i) {
        clock->advance(HomePageState::kHandshakeEveryMs);
        pumpEvents(20);
    }
    EXPECT_EQ(printedCount(send), 1);
    EXPECT_EQ(world.cloud().journal(getStatus).size(), 1);
    EXPECT_FALSE(printed(u"[HOME] status handshake confirmed online deviceId="_s + card));
    EXPECT_FALSE(homeState->card(card)->isConnected);

    // The device's status confirms it.
    ASSERT_TRUE(world.device().publishStatus());
    ASSERT_TRUE(waitUntil([&] { return homeState->card(card)->isConnected; }, 10'000))
        << printedLines().join(u'\n').toStdString();
    EXPECT_EQ(homeState->card(card)->cloudStatusMessage, u"MQTT 已连接，当前存储设备: TF 卡"_s);
    EXPECT_TRUE(homeState->_lastStatusAt.contains(card));
    EXPECT_FALSE(homeState->_handshakeIds.contains(card));
}

}  // namespace

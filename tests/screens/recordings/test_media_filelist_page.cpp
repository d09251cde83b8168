// The recordings screen as a person sees it, over a controller whose fields
// the tests set: flat list or hours, an open hour and back, group cards,
// file tiles, the action sheet with local deletion, opening a file, and the
// screen in three languages.
#include "cloud/sentry_alerts.h"
#include "core/l10n.h"
#include "hub/device_filelist.h"
#include "hub/device_storage_api.h"
#include "hub/local_downloads.h"
#include "library/filelist_disk_cache.h"
#include "platform/url_opener.h"
#include "recordings/media_filelist_page_state.h"
#include "models/tesla_clip_name.h"
#include "screens/devices/device_card.h"
#include "screens/home/home_shell.h"
#include "screens/recordings/file_action_sheet.h"
#include "screens/recordings/media_filelist_page.h"
#include "screens/player/media_group_playback_page.h"
#include "screens/recordings/storage_entry_tile.h"
#include "screens/widgets/pull_refresh_area.h"
#include "support/fake_clock.h"
#include "support/screen_shot.h"
#include "support/task_runner.h"
#include "support/temp_home.h"
#include "support/text_fit.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString kMediaFilelistPageUid = u"0123456789ABCDEF0123456789ABCDEF"_s;
const AppLanguage kMediaFilelistPageLanguages[] = {AppLanguage::zhHans, AppLanguage::zhHant, AppLanguage::en};

MediaFilelistItem file(const QString &path, qint64 size = 3'145'728) {
    return MediaFilelistItem(DeviceStorageSource::tf, path, path.mid(path.lastIndexOf(u'/') + 1), size);
}

QList<MediaFilelistItem> recordings(int n, int hour = 10) {
    QList<MediaFilelistItem> items;
    for (int i = 0; i < n; ++i) {
        const QString stamp = u"2026-12-14_%1-%2-00"_s.arg(hour, 2, 10, QLatin1Char('0')).arg(i, 2, 10, QLatin1Char('0'));
        for (const QString &cam : {u"front"_s, u"back"_s, u"left_repeater"_s, u"right_repeater"_s})
            items.append(file(u"/TeslaCam/SentryClips/"_s + stamp + u"/"_s + stamp + u"-"_s + cam + u".mp4"_s));
    }
    return items;
}

// A download of a group that brings its front camera to this computer.
QCoro::Task<> downloadFront(std::shared_ptr<QStringList> journal, MediaClipGroup group) {
    journal->append(u"downloadGroup "_s + group.key);
    QFile f(QDir(DeviceStorageApi::localDownloadDirectory()).filePath(group.items.front().name));
    if (f.open(QIODevice::WriteOnly)) f.write("data");
    co_return;
}

class MediaFilelistPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        DeviceStorageApi::resetForTests();
        SentryAlerts::resetForTests();
        MediaFilelistPageState::resetForTests();
        FilelistDiskCache::resetForTests();
        UrlOpener::resetForTests();
        L10n::setLanguage(AppLanguage::zhHans);
    }
    void TearDown() override {
        page.reset();
        for (int i = 0; i < 40; ++i) clock.advance(1'000);
        pumpEvents(20);
        UrlOpener::resetForTests();
        DeviceStorageApi::resetForTests();
        MediaFilelistPageState::resetForTests();
        L10n::setLanguage(AppLanguage::zhHans);
    }

    MediaFilelistPage &open() {
        page = std::make_unique<MediaFilelistPage>(kMediaFilelistPageUid, DeviceStorageSource::tf, std::nullopt, true,
                                                   RecordingsCollaborators::recording(journal));
        page->resize(900, 700);
        page->show();
        pumpEvents(30);
        return *page;
    }
    // Fills the listing as a finished flat listing and shows it.
    void list(const QList<MediaFilelistItem> &items) {
        MediaFilelistPageState &s = page->state();
        s._items.insert(DeviceStorageSource::tf, items);
        s._eofBySource.insert(DeviceStorageSource::tf, true);
        s._loading = false;
        s._initialLoading = false;
        s._error.reset();
        s._updatedAt = QDateTime(QDate(2026, 12, 14), QTime(11, 0), Qt::LocalTime).toSecsSinceEpoch();
        s._totalBySource.insert(DeviceStorageSource::tf, items.size());
        page->rebuild();
        pumpEvents(10);
    }
    template <typename T> QList<T *> shown(const QString &name = {}) {
        QList<T *> out;
        for (T *w : page->findChildren<T *>(name))
            if (w->isVisibleTo(page.get())) out.append(w);
        return out;
    }
    void writeLocal(const QString &name) {
        QFile f(QDir(DeviceStorageApi::localDownloadDirectory()).filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("data");
    }

    TempHome home;
    FakeClock clock;
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    std::unique_ptr<MediaFilelistPage> page;
};

TEST_F(MediaFilelistPageTest, TwelveGroupsAreCardsThirteenAreHoursAndBackLeavesTheHour) {
    open();
    list(recordings(12));
    EXPECT_EQ(page->body(), FilelistBody::flatList);
    EXPECT_EQ(shown<QWidget>(u"groupCard"_s).size(), 12);
    EXPECT_TRUE(shown<QWidget>(u"hourRow"_s).isEmpty());

    list(recordings(13));
    EXPECT_EQ(page->body(), FilelistBody::hourList);
    ASSERT_EQ(shown<QWidget>(u"hourRow"_s).size(), 1);
    EXPECT_TRUE(shown<QWidget>(u"groupCard"_s).isEmpty());
    auto *subtitle = shown<ElidedLabel>(u"hourSubtitle"_s).front();
    EXPECT_EQ(subtitle->fullText(), u"2026-12-14  ·  52 个文件"_s);

    QTest::mouseClick(shown<QWidget>(u"hourRow"_s).front(), Qt::LeftButton);
    pumpEvents(10);
    EXPECT_EQ(page->body(), FilelistBody::openHour);
    EXPECT_EQ(shown<QWidget>(u"groupCard"_s).size(), 13);
    EXPECT_EQ(shown<ElidedLabel>(u"crumb"_s).front()->fullText(), u"2026-12-14 10:00 - 10:59"_s);
    // The system back action closes the hour, not the screen.
    EXPECT_TRUE(page->handleBack());
    EXPECT_EQ(page->body(), FilelistBody::hourList);
    EXPECT_FALSE(page->handleBack());

    // The back button of the breadcrumb does the same.
    QTest::mouseClick(shown<QWidget>(u"hourRow"_s).front(), Qt::LeftButton);
    pumpEvents(10);
    QTest::mouseClick(shown<QPushButton>(u"backToAll"_s).front(), Qt::LeftButton);
    EXPECT_EQ(page->body(), FilelistBody::hourList);
    EXPECT_FALSE(page->state()._openHour.has_value());
}

// The Sentry list marks new clips on its group cards and hour rows; they
// count as seen once the list is on screen, not while it is built hidden
// (behind the screen that opens it), and then without waiting for a rebuild.
TEST_F(MediaFilelistPageTest, NewSentryMarksCountAsSeenOnceTheListIsOnScreen) {
    const QString key = u"2026-12-14_10-00-00"_s;
    SentryState sentry;
    sentry.tab = u"device"_s;
    sentry.newCount = 1;
    sentry.newKeys = {key};
    for (const auto &[groups, mark] : {std::pair{2, u"groupNewPill"_s}, std::pair{13, u"hourNewPill"_s}}) {
        SCOPED_TRACE(mark.toStdString());
        SentryAlerts::resetForTests();
        SentryAlerts::replaceAll({{kMediaFilelistPageUid, sentry}});
        page = std::make_unique<MediaFilelistPage>(kMediaFilelistPageUid, DeviceStorageSource::tf, 4, true,
                                                   RecordingsCollaborators::recording(journal));
        page->resize(900, 700);
        list(recordings(groups));
        ASSERT_EQ(shown<QWidget>(mark).size(), 1);
        EXPECT_TRUE(SentryAlerts::_seenThisRun().isEmpty());

        page->show();
        pumpEvents(10);
        EXPECT_EQ(SentryAlerts::_seenThisRun().value(kMediaFilelistPageUid).join(u' ').toStdString(),
                  key.toStdString());
        page.reset();
        pumpEvents(10);
    }
}

TEST_F(MediaFilelistPageTest, GroupCardsUnfoldToCameraTilesAndOfferTheirDownloadedFiles) {
    open();
    const QList<MediaFilelistItem> items = recordings(2);
    writeLocal(items[0].name);
    list(items);
    QWidget *card = shown<QWidget>(u"groupCard"_s).front();
    EXPECT_EQ(card->property("groupKey").toString(), u"2026-12-14_10-00-00"_s);
    EXPECT_TRUE(card->findChildren<StorageEntryTile *>().isEmpty());
    EXPECT_EQ(card->findChild<QLabel *>(u"groupLeading"_s)->property("picture").toString(), u"tesla_sentry"_s);
    // Nothing local yet: no play or share.
    EXPECT_EQ(card->findChild<QToolButton *>(u"groupPlay"_s), nullptr);
    QToolButton *download = card->findChild<QToolButton *>(u"groupDownload"_s);
    ASSERT_NE(download, nullptr);
    EXPECT_EQ(download->toolTip(), u"下载这一组全部 4 路"_s);
    ASSERT_TRUE(download->isEnabled());
    QTest::mouseClick(download, Qt::LeftButton);
    pumpEvents(10);
    EXPECT_EQ(journal->filter(u"downloadGroup"_s), (QStringList{u"downloadGroup 2026-12-14_10-00-00"_s}));

    // Unfold: one tile per camera, named by the camera, without local buttons.
    QTest::mouseClick(card->findChild<QWidget *>(u"groupHeader"_s), Qt::LeftButton);
    pumpEvents(10);
    card = shown<QWidget>(u"groupCard"_s).front();
    EXPECT_TRUE(card->property("expanded").toBool());
    const QList<StorageEntryTile *> tiles = card->findChildren<StorageEntryTile *>();
    ASSERT_EQ(tiles.size(), 4);
    EXPECT_EQ(static_cast<ElidedLabel *>(tiles[0]->titleLabel())->fullText(), TeslaClipName::tryParse(items[0].name)->cameraLabel());

    // The downloaded flag makes the card offer play and share of one channel.
    page->state()._downloaded.insert(storageMediaKey(DeviceStorageSource::tf, items[0].path), true);
    page->rebuild();
    card = shown<QWidget>(u"groupCard"_s).front();
    ASSERT_NE(card->findChild<QToolButton *>(u"groupPlay"_s), nullptr);
    EXPECT_EQ(card->findChild<QToolButton *>(u"groupPlay"_s)->toolTip(), u"同步回放已下载的 1 路"_s);
    EXPECT_EQ(card->findChild<QToolButton *>(u"groupShare"_s)->toolTip(), u"分享已下载的 1 路"_s);
    StorageEntryTile *local = card->findChildren<StorageEntryTile *>().front();
    EXPECT_EQ(local->button(u"tilePlay"_s), nullptr);  // the card's buttons act for the group
    EXPECT_NE(local->findChild<QLabel *>(u"tileDoneIcon"_s), nullptr);

    // Playing it hands the one local camera over with the missing count.
    QPointer<MediaGroupPlaybackPage> playback;
    QObject::connect(page.get(), &MediaFilelistPage::playbackOpened, page.get(),
                     [&](MediaGroupPlaybackPage *p) { playback = p; });
    QTest::mouseClick(card->findChild<QToolButton *>(u"groupPlay"_s), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return page->ownSnackBar() && !page->ownSnackBar()->text().isEmpty(); }));
    EXPECT_EQ(page->ownSnackBar()->text(), u"有 3 路还没下载，先播已下载的 1 路"_s);
    ASSERT_TRUE(waitUntil([&] { return !playback.isNull(); }));
    EXPECT_EQ(playback->config().group.files.size(), 1);
    EXPECT_EQ(playback->config().currentKey, u"2026-12-14_10-00-00"_s);
    ASSERT_EQ(playback->config().siblings.size(), 2);
    EXPECT_EQ(playback->config().siblings[0].key, u"2026-12-14_10-01-00"_s);  // latest first
    EXPECT_FALSE(playback->config().siblings[0].downloaded);
    EXPECT_EQ(playback->config().siblings[1].subtitle, u"1/4 路 · 12.0 MB"_s);
    delete playback.data();  // closing the page ends the hand-off
    pumpEvents(10);
}

// Grouped playback from the recordings screen: refused while a live view
// runs; at the end of a recording the next later one of the hour follows when
// one of its cameras is here, else the page stays; a sibling not yet here is
// downloaded and then played; the end of the latest one refreshes the list.
TEST_F(MediaFilelistPageTest, GroupedPlaybackFollowsTheHourDownloadsASiblingAndWaitsForTheLiveView) {
    RecordingsCollaborators collab = RecordingsCollaborators::recording(journal);
    collab.downloadGroup = [j = journal](MediaFilelistPageState *, MediaClipGroup group) {
        return downloadFront(j, std::move(group));
    };
    page = std::make_unique<MediaFilelistPage>(kMediaFilelistPageUid, DeviceStorageSource::tf, std::nullopt, true,
                                               collab);
    page->resize(900, 700);
    page->show();
    pumpEvents(30);
    const QList<MediaFilelistItem> items = recordings(4);  // 10:00 to 10:03, four cameras each
    const QList<MediaClipGroup> groups = MediaClipGroup::groupAll(items);
    ASSERT_EQ(groups.size(), 4);
    const auto groupOf = [&](const QString &key) {
        for (const MediaClipGroup &g : groups)
            if (g.key == key) return g;
        return MediaClipGroup{};
    };
    // 10:00 and 10:01 have their front camera here; 10:02 and 10:03 nothing.
    for (int i : {0, 4}) {
        writeLocal(items[i].name);
        page->state()._downloaded.insert(storageMediaKey(items[i].source, items[i].path), true);
    }
    list(items);
    QPointer<MediaGroupPlaybackPage> playback;
    QObject::connect(page.get(), &MediaFilelistPage::playbackOpened, page.get(),
                     [&](MediaGroupPlaybackPage *p) { playback = p; });
    const auto refreshes = [&] { return journal->filter(u"syncCloudJobs"_s).size(); };

    // A live view runs: no playback.
    DeviceStorageApi::activeMonitorUid = kMediaFilelistPageUid;
    runTask(page->_playGroup(groupOf(u"2026-12-14_10-00-00"_s)));
    ASSERT_NE(page->ownSnackBar(), nullptr);
    EXPECT_EQ(page->ownSnackBar()->text(), u"正在播放最新视频，请先停止再回放"_s);
    pumpEvents(10);
    EXPECT_TRUE(playback.isNull());
    DeviceStorageApi::activeMonitorUid.reset();

    startDetached(page->_playGroup(groupOf(u"2026-12-14_10-00-00"_s)));
    ASSERT_TRUE(waitUntil([&] { return !playback.isNull(); }));
    const auto current = [&] { return playback->config().currentKey; };
    const auto siblingKeys = [&] {
        QStringList keys;
        for (const PlaybackSibling &s : playback->config().siblings) keys << s.key;
        return keys;
    };
    EXPECT_EQ(siblingKeys(), (QStringList{u"2026-12-14_10-03-00"_s, u"2026-12-14_10-02-00"_s,
                                          u"2026-12-14_10-01-00"_s, u"2026-12-14_10-00-00"_s}));

    // The end of 10:00: 10:01 has a camera here and follows; the list refreshes.
    int before = refreshes();
    playback->config().onFinished();
    ASSERT_TRUE(waitUntil([&] { return current() == u"2026-12-14_10-01-00"_s; }));
    ASSERT_EQ(playback->config().group.files.size(), 1);
    EXPECT_EQ(playback->config().group.files.front().second,
              QDir(DeviceStorageApi::localDownloadDirectory()).filePath(items[4].name));
    EXPECT_EQ(playback->config().title, u"2026-12-14  10:01:00"_s);
    ASSERT_TRUE(waitUntil([&] { return refreshes() > before; }));

    // The end of 10:01: nothing of 10:02 is here; the page stays, no refresh.
    before = refreshes();
    playback->config().onFinished();
    pumpEvents(50);
    EXPECT_EQ(current(), u"2026-12-14_10-01-00"_s);
    EXPECT_EQ(refreshes(), before);
    EXPECT_TRUE(journal->filter(u"downloadGroup"_s).isEmpty());

    // 10:03 is downloaded first, then played.
    playback->config().onDownloadThenPlay(u"2026-12-14_10-03-00"_s);
    ASSERT_TRUE(waitUntil([&] { return current() == u"2026-12-14_10-03-00"_s; }));
    EXPECT_EQ(journal->filter(u"downloadGroup"_s), QStringList{u"downloadGroup 2026-12-14_10-03-00"_s});
    ASSERT_EQ(playback->config().group.files.size(), 1);
    EXPECT_EQ(playback->config().group.files.front().second,
              QDir(DeviceStorageApi::localDownloadDirectory()).filePath(items[12].name));

    // The end of the latest recording of the hour: it stays, the list refreshes.
    before = refreshes();
    playback->config().onFinished();
    ASSERT_TRUE(waitUntil([&] { return refreshes() > before; }));
    EXPECT_EQ(current(), u"2026-12-14_10-03-00"_s);
    delete playback.data();
    pumpEvents(10);
}

TEST_F(MediaFilelistPageTest, TheActionSheetDeletesTheLocalCopyWithoutAQuestion) {
    open();
    const MediaFilelistItem clip = file(u"/DCIM/clip_0001.mp4"_s, 4);
    writeLocal(clip.name);
    page->state()._downloaded.insert(storageMediaKey(clip.source, clip.path), true);
    list({clip});
    StorageEntryTile *tile = shown<StorageEntryTile>().front();
    EXPECT_NE(tile->button(u"tilePlay"_s), nullptr);  // loose files offer their own buttons when local

    QPointer<FileActionSheet> sheet;
    QObject::connect(page.get(), &MediaFilelistPage::sheetOpened, page.get(), [&](FileActionSheet *s) { sheet = s; });
    QTest::mouseClick(tile, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !sheet.isNull(); }));
    EXPECT_EQ(sheet->findChild<QLabel *>(u"sheetTitle"_s)->text(), clip.name);
    EXPECT_EQ(sheet->findChild<QLabel *>(u"sheetSource"_s)->text(), u"TF卡 · 4 B"_s);
    EXPECT_EQ(sheet->findChild<QLabel *>(u"sheetHint"_s), nullptr);  // no cloud job
    EXPECT_EQ(sheet->button(FileSheetButton::Kind::download), nullptr);
    ASSERT_TRUE(sheet->button(FileSheetButton::Kind::deleteLocal)->isEnabled());
    sheet->button(FileSheetButton::Kind::deleteLocal)->click();
    const QString copy = QDir(DeviceStorageApi::localDownloadDirectory()).filePath(clip.name);
    ASSERT_TRUE(waitUntil([&] { return !QFileInfo::exists(copy); }))
        << (sheet ? "sheet still up" : "sheet closed") << " " << copy.toStdString();
    ASSERT_TRUE(waitUntil([&] { return !page->state()._downloaded.contains(storageMediaKey(clip.source, clip.path)); }));
    pumpEvents(10);
    EXPECT_TRUE(page->ownSnackBar() == nullptr || page->ownSnackBar()->text().isEmpty());
    EXPECT_TRUE(journal->filter(u"runTask"_s).isEmpty());

    // Without a local copy the sheet offers the download, which runs a task.
    tile = shown<StorageEntryTile>().front();
    QTest::mouseClick(tile, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !sheet.isNull() && sheet->button(FileSheetButton::Kind::download); }));
    EXPECT_FALSE(sheet->button(FileSheetButton::Kind::play)->isEnabled());
    sheet->button(FileSheetButton::Kind::download)->click();
    ASSERT_TRUE(waitUntil([&] { return !journal->filter(u"runTask"_s).isEmpty(); }));
    EXPECT_EQ(journal->filter(u"runTask"_s).front(), u"runTask /DCIM/clip_0001.mp4"_s);
}

TEST_F(MediaFilelistPageTest, AFileThatIsNoVideoGoesToTheDesktopAndAFailureIsShown) {
    open();
    QList<QUrl> opened;
    UrlOpener::install([&](const QUrl &url) {
        opened.append(url);
        return UrlOpenResult{false, u"no application"_s};
    });
    const QString doc = QDir(DeviceStorageApi::localDownloadDirectory()).filePath(u"notes.txt"_s);
    runTask(page->_openLocalFile(doc));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.front(), QUrl::fromLocalFile(doc));
    ASSERT_NE(page->ownSnackBar(), nullptr);
    EXPECT_EQ(page->ownSnackBar()->text(), u"打开文件失败: no application"_s);
}

TEST_F(MediaFilelistPageTest, PullToRefreshRunsTheControllersRefreshByWheelAndF5) {
    open();
    list({});
    EXPECT_EQ(page->body(), FilelistBody::noVideo);
    int started = 0;
    QObject::connect(page->pullArea(), &PullRefreshArea::refreshStarted, page.get(), [&] { ++started; });
    QWidget *viewport = page->pullArea()->scrollArea()->viewport();
    for (int i = 0; i < 3; ++i) {
        QWheelEvent wheel(QPointF(50, 50), viewport->mapToGlobal(QPointF(50, 50)), QPoint(0, 40), QPoint(0, 120),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &wheel);
    }
    EXPECT_EQ(started, 1);
    EXPECT_TRUE(page->pullArea()->refreshing());
    // The refresh waits for the device on the application clock.
    for (int i = 0; i < 80 && page->pullArea()->refreshing(); ++i) {
        clock.advance(500);
        pumpEvents(5);
    }
    EXPECT_FALSE(page->pullArea()->refreshing());
    // F5 starts it again once the first has ended.
    QTest::keyClick(page.get(), Qt::Key_F5);
    EXPECT_EQ(started, 2);
    for (int i = 0; i < 80 && page->pullArea()->refreshing(); ++i) {
        clock.advance(500);
        pumpEvents(5);
    }
}

TEST_F(MediaFilelistPageTest, TheScreenInThreeLanguages) {
    open();
    QList<MediaFilelistItem> items = recordings(13, 10);
    items += recordings(2, 9);
    writeLocal(items[0].name);
    list(items);
    page->state()._downloaded.insert(storageMediaKey(DeviceStorageSource::tf, items[0].path), true);
    for (const AppLanguage language : kMediaFilelistPageLanguages) {
        ASSERT_TRUE(renderScreen(*page, u"recordings_hours"_s, language, QSize(900, 640)));
        expectLabelsFit(*page);
    }
    page->_openHourRow(u"2026-12-14 10"_s);
    page->state()._expandedGroups.insert(u"2026-12-14_10-00-00"_s);
    for (const AppLanguage language : kMediaFilelistPageLanguages) {
        ASSERT_TRUE(renderScreen(*page, u"recordings_open_hour"_s, language, QSize(900, 640)));
        expectButtonsFit(*page);
    }
    for (const AppLanguage language : kMediaFilelistPageLanguages) {
        L10n::setLanguage(language);
        DeviceMediaAsset job;
        job.jobId = u"j"_s;
        job.status = u"uploading"_s;
        FileActionSheet sheet(FilelistView::sheetValues(items[1], job, false, true));
        ASSERT_TRUE(renderScreen(sheet, u"recordings_action_sheet"_s, language, sheet.size()));
        expectLabelsFit(sheet);
        expectButtonsFit(sheet);
    }
}

TEST_F(MediaFilelistPageTest, ANewTabListsItsFilesAlthoughTheOldPageGoesAfterItOpened) {
    // As the home screen switches tabs: the new page is made first and the
    // old one is deleted once the event that switched has been handled.
    auto older = std::make_unique<MediaFilelistPage>(kMediaFilelistPageUid, DeviceStorageSource::tf, 1, true,
                                                     RecordingsCollaborators::recording(journal));
    pumpEvents(10);
    open();
    older.reset();
    pumpEvents(10);
    ASSERT_TRUE(page->state().mounted());
    DeviceStorageApi::onFilelistOutline(kMediaFilelistPageUid, DeviceStorageSource::tf, {{u"2026-12-14_10"_s, 4, 1, 0}},
                                        4, std::nullopt);
    // The newest hour's page is asked for at once; the hours show around it.
    for (int i = 0; i < 80 && page->body() != FilelistBody::outlineHours; ++i) {
        clock.advance(500);
        pumpEvents(5);
    }
    ASSERT_EQ(page->body(), FilelistBody::outlineHours) << toString(page->body()).toStdString();
    EXPECT_EQ(shown<QWidget>(u"hourRow"_s).size(), 1);
}

}  // namespace

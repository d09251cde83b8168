// The recordings screen against the real peers: a broker, the cloud and
// device stand-ins (the device's hotspot side on loopback) and a started
// home controller beside it, on the fake clock. A person opens the
// device's Recent clips, opens an hour and downloads a group with the
// card's button; the files arrive byte for byte and the card then offers
// play and share.
#include "core/prefs.h"
#include "devices/local_device_link.h"
#include "home/home_test_support.h"
#include "hub/device_presence.h"
#include "hub/local_downloads.h"
#include "library/filelist_disk_cache.h"
#include "messaging/app_mqtt_session.h"
#include "recordings/media_filelist_page_state.h"
#include "screens/devices/device_card.h"
#include "screens/recordings/media_filelist_page.h"
#include "screens/recordings/storage_entry_tile.h"
#include "support/cloud_test_env.h"
#include "support/devicesim_fixture.h"
#include "support/fake_clock.h"
#include "support/hotspot_subnet.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <functional>
#include <memory>
#include <optional>

using namespace Qt::Literals::StringLiterals;
using devicesim::SimFile;

namespace {

const QString kRecordingsScreenE2eFolder = u"/TeslaCam/RecentClips/"_s;

QByteArray patternBytes(qint64 size, int seed) {
    QByteArray out(size, Qt::Uninitialized);
    quint32 x = quint32(seed) * 2654435761u + 7;
    for (qint64 i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = char(x >> 16);
    }
    return out;
}

QByteArray sha256(const QByteArray &bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); }

QByteArray fileSha(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return sha256(f.readAll());
}

class RecordingsScreenE2eTest : public ::testing::Test {
protected:
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        home_test::resetHomeServices();
        subnet.install();
        MediaFilelistPageState::resetForTests();
        FilelistDiskCache::resetForTests();
        LocalDeviceLink::resetForTests();
    }
    void TearDown() override {
        page.reset();
        if (homeState) homeState->dispose();
        pumpEvents(20);
        if (clock)
            for (int i = 0; i < 20; ++i) {
                clock->advance(1'000);
                pumpEvents(5);
            }
        homeState.reset();
        pumpEvents(50);
        clock.reset();
        LocalDeviceLink::resetForTests();
        MediaFilelistPageState::resetForTests();
        FilelistDiskCache::resetForTests();
        home_test::resetHomeServicesAfterTest();
    }

    // One Recent clip of the device at `stamp` from one camera: listed over
    // MQTT and served by the hotspot side.
    SimFile addClip(const QString &stamp, const QString &camera, qint64 size, int seed) {
        const QString name = stamp + u'-' + camera + u".mp4"_s;
        const QByteArray bytes = patternBytes(size, seed);
        const QString disk = sourceDir.filePath(name);
        QFile f(disk);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        shas.insert(name, sha256(bytes));
        disks.insert(name, disk);
        return SimFile{kRecordingsScreenE2eFolder + name, size, 1, stamp.left(10) + u' ' + stamp.mid(11, 2)};
    }

    // The world without the peer-to-peer feature, a signed-in home
    // controller with its device connected, its files, and the hotspot side
    // known to answer.
    void startWorld(const QList<SimFile> &files) {
        QString error;
        ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) << error.toStdString();
        cloudsim::DeviceMqtt mqtt = *world.cloud().deviceMqtt(world.uid());
        mqtt.features = QJsonObject{{u"p2p"_s, false}};
        world.cloud().bindDevice(world.phone(), world.uid(), mqtt);
        world.setFiles(u"tf"_s, files);
        for (const SimFile &file : files)
            world.hotspot().addFile(u"tf"_s, file.path, disks.value(file.path.mid(kRecordingsScreenE2eFolder.size())));
        Prefs::setString(QString::fromLatin1(LocalDeviceLink::kHotspotHostKey), world.hotspot().host());
        Prefs::setInt(QString::fromLatin1(LocalDeviceLink::kHotspotPortKey), world.hotspot().port());
        world.hotspot().info().uid = world.uid();
        env = std::make_unique<CloudTestEnv>(world.cloudInstance());
        session = home_test::signIn(world.token(), world.phone(), {world.uid()});
        home_test::useQuietPresenceWorker(presenceContext);
        clock = std::make_unique<FakeClock>();
        HomePage home{.session = *session, .onLogout = []() -> QCoro::Task<> { co_return; }};
        homeState = std::make_unique<HomePageState>(home, HomeCollaborators::recording(homeJournal));
        homeState->initState();
        homeState->onFirstFrame();
        ASSERT_TRUE(waitUntil([&] { return homeState->startedUp(); }, 20'000))
            << printedLines().join(u'\n').toStdString();
        const QString card = homeState->_devices.front().id;
        ASSERT_TRUE(waitUntil([&] { return homeState->card(card)->isConnected; }, 20'000));
        ASSERT_TRUE(waitUntil([] { return DeviceStorageApi::appLinkUp(); }, 5'000));
        ASSERT_FALSE(appP2pFeatureEnabled());
        LocalDeviceLink::notePairCode(world.uid(), world.pairCode());
        LocalDeviceLink::noteSuccess(world.uid());
    }

    // Pumps events and moves the fake clock on in small steps until `done`,
    // for at most `realMs` of real time.
    bool runUntil(const std::function<bool()> &done, int realMs = 30'000) {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > realMs) return false;
            pumpEvents(5);
            clock->advance(10);
        }
        return true;
    }

    template <typename T> QList<T *> shown(const QString &name) {
        QList<T *> out;
        for (T *w : page->findChildren<T *>(name))
            if (w->isVisibleTo(page.get())) out.append(w);
        return out;
    }
    QWidget *hourRow(const QString &hour) {
        for (QWidget *row : shown<QWidget>(u"hourRow"_s))
            if (row->property("hourKey").toString() == hour) return row;
        return nullptr;
    }
    QWidget *groupCard(const QString &key) {
        for (QWidget *card : shown<QWidget>(u"groupCard"_s))
            if (card->property("groupKey").toString() == key) return card;
        return nullptr;
    }
    QString downloaded(const QString &name) const {
        return QDir::cleanPath(home.documents() + u"/downloads/"_s + name);
    }

    TempHome home;
    HotspotSubnet subnet;  // this computer on the device's hotspot
    DeviceWorld world;
    QTemporaryDir sourceDir;
    QHash<QString, QByteArray> shas;   // file name -> sha256
    QHash<QString, QString> disks;     // file name -> its bytes on disk
    std::unique_ptr<CloudTestEnv> env;
    std::optional<AppUserSession> session;
    std::shared_ptr<QObject> presenceContext = std::make_shared<QObject>();
    std::unique_ptr<FakeClock> clock;
    std::shared_ptr<QStringList> homeJournal = std::make_shared<QStringList>();
    std::unique_ptr<HomePageState> homeState;
    std::unique_ptr<MediaFilelistPage> page;
};

TEST_F(RecordingsScreenE2eTest, OpenAnHourDownloadAGroupAndTheCardOffersPlayAndShare) {
    const QString group = u"2026-12-14_09-30-00"_s;
    QList<SimFile> files{addClip(u"2026-12-14_10-00-00"_s, u"front"_s, 40'000, 1),
                         addClip(u"2026-12-14_10-01-00"_s, u"front"_s, 40'000, 2),
                         addClip(group, u"front"_s, 120'000, 3), addClip(group, u"back"_s, 90'000, 4)};
    ASSERT_NO_FATAL_FAILURE(startWorld(files));

    // The Recent tab of the device, as the home screen makes it.
    page = std::make_unique<MediaFilelistPage>(world.uid(), DeviceStorageSource::tf, 1, true);
    page->resize(900, 700);
    page->show();
    // The outline's hours, the newest already read.
    ASSERT_TRUE(runUntil([&] {
        return page->body() == FilelistBody::hourList && hourRow(u"2026-12-14 09"_s) && hourRow(u"2026-12-14 10"_s);
    })) << toString(page->body()).toStdString() << "\n" << printedLines().join(u'\n').toStdString();

    // The older hour opens and is read from the device.
    QTest::mouseClick(hourRow(u"2026-12-14 09"_s), Qt::LeftButton);
    ASSERT_TRUE(runUntil([&] { return groupCard(group) != nullptr; }))
        << toString(page->body()).toStdString() << "\n" << printedLines().join(u'\n').toStdString();
    EXPECT_EQ(page->body(), FilelistBody::openHour);
    EXPECT_EQ(shown<QWidget>(u"groupCard"_s).size(), 1);
    QWidget *card = groupCard(group);
    EXPECT_EQ(card->findChild<QToolButton *>(u"groupPlay"_s), nullptr);
    EXPECT_EQ(card->findChild<QToolButton *>(u"groupShare"_s), nullptr);

    // The card's download button fetches both cameras over the lanes.
    QToolButton *download = card->findChild<QToolButton *>(u"groupDownload"_s);
    ASSERT_NE(download, nullptr);
    ASSERT_TRUE(download->isEnabled());
    QTest::mouseClick(download, Qt::LeftButton);
    const QStringList names{group + u"-front.mp4"_s, group + u"-back.mp4"_s};
    ASSERT_TRUE(runUntil([&] {
        QWidget *c = groupCard(group);
        return c && c->findChild<QToolButton *>(u"groupPlay"_s) && !page->state()._task;
    })) << printedLines().join(u'\n').toStdString();
    for (const QString &name : names) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(fileSha(downloaded(name)), shas.value(name));
        EXPECT_TRUE(QFileInfo::exists(DeviceStorageApi::localDownloadMetaFile(downloaded(name))));
    }
    // Both cameras came over the hotspot side.
    QStringList served;
    for (const devicesim::HotspotRequest &r : world.hotspot().journal(u"/file"_s))
        served << r.queryValue(u"path"_s).value_or(QString());
    served.removeDuplicates();
    served.sort();
    EXPECT_EQ(served, (QStringList{kRecordingsScreenE2eFolder + names[1], kRecordingsScreenE2eFolder + names[0]}));

    // The card shows the second file once the index has taken it, which may
    // be a turn of the event loop after the lane ended.
    EXPECT_TRUE(runUntil([&] {
        QWidget *c = groupCard(group);
        QToolButton *p = c ? c->findChild<QToolButton *>(u"groupPlay"_s) : nullptr;
        return p && p->toolTip() == u"同步回放已下载的 2 路"_s;
    }));
    card = groupCard(group);
    QToolButton *play = card->findChild<QToolButton *>(u"groupPlay"_s);
    QToolButton *share = card->findChild<QToolButton *>(u"groupShare"_s);
    ASSERT_NE(play, nullptr);
    ASSERT_NE(share, nullptr);
    EXPECT_TRUE(play->isEnabled());
    EXPECT_TRUE(share->isEnabled());
    EXPECT_EQ(play->toolTip(), u"同步回放已下载的 2 路"_s);
    EXPECT_EQ(share->toolTip(), u"分享已下载的 2 路"_s);
    // The other hour's clips stayed on the device.
    EXPECT_FALSE(QFileInfo::exists(downloaded(u"2026-12-14_10-00-00-front.mp4"_s)));
}

}  // namespace

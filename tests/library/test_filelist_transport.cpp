// File-list requests end to end, over each transport the hub picks in turn:
// the device's hotspot (its HTTP stand-in on loopback), the MQTT command on
// the device session's own link (real broker, cloud and device stand-ins),
// and the presence frame when that link is down. The device lists the same
// recordings on every transport.

#include "cloud/app_auth_api.h"
#include "core/error_guard.h"
#include "core/log_buffer.h"
#include "core/prefs.h"
#include "devices/local_device_link.h"
#include "hub/device_filelist.h"
#include "hub/device_presence.h"
#include "hub/device_storage_api.h"
#include "library/filelist_disk_cache.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/app_presence_heartbeat.h"
#include "support/hotspot_subnet.h"
#include "support/cloud_test_env.h"
#include "support/devicesim_fixture.h"
#include "support/mosquitto_fixture.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QPointer>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// The tests rely on order and count: indexes 0 to 4 are clips of one hour, and index 5 is the
// single event clip of the next hour. Adding or moving an entry changes what each page and outline
// is expected to hold.
QList<devicesim::SimFile> recordings() {
    QList<devicesim::SimFile> files;
    // Minutes and sizes follow i, so the names run from 10-00-00 to 10-04-00 and no two entries
    // are alike.
    for (int i = 0; i < 5; ++i)
        files.append({u"TeslaCam/RecentClips/2026-12-14_10-0%1-00-front.mp4"_s.arg(i), 1'000'000 + i, 1,
                      u"2026-12-14 10"_s});
    files.append({u"TeslaCam/SentryClips/2026-12-14_11-20-00/back.mp4"_s, 2'500'000, 4, u"2026-12-14 11"_s});
    return files;
}

// Paths as the client keeps them.
QStringList normalized(const QStringList &paths) {
    QStringList out;
    for (const QString &p : paths) out << normalizeStoragePath(p);
    return out;
}

}  // namespace

// Readable failures.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QStringList &list, std::ostream *os) {
    *os << '[' << list.join(u", "_s).toStdString() << ']';
}
// GoogleTest finds PrintTo through the namespace of the argument's type. The overload above
// therefore sits in Qt's namespace, and would not be found inside the anonymous one.
QT_END_NAMESPACE

namespace {

// Keeps the order of the items, so a comparison with expected paths also checks the order within a
// page.
QStringList pathsOf(const QList<MediaFilelistItem> &items) {
    QStringList out;
    for (const MediaFilelistItem &i : items) out << i.path;
    return out;
}

// Gives each test a running device world, a signed-in user and a connected MQTT session. The
// hotspot's address is known from the start, but the link is unconfirmed until confirmHotspot()
// runs, so a test that skips that call exercises the MQTT side.
class FilelistTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        RAVO_REQUIRE_MOSQUITTO();
        // These states are static and outlive a test, so they are emptied before the world starts.
        // The log is included because the tests search it for lines that an earlier test could
        // also have written.
        LogBuffer::resetForTests();
        resetAppMqttSessionForTests();
        AppAuthApi::resetForTests();
        DeviceStorageApi::resetForTests();
        QString error;
        ASSERT_TRUE(world.start(/*tls=*/false, &error, /*heartbeatMs=*/0)) << error.toStdString();
        env = std::make_unique<CloudTestEnv>(world.cloudInstance());
        AppAuthApi::setCurrent(AppUserSession(world.token(), world.phone(), world.phone(), u"user"_s, {world.uid()},
                                              AppMembership::defaults()));
        Prefs::setString(QString::fromLatin1(LocalDeviceLink::kHotspotHostKey), world.hotspot().host());
        Prefs::setInt(QString::fromLatin1(LocalDeviceLink::kHotspotPortKey), world.hotspot().port());
        world.setFiles(u"tf"_s, recordings());
        // Only the first two recordings, so a reply for the wrong source differs in length as well
        // as in name.
        world.setFiles(u"usb"_s, recordings().mid(0, 2));
        // With four per page, the six tf files split into page 0 with indexes 0 to 3 and page 1
        // with indexes 4 and 5, which is the last. The two usb files fit on page 0.
        world.setPageSize(4);

        // The callback keeps a pointer to this fixture, so the session must be gone before the
        // fixture is destroyed. TearDown deletes it for that reason.
        session = createAppMqttSession(world.uid(), [this](const AppDeviceCloudEvent &e) { onEvent(e); }, [] {});
        // The hub sends its file-list commands through the session registered for the uid. Without
        // this a request would not find the command channel.
        DeviceStorageApi::registerMqttSession(world.uid(), session);
        const AppMqttStatus status = runTask(session->connect(), 20'000);
        ASSERT_TRUE(status.connected) << status.message.toStdString();
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped at a failed assertion, and the session may not
        // exist then.
        if (session) {
            runTask(session->disconnect(true));
            // QPointer observes the session without owning it, so it has to be deleted by hand,
            // after the disconnect has finished.
            delete session.data();
        }
        AppPresenceHeartbeat::resetForTests();
        DeviceStorageApi::resetForTests();
        AppAuthApi::resetForTests();
        resetAppMqttSessionForTests();
        FilelistDiskCache::resetForTests();
    }

    // What the home screen's handler does with file-list replies: own ones
    // are stored, other terminals' are dropped.
    void onEvent(const AppDeviceCloudEvent &e) {
        if (e.type != AppDeviceCloudEventType::filelistPage || !e.files) return;
        // Counted before the ownership check, so a test that expects 0 also rules out pages meant
        // for other terminals.
        ++mqttPages;
        if (!DeviceStorageApi::isOwnFilelistReq(e.req_id)) return;
        // A reply that leaves fields out is taken as a complete listing: three files with no other
        // field become page 0 of a total of 3, with the end reached.
        DeviceStorageApi::noteFilelistPage(world.uid(), parseDeviceStorageSource(e.source), *e.files,
                                           e.total_files.value_or(e.files->size()), e.page.value_or(0),
                                           e.eof.value_or(true));
    }

    // The hotspot link confirmed the way the app confirms it: a pair code
    // held and a probe that finds the device.
    void confirmHotspot() {
        // The code has to be held before the probe, because a device without one is found but not
        // made the active link.
        LocalDeviceLink::notePairCode(world.uid(), world.pairCode());
        // Assertions in a helper end only the helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_EQ(runTask(LocalDeviceLink::probe()), std::optional<QString>(world.uid()));
        ASSERT_TRUE(runTask(LocalDeviceLink::ready(world.uid())));
    }

    // Picks the file-list commands out of everything on the command topic. Requests that travel in
    // a presence frame do not appear here, but they do in the device's filelistRequests().
    QList<devicesim::ReceivedMessage> filelistCommands() {
        QList<devicesim::ReceivedMessage> out;
        for (const devicesim::ReceivedMessage &m : world.device().journal(u"cmd"_s))
            if (m.json().value(u"cmd"_s).toString() == u"filelist") out << m;
        return out;
    }

    // Waits up to 15 s and returns the page, whichever transport brought it.
    MediaFilelistResult fetch(qint64 page, DeviceStorageSource source) {
        return runTask(DeviceStorageApi::fetchMediaFilelist(world.uid(), true, page, source), 15'000);
    }

    TempHome home;
    HotspotSubnet subnet;  // this computer on the device's hotspot
    DeviceWorld world;
    std::unique_ptr<CloudTestEnv> env;
    // Turns null by itself if the session is deleted elsewhere, which keeps the check in TearDown
    // valid.
    QPointer<AppMqttSession> session;
    int mqttPages = 0;
};

}  // namespace

TEST_F(FilelistTransportTest, AHotspotThatAnswersServesThePageAndNothingGoesOverMqtt) {
    ASSERT_NO_FATAL_FAILURE(confirmHotspot());
    // Whatever the device received during setup is forgotten, so the empty lists checked at the
    // end speak for this test's requests alone.
    world.device().clearJournal();

    const MediaFilelistResult page = fetch(1, DeviceStorageSource::tf);
    // Page 1 starts after the first four files, so it holds indexes 4 and 5 of six and is the last
    // page.
    EXPECT_EQ(pathsOf(page.items), normalized({recordings()[4].path, recordings()[5].path}));
    EXPECT_EQ(page.totalFiles, 6);
    EXPECT_EQ(page.eof, true);
    ASSERT_TRUE(DeviceStorageApi::lastFilelistPage(world.uid()).has_value());
    EXPECT_EQ(DeviceStorageApi::lastFilelistPage(world.uid())->page, 1);

    // An outline over the hotspot lands in the outline cache.
    ASSERT_TRUE(runTask(DeviceStorageApi::requestFilelistPage(world.uid(), DeviceStorageSource::usb, -3, true)));
    const std::optional<QList<TeslaOutlineRow>> outline =
        DeviceStorageApi::cachedFilelistOutline(world.uid(), DeviceStorageSource::usb, 1);
    ASSERT_TRUE(outline.has_value());
    // Both usb files belong to the hour "2026-12-14 10", and together they make up one row.
    EXPECT_EQ(outline->size(), 1);

    // The filter on the path leaves out the probe's own request, so one entry remains for the page
    // and one for the outline.
    const QList<devicesim::HotspotRequest> asked = world.hotspot().journal(u"/api/filelist"_s);
    ASSERT_EQ(asked.size(), 2);
    EXPECT_EQ(asked[0].query, (devicesim::HotspotQueryList{{u"source"_s, u"tf"_s}, {u"page"_s, u"1"_s}}));
    EXPECT_EQ(asked[0].header("X-Local-Token"), world.pairCode().toUtf8());
    EXPECT_EQ(asked[1].query, (devicesim::HotspotQueryList{{u"source"_s, u"usb"_s}, {u"page"_s, u"-3"_s}}));
    EXPECT_TRUE(printed(u"[APP-FLIST] 热点直取 page=1 src=tf "_s));

    pumpEvents(300);  // anything the hub might still have sent arrives by now
    EXPECT_TRUE(filelistCommands().isEmpty());
    EXPECT_TRUE(world.device().filelistRequests().isEmpty());
    EXPECT_EQ(mqttPages, 0);
    EXPECT_EQ(LocalDeviceLink::activeUid(), std::optional<QString>(world.uid()));
}

TEST_F(FilelistTransportTest, AHotspotThatFailsLeavesTheRequestToTheMqttCommand) {
    struct Case {
        const char *name;
        std::optional<devicesim::CannedReply> reply;  // none: the device refuses our pair code
        bool unpaired;                                 // the device then needs pairing
        bool linkDropped;                              // the hotspot rests for its back-off
        const char *line;
    };
    // A refused code marks the device unpaired and drops the link. A 200 reply with an unusable
    // body drops the link without marking the device.
    const QList<Case> cases{
        {"pair code refused", std::nullopt, true, true, "原因=filelist HTTP 403 "},
        {"device error", devicesim::CannedReply{500, "{}"}, false, false,
         "[APP-FLIST] 热点直取 page=0 HTTP 500,这次退回 MQTT"},
        {"not a file-list message", devicesim::CannedReply{200, "[1]"}, false, true, "原因=filelist "},
        {"page without files", devicesim::CannedReply{200, R"({"msg_type":"filelist_page","page":0})"}, false, true,
         "原因=filelist 回包无 files"},
    };
    // The hotspot's answer, for the comparison with what MQTT brings.
    ASSERT_NO_FATAL_FAILURE(confirmHotspot());
    // Taken while the hotspot still works. The size check below makes sure the later comparisons
    // are not between two empty lists.
    const QStringList overHotspot = pathsOf(fetch(0, DeviceStorageSource::tf).items);
    ASSERT_EQ(overHotspot.size(), 4);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogBuffer::resetForTests();
        LocalDeviceLink::resetForTests();  // the previous case's back-off
        world.hotspot().setPairCode(world.pairCode());
        LocalDeviceLink::notePairCode(world.uid(), world.pairCode());
        // Makes the link active without sending a probe, so the fetch below goes to the hotspot
        // first.
        LocalDeviceLink::noteSuccess(world.uid());
        if (c.reply)
            world.hotspot().queueReply(u"/api/filelist"_s, *c.reply);
        else
            world.hotspot().setPairCode(u"another"_s);
        world.device().clearJournal();
        // The hotspot's journal grows over all cases, so each case compares with the count it
        // started from.
        const qsizetype hotspotAsked = world.hotspot().journal(u"/api/filelist"_s).size();

        const MediaFilelistResult page = fetch(0, DeviceStorageSource::tf);
        // Exactly one more: the hotspot is asked once, and after its failure the request goes to
        // MQTT without a second try.
        EXPECT_EQ(world.hotspot().journal(u"/api/filelist"_s).size(), hotspotAsked + 1);
        EXPECT_EQ(pathsOf(page.items), overHotspot) << "the same recordings over MQTT";
        const QList<devicesim::ReceivedMessage> commands = filelistCommands();
        ASSERT_EQ(commands.size(), 1);
        const QJsonObject command = commands[0].json();
        EXPECT_TRUE(command.value(u"req_id"_s).toString().startsWith(DeviceStorageApi::_filelistReqPrefix()))
            << commands[0].payload.toStdString();
        // The id stays open after its page has arrived, so it can still be compared with the
        // command that carried it.
        EXPECT_EQ(command.value(u"req_id"_s).toString(), DeviceStorageApi::openFilelistReqId(world.uid()));
        // The default of -1 tells a missing page field from page 0, which is the value expected
        // here.
        EXPECT_EQ(command.value(u"page"_s).toInt(-1), 0);
        EXPECT_EQ(command.value(u"source"_s).toString(), u"tf"_s);
        EXPECT_EQ(LocalDeviceLink::unpaired(world.uid()), c.unpaired);
        EXPECT_TRUE(printed(QString::fromUtf8(c.line))) << printedLines().join(u'\n').toStdString();
        // A dropped link is not tried again until its back-off has passed;
        // a device error alone leaves it standing.
        EXPECT_EQ(runTask(LocalDeviceLink::ready(world.uid())), !c.linkDropped);
    }
}

TEST_F(FilelistTransportTest, WithTheSessionsOwnLinkDownTheRequestRidesThePresenceFrame) {
    // The presence worker has its link up once the device has its first frame.
    ASSERT_TRUE(world.device().waitForKind(u"app_presence"_s, 8'000).has_value());
    ASSERT_TRUE(runTask(DeviceStorageApi::pingPresence(world.uid(), true)));
    runTask(session->disconnect(false));  // the session's link only; presence stays
    ASSERT_FALSE(session->isConnected());
    // Removes earlier traffic, so that the request found below was sent after the session's link
    // went down.
    world.device().clearJournal();

    // Succeeds although the command channel is down, since handing the request to the presence
    // frame counts as sending it.
    ASSERT_TRUE(runTask(DeviceStorageApi::requestFilelistPage(world.uid(), DeviceStorageSource::usb, 0, true)));
    // A missing id becomes an empty string, which fails the prefix check below instead of reading
    // an empty optional.
    const QString id = DeviceStorageApi::openFilelistReqId(world.uid()).value_or(QString());
    ASSERT_TRUE(id.startsWith(DeviceStorageApi::_filelistReqPrefix())) << id.toStdString();
    // The request leaves with a presence frame and not within the call above, so the test has to
    // wait for it.
    ASSERT_TRUE(waitUntil([&] { return !world.device().filelistRequests().isEmpty(); }, 8'000));
    const devicesim::FilelistRequest seen = world.device().filelistRequests().back();
    EXPECT_TRUE(seen.viaPresence);
    EXPECT_EQ(seen.reqId, id);
    EXPECT_EQ(seen.source, u"usb"_s);
    EXPECT_EQ(seen.page, 0);
    EXPECT_TRUE(filelistCommands().isEmpty());
    EXPECT_TRUE(printed(u"[APP-FLIST] 命令通道未就绪("_s)) << printedLines().join(u'\n').toStdString();
    // The frame carries the same id that the hub holds open, which is what lets the reply be
    // recognized as its own.
    EXPECT_EQ(world.device().lastPresence().value(u"filelist_req_id"_s).toString(), id);
}

TEST_F(FilelistTransportTest, AReconnectAsksForTheSamePageUnderANewId) {
    ASSERT_TRUE(runTask(DeviceStorageApi::requestFilelistPage(world.uid(), DeviceStorageSource::usb, 0, true)));
    // The page arrives through onEvent(), which stores it once the id has proved to be one of
    // ours.
    ASSERT_TRUE(waitUntil([&] { return DeviceStorageApi::lastFilelistPage(world.uid()).has_value(); }, 8'000));
    // Read before the reconnect, which replaces the open id.
    const QString first = DeviceStorageApi::openFilelistReqId(world.uid()).value_or(QString());
    EXPECT_EQ(pathsOf(DeviceStorageApi::lastFilelistPage(world.uid())->items),
              normalized({recordings()[0].path, recordings()[1].path}));

    DeviceStorageApi::notifyMqttReconnected(world.uid());
    // The last page is dropped at once, so a waiting fetch sees only the new reply.
    EXPECT_FALSE(DeviceStorageApi::lastFilelistPage(world.uid()).has_value());
    // The journal is not cleared in this test, so index 0 is the original command and index 1 the
    // repeated one.
    ASSERT_TRUE(waitUntil([&] { return filelistCommands().size() == 2; }, 8'000));
    const QJsonObject again = filelistCommands()[1].json();
    const QString second = again.value(u"req_id"_s).toString();
    EXPECT_NE(second, first);
    EXPECT_TRUE(second.startsWith(DeviceStorageApi::_filelistReqPrefix())) << second.toStdString();
    // The id ends in the source it was made for, so the repeat shows that it kept usb and did not
    // fall back to another source.
    EXPECT_TRUE(second.endsWith(u"_usb"_s)) << second.toStdString();
    EXPECT_EQ(again.value(u"page"_s).toInt(-1), 0);
    EXPECT_EQ(again.value(u"source"_s).toString(), u"usb"_s);
    // The repeated request has become the open one, in place of the first.
    EXPECT_EQ(DeviceStorageApi::openFilelistReqId(world.uid()), std::optional<QString>(second));
    ASSERT_TRUE(waitUntil([&] { return DeviceStorageApi::lastFilelistPage(world.uid()).has_value(); }, 8'000));
    EXPECT_EQ(DeviceStorageApi::lastFilelistPage(world.uid())->source, DeviceStorageSource::usb);
    EXPECT_TRUE(printed(u"[APP-FLIST] mqtt reconnected, re-request filelist uid="_s + world.uid() + u" page=0"_s));
}

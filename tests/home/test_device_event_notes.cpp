// What the home controller's device-message handler hands to the service
// hub's caches from a status report: upload progress, Wi-Fi and backup, the
// car's live state, signal, busy and the resource owners, and the card's
// storage warning. Messages are parsed from the JSON a device sends and
// handed to the handler directly.

#include "core/app_clock.h"
#include "core/error_guard.h"
#include "core/log_buffer.h"
#include "devices/local_device_link.h"
#include "home/home_page_state.h"
#include "hub/device_health_state.h"
#include "hub/device_live_state.h"
#include "hub/device_storage_api.h"
#include "models/app_settings_store.h"
#include "home_test_support.h"
#include "messaging/app_mqtt_session.h"
#include "messaging/app_presence_heartbeat.h"
#include "messaging/device_cloud_event.h"
#include "support/fake_clock.h"
#include "support/home_page_access.h"
#include "support/json_fixture.h"
#include "support/printed_lines.h"
#include "support/task_runner.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// The bound card and the payloads of status() both carry this number: the handler takes such a
// report as the card's own, and the hub's notes are then looked up under it.
const QString kDeviceEventNotesUid = u"00112233445566778899AABBCCDDEEFF"_s;
const QString kStatusTopic = u"devices/dev42/up/status"_s;

// Runs the text through the app's own parser together with topic and retained flag. A refused
// fixture is recorded with ADD_FAILURE, which unlike ASSERT works in a function that returns a
// value; the test then goes on with an empty event.
AppDeviceCloudEvent parsed(const QString &payload, const QString &topic, bool retained) {
    const AppDeviceCloudParseResult r = parseAppDeviceCloudEvent(payload, topic, retained);
    if (!r.event) {
        ADD_FAILURE() << "fixture refused: " << payload.toStdString() << " " << r.rejection.toStdString();
        return AppDeviceCloudEvent{};
    }
    return *r.event;
}

// A status report (versions make it one), of kDeviceEventNotesUid unless told otherwise.
QString status(const QString &members = {}, bool withUid = true) {
    QString s = u"{\"mcu_version\":\"1.8.0\""_s;
    if (withUid) s += u",\"uid\":\"%1\""_s.arg(kDeviceEventNotesUid);
    if (!members.isEmpty()) s += u","_s + members;
    return s + u"}"_s;
}

// Keeps "no entry" apart from an entry that holds a default. QHash::value() would give 0 both for
// a missing owner and for a reported "live_owner":0, and the rows below tell these two apart.
template <typename K, typename V>
std::optional<V> valueOf(const QHash<K, V> &hash, const K &key) {
    const auto it = hash.constFind(key);
    if (it == hash.constEnd()) return std::nullopt;
    return *it;
}

// Everything the hub notes of a status, as the hub holds it afterwards.
struct HubNotes {
    QList<UploadProgressSample> uploads{};
    // Known without a wifi value is a state of its own: a report came and carried no Wi-Fi part.
    // Without this flag it would look the same as having heard nothing.
    bool wifiKnown = false;
    std::optional<AppWifiStatus> wifi{};
    std::optional<AppBackupStatus> backup{};
    std::optional<QString> teslaSt{};
    std::optional<QStringList> teslaCams{};
    std::optional<QString> teslaClip{};
    std::optional<qint64> csq{};
    // One value for the whole hub, not kept per device, whereas cardBusy is looked up by card id
    // in the page state. The two part when a report names no device.
    std::optional<bool> hubBusy{};
    std::optional<bool> cardBusy{};
    std::optional<qint64> liveOwner{};
    std::optional<qint64> dlOwner{};
};

// The bytes made by toUtf8() live until the end of the full expression, which keeps the pointer
// valid while json() and fromJson() run.
AppWifiStatus wifiOf(const QString &text) { return AppWifiStatus::fromJson(json(text.toUtf8().constData())); }
AppBackupStatus backupOf(const QString &text) { return AppBackupStatus::fromJson(json(text.toUtf8().constData())); }

// Each test gets a page state with one bound card, fed through handle(). notesNow() gathers what
// the hub, the page state and the listener hold afterwards, and expectNotes() compares that with
// the expected notes.
class HomeDeviceEventNotesTest : public ::testing::Test {
protected:
    // The reset comes first because the hub's notes are static and would carry over from an
    // earlier test. The card's id is kept because the busy flag, session numbers and seqs are
    // filed under it in the page state.
    void SetUp() override {
        home_test::resetHomeServices();
        state = std::make_unique<HomePageState>(
            HomePage{.session = home_test::offlineSession()},
            HomeCollaborators::recording(journal));
        state->initState();
        cardId = state->_addBoundDevice(kDeviceEventNotesUid, u"车一"_s);
        // The hub's channel outlives every test; the listener goes with it.
        QObject::connect(&DeviceStorageApi::uploadProgressStream(), &UploadProgressChannel::received, &listener,
                         [this](const UploadProgressSample &s) { uploads.append(s); });
    }
    // Order matters: the screen is disposed and freed before the clock moves 10 seconds, so work
    // still waiting on that clock wakes to a closed screen. The services are reset last, once the
    // page can no longer write to them.
    void TearDown() override {
        if (state) state->dispose();
        state.reset();
        clock.advance(10'000);
        pumpEvents(20);
        // deleteLater() leaves objects alive until a DeferredDelete event is delivered; sending
        // these by hand frees them before the services are reset.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        home_test::resetHomeServicesAfterTest();
    }

    void handle(const QString &payload, const QString &topic = kStatusTopic, bool retained = false) {
        HomeDeviceEventsAccess::handle(*state, cardId, parsed(payload, topic, retained));
    }
    DeviceItem cardNow() const { return state->card(cardId).value_or(DeviceItem{}); }

    HubNotes notesNow() const {
        return HubNotes{
            .uploads = uploads,
            .wifiKnown = DeviceStorageApi::wifiStatusKnown(kDeviceEventNotesUid),
            .wifi = DeviceStorageApi::lastWifiStatus(kDeviceEventNotesUid),
            .backup = DeviceStorageApi::lastBackupStatus(kDeviceEventNotesUid),
            .teslaSt = valueOf(DeviceStorageApi::lastTeslaLiveSt, kDeviceEventNotesUid),
            .teslaCams = valueOf(DeviceStorageApi::lastTeslaLiveCams, kDeviceEventNotesUid),
            .teslaClip = valueOf(DeviceStorageApi::lastTeslaLiveClipName, kDeviceEventNotesUid),
            .csq = DeviceStorageApi::lastCsq(kDeviceEventNotesUid),
            .hubBusy = DeviceStorageApi::lastMcuBusy,
            .cardBusy = valueOf(state->_deviceBusy, cardId),
            .liveOwner = valueOf(DeviceStorageApi::liveOwnerByUid, kDeviceEventNotesUid),
            .dlOwner = valueOf(DeviceStorageApi::dlOwnerByUid, kDeviceEventNotesUid),
        };
    }

    // Compares member by member so that a failure names the note that differs. Samples and
    // statuses go through EXPECT_TRUE on ==, which prints just true or false, hence the separate
    // size and has_value() checks and the st text in the message.
    void expectNotes(const HubNotes &want) const {
        const HubNotes got = notesNow();
        EXPECT_EQ(got.uploads.size(), want.uploads.size());
        EXPECT_TRUE(got.uploads == want.uploads);
        EXPECT_EQ(got.wifiKnown, want.wifiKnown);
        EXPECT_EQ(got.wifi.has_value(), want.wifi.has_value());
        EXPECT_TRUE(got.wifi == want.wifi) << "wifi st=" << (got.wifi ? got.wifi->st.toStdString() : "none");
        EXPECT_EQ(got.backup.has_value(), want.backup.has_value());
        EXPECT_TRUE(got.backup == want.backup) << "bk st=" << (got.backup ? got.backup->st.toStdString() : "none");
        EXPECT_EQ(got.teslaSt, want.teslaSt);
        EXPECT_EQ(got.teslaCams, want.teslaCams);
        EXPECT_EQ(got.teslaClip, want.teslaClip);
        EXPECT_EQ(got.csq, want.csq);
        EXPECT_EQ(got.hubBusy, want.hubBusy);
        EXPECT_EQ(got.cardBusy, want.cardBusy);
        EXPECT_EQ(got.liveOwner, want.liveOwner);
        EXPECT_EQ(got.dlOwner, want.dlOwner);
    }

    TempHome home;
    FakeClock clock;
    std::shared_ptr<QStringList> journal = std::make_shared<QStringList>();
    std::unique_ptr<HomePageState> state;
    QString cardId;
    QObject listener;
    QList<UploadProgressSample> uploads;
};

// ---- the hub notes of a status ----------------------------------------------------------

// Each row starts from a device whose live numbered status already filled
// every note, and says what its message changes of them.
TEST_F(HomeDeviceEventNotesTest, AStatusFeedsTheHubNotesItCarriesAndOnlyALiveNumberedOneReportsWifiAndBackup) {
    const QString primeWifi = u"{\"en\":true,\"st\":\"ap_up\",\"ssid\":\"car-1\",\"ch\":6,\"sta\":1}"_s;
    const QString primeBk = u"{\"on\":true,\"st\":\"idle\",\"q\":0,\"n\":12}"_s;
    // Live, numbered and on the status topic: the conditions under which Wi-Fi and backup are
    // taken too. arg(primeWifi, primeBk) fills both markers in one pass, so nothing inside the
    // first text is replaced by the second.
    const QString prime = status(u"\"mcu_session_id\":3,\"seq\":1,\"monitor_state\":\"idle\",\"csq\":20,"
                                 "\"tl_st\":\"run\",\"tl_cm\":1,\"tl_name\":\"a.mp4\","
                                 "\"live_owner\":5,\"dl_owner\":6,\"wifi\":%1,\"bk\":%2"_s.arg(primeWifi, primeBk));
    // "tl_cm":1 has the lowest bit set and names the front camera. An idle picture state without
    // an upload job makes both busy flags false rather than leaving them unset.
    const HubNotes primed{.wifiKnown = true,
                          .wifi = wifiOf(primeWifi),
                          .backup = backupOf(primeBk),
                          .teslaSt = u"run"_s,
                          .teslaCams = QStringList{u"front"_s},
                          .teslaClip = u"a.mp4"_s,
                          .csq = 20,
                          .hubBusy = false,
                          .cardBusy = false,
                          .liveOwner = 5,
                          .dlOwner = 6};

    // Differs from the prime in each member they share and drops others, such as the ssid, so a
    // status merged into the old one would not equal the expected one.
    const QString newWifi = u"{\"en\":false,\"st\":\"off\",\"sta\":0,\"pol\":2}"_s;
    const QString newBk = u"{\"on\":false,\"st\":\"paused\",\"why\":\"full\",\"q\":4,\"fmb\":10}"_s;
    // What a message leaves out appears as 0 for sent, total and rate but as -1 for progress,
    // because 0 percent is a real value. The time is read when change() runs; the clock is not
    // advanced in this test, so it matches the time of handling.
    const auto upload = [](QString job, qint64 sent, qint64 total, qint64 rate, qint64 progress) {
        return UploadProgressSample{std::move(job), sent, total, rate, progress, AppClock::nowMs()};
    };

    // change edits a copy of the primed notes, so a row states just its differences, and a note
    // that moves without being named there fails the row.
    struct Row {
        const char *name;
        QString payload;
        std::function<void(HubNotes &)> change;
        bool retained = false;
        QString topic = kStatusTopic;
    };
    const std::vector<Row> rows = {
        {"a live numbered status reports Wi-Fi and backup anew",
         status(u"\"seq\":2,\"wifi\":%1,\"bk\":%2"_s.arg(newWifi, newBk)),
         [&](HubNotes &n) {
             n.wifi = wifiOf(newWifi);
             n.backup = backupOf(newBk);
         }},
        {"a live numbered status without them says they are gone", status(u"\"seq\":2"_s),
         [](HubNotes &n) {
             // Absence speaks in a live numbered status: both notes are emptied. wifiKnown stays
             // true, since the hub has now heard that there is none.
             n.wifi.reset();
             n.backup.reset();
         }},
        {"a report without seq leaves them", status(u"\"wifi\":%1,\"bk\":%2"_s.arg(newWifi, newBk)),
         [](HubNotes &) {}},
        {"a numbered report on another topic leaves them",
         status(u"\"seq\":2,\"wifi\":%1,\"bk\":%2"_s.arg(newWifi, newBk)), [](HubNotes &) {}, false,
         u"devices/dev42/up/event"_s},
        {"a report that names no device still reports Wi-Fi, backup and uploads, and nothing of the live view",
         status(u"\"seq\":2,\"wifi\":%1,\"bk\":%2,\"csq\":3,\"tl_st\":\"x\",\"tl_cm\":2,\"tl_name\":\"z.mp4\","
                "\"live_owner\":9,\"monitor_state\":\"live\",\"up_job\":\"j5\",\"up_progress\":40"_s.arg(newWifi,
                                                                                                        newBk),
                /*withUid=*/false),
         [&](HubNotes &n) {
             // Of this payload the hub takes Wi-Fi, backup and the upload. csq 3, the car's texts
             // and live_owner 9 are passed over, so the signal stays 20 and the owner 5.
             n.wifi = wifiOf(newWifi);
             n.backup = backupOf(newBk);
             n.uploads = {upload(u"j5"_s, 0, 0, 0, 40)};
             n.cardBusy = true;  // the card's own flag; the hub hears nothing
         }},
        // A retained report is the broker's memory of an earlier run: the
        // live-only notes stay, the rest of what it says is taken.
        {"a retained numbered status reports neither Wi-Fi, backup nor busy",
         status(u"\"seq\":2,\"wifi\":%1,\"bk\":%2,\"monitor_state\":\"live\",\"csq\":30,"
                "\"up_job\":\"j9\",\"up_total\":100"_s.arg(newWifi, newBk)),
         [&](HubNotes &n) {
             // csq goes from 20 to 30 although the report is retained, while
             // "monitor_state":"live" raises neither busy flag. The total of 100 is enough for a
             // sample; its progress stays -1.
             n.csq = 30;
             n.uploads = {upload(u"j9"_s, 0, 100, 0, -1)};
         },
         true},
        {"an upload with a total", status(u"\"up_job\":\"j1\",\"up_sent\":10,\"up_total\":100,\"up_kbps\":8"_s),
         [&](HubNotes &n) {
             n.uploads = {upload(u"j1"_s, 10, 100, 8, -1)};
             n.hubBusy = n.cardBusy = true;
         }},
        {"an upload at 0 percent without a total", status(u"\"up_job\":\"j2\",\"up_progress\":0"_s),
         [&](HubNotes &n) {
             // A progress of 0 counts because the key is there. Testing for a value above 0 would
             // lose the first sample of an upload that has no total.
             n.uploads = {upload(u"j2"_s, 0, 0, 0, 0)};
             n.hubBusy = n.cardBusy = true;
         }},
        {"an upload job with neither total nor progress is busy but no sample",
         status(u"\"up_job\":\"j3\",\"up_sent\":5"_s), [](HubNotes &n) { n.hubBusy = n.cardBusy = true; }},
        {"an empty upload job is no upload", status(u"\"up_job\":\"\",\"up_total\":100,\"up_progress\":50"_s),
         [](HubNotes &) {}},
        {"a live picture state other than idle is busy", status(u"\"monitor_state\":\"live\""_s),
         [](HubNotes &n) { n.hubBusy = n.cardBusy = true; }},
        {"the car's live state, cameras and clip",
         status(u"\"tl_st\":\"streaming\",\"tl_cm\":5,\"tl_name\":\"b.mp4\""_s),
         [](HubNotes &n) {
             // Mask 5 is 1 + 4: bit 0 gives front and bit 2 gives left_pillar. Bit 1, used further
             // below as mask 2, is back.
             n.teslaSt = u"streaming"_s;
             n.teslaCams = QStringList{u"front"_s, u"left_pillar"_s};
             n.teslaClip = u"b.mp4"_s;
         }},
        {"an empty live state and clip name change nothing; an empty camera mask drops the cameras",
         status(u"\"tl_st\":\"\",\"tl_cm\":0,\"tl_name\":\"\""_s), [](HubNotes &n) { n.teslaCams.reset(); }},
        {"signal", status(u"\"csq\":25"_s), [](HubNotes &n) { n.csq = 25; }},
        {"only the owner reported changes", status(u"\"live_owner\":0"_s), [](HubNotes &n) { n.liveOwner = 0; }},
        {"both owners", status(u"\"live_owner\":11,\"dl_owner\":0"_s),
         [](HubNotes &n) {
             n.liveOwner = 11;
             n.dlOwner = 0;
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Hub and page state are emptied so that each row's prime is again the first report heard;
        // otherwise its session 3 and seq 1 would meet numbers left by the row before.
        DeviceStorageApi::resetForTests();
        state->_deviceBusy.clear();
        state->_mcuSessionIds.clear();
        state->_mcuSeqs.clear();
        handle(prime);
        uploads.clear();
        {
            // Checked before the row's own message goes in, so a fault in the prime is not blamed
            // on the row.
            SCOPED_TRACE("primed");
            expectNotes(primed);
        }

        handle(row.payload, row.topic, row.retained);
        HubNotes want = primed;
        row.change(want);
        expectNotes(want);
    }
}

TEST_F(HomeDeviceEventNotesTest, AFirstLiveNumberedStatusWithoutWifiStillMakesTheWifiStateKnown) {
    // Two near misses come first: a numbered report that is retained, then a live one without seq.
    // Neither makes the Wi-Fi state known; both conditions must hold at once.
    handle(status(u"\"seq\":1"_s), kStatusTopic, /*retained=*/true);
    EXPECT_FALSE(DeviceStorageApi::wifiStatusKnown(kDeviceEventNotesUid));
    handle(status());
    EXPECT_FALSE(DeviceStorageApi::wifiStatusKnown(kDeviceEventNotesUid));

    handle(status(u"\"seq\":1"_s));
    EXPECT_TRUE(DeviceStorageApi::wifiStatusKnown(kDeviceEventNotesUid));
    EXPECT_EQ(DeviceStorageApi::lastWifiStatus(kDeviceEventNotesUid), std::nullopt);
    EXPECT_EQ(DeviceStorageApi::lastBackupStatus(kDeviceEventNotesUid), std::nullopt);
    EXPECT_TRUE(printed(u"[WIFI] 心跳 uid=%1 不带 wifi 段(没插网卡)"_s.arg(kDeviceEventNotesUid)));
    EXPECT_TRUE(printed(u"[BACKUP] uid=%1 none"_s.arg(kDeviceEventNotesUid)));
}

// The restart of the device's main unit forgets the car's live state; the
// report that tells of the restart brings the new state along.
TEST_F(HomeDeviceEventNotesTest, TheLiveStateOfAReportThatAnnouncesARestartSurvivesTheRestart) {
    handle(status(u"\"mcu_session_id\":3,\"seq\":1,\"tl_st\":\"run\",\"tl_cm\":1"_s));
    ASSERT_EQ(DeviceStorageApi::lastTeslaLiveSt.value(kDeviceEventNotesUid), u"run"_s);

    // The session id going from 3 to 4 tells of the restart, and seq begins at 1 again. The old
    // live state has to be dropped before the new one is noted: the other way round, "idle" and
    // the back camera from mask 2 would be lost.
    handle(status(u"\"mcu_session_id\":4,\"seq\":1,\"tl_st\":\"idle\",\"tl_cm\":2"_s));
    EXPECT_EQ(DeviceStorageApi::lastMcuSessionId.value(kDeviceEventNotesUid), 4);
    EXPECT_EQ(DeviceStorageApi::lastTeslaLiveSt.value(kDeviceEventNotesUid), u"idle"_s);
    EXPECT_EQ(DeviceStorageApi::lastTeslaLiveCams.value(kDeviceEventNotesUid), QStringList{u"back"_s});

    // A restart report that says nothing of the car leaves nothing of before.
    handle(status(u"\"mcu_session_id\":5,\"seq\":1"_s));
    EXPECT_FALSE(DeviceStorageApi::lastTeslaLiveSt.contains(kDeviceEventNotesUid));
    EXPECT_FALSE(DeviceStorageApi::lastTeslaLiveCams.contains(kDeviceEventNotesUid));
}

// ---- the card's storage warning ----------------------------------------------------------

TEST_F(HomeDeviceEventNotesTest, AStatusSetsTheStorageWarningAndOneWithALiveStateButNoWarningClearsIt) {
    struct Case {
        const char *name;
        QString before;
        QString members;
        QString after;
        bool retained = false;
    };
    // Presence of the key decides: a null disk_warn is present and clears, an absent one clears
    // when monitor_state is there, even as empty text, and with neither key the old warning stays.
    const std::vector<Case> cases = {
        {"a new warning", u""_s, u"\"disk_warn\":\"tf\""_s, u"tf"_s},
        {"another warning", u"tf"_s, u"\"disk_warn\":\"tf!,usb\""_s, u"tf!,usb"_s},
        {"the same warning", u"tf!"_s, u"\"disk_warn\":\"tf!\""_s, u"tf!"_s},
        {"a warning without value clears", u"tf"_s, u"\"disk_warn\":null"_s, u""_s},
        {"a live state without warning clears", u"usb"_s, u"\"monitor_state\":\"idle\""_s, u""_s},
        {"an empty live state without warning clears", u"usb"_s, u"\"monitor_state\":\"\""_s, u""_s},
        {"a warning beside a live state is kept", u""_s, u"\"monitor_state\":\"live\",\"disk_warn\":\"usb!\""_s,
         u"usb!"_s},
        {"neither key leaves it", u"usb"_s, u"\"csq\":20"_s, u"usb"_s},
        {"a retained report says what the device is", u""_s, u"\"disk_warn\":\"usb\""_s, u"usb"_s, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogBuffer::resetForTests();
        state->_devices = {cardNow().copyWith(DeviceItemChanges{.diskWarn = c.before})};
        ASSERT_EQ(cardNow().diskWarn, c.before);

        handle(status(c.members), kStatusTopic, c.retained);
        EXPECT_EQ(cardNow().diskWarn, c.after);
        // A line is written on a change and not on a repeat: "tf" to "tf!,usb" gives one with
        // old=tf new=tf!,usb, while "tf!" reported again gives none.
        EXPECT_EQ(printedCount(u"[MEDIA] "_s), c.before == c.after ? 0 : 1);
        if (c.before != c.after) {
            EXPECT_TRUE(printed(u"[MEDIA] disk_warn uid="_s + kDeviceEventNotesUid + u" old="_s + c.before +
                                u" new="_s + c.after));
        }
    }
}

}  // namespace
